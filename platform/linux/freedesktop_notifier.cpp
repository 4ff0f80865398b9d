/*
 * Sends desktop notifications over D-Bus from a worker thread fed by a bounded queue. notify adds
 * a title and body to waiting and returns, while loop takes one pair at a time and hands it to
 * send, which first has connect supply a live connection. The mutex guards the queue, the flags
 * and last; bus and markup belong to the thread and need no lock. drain and the destructor use the
 * same mutex and condition variable to wait for results and to stop the thread.
 */
#include "platform/linux/freedesktop_notifier.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace quillfen::platform::xdg {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// GLib's own error as text, freed.
std::string takeError(GError* error) {
    // Copies the message before the error that owns it is freed.
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// Text as valid UTF-8 (invalid bytes become U+FFFD), as D-Bus strings must be.
std::string validUtf8(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

std::string escapeMarkup(const std::string& text) {
    // Expects valid UTF-8, which is why send repairs the text before escaping it.
    gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    std::string out = escaped;
    g_free(escaped);
    return out;
}

}  // namespace

// Shared by the notifier and its thread. The thread has to be joined before the last reference
// goes, as destroying a joinable std::thread terminates the program.
struct FreedesktopNotifier::Impl {
    Options options;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, std::string>> waiting;  // mu
    bool sending = false;                                    // mu: a call is under way
    bool stopping = false;                                   // mu
    Status last;                                             // mu
    std::thread thread;

    // Only on the thread.
    GDBusConnection* bus = nullptr;
    bool markup = false;

    ~Impl() {
        if (bus) g_object_unref(bus);
    }

    Status connect() {
        // Reuses the connection while it is open. A closed one is released and replaced, and the
        // new one is asked for its capabilities again.
        if (bus && !g_dbus_connection_is_closed(bus)) return {};
        if (bus) g_object_unref(bus);
        bus = nullptr;
        GError* error = nullptr;
        if (options.busAddress.empty()) {
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        } else {
            bus = g_dbus_connection_new_for_address_sync(
                options.busAddress.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
        }
        if (!bus) return fail("notifications: no session bus: " + takeError(error));
        // A shared session connection from GIO would otherwise end the whole process when the bus
        // goes away.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        // Reset so that an earlier answer does not carry over to this connection if
        // GetCapabilities fails.
        markup = false;
        // Whether the body may carry markup; a service that cannot say is
        // taken to show plain text.
        GVariant* caps = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "GetCapabilities", nullptr,
                                                     G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                     static_cast<gint>(options.callTimeout.count()), nullptr, nullptr);
        if (caps) {
            GVariantIter* iter = nullptr;
            const gchar* cap = nullptr;
            g_variant_get(caps, "(as)", &iter);
            // The ampersand in the format lets cap point into the reply, so it needs no free but
            // is valid only while caps is.
            while (g_variant_iter_loop(iter, "&s", &cap)) {
                if (g_str_equal(cap, "body-markup")) markup = true;
            }
            g_variant_iter_free(iter);
            g_variant_unref(caps);
        }
        return {};
    }

    Status send(const std::string& title, const std::string& body) {
        if (auto s = connect(); !s) return s;
        // A body of "a & b" goes out as "a &amp; b" to a service that reads markup and unchanged
        // to one that does not.
        const std::string text = markup ? escapeMarkup(validUtf8(body)) : validUtf8(body);
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(options.desktopEntry.c_str()));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));  // normal
        const gchar* noActions[] = {nullptr};
        // The 0 means that no earlier notification is replaced, the empty list offers no actions,
        // and -1 leaves the display time to the service. The call below consumes the floating
        // args, so they are not released here, even on failure.
        GVariant* args = g_variant_new("(susss^asa{sv}i)", options.appName.c_str(), 0u, options.icon.c_str(),
                                       validUtf8(title).c_str(), text.c_str(), noActions, &hints, -1);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "Notify", args,
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                      static_cast<gint>(options.callTimeout.count()), nullptr, &error);
        if (!reply) return fail("notifications: " + takeError(error));
        g_variant_unref(reply);
        return {};
    }

    void loop() {
        // GIO's synchronous calls run on a context of their own; this thread
        // runs nothing else.
        std::unique_lock lock(mu);
        for (;;) {
            cv.wait(lock, [&] { return stopping || !waiting.empty(); });
            // Checked before the queue is read, so stopping wins over notifications that still
            // wait.
            if (stopping) return;
            auto [title, body] = std::move(waiting.front());
            waiting.pop_front();
            // Set under the same lock as the pop. Otherwise drain could see an empty queue and
            // report success while this notification is still unsent.
            sending = true;
            // Released for the slow call, so notify can go on queuing meanwhile.
            lock.unlock();
            Status outcome = send(title, body);
            lock.lock();
            sending = false;
            last = std::move(outcome);
            // Wakes a drain that waits for sending to end.
            cv.notify_all();
        }
    }
};

FreedesktopNotifier::FreedesktopNotifier(Options options) : impl_(std::make_shared<Impl>()) {
    // Must precede the thread's start, since the thread reads the options without the lock.
    impl_->options = std::move(options);
    impl_->thread = std::thread([impl = impl_] { impl->loop(); });
}

FreedesktopNotifier::~FreedesktopNotifier() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
        impl_->waiting.clear();
    }
    impl_->cv.notify_all();
    // Waits out the send under way, which on a fresh connection makes two calls, each with its own
    // callTimeout.
    if (impl_->thread.joinable()) impl_->thread.join();
}

Status FreedesktopNotifier::notify(const std::string& title, const std::string& body) {
    {
        std::lock_guard lock(impl_->mu);
        // Counts only what waits: with one being sent and 16 queued, the next is refused. Success
        // here means queued; a failed delivery shows up only in last.
        if (impl_->waiting.size() >= kMostWaiting) return fail("notifications: too many waiting to be shown");
        impl_->waiting.emplace_back(title, body);
    }
    // Wakes all, because a single wake-up could go to a waiting drain instead of the thread.
    impl_->cv.notify_all();
    return {};
}

Status FreedesktopNotifier::drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mu);
    // Both conditions are needed, as the queue is already empty while its last entry is being
    // sent.
    if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->waiting.empty() && !impl_->sending; })) {
        return fail("notifications: still sending");
    }
    return impl_->last;
}

}  // namespace quillfen::platform::xdg

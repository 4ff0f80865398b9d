/*
 * Plays the desktop's notification service on a bus the test names, so that a test can read what a
 * client sent and choose how it is answered. Once start has joined the bus and exported the
 * interface, each Notify call is parsed, recorded and then answered with an id, refused or held
 * until release, as the options say. The handler and the test share the recorded and held calls
 * under one mutex, and a condition variable wakes waitForCalls. Destruction answers what is still
 * held, stops the service, and only then closes the connection.
 */
#include "tests/linux/notification_server.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>

#include "tests/linux/bus_service.hpp"

namespace quillfen::testing {
namespace {

// The in arguments of Notify must agree with the format string in readNotify, and the out
// arguments with the replies in methodCall; a change to one needs the other.
constexpr const char* kServerXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

}  // namespace

struct NotificationServer::Impl {
    Options options;
    // Owned, but released by NotificationServer's destructor and not by Impl, so an Impl with a
    // connection must end up inside a NotificationServer.
    GDBusConnection* bus = nullptr;
    BusService service;

    std::mutex mu;
    std::condition_variable cv;
    std::vector<Call> calls;
    // Calls waiting for an answer. Each must be answered exactly once, since the reply functions
    // take the invocation over. With hold on, every Notify lands here, so these are the newest
    // entries of calls.
    std::vector<GDBusMethodInvocation*> held;

    static Call readNotify(GVariant* params) {
        Call c;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        // The & strings point into params and are copied into the Call below; the two iterators
        // are allocated and freed at the end.
        g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &c.replacesId, &icon, &summary, &body, &actions, &hints,
                      &c.timeout);
        c.appName = app;
        c.icon = icon;
        c.summary = summary;
        c.body = body;
        const gchar* action = nullptr;
        while (g_variant_iter_loop(actions, "&s", &action)) c.actions.emplace_back(action);
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // g_variant_iter_loop frees the previous value on each round, so the loop must run to its
        // end; a break would leak the current one.
        while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
            // TRUE adds type annotations where they are needed: a byte of 1 prints as "byte 0x01",
            // a string in single quotes.
            gchar* printed = g_variant_print(value, TRUE);
            c.hints[key] = printed;
            g_free(printed);
        }
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        return c;
    }

    static void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_str_equal(method, "GetCapabilities")) {
            const gchar* withMarkup[] = {"body", "body-markup", nullptr};
            const gchar* plain[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(^as)", self->options.bodyMarkup ? withMarkup : plain));
            return;
        }
        if (g_str_equal(method, "GetServerInformation")) {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "test-notifications", "quillfen", "1", "1.2"));
            return;
        }
        if (!g_str_equal(method, "Notify")) {
            // Of the declared methods only CloseNotification is left, and it returns nothing, so
            // an empty reply is correct.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        std::unique_lock lock(self->mu);
        self->calls.push_back(readNotify(params));
        // Taken after the push, so ids start at 1; the protocol does not allow 0.
        const auto id = static_cast<guint32>(self->calls.size());
        // The waiter cannot go on until the mutex is free, and by then a held call is in held too.
        // A test that sees the call can therefore release it at once.
        self->cv.notify_all();
        // Hold is tested first, so it wins if refuse is set as well.
        if (self->options.hold) {
            self->held.push_back(invocation);
        } else if (self->options.refuse) {
            lock.unlock();
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                       "notifications are off");
        } else {
            lock.unlock();
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
        }
    }
};

std::unique_ptr<NotificationServer> NotificationServer::start(const std::string& address, Options options,
                                                              std::string& whyNot) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    GError* error = nullptr;
    // Opens a connection of its own instead of the process's shared one, so closing it later
    // affects nobody else.
    impl->bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!impl->bus) {
        whyNot = std::string("cannot connect to the bus: ") + (error ? error->message : "?");
        g_clear_error(&error);
        return nullptr;
    }
    // Keeps the end of the private bus from ending the test process.
    g_dbus_connection_set_exit_on_close(impl->bus, FALSE);
    static const GDBusInterfaceVTable vtable = {Impl::methodCall, nullptr, nullptr, {}};
    // Allow replacement, replace an owner that allows it, do not queue: a
    // server started after another takes the name at once.
    if (!impl->service.start(impl->bus, kServerXml, "/org/freedesktop/Notifications", &vtable, impl.get(),
                             "org.freedesktop.Notifications", 7u, whyNot)) {
        // Handing impl to a temporary server runs the destructor, which closes and releases the
        // connection.
        NotificationServer cleanup(std::move(impl));
        return nullptr;
    }
    return std::unique_ptr<NotificationServer>(new NotificationServer(std::move(impl)));
}

NotificationServer::NotificationServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NotificationServer::~NotificationServer() {
    if (!impl_) return;
    // Clients still waiting get their answer while the connection is open.
    release();
    impl_->service.stop();
    // Leaving the bus gives the name up at once.
    g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
    g_object_unref(impl_->bus);
}

// Returns a copy of all calls so far, which may be more than count, or fewer if the time ran out.
// A time-out is not reported in any other way, so callers check the size.
std::vector<NotificationServer::Call> NotificationServer::waitForCalls(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, limit, [&] { return impl_->calls.size() >= count; });
    return impl_->calls;
}

void NotificationServer::release() {
    std::vector<GDBusMethodInvocation*> held;
    size_t first = 0;
    {
        std::lock_guard lock(impl_->mu);
        // Takes the held calls in one step, so each is answered once, and the replies are sent
        // without the mutex.
        held.swap(impl_->held);
        // Restores the ids the calls would have had without the hold. With 3 calls recorded and 1
        // held, first is 2 and the reply carries 2 + 0 + 1 = 3.
        first = impl_->calls.size() - held.size();
    }
    for (size_t i = 0; i < held.size(); ++i) {
        g_dbus_method_invocation_return_value(held[i], g_variant_new("(u)", static_cast<guint32>(first + i + 1)));
    }
}

}  // namespace quillfen::testing

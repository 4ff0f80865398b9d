/*
 * Serves one D-Bus object from a thread with its own GLib main context, so a test can block on its
 * own thread while method calls are answered. start launches the thread, waits until the object is
 * registered, and then requests the name; stop reverses this by quitting the loop, joining the
 * thread and unregistering. The context, loop and registration id are shared by both threads.
 */
#include "tests/linux/bus_service.hpp"

#include <condition_variable>
#include <mutex>

namespace quillfen::testing {

bool BusService::start(GDBusConnection* bus, const char* xml, const char* path, const GDBusInterfaceVTable* vtable,
                       void* data, const char* name, guint32 flags, std::string& whyNot) {
    bus_ = bus;
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);

    // The methods are dispatched in the main context that is current where
    // the object is registered: this thread's.
    std::mutex m;
    std::condition_variable cv;
    bool registered = false;
    std::string failure;
    thread_ = std::thread([&] {
        g_main_context_push_thread_default(context_);
        // Needed just until the registration, which keeps its own reference to the interface
        // description.
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        GError* err = nullptr;
        registration_ = g_dbus_connection_register_object(bus_, path, node->interfaces[0], vtable, data, nullptr, &err);
        g_dbus_node_info_unref(node);
        {
            std::lock_guard lock(m);
            if (!registration_) failure = err ? err->message : std::string("cannot register ") + path;
            registered = true;
        }
        g_clear_error(&err);
        cv.notify_all();
        // Runs even when the registration failed, so stop finds the same state to end in both
        // cases.
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return registered; });
    }
    // On either failure the thread keeps running; stop, or the destructor through it, ends it.
    if (!failure.empty()) {
        whyNot = failure;
        return false;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, flags),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    // Other replies count as failure too, such as 2, which means waiting in the queue for the
    // name.
    if (result != 1 /* primary owner */) {
        whyNot = std::string("cannot own ") + name + (error ? ": " + std::string(error->message) : "");
        g_clear_error(&error);
        return false;
    }
    return true;
}

void BusService::stop() {
    // Covers a service that was never started as well as a second stop, as the pointer is cleared
    // at the end.
    if (!loop_) return;
    // The loop may not run yet: quit it from inside, where it surely does.
    g_main_context_invoke(
        context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    // The thread uses the loop and context until it returns, so they are released after the join.
    if (thread_.joinable()) thread_.join();
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    registration_ = 0;
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
}

}  // namespace quillfen::testing

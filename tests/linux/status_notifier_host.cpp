/*
 * Registers a watcher object on the session bus, records the tray items that announce themselves
 * to it, and then acts as a client of those items. Incoming calls land in Impl's static callbacks,
 * which add to a list under a mutex and wake waitForItem. That method blocks its thread, so the
 * callbacks have to be dispatched on another one. The Item it returns is the key to the rest:
 * property() reads from it, while menu() and click() first ask it for its menu's object path and
 * then call that object.
 */
#include "tests/linux/status_notifier_host.hpp"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <time.h>

#include "tests/linux/bus_service.hpp"

namespace quillfen::testing {
namespace {

// GDBus checks incoming arguments against these signatures, and the values built in getProperty
// must have the types declared here.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Event times that only grow, as a panel's do.
guint32 nextTimestamp() {
    // Starts from the clock at the first call and then counts up by one, so several clicks within
    // one second still get different, rising times.
    static std::atomic<guint32> last{static_cast<guint32>(time(nullptr))};
    return ++last;
}

}  // namespace

// The callbacks get this object's address as their user data, so it must stay in place until the
// service has stopped. The mutex guards items, which the callbacks and waitForItem share.
struct StatusNotifierHost::Impl {
    GDBusConnection* bus = nullptr;
    BusService service;

    std::mutex mu;
    std::condition_variable cv;
    std::vector<Item> items;

    static void methodCall(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_str_equal(method, "RegisterStatusNotifierItem")) {
            // "&s" borrows the string from params, so it is not freed here and is copied into the
            // Item below.
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            Item item;
            // An item may register by object path or by bus name. "/a/b" sent by ":1.42" becomes
            // {":1.42", "/a/b"}, while "org.example.Tray" becomes {"org.example.Tray",
            // "/StatusNotifierItem"}.
            if (service[0] == '/') {
                item = {sender, service};
            } else {
                item = {service, "/StatusNotifierItem"};
            }
            {
                std::lock_guard lock(self->mu);
                self->items.push_back(item);
            }
            self->cv.notify_all();
            g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                          "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", (item.busName + item.path).c_str()), nullptr);
        }
        // Answers with an empty result. RegisterStatusNotifierHost comes straight here, since
        // nothing is recorded for hosts.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* getProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                 GError**, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_str_equal(name, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
        if (g_str_equal(name, "ProtocolVersion")) return g_variant_new_int32(0);
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->mu);
        for (const auto& i : self->items) g_variant_builder_add(&b, "s", (i.busName + i.path).c_str());
        return g_variant_builder_end(&b);
    }
};

std::unique_ptr<StatusNotifierHost> StatusNotifierHost::start(std::string& whyNot) {
    auto impl = std::make_unique<Impl>();
    GError* error = nullptr;
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!impl->bus) {
        whyNot = std::string("no session bus: ") + (error ? error->message : "?");
        g_clear_error(&error);
        return nullptr;
    }
    static const GDBusInterfaceVTable vtable = {Impl::methodCall, Impl::getProperty, nullptr, {}};
    if (!impl->service.start(impl->bus, kWatcherXml, "/StatusNotifierWatcher", &vtable, impl.get(),
                             "org.kde.StatusNotifierWatcher", 4u /* do not queue */, whyNot)) {
        // The constructor is handed the Impl just so that the destructor stops the service and
        // releases the bus, the same way as after a successful start.
        StatusNotifierHost cleanup(std::move(impl));
        return nullptr;
    }
    return std::unique_ptr<StatusNotifierHost>(new StatusNotifierHost(std::move(impl)));
}

StatusNotifierHost::StatusNotifierHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StatusNotifierHost::~StatusNotifierHost() {
    if (!impl_) return;
    // The service stops first because its callbacks use both the connection and the Impl, which is
    // freed after this body.
    impl_->service.stop();
    g_object_unref(impl_->bus);
}

std::optional<StatusNotifierHost::Item> StatusNotifierHost::waitForItem(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mu);
    // The condition is checked before any waiting, so an item that registered earlier is returned
    // at once. It stays in the list, and later calls return the same one.
    if (!impl_->cv.wait_for(lock, limit, [&] { return !impl_->items.empty(); })) return std::nullopt;
    return impl_->items.front();
}

std::optional<std::string> StatusNotifierHost::property(const Item& item, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->bus, item.busName.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        10000, nullptr, nullptr);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::string> text;
    // A value of another type, such as a boolean, gives none even though the call succeeded.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

std::vector<StatusNotifierHost::MenuEntry> StatusNotifierHost::menu(const Item& item) {
    std::vector<MenuEntry> entries;
    auto path = property(item, "Menu");
    if (!path) return entries;
    // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
    // all properties.
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->bus, item.busName.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return entries;
    // The reply holds a revision number and then the root entry, whose third member is the array
    // of its children.
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child is wrapped in a variant of its own and has to be unboxed before its fields
        // can be read.
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry e;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
        const gchar* s = nullptr;
        // A lookup writes its variable only when the key exists with that type. Otherwise the
        // entry keeps its default, so one without "enabled" counts as enabled.
        gboolean b = TRUE;
        if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
        if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
        if (g_variant_lookup(props, "visible", "b", &b)) e.visible = b;
        if (g_variant_lookup(props, "type", "&s", &s)) e.separator = g_str_equal(s, "separator");
        entries.push_back(e);
        // The label was copied into the entry, so the properties that the borrowed strings point
        // into can go now.
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
}

bool StatusNotifierHost::click(const Item& item, int id) {
    auto path = property(item, "Menu");
    if (!path) return false;
    // The result tells that the program answered the event, not that the entry's action has
    // finished.
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->bus, item.busName.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), nextTimestamp()),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

std::vector<std::string> menuLabels(const std::vector<StatusNotifierHost::MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.separator ? "--" : e.label);
    return out;
}

// The first match wins, and hidden or disabled entries count as well.
int menuId(const std::vector<StatusNotifierHost::MenuEntry>& entries, const std::string& label) {
    for (const auto& e : entries) {
        if (e.label == label) return e.id;
    }
    return -1;
}

}  // namespace quillfen::testing

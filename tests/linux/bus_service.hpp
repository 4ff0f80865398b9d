#pragma once
// One D-Bus object of a test's own, served the way a desktop service serves
// it: registered on a connection, its methods run on a thread of the
// service's own (in a main context of its own), under a well-known name.
#include <gio/gio.h>

#include <string>
#include <thread>

namespace quillfen::testing {

class BusService {
public:
    BusService() = default;
    ~BusService() { stop(); }
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // Registers the first interface of `xml` at `path` on `bus` (with
    // `vtable` and `data` for its calls), then asks for `name` with the
    // RequestName `flags`; false (and why in `whyNot`) when either fails.
    bool start(GDBusConnection* bus, const char* xml, const char* path, const GDBusInterfaceVTable* vtable,
               void* data, const char* name, guint32 flags, std::string& whyNot);
    // Ends the thread and unregisters the object; the connection stays.
    void stop();

private:
    GDBusConnection* bus_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    guint registration_ = 0;
};

}  // namespace quillfen::testing

#pragma once
// The desktop's receiver of tunnel events: it updates the tunnel state in
// App, records deliveries in the history, hands every event to the desktop
// notifications (App::notices), and forwards a UI event with a small payload
// to the page:
//   "tunnel:connected"     TunnelStatus
//   "tunnel:disconnected"  {"error", "retryInMs"}
//   "tunnel:received"      {"method", "path", "eventId"}
//   "tunnel:delivery"      Delivery (already in the history when it goes out)
//   "tunnel:error"         {"kind", "message"}  for error, security, server_error
//   "tunnel:info"          {"kind", "message"}  for info, ping, auth_refreshing, auth_refreshed
//   "auth:expired"         {"error"}
// Emit may be called from several tasks at once.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/events.hpp"
#include "desktop/records.hpp"

namespace quillfen::desktop {

class App;

class uiEmitter : public daemon::Emitter {
public:
    // A new emitter numbers its history entries from 1.
    explicit uiEmitter(App& app) : app_(app) {}

    void Emit(const daemon::Event& ev) override;

    // Builds a history entry from a delivery's request: id "<eventId>-<n>" (or
    // "d<unix nanoseconds>-<n>" without an event id), n counting this
    // emitter's entries; the path from the "X-Quillfen-Path" header when it is
    // set, the source from "X-Webhook-Source"; the local time of now. The
    // outcome's members are left to the caller.
    Delivery newDelivery(const daemon::event::DeliveryRequest& request);

private:
    // Puts the entry in the history, then sends it to the page.
    void record(Delivery d);

    App& app_;
    std::atomic<int64_t> seq_{0};
};

}  // namespace quillfen::desktop

/*
 * Each toJson overload copies one record into a JSON object key by key; a delivery's object nests
 * that of its local answer. The keys are written out by hand, so renaming a member leaves what the
 * page receives unchanged.
 */
#include "desktop/records.hpp"

namespace quillfen::desktop {

json::value toJson(const TunnelStatus& s) {
    json::object o;
    o["loggedIn"] = s.LoggedIn;
    o["running"] = s.Running;
    o["connected"] = s.Connected;
    o["daemonId"] = s.DaemonID;
    o["name"] = s.Name;
    o["host"] = s.Host;
    o["port"] = s.Port;
    o["serverUrl"] = s.ServerURL;
    o["email"] = s.Email;
    o["uptimeSec"] = s.UptimeSec;
    o["delivered"] = s.Delivered;
    o["lastError"] = s.LastError;
    o["waiting"] = s.Waiting;
    return o;
}

json::value toJson(const EndpointInfo& e) {
    json::object o;
    o["id"] = e.ID;
    o["name"] = e.Name;
    o["slug"] = e.Slug;
    o["publicId"] = e.PublicID;
    return o;
}

json::value toJson(const Delivery& d) {
    json::object o;
    o["id"] = d.ID;
    o["method"] = d.Method;
    o["path"] = d.Path;
    o["statusCode"] = d.StatusCode;
    o["durationMs"] = d.DurationMs;
    o["eventId"] = d.EventID;
    o["at"] = d.At;
    o["failed"] = d.Failed;
    // From here on a key appears only when its member is set, so a reader must take an absent one
    // as empty or false. The keys above are written even at zero, such as "statusCode" 0.
    if (!d.Error.empty()) o["error"] = d.Error;
    if (!d.Source.empty()) o["source"] = d.Source;
    // A null table and an empty one look the same to the reader: no "headers" key.
    if (d.Headers && !d.Headers->empty()) o["headers"] = json::stringMap(*d.Headers);
    if (!d.Body.empty()) o["body"] = d.Body;
    if (!d.Endpoint.empty()) o["endpoint"] = d.Endpoint;
    if (!d.EndpointID.empty()) o["endpointId"] = d.EndpointID;
    if (!d.Rule.empty()) o["rule"] = d.Rule;
    if (d.Transformed) o["transformed"] = true;
    if (d.Response) o["response"] = toJson(*d.Response);
    if (!d.ReplayOf.empty()) o["replayOf"] = d.ReplayOf;
    if (!d.Signature.empty()) o["signature"] = d.Signature;
    if (d.Edited) o["edited"] = true;
    if (d.Resigned) o["resigned"] = true;
    return o;
}

json::value toJson(const LocalAnswer& a) {
    json::object r;
    r["status"] = a.Status;
    // Unlike in a delivery, a null table is written as an empty object, so the key is there either
    // way.
    r["headers"] = a.Headers ? json::stringMap(*a.Headers) : json::value(json::object());
    r["body"] = a.Body;
    r["bodyTruncated"] = a.BodyTruncated;
    r["error"] = a.Error;
    return r;
}

}  // namespace quillfen::desktop

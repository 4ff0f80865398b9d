/*
 * Builds the tunnel URL and the handshake headers, and translates messages between JSON text,
 * json::object tables and typed structs. Incoming text is parsed into an object, from which a
 * chain of Reader calls fills one struct; the overloads for raw text go through parseRaw to the
 * overload for objects, so both follow the same field rules. Outgoing structs become tables, which
 * encodeTable writes as one line, while encodeAuthMessage goes straight from struct to line. The
 * parsers do not compare "type" with the struct they fill, so the caller has to pick the right
 * one.
 */
#include "daemon/protocol.hpp"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <charconv>

#include "daemon/util/ascii.hpp"

namespace quillfen::daemon {
namespace {

// Form decoding of one query component: "+" is a blank, %XX a byte.
std::string formDecode(std::string_view encoded) {
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    // The parser has already checked every %XX escape of the query.
    return boost::urls::pct_string_view(boost::urls::string_view(encoded.data(), encoded.size())).decode(opt);
}

// The reverse of formDecode: "a b&c" becomes "a+b%26c". A "&", "=" or "+" inside a value is
// escaped and so cannot be taken for a separator or a blank.
std::string formEncode(std::string_view text) {
    boost::urls::encoding_opts opt;
    opt.space_as_plus = true;
    return boost::urls::encode(boost::urls::string_view(text.data(), text.size()), boost::urls::unreserved_chars, opt);
}

// The query as ordered form parameters: name -> values in their order.
// Pairs with an empty name, or with ";" in the name, are dropped.
std::map<std::string, std::vector<std::string>> parseFormQuery(std::string_view query) {
    std::map<std::string, std::vector<std::string>> params;
    size_t pos = 0;
    // The "<=" lets the last pair through, and pos ends one past the size. For "a=1&b" pos goes 0,
    // 4, 6 and the loop stops. An empty query or a trailing "&" yields one empty pair, which is
    // dropped below.
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view pair = query.substr(pos, amp - pos);
        pos = amp + 1;
        std::string_view rawKey = pair, rawValue;
        // Only the first "=" splits, so "a=b=c" has the value "b=c". A pair without "=" gets an
        // empty value and is later written back as "b=".
        if (size_t eq = pair.find('='); eq != std::string_view::npos) {
            rawKey = pair.substr(0, eq);
            rawValue = pair.substr(eq + 1);
        }
        // Tested before decoding, so a name holding an escaped %3B is kept.
        if (rawKey.find(';') != std::string_view::npos) continue;
        std::string key = formDecode(rawKey);
        if (key.empty()) continue;
        params[key].push_back(formDecode(rawValue));
    }
    return params;
}

// Names come out in the map's byte order, not in the order of the original query, while the values
// of one name keep theirs: b=2, a=x, b=1 is written as "a=x&b=2&b=1".
std::string encodeFormQuery(const std::map<std::string, std::vector<std::string>>& params) {
    std::string out;
    for (const auto& [key, values] : params) {
        std::string k = formEncode(key);
        for (const auto& v : values) {
            if (!out.empty()) out += '&';
            out += k;
            out += '=';
            out += formEncode(v);
        }
    }
    return out;
}

// Reads `key` into `out` for the members of one record; the first failure
// wins and the rest are skipped.
class Reader {
public:
    explicit Reader(const json::object& o) : o_(o) {}
    Reader& str(std::string_view key, std::string& out) { return step(json::readString(o_, key, out)); }
    Reader& boolean(std::string_view key, bool& out) { return step(json::readBool(o_, key, out)); }
    Reader& int64(std::string_view key, int64_t& out) { return step(json::readInt64(o_, key, out)); }
    Reader& strings(std::string_view key, std::vector<std::string>& out) {
        return step(json::readStringList(o_, key, out));
    }
    Reader& table(std::string_view key, HeaderTable& out) { return step(json::readStringMap(o_, key, out)); }
    Reader& systemInfo(std::string_view key, SystemInfo& out) {
        // Checked here, unlike in the one-line readers, so that no inventory is parsed after a
        // failure.
        if (!status_) return *this;
        const json::value* v = json::find(o_, key);
        // A missing or null member leaves `out` as it was and is no error.
        if (!v || v->is_null()) return *this;
        auto info = systemInfoFromJson(*v);
        if (!info) status_ = std::unexpected(info.error());
        else out = std::move(*info);
        return *this;
    }
    // Ends the chain with either the first error or the filled struct. The std::move at the call
    // site is just a cast; the struct is moved here, after the earlier calls have written their
    // fields into it.
    template <class T>
    Result<T> done(T&& value) {
        if (!status_) return std::unexpected(status_.error());
        return std::forward<T>(value);
    }

private:
    // The read has already run when its status arrives, so fields may still be filled after a
    // failure. Just the first error is kept, and done then returns that instead of the struct.
    Reader& step(Status s) {
        if (status_ && !s) status_ = std::move(s);
        return *this;
    }
    // A reference, so the object must outlive the Reader; the parsers use the Reader within a
    // single expression.
    const json::object& o_;
    Status status_;
};

// Both overloads of a parser share one name. The type of `parse` selects the one taking a
// json::object, so the raw-text overload does not end up calling itself.
template <class T>
Result<T> parseRaw(std::string_view raw, Result<T> (*parse)(const json::object&)) {
    auto o = parseMessageObject(raw);
    if (!o) return std::unexpected(o.error());
    return parse(*o);
}

// An empty list is written as null, not as [].
json::value stringsOrNull(const std::vector<std::string>& l) {
    if (l.empty()) return nullptr;
    return json::stringList(l);
}

// The result is a view of one of the two arguments and must be used while that argument lives.
std::string_view typeOr(const std::string& type, std::string_view fallback) {
    return type.empty() ? fallback : std::string_view(type);
}

}  // namespace

// --- tunnel URL -------------------------------------------------------------

Result<std::string> buildWSURL(std::string_view serverURL, std::string_view endpoints) {
    auto parsed = boost::urls::parse_uri_reference(boost::urls::string_view(serverURL.data(), serverURL.size()));
    if (!parsed) return failWrap("parse server URL", Error(parsed.error().message()));
    // An owning copy, because the parse result is a view of serverURL and cannot be changed.
    boost::urls::url u(*parsed);
    // The parser takes "host:80x/" as host "host", port "" and path "80x/";
    // a path right after an authority must begin with "/".
    if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
        std::string_view path(u.encoded_path().data(), u.encoded_path().size());
        // Joins the parsed port and the path up to its first "/", so the message shows the port as
        // the user typed it: "" and "80x" give ":80x".
        std::string port = std::string(u.port()) + std::string(path.substr(0, path.find('/')));
        return failWrap("parse server URL", Error("invalid port \":" + port + "\" after host"));
    }

    std::string scheme = ascii::toLower(std::string_view(u.scheme().data(), u.scheme().size()));
    // Just "http" leads to an unencrypted tunnel. Every other scheme, and a missing one, becomes
    // "wss".
    u.set_scheme(scheme == "http" ? "ws" : "wss");
    if (!u.has_authority()) u.set_encoded_authority("");
    // Replaces whatever path the server URL had; its query stays.
    u.set_encoded_path(boost::urls::string_view(kTunnelPath.data(), kTunnelPath.size()));

    // Without endpoints the query is left exactly as given. With them it is taken apart and
    // rebuilt, which also sorts it and drops the pairs parseFormQuery rejects.
    if (!endpoints.empty()) {
        std::map<std::string, std::vector<std::string>> params;
        if (u.has_query()) {
            auto q = u.encoded_query();
            params = parseFormQuery(std::string_view(q.data(), q.size()));
        }
        // Assigning the list discards any "endpoints" values already in the URL, so the argument
        // wins.
        params[std::string("endpoints")] = {std::string(endpoints)};
        u.set_encoded_query(encodeFormQuery(params));
    }
    return std::string(u.buffer());
}

// --- handshake headers -------------------------------------------------------

HeaderList handshakeHeaders(std::string_view name, std::string_view hostname, std::string_view version) {
    return {
        {std::string(kHeaderDaemonName), std::string(name)},
        {std::string(kHeaderDaemonHostname), std::string(hostname)},
        {std::string(kHeaderDaemonOS), std::string(kBuildPlatform)},
        {std::string(kHeaderDaemonVersion), std::string(version)},
    };
}

// --- host inventory ----------------------------------------------------------

json::object toJson(const SystemInfo& info) {
    json::object o;
    // Twelve is the number of members when the container id is present.
    o.reserve(12);
    o["hostname"] = info.Hostname;
    o["os"] = info.OS;
    o["arch"] = info.Arch;
    o["cpu_count"] = info.CPUCount;
    o["total_memory_mb"] = info.TotalMemoryMB;
    // The key on the wire differs from the field's name. systemInfoFromJson reads the same key, so
    // the two must change together.
    o["go_version"] = info.ToolchainVersion;
    o["pid"] = info.PID;
    o["ip_addresses"] = stringsOrNull(info.IPAddresses);
    o["uptime_sec"] = info.UptimeSec;
    o["in_container"] = info.InContainer;
    // Left out when empty, whereas an empty address list is still sent, as null.
    if (!info.ContainerID.empty()) o["container_id"] = info.ContainerID;
    o["username"] = info.Username;
    return o;
}

Result<SystemInfo> systemInfoFromJson(const json::value& v) {
    SystemInfo info;
    // Null counts as an inventory with default values; any other value that is not an object is an
    // error.
    if (v.is_null()) return info;
    if (!v.is_object()) return fail("json: cannot unmarshal into system_info: not an object");
    return Reader(v.get_object())
        .str("hostname", info.Hostname)
        .str("os", info.OS)
        .str("arch", info.Arch)
        .int64("cpu_count", info.CPUCount)
        .int64("total_memory_mb", info.TotalMemoryMB)
        .str("go_version", info.ToolchainVersion)
        .int64("pid", info.PID)
        .strings("ip_addresses", info.IPAddresses)
        .int64("uptime_sec", info.UptimeSec)
        .boolean("in_container", info.InContainer)
        .str("container_id", info.ContainerID)
        .str("username", info.Username)
        .done(std::move(info));
}

// --- service to client ---------------------------------------------------------

Result<json::object> parseMessageObject(std::string_view raw) { return json::parseObjectInArena(raw); }

// Reads nothing but "type", so a caller can look at a message first and then choose the full
// parser for it.
Result<baseMessage> parseBaseMessage(const json::object& o) {
    baseMessage m;
    return Reader(o).str("type", m.Type).done(std::move(m));
}
Result<baseMessage> parseBaseMessage(std::string_view raw) {
    return parseRaw<baseMessage>(raw, parseBaseMessage);
}

Result<authOKMessage> parseAuthOKMessage(const json::object& o) {
    authOKMessage m;
    return Reader(o).str("type", m.Type).str("daemon_id", m.DaemonID).str("session_key", m.SessionKey).done(std::move(m));
}
Result<authOKMessage> parseAuthOKMessage(std::string_view raw) {
    return parseRaw<authOKMessage>(raw, parseAuthOKMessage);
}

Result<errorMessage> parseErrorMessage(const json::object& o) {
    errorMessage m;
    return Reader(o).str("type", m.Type).str("code", m.Code).str("message", m.Message).done(std::move(m));
}
Result<errorMessage> parseErrorMessage(std::string_view raw) {
    return parseRaw<errorMessage>(raw, parseErrorMessage);
}

Result<deliverPayload> parseDeliverPayload(const json::object& o) {
    deliverPayload m;
    return Reader(o)
        .str("type", m.Type)
        .str("delivery_id", m.DeliveryID)
        .str("event_id", m.EventID)
        .str("endpoint_id", m.EndpointID)
        .str("endpoint_name", m.EndpointName)
        .str("rule_name", m.RuleName)
        .boolean("transformed", m.Transformed)
        .str("method", m.Method)
        .str("url", m.URL)
        .str("path", m.Path)
        .table("headers", m.Headers)
        .str("body", m.Body)
        .done(std::move(m));
}
Result<deliverPayload> parseDeliverPayload(std::string_view raw) {
    return parseRaw<deliverPayload>(raw, parseDeliverPayload);
}

Result<pingMessage> parsePingMessage(const json::object& o) {
    pingMessage m;
    return Reader(o).str("type", m.Type).str("ping_id", m.PingID).done(std::move(m));
}
Result<pingMessage> parsePingMessage(std::string_view raw) {
    return parseRaw<pingMessage>(raw, parsePingMessage);
}

json::object toJson(const authOKMessage& m) {
    json::object o;
    // A struct whose Type was left empty still gets the message's own type name.
    o["type"] = typeOr(m.Type, msg::AuthOK);
    o["daemon_id"] = m.DaemonID;
    // An empty session key is left out rather than sent as "".
    if (!m.SessionKey.empty()) o["session_key"] = m.SessionKey;
    return o;
}

json::object toJson(const errorMessage& m) {
    json::object o;
    o["type"] = typeOr(m.Type, msg::Error);
    o["code"] = m.Code;
    o["message"] = m.Message;
    return o;
}

json::object toJson(const deliverPayload& m) {
    json::object o;
    // All twelve members are written, empty ones included.
    o.reserve(12);
    o["type"] = typeOr(m.Type, msg::Deliver);
    o["delivery_id"] = m.DeliveryID;
    o["event_id"] = m.EventID;
    o["endpoint_id"] = m.EndpointID;
    o["endpoint_name"] = m.EndpointName;
    o["rule_name"] = m.RuleName;
    o["transformed"] = m.Transformed;
    o["method"] = m.Method;
    o["url"] = m.URL;
    o["path"] = m.Path;
    o["headers"] = json::stringMap(m.Headers);
    o["body"] = m.Body;
    return o;
}

json::object pingTable(std::string_view pingID) {
    json::object o;
    o["type"] = msg::Ping;
    o["ping_id"] = pingID;
    return o;
}

// --- client to service ---------------------------------------------------------

std::string encodeAuthMessage(const authMessage& m) {
    json::object o;
    o["type"] = m.Type;
    o["token"] = m.Token;
    // Left out when empty, so the service sees no member at all instead of an empty id.
    if (!m.DaemonID.empty()) o["daemon_id"] = m.DaemonID;
    o["system_info"] = toJson(m.Info);
    std::string out = json::write(o);
    // The line break ends the message, as in encodeTable, which is not used here; the keys are
    // therefore not sorted by this function.
    out += '\n';
    return out;
}

Result<authMessage> parseAuthMessage(const json::object& o) {
    authMessage m;
    // Drops any type the struct starts with, so what Type holds afterwards comes from the message.
    m.Type.clear();
    return Reader(o)
        .str("type", m.Type)
        .str("token", m.Token)
        .str("daemon_id", m.DaemonID)
        .systemInfo("system_info", m.Info)
        .done(std::move(m));
}
Result<authMessage> parseAuthMessage(std::string_view raw) {
    return parseRaw<authMessage>(raw, parseAuthMessage);
}

json::object heartbeatTable() {
    json::object o;
    o["type"] = msg::Heartbeat;
    return o;
}

json::object pingResponseTable(std::string_view pingID, const SystemInfo& info) {
    json::object o;
    o["type"] = msg::PingResp;
    o["ping_id"] = pingID;
    o["system_info"] = toJson(info);
    return o;
}

json::object deliverResponseTable(const deliverResponse& r) {
    json::object o;
    // At most seven members are set here, so three of the ten places stay free for the caller.
    o.reserve(10);  // room for the signature envelope
    o["type"] = msg::DeliverResp;
    o["delivery_id"] = r.DeliveryID;
    o["status_code"] = r.StatusCode;
    // Headers that were never set are written as null, which keeps them apart from a table that is
    // present; parseDeliverResponse restores the difference.
    if (r.Headers) o["headers"] = json::stringMap(*r.Headers);
    else o["headers"] = nullptr;
    o["body"] = r.Body;
    o["duration_ms"] = r.DurationMs;
    // The member appears only when there is an error text.
    if (!r.Error.empty()) o["error"] = r.Error;
    return o;
}

Result<deliverResponse> parseDeliverResponse(const json::object& o) {
    deliverResponse r;
    HeaderTable headers;
    // Looked up separately because Reader fills a plain table and cannot tell a missing or null
    // member from an empty one.
    const json::value* hv = json::find(o, "headers");
    auto parsed = Reader(o)
                      .str("delivery_id", r.DeliveryID)
                      .int64("status_code", r.StatusCode)
                      .table("headers", headers)
                      .str("body", r.Body)
                      .int64("duration_ms", r.DurationMs)
                      .str("error", r.Error)
                      .done(std::move(r));
    // The struct has been moved into the result by now, so the headers go there and not into r.
    // With "headers": null the field stays unset; with "headers": {} it holds an empty table.
    if (parsed && hv && !hv->is_null()) parsed->Headers = std::move(headers);
    return parsed;
}
Result<deliverResponse> parseDeliverResponse(std::string_view raw) {
    return parseRaw<deliverResponse>(raw, parseDeliverResponse);
}

Result<pingResponse> parsePingResponse(const json::object& o) {
    pingResponse r;
    return Reader(o).str("ping_id", r.PingID).systemInfo("system_info", r.Info).done(std::move(r));
}
Result<pingResponse> parsePingResponse(std::string_view raw) {
    return parseRaw<pingResponse>(raw, parsePingResponse);
}

// Writes the table as one line with its top-level keys in byte order, so the text does not depend
// on the order in which members were added: "ping_id" comes before "type".
std::string encodeTable(const json::object& table) {
    // Pointers are sorted instead of members, which leaves the table untouched and copies no
    // values.
    std::vector<const json::object::value_type*> members;
    members.reserve(table.size());
    for (const auto& m : table) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
    });
    // Written into one string: a "deliver_resp" carries a body of up to
    // 64 KiB, so members are not built as texts of their own first.
    std::string out;
    // An estimate that spares regrowing: 8 bytes per member for punctuation and a short value, and
    // an eighth more per string for escapes. A "body" of 8000 bytes adds 4 + 8 + 8000 + 1000 =
    // 9012. If it falls short, the string simply grows.
    size_t size = 16;
    for (const auto* m : members) {
        size += m->key().size() + 8;
        if (m->value().is_string()) size += m->value().get_string().size() + m->value().get_string().size() / 8;
    }
    out.reserve(size);
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
        if (i) out += ',';
        json::appendQuoted(out, std::string_view(members[i]->key().data(), members[i]->key().size()));
        out += ':';
        const json::value& v = members[i]->value();
        if (v.is_string()) {
            json::appendQuoted(out, std::string_view(v.get_string().data(), v.get_string().size()));
        } else if (v.is_int64()) {
            // The longest int64 text, "-9223372036854775808", has 20 characters, so to_chars
            // cannot run out of room and ec needs no check.
            char digits[24];
            auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v.get_int64());
            out.append(digits, end);
        } else {
            // Nested objects, lists, booleans, null and other numbers take this way; keys inside
            // nested objects are not sorted by this function.
            out += json::write(v);
        }
    }
    out += "}\n";
    return out;
}

}  // namespace quillfen::daemon

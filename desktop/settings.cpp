/*
 * Turns the settings record into JSON and back, and moves it between memory and disk. Both readers
 * share readMembers: the file's reader is lenient, drops the reported error and then fills
 * defaults, while the page's reader is strict and hands the error back. Writing goes through
 * toJson and the encoder into an atomic replacement of the file. Both save functions end in the
 * same locked routine, so one mutex orders the saves of the process.
 */
#include "desktop/settings.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "daemon/credentials.hpp"
#include "daemon/util/files.hpp"

namespace quillfen::desktop {
namespace {

// The "signing" list. Strict: any element that is not an object with text
// members fails; lenient (the file): such elements are left out.
Result<std::vector<SigningSetup>> signingFromJson(const json::value& v, bool lenient) {
    if (!v.is_array()) {
        if (lenient) return std::vector<SigningSetup>{};
        return fail("json: \"signing\" must be a list");
    }
    std::vector<SigningSetup> out;
    for (const json::value& item : v.get_array()) {
        SigningSetup s;
        bool ok = item.is_object();
        if (ok) {
            const json::object& o = item.get_object();
            // A failed read stops the chain, and the half-filled setup is dropped. The scheme is
            // taken as plain text, so an unknown scheme name passes here.
            ok = json::readString(o, "endpointId", s.EndpointID) && json::readString(o, "scheme", s.Scheme) &&
                 json::readString(o, "header", s.Header);
        }
        if (!ok) {
            if (lenient) continue;
            return fail("json: a \"signing\" element must be an object with text members");
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Reads every known member of `o` into `cfg`. A member of the wrong JSON type
// leaves its field as it was; the first such error is returned, after every
// other member has been taken.
std::optional<Error> readMembers(const json::object& o, DesktopConfig& cfg, bool lenientRules) {
    std::optional<Error> first;
    // Keeps the first failure and lets reading go on, so a wrong "port" does not cost the "email"
    // that follows it.
    auto note = [&](const Status& s) {
        if (!s && !first) first = s.error();
    };
    note(json::readString(o, "host", cfg.Host));
    note(json::readInt64(o, "port", cfg.Port));
    note(json::readString(o, "endpoints", cfg.Endpoints));
    note(json::readString(o, "serverUrl", cfg.ServerURL));
    note(json::readBool(o, "autoStart", cfg.AutoStart));
    note(json::readString(o, "email", cfg.Email));
    note(json::readInt64(o, "holdSeconds", cfg.HoldSeconds));
    note(json::readBool(o, "showSecrets", cfg.ShowSecrets));
    if (const json::value* signing = json::find(o, "signing"); signing && !signing->is_null()) {
        // The list is built apart and moved in whole, so a strict failure leaves the earlier
        // setups in place. In lenient reading a value that is not a list yields an empty one,
        // which replaces them.
        if (auto list = signingFromJson(*signing, lenientRules)) {
            cfg.Signing = std::move(*list);
        } else {
            note(fail(list.error()));
        }
    }
    note(json::readBool(o, "notifications", cfg.Notifications));
    if (const json::value* rules = json::find(o, "localRules"); rules && !rules->is_null()) {
        if (lenientRules) {
            // Inside the list too, a damaged member costs only its own field.
            if (rules->is_array()) cfg.LocalRules = daemon::localRulesFromJsonLenient(*rules);
        } else if (auto r = daemon::localRulesFromJson(*rules)) {
            cfg.LocalRules = std::move(*r);
        } else {
            note(fail(r.error()));
        }
    }
    return first;
}

std::mutex& saveMutex() {
    static std::mutex mu;
    return mu;
}

}  // namespace

void fillDefaults(DesktopConfig& cfg) {
    if (cfg.Host.empty()) cfg.Host = daemon::defaultLocalHost;
    if (cfg.Port == 0) cfg.Port = daemon::defaultLocalPort;
    if (cfg.ServerURL.empty()) cfg.ServerURL = daemon::defaultServerURL;
    // Clamped rather than reset: 40 becomes 25, -5 becomes 0, and 0 stays as a valid hold.
    cfg.HoldSeconds = std::clamp<int64_t>(cfg.HoldSeconds, 0, kLongestHoldSeconds);
}

std::string desktopConfigPath() { return files::join({daemon::ConfigDir(), "desktop.json"}); }

json::value toJson(const DesktopConfig& cfg) {
    json::object o;
    o["host"] = cfg.Host;
    o["port"] = cfg.Port;
    o["endpoints"] = cfg.Endpoints;
    o["serverUrl"] = cfg.ServerURL;
    o["autoStart"] = cfg.AutoStart;
    if (!cfg.Email.empty()) o["email"] = cfg.Email;
    if (!cfg.LocalRules.empty()) o["localRules"] = daemon::toJson(cfg.LocalRules);
    // Leaving out a value of 10 loses nothing in the file, since decoding starts from a record
    // that already holds 10.
    if (cfg.HoldSeconds != kDefaultHoldSeconds) o["holdSeconds"] = cfg.HoldSeconds;
    if (!cfg.Signing.empty()) {
        json::array list;
        for (const auto& setup : cfg.Signing) {
            json::object item;
            item["endpointId"] = setup.EndpointID;
            item["scheme"] = setup.Scheme;
            item["header"] = setup.Header;
            list.push_back(std::move(item));
        }
        o["signing"] = std::move(list);
    }
    if (cfg.ShowSecrets) o["showSecrets"] = true;
    if (cfg.Notifications) o["notifications"] = true;
    return o;
}

std::string encodeDesktopConfig(const DesktopConfig& cfg) { return json::write(toJson(cfg), json::Style::Indented); }

DesktopConfig decodeDesktopConfig(std::string_view text) {
    DesktopConfig cfg;
    // The error readMembers returns is dropped here: the members that could be read are already in
    // cfg, and the rest still hold their defaults.
    if (auto v = json::parse(text); v && v->is_object()) readMembers(v->get_object(), cfg, true);
    fillDefaults(cfg);
    return cfg;
}

Result<DesktopConfig> desktopConfigFromJson(const json::value& v, DesktopConfig base) {
    if (v.is_null()) return base;
    if (!v.is_object()) return fail("json: cannot unmarshal into settings: not an object");
    // base is this function's own copy, so a failure leaves the caller's record untouched even
    // though some members were already written.
    if (auto err = readMembers(v.get_object(), base, false)) return fail(*err);
    return base;
}

DesktopConfig loadDesktopConfig() {
    auto text = files::readAll(desktopConfigPath());
    if (!text) return DesktopConfig{};
    return decodeDesktopConfig(*text);
}

Status saveDesktopConfig(const DesktopConfig& cfg) {
    return saveCurrentDesktopConfig([&] { return cfg; });
}

Status saveCurrentDesktopConfig(const std::function<DesktopConfig()>& current) {
    const std::string path = desktopConfigPath();
    // The lock is held while current() runs and until the file is replaced. The callback must
    // therefore not save settings itself, since one thread cannot lock a std::mutex twice.
    std::lock_guard lock(saveMutex());
    const std::string bytes = encodeDesktopConfig(current());
    if (auto s = files::makeDirs(files::dirName(path)); !s) return s;
    return files::writeAtomic(path, bytes);
}

}  // namespace quillfen::desktop

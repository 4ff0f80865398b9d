#pragma once
// The record a tunnel run starts with, and the local forwarding rules it
// carries, with their JSON forms.
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::daemon {

// The service's public API origin, used wherever no server URL is set.
inline constexpr const char* defaultServerURL = "https://api.quillfen.io";

struct DeliveryView;  // daemon/matcher.hpp

// A condition on one delivery. Every JSON member is left out when empty.
struct Matcher {
    std::string Text;
    bool Regex = false;
    std::vector<std::string> Fields;
    std::vector<std::string> Methods;
    std::string Status;
    std::string Transformed;
    std::string Endpoint;

    // True when the delivery meets every condition (daemon/matcher.cpp).
    bool Matches(const DeliveryView& view) const;
    // True when no condition is set that an editor would show: no text, no
    // methods, no endpoint, and "transformed" and "status" empty or "any".
    // Such a matcher accepts every delivery.
    bool IsZero() const;

    bool operator==(const Matcher&) const = default;
};

// One local forwarding rule. Every JSON member is always written.
struct LocalRule {
    std::string ID;
    std::string Name;
    Matcher Match;  // JSON "matcher"
    std::string ForwardTo;
    bool Enabled = false;

    bool operator==(const LocalRule&) const = default;
};

struct Config {
    std::string ServerURL;
    std::string Name;
    std::string Host;
    int Port = 0;
    std::string Endpoints;
    std::string Version;
    std::vector<LocalRule> LocalRules;
    bool ServiceMode = false;
};

json::value toJson(const Matcher& m);
json::value toJson(const LocalRule& r);
json::value toJson(const std::vector<LocalRule>& rules);

// Reads keys without regard to case; a member of the wrong JSON type fails.
Result<Matcher> matcherFromJson(const json::value& v);
Result<LocalRule> localRuleFromJson(const json::value& v);
Result<std::vector<LocalRule>> localRulesFromJson(const json::value& v);
// Reads a rule list the way a settings file is read: a member of the wrong
// JSON type leaves its own field empty while every other member is taken; an
// array element that is not an object becomes an empty rule; a value that is
// not an array gives no rules. Never fails.
std::vector<LocalRule> localRulesFromJsonLenient(const json::value& v);

}  // namespace quillfen::daemon

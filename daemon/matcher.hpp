#pragma once
// Local forwarding rules: the Matcher and LocalRule records with their JSON
// forms, testing a Matcher against one delivery, and choosing the target a
// delivery is replayed against.
#include <string>
#include <string_view>
#include <vector>

#include "daemon/events.hpp"
#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::daemon {

// The facts of one delivery that a matcher is tested against. Built by
// delivery forwarding; never stored or sent.
struct DeliveryView {
    std::string Method;      // "POST" when the delivery names none
    std::string Path;        // "/" when the delivery gives none
    std::string Body;        // body text, cut after 16,384 bytes
    std::string Source;      // header "X-Webhook-Source", empty when absent
    std::string Endpoint;    // endpoint name
    std::string EndpointID;  // endpoint id
    std::string Rule;        // service-side rule name
    bool Transformed = false;
};

// The texts a matcher without "fields" looks in, in this order.
inline constexpr const char* kDefaultSearchFields[] = {"path", "body", "source", "rule", "endpoint"};

// A condition on one delivery. Every JSON member is left out when empty.
struct Matcher {
    std::string Text;
    bool Regex = false;
    std::vector<std::string> Fields;
    std::vector<std::string> Methods;
    std::string Status;
    std::string Transformed;
    std::string Endpoint;

    // True when the delivery meets every condition.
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

// The base URL a delivery goes to: "http://" + ForwardTo of the first enabled
// rule with a non-empty ForwardTo whose matcher accepts `view`, else
// `defaultTarget` unchanged. The caller appends the delivery's path.
std::string SelectForwardTarget(const std::vector<LocalRule>& rules, const std::string& defaultTarget,
                                const DeliveryView& view);

}  // namespace quillfen::daemon

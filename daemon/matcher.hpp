#pragma once
// Local forwarding rules: testing a Matcher against one delivery, choosing
// the target a delivery is replayed against, and looking up a delivery header.
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/events.hpp"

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

// The base URL a delivery goes to: "http://" + ForwardTo of the first enabled
// rule with a non-empty ForwardTo whose matcher accepts `view`, else
// `defaultTarget` unchanged. The caller appends the delivery's path.
std::string SelectForwardTarget(const std::vector<LocalRule>& rules, const std::string& defaultTarget,
                                const DeliveryView& view);

// The value of header `name`: an exact key first, else a key equal to it under
// Unicode simple case folding, else empty.
std::string headerValue(const HeaderTable& headers, std::string_view name);

}  // namespace quillfen::daemon

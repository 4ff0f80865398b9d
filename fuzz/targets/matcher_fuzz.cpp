// Rule matching with arbitrary patterns (plain and RE2) against arbitrary
// delivery texts. Fields: flags, pattern, path, body, source, endpoint.
#include "daemon/matcher.hpp"
#include "daemon/util/headers.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillfen::daemon;
    auto f = quillfen::fuzz::fields(quillfen::fuzz::asText(data, size), 6);
    // One bit per choice below: 19 (1 + 2 + 16) gives a regex on path and body with Transformed
    // "no", as bit 32 is clear. fields() cuts at NUL, so only an empty field gives 0.
    unsigned flags = f[0].empty() ? 0 : static_cast<unsigned char>(f[0][0]);
    LocalRule rule;
    rule.Enabled = true;
    rule.ForwardTo = "localhost:4000";
    rule.Match.Text = std::string(f[1]);
    rule.Match.Regex = flags & 1;
    if (flags & 2) rule.Match.Fields = {"path", "body"};
    if (flags & 4) rule.Match.Methods = {"POST"};
    if (flags & 8) rule.Match.Status = "delivered";
    if (flags & 16) rule.Match.Transformed = (flags & 32) ? "yes" : "no";
    // The view's Endpoint comes from the same field, so filter and delivery hold equal text here.
    if (flags & 64) rule.Match.Endpoint = std::string(f[5]);
    DeliveryView view;
    view.Method = (flags & 128) ? "POST" : "GET";
    view.Path = std::string(f[2]);
    view.Body = std::string(f[3]);
    view.Source = std::string(f[4]);
    view.Endpoint = std::string(f[5]);
    (void)rule.Match.Matches(view);
    (void)rule.Match.IsZero();
    (void)SelectForwardTarget({rule}, "http://localhost:3000", view);
    // The source text doubles as a header name and the path as the name looked up.
    HeaderTable headers{{std::string(f[4]), "v"}, {"X-Webhook-Source", "s"}};
    (void)quillfen::headers::value(headers, f[2]);
    return 0;
}

#include "desktop/replay.hpp"

#include "daemon/config.hpp"
#include "daemon/delivery.hpp"
#include "daemon/net/http_rules.hpp"
#include "daemon/util/base64.hpp"
#include "daemon/util/headers.hpp"
#include "daemon/util/http_names.hpp"
#include "daemon/util/unicode.hpp"

namespace quillfen::desktop {

namespace {

// True for text that survives as one quoted shell argument, a paste into a
// terminal included: valid UTF-8 without control characters other than tab
// and line feed.
bool plainText(std::string_view s) {
    if (!unicode::isValidUtf8(s)) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
        // The C1 controls, U+0080 to U+009F: 0xC2 then 0x80 to 0x9F.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
    }
    return true;
}

// Ends the here-document; never a line of Base64 text, which has no "_".
constexpr std::string_view kHereDocEnd = "QUILLFEN_BODY";

}  // namespace

Result<daemon::net::HttpRequest> replayRequest(const Delivery& d, const DesktopConfig& cfg) {
    std::string body = d.WholeBody ? *d.WholeBody : d.Body;
    if (!d.WholeBody && d.Body.size() > daemon::kBodyTextLimit) {
        return fail("the body of delivery \"" + d.ID + "\" was longer than " +
                    std::to_string(daemon::kReplayBodyLimit) + " bytes and was not kept whole");
    }
    // The entry's fields as the delivery message carried them. The body goes
    // in as Base64, which the plan decodes back to exactly these bytes.
    daemon::deliverPayload p;
    p.EventID = d.EventID;
    p.EndpointID = d.EndpointID;
    p.EndpointName = d.Endpoint;
    p.RuleName = d.Rule;
    p.Transformed = d.Transformed;
    p.Method = d.Method;
    p.Path = d.RequestPath.empty() ? d.Path : d.RequestPath;
    if (d.Headers) p.Headers = *d.Headers;
    p.Body = base64::encodeStd(body);

    const std::string base = daemon::localBaseURL(cfg.Host, cfg.Port);
    daemon::DeliveryPlan plan = daemon::planDelivery(p, base, cfg.LocalRules);
    return daemon::buildLocalRequest(plan, p.Headers, kReplayExchange);
}

std::string shellQuote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string curlCommand(const daemon::net::HttpRequest& req) {
    const bool hasBody = daemon::net::sendsBody(req.method, req.body);
    const bool viaStdin = !req.body.empty() && (!plainText(req.body) || req.body.front() == '@');
    std::string cmd;
    if (viaStdin) cmd += "base64 -d <<'" + std::string(kHereDocEnd) + "' | ";
    cmd += "curl --silent --show-error --globoff --path-as-is --location --max-redirs " +
           std::to_string(req.maxRedirects) + " --max-time " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(req.timeout).count());
    if (req.method == "HEAD") {
        cmd += " --head";
    } else if (!(req.method == "GET" && !hasBody) && req.method != "POST") {
        cmd += " --request " + shellQuote(req.method);
    }
    std::string url = http::escapeURL(req.url).value_or(req.url);
    cmd += " " + shellQuote(url);
    for (const auto& [name, value] : req.headers) {
        // curl drops a header given as "Name:"; "Name;" sends it empty.
        cmd += " --header " + shellQuote(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!headers::has(req.headers, "User-Agent")) cmd += " --header 'User-Agent:'";
    if (hasBody) {
        cmd += " --header 'Expect:'";
        if (!headers::has(req.headers, "Content-Type")) cmd += " --header 'Content-Type:'";
        if (viaStdin) {
            cmd += " --data-binary @-\n";
            std::string encoded = base64::encodeStd(req.body);
            for (size_t i = 0; i < encoded.size(); i += 76) cmd += encoded.substr(i, 76) + "\n";
            cmd += kHereDocEnd;
        } else {
            cmd += " --data-binary " + shellQuote(req.body);
        }
    }
    cmd += "\n";
    return cmd;
}

}  // namespace quillfen::desktop

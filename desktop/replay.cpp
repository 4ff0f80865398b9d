#include "desktop/replay.hpp"

#include "daemon/config.hpp"
#include "daemon/delivery.hpp"
#include "daemon/util/base64.hpp"
#include "daemon/util/http_names.hpp"

namespace quillfen::desktop {

namespace {

// True for text that survives as one quoted shell argument, a paste into a
// terminal included: valid UTF-8 without control characters other than tab
// and line feed.
bool plainText(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return false;
            ++i;
            continue;
        }
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (len == 0 || c > 0xF4 || i + len > s.size()) return false;
        uint32_t cp = c & (0x3F >> (len - 1));
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates, values past U+10FFFF, C1 controls.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F)) {
            return false;
        }
        i += len;
    }
    return true;
}

bool hasHeader(const daemon::net::HttpRequest& req, std::string_view name) {
    for (const auto& [key, value] : req.headers)
        if (http::canonicalHeaderKey(key) == name) return true;
    return false;
}

// Ends the here-document; never a line of Base64 text, which has no "_".
constexpr std::string_view kHereDocEnd = "QUILLFEN_BODY";

// Methods whose requests always carry a body (an empty one as Content-Length 0).
bool sendsBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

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
    const bool hasBody = !req.body.empty() || sendsBody(req.method);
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
    if (!hasHeader(req, "User-Agent")) cmd += " --header 'User-Agent:'";
    if (hasBody) {
        cmd += " --header 'Expect:'";
        if (!hasHeader(req, "Content-Type")) cmd += " --header 'Content-Type:'";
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

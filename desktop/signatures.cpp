/*
 * Checks and creates webhook signatures with OpenSSL's HMAC-SHA256. verify picks the routine for
 * the setup's scheme, which parses the headers, computes the expected MAC from the secret and the
 * raw body, and compares the two. sign builds the same signed text from the current time and puts
 * the result into a copy of the headers. Both sides must agree byte for byte on that text, so a
 * change to one scheme's layout has to be made in both.
 */
#include "desktop/signatures.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <vector>

#include "daemon/util/ascii.hpp"
#include "daemon/util/base64.hpp"
#include "daemon/util/headers.hpp"
#include "daemon/util/hex.hpp"
#include "daemon/util/random.hpp"

namespace quillfen::desktop::signatures {

namespace {

std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A zero-length key still needs a valid pointer.
    static const unsigned char none = 0;
    const void* k = key.empty() ? static_cast<const void*>(&none) : key.data();
    if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), mac, &len) == nullptr) {
        // An empty result marks failure; sameBytes refuses empty texts, so it can never pass as a
        // match.
        return {};
    }
    return std::string(reinterpret_cast<const char*>(mac), len);
}

// Equal in constant time for texts of one length.
bool sameBytes(std::string_view a, std::string_view b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isHexDigits(std::string_view s) {
    // An empty text passes, so callers test for 64 characters first.
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

std::optional<int64_t> unixSeconds(std::string_view s) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be the number: "12x" stops early and is refused, as are a leading plus
    // sign, a blank and a value beyond 64 bits. A minus sign is accepted.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one empty part. The
// callers decide what an empty part means.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Both limits are inclusive: with now at 1000, 700 and 1300 still pass and 699 is stale. The
// tolerance is applied to now and not to ts, because ts comes from a header and could sit at the
// edge of the 64-bit range.
bool stale(int64_t ts, int64_t now) { return ts < now - kSignatureTolerance || ts > now + kSignatureTolerance; }

// The HMAC key of a Standard Webhooks secret: the Base64 bytes after "whsec_"
// (a secret without the prefix is taken as Base64 too); none when it is not
// Base64.
std::optional<std::string> standardKey(std::string_view secret) {
    if (secret.starts_with("whsec_")) secret.remove_prefix(6);
    auto key = base64::decodeStd(secret);
    if (!key || key->empty()) return std::nullopt;
    return *key;
}

std::string headerName(const Setup& setup) {
    return setup.header.empty() ? std::string(defaultHeader(setup.scheme)) : setup.header;
}

// Sets `name` in the table, replacing a key of any case.
void put(daemon::HeaderTable& table, std::string_view name, std::string value) {
    // Every spelling of the name is erased first, so that no older value under another case can
    // remain beside the new one.
    for (auto it = table.begin(); it != table.end();) {
        if (ascii::iequals(it->first, name)) {
            it = table.erase(it);
        } else {
            ++it;
        }
    }
    table.emplace(std::string(name), std::move(value));
}

Verdict verifyHex(const Setup& setup, std::string_view secret, const daemon::HeaderTable& headers,
                  std::string_view body) {
    // sig is a view into value, so the string has to stay alive until the comparison.
    std::string value = headers::value(headers, headerName(setup));
    std::string_view sig = trim(value);
    if (sig.empty()) return Verdict::Missing;
    // "sha256=" plus 64 digits is 71 characters and loses its prefix; a lone "sha256=" keeps it
    // and fails the length test below.
    if (sig.size() > 7 && ascii::iequals(sig.substr(0, 7), "sha256=")) sig.remove_prefix(7);
    if (sig.size() != 64 || !isHexDigits(sig)) return Verdict::Malformed;
    std::string want = hex::lower(hmacSha256(secret, body));
    return sameBytes(ascii::toLower(sig), want) ? Verdict::Valid : Verdict::Wrong;
}

Verdict verifyTimestamped(const Setup& setup, std::string_view secret, const daemon::HeaderTable& headers,
                          std::string_view body, int64_t now) {
    std::string value = headers::value(headers, headerName(setup));
    if (trim(value).empty()) return Verdict::Missing;
    std::optional<int64_t> ts;
    std::vector<std::string> sigs;
    for (std::string_view part : split(value, ',')) {
        part = trim(part);
        size_t eq = part.find('=');
        // An empty part, as after a trailing comma, has no "=" and fails the whole header. Keys
        // other than "t" and "v1" are passed over by the tests below.
        if (eq == std::string_view::npos) return Verdict::Malformed;
        std::string_view key = part.substr(0, eq), v = part.substr(eq + 1);
        if (key == "t") {
            ts = unixSeconds(v);
            if (!ts) return Verdict::Malformed;
        } else if (key == "v1") {
            if (v.size() != 64 || !isHexDigits(v)) return Verdict::Malformed;
            // Several v1 entries are collected, because a sender that is changing secrets can sign
            // with both the old and the new one; one match is enough.
            sigs.push_back(ascii::toLower(v));
        }
    }
    if (!ts || sigs.empty()) return Verdict::Malformed;
    std::string want = hex::lower(hmacSha256(secret, std::to_string(*ts) + "." + std::string(body)));
    bool match = false;
    // sameBytes stands left of ||, so every candidate is compared even after a match, and the time
    // taken does not tell which one matched.
    for (const auto& s : sigs) match = sameBytes(s, want) || match;
    if (!match) return Verdict::Wrong;
    // Age is judged last, so Stale is reported just for a signature that matched.
    return stale(*ts, now) ? Verdict::Stale : Verdict::Valid;
}

Verdict verifyStandard(std::string_view secret, const daemon::HeaderTable& headers, std::string_view body,
                       int64_t now) {
    std::string signature = headers::value(headers, "webhook-signature");
    if (trim(signature).empty()) return Verdict::Missing;
    std::string id = headers::value(headers, "webhook-id");
    auto ts = unixSeconds(trim(headers::value(headers, "webhook-timestamp")));
    if (id.empty() || !ts) return Verdict::Malformed;
    std::vector<std::string> sigs;
    for (std::string_view entry : split(signature, ' ')) {
        if (entry.empty()) continue;
        size_t comma = entry.find(',');
        if (comma == std::string_view::npos) return Verdict::Malformed;
        if (entry.substr(0, comma) != "v1") continue;  // other versions are not ours to check
        auto bytes = base64::decodeStd(entry.substr(comma + 1));
        if (!bytes) return Verdict::Malformed;
        // Kept as raw bytes, since the comparison below is with the raw MAC and not with its
        // Base64 text.
        sigs.push_back(std::move(*bytes));
    }
    if (sigs.empty()) return Verdict::Malformed;
    auto key = standardKey(secret);
    if (!key) return Verdict::Wrong;
    std::string want = hmacSha256(*key, id + "." + std::to_string(*ts) + "." + std::string(body));
    bool match = false;
    for (const auto& s : sigs) match = sameBytes(s, want) || match;
    if (!match) return Verdict::Wrong;
    return stale(*ts, now) ? Verdict::Stale : Verdict::Valid;
}

}  // namespace

// The match is exact and case-sensitive; these texts must stay equal to those in schemeId, so that
// an id converts both ways.
std::optional<Scheme> schemeFromId(std::string_view id) {
    if (id == "hmac-sha256") return Scheme::HmacSha256;
    if (id == "timestamped") return Scheme::Timestamped;
    if (id == "standard") return Scheme::Standard;
    return std::nullopt;
}

std::string_view schemeId(Scheme s) {
    switch (s) {
        case Scheme::HmacSha256: return "hmac-sha256";
        case Scheme::Timestamped: return "timestamped";
        case Scheme::Standard: return "standard";
    }
    return "";
}

std::string_view defaultHeader(Scheme s) {
    switch (s) {
        case Scheme::HmacSha256: return "X-Hub-Signature-256";
        case Scheme::Timestamped: return "Stripe-Signature";
        case Scheme::Standard: return "webhook-signature";
    }
    return "";
}

std::string_view verdictText(Verdict v) {
    switch (v) {
        case Verdict::Valid: return "signature valid";
        case Verdict::Wrong: return "wrong signature";
        case Verdict::Stale: return "timestamp too old";
        case Verdict::Missing: return "no signature";
        case Verdict::Malformed: return "malformed signature header";
    }
    return "";
}

Verdict verify(const Setup& setup, std::string_view secret, const daemon::HeaderTable& headers, std::string_view body,
               int64_t now) {
    switch (setup.scheme) {
        case Scheme::HmacSha256: return verifyHex(setup, secret, headers, body);
        case Scheme::Timestamped: return verifyTimestamped(setup, secret, headers, body, now);
        case Scheme::Standard: return verifyStandard(secret, headers, body, now);
    }
    return Verdict::Malformed;
}

daemon::HeaderTable sign(const Setup& setup, std::string_view secret, const daemon::HeaderTable& headers,
                         std::string_view body, int64_t now) {
    daemon::HeaderTable out = headers;
    const std::string ts = std::to_string(now);
    switch (setup.scheme) {
        case Scheme::HmacSha256:
            put(out, headerName(setup), "sha256=" + hex::lower(hmacSha256(secret, body)));
            break;
        case Scheme::Timestamped:
            put(out, headerName(setup), "t=" + ts + ",v1=" + hex::lower(hmacSha256(secret, ts + "." + std::string(body))));
            break;
        case Scheme::Standard: {
            std::string id = headers::value(headers, "webhook-id");
            // Twelve random bytes give 24 hex digits after "msg_"; when no random bytes are to be
            // had, the digits of the timestamp are hex-encoded in their place.
            if (id.empty()) id = "msg_" + hex::lower(randomBytes(12).value_or(ts));
            std::string key = standardKey(secret).value_or(std::string(secret));
            // The MAC covers id and timestamp, so both headers must carry the very values signed;
            // an old timestamp left in the table would make verifyStandard compute another MAC.
            put(out, "webhook-id", id);
            put(out, "webhook-timestamp", ts);
            put(out, "webhook-signature", "v1," + base64::encodeStd(hmacSha256(key, id + "." + ts + "." + std::string(body))));
            break;
        }
    }
    return out;
}

bool isSignatureHeader(std::string_view name) {
    // The word may stand anywhere in the name: "X-Hub-Signature-256" matches, while "webhook-id"
    // does not.
    return ascii::toLower(name).find("signature") != std::string::npos;
}

}  // namespace quillfen::desktop::signatures

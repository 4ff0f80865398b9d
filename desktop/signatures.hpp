#pragma once
// Webhook providers' signatures: checking the one a delivery carries against
// the endpoint's signing secret, and signing a request afresh so that a
// handler which checks it accepts a replay. Pure functions of their inputs
// (the time included); nothing here reaches a store or the network.
//
// Schemes:
//   "hmac-sha256"  one header (default "X-Hub-Signature-256") holding the
//                  HMAC-SHA256 of the body in hex, as "sha256=<hex>" or bare.
//   "timestamped"  one header (default "Stripe-Signature") holding
//                  "t=<unix seconds>,v1=<hex>[,v1=<hex>...]", the HMAC-SHA256
//                  of "<t>.<body>".
//   "standard"     Standard Webhooks: "webhook-id", "webhook-timestamp" and
//                  "webhook-signature: v1,<base64> [v1,<base64>...]", the
//                  HMAC-SHA256 of "<id>.<timestamp>.<body>" keyed with the
//                  Base64 bytes after "whsec_" of the secret.
// Timestamped schemes accept a timestamp up to kSignatureTolerance seconds
// away from now, in either direction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/events.hpp"

namespace quillfen::desktop::signatures {

inline constexpr int64_t kSignatureTolerance = 300;

enum class Scheme { HmacSha256, Timestamped, Standard };

// "hmac-sha256", "timestamped", "standard"; none for any other text.
std::optional<Scheme> schemeFromId(std::string_view id);
std::string_view schemeId(Scheme s);
// The header a scheme's signature travels in when the user names none.
std::string_view defaultHeader(Scheme s);

// How one endpoint signs its webhooks. `header` is used by the first two
// schemes; empty: the scheme's default.
struct Setup {
    Scheme scheme = Scheme::HmacSha256;
    std::string header;
};

enum class Verdict { Valid, Wrong, Stale, Missing, Malformed };

// "signature valid", "wrong signature", "timestamp too old", "no signature",
// "malformed signature header". A timestamp too far ahead counts as stale.
std::string_view verdictText(Verdict v);

// The verdict on a delivery's headers (names compared without regard to
// case) and its whole body, at Unix time `now`.
Verdict verify(const Setup& setup, std::string_view secret, const daemon::HeaderTable& headers, std::string_view body,
               int64_t now);

// The headers of a request signed afresh at `now`: the scheme's signature
// (and timestamp) headers replaced, every other header kept. Standard
// Webhooks keep the delivery's "webhook-id" (a fresh one when it has none).
daemon::HeaderTable sign(const Setup& setup, std::string_view secret, const daemon::HeaderTable& headers,
                         std::string_view body, int64_t now);

// The names of the headers a scheme's signature travels in, for masking.
bool isSignatureHeader(std::string_view name);

}  // namespace quillfen::desktop::signatures

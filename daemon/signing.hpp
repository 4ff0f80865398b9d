#pragma once
// Message signing with the session key (HMAC-SHA-256), for both ends of the
// tunnel.
//
// When the service hands out a session key, every signed message carries an
// envelope of three keys:
//   "nonce"  32 lower-case hex digits (16 bytes from the system's CSPRNG),
//   "ts"     the time of signing, whole Unix seconds, a JSON integer,
//   "sig"    computeHMAC(key, type, nonce, ts): 64 lower-case hex digits.
// The MAC covers only the message's "type", "nonce" and "ts"; nothing else of
// the message enters it. Verification keeps no state (nonces are not
// recorded) and accepts a "ts" within 60 seconds of now in either direction.
//
// An empty key means an unsigned session: signMessage leaves messages alone
// and the session does not call verifyIncomingMessage at all.
//
// Everything here is stateless and safe to call from any number of threads.
// Time comes from an injectable clock so tests of the window are exact.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::daemon {

// Current Unix time in whole seconds.
using UnixClock = std::function<int64_t()>;
// The real clock: seconds since the Unix epoch, rounded down.
int64_t systemUnixSeconds();

// Largest accepted difference, in seconds, between "now" and an incoming
// message's "ts" (a difference of exactly this passes).
inline constexpr int64_t kSignatureWindowSeconds = 60;

// HMAC-SHA-256 keyed with `key` over, without separators: the bytes of `type`,
// the bytes of `nonce`, `ts` in decimal (with "-" when negative), then
// `extra` (the client never passes extra bytes). Returns 64 lower-case hex
// digits. Any key length works, zero included.
std::string computeHMAC(std::string_view key, std::string_view type, std::string_view nonce, int64_t ts,
                        std::string_view extra = {});

// Adds the envelope to an outgoing table: "nonce" (fresh random), "ts"
// (`now()`) and "sig" over the table's "type" (the empty text when "type" is
// missing or not a string). Existing envelope keys are replaced. With an
// empty key the table is left unchanged. Fails only when the random source
// fails, leaving the table unchanged.
Status signMessage(json::object& message, std::string_view key, const UnixClock& now = systemUnixSeconds);

// The envelope signMessage adds to an outgoing message: "nonce", "ts", "sig".
struct MessageSignature {
    std::string nonce;
    int64_t ts = 0;
    std::string sig;
};

// A fresh envelope for a message whose "type" is `type`: a nonce from the
// random source, `now()`, and the MAC over them. Fails only when the random
// source fails.
Result<MessageSignature> signatureFor(std::string_view type, std::string_view key, const UnixClock& now = systemUnixSeconds);

// The four envelope fields of an incoming message.
struct Envelope {
    std::string type, nonce, sig;
    int64_t ts = 0;

    bool operator==(const Envelope&) const = default;
};

// Reads the envelope of a message: step 1 below.
Result<Envelope> readEnvelope(const json::object& message);

// Steps 2 to 4 below, on an envelope already read.
Status checkEnvelope(const Envelope& env, std::string_view key, const UnixClock& now = systemUnixSeconds);

// Checks the envelope of one incoming message (its raw bytes) against `key`
// and says why it is rejected:
// 1. The message must be a JSON object whose "type", "nonce" and "sig" are
//    strings and whose "ts" is a 64-bit integer (keys matched without regard
//    to case; absent keys count as empty or zero). A "ts" in quotes, with a
//    fraction or an exponent fails here, whether or not "sig" is present.
// 2. With a non-empty key an absent or empty "sig" is rejected: a session
//    that has a key accepts only signed messages. (With an empty key such a
//    message is accepted; there is nothing to check it against.)
// 3. |now() - ts| must be at most 60.
// 4. "sig" must equal computeHMAC(key, type, nonce, ts), compared in
//    constant time; different lengths or letter case reject.
Status checkIncomingSignature(std::string_view raw, std::string_view key, const UnixClock& now = systemUnixSeconds);
// Same check on a message already parsed into an object.
Status checkIncomingSignature(const json::object& message, std::string_view key,
                              const UnixClock& now = systemUnixSeconds);

// Accept (true) or reject (false): checkIncomingSignature without the reason.
bool verifyIncomingMessage(std::string_view raw, std::string_view key, const UnixClock& now = systemUnixSeconds);
bool verifyIncomingMessage(const json::object& message, std::string_view key,
                           const UnixClock& now = systemUnixSeconds);

// The session key from the "session_key" of "auth_ok" (standard Base64 with
// padding). A decoding error is not fatal: the bytes decoded before it form
// the key, so text without any valid group gives the empty key.
std::string decodeSessionKey(std::string_view sessionKeyBase64);

// The session key fingerprint shown to the user: the first 4 bytes of the
// SHA-256 digest of the key as 8 lower-case hex digits. Defined for every
// key, the empty one included ("e3b0c442").
std::string sessionKeyFingerprint(std::string_view key);

}  // namespace quillfen::daemon

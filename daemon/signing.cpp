#include "daemon/signing.hpp"

// The MAC is built from SHA-256's block function itself (SHA256_Init and
// the rest, which OpenSSL 3 marks deprecated in favour of EVP): that is what
// lets a key's prepared states be copied and reused.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "daemon/util/base64.hpp"
#include "daemon/util/hex.hpp"
#include "daemon/util/random.hpp"

namespace quillfen::daemon {
namespace {

// HMAC-SHA256 from the key's prepared inner and outer SHA-256 states (the
// hash of the key block XOR ipad, and of it XOR opad, each one block long):
// a MAC is then the message's own block and the inner digest's, two
// compressions, with no parameter look-ups or context set-up as EVP_MAC
// does per call. Every message of a session is signed or checked with the
// session's key, so each thread keeps the states of the key it used last.
// Plain data, as a thread_local object with a destructor is unsafe under
// MinGW-w64; the states are wiped when another key takes their place.
struct PreparedKey {
    unsigned char key[SHA256_CBLOCK];  // keys up to one block are kept to be recognised
    size_t keyLen;
    bool ready;
    SHA256_CTX inner;
    SHA256_CTX outer;
};

thread_local PreparedKey tLastKey;  // zero-initialised: not ready

void prepare(PreparedKey& p, std::string_view key) {
    unsigned char block[SHA256_CBLOCK] = {};
    if (key.size() > sizeof block) SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
    else if (!key.empty()) std::memcpy(block, key.data(), key.size());
    unsigned char pad[SHA256_CBLOCK];
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&p.inner);
    SHA256_Update(&p.inner, pad, sizeof pad);
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&p.outer);
    SHA256_Update(&p.outer, pad, sizeof pad);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
}

// The prepared states for `key`: the thread's kept ones when they are that
// key's, else prepared (and kept, for keys up to one block) now. `scratch`
// holds the states of a longer key.
const PreparedKey& preparedFor(std::string_view key, PreparedKey& scratch) {
    PreparedKey& kept = tLastKey;
    if (kept.ready && kept.keyLen == key.size() && CRYPTO_memcmp(kept.key, key.data(), key.size()) == 0) return kept;
    if (key.size() > sizeof kept.key) {
        prepare(scratch, key);
        return scratch;
    }
    OPENSSL_cleanse(&kept, sizeof kept);
    if (!key.empty()) std::memcpy(kept.key, key.data(), key.size());
    kept.keyLen = key.size();
    prepare(kept, key);
    kept.ready = true;
    return kept;
}

bool withinWindow(int64_t now, int64_t ts) {
    // The distance in unsigned arithmetic: exact for any two int64 values, so
    // a hostile "ts" near the limits cannot wrap into the window.
    uint64_t diff = ts > now ? static_cast<uint64_t>(ts) - static_cast<uint64_t>(now)
                             : static_cast<uint64_t>(now) - static_cast<uint64_t>(ts);
    return diff <= static_cast<uint64_t>(kSignatureWindowSeconds);
}

}  // namespace

int64_t systemUnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string computeHMAC(std::string_view key, std::string_view type, std::string_view nonce, int64_t ts,
                        std::string_view extra) {
    PreparedKey scratch;
    const PreparedKey& p = preparedFor(key, scratch);
    char digits[24];
    auto [digitsEnd, ec] = std::to_chars(digits, digits + sizeof digits, ts);
    unsigned char innerDigest[SHA256_DIGEST_LENGTH];
    unsigned char mac[SHA256_DIGEST_LENGTH];
    SHA256_CTX c = p.inner;
    SHA256_Update(&c, type.data(), type.size());
    SHA256_Update(&c, nonce.data(), nonce.size());
    SHA256_Update(&c, digits, static_cast<size_t>(digitsEnd - digits));
    SHA256_Update(&c, extra.data(), extra.size());
    SHA256_Final(innerDigest, &c);
    c = p.outer;
    SHA256_Update(&c, innerDigest, sizeof innerDigest);
    SHA256_Final(mac, &c);
    OPENSSL_cleanse(&c, sizeof c);
    if (&p == &scratch) OPENSSL_cleanse(&scratch, sizeof scratch);
    return hex::lower(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

Result<MessageSignature> signatureFor(std::string_view type, std::string_view key, const UnixClock& now) {
    auto raw = randomBytes(16);
    if (!raw) return fail("sign message: random source failed");
    MessageSignature s;
    s.nonce = hex::lower(*raw);
    s.ts = now();
    s.sig = computeHMAC(key, type, s.nonce, s.ts);
    return s;
}

Status signMessage(json::object& message, std::string_view key, const UnixClock& now) {
    if (key.empty()) return {};
    std::string_view type;
    if (const json::value* t = message.if_contains("type"); t && t->is_string())
        type = std::string_view(t->get_string().data(), t->get_string().size());
    auto s = signatureFor(type, key, now);
    if (!s) return std::unexpected(s.error());
    message["nonce"] = std::move(s->nonce);
    message["ts"] = s->ts;
    message["sig"] = std::move(s->sig);
    return {};
}

Result<Envelope> readEnvelope(const json::object& o) {
    Envelope e;
    Status s;
    if (!(s = json::readString(o, "type", e.type))) return std::unexpected(s.error());
    if (!(s = json::readString(o, "nonce", e.nonce))) return std::unexpected(s.error());
    if (!(s = json::readInt64(o, "ts", e.ts))) return std::unexpected(s.error());
    if (!(s = json::readString(o, "sig", e.sig))) return std::unexpected(s.error());
    return e;
}

Status checkEnvelope(const Envelope& env, std::string_view key, const UnixClock& now) {
    if (env.sig.empty()) {
        if (key.empty()) return {};
        return fail("message is not signed");
    }
    if (!withinWindow(now(), env.ts)) return fail("message timestamp outside the accepted window");
    std::string want = computeHMAC(key, env.type, env.nonce, env.ts);
    if (env.sig.size() != want.size() || CRYPTO_memcmp(env.sig.data(), want.data(), want.size()) != 0)
        return fail("signature mismatch");
    return {};
}

Status checkIncomingSignature(const json::object& message, std::string_view key, const UnixClock& now) {
    auto env = readEnvelope(message);
    if (!env) return failWrap("signature envelope", env.error());
    return checkEnvelope(*env, key, now);
}

Status checkIncomingSignature(std::string_view raw, std::string_view key, const UnixClock& now) {
    auto o = json::parseObject(raw);
    if (!o) return failWrap("signature envelope", o.error());
    return checkIncomingSignature(*o, key, now);
}

bool verifyIncomingMessage(std::string_view raw, std::string_view key, const UnixClock& now) {
    return checkIncomingSignature(raw, key, now).has_value();
}

bool verifyIncomingMessage(const json::object& message, std::string_view key, const UnixClock& now) {
    return checkIncomingSignature(message, key, now).has_value();
}

std::string decodeSessionKey(std::string_view sessionKeyBase64) {
    std::string before;
    auto decoded = base64::decodeStd(sessionKeyBase64, &before);
    return decoded ? std::move(*decoded) : before;
}

std::string sessionKeyFingerprint(std::string_view key) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    return hex::lower(std::string_view(reinterpret_cast<const char*>(digest), 4));
}

}  // namespace quillfen::daemon

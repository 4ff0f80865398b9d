#include "daemon/signing.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/util/base64.hpp"
#include "daemon/util/hex.hpp"
#include "daemon/util/random.hpp"

namespace quillfen::daemon {
namespace {

// HMAC-SHA256 through a prepared MAC context. The one-shot HMAC() looks the
// algorithms up and builds a context on every call, which costs several
// times the MAC itself; every message of a session is signed or checked.
class MacContext {
public:
    MacContext() {
        static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (hmac == nullptr) return;
        ctx_ = EVP_MAC_CTX_new(hmac);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
            OSSL_PARAM_construct_end()};
        if (ctx_ != nullptr && EVP_MAC_CTX_set_params(ctx_, params) != 1) {
            EVP_MAC_CTX_free(ctx_);
            ctx_ = nullptr;
        }
    }
    ~MacContext() {
        EVP_MAC_CTX_free(ctx_);
        OPENSSL_cleanse(key_.data(), key_.size());
    }
    MacContext(const MacContext&) = delete;
    MacContext& operator=(const MacContext&) = delete;

    // False when the context could not be made or used; the caller then
    // takes the one-shot path.
    bool compute(const void* key, size_t keyLen, std::string_view data, unsigned char* mac, size_t& macLen) {
        if (ctx_ == nullptr) return false;
        std::string_view k(static_cast<const char*>(key), keyLen);
        // A session signs and checks all its messages with one key: the
        // context keeps the key's prepared state, and starting again with no
        // key given reuses it instead of preparing it for every message.
        bool sameKey = keyed_ && k == key_;
        if (!sameKey) {
            keyed_ = false;
            OPENSSL_cleanse(key_.data(), key_.size());
            key_.assign(k);
        }
        const unsigned char* initKey = sameKey ? nullptr : static_cast<const unsigned char*>(key);
        if (EVP_MAC_init(ctx_, initKey, sameKey ? 0 : keyLen, nullptr) != 1) {
            keyed_ = false;
            return false;
        }
        keyed_ = true;
        return EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
               EVP_MAC_final(ctx_, mac, &macLen, EVP_MAX_MD_SIZE) == 1;
    }

private:
    EVP_MAC_CTX* ctx_ = nullptr;
    std::string key_;     // the key the context was last prepared with
    bool keyed_ = false;  // whether it was, successfully
};

// The MAC contexts not in use, shared by all threads: a MAC takes one and
// puts it back, so there are as many as MACs ever ran at once. Not one per
// thread: with mingw-w64 a thread_local object's destructor can run after
// the thread's storage for it was freed, and the ending thread then frees
// whatever the freed memory now holds. The pool is never destroyed, so no
// context is freed after OpenSSL's own clean-up at exit.
class MacPool {
public:
    static MacPool& instance() {
        static MacPool* const pool = new MacPool;
        return *pool;
    }
    std::unique_ptr<MacContext> take() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                auto ctx = std::move(idle_.back());
                idle_.pop_back();
                return ctx;
            }
        }
        return std::make_unique<MacContext>();
    }
    void give(std::unique_ptr<MacContext> ctx) {
        std::lock_guard lock(mu_);
        idle_.push_back(std::move(ctx));
    }

private:
    std::mutex mu_;
    std::vector<std::unique_ptr<MacContext>> idle_;
};

// The four envelope fields of an incoming message.
struct Envelope {
    std::string type, nonce, sig;
    int64_t ts = 0;
};

Result<Envelope> readEnvelope(const json::object& o) {
    Envelope e;
    Status s;
    if (!(s = json::readString(o, "type", e.type))) return std::unexpected(s.error());
    if (!(s = json::readString(o, "nonce", e.nonce))) return std::unexpected(s.error());
    if (!(s = json::readInt64(o, "ts", e.ts))) return std::unexpected(s.error());
    if (!(s = json::readString(o, "sig", e.sig))) return std::unexpected(s.error());
    return e;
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
    std::string data;
    data.reserve(type.size() + nonce.size() + 20 + extra.size());
    data.append(type);
    data.append(nonce);
    data.append(std::to_string(ts));
    data.append(extra);

    // A non-null key pointer even for the empty key: OpenSSL treats a null
    // key as "no key given" rather than "zero-length key".
    static const unsigned char kNoKey = 0;
    const void* keyPtr = key.empty() ? static_cast<const void*>(&kNoKey) : static_cast<const void*>(key.data());
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t macLen = 0;
    auto& pool = MacPool::instance();
    auto context = pool.take();
    bool computed = context->compute(keyPtr, key.size(), data, mac, macLen);
    pool.give(std::move(context));
    if (!computed) {
        unsigned int oneShotLen = 0;
        HMAC(EVP_sha256(), keyPtr, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), mac, &oneShotLen);
        macLen = oneShotLen;
    }
    return hex::lower(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

Status signMessage(json::object& message, std::string_view key, const UnixClock& now) {
    if (key.empty()) return {};
    auto raw = randomBytes(16);
    if (!raw) return fail("sign message: random source failed");
    std::string nonce = hex::lower(*raw);
    int64_t ts = now();
    std::string_view type;
    if (const json::value* t = message.if_contains("type"); t && t->is_string())
        type = std::string_view(t->get_string().data(), t->get_string().size());
    std::string sig = computeHMAC(key, type, nonce, ts);
    message["nonce"] = nonce;
    message["ts"] = ts;
    message["sig"] = sig;
    return {};
}

Status checkIncomingSignature(const json::object& message, std::string_view key, const UnixClock& now) {
    auto env = readEnvelope(message);
    if (!env) return failWrap("signature envelope", env.error());
    if (env->sig.empty()) {
        if (key.empty()) return {};
        return fail("message is not signed");
    }
    if (!withinWindow(now(), env->ts)) return fail("message timestamp outside the accepted window");
    std::string want = computeHMAC(key, env->type, env->nonce, env->ts);
    if (env->sig.size() != want.size() || CRYPTO_memcmp(env->sig.data(), want.data(), want.size()) != 0)
        return fail("signature mismatch");
    return {};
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

/*
 * Issues and checks the relay's tokens. Both issue and refresh end in accessFor, which signs with
 * key_; verify recomputes the signature with the same key and looks nothing up, so access tokens
 * are not stored. Only refresh tokens are kept, in a map to their account. Since restore replaces
 * both key and map, it belongs before the first issue: tokens handed out earlier stop working
 * unless the restored state covers them.
 */
#include "tools/relay/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "daemon/util/base64.hpp"
#include "daemon/util/hex.hpp"
#include "daemon/util/json.hpp"
#include "daemon/util/random.hpp"

namespace quillfen::relay {
namespace {

// Returns the 32 raw bytes of the MAC, not hex; callers encode or compare them as they are.
std::string hs256(std::string_view key, std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &len);
    return std::string(reinterpret_cast<const char*>(mac), len);
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string randomBytesOrThrow(size_t n) {
    auto bytes = randomBytes(n);
    if (!bytes) throw std::runtime_error(bytes.error().text());  // nothing safe is left to do
    return std::move(*bytes);
}

std::string randomHex(size_t n) { return hex::lower(randomBytesOrThrow(n)); }

// An empty clock falls back to the system clock. The random key serves until restore replaces it.
TokenIssuer::TokenIssuer(std::chrono::seconds ttl, WallClock clock)
    : key_(randomBytesOrThrow(32)), ttl_(ttl), clock_(clock ? std::move(clock) : WallClock(&std::chrono::system_clock::now)) {}

// Cleared first, so the result is exactly the stored set and not a merge with tokens issued
// before.
void TokenIssuer::restore(const RelayState& state) {
    key_ = state.SigningKey;
    refreshTokens_.clear();
    for (const auto& [token, grant] : state.RefreshTokens) refreshTokens_[token] = grant;
}

// Overwrites the key and refresh tokens in `state` and leaves its daemon ids untouched.
void TokenIssuer::snapshot(RelayState& state) const {
    state.SigningKey = key_;
    state.RefreshTokens.clear();
    for (const auto& [token, grant] : refreshTokens_) state.RefreshTokens[token] = grant;
}

TokenPair TokenIssuer::issue(const Account& account) {
    std::string refresh = "rt_" + randomHex(24);
    refreshTokens_[refresh] = {account.Email, account.TenantID};
    return accessFor(account.Email, account.TenantID, std::move(refresh));
}

Result<TokenPair> TokenIssuer::refresh(std::string_view refreshToken) {
    auto it = refreshTokens_.find(std::string(refreshToken));
    if (it == refreshTokens_.end()) return fail("unknown refresh token");
    // it->first is copied into the pair, so the map entry stays and the same token can be used
    // again.
    return accessFor(it->second.Email, it->second.TenantID, it->first);
}

TokenPair TokenIssuer::accessFor(const std::string& email, const std::string& tenantId, std::string refreshToken) {
    // Cut to whole seconds so that ExpiresAt equals the "exp" claim exactly: at 100.7 s with a ttl
    // of 3600, iat is 100 and both expiries are 3700.
    auto now = std::chrono::floor<std::chrono::seconds>(clock_());
    auto exp = now + ttl_;
    json::object payload;
    payload["tid"] = tenantId;
    payload["email"] = email;
    payload["iat"] = unixSeconds(now);
    payload["exp"] = unixSeconds(exp);
    // Makes two tokens differ even when issued to one account within the same second.
    payload["jti"] = randomHex(8);
    // The MAC covers the encoded text, so verify can check the received characters without writing
    // the JSON again.
    std::string signingInput = base64::encodeUrlRaw(R"({"alg":"HS256","typ":"JWT"})") + "." +
                               base64::encodeUrlRaw(json::write(payload));
    std::string token = signingInput + "." + base64::encodeUrlRaw(hs256(key_, signingInput));
    return {std::move(token), std::move(refreshToken), exp};
}

Result<Claims> TokenIssuer::verify(std::string_view token) const {
    // Exactly two dots are required: "a.b" and "a.b.c.d" both fail. A missing first dot carries
    // npos into dot2, so one test covers both.
    auto dot1 = token.find('.');
    auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        return fail("invalid token");
    auto sig = base64::decodeUrlRaw(token.substr(dot2 + 1));
    std::string expected = hs256(key_, token.substr(0, dot2));
    // Sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both sides.
    // Its time does not depend on where the bytes differ.
    if (!sig || sig->size() != expected.size() || CRYPTO_memcmp(sig->data(), expected.data(), expected.size()) != 0)
        return fail("invalid token");
    // The header is ours when the MAC matches, but check the algorithm anyway
    // so that nothing but HS256 is ever taken.
    auto header = base64::decodeUrlRaw(token.substr(0, dot1));
    // A failed decode becomes a failed parse, so the condition below handles both; the empty error
    // text is never shown.
    auto headerObj = header ? json::parseObject(*header) : Result<json::object>(std::unexpected(Error("")));
    std::string alg;
    if (!headerObj || !json::readString(*headerObj, "alg", alg) || alg != "HS256") return fail("invalid token");

    auto payload = base64::decodeUrlRaw(token.substr(dot1 + 1, dot2 - dot1 - 1));
    auto obj = payload ? json::parseObject(*payload) : Result<json::object>(std::unexpected(Error("")));
    Claims c;
    if (!obj || !json::readString(*obj, "tid", c.TenantID) || !json::readString(*obj, "email", c.Email) ||
        !json::readInt64(*obj, "exp", c.Exp))
        return fail("invalid token");
    // The expiry second itself is already too late: with exp 3700, a clock at 3699.9 passes and
    // 3700 fails. Reached only after the signature matched, so a forged token reads "invalid
    // token", not "token expired".
    if (unixSeconds(clock_()) >= c.Exp) return fail("token expired");
    return c;
}

}  // namespace quillfen::relay

#pragma once
// Access and refresh tokens. Access tokens are JSON Web Tokens (HS256) signed
// with a key drawn at random when the issuer is made, so tokens of an earlier
// relay process are refused. Their payload carries "tid", "email", "iat",
// "exp" and a random "jti". Refresh tokens are opaque random texts that the
// issuer remembers for the life of the process. With a state file the key and
// the refresh tokens come from it and outlive the process (`snapshot`).
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/util/error.hpp"
#include "tools/relay/directory.hpp"
#include "tools/relay/options.hpp"
#include "tools/relay/state.hpp"

namespace quillfen::relay {

struct TokenPair {
    std::string AccessToken;
    std::string RefreshToken;
    std::chrono::system_clock::time_point ExpiresAt;
};

struct Claims {
    std::string TenantID;
    std::string Email;
    int64_t Exp = 0;
};

class TokenIssuer {
public:
    TokenIssuer(std::chrono::seconds ttl, WallClock clock);

    // Takes the signing key and refresh tokens of a stored state in place of
    // its own; daemon ids are not the issuer's and stay in `state`.
    void restore(const RelayState& state);
    // The key and refresh tokens, to be stored.
    void snapshot(RelayState& state) const;

    // A fresh access token and a new refresh token for the account.
    TokenPair issue(const Account& account);
    // A fresh access token for the account the refresh token was issued to;
    // the refresh token stays valid and is handed back unchanged. Fails on an
    // unknown refresh token.
    Result<TokenPair> refresh(std::string_view refreshToken);
    // Checks signature, algorithm and expiry. Errors: "invalid token",
    // "token expired".
    Result<Claims> verify(std::string_view token) const;

private:
    TokenPair accessFor(const std::string& email, const std::string& tenantId, std::string refreshToken);

    std::string key_;
    std::chrono::seconds ttl_;
    WallClock clock_;
    std::unordered_map<std::string, RefreshGrant> refreshTokens_;
};

// `n` bytes from the system's cryptographic random source; throws when it
// fails, since the relay cannot go on safely without it.
std::string randomBytesOrThrow(size_t n);
// `n` random bytes as 2n lower-case hex digits.
std::string randomHex(size_t n);

}  // namespace quillfen::relay

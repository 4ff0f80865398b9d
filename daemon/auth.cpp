/*
 * Signs a user in over the HTTP API and turns the answer into the stored credentials record. Login
 * posts through a client that carries no record, reads the answer with the decoder that the token
 * refresh also uses, and takes the tenant id from the payload of the access token it has just
 * received. The credentials file is written last, once a non-empty access token is in hand.
 */
#include "daemon/auth.hpp"

#include "daemon/client.hpp"
#include "daemon/config.hpp"
#include "daemon/util/base64.hpp"

namespace quillfen::daemon {
namespace {

// Bounds both the body the client keeps and the text that Login parses or quotes in an error.
constexpr std::size_t kAnswerLimit = 8192;

}  // namespace

// For "aa.bb.cc" the dots are at 2 and 5, so the piece starts at 3 and is 2 long: "bb". "aa.bb"
// and "aa.bb.cc.dd" give none.
std::optional<json::object> jwtPayload(std::string_view token) {
    size_t first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    auto bytes = base64::decodeUrlRaw(token.substr(first + 1, second - first - 1));
    if (!bytes) return std::nullopt;
    auto obj = json::parseObject(*bytes);
    if (!obj) return std::nullopt;
    return std::move(*obj);
}

std::string extractTenantIDFromJWT(std::string_view token) {
    auto payload = jwtPayload(token);
    if (!payload) return {};
    std::string tid;
    if (!json::readString(*payload, "tid", tid)) return {};
    return tid;
}

Result<Credentials> Login(std::string_view serverURL, std::string_view email, std::string_view password) {
    std::string origin = serverURL.empty() ? std::string(defaultServerURL) : std::string(serverURL);
    APIClient client = apiClientFor(origin);

    json::object body;
    body["email"] = email;
    body["password"] = password;
    json::value bodyValue = std::move(body);
    auto resp = client.PostRaw("/v1/auth/login", &bodyValue, kAnswerLimit);
    if (!resp) return failWrap("login request failed", resp.error());

    std::string answer = resp->body.substr(0, kAnswerLimit);
    // Tested before the general branch below, which would otherwise catch 401 too and quote the
    // raw answer.
    if (resp->status == 401) return fail("invalid email or password");
    if (resp->status >= 400) {
        return fail("login failed (" + std::to_string(resp->status) + "): " + answer);
    }
    // Only the first bytes are decoded: an answer cut off there does not parse.
    auto parsed = json::parse(answer);
    Result<TokenResponse> tokens = parsed ? decodeTokenResponse(*parsed) : Result<TokenResponse>(fail(parsed.error()));
    if (!tokens) return failWrap("parse login response", tokens.error());
    if (tokens->AccessToken.empty()) return fail("login failed: empty access token in response");

    Credentials creds;
    creds.AccessToken = tokens->AccessToken;
    creds.RefreshToken = tokens->RefreshToken;
    creds.ExpiresAt = tokens->ExpiresAt;
    creds.TenantID = extractTenantIDFromJWT(creds.AccessToken);
    creds.ServerURL = origin;
    // Must run before the save, which replaces the file holding the old id. A failed load just
    // leaves the id empty.
    if (auto old = LoadCredentials()) creds.DaemonID = old->DaemonID;
    if (auto s = SaveCredentials(creds); !s) return failWrap("failed to save credentials", s.error());
    return creds;
}

}  // namespace quillfen::daemon

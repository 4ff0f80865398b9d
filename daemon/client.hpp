#pragma once
// The service's HTTP API: GET with the stored access token as a bearer token
// (renewing it once with the refresh token when the service answers 401),
// unauthenticated JSON POSTs for sign-in, and the token refresh itself.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/credentials.hpp"
#include "daemon/net/http_client.hpp"
#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::daemon {

// The process's one HTTP client (one libcurl multi thread), shared by the API
// client, sign-in and delivery forwarding. Never destroyed, so threads still
// running at exit find it intact.
net::HttpClient& sharedHttpClient();

// The token response of sign-in and refresh: {"data": {...}}.
struct TokenResponse {
    std::string AccessToken;
    std::string RefreshToken;
    std::string ExpiresAt;
};
// Reads a decoded answer; a member of the wrong JSON type fails.
Result<TokenResponse> decodeTokenResponse(const json::value& v);

class APIClient {
public:
    static constexpr std::chrono::seconds kTimeout{30};

    // Reads the decoded JSON answer into the caller's value.
    using Decoder = std::function<Status(const json::value&)>;

    // GET base URL + path with the bearer token. Without a decoder the body is
    // not looked at.
    Status Get(std::string_view path, const Decoder& decode = nullptr);
    // POST base URL + path with `body` as compact JSON (or no body) and no
    // Authorization header. Whatever the status, the answer is returned; at
    // most `maxBody` bytes of its body are kept.
    Result<net::HttpResponse> PostRaw(std::string_view path, const json::value* body,
                                      std::size_t maxBody = std::numeric_limits<std::size_t>::max());
    // Buys a new access token with the refresh token, updates the record in
    // place and saves it.
    Status RefreshToken();

    const std::string& baseURL() const { return baseURL_; }
    Credentials* creds() const { return creds_; }

private:
    friend Result<APIClient> NewAPIClient(Credentials* creds);
    friend APIClient apiClientFor(std::string baseURL);

    void setAuthHeader(net::HttpRequest& req) const;
    Status getOnce(std::string_view path, const Decoder& decode, bool mayRefresh);

    std::string baseURL_;
    Credentials* creds_ = nullptr;           // the caller's record, or `owned_`
    std::shared_ptr<Credentials> owned_;     // a record loaded for this client
    net::HttpClient* http_ = nullptr;
};

// With no record, loads the credentials file ("not logged in; run 'qf login'
// first: ..." when that fails). The base URL is the record's ServerURL, or
// defaultServerURL when empty. `creds` is kept by reference.
Result<APIClient> NewAPIClient(Credentials* creds = nullptr);
// A client for an origin without any record (sign-in).
APIClient apiClientFor(std::string baseURL);

// Refreshes the session unless its expiry lies more than 30 seconds after
// `now`; an empty or unparsable expiry always refreshes. Writes new tokens
// into `creds` and the credentials file.
Status ensureFreshToken(Credentials& creds,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quillfen::daemon

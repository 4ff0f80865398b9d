/*
 * Talks to the service's HTTP API and keeps the session's tokens current. A GET goes out with the
 * record's access token; a 401 leads to one refresh and one repeat. The refresh changes the
 * credentials record through a pointer and then saves it, so whoever lent the record sees the new
 * tokens at once. Clients come from the two factory functions, which set the base URL and the
 * shared HTTP client that the requests need.
 */
#include "daemon/client.hpp"

#include "daemon/config.hpp"
#include "daemon/util/rfc3339.hpp"

namespace quillfen::daemon {
namespace {

// Bounds how much of an error answer getOnce quotes in its message.
constexpr std::size_t kErrorBodyLimit = 4096;

std::string statusText(int status) { return std::to_string(status); }

}  // namespace

net::HttpClient& sharedHttpClient() {
    // A function-local static is initialised once even when several threads make the first call
    // together.
    static net::HttpClient* client = new net::HttpClient();
    return *client;
}

// A null answer and one without "data" succeed with three empty texts, so success alone does not
// prove that a token arrived; Login tests for that itself.
Result<TokenResponse> decodeTokenResponse(const json::value& v) {
    TokenResponse t;
    if (v.is_null()) return t;
    if (!v.is_object()) return fail("json: cannot unmarshal into token response: not an object");
    const json::object* data = nullptr;
    if (auto s = json::readObject(v.get_object(), "data", data); !s) return fail(s.error());
    if (!data) return t;
    Status s;
    if (!(s = json::readString(*data, "access_token", t.AccessToken))) return fail(s.error());
    if (!(s = json::readString(*data, "refresh_token", t.RefreshToken))) return fail(s.error());
    if (!(s = json::readString(*data, "expires_at", t.ExpiresAt))) return fail(s.error());
    return t;
}

// A record passed in must outlive the client, which keeps only its address. A loaded record is
// held by shared pointer, so copies of the client point to the same record and keep it alive.
Result<APIClient> NewAPIClient(Credentials* creds) {
    APIClient c;
    if (!creds) {
        auto loaded = LoadCredentials();
        if (!loaded) return failWrap("not logged in; run 'qf login' first", loaded.error());
        c.owned_ = std::make_shared<Credentials>(std::move(*loaded));
        creds = c.owned_.get();
    }
    c.creds_ = creds;
    c.baseURL_ = creds->ServerURL.empty() ? defaultServerURL : creds->ServerURL;
    c.http_ = &sharedHttpClient();
    return c;
}

// The record pointer stays null, so setAuthHeader adds nothing and RefreshToken fails before
// sending.
APIClient apiClientFor(std::string baseURL) {
    APIClient c;
    c.baseURL_ = std::move(baseURL);
    c.http_ = &sharedHttpClient();
    return c;
}

void APIClient::setAuthHeader(net::HttpRequest& req) const {
    if (!creds_ || creds_->AccessToken.empty()) return;
    // Drops earlier entries of that exact spelling so that only the one added below remains. The
    // loop goes on from the position erase returns, because erasing from the list invalidates the
    // old iterator.
    for (auto it = req.headers.begin(); it != req.headers.end();) {
        it = it->first == "Authorization" ? req.headers.erase(it) : it + 1;
    }
    req.headers.emplace_back("Authorization", "Bearer " + creds_->AccessToken);
}

Status APIClient::Get(std::string_view path, const Decoder& decode) { return getOnce(path, decode, true); }

// The repeat builds its request anew: the first one was moved into the HTTP client and carried the
// old token. Passing false on the repeat ends the recursion after at most two GETs.
Status APIClient::getOnce(std::string_view path, const Decoder& decode, bool mayRefresh) {
    net::HttpRequest req;
    req.method = "GET";
    req.url = baseURL_ + std::string(path);
    req.timeout = kTimeout;
    if (auto s = net::checkRequest(req); !s) return failWrap("create request", s.error());
    setAuthHeader(req);
    auto resp = http_->perform(std::move(req));
    if (!resp) return failWrap("request failed", resp.error());
    if (resp->status == 401) {
        // One refresh and one repeat; a second 401 means the new token is
        // refused as well, and the user has to sign in again.
        if (!mayRefresh || !RefreshToken()) return fail("session expired; please run 'qf login' again");
        return getOnce(path, decode, false);
    }
    if (resp->status < 400) {
        if (!decode) return {};
        // Checked before parsing, so that a body that broke off is reported with its read error
        // and not as bad JSON. Without a decoder this error is not looked at.
        if (resp->bodyError) return failWrap("decode response", *resp->bodyError);
        auto v = json::parseFirst(resp->body);
        if (!v) return failWrap("decode response", v.error());
        if (auto s = decode(*v); !s) return failWrap("decode response", s.error());
        return {};
    }
    std::string body = resp->body.substr(0, kErrorBodyLimit);
    return fail("API error (" + statusText(resp->status) + "): " + body);
}

Result<net::HttpResponse> APIClient::PostRaw(std::string_view path, const json::value* body, std::size_t maxBody) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = baseURL_ + std::string(path);
    req.timeout = kTimeout;
    req.maxBody = maxBody;
    // A null pointer sends neither a body nor a Content-Type.
    if (body) {
        req.body = json::write(*body);
        req.headers.emplace_back("Content-Type", "application/json");
    }
    if (auto s = net::checkRequest(req); !s) return failWrap("create request", s.error());
    auto resp = http_->perform(std::move(req));
    if (!resp) return failWrap("request failed", resp.error());
    return resp;
}

// The record stays untouched until the answer has been decoded. The save comes last, so when it
// fails the error is returned while the record in memory already holds the new tokens.
Status APIClient::RefreshToken() {
    if (!creds_ || creds_->RefreshToken.empty()) return fail("no refresh token available");
    json::object body;
    body["refresh_token"] = creds_->RefreshToken;
    net::HttpRequest req;
    req.method = "POST";
    req.url = baseURL_ + "/v1/auth/refresh";
    req.timeout = kTimeout;
    req.body = json::write(body);
    req.headers.emplace_back("Content-Type", "application/json");
    if (auto s = net::checkRequest(req); !s) return fail(s.error());
    auto resp = http_->perform(std::move(req));
    if (!resp) return fail(resp.error());
    // Stricter than getOnce, which accepts any status below 400: here 204 is a failure too.
    if (resp->status != 200) return fail("refresh failed with status " + statusText(resp->status));
    if (resp->bodyError) return fail(*resp->bodyError);
    auto v = json::parseFirst(resp->body);
    if (!v) return fail(v.error());
    auto tokens = decodeTokenResponse(*v);
    if (!tokens) return fail(tokens.error());
    creds_->AccessToken = tokens->AccessToken;
    // An answer may leave out these two; the old values then stay, so the refresh token can be
    // used again.
    if (!tokens->RefreshToken.empty()) creds_->RefreshToken = tokens->RefreshToken;
    if (!tokens->ExpiresAt.empty()) creds_->ExpiresAt = tokens->ExpiresAt;
    return SaveCredentials(*creds_);
}

Status ensureFreshToken(Credentials& creds, std::chrono::system_clock::time_point now) {
    if (!creds.ExpiresAt.empty()) {
        // With `now` at 12:00:00, an expiry of 12:00:31 keeps the token, while 12:00:30 and
        // earlier refresh it. The margin keeps a token from running out just after this check.
        if (auto expiry = rfc3339::parse(creds.ExpiresAt); expiry && *expiry > now + std::chrono::seconds(30)) {
            return {};
        }
    }
    // The client borrows `creds`, which is how the refreshed tokens reach the caller's record.
    auto client = NewAPIClient(&creds);
    if (!client) return fail(client.error());
    return client->RefreshToken();
}

}  // namespace quillfen::daemon

/*
 * Turns the relay's state into JSON text and back, and moves that text to and from disk. Saving
 * encodes the whole state and replaces the file; loading checks that the file exists, reads it and
 * decodes it. Each layer puts its own context in front of an error, so a bad file is reported with
 * its path, then the member, then the cause.
 */
#include "tools/relay/state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "daemon/util/base64.hpp"
#include "daemon/util/files.hpp"
#include "daemon/util/json.hpp"
#include "tools/relay/text.hpp"

namespace quillfen::relay {
namespace {

constexpr size_t kKeySize = 32;

// The pointer leads into obj, so it is good only while obj lives unchanged. Null for a missing key
// lets callers refuse "absent" and "wrong type" in one condition.
const json::value* member(const json::object& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->value();
}

// `where` only prefixes the error, as in: refresh_tokens: "email" must be a string. An empty
// string passes.
Result<std::string> stringMember(const json::object& obj, std::string_view key, std::string_view where) {
    const json::value* v = member(obj, key);
    if (!v || !v->is_string()) return fail(cat(where, ": \"", key, "\" must be a string"));
    return std::string(v->as_string());
}

}  // namespace

std::string encodeRelayState(const RelayState& state) {
    json::object refresh;
    for (const auto& [token, grant] : state.RefreshTokens) {
        json::object g;
        g["email"] = grant.Email;
        g["tid"] = grant.TenantID;
        refresh[token] = std::move(g);
    }
    json::object ids;
    for (const auto& [id, email] : state.DaemonIds) ids[id] = email;
    json::object root;
    // decodeRelayState takes no other number, so the two must change together or saved files will
    // no longer load.
    root["version"] = 1;
    // The key is raw bytes, which JSON text cannot hold as they are; 32 bytes become 44 Base64
    // characters.
    root["signing_key"] = base64::encodeStd(state.SigningKey);
    root["refresh_tokens"] = std::move(refresh);
    root["daemon_ids"] = std::move(ids);
    return json::write(root, json::Style::Indented);
}

Result<RelayState> decodeRelayState(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return fail(cat("not JSON: ", parsed.error().text()));
    if (!parsed->is_object()) return fail("not a JSON object");
    // A reference into `parsed`, which must therefore outlive all the reads below.
    const json::object& root = parsed->as_object();

    const json::value* version = member(root, "version");
    if (!version || !version->is_int64() || version->as_int64() != 1) return fail("\"version\" must be 1");

    RelayState st;
    auto key = stringMember(root, "signing_key", "signing_key");
    if (!key) return std::unexpected(key.error());
    auto raw = base64::decodeStd(*key);
    if (!raw) return fail("signing_key: not Base64");
    // Counted after decoding, so a 16-byte key fails with "signing_key: 16 bytes, not 32".
    if (raw->size() != kKeySize) return fail(cat("signing_key: ", raw->size(), " bytes, not ", kKeySize));
    st.SigningKey = std::move(*raw);

    const json::value* refresh = member(root, "refresh_tokens");
    if (!refresh || !refresh->is_object()) return fail("\"refresh_tokens\" must be an object");
    for (const auto& entry : refresh->as_object()) {
        if (!entry.value().is_object()) return fail("refresh_tokens: each token must map to an object");
        const auto& g = entry.value().as_object();
        auto email = stringMember(g, "email", "refresh_tokens");
        if (!email) return std::unexpected(email.error());
        auto tid = stringMember(g, "tid", "refresh_tokens");
        if (!tid) return std::unexpected(tid.error());
        st.RefreshTokens[std::string(entry.key())] = {std::move(*email), std::move(*tid)};
    }

    // An empty object is fine, a missing one is not; the encoder writes the member even when there
    // are no ids.
    const json::value* ids = member(root, "daemon_ids");
    if (!ids || !ids->is_object()) return fail("\"daemon_ids\" must be an object");
    for (const auto& entry : ids->as_object()) {
        if (!entry.value().is_string()) return fail("daemon_ids: each id must map to an e-mail address");
        st.DaemonIds[std::string(entry.key())] = std::string(entry.value().as_string());
    }
    return st;
}

Result<std::optional<RelayState>> loadRelayState(const std::string& path) {
    struct stat sb {};
    // Asked before reading so that only a missing path (ENOENT) counts as "no state yet". Other
    // failures, such as a denied directory, become errors and are not mistaken for a first start.
    if (::stat(path.c_str(), &sb) != 0) {
        if (errno == ENOENT) return std::optional<RelayState>();
        return fail(cat("state file ", path, ": ", std::strerror(errno)));
    }
    auto text = files::readAll(path);
    if (!text) return fail(cat("state file ", path, ": ", text.error().text()));
    auto st = decodeRelayState(*text);
    if (!st) return fail(cat("state file ", path, ": ", st.error().text()));
    return std::optional<RelayState>(std::move(*st));
}

Status saveRelayState(const std::string& path, const RelayState& state) {
    if (auto s = files::writeAtomic(path, encodeRelayState(state)); !s)
        return fail(cat("state file ", path, ": ", s.error().text()));
    return {};
}

}  // namespace quillfen::relay

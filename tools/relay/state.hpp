#pragma once
// What a relay keeps across a restart when it is given a state file: the key
// that signs access tokens, the refresh tokens it issued and the daemon ids it
// handed out. With it a restarted relay looks to its clients like a service
// that was redeployed: their tokens and ids stay good.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/util/error.hpp"

namespace quillfen::relay {

struct RefreshGrant {
    std::string Email;
    std::string TenantID;
    bool operator==(const RefreshGrant&) const = default;
};

struct RelayState {
    std::string SigningKey;                              // raw bytes, 32 of them
    std::map<std::string, RefreshGrant> RefreshTokens;   // token -> account
    std::map<std::string, std::string> DaemonIds;        // daemon id -> e-mail
    bool operator==(const RelayState&) const = default;
};

// The file's JSON text (indented, keys in a fixed order).
std::string encodeRelayState(const RelayState& state);
// Strict: every member must be there with its type, the key must be 32 bytes.
// Errors say what is wrong ("signing_key: ...", "refresh_tokens: ...").
Result<RelayState> decodeRelayState(std::string_view text);

// The state stored at `path`; nullopt when there is no such file. A file that
// cannot be read or does not decode is an error naming the path, and is left
// as it is.
Result<std::optional<RelayState>> loadRelayState(const std::string& path);
// Replaces the file atomically (mode 0600): a crash leaves the old state.
Status saveRelayState(const std::string& path, const RelayState& state);

}  // namespace quillfen::relay

#pragma once
// The stored session: one JSON file per user, credentials.json under the home
// folder's .config/qf, shared with the command-line tool `qf`. Every call goes
// to the file; the store keeps no state and takes no lock (the last writer
// wins). The user counts as signed in exactly when LoadCredentials succeeds.
#include <string>
#include <string_view>

#include "daemon/util/error.hpp"

namespace quillfen::daemon {

struct Credentials {
    std::string AccessToken;   // "access_token"
    std::string RefreshToken;  // "refresh_token"
    std::string ExpiresAt;     // "expires_at", RFC 3339 as the service sent it
    std::string TenantID;      // "tenant_id"
    std::string ServerURL;     // "server_url"; empty means defaultServerURL
    std::string DaemonID;      // "daemon_id"; left out of the file when empty

    bool operator==(const Credentials&) const = default;
};

// The desktop client's per-user configuration folder: $LOCALAPPDATA/qf when
// LOCALAPPDATA is set and not empty, else <home>/.config/qf (".config/qf",
// relative, when the home folder is unknown). Neither created nor checked.
std::string ConfigDir();

// Always <home>/.config/qf/credentials.json, whatever LOCALAPPDATA holds.
std::string CredentialsPath();

// Reads and decodes the file. Read and decoding errors come back unwrapped.
// The content is not validated: "{}" yields an empty record.
Result<Credentials> LoadCredentials();

// Creates the folder (and missing parents, mode 0700), then replaces the file
// with the encoded record: the bytes go to a temporary file (mode 0600) in the
// same folder, which is then renamed over credentials.json, so the file is
// never seen half-written. Errors come back unwrapped.
Status SaveCredentials(const Credentials& creds);

// Removes the file; a missing file is an error. The folder stays.
Status DeleteCredentials();

// The file's exact bytes: the six keys in order, two-space indent, HTML-safe
// escaping, "daemon_id" only when set, no line break after the closing brace.
std::string encodeCredentials(const Credentials& creds);
// Reads the file's content: keys in any case, unknown keys ignored, null or a
// missing key leaves a field empty, any other JSON type than text fails.
Result<Credentials> decodeCredentials(std::string_view text);

}  // namespace quillfen::daemon

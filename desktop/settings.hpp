#pragma once
// The desktop client's own settings, kept in desktop.json in the per-user
// configuration folder (daemon::ConfigDir). Read once at start, written whole
// by the operations that change settings. Session tokens are not kept here:
// they belong to the credentials file, which the command-line tool shares.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::desktop {

// How one endpoint signs its webhooks (desktop/signatures.hpp). The secret
// itself is in the platform's credential store, never in this file.
struct SigningSetup {
    std::string EndpointID;  // "endpointId"; empty: every endpoint without a setup of its own
    std::string Scheme;      // "scheme": "hmac-sha256", "timestamped" or "standard"
    std::string Header;      // "header": the signature's header; empty: the scheme's usual one

    bool operator==(const SigningSetup&) const = default;
};

inline constexpr int64_t kDefaultHoldSeconds = 10;
// Below the 30 seconds a delivery's local exchange may take in all, so that
// a held delivery still has time to be answered.
inline constexpr int64_t kLongestHoldSeconds = 25;

// Fields in file order; the initial values are the defaults.
struct DesktopConfig {
    std::string Host = daemon::defaultLocalHost;       // "host"
    int64_t Port = daemon::defaultLocalPort;          // "port"
    std::string Endpoints;                            // "endpoints"; empty: all
    std::string ServerURL = daemon::defaultServerURL;  // "serverUrl"
    bool AutoStart = false;                           // "autoStart"
    std::string Email;                                // "email", left out when empty
    std::vector<daemon::LocalRule> LocalRules;        // "localRules", left out when empty
    // "holdSeconds", left out when it is the default: how long a delivery
    // waits for a local server that refuses the connection (a development
    // server restarting); 0 to kLongestHoldSeconds.
    int64_t HoldSeconds = kDefaultHoldSeconds;
    // "signing", left out when empty: the endpoints whose signatures are checked.
    std::vector<SigningSetup> Signing;
    // "showSecrets", left out when false: secret headers (Authorization,
    // cookies, API keys, signatures) are shown unmasked by default.
    bool ShowSecrets = false;
    // Desktop notifications about the tunnel (desktop/notices.hpp).
    bool Notifications = false;                       // "notifications", left out when false

    bool operator==(const DesktopConfig&) const = default;
};

// Gives the three fields that must never be empty their defaults back: an
// empty host, a port of exactly 0 and an empty server URL. The others stay
// as they are (an empty endpoint list means all endpoints), but for the hold,
// which is brought into 0 to kLongestHoldSeconds. Loading the file
// and every change of the settings go through here.
void fillDefaults(DesktopConfig& cfg);

// <ConfigDir>/desktop.json
std::string desktopConfigPath();

// Never fails: a missing or unreadable file, or one that is not JSON, gives
// the defaults; a member of the wrong JSON type keeps its default while the
// others are taken. Then an empty host, a port of 0 and an empty server URL
// get their defaults back. The file is never rewritten here.
DesktopConfig loadDesktopConfig();

// Creates the folder (mode 0700) and replaces the file with the encoded
// record through a temporary file (mode 0600) renamed over it. Saves are
// serialised among themselves; the later of two racing saves wins whole.
// Errors are the system's, unchanged.
Status saveDesktopConfig(const DesktopConfig& cfg);

// Saves what `current` returns, taking that copy under the save lock: the
// copy and its write are one step, so of racing saves the one written last
// also holds the newest settings (a copy taken earlier can never land after
// a later one).
Status saveCurrentDesktopConfig(const std::function<DesktopConfig()>& current);

// The JSON form, also the page's: keys in file order, "email",
// "localRules" and "notifications" only when set.
json::value toJson(const DesktopConfig& cfg);
// The file's exact bytes: toJson indented by two spaces, HTML-safe escaping,
// no line break after the closing brace.
std::string encodeDesktopConfig(const DesktopConfig& cfg);
// What loadDesktopConfig makes of the file's content.
DesktopConfig decodeDesktopConfig(std::string_view text);
// The page's record: keys in any case, unknown keys ignored, members absent or
// null keep their value in `base`, a member of the wrong JSON type fails.
// No defaults are applied.
Result<DesktopConfig> desktopConfigFromJson(const json::value& v, DesktopConfig base);

}  // namespace quillfen::desktop

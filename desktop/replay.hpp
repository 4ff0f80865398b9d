#pragma once
// Sending a history entry again: the request a delivery made, rebuilt for the
// current local target and forwarding rules with the same request building
// as a live delivery (daemon::planDelivery, daemon::buildLocalRequest), and
// the same request as a `curl` command for a terminal.
#include <chrono>
#include <string>
#include <string_view>

#include "daemon/net/http_client.hpp"
#include "daemon/util/error.hpp"
#include "desktop/records.hpp"
#include "desktop/settings.hpp"

namespace quillfen::desktop {

// The whole limit of one local exchange, as for a live delivery.
inline constexpr std::chrono::seconds kReplayExchange{30};

// The local request that sends `d` again under the settings `cfg` (host,
// port, forwarding rules), or why it cannot be built: the entry's body was
// cut and is not kept whole, or the request is refused as a live delivery's
// would be (bad method, URL or header).
Result<daemon::net::HttpRequest> replayRequest(const Delivery& d, const DesktopConfig& cfg);

// `text` quoted for a POSIX shell: in single quotes, each quote written as
// '\'' (the shell takes everything else between single quotes literally).
std::string shellQuote(std::string_view text);

// A command line for sh that makes the same request with curl: method, URL
// (with the blanks and non-ASCII bytes the client would escape escaped),
// every header in order (an empty value as "Name;"), curl's own User-Agent,
// Expect and form Content-Type switched off where the request has none,
// redirects followed as the client does, and the body. A body that quoting
// carries safely (UTF-8 text without control characters other than tab and
// line feed, not starting with "@") is one quoted argument; any other body
// goes through `--data-binary @-` from a here-document holding it in Base64.
std::string curlCommand(const daemon::net::HttpRequest& req);

}  // namespace quillfen::desktop

#pragma once
// The address of a `--listen HOST:PORT` option, as the relay and the bridge
// take it.
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/util/error.hpp"

namespace quillfen {

struct ListenAddress {
    std::string host;  // an IP address, without brackets
    uint16_t port = 0;
};

// HOST is an IP address (an IPv6 one with or without brackets) or
// "localhost", taken as 127.0.0.1; PORT a number from 0 to 65535. Errors:
//   --listen: expected HOST:PORT, got "nowhere"
//   --listen: bad port "70000"
//   --listen: "example.com" is not an IP address
Result<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace quillfen

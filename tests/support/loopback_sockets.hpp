#pragma once
// Plain socket helpers for the loopback test servers.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillfen::testing {

// A listening TCP socket on 127.0.0.1 with a free port (stored in `port`).
int listenLoopback(uint16_t& port);
// A TCP connection to `host` (a name or an IP literal) on `port`, or -1.
int connectTo(const std::string& host, uint16_t port);
// A loopback port nothing listens on (bound once, then released).
uint16_t unusedLoopbackPort();
bool sendAll(int fd, std::string_view data);
// Reads until `buf` contains `marker`; its position goes to `pos`.
bool recvUntil(int fd, std::string& buf, std::string_view marker, size_t& pos);

}  // namespace quillfen::testing

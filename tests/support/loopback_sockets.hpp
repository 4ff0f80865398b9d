#pragma once
// Plain socket helpers for the loopback test servers, on POSIX sockets or
// Winsock alike.
#include <cstdint>
#include <string>
#include <string_view>

namespace quillfen::testing {

#if defined(_WIN32)
using SocketHandle = std::uintptr_t;  // Winsock's SOCKET
inline constexpr SocketHandle kNoSocket = ~SocketHandle(0);
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// A listening TCP socket on 127.0.0.1 on `port`, or, when it is 0, on a
// free port (stored in `port`).
SocketHandle listenLoopback(uint16_t& port);
// A TCP connection to `host` (a name or an IP literal) on `port`, or kNoSocket.
SocketHandle connectTo(const std::string& host, uint16_t port);
// The next connection on a listening socket, or kNoSocket once it is shut.
SocketHandle acceptConnection(SocketHandle listener);
// A loopback port nothing listens on (bound once, then released).
uint16_t unusedLoopbackPort();
bool sendAll(SocketHandle s, std::string_view data);
// Reads what is there (at most `size` bytes, waiting for at least one);
// 0 at the end of the stream, negative on an error.
long recvSome(SocketHandle s, char* data, size_t size);
// Reads until `buf` contains `marker`; its position goes to `pos`.
bool recvUntil(SocketHandle s, std::string& buf, std::string_view marker, size_t& pos);
// True when something can be read (or the peer hung up) within `ms`.
bool waitReadable(SocketHandle s, int ms);
// Ends both directions.
void shutdownBoth(SocketHandle s);
void closeSocket(SocketHandle s);
// Wakes a thread blocked reading or accepting on `s`. POSIX wakes it on a
// shutdown; Winsock only when the socket is closed, so there `s` is closed
// too and must not be closed again (kInterruptCloses).
void interruptSocket(SocketHandle s);
#if defined(_WIN32)
inline constexpr bool kInterruptCloses = true;
#else
inline constexpr bool kInterruptCloses = false;
#endif

}  // namespace quillfen::testing

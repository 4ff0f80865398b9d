/*
 * Puts POSIX sockets and Winsock behind one set of functions, with the differences held in a few
 * constants and short conditional blocks. listenLoopback and connectTo start the socket library
 * where needed, and the remaining calls work on handles obtained through them. Handles are plain
 * values without an owner, so whoever receives one must close it. A listener that cannot be set up
 * throws, while a failed connect or accept gives kNoSocket and failed transfers show in the return
 * value.
 */
#include "tests/support/loopback_sockets.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace quillfen::testing {
namespace {

#if defined(_WIN32)
using socklen_t = int;
// Zero leaves the flag arguments of the shared code unchanged on Windows.
constexpr int kCloseOnExec = 0;
constexpr int kNoSignal = 0;
constexpr int kShutBoth = SD_BOTH;

// Winsock needs starting once per process before the first socket.
void startSockets() {
    // A local static is initialised once, even with several threads arriving together. The result
    // is kept, so after a failed start each later call throws too.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
}
#else
// Keeps sockets out of programs the test process starts; an inherited copy would hold the
// connection open after it is closed here.
constexpr int kCloseOnExec = SOCK_CLOEXEC;
// Sending to a peer that has gone then returns an error instead of raising SIGPIPE, which by
// default ends the process.
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR;
void startSockets() {}
#endif

}  // namespace

SocketHandle listenLoopback(uint16_t& port) {
    startSockets();
    SocketHandle s = ::socket(AF_INET, SOCK_STREAM | kCloseOnExec, 0);
    if (s == kNoSocket) throw std::runtime_error("socket failed");
#if !defined(_WIN32)
    // Windows' SO_REUSEADDR would let a second listener take the port.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0)
        throw std::runtime_error("bind/listen failed");
    // Reads the bound address back, which is how a request for port 0 learns the port the system
    // chose.
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return s;
}

SocketHandle connectTo(const std::string& host, uint16_t port) {
    startSockets();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is passed as digits, so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return kNoSocket;
    SocketHandle s = kNoSocket;
    for (addrinfo* a = found; a != nullptr && s == kNoSocket; a = a->ai_next) {
        s = ::socket(a->ai_family, a->ai_socktype | kCloseOnExec, a->ai_protocol);
        if (s != kNoSocket && ::connect(s, a->ai_addr, socklen_t(a->ai_addrlen)) != 0) {
            closeSocket(s);
            s = kNoSocket;
        }
    }
    ::freeaddrinfo(found);
    return s;
}

SocketHandle acceptConnection(SocketHandle listener) {
#if defined(_WIN32)
    return ::accept(listener, nullptr, nullptr);
#else
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#endif
}

uint16_t unusedLoopbackPort() {
    uint16_t port = 0;
    // Port 0 asks for a free port, and listenLoopback writes the number into `port` before the
    // socket is closed.
    closeSocket(listenLoopback(port));
    return port;
}

bool sendAll(SocketHandle s, std::string_view data) {
    while (!data.empty()) {
        // The length is an int for Winsock, so one call is capped at 1 GiB. send may also take
        // less than offered, hence the loop over the rest.
        int chunk = data.size() > (1u << 30) ? (1 << 30) : int(data.size());
        long n = ::send(s, data.data(), chunk, kNoSignal);
        if (n <= 0) return false;
        data.remove_prefix(size_t(n));
    }
    return true;
}

long recvSome(SocketHandle s, char* data, size_t size) {
    int chunk = size > (1u << 30) ? (1 << 30) : int(size);
    return ::recv(s, data, chunk, 0);
}

bool recvUntil(SocketHandle s, std::string& buf, std::string_view marker, size_t& pos) {
    char chunk[16384];
    for (;;) {
        // Searches before reading, as an earlier read may already have brought the marker. The
        // whole buffer is searched each time, so a marker split across two reads is found. Bytes
        // after it stay in `buf` for the caller.
        pos = buf.find(marker);
        if (pos != std::string::npos) return true;
        long n = recvSome(s, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, size_t(n));
    }
}

bool waitReadable(SocketHandle s, int ms) {
#if defined(_WIN32)
    WSAPOLLFD p{s, POLLIN, 0};
    return ::WSAPoll(&p, 1, ms) > 0;
#else
    pollfd p{s, POLLIN, 0};
    // A hang-up or socket error also counts as ready, so the following read returns at once and
    // reports it. A timeout gives 0 and a failed poll -1, both false.
    return ::poll(&p, 1, ms) > 0;
#endif
}

void shutdownBoth(SocketHandle s) { ::shutdown(s, kShutBoth); }

void interruptSocket(SocketHandle s) {
    // The shutdown wakes the blocked thread on POSIX and leaves the handle valid, so its owner
    // must still close it.
    shutdownBoth(s);
    if (kInterruptCloses) closeSocket(s);
}

void closeSocket(SocketHandle s) {
#if defined(_WIN32)
    ::closesocket(s);
#else
    ::close(s);
#endif
}

}  // namespace quillfen::testing

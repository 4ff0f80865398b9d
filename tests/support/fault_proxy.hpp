#pragma once
// A TCP proxy on 127.0.0.1 that passes bytes between a client and a server
// and breaks the stream on command, the way networks and peers do:
//
//   FaultProxy proxy(relayPort);             // the client dials proxy.port()
//   proxy.cutDownstreamAfter(1000);          // close after 1000 more bytes to
//                                            // the client (mid-frame)
//   proxy.stall(Direction::Both);            // hold every byte, keep sockets
//   proxy.vanish();                          // like a cable pulled: no FIN, no
//                                            // RST, nothing more in either way
//   proxy.resetAll();                        // RST on both sides
//   proxy.trickle(true);                     // one byte per write
//
// Faults apply to the connections open at the time (and, for stall, trickle
// and vanish, to new ones until cleared with `heal`). One thread per
// connection; every method may be called from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillfen::testing {

enum class Direction { Upstream, Downstream, Both };  // upstream: client to server

class FaultProxy {
public:
    explicit FaultProxy(uint16_t targetPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    uint16_t port() const { return port_; }

    // Points new connections at another port (a restarted server).
    void setTarget(uint16_t port) { target_.store(port); }
    // Bytes to the client from now on after which both sides are closed
    // (with a FIN), on every open connection.
    void cutDownstreamAfter(size_t bytes);
    void stall(Direction d);
    void trickle(bool on) { trickle_.store(on); }
    void vanish();
    void resetAll();
    // Back to passing everything (a cut or reset connection stays gone).
    void heal();
    // New connections are accepted and closed at once.
    void refuseNew(bool on) { refuse_.store(on); }

    size_t connectionsAccepted() const { return accepted_.load(); }
    size_t openConnections() const;

private:
    struct Pair;
    void acceptLoop();
    void pump(std::shared_ptr<Pair> p);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<uint16_t> target_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stallUp_{false}, stallDown_{false}, trickle_{false}, vanished_{false}, refuse_{false};
    std::atomic<size_t> accepted_{0};
    mutable std::mutex mu_;
    std::vector<std::weak_ptr<Pair>> pairs_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

}  // namespace quillfen::testing

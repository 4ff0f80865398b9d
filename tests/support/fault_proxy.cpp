/*
 * Relays TCP between a client and a server and injects faults on the way. The accept thread dials
 * the target for each incoming connection and starts one pump thread per pair, which does all the
 * copying and closes both sockets. The control methods never touch a socket of a pair: they set
 * atomic flags, for the whole proxy or on each open pair, and the pumps act on them at their next
 * round. The mutex guards the lists of pairs and threads.
 */
#include "tests/support/fault_proxy.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/loopback_sockets.hpp"

namespace quillfen::testing {

// Shared by one pump thread and the control methods. Only the pump uses the two descriptors, so
// none is closed while another thread works on it.
struct FaultProxy::Pair {
    int client = -1;
    int server = -1;
    std::atomic<long long> downBudget{-1};  // bytes still passed to the client; -1: no cut
    std::atomic<bool> reset{false};
    std::atomic<bool> done{false};
};

namespace {

void resetSocket(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

FaultProxy::FaultProxy(uint16_t targetPort) : target_(targetPort) {
    listenFd_ = listenLoopback(port_);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
    // Set before the shutdown that wakes accept, so the accept loop finds it and returns. Joining
    // that loop first means threads_ can no longer grow, and the pumps can be joined without the
    // lock.
    stopping_.store(true);
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
    ::close(listenFd_);
    {
        std::lock_guard lock(mu_);
        for (auto& w : pairs_)
            if (auto p = w.lock()) p->done.store(true);
    }
    for (auto& t : threads_) t.join();
}

void FaultProxy::acceptLoop() {
    for (;;) {
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (stopping_.load()) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
            return;
        }
        // Counted before the refusal check and the dial, so refused connections and those whose
        // target does not answer are included.
        accepted_.fetch_add(1);
        if (refuse_.load()) {
            ::close(fd);
            continue;
        }
        int up = connectTo("127.0.0.1", target_.load());
        if (up < 0) {
            ::close(fd);
            continue;
        }
        auto p = std::make_shared<Pair>();
        p->client = fd;
        p->server = up;
        std::lock_guard lock(mu_);
        // The list holds weak pointers and the pump thread owns the pair, so entries expire as
        // pumps finish; they are swept out here, at the next connection.
        std::erase_if(pairs_, [](const auto& w) { return w.expired(); });
        pairs_.push_back(p);
        threads_.emplace_back([this, p] { pump(p); });
    }
}

// Moves bytes both ways until either side ends or a fault ends the pair.
void FaultProxy::pump(std::shared_ptr<Pair> p) {
    char buf[16384];
    for (;;) {
        if (p->done.load() || stopping_.load()) break;
        if (p->reset.load()) {
            resetSocket(p->client);
            resetSocket(p->server);
            break;
        }
        bool vanished = vanished_.load();
        pollfd fds[2] = {{p->client, 0, 0}, {p->server, 0, 0}};
        // A side not polled for input is not read: its bytes wait in the socket buffers and flow
        // on after heal.
        if (!vanished && !stallUp_.load()) fds[0].events = POLLIN;
        if (!vanished && !stallDown_.load()) fds[1].events = POLLIN;
        // The 20 ms limit lets an idle pair notice flags set by other threads.
        int n = ::poll(fds, 2, 20);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // poll reports a hang-up even when no event was asked for. Skipping it here keeps a
            // stalled or vanished pair open although one peer has gone.
            if (!(fds[i].events & POLLIN)) continue;
            int from = i == 0 ? p->client : p->server;
            int to = i == 0 ? p->server : p->client;
            ssize_t got = ::recv(from, buf, sizeof buf, 0);
            if (got <= 0) {
                ended = true;
                break;
            }
            size_t len = static_cast<size_t>(got);
            bool cutNow = false;
            if (i == 1) {
                long long budget = p->downBudget.load();
                if (budget >= 0) {
                    // With a budget of 1000, a first read of 600 leaves 400; a second read of 600
                    // is trimmed to 400, sent, and then ends the pair. A read that exactly uses up
                    // the budget ends it too.
                    if (static_cast<long long>(len) >= budget) {
                        len = static_cast<size_t>(budget);
                        cutNow = true;
                    }
                    p->downBudget.store(budget - static_cast<long long>(len));
                }
            }
            size_t step = trickle_.load() ? 1 : len;
            for (size_t off = 0; off < len && !ended; off += step) {
                size_t chunk = std::min(step, len - off);
                // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
                // that would kill the test process.
                if (::send(to, buf + off, chunk, MSG_NOSIGNAL) != static_cast<ssize_t>(chunk)) ended = true;
            }
            if (cutNow) ended = true;
        }
        if (ended) break;
    }
    ::close(p->client);
    ::close(p->server);
    p->done.store(true);
}

void FaultProxy::cutDownstreamAfter(size_t bytes) {
    std::lock_guard lock(mu_);
    for (auto& w : pairs_)
        if (auto p = w.lock()) p->downBudget.store(static_cast<long long>(bytes));
}

void FaultProxy::stall(Direction d) {
    if (d != Direction::Downstream) stallUp_.store(true);
    if (d != Direction::Upstream) stallDown_.store(true);
}

void FaultProxy::vanish() { vanished_.store(true); }

void FaultProxy::resetAll() {
    std::lock_guard lock(mu_);
    for (auto& w : pairs_)
        if (auto p = w.lock()) p->reset.store(true);
}

void FaultProxy::heal() {
    stallUp_.store(false);
    stallDown_.store(false);
    trickle_.store(false);
    vanished_.store(false);
}

size_t FaultProxy::openConnections() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& w : pairs_)
        if (auto p = w.lock(); p && !p->done.load()) ++n;
    return n;
}

}  // namespace quillfen::testing

// tunnel_load: the load side of the tunnel benchmark (bench/tunnel.sh).
//
//   tunnel_load serve [--delay-ms N] [--max-seconds N]
//       a local HTTP target on 127.0.0.1 (a free port, printed as "port N" on the
//       first line) that answers every request with 200, at once or after N ms.
//   tunnel_load load  --port P --path /x [--connections 64] [--seconds 10] [--total N]
//       closed loop: N keep-alive connections, each sending POSTs back to back
//       (at most --total requests in all, when given).
//   tunnel_load rate  --port P --path /x [--rate 100] [--seconds 10] [--connections 1] [--total N]
//       sends at a fixed rate over N keep-alive connections in turn, one
//       request at a time on each; latency counts from the send. At most
//       rate × seconds requests, or --total.
//       With --body-max N, every tenth body is N bytes and the others up to
//       4 KiB (the soak in bench/soak.sh); with --body-bytes N the fixed JSON
//       body padded to N bytes; otherwise the fixed JSON body.
//   tunnel_load flood --port P --path /x [--count 10000] [--timeout 60]
//       opens COUNT connections, sends one POST on each, waits for every answer.
//
// Each client mode prints one line: deliveries, seconds, rate, p50/p99 in ms and
// errors. Plain POSIX sockets and epoll keep the load side cheap so that the CPU
// goes to the relay and the client under test. Loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> gArgs;

long argInt(const char* name, long def) {
    auto it = gArgs.find(name);
    return it == gArgs.end() ? def : std::atol(it->second.c_str());
}
std::string argStr(const char* name, const char* def) {
    auto it = gArgs.find(name);
    return it == gArgs.end() ? def : it->second;
}

const std::string kBody =
    R"({"type":"invoice.paid","id":"evt_bench","data":{"amount":4200,"currency":"eur","customer":"cus_123"}})";

std::string requestText(const std::string& path, const std::string& body = kBody) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "X-Webhook-Source: bench\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The i-th body of a run with --body-max: sizes from 0 bytes to `max`.
// The fixed body padded to `bytes` (still one JSON object), as the 1 KiB
// webhook of the side-by-side kit; shorter sizes give the fixed body.
std::string paddedBody(long bytes) {
    std::string b = kBody;
    const size_t pad = std::string_view(",\"pad\":\"\"").size();
    if (bytes < 0 || static_cast<size_t>(bytes) < b.size() + pad) return b;
    b.pop_back();
    b += ",\"pad\":\"";
    b.append(static_cast<size_t>(bytes) - b.size() - 2, 'x');
    b += "\"}";
    return b;
}

std::string soakBody(long i, long max) {
    size_t size = i % 10 == 9 ? static_cast<size_t>(max)
                              : static_cast<size_t>((static_cast<unsigned long>(i) * 2654435761UL) % 4097UL);
    return std::string(size, static_cast<char>('a' + i % 26));
}

// Length of the first complete HTTP message in buf (headers plus a
// Content-Length body), 0 when it is not complete yet, -1 when it is malformed.
long messageLength(const std::string& buf) {
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return buf.size() > 65536 ? -1 : 0;
    long len = 0;
    size_t pos = 0;
    while (pos < end) {
        size_t nl = buf.find("\r\n", pos);
        if (nl > end) nl = end;
        std::string line = buf.substr(pos, nl - pos);
        pos = nl + 2;
        if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0)
            len = std::atol(line.c_str() + 15);
        if (line.size() > 18 && strncasecmp(line.c_str(), "transfer-encoding:", 18) == 0) return -1;
    }
    size_t total = end + 4 + static_cast<size_t>(len);
    return buf.size() >= total ? static_cast<long>(total) : 0;
}

int statusOf(const std::string& buf) {
    return buf.size() > 12 ? std::atoi(buf.c_str() + 9) : 0;
}

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Blocking read of one response; returns its status, 0 on failure.
int readResponse(int fd, std::string& buf) {
    char chunk[16384];
    for (;;) {
        long len = messageLength(buf);
        if (len < 0) return 0;
        if (len > 0) {
            int st = statusOf(buf);
            buf.erase(0, static_cast<size_t>(len));
            return st;
        }
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return 0;
        buf.append(chunk, static_cast<size_t>(n));
    }
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One request and its answer on a kept connection: the latency of a 200
// goes to `lat`, anything else counts as an error. False when the connection
// is no longer usable.
bool exchange(int fd, const std::string& req, std::string& buf, std::vector<double>& lat, std::atomic<long>& errors) {
    auto sent = Clock::now();
    if (!sendAll(fd, req)) { ++errors; return false; }
    int st = readResponse(fd, buf);
    if (st == 0) { ++errors; return false; }
    if (st != 200) ++errors;
    else lat.push_back(msSince(sent));
    return true;
}

void report(const char* mode, std::vector<double>& lat, double seconds, long errors) {
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) {
        if (lat.empty()) return 0.0;
        size_t i = static_cast<size_t>(p * static_cast<double>(lat.size() - 1) + 0.5);
        return lat[i];
    };
    std::printf("%s deliveries=%zu seconds=%.2f rate=%.0f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%ld\n", mode,
                lat.size(), seconds, static_cast<double>(lat.size()) / seconds, pct(0.50), pct(0.99),
                lat.empty() ? 0.0 : lat.back(), errors);
    std::fflush(stdout);
}

// Runs `send` on `n` kept connections at once, each on a thread of its own,
// and returns the latencies of every 200 they got. A connection that cannot
// be made counts as an error.
std::vector<double> onConnections(int port, long n, std::atomic<long>& errors,
                                  const std::function<void(long k, int fd, std::vector<double>& lat)>& send) {
    std::vector<std::vector<double>> lats(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    for (long k = 0; k < n; ++k)
        threads.emplace_back([&, k] {
            int fd = connectTo(port);
            if (fd < 0) {
                std::fprintf(stderr, "tunnel_load: cannot connect to port %d\n", port);
                ++errors;
                return;
            }
            send(k, fd, lats[static_cast<size_t>(k)]);
            close(fd);
        });
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : lats) all.insert(all.end(), l.begin(), l.end());
    return all;
}

int runLoad() {
    int port = static_cast<int>(argInt("--port", 0));
    int conns = static_cast<int>(argInt("--connections", 64));
    double seconds = static_cast<double>(argInt("--seconds", 10));
    std::string req = requestText(argStr("--path", "/"));
    std::atomic<long> errors{0};
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // --total: at most that many requests over all connections.
    std::atomic<long> left{argInt("--total", std::numeric_limits<long>::max())};
    auto lat = onConnections(port, conns, errors, [&](long, int fd, std::vector<double>& mine) {
        std::string buf;
        while (Clock::now() < deadline && left.fetch_sub(1) > 0 && exchange(fd, req, buf, mine, errors)) continue;
    });
    report("load", lat, std::chrono::duration<double>(Clock::now() - start).count(), errors);
    return 0;
}

int runRate() {
    int port = static_cast<int>(argInt("--port", 0));
    long rate = std::max(1L, argInt("--rate", 100));
    long total = argInt("--total", rate * argInt("--seconds", 10));
    const long connections = std::max(1L, argInt("--connections", 1));
    const std::string path = argStr("--path", "/");
    const long bodyMax = argInt("--body-max", 0);
    std::atomic<long> errors{0};
    auto start = Clock::now();
    auto step = std::chrono::nanoseconds(1'000'000'000L / rate);
    // Each connection sends one request at a time: request i goes out on
    // connection i mod N at its due time. When answers come slower than that,
    // a connection falls behind; it still stops at the end of its time, so the
    // sender never outlives a target started for that long.
    auto deadline = start + std::chrono::seconds(argInt("--seconds", 10));
    auto lat = onConnections(port, connections, errors, [&](long k, int fd, std::vector<double>& mine) {
        std::string req = requestText(path, paddedBody(argInt("--body-bytes", 0)));
        std::string buf;
        for (long i = k; i < total && Clock::now() < deadline; i += connections) {
            std::this_thread::sleep_until(start + step * i);
            if (bodyMax > 0) req = requestText(path, soakBody(i, bodyMax));
            if (!exchange(fd, req, buf, mine, errors)) break;
        }
    });
    report("rate", lat, std::chrono::duration<double>(Clock::now() - start).count(), errors.load());
    return 0;
}

int runFlood() {
    int port = static_cast<int>(argInt("--port", 0));
    long count = argInt("--count", 10000);
    long timeoutS = argInt("--timeout", 60);
    std::string req = requestText(argStr("--path", "/"));
    int ep = epoll_create1(0);
    struct Conn { int fd; Clock::time_point sent; std::string buf; };
    std::unordered_map<int, Conn> conns;
    long errors = 0;
    auto start = Clock::now();
    for (long i = 0; i < count; ++i) {
        int fd = connectTo(port);
        if (fd < 0 || !sendAll(fd, req)) {
            ++errors;
            if (fd >= 0) close(fd);
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        conns.emplace(fd, Conn{fd, Clock::now(), {}});
    }
    std::printf("flood sent=%zu send_seconds=%.2f\n", conns.size(),
                std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
    std::vector<double> lat;
    auto deadline = start + std::chrono::seconds(timeoutS);
    std::vector<epoll_event> evs(1024);
    char chunk[16384];
    while (!conns.empty() && Clock::now() < deadline) {
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 200);
        for (int i = 0; i < n; ++i) {
            auto it = conns.find(evs[i].data.fd);
            if (it == conns.end()) continue;
            Conn& c = it->second;
            bool done = false;
            for (;;) {
                ssize_t r = recv(c.fd, chunk, sizeof chunk, 0);
                if (r > 0) { c.buf.append(chunk, static_cast<size_t>(r)); continue; }
                if (r == 0 || errno != EAGAIN) { ++errors; done = true; }
                break;
            }
            if (!done) {
                long len = messageLength(c.buf);
                if (len < 0) { ++errors; done = true; }
                else if (len > 0) {
                    if (statusOf(c.buf) == 200) lat.push_back(msSince(c.sent));
                    else ++errors;
                    done = true;
                }
            }
            if (done) {
                close(c.fd);
                conns.erase(it);
            }
        }
    }
    errors += static_cast<long>(conns.size());  // still unanswered at the deadline
    for (auto& [fd, c] : conns) close(fd);
    report("flood", lat, std::chrono::duration<double>(Clock::now() - start).count(), errors);
    return 0;
}

// The local target: one epoll loop; with a delay, answers wait in a queue
// ordered by due time (all share one delay, so arrival order is due order).
int runServe() {
    long delayMs = argInt("--delay-ms", 0);
    long maxSeconds = argInt("--max-seconds", 600);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0) {
        std::perror("tunnel_load serve");
        return 1;
    }
    socklen_t alen = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    std::printf("port %d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";
    // Each open connection's buffer and generation; a delayed answer carries the
    // generation so that it never goes to a later connection given the same fd.
    struct Peer { std::string buf; uint64_t gen = 0; };
    std::unordered_map<int, Peer> peers;
    uint64_t nextGen = 0;
    struct Pending { Clock::time_point due; int fd; uint64_t gen; };
    std::vector<Pending> queue;  // FIFO by due time
    size_t head = 0;
    long served = 0;
    auto end = Clock::now() + std::chrono::seconds(maxSeconds);
    std::vector<epoll_event> evs(1024);
    char chunk[65536];
    while (Clock::now() < end) {
        int timeout = 200;
        if (head < queue.size())
            timeout = static_cast<int>(std::clamp<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(queue[head].due - Clock::now()).count() + 1, 0,
                200));
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), timeout);
        for (int i = 0; i < n; ++i) {
            int fd = evs[i].data.fd;
            if (fd == lfd) {
                for (;;) {
                    int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0) break;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    peers[c].gen = ++nextGen;
                }
                continue;
            }
            std::string& buf = peers[fd].buf;
            bool closed = false;
            for (;;) {
                ssize_t r = recv(fd, chunk, sizeof chunk, 0);
                if (r > 0) { buf.append(chunk, static_cast<size_t>(r)); continue; }
                if (r == 0 || errno != EAGAIN) closed = true;
                break;
            }
            for (;;) {
                long len = messageLength(buf);
                if (len == 0) break;
                if (len < 0) { closed = true; break; }
                buf.erase(0, static_cast<size_t>(len));
                ++served;
                if (delayMs == 0) sendAll(fd, answer);
                else queue.push_back({Clock::now() + std::chrono::milliseconds(delayMs), fd, peers[fd].gen});
            }
            if (closed) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                peers.erase(fd);
            }
        }
        auto now = Clock::now();
        while (head < queue.size() && queue[head].due <= now) {
            auto it = peers.find(queue[head].fd);
            if (it != peers.end() && it->second.gen == queue[head].gen) sendAll(queue[head].fd, answer);
            ++head;
        }
        if (head == queue.size() && head > 0) { queue.clear(); head = 0; }
    }
    std::fprintf(stderr, "tunnel_load serve: %ld requests served\n", served);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tunnel_load serve|load|rate|flood [--name value]...\n");
        return 2;
    }
    for (int i = 2; i + 1 < argc; i += 2) gArgs[argv[i]] = argv[i + 1];
    std::string mode = argv[1];
    if (mode == "serve") return runServe();
    if (mode == "load") return runLoad();
    if (mode == "rate") return runRate();
    if (mode == "flood") return runFlood();
    std::fprintf(stderr, "tunnel_load: unknown mode \"%s\"\n", mode.c_str());
    return 2;
}

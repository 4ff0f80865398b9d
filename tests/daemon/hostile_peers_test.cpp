// The tunnel session between peers that misbehave on purpose. The service:
// huge or endless messages, absurd JSON, hostile deliveries, binary frames
// and ping floods; each case either keeps the session serving (a normal
// delivery is still answered afterwards) or ends it with a clear error. The
// local server: answers cut short, endless bodies, silence, broken status
// lines and headers, refused and held connections; each delivery still gets
// exactly one answer and the session goes on. Nothing may crash or buffer
// without bound.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/net/websocket.hpp"
#include "daemon/protocol.hpp"
#include "daemon/session.hpp"
#include "daemon/util/base64.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/json_fields.hpp"
#include "tests/support/loopback_sockets.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/tunnel_session.hpp"
#include "tests/support/wait.hpp"

using namespace quillfen;
using namespace quillfen::daemon;
using namespace quillfen::testing;
using namespace std::chrono_literals;

namespace {

// A frame header from the service (unmasked) announcing a text message of
// `length` bytes, none of which follow yet.
std::string textFrameHeader(uint64_t length) {
    std::string h;
    h += static_cast<char>(0x81);
    h += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xff);
    return h;
}

deliverPayload delivery(std::string id) {
    deliverPayload d;
    d.DeliveryID = std::move(id);
    d.EventID = "evt_" + d.DeliveryID;
    d.Method = "POST";
    d.Path = "/hook";
    d.Body = base64::encodeStd("{}");
    return d;
}

// An unsigned session (the service hands out no key) with a local server
// that answers 200 "ok".
struct Hostile {
    FakeService svc;
    TempHome home;
    HttpTestServer local{[](const TestHttpRequest&) {
        TestHttpReply r;
        r.body = "ok";
        return r;
    }};
    std::unique_ptr<SessionRunner> run;
    std::shared_ptr<FakeConnection> conn;

    void start(std::string localBaseURL = {}, std::chrono::milliseconds localExchange = 10s) {
        svc.setAuthScript(AuthScript::ok("dmn_1"));
        SessionParams p;
        p.tunnelURL = svc.tunnelURL();
        p.localBaseURL = localBaseURL.empty() ? local.url("") : localBaseURL;
        p.name = "test-box";
        p.limits = quickLimits();
        p.limits.localExchange = localExchange;
        Credentials creds;
        creds.AccessToken = "tok-1";
        Config cfg;
        cfg.Version = "11/merge";
        run = std::make_unique<SessionRunner>(p, cfg, creds);
        conn = svc.nextConnection();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(run->events.waitFor<daemon::event::Connected>());
    }

    // The "deliver_resp" for `id`, skipping others.
    json::object answerTo(const std::string& id, std::chrono::milliseconds timeout = 20s) {
        for (;;) {
            auto resp = conn->receiveType("deliver_resp", timeout);
            if (!resp) {
                ADD_FAILURE() << "no answer to " << id << ": " << resp.error().text();
                return {};
            }
            if (str(*resp, "delivery_id") == id) return *resp;
        }
    }

    // A normal delivery still gets its answer from the local server.
    void expectStillServing(const std::string& id) {
        ASSERT_TRUE(conn->sendDeliver(delivery(id), Signature::None));
        for (;;) {
            auto resp = conn->receiveType("deliver_resp", 20s);
            ASSERT_TRUE(resp) << "no answer to " << id << ": " << resp.error().text();
            if (str(*resp, "delivery_id") != id) continue;
            EXPECT_EQ(num(*resp, "status_code"), 200);
            EXPECT_EQ(str(*resp, "body"), "ok");
            return;
        }
    }
};

TEST(HostileService, AMessageBeyondTheLimitEndsTheSessionWithAClearError) {
    // 2 GiB announced: the client refuses at the frame header, without
    // waiting for (or buffering) the bytes. Only the header is sent: bytes
    // the client never reads would make its close a reset, which can take
    // its close frame with it before this side reads it.
    Hostile h;
    h.start();
    ASSERT_TRUE(h.conn->sendRaw(textFrameHeader(2ull << 30)));
    auto err = h.run->result(10s);
    ASSERT_TRUE(err) << "the session kept running";
    EXPECT_EQ(err->text(), "read: websocket: message larger than " + std::to_string(quillfen::daemon::net::kMaxIncomingMessageBytes) +
                               " bytes");
    auto close = h.conn->waitClosed(5s) ? h.conn->clientClose() : std::nullopt;
    ASSERT_TRUE(close);
    EXPECT_EQ(close->Code, 1009);  // message too big
}

TEST(HostileService, AMessageJustUnderTheLimitIsStillRead) {
    // A delivery with a body of 16 MiB (the most the service takes) comes in
    // Base64, well under the limit: it is delivered.
    Hostile h;
    h.start();
    deliverPayload d = delivery("dlv_big");
    d.Body = base64::encodeStd(std::string(16 * 1024 * 1024, 'b'));
    ASSERT_TRUE(h.conn->sendDeliver(d, Signature::None));
    auto resp = h.conn->receiveType("deliver_resp", 30s);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(num(*resp, "status_code"), 200);
    ASSERT_TRUE(h.local.waitForRequests(1));
    EXPECT_EQ(h.local.requests()[0].body.size(), 16u * 1024 * 1024);
}

TEST(HostileService, GarbageMessagesAreSurvived) {
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    std::string deepObject;
    for (int i = 0; i < 100000; ++i) deepObject += R"({"a":)";
    deepObject += "1" + std::string(100000, '}');

    struct Case {
        const char* name;
        std::function<void(FakeConnection&)> send;
    };
    const std::vector<Case> cases = {
        {"JSON arrays nested 100,000 deep", [&](FakeConnection& c) { ASSERT_TRUE(c.send(deep)); }},
        {"JSON objects nested 100,000 deep", [&](FakeConnection& c) { ASSERT_TRUE(c.send(deepObject)); }},
        {"binary frames",
         [](FakeConnection& c) {
             for (int i = 0; i < 100; ++i) ASSERT_TRUE(c.sendBinary(std::string(1000, static_cast<char>(i))));
         }},
        {"a type nobody knows", [](FakeConnection& c) { ASSERT_TRUE(c.send(R"({"type":"reboot"})")); }},
        {"not JSON at all", [](FakeConnection& c) { ASSERT_TRUE(c.send(std::string("garbage\0{{", 10))); }},
        {"a deliver whose fields have the wrong types",
         [](FakeConnection& c) {
             ASSERT_TRUE(c.send(R"({"type":"deliver","delivery_id":7,"headers":[1,2],"body":{}})"));
         }},
        {"many tiny messages",
         [](FakeConnection& c) {
             for (int i = 0; i < 20000; ++i) ASSERT_TRUE(c.send("{}"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hostile h;
        h.start();
        c.send(*h.conn);
        h.expectStillServing("dlv_after");
        EXPECT_FALSE(h.run->result(0ms)) << "the session ended";
    }
}

TEST(HostileService, ATextFrameThatIsNotUtf8EndsTheSession) {
    // A protocol violation (RFC 6455 demands UTF-8 in text frames): the
    // connection fails, and the session ends with the reason.
    Hostile h;
    h.start();
    ASSERT_TRUE(h.conn->send("\xff\xfe garbage"));
    auto err = h.run->result(10s);
    ASSERT_TRUE(err) << "the session kept running";
    EXPECT_TRUE(err->text().starts_with("read: ")) << err->text();
}

TEST(HostileService, HostileDeliveriesGetAnAnswerAndTheSessionGoesOn) {
    Hostile h;
    h.start();

    // 100,000 headers: answered (whatever the local server says), nothing
    // crashes, and the session keeps serving.
    deliverPayload many = delivery("dlv_many");
    for (int i = 0; i < 100000; ++i) many.Headers["X-H-" + std::to_string(i)] = "v";
    ASSERT_TRUE(h.conn->sendDeliver(many, Signature::None));
    auto resp = h.conn->receiveType("deliver_resp", 30s);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(str(*resp, "delivery_id"), "dlv_many");

    // Header values with CR/LF would split the local request: refused with
    // status 0 and a reason, nothing sent to the local server.
    size_t before = h.local.requestCount();
    deliverPayload split = delivery("dlv_split");
    split.Headers["X-Evil"] = "a\r\nInjected: yes";
    ASSERT_TRUE(h.conn->sendDeliver(split, Signature::None));
    resp = h.conn->receiveType("deliver_resp", 10s);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(str(*resp, "delivery_id"), "dlv_split");
    EXPECT_EQ(num(*resp, "status_code"), 0);
    EXPECT_FALSE(str(*resp, "error").empty());
    EXPECT_EQ(h.local.requestCount(), before);

    h.expectStillServing("dlv_after");
}

TEST(HostileService, APingFloodIsAnsweredWithoutStoppingDeliveries) {
    Hostile h;
    h.start();
    h.conn->setPingFrameInterval(1ms);
    for (int i = 0; i < 20; ++i) h.expectStillServing("dlv_" + std::to_string(i));
    h.conn->setPingFrameInterval(0ms);
    EXPECT_GT(h.conn->pongFrames(), 0);
}

// A local server that reads each request head and then does what the test
// says with the connection (one thread per connection).
class RawLocalServer {
public:
    using Behaviour = std::function<void(int fd)>;
    explicit RawLocalServer(Behaviour b) : behaviour_(std::move(b)) {
        fd_ = listenLoopback(port_);
        accept_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0 || stopping_.load()) {
                    if (c >= 0) ::close(c);
                    return;
                }
                std::lock_guard lock(mu_);
                conns_.push_back(c);
                threads_.emplace_back([this, c] {
                    std::string buf;
                    size_t pos = 0;
                    if (recvUntil(c, buf, "\r\n\r\n", pos)) behaviour_(c);
                    ::shutdown(c, SHUT_RDWR);  // what was sent is all there is
                });
            }
        });
    }
    ~RawLocalServer() {
        stopping_.store(true);
        ::shutdown(fd_, SHUT_RDWR);
        accept_.join();
        {
            std::lock_guard lock(mu_);
            for (int c : conns_) ::shutdown(c, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
        for (int c : conns_) ::close(c);
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    size_t accepted() {
        std::lock_guard lock(mu_);
        return conns_.size();
    }
    std::atomic<bool> stopping_{false};

private:
    Behaviour behaviour_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread accept_;
    std::mutex mu_;
    std::vector<int> conns_;
    std::vector<std::thread> threads_;
};

// Holds the connection until the server goes (or the client hangs up).
void holdOpen(int fd) {
    char b[256];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
}

TEST(MisbehavingLocalServer, EachDeliveryGetsOneAnswerAndTheSessionGoesOn) {
    std::atomic<size_t> endlessBytes{0};
    struct Case {
        const char* name;
        RawLocalServer::Behaviour behave;
        int64_t wantStatus;
        std::string wantBodyPrefix;  // for answered cases
        size_t wantBodySize;         // for answered cases
        std::string wantErrorPart;   // for status 0
    };
    const std::vector<Case> cases = {
        {"closes in the middle of the answer",
         [](int fd) { sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial"); },
         200, "partial", 7, ""},
        {"sends a gigabyte",
         [&](int fd) {
             sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
             std::string chunk(65536, 'g');
             for (size_t sent = 0; sent < (1u << 30); sent += chunk.size()) {
                 if (!sendAll(fd, chunk)) break;
                 endlessBytes.fetch_add(chunk.size());
             }
         },
         200, "gggg", 65536, ""},
        {"never answers", holdOpen, 0, "", 0, "timed out"},
        {"a broken status line",
         [](int fd) {
             sendAll(fd, "HTTP/1.1 OK fine\r\nContent-Length: 0\r\n\r\n");
             holdOpen(fd);
         },
         0, "", 0, ""},
        {"a broken header block",
         [](int fd) {
             sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nno colon here\r\n\r\nok");
             holdOpen(fd);
         },
         0, "", 0, ""},
        {"answers nothing and hangs up", [](int) {}, 0, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawLocalServer server(c.behave);
        Hostile h;
        h.start(server.url(), 2s);
        ASSERT_TRUE(h.conn->sendDeliver(delivery("dlv_x"), Signature::None));
        json::object resp = h.answerTo("dlv_x");
        EXPECT_EQ(num(resp, "status_code"), c.wantStatus) << json::write(resp);
        if (c.wantStatus != 0) {
            std::string body = str(resp, "body");
            EXPECT_EQ(body.size(), c.wantBodySize);
            EXPECT_TRUE(body.starts_with(c.wantBodyPrefix));
        } else {
            EXPECT_FALSE(str(resp, "error").empty());
            EXPECT_NE(str(resp, "error").find(c.wantErrorPart), std::string::npos) << str(resp, "error");
        }
        // Exactly one answer per delivery.
        auto extra = h.conn->receiveType("deliver_resp", 300ms);
        EXPECT_FALSE(extra) << "a second answer: " << json::write(*extra);
        EXPECT_FALSE(h.run->result(0ms)) << "the session ended";
        server.stopping_.store(true);
    }
    // The gigabyte was not read to its end: the client stopped reading at
    // its cap, so the server could only fill the socket buffers.
    EXPECT_LT(endlessBytes.load(), 64u * 1024 * 1024);
}

TEST(MisbehavingLocalServer, RefusedConnectionsAreAnsweredWithTheReason) {
    Hostile h;
    h.start("http://127.0.0.1:" + std::to_string(unusedLoopbackPort()));
    ASSERT_TRUE(h.conn->sendDeliver(delivery("dlv_refused"), Signature::None));
    json::object resp = h.answerTo("dlv_refused");
    EXPECT_EQ(num(resp, "status_code"), 0);
    EXPECT_NE(str(resp, "error").find("refused"), std::string::npos) << str(resp, "error");
}

TEST(MisbehavingLocalServer, HundredsOfHeldConnectionsAllTimeOutAndAreReleased) {
    // A server that accepts every connection and never answers: every
    // delivery ends at the time limit with its own answer, and the client's
    // descriptors come back to their level.
    RawLocalServer server(holdOpen);
    Hostile h;
    h.start(server.url(), 2s);
    const size_t before = openDescriptors();
    constexpr int kHeld = 300;
    for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(h.conn->sendDeliver(delivery("dlv_" + std::to_string(i)), Signature::None));
    std::set<std::string> answered;
    while (answered.size() < kHeld) {
        auto resp = h.conn->receiveType("deliver_resp", 30s);
        ASSERT_TRUE(resp) << answered.size() << " answered: " << resp.error().text();
        EXPECT_EQ(num(*resp, "status_code"), 0);
        EXPECT_TRUE(answered.insert(str(*resp, "delivery_id")).second) << "answered twice";
    }
    // Connections the client made and gave up on may still wait in the
    // server's accept queue when its accept thread is slow (it starts a
    // thread per connection, which takes long under a thread sanitizer on a
    // busy machine).
    waitUntil([&] { return server.accepted() >= static_cast<size_t>(kHeld); }, 30s);
    EXPECT_GE(server.accepted(), static_cast<size_t>(kHeld));
    EXPECT_FALSE(h.run->result(0ms)) << "the session ended";
    // The server's own ends stay open until it goes (it is in this process);
    // the client's must all be closed.
    const size_t serverEnds = server.accepted();
    waitUntil([&] { return openDescriptors() <= before + 2 + serverEnds; }, 5s);
    EXPECT_LE(openDescriptors(), before + 2 + serverEnds);
    server.stopping_.store(true);
}

}  // namespace

// Deliveries whose local server refuses the connection wait for it to come
// back (a development server restarting), in order, and never reach it twice.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon/delivery.hpp"
#include "daemon/util/base64.hpp"
#include "daemon/util/json.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/loopback_sockets.hpp"
#include "tests/support/tunnel_session.hpp"
#include "tests/support/wait.hpp"

using namespace quillfen;
using namespace quillfen::daemon;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using quillfen::testing::EventLog;
using quillfen::testing::HttpTestServer;
using quillfen::testing::TestHttpReply;
using quillfen::testing::TestHttpRequest;
using quillfen::testing::waitUntil;

namespace {

// Delivery tasks on a loop thread of their own, started from the test's
// thread; the responses they write are kept in order.
struct LoopHarness {
    asio::io_context io;
    // The guard keeps io.run() from returning while no delivery is queued; without it the loop
    // thread could end before the first deliver(). It is built from io, so it must stay declared
    // after it.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    EventLog emitter;
    // Guards responses, which the loop thread appends to and the test's thread reads. It is
    // mutable so that the const readers can lock it.
    mutable std::mutex mu;
    std::vector<json::object> responses;
    std::shared_ptr<DeliveryContext> ctx = std::make_shared<DeliveryContext>();
    std::thread thread;

    LoopHarness(std::string base, std::chrono::nanoseconds hold) {
        ctx->localBaseURL = std::move(base);
        ctx->emitter = &emitter;
        ctx->hold = hold;
        // Takes the place of the tunnel's writer. Text that does not parse as an object is stored
        // as an empty one, so responseCount() still rises and the test fails later, when it looks
        // for a member.
        ctx->write = [this](std::string text) -> asio::awaitable<Status> {
            auto o = json::parseObject(text);
            std::lock_guard lock(mu);
            responses.push_back(o.value_or(json::object{}));
            co_return Status{};
        };
        // Started last, when ctx is filled in, because from here on deliveries use ctx on the loop
        // thread. The callbacks hold `this`, so the harness must stay where it was built.
        thread = std::thread([this] { io.run(); });
    }
    // stop() makes run() return even while a delivery is still being held, so a failed test does
    // not wait out the hold. The join must come before the members go: the loop uses them, and
    // destroying a joinable std::thread ends the program.
    ~LoopHarness() {
        work.reset();
        io.stop();
        thread.join();
    }

    void deliver(const std::string& id, const std::string& body) {
        deliverPayload d;
        d.Type = "deliver";
        d.DeliveryID = id;
        d.EventID = "evt_" + id;
        d.Method = "POST";
        d.Path = "/hook";
        d.Body = base64::encodeStd(body);
        // The task is only handed to io here and runs on the loop thread, so deliver() returns at
        // once and several deliveries can be under way together.
        asio::co_spawn(io, handleDeliver(ctx, std::move(d)), asio::detached);
    }
    size_t responseCount() const {
        std::lock_guard lock(mu);
        return responses.size();
    }
    // Returns a copy, so callers can walk the list without the lock while the loop thread goes on
    // adding.
    std::vector<json::object> allResponses() const {
        std::lock_guard lock(mu);
        return responses;
    }
};

TestHttpReply ok(const TestHttpRequest&) { return TestHttpReply{.status = 200, .body = "ok"}; }

std::vector<std::string> bodies(const std::vector<TestHttpRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.body);
    return out;
}

}  // namespace

TEST(LocalHold, DeliveriesWaitForARestartingServerAndReachItOnceInOrder) {
    // The first server keeps its connections, so the burst meets connections
    // it has closed before it meets the refusals.
    auto before = std::make_unique<HttpTestServer>(ok);
    const uint16_t port = before->port();
    const std::string target = "localhost:" + std::to_string(port);
    LoopHarness h("http://" + target, 20s);

    for (int i = 1; i <= 3; ++i) h.deliver("a" + std::to_string(i), "a" + std::to_string(i));
    // All three must be answered before the server goes, or one of them could be cut off half-way
    // and answer with an error.
    ASSERT_TRUE(waitUntil([&] { return h.responseCount() == 3; }, 10s));
    before.reset();  // the developer saved a file: the server goes down

    const int burst = 12;
    std::vector<std::string> sent;
    for (int i = 1; i <= burst; ++i) {
        sent.push_back("b" + std::to_string(i));
        h.deliver(sent.back(), sent.back());
    }
    // The server may return only after all 12 have reported that they wait; otherwise some could
    // find it up again and the test would not cover them.
    ASSERT_TRUE(h.emitter.waitForCount(event::Waiting::kind, burst, 10s));
    auto waiting = h.emitter.waitFor<event::Waiting>();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->Message, "Waiting for " + target);
    EXPECT_EQ(waiting->Target, target);
    EXPECT_EQ(h.responseCount(), 3u);

    // ... and comes back on the same port, taking one connection at a time.
    HttpTestServer after([](const TestHttpRequest&) { return TestHttpReply{.status = 200, .body = "ok", .close = true}; },
                         {.port = port, .serial = true});
    // The 3 early answers plus 12 for the burst make 15. The 20 seconds allow for the serial
    // server, which closes each connection after its answer.
    ASSERT_TRUE(waitUntil([&] { return h.responseCount() == 3 + burst; }, 20s));

    EXPECT_EQ(bodies(after.requests()), sent);  // each once, in the order they came
    for (const auto& r : h.allResponses()) {
        EXPECT_EQ(r.at("status_code").as_int64(), 200) << json::write(r);
        EXPECT_FALSE(r.contains("error")) << json::write(r);
    }
    EXPECT_EQ(h.emitter.count(event::Delivered::kind), size_t(3 + burst));
    EXPECT_EQ(h.emitter.count(event::Failed::kind), 0u);
    // These events are waited for, not counted at once, so the test does not depend on their
    // coming before the last response.
    EXPECT_TRUE(h.emitter.waitForCount(event::WaitingOver::kind, burst, 10s));
}

TEST(LocalHold, AfterTheHoldADeliveryFailsAsWithoutOne) {
    const uint16_t port = quillfen::testing::unusedLoopbackPort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // A hold of zero gives the plain error text that the held deliveries are compared with below.
    LoopHarness plain(base, 0s);
    plain.deliver("p", "p");
    ASSERT_TRUE(waitUntil([&] { return plain.responseCount() == 1; }, 10s));
    const std::string today = plain.allResponses()[0].at("error").as_string().c_str();
    EXPECT_EQ(plain.emitter.count(event::Waiting::kind), 0u);

    LoopHarness held(base, 300ms);
    held.deliver("h1", "h1");
    held.deliver("h2", "h2");
    ASSERT_TRUE(waitUntil([&] { return held.responseCount() == 2; }, 10s));
    for (const auto& r : held.allResponses()) {
        EXPECT_EQ(r.at("status_code").as_int64(), 0);
        EXPECT_EQ(std::string(r.at("error").as_string().c_str()), today);
        // The wait counts towards the reported duration, so neither delivery may report less than
        // the 300 ms hold.
        EXPECT_GE(r.at("duration_ms").as_int64(), 300);
    }
    EXPECT_EQ(held.emitter.count(event::Failed::kind), 2u);
    EXPECT_EQ(held.emitter.count(event::Waiting::kind), 2u);
    EXPECT_EQ(held.emitter.count(event::WaitingOver::kind), 2u);
}

TEST(LocalHold, NothingIsSentAgainOnceTheRequestWentOut) {
    struct Case {
        const char* name;
        bool closeServer;  // the server goes away after reading the request
        std::string wantError;
    };
    const std::vector<Case> cases = {
        {"server went away after reading it", true, "Empty reply from server"},
        {"time-out", false, "timed out"},
    };
    for (const auto& c : cases) {
        auto server = std::make_unique<HttpTestServer>([](const TestHttpRequest&) {
            return TestHttpReply{.neverAnswer = true};
        });
        LoopHarness h(server->url(""), 20s);
        // In the first case the 30 s limit is longer than the 20 s wait below, so only the closed
        // connection can end the exchange in time. In the second, 300 ms makes the time-out come
        // quickly while the server stays up.
        h.ctx->localExchange = c.closeServer ? 30s : 300ms;
        h.deliver("x", "x");
        // The request must have arrived before the server is closed; a refused connection would be
        // held instead, which is the other tests' subject.
        ASSERT_TRUE(server->waitForRequests(1)) << c.name;
        if (c.closeServer) server.reset();  // closes the connection, then refuses new ones
        ASSERT_TRUE(waitUntil([&] { return h.responseCount() == 1; }, 20s)) << c.name;
        auto r = h.allResponses()[0];
        EXPECT_NE(std::string(r.at("error").as_string().c_str()).find(c.wantError), std::string::npos)
            << c.name << ": " << json::write(r);
        EXPECT_EQ(h.emitter.count(event::Waiting::kind), 0u) << c.name;
        // Only the time-out case still has a server to ask; its count of 1 shows the request was
        // not repeated.
        if (server) {
            EXPECT_EQ(server->requestCount(), 1u) << c.name;
        }
    }
}

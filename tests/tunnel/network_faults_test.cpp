// The supervised tunnel (Run, with short session limits) behind a TCP proxy
// that breaks the connection to the real relay the way networks do: cut in
// the middle of a frame, stalled, reset, trickled byte by byte, or gone
// without a FIN. After each fault the client reconnects after the first
// back-off step (its session had been healthy) and webhooks flow again; no
// webhook reaches the local server twice.
#include <gtest/gtest.h>

#include <future>

#include "daemon/protocol.hpp"
#include "daemon/supervisor.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/tunnel_session.hpp"

using namespace quillfen;
using namespace quillfen::daemon;
using namespace quillfen::testing;
using namespace quillfen::relaytest;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// The relay, a proxy in front of its tunnel, a local server that records and
// answers every request, and Run between them.
struct FaultyTunnel {
    TempHome home;
    RunningRelay relay{standardOptions()};
    HttpTestServer local{[](const TestHttpRequest& r) {
        TestHttpReply reply;
        reply.body = "got " + std::to_string(r.body.size());
        return reply;
    }};
    FaultProxy proxy{relay.relay->port()};
    EventLog events;
    StopSource stop;
    Credentials creds;
    std::future<Status> run;

    explicit FaultyTunnel(std::chrono::milliseconds readDeadline = 3s) {
        Tokens t = login(relay.url, "dev@example.com", "s3cret");
        creds.AccessToken = t.Access;
        creds.RefreshToken = t.Refresh;
        creds.ExpiresAt = t.ExpiresAt;
        creds.ServerURL = relay.url;
        Config cfg;
        cfg.ServerURL = "http://127.0.0.1:" + std::to_string(proxy.port());
        cfg.Host = "127.0.0.1";
        cfg.Port = local.port();
        cfg.Name = "faulty";
        cfg.Version = "11/faults";
        SessionLimits limits = quickLimits();
        limits.readDeadline = readDeadline;
        RunHooks hooks;
        hooks.session = [limits](RunContext& ctx, const SessionParams& p, Credentials& c, const Config& cf,
                                 Emitter& em) -> asio::awaitable<Error> {
            SessionParams quick = p;
            quick.limits = limits;
            co_return co_await connectAndServe(ctx, quick, c, cf, em);
        };
        run = std::async(std::launch::async,
                         [this, cfg, hooks] { return Run(stop.token(), creds, events, cfg, hooks); });
    }
    ~FaultyTunnel() {
        stop.requestStop();
        proxy.heal();
        if (run.valid()) run.wait();
    }

    // Waits for the n-th "connected" of the run and for the relay to list it.
    bool connected(size_t n) {
        return events.waitForCount("connected", n, 20s) && relay.log->waitForCount("connected", n, {}, 20s);
    }

    HttpReply webhook(const std::string& body) { return httpRequest(relay.url, "POST", "/in/payments/hook", body); }

    // Every body the local server received, and how often.
    std::map<std::string, int> receivedBodies() {
        std::map<std::string, int> seen;
        for (const auto& r : local.requests()) ++seen[r.body];
        return seen;
    }
};

struct Fault {
    const char* name;
    std::function<void(FaultyTunnel&)> inflict;
    // The text the ended session carries (a prefix), empty: any.
    std::string errorPrefix;
};

}  // namespace

TEST(NetworkFaults, TheTunnelComesBackAfterEachFault) {
    const std::vector<Fault> faults = {
        {"cut in the middle of a frame",
         [](FaultyTunnel& t) {
             // The delivery frame of this webhook is cut after 1000 of its
             // bytes; the sender gets the relay's 502 for a closed tunnel.
             t.proxy.cutDownstreamAfter(1000);
             HttpReply r = t.webhook(std::string(200000, 'c'));
             EXPECT_EQ(r.Status, 502);
         },
         "read: "},
        {"reset", [](FaultyTunnel& t) { t.proxy.resetAll(); }, "read: "},
        {"stalled both ways (only the read deadline notices)",
         [](FaultyTunnel& t) {
             t.proxy.stall(Direction::Both);
             ASSERT_TRUE(t.events.waitFor<daemon::event::Disconnected>({}, 20s));
             t.proxy.heal();
         },
         "read: i/o timeout"},
        {"stalled toward the client",
         [](FaultyTunnel& t) {
             t.proxy.stall(Direction::Downstream);
             ASSERT_TRUE(t.events.waitFor<daemon::event::Disconnected>({}, 20s));
             t.proxy.heal();
         },
         "read: i/o timeout"},
        {"gone without a FIN",
         [](FaultyTunnel& t) {
             t.proxy.vanish();
             ASSERT_TRUE(t.events.waitFor<daemon::event::Disconnected>({}, 20s));
             t.proxy.heal();
         },
         "read: i/o timeout"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        FaultyTunnel t;
        ASSERT_TRUE(t.connected(1));
        HttpReply before = t.webhook("before");
        EXPECT_EQ(before.Status, 200);

        f.inflict(t);
        auto dropped = t.events.waitFor<daemon::event::Disconnected>({}, 20s);
        ASSERT_TRUE(dropped);
        ASSERT_TRUE(dropped->Err);
        if (!f.errorPrefix.empty()) {
            EXPECT_TRUE(dropped->Err->text().starts_with(f.errorPrefix)) << dropped->Err->text();
        }
        EXPECT_EQ(dropped->RetryIn, 1s) << "the session before the fault was healthy";

        ASSERT_TRUE(t.connected(2));
        HttpReply after = t.webhook("after");
        EXPECT_EQ(after.Status, 200);
        EXPECT_EQ(after.Body, "got 5");
        for (const auto& [body, times] : t.receivedBodies()) EXPECT_EQ(times, 1) << body.substr(0, 20);
    }
}

TEST(NetworkFaults, BytesOneAtATimeStillMakeWholeMessages) {
    FaultyTunnel t;
    ASSERT_TRUE(t.connected(1));
    t.proxy.trickle(true);
    for (int i = 0; i < 3; ++i) {
        HttpReply r = t.webhook("trickled body " + std::to_string(i));
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(r.Body, "got 15");
    }
    EXPECT_EQ(t.events.count("disconnected"), 0u);
}

TEST(NetworkFaults, ATenCutsInARowEachComeBackAfterOneSecond) {
    // The case that showed the back-off never forgot: cuts spread between
    // healthy stretches must each wait the first step, not climb to 60 s.
    FaultyTunnel t;
    ASSERT_TRUE(t.connected(1));
    constexpr size_t kCuts = 10;
    for (size_t i = 1; i <= kCuts; ++i) {
        EXPECT_EQ(t.webhook("healthy " + std::to_string(i)).Status, 200);
        t.proxy.resetAll();
        ASSERT_TRUE(t.connected(i + 1)) << "after cut " << i;
    }
    std::vector<long long> waits;
    for (const auto& e : t.events.all<event::Disconnected>()) waits.push_back(e.RetryIn / 1s);
    EXPECT_EQ(waits, std::vector<long long>(kCuts, 1));
}

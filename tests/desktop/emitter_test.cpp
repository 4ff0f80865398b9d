// Tunnel events as the desktop receives them: state changes, history entries
// and the UI events' payloads, compared as text.
#include "desktop/emitter.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "daemon/util/rfc3339.hpp"
#include "tests/support/desktop_fixture.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using namespace std::chrono_literals;
using quillfen::daemon::Event;
using quillfen::testing::DesktopFixture;
using quillfen::testing::event;

namespace {

std::shared_ptr<const daemon::HeaderTable> headers(daemon::HeaderTable t) {
    return std::make_shared<const daemon::HeaderTable>(std::move(t));
}

Event delivery(const char* kind, std::string eventID) {
    Event ev = event(kind);
    ev.Method = "POST";
    ev.Path = "/hooks/pay";
    ev.EventID = std::move(eventID);
    ev.StatusCode = 201;
    ev.DurationMs = 34;
    return ev;
}

class EmitterTest : public DesktopFixture {
protected:
    void SetUp() override { startApp(); }
    std::string at() const {
        return rfc3339::formatLocal(std::chrono::system_clock::time_point(std::chrono::seconds(1741940813 + clockSec->load())));
    }
    std::string last(const std::string& name) {
        auto all = shell.events();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->name == name) return it->payload;
        }
        return "<none>";
    }
};

TEST_F(EmitterTest, PayloadsOfTheSmallEvents) {
    uiEmitter em(*app);

    Event disc = event(daemon::kind::Disconnected);
    disc.Err = Error("read: connection reset by peer");
    disc.RetryIn = 1500ms;
    em.Emit(disc);
    EXPECT_EQ(last("tunnel:disconnected"), R"({"error":"read: connection reset by peer","retryInMs":1500})");

    Event fast = event(daemon::kind::Disconnected);
    fast.RetryIn = 999us;
    em.Emit(fast);
    EXPECT_EQ(last("tunnel:disconnected"), R"({"error":"","retryInMs":0})");

    Event rec = delivery(daemon::kind::Received, "evt_1");
    rec.Headers = headers({{"X-Quillfen-Path", "/elsewhere"}});
    em.Emit(rec);
    // No header override for "received".
    EXPECT_EQ(last("tunnel:received"), R"({"method":"POST","path":"/hooks/pay","eventId":"evt_1"})");

    struct Case {
        const char* kind;
        const char* name;
        const char* message;
    };
    for (Case c : {Case{daemon::kind::Error, "tunnel:error", "failed to send delivery response: closed"},
                   Case{daemon::kind::Security, "tunnel:error", "rejected ping with invalid signature"},
                   Case{daemon::kind::ServerError, "tunnel:error", "rate limited"},
                   Case{daemon::kind::Info, "tunnel:info", "session expired, retrying in 60s..."},
                   Case{daemon::kind::Ping, "tunnel:info", "a1b2c3d4"},
                   Case{daemon::kind::AuthRefreshing, "tunnel:info", ""},
                   Case{daemon::kind::AuthRefreshed, "tunnel:info", ""}}) {
        Event ev = event(c.kind);
        ev.Message = c.message;
        em.Emit(ev);
        EXPECT_EQ(last(c.name), std::string(R"({"kind":")") + c.kind + R"(","message":")" + c.message + "\"}");
    }

    Event expired = event(daemon::kind::AuthExpired);
    em.Emit(expired);
    EXPECT_EQ(last("auth:expired"), R"({"error":""})");
}

TEST_F(EmitterTest, ConnectedCarriesTheStatus) {
    uiEmitter em(*app);
    Event ev = event(daemon::kind::Connected);
    ev.DaemonID = "dmn_7";
    ev.Name = "laptop";
    em.Emit(ev);
    EXPECT_EQ(last("tunnel:connected"),
              R"({"loggedIn":false,"running":false,"connected":true,"daemonId":"dmn_7","name":"laptop",)"
              R"("host":"localhost","port":3000,"serverUrl":"https://api.quillfen.io","email":"",)"
              R"("uptimeSec":0,"delivered":0,"lastError":""})");
}

TEST_F(EmitterTest, ADeliveredEntryWithEveryMember) {
    uiEmitter em(*app);
    Event ev = delivery(daemon::kind::Delivered, "evt_9");
    ev.Headers = headers({{"Content-Type", "application/json"}, {"X-Webhook-Source", "stripe"}});
    ev.Body = R"({"amount":5})";
    ev.EndpointID = "ep_1";
    ev.EndpointName = "Payments";
    ev.RuleName = "to-staging";
    ev.Transformed = true;
    ev.Err = Error("ignored for a delivered event");
    ev.ResponseHeaders = headers({{"X-Answer", "1"}});
    ev.ResponseBody = "ok";
    ev.ResponseBodyTruncated = true;
    em.Emit(ev);
    const std::string expected =
        R"({"id":"evt_9-1","method":"POST","path":"/hooks/pay","statusCode":201,"durationMs":34,"eventId":"evt_9",)"
        R"("at":")" + at() + R"(","failed":false,"source":"stripe",)"
        R"("headers":{"Content-Type":"application/json","X-Webhook-Source":"stripe"},)"
        R"("body":"{\"amount\":5}","endpoint":"Payments","endpointId":"ep_1","rule":"to-staging","transformed":true,)"
        R"("response":{"status":201,"headers":{"X-Answer":"1"},"body":"ok","bodyTruncated":true,"error":""}})";
    EXPECT_EQ(last("tunnel:delivery"), expected);
    EXPECT_EQ(json::write(toJson(app->RecentDeliveries(1).at(0))), expected);
    EXPECT_EQ(app->Status().Delivered, 1);
}

TEST_F(EmitterTest, AFailedEntryLeavesOutEmptyMembersAndIsNotCounted) {
    uiEmitter em(*app);
    Event ev = delivery(daemon::kind::Failed, "evt_3");
    ev.StatusCode = 0;
    ev.Err = Error("dial tcp 127.0.0.1:3000: connection refused");
    em.Emit(ev);
    EXPECT_EQ(last("tunnel:delivery"),
              R"({"id":"evt_3-1","method":"POST","path":"/hooks/pay","statusCode":0,"durationMs":34,"eventId":"evt_3",)"
              R"("at":")" + at() + R"(","failed":true,"error":"dial tcp 127.0.0.1:3000: connection refused",)"
              R"("response":{"status":0,"headers":{},"body":"","bodyTruncated":false,)"
              R"("error":"dial tcp 127.0.0.1:3000: connection refused"}})");
    auto entry = app->RecentDeliveries(1).at(0);
    EXPECT_TRUE(entry.Failed);
    EXPECT_EQ(app->Status().Delivered, 0);
}

TEST_F(EmitterTest, IdsNumberTheEntriesOfOneEmitter) {
    uiEmitter first(*app);
    first.Emit(delivery(daemon::kind::Delivered, "evt_1"));
    first.Emit(delivery(daemon::kind::Failed, "evt_1"));
    first.Emit(delivery(daemon::kind::Delivered, ""));
    uiEmitter second(*app);
    second.Emit(delivery(daemon::kind::Delivered, "evt_1"));

    auto list = app->RecentDeliveries(0);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3].ID, "evt_1-1");
    EXPECT_EQ(list[2].ID, "evt_1-2");
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(1741940813 + 1000)).count();
    EXPECT_EQ(list[1].ID, "d" + std::to_string(nanos) + "-3");
    EXPECT_EQ(list[0].ID, "evt_1-1");
}

TEST_F(EmitterTest, PathAndSourceHeadersOverrideInAnyCase) {
    uiEmitter em(*app);
    struct Case {
        daemon::HeaderTable table;
        std::string path, source;
    };
    const std::vector<Case> cases = {
        {{{"x-quillfen-path", "/real/path"}, {"x-webhook-source", "github"}}, "/real/path", "github"},
        {{{"X-Quillfen-Path", ""}}, "/hooks/pay", ""},
        {{{"X-QUILLFEN-PATH", "/upper"}}, "/upper", ""},
        {{{"X-Quillfen-Path", "/exact"}, {"x-quillfen-path", "/lower"}}, "/exact", ""},
        {{}, "/hooks/pay", ""},
    };
    for (const auto& c : cases) {
        Event ev = delivery(daemon::kind::Delivered, "e");
        ev.Headers = headers(c.table);
        em.Emit(ev);
        auto d = app->RecentDeliveries(1).at(0);
        EXPECT_EQ(d.Path, c.path);
        EXPECT_EQ(d.Source, c.source);
    }
    Event bare = delivery(daemon::kind::Delivered, "e");
    em.Emit(bare);  // no header table at all
    EXPECT_EQ(app->RecentDeliveries(1).at(0).Path, "/hooks/pay");
    auto payload = json::parseObject(last("tunnel:delivery"));
    ASSERT_TRUE(payload);
    EXPECT_FALSE(payload->contains("headers"));  // the request's; the answer has its own
}

TEST_F(EmitterTest, TheHistoryKeepsTheNewestThousand) {
    uiEmitter em(*app);
    for (int i = 1; i <= 1001; ++i) em.Emit(delivery(daemon::kind::Delivered, "e" + std::to_string(i)));
    auto list = app->RecentDeliveries(0);
    ASSERT_EQ(list.size(), 1000u);
    EXPECT_EQ(list.front().ID, "e1001-1001");
    EXPECT_EQ(list.back().ID, "e2-2");
    EXPECT_EQ(app->Status().Delivered, 1001);
}

TEST_F(EmitterTest, TheEntryIsInTheHistoryBeforeItsEventGoesOut) {
    std::vector<std::string> seen;
    shell.onEvent([&](const quillfen::testing::UiEvent& e) {
        if (e.name == "tunnel:delivery") {
            auto newest = app->RecentDeliveries(1);
            seen.push_back(newest.empty() ? "" : newest[0].ID);
        }
    });
    uiEmitter em(*app);
    em.Emit(delivery(daemon::kind::Delivered, "evt_a"));
    em.Emit(delivery(daemon::kind::Failed, "evt_b"));
    EXPECT_EQ(seen, (std::vector<std::string>{"evt_a-1", "evt_b-2"}));
}

TEST_F(EmitterTest, ConcurrentDeliveriesGetDistinctNumbers) {
    uiEmitter em(*app);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) em.Emit(delivery(daemon::kind::Delivered, "same"));
        });
    }
    for (auto& t : threads) t.join();
    auto list = app->RecentDeliveries(0);
    ASSERT_EQ(list.size(), 400u);
    std::set<std::string> ids;
    for (const auto& d : list) ids.insert(d.ID);
    EXPECT_EQ(ids.size(), 400u);
    EXPECT_EQ(app->Status().Delivered, 400);
    EXPECT_EQ(shell.count("tunnel:delivery"), 400u);
}

TEST_F(EmitterTest, UnknownKindsChangeNothing) {
    uiEmitter em(*app);
    Event ev = event("heartbeat");
    ev.Message = "x";
    em.Emit(ev);
    em.Emit(event("Connected"));  // kinds compare exactly
    EXPECT_TRUE(shell.events().empty());
    EXPECT_FALSE(app->Status().Connected);
}

TEST_F(EmitterTest, DeliveriesWaitingForTheLocalServerShowInStatusAndTray) {
    signIn();
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    uiEmitter em(*app);
    em.Emit(event(daemon::kind::Connected));
    auto waiting = [](const char* kind) {
        Event ev = event(kind);
        ev.Path = "localhost:3000";
        ev.Message = std::string(kind) == daemon::kind::Waiting ? "Waiting for localhost:3000" : "Stopped waiting for localhost:3000";
        return ev;
    };
    size_t before = shell.events().size();
    em.Emit(waiting(daemon::kind::Waiting));
    em.Emit(waiting(daemon::kind::Waiting));  // a second one changes nothing shown
    EXPECT_EQ(app->Status().Waiting, "Waiting for localhost:3000");
    EXPECT_EQ(toJson(app->Status()).as_object().at("waiting").as_string(), "Waiting for localhost:3000");
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — Waiting for localhost:3000");
    EXPECT_EQ(shell.events().size(), before + 1);
    EXPECT_EQ(last("tunnel:info"), R"({"kind":"waiting","message":"Waiting for localhost:3000"})");

    em.Emit(waiting(daemon::kind::WaitingOver));
    EXPECT_EQ(app->Status().Waiting, "Waiting for localhost:3000");
    em.Emit(waiting(daemon::kind::WaitingOver));
    EXPECT_EQ(app->Status().Waiting, "");
    EXPECT_FALSE(toJson(app->Status()).as_object().contains("waiting"));
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — connected");
    EXPECT_EQ(last("tunnel:info"), R"({"kind":"waiting_over","message":"Stopped waiting for localhost:3000"})");

    // A stopped run's waiting deliveries went with it.
    em.Emit(waiting(daemon::kind::Waiting));
    app->StopTunnel();
    ASSERT_TRUE(shell.waitFor("tunnel:stopped"));
    EXPECT_EQ(app->Status().Waiting, "");
}

TEST_F(EmitterTest, ConnectionChangesRefreshTheTray) {
    uiEmitter em(*app);
    em.Emit(event(daemon::kind::Connected));
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — connected");
    em.Emit(event(daemon::kind::Disconnected));
    // Not running (no tunnel task here), so the tray shows stopped.
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — disconnected");
    em.Emit(event(daemon::kind::Connected));
    em.Emit(event(daemon::kind::AuthExpired));
    // auth_expired clears the flag but leaves the tray to the refresh task.
    EXPECT_FALSE(app->Status().Connected);
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — connected");
}

}  // namespace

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

namespace {

// Events hold their headers through a shared pointer to a constant table. An empty table and a
// null pointer are therefore different inputs, and both are tested below.
std::shared_ptr<const daemon::HeaderTable> headers(daemon::HeaderTable t) {
    return std::make_shared<const daemon::HeaderTable>(std::move(t));
}

namespace event = daemon::event;

// The smallest request the tests need: headers stay null and body, endpoint and rule stay empty,
// so each test sets just what it checks. "/hooks/pay" is the path expected wherever no header
// overrides it.
event::DeliveryRequest request(std::string eventID) {
    event::DeliveryRequest r;
    r.Method = "POST";
    r.Path = "/hooks/pay";
    r.EventID = std::move(eventID);
    return r;
}

// The status 201 and the 34 ms turn up again in the expected payloads.
event::Delivered delivered(std::string eventID) {
    return event::Delivered{.Request = request(std::move(eventID)), .StatusCode = 201, .DurationMs = 34};
}

// Err stays empty unless a test sets it.
event::Failed failed(std::string eventID) { return event::Failed{.Request = request(std::move(eventID)), .DurationMs = 34}; }

// The app is started but not signed in, and no tunnel task runs unless a test starts one. Tests
// hand events straight to an emitter and read the outcome right after Emit returns, so they count
// on Emit having updated the history, status and shell by then.
class EmitterTest : public DesktopFixture {
protected:
    void SetUp() override { startApp(); }
    // The expected "at" of an entry: the fixture's fixed start time plus the seconds its clock has
    // advanced. It is formatted in local time like the entry, so the machine's time zone doesn't
    // matter.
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

    em.Emit(event::Disconnected{.Err = Error("read: connection reset by peer"), .RetryIn = 1500ms});
    EXPECT_EQ(last("tunnel:disconnected"), R"({"error":"read: connection reset by peer","retryInMs":1500})");

    // The delay is cut to whole milliseconds, so 999 µs becomes 0. A missing error is sent as an
    // empty string, not left out.
    em.Emit(event::Disconnected{.RetryIn = 999us});
    EXPECT_EQ(last("tunnel:disconnected"), R"({"error":"","retryInMs":0})");

    event::Received rec{request("evt_1")};
    rec.Request.Headers = headers({{"X-Quillfen-Path", "/elsewhere"}});
    em.Emit(rec);
    // No header override for "received".
    EXPECT_EQ(last("tunnel:received"), R"({"method":"POST","path":"/hooks/pay","eventId":"evt_1"})");

    struct Case {
        Event ev;
        const char* name;
        const char* message;
    };
    // Several kinds share one event name, and "kind" tells them apart for the page. The code of a
    // ServerError, "rate_limited" here, is not part of the payload.
    for (const Case& c : {Case{event::Error{"failed to send delivery response: closed"}, "tunnel:error",
                               "failed to send delivery response: closed"},
                          Case{event::Security{"rejected ping with invalid signature"}, "tunnel:error",
                               "rejected ping with invalid signature"},
                          Case{event::ServerError{"rate_limited", "rate limited"}, "tunnel:error", "rate limited"},
                          Case{event::Info{"session expired, retrying in 60s..."}, "tunnel:info",
                               "session expired, retrying in 60s..."},
                          Case{event::Ping{"a1b2c3d4"}, "tunnel:info", "a1b2c3d4"},
                          Case{event::AuthRefreshing{}, "tunnel:info", ""},
                          Case{event::AuthRefreshed{}, "tunnel:info", ""}}) {
        em.Emit(c.ev);
        // The message is pasted in unescaped, so a case whose text has quotes or backslashes would
        // need them escaped here.
        EXPECT_EQ(last(c.name),
                  std::string(R"({"kind":")") + std::string(daemon::kindOf(c.ev)) + R"(","message":")" + c.message + "\"}");
    }

    // An expired login has an event name of its own, with "error" in place of "kind" and
    // "message".
    em.Emit(event::AuthExpired{});
    EXPECT_EQ(last("auth:expired"), R"({"error":""})");
}

// The payload is the status after the event was applied, so it already says connected. "running"
// stays false because no tunnel task was started.
TEST_F(EmitterTest, ConnectedCarriesTheStatus) {
    uiEmitter em(*app);
    em.Emit(event::Connected{.Name = "laptop", .DaemonID = "dmn_7"});
    EXPECT_EQ(last("tunnel:connected"),
              R"({"loggedIn":false,"running":false,"connected":true,"daemonId":"dmn_7","name":"laptop",)"
              R"("host":"localhost","port":3000,"serverUrl":"https://api.quillfen.io","email":"",)"
              R"("uptimeSec":0,"delivered":0,"lastError":"","waiting":""})");
}

TEST_F(EmitterTest, ADeliveredEntryWithEveryMember) {
    uiEmitter em(*app);
    event::Delivered ev = delivered("evt_9");
    ev.Request.Headers = headers({{"Content-Type", "application/json"}, {"X-Webhook-Source", "stripe"}});
    ev.Request.Body = R"({"amount":5})";
    ev.Request.EndpointID = "ep_1";
    ev.Request.EndpointName = "Payments";
    ev.Request.RuleName = "to-staging";
    ev.Request.Transformed = true;
    ev.ResponseHeaders = headers({{"X-Answer", "1"}});
    ev.ResponseBody = "ok";
    ev.ResponseBodyTruncated = true;
    em.Emit(ev);
    // The order of members is part of the comparison. An empty "error" is left out of the entry
    // itself but kept in "response", which always has its five members in these payloads.
    const std::string expected =
        R"({"id":"evt_9-1","method":"POST","path":"/hooks/pay","statusCode":201,"durationMs":34,"eventId":"evt_9",)"
        R"("at":")" + at() + R"(","failed":false,"source":"stripe",)"
        R"("headers":{"Content-Type":"application/json","X-Webhook-Source":"stripe"},)"
        R"("body":"{\"amount\":5}","endpoint":"Payments","endpointId":"ep_1","rule":"to-staging","transformed":true,)"
        R"("response":{"status":201,"headers":{"X-Answer":"1"},"body":"ok","bodyTruncated":true,"error":""}})";
    EXPECT_EQ(last("tunnel:delivery"), expected);
    // The history must give the same text as the event, so the page can treat both as one kind of
    // record.
    EXPECT_EQ(json::write(toJson(app->RecentDeliveries(1).at(0))), expected);
    EXPECT_EQ(app->Status().Delivered, 1);
}

TEST_F(EmitterTest, AFailedEntryLeavesOutEmptyMembersAndIsNotCounted) {
    uiEmitter em(*app);
    event::Failed ev = failed("evt_3");
    ev.Err = Error("dial tcp 127.0.0.1:3000: connection refused");
    em.Emit(ev);
    // The error appears twice, in the entry and in its response. Headers, body and source are
    // missing from the entry because they are empty, while the response keeps its empty ones.
    EXPECT_EQ(last("tunnel:delivery"),
              R"({"id":"evt_3-1","method":"POST","path":"/hooks/pay","statusCode":0,"durationMs":34,"eventId":"evt_3",)"
              R"("at":")" + at() + R"(","failed":true,"error":"dial tcp 127.0.0.1:3000: connection refused",)"
              R"("response":{"status":0,"headers":{},"body":"","bodyTruncated":false,)"
              R"("error":"dial tcp 127.0.0.1:3000: connection refused"}})");
    auto entry = app->RecentDeliveries(1).at(0);
    EXPECT_TRUE(entry.Failed);
    // Only deliveries that got an answer are counted, though the failed one is in the history.
    EXPECT_EQ(app->Status().Delivered, 0);
}

// An id is the event ID, a dash and the emitter's running number, which failed entries advance
// too. A second emitter starts again at 1, so ids are distinct only within one emitter.
TEST_F(EmitterTest, IdsNumberTheEntriesOfOneEmitter) {
    uiEmitter first(*app);
    first.Emit(delivered("evt_1"));
    first.Emit(failed("evt_1"));
    first.Emit(delivered(""));
    uiEmitter second(*app);
    second.Emit(delivered("evt_1"));

    // Zero asks for all entries. They come newest first, so list[3] is the first one emitted.
    auto list = app->RecentDeliveries(0);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[3].ID, "evt_1-1");
    EXPECT_EQ(list[2].ID, "evt_1-2");
    // Without an event ID the clock's nanoseconds stand in for it. The fixture's clock is 1000
    // seconds past its start, which gives "d1741941813000000000-3".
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
    // An empty override counts as none, so the request's own path stays. If both spellings are
    // present, the exact one wins over the lower-case one.
    const std::vector<Case> cases = {
        {{{"x-quillfen-path", "/real/path"}, {"x-webhook-source", "github"}}, "/real/path", "github"},
        {{{"X-Quillfen-Path", ""}}, "/hooks/pay", ""},
        {{{"X-QUILLFEN-PATH", "/upper"}}, "/upper", ""},
        {{{"X-Quillfen-Path", "/exact"}, {"x-quillfen-path", "/lower"}}, "/exact", ""},
        {{}, "/hooks/pay", ""},
    };
    for (const auto& c : cases) {
        event::Delivered ev = delivered("e");
        ev.Request.Headers = headers(c.table);
        em.Emit(ev);
        auto d = app->RecentDeliveries(1).at(0);
        EXPECT_EQ(d.Path, c.path);
        EXPECT_EQ(d.Source, c.source);
    }
    // Here the table pointer is null, unlike the empty table of the last case.
    em.Emit(delivered("e"));  // no header table at all
    EXPECT_EQ(app->RecentDeliveries(1).at(0).Path, "/hooks/pay");
    auto payload = json::parseObject(last("tunnel:delivery"));
    ASSERT_TRUE(payload);
    EXPECT_FALSE(payload->contains("headers"));  // the request's; the answer has its own
}

TEST_F(EmitterTest, TheHistoryKeepsTheNewestThousand) {
    uiEmitter em(*app);
    // One more than the history holds: e1 drops out and e2 becomes the oldest. The delivered count
    // is separate from the list and goes on to 1001.
    for (int i = 1; i <= 1001; ++i) em.Emit(delivered("e" + std::to_string(i)));
    auto list = app->RecentDeliveries(0);
    ASSERT_EQ(list.size(), 1000u);
    EXPECT_EQ(list.front().ID, "e1001-1001");
    EXPECT_EQ(list.back().ID, "e2-2");
    EXPECT_EQ(app->Status().Delivered, 1001);
}

TEST_F(EmitterTest, TheEntryIsInTheHistoryBeforeItsEventGoesOut) {
    std::vector<std::string> seen;
    // Reads the history from inside the event, as a page might that reloads its list on each
    // delivery. An event sent while holding a lock that RecentDeliveries needs would hang here.
    shell.onEvent([&](const quillfen::testing::UiEvent& e) {
        if (e.name == "tunnel:delivery") {
            auto newest = app->RecentDeliveries(1);
            seen.push_back(newest.empty() ? "" : newest[0].ID);
        }
    });
    uiEmitter em(*app);
    em.Emit(delivered("evt_a"));
    em.Emit(failed("evt_b"));
    EXPECT_EQ(seen, (std::vector<std::string>{"evt_a-1", "evt_b-2"}));
}

// Four threads share one emitter and one event ID, so only the running number can keep the 400 ids
// apart.
TEST_F(EmitterTest, ConcurrentDeliveriesGetDistinctNumbers) {
    uiEmitter em(*app);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) em.Emit(delivered("same"));
        });
    }
    for (auto& t : threads) t.join();
    auto list = app->RecentDeliveries(0);
    ASSERT_EQ(list.size(), 400u);
    std::set<std::string> ids;
    for (const auto& d : list) ids.insert(d.ID);
    // The set drops duplicates, so a number given out twice would make it smaller than the list.
    EXPECT_EQ(ids.size(), 400u);
    EXPECT_EQ(app->Status().Delivered, 400);
    EXPECT_EQ(shell.count("tunnel:delivery"), 400u);
}

TEST_F(EmitterTest, DeliveriesWaitingForTheLocalServerShowInStatusAndTray) {
    signIn();
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    uiEmitter em(*app);
    em.Emit(event::Connected{});
    const event::Waiting waiting{"localhost:3000", "Waiting for localhost:3000"};
    const event::WaitingOver over{"localhost:3000", "Stopped waiting for localhost:3000"};
    // Taken after Connected, so that only the events of the two waits are counted.
    size_t before = shell.events().size();
    em.Emit(waiting);
    // Nothing new is shown or sent, but the wait is still counted: two are now open, and it takes
    // two WaitingOver events to clear the text.
    em.Emit(waiting);  // a second one changes nothing shown
    EXPECT_EQ(app->Status().Waiting, "Waiting for localhost:3000");
    EXPECT_EQ(toJson(app->Status()).as_object().at("waiting").as_string(), "Waiting for localhost:3000");
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — Waiting for localhost:3000");
    EXPECT_EQ(shell.events().size(), before + 1);
    EXPECT_EQ(last("tunnel:info"), R"({"kind":"waiting","message":"Waiting for localhost:3000"})");

    em.Emit(over);
    // One of the two deliveries still waits, so the text stays.
    EXPECT_EQ(app->Status().Waiting, "Waiting for localhost:3000");
    em.Emit(over);
    EXPECT_EQ(app->Status().Waiting, "");
    EXPECT_EQ(toJson(app->Status()).as_object().at("waiting").as_string(), "");
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — connected");
    EXPECT_EQ(last("tunnel:info"), R"({"kind":"waiting_over","message":"Stopped waiting for localhost:3000"})");

    // A stopped run's waiting deliveries went with it.
    em.Emit(waiting);
    app->StopTunnel();
    ASSERT_TRUE(shell.waitFor("tunnel:stopped"));
    // Cleared by the stop alone, as no WaitingOver was sent for the last wait.
    EXPECT_EQ(app->Status().Waiting, "");
}

TEST_F(EmitterTest, ConnectionChangesRefreshTheTray) {
    uiEmitter em(*app);
    em.Emit(event::Connected{});
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — connected");
    em.Emit(event::Disconnected{});
    // Not running (no tunnel task here), so the tray shows stopped.
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — disconnected");
    em.Emit(event::Connected{});
    em.Emit(event::AuthExpired{});
    // auth_expired clears the flag but leaves the tray to the refresh task.
    EXPECT_FALSE(app->Status().Connected);
    // The tray still shows the earlier state here, although the status is already disconnected.
    EXPECT_EQ(tray.snapshot().tooltip, "Quillfen — connected");
}

}  // namespace

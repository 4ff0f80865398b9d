// When the desktop notifies: a table of tunnel happenings over time for the
// decision alone, then the App feeding it the tunnel's events, its settings
// switch and the tray refresh's tick, with a notifier that records.
#include "desktop/notices.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "tests/support/desktop_fixture.hpp"

using namespace quillfen;
using namespace quillfen::desktop;
using namespace std::chrono_literals;

namespace {

// One step of a case: at second `at`, something happens; `want` is the
// notice it must give (none when not set).
struct Step {
    // Only Up, Down and Tick hand `at` to the policy. With the other kinds a number in the table,
    // such as {S::End, 10}, changes nothing and just shows the reader when it happens.
    enum Kind { Start, End, On, Off, Up, Down, Answered, NoAnswer, Tick } kind;
    int at = 0;
    // Also the placeholder "" in Tick and Up steps: the fields are filled by position, so a step
    // with a `want` has to give a text first.
    std::string text;  // Down: the error; NoAnswer: the error (method POST, path /hook)
    std::optional<Notice> want;
};

Notice down(const std::string& body) { return {"Tunnel disconnected", body}; }
Notice up(const std::string& body) { return {"Tunnel reconnected", body}; }
// Method and path are fixed because run() reports every NoAnswer step as POST /hook.
Notice failedHook(const std::string& error) { return {"Delivery failed", "POST /hook — " + error}; }

// Applies one step and returns the notice it gave. Kinds whose policy call has no notice to return
// give nullopt, so a `want` on a Start or Answered step could never match.
std::optional<Notice> run(NoticePolicy& p, const Step& s) {
    // Second 0 lies 1000 s after the clock's epoch, so no step falls on a default-constructed time
    // point. The wanted texts depend on differences alone: Down at 10 and Tick at 40 is 30 s
    // either way.
    const auto at = NoticePolicy::TimePoint(std::chrono::seconds(1000 + s.at));
    switch (s.kind) {
        case Step::Start: p.runStarted(); return std::nullopt;
        case Step::End: p.runEnded(); return std::nullopt;
        case Step::On: p.setEnabled(true); return std::nullopt;
        case Step::Off: p.setEnabled(false); return std::nullopt;
        case Step::Up: return p.connected(at);
        case Step::Down: return p.disconnected(at, s.text);
        case Step::Answered: p.delivered(); return std::nullopt;
        case Step::NoAnswer: return p.failed("POST", "/hook", s.text);
        case Step::Tick: return p.tick(at);
    }
    // Each listed kind returns inside the switch; this satisfies the function's return type for a
    // value outside the enum.
    return std::nullopt;
}

}  // namespace

// The limit is 30 s inclusive, counted from the first Down of an outage. In the first case Down
// comes at 10: the tick at 39 is 29 s and silent, the one at 40 announces. The Down at 44 does not
// restart the count, so Up at 82 reports 72 s, written 1m 12s.
TEST(NoticePolicy, Table) {
    using S = Step;
    // A policy starts switched off, so a case without {S::On} expects silence. It still follows
    // what happens meanwhile, which is how an outage begun at 0 and switched on at 20 is announced
    // at 40 as 40 s long.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"an outage is announced once it lasted 30 s, once, and its end too",
         {{S::On}, {S::Start}, {S::Up, 0}, {S::Down, 10, "websocket dial: connection refused"}, {S::Tick, 39},
          {S::Tick, 40, "", down("No connection for 30s — still retrying. Last error: websocket dial: connection refused")},
          {S::Down, 44, "websocket dial: i/o timeout"}, {S::Tick, 60},
          {S::Up, 82, "", up("Connected again after 1m 12s without a connection.")},
          {S::Tick, 200}, {S::Up, 201}}},
        {"the latest error of the outage is named, and the time it really lasted",
         {{S::On}, {S::Down, 0, "a"}, {S::Down, 5, "b"},
          {S::Tick, 31, "", down("No connection for 31s — still retrying. Last error: b")}}},
        {"an outage without an error text",
         {{S::On}, {S::Down, 0, ""}, {S::Tick, 30, "", down("No connection for 30s — still retrying.")}}},
        {"a short outage says nothing, also at its end",
         {{S::On}, {S::Down, 0, "x"}, {S::Tick, 29}, {S::Up, 29}, {S::Tick, 90}}},
        {"a tunnel that never connected counts from its first failed attempt",
         {{S::On}, {S::Start}, {S::Down, 3, "x"}, {S::Down, 5, "x"}, {S::Tick, 32},
          {S::Tick, 33, "", down("No connection for 30s — still retrying. Last error: x")}}},
        {"a new outage after a reconnect is announced again",
         {{S::On}, {S::Down, 0, "x"}, {S::Tick, 30, "", down("No connection for 30s — still retrying. Last error: x")},
          {S::Up, 31, "", up("Connected again after 31s without a connection.")}, {S::Down, 100, "y"},
          {S::Tick, 131, "", down("No connection for 31s — still retrying. Last error: y")}}},
        {"stopping the tunnel ends the outage without a word",
         {{S::On}, {S::Start}, {S::Down, 0, "x"}, {S::End, 10}, {S::Tick, 40}, {S::Start, 41}, {S::Up, 42}}},
        {"stopped after the announcement: no reconnect notice for the next run",
         {{S::On}, {S::Down, 0, "x"}, {S::Tick, 30, "", down("No connection for 30s — still retrying. Last error: x")},
          {S::End, 35}, {S::Start, 36}, {S::Up, 37}}},
        {"off: nothing, and no reconnect for an outage never announced",
         {{S::Down, 0, "x"}, {S::Tick, 40}, {S::Up, 50}, {S::Answered}, {S::NoAnswer, 51, "refused"}}},
        {"switched on during an outage, it is announced at the next tick",
         {{S::Down, 0, "x"}, {S::Tick, 10}, {S::On, 20},
          {S::Tick, 40, "", down("No connection for 40s — still retrying. Last error: x")}}},
        {"switched off after the announcement: the reconnect stays quiet",
         {{S::On}, {S::Down, 0, "x"}, {S::Tick, 30, "", down("No connection for 30s — still retrying. Last error: x")},
          {S::Off, 31}, {S::Up, 40}}},
        {"the first delivery without an answer after answered ones, once per run of failures",
         {{S::On}, {S::Answered}, {S::NoAnswer, 0, "dial tcp: connection refused", failedHook("dial tcp: connection refused")},
          {S::NoAnswer, 0, "dial tcp: connection refused"}, {S::Answered}, {S::Answered},
          {S::NoAnswer, 0, "timeout", failedHook("timeout")}}},
        {"failures from the start say nothing until a delivery was answered",
         {{S::On}, {S::NoAnswer, 0, "x"}, {S::NoAnswer, 0, "x"}, {S::Answered}, {S::NoAnswer, 0, "y", failedHook("y")}}},
        {"a new run forgets the answered deliveries",
         {{S::On}, {S::Start}, {S::Answered}, {S::End}, {S::Start}, {S::NoAnswer, 0, "x"}}},
        {"a failure while off is not announced later; the next run of failures is",
         {{S::Answered}, {S::NoAnswer, 0, "x"}, {S::On}, {S::NoAnswer, 0, "x"}, {S::Answered},
          {S::NoAnswer, 0, "z", failedHook("z")}}},
        {"deliveries and the connection are followed apart",
         {{S::On}, {S::Answered}, {S::Down, 0, "x"}, {S::NoAnswer, 1, "refused", failedHook("refused")},
          {S::Tick, 30, "", down("No connection for 30s — still retrying. Last error: x")},
          {S::Up, 45, "", up("Connected again after 45s without a connection.")}, {S::NoAnswer, 46, "refused"}}},
    };
    for (const auto& c : cases) {
        // A new policy for each case, since the switch, the outage and the answered deliveries are
        // all remembered between calls.
        NoticePolicy p;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            // Steps without a `want` are checked too: nullopt demands silence. The loop goes on
            // after a mismatch, so one wrong step can make later steps of the same case fail as
            // well.
            EXPECT_EQ(run(p, c.steps[i]), c.steps[i].want) << c.name << ", step " << i;
        }
    }
}

namespace {

// Records what the App asks to show. The mutex covers both the list and the result, so a test may
// read or change them while another thread notifies.
class RecordingNotifier : public platform::Notifier {
public:
    Status notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mu_);
        // Recorded before the result is returned, so a notice that "fails" is counted as well; the
        // last test relies on this.
        seen_.push_back({title, body});
        return result_;
    }
    // Returns a copy made under the lock, so the caller can compare it while further notices
    // arrive.
    std::vector<Notice> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    // Lasts for all later calls; there is no way back to the first result within a test.
    void failWith(std::string text) {
        std::lock_guard lock(mu_);
        result_ = fail(std::move(text));
    }

private:
    mutable std::mutex mu_;
    std::vector<Notice> seen_;
    Status result_;
};

// Method and path show up in the wanted "POST /orders/7 — ..." body.
daemon::event::DeliveryRequest hookRequest() {
    return {.Method = "POST", .Path = "/orders/7", .EventID = "evt_1"};
}

// Runs a real App over the fixture's tunnel, shell and tray. A test calls startWith() first, then
// emits tunnel events and ticks the notices by hand.
class AppNotices : public quillfen::testing::DesktopFixture {
protected:
    RecordingNotifier notifier;

    // Brings the App up to a running tunnel: startup, tray, sign-in, then start. It returns void
    // because the ASSERT macros need that.
    void startWith(bool notifications) {
        auto d = deps();
        d.notifier = &notifier;
        desktop::DesktopConfig cfg;
        cfg.Notifications = notifications;
        // Nothing listens there: a replay gets no answer.
        cfg.Host = "127.0.0.1";
        cfg.Port = 1;
        app = std::make_unique<desktop::App>("11/merge", cfg, d);
        app->startup(shell);
        ASSERT_TRUE(tray.waitReady());
        signIn();
        ASSERT_TRUE(app->StartTunnel());
        // Events are emitted only once the tunnel is active, so they belong to the run just
        // started.
        ASSERT_TRUE(tunnel.waitActive());
    }

    // Opens an outage, moves the clock and ticks once. It does not end the outage: after
    // outage(29) another advance(1) makes it 30 s long. Only a Connected event or a stop closes
    // it.
    void outage(int64_t seconds) {
        tunnel.emit(daemon::event::Disconnected{.Err = Error("websocket dial: connection refused"), .RetryIn = 1s});
        advance(seconds);
        app->notices().tick();
    }
};

}  // namespace

TEST_F(AppNotices, TunnelEventsAndTheTickReachTheNotifierWhenSwitchedOn) {
    startWith(true);
    tunnel.emit(daemon::event::Connected{.Name = "n", .DaemonID = "d"});
    outage(29);
    EXPECT_TRUE(notifier.seen().empty());
    advance(1);
    app->notices().tick();
    // The second tick at the same second must add nothing, as an outage is announced once.
    app->notices().tick();
    tunnel.emit(daemon::event::Connected{.Name = "n", .DaemonID = "d"});
    // Status 500 is still an answer. Without this answered delivery the Failed event below would
    // give no notice.
    tunnel.emit(daemon::event::Delivered{.Request = hookRequest(), .StatusCode = 500});
    // A replay without an answer is the user's own doing, not the tunnel's.
    auto replay = app->ReplayDelivery("evt_1-1");
    ASSERT_TRUE(replay) << replay.error().text();
    EXPECT_TRUE(replay->Failed);
    tunnel.emit(daemon::event::Failed{.Request = hookRequest(), .Err = Error("dial tcp: connection refused")});
    // Compares the whole list in order, so an extra notice from the second tick or from the replay
    // would fail here too.
    EXPECT_EQ(notifier.seen(),
              (std::vector<Notice>{
                  {"Tunnel disconnected",
                   "No connection for 30s — still retrying. Last error: websocket dial: connection refused"},
                  {"Tunnel reconnected", "Connected again after 30s without a connection."},
                  {"Delivery failed", "POST /orders/7 — dial tcp: connection refused"},
              }));
    // The page still hears every event as before.
    EXPECT_EQ(shell.count("tunnel:disconnected"), 1u);
    // Three are the delivered one, the replayed one and the failed one: the replay reaches the
    // page although it gave no notice.
    EXPECT_EQ(shell.count("tunnel:delivery"), 3u);
}

TEST_F(AppNotices, TheSettingsSwitchTurnsThemOnAndOff) {
    startWith(false);
    // Well past 30 s, so the silence comes from the switch and not from a short outage.
    outage(60);
    EXPECT_TRUE(notifier.seen().empty());

    // SetConfig takes the whole record, so the current one is read and a single field changed; a
    // fresh record would reset the others.
    auto cfg = app->GetConfig();
    cfg.Notifications = true;
    ASSERT_TRUE(app->SetConfig(cfg));
    EXPECT_TRUE(app->GetConfig().Notifications);
    EXPECT_TRUE(desktop::loadDesktopConfig().Notifications);
    // The outage under way is announced at the next tick.
    app->notices().tick();
    ASSERT_EQ(notifier.seen().size(), 1u);
    // 60 s is written "1m 0s": the seconds stay even when they are zero.
    EXPECT_EQ(notifier.seen()[0].Body,
              "No connection for 1m 0s — still retrying. Last error: websocket dial: connection refused");

    cfg.Notifications = false;
    ASSERT_TRUE(app->SetConfig(cfg));
    // Ends the announced outage while switched off. Neither this reconnect nor the 120 s outage
    // after it may add to the one notice.
    tunnel.emit(daemon::event::Connected{.Name = "n", .DaemonID = "d"});
    outage(120);
    EXPECT_EQ(notifier.seen().size(), 1u);
}

TEST_F(AppNotices, StoppingTheTunnelIsNoOutageAndAFailingNotifierChangesNothing) {
    startWith(true);
    notifier.failWith("no session bus");
    tunnel.emit(daemon::event::Disconnected{.Err = Error("read: EOF"), .RetryIn = 1s});
    ASSERT_TRUE(app->StopTunnel());
    ASSERT_TRUE(tunnel.waitIdle());
    // The stop has to be through before the clock moves, or the tick could still meet an open
    // outage of 120 s.
    ASSERT_TRUE(shell.waitFor("tunnel:stopped"));
    advance(120);
    app->notices().tick();
    EXPECT_TRUE(notifier.seen().empty());

    // A notice the platform cannot show is dropped; the tunnel goes on.
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    outage(30);
    // The notifier refuses it, but the attempt is recorded.
    ASSERT_EQ(notifier.seen().size(), 1u);
    tunnel.emit(daemon::event::Connected{.Name = "n", .DaemonID = "d"});
    // The reconnect notice is tried although the first one failed, so an outage counts as
    // announced even when its notice could not be shown.
    EXPECT_EQ(notifier.seen().size(), 2u);
    EXPECT_TRUE(app->Status().Connected);
}

/*
 * Runs the reconnect supervisor against scripted sessions, token checks and sleeps, so that
 * backoff, token refresh and credential reload can be checked without a network or real waiting.
 * Each test fills a Harness, calls run(), which hands the hooks to Run, and then compares the
 * recorded events, waits and tokens. The hooks work on the Harness itself and use up its queues as
 * the supervisor calls them, so each run gets a new Harness. A session that finds no scripted
 * error left requests the stop, which lets a run end with success.
 */
#include "daemon/supervisor.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

using namespace quillfen;
using namespace quillfen::daemon;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Keeps a copy of each event in arrival order. Call trace() or read events only after the run has
// returned, because the lock covers just the append.
struct RecordingEmitter : Emitter {
    std::mutex mu;
    std::vector<Event> events;
    void Emit(const Event& ev) override {
        std::lock_guard lock(mu);
        events.push_back(ev);
    }
    // "kind" or "kind:message" for every event, for exact sequence checks.
    std::vector<std::string> trace() {
        std::vector<std::string> out;
        for (const auto& e : events) {
            std::string line(kindOf(e));
            if (const auto* info = std::get_if<event::Info>(&e)) line += ":" + info->Message;
            // Dividing one duration by another gives a plain count, so a delay of 4s is written as
            // "disconnected:4s".
            if (const auto* d = std::get_if<event::Disconnected>(&e)) line += ":" + std::to_string(d->RetryIn / 1s) + "s";
            out.push_back(line);
        }
        return out;
    }
};

// Put before a scripted error, this makes the session emit Connected first. The hook cuts it off
// again, so "connected|read: EOF" ends with the error "read: EOF".
const std::string kConnected = "connected|";

// Drives a run with scripted sessions, token checks and a clock that never
// waits. When the script of sessions is used up the run is cancelled.
struct Harness {
    // Shared by both sides of a run: Run gets its token, and the session hook requests the stop
    // once the script is used up.
    StopSource stop;
    RecordingEmitter emitter;
    std::deque<std::string> sessionErrors;    // what each session ends with; a leading
                                              // kConnected: the session got through first
    std::deque<Status> tokenChecks;           // results of ensureFreshToken; empty: success
    std::vector<std::chrono::nanoseconds> sleeps;
    std::optional<size_t> cancelOnSleep;      // the n-th sleep (from 1) reports cancellation
    std::vector<std::string> tokensSeen;      // the access token of each session
    std::vector<SessionParams> paramsSeen;
    std::optional<Credentials> fileOnDisk;    // what a reload finds
    int loads = 0;

    RunHooks hooks() {
        RunHooks h;
        h.session = [this](RunContext& ctx, const SessionParams& p, Credentials& c, const Config&,
                           Emitter& em) -> asio::awaitable<Error> {
            // Recorded before the script is consulted, so tokensSeen and paramsSeen also count the
            // last session, the one that only cancels.
            tokensSeen.push_back(c.AccessToken);
            paramsSeen.push_back(p);
            if (sessionErrors.empty()) {
                // Request the stop first and then wait until the context reports it. The error
                // returned afterwards therefore reaches the supervisor with cancellation already
                // in effect, and it adds no "disconnected" event to the trace.
                stop.requestStop();
                co_await ctx.cancellation().wait();
                co_return Error("read: use of closed network connection");
            }
            std::string text = sessionErrors.front();
            sessionErrors.pop_front();
            if (text.starts_with(kConnected)) {
                text.erase(0, kConnected.size());
                // The only sign of a successful connection that the hook gives, since the prefix
                // is gone from the returned error. It goes through the emitter passed in, where
                // the supervisor can notice it.
                em.Emit(event::Connected{});
            }
            co_return Error(text);
        };
        // Leaves the credentials untouched even when it reports success, so a refresh in these
        // tests keeps the old access token. A different token can reach a session only through
        // loadCredentials.
        h.ensureFreshToken = [this](Credentials&) -> Status {
            if (tokenChecks.empty()) return {};
            Status s = tokenChecks.front();
            tokenChecks.pop_front();
            return s;
        };
        h.loadCredentials = [this]() -> Result<Credentials> {
            // Counted before the file is looked at, so failed reloads are included.
            ++loads;
            if (!fileOnDisk) return fail("open credentials.json: No such file or directory");
            return *fileOnDisk;
        };
        h.sleep = [this](RunContext&, std::chrono::nanoseconds d) -> asio::awaitable<bool> {
            // Recorded before the comparison, which makes sleeps.size() the number of the current
            // sleep, counted from 1. With cancelOnSleep = 2 the second call returns true, meaning
            // cancelled, and its duration is still in the list.
            sleeps.push_back(d);
            co_return cancelOnSleep && *cancelOnSleep == sleeps.size();
        };
        h.hostname = [] { return std::string("test-host"); };
        return h;
    }

    Status run(Config cfg, Credentials creds = {}) {
        // A recognisable default, so tests can tell the starting token from one that came with a
        // reload.
        if (creds.AccessToken.empty()) creds.AccessToken = "tok-1";
        return Run(stop.token(), creds, emitter, std::move(cfg), hooks());
    }
};

// serviceMode decides what a lasting authentication failure does: without it the run ends with an
// error, with it the supervisor waits, reloads the credentials and tries again.
Config baseConfig(bool serviceMode = false) {
    Config cfg;
    cfg.ServerURL = "http://127.0.0.1:8787";
    cfg.Host = "localhost";
    cfg.Port = 3000;
    cfg.ServiceMode = serviceMode;
    return cfg;
}

// Recognised by isAuthError, so a session ending with it leads to a token refresh instead of the
// ordinary backoff.
const std::string kRefused = "auth rejected: auth_failed - token expired";

}  // namespace

TEST(Backoff, DoublesFromOneSecondAndCapsAtSixty) {
    // Pairs of failure count and seconds. The wait is 2^(n-1), so n=6 gives 32, while n=7 would
    // give 64 and is cut to 60. The count of 2^40 checks that a huge n still gives the cap.
    const std::vector<std::pair<long long, long long>> cases = {
        {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {6, 32}, {7, 60}, {8, 60}, {100, 60}, {1LL << 40, 60}};
    for (auto [n, secs] : cases) EXPECT_EQ(backoff(n), std::chrono::seconds(secs)) << "n=" << n;
}

TEST(IsAuthError, LooksForTheTwoMarkers) {
    // This text lacks "auth_failed" and the next one lacks "auth rejected", so either marker is
    // enough by itself.
    EXPECT_TRUE(isAuthError(Error("auth rejected: forbidden - nope")));
    EXPECT_TRUE(isAuthError(Error("read: websocket: close 1008 (policy violation): auth_failed")));
    // Matching is case-sensitive: this spelling counts as an ordinary failure.
    EXPECT_FALSE(isAuthError(Error("read: Auth_Failed")));
    EXPECT_FALSE(isAuthError(Error("websocket dial: connection refused")));
}

TEST(Supervisor, ConsecutiveFailuresBackOffAndCapAtSixty) {
    Harness h;
    // Eight failures reach the cap twice. The ninth session finds the script empty and cancels, so
    // there are eight waits and the run still succeeds.
    for (int i = 0; i < 8; ++i) h.sessionErrors.push_back("websocket dial: connection refused");
    ASSERT_TRUE(h.run(baseConfig()));
    const std::vector<std::string> want = {"disconnected:1s",  "disconnected:2s",  "disconnected:4s",
                                           "disconnected:8s",  "disconnected:16s", "disconnected:32s",
                                           "disconnected:60s", "disconnected:60s"};
    EXPECT_EQ(h.emitter.trace(), want);
    ASSERT_EQ(h.sleeps.size(), 8u);
    EXPECT_EQ(h.sleeps[6], 60s);
    const auto& first = std::get<event::Disconnected>(h.emitter.events[0]);
    ASSERT_TRUE(first.Err.has_value());
    EXPECT_EQ(first.Err->text(), "websocket dial: connection refused");
}

// A laptop waking up or a Wi-Fi blip after a healthy tunnel must not inherit
// the waits of failures long past: a session that reached "connected" starts
// the count again, while failed dials in a row keep doubling.
TEST(Supervisor, ASessionThatConnectedStartsTheBackoffCountAgain) {
    Harness h;
    for (int i = 0; i < 7; ++i) h.sessionErrors.push_back("websocket dial: connection refused");
    // The end of a connected session counts as failure number one, not zero: it waits 1s, and a
    // failed dial right after it waits 2s.
    for (int i = 0; i < 3; ++i) h.sessionErrors.push_back(kConnected + "read: EOF");
    h.sessionErrors.push_back("websocket dial: connection refused");
    h.sessionErrors.push_back("websocket dial: connection refused");
    h.sessionErrors.push_back(kConnected + "read: i/o timeout");
    ASSERT_TRUE(h.run(baseConfig()));
    std::vector<std::string> secs;
    for (auto d : h.sleeps) secs.push_back(std::to_string(d / 1s));
    EXPECT_EQ(secs, (std::vector<std::string>{"1", "2", "4", "8", "16", "32", "60",  // dials in a row
                                              "1", "1", "1",                          // each after a healthy session
                                              "2", "4",                               // failed dials after it
                                              "1"}));
}

TEST(Supervisor, CancelDuringBackoffReturnsAtOnceWithoutFurtherEvents) {
    Harness h;
    h.sessionErrors = {"read: EOF", "read: EOF", "read: EOF"};
    // The third scripted error stays unused: the second sleep reports cancellation and no further
    // session starts. The event goes out before the sleep, so "disconnected:2s" is still in the
    // trace.
    h.cancelOnSleep = 2;
    ASSERT_TRUE(h.run(baseConfig()));
    EXPECT_EQ(h.emitter.trace(), (std::vector<std::string>{"disconnected:1s", "disconnected:2s"}));
    EXPECT_EQ(h.tokensSeen.size(), 2u);
}

TEST(Supervisor, RefusedRefreshedRefusedAgainEndsTheRun) {
    Harness h;
    // The first refusal leads to a refresh and an immediate new session, the second ends the run.
    // Neither goes through a sleep.
    h.sessionErrors = {kRefused, kRefused};
    Status s = h.run(baseConfig(false));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "authentication failed after token refresh.\nRun 'qf login' to re-authenticate.");
    EXPECT_EQ(h.emitter.trace(), (std::vector<std::string>{"auth_refreshing", "auth_refreshed", "auth_expired"}));
    EXPECT_TRUE(h.sleeps.empty());
}

TEST(Supervisor, RefreshedOnceFlagSurvivesOrdinaryFailuresInBetween) {
    Harness h;
    // The two dropped sessions do not clear the memory of the earlier refresh. Their waits of 1s
    // and 2s also show that the first refusal did not add to the backoff count.
    h.sessionErrors = {kRefused, "read: EOF", "read: EOF", kRefused};
    Status s = h.run(baseConfig(false));
    ASSERT_FALSE(s);
    EXPECT_EQ(h.emitter.trace(), (std::vector<std::string>{"auth_refreshing", "auth_refreshed", "disconnected:1s",
                                                           "disconnected:2s", "auth_expired"}));
}

TEST(Supervisor, ServiceModeWaitsAMinuteAndReloadsCredentials) {
    Harness h;
    // The same two refusals that end a run outside service mode. Here four sessions follow one
    // another: two refused with "tok-1", then, after the wait and the reload, one dropped and one
    // cancelling, both with the token from the file.
    h.sessionErrors = {kRefused, kRefused, "read: EOF"};
    Credentials fresh;
    fresh.AccessToken = "tok-from-file";
    h.fileOnDisk = fresh;
    ASSERT_TRUE(h.run(baseConfig(true)));
    EXPECT_EQ(h.emitter.trace(),
              (std::vector<std::string>{"auth_refreshing", "auth_refreshed",
                                        "info:authentication failed after refresh, retrying in 60s...",
                                        "disconnected:1s"}));
    ASSERT_GE(h.sleeps.size(), 1u);
    EXPECT_EQ(h.sleeps[0], 60s);
    EXPECT_EQ(h.loads, 1);
    EXPECT_EQ(h.tokensSeen, (std::vector<std::string>{"tok-1", "tok-1", "tok-from-file", "tok-from-file"}));
}

TEST(Supervisor, FailedRefreshEndsTheRunWithTheRefreshError) {
    Harness h;
    h.sessionErrors = {"read: websocket: close 1008 (policy violation): auth_failed"};
    // The success answers the check before the first session, the failure answers the refresh
    // after the refusal.
    h.tokenChecks = {Status{}, fail("refresh failed with status 401")};
    Status s = h.run(baseConfig(false));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(),
              "session expired: refresh failed with status 401\nRun 'qf login' to re-authenticate.");
    // The cause stays reachable as the inner error, so callers need not take it out of the message
    // text.
    ASSERT_NE(s.error().inner(), nullptr);
    EXPECT_EQ(s.error().inner()->text(), "refresh failed with status 401");
    EXPECT_EQ(h.emitter.trace(), (std::vector<std::string>{"auth_refreshing", "auth_expired"}));
}

TEST(Supervisor, FailedRefreshInServiceModeRetriesAfterTheWaitWithFreshCounters) {
    Harness h;
    h.sessionErrors = {kRefused, kRefused, "read: EOF"};
    // One check before the first session and one for each refusal. After the wait the second
    // refusal tries a refresh again instead of giving up at once.
    h.tokenChecks = {Status{}, fail("no refresh token available"), fail("no refresh token available")};
    // The reload fails: the old record stays.
    ASSERT_TRUE(h.run(baseConfig(true)));
    EXPECT_EQ(h.emitter.trace(),
              (std::vector<std::string>{"auth_refreshing", "info:session expired, retrying in 60s...",
                                        "auth_refreshing", "info:session expired, retrying in 60s...",
                                        "disconnected:1s"}));
    EXPECT_EQ(h.loads, 2);
    EXPECT_EQ(h.tokensSeen.back(), "tok-1");
}

// Outside service mode a failed first check ends the run before any session or event. In service
// mode it is only reported, and a session is tried with the token at hand.
TEST(Supervisor, FirstTokenCheckFailure) {
    {
        Harness h;
        h.tokenChecks = {fail("no refresh token available")};
        Status s = h.run(baseConfig(false));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(),
                  "authentication failed: no refresh token available\nRun 'qf login' to re-authenticate.");
        EXPECT_TRUE(h.emitter.events.empty());
        EXPECT_TRUE(h.tokensSeen.empty());
    }
    {
        Harness h;
        h.tokenChecks = {fail("no refresh token available")};
        ASSERT_TRUE(h.run(baseConfig(true)));
        EXPECT_EQ(h.emitter.trace(),
                  (std::vector<std::string>{
                      "info:authentication failed: no refresh token available -- will retry on reconnect"}));
        EXPECT_EQ(h.tokensSeen.size(), 1u);
    }
}

TEST(Supervisor, PreparationPicksServerNameAndLocalTarget) {
    struct Case {
        std::string cfgServer, credsServer, endpoints, name, wantURL, wantName;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8787/api", "", "", "box", "ws://127.0.0.1:8787/v1/tunnel/connect", "box"},
        {"", "https://relay.example:9443", "payments", "", "wss://relay.example:9443/v1/tunnel/connect?endpoints=payments",
         "test-host"},
        {"", "", "", "", std::string("wss://") + (std::string(defaultServerURL).substr(8)) + "/v1/tunnel/connect",
         "test-host"},
    };
    for (const auto& c : cases) {
        Harness h;
        Config cfg = baseConfig();
        cfg.ServerURL = c.cfgServer;
        cfg.Endpoints = c.endpoints;
        cfg.Name = c.name;
        cfg.Host = "127.0.0.1";
        cfg.Port = 4000;
        Credentials creds;
        creds.ServerURL = c.credsServer;
        ASSERT_TRUE(h.run(cfg, creds));
        // With no scripted errors the first session cancels the run, so there is exactly one set
        // of parameters to compare.
        ASSERT_EQ(h.paramsSeen.size(), 1u);
        EXPECT_EQ(h.paramsSeen[0].tunnelURL, c.wantURL);
        EXPECT_EQ(h.paramsSeen[0].name, c.wantName);
        EXPECT_EQ(h.paramsSeen[0].localBaseURL, "http://127.0.0.1:4000");
    }
}

TEST(Supervisor, UnparsableServerURLFailsBeforeAnyEvent) {
    Harness h;
    Config cfg = baseConfig();
    // The bracket around the IPv6 host is never closed, so the URL cannot be parsed.
    cfg.ServerURL = "http://[::1";
    Status s = h.run(cfg);
    ASSERT_FALSE(s);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // parser's own wording after the prefix is left open.
    EXPECT_EQ(s.error().text().rfind("parse server URL: ", 0), 0u) << s.error().text();
    EXPECT_TRUE(h.emitter.events.empty());
}

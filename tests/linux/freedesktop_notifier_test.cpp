// Desktop notifications on Linux against a notification server of the test's
// own on a private session bus: what a Notify call carries, the body's markup
// escaped only for a server that reads markup, the order of several, and the
// failures (no bus, no service, a refusal, a service that hangs), after
// which notifications work again; and the desktop App's notice of a failing
// delivery arriving there.
#include <gtest/gtest.h>

#ifdef QUILLFEN_NO_NOTIFY_LINUX
TEST(FreedesktopNotifier, NeedsGio) { GTEST_SKIP() << "built without GIO"; }
#else

#include "platform/linux/freedesktop_notifier.hpp"

#include "tests/linux/notification_server.hpp"
#include "tests/support/desktop_fixture.hpp"
#include "tests/support/session_bus.hpp"

using namespace quillfen;
using namespace std::chrono_literals;
using platform::xdg::FreedesktopNotifier;
using quillfen::testing::NotificationServer;
using quillfen::testing::SessionBus;

namespace {

// An upper bound, not a delay: waitForCalls returns as soon as enough calls are in, so the full 20
// seconds pass only when something is missing.
constexpr auto kLimit = 20s;

// Gives each test a bus of its own, so no name owner or recorded call carries over from one test
// to the next. Servers and notifiers are locals of the test bodies and are gone before the fixture
// lets go of the bus.
class FreedesktopNotifierTest : public ::testing::Test {
protected:
    std::unique_ptr<SessionBus> bus;

    void SetUp() override {
        std::string whyNot;
        bus = SessionBus::start(whyNot);
        // A skip in SetUp keeps the test body from running, so the bodies and helpers use bus
        // without checking it.
        if (!bus) GTEST_SKIP() << whyNot;
    }

    // Records a failed start with EXPECT, because ASSERT cannot be used in a function that returns
    // a value. The caller gets null in that case and must assert on the pointer before using it.
    std::unique_ptr<NotificationServer> server(NotificationServer::Options options = {}) {
        std::string whyNot;
        auto s = NotificationServer::start(bus->address(), options, whyNot);
        EXPECT_TRUE(s) << whyNot;
        return s;
    }

    FreedesktopNotifier::Options on(const std::string& address) {
        FreedesktopNotifier::Options o;
        o.busAddress = address;
        return o;
    }
};

}  // namespace

TEST_F(FreedesktopNotifierTest, SendsTitleBodyIconAndDesktopEntry) {
    auto s = server();
    ASSERT_TRUE(s);
    FreedesktopNotifier notifier(on(bus->address()));
    // The body mixes three probes: a character outside ASCII that must survive, markup characters
    // that must not be escaped here, and a last byte that is not valid UTF-8.
    ASSERT_TRUE(notifier.notify("Tunnel disconnected",
                                "No connection for 30s — still retrying. Last error: <html> & \xff"));
    // An accepted notify says only that the text was queued. Whether it was delivered comes from
    // drain, which is also where the failure test below finds its errors.
    auto done = notifier.drain(kLimit);
    ASSERT_TRUE(done) << done.error().text();

    auto calls = s->waitForCalls(1, kLimit);
    // waitForCalls returns whatever it has when the time is up, so the size must be asserted
    // before calls[0] is read.
    ASSERT_EQ(calls.size(), 1u);
    const auto& c = calls[0];
    EXPECT_EQ(c.appName, "Quillfen Desktop");
    EXPECT_EQ(c.replacesId, 0u);
    EXPECT_EQ(c.icon, "quillfen-desktop");
    EXPECT_EQ(c.summary, "Tunnel disconnected");
    // Plain text for a server without markup; a byte that is not UTF-8 is
    // U+FFFD, since D-Bus carries only UTF-8.
    EXPECT_EQ(c.body, "No connection for 30s — still retrying. Last error: <html> & \xef\xbf\xbd");
    EXPECT_TRUE(c.actions.empty());
    // The values are in GVariant's printed form with types, hence the inner quotes around the
    // string and the word byte before the number. Comparing the whole map makes an unexpected
    // extra hint fail as well.
    EXPECT_EQ(c.hints, (std::map<std::string, std::string>{{"desktop-entry", "'quillfen-desktop'"},
                                                           {"urgency", "byte 0x01"}}));
    EXPECT_EQ(c.timeout, -1);
}

TEST_F(FreedesktopNotifierTest, EscapesTheBodyForAServerThatReadsMarkupAndKeepsTheOrder) {
    // With this option the server lists body-markup among its capabilities, which is all that
    // differs from the test above.
    auto s = server({.bodyMarkup = true});
    ASSERT_TRUE(s);
    FreedesktopNotifier notifier(on(bus->address()));
    ASSERT_TRUE(notifier.notify("Delivery failed", "POST /a?x=1&y=<2> — refused"));
    ASSERT_TRUE(notifier.notify("Tunnel disconnected", "second"));
    ASSERT_TRUE(notifier.notify("Tunnel reconnected", "third"));
    ASSERT_TRUE(notifier.drain(kLimit));
    auto calls = s->waitForCalls(3, kLimit);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].summary, "Delivery failed");
    EXPECT_EQ(calls[0].body, "POST /a?x=1&amp;y=&lt;2&gt; — refused");
    EXPECT_EQ(calls[1].body, "second");
    EXPECT_EQ(calls[2].summary, "Tunnel reconnected");
}

TEST_F(FreedesktopNotifierTest, FailuresAreReportedAndTheNextNotificationStillGoesOut) {
    {
        // No bus at that address.
        FreedesktopNotifier notifier(on("unix:path=/nonexistent/quillfen-test-bus"));
        // Accepted even though nothing listens at the address; the connection error appears only
        // in drain.
        ASSERT_TRUE(notifier.notify("t", "b"));
        auto done = notifier.drain(kLimit);
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().text().starts_with("notifications: no session bus: ")) << done.error().text();
    }

    // One notifier serves all three cases, so the last one shows that two failures in a row leave
    // it usable.
    FreedesktopNotifier notifier(on(bus->address()));
    struct Case {
        const char* name;
        bool serve;
        NotificationServer::Options options;
        const char* errorHolds;  // empty: success
    } cases[] = {
        {"nobody owns the service's name", false, {}, "org.freedesktop.Notifications"},
        {"the service refuses", true, {.refuse = true}, "notifications are off"},
        {"the service takes it", true, {}, ""},
    };
    for (const auto& c : cases) {
        // The server lives for one pass of the loop. Its destructor leaves the bus and gives the
        // name up, so the next case starts with the name free. In the first case s is null, which
        // is why only the success branch touches it.
        auto s = c.serve ? server(c.options) : nullptr;
        ASSERT_TRUE(notifier.notify("Delivery failed", c.name)) << c.name;
        // Each drain must report this case's outcome alone: the third has to succeed although the
        // second has just failed.
        auto done = notifier.drain(kLimit);
        if (*c.errorHolds == '\0') {
            EXPECT_TRUE(done) << c.name << ": " << done.error().text();
            ASSERT_EQ(s->waitForCalls(1, kLimit).size(), 1u) << c.name;
        } else {
            ASSERT_FALSE(done) << c.name;
            EXPECT_TRUE(done.error().text().starts_with("notifications: ")) << done.error().text();
            // The rest of the text must carry the cause; for the refusal that is the server's own
            // message, "notifications are off".
            EXPECT_NE(done.error().text().find(c.errorHolds), std::string::npos) << done.error().text();
        }
    }
}

TEST_F(FreedesktopNotifierTest, AServiceThatHangsHoldsUpNoCaller) {
    auto s = server({.hold = true});
    ASSERT_TRUE(s);
    auto options = on(bus->address());
    options.callTimeout = 120s;  // the test answers; the time-out never comes
    FreedesktopNotifier notifier(options);
    ASSERT_TRUE(notifier.notify("first", "answered late"));
    // The first call is under way and unanswered; every further call returns
    // at once, queued, up to the limit.
    ASSERT_EQ(s->waitForCalls(1, kLimit).size(), 1u);
    // The call under way no longer counts as waiting, so exactly kMostWaiting more fit. This is
    // why the test first waits for the server to have received "first"; until then it could still
    // take up a place.
    for (size_t i = 0; i < FreedesktopNotifier::kMostWaiting; ++i) {
        ASSERT_TRUE(notifier.notify("queued", std::to_string(i))) << i;
    }
    // Over the limit the call fails at once and its text is dropped, as the last body checked
    // below confirms.
    auto refused = notifier.notify("one too many", "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "notifications: too many waiting to be shown");
    // With work outstanding and no time to wait, drain reports failure instead of blocking.
    EXPECT_FALSE(notifier.drain(0ms));

    // Answered one by one, they all arrive in order.
    for (size_t n = 2; n <= FreedesktopNotifier::kMostWaiting + 1; ++n) {
        // Each release answers the one held call, which lets the notifier send the next. Waiting
        // for call n before the next release matters, since a release with nothing held does
        // nothing. With n = 2, "first" is answered and the body "0" arrives.
        s->release();
        ASSERT_EQ(s->waitForCalls(n, kLimit).size(), n);
    }
    // Answers the last call; without this drain would wait until its limit and fail.
    s->release();
    ASSERT_TRUE(notifier.drain(kLimit));
    auto calls = s->waitForCalls(FreedesktopNotifier::kMostWaiting + 1, kLimit);
    ASSERT_EQ(calls.size(), FreedesktopNotifier::kMostWaiting + 1);
    // The queued bodies count from 0, so the last accepted one is kMostWaiting - 1.
    EXPECT_EQ(calls.back().body, std::to_string(FreedesktopNotifier::kMostWaiting - 1));
}

namespace {

class AppOverDBus : public quillfen::testing::DesktopFixture {};

}  // namespace

TEST_F(AppOverDBus, TheFirstFailingDeliveryReachesTheNotificationServer) {
    std::string whyNot;
    auto bus = SessionBus::start(whyNot);
    if (!bus) GTEST_SKIP() << whyNot;
    auto server = NotificationServer::start(bus->address(), {}, whyNot);
    ASSERT_TRUE(server) << whyNot;
    FreedesktopNotifier::Options options;
    options.busAddress = bus->address();
    FreedesktopNotifier notifier(options);

    auto d = deps();
    d.notifier = &notifier;
    desktop::DesktopConfig cfg;
    cfg.Notifications = true;
    app = std::make_unique<desktop::App>("11/merge", cfg, d);
    app->startup(shell);
    signIn();
    ASSERT_TRUE(app->StartTunnel());
    ASSERT_TRUE(tunnel.waitActive());
    const daemon::event::DeliveryRequest request{.Method = "POST", .Path = "/orders/7", .EventID = "evt_1"};
    // A successful delivery comes first and must cause no notification: the first call the server
    // sees has to be the failure. Both events still count in the history, hence the two entries
    // checked at the end.
    tunnel.emit(daemon::event::Delivered{.Request = request, .StatusCode = 200});
    tunnel.emit(daemon::event::Failed{.Request = request, .Err = Error("dial tcp 127.0.0.1:3000: connection refused")});

    auto calls = server->waitForCalls(1, kLimit);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Delivery failed");
    EXPECT_EQ(calls[0].body, "POST /orders/7 — dial tcp 127.0.0.1:3000: connection refused");
    EXPECT_EQ(calls[0].appName, "Quillfen Desktop");
    // The entry is in the history as before.
    EXPECT_EQ(app->RecentDeliveries(0).size(), 2u);
    tunnel.release();
    // The app is a fixture member and would outlive the notifier, a local it holds a pointer to,
    // so it is destroyed here first.
    app.reset();
}

#endif

// The GTK window shell in this process, in a private X server, with a test
// page of its own and a small bound table: calls and their answers, errors,
// events, calls running at once off the GTK thread, the hooks, and refused
// navigation.
#include <gtest/gtest.h>

#ifdef QUILLFEN_NO_LINUX_SHELL
TEST(GtkShell, NeedsGtkAndWebKit) { GTEST_SKIP() << "built without GTK 3 / WebKitGTK 4.1"; }
#else

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/gtk_shell.hpp"
#include "tests/support/graphical_session.hpp"
#include "tests/support/http_test_server.hpp"

using namespace quillfen;
using namespace std::chrono_literals;
using platform::PageAsset;
using platform::gtk::GtkShell;

namespace {

// The inline script sets a flag that the test expects to stay unset. The deferred script runs
// after parsing, so document.body exists when it reads the colour and adds the frame.
const char kIndex[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test page</title>
<link rel="stylesheet" href="/style.css">
<script>window.inlineRan = true;</script>
<script src="/test.js" defer></script>
</head><body></body></html>)";

// An unusual colour, so that finding it as the computed style proves the stylesheet was fetched
// and applied.
const char kStyle[] = "body { color: rgb(1, 2, 3); }";

// NAV_URL is replaced by the loopback server's address.
const char kScript[] = R"JS(
(async () => {
  const App = window.quillfen.App;
  const results = {};
  try {
    results.operations = Object.keys(App);
    results.inlineRan = window.inlineRan === true;
    results.color = getComputedStyle(document.body).color;
    results.echo = await App.Echo("a", 1, { x: [true, null] }, "</script>\u2028<&>");
    try {
      await App.Fail();
      results.fail = "resolved";
    } catch (e) {
      results.fail = e;
    }
    const got = [];
    const off = window.quillfen.events.on("test:event", (p) => got.push(p));
    window.quillfen.events.on("test:event", () => got.push("second"));
    await App.Emit("test:event", 1);
    off();
    await App.Emit("test:event", 2);
    await App.Emit("test:other", 3);
    results.events = got;
    // Two calls at once: the first returns only after the second has run.
    const blocked = App.Block();
    results.release = await App.Release();
    results.block = await blocked;
    try {
      window.quillfen.App.Echo = null;
    } catch (e) {}
    results.echoAfterOverwrite = typeof window.quillfen.App.Echo;
  } catch (e) {
    results.error = String(e);
  }
  await App.Report(results);
  // Leaving the packaged page is refused; the page stays and keeps running.
  location.href = "NAV_URL/main";
  window.open("NAV_URL/popup");
  const frame = document.createElement("iframe");
  frame.src = "NAV_URL/frame";
  document.body.appendChild(frame);
  await App.Attempted(location.href);
})();
)JS";

// Holds the page's files in memory. The pointers that find hands out lead into assets_, so the
// object must outlive the shell that asks for them; the test declares it first for that reason.
class TestPage {
public:
    explicit TestPage(const std::string& navUrl) {
        script_ = kScript;
        // Replaces every occurrence, 7 being the length of the placeholder. The loop ends only
        // because the address does not itself contain the placeholder.
        for (size_t at; (at = script_.find("NAV_URL")) != std::string::npos;) script_.replace(at, 7, navUrl);
        assets_ = {
            {"/index.html", {"/index.html", "text/html; charset=utf-8", kIndex}},
            {"/style.css", {"/style.css", "text/css; charset=utf-8", kStyle}},
            {"/test.js", {"/test.js", "text/javascript; charset=utf-8", script_}},
        };
    }
    // The bare root is the index page, and an unknown path gives null.
    const PageAsset* find(std::string_view path) const {
        if (path == "/") path = "/index.html";
        auto it = assets_.find(std::string(path));
        return it == assets_.end() ? nullptr : &it->second;
    }

private:
    std::string script_;
    std::map<std::string, PageAsset> assets_;
};

// What the bound table and the hooks saw.
struct Seen {
    // Guards what the bound calls write, since they may run at the same time on different threads.
    // The condition variable is signalled when released turns true.
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    bool startupDone = false;
    bool callBeforeStartup = false;
    bool shutdownRan = false;
    std::thread::id startupThread;
    std::set<std::thread::id> callThreads;
    json::value report;
    std::string attemptedHref;
};

}  // namespace

// The page's script drives this test. It makes the calls, hands its findings over with Report,
// tries to leave, and then calls Attempted, which schedules the end of the run. Nearly all checks
// come after run has returned.
TEST(GtkShell, ServesThePageAnswersCallsAndEventsAndRefusesToLeave) {
    std::string whyNot;
    auto session = quillfen::testing::GraphicalSession::start(whyNot);
    if (!session) GTEST_SKIP() << whyNot;

    // Answers any request, so a navigation that got through would succeed and be counted.
    quillfen::testing::HttpTestServer elsewhere([](const quillfen::testing::TestHttpRequest&) {
        return quillfen::testing::TestHttpReply{.body = "<p>elsewhere</p>"};
    });
    TestPage page(elsewhere.url(""));
    Seen seen;
    // The binding's functions need the shell, but the shell is built from the binding. The pointer
    // closes the circle and is set before run, so before the page can call anything.
    GtkShell* shellPtr = nullptr;
    std::thread quitter;

    platform::Binding binding;
    binding.operations = {"Echo", "Fail", "Emit", "Block", "Release", "Report", "Attempted"};
    binding.call = [&](std::string_view op, const json::array& args) -> Result<json::value> {
        {
            // This lock ends with its block, before the operations below take the same mutex; it
            // is not recursive, so holding it longer would deadlock them.
            std::lock_guard lock(seen.mu);
            seen.callThreads.insert(std::this_thread::get_id());
            if (!seen.startupDone) seen.callBeforeStartup = true;
        }
        if (op == "Echo") return json::value(args);
        // Markup characters and quotes show that an error text reaches the page unchanged.
        if (op == "Fail") return fail("it failed: <&> \"quoted\"");
        if (op == "Emit") {
            int64_t n = args.at(1).as_int64();
            shellPtr->emitEvent(std::string(args.at(0).as_string()),
                                R"({"n":)" + std::to_string(n) + R"(,"text":"</script>\u2028"})");
            return json::value(nullptr);
        }
        if (op == "Block") {
            std::unique_lock lock(seen.mu);
            // The wait gives up the mutex, so Release can take it, and the predicate covers a
            // Release that came first. If calls ran one after another, Release would never start
            // and this would fail after 30 seconds, well before the watchdog's 90.
            if (!seen.cv.wait_for(lock, 30s, [&] { return seen.released; })) return fail("never released");
            return json::value("unblocked");
        }
        if (op == "Release") {
            std::lock_guard lock(seen.mu);
            seen.released = true;
            seen.cv.notify_all();
            return json::value("released");
        }
        // Called before the page tries to leave, so the results are kept even if a navigation
        // destroys the page.
        if (op == "Report") {
            std::lock_guard lock(seen.mu);
            seen.report = args.empty() ? json::value() : args.at(0);
            return json::value(nullptr);
        }
        if (op == "Attempted") {
            {
                std::lock_guard lock(seen.mu);
                seen.attemptedHref = std::string(args.at(0).as_string());
            }
            // Give a navigation that was wrongly allowed the time to reach
            // the loopback server, then end.
            quitter = std::thread([&] {
                std::this_thread::sleep_for(1500ms);
                shellPtr->quit();
            });
            // The answer goes back at once; the waiting is left to the quitter thread so that this
            // call does not block.
            return json::value(nullptr);
        }
        return fail("unknown operation " + std::string(op));
    };

    platform::gtk::Hooks hooks;
    hooks.startup = [&](platform::Shell&) {
        std::lock_guard lock(seen.mu);
        // Kept to check later that the hook ran on a thread other than the one in run.
        seen.startupThread = std::this_thread::get_id();
        seen.startupDone = true;
    };
    hooks.shutdown = [&](platform::Shell&) { seen.shutdownRan = true; };

    GtkShell shell({}, binding, hooks, [&](std::string_view p) { return page.find(p); });
    shellPtr = &shell;

    // Ends a run that went wrong instead of hanging.
    std::mutex wdMu;
    std::condition_variable wdCv;
    bool finished = false, timedOut = false;
    std::thread watchdog([&] {
        std::unique_lock lock(wdMu);
        // False only if 90 seconds pass with finished still unset. The quit then makes run return,
        // and the test fails with the report so far.
        if (!wdCv.wait_for(lock, 90s, [&] { return finished; })) {
            timedOut = true;
            shell.quit();
        }
    });

    // Blocks here until quit, which makes this test's thread the GTK thread that the thread checks
    // below compare against.
    Status ran = shell.run();
    {
        std::lock_guard lock(wdMu);
        // Set under the mutex so that the watchdog cannot miss it between testing the predicate
        // and going to sleep.
        finished = true;
    }
    wdCv.notify_all();
    // Both threads are joined before the first ASSERT: a failing ASSERT returns from the function,
    // and destroying a joinable std::thread ends the process.
    watchdog.join();
    // Joinable only if the page got as far as Attempted.
    if (quitter.joinable()) quitter.join();

    ASSERT_TRUE(ran) << ran.error().text();
    ASSERT_FALSE(timedOut) << "the page never finished; report: " << json::write(seen.report);
    EXPECT_FALSE(shell.run()) << "a second run is refused";

    EXPECT_TRUE(seen.shutdownRan);
    EXPECT_FALSE(seen.callBeforeStartup);
    EXPECT_NE(seen.startupThread, std::this_thread::get_id());
    EXPECT_FALSE(seen.callThreads.contains(std::this_thread::get_id())) << "a bound call ran on the GTK thread";

    ASSERT_TRUE(seen.report.is_object()) << json::write(seen.report);
    const auto& obj = seen.report.as_object();
    // A missing key becomes null, so a result the script never set fails its comparison instead of
    // crashing.
    auto r = [&](std::string_view key) { auto* v = obj.if_contains(key); return v ? *v : json::value(); };
    // The script's outer catch sets this key when a step throws unexpectedly.
    EXPECT_FALSE(obj.contains("error")) << json::write(seen.report);
    EXPECT_EQ(json::write(r("operations")),
              R"(["Echo","Fail","Emit","Block","Release","Report","Attempted"])");
    EXPECT_EQ(r("inlineRan"), false) << "inline scripts are blocked by the page's policy";
    EXPECT_EQ(r("color"), "rgb(1, 2, 3)") << "the stylesheet is served with its type";
    // Both sides go through the same writer, so only the values are compared, not how they are
    // escaped.
    EXPECT_EQ(json::write(r("echo")), json::write(json::parse(R"(["a",1,{"x":[true,null]},"</script>\u2028<&>"])").value()));
    EXPECT_EQ(r("fail"), "it failed: <&> \"quoted\"");
    // The first Emit runs both handlers, giving the payload with n = 1 and then "second". After
    // off() the next Emit reaches only the other handler, giving "second" again, and test:other
    // has no listener.
    EXPECT_EQ(json::write(r("events")),
              json::write(json::parse(R"([{"n":1,"text":"</script>\u2028"},"second","second"])").value()));
    EXPECT_EQ(r("release"), "released");
    EXPECT_EQ(r("block"), "unblocked");
    // The script tried to set Echo to null; the page must not be able to replace a bound
    // operation.
    EXPECT_EQ(r("echoAfterOverwrite"), "function");

    EXPECT_TRUE(seen.attemptedHref.starts_with("quillfen://app/")) << seen.attemptedHref;
    // Covers all three attempts: the main page, the popup and the frame.
    EXPECT_EQ(elsewhere.requestCount(), 0u) << "a navigation away from the page reached the network";
}

#endif

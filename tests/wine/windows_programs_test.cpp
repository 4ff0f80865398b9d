// The Windows programs of the Windows build, run under Wine against the relay
// (in this process) and a local HTTP server, both on loopback:
// quillfen-daemon.exe signs in, runs the tunnel over ws:// and over wss://
// with a throwaway authority in the Wine prefix's "ROOT" store, delivers a
// webhook and ends on Ctrl-C with status 0, also against quillfen-relay.exe
// under Wine; bad input gives the Linux program's texts; the
// launch-at-login value reads back with `wine reg query`.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "daemon/util/json.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_pki.hpp"

using namespace quillfen;
using namespace quillfen::testing;
using namespace std::chrono_literals;

namespace {

std::string winBuild() { return getEnv("QUILLFEN_WIN64_BUILD_DIR").value_or(""); }

std::string wineRun() { return std::string(QUILLFEN_SOURCE_ROOT) + "/scripts/wine-run.sh"; }

// The prefix's user folder, where the Windows programs keep their files.
std::string profileDir() {
    std::string prefix = winBuild() + "/wine/drive_c/users/";
    for (const auto& e : std::filesystem::directory_iterator(prefix))
        if (e.path().filename() != "Public") return e.path().string();
    return prefix + "root";
}

class WindowsPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        if (winBuild().empty() || !std::filesystem::exists(winBuild() + "/tools/daemon/quillfen-daemon.exe"))
            GTEST_SKIP() << "no Windows build: run make windows, and set QUILLFEN_WIN64_BUILD_DIR";
        // Every Wine program here (reg.exe too) runs in the Windows build's prefix.
        restoreEnv("WINEPREFIX", winBuild() + "/wine");
        ChildProcess init(wineRun(), {daemonExe(), "--help"});
        ASSERT_EQ(init.waitExit(600s), 0) << init.errorText();  // makes the prefix on first use
        std::filesystem::remove_all(profileDir() + "/.config/qf");
    }

    void TearDown() override {
        if (!winBuild().empty()) std::filesystem::remove_all(profileDir() + "/.config/qf");
    }

    static std::string daemonExe() { return winBuild() + "/tools/daemon/quillfen-daemon.exe"; }
    static std::string helperExe() { return winBuild() + "/tests/quillfen-test-helper.exe"; }
    static std::string credentialsFile() { return profileDir() + "/.config/qf/credentials.json"; }

    // Runs quillfen-daemon.exe with `args` and `input` on standard input to its end.
    int runToEnd(std::vector<std::string> args, const std::string& input, std::string* out = nullptr,
                 std::string* err = nullptr) {
        std::string cmd = "printf '%s' \"$0\" | \"$1\" \"$2\"";
        for (size_t i = 0; i < args.size(); ++i) cmd += " \"${" + std::to_string(i + 3) + "}\"";
        std::vector<std::string> argv = {"-c", cmd, input, wineRun(), daemonExe()};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess p("/bin/sh", argv);
        auto status = p.waitExit(120s);
        if (out) {
            while (auto line = p.readLine(100ms)) *out += *line + "\n";
        }
        if (err) *err = p.errorText();
        return status.value_or(-1);
    }


    // Signs in, runs the tunnel, sends one webhook through (when the ingress
    // speaks plain HTTP, which the harness's client needs), ends with Ctrl-C.
    void signInDeliverAndStop(const std::string& relayURL, bool deliver = true) {
        HttpTestServer local([](const TestHttpRequest& r) {
            TestHttpReply reply;
            reply.status = 201;
            reply.headers = {{"X-Seen", r.method + " " + r.target}};
            reply.body = "got " + r.body;
            return reply;
        });
        std::string out, err;
        ASSERT_EQ(runToEnd({"login", "--email", "dev@example.com", "--server", relayURL}, "s3cret\n", &out, &err), 0)
            << err;
        EXPECT_EQ(out, "Signed in as dev@example.com at " + relayURL + "\n");
        ASSERT_TRUE(TempHome::exists(credentialsFile()));  // in the Windows profile's .config\qf

        ChildProcess run(wineRun(), {daemonExe(), "run", "--server", relayURL, "--host", "127.0.0.1", "--port",
                                     std::to_string(local.port()), "--name", "wine-box"});
        auto connected = waitForEvent(run, "connected", 60s);
        ASSERT_TRUE(connected) << run.errorText();
        EXPECT_EQ(connected->at("name").as_string(), "wine-box");

        if (deliver) {
            auto reply = relaytest::httpRequest(relayURL, "POST", "/in/payments/hook?x=1", "hello");
            EXPECT_EQ(reply.Status, 201);
            EXPECT_EQ(reply.Body, "got hello");
            EXPECT_EQ(reply.Headers["x-seen"], "POST /hook?x=1");
            auto delivered = waitForEvent(run, "delivered", 60s);
            ASSERT_TRUE(delivered);
            EXPECT_EQ(delivered->at("statusCode").as_int64(), 201);
        }

        run.signal(SIGINT);  // Wine hands it to the console control handler as Ctrl-C
        EXPECT_EQ(run.waitExit(60s), 0) << run.errorText();

        ASSERT_EQ(runToEnd({"logout"}, "", &out), 0);
        EXPECT_FALSE(TempHome::exists(credentialsFile()));
    }
};

}  // namespace

TEST_F(WindowsPrograms, DaemonRunsTheTunnelOverWebSocket) {
    relay::Options opts = relaytest::standardOptions();
    opts.ListenPort = 0;
    relaytest::RunningRelay relay(opts);
    signInDeliverAndStop(relay.url);
}

TEST_F(WindowsPrograms, RelayServesUnderWineAndEndsOnCtrlC) {
    ChildProcess relay(wineRun(), {winBuild() + "/tools/relay/quillfen-relay.exe", "--listen", "127.0.0.1:0", "--user",
                                   "dev@example.com:s3cret", "--endpoint", "payments"});
    auto first = relay.readLine(120s);
    ASSERT_TRUE(first) << relay.errorText();
    auto listening = json::parseObject(*first);
    ASSERT_TRUE(listening && listening->at("event") == "listening") << *first;
    std::string url(listening->at("url").as_string());
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    signInDeliverAndStop(url);  // the Windows daemon against the Windows relay

    relay.signal(SIGINT);
    EXPECT_EQ(relay.waitExit(60s), 0) << relay.errorText();
}

TEST_F(WindowsPrograms, DaemonTrustsAnAuthorityInTheWindowsRootStore) {
    TestPki pki;
    relay::Options opts = relaytest::standardOptions();
    opts.ListenPort = 0;
    opts.TLSCertFile = pki.certFile();
    opts.TLSKeyFile = pki.keyFile();
    relaytest::RunningRelay relay(opts);
    ASSERT_EQ(relay.url.rfind("https://", 0), 0u) << relay.url;

    // Not yet trusted: the sign-in fails on the certificate.
    std::string err;
    EXPECT_EQ(runToEnd({"login", "--email", "dev@example.com", "--server", relay.url}, "s3cret\n", nullptr, &err), 1);
    EXPECT_NE(err.find("certificate"), std::string::npos) << err;
    EXPECT_FALSE(TempHome::exists(credentialsFile()));

    ChildProcess add(wineRun(), {helperExe(), "add-root-cert", "Z:" + pki.caFile()});
    ASSERT_EQ(add.waitExit(120s), 0) << add.errorText();
    signInDeliverAndStop(relay.url, false);  // sign-in over https, the tunnel over wss
    ChildProcess remove(wineRun(), {helperExe(), "remove-root-cert", "Z:" + pki.caFile()});
    EXPECT_EQ(remove.waitExit(120s), 0) << remove.errorText();
}

TEST_F(WindowsPrograms, DaemonBadInputGivesTheSameTexts) {
    relay::Options opts = relaytest::standardOptions();
    opts.ListenPort = 0;
    relaytest::RunningRelay relay(opts);
    std::string err;

    EXPECT_EQ(runToEnd({"run", "--verbose"}, "", nullptr, &err), 2);
    EXPECT_NE(err.find("unknown argument: --verbose"), std::string::npos) << err;

    EXPECT_EQ(runToEnd({"login", "--email", "dev@example.com", "--server", relay.url}, "wrong\n", nullptr, &err), 1);
    EXPECT_EQ(err, "invalid email or password\n");
    EXPECT_FALSE(TempHome::exists(credentialsFile()));

    // Nothing listens on the port a closed server had.
    std::string closed;
    {
        HttpTestServer gone([](const TestHttpRequest&) { return TestHttpReply{}; });
        closed = "http://127.0.0.1:" + std::to_string(gone.port());
    }
    EXPECT_EQ(runToEnd({"login", "--email", "dev@example.com", "--server", closed}, "s3cret\n", nullptr, &err), 1);
    EXPECT_NE(err.find("onnect"), std::string::npos) << err;

    // A file where the credentials folder belongs: the save fails, nothing is written.
    TempHome::writeFile(profileDir() + "/.config/qf", "in the way");
    EXPECT_EQ(runToEnd({"login", "--email", "dev@example.com", "--server", relay.url}, "s3cret\n", nullptr, &err), 1);
    EXPECT_EQ(err.rfind("failed to save credentials: ", 0), 0u) << err;
    EXPECT_EQ(TempHome::readFile(profileDir() + "/.config/qf"), "in the way");
}

TEST_F(WindowsPrograms, LaunchAtLoginValueReadsBackWithRegQuery) {
    auto query = [] {
        ChildProcess q(wineRun(), {"reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v",
                                   "QuillfenDesktop"});
        std::string out;
        auto status = q.waitExit(120s);
        while (auto line = q.readLine(100ms)) out += *line + "\n";
        return std::make_pair(status.value_or(-1), out);
    };
    ChildProcess on(wineRun(), {helperExe(), "autostart", "on"});
    ASSERT_EQ(on.waitExit(120s), 0) << on.errorText();
    auto [status, out] = query();
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("REG_SZ"), std::string::npos) << out;
    EXPECT_NE(out.find("quillfen-test-helper.exe\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"Z:\\"), std::string::npos) << out;

    ChildProcess off(wineRun(), {helperExe(), "autostart", "off"});
    ASSERT_EQ(off.waitExit(120s), 0) << off.errorText();
    EXPECT_NE(query().first, 0);  // the value is gone
}

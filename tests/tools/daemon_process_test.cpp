// quillfen-daemon as a user runs it: sign in through the relay, run the
// tunnel, a webhook reaches a local server and its answer the sender, every
// event is a JSON line, SIGTERM ends it cleanly.
#include <gtest/gtest.h>

#include <csignal>

#include "daemon/credentials.hpp"
#include "daemon/util/json.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/temp_home.hpp"

using namespace quillfen;
using namespace quillfen::testing;
using namespace std::chrono_literals;

namespace {

class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override {
        relay::Options opts = relaytest::standardOptions();
        opts.ListenPort = 0;
        relay = std::make_unique<relaytest::RunningRelay>(opts);
    }

    ChildProcess::Options env() const {
        ChildProcess::Options o;
        o.env["HOME"] = home.path();
        o.env["LOCALAPPDATA"] = std::nullopt;
        return o;
    }

    std::string program() const { return builtProgram("tools/daemon/quillfen-daemon"); }

    // Runs quillfen-daemon with `args` (and `input` on standard input) to its end.
    int runToEnd(const std::string& args, const std::string& input, std::string* out = nullptr,
                 std::string* err = nullptr) {
        ChildProcess p("/bin/sh", {"-c", "printf '%s' \"$0\" | \"$1\" " + args, input, program()}, env());
        auto status = p.waitExit(30s);
        if (out) {
            while (auto line = p.readLine(100ms)) *out += *line + "\n";
        }
        if (err) *err = p.errorText();
        return status.value_or(-1);
    }

    // Reads event lines until one of `kind` arrives.
    std::optional<json::object> waitForEvent(ChildProcess& p, const std::string& kind) {
        while (auto line = p.readLine(15s)) {
            auto o = json::parseObject(*line);
            EXPECT_TRUE(o) << "not a JSON line: " << *line;
            if (!o) return std::nullopt;
            if (o->at("kind").as_string() == kind) return *o;
        }
        return std::nullopt;
    }

    TempHome home;
    std::unique_ptr<relaytest::RunningRelay> relay;
};

}  // namespace

TEST_F(DaemonProcess, SignsInRunsTheTunnelAndStopsOnSigterm) {
    HttpTestServer local([](const TestHttpRequest& r) {
        TestHttpReply reply;
        reply.status = 201;
        reply.headers = {{"X-Seen", r.method + " " + r.target}};
        reply.body = "got " + r.body;
        return reply;
    });

    std::string out, err;
    ASSERT_EQ(runToEnd("login --email dev@example.com --server " + relay->url, "s3cret\n", &out, &err), 0) << err;
    EXPECT_EQ(out, "Signed in as dev@example.com at " + relay->url + "\n");
    ASSERT_TRUE(daemon::LoadCredentials());

    ChildProcess run(program(),
                     {"run", "--server", relay->url, "--host", "127.0.0.1", "--port", std::to_string(local.port()),
                      "--name", "ci-box"},
                     env());
    auto connected = waitForEvent(run, "connected");
    ASSERT_TRUE(connected) << run.errorText();
    EXPECT_EQ(connected->at("name").as_string(), "ci-box");
    EXPECT_FALSE(connected->at("daemonId").as_string().empty());
    EXPECT_EQ(connected->at("secure").as_string().size(), 8u);

    auto reply = relaytest::httpRequest(relay->url, "POST", "/in/payments/hook?x=1", "hello");
    EXPECT_EQ(reply.Status, 201);
    EXPECT_EQ(reply.Body, "got hello");
    EXPECT_EQ(reply.Headers["x-seen"], "POST /hook?x=1");

    auto received = waitForEvent(run, "received");
    ASSERT_TRUE(received);
    EXPECT_EQ(received->at("method").as_string(), "POST");
    EXPECT_EQ(received->at("path").as_string(), "/hook?x=1");
    EXPECT_EQ(received->at("body").as_string(), "hello");
    auto delivered = waitForEvent(run, "delivered");
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->at("statusCode").as_int64(), 201);

    run.signal(SIGTERM);
    EXPECT_EQ(run.waitExit(10s), 0);

    ASSERT_EQ(runToEnd("logout", "", &out), 0);
    EXPECT_FALSE(daemon::LoadCredentials());
    EXPECT_EQ(runToEnd("logout", "", nullptr, &err), 1);
    EXPECT_NE(err.find("credentials.json"), std::string::npos) << err;
}

TEST_F(DaemonProcess, BadCommandLinesAndFailures) {
    std::string err;
    EXPECT_EQ(runToEnd("run --verbose", "", nullptr, &err), 2);
    EXPECT_NE(err.find("unknown argument: --verbose"), std::string::npos) << err;
    EXPECT_NE(err.find("Usage:"), std::string::npos) << err;

    std::string rules = home.path() + "/rules.json";
    TempHome::writeFile(rules, "[{");
    daemon::Credentials creds;
    creds.AccessToken = "x";
    ASSERT_TRUE(daemon::SaveCredentials(creds));
    EXPECT_EQ(runToEnd("run --rules " + rules, "", nullptr, &err), 2);
    EXPECT_NE(err.find("rules file " + rules), std::string::npos) << err;

    EXPECT_EQ(runToEnd("login --email dev@example.com --server " + relay->url, "wrong\n", nullptr, &err), 1);
    EXPECT_EQ(err, "invalid email or password\n");

    // A session that cannot be refreshed ends the run with the re-login hint.
    EXPECT_EQ(runToEnd("run --server " + relay->url, "", nullptr, &err), 1);
    EXPECT_EQ(err, "authentication failed: no refresh token available\nRun 'qf login' to re-authenticate.\n");
}

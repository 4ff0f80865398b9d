// quillfen-daemon as a user runs it: sign in through the relay, run the
// tunnel, a webhook reaches a local server and its answer the sender, every
// event is a JSON line, SIGTERM ends it cleanly.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <thread>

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

// Gives each test its own relay, running inside the test process, and its own temporary home.
// Programs started with env() share that home with the test, so a test can load or replace the
// credentials that the daemon stored.
class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override {
        relay::Options opts = relaytest::standardOptions();
        // Port 0 lets the system pick a free one, so tests take the address from relay->url.
        opts.ListenPort = 0;
        relay = std::make_unique<relaytest::RunningRelay>(opts);
    }

    // Points the program at the temporary home, away from the real user's credentials. An entry
    // without a value stands for a variable to remove, as PtyProcess shows below.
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
        // After `sh -c script`, the next argument becomes $0 and the one after it $1, so $0 is the
        // input and $1 the program. printf '%s' passes the input on unchanged, even with a percent
        // sign or backslash in it. `args` becomes part of the script and is split at spaces by the
        // shell. The exit status of a pipeline is that of its last command, here the daemon.
        ChildProcess p("/bin/sh", {"-c", "printf '%s' \"$0\" | \"$1\" " + args, input, program()}, env());
        auto status = p.waitExit(30s);
        // Lines are appended to `out`, so a test that reuses the string clears it first; `err` is
        // overwritten instead.
        if (out) {
            while (auto line = p.readLine(100ms)) *out += *line + "\n";
        }
        if (err) *err = p.errorText();
        // -1 stands for a program that had not ended after 30 seconds, which no expected exit code
        // equals.
        return status.value_or(-1);
    }


    // Declared before the relay, so the home is destroyed after it.
    TempHome home;
    std::unique_ptr<relaytest::RunningRelay> relay;
};

// A program whose standard output and error are a pseudo-terminal, as when a
// person starts it in a terminal window. Killed and reaped at the end.
class PtyProcess {
public:
    PtyProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env) {
        // The argument strings are built before the fork, and the child's pointer array refers to
        // its own copy of them.
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        // The child gets the terminal side as standard input, output and error, while the test
        // keeps the master side and reads from it what a terminal would display.
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            // Runs in the child only, so the test's own environment stays as it was for later
            // runs.
            for (const auto& [name, value] : env) {
                if (value) {
                    setenv(name.c_str(), value->c_str(), 1);
                } else {
                    unsetenv(name.c_str());
                }
            }
            std::vector<char*> cargs;
            for (auto& a : argv) cargs.push_back(a.data());
            // execv() finds the end of the arguments by this null pointer.
            cargs.push_back(nullptr);
            execv(path.c_str(), cargs.data());
            // Reached only if execv() failed. _exit() skips the exit handlers and buffered output
            // copied from the test process, and 127 is the shell's code for a command that could
            // not be run.
            _exit(127);
        }
    }
    ~PtyProcess() {
        // Covers a test that returned early from a failed ASSERT. After stop() the process has
        // been reaped and its id may belong to another, so it must not be signalled again.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) close(master_);
    }

    // One line as the terminal shows it (without "\r\n"), waiting up to `limit`.
    std::optional<std::string> readLine(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Looks in the buffer before reading, because one read can bring several lines; the
            // rest waits there for the next call.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                // The terminal layer turns each "\n" the program writes into "\r\n".
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{master_, POLLIN, 0};
            // A timeout or an interrupting signal leads back to the deadline check, which decides
            // whether to go on.
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(master_, chunk, sizeof chunk);
            // On Linux, reading the master side fails with an error once the program has closed
            // its end, so a negative result is the usual ending. An unfinished last line is not
            // returned.
            if (n <= 0) return std::nullopt;  // the program has gone
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Reads lines until one holds `text`.
    std::optional<std::string> waitForLine(const std::string& text) {
        // The 15 seconds start anew with each line. Lines without the text are dropped, so a test
        // must wait for lines in the order in which they appear.
        while (auto line = readLine(15s)) {
            if (line->find(text) != std::string::npos) return line;
        }
        return std::nullopt;
    }

    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        exited_ = true;
        // Follows the shell's convention: a program killed by SIGTERM (15) yields 143, so 0 proves
        // that it handled the signal and exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool exited_ = false;
    std::string buffer_;
};

}  // namespace

TEST_F(DaemonProcess, SignsInRunsTheTunnelAndStopsOnSigterm) {
    // Echoes the method, target and body and answers 201 instead of the usual 200, so the sender's
    // reply proves both what reached the local server and that its status, headers and body came
    // back.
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
    // Read by the test process itself, which shows that the login stored its credentials in the
    // shared home.
    ASSERT_TRUE(daemon::LoadCredentials());

    ChildProcess run(program(),
                     {"run", "--server", relay->url, "--host", "127.0.0.1", "--port", std::to_string(local.port()),
                      "--name", "ci-box"},
                     env());
    auto connected = waitForEvent(run, "connected", 15s);
    ASSERT_TRUE(connected) << run.errorText();
    EXPECT_EQ(connected->at("name").as_string(), "ci-box");
    EXPECT_FALSE(connected->at("daemonId").as_string().empty());
    EXPECT_EQ(connected->at("secure").as_string().size(), 8u);

    // The relay's part of the path, /in/payments, is removed on the way: the local server sees
    // /hook?x=1 with the query intact.
    auto reply = relaytest::httpRequest(relay->url, "POST", "/in/payments/hook?x=1", "hello");
    EXPECT_EQ(reply.Status, 201);
    EXPECT_EQ(reply.Body, "got hello");
    EXPECT_EQ(reply.Headers["x-seen"], "POST /hook?x=1");

    auto received = waitForEvent(run, "received", 15s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->at("method").as_string(), "POST");
    EXPECT_EQ(received->at("path").as_string(), "/hook?x=1");
    EXPECT_EQ(received->at("body").as_string(), "hello");
    auto delivered = waitForEvent(run, "delivered", 15s);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(delivered->at("statusCode").as_int64(), 201);

    // Signed in, connected and a delivery over plain HTTP answered: nothing
    // needed libcurl, which is loaded only for transfers that need it.
    std::ifstream maps("/proc/" + std::to_string(run.pid()) + "/maps");
    std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    // If the maps file could not be read, the search below would find nothing and pass without
    // proof. For the same reason the file is read before SIGTERM, while the process still exists.
    EXPECT_FALSE(mapped.empty());
    EXPECT_EQ(mapped.find("libcurl"), std::string::npos);

    run.signal(SIGTERM);
    EXPECT_EQ(run.waitExit(10s), 0);

    ASSERT_EQ(runToEnd("logout", "", &out), 0);
    EXPECT_FALSE(daemon::LoadCredentials());
    // A second logout finds no credentials left, so it fails with 1 and names the missing file.
    EXPECT_EQ(runToEnd("logout", "", nullptr, &err), 1);
    EXPECT_NE(err.find("credentials.json"), std::string::npos) << err;
}

// Two exit codes are told apart: 2 for a command line or rules file that cannot be used, and 1 for
// a sign-in or session that fails.
TEST_F(DaemonProcess, BadCommandLinesAndFailures) {
    std::string err;
    EXPECT_EQ(runToEnd("run --verbose", "", nullptr, &err), 2);
    EXPECT_NE(err.find("unknown argument: --verbose"), std::string::npos) << err;
    EXPECT_NE(err.find("Usage:"), std::string::npos) << err;

    std::string rules = home.path() + "/rules.json";
    TempHome::writeFile(rules, "[{");
    // An access token without a refresh token. The last case below relies on it too: the failed
    // login in between leaves these credentials in place, and the run then ends with "no refresh
    // token available".
    daemon::Credentials creds;
    creds.AccessToken = "x";
    ASSERT_TRUE(daemon::SaveCredentials(creds));
    EXPECT_EQ(runToEnd("run --rules " + rules, "", nullptr, &err), 2);
    EXPECT_NE(err.find("rules file " + rules), std::string::npos) << err;

    EXPECT_EQ(runToEnd("login --email dev@example.com --server " + relay->url, "wrong\n", nullptr, &err), 1);
    // Compared as a whole, so a failed login may print nothing but this line on standard error.
    EXPECT_EQ(err, "invalid email or password\n");

    // A session that cannot be refreshed ends the run with the re-login hint.
    EXPECT_EQ(runToEnd("run --server " + relay->url, "", nullptr, &err), 1);
    EXPECT_EQ(err, "authentication failed: no refresh token available\nRun 'qf login' to re-authenticate.\n");
}

TEST_F(DaemonProcess, ReadableLinesOnATerminalJsonLinesWithJson) {
    HttpTestServer local([](const TestHttpRequest& r) {
        TestHttpReply reply;
        // Paths that start with /bad get 500 and the others 201, so a single local server yields
        // both a red and a green status.
        reply.status = r.target.starts_with("/bad") ? 500 : 201;
        return reply;
    });
    ASSERT_EQ(runToEnd("login --email dev@example.com --server " + relay->url, "s3cret\n"), 0);
    const std::vector<std::string> args{"run",    "--server", relay->url, "--host", "127.0.0.1",
                                        "--port", std::to_string(local.port()), "--name", "tty-box"};
    // NO_COLOR is decided explicitly for each run; without a value it is removed, so a setting
    // inherited from whoever starts the tests cannot change the result.
    auto environment = [&](std::optional<std::string> noColor) {
        auto e = env().env;
        e["NO_COLOR"] = std::move(noColor);
        return e;
    };
    const std::string green201 = "\x1b[32m201\x1b[0m";
    const std::string red500 = "\x1b[31m500\x1b[0m";

    {
        // First run: a terminal, no --json and no NO_COLOR, which gives readable lines with
        // colour.
        PtyProcess run(program(), args, environment(std::nullopt));
        auto connected = run.waitForLine("Connected as tty-box");
        ASSERT_TRUE(connected);
        EXPECT_NE(connected->find("signed "), std::string::npos) << *connected;
        EXPECT_EQ(relaytest::httpRequest(relay->url, "POST", "/in/payments/hook?x=1", "hello").Status, 201);
        auto line = run.waitForLine("/hook?x=1");
        ASSERT_TRUE(line);
        EXPECT_NE(line->find(green201), std::string::npos) << *line;
        EXPECT_EQ(line->find("hello"), std::string::npos) << "no bodies in the readable log: " << *line;
        EXPECT_EQ(relaytest::httpRequest(relay->url, "POST", "/in/payments/bad", "x").Status, 500);
        line = run.waitForLine("/bad");
        ASSERT_TRUE(line);
        EXPECT_NE(line->find(red500), std::string::npos) << *line;
        EXPECT_EQ(run.stop(), 0);
    }
    {
        // Second run: still readable, but NO_COLOR=1 takes the colour away.
        PtyProcess run(program(), args, environment("1"));
        ASSERT_TRUE(run.waitForLine("Connected as tty-box"));
        EXPECT_EQ(relaytest::httpRequest(relay->url, "PUT", "/in/payments/plain", "x").Status, 201);
        auto line = run.waitForLine("/plain");
        ASSERT_TRUE(line);
        // regex_match() has to cover the entire line, so a leftover colour code or extra text
        // fails. Only the clock time and the duration vary and are matched as digits.
        static const std::regex plain(R"(\d\d:\d\d:\d\d  → PUT /plain  201  \d+ ms)");
        EXPECT_TRUE(std::regex_match(*line, plain)) << *line;
        EXPECT_EQ(run.stop(), 0);
    }
    {
        auto jsonArgs = args;
        jsonArgs.push_back("--json");
        // Third run: --json wins over the terminal, and the line must parse as a JSON object.
        PtyProcess run(program(), jsonArgs, environment(std::nullopt));
        auto line = run.waitForLine("\"kind\":\"connected\"");
        ASSERT_TRUE(line);
        auto o = json::parseObject(*line);
        ASSERT_TRUE(o) << *line;
        EXPECT_EQ(o->at("name").as_string(), "tty-box");
        EXPECT_EQ(run.stop(), 0);
    }
}

TEST_F(DaemonProcess, VersionAndStatus) {
    std::string out;
    ASSERT_EQ(runToEnd("--version", "", &out), 0);
    // Needed for the next check as well: on an empty string find() gives npos and size() - 1 wraps
    // round to the same value, so they would compare equal.
    EXPECT_FALSE(out.empty());
    // The first newline is also the last character, so the output is exactly one line.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;

    out.clear();
    // Exit code 1 lets a script tell "not signed in" from "signed in" without reading the text.
    EXPECT_EQ(runToEnd("status", "", &out), 1);
    EXPECT_NE(out.find("Not signed in."), std::string::npos) << out;

    ASSERT_EQ(runToEnd("login --email dev@example.com --server " + relay->url, "s3cret\n"), 0);
    out.clear();
    ASSERT_EQ(runToEnd("status", "", &out), 0);
    EXPECT_NE(out.find("Signed in as dev@example.com\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Server: " + relay->url + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Access token: fresh for "), std::string::npos) << out;

    auto creds = daemon::LoadCredentials();
    ASSERT_TRUE(creds);
    // Only the expiry is moved into the past. Status still exits with 0, since an expired access
    // token does not count as being signed out.
    creds->ExpiresAt = "2000-01-01T00:00:00Z";
    ASSERT_TRUE(daemon::SaveCredentials(*creds));
    out.clear();
    ASSERT_EQ(runToEnd("status", "", &out), 0);
    EXPECT_NE(out.find("Access token: expired or about to (2000-01-01T00:00:00Z)"), std::string::npos) << out;
}

// Event lines leave in batches at the end of each loop turn: every one of
// them is out by the time the program ends, whether SIGTERM stopped it or the
// run ended on an error.
TEST_F(DaemonProcess, NoEventLineIsLostWhenTheProgramEnds) {
    HttpTestServer local([](const TestHttpRequest&) {
        TestHttpReply reply;
        reply.status = 200;
        return reply;
    });
    ASSERT_EQ(runToEnd("login --email dev@example.com --server " + relay->url, "s3cret\n"), 0);
    {
        ChildProcess run(program(),
                         {"run", "--server", relay->url, "--host", "127.0.0.1", "--port",
                          std::to_string(local.port())},
                         env());
        ASSERT_TRUE(waitForEvent(run, "connected", 15s)) << run.errorText();
        // Four senders with ten requests each; the number has to be divisible by 4, or fewer
        // requests would go out than the checks below expect.
        constexpr int kDeliveries = 40;
        std::vector<std::thread> senders;
        for (int s = 0; s < 4; ++s) {
            // `s` is captured by value because the loop changes it while the threads run. The rest
            // is captured by reference and outlives them thanks to the joins below.
            senders.emplace_back([&, s] {
                for (int i = 0; i < kDeliveries / 4; ++i) {
                    auto path = "/in/payments/s" + std::to_string(s) + "-" + std::to_string(i);
                    EXPECT_EQ(relaytest::httpRequest(relay->url, "POST", path, "x").Status, 200);
                }
            });
        }
        // Once all senders are joined, each of the 40 requests has had its answer, so their events
        // are due in the output before the signal is sent.
        for (auto& t : senders) t.join();
        // Stopped right after the last answer, without waiting for its lines.
        run.signal(SIGTERM);
        ASSERT_EQ(run.waitExit(10s), 0);
        std::map<std::string, int> kinds;
        std::set<std::string> paths;
        while (auto line = run.readLine(1s)) {
            auto o = json::parseObject(*line);
            // A line cut off at the end of the program would fail to parse here.
            ASSERT_TRUE(o) << "a whole JSON line: " << *line;
            std::string kind(o->at("kind").as_string());
            ++kinds[kind];
            if (kind == "received") paths.insert(std::string(o->at("path").as_string()));
        }
        EXPECT_EQ(kinds["received"], kDeliveries);
        EXPECT_EQ(kinds["delivered"], kDeliveries);
        // Each path is unique, from s0-0 to s3-9, so 40 different ones rule out a lost line hidden
        // by a repeated one.
        EXPECT_EQ(paths.size(), size_t{kDeliveries});
    }

    // A relay that never issued this token refuses it, also after the
    // "refresh" (the token is still fresh, so nothing changes): the run ends
    // with an error right after its last event.
    relaytest::RunningRelay other(relaytest::standardOptions());
    // Uses the credentials saved by the login at the fixture's relay, which the second relay does
    // not know.
    ChildProcess run(program(), {"run", "--server", other.url}, env());
    ASSERT_EQ(run.waitExit(30s), 1);
    std::vector<std::string> kinds;
    while (auto line = run.readLine(1s)) {
        auto o = json::parseObject(*line);
        ASSERT_TRUE(o) << *line;
        kinds.emplace_back(o->at("kind").as_string());
    }
    // Compares the full sequence: no "connected" may slip in, and "auth_expired" must still be
    // written although the program ends right after it.
    EXPECT_EQ(kinds, (std::vector<std::string>{"auth_refreshing", "auth_refreshed", "auth_expired"}));
    EXPECT_NE(run.errorText().find("Run 'qf login' to re-authenticate."), std::string::npos) << run.errorText();
}

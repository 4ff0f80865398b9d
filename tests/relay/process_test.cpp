// The quillfen-relay program itself: usage, refusals, the listening line and
// a clean exit on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/relay/harness.hpp"

// Runs the relay program as a child process and judges it from outside, by its exit status, the
// text on its pipes and its answers over HTTP. A Program starts the child on construction. The
// serving tests read the first output line, take the URL from it, send requests there, then
// signal, wait and look at the remaining output. Output that is read only after the wait has to
// fit in the pipe, because a child blocked on a full pipe would not exit.
extern char** environ;

using namespace quillfen;
using namespace quillfen::relaytest;

namespace {

// Without the variable the path is relative to the current directory:
// "./tools/relay/quillfen-relay".
std::string relayPath() {
    const char* dir = std::getenv("QUILLFEN_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/tools/relay/quillfen-relay";
}

// The relay program with its standard output and error on pipes.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        args.insert(args.begin(), relayPath());
        std::vector<char*> argv;
        // These pointers refer into the strings of `args`, so the program path has to be inserted
        // before this loop and `args` left alone until the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + args[0]);
        posix_spawn_file_actions_destroy(&fa);
        // The parent gives up its copies of the write ends; while it held them, reading would
        // never reach the end of the stream, even after the child's exit.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // Covers a test that leaves early through a failed ASSERT: a child not yet waited for is
    // killed and reaped.
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // One line of standard output, waiting up to 10 seconds; empty at the end.
    std::string readLine() {
        for (;;) {
            // One read can bring several lines, so buffered text is used up before the pipe is
            // asked again.
            if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
                std::string line = outBuf_.substr(0, nl);
                outBuf_.erase(0, nl + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            // The limit applies to each wait for data, not to the whole line. A time-out, an error
            // and the end of the stream all give an empty string.
            if (poll(&p, 1, 10000) <= 0) return {};
            char buf[4096];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return {};
            outBuf_.append(buf, static_cast<size_t>(n));
        }
    }
    std::string readAll(int fd) {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
        return s;
    }
    // Waits for the exit; returns the exit status (or 128 + signal).
    int wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        // Tells the destructor that the child is reaped; its process id may by now belong to
        // another process.
        pid_ = -1;
        // A relay that died of SIGTERM instead of handling it would give 128 + 15 = 143, not 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig) { kill(pid_, sig); }
    // Starts with what readLine took from the pipe beyond the lines it returned.
    std::string stdoutRest() { return outBuf_ + readAll(out_); }
    std::string stderrAll() { return readAll(err_); }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string outBuf_;
};

TEST(RelayProgram, HelpPrintsUsage) {
    Program p({"--help"});
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(p.stdoutRest().starts_with("Usage: quillfen-relay"));
}

TEST(RelayProgram, BadCommandLineExitsWith2AndSaysWhy) {
    Program p({"--user", "a@x.io:pw", "--listen", "nowhere"});
    EXPECT_EQ(p.wait(), 2);
    EXPECT_EQ(p.stderrAll(), "quillfen-relay: --listen: expected HOST:PORT, got \"nowhere\"\n");
}

TEST(RelayProgram, PortInUseExitsWith1) {
    RunningRelay taken(standardOptions());
    Program p({"--user", "a@x.io:pw", "--listen", "127.0.0.1:" + std::to_string(taken.relay->port())});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.stderrAll().find("quillfen-relay: listen on 127.0.0.1:"), std::string::npos);
}

TEST(RelayProgram, AnnouncesItsAddressServesAndStopsCleanlyOnSignals) {
    for (int sig : {SIGTERM, SIGINT}) {
        // Port 0 lets the system choose a free port, so the real one is known only from the
        // announced URL.
        Program p({"--listen", "127.0.0.1:0", "--user", "dev@example.com:s3cret", "--endpoint", "payments"});
        auto first = json::parseObject(p.readLine());
        ASSERT_TRUE(first);
        EXPECT_EQ(first->at("event"), "listening");
        std::string url(first->at("url").as_string());
        ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
        EXPECT_NE(url, "http://127.0.0.1:0");

        login(url, "dev@example.com", "s3cret");
        // No tunnel client is connected, hence the 503; the refused request still produces a
        // "delivery" line.
        EXPECT_EQ(httpRequest(url, "POST", "/in/payments", "x").Status, 503);
        auto line = json::parseObject(p.readLine());  // written at once, not at exit
        ASSERT_TRUE(line);
        EXPECT_EQ(line->at("event"), "delivery");

        p.signal(sig);
        EXPECT_EQ(p.wait(), 0) << sig;
    }
}

TEST(RelayProgram, NoLogLineIsLostWhenItStops) {
    Program p({"--listen", "127.0.0.1:0", "--user", "dev@example.com:s3cret", "--endpoint", "payments"});
    auto first = json::parseObject(p.readLine());
    ASSERT_TRUE(first);
    std::string url(first->at("url").as_string());
    // Lines leave at the end of each turn of the relay's loop; stopped right
    // after the last answer, the relay still prints every one of them.
    constexpr int kRequests = 50;
    for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(httpRequest(url, "POST", "/in/payments/n" + std::to_string(i), "x").Status, 503);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    std::string rest = p.stdoutRest();
    int lines = 0;
    for (size_t pos = 0; pos < rest.size();) {
        size_t nl = rest.find('\n', pos);
        ASSERT_NE(nl, std::string::npos) << "a line cut short: " << rest.substr(pos);
        auto line = json::parseObject(rest.substr(pos, nl - pos));
        ASSERT_TRUE(line) << rest.substr(pos, nl - pos);
        EXPECT_EQ(line->at("event"), "delivery");
        // The count doubles as the expected index: after seven lines the next path must be "/n7",
        // so a lost, repeated or reordered line shows up here.
        EXPECT_EQ(line->at("path").as_string(), "/n" + std::to_string(lines));
        ++lines;
        pos = nl + 1;
    }
    EXPECT_EQ(lines, kRequests);
}

}  // namespace

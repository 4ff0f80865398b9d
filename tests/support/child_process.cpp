/*
 * Runs a program with its stdout, stderr and, on request, one more descriptor connected to pipes,
 * so that a test can read its output by line and wait for its exit. The constructor spawns the
 * child and keeps the read ends as streams; line reads and drain() share each stream's buffer and
 * end flag, so bytes left over from one call serve the next. waitExit() stores the exit code once
 * the child is reaped, and signal() and the destructor check it so that they never touch a pid
 * that may have been reused.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/wait.hpp"

extern char** environ;

namespace quillfen::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Close-on-exec keeps the pipe ends out of spawned programs; the copies made by dup2 lack the flag
// and stay open in the child.
void makePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args, Options options) {
    int out[2], err[2], extra[2] = {-1, -1};
    makePipe(out);
    makePipe(err);
    if (options.extraFd >= 0) makePipe(extra);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (options.extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extra[1], options.extraFd);

    // The environment: ours with the requested changes.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (eq) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    // A variable without a value is removed from the child's environment instead of being set
    // empty.
    for (const auto& [k, v] : options.env) {
        if (v) vars[k] = *v;
        else vars.erase(k);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    // Pointers are taken only once envStrings is complete, since growing it could move the strings
    // and leave earlier pointers dangling. The argument list below follows the same order.
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    int rc = posix_spawnp(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write ends, or reading would never reach end of file after the
    // child exits.
    close(out[1]);
    close(err[1]);
    if (extra[1] >= 0) close(extra[1]);
    out_.fd = out[0];
    err_.fd = err[0];
    extra_.fd = extra[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_.fd, err_.fd, extra_.fd}) {
        if (fd >= 0) close(fd);
    }
}

std::optional<std::string> ChildProcess::readLine(Stream& s, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so output that trickles in without a newline cannot extend the
    // wait.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // With "a\nb" buffered this returns "a" and keeps "b". Text without a final newline is
        // never returned as a line, but stays in the buffer.
        if (auto nl = s.buffer.find('\n'); nl != std::string::npos) {
            std::string line = s.buffer.substr(0, nl);
            s.buffer.erase(0, nl + 1);
            return line;
        }
        if (s.ended || s.fd < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{s.fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(s.fd, buf, sizeof buf);
        if (n <= 0) {
            s.ended = true;
        } else {
            s.buffer.append(buf, static_cast<size_t>(n));
        }
    }
}

void ChildProcess::drain(Stream& s) {
    while (!s.ended && s.fd >= 0) {
        pollfd p{s.fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return;
        char buf[4096];
        ssize_t n = ::read(s.fd, buf, sizeof buf);
        if (n <= 0) s.ended = true;
        else s.buffer.append(buf, static_cast<size_t>(n));
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds limit) { return readLine(out_, limit); }
std::optional<std::string> ChildProcess::readErrorLine(std::chrono::milliseconds limit) {
    return readLine(err_, limit);
}
std::optional<std::string> ChildProcess::readExtraLine(std::chrono::milliseconds limit) {
    return readLine(extra_, limit);
}

std::string ChildProcess::errorText() {
    drain(err_);
    return err_.buffer;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
    waitUntil(
        [&] {
            int status = 0;
            // Reaping works once, so waitpid is skipped when the code is known. Death by a signal
            // becomes 128 plus its number: SIGKILL, 9, gives 137.
            if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_.has_value();
        },
        limit);
    return status_;
}

bool ChildProcess::running() { return !waitExit(std::chrono::milliseconds(0)); }

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::string builtProgram(const std::string& relative) {
    const char* dir = std::getenv("QUILLFEN_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/" + relative;
}

// The limit applies to each line, not to the whole wait. Events of other kinds are read and
// discarded, so a later call cannot find them.
std::optional<json::object> waitForEvent(ChildProcess& p, const std::string& kind,
                                         std::chrono::milliseconds perLine) {
    while (auto line = p.readLine(perLine)) {
        auto o = json::parseObject(*line);
        EXPECT_TRUE(o) << "not a JSON line: " << *line;
        if (!o) return std::nullopt;
        if (o->at("kind").as_string() == kind) return *o;
    }
    return std::nullopt;
}

}  // namespace quillfen::testing

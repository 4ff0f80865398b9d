#pragma once
// A program started by a test, with its standard output and error on pipes
// and this process's environment (plus changes). Killed and reaped when the
// object goes, if it still runs.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/util/json.hpp"

namespace quillfen::testing {

class ChildProcess {
public:
    struct Options {
        // Variables to set (a value) or remove (none) for the child.
        std::map<std::string, std::optional<std::string>> env;
        // A pipe whose write end the child gets as this descriptor (for
        // programs that report on a numbered descriptor); -1: none.
        int extraFd = -1;
    };

    // Throws std::runtime_error when the program cannot be started.
    ChildProcess(const std::string& path, const std::vector<std::string>& args, Options options);
    ChildProcess(const std::string& path, const std::vector<std::string>& args)
        : ChildProcess(path, args, Options{}) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // One line (without its line break) of standard output, of standard error
    // or of the extra descriptor, waiting up to `limit`; none at the end or on
    // time-out.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    std::optional<std::string> readErrorLine(std::chrono::milliseconds limit);
    std::optional<std::string> readExtraLine(std::chrono::milliseconds limit);
    // Everything written to standard error so far plus, once the child has
    // ended, the rest.
    std::string errorText();

    // Waits up to `limit` for the end; the exit status, or 128 + the signal
    // number; none while it still runs.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    bool running();
    void signal(int sig);

private:
    struct Stream {
        int fd = -1;
        std::string buffer;
        bool ended = false;
    };
    std::optional<std::string> readLine(Stream& s, std::chrono::milliseconds limit);
    void drain(Stream& s);

    pid_t pid_ = -1;
    std::optional<int> status_;
    Stream out_, err_, extra_;
};

// The path of a program built in this build tree (QUILLFEN_BUILD_DIR), e.g.
// "tools/relay/quillfen-relay".
std::string builtProgram(const std::string& relative);

// Reads a tunnel program's JSON event lines until one whose "kind" is `kind`
// arrives, each line within `perLine`; none when the output ends or stalls,
// or a line is not JSON (a test failure).
std::optional<json::object> waitForEvent(ChildProcess& p, const std::string& kind,
                                         std::chrono::milliseconds perLine);

}  // namespace quillfen::testing

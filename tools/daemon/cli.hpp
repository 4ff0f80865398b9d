#pragma once
// quillfen-daemon's command line and its event lines.
#include <optional>
#include <string>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/events.hpp"
#include "daemon/util/error.hpp"

namespace quillfen::daemoncli {

enum class Command { Run, Login, Logout, Status, Version, Help, Replay };

struct Invocation {
    Command command = Command::Help;
    daemon::Config config;           // run: the default local host and port unless given
    std::string rulesFile;           // run: --rules
    bool json = false;               // run: --json, JSON lines even on a terminal
    std::string email;               // login: --email
    std::string server;              // login: --server
    std::string target;              // replay: --target, "http://localhost:3000" unless given
    std::vector<std::string> files;  // replay: test case files, HAR files and folders of them
};

// A command line that cannot be used: the text says why; the program prints
// it with the usage text and exits 2.
struct UsageError {
    std::string text;
};

// Reads the arguments after the program name. `version` becomes
// Config::Version for "run".
std::expected<Invocation, UsageError> parseArgs(const std::vector<std::string>& args, const std::string& version);

std::string usage();

// The rules file: a JSON array of rules. Errors name the file.
Result<std::vector<daemon::LocalRule>> loadRulesFile(const std::string& path);

// One compact JSON object for an event: "kind", then every field that is not
// empty, under the page's lower camel case keys ("error" holds the text of
// Err, "retryInMs" the retry delay in whole milliseconds). No line break.
// A delivery's request headers and body are on its "received" line only: its
// "delivered" or "failed" line carries the outcome and the same "eventId",
// not the request again.
std::string eventLine(const daemon::Event& ev);
// The same line appended to `out` (a buffer reused from line to line).
void appendEventLine(std::string& out, const daemon::Event& ev);

}  // namespace quillfen::daemoncli

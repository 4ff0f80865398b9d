#pragma once
// quillfen-daemon's command line and its event lines.
#include <optional>
#include <string>
#include <vector>

#include "daemon/config.hpp"
#include "daemon/events.hpp"
#include "daemon/util/error.hpp"

namespace quillfen::daemoncli {

enum class Command { Run, Login, Logout, Help };

struct Invocation {
    Command command = Command::Help;
    daemon::Config config;           // run: the default local host and port unless given
    std::string rulesFile;           // run: --rules
    std::string email;               // login: --email
    std::string server;              // login: --server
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
std::string eventLine(const daemon::Event& ev);

}  // namespace quillfen::daemoncli

#include "tools/daemon/cli.hpp"

#include <charconv>

#include "daemon/util/files.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::daemoncli {
namespace {

std::unexpected<UsageError> usageError(std::string text) { return std::unexpected(UsageError{std::move(text)}); }

// "--name value" or "--name=value".
struct ArgReader {
    const std::vector<std::string>& args;
    size_t i = 1;

    bool done() const { return i >= args.size(); }

    // Splits the current argument into its flag and an inline value.
    std::pair<std::string, std::optional<std::string>> flag() const {
        const std::string& a = args[i];
        auto eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) return {a.substr(0, eq), a.substr(eq + 1)};
        return {a, std::nullopt};
    }

    std::expected<std::string, UsageError> value(const std::string& name, std::optional<std::string> inlineValue) {
        ++i;
        if (inlineValue) return *inlineValue;
        if (done()) return usageError("flag needs an argument: " + name);
        return args[i++];
    }
};

}  // namespace

std::string usage() {
    return "Usage:\n"
           "  quillfen-daemon run [--server URL] [--host HOST] [--port N] [--endpoints TEXT]\n"
           "                      [--name NAME] [--rules FILE] [--service-mode] [--json]\n"
           "  quillfen-daemon login --email EMAIL [--server URL]   (password on standard input)\n"
           "  quillfen-daemon logout\n"
           "  quillfen-daemon status\n"
           "  quillfen-daemon replay [--target http://HOST:PORT] [--json] FILE|DIR...\n"
           "  quillfen-daemon --version\n"
           "\n"
           "run prints one readable line per event on a terminal (NO_COLOR turns colour\n"
           "off) and one JSON line per event otherwise or with --json; SIGINT or SIGTERM\n"
           "stops it. status tells who is signed in, where, and whether the token is fresh.\n"
           "replay sends each saved test case (or HAR entry) to the local server, prints\n"
           "one line per case and a summary, and exits 1 when any differs or is broken.\n";
}

std::expected<Invocation, UsageError> parseArgs(const std::vector<std::string>& args, const std::string& version) {
    Invocation inv;
    if (args.empty()) return usageError("no command given");
    const std::string& cmd = args[0];
    if (cmd == "-h" || cmd == "--help" || cmd == "help") {
        inv.command = Command::Help;
        return inv;
    }
    if (cmd == "--version" || cmd == "version" || cmd == "status") {
        if (args.size() > 1) return usageError("unknown argument: " + args[1]);
        inv.command = cmd == "status" ? Command::Status : Command::Version;
        return inv;
    }
    ArgReader r{args};
    if (cmd == "run") {
        inv.command = Command::Run;
        inv.config.Host = daemon::defaultLocalHost;
        inv.config.Port = daemon::defaultLocalPort;
        inv.config.Version = version;
        while (!r.done()) {
            auto [name, inlineValue] = r.flag();
            if (name == "--service-mode" && !inlineValue) {
                inv.config.ServiceMode = true;
                ++r.i;
                continue;
            }
            if (name == "--json" && !inlineValue) {
                inv.json = true;
                ++r.i;
                continue;
            }
            std::string* target = nullptr;
            if (name == "--server") target = &inv.config.ServerURL;
            else if (name == "--host") target = &inv.config.Host;
            else if (name == "--endpoints") target = &inv.config.Endpoints;
            else if (name == "--name") target = &inv.config.Name;
            else if (name == "--rules") target = &inv.rulesFile;
            else if (name != "--port") return usageError("unknown argument: " + args[r.i]);
            auto v = r.value(name, inlineValue);
            if (!v) return std::unexpected(v.error());
            if (target) {
                *target = *v;
                continue;
            }
            int port = 0;
            auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
            if (ec != std::errc() || end != v->data() + v->size()) return usageError("invalid port: " + *v);
            inv.config.Port = port;
        }
        return inv;
    }
    if (cmd == "login") {
        inv.command = Command::Login;
        while (!r.done()) {
            auto [name, inlineValue] = r.flag();
            std::string* target = name == "--email" ? &inv.email : name == "--server" ? &inv.server : nullptr;
            if (!target) return usageError("unknown argument: " + args[r.i]);
            auto v = r.value(name, inlineValue);
            if (!v) return std::unexpected(v.error());
            *target = *v;
        }
        if (inv.email.empty()) return usageError("login needs --email");
        return inv;
    }
    if (cmd == "replay") {
        inv.command = Command::Replay;
        inv.target = "http://" + std::string(daemon::defaultLocalHost) + ":" + std::to_string(daemon::defaultLocalPort);
        while (!r.done()) {
            auto [name, inlineValue] = r.flag();
            if (name == "--json" && !inlineValue) {
                inv.json = true;
                ++r.i;
            } else if (name == "--target") {
                auto v = r.value(name, inlineValue);
                if (!v) return std::unexpected(v.error());
                if (!v->starts_with("http://") && !v->starts_with("https://"))
                    return usageError("--target must be an http:// or https:// address: " + *v);
                inv.target = *v;
                while (inv.target.size() > 8 && inv.target.back() == '/') inv.target.pop_back();
            } else if (name.starts_with("--")) {
                return usageError("unknown argument: " + args[r.i]);
            } else {
                inv.files.push_back(args[r.i++]);
            }
        }
        if (inv.files.empty()) return usageError("replay needs at least one test case file or folder");
        return inv;
    }
    if (cmd == "logout") {
        if (args.size() > 1) return usageError("unknown argument: " + args[1]);
        inv.command = Command::Logout;
        return inv;
    }
    return usageError("unknown command: " + cmd);
}

Result<std::vector<daemon::LocalRule>> loadRulesFile(const std::string& path) {
    auto text = files::readAll(path);
    if (!text) return failWrap("rules file " + path, text.error());
    auto v = json::parse(*text);
    if (!v) return failWrap("rules file " + path, v.error());
    if (!v->is_array()) return fail("rules file " + path + ": expected a JSON array of rules");
    auto rules = daemon::localRulesFromJson(*v);
    if (!rules) return failWrap("rules file " + path, rules.error());
    return rules;
}

// Written member by member: a line is printed for every event, two for
// every delivery, so no JSON tree is built for it.
std::string eventLine(const daemon::Event& ev) {
    std::string out;
    appendEventLine(out, ev);
    return out;
}

void appendEventLine(std::string& out, const daemon::Event& ev) {
    // The outcome of a delivery names it by its event id; the request itself
    // was on the delivery's "received" line.
    const bool outcome = ev.Kind == daemon::kind::Delivered || ev.Kind == daemon::kind::Failed;
    out.reserve(out.size() + 256 + (outcome ? 0 : ev.Body.size() + ev.Body.size() / 8));
    out += "{\"kind\":";
    json::appendQuoted(out, ev.Kind);
    auto key = [&](const char* name) {
        out += ",\"";
        out += name;
        out += "\":";
    };
    auto text = [&](const char* name, std::string_view v) {
        if (v.empty()) return;
        key(name);
        json::appendQuoted(out, v);
    };
    auto number = [&](const char* name, int64_t v) {
        if (v == 0) return;
        key(name);
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
        out.append(digits, end);
    };
    text("name", ev.Name);
    text("daemonId", ev.DaemonID);
    text("secure", ev.Secure);
    text("method", ev.Method);
    text("path", ev.Path);
    text("eventId", ev.EventID);
    number("statusCode", ev.StatusCode);
    number("durationMs", ev.DurationMs);
    text("endpointId", ev.EndpointID);
    text("endpointName", ev.EndpointName);
    text("ruleName", ev.RuleName);
    if (ev.Transformed) {
        key("transformed");
        out += "true";
    }
    if (!outcome && ev.Headers && !ev.Headers->empty()) {
        key("headers");
        char sep = '{';
        for (const auto& [name, value] : *ev.Headers) {
            out += sep;
            sep = ',';
            json::appendQuoted(out, name);
            out += ':';
            json::appendQuoted(out, value);
        }
        out += '}';
    }
    if (!outcome) text("body", ev.Body);
    if (ev.Err) text("error", ev.Err->text());
    text("message", ev.Message);
    number("retryInMs", std::chrono::duration_cast<std::chrono::milliseconds>(ev.RetryIn).count());
    out += '}';
}

}  // namespace quillfen::daemoncli

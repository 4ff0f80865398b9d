/*
 * Turns the daemon's command line into one Invocation, and its events into JSON text. parseArgs
 * picks the command from the first argument and, for the commands with flags, walks the rest with
 * an ArgReader, stopping at the first mistake with a UsageError. For a run, the rules file is only
 * named in the Invocation; loadRulesFile reads and checks it separately. appendEventLine adds an
 * event to a caller's string, and eventLine wraps it for callers that want a new one.
 */
#include "tools/daemon/cli.hpp"

#include <charconv>

#include "daemon/util/files.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::daemoncli {
namespace {

std::unexpected<UsageError> usageError(std::string text) { return std::unexpected(UsageError{std::move(text)}); }

// "--name value" or "--name=value".
struct ArgReader {
    // Held by reference, so the list must outlive the reader. Reading starts at index 1 because
    // args[0] is the command.
    const std::vector<std::string>& args;
    size_t i = 1;

    // Must be false before flag() is called, which indexes args without a check of its own.
    bool done() const { return i >= args.size(); }

    // Splits the current argument into its flag and an inline value.
    std::pair<std::string, std::optional<std::string>> flag() const {
        // Only an argument starting with "--" is split, and at its first "=": "--name=a=b" gives
        // "--name" and "a=b", while "a=b.json" stays whole.
        const std::string& a = args[i];
        auto eq = a.find('=');
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) return {a.substr(0, eq), a.substr(eq + 1)};
        return {a, std::nullopt};
    }

    // Steps past the flag, then past its value if that is a separate argument. With "--port 8080"
    // at index 1, i goes to 2, args[2] is returned and i ends at 3; "--port=8080" leaves i at 2.
    // An inline value may be empty, and a separate one is taken even when it looks like a flag.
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

// Flags may come in any order, and a repeated one overwrites the earlier value. The reference to
// args[0] is taken only after the check for an empty list.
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
        // Defaults go in before the flags are read, so a flag simply overwrites them.
        inv.config.Host = daemon::defaultLocalHost;
        inv.config.Port = daemon::defaultLocalPort;
        inv.config.Version = version;
        while (!r.done()) {
            auto [name, inlineValue] = r.flag();
            // A switch takes no value: "--service-mode=yes" skips this branch and ends as an
            // unknown argument below.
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
            // Stays null for "--port" alone, the one flag whose text must become a number. An
            // unknown name is refused before value() moves the index, so the message can quote the
            // argument as typed.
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
            // The whole text must be a number: "80x" stops at "x", so end falls short, while an
            // empty text or one too large for an int sets ec.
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
        // Checked after the loop so that flag order does not matter; "--email=" is refused here
        // too.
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
                // Whatever does not start with "--" counts as a path, "-x" included. Paths keep
                // their order and may stand between flags.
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

// Each failure, whether in reading, parsing or the rules themselves, carries the path, so the user
// can tell which file to mend.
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
    namespace event = daemon::event;
    // The outcome of a delivery names it by its event id; the request itself
    // was on the delivery's "received" line.
    const auto* received = std::get_if<event::Received>(&ev);
    // Only a "received" line carries the body, so only it reserves room for one, plus an eighth
    // for escaping: a body of 8000 bytes reserves 256 + 8000 + 1000. This is an estimate; the
    // string still grows if escapes need more.
    out.reserve(out.size() + 256 + (received ? received->Request.Body.size() + received->Request.Body.size() / 8 : 0));
    // Members that are empty or zero are left out.
    json::ObjectWriter line(out);
    // Written directly, not through the helpers below, so the kind is there for every event.
    line.text("kind", daemon::kindOf(ev));
    auto text = [&](const char* name, std::string_view v) {
        if (!v.empty()) line.text(name, v);
    };
    // A delivery that took 0 ms therefore has no "durationMs", and a caller passes 0 to leave a
    // number out.
    auto number = [&](const char* name, int64_t v) {
        if (v != 0) line.number(name, v);
    };
    // A delivery's members in their order; the outcome's numbers go between
    // its event id and its endpoint.
    auto request = [&](const event::DeliveryRequest& r, int64_t statusCode, int64_t durationMs, bool withRequest) {
        // The binding names every member, so adding one to DeliveryRequest stops the build here
        // until someone decides whether it belongs in the line.
        const auto& [method, path, eventID, endpointID, endpointName, ruleName, transformed, headers, body] = r;
        text("method", method);
        text("path", path);
        text("eventId", eventID);
        number("statusCode", statusCode);
        number("durationMs", durationMs);
        text("endpointId", endpointID);
        text("endpointName", endpointName);
        text("ruleName", ruleName);
        if (transformed) line.boolean("transformed", true);
        if (!withRequest) return;
        // The headers may be absent as well as empty, so the pointer is tested before it is
        // followed.
        if (headers && !headers->empty()) line.table("headers", *headers);
        text("body", body);
    };
    // There is no catch-all handler: a new event type does not compile until it is given one here.
    std::visit(daemon::overloaded{
                   [&](const event::Connected& e) {
                       const auto& [name, daemonID, secure] = e;
                       text("name", name);
                       text("daemonId", daemonID);
                       text("secure", secure);
                   },
                   [&](const event::Disconnected& e) {
                       const auto& [err, retryIn] = e;
                       if (err) text("error", err->text());
                       // The cast drops fractions, so a wait under one millisecond becomes 0 and
                       // is left out.
                       number("retryInMs", std::chrono::duration_cast<std::chrono::milliseconds>(retryIn).count());
                   },
                   [&](const event::Received& e) {
                       const auto& [r] = e;
                       request(r, 0, 0, true);
                   },
                   [&](const event::Delivered& e) {
                       // The answer goes back to the service, not into the line.
                       const auto& [r, statusCode, durationMs, wholeBody, responseHeaders, responseBody, truncated] = e;
                       request(r, statusCode, durationMs, false);
                   },
                   [&](const event::Failed& e) {
                       const auto& [r, durationMs, wholeBody, err] = e;
                       // A failed delivery has no status to report; the 0 keeps "statusCode" out
                       // of the line.
                       request(r, 0, durationMs, false);
                       text("error", err.text());
                   },
                   // The code under "path", where the lines have always had it.
                   [&](const event::ServerError& e) {
                       const auto& [code, message] = e;
                       text("path", code);
                       text("message", message);
                   },
                   [&](const daemon::OneOf<event::AuthExpired, event::Info, event::Ping, event::Security,
                                          event::Error> auto& e) {
                       const auto& [message] = e;
                       text("message", message);
                   },
                   [&](const daemon::OneOf<event::Waiting, event::WaitingOver> auto& e) {
                       const auto& [target, message] = e;
                       text("target", target);
                       text("message", message);
                   },
                   [](const daemon::OneOf<event::AuthRefreshing, event::AuthRefreshed> auto&) {},
               },
               ev);
    // Comes after the visit, since the handlers above add their members to the object while it is
    // open.
    line.close();
}

}  // namespace quillfen::daemoncli

/*
 * Turns the relay's argument list into an Options value or an error. parseArgs walks the arguments
 * from left to right, takes a value from "--name=value" or from the next argument, and stores it
 * in its field, with parseSeconds and isSlug checking single values on the way. Rules that span
 * several options wait for checkConsistency after the loop, so --endpoint may come before the
 * --user it names. A request for help leaves the loop at once and skips those final checks.
 */
#include "tools/relay/options.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "daemon/util/listen_address.hpp"
#include "tools/relay/text.hpp"

namespace quillfen::relay {
namespace {

// The number must fill the whole text: "30s" stops at the 's' and fails, as does a number too
// large for int64_t. from_chars takes a minus sign but no plus sign or leading space, so "-5" gets
// past the first check and is refused by the range check.
Result<int64_t> parseSeconds(std::string_view option, std::string_view text, int64_t min) {
    int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty())
        return fail(cat(option, ": not a whole number of seconds: \"", text, "\""));
    if (v < min || v > 10'000'000)
        return fail(cat(option, ": must be between ", min, " and 10000000 seconds"));
    return v;
}

// Accepts 1 to 64 ASCII characters. Leaving out ':', '/' and '?' lets parseArgs split EMAIL:SLUG
// at the last colon and lets the ingress find the end of the slug in a request target.
bool isSlug(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

Status checkConsistency(const Options& o) {
    if (o.Users.empty()) return fail("at least one --user EMAIL:PASSWORD is required");
    for (size_t i = 0; i < o.Users.size(); ++i)
        for (size_t j = i + 1; j < o.Users.size(); ++j)
            if (o.Users[i].Email == o.Users[j].Email)
                return fail(cat("--user: ", o.Users[i].Email, " is given twice"));
    // Slugs must be unique across accounts too, because the /in/SLUG route names no account. An
    // empty owner passes: it stands for the first account, which exists once the check for an
    // empty user list is behind us.
    for (size_t i = 0; i < o.Endpoints.size(); ++i) {
        const auto& e = o.Endpoints[i];
        if (!e.OwnerEmail.empty()) {
            bool known = false;
            for (const auto& u : o.Users) known = known || u.Email == e.OwnerEmail;
            if (!known) return fail(cat("--endpoint: no --user ", e.OwnerEmail));
        }
        for (size_t j = i + 1; j < o.Endpoints.size(); ++j)
            if (e.Slug == o.Endpoints[j].Slug) return fail(cat("--endpoint: ", e.Slug, " is given twice"));
    }
    if (o.TLSCertFile.empty() != o.TLSKeyFile.empty())
        return fail("--tls-cert and --tls-key must be given together");
    return {};
}

}  // namespace

// A repeated --user or --endpoint adds to its list; for other options that take a value, the last
// one wins. IdleTimeout, AuthTimeout and Clock have no option and keep their defaults.
Result<ParsedArgs> parseArgs(const std::vector<std::string>& args) {
    ParsedArgs out;
    Options& o = out.Opts;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Splits at the first '=', so a later one stays in the value: "--user=a@x:p=q" gives the
        // password "p=q". With "--listen=" the optional holds an empty string, which still counts
        // as a value given.
        if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        if (name == "--help" || name == "-h") {
            out.Outcome = ParseOutcome::Help;
            return out;
        }
        if (name == "--unsigned") {
            if (inlineValue) return fail("--unsigned takes no value");
            o.Unsigned = true;
            continue;
        }
        // An option needs an entry here as well as a branch below; with the entry alone it would
        // be accepted and its value dropped.
        static const char* const withValue[] = {"--listen",        "--user",           "--endpoint", "--token-ttl",
                                                "--ping-interval", "--response-timeout", "--tls-cert", "--tls-key",
                                                "--state"};
        if (std::find(std::begin(withValue), std::end(withValue), name) == std::end(withValue))
            return fail(cat("unknown option \"", name, "\" (see --help)"));
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            // Takes the next argument even if it starts with "--", and moves i past it so that the
            // loop does not read it as an option.
            value = args[++i];
        } else {
            return fail(cat(name, " needs a value"));
        }

        if (name == "--listen") {
            auto listen = parseListenAddress(value);
            if (!listen) return std::unexpected(listen.error());
            o.ListenHost = std::move(listen->host);
            o.ListenPort = listen->port;
        } else if (name == "--user") {
            // The first colon ends the email, so the password may contain more: "a@x:p:q" is the
            // account a@x with the password "p:q".
            auto colon = value.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == value.size())
                return fail("--user: expected EMAIL:PASSWORD with neither part empty");
            o.Users.push_back({value.substr(0, colon), value.substr(colon + 1)});
        } else if (name == "--endpoint") {
            EndpointSpec e;
            // Here the last colon splits; ":hook" leaves the owner empty, just like plain "hook".
            if (auto colon = value.rfind(':'); colon != std::string::npos) {
                e.OwnerEmail = value.substr(0, colon);
                e.Slug = value.substr(colon + 1);
            } else {
                e.Slug = value;
            }
            if (!isSlug(e.Slug))
                return fail(cat("--endpoint: \"", e.Slug, "\" is not a slug (letters, digits, '-', '_', '.'; at most 64)"));
            o.Endpoints.push_back(std::move(e));
        } else if (name == "--token-ttl") {
            auto v = parseSeconds(name, value, 0);
            if (!v) return std::unexpected(v.error());
            o.TokenTTL = std::chrono::seconds(*v);
        } else if (name == "--ping-interval") {
            auto v = parseSeconds(name, value, 1);
            if (!v) return std::unexpected(v.error());
            o.PingInterval = std::chrono::seconds(*v);
        } else if (name == "--response-timeout") {
            auto v = parseSeconds(name, value, 1);
            if (!v) return std::unexpected(v.error());
            o.ResponseTimeout = std::chrono::seconds(*v);
        } else if (name == "--tls-cert") {
            o.TLSCertFile = value;
        } else if (name == "--tls-key") {
            o.TLSKeyFile = value;
        } else if (name == "--state") {
            // An empty StateFile means that nothing is kept, so an empty value is refused rather
            // than read as that.
            if (value.empty()) return fail("--state needs a file name");
            o.StateFile = value;
        }
    }
    if (auto st = checkConsistency(o); !st) return std::unexpected(st.error());
    return out;
}

// The defaults in this text are typed in by hand and have to follow the initialisers in Options,
// such as 8787 for the port.
std::string usage() {
    return R"(Usage: quillfen-relay --user EMAIL:PASSWORD [options]

A local relay service: the HTTP API, the tunnel and a webhook ingress.

  --listen HOST:PORT         address to listen on (default 127.0.0.1:8787);
                             port 0 picks a free port; HOST is an IP address
  --user EMAIL:PASSWORD      an account that can sign in (repeatable, at least one)
  --endpoint [EMAIL:]SLUG    an endpoint of the account EMAIL, or of the first
                             account when EMAIL is left out (repeatable)
  --token-ttl SECONDS        life of access tokens (default 3600)
  --ping-interval SECONDS    interval of heartbeats, ping frames and signed
                             pings sent on each tunnel (default 25)
  --response-timeout SECONDS how long a webhook waits for its delivery
                             response (default 35)
  --unsigned                 hand out no session key: tunnels run unsigned
  --tls-cert FILE            serve https and wss with this certificate (PEM)
  --tls-key FILE             ... and this private key (PEM)
  --state FILE               keep the token signing key, refresh tokens and
                             daemon ids in FILE (created when missing, replaced
                             atomically, mode 0600), so that a restarted relay
                             keeps its clients signed in; a FILE that does not
                             load stops the start and is left as it is
  --help                     print this text

Routes:
  POST /v1/auth/login, POST /v1/auth/refresh, GET /v1/endpoints
  GET  /v1/tunnel/connect[?endpoints=SLUG,SLUG]   (WebSocket)
  ANY  /in/SLUG[/REST][?QUERY]                     webhook ingress; the
       delivery's path is "/" + REST + "?" + QUERY as received

Standard output: one JSON object per line, written as it happens:
  {"event":"listening","url":"http://127.0.0.1:8787"}
  {"event":"connected",...}  {"event":"disconnected",...}
  {"event":"delivery",...}   {"event":"rejected",...}
  {"event":"state_error","error":...}  (the state file could not be written)
SIGINT or SIGTERM stops the relay with exit status 0.
)";
}

}  // namespace quillfen::relay

/*
 * Checks command line parsing, rules file loading and the two renderings of daemon events, all
 * without starting the daemon. Argument lists go through parseArgs(), and the result or the error
 * text is compared. Events are built by hand and rendered as JSON by eventLine() or for people by
 * terminalLine(), then compared as whole strings, so field order, spacing and escaping count as
 * part of the format. The tests share no state, and the one that needs files writes them to a
 * temporary home.
 */
#include "tools/daemon/cli.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_home.hpp"
#include "tools/daemon/terminal_log.hpp"

using namespace quillfen;
using namespace quillfen::daemoncli;
using quillfen::testing::TempHome;
using namespace std::chrono_literals;

TEST(DaemonCli, RunDefaultsAndEveryFlag) {
    // The second argument is the program's version, which parseArgs() hands on in config.Version.
    auto inv = parseArgs({"run"}, "v9");
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->command, Command::Run);
    EXPECT_EQ(inv->config.Host, "localhost");
    EXPECT_EQ(inv->config.Port, 3000);
    EXPECT_EQ(inv->config.Version, "v9");
    EXPECT_EQ(inv->config.ServerURL, "");
    EXPECT_EQ(inv->config.Name, "");
    EXPECT_FALSE(inv->config.ServiceMode);

    inv = parseArgs({"run", "--server", "http://127.0.0.1:8787", "--host=127.0.0.1", "--port", "4000",
                     "--endpoints", "a b", "--name", "box", "--rules", "r.json", "--service-mode", "--json"},
                    "v9");
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->config.ServerURL, "http://127.0.0.1:8787");
    EXPECT_EQ(inv->config.Host, "127.0.0.1");
    EXPECT_EQ(inv->config.Port, 4000);
    // The endpoint list stays one string at this stage; parsing does not split it at the space.
    EXPECT_EQ(inv->config.Endpoints, "a b");
    EXPECT_EQ(inv->config.Name, "box");
    EXPECT_EQ(inv->rulesFile, "r.json");
    EXPECT_TRUE(inv->config.ServiceMode);
    EXPECT_TRUE(inv->json);
    EXPECT_FALSE(parseArgs({"run"}, "v")->json);
}

// For login, the server lands in the invocation's own `server` field, whereas run puts it in
// config.ServerURL.
TEST(DaemonCli, LoginAndLogout) {
    auto inv = parseArgs({"login", "--email", "a@b.c", "--server=http://x"}, "v");
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->command, Command::Login);
    EXPECT_EQ(inv->email, "a@b.c");
    EXPECT_EQ(inv->server, "http://x");
    EXPECT_EQ(parseArgs({"logout"}, "v")->command, Command::Logout);
    EXPECT_EQ(parseArgs({"--help"}, "v")->command, Command::Help);
    EXPECT_EQ(parseArgs({"--version"}, "v")->command, Command::Version);
    EXPECT_EQ(parseArgs({"status"}, "v")->command, Command::Status);
}

TEST(DaemonCli, UnusableCommandLines) {
    // "80a" starts with a valid number, so the whole text has to be consumed, and "99999999999" is
    // all digits yet too large, so checking for digits is not enough. Switches take no value,
    // hence --json=1 is refused, and the error repeats the argument as typed. --password is
    // unknown to login, which reads the password from standard input instead.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "no command given"},
        {{"serve"}, "unknown command: serve"},
        {{"run", "--verbose"}, "unknown argument: --verbose"},
        {{"run", "--port"}, "flag needs an argument: --port"},
        {{"run", "--port", "80a"}, "invalid port: 80a"},
        {{"run", "--port", "99999999999"}, "invalid port: 99999999999"},
        {{"run", "--service-mode=yes"}, "unknown argument: --service-mode=yes"},
        {{"login"}, "login needs --email"},
        {{"login", "--email", "a", "--password", "x"}, "unknown argument: --password"},
        {{"logout", "now"}, "unknown argument: now"},
        {{"status", "--all"}, "unknown argument: --all"},
        {{"--version", "x"}, "unknown argument: x"},
        {{"run", "--json=1"}, "unknown argument: --json=1"},
    };
    for (const auto& [args, want] : cases) {
        auto inv = parseArgs(args, "v");
        // An ASSERT rather than an EXPECT, because error() may be read only when parsing failed.
        ASSERT_FALSE(inv) << want;
        EXPECT_EQ(inv.error().text, want);
    }
}

TEST(DaemonCli, RulesFile) {
    TempHome home;
    std::string good = home.path() + "/rules.json";
    TempHome::writeFile(good, R"([{"id":"r1","name":"Orders","matcher":{"text":"order"},"forwardTo":"localhost:4000","enabled":true}])");
    auto rules = loadRulesFile(good);
    ASSERT_TRUE(rules) << rules.error().text();
    ASSERT_EQ(rules->size(), 1u);
    // Checks the mapping from the JSON keys to the fields: forwardTo becomes ForwardTo, and
    // matcher.text becomes Match.Text.
    EXPECT_EQ((*rules)[0].ForwardTo, "localhost:4000");
    EXPECT_EQ((*rules)[0].Match.Text, "order");

    // Three different failures: JSON that breaks off, valid JSON that is an object instead of an
    // array, and a field of the wrong type.
    const std::vector<std::string> bad = {"[{\"id\":", "{}", "[{\"enabled\":\"yes\"}]"};
    for (const auto& text : bad) {
        std::string path = home.path() + "/bad.json";
        TempHome::writeFile(path, text);
        auto r = loadRulesFile(path);
        ASSERT_FALSE(r) << text;
        // rfind() with position 0 can match only at the very start, so a result of 0 means that
        // the error begins with this prefix.
        EXPECT_EQ(r.error().text().rfind("rules file " + path + ": ", 0), 0u) << r.error().text();
    }
    auto missing = loadRulesFile(home.path() + "/none.json");
    ASSERT_FALSE(missing);
    // Only the file name is required here, so the wording of the reason may change freely.
    EXPECT_NE(missing.error().text().find("none.json"), std::string::npos);
}

TEST(DaemonCli, EventLinesCarryOnlyFieldsThatAreSet) {
    namespace event = daemon::event;
    // `Secure` is not set, so the line has no key for it.
    EXPECT_EQ(eventLine(event::Connected{.Name = "box", .DaemonID = "d1"}),
              R"({"kind":"connected","name":"box","daemonId":"d1"})");

    event::DeliveryRequest request;
    request.Method = "POST";
    request.Path = "/hook?a=1&b=2";
    request.EventID = "ev";
    request.EndpointID = "ep";
    request.EndpointName = "payments";
    request.Transformed = true;
    request.Headers = std::make_shared<daemon::HeaderTable>(daemon::HeaderTable{{"X-B", "2"}, {"A", "1"}});
    request.Body = "{}";
    event::Delivered delivered{.Request = request, .StatusCode = 200, .DurationMs = 12};
    // The request (headers, body) is on the "received" line; the outcome
    // lines name the delivery by its event id.
    event::Received received{request};
    // RuleName was left empty, so no key for a rule appears among the endpoint fields.
    EXPECT_EQ(eventLine(received),
              R"({"kind":"received","method":"POST","path":"/hook?a=1\u0026b=2","eventId":"ev",)"
              R"("endpointId":"ep","endpointName":"payments","transformed":true,)"
              R"("headers":{"A":"1","X-B":"2"},"body":"{}"})");
    EXPECT_EQ(eventLine(delivered),
              R"({"kind":"delivered","method":"POST","path":"/hook?a=1\u0026b=2","eventId":"ev","statusCode":200,)"
              R"("durationMs":12,"endpointId":"ep","endpointName":"payments","transformed":true})");
    event::Failed failed{.Request = request,
                         .DurationMs = 12,
                         .Err = Error("POST http://127.0.0.1:9/hook: connect: Connection refused")};
    // No answer arrived, so there is no statusCode; the duration is still given, and the error
    // text closes the line.
    EXPECT_EQ(eventLine(failed),
              R"({"kind":"failed","method":"POST","path":"/hook?a=1\u0026b=2","eventId":"ev",)"
              R"("durationMs":12,"endpointId":"ep","endpointName":"payments","transformed":true,)"
              R"("error":"POST http://127.0.0.1:9/hook: connect: Connection refused"})");

    // Appending continues a buffer as it is.
    std::string buffer = "x";
    // Neither a separator nor a newline is added: the result is `x` directly followed by `{`.
    // Whoever collects several lines in one buffer has to end each of them.
    appendEventLine(buffer, delivered);
    EXPECT_EQ(buffer, "x" + eventLine(delivered));

    // The JSON keeps the exact 1500 ms, while the terminal line for the same delay further down
    // shows whole seconds.
    EXPECT_EQ(eventLine(event::Disconnected{.Err = Error("read: EOF"), .RetryIn = 1500ms}),
              R"({"kind":"disconnected","error":"read: EOF","retryInMs":1500})");

    EXPECT_EQ(eventLine(event::Security{"rejected message with invalid signature"}),
              R"({"kind":"security","message":"rejected message with invalid signature"})");
}

TEST(DaemonCli, EveryKindHasItsNameOnTheLine) {
    namespace event = daemon::event;
    const std::vector<std::pair<daemon::Event, std::string>> cases = {
        {event::Connected{}, "connected"},       {event::Disconnected{}, "disconnected"},
        {event::AuthRefreshing{}, "auth_refreshing"}, {event::AuthRefreshed{}, "auth_refreshed"},
        {event::AuthExpired{}, "auth_expired"},   {event::Info{}, "info"},
        {event::Ping{}, "ping"},                 {event::Security{}, "security"},
        {event::Error{}, "error"},               {event::ServerError{}, "server_error"},
        {event::Received{}, "received"},         {event::Delivered{}, "delivered"},
        {event::Failed{}, "failed"},             {event::Waiting{}, "waiting"},
        {event::WaitingOver{}, "waiting_over"},
    };
    // Ties the table to the variant: an event type added to daemon::Event without a row here fails
    // the test.
    ASSERT_EQ(cases.size(), std::variant_size_v<daemon::Event>);
    for (const auto& [ev, name] : cases) {
        EXPECT_EQ(daemon::kindOf(ev), name);
        // Events with nothing set must shrink to their kind, as in {"kind":"ping"}. This holds for
        // numbers as well: a Delivered without status or duration shows neither as 0.
        EXPECT_EQ(eventLine(ev), R"({"kind":")" + name + R"("})");
    }
    // The service's error code is on the line under "path", as it always was.
    EXPECT_EQ(eventLine(event::ServerError{.Code = "rate_limited", .Message = "slow down"}),
              R"({"kind":"server_error","path":"rate_limited","message":"slow down"})");
    EXPECT_EQ(eventLine(event::Waiting{"localhost:3000", "Waiting for localhost:3000"}),
              R"({"kind":"waiting","target":"localhost:3000","message":"Waiting for localhost:3000"})");
}

TEST(TerminalLog, OneReadableLinePerEventAPersonFollows) {
    // 12:04:05 local time today, so the test does not depend on the zone.
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so this is a fixed day in March. Only the time
    // of day shows up in the lines.
    tm.tm_year = 125;
    tm.tm_mon = 2;
    tm.tm_mday = 14;
    tm.tm_hour = 12;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    // Lets mktime() work out daylight saving itself; a wrong fixed value could shift the hour away
    // from 12.
    tm.tm_isdst = -1;
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&tm));

    namespace event = daemon::event;
    event::Delivered delivered;
    delivered.Request.Method = "POST";
    delivered.Request.Path = "/orders/42?x=1";
    delivered.StatusCode = 202;
    delivered.DurationMs = 14;
    delivered.Request.RuleName = "billing";
    // Given so that a body leaking into the readable line would break the comparison; no expected
    // line contains it.
    delivered.Request.Body = "{\"secret\":1}";
    event::Delivered notFound = delivered;
    // Covers the yellow status (code 33) beside the green one (32) for 202. With the rule name
    // cleared, the "· rule" ending must vanish too.
    notFound.StatusCode = 404;
    notFound.Request.RuleName.clear();
    event::Failed failed;
    failed.Request.Method = "GET";
    failed.Request.Path = "/x";
    failed.DurationMs = 30001;
    failed.Err = Error("dial tcp 127.0.0.1:3000: connection refused");
    event::Connected connected{.Name = "box-1", .DaemonID = "d-1", .Secure = "1a2b3c4d"};
    // Expected as "retrying in 2s": 1500 ms rounds up, where cutting off the fraction would give
    // 1s.
    event::Disconnected disconnected{.Err = Error("read: EOF"), .RetryIn = 1500ms};
    event::ServerError serverError{.Code = "rate_limited", .Message = "slow down"};
    event::Error hostile{"bad\x1b[2Jthing\r\n"};
    event::AuthExpired expired{"session expired"};

    // An empty `want` means the event prints nothing, as for Received, Ping and WaitingOver.
    struct Case {
        daemon::Event ev;
        bool colour;
        std::string want;
    };
    // Colour codes wrap single parts and each is reset right after, so the coloured `delivered`
    // line without its codes equals the plain one above it.
    const std::vector<Case> cases = {
        {delivered, false, "12:04:05  → POST /orders/42?x=1  202  14 ms  · rule billing"},
        {delivered, true,
         "\x1b[2m12:04:05\x1b[0m  → \x1b[1mPOST\x1b[0m /orders/42?x=1  \x1b[32m202\x1b[0m  \x1b[2m14 ms\x1b[0m  "
         "\x1b[2m· rule billing\x1b[0m"},
        {notFound, true,
         "\x1b[2m12:04:05\x1b[0m  → \x1b[1mPOST\x1b[0m /orders/42?x=1  \x1b[33m404\x1b[0m  \x1b[2m14 ms\x1b[0m"},
        {failed, false, "12:04:05  → GET /x  ERR  30001 ms  dial tcp 127.0.0.1:3000: connection refused"},
        {connected, false, "12:04:05  ● Connected as box-1 (daemon d-1, signed 1a2b3c4d)"},
        {disconnected, false, "12:04:05  ○ Disconnected: read: EOF — retrying in 2s"},
        {event::AuthRefreshing{}, false, "12:04:05    Refreshing the access token…"},
        {event::AuthRefreshed{}, false, "12:04:05    Access token refreshed"},
        {expired, false, "12:04:05  ✕ Session expired: session expired"},
        {serverError, false, "12:04:05  ✕ Service error rate_limited: slow down"},
        {hostile, false, "12:04:05  ✕ Error: bad?[2Jthing??"},
        {event::Received{}, false, ""},
        {event::Ping{"a1b2c3d4"}, false, ""},
        {event::Waiting{"localhost:3000", "Waiting for localhost:3000"}, false, "12:04:05  ○ Waiting for localhost:3000"},
        {event::WaitingOver{"localhost:3000", "Stopped waiting for localhost:3000"}, false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminalLine(c.ev, at, c.colour), c.want) << daemon::kindOf(c.ev);
    }
}

TEST(TerminalLog, WhenReadableAndWhenColoured) {
    // Of the four combinations only (false, true) gives readable lines. The process tests show the
    // same from outside: a terminal gets them, and --json turns them off.
    EXPECT_TRUE(readableOutput(false, true));
    EXPECT_FALSE(readableOutput(true, true));
    EXPECT_FALSE(readableOutput(false, false));
    EXPECT_FALSE(readableOutput(true, false));
    // Takes the value of NO_COLOR, with null for a variable that is not set; unset and empty both
    // leave colour on.
    EXPECT_TRUE(colourWanted(nullptr));
    EXPECT_TRUE(colourWanted(""));
    EXPECT_FALSE(colourWanted("1"));
    EXPECT_FALSE(colourWanted("0"));  // any value but the empty one
    EXPECT_EQ(humanDuration(0s), "0s");
    EXPECT_EQ(humanDuration(59s), "59s");
    // At most two units are shown: 860 s is 14 × 60 + 20, 7260 s is 2 × 3600 + 60, and 90000 s is
    // 86400 + 3600.
    EXPECT_EQ(humanDuration(860s), "14m 20s");
    EXPECT_EQ(humanDuration(7260s), "2h 1m");
    EXPECT_EQ(humanDuration(90000s), "1d 1h");
}

// The tunnel's framing at both ends against peers that are not ours: the
// relay against a raw client that sends each case's exact bytes, and the
// client connection and the relay against the `ws` package from npm
// (tests/ws_peer, installed by scripts/install-deps.sh). Beast's own client
// and server are the peers of tests/relay/tunnel_test.cpp and
// tests/net/websocket_test.cpp.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>

#include "daemon/net/websocket.hpp"
#include "daemon/net/ws_frame.hpp"
#include "daemon/util/base64.hpp"
#include "tests/relay/harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/json_fields.hpp"
#include "tests/support/loopback_sockets.hpp"

using namespace quillfen;
using namespace quillfen::relaytest;
using namespace std::chrono_literals;
using daemon::net::wsframe::Item;
using quillfen::testing::str;
namespace wsframe = daemon::net::wsframe;

namespace {

// A fixed key keeps the bytes of each case the same from run to run; the protocol accepts any four
// bytes.
const uint8_t kMask[4] = {0x01, 0x9e, 0x55, 0xc3};

// Builds one client frame by hand. The first byte holds the final-fragment bit and the opcode:
// 0x81 is a whole text message, 0x01 opens a fragmented one, 0x00 continues it and 0x80 ends it,
// while 0x88 is a close and 0x89 a ping. Payloads must stay below 65536 bytes, since the
// eight-byte length form is not written.
std::string masked(uint8_t first, std::string_view payload) {
    std::string out(1, char(first));
    std::string body(payload);
    if (body.size() < 126) {
        out += char(0x80 | body.size());
    } else {
        // From 126 bytes on, the short length field holds the marker 126 and the real length
        // follows in two bytes, high byte first. A payload of 300 bytes gives 0xFE 0x01 0x2C.
        out += char(0x80 | 126);
        out += char(body.size() >> 8);
        out += char(body.size() & 0xff);
    }
    out.append(reinterpret_cast<const char*>(kMask), 4);
    wsframe::applyMask(body.data(), body.size(), kMask);
    return out + body;
}

// Turns a parsed item into one line of text that a case can list as its expected answer. A close
// without a reason ends after the code, as in "close:1002".
std::string describe(const Item& it) {
    switch (it.kind) {
        case Item::Kind::Message: return std::string(it.text ? "text:" : "binary:") + it.data;
        case Item::Kind::Ping: return "ping:" + it.data;
        case Item::Kind::Pong: return "pong:" + it.data;
        case Item::Kind::Close: return "close:" + std::to_string(it.code) + (it.data.empty() ? "" : ":" + it.data);
        case Item::Kind::Error: return "error:" + it.error.message();
        case Item::Kind::NeedMore: return "more";
    }
    return "?";
}

// The frames a server sent, control frames and close only (the relay's
// text messages, "auth_ok" first, are left out).
std::vector<std::string> controlFrames(std::string_view input) {
    // Takes the client's role because the input came from a server, whose frames are not masked.
    // The limit is 64 MiB.
    wsframe::Reader reader(wsframe::Role::Client, 64 << 20);
    std::vector<std::string> out;
    for (;;) {
        size_t used = 0;
        Item it = reader.next(input, used);
        // The reader reports how many bytes it took, and the view is moved past them before the
        // next round.
        input.remove_prefix(used);
        // The whole input is already here, so a need for more means the end; a frame cut off at
        // the tail is dropped without a trace.
        if (it.kind == Item::Kind::NeedMore) return out;
        if (it.kind != Item::Kind::Message) out.push_back(describe(it));
        // Nothing after a close or a framing error is read.
        if (it.kind == Item::Kind::Error || it.kind == Item::Kind::Close) return out;
    }
}

TEST(RelayFraming, AgainstARawClient) {
    RunningRelay relay(standardOptions());
    // The port is what follows the last colon of the relay's URL.
    const uint16_t port = uint16_t(std::stoi(relay.url.substr(relay.url.rfind(':') + 1)));
    struct Case {
        const char* name;
        std::string bytes;  // sent after "auth_ok" arrived
        bool endAbruptly;
        std::vector<std::string> answered;  // control frames the relay sent
        std::string reason;                 // of its "disconnected" line
    };
    const std::string heartbeat = "{\"type\":\"heartbeat\"}\n";
    // The same heartbeat with a length byte of 21 and the mask bit clear, which a server must
    // refuse from a client.
    std::string unmasked = "\x81";
    unmasked += char(heartbeat.size());
    unmasked += heartbeat;
    // The first case cuts the heartbeat after bytes 5 and 10, and its pings must be answered
    // without breaking the message. The two bytes 0xC0 0xAF are an overlong form that UTF-8
    // forbids. The oversize header announces 0x02000000 bytes, 32 MiB, and sends none, so the
    // relay must refuse on the length alone; its explicit size of 10 keeps the zero bytes in the
    // string. The abrupt case sends 9 bytes: two of header, four of mask and three of the 21 in
    // the payload.
    const std::vector<Case> cases = {
        {"fragments with pings between",
         masked(0x01, heartbeat.substr(0, 5)) + masked(0x89, "p1") + masked(0x00, heartbeat.substr(5, 5)) +
             masked(0x89, "p2") + masked(0x80, heartbeat.substr(10)) + masked(0x88, wsframe::closePayload(1000, "bye")),
         false,
         {"pong:p1", "pong:p2", "close:1000:bye"},
         "closed by the client (1000 bye)"},
        {"unmasked frame", unmasked, false, {"close:1002"}, "The WebSocket frame was unmasked"},
        {"bad UTF-8", masked(0x81, "{\"type\":\"\xc0\xaf\"}"), false, {"close:1007"},
         "The WebSocket frame payload was not valid utf8"},
        {"oversize", std::string("\x82\xff\x00\x00\x00\x00\x02\x00\x00\x00", 10) + std::string((const char*)kMask, 4),
         false, {"close:1009"}, "The WebSocket message exceeded the locally configured limit"},
        {"abrupt close mid-frame", masked(0x81, heartbeat).substr(0, 9), true, {}, "End of file"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        auto token = login(relay.url, "dev@example.com", "s3cret").Access;
        auto s = quillfen::testing::connectTo("127.0.0.1", port);
        ASSERT_NE(s, quillfen::testing::kNoSocket);
        // The upgrade is written out by hand so that no WebSocket library stands between the test
        // and the relay. The daemon name holds the case number, because the cases share one relay
        // and one log.
        ASSERT_TRUE(quillfen::testing::sendAll(s, "GET /v1/tunnel/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                        "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                        "Sec-WebSocket-Version: 13\r\nX-Daemon-Name: raw-" +
                                            std::to_string(i) + "\r\n\r\n"));
        std::string input;
        size_t end = 0;
        ASSERT_TRUE(quillfen::testing::recvUntil(s, input, "\r\n\r\n", end)) << c.name;
        ASSERT_EQ(input.substr(0, 12), "HTTP/1.1 101") << c.name;
        // Drops the HTTP answer with its blank line but keeps what came after it, since the first
        // frames may have arrived in the same read.
        input.erase(0, end + 4);
        ASSERT_TRUE(quillfen::testing::sendAll(s, masked(0x81, "{\"type\":\"auth\",\"token\":\"" + token + "\"}\n")));
        // The case's bytes must meet a tunnel that is already authenticated, so the test waits for
        // this line first. It also gives the daemon id by which the matching "disconnected" line
        // is found later.
        auto connected = relay.log->waitFor("connected", [&](const json::object& l) {
            return str(l, "name") == "raw-" + std::to_string(i);
        });
        ASSERT_TRUE(connected) << c.name;
        const std::string daemonId = str(*connected, "daemon_id");
        ASSERT_TRUE(quillfen::testing::sendAll(s, c.bytes));
        // Ends the connection without a close frame, so the relay sees the stream stop inside a
        // frame.
        if (c.endAbruptly) quillfen::testing::shutdownBoth(s);
        char chunk[4096];
        // Reads until the relay closes its end or the socket fails; a relay that left the
        // connection open would hold the test here.
        for (;;) {
            long n = quillfen::testing::recvSome(s, chunk, sizeof chunk);
            if (n <= 0) break;
            input.append(chunk, size_t(n));
        }
        quillfen::testing::closeSocket(s);
        EXPECT_EQ(controlFrames(input), c.answered) << c.name;
        auto line =
            relay.log->waitFor("disconnected", [&](const json::object& l) { return str(l, "daemon_id") == daemonId; });
        ASSERT_TRUE(line) << c.name;
        EXPECT_EQ(str(*line, "reason"), c.reason) << c.name;
    }
}

// The `ws` peer program, or a test failure saying how to install it.
std::optional<std::string> wsPeerScript() {
    // Without the variable the tests must run from the top of the source tree.
    const char* source = std::getenv("QUILLFEN_SOURCE_DIR");
    std::filesystem::path dir = source ? source : ".";
    dir /= "tests/ws_peer";
    if (!std::filesystem::exists(dir / "node_modules/ws/package.json")) {
        // ADD_FAILURE records the failure and goes on, which a function with a return value needs.
        // The caller's ASSERT_TRUE then ends the test.
        ADD_FAILURE() << "the ws package is missing in " << dir << ": run scripts/install-deps.sh";
        return std::nullopt;
    }
    return (dir / "peer.mjs").string();
}

TEST(WsPackagePeer, ClientAgainstAWsServer) {
    auto script = wsPeerScript();
    ASSERT_TRUE(script);
    quillfen::testing::ChildProcess peer("/usr/bin/env", {"node", *script, "server"});
    auto portLine = peer.readLine(20s);
    // The peer picks its port and prints it as "port N"; the address below takes the text after
    // those five characters.
    ASSERT_TRUE(portLine && portLine->starts_with("port ")) << peer.errorText();
    const std::string url = "ws://127.0.0.1:" + portLine->substr(5) + "/";

    std::vector<std::string> reads;
    namespace asio = boost::asio;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            daemon::net::WsDialOptions o;
            o.timeout = 10s;
            o.proxy = daemon::net::ProxySettings{};
            auto conn = co_await daemon::net::dialWebSocket(url, o);
            if (!conn) {
                // A failed dial goes into the list that is compared at the end, so its error text
                // shows up there. The ASSERT macros can't be used inside a coroutine because they
                // contain a plain return.
                reads.push_back("dial: " + conn.error().text());
                co_return;
            }
            for (int i = 0; i < 2; ++i) {
                auto m = co_await (*conn)->read();
                // For a binary message just the size is kept, so three bytes read as "binary:3:".
                reads.push_back(m ? std::string(m->text ? "text:" : "binary:") + std::to_string(m->data.size()) + ":" +
                                        (m->text ? m->data : "")
                                  : m.error().text());
            }
            // 100000 bytes are more than a 16-bit length can hold, so one frame of this size needs
            // the eight-byte length form.
            auto w = co_await (*conn)->writeBinary(std::string(100000, 'b'));
            EXPECT_TRUE(w);
            w = co_await (*conn)->writeText("done");
            EXPECT_TRUE(w);
            // The peer closes after "done", so this read has to fail with the peer's own code and
            // reason.
            auto end = co_await (*conn)->read();
            reads.push_back(end ? "message" : end.error().text());
            (*conn)->close();
        },
        [](std::exception_ptr e) {
            // Lets an exception leave through io.run() and fail the test; otherwise it would be
            // lost with the coroutine.
            if (e) std::rethrow_exception(e);
        });
    // Returns once the coroutine has ended, so the locals it captured by reference are still alive
    // while it runs.
    io.run();
    EXPECT_EQ(reads, (std::vector<std::string>{"text:5:hello", "binary:3:", "websocket: close 4001: custom"}));

    std::vector<std::string> seen;
    // The peer's own account of the talk, up to its close line or ten seconds of silence. Its ping
    // was answered while the client was reading, with no call for it in the test.
    while (auto line = peer.readLine(10s)) {
        seen.push_back(*line);
        if (line->starts_with("close")) break;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"pong p1", "message binary 100000", "message text done",
                                              "close 4001 custom"}))
        << peer.errorText();
}

TEST(WsPackagePeer, RelayAgainstAWsClient) {
    auto script = wsPeerScript();
    ASSERT_TRUE(script);
    auto o = standardOptions();
    o.Unsigned = true;
    RunningRelay relay(std::move(o));
    auto token = login(relay.url, "dev@example.com", "s3cret").Access;
    std::string wsURL = "ws" + relay.url.substr(4) + "/v1/tunnel/connect";
    quillfen::testing::ChildProcess peer("/usr/bin/env", {"node", *script, "client", wsURL, token});

    std::vector<std::string> seen;
    // A line that doesn't come within 20 seconds is returned as empty text, which fails the
    // comparison at the call.
    auto next = [&] {
        auto line = peer.readLine(20s);
        seen.push_back(line ? *line : "(nothing)");
        return line.value_or("");
    };
    ASSERT_EQ(next(), "message auth_ok") << peer.errorText();
    ASSERT_EQ(next(), "pong p1") << peer.errorText();
    // The fragmented heartbeat arrived whole: the relay logged nothing rejected.
    auto reply = std::async(std::launch::async,
                            [&] { return httpRequest(relay.url, "POST", "/in/payments/hook", "webhook body"); });
    ASSERT_EQ(next(), "message deliver") << peer.errorText();
    auto answer = reply.get();
    EXPECT_EQ(answer.Status, 201);
    EXPECT_EQ(answer.Body, "from ws: webhook body");
    EXPECT_EQ(answer.Headers["x-peer"], "ws");
    EXPECT_EQ(next(), "close 1000 bye");
    // No filter is needed, as one daemon connects to this relay.
    auto line = relay.log->waitFor("disconnected");
    ASSERT_TRUE(line);
    EXPECT_EQ(str(*line, "reason"), "closed by the client (1000 bye)");
    // Checked after the tunnel has ended, so a line about a refused message would be in the log by
    // now.
    EXPECT_EQ(relay.log->count("rejected"), 0u);
}

}  // namespace

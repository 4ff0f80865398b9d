// The relay's HTTP side on the wire: requests read from the connection's
// kept buffer (whole, in pieces, pipelined, too large, malformed), answers
// written by hand as Beast's serializer writes them, and the sweep that
// holds the time limits.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

#include "tests/relay/harness.hpp"
#include "tests/support/loopback_sockets.hpp"
#include "tests/support/wait.hpp"
#include "tools/relay/hub.hpp"

using namespace quillfen;
using namespace quillfen::relaytest;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace qt = quillfen::testing;

namespace {

// Every answer the relay writes, built as serveHttp builds it.
TEST(RelayAnswerWriter, WritesWhatBeastsSerializerWrites) {
    // `version` is 11 for HTTP/1.1 and 10 for HTTP/1.0. `body` is the full body even when `head`
    // is set, since the announced length is taken from it.
    struct Case {
        const char* what;
        unsigned status;
        unsigned version;
        bool keepAlive;
        bool head;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string body;
    };
    const Case cases[] = {
        {"json", 200, 11, true, false, {{"Content-Type", "application/json"}}, "{\"data\":[]}\n"},
        {"closing", 413, 11, false, false, {{"Content-Type", "text/plain; charset=utf-8"}}, "request body too large\n"},
        {"HTTP/1.0 kept", 404, 10, true, false, {{"Content-Type", "text/plain"}}, "unknown endpoint \"x\"\n"},
        {"HTTP/1.0 closing", 502, 10, false, false, {}, "bad\n"},
        {"no content", 204, 11, true, false, {{"X-Reply", "yes"}}, ""},
        {"not modified", 304, 11, true, false, {{"ETag", "\"a\""}}, ""},
        {"unknown status", 299, 11, true, false, {{"x-lower", ""}, {"X-Two", "a, b"}}, "body"},
        {"highest status", 999, 11, true, false, {}, "x"},
        {"head", 200, 11, true, true, {{"Content-Type", "text/html"}}, "<p>hello</p>"},
        {"binary body", 201, 11, true, false, {{"Content-Type", "application/octet-stream"}},
         std::string("\0\xff\r\n\r\n", 6)},
    };
    for (const auto& c : cases) {
        relay::HttpResponse res;
        res.result(c.status);
        for (const auto& [n, v] : c.fields) res.set(n, v);
        res.body() = c.body;
        // Has to come before keep_alive, which picks the Connection field by version: a kept
        // HTTP/1.0 connection needs "keep-alive" spelled out, a kept HTTP/1.1 one needs nothing.
        res.version(c.version);
        res.keep_alive(c.keepAlive);
        // Sets the length field from the body, so it runs before a HEAD answer's body is cleared:
        // "<p>hello</p>" is still announced as 12 bytes though none follow.
        res.prepare_payload();
        if (c.head) res.body().clear();
        std::ostringstream beast;
        beast << res;
        // The text already there shows that appendAnswer adds to the buffer and does not replace
        // it, as pipelined answers require.
        std::string ours = "kept before ";
        relay::appendAnswer(ours, res);
        EXPECT_EQ(ours, "kept before " + beast.str()) << c.what;
    }
}

// One raw connection to the relay.
class Wire {
public:
    // A failed connection is not reported here; tests ask ok() before they use the wire.
    explicit Wire(uint16_t port) : s_(qt::connectTo("127.0.0.1", port)) {}
    ~Wire() {
        if (s_ != qt::kNoSocket) qt::closeSocket(s_);
    }
    bool ok() const { return s_ != qt::kNoSocket; }
    bool send(std::string_view bytes) { return qt::sendAll(s_, bytes); }
    // The next whole answer (head and Content-Length body), or "" at the end
    // of the stream.
    std::string answer() {
        // `pos` is where the blank line starts in `buf_`. Bytes received beyond the head stay in
        // `buf_`, as they may be the body or already the next answer.
        size_t pos = 0;
        if (!qt::recvUntil(s_, buf_, "\r\n\r\n", pos)) return {};
        std::string head = buf_.substr(0, pos + 4);
        size_t length = 0;
        // The field name with its colon and space is 16 characters long, and stoul stops at the
        // line end. An answer without the field counts as having no body.
        if (auto at = head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(head.substr(at + 16));
        // A HEAD answer announces a length but sends no body, so waiting for those bytes would
        // block.
        size_t need = pos + 4 + (wasHead_ ? 0 : length);
        while (buf_.size() < need) {
            char chunk[4096];
            long n = qt::recvSome(s_, chunk, sizeof chunk);
            if (n <= 0) return {};
            buf_.append(chunk, size_t(n));
        }
        std::string out = buf_.substr(0, need);
        // Removes just this answer, so a pipelined one that came along with it is found at the
        // start next time.
        buf_.erase(0, need);
        return out;
    }
    // Stays in force for later answers until it is set back.
    void nextIsHead(bool head) { wasHead_ = head; }
    // True when the relay has closed the connection (and sent nothing more).
    bool closed() {
        // Leftover bytes mean the relay sent more than the test has taken.
        if (!buf_.empty()) return false;
        // Bounds the wait, so a connection wrongly left open fails the test after 10 seconds and
        // does not hang it.
        if (!qt::waitReadable(s_, 10'000)) return false;
        char c;
        return qt::recvSome(s_, &c, 1) <= 0;
    }

private:
    qt::SocketHandle s_;
    std::string buf_;
    bool wasHead_ = false;
};

// The 22 bytes include the newline after the closing brace. There is no Connection field because
// HTTP/1.1 keeps the connection open by default.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 22\r\n\r\n{\"error\":\"not found\"}\n";

// The text around the password takes 41 bytes, so 40,000 password bytes make a body of 40,041.
std::string loginBody(size_t passwordBytes) {
    return "{\"email\":\"dev@example.com\",\"password\":\"" + std::string(passwordBytes, 'p') + "\"}";
}

// Each chunk carries an extension after its hexadecimal size, which the relay must skip. A body of
// 40,041 bytes in pieces of 3000 becomes 13 chunks marked "bb8", one marked "411" for the last
// 1041 bytes, and the closing "0". `piece` must not be zero, or the loop would not advance.
std::string chunked(std::string_view body, size_t piece) {
    std::string out;
    for (size_t at = 0; at < body.size(); at += piece) {
        auto part = body.substr(at, piece);
        std::ostringstream size;
        size << std::hex << part.size();
        out += size.str() + ";ext=1\r\n" + std::string(part) + "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST(RelayIngressWire, RequestsInPiecesPipelinedAndOversized) {
    RunningRelay r(standardOptions());
    const uint16_t port = r.relay->port();
    const std::string get404 = "GET /nowhere HTTP/1.1\r\nHost: relay\r\n\r\n";
    const std::string big = loginBody(40'000);  // longer than the read buffer
    // Just the status line: its single line end marks it as the start of an answer for the
    // comparison below.
    const std::string unauthorized = "HTTP/1.1 401 Unauthorized\r\n";

    struct Case {
        const char* what;
        std::vector<std::string> pieces;  // sent one after another
        std::vector<std::string> answers;  // whole answers, or the start of one
        bool closes;                       // the relay closes the connection after them
    };
    // The refused upload announces 16 * 1024 * 1024 + 1 = 16777217 bytes and sends none, so the
    // 413 has to come from the announced length alone. Cases with no answers expect the relay to
    // close without a word.
    const Case cases[] = {
        {"one request", {get404}, {kNotFound}, false},
        {"two pipelined in one send", {get404 + get404}, {kNotFound, kNotFound}, false},
        {"the second one split at its head",
         {get404 + get404.substr(0, 10), get404.substr(10)},
         {kNotFound, kNotFound},
         false},
        {"a body larger than the buffer",
         {"POST /v1/auth/login HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(big.size()) +
          "\r\n\r\n" + big},
         {unauthorized},
         false},
        {"a chunked body in many pieces",
         {"POST /v1/auth/login HTTP/1.1\r\nHost: relay\r\nTransfer-Encoding: chunked\r\n\r\n" +
          chunked(big, 3000)},
         {unauthorized},
         false},
        {"HTTP/1.0 without keep-alive",
         {"GET /nowhere HTTP/1.0\r\n\r\n"},
         {"HTTP/1.0 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 22\r\n\r\n"
          "{\"error\":\"not found\"}\n"},
         true},
        {"HTTP/1.0 with keep-alive",
         {"GET /nowhere HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", get404},
         {"HTTP/1.0 404 Not Found\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
          "Content-Length: 22\r\n\r\n{\"error\":\"not found\"}\n",
          kNotFound},
         false},
        {"Connection: close",
         {"GET /nowhere HTTP/1.1\r\nConnection: close\r\n\r\n"},
         {"HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nConnection: close\r\n"
          "Content-Length: 22\r\n\r\n{\"error\":\"not found\"}\n"},
         true},
        {"a body over 16 MiB announced",
         {"POST /in/payments HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n"},
         {"HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
          "Content-Length: 23\r\n\r\nrequest body too large\n"},
         true},
        {"the ingress without a client",
         {"POST /in/payments HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"},
         {"HTTP/1.1 503 Service Unavailable\r\n"},
         false},
        {"not HTTP", {"HELLO\r\n\r\n"}, {}, true},
        {"a head longer than 8 KiB", {"GET /" + std::string(20'000, 'a') + " HTTP/1.1\r\n\r\n"}, {}, true},
    };
    // All cases share one relay but each has its own connection, so a case that ends in a close
    // cannot disturb the next.
    for (const auto& c : cases) {
        Wire w(port);
        ASSERT_TRUE(w.ok()) << c.what;
        for (const auto& p : c.pieces) {
            // The relay may close before taking all of a refused request.
            EXPECT_TRUE(w.send(p) || c.closes) << c.what;
        }
        for (const auto& want : c.answers) {
            std::string got = w.answer();
            // Text ending in exactly one CRLF is a status line and is compared as a prefix;
            // anything else must match the whole answer.
            if (want.ends_with("\r\n") && !want.ends_with("\r\n\r\n"))
                EXPECT_TRUE(got.starts_with(want)) << c.what << ": " << got;
            else
                EXPECT_EQ(got, want) << c.what;
        }
        if (c.closes) {
            EXPECT_TRUE(w.closed()) << c.what;
        } else {
            // A connection left open still serves the next request.
            ASSERT_TRUE(w.send(get404)) << c.what;
            // This also shows that the earlier request was consumed to its end: stray body bytes
            // would be read as the start of this one.
            EXPECT_EQ(w.answer(), kNotFound) << c.what;
        }
    }
}

TEST(RelayIngressWire, RequestByteByByteAndHeadAnswers) {
    RunningRelay r(standardOptions());
    Wire w(r.relay->port());
    ASSERT_TRUE(w.ok());
    // Every byte is a separate send, so the relay has to keep an unfinished head from one read to
    // the next.
    for (char c : std::string("GET /nowhere HTTP/1.1\r\nHost: relay\r\n\r\n")) ASSERT_TRUE(w.send({&c, 1}));
    EXPECT_EQ(w.answer(), kNotFound);
    // HEAD: the length of the body it would have had, and no body.
    w.nextIsHead(true);
    ASSERT_TRUE(w.send("HEAD /nowhere HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(w.answer(), "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 22\r\n\r\n");
    w.nextIsHead(false);
    ASSERT_TRUE(w.send("GET /nowhere HTTP/1.1\r\n\r\n"));
    // Body bytes wrongly sent after the HEAD answer would appear here, ahead of the status line.
    EXPECT_EQ(w.answer(), kNotFound);
}

// Writes its id into a log shared by reference, so the vector shows which entries expired, in what
// order and how often. The vector must outlive the entries.
struct Recorded final : relay::Sweep::Entry {
    explicit Recorded(std::vector<int>& log, int id) : log(log), id(id) {}
    void expire() override { log.push_back(id); }
    std::vector<int>& log;
    int id;
};

TEST(RelaySweep, ExpiresWhatPassedItsLimitOnceAndForgetsWhatLeft) {
    boost::asio::io_context io;
    std::vector<int> expired;
    relay::Sweep sweep;
    sweep.start(io.get_executor());
    // Declared after `sweep`, so the entries are destroyed first, while the sweep they belong to
    // still exists.
    Recorded soon(expired, 1), moved(expired, 2), taken(expired, 3), far(expired, 4);
    {
        Recorded gone(expired, 5);
        sweep.watch(gone, 0s);
    }  // destroyed: leaves the sweep
    sweep.watch(soon, 0s);
    sweep.watch(moved, 0s);
    sweep.watch(moved, 1h);  // moved later
    sweep.watch(taken, 0s);
    sweep.unwatch(taken);
    sweep.watch(far, 1h);
    // The three are `soon`, `moved` and `far`: watching `moved` twice counts once, `gone` left
    // when destroyed and `taken` through unwatch.
    EXPECT_EQ(sweep.watched(), 3u);
    // The first tick: the timer keeps running for `moved` and `far`.
    for (int turns = 0; expired.empty() && turns < 100; ++turns) io.run_one_for(10s);
    // `moved` was first due at once too; its absence shows that the second watch replaced the
    // first limit.
    EXPECT_EQ(expired, std::vector<int>{1});
    // An expired entry leaves the sweep without an unwatch.
    EXPECT_EQ(sweep.watched(), 2u);
    sweep.unwatch(moved);
    sweep.unwatch(far);
    // Nothing watched: the timer stops, so the loop runs out of work.
    io.restart();
    // run() returns only when no work is pending, so a timer that kept ticking would hang the test
    // here.
    io.run();
    EXPECT_EQ(expired, std::vector<int>{1});
    sweep.stop();
}

}  // namespace

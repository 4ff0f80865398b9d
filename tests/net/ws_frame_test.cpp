// WebSocket framing: the frame reader and writer on their own (tables of
// frames), and the client connection against a raw peer on loopback that
// sends exactly the bytes of each case and records what the client answers.
#include "daemon/net/ws_frame.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

#include "daemon/net/websocket.hpp"
#include "daemon/util/base64.hpp"
#include "tests/support/loopback_sockets.hpp"

namespace quillfen::daemon::net {
namespace {

using namespace std::chrono_literals;
using wsframe::Item;
using wsframe::Opcode;
using wsframe::Role;

const uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

// One frame from its parts, however malformed: first byte, payload, and the
// mask (none: unmasked). The length is written canonically unless `sizeForm`
// forces the 16-bit (126) or 64-bit (127) form.
std::string rawFrame(uint8_t first, std::string_view payload, const uint8_t* mask = nullptr, int sizeForm = 0) {
    std::string out(1, char(first));
    const uint8_t maskBit = mask ? 0x80 : 0;
    uint64_t n = payload.size();
    if (sizeForm == 0) sizeForm = n < 126 ? 0 : n < 65536 ? 126 : 127;
    if (sizeForm == 0) {
        out += char(maskBit | n);
    } else if (sizeForm == 126) {
        out += char(maskBit | 126);
        out += char(n >> 8);
        out += char(n & 0xff);
    } else {
        out += char(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += char((n >> shift) & 0xff);
    }
    std::string body(payload);
    if (mask) {
        out.append(reinterpret_cast<const char*>(mask), 4);
        wsframe::applyMask(body.data(), body.size(), mask);
    }
    return out + body;
}

// A frame header announcing `size` bytes, without the payload.
std::string headerOnly(uint8_t first, uint64_t size) {
    std::string out(1, char(first));
    out += char(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += char((size >> shift) & 0xff);
    return out;
}

std::string closeFrame(uint16_t code, std::string_view reason, const uint8_t* mask = nullptr) {
    return rawFrame(0x88, wsframe::closePayload(code, reason), mask);
}

std::string describe(const Item& it) {
    switch (it.kind) {
        case Item::Kind::NeedMore: return "more";
        case Item::Kind::Message: return std::string(it.text ? "text:" : "binary:") + it.data;
        case Item::Kind::Ping: return "ping:" + it.data;
        case Item::Kind::Pong: return "pong:" + it.data;
        case Item::Kind::Close: return "close:" + std::to_string(it.code) + (it.data.empty() ? "" : ":" + it.data);
        case Item::Kind::Error: return "error:" + std::to_string(it.code) + ":" + it.error.message();
    }
    return "?";
}

// Every item a reader finds in `input`, up to an error, a close or the end
// of the input ("more" when a frame is left incomplete).
std::vector<std::string> readAll(Role role, size_t maxMessage, std::string_view input) {
    wsframe::Reader reader(role, maxMessage);
    std::vector<std::string> out;
    for (;;) {
        size_t used = 0;
        Item it = reader.next(input, used);
        input.remove_prefix(used);
        if (it.kind == Item::Kind::NeedMore) {
            if (!input.empty()) out.push_back("more");
            return out;
        }
        out.push_back(describe(it));
        if (it.kind == Item::Kind::Error || it.kind == Item::Kind::Close) return out;
    }
}

TEST(WsFrameReader, CasesAsAClientReadsThem) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> items;
    };
    const std::string bytes300k(300000, 'q');
    const std::vector<Case> cases = {
        {"one text frame", rawFrame(0x81, "hello"), {"text:hello"}},
        {"several frames in one input", rawFrame(0x81, "a") + rawFrame(0x82, "b") + rawFrame(0x8a, "p"),
         {"text:a", "binary:b", "pong:p"}},
        {"fragments", rawFrame(0x01, "hel") + rawFrame(0x00, "l") + rawFrame(0x80, "o"), {"text:hello"}},
        {"pings between fragments",
         rawFrame(0x02, "ab") + rawFrame(0x89, "p1") + rawFrame(0x00, "cd") + rawFrame(0x89, "p2") + rawFrame(0x80, "e"),
         {"ping:p1", "ping:p2", "binary:abcde"}},
        {"empty text message", rawFrame(0x81, ""), {"text:"}},
        {"16-bit length", rawFrame(0x82, std::string(300, 'x')), {"binary:" + std::string(300, 'x')}},
        {"64-bit length", rawFrame(0x82, bytes300k), {"binary:" + bytes300k}},
        {"incomplete frame waits", rawFrame(0x81, "hello").substr(0, 4), {"more"}},
        {"continuation without a message", rawFrame(0x80, "x"),
         {"error:1002:The WebSocket continuation frame was unexpected"}},
        {"new message inside a fragmented one", rawFrame(0x01, "a") + rawFrame(0x81, "b"),
         {"error:1002:The WebSocket data frame was unexpected"}},
        {"masked frame from a server", rawFrame(0x81, "hi", kMask), {"error:1002:The WebSocket frame was masked"}},
        {"reserved bit", rawFrame(0xc1, "hi"), {"error:1002:The WebSocket frame contained illegal reserved bits"}},
        {"unknown opcode", rawFrame(0x83, "hi"), {"error:1002:The WebSocket frame contained an illegal opcode"}},
        {"fragmented ping", rawFrame(0x09, "p"), {"error:1002:The WebSocket control frame was fragmented"}},
        {"long ping", rawFrame(0x89, std::string(126, 'p')),
         {"error:1002:The WebSocket control frame size was invalid"}},
        {"16-bit length for a short frame", rawFrame(0x81, "short", nullptr, 126),
         {"error:1002:The WebSocket frame size was not canonical"}},
        {"64-bit length for a short frame", rawFrame(0x81, std::string(200, 's'), nullptr, 127),
         {"error:1002:The WebSocket frame size was not canonical"}},
        {"message over the limit, refused at its header", headerOnly(0x82, 2 << 20),
         {"error:1009:The WebSocket message exceeded the locally configured limit"}},
        {"bad UTF-8", rawFrame(0x81, "ok \xff"), {"error:1007:The WebSocket frame payload was not valid utf8"}},
        {"UTF-8 split between fragments", rawFrame(0x01, "caf\xc3") + rawFrame(0x80, "\xa9"), {"text:caf\xc3\xa9"}},
        {"bad UTF-8 in an early fragment", rawFrame(0x01, "\xc0\xaf") + rawFrame(0x80, "x"),
         {"error:1007:The WebSocket frame payload was not valid utf8"}},
        {"text ending inside a character", rawFrame(0x01, "a") + rawFrame(0x80, "\xe2\x82"),
         {"error:1007:The WebSocket frame payload was not valid utf8"}},
        {"binary is not checked", rawFrame(0x82, "\xff\xfe"), {"binary:\xff\xfe"}},
        {"close without code", rawFrame(0x88, ""), {"close:1005"}},
        {"close with code and reason", closeFrame(1008, "auth_failed"), {"close:1008:auth_failed"}},
        {"close of one byte", rawFrame(0x88, "x"), {"error:1002:The WebSocket close frame payload size was invalid"}},
        {"close with a reserved code", closeFrame(1005, ""),
         {"error:1002:The WebSocket close frame reason code was invalid"}},
        {"close with a bad reason", closeFrame(1000, "\xff"),
         {"error:1002:The WebSocket close frame payload was not valid utf8"}},
    };
    for (const auto& c : cases) EXPECT_EQ(readAll(Role::Client, 1024 * 1024, c.input), c.items) << c.name;
    // Fragments that pass the limit together.
    EXPECT_EQ(readAll(Role::Client, 1000, rawFrame(0x02, std::string(600, 'a')) + rawFrame(0x80, std::string(600, 'b'))),
              std::vector<std::string>{"error:1009:The WebSocket message exceeded the locally configured limit"});
}

TEST(WsFrameReader, ServerTakesOnlyMaskedFrames) {
    EXPECT_EQ(readAll(Role::Server, 1024, rawFrame(0x81, "hi", kMask) + rawFrame(0x89, "p", kMask)),
              (std::vector<std::string>{"text:hi", "ping:p"}));
    EXPECT_EQ(readAll(Role::Server, 1024, rawFrame(0x81, "hi")),
              std::vector<std::string>{"error:1002:The WebSocket frame was unmasked"});
}

// Frames the writer builds read back whole, whatever the sizes and however
// the input arrives (one byte at a time, or in larger pieces).
TEST(WsFrameWriter, FramesReadBackWhole) {
    for (size_t size : {size_t(0), size_t(1), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(70001)}) {
        std::string payload(size, '\0');
        for (size_t i = 0; i < size; ++i) payload[i] = char(i * 31 + 7);
        for (bool masked : {false, true}) {
            std::string wire;
            wsframe::appendFrame(wire, Opcode::Binary, payload, masked ? kMask : nullptr);
            wsframe::appendFrame(wire, Opcode::Ping, "x", masked ? kMask : nullptr);
            for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
                if (piece == 1 && size > 1000) continue;
                wsframe::Reader reader(masked ? Role::Server : Role::Client, 1 << 20);
                std::string buffered;
                std::vector<Item> items;
                for (size_t at = 0; at < wire.size(); at += piece) {
                    buffered += wire.substr(at, piece);
                    for (;;) {
                        size_t used = 0;
                        Item it = reader.next(buffered, used);
                        buffered.erase(0, used);
                        if (it.kind == Item::Kind::NeedMore) {
                            EXPECT_GT(it.needed, buffered.size());
                            break;
                        }
                        items.push_back(std::move(it));
                    }
                }
                ASSERT_EQ(items.size(), 2u) << size << " " << masked << " " << piece;
                EXPECT_EQ(items[0].kind, Item::Kind::Message);
                EXPECT_FALSE(items[0].text);
                EXPECT_TRUE(items[0].data == payload) << size;
                EXPECT_EQ(items[1].kind, Item::Kind::Ping);
                EXPECT_TRUE(buffered.empty());
            }
        }
    }
    // The header and mask as the protocol lays them out.
    std::string wire;
    wsframe::appendFrame(wire, Opcode::Text, "Hello", kMask);
    EXPECT_EQ(wire.substr(0, 6), std::string("\x81\x85\x37\xfa\x21\x3d", 6));
    EXPECT_EQ(wsframe::closePayload(1000, "bye"), std::string("\x03\xe8" "bye", 5));
    EXPECT_EQ(wsframe::closePayload(0, "ignored"), "");
    EXPECT_EQ(wsframe::closePayload(4000, std::string(200, 'r')).size(), 125u);
}

// The read buffer as a connection drives it: room prepared for what the
// reader needs, filled by reads of whatever size, frames taken from the
// front. It grows for a long message, gives the room back once that has been
// taken, and takes the next long one just the same, whatever is unread when
// it grows.
TEST(WsFrameInputBuffer, GrowsForLongMessagesAndShrinksBackBetweenThem) {
    const size_t kept = wsframe::InputBuffer::kKeptBytes;
    const size_t sizes[] = {10, 300 * 1024, 5, kept, 1024 * 1024, 125, 200 * 1024, 70000};
    std::string wire;
    std::vector<std::string> payloads;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        std::string payload(sizes[i], '\0');
        for (size_t j = 0; j < payload.size(); ++j) payload[j] = char(j * 13 + i);
        wsframe::appendFrame(wire, Opcode::Binary, payload);
        payloads.push_back(std::move(payload));
    }
    for (size_t piece : {size_t(1000), size_t(4096), size_t(100000), wire.size()}) {
        wsframe::Reader reader(Role::Client, 4 << 20);
        wsframe::InputBuffer in;
        std::vector<std::string> got;
        size_t largest = 0;
        size_t at = 0;
        size_t needed = 1;
        while (got.size() < payloads.size()) {
            auto room = in.prepare(needed);
            ASSERT_GE(in.unread().size() + room.size(), needed);
            largest = std::max(largest, in.capacity());
            const size_t n = std::min({room.size(), piece, wire.size() - at});
            ASSERT_GT(n, 0u) << "the reader wants bytes that were all given";
            std::memcpy(room.data(), wire.data() + at, n);
            at += n;
            in.commit(n);
            for (;;) {
                size_t used = 0;
                Item it = reader.next(in.unread(), used);
                in.consume(used);
                if (it.kind == Item::Kind::NeedMore) {
                    needed = it.needed;
                    break;
                }
                ASSERT_EQ(it.kind, Item::Kind::Message);
                got.push_back(std::move(it.data));
                // A long message taken: the extra room goes with the next read.
                if (got.size() < payloads.size() && in.unread().empty()) {
                    (void)in.prepare(1);
                    EXPECT_EQ(in.capacity(), kept) << piece << " after message " << got.size();
                }
            }
        }
        ASSERT_EQ(got.size(), payloads.size());
        for (size_t i = 0; i < payloads.size(); ++i) EXPECT_TRUE(got[i] == payloads[i]) << piece << " " << i;
        EXPECT_GE(largest, 1024 * 1024u);
    }
}

TEST(WsFrameUtf8, SequencesAndPieces) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"plain ascii text that is longer than eight bytes", true},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},  // é € 😀
        {"\xed\x9f\xbf", true},                          // U+D7FF
        {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
        {"\x80", false},                                 // lone continuation
        {"\xc0\x80", false},                             // overlong
        {"\xe0\x80\x80", false},                         // overlong
        {"\xed\xa0\x80", false},                         // surrogate
        {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xe2\x82", false},  // cut short
        {"abc\xc3", false},
    };
    for (const auto& c : cases) {
        wsframe::Utf8Check whole;
        EXPECT_EQ(whole.feed(c.bytes) && whole.complete(), c.valid) << c.bytes;
        wsframe::Utf8Check bytewise;
        bool ok = true;
        for (char ch : c.bytes) ok = ok && bytewise.feed(std::string_view(&ch, 1));
        EXPECT_EQ(ok && bytewise.complete(), c.valid) << c.bytes;
    }
    // Long ASCII runs are passed over many bytes at a time: a bad or a good
    // sequence at every place of one, including the last bytes of a step.
    for (size_t at = 0; at <= 70; ++at) {
        std::string run(70, 'a');
        std::string bad = run, good = run, cut = run;
        bad.insert(at, "\x80");
        good.insert(at, "\xc3\xa9");
        cut.insert(at, "\xe2\x82");
        wsframe::Utf8Check b, g, c;
        EXPECT_FALSE(b.feed(bad) && b.complete()) << at;
        EXPECT_TRUE(g.feed(good) && g.complete()) << at;
        EXPECT_FALSE(c.feed(cut) && c.complete()) << at;
    }
}

// --- the client connection against a raw peer -------------------------------

using testing::SocketHandle;

std::string acceptKeyFor(const std::string& key) {
    std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
    return base64::encodeStd(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// A server that takes one connection, answers its upgrade, sends `script`'s
// bytes (with `endAbruptly`, it then drops the connection) and records every
// frame the client sends until the client ends the connection.
class RawServer {
public:
    RawServer(std::string script, bool endAbruptly) {
        listener_ = testing::listenLoopback(port_);
        thread_ = std::thread([this, script = std::move(script), endAbruptly] { serve(script, endAbruptly); });
    }
    ~RawServer() {
        testing::interruptSocket(listener_);
        if (thread_.joinable()) thread_.join();
        if (!testing::kInterruptCloses) testing::closeSocket(listener_);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
    // What the client sent, as the frame reader describes it; call after the
    // client is done.
    std::vector<std::string> received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    void serve(const std::string& script, bool endAbruptly) {
        SocketHandle s = testing::acceptConnection(listener_);
        if (s == testing::kNoSocket) return;
        std::string request;
        size_t end = 0;
        if (!testing::recvUntil(s, request, "\r\n\r\n", end)) return testing::closeSocket(s);
        std::string key;
        size_t at = request.find("Sec-WebSocket-Key: ");
        if (at != std::string::npos) key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
        testing::sendAll(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + acceptKeyFor(key) + "\r\n\r\n" + script);
        if (endAbruptly) {
            testing::shutdownBoth(s);
            testing::closeSocket(s);
            return;
        }
        std::string input = request.substr(end + 4);
        char chunk[4096];
        for (;;) {
            long n = testing::recvSome(s, chunk, sizeof chunk);
            if (n <= 0) break;
            input.append(chunk, size_t(n));
        }
        testing::closeSocket(s);
        received_ = readAll(Role::Server, 1 << 20, input);
    }

    SocketHandle listener_ = testing::kNoSocket;
    uint16_t port_ = 0;
    std::thread thread_;
    std::vector<std::string> received_;
};

// Dials `url` and reads until a read fails; returns the messages and the
// failure text.
std::vector<std::string> clientReads(const std::string& url, size_t maxMessage) {
    namespace asio = boost::asio;
    std::vector<std::string> out;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            WsDialOptions o;
            o.timeout = 10s;
            o.proxy = ProxySettings{};
            o.maxMessageBytes = maxMessage;
            auto conn = co_await dialWebSocket(url, o);
            if (!conn) {
                out.push_back("dial: " + conn.error().text());
                co_return;
            }
            for (;;) {
                auto m = co_await (*conn)->read();
                if (!m) {
                    out.push_back(m.error().text());
                    break;
                }
                out.push_back(std::string(m->text ? "text:" : "binary:") +
                              (m->data.size() > 64 ? std::to_string(m->data.size()) + " bytes" : m->data));
            }
            (*conn)->close();
        },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    io.run();
    return out;
}

TEST(WsClientFraming, AgainstARawPeer) {
    struct Case {
        const char* name;
        std::string script;
        bool endAbruptly;
        std::vector<std::string> reads;     // messages, then the read's failure
        std::vector<std::string> answered;  // frames the client sent back
    };
    const std::vector<Case> cases = {
        {"fragments with pings between",
         rawFrame(0x01, "a") + rawFrame(0x89, "p1") + rawFrame(0x00, "b") + rawFrame(0x89, "p2") + rawFrame(0x80, "c") +
             closeFrame(1000, ""),
         false,
         {"text:abc", "websocket: close 1000 (normal)"},
         {"pong:p1", "pong:p2", "close:1000"}},
        {"many messages in one write",
         rawFrame(0x81, "one") + rawFrame(0x82, "two") + rawFrame(0x82, std::string(200000, 'z')) +
             closeFrame(4001, "custom"),
         false,
         {"text:one", "binary:two", "binary:200000 bytes", "websocket: close 4001: custom"},
         {"close:4001:custom"}},
        {"close without code", rawFrame(0x88, ""), false, {"websocket: close 1005 (no status)"}, {"close:1005"}},
        {"masked frame", rawFrame(0x81, "hi", kMask), false, {"The WebSocket frame was masked"}, {"close:1002"}},
        {"bad UTF-8", rawFrame(0x81, "\xed\xa0\x80"), false, {"The WebSocket frame payload was not valid utf8"},
         {"close:1007"}},
        {"oversize", headerOnly(0x82, 100000), false, {"websocket: message larger than 1024 bytes"}, {"close:1009"}},
        {"abrupt close mid-frame", rawFrame(0x81, "hello").substr(0, 4), true,
         {"websocket: close 1006 (abnormal closure): unexpected EOF"},
         {}},
    };
    for (const auto& c : cases) {
        RawServer server(c.script, c.endAbruptly);
        EXPECT_EQ(clientReads(server.url(), c.name == std::string("oversize") ? 1024 : 1 << 20), c.reads) << c.name;
        EXPECT_EQ(server.received(), c.answered) << c.name;
    }
}

}  // namespace
}  // namespace quillfen::daemon::net

// The one-pass "deliver" and "deliver_resp": the writers against the general
// writer (encodeTable over the message's table with the envelope signMessage
// adds), byte for byte; the readers against the general readers, and the
// messages they leave to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/protocol.hpp"
#include "daemon/signing.hpp"
#include "daemon/wire.hpp"

using namespace quillfen;
using namespace quillfen::daemon;

namespace {

// Fixed values, so both writers get the same envelope and their output can be compared byte for
// byte. Nothing here checks the signature against a message.
const MessageSignature kSig{"00112233445566778899aabbccddeeff", 1741940813,
                     "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};

// The general path's text for a table, with `sig` added as signMessage adds it.
std::string general(json::object table, const MessageSignature* sig) {
    // The table was taken by value, so these additions stay local. A null sig gives the text of an
    // unsigned message.
    if (sig) {
        table["nonce"] = sig->nonce;
        table["ts"] = sig->ts;
        table["sig"] = sig->sig;
    }
    return encodeTable(table);
}

// Three shapes: an everyday delivery, one whose fields need escaping or replacing, and one left at
// its defaults. The odd one starts as a copy of the first, so only the lines after the copy set it
// apart.
std::vector<deliverPayload> deliveries() {
    deliverPayload plain;
    plain.Type = "deliver";
    plain.DeliveryID = "dlv_0123456789abcdef01234567";
    plain.EventID = "evt_0123456789abcdef01234567";
    plain.EndpointID = "ep_1";
    plain.EndpointName = "Payments";
    plain.Method = "POST";
    plain.URL = "http://127.0.0.1:8787/in/payments/hooks/a?x=1&y=2";
    plain.Path = "/hooks/a?x=1&y=2";
    plain.Headers = {{"Content-Type", "application/json"}, {"X-Webhook-Source", "stripe"}, {"Accept", "*/*"}};
    plain.Body = "eyJ0eXBlIjoiaW52b2ljZS5wYWlkIn0=";

    deliverPayload odd = plain;
    odd.Type.clear();  // written as "deliver"
    odd.RuleName = "rule \"one\"";
    odd.Transformed = true;
    // Covers markup characters, a tab and a control byte, valid UTF-8 including the line separator
    // U+2028, and two bytes that are not valid UTF-8.
    odd.Headers = {{"X-Odd", "<b>&amp;</b>\t\x01"}, {"X-Utf8", "caf\xc3\xa9 \xe2\x80\xa8"}, {"X-Bad", "\xff\xfe"}};
    // The length is needed because of the zero byte; without it the string would end after "raw".
    // It adds up as 3 + 1 + 4 + 1 + 8 + 1 = 18.
    odd.Body = std::string("raw\0text\n\"quoted\"\\", 18);
    odd.URL.clear();

    deliverPayload empty;
    return {plain, odd, empty};
}

std::vector<deliverResponse> responses() {
    deliverResponse ok;
    ok.DeliveryID = "dlv_0123456789abcdef01234567";
    ok.StatusCode = 201;
    ok.Headers = HeaderTable{{"Content-Type", "text/plain"}, {"X-Reply", "a, b"}};
    ok.Body = "created";
    ok.DurationMs = 12;

    // An answer without a usable response: status, headers and body stay at their defaults, unlike
    // the last one, which sets an explicitly empty header table.
    deliverResponse failed;
    failed.DeliveryID = "dlv_2";
    failed.DurationMs = 30000;
    failed.Error = "timed out after 30s";

    deliverResponse odd = ok;
    odd.Headers = HeaderTable{};
    // Holds the paragraph separator U+2029 and a lone \xc0, which can never occur in valid UTF-8.
    odd.Body = "<script>\xe2\x80\xa9\xc0</script>";
    // A negative status and the largest 64-bit duration test the sign and the full length of the
    // number output.
    odd.StatusCode = -1;
    odd.DurationMs = INT64_MAX;
    return {ok, failed, odd};
}

TEST(WireWriters, WriteWhatTheGeneralWriterWrites) {
    // Runs everything signed and unsigned. The cast is needed because the elements of a braced
    // list must have one common type for the loop to deduce.
    for (const MessageSignature* sig : {&kSig, static_cast<const MessageSignature*>(nullptr)}) {
        for (const auto& d : deliveries()) {
            // Text already in the buffer shows that the writer appends and leaves earlier content
            // alone.
            std::string out = "before";
            wire::appendDeliver(out, d, sig);
            EXPECT_EQ(out, "before" + general(toJson(d), sig)) << d.DeliveryID;
        }
        for (const auto& r : responses()) {
            std::string out;
            wire::appendDeliverResponse(out, r, sig);
            EXPECT_EQ(out, general(deliverResponseTable(r), sig)) << r.DeliveryID;
        }
    }
}

// What the general path reads from `raw`.
struct GeneralRead {
    std::optional<deliverPayload> deliver;
    std::optional<deliverResponse> response;
    std::optional<Envelope> envelope;
};
// The readers work independently on one parsed object, so a member stays empty when its reader
// refuses the message. Text that does not parse leaves all three empty.
GeneralRead generalRead(std::string_view raw) {
    GeneralRead g;
    auto o = parseMessageObject(raw);
    if (!o) return g;
    if (auto d = parseDeliverPayload(*o)) g.deliver = *d;
    if (auto r = parseDeliverResponse(*o)) g.response = *r;
    if (auto e = readEnvelope(*o)) g.envelope = *e;
    return g;
}

TEST(WireReaders, ReadWhatTheWritersWroteAsTheGeneralPathDoes) {
    for (const MessageSignature* sig : {&kSig, static_cast<const MessageSignature*>(nullptr)}) {
        for (const auto& d : deliveries()) {
            std::string text;
            wire::appendDeliver(text, d, sig);
            deliverPayload got;
            Envelope env;
            // Non-ASCII text goes the general way; everything else is read here.
            bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
            // Compared with the expected answer instead of just required to be true, so the test
            // fails both when the reader takes text it should leave and when it refuses text it
            // should take.
            ASSERT_EQ(wire::readDeliver(text, got, env), ascii) << text;
            if (!ascii) continue;
            auto g = generalRead(text);
            ASSERT_TRUE(g.deliver && g.envelope);
            // The yardstick is the general reader and not d, because a message can change while it
            // is written: an empty Type, for example, comes out as "deliver".
            EXPECT_EQ(got, *g.deliver);
            EXPECT_EQ(env, *g.envelope);
            EXPECT_EQ(env.type, "deliver");
            if (sig) {
                EXPECT_EQ(env.sig, sig->sig);
            }
        }
        for (const auto& r : responses()) {
            std::string text;
            wire::appendDeliverResponse(text, r, sig);
            deliverResponse got;
            Envelope env;
            // The top bit is set in each byte of a non-ASCII character in UTF-8, and masking it
            // works whether char is signed or not.
            bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
            ASSERT_EQ(wire::readDeliverResponse(text, got, env), ascii) << text;
            if (!ascii) continue;
            auto g = generalRead(text);
            ASSERT_TRUE(g.response && g.envelope);
            EXPECT_EQ(got, *g.response);  // the writer's U+FFFD for bad UTF-8 included
            EXPECT_EQ(env, *g.envelope);
        }
    }
}

TEST(WireReaders, TakeOnlyPlainMessagesAndAgreeOnThoseTheyTake) {
    // taken is the answer expected from the one-pass reader; what only labels a failing row.
    struct Case {
        const char* what;
        std::string raw;
        bool taken;
    };
    // Has no braces, so it can be joined into an object. In the first row it comes last, after
    // unknown members and odd spacing, and must still be picked up.
    const std::string sigPart = R"("nonce":"n1","ts":1741940813,"sig":"00")";
    // A refusal does not mean that the JSON is broken. An escaped key, a surrogate pair or 1e9 is
    // valid but left to the general path, while a leading zero or a trailing comma is invalid;
    // both kinds give false. Exponents are refused even in unknown members, although -2.5 is
    // accepted there. 9223372036854775808 is 2^63, one more than int64 can hold.
    const Case cases[] = {
        {"spacing, unknown members of every kind, escapes",
         " {\n\t\"type\" : \"deliver\" , \"x\" : [1, -2.5, 0, {\"a\": [true, false, null, {}]}, [], \"s\\n\\u00e9\\/\"],"
         " \"headers\" : {\"X-Esc\" : \"a\\\"b\\\\c\\u003c\"}, \"transformed\" : true, \"rule_name\" : null,"
         " \"body\": \"eyJ9\", " + sigPart + "} \r\n",
         true},
        {"null for every field", R"({"type":"deliver","delivery_id":null,"headers":null,"transformed":null,"ts":null})",
         true},
        {"no members but the type", R"({"type":"deliver"})", true},
        {"another type", R"({"type":"ping","ping_id":"p"})", false},
        {"the type in other letter case", R"({"type":"Deliver"})", false},
        {"a key in other letter case", R"({"type":"deliver","Body":"x"})", false},
        {"a key twice", R"({"type":"deliver","body":"a","body":"b"})", false},
        {"a header twice", R"({"type":"deliver","headers":{"A":"1","A":"2"}})", false},
        {"a header of null", R"({"type":"deliver","headers":{"A":null}})", false},
        {"an escaped key", R"({"\u0074ype":"deliver"})", false},
        {"a surrogate pair", R"({"type":"deliver","body":"\ud83d\ude00"})", false},
        {"text that is not ASCII", "{\"type\":\"deliver\",\"body\":\"caf\xc3\xa9\"}", false},
        {"a control byte in a string", "{\"type\":\"deliver\",\"body\":\"a\tb\"}", false},
        {"a wrong type", R"({"type":"deliver","transformed":"yes"})", false},
        {"a quoted ts", R"({"type":"deliver","ts":"1741940813"})", false},
        {"a ts with a fraction", R"({"type":"deliver","ts":1741940813.0})", false},
        {"a ts with an exponent", R"({"type":"deliver","ts":1e9})", false},
        {"a ts beyond int64", R"({"type":"deliver","ts":9223372036854775808})", false},
        {"an exponent elsewhere", R"({"type":"deliver","x":1e5})", false},
        {"a leading zero", R"({"type":"deliver","x":01})", false},
        {"something after the object", R"({"type":"deliver"} {})", false},
        {"a trailing comma", R"({"type":"deliver",})", false},
        {"cut short", R"({"type":"deliver","body":"ab)", false},
        {"nested too deep", R"({"type":"deliver","x":)" + std::string(40, '[') + std::string(40, ']') + "}", false},
        {"not an object", R"(["deliver"])", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        deliverPayload d;
        Envelope env;
        bool taken = wire::readDeliver(c.raw, d, env);
        EXPECT_EQ(taken, c.taken) << c.what;
        // Nothing is checked about d and env after a refusal, so do not rely on their content
        // then.
        if (!taken) continue;
        auto g = generalRead(c.raw);
        // Whatever the one-pass reader takes, the general path must accept too; otherwise the
        // shortcut would let through messages that the general path rejects.
        ASSERT_TRUE(g.deliver && g.envelope) << c.what;
        EXPECT_EQ(d, *g.deliver) << c.what;
        EXPECT_EQ(env, *g.envelope) << c.what;
    }
    // The answer's reader on the same kinds of text.
    const Case answers[] = {
        {"headers of null", R"({"type":"deliver_resp","delivery_id":"d","status_code":502,"headers":null,"error":"e"})",
         true},
        {"no headers", R"({"type":"deliver_resp","delivery_id":"d"})", true},
        {"empty headers", R"({"type":"deliver_resp","headers":{},"duration_ms":-3})", true},
        {"a status in quotes", R"({"type":"deliver_resp","status_code":"200"})", false},
        {"a status with a fraction", R"({"type":"deliver_resp","status_code":200.5})", false},
        {"a deliver", R"({"type":"deliver"})", false},
    };
    // Besides the type, the rows test the numbers: a status in quotes or with a fraction is
    // refused, while a duration of -3 is taken. Headers may be null, absent or empty, and each
    // time the result must equal that of the general reader.
    for (const auto& c : answers) {
        deliverResponse r;
        Envelope env;
        bool taken = wire::readDeliverResponse(c.raw, r, env);
        EXPECT_EQ(taken, c.taken) << c.what;
        if (!taken) continue;
        auto g = generalRead(c.raw);
        ASSERT_TRUE(g.response && g.envelope) << c.what;
        EXPECT_EQ(r, *g.response) << c.what;
        EXPECT_EQ(env, *g.envelope) << c.what;
    }
}

}  // namespace

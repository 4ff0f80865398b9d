/*
 * Checks how messages are signed and how signatures are verified. computeHMAC is held to fixed
 * vectors first, then serves as the reference for the nonce, ts and sig that signMessage adds.
 * Signed messages go on to checkIncomingSignature or verifyIncomingMessage, unchanged, altered or
 * out of date. Signing and verifying take their clock as an argument, so results depend on chosen
 * times and not on the machine's clock.
 */
#include "daemon/signing.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "daemon/protocol.hpp"

using namespace quillfen;
using namespace quillfen::daemon;

namespace {

constexpr int64_t kNow = 1700000000;
int64_t fixedNow() { return kNow; }
// A clock stopped at t. The lambda captures by value, so it stays valid after clockAt returns.
UnixClock clockAt(int64_t t) {
    return [t] { return t; };
}

// Expected MACs computed independently with the openssl command line, e.g.
//   printf 'deliverabc1231700000000' | openssl dgst -sha256 -hmac key
TEST(ComputeHMAC, MatchesIndependentVectors) {
    struct Case {
        std::string key, type, nonce;
        int64_t ts;
        std::string extra, want;
    };
    // The MAC covers type, nonce, ts in decimal and extra, joined without separators:
    // "deliver_resp" with an empty nonce and ts 0 gives "deliver_resp0". The binary key is built
    // with an explicit length because its first byte is zero and would otherwise end the string.
    const Case cases[] = {
        {"key", "deliver", "abc123", 1700000000, "",
         "dd34fe1423da987603ba45a7be07f3cc161a52b89efc62f9f093c0d1bb92529f"},
        {"secret", "heartbeat", "00112233445566778899aabbccddeeff", -5, "",
         "6b70df25a5e66d6384f99ea00360399ccb73142a1154d71b2617173c84debbda"},
        // printf 'pingn1700000000extra' | openssl dgst -sha256 -mac HMAC -macopt hexkey:00ff10
        {std::string("\x00\xff\x10", 3), "ping", "n", 1700000000, "extra",
         "d549b212a3f9a4a8c189a3581ccd56ca0c6bc9f4059cc9186f6da878b4846889"},
        // printf 'deliver_resp0' | openssl dgst -sha256 -hmac ''
        {"", "deliver_resp", "", 0, "", "f4aea728651c550ea17c4da65bcc4833e860546109a39d282df9a6477d272323"},
        // A key longer than SHA-256's block is hashed first: -hmac "$(printf 'k%.0s' $(seq 100))"
        {std::string(100, 'k'), "deliver", "abc123", 1700000000, "",
         "afcabed05c20b9baca6d2482c75d57e6eb77c8405098e9cb8e1b26cecb04fa7a"},
    };
    // Twice over, so each key follows another on the same thread.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) EXPECT_EQ(computeHMAC(c.key, c.type, c.nonce, c.ts, c.extra), c.want) << c.type;
    }
    // Each key twice in a row: the second MAC starts from the key prepared
    // for the first.
    for (const auto& c : cases) {
        for (int again = 0; again < 2; ++again)
            EXPECT_EQ(computeHMAC(c.key, c.type, c.nonce, c.ts, c.extra), c.want) << c.type << " #" << again;
    }
}

// Sessions, the HTTP client and tests sign from threads that come and go;
// a thread ending must leave the MAC state of the others intact.
TEST(ComputeHMAC, ThreadsThatComeAndGo) {
    const std::string want = "dd34fe1423da987603ba45a7be07f3cc161a52b89efc62f9f093c0d1bb92529f";
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> threads;
        std::vector<std::string> got(8);
        // The vector has its final size before any thread starts and each thread writes its own
        // element, so no lock is needed. The results are read after the joins.
        for (size_t i = 0; i < got.size(); ++i)
            threads.emplace_back([&got, i] { got[i] = computeHMAC("key", "deliver", "abc123", 1700000000, ""); });
        for (auto& t : threads) t.join();
        for (const auto& mac : got) ASSERT_EQ(mac, want) << "round " << round;
    }
}

TEST(SignMessage, EmptyKeyLeavesMessageUnchanged) {
    json::object hb = heartbeatTable();
    ASSERT_TRUE(signMessage(hb, "", fixedNow));
    // An empty key counts as success and adds no envelope. encodeTable ends the text with a
    // newline.
    EXPECT_EQ(encodeTable(hb), "{\"type\":\"heartbeat\"}\n");
}

// Also true for an empty string, so callers check the length separately.
bool isLowerHex(const std::string& s) {
    return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SignMessage, AddsEnvelopeThatVerifies) {
    json::object hb = heartbeatTable();
    ASSERT_TRUE(signMessage(hb, "k3y", fixedNow));
    std::string nonce(hb.at("nonce").as_string());
    std::string sig(hb.at("sig").as_string());
    // 32 hex digits stand for 16 bytes.
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_TRUE(isLowerHex(nonce));
    ASSERT_TRUE(hb.at("ts").is_int64());
    EXPECT_EQ(hb.at("ts").as_int64(), kNow);
    // Recomputes the MAC from the nonce in the message, since the nonce differs on every call and
    // no fixed value could be expected.
    EXPECT_EQ(sig, computeHMAC("k3y", "heartbeat", nonce, kNow));
    EXPECT_TRUE(verifyIncomingMessage(encodeTable(hb), "k3y", fixedNow));
    EXPECT_FALSE(verifyIncomingMessage(encodeTable(hb), "other", fixedNow));
}

TEST(SignMessage, NonceDiffersWithinOneSecond) {
    json::object a = heartbeatTable(), b = heartbeatTable();
    ASSERT_TRUE(signMessage(a, "k", fixedNow));
    ASSERT_TRUE(signMessage(b, "k", fixedNow));
    // With equal type and ts, the nonce is what makes the two signatures differ.
    EXPECT_EQ(a.at("ts"), b.at("ts"));
    EXPECT_NE(a.at("nonce"), b.at("nonce"));
    EXPECT_NE(a.at("sig"), b.at("sig"));
}

TEST(SignMessage, NonStringTypeIsSignedAsEmpty) {
    json::object m;
    // A type that is a number does not make signing fail; the MAC is computed as if the type were
    // empty.
    m["type"] = 7;
    ASSERT_TRUE(signMessage(m, "k", fixedNow));
    EXPECT_EQ(std::string(m.at("sig").as_string()), computeHMAC("k", "", std::string(m.at("nonce").as_string()), kNow));
}

// Returns an encoded deliver message signed as if the time were ts. It uses EXPECT_TRUE because
// ASSERT_TRUE cannot be used in a function that returns a value.
std::string signedDeliver(std::string_view key, int64_t ts) {
    json::object m;
    m["type"] = "deliver";
    m["delivery_id"] = "d1";
    m["body"] = "aGk=";
    EXPECT_TRUE(signMessage(m, key, clockAt(ts)));
    return encodeTable(m);
}

TEST(VerifyIncoming, TimeWindowBothDirections) {
    // The window is 60 s either way with both ends included: for now = 1700000000, a ts of
    // 1699999940 passes and 1699999939 does not.
    const struct {
        int64_t offset;  // message ts relative to now
        bool accept;
    } cases[] = {{0, true}, {-60, true}, {60, true}, {-61, false}, {61, false}};
    for (const auto& c : cases) {
        std::string raw = signedDeliver("k", kNow + c.offset);
        auto st = checkIncomingSignature(raw, "k", fixedNow);
        EXPECT_EQ(st.has_value(), c.accept) << "offset " << c.offset;
        if (!c.accept) {
            EXPECT_EQ(st.error().text(), "message timestamp outside the accepted window");
        }
    }
    // Extreme timestamps neither wrap nor pass.
    json::object m;
    m["type"] = "ping";
    m["nonce"] = "n";
    m["ts"] = std::numeric_limits<int64_t>::min();
    // Signed by hand with a correct MAC, so the timestamp alone decides the two results below.
    m["sig"] = computeHMAC("k", "ping", "n", std::numeric_limits<int64_t>::min());
    // The true distance is 2^64 - 1, which would wrap to -1 in 64 bits and look like one second.
    // The check has to refuse it all the same.
    EXPECT_FALSE(verifyIncomingMessage(json::write(m), "k", clockAt(std::numeric_limits<int64_t>::max())));
    // Here the distance is exactly 60, so even the smallest timestamp passes when the clock is
    // near it.
    EXPECT_TRUE(verifyIncomingMessage(json::write(m), "k", clockAt(std::numeric_limits<int64_t>::min() + 60)));
}

TEST(VerifyIncoming, TamperedFieldsAreRejected) {
    auto base = json::parseObject(signedDeliver("k", kNow));
    ASSERT_TRUE(base);
    EXPECT_TRUE(verifyIncomingMessage(*base, "k", fixedNow));

    // Fields outside the MAC may change freely.
    json::object body = *base;
    body["body"] = "changed";
    EXPECT_TRUE(verifyIncomingMessage(body, "k", fixedNow));

    // Each copy gets one change, so each rejection has a single cause.
    json::object type = *base, nonce = *base, ts = *base, upper = *base, shortSig = *base;
    type["type"] = "ping";
    nonce["nonce"] = std::string(32, '0');
    // One second off stays inside the time window, so it is the MAC that fails and not the
    // timestamp check.
    ts["ts"] = kNow - 1;
    std::string sig(base->at("sig").as_string());
    // Upper-case digits spell the same MAC value but are refused, as the signature is compared as
    // lower-case text. The cast matters because toupper is undefined for negative char values.
    for (char& c : sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper["sig"] = sig;
    // Drops the last of the 64 digits; a matching beginning is not enough.
    shortSig["sig"] = std::string(base->at("sig").as_string()).substr(0, 63);
    for (const json::object* m : {&type, &nonce, &ts, &upper, &shortSig}) {
        auto st = checkIncomingSignature(*m, "k", fixedNow);
        ASSERT_FALSE(st) << json::write(*m);
        EXPECT_EQ(st.error().text(), "signature mismatch");
    }
}

TEST(VerifyIncoming, KeyedSessionRejectsUnsignedMessages) {
    // No envelope at all, an empty sig, and a nonce and ts without a sig are all treated as
    // unsigned.
    for (const char* raw : {R"({"type":"deliver","delivery_id":"d"})",
                            R"({"type":"ping","ping_id":"p","sig":""})",
                            R"({"type":"ping","ping_id":"p","nonce":"n","ts":1700000000})"}) {
        auto st = checkIncomingSignature(raw, "k", fixedNow);
        ASSERT_FALSE(st) << raw;
        EXPECT_EQ(st.error().text(), "message is not signed");
        // Without a key there is nothing to check against.
        EXPECT_TRUE(verifyIncomingMessage(raw, "", fixedNow)) << raw;
    }
}

TEST(VerifyIncoming, EnvelopeParseFailuresReject) {
    const char* cases[] = {
        R"({"type":"deliver","ts":"1700000000"})",  // quoted ts, even without sig
        R"({"type":"deliver","ts":1700000000.0,"sig":"x"})",
        R"({"type":"deliver","ts":1.7e9,"sig":"x"})",
        R"({"type":"deliver","ts":9223372036854775808,"sig":"x"})",
        R"({"type":1,"sig":"x"})",
        R"({"type":"deliver","nonce":5})",
        R"({"type":"deliver","sig":true})",
        R"({"type":"deliver")",
        "not json",
        "[]",
    };
    for (const char* raw : cases) {
        EXPECT_FALSE(verifyIncomingMessage(raw, "k", fixedNow)) << raw;
        // The envelope must parse even when there is no key, so a malformed one fails here,
        // whereas a well-formed unsigned message passes with an empty key.
        EXPECT_FALSE(verifyIncomingMessage(raw, "", fixedNow)) << raw;
    }
    // Keys match without regard to case.
    std::string raw = signedDeliver("k", kNow);
    // Renames the keys after signing, which leaves the MAC valid because it covers values and not
    // key names. Searching with the quotes included finds the key itself and not the same letters
    // inside another text.
    for (const char* k : {"\"type\"", "\"nonce\"", "\"ts\"", "\"sig\""}) {
        std::string key(k);
        std::string upper = key;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        raw.replace(raw.find(key), key.size(), upper);
    }
    EXPECT_TRUE(verifyIncomingMessage(raw, "k", fixedNow)) << raw;
}

TEST(SessionKey, DecodingAndFingerprint) {
    EXPECT_EQ(decodeSessionKey("a2V5"), "key");
    // Two complete groups of four characters decode to "keykey" before the "!!" stops the decoder.
    EXPECT_EQ(decodeSessionKey("a2V5a2V5!!"), "keykey");  // bytes before the error
    EXPECT_EQ(decodeSessionKey("%%%%"), "");
    EXPECT_EQ(decodeSessionKey(""), "");
    // printf '' | openssl dgst -sha256 ; printf 'k' | openssl dgst -sha256
    EXPECT_EQ(sessionKeyFingerprint(""), "e3b0c442");
    // The fingerprint is the first eight hex digits of the key's SHA-256.
    EXPECT_EQ(sessionKeyFingerprint("k"), "8254c329");
}

}  // namespace

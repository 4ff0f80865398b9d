// Providers' webhook signatures, checked against vectors computed apart
// (Python's hmac module), and signing afresh for a replay.
#include "desktop/signatures.hpp"

#include <gtest/gtest.h>

using namespace quillfen;
using namespace quillfen::desktop::signatures;
using quillfen::daemon::HeaderTable;
using SigSetup = quillfen::desktop::signatures::Setup;

namespace {

// The digests below belong to these exact bytes. Changing the body makes kHex, kStamped and
// kStandardSig invalid, and changing kAt does the same to kStamped and kStandardSig, whose signed
// content includes the time.
const std::string kBody = R"({"id":1})";
const int64_t kAt = 1700000000;
const std::string kHex = "cf53d34ae9c52a1195d01da20d5dde80613c4d386540c46bbcb9253014ddc505";
const std::string kHexOtherSecret = "d74cd152be16209f08e5a85e7d350c073d0de8bbc95eb068aaf39e7abfcd9d1c";
const std::string kStamped = "47ad183b67b4229890a4fcc9ed70527714db10c5262c3845af876dff33fc6c5b";
const std::string kWhsec = "whsec_MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
const std::string kStandardSig = "uEt4HufdUHFUFkgxHvPv9eDedxgCBWGJTlWiFuGeEws=";

// Takes the timestamp as text so that a row can pass one that is no number, such as "1.5e9". An
// empty id leaves the header out altogether, which is how "standard without id" comes to be
// Malformed.
HeaderTable standardHeaders(std::string sig, std::string ts = std::to_string(kAt), std::string id = "msg_1") {
    HeaderTable h{{"webhook-signature", std::move(sig)}, {"webhook-timestamp", std::move(ts)}};
    if (!id.empty()) h["webhook-id"] = std::move(id);
    return h;
}

}  // namespace

TEST(Signatures, VerdictsOnATableOfVectors) {
    // The clock is a field of the row and goes straight into verify, so the verdicts don't depend
    // on when the test runs.
    struct Case {
        const char* name;
        SigSetup setup;
        std::string secret;
        HeaderTable headers;
        std::string body;
        int64_t now;
        Verdict want;
    };
    // An empty header name stands for the scheme's default, here X-Hub-Signature-256. The
    // "sha256=" prefix is optional and the digits may be in either case. A blank value counts as
    // Missing, while 64 times 'z' has the right length but is not hex, so it is Malformed and not
    // Wrong.
    const SigSetup hex{Scheme::HmacSha256, ""};
    // The age limit is 300 seconds, inclusive, and holds in both directions: kAt + 300 is Valid,
    // kAt + 301 and kAt - 301 are Stale. The digest is judged before the age, so another secret at
    // kAt + 9999 gives Wrong. One matching v1 entry is enough, whatever else the header lists.
    const SigSetup stamped{Scheme::Timestamped, ""};
    // The id is part of what is signed, so msg_2 with the signature of msg_1 is Wrong. Entries of
    // the signature header are separated by spaces, and those with a tag other than v1 are passed
    // over; if no v1 entry is left, the header is Malformed. Bad Base64 is Malformed in the
    // signature but Wrong in the secret, since then the fault is not in the request.
    const SigSetup standard{Scheme::Standard, ""};
    // Ends right before the digest, so a row appends its own: "t=1700000000,v1=" + kStamped is a
    // complete header.
    const std::string t = "t=" + std::to_string(kAt) + ",v1=";
    const std::vector<Case> cases = {
        {"hex valid with sha256=", hex, "s3cr3t", {{"X-Hub-Signature-256", "sha256=" + kHex}}, kBody, kAt, Verdict::Valid},
        {"hex valid bare, upper case, any header case", hex, "s3cr3t", {{"x-hub-signature-256", "CF53D34AE9C52A1195D01DA20D5DDE80613C4D386540C46BBCB9253014DDC505"}}, kBody, kAt, Verdict::Valid},
        {"hex in a header of the user's", {Scheme::HmacSha256, "X-Shop-Hmac"}, "s3cr3t", {{"X-Shop-Hmac", kHex}}, kBody, kAt, Verdict::Valid},
        {"hex wrong secret", hex, "other", {{"X-Hub-Signature-256", "sha256=" + kHex}}, kBody, kAt, Verdict::Wrong},
        {"hex changed body", hex, "s3cr3t", {{"X-Hub-Signature-256", "sha256=" + kHex}}, kBody + " ", kAt, Verdict::Wrong},
        {"hex missing", hex, "s3cr3t", {{"Content-Type", "application/json"}}, kBody, kAt, Verdict::Missing},
        {"hex empty", hex, "s3cr3t", {{"X-Hub-Signature-256", " "}}, kBody, kAt, Verdict::Missing},
        {"hex malformed", hex, "s3cr3t", {{"X-Hub-Signature-256", "sha1=abc"}}, kBody, kAt, Verdict::Malformed},
        {"hex not hex", hex, "s3cr3t", {{"X-Hub-Signature-256", "sha256=" + std::string(64, 'z')}}, kBody, kAt, Verdict::Malformed},

        {"stamped valid", stamped, "s3cr3t", {{"Stripe-Signature", t + kStamped}}, kBody, kAt + 299, Verdict::Valid},
        {"stamped valid among others", stamped, "s3cr3t", {{"Stripe-Signature", t + kHexOtherSecret + ",v1=" + kStamped + ",v0=x"}}, kBody, kAt, Verdict::Valid},
        {"stamped at the tolerance", stamped, "s3cr3t", {{"Stripe-Signature", t + kStamped}}, kBody, kAt + 300, Verdict::Valid},
        {"stamped stale", stamped, "s3cr3t", {{"Stripe-Signature", t + kStamped}}, kBody, kAt + 301, Verdict::Stale},
        {"stamped from the future", stamped, "s3cr3t", {{"Stripe-Signature", t + kStamped}}, kBody, kAt - 301, Verdict::Stale},
        {"stamped wrong secret", stamped, "other", {{"Stripe-Signature", t + kStamped}}, kBody, kAt, Verdict::Wrong},
        {"stamped wrong and stale is wrong", stamped, "other", {{"Stripe-Signature", t + kStamped}}, kBody, kAt + 9999, Verdict::Wrong},
        {"stamped missing", stamped, "s3cr3t", {}, kBody, kAt, Verdict::Missing},
        {"stamped no timestamp", stamped, "s3cr3t", {{"Stripe-Signature", "v1=" + kStamped}}, kBody, kAt, Verdict::Malformed},
        {"stamped no v1", stamped, "s3cr3t", {{"Stripe-Signature", "t=1700000000"}}, kBody, kAt, Verdict::Malformed},
        {"stamped timestamp not a number", stamped, "s3cr3t", {{"Stripe-Signature", "t=soon,v1=" + kStamped}}, kBody, kAt, Verdict::Malformed},
        {"stamped no equals sign", stamped, "s3cr3t", {{"Stripe-Signature", "garbage"}}, kBody, kAt, Verdict::Malformed},

        {"standard valid", standard, kWhsec, standardHeaders("v1," + kStandardSig), kBody, kAt, Verdict::Valid},
        {"standard valid among several", standard, kWhsec, standardHeaders("v1a,xyz v1,AAAA v1," + kStandardSig), kBody, kAt, Verdict::Valid},
        {"standard wrong secret", standard, "whsec_b3RoZXIgc2VjcmV0", standardHeaders("v1," + kStandardSig), kBody, kAt, Verdict::Wrong},
        {"standard secret not Base64", standard, "whsec_***", standardHeaders("v1," + kStandardSig), kBody, kAt, Verdict::Wrong},
        {"standard other id", standard, kWhsec, standardHeaders("v1," + kStandardSig, std::to_string(kAt), "msg_2"), kBody, kAt, Verdict::Wrong},
        {"standard stale", standard, kWhsec, standardHeaders("v1," + kStandardSig), kBody, kAt + 301, Verdict::Stale},
        {"standard missing", standard, kWhsec, {{"webhook-id", "msg_1"}}, kBody, kAt, Verdict::Missing},
        {"standard without id", standard, kWhsec, standardHeaders("v1," + kStandardSig, std::to_string(kAt), ""), kBody, kAt, Verdict::Malformed},
        {"standard timestamp not a number", standard, kWhsec, standardHeaders("v1," + kStandardSig, "1.5e9"), kBody, kAt, Verdict::Malformed},
        {"standard signature not Base64", standard, kWhsec, standardHeaders("v1,***"), kBody, kAt, Verdict::Malformed},
        {"standard no v1 entry", standard, kWhsec, standardHeaders("v2," + kStandardSig), kBody, kAt, Verdict::Malformed},
    };
    for (const auto& c : cases) {
        // Comparing the texts makes a failure readable, and the row's name tells which vector
        // failed, as all rows share this one assertion.
        EXPECT_EQ(verdictText(verify(c.setup, c.secret, c.headers, c.body, c.now)), verdictText(c.want)) << c.name;
    }
}

TEST(Signatures, ReSigningMakesAStaleOrWrongRequestValidAndKeepsTheRest) {
    struct Case {
        const char* name;
        SigSetup setup;
        std::string secret;
        HeaderTable headers;
    };
    // Each row starts out refused: a digest that is too short, a timestamp of 1, a signature that
    // doesn't match, and no signature headers at all. For the last row sign has to supply an id as
    // well, because verify refuses a Standard request without one.
    const std::vector<Case> cases = {
        {"hex", {Scheme::HmacSha256, ""}, "s3cr3t", {{"x-hub-signature-256", "sha256=00"}, {"Content-Type", "application/json"}}},
        {"stamped", {Scheme::Timestamped, ""}, "s3cr3t", {{"Stripe-Signature", "t=1,v1=" + kStamped}, {"Content-Type", "application/json"}}},
        {"standard", {Scheme::Standard, ""}, kWhsec, {{"Webhook-Id", "msg_1"}, {"Webhook-Timestamp", "1"}, {"Webhook-Signature", "v1,AAAA"}, {"Content-Type", "application/json"}}},
        {"standard without id", {Scheme::Standard, ""}, kWhsec, {{"Content-Type", "application/json"}}},
    };
    // One day after kAt, far beyond the 300 seconds allowed, so a signature that kept the old time
    // would come out Stale.
    const int64_t now = kAt + 86400;
    for (const auto& c : cases) {
        // Proves that the row needs signing; without this check, a sign that returned its input
        // unchanged could pass on a row that was valid already.
        EXPECT_NE(verify(c.setup, c.secret, c.headers, kBody, now), Verdict::Valid) << c.name;
        HeaderTable signedHeaders = sign(c.setup, c.secret, c.headers, kBody, now);
        EXPECT_EQ(verdictText(verify(c.setup, c.secret, signedHeaders, kBody, now)), "signature valid") << c.name;
        EXPECT_EQ(signedHeaders.at("Content-Type"), "application/json") << c.name;
        // One header per name: the old spelling is replaced, not doubled.
        size_t signatures = 0;
        // Standard requests also carry an id and a timestamp header. A count of 1 for them shows
        // that isSignatureHeader matches neither of these.
        for (const auto& [name, value] : signedHeaders) signatures += isSignatureHeader(name) ? 1 : 0;
        EXPECT_EQ(signatures, 1u) << c.name;
    }
    // Standard Webhooks keep the delivery's id, as a handler may look it up.
    HeaderTable kept = sign({Scheme::Standard, ""}, kWhsec, standardHeaders("v1,AAAA", "1", "msg_1"), kBody, now);
    EXPECT_EQ(kept.at("webhook-id"), "msg_1");
    // The old timestamp "1" must give way to the time of signing, or the new signature would be
    // stale at once.
    EXPECT_EQ(kept.at("webhook-timestamp"), std::to_string(now));
}

TEST(Signatures, SchemeIdsAndSignatureHeaderNames) {
    for (Scheme s : {Scheme::HmacSha256, Scheme::Timestamped, Scheme::Standard}) {
        // Each id must lead back to its own scheme. An unknown id such as "sha1" gives an empty
        // result below, not some default scheme.
        EXPECT_EQ(schemeFromId(schemeId(s)), s);
        EXPECT_TRUE(isSignatureHeader(defaultHeader(s)));
    }
    EXPECT_FALSE(schemeFromId("sha1"));
    EXPECT_FALSE(isSignatureHeader("Content-Type"));
}

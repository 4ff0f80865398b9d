#include "daemon/nonce_ledger.hpp"

#include <gtest/gtest.h>

#include <string>

#include "daemon/signing.hpp"
#include "daemon/util/hex.hpp"

using namespace quillfen;
using namespace quillfen::daemon;

namespace {

constexpr int64_t kNow = 1700000000;
constexpr int64_t kKept = kSignatureWindowSeconds + NonceLedger::kMarginSeconds;

// A nonce in the service's form: 32 lower-case hex digits made from `n`.
std::string nonce(uint64_t n) {
    std::string bytes(16, '\0');
    for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<char>(n >> (8 * i));
    bytes[0] = '\x9c';
    return hex::lower(bytes);
}

TEST(NonceLedger, ASecondMessageWithTheSameNonceIsAReplay) {
    // The service's form and other texts alike; texts that differ in any way
    // (letter case included: the MAC covers the text) are different nonces.
    const std::string texts[] = {
        nonce(1),
        "0123456789ABCDEF0123456789ABCDEF",   // upper case
        "0123456789abcdef0123456789abcde",    // 31 digits
        "0123456789abcdef0123456789abcdef0",  // 33 digits
        "0123456789abcdef0123456789abcdeg",   // not hex
        "",
        "n",
    };
    NonceLedger ledger;
    for (const auto& text : texts) EXPECT_TRUE(ledger.admit(text, kNow, kNow)) << text;
    EXPECT_TRUE(ledger.admit("0123456789abcdef0123456789abcdef", kNow, kNow)) << "the lower-case twin of a text nonce";
    for (const auto& text : texts) {
        EXPECT_FALSE(ledger.admit(text, kNow, kNow)) << text;
        // Whatever "ts" the replay carries within the window.
        EXPECT_FALSE(ledger.admit(text, kNow - kSignatureWindowSeconds, kNow + 1)) << text;
        EXPECT_FALSE(ledger.admit(text, kNow + kSignatureWindowSeconds, kNow + 2)) << text;
    }
    EXPECT_EQ(ledger.size(), std::size(texts) + 1);
}

TEST(NonceLedger, NoncesDifferingInOneDigitAreDifferent) {
    NonceLedger ledger;
    const std::string base = nonce(7);
    ASSERT_TRUE(ledger.admit(base, kNow, kNow));
    for (size_t i = 0; i < base.size(); ++i) {
        std::string other = base;
        other[i] = other[i] == 'f' ? '0' : 'f';
        EXPECT_TRUE(ledger.admit(other, kNow, kNow)) << other;
        EXPECT_FALSE(ledger.admit(other, kNow, kNow)) << other;
    }
}

TEST(NonceLedger, NoncesMadeFromCountersInEitherHalfAreAllDifferent) {
    // A service that counts instead of drawing random nonces: the counter in
    // the first half, in the second half, or the same in both.
    NonceLedger ledger;
    for (uint64_t n = 0; n < 50000; ++n) {
        const std::string low = nonce(n);
        const std::string high = low.substr(16) + low.substr(0, 16);
        const std::string both = low.substr(16) + low.substr(16);
        ASSERT_TRUE(ledger.admit(low, kNow, kNow)) << low;
        ASSERT_TRUE(ledger.admit(high, kNow, kNow)) << high;
        ASSERT_TRUE(ledger.admit(both, kNow, kNow)) << both;
    }
    EXPECT_EQ(ledger.size(), 150000u);
}

TEST(NonceLedger, ANonceIsKeptWhileItsMessageCouldStillPassAndForgottenAfter) {
    // Stamps on both sides of a generation's bounds, negative ones included.
    for (int64_t ts : {kNow - kSignatureWindowSeconds, kNow - 3, kNow, kNow + 5, kNow + kSignatureWindowSeconds,
                       int64_t{-70}, int64_t{-1}}) {
        NonceLedger ledger;
        const int64_t now = ts;
        const int64_t lastKept = ts + kKept;
        ASSERT_TRUE(ledger.admit(nonce(1), ts, now));
        ASSERT_TRUE(ledger.admit(nonce(2), ts, now));
        ASSERT_TRUE(ledger.admit("text nonce", ts, now));
        // Up to the last second a replay must be caught, it is.
        EXPECT_FALSE(ledger.admit(nonce(1), ts, lastKept)) << ts;
        EXPECT_FALSE(ledger.admit("text nonce", ts, lastKept)) << ts;
        // A generation later it has gone, and so has its memory.
        const int64_t later = lastKept + NonceLedger::kSpanSeconds;
        EXPECT_TRUE(ledger.admit(nonce(3), later, later)) << ts;
        EXPECT_EQ(ledger.size(), 1u) << ts;
        EXPECT_TRUE(ledger.admit(nonce(2), later, later)) << ts;
    }
}

TEST(NonceLedger, ForgettingWithoutMessagesDropsOnlyWhatHasPassed) {
    NonceLedger ledger;
    ASSERT_TRUE(ledger.admit(nonce(1), kNow, kNow));
    ASSERT_TRUE(ledger.admit(nonce(2), kNow + 20, kNow + 20));
    ASSERT_TRUE(ledger.admit("text nonce", kNow + 20, kNow + 20));
    // Up to the last second of the first nonce nothing goes.
    EXPECT_EQ(ledger.forgetExpired(kNow + kKept), 0u);
    EXPECT_FALSE(ledger.admit(nonce(1), kNow, kNow + kKept));
    // A generation later the first has gone, the later two are kept.
    EXPECT_EQ(ledger.forgetExpired(kNow + kKept + NonceLedger::kSpanSeconds), 1u);
    EXPECT_EQ(ledger.size(), 2u);
    EXPECT_FALSE(ledger.admit(nonce(2), kNow + 20, kNow + kKept + NonceLedger::kSpanSeconds));
    EXPECT_FALSE(ledger.admit("text nonce", kNow + 20, kNow + kKept + NonceLedger::kSpanSeconds));
    EXPECT_EQ(ledger.forgetExpired(kNow + 20 + kKept + NonceLedger::kSpanSeconds), 2u);
    EXPECT_EQ(ledger.size(), 0u);
    EXPECT_EQ(ledger.forgetExpired(kNow + 1000), 0u);
}

TEST(NonceLedger, ManyNoncesOverManySecondsAreAllTrackedAndExpire) {
    // A busy session: 2,000 nonces a second for two minutes of stamps, each
    // checked again up to 50 seconds later; then all of them expire.
    NonceLedger ledger;
    uint64_t n = 0;
    for (int64_t t = kNow; t < kNow + 120; ++t) {
        for (int i = 0; i < 2000; ++i) ASSERT_TRUE(ledger.admit(nonce(n++), t, t));
        for (uint64_t back : {uint64_t{1}, uint64_t{1999}, uint64_t{5000}, uint64_t{100000}}) {
            if (back <= n) {
                EXPECT_FALSE(ledger.admit(nonce(n - back), t, t)) << t << " " << back;
            }
        }
    }
    EXPECT_LE(ledger.size(), static_cast<size_t>(2000 * (kKept + NonceLedger::kSpanSeconds + 1)));
    EXPECT_GE(ledger.size(), static_cast<size_t>(2000 * kKept));
    const int64_t end = kNow + 120 + kKept + NonceLedger::kSpanSeconds;
    EXPECT_TRUE(ledger.admit(nonce(n), end, end));
    EXPECT_EQ(ledger.size(), 1u);
}

}  // namespace

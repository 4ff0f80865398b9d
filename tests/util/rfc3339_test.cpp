/*
 * Checks rfc3339::parse against known time points: accepted forms, refused ones that give nullopt,
 * and years the system clock cannot hold.
 */
#include "daemon/util/rfc3339.hpp"

#include <gtest/gtest.h>

using namespace quillfen;
using namespace std::chrono;

TEST(Rfc3339, ParsesOffsetsFractionsAndRefusesTheRest) {
    const auto base = sys_days{year{2026} / 12 / 15} + 10h;
    struct Case {
        const char* text;
        std::optional<system_clock::time_point> want;
    };
    // The offset is subtracted to reach UTC: 11:30 at +01:30 and 09:00 at -01:00 are both 10:00Z.
    // 29 February passes in 2024, a leap year, and not in 2026.
    const std::vector<Case> cases = {
        {"2026-12-15T10:00:00Z", base},
        {"2026-12-15T11:30:00+01:30", base},
        {"2026-12-15T09:00:00-01:00", base},
        {"2026-12-15T10:00:00.25Z", base + 250ms},
        {"2024-02-29T00:00:00Z", sys_days{year{2024} / 2 / 29}},
        {"2026-02-29T00:00:00Z", std::nullopt},
        {"2026-12-15T24:00:00Z", std::nullopt},
        {"2026-12-15 10:00:00Z", std::nullopt},
        {"2026-12-15T10:00:00", std::nullopt},
        {"2026-12-15T10:00:00Zjunk", std::nullopt},
        {"2026-12-15T10:00:00.Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339::parse(c.text), c.want) << c.text;
}

TEST(Rfc3339, TimesBeyondTheClocksRangeStandAtItsEnds) {
    EXPECT_EQ(rfc3339::parse("2999-01-01T00:00:00Z"), system_clock::time_point::max());
    EXPECT_EQ(rfc3339::parse("1000-01-01T00:00:00Z"), system_clock::time_point::min());
    // With a clock that counts nanoseconds in 64 bits the range ends in April 2262, so these two
    // times must still differ and not both stand at the maximum.
    EXPECT_GT(*rfc3339::parse("2262-01-01T00:00:00Z"), *rfc3339::parse("2261-12-31T23:59:59Z"));
}

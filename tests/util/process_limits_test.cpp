/*
 * Lowers the test process's own soft limit on open files and checks that raiseOpenFileLimit lifts
 * it to the hard limit.
 */
#include "daemon/util/process_limits.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace quillfen {
namespace {

rlimit openFileLimit() {
    rlimit limit{};
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    return limit;
}

TEST(ProcessLimits, OpenFileLimitIsRaisedToTheHardLimit) {
    rlimit limit = openFileLimit();
    // The soft limit is set to 64 below, so a hard limit of 64 or less would leave nothing to
    // raise.
    if (limit.rlim_max <= 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
    limit.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

    raiseOpenFileLimit();
    rlimit raised = openFileLimit();
    EXPECT_EQ(raised.rlim_cur, limit.rlim_max);
    EXPECT_EQ(raised.rlim_max, limit.rlim_max);

    raiseOpenFileLimit();  // already there: unchanged
    EXPECT_EQ(openFileLimit().rlim_cur, limit.rlim_max);
}

}  // namespace
}  // namespace quillfen

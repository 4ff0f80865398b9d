#include "daemon/util/random.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace quillfen;

namespace {

std::string draw(size_t n) {
    auto bytes = randomBytes(n);
    EXPECT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(bytes ? bytes->size() : 0, n);
    return bytes ? *bytes : std::string();
}

// Every 8-byte window of every draw, so that bytes handed out twice (a pool
// read again, or a refill that missed) show up even across draws of
// different sizes.
void expectNoRepeatedBytes(const std::vector<std::string>& draws) {
    std::set<std::string> windows;
    size_t count = 0;
    for (const auto& d : draws) {
        for (size_t i = 0; i + 8 <= d.size(); i += 8, ++count) windows.insert(d.substr(i, 8));
    }
    EXPECT_EQ(windows.size(), count);
}

}  // namespace

TEST(RandomBytes, AsManyAsAskedAndNeverTheSame) {
    EXPECT_EQ(randomBytes(0).value(), "");
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) seen.insert(draw(32));
    EXPECT_EQ(seen.size(), 16u);
}

TEST(RandomBytes, DrawsAcrossTheRefillOfThePoolStayDistinct) {
    // Sizes that do not divide the pool, so that draws straddle a refill:
    // the rest of the old pool, then the start of a new one.
    std::vector<std::string> draws;
    for (size_t n : {size_t{16}, size_t{40}, size_t{96}, size_t{200}, kRandomPooledRequest}) {
        for (size_t total = 0; total < 3 * kRandomPoolBytes; total += n) draws.push_back(draw(n));
    }
    expectNoRepeatedBytes(draws);

    // Exactly at the boundary: the pool runs dry, the next draw refills it.
    while (randomPoolLeft() % 16 != 0) draws.push_back(draw(1));
    while (randomPoolLeft() > 0) draws.push_back(draw(16));
    std::string afterDry = draw(16);
    EXPECT_EQ(randomPoolLeft(), kRandomPoolBytes - 16);
    // And one that takes the last 8 bytes and 8 of the next pool.
    while (randomPoolLeft() != 8) draws.push_back(draw(randomPoolLeft() > 24 ? 16 : 1));
    std::string straddling = draw(16);
    EXPECT_EQ(randomPoolLeft(), kRandomPoolBytes - 8);
    draws.push_back(afterDry);
    draws.push_back(straddling);
    expectNoRepeatedBytes(draws);
}

TEST(RandomBytes, LargeRequestsBypassThePool) {
    draw(1);
    size_t left = randomPoolLeft();
    std::string big = draw(kRandomPooledRequest + 1);
    std::string bigger = draw(100000);
    EXPECT_EQ(randomPoolLeft(), left);
    EXPECT_NE(big, bigger.substr(0, big.size()));
    expectNoRepeatedBytes({big, bigger});
}

TEST(RandomBytes, ThreadsDrawFromPoolsOfTheirOwn) {
    constexpr int kThreads = 4;
    std::vector<std::vector<std::string>> perThread(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&out = perThread[t]] {
            // Each thread's pool starts empty and is refilled twice here.
            EXPECT_EQ(randomPoolLeft(), 0u);
            for (int i = 0; i < 600; ++i) out.push_back(*randomBytes(16));
        });
    }
    for (auto& t : threads) t.join();
    std::vector<std::string> all;
    for (auto& v : perThread) all.insert(all.end(), v.begin(), v.end());
    EXPECT_EQ(all.size(), kThreads * 600u);
    expectNoRepeatedBytes(all);
}

#ifndef _WIN32
TEST(RandomBytes, AForkedChildNeverRepeatsItsParentsBytes) {
    draw(16);  // the parent's pool is full, and the child gets a copy of it
    ASSERT_GT(randomPoolLeft(), 64u);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto bytes = randomBytes(64);
        bool ok = bytes && write(fds[1], bytes->data(), bytes->size()) == 64;
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    std::string child(64, '\0');
    size_t got = 0;
    while (got < child.size()) {
        ssize_t n = read(fds[0], child.data() + got, child.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, child.size());
    expectNoRepeatedBytes({draw(64), child});
}
#endif

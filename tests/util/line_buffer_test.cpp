#include "daemon/util/line_buffer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/util/loop_defer.hpp"

using namespace quillfen;

namespace {

// What the buffer wrote, one entry per write.
struct Writes {
    std::vector<std::string> chunks;
    LineBuffer::Output output() {
        return [this](std::string_view bytes) { chunks.emplace_back(bytes); };
    }
    std::string all() const {
        std::string s;
        for (const auto& c : chunks) s += c;
        return s;
    }
};

// A loop under the test's control: queued flushes run when the test ends a
// turn, or never.
struct ManualLoop {
    std::vector<std::function<void()>> queued;
    bool onLoop = true;
    LineBuffer::Defer defer() {
        return [this](std::function<void()> fn) {
            if (!onLoop) return false;
            queued.push_back(std::move(fn));
            return true;
        };
    }
    // Runs what was queued before this turn ended.
    void endTurn() {
        auto now = std::move(queued);
        queued.clear();
        for (auto& fn : now) fn();
    }
};

}  // namespace

TEST(LineBuffer, WithoutALoopEveryLineGoesOutAtOnce) {
    Writes w;
    LineBuffer buf(w.output());
    buf.add("one");
    buf.add([](std::string& b) { b += "two"; });
    EXPECT_EQ(w.chunks, (std::vector<std::string>{"one\n", "two\n"}));

    // Not on the loop (another thread, or before the loop runs): at once too.
    ManualLoop loop;
    loop.onLoop = false;
    buf.deferOn(loop.defer());
    buf.add("three");
    EXPECT_EQ(w.chunks.back(), "three\n");
    EXPECT_TRUE(loop.queued.empty());
}

TEST(LineBuffer, TheLinesOfATurnLeaveTogetherAtItsEnd) {
    Writes w;
    ManualLoop loop;
    LineBuffer buf(w.output());
    buf.deferOn(loop.defer());
    buf.add("a");
    buf.add("b");
    buf.add("c");
    EXPECT_TRUE(w.chunks.empty());
    EXPECT_EQ(loop.queued.size(), 1u) << "one flush per turn";
    loop.endTurn();
    EXPECT_EQ(w.chunks, (std::vector<std::string>{"a\nb\nc\n"}));

    loop.endTurn();  // nothing new: no write, nothing queued
    EXPECT_EQ(w.chunks.size(), 1u);
    buf.add("d");
    loop.endTurn();
    EXPECT_EQ(w.chunks, (std::vector<std::string>{"a\nb\nc\n", "d\n"}));
}

TEST(LineBuffer, ALineAddedLaterIsWrittenWhenTheBufferGoesOutAndKeepsItsPlace) {
    Writes w;
    ManualLoop loop;
    LineBuffer buf(w.output());
    buf.deferOn(loop.defer());
    int filled = 0;
    auto later = [&filled](std::string text) {
        return [&filled, text](std::string& b) {
            ++filled;
            b += text;
        };
    };
    buf.add("a");
    buf.addLater(later("b"));
    EXPECT_EQ(filled, 0) << "nothing written while the turn goes on";
    buf.add("c");  // a line after it: it is written first, in its place
    EXPECT_EQ(filled, 1);
    buf.addLater(later("d"));
    buf.addLater(later("e"));
    EXPECT_EQ(filled, 2);
    EXPECT_EQ(loop.queued.size(), 1u);
    loop.endTurn();
    EXPECT_EQ(filled, 3);
    EXPECT_EQ(w.chunks, (std::vector<std::string>{"a\nb\nc\nd\ne\n"}));

    // Without a loop it goes at once; held at the end, the destructor writes it.
    {
        Writes direct;
        LineBuffer now(direct.output());
        now.addLater(later("f"));
        EXPECT_EQ(direct.chunks, (std::vector<std::string>{"f\n"}));
        ManualLoop gone;
        now.deferOn(gone.defer());
        now.addLater(later("g"));
        EXPECT_EQ(direct.chunks.size(), 1u);
    }
    EXPECT_EQ(filled, 5);
}

TEST(LineBuffer, AFullBufferGoesOutWithoutWaitingForTheTurn) {
    Writes w;
    ManualLoop loop;
    LineBuffer buf(w.output(), LineBuffer::Policy::EveryTurn, 16);
    buf.deferOn(loop.defer());
    buf.add("0123456");  // 8 bytes
    EXPECT_TRUE(w.chunks.empty());
    buf.add("abcdefg");  // 16: at the limit
    EXPECT_EQ(w.chunks, (std::vector<std::string>{"0123456\nabcdefg\n"}));
    buf.add("tail");
    loop.endTurn();  // the flush queued for the first line writes the rest
    EXPECT_EQ(w.all(), "0123456\nabcdefg\ntail\n");

    // A single line longer than the limit is written whole.
    std::string longLine(100, 'x');
    buf.add(longLine);
    EXPECT_EQ(w.chunks.back(), longLine + "\n");
    EXPECT_EQ(LineBuffer::kLimit, 64u * 1024);
}

TEST(LineBuffer, NoLineIsLostWhenTheLoopStopsOrTheBufferGoes) {
    Writes w;
    auto loop = std::make_unique<ManualLoop>();
    {
        LineBuffer buf(w.output());
        buf.deferOn(loop->defer());
        buf.add("before stop");
        // The loop stops with the flush still queued: handing over the empty
        // Defer writes the line, and the stale flush, if it ever ran, does
        // not write lines of a later turn early.
        buf.deferOn({});
        EXPECT_EQ(w.all(), "before stop\n");
        ManualLoop next;
        buf.deferOn(next.defer());
        buf.add("later");
        loop->endTurn();
        EXPECT_EQ(w.all(), "before stop\n");
        next.endTurn();
        EXPECT_EQ(w.all(), "before stop\nlater\n");

        // Queued and never run (the loop went away): the destructor writes it.
        buf.add("at exit");
    }
    EXPECT_EQ(w.all(), "before stop\nlater\nat exit\n");
}

TEST(LineBuffer, WhenIdleWaitsForATurnWithoutNewLines) {
    Writes w;
    ManualLoop loop;
    LineBuffer buf(w.output(), LineBuffer::Policy::WhenIdle);
    buf.deferOn(loop.defer());
    buf.add("1");
    loop.endTurn();  // a quiet turn: written
    EXPECT_EQ(w.all(), "1\n");

    buf.add("2");
    buf.add("3");  // more lines in the same turn: the loop is busy
    loop.endTurn();
    EXPECT_EQ(w.chunks.size(), 1u);
    buf.add("4");
    loop.endTurn();
    EXPECT_EQ(w.chunks.size(), 1u);
    loop.endTurn();  // nothing new came: written
    EXPECT_EQ(w.chunks.back(), "2\n3\n4\n");

    // A loop that never goes quiet still gets its lines out, kIdleTurns later.
    buf.add("busy");
    int turns = 0;
    while (w.chunks.back() == "2\n3\n4\n" && turns < 10 * LineBuffer::kIdleTurns) {
        buf.add("busy");
        loop.endTurn();
        ++turns;
    }
    EXPECT_EQ(turns, LineBuffer::kIdleTurns + 1);
}

TEST(LineBuffer, LinesFromSeveralThreadsStayWholeAndInTheirOrder) {
    Writes w;
    constexpr int kThreads = 4, kLines = 2000;
    {
        LineBuffer buf(w.output(), LineBuffer::Policy::EveryTurn, 512);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&buf, t] {
                for (int i = 0; i < kLines; ++i) {
                    buf.add([&](std::string& b) {
                        b += "thread ";
                        b += std::to_string(t);
                        b += " line ";
                        b += std::to_string(i);
                    });
                }
            });
        }
        for (auto& th : threads) th.join();
    }
    std::vector<int> next(kThreads, 0);
    std::string all = w.all();
    size_t pos = 0, lines = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = all.substr(pos, nl - pos);
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;
        pos = nl + 1;
        ++lines;
    }
    EXPECT_EQ(lines, size_t{kThreads} * kLines);
}

TEST(LineBuffer, OnAnAsioLoopTheFlushRunsAfterTheWorkQueuedBeforeIt) {
    Writes w;
    boost::asio::io_context io;
    LineBuffer buf(w.output());
    buf.deferOn(deferOnLoop(&io));
    std::vector<size_t> seenByHandlers;
    for (int i = 0; i < 3; ++i) {
        boost::asio::post(io, [&, i] {
            buf.add("handler " + std::to_string(i));
            seenByHandlers.push_back(w.chunks.size());
        });
    }
    buf.add("from outside the loop");  // the loop is not running here
    EXPECT_EQ(w.chunks, (std::vector<std::string>{"from outside the loop\n"}));
    io.run();
    EXPECT_EQ(seenByHandlers, (std::vector<size_t>{1, 1, 1}));
    EXPECT_EQ(w.chunks, (std::vector<std::string>{"from outside the loop\n", "handler 0\nhandler 1\nhandler 2\n"}));
    buf.deferOn(deferOnLoop(nullptr));
    buf.add("after the loop");
    EXPECT_EQ(w.chunks.back(), "after the loop\n");
}

TEST(LineBuffer, OnALoopWithADelayTheLinesOfThatTimeLeaveTogether) {
    using std::chrono::milliseconds;
    Writes w;
    LineBuffer buf(w.output());
    {
        boost::asio::io_context io;
        buf.deferOn(deferOnLoop(&io, milliseconds(50)));
        // Timers fire in the order of their times, however busy the machine.
        auto at = [&io](milliseconds when, std::function<void()> fn) {
            auto t = std::make_shared<boost::asio::steady_timer>(io, when);
            t->async_wait([t, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
        };
        std::vector<size_t> writesSeen;
        boost::asio::post(io, [&] { buf.add("a"); });
        at(milliseconds(10), [&] { buf.add("b"); });
        at(milliseconds(30), [&] { writesSeen.push_back(w.chunks.size()); });
        at(milliseconds(60), [&] {
            writesSeen.push_back(w.chunks.size());
            buf.add("c");
        });
        io.run();
        EXPECT_EQ(writesSeen, (std::vector<size_t>{0, 1}));
        EXPECT_EQ(w.chunks, (std::vector<std::string>{"a\nb\n", "c\n"}));

        // The loop stops with a flush still waiting: the line goes out when
        // the buffer is handed the empty Defer, and the timer, dropped with
        // the loop, writes nothing more.
        io.restart();
        buf.deferOn(deferOnLoop(&io, milliseconds(60 * 60 * 1000)));
        boost::asio::post(io, [&] { buf.add("d"); });
        io.run_one();
        EXPECT_EQ(w.chunks.size(), 2u);
        buf.deferOn({});
    }
    EXPECT_EQ(w.chunks, (std::vector<std::string>{"a\nb\n", "c\n", "d\n"}));
}

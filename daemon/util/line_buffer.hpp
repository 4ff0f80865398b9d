#pragma once
// Lines for a program's standard output, gathered in one buffer and written
// out together: when the flush queued on the loop by the turn that added
// them runs (at the end of that turn, or a set time later: see
// deferOnLoop), with one write for all lines gathered by then instead of
// one per line; as soon as the buffer holds 64 KiB; and whatever is left
// when the buffer goes. Lines are whole and in the order they were added;
// several threads may add at once.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quillfen {

class LineBuffer {
public:
    // Writes bytes out (for example to standard output, flushed).
    using Output = std::function<void(std::string_view bytes)>;
    // Queues `flush` on the caller's loop, behind the work already queued
    // there, and returns true; returns false when the caller does not run on
    // that loop (its line is then written at once).
    using Defer = std::function<bool(std::function<void()> flush)>;

    // When a queued flush writes: at the end of the turn (EveryTurn), or only
    // once a turn went by without new lines (WhenIdle; at most kIdleTurns
    // turns later).
    enum class Policy { EveryTurn, WhenIdle };
    static constexpr size_t kLimit = 64 * 1024;
    static constexpr int kIdleTurns = 64;

    explicit LineBuffer(Output out, Policy policy = Policy::EveryTurn, size_t limit = kLimit);
    ~LineBuffer();  // writes what is left
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // Adds one line, written into the buffer by `fill(std::string&)`, which
    // appends it without a line break; the line break is added here.
    template <std::invocable<std::string&> Fill>
    void add(Fill&& fill) {
        std::lock_guard lock(mu_);
        fillLater();
        fill(buf_);
        buf_ += '\n';
        added();
    }
    void add(std::string_view line) {
        add([line](std::string& b) { b += line; });
    }

    // Adds one line whose text `fill` writes only when the buffer is written
    // out or the next line is added, whichever comes first: a line that
    // costs work to write does not hold up what its caller does next in the
    // same turn. The line keeps its place among the others; `fill` must own
    // what it writes from.
    void addLater(std::function<void(std::string&)> fill);

    // Lines added from now on wait for a flush queued through `defer`; an
    // empty one makes every line go out at once. Writes out what is held.
    void deferOn(Defer defer);

    void flush();

private:
    void added();           // with mu_ held
    void fillLater();       // with mu_ held: the line added with addLater, if any, into buf_
    void write();           // with mu_ held
    void turnEnded(uint64_t generation);
    bool queueFlush();      // with mu_ held

    const Output out_;
    const Policy policy_;
    const size_t limit_;
    std::mutex mu_;
    std::string buf_;
    std::function<void(std::string&)> later_;  // the last line, when added with addLater
    Defer defer_;
    uint64_t generation_ = 0;  // moves with every deferOn: older queued flushes do nothing
    bool queued_ = false;
    uint64_t lines_ = 0;       // lines added so far
    uint64_t linesAtQueue_ = 0;
    int idleWaits_ = 0;
};

// A LineBuffer::Output: the bytes to standard output, flushed.
void writeStandardOutput(std::string_view bytes);

}  // namespace quillfen

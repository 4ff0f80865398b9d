/*
 * Lines collect in one string under one mutex, and a line added while no flush is queued asks
 * `defer_` for one, whose callback reaches turnEnded and writes everything held. With no deferral,
 * or at the size limit, the adding call writes by itself. Output runs with the mutex held, so it
 * must not call back into the buffer.
 */
#include "daemon/util/line_buffer.hpp"

#include <cstdio>

namespace quillfen {

LineBuffer::LineBuffer(Output out, Policy policy, size_t limit)
    : out_(std::move(out)), policy_(policy), limit_(limit) {}

LineBuffer::~LineBuffer() { flush(); }

void LineBuffer::flush() {
    std::lock_guard lock(mu_);
    write();
}

void LineBuffer::deferOn(Defer defer) {
    std::lock_guard lock(mu_);
    write();
    defer_ = std::move(defer);
    ++generation_;
    queued_ = false;
}

void LineBuffer::addLater(std::function<void(std::string&)> fill) {
    std::lock_guard lock(mu_);
    fillLater();
    later_ = std::move(fill);
    added();
}

void LineBuffer::fillLater() {
    if (!later_) return;
    auto fill = std::move(later_);
    later_ = nullptr;
    fill(buf_);
    buf_ += '\n';
}

void LineBuffer::added() {
    ++lines_;
    if (buf_.size() >= limit_) {
        // A flush still queued writes what comes after this.
        write();
        return;
    }
    if (queued_) return;
    if (!queueFlush()) write();
}

bool LineBuffer::queueFlush() {
    if (!defer_) return false;
    uint64_t generation = generation_;
    // `defer_` must not run the callback inline: turnEnded locks `mu_`, already held here.
    if (!defer_([this, generation] { turnEnded(generation); })) return false;
    queued_ = true;
    linesAtQueue_ = lines_;
    return true;
}

void LineBuffer::turnEnded(uint64_t generation) {
    std::lock_guard lock(mu_);
    if (generation != generation_ || !queued_) return;
    queued_ = false;
    // With 5 lines at queueing and 7 now, the flush is queued again; if that is refused, the write
    // happens here.
    if (policy_ == Policy::WhenIdle && lines_ != linesAtQueue_ && idleWaits_ < kIdleTurns) {
        // Lines came in this turn: the loop is still busy, wait for a quiet turn.
        ++idleWaits_;
        if (queueFlush()) return;
    }
    idleWaits_ = 0;
    write();
}

void LineBuffer::write() {
    // Comes before the empty test, since a pending line may be all there is.
    fillLater();
    if (buf_.empty()) return;
    out_(buf_);
    buf_.clear();
}

void writeStandardOutput(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

}  // namespace quillfen

#pragma once
// A LineBuffer's flush put off on an Asio loop: to the end of the current
// turn, or a set time later.
#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/util/line_buffer.hpp"

namespace quillfen {

// How long the programs' output lines wait to be written. The write of a
// turn's lines comes after the turn's sends, but it still held the CPU
// that a process just woken by those sends (the local server, the sender
// of a webhook) was placed on; a few milliseconds later it runs while that
// process does its work or while nothing else needs the CPU, and one write
// takes the lines of every delivery of that time.
inline constexpr std::chrono::milliseconds kOutputLineDelay{5};

// Queues the flush on `io` when called from a thread running `io`: behind the
// work already queued there, or `delay` later when it is not zero; null gives
// the empty Defer (every line at once). The loop must outlive the
// LineBuffer's use of it: hand the LineBuffer the empty Defer before it goes.
// A timer still waiting when the loop goes is dropped unrun, and one that
// fires after deferOn finds its flush out of date.
inline LineBuffer::Defer deferOnLoop(boost::asio::io_context* io,
                                     std::chrono::microseconds delay = std::chrono::microseconds::zero()) {
    if (io == nullptr) return {};
    return [io, delay](std::function<void()> flush) {
        if (!io->get_executor().running_in_this_thread()) return false;
        if (delay == std::chrono::microseconds::zero()) {
            boost::asio::post(*io, std::move(flush));
            return true;
        }
        auto timer = std::make_shared<boost::asio::steady_timer>(*io, delay);
        timer->async_wait([timer, flush = std::move(flush)](const boost::system::error_code&) { flush(); });
        return true;
    };
}

}  // namespace quillfen

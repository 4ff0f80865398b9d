#pragma once
// A LineBuffer's flush put off to the end of the current turn of an Asio loop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "daemon/util/line_buffer.hpp"

namespace quillfen {

// Queues the flush on `io` when called from a thread running `io`; null gives
// the empty Defer (every line at once). The loop must outlive the
// LineBuffer's use of it: hand the LineBuffer the empty Defer before it goes.
inline LineBuffer::Defer deferOnLoop(boost::asio::io_context* io) {
    if (io == nullptr) return {};
    return [io](std::function<void()> flush) {
        if (!io->get_executor().running_in_this_thread()) return false;
        boost::asio::post(*io, std::move(flush));
        return true;
    };
}

}  // namespace quillfen

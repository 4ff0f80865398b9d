#pragma once
// A running relay: the HTTP API, the tunnel endpoint and the webhook ingress
// on one listening socket, served by one thread of its own.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/util/error.hpp"
#include "tools/relay/options.hpp"

namespace boost::asio {
class io_context;
}

namespace quillfen::relay {

// Receives each event line (one compact JSON object, no line break). Called
// from the relay's thread, one line at a time.
using LineSink = std::function<void(std::string_view line)>;

// Given the relay's loop before its thread starts, and null once the thread
// has stopped: a sink that buffers its lines flushes them at the end of a
// loop turn there.
using LoopHook = std::function<void(boost::asio::io_context* loop)>;

class Relay {
public:
    // Binds the listening socket, hands the "listening" line to `sink` and
    // starts serving. Fails when the address cannot be bound or the TLS files
    // do not load.
    static Result<std::unique_ptr<Relay>> start(Options opts, LineSink sink, LoopHook loop = {});
    ~Relay();  // stops

    // "http://127.0.0.1:PORT" (https with TLS; IPv6 hosts in brackets).
    const std::string& url() const;
    uint16_t port() const;

    // Closes every connection and stops the thread; idempotent.
    void stop();

    struct Impl;

private:
    explicit Relay(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillfen::relay

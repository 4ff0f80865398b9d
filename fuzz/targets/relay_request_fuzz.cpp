// One HTTP request to the relay as a sender on the network may write it: the
// parser with the relay's body limit, then the relay's own handling (service
// API, ingress path and slug, 404s). Each input gets a relay of its own, so
// nothing one request changes (tokens issued, say) is seen by the next. One
// account has a connected client that answers at once with the request's own
// headers and body, so the ingress's way from a sender's request to a
// delivery and from the client's answer back to the sender is covered too.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <memory>

#include "fuzz/fuzz_input.hpp"
#include "tools/relay/hub.hpp"

using namespace quillfen::relay;

namespace {

// A client that answers every delivery at once: the status from the
// request's "X-Answer-Status" header (200 without one), its headers and
// body sent back as they came.
class EchoTunnel : public TunnelHandle {
public:
    EchoTunnel() {
        daemonId_ = "dmn_fuzz";
        email_ = "dev@example.com";
    }
    net::awaitable<DeliveryOutcome> deliver(DeliveryRequest req, std::chrono::seconds) override {
        DeliveryOutcome out;
        out.What = DeliveryOutcome::Kind::Answered;
        out.StatusCode = 200;
        for (auto& [name, value] : req.Headers) {
            if (beast::iequals(name, "X-Answer-Status"))
                std::from_chars(value.data(), value.data() + value.size(), out.StatusCode);
            out.Headers[name] = value;
        }
        out.Body = std::move(req.Body);
        co_return out;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    beast::http::request_parser<beast::http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    parser.eager(true);
    beast::error_code ec;
    auto in = net::buffer(data, size);
    while (!parser.is_done() && in.size() > 0) {
        size_t used = parser.put(in, ec);
        if (ec || used == 0) break;
        in += used;
    }
    if (ec || !parser.is_done()) return 0;
    HttpRequest req = parser.release();

    Options o;
    o.Users = {{"dev@example.com", "s3cret"}, {"ops@example.com", "hunter22"}};
    o.Endpoints = {{"payments", "dev@example.com"}, {"orders", "ops@example.com"}};
    // Every event line the relay prints is one JSON object.
    Hub hub(o, [](std::string_view line) {
        if (!quillfen::json::parseObject(line)) quillfen::fuzz::finding();
    });
    hub.baseURL = "http://127.0.0.1:8787";
    hub.tunnels.push_back(std::make_shared<EchoTunnel>());

    net::io_context io;
    bool answered = false;
    net::co_spawn(io, route(hub, req), [&](std::exception_ptr e, auto res) {
        if (e) quillfen::fuzz::finding();
        // Every answer is one the relay may put on the wire.
        res.prepare_payload();
        if (res.result_int() < 100 || res.result_int() > 999) quillfen::fuzz::finding();
        answered = true;
    });
    io.run();
    if (!answered) quillfen::fuzz::finding();
    return 0;
}

/*
 * Turns one JSON call message into one JSON answer and runs such calls on a thread pool.
 * Unreadable messages, errors the handler returns and standard exceptions it throws all become an
 * "error" text under the call's id. The pool's tasks share one binding, which the destructor keeps
 * alive by joining first.
 */
#include "platform/bridge_calls.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>

namespace quillfen::platform {

Result<BridgeCall> parseBridgeCall(std::string_view message, json::value& id) {
    id = nullptr;
    auto parsed = json::parseObject(message);
    if (!parsed) return fail("bad message: " + parsed.error().text());
    const json::object& msg = *parsed;
    // Copied out before the checks below, so {"id":7,"method":5} fails but its error still answers
    // call 7.
    if (const json::value* v = json::find(msg, "id")) id = *v;

    BridgeCall call;
    call.id = id;
    const json::value* method = json::find(msg, "method");
    if (!method || !method->is_string()) return fail(std::string("bad message: \"method\" must be a string"));
    call.method = std::string(method->get_string());
    if (const json::value* a = json::find(msg, "args"); a && !a->is_null()) {
        if (!a->is_array()) return fail(std::string("bad message: \"args\" must be an array"));
        call.args = a->get_array();
    }
    return call;
}

std::string encodeBridgeAnswer(const json::value& id, const Result<json::value>& result) {
    json::object o;
    o["id"] = id;
    if (result) {
        o["result"] = *result;
    } else {
        o["error"] = result.error().text();
    }
    return json::write(o);
}

std::string encodeBridgeEvent(std::string_view name, std::string_view payloadJson) {
    std::string out = "{\"event\":";
    json::appendQuoted(out, name);
    out += ",\"payload\":";
    // Unlike the name, the payload goes in unescaped, so it must already be valid JSON or the
    // whole message breaks.
    out += payloadJson.empty() ? std::string_view("null") : payloadJson;
    out += '}';
    return out;
}

std::string answerBridgeMessage(const Binding& binding, std::string_view message) {
    json::value id;
    auto call = parseBridgeCall(message, id);
    if (!call) return encodeBridgeAnswer(id, fail(call.error()));
    Result<json::value> result = fail(std::string("no bound object"));
    if (binding.call) {
        try {
            result = binding.call(call->method, call->args);
        } catch (const std::exception&) {
            // The page learns only which method failed. An exception let through here would cost
            // it the answer, since submit replies after this function returns.
            result = fail(call->method + ": internal error");
        }
    }
    return encodeBridgeAnswer(id, result);
}

struct BridgeWorkers::Impl {
    // Zero workers become one, as a pool without threads would leave queued calls waiting forever.
    Impl(Binding b, size_t workers) : binding(std::move(b)), pool(workers ? workers : 1) {}
    Binding binding;
    boost::asio::thread_pool pool;
    std::atomic<bool> joined{false};
};

BridgeWorkers::BridgeWorkers(Binding binding, size_t workers)
    : impl_(std::make_unique<Impl>(std::move(binding), workers)) {}

BridgeWorkers::~BridgeWorkers() { join(); }

const Binding& BridgeWorkers::binding() const { return impl_->binding; }

void BridgeWorkers::submit(std::string message, std::function<void(std::string answer)> reply) {
    if (impl_->joined.load()) return;
    Impl* impl = impl_.get();
    // The task holds a plain pointer to Impl, which stays valid because destruction waits for the
    // pool before freeing it.
    boost::asio::post(impl->pool, [impl, message = std::move(message), reply = std::move(reply)] {
        std::string answer = answerBridgeMessage(impl->binding, message);
        if (reply) reply(std::move(answer));
    });
}

void BridgeWorkers::join() {
    impl_->joined.store(true);
    impl_->pool.join();
}

}  // namespace quillfen::platform

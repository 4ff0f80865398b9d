#pragma once
// The page's calls as every shell answers them: one message format, its one
// reader and writer, and the one pool of workers that runs the calls.
//
// Messages, one JSON object each (the page's side is bridgeScript):
//   page -> backend  {"id": 7, "method": "Status", "args": []}
//   backend -> page  {"id": 7, "result": <value>}   or   {"id": 7, "error": "text"}
//   backend -> page  {"event": "tunnel:delivery", "payload": <value>}
// "id" is whatever the page sent, echoed back (null when missing); "args" may
// be left out or null for an operation without arguments; keys match without
// regard to case. An operation that only reports success answers null.
//
// How a message travels is the transport's business (the web view's script
// message handler, the loopback bridge's WebSocket); every transport carries
// these texts unchanged.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::platform {

// The one bound object: the names the page sees under window.quillfen.App,
// and the handler every call goes to (JSON arguments in; one JSON value, or
// an error whose text rejects the page's call, out). The handler may block
// and is called from several workers at once.
struct Binding {
    std::vector<std::string> operations;
    std::function<Result<json::value>(std::string_view op, const json::array& args)> call;
};

struct BridgeCall {
    json::value id;  // null when the message had none
    std::string method;
    json::array args;
};

// Reads one call message. A message that cannot be read fails with a text
// starting "bad message: "; `id` still holds its id when it had one.
Result<BridgeCall> parseBridgeCall(std::string_view message, json::value& id);
// The answer message for call `id`: the result, or the error's text.
std::string encodeBridgeAnswer(const json::value& id, const Result<json::value>& result);
// The event message; `payloadJson` is one JSON value (empty: null).
std::string encodeBridgeEvent(std::string_view name, std::string_view payloadJson);

// Runs one call message against `binding` and gives the answer message (for a
// message that cannot be read too). Blocks for as long as the operation runs.
std::string answerBridgeMessage(const Binding& binding, std::string_view message);

// Runs the page's calls off the shell's own thread, on a fixed number of
// workers: a call that waits (a sign-in waits for the service up to 30 s,
// the endpoint listing too) holds one worker and nothing else. Eight workers
// cover what a page has under way at once (five calls at start-up, the
// one-second status refresh, a save) with both slow calls waiting; calls
// beyond that wait their turn in order instead of starting a thread each.
class BridgeWorkers {
public:
    static constexpr size_t kDefaultWorkers = 8;

    explicit BridgeWorkers(Binding binding, size_t workers = kDefaultWorkers);
    ~BridgeWorkers();  // join()
    BridgeWorkers(const BridgeWorkers&) = delete;
    BridgeWorkers& operator=(const BridgeWorkers&) = delete;

    const Binding& binding() const;
    // Answers `message` on a worker and hands the answer message to `reply`
    // there. Calls submitted after join() are dropped.
    void submit(std::string message, std::function<void(std::string answer)> reply);
    // Waits for the calls under way and queued; idempotent.
    void join();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillfen::platform

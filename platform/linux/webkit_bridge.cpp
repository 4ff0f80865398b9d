#include "platform/linux/webkit_bridge.hpp"

#include "platform/bridge_script.hpp"

namespace quillfen::platform::gtk {

bool isAppUri(std::string_view uri) {
    constexpr std::string_view origin = "quillfen://app";
    if (!uri.starts_with(origin)) return false;
    uri.remove_prefix(origin.size());
    return uri.empty() || uri.front() == '/';
}

std::string bridgeScript(const std::vector<std::string>& operations) {
    // The web view's transport for the shared bridge script: calls go out
    // through the script message handler; the shell settles them and hands
    // over UI events through one frozen, non-writable member of window
    // (settleScript, emitScript).
    const std::string transport = R"JS((settle, emit, closed) => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const channel = handlers && handlers[)JS" + json::quote(kMessageHandler) + R"JS(];
    if (!channel) return null;
    Object.defineProperty(window, "__quillfenBridge", {
      value: Object.freeze({
        settle,
        emit(name, payloadText) {
          emit(name, JSON.parse(payloadText));
        },
      }),
    });
    return (id, op, args) => channel.postMessage(JSON.stringify({ id, op, args }));
  })JS";
    return platform::bridgeScript(transport, operations);
}

std::optional<Call> parseCall(std::string_view message) {
    auto obj = json::parseObject(message);
    if (!obj) return std::nullopt;
    Call call;
    if (!json::readInt64(*obj, "id", call.id) || call.id <= 0) return std::nullopt;
    if (!json::readString(*obj, "op", call.op) || call.op.empty()) {
        call.error = "bad call: no operation name";
        return call;
    }
    const json::value* args = json::find(*obj, "args");
    if (args && args->is_array()) {
        call.args = args->get_array();
    } else if (args && !args->is_null()) {
        call.error = "bad call: arguments are not a list";
    }
    return call;
}

std::string settleScript(int64_t id, const Result<json::value>& result) {
    std::string script = "window.__quillfenBridge.settle(" + std::to_string(id);
    if (result) {
        script += ", true, " + json::write(*result);
    } else {
        script += ", false, " + json::quote(result.error().text());
    }
    return script + ");";
}

std::string emitScript(std::string_view name, std::string_view payloadJson) {
    return "window.__quillfenBridge.emit(" + json::quote(name) + ", " + json::quote(payloadJson) + ");";
}

}  // namespace quillfen::platform::gtk

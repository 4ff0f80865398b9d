#include "platform/linux/webkit_bridge.hpp"

namespace quillfen::platform::gtk {

bool isAppUri(std::string_view uri) {
    constexpr std::string_view origin = "quillfen://app";
    if (!uri.starts_with(origin)) return false;
    uri.remove_prefix(origin.size());
    return uri.empty() || uri.front() == '/';
}

std::string bridgeScript(const std::vector<std::string>& operations) {
    json::array names;
    for (const auto& op : operations) names.emplace_back(op);
    // Private state lives in the closure; the shell reaches it through one
    // frozen, non-writable member of window.
    return R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[)JS" +
           json::quote(kMessageHandler) + R"JS(];
  if (!channel || window.quillfen) return;
  const operations = )JS" +
           json::write(names) + R"JS(;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const call = (op, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, op, args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  const App = {};
  for (const op of operations) App[op] = (...args) => call(op, args);
  const events = {
    on(name, handler) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
  };
  Object.defineProperty(window, "__quillfenBridge", {
    value: Object.freeze({
      settle(id, ok, value) {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        if (ok) p.resolve(value);
        else p.reject(value);
      },
      emit(name, payloadText) {
        const set = listeners.get(name);
        if (!set || set.size === 0) return;
        const payload = JSON.parse(payloadText);
        for (const h of [...set]) {
          try {
            h(payload);
          } catch (e) {
            console.error(e);
          }
        }
      },
    }),
  });
  Object.defineProperty(window, "quillfen", {
    value: Object.freeze({ App: Object.freeze(App), events: Object.freeze(events) }),
    enumerable: true,
  });
})();
)JS";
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

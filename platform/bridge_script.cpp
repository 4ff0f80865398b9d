/*
 * Builds the page's half of the bridge as JavaScript text and places it in an HTML page.
 * bridgeScript joins four fixed pieces around the transport, the operation names and the notice.
 * In the finished script a call waits in pending under its number until receive gets an answer
 * with that number or closed rejects it, while events go by name to the handlers in listeners.
 * injectScript then makes that text fit for an inline script element.
 */
#include "platform/bridge_script.hpp"

#include "daemon/util/json.hpp"

namespace quillfen::platform {

namespace {

// Private state lives in the closure; TRANSPORT and OPERATIONS are filled in.
constexpr std::string_view kHead = R"JS((() => {
  "use strict";
  if (window.quillfen) return;
  const transport = )JS";

// The leading semicolon ends the const statement that the inserted value completes, so the pieces
// form valid JavaScript only in the order bridgeScript joins them.
constexpr std::string_view kMiddle = R"JS(;
  const operations = )JS";

constexpr std::string_view kNotice = R"JS(;
  const notice = )JS";

// settle removes the entry first, so a second answer with the same id does nothing. emit walks a
// copy of the set, so handlers may unsubscribe during delivery. on wraps the handler in a new
// function, so one handler registered twice makes two entries with separate unsubscribers.
// closedReason doubles as the closed flag, hence the fallback text for an empty reason.
constexpr std::string_view kTail = R"JS(;
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  let closedReason = "";

  const settle = (id, ok, value) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value);
    else p.reject(String(value));
  };
  const emit = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const h of [...set]) {
      try {
        h(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };
  // One message from the backend: an answer {"id", "result" | "error"} or
  // an event {"event", "payload"}. Anything else is ignored.
  const receive = (text) => {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!msg || typeof msg !== "object") return;
    if (typeof msg.event === "string") emit(msg.event, msg.payload);
    else if (Object.prototype.hasOwnProperty.call(msg, "error")) settle(msg.id, false, msg.error);
    else settle(msg.id, true, msg.result);
  };
  const closed = (reason) => {
    closedReason = String(reason || "the bridge is closed");
    for (const p of pending.values()) p.reject(closedReason);
    pending.clear();
  };

  const send = transport(receive, closed);
  if (typeof send !== "function") return;

  const call = (op, args) =>
    new Promise((resolve, reject) => {
      if (closedReason) {
        reject(closedReason);
        return;
      }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        send(JSON.stringify({ id, method: op, args }));
      } catch (e) {
        pending.delete(id);
        reject(String((e && e.message) || e));
      }
    });
  const App = {};
  for (const op of operations) App[op] = (...args) => call(op, args);
  const events = {
    on(name, handler) {
      if (typeof handler !== "function") return () => {};
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => {
        set.delete(entry);
      };
    },
  };
  const api = { App: Object.freeze(App), events: Object.freeze(events) };
  if (notice) api.notice = Object.freeze(notice);
  Object.defineProperty(window, "quillfen", { value: Object.freeze(api), enumerable: true });
})();
)JS";

}  // namespace

std::string bridgeScript(std::string_view transportJs, const std::vector<std::string>& operations,
                         const std::optional<PageNotice>& notice) {
    json::array names;
    for (const auto& op : operations) names.emplace_back(op);
    std::string script(kHead);
    // The parentheses keep the transport one expression: a bare top-level comma would start
    // another declarator.
    script += '(';
    script += transportJs;
    script += ')';
    script += kMiddle;
    script += json::write(names);
    script += kNotice;
    if (notice) {
        script += json::write(json::value(json::object{{"text", notice->text}, {"linkText", notice->linkText},
                                                       {"url", notice->url}}));
    } else {
        script += "null";
    }
    script += kTail;
    return script;
}

std::string injectScript(std::string_view html, std::string_view script) {
    std::string safe;
    safe.reserve(script.size());
    for (size_t i = 0; i < script.size(); ++i) {
        // An HTML parser ends an inline script at its closing tag even inside a string literal.
        // There, backslash-slash still means a slash, so the value is unchanged.
        if (script[i] == '<' && i + 1 < script.size() && script[i + 1] == '/') {
            safe += "<\\/";
            ++i;
        } else {
            safe += script[i];
        }
    }
    const std::string tag = "<script>" + safe + "</script>";
    std::string out(html);
    // Leaving the tag open in the search also matches script tags with attributes.
    size_t pos = out.find("<script");
    if (pos == std::string::npos) pos = out.find("</head>");
    if (pos == std::string::npos) pos = 0;
    out.insert(pos, tag);
    return out;
}

}  // namespace quillfen::platform

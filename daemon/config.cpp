#include "daemon/config.hpp"

namespace quillfen::daemon {

json::value toJson(const Matcher& m) {
    json::object o;
    if (!m.Text.empty()) o["text"] = m.Text;
    if (m.Regex) o["regex"] = true;
    if (!m.Fields.empty()) o["fields"] = json::stringList(m.Fields);
    if (!m.Methods.empty()) o["methods"] = json::stringList(m.Methods);
    if (!m.Status.empty()) o["status"] = m.Status;
    if (!m.Transformed.empty()) o["transformed"] = m.Transformed;
    if (!m.Endpoint.empty()) o["endpoint"] = m.Endpoint;
    return o;
}

json::value toJson(const LocalRule& r) {
    json::object o;
    o["id"] = r.ID;
    o["name"] = r.Name;
    o["matcher"] = toJson(r.Match);
    o["forwardTo"] = r.ForwardTo;
    o["enabled"] = r.Enabled;
    return o;
}

json::value toJson(const std::vector<LocalRule>& rules) {
    json::array a;
    for (const auto& r : rules) a.push_back(toJson(r));
    return a;
}

Result<Matcher> matcherFromJson(const json::value& v) {
    Matcher m;
    if (v.is_null()) return m;
    if (!v.is_object()) return fail("json: cannot unmarshal into matcher: not an object");
    const auto& o = v.get_object();
    Status s;
    if (!(s = json::readString(o, "text", m.Text))) return fail(s.error());
    if (!(s = json::readBool(o, "regex", m.Regex))) return fail(s.error());
    if (!(s = json::readStringList(o, "fields", m.Fields))) return fail(s.error());
    if (!(s = json::readStringList(o, "methods", m.Methods))) return fail(s.error());
    if (!(s = json::readString(o, "status", m.Status))) return fail(s.error());
    if (!(s = json::readString(o, "transformed", m.Transformed))) return fail(s.error());
    if (!(s = json::readString(o, "endpoint", m.Endpoint))) return fail(s.error());
    return m;
}

Result<LocalRule> localRuleFromJson(const json::value& v) {
    LocalRule r;
    if (v.is_null()) return r;
    if (!v.is_object()) return fail("json: cannot unmarshal into rule: not an object");
    const auto& o = v.get_object();
    Status s;
    if (!(s = json::readString(o, "id", r.ID))) return fail(s.error());
    if (!(s = json::readString(o, "name", r.Name))) return fail(s.error());
    if (const json::value* mv = json::find(o, "matcher")) {
        auto m = matcherFromJson(*mv);
        if (!m) return fail(m.error());
        r.Match = std::move(*m);
    }
    if (!(s = json::readString(o, "forwardTo", r.ForwardTo))) return fail(s.error());
    if (!(s = json::readBool(o, "enabled", r.Enabled))) return fail(s.error());
    return r;
}

Result<std::vector<LocalRule>> localRulesFromJson(const json::value& v) {
    std::vector<LocalRule> rules;
    if (v.is_null()) return rules;
    if (!v.is_array()) return fail("json: cannot unmarshal into rule list: not an array");
    for (const auto& e : v.get_array()) {
        auto r = localRuleFromJson(e);
        if (!r) return fail(r.error());
        rules.push_back(std::move(*r));
    }
    return rules;
}

}  // namespace quillfen::daemon

/*
 * Converts matchers and forwarding rules to JSON and back. Reading passes one Decoder down through
 * list, rule and matcher, so an error at any depth ends up in the same place while the remaining
 * members are still read. The strict entry points then turn a noted error into a failure, and the
 * lenient one ignores it and returns what was filled in.
 */
#include "daemon/config.hpp"

#include <optional>

namespace quillfen::daemon {

// Members at their default are left out: a matcher with just the text "paid" becomes
// {"text":"paid"}, and an empty one becomes {}. Reading restores the defaults, since an absent
// member leaves its field alone.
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

// Unlike a matcher, a rule writes all its members, so a disabled rule carries an explicit
// "enabled": false.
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

namespace {

// Decoding goes on past a member of the wrong JSON type, leaving that field as
// it was, and remembers the first such error: strict readers report it,
// lenient readers keep everything that fitted.
struct Decoder {
    // Empty as long as everything fitted; once set, later errors do not replace it.
    std::optional<Error> err;

    void note(const Status& s) {
        if (!s && !err) err = s.error();
    }
    void note(std::string text) {
        if (!err) err = Error(std::move(text));
    }
};

// A list of texts; an element of another type becomes an empty text.
void decodeStringList(Decoder& d, const json::object& o, std::string_view key, std::vector<std::string>& out) {
    Status s = json::readStringList(o, key, out);  // leaves `out` as it was on failure
    if (s) return;
    d.note(s);
    const json::value* v = json::find(o, key);
    // The pointer is used unchecked: this relies on readStringList failing only when the member
    // exists. A member that is no array leaves `out` unchanged.
    if (!v->is_array()) return;
    std::vector<std::string> l;
    // Keeps the positions: ["a", 5, "b"] becomes "a", "", "b", with the error already noted.
    for (const auto& e : v->get_array()) l.emplace_back(e.is_string() ? std::string(e.get_string()) : std::string());
    out = std::move(l);
}

void decodeMatcher(Decoder& d, const json::value& v, Matcher& m) {
    // Null counts as absent: the matcher keeps its values and no error is noted.
    if (v.is_null()) return;
    if (!v.is_object()) return d.note("json: cannot unmarshal into matcher: not an object");
    const auto& o = v.get_object();
    d.note(json::readString(o, "text", m.Text));
    d.note(json::readBool(o, "regex", m.Regex));
    decodeStringList(d, o, "fields", m.Fields);
    decodeStringList(d, o, "methods", m.Methods);
    d.note(json::readString(o, "status", m.Status));
    d.note(json::readString(o, "transformed", m.Transformed));
    d.note(json::readString(o, "endpoint", m.Endpoint));
}

void decodeRule(Decoder& d, const json::value& v, LocalRule& r) {
    if (v.is_null()) return;
    if (!v.is_object()) return d.note("json: cannot unmarshal into rule: not an object");
    const auto& o = v.get_object();
    d.note(json::readString(o, "id", r.ID));
    d.note(json::readString(o, "name", r.Name));
    // A rule without this member keeps its default matcher. Errors inside it are noted in the same
    // decoder, and the members after it are still read.
    if (const json::value* mv = json::find(o, "matcher")) decodeMatcher(d, *mv, r.Match);
    d.note(json::readString(o, "forwardTo", r.ForwardTo));
    d.note(json::readBool(o, "enabled", r.Enabled));
}

// Every element of the array becomes a rule; one of the wrong type stays empty.
void decodeRules(Decoder& d, const json::value& v, std::vector<LocalRule>& rules) {
    if (v.is_null()) return;
    if (!v.is_array()) return d.note("json: cannot unmarshal into rule list: not an array");
    std::vector<LocalRule> out;
    out.reserve(v.get_array().size());
    // Each rule is filled in place through the reference emplace_back returns, before the next one
    // is added. [{"id":"a"}, 7] gives two rules, the second with default values, and one noted
    // error.
    for (const auto& e : v.get_array()) decodeRule(d, e, out.emplace_back());
    rules = std::move(out);
}

// T cannot be deduced from the arguments, so callers name it. On an error the partly filled value
// is dropped.
template <class T, class Fn>
Result<T> decodeStrict(const json::value& v, Fn fn) {
    Decoder d;
    T out{};
    fn(d, v, out);
    if (d.err) return fail(*d.err);
    return out;
}

}  // namespace

Result<Matcher> matcherFromJson(const json::value& v) { return decodeStrict<Matcher>(v, decodeMatcher); }

Result<LocalRule> localRuleFromJson(const json::value& v) { return decodeStrict<LocalRule>(v, decodeRule); }

Result<std::vector<LocalRule>> localRulesFromJson(const json::value& v) {
    return decodeStrict<std::vector<LocalRule>>(v, decodeRules);
}

// Cannot fail: null or a value that is no array gives an empty list, and a misfit member costs
// only its own field.
std::vector<LocalRule> localRulesFromJsonLenient(const json::value& v) {
    Decoder d;
    std::vector<LocalRule> rules;
    decodeRules(d, v, rules);
    return rules;
}

}  // namespace quillfen::daemon

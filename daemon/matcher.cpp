#include "daemon/matcher.hpp"

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "daemon/util/unicode.hpp"

namespace quillfen::daemon {
namespace {

// Compiled rule patterns, shared by every delivery task. A pattern that does
// not compile is kept too (as an RE2 that is not ok()), so it keeps failing
// to match without being compiled again. The table is bounded: when it is
// full it is emptied and refilled by the patterns still in use.
class PatternCache {
public:
    std::shared_ptr<const RE2> get(const std::string& text) {
        {
            std::shared_lock lock(mu_);
            if (auto it = table_.find(text); it != table_.end()) return it->second;
        }
        RE2::Options opt;
        opt.set_log_errors(false);  // a bad pattern only means "no match"
        auto re = std::make_shared<const RE2>("(?i)" + text, opt);
        std::unique_lock lock(mu_);
        if (table_.size() >= kMaxEntries) table_.clear();
        return table_.try_emplace(text, std::move(re)).first->second;
    }

private:
    static constexpr size_t kMaxEntries = 256;
    std::shared_mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<const RE2>> table_;
};

PatternCache& patterns() {
    static PatternCache cache;
    return cache;
}

// The view's text for one search-field name; null for a name that selects
// nothing ("method" among them). Names are compared exactly.
const std::string* searchField(const DeliveryView& view, std::string_view name) {
    if (name == "path") return &view.Path;
    if (name == "body") return &view.Body;
    if (name == "source") return &view.Source;
    if (name == "rule") return &view.Rule;
    if (name == "endpoint") return &view.Endpoint;
    return nullptr;
}

std::vector<const std::string*> searchTexts(const Matcher& m, const DeliveryView& view) {
    std::vector<const std::string*> texts;
    auto add = [&](std::string_view name) {
        if (const std::string* t = searchField(view, name)) texts.push_back(t);
    };
    if (m.Fields.empty()) {
        for (const char* name : kDefaultSearchFields) add(name);
    } else {
        for (const auto& name : m.Fields) add(name);
    }
    return texts;
}

bool textMatches(const Matcher& m, const DeliveryView& view) {
    auto texts = searchTexts(m, view);
    if (texts.empty()) return false;
    if (m.Regex) {
        auto re = patterns().get(m.Text);
        if (!re->ok()) return false;
        for (const std::string* t : texts)
            if (RE2::PartialMatch(*t, *re)) return true;
        return false;
    }
    const std::string needle = unicode::toLower(m.Text);
    for (const std::string* t : texts)
        if (unicode::toLower(*t).find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

bool Matcher::Matches(const DeliveryView& view) const {
    if (!Methods.empty()) {
        bool any = false;
        for (const auto& m : Methods) {
            if (unicode::equalFold(m, view.Method)) {
                any = true;
                break;
            }
        }
        if (!any) return false;
    }
    if (Transformed == "no" && view.Transformed) return false;
    if (Transformed == "yes" && !view.Transformed) return false;
    if (!Endpoint.empty() && !unicode::equalFold(Endpoint, view.EndpointID)) return false;
    // Status belongs to the page's delivery filter; routing ignores it.
    if (Text.empty()) return true;
    return textMatches(*this, view);
}

bool Matcher::IsZero() const {
    return Text.empty() && Methods.empty() && Endpoint.empty() && (Transformed.empty() || Transformed == "any") &&
           (Status.empty() || Status == "any");
}

std::string SelectForwardTarget(const std::vector<LocalRule>& rules, const std::string& defaultTarget,
                                const DeliveryView& view) {
    for (const auto& rule : rules) {
        if (!rule.Enabled || rule.ForwardTo.empty()) continue;
        if (rule.Match.Matches(view)) return "http://" + rule.ForwardTo;
    }
    return defaultTarget;
}

// --- JSON forms ------------------------------------------------------------------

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

namespace {

// Decoding goes on past a member of the wrong JSON type, leaving that field as
// it was, and remembers the first such error: strict readers report it,
// lenient readers keep everything that fitted.
struct Decoder {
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
    if (!v->is_array()) return;
    std::vector<std::string> l;
    for (const auto& e : v->get_array()) l.emplace_back(e.is_string() ? std::string(e.get_string()) : std::string());
    out = std::move(l);
}

void decodeMatcher(Decoder& d, const json::value& v, Matcher& m) {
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
    for (const auto& e : v.get_array()) decodeRule(d, e, out.emplace_back());
    rules = std::move(out);
}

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

std::vector<LocalRule> localRulesFromJsonLenient(const json::value& v) {
    Decoder d;
    std::vector<LocalRule> rules;
    decodeRules(d, v, rules);
    return rules;
}

}  // namespace quillfen::daemon

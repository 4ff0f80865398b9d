#include "daemon/matcher.hpp"

#include <re2/re2.h>

#include <memory>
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

std::string headerValue(const HeaderTable& headers, std::string_view name) {
    if (auto it = headers.find(std::string(name)); it != headers.end()) return it->second;
    for (const auto& [key, value] : headers)
        if (unicode::equalFold(key, name)) return value;
    return {};
}

}  // namespace quillfen::daemon

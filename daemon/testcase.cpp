/*
 * Reads saved requests from JSON text into TestCase values, writes a case back out, and judges an
 * answer against what a case expects. decodeTestCases chooses the reader by the top-level members,
 * and both readers give up at the first problem with a text that names the place. compareAnswer
 * instead gathers its findings: it finds each expected field through jsonPointer and compares it
 * with sameJson. The functions share no state, but the pointers that member and jsonPointer return
 * lead into the caller's JSON, which must outlive them.
 */
#include "daemon/testcase.hpp"

#include <cctype>

#include "daemon/util/base64.hpp"
#include "daemon/util/unicode.hpp"

namespace quillfen::daemon {
namespace {

bool isNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Call this only for a value that isNumber accepts, because the last line takes whatever is left
// to be a double.
double number(const json::value& v) {
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return v.get_double();
}

// JSON equality with numbers compared by value (7 equals 7.0).
bool sameJson(const json::value& a, const json::value& b) {
    if (isNumber(a) && isNumber(b)) {
        // Two signed integers are compared as integers because a double holds only 53 bits
        // exactly: 9007199254740993 and 9007199254740992 would become the same double.
        if (a.is_int64() && b.is_int64()) return a.get_int64() == b.get_int64();
        return number(a) == number(b);
    }
    // From here on the kinds must match, so 1 and "1" differ, and so do null and false.
    if (a.kind() != b.kind()) return false;
    if (a.is_array()) {
        const auto& x = a.get_array();
        const auto& y = b.get_array();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!sameJson(x[i], y[i])) return false;
        return true;
    }
    if (a.is_object()) {
        const auto& x = a.get_object();
        const auto& y = b.get_object();
        // With equal sizes, finding each key of x in y is enough to show that the key sets are the
        // same. The order of the members does not matter, while the order of array elements above
        // does.
        if (x.size() != y.size()) return false;
        for (const auto& [k, v] : x) {
            auto it = y.find(k);
            if (it == y.end() || !sameJson(v, it->value())) return false;
        }
        return true;
    }
    return a == b;
}

// A short form of a text for a line on a terminal.
std::string shortText(std::string_view s) {
    std::string t = json::quote(s.size() > 60 ? s.substr(0, 60) : s);
    // The mark goes in before the last character, so that it stands inside the closing quote. The
    // limit of 60 counts the bytes before quoting, so escapes can make the result longer.
    if (s.size() > 60) t.insert(t.size() - 1, "…");
    return t;
}

// The cut is made in the written JSON, so a shortened value may lack its closing quote or bracket;
// the result is for display and not for parsing.
std::string shortJson(const json::value& v) {
    std::string t = json::write(v);
    if (t.size() > 60) t = t.substr(0, 60) + "…";
    return t;
}

// "/a/b?x=1" from "https://host:1/a/b?x=1#f"; "/" without a path.
std::string pathOfURL(std::string_view url) {
    size_t scheme = url.find("://");
    size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    size_t slash = url.find_first_of("/?#", start);
    // Without "://" there is no host to skip, and the whole text counts as the path: "a/b" becomes
    // "/a/b".
    if (scheme == std::string_view::npos) slash = 0;
    if (slash == std::string_view::npos) return "/";
    std::string_view rest = url.substr(slash);
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string out(rest);
    if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
    return out;
}

// Gives null both for a missing member and for one of another kind, so callers report the two
// cases with one text.
const json::object* member(const json::object& o, std::string_view key) {
    const json::value* v = json::find(o, key);
    return v && v->is_object() ? &v->get_object() : nullptr;
}

// Null counts as missing. When an optional member is missing, `out` is left untouched and keeps
// the caller's default; `where` serves only as a prefix for the error text.
Status needString(const json::object& o, std::string_view key, std::string_view where, std::string& out,
                  bool required) {
    const json::value* v = json::find(o, key);
    if (!v || v->is_null()) {
        if (required) return fail(std::string(where) + std::string(key) + " is missing");
        return {};
    }
    if (!v->is_string()) return fail(std::string(where) + std::string(key) + " must be a string");
    out = std::string(v->get_string());
    return {};
}

Result<TestCase> caseFromObject(const json::object& o) {
    TestCase c;
    if (auto s = needString(o, "name", "", c.name, false); !s) return fail(s.error());
    const json::object* req = member(o, "request");
    if (!req) return fail("request is missing or not an object");
    if (auto s = needString(*req, "method", "request.", c.request.method, true); !s) return fail(s.error());
    if (auto s = needString(*req, "path", "request.", c.request.path, true); !s) return fail(s.error());
    // The empty test must come first, since front() on an empty string is undefined.
    if (c.request.path.empty() || c.request.path.front() != '/') return fail("request.path must start with \"/\"");
    if (const json::value* h = json::find(*req, "headers"); h && !h->is_null()) {
        if (!h->is_object()) return fail("request.headers must be an object of texts");
        for (const auto& [name, value] : h->get_object()) {
            if (!value.is_string()) return fail("request.headers." + std::string(name) + " must be a string");
            c.request.headers.emplace_back(std::string(name), std::string(value.get_string()));
        }
    }
    std::string b64;
    if (auto s = needString(*req, "body", "request.", c.request.body, false); !s) return fail(s.error());
    if (auto s = needString(*req, "bodyBase64", "request.", b64, false); !s) return fail(s.error());
    // A bodyBase64 that is not empty replaces whatever "body" gave; an empty or missing one leaves
    // that text in place.
    if (!b64.empty()) {
        auto bytes = base64::decodeStd(b64);
        if (!bytes) return fail("request.bodyBase64 is not Base64: " + bytes.error().text());
        c.request.body = std::move(*bytes);
    }
    const json::object* exp = member(o, "expect");
    if (!exp) return fail("expect is missing or not an object");
    const json::value* status = json::find(*exp, "status");
    if (!status || !status->is_int64() || status->get_int64() < 100 || status->get_int64() > 999)
        return fail("expect.status must be a whole number from 100 to 999");
    c.expect.status = status->get_int64();
    // A missing or null member leaves the optional unset, and compareAnswer then skips the body.
    // An empty string does set it and demands an empty body.
    if (const json::value* body = json::find(*exp, "body"); body && !body->is_null()) {
        if (!body->is_string()) return fail("expect.body must be a string");
        c.expect.body = std::string(body->get_string());
    }
    if (const json::value* fields = json::find(*exp, "json"); fields && !fields->is_null()) {
        if (!fields->is_object()) return fail("expect.json must be an object of JSON Pointers and values");
        for (const auto& [pointer, value] : fields->get_object()) {
            // The empty pointer is let through because it names the whole document.
            if (!pointer.empty() && pointer.front() != '/')
                return fail("expect.json: \"" + std::string(pointer) + "\" is not a JSON Pointer (it starts with \"/\")");
            c.expect.fields.emplace_back(std::string(pointer), value);
        }
    }
    return c;
}

// One unusable entry fails the whole log rather than being skipped. Entries are counted from zero
// in the error texts, so the first is "log.entries[0]".
Result<std::vector<TestCase>> casesFromHar(const json::object& log) {
    const json::value* entries = json::find(log, "entries");
    if (!entries || !entries->is_array()) return fail("log.entries must be an array");
    std::vector<TestCase> out;
    size_t i = 0;
    for (const json::value& e : entries->get_array()) {
        const std::string where = "log.entries[" + std::to_string(i++) + "]";
        if (!e.is_object()) return fail(where + " is not an object");
        const json::object* req = member(e.get_object(), "request");
        const json::object* res = member(e.get_object(), "response");
        if (!req || !res) return fail(where + " needs a request and a response");
        TestCase c;
        std::string url;
        if (auto s = needString(*req, "method", where + ".request.", c.request.method, true); !s) return fail(s.error());
        if (auto s = needString(*req, "url", where + ".request.", url, true); !s) return fail(s.error());
        c.request.path = pathOfURL(url);
        // Headers that are missing or not an array are passed over here, whereas caseFromObject
        // rejects headers of the wrong kind.
        if (const json::value* h = json::find(*req, "headers"); h && h->is_array()) {
            for (const json::value& hv : h->get_array()) {
                if (!hv.is_object()) return fail(where + ".request.headers holds a header that is not an object");
                std::string name, value;
                if (auto s = needString(hv.get_object(), "name", where + ".request.headers[].", name, true); !s)
                    return fail(s.error());
                if (auto s = needString(hv.get_object(), "value", where + ".request.headers[].", value, true); !s)
                    return fail(s.error());
                if (name.empty() || name.front() == ':') continue;  // HTTP/2 pseudo-headers
                c.request.headers.emplace_back(std::move(name), std::move(value));
            }
        }
        if (const json::object* post = member(*req, "postData")) {
            if (auto s = needString(*post, "text", where + ".request.postData.", c.request.body, false); !s)
                return fail(s.error());
            std::string encoding;
            (void)needString(*post, "encoding", "", encoding, false);
            // Failures to read either encoding member are dropped on purpose: `encoding` then
            // stays empty and the text is used as it stands. "_encoding" is consulted only when
            // "encoding" gave nothing.
            if (encoding.empty()) (void)needString(*post, "_encoding", "", encoding, false);
            if (encoding == "base64") {
                auto bytes = base64::decodeStd(c.request.body);
                if (!bytes) return fail(where + ".request.postData.text is not Base64");
                c.request.body = std::move(*bytes);
            }
        }
        const json::value* status = json::find(*res, "status");
        if (!status || !status->is_int64()) return fail(where + ".response.status must be a whole number");
        // The expected body and fields stay unset, so compareAnswer checks only the status of such
        // a case.
        c.expect.status = status->get_int64();
        c.name = c.request.method + " " + c.request.path;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace

std::string encodeTestCase(const TestCase& c) {
    json::object o;
    o["quillfenTestCase"] = kTestCaseFormat;
    if (!c.name.empty()) o["name"] = c.name;
    json::object req;
    req["method"] = c.request.method;
    req["path"] = c.request.path;
    json::object headers;
    for (const auto& [k, v] : c.request.headers) headers[k] = v;
    req["headers"] = std::move(headers);
    // Exactly one of the two body members is written. Bytes that are not UTF-8 cannot stand in a
    // JSON string, so 00 FF is written as "AP8=", which caseFromObject decodes to the same two
    // bytes.
    if (unicode::isValidUtf8(c.request.body)) {
        req["body"] = c.request.body;
    } else {
        req["bodyBase64"] = base64::encodeStd(c.request.body);
    }
    o["request"] = std::move(req);
    json::object exp;
    exp["status"] = c.expect.status;
    // Written only when set, so that "no expectation" and "an empty body" stay distinct after
    // reading the file back.
    if (c.expect.body) exp["body"] = *c.expect.body;
    if (!c.expect.fields.empty()) {
        json::object fields;
        for (const auto& [pointer, value] : c.expect.fields) fields[pointer] = value;
        exp["json"] = std::move(fields);
    }
    o["expect"] = std::move(exp);
    return json::write(o, json::Style::Indented) + "\n";
}

Result<std::vector<TestCase>> decodeTestCases(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return fail("not JSON: " + v.error().text());
    if (!v->is_object()) return fail("not a test case or HAR file: the top level is not an object");
    const json::object& o = v->get_object();
    // The log is looked for first, so a file with both a "log" object and "quillfenTestCase" is
    // read as HAR.
    if (const json::object* log = member(o, "log")) return casesFromHar(*log);
    const json::value* format = json::find(o, "quillfenTestCase");
    if (!format) return fail("not a test case or HAR file: no \"quillfenTestCase\" or \"log\" member");
    if (!format->is_int64() || format->get_int64() < 1) return fail("quillfenTestCase must be a whole number");
    // A higher number is refused before any other member is read: with kTestCaseFormat at 1, a
    // file marked 2 gets this text instead of a complaint about some member.
    if (format->get_int64() > kTestCaseFormat)
        return fail("written in a newer format (" + std::to_string(format->get_int64()) + ") than this program reads");
    auto c = caseFromObject(o);
    if (!c) return fail(c.error());
    return std::vector<TestCase>{std::move(*c)};
}

// Walks down one token per round. A missing key, an unusable index, or a token left over at a
// text, number, boolean or null gives null. The result points into `doc` and is valid only as long
// as that value is neither changed nor destroyed.
const json::value* jsonPointer(const json::value& doc, std::string_view pointer) {
    const json::value* at = &doc;
    if (pointer.empty()) return at;
    if (pointer.front() != '/') return nullptr;
    size_t pos = 1;
    for (;;) {
        // The last token may be empty: "/a/" asks for the member with the empty name inside "a".
        size_t end = pointer.find('/', pos);
        std::string token(pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        // "~1" is "/", "~0" is "~", in that order.
        for (size_t i = 0; (i = token.find("~1", i)) != std::string::npos;) token.replace(i, 2, "/");
        // Doing this second turns "~01" into "~1"; the other order would go on to make it "/". The
        // ++i steps past the "~" just written, so "~00" ends as "~0" and is not decoded twice.
        for (size_t i = 0; (i = token.find("~0", i)) != std::string::npos; ++i) token.replace(i, 2, "~");
        if (at->is_object()) {
            auto it = at->get_object().find(token);
            if (it == at->get_object().end()) return nullptr;
            at = &it->value();
        } else if (at->is_array()) {
            // An index is plain digits without a leading zero: "0" and "10" pass, "01" and "-" do
            // not. The limit of nine digits keeps std::stoul below from overflowing, which would
            // throw.
            if (token.empty() || token.size() > 9 || token.find_first_not_of("0123456789") != std::string::npos ||
                (token.size() > 1 && token.front() == '0'))
                return nullptr;
            size_t index = std::stoul(token);
            if (index >= at->get_array().size()) return nullptr;
            at = &at->get_array()[index];
        } else {
            return nullptr;
        }
        if (end == std::string_view::npos) return at;
        pos = end + 1;
    }
}

// The checks do not depend on each other, so a wrong status does not hide a wrong body or field.
std::vector<std::string> compareAnswer(const TestExpectation& e, int64_t status, std::string_view body) {
    std::vector<std::string> diffs;
    if (status != e.status) diffs.push_back("status " + std::to_string(status) + ", expected " + std::to_string(e.status));
    if (e.body && body != *e.body) diffs.push_back("body " + shortText(body) + ", expected " + shortText(*e.body));
    if (!e.fields.empty()) {
        // The body is parsed only when fields are expected, so an answer that is not JSON can
        // still pass on status and body text. If parsing fails, one line stands for all the
        // fields.
        auto doc = json::parse(body);
        if (!doc) {
            diffs.push_back("body is not JSON, expected JSON fields");
        } else {
            for (const auto& [pointer, want] : e.fields) {
                const json::value* got = jsonPointer(*doc, pointer);
                if (!got) {
                    // Missing means that the pointer leads nowhere; a member that is present with
                    // the value null goes to sameJson and matches an expected null.
                    diffs.push_back((pointer.empty() ? "the body" : pointer) + " is missing, expected " + shortJson(want));
                } else if (!sameJson(*got, want)) {
                    diffs.push_back((pointer.empty() ? "the body" : pointer) + " is " + shortJson(*got) +
                                    ", expected " + shortJson(want));
                }
            }
        }
    }
    return diffs;
}

// Each run of other characters becomes a single "-", with none at the start or end: "POST
// /hooks/pay" gives "post-hooks-pay". Different names can give the same stem, as "a b" and "a-b"
// do, so the result is not a unique key.
std::string testCaseFileStem(std::string_view name) {
    std::string out;
    for (char ch : name) {
        // The character functions are undefined for negative values, which a plain char can hold
        // for bytes from 0x80 up.
        const auto c = static_cast<unsigned char>(ch);
        // The bound keeps the letters ASCII even where the locale counts higher bytes as letters;
        // such bytes turn into "-".
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(std::tolower(c));
        } else if (!out.empty() && out.back() != '-') {
            out += '-';
        }
        // At most one character is added per round, so the length never passes 60; trimming a
        // final "-" afterwards can make it 59.
        if (out.size() >= 60) break;
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    // A name without an ASCII letter or digit leaves nothing, and a fixed stem keeps the file name
    // from being empty.
    return out.empty() ? "case" : out;
}

}  // namespace quillfen::daemon

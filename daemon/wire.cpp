#include "daemon/wire.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillfen::daemon::wire {
namespace {

// ---------------------------------------------------------------------------
// Reading. A cursor over the message; every function returns false when the
// text is not what the fast path takes, which sends the message to the
// general path.

constexpr int kMaxDepth = 32;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the run of bytes at `p` that stand for themselves in a string:
// printable ASCII but the quote and the backslash.
const char* plainEnd(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed: bytes of 0x80 and above are negative, so they are "below" the blank too.
        __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                    _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (mask != 0) return p + std::countr_zero(mask);
        p += 16;
    }
#endif
    while (p < end) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p;
    }
    return p;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

class Cursor {
public:
    explicit Cursor(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

    void skipSpace() {
        while (p_ < end_ && isSpace(*p_)) ++p_;
    }
    bool at(char c) {
        skipSpace();
        return p_ < end_ && *p_ == c;
    }
    bool take(char c) {
        if (!at(c)) return false;
        ++p_;
        return true;
    }
    bool atEnd() {
        skipSpace();
        return p_ == end_;
    }

    // A string without escapes, as a view into the message (keys); false for
    // one with escapes too.
    bool plainString(std::string_view& out) {
        if (!take('"')) return false;
        const char* run = plainEnd(p_, end_);
        if (run == end_ || *run != '"') return false;
        out = std::string_view(p_, static_cast<size_t>(run - p_));
        p_ = run + 1;
        return true;
    }

    // A string, escapes decoded, into `out` (replacing it); with `out` null
    // only checked.
    bool string(std::string* out) {
        if (!take('"')) return false;
        if (out) out->clear();
        for (;;) {
            const char* run = plainEnd(p_, end_);
            if (out) out->append(p_, static_cast<size_t>(run - p_));
            p_ = run;
            if (p_ == end_) return false;
            if (*p_ == '"') {
                ++p_;
                return true;
            }
            if (*p_ != '\\') return false;  // a control byte or non-ASCII text
            if (end_ - p_ < 2) return false;
            char e = p_[1];
            p_ += 2;
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    if (end_ - p_ < 4) return false;
                    unsigned cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        int d = hexDigit(p_[i]);
                        if (d < 0) return false;
                        cp = cp << 4 | static_cast<unsigned>(d);
                    }
                    p_ += 4;
                    if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // surrogates: the general path
                    if (out) appendUtf8(*out, cp);
                    continue;
                }
                default: return false;
            }
            if (out) *out += plain;
        }
    }

    // A string or null: null leaves `out` as it is.
    bool stringOrNull(std::string& out) {
        if (literal("null")) return true;
        return string(&out);
    }

    bool boolOrNull(bool& out) {
        if (literal("null")) return true;
        if (literal("true")) {
            out = true;
            return true;
        }
        if (literal("false")) {
            out = false;
            return true;
        }
        return false;
    }

    // A plain integer (no fraction, no exponent) within int64, or null.
    bool intOrNull(int64_t& out) {
        if (literal("null")) return true;
        skipSpace();
        const char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        const char* digits = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        if (p_ == digits || (*digits == '0' && p_ - digits > 1)) return false;
        if (start != digits && p_ - digits == 1 && *digits == '0') return false;  // "-0": the general path
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        auto [ptr, ec] = std::from_chars(start, p_, out);
        return ec == std::errc() && ptr == p_;
    }

    // Any JSON value, checked and passed over.
    bool skipValue(int depth) {
        if (depth > kMaxDepth) return false;
        skipSpace();
        if (p_ == end_) return false;
        switch (*p_) {
            case '"': return string(nullptr);
            case '{': {
                ++p_;
                if (take('}')) return true;
                do {
                    if (!at('"') || !string(nullptr) || !take(':') || !skipValue(depth + 1)) return false;
                } while (take(','));
                return take('}');
            }
            case '[': {
                ++p_;
                if (take(']')) return true;
                do {
                    if (!skipValue(depth + 1)) return false;
                } while (take(','));
                return take(']');
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    // Members of a string table into `out`, which starts empty; a null value
    // or a name given twice goes to the general path.
    bool table(HeaderTable& out) {
        if (!take('{')) return false;
        if (take('}')) return true;
        std::string name, value;
        do {
            if (!string(&name) || !take(':') || !string(&value)) return false;
            if (!out.try_emplace(std::move(name), std::move(value)).second) return false;
        } while (take(','));
        return take('}');
    }

    bool literal(std::string_view word) {
        skipSpace();
        if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
        p_ += word.size();
        return true;
    }

private:
    static void appendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A number as JSON writes it, with at most 18 digits before and after the
    // point and no exponent (longer ones: the general path).
    bool number() {
        if (p_ < end_ && *p_ == '-') ++p_;
        const char* digits = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        if (p_ == digits || p_ - digits > 18 || (*digits == '0' && p_ - digits > 1)) return false;
        if (p_ < end_ && *p_ == '.') {
            const char* fraction = ++p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            if (p_ == fraction || p_ - fraction > 18) return false;
        }
        return !(p_ < end_ && (*p_ == 'e' || *p_ == 'E'));
    }

    const char* p_;
    const char* end_;
};

// The known keys of one message: each a bit, so a key given twice is seen.
template <size_t N>
struct Keys {
    const std::string_view (&names)[N];
    uint32_t seen = 0;

    // The index of `key` among the names; N for a key that is none of them;
    // -1 when it is one of them given twice or in other letter case (the
    // general path decides which of several wins).
    int find(std::string_view key) {
        for (size_t i = 0; i < N; ++i) {
            if (key.size() != names[i].size()) continue;
            if (key == names[i]) {
                if (seen & (1u << i)) return -1;
                seen |= 1u << i;
                return static_cast<int>(i);
            }
            bool folds = true;
            for (size_t k = 0; k < key.size() && folds; ++k) {
                char a = key[k];
                if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
                folds = a == names[i][k];
            }
            if (folds) return -1;
        }
        return static_cast<int>(N);
    }
};

// Walks the members of the message object, handing each key's index (see
// Keys::find) to `member`, which reads the value; false as soon as anything
// is not for the fast path.
template <size_t N, class Member>
bool readObject(std::string_view raw, const std::string_view (&names)[N], Member member) {
    Cursor c(raw);
    Keys<N> keys{names};
    if (!c.take('{')) return false;
    if (!c.take('}')) {
        do {
            std::string_view key;
            if (!c.plainString(key) || !c.take(':')) return false;
            int i = keys.find(key);
            if (i < 0) return false;
            if (static_cast<size_t>(i) == N ? !c.skipValue(1) : !member(c, i)) return false;
        } while (c.take(','));
        if (!c.take('}')) return false;
    }
    return c.atEnd();
}

constexpr std::string_view kDeliverKeys[] = {"type",   "nonce",       "ts",        "sig",         "delivery_id",
                                             "event_id", "endpoint_id", "endpoint_name", "rule_name", "transformed",
                                             "method", "url",         "path",      "headers",     "body"};

constexpr std::string_view kResponseKeys[] = {"type",        "nonce",   "ts",   "sig",         "delivery_id",
                                              "status_code", "headers", "body", "duration_ms", "error"};

// ---------------------------------------------------------------------------
// Writing.

void key(std::string& out, std::string_view name) {
    out += '"';
    out += name;  // the names here need no escaping
    out += "\":";
}

void text(std::string& out, std::string_view name, std::string_view value) {
    key(out, name);
    json::appendQuoted(out, value);
    out += ',';
}

void number(std::string& out, std::string_view name, int64_t value) {
    key(out, name);
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
    out += ',';
}

void table(std::string& out, std::string_view name, const HeaderTable& t) {
    key(out, name);
    char sep = '{';
    for (const auto& [n, v] : t) {
        out += sep;
        sep = ',';
        json::appendQuoted(out, n);
        out += ':';
        json::appendQuoted(out, v);
    }
    if (sep == '{') out += '{';
    out += "},";
}

// Room for a message whose strings need little escaping.
size_t estimate(size_t fixed, const HeaderTable* headers, std::string_view body) {
    size_t size = fixed + body.size() + body.size() / 8;
    if (headers)
        for (const auto& [n, v] : *headers) size += n.size() + v.size() + 8;
    return size;
}

// Closes the object: the last member's comma becomes the brace.
void close(std::string& out) {
    out.back() = '}';
    out += '\n';
}

}  // namespace

bool readDeliver(std::string_view raw, deliverPayload& out, Envelope& env) {
    deliverPayload m;
    Envelope e;
    bool ok = readObject(raw, kDeliverKeys, [&](Cursor& c, int i) {
        switch (i) {
            case 0: return c.stringOrNull(m.Type);
            case 1: return c.stringOrNull(e.nonce);
            case 2: return c.intOrNull(e.ts);
            case 3: return c.stringOrNull(e.sig);
            case 4: return c.stringOrNull(m.DeliveryID);
            case 5: return c.stringOrNull(m.EventID);
            case 6: return c.stringOrNull(m.EndpointID);
            case 7: return c.stringOrNull(m.EndpointName);
            case 8: return c.stringOrNull(m.RuleName);
            case 9: return c.boolOrNull(m.Transformed);
            case 10: return c.stringOrNull(m.Method);
            case 11: return c.stringOrNull(m.URL);
            case 12: return c.stringOrNull(m.Path);
            case 13: return c.literal("null") || c.table(m.Headers);
            default: return c.stringOrNull(m.Body);
        }
    });
    if (!ok || m.Type != msg::Deliver) return false;
    e.type = m.Type;
    out = std::move(m);
    env = std::move(e);
    return true;
}

bool readDeliverResponse(std::string_view raw, deliverResponse& out, Envelope& env) {
    deliverResponse r;
    Envelope e;
    bool ok = readObject(raw, kResponseKeys, [&](Cursor& c, int i) {
        switch (i) {
            case 0: return c.stringOrNull(e.type);
            case 1: return c.stringOrNull(e.nonce);
            case 2: return c.intOrNull(e.ts);
            case 3: return c.stringOrNull(e.sig);
            case 4: return c.stringOrNull(r.DeliveryID);
            case 5: return c.intOrNull(r.StatusCode);
            case 6: {
                if (c.literal("null")) return true;
                r.Headers.emplace();
                return c.table(*r.Headers);
            }
            case 7: return c.stringOrNull(r.Body);
            case 8: return c.intOrNull(r.DurationMs);
            default: return c.stringOrNull(r.Error);
        }
    });
    if (!ok || e.type != msg::DeliverResp) return false;
    out = std::move(r);
    env = std::move(e);
    return true;
}

void appendDeliver(std::string& out, const deliverPayload& m, const MessageSignature* sig) {
    out.reserve(out.size() + estimate(400 + m.URL.size() + m.Path.size(), &m.Headers, m.Body));
    out += '{';
    text(out, "body", m.Body);
    text(out, "delivery_id", m.DeliveryID);
    text(out, "endpoint_id", m.EndpointID);
    text(out, "endpoint_name", m.EndpointName);
    text(out, "event_id", m.EventID);
    table(out, "headers", m.Headers);
    text(out, "method", m.Method);
    if (sig) text(out, "nonce", sig->nonce);
    text(out, "path", m.Path);
    text(out, "rule_name", m.RuleName);
    if (sig) text(out, "sig", sig->sig);
    key(out, "transformed");
    out += m.Transformed ? "true," : "false,";
    if (sig) number(out, "ts", sig->ts);
    text(out, "type", m.Type.empty() ? msg::Deliver : std::string_view(m.Type));
    text(out, "url", m.URL);
    close(out);
}

void appendDeliverResponse(std::string& out, const deliverResponse& r, const MessageSignature* sig) {
    out.reserve(out.size() + estimate(300, r.Headers ? &*r.Headers : nullptr, r.Body));
    out += '{';
    text(out, "body", r.Body);
    text(out, "delivery_id", r.DeliveryID);
    number(out, "duration_ms", r.DurationMs);
    if (!r.Error.empty()) text(out, "error", r.Error);
    if (r.Headers) {
        table(out, "headers", *r.Headers);
    } else {
        key(out, "headers");
        out += "null,";
    }
    if (sig) text(out, "nonce", sig->nonce);
    if (sig) text(out, "sig", sig->sig);
    number(out, "status_code", r.StatusCode);
    if (sig) number(out, "ts", sig->ts);
    text(out, "type", msg::DeliverResp);
    close(out);
}

}  // namespace quillfen::daemon::wire

#include "daemon/util/json.hpp"

#include <array>
#include <bit>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "daemon/util/hex.hpp"
#include "daemon/util/unicode.hpp"

namespace quillfen::json {
namespace {

// Bytes that stand for themselves inside a JSON string: printable ASCII
// except the quote, the backslash and "<", ">", "&".
constexpr std::array<bool, 256> plainBytes() {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
    return t;
}
constexpr std::array<bool, 256> kPlain = plainBytes();

// Whether all eight bytes of `w` are plain (see kPlain), tested together:
// bodies are mostly plain text, and a byte at a time dominated the cost of
// writing a message. Each test is exact for "some byte is ...": a borrow
// only runs on past a byte that already matched.
constexpr bool plainWord(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t high = 0x8080808080808080ULL;
    auto hasZeroByte = [](uint64_t x) { return ((x - ones) & ~x & high) != 0; };
    if ((w & high) != 0) return false;             // 0x80 and above
    if (((w - 0x20 * ones) & high) != 0) return false;  // control bytes
    return !hasZeroByte(w ^ ('"' * ones)) && !hasZeroByte(w ^ ('\\' * ones)) &&
           !hasZeroByte((w ^ ('<' * ones)) & ~(0x02 * ones)) &&  // '<' and '>' differ in one bit
           !hasZeroByte(w ^ ('&' * ones));
}

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there do not
// form one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    return (n <= 0 || cp < 0) ? 0 : static_cast<size_t>(n);
}

#if defined(__SSE2__)
// The bytes of `v` that are not plain (see kPlain), one bit each.
inline unsigned specialBytes(__m128i v) {
    const __m128i controlMax = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), amp = _mm_set1_epi8('&');
    const __m128i angleBit = _mm_set1_epi8(0x02), angle = _mm_set1_epi8('>');  // '<' | 2 == '>'
    // Signed: bytes of 0x80 and above are negative, so this holds for 0x20..0x7F only.
    __m128i printable = _mm_cmpgt_epi8(v, controlMax);
    __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(v, angleBit), angle), _mm_cmpeq_epi8(v, amp)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(special, printable))) ^ 0xFFFFu;
}
#endif

// Writes through a pointer into room made beforehand rather than appending:
// a body's JSON text is full of quotes, and each of them ends a plain run.
// Sixteen bytes at a time are stored as they are and the output moves on past
// the plain ones among them, so an escape costs no call and no second look at
// the bytes before it. The room is the text's size and an eighth more; an
// escape that finds it short makes more for all that is left.
// Whether `s` lies in `out` itself, so that making room in `out` would move it.
bool within(const std::string& out, std::string_view s) {
    std::less<const char*> before;
    return !s.empty() && !before(s.data(), out.data()) && before(s.data(), out.data() + out.size());
}

void escapeInto(std::string& out, std::string_view src) {
    if (within(out, src)) {
        const std::string copy(src);
        return escapeInto(out, copy);
    }
    const size_t start = out.size();
    out.resize(start + src.size() + src.size() / 8 + 16);
    char* o = out.data() + start;
    char* limit = out.data() + out.size();
    const char* p = src.data();
    const char* const end = p + src.size();
    // Room for `n` more bytes and the rest of the source as it is; the room
    // always holds the rest of the source and the closing quote.
    auto room = [&](size_t n) {
        size_t rest = static_cast<size_t>(end - p) + 1;
        if (static_cast<size_t>(limit - o) >= n + rest) return;
        size_t used = static_cast<size_t>(o - out.data());
        out.resize(used + n + rest + rest / 4 + 16);
        o = out.data() + used;
        limit = out.data() + out.size();
    };
    static constexpr char kHex[] = "0123456789abcdef";
    *o++ = '"';
    while (p < end) {
#if defined(__SSE2__)
        if (end - p >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            unsigned special = specialBytes(v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
            if (special == 0) {
                o += 16;
                p += 16;
                continue;
            }
            unsigned plain = static_cast<unsigned>(std::countr_zero(special));
            o += plain;
            p += plain;
        } else
#endif
        {
            while (end - p >= 8) {
                uint64_t w;
                std::memcpy(&w, p, 8);
                if (!plainWord(w)) break;
                std::memcpy(o, p, 8);
                o += 8;
                p += 8;
            }
            while (p < end && kPlain[static_cast<unsigned char>(*p)]) *o++ = *p++;
            if (p == end) break;
        }
        room(6);
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            size_t n = utf8SequenceLength(src, static_cast<size_t>(p - src.data()));
            if (n == 0) {
                std::memcpy(o, "\\ufffd", 6);
                o += 6;
                ++p;
            } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                       (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
                // U+2028 and U+2029 break JavaScript string literals.
                std::memcpy(o, static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
                o += 6;
                p += 3;
            } else {
                std::memcpy(o, p, n);
                o += n;
                p += n;
            }
            continue;
        }
        ++p;
        char shortForm = 0;
        switch (c) {
            case '"': shortForm = '"'; break;
            case '\\': shortForm = '\\'; break;
            case '\n': shortForm = 'n'; break;
            case '\r': shortForm = 'r'; break;
            case '\t': shortForm = 't'; break;
            case '\b': shortForm = 'b'; break;
            case '\f': shortForm = 'f'; break;
            default: break;
        }
        if (shortForm != 0) {
            o[0] = '\\';
            o[1] = shortForm;
            o += 2;
        } else {
            // Control bytes and "<", ">", "&" (every other byte here is plain).
            std::memcpy(o, "\\u00", 4);
            o[4] = kHex[c >> 4];
            o[5] = kHex[c & 0xF];
            o += 6;
        }
    }
    *o++ = '"';
    out.resize(static_cast<size_t>(o - out.data()));
}

}  // namespace

void appendMemberName(std::string& out, std::string_view name) {
    if (within(out, name)) {
        const std::string copy(name);
        return appendMemberName(out, copy);
    }
    // Member names are the code's own words, which need no escaping: checked
    // and copied whole, the general writer only for one that does.
    for (unsigned char c : name) {
        if (!kPlain[c]) {
            escapeInto(out, name);
            out += ':';
            return;
        }
    }
    const size_t at = out.size();
    out.resize(at + name.size() + 3);
    char* o = out.data() + at;
    o[0] = '"';
    std::memcpy(o + 1, name.data(), name.size());
    o[name.size() + 1] = '"';
    o[name.size() + 2] = ':';
}

namespace {

void writeDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, r.ptr);
}

void newline(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const value& v, Style style, int depth) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
        case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
        case boost::json::kind::double_: writeDouble(out, v.get_double()); break;
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            escapeInto(out, std::string_view(s.data(), s.size()));
            break;
        }
        case boost::json::kind::array: {
            const auto& a = v.get_array();
            if (a.empty()) { out += "[]"; break; }
            out += '[';
            bool first = true;
            for (const auto& e : a) {
                if (!first) out += ',';
                first = false;
                if (style == Style::Indented) newline(out, depth + 1);
                writeValue(out, e, style, depth + 1);
            }
            if (style == Style::Indented) newline(out, depth);
            out += ']';
            break;
        }
        case boost::json::kind::object: {
            const auto& o = v.get_object();
            if (o.empty()) { out += "{}"; break; }
            out += '{';
            bool first = true;
            for (const auto& m : o) {
                if (!first) out += ',';
                first = false;
                if (style == Style::Indented) newline(out, depth + 1);
                escapeInto(out, std::string_view(m.key().data(), m.key().size()));
                out += style == Style::Indented ? ": " : ":";
                writeValue(out, m.value(), style, depth + 1);
            }
            if (style == Style::Indented) newline(out, depth);
            out += '}';
            break;
        }
    }
}

boost::json::parse_options lenientOptions() {
    boost::json::parse_options opt;
    opt.allow_invalid_utf8 = true;
    opt.max_depth = 512;
    return opt;
}

const char* kindName(const value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "bool";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_: return "number";
        case boost::json::kind::string: return "string";
        case boost::json::kind::array: return "array";
        case boost::json::kind::object: return "object";
    }
    return "value";
}

Error typeError(const value& v, std::string_view key, std::string_view want) {
    return Error("json: cannot unmarshal " + std::string(kindName(v)) + " into field " + std::string(key) +
                 " of type " + std::string(want));
}

}  // namespace

std::string write(const value& v, Style style) {
    std::string out;
    writeValue(out, v, style, 0);
    return out;
}

std::string quote(std::string_view s) {
    std::string out;
    escapeInto(out, s);
    return out;
}

void appendQuoted(std::string& out, std::string_view s) { escapeInto(out, s); }

ObjectWriter& ObjectWriter::number(std::string_view key, int64_t value) {
    member(key);
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, end);
    return *this;
}

namespace {

Result<value> parseInto(std::string_view text, boost::json::storage_ptr storage) {
    boost::system::error_code ec;
    // The parser's own working stack starts in this buffer.
    unsigned char work[BOOST_JSON_STACK_BUFFER_SIZE];
    boost::json::parser p({}, lenientOptions(), work);
    p.reset(std::move(storage));
    p.write(text.data(), text.size(), ec);
    if (ec) {
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
            return fail("unexpected end of JSON input");
        return fail("invalid JSON: " + ec.message());
    }
    return p.release();
}

Result<object> demandObject(Result<value> v) {
    if (!v) return std::unexpected(v.error());
    if (!v->is_object()) return fail(std::string("json: cannot unmarshal ") + kindName(*v) + " into object");
    return std::move(v->get_object());
}

}  // namespace

Result<value> parse(std::string_view text) { return parseInto(text, {}); }

Result<value> parseFirst(std::string_view text) {
    boost::system::error_code ec;
    boost::json::stream_parser p({}, lenientOptions());
    size_t used = p.write_some(text.data(), text.size(), ec);
    (void)used;
    if (!ec && !p.done()) p.finish(ec);
    if (ec || !p.done()) {
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
            return fail("EOF");
        return fail(ec ? "invalid JSON: " + ec.message() : std::string("unexpected EOF"));
    }
    return p.release();
}

Result<object> parseObject(std::string_view text) { return demandObject(parse(text)); }

Result<object> parseObjectInArena(std::string_view text) {
    // One block the size of the text (plus room for the tree's tables) holds
    // most messages whole.
    return demandObject(
        parseInto(text, boost::json::make_shared_resource<boost::json::monotonic_resource>(text.size() + 1024)));
}

const value* find(const object& obj, std::string_view key) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    const value* found = nullptr;
    for (const auto& m : obj) {
        std::string_view k(m.key().data(), m.key().size());
        if (k == key) {
            found = &m.value();
            continue;
        }
        // Keys whose first letters are ASCII and differ even without case do
        // not fold together (only non-ASCII letters fold into ASCII ones), so
        // most keys are passed over without the full comparison.
        if (!k.empty() && !key.empty()) {
            auto a = static_cast<unsigned char>(k[0]), b = static_cast<unsigned char>(key[0]);
            if (a < 0x80 && b < 0x80 && lower(a) != lower(b)) continue;
        }
        if (unicode::equalFold(k, key)) found = &m.value();
    }
    return found;
}

Status readString(const object& obj, std::string_view key, std::string& out) {
    const value* v = find(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return fail(typeError(*v, key, "string"));
    out.assign(v->get_string().data(), v->get_string().size());
    return {};
}

Status readBool(const object& obj, std::string_view key, bool& out) {
    const value* v = find(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_bool()) return fail(typeError(*v, key, "bool"));
    out = v->get_bool();
    return {};
}

Status readInt64(const object& obj, std::string_view key, int64_t& out) {
    const value* v = find(obj, key);
    if (!v || v->is_null()) return {};
    if (v->is_int64()) {
        out = v->get_int64();
        return {};
    }
    if (v->is_uint64()) return fail("json: cannot unmarshal number " + std::to_string(v->get_uint64()) +
                                     " into field " + std::string(key) + " of type int64");
    return fail(typeError(*v, key, "int64"));
}

Status readStringMap(const object& obj, std::string_view key, std::map<std::string, std::string>& out) {
    const value* v = find(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_object()) return fail(typeError(*v, key, "map[string]string"));
    std::map<std::string, std::string> m;
    for (const auto& e : v->get_object()) {
        if (e.value().is_null()) {
            m[std::string(e.key())] = "";
            continue;
        }
        if (!e.value().is_string()) return fail(typeError(e.value(), key, "string"));
        m[std::string(e.key())] = std::string(e.value().get_string());
    }
    out = std::move(m);
    return {};
}

Status readStringList(const object& obj, std::string_view key, std::vector<std::string>& out) {
    const value* v = find(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return fail(typeError(*v, key, "[]string"));
    std::vector<std::string> l;
    for (const auto& e : v->get_array()) {
        if (e.is_null()) {
            l.emplace_back();
            continue;
        }
        if (!e.is_string()) return fail(typeError(e, key, "string"));
        l.emplace_back(e.get_string());
    }
    out = std::move(l);
    return {};
}

Status readObject(const object& obj, std::string_view key, const object*& out) {
    const value* v = find(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_object()) return fail(typeError(*v, key, "object"));
    out = &v->get_object();
    return {};
}

value stringMap(const std::map<std::string, std::string>& m) {
    object o;
    o.reserve(m.size());
    for (const auto& [k, v] : m) o.emplace(k, v);
    return o;
}

value stringList(const std::vector<std::string>& l) {
    array a;
    a.reserve(l.size());
    for (const auto& s : l) a.emplace_back(s);
    return a;
}

}  // namespace quillfen::json

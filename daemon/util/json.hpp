#pragma once
// JSON in and out. One writer does the product's escaping: "<", ">", "&",
// U+2028 and U+2029 as \u escapes and invalid UTF-8 as U+FFFD; compact for the
// wire, two-space indent without a final line break for files. Readers match
// keys without regard to case, ignore unknown keys, and fail on a value of the
// wrong JSON type (null leaves the target as it was).
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/util/error.hpp"

namespace quillfen::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

enum class Style { Compact, Indented };

std::string write(const value& v, Style style = Style::Compact);
// A JSON string literal of `s` with the product's escaping.
std::string quote(std::string_view s);
// The same, appended to `out`.
void appendQuoted(std::string& out, std::string_view s);

// `name` as a JSON string and the colon after it: a member's name, written
// as appendQuoted would write it.
void appendMemberName(std::string& out, std::string_view name);

// Appends a string table as a JSON object of strings, keys in the table's
// order (the same text stringMap's value is written as, without the tree).
template <class Table>
void appendTable(std::string& out, const Table& t) {
    char sep = '{';
    for (const auto& [name, value] : t) {
        out += sep;
        sep = ',';
        appendQuoted(out, name);
        out += ':';
        appendQuoted(out, value);
    }
    if (sep == '{') out += '{';
    out += '}';
}

// Writes one JSON object into `out` member by member, as `write` would write
// the same members, without building a tree: for the lines written for every
// event or webhook. The object opens when the writer is made and closes with
// `close`; members are written in the order of the calls.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

    ObjectWriter& text(std::string_view key, std::string_view value) {
        member(key);
        appendQuoted(out_, value);
        return *this;
    }
    ObjectWriter& number(std::string_view key, int64_t value);
    ObjectWriter& boolean(std::string_view key, bool value) {
        member(key);
        out_ += value ? "true" : "false";
        return *this;
    }
    // A string table, keys in the table's order.
    template <class Table>
    ObjectWriter& table(std::string_view key, const Table& t) {
        member(key);
        appendTable(out_, t);
        return *this;
    }
    void close() { out_ += '}'; }

private:
    void member(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        appendMemberName(out_, key);
    }
    std::string& out_;
    bool first_ = true;
};

// Parses exactly one JSON value (surrounding white space allowed). Invalid
// UTF-8 inside strings is accepted and kept.
Result<value> parse(std::string_view text);
// Parses the first JSON value of `text`; what follows it is not looked at.
Result<value> parseFirst(std::string_view text);

// Parses `text` and demands an object.
Result<object> parseObject(std::string_view text);
// The same, with the whole tree in one arena that goes away with the object:
// for messages that are read once and dropped, a few allocations instead of
// one per member.
Result<object> parseObjectInArena(std::string_view text);

// The member of `obj` whose key equals `key`, exactly or under Unicode simple
// case folding; when several qualify, the last one in the text wins.
const value* find(const object& obj, std::string_view key);

// Typed reads of one member into `out`. An absent member or null leaves `out`
// unchanged; any other JSON type than the expected one is an error.
Status readString(const object& obj, std::string_view key, std::string& out);
Status readBool(const object& obj, std::string_view key, bool& out);
// Integers only: a fraction, an exponent or a quoted number fails.
Status readInt64(const object& obj, std::string_view key, int64_t& out);
Status readStringMap(const object& obj, std::string_view key, std::map<std::string, std::string>& out);
Status readStringList(const object& obj, std::string_view key, std::vector<std::string>& out);
Status readObject(const object& obj, std::string_view key, const object*& out);

// A table from key to string value, written with its keys in ascending order.
value stringMap(const std::map<std::string, std::string>& m);
value stringList(const std::vector<std::string>& l);

}  // namespace quillfen::json

/*
 * Finds interface declarations in TypeScript source by plain text search and turns their members
 * into a map. interfaceShape locates the declaration, closingBrace finds where it ends, and
 * parseObjectMembers strips comments and splits the body; shapeOf chooses between that route and
 * an object type written inline. The match is literal: the name must be followed by one space and
 * the opening brace, so a declaration with an extends clause is not found. Text that does not fit
 * raises std::runtime_error.
 */
#include "tests/support/page_types.hpp"

#include <cctype>
#include <stdexcept>

#include "tests/support/fixtures.hpp"

namespace quillfen::testing {
namespace {

// The result points into the caller's text and is valid only as long as that is. The casts are
// needed because std::isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The text without /* */ and // comments (the types file has no strings that
// contain either).
std::string withoutComments(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, 2, "/*") == 0) {
            size_t end = s.find("*/", i + 2);
            i = end == std::string_view::npos ? s.size() : end + 2;
        } else if (s.compare(i, 2, "//") == 0) {
            size_t end = s.find('\n', i);
            // The line break itself is kept, since it may be what ends the member before the
            // comment. An unclosed block comment drops the rest of the text.
            i = end == std::string_view::npos ? s.size() : end;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// The position just after the brace that closes the one at `open`.
size_t closingBrace(std::string_view s, size_t open) {
    // s[open] must be the opening brace, which brings the depth to 1. For "{a{b}c}" from 0, the
    // inner pair returns to 1 and the last brace to 0, giving 7.
    int depth = 0;
    for (size_t i = open; i < s.size(); ++i) {
        if (s[i] == '{') ++depth;
        if (s[i] == '}' && --depth == 0) return i + 1;
    }
    throw std::runtime_error("unbalanced braces in the page's types");
}

}  // namespace

PageShape parseObjectMembers(std::string_view text) {
    // Must outlive the loop: the views in `take` point into it, and only the finished names and
    // types are copied out.
    const std::string body = withoutComments(text);
    PageShape shape;
    // Members end at ";" or a line break outside nested braces, brackets and
    // angle brackets.
    int depth = 0;
    size_t start = 0;
    auto take = [&](size_t end) {
        std::string_view member = trim(std::string_view(body).substr(start, end - start));
        // Moves on even when the piece is empty, as between ";" and the line break after it.
        start = end + 1;
        if (member.empty()) return;
        size_t colon = member.find(':');
        // A quoted name may hold a colon itself: in "a:b": number the search starts at the closing
        // quote, index 4, and finds the colon at 5.
        if (member.front() == '"') colon = member.find(':', member.find('"', 1));
        if (colon == std::string_view::npos) throw std::runtime_error("not a member: " + std::string(member));
        std::string_view name = trim(member.substr(0, colon));
        PageMember m;
        // The question mark stands outside any quotes, so it is removed first and the quotes after
        // it.
        if (name.ends_with('?')) {
            m.optional = true;
            name = trim(name.substr(0, name.size() - 1));
        }
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        m.type = std::string(trim(member.substr(colon + 1)));
        // When a name occurs twice, emplace keeps the first declaration.
        shape.emplace(std::string(name), std::move(m));
    };
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '{' || c == '[' || c == '<' || c == '(') ++depth;
        if (c == '}' || c == ']' || c == '>' || c == ')') --depth;
        // Separators inside nested types are passed over, so x: { a: string; b: number } stays one
        // member.
        if (depth == 0 && (c == ';' || c == '\n')) take(i);
    }
    // The last member may have no separator after it.
    take(body.size());
    return shape;
}

PageTypes::PageTypes() : ts_(readSourceFile("frontend/src/backend/types.ts")) {}

bool PageTypes::hasInterface(std::string_view name) const {
    return ts_.find("export interface " + std::string(name) + " {") != std::string::npos;
}

PageShape PageTypes::interfaceShape(std::string_view name) const {
    const std::string head = "export interface " + std::string(name) + " {";
    const size_t at = ts_.find(head);
    if (at == std::string::npos) throw std::runtime_error("no interface " + std::string(name) + " in the page's types");
    // The search text ends with the brace, so its last character is the position to match.
    const size_t open = at + head.size() - 1;
    const size_t end = closingBrace(ts_, open);
    // `end` lies one past the closing brace, so 2 is taken off to leave out both braces: "{ab}"
    // has open 0 and end 4, and the body is 2 long.
    return parseObjectMembers(std::string_view(ts_).substr(open + 1, end - open - 2));
}

PageShape PageTypes::shapeOf(std::string_view type) const {
    type = trim(type);
    if (!type.empty() && type.front() == '{') return parseObjectMembers(type.substr(1, closingBrace(type, 0) - 2));
    return interfaceShape(type);
}

}  // namespace quillfen::testing

#pragma once
// The records of the page's backend types (frontend/src/backend/types.ts),
// read from the TypeScript source, so that suites can check that what the
// backend sends has the shape that the page declares.
#include <map>
#include <string>
#include <string_view>

namespace quillfen::testing {

struct PageMember {
    bool optional = false;  // declared "name?: type"
    std::string type;       // the declared type, as written
};

// Member name (without quotes) -> member.
using PageShape = std::map<std::string, PageMember>;

class PageTypes {
public:
    // Reads frontend/src/backend/types.ts; throws when it cannot be read.
    PageTypes();
    explicit PageTypes(std::string source) : ts_(std::move(source)) {}

    // Whether `export interface <name> {` is declared.
    bool hasInterface(std::string_view name) const;
    // The members of `export interface <name> { ... }`; throws when missing.
    PageShape interfaceShape(std::string_view name) const;
    // The members of a type: an interface's name, or an object type written
    // inline ("{ error: string; retryInMs: number }"). Throws for others.
    PageShape shapeOf(std::string_view type) const;

private:
    std::string ts_;
};

// The members of the body of an object type (the text between its braces).
PageShape parseObjectMembers(std::string_view body);

}  // namespace quillfen::testing

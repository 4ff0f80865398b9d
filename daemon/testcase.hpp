#pragma once
// Received webhooks as regression tests: a saved request and what the local
// server's answer to it must be. The desktop writes such files ("Save as test
// case"); `quillfen-daemon replay` sends each request again and compares.
//
// The file is one JSON object:
//   {
//     "quillfenTestCase": 1,
//     "name": "POST /hooks/pay",                     (optional)
//     "request": {
//       "method": "POST",
//       "path": "/hooks/pay?x=1",                    (from the first "/")
//       "headers": {"Content-Type": "application/json"},
//       "body": "{\"id\":7}"                         (UTF-8 text) or
//       "bodyBase64": "AAEC"                         (any bytes)
//     },
//     "expect": {
//       "status": 200,
//       "body": "ok",                                (optional: the whole body)
//       "json": {"/data/id": 7, "/ok": true}         (optional: JSON Pointers into
//                                                     the body and their values)
//     }
//   }
// A HAR 1.2 file serves as well: every entry is a case whose request is the
// entry's and whose expected status is the entry's response status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/util/error.hpp"
#include "daemon/util/json.hpp"

namespace quillfen::daemon {

inline constexpr int kTestCaseFormat = 1;

struct TestRequest {
    std::string method = "POST";
    std::string path = "/";  // path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct TestExpectation {
    int64_t status = 200;
    std::optional<std::string> body;
    // JSON Pointer (RFC 6901) into the answer's body, and the value it must have.
    std::vector<std::pair<std::string, json::value>> fields;
};

struct TestCase {
    std::string name;
    TestRequest request;
    TestExpectation expect;
};

// The file's bytes: the object above, indented by two spaces.
std::string encodeTestCase(const TestCase& c);
// Reads a test case file or a HAR file. Errors say what is wrong in words
// ("request.method must be a string", "not a test case or HAR file").
Result<std::vector<TestCase>> decodeTestCases(std::string_view text);

// The value `pointer` names in `doc`, or none (RFC 6901; "" is the whole).
const json::value* jsonPointer(const json::value& doc, std::string_view pointer);

// What differs between the expectation and an answer, one text per
// difference ("status 500, expected 200"); empty when the answer passes.
std::vector<std::string> compareAnswer(const TestExpectation& e, int64_t status, std::string_view body);

// A file name from a case's name: letters, digits, "-" and "_", at most 60.
std::string testCaseFileStem(std::string_view name);

}  // namespace quillfen::daemon

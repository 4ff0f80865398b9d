#pragma once
// History entries taken out of the program: as a test case file for
// `quillfen-daemon replay` (daemon/testcase.hpp), and as HAR 1.2.
#include <string>
#include <string_view>
#include <vector>

#include "daemon/testcase.hpp"
#include "daemon/util/error.hpp"
#include "desktop/records.hpp"
#include "desktop/redaction.hpp"

namespace quillfen::desktop {

// The test case of entry `d`: its request as it was sent (path, headers, the
// whole body), and its local answer as what is expected: the status, with
// `withBody` the whole body, and the values of the JSON Pointers `fields`
// in the answer's body. Secret headers carry what `masking` shows of them.
// Fails when the entry has no answer, when its body was not kept whole, or
// when a pointer names nothing in the answer.
Result<daemon::TestCase> testCaseOf(const Delivery& d, bool withBody, const std::vector<std::string>& fields,
                                    const Masking& masking);

// Writes `c` as "<folder>/<name>.json" (mode 0600), with "-2", "-3"… added
// to the name rather than replacing a file that is there. Returns the path.
Result<std::string> writeTestCase(const std::string& folder, const daemon::TestCase& c);

// A HAR 1.2 log of `list` (entries in the list's order): each entry's request
// against `baseURL` (the local target, "http://HOST:PORT"), its local answer,
// its start time and its duration as the wait. Entries without an answer have
// status 0 and the failure as the response's comment. A request body that is
// not UTF-8 text is written in Base64 with "_encoding": "base64". Secret
// headers of the requests and the answers carry what `masking` shows of them.
std::string harOf(const std::vector<Delivery>& list, std::string_view baseURL, std::string_view version,
                  const Masking& masking);

}  // namespace quillfen::desktop

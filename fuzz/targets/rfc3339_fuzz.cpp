// RFC 3339 times (stored expiries): a parsed time between 1970 and 2200
// prints as a text that parses to the same second (the clock itself ends
// in 2262).
#include "daemon/util/rfc3339.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillfen;
    auto t = rfc3339::parse(fuzz::asText(data, size));
    if (!t) return 0;
    (void)rfc3339::formatLocal(*t);
    using namespace std::chrono;
    if (*t < system_clock::time_point{} || *t > sys_days{year{2200} / 1 / 1}) return 0;
    std::string printed = rfc3339::formatUTC(*t);
    auto back = rfc3339::parse(printed);
    if (!back || std::chrono::floor<std::chrono::seconds>(*back) != std::chrono::floor<std::chrono::seconds>(*t))
        fuzz::finding();
    return 0;
}

// The credentials file as another program (or a broken disk) may leave it:
// what decodes is written and read back, and from then on stays the same
// (the first write may replace invalid UTF-8 with U+FFFD, nothing else).
#include "daemon/credentials.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillfen::daemon;
    quillfen::fuzz::checkStableRoundTrip(quillfen::fuzz::asText(data, size), decodeCredentials, encodeCredentials);
    return 0;
}

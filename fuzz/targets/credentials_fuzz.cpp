// The credentials file as another program (or a broken disk) may leave it:
// what decodes is written and read back, and from then on stays the same
// (the first write may replace invalid UTF-8 with U+FFFD, nothing else).
#include "daemon/credentials.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillfen::daemon;
    auto creds = decodeCredentials(quillfen::fuzz::asText(data, size));
    if (!creds) return 0;
    auto once = decodeCredentials(encodeCredentials(*creds));
    if (!once) quillfen::fuzz::finding();
    auto twice = decodeCredentials(encodeCredentials(*once));
    if (!twice || !(*twice == *once)) quillfen::fuzz::finding();
    return 0;
}

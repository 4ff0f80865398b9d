// The relay's state file: whatever decodes is written and read back, and
// from then on stays the same.
#include "fuzz/fuzz_input.hpp"
#include "tools/relay/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillfen::relay;
    quillfen::fuzz::checkStableRoundTrip(quillfen::fuzz::asText(data, size), decodeRelayState, encodeRelayState);
    return 0;
}

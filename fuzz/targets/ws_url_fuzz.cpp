// Server URL and endpoint list to tunnel URL. Fields: server URL, endpoints.
#include "daemon/protocol.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto f = quillfen::fuzz::fields(quillfen::fuzz::asText(data, size), 2);
    (void)quillfen::daemon::buildWSURL(f[0], f[1]);
    return 0;
}

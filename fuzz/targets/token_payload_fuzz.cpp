// Access tokens are read without checking their signature: the payload, the
// tenant claim and the e-mail claim of whatever the service hands out.
#include "daemon/auth.hpp"
#include "desktop/app.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto token = quillfen::fuzz::asText(data, size);
    (void)quillfen::daemon::jwtPayload(token);
    (void)quillfen::daemon::extractTenantIDFromJWT(token);
    (void)quillfen::desktop::emailFromJWT(token);
    return 0;
}

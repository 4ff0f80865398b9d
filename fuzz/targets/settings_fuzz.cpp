// desktop.json as found on disk (read leniently, field by field): whatever it
// reads as is written and read back, and from then on stays the same.
#include "desktop/settings.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quillfen::desktop;
    DesktopConfig cfg = decodeDesktopConfig(quillfen::fuzz::asText(data, size));
    DesktopConfig once = decodeDesktopConfig(encodeDesktopConfig(cfg));
    DesktopConfig twice = decodeDesktopConfig(encodeDesktopConfig(once));
    if (!(twice == once)) quillfen::fuzz::finding();
    return 0;
}

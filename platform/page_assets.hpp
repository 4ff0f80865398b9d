#pragma once
// The packaged page (frontend/dist), compiled into the executable: one HTML
// page, one module script and one stylesheet under /assets/.
#include <span>
#include <string_view>

namespace quillfen::platform {

struct PageAsset {
    std::string_view path;         // "/index.html", "/assets/index-1a2b3c.js", ...
    std::string_view contentType;  // "text/html; charset=utf-8", ...
    std::string_view bytes;
};

std::span<const PageAsset> pageAssets();
// The asset served for a request path ("/" is the HTML page); none for any
// other path. The query and fragment must already be cut off.
const PageAsset* findPageAsset(std::string_view path);

}  // namespace quillfen::platform

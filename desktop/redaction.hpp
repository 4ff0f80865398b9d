#pragma once
// Secret headers kept out of what the user shows or hands on (the detail
// view, "Copy as cURL", exports): credentials, cookies, API keys and webhook
// signatures. The history keeps every value whole; only what is shown or
// written out is masked, unless the user reveals it.
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::desktop {

// What a masked value is shown as.
inline constexpr std::string_view kMasked = "••••••••";

// Authorization, Proxy-Authorization, Cookie, Set-Cookie, any name holding
// "api-key", "apikey" or "api_key", and signature headers (any name holding
// "signature"); compared without regard to case.
bool isSecretHeader(std::string_view name);

// The value as shown: kMasked for a secret header, else the value itself.
std::string shownValue(std::string_view name, const std::string& value);

// What one output (a curl command, a HAR file, a test case) masks: nothing
// when the user revealed the secrets; else the secret headers above and the
// headers `named` (the signing setups' own signature headers, whatever
// their names), compared without regard to case.
struct Masking {
    bool reveal = false;
    std::vector<std::string> named;

    // The value as this output carries it.
    std::string shown(std::string_view name, const std::string& value) const;
};

}  // namespace quillfen::desktop

/*
 * Decides from a header's name, never its value, whether kMasked replaces the value;
 * Masking::shown puts the reveal switch and the named headers ahead of the general rule in
 * shownValue.
 */
#include "desktop/redaction.hpp"

#include "daemon/util/ascii.hpp"
#include "desktop/signatures.hpp"

namespace quillfen::desktop {

bool isSecretHeader(std::string_view name) {
    const std::string lower = ascii::toLower(name);
    if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" || lower == "set-cookie") return true;
    // Found anywhere in the name: "X-Api-Key-Id" is lowered to "x-api-key-id", which holds
    // "api-key".
    for (std::string_view key : {"api-key", "apikey", "api_key"}) {
        if (lower.find(key) != std::string::npos) return true;
    }
    return signatures::isSignatureHeader(name);
}

std::string shownValue(std::string_view name, const std::string& value) {
    // The mask has a fixed length, so it does not tell how long the value was.
    return isSecretHeader(name) ? std::string(kMasked) : value;
}

std::string Masking::shown(std::string_view name, const std::string& value) const {
    if (reveal) return value;
    for (const std::string& n : named) {
        if (ascii::iequals(n, name)) return std::string(kMasked);
    }
    return shownValue(name, value);
}

}  // namespace quillfen::desktop

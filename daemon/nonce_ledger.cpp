#include "daemon/nonce_ledger.hpp"

#include <algorithm>
#include <optional>

#include "daemon/signing.hpp"

namespace quillfen::daemon {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The 16 bytes of a nonce of exactly 32 lower-case hex digits; none for any
// other text (kept as text, so that two texts are one nonce only when equal).
std::optional<std::array<uint64_t, 2>> pack(std::string_view nonce) {
    if (nonce.size() != 32) return std::nullopt;
    std::array<uint64_t, 2> out{};
    for (size_t i = 0; i < 32; ++i) {
        int d = hexDigit(nonce[i]);
        if (d < 0) return std::nullopt;
        out[i / 16] = (out[i / 16] << 4) | static_cast<uint64_t>(d);
    }
    return out;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

bool NonceLedger::Generation::contains(const Packed* p, std::string_view text) const {
    if (p != nullptr) return packed.contains(*p);
    return !texts.empty() && texts.contains(std::string(text));
}

bool NonceLedger::admit(std::string_view nonce, int64_t ts, int64_t now) {
    const auto packedNonce = pack(nonce);
    const Packed* p = packedNonce ? &*packedNonce : nullptr;
    // The last second the nonce must be kept, and the generation filing it.
    const int64_t span = floorDiv(ts + kSignatureWindowSeconds + kMarginSeconds, kSpanSeconds);

    std::lock_guard lock(mu_);
    dropExpired(now);
    Generation* home = nullptr;
    for (auto& g : generations_) {
        if (g.span == span) {
            home = &g;
            continue;
        }
        if (g.contains(p, nonce)) return false;
    }
    if (home == nullptr) {
        auto at = std::find_if(generations_.begin(), generations_.end(),
                               [span](const Generation& g) { return g.span > span; });
        home = &*generations_.insert(at, Generation{});
        home->span = span;
    }
    if (p != nullptr) return home->packed.insert(*p).second;
    return home->texts.insert(std::string(nonce)).second;
}

size_t NonceLedger::dropExpired(int64_t now) {
    // Generations whose every second has passed are forgotten.
    const int64_t firstKept = floorDiv(now, kSpanSeconds);
    auto live = std::find_if(generations_.begin(), generations_.end(),
                             [firstKept](const Generation& g) { return g.span >= firstKept; });
    size_t dropped = 0;
    for (auto g = generations_.begin(); g != live; ++g) dropped += g->packed.size() + g->texts.size();
    generations_.erase(generations_.begin(), live);
    return dropped;
}

size_t NonceLedger::forgetExpired(int64_t now) {
    std::lock_guard lock(mu_);
    return dropExpired(now);
}

size_t NonceLedger::size() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& g : generations_) n += g.packed.size() + g.texts.size();
    return n;
}

}  // namespace quillfen::daemon

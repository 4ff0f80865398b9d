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

// MurmurHash3's 64-bit finaliser: a bijection that spreads every input bit
// over the whole word.
uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// The digest of a nonce of exactly 32 lower-case hex digits; none for any
// other text (kept as text, so that two texts are one nonce only when equal).
// For either half fixed the digest is a bijection of the other, so nonces
// that differ in one half only (counters, say) never share a digest.
std::optional<uint64_t> digest(std::string_view nonce) {
    if (nonce.size() != 32) return std::nullopt;
    uint64_t half[2] = {0, 0};
    for (size_t i = 0; i < 32; ++i) {
        int d = hexDigit(nonce[i]);
        if (d < 0) return std::nullopt;
        half[i / 16] = (half[i / 16] << 4) | static_cast<uint64_t>(d);
    }
    return mix(half[0] ^ mix(half[1] + 0x9E3779B97F4A7C15ull));
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

bool NonceLedger::Generation::contains(const Digest* d, std::string_view text) const {
    if (d != nullptr) return digests.contains(*d);
    return !texts.empty() && texts.contains(std::string(text));
}

bool NonceLedger::admit(std::string_view nonce, int64_t ts, int64_t now) {
    const auto nonceDigest = digest(nonce);
    const Digest* d = nonceDigest ? &*nonceDigest : nullptr;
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
        if (g.contains(d, nonce)) return false;
    }
    if (home == nullptr) {
        auto at = std::find_if(generations_.begin(), generations_.end(),
                               [span](const Generation& g) { return g.span > span; });
        home = &*generations_.insert(at, Generation{});
        home->span = span;
    }
    if (d != nullptr) return home->digests.insert(*d).second;
    return home->texts.insert(std::string(nonce)).second;
}

size_t NonceLedger::dropExpired(int64_t now) {
    // Generations whose every second has passed are forgotten.
    const int64_t firstKept = floorDiv(now, kSpanSeconds);
    auto live = std::find_if(generations_.begin(), generations_.end(),
                             [firstKept](const Generation& g) { return g.span >= firstKept; });
    size_t dropped = 0;
    for (auto g = generations_.begin(); g != live; ++g) dropped += g->digests.size() + g->texts.size();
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
    for (const auto& g : generations_) n += g.digests.size() + g.texts.size();
    return n;
}

}  // namespace quillfen::daemon

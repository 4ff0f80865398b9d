#pragma once
// The nonces of the signed messages a session accepted, so that a captured
// message played again while its "ts" is still within the signature window
// is rejected. Each nonce is kept until its "ts" has left the window (plus a
// margin for clock steps).
//
// A busy session admits some 10,000 messages a second and keeps each nonce
// for over a minute, so the ledger is built for size: a nonce in the form
// the service writes (32 lower-case hex digits) is kept as a 64-bit digest
// of its 16 bytes in an open-addressing table, with no allocation of its
// own; any other text is kept as it is. Two nonces with one digest are taken
// for one: with a million nonces kept, a fresh random nonce meets a kept
// digest about once in 10^13 messages, and the message is then refused as a
// replay. Only the service, which holds the session key, can choose the
// nonces of messages that get this far, so a chosen collision only refuses
// the service's own message.
//
// Nonces are filed in generations by the second they may be forgotten,
// kSpanSeconds seconds to a generation, and a generation goes as a whole
// (its tables freed) once all its seconds have passed. A nonce is therefore
// kept for up to kSpanSeconds - 1 seconds longer than it must be, which only
// matters to a message that repeats it.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

namespace quillfen::daemon {

class NonceLedger {
public:
    static constexpr int64_t kMarginSeconds = 5;
    static constexpr int64_t kSpanSeconds = 8;

    // Records `nonce` of a message whose signature and "ts" passed at `now`
    // (so `ts` lies within the window of `now`). False when the nonce was
    // seen before and is still kept: the message is a replay.
    bool admit(std::string_view nonce, int64_t ts, int64_t now);

    // Forgets the generations whose every second lies before `now`, also
    // while no message comes in; returns how many nonces went.
    size_t forgetExpired(int64_t now);

    // Nonces kept now.
    size_t size() const;

private:
    using Digest = uint64_t;  // of the 16 bytes of a nonce in the service's form
    // Digests are already well mixed: the table uses them as they are.
    struct DigestHash {
        using is_avalanching = void;
        size_t operator()(Digest d) const noexcept { return static_cast<size_t>(d); }
    };
    struct Generation {
        int64_t span = 0;  // the seconds [span * kSpanSeconds, span * kSpanSeconds + kSpanSeconds) of forgetting
        boost::unordered_flat_set<Digest, DigestHash> digests;
        boost::unordered_flat_set<std::string> texts;
        bool contains(const Digest* d, std::string_view text) const;
    };

    size_t dropExpired(int64_t now);  // with mu_ held

    mutable std::mutex mu_;
    std::vector<Generation> generations_;  // in order of span
};

}  // namespace quillfen::daemon

/*
 * Turns raw WebSocket bytes into messages and control items, and builds outgoing frames. Received
 * bytes land in the span `InputBuffer::prepare` returns, and `Reader::next` parses the unread
 * ones, reporting in `used` how many it consumed and in `needed` how many a partial frame takes.
 * Fragments gather in the reader's `message_` across calls, while `Utf8Check` carries a character
 * split between them. Outgoing frames come from `appendFrame`, with `closePayload` supplying the
 * body of a close frame.
 */
#include "daemon/net/ws_frame.hpp"

#include <boost/beast/websocket/error.hpp>
#include <algorithm>
#include <cstring>

namespace quillfen::daemon::net::wsframe {

namespace {

using boost::beast::websocket::error;

constexpr uint16_t kProtocolError = 1002;
// Reported for a close frame without a code; `isValidCloseCode` refuses the same number when it
// arrives in a payload.
constexpr uint16_t kNoStatus = 1005;
constexpr uint16_t kBadPayload = 1007;
constexpr uint16_t kTooBig = 1009;

// `needed` counts from the first byte of the unfinished frame, header included, not just the bytes
// still to come.
Item needMore(size_t needed) {
    Item it;
    it.kind = Item::Kind::NeedMore;
    it.needed = needed;
    return it;
}

Item failure(error e, uint16_t closeWith = kProtocolError) {
    Item it;
    it.kind = Item::Kind::Error;
    it.error = e;
    it.code = closeWith;
    return it;
}

Item carrying(Item::Kind kind, std::string data) {
    Item it;
    it.kind = kind;
    it.data = std::move(data);
    return it;
}

// Network byte order: 01 2C gives (1 << 8) | 0x2C = 300. `n` may be at most 8, or the high bytes
// are shifted out.
uint64_t bigEndian(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// XORs in place, so a second call with the same mask restores the data. `data` must begin at a
// frame's first payload byte, because the key always starts at mask[0].
void applyMask(char* data, size_t size, const uint8_t* mask) {
    uint8_t key8[8];
    // Two copies of the mask make one 8-byte key; going through memcpy keeps this independent of
    // alignment and byte order.
    std::memcpy(key8, mask, 4);
    std::memcpy(key8 + 4, mask, 4);
    uint64_t key;
    std::memcpy(&key, key8, 8);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        word ^= key;
        std::memcpy(data + i, &word, 8);
    }
    // `i` is a multiple of 8 here, so the key is still in step: with 13 bytes, bytes 8 to 12 take
    // mask[0], [1], [2], [3], [0].
    for (; i < size; ++i) data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ mask[i & 3]);
}

// Always writes a complete, final frame. `payload` must not point into `out`, whose storage may
// move when the header is appended. A null `mask` sends the payload unmasked.
void appendFrame(std::string& out, Opcode op, std::string_view payload, const uint8_t* mask) {
    uint8_t head[kMaxHeaderBytes];
    size_t n = 0;
    const uint64_t size = payload.size();
    const uint8_t maskBit = mask != nullptr ? 0x80 : 0;
    head[n++] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(op));
    if (size < 126) {
        head[n++] = static_cast<uint8_t>(maskBit | size);
    } else if (size < 65536) {
        // The shortest length form is chosen, as `Reader::next` rejects longer ones: 300 bytes
        // become 126, 01, 2C.
        head[n++] = maskBit | 126;
        head[n++] = static_cast<uint8_t>(size >> 8);
        head[n++] = static_cast<uint8_t>(size);
    } else {
        head[n++] = maskBit | 127;
        for (int shift = 56; shift >= 0; shift -= 8) head[n++] = static_cast<uint8_t>(size >> shift);
    }
    if (mask != nullptr) {
        std::memcpy(head + n, mask, 4);
        n += 4;
    }
    out.append(reinterpret_cast<const char*>(head), n);
    size_t at = out.size();
    out.append(payload);
    // Only the copy in `out` is masked; the caller's payload stays as it was.
    if (mask != nullptr) applyMask(out.data() + at, payload.size(), mask);
}

// Code 0 means a close frame with an empty body. Otherwise the code goes first, high byte first
// (1000 is 03 E8), and the reason is cut to leave room for those two bytes.
std::string closePayload(uint16_t code, std::string_view reason) {
    if (code == 0) return {};
    std::string out;
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xff);
    out += reason.substr(0, kMaxControlPayload - 2);
    return out;
}

bool isValidCloseCode(uint16_t code) {
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1013) return true;
    return code >= 3000 && code <= 4999;
}

bool Utf8Check::feed(std::string_view bytes) {
    // Cannot clash with a packed state, whose top byte is zero. Once set, later feeds fail at
    // once.
    constexpr uint32_t kBroken = 0xffffffff;
    if (state_ == kBroken) return false;
    auto p = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto* end = p + bytes.size();
    // state_: continuation bytes still expected, and the range the next one
    // must fall in (narrower after E0, ED, F0 and F4).
    uint32_t need = state_ & 0xff, lo = (state_ >> 8) & 0xff, hi = (state_ >> 16) & 0xff;
    while (p < end) {
        if (need == 0) {
            // ASCII runs (every "deliver" is ASCII) 32 bytes a step, the four
            // words' high bits tested together, then eight bytes a step.
            constexpr uint64_t kHigh = 0x8080808080808080ull;
            while (end - p >= 32) {
                uint64_t w[4];
                std::memcpy(w, p, 32);
                if ((w[0] | w[1] | w[2] | w[3]) & kHigh) break;
                p += 32;
            }
            while (end - p >= 8) {
                uint64_t word;
                std::memcpy(&word, p, 8);
                if (word & kHigh) break;
                p += 8;
            }
            // The fast loops may have consumed everything; without this check the next read would
            // pass the end.
            if (p == end) break;
            uint32_t c = *p++;
            if (c < 0x80) continue;
            // Covers stray continuation bytes (80 to BF) and C0 and C1, which could only start
            // overlong forms.
            if (c < 0xC2) {
                state_ = kBroken;
                return false;
            }
            if (c < 0xE0) {
                need = 1, lo = 0x80, hi = 0xBF;
            } else if (c < 0xF0) {
                // The narrowed second byte rules out overlong forms after E0 and surrogates after
                // ED.
                need = 2, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            } else if (c < 0xF5) {
                // After F0 the bound excludes overlong forms, after F4 anything above U+10FFFF.
                need = 3, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
            } else {
                state_ = kBroken;
                return false;
            }
        } else {
            uint32_t c = *p++;
            if (c < lo || c > hi) {
                state_ = kBroken;
                return false;
            }
            // Only the second byte of a character has a special range; the rest take 80 to BF.
            --need, lo = 0x80, hi = 0xBF;
        }
    }
    // Input ending after E2 leaves two bytes due and stores 0xBF8002; the next feed resumes from
    // there.
    state_ = need == 0 ? 0 : (need | (lo << 8) | (hi << 16));
    return true;
}

// `needed` is counted from the first unread byte. Views into the buffer must be finished with
// before this call, as it can move or free the storage.
std::span<char> InputBuffer::prepare(size_t needed) {
    if (start_ == end_) {
        start_ = end_ = 0;
        if (size_ > kKeptBytes && needed <= kKeptBytes) {
            data_.reset();  // a long frame is over: give its room back
            size_ = 0;
        }
    }
    const size_t want = std::max(needed, kKeptBytes);
    // Room is measured from `start_`: with `size_` 100, `start_` 60 and `want` 50 only 40 bytes
    // remain, so the unread ones move to the front.
    if (size_ - start_ < want || end_ == size_) {
        const size_t unreadBytes = end_ - start_;
        if (size_ < want) {
            // Left uninitialised (new char[], not a string's resize): reads fill it.
            std::unique_ptr<char[]> grown(new char[want]);
            if (unreadBytes != 0) std::memcpy(grown.get(), data_.get() + start_, unreadBytes);
            data_ = std::move(grown);
            size_ = want;
        } else if (unreadBytes != 0) {
            // Source and destination may overlap, hence memmove.
            std::memmove(data_.get(), data_.get() + start_, unreadBytes);
        }
        start_ = 0;
        end_ = unreadBytes;
    }
    return {data_.get() + end_, size_ - end_};
}

// Consumes whole frames until one yields an item. On NeedMore, `used` may still be nonzero,
// covering fragments already stored in `message_`; the caller must drop those bytes, and `needed`
// counts from after them.
Item Reader::next(std::string_view in, size_t& used) {
    used = 0;
    for (;;) {
        const auto* b = reinterpret_cast<const uint8_t*>(in.data()) + used;
        const size_t avail = in.size() - used;
        if (avail < 2) return needMore(2);
        const bool fin = (b[0] & 0x80) != 0;
        const unsigned op = b[0] & 0x0f;
        const bool masked = (b[1] & 0x80) != 0;
        uint64_t size = b[1] & 0x7f;
        if ((b[0] & 0x70) != 0) return failure(error::bad_reserved_bits);
        const bool control = op >= 8;
        if (op > 10 || (op > 2 && op < 8)) return failure(error::bad_opcode);
        if (control && !fin) return failure(error::bad_control_fragment);
        if (control && size > kMaxControlPayload) return failure(error::bad_control_size);
        size_t head = 2;
        if (size == 126) {
            if (avail < 4) return needMore(4);
            size = bigEndian(b + 2, 2);
            // A length must use its shortest form: 100 sent in the 16-bit form is an error.
            if (size < 126) return failure(error::bad_size);
            head = 4;
        } else if (size == 127) {
            if (avail < 10) return needMore(10);
            size = bigEndian(b + 2, 8);
            if (size < 65536 || (size >> 63) != 0) return failure(error::bad_size);
            head = 10;
        }
        if (role_ == Role::Client && masked) return failure(error::bad_masked_frame);
        if (role_ == Role::Server && !masked) return failure(error::bad_unmasked_frame);
        const uint8_t* mask = nullptr;
        if (masked) {
            if (avail < head + 4) return needMore(head + 4);
            mask = b + head;
            head += 4;
        }
        if (!control) {
            if (op == 0 && !inMessage_) return failure(error::bad_continuation);
            if (op != 0 && inMessage_) return failure(error::bad_data_frame);
            size_t have = op == 0 ? message_.size() : 0;
            // Checked on the header alone, before waiting for the payload, so an oversized frame
            // is never collected. Subtracting avoids the overflow that `have + size` could hit.
            if (size > maxMessage_ - have) return failure(error::message_too_big, kTooBig);
        }
        if (avail - head < size) return needMore(head + static_cast<size_t>(size));

        std::string_view payload(reinterpret_cast<const char*>(b + head), static_cast<size_t>(size));
        used += head + static_cast<size_t>(size);

        // Control frames may arrive between fragments, so they are returned without touching
        // `message_`, `inMessage_` or `utf8_`.
        if (control) {
            std::string data(payload);
            if (mask != nullptr) applyMask(data.data(), data.size(), mask);
            if (op == static_cast<unsigned>(Opcode::Ping)) return carrying(Item::Kind::Ping, std::move(data));
            if (op == static_cast<unsigned>(Opcode::Pong)) return carrying(Item::Kind::Pong, std::move(data));
            Item close;
            close.kind = Item::Kind::Close;
            if (data.empty()) {
                close.code = kNoStatus;
                return close;
            }
            if (data.size() == 1) return failure(error::bad_close_size);
            close.code = static_cast<uint16_t>(bigEndian(reinterpret_cast<const uint8_t*>(data.data()), 2));
            if (!isValidCloseCode(close.code)) return failure(error::bad_close_code);
            close.data = data.substr(2);
            // A separate checker, because `utf8_` may be halfway through a fragmented message.
            Utf8Check reason;
            if (!reason.feed(close.data) || !reason.complete()) return failure(error::bad_close_payload);
            return close;
        }

        if (op != 0) {
            inMessage_ = true;
            messageText_ = op == static_cast<unsigned>(Opcode::Text);
            message_.assign(payload);
            utf8_.reset();
        } else {
            size_t at = message_.size();
            message_.append(payload);
            // Taken after the append, which may have moved the storage.
            payload = std::string_view(message_).substr(at);
        }
        char* fresh = message_.data() + (message_.size() - payload.size());
        // Each frame has its own mask, so only the newly added bytes are unmasked, starting at
        // mask[0].
        if (mask != nullptr) applyMask(fresh, payload.size(), mask);
        if (messageText_ && !utf8_.feed(std::string_view(fresh, payload.size())))
            return failure(error::bad_frame_payload, kBadPayload);
        if (!fin) continue;
        // A character may span fragments but not the end of the message.
        if (messageText_ && !utf8_.complete()) return failure(error::bad_frame_payload, kBadPayload);
        inMessage_ = false;
        Item message;
        message.kind = Item::Kind::Message;
        message.text = messageText_;
        message.data = std::move(message_);
        message_ = std::string();
        return message;
    }
}

}  // namespace quillfen::daemon::net::wsframe

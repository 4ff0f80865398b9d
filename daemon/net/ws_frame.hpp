#pragma once
// WebSocket frames (RFC 6455) after the opening handshake: building outgoing
// frames and reading incoming ones from a byte buffer. No I/O and no state
// beyond the message being assembled, so both ends of the tunnel (the client
// and the relay) share it, and tests and the fuzzer drive it directly.
//
// The reader takes the connection's whole unread input at once and returns
// one item per call (a data message, a control frame, an error, or "need
// more"), so a read that brought several frames is handled without another
// read. Errors carry Boost.Beast's WebSocket error codes, whose texts the
// product has shown so far, and the close code the reader's side must send.
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillfen::daemon::net::wsframe {

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Which end of the connection the reader or writer is: a client masks what it
// sends and takes only unmasked frames; a server the other way round.
enum class Role { Client, Server };

inline constexpr size_t kMaxHeaderBytes = 14;
inline constexpr size_t kMaxControlPayload = 125;

// Appends one whole frame (FIN set) carrying `payload`. With `mask` (4 bytes)
// the payload is masked with it, as a client must; without, it goes as is.
void appendFrame(std::string& out, Opcode op, std::string_view payload, const uint8_t* mask = nullptr);

// The payload of a close frame: nothing for code 0, else the code and the
// reason (cut to the 123 bytes a control frame leaves for it).
std::string closePayload(uint16_t code, std::string_view reason);

// Close codes a peer may send (1000-1003, 1007-1013, 3000-4999).
bool isValidCloseCode(uint16_t code);

// XORs `data` with the 4-byte `mask`, the mask's first byte on data[0].
void applyMask(char* data, size_t size, const uint8_t* mask);

// UTF-8 validation fed in pieces: a sequence may be split between pieces.
class Utf8Check {
public:
    // False as soon as the bytes so far cannot start valid UTF-8.
    bool feed(std::string_view bytes);
    // True when the bytes fed form complete, valid UTF-8.
    bool complete() const { return state_ == 0; }
    void reset() { state_ = 0; }

private:
    uint32_t state_ = 0;
};

struct Item {
    enum class Kind {
        NeedMore,  // no whole frame buffered: read until `needed` bytes are
        Message,   // a whole data message in `data`, `text` says which kind
        Ping,      // payload in `data`
        Pong,      // payload in `data`
        Close,     // `code` (1005 when the frame had none) and reason in `data`
        Error,     // a protocol violation: `error`, and `code` to close with
    };
    Kind kind = Kind::NeedMore;
    bool text = false;
    std::string data;
    uint16_t code = 0;
    boost::system::error_code error;
    size_t needed = 0;  // NeedMore: bytes the next frame needs, counted after the `used` ones
};

class Reader {
public:
    // `maxMessage`: the longest data message taken (fragments summed); a
    // longer one is an error before its payload is buffered.
    Reader(Role role, size_t maxMessage) : role_(role), maxMessage_(maxMessage) {}

    // Reads the next item from `in` (the unread input). `used` is how many
    // bytes of `in` it consumed; the caller drops them before the next call.
    // After an Error or a Close the reader must not be called again.
    Item next(std::string_view in, size_t& used);

    size_t maxMessage() const { return maxMessage_; }

private:
    Role role_;
    size_t maxMessage_;
    bool inMessage_ = false;  // a fragmented message is being assembled
    bool messageText_ = false;
    std::string message_;
    Utf8Check utf8_;
};

// A connection's read buffer: the unread bytes at its front and room to read
// into behind them. It keeps 64 KiB, grows for a longer frame and gives the
// extra room back once that frame has been taken. The room is not cleared:
// only the pages reads have written to become resident, so an idle
// connection, whose few small messages all land at the buffer's front, holds
// one or two of them.
class InputBuffer {
public:
    static constexpr size_t kKeptBytes = 64 * 1024;

    std::string_view unread() const { return {data_.get() + start_, end_ - start_}; }
    void consume(size_t n) { start_ += n; }
    // The room to read into, with space for `needed` unread bytes in all.
    std::span<char> prepare(size_t needed);
    void commit(size_t n) { end_ += n; }
    size_t capacity() const { return size_; }

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t start_ = 0;
    size_t end_ = 0;
};

}  // namespace quillfen::daemon::net::wsframe

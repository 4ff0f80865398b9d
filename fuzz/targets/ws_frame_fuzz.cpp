// WebSocket frames as the client and the relay read them: the input is the
// bytes after the opening handshake, fed to a reader of each role whole and
// in pieces of a size taken from its first byte. Both feedings must give the
// same items; every message must respect the size limit and, when text, be
// valid UTF-8; a message read back after being written again must be equal.
#include "daemon/net/ws_frame.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace quillfen::daemon::net;

namespace {

constexpr size_t kLimit = 1 << 16;

struct Seen {
    wsframe::Item::Kind kind;
    bool text;
    std::string data;
    uint16_t code;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> readAll(wsframe::Role role, std::string_view input, size_t piece) {
    wsframe::Reader reader(role, kLimit);
    std::vector<Seen> out;
    std::string buffered;
    size_t at = 0;
    for (;;) {
        size_t used = 0;
        wsframe::Item it = reader.next(buffered, used);
        buffered.erase(0, used);
        if (it.kind == wsframe::Item::Kind::NeedMore) {
            if (it.needed <= buffered.size()) quillfen::fuzz::finding();
            if (at >= input.size()) return out;
            buffered += input.substr(at, piece);
            at += piece;
            continue;
        }
        if (it.kind == wsframe::Item::Kind::Message) {
            if (it.data.size() > kLimit) quillfen::fuzz::finding();
            wsframe::Utf8Check check;
            if (it.text && !(check.feed(it.data) && check.complete())) quillfen::fuzz::finding();
            std::string again;
            static const uint8_t mask[4] = {9, 8, 7, 6};
            wsframe::appendFrame(again, it.text ? wsframe::Opcode::Text : wsframe::Opcode::Binary, it.data,
                                 role == wsframe::Role::Server ? mask : nullptr);
            wsframe::Reader back(role, kLimit);
            size_t backUsed = 0;
            auto round = back.next(again, backUsed);
            if (round.kind != wsframe::Item::Kind::Message || round.data != it.data || backUsed != again.size())
                quillfen::fuzz::finding();
        }
        out.push_back({it.kind, it.text, it.data, it.code});
        if (it.kind == wsframe::Item::Kind::Error || it.kind == wsframe::Item::Kind::Close) return out;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto input = quillfen::fuzz::asText(data, size);
    if (input.empty()) return 0;
    size_t piece = size_t(uint8_t(input[0]) % 17) + 1;
    input.remove_prefix(1);
    for (auto role : {wsframe::Role::Client, wsframe::Role::Server}) {
        if (readAll(role, input, input.size() + 1) != readAll(role, input, piece))
            quillfen::fuzz::finding();
    }
    return 0;
}

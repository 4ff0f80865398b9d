// The one-pass readers of "deliver" and "deliver_resp" against the general
// path: whatever a reader takes, the JSON tree and its field readers must
// read the same values from (a reader may always leave a message to them).
// What a reader took is also written back by the matching writer and must
// read back the same.
#include "daemon/protocol.hpp"
#include "daemon/signing.hpp"
#include "daemon/wire.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace quillfen::daemon;

namespace {

void require(bool ok) {
    if (!ok) quillfen::fuzz::finding();
}

// The envelope the general path reads, and the one a writer adds back.
Envelope generalEnvelope(const quillfen::json::object& o) {
    auto env = readEnvelope(o);
    require(env.has_value());
    return *env;
}

MessageSignature asSignature(const Envelope& e) { return {e.nonce, e.ts, e.sig}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto raw = quillfen::fuzz::asText(data, size);
    deliverPayload d;
    Envelope env;
    if (wire::readDeliver(raw, d, env)) {
        auto obj = parseMessageObject(raw);
        require(obj.has_value());
        auto general = parseDeliverPayload(*obj);
        require(general && *general == d && generalEnvelope(*obj) == env);
        std::string again;
        MessageSignature sig = asSignature(env);
        wire::appendDeliver(again, d, &sig);
        deliverPayload back;
        Envelope backEnv;
        require(wire::readDeliver(again, back, backEnv) && back == d && backEnv == env);
    }
    deliverResponse r;
    if (wire::readDeliverResponse(raw, r, env)) {
        auto obj = parseMessageObject(raw);
        require(obj.has_value());
        auto general = parseDeliverResponse(*obj);
        require(general && *general == r && generalEnvelope(*obj) == env);
        std::string again;
        MessageSignature sig = asSignature(env);
        wire::appendDeliverResponse(again, r, &sig);
        deliverResponse back;
        Envelope backEnv;
        require(wire::readDeliverResponse(again, back, backEnv) && back == r && backEnv == env);
    }
    return 0;
}

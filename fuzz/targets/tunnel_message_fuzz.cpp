// A message from the service as the session reads it: parse, the signature
// check, every message type's reader, and for a "deliver" the plan and the
// local request that would be sent.
#include "daemon/delivery.hpp"
#include "daemon/protocol.hpp"
#include "daemon/signing.hpp"
#include "fuzz/fuzz_input.hpp"

using namespace quillfen::daemon;

namespace {

const std::vector<LocalRule>& rules() {
    static const std::vector<LocalRule> r = [] {
        LocalRule byPath{.ID = "r1", .Name = "stripe", .Match = {}, .ForwardTo = "localhost:4000/api", .Enabled = true};
        byPath.Match.Text = "^/stripe/(a|b)+$";
        byPath.Match.Regex = true;
        byPath.Match.Fields = {"path", "body"};
        LocalRule byText{.ID = "r2", .Name = "any", .Match = {}, .ForwardTo = "127.0.0.1:5000", .Enabled = true};
        byText.Match.Text = "invoice";
        byText.Match.Methods = {"POST", "PUT"};
        return std::vector<LocalRule>{byPath, byText};
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto raw = quillfen::fuzz::asText(data, size);
    auto obj = parseMessageObject(raw);
    if (!obj) return 0;
    (void)parseBaseMessage(*obj);
    (void)checkIncomingSignature(*obj, "0123456789abcdef0123456789abcdef", [] { return int64_t{1741940813}; });
    (void)checkIncomingSignature(*obj, "", [] { return int64_t{1741940813}; });
    (void)parseAuthOKMessage(*obj);
    (void)parseErrorMessage(*obj);
    (void)parsePingMessage(*obj);
    (void)parseDeliverResponse(*obj);
    if (auto d = parseDeliverPayload(*obj)) {
        DeliveryPlan plan = planDelivery(*d, "http://localhost:3000", rules());
        (void)buildLocalRequest(plan, d->Headers, std::chrono::seconds(30));
    }
    return 0;
}

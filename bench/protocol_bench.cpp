// Cost of the tunnel's per-message work: signing an outgoing message and
// checking an incoming one (HMAC-SHA-256 plus JSON), and writing and reading a
// "deliver" message whose body is 1 MiB of Base64 text.
#include <benchmark/benchmark.h>

#include "daemon/protocol.hpp"
#include "daemon/signing.hpp"
#include "daemon/util/base64.hpp"

using namespace quillfen;
using namespace quillfen::daemon;

namespace {

const std::string kKey(32, '\x5a');

void BM_SignHeartbeat(benchmark::State& state) {
    for (auto _ : state) {
        json::object m = heartbeatTable();
        benchmark::DoNotOptimize(signMessage(m, kKey));
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_SignHeartbeat);

void BM_VerifyPing(benchmark::State& state) {
    json::object ping = pingTable("5f0c2a0e-8a4b-4a55-9e0e-0d6f1c2b3a49");
    (void)signMessage(ping, kKey);
    std::string raw = encodeTable(ping);
    for (auto _ : state) benchmark::DoNotOptimize(verifyIncomingMessage(raw, kKey));
}
BENCHMARK(BM_VerifyPing);

deliverPayload bigDelivery() {
    deliverPayload d;
    d.DeliveryID = "dlv_0123456789";
    d.EventID = "evt_0123456789";
    d.EndpointID = "ep_123";
    d.EndpointName = "Payments";
    d.Method = "POST";
    d.Path = "/hooks/orders";
    d.Headers = {{"Content-Type", "application/json"}, {"X-Webhook-Source", "stripe"}, {"User-Agent", "bench"}};
    std::string bytes(786432, '\0');  // Base64 of 768 KiB is exactly 1 MiB of text
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
    d.Body = base64::encodeStd(bytes);
    return d;
}

// The service side: build, sign and write one delivery.
void BM_EncodeDeliver1MiB(benchmark::State& state) {
    deliverPayload d = bigDelivery();
    for (auto _ : state) {
        json::object m = toJson(d);
        (void)signMessage(m, kKey);
        benchmark::DoNotOptimize(encodeTable(m));
    }
    state.SetBytesProcessed(state.iterations() * int64_t(d.Body.size()));
}
BENCHMARK(BM_EncodeDeliver1MiB);

// The client side: parse once, check the signature, read the record.
void BM_DecodeDeliver1MiB(benchmark::State& state) {
    json::object m = toJson(bigDelivery());
    (void)signMessage(m, kKey);
    std::string raw = encodeTable(m);
    for (auto _ : state) {
        auto o = parseMessageObject(raw);
        if (!o || !verifyIncomingMessage(*o, kKey)) {
            state.SkipWithError("signed delivery did not parse or verify");
            break;
        }
        auto d = parseDeliverPayload(*o);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(raw.size()));
}
BENCHMARK(BM_DecodeDeliver1MiB);

}  // namespace

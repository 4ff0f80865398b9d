// Cost of testing one rule against a delivery with a full 16 KiB body: the
// text search lowers every searched text, the regular expression scans it.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "daemon/matcher.hpp"

using namespace quillfen::daemon;

namespace {

DeliveryView bigDelivery() {
    DeliveryView v;
    v.Method = "POST";
    v.Path = "/hooks/orders/12345";
    std::string body;
    while (body.size() < 16384) body += R"({"id":"evt_1","type":"customer.updated","data":{"name":"Ada Lovelace"}},)";
    body.resize(16384);
    v.Body = body + "\xe2\x80\xa6(truncated)";
    v.Source = "stripe";
    v.Endpoint = "Payments";
    v.EndpointID = "ep_123";
    v.Rule = "billing";
    return v;
}

// Not found: every default search field is scanned to its end.
void BM_MatchesText16KiB(benchmark::State& state) {
    auto v = bigDelivery();
    Matcher m{.Text = "invoice.payment_failed"};
    for (auto _ : state) benchmark::DoNotOptimize(m.Matches(v));
    state.SetBytesProcessed(state.iterations() * int64_t(v.Body.size()));
}
BENCHMARK(BM_MatchesText16KiB);

void BM_MatchesRegex16KiB(benchmark::State& state) {
    auto v = bigDelivery();
    Matcher m{.Text = R"re("type":"invoice\.(paid|payment_failed)")re", .Regex = true};
    for (auto _ : state) benchmark::DoNotOptimize(m.Matches(v));
    state.SetBytesProcessed(state.iterations() * int64_t(v.Body.size()));
}
BENCHMARK(BM_MatchesRegex16KiB);

// What a test would cost if every call compiled its pattern anew.
void BM_CompilePattern(benchmark::State& state) {
    RE2::Options opt;
    opt.set_log_errors(false);
    for (auto _ : state) {
        RE2 re(R"re((?i)"type":"invoice\.(paid|payment_failed)")re", opt);
        benchmark::DoNotOptimize(re.ok());
    }
}
BENCHMARK(BM_CompilePattern);

void BM_SelectForwardTarget10Rules(benchmark::State& state) {
    auto v = bigDelivery();
    std::vector<LocalRule> rules;
    for (int i = 0; i < 9; ++i)
        rules.push_back({.Match = {.Text = "^/never/" + std::to_string(i), .Regex = true, .Fields = {"path"}},
                         .ForwardTo = "localhost:400" + std::to_string(i),
                         .Enabled = true});
    rules.push_back({.Match = {.Text = "orders", .Fields = {"path"}}, .ForwardTo = "localhost:5000", .Enabled = true});
    for (auto _ : state) benchmark::DoNotOptimize(SelectForwardTarget(rules, "http://localhost:3000", v));
}
BENCHMARK(BM_SelectForwardTarget10Rules);

}  // namespace

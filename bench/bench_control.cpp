// Hot paths of the control core: one control packet parsed, gated and applied, and the
// pad writer's per-tick read of the arbiter.
#include <benchmark/benchmark.h>

#include <string>

#include "control/arbiter.hpp"
#include "core/json.hpp"

namespace {

using namespace drovix;

const std::string TYPICAL = R"({"t": 0.42, "y": 0.0, "p": -0.1, "r": 0.05, "a": [1, 0, 0, 0, 0]})";

void packet_parse_gate_apply(benchmark::State& state) {
    control::ControlArbiter arbiter(core::monotonic_seconds);
    arbiter.acquire("c1");
    const std::string id = "c1";
    for (auto _ : state) {
        auto packet = core::json::parse(TYPICAL);
        benchmark::DoNotOptimize(arbiter.apply(id, *packet));
    }
}
BENCHMARK(packet_parse_gate_apply);

void packet_parse_only(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(core::json::parse(TYPICAL));
}
BENCHMARK(packet_parse_only);

void arbiter_output(benchmark::State& state) {
    control::ControlArbiter arbiter(core::monotonic_seconds);
    arbiter.acquire("c1");
    arbiter.apply("c1", *core::json::parse(TYPICAL));
    for (auto _ : state) benchmark::DoNotOptimize(arbiter.output());
}
BENCHMARK(arbiter_output);

}  // namespace

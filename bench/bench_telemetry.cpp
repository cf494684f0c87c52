// Telemetry hot paths: every simulator datagram is decoded and stored, and every HUD tick
// builds the payload and writes it for the phone.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "server/telemetry.hpp"

namespace {

using namespace drovix;

// A mid-flight frame: float noise in every field, so rounding has real work to do.
const server::TelemetryFrame FLYING{12.345678,
                                    {1.1, 42.75, -3.3},
                                    {0.1, -0.2, 0.3, 0.9},
                                    {1.234, -5.678, 0.05},
                                    {0.42, 0.0, -0.1, 0.05}};

const std::array<std::byte, server::FRAME_BYTES> DATAGRAM = server::encode(FLYING);

server::TelemetryStore flying_store() {
    server::TelemetryStore store(core::monotonic_seconds);
    store.ingest(DATAGRAM);
    return store;
}

void telemetry_decode(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(DATAGRAM);
        benchmark::DoNotOptimize(server::decode(DATAGRAM));
    }
}
BENCHMARK(telemetry_decode);

void telemetry_ingest(benchmark::State& state) {
    server::TelemetryStore store(core::monotonic_seconds);
    for (auto _ : state) benchmark::DoNotOptimize(store.ingest(DATAGRAM));
}
BENCHMARK(telemetry_ingest);

void hud_payload(benchmark::State& state) {
    const server::TelemetryStore store = flying_store();
    for (auto _ : state) benchmark::DoNotOptimize(store.payload());
}
BENCHMARK(hud_payload);

// What one HUD tick costs end to end.
void hud_payload_dump(benchmark::State& state) {
    const server::TelemetryStore store = flying_store();
    for (auto _ : state) benchmark::DoNotOptimize(core::json::dump(store.payload()));
}
BENCHMARK(hud_payload_dump);

void hud_dump_only(benchmark::State& state) {
    const core::json::Value payload = flying_store().payload();
    for (auto _ : state) benchmark::DoNotOptimize(core::json::dump(payload));
}
BENCHMARK(hud_dump_only);

void round_to_places(benchmark::State& state) {
    double value = 0.10000000149011612;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(server::round_to(value, 5));
    }
}
BENCHMARK(round_to_places);

}  // namespace

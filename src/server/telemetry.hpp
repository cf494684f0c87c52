#pragma once
// Telemetry from the simulator: one fixed-layout UDP datagram per physics frame, decoded here
// and kept as the latest frame for the phone's HUD.
//
// Datagram: FIELD_COUNT little-endian IEEE-754 float32, no header, in this order:
//   timestamp; position x, y, z (y is altitude: the world is y-up); attitude quaternion
//   x, y, z, w (scalar last); gyro pitch, roll, yaw; inputs throttle, yaw, pitch, roll.
// Values pass through in the simulator's own units.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace drovix::server {

inline constexpr std::size_t FIELD_COUNT = 15;
inline constexpr std::size_t FRAME_BYTES = FIELD_COUNT * 4;
// With no good frame for longer than this the simulator counts as gone (paused, closed, or
// pointed elsewhere).
inline constexpr double ALIVE_TIMEOUT_S = 1.0;

// One decoded datagram, widened to double. Non-finite values are kept as sent.
struct TelemetryFrame {
    double timestamp;
    std::array<double, 3> pos;     // x, y, z
    std::array<double, 4> quat;    // x, y, z, w
    std::array<double, 3> gyro;    // pitch, roll, yaw
    std::array<double, 4> inputs;  // throttle, yaw, pitch, roll

    double alt() const noexcept { return pos[1]; }

    bool operator==(const TelemetryFrame&) const = default;
};

// Nullopt unless the datagram is exactly FRAME_BYTES long; the length is checked before any
// field is read.
std::optional<TelemetryFrame> decode(std::span<const std::byte> datagram) noexcept;
std::optional<TelemetryFrame> decode(std::string_view datagram) noexcept;

// The inverse of decode(). Each field is narrowed to float32: values beyond float range become
// +/-infinity, as IEEE narrowing gives.
std::array<std::byte, FRAME_BYTES> encode(const TelemetryFrame& frame) noexcept;

// `value` rounded to `places` (>= 0) decimals the way Python's round(value, places) does:
// the nearest such decimal to the exact binary value, ties to even. Non-finite values are
// returned unchanged. Throws std::invalid_argument for negative `places`.
double round_to(double value, int places);

// Latest frame and link health. Single-threaded: only the event loop touches it, so no lock.
class TelemetryStore {
public:
    explicit TelemetryStore(core::Clock clock, double alive_timeout = ALIVE_TIMEOUT_S);

    // The decoded frame, or nullopt when the datagram is rejected; a rejected datagram is only
    // counted (dropped, last_bad_len) and changes nothing else.
    std::optional<TelemetryFrame> ingest(std::span<const std::byte> datagram);

    // A good frame arrived no more than alive_timeout seconds ago.
    bool alive() const;

    // The HUD message, members in wire order: "ts", "alt", "q", "g", "in", "pos", "rate",
    // "alive". Before the first frame it carries an identity attitude and zeros, with a null
    // "ts". Every number is a double, so the peer always sees e.g. 0.0, never 0.
    core::json::Value payload() const;

    const std::optional<TelemetryFrame>& frame() const noexcept { return frame_; }
    std::uint64_t frames() const noexcept { return frames_; }
    std::uint64_t dropped() const noexcept { return dropped_; }
    std::optional<std::size_t> last_bad_len() const noexcept { return last_bad_len_; }
    // Good frames per second over the last completed window of at least one second. Only
    // updated by ingest(), so it keeps its last value while the simulator is silent.
    double rate() const noexcept { return rate_; }

private:
    const core::Clock clock_;
    const double alive_timeout_;

    std::optional<TelemetryFrame> frame_;
    std::uint64_t frames_ = 0;
    std::uint64_t dropped_ = 0;
    std::optional<std::size_t> last_bad_len_;
    std::optional<double> last_receive_;
    double window_start_;
    std::uint64_t window_count_ = 0;
    double rate_ = 0.0;
};

}  // namespace drovix::server

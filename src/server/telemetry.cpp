#include "server/telemetry.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace drovix::server {

namespace {

static_assert(std::numeric_limits<float>::is_iec559 && sizeof(float) == 4,
              "the wire carries IEEE-754 binary32");
static_assert(std::numeric_limits<double>::is_iec559);
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

// Swapping is its own inverse, so the same call converts to and from the wire order.
constexpr std::uint32_t wire_order(std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::big) {
        return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
    } else {
        return v;
    }
}

// Calls f on every field in wire order; decode and encode both go through here so that
// neither can drift from the other.
template <typename Frame, typename F>
void for_each_field(Frame& frame, F&& f) {
    f(frame.timestamp);
    for (auto& v : frame.pos) f(v);
    for (auto& v : frame.quat) f(v);
    for (auto& v : frame.gyro) f(v);
    for (auto& v : frame.inputs) f(v);
}

template <std::size_t N>
core::json::Value number_array(const std::array<double, N>& values, std::optional<int> places) {
    core::json::Value out(core::json::Value::value_t::array);
    auto& elements = out.get_ref<core::json::Value::array_t&>();
    elements.reserve(N);
    for (const double v : values) elements.emplace_back(places ? round_to(v, *places) : v);
    return out;
}

}  // namespace

std::optional<TelemetryFrame> decode(std::span<const std::byte> datagram) noexcept {
    if (datagram.size() != FRAME_BYTES) return std::nullopt;
    TelemetryFrame frame{};
    const std::byte* p = datagram.data();
    for_each_field(frame, [&p](double& field) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, p, sizeof bits);  // the datagram carries no alignment promise
        p += sizeof bits;
        field = std::bit_cast<float>(wire_order(bits));
    });
    return frame;
}

std::optional<TelemetryFrame> decode(std::string_view datagram) noexcept {
    return decode(std::as_bytes(std::span<const char>(datagram.data(), datagram.size())));
}

std::array<std::byte, FRAME_BYTES> encode(const TelemetryFrame& frame) noexcept {
    std::array<std::byte, FRAME_BYTES> out{};
    std::byte* p = out.data();
    for_each_field(frame, [&p](const double& field) {
        const auto narrowed = static_cast<float>(field);
        const std::uint32_t bits = wire_order(std::bit_cast<std::uint32_t>(narrowed));
        std::memcpy(p, &bits, sizeof bits);
        p += sizeof bits;
    });
    return out;
}

double round_to(double value, int places) {
    if (places < 0) throw std::invalid_argument("round_to: places must not be negative");
    if (!std::isfinite(value)) return value;
    // At this many places the rounding error is under half the smallest subnormal, so the
    // value would come back unchanged; skip formatting a few hundred digits to learn that.
    constexpr int kExactPlaces = 324;
    if (places >= kExactPlaces) return value;
    // fmt's fixed-precision output is correctly rounded from the exact binary value, ties to
    // even, and from_chars reads it back to the nearest double: together they are Python's
    // round(). Scaling by 10^places instead would round the scaled product first and get
    // values such as 2.675 wrong.
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "{:.{}f}", value, places);
    double rounded = value;
    std::from_chars(text.data(), text.data() + text.size(), rounded);
    return rounded;
}

TelemetryStore::TelemetryStore(core::Clock clock, double alive_timeout)
    : clock_(std::move(clock)), alive_timeout_(alive_timeout), window_start_(clock_()) {}

std::optional<TelemetryFrame> TelemetryStore::ingest(std::span<const std::byte> datagram) {
    std::optional<TelemetryFrame> frame = decode(datagram);
    if (!frame) {
        ++dropped_;
        last_bad_len_ = datagram.size();
        return std::nullopt;
    }
    const double now = clock_();
    frame_ = frame;
    ++frames_;
    last_receive_ = now;
    ++window_count_;
    const double elapsed = now - window_start_;
    if (elapsed >= 1.0) {
        rate_ = static_cast<double>(window_count_) / elapsed;
        window_start_ = now;
        window_count_ = 0;
    }
    return frame;
}

bool TelemetryStore::alive() const {
    return last_receive_ && clock_() - *last_receive_ <= alive_timeout_;
}

core::json::Value TelemetryStore::payload() const {
    // Precision the HUD can show; the float noise of widened float32 values ("0.1" arriving as
    // 0.10000000149011612) would otherwise reach the phone too.
    constexpr int kQuatPlaces = 5;
    constexpr int kGyroPlaces = 2;
    constexpr int kInputPlaces = 3;
    constexpr int kRatePlaces = 1;

    core::json::Value out(core::json::Value::value_t::object);
    if (frame_) {
        out["ts"] = frame_->timestamp;
        out["alt"] = frame_->alt();
        out["q"] = number_array(frame_->quat, kQuatPlaces);
        out["g"] = number_array(frame_->gyro, kGyroPlaces);
        out["in"] = number_array(frame_->inputs, kInputPlaces);
        out["pos"] = number_array(frame_->pos, std::nullopt);
    } else {
        out["ts"] = nullptr;
        out["alt"] = 0.0;
        out["q"] = number_array(std::array{0.0, 0.0, 0.0, 1.0}, std::nullopt);
        out["g"] = number_array(std::array{0.0, 0.0, 0.0}, std::nullopt);
        out["in"] = number_array(std::array{0.0, 0.0, 0.0, 0.0}, std::nullopt);
        out["pos"] = number_array(std::array{0.0, 0.0, 0.0}, std::nullopt);
    }
    out["rate"] = round_to(rate_, kRatePlaces);
    out["alive"] = alive();
    return out;
}

}  // namespace drovix::server

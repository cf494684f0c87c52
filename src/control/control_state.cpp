/*
 * Turns a control packet into one ControlState. Each axis accepts a number, a boolean or a numeric
 * string and is clamped to its range. Each switch position is read from the "a" array and set to 0
 * when it is out of range for its channel. from_packet builds the sample, and the caller then
 * passes it through arm_gated with the previous sample.
 */
#include "control/control_state.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace drovix::control {
namespace {

using core::json::Value;

// Compares ASCII letters without regard to case. Each byte goes through unsigned char so that
// non-ASCII chars stay valid input for tolower.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// A number held in a string, as a phone's loosely typed client may send it: decimal
// notation with white space around it, or inf / infinity / nan in any letter case.
std::optional<double> number_in_text(std::string_view text) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;

    double sign = 1.0;
    std::string_view body = text;
    // The sign is removed first so that "-Infinity" and "+5" are both accepted. "-nan" still
    // yields a plain NaN.
    if (body.front() == '+' || body.front() == '-') {
        if (body.front() == '-') sign = -1.0;
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    if (iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // A second sign, as in "+-1" or "--2", is refused here.
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    // from_chars rejects a leading '+', hence the sign handled above; it also refuses the
    // hex and inf spellings on its own in general format.
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                           std::chars_format::general);
    // Any trailing text rejects the whole string. For example, "0x10" stops at 'x' and "1.5abc"
    // stops at 'a'.
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched on overflow; strtod gives +/-inf or 0.
        value = std::strtod(std::string(body).c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return sign * value;
}

std::optional<double> readable_number(const Value& v) {
    switch (v.type()) {
        case Value::value_t::number_float: return v.get<double>();
        case Value::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
        case Value::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
        // A boolean counts as 1.0 or 0.0, so "t": true gives full throttle.
        case Value::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
        case Value::value_t::string: return number_in_text(v.get_ref<const std::string&>());
        default: return std::nullopt;  // null, array, object, unrepresentable number
    }
}

// With lo set to 0 or -1, a missing key, an unreadable value and NaN all give 0. Other values are
// clamped: "y": 7 gives 1.0, and "t": "-inf" gives 0.
double read_axis(const Value& packet, const char* key, double lo, double hi) {
    const auto it = packet.find(key);
    if (it == packet.end()) return 0.0;
    const auto value = readable_number(*it);
    if (!value) return lo > 0.0 ? lo : 0.0;
    if (std::isnan(*value)) return lo < 0.0 ? 0.0 : lo;
    if (*value < lo) return lo;
    if (*value > hi) return hi;
    return *value;
}

// A value outside 0..AUX_POSITIONS becomes 0 rather than the nearest position. Floats are
// truncated, so 1.9 reads as 1.
std::uint8_t read_position(const Value& v, int channel) {
    int position = 0;
    switch (v.type()) {
        case Value::value_t::boolean: position = v.get<bool>() ? 1 : 0; break;
        case Value::value_t::number_integer: {
            const auto n = v.get<std::int64_t>();
            position = (n < 0 || n > AUX_POSITIONS) ? 0 : static_cast<int>(n);
            break;
        }
        case Value::value_t::number_unsigned: {
            const auto n = v.get<std::uint64_t>();
            position = n > AUX_POSITIONS ? 0 : static_cast<int>(n);
            break;
        }
        case Value::value_t::number_float: {
            const double d = v.get<double>();
            if (!std::isfinite(d)) return 0;
            const double t = std::trunc(d);
            position = (t < 0.0 || t > AUX_POSITIONS) ? 0 : static_cast<int>(t);
            break;
        }
        default: return 0;  // strings (even of digits), null, arrays, objects
    }
    // The channel's own position count applies next: channel 0 has two positions, so a 2 there
    // also falls back to 0.
    if (position < 0 || position >= AUX_POSITIONS_PER_CHANNEL[channel]) return 0;
    return static_cast<std::uint8_t>(position);
}

Aux read_aux(const Value& packet) {
    Aux aux = AUX_ZERO;
    const auto it = packet.find("a");
    // A missing or non-array "a" leaves every switch at 0. A short list leaves the remaining
    // channels at 0, and entries past the fifth are ignored.
    if (it == packet.end() || !it->is_array()) return aux;
    const auto& list = *it;
    const std::size_t n = std::min<std::size_t>(list.size(), AUX_CHANNELS);
    for (std::size_t i = 0; i < n; ++i) aux[i] = read_position(list[i], static_cast<int>(i));
    return aux;
}

}  // namespace

// With 6 channels this reports 12 buttons needed against 10 safe ones, and a limit of 5 channels.
std::string button_budget_message(int channels) {
    return fmt::format(
        "{} aux channels need {} gamepad buttons, but only {} buttons are safe to use (the "
        "15 XInput button bits, minus GUIDE, minus the four d-pad bits); going past {} "
        "channels means giving up the d-pad or the fixed two-button slot per channel",
        channels, channels * AUX_BUTTONS_PER_CHANNEL, AUX_SAFE_PAD_BUTTONS,
        AUX_SAFE_PAD_BUTTONS / AUX_BUTTONS_PER_CHANNEL);
}

ControlState ControlState::from_packet(const Value& packet) noexcept {
    if (!packet.is_object()) return FAILSAFE;
    return ControlState(read_axis(packet, "t", 0.0, 1.0), read_axis(packet, "y", -1.0, 1.0),
                        read_axis(packet, "p", -1.0, 1.0), read_axis(packet, "r", -1.0, 1.0),
                        read_aux(packet));
}

ControlState ControlState::arm_gated(const ControlState& previous) const noexcept {
    // Suppose the previous sample is disarmed and the new one is armed at throttle 0.3. Only the
    // arm switch is cleared, and the sticks and other switches are kept. At throttle 0.05, or when
    // the previous sample was already armed, the sample passes through unchanged.
    if (!armed() || previous.armed() || throttle_ <= ARM_THROTTLE_MAX) return *this;
    Aux gated = aux_;
    gated[AUX_ARM] = 0;
    return ControlState(throttle_, yaw_, pitch_, roll_, gated);
}

}  // namespace drovix::control

#pragma once
// The one control sample that flows through the system: four stick axes and five switch
// positions, how a control packet becomes one, and how it maps onto a gamepad.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <string_view>

#include "core/json.hpp"

namespace drovix::control {

inline constexpr int AUX_CHANNELS = 5;
inline constexpr int AUX_POSITIONS = 3;
inline constexpr std::array<int, AUX_CHANNELS> AUX_POSITIONS_PER_CHANNEL = {2, 3, 3, 2, 2};
inline constexpr int AUX_BUTTONS_PER_CHANNEL = AUX_POSITIONS - 1;
inline constexpr int AUX_SAFE_PAD_BUTTONS = 10;
inline constexpr int AUX_ARM = 0;
inline constexpr std::string_view AUX_UNASSIGNED = "";
inline constexpr std::array<std::string_view, AUX_CHANNELS> AUX_FUNCTIONS = {
    "arm", "rate", "turtle", "beeper", AUX_UNASSIGNED};
inline constexpr double ARM_THROTTLE_MAX = 0.05;
inline constexpr double THROTTLE_NEUTRAL = 0.5;

using Aux = std::array<std::uint8_t, AUX_CHANNELS>;
inline constexpr Aux AUX_ZERO = {0, 0, 0, 0, 0};

class ButtonBudgetExceeded : public std::logic_error {
    using std::logic_error::logic_error;
};

// Buttons the aux channels need. Past the ten safe buttons (the 15 XInput button bits
// less GUIDE and the four d-pad bits) switches would spill onto buttons simulators bind
// to menu navigation, so that fails. constexpr: AUX_BUTTONS below turns a bad channel
// count into a build error.
// The message of a refused budget, with the figures filled in.
std::string button_budget_message(int channels);

// Buttons the aux channels need. Past the ten safe buttons switches would spill onto the
// d-pad, which simulators bind to menu navigation, so that fails. constexpr: AUX_BUTTONS
// below turns a bad channel count into a build error.
constexpr int check_button_budget(int channels) {
    const int needed = channels * AUX_BUTTONS_PER_CHANNEL;
    if (needed > AUX_SAFE_PAD_BUTTONS) {
        if (std::is_constant_evaluated()) throw ButtonBudgetExceeded("aux button budget exceeded");
        throw ButtonBudgetExceeded(button_budget_message(channels));
    }
    return needed;
}
inline constexpr int AUX_BUTTONS = check_button_budget(AUX_CHANNELS);

struct Axes {
    double lx, ly, rx, ry;
    friend bool operator==(const Axes&, const Axes&) = default;
};

// Immutable value: a new sample replaces an old one.
class ControlState {
public:
    constexpr ControlState(double throttle = 0.0, double yaw = 0.0, double pitch = 0.0,
                           double roll = 0.0, Aux aux = AUX_ZERO) noexcept
        : throttle_(throttle), yaw_(yaw), pitch_(pitch), roll_(roll), aux_(aux) {}

    // Never fails: each member degrades to its safe value, and no malformed input can
    // raise a switch.
    static ControlState from_packet(const core::json::Value& packet) noexcept;

    constexpr double throttle() const noexcept { return throttle_; }
    constexpr double yaw() const noexcept { return yaw_; }
    constexpr double pitch() const noexcept { return pitch_; }
    constexpr double roll() const noexcept { return roll_; }
    constexpr const Aux& aux() const noexcept { return aux_; }
    constexpr bool armed() const noexcept { return aux_[AUX_ARM] != 0; }

    // (lx, ly, rx, ry) = (yaw, throttle*2-1, roll, pitch); nothing inverted.
    constexpr Axes axes() const noexcept {
        return {yaw_, throttle_ * 2.0 - 1.0, roll_, pitch_};
    }

    // Arming needs the throttle at minimum; staying armed does not. Returns *this unless
    // this sample tries to arm from a disarmed previous one with the throttle too high.
    ControlState arm_gated(const ControlState& previous) const noexcept;

    friend constexpr bool operator==(const ControlState&, const ControlState&) = default;

private:
    double throttle_, yaw_, pitch_, roll_;
    Aux aux_;
};

inline constexpr ControlState FAILSAFE{};
inline constexpr ControlState NEUTRAL{THROTTLE_NEUTRAL};

// Bit ch*2 + pos-1 for every channel at a position above 0; the one switch-to-button
// rule every backend follows.
constexpr std::uint32_t aux_button_mask(const Aux& aux) noexcept {
    std::uint32_t mask = 0;
    for (int ch = 0; ch < AUX_CHANNELS; ++ch) {
        if (aux[ch] > 0) mask |= 1u << (ch * AUX_BUTTONS_PER_CHANNEL + (aux[ch] - 1));
    }
    return mask;
}

}  // namespace drovix::control

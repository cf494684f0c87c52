/*
 * Tests for ControlState. from_packet turns a parsed JSON control packet into clamped stick values
 * and switch positions, and axes() maps those values to gamepad stick order. arm_gated() holds
 * back arming while the throttle is up, and the aux helpers turn switch positions into a button
 * mask within a fixed button count. Every packet goes through the packet helper, so unparsable
 * input shows up as a failed expectation carrying its text.
 */
#include "control/control_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace drovix::control {
namespace {

// Parses the text and builds a state from it. Unparsable text fails the test and then falls back
// to an empty object, which gives FAILSAFE, so the case loops keep running.
ControlState packet(const std::string& text) {
    const auto value = core::json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return ControlState::from_packet(value ? *value : core::json::Value::object());
}

// Anything without readable fields yields the same state as FAILSAFE, including a top-level array
// or null.
TEST(FromPacket, EmptyObjectAndNonObjectsAreFailsafe) {
    EXPECT_EQ(packet("{}"), FAILSAFE);
    EXPECT_EQ(packet("[1, 2]"), FAILSAFE);
    EXPECT_EQ(packet("null"), FAILSAFE);
}

struct AxisCase {
    const char* text;
    double throttle, yaw, pitch, roll;
};

TEST(FromPacket, SticksAreReadAndLimited) {
    const std::string big(400, '9');
    // Throttle is clamped to 0..1 and the other axes to -1..1. Numbers may also arrive as strings
    // with surrounding spaces, a leading plus or an infinity spelling, and booleans count as 1 or
    // 0. NaN, null, containers and malformed strings read as 0. For example the string "1e999"
    // reaches infinity and clamps to 1.0, while "0x10", "1,5" and "--1" read as 0.
    const AxisCase cases[] = {
        {R"({"t": 2})", 1.0, 0, 0, 0},
        {R"({"t": -1})", 0.0, 0, 0, 0},
        {R"({"t": "0.25"})", 0.25, 0, 0, 0},
        {R"({"t": " 0.5e0 "})", 0.5, 0, 0, 0},
        {R"({"t": null})", 0.0, 0, 0, 0},
        {R"({"t": true, "y": false})", 1.0, 0, 0, 0},
        {R"({"t": [0.5], "y": {"v": 1}, "p": "abc", "r": ""})", 0.0, 0, 0, 0},
        {R"({"y": NaN, "t": NaN})", 0.0, 0, 0, 0},
        {R"({"r": -Infinity, "p": Infinity})", 0.0, 0, 1.0, -1.0},
        {R"({"y": "-INF", "p": "Infinity", "r": "nan"})", 0.0, -1.0, 1.0, 0.0},
        {R"({"y": -0.5, "p": 0.25, "r": 0.75, "t": 0.42})", 0.42, -0.5, 0.25, 0.75},
        {R"({"y": "+0.5", "p": "1e999", "r": "-1e999"})", 0.0, 0.5, 1.0, -1.0},
        {R"({"y": "0x10", "p": "1,5", "r": "--1"})", 0.0, 0.0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        const ControlState s = packet(c.text);
        EXPECT_DOUBLE_EQ(s.throttle(), c.throttle) << c.text;
        EXPECT_DOUBLE_EQ(s.yaw(), c.yaw) << c.text;
        EXPECT_DOUBLE_EQ(s.pitch(), c.pitch) << c.text;
        EXPECT_DOUBLE_EQ(s.roll(), c.roll) << c.text;
    }
    // A 400-digit literal cannot be a double: it reads as unreadable, the rest still applies.
    const ControlState huge = packet(R"({"t": )" + big + R"(, "y": 0.5, "a": [1]})");
    EXPECT_EQ(huge.throttle(), 0.0);
    EXPECT_EQ(huge.yaw(), 0.5);
    EXPECT_EQ(huge.aux()[0], 1);
}

TEST(FromPacket, SwitchPositionsNeverRaiseOnBadInput) {
    // Each of the five channels takes 0, 1 or 2, and fractions truncate: 1.7 gives 1 and 2.9 gives
    // 2. Negative values, anything above 2, strings, null and containers give 0. Entries past the
    // fifth are dropped and missing ones stay 0. An "a" that is not a non-empty array yields
    // AUX_ZERO.
    const std::pair<const char*, Aux> cases[] = {
        {R"({"a": [1]})", {1, 0, 0, 0, 0}},
        {R"({"a": [2]})", {0, 0, 0, 0, 0}},
        {R"({"a": [1, 2, 2, 1, 1, 1]})", {1, 2, 2, 1, 1}},
        {R"({"a": [true, 1.7, -1, "1", null]})", {1, 1, 0, 0, 0}},
        {R"({"a": [false, 2.9, 3, [1], {"x": 1}]})", {0, 2, 0, 0, 0}},
        {R"({"a": [-0.5, NaN, Infinity, 1e300, -1e300]})", {0, 0, 0, 0, 0}},
        {R"({"a": [0, 18446744073709551615, 99999999999999999999999, 1, 1]})", {0, 0, 0, 1, 1}},
        {R"({"a": 1})", AUX_ZERO},
        {R"({"a": []})", AUX_ZERO},
        {R"({"a": "11111"})", AUX_ZERO},
    };
    for (const auto& [text, aux] : cases) EXPECT_EQ(packet(text).aux(), aux) << text;
}

TEST(ControlState, AxesMapSticksWithoutInversion) {
    // The expected values fit lx = yaw, ly = 2 * throttle - 1, rx = roll and ry = pitch. Throttle
    // 1.0 gives ly 1.0, FAILSAFE's throttle stick sits at -1, and yaw -0.5, roll 0.75 and pitch
    // 0.25 land unchanged in their slots.
    EXPECT_EQ(FAILSAFE.axes(), (Axes{0.0, -1.0, 0.0, 0.0}));
    EXPECT_EQ(NEUTRAL.axes(), (Axes{0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(ControlState(1.0, -0.5, 0.25, 0.75).axes(), (Axes{-0.5, 1.0, 0.75, 0.25}));
}

TEST(ControlState, ArmGateOnlyBlocksArmingWithThrottleUp) {
    const ControlState disarmed;
    const ControlState armed(0.0, 0, 0, 0, {1, 0, 0, 0, 0});
    const ControlState high(0.06, 0.1, 0.2, 0.3, {1, 2, 1, 1, 1});
    // Throttle 0.06 is above the 0.05 limit and the previous state is disarmed, so only channel 0
    // is forced to 0.
    const ControlState gated = high.arm_gated(disarmed);
    EXPECT_EQ(gated, ControlState(0.06, 0.1, 0.2, 0.3, {0, 2, 1, 1, 1}));  // channels 1-4 kept
    // Exactly 0.05 still lets arming through, so the limit is inclusive.
    const ControlState at_limit(0.05, 0, 0, 0, {1, 0, 0, 0, 0});
    EXPECT_EQ(at_limit.arm_gated(disarmed), at_limit);
    const ControlState full(1.0, 0, 0, 0, {1, 0, 0, 0, 0});
    EXPECT_EQ(full.arm_gated(armed), full);  // staying armed needs no low throttle
    // Channel 0 at 0 is not an arming request, so a full throttle passes untouched.
    const ControlState off(1.0, 0, 0, 0, {0, 1, 0, 0, 0});
    EXPECT_EQ(off.arm_gated(disarmed), off);
}

TEST(AuxButtons, MaskAndBudget) {
    // The expectations fit channel i at position v setting bit 2*i + v - 1, while position 0 sets
    // nothing. For {1,2,1,1,1} that gives 1+8+16+64+256 = 345.
    EXPECT_EQ(aux_button_mask({1, 2, 1, 1, 1}), 345u);  // bits 0, 3, 4, 6, 8
    EXPECT_EQ(aux_button_mask(AUX_ZERO), 0u);
    EXPECT_EQ(aux_button_mask({0, 1, 2, 0, 0}), (1u << 2) | (1u << 5));
    static_assert(AUX_BUTTONS == 10);
    // Each channel takes two buttons, so five channels need 10, which fits AUX_BUTTONS exactly.
    // Six would need 12, so the call throws ButtonBudgetExceeded with a message naming both counts
    // and the d-pad.
    EXPECT_EQ(check_button_budget(5), 10);
    try {
        check_button_budget(6);
        FAIL() << "six channels must not fit";
    } catch (const ButtonBudgetExceeded& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("6 aux channels need 12"), std::string::npos) << text;
        EXPECT_NE(text.find("only 10 buttons"), std::string::npos) << text;
        EXPECT_NE(text.find("d-pad"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace drovix::control

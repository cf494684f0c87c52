#pragma once
// The virtual gamepad contract shared by every backend, the values all platforms agree
// on (product name, aux button ordinals, raw axis scaling) and the in-memory mock.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace drovix::gamepad {

inline constexpr std::string_view PRODUCT_NAME = "Skyrill Transmitter";

// Aux button ordinal n (bit n of the mask) on each platform, in ordinal order. The
// backends encode with these and the readback decoders invert the same tables.
inline constexpr std::array<std::string_view, 10> XINPUT_BUTTON_NAMES = {
    "XUSB_GAMEPAD_A",          "XUSB_GAMEPAD_B",         "XUSB_GAMEPAD_X",
    "XUSB_GAMEPAD_Y",          "XUSB_GAMEPAD_LEFT_SHOULDER", "XUSB_GAMEPAD_RIGHT_SHOULDER",
    "XUSB_GAMEPAD_BACK",       "XUSB_GAMEPAD_START",     "XUSB_GAMEPAD_LEFT_THUMB",
    "XUSB_GAMEPAD_RIGHT_THUMB"};
// evdev key codes; BTN_MODE (316) is declared on the device but no ordinal presses it.
inline constexpr std::array<std::uint16_t, 10> UINPUT_AUX_BUTTONS = {304, 305, 307, 308, 310,
                                                                     311, 314, 315, 317, 318};
// HID Button-page usages: ordinal + 1, so the HID button field is the mask itself.
inline constexpr std::array<std::uint16_t, 10> HID_AUX_BUTTON_USAGES = {1, 2, 3, 4, 5,
                                                                        6, 7, 8, 9, 10};

// Signed 16-bit raw axis value shared by the Windows and Linux pads: clamp to -1..+1,
// scale by 32767, round half to even. -1.0 gives -32767, never -32768.
std::int16_t xinput_raw16(double value) noexcept;

// Every backend. Operations are not called concurrently: the pad writer serialises them.
// Failures are raised as exceptions; the pad writer catches and records them.
class Gamepad {
public:
    virtual ~Gamepad() = default;
    virtual std::string_view name() const = 0;
    // Stage the four axes (-1..+1 each); nothing reaches the driver until update().
    virtual void set_sticks(double lx, double ly, double rx, double ry) = 0;
    virtual void update() = 0;
    virtual void close() = 0;
};

// The optional button page. A backend that has one also derives from this; callers ask
// with dynamic_cast once and keep the answer.
class GamepadButtons {
public:
    virtual ~GamepadButtons() = default;
    // Stage the aux buttons: bit n set means the button of ordinal n is held.
    virtual void set_buttons(std::uint32_t mask) = 0;
};

inline GamepadButtons* buttons_of(Gamepad& pad) noexcept {
    return dynamic_cast<GamepadButtons*>(&pad);
}

struct Sticks {
    double lx = 0.0, ly = 0.0, rx = 0.0, ry = 0.0;
    friend bool operator==(const Sticks&, const Sticks&) = default;
};

// Records what it is given and drives nothing. Safe to read from other threads while
// the pad writer drives it.
class MockGamepad final : public Gamepad, public GamepadButtons {
public:
    // Records kept when the mock stands in for a missing pad (a degraded reason is set):
    // at 100 Hz an unbounded record would grow for as long as the process runs.
    static constexpr std::size_t DEGRADED_HISTORY = 1000;

    explicit MockGamepad(std::optional<std::string> degraded_reason = std::nullopt);

    std::string_view name() const override { return "mock"; }
    void set_sticks(double lx, double ly, double rx, double ry) override;
    void set_buttons(std::uint32_t mask) override;
    void update() override;
    void close() override;

    std::optional<Sticks> last() const;
    std::optional<std::uint32_t> last_buttons() const;
    // Reports flushed since construction (counts every update, also those no longer kept).
    std::uint64_t count() const;
    // Kept stick records, oldest first (all of them for a mock asked for by name).
    std::vector<Sticks> snapshot() const;
    std::vector<std::uint32_t> button_snapshot() const;
    bool closed() const;
    const std::optional<std::string>& degraded_reason() const noexcept { return degraded_reason_; }

private:
    const std::optional<std::string> degraded_reason_;
    const std::size_t history_limit_;  // 0 means unbounded
    // Guards every member below; taken by the pad writer's thread and any reader.
    mutable std::mutex lock_;
    Sticks staged_{};
    std::uint32_t staged_buttons_ = 0;
    std::deque<Sticks> reports_;
    std::deque<std::uint32_t> button_reports_;
    std::uint64_t count_ = 0;
    bool closed_ = false;
};

// The three errors a caller must decide on when a backend asked for by name cannot open.
// The text is the pilot's full sentence; the underlying error is nested as the cause
// (raise with std::throw_with_nested).
class ViGEmBusUnavailable : public std::runtime_error {
    using std::runtime_error::runtime_error;
};
class UInputUnavailable : public std::runtime_error {
    using std::runtime_error::runtime_error;
};
class MacOSGamepadUnavailable : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Construction failures that the description functions tell apart by kind.
class ViGEmClientMissing : public std::runtime_error {  // the client library is not there
    using std::runtime_error::runtime_error;
};
class EntitlementLikelyMissing : public std::runtime_error {  // every creation entry point gave null
    using std::runtime_error::runtime_error;
};
class NotDarwin : public std::runtime_error {  // macOS pad asked for on another host
    using std::runtime_error::runtime_error;
};

// The pilot's sentence for a failure of each backend; they look only at the error's
// kind (and error number), never at the live platform.
std::string describe_pad_failure(const std::exception& error);
std::string describe_uinput_failure(const std::exception& error);
std::string describe_macos_pad_failure(const std::exception& error);
std::string _describe_for(std::string_view kind, const std::exception& error);

// Opens a backend: "auto", "vgamepad", "uinput", "macos" or "mock". An explicit kind
// raises its Unavailable error on failure; "auto" makes one attempt on the host's own
// backend and otherwise prints why and returns a degraded mock. An unknown kind raises
// std::invalid_argument.
std::unique_ptr<Gamepad> make_gamepad(std::string_view kind = "auto");

}  // namespace drovix::gamepad

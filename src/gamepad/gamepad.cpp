/*
 * Turns the pilot's stick values into pad reports and chooses the pad backend. make_gamepad maps a
 * kind name to one of three things: a recording MockGamepad, a real backend built by construct,
 * or, for auto, the host's default. When a requested real backend fails, it becomes a typed
 * Unavailable exception whose message is a pilot-facing sentence, with the original error nested
 * inside. Under auto, the same failure is logged instead and a degraded MockGamepad stands in,
 * keeping only a bounded history. MockGamepad stages stick and button values under one mutex and
 * records them only when update() is called.
 */
#include "gamepad/gamepad.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "gamepad/uinput_pad.hpp"

namespace drovix::gamepad {

// Maps a stick value to a signed 16-bit axis. NaN reads as centred, and values are clamped to
// -1..1 first, so the result lies in -32767..32767. For example, 0.5 gives 16383.5, which rounds
// to 16384.
std::int16_t xinput_raw16(double value) noexcept {
    if (std::isnan(value)) return 0;
    const double clamped = std::clamp(value, -1.0, 1.0);
    // nearbyint honours the default rounding mode, round half to even.
    const double raw = std::nearbyint(clamped * 32767.0);
    return static_cast<std::int16_t>(std::clamp(raw, -32768.0, 32767.0));
}

// ---- MockGamepad ----

MockGamepad::MockGamepad(std::optional<std::string> degraded_reason)
    : degraded_reason_(std::move(degraded_reason)),
      history_limit_(degraded_reason_ ? DEGRADED_HISTORY : 0) {}

// Only stages the values: readers see them after the next update(), and repeated calls before it
// keep just the last.
void MockGamepad::set_sticks(double lx, double ly, double rx, double ry) {
    std::lock_guard lock(lock_);
    staged_ = {lx, ly, rx, ry};
}

void MockGamepad::set_buttons(std::uint32_t mask) {
    std::lock_guard lock(lock_);
    staged_buttons_ = mask;
}

// Records the staged sticks and buttons together, so both histories stay the same length and entry
// i of each belongs to the same report. count_ keeps counting after old entries are dropped. A
// history limit of 0, the case without a degraded reason, keeps every report.
void MockGamepad::update() {
    std::lock_guard lock(lock_);
    reports_.push_back(staged_);
    button_reports_.push_back(staged_buttons_);
    ++count_;
    if (history_limit_ != 0 && reports_.size() > history_limit_) {
        reports_.pop_front();
        button_reports_.pop_front();
    }
}

void MockGamepad::close() {
    std::lock_guard lock(lock_);
    closed_ = true;
}

// Stays empty until the first update(), whatever has been staged.
std::optional<Sticks> MockGamepad::last() const {
    std::lock_guard lock(lock_);
    if (reports_.empty()) return std::nullopt;
    return reports_.back();
}

std::optional<std::uint32_t> MockGamepad::last_buttons() const {
    std::lock_guard lock(lock_);
    if (button_reports_.empty()) return std::nullopt;
    return button_reports_.back();
}

std::uint64_t MockGamepad::count() const {
    std::lock_guard lock(lock_);
    return count_;
}

// Copies under the lock, so the caller gets a consistent view while updates continue.
std::vector<Sticks> MockGamepad::snapshot() const {
    std::lock_guard lock(lock_);
    return {reports_.begin(), reports_.end()};
}

std::vector<std::uint32_t> MockGamepad::button_snapshot() const {
    std::lock_guard lock(lock_);
    return {button_reports_.begin(), button_reports_.end()};
}

bool MockGamepad::closed() const {
    std::lock_guard lock(lock_);
    return closed_;
}

// ---- the pilot's sentences ----

std::string describe_pad_failure(const std::exception& error) {
    // The missing-client type is checked first; every other exception, including plain runtime
    // errors from construct, gets the driver message.
    if (dynamic_cast<const ViGEmClientMissing*>(&error)) {
        return fmt::format(
            "the ViGEm client component (ViGEmClient.dll) is missing from this build. this is "
            "a packaging bug, not a driver problem -- reinstall drovix-companion. (detail: {})",
            error.what());
    }
    return fmt::format(
        "ViGEmBus driver not found, not running, or blocked. the sim will receive no stick "
        "input until this is fixed. install ViGEmBus (bundled with the drovix-companion "
        "installer) or re-run the installer's driver repair step, then restart "
        "drovix-companion. (detail: {})",
        error.what());
}

std::string describe_uinput_failure(const std::exception& error) {
    int code = 0;
    // Only an error code in the system or generic category is read as an errno value. Any other
    // category, or an exception that is not a system_error, leaves code at 0 and reaches the
    // generic message.
    if (const auto* sys = dynamic_cast<const std::system_error*>(&error)) {
        const auto& category = sys->code().category();
        if (category == std::system_category() || category == std::generic_category())
            code = sys->code().value();
    }
    if (code == EACCES || code == EPERM) {
        return fmt::format(
            "/dev/uinput exists but this user can't open it. install the udev rule "
            "(packaging/linux/99-drovix-companion-uinput.rules -> /etc/udev/rules.d/, then "
            "`sudo udevadm control --reload-rules && sudo udevadm trigger`), or add yourself "
            "to the `input` group and log out and back in, then restart drovix-companion. "
            "(detail: {})",
            error.what());
    }
    if (code == ENOENT) {
        return fmt::format(
            "/dev/uinput does not exist on this system. load the kernel module with `sudo "
            "modprobe uinput` (add `uinput` to /etc/modules-load.d/ to survive reboot), then "
            "restart drovix-companion. (detail: {})",
            error.what());
    }
    return fmt::format(
        "the uinput virtual gamepad could not be created. the sim will receive no stick input "
        "until this is fixed -- run with --gamepad mock for protocol work. (detail: {})",
        error.what());
}

std::string describe_macos_pad_failure(const std::exception& error) {
    // Checked in order: the entitlement type first, then NotDarwin, and anything else falls
    // through to the report-worthy message.
    if (dynamic_cast<const EntitlementLikelyMissing*>(&error)) {
        return fmt::format(
            "macOS refused to create the virtual gamepad: every IOHIDUserDevice creation entry "
            "point returned NULL. this is NOT a signing or entitlement problem -- "
            "com.apple.developer.hid.virtual.device is granted to this team, and a build "
            "without it would have been killed at launch rather than get this far. it is a "
            "known open case: the device has come up on this exact code and then been refused "
            "on the next run. leading explanation, untested: a stale kernel-side HID resource "
            "left by an earlier hard kill, so a reboot is the cheapest thing to try. this is "
            "not a bug in your setup and there is nothing to reinstall; sudo does not help "
            "(the call is refused as root too) and no Accessibility or Input Monitoring grant "
            "changes it. there is no keyboard/mouse fallback, deliberately: synthesised key "
            "events cannot express a continuous analog stick, so a fallback would fly worse "
            "than no pad at all. until the pad comes up, run the companion on windows "
            "(--gamepad vgamepad) or linux (--gamepad uinput) for a real pad, or --gamepad "
            "mock to work on the protocol and the telemetry HUD without one. (detail: {})",
            error.what());
    }
    if (dynamic_cast<const NotDarwin*>(&error)) {
        return fmt::format(
            "the macOS gamepad backend was requested on a non-macOS host. use --gamepad "
            "vgamepad on windows, --gamepad uinput on linux, or --gamepad mock elsewhere. "
            "(detail: {})",
            error.what());
    }
    return fmt::format(
        "could not create the macOS virtual gamepad, and not because of the entitlement -- "
        "this looks like a real problem (wrong macOS version, a corrupted framework, or a bug "
        "here) and is worth reporting. (detail: {})",
        error.what());
}

// Any kind other than vgamepad and uinput is worded as a macOS failure.
std::string _describe_for(std::string_view kind, const std::exception& error) {
    if (kind == "vgamepad") return describe_pad_failure(error);
    if (kind == "uinput") return describe_uinput_failure(error);
    return describe_macos_pad_failure(error);
}

// ---- backend selection ----

namespace {

#if defined(__linux__)
// Empty on an unrecognised platform, which _auto_gamepad treats as having no backend at all.
constexpr std::string_view HOST_KIND = "uinput";
#elif defined(_WIN32)
constexpr std::string_view HOST_KIND = "vgamepad";
#elif defined(__APPLE__)
constexpr std::string_view HOST_KIND = "macos";
#else
constexpr std::string_view HOST_KIND = "";
#endif

// Used only in the text of messages, never to choose a backend.
constexpr std::string_view host_platform() {
#if defined(__linux__)
    return "linux";
#elif defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "unknown";
#endif
}

// Constructs a real backend; any error propagates to the caller to be described.
std::unique_ptr<Gamepad> construct(std::string_view kind) {
    // On Linux only uinput is built here. The vgamepad kind always throws, and every kind other
    // than these two ends in NotDarwin, which describe_macos_pad_failure words as a non-macOS
    // host.
    if (kind == "uinput") {
#if defined(__linux__)
        return std::make_unique<UInputGamepad>();
#else
        throw std::runtime_error(fmt::format("uinput exists only on linux, not on {}", host_platform()));
#endif
    }
    if (kind == "vgamepad") {
        throw std::runtime_error(
            fmt::format("the ViGEmBus pad exists only on windows, not on {}", host_platform()));
    }
    throw NotDarwin(fmt::format("this host is {}", host_platform()));
}

// Must run inside a catch handler: the bare throw rethrows the exception being handled, and with
// none in flight it calls std::terminate. The Unavailable carrying the pilot sentence is thrown
// with that original error nested, so callers can reach it with rethrow_if_nested.
template <class Unavailable>
[[noreturn]] void raise_unavailable(std::string_view kind) {
    try {
        throw;
    } catch (const std::exception& error) {
        std::throw_with_nested(Unavailable(_describe_for(kind, error)));
    }
}

// Never lets a backend's std::exception escape. The reason is logged, and the returned MockGamepad
// carries it, which also caps its history at DEGRADED_HISTORY.
std::unique_ptr<Gamepad> _auto_gamepad() {
    if (HOST_KIND.empty()) {
        const std::string reason =
            fmt::format("no gamepad backend for platform '{}'", host_platform());
        core::log_line(fmt::format("[pad] {}; continuing with a no-op pad.", reason));
        return std::make_unique<MockGamepad>(reason);
    }
    try {
        return construct(HOST_KIND);
    } catch (const std::exception& error) {
        std::string reason = _describe_for(HOST_KIND, error);
        core::log_line("[pad] " + reason);
        core::log_line("[pad] continuing with a no-op pad; the sim will not arm.");
        return std::make_unique<MockGamepad>(std::move(reason));
    }
}

}  // namespace

// mock yields an undegraded MockGamepad that keeps every report.
std::unique_ptr<Gamepad> make_gamepad(std::string_view kind) {
    if (kind == "mock") return std::make_unique<MockGamepad>();
    try {
        if (kind == "vgamepad" || kind == "uinput" || kind == "macos") return construct(kind);
    } catch (const std::exception&) {
        // Each raise_unavailable call never returns, so exactly one of the three fires, chosen by
        // kind.
        if (kind == "vgamepad") raise_unavailable<ViGEmBusUnavailable>(kind);
        if (kind == "uinput") raise_unavailable<UInputUnavailable>(kind);
        raise_unavailable<MacOSGamepadUnavailable>(kind);
    }
    // Reached only for kinds outside the three real backends and mock; anything but auto is
    // rejected with invalid_argument.
    if (kind != "auto")
        throw std::invalid_argument(fmt::format("unknown gamepad backend: '{}'", kind));
    return _auto_gamepad();
}

}  // namespace drovix::gamepad

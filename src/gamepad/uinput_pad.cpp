/*
 * Drives a Linux virtual pad through the uinput device. The constructor opens the device node, and
 * create_device declares event types, button codes, four stick ranges and the identity before
 * creating the device. set_sticks and set_buttons only stage values in members; update encodes the
 * staged state as one fixed batch of events and hands it to a single write. Every system call goes
 * through the shared UInputSyscalls object, so a recorder can replace the POSIX bodies here, or
 * the ones that fail with ENOSYS elsewhere. Where the kernel header exists, compile-time checks
 * pin the restated constants and layouts to the kernel's.
 */
#include "gamepad/uinput_pad.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#define DROVIX_HAVE_POSIX 1
#endif

#if __has_include(<linux/uinput.h>)
#include <linux/uinput.h>

// The header restates the kernel ABI; hold it to the kernel's own definitions.
namespace {
namespace u = drovix::gamepad::uinput;
// Each assertion fails the build if a constant restated in uinput_pad.hpp differs from the kernel
// macro of the same meaning; DECLARED_BUTTONS is compared element by element, in declaration
// order.
static_assert(u::BUS_TYPE_USB == BUS_USB);
static_assert(u::MAX_NAME_SIZE == UINPUT_MAX_NAME_SIZE);
static_assert(u::EVENT_SYN == EV_SYN && u::EVENT_KEY == EV_KEY && u::EVENT_ABS == EV_ABS);
static_assert(u::SYNC_REPORT == SYN_REPORT);
static_assert(u::AXIS_X == ABS_X && u::AXIS_Y == ABS_Y && u::AXIS_RX == ABS_RX &&
              u::AXIS_RY == ABS_RY);
static_assert(u::BUTTON_MODE == BTN_MODE);
static_assert(u::DECLARED_BUTTONS ==
              std::array<std::uint16_t, 11>{BTN_A, BTN_B, BTN_X, BTN_Y, BTN_TL, BTN_TR, BTN_SELECT,
                                            BTN_START, BTN_MODE, BTN_THUMBL, BTN_THUMBR});
static_assert(u::REQ_DEV_CREATE == UI_DEV_CREATE && u::REQ_DEV_DESTROY == UI_DEV_DESTROY);
static_assert(u::REQ_DEV_SETUP == UI_DEV_SETUP && u::REQ_ABS_SETUP == UI_ABS_SETUP);
static_assert(u::REQ_SET_EVBIT == UI_SET_EVBIT && u::REQ_SET_KEYBIT == UI_SET_KEYBIT &&
              u::REQ_SET_ABSBIT == UI_SET_ABSBIT);

// The records are sent as raw bytes, so the size and every field offset must match the kernel's
// record, including the fields nested in id and absinfo.
static_assert(sizeof(u::UInputSetup) == sizeof(uinput_setup));
static_assert(offsetof(u::UInputSetup, bustype) == offsetof(uinput_setup, id.bustype));
static_assert(offsetof(u::UInputSetup, vendor) == offsetof(uinput_setup, id.vendor));
static_assert(offsetof(u::UInputSetup, product) == offsetof(uinput_setup, id.product));
static_assert(offsetof(u::UInputSetup, version) == offsetof(uinput_setup, id.version));
static_assert(offsetof(u::UInputSetup, name) == offsetof(uinput_setup, name));
static_assert(offsetof(u::UInputSetup, ff_effects_max) == offsetof(uinput_setup, ff_effects_max));

static_assert(sizeof(u::UInputAbsSetup) == sizeof(uinput_abs_setup));
static_assert(offsetof(u::UInputAbsSetup, code) == offsetof(uinput_abs_setup, code));
static_assert(offsetof(u::UInputAbsSetup, value) == offsetof(uinput_abs_setup, absinfo.value));
static_assert(offsetof(u::UInputAbsSetup, minimum) == offsetof(uinput_abs_setup, absinfo.minimum));
static_assert(offsetof(u::UInputAbsSetup, maximum) == offsetof(uinput_abs_setup, absinfo.maximum));
static_assert(offsetof(u::UInputAbsSetup, fuzz) == offsetof(uinput_abs_setup, absinfo.fuzz));
static_assert(offsetof(u::UInputAbsSetup, flat) == offsetof(uinput_abs_setup, absinfo.flat));
static_assert(offsetof(u::UInputAbsSetup, resolution) ==
              offsetof(uinput_abs_setup, absinfo.resolution));

// Our event record is the kernel's on every 64-bit Linux; a 32-bit build, whose event
// carries a 32-bit time, would need the 16-byte form.
static_assert(sizeof(long) != 8 ||
              (sizeof(input_event) == sizeof(u::InputEvent) &&
               offsetof(input_event, type) == offsetof(u::InputEvent, type) &&
               offsetof(input_event, code) == offsetof(u::InputEvent, code) &&
               offsetof(input_event, value) == offsetof(u::InputEvent, value)));
}  // namespace
#endif

namespace drovix::gamepad {

namespace {

// std::system_error keeps the number for callers to classify, e.g. EACCES as against ENOENT, while
// what() carries the call and its detail.
[[noreturn]] void raise_errno(int error, const std::string& what) {
    throw std::system_error(error, std::system_category(), what);
}

// Request numbers are shown in hex, e.g. REQ_DEV_CREATE gives "0x5501"; 24 bytes hold "0x", the
// sixteen digits of a 64-bit value and the NUL.
std::string hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// Views one trivially copyable record as its object bytes, so a layout struct can go straight to
// ioctl_struct.
template <typename Record>
std::span<const std::byte> bytes_of(const Record& record) {
    return std::as_bytes(std::span(&record, 1));
}

}  // namespace

#ifdef DROVIX_HAVE_POSIX

int RealUInputSyscalls::open(const std::string& path) {
    for (;;) {
        // Write-only, since the pad only sends events and issues ioctls. An interrupted open gives
        // EINTR and the loop retries; any other errno raises with the path.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno != EINTR) raise_errno(errno, "open " + path);
    }
}

void RealUInputSyscalls::ioctl_int(int fd, unsigned long request, int value) {
    while (::ioctl(fd, request, value) < 0) {
        if (errno != EINTR) raise_errno(errno, "ioctl " + hex(request));
    }
}

void RealUInputSyscalls::ioctl_struct(int fd, unsigned long request,
                                      std::span<const std::byte> bytes) {
    // ioctl takes a mutable pointer; hand it a copy so the caller's record stays const.
    std::vector<std::byte> copy(bytes.begin(), bytes.end());
    while (::ioctl(fd, request, copy.data()) < 0) {
        if (errno != EINTR) raise_errno(errno, "ioctl " + hex(request));
    }
}

void RealUInputSyscalls::write(int fd, std::span<const std::byte> bytes) {
    // uinput takes whole events and reports an error rather than a short count for a
    // valid buffer, so the count is not examined.
    while (::write(fd, bytes.data(), bytes.size()) < 0) {
        if (errno != EINTR) raise_errno(errno, "write " + std::to_string(bytes.size()) + " bytes");
    }
}

void RealUInputSyscalls::close(int fd) {
    // Don't retry close in case of EINTR! The descriptor is released either way.
    if (::close(fd) < 0) raise_errno(errno, "close fd " + std::to_string(fd));
}

#else  // uinput exists only on Linux; elsewhere every call fails as unsupported.

int RealUInputSyscalls::open(const std::string& path) { raise_errno(ENOSYS, "open " + path); }
void RealUInputSyscalls::ioctl_int(int, unsigned long request, int) {
    raise_errno(ENOSYS, "ioctl " + hex(request));
}
void RealUInputSyscalls::ioctl_struct(int, unsigned long request, std::span<const std::byte>) {
    raise_errno(ENOSYS, "ioctl " + hex(request));
}
void RealUInputSyscalls::write(int, std::span<const std::byte> bytes) {
    raise_errno(ENOSYS, "write " + std::to_string(bytes.size()) + " bytes");
}
void RealUInputSyscalls::close(int fd) { raise_errno(ENOSYS, "close fd " + std::to_string(fd)); }

#endif

UInputGamepad::UInputGamepad(std::string dev_path, std::shared_ptr<UInputSyscalls> syscalls,
                             std::string device_name)
    : syscalls_(syscalls ? std::move(syscalls) : std::make_shared<RealUInputSyscalls>()) {
    // If open raises, there is no descriptor and the exception leaves the constructor unchanged;
    // only failures after this point need the cleanup below.
    fd_ = syscalls_->open(dev_path);
    try {
        create_device(device_name);
    } catch (...) {
        // The caller needs the creation error, not a secondary one from the cleanup.
        try {
            // Without this close a failed creation would keep the descriptor open, because the
            // destructor does not run for an object whose constructor threw.
            syscalls_->close(fd_);
        } catch (...) {
        }
        throw;
    }
}

void UInputGamepad::create_device(const std::string& device_name) {
    namespace u = uinput;
    // Every capability and the setup record must be given before DEV_CREATE, which comes last; the
    // device is built from what was declared up to that call.
    syscalls_->ioctl_int(fd_, u::REQ_SET_EVBIT, u::EVENT_KEY);
    // All eleven declared codes, BUTTON_MODE included, although update only ever sends ten of
    // them.
    for (const std::uint16_t button : u::DECLARED_BUTTONS) {
        syscalls_->ioctl_int(fd_, u::REQ_SET_KEYBIT, button);
    }
    syscalls_->ioctl_int(fd_, u::REQ_SET_EVBIT, u::EVENT_ABS);
    for (const std::uint16_t axis : u::STICK_AXES) {
        syscalls_->ioctl_int(fd_, u::REQ_SET_ABSBIT, axis);
        // The record starts zeroed, so value, fuzz, flat, resolution and padding are all 0; each
        // axis spans AXIS_MIN..AXIS_MAX, -32768..32767.
        u::UInputAbsSetup abs{};
        abs.code = axis;
        abs.minimum = u::AXIS_MIN;
        abs.maximum = u::AXIS_MAX;
        syscalls_->ioctl_struct(fd_, u::REQ_ABS_SETUP, bytes_of(abs));
    }

    u::UInputSetup setup{};
    setup.bustype = u::BUS_TYPE_USB;
    setup.vendor = u::VENDOR_ID;
    setup.product = u::PRODUCT_ID;
    setup.version = u::DEVICE_VERSION;
    // Keep the last byte of the zero-filled field as the terminating NUL.
    const std::size_t name_length = std::min(device_name.size(), u::MAX_NAME_SIZE - 1);
    std::copy_n(device_name.begin(), name_length, setup.name.begin());
    syscalls_->ioctl_struct(fd_, u::REQ_DEV_SETUP, bytes_of(setup));

    syscalls_->ioctl_int(fd_, u::REQ_DEV_CREATE, 0);
}

// close swallows its own errors, so the destructor cannot throw, and a pad that is already closed
// is left alone.
UInputGamepad::~UInputGamepad() { close(); }

void UInputGamepad::set_sticks(double lx, double ly, double rx, double ry) {
    sticks_ = {lx, ly, rx, ry};
}

// Bits from 10 up are stored but never read, since update walks only the ten ordinals.
void UInputGamepad::set_buttons(std::uint32_t mask) { buttons_ = mask; }

void UInputGamepad::update() {
    if (closed_) throw std::runtime_error("uinput pad is closed");

    std::size_t index = 0;
    // Places one zero-time event at slot index of batch_; 15 events of 24 bytes each fill the
    // 360-byte buffer exactly.
    const auto put = [this, &index](std::uint16_t type, std::uint16_t code, std::int32_t value) {
        uinput::InputEvent event{};
        event.type = type;
        event.code = code;
        event.value = value;
        std::memcpy(batch_.data() + index * sizeof event, &event, sizeof event);
        ++index;
    };
    for (std::size_t axis = 0; axis < uinput::STICK_AXES.size(); ++axis) {
        // sticks_ holds lx, ly, rx, ry, which pairs index by index with the X, Y, RX, RY order of
        // STICK_AXES.
        put(uinput::EVENT_ABS, uinput::STICK_AXES[axis], xinput_raw16(sticks_[axis]));
    }
    // Every button every frame, so a release is never lost with a dropped earlier frame.
    for (std::size_t ordinal = 0; ordinal < UINPUT_AUX_BUTTONS.size(); ++ordinal) {
        // E.g. mask 0b101 holds ordinals 0 and 2, so the first and third codes of
        // UINPUT_AUX_BUTTONS get value 1 and the other eight get 0.
        const bool held = (buttons_ >> ordinal) & 1U;
        put(uinput::EVENT_KEY, UINPUT_AUX_BUTTONS[ordinal], held ? 1 : 0);
    }
    put(uinput::EVENT_SYN, uinput::SYNC_REPORT, 0);

    // The whole array converts to the span, so all events go in one write; its system_error
    // propagates to the pad writer.
    syscalls_->write(fd_, batch_);
}

void UInputGamepad::close() {
    if (closed_) return;
    // Set before the calls so that a second close, including the destructor's, does nothing even
    // when these calls fail.
    closed_ = true;
    // Shutting down: a failed destroy must not keep the descriptor open, and the kernel
    // removes the device with its last descriptor anyway.
    try {
        syscalls_->ioctl_int(fd_, uinput::REQ_DEV_DESTROY, 0);
    } catch (...) {
    }
    try {
        syscalls_->close(fd_);
    } catch (...) {
    }
}

}  // namespace drovix::gamepad

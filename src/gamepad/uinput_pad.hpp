#pragma once
// The Linux backend: a virtual Xbox 360 pad created through /dev/uinput. The system calls
// sit behind UInputSyscalls so that tests can record them through a fake.
//
// The kernel's ABI numbers and record layouts are restated here rather than taken from
// <linux/uinput.h>, so that this header pulls in no OS header. The names differ from the
// kernel's (EVENT_KEY, not EV_KEY) because the kernel's are macros and would rewrite
// ours wherever both are seen; uinput_pad.cpp checks every value against the kernel.
#include "gamepad/gamepad.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace drovix::gamepad {

namespace uinput {

inline constexpr std::string_view DEV_PATH = "/dev/uinput";

// Device identity: a wired Xbox 360 pad, which simulators map without configuration.
inline constexpr std::uint16_t BUS_TYPE_USB = 3;
inline constexpr std::uint16_t VENDOR_ID = 0x045E;
inline constexpr std::uint16_t PRODUCT_ID = 0x028E;
inline constexpr std::uint16_t DEVICE_VERSION = 1;
inline constexpr std::size_t MAX_NAME_SIZE = 80;  // name field, terminating NUL included

inline constexpr std::int32_t AXIS_MIN = -32768;
inline constexpr std::int32_t AXIS_MAX = 32767;

// Event types and codes.
inline constexpr std::uint16_t EVENT_SYN = 0;
inline constexpr std::uint16_t EVENT_KEY = 1;
inline constexpr std::uint16_t EVENT_ABS = 3;
inline constexpr std::uint16_t SYNC_REPORT = 0;
inline constexpr std::uint16_t AXIS_X = 0;
inline constexpr std::uint16_t AXIS_Y = 1;
inline constexpr std::uint16_t AXIS_RX = 3;
inline constexpr std::uint16_t AXIS_RY = 4;
inline constexpr std::array<std::uint16_t, 4> STICK_AXES = {AXIS_X, AXIS_Y, AXIS_RX, AXIS_RY};
inline constexpr std::uint16_t BUTTON_MODE = 316;

// Buttons the device declares, in declaration order. BUTTON_MODE is declared so the pad
// looks like a complete Xbox 360 pad, though no aux ordinal presses it.
inline constexpr std::array<std::uint16_t, 11> DECLARED_BUTTONS = {
    304, 305, 307, 308, 310, 311, 314, 315, BUTTON_MODE, 317, 318};

// Record layouts, native byte order. Padding is spelt out so every byte sent is defined.
struct UInputSetup {
    std::uint16_t bustype = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t version = 0;
    std::array<char, MAX_NAME_SIZE> name{};
    std::uint32_t ff_effects_max = 0;
};
struct UInputAbsSetup {
    std::uint16_t code = 0;
    std::uint16_t padding = 0;
    std::int32_t value = 0;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t fuzz = 0;
    std::int32_t flat = 0;
    std::int32_t resolution = 0;
};
// The 64-bit timeval form; a zero time lets the kernel stamp the event itself.
struct InputEvent {
    std::int64_t sec = 0;
    std::int64_t usec = 0;
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
};

static_assert(std::is_trivially_copyable_v<UInputSetup> && sizeof(UInputSetup) == 92 &&
              offsetof(UInputSetup, name) == 8 && offsetof(UInputSetup, ff_effects_max) == 88);
static_assert(std::is_trivially_copyable_v<UInputAbsSetup> && sizeof(UInputAbsSetup) == 28 &&
              offsetof(UInputAbsSetup, value) == 4 && offsetof(UInputAbsSetup, resolution) == 24);
static_assert(std::is_trivially_copyable_v<InputEvent> && sizeof(InputEvent) == 24 &&
              offsetof(InputEvent, type) == 16 && offsetof(InputEvent, value) == 20);

// An ioctl request number in the kernel's generic encoding, uinput's type 'U'.
inline constexpr unsigned IOC_NONE = 0;
inline constexpr unsigned IOC_WRITE = 1;
constexpr unsigned long ioctl_request(unsigned direction, std::size_t size, unsigned number) {
    return (static_cast<unsigned long>(direction) << 30) |
           (static_cast<unsigned long>(size) << 16) | (static_cast<unsigned long>('U') << 8) |
           number;
}

inline constexpr unsigned long REQ_DEV_CREATE = ioctl_request(IOC_NONE, 0, 1);
inline constexpr unsigned long REQ_DEV_DESTROY = ioctl_request(IOC_NONE, 0, 2);
inline constexpr unsigned long REQ_DEV_SETUP = ioctl_request(IOC_WRITE, sizeof(UInputSetup), 3);
inline constexpr unsigned long REQ_ABS_SETUP = ioctl_request(IOC_WRITE, sizeof(UInputAbsSetup), 4);
inline constexpr unsigned long REQ_SET_EVBIT = ioctl_request(IOC_WRITE, sizeof(int), 100);
inline constexpr unsigned long REQ_SET_KEYBIT = ioctl_request(IOC_WRITE, sizeof(int), 101);
inline constexpr unsigned long REQ_SET_ABSBIT = ioctl_request(IOC_WRITE, sizeof(int), 103);

static_assert(REQ_DEV_CREATE == 0x5501 && REQ_DEV_DESTROY == 0x5502);
static_assert(REQ_DEV_SETUP == 0x405C5503 && REQ_ABS_SETUP == 0x401C5504);
static_assert(REQ_SET_EVBIT == 0x40045564 && REQ_SET_KEYBIT == 0x40045565 &&
              REQ_SET_ABSBIT == 0x40045567);

}  // namespace uinput

// The system calls the pad makes. Each raises std::system_error with the call's errno
// and a "<call> <detail>" message (e.g. "open /dev/uinput") when the call fails.
class UInputSyscalls {
public:
    virtual ~UInputSyscalls() = default;
    virtual int open(const std::string& path) = 0;
    // An ioctl whose argument is the int itself.
    virtual void ioctl_int(int fd, unsigned long request, int value) = 0;
    // An ioctl whose argument points at a record.
    virtual void ioctl_struct(int fd, unsigned long request, std::span<const std::byte> bytes) = 0;
    // All bytes in one call.
    virtual void write(int fd, std::span<const std::byte> bytes) = 0;
    virtual void close(int fd) = 0;
};

// The host's calls. open uses O_WRONLY | O_NONBLOCK | O_CLOEXEC. open, ioctl and write
// are retried when interrupted; close never is, since on Linux the descriptor is gone
// even when close reports EINTR and a retry could close one another thread just opened.
class RealUInputSyscalls final : public UInputSyscalls {
public:
    int open(const std::string& path) override;
    void ioctl_int(int fd, unsigned long request, int value) override;
    void ioctl_struct(int fd, unsigned long request, std::span<const std::byte> bytes) override;
    void write(int fd, std::span<const std::byte> bytes) override;
    void close(int fd) override;
};

// A virtual Xbox 360 pad: four stick axes and ten aux buttons (uinput::DECLARED_BUTTONS
// less BUTTON_MODE), each update() sent as one frame ending in a sync report.
//
// Once closed (by close() or destruction) the device is gone: update() then raises
// std::runtime_error rather than dropping the frame silently, so the pad writer records
// that it is driving a dead pad.
class UInputGamepad final : public Gamepad, public GamepadButtons {
public:
    static constexpr std::string_view NAME = "uinput";
    // Four axes, ten buttons, one sync report.
    static constexpr std::size_t EVENTS_PER_UPDATE =
        uinput::STICK_AXES.size() + UINPUT_AUX_BUTTONS.size() + 1;
    static constexpr std::size_t BATCH_BYTES = EVENTS_PER_UPDATE * sizeof(uinput::InputEvent);

    // Opens dev_path and creates the device; raises whatever the failing call raised,
    // with the descriptor already closed. A null syscalls uses RealUInputSyscalls. The
    // device name is cut to the kernel's 79 bytes.
    explicit UInputGamepad(std::string dev_path = std::string(uinput::DEV_PATH),
                           std::shared_ptr<UInputSyscalls> syscalls = nullptr,
                           std::string device_name = std::string(PRODUCT_NAME));
    ~UInputGamepad() override;
    UInputGamepad(const UInputGamepad&) = delete;
    UInputGamepad& operator=(const UInputGamepad&) = delete;

    std::string_view name() const override { return NAME; }
    void set_sticks(double lx, double ly, double rx, double ry) override;
    void set_buttons(std::uint32_t mask) override;
    // One write of the staged state; its error propagates.
    void update() override;
    // Destroys the device and closes the descriptor, ignoring errors of both; later
    // calls do nothing.
    void close() override;

private:
    void create_device(const std::string& device_name);

    std::shared_ptr<UInputSyscalls> syscalls_;
    int fd_ = -1;
    bool closed_ = false;
    std::array<double, 4> sticks_{};
    std::uint32_t buttons_ = 0;
    // Reused by every update so that the 100 Hz path does not allocate.
    std::array<std::byte, BATCH_BYTES> batch_{};
};

}  // namespace drovix::gamepad

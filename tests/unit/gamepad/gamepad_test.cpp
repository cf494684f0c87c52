/*
 * Tests for the gamepad layer: the stick-to-raw conversion, MockGamepad's recording, the error
 * sentences built from backend failures, and make_gamepad's choice of backend by name. The
 * describe functions choose a sentence by error kind and append the original message as "(detail:
 * ...)". The same sentences reach callers through make_gamepad. An explicit backend throws with
 * the cause nested, while "auto" falls back to a MockGamepad that carries the sentence as its
 * degraded reason.
 */
#include "gamepad/gamepad.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace drovix::gamepad {
namespace {

TEST(XInputRaw16, ScalesClampsAndRoundsHalfToEven) {
    // Values scale by 32767 and clamp to plus or minus 32767. Halves round to even: 0.5 * 32767 =
    // 16383.5 becomes 16384. Other fractions round to nearest: 0.25 * 32767 = 8191.75 becomes
    // 8192.
    const std::pair<double, int> cases[] = {
        {-1.0, -32767}, {1.0, 32767}, {0.0, 0},      {0.5, 16384},  {-0.5, -16384},
        {2.0, 32767},   {-7.0, -32767}, {0.25, 8192}, {1.0 / 32767, 1},
    };
    for (const auto& [value, raw] : cases) EXPECT_EQ(xinput_raw16(value), raw) << value;
}

TEST(MockGamepad, RecordsEveryUpdate) {
    MockGamepad pad;
    EXPECT_EQ(pad.name(), "mock");
    EXPECT_FALSE(pad.degraded_reason());
    EXPECT_FALSE(pad.last());
    EXPECT_FALSE(pad.last_buttons());
    // An update with nothing staged records all-zero sticks and no buttons.
    pad.update();  // nothing staged records zeros
    pad.set_sticks(0.1, -1.0, 0.5, 0.25);
    pad.set_buttons(0x201);
    pad.update();
    EXPECT_EQ(pad.count(), 2u);
    EXPECT_EQ(pad.snapshot(), (std::vector<Sticks>{{0, 0, 0, 0}, {0.1, -1.0, 0.5, 0.25}}));
    EXPECT_EQ(pad.button_snapshot(), (std::vector<std::uint32_t>{0, 0x201}));
    EXPECT_EQ(pad.last_buttons(), 0x201u);
    EXPECT_FALSE(pad.closed());
    pad.close();
    EXPECT_TRUE(pad.closed());
}

TEST(MockGamepad, StandInForMissingPadKeepsBoundedHistory) {
    MockGamepad named;
    MockGamepad standin(std::string("no pad here"));
    const std::size_t n = MockGamepad::DEGRADED_HISTORY + 500;
    for (std::size_t i = 0; i < n; ++i) {
        named.set_sticks(static_cast<double>(i), 0, 0, 0);
        standin.set_sticks(static_cast<double>(i), 0, 0, 0);
        named.update();
        standin.update();
    }
    EXPECT_EQ(named.snapshot().size(), n);
    EXPECT_EQ(standin.snapshot().size(), MockGamepad::DEGRADED_HISTORY);
    EXPECT_EQ(standin.button_snapshot().size(), MockGamepad::DEGRADED_HISTORY);
    // count() still counts all n updates, and the oldest entries are the ones dropped: the first
    // kept entry is update n - DEGRADED_HISTORY.
    EXPECT_EQ(standin.count(), n);
    EXPECT_EQ(standin.last()->lx, static_cast<double>(n - 1));
    EXPECT_EQ(standin.snapshot().front().lx, static_cast<double>(n - MockGamepad::DEGRADED_HISTORY));
}

// Builds the system_error a failed device open would carry, so each errno can be fed to the
// describers.
std::system_error sys(int code) { return std::system_error(code, std::system_category(), "open /dev/uinput"); }

TEST(Describe, SentencesDependOnlyOnTheErrorKind) {
    // EACCES and EPERM share the permission sentence, ENOENT gets the load-the-module sentence,
    // and any other exception gets a generic one. The full sentences checked here all end with the
    // original what() as detail.
    const auto eacces = describe_uinput_failure(sys(EACCES));
    EXPECT_EQ(eacces.rfind("/dev/uinput exists but this user can't open it. install the udev rule "
                           "(packaging/linux/99-drovix-companion-uinput.rules", 0), 0u);
    EXPECT_EQ(describe_uinput_failure(sys(EPERM)).substr(0, 40), eacces.substr(0, 40));
    EXPECT_EQ(describe_uinput_failure(sys(ENOENT)),
              "/dev/uinput does not exist on this system. load the kernel module with `sudo "
              "modprobe uinput` (add `uinput` to /etc/modules-load.d/ to survive reboot), then "
              "restart drovix-companion. (detail: " + std::string(sys(ENOENT).what()) + ")");
    EXPECT_EQ(describe_uinput_failure(std::runtime_error("boom")),
              "the uinput virtual gamepad could not be created. the sim will receive no stick "
              "input until this is fixed -- run with --gamepad mock for protocol work. (detail: boom)");

    EXPECT_NE(describe_pad_failure(ViGEmClientMissing("dll")).find(
                  "is missing from this build. this is a packaging bug, not a driver problem -- "
                  "reinstall drovix-companion. (detail: dll)"),
              std::string::npos);
    EXPECT_EQ(describe_pad_failure(std::runtime_error("x")).rfind("ViGEmBus driver not found, not running, or blocked.", 0), 0u);

    EXPECT_EQ(describe_macos_pad_failure(NotDarwin("linux")),
              "the macOS gamepad backend was requested on a non-macOS host. use --gamepad "
              "vgamepad on windows, --gamepad uinput on linux, or --gamepad mock elsewhere. "
              "(detail: linux)");
    EXPECT_NE(describe_macos_pad_failure(EntitlementLikelyMissing("null")).find(
                  "it is a known open case: the device has come up"),
              std::string::npos);
    EXPECT_EQ(describe_macos_pad_failure(std::runtime_error("sym")).rfind("could not create the macOS virtual gamepad, and not because", 0), 0u);

    // _describe_for dispatches by backend name: "vgamepad" and "uinput" get their own describers.
    // A name matching neither, here "anything", goes to the macOS one.
    EXPECT_EQ(_describe_for("vgamepad", std::runtime_error("d")), describe_pad_failure(std::runtime_error("d")));
    EXPECT_EQ(_describe_for("uinput", sys(ENOENT)), describe_uinput_failure(sys(ENOENT)));
    EXPECT_EQ(_describe_for("anything", NotDarwin("d")), describe_macos_pad_failure(NotDarwin("d")));
}

TEST(MakeGamepad, MockAndUnknownKinds) {
    // The mock kind gives a plain MockGamepad with no degraded reason, and an unknown name throws
    // invalid_argument quoting the name.
    auto pad = make_gamepad("mock");
    auto* mock = dynamic_cast<MockGamepad*>(pad.get());
    ASSERT_NE(mock, nullptr);
    EXPECT_FALSE(mock->degraded_reason());
    try {
        make_gamepad("joystick");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "unknown gamepad backend: 'joystick'");
    }
}

TEST(MakeGamepad, ExplicitMacosOnLinuxRaisesWithCause) {
    try {
        // On a non-macOS host the explicit "macos" kind throws MacOSGamepadUnavailable with the
        // describer's sentence. The NotDarwin cause is nested, so rethrow_if_nested can recover
        // it.
        make_gamepad("macos");
        FAIL();
    } catch (const MacOSGamepadUnavailable& e) {
        EXPECT_EQ(std::string(e.what()).rfind("the macOS gamepad backend was requested on a non-macOS host.", 0), 0u);
        try {
            std::rethrow_if_nested(e);
            FAIL() << "the cause must be chained";
        } catch (const NotDarwin&) {
        }
    }
}

// The machine that runs these tests has no /dev/uinput; where it has one, the explicit
// and automatic paths would open a real device, which these tests must not do.
class WithoutUInput : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::filesystem::exists("/dev/uinput")) GTEST_SKIP() << "/dev/uinput exists here";
    }
};

TEST_F(WithoutUInput, ExplicitUInputRaisesTheMissingDeviceSentenceSilently) {
    // Stdout is captured to check that the explicit uinput path throws without printing anything.
    testing::internal::CaptureStdout();
    try {
        make_gamepad("uinput");
        FAIL();
    } catch (const UInputUnavailable& e) {
        EXPECT_EQ(std::string(e.what()).rfind("/dev/uinput does not exist on this system.", 0), 0u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(WithoutUInput, AutoFallsBackToADegradedMock) {
    testing::internal::CaptureStdout();
    // With "auto", the missing device is not an error: a degraded MockGamepad is returned, and two
    // "[pad]" lines are printed, the reason and the no-op notice.
    auto pad = make_gamepad("auto");
    const std::string out = testing::internal::GetCapturedStdout();
    auto* mock = dynamic_cast<MockGamepad*>(pad.get());
    ASSERT_NE(mock, nullptr);
    ASSERT_TRUE(mock->degraded_reason());
    const std::string& reason = *mock->degraded_reason();
    EXPECT_EQ(reason.rfind("/dev/uinput does not exist on this system.", 0), 0u);
    EXPECT_EQ(out, "[pad] " + reason + "\n[pad] continuing with a no-op pad; the sim will not arm.\n");
}

}  // namespace
}  // namespace drovix::gamepad

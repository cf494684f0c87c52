/*
 * Checks that UInputGamepad drives the uinput device correctly, using a recording fake of
 * UInputSyscalls plus a few direct calls of RealUInputSyscalls on the host. FakeSyscalls logs each
 * open, ioctl, write and close as a Call with readable text and a copy of its bytes. Its error_for
 * hook makes chosen calls throw a FakeFailure after they are logged. Tests build a pad, then
 * compare the logged texts or decode the logged bytes at fixed offsets with read_at and events_of.
 * Construction issues all its ioctls before any update(), and close() or destruction of an open
 * pad ends the log with one more ioctl and a close.
 */
#include "gamepad/uinput_pad.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace drovix::gamepad {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Raised by the fake; its own type shows that the pad passes the very error on.
struct FakeFailure : std::system_error {
    using std::system_error::system_error;
};

// One logged syscall. Calls that carry no request or value leave them at zero, and bytes keeps its
// own copy of the passed span so it can be inspected after the call returns.
struct Call {
    std::string text;  // "ioctl <fd> <request> <int>" and the like, for readable diffs
    unsigned long request = 0;
    int value = 0;
    std::vector<std::byte> bytes;
};

// Uses lowercase hex with a 0x prefix, so 0x405C5503 logs as 0x405c5503 and the expected texts
// below are spelt in lowercase; 24 chars hold the 18 of a 64-bit value plus the terminator.
std::string hex(unsigned long value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lx", value);
    return text;
}

// Records every call; error_for picks the calls that fail, returning their errno.
class FakeSyscalls final : public UInputSyscalls {
public:
    // Every open returns this descriptor, which is why expected texts read "ioctl 7 ..." and
    // "close 7".
    static constexpr int FD = 7;

    std::vector<Call> calls;
    // Returns 0 to let the call succeed or an errno to throw; the default lets every call succeed,
    // and tests swap it between phases.
    std::function<int(const Call&)> error_for = [](const Call&) { return 0; };

    int open(const std::string& path) override {
        record("open " + path);
        return FD;
    }
    void ioctl_int(int fd, unsigned long request, int value) override {
        record("ioctl " + std::to_string(fd) + " " + hex(request) + " " + std::to_string(value),
               request, value);
    }
    void ioctl_struct(int fd, unsigned long request, std::span<const std::byte> bytes) override {
        record("ioctl " + std::to_string(fd) + " " + hex(request) + " [" +
                   std::to_string(bytes.size()) + " bytes]",
               request, 0, bytes);
    }
    void write(int fd, std::span<const std::byte> bytes) override {
        record("write " + std::to_string(fd) + " [" + std::to_string(bytes.size()) + " bytes]", 0,
               0, bytes);
    }
    void close(int fd) override { record("close " + std::to_string(fd)); }

    // Texts from index from onward, so a test can skip the construction calls by passing the count
    // taken just after make().
    std::vector<std::string> texts(std::size_t from = 0) const {
        std::vector<std::string> out;
        for (std::size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].text);
        return out;
    }
    // Opens, writes and closes are logged with request 0, so only ioctl entries are matched, not
    // any call that happens to carry that request.
    std::vector<const Call*> with_request(unsigned long request) const {
        std::vector<const Call*> out;
        for (const Call& call : calls) {
            if (call.request == request && call.text.starts_with("ioctl")) out.push_back(&call);
        }
        return out;
    }
    std::vector<const Call*> writes() const {
        std::vector<const Call*> out;
        for (const Call& call : calls) {
            if (call.text.starts_with("write")) out.push_back(&call);
        }
        return out;
    }

private:
    // Logs the call before consulting error_for, so a failing call is still in the log; the
    // creation tests rely on finding it just before the cleanup close.
    void record(std::string text, unsigned long request = 0, int value = 0,
                std::span<const std::byte> bytes = {}) {
        calls.push_back({std::move(text), request, value, {bytes.begin(), bytes.end()}});
        if (const int error = error_for(calls.back())) {
            throw FakeFailure(error, std::system_category(), "fake " + calls.back().text);
        }
    }
};

// Reads a T at offset with memcpy, which avoids misaligned access; an offset past the end records
// a failure and yields a zero-initialised T instead of reading out of bounds.
template <typename T>
T read_at(const std::vector<std::byte>& bytes, std::size_t offset) {
    T value{};
    EXPECT_LE(offset + sizeof value, bytes.size());
    if (offset + sizeof value <= bytes.size())
        std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Decoded 24-byte input event: two 8-byte time fields, 2-byte type and code, 4-byte value.
struct Event {
    std::int64_t sec, usec;
    std::uint16_t type, code;
    std::int32_t value;
};

// Splits a write into 24-byte records read at offsets 0, 8, 16, 18 and 20; a trailing partial
// record fails the size check and the loop bound leaves it out. A 360-byte write gives 15 events.
std::vector<Event> events_of(const Call& write) {
    EXPECT_EQ(write.bytes.size() % 24, 0U);
    std::vector<Event> events;
    for (std::size_t at = 0; at + 24 <= write.bytes.size(); at += 24) {
        events.push_back({read_at<std::int64_t>(write.bytes, at),
                          read_at<std::int64_t>(write.bytes, at + 8),
                          read_at<std::uint16_t>(write.bytes, at + 16),
                          read_at<std::uint16_t>(write.bytes, at + 18),
                          read_at<std::int32_t>(write.bytes, at + 20)});
    }
    return events;
}

// Checks the error is the fake's own, with its errno and message intact.
void expect_fake_error(const std::function<void()>& action, int error, const std::string& call) {
    // Only FakeFailure is caught, so if the pad wrapped or replaced the fake's error, the other
    // exception escapes and fails the test as uncaught.
    try {
        action();
        ADD_FAILURE() << "expected the fake's error from " << call;
    } catch (const FakeFailure& failure) {
        EXPECT_EQ(failure.code(), std::error_code(error, std::system_category()));
        // call may be a prefix of the logged text, as in the EACCES test below, which leaves out
        // the byte count.
        EXPECT_THAT(failure.what(), HasSubstr("fake " + call));
    }
}

class UInputPadTest : public ::testing::Test {
protected:
    // Shared with each pad so the test can keep reading the log and changing error_for after
    // handing it over.
    std::shared_ptr<FakeSyscalls> sys = std::make_shared<FakeSyscalls>();

    std::unique_ptr<UInputGamepad> make(std::string name = std::string(PRODUCT_NAME)) {
        return std::make_unique<UInputGamepad>("/dev/uinput", sys, std::move(name));
    }
    // The events of the one write an update() makes.
    std::vector<Event> update_and_read(UInputGamepad& pad) {
        // Counts writes first so exactly one new write can be demanded; if there are none at all
        // it returns no events rather than dereferencing an empty list.
        const std::size_t before = sys->writes().size();
        pad.update();
        const auto writes = sys->writes();
        EXPECT_EQ(writes.size(), before + 1);
        return writes.empty() ? std::vector<Event>{} : events_of(*writes.back());
    }
};

// Numbers are written out here rather than taken from the header, so a wrong constant
// there fails this test.
TEST_F(UInputPadTest, ConstructionDeclaresTheXbox360LayoutThenCreates) {
    auto pad = make();

    std::vector<std::string> expected = {"open /dev/uinput", "ioctl 7 0x40045564 1"};
    // Eleven button codes, including 316, which is declared here but never sent by update() (see
    // the button test).
    for (int button : {304, 305, 307, 308, 310, 311, 314, 315, 316, 317, 318}) {
        expected.push_back("ioctl 7 0x40045565 " + std::to_string(button));
    }
    expected.push_back("ioctl 7 0x40045564 3");
    for (int axis : {0, 1, 3, 4}) {
        expected.push_back("ioctl 7 0x40045567 " + std::to_string(axis));
        expected.push_back("ioctl 7 0x401c5504 [28 bytes]");
    }
    expected.push_back("ioctl 7 0x405c5503 [92 bytes]");
    expected.push_back("ioctl 7 0x5501 0");
    EXPECT_THAT(sys->texts(), ElementsAreArray(expected));
    // 1 open plus 23 ioctls: 1 + 11 buttons + 1 + 4 axes × 2 + the 92-byte setup + the final
    // 0x5501 request; this guards the hand-built list itself.
    EXPECT_EQ(expected.size(), 1U + 23U);

    EXPECT_EQ(pad->name(), "uinput");
    EXPECT_NE(buttons_of(*pad), nullptr);
}

TEST_F(UInputPadTest, SetupRecordIdentifiesAWiredXbox360Pad) {
    auto pad = make();
    const auto setups = sys->with_request(0x405C5503);
    ASSERT_EQ(setups.size(), 1U);
    // The 92-byte record: four 16-bit ids at offsets 0 to 6, an 80-byte name at 8 and a 32-bit
    // field at 88.
    const auto& bytes = setups[0]->bytes;
    ASSERT_EQ(bytes.size(), 92U);

    EXPECT_EQ(read_at<std::uint16_t>(bytes, 0), 3);  // USB
    EXPECT_EQ(read_at<std::uint16_t>(bytes, 2), 0x045E);
    EXPECT_EQ(read_at<std::uint16_t>(bytes, 4), 0x028E);
    EXPECT_EQ(read_at<std::uint16_t>(bytes, 6), 1);
    std::string name(80, '?');
    std::memcpy(name.data(), bytes.data() + 8, 80);
    // The default name is 19 bytes, so 61 NULs fill the rest of the field.
    EXPECT_EQ(name, std::string("Skyrill Transmitter") + std::string(80 - 19, '\0'));
    EXPECT_EQ(read_at<std::uint32_t>(bytes, 88), 0U);
}

TEST_F(UInputPadTest, EachAxisIsSetUpForTheFullSignedRange) {
    auto pad = make();
    int checked = 0;
    // Starts at 1 so calls[i - 1] exists; each 28-byte setup must directly follow the declaration
    // of the same axis code.
    for (std::size_t i = 1; i < sys->calls.size(); ++i) {
        const Call& call = sys->calls[i];
        if (call.request != 0x401C5504) continue;
        const Call& declared = sys->calls[i - 1];
        ASSERT_EQ(declared.request, 0x40045567UL) << "axis set up before it was declared";
        SCOPED_TRACE("axis " + std::to_string(declared.value));
        ASSERT_EQ(call.bytes.size(), 28U);
        // Layout is u16 code, u16 padding, then six int32 fields, 2 + 2 + 6 × 4 = 28 bytes.
        EXPECT_EQ(read_at<std::uint16_t>(call.bytes, 0), declared.value);
        EXPECT_EQ(read_at<std::uint16_t>(call.bytes, 2), 0);  // padding
        EXPECT_EQ(read_at<std::int32_t>(call.bytes, 4), 0);   // value
        EXPECT_EQ(read_at<std::int32_t>(call.bytes, 8), -32768);
        EXPECT_EQ(read_at<std::int32_t>(call.bytes, 12), 32767);
        EXPECT_EQ(read_at<std::int32_t>(call.bytes, 16), 0);  // fuzz
        EXPECT_EQ(read_at<std::int32_t>(call.bytes, 20), 0);  // flat
        EXPECT_EQ(read_at<std::int32_t>(call.bytes, 24), 0);  // resolution
        ++checked;
    }
    // Exactly the four axes 0, 1, 3 and 4 declared during construction.
    EXPECT_EQ(checked, 4);
}

TEST_F(UInputPadTest, DeviceNameIsCutTo79BytesAndTerminated) {
    for (std::size_t length : {0U, 19U, 78U, 79U, 80U, 100U}) {
        SCOPED_TRACE("name of " + std::to_string(length) + " bytes");
        // sys is shared across iterations and the previous pad's destroy and close land in its
        // log, so it is cleared before each make.
        sys->calls.clear();
        std::string name;
        // Letters cycle a to z so a shifted copy would show.
        for (std::size_t i = 0; i < length; ++i) name.push_back(static_cast<char>('a' + i % 26));
        auto pad = make(name);

        const auto setups = sys->with_request(0x405C5503);
        ASSERT_EQ(setups.size(), 1U);
        ASSERT_EQ(setups[0]->bytes.size(), 92U);
        std::string field(80, '?');
        std::memcpy(field.data(), setups[0]->bytes.data() + 8, 80);
        // At most 79 bytes are kept so the field always ends in a NUL: 80 and 100 keep 79 plus one
        // NUL, and 0 leaves all 80 bytes NUL.
        const std::size_t kept = std::min<std::size_t>(length, 79);
        EXPECT_EQ(field, name.substr(0, kept) + std::string(80 - kept, '\0'));
        EXPECT_EQ(read_at<std::uint32_t>(setups[0]->bytes, 88), 0U);
    }
}

TEST_F(UInputPadTest, FailedCreationClosesTheDescriptorAndPassesTheErrorOn) {
    struct Case {
        const char* failing_call;
        int error;
    };
    // c is a fresh copy each iteration and the lambda captures it by reference, which holds
    // because make() runs within the same iteration.
    for (const Case c :
         {Case{"ioctl 7 0x40045564 1", EPERM}, Case{"ioctl 7 0x40045567 3", EINVAL},
          Case{"ioctl 7 0x405c5503 [92 bytes]", EACCES}, Case{"ioctl 7 0x5501 0", ENOMEM}}) {
        SCOPED_TRACE(c.failing_call);
        sys->calls.clear();
        sys->error_for = [&](const Call& call) {
            return call.text == c.failing_call ? c.error : 0;
        };

        expect_fake_error([&] { make(); }, c.error, c.failing_call);

        // Nothing after the failing call but the one close.
        const auto texts = sys->texts();
        // The failing call is logged before it throws, so it sits just before the single cleanup
        // close.
        ASSERT_GE(texts.size(), 2U);
        EXPECT_EQ(texts[texts.size() - 2], c.failing_call);
        EXPECT_EQ(texts.back(), "close 7");
        // No write happens, since the pad never finished construction.
        EXPECT_TRUE(sys->writes().empty());
    }
}

TEST_F(UInputPadTest, CreationErrorWinsOverAFailingCleanupClose) {
    sys->error_for = [](const Call& call) {
        if (call.request == 0x405C5503) return EACCES;
        // Close fails as well, yet the error that escapes must be the creation EACCES, and the
        // close is still attempted last.
        return call.text.starts_with("close") ? EBADF : 0;
    };
    expect_fake_error([&] { make(); }, EACCES, "ioctl 7 0x405c5503");
    EXPECT_EQ(sys->texts().back(), "close 7");
}

TEST_F(UInputPadTest, FailedOpenPropagatesAndClosesNothing) {
    sys->error_for = [](const Call& call) { return call.text.starts_with("open") ? ENOENT : 0; };
    expect_fake_error([&] { make(); }, ENOENT, "open /dev/uinput");
    // Open failed, so there is no descriptor and no close is logged.
    EXPECT_THAT(sys->texts(), ElementsAre("open /dev/uinput"));
}

TEST_F(UInputPadTest, UpdateWritesOneFrameOfScaledSticksEndingInASyncReport) {
    auto pad = make();
    pad->set_sticks(0.0, -1.0, 1.0, 0.5);
    const auto events = update_and_read(*pad);

    // 15 events × 24 bytes = 360: four axes, ten buttons and a closing sync.
    ASSERT_EQ(sys->writes().back()->bytes.size(), 360U);
    ASSERT_EQ(events.size(), 15U);
    EXPECT_EQ(sys->writes().back()->text, "write 7 [360 bytes]");
    // Axes 0, 1, 3 and 4 take the stick values in argument order, scaled by 32767: -1.0 gives
    // -32767, not -32768, and 0.5 × 32767 = 16383.5 becomes 16384.
    const std::vector<std::tuple<int, int, int>> axes = {
        {3, 0, 0}, {3, 1, -32767}, {3, 3, 32767}, {3, 4, 16384}};
    for (std::size_t i = 0; i < axes.size(); ++i) {
        EXPECT_EQ(std::make_tuple(int{events[i].type}, int{events[i].code}, events[i].value),
                  axes[i])
            << "event " << i;
    }
    for (const Event& event : events) {
        // Timestamps are left at zero in every event.
        EXPECT_EQ(event.sec, 0);
        EXPECT_EQ(event.usec, 0);
    }
    EXPECT_EQ(events.back().type, 0);
    EXPECT_EQ(events.back().code, 0);
    EXPECT_EQ(events.back().value, 0);
}

TEST_F(UInputPadTest, ButtonMaskPressesItsOrdinalsOnly) {
    const std::vector<int> aux = {304, 305, 307, 308, 310, 311, 314, 315, 317, 318};
    struct Case {
        std::uint32_t mask;
        std::set<int> pressed;
    };
    // Bit i of the mask presses aux[i], and bits 10 and up are ignored: 0x201 sets bits 0 and 9,
    // giving 304 and 318.
    const std::vector<Case> cases = {
        {0x0, {}},
        {0x201, {304, 318}},
        {0x400, {}},     // above the ten ordinals
        {0x100, {317}},  // ordinal 8 skips BTN_MODE
        {0x3FF, {aux.begin(), aux.end()}},
        {0xFFFFFFFF, {aux.begin(), aux.end()}},
        {0x0, {}},  // releases reach the device too
    };
    auto pad = make();
    // One pad serves all cases in order, so the final zero mask checks that the buttons pressed by
    // the previous case are reported released.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mask 0x" << std::hex << c.mask);
        pad->set_buttons(c.mask);
        const auto events = update_and_read(*pad);
        ASSERT_EQ(events.size(), 15U);

        std::vector<int> codes;
        std::set<int> pressed;
        // Events 4 to 13 are always the ten buttons in aux order, each 0 or 1, whatever the mask.
        for (std::size_t i = 4; i < 14; ++i) {
            EXPECT_EQ(events[i].type, 1);
            codes.push_back(events[i].code);
            EXPECT_TRUE(events[i].value == 0 || events[i].value == 1) << events[i].value;
            if (events[i].value == 1) pressed.insert(events[i].code);
        }
        EXPECT_EQ(codes, aux);
        EXPECT_EQ(pressed, c.pressed);
        for (const Event& event : events) EXPECT_NE(event.code, 316);
    }
}

TEST_F(UInputPadTest, StagingCallsNothingAndIsKeptAcrossUpdates) {
    auto pad = make();
    const std::size_t created = sys->calls.size();
    pad->set_sticks(0.25, 0.0, 0.0, -0.25);
    pad->set_buttons(0x1);
    // The setters only store values; nothing reaches the fake until update().
    EXPECT_EQ(sys->calls.size(), created);

    pad->update();
    pad->update();
    const auto writes = sys->writes();
    ASSERT_EQ(writes.size(), 2U);
    // Two updates with no new setters write identical bytes, so staged values persist.
    EXPECT_EQ(writes[0]->bytes, writes[1]->bytes);
    const auto events = events_of(*writes[1]);
    EXPECT_EQ(events[0].value, 8192);  // 0.25 * 32767 = 8191.75
    EXPECT_EQ(events[3].value, -8192);
    // Mask 0x1 presses the first button, which is event 4.
    EXPECT_EQ(events[4].value, 1);
}

TEST_F(UInputPadTest, WriteErrorPropagatesAndThePadStaysUsable) {
    auto pad = make();
    sys->error_for = [](const Call& call) { return call.text.starts_with("write") ? EAGAIN : 0; };
    // The failing write is logged and thrown out; with error_for cleared, the same pad must then
    // write the new stick value, 1.0 scaling to 32767.
    expect_fake_error([&] { pad->update(); }, EAGAIN, "write 7 [360 bytes]");

    sys->error_for = [](const Call&) { return 0; };
    pad->set_sticks(1.0, 0.0, 0.0, 0.0);
    EXPECT_EQ(update_and_read(*pad)[0].value, 32767);
}

TEST_F(UInputPadTest, CloseDestroysThenClosesOnlyOnce) {
    auto pad = make();
    const std::size_t created = sys->calls.size();
    pad->close();
    EXPECT_THAT(sys->texts(created), ElementsAre("ioctl 7 0x5502 0", "close 7"));

    // A second close logs nothing, update() after close throws without reaching the fake, and
    // destruction adds no further calls.
    pad->close();
    EXPECT_THROW(pad->update(), std::runtime_error);
    pad.reset();
    EXPECT_THAT(sys->texts(created), ElementsAre("ioctl 7 0x5502 0", "close 7"));
}

TEST_F(UInputPadTest, CloseIgnoresErrorsOfDestroyAndClose) {
    auto pad = make();
    const std::size_t created = sys->calls.size();
    sys->error_for = [](const Call& call) {
        if (call.request == 0x5502) return EIO;
        return call.text.starts_with("close") ? EBADF : 0;
    };
    // Both the 0x5502 ioctl and the close fail; close() swallows both errors and still attempts
    // the close after the failed ioctl.
    EXPECT_NO_THROW(pad->close());
    EXPECT_THAT(sys->texts(created), ElementsAre("ioctl 7 0x5502 0", "close 7"));
}

TEST_F(UInputPadTest, DestroyingAnOpenPadClosesIt) {
    auto pad = make();
    const std::size_t created = sys->calls.size();
    // The destructor logs the same two calls as close().
    pad.reset();
    EXPECT_THAT(sys->texts(created), ElementsAre("ioctl 7 0x5502 0", "close 7"));
}

TEST(RealUInputSyscallsTest, OpenOfAMissingPathRaisesEnoent) {
    const std::string missing = "/nonexistent-drovix-test-dir/uinput";
    // Errors surface as std::system_error carrying errno, with a message that names the call and
    // path.
    RealUInputSyscalls real;
    try {
        real.open(missing);
        ADD_FAILURE() << "open of a missing path succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(ENOENT, std::system_category()));
        EXPECT_THAT(error.what(), HasSubstr("open " + missing));
    }
    // A pad given no syscalls uses the host's and reports the same.
    try {
        UInputGamepad pad(missing);
        ADD_FAILURE() << "pad opened a missing path";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(ENOENT, std::system_category()));
    }
}

// A regular file stands in for the device: it takes writes and refuses ioctls.
TEST(RealUInputSyscallsTest, CallsOnARegularFile) {
    // mkstemp fills in the XXXXXX in place, hence path.data(); its descriptor is closed so
    // real.open opens the file afresh.
    std::string path = ::testing::TempDir() + "drovix-uinput-XXXXXX";
    const int made = ::mkstemp(path.data());
    ASSERT_GE(made, 0);
    ::close(made);

    RealUInputSyscalls real;
    const int fd = real.open(path);
    // open must use write-only, non-blocking mode and set close-on-exec.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_WRONLY | O_NONBLOCK);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    const std::vector<std::byte> payload = {std::byte{1}, std::byte{0}, std::byte{0xFF},
                                            std::byte{42}};
    real.write(fd, payload);

    // A regular file rejects both ioctl forms with ENOTTY; the message must name the ioctl and its
    // hex request.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { real.ioctl_int(fd, uinput::REQ_SET_EVBIT, 1); },
             [&] { real.ioctl_struct(fd, uinput::REQ_DEV_SETUP, payload); }}) {
        try {
            call();
            ADD_FAILURE() << "ioctl on a regular file succeeded";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), std::error_code(ENOTTY, std::system_category()));
            EXPECT_THAT(error.what(), HasSubstr("ioctl 0x"));
        }
    }
    EXPECT_NO_THROW(real.close(fd));
    try {
        // close(-1) must raise EBADF rather than be ignored.
        real.close(-1);
        ADD_FAILURE() << "close of -1 succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(EBADF, std::system_category()));
    }

    // Reads the file back to confirm write() passed the four bytes through unchanged, 0 and 0xFF
    // included.
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> written{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(written, (std::vector<char>{1, 0, static_cast<char>(0xFF), 42}));
    ::unlink(path.c_str());
}

}  // namespace
}  // namespace drovix::gamepad

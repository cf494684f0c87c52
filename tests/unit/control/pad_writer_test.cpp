/*
 * Tests for PadWriter, which on each tick reads the current state from a ControlArbiter, writes it
 * to a gamepad as sticks and buttons, and counts the tick. The clock and the sleep function are
 * injected, so FakeTime and a recording sleep lambda let run() be traced without real waiting. One
 * test uses the real clock and the writer's own thread. SticksOnlyPad stands in for a backend
 * without buttons and can throw, or spend fake time, inside update().
 */
#include "control/pad_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace drovix::control {
namespace {

using gamepad::MockGamepad;
using gamepad::Sticks;

// A pad with sticks only, that can be told to fail and to take time inside update().
class SticksOnlyPad final : public gamepad::Gamepad {
public:
    std::string_view name() const override { return "sticks-only"; }
    void set_sticks(double lx, double ly, double rx, double ry) override { staged = {lx, ly, rx, ry}; }
    void update() override {
        // on_update runs before the failure check, so a test can advance fake time even on ticks
        // that fail.
        if (on_update) on_update();
        if (failing) throw std::runtime_error("device went away");
        // Only successful updates are recorded, so reports shows just what reached the device.
        reports.push_back(staged);
    }
    void close() override {}
    Sticks staged;
    std::vector<Sticks> reports;
    bool failing = false;
    std::function<void()> on_update;
};

struct FakeTime {
    double now = 50.0;
    std::vector<double> deadlines;
    // The returned clock reads now on every call, so changes made to now by the sleep lambda or by
    // on_update are seen by the writer at once.
    core::Clock clock() { return [this] { return now; }; }
};

TEST(PadWriter, ReportsNeutralWithoutWriterAndFailsafeOnDemand) {
    FakeTime t;
    ControlArbiter arbiter(t.clock());
    MockGamepad pad;
    // The sleep function does nothing here, so only tick() and failsafe_now() drive the pad.
    PadWriter writer(pad, arbiter, DEFAULT_HZ, t.clock(), [](double) {});
    EXPECT_TRUE(writer.buttons_supported());
    writer.tick();
    writer.tick();
    // With no controller holding the arbiter, every tick reports centred sticks and no buttons.
    EXPECT_EQ(pad.snapshot(), (std::vector<Sticks>{{0, 0, 0, 0}, {0, 0, 0, 0}}));
    EXPECT_EQ(pad.button_snapshot(), (std::vector<std::uint32_t>{0, 0}));
    // failsafe_now writes the failsafe report at once, and the tick count stays at 2, so it is not
    // counted as a tick.
    writer.failsafe_now();
    EXPECT_EQ(pad.last(), (Sticks{0.0, -1.0, 0.0, 0.0}));
    EXPECT_EQ(pad.last_buttons(), 0u);
    EXPECT_EQ(writer.ticks(), 2u);
}

TEST(PadWriter, CarriesPilotSwitchesAsButtons) {
    FakeTime t;
    ControlArbiter arbiter(t.clock());
    MockGamepad pad;
    PadWriter writer(pad, arbiter, DEFAULT_HZ, t.clock(), [](double) {});
    // c1 must acquire control before apply() takes effect. The packet then gives yaw 0.5 on lx,
    // throttle 0 as ly -1, and switches [1, 2] as buttons 0 and 3 (0b1001).
    arbiter.acquire("c1");
    arbiter.apply("c1", *core::json::parse(R"({"t": 0.0, "y": 0.5, "a": [1, 2]})"));
    writer.tick();
    EXPECT_EQ(pad.last(), (Sticks{0.5, -1.0, 0.0, 0.0}));
    EXPECT_EQ(pad.last_buttons(), 0b1001u);
}

TEST(PadWriter, BackendWithoutButtonsFliesSticksOnly) {
    FakeTime t;
    ControlArbiter arbiter(t.clock());
    SticksOnlyPad pad;
    PadWriter writer(pad, arbiter, DEFAULT_HZ, t.clock(), [](double) {});
    // SticksOnlyPad overrides no button method, and the writer reports no button support while
    // still sending sticks.
    EXPECT_FALSE(writer.buttons_supported());
    writer.tick();
    ASSERT_EQ(pad.reports.size(), 1u);
    EXPECT_EQ(pad.reports[0], (Sticks{0, 0, 0, 0}));
}

TEST(PadWriter, FailingReportsAreRecordedAndNeverStopTheCount) {
    FakeTime t;
    ControlArbiter arbiter(t.clock());
    SticksOnlyPad pad;
    PadWriter writer(pad, arbiter, DEFAULT_HZ, t.clock(), [](double) {});
    EXPECT_TRUE(writer.ok());
    EXPECT_FALSE(writer.last_error());
    pad.failing = true;
    // Each failing tick still counts; ok() turns false and the exception text is kept as
    // last_error.
    writer.tick();
    writer.tick();
    EXPECT_FALSE(writer.ok());
    EXPECT_EQ(writer.last_error(), "device went away");
    EXPECT_EQ(writer.ticks(), 2u);
    pad.failing = false;
    writer.tick();
    EXPECT_TRUE(writer.ok());
    EXPECT_EQ(writer.last_error(), "device went away") << "the old text is kept";
    EXPECT_EQ(writer.ticks(), 3u);
}

TEST(PadWriter, RunKeepsAbsoluteDeadlinesAndRestartsAfterOverrun) {
    FakeTime t;
    ControlArbiter arbiter(t.clock());
    SticksOnlyPad pad;
    PadWriter* self = nullptr;
    // The sleep lambda records each deadline and jumps fake time to it. On the sixth sleep it
    // calls stop(), after which run() returns without another tick.
    PadWriter writer(pad, arbiter, DEFAULT_HZ, t.clock(), [&](double deadline) {
        t.deadlines.push_back(deadline);
        t.now = deadline;
        if (t.deadlines.size() == 6) self->stop();
    });
    self = &writer;
    int tick = 0;
    pad.on_update = [&] {
        ++tick;
        t.now += 0.002;                  // each report takes 2 ms
        if (tick == 3) t.now += 0.015;   // the third overruns its period
    };
    // The expected deadlines imply a 0.01 s period. Tick 1 ends at start+0.002 and sleeps to
    // start+0.01, and tick 2 sleeps to start+0.02. Tick 3 ends at start+0.037, past its start+0.03
    // deadline, so it never sleeps and the schedule restarts from start+0.037.
    const double start = t.now;
    writer.run();
    ASSERT_EQ(t.deadlines.size(), 6u);
    // Time spent in a tick does not push the schedule: deadlines stay start + n*period.
    EXPECT_NEAR(t.deadlines[0], start + 0.01, 1e-9);
    EXPECT_NEAR(t.deadlines[1], start + 0.02, 1e-9);
    // Tick 3 ended at start+0.02+0.017; the next tick ran at once (no sleep) and the
    // schedule restarted from that moment.
    const double restart = start + 0.02 + 0.017;
    EXPECT_NEAR(t.deadlines[2], restart + 0.01, 1e-9);
    EXPECT_NEAR(t.deadlines[3], restart + 0.02, 1e-9);
    EXPECT_EQ(writer.ticks(), 7u);  // the overrun tick slept on no deadline
    // The last report is stop()'s failsafe.
    EXPECT_EQ(pad.reports.back(), (Sticks{0.0, -1.0, 0.0, 0.0}));
}

TEST(PadWriter, StartStopOnItsOwnThread) {
    ControlArbiter arbiter(core::monotonic_seconds);
    MockGamepad pad;
    // Real clock and default sleep at 1000 Hz, so the thread below produces ticks quickly.
    PadWriter writer(pad, arbiter, 1000.0);
    // stop() on a writer that never started still sends one failsafe report.
    writer.stop();  // never started: only the failsafe report
    EXPECT_EQ(pad.count(), 1u);
    EXPECT_EQ(pad.last(), (Sticks{0.0, -1.0, 0.0, 0.0}));

    writer.start();
    EXPECT_TRUE(writer.running());
    try {
        writer.start();
        FAIL() << "a second start must fail";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "pad writer already started");
    }
    // The wait is bounded, so a stuck thread fails the test after 10 seconds instead of hanging
    // it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writer.ticks() < 5 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    EXPECT_GE(writer.ticks(), 5u);
    writer.stop();
    EXPECT_FALSE(writer.running());
    EXPECT_EQ(pad.last(), (Sticks{0.0, -1.0, 0.0, 0.0}));
    EXPECT_EQ(pad.last_buttons(), 0u);
    // A restarted writer reports again, so the count after the second stop() must exceed this one.
    const auto after_stop = pad.count();
    writer.start();  // a stopped writer may start again
    writer.stop();
    EXPECT_GT(pad.count(), after_stop);
}

}  // namespace
}  // namespace drovix::control

/*
 * Tests ControlArbiter, which lets one writer at a time steer the pad: acquire and release pick
 * the writer and report each change through a callback, apply takes JSON packets from that writer
 * only, and status and output show the held state. The fixture's clock lambda returns `now` in
 * seconds, so tests move time by assigning to it. The timings shown are these: an armed writer
 * silent for more than 0.5 s gives FAILSAFE and then NEUTRAL 50 ms later. A handover or release
 * while armed holds FAILSAFE for 50 ms. Arming needs the throttle low.
 */
#include "control/arbiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace drovix::control {
namespace {

using Change = std::pair<std::optional<std::string>, std::optional<std::string>>;

struct ArbiterFixture : ::testing::Test {
    double now = 100.0;
    std::vector<Change> changes;
    // Each writer change is recorded as a (previous, next) pair, with nullopt standing for no
    // writer.
    ControlArbiter arbiter{[this] { return now; }, FAILSAFE_MS,
                           [this](const auto& prev, const auto& next) {
                               changes.emplace_back(prev, next);
                           }};

    bool send(const std::string& id, const std::string& text) {
        // The text must be valid JSON, since the parse result is dereferenced unchecked.
        return arbiter.apply(id, *core::json::parse(text));
    }
    ControlState holds() const { return arbiter.status().state; }
};

// PILOT is what PILOT_PACKET yields: missing sticks default to 0, and a two-entry switch list
// fills the remaining three slots with 0.
const ControlState PILOT(0.4, 0.1, -0.2, 0.3, {1, 1, 0, 0, 0});
const char* const PILOT_PACKET = R"({"t": 0.4, "y": 0.1, "p": -0.2, "r": 0.3, "a": [1, 1]})";

// Arms with the throttle low, then flies PILOT.
void arm_and_fly(ArbiterFixture& f, const std::string& id) {
    // The first packet raises the arm switch with throttle 0.0, which arms; only then does a
    // packet with throttle 0.4 take effect.
    ASSERT_TRUE(f.send(id, R"({"t": 0.0, "a": [1]})"));
    ASSERT_TRUE(f.send(id, PILOT_PACKET));
    ASSERT_EQ(f.holds(), PILOT);
}

TEST_F(ArbiterFixture, FreshArbiterIsNeutralAndIdle) {
    const ArbiterStatus s = arbiter.status();
    EXPECT_EQ(s.state, NEUTRAL);
    EXPECT_FALSE(s.writer);
    EXPECT_TRUE(s.stale);
    EXPECT_EQ(s.packets, 0u);
    const PadOutput out = arbiter.output();
    EXPECT_EQ(out.axes, (Axes{0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(out.mask, 0u);
}

TEST_F(ArbiterFixture, AcquireEvictsAndCallsBack) {
    EXPECT_EQ(arbiter.acquire("c1"), std::nullopt);
    // acquire returns the evicted writer, and re-acquiring by the current writer returns nullopt
    // and fires no callback.
    EXPECT_EQ(arbiter.acquire("c2"), "c1");
    EXPECT_EQ(arbiter.acquire("c2"), std::nullopt);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0], Change(std::nullopt, "c1"));
    EXPECT_EQ(changes[1], Change("c1", "c2"));
    EXPECT_EQ(arbiter.writer(), "c2");

    EXPECT_FALSE(arbiter.release("c1"));
    // Packets from a non-writer are refused and not counted in status().packets.
    EXPECT_FALSE(send("c1", R"({"t": 1})"));
    EXPECT_EQ(changes.size(), 2u);
    EXPECT_EQ(arbiter.status().packets, 0u);

    EXPECT_TRUE(arbiter.release("c2"));
    EXPECT_EQ(changes.back(), Change("c2", std::nullopt));
    EXPECT_FALSE(arbiter.writer());
}

TEST(ArbiterLock, IncomingWriterWaitsForTheCallback) {
    // The callback runs with the lock held: the new writer's first packet, sent from
    // another thread while the callback runs, is applied only after it returns.
    ControlArbiter* self = nullptr;
    std::future<bool> first_packet;
    bool applied_during_callback = true;
    ControlArbiter arbiter([] { return 1.0; }, FAILSAFE_MS, [&](const auto&, const auto& next) {
        // The id is copied into the lambda because `next` is only a reference valid during the
        // callback.
        first_packet = std::async(std::launch::async, [&, id = *next] {
            return self->apply(id, *core::json::parse(R"({"t": 0.0, "a": [1]})"));
        });
        // If apply did not wait for the lock, the 50 ms wait would see the future ready.
        applied_during_callback =
            first_packet.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
    });
    self = &arbiter;
    arbiter.acquire("c1");
    EXPECT_FALSE(applied_during_callback);
    // get() blocks until the packet is applied after acquire returns and releases the lock.
    EXPECT_TRUE(first_packet.get());
    EXPECT_EQ(arbiter.status().packets, 1u);
}

TEST_F(ArbiterFixture, StaleArmedWriterFailsafesThenRelaxes) {
    arbiter.acquire("c1");
    arm_and_fly(*this, "c1");
    const double last = now;
    now = last + 0.5;
    // The staleness bound is inclusive: at exactly 0.5 s the state is still live, at 0.501 s it is
    // FAILSAFE.
    EXPECT_EQ(holds(), PILOT) << "exactly 0.5 s of silence is still live";
    EXPECT_FALSE(arbiter.status().stale);
    now = last + 0.501;
    EXPECT_EQ(holds(), FAILSAFE);
    EXPECT_TRUE(arbiter.status().stale);
    now = last + 0.55;
    EXPECT_EQ(holds(), FAILSAFE) << "50 ms after going stale is still held";
    now = last + 0.551;
    EXPECT_EQ(holds(), NEUTRAL);

    // After the gap, arming needs the throttle low again, without cycling the switch.
    now += 1.0;
    // With the switch up but throttle 0.3 after the gap, the packet is accepted yet leaves the pad
    // disarmed with an empty mask.
    ASSERT_TRUE(send("c1", R"({"t": 0.3, "a": [1]})"));
    EXPECT_EQ(holds(), NEUTRAL) << "applied disarmed";
    EXPECT_EQ(arbiter.output().mask, 0u);
    ASSERT_TRUE(send("c1", R"({"t": 0.0, "a": [1]})"));
    EXPECT_EQ(holds(), ControlState(0.0, 0, 0, 0, {1, 0, 0, 0, 0}));
    EXPECT_EQ(arbiter.output().mask, 1u);
}

TEST_F(ArbiterFixture, HandoverFromArmedWriterHoldsFailsafeFiftyMilliseconds) {
    arbiter.acquire("c1");
    arm_and_fly(*this, "c1");
    now += 0.1;
    const double change = now;
    EXPECT_EQ(arbiter.acquire("c2"), "c1");
    EXPECT_EQ(holds(), FAILSAFE);
    now = change + 0.05;
    EXPECT_EQ(holds(), FAILSAFE);
    now = change + 0.051;
    EXPECT_EQ(holds(), NEUTRAL);
    // The evicted writer's packets are refused even after the hold ends.
    EXPECT_FALSE(send("c1", PILOT_PACKET));
    // The new writer arms from scratch: its first packet with the switch up and throttle
    // high does not arm, and the pad shows NEUTRAL (disarmed rest).
    ASSERT_TRUE(send("c2", PILOT_PACKET));
    EXPECT_EQ(holds(), NEUTRAL);
    ASSERT_TRUE(send("c2", R"({"t": 0.0, "y": 0.2, "a": [1]})"));
    EXPECT_EQ(holds(), ControlState(0.0, 0.2, 0, 0, {1, 0, 0, 0, 0}));
}

TEST_F(ArbiterFixture, NewWriterSampleReplacesHoldOnFirstPacket) {
    arbiter.acquire("c1");
    arm_and_fly(*this, "c1");
    arbiter.acquire("c2");
    // A packet from the new writer ends the FAILSAFE hold at once, without waiting 50 ms; throttle
    // 0.01 is still low enough to arm.
    ASSERT_TRUE(send("c2", R"({"t": 0.01, "a": [1]})"));
    EXPECT_EQ(holds(), ControlState(0.01, 0, 0, 0, {1, 0, 0, 0, 0}));
}

TEST_F(ArbiterFixture, NoHoldWhenStaleLinkAlreadyRelaxed) {
    arbiter.acquire("c1");
    arm_and_fly(*this, "c1");
    now += 2.0;
    ASSERT_EQ(holds(), NEUTRAL);
    // The link had already relaxed to NEUTRAL, so neither acquire nor release brings FAILSAFE
    // back.
    arbiter.acquire("c2");
    EXPECT_EQ(holds(), NEUTRAL);
    arbiter.release("c2");
    EXPECT_EQ(holds(), NEUTRAL);
}

TEST_F(ArbiterFixture, ReleaseOfArmedWriterHoldsFailsafe) {
    arbiter.acquire("c1");
    arm_and_fly(*this, "c1");
    const double change = now;
    arbiter.release("c1");
    EXPECT_EQ(holds(), FAILSAFE);
    EXPECT_TRUE(arbiter.status().stale);
    now = change + 0.051;
    EXPECT_EQ(holds(), NEUTRAL);
}

TEST_F(ArbiterFixture, PilotDisarmIsNeutralAtOnce) {
    arbiter.acquire("c1");
    arm_and_fly(*this, "c1");
    // Lowering the arm switch gives NEUTRAL immediately, with no hold, and later silence keeps it
    // there.
    ASSERT_TRUE(send("c1", R"({"t": 0.7, "a": [0]})"));
    EXPECT_EQ(holds(), NEUTRAL);
    now += 5.0;
    EXPECT_EQ(holds(), NEUTRAL);
    // A writer change while disarmed holds nothing either.
    arbiter.acquire("c2");
    EXPECT_EQ(holds(), NEUTRAL);
}

TEST_F(ArbiterFixture, ArmedWriterWithoutPacketsAfterAcquireIsNeutral) {
    arbiter.acquire("c1");
    EXPECT_EQ(holds(), NEUTRAL);
    EXPECT_TRUE(arbiter.status().stale);
}

TEST_F(ArbiterFixture, OutputTakesSticksAndSwitchesFromOneSample) {
    arbiter.acquire("c1");
    ASSERT_TRUE(send("c1", R"({"t": 0.0, "a": [1, 2, 1, 1, 1]})"));
    // The output takes the sticks and switches from this one packet: throttle 0.75 appears as 0.5
    // next to yaw -0.5, roll 0.5 and pitch 0.25.
    ASSERT_TRUE(send("c1", R"({"t": 0.75, "y": -0.5, "p": 0.25, "r": 0.5, "a": [1, 2, 1, 1, 1]})"));
    const PadOutput out = arbiter.output();
    EXPECT_EQ(out.axes, (Axes{-0.5, 0.5, 0.5, 0.25}));
    EXPECT_EQ(out.mask, 345u);
    EXPECT_EQ(arbiter.status().packets, 2u);
}

}  // namespace
}  // namespace drovix::control

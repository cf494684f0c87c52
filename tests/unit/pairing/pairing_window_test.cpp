/*
 * Drives PairingWindow through an injected clock to pin down its lifecycle. Open sets a deadline,
 * 60 seconds by default. The first redeem before that deadline records the paired client and
 * closes the window. Closing, expiry or redemption each leave a closed_reason that later calls do
 * not overwrite. Expiry has no timer: whichever call first runs at or past the deadline must
 * notice it. A threaded test with a slow real clock checks that concurrent redeems produce exactly
 * one winner.
 */
#include "pairing/pairing_window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <latch>
#include <string>
#include <thread>

namespace drovix::pairing {
namespace {

// The window's clock returns the current value of now, so each test starts at 100.0 and moves time
// only by assigning to it.
struct WindowFixture : ::testing::Test {
    double now = 100.0;
    PairingWindow window{[this] { return now; }};

    // Serialised status, compared as an exact string, so key order and spacing are part of what
    // the tests expect.
    std::string status() { return core::json::dump(window.to_json()); }
};

TEST_F(WindowFixture, FreshWindowIsClosedAndNeverOpened) {
    EXPECT_FALSE(window.is_open());
    EXPECT_EQ(window.seconds_left(), 0);
    EXPECT_EQ(window.paired(), std::nullopt);
    EXPECT_EQ(window.opened_at(), std::nullopt);
    EXPECT_EQ(window.closed_reason(), CLOSED_NEVER_OPENED);
    EXPECT_EQ(status(), R"({"open": false, "seconds_left": 0, "paired": null})");
    EXPECT_FALSE(window.redeem("c1"));
    window.close();
    // Closing a window that was never opened leaves the never-opened reason in place.
    EXPECT_EQ(window.closed_reason(), CLOSED_NEVER_OPENED);
    EXPECT_EQ(window.paired(), std::nullopt);
}

TEST_F(WindowFixture, CountsDownAndExpires) {
    window.open();
    EXPECT_EQ(window.opened_at(), 100.0);
    EXPECT_TRUE(window.is_open());
    EXPECT_EQ(window.closed_reason(), "");
    EXPECT_EQ(window.seconds_left(), 60);
    EXPECT_EQ(status(), R"({"open": true, "seconds_left": 60, "paired": null})");
    // 0.8 seconds remain before the deadline of 160.0.
    now = 159.2;
    EXPECT_EQ(window.seconds_left(), 1);  // rounded up: open never shows 0
    EXPECT_TRUE(window.is_open());
    // The deadline itself already counts as expired: opened at 100.0 plus 60 gives 160.0.
    now = 160.0;
    EXPECT_FALSE(window.is_open());
    EXPECT_EQ(window.seconds_left(), 0);
    EXPECT_EQ(window.closed_reason(), CLOSED_EXPIRED);
    EXPECT_EQ(status(), R"({"open": false, "seconds_left": 0, "paired": null})");
    EXPECT_EQ(window.opened_at(), 100.0);
}

TEST_F(WindowFixture, ExpiryIsNoticedByWhicheverCallComesFirst) {
    // Each call alone, first after the deadline, must see the window expired.
    using Probe = void (*)(PairingWindow&);
    // Each probe runs after the same fresh open(10.0) at 100.0, with the clock exactly at the
    // deadline 110.0; even close("cancelled") must record the expiry first, so the reason reads
    // CLOSED_EXPIRED rather than cancelled.
    const Probe probes[] = {
        [](PairingWindow& w) { EXPECT_FALSE(w.redeem("late")); },
        [](PairingWindow& w) { w.close("cancelled"); },
        [](PairingWindow& w) { EXPECT_FALSE(w.is_open()); },
        [](PairingWindow& w) { EXPECT_EQ(w.seconds_left(), 0); },
        [](PairingWindow& w) { EXPECT_FALSE(w.to_json()["open"].get<bool>()); },
    };
    for (std::size_t i = 0; i < std::size(probes); ++i) {
        SCOPED_TRACE(i);
        now = 100.0;
        window.open(10.0);
        now = 110.0;
        probes[i](window);
        EXPECT_EQ(window.closed_reason(), CLOSED_EXPIRED);
        EXPECT_EQ(window.paired(), std::nullopt);
    }
}

TEST_F(WindowFixture, FirstRedeemPairsAndCloses) {
    window.open();
    now = 130.0;
    EXPECT_TRUE(window.redeem("c3"));
    EXPECT_FALSE(window.is_open());
    EXPECT_EQ(window.seconds_left(), 0);
    EXPECT_EQ(window.paired(), "c3");
    EXPECT_EQ(window.closed_reason(), CLOSED_REDEEMED);
    EXPECT_EQ(status(), R"({"open": false, "seconds_left": 0, "paired": "c3"})");

    EXPECT_FALSE(window.redeem("c4"));
    // Neither a second redeem nor a later close replaces the redemption as the recorded reason.
    window.close("cancelled");
    now = 500.0;  // long past the old deadline: the first reason still stands
    EXPECT_EQ(window.paired(), "c3");
    EXPECT_EQ(window.closed_reason(), CLOSED_REDEEMED);
}

TEST_F(WindowFixture, CloseRecordsItsReason) {
    window.open();
    window.close();
    EXPECT_FALSE(window.is_open());
    EXPECT_EQ(window.closed_reason(), "closed");
    EXPECT_FALSE(window.redeem("c1"));
    window.open();
    window.close("cancelled");
    EXPECT_EQ(window.closed_reason(), "cancelled");
}

TEST_F(WindowFixture, ReopeningWhileOpenRestartsTheFullDuration) {
    window.open();
    now = 150.0;
    window.open();
    // Reopening restarts from the current time, so the deadline moves from 160.0 to 210.0.
    EXPECT_EQ(window.opened_at(), 150.0);
    EXPECT_EQ(window.seconds_left(), 60);
    now = 200.0;  // past the first deadline
    EXPECT_TRUE(window.is_open());
    now = 209.9;
    EXPECT_TRUE(window.is_open());
    now = 210.0;
    EXPECT_FALSE(window.is_open());
    EXPECT_EQ(window.closed_reason(), CLOSED_EXPIRED);
}

TEST_F(WindowFixture, ReopeningAfterRedemptionForgetsThePairing) {
    window.open();
    ASSERT_TRUE(window.redeem("c3"));
    now = 140.0;
    // A 30-second reopen at 140.0 clears both the pairing and the reason, and lets a new client
    // redeem.
    window.open(30.0);
    EXPECT_TRUE(window.is_open());
    EXPECT_EQ(window.paired(), std::nullopt);
    EXPECT_EQ(window.closed_reason(), "");
    EXPECT_EQ(window.seconds_left(), 30);
    EXPECT_TRUE(window.redeem("c5"));
    EXPECT_EQ(window.paired(), "c5");
}

TEST_F(WindowFixture, NonPositiveDurationOpensAnExpiredWindow) {
    // Zero, negative and NaN durations all record the open time but leave the window already
    // expired, so redeem fails at once.
    for (const double duration : {0.0, -5.0, std::nan("")}) {
        window.open(duration);
        EXPECT_EQ(window.opened_at(), 100.0);
        EXPECT_FALSE(window.is_open()) << duration;
        EXPECT_EQ(window.closed_reason(), CLOSED_EXPIRED);
        EXPECT_FALSE(window.redeem("c1"));
    }
}

TEST(WindowRace, ExactlyOneOfTwoRacingRedeemsWins) {
    // Many rounds are run, because a lost race may show up only occasionally.
    for (int round = 0; round < 300; ++round) {
        // A slow clock widens any gap between checking the window and closing it.
        PairingWindow window([] {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            return core::monotonic_seconds();
        });
        window.open();
        // The latch holds both threads until each has arrived, so their redeem calls start
        // together.
        std::latch start(2);
        // Each thread writes only its own element, and the results are read only after both joins.
        bool won[2] = {false, false};
        auto racer = [&](int i) {
            start.arrive_and_wait();
            won[i] = window.redeem(i == 0 ? "a" : "b");
        };
        std::thread a(racer, 0);
        std::thread b(racer, 1);
        a.join();
        b.join();
        ASSERT_NE(won[0], won[1]) << "round " << round;
        ASSERT_EQ(window.paired(), won[0] ? "a" : "b");
        ASSERT_EQ(window.closed_reason(), CLOSED_REDEEMED);
    }
}

}  // namespace
}  // namespace drovix::pairing

#include "server/telemetry.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace drovix::server {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Bytes = std::vector<std::byte>;

// Builds a datagram byte by byte, independent of encode() and of the host's byte order.
Bytes wire(const std::array<float, FIELD_COUNT>& fields) {
    Bytes out;
    for (const float f : fields) {
        const auto bits = std::bit_cast<std::uint32_t>(f);
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(std::byte((bits >> shift) & 0xFF));
        }
    }
    return out;
}

std::array<double, FIELD_COUNT> fields(const TelemetryFrame& f) {
    return {f.timestamp, f.pos[0],    f.pos[1],    f.pos[2],    f.quat[0],
            f.quat[1],   f.quat[2],   f.quat[3],   f.gyro[0],   f.gyro[1],
            f.gyro[2],   f.inputs[0], f.inputs[1], f.inputs[2], f.inputs[3]};
}

const std::array<float, FIELD_COUNT> SAMPLE = {
    12.34f,                           // timestamp
    1.1f,   2.2f,    -3.3f,           // pos x, y, z
    0.1f,   0.2f,    0.3f,    0.9f,   // quat x, y, z, w
    1.234f, -5.678f, 0.005f,          // gyro pitch, roll, yaw
    0.1235f, -0.0004f, 0.5f, -1.0f,   // inputs throttle, yaw, pitch, roll
};

TEST(TelemetryCodec, DecodeReadsEachFieldFromItsOffset) {
    // Distinct values per field, so any swapped or shifted field shows.
    std::array<float, FIELD_COUNT> values{};
    for (std::size_t i = 0; i < FIELD_COUNT; ++i) values[i] = 1.5f + static_cast<float>(i);
    const Bytes bytes = wire(values);

    const auto frame = decode(bytes);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->timestamp, 1.5);
    EXPECT_EQ(frame->pos, (std::array{2.5, 3.5, 4.5}));
    EXPECT_EQ(frame->alt(), 3.5);
    EXPECT_EQ(frame->quat, (std::array{5.5, 6.5, 7.5, 8.5}));
    EXPECT_EQ(frame->gyro, (std::array{9.5, 10.5, 11.5}));
    EXPECT_EQ(frame->inputs, (std::array{12.5, 13.5, 14.5, 15.5}));

    // encode() lays the same frame out identically.
    const auto encoded = encode(*frame);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), bytes);

    // Little-endian on the wire, whatever the host: 1.0f is 00 00 80 3f.
    const std::string one("\x00\x00\x80\x3f", 4);
    const auto from_text = decode(one + std::string(FRAME_BYTES - 4, '\0'));
    ASSERT_TRUE(from_text);
    EXPECT_EQ(from_text->timestamp, 1.0);
}

TEST(TelemetryCodec, RejectsEveryOtherLength) {
    for (const std::size_t len : {0, 1, 4, 56, 59, 61, 64, 120}) {
        SCOPED_TRACE(len);
        const Bytes bytes(len, std::byte{0});
        EXPECT_FALSE(decode(bytes));
        EXPECT_FALSE(decode(std::string(len, '\0')));
    }
}

TEST(TelemetryCodec, NonFiniteValuesAreKept) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const Bytes bytes = wire({std::numeric_limits<float>::quiet_NaN(), inf, -inf});
    const auto frame = decode(bytes);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(std::isnan(frame->timestamp));
    EXPECT_EQ(frame->pos[0], kInf);
    EXPECT_EQ(frame->pos[1], -kInf);
}

TEST(TelemetryCodec, EncodeInvertsDecodeOnArbitraryBytes) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> random_byte(0, 255);
    int nan_fields = 0;
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes(FRAME_BYTES);
        for (auto& b : bytes) b = std::byte(random_byte(rng));
        // Random bytes rarely hit the edges of the format, so force some in: an all-ones
        // exponent (NaN or infinity) in field 0 and an all-zeros one (zero or subnormal) in
        // field 1.
        if (round % 4 == 0) {
            bytes[3] |= std::byte{0x7f};
            bytes[2] |= std::byte{0x80};
        } else if (round % 4 == 1) {
            bytes[7] &= std::byte{0x80};
            bytes[6] &= std::byte{0x7f};
        }

        const auto frame = decode(bytes);
        ASSERT_TRUE(frame);
        const auto encoded = encode(*frame);
        const auto again = decode(std::span<const std::byte>(encoded));
        ASSERT_TRUE(again);

        const auto before = fields(*frame);
        const auto after = fields(*again);
        for (std::size_t i = 0; i < FIELD_COUNT; ++i) {
            // A NaN's payload bits need not survive widening to double; its NaN-ness must.
            if (std::isnan(before[i])) {
                ++nan_fields;
                EXPECT_TRUE(std::isnan(after[i]));
                continue;
            }
            for (std::size_t k = 4 * i; k < 4 * i + 4; ++k) {
                ASSERT_EQ(encoded[k], bytes[k]) << "round " << round << " field " << i;
            }
        }
    }
    EXPECT_GT(nan_fields, 0);
}

TEST(TelemetryCodec, EncodeNarrowsOutOfRangeToInfinity) {
    TelemetryFrame frame{1e300, {-1e300, 0.0, 0.0}, {}, {}, {}};
    const auto back = decode(std::span<const std::byte>(encode(frame)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->timestamp, kInf);
    EXPECT_EQ(back->pos[0], -kInf);
}

TEST(RoundTo, MatchesPythonRound) {
    struct Case {
        double value;
        int places;
        double expected;
    };
    // Expected values are what Python's round(value, places) gives.
    const Case cases[] = {
        {0.10000000149011612, 5, 0.1},  // float32 0.1 widened
        {0.8999999761581421, 5, 0.9},
        {-5.677999973297119, 2, -5.68},
        {2.675, 2, 2.67},  // really 2.67499999...: scaling by 100 first gives 2.68
        {2.55, 1, 2.5},    // really 2.54999...
        {-6.65, 1, -6.7},  // really -6.65000...1
        {0.125, 2, 0.12},  // exact tie: to even
        {0.375, 2, 0.38},
        {2.5, 0, 2.0},
        {3.5, 0, 4.0},
        {1e22, 3, 1e22},
        {5e-324, 5, 0.0},
        {5e-324, 323, 0.0},
        {5e-324, 324, 5e-324},
        {1.5e-323, 323, 1e-323},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " to " << c.places);
        EXPECT_EQ(round_to(c.value, c.places), c.expected);
    }

    const double negative_zero = round_to(-0.0004, 3);
    EXPECT_EQ(negative_zero, 0.0);
    EXPECT_TRUE(std::signbit(negative_zero));

    EXPECT_TRUE(std::isnan(round_to(kNaN, 2)));
    EXPECT_EQ(round_to(kInf, 2), kInf);
    EXPECT_EQ(round_to(-kInf, 2), -kInf);
    EXPECT_THROW(round_to(1.0, -1), std::invalid_argument);
}

struct StoreFixture : ::testing::Test {
    double now = 100.0;
    TelemetryStore store{[this] { return now; }};

    std::optional<TelemetryFrame> feed(const Bytes& bytes) { return store.ingest(bytes); }
    std::string hud() const { return core::json::dump(store.payload()); }
};

// Good frames at `hz` for `seconds`, the first one at the current time.
void fly(StoreFixture& f, double hz, double seconds) {
    const double start = f.now;
    const int count = static_cast<int>(hz * seconds);
    for (int i = 0; i <= count; ++i) {
        f.now = start + i / hz;
        ASSERT_TRUE(f.feed(wire(SAMPLE)));
    }
}

TEST_F(StoreFixture, BeforeAnyFrame) {
    EXPECT_EQ(hud(),
              R"({"ts": null, "alt": 0.0, "q": [0.0, 0.0, 0.0, 1.0], "g": [0.0, 0.0, 0.0], )"
              R"("in": [0.0, 0.0, 0.0, 0.0], "pos": [0.0, 0.0, 0.0], )"
              R"("rate": 0.0, "alive": false})");
    EXPECT_FALSE(store.frame());
    EXPECT_EQ(store.frames(), 0u);
    EXPECT_EQ(store.dropped(), 0u);
    EXPECT_FALSE(store.last_bad_len());
}

TEST_F(StoreFixture, FrameFillsPayloadRoundedPerMember) {
    const auto frame = feed(wire(SAMPLE));
    ASSERT_TRUE(frame);
    EXPECT_EQ(store.frame(), frame);
    EXPECT_EQ(store.frames(), 1u);
    EXPECT_EQ(core::json::dump(store.payload()["q"]), "[0.1, 0.2, 0.3, 0.9]");

    // Values that tell 5 places from 4 or 6 in "q", 2 from 3 in "g", 3 from 2 or 4 in "in".
    auto precise = SAMPLE;
    precise[4] = 0.123456f;
    precise[5] = -0.654321f;
    precise[6] = 0.7071068f;
    precise[7] = 0.0000051f;
    ASSERT_TRUE(feed(wire(precise)));
    // ts, alt and pos unrounded; -0.0004 rounds to -0.0.
    EXPECT_EQ(hud(),
              R"({"ts": 12.34000015258789, "alt": 2.200000047683716, )"
              R"("q": [0.12346, -0.65432, 0.70711, 1e-05], "g": [1.23, -5.68, 0.0], )"
              R"("in": [0.123, -0.0, 0.5, -1.0], )"
              R"("pos": [1.100000023841858, 2.200000047683716, -3.299999952316284], )"
              R"("rate": 0.0, "alive": true})");
}

TEST_F(StoreFixture, WrongLengthIsCountedAndChangesNothingElse) {
    fly(*this, 60.0, 1.0);
    const auto frame = store.frame();
    const double rate = store.rate();
    const std::string before = hud();
    ASSERT_TRUE(store.alive());

    std::uint64_t dropped = 0;
    for (const std::size_t len : {56, 61}) {
        SCOPED_TRACE(len);
        Bytes bytes = wire({7.0f, 7.0f, 7.0f, 7.0f, 7.0f});
        bytes.resize(len, std::byte{0x40});
        EXPECT_FALSE(feed(bytes));
        EXPECT_EQ(store.dropped(), ++dropped);
        EXPECT_EQ(store.last_bad_len(), len);
        EXPECT_EQ(store.frame(), frame);
        EXPECT_EQ(store.frames(), 61u);
        EXPECT_EQ(store.rate(), rate);
        EXPECT_EQ(hud(), before);
    }
}

TEST_F(StoreFixture, RateThenSilence) {
    fly(*this, 60.0, 2.0);  // 121 frames, 100.0 s to 102.0 s
    EXPECT_EQ(store.frames(), 121u);
    EXPECT_NEAR(store.rate(), 60.0, 0.5);
    EXPECT_EQ(store.payload()["rate"], 60.0);
    const double rate = store.rate();

    now = 103.0;  // exactly the timeout since the last frame
    EXPECT_TRUE(store.alive());
    now = std::nextafter(103.0, 200.0);
    EXPECT_FALSE(store.alive());
    now = 110.0;
    EXPECT_EQ(store.rate(), rate);
    const auto payload = store.payload();
    EXPECT_EQ(payload["alive"], false);
    EXPECT_EQ(payload["rate"], 60.0);
    EXPECT_EQ(core::json::dump(payload["q"]), "[0.1, 0.2, 0.3, 0.9]");
}

TEST_F(StoreFixture, GarbageDoesNotKeepTheLinkAlive) {
    const Bytes garbage(59, std::byte{0x3f});
    // Interleaved garbage must not count towards the rate either.
    const double start = now;
    for (int i = 0; i <= 120; ++i) {
        now = start + i / 60.0;
        ASSERT_TRUE(feed(wire(SAMPLE)));
        now += 1.0 / 120.0;
        ASSERT_FALSE(feed(garbage));
    }
    EXPECT_NEAR(store.rate(), 60.0, 0.5);
    const double last_good = start + 2.0;

    for (int i = 1; i <= 90; ++i) {  // garbage at 60/s for 1.5 s
        now = last_good + i / 60.0;
        feed(garbage);
        EXPECT_EQ(store.alive(), now - last_good <= 1.0) << now - last_good;
    }
    EXPECT_EQ(store.dropped(), 121u + 90u);
    EXPECT_EQ(store.last_bad_len(), 59u);
    EXPECT_EQ(store.frames(), 121u);
    EXPECT_EQ(core::json::dump(store.payload()["q"]), "[0.1, 0.2, 0.3, 0.9]");
}

TEST_F(StoreFixture, RateWindowStartsAtConstruction) {
    now = 100.5;
    feed(wire(SAMPLE));  // half a second into the window: too early for a rate
    EXPECT_EQ(store.rate(), 0.0);
    now = 101.0;
    feed(wire(SAMPLE));  // the window closes with 2 frames in 1 s
    EXPECT_EQ(store.rate(), 2.0);
    now = 103.5;
    feed(wire(SAMPLE));  // first frame after a gap: 1 frame over 2.5 s
    EXPECT_EQ(store.rate(), 0.4);
}

TEST(TelemetryStore, AliveTimeoutIsConfigurable) {
    double now = 5.0;
    TelemetryStore store([&now] { return now; }, 0.25);
    EXPECT_FALSE(store.alive());
    ASSERT_TRUE(store.ingest(wire(SAMPLE)));
    now = 5.25;
    EXPECT_TRUE(store.alive());
    now = 5.3;
    EXPECT_FALSE(store.alive());
}

TEST_F(StoreFixture, NonFiniteValuesReachTheHudAsTokens) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    ASSERT_TRUE(feed(wire({nan,                        // timestamp
                           inf, -inf, nan,             // pos
                           nan, inf, -inf, 1.0f,       // quat
                           inf, nan, -inf,             // gyro
                           nan, inf, -inf, 0.5f})));   // inputs
    EXPECT_EQ(hud(),
              R"({"ts": NaN, "alt": -Infinity, "q": [NaN, Infinity, -Infinity, 1.0], )"
              R"("g": [Infinity, NaN, -Infinity], "in": [NaN, Infinity, -Infinity, 0.5], )"
              R"("pos": [Infinity, -Infinity, NaN], "rate": 0.0, "alive": true})");
}

}  // namespace
}  // namespace drovix::server

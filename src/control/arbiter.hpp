#pragma once
// Lets exactly one control connection write to the pad at a time, failsafes the pad on
// every change of writer, and decides what the pad holds when nobody is flying.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "control/control_state.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace drovix::control {

inline constexpr double FAILSAFE_MS = 500.0;
// FAILSAFE is held this long after the companion's own disarm before relaxing to NEUTRAL,
// so the disarm reaches the simulator ahead of the centred throttle that follows it.
inline constexpr double DISARM_HOLD_MS = 50.0;

struct ArbiterStatus {
    ControlState state;                 // what the pad should hold right now
    std::optional<std::string> writer;  // client id holding control
    bool stale;                         // always true without a writer
    std::uint64_t packets;              // applied since construction
};

struct PadOutput {
    Axes axes;
    std::uint32_t mask;
};

class ControlArbiter {
public:
    // Runs with the arbiter's lock held, so the incoming writer's first packet cannot be
    // applied before it returns. It must not call back into the arbiter.
    using WriterChange = std::function<void(const std::optional<std::string>& previous,
                                            const std::optional<std::string>& next)>;

    explicit ControlArbiter(core::Clock clock, double failsafe_ms = FAILSAFE_MS,
                            WriterChange on_writer_change = {});

    // Claim control; returns the evicted writer, or nothing when nobody held control or
    // the caller already did.
    std::optional<std::string> acquire(const std::string& client_id);
    bool release(const std::string& client_id);
    // False (packet untouched) unless client_id is the writer.
    bool apply(const std::string& client_id, const core::json::Value& packet);

    std::optional<std::string> writer() const;
    ArbiterStatus status() const;
    // Sticks and switches of one pad report, from a single status read so a report never
    // mixes one writer's sticks with another's switches. No allocation.
    PadOutput output() const;

private:
    bool stale_locked(double now) const noexcept;
    ControlState rest_locked(double now, bool stale) const noexcept;
    void reset_locked(double now);

    const core::Clock clock_;
    const double failsafe_s_;
    const WriterChange on_writer_change_;

    // Guards every member below. Taken by the event loop (acquire, release, apply,
    // status), the pad-writer thread (output) and the panel's threads (status). Not
    // re-entrant; lock order is this lock, then the pad writer's device lock.
    mutable std::mutex lock_;
    std::optional<std::string> writer_;
    ControlState state_ = FAILSAFE;
    std::optional<double> last_receive_;
    std::optional<double> disarmed_at_;
    std::uint64_t packets_ = 0;
};

}  // namespace drovix::control

#pragma once
// Drives the virtual gamepad at a fixed rate from the arbiter's current output, never on
// packet arrival, and offers an immediate failsafe report for handovers and shutdown.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "control/arbiter.hpp"
#include "core/clock.hpp"
#include "gamepad/gamepad.hpp"

namespace drovix::control {

inline constexpr double DEFAULT_HZ = 100.0;

class PadWriter {
public:
    // Sleeps the calling thread until the given reading of the writer's clock.
    using SleepUntil = std::function<void(double deadline)>;

    // Both gamepad and arbiter are borrowed and must outlive the writer; the writer never
    // closes the gamepad. Without a clock and sleep, the loop runs on CLOCK_MONOTONIC with
    // absolute-deadline sleeps.
    PadWriter(gamepad::Gamepad& pad, const ControlArbiter& arbiter, double hz = DEFAULT_HZ,
              core::Clock clock = {}, SleepUntil sleep_until = {});
    ~PadWriter();
    PadWriter(const PadWriter&) = delete;
    PadWriter& operator=(const PadWriter&) = delete;

    bool buttons_supported() const noexcept { return buttons_ != nullptr; }
    double period() const noexcept { return period_; }

    void tick();
    // One FAILSAFE report on the calling thread; safe from the arbiter's callback.
    void failsafe_now();
    // Blocks, reporting at the rate, until stop() is asked for.
    void run();
    // Runs the loop on a thread named "pad-writer"; throws std::logic_error
    // "pad writer already started" when one is running.
    void start();
    // Ends the loop, then writes one FAILSAFE report. A stopped writer may start again.
    void stop(double timeout = 1.0);
    bool running() const;

    std::uint64_t ticks() const noexcept { return ticks_.load(std::memory_order_relaxed); }
    bool ok() const noexcept { return ok_.load(std::memory_order_relaxed); }
    // Text of the last failed report; kept after later reports succeed.
    std::optional<std::string> last_error() const;

private:
    void report(const Axes& axes, std::uint32_t mask);

    gamepad::Gamepad& pad_;
    gamepad::GamepadButtons* const buttons_;
    const ControlArbiter& arbiter_;
    const double period_;
    const core::Clock clock_;
    const SleepUntil sleep_until_;

    // Makes each report (sticks, buttons, flush) indivisible between the cadence thread and
    // a failsafe from another thread. Taken after the arbiter's lock, never before it.
    std::mutex device_lock_;

    std::atomic<std::uint64_t> ticks_{0};
    std::atomic<bool> ok_{true};
    // Guards last_error_; written by whichever thread reports, read by the status snapshot.
    mutable std::mutex error_lock_;
    std::optional<std::string> last_error_;

    // Guards thread_, loop_done_; start/stop come from the owner's thread.
    mutable std::mutex thread_lock_;
    std::condition_variable loop_done_cv_;
    bool loop_done_ = true;
    std::atomic<bool> stop_requested_{false};
    std::thread thread_;
};

}  // namespace drovix::control

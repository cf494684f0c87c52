#include "control/pad_writer.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <utility>

#include <pthread.h>
#include <sys/prctl.h>

#include "core/log.hpp"

namespace drovix::control {
namespace {

// libstdc++'s sleep_until turns the deadline into a relative sleep, which drifts by the
// time spent converting; an absolute CLOCK_MONOTONIC deadline does not.
void sleep_until_monotonic(double deadline) {
    double whole = 0.0;
    const double frac = std::modf(deadline, &whole);
    timespec ts{static_cast<time_t>(whole), static_cast<long>(frac * 1e9)};
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

PadWriter::PadWriter(gamepad::Gamepad& pad, const ControlArbiter& arbiter, double hz,
                     core::Clock clock, SleepUntil sleep_until)
    : pad_(pad),
      buttons_(gamepad::buttons_of(pad)),
      arbiter_(arbiter),
      period_(1.0 / hz),
      clock_(clock ? std::move(clock) : core::Clock(core::monotonic_seconds)),
      sleep_until_(sleep_until ? std::move(sleep_until) : SleepUntil(sleep_until_monotonic)) {}

PadWriter::~PadWriter() {
    if (running()) stop();
}

void PadWriter::report(const Axes& axes, std::uint32_t mask) {
    std::lock_guard lock(device_lock_);
    try {
        pad_.set_sticks(axes.lx, axes.ly, axes.rx, axes.ry);
        if (buttons_) buttons_->set_buttons(mask);
        pad_.update();
        ok_.store(true, std::memory_order_relaxed);
    } catch (const std::exception& e) {
        ok_.store(false, std::memory_order_relaxed);
        std::lock_guard error_lock(error_lock_);
        last_error_ = e.what();
    } catch (...) {
        ok_.store(false, std::memory_order_relaxed);
        std::lock_guard error_lock(error_lock_);
        last_error_ = "unknown pad error";
    }
}

void PadWriter::tick() {
    // The arbiter's lock is taken and released before the device lock.
    const PadOutput out = arbiter_.output();
    report(out.axes, out.mask);
    ticks_.fetch_add(1, std::memory_order_relaxed);
}

void PadWriter::failsafe_now() {
    report(FAILSAFE.axes(), aux_button_mask(FAILSAFE.aux()));
}

void PadWriter::run() {
    // Deadlines are counted from an anchor (anchor + n periods) so time spent inside a tick
    // never lowers the average rate and no rounding accumulates.
    double anchor = clock_();
    std::uint64_t n = 0;
    while (!stop_requested_.load(std::memory_order_relaxed)) {
        tick();
        const double next = anchor + static_cast<double>(++n) * period_;
        if (next - clock_() > 0.0) {
            sleep_until_(next);
        } else {
            // Overrun: restart the schedule from now, with no burst of catch-up reports.
            anchor = clock_();
            n = 0;
        }
    }
}

void PadWriter::start() {
    std::lock_guard lock(thread_lock_);
    if (thread_.joinable()) throw std::logic_error("pad writer already started");
    stop_requested_.store(false);
    loop_done_ = false;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "pad-writer");
        // The default 50 us timer slack shows up directly as report lateness.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        run();
        std::lock_guard done_lock(thread_lock_);
        loop_done_ = true;
        loop_done_cv_.notify_all();
    });
}

void PadWriter::stop(double timeout) {
    stop_requested_.store(true);
    std::unique_lock lock(thread_lock_);
    if (thread_.joinable()) {
        const bool done = loop_done_cv_.wait_for(lock, std::chrono::duration<double>(timeout),
                                                 [this] { return loop_done_; });
        if (!done) {
            // The thread borrows the pad and the arbiter, so it is never abandoned: a tick
            // stuck in the driver is waited for.
            core::log_line("[pad] the pad writer is slow to stop; waiting for its last report.");
        }
        std::thread thread = std::move(thread_);
        lock.unlock();
        thread.join();
    } else {
        lock.unlock();
    }
    failsafe_now();
}

bool PadWriter::running() const {
    std::lock_guard lock(thread_lock_);
    return thread_.joinable();
}

std::optional<std::string> PadWriter::last_error() const {
    std::lock_guard lock(error_lock_);
    return last_error_;
}

}  // namespace drovix::control

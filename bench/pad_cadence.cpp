// pad_cadence: drives a PadWriter against a pad that timestamps every report, at 100 Hz
// for 1000 ticks, while a bare clock_nanosleep(TIMER_ABSTIME) loop runs in the same
// process at the same time. Only same-run ratios mean anything on a noisy machine.
//   pad_cadence [ticks] [hz]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/prctl.h>

#include "control/arbiter.hpp"
#include "control/pad_writer.hpp"
#include "core/clock.hpp"

namespace {

using namespace drovix;

// Seconds on the monotonic clock. Every value in report is a difference of two of these, so the
// epoch never matters.
double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time used by the calling thread only. This keeps the pad writer's cost and the bare loop's
// cost apart even though both threads run at the same time.
double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Records the time of every update into storage reserved up front, plus the thread CPU
// time at the first and last recorded report.
class StampingPad final : public gamepad::Gamepad, public gamepad::GamepadButtons {
public:
    // Reserving all n stamps up front keeps push_back from reallocating inside update, so no
    // allocation lands between ticks.
    explicit StampingPad(std::size_t n) : limit_(n) { stamps_.reserve(n); }
    std::string_view name() const override { return "stamping"; }
    void set_sticks(double, double, double, double) override {}
    void set_buttons(std::uint32_t) override {}
    // Once done_ is set, later reports are ignored, so stamps holds exactly limit_ entries even
    // though the writer keeps ticking until main calls stop.
    void update() override {
        if (done_.load()) return;
        // The CPU start is read just before the first stamp, so cpu() spans the first report to
        // the last one on the thread that calls update.
        if (stamps_.empty()) cpu_start_ = thread_cpu_s();
        stamps_.push_back(now_s());
        if (stamps_.size() == limit_) {
            cpu_end_ = thread_cpu_s();
            // cpu_end_ is written before the store, so once main's wait sees true it also sees the
            // final CPU reading.
            done_.store(true);
            done_.notify_all();
        }
    }
    void close() override {}
    // Blocks until done_ turns true; if it is already true, it returns at once.
    void wait() { done_.wait(false); }
    const std::vector<double>& stamps() const { return stamps_; }
    double cpu() const { return cpu_end_ - cpu_start_; }

private:
    const std::size_t limit_;
    std::vector<double> stamps_;
    double cpu_start_ = 0, cpu_end_ = 0;
    std::atomic<bool> done_{false};
};

struct Run {
    std::vector<double> stamps;
    double cpu = 0;
};

// The reference cadence. Deadlines are absolute and advance by a fixed step from the first
// reading, so a late wake-up delays only its own tick and does not push back every later one.
Run bare_loop(std::size_t n, double period) {
    pthread_setname_np(pthread_self(), "bare-loop");
    // A timer slack of 1 ns asks the kernel for the tightest wake-ups it will give this thread, so
    // the baseline shows the best the timer can do.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Run run;
    run.stamps.reserve(n);
    const double cpu0 = thread_cpu_s();
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    // The period is converted to whole nanoseconds once; at 100 Hz the step is 10,000,000 ns.
    const long step = static_cast<long>(std::llround(period * 1e9));
    for (std::size_t i = 0; i < n; ++i) {
        run.stamps.push_back(now_s());
        next.tv_nsec += step;
        // Carries nanoseconds into seconds to keep the timespec normalized. A loop is used because
        // a step of 2.5 s (2,500,000,000 ns) needs two carries.
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        // There is no sleep after the last stamp, so the run ends as soon as n stamps exist.
        if (i + 1 < n) clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    run.cpu = thread_cpu_s() - cpu0;
    return run;
}

// Turns consecutive stamps into intervals and measures each interval's absolute error against the
// period. Intervals shorter than half a period are counted as short. A run with fewer than two
// stamps prints nothing.
void report(const char* label, const Run& run, double period) {
    std::vector<double> intervals;
    for (std::size_t i = 1; i < run.stamps.size(); ++i) intervals.push_back(run.stamps[i] - run.stamps[i - 1]);
    if (intervals.empty()) return;
    std::vector<double> errors;
    double sum = 0;
    int bursts = 0;
    for (double iv : intervals) {
        sum += iv;
        errors.push_back(std::fabs(iv - period));
        if (iv < period / 2) ++bursts;
    }
    std::sort(errors.begin(), errors.end());
    // Nearest-rank percentile on the sorted errors, clamped to the last index. With 999 errors,
    // p99 picks index 989.
    auto pct = [&](double p) { return errors[std::min(errors.size() - 1, static_cast<std::size_t>(p * errors.size()))]; };
    double err_sum = 0;
    for (double e : errors) err_sum += e;
    const double mean = sum / intervals.size();
    // A mean of 10.01 ms against a 10 ms period prints +0.1000%. CPU is scaled as seconds per
    // stamp times 1000 ticks, times 1e3 for milliseconds.
    std::printf("%-11s mean interval %.6f ms (%+.4f%%)  error mean %.1f us  p50 %.1f us  p99 %.1f us  max %.1f us  "
                "short intervals %d  cpu %.2f ms per 1000 ticks\n",
                label, mean * 1e3, (mean - period) / period * 100.0, err_sum / errors.size() * 1e6,
                pct(0.50) * 1e6, pct(0.99) * 1e6, errors.back() * 1e6, bursts,
                run.cpu / static_cast<double>(run.stamps.size()) * 1000.0 * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
    // With no arguments the run is 1000 ticks at DEFAULT_HZ.
    const std::size_t ticks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
    const double hz = argc > 2 ? std::strtod(argv[2], nullptr) : control::DEFAULT_HZ;
    const double period = 1.0 / hz;

    control::ControlArbiter arbiter(core::monotonic_seconds);
    StampingPad pad(ticks);
    control::PadWriter writer(pad, arbiter, hz);

    Run bare;
    // The bare loop runs alongside the writer, so both see the same machine load during the same
    // window.
    std::thread bare_thread([&] { bare = bare_loop(ticks, period); });
    writer.start();
    // Main sleeps until the pad has recorded all its ticks, then stops the writer. The bare loop
    // ends on its own after the same number of ticks.
    pad.wait();
    writer.stop();
    bare_thread.join();

    std::printf("pad_cadence: %zu ticks at %.0f Hz\n", ticks, hz);
    report("pad-writer", {pad.stamps(), pad.cpu()}, period);
    report("bare-loop", bare, period);
    return 0;
}

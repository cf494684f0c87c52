#include "control/arbiter.hpp"

#include <utility>

namespace drovix::control {

ControlArbiter::ControlArbiter(core::Clock clock, double failsafe_ms, WriterChange on_writer_change)
    : clock_(std::move(clock)),
      failsafe_s_(failsafe_ms / 1000.0),
      on_writer_change_(std::move(on_writer_change)) {}

bool ControlArbiter::stale_locked(double now) const noexcept {
    if (!writer_ || !last_receive_) return true;
    return now - *last_receive_ > failsafe_s_;
}

ControlState ControlArbiter::rest_locked(double now, bool stale) const noexcept {
    double reference = 0.0;
    if (state_.armed()) {
        if (!stale) return state_;
        if (!last_receive_) return NEUTRAL;
        reference = *last_receive_ + failsafe_s_;  // the moment the link went stale
    } else {
        if (!disarmed_at_) return NEUTRAL;
        reference = *disarmed_at_;
    }
    return now - reference > DISARM_HOLD_MS / 1000.0 ? NEUTRAL : FAILSAFE;
}

void ControlArbiter::reset_locked(double now) {
    // Still presenting an armed aircraft: this reset is the companion's own disarm. A link
    // that already relaxed to NEUTRAL is left alone so the stick is not driven back down.
    if (state_.armed() && rest_locked(now, stale_locked(now)) != NEUTRAL) disarmed_at_ = now;
    state_ = FAILSAFE;
    last_receive_.reset();
}

std::optional<std::string> ControlArbiter::acquire(const std::string& client_id) {
    std::lock_guard lock(lock_);
    if (writer_ == client_id) return std::nullopt;
    const double now = clock_();
    reset_locked(now);  // uses the outgoing writer's staleness
    std::optional<std::string> previous = std::exchange(writer_, client_id);
    if (on_writer_change_) on_writer_change_(previous, writer_);
    return previous;
}

bool ControlArbiter::release(const std::string& client_id) {
    std::lock_guard lock(lock_);
    if (writer_ != client_id) return false;
    const double now = clock_();
    reset_locked(now);
    writer_.reset();
    if (on_writer_change_) on_writer_change_(client_id, std::nullopt);
    return true;
}

bool ControlArbiter::apply(const std::string& client_id, const core::json::Value& packet) {
    std::lock_guard lock(lock_);
    if (writer_ != client_id) return false;
    const double now = clock_();
    // After a stale gap or a writer change, arming needs the throttle low again.
    const ControlState& previous = stale_locked(now) ? FAILSAFE : state_;
    state_ = ControlState::from_packet(packet).arm_gated(previous);
    if (state_.armed()) disarmed_at_.reset();
    last_receive_ = now;
    ++packets_;
    return true;
}

std::optional<std::string> ControlArbiter::writer() const {
    std::lock_guard lock(lock_);
    return writer_;
}

ArbiterStatus ControlArbiter::status() const {
    std::lock_guard lock(lock_);
    const double now = clock_();
    const bool stale = stale_locked(now);
    return {rest_locked(now, stale), writer_, stale, packets_};
}

PadOutput ControlArbiter::output() const {
    ControlState state;
    {
        std::lock_guard lock(lock_);
        const double now = clock_();
        state = rest_locked(now, stale_locked(now));
    }
    return {state.axes(), aux_button_mask(state.aux())};
}

}  // namespace drovix::control

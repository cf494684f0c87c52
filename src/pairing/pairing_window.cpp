/*
 * Keeps the window's state behind one mutex and judges expiry lazily, with no timer. Every public
 * call except open reads the clock under the lock and calls observe_locked, which turns a passed
 * deadline into a recorded "expired" close. record_close_locked is the only place a close is
 * written, and once expires_at_ is empty it does nothing, so whichever of expiry, redeem or close
 * comes first fixes reason_. open is the only way back to an open window and forgets the last
 * pairing.
 */
#include "pairing/pairing_window.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace drovix::pairing {

PairingWindow::PairingWindow(core::Clock clock) : clock_(std::move(clock)) {}

bool PairingWindow::observe_locked(double now) const {
    if (!expires_at_) return false;
    // At exactly the deadline the window already counts as closed.
    if (now >= *expires_at_) {
        record_close_locked(CLOSED_EXPIRED);
        return false;
    }
    return true;
}

void PairingWindow::record_close_locked(std::string_view reason) const {
    if (!expires_at_) return;  // already closed: keep the first reason
    expires_at_.reset();
    reason_ = reason;
}

void PairingWindow::open(double duration) {
    const double now = clock_();
    std::lock_guard lock(lock_);
    opened_at_ = now;
    paired_.reset();
    if (!(duration > 0.0)) {  // also NaN, which would otherwise never expire
        expires_at_.reset();
        reason_ = CLOSED_EXPIRED;
        return;
    }
    expires_at_ = now + duration;
    reason_.clear();
}

void PairingWindow::close(std::string reason) {
    std::lock_guard lock(lock_);
    // A window whose deadline has already passed closed by expiring, whatever the caller says.
    if (observe_locked(clock_())) record_close_locked(reason);
}

bool PairingWindow::redeem(const std::string& client_id) {
    std::lock_guard lock(lock_);
    if (!observe_locked(clock_())) return false;
    // Recorded before the close, in the same locked step, so a later paired() sees the winner.
    paired_ = client_id;
    record_close_locked(CLOSED_REDEEMED);
    return true;
}

bool PairingWindow::is_open() const {
    std::lock_guard lock(lock_);
    return observe_locked(clock_());
}

namespace {

long ceil_seconds(double seconds) {
    const double up = std::ceil(seconds);
    constexpr long kMax = std::numeric_limits<long>::max();
    // Rounds up, so 0.2 seconds left shows as 1; huge or infinite values are clamped to the
    // largest long.
    return up >= static_cast<double>(kMax) ? kMax : static_cast<long>(up);
}

}  // namespace

long PairingWindow::seconds_left() const {
    std::lock_guard lock(lock_);
    const double now = clock_();
    return observe_locked(now) ? ceil_seconds(*expires_at_ - now) : 0;
}

std::optional<std::string> PairingWindow::paired() const {
    std::lock_guard lock(lock_);
    return paired_;
}

std::optional<double> PairingWindow::opened_at() const {
    std::lock_guard lock(lock_);
    return opened_at_;
}

std::string PairingWindow::closed_reason() const {
    std::lock_guard lock(lock_);
    // Called for its effect: a deadline that passed since the last call is recorded as "expired"
    // before the reason is read.
    observe_locked(clock_());
    return reason_;
}

core::json::Value PairingWindow::to_json() const {
    std::lock_guard lock(lock_);
    const double now = clock_();
    const bool open = observe_locked(now);
    core::json::Value out = core::json::Value::object();
    out["open"] = open;
    out["seconds_left"] = open ? ceil_seconds(*expires_at_ - now) : 0L;
    out["paired"] = paired_ ? core::json::Value(*paired_) : core::json::Value(nullptr);
    return out;
}

}  // namespace drovix::pairing

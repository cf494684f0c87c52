#pragma once
// The one-tap pairing window: for a short while after the user asks for it, the first phone
// to ask is paired without typing a code. It closes on its own when that happens, when the
// time runs out, or when the user cancels.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace drovix::pairing {

inline constexpr double PAIRING_WINDOW_S = 60.0;
inline constexpr std::string_view CLOSED_REDEEMED = "redeemed";
inline constexpr std::string_view CLOSED_EXPIRED = "expired";
inline constexpr std::string_view CLOSED_NEVER_OPENED = "never opened";

class PairingWindow {
public:
    explicit PairingWindow(core::Clock clock = core::monotonic_seconds);

    // Opens for `duration` seconds from now and forgets the last pairing. Opening an open
    // window restarts the full duration. A duration that is not positive opens a window
    // that has already expired.
    void open(double duration = PAIRING_WINDOW_S);
    // Closes with `reason`, unless already closed: the first reason a window closed for is
    // the one that sticks.
    void close(std::string reason = "closed");
    // Pairs client_id and closes, in one step so that exactly one of many racing callers
    // wins. False, and nothing changes, when the window is closed.
    bool redeem(const std::string& client_id);

    bool is_open() const;
    // Whole seconds left, rounded up so an open window never shows 0; 0 when closed.
    long seconds_left() const;
    // Who redeemed the window since it was last opened.
    std::optional<std::string> paired() const;
    std::optional<double> opened_at() const;
    // Why the window last closed; empty while open.
    std::string closed_reason() const;
    // {"open": bool, "seconds_left": int, "paired": text or null}, all from one moment.
    core::json::Value to_json() const;

private:
    bool observe_locked(double now) const;
    void record_close_locked(std::string_view reason) const;

    const core::Clock clock_;

    // Guards every member below; held for the whole of each public call. The clock is read
    // under it (except in open) so each call is judged at the moment it takes effect: a
    // redeem that waited on the lock past the deadline fails. Not re-entrant.
    mutable std::mutex lock_;
    std::optional<double> opened_at_;
    // Deadline of the open window; nullopt while closed. Mutable because noticing the
    // deadline has passed, in a query, records the close.
    mutable std::optional<double> expires_at_;
    std::optional<std::string> paired_;
    mutable std::string reason_{CLOSED_NEVER_OPENED};
};

}  // namespace drovix::pairing

#pragma once
// Monotonic time as seconds in a double: the one clock every timed component takes,
// so that tests can drive time by injecting their own function.
#include <functional>

namespace drovix::core {

using Clock = std::function<double()>;

// Seconds on the process's monotonic clock (CLOCK_MONOTONIC); never goes backwards.
double monotonic_seconds() noexcept;

}  // namespace drovix::core

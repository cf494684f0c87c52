/*
 * Monotonic seconds from std::chrono::steady_clock, counted from its epoch as a double.
 */
#include "core/clock.hpp"

#include <chrono>

namespace drovix::core {

double monotonic_seconds() noexcept {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace drovix::core

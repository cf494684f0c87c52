#pragma once
// Log lines for the pilot: each one goes to standard output whole and is flushed at once,
// so lines from different threads never interleave and a packaged build's log file is
// complete up to the last line even after a hard kill.
#include <string_view>

namespace drovix::core {

void log_line(std::string_view line);

}  // namespace drovix::core

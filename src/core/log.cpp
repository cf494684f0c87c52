#include "core/log.hpp"

#include <cstdio>
#include <mutex>

namespace drovix::core {

void log_line(std::string_view line) {
    // Guards stdout so that one line is written and flushed as a unit; any thread.
    static std::mutex out_lock;
    std::lock_guard lock(out_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace drovix::core

#include "util/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
// One switch shared by every engine, which any thread may flip while others
// run. It orders nothing else, so relaxed accesses are enough: a message
// that starts as the switch flips may print or not.
std::atomic<bool> g_log_enabled{true};
}  // namespace

extern "C" {

void nq_log(const char *format, ...) {
    if (!g_log_enabled.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

void nq_log_enable(void) { g_log_enabled.store(true, std::memory_order_relaxed); }

void nq_log_disable(void) { g_log_enabled.store(false, std::memory_order_relaxed); }

}  // extern "C"

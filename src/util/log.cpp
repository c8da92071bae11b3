#include "util/log.h"

#include <cstdarg>
#include <cstdio>

namespace {
// One byte shared by every engine; unsynchronised by design.
unsigned char g_log_enabled = 1;
}  // namespace

extern "C" {

void nq_log(const char *format, ...) {
    if (!g_log_enabled) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
}

void nq_log_enable(void) { g_log_enabled = 1; }

void nq_log_disable(void) { g_log_enabled = 0; }

}  // extern "C"

// Process-wide logging switch and its printer.
#ifndef NQ_UTIL_LOG_H
#define NQ_UTIL_LOG_H

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

// Prints to standard output while logging is on; adds no prefix, newline or flush.
void nq_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Error messages are wrapped in these terminal colour escapes.
#define NQ_LOG_RED "\x1b[31m"
#define NQ_LOG_GREEN "\x1b[32m"
#define NQ_LOG_RESET "\x1b[0m"

#ifdef __cplusplus
}
#endif

#endif

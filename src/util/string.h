// String helpers; every string handed out is released with free().
#ifndef NQ_UTIL_STRING_H
#define NQ_UTIL_STRING_H

#include <stdarg.h>

#include "nq_quintra.h"

#ifdef __cplusplus
extern "C" {
#endif

char *nq_string_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same over an argument list, which it leaves unused (it works on a copy).
char *nq_string_vformat(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
char *nq_string_concatenate(const char *first, const char *second);
int nq_string_starts_with(const char *text, const char *prefix);
// Next token of *cursor up to separator (or the end) in a new string; *token is
// NULL once the cursor stands at the terminator.
nq_status_t nq_string_split(const char **cursor, char separator, char **token);

#ifdef __cplusplus
}
#endif

#endif

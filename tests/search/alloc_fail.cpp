/*
 * Replaces malloc, calloc and realloc through the linker's __wrap_ and __real_ names, so every
 * call passes through fail_now. fail_now counts each call and, once armed, fails exactly one of
 * them.
 */
#include "alloc_fail.h"

#include <cstddef>

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
}

namespace {
int64_t countdown = -1;  // allocations to let through; -1 when disarmed
bool failure_happened = false;
int64_t calls = 0;

// countdown counts the calls still allowed, and the failing call leaves it at -1 so that later
// calls succeed. For example, fail_after(1) passes one call and fails the next.
bool fail_now() {
    ++calls;
    if (countdown < 0) return false;
    if (countdown-- > 0) return false;
    failure_happened = true;
    return true;
}
}  // namespace

extern "C" {
void *__wrap_malloc(size_t size) { return fail_now() ? nullptr : __real_malloc(size); }
void *__wrap_calloc(size_t count, size_t size) { return fail_now() ? nullptr : __real_calloc(count, size); }
void *__wrap_realloc(void *block, size_t size) { return fail_now() ? nullptr : __real_realloc(block, size); }
}

namespace allocfail {

void fail_after(int64_t skip) {
    countdown = skip;
    failure_happened = false;
}

void disarm() { countdown = -1; }

bool fired() { return failure_happened; }

int64_t count() { return calls; }

}  // namespace allocfail

// Allocation failures on demand for the search tests. The test binary is
// linked with --wrap for malloc, calloc and realloc, so every allocation the
// library makes passes through a counter; armed, the counter makes one chosen
// allocation fail. Allocations inside shared libraries (the C++ runtime, libc
// itself) are not counted.
#ifndef NQ_TESTS_SEARCH_ALLOC_FAIL_H
#define NQ_TESTS_SEARCH_ALLOC_FAIL_H

#include <cstdint>

namespace allocfail {

// The allocation `skip` calls from now fails (0: the next one); later ones
// succeed again.
void fail_after(int64_t skip);
// No allocation fails.
void disarm();
// Whether the armed failure has happened since fail_after.
bool fired();
// Allocations counted since the process started, failed ones included.
int64_t count();

// Runs `op` with the n-th allocation failing, for n = 0, 1, ... until a run
// completes without reaching its failing allocation; `check(failed)` runs
// after each, told whether the allocation failed. Returns the number of runs
// that met a failure.
template <class Op, class Check>
int64_t each_failure(Op op, Check check) {
    for (int64_t n = 0;; ++n) {
        fail_after(n);
        op();
        const bool failed = fired();
        disarm();
        check(failed);
        if (!failed) return n;
    }
}

}  // namespace allocfail

#endif

// CPU features, detected once; hot kernels pick their vector twin from these.
#ifndef NQ_UTIL_CPU_H
#define NQ_UTIL_CPU_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when the CPU and the OS support AVX2 (and the library was built for x86-64).
bool nq_cpu_has_avx2(void);

#ifdef __cplusplus
}
#endif

#endif

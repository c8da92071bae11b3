// Instruction sets and kernel choice. Every hot kernel keeps its scalar form
// as the reference and has a table of implementations, one entry per level
// below (scalar first); the level is detected once per process, and each
// kernel takes its entry from its table once, on first use. Callers never
// know which one ran: every twin equals the scalar form bit for bit.
#ifndef NQ_UTIL_CPU_H
#define NQ_UTIL_CPU_H

#ifdef __cplusplus
extern "C" {
#endif

// Each level includes the ones below it.
typedef enum nq_cpu_level_t {
    NQ_CPU_SCALAR = 0,   // plain code, any processor
    NQ_CPU_AVX2 = 1,     // x86-64 with AVX2 and FMA, and an OS that saves the YMM registers
    NQ_CPU_AVXVNNI = 2,  // AVX2 plus the VEX-coded AVX-VNNI dot products
} nq_cpu_level_t;

#define NQ_CPU_NUM_LEVELS 3

// The highest level that the processor and the operating system support,
// read once from cpuid and xgetbv.
nq_cpu_level_t nq_cpu_detected_level(void);

// The level the kernels use: the detected one, or NQ_CPU_SCALAR when the
// library was built with -DNQ_FORCE_SCALAR=ON or the environment variable
// NQ_FORCE_SCALAR holds a value other than "" and "0" when the level is first
// asked for. Fixed for the life of the process.
nq_cpu_level_t nq_cpu_level(void);

#ifdef __cplusplus
}

namespace nq {

// A kernel's implementation for `level` from its table (one entry per level,
// scalar first, never null); a null entry means the level has no twin of its
// own and the one below serves.
template <class Kernel>
Kernel pick_kernel(const Kernel (&table)[NQ_CPU_NUM_LEVELS], nq_cpu_level_t level = nq_cpu_level()) {
    for (int l = level; l > NQ_CPU_SCALAR; --l) {
        if (table[l] != nullptr) return table[l];
    }
    return table[NQ_CPU_SCALAR];
}

}  // namespace nq
#endif

#endif

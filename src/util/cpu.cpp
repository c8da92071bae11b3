#include "util/cpu.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {

#if defined(__x86_64__) || defined(__i386__)

bool bit(uint32_t word, int n) { return ((word >> n) & 1u) != 0; }

// The register state the OS saves on a context switch (XCR0). The xgetbv
// instruction is spelled out so that no target option is needed here.
uint64_t enabled_state() {
    uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

// Straight from cpuid: compilers' own feature tests do not all know AVX-VNNI.
nq_cpu_level_t detect() {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0, nullptr) < 7) return NQ_CPU_SCALAR;
    __cpuid(1, eax, ebx, ecx, edx);
    const bool fma = bit(ecx, 12), osxsave = bit(ecx, 27), avx = bit(ecx, 28);
    // Bits 1 and 2 of XCR0: the OS saves the XMM and the upper YMM halves.
    if (!fma || !osxsave || !avx || (enabled_state() & 6) != 6) return NQ_CPU_SCALAR;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    if (!bit(ebx, 5)) return NQ_CPU_SCALAR;  // AVX2
    const uint32_t last_subleaf = eax;
    if (last_subleaf < 1) return NQ_CPU_AVX2;
    __cpuid_count(7, 1, eax, ebx, ecx, edx);
    return bit(eax, 4) ? NQ_CPU_AVXVNNI : NQ_CPU_AVX2;
}

#else

nq_cpu_level_t detect() { return NQ_CPU_SCALAR; }

#endif

bool scalar_forced() {
#ifdef NQ_FORCE_SCALAR
    return true;
#else
    const char *value = std::getenv("NQ_FORCE_SCALAR");
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
#endif
}

}  // namespace

extern "C" {

nq_cpu_level_t nq_cpu_detected_level(void) {
    static const nq_cpu_level_t level = detect();
    return level;
}

nq_cpu_level_t nq_cpu_level(void) {
    static const nq_cpu_level_t level = scalar_forced() ? NQ_CPU_SCALAR : nq_cpu_detected_level();
    return level;
}

}  // extern "C"

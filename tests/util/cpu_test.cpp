/*
 * Checks CPU feature detection and kernel selection. The detected level is compared with the
 * compiler's own feature tests where they exist, the effective level with the two forcing
 * switches, and pick_kernel with small tables of empty functions indexed by level.
 */
#include "util/cpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// The compiler's own feature tests, where it has them, are a second opinion
// on the cpuid bits. (They cannot tell whether the OS saves the YMM state,
// which any system that runs these tests does.)
TEST(Cpu, DetectedLevelAgreesWithTheCompilersFeatureTests) {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__)
    __builtin_cpu_init();
    // The AVX2 level needs FMA as well as AVX2, and the AVX-VNNI level needs both of those plus
    // avxvnni.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    EXPECT_EQ(nq_cpu_detected_level() >= NQ_CPU_AVX2, avx2);
    EXPECT_EQ(nq_cpu_detected_level() >= NQ_CPU_AVXVNNI, avx2 && __builtin_cpu_supports("avxvnni"));
#else
    GTEST_SKIP() << "no compiler feature tests to compare with";
#endif
}

TEST(Cpu, KernelsUseTheDetectedLevelUnlessScalarIsForced) {
    const char *value = std::getenv("NQ_FORCE_SCALAR");
    // The environment value forces scalar unless it is unset, empty or exactly 0.
    bool forced = value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
#ifdef NQ_FORCE_SCALAR
    // A build-time macro of the same name forces scalar whatever the environment says.
    forced = true;
#endif
    EXPECT_EQ(nq_cpu_level(), forced ? NQ_CPU_SCALAR : nq_cpu_detected_level());
}

void scalar_kernel() {}
void avx2_kernel() {}
void avxvnni_kernel() {}

TEST(Cpu, PickKernelFallsBackToTheLevelBelow) {
    using Kernel = void (*)();
    const Kernel full[NQ_CPU_NUM_LEVELS] = {scalar_kernel, avx2_kernel, avxvnni_kernel};
    // A null entry means no kernel at that level; pick_kernel then steps down to the nearest lower
    // level that has one, as the expected results show.
    const Kernel no_vnni[NQ_CPU_NUM_LEVELS] = {scalar_kernel, avx2_kernel, nullptr};
    const Kernel scalar_only[NQ_CPU_NUM_LEVELS] = {scalar_kernel, nullptr, nullptr};
    const struct {
        const Kernel (*table)[NQ_CPU_NUM_LEVELS];
        nq_cpu_level_t level;
        Kernel expected;
    } cases[] = {
        {&full, NQ_CPU_SCALAR, scalar_kernel},         {&full, NQ_CPU_AVX2, avx2_kernel},
        {&full, NQ_CPU_AVXVNNI, avxvnni_kernel},       {&no_vnni, NQ_CPU_AVXVNNI, avx2_kernel},
        {&scalar_only, NQ_CPU_AVXVNNI, scalar_kernel}, {&scalar_only, NQ_CPU_AVX2, scalar_kernel},
    };
    for (const auto &c : cases) EXPECT_EQ(nq::pick_kernel(*c.table, c.level), c.expected) << c.level;
}

}  // namespace

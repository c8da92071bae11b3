#include "acoustic/softmax.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "util/cpu.h"

namespace {

using Process = void (*)(const nq_softmax_t *, const int16_t *, int32_t *);

// Every implementation this CPU can run; the scalar one first.
std::vector<Process> kernels() {
    std::vector<Process> all = {nq_softmax_process_scalar, nq_softmax_process};
    if (nq_cpu_detected_level() >= NQ_CPU_AVX2) all.push_back(nq_softmax_process_avx2);
    return all;
}

std::vector<int32_t> softmax_of(Process process, const std::vector<int16_t> &logits) {
    nq_softmax_t *softmax = nullptr;
    EXPECT_EQ(nq_softmax_init(0, static_cast<int32_t>(logits.size()), &softmax), NQ_STATUS_SUCCESS);
    std::vector<int32_t> p(logits.size(), -1);
    process(softmax, logits.data(), p.data());
    nq_softmax_delete(softmax);
    return p;
}

TEST(Softmax, KnownValues) {
    struct Case {
        std::vector<int16_t> logits;
        std::vector<int32_t> expected;
    } cases[] = {
        {{0}, {2147483645}},
        {{-5000}, {2147483645}},  // only differences count
        {{7, 7}, {1073741824, 1073741824}},
        {{3, 3, 3, 3}, {536870912, 536870912, 536870912, 536870912}},
        {{0, -1024}, {1569936343, 577547305}},
        {{-1024, 0}, {577547305, 1569936343}},
        {{0, -32768}, {2147483406, 242}},
        {{32767, -32768}, {2147483406, 242}},  // the difference saturates
        // Eight and more, so that the vector paths see them in their lanes.
        {{0, -1024, 0, -32768, -32768, 0, -32768, -1024, 0},
         {453461324, 166819098, 453461324, 51, 51, 453461324, 51, 166819098, 453461324}},
    };
    for (Process process : kernels()) {
        for (const auto &c : cases) EXPECT_EQ(softmax_of(process, c.logits), c.expected) << "first logit " << c.logits[0];
    }
}

// Sizes around the vector width and a wide layer; logits spread over the
// whole range (differences past 32768 saturate), over a few decades, and
// all equal.
TEST(Softmax, VectorEqualsScalarOnRandomLogits) {
    if (kernels().size() < 3) GTEST_SKIP() << "no vector path on this CPU";
    std::mt19937 rng(2203);
    for (int32_t n : {1, 7, 8, 9, 15, 16, 17, 40, 63, 1000, 100003}) {
        for (int32_t spread : {0, 3000, 20000, 65535}) {
            std::uniform_int_distribution<int32_t> logit(-32768, -32768 + spread);
            std::vector<int16_t> logits(static_cast<size_t>(n));
            for (int16_t &v : logits) v = static_cast<int16_t>(logit(rng));
            const std::vector<int32_t> expected = softmax_of(nq_softmax_process_scalar, logits);
            EXPECT_EQ(softmax_of(nq_softmax_process_avx2, logits), expected) << n << " spread " << spread;
        }
    }
}

}  // namespace

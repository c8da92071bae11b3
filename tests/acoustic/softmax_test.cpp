#include "acoustic/softmax.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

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
    };
    for (const auto &c : cases) {
        nq_softmax_t *softmax = nullptr;
        ASSERT_EQ(nq_softmax_init(0, static_cast<int32_t>(c.logits.size()), &softmax), NQ_STATUS_SUCCESS);
        std::vector<int32_t> p(c.logits.size(), -1);
        nq_softmax_process(softmax, c.logits.data(), p.data());
        EXPECT_EQ(p, c.expected) << "first logit " << c.logits[0];
        nq_softmax_delete(softmax);
    }
}

}  // namespace

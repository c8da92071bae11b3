// The shared model fixtures read back through the three block readers, one
// block after the other, as the graph loader reads a graph section.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/model.h"
#include "lm_test_util.h"

namespace {

using nq_test::Bytes;

TEST(ModelFixture, GraphSectionHoldsTheThreeBlocksInOrder) {
    const nq_test::GraphModel model = nq_test::small_graph_model();
    const Bytes section = nq_test::graph_section(model);
    // A heap copy sized exactly to the section, so any read past its end is seen.
    const nq_test::Exact exact(section);
    // One cursor runs through all three readers, each starting where the previous one stopped.
    const uint8_t *cursor = exact.data.get();

    nq_lexicon_t *raw_lexicon = nullptr;
    ASSERT_EQ(nq_lexicon_deserialize(&cursor, &raw_lexicon), NQ_STATUS_SUCCESS);
    const nq_test::Lexicon lexicon(raw_lexicon);
    EXPECT_EQ(nq_test::words_of(lexicon.get()), model.words);

    nq_dict_t *raw_dict = nullptr;
    // The dictionary block is read against the lexicon just built from the same section.
    ASSERT_EQ(nq_dict_deserialize(lexicon.get(), &cursor, &raw_dict), NQ_STATUS_SUCCESS);
    const nq_test::Dict dict(raw_dict);
    EXPECT_EQ(nq_dict_phoneme_set_size(dict.get()), 3);
    // The block gives a word's pronunciations in its trie's order, not the text's.
    const std::vector<std::vector<std::vector<int32_t>>> expected = {{{1, 2}}, {{2, 1}}, {{1, 3}, {3}}};
    for (int32_t word = 0; word < 3; ++word) {
        std::vector<std::vector<int32_t>> got;
        for (int32_t k = 0; k < nq_dict_num_pronunciations(dict.get(), word); ++k) {
            int32_t length = 0;
            const int32_t *ids = nullptr;
            nq_dict_pronunciation(dict.get(), word, k, &length, &ids);
            got.emplace_back(ids, ids + length);
        }
        // Sorted before comparing because the block's order follows its trie, so expected lists
        // each word's pronunciations already sorted.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected[word]) << word;
    }

    nq_mgram_t *raw_mgram = nullptr;
    ASSERT_EQ(nq_mgram_deserialize(&cursor, &raw_mgram), NQ_STATUS_SUCCESS);
    const nq_test::Mgram mgram(raw_mgram);
    // After the third block the cursor sits exactly at the section's end: nothing is left over and
    // nothing is overread.
    EXPECT_EQ(cursor, exact.data.get() + section.size());
    ASSERT_EQ(nq_mgram_size(mgram.get()), static_cast<int32_t>(model.lm.size()));
    // Starts at 1, so the root's entry in model.lm is not compared.
    for (int32_t i = 1; i < nq_mgram_size(mgram.get()); ++i) {
        EXPECT_EQ(nq_mgram_word(mgram.get(), i), model.lm[i].word) << i;
        EXPECT_EQ(nq_mgram_forward(mgram.get(), i), model.lm[i].cost) << i;
        EXPECT_EQ(nq_mgram_backoff(mgram.get(), i), model.lm[i].backoff) << i;
    }
    const int32_t ab_ba[] = {0, 1};
    // Words 0 then 1 lead to node 2, and that two-word path also gives order 2.
    EXPECT_EQ(nq_mgram_index(mgram.get(), ab_ba, 2), 2);
    EXPECT_EQ(nq_mgram_order(mgram.get()), 2);
}

}  // namespace

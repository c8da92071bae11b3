/*
 * Tests the m-gram block reader, writer and queries against a 30-byte example block and against
 * blocks made by nq_test::build_block. The example has four nodes: the root, a, a b, and b. Blocks
 * are read through read_exact from a heap copy sized to the block, and written back through write,
 * so one round trip checks both directions. On success the reader must advance the cursor by
 * exactly the header's total. On failure it must leave the cursor where it was and set the output
 * to null. Fixture tests then read the example once per test and check lookups, back-off targets,
 * costs, saving and loading by path, and the dot drawing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lm/mgram.h"
#include "lm_test_util.h"

namespace {

using nq_test::Bytes;
using nq_test::Exact;
using nq_test::get_i32;
using nq_test::put_i32;
using nq_test::ScratchFile;

using nq_test::build_block;
using nq_test::random_tree;
using Node = nq_test::BlockNode;
// The header is 16 bytes of four 32-bit fields: total bytes, nodes, leaves and word bits. Next
// come a 32-bit word of packed word fields, a word of shape, one forward byte per node, and one
// back-off byte per node with children. For the example that is 16 + 4 + 4 + 4 + 2 = 30 bytes.
const Bytes &kExample = nq_test::kLmExample;

using Model = nq_test::Mgram;

// Reads a block from a heap copy of exactly its bytes, so that the sanitizer
// sees any read past them.
nq_status_t read_exact(const Bytes &block, Model *out) {
    const Exact copy(block);
    const uint8_t *cursor = copy.data.get();
    // A non-null marker, so a failed read is seen to set the output to null rather than leave it
    // as it was.
    nq_mgram_t *m = reinterpret_cast<nq_mgram_t *>(0x1);
    const nq_status_t status = nq_mgram_deserialize(&cursor, &m);
    if (status == NQ_STATUS_SUCCESS) {
        // Success must consume exactly the total stored at offset 0, no more and no less.
        EXPECT_EQ(cursor, copy.data.get() + get_i32(block, 0));
    } else {
        EXPECT_EQ(m, nullptr);
        EXPECT_EQ(cursor, copy.data.get()) << "cursor moved on failure";
    }
    // The handle takes whatever came back, null on failure, so the model is freed on every path.
    out->reset(m);
    return status;
}

// For blocks that must be accepted; a refusal is recorded as a test failure and the returned
// handle stays empty.
Model read_ok(const Bytes &block) {
    Model m;
    EXPECT_EQ(read_exact(block, &m), NQ_STATUS_SUCCESS);
    return m;
}

// Runs the library writer into a byte vector, so its output can be compared with build_block
// output byte for byte.
Bytes write(const nq_mgram_t *m) { return nq_test::serialized(nq_mgram_serialize, m); }

// Copies the node's child indices, which the accessors expose only as a pointer and a count.
std::vector<int32_t> run_of(const nq_mgram_t *m, int32_t node) {
    const int32_t *c = nq_mgram_children(m, node);
    return std::vector<int32_t>(c, c + nq_mgram_num_children(m, node));
}

void expect_same_model(const nq_mgram_t *a, const nq_mgram_t *b) {
    // ASSERT rather than EXPECT, so the loop never indexes past the smaller model.
    ASSERT_EQ(nq_mgram_size(a), nq_mgram_size(b));
    EXPECT_EQ(nq_mgram_order(a), nq_mgram_order(b));
    for (int32_t i = 0; i < nq_mgram_size(a); ++i) {
        EXPECT_EQ(nq_mgram_word(a, i), nq_mgram_word(b, i)) << i;
        EXPECT_EQ(nq_mgram_forward(a, i), nq_mgram_forward(b, i)) << i;
        EXPECT_EQ(nq_mgram_backoff(a, i), nq_mgram_backoff(b, i)) << i;
        EXPECT_EQ(run_of(a, i), run_of(b, i)) << i;
    }
}

TEST(MgramBlock, ExampleReadsIntoItsArraysAtAnyAlignment) {
    // Shifts 0 to 3 put the 32-bit header fields at every alignment within the buffer.
    for (size_t shift = 0; shift < 4; ++shift) {
        // Bytes after the block belong to the next one and stay unread.
        Bytes buffer(shift, 0xEE);
        buffer.insert(buffer.end(), kExample.begin(), kExample.end());
        // A guard byte after the block; the cursor landing on it at shift + 30 shows the reader
        // stopped at the block's end.
        buffer.push_back(0xEE);
        const uint8_t *cursor = buffer.data() + shift;
        nq_mgram_t *raw = nullptr;
        ASSERT_EQ(nq_mgram_deserialize(&cursor, &raw), NQ_STATUS_SUCCESS);
        Model m(raw);
        EXPECT_EQ(cursor, buffer.data() + shift + 30);
        ASSERT_EQ(m->size, 4);
        EXPECT_EQ(std::vector<int32_t>(m->word, m->word + 4), (std::vector<int32_t>{-1, 0, 1, 1}));
        // Stored bytes come back negated: build_block's -3 for a reads as 3. The root's -128 comes
        // back as 127.
        EXPECT_EQ(std::vector<int8_t>(m->forward, m->forward + 4), (std::vector<int8_t>{127, 3, 2, 4}));
        EXPECT_EQ(std::vector<int8_t>(m->backoff, m->backoff + 4), (std::vector<int8_t>{3, 1, 0, 0}));
        // child_offset has size + 1 entries, so node i's children run from
        // children[child_offset[i]] up to child_offset[i + 1]. Here the root has 1 and 3, node 1
        // (a) has 2, and nodes 2 and 3 have none.
        EXPECT_EQ(std::vector<int32_t>(m->child_offset, m->child_offset + 5), (std::vector<int32_t>{0, 2, 3, 3, 3}));
        EXPECT_EQ(std::vector<int32_t>(m->children, m->children + 3), (std::vector<int32_t>{1, 3, 2}));
        // Order is the depth of the deepest node: a b sits two levels below the root.
        EXPECT_EQ(nq_mgram_order(m.get()), 2);
        EXPECT_EQ(run_of(m.get(), 0), (std::vector<int32_t>{1, 3}));
        EXPECT_EQ(nq_mgram_num_children(m.get(), 3), 0);
    }
}

TEST(MgramBlock, ExampleWritesBackItsBytesExceptTheImpossibleRoot) {
    // The test's own block writer agrees with the example.
    EXPECT_EQ(build_block({{-1, -1, -128, -3}, {0, 0, -3, -1}, {1, 1, -2, 0}, {0, 1, -4, 0}}, 2), kExample);
    const Model m = read_ok(kExample);
    Bytes expected = kExample;
    expected[24] = 0x81;  // read as cost 127, written back as -127
    // The writer negates 127 to -127, not back to -128, so byte 24, the root's forward byte, is
    // the only one that differs.
    EXPECT_EQ(write(m.get()), expected);
    // The rewritten block reads back as the same model, so a second round trip changes nothing
    // further.
    const Model again = read_ok(expected);
    expect_same_model(m.get(), again.get());
}

TEST(MgramBlock, LoneRootReadsAndWritesBack) {
    const Bytes block = build_block({{-1, -1, -5, 0}}, 1);
    ASSERT_EQ(block.size(), 25u);  // header, one word of fields, one of shape, one byte
    const Model m = read_ok(block);
    ASSERT_TRUE(m);
    EXPECT_EQ(nq_mgram_size(m.get()), 1);
    // With no children the root has order 0 and gets no back-off byte, which is why the block
    // holds one probability byte.
    EXPECT_EQ(nq_mgram_order(m.get()), 0);
    EXPECT_EQ(nq_mgram_num_children(m.get(), 0), 0);
    // The stored -5 reads as cost 5.
    EXPECT_EQ(nq_mgram_forward(m.get(), 0), 5);
    EXPECT_EQ(nq_mgram_backoff(m.get(), 0), 0);
    EXPECT_EQ(write(m.get()), block);
}

TEST(MgramBlock, WordFieldsAreAsWideAsTheLargestIdNeeds) {
    const struct {
        int32_t max_word;
        int32_t bits;
    } cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, 3}, {6, 3}, {7, 4}, {1000, 10}};
    for (const auto &c : cases) {
        std::vector<Node> nodes = {{-1, -1, 0, -1}, {0, 0, -1, 0}};
        // With max_word 0 the a node already holds the largest id, and a second 0 under the root
        // would repeat a word.
        if (c.max_word > 0) nodes.push_back({0, c.max_word, -2, 0});
        // Built with 20-bit fields, far wider than needed, so the writer's output shows the width
        // it picks on its own.
        const Model m = read_ok(build_block(nodes, 20));
        const Bytes out = write(m.get());
        // Offset 12 of the header is the word-bit width.
        EXPECT_EQ(get_i32(out, 12), c.bits) << c.max_word;
        EXPECT_EQ(out, build_block(nodes, c.bits)) << c.max_word;
    }
}

TEST(MgramBlock, RefusesBadHeadersWithoutMovingTheCursor) {
    const struct {
        const char *what;
        size_t offset;
        int32_t value;
    } cases[] = {
        {"total of 16", 0, 16},
        {"negative total", 0, -30},
        {"too small for the probability bytes", 0, 27},
        {"no nodes", 4, 0},
        {"negative nodes", 4, -4},
        {"more nodes than the total holds", 4, INT32_MAX},
        {"no leaves", 8, 0},
        {"word bits 0", 12, 0},
        {"word bits 32", 12, 32},
        {"word bits too wide for the total", 12, 31},
    };
    for (const auto &c : cases) {
        Bytes block = kExample;
        // Only the header field at the case's offset changes; the rest of the example stays valid.
        put_i32(block, c.offset, c.value);
        // A total above the buffer is the caller's to refuse, so such a case would be skipped;
        // none of these totals exceeds 30.
        if (get_i32(block, 0) > static_cast<int32_t>(block.size())) continue;
        Model m;
        EXPECT_EQ(read_exact(block, &m), NQ_STATUS_INVALID_ARGUMENT) << c.what;
    }
}

TEST(MgramBlock, RefusesShapesAndRunsThatTheGraphCannotUse) {
    // Byte 16 is the first byte of the word-field word; with 2-bit fields it packs nodes 0 to 3
    // from the low bits up.
    const auto with_word_fields = [](uint8_t fields) {
        Bytes b = kExample;
        b[16] = fields;
        return b;
    };
    const auto with_nodes = [](int32_t n) {
        Bytes b = kExample;
        put_i32(b, 4, n);
        return b;
    };
    const auto with_total = [](int32_t total) {
        Bytes b = kExample;
        put_i32(b, 0, total);
        // The buffer is cut to the new total, so 29 drops the block's last back-off byte.
        b.resize(static_cast<size_t>(total));
        return b;
    };
    const struct {
        const char *what;
        Bytes block;
    } cases[] = {
        // fields 0, 2, 2, 1: the root's children are b then a.
        {"run descending", with_word_fields(0x68)},
        // fields 0, 1, 2, 1: the root has a twice.
        {"run with a repeated word", with_word_fields(0x64)},
        {"root closed before n nodes", with_nodes(5)},
        {"more nodes than announced", with_nodes(3)},
        {"back-off byte beyond total", with_total(29)},
    };
    for (const auto &c : cases) {
        Model m;
        EXPECT_EQ(read_exact(c.block, &m), NQ_STATUS_INVALID_ARGUMENT) << c.what;
    }
}

TEST(MgramBlock, EveryTruncationIsRefused) {
    // Every length from empty up to one byte short of the 30-byte block.
    for (size_t len = 0; len < kExample.size(); ++len) {
        // By path: the file is shorter than the block says.
        const ScratchFile file("truncated.bin",
                               Bytes(kExample.begin(), kExample.begin() + static_cast<ptrdiff_t>(len)));
        // Marker, as in read_exact: the load must replace it with null.
        nq_mgram_t *m = reinterpret_cast<nq_mgram_t *>(0x1);
        EXPECT_EQ(nq_mgram_load(file.path(), &m), NQ_STATUS_INVALID_ARGUMENT) << len;
        EXPECT_EQ(m, nullptr);
        // In memory: the block claims only the bytes that are there.
        if (len >= 16) {
            Bytes cut(kExample.begin(), kExample.begin() + static_cast<ptrdiff_t>(len));
            // The total is rewritten to len, so the header claims exactly the bytes present and
            // the inner fields alone must expose the loss.
            put_i32(cut, 0, static_cast<int32_t>(len));
            Model model;
            EXPECT_EQ(read_exact(cut, &model), NQ_STATUS_INVALID_ARGUMENT) << len;
        }
    }
}

// Any bytes give a status; whatever is accepted is a well-formed trie that
// writes back and reads again as the same model.
TEST(MgramBlock, RandomCorruptionsGiveAStatusAndOnlySoundModels) {
    // Fixed seed, so every run tries the same corruptions.
    std::mt19937 rng(7);
    // Alternates the hand-made example with a generated 60-node tree that uses 6-bit word fields.
    const Bytes sources[] = {kExample, build_block(random_tree(rng, 60), 6)};
    int accepted = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        Bytes block = sources[iter % 2];
        // Changes one to four bytes per try.
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f) {
            const size_t at = rng() % block.size();
            // Every third try flips a single bit; the others write a random byte.
            block[at] =
                iter % 3 == 0 ? static_cast<uint8_t>(block[at] ^ (1u << (rng() % 8))) : static_cast<uint8_t>(rng());
        }
        // A block that claims more than the buffer holds is the caller's to
        // refuse: emulate that check.
        if (!nq_test::holds_block(block, 16)) continue;
        Model m;
        const nq_status_t status = read_exact(block, &m);
        // Any status other than these two fails the run at once.
        ASSERT_TRUE(status == NQ_STATUS_SUCCESS || status == NQ_STATUS_INVALID_ARGUMENT) << status;
        if (status != NQ_STATUS_SUCCESS) continue;
        ++accepted;
        const int32_t n = nq_mgram_size(m.get());
        std::vector<int> seen(static_cast<size_t>(n), 0);
        for (int32_t i = 0; i < n; ++i) {
            const std::vector<int32_t> run = run_of(m.get(), i);
            for (size_t k = 0; k < run.size(); ++k) {
                // Children come after their parent and inside the model, so walking down from the
                // root can never loop or run off the arrays.
                ASSERT_GT(run[k], i);
                ASSERT_LT(run[k], n);
                ++seen[static_cast<size_t>(run[k])];
                if (k > 0) {
                    // Words strictly ascend within each run, which also rules out repeated words.
                    ASSERT_LT(nq_mgram_word(m.get(), run[k - 1]), nq_mgram_word(m.get(), run[k]));
                }
            }
            if (run.empty()) {
                // A leaf keeps back-off 0, in line with the block storing no back-off byte for it.
                ASSERT_EQ(nq_mgram_backoff(m.get(), i), 0);
            }
        }
        // Each non-root node is some node's child exactly once, so the accepted graph is a tree
        // rooted at node 0.
        for (int32_t i = 1; i < n; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], 1) << i;
        const Model again = read_ok(write(m.get()));
        expect_same_model(m.get(), again.get());
    }
    // At least one corruption must be accepted, or the checks above never ran.
    EXPECT_GT(accepted, 0);
}

// A chain of `levels` nodes below the root, word i % 5 at level i.
std::vector<Node> chain(int32_t levels) {
    std::vector<Node> nodes(static_cast<size_t>(levels) + 1);
    // Node i has parent i - 1; words stay within 0 to 4, so fields reach at most 5 and fit the 3
    // bits used below.
    for (int32_t i = 0; i <= levels; ++i) nodes[static_cast<size_t>(i)] = {i - 1, i == 0 ? -1 : i % 5, -1, -2};
    return nodes;
}

TEST(MgramBlock, ChainsAsDeepAsTheOrderLimitAndNoDeeper) {
    const Bytes block = build_block(chain(NQ_LM_MAX_ORDER), 3);
    const Model m = read_ok(block);
    ASSERT_TRUE(m);
    EXPECT_EQ(nq_mgram_order(m.get()), NQ_LM_MAX_ORDER);
    EXPECT_EQ(write(m.get()), block);
    std::vector<int32_t> path(NQ_LM_MAX_ORDER);
    for (int32_t i = 1; i <= NQ_LM_MAX_ORDER; ++i) path[static_cast<size_t>(i - 1)] = i % 5;
    // Following words 1, 2, 3, 4, 0, ... from the root ends at node NQ_LM_MAX_ORDER, since node i
    // sits at level i.
    EXPECT_EQ(nq_mgram_index(m.get(), path.data(), NQ_LM_MAX_ORDER), NQ_LM_MAX_ORDER);

    // One level more, or a chain deep enough that one call frame per level
    // would exhaust the stack: refused as the walk passes the limit.
    for (int32_t levels : {NQ_LM_MAX_ORDER + 1, 300000}) {
        Model deep;
        // Each length must give a status rather than a crash; 300000 levels also exercises the
        // depth check on a very long shape.
        EXPECT_EQ(read_exact(build_block(chain(levels), 3), &deep), NQ_STATUS_INVALID_ARGUMENT) << levels;
    }

    // Nor does the writer that the compact and editable models share make
    // such a block.
    for (int32_t levels : {NQ_LM_MAX_ORDER, NQ_LM_MAX_ORDER + 1}) {
        const auto n = static_cast<size_t>(levels) + 1;
        std::vector<int32_t> word(n), first_child(n), next_sibling(n, -1);
        // One array of -1 bytes serves as both the cost and the back-off bytes.
        std::vector<int8_t> bytes(n, -1);
        for (size_t i = 0; i < n; ++i) {
            word[i] = static_cast<int32_t>(i) - 1;
            // Each node's only child is the next one and no node has a sibling, so the source is a
            // single chain with the root's word -1.
            first_child[i] = i + 1 < n ? static_cast<int32_t>(i + 1) : -1;
        }
        const nq_mgram_block_source_t source = {
            static_cast<int32_t>(n), 6, word.data(), bytes.data(), bytes.data(), first_child.data(),
            next_sibling.data(),     1};
        int64_t size = -1;
        uint8_t *buffer = nullptr;
        // At the limit the write succeeds; one level beyond it is refused.
        EXPECT_EQ(nq_mgram_block_write(&source, &size, &buffer),
                  levels > NQ_LM_MAX_ORDER ? NQ_STATUS_INVALID_ARGUMENT : NQ_STATUS_SUCCESS)
            << levels;
        // Freed in both outcomes; freeing null does nothing.
        std::free(buffer);
    }
}

class MgramExample : public testing::Test {
  protected:
    // Each test gets its own freshly read example, so none can see another's changes.
    void SetUp() override { m_ = read_ok(kExample); }
    Model m_;
};

constexpr int32_t A = 0, B = 1, C = 2;  // C is no word of the model

TEST_F(MgramExample, LookUpsAndBackOffTargets) {
    const struct {
        std::vector<int32_t> words;
        int32_t index;
        int32_t backoff;
    } cases[] = {
        {{}, 0, 0},      {{A}, 1, 0},      {{B}, 3, 0},  {{A, B}, 2, 3},     {{B, A}, -1, 1},
        {{A, A}, -1, 1}, {{A, C}, -1, -1}, {{C}, -1, 0}, {{A, B, B}, -1, 3}, {{C, A, B}, -1, 2},
    };
    for (const auto &c : cases) {
        const auto count = static_cast<int32_t>(c.words.size());
        EXPECT_EQ(nq_mgram_index(m_.get(), c.words.data(), count), c.index) << testing::PrintToString(c.words);
        EXPECT_EQ(nq_mgram_backoff_index(m_.get(), c.words.data(), count), c.backoff)
            << testing::PrintToString(c.words);
    }
}

TEST_F(MgramExample, ProbBacksOffToTheUniformUnigramPrice) {
    const float log10_2 = static_cast<float>(std::log10(2.0));
    const struct {
        std::vector<int32_t> words;
        float cost;
    } cases[] = {
        {{A, B}, 0.25f},             // found after the full context
        {{B, A}, 0.375f},            // b has no children, back-off 0
        {{A, A}, 0.5f},              // a's back-off 0.125, then unigram a
        {{A}, 0.375f},               // unigram
        {{C}, log10_2 + 0.375f},     // root back-off, then uniform over 2
        {{C, A}, 0.375f},            // unknown context word skipped
        {{B, C}, log10_2 + 0.375f},  // b's back-off 0 and the root's 0.375
        {{A, C}, log10_2 + 0.5f},    // a's then the root's back-off
        {{}, log10_2},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nq_mgram_prob(m_.get(), c.words.data(), static_cast<int32_t>(c.words.size())), c.cost)
            << testing::PrintToString(c.words);
    }
    // The same value as {C}, checked against a literal with tolerance: log10(2) is about 0.30103,
    // plus 0.375.
    EXPECT_NEAR(nq_mgram_prob(m_.get(), &C, 1), 0.67603f, 1e-5f);
}

TEST_F(MgramExample, SavesAndLoadsByPath) {
    const ScratchFile file("saved.bin");
    ASSERT_EQ(nq_mgram_save(m_.get(), file.path()), NQ_STATUS_SUCCESS);
    Bytes bytes = file.read();
    // 30 bytes, the example's size, with the root's byte written as -127.
    ASSERT_EQ(bytes.size(), 30u);
    // Bytes after the block are ignored.
    bytes.insert(bytes.end(), {1, 2, 3});
    file.write(bytes);
    nq_mgram_t *raw = nullptr;
    // Loading reads only the block's total and ignores the three extra bytes.
    ASSERT_EQ(nq_mgram_load(file.path(), &raw), NQ_STATUS_SUCCESS);
    Model loaded(raw);
    expect_same_model(m_.get(), loaded.get());
}

TEST_F(MgramExample, FileFailuresAreIoErrors) {
    // Marker, so the failed load is seen to set the output to null.
    nq_mgram_t *raw = reinterpret_cast<nq_mgram_t *>(0x1);
    const ScratchFile missing("missing/none.bin");
    EXPECT_EQ(nq_mgram_load(missing.path(), &raw), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(raw, nullptr);
    // Saving to the same unopenable path fails the same way.
    EXPECT_EQ(nq_mgram_save(m_.get(), missing.path()), NQ_STATUS_IO_ERROR);
    // Opens fine, but nothing fits: the loss shows at the write or the close.
    if (FILE *full = std::fopen("/dev/full", "wb")) {
        std::fclose(full);
        EXPECT_EQ(nq_mgram_save(m_.get(), "/dev/full"), NQ_STATUS_IO_ERROR);
    }
}

class MgramDot : public MgramExample {
  protected:
    void SetUp() override {
        MgramExample::SetUp();
        lexicon_ = nq_test::lexicon_of({"a", "b"});
    }

    struct Drawn {
        nq_status_t status;
        std::string echo;
        bool exists;
        std::string file;
    };
    Drawn draw(const std::vector<int32_t> &history, const nq_lexicon_t *lexicon = nullptr) {
        const ScratchFile out("drawing.dot");
        // Removed first, so exists reflects only this call.
        std::remove(out.path());
        // create_dot echoes to stdout, so the text is captured and compared.
        testing::internal::CaptureStdout();
        Drawn d;
        // A null lexicon argument means the fixture's {"a", "b"}.
        d.status = nq_mgram_create_dot(m_.get(), out.path(), lexicon ? lexicon : lexicon_.get(),
                                       static_cast<int32_t>(history.size()), history.data());
        d.echo = testing::internal::GetCapturedStdout();
        FILE *f = std::fopen(out.path(), "rb");
        d.exists = f != nullptr;
        if (f != nullptr) std::fclose(f);
        const Bytes bytes = out.read();
        d.file.assign(bytes.begin(), bytes.end());
        return d;
    }
    nq_test::Lexicon lexicon_;
};

TEST_F(MgramDot, DrawsTheHistoryNodeItsFollowersAndItsBackOffNode) {
    // Words with a double quote or a backslash are escaped inside the labels
    // (and echoed as they are).
    const nq_test::Lexicon quoted = nq_test::lexicon_of({"\"a\"", "b\\"});
    const struct {
        std::vector<int32_t> history;
        const char *echo;
        const char *file;
        const nq_lexicon_t *lexicon = nullptr;
    } cases[] = {
        {{A},
         "a  1\nb \n",
         "digraph nq_graph {\n"
         "    s1 [label=\"پدر\"]\n"
         "    s2 [label=\"b\"]\n"
         "    s1->s2 [label=\"\"]\n"
         "}\n"},
        {{A, B},
         "a b  2\n\n",
         "digraph nq_graph {\n"
         "    s2 [label=\"پدر\"]\n"
         "    s3 [label=\"پدرخوانده\"]\n"
         "}\n"},
        {{},
         " 0\na b \n",
         "digraph nq_graph {\n"
         "    s0 [label=\"پدر\"]\n"
         "    s1 [label=\"a\"]\n"
         "    s0->s1 [label=\"\"]\n"
         "    s3 [label=\"b\"]\n"
         "    s0->s3 [label=\"\"]\n"
         "}\n"},
        {{},
         " 0\n\"a\" b\\ \n",
         "digraph nq_graph {\n"
         "    s0 [label=\"پدر\"]\n"
         "    s1 [label=\"\\\"a\\\"\"]\n"
         "    s0->s1 [label=\"\"]\n"
         "    s3 [label=\"b\\\\\"]\n"
         "    s0->s3 [label=\"\"]\n"
         "}\n",
         quoted.get()},
    };
    for (const auto &c : cases) {
        const Drawn d = draw(c.history, c.lexicon);
        EXPECT_EQ(d.status, NQ_STATUS_SUCCESS) << c.echo;
        EXPECT_EQ(d.echo, c.echo);
        EXPECT_EQ(d.file, c.file);
    }
}

TEST_F(MgramDot, RefusesWordsItCannotPlaceOrNameWithoutWritingAFile) {
    const nq_test::Lexicon only_a = nq_test::lexicon_of({"a"});
    const struct {
        const char *what;
        std::vector<int32_t> history;
        const nq_lexicon_t *lexicon;
        const char *echo;
    } cases[] = {
        {"history not on the trie", {B, A}, nullptr, "b a  -1\n"},
        {"history id outside the lexicon", {A, 7}, nullptr, "a  -1\n"},
        {"node word outside the lexicon", {}, only_a.get(), " 0\n"},
    };
    for (const auto &c : cases) {
        const Drawn d = draw(c.history, c.lexicon);
        EXPECT_EQ(d.status, NQ_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(d.echo, c.echo) << c.what;
        // A refused drawing leaves no file behind.
        EXPECT_FALSE(d.exists) << c.what;
    }
}

TEST_F(MgramDot, AFileThatCannotBeWrittenWholeIsAnIoError) {
    const ScratchFile missing("missing/drawing.dot");
    // Captured only to keep the echo out of the test output; the text is discarded at the end.
    testing::internal::CaptureStdout();
    EXPECT_EQ(nq_mgram_create_dot(m_.get(), missing.path(), lexicon_.get(), 1, &A), NQ_STATUS_IO_ERROR);
    if (FILE *full = std::fopen("/dev/full", "w")) {
        std::fclose(full);
        EXPECT_EQ(nq_mgram_create_dot(m_.get(), "/dev/full", lexicon_.get(), 1, &A), NQ_STATUS_IO_ERROR);
    }
    testing::internal::GetCapturedStdout();
}

}  // namespace

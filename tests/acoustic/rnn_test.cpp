/*
 * Tests one recurrent layer's step, reset and stored form. Each layer holds an input block and a
 * recurrent block that are both 3H wide, and hidden and cell state are carried between process
 * calls. All-zero parameters let the cell update be traced to exact numbers. Random parameters are
 * used to check that state carries, that reset replays the same outputs, and that writing the
 * output over the input gives the same result. The stored form is the input block followed by the
 * recurrent block, and a failure partway through leaves the out-pointer null.
 */
#include "acoustic/rnn.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

namespace {

nq_fc_param_t *fc_param(int32_t in, int32_t out, std::mt19937 *rng) {
    nq_fc_param_t *p = nullptr;
    EXPECT_EQ(nq_fc_param_init(in, out, &p), NQ_STATUS_SUCCESS);
    if (rng) {
        // Weights and biases fall in -30..30, since rng() % 61 gives 0..60.
        for (int32_t k = 0; k < in * out; ++k) p->weights[k] = static_cast<int8_t>((*rng)() % 61) - 30;
        for (int32_t k = 0; k < out; ++k) p->bias[k] = static_cast<int8_t>((*rng)() % 61) - 30;
    }
    return p;
}

// All parameters zero when rng is null.
nq_rnn_param_t *rnn_param(int32_t in, int32_t h, std::mt19937 *rng) {
    // calloc zeroes the struct, so any field not set below starts at zero.
    auto *p = static_cast<nq_rnn_param_t *>(std::calloc(1, sizeof(nq_rnn_param_t)));
    // Both blocks are 3 * h wide: one slice of h for each gate.
    p->input = fc_param(in, 3 * h, rng);
    p->recurrent = fc_param(h, 3 * h, rng);
    return p;
}

std::vector<int16_t> state(const int16_t *v, int32_t h) { return std::vector<int16_t>(v, v + h); }

TEST(RnnProcess, ZeroLayerStaysAtZeroAndCellDecaysByHalf) {
    const int32_t h = 3;
    nq_rnn_param_t *param = rnn_param(4, h, nullptr);
    nq_rnn_t *rnn = nullptr;
    ASSERT_EQ(nq_rnn_init(0, param, &rnn), NQ_STATUS_SUCCESS);
    const std::vector<int16_t> zeros(4, 0);
    // Filled with 99 so that the zero output is seen to be written.
    std::vector<int16_t> out(h, 99);
    ASSERT_EQ(nq_rnn_process(rnn, zeros.data(), out.data()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(out, std::vector<int16_t>(h, 0));
    EXPECT_EQ(state(rnn->cell, h), std::vector<int16_t>(h, 0));

    // z = 16384 and u = 0: the cell keeps (16383 * c + 16384) >> 15.
    rnn->cell[0] = 1024;
    rnn->cell[1] = -1024;
    rnn->cell[2] = 32767;
    ASSERT_EQ(nq_rnn_process(rnn, zeros.data(), out.data()), NQ_STATUS_SUCCESS);
    // Traced: (16383 * 1024 + 16384) >> 15 = 512; for -1024 the arithmetic shift floors -511.4 to
    // -512; for 32767 the result is 16383.
    EXPECT_EQ(state(rnn->cell, h), (std::vector<int16_t>{512, -512, 16383}));
    EXPECT_EQ(state(rnn->hidden, h), out);
    EXPECT_GT(out[0], 0);
    // The first two cells are opposite, so their hidden values come out opposite too.
    EXPECT_EQ(out[1], -out[0]);
    nq_rnn_delete(rnn);
    nq_rnn_param_delete(param);
}

TEST(RnnProcess, CarriesStateResetsAndMayWriteOverItsInput) {
    const int32_t h = 5, in = 5;
    std::mt19937 rng(3);
    nq_rnn_param_t *param = rnn_param(in, h, &rng);
    nq_rnn_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(nq_rnn_init(0, param, &a), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_rnn_init(0, param, &b), NQ_STATUS_SUCCESS);
    std::vector<std::vector<int16_t>> xs(4, std::vector<int16_t>(in));
    for (auto &x : xs)
        for (auto &v : x) v = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);
    // Two equal inputs in a row make the state's effect visible.
    xs[1] = xs[0];

    std::vector<std::vector<int16_t>> first;
    for (const auto &x : xs) {
        std::vector<int16_t> out(h), inplace = x;
        ASSERT_EQ(nq_rnn_process(a, x.data(), out.data()), NQ_STATUS_SUCCESS);
        // b runs with the same input and output buffer, and its output must match a's, which uses
        // separate buffers.
        ASSERT_EQ(nq_rnn_process(b, inplace.data(), inplace.data()), NQ_STATUS_SUCCESS);
        EXPECT_EQ(out, inplace);
        EXPECT_EQ(state(a->hidden, h), out);
        // With inputs within +/-2000, each hidden value stays within 1024 in magnitude.
        for (int16_t v : out) EXPECT_LE(std::abs(v), 1024);
        first.push_back(out);
    }
    // The same input gives a different output once the state has moved.
    EXPECT_NE(first[0], first[1]);

    nq_rnn_reset(a);
    EXPECT_EQ(state(a->hidden, h), std::vector<int16_t>(h, 0));
    EXPECT_EQ(state(a->cell, h), std::vector<int16_t>(h, 0));
    for (size_t t = 0; t < xs.size(); ++t) {
        std::vector<int16_t> out(h);
        ASSERT_EQ(nq_rnn_process(a, xs[t].data(), out.data()), NQ_STATUS_SUCCESS);
        // After reset, replaying the inputs must give the first run's outputs exactly.
        EXPECT_EQ(out, first[t]);
    }
    nq_rnn_delete(b);
    nq_rnn_delete(a);
    nq_rnn_param_delete(param);
}

TEST(RnnParam, StoredFormIsInputThenRecurrent) {
    std::mt19937 rng(9);
    nq_rnn_param_t *param = rnn_param(2, 3, &rng);
    FILE *f = std::tmpfile();
    ASSERT_EQ(nq_rnn_param_serialize(param, f), NQ_STATUS_SUCCESS);
    const long size = std::ftell(f);
    // Input block 2 -> 9: 8 + 9 + 18 = 35 bytes; recurrent block 3 -> 9: 8 + 9 + 27 = 44 bytes; 79
    // in all.
    EXPECT_EQ(size, (8 + 9 * 3) + (8 + 9 * 4));
    std::rewind(f);
    int32_t first_input_size = 0;
    // The first int32 is the input block's input size, 2, which shows that the input block comes
    // first.
    ASSERT_EQ(std::fread(&first_input_size, 4, 1, f), 1u);
    EXPECT_EQ(first_input_size, 2);
    std::rewind(f);
    nq_rnn_param_t *back = nullptr;
    ASSERT_EQ(nq_rnn_param_load(f, &back), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_fc_param_is_equal(param->input, back->input), 1);
    EXPECT_EQ(nq_fc_param_is_equal(param->recurrent, back->recurrent), 1);
    nq_rnn_param_delete(back);

    // A failure in the second block is passed up and nothing is handed out.
    std::rewind(f);
    FILE *cut = std::tmpfile();
    // One byte short, so the cut falls inside the recurrent block after a good input block.
    std::vector<char> bytes(static_cast<size_t>(size) - 1);
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fwrite(bytes.data(), 1, bytes.size(), cut);
    std::rewind(cut);
    // Sentinel, so the failing load must be seen to write null.
    back = reinterpret_cast<nq_rnn_param_t *>(1);
    EXPECT_EQ(nq_rnn_param_load(cut, &back), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(back, nullptr);
    std::fclose(cut);
    std::fclose(f);
    nq_rnn_param_delete(param);
}

}  // namespace

#include "io/downsampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "util/cpu.h"
#include "util/owned.h"

namespace {

using Downsampler = nq::Owned<nq_downsampler_t, nq_downsampler_delete>;

Downsampler make(int32_t in, int32_t out, int32_t order) {
    nq_downsampler_t *d = nullptr;
    EXPECT_EQ(nq_downsampler_init(in, out, order, &d), NQ_STATUS_SUCCESS) << in << " -> " << out << " order " << order;
    return Downsampler(d);
}

// Feeds the pieces in order (a piece may be empty or negative: it is passed
// as n with no samples) and returns everything written; through the given
// filter kernel, or through nq_downsampler_process when there is none.
std::vector<int16_t> run(nq_downsampler_t *d, const std::vector<int16_t> &input, const std::vector<int32_t> &pieces,
                         float ratio, nq_downsampler_filter_fn filter = nullptr) {
    std::vector<int16_t> out;
    size_t at = 0;
    for (int32_t n : pieces) {
        // Exactly the room the caller is told to provide, so that the
        // sanitizer build catches a write past it.
        const int32_t room = n > 0 ? static_cast<int32_t>(std::ceil(n / ratio)) : 0;
        std::vector<int16_t> buffer(room);
        const int32_t m = filter ? nq_downsampler_process_with(d, input.data() + at, n, buffer.data(), filter)
                                 : nq_downsampler_process(d, input.data() + at, n, buffer.data());
        EXPECT_GE(m, 0);
        EXPECT_LE(m, room);
        out.insert(out.end(), buffer.begin(), buffer.begin() + m);
        if (n > 0) at += static_cast<size_t>(n);
    }
    return out;
}

// The downsampler written step by step the plain way: every input sample is
// filtered, int16 history and scratch, one chunk at a time.
class Reference {
  public:
    Reference(int32_t in, int32_t out, int32_t order) : num_taps_(2 * order) {
        ratio_ = static_cast<float>(in) / static_cast<float>(out);
        const double wc = static_cast<double>(0.5f / ratio_) * (2.0 * M_PI);
        taps_.resize(num_taps_);
        for (int32_t i = 0; i < num_taps_; ++i) {
            const int32_t n = i - order;
            if (n == 0) {
                taps_[i] = static_cast<float>(wc);
            } else {
                const float x = static_cast<float>(n * wc);
                const float a1 = static_cast<float>(i * (2.0 * M_PI) / num_taps_);
                const float a2 = static_cast<float>(i * (4.0 * M_PI) / num_taps_);
                const float w = (0.42f - 0.5f * cosf(a1)) + 0.08f * cosf(a2);
                taps_[i] = w * (sinf(x) / static_cast<float>(n));
            }
        }
        float sum = 0.0f;
        for (float h : taps_) sum += h;
        for (float &h : taps_) h /= sum;
        const int32_t ceil_ratio = static_cast<int32_t>(ceilf(ratio_));
        filtered_.assign(ceil_ratio + 2048, 0);
        history_.assign(num_taps_ + ceil_ratio + 2048, 0);
    }

    int32_t process(const int16_t *input, int32_t n, int16_t *output) {
        if (n <= 0) return 0;
        if (!(ratio_ > 1.0f)) {
            std::copy(input, input + n, output);
            return n;
        }
        int32_t valid = num_taps_ + num_carried_;
        int64_t base = static_cast<int64_t>(std::ceil((output_index_ - 1) * static_cast<double>(ratio_)));
        int32_t written = 0;
        while (n > 0) {
            const int32_t chunk = std::min(n, 2048 - valid);
            std::copy(input, input + chunk, history_.begin() + valid);
            input += chunk;
            n -= chunk;
            const int32_t f = valid + chunk - num_taps_;
            for (int32_t k = 0; k < f; ++k) {
                float sum = 0.0f;
                for (int32_t j = 0; j < num_taps_; ++j)
                    sum += taps_[j] * static_cast<float>(history_[num_taps_ + k - j]);
                if (sum >= 32767.0f) {
                    filtered_[k] = 32767;
                    ++saturated_;
                } else if (sum <= -32768.0f) {
                    filtered_[k] = -32768;
                    ++saturated_;
                } else {
                    filtered_[k] = static_cast<int16_t>(sum);
                }
            }
            int64_t j = output_index_;
            while ((static_cast<int64_t>(std::ceil(j * static_cast<double>(ratio_))) - 1) - base < f - 1) {
                const float t = static_cast<float>(j * static_cast<double>(ratio_) - static_cast<double>(base));
                const int32_t lo = static_cast<int32_t>(floorf(t));
                const int32_t hi = static_cast<int32_t>(ceilf(t));
                const float y =
                    (static_cast<float>(filtered_[hi]) - static_cast<float>(filtered_[lo])) * (t - floorf(t)) +
                    static_cast<float>(filtered_[lo]);
                output[written++] = static_cast<int16_t>(y);
                ++j;
            }
            output_index_ = j;
            const int64_t new_base = static_cast<int64_t>(std::ceil((output_index_ - 1) * static_cast<double>(ratio_)));
            num_carried_ = static_cast<int32_t>(f + base - new_base);
            const int32_t keep = num_carried_ + num_taps_;
            std::copy(history_.begin() + valid + chunk - keep, history_.begin() + valid + chunk, history_.begin());
            valid = keep;
            base = new_base;
        }
        return written;
    }

    float ratio() const { return ratio_; }
    int64_t saturated() const { return saturated_; }

  private:
    int32_t num_taps_;
    float ratio_;
    std::vector<float> taps_;
    int64_t output_index_ = 1;
    int32_t num_carried_ = 0;
    std::vector<int16_t> filtered_;
    std::vector<int16_t> history_;
    int64_t saturated_ = 0;
};

// Noise, silence, a sine, and full-scale square waves whose filtered edges
// overshoot the 16-bit range.
std::vector<int16_t> test_signal(size_t length, std::mt19937 &rng) {
    std::vector<int16_t> s;
    s.reserve(length);
    std::uniform_int_distribution<int> kind(0, 3), seg(50, 4000), sample(-32768, 32767);
    while (s.size() < length) {
        const int k = kind(rng);
        const int len = seg(rng);
        for (int i = 0; i < len && s.size() < length; ++i) {
            switch (k) {
                case 0:
                    s.push_back(static_cast<int16_t>(sample(rng)));
                    break;
                case 1:
                    s.push_back(0);
                    break;
                case 2:
                    s.push_back(static_cast<int16_t>(20000.0 * std::sin(0.05 * i)));
                    break;
                default:
                    s.push_back((i / 37) % 2 ? 32767 : -32768);
                    break;
            }
        }
    }
    return s;
}

// Random piece sizes covering the whole stream: mostly a few hundred samples,
// sometimes single samples, empty or negative counts, or long runs that span
// several chunks.
std::vector<int32_t> random_pieces(size_t length, std::mt19937 &rng) {
    std::vector<int32_t> pieces;
    std::uniform_int_distribution<int> pick(0, 9), small(1, 5), medium(1, 800), large(2000, 9000);
    size_t left = length;
    while (left > 0) {
        const int p = pick(rng);
        int32_t n = p == 0 ? small(rng) : p == 1 ? (pick(rng) < 5 ? 0 : -3) : p == 2 ? large(rng) : medium(rng);
        if (n > 0 && static_cast<size_t>(n) > left) n = static_cast<int32_t>(left);
        pieces.push_back(n);
        if (n > 0) left -= static_cast<size_t>(n);
    }
    return pieces;
}

// Outputs written after `total` input samples since creation: those j >= 1
// whose position ceil(j * R) has arrived.
int64_t expected_outputs(int64_t total, float ratio) {
    int64_t j = 0;
    while (static_cast<int64_t>(std::ceil((j + 1) * static_cast<double>(ratio))) <= total - 1) ++j;
    return j;
}

TEST(DownsamplerInit, RefusesBadArgumentsAndLeavesOutputNull) {
    struct Case {
        int32_t in, out, order;
    };
    const Case cases[] = {
        {8000, 16000, 50},           // upsampling
        {48000, 16000, 0},           // no taps
        {48000, 16000, -5},          //
        {0, 0, 50},                  // rates of zero
        {16000, 0, 50},              //
        {-16000, -48000, 50},        // negative rates, input above output
        {48000, -16000, 50},         //
        {48000, 16000, 1023},        // 2046 taps + ceil(3) = 2049: chunks would be empty
        {16000, 16000, 1024},        // 2048 + 1
        {4096, 2, 1},                // 2 + 2048
        {2147483647, 1, 1},          // ratio beyond any chunk
        {48000, 16000, 2147483647},  // 2 * order overflows int32
        // The exact ceiling of in / out counts, though single precision
        // rounds these ratios down to whole numbers (1947, 2045).
        {31152001, 16000, 50},  // 100 + 1948
        {20450001, 10000, 1},   // 2 + 2046
        // Exactly 2045 (2 + 2045), but 2045.0001 in single precision, which
        // bounds the carry: a chunk could be left no room.
        {16783315, 8207, 1},
    };
    for (const Case &c : cases) {
        nq_downsampler_t *d = reinterpret_cast<nq_downsampler_t *>(&d);  // anything but null
        EXPECT_EQ(nq_downsampler_init(c.in, c.out, c.order, &d), NQ_STATUS_INVALID_ARGUMENT)
            << c.in << " -> " << c.out << " order " << c.order;
        EXPECT_EQ(d, nullptr);
    }
}

// The largest orders still accepted must process a stream to its end with the
// right number of outputs (a chunk never runs empty).
TEST(DownsamplerInit, LargestAcceptedOrdersProcessWholeStreams) {
    struct Case {
        int32_t in, out, order;
    };
    const Case cases[] = {{48000, 16000, 1022}, {16000, 16000, 1023},  {44100, 16000, 1022},
                          {2045, 1, 1},         {31152000, 16000, 50}, {20450000, 10000, 1}};
    std::mt19937 rng(7);
    for (const Case &c : cases) {
        Downsampler d = make(c.in, c.out, c.order);
        ASSERT_TRUE(d);
        const float ratio = static_cast<float>(c.in) / static_cast<float>(c.out);
        const auto input = test_signal(30000, rng);
        const auto out = run(d.get(), input, random_pieces(input.size(), rng), ratio);
        const int64_t expected = ratio > 1.0f ? expected_outputs(30000, ratio) : 30000;
        EXPECT_EQ(static_cast<int64_t>(out.size()), expected) << c.in << " -> " << c.out << " order " << c.order;
    }
}

TEST(DownsamplerTaps, NormalisedWindowedSincCentredOnOrder) {
    Downsampler d = make(48000, 16000, 50);
    int32_t n = 0;
    const float *taps = nq_downsampler_taps(d.get(), &n);
    ASSERT_EQ(n, 100);
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) sum += taps[i];
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
    EXPECT_EQ(std::max_element(taps, taps + n) - taps, 50);
    EXPECT_NEAR(taps[50], 1.0f / 3.0f, 2e-3f);
    EXPECT_NEAR(taps[0], 0.0f, 1e-7f);
    for (int32_t k = 1; k < 50; ++k) EXPECT_NEAR(taps[50 + k], taps[50 - k], 1e-6f) << k;
}

TEST(DownsamplerProcess, OutputsPerCall) {
    struct Case {
        int32_t in;
        std::vector<int32_t> calls, written;
    };
    const Case cases[] = {
        {48000, {3, 1}, {0, 1}},
        {48000, {3, 1, 3, 3}, {0, 1, 1, 1}},
        {44100, {3, 1}, {0, 1}},
        {48000, {0, -1, 4}, {0, 0, 1}},
    };
    for (const Case &c : cases) {
        Downsampler d = make(c.in, 16000, 50);
        const std::vector<int16_t> input(16, 1000);
        int16_t out[16];
        for (size_t i = 0; i < c.calls.size(); ++i) {
            EXPECT_EQ(nq_downsampler_process(d.get(), input.data(), c.calls[i], out), c.written[i])
                << c.in << " call " << i;
        }
    }
}

// After T samples in all, floor((T - 1) / R) outputs, however the stream is cut.
TEST(DownsamplerProcess, OutputCountDependsOnlyOnTotalInput) {
    std::mt19937 rng(11);
    for (int32_t in : {48000, 44100, 22050, 32000, 16001}) {
        Downsampler d = make(in, 16000, 50);
        const float ratio = static_cast<float>(in) / 16000.0f;
        std::vector<int16_t> input(20000, 5), out(20000);
        int64_t total = 0, written = 0;
        for (int32_t n : random_pieces(input.size(), rng)) {
            written += nq_downsampler_process(d.get(), input.data(), n, out.data());
            if (n > 0) total += n;
            ASSERT_EQ(written, expected_outputs(total, ratio)) << in << " after " << total;
        }
    }
}

// The output count after T inputs, as the README states it: T when the
// single-precision ratio R is 1, floor((T - 1) / R) otherwise; R is rounded,
// so at 44.1 kHz the count runs one past the exact-rate formula.
TEST(DownsamplerProcess, OutputCountAfterTInputs) {
    struct Case {
        int32_t in, out;
        int32_t total, outputs;
    };
    const Case cases[] = {
        {16000, 16000, 1, 1},              // equal rates: every sample passes
        {16000, 16000, 5000, 5000},        //
        {20000001, 20000000, 1000, 1000},  // a ratio that single precision rounds to 1
        {16000001, 16000000, 1000, 998},   // rounded to 1 + 2^-23: not 1
        {48000, 16000, 1, 0},              //
        {48000, 16000, 600, 199},          //
        {44100, 16000, 180923, 65640},     // floor(180922 * 16000 / 44100) as well
        {44100, 16000, 180924, 65641},     // the first T one past floor((T - 1) * 16000 / 44100)
        {44100, 16000, 936141, 339642},    // floor(936140 * 16000 / 44100) as well
        {44100, 16000, 936142, 339643},    // one past floor(936141 * 16000 / 44100)
    };
    for (const Case &c : cases) {
        Downsampler d = make(c.in, c.out, 50);
        const std::vector<int16_t> input(static_cast<size_t>(c.total), 5);
        std::vector<int16_t> out(static_cast<size_t>(c.total));
        EXPECT_EQ(nq_downsampler_process(d.get(), input.data(), c.total, out.data()), c.outputs)
            << c.in << " -> " << c.out << " after " << c.total;
    }
}

TEST(DownsamplerProcess, ConstantInputSettlesWithinOneUnit) {
    for (int16_t level : {int16_t{1000}, int16_t{32767}, int16_t{-32768}}) {
        Downsampler d = make(48000, 16000, 50);
        const std::vector<int16_t> input(600, level);
        std::vector<int16_t> out(200, 12345);
        ASSERT_EQ(nq_downsampler_process(d.get(), input.data(), 600, out.data()), 199);
        EXPECT_LE(std::abs(out[0]), std::abs(level) / 100) << "the filter rises from the zero history";
        for (int i = 50; i < 199; ++i) EXPECT_LE(std::abs(out[i] - level), 1) << level << " output " << i;
    }
}

TEST(DownsamplerProcess, NothingWrittenForEmptyOrNegativeCounts) {
    for (int32_t in : {16000, 48000, 44100}) {
        Downsampler d = make(in, 16000, 50);
        Downsampler fresh = make(in, 16000, 50);
        const int16_t input[4] = {1, 2, 3, 4};
        int16_t out[4] = {-7, -7, -7, -7};
        for (int32_t n : {0, -1, std::numeric_limits<int32_t>::min()}) {
            EXPECT_EQ(nq_downsampler_process(d.get(), input, n, out), 0) << in << " n " << n;
        }
        for (int16_t v : out) EXPECT_EQ(v, -7);
        EXPECT_EQ(nq_downsampler_convert_num_samples_to_input_sample_rate(d.get(), 7),
                  nq_downsampler_convert_num_samples_to_input_sample_rate(fresh.get(), 7));
    }
}

TEST(DownsamplerProcess, EqualRatesPassSamplesThrough) {
    Downsampler d = make(16000, 16000, 50);
    std::mt19937 rng(3);
    const auto input = test_signal(5000, rng);
    std::vector<int16_t> out(5000);
    EXPECT_EQ(nq_downsampler_process(d.get(), input.data(), 5000, out.data()), 5000);
    EXPECT_EQ(out, input);
    EXPECT_EQ(nq_downsampler_convert_num_samples_to_input_sample_rate(d.get(), 5), 5);
    EXPECT_EQ(nq_downsampler_convert_num_samples_to_output_sample_rate(d.get(), 5), 4);
}

TEST(DownsamplerProcess, ResetRestartsTheStream) {
    std::mt19937 rng(5);
    const auto input = test_signal(40000, rng);
    const auto pieces = random_pieces(input.size(), rng);
    for (int32_t in : {48000, 44100}) {
        Downsampler d = make(in, 16000, 50);
        const float ratio = static_cast<float>(in) / 16000.0f;
        const auto first = run(d.get(), input, pieces, ratio);
        nq_downsampler_reset(d.get());
        Downsampler fresh = make(in, 16000, 50);
        for (int32_t m : {1, 2, 3, 100}) {
            EXPECT_EQ(nq_downsampler_convert_num_samples_to_input_sample_rate(d.get(), m),
                      nq_downsampler_convert_num_samples_to_input_sample_rate(fresh.get(), m));
            EXPECT_EQ(nq_downsampler_convert_num_samples_to_output_sample_rate(d.get(), m),
                      nq_downsampler_convert_num_samples_to_output_sample_rate(fresh.get(), m));
        }
        EXPECT_EQ(run(d.get(), input, pieces, ratio), first) << in;
    }
}

// Feeding the input-count conversion's answer k never gives more than the
// outputs asked for, and k + 1 always gives at least as many; for a
// whole-number ratio k is exactly one short. Feeding s samples gives at least
// the output-count conversion of s.
TEST(DownsamplerConvert, CountsBoundWhatProcessingDelivers) {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int32_t> asked(1, 300), prefix(0, 50);
    for (int32_t in : {48000, 44100, 22050}) {
        const float ratio = static_cast<float>(in) / 16000.0f;
        for (int trial = 0; trial < 60; ++trial) {
            Downsampler a = make(in, 16000, 50), b = make(in, 16000, 50);
            std::vector<int16_t> input(2000, 100), out(2000);
            const int32_t p = prefix(rng);
            nq_downsampler_process(a.get(), input.data(), p, out.data());
            nq_downsampler_process(b.get(), input.data(), p, out.data());
            const int32_t m = asked(rng);
            const int32_t k = nq_downsampler_convert_num_samples_to_input_sample_rate(a.get(), m);
            const int32_t at_least = nq_downsampler_convert_num_samples_to_output_sample_rate(a.get(), k);
            ASSERT_GE(k, 0);
            const int32_t got_k = nq_downsampler_process(a.get(), input.data(), k, out.data());
            const int32_t got_k1 = nq_downsampler_process(b.get(), input.data(), k + 1, out.data());
            EXPECT_LE(got_k, m) << in << " prefix " << p << " asked " << m;
            EXPECT_GE(got_k1, m) << in << " prefix " << p << " asked " << m;
            EXPECT_GE(got_k, at_least) << in << " prefix " << p << " fed " << k;
            if (ratio == 3.0f) {
                EXPECT_EQ(got_k, m - 1);
            }
        }
    }
}

// How short the input count falls, and what a caller does about it: feeding
// the value, then one sample at a time, gives exactly the outputs asked for,
// and the value's own last sample is always needed.
TEST(DownsamplerConvert, FeedingTheInputCountThenSingleSamples) {
    struct Case {
        int32_t in, prefix, asked, short_by;
    };
    const Case cases[] = {
        {16000, 50, 7, 0},      // equal rates: exact
        {48000, 1001, 100, 1},  // a whole-number ratio: always one short
        {32000, 77, 5, 1},      //
        {44100, 101, 10, 0},    // 44.1 kHz: exact or one short, by stream position
        {44100, 100, 10, 1},    //
        {44100, 0, 10, 1},      // no output yet: always short
        {44100, 0, 24681, 2},   // 24681 * R rounds down onto a whole number in single precision
        {19200, 0, 5, 2},       // 5 * 1.2000000477 rounds down to 6
    };
    std::vector<int16_t> input(100000, 100), out(100000);
    for (const Case &c : cases) {
        Downsampler d = make(c.in, 16000, 50);
        nq_downsampler_process(d.get(), input.data(), c.prefix, out.data());
        const int32_t k = nq_downsampler_convert_num_samples_to_input_sample_rate(d.get(), c.asked);
        ASSERT_GT(k, 0);
        int32_t got = nq_downsampler_process(d.get(), input.data(), k - 1, out.data());
        EXPECT_LT(got, c.asked) << c.in << " asked " << c.asked << ": more than needed";
        got += nq_downsampler_process(d.get(), input.data(), 1, out.data());
        int32_t extra = 0;
        for (; got < c.asked; ++extra) got += nq_downsampler_process(d.get(), input.data(), 1, out.data());
        EXPECT_EQ(got, c.asked) << c.in << " asked " << c.asked;
        EXPECT_EQ(extra, c.short_by) << c.in << " prefix " << c.prefix << " asked " << c.asked;
    }
}

TEST(DownsamplerConvert, KnownValues) {
    Downsampler d48 = make(48000, 16000, 50);
    Downsampler d44 = make(44100, 16000, 50);
    Downsampler same = make(16000, 16000, 50);
    struct Case {
        const nq_downsampler_t *d;
        int32_t num_samples, to_input, to_output;
    };
    const Case cases[] = {
        {d48.get(), 48000, 144000, 15999},
        {d48.get(), 1, 3, -1},
        {d48.get(), 0, 0, -1},
        {d44.get(), 1, 3, -1},
        {d44.get(), 44100, 121551, 15999},
        // Beyond int32 the value saturates instead of wrapping.
        {d48.get(), std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), 715827903},
        {same.get(), std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), 2147483646},
        {d48.get(), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(), -715827905},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(nq_downsampler_convert_num_samples_to_input_sample_rate(c.d, c.num_samples), c.to_input)
            << c.num_samples;
        EXPECT_EQ(nq_downsampler_convert_num_samples_to_output_sample_rate(c.d, c.num_samples), c.to_output)
            << c.num_samples;
    }
    EXPECT_STREQ(nq_downsampler_version(), "1.0.0");
}

// Computing only the filtered samples that are read, with either kernel, must
// give exactly the plain form's output on long streams cut at random.
TEST(DownsamplerProcess, EqualsThePlainFormBitForBit) {
    struct Case {
        int32_t in, out, order;
    };
    const Case cases[] = {
        {48000, 16000, 50}, {44100, 16000, 50}, {22050, 16000, 50},
        {32000, 16000, 50}, {44100, 16000, 7},  // taps not a multiple of 8
        {16001, 16000, 1},                      // ratio just above 1: neighbours shared between outputs
        {96000, 8000, 33},
    };
    std::vector<bool> kernels = {false};
    if (nq_cpu_detected_level() >= NQ_CPU_AVX2) kernels.push_back(true);
    std::mt19937 rng(2024);
    for (const Case &c : cases) {
        const auto input = test_signal(150000, rng);
        const auto pieces = random_pieces(input.size(), rng);
        Reference ref(c.in, c.out, c.order);
        std::vector<int16_t> expected(input.size() + 1);
        size_t at = 0, count = 0;
        for (int32_t n : pieces) {
            count += ref.process(input.data() + at, n, expected.data() + count);
            if (n > 0) at += n;
        }
        expected.resize(count);
        EXPECT_GT(ref.saturated(), 0) << "the fixture must drive the filter past the 16-bit range";
        for (bool vector : kernels) {
            Downsampler d = make(c.in, c.out, c.order);
            const auto got = run(d.get(), input, pieces, ref.ratio(),
                                 vector ? nq_downsampler_filter_avx2 : nq_downsampler_filter_scalar);
            ASSERT_EQ(got.size(), expected.size()) << c.in << " -> " << c.out << (vector ? " vector" : " scalar");
            size_t first_difference = 0;
            while (first_difference < got.size() && got[first_difference] == expected[first_difference]) {
                ++first_difference;
            }
            EXPECT_EQ(first_difference, got.size())
                << c.in << " -> " << c.out << " order " << c.order << (vector ? " vector" : " scalar");
        }
    }
}

}  // namespace

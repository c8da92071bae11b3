// Building the decoding graph from a realistic graph section (100 000 words,
// a trigram model of about 1 000 000 nodes): the time of one nq_graph_load
// from an open stream, with the graph's size. Two floors that the build cannot
// go below are timed beside it: the three block readers alone, and writing
// fresh memory of the size of the builder's arrays (17 bytes per arc, 5 per
// state), which the build fills once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "graph_model.h"
#include "search/graph.h"

namespace {

struct Section {
    std::vector<uint8_t> bytes = nq_bench::make_graph_section();
    FILE *file = nullptr;
    Section() {
        file = std::tmpfile();
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    }
};

const Section &section() {
    static const Section s;
    return s;
}

// Bytes of the packed arrays (the lexicon apart).
double packed_bytes(const nq_graph_t *g) {
    const auto s = static_cast<uint64_t>(g->num_states);
    const auto a = static_cast<uint64_t>(g->num_arcs);
    const uint64_t words = nq_bit_field_size_uint32(s, 1) + nq_bit_field_size_uint32(s, g->arc_bits) +
                           nq_bit_field_size_uint32(a, g->input_bits) + nq_bit_field_size_uint32(a, g->output_bits) +
                           nq_bit_field_size_uint32(a, g->state_bits) + nq_bit_field_size_uint32(a, g->arc_bits);
    return static_cast<double>(4 * words + a);
}

// FNV-1a over the counts, the widths and every packed array, so that a change
// to the build shows whether it still gives the same graph bit for bit.
uint32_t packed_digest(const nq_graph_t *g) {
    uint32_t digest = 2166136261u;
    const auto mix = [&](const void *data, size_t bytes) {
        const auto *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < bytes; ++i) digest = (digest ^ p[i]) * 16777619u;
    };
    const auto s = static_cast<uint64_t>(g->num_states);
    const auto a = static_cast<uint64_t>(g->num_arcs);
    const int32_t head[] = {g->state_bits, g->arc_bits, g->num_states, g->num_arcs, g->input_bits, g->output_bits};
    mix(head, sizeof head);
    mix(g->finals, 4 * nq_bit_field_size_uint32(s, 1));
    mix(g->first_arcs, 4 * nq_bit_field_size_uint32(s, g->arc_bits));
    mix(g->inputs, 4 * nq_bit_field_size_uint32(a, g->input_bits));
    mix(g->outputs, 4 * nq_bit_field_size_uint32(a, g->output_bits));
    mix(g->weights, a);
    mix(g->targets, 4 * nq_bit_field_size_uint32(a, g->state_bits));
    mix(g->next_arcs, 4 * nq_bit_field_size_uint32(a, g->arc_bits));
    return digest;
}

void BM_GraphLoad(benchmark::State &state) {
    FILE *file = section().file;
    nq_graph_t *last = nullptr;
    for (auto _ : state) {
        nq_graph_delete(last);
        last = nullptr;
        std::rewind(file);
        if (nq_graph_load(file, &last) != NQ_STATUS_SUCCESS) {
            state.SkipWithError("graph refused");
            return;
        }
    }
    const double bytes = packed_bytes(last);
    const double arcs = nq_graph_num_arcs(last);
    state.counters["states"] = nq_graph_num_states(last);
    state.counters["arcs"] = arcs;
    state.counters["bytes"] = bytes;
    state.counters["bytes_per_arc"] = bytes / arcs;
    // The arc fields alone, without the per-state ones.
    state.counters["arc_field_bytes_per_arc"] =
        (last->input_bits + last->output_bits + 8 + last->state_bits + last->arc_bits) / 8.0;
    state.counters["section_bytes"] = static_cast<double>(section().bytes.size());
    char label[32];
    std::snprintf(label, sizeof label, "packed digest %08x", packed_digest(last));
    state.SetLabel(label);
    nq_graph_delete(last);
}
BENCHMARK(BM_GraphLoad)->Unit(benchmark::kMillisecond);

// The three block readers over the same section: the part of the load that
// building, pushing and packing add to.
void BM_GraphSectionBlocks(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = section().bytes;
    for (auto _ : state) {
        nq_lexicon_t *lexicon = nullptr;
        nq_dict_t *dict = nullptr;
        nq_mgram_t *lm = nullptr;
        if (!nq_bench::read_graph_section(bytes, &lexicon, &dict, &lm)) state.SkipWithError("block refused");
        benchmark::DoNotOptimize(lm);
        nq_mgram_delete(lm);
        nq_dict_delete(dict);
        nq_lexicon_delete(lexicon);
    }
}
BENCHMARK(BM_GraphSectionBlocks)->Unit(benchmark::kMillisecond);

void BM_GraphBuilderMemoryTouch(benchmark::State &state) {
    static const int64_t bytes = [] {
        std::rewind(section().file);
        nq_graph_t *g = nullptr;
        if (nq_graph_load(section().file, &g) != NQ_STATUS_SUCCESS) std::abort();
        const int64_t b = 17 * int64_t{g->num_arcs} + 5 * int64_t{g->num_states};
        nq_graph_delete(g);
        return b;
    }();
    for (auto _ : state) {
        auto *memory = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(bytes)));
        if (memory == nullptr) std::abort();
        std::memset(memory, 1, static_cast<size_t>(bytes));
        benchmark::DoNotOptimize(memory);
        std::free(memory);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GraphBuilderMemoryTouch)->Unit(benchmark::kMillisecond);

}  // namespace

// Writes the fuzz seeds that come from the library's own writers, and the
// packet seeds cut from the Ogg fixtures, into <corpus>/<target>/<name>.
// scripts/fuzz-seeds.sh runs it; the audio-file seeds are the io fixtures,
// copied by that script.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/model.h"
#include "common/ogg_packets.h"
#include "lm/count.h"
#include "lm/gram.h"

namespace {

using nq_test::Bytes;

// The corpus root, set by main from its first argument before any seed function runs; every seed
// is written under it.
std::filesystem::path corpus;

// Writes one seed to corpus/target/name; create_directories does nothing when the directory
// already exists, so one target can take seeds from several functions.
void seed(const std::string &target, const std::string &name, const Bytes &bytes) {
    std::filesystem::create_directories(corpus / target);
    nq_test::write_file((corpus / target / name).string(), bytes.data(), bytes.size());
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The caller's seed value fixes the random classifier, so the same bytes come out on every run;
// the classifier is serialized into a scratch file and that file's bytes are returned.
Bytes online_section(const nq_test::AcousticShape &shape, uint32_t seed_value) {
    std::mt19937 rng(seed_value);
    const nq_test::OnlineParam param = nq_test::online_param(shape, &rng);
    const nq_test::ScratchFile file("online.bin");
    nq_online_token_classifier_param_serialize(param.get(), nq_test::kModelTag, nq_test::kModelVersion, 0, file.path());
    return file.read();
}

void acoustic_seeds() {
    // One fixed generator is shared by the calls below in order, so reordering them changes the
    // bytes of each seed.
    std::mt19937 rng(1);
    seed("acoustic_section", "one_layer", nq_test::acoustic_section(nq_test::acoustic_param({3, {2}, 3}, &rng).get()));
    seed("acoustic_section", "three_layers",
         nq_test::acoustic_section(nq_test::acoustic_param({4, {3, 5, 2}, 4, NQ_LANGUAGE_FR}, &rng).get()));
    seed("acoustic_section", "engine_input",
         nq_test::acoustic_section(nq_test::acoustic_param({80, {4}, 4}, &rng).get()));
    seed("online_classifier", "one_layer", online_section({3, {2}, 3}, 2));
    seed("online_classifier", "three_layers", online_section({6, {5, 7, 3}, 4, NQ_LANGUAGE_DE}, 3));
}

const std::vector<std::string> kWords = {"a", "ab", "abc", "b", "ba", "zz\xc3\xa9"};

void lexicon_seeds() {
    seed("lexicon_text", "words", text(nq_test::lines_of(kWords)));
    // The explicit length 15 keeps the trailing NUL: the 14 bytes of three lines, then one NUL
    // byte after the last line end.
    seed("lexicon_text", "nul_ending", text(std::string_view("one\nthree\ntwo\n\0", 15)));
    seed("lexicon_text", "one_word", text("x\n"));
    seed("lexicon_text", "windows_line_ends", text("a\r\nab\r\nb\r\n"));
    seed("lexicon_block", "words", nq_test::lexicon_block(kWords));
    seed("lexicon_block", "one_word", nq_test::lexicon_block({"x"}));
    seed("lexicon_block", "prefixes", nq_test::lexicon_block({"a", "aa", "aaa", "aab", "ab"}));
}

void dict_seeds() {
    const nq_test::GraphModel model = nq_test::small_graph_model();
    Bytes both = nq_test::lexicon_block(model.words);
    nq_test::append_bytes(both, nq_test::dict_block(model.words, model.phonemes, model.pronunciations));
    seed("dict_block", "small", both);
    // Word b has two pronunciations, one of them empty, so a dictionary reader meets both an empty
    // entry and a repeated word.
    const std::vector<nq_test::Pronunciation> empty_one = {{"a", "p"}, {"b", ""}, {"b", "p q"}, {"c", "q q p"}};
    both = nq_test::lexicon_block({"a", "b", "c"});
    nq_test::append_bytes(both, nq_test::dict_block({"a", "b", "c"}, {"p", "q"}, empty_one));
    seed("dict_block", "empty_pronunciation", both);

    const std::string sep = "\x1e\x1e";
    seed("dict_text", "small",
         text(nq_test::lines_of(model.words) + sep + nq_test::lines_of(model.phonemes) + sep +
              nq_test::pronunciation_text(model.pronunciations)));
    seed("dict_text", "empty_pronunciation",
         text(nq_test::lines_of({"a", "b", "c"}) + sep + nq_test::lines_of({"p", "q"}) + sep +
              nq_test::pronunciation_text(empty_one)));
    // The same three sections with \r\n line ends; each pronunciation line puts a tab between the
    // word and its phonemes.
    seed("dict_text", "windows_line_ends", text("a\r\nb\r\n" + sep + "p\r\nq\r\n" + sep + "a\tp q\r\nb\tq\r\n"));
}

void lm_seeds() {
    const nq_test::GraphModel model = nq_test::small_graph_model();
    const Bytes bigram = nq_test::mgram_block(model.lm);
    const Bytes trigram = nq_test::mgram_block({
        {-1, -1, 127, 0},
        {0, 0, 4, 3},
        {1, 1, 2, 1},
        {2, 2, 6, 0},
        {0, 1, 5, 2},
        {4, 2, 1, 0},
        {0, 2, -128, 0},
    });
    const Bytes root_only = nq_test::mgram_block({{-1, -1, 0, 0}});
    // The same block bytes seed both the compact and the editable model's loaders, since both read
    // the language-model block.
    for (const char *target : {"mgram_block", "kgram_block"}) {
        seed(target, "bigram", bigram);
        seed(target, "trigram", trigram);
        seed(target, "root_only", root_only);
    }
    seed("graph", "small_bigram", nq_test::graph_section(model));
    // A copy of the small model with one empty pronunciation, used by the graph and model-file
    // seeds.
    nq_test::GraphModel empty = model;
    empty.pronunciations = {{"ab", "a b"}, {"ba", ""}, {"c", "c"}};
    seed("graph", "empty_pronunciation", nq_test::graph_section(empty));

    // Whole model files: an engine's classifier reads 80 values a step and
    // has a token for each of the three phonemes and the blank.
    std::mt19937 rng(7);
    const auto param = nq_test::acoustic_param({80, {4}, 4}, &rng);
    seed("model_file", "small_bigram", nq_test::model_bytes(param.get(), nq_test::graph_section(model)));
    const auto deeper = nq_test::acoustic_param({80, {3, 2}, 4}, &rng);
    seed("model_file", "two_layers_empty_pronunciation",
         nq_test::model_bytes(deeper.get(), nq_test::graph_section(empty)));
}

void set_and_count_seeds() {
    // The lexicon the set target makes for a first byte of 5: w000 .. w005.
    const nq_test::Lexicon lexicon = nq_test::lexicon_of({"w000", "w001", "w002", "w003", "w004", "w005"});
    nq_gram_t *raw = nullptr;
    // Order 3 over the six words, filled with the sentences below, then saved to a scratch file
    // whose bytes become the set seed.
    nq_gram_init(3, lexicon.get(), &raw);
    const nq::Owned<nq_gram_t, nq_gram_delete> gram(raw);
    const std::vector<std::vector<int32_t>> sentences = {{0, 1, 2}, {0, 1, 3}, {4, 5}, {2}, {5, 4, 3}, {0, 2, 1}};
    for (const auto &s : sentences) nq_gram_insert(gram.get(), s.data(), static_cast<int32_t>(s.size()));
    const nq_test::ScratchFile gram_file("gram.bin");
    nq_gram_save(gram.get(), gram_file.path());
    // A leading byte of 5 makes the gram target read over 1 + 5 = 6 words, w000 to w005, the
    // lexicon built here; the saved file follows that byte.
    Bytes bytes{5};
    nq_test::append_bytes(bytes, gram_file.read());
    seed("gram_file", "three_words_deep", bytes);

    nq_count_t *count_raw = nullptr;
    nq_count_init(gram.get(), &count_raw);
    const nq::Owned<nq_count_t, nq_count_delete> count(count_raw);
    for (int repeat = 0; repeat < 3; ++repeat) {
        for (const auto &s : sentences) nq_count_insert(count.get(), s.data(), static_cast<int32_t>(s.size()));
    }
    const nq_test::ScratchFile count_file("count.bin");
    nq_count_save(count.get(), count_file.path());
    seed("count_file", "three_words_deep", count_file.read());
    Bytes for_estimation{5};  // the same lexicon as the set's
    nq_test::append_bytes(for_estimation, count_file.read());
    seed("ngram_estimate", "three_words_deep", for_estimation);
}

void append_packet(Bytes &out, const Bytes &packet) {
    // A 16-bit little-endian length, then the packet: the framing that the packet targets cut with
    // length_prefixed.
    nq_test::append_le(out, static_cast<uint16_t>(packet.size()));
    nq_test::append_bytes(out, packet);
}

void packet_seeds(const std::filesystem::path &io_data) {
    constexpr size_t kAudioPackets = 12;  // enough to reach steady decoding, few enough to stay small
    for (const char *name : {"opus_mono_16000", "opus_stereo_8000"}) {
        const auto packets =
            nq_test::packets_of(nq_test::read_file((io_data / (std::string(name) + ".opus")).string()));
        // Packets 0 and 1 are the Opus headers; a file with no audio packet after them gives no
        // seed.
        if (packets.size() < 3) continue;
        // Byte 9 of the Ogg Opus identification header is its channel count; a header too short to
        // hold it counts as mono.
        const uint8_t channels = packets[0].size() > 9 ? packets[0][9] : 1;
        // Bit 3 of the leading byte is what the opus target reads as a second channel, so it is
        // set for a stereo file.
        Bytes out{static_cast<uint8_t>(4 | (channels == 2 ? 8 : 0))};  // 48000 Hz
        // Audio packets from index 2, at most 12 of them: k runs from 2 to 13.
        for (size_t k = 2; k < packets.size() && k < 2 + kAudioPackets; ++k) append_packet(out, packets[k]);
        seed("opus_packet", name, out);
    }
    for (const char *name : {"vorbis_mono_16000", "vorbis_stereo_8000"}) {
        const auto packets = nq_test::packets_of(nq_test::read_file((io_data / (std::string(name) + ".ogg")).string()));
        Bytes out;
        // Keeps the three Vorbis headers, which the vorbis target reads first, and up to 12 audio
        // packets after them, so at most 15 packets.
        for (size_t k = 0; k < packets.size() && k < 3 + kAudioPackets; ++k) append_packet(out, packets[k]);
        seed("vorbis_packet", name, out);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <corpus directory> <audio fixture directory>\n", argv[0]);
        return 1;
    }
    corpus = argv[1];
    acoustic_seeds();
    lexicon_seeds();
    dict_seeds();
    lm_seeds();
    set_and_count_seeds();
    packet_seeds(argv[2]);
    // Exits with 1 when any googletest assertion failed while the seeds were built, otherwise 0.
    return ::testing::Test::HasFailure() ? 1 : 0;
}

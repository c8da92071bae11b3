/*
 * Exercises the WebM reader through its C API: open with nq_webm_init, query rate, channels and
 * sample count, then read 16-bit samples until the counted total is used up. Fixture files written
 * by real muxers check the decoded signal against its source sine. Files assembled in memory with
 * webm_builder and written to scratch files cover lacings, block groups, foreign tracks, malformed
 * codec private data and bad sampling frequencies. Truncated and byte-inverted copies check that
 * whatever opens delivers exactly its counted samples and then refuses more. Each reader is owned
 * by the Webm wrapper, which frees it with nq_webm_delete, and reads must follow one another
 * because each consumes samples.
 */
#include "io/webm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "reader_test_util.h"
#include "util/owned.h"
#include "webm_builder.h"

namespace {

using webm_builder::Bytes;

using Webm = nq::Owned<nq_webm_t, nq_webm_delete>;

using nq_test::fixture;
using nq_test::read_file;

// Opens bytes written to a scratch file; the reader keeps the file open, so
// the name may go when the scratch file does.
nq_status_t open_bytes(const Bytes &bytes, Webm *webm) {
    const nq_test::ScratchFile file("webm_test.webm", bytes);
    nq_webm_t *raw = nullptr;
    const nq_status_t status = nq_webm_init(file.path(), &raw);
    // Reset even on failure, so any reader previously held by webm is released and the wrapper
    // ends up holding whatever init wrote, which the refusal tests expect to be null.
    webm->reset(raw);
    return status;
}

std::vector<int16_t> read_all(nq_webm_t *webm) {
    // One output slot per counted sample: the count is the total the reader will hand out, so a
    // single read of exactly that many must succeed.
    std::vector<int16_t> pcm(static_cast<size_t>(nq_webm_num_samples(webm)));
    EXPECT_EQ(nq_webm_read(webm, static_cast<int32_t>(pcm.size()), pcm.data()), NQ_STATUS_SUCCESS);
    return pcm;
}

void set_channels(Bytes *file, uint8_t channels) {
    // find returns file->size() when the pattern is absent, so the assertion below also catches a
    // file without it; the helper returns void because gtest's ASSERT macros return from the
    // enclosing function.
    const size_t at = webm_builder::find(*file, {0x9F, 0x81});
    ASSERT_LT(at + 2, file->size());
    (*file)[at + 2] = channels;
}

// One fixture file, what the reader must report for it, and the tolerances for comparing its
// samples with the source sine.
struct FixtureCase {
    const char *file;
    int32_t sample_rate;
    int32_t channels;
    // Compared with the reader's track field; 1 only for the file that also carries video.
    uint32_t track;
    int32_t num_samples;  // 0: a Vorbis count, checked against the source length
    int32_t source_length;
    int32_t mixed_channels;  // channels of the source signal in the mix
    int32_t max_delay;
};

// Sources as in make_webm_fixtures.sh. Opus counts are whole 20 ms packets of
// 960 samples, the encoder's 312 samples of pre-skip included.
const FixtureCase kFixtures[] = {
    {"opus_stereo.webm", 48000, 2, 0, 16 * 960, 14400, 2, 400},
    {"opus_mono.webm", 48000, 1, 0, 13 * 960, 12000, 1, 400},
    {"video_opus.webm", 48000, 2, 1, 16 * 960, 14400, 2, 400},
    {"vorbis_stereo_44k.webm", 44100, 2, 0, 0, 13230, 2, 100},
    {"vorbis_mono_16k.webm", 16000, 1, 0, 0, 4800, 1, 100},
    // Six channels: the mix is the first two of the stream, FL and FC.
    {"vorbis_6ch.webm", 48000, 6, 0, 0, 9600, 2, 100},
};

TEST(WebmReader, DeliversTheSourceSignal) {
    for (const FixtureCase &c : kFixtures) {
        SCOPED_TRACE(c.file);
        nq_webm_t *raw = nullptr;
        ASSERT_EQ(nq_webm_init(fixture(c.file).c_str(), &raw), NQ_STATUS_SUCCESS);
        Webm webm(raw);
        EXPECT_EQ(nq_webm_sample_rate(raw), c.sample_rate);
        EXPECT_EQ(nq_webm_num_channels(raw), c.channels);
        EXPECT_EQ(raw->track, c.track);
        const int32_t count = nq_webm_num_samples(raw);
        // Opus rows give exact counts: 14400 source samples plus 312 of pre-skip make 14712, which
        // takes 16 packets or 15360 samples; the mono 12000 becomes 12312 and 13 packets, 12480
        // samples.
        if (c.num_samples != 0) {
            EXPECT_EQ(count, c.num_samples);
        } else {
            // Vorbis rows only bound the count: at least the source length and at most 4096 beyond
            // it.
            EXPECT_GE(count, c.source_length);
            EXPECT_LE(count, c.source_length + 4096);
        }
        const std::vector<int16_t> pcm = read_all(raw);
        // A signal-to-noise ratio above 30 dB against the source sine shows the decoding and
        // channel mixing are right, not only the count.
        EXPECT_GT(nq_test::sine_snr_db(pcm, c.sample_rate, c.mixed_channels, c.source_length, c.max_delay), 30.0);
        int16_t extra = 0;
        // With the counted samples read the track is exhausted, so one more sample is an I/O error
        // rather than silence.
        EXPECT_EQ(nq_webm_read(raw, 1, &extra), NQ_STATUS_IO_ERROR);
    }
}

TEST(WebmReader, PiecewiseReadsMatchOneRead) {
    for (const char *file : {"opus_stereo.webm", "vorbis_stereo_44k.webm"}) {
        SCOPED_TRACE(file);
        nq_webm_t *whole_raw = nullptr;
        nq_webm_t *piece_raw = nullptr;
        ASSERT_EQ(nq_webm_init(fixture(file).c_str(), &whole_raw), NQ_STATUS_SUCCESS);
        Webm whole(whole_raw);
        ASSERT_EQ(nq_webm_init(fixture(file).c_str(), &piece_raw), NQ_STATUS_SUCCESS);
        Webm pieces(piece_raw);
        const std::vector<int16_t> expected = read_all(whole_raw);
        std::vector<int16_t> got(expected.size());
        // The sizes straddle the 960-sample packet: 1 and 7 reach 8, 959 reaches 967, 960 reaches
        // 1927 and 961 reaches 2888, so reads start and end inside packets and span several.
        const int32_t sizes[] = {1, 7, 959, 960, 961, 2000, 5000, 3};
        size_t at = 0;
        for (size_t k = 0; at < got.size(); ++k) {
            // The last read is clamped to what remains, so the loop stops exactly at the count
            // without asking past it.
            const auto n = static_cast<int32_t>(std::min<size_t>(sizes[k % 8], got.size() - at));
            ASSERT_EQ(nq_webm_read(piece_raw, n, got.data() + at), NQ_STATUS_SUCCESS);
            at += static_cast<size_t>(n);
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(WebmReader, ReadingPastTheEnd) {
    nq_webm_t *raw = nullptr;
    ASSERT_EQ(nq_webm_init(fixture("opus_mono.webm").c_str(), &raw), NQ_STATUS_SUCCESS);
    Webm webm(raw);
    const int32_t count = nq_webm_num_samples(raw);
    // Ten slots of padding and the 0x5A5A fill serve as sentinels for writes by a refused read.
    std::vector<int16_t> pcm(static_cast<size_t>(count) + 10, 0x5A5A);
    ASSERT_EQ(nq_webm_read(raw, count - 5, pcm.data()), NQ_STATUS_SUCCESS);
    // Asking for more than remains is refused before anything is consumed.
    EXPECT_EQ(nq_webm_read(raw, 10, pcm.data() + count - 5), NQ_STATUS_IO_ERROR);
    // The first slot after the count - 5 already read is still the fill, so the refused read wrote
    // nothing; the following read of exactly the 5 left still succeeds.
    EXPECT_EQ(pcm[static_cast<size_t>(count) - 5], 0x5A5A);
    EXPECT_EQ(nq_webm_read(raw, 5, pcm.data() + count - 5), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_webm_read(raw, 1, pcm.data() + count), NQ_STATUS_IO_ERROR);
    // Nothing asked is nothing to refuse, even with the track exhausted.
    EXPECT_EQ(nq_webm_read(raw, 0, pcm.data()), NQ_STATUS_SUCCESS);
    // A negative count is handled like zero.
    EXPECT_EQ(nq_webm_read(raw, -3, pcm.data()), NQ_STATUS_SUCCESS);
}

std::vector<int16_t> full_samples(const std::string &file) {
    nq_webm_t *raw = nullptr;
    // EXPECT rather than ASSERT because the function returns a value; a failed open yields an
    // empty vector instead of a crash.
    EXPECT_EQ(nq_webm_init(fixture(file).c_str(), &raw), NQ_STATUS_SUCCESS);
    Webm webm(raw);
    return raw != nullptr ? read_all(raw) : std::vector<int16_t>();
}

// A file cut short delivers the frames of its complete blocks: a prefix of
// what the whole file delivers, exactly as many samples as it counts.
void expect_prefix(nq_webm_t *webm, const std::vector<int16_t> &full) {
    const std::vector<int16_t> pcm = read_all(webm);
    // The cut file may not count more samples than the whole one, and what it delivers must equal
    // the whole file's first samples.
    ASSERT_LE(pcm.size(), full.size());
    EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), full.begin()));
    int16_t extra = 0;
    EXPECT_EQ(nq_webm_read(webm, 1, &extra), NQ_STATUS_IO_ERROR);
}

TEST(WebmReader, TruncatedCopyDeliversAPrefix) {
    const std::vector<int16_t> full = full_samples("opus_stereo.webm");
    nq_webm_t *raw = nullptr;
    ASSERT_EQ(nq_webm_init(fixture("opus_stereo_truncated.webm").c_str(), &raw), NQ_STATUS_SUCCESS);
    Webm webm(raw);
    EXPECT_GT(nq_webm_num_samples(raw), 0);
    // Strictly between zero and the full length: the truncated fixture keeps some but not all of
    // its frames.
    EXPECT_LT(static_cast<size_t>(nq_webm_num_samples(raw)), full.size());
    expect_prefix(raw, full);
}

TEST(WebmReader, EveryTruncationPointIsSafe) {
    for (const char *file : {"opus_mono.webm", "vorbis_mono_16k.webm"}) {
        SCOPED_TRACE(file);
        const Bytes bytes = read_file(fixture(file));
        const std::vector<int16_t> full = full_samples(file);
        ASSERT_FALSE(bytes.empty());
        int32_t previous = 0;
        bool opened = false;
        // Every length from 0 to one byte short of the file, so each byte inside the header, the
        // tracks and the blocks serves as a cut point.
        for (size_t length = 0; length < bytes.size(); ++length) {
            Webm webm;
            const nq_status_t status = open_bytes(Bytes(bytes.begin(), bytes.begin() + length), &webm);
            if (status != NQ_STATUS_SUCCESS) {
                // A cut file may be refused only as malformed or unusable, never as an I/O error,
                // since the scratch file itself reads fine.
                ASSERT_TRUE(status == NQ_STATUS_INVALID_STATE || status == NQ_STATUS_INVALID_ARGUMENT)
                    << "length " << length << " status " << status;
                // Once a prefix has samples, every longer one has them too.
                ASSERT_FALSE(opened) << "length " << length;
                continue;
            }
            const int32_t count = nq_webm_num_samples(webm.get());
            // Counts never drop as the prefix grows: more bytes may complete more blocks but never
            // lose one.
            ASSERT_GE(count, previous) << "length " << length;
            // The same count means the same frames: read each new set once.
            if (!opened || count != previous) expect_prefix(webm.get(), full);
            opened = true;
            previous = count;
        }
        // At least one prefix must have opened, so the prefix checks ran on decoded data.
        EXPECT_TRUE(opened);
    }
}

TEST(WebmReader, CorruptedBytesAreSafe) {
    // Every byte of the Opus file, and the Vorbis file's head (its tracks and
    // the start of the codec headers), inverted in turn: whatever opens must
    // deliver exactly the samples it counted.
    const std::pair<const char *, size_t> files[] = {{"opus_mono.webm", SIZE_MAX}, {"vorbis_mono_16k.webm", 600}};
    for (const auto &[file, limit] : files) {
        SCOPED_TRACE(file);
        const Bytes bytes = read_file(fixture(file));
        // std::min keeps the limit inside the file, so the SIZE_MAX limit covers the whole Opus
        // file.
        for (size_t at = 0; at < std::min(limit, bytes.size()); ++at) {
            Bytes corrupted = bytes;
            corrupted[at] ^= 0xFF;
            Webm webm;
            // Refusing a corrupted copy is acceptable; only copies that open are held to their
            // count.
            if (open_bytes(corrupted, &webm) != NQ_STATUS_SUCCESS) continue;
            std::vector<int16_t> pcm(static_cast<size_t>(nq_webm_num_samples(webm.get())));
            ASSERT_EQ(nq_webm_read(webm.get(), static_cast<int32_t>(pcm.size()), pcm.data()), NQ_STATUS_SUCCESS)
                << "byte " << at;
            int16_t extra = 0;
            ASSERT_EQ(nq_webm_read(webm.get(), 1, &extra), NQ_STATUS_IO_ERROR) << "byte " << at;
        }
    }
}

// A pass-through to webm_builder::file; the tracks passed in decide the codecs, since callers also
// use it for VP8 and AAC entries.
Bytes opus_file(const std::vector<webm_builder::Track> &tracks, const std::vector<Bytes> &clusters) {
    return webm_builder::file(tracks, clusters);
}

webm_builder::Track opus_track(uint64_t number, uint64_t channels = 1, double rate = 48000.0) {
    // Type 2 is audio; the private data is an Opus identification header for the same channel
    // count, so a 6-channel track also gets a 6-channel header.
    return {number, 2, "A_OPUS", rate, channels, webm_builder::opus_head(static_cast<int>(channels))};
}

// Always track 1, stereo at 44100 Hz; only the codec private data varies between cases.
webm_builder::Track vorbis_track(const Bytes &codec_private) { return {1, 2, "A_VORBIS", 44100.0, 2, codec_private}; }

TEST(WebmReader, RefusesFilesWithoutAUsableTrack) {
    const double freq[] = {440.0};
    const std::vector<Bytes> frames = webm_builder::opus_frames(1, 3, freq);
    ASSERT_EQ(frames.size(), 3u);
    // With no lacing the builder writes the three packets back to back as one block payload for
    // track 1.
    const Bytes one_cluster = webm_builder::cluster({webm_builder::simple_block(1, frames)});
    const Bytes no_tracks =
        webm_builder::concat({webm_builder::ebml_header(), webm_builder::element(0x18538067, one_cluster)});
    // The RIFF bytes followed by zeros give a file that does not start with the EBML magic.
    Bytes not_ebml(64, 0);
    std::memcpy(not_ebml.data(), "RIFF", 4);
    Bytes ebml_garbage = {0x1A, 0x45, 0xDF, 0xA3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

    struct Case {
        const char *name;
        Bytes bytes;
        nq_status_t status;
    };
    // INVALID_STATE marks data that cannot be parsed or that the decoder cannot be set up for or
    // decode; INVALID_ARGUMENT marks a parseable file with no usable Opus audio track or no frames
    // for it.
    const Case cases[] = {
        {"empty file", {}, NQ_STATUS_INVALID_STATE},
        {"no EBML magic", not_ebml, NQ_STATUS_INVALID_STATE},
        {"unparseable after the magic", ebml_garbage, NQ_STATUS_INVALID_STATE},
        {"cluster without tracks", no_tracks, NQ_STATUS_INVALID_STATE},
        {"only a video track", opus_file({{1, 1, "V_VP8", 0.0, 0, {}}}, {one_cluster}), NQ_STATUS_INVALID_ARGUMENT},
        {"audio in another codec only", opus_file({{1, 2, "A_AAC", 48000.0, 1, {}}}, {one_cluster}),
         NQ_STATUS_INVALID_ARGUMENT},
        {"audio track typed as video", opus_file({{1, 1, "A_OPUS", 48000.0, 1, {}}}, {one_cluster}),
         NQ_STATUS_INVALID_ARGUMENT},
        {"no frames", opus_file({opus_track(1)}, {}), NQ_STATUS_INVALID_ARGUMENT},
        {"frames of another track only", opus_file({opus_track(2)}, {one_cluster}), NQ_STATUS_INVALID_ARGUMENT},
        {"frames numbered for an earlier entry with the same number",
         opus_file({{1, 1, "V_VP8", 0.0, 0, {}}, opus_track(1)}, {one_cluster}), NQ_STATUS_INVALID_ARGUMENT},
        {"Opus with 6 channels", opus_file({opus_track(1, 6)}, {one_cluster}), NQ_STATUS_INVALID_STATE},
        {"Opus frames that do not decode",
         opus_file({opus_track(1)}, {webm_builder::cluster({webm_builder::simple_block(1, {Bytes{0xFF}})})}),
         NQ_STATUS_INVALID_STATE},
        // Counted with room for 8192 frames, which libopus refuses for the
        // concealment of an empty frame (it conceals in whole 2.5 ms steps).
        {"a laced Opus frame without bytes",
         opus_file({opus_track(1)}, {webm_builder::cluster({webm_builder::simple_block(
                                        1, {frames[0], Bytes{}, frames[1]}, webm_builder::Lacing::kXiph)})}),
         NQ_STATUS_INVALID_STATE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Webm webm;
        EXPECT_EQ(open_bytes(c.bytes, &webm), c.status);
        // Every refusal must also leave the output pointer null, so the wrapper owns nothing.
        EXPECT_EQ(webm, nullptr);
    }

    // raw starts out pointing at itself, a non-null value, so the check below shows init writes
    // null on failure rather than leaving its output untouched.
    nq_webm_t *raw = reinterpret_cast<nq_webm_t *>(&raw);
    const nq_test::ScratchFile missing("missing.webm");
    // Unlike the parse failures above, a file that cannot be opened and a null path are I/O
    // errors.
    EXPECT_EQ(nq_webm_init(missing.path(), &raw), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(nq_webm_init(nullptr, &raw), NQ_STATUS_IO_ERROR);
    // Deleting null must be harmless; the test would crash otherwise.
    nq_webm_delete(nullptr);
}

TEST(WebmReader, VorbisPrivateDataMustBeThreeHeaders) {
    // Count byte 2 declares three Xiph-laced headers, and the sizes claim 10 and 200 bytes for the
    // first two, while only 50 bytes follow.
    Bytes overrun = {2, 10, 200};
    overrun.resize(3 + 50, 'v');
    Bytes open_lace = {2, 10};
    // After the count and the first size every byte is 255, so the second size keeps continuing
    // until the data ends.
    open_lace.resize(40, 255);
    struct Case {
        const char *name;
        Bytes codec_private;
        nq_status_t status;
    };
    // Broken lacing is INVALID_STATE; well-formed lacing with a header count other than three is
    // INVALID_ARGUMENT, as count 1 gives two headers and count 3 gives four.
    const Case cases[] = {
        {"no private data", {}, NQ_STATUS_INVALID_STATE},
        {"count only", {2}, NQ_STATUS_INVALID_STATE},
        {"a lace size that never ends", open_lace, NQ_STATUS_INVALID_STATE},
        {"lace sizes beyond the data", overrun, NQ_STATUS_INVALID_STATE},
        {"two headers", {1, 10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'}, NQ_STATUS_INVALID_ARGUMENT},
        {"four headers", {3, 1, 1, 1, 'a', 'b', 'c', 'd'}, NQ_STATUS_INVALID_ARGUMENT},
        {"headers libvorbis refuses", {2, 1, 1, 'x', 'y', 'z'}, NQ_STATUS_INVALID_STATE},
    };
    // One three-byte frame shared by all cases, which differ only in the private data.
    const Bytes frames = webm_builder::cluster({webm_builder::simple_block(1, {Bytes{0, 1, 2}})});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Webm webm;
        EXPECT_EQ(open_bytes(webm_builder::file({vorbis_track(c.codec_private)}, {frames}), &webm), c.status);
    }
}

TEST(WebmReader, SamplingFrequencyIsFlooredAndBounded) {
    struct Case {
        const char *file;
        double frequency;
        nq_status_t status;
        int32_t rate;
    };
    // Rates are floored to an integer that must lie in 1 to 2147483647: 44100.7 gives 44100,
    // 2147483647.9 gives 2147483647, 2147483648.0 is one beyond, and 0.999 floors to 0 and is
    // refused, as are infinity, NaN and 1e300.
    const Case cases[] = {
        {"vorbis_mono_16k.webm", 44100.7, NQ_STATUS_SUCCESS, 44100},
        {"vorbis_mono_16k.webm", 1.0, NQ_STATUS_SUCCESS, 1},
        {"vorbis_mono_16k.webm", 2147483647.0, NQ_STATUS_SUCCESS, 2147483647},
        {"vorbis_mono_16k.webm", 2147483647.9, NQ_STATUS_SUCCESS, 2147483647},
        {"vorbis_mono_16k.webm", 2147483648.0, NQ_STATUS_INVALID_ARGUMENT, 0},
        {"vorbis_mono_16k.webm", 0.999, NQ_STATUS_INVALID_ARGUMENT, 0},
        {"vorbis_mono_16k.webm", 0.0, NQ_STATUS_INVALID_ARGUMENT, 0},
        {"vorbis_mono_16k.webm", -16000.0, NQ_STATUS_INVALID_ARGUMENT, 0},
        {"vorbis_mono_16k.webm", std::numeric_limits<double>::infinity(), NQ_STATUS_INVALID_ARGUMENT, 0},
        {"vorbis_mono_16k.webm", std::numeric_limits<double>::quiet_NaN(), NQ_STATUS_INVALID_ARGUMENT, 0},
        {"vorbis_mono_16k.webm", 1e300, NQ_STATUS_INVALID_ARGUMENT, 0},
        // Opus decodes at the container's rate when libopus decodes at it,
        // at 16000 Hz when the container states less, else at 48000 Hz.
        {"opus_mono.webm", 48000.9, NQ_STATUS_SUCCESS, 48000},
        {"opus_mono.webm", 16000.0, NQ_STATUS_SUCCESS, 16000},
        {"opus_mono.webm", 8000.0, NQ_STATUS_SUCCESS, 16000},
        {"opus_mono.webm", 12000.5, NQ_STATUS_SUCCESS, 16000},
        {"opus_mono.webm", 11025.0, NQ_STATUS_SUCCESS, 16000},
        {"opus_mono.webm", 44100.0, NQ_STATUS_SUCCESS, 48000},
        {"opus_mono.webm", 22050.5, NQ_STATUS_SUCCESS, 48000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.frequency));
        Bytes bytes = read_file(fixture(c.file));
        // Both fixtures must contain the frequency as an 8-byte float with a one-byte size, or the
        // patch finds nothing.
        ASSERT_TRUE(webm_builder::set_sampling_frequency(&bytes, c.frequency));
        Webm webm;
        ASSERT_EQ(open_bytes(bytes, &webm), c.status);
        if (c.status == NQ_STATUS_SUCCESS) {
            EXPECT_EQ(nq_webm_sample_rate(webm.get()), c.rate);
        }
    }
}

TEST(WebmReader, VorbisMixesTheStreamsOwnChannels) {
    // The container claims six channels for a stereo stream: the count is
    // reported, the samples are still the stream's two channels averaged.
    const std::vector<int16_t> expected = full_samples("vorbis_stereo_44k.webm");
    Bytes bytes = read_file(fixture("vorbis_stereo_44k.webm"));
    set_channels(&bytes, 6);
    Webm webm;
    ASSERT_EQ(open_bytes(bytes, &webm), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_webm_num_channels(webm.get()), 6);
    // Identical to the unpatched file: the container's count is reported but does not steer the
    // mix.
    EXPECT_EQ(read_all(webm.get()), expected);

    // The other way round: a mono claim on a stereo stream.
    set_channels(&bytes, 1);
    // The bytes still carry the patch, now set to 1; reopening into the same wrapper releases the
    // first reader.
    ASSERT_EQ(open_bytes(bytes, &webm), NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_webm_num_channels(webm.get()), 1);
    EXPECT_EQ(read_all(webm.get()), expected);
}

TEST(WebmReader, LacedAndGroupedFramesDecodeInFileOrder) {
    using webm_builder::Lacing;
    const double freq[] = {440.0, 1000.0};
    // Two channels with different tones, so a dropped or swapped channel changes the samples.
    const std::vector<Bytes> f = webm_builder::opus_frames(2, 14, freq);
    ASSERT_EQ(f.size(), 14u);
    // Copies frames from..to-1, giving each block a consecutive run.
    auto span = [&](size_t from, size_t to) { return std::vector<Bytes>(f.begin() + from, f.begin() + to); };

    // Reference: one frame per simple block, a single audio track.
    std::vector<Bytes> plain;
    for (const Bytes &frame : f) plain.push_back(webm_builder::simple_block(1, {frame}));
    Webm reference;
    ASSERT_EQ(open_bytes(opus_file({opus_track(1, 2)}, {webm_builder::cluster(plain)}), &reference), NQ_STATUS_SUCCESS);
    // Each 20 ms frame decodes to 960 samples, so 14 frames give 13440.
    EXPECT_EQ(nq_webm_num_samples(reference.get()), 14 * 960);
    const std::vector<int16_t> expected = read_all(reference.get());

    // The same frames behind a video track and an audio track in another
    // codec, in every lacing, in block groups, with foreign blocks between
    // them and over two clusters.
    const Bytes video_frame(40, 0x11);
    const Bytes foreign = webm_builder::simple_block(1, {video_frame});
    // Track 3 carries Xiph-laced bytes that are not Opus, in a block group; the reader must skip
    // them by track number.
    const Bytes other_audio = webm_builder::block_group(3, {Bytes(20, 0x22), Bytes(20, 0x33)}, Lacing::kXiph);
    // The spans 0-3, 3-6 and 6-7 here and 7-9, 9-11, 11-12 and 12-14 in the second cluster cover
    // all 14 frames once and in order, so matching the reference shows every lacing was undone in
    // sequence.
    const Bytes first = webm_builder::cluster({
        foreign,
        webm_builder::simple_block(2, span(0, 3), Lacing::kXiph),
        other_audio,
        webm_builder::simple_block(2, span(3, 6), Lacing::kEbml),
        foreign,
        webm_builder::block_group(2, span(6, 7)),
    });
    const Bytes second = webm_builder::cluster({
        webm_builder::block_group(2, span(7, 9), Lacing::kEbml),
        foreign,
        webm_builder::simple_block(2, span(9, 11), Lacing::kXiph),
        webm_builder::simple_block(2, span(11, 12)),
        webm_builder::simple_block(2, span(12, 14), Lacing::kEbml),
    });
    // The Opus track is the third entry and numbered 2, behind a video and an AAC entry the reader
    // must pass over.
    const std::vector<webm_builder::Track> tracks = {
        {1, 1, "V_VP8", 0.0, 0, {}},
        {3, 2, "A_AAC", 48000.0, 2, {}},
        opus_track(2, 2),
    };
    Webm laced;
    ASSERT_EQ(open_bytes(opus_file(tracks, {first, second}), &laced), NQ_STATUS_SUCCESS);
    EXPECT_EQ(laced->track, 2u);
    EXPECT_EQ(nq_webm_num_samples(laced.get()), 14 * 960);
    EXPECT_EQ(read_all(laced.get()), expected);
}

TEST(WebmReader, FixedLacingOfEqualFrames) {
    const double freq[] = {440.0};
    const std::vector<Bytes> f = webm_builder::opus_frames(1, 1, freq);
    ASSERT_EQ(f.size(), 1u);
    // One encoded frame repeated four times, since fixed lacing stores no sizes and needs frames
    // of equal length.
    const std::vector<Bytes> same(4, f[0]);
    Webm plain, fixed;
    std::vector<Bytes> blocks;
    for (const Bytes &frame : same) blocks.push_back(webm_builder::simple_block(1, {frame}));
    ASSERT_EQ(open_bytes(opus_file({opus_track(1)}, {webm_builder::cluster(blocks)}), &plain), NQ_STATUS_SUCCESS);
    ASSERT_EQ(open_bytes(opus_file({opus_track(1)}, {webm_builder::cluster({webm_builder::simple_block(
                                                        1, same, webm_builder::Lacing::kFixed)})}),
                         &fixed),
              NQ_STATUS_SUCCESS);
    EXPECT_EQ(nq_webm_num_samples(fixed.get()), 4 * 960);
    // Compared with four plain blocks of the same frame rather than one frame's output repeated,
    // because the decoder carries state from frame to frame.
    EXPECT_EQ(read_all(fixed.get()), read_all(plain.get()));
}

TEST(WebmCallbacks, ReportEndOfFileAndErrors) {
    const std::string path = fixture("opus_mono.webm");
    const auto size = static_cast<int64_t>(read_file(path).size());
    // A zeroed struct with only the file set is all these callbacks need here.
    nq_webm_t webm{};
    webm.file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(webm.file, nullptr);
    uint8_t buffer[16];
    // 1 means all requested bytes were read; the first four bytes are the EBML magic.
    EXPECT_EQ(nq_webm_read_callback(buffer, 4, &webm), 1);
    EXPECT_EQ(std::memcmp(buffer, "\x1A\x45\xDF\xA3", 4), 0);
    EXPECT_EQ(nq_webm_tell_callback(&webm), 4);
    // Whence 2 counts from the end and 1 from the current position: from size - 4, stepping back 2
    // lands at size - 6.
    EXPECT_EQ(nq_webm_seek_callback(-4, 2, &webm), 0);
    EXPECT_EQ(nq_webm_tell_callback(&webm), size - 4);
    EXPECT_EQ(nq_webm_seek_callback(-2, 1, &webm), 0);
    EXPECT_EQ(nq_webm_tell_callback(&webm), size - 6);
    EXPECT_EQ(nq_webm_seek_callback(3, 7, &webm), 0);  // any other whence is from the start
    EXPECT_EQ(nq_webm_tell_callback(&webm), 3);
    // A negative offset from the start is refused with -1.
    EXPECT_EQ(nq_webm_seek_callback(-1, 0, &webm), -1);
    EXPECT_EQ(nq_webm_seek_callback(size - 6, 0, &webm), 0);
    // From size - 6 the last six bytes still read in full; the next read, at the end, returns 0.
    EXPECT_EQ(nq_webm_read_callback(buffer, 6, &webm), 1);
    EXPECT_EQ(nq_webm_read_callback(buffer, 1, &webm), 0);  // at the end
    EXPECT_EQ(nq_webm_seek_callback(size - 2, 0, &webm), 0);
    // Only 2 of the 4 bytes remain, so a short read also returns 0, never 1.
    EXPECT_EQ(nq_webm_read_callback(buffer, 4, &webm), 0);  // runs into the end
    std::fclose(webm.file);

    // A stream that cannot be read is an error, not an end of file.
    const nq_test::ScratchFile write_only("write_only");
    webm.file = std::fopen(write_only.path(), "wb");
    ASSERT_NE(webm.file, nullptr);
    // Reading a write-only stream fails with -1, which keeps an error apart from the end of file.
    EXPECT_EQ(nq_webm_read_callback(buffer, 4, &webm), -1);
    std::fclose(webm.file);
}

TEST(WebmReader, UnreadableStreamIsAnIoError) {
    // A directory opens as a stream on this platform, but seeking in it or
    // reading it fails: an I/O error, not an empty or malformed file.
    Webm webm;
    nq_webm_t *raw = nullptr;
    // TempDir names a directory, not a WebM file.
    EXPECT_EQ(nq_webm_init(::testing::TempDir().c_str(), &raw), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(raw, nullptr);
}

}  // namespace

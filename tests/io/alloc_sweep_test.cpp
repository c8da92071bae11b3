// Every allocation of opening and reading audio files, and of making a
// downsampler, fails in turn: the library's own and those inside libsndfile,
// libFLAC, libmpg123, libogg, libopus, libvorbis and libwebm. A failure must
// come back as a status with nothing left allocated or open and the
// out-parameter null; a success must deliver exactly what an undisturbed run
// does; a reader whose read failed must still release cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/alloc_fail.h"
#include "io/audio_file.h"
#include "io/downsampler.h"
#include "io/opus.h"
#include "common/ogg_packets.h"
#include "reader_test_util.h"

namespace {

using nq_test::fixture;

// One file per format and reader path: read directly at 16000 Hz, and through
// the downsampler from a higher rate; mono and stereo.
const char *const kFiles[] = {
    "wav_mono_16000.wav",      "wav_float_48000.wav",  "flac_mono_16000.flac",   "mp3_id3_mono_16000.mp3",
    "mp3_stereo_44100.mp3",    "opus_mono_16000.opus", "opus_stereo_44100.opus", "vorbis_mono_16000.ogg",
    "vorbis_stereo_44100.ogg", "opus_stereo.webm",     "vorbis_mono_16k.webm",   "vorbis_stereo_44k.webm",
};

// Every run of these sweeps forks a child that checks for leaks, which is
// slow in the sanitizer build: the sweeps over the Vorbis and WebM files take
// minutes there, most of it in libvorbis's many allocations. Those are cut
// into shares of their runs, one test each (allocfail::Share), each taking a
// few seconds on an idle machine so that it stays well within ctest's limit
// on a busy one; the rest run whole.
const std::vector<allocfail::Cut> kOpenCuts = {
    {"vorbis_mono_16000.ogg", 2}, {"vorbis_stereo_44100.ogg", 4}, {"opus_stereo.webm", 9},
    {"vorbis_mono_16k.webm", 15}, {"vorbis_stereo_44k.webm", 18},
};
const std::vector<allocfail::Cut> kReadCuts = {{"vorbis_mono_16000.ogg", 3}, {"vorbis_stereo_44100.ogg", 3}};

// The file's samples, read undisturbed.
std::vector<int16_t> samples_of(const std::string &path) {
    nq_audio_file_t *file = nullptr;
    EXPECT_EQ(nq_audio_file_init(path.c_str(), &file), NQ_STATUS_SUCCESS);
    if (file == nullptr) return {};
    std::vector<int16_t> pcm(static_cast<size_t>(nq_audio_file_num_samples(file)));
    EXPECT_EQ(nq_audio_file_read(file, static_cast<int32_t>(pcm.size()), pcm.data()), NQ_STATUS_SUCCESS);
    nq_audio_file_delete(file);
    return pcm;
}

// Opening each file, then reading it whole.
class AudioFileSweep : public ::testing::TestWithParam<allocfail::ShareParam> {
  protected:
    const char *name_ = GetParam().item;
    const std::string path_ = fixture(name_);
    const std::vector<int16_t> expected_ = samples_of(path_);
};
class AudioFileOpen : public AudioFileSweep {};
class AudioFileRead : public AudioFileSweep {};

TEST_P(AudioFileOpen, Sweep) {
    allocfail::sweep_isolated(
        name_,
        [&](allocfail::Trial &trial) {
            nq_audio_file_t *file = reinterpret_cast<nq_audio_file_t *>(1);
            if (trial.run([&] { return nq_audio_file_init(path_.c_str(), &file); }) != NQ_STATUS_SUCCESS) {
                EXPECT_EQ(file, nullptr);
                return;
            }
            EXPECT_EQ(nq_audio_file_num_samples(file), static_cast<int32_t>(expected_.size()));
            nq_audio_file_delete(file);
        },
        true, GetParam().share);
}

TEST_P(AudioFileRead, Sweep) {
    allocfail::sweep_isolated(
        name_,
        [&](allocfail::Trial &trial) {
            nq_audio_file_t *file = nullptr;
            ASSERT_EQ(nq_audio_file_init(path_.c_str(), &file), NQ_STATUS_SUCCESS);
            std::vector<int16_t> pcm(expected_.size());
            if (trial.run([&] { return nq_audio_file_read(file, static_cast<int32_t>(pcm.size()), pcm.data()); }) ==
                NQ_STATUS_SUCCESS) {
                EXPECT_EQ(pcm, expected_);
            }
            nq_audio_file_delete(file);
        },
        false, GetParam().share);
}

INSTANTIATE_TEST_SUITE_P(AllocationFailures, AudioFileOpen,
                         ::testing::ValuesIn(allocfail::shares_of(kFiles, kOpenCuts)), allocfail::ShareName());
INSTANTIATE_TEST_SUITE_P(AllocationFailures, AudioFileRead,
                         ::testing::ValuesIn(allocfail::shares_of(kFiles, kReadCuts)), allocfail::ShareName());

TEST(AllocationFailures, Downsampler) {
    for (const int32_t rate : {48000, 44100, 16000}) {
        SCOPED_TRACE(rate);
        allocfail::sweep_creator<nq_downsampler_t>(
            [&](nq_downsampler_t **out) { return nq_downsampler_init(rate, 16000, 50, out); }, nq_downsampler_delete);
    }
}

// libopus says when it could not allocate a decoder: that is OUT_OF_MEMORY,
// not a refusal of the rate or channel count.
TEST(AllocationFailures, OpusDecoderSaysOutOfMemory) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replacing a decoder" : "first decoder");
        allocfail::sweep([&](allocfail::Trial &trial) {
            OpusDecoder *decoder = nullptr;
            if (replace) {
                ASSERT_EQ(nq_opus_decoder_renew(&decoder, 16000, 1), NQ_STATUS_SUCCESS);
            }
            if (trial.run([&] { return nq_opus_decoder_renew(&decoder, 48000, 2); }) != NQ_STATUS_SUCCESS) {
                EXPECT_EQ(decoder, nullptr);
            }
            if (decoder != nullptr) opus_decoder_destroy(decoder);
        });
    }
}

// An Ogg Opus file whose last page is far larger than the others: the page
// reader has to grow its buffer in the middle of the counting pass.
nq_test::Bytes ogg_with_a_big_last_page(const std::string &source) {
    nq_test::Bytes file;
    for (const nq_test::Bytes &page : nq_test::ogg_pages(nq_test::packets_of(nq_test::read_file(source)), 7, 4)) {
        file.insert(file.end(), page.begin(), page.end());
    }
    return file;
}

// A failure while the counting pass reads a page is no end of the stream:
// the file is not opened as a shorter one.
TEST(AllocationFailures, OggCountingPassDoesNotStopShortOnAFailure) {
    const nq_test::ScratchFile file("big_last_page.opus", ogg_with_a_big_last_page(fixture("opus_stereo_44100.opus")));
    nq_audio_file_t *whole = nullptr;
    ASSERT_EQ(nq_audio_file_init(file.path(), &whole), NQ_STATUS_SUCCESS);
    const int32_t expected = nq_audio_file_num_samples(whole);
    nq_audio_file_delete(whole);
    allocfail::sweep([&](allocfail::Trial &trial) {
        nq_audio_file_t *audio = nullptr;
        if (trial.run([&] { return nq_audio_file_init(file.path(), &audio); }) == NQ_STATUS_SUCCESS) {
            EXPECT_EQ(nq_audio_file_num_samples(audio), expected);
        }
        nq_audio_file_delete(audio);
    });
}

// libogg and libopus say when they ran out of memory (a null buffer, a
// stream state only memory can keep from being made, an error code): the Ogg
// Opus reader passes every such failure on as OUT_OF_MEMORY.
TEST(AllocationFailures, OggOpusSaysOutOfMemory) {
    const std::string path = fixture("opus_stereo_44100.opus");
    allocfail::sweep([&](allocfail::Trial &trial) {
        nq_audio_file_t *file = nullptr;
        trial.run([&] { return nq_audio_file_init(path.c_str(), &file); });
        nq_audio_file_delete(file);
    });
}

// libmpg123 says so only in some of its failures (the others are a decoder it
// could not set up): those come back as OUT_OF_MEMORY, the rest as the MP3
// reader's IO_ERROR.
TEST(AllocationFailures, Mp3SaysOutOfMemoryWhenLibmpg123Does) {
    const std::string path = fixture("mp3_id3_mono_16000.mp3");
    int64_t out_of_memory = 0;
    for (int64_t n = 0;; ++n) {
        nq_audio_file_t *file = nullptr;
        allocfail::fail_after(n);
        const nq_status_t status = nq_audio_file_init(path.c_str(), &file);
        const bool failed = allocfail::fired();
        const bool theirs = failed && allocfail::failed_in_dependency();
        allocfail::disarm();
        nq_audio_file_delete(file);
        if (!failed) break;
        EXPECT_TRUE(status == NQ_STATUS_SUCCESS || status == NQ_STATUS_OUT_OF_MEMORY || status == NQ_STATUS_IO_ERROR)
            << n << ": " << nq_status_to_string(status);
        if (theirs && status == NQ_STATUS_OUT_OF_MEMORY) ++out_of_memory;
    }
    EXPECT_GT(out_of_memory, 0);
}

}  // namespace

#include "io/audio_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/child.h"
#include "common/sound_file.h"
#include "io/mp3.h"
#include "io/opus.h"
#include "io/sndfile_reader.h"
#include "io/vorbis.h"
#include "io/webm.h"
#include "reader_test_util.h"
#include "util/owned.h"
#include "webm_builder.h"

namespace {

using nq_test::Bytes;
using nq_test::fixture;
using nq_test::PipeOf;
using nq_test::ScratchFile;

using AudioFile = nq::Owned<nq_audio_file_t, nq_audio_file_delete>;

nq_status_t open_audio(const char *path, AudioFile *file) {
    nq_audio_file_t *raw = reinterpret_cast<nq_audio_file_t *>(&raw);
    const nq_status_t status = nq_audio_file_init(path, &raw);
    if (status != NQ_STATUS_SUCCESS) {
        EXPECT_EQ(raw, nullptr);
    }
    file->reset(raw);
    return status;
}

// 35 bytes (or as many as asked) of zeros with text written at the offsets,
// cut at the end of the file.
Bytes head(std::initializer_list<std::pair<size_t, std::string>> parts, size_t size = 35) {
    Bytes bytes(size, 0);
    for (const auto &[at, text] : parts) std::memcpy(bytes.data() + at, text.data(), std::min(text.size(), size - at));
    return bytes;
}

// A mono 16-bit WAV file.
Bytes wav(int32_t rate, const std::vector<int16_t> &samples) {
    const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
    Bytes out;
    auto text = [&](const char *s) { nq_test::append_text(out, s); };
    auto u32 = [&](uint32_t v) { nq_test::append_le(out, v); };
    auto u16 = [&](uint16_t v) { nq_test::append_le(out, v); };
    text("RIFF");
    u32(36 + data_bytes);
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate) * 2);
    u16(2);
    u16(16);
    text("data");
    u32(data_bytes);
    for (int16_t s : samples) u16(static_cast<uint16_t>(s));
    return out;
}

std::vector<int16_t> sine(int32_t rate, size_t count) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<int16_t>(std::lround(nq_test::source_sine(rate, 1, static_cast<double>(i))));
    return out;
}

TEST(AudioFormat, RecognisedFromTheFirst35Bytes) {
    const Bytes ebml = {0x1A, 0x45, 0xDF, 0xA3};
    auto with_ebml = [&](Bytes bytes) {
        std::copy(ebml.begin(), ebml.end(), bytes.begin());
        return bytes;
    };
    struct Case {
        const char *name;
        Bytes bytes;
        nq_audio_format_t format;
    };
    const Case cases[] = {
        {"ID3 tag", head({{0, "ID3"}}), NQ_AUDIO_FORMAT_MP3},
        {"ID3 wins over any later signature", head({{0, "ID3"}, {28, "Opus"}}), NQ_AUDIO_FORMAT_MP3},
        {"frame header FF FB", head({{0, "\xFF\xFB"}}), NQ_AUDIO_FORMAT_MP3},
        {"frame header FF F3", head({{0, "\xFF\xF3"}}), NQ_AUDIO_FORMAT_MP3},
        {"frame header FF F2 (MPEG-2 Layer III with CRC)", head({{0, "\xFF\xF2"}}), NQ_AUDIO_FORMAT_MP3},
        {"FF F1 (no layer)", head({{0, "\xFF\xF1"}}), NQ_AUDIO_FORMAT_UNKNOWN},
        {"FE FB", head({{0, "\xFE\xFB"}}), NQ_AUDIO_FORMAT_UNKNOWN},
        {"fLaC", head({{0, "fLaC"}}), NQ_AUDIO_FORMAT_FLAC},
        {"RIFF, whatever follows", head({{0, "RIFF"}, {8, "AVI "}}), NQ_AUDIO_FORMAT_WAV},
        {"RIFX", head({{0, "RIFX"}}), NQ_AUDIO_FORMAT_UNKNOWN},
        {"Ogg with Opus at 28", head({{0, "OggS"}, {28, "OpusHead"}}), NQ_AUDIO_FORMAT_OPUS},
        {"Ogg with vorbis at 29", head({{0, "OggS"}, {28, "\x01vorbis"}}), NQ_AUDIO_FORMAT_VORBIS},
        {"Ogg with Opus at 29", head({{0, "OggS"}, {29, "OpusHead"}}), NQ_AUDIO_FORMAT_UNKNOWN},
        {"Ogg with vorbis at 28", head({{0, "OggS"}, {28, "vorbis"}}), NQ_AUDIO_FORMAT_UNKNOWN},
        {"Ogg with other content", head({{0, "OggS"}, {28, "\x80theora"}}), NQ_AUDIO_FORMAT_UNKNOWN},
        {"EBML with webm at 24", with_ebml(head({{24, "webm"}})), NQ_AUDIO_FORMAT_WEBM},
        {"EBML with matroska at 24", with_ebml(head({{24, "matroska"}})), NQ_AUDIO_FORMAT_UNKNOWN},
        {"EBML with webm at 25", with_ebml(head({{25, "webm"}})), NQ_AUDIO_FORMAT_UNKNOWN},
        {"webm at 24 without EBML", head({{24, "webm"}}), NQ_AUDIO_FORMAT_UNKNOWN},
        {"zeros", head({}), NQ_AUDIO_FORMAT_UNKNOWN},
        {"signature in a longer file", head({{0, "fLaC"}}, 4096), NQ_AUDIO_FORMAT_FLAC},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchFile file("format.bin", c.bytes);
        nq_audio_format_t format = -1;
        ASSERT_EQ(nq_audio_file_get_format(file.path(), &format), NQ_STATUS_SUCCESS);
        EXPECT_EQ(format, c.format);
    }
}

TEST(AudioFormat, RealFilesAreRecognised) {
    const std::pair<const char *, nq_audio_format_t> files[] = {
        {"wav_mono_16000.wav", NQ_AUDIO_FORMAT_WAV},       {"flac_mono_16000.flac", NQ_AUDIO_FORMAT_FLAC},
        {"mp3_id3_mono_16000.mp3", NQ_AUDIO_FORMAT_MP3},   {"mp3_notag_mono_48000.mp3", NQ_AUDIO_FORMAT_MP3},
        {"mp3_crc_mono_22050.mp3", NQ_AUDIO_FORMAT_MP3},   {"opus_mono_48000.opus", NQ_AUDIO_FORMAT_OPUS},
        {"vorbis_mono_16000.ogg", NQ_AUDIO_FORMAT_VORBIS}, {"opus_stereo.webm", NQ_AUDIO_FORMAT_WEBM},
        {"vorbis_stereo_44k.webm", NQ_AUDIO_FORMAT_WEBM},
    };
    for (const auto &[name, expected] : files) {
        SCOPED_TRACE(name);
        nq_audio_format_t format = -1;
        ASSERT_EQ(nq_audio_file_get_format(fixture(name).c_str(), &format), NQ_STATUS_SUCCESS);
        EXPECT_EQ(format, expected);
    }
}

TEST(AudioFormat, ShortOrMissingFilesAreIoErrors) {
    const ScratchFile short_file("short.bin", head({{0, "ID3"}}, 34));
    const ScratchFile missing("missing.bin");
    for (const char *path : {short_file.path(), missing.path()}) {
        nq_audio_format_t format = -1;
        EXPECT_EQ(nq_audio_file_get_format(path, &format), NQ_STATUS_IO_ERROR);
        EXPECT_EQ(format, NQ_AUDIO_FORMAT_UNKNOWN);
    }
}

TEST(AudioFormat, Names) {
    const char *const names[] = {"UNKNOWN", "FLAC", "MP3", "OPUS (Ogg)", "VORBIS (Ogg)", "WAV", "WEBM"};
    for (nq_audio_format_t code = 0; code <= 6; ++code) EXPECT_STREQ(nq_audio_format_to_string(code), names[code]);
    EXPECT_EQ(nq_audio_format_to_string(7), nullptr);
    EXPECT_EQ(nq_audio_format_to_string(-1), nullptr);
    EXPECT_EQ(nq_audio_format_to_string(INT32_MIN), nullptr);
}

TEST(AudioFile, RefusesWhatItCannotDeliver) {
    const Bytes whole_wav = wav(16000, sine(16000, 100));
    const ScratchFile short_file("short.wav", Bytes(whole_wav.begin(), whole_wav.begin() + 34));
    const ScratchFile missing("missing.wav");
    const ScratchFile unknown("unknown.bin", head({{0, "\xFF\xF1"}}, 100));
    const ScratchFile ogg_other("other.ogg", head({{0, "OggS"}, {28, "\x80theora"}}, 100));
    const ScratchFile riff_junk("junk.wav", head({{0, "RIFF"}, {8, "AVI "}}, 100));
    const ScratchFile at_8000("8000.wav", wav(8000, sine(8000, 800)));
    const ScratchFile above_limit("31152001.wav", wav(31152001, sine(31152001, 4000)));
    Bytes fast_webm = nq_test::read_file(fixture("vorbis_mono_16k.webm"));
    ASSERT_TRUE(webm_builder::set_sampling_frequency(&fast_webm, 2147483647.0));
    const ScratchFile too_fast("fast.webm", fast_webm);
    const Bytes opus_webm = nq_test::read_file(fixture("opus_stereo.webm"));
    const ScratchFile webm_cut("cut.webm", Bytes(opus_webm.begin(), opus_webm.begin() + 100));
    struct Case {
        const char *name;
        const char *path;
        nq_status_t status;
    };
    const Case cases[] = {
        {"34-byte file", short_file.path(), NQ_STATUS_IO_ERROR},
        {"missing file", missing.path(), NQ_STATUS_IO_ERROR},
        {"unknown format", unknown.path(), NQ_STATUS_INVALID_ARGUMENT},
        {"Ogg of another codec", ogg_other.path(), NQ_STATUS_INVALID_ARGUMENT},
        {"RIFF that is no WAV (the reader's status)", riff_junk.path(), NQ_STATUS_INVALID_ARGUMENT},
        {"8000 Hz (the downsampler's status)", at_8000.path(), NQ_STATUS_INVALID_ARGUMENT},
        {"31 152 001 Hz, one above what order 50 takes", above_limit.path(), NQ_STATUS_INVALID_ARGUMENT},
        {"a rate no downsampler takes", too_fast.path(), NQ_STATUS_INVALID_ARGUMENT},
        {"WebM cut before its tracks (the reader's status)", webm_cut.path(), NQ_STATUS_INVALID_STATE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AudioFile file;
        EXPECT_EQ(open_audio(c.path, &file), c.status);
    }
    nq_audio_file_delete(nullptr);
}

TEST(AudioFile, PathsThatAreNoRegularFileAreRefusedBeforeAnyReader) {
    // Every reader opens the path again after the recognition has read its
    // first bytes, so a pipe would reach it without them; the statuses then
    // depended on the format. Nothing is read from the pipes here.
    const PipeOf wav_pipe(nq_test::read_file(fixture("wav_mono_16000.wav")));
    const PipeOf opus_pipe(nq_test::read_file(fixture("opus_mono_16000.opus")));
    const PipeOf mp3_pipe(nq_test::read_file(fixture("mp3_id3_mono_16000.mp3")));
    const nq_test::ScratchDir directory;
    const char *const paths[] = {wav_pipe.path(), opus_pipe.path(), mp3_pipe.path(), directory.path().c_str(),
                                 "/dev/null"};
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        nq_audio_format_t format = -1;
        EXPECT_EQ(nq_audio_file_get_format(path, &format), NQ_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(format, NQ_AUDIO_FORMAT_UNKNOWN);
        AudioFile file;
        EXPECT_EQ(open_audio(path, &file), NQ_STATUS_INVALID_ARGUMENT);
    }
}

// A reader handed a path itself opens it once, without waiting, and gives its
// decoder that descriptor: a named pipe that no process writes is refused at
// once with the reader's status for a path that does not open, where an open
// by name (the reader's or its decoding library's) would wait for a writer.
// Each open runs in a child that an alarm ends after 5 s (exit code -1).
TEST(AudioFile, EveryReaderRefusesANamedPipeWithoutWaiting) {
    const nq_test::ScratchDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char *name;
        const nq_reader_t *reader;
        nq_status_t status;
    } cases[] = {
        {"wav", &nq_wav_reader, nq::reader_statuses::kWav.cannot_open},
        {"flac", &nq_flac_reader, nq::reader_statuses::kFlac.cannot_open},
        {"mp3", &nq_mp3_reader, nq::reader_statuses::kMp3.cannot_open},
        {"opus", &nq_opus_reader, nq::reader_statuses::kOpus.cannot_open},
        {"vorbis", &nq_vorbis_reader, nq::reader_statuses::kVorbis.cannot_open},
        {"webm", &nq_webm_reader, nq::reader_statuses::kWebmOpus.cannot_open},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const nq_test::ChildResult result = nq_test::run_in_child([&] {
            alarm(5);
            void *object = nullptr;
            std::printf("%s", nq_status_to_string(c.reader->reader_init(fifo.c_str(), &object)));
        });
        EXPECT_EQ(result, (nq_test::ChildResult{0, nq_status_to_string(c.status)}));
    }
}

TEST(AudioFile, At16000HzTheReaderIsReadDirectly) {
    const std::vector<int16_t> samples = sine(16000, 3000);
    const ScratchFile path("16000.wav", wav(16000, samples));
    AudioFile file;
    ASSERT_EQ(open_audio(path.path(), &file), NQ_STATUS_SUCCESS);
    EXPECT_EQ(file->format, NQ_AUDIO_FORMAT_WAV);
    EXPECT_EQ(file->downsampler, nullptr);
    EXPECT_EQ(file->buffer, nullptr);
    EXPECT_EQ(nq_audio_file_sample_rate(file.get()), 16000);
    EXPECT_EQ(nq_audio_file_num_channels(file.get()), 1);
    ASSERT_EQ(nq_audio_file_num_samples(file.get()), 3000);
    std::vector<int16_t> pcm(3000);
    EXPECT_EQ(nq_audio_file_read(file.get(), 0, pcm.data()), NQ_STATUS_SUCCESS);
    ASSERT_EQ(nq_audio_file_read(file.get(), 3000, pcm.data()), NQ_STATUS_SUCCESS);
    EXPECT_EQ(pcm, samples);
    EXPECT_EQ(nq_audio_file_read(file.get(), 1, pcm.data()), NQ_STATUS_IO_ERROR);
}

TEST(AudioFile, ResampledFileDeliversItsLength) {
    // 44100 samples at 44100 Hz: floor(44100 / 2.7562499...) - 2.
    const std::vector<int16_t> samples = sine(44100, 44100);
    const ScratchFile path("44100.wav", wav(44100, samples));
    AudioFile file;
    ASSERT_EQ(open_audio(path.path(), &file), NQ_STATUS_SUCCESS);
    ASSERT_NE(file->downsampler, nullptr);
    EXPECT_EQ(nq_audio_file_sample_rate(file.get()), 44100);
    const int32_t length = nq_audio_file_num_samples(file.get());
    ASSERT_EQ(length, 15998);

    // Read in uneven pieces into buffers of exactly the size asked, so that a
    // pass writing one sample too many is caught.
    std::vector<int16_t> pcm;
    std::mt19937 random(5);
    while (static_cast<int32_t>(pcm.size()) < length) {
        const int32_t n = std::min<int32_t>(length - static_cast<int32_t>(pcm.size()),
                                            std::uniform_int_distribution<int32_t>(0, 3000)(random));
        std::unique_ptr<int16_t[]> piece(new int16_t[static_cast<size_t>(std::max(n, 1))]);
        ASSERT_EQ(nq_audio_file_read(file.get(), n, piece.get()), NQ_STATUS_SUCCESS);
        pcm.insert(pcm.end(), piece.get(), piece.get() + n);
    }

    // The same stream through a downsampler fed at once: equal up to the last
    // bit of the interpolation position, which depends on the pieces.
    nq_downsampler_t *reference = nullptr;
    ASSERT_EQ(nq_downsampler_init(44100, 16000, 50, &reference), NQ_STATUS_SUCCESS);
    std::vector<int16_t> expected(samples.size());
    const int32_t made =
        nq_downsampler_process(reference, samples.data(), static_cast<int32_t>(samples.size()), expected.data());
    nq_downsampler_delete(reference);
    ASSERT_GE(made, length);
    for (int32_t i = 0; i < length; ++i) ASSERT_NEAR(pcm[i], expected[i], 1) << "sample " << i;

    // The length keeps a margin: one sample more is there, then the file
    // runs out and the reader's status comes back.
    int16_t more[100];
    ASSERT_EQ(nq_audio_file_read(file.get(), 1, more), NQ_STATUS_SUCCESS);
    EXPECT_NEAR(more[0], expected[static_cast<size_t>(length)], 1);
    EXPECT_EQ(nq_audio_file_read(file.get(), 100, more), NQ_STATUS_IO_ERROR);
}

// lame -p at 22.05 kHz: MPEG-2 Layer III frames with CRC, headers FF F2.
TEST(AudioFile, Mp3WithCrcThroughTheLayer) {
    AudioFile file;
    ASSERT_EQ(open_audio(fixture("mp3_crc_mono_22050.mp3").c_str(), &file), NQ_STATUS_SUCCESS);
    EXPECT_EQ(file->format, NQ_AUDIO_FORMAT_MP3);
    EXPECT_EQ(nq_audio_file_sample_rate(file.get()), 22050);
    const int32_t length = nq_audio_file_num_samples(file.get());
    ASSERT_GE(length, 1600);
    std::vector<int16_t> pcm(static_cast<size_t>(length));
    ASSERT_EQ(nq_audio_file_read(file.get(), length, pcm.data()), NQ_STATUS_SUCCESS);
    // The 0.1 s sine at 440 Hz, late by the encoder's delay and the filter.
    EXPECT_GT(nq_test::sine_snr_db(pcm, 16000, 1, 1600, 1200), 8.0);
}

TEST(AudioFile, WebmThroughTheLayer) {
    {
        // 48000 Hz stereo Opus: resampled to 16000 Hz.
        AudioFile file;
        ASSERT_EQ(open_audio(fixture("opus_stereo.webm").c_str(), &file), NQ_STATUS_SUCCESS);
        EXPECT_EQ(file->format, NQ_AUDIO_FORMAT_WEBM);
        EXPECT_EQ(nq_audio_file_sample_rate(file.get()), 48000);
        EXPECT_EQ(nq_audio_file_num_channels(file.get()), 2);
        const int32_t length = nq_audio_file_num_samples(file.get());
        EXPECT_EQ(length, 16 * 960 / 3 - 2);
        std::vector<int16_t> pcm(static_cast<size_t>(length));
        ASSERT_EQ(nq_audio_file_read(file.get(), length, pcm.data()), NQ_STATUS_SUCCESS);
        // The 440 and 660 Hz mix, late by the pre-skip and the filter.
        EXPECT_GT(nq_test::sine_snr_db(pcm, 16000, 2, 4800, 200), 30.0);
    }
    {
        // 16000 Hz Vorbis: the reader's own samples.
        nq_webm_t *reader = nullptr;
        ASSERT_EQ(nq_webm_init(fixture("vorbis_mono_16k.webm").c_str(), &reader), NQ_STATUS_SUCCESS);
        std::vector<int16_t> expected(static_cast<size_t>(nq_webm_num_samples(reader)));
        ASSERT_EQ(nq_webm_read(reader, static_cast<int32_t>(expected.size()), expected.data()), NQ_STATUS_SUCCESS);
        nq_webm_delete(reader);

        AudioFile file;
        ASSERT_EQ(open_audio(fixture("vorbis_mono_16k.webm").c_str(), &file), NQ_STATUS_SUCCESS);
        EXPECT_EQ(file->downsampler, nullptr);
        ASSERT_EQ(nq_audio_file_num_samples(file.get()), static_cast<int32_t>(expected.size()));
        std::vector<int16_t> pcm(expected.size());
        ASSERT_EQ(nq_audio_file_read(file.get(), static_cast<int32_t>(pcm.size()), pcm.data()), NQ_STATUS_SUCCESS);
        EXPECT_EQ(pcm, expected);
    }
}

TEST(AudioFile, FlacCutShortDeliversWhatItHolds) {
    // The file states the whole length, which num_samples gives at first; the
    // read that meets the early end writes what the file held and is
    // STOP_ITERATION, and num_samples is from then on the samples delivered.
    // A whole file's samples are unchanged, and the held ones are its first.
    const struct { int32_t rate, channels; } cases[] = {{16000, 1}, {44100, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rate);
        std::vector<int16_t> frames;
        for (int16_t s : sine(c.rate, static_cast<size_t>(c.rate)))
            for (int32_t channel = 0; channel < c.channels; ++channel) frames.push_back(s);
        const ScratchFile whole("whole.flac",
                                nq_test::sound_bytes(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, c.rate, c.channels, frames));
        AudioFile file;
        ASSERT_EQ(open_audio(whole.path(), &file), NQ_STATUS_SUCCESS);
        const int32_t length = nq_audio_file_num_samples(file.get());
        std::vector<int16_t> expected(static_cast<size_t>(length));
        ASSERT_EQ(nq_audio_file_read(file.get(), length, expected.data()), NQ_STATUS_SUCCESS);

        const Bytes bytes = nq_test::read_file(whole.path());
        const ScratchFile cut("cut.flac", Bytes(bytes.begin(), bytes.begin() + bytes.size() * 6 / 10));
        ASSERT_EQ(open_audio(cut.path(), &file), NQ_STATUS_SUCCESS);
        ASSERT_EQ(nq_audio_file_num_samples(file.get()), length);
        // A value the half-scale sine never takes marks what is not written.
        constexpr int16_t kUnwritten = INT16_MIN;
        std::vector<int16_t> pcm(static_cast<size_t>(length), kUnwritten);
        ASSERT_EQ(nq_audio_file_read(file.get(), length, pcm.data()), NQ_STATUS_STOP_ITERATION);
        const int32_t held = nq_audio_file_num_samples(file.get());
        EXPECT_GT(held, length / 3);
        EXPECT_LT(held, length);
        EXPECT_EQ(std::count(pcm.begin(), pcm.end(), kUnwritten), length - held);
        pcm.resize(static_cast<size_t>(held));
        expected.resize(static_cast<size_t>(held));
        EXPECT_EQ(pcm, expected);
        EXPECT_EQ(nq_audio_file_read(file.get(), 1, pcm.data()), NQ_STATUS_IO_ERROR);
        EXPECT_EQ(nq_audio_file_num_samples(file.get()), held);
    }
}

TEST(AudioFile, TelephoneRateOpusIsDecodedAt16000Hz) {
    // Opus streams whose container states 8000 Hz (opusenc, and ffmpeg -ar 8000
    // into WebM) once decoded at 8000 Hz, which no downsampler takes up to
    // 16000 Hz. Both now decode at 16000 Hz and are read directly.
    const struct {
        const char *file;
        nq_audio_format_t format;
        int32_t channels, source_length;  // at 16000 Hz
    } cases[] = {
        {"opus_stereo_8000.opus", NQ_AUDIO_FORMAT_OPUS, 2, 3200},
        {"opus_mono_8000.webm", NQ_AUDIO_FORMAT_WEBM, 1, 4800},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        AudioFile file;
        ASSERT_EQ(open_audio(fixture(c.file).c_str(), &file), NQ_STATUS_SUCCESS);
        EXPECT_EQ(file->format, c.format);
        EXPECT_EQ(nq_audio_file_sample_rate(file.get()), 16000);
        EXPECT_EQ(file->downsampler, nullptr);
        const int32_t length = nq_audio_file_num_samples(file.get());
        ASSERT_GE(length, c.source_length);
        std::vector<int16_t> pcm(static_cast<size_t>(length));
        ASSERT_EQ(nq_audio_file_read(file.get(), length, pcm.data()), NQ_STATUS_SUCCESS);
        // The source sines, late by the pre-skip.
        EXPECT_GT(nq_test::sine_snr_db(pcm, 16000, c.channels, c.source_length, 800), 10.0);
    }
}

TEST(AudioFile, ResampledLengthNeverExceedsWhatTheReadsDeliver) {
    // A fresh downsampler yields floor((count - 1) / R) outputs from count
    // inputs. The single-precision quotient count / R overshoots that once
    // count passes about 46 million samples at 44100 Hz (17.5 minutes).
    std::mt19937 random(11);
    for (const int32_t rate : {16001, 22050, 32000, 44100, 48000, 96000, 192000}) {
        const double ratio = static_cast<double>(static_cast<float>(rate) / 16000.0f);
        std::vector<int32_t> counts = {1, 2, 3, 100, 44100, 48000, 46242278, INT32_MAX - 1, INT32_MAX};
        for (int k = 0; k < 2000; ++k) counts.push_back(std::uniform_int_distribution<int32_t>(1, INT32_MAX)(random));
        for (const int32_t count : counts) {
            const auto delivered = static_cast<int64_t>(std::floor((count - 1) / ratio));
            const int32_t length = nq_audio_file_resampled_length(count, rate);
            ASSERT_LE(length, delivered) << "rate " << rate << " count " << count;
            ASSERT_GE(length, delivered - 2) << "rate " << rate << " count " << count;
        }
    }
    EXPECT_EQ(nq_audio_file_resampled_length(48000, 48000), 15998);
    EXPECT_EQ(nq_audio_file_resampled_length(44100, 44100), 15998);
    // Where the single-precision form would claim one sample more than the
    // reads deliver.
    const float quotient = static_cast<float>(46242278) / (44100.0f / 16000.0f);
    EXPECT_EQ(static_cast<int32_t>(quotient) - 2, 16777244);
    EXPECT_EQ(nq_audio_file_resampled_length(46242278, 44100), 16777242);
}

}  // namespace

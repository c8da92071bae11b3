// WAV, FLAC and MP3 readers.
#include "io/sndfile_reader.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "io/audio_file.h"
#include "io/mp3.h"
#include "io/sample.h"
#include "common/sound_file.h"
#include "util/owned.h"
#include "reader_test_util.h"

namespace {

using nq_test::fixture;
using nq_test::Opened;
using nq_test::read_file;
using nq_test::ScratchFile;

// Samples of a canonical PCM WAV file's data chunk (the committed sox files).
template <class T>
std::vector<T> wav_data(const std::string &path) {
    const std::vector<uint8_t> bytes = read_file(path);
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, &bytes[at + 4], 4);
        if (std::memcmp(&bytes[at], "data", 4) == 0) {
            std::vector<T> samples(size / sizeof(T));
            std::memcpy(samples.data(), &bytes[at + 8], samples.size() * sizeof(T));
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    ADD_FAILURE() << "no data chunk in " << path;
    return {};
}

std::vector<int16_t> mix(const std::vector<int16_t> &samples, int channels) {
    if (channels == 1) return samples;
    std::vector<int16_t> mono(samples.size() / 2);
    for (size_t i = 0; i < mono.size(); i++) mono[i] = static_cast<int16_t>((samples[2 * i] + samples[2 * i + 1]) / 2);
    return mono;
}

// Writes interleaved frames with libsndfile in the given format.
void write_sound(const ScratchFile &file, int format, int rate, int channels, const std::vector<int16_t> &frames) {
    nq_test::write_sound_file(file.path(), format, rate, channels, frames);
}

// Everything in one call.
std::vector<int16_t> read_all(Opened &opened) { return nq_test::read_everything(opened, INT32_MAX); }

TEST(SndfileReaders, LosslessFilesDeliverTheirSamplesMixedTowardZero) {
    struct Case {
        const nq_reader_t *reader;
        const char *file;
        const char *source_wav;  // same samples, 16-bit PCM
        int32_t rate, channels, length;
    };
    const Case cases[] = {
        {&nq_wav_reader, "wav_mono_16000.wav", "wav_mono_16000.wav", 16000, 1, 1600},
        {&nq_wav_reader, "wav_stereo_8000.wav", "wav_stereo_8000.wav", 8000, 2, 1600},
        {&nq_flac_reader, "flac_mono_16000.flac", "wav_mono_16000.wav", 16000, 1, 1600},
        {&nq_flac_reader, "flac_stereo_8000.flac", "wav_stereo_8000.wav", 8000, 2, 1600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Opened opened(*c.reader, fixture(c.file).c_str());
        ASSERT_EQ(opened.status, NQ_STATUS_SUCCESS);
        EXPECT_EQ(opened.sample_rate(), c.rate);
        EXPECT_EQ(opened.num_channels(), c.channels);
        EXPECT_EQ(opened.num_samples(), c.length);
        const std::vector<int16_t> want = mix(wav_data<int16_t>(fixture(c.source_wav)), c.channels);
        EXPECT_EQ(read_all(opened), want);
        // The source is the sine, quantised.
        EXPECT_GT(nq_test::sine_snr_db(want, c.rate, c.channels, c.length, 0), 25.0);
    }
}

TEST(SndfileReaders, FloatWavIsScaledNotRoundedToZero) {
    Opened opened(nq_wav_reader, fixture("wav_float_48000.wav").c_str());
    ASSERT_EQ(opened.status, NQ_STATUS_SUCCESS);
    EXPECT_EQ(opened.sample_rate(), 48000);
    const std::vector<float> source = wav_data<float>(fixture("wav_float_48000.wav"));
    ASSERT_EQ(opened.num_samples(), static_cast<int32_t>(source.size()));
    const std::vector<int16_t> pcm = read_all(opened);
    for (size_t i = 0; i < source.size(); i++) {
        ASSERT_EQ(pcm[i], static_cast<int16_t>(std::lround(source[i] * 32767.0))) << i;
    }
}

TEST(SndfileReaders, StereoAverageTruncatesTowardZeroAcrossPasses) {
    // 2500 frames are read in passes of 1024, 1024 and 452; every frame must
    // be mixed, whichever pass it falls in.
    struct Case {
        int format;
        int16_t left, right, mono;
    };
    const Case cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 100, -101, 0},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, -100, -101, -100},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 2, 1},
        {SF_FORMAT_FLAC | SF_FORMAT_PCM_16, -32768, -32767, -32767},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 32767, 32767, 32767},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << " " << c.right);
        std::vector<int16_t> frames;
        for (int i = 0; i < 2500; i++) frames.insert(frames.end(), {c.left, c.right});
        ScratchFile file("stereo");
        write_sound(file, c.format, 16000, 2, frames);
        Opened opened((c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV ? nq_wav_reader : nq_flac_reader, file.path());
        EXPECT_EQ(read_all(opened), std::vector<int16_t>(2500, c.mono));
    }
}

TEST(SndfileReaders, ReadsContinueWhereThePreviousStopped) {
    const std::vector<int16_t> want = mix(wav_data<int16_t>(fixture("wav_stereo_8000.wav")), 2);
    for (const nq_reader_t *reader : {&nq_wav_reader, &nq_flac_reader}) {
        Opened opened(*reader,
                      fixture(reader == &nq_wav_reader ? "wav_stereo_8000.wav" : "flac_stereo_8000.flac").c_str());
        ASSERT_EQ(opened.status, NQ_STATUS_SUCCESS);
        std::vector<int16_t> pcm(1600);
        int32_t at = 0;
        for (int32_t piece : {1, 1023, 0, 526}) {
            ASSERT_EQ(opened.read(piece, pcm.data() + at), NQ_STATUS_SUCCESS);
            at += piece;
        }
        // 50 remain: asking for 60 fails, with the 50 written.
        ASSERT_EQ(opened.read(60, pcm.data() + 1550), NQ_STATUS_IO_ERROR);
        EXPECT_EQ(pcm, want);
    }
}

// Samples per channel of an MPEG Layer III stream without a Xing/Info tag,
// from its frame headers alone (after any ID3v2 tag): frames times 1152
// (MPEG-1) or 576 (MPEG-2 and 2.5). A count independent of any decoder.
int64_t layer3_samples(const std::vector<uint8_t> &b) {
    size_t at = 0;
    if (b.size() >= 10 && std::memcmp(b.data(), "ID3", 3) == 0) {
        at = 10 + ((b[6] & 0x7Fu) << 21 | (b[7] & 0x7Fu) << 14 | (b[8] & 0x7Fu) << 7 | (b[9] & 0x7Fu));
    }
    static const int kKbps[2][16] = {{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
                                     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}};
    static const int kRates[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
    int64_t samples = 0;
    while (at + 4 <= b.size() && b[at] == 0xFF && (b[at + 1] & 0xE6) == 0xE2) {
        const int version = (b[at + 1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
        const bool mpeg1 = version == 3;
        const int kbps = kKbps[mpeg1 ? 0 : 1][b[at + 2] >> 4];
        const int rate = kRates[mpeg1 ? 0 : version == 2 ? 1 : 2][(b[at + 2] >> 2) & 3];
        if (kbps == 0 || version == 1) break;
        at += static_cast<size_t>((mpeg1 ? 144000 : 72000) * kbps / rate + ((b[at + 2] >> 1) & 1));
        samples += mpeg1 ? 1152 : 576;
    }
    return samples;
}

// A fresh decode by libsndfile, which decodes MP3 with libmpg123 too, mixed
// to mono: its 16-bit samples wherever they are in range, saturated where
// its conversion wraps them. libsndfile stops where it estimates the stream
// ends, so this may be a prefix.
std::vector<int16_t> libsndfile_decode(const std::string &path) {
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr);
    if (!file) return {};
    std::vector<float> values(static_cast<size_t>(info.frames) * info.channels);
    std::vector<int16_t> samples(values.size());
    const sf_count_t floats = sf_readf_float(file, values.data(), info.frames);
    sf_close(file);
    // The 16-bit samples from a decoder that has not seeked.
    file = sf_open(path.c_str(), SFM_READ, &info);
    const sf_count_t shorts = sf_readf_short(file, samples.data(), info.frames);
    sf_close(file);
    EXPECT_EQ(floats, shorts);
    samples.resize(static_cast<size_t>(shorts) * info.channels);
    for (size_t i = 0; i < samples.size(); i++) {
        const float v = values[i] * 32767.0f;
        if (v >= 32767.0f) samples[i] = 32767;
        if (v <= -32768.0f) samples[i] = -32768;
    }
    return mix(samples, info.channels);
}

TEST(Mp3Reader, DecodesEveryFrameToTheEnd) {
    struct Case {
        const char *file;
        int32_t rate, channels, source_length;
        bool tagged;  // a Xing/Info tag states the length (and the LAME tag the delay)
        bool sine;    // the source is the fixtures' sine
    };
    const Case cases[] = {
        {"mp3_id3_mono_16000.mp3", 16000, 1, 1600, true, true},
        {"mp3_stereo_44100.mp3", 44100, 2, 2205, true, true},
        {"mp3_notag_mono_48000.mp3", 48000, 1, 4800, false, true},
        {"mp3_mono_8000.mp3", 8000, 1, 1600, true, true},
        {"mp3_crc_mono_22050.mp3", 22050, 1, 2205, true, true},
        // VBR without a tag, loud then quiet: an estimate from the first
        // frame's bitrate (libsndfile's) ends after 7632 of 25344 samples.
        {"mp3_vbr_notag_mono_16000.mp3", 16000, 1, 24000, false, false},
        // Samples beyond full scale are saturated.
        {"mp3_clipped_stereo_44100.mp3", 44100, 2, 4410, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Opened opened(nq_mp3_reader, fixture(c.file).c_str());
        ASSERT_EQ(opened.status, NQ_STATUS_SUCCESS);
        EXPECT_EQ(opened.sample_rate(), c.rate);
        EXPECT_EQ(opened.num_channels(), c.channels);
        EXPECT_GE(opened.num_samples(), c.source_length);
        EXPECT_LE(opened.num_samples(), c.source_length + 3 * 1152);
        if (!c.tagged) {
            EXPECT_EQ(opened.num_samples(), layer3_samples(read_file(fixture(c.file))));
        }
        const std::vector<int16_t> pcm = read_all(opened);
        if (c.sine) {
            EXPECT_GT(nq_test::sine_snr_db(pcm, c.rate, c.channels, c.source_length, 3 * 1152), 8.0);
        }
        const std::vector<int16_t> reference = libsndfile_decode(fixture(c.file));
        ASSERT_LE(reference.size(), pcm.size());
        EXPECT_EQ(std::vector<int16_t>(pcm.begin(), pcm.begin() + static_cast<ptrdiff_t>(reference.size())), reference);
    }
}

TEST(SndfileReaders, FilesThatAreNotTheReadersOwnAreRefused) {
    const std::vector<uint8_t> flac = read_file(fixture("flac_mono_16000.flac"));
    // An ID3v2 header of 10 bytes without frames, then a FLAC stream.
    std::vector<uint8_t> id3_flac = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    id3_flac.insert(id3_flac.end(), flac.begin(), flac.end());
    ScratchFile hidden("id3_flac", id3_flac);
    {
        // libsndfile alone would decode it as FLAC.
        SF_INFO info{};
        SNDFILE *f = sf_open(hidden.path(), SFM_READ, &info);
        if (f) {
            EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
        }
        sf_close(f);
    }
    std::vector<uint8_t> riff_avi = read_file(fixture("wav_mono_16000.wav"));
    std::memcpy(&riff_avi[8], "AVI ", 4);
    ScratchFile not_wave("riff_avi", riff_avi);
    ScratchFile empty("empty", nq_test::Bytes{});
    const std::string missing = fixture("no_such_file.wav");

    struct Case {
        const nq_reader_t *reader;
        std::string path;  // empty: a null path
        nq_status_t status;
    };
    const Case cases[] = {
        {&nq_mp3_reader, hidden.path(), NQ_STATUS_IO_ERROR},
        {&nq_mp3_reader, fixture("wav_mono_16000.wav"), NQ_STATUS_IO_ERROR},
        {&nq_wav_reader, fixture("flac_mono_16000.flac"), NQ_STATUS_INVALID_ARGUMENT},
        {&nq_wav_reader, fixture("mp3_stereo_44100.mp3"), NQ_STATUS_INVALID_ARGUMENT},
        {&nq_flac_reader, fixture("wav_mono_16000.wav"), NQ_STATUS_INVALID_ARGUMENT},
        {&nq_flac_reader, fixture("opus_mono_16000.opus"), NQ_STATUS_INVALID_ARGUMENT},
        {&nq_wav_reader, not_wave.path(), NQ_STATUS_INVALID_ARGUMENT},
        {&nq_wav_reader, empty.path(), NQ_STATUS_INVALID_ARGUMENT},
        {&nq_mp3_reader, empty.path(), NQ_STATUS_IO_ERROR},
        {&nq_wav_reader, missing, NQ_STATUS_INVALID_ARGUMENT},
        {&nq_flac_reader, missing, NQ_STATUS_INVALID_ARGUMENT},
        {&nq_mp3_reader, missing, NQ_STATUS_IO_ERROR},
        {&nq_wav_reader, "", NQ_STATUS_INVALID_ARGUMENT},
        {&nq_mp3_reader, "", NQ_STATUS_IO_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        void *reader = &reader;  // must be reset to null
        EXPECT_EQ(c.reader->reader_init(c.path.empty() ? nullptr : c.path.c_str(), &reader), c.status);
        EXPECT_EQ(reader, nullptr);
    }
}

TEST(SndfileReaders, ChannelCountsAndEmptyDataAreChecked) {
    struct Case {
        const nq_reader_t *reader;
        int format, channels, frames;
        nq_status_t status;
    };
    const Case cases[] = {
        {&nq_wav_reader, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 6, 100, NQ_STATUS_INVALID_ARGUMENT},
        {&nq_wav_reader, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 3, 100, NQ_STATUS_INVALID_ARGUMENT},
        {&nq_flac_reader, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 6, 100, NQ_STATUS_INVALID_ARGUMENT},
        {&nq_wav_reader, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 0, NQ_STATUS_INVALID_ARGUMENT},
        // WAVE_FORMAT_EXTENSIBLE is a WAV file too.
        {&nq_wav_reader, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 2, 100, NQ_STATUS_SUCCESS},
        {&nq_wav_reader, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1, 100, NQ_STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.frames << " frames");
        ScratchFile file("channels");
        write_sound(file, c.format, 16000, c.channels, std::vector<int16_t>(c.channels * c.frames, 1000));
        Opened opened(*c.reader, file.path());
        EXPECT_EQ(opened.status, c.status);
        if (c.status == NQ_STATUS_SUCCESS) {
            EXPECT_EQ(read_all(opened), std::vector<int16_t>(c.frames, 1000));
        }
    }
}

TEST(SndfileReaders, ShortFilesReportWhatTheyHold) {
    // A WAV data chunk that claims more bytes than follow: libsndfile cuts the
    // length to the whole frames present, and the reads deliver exactly those.
    std::vector<uint8_t> wav = read_file(fixture("wav_stereo_8000.wav"));
    const size_t header = wav.size() - 1600 * 4;
    ScratchFile cut_wav("cut_wav");
    cut_wav.write(wav, header + 1001 * 4 + 3);
    Opened opened_wav(nq_wav_reader, cut_wav.path());
    ASSERT_EQ(opened_wav.status, NQ_STATUS_SUCCESS);
    EXPECT_EQ(opened_wav.num_samples(), 1001);
    std::vector<int16_t> want = mix(wav_data<int16_t>(fixture("wav_stereo_8000.wav")), 2);
    want.resize(1001);
    EXPECT_EQ(read_all(opened_wav), want);

    // A FLAC stream keeps its stated length at open; cut inside its only
    // frame, it turns out to hold nothing when read.
    std::vector<uint8_t> flac = read_file(fixture("flac_mono_16000.flac"));
    ScratchFile cut_flac("cut_flac");
    cut_flac.write(flac, flac.size() / 2);
    Opened opened_flac(nq_flac_reader, cut_flac.path());
    ASSERT_EQ(opened_flac.status, NQ_STATUS_SUCCESS);
    EXPECT_EQ(opened_flac.num_samples(), 1600);
    std::vector<int16_t> pcm(1600);
    EXPECT_EQ(opened_flac.read(1600, pcm.data()), NQ_STATUS_STOP_ITERATION);
    EXPECT_EQ(opened_flac.num_samples(), 0);
    EXPECT_EQ(opened_flac.read(1, pcm.data()), NQ_STATUS_IO_ERROR);
}

// A FLAC stream states its length, and libsndfile decodes a file cut short
// (a recorder that died, a partial download) up to its last whole frame, then
// stops, mostly reporting that libFLAC lost sync. The stream ends there: the read that reaches the
// end writes what the file held and is STOP_ITERATION, and num_samples is from
// then on the number delivered.
TEST(SndfileReaders, FlacCutShortEndsWhereItsWholeFramesEnd) {
    constexpr int32_t kFrames = 20000;  // five FLAC frames at libsndfile's 4096
    constexpr int32_t kBlock = 4096;
    struct Case {
        int32_t channels, percent, piece;
    };
    const Case cases[] = {
        {1, 30, INT32_MAX}, {1, 50, 1000}, {1, 99, INT32_MAX}, {2, 30, 1000}, {2, 70, INT32_MAX}, {2, 99, 777},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, cut at " << c.percent << "%");
        std::vector<int16_t> frames;
        for (int32_t k = 0; k < kFrames; k++) {
            const double a = 0.5 * 32767.0, pi = 3.14159265358979323846;
            frames.push_back(static_cast<int16_t>(std::lround(a * std::sin(2 * pi * 440.0 * k / 16000))));
            if (c.channels == 2)
                frames.push_back(static_cast<int16_t>(std::lround(a * std::sin(2 * pi * 660.0 * k / 16000))));
        }
        const std::vector<int16_t> want = mix(frames, c.channels);
        const std::vector<uint8_t> whole =
            nq_test::sound_bytes(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, c.channels, frames);
        ScratchFile cut("cut_flac");
        cut.write(whole, whole.size() * static_cast<size_t>(c.percent) / 100);

        Opened opened(nq_flac_reader, cut.path());
        ASSERT_EQ(opened.status, NQ_STATUS_SUCCESS);
        ASSERT_EQ(opened.num_samples(), kFrames);
        std::vector<int16_t> pcm(kFrames);
        int32_t at = 0;
        nq_status_t status = NQ_STATUS_SUCCESS;
        while (status == NQ_STATUS_SUCCESS && at < kFrames) {
            const int32_t n = std::min(c.piece, kFrames - at);
            status = opened.read(n, pcm.data() + at);
            if (status == NQ_STATUS_SUCCESS) at += n;
        }
        ASSERT_EQ(status, NQ_STATUS_STOP_ITERATION);
        const int32_t held = opened.num_samples();
        EXPECT_GE(held, at);
        EXPECT_LT(held, kFrames);
        EXPECT_GE(held, kFrames * c.percent / 100 - 2 * kBlock);
        EXPECT_EQ(std::vector<int16_t>(pcm.begin(), pcm.begin() + held),
                  std::vector<int16_t>(want.begin(), want.begin() + held));
        EXPECT_EQ(opened.read(1, pcm.data()), NQ_STATUS_IO_ERROR);
        EXPECT_EQ(opened.num_samples(), held);
    }
}

// Every reader delivers the count it states and no more, even where the
// decoder could go on.
TEST(SndfileReaders, ReadsStopAtTheStatedLength) {
    std::vector<uint8_t> flac = read_file(fixture("flac_mono_16000.flac"));
    // STREAMINFO's 36-bit total sample count: 1000 of the 1600 samples held.
    flac[21] &= 0xF0;
    const uint8_t total[4] = {0x00, 0x00, 0x03, 0xE8};
    std::memcpy(&flac[22], total, 4);
    ScratchFile file("short_length_flac", flac);
    Opened opened(nq_flac_reader, file.path());
    ASSERT_EQ(opened.status, NQ_STATUS_SUCCESS);
    ASSERT_EQ(opened.num_samples(), 1000);
    std::vector<int16_t> pcm(1001);
    ASSERT_EQ(opened.read(990, pcm.data()), NQ_STATUS_SUCCESS);
    // 10 remain: asking for 11 fails, with the 10 written.
    EXPECT_EQ(opened.read(11, pcm.data() + 990), NQ_STATUS_IO_ERROR);
    std::vector<int16_t> want = wav_data<int16_t>(fixture("wav_mono_16000.wav"));
    want.resize(1000);
    pcm.resize(1000);
    EXPECT_EQ(pcm, want);
    EXPECT_EQ(opened.read(1, pcm.data()), NQ_STATUS_IO_ERROR);
}

// flac writing to a pipe cannot fill in the length: the stream states 0
// samples, and the reader measures it by decoding.
TEST(SndfileReaders, FlacOfUnknownLengthIsMeasured) {
    Opened opened(nq_flac_reader, fixture("flac_unknown_length_mono_16000.flac").c_str());
    ASSERT_EQ(opened.status, NQ_STATUS_SUCCESS);
    EXPECT_EQ(opened.sample_rate(), 16000);
    ASSERT_EQ(opened.num_samples(), 1600);
    EXPECT_EQ(read_all(opened), wav_data<int16_t>(fixture("wav_mono_16000.wav")));

    // Through the audio-file layer the file transcribes as what it holds.
    nq_audio_file_t *raw = nullptr;
    ASSERT_EQ(nq_audio_file_init(fixture("flac_unknown_length_mono_16000.flac").c_str(), &raw), NQ_STATUS_SUCCESS);
    const nq::Owned<nq_audio_file_t, nq_audio_file_delete> audio(raw);
    EXPECT_EQ(nq_audio_file_num_samples(audio.get()), 1600);
}

TEST(SndfileReaders, EveryTruncationOfASmallFileIsSafe) {
    // A stream whose length is measured delivers it; a FLAC stream keeps the
    // length it states and ends where its whole frames do.
    struct Case {
        const nq_reader_t *reader;
        const char *file;
        bool length_measured;
    };
    const Case cases[] = {
        {&nq_wav_reader, "wav_stereo_8000.wav", true},  // trimmed to the frames present
        {&nq_flac_reader, "flac_stereo_8000.flac", false},
        {&nq_mp3_reader, "mp3_id3_mono_16000.mp3", true},
        {&nq_mp3_reader, "mp3_stereo_44100.mp3", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> bytes = read_file(fixture(c.file));
        ScratchFile file("truncated");
        for (size_t size = 0; size < bytes.size(); size++) {
            file.write(bytes, size);
            Opened opened(*c.reader, file.path());
            if (opened.status != NQ_STATUS_SUCCESS) continue;
            std::vector<int16_t> pcm(static_cast<size_t>(opened.num_samples()) + 1);
            const int32_t stated = opened.num_samples();
            const nq_status_t status = opened.read(stated, pcm.data());
            if (c.length_measured) {
                ASSERT_EQ(status, NQ_STATUS_SUCCESS) << size;
            } else {
                ASSERT_TRUE(status == NQ_STATUS_SUCCESS || status == NQ_STATUS_STOP_ITERATION) << size;
                ASSERT_EQ(opened.num_samples() < stated, status == NQ_STATUS_STOP_ITERATION) << size;
            }
            ASSERT_EQ(opened.read(1, pcm.data()), NQ_STATUS_IO_ERROR) << size;
        }
    }
}

TEST(SndfileReaders, CorruptedFilesAreSafe) {
    // Random bytes changed anywhere, headers included. An MP3 must still
    // deliver the length it measured.
    struct Case {
        const nq_reader_t *reader;
        const char *file;
    };
    const Case cases[] = {
        {&nq_wav_reader, "wav_stereo_8000.wav"},    {&nq_wav_reader, "wav_float_48000.wav"},
        {&nq_flac_reader, "flac_stereo_8000.flac"}, {&nq_mp3_reader, "mp3_stereo_44100.mp3"},
        {&nq_mp3_reader, "mp3_id3_mono_16000.mp3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> bytes = read_file(fixture(c.file));
        std::mt19937 rng(11);
        ScratchFile file("corrupted");
        for (int trial = 0; trial < 150; trial++) {
            std::vector<uint8_t> damaged = bytes;
            // Mostly the first kilobyte, where the headers are.
            const size_t span = trial % 2 ? damaged.size() : std::min<size_t>(damaged.size(), 1024);
            for (int k = 0; k < 1 + trial % 4; k++) damaged[rng() % span] = static_cast<uint8_t>(rng());
            file.write(damaged);
            Opened opened(*c.reader, file.path());
            if (opened.status != NQ_STATUS_SUCCESS) continue;
            // A damaged FLAC header may state any length: read in pieces.
            std::vector<int16_t> pcm(4096);
            nq_status_t status = NQ_STATUS_SUCCESS;
            for (int32_t left = opened.num_samples(); left > 0 && status == NQ_STATUS_SUCCESS; left -= 4096) {
                status = opened.read(std::min(left, 4096), pcm.data());
            }
            if (c.reader == &nq_mp3_reader) {
                ASSERT_EQ(status, NQ_STATUS_SUCCESS) << trial;
            }
            if (status == NQ_STATUS_SUCCESS) {
                ASSERT_EQ(opened.read(1, pcm.data()), NQ_STATUS_IO_ERROR) << trial;
            }
        }
    }
}

}  // namespace

// Ogg page reader, Ogg Opus and Ogg Vorbis readers, and their packet decoders.
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "io/ogg.h"
#include "io/opus.h"
#include "io/sample.h"
#include "io/vorbis.h"
#include "common/ogg_packets.h"
#include "reader_test_util.h"

namespace {

using nq_test::Bytes;
using nq_test::fixture;
using nq_test::Opened;
using nq_test::packets_of;
using nq_test::read_file;
using nq_test::ScratchFile;

// One page per packet, the first page beginning the stream.
std::vector<Bytes> pages_of(const std::vector<Bytes> &packets, int serial) {
    return nq_test::ogg_pages(packets, serial, packets.size());
}

Bytes join(const std::vector<Bytes> &parts) {
    Bytes all;
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes ogg_file(const std::vector<Bytes> &packets, int serial = 1) { return join(pages_of(packets, serial)); }

// Two logical streams multiplexed as Ogg has it: both first pages, then the
// other pages of the two alternating.
// The first packets of a video stream: Theora's three headers and a frame,
// which an Opus decoder would take for sound.
std::vector<Bytes> theora_like() {
    std::vector<Bytes> packets;
    for (uint8_t type : {0x80, 0x81, 0x82, 0x00}) {
        Bytes packet(42, 0x5a);
        packet[0] = type;
        if (type != 0) std::memcpy(&packet[1], "theora", 6);
        packets.push_back(packet);
    }
    return packets;
}

Bytes multiplexed(const std::vector<Bytes> &first, const std::vector<Bytes> &second) {
    const std::vector<Bytes> a = pages_of(first, 1), b = pages_of(second, 2);
    std::vector<Bytes> pages;
    for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
        if (i < a.size()) pages.push_back(a[i]);
        if (i < b.size()) pages.push_back(b[i]);
    }
    return join(pages);
}

nq_status_t open_status(const nq_reader_t &reader, const Bytes &file) {
    ScratchFile scratch("crafted.ogg", file);
    Opened opened(reader, scratch.path());
    return opened.status;
}

int32_t count_of(const nq_reader_t &reader, const Bytes &file) {
    ScratchFile scratch("counted.ogg", file);
    Opened opened(reader, scratch.path());
    EXPECT_EQ(opened.status, NQ_STATUS_SUCCESS);
    return opened.status == NQ_STATUS_SUCCESS ? opened.num_samples() : -1;
}

// In pieces that cross packet boundaries.
std::vector<int16_t> read_all(Opened &opened) { return nq_test::read_everything(opened, 777); }

// Every sample of a file held in memory.
std::vector<int16_t> decoded(const nq_reader_t &reader, const Bytes &file) {
    ScratchFile scratch("decoded.ogg", file);
    Opened opened(reader, scratch.path());
    return read_all(opened);
}

TEST(OggPageReader, ResetGoesBackToTheFirstPage) {
    const std::string path = fixture("vorbis_stereo_8000.ogg");
    const std::vector<Bytes> packets = packets_of(read_file(path));
    nq_ogg_t *ogg = nullptr;
    ASSERT_EQ(nq_ogg_init(path.c_str(), &ogg), NQ_STATUS_SUCCESS);
    ogg_packet packet{};
    // Nothing fed yet: there is no stream to reset.
    EXPECT_EQ(nq_ogg_reset(ogg), NQ_STATUS_INVALID_STATE);
    for (int pass = 0; pass < 2; pass++) {
        size_t taken = 0;
        nq_status_t status;
        while ((status = nq_ogg_read_ogg_page(ogg)) == NQ_STATUS_SUCCESS) {
            while (nq_ogg_stream_packetout(ogg, &packet) == 1) {
                ASSERT_LT(taken, packets.size());
                EXPECT_EQ(Bytes(packet.packet, packet.packet + packet.bytes), packets[taken++]);
            }
        }
        EXPECT_EQ(status, NQ_STATUS_IO_ERROR);
        EXPECT_EQ(taken, packets.size());
        ASSERT_EQ(nq_ogg_reset(ogg), NQ_STATUS_SUCCESS);
        ASSERT_EQ(nq_ogg_stream_packetout(ogg, &packet), 1);
        EXPECT_EQ(Bytes(packet.packet, packet.packet + packet.bytes), packets[0]);
        ASSERT_EQ(nq_ogg_reset(ogg), NQ_STATUS_SUCCESS);
    }
    nq_ogg_delete(ogg);
    nq_ogg_delete(nullptr);
}

TEST(OggPageReader, CountsAreSummedIn64BitsAndCappedAtInt32Max) {
    const std::string path = fixture("vorbis_stereo_8000.ogg");
    const int64_t packets = static_cast<int64_t>(packets_of(read_file(path)).size());
    struct Case {
        int32_t per_packet;
        nq_status_t status;
    };
    const Case cases[] = {
        {static_cast<int32_t>(INT32_MAX / packets), NQ_STATUS_SUCCESS},
        {static_cast<int32_t>(INT32_MAX / packets + 1), NQ_STATUS_INVALID_ARGUMENT},
        {INT32_MAX, NQ_STATUS_INVALID_ARGUMENT},
    };
    for (const Case &c : cases) {
        nq_ogg_t *ogg = nullptr;
        ASSERT_EQ(nq_ogg_init(path.c_str(), &ogg), NQ_STATUS_SUCCESS);
        ogg_packet packet{};
        int32_t total = -1;
        const nq_status_t status = nq::ogg_count_samples(ogg, &packet, &total, [&](ogg_packet *, int32_t *samples) {
            *samples = c.per_packet;
            return NQ_STATUS_SUCCESS;
        });
        EXPECT_EQ(status, c.status) << c.per_packet;
        if (status == NQ_STATUS_SUCCESS) {
            EXPECT_EQ(total, c.per_packet * packets);
        }
        nq_ogg_delete(ogg);
    }
}

TEST(OggReaders, FilesDeliverTheSourceAtTheirOwnRate) {
    struct Case {
        const nq_reader_t *reader;
        const char *file;
        int32_t rate, channels, source_length;
    };
    // Opus decodes at the rate its header states when libopus decodes at it,
    // at 16000 Hz when the header states less (the 8000 Hz source), else at
    // 48000 Hz (opusenc states 44100 for CD-rate input); its pre-skip is kept.
    const Case cases[] = {
        {&nq_opus_reader, "opus_mono_16000.opus", 16000, 1, 1600},
        {&nq_opus_reader, "opus_stereo_8000.opus", 16000, 2, 3200},
        {&nq_opus_reader, "opus_mono_48000.opus", 48000, 1, 4800},
        {&nq_opus_reader, "opus_stereo_44100.opus", 48000, 2, 2400},
        {&nq_vorbis_reader, "vorbis_mono_16000.ogg", 16000, 1, 1600},
        {&nq_vorbis_reader, "vorbis_stereo_44100.ogg", 44100, 2, 2205},
        {&nq_vorbis_reader, "vorbis_stereo_8000.ogg", 8000, 2, 1600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Opened opened(*c.reader, fixture(c.file).c_str());
        ASSERT_EQ(opened.status, NQ_STATUS_SUCCESS);
        EXPECT_EQ(opened.sample_rate(), c.rate);
        EXPECT_EQ(opened.num_channels(), c.channels);
        EXPECT_GE(opened.num_samples(), c.source_length);
        EXPECT_LE(opened.num_samples(), c.source_length + c.rate / 10);
        const std::vector<int16_t> pcm = read_all(opened);
        EXPECT_GT(nq_test::sine_snr_db(pcm, c.rate, c.channels, c.source_length, c.rate / 20), 10.0);
    }
}

TEST(OggReaders, OpusDecodingRateFollowsTheStatedRateButNeverBelow16000) {
    // libopus decodes any stream at each of its rates: a stream made from a
    // telephone recording decodes at 16000 Hz, the one rate the engine takes,
    // and needs no downsampler. 0 states no rate.
    const struct {
        int64_t stated;
        int32_t decoding;
    } cases[] = {
        {8000, 16000},  {12000, 16000}, {11025, 16000}, {1, 16000},          {15999, 16000},
        {16000, 16000}, {24000, 24000}, {48000, 48000}, {44100, 48000},      {22050, 48000},
        {16001, 48000}, {0, 48000},     {-8000, 48000}, {4294967295, 48000},
    };
    for (const auto &c : cases) EXPECT_EQ(nq_opus_decoding_rate(c.stated), c.decoding) << c.stated;
}

TEST(OggReaders, OpusHeaderChecks) {
    const std::vector<Bytes> packets = packets_of(read_file(fixture("opus_mono_16000.opus")));
    const std::vector<Bytes> vorbis = packets_of(read_file(fixture("vorbis_mono_16000.ogg")));
    ASSERT_GT(packets.size(), 3u);
    auto with_header = [&](auto change) {
        std::vector<Bytes> changed = packets;
        change(changed[0]);
        return ogg_file(changed);
    };
    auto set_rate = [](uint32_t rate) { return [rate](Bytes &h) { std::memcpy(&h[12], &rate, 4); }; };
    struct Case {
        const char *what;
        Bytes file;
        nq_status_t status;
    };
    const Case cases[] = {
        {"as made", ogg_file(packets), NQ_STATUS_SUCCESS},
        {"3 channels", with_header([](Bytes &h) { h[9] = 3; }), NQ_STATUS_INVALID_ARGUMENT},
        {"255 channels", with_header([](Bytes &h) { h[9] = 255; }), NQ_STATUS_INVALID_ARGUMENT},
        {"0 channels", with_header([](Bytes &h) { h[9] = 0; }), NQ_STATUS_INVALID_STATE},
        // Rates libopus does not decode at: decoded at 48000 Hz.
        {"44100 Hz", with_header(set_rate(44100)), NQ_STATUS_SUCCESS},
        {"0 Hz (unstated)", with_header(set_rate(0)), NQ_STATUS_SUCCESS},
        {"4294967295 Hz", with_header(set_rate(0xFFFFFFFFu)), NQ_STATUS_SUCCESS},
        {"18 bytes", with_header([](Bytes &h) { h.resize(18); }), NQ_STATUS_INVALID_ARGUMENT},
        {"OpusH only", with_header([](Bytes &h) { h.resize(5); }), NQ_STATUS_INVALID_ARGUMENT},
        // Shorter than any signature: taken as audio before any header.
        {"Opu", with_header([](Bytes &h) { h.resize(3); }), NQ_STATUS_INVALID_STATE},
        {"empty first packet", with_header([](Bytes &h) { h.clear(); }), NQ_STATUS_INVALID_STATE},
        {"no header", ogg_file(std::vector<Bytes>(packets.begin() + 2, packets.end())), NQ_STATUS_INVALID_STATE},
        {"headers only", ogg_file(std::vector<Bytes>(packets.begin(), packets.begin() + 2)),
         NQ_STATUS_INVALID_ARGUMENT},
        // Another stream's first page, while this one goes on, ends the
        // file: before any audio, so none is found.
        {"a second Opus stream beside it", multiplexed(packets, packets), NQ_STATUS_INVALID_ARGUMENT},
        {"a Vorbis stream beside it", multiplexed(packets, vorbis), NQ_STATUS_INVALID_ARGUMENT},
        {"a video stream beside it", multiplexed(packets, theora_like()), NQ_STATUS_INVALID_ARGUMENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(open_status(nq_opus_reader, c.file), c.status);
    }
}

TEST(OggReaders, ChainedOpusMustKeepRateAndChannels) {
    const Bytes first = read_file(fixture("opus_mono_16000.opus"));
    const int32_t single = count_of(nq_opus_reader, first);

    // The same stream twice: both links are counted and delivered, each link
    // from a fresh decoder, exactly as it decodes alone.
    {
        const Bytes twice = join({first, first});
        EXPECT_EQ(count_of(nq_opus_reader, twice), 2 * single);
        std::vector<int16_t> once = decoded(nq_opus_reader, first);
        ASSERT_EQ(once.size(), static_cast<size_t>(single));
        once.insert(once.end(), once.begin(), once.end());
        EXPECT_EQ(decoded(nq_opus_reader, twice), once);
    }
    // A second link whose header states 8000 Hz decodes at 16000 Hz, as the
    // first does: both are delivered.
    std::vector<Bytes> telephone = packets_of(first);
    nq_test::put_le<uint32_t>(telephone[0], 12, 8000);
    {
        const Bytes second = ogg_file(telephone, 8);
        const Bytes chained = join({first, second});
        EXPECT_EQ(count_of(nq_opus_reader, chained), single + count_of(nq_opus_reader, second));
    }
    // A second link at another decoding rate, or with another channel count.
    std::vector<Bytes> stereo = packets_of(first);
    stereo[0][9] = 2;
    const Bytes cases[] = {
        join({first, read_file(fixture("opus_mono_48000.opus"))}),
        join({ogg_file(telephone, 8), read_file(fixture("opus_mono_48000.opus"))}),
        join({first, ogg_file(stereo, 9)}),
    };
    for (const Bytes &chained : cases) EXPECT_EQ(open_status(nq_opus_reader, chained), NQ_STATUS_INVALID_ARGUMENT);
}

TEST(OggReaders, VorbisHeaderChecks) {
    const std::vector<Bytes> packets = packets_of(read_file(fixture("vorbis_mono_16000.ogg")));
    const std::vector<Bytes> opus = packets_of(read_file(fixture("opus_mono_16000.opus")));
    ASSERT_GT(packets.size(), 4u);
    auto changed = [&](size_t index, auto change) {
        std::vector<Bytes> copy = packets;
        change(copy[index]);
        return ogg_file(copy);
    };
    auto set_rate = [](uint32_t rate) { return [rate](Bytes &h) { std::memcpy(&h[12], &rate, 4); }; };
    std::vector<Bytes> header_as_audio = packets;
    header_as_audio.insert(header_as_audio.begin() + 3, packets[1]);
    struct Case {
        const char *what;
        Bytes file;
        nq_status_t status;
    };
    const Case cases[] = {
        {"as made", ogg_file(packets), NQ_STATUS_SUCCESS},
        {"comment header without signature", changed(1, [](Bytes &h) { h[3] = 'X'; }), NQ_STATUS_INVALID_ARGUMENT},
        {"one-byte setup header", changed(2, [](Bytes &h) { h.resize(1); }), NQ_STATUS_INVALID_ARGUMENT},
        {"empty id header", changed(0, [](Bytes &h) { h.clear(); }), NQ_STATUS_INVALID_ARGUMENT},
        {"id header of type 5", changed(0, [](Bytes &h) { h[0] = 5; }), NQ_STATUS_INVALID_ARGUMENT},
        {"0 Hz", changed(0, set_rate(0)), NQ_STATUS_INVALID_STATE},
        {"2^31 Hz", changed(0, set_rate(0x80000000u)), NQ_STATUS_INVALID_ARGUMENT},
        {"headers only", ogg_file(std::vector<Bytes>(packets.begin(), packets.begin() + 3)), NQ_STATUS_INVALID_STATE},
        {"header where audio begins", ogg_file(header_as_audio), NQ_STATUS_INVALID_STATE},
        {"empty audio packet", changed(3, [](Bytes &h) { h.clear(); }), NQ_STATUS_INVALID_STATE},
        // Another stream's first page, while this one goes on, ends the
        // file after the identification header: headers but no audio.
        {"a second Vorbis stream beside it", multiplexed(packets, packets), NQ_STATUS_INVALID_STATE},
        {"an Opus stream beside it", multiplexed(packets, opus), NQ_STATUS_INVALID_STATE},
        {"a video stream beside it", multiplexed(packets, theora_like()), NQ_STATUS_INVALID_STATE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(open_status(nq_vorbis_reader, c.file), c.status);
    }
}

// Writes a sine file of the given Ogg format with libsndfile.
Bytes sndfile_ogg(int subtype, int rate, int channels) {
    ScratchFile file("made.ogg");
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_OGG | subtype;
    SNDFILE *out = sf_open(file.path(), SFM_WRITE, &info);
    EXPECT_NE(out, nullptr) << sf_strerror(nullptr);
    if (!out) return {};
    std::vector<float> frames(static_cast<size_t>(rate / 10) * channels);
    for (size_t i = 0; i < frames.size(); i++) frames[i] = 0.25f * std::sin(0.05f * static_cast<float>(i / channels));
    sf_writef_float(out, frames.data(), rate / 10);
    sf_close(out);
    return read_file(file.path());
}

TEST(OggReaders, MoreThanTwoChannelsAreRefused) {
    for (int channels : {3, 6}) {
        SCOPED_TRACE(channels);
        EXPECT_EQ(open_status(nq_opus_reader, sndfile_ogg(SF_FORMAT_OPUS, 48000, channels)),
                  NQ_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(open_status(nq_vorbis_reader, sndfile_ogg(SF_FORMAT_VORBIS, 16000, channels)),
                  NQ_STATUS_INVALID_ARGUMENT);
    }
    EXPECT_EQ(open_status(nq_vorbis_reader, sndfile_ogg(SF_FORMAT_VORBIS, 16000, 2)), NQ_STATUS_SUCCESS);
}

// Chained files, as internet radio dumps are made: each link starts its
// synthesis afresh from its own headers, and a file whose links differ in rate
// or channel count is refused rather than played as noise.
TEST(OggReaders, ChainedVorbisLinksDecodeAsTheyDoAlone) {
    const Bytes first = read_file(fixture("vorbis_mono_16000.ogg"));
    // Another signal and quality: set-up headers of its own.
    const Bytes second = read_file(fixture("vorbis_mono_16000_q4.ogg"));
    for (const std::vector<Bytes> &links : {std::vector<Bytes>{first, second}, std::vector<Bytes>{first, first},
                                            std::vector<Bytes>{second, first, second}}) {
        std::vector<int16_t> want;
        for (const Bytes &link : links) {
            const std::vector<int16_t> alone = decoded(nq_vorbis_reader, link);
            want.insert(want.end(), alone.begin(), alone.end());
        }
        const Bytes chained = join(links);
        EXPECT_EQ(count_of(nq_vorbis_reader, chained), static_cast<int32_t>(want.size()));
        EXPECT_EQ(decoded(nq_vorbis_reader, chained), want);
    }

    struct Case {
        const char *what;
        Bytes file;
    };
    const Case refused[] = {
        {"another rate",
         join({read_file(fixture("vorbis_stereo_44100.ogg")), read_file(fixture("vorbis_stereo_8000.ogg"))})},
        {"another channel count", join({first, sndfile_ogg(SF_FORMAT_VORBIS, 16000, 2)})},
        {"another rate and channel count", join({first, read_file(fixture("vorbis_stereo_8000.ogg"))})},
    };
    for (const Case &c : refused)
        EXPECT_EQ(open_status(nq_vorbis_reader, c.file), NQ_STATUS_INVALID_ARGUMENT) << c.what;
}

TEST(OggReaders, FilesThatCannotBeReadAreIoErrors) {
    // A directory opens but every read of it fails: that is no short file.
    const std::string directory = testing::TempDir();
    const std::string missing = fixture("no_such_file.ogg");
    for (const nq_reader_t *reader : {&nq_opus_reader, &nq_vorbis_reader}) {
        for (const char *path : {directory.c_str(), missing.c_str(), static_cast<const char *>(nullptr)}) {
            void *object = &object;
            EXPECT_EQ(reader->reader_init(path, &object), NQ_STATUS_IO_ERROR) << (path ? path : "(null)");
            EXPECT_EQ(object, nullptr);
        }
        // An empty file has no stream to go back to.
        EXPECT_EQ(open_status(*reader, {}), NQ_STATUS_INVALID_STATE);
    }
    // Each reader refuses the other's files.
    EXPECT_EQ(open_status(nq_vorbis_reader, read_file(fixture("opus_mono_16000.opus"))), NQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(open_status(nq_opus_reader, read_file(fixture("vorbis_mono_16000.ogg"))), NQ_STATUS_INVALID_STATE);
}

// A page of a second stream ends the file, its first page included: a
// stream that begins while the first goes on runs beside it (a chained link
// begins only after the first stream's last page).
TEST(OggReaders, ASecondLogicalStreamEndsTheFile) {
    for (const char *name : {"opus_stereo_8000.opus", "vorbis_stereo_8000.ogg"}) {
        const nq_reader_t &reader = name[0] == 'o' ? nq_opus_reader : nq_vorbis_reader;
        const std::vector<Bytes> pages = pages_of(packets_of(read_file(fixture(name))), 1);
        const std::vector<Bytes> other = pages_of(packets_of(read_file(fixture(name))), 2);
        ASSERT_GT(pages.size(), 8u);
        for (size_t page : {size_t{5}, size_t{0}}) {
            SCOPED_TRACE(std::string(name) + ", page " + std::to_string(page) + " of the second stream");
            // Pages 0..5 of stream 1, a page of stream 2, the rest of stream 1.
            std::vector<Bytes> before(pages.begin(), pages.begin() + 6);
            std::vector<Bytes> mixed = before;
            mixed.push_back(other[page]);
            mixed.insert(mixed.end(), pages.begin() + 6, pages.end());

            const int32_t expected = count_of(reader, join(before));
            ScratchFile file("two_streams.ogg", join(mixed));
            Opened opened(reader, file.path());
            ASSERT_EQ(opened.status, NQ_STATUS_SUCCESS);
            EXPECT_EQ(opened.num_samples(), expected);
            EXPECT_LT(opened.num_samples(), count_of(reader, join(pages)));
            read_all(opened);
        }
    }
}

TEST(OggReaders, EveryTruncationOfASmallFileIsSafe) {
    // A file cut anywhere counts the samples of its complete pages, and the
    // reads deliver exactly those.
    for (const char *name : {"opus_stereo_8000.opus", "vorbis_stereo_8000.ogg"}) {
        SCOPED_TRACE(name);
        const nq_reader_t &reader = name[0] == 'o' ? nq_opus_reader : nq_vorbis_reader;
        const Bytes bytes = read_file(fixture(name));
        ScratchFile file("truncated.ogg");
        int32_t previous = 0;
        for (size_t size = 0; size <= bytes.size(); size++) {
            file.write(bytes, size);
            Opened opened(reader, file.path());
            if (opened.status != NQ_STATUS_SUCCESS) continue;
            ASSERT_GE(opened.num_samples(), previous) << size;
            previous = opened.num_samples();
            std::vector<int16_t> pcm(static_cast<size_t>(opened.num_samples()) + 1);
            ASSERT_EQ(opened.read(opened.num_samples(), pcm.data()), NQ_STATUS_SUCCESS) << size;
            ASSERT_EQ(opened.read(1, pcm.data()), NQ_STATUS_IO_ERROR) << size;
        }
        EXPECT_EQ(previous, count_of(reader, bytes));
    }
}

TEST(PacketDecoders, VorbisMixesTheFirstTwoOfTheStreamsOwnChannels) {
    // Three channels: the sine on the first two, something else on the third,
    // which the mix must leave out. No container is involved: the count of
    // channels comes from the stream alone.
    ScratchFile file("three.ogg");
    const int rate = 16000, frames = 1600;
    {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 3;
        info.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        SNDFILE *out = sf_open(file.path(), SFM_WRITE, &info);
        ASSERT_NE(out, nullptr);
        std::vector<float> samples(3 * frames);
        for (int i = 0; i < frames; i++) {
            const float sine = static_cast<float>(nq_test::source_sine(rate, 1, i) / 32767.0);
            samples[3 * i] = samples[3 * i + 1] = sine;
            samples[3 * i + 2] = (i / 8) % 2 ? 0.9f : -0.9f;
        }
        sf_writef_float(out, samples.data(), frames);
        sf_close(out);
    }
    const std::vector<Bytes> packets = packets_of(read_file(file.path()));
    ASSERT_GT(packets.size(), 3u);
    vorbis_info info;
    vorbis_comment comment;
    vorbis_dsp_state dsp;
    vorbis_block block;
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
    std::vector<int16_t> mono;
    for (size_t i = 0; i < packets.size(); i++) {
        ogg_packet packet{};
        packet.packet = const_cast<unsigned char *>(packets[i].data());
        packet.bytes = static_cast<long>(packets[i].size());
        packet.b_o_s = i == 0;
        if (i < 3) {
            ASSERT_EQ(vorbis_synthesis_headerin(&info, &comment, &packet), 0);
            if (i == 2) {
                ASSERT_EQ(vorbis_synthesis_init(&dsp, &info), 0);
                vorbis_block_init(&dsp, &block);
            }
            continue;
        }
        int16_t decoded[NQ_VORBIS_MAX_FRAMES];
        int32_t count = -1;
        ASSERT_EQ(nq_vorbis_read_packet(&dsp, &block, &packet, decoded, &count), NQ_STATUS_SUCCESS);
        mono.insert(mono.end(), decoded, decoded + count);
    }
    // A packet libvorbis refuses.
    ogg_packet junk{};
    unsigned char byte = 1;
    junk.packet = &byte;
    junk.bytes = 1;
    int16_t decoded[NQ_VORBIS_MAX_FRAMES];
    int32_t count = -1;
    EXPECT_EQ(nq_vorbis_read_packet(&dsp, &block, &junk, decoded, &count), NQ_STATUS_INVALID_STATE);
    EXPECT_EQ(count, -1);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);

    EXPECT_GE(mono.size(), static_cast<size_t>(frames));
    EXPECT_GT(nq_test::sine_snr_db(mono, rate, 1, frames, 0), 15.0);
}

TEST(PacketDecoders, OpusRefusedPacketWritesNothing) {
    int error = 0;
    OpusDecoder *decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_NE(decoder, nullptr);
    const std::vector<Bytes> packets = packets_of(read_file(fixture("opus_stereo_8000.opus")));
    // Code 3 (several frames) with a frame count of 0 is malformed.
    const Bytes bad = {0x03, 0x00};
    std::vector<int16_t> mono(NQ_OPUS_MAX_FRAMES, 7), scratch(2 * NQ_OPUS_MAX_FRAMES);
    ogg_packet packet{};
    packet.packet = const_cast<unsigned char *>(bad.data());
    packet.bytes = static_cast<long>(bad.size());
    int32_t count = -1;
    EXPECT_EQ(nq_opus_read_packet(decoder, &packet, 2, mono.data(), scratch.data(), &count), NQ_STATUS_IO_ERROR);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(mono, std::vector<int16_t>(NQ_OPUS_MAX_FRAMES, 7));
    // An audio packet decodes to the frames it holds (20 ms at 48000 Hz),
    // each the average of its two channels.
    packet.packet = const_cast<unsigned char *>(packets[2].data());
    packet.bytes = static_cast<long>(packets[2].size());
    EXPECT_EQ(nq_opus_read_packet(decoder, &packet, 2, mono.data(), scratch.data(), &count), NQ_STATUS_SUCCESS);
    ASSERT_EQ(count, 960);
    for (int32_t i = 0; i < count; i++) ASSERT_EQ(mono[i], (scratch[2 * i] + scratch[2 * i + 1]) / 2);
    opus_decoder_destroy(decoder);
}

TEST(OggReaders, CorruptedPacketsInValidPagesAreSafe) {
    // Bytes changed inside packets, the pages rebuilt with valid checksums so
    // that the damage reaches the decoders. Whatever opens must deliver
    // exactly what it counted.
    for (const char *name : {"opus_stereo_8000.opus", "vorbis_stereo_8000.ogg"}) {
        SCOPED_TRACE(name);
        const nq_reader_t &reader = name[0] == 'o' ? nq_opus_reader : nq_vorbis_reader;
        const std::vector<Bytes> packets = packets_of(read_file(fixture(name)));
        std::mt19937 rng(7);
        ScratchFile file("corrupted.ogg");
        for (int trial = 0; trial < 150; trial++) {
            std::vector<Bytes> damaged = packets;
            Bytes &packet = damaged[rng() % damaged.size()];
            if (packet.empty()) continue;
            for (int k = 0; k < 1 + trial % 4; k++) packet[rng() % packet.size()] = static_cast<uint8_t>(rng());
            file.write(ogg_file(damaged));
            Opened opened(reader, file.path());
            if (opened.status != NQ_STATUS_SUCCESS) continue;
            std::vector<int16_t> pcm(static_cast<size_t>(opened.num_samples()) + 1);
            ASSERT_EQ(opened.read(opened.num_samples(), pcm.data()), NQ_STATUS_SUCCESS) << trial;
            ASSERT_EQ(opened.read(1, pcm.data()), NQ_STATUS_IO_ERROR) << trial;
        }
    }
}

TEST(OggReaders, FloatSamplesRoundHalvesAwayFromZero) {
    // A value whose product with 32767 is exactly `product`.
    auto times = [](float product) {
        float v = product / 32767.0f;
        while (v * 32767.0f < product) v = std::nextafter(v, 1.0f);
        while (v * 32767.0f > product) v = std::nextafter(v, -1.0f);
        return v;
    };
    struct Case {
        float v;
        int16_t sample;
    };
    const Case cases[] = {
        {1.0f, 32767},
        {-1.0f, -32767},
        {1.5f, 32767},
        {-1.5f, -32768},
        {times(0.5f), 1},
        {times(1.5f), 2},
        {times(-0.5f), -1},
        {times(0.49f), 0},
        {0.0f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 32767},
    };
    for (const Case &c : cases) EXPECT_EQ(nq_sample_from_float(c.v), c.sample) << c.v;

    const int16_t stereo[] = {100, -101, -100, -101, 3, 0, -3, 0, 32767, 32767, -32768, -32768};
    int16_t mono[6];
    nq_sample_mix_stereo(stereo, 6, mono);
    EXPECT_EQ(std::vector<int16_t>(mono, mono + 6), (std::vector<int16_t>{0, -100, 1, -1, 32767, -32768}));
}

}  // namespace

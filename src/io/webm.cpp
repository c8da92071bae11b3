#include "io/webm.h"

#include <webm/callback.h>
#include <webm/reader.h>
#include <webm/status.h>
#include <webm/webm_parser.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "io/opus.h"
#include "io/sample.h"
#include "io/vorbis.h"
#include "util/cursor.h"
#include "util/file.h"
#include "util/owned.h"

static_assert(NQ_WEBM_MONO_BUFFER_SIZE >= NQ_VORBIS_MAX_FRAMES && NQ_WEBM_MONO_BUFFER_SIZE >= NQ_OPUS_MAX_FRAMES,
              "a decoded frame fits the mono buffer");
static_assert(NQ_WEBM_DECODE_BUFFER_SIZE >= 2 * NQ_OPUS_MAX_FRAMES, "a stereo Opus frame fits the scratch");
static_assert(nq::reader_statuses::kWebmOpus.packet_refused == nq::reader_statuses::kOpus.packet_refused &&
                  nq::reader_statuses::kWebmVorbis.packet_refused == nq::reader_statuses::kVorbis.packet_refused,
              "frames are decoded by the Ogg readers' packet decoders");

namespace {

struct WebmFrame {
    uint64_t offset;
    uint64_t size;
};

}  // namespace

struct nq_webm_index {
    std::vector<WebmFrame> frames;
};

namespace {

using webm::Action;
using webm::ElementMetadata;
using webm::Id;
using webm::Status;

// Our own reasons to stop the parse; libwebm leaves positive codes to users.
enum StopCode : int32_t {
    kStopIoError = 1,       // the file could not be read
    kStopOverrun = 2,       // an element claims more bytes than the file holds
    kStopNoTracks = 3,      // a cluster before any track entry
    kStopNoAudioTrack = 4,  // tracks complete, none in Vorbis or Opus
};

// What the parse learns about one track entry, in file order.
struct TrackSummary {
    bool has_number = false;
    uint64_t number = 0;
    bool usable = false;  // audio in Vorbis or Opus
    int32_t codec = 0;
    double sampling_frequency = 0.0;
    uint64_t channels = 0;
    std::vector<uint8_t> codec_private;
};

// The parser's data source, over the reader object's file callbacks. Reads and
// skips stop at the file size measured at open, so that a skip (a seek, which
// never fails past the end) cannot run beyond the data and a read never waits
// for bytes that are not there.
class CallbackReader final : public webm::Reader {
  public:
    explicit CallbackReader(nq_webm_t *webm) : webm_(webm), size_(static_cast<uint64_t>(webm->file_size)) {}

    Status Read(std::size_t num_to_read, std::uint8_t *buffer, std::uint64_t *num_actually_read) override {
        *num_actually_read = 0;
        const uint64_t left = size_ - position_;
        if (left == 0) return Status(Status::kEndOfFile);
        const std::size_t n = num_to_read < left ? num_to_read : static_cast<std::size_t>(left);
        const int result = nq_webm_read_callback(buffer, n, webm_);
        if (result != 1) return Status(result == 0 ? static_cast<int32_t>(Status::kEndOfFile) : kStopIoError);
        position_ += n;
        *num_actually_read = n;
        return Status(n == num_to_read ? Status::kOkCompleted : Status::kOkPartial);
    }

    Status Skip(std::uint64_t num_to_skip, std::uint64_t *num_actually_skipped) override {
        *num_actually_skipped = 0;
        const uint64_t left = size_ - position_;
        if (left == 0) return Status(Status::kEndOfFile);
        const uint64_t n = num_to_skip < left ? num_to_skip : left;
        if (nq_webm_seek_callback(static_cast<int64_t>(n), 1, webm_) != 0) return Status(kStopIoError);
        position_ += n;
        *num_actually_skipped = n;
        return Status(n == num_to_skip ? Status::kOkCompleted : Status::kOkPartial);
    }

    std::uint64_t Position() const override { return position_; }

  private:
    nq_webm_t *webm_;
    uint64_t size_;
    uint64_t position_ = 0;
};

// Collects the track entries, chooses the first audio track in Vorbis or Opus
// once the tracks are complete (at the first cluster, or at the end of the
// parse), and indexes the frames of that track's blocks in file order. A
// block's frames are kept only once the whole block has been read, so a block
// cut short by the end of the file or by a parse error contributes nothing.
class Indexer final : public webm::Callback {
  public:
    Indexer(const webm::Reader *source, uint64_t file_size, std::vector<WebmFrame> *frames)
        : source_(source), file_size_(file_size), frames_(frames) {}

    const std::vector<TrackSummary> &tracks() const { return tracks_; }
    size_t chosen() const { return chosen_; }

    // Called once the parse has stopped; position is where the reader stopped.
    // Returns the stop code when the tracks are unusable, 0 when a track is
    // chosen.
    int32_t finish(uint64_t position, bool completed) {
        if (selected_) return selection_;
        const bool tracks_read = completed || (tracks_end_known_ && position >= tracks_end_);
        if (!tracks_read) return kStopNoTracks;
        return select();
    }

    Status OnElementBegin(const ElementMetadata &metadata, Action *action) override {
        *action = Action::kRead;
        // Segment and Cluster are the containers a file cut short still
        // delivers frames from; any other element that runs past the end of
        // the file ends the parse before libwebm buffers or walks it.
        if (metadata.size != webm::kUnknownElementSize && metadata.id != Id::kSegment && metadata.id != Id::kCluster) {
            const uint64_t body = metadata.position + metadata.header_size;
            if (metadata.position == webm::kUnknownElementPosition || body > file_size_ ||
                metadata.size > file_size_ - body)
                return Status(kStopOverrun);
        }
        switch (metadata.id) {
            case Id::kTracks:
                if (metadata.size != webm::kUnknownElementSize) {
                    tracks_end_known_ = true;
                    tracks_end_ = metadata.position + metadata.header_size + metadata.size;
                }
                break;
            case Id::kCluster:
                if (!selected_) {
                    const int32_t code = select();
                    if (code != 0) return Status(code);
                }
                break;
            case Id::kCues:
            case Id::kTags:
            case Id::kChapters:
                *action = Action::kSkip;
                break;
            default:
                break;
        }
        return Status(Status::kOkCompleted);
    }

    Status OnTrackEntry(const ElementMetadata &, const webm::TrackEntry &entry) override {
        // Entries after the first cluster are not the file's track list.
        if (selected_) return Status(Status::kOkCompleted);
        TrackSummary track;
        track.has_number = entry.track_number.is_present();
        track.number = entry.track_number.value();
        const bool audio = entry.track_type.is_present() && entry.track_type.value() == webm::TrackType::kAudio;
        const std::string &codec_id = entry.codec_id.value();
        if (audio && entry.codec_id.is_present() && (codec_id == "A_VORBIS" || codec_id == "A_OPUS")) {
            track.usable = true;
            track.codec = codec_id == "A_VORBIS" ? NQ_WEBM_CODEC_VORBIS : NQ_WEBM_CODEC_OPUS;
            track.sampling_frequency = entry.audio.value().sampling_frequency.value();
            track.channels = entry.audio.value().channels.value();
            if (entry.codec_private.is_present()) track.codec_private = entry.codec_private.value();
        }
        tracks_.push_back(std::move(track));
        return Status(Status::kOkCompleted);
    }

    Status OnSimpleBlockBegin(const ElementMetadata &, const webm::SimpleBlock &block, Action *action) override {
        return begin_block(block, action);
    }
    Status OnBlockBegin(const ElementMetadata &, const webm::Block &block, Action *action) override {
        return begin_block(block, action);
    }
    Status OnSimpleBlockEnd(const ElementMetadata &, const webm::SimpleBlock &) override { return end_block(); }
    Status OnBlockEnd(const ElementMetadata &, const webm::Block &) override { return end_block(); }

    Status OnFrame(const webm::FrameMetadata &metadata, webm::Reader *reader, std::uint64_t *bytes_remaining) override {
        // The frame starts where the file stands now: libwebm's own frame
        // position is wrong for fixed-size lacing.
        const uint64_t offset = source_->Position();
        const Status status = Skip(reader, bytes_remaining);
        if (status.completed_ok() && in_block_) pending_.push_back(WebmFrame{offset, metadata.size});
        return status;
    }

  private:
    int32_t select() {
        selected_ = true;
        selection_ = tracks_.empty() ? kStopNoTracks : kStopNoAudioTrack;
        for (size_t i = 0; i < tracks_.size(); ++i) {
            if (tracks_[i].usable) {
                selection_ = 0;
                chosen_ = i;
                break;
            }
        }
        // A block belongs to the first track entry carrying its track number,
        // so the chosen track has none if an earlier entry took its number.
        if (selection_ == 0) {
            const TrackSummary &chosen = tracks_[chosen_];
            chosen_has_blocks_ = chosen.has_number;
            for (size_t i = 0; i < chosen_ && chosen_has_blocks_; ++i)
                if (tracks_[i].has_number && tracks_[i].number == chosen.number) chosen_has_blocks_ = false;
        }
        return selection_;
    }

    bool is_chosen_track(uint64_t number) const { return chosen_has_blocks_ && number == tracks_[chosen_].number; }

    Status begin_block(const webm::Block &block, Action *action) {
        if (!selected_) {
            const int32_t code = select();
            if (code != 0) return Status(code);
        }
        in_block_ = is_chosen_track(block.track_number);
        pending_.clear();
        *action = in_block_ ? Action::kRead : Action::kSkip;
        return Status(Status::kOkCompleted);
    }

    Status end_block() {
        if (in_block_) frames_->insert(frames_->end(), pending_.begin(), pending_.end());
        pending_.clear();
        in_block_ = false;
        return Status(Status::kOkCompleted);
    }

    const webm::Reader *source_;
    uint64_t file_size_;
    std::vector<WebmFrame> *frames_;
    std::vector<TrackSummary> tracks_;
    std::vector<WebmFrame> pending_;
    bool tracks_end_known_ = false;
    uint64_t tracks_end_ = 0;
    bool selected_ = false;
    int32_t selection_ = 0;  // 0 or the stop code of the choice
    size_t chosen_ = 0;
    bool chosen_has_blocks_ = false;
    bool in_block_ = false;
};

constexpr uint8_t kEbmlMagic[4] = {0x1A, 0x45, 0xDF, 0xA3};

// The file's size, with the file back at its start.
nq_status_t measure_file(nq_webm_t *webm) {
    if (nq_webm_seek_callback(0, 2, webm) != 0) return NQ_STATUS_IO_ERROR;
    webm->file_size = nq_webm_tell_callback(webm);
    if (webm->file_size < 0 || nq_webm_seek_callback(0, 0, webm) != 0) return NQ_STATUS_IO_ERROR;
    return NQ_STATUS_SUCCESS;
}

nq_status_t check_magic(nq_webm_t *webm) {
    uint8_t magic[4];
    const int result = nq_webm_read_callback(magic, sizeof magic, webm);
    if (result < 0) return NQ_STATUS_IO_ERROR;
    if (result == 0 || std::memcmp(magic, kEbmlMagic, sizeof magic) != 0) return NQ_STATUS_INVALID_STATE;
    return nq_webm_seek_callback(0, 0, webm) == 0 ? NQ_STATUS_SUCCESS : NQ_STATUS_IO_ERROR;
}

// Parses the whole file, choosing the track and indexing its frames into
// webm->context. On success *track is the chosen entry.
nq_status_t parse(nq_webm_t *webm, TrackSummary *track) {
    CallbackReader reader(webm);
    Indexer indexer(&reader, static_cast<uint64_t>(webm->file_size), &webm->context->frames);
    webm::WebmParser parser;
    Status status;
    for (;;) {
        const uint64_t before = reader.Position();
        status = parser.Feed(&indexer, &reader);
        if (status.code != Status::kOkPartial || reader.Position() == before) break;
    }
    if (status.code == kStopIoError) return NQ_STATUS_IO_ERROR;
    // Any other end (the end of the file, an element overrunning it, a parse
    // error) ends the file there, once its tracks have been read.
    switch (indexer.finish(reader.Position(), status.completed_ok())) {
        case 0:
            break;
        case kStopNoAudioTrack:
            return NQ_STATUS_INVALID_ARGUMENT;
        default:
            return NQ_STATUS_INVALID_STATE;
    }
    *track = indexer.tracks()[indexer.chosen()];
    webm->track = static_cast<uint32_t>(indexer.chosen());
    return NQ_STATUS_SUCCESS;
}

// Splits a Vorbis track's private data, Xiph-laced, into its headers: INVALID_STATE
// when the lacing is malformed or runs past the data, INVALID_ARGUMENT when it
// does not hold exactly three headers.
nq_status_t split_vorbis_headers(const std::vector<uint8_t> &data, const uint8_t *headers[3], size_t sizes[3]) {
    nq_cursor_t cursor = nq_cursor_make(data.data(), data.size());
    uint8_t count_minus_one = 0;
    if (!nq_cursor_read_u8(&cursor, &count_minus_one)) return NQ_STATUS_INVALID_STATE;
    if (count_minus_one != 2) return NQ_STATUS_INVALID_ARGUMENT;
    for (int k = 0; k < 2; ++k) {
        size_t size = 0;
        uint8_t lace = 0;
        do {
            if (!nq_cursor_read_u8(&cursor, &lace)) return NQ_STATUS_INVALID_STATE;
            size += lace;
        } while (lace == 255);
        sizes[k] = size;
    }
    for (int k = 0; k < 2; ++k) {
        headers[k] = nq_cursor_here(&cursor);
        if (!nq_cursor_skip(&cursor, sizes[k])) return NQ_STATUS_INVALID_STATE;
    }
    headers[2] = nq_cursor_here(&cursor);
    sizes[2] = nq_cursor_remaining(&cursor);
    return NQ_STATUS_SUCCESS;
}

void set_packet(ogg_packet *packet, const uint8_t *data, size_t size) {
    std::memset(packet, 0, sizeof *packet);
    packet->packet = const_cast<unsigned char *>(data);
    packet->bytes = static_cast<long>(size);
}

nq_status_t setup_vorbis(nq_webm_t *webm, const std::vector<uint8_t> &codec_private) {
    if (codec_private.empty()) return NQ_STATUS_INVALID_STATE;
    const uint8_t *headers[3];
    size_t sizes[3];
    const nq_status_t status = split_vorbis_headers(codec_private, headers, sizes);
    if (status != NQ_STATUS_SUCCESS) return status;
    for (int j = 0; j < 3; ++j) {
        set_packet(webm->frame_packet, headers[j], sizes[j]);
        webm->frame_packet->b_o_s = j == 0;
        webm->frame_packet->packetno = j;
        const nq_status_t header_status = nq_vorbis_state_header(&webm->vorbis, webm->frame_packet);
        if (header_status != NQ_STATUS_SUCCESS) return header_status;
    }
    return nq_vorbis_state_start(&webm->vorbis);
}

nq_status_t create_opus_decoder(nq_webm_t *webm) {
    return nq_opus_decoder_renew(&webm->decoder, webm->sample_rate, webm->num_channels);
}

// Reads frame i into frame_data and points frame_packet at it. *at_end is set
// when the file no longer holds the frame (it shrank since the parse); a read
// error is IO_ERROR.
nq_status_t load_frame(nq_webm_t *webm, size_t i, bool *at_end) {
    *at_end = false;
    const WebmFrame &frame = webm->context->frames[i];
    if (nq_webm_seek_callback(static_cast<int64_t>(frame.offset), 0, webm) != 0) return NQ_STATUS_IO_ERROR;
    const int result = nq_webm_read_callback(webm->frame_data, static_cast<size_t>(frame.size), webm);
    if (result < 0) return NQ_STATUS_IO_ERROR;
    if (result == 0) {
        *at_end = true;
        return NQ_STATUS_IO_ERROR;
    }
    set_packet(webm->frame_packet, webm->frame_data, static_cast<size_t>(frame.size));
    return NQ_STATUS_SUCCESS;
}

nq_status_t decode_frame(nq_webm_t *webm, int32_t *count) {
    if (webm->codec == NQ_WEBM_CODEC_OPUS)
        return nq_opus_read_packet(webm->decoder, webm->frame_packet, webm->num_channels, webm->mono_buffer,
                                   webm->decode_buffer, count);
    return nq_vorbis_read_packet(webm->vorbis.dsp, webm->vorbis.block, webm->frame_packet, webm->mono_buffer, count);
}

// Counts the samples of the loaded frame. Opus frames are decoded here with
// room for 8192 frames, so a frame without bytes, whose concealment libopus
// refuses at that size, is refused at open; every frame it accepts is at most
// 5760 long and decodes again in the reads.
nq_status_t count_frame(nq_webm_t *webm, int32_t *count) {
    if (webm->codec != NQ_WEBM_CODEC_OPUS) return decode_frame(webm, count);
    const int n =
        opus_decode(webm->decoder, webm->frame_packet->packet, static_cast<opus_int32>(webm->frame_packet->bytes),
                    webm->decode_buffer, NQ_WEBM_DECODE_BUFFER_SIZE / 2, 0);
    if (n < 0) return NQ_STATUS_INVALID_STATE;
    *count = n;
    return NQ_STATUS_SUCCESS;
}

// Decodes every indexed frame once to count the samples. A frame the file no
// longer holds ends the track there (the index is cut so the reads replay the
// same frames); a read error is IO_ERROR.
nq_status_t count_samples(nq_webm_t *webm) {
    std::vector<WebmFrame> &frames = webm->context->frames;
    int64_t total = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        bool at_end = false;
        if (load_frame(webm, i, &at_end) != NQ_STATUS_SUCCESS) {
            if (!at_end) return NQ_STATUS_IO_ERROR;
            frames.resize(i);
            break;
        }
        int32_t count = 0;
        if (count_frame(webm, &count) != NQ_STATUS_SUCCESS) return NQ_STATUS_INVALID_STATE;
        total += count;
        if (total > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    }
    webm->num_samples = static_cast<int32_t>(total);
    return NQ_STATUS_SUCCESS;
}

// Decodes the next indexed frame into mono_buffer, for the shared read loop.
// The frames run out exactly when the counted samples do.
nq_status_t refill(nq_webm_t *webm) {
    if (webm->frame_index >= webm->context->frames.size()) return NQ_STATUS_IO_ERROR;
    bool at_end = false;
    nq_status_t status = load_frame(webm, webm->frame_index, &at_end);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = decode_frame(webm, &webm->buffer_count);
    if (status == NQ_STATUS_SUCCESS) webm->frame_index += 1;
    return status;
}

template <class T>
T *allocate(size_t count = 1) {
    return static_cast<T *>(std::calloc(count, sizeof(T)));
}

nq_status_t open_webm(const char *path, nq_webm_t *webm) {
    nq_status_t status = nq_vorbis_state_init(&webm->vorbis);
    if (status != NQ_STATUS_SUCCESS) return status;
    webm->frame_packet = allocate<ogg_packet>();
    webm->mono_buffer = allocate<int16_t>(NQ_WEBM_MONO_BUFFER_SIZE);
    webm->decode_buffer = allocate<int16_t>(NQ_WEBM_DECODE_BUFFER_SIZE);
    webm->context = new (std::nothrow) nq_webm_index;
    if (webm->frame_packet == nullptr || webm->mono_buffer == nullptr || webm->decode_buffer == nullptr ||
        webm->context == nullptr)
        return NQ_STATUS_OUT_OF_MEMORY;

    static_assert(nq::reader_statuses::kWebmOpus.cannot_open == nq::reader_statuses::kWebmVorbis.cannot_open);
    if (nq_file_open_input(path, &webm->file) != NQ_STATUS_SUCCESS) return nq::reader_statuses::kWebmOpus.cannot_open;
    status = measure_file(webm);
    if (status != NQ_STATUS_SUCCESS) return status;
    status = check_magic(webm);
    if (status != NQ_STATUS_SUCCESS) return status;

    TrackSummary track;
    status = parse(webm, &track);
    if (status != NQ_STATUS_SUCCESS) return status;
    webm->codec = track.codec;

    const double rate = track.sampling_frequency;
    if (!std::isfinite(rate) || rate < 1.0 || rate >= 2147483648.0) return NQ_STATUS_INVALID_ARGUMENT;
    webm->sample_rate = static_cast<int32_t>(std::floor(rate));
    if (webm->codec == NQ_WEBM_CODEC_OPUS) webm->sample_rate = nq_opus_decoding_rate(webm->sample_rate);
    // The count is kept as int32; no decoder takes more channels than that.
    if (track.channels > INT32_MAX) return NQ_STATUS_INVALID_ARGUMENT;
    webm->num_channels = static_cast<int32_t>(track.channels);
    const nq::ReaderStatuses &statuses =
        webm->codec == NQ_WEBM_CODEC_OPUS ? nq::reader_statuses::kWebmOpus : nq::reader_statuses::kWebmVorbis;
    if (webm->num_channels > 2 && statuses.more_than_two_channels != NQ_STATUS_SUCCESS)
        return statuses.more_than_two_channels;

    status = webm->codec == NQ_WEBM_CODEC_OPUS ? create_opus_decoder(webm) : setup_vorbis(webm, track.codec_private);
    if (status != NQ_STATUS_SUCCESS) return status;

    size_t largest = 1;
    for (const WebmFrame &frame : webm->context->frames)
        if (frame.size > largest) largest = static_cast<size_t>(frame.size);
    webm->frame_data = allocate<uint8_t>(largest);
    if (webm->frame_data == nullptr) return NQ_STATUS_OUT_OF_MEMORY;

    status = count_samples(webm);
    if (status != NQ_STATUS_SUCCESS) return status;

    // The reads start over from the first frame with a fresh decoder state.
    if (webm->codec == NQ_WEBM_CODEC_OPUS) {
        status = create_opus_decoder(webm);
        if (status != NQ_STATUS_SUCCESS) return status;
    } else if (vorbis_synthesis_restart(webm->vorbis.dsp) != 0) {
        return NQ_STATUS_INVALID_STATE;
    }
    std::memset(webm->frame_packet, 0, sizeof *webm->frame_packet);
    if (webm->num_samples == 0) return NQ_STATUS_INVALID_ARGUMENT;
    webm->frame_index = 0;
    webm->buffer_offset = 0;
    webm->buffer_count = 0;
    webm->num_delivered = 0;
    return NQ_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

int nq_webm_read_callback(void *buffer, size_t length, void *user_data) {
    FILE *file = static_cast<nq_webm_t *>(user_data)->file;
    if (std::fread(buffer, 1, length, file) == length) return 1;
    return std::feof(file) ? 0 : -1;
}

int nq_webm_seek_callback(int64_t offset, int whence, void *user_data) {
    FILE *file = static_cast<nq_webm_t *>(user_data)->file;
    const int origin = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
    return fseeko(file, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

int64_t nq_webm_tell_callback(void *user_data) {
    return static_cast<int64_t>(ftello(static_cast<nq_webm_t *>(user_data)->file));
}

nq_status_t nq_webm_init(const char *path, nq_webm_t **out) {
    if (out == nullptr) return NQ_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    nq::Owned<nq_webm_t, nq_webm_delete> webm(allocate<nq_webm_t>());
    if (!webm) return NQ_STATUS_OUT_OF_MEMORY;
    nq_status_t status;
    try {
        status = open_webm(path, webm.get());
    } catch (const std::bad_alloc &) {
        status = NQ_STATUS_OUT_OF_MEMORY;
    } catch (...) {
        status = NQ_STATUS_INVALID_STATE;
    }
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = webm.release();
    return NQ_STATUS_SUCCESS;
}

void nq_webm_delete(nq_webm_t *webm) {
    if (webm == nullptr) return;
    delete webm->context;
    if (webm->decoder != nullptr) opus_decoder_destroy(webm->decoder);
    nq_vorbis_state_clear(&webm->vorbis);
    std::free(webm->mono_buffer);
    std::free(webm->decode_buffer);
    std::free(webm->frame_packet);
    std::free(webm->frame_data);
    if (webm->file != nullptr) std::fclose(webm->file);
    std::free(webm);
}

}  // extern "C"

NQ_READER_OPERATIONS(webm, num_samples, nq::deliver_samples, refill)

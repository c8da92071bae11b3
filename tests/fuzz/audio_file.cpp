// An audio file through the audio-file layer: open, then read every sample it
// promises, in pieces. Built once per format (NQ_FUZZ_AUDIO_FORMAT); inputs
// of another format are passed over.
#include <algorithm>
#include <vector>

#include "fuzz_input.h"
#include "io/audio_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const nq_fuzz::InputFile file("audio");
    file.write({data, size});
    nq_audio_format_t format = NQ_AUDIO_FORMAT_UNKNOWN;
    if (nq_audio_file_get_format(file.path(), &format) != NQ_STATUS_SUCCESS || format != NQ_FUZZ_AUDIO_FORMAT) {
        return -1;
    }
    nq_audio_file_t *audio = nullptr;
    if (nq_audio_file_init(file.path(), &audio) != NQ_STATUS_SUCCESS) {
        NQ_FUZZ_CHECK(audio == nullptr);
        return 0;
    }
    (void)nq_audio_file_num_channels(audio);
    (void)nq_audio_file_sample_rate(audio);
    std::vector<int16_t> pcm(4096);
    for (int32_t left = nq_audio_file_num_samples(audio); left > 0;) {
        const int32_t n = std::min<int32_t>(left, static_cast<int32_t>(pcm.size()));
        if (nq_audio_file_read(audio, n, pcm.data()) != NQ_STATUS_SUCCESS) break;
        left -= n;
    }
    nq_audio_file_delete(audio);
    return 0;
}

// Sound files written by libsndfile (FLAC through libFLAC, WAV), for tests
// that need a real encoder's file of chosen samples.
#ifndef NQ_TESTS_COMMON_SOUND_FILE_H
#define NQ_TESTS_COMMON_SOUND_FILE_H

#include <sndfile.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch.h"

namespace nq_test {

// Writes interleaved 16-bit frames to `path` in `format` (SF_FORMAT_...);
// throws when libsndfile refuses, which a test reports as a failure.
inline void write_sound_file(const std::string &path, int format, int rate, int channels,
                             const std::vector<int16_t> &interleaved) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *out = sf_open(path.c_str(), SFM_WRITE, &info);
    if (out == nullptr) throw std::runtime_error(std::string("cannot write a sound file: ") + sf_strerror(nullptr));
    const auto frames = static_cast<sf_count_t>(interleaved.size() / static_cast<size_t>(channels));
    const bool written = sf_writef_short(out, interleaved.data(), frames) == frames;
    sf_close(out);
    if (!written) throw std::runtime_error("cannot write the frames of " + path);
}

// The bytes of such a file.
inline Bytes sound_bytes(int format, int rate, int channels, const std::vector<int16_t> &interleaved) {
    const ScratchFile file("sound");
    write_sound_file(file.path(), format, rate, channels, interleaved);
    return read_file(file.path());
}

}  // namespace nq_test

#endif

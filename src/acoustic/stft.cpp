/*
 * Turns a stream of float samples into power spectra, one frame per call. Each compute call joins
 * the kept tail of the stream with frame_shift new samples into a 512-sample frame, slides that
 * tail forward, applies the Hann window, runs the FFT and squares each bin's magnitude. The
 * overlap buffer is the only state carried between calls. It starts zeroed, so the first frames
 * see silence before the stream, and reset zeroes it again. Callers must pass consecutive blocks
 * of the stream.
 */
#include "acoustic/stft.h"

#include <cstring>

#include "acoustic/scratch.h"
#include "util/owned.h"

extern "C" {

// Only the first half of the window is stored; compute multiplies entry i into both sample i and
// sample 511 - i.
const float nq_stft_hann_window[256] = {
    0.0000000f, 0.0000378f, 0.0001512f, 0.0003401f, 0.0006046f, 0.0009446f, 0.0013601f, 0.0018509f, 0.0024171f,
    0.0030584f, 0.0037749f, 0.0045665f, 0.0054329f, 0.0063741f, 0.0073899f, 0.0084803f, 0.0096449f, 0.0108836f,
    0.0121963f, 0.0135828f, 0.0150428f, 0.0165761f, 0.0181825f, 0.0198617f, 0.0216136f, 0.0234377f, 0.0253339f,
    0.0273019f, 0.0293413f, 0.0314519f, 0.0336334f, 0.0358853f, 0.0382074f, 0.0405993f, 0.0430607f, 0.0455912f,
    0.0481903f, 0.0508578f, 0.0535932f, 0.0563961f, 0.0592660f, 0.0622026f, 0.0652053f, 0.0682738f, 0.0714076f,
    0.0746061f, 0.0778690f, 0.0811957f, 0.0845857f, 0.0880385f, 0.0915536f, 0.0951304f, 0.0987685f, 0.1024672f,
    0.1062260f, 0.1100444f, 0.1139217f, 0.1178574f, 0.1218508f, 0.1259015f, 0.1300087f, 0.1341718f, 0.1383902f,
    0.1426633f, 0.1469904f, 0.1513709f, 0.1558041f, 0.1602894f, 0.1648260f, 0.1694132f, 0.1740505f, 0.1787370f,
    0.1834721f, 0.1882551f, 0.1930852f, 0.1979617f, 0.2028838f, 0.2078509f, 0.2128622f, 0.2179168f, 0.2230141f,
    0.2281533f, 0.2333336f, 0.2385542f, 0.2438143f, 0.2491131f, 0.2544499f, 0.2598238f, 0.2652341f, 0.2706798f,
    0.2761602f, 0.2816744f, 0.2872216f, 0.2928010f, 0.2984117f, 0.3040530f, 0.3097238f, 0.3154234f, 0.3211509f,
    0.3269054f, 0.3326861f, 0.3384921f, 0.3443226f, 0.3501765f, 0.3560531f, 0.3619515f, 0.3678708f, 0.3738100f,
    0.3797683f, 0.3857448f, 0.3917385f, 0.3977486f, 0.4037742f, 0.4098143f, 0.4158681f, 0.4219346f, 0.4280129f,
    0.4341020f, 0.4402012f, 0.4463093f, 0.4524256f, 0.4585491f, 0.4646788f, 0.4708139f, 0.4769534f, 0.4830964f,
    0.4892420f, 0.4953891f, 0.5015370f, 0.5076846f, 0.5138311f, 0.5199755f, 0.5261168f, 0.5322542f, 0.5383868f,
    0.5445135f, 0.5506335f, 0.5567458f, 0.5628496f, 0.5689439f, 0.5750277f, 0.5811002f, 0.5871604f, 0.5932075f,
    0.5992405f, 0.6052584f, 0.6112605f, 0.6172457f, 0.6232132f, 0.6291621f, 0.6350914f, 0.6410003f, 0.6468879f,
    0.6527533f, 0.6585956f, 0.6644140f, 0.6702074f, 0.6759752f, 0.6817163f, 0.6874300f, 0.6931153f, 0.6987714f,
    0.7043975f, 0.7099927f, 0.7155561f, 0.7210869f, 0.7265843f, 0.7320475f, 0.7374755f, 0.7428677f, 0.7482232f,
    0.7535411f, 0.7588207f, 0.7640611f, 0.7692617f, 0.7744215f, 0.7795398f, 0.7846159f, 0.7896489f, 0.7946382f,
    0.7995829f, 0.8044823f, 0.8093357f, 0.8141423f, 0.8189014f, 0.8236123f, 0.8282743f, 0.8328867f, 0.8374487f,
    0.8419597f, 0.8464190f, 0.8508260f, 0.8551798f, 0.8594800f, 0.8637259f, 0.8679167f, 0.8720520f, 0.8761310f,
    0.8801531f, 0.8841177f, 0.8880243f, 0.8918722f, 0.8956608f, 0.8993897f, 0.9030581f, 0.9066657f, 0.9102117f,
    0.9136957f, 0.9171172f, 0.9204756f, 0.9237705f, 0.9270012f, 0.9301675f, 0.9332686f, 0.9363043f, 0.9392740f,
    0.9421773f, 0.9450138f, 0.9477830f, 0.9504844f, 0.9531178f, 0.9556827f, 0.9581786f, 0.9606053f, 0.9629624f,
    0.9652495f, 0.9674662f, 0.9696122f, 0.9716873f, 0.9736910f, 0.9756232f, 0.9774834f, 0.9792714f, 0.9809870f,
    0.9826298f, 0.9841997f, 0.9856964f, 0.9871196f, 0.9884692f, 0.9897450f, 0.9909467f, 0.9920742f, 0.9931273f,
    0.9941058f, 0.9950097f, 0.9958387f, 0.9965927f, 0.9972716f, 0.9978754f, 0.9984039f, 0.9988571f, 0.9992348f,
    0.9995371f, 0.9997638f, 0.9999150f, 0.9999906f,
};

nq_status_t nq_stft_init(nq_memory_t memory, int32_t frame_shift, nq_stft_t **out) {
    *out = nullptr;
    // Without an overlap (shift 512 or more) there would be no defined frame.
    if (frame_shift < 1 || frame_shift >= NQ_FFT_SIZE) return NQ_STATUS_INVALID_ARGUMENT;
    nq::Owned<nq_stft_t, &nq_stft_delete> stft(
        static_cast<nq_stft_t *>(nq_memory_allocate(memory, sizeof(nq_stft_t), true)));
    if (!stft) return NQ_STATUS_OUT_OF_MEMORY;
    stft->memory = memory;
    stft->frame_shift = frame_shift;
    // The overlap keeps 512 - frame_shift samples, zeroed at allocation; for a shift of 160 that
    // is 352 floats.
    const uint64_t overlap_size = static_cast<uint64_t>(NQ_FFT_SIZE - frame_shift) * sizeof(float);
    stft->overlap = static_cast<float *>(nq_memory_allocate(memory, overlap_size, true));
    if (stft->overlap == nullptr) return NQ_STATUS_OUT_OF_MEMORY;
    const nq_status_t status = nq_fft_init(memory, &stft->fft);
    if (status != NQ_STATUS_SUCCESS) return status;
    *out = stft.release();
    return NQ_STATUS_SUCCESS;
}

nq_status_t nq_stft_compute(nq_stft_t *stft, const float *samples, float *power) {
    nq::Scratch<float> frame(stft->memory, NQ_FFT_SIZE);
    nq::Scratch<float> spectrum(stft->memory, 2 * NQ_FFT_NUM_BINS);
    // Both scratch blocks are checked before the overlap is touched, so running out of memory
    // leaves the stream state as it was.
    if (!frame.ok() || !spectrum.ok()) return NQ_STATUS_OUT_OF_MEMORY;

    const size_t n = static_cast<size_t>(stft->frame_shift);
    const size_t m = NQ_FFT_SIZE - n;
    float *overlap = stft->overlap;
    // The frame is built from the old overlap first, because the step below overwrites it.
    std::memcpy(frame.get(), overlap, m * sizeof(float));
    std::memcpy(frame.get() + m, samples, n * sizeof(float));

    // Keep the newest m samples. For small shifts the kept part of the old
    // overlap and its destination overlap each other, hence memmove.
    if (n < m) {
        // For shift 160 (m = 352), the 192 newest kept samples move to the front and the 160 new
        // ones fill positions 192 to 351.
        std::memmove(overlap, overlap + n, (m - n) * sizeof(float));
        std::memcpy(overlap + (m - n), samples, n * sizeof(float));
    } else {
        // When the shift is at least the overlap, all kept samples come from the new block: for
        // shift 400 (m = 112) they are samples 288 to 399.
        std::memcpy(overlap, samples + (n - m), m * sizeof(float));
    }

    float *x = frame.get();
    for (int i = 0; i < NQ_FFT_SIZE / 2; ++i) {
        x[i] = x[i] * nq_stft_hann_window[i];
        x[NQ_FFT_SIZE - 1 - i] = x[NQ_FFT_SIZE - 1 - i] * nq_stft_hann_window[i];
    }

    // The overlap already holds the new samples by this point, so an FFT failure still advances
    // the stream by one shift.
    const nq_status_t status = nq_fft_compute(stft->fft, x, spectrum.get());
    if (status != NQ_STATUS_SUCCESS) return status;

    const float *c = spectrum.get();
    // The spectrum holds real and imaginary parts in pairs, so bin k's power is the sum of the
    // squares of entries 2k and 2k+1, over 257 bins.
    for (int k = 0; k < NQ_FFT_NUM_BINS; ++k) power[k] = c[2 * k] * c[2 * k] + c[2 * k + 1] * c[2 * k + 1];
    return NQ_STATUS_SUCCESS;
}

void nq_stft_reset(nq_stft_t *stft) {
    if (stft->overlap != nullptr) {
        // Only the sample history is cleared; frame_shift and the FFT object stay as they were.
        std::memset(stft->overlap, 0, static_cast<size_t>(NQ_FFT_SIZE - stft->frame_shift) * sizeof(float));
    }
}

void nq_stft_delete(nq_stft_t *stft) {
    if (stft == nullptr) return;
    nq_fft_delete(stft->fft);
    // The overlap may be null when init stopped at its allocation, hence the check.
    if (stft->overlap != nullptr) nq_memory_free(stft->memory, stft->overlap);
    nq_memory_free(stft->memory, stft);
}

}  // extern "C"

// Table-driven fixed-point log10, exp, sigmoid and tanh; bit-exact on every
// build, vector paths included.
//
// Formats: Q10 = value * 1024, Q15 = value * 32768 (32767 top), Q31 = value * 2^31.
#ifndef NQ_UTIL_FIXED_MATH_H
#define NQ_UTIL_FIXED_MATH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1024 * log10(x / 2^63) for x >= 0, saturated to int16; 0 and negative x give -32768.
int nq_log10(int64_t x);
// e^(x/1024) in Q31 for Q10 x <= 0; positive x behaves as 0.
int32_t nq_exp(int16_t x);
// Q10 in, Q15 out; out may be the input array itself. n <= 0 does nothing.
void nq_sigmoid(int32_t n, const int16_t *in, int16_t *out);
void nq_tanh(int32_t n, const int16_t *in, int16_t *out);

// The implementations behind nq_sigmoid / nq_tanh, exposed so that tests can
// hold them to each other. The AVX2 ones may only be called when
// nq_cpu_detected_level() is at least NQ_CPU_AVX2.
void nq_sigmoid_scalar(int32_t n, const int16_t *in, int16_t *out);
void nq_tanh_scalar(int32_t n, const int16_t *in, int16_t *out);
void nq_sigmoid_avx2(int32_t n, const int16_t *in, int16_t *out);
void nq_tanh_avx2(int32_t n, const int16_t *in, int16_t *out);

#ifdef __cplusplus
}

namespace nq {

// v saturated to the int16 range: how every fixed-point stage narrows a sum.
// (Not for the *_avx2.cpp files: an inline function they used too could reach
// plain callers compiled for AVX2.)
constexpr int16_t saturate16(int32_t v) {
    return static_cast<int16_t>(v > INT16_MAX ? INT16_MAX : v < INT16_MIN ? INT16_MIN : v);
}

}  // namespace nq
#endif

#endif

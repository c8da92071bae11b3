// Helpers shared by the front-end tests.
#ifndef NQ_TESTS_ACOUSTIC_FRONT_END_TEST_UTIL_H
#define NQ_TESTS_ACOUSTIC_FRONT_END_TEST_UTIL_H

#include <cstdio>
#include <cstdlib>

namespace nq_test {

// What a constant table must hold for a computed value: the double rounded to
// 7 decimal places, then the float nearest to that decimal.
inline float seven_decimals(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.7f", v);
    return std::strtof(text, nullptr);
}

}  // namespace nq_test

#endif

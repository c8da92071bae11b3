/*
 * Builds malloc'ed strings by formatting or joining, tests prefixes, and cuts a string into tokens
 * by moving a caller-held cursor; each returned string is the caller's to free.
 */
#include "util/string.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

char *nq_string_format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = nq_string_vformat(format, args);
    va_end(args);
    return text;
}

char *nq_string_vformat(const char *format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    // A first vsnprintf into no buffer only measures, so the block is sized exactly; each pass
    // reads its own va_copy, since a va_list can be walked only once.
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return nullptr;
    auto *text = static_cast<char *>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) return nullptr;
    va_list print;
    va_copy(print, args);
    std::vsnprintf(text, static_cast<size_t>(length) + 1, format, print);
    va_end(print);
    return text;
}

char *nq_string_concatenate(const char *first, const char *second) {
    const size_t a = std::strlen(first);
    const size_t b = std::strlen(second);
    auto *text = static_cast<char *>(std::malloc(a + b + 1));
    if (text == nullptr) return nullptr;
    std::memcpy(text, first, a);
    std::memcpy(text + a, second, b);
    text[a + b] = '\0';
    return text;
}

int nq_string_starts_with(const char *text, const char *prefix) {
    // A text shorter than the prefix stops at its terminator, which differs from the prefix
    // character there; an empty prefix matches anything.
    for (; *prefix != '\0'; ++prefix, ++text) {
        if (*prefix != *text) return 0;
    }
    return 1;
}

nq_status_t nq_string_split(const char **cursor, char separator, char **token) {
    const char *start = *cursor;
    if (*start == '\0') {
        *token = nullptr;
        return NQ_STATUS_SUCCESS;
    }
    size_t n = 0;
    while (start[n] != '\0' && start[n] != separator) ++n;
    auto *piece = static_cast<char *>(std::malloc(n + 1));
    if (piece == nullptr) {
        *token = nullptr;
        return NQ_STATUS_OUT_OF_MEMORY;
    }
    std::memcpy(piece, start, n);
    piece[n] = '\0';
    *cursor = start[n] == '\0' ? start + n : start + n + 1;
    *token = piece;
    return NQ_STATUS_SUCCESS;
}

}  // extern "C"

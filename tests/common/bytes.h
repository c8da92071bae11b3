// Byte buffers for tests: one little-endian writer and reader for every
// stored format the tests spell out, and exact-size heap copies so that the
// sanitizer build sees any read past a block.
#ifndef NQ_TESTS_COMMON_BYTES_H
#define NQ_TESTS_COMMON_BYTES_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nq_test {

using Bytes = std::vector<uint8_t>;

// Writes `value` little-endian at `at`, growing the buffer (with zeros) when
// it is too short.
template <class T>
void put_le(Bytes &bytes, size_t at, T value) {
    static_assert(std::is_integral_v<T>);
    const auto bits = static_cast<std::make_unsigned_t<T>>(value);
    while (bytes.size() < at) bytes.push_back(0);
    for (size_t k = 0; k < sizeof(T); ++k) {
        const auto byte = static_cast<uint8_t>(bits >> (8 * k));
        if (at + k < bytes.size()) {
            bytes[at + k] = byte;
        } else {
            bytes.push_back(byte);
        }
    }
}

template <class T>
void append_le(Bytes &bytes, T value) {
    put_le(bytes, bytes.size(), value);
}

template <class T>
T get_le(const Bytes &bytes, size_t at) {
    static_assert(std::is_integral_v<T>);
    std::make_unsigned_t<T> bits = 0;
    for (size_t k = 0; k < sizeof(T); ++k) bits |= static_cast<std::make_unsigned_t<T>>(bytes[at + k]) << (8 * k);
    return static_cast<T>(bits);
}

inline void put_i32(Bytes &bytes, size_t at, int32_t value) { put_le(bytes, at, value); }
inline int32_t get_i32(const Bytes &bytes, size_t at) { return get_le<int32_t>(bytes, at); }

// Appends the bytes of a text, without a terminator.
inline void append_text(Bytes &bytes, std::string_view text) {
    for (char c : text) bytes.push_back(static_cast<uint8_t>(c));
}

inline void append_bytes(Bytes &bytes, const Bytes &more) {
    bytes.reserve(bytes.size() + more.size());
    for (uint8_t b : more) bytes.push_back(b);
}

// Little-endian int32 words, as the stored bit-field and shape areas hold them.
inline Bytes words_le(std::initializer_list<uint32_t> words) {
    Bytes out;
    for (uint32_t w : words) append_le(out, w);
    return out;
}

// A copy of `bytes` in a heap buffer of exactly that many bytes.
struct Exact {
    explicit Exact(const Bytes &bytes) : size(bytes.size()), data(new uint8_t[bytes.size() > 0 ? bytes.size() : 1]) {
        if (size > 0) std::memcpy(data.get(), bytes.data(), size);
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

}  // namespace nq_test

#endif

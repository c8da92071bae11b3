#include "util/dump.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <dirent.h>
#include <sys/stat.h>

#include "util/file.h"
#include "util/owned.h"
#include "util/string.h"

namespace {

nq_dump_registry_t *g_registry = nullptr;

void delete_registry(nq_dump_registry_t *registry) {
    if (registry == nullptr) return;
    for (int32_t k = 0; k < registry->count; ++k) {
        std::fclose(registry->files[k]);
        std::free(registry->names[k]);
    }
    std::free(registry->names);
    std::free(registry->files);
    std::free(registry);
}

using OwnedRegistry = nq::Owned<nq_dump_registry_t, delete_registry>;

// Removes what can be removed: files, symbolic links (the link itself, never
// its target: removal does not follow links) and empty subdirectories. A
// directory that cannot be opened is created; neither outcome is reported.
nq_status_t empty_or_create(const char *directory) {
    DIR *dir = opendir(directory);
    if (dir == nullptr) {
        mkdir(directory, 0700);
        return NQ_STATUS_SUCCESS;
    }
    while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        nq::Malloced<char> path(nq_string_format("%s/%s", directory, entry->d_name));
        if (!path) {
            closedir(dir);
            return NQ_STATUS_OUT_OF_MEMORY;
        }
        nq_remove(path.get());
    }
    closedir(dir);
    return NQ_STATUS_SUCCESS;
}

[[noreturn]] void fail() { std::exit(1); }

void write_or_fail(FILE *file, const void *bytes, size_t n) {
    if (std::fwrite(bytes, 1, n, file) != n) fail();
}

// The open file of the name, registered with the count n when it is new.
FILE *file_of(nq_dump_registry_t *registry, const char *format, va_list args, int32_t n) {
    nq::Malloced<char> name(nq_string_vformat(format, args));
    if (!name) fail();
    for (int32_t k = 0; k < registry->count; ++k) {
        if (std::strcmp(registry->names[k], name.get()) == 0) return registry->files[k];
    }
    const size_t grown = static_cast<size_t>(registry->count) + 1;
    auto *names = static_cast<char **>(std::realloc(registry->names, grown * sizeof(char *)));
    if (names == nullptr) fail();
    registry->names = names;
    auto *files = static_cast<FILE **>(std::realloc(registry->files, grown * sizeof(FILE *)));
    if (files == nullptr) fail();
    registry->files = files;
    nq::Malloced<char> path(nq_string_format("%s/%s.dmp", registry->directory, name.get()));
    if (!path) fail();
    FILE *file = nq_fopen(path.get(), "wb");
    if (file == nullptr) fail();
    names[registry->count] = name.release();
    files[registry->count] = file;
    ++registry->count;
    write_or_fail(file, &n, sizeof n);
    return file;
}

// What every member of the family does; they differ in the element type and
// the divisor only.
template <class T>
void dump(const T *values, int32_t n, double divisor, const char *format, va_list args) {
    if (g_registry == nullptr) return;
    FILE *file = file_of(g_registry, format, args, n);
    for (int32_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(values[i]) / divisor;
        write_or_fail(file, &v, sizeof v);
    }
}

// 2^q formed as an Int, for the q where it is positive; 1 (unscaled) elsewhere.
template <class Int>
double power_of_two(int32_t q) {
    constexpr int32_t kLargest = std::numeric_limits<Int>::digits - 1;
    return q >= 0 && q <= kLargest ? static_cast<double>(Int{1} << q) : 1.0;
}

// 2^q - 1, the largest q-bit value, formed from the largest int64; q = 0
// would divide by zero, so it stays unscaled like every q outside 1..63.
double all_ones(int32_t q) {
    return q >= 1 && q <= 63 ? static_cast<double>(std::numeric_limits<int64_t>::max() >> (63 - q)) : 1.0;
}

}  // namespace

extern "C" {

nq_status_t nq_dump_init(const char *directory) {
    // An empty path would send every dump file to the filesystem root.
    if (directory == nullptr || directory[0] == '\0') return NQ_STATUS_INVALID_ARGUMENT;
    nq_dump_delete();
    OwnedRegistry registry(static_cast<nq_dump_registry_t *>(std::calloc(1, sizeof(nq_dump_registry_t))));
    if (!registry) return NQ_STATUS_OUT_OF_MEMORY;
    const nq_status_t status = empty_or_create(directory);
    if (status != NQ_STATUS_SUCCESS) return status;
    registry->directory = directory;
    g_registry = registry.release();
    return NQ_STATUS_SUCCESS;
}

void nq_dump_delete(void) {
    delete_registry(g_registry);
    g_registry = nullptr;
}

void nq_dump_array_int8(const int8_t *values, int32_t n, int32_t q, const char *format, ...) {
    va_list args;
    va_start(args, format);
    dump(values, n, power_of_two<int32_t>(q), format, args);
    va_end(args);
}

void nq_dump_array_int16(const int16_t *values, int32_t n, int32_t q, const char *format, ...) {
    va_list args;
    va_start(args, format);
    dump(values, n, power_of_two<int32_t>(q), format, args);
    va_end(args);
}

void nq_dump_array_int32(const int32_t *values, int32_t n, int32_t q, const char *format, ...) {
    va_list args;
    va_start(args, format);
    dump(values, n, power_of_two<int64_t>(q), format, args);
    va_end(args);
}

void nq_dump_array_int64(const int64_t *values, int32_t n, int32_t q, const char *format, ...) {
    va_list args;
    va_start(args, format);
    dump(values, n, all_ones(q), format, args);
    va_end(args);
}

void nq_dump_array_float(const float *values, int32_t n, const char *format, ...) {
    va_list args;
    va_start(args, format);
    dump(values, n, 1.0, format, args);
    va_end(args);
}

}  // extern "C"

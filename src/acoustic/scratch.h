// Per-call scratch of the front-end and network objects: a block taken from
// the memory facade that goes back to it when the scope ends, on every exit.
#ifndef NQ_ACOUSTIC_SCRATCH_H
#define NQ_ACOUSTIC_SCRATCH_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>

#include "util/memory.h"

namespace nq {

template <class T>
class Scratch {
  public:
    // count elements, uninitialised unless zero is set; check ok() before use.
    Scratch(nq_memory_t memory, size_t count, bool zero = false)
        : memory_(memory),
          data_(static_cast<T *>(nq_memory_allocate(memory, static_cast<uint64_t>(count) * sizeof(T), zero))) {}
    ~Scratch() {
        if (data_ != nullptr) nq_memory_free(memory_, data_);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    bool ok() const { return data_ != nullptr; }
    T *get() const { return data_; }
    T &operator[](size_t i) const { return data_[i]; }

  private:
    nq_memory_t memory_;
    T *data_;
};

}  // namespace nq
#endif

#endif

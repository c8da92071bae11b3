// Release-on-failure for the library's C-style records: a unique_ptr whose
// deleter is the record's own delete function. A creator holds each part in
// one while it builds, and release()s the finished record into its out-parameter.
#ifndef NQ_UTIL_OWNED_H
#define NQ_UTIL_OWNED_H

#ifdef __cplusplus
#include <cstdlib>
#include <memory>

namespace nq {

template <auto Delete>
struct DeleteWith {
    template <class T>
    void operator()(T *p) const {
        Delete(p);
    }
};

template <class T, auto Delete>
using Owned = std::unique_ptr<T, DeleteWith<Delete>>;

// For blocks from malloc/calloc.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, FreeDeleter>;

}  // namespace nq
#endif

#endif

// An owning pointer to an object of a C library that is released with the library's own
// function: common::Owned<X509, X509_free>.
#pragma once

#include <memory>

namespace common {

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace common

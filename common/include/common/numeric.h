// Converting doubles to integers the way the options and statistics need it.
#pragma once

#include <cmath>
#include <limits>

namespace common {

// Toward zero, saturating at the type's limits; not-a-number gives 0.
template <class T>
T saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    // The largest T may not be exact as a double: compare with 2^digits instead.
    if (v >= std::ldexp(1.0, std::numeric_limits<T>::digits)) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

}  // namespace common

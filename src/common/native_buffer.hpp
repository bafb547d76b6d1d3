// Reading the buffers of input arrays: the element type named by a format string, and element
// loads that assume no alignment.
#pragma once

#include <string>

namespace tovanel {

// The type character of a format string that describes one element of a native type: the bare
// character ("d"), or the character after the prefix "@" (native) or "=" (native byte order,
// standard size), which name the same type. NumPy exports an array whose data are not aligned
// with the prefix "=", for example "=d". Anything else gives '\0', the explicit byte orders
// "<", ">" and "!" included.
inline char native_type_char(const std::string& format)
{
    if (format.size() == 1) return format[0];
    if (format.size() == 2 && (format[0] == '@' || format[0] == '=')) return format[1];
    return '\0';
}

namespace detail {

// E at any address: a type of alignment 1 that may alias any object.
template <class E>
struct unaligned;
template <>
struct unaligned<float> {
    typedef float type __attribute__((aligned(1), may_alias));
};
template <>
struct unaligned<double> {
    typedef double type __attribute__((aligned(1), may_alias));
};

}  // namespace detail

// The element of type E at p, widened to double. p may have any address: arrays received from
// another process, or exported by a foreign object, need not be aligned. The load goes through
// a type of alignment 1, so nothing assumes alignment, and it stays a floating-point load: GCC
// turns a memcpy of one element into an integer load, and where the vectoriser packs such
// loads it shuffles them as integers (the per-frame sums and the t1 sweep of colldisp_core ran
// up to a quarter slower that way).
template <class E>
[[gnu::always_inline]] inline double load_as_double(const char* p)
{
    return double(*reinterpret_cast<const typename detail::unaligned<E>::type*>(p));
}

}  // namespace tovanel

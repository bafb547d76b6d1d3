// Reading the buffers of input arrays: the element type named by a format string, and element
// loads that assume no alignment.
#pragma once

#include <cstring>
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

// The element of type E at p, widened to double. p may have any address: arrays received from
// another process, or exported by a foreign object, need not be aligned. One element copied by
// memcpy compiles to a plain load.
template <class E>
[[gnu::always_inline]] inline double load_as_double(const char* p)
{
    E v;
    std::memcpy(&v, p, sizeof v);
    return double(v);
}

}  // namespace tovanel

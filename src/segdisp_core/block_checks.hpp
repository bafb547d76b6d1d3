// Input tests of the block-averaged kernels: position and position-sum buffers, the lag list and
// the block edges. Every failure is a std::invalid_argument with a fixed message; the first
// failing test wins.
//
// The lag values and the block edges bound the frame indices of loops that run with the
// interpreter lock released, so they are copied into the call's own storage as they are read
// and only the copies are tested and used: another thread writing into the caller's arrays
// after the tests can then change nothing the loops rely on.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "native_buffer.hpp"

namespace tovanel::segdisp {

namespace py = pybind11;

// Item size (4 or 8) of a signed integer buffer whose first axis is packed, or 0 for anything
// else. The format character of a native signed integer depends on the C type NumPy holds it
// in ("i", "l" or "q"), so the width is taken from the item size; the prefixes "@" and "="
// name the same native type ("=q" is how NumPy exports an int64 array that is not aligned).
// Unsigned, narrower, floating and boolean formats are refused, and so are the explicit byte
// orders "<", ">" and "!".
inline int packed_int_width(const py::buffer_info& v)
{
    const char c = native_type_char(v.format);
    if (c != 'i' && c != 'l' && c != 'q') return 0;
    if (v.itemsize != 4 && v.itemsize != 8) return 0;
    if (v.ndim < 1 || v.strides[0] != v.itemsize) return 0;
    return int(v.itemsize);
}

// One element of integer type I at p, sign-extended; p needs no alignment.
template <class I>
inline std::int64_t load_int(const char* p)
{
    I v;
    std::memcpy(&v, p, sizeof v);
    return std::int64_t(v);
}

// a * b, or -1 when the product overflows (both are non-negative here).
inline std::int64_t checked_mul(std::int64_t a, std::int64_t b)
{
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return -1;
    return r;
}

// (T, N, 3) with the exact C-order byte strides of an element of s bytes. No test on T or N.
inline void check_pos_buffer(const py::buffer_info& v, std::int64_t s)
{
    if (v.ndim != 3) throw std::invalid_argument("pos must be a 3D array (T,N,3)");
    if (v.shape[2] != 3) throw std::invalid_argument("pos last dim must be 3");
    if (v.strides[2] != s || v.strides[1] != 3 * s || v.strides[0] != checked_mul(v.shape[1], 3 * s))
        throw std::invalid_argument("pos must be C-contiguous");
}

// (T, 3) with the exact C-order byte strides of an element of s bytes. No test on T.
inline void check_sum_pos_buffer(const py::buffer_info& v, std::int64_t s)
{
    if (v.ndim != 2) throw std::invalid_argument("sum_pos must be a 2D array (T,3)");
    if (v.shape[1] != 3) throw std::invalid_argument("sum_pos last dim must be 3");
    if (v.strides[1] != s || v.strides[0] != 3 * s)
        throw std::invalid_argument("sum_pos must be C-contiguous");
}

// Element type and first stride were settled when the kernel instance was chosen.
template <class Lag>
inline void check_lags_buffer(const py::buffer_info& v)
{
    if (v.ndim != 1) throw std::invalid_argument("lags must be 1D");
}

// Copies the n_lag (>= 1) lags of type Lag at data into `out` and returns the largest. A negative
// lag is reported as soon as it is met, before the largest is compared with T.
template <class Lag>
std::int64_t scan_lags(const void* data, std::int64_t n_lag, std::int64_t T,
                       std::vector<std::int64_t>& out)
{
    const char* p = static_cast<const char*>(data);
    out.resize(std::size_t(n_lag));
    std::int64_t m = 0;
    for (std::int64_t i = 0; i < n_lag; ++i) {
        const std::int64_t v = load_int<Lag>(p + i * std::int64_t(sizeof(Lag)));
        out[std::size_t(i)] = v;
        if (v < 0) throw std::invalid_argument("lags must be non-negative");
        if (v > m) m = v;
    }
    if (m >= T) throw std::invalid_argument("max(lags) must be < T");
    return m;
}

// The block edges of one call, as signed 64-bit values owned by the call. Block b holds the
// origins [data()[b], data()[b + 1]).
struct edges_view {
    std::int64_t n_edges = 0;
    std::vector<std::int64_t> copy;

    const std::int64_t* data() const { return copy.data(); }
};

// Reads and tests the block edges against origin_count. The buffer view is given back on return.
inline edges_view read_edges(const py::array& edges, std::int64_t origin_count)
{
    const py::buffer_info v = edges.request();
    if (v.ndim != 1) throw std::invalid_argument("edges must be 1D");
    edges_view ev;
    ev.n_edges = v.shape[0];
    if (ev.n_edges < 2) throw std::invalid_argument("edges must have length >= 2");
    const int width = packed_int_width(v);
    if (width == 0) throw std::invalid_argument("edges must be int64 or int32 and 1D C-contiguous");

    ev.copy.resize(std::size_t(ev.n_edges));
    const char* p = static_cast<const char*>(v.ptr);
    for (std::int64_t k = 0; k < ev.n_edges; ++k)
        ev.copy[std::size_t(k)] = width == 8 ? load_int<std::int64_t>(p + 8 * k)
                                             : load_int<std::int32_t>(p + 4 * k);

    const std::int64_t* e = ev.copy.data();
    if (e[0] < 0 || e[0] > origin_count)
        throw std::invalid_argument("edges out of range [0, origin_count]");
    for (std::int64_t k = 1; k < ev.n_edges; ++k) {
        if (e[k] < e[k - 1]) throw std::invalid_argument("edges must be non-decreasing");
        if (e[k] > origin_count) throw std::invalid_argument("edges out of range [0, origin_count]");
    }
    return ev;
}

}  // namespace tovanel::segdisp

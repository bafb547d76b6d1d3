// Shared by the MSD and collective MSD modules: the position-buffer test, the range rules and
// the zero-filled tensor-curve result.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace tovanel {

// A (T, N, 3) array, T >= 1 and N >= 1, with exact C-contiguous byte strides for an element
// of `itemsize` bytes. Throws std::invalid_argument with the first failing test.
inline void check_pos_buffer(const pybind11::buffer_info& info, pybind11::ssize_t itemsize)
{
    if (info.ndim != 3)
        throw std::invalid_argument("pos must be a 3D array (T,N,3)");
    if (info.shape[2] != 3)
        throw std::invalid_argument("pos.shape[2] must be 3");
    if (info.shape[0] <= 0 || info.shape[1] <= 0)
        throw std::invalid_argument("pos has empty dimensions");
    if (info.strides[2] != itemsize || info.strides[1] != 3 * itemsize ||
        info.strides[0] != 3 * info.shape[1] * itemsize)
        throw std::invalid_argument("pos must be C-contiguous with shape (T,N,3)");
}

// A lag range [start_lag, stop_lag) with stop_lag lowered to T; returns the lowered stop.
inline std::int64_t clamp_lag_range(std::int64_t start_lag, std::int64_t stop_lag, std::int64_t T)
{
    if (start_lag < 0 || stop_lag < 0 || start_lag > stop_lag)
        throw std::invalid_argument("invalid lag range");
    return std::min(stop_lag, T);
}

// A t1 slice [start_t1, stop_t1) of the frames [0, T); nothing is clamped.
inline void check_t1_range(std::int64_t start_t1, std::int64_t stop_t1, std::int64_t T)
{
    if (start_t1 < 0 || stop_t1 < 0 || start_t1 > stop_t1 || stop_t1 > T)
        throw std::invalid_argument("invalid t1 range");
}

// New zero-filled float64 array of shape (n, 3, 3), C order.
inline pybind11::array_t<double> zero_rows(std::int64_t n)
{
    pybind11::array_t<double> out({pybind11::ssize_t(n), pybind11::ssize_t(3), pybind11::ssize_t(3)});
    pybind11::buffer_info info = out.request(true);
    std::fill_n(static_cast<double*>(info.ptr), 9 * n, 0.0);
    return out;
}

}  // namespace tovanel

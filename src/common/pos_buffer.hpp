// Position-buffer test shared by the MSD and collective MSD modules.
#pragma once

#include <pybind11/pybind11.h>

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

}  // namespace tovanel

// Module segdisp_core: block-averaged MSD and collective MSD tensors.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

#include "block_checks.hpp"
#include "block_kernels.hpp"
#include "native_buffer.hpp"

namespace py = pybind11;
using namespace tovanel::segdisp;

namespace {

// Chooses the kernel instance from the two buffer views: the lag type first (a packed signed
// integer of 4 or 8 bytes), then the coordinate type (format "f" or "d", also with the native
// prefix "@" or "=" that NumPy gives an array that is not aligned). The kernel reads through
// these same views.
template <template <class, class> class Call, class... Args>
py::array_t<double> dtype_dispatch(const py::buffer_info& coords, const py::buffer_info& lags,
                                   const char* coord_message, Args&&... args)
{
    // The lag buffer is tested before the coordinate type, so a call with both wrong reports the
    // lags. packed_int_width gives 0 for an unsigned, narrower, byte-ordered or strided first
    // axis.
    const int lag_width = packed_int_width(lags);
    if (lag_width == 0) throw std::invalid_argument("lags must be int32 or int64 and 1D C-contiguous");
    // Any other coordinate format, such as an integer array or an explicit byte order like "<d",
    // falls through to the throw at the end with the caller's message.
    const char coord_type = tovanel::native_type_char(coords.format);
    if (coord_type == 'f') {
        if (lag_width == 4) return Call<float, std::int32_t>::run(coords, lags, args...);
        // packed_int_width only ever returns 0, 4 or 8, and 0 was refused above, so any width that
        // is not 4 here is 8.
        return Call<float, std::int64_t>::run(coords, lags, args...);
    }
    if (coord_type == 'd') {
        if (lag_width == 4) return Call<double, std::int32_t>::run(coords, lags, args...);
        return Call<double, std::int64_t>::run(coords, lags, args...);
    }
    throw std::invalid_argument(coord_message);
}

// dtype_dispatch needs a class template with a static run taking (coords, lags, extra
// arguments...), so each kernel gets a small adapter like this one that fixes the template
// arguments.
template <class Coord, class Lag>
struct msd_call {
    static py::array_t<double> run(const py::buffer_info& pos, const py::buffer_info& lags,
                                   const py::array& edges)
    {
        return msd_block_tensor_kernel<Coord, Lag>(pos, lags, edges);
    }
};

template <class Coord, class Lag>
struct cmsd_call {
    static py::array_t<double> run(const py::buffer_info& pos, const py::buffer_info& lags,
                                   const py::array& edges)
    {
        return cmsd_block_tensor_kernel<Coord, Lag>(pos, lags, edges);
    }
};

// N_sel comes after lags here to match the order in which dtype_dispatch forwards its extra
// arguments; the kernel itself takes N_sel before lags, so the adapter reorders them.
template <class Coord, class Lag>
struct cmsd_sumpos_call {
    static py::array_t<double> run(const py::buffer_info& sum_pos, const py::buffer_info& lags,
                                   std::int64_t N_sel, const py::array& edges)
    {
        return cmsd_block_tensor_sumpos_kernel<Coord, Lag>(sum_pos, N_sel, lags, edges);
    }
};

py::array_t<double> msd_block_tensor(py::array pos, py::array lags, py::array edges)
{
    // The views are requested here and stay alive until dispatch returns; the edges are left as an
    // array because read_edges requests their view itself and tests it.
    const py::buffer_info pv = pos.request();
    const py::buffer_info lv = lags.request();
    return dtype_dispatch<msd_call>(pv, lv, "pos must be float32 or float64", edges);
}

// Same dispatch as msd_block_tensor; the kernel first sums every frame over all N particles, then
// runs the position-sum path with N_sel = N.
py::array_t<double> cmsd_block_tensor(py::array pos, py::array lags, py::array edges)
{
    const py::buffer_info pv = pos.request();
    const py::buffer_info lv = lags.request();
    return dtype_dispatch<cmsd_call>(pv, lv, "pos must be float32 or float64", edges);
}

py::array_t<double> cmsd_block_tensor_sumpos(py::array sum_pos, std::int64_t N_sel, py::array lags,
                                             py::array edges)
{
    // N_sel is tested as positive inside the kernel, before the sum_pos buffer checks.
    const py::buffer_info sv = sum_pos.request();
    const py::buffer_info lv = lags.request();
    return dtype_dispatch<cmsd_sumpos_call>(sv, lv, "sum_pos must be float32 or float64", N_sel, edges);
}

}  // namespace

PYBIND11_MODULE(segdisp_core, m)
{
    // origin_count is the bound read_edges enforces: every edge must lie in [0, T - max(lags)].
    m.doc() = "Block-averaged MSD/cMSD tensor curves for block covariance / MCMC (origin_count = T - lag_max).";
    m.def("msd_block_tensor", &msd_block_tensor, py::arg("pos"), py::arg("lags"), py::arg("edges"),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged MSD tensor.\n"
          "Assumes edges are defined on origin_count = T - max(lags), so no tail-branching occurs.");
    m.def("cmsd_block_tensor", &cmsd_block_tensor, py::arg("pos"), py::arg("lags"), py::arg("edges"),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor.\n"
          "Computes sum_pos internally (O(T*N)); prefer cmsd_block_tensor_sumpos when available.");
    m.def("cmsd_block_tensor_sumpos", &cmsd_block_tensor_sumpos, py::arg("sum_pos"), py::arg("N_sel"),
          py::arg("lags"), py::arg("edges"),
          "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor from precomputed sum_pos.\n"
          "sum_pos must be (T,3) C-contiguous, unwrapped sum of positions for selected atoms.");
}

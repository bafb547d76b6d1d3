// Module colldisp_core: MSD tensors of the collective (summed) displacement of a group.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "cmsd_kernels.hpp"
#include "native_buffer.hpp"

namespace py = pybind11;
using namespace tovanel::colldisp;

namespace {

// The element type a buffer format names: "f" float32, "d" float64, each also with the native
// prefix "@" or "=" (as NumPy exports an array that is not aligned). The view requested here is
// the only one of the call: the kernel checks and reads it.
bool is_float32_format(const std::string& format) { return tovanel::native_type_char(format) == 'f'; }
bool is_float64_format(const std::string& format) { return tovanel::native_type_char(format) == 'd'; }

py::array_t<double> cmsd_tensor(py::array pos, std::int64_t start_lag, std::int64_t stop_lag)
{
    const py::buffer_info view = pos.request();
    if (is_float32_format(view.format)) return cmsd_tensor_kernel<float>(view, start_lag, stop_lag);
    if (is_float64_format(view.format)) return cmsd_tensor_kernel<double>(view, start_lag, stop_lag);
    throw std::invalid_argument("pos dtype must be float32 or float64");
}

py::array_t<double> cmsd_t1_partial_sumpos(py::array sum_pos, std::int64_t start_t1,
                                           std::int64_t stop_t1)
{
    const py::buffer_info view = sum_pos.request();
    if (is_float32_format(view.format))
        return cmsd_t1_partial_sumpos_kernel<float>(view, start_t1, stop_t1);
    if (is_float64_format(view.format))
        return cmsd_t1_partial_sumpos_kernel<double>(view, start_t1, stop_t1);
    throw std::invalid_argument("sum_pos dtype must be float32 or float64");
}

}  // namespace

PYBIND11_MODULE(colldisp_core, m)
{
    m.doc() = "Collective MSD tensor kernels";
    m.def("cmsd_tensor", &cmsd_tensor, py::arg("pos"), py::arg("start_lag"), py::arg("stop_lag"),
          "Compute cMSD tensor curve for lags in [start_lag, stop_lag). Returns (n_lag,3,3) float64.");
    m.def("cmsd_t1_partial_sumpos", &cmsd_t1_partial_sumpos, py::arg("sum_pos"),
          py::arg("start_t1"), py::arg("stop_t1"),
          "Compute partial numerator sums over a slice of t1 for cMSD, given precomputed sum_pos "
          "(T,3). Returns (stop_t1,3,3) float64.");
}

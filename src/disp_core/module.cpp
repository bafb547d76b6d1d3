// Module disp_core: MSD tensors of single particles.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "msd_kernels.hpp"
#include "native_buffer.hpp"

namespace py = pybind11;
using namespace tovanel::disp;

namespace {

// The kernel instance for the element type the buffer format names: "f" float32, "d" float64,
// each also with the native prefix "@" or "=" (as NumPy exports an array that is not aligned);
// nothing else. The view requested here is the only one of the call: the kernel checks and
// reads it.
template <template <class> class Kernel>
py::array_t<double> dtype_dispatch(const py::array& pos, std::int64_t a, std::int64_t b)
{
    const py::buffer_info view = pos.request();
    switch (tovanel::native_type_char(view.format)) {
    case 'f': return Kernel<float>::run(view, a, b);
    case 'd': return Kernel<double>::run(view, a, b);
    default: throw std::invalid_argument("pos dtype must be float32 or float64");
    }
}

template <class E>
struct msd_tensor_call {
    static py::array_t<double> run(const py::buffer_info& pos, std::int64_t a, std::int64_t b)
    {
        return msd_tensor_kernel<E>(pos, a, b);
    }
};

template <class E>
struct msd_t1_partial_call {
    static py::array_t<double> run(const py::buffer_info& pos, std::int64_t a, std::int64_t b)
    {
        return msd_t1_partial_kernel<E>(pos, a, b);
    }
};

py::array_t<double> msd_tensor(py::array pos, std::int64_t start_lag, std::int64_t stop_lag)
{
    return dtype_dispatch<msd_tensor_call>(pos, start_lag, stop_lag);
}

py::array_t<double> msd_t1_partial(py::array pos, std::int64_t start_t1, std::int64_t stop_t1)
{
    return dtype_dispatch<msd_t1_partial_call>(pos, start_t1, stop_t1);
}

}  // namespace

PYBIND11_MODULE(disp_core, m)
{
    m.doc() = "MSD tensor kernels";
    m.def("msd_tensor", &msd_tensor, py::arg("pos"), py::arg("start_lag"), py::arg("stop_lag"),
          "Compute MSD tensor curve for lags in [start_lag, stop_lag). Returns (n_lag,3,3) float64.");
    m.def("msd_t1_partial", &msd_t1_partial, py::arg("pos"), py::arg("start_t1"), py::arg("stop_t1"),
          "Compute partial numerator sums over a slice of t1. Returns (stop_t1,3,3) float64.");
}

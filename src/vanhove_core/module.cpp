// Module vanhove_core: self and distinct Van Hove histograms.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

#include "vhf_kernel.hpp"

namespace py = pybind11;
using namespace tovanel::vanhove;

namespace {

// Cast to the element type (the argument itself when it already has it), then to C order and
// natural alignment.
template <class E>
c_array<E> convert(const py::array& a)
{
    py::array_t<E, py::array::forcecast> cast(a);
    return c_array<E>(cast);
}

template <class P>
py::tuple vhf_call(const py::array& posA_unwrap, const py::array& posA, const py::array& posB,
                   const py::array& cell, const py::array& pbc, const py::array& vol,
                   bool periodic_all, bool cell_static, bool same, std::int64_t start_t1,
                   std::int64_t stop_t1, double r_max, double dr, std::int32_t nbins,
                   std::int32_t mode_int, bool self_part, bool distinct_part)
{
    c_array<double> vol_c = convert<double>(vol);
    c_array<bool> pbc_c = convert<bool>(pbc);
    c_array<double> cell_c = convert<double>(cell);
    c_array<P> posB_c = convert<P>(posB);
    c_array<P> posA_c = convert<P>(posA);
    c_array<P> posA_unwrap_c = convert<P>(posA_unwrap);
    return vhf_kernel<P>(std::move(posA_unwrap_c), std::move(posA_c), std::move(posB_c),
                         std::move(cell_c), std::move(pbc_c), std::move(vol_c), periodic_all,
                         cell_static, same, start_t1, stop_t1, r_max, dr, nbins, mode_int,
                         self_part, distinct_part);
}

// The three position arrays have one dtype, equal to NumPy's native float32 or float64. Dtypes
// are compared by equality, never by the identity of the descriptor objects: an array that went
// through pickle, or whose dtype carries metadata, has a descriptor of its own.
py::tuple vhf(py::array posA_unwrap, py::array posA, py::array posB, py::array cell,
              py::array pbc, py::array vol, bool periodic_all, bool cell_static, bool same,
              std::int64_t start_t1, std::int64_t stop_t1, double r_max, double dr,
              std::int32_t nbins, std::int32_t mode_int, bool self_part, bool distinct_part)
{
    const py::dtype dt_a = posA.dtype(), dt_b = posB.dtype(), dt_u = posA_unwrap.dtype();
    if (!dt_a.equal(dt_b) || !dt_a.equal(dt_u))
        throw std::invalid_argument(
            "posA_unwrap/posA/posB must have the same dtype (float32 or float64).");
    if (dt_a.equal(py::dtype::of<float>()))
        return vhf_call<float>(posA_unwrap, posA, posB, cell, pbc, vol, periodic_all, cell_static,
                               same, start_t1, stop_t1, r_max, dr, nbins, mode_int, self_part,
                               distinct_part);
    if (dt_a.equal(py::dtype::of<double>()))
        return vhf_call<double>(posA_unwrap, posA, posB, cell, pbc, vol, periodic_all,
                                cell_static, same, start_t1, stop_t1, r_max, dr, nbins, mode_int,
                                self_part, distinct_part);
    throw std::invalid_argument("posA dtype must be float32 or float64");
}

}  // namespace

PYBIND11_MODULE(vanhove_core, m)
{
    m.doc() = "Van Hove correlation function kernel for Tovanel";
    m.def("vhf", &vhf, py::arg("posA_unwrap"), py::arg("posA"), py::arg("posB"), py::arg("cell"),
          py::arg("pbc"), py::arg("vol"), py::arg("periodic_all"), py::arg("cell_static"),
          py::arg("same"), py::arg("start_t1"), py::arg("stop_t1"), py::arg("r_max"),
          py::arg("dr"), py::arg("nbins"), py::arg("mode_int"), py::arg("self_part"),
          py::arg("distinct_part"));
}

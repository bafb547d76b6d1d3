// Module pairdist_core: pair-distance histograms and ideal-gas normalisation sums for the radial
// distribution function, in 3D or projected onto lattice planes or directions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "rdf_kernel.hpp"

namespace py = pybind11;
using namespace tovanel::pairdist;

namespace {

// The float32 instance for a float32 posA, the float64 instance for any other dtype. The arrays
// are converted (C order, forced cast) in this order: vol, pbc, cell, posB, posA.
template <class E>
py::tuple run(const py::array& posA, const py::array& posB, const py::array& cell, const py::array& pbc,
              const py::array& vol, bool periodic_all, bool cell_static, bool same, std::int64_t start,
              std::int64_t stop, double r_max, double dr, std::int32_t nbins, std::int32_t mode_int,
              double skin)
{
    c_array<double> vol_c(vol);
    c_array<bool> pbc_c(pbc);
    c_array<double> cell_c(cell);
    c_array<E> posB_c(posB);
    c_array<E> posA_c(posA);
    return rdf_kernel<E>(std::move(posA_c), std::move(posB_c), std::move(cell_c), std::move(pbc_c),
                         std::move(vol_c), periodic_all, cell_static, same, start, stop, r_max, dr,
                         nbins, mode_int, skin);
}

py::tuple rdf(py::array posA, py::array posB, py::array cell, py::array pbc, py::array vol,
              bool periodic_all, bool cell_static, bool same, std::int64_t start, std::int64_t stop,
              double r_max, double dr, std::int32_t nbins, std::int32_t mode_int, double skin)
{
    if (py::isinstance<py::array_t<float>>(posA))
        return run<float>(posA, posB, cell, pbc, vol, periodic_all, cell_static, same, start, stop,
                          r_max, dr, nbins, mode_int, skin);
    return run<double>(posA, posB, cell, pbc, vol, periodic_all, cell_static, same, start, stop, r_max,
                       dr, nbins, mode_int, skin);
}

}  // namespace

PYBIND11_MODULE(pairdist_core, m)
{
    m.def("rdf", &rdf,
          "RDF kernel: returns (counts_sum, denom_sum). mode_int: xyz=1, xy=2, xz=3, yz=4, x=5, y=6, "
          "z=7. xy/xz/yz are 2D projection distances. Uses neighbor list with skin reuse; robust MIC "
          "for triclinic.");
}

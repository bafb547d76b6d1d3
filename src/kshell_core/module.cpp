// Module kshell_core: shell-accumulated partial static structure factor.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ssf_kernels.hpp"

namespace py = pybind11;
using namespace tovanel::kshell;

namespace {

// Exact C-contiguity of one buffer view: every stride is the packed one, also across axes of
// extent 0 or 1.
void check_c_contiguous(const py::buffer_info& b, const std::string& name)
{
    // A view with no axes has no strides to compare, so it passes unchecked.
    if (b.ndim < 1) return;
    const std::int64_t last = b.ndim - 1;
    // The innermost axis must step by exactly one element, for example 4 bytes for float32
    // positions.
    if (std::int64_t(b.strides[last]) != std::int64_t(b.itemsize))
        throw std::runtime_error(name + " must be C-contiguous (last stride mismatch).");
    // Walking outward, each stride must equal the next axis's stride times its extent; for float64
    // positions of shape (T, N, 3), the strides must be 8, 24 and 24N.
    for (std::int64_t i = last - 1; i >= 0; --i) {
        std::int64_t packed;
        // A product beyond 64 bits cannot equal any stride.
        if (__builtin_mul_overflow(std::int64_t(b.strides[i + 1]), std::int64_t(b.shape[i + 1]),
                                   &packed) ||
            std::int64_t(b.strides[i]) != packed)
            throw std::runtime_error(name + " must be C-contiguous (stride mismatch).");
    }
}

// Elements are read as the machine stores them: a swapped dtype would pass its kind and size
// tests and be read as other numbers.
void check_native_order(const py::array& a, const std::string& name)
{
    // The dtype reports '=' for native, '|' where order does not apply, and '<' or '>' for an
    // explicit order.
    const char order = a.dtype().byteorder();
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const char native = '<';
#else
    const char native = '>';
#endif
    // An explicit order is accepted only when it names the machine's own order.
    if (order != '=' && order != '|' && order != native)
        throw std::runtime_error(name + " must be in native byte order.");
}

// The dtype's kind and item size. The kernels read elements of that size from the buffer view,
// so the view must report the same item size; only an ndarray subclass that exports some other
// object's buffer can make the two differ.
bool has_type(const py::array& a, const py::buffer_info& view, char kind, py::ssize_t itemsize)
{
    const py::dtype dt = a.dtype();
    // All three sizes must agree, so a view whose item size differs from its dtype fails even when
    // the dtype itself matches.
    return dt.kind() == kind && dt.itemsize() == itemsize && view.itemsize == itemsize;
}

// Element size of posA (4 or 8), and posB of the same type.
py::ssize_t position_itemsize(const py::array& posA, const py::buffer_info& a,
                              const py::array& posB, const py::buffer_info& b)
{
    py::ssize_t size = 0;
    // float32 is tried first, then float64; any other kind or size, integers included, raises.
    if (has_type(posA, a, 'f', 4))
        size = 4;
    else if (has_type(posA, a, 'f', 8))
        size = 8;
    else
        throw std::runtime_error("posA dtype must be float32 or float64.");
    // posB is tested against the size already found, so float32 posA with float64 posB fails here.
    if (!has_type(posB, b, 'f', size)) throw std::runtime_error("posB dtype must match posA dtype.");
    return size;
}

void check_pos_shapes(const py::buffer_info& a, const py::buffer_info& b)
{
    // The particle counts NA and NB may differ; the kernels reject a count of zero later.
    if (a.ndim != 3 || a.shape[2] != 3) throw std::runtime_error("posA must have shape (T, NA, 3).");
    if (b.ndim != 3 || b.shape[2] != 3) throw std::runtime_error("posB must have shape (T, NB, 3).");
}

void check_k_int_shape(const py::buffer_info& k)
{
    if (k.ndim != 2 || k.shape[1] != 3) throw std::runtime_error("k_int must have shape (NK, 3).");
}

void check_int32(const py::array& a, const py::buffer_info& view, const char* message)
{
    if (!has_type(a, view, 'i', 4)) throw std::runtime_error(message);
}

py::tuple ssf_shell_static(py::array posA, py::array posB, py::array k_int, py::array shell_id,
                           bool same, std::int64_t start, std::int64_t stop, std::int32_t nbins)
{
    // Each array is requested once, and every check below and the kernel read these same views.
    const py::buffer_info a = posA.request();
    const py::buffer_info b = posB.request();
    const py::buffer_info k = k_int.request();
    const py::buffer_info sid = shell_id.request();

    check_pos_shapes(a, b);
    check_k_int_shape(k);
    // One shell index per wave vector; the kernel checks the values themselves against nbins.
    if (sid.ndim != 1 || sid.shape[0] != k.shape[0])
        throw std::runtime_error("shell_id must have shape (NK,) and match k_int.");
    // Only the frame axes must agree, since both sets are read at the same frame index t.
    if (a.shape[0] != b.shape[0])
        throw std::runtime_error("posA and posB must have same number of frames.");

    // Shapes are checked before types, so a wrongly shaped array of the wrong dtype reports its
    // shape.
    const py::ssize_t itemsize = position_itemsize(posA, a, posB, b);
    check_int32(k_int, k, "k_int dtype must be int32.");
    check_int32(shell_id, sid, "shell_id dtype must be int32.");

    // Kind and size tests cannot see a swapped byte order, so each array is checked for it
    // separately.
    check_native_order(posA, "posA");
    check_native_order(posB, "posB");
    check_native_order(k_int, "k_int");
    check_native_order(shell_id, "shell_id");

    // The kernels index the raw buffers as packed row-major arrays, so any strided view is
    // rejected, not copied.
    check_c_contiguous(a, "posA");
    check_c_contiguous(b, "posB");
    check_c_contiguous(k, "k_int");
    check_c_contiguous(sid, "shell_id");

    // position_itemsize returns only 4 or 8, so anything that is not 4 takes the double instance.
    if (itemsize == 4) return ssf_shell_static_kernel<float>(a, b, k, sid, same, start, stop, nbins);
    return ssf_shell_static_kernel<double>(a, b, k, sid, same, start, stop, nbins);
}

py::tuple ssf_shell_varcell(py::array posA, py::array posB, py::array cell, py::array k_int,
                            double k_min, double k_max, double dk_shell, bool same,
                            std::int64_t start, std::int64_t stop, std::int32_t nbins)
{
    const py::buffer_info a = posA.request();
    const py::buffer_info b = posB.request();
    const py::buffer_info c = cell.request();
    const py::buffer_info k = k_int.request();

    check_pos_shapes(a, b);
    // Each frame carries its own 3x3 cell, which the kernel inverts to place wave vectors in
    // shells.
    if (c.ndim != 3 || c.shape[1] != 3 || c.shape[2] != 3)
        throw std::runtime_error("cell must have shape (T, 3, 3).");
    check_k_int_shape(k);
    // The cell count must match the frame count so that every frame in the clamped range has a
    // cell.
    if (a.shape[0] != b.shape[0] || a.shape[0] != c.shape[0])
        throw std::runtime_error("posA/posB/cell must have same number of frames.");

    const py::ssize_t itemsize = position_itemsize(posA, a, posB, b);
    // The cell is always float64, whatever the position type, because the kernel reads it as
    // doubles.
    if (!has_type(cell, c, 'f', 8)) throw std::runtime_error("cell dtype must be float64.");
    check_int32(k_int, k, "k_int dtype must be int32.");

    check_native_order(posA, "posA");
    check_native_order(posB, "posB");
    check_native_order(cell, "cell");
    check_native_order(k_int, "k_int");

    check_c_contiguous(a, "posA");
    check_c_contiguous(b, "posB");
    check_c_contiguous(c, "cell");
    check_c_contiguous(k, "k_int");

    // The same dispatch as the static form: float32 positions take the float instance.
    if (itemsize == 4)
        return ssf_shell_varcell_kernel<float>(a, b, c, k, k_min, k_max, dk_shell, same, start,
                                               stop, nbins);
    return ssf_shell_varcell_kernel<double>(a, b, c, k, k_min, k_max, dk_shell, same, start, stop,
                                            nbins);
}

}  // namespace

PYBIND11_MODULE(kshell_core, m)
{
    m.doc() = "Tovanel SSF extension: shell-accumulated partial SSF. Provides static-cell and "
              "variable-cell kernels.";
    // Every argument is named, so Python callers may pass them by keyword; the frame range and
    // nbins are validated in the kernel.
    m.def("ssf_shell_static", &ssf_shell_static, py::arg("posA"), py::arg("posB"),
          py::arg("k_int"), py::arg("shell_id"), py::arg("same"), py::arg("start"),
          py::arg("stop"), py::arg("nbins"));
    // The shell bounds k_min, k_max and dk_shell are passed through unchecked here and tested in
    // the kernel.
    m.def("ssf_shell_varcell", &ssf_shell_varcell, py::arg("posA"), py::arg("posB"),
          py::arg("cell"), py::arg("k_int"), py::arg("k_min"), py::arg("k_max"),
          py::arg("dk_shell"), py::arg("same"), py::arg("start"), py::arg("stop"),
          py::arg("nbins"));
}

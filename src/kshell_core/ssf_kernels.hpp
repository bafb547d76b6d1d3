// Partial static structure factor of two particle sets, summed into shells of integer wave
// vectors: with a shell per wave vector given by the caller, or with the shell taken from the
// length of the wave vector in the reciprocal cell of each frame.
//
// Arrays arrive as buffer views that the bindings have checked for shape, element type, native
// byte order and exact C-contiguity; they are read in place as packed row-major arrays. Every
// element is loaded through memcpy, so an unaligned buffer is read correctly too.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "cell_metric.hpp"

namespace tovanel::kshell {

namespace py = pybind11;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kWindowEps = 1e-12;

template <class T>
inline T load(const unsigned char* p)
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline const unsigned char* bytes(const py::buffer_info& b)
{
    return static_cast<const unsigned char*>(b.ptr);
}

// Inverse of the row-major 3x3 matrix M into R by cofactors; false, R untouched, when
// |det| < 1e-18.
inline bool invert3x3(const double* M, double* R) { return tovanel::invert3x3_cofactor(M, R); }

// Sums of cos and sin of the phase 2pi n.p over n particle records of element type E from p,
// in particle order. Each particle costs one cos and one sin of the C runtime.
template <class E>
inline void phase_sums(const unsigned char* p, std::int64_t n, const double* q, double& c_out,
                       double& s_out)
{
    // The phases of a block of particles are formed first, in a loop the compiler can vectorise
    // (each one the same three products and two sums), then the sums run over them in order.
    constexpr std::int64_t kBlock = 128;
    double phi[kBlock];
    double c = 0.0, s = 0.0;
    for (std::int64_t i0 = 0; i0 < n; i0 += kBlock) {
        const std::int64_t m = std::min(kBlock, n - i0);
        for (std::int64_t i = 0; i < m; ++i, p += 3 * sizeof(E)) {
            const double x = double(load<E>(p));
            const double y = double(load<E>(p + sizeof(E)));
            const double z = double(load<E>(p + 2 * sizeof(E)));
            phi[i] = (x * q[0] + y * q[1]) + z * q[2];
        }
        for (std::int64_t i = 0; i < m; ++i) {
            c += std::cos(phi[i]);
            s += std::sin(phi[i]);
        }
    }
    c_out = c;
    s_out = s;
}

// Re(rho_A conj(rho_B)) / sqrt(NA NB) of one frame and wave vector, |rho_A|^2 / NA for one set.
template <class E>
struct structure_factor {
    const unsigned char* posA;
    const unsigned char* posB;
    std::int64_t NA, NB;
    bool same;
    double inv_NA, inv_NAB;

    structure_factor(const py::buffer_info& a, const py::buffer_info& b, std::int64_t na,
                     std::int64_t nb, bool same_set)
        : posA(bytes(a)), posB(bytes(b)), NA(na), NB(nb), same(same_set),
          inv_NA(1.0 / double(na)), inv_NAB(1.0 / std::sqrt(double(nb) * double(na)))
    {
    }

    // q holds the three components of 2pi n.
    double operator()(std::int64_t t, const double* q) const
    {
        const std::int64_t record = 3 * std::int64_t(sizeof(E));
        double cA, sA;
        phase_sums<E>(posA + t * NA * record, NA, q, cA, sA);
        if (same) return (sA * sA + cA * cA) * inv_NA;
        double cB, sB;
        phase_sums<E>(posB + t * NB * record, NB, q, cB, sB);
        return (sA * sB + cA * cB) * inv_NAB;
    }
};

// Integer triple j of k_int as doubles.
inline void triple(const unsigned char* k_int, std::int64_t j, double* n)
{
    const unsigned char* row = k_int + 12 * j;
    n[0] = double(load<std::int32_t>(row));
    n[1] = double(load<std::int32_t>(row + 4));
    n[2] = double(load<std::int32_t>(row + 8));
}

struct frame_range {
    std::int64_t first, stop;
};

// [start, stop) clamped to [0, T]; an empty result is an error.
inline frame_range clamp_frames(std::int64_t start, std::int64_t stop, std::int64_t T)
{
    const frame_range r{std::max<std::int64_t>(start, 0), std::min(stop, T)};
    if (r.stop <= r.first) throw std::runtime_error("Invalid frame range.");
    return r;
}

template <class T>
py::array_t<T> zeros(std::int32_t n)
{
    py::array_t<T> a(py::ssize_t{n});
    std::fill_n(a.mutable_data(), n, T(0));
    return a;
}

template <class E>
py::tuple ssf_shell_static_kernel(const py::buffer_info& posA, const py::buffer_info& posB,
                                  const py::buffer_info& k_int, const py::buffer_info& shell_id,
                                  bool same, std::int64_t start, std::int64_t stop,
                                  std::int32_t nbins)
{
    const std::int64_t T = posA.shape[0], NA = posA.shape[1], NB = posB.shape[1];
    const std::int64_t NK = k_int.shape[0];
    if (NA <= 0 || NB <= 0) throw std::runtime_error("NA/NB must be positive.");
    if (nbins <= 0) throw std::runtime_error("nbins must be >= 1.");
    const frame_range frames = clamp_frames(start, stop, T);

    py::array_t<double> ssf_sum = zeros<double>(nbins);
    py::array_t<std::int64_t> shell_counts = zeros<std::int64_t>(nbins);
    double* sums = ssf_sum.mutable_data();
    std::int64_t* counts = shell_counts.mutable_data();

    // The frame loop runs unlocked and indexes ssf_sum by shell: it reads this copy, checked
    // here, never the caller's array, which another thread may change meanwhile.
    std::vector<std::int32_t> sid(static_cast<std::size_t>(NK));
    const unsigned char* ids = bytes(shell_id);
    for (std::int64_t j = 0; j < NK; ++j) {
        const std::int32_t s = load<std::int32_t>(ids + 4 * j);
        if (s < 0 || s >= nbins)
            throw std::runtime_error("shell_id contains out-of-range sid; expect [0, nbins).");
        sid[static_cast<std::size_t>(j)] = s;
        counts[s] += 1;
    }
    const std::int64_t F = frames.stop - frames.first;
    for (std::int32_t s = 0; s < nbins; ++s) counts[s] *= F;

    const structure_factor<E> sf(posA, posB, NA, NB, same);
    const unsigned char* kp = bytes(k_int);
    {
        py::gil_scoped_release unlocked;
        for (std::int64_t t = frames.first; t < frames.stop; ++t) {
            for (std::int64_t j = 0; j < NK; ++j) {
                double q[3];
                triple(kp, j, q);
                q[0] *= kTwoPi;
                q[1] *= kTwoPi;
                q[2] *= kTwoPi;
                sums[sid[static_cast<std::size_t>(j)]] += sf(t, q);
            }
        }
    }
    return py::make_tuple(ssf_sum, shell_counts);
}

template <class E>
py::tuple ssf_shell_varcell_kernel(const py::buffer_info& posA, const py::buffer_info& posB,
                                   const py::buffer_info& cell, const py::buffer_info& k_int,
                                   double k_min, double k_max, double dk_shell, bool same,
                                   std::int64_t start, std::int64_t stop, std::int32_t nbins)
{
    const std::int64_t T = posA.shape[0], NA = posA.shape[1], NB = posB.shape[1];
    const std::int64_t NK = k_int.shape[0];
    if (NA <= 0 || NB <= 0) throw std::runtime_error("NA/NB must be positive.");
    if (nbins <= 0) throw std::runtime_error("nbins must be >= 1.");
    // Ordered comparisons: a NaN passes them.
    if (dk_shell <= 0.0) throw std::runtime_error("dk_shell must be > 0.");
    if (k_max <= 0.0 || k_min < 0.0 || k_min >= k_max)
        throw std::runtime_error("Invalid k_min/k_max.");
    const frame_range frames = clamp_frames(start, stop, T);

    py::array_t<double> ssf_sum = zeros<double>(nbins);
    py::array_t<std::int64_t> shell_counts = zeros<std::int64_t>(nbins);
    double* sums = ssf_sum.mutable_data();
    std::int64_t* counts = shell_counts.mutable_data();

    const structure_factor<E> sf(posA, posB, NA, NB, same);
    const double inv_dk = 1.0 / dk_shell;
    const double lo2 = (k_min + kWindowEps) * (k_min + kWindowEps);
    const double hi2 = (k_max + kWindowEps) * (k_max + kWindowEps);
    const double shells = double(nbins);
    const unsigned char* kp = bytes(k_int);
    const unsigned char* cp = bytes(cell);
    {
        py::gil_scoped_release unlocked;
        for (std::int64_t t = frames.first; t < frames.stop; ++t) {
            const unsigned char* frame = cp + 72 * t;
            double M[9], G[9];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) M[3 * r + c] = load<double>(frame + 8 * (3 * c + r));
            if (!invert3x3(M, G))
                throw std::runtime_error("Singular cell encountered in variable-cell SSF.");
            // Row r of G is the reciprocal vector b_r of this frame's cell.
            for (double& g : G) g *= kTwoPi;
            for (std::int64_t j = 0; j < NK; ++j) {
                double n[3];
                triple(kp, j, n);
                const double k0 = (n[0] * G[0] + n[1] * G[3]) + n[2] * G[6];
                const double k1 = (n[0] * G[1] + n[1] * G[4]) + n[2] * G[7];
                const double k2c = (n[0] * G[2] + n[1] * G[5]) + n[2] * G[8];
                const double k2 = (k0 * k0 + k1 * k1) + k2c * k2c;
                if (!(lo2 < k2 && k2 <= hi2)) continue;
                const double x = std::sqrt(k2) * inv_dk;
                // Only a finite x in [0, nbins) reaches the integer conversion.
                if (!(x >= 0.0 && x < shells)) continue;
                const std::int32_t s = static_cast<std::int32_t>(x);
                const double q[3] = {n[0] * kTwoPi, n[1] * kTwoPi, n[2] * kTwoPi};
                sums[s] += sf(t, q);
                counts[s] += 1;
            }
        }
    }
    return py::make_tuple(ssf_sum, shell_counts);
}

}  // namespace tovanel::kshell

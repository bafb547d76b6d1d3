// Collective MSD tensor kernels: the MSD tensor of the summed position of all particles, as
// normalised curves over a lag range (from positions) and as raw per-lag sums over a slice of
// later frames (from per-frame position sums supplied by the caller).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "msd_frame.hpp"
#include "native_buffer.hpp"
#include "tensor_acc.hpp"

namespace tovanel::colldisp {

namespace py = pybind11;

// A (T, 3) array, T >= 1, with exact C-contiguous byte strides for an element of `itemsize`
// bytes. Throws std::invalid_argument with the first failing test.
inline void check_sum_pos_buffer(const py::buffer_info& info, py::ssize_t itemsize)
{
    if (info.ndim != 2)
        throw std::invalid_argument("sum_pos must be a 2D array (T,3)");
    if (info.shape[1] != 3)
        throw std::invalid_argument("sum_pos.shape[1] must be 3");
    if (info.shape[0] <= 0)
        throw std::invalid_argument("sum_pos has empty dimensions");
    if (info.strides[1] != itemsize || info.strides[0] != 3 * itemsize)
        throw std::invalid_argument("sum_pos must be C-contiguous with shape (T,3)");
}

namespace detail {

// Per-frame position sums live component-major in one scratch vector of 3T doubles:
// x of frame t at [t], y at [T + t], z at [2T + t].

// The input arrays (positions, per-frame sums) are read through byte pointers at any address;
// no load assumes alignment (load_as_double).

// Sums of F consecutive frames t .. t+F-1, side by side. Each of the 3F sums starts at 0.0
// and adds its particles' coordinates in ascending particle order.
template <class E, int F>
[[gnu::always_inline]] inline void frame_sums_block(const char* pos, std::int64_t N, std::int64_t t,
                                                    double* sx, double* sy, double* sz)
{
    constexpr std::int64_t s = sizeof(E);
    const std::int64_t frame = 3 * N * s;
    double ax[F], ay[F], az[F];
    const char* p[F];
    for (int j = 0; j < F; ++j) {
        ax[j] = ay[j] = az[j] = 0.0;
        p[j] = pos + (t + j) * frame;
    }
    for (std::int64_t k = 0; k < N; ++k) {
        const std::int64_t o = 3 * s * k;
#pragma GCC unroll 8
        for (int j = 0; j < F; ++j) {
            ax[j] += load_as_double<E>(p[j] + o);
            ay[j] += load_as_double<E>(p[j] + o + s);
            az[j] += load_as_double<E>(p[j] + o + 2 * s);
        }
    }
    for (int j = 0; j < F; ++j) {
        sx[t + j] = ax[j];
        sy[t + j] = ay[j];
        sz[t + j] = az[j];
    }
}

constexpr int kFramesSideBySide = 4;

template <class E>
[[gnu::always_inline]] inline void frame_sums(const char* pos, std::int64_t T, std::int64_t N,
                                              double* sums)
{
    double* sx = sums;
    double* sy = sums + T;
    double* sz = sums + 2 * T;
    std::int64_t t = 0;
    for (; t + kFramesSideBySide <= T; t += kFramesSideBySide)
        frame_sums_block<E, kFramesSideBySide>(pos, N, t, sx, sy, sz);
    for (; t < T; ++t) frame_sums_block<E, 1>(pos, N, t, sx, sy, sz);
}

// A vector of W doubles, one independent sum per lane.
template <int W>
struct lane_vec;
template <>
struct lane_vec<2> {
    typedef double type __attribute__((vector_size(16)));
};
template <>
struct lane_vec<4> {
    typedef double type __attribute__((vector_size(32)));
};

// Tensor sums of the V W lags L0 .. L0+VW-1 (all below T), one lag per vector lane. Each sum
// runs over its origins t0 = 0 .. T-L-1 in ascending order: first the origins every lag of the
// block has, side by side, then the few that only the shorter lags have.
template <int W, int V>
[[gnu::always_inline]] inline void lag_block(const double* sx, const double* sy, const double* sz,
                                             std::int64_t T, std::int64_t L0, tensor_acc* acc)
{
    typedef typename lane_vec<W>::type vec;
    constexpr int B = W * V;
    vec xx[V], yy[V], zz[V], xy[V], xz[V], yz[V];
    for (int v = 0; v < V; ++v) xx[v] = yy[v] = zz[v] = xy[v] = xz[v] = yz[v] = vec{};
    const std::int64_t common = T - (L0 + B - 1);
    for (std::int64_t t0 = 0; t0 < common; ++t0) {
        const vec ex = vec{} + sx[t0], ey = vec{} + sy[t0], ez = vec{} + sz[t0];
        const double* lx = sx + t0 + L0;
        const double* ly = sy + t0 + L0;
        const double* lz = sz + t0 + L0;
#pragma GCC unroll 8
        for (int v = 0; v < V; ++v) {
            vec ax, ay, az;
            std::memcpy(&ax, lx + W * v, sizeof ax);
            std::memcpy(&ay, ly + W * v, sizeof ay);
            std::memcpy(&az, lz + W * v, sizeof az);
            const vec dx = ax - ex, dy = ay - ey, dz = az - ez;
            xx[v] += dx * dx;
            yy[v] += dy * dy;
            zz[v] += dz * dz;
            xy[v] += dx * dy;
            xz[v] += dx * dz;
            yz[v] += dy * dz;
        }
    }
    for (int j = 0; j < B; ++j) {
        const int v = j / W, lane = j % W;
        acc[j].xx = xx[v][lane];
        acc[j].yy = yy[v][lane];
        acc[j].zz = zz[v][lane];
        acc[j].xy = xy[v][lane];
        acc[j].xz = xz[v][lane];
        acc[j].yz = yz[v][lane];
    }
    for (int j = 0; j + 1 < B; ++j) {
        const std::int64_t L = L0 + j;
        for (std::int64_t t0 = std::max<std::int64_t>(common, 0); t0 < T - L; ++t0)
            acc[j].add(sx[t0 + L] - sx[t0], sy[t0 + L] - sy[t0], sz[t0 + L] - sz[t0]);
    }
}

// Tensor sums of the single lag L (below T).
[[gnu::always_inline]] inline void lag_single(const double* sx, const double* sy, const double* sz,
                                              std::int64_t T, std::int64_t L, tensor_acc* acc)
{
    acc[0] = tensor_acc{};
    for (std::int64_t t0 = 0; t0 < T - L; ++t0)
        acc[0].add(sx[t0 + L] - sx[t0], sy[t0 + L] - sy[t0], sz[t0 + L] - sz[t0]);
}

constexpr int kLagVectors = 2;  // vectors of four lags side by side

// Normalised rows of the lags [first, stop), 1 <= first, stop <= T; the row of lag L is at
// rows + 9 (L - base). Compiled per instruction set.
TOVANEL_LANE_CLONES static void cmsd_rows(const double* sums, std::int64_t T, std::int64_t N,
                                          std::int64_t base, std::int64_t first, std::int64_t stop,
                                          double* rows)
{
    const double* sx = sums;
    const double* sy = sums + T;
    const double* sz = sums + 2 * T;
    tensor_acc acc[4 * kLagVectors];
    std::int64_t L = first;
    auto store = [&](int n) {
        for (int j = 0; j < n; ++j) {
            const std::int64_t lag = L + j;
            const double w = 1.0 / (double(T - lag) * double(N));
            store_sym_scaled(rows + 9 * (lag - base), acc[j], w);
        }
        L += n;
    };
    for (; L + 4 * kLagVectors <= stop;) {
        lag_block<4, kLagVectors>(sx, sy, sz, T, L, acc);
        store(4 * kLagVectors);
    }
    for (; L + 4 <= stop;) {
        lag_block<4, 1>(sx, sy, sz, T, L, acc);
        store(4);
    }
    for (; L + 2 <= stop;) {
        lag_block<2, 1>(sx, sy, sz, T, L, acc);
        store(2);
    }
    if (L < stop) {
        lag_single(sx, sy, sz, T, L, acc);
        store(1);
    }
}

// Raw sums of the pairs (t1 - L, t1) of the B later frames t1 = a .. a+B-1 into rows L (upper
// triangle only). Every row is read once and receives its pairs in ascending t1.
template <class E, int B>
[[gnu::always_inline]] inline void t1_sweep(const char* __restrict sums, std::int64_t a,
                                            double* __restrict rows)
{
    constexpr std::int64_t s = sizeof(E);
    double x1[B], y1[B], z1[B];
    for (int j = 0; j < B; ++j) {
        const char* f = sums + 3 * s * (a + j);
        x1[j] = load_as_double<E>(f);
        y1[j] = load_as_double<E>(f + s);
        z1[j] = load_as_double<E>(f + 2 * s);
    }
    // Lags 1 .. a: every later frame of the block has a pair of this lag.
    for (std::int64_t L = 1; L <= a; ++L) {
        double* row = rows + 9 * L;
        double r0 = row[0], r1 = row[1], r2 = row[2], r4 = row[4], r5 = row[5], r8 = row[8];
        const char* e = sums + 3 * s * (a - L);
#pragma GCC unroll 8
        for (int j = 0; j < B; ++j) {
            const double dx = x1[j] - load_as_double<E>(e + 3 * s * j);
            const double dy = y1[j] - load_as_double<E>(e + 3 * s * j + s);
            const double dz = z1[j] - load_as_double<E>(e + 3 * s * j + 2 * s);
            r0 += dx * dx;
            r4 += dy * dy;
            r8 += dz * dz;
            r1 += dx * dy;
            r2 += dx * dz;
            r5 += dy * dz;
        }
        row[0] = r0;
        row[1] = r1;
        row[2] = r2;
        row[4] = r4;
        row[5] = r5;
        row[8] = r8;
    }
    // Lags a+1 .. a+B-1: only the later frames t1 >= L have one.
    for (int i = 1; i < B; ++i) {
        const std::int64_t L = a + i;
        double* row = rows + 9 * L;
        for (int j = i; j < B; ++j) {
            const char* e = sums + 3 * s * (a + j - L);
            const double dx = x1[j] - load_as_double<E>(e);
            const double dy = y1[j] - load_as_double<E>(e + s);
            const double dz = z1[j] - load_as_double<E>(e + 2 * s);
            row[0] += dx * dx;
            row[4] += dy * dy;
            row[8] += dz * dz;
            row[1] += dx * dy;
            row[2] += dx * dz;
            row[5] += dy * dz;
        }
    }
}

constexpr int kLaterFramesPerSweep = 4;

template <class E>
[[gnu::always_inline]] inline void t1_partial_sumpos_rows(const char* s, std::int64_t start_t1,
                                                          std::int64_t stop_t1, double* rows)
{
    std::int64_t t1 = start_t1;
    for (; t1 + kLaterFramesPerSweep <= stop_t1; t1 += kLaterFramesPerSweep)
        t1_sweep<E, kLaterFramesPerSweep>(s, t1, rows);
    for (; t1 < stop_t1; ++t1) t1_sweep<E, 1>(s, t1, rows);
}

// The loop drivers of the two element types, compiled per instruction set.
TOVANEL_LANE_CLONES static void frame_sums_f(const char* p, std::int64_t T, std::int64_t N,
                                             double* sums)
{
    frame_sums<float>(p, T, N, sums);
}
TOVANEL_LANE_CLONES static void frame_sums_d(const char* p, std::int64_t T, std::int64_t N,
                                             double* sums)
{
    frame_sums<double>(p, T, N, sums);
}
TOVANEL_LANE_CLONES static void t1_rows_f(const char* s, std::int64_t a, std::int64_t b,
                                          double* rows)
{
    t1_partial_sumpos_rows<float>(s, a, b, rows);
}
TOVANEL_LANE_CLONES static void t1_rows_d(const char* s, std::int64_t a, std::int64_t b,
                                          double* rows)
{
    t1_partial_sumpos_rows<double>(s, a, b, rows);
}
template <class E>
void run_frame_sums(const char* p, std::int64_t T, std::int64_t N, double* sums)
{
    if constexpr (std::is_same_v<E, float>) frame_sums_f(p, T, N, sums);
    else frame_sums_d(p, T, N, sums);
}
template <class E>
void run_t1_rows(const char* s, std::int64_t a, std::int64_t b, double* rows)
{
    if constexpr (std::is_same_v<E, float>) t1_rows_f(s, a, b, rows);
    else t1_rows_d(s, a, b, rows);
}

}  // namespace detail

// The kernels check and read the one buffer view of their array that the bound function
// requested and chose the instance from: an exporter may answer a second request with other
// memory.
template <class E>
py::array_t<double> cmsd_tensor_kernel(const py::buffer_info& view, std::int64_t start_lag,
                                       std::int64_t stop_lag)
{
    check_pos_buffer(view, sizeof(E));
    const std::int64_t T = view.shape[0], N = view.shape[1];
    const std::int64_t stop = clamp_lag_range(start_lag, stop_lag, T);
    if (start_lag >= stop) return zero_rows(0);

    const std::int64_t n_lag = stop - start_lag;
    py::array_t<double> out = zero_rows(n_lag);
    double* rows = out.mutable_data();
    // Per-frame position sums, allocated (and freed) with the lock held.
    std::vector<double> sums(static_cast<std::size_t>(3 * T), 0.0);
    const char* p = static_cast<const char*>(view.ptr);
    {
        py::gil_scoped_release unlocked;
        detail::run_frame_sums<E>(p, T, N, sums.data());
        // Row r holds lag start_lag + r; the row of lag 0 stays zero.
        const std::int64_t first = std::max<std::int64_t>(start_lag, 1);
        detail::cmsd_rows(sums.data(), T, N, start_lag, first, stop, rows);
    }
    return out;
}

template <class E>
py::array_t<double> cmsd_t1_partial_sumpos_kernel(const py::buffer_info& view, std::int64_t start_t1,
                                                  std::int64_t stop_t1)
{
    check_sum_pos_buffer(view, sizeof(E));
    const std::int64_t T = view.shape[0];
    check_t1_range(start_t1, stop_t1, T);

    py::array_t<double> out = zero_rows(stop_t1);
    double* rows = out.mutable_data();
    const char* s = static_cast<const char*>(view.ptr);
    {
        py::gil_scoped_release unlocked;
        detail::run_t1_rows<E>(s, start_t1, stop_t1, rows);
        mirror_rows(rows, 1, stop_t1);
    }
    return out;
}

}  // namespace tovanel::colldisp

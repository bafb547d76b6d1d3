// MSD tensor kernels of single particles: normalised curves over a lag range and raw per-lag
// sums over a slice of later frames.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "msd_frame.hpp"
#include "tensor_acc.hpp"

namespace tovanel::disp {

namespace py = pybind11;

// The position data of one call: frame t starts at pos + t * 3N sizeof(E) and holds N packed
// triples of type E. The data may start at any address: no load assumes alignment (the lanes
// load four elements by memcpy, single elements go through load_as_double).

// Rows for lags [first, stop) of a (T, N, 3) position block, row r holding lag base + r;
// lag 0 is never passed here.
// Lags are taken kMaxLanes at a time: the origins all of them share run with every sum side by
// side, then the few origins that only the shorter lags have. Each sum still runs over origins
// in ascending order and, within an origin, over particles in ascending order.
template <class E>
[[gnu::always_inline]] inline void msd_rows(const char* pos, std::int64_t T, std::int64_t N,
                                             std::int64_t base, std::int64_t first,
                                             std::int64_t stop, double* rows)
{
    const std::int64_t frame = 3 * N * std::int64_t(sizeof(E));
    for (std::int64_t L0 = first; L0 < stop; L0 += lanes::kMaxLanes) {
        const int nb = int(std::min<std::int64_t>(lanes::kMaxLanes, stop - L0));
        tensor_acc acc[lanes::kMaxLanes];
        const char* earlier[1];
        const char* later[lanes::kMaxLanes];
        for (std::int64_t t0 = 0; t0 < T - L0; ++t0) {
            // Lag L0 + j has origins t0 < T - L0 - j.
            const int active = int(std::min<std::int64_t>(nb, T - L0 - t0));
            earlier[0] = pos + t0 * frame;
            for (int j = 0; j < active; ++j) later[j] = pos + (t0 + L0 + j) * frame;
            lanes::accumulate_n<E, true, false>(active, earlier, later, N, acc);
        }
        for (int j = 0; j < nb; ++j) {
            const std::int64_t L = L0 + j;
            const double w = 1.0 / (double(T - L) * double(N));
            store_sym_scaled(rows + 9 * (L - base), acc[j], w);
        }
    }
}

// Raw sums of the pairs (t0, t1), t1 in [start_t1, stop_t1), 0 <= t0 < t1, into row t1 - t0
// (upper triangle only). For each t1 the pairs are taken kMaxLanes origins at a time; each pair
// has its own fresh sums, and row L still receives its pairs in ascending t1.
template <class E>
[[gnu::always_inline]] inline void t1_partial_rows(const char* pos, std::int64_t N, std::int64_t start_t1,
                                                    std::int64_t stop_t1, double* rows)
{
    const std::int64_t frame = 3 * N * std::int64_t(sizeof(E));
    for (std::int64_t t1 = start_t1; t1 < stop_t1; ++t1) {
        const char* later[1] = {pos + t1 * frame};
        for (std::int64_t t0 = 0; t0 < t1; t0 += lanes::kMaxLanes) {
            const int nb = int(std::min<std::int64_t>(lanes::kMaxLanes, t1 - t0));
            tensor_acc acc[lanes::kMaxLanes];
            const char* earlier[lanes::kMaxLanes];
            for (int j = 0; j < nb; ++j) earlier[j] = pos + (t0 + j) * frame;
            lanes::accumulate_n<E, false, true>(nb, earlier, later, N, acc);
            for (int j = 0; j < nb; ++j) add_upper(rows + 9 * (t1 - t0 - j), acc[j]);
        }
    }
}

// The loop drivers, compiled per instruction set.
TOVANEL_LANE_CLONES static void msd_rows_f(const char* pos, std::int64_t T, std::int64_t N,
                                           std::int64_t base, std::int64_t first, std::int64_t stop,
                                           double* rows)
{
    msd_rows<float>(pos, T, N, base, first, stop, rows);
}
TOVANEL_LANE_CLONES static void msd_rows_d(const char* pos, std::int64_t T, std::int64_t N,
                                           std::int64_t base, std::int64_t first, std::int64_t stop,
                                           double* rows)
{
    msd_rows<double>(pos, T, N, base, first, stop, rows);
}
TOVANEL_LANE_CLONES static void t1_partial_rows_f(const char* pos, std::int64_t N, std::int64_t a,
                                                  std::int64_t b, double* rows)
{
    t1_partial_rows<float>(pos, N, a, b, rows);
}
TOVANEL_LANE_CLONES static void t1_partial_rows_d(const char* pos, std::int64_t N, std::int64_t a,
                                                  std::int64_t b, double* rows)
{
    t1_partial_rows<double>(pos, N, a, b, rows);
}
template <class E>
void run_msd_rows(const char* p, std::int64_t T, std::int64_t N, std::int64_t base, std::int64_t a,
                  std::int64_t b, double* r)
{
    if constexpr (std::is_same_v<E, float>) msd_rows_f(p, T, N, base, a, b, r);
    else msd_rows_d(p, T, N, base, a, b, r);
}
template <class E>
void run_t1_partial_rows(const char* p, std::int64_t N, std::int64_t a, std::int64_t b, double* r)
{
    if constexpr (std::is_same_v<E, float>) t1_partial_rows_f(p, N, a, b, r);
    else t1_partial_rows_d(p, N, a, b, r);
}

// The kernels check and read the one buffer view of `pos` that the bound function requested and
// chose the instance from: an exporter may answer a second request with other memory.
template <class E>
py::array_t<double> msd_tensor_kernel(const py::buffer_info& view, std::int64_t start_lag,
                                      std::int64_t stop_lag)
{
    check_pos_buffer(view, sizeof(E));
    const std::int64_t T = view.shape[0], N = view.shape[1];
    const std::int64_t stop = clamp_lag_range(start_lag, stop_lag, T);
    if (start_lag >= stop) return zero_rows(0);

    const std::int64_t n_lag = stop - start_lag;
    py::array_t<double> out = zero_rows(n_lag);
    double* rows = out.mutable_data();
    const char* p = static_cast<const char*>(view.ptr);
    {
        py::gil_scoped_release unlocked;
        // Row r holds lag start_lag + r; the row of lag 0 stays zero.
        const std::int64_t first = std::max<std::int64_t>(start_lag, 1);
        run_msd_rows<E>(p, T, N, start_lag, first, stop, rows);
    }
    return out;
}

template <class E>
py::array_t<double> msd_t1_partial_kernel(const py::buffer_info& view, std::int64_t start_t1,
                                          std::int64_t stop_t1)
{
    check_pos_buffer(view, sizeof(E));
    const std::int64_t T = view.shape[0], N = view.shape[1];
    check_t1_range(start_t1, stop_t1, T);

    py::array_t<double> out = zero_rows(stop_t1);
    double* rows = out.mutable_data();
    const char* p = static_cast<const char*>(view.ptr);
    {
        py::gil_scoped_release unlocked;
        run_t1_partial_rows<E>(p, N, start_t1, stop_t1, rows);
        mirror_rows(rows, 1, stop_t1);
    }
    return out;
}

}  // namespace tovanel::disp

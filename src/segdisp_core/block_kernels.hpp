// Block-averaged MSD and collective MSD tensors: one normalised symmetric 3x3 per (lag, block of
// time origins).
//
// Each (lag, block) tensor is six running sums over the pairs of the block, origins ascending and,
// within an origin, particles ascending, with no subtotals. Speed comes only from running two
// lags side by side in the two lanes of a vector of doubles: lane j of every vector is the same
// IEEE subtraction, product and sum as the scalar form for lag j.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "block_checks.hpp"
#include "tensor_acc.hpp"

namespace tovanel::segdisp {

namespace py = pybind11;

typedef double v2d __attribute__((vector_size(16)));

// One element of type E at p widened to double; p needs no alignment.
template <class E>
inline double load_coord(const char* p)
{
    E v;
    std::memcpy(&v, p, sizeof v);
    return double(v);
}

// The six sums of two lags, one per lane.
struct lag_pair_acc {
    v2d xx = {0.0, 0.0}, yy = {0.0, 0.0}, zz = {0.0, 0.0};
    v2d xy = {0.0, 0.0}, xz = {0.0, 0.0}, yz = {0.0, 0.0};
};

// Adds, for k = 0 .. n-1 in order, the products of d = a[k] - e[k] to lane 0 and of
// d = b[k] - e[k] to lane 1. e, a and b point at n packed (x, y, z) triples of type E.
template <class E>
inline void pair_step(const char* e, const char* a, const char* b, std::int64_t n, lag_pair_acc& acc)
{
    constexpr std::int64_t s = sizeof(E);
    v2d xx = acc.xx, yy = acc.yy, zz = acc.zz, xy = acc.xy, xz = acc.xz, yz = acc.yz;
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t o = 3 * s * k;
        const double ex = load_coord<E>(e + o), ey = load_coord<E>(e + o + s),
                     ez = load_coord<E>(e + o + 2 * s);
        const v2d dx = v2d{load_coord<E>(a + o), load_coord<E>(b + o)} - v2d{ex, ex};
        const v2d dy = v2d{load_coord<E>(a + o + s), load_coord<E>(b + o + s)} - v2d{ey, ey};
        const v2d dz = v2d{load_coord<E>(a + o + 2 * s), load_coord<E>(b + o + 2 * s)} - v2d{ez, ez};
        xx += dx * dx;
        yy += dy * dy;
        zz += dz * dz;
        xy += dx * dy;
        xz += dx * dz;
        yz += dy * dz;
    }
    acc.xx = xx;
    acc.yy = yy;
    acc.zz = zz;
    acc.xy = xy;
    acc.xz = xz;
    acc.yz = yz;
}

inline tensor_acc lane(const lag_pair_acc& p, int j)
{
    tensor_acc t;
    t.xx = p.xx[j];
    t.yy = p.yy[j];
    t.zz = p.zz[j];
    t.xy = p.xy[j];
    t.xz = p.xz[j];
    t.yz = p.yz[j];
    return t;
}

// Geometry of the frames the block loop reads: frame t starts at base + t * frame_bytes and
// holds n packed triples of type E.
struct frames {
    const char* base;
    std::int64_t frame_bytes;
    std::int64_t n;
};

// The block loop. Lags equal to 0 keep their zero rows and do not look at the blocks; any other
// lag meets every block, and an empty one is an error. Every t0 + L stays below T because the
// edges are at most T - max(lags). `out` is the zero-filled (n_lag, n_block, 3, 3) result.
template <class E>
void block_loop(const frames& f, const std::vector<std::int64_t>& lags, const edges_view& ev,
                double m, double* out)
{
    const std::int64_t n_lag = std::int64_t(lags.size());
    const std::int64_t n_block = ev.n_edges - 1;
    const std::int64_t* edge = ev.data();

    // Positions in `lags` of the non-zero lags, in order, padded to an even count by repeating
    // the last one (its second lane is computed and dropped).
    std::vector<std::int64_t> active;
    for (std::int64_t i = 0; i < n_lag; ++i)
        if (lags[std::size_t(i)] != 0) active.push_back(i);
    if (active.empty()) return;
    for (std::int64_t b = 0; b < n_block; ++b)
        if (edge[b + 1] - edge[b] <= 0) throw std::invalid_argument("empty block in edges");
    const std::size_t n_active = active.size();
    if (n_active % 2) active.push_back(active.back());
    const std::size_t n_pair = active.size() / 2;

    std::vector<lag_pair_acc> acc(n_pair);
    for (std::int64_t b = 0; b < n_block; ++b) {
        const std::int64_t lo = edge[b], hi = edge[b + 1];
        std::fill(acc.begin(), acc.end(), lag_pair_acc());
        // Origin by origin, every lag pair in turn: the origin frame stays in cache while each
        // pair runs its particles.
        for (std::int64_t t0 = lo; t0 < hi; ++t0) {
            const char* e = f.base + t0 * f.frame_bytes;
            for (std::size_t p = 0; p < n_pair; ++p) {
                const std::int64_t La = lags[std::size_t(active[2 * p])];
                const std::int64_t Lb = lags[std::size_t(active[2 * p + 1])];
                pair_step<E>(e, f.base + (t0 + La) * f.frame_bytes, f.base + (t0 + Lb) * f.frame_bytes,
                             f.n, acc[p]);
            }
        }
        const double w = 1.0 / (double(hi - lo) * m);
        for (std::size_t j = 0; j < n_active; ++j) {
            const std::int64_t i = active[j];
            store_sym_scaled(out + 9 * (i * n_block + b), lane(acc[j / 2], int(j % 2)), w);
        }
    }
}

// Zero-filled float64 array of shape (n_lag, n_block, 3, 3) and its data.
inline py::array_t<double> zero_result(std::int64_t n_lag, std::int64_t n_block, double*& data)
{
    py::array_t<double> out({py::ssize_t(n_lag), py::ssize_t(n_block), py::ssize_t(3), py::ssize_t(3)});
    data = out.mutable_data();
    std::fill_n(data, std::size_t(out.size()), 0.0);
    return out;
}

// `pos` and `lags` are the buffer views from which the instance was chosen: `pos` of format "f"
// (float) or "d" (double), `lags` of a packed signed integer type of sizeof(Lag) bytes.
template <class Coord, class Lag>
py::array_t<double> msd_block_tensor_kernel(const py::buffer_info& pos, const py::buffer_info& lags,
                                            const py::array& edges)
{
    check_pos_buffer(pos, sizeof(Coord));
    check_lags_buffer<Lag>(lags);
    const std::int64_t T = pos.shape[0], N = pos.shape[1];
    if (N < 1) throw std::invalid_argument("N must be positive");
    const std::int64_t n_lag = lags.shape[0];
    if (n_lag < 1) throw std::invalid_argument("lags must be non-empty");
    std::vector<std::int64_t> lag_values;
    const std::int64_t lag_max = scan_lags<Lag>(lags.ptr, n_lag, T, lag_values);
    const edges_view ev = read_edges(edges, T - lag_max);

    double* data = nullptr;
    py::array_t<double> out = zero_result(n_lag, ev.n_edges - 1, data);
    const frames f{static_cast<const char*>(pos.ptr), 3 * N * std::int64_t(sizeof(Coord)), N};
    {
        py::gil_scoped_release unlocked;
        block_loop<Coord>(f, lag_values, ev, double(N), data);
    }
    return out;
}

template <class Coord, class Lag>
py::array_t<double> cmsd_block_tensor_sumpos_kernel(const py::buffer_info& sum_pos, std::int64_t N_sel,
                                                    const py::buffer_info& lags, const py::array& edges)
{
    if (N_sel < 1) throw std::invalid_argument("N_sel must be positive");
    check_sum_pos_buffer(sum_pos, sizeof(Coord));
    check_lags_buffer<Lag>(lags);
    const std::int64_t T = sum_pos.shape[0];
    const std::int64_t n_lag = lags.shape[0];
    if (n_lag < 1) throw std::invalid_argument("lags must be non-empty");
    std::vector<std::int64_t> lag_values;
    const std::int64_t lag_max = scan_lags<Lag>(lags.ptr, n_lag, T, lag_values);
    const edges_view ev = read_edges(edges, T - lag_max);

    double* data = nullptr;
    py::array_t<double> out = zero_result(n_lag, ev.n_edges - 1, data);
    // The per-frame sums are frames of one triple each.
    const frames f{static_cast<const char*>(sum_pos.ptr), 3 * std::int64_t(sizeof(Coord)), 1};
    {
        py::gil_scoped_release unlocked;
        block_loop<Coord>(f, lag_values, ev, double(N_sel), data);
    }
    return out;
}

// S[t][c] = the sum over n = 0 .. N-1, in order and from 0.0, of pos[t][n][c]; two frames side
// by side, one per lane.
template <class E>
void frame_sums(const char* base, std::int64_t T, std::int64_t N, double* S)
{
    constexpr std::int64_t s = sizeof(E);
    const std::int64_t frame = 3 * N * s;
    std::int64_t t = 0;
    for (; t + 1 < T; t += 2) {
        const char* a = base + t * frame;
        const char* b = a + frame;
        v2d x = {0.0, 0.0}, y = {0.0, 0.0}, z = {0.0, 0.0};
        for (std::int64_t k = 0; k < N; ++k) {
            const std::int64_t o = 3 * s * k;
            x += v2d{load_coord<E>(a + o), load_coord<E>(b + o)};
            y += v2d{load_coord<E>(a + o + s), load_coord<E>(b + o + s)};
            z += v2d{load_coord<E>(a + o + 2 * s), load_coord<E>(b + o + 2 * s)};
        }
        double* r = S + 3 * t;
        r[0] = x[0];
        r[1] = y[0];
        r[2] = z[0];
        r[3] = x[1];
        r[4] = y[1];
        r[5] = z[1];
    }
    if (t < T) {
        const char* a = base + t * frame;
        double x = 0.0, y = 0.0, z = 0.0;
        for (std::int64_t k = 0; k < N; ++k) {
            const std::int64_t o = 3 * s * k;
            x += load_coord<E>(a + o);
            y += load_coord<E>(a + o + s);
            z += load_coord<E>(a + o + 2 * s);
        }
        S[3 * t] = x;
        S[3 * t + 1] = y;
        S[3 * t + 2] = z;
    }
}

// Forms the float64 per-frame sums of all particles and hands them to the position-sum kernel
// with N_sel = N. The lags are scanned and the edges read only after the sum pass.
template <class Coord, class Lag>
py::array_t<double> cmsd_block_tensor_kernel(const py::buffer_info& pos, const py::buffer_info& lags,
                                             const py::array& edges)
{
    check_pos_buffer(pos, sizeof(Coord));
    check_lags_buffer<Lag>(lags);
    const std::int64_t T = pos.shape[0], N = pos.shape[1];
    if (N < 1) throw std::invalid_argument("N must be positive");

    py::array_t<double> sum_pos({py::ssize_t(T), py::ssize_t(3)});
    const py::buffer_info sv = sum_pos.request(true);
    {
        py::gil_scoped_release unlocked;
        frame_sums<Coord>(static_cast<const char*>(pos.ptr), T, N, static_cast<double*>(sv.ptr));
    }
    return cmsd_block_tensor_sumpos_kernel<double, Lag>(sv, N, lags, edges);
}

}  // namespace tovanel::segdisp

// Block-averaged MSD and collective MSD tensors: one normalised symmetric 3x3 per (lag, block of
// time origins).
//
// Each (lag, block) tensor is six running sums over the pairs of the block, origins ascending and,
// within an origin, particles ascending, with no subtotals. Only independent sums run side by
// side: two lags in the two lanes of a vector of doubles (lane j of every vector is the same IEEE
// subtraction, product and sum as the scalar form for lag j), and, in the per-frame sums, four
// frames at a time.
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

// Asks for the cache line `off` bytes past p, which may lie beyond the arrays (a prefetch never
// faults); the address is formed in integer arithmetic.
template <int Locality>
inline void prefetch_at(const char* p, std::int64_t off)
{
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + std::uintptr_t(off)),
                       0, Locality);
}

// The six sums of two lags, one per lane.
struct lag_pair_acc {
    v2d xx = {0.0, 0.0}, yy = {0.0, 0.0}, zz = {0.0, 0.0};
    v2d xy = {0.0, 0.0}, xz = {0.0, 0.0}, yz = {0.0, 0.0};

    // d holds the displacements of the two lags, one per lane.
    void add(v2d dx, v2d dy, v2d dz)
    {
        xx += dx * dx;
        yy += dy * dy;
        zz += dz * dz;
        xy += dx * dy;
        xz += dx * dz;
        yz += dy * dz;
    }
};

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

// The n triples of type E at e, widened, each coordinate in both lanes: out[3k + c] = (v, v).
template <class E>
inline void broadcast_frame(const char* e, std::int64_t n, v2d* out)
{
    constexpr std::int64_t s = sizeof(E);
    for (std::int64_t i = 0; i < 3 * n; ++i) {
        const double v = load_coord<E>(e + i * s);
        out[i] = v2d{v, v};
    }
}

// Adds, for particles k = 0 .. n-1 in order, the products of d = a[k] - e[k] to lane 0 and of
// d = b[k] - e[k] to lane 1; e is the origin frame from broadcast_frame, a and b point at n
// packed triples of type E. The same particles `ahead` bytes further on (the frames of the next
// origin) are prefetched, one request per cache line.
template <class E>
inline void pair_step(const v2d* e, const char* a, const char* b, std::int64_t n, std::int64_t ahead,
                      lag_pair_acc& acc)
{
    constexpr std::int64_t s = sizeof(E);
    lag_pair_acc r = acc;
    for (std::int64_t k = 0; k < n; ++k) {
        const std::int64_t o = 3 * s * k;
        if ((o & 63) < 3 * s) {
            prefetch_at<2>(a, o + ahead);
            prefetch_at<2>(b, o + ahead);
        }
        const v2d* ek = e + 3 * k;
        r.add(v2d{load_coord<E>(a + o), load_coord<E>(b + o)} - ek[0],
              v2d{load_coord<E>(a + o + s), load_coord<E>(b + o + s)} - ek[1],
              v2d{load_coord<E>(a + o + 2 * s), load_coord<E>(b + o + 2 * s)} - ek[2]);
    }
    acc = r;
}

// D = S[t0 + L] - S[t0] for t0 = lo .. hi-1 in order, one triple per frame of `fb` bytes:
// P pairs of lags (L[2p] in lane 0, L[2p + 1] in lane 1) run together.
template <class E, int P>
inline void series_step(const char* base, std::int64_t fb, std::int64_t lo, std::int64_t hi,
                        const std::int64_t* L, lag_pair_acc* acc)
{
    constexpr std::int64_t s = sizeof(E);
    lag_pair_acc r[P];
    for (int p = 0; p < P; ++p) r[p] = acc[p];
    for (std::int64_t t0 = lo; t0 < hi; ++t0) {
        const char* e = base + t0 * fb;
        const double ex = load_coord<E>(e), ey = load_coord<E>(e + s), ez = load_coord<E>(e + 2 * s);
        for (int p = 0; p < P; ++p) {
            const char* a = base + (t0 + L[2 * p]) * fb;
            const char* b = base + (t0 + L[2 * p + 1]) * fb;
            r[p].add(v2d{load_coord<E>(a), load_coord<E>(b)} - v2d{ex, ex},
                     v2d{load_coord<E>(a + s), load_coord<E>(b + s)} - v2d{ey, ey},
                     v2d{load_coord<E>(a + 2 * s), load_coord<E>(b + 2 * s)} - v2d{ez, ez});
        }
    }
    for (int p = 0; p < P; ++p) acc[p] = r[p];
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
// edges are at most T - max(lags). `out` is the zero-filled (n_lag, n_block, 3, 3) result and
// m the particle count of the weight 1 / (n_b * m).
template <class E>
void block_loop(const frames& f, const std::vector<std::int64_t>& lags, const edges_view& ev,
                double m, double* out)
{
    const std::int64_t n_lag = std::int64_t(lags.size());
    const std::int64_t n_block = ev.n_edges - 1;
    const std::int64_t* edge = ev.data();

    // Positions in `lags` of the non-zero lags, in order; their values, padded to an even count
    // by repeating the last one (its second lane is computed and dropped).
    std::vector<std::int64_t> active, L;
    for (std::int64_t i = 0; i < n_lag; ++i)
        if (lags[std::size_t(i)] != 0) active.push_back(i);
    if (active.empty()) return;
    for (std::int64_t b = 0; b < n_block; ++b)
        if (edge[b + 1] - edge[b] <= 0) throw std::invalid_argument("empty block in edges");
    for (std::int64_t i : active) L.push_back(lags[std::size_t(i)]);
    if (L.size() % 2) L.push_back(L.back());
    const std::size_t n_pair = L.size() / 2;

    std::vector<lag_pair_acc> acc(n_pair);
    std::vector<v2d> origin;
    if (f.n > 1) origin.resize(std::size_t(3 * f.n));
    for (std::int64_t b = 0; b < n_block; ++b) {
        const std::int64_t lo = edge[b], hi = edge[b + 1];
        std::fill(acc.begin(), acc.end(), lag_pair_acc());
        if (f.n > 1) {
            // Origin by origin, every lag pair in turn: the origin frame, widened and
            // broadcast once, serves them all.
            for (std::int64_t t0 = lo; t0 < hi; ++t0) {
                const char* e = f.base + t0 * f.frame_bytes;
                broadcast_frame<E>(e, f.n, origin.data());
                for (std::size_t p = 0; p < n_pair; ++p)
                    pair_step<E>(origin.data(), e + L[2 * p] * f.frame_bytes,
                                 e + L[2 * p + 1] * f.frame_bytes, f.n, f.frame_bytes, acc[p]);
            }
        } else {
            // One triple per frame: every pair of lags runs along the origins of the block,
            // two pairs at a time.
            std::size_t p = 0;
            for (; p + 1 < n_pair; p += 2)
                series_step<E, 2>(f.base, f.frame_bytes, lo, hi, &L[2 * p], &acc[p]);
            if (p < n_pair) series_step<E, 1>(f.base, f.frame_bytes, lo, hi, &L[2 * p], &acc[p]);
        }
        const double w = 1.0 / (double(hi - lo) * m);
        for (std::size_t j = 0; j < active.size(); ++j)
            store_sym_scaled(out + 9 * (active[j] * n_block + b), lane(acc[j / 2], int(j % 2)), w);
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

// `pos` and `lags` are the buffer views from which the instance was chosen: `pos` of element
// type float ("f") or double ("d"), `lags` of a packed signed integer type of sizeof(Lag) bytes.
// Either may lie at any address.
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

// S[t][c] = the sum over n = 0 .. N-1, in order and from 0.0, of pos[t][n][c]: F frames side by
// side, two per vector.
template <class E, int F>
inline void frame_sums_n(const char* a, std::int64_t frame, std::int64_t N, double* S)
{
    constexpr std::int64_t s = sizeof(E);
    constexpr int V = (F + 1) / 2;
    v2d x[V], y[V], z[V];
    for (int j = 0; j < V; ++j) x[j] = y[j] = z[j] = v2d{0.0, 0.0};
    for (std::int64_t k = 0; k < N; ++k) {
        const std::int64_t o = 3 * s * k;
        if ((o & 63) < 3 * s)
            for (int f = 0; f < F; ++f) prefetch_at<3>(a, (F + f) * frame + o);
        for (int j = 0; j < V; ++j) {
            const char* p = a + 2 * j * frame + o;
            const char* q = 2 * j + 1 < F ? p + frame : p;
            x[j] += v2d{load_coord<E>(p), load_coord<E>(q)};
            y[j] += v2d{load_coord<E>(p + s), load_coord<E>(q + s)};
            z[j] += v2d{load_coord<E>(p + 2 * s), load_coord<E>(q + 2 * s)};
        }
    }
    for (int f = 0; f < F; ++f) {
        S[3 * f] = x[f / 2][f % 2];
        S[3 * f + 1] = y[f / 2][f % 2];
        S[3 * f + 2] = z[f / 2][f % 2];
    }
}

template <class E>
void frame_sums(const char* base, std::int64_t T, std::int64_t N, double* S)
{
    const std::int64_t frame = 3 * N * std::int64_t(sizeof(E));
    std::int64_t t = 0;
    for (; t + 4 <= T; t += 4) frame_sums_n<E, 4>(base + t * frame, frame, N, S + 3 * t);
    for (; t < T; ++t) frame_sums_n<E, 1>(base + t * frame, frame, N, S + 3 * t);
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

// Self and distinct Van Hove histograms per lag over a slice of later frames, with their
// normalisers. The interpreter lock is held for the whole call.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vhf_geometry.hpp"
#include "vhf_grid.hpp"

namespace tovanel::vanhove {

namespace py = pybind11;

// C order and natural alignment: an array that has neither is copied, so that no element is ever
// read through a misaligned pointer.
template <class E>
using c_array = py::array_t<E, py::array::c_style | py::array::forcecast |
                                   py::detail::npy_api::NPY_ARRAY_ALIGNED_>;

// The binning rule of both parts: counted only when 0 <= d2 < rmax2 and the bin index
// trunc(sqrt(d2) * inv_dr) is below nbins. A negative d2 (rounding in a quadratic form) or a
// NaN is not counted, and no index is formed unless it fits the histogram.
struct binning {
    double rmax2;
    double inv_dr;
    double nbins;

    void add(double* row, double d2) const
    {
        if (!(d2 >= 0.0 && d2 < rmax2)) return;
        count(row, d2);
    }

    // d2 already known to be in [0, rmax2).
    void count(double* row, double d2) const
    {
        const double p = std::sqrt(d2) * inv_dr;
        if (p < nbins) row[static_cast<std::int32_t>(p)] += 1.0;
    }
};

// Metric, image counts and inverse of one cell for the projection. n_img_fits[k] is false when
// the count of axis k does not fit 32 bits; n_img[k] is then 0 and must not be scanned.
struct frame_geometry {
    metric3 m3{};
    metric2 m2{};
    metric1 m1{};
    std::int32_t n_img[3] = {0, 0, 0};
    bool n_img_fits[3] = {true, true, true};
    double inv[9] = {};
    bool inv_ok = false;
};

inline frame_geometry make_geometry(const double* H, const proj_mode& pm, double r_max)
{
    frame_geometry g;
    const std::int32_t* ax = pm.axes;
    if (pm.proj_dim == 3) {
        g.m3 = make_metric3(H, ax[0], ax[1], ax[2]);
        for (int k = 0; k < 3; ++k)
            g.n_img[k] = image_count(g.m3.recip_norm[k], r_max, g.n_img_fits[k]);
    } else if (pm.proj_dim == 2) {
        g.m2 = make_metric2(H, ax[0], ax[1]);
        for (int k = 0; k < 2; ++k)
            g.n_img[k] = image_count(g.m2.recip_norm[k], r_max, g.n_img_fits[k]);
    } else {
        g.m1 = make_metric1(H, ax[0]);
        g.n_img[0] = image_count(g.m1.recip_norm, r_max, g.n_img_fits[0]);
    }
    try {
        invert3x3(H, g.inv);
        g.inv_ok = true;
    } catch (...) {
        g.inv_ok = false;
    }
    return g;
}

// vol for three axes, |a x b| of the two rows for two, the length of the row for one.
inline double proj_measure(const double* H, const proj_mode& pm, double vol)
{
    if (pm.proj_dim == 3) return vol;
    const double* a = H + 3 * pm.axes[0];
    if (pm.proj_dim == 2) {
        const double* b = H + 3 * pm.axes[1];
        const double cx = a[1] * b[2] - a[2] * b[1];
        const double cy = a[2] * b[0] - a[0] * b[2];
        const double cz = a[0] * b[1] - a[1] * b[0];
        return std::sqrt((cx * cx + cy * cy) + cz * cz);
    }
    return std::sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]);
}

// ---- Image shifts of the distinct part ---------------------------------------------------
//
// The minimum image is the smallest quadratic form over a window of shifts, and only a value
// below rmax2 is ever used. A shift whose difference on some axis exceeds X_k, slightly more
// than sqrt(rmax2 * g_inv[k][k]), cannot give a form below rmax2: in exact arithmetic
// e_k^2 <= g_inv[k][k] * e^T g e for a positive definite g, and the factor 1.001 covers the
// rounding of the form and of g_inv many times over for the metrics accepted by
// prune_allowed(). Skipping such shifts leaves every counted minimum bit for bit as the full
// scan gives it. Other metrics (extreme shapes or magnitudes) are scanned in full.

inline bool in_scale(double g) { return g >= 1e-100 && g <= 1e100; }

inline bool cutoff_in_scale(double rmax2) { return rmax2 >= 1e-280 && rmax2 <= 1e280; }

// The scaled determinant det(g) / (g00 g11 g22) is the squared volume of the cell of unit
// rows: at least 1e-6 keeps the rounding of the cofactors far below the margin.
inline bool prune_allowed(const metric3& m, double rmax2)
{
    const auto& g = m.g_mat;
    for (int k = 0; k < 3; ++k) {
        if (!in_scale(g[k][k]) || !(m.g_inv[k][k] > 0.0) || !std::isfinite(m.g_inv[k][k]))
            return false;
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(g[k][j])) return false;
    }
    double c[6];
    const double det = metric3_cofactors(g, c);
    return det / ((g[0][0] * g[1][1]) * g[2][2]) >= 1e-6 && cutoff_in_scale(rmax2);
}

inline bool prune_allowed(const metric2& m, double rmax2)
{
    const auto& g = m.g_mat;
    for (int k = 0; k < 2; ++k)
        if (!in_scale(g[k][k]) || !(m.g_inv[k][k] > 0.0) || !std::isfinite(m.g_inv[k][k]))
            return false;
    if (!std::isfinite(g[0][1])) return false;
    const double det = g[0][0] * g[1][1] - g[0][1] * g[0][1];
    return det / (g[0][0] * g[1][1]) >= 1e-6 && cutoff_in_scale(rmax2);
}

inline bool prune_allowed(const metric1& m, double rmax2)
{
    return in_scale(m.g_mat) && m.g_inv > 0.0 && std::isfinite(m.g_inv) && cutoff_in_scale(rmax2);
}

// Everything the distinct scan of one frame t1 needs about its images.
template <int D>
struct image_plan {
    const frame_geometry* geom = nullptr;
    bool periodic[D] = {};
    std::int32_t n_img[D] = {};
    double g[D][D] = {};
    bool prune = false;
    double X[D] = {};
    // With prune: each axis has at most one shift that can pass its bound, -rint(d) on an axis
    // that shifts (periodic with n_img >= 1, where X_k < 0.5 is required) and 0 on the others.
    bool single = false;
    bool shifts[D] = {};
};

template <int D>
inline image_plan<D> make_plan(const frame_geometry& geom, const bool* periodic, double rmax2)
{
    image_plan<D> p;
    p.geom = &geom;
    double ginv[D];
    if constexpr (D == 3) {
        for (int i = 0; i < 3; ++i) {
            ginv[i] = geom.m3.g_inv[i][i];
            for (int j = 0; j < 3; ++j) p.g[i][j] = geom.m3.g_mat[i][j];
        }
        p.prune = prune_allowed(geom.m3, rmax2);
    } else if constexpr (D == 2) {
        for (int i = 0; i < 2; ++i) {
            ginv[i] = geom.m2.g_inv[i][i];
            for (int j = 0; j < 2; ++j) p.g[i][j] = geom.m2.g_mat[i][j];
        }
        p.prune = prune_allowed(geom.m2, rmax2);
    } else {
        ginv[0] = geom.m1.g_inv;
        p.g[0][0] = geom.m1.g_mat;
        p.prune = prune_allowed(geom.m1, rmax2);
    }
    p.single = p.prune;
    for (int k = 0; k < D; ++k) {
        p.periodic[k] = periodic[k];
        p.n_img[k] = geom.n_img[k];
        p.shifts[k] = periodic[k] && geom.n_img[k] >= 1;
        if (p.prune) {
            p.X[k] = std::sqrt(rmax2 * ginv[k]) * 1.001;
            if (p.shifts[k] && !(p.X[k] < 0.5)) p.single = false;
        }
    }
    return p;
}

// The shifts m of one axis whose difference e = m + d passes the bound X, within the axis's
// window: the run m0 .. m1 (empty when m0 > m1). double(m) + d is exact in m and rounds
// monotonically, so the passing shifts are contiguous and the run is found from its two ends
// without storing them. An axis without shifts has m = 0 alone.
struct shift_run {
    std::int64_t m0, m1;
};

inline bool shift_passes(double d, std::int64_t m, double X)
{
    return std::fabs(double(m) + d) <= X;
}

inline shift_run axis_shifts(double d, bool shifts, std::int32_t n, double X)
{
    shift_run r{0, 0};
    if (shifts) {
        // One shift of margin on each side of the bound; the test decides.
        r.m0 = std::int64_t(std::max(-double(n), std::floor(-X - d) - 1.0));
        r.m1 = std::int64_t(std::min(double(n), std::ceil(X - d) + 1.0));
    }
    while (r.m0 <= r.m1 && !shift_passes(d, r.m0, X)) ++r.m0;
    while (r.m1 > r.m0 && !shift_passes(d, r.m1, X)) --r.m1;
    return r;
}

// The minimum image of d over the shifts that pass the bounds (several per axis allowed),
// shifts ascending on each axis, axis 0 outermost.
template <int D>
inline double pruned_mic(const image_plan<D>& p, const double* d)
{
    shift_run r[D];
    for (int k = 0; k < D; ++k) {
        if (std::isnan(d[k])) return std::numeric_limits<double>::infinity();
        r[k] = axis_shifts(d[k], p.shifts[k], p.n_img[k], p.X[k]);
        if (r[k].m0 > r[k].m1) return std::numeric_limits<double>::infinity();
    }
    const auto& g = p.g;
    double best = std::numeric_limits<double>::infinity();
    if constexpr (D == 3) {
        for (std::int64_t m0 = r[0].m0; m0 <= r[0].m1; ++m0) {
            const double e0 = double(m0) + d[0];
            for (std::int64_t m1 = r[1].m0; m1 <= r[1].m1; ++m1) {
                const double e1 = double(m1) + d[1];
                const double p0 = g[0][0] * e0 + g[0][1] * e1;
                const double p1 = g[1][0] * e0 + g[1][1] * e1;
                const double p2 = g[2][0] * e0 + g[2][1] * e1;
                for (std::int64_t m2 = r[2].m0; m2 <= r[2].m1; ++m2) {
                    const double e2 = double(m2) + d[2];
                    const double q = ((p0 + g[0][2] * e2) * e0 + (p1 + g[1][2] * e2) * e1) +
                                     (p2 + g[2][2] * e2) * e2;
                    if (q < best) best = q;
                }
            }
        }
    } else if constexpr (D == 2) {
        for (std::int64_t m0 = r[0].m0; m0 <= r[0].m1; ++m0) {
            const double e0 = double(m0) + d[0];
            for (std::int64_t m1 = r[1].m0; m1 <= r[1].m1; ++m1) {
                const double q = quad2(g, e0, double(m1) + d[1]);
                if (q < best) best = q;
            }
        }
    } else {
        for (std::int64_t m = r[0].m0; m <= r[0].m1; ++m) {
            const double q = quad1(g[0][0], double(m) + d[0]);
            if (q < best) best = q;
        }
    }
    return best;
}

// The full window of shifts.
template <int D>
inline double full_mic(const image_plan<D>& p, const double* d)
{
    if constexpr (D == 3)
        return mic_dist2(d, p.periodic, p.n_img, p.geom->m3);
    else if constexpr (D == 2)
        return mic_dist2_2(d, p.periodic, p.n_img, p.geom->m2);
    else
        return mic_dist2(d[0], p.periodic[0], p.n_img[0], p.geom->m1);
}

// ---- The single-shift scan, two pairs at a time -----------------------------------------
//
// In the single-shift case the one shift of a shifting axis is m = -rint(d): d lies in (-1, 1)
// and X_k < 0.5, so every other shift leaves |m + d| >= 0.5. With M = 1.5 * 2^52, M - (d + M)
// is exactly -rint(d) (round to nearest even), and e = d + m is the difference the window scan
// forms for that shift; an axis without shifts keeps m = +0.

typedef double v2d __attribute__((vector_size(16)));
typedef long long v2l __attribute__((vector_size(16)));

inline v2d load2(const double* p)
{
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline v2d splat2(double x) { return v2d{x, x}; }

// Bit l set when lane l is all ones.
#if defined(__SSE2__)
inline int lane_bits(v2l m) { return _mm_movemask_pd((__m128d)m); }
#else
inline int lane_bits(v2l m) { return int(m[0] & 1) | int(m[1] & 2); }
#endif

template <int D>
struct lane_plan {
    v2l shift_bits[D];  // all ones on an axis with shifts, zero on the others
    v2d X[D];
    v2d g[D][D];
    v2d rmax2;

    explicit lane_plan(const image_plan<D>& p, const binning& bins)
    {
        for (int k = 0; k < D; ++k) {
            const long long b = p.shifts[k] ? -1LL : 0LL;
            shift_bits[k] = v2l{b, b};
            X[k] = splat2(p.X[k]);
            for (int j = 0; j < D; ++j) g[k][j] = splat2(p.g[k][j]);
        }
        rmax2 = splat2(bins.rmax2);
    }
};

// Distinct scan state of one frame t1: its image plan, set B packed by grid cell, the grid.
template <int D>
struct distinct_frame {
    image_plan<D> plan;
    const packed_b* b = nullptr;
    std::int32_t n_cells[D] = {};
    std::int32_t reach[D] = {};
    binning bins{};
    bool same = false;
};

// Entries [j0, j1) of the packed set against the A particle i at wrapped coordinates a.
template <int D>
inline void scan_single(const distinct_frame<D>& f, const lane_plan<D>& L, std::int64_t j0,
                        std::int64_t j1, const double* a, std::int64_t i, double* row)
{
    const v2d magic = splat2(6755399441055744.0);
    const v2l abs_bits = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    const v2d zero = splat2(0.0);
    v2d av[D];
    for (int k = 0; k < D; ++k) av[k] = splat2(a[k]);
    const double* w[D];
    for (int k = 0; k < D; ++k) w[k] = f.b->w[k].data();
    for (std::int64_t j = j0; j < j1; j += 2) {
        v2d e[D];
        v2l ok = {-1LL, -1LL};
        for (int k = 0; k < D; ++k) {
            const v2d d = load2(w[k] + j) - av[k];
            const v2d m = (v2d)((v2l)(magic - (d + magic)) & L.shift_bits[k]);
            e[k] = d + m;
            ok &= (v2d)((v2l)e[k] & abs_bits) <= L.X[k];
        }
        v2d q;
        if constexpr (D == 3) {
            const v2d r0 = (L.g[0][0] * e[0] + L.g[0][1] * e[1]) + L.g[0][2] * e[2];
            const v2d r1 = (L.g[1][0] * e[0] + L.g[1][1] * e[1]) + L.g[1][2] * e[2];
            const v2d r2 = (L.g[2][0] * e[0] + L.g[2][1] * e[1]) + L.g[2][2] * e[2];
            q = (r0 * e[0] + r1 * e[1]) + r2 * e[2];
        } else if constexpr (D == 2) {
            q = e[0] * (L.g[0][0] * e[0] + L.g[0][1] * e[1]) +
                e[1] * (L.g[1][0] * e[0] + L.g[1][1] * e[1]);
        } else {
            q = (L.g[0][0] * e[0]) * e[0];
        }
        int bits = lane_bits(ok & (q >= zero) & (q < L.rmax2));
        if (j1 - j < 2) bits &= 1;
        if (!bits) continue;
        for (int l = 0; l < 2; ++l) {
            if (!(bits >> l & 1)) continue;
            if (f.same && f.b->idx[std::size_t(j + l)] == i) continue;
            f.bins.count(row, q[l]);
        }
    }
}

// The same entries through the window scan, pruned or in full.
template <int D>
inline void scan_window(const distinct_frame<D>& f, std::int64_t j0, std::int64_t j1,
                        const double* a, std::int64_t i, double* row)
{
    for (std::int64_t j = j0; j < j1; ++j) {
        if (f.same && f.b->idx[std::size_t(j)] == i) continue;
        double d[D];
        for (int k = 0; k < D; ++k) d[k] = f.b->w[k][std::size_t(j)] - a[k];
        const double d2 = f.plan.prune ? pruned_mic(f.plan, d) : full_mic(f.plan, d);
        f.bins.add(row, d2);
    }
}

// Splits the cells lo .. hi (inclusive, any integers) of an axis of n cells into ascending
// ranges [r0, r1) of [0, n), periodic (taken modulo n, each cell once) or clipped.
inline int cell_ranges(std::int64_t lo, std::int64_t hi, std::int64_t n, bool periodic,
                       std::int64_t (*runs)[2])
{
    if (periodic) {
        if (hi - lo + 1 >= n) {
            runs[0][0] = 0;
            runs[0][1] = n;
            return 1;
        }
        if (lo < 0) {
            runs[0][0] = 0;
            runs[0][1] = hi + 1;
            runs[1][0] = lo + n;
            runs[1][1] = n;
            return 2;
        }
        if (hi >= n) {
            runs[0][0] = 0;
            runs[0][1] = hi + 1 - n;
            runs[1][0] = lo;
            runs[1][1] = n;
            return 2;
        }
    }
    runs[0][0] = std::max<std::int64_t>(lo, 0);
    runs[0][1] = std::min<std::int64_t>(hi + 1, n);
    return runs[0][1] > runs[0][0] ? 1 : 0;
}

// The cells of the grid scan on one axis: c - reach .. c + reach around the A particle's cell.
inline int axis_runs(std::int32_t c, std::int32_t n, std::int32_t reach, bool periodic,
                     std::int64_t (*runs)[2])
{
    return cell_ranges(std::int64_t(c) - reach, std::int64_t(c) + reach, n, periodic, runs);
}

// In the single-shift case, the cells of that window that can hold a partner at all. A counted
// partner has |m + w - a| <= X on the axis, so its cell index plus n m lies within
// floor(n a - R) .. floor(n a + R) for R = n X plus a margin that covers the rounding of n a,
// n w and the differences (n < 2^31). The grid's own window contains these cells, since
// n X <= 1.0011 and reach >= 2: the cells skipped hold no pair that could be counted.
inline int axis_runs_near(double a, std::int32_t n, double X, bool periodic,
                          std::int64_t (*runs)[2])
{
    const double P = double(n) * a, R = double(n) * X + 1e-4;
    if (!(2.0 * R + 1.0 < double(n))) return cell_ranges(0, n - 1, n, true, runs);
    // |P| <= n and R < n / 2 here: both bounds are far inside 64 bits.
    return cell_ranges(std::int64_t(std::floor(P - R)), std::int64_t(std::floor(P + R)), n,
                       periodic, runs);
}

// Every candidate of the A particle i at a: the B particles of the grid cells around its own,
// each once, visited as contiguous runs of the packed set.
template <int D, bool Single>
inline void scan_particle(const distinct_frame<D>& f, const lane_plan<D>& L, const double* a,
                          std::int64_t i, double* row)
{
    std::int64_t pend0 = 0, pend1 = 0;
    auto visit = [&](std::int64_t s, std::int64_t e) {
        if (s == pend1) {
            pend1 = e;
            return;
        }
        if (pend1 > pend0) {
            if constexpr (Single)
                scan_single(f, L, pend0, pend1, a, i, row);
            else
                scan_window(f, pend0, pend1, a, i, row);
        }
        pend0 = s;
        pend1 = e;
    };
    const std::int64_t* start = f.b->start.data();
    if constexpr (D == 1) {
        visit(start[0], start[1]);
    } else {
        std::int64_t runs[D][2][2];
        int nr[D];
        for (int k = 0; k < D; ++k) {
            if constexpr (Single)
                nr[k] = axis_runs_near(a[k], f.n_cells[k], f.plan.X[k], f.plan.periodic[k],
                                       runs[k]);
            else
                nr[k] = axis_runs(cell_of(a[k], f.n_cells[k]), f.n_cells[k], f.reach[k],
                                  f.plan.periodic[k], runs[k]);
        }
        for (int r0 = 0; r0 < nr[0]; ++r0)
            for (std::int64_t x = runs[0][r0][0]; x < runs[0][r0][1]; ++x)
                for (int r1 = 0; r1 < nr[1]; ++r1) {
                    if constexpr (D == 2) {
                        const std::int64_t base = x * f.n_cells[1];
                        visit(start[base + runs[1][r1][0]], start[base + runs[1][r1][1]]);
                    } else {
                        for (std::int64_t y = runs[1][r1][0]; y < runs[1][r1][1]; ++y) {
                            const std::int64_t base = (x * f.n_cells[1] + y) * f.n_cells[2];
                            for (int r2 = 0; r2 < nr[2]; ++r2)
                                visit(start[base + runs[2][r2][0]], start[base + runs[2][r2][1]]);
                        }
                    }
                }
    }
    visit(-1, -1);  // flushes the last run
}

// One frame pair (t0, t1) of the distinct part: every A particle of frame t0, carried into the
// cell of frame t1 by M (or used as stored when the cell is static), against set B of t1.
template <int D, bool Single, class P>
inline void distinct_pairs(const distinct_frame<D>& f, const lane_plan<D>& L, const proj_mode& pm,
                           const P* sA, std::int64_t NA, const double* M, double* row)
{
    for (std::int64_t i = 0; i < NA; ++i) {
        const P* s = sA + 3 * i;
        double a[D];
        bool nan = false;
        for (int k = 0; k < D; ++k) {
            const int ax = pm.axes[k];
            double u;
            if (M)
                u = (double(s[0]) * M[ax] + double(s[1]) * M[3 + ax]) + double(s[2]) * M[6 + ax];
            else
                u = double(s[ax]);
            a[k] = wrap_unit(u);
            nan = nan || std::isnan(a[k]);
        }
        // A NaN coordinate makes every difference NaN: no candidate of it can be counted.
        if (nan) continue;
        scan_particle<D, Single>(f, L, a, i, row);
    }
}

// One frame pair of the self part: displacements of the A particles between t0 and t1.
template <class P>
inline void self_pairs(const P* u0, const P* u1, std::int64_t NA, const proj_mode& pm,
                       const frame_geometry& g, const binning& bins, double* row)
{
    const bool full = pm.proj_dim == 3 || !g.inv_ok;
    const double* I = g.inv;
    const int k0 = pm.axes[0], k1 = pm.axes[1];
    for (std::int64_t i = 0; i < NA; ++i) {
        const double D0 = double(u1[3 * i]) - double(u0[3 * i]);
        const double D1 = double(u1[3 * i + 1]) - double(u0[3 * i + 1]);
        const double D2 = double(u1[3 * i + 2]) - double(u0[3 * i + 2]);
        double d2;
        if (full) {
            d2 = (D0 * D0 + D1 * D1) + D2 * D2;
        } else {
            const double a = (D0 * I[k0] + D1 * I[3 + k0]) + D2 * I[6 + k0];
            if (pm.proj_dim == 2) {
                const double b = (D0 * I[k1] + D1 * I[3 + k1]) + D2 * I[6 + k1];
                d2 = quad2(g.m2.g_mat, a, b);
            } else {
                d2 = quad1(g.m1.g_mat, a);
            }
        }
        bins.add(row, d2);
    }
}

// Scratch of the distinct part, kept for the whole call and rebuilt in place at every t1.
struct distinct_scratch {
    std::vector<double> w[3];  // wrapped B coordinates of the projected axes
    cell_grid<3> grid3;
    cell_grid<2> grid2;
    packed_b packed;
};

// All lags of the frame t1 for a projection of D axes: set B of t1 wrapped, binned and packed
// once, then every frame pair (t1 - lag, t1), lag = 0 .. t1.
template <int D, class P>
void distinct_frame_lags(distinct_scratch& sc, const frame_geometry& geom, const bool* periodic,
                         const proj_mode& pm, const binning& bins, double r_max, bool same,
                         bool cell_static, const P* A, const P* B, const double* C,
                         std::int64_t NA, std::int32_t nb, std::int64_t t1, double rho,
                         double* hist, std::int64_t nbins, double* norm)
{
    const P* b1 = B + t1 * std::int64_t(nb) * 3;
    for (int k = 0; k < D; ++k) {
        const int ax = pm.axes[k];
        sc.w[k].resize(std::size_t(nb));
        for (std::int32_t j = 0; j < nb; ++j)
            sc.w[k][std::size_t(j)] = wrap_unit(double(b1[3 * std::int64_t(j) + ax]));
    }
    const double* w[3] = {sc.w[0].data(), sc.w[1].data(), sc.w[2].data()};

    distinct_frame<D> f;
    f.plan = make_plan<D>(geom, periodic, bins.rmax2);
    f.b = &sc.packed;
    f.bins = bins;
    f.same = same;
    if constexpr (D == 3) {
        build_cell_grid3(sc.grid3, w[0], w[1], w[2], nb, geom.m3, r_max);
        pack_grid(sc.grid3, w, nb, sc.packed);
        for (int k = 0; k < 3; ++k) {
            f.n_cells[k] = sc.grid3.n_cells[k];
            f.reach[k] = sc.grid3.reach[k];
        }
    } else if constexpr (D == 2) {
        build_cell_grid2(sc.grid2, w[0], w[1], nb, geom.m2, r_max);
        pack_grid(sc.grid2, w, nb, sc.packed);
        for (int k = 0; k < 2; ++k) {
            f.n_cells[k] = sc.grid2.n_cells[k];
            f.reach[k] = sc.grid2.reach[k];
        }
    } else {
        pack_all(w[0], nb, sc.packed);
    }
    const lane_plan<D> L(f.plan, bins);

    for (std::int64_t lag = 0; lag <= t1; ++lag) {
        const std::int64_t t0 = t1 - lag;
        norm[lag] += double(NA) * rho;
        // H(t0) H(t1)^-1 carries scaled coordinates of the cell of t0 into the cell of t1.
        double M[9];
        const double* Mp = nullptr;
        if (!cell_static) {
            mat3_mul(C + 9 * t0, geom.inv, M);
            Mp = M;
        }
        const P* sA = A + t0 * NA * 3;
        double* row = hist + lag * nbins;
        if (f.plan.single)
            distinct_pairs<D, true>(f, L, pm, sA, NA, Mp, row);
        else
            distinct_pairs<D, false>(f, L, pm, sA, NA, Mp, row);
    }
}

inline py::array_t<double> zeros(std::int64_t rows, std::int64_t cols, bool two_d)
{
    py::array_t<double> out = two_d ? py::array_t<double>({py::ssize_t(rows), py::ssize_t(cols)})
                                    : py::array_t<double>(py::ssize_t(rows));
    std::fill_n(out.mutable_data(), out.size(), 0.0);
    return out;
}

template <class P>
py::tuple vhf_kernel(c_array<P> posA_unwrap, c_array<P> posA, c_array<P> posB, c_array<double> cell,
                     c_array<bool> pbc, c_array<double> vol, bool periodic_all, bool cell_static,
                     bool same, std::int64_t start_t1, std::int64_t stop_t1, double r_max,
                     double dr, std::int32_t nbins, std::int32_t mode_int, bool self_part,
                     bool distinct_part)
{
    // Dimension tests of the element views, in argument order.
    (void)posA_unwrap.template unchecked<3>();
    (void)posA.template unchecked<3>();
    (void)posB.template unchecked<3>();
    (void)cell.template unchecked<3>();
    (void)pbc.template unchecked<2>();
    (void)vol.template unchecked<1>();

    const std::int64_t T = posA.shape(0), NA = posA.shape(1), NB64 = posB.shape(1);
    if (NB64 > 2147483647) throw std::invalid_argument("size exceeds int range");
    if (posA_unwrap.shape(0) != T || posA_unwrap.shape(1) != NA || posA_unwrap.shape(2) != 3)
        throw std::invalid_argument("posA_unwrap must have shape (T, NA, 3) matching posA.");
    if (posA.shape(2) != 3 || posB.shape(2) != 3 || posB.shape(0) != T)
        throw std::invalid_argument("posA/posB must have shape (T, N, 3) of scaled coordinates.");
    if (cell.shape(0) != T || cell.shape(1) != 3 || cell.shape(2) != 3)
        throw std::invalid_argument("cell must have shape (T, 3, 3).");
    if (pbc.shape(0) != T || pbc.shape(1) != 3)
        throw std::invalid_argument("pbc must have shape (T, 3).");
    if (vol.shape(0) != T) throw std::invalid_argument("vol must have shape (T,).");
    if (start_t1 < 0 || stop_t1 > T || start_t1 > stop_t1)
        throw std::invalid_argument("Invalid [start_t1, stop_t1) slice.");
    if (nbins <= 0 || !(dr > 0.0) || !(r_max > 0.0))
        throw std::invalid_argument("nbins, dr, r_max must be positive.");
    const proj_mode pm = make_proj_mode(mode_int);
    const std::int32_t NB = static_cast<std::int32_t>(NB64);

    const binning bins{r_max * r_max, 1.0 / dr, double(nbins)};
    py::array_t<double> hist_self = zeros(stop_t1, nbins, true);
    py::array_t<double> hist_distinct = zeros(stop_t1, nbins, true);
    py::array_t<double> norm_self = zeros(stop_t1, 0, false);
    py::array_t<double> norm_distinct = zeros(stop_t1, 0, false);
    double* hs = hist_self.mutable_data();
    double* hd = hist_distinct.mutable_data();
    double* ns = norm_self.mutable_data();
    double* nd = norm_distinct.mutable_data();

    const P* U = posA_unwrap.data();
    const P* A = posA.data();
    const P* B = posB.data();
    const double* C = cell.data();
    // The flags are read as bytes: a bool array may hold any non-zero byte, which means periodic.
    const unsigned char* F = reinterpret_cast<const unsigned char*>(pbc.data());
    const double* V = vol.data();

    frame_geometry fixed;
    if (cell_static && stop_t1 > 0) fixed = make_geometry(C, pm, r_max);

    distinct_scratch scratch;
    for (std::int64_t t1 = start_t1; t1 < stop_t1; ++t1) {
        const double* H = C + 9 * t1;
        bool periodic[3] = {false, false, false};
        for (int k = 0; k < pm.proj_dim; ++k) periodic[k] = periodic_all || F[3 * t1 + pm.axes[k]] != 0;
        const frame_geometry geom = cell_static ? fixed : make_geometry(H, pm, r_max);
        // Without a static cell, a frame whose cell has no inverse adds nothing to the distinct
        // part, normaliser included.
        const bool distinct_here = distinct_part && (cell_static || geom.inv_ok);
        // Only the distinct scan of a periodic axis uses the image count: there a count beyond
        // 32 bits fails the call. The self part and the other axes run with any r_max.
        if (distinct_here)
            for (int k = 0; k < pm.proj_dim; ++k)
                if (periodic[k] && !geom.n_img_fits[k])
                    throw std::runtime_error("n_img: image count exceeds int range");

        if (self_part) {
            const P* u1 = U + t1 * NA * 3;
            for (std::int64_t lag = 0; lag <= t1; ++lag) {
                ns[lag] += 1.0;
                self_pairs(U + (t1 - lag) * NA * 3, u1, NA, pm, geom, bins, hs + lag * nbins);
            }
        }
        if (!distinct_here) continue;
        const double measure = proj_measure(H, pm, V[t1]);
        const std::int64_t cnt = (same && NB > 0) ? std::int64_t(NB) - 1 : std::int64_t(NB);
        const double rho = (measure > 0.0 && cnt > 0) ? double(cnt) / measure : 0.0;
        if (pm.proj_dim == 3)
            distinct_frame_lags<3>(scratch, geom, periodic, pm, bins, r_max, same, cell_static, A, B,
                                   C, NA, NB, t1, rho, hd, nbins, nd);
        else if (pm.proj_dim == 2)
            distinct_frame_lags<2>(scratch, geom, periodic, pm, bins, r_max, same, cell_static, A, B,
                                   C, NA, NB, t1, rho, hd, nbins, nd);
        else
            distinct_frame_lags<1>(scratch, geom, periodic, pm, bins, r_max, same, cell_static, A, B,
                                   C, NA, NB, t1, rho, hd, nbins, nd);
    }
    return py::make_tuple(hist_self, hist_distinct, norm_self, norm_distinct);
}

}  // namespace tovanel::vanhove

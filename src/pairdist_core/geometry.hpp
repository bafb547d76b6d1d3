// Projection geometry of the pair-distance histogram: projection modes, cell metrics of the
// projected lattice rows, shell measures, image counts and the minimum-image squared distance.
//
// Positions are fractional coordinates along the cell rows; the squared length of a fractional
// difference d on the projected axes is d^T g_mat d. Everything here is a pure function of its
// arguments and free of Python, so that it can also be exercised from plain C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "cell_metric.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovanel::pairdist {

// The rows of the cell used by a projection, in order; entries beyond proj_dim stay 0.
struct proj_mode {
    std::int32_t proj_dim = 0;
    std::int32_t axes[3] = {0, 0, 0};
};

inline proj_mode make_proj_mode(std::int32_t mode_int)
{
    proj_mode p{};
    switch (mode_int) {
    case 1: p.proj_dim = 3; p.axes[0] = 0; p.axes[1] = 1; p.axes[2] = 2; break;  // xyz
    case 2: p.proj_dim = 2; p.axes[0] = 0; p.axes[1] = 1; break;                 // xy
    case 3: p.proj_dim = 2; p.axes[0] = 0; p.axes[1] = 2; break;                 // xz
    case 4: p.proj_dim = 2; p.axes[0] = 1; p.axes[1] = 2; break;                 // yz
    case 5: p.proj_dim = 1; p.axes[0] = 0; break;                                // x
    case 6: p.proj_dim = 1; p.axes[0] = 1; break;                                // y
    case 7: p.proj_dim = 1; p.axes[0] = 2; break;                                // z
    default: throw std::runtime_error("mode_int must be in {1..7}.");
    }
    return p;
}

// A cell matrix of one frame, row-major: row r is lattice vector r in Cartesian units.
struct cell3 {
    double m[9];
    const double* row(std::int32_t r) const { return m + 3 * r; }
};

inline double dot3(const double* u, const double* v)
{
    return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2];
}

inline double norm3(double x, double y, double z)
{
    return std::sqrt((x * x + y * y) + z * z);
}

// Index k of every metric record means projected axis k, that is cell row axes[k].
using tovanel::metric1;
using tovanel::metric2;
using tovanel::metric3;

inline metric3 make_metric3(const cell3& cell, const std::int32_t axes[3])
{
    const double* r[3] = {cell.row(axes[0]), cell.row(axes[1]), cell.row(axes[2])};
    metric3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) m.g_mat[i][j] = m.g_mat[j][i] = dot3(r[i], r[j]);
    const double g00 = m.g_mat[0][0], g01 = m.g_mat[0][1], g02 = m.g_mat[0][2];
    const double g11 = m.g_mat[1][1], g12 = m.g_mat[1][2], g22 = m.g_mat[2][2];
    const double c00 = g11 * g22 - g12 * g12;
    const double c01 = g12 * g02 - g01 * g22;
    const double c02 = g01 * g12 - g11 * g02;
    const double c11 = g00 * g22 - g02 * g02;
    const double c12 = g01 * g02 - g00 * g12;
    const double c22 = g00 * g11 - g01 * g01;
    const double det = (g00 * c00 + g01 * c01) + g02 * c02;
    if (!(det > 0)) throw std::runtime_error("Bad cell metric det<=0.");
    const double inv = 1.0 / det;
    m.g_inv[0][0] = c00 * inv;
    m.g_inv[0][1] = m.g_inv[1][0] = c01 * inv;
    m.g_inv[0][2] = m.g_inv[2][0] = c02 * inv;
    m.g_inv[1][1] = c11 * inv;
    m.g_inv[1][2] = m.g_inv[2][1] = c12 * inv;
    m.g_inv[2][2] = c22 * inv;
    // Length of the dual vector of each row, formed as a vector rather than from g_inv[k][k].
    for (int k = 0; k < 3; ++k) {
        double v[3];
        for (int c = 0; c < 3; ++c)
            v[c] = (m.g_inv[k][0] * r[0][c] + m.g_inv[k][1] * r[1][c]) + m.g_inv[k][2] * r[2][c];
        m.recip_norm[k] = norm3(v[0], v[1], v[2]);
    }
    return m;
}

inline metric2 make_metric2(const cell3& cell, std::int32_t row_i, std::int32_t row_j)
{
    const double* a = cell.row(row_i);
    const double* b = cell.row(row_j);
    metric2 m{};
    const double g00 = dot3(a, a), g01 = dot3(a, b), g11 = dot3(b, b);
    m.g_mat[0][0] = g00;
    m.g_mat[0][1] = m.g_mat[1][0] = g01;
    m.g_mat[1][1] = g11;
    const double det = g00 * g11 - g01 * g01;
    if (!(det > 0)) throw std::runtime_error("Bad 2D metric det<=0.");
    const double inv = 1.0 / det;
    m.g_inv[0][0] = g11 * inv;
    m.g_inv[0][1] = m.g_inv[1][0] = (-g01) * inv;
    m.g_inv[1][1] = g00 * inv;
    for (int k = 0; k < 2; ++k) {
        double v[3];
        for (int c = 0; c < 3; ++c) v[c] = m.g_inv[k][0] * a[c] + m.g_inv[k][1] * b[c];
        m.recip_norm[k] = norm3(v[0], v[1], v[2]);
    }
    return m;
}

inline metric1 make_metric1(const cell3& cell, std::int32_t row_i)
{
    const double* a = cell.row(row_i);
    const double g = dot3(a, a);
    if (!(g > 0)) throw std::runtime_error("Bad 1D metric <=0.");
    return metric1{g, 1.0 / g, 1.0 / std::sqrt(g)};
}

// |a x b| of rows i and j; the caller tests the result.
inline double plane_area(const cell3& cell, std::int32_t row_i, std::int32_t row_j)
{
    const double* a = cell.row(row_i);
    const double* b = cell.row(row_j);
    const double cx = a[1] * b[2] - a[2] * b[1];
    const double cy = a[2] * b[0] - a[0] * b[2];
    const double cz = a[0] * b[1] - a[1] * b[0];
    return norm3(cx, cy, cz);
}

inline double row_length(const cell3& cell, std::int32_t row_i)
{
    const double* a = cell.row(row_i);
    return norm3(a[0], a[1], a[2]);
}

// Measure of each distance shell [k dr, (k+1) dr): a spherical shell, an annulus, or the two
// intervals on either side of a point.
inline void shell_measure(std::vector<double>& out, std::int32_t nbins, double dr, std::int32_t proj_dim)
{
    out.assign(std::size_t(nbins), 0.0);
    for (std::int32_t k = 0; k < nbins; ++k) {
        const double lo = double(k) * dr;
        const double hi = double(k + 1) * dr;
        if (proj_dim == 3)
            out[std::size_t(k)] = ((hi * hi) * hi - (lo * lo) * lo) * 4.1887902047863905;
        else if (proj_dim == 2)
            out[std::size_t(k)] = (hi * hi - lo * lo) * 3.141592653589793;
        else
            out[std::size_t(k)] = dr + dr;
    }
}

constexpr const char* kImageCountError = "r_max_eff + skin too large for the cell (image count out of range).";

// Half-width of the image scan on one axis: ceil(R * recip_norm + 1). A count that is not finite
// or does not fit 32 bits (a cutoff or skin far beyond the cell) is never converted: `fits` is
// cleared and 0 returned. Such a count fails the call only where a periodic axis scans its
// images; an axis that is not periodic never reads it.
inline std::int32_t image_count(double r_list, double recip_norm, bool& fits)
{
    const double v = std::ceil(r_list * recip_norm + 1.0);
    fits = v >= -2147483648.0 && v <= 2147483647.0;
    return fits ? std::int32_t(v) : 0;
}

// ---------------------------------------------------------------------------------------------
// Minimum image, exhaustive form: the smallest quadratic form over every shift of the window,
// axis 0 outermost, each axis ascending. Start value 1e300; a strict comparison, so NaN never
// wins. d is never wrapped first.

inline double mic_dist2_1d(double d, double g, bool periodic, std::int32_t n_img)
{
    if (!periodic) return (d * d) * g;
    double best = 1e300;
    for (std::int64_t m = -std::int64_t(n_img); m <= std::int64_t(n_img); ++m) {
        const double e = d - double(m);
        const double q = (e * e) * g;
        if (q < best) best = q;
    }
    return best;
}

inline double mic_dist2_2d(const double d[2], const metric2& mt, const bool periodic[2],
                           const std::int32_t n_img[2])
{
    const std::int64_t n0 = periodic[0] ? n_img[0] : 0, n1 = periodic[1] ? n_img[1] : 0;
    const double g00 = mt.g_mat[0][0], g01 = mt.g_mat[0][1], g11 = mt.g_mat[1][1];
    double best = 1e300;
    for (std::int64_t m0 = -n0; m0 <= n0; ++m0) {
        const double e0 = d[0] - double(m0);
        const double t0 = (e0 * e0) * g00;
        for (std::int64_t m1 = -n1; m1 <= n1; ++m1) {
            const double e1 = d[1] - double(m1);
            const double q = (t0 + ((e0 + e0) * e1) * g01) + (e1 * e1) * g11;
            if (q < best) best = q;
        }
    }
    return best;
}

inline double mic_dist2_3d(const double d[3], const metric3& mt, const bool periodic[3],
                           const std::int32_t n_img[3])
{
    const std::int64_t n0 = periodic[0] ? n_img[0] : 0, n1 = periodic[1] ? n_img[1] : 0,
                       n2 = periodic[2] ? n_img[2] : 0;
    const double g00 = mt.g_mat[0][0], g11 = mt.g_mat[1][1], g22 = mt.g_mat[2][2];
    const double g01 = mt.g_mat[0][1], g02 = mt.g_mat[0][2], g12 = mt.g_mat[1][2];
    double best = 1e300;
    for (std::int64_t m0 = -n0; m0 <= n0; ++m0) {
        const double e0 = d[0] - double(m0);
        const double t0 = (e0 * e0) * g00;
        for (std::int64_t m1 = -n1; m1 <= n1; ++m1) {
            const double e1 = d[1] - double(m1);
            const double t01 = t0 + (e1 * e1) * g11;
            const double x01 = ((e0 + e0) * e1) * g01;
            for (std::int64_t m2 = -n2; m2 <= n2; ++m2) {
                const double e2 = d[2] - double(m2);
                const double q = (((t01 + (e2 * e2) * g22) + x01) + ((e0 + e0) * e2) * g02) +
                                 ((e1 + e1) * e2) * g12;
                if (q < best) best = q;
            }
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------
// Minimum image with the provably useless shifts skipped. The minimum over a fixed set does not
// depend on the order of visits, so visiting the nearest shift first and skipping every shift
// whose quadratic form must exceed the best so far returns the same double as the exhaustive
// scan.
//
// The skip test rests on q(e) >= e_k^2 / g_inv[k][k] for every axis k (the smallest value of the
// form once e_k is fixed). It is applied as T = (e_k*e_k) * rho_c[k] > bound, where
// rho_c[k] = (1 / g_inv[k][k]) * (1 - margin). The margin covers the rounding of the computed
// form (at most a few ulps times kappa, the bound on its cancellation) and the error of g_inv
// itself (growing with kappa^3 for a nearly flat cell); a cell too skewed for any useful margin
// keeps the exhaustive scan. T must also exceed 1e-250, so that underflow never matters.
//
// The `below` forms take a threshold thr and return the exact minimum whenever it is <= thr, and
// otherwise some value > thr: skipping against min(best, thr) never drops a shift whose form is
// at most thr.

struct scan_bounds {
    double rho_c[3] = {0.0, 0.0, 0.0};
    bool prune = false;
};

constexpr double kSkipFloor = 1e-250;

inline bool finite_positive(double x) { return std::isfinite(x) && x > 0.0; }

inline scan_bounds make_scan_bounds(const double* g_diag, const double* g_off, int n_off,
                                    const double* g_inv_diag, int dim)
{
    scan_bounds sb;
    double kappa = 0.0;
    for (int k = 0; k < dim; ++k) {
        if (!finite_positive(g_diag[k]) || !finite_positive(g_inv_diag[k])) return sb;
        kappa += g_diag[k] * g_inv_diag[k];
    }
    for (int k = 0; k < n_off; ++k)
        if (!std::isfinite(g_off[k])) return sb;
    kappa *= double(dim);
    if (!(kappa <= 1e4)) return sb;
    const double margin = 1e-5 + 1e-13 * kappa * kappa * kappa;
    if (!(margin < 0.5)) return sb;
    for (int k = 0; k < dim; ++k) {
        const double rho = 1.0 / g_inv_diag[k];
        if (!finite_positive(rho)) return sb;
        sb.rho_c[k] = rho * (1.0 - margin);
    }
    sb.prune = true;
    return sb;
}

inline scan_bounds make_scan_bounds(const metric3& m)
{
    const double gd[3] = {m.g_mat[0][0], m.g_mat[1][1], m.g_mat[2][2]};
    const double go[3] = {m.g_mat[0][1], m.g_mat[0][2], m.g_mat[1][2]};
    const double gi[3] = {m.g_inv[0][0], m.g_inv[1][1], m.g_inv[2][2]};
    return make_scan_bounds(gd, go, 3, gi, 3);
}

inline scan_bounds make_scan_bounds(const metric2& m)
{
    const double gd[2] = {m.g_mat[0][0], m.g_mat[1][1]};
    const double go[1] = {m.g_mat[0][1]};
    const double gi[2] = {m.g_inv[0][0], m.g_inv[1][1]};
    return make_scan_bounds(gd, go, 1, gi, 2);
}

namespace scan {

// 1.5 * 2^52: (x + kRound) - kRound is x rounded to the nearest integer for |x| < 2^51.
constexpr double kRound = 6755399441055744.0;
constexpr double kRoundSafe = 1125899906842624.0;  // 2^50

// The shift in [lo, hi] (lo <= hi) that minimises |fl(d - m)|; d finite. The nearest integer,
// clamped to the window: |fl(d - m)| grows with |d - m|.
inline std::int64_t nearest(double d, std::int64_t lo, std::int64_t hi)
{
    if (std::fabs(d) < kRoundSafe) {
        double r = (d + kRound) - kRound;
        if (r < double(lo)) r = double(lo);
        if (r > double(hi)) r = double(hi);
        return std::int64_t(r);
    }
    const double f = std::floor(d);
    if (f < double(lo)) return lo;
    if (f >= double(hi)) return hi;
    const std::int64_t m = std::int64_t(f);
    const double e0 = d - double(m), e1 = d - double(m + 1);
    return std::fabs(e1) < std::fabs(e0) ? m + 1 : m;
}

// Visits the shifts of [lo, hi] from m0 upwards, then from m0 - 1 downwards, calling
// visit(e, e*e) for every shift not skipped. A skipped shift ends its direction once the
// difference has passed zero: further on, |e| and with it T only grow, and the bound only falls.
template <class Bound, class Visit>
inline void axis(double d, std::int64_t lo, std::int64_t hi, std::int64_t m0, double rho_c,
                 const Bound& bound, const Visit& visit)
{
    for (std::int64_t m = m0; m <= hi; ++m) {
        const double e = d - double(m);
        const double ee = e * e;
        const double t = ee * rho_c;
        if (t > bound() && t > kSkipFloor) {
            if (e <= 0.0) break;
            continue;
        }
        visit(e, ee);
    }
    for (std::int64_t m = m0 - 1; m >= lo; --m) {
        const double e = d - double(m);
        const double ee = e * e;
        const double t = ee * rho_c;
        if (t > bound() && t > kSkipFloor) {
            if (e >= 0.0) break;
            continue;
        }
        visit(e, ee);
    }
}

}  // namespace scan

// 1D: with g > 0 finite, q = fl(fl(e*e)*g) grows with |fl(d - m)|, so the nearest shift of the
// window is the minimum.
inline double mic_dist2_1d_fast(double d, double g, bool periodic, std::int32_t n_img)
{
    if (!periodic) return (d * d) * g;
    if (n_img < 0) return 1e300;
    // Every form is then infinite or NaN, and none replaces the start value.
    if (!std::isfinite(d) || !std::isfinite(g)) return 1e300;
    const std::int64_t m = scan::nearest(d, -std::int64_t(n_img), std::int64_t(n_img));
    const double e = d - double(m);
    const double q = (e * e) * g;
    return q < 1e300 ? q : 1e300;
}

namespace scan {

// Packed upper triangle of g_mat in the order the quadratic form reads it.
template <int D>
struct form_coeffs;

template <>
struct form_coeffs<2> {
    double g00, g01, g11;
    explicit form_coeffs(const metric2& m) : g00(m.g_mat[0][0]), g01(m.g_mat[0][1]), g11(m.g_mat[1][1]) {}
    double q(const double* e) const { return ((e[0] * e[0]) * g00 + ((e[0] + e[0]) * e[1]) * g01) + (e[1] * e[1]) * g11; }
};

template <>
struct form_coeffs<3> {
    double g00, g11, g22, g01, g02, g12;
    explicit form_coeffs(const metric3& m)
        : g00(m.g_mat[0][0]), g11(m.g_mat[1][1]), g22(m.g_mat[2][2]), g01(m.g_mat[0][1]), g02(m.g_mat[0][2]),
          g12(m.g_mat[1][2])
    {
    }
    double q(const double* e) const
    {
        return (((((e[0] * e[0]) * g00 + (e[1] * e[1]) * g11) + (e[2] * e[2]) * g22) + ((e[0] + e[0]) * e[1]) * g01) +
                ((e[0] + e[0]) * e[2]) * g02) +
               ((e[1] + e[1]) * e[2]) * g12;
    }
};

// The nearest shift of the window [-w_k, w_k] on every axis (w_k >= 0 as a double, 0 on an axis
// that is not periodic), in branch-free form. Sets q to min(form at that shift, 1e300), r to the
// shift, and returns true when every other shift fails the skip test against min(q, thr): each of
// them differs from it on some axis, where |e| is at least that of the next shift up or down. q is
// then the result of the scan. Needs |d_k| < 2^50 (false otherwise, and for NaN).
template <int D>
inline bool nearest_settles(const double* d, const form_coeffs<D>& fc, const double* w, const double* rho_c,
                            double thr, double& q, double* r)
{
    double e[D];
    bool in_range = true;
    for (int k = 0; k < D; ++k) {
        double m = (d[k] + kRound) - kRound;
        m = m < -w[k] ? -w[k] : m;
        m = m > w[k] ? w[k] : m;
        r[k] = m;
        e[k] = d[k] - m;
        in_range = in_range & (std::fabs(d[k]) < kRoundSafe);
    }
    const double q0 = fc.q(e);
    q = q0 < 1e300 ? q0 : 1e300;
    const double bound = q < thr ? q : thr;
    const double cap = bound > kSkipFloor ? bound : kSkipFloor;
    bool settled = in_range;
    for (int k = 0; k < D; ++k) {
        const double eu = d[k] - (r[k] + 1.0), ed = d[k] - (r[k] - 1.0);
        const bool up_fails = !(r[k] < w[k]) | ((eu * eu) * rho_c[k] > cap);
        const bool down_fails = !(r[k] > -w[k]) | ((ed * ed) * rho_c[k] > cap);
        settled = settled & up_fails & down_fails;
    }
    return settled;
}

// nearest_settles for two differences at a time (GCC vector extensions: SSE2 on x86-64, NEON on
// aarch64); every lane performs the scalar operations above, in the same order, and selects are
// bitwise.
namespace lanes2 {

typedef double v2d __attribute__((vector_size(16)));
typedef long long v2l __attribute__((vector_size(16)));

inline v2d splat(double x) { return v2d{x, x}; }

// x clamped to [lo, hi] (lo <= hi, x not NaN).
inline v2d clamp(v2d x, v2d lo, v2d hi)
{
#if defined(__SSE2__)
    return (v2d)_mm_min_pd(_mm_max_pd((__m128d)x, (__m128d)lo), (__m128d)hi);
#else
    x = x < lo ? lo : x;
    return x > hi ? hi : x;
#endif
}

inline v2d select(v2l mask, v2d a, v2d b) { return (v2d)(((v2l)a & mask) | ((v2l)b & ~mask)); }

template <int D>
inline v2d form(const form_coeffs<D>& fc, const v2d* e)
{
    if constexpr (D == 2) {
        return ((e[0] * e[0]) * fc.g00 + ((e[0] + e[0]) * e[1]) * fc.g01) + (e[1] * e[1]) * fc.g11;
    } else {
        return (((((e[0] * e[0]) * fc.g00 + (e[1] * e[1]) * fc.g11) + (e[2] * e[2]) * fc.g22) +
                 ((e[0] + e[0]) * e[1]) * fc.g01) +
                ((e[0] + e[0]) * e[2]) * fc.g02) +
               ((e[1] + e[1]) * e[2]) * fc.g12;
    }
}

// n differences dk[k][p] (the buffers hold an even number of entries beyond n): q[p] the form at
// the nearest shift capped at 1e300, settled[p] non-zero when that settles the scan against thr.
template <int D>
inline void nearest_settles_batch(double* const* dk, int n, const form_coeffs<D>& fc, const double* w,
                                  const double* rho_c, double thr, double* q, long long* settled)
{
    const v2d round = splat(kRound), safe = splat(kRoundSafe), one = splat(1.0), big = splat(1e300),
              floor_ = splat(kSkipFloor), vthr = splat(thr);
    v2d hi[D], lo[D], rc[D];
    for (int k = 0; k < D; ++k) {
        hi[k] = splat(w[k]);
        lo[k] = -hi[k];
        rc[k] = splat(rho_c[k]);
    }
    for (int p = 0; p < n; p += 2) {
        v2d d[D], e[D], r[D];
        v2l ok = {-1, -1};
        for (int k = 0; k < D; ++k) {
            std::memcpy(&d[k], dk[k] + p, sizeof(v2d));
            v2d m = (d[k] + round) - round;
            m = select(m < lo[k], lo[k], m);
            m = select(m > hi[k], hi[k], m);
            r[k] = m;
            e[k] = d[k] - m;
            ok &= (d[k] < safe) & (d[k] > -safe);
        }
        const v2d q0 = form<D>(fc, e);
        const v2d qc = select(q0 < big, q0, big);
        const v2d bound = select(qc < vthr, qc, vthr);
        const v2d cap = select(bound > floor_, bound, floor_);
        for (int k = 0; k < D; ++k) {
            const v2d eu = d[k] - (r[k] + one), ed = d[k] - (r[k] - one);
            ok &= ~(r[k] < hi[k]) | ((eu * eu) * rc[k] > cap);
            ok &= ~(r[k] > lo[k]) | ((ed * ed) * rc[k] > cap);
        }
        std::memcpy(q + p, &qc, sizeof(v2d));
        std::memcpy(settled + p, &ok, sizeof(v2l));
    }
}

// A diagonal metric (every off-diagonal entry exactly zero, the diagonal finite and positive)
// makes the form a sum of one term per axis, each growing with |e_k|, while the cross terms add
// exact zeros to a sum that is never negative: the nearest shift of the window on every axis is
// then the minimum of the whole scan, and the form without its cross terms is the same double.
template <int D>
inline bool rectangular(const form_coeffs<D>& fc, const double* w)
{
    const auto pos = [](double g) { return std::isfinite(g) && g > 0.0; };
    bool ok = pos(fc.g00) && pos(fc.g11) && fc.g01 == 0.0;
    if constexpr (D == 3) ok = ok && pos(fc.g22) && fc.g02 == 0.0 && fc.g12 == 0.0;
    for (int k = 0; k < D; ++k) ok = ok && w[k] >= 0.0;
    return ok;
}

// The scan of a rectangular form for two differences per axis at a time: the nearest shift of
// the window on every axis, the form without its cross terms, capped at 1e300. Every |d| below
// 2^50.
template <int D>
struct rect_form {
    v2d round, big, hi[D], lo[D], g[D];

    rect_form(const form_coeffs<D>& fc, const double* w) : round(splat(kRound)), big(splat(1e300))
    {
        for (int k = 0; k < D; ++k) {
            hi[k] = splat(w[k]);
            lo[k] = -hi[k];
        }
        g[0] = splat(fc.g00);
        g[1] = splat(fc.g11);
        if constexpr (D == 3) g[2] = splat(fc.g22);
    }

    v2d operator()(const v2d* d) const
    {
        v2d t[D];
        for (int k = 0; k < D; ++k) {
            const v2d e = d[k] - clamp((d[k] + round) - round, lo[k], hi[k]);
            t[k] = (e * e) * g[k];
        }
        v2d q = t[0] + t[1];
        if constexpr (D == 3) q = q + t[2];
        return select(q < big, q, big);
    }
};

// rect_form for n differences dk[k][p] (the buffers hold an even number of entries beyond n):
// q[p] the minimum over the window.
template <int D>
inline void rectangular_batch(double* const* dk, int n, const form_coeffs<D>& fc, const double* w, double* q)
{
    const rect_form<D> form(fc, w);
    for (int p = 0; p < n; p += 2) {
        v2d d[D];
        for (int k = 0; k < D; ++k) std::memcpy(&d[k], dk[k] + p, sizeof(v2d));
        const v2d s = form(d);
        std::memcpy(q + p, &s, sizeof s);
    }
}

// rect_form over contiguous candidates: the coordinates c[k][s] for s in [s0, s1) against the
// point a, d_k = c[k][s] - a[k]. Writes s to out[m], m + 1, .. for every candidate whose minimum
// image lies below thr, except the one with index[s] = self, and returns the new m. c and index
// hold one entry beyond s1, out two beyond the last one kept.
template <int D>
inline std::int32_t rectangular_run(const double* const* c, const std::int32_t* index, std::int64_t s0,
                                    std::int64_t s1, const double* a, const form_coeffs<D>& fc, const double* w,
                                    double thr, std::int32_t self, std::int32_t* out, std::int32_t m)
{
    const rect_form<D> form(fc, w);
    v2d va[D];
    for (int k = 0; k < D; ++k) va[k] = splat(a[k]);
    for (std::int64_t s = s0; s < s1; s += 2) {
        v2d d[D];
        for (int k = 0; k < D; ++k) {
            std::memcpy(&d[k], c[k] + s, sizeof(v2d));
            d[k] = d[k] - va[k];
        }
        const v2d q = form(d);
        out[m] = std::int32_t(s);
        m += (q[0] < thr) & (index[s] != self);
        out[m] = std::int32_t(s + 1);
        m += (q[1] < thr) & (index[s + 1] != self) & (s + 1 < s1);
    }
    return m;
}

// Correctly rounded square root per lane.
inline v2d sqrt(v2d x)
{
#if defined(__SSE2__)
    return (v2d)_mm_sqrt_pd((__m128d)x);
#else
    return v2d{std::sqrt(x[0]), std::sqrt(x[1])};
#endif
}

// Per lane: floor(sqrt(d2) / dr) for 0 <= d2 < r2 when below nbins, else nbins (the slot of the
// pairs that are not counted).
struct bin_lanes {
    v2d vr2, vdr, zero, top;

    bin_lanes(double r2, double dr, std::int32_t nbins)
        : vr2(splat(r2)), vdr(splat(dr)), zero(splat(0.0)), top(splat(double(nbins)))
    {
    }

    // As a double that converts exactly by truncation: x = sqrt(d2) / dr is not negative where
    // d2 is counted, so floor(x) < nbins exactly when x < nbins, and then truncation is floor.
    v2d operator()(v2d d2) const
    {
        const v2l in = (d2 < vr2) & (d2 >= zero);
        const v2d x = sqrt(select(in, d2, zero)) / vdr;
        return select(in & (x < top), x, top);
    }
};

// bin[p] of q[p] by bin_lanes; q holds an even number of entries beyond n.
inline void bins(const double* q, int n, double r2, double dr, std::int32_t nbins, std::int32_t* bin)
{
    const bin_lanes bl(r2, dr, nbins);
    for (int p = 0; p < n; p += 2) {
        v2d d2;
        std::memcpy(&d2, q + p, sizeof d2);
        const v2d b = bl(d2);
        bin[p] = std::int32_t(b[0]);
        bin[p + 1] = std::int32_t(b[1]);
    }
}

}  // namespace lanes2

// The scan over the whole window with skipping, after the nearest shift did not settle it.
template <int D>
inline double skipping_scan(const double* d, const form_coeffs<D>& fc, const std::int64_t* n, const double* rho_c,
                            double thr)
{
    std::int64_t lo[D], hi[D], m0[D];
    for (int k = 0; k < D; ++k) {
        hi[k] = n[k];
        lo[k] = -n[k];
        m0[k] = nearest(d[k], lo[k], hi[k]);
    }
    // No shift can pass when one axis alone fails at its nearest shift.
    const double cap = thr < 1e300 ? thr : 1e300;
    for (int k = 0; k < D; ++k) {
        const double e = d[k] - double(m0[k]);
        const double t = (e * e) * rho_c[k];
        if (t > cap && t > kSkipFloor) return 1e300;
    }
    double best = 1e300;
    const auto bound = [&]() { return best < thr ? best : thr; };
    if constexpr (D == 2) {
        axis(d[0], lo[0], hi[0], m0[0], rho_c[0], bound, [&](double e0, double ee0) {
            const double t0 = ee0 * fc.g00;
            const double e0x2 = e0 + e0;
            axis(d[1], lo[1], hi[1], m0[1], rho_c[1], bound, [&](double e1, double ee1) {
                const double q = (t0 + (e0x2 * e1) * fc.g01) + ee1 * fc.g11;
                if (q < best) best = q;
            });
        });
    } else {
        axis(d[0], lo[0], hi[0], m0[0], rho_c[0], bound, [&](double e0, double ee0) {
            const double t0 = ee0 * fc.g00;
            const double e0x2 = e0 + e0;
            axis(d[1], lo[1], hi[1], m0[1], rho_c[1], bound, [&](double e1, double ee1) {
                const double t01 = t0 + ee1 * fc.g11;
                const double x01 = (e0x2 * e1) * fc.g01;
                const double e1x2 = e1 + e1;
                axis(d[2], lo[2], hi[2], m0[2], rho_c[2], bound, [&](double e2, double ee2) {
                    const double q = (((t01 + ee2 * fc.g22) + x01) + (e0x2 * e2) * fc.g02) + (e1x2 * e2) * fc.g12;
                    if (q < best) best = q;
                });
            });
        });
    }
    return best;
}

// Window and skip data of one frame, for the `below` forms.
template <int D>
struct scan_plan {
    form_coeffs<D> fc;
    double w[D];
    std::int64_t n[D];
    double rho_c[D];
    bool usable;  // skipping allowed and every window non-empty

    template <class Metric>
    scan_plan(const Metric& m, const bool* periodic, const std::int32_t* n_img, const scan_bounds& sb) : fc(m)
    {
        usable = sb.prune;
        for (int k = 0; k < D; ++k) {
            n[k] = periodic[k] ? std::int64_t(n_img[k]) : 0;
            w[k] = double(n[k]);
            rho_c[k] = sb.rho_c[k];
            usable = usable && n[k] >= 0;
        }
    }
};

template <int D, class Metric>
inline double below(const double* d, const Metric& mt, const scan_plan<D>& p, const bool* periodic,
                    const std::int32_t* n_img, double thr)
{
    if (!p.usable) {
        if constexpr (D == 3) return mic_dist2_3d(d, mt, periodic, n_img);
        else return mic_dist2_2d(d, mt, periodic, n_img);
    }
    double q, r[D];
    if (nearest_settles<D>(d, p.fc, p.w, p.rho_c, thr, q, r)) return q;
    // A non-finite difference makes every form infinite or NaN.
    for (int k = 0; k < D; ++k)
        if (!std::isfinite(d[k])) return 1e300;
    return skipping_scan<D>(d, p.fc, p.n, p.rho_c, thr);
}

}  // namespace scan

inline double mic_dist2_2d_below(const double d[2], const metric2& mt, const bool periodic[2],
                                 const std::int32_t n_img[2], const scan_bounds& sb, double thr)
{
    const scan::scan_plan<2> plan(mt, periodic, n_img, sb);
    return scan::below<2>(d, mt, plan, periodic, n_img, thr);
}

inline double mic_dist2_3d_below(const double d[3], const metric3& mt, const bool periodic[3],
                                 const std::int32_t n_img[3], const scan_bounds& sb, double thr)
{
    const scan::scan_plan<3> plan(mt, periodic, n_img, sb);
    return scan::below<3>(d, mt, plan, periodic, n_img, thr);
}

}  // namespace tovanel::pairdist

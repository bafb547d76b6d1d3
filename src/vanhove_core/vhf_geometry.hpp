// Geometry of the Van Hove kernel: projection modes, cell metrics of the projected lattice rows,
// cell inversion, the image-count rule and the minimum-image squared distance of a fractional
// difference (three axes and one; the two-axis form lives in the kernel).
//
// Every function is pure. A cell matrix is nine doubles, row-major: row r is lattice vector r.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "cell_metric.hpp"

namespace tovanel::vanhove {

// proj_dim projected axes; axes[k] is the cell row of projected axis k, -1 beyond proj_dim.
struct proj_mode {
    std::int32_t proj_dim;
    std::int32_t axes[3];
};

// 1 xyz, 2 xy, 3 xz, 4 yz, 5 x, 6 y, 7 z.
inline proj_mode make_proj_mode(std::int32_t mode_int)
{
    if (static_cast<std::uint32_t>(mode_int) - 1u > 6u)
        throw std::invalid_argument("mode_int must be in [1..7]");
    static constexpr proj_mode table[7] = {
        {3, {0, 1, 2}},   {2, {0, 1, -1}},  {2, {0, 2, -1}},  {2, {1, 2, -1}},
        {1, {0, -1, -1}}, {1, {1, -1, -1}}, {1, {2, -1, -1}},
    };
    return table[mode_int - 1];
}

// Dot product of cell rows i and j, (x*x' + y*y') + z*z'.
inline double row_dot(const double* H, int i, int j)
{
    const double* u = H + 3 * i;
    const double* v = H + 3 * j;
    return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2];
}

// Index k of every record is projected axis k, that is cell row axes[k].
using tovanel::metric1;
using tovanel::metric2;
using tovanel::metric3;

// Determinant of a symmetric 3x3 metric by its row-0 cofactors, the cofactors written to c
// (c[0] = C00, c[1] = C01, c[2] = C02, c[3] = C11, c[4] = C12, c[5] = C22).
inline double metric3_cofactors(const double (&g)[3][3], double* c)
{
    c[0] = g[1][1] * g[2][2] - g[1][2] * g[1][2];
    c[1] = g[1][2] * g[0][2] - g[0][1] * g[2][2];
    c[2] = g[0][1] * g[1][2] - g[1][1] * g[0][2];
    c[3] = g[0][0] * g[2][2] - g[0][2] * g[0][2];
    c[4] = g[0][1] * g[0][2] - g[0][0] * g[1][2];
    c[5] = g[0][0] * g[1][1] - g[0][1] * g[0][1];
    return (g[0][0] * c[0] + g[0][1] * c[1]) + g[0][2] * c[2];
}

// A NaN determinant passes every test below and gives NaN throughout g_inv and recip_norm.
inline metric3 make_metric3(const double* H, int a0, int a1, int a2)
{
    metric3 m;
    const int ax[3] = {a0, a1, a2};
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) m.g_mat[i][j] = m.g_mat[j][i] = row_dot(H, ax[i], ax[j]);
    double c[6];
    const double det = metric3_cofactors(m.g_mat, c);
    if (det <= 0.0) throw std::runtime_error("metric3: non-positive determinant");
    const double inv = 1.0 / det;
    m.g_inv[0][0] = c[0] * inv;
    m.g_inv[0][1] = m.g_inv[1][0] = c[1] * inv;
    m.g_inv[0][2] = m.g_inv[2][0] = c[2] * inv;
    m.g_inv[1][1] = c[3] * inv;
    m.g_inv[1][2] = m.g_inv[2][1] = c[4] * inv;
    m.g_inv[2][2] = c[5] * inv;
    for (int k = 0; k < 3; ++k) m.recip_norm[k] = std::sqrt(m.g_inv[k][k]);
    return m;
}

inline metric2 make_metric2(const double* H, int a0, int a1)
{
    metric2 m;
    m.g_mat[0][0] = row_dot(H, a0, a0);
    m.g_mat[0][1] = m.g_mat[1][0] = row_dot(H, a0, a1);
    m.g_mat[1][1] = row_dot(H, a1, a1);
    const double det = m.g_mat[0][0] * m.g_mat[1][1] - m.g_mat[0][1] * m.g_mat[0][1];
    if (det <= 0.0) throw std::runtime_error("metric2: non-positive determinant");
    const double inv = 1.0 / det;
    m.g_inv[0][0] = m.g_mat[1][1] * inv;
    m.g_inv[0][1] = m.g_inv[1][0] = (-m.g_mat[0][1]) * inv;
    m.g_inv[1][1] = m.g_mat[0][0] * inv;
    for (int k = 0; k < 2; ++k) m.recip_norm[k] = std::sqrt(m.g_inv[k][k]);
    return m;
}

inline metric1 make_metric1(const double* H, int a0)
{
    metric1 m;
    m.g_mat = row_dot(H, a0, a0);
    if (m.g_mat <= 0.0) throw std::runtime_error("metric1: non-positive length");
    m.g_inv = 1.0 / m.g_mat;
    m.recip_norm = std::sqrt(m.g_inv);
    return m;
}

// Inverse by cofactors; singular when |det| < 1e-18 (absolute). A NaN determinant passes.
inline void invert3x3(const double* M, double* out)
{
    if (!invert3x3_cofactor(M, out)) throw std::runtime_error("invert3x3: singular cell matrix");
}

// C = A * B; C is neither A nor B.
inline void mat3_mul(const double* A, const double* B, double* C)
{
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            C[3 * i + j] = (A[3 * i] * B[j] + A[3 * i + 1] * B[3 + j]) + A[3 * i + 2] * B[6 + j];
}

// Half-width of the image scan on an axis: ceil(recip_norm * r_max + 1e-12), 0 when recip_norm
// is not positive (NaN included). A count beyond 32 bits (an infinite r_max included) is never
// converted: fits is cleared and the count is 0. Such a count is an error only where images are
// scanned, which the kernel decides (a non-periodic axis and the self part scan none).
inline std::int32_t image_count(double recip_norm, double r_max, bool& fits)
{
    fits = true;
    if (!(recip_norm > 0.0)) return 0;
    const double c = std::ceil(recip_norm * r_max + 1e-12);
    if (!(c <= 2147483647.0)) {
        fits = false;
        return 0;
    }
    return static_cast<std::int32_t>(c);
}

// Quadratic forms e^T g e in the order of the scans below.
inline double quad3(const double (&g)[3][3], double e0, double e1, double e2)
{
    const double r0 = (g[0][0] * e0 + g[0][1] * e1) + g[0][2] * e2;
    const double r1 = (g[1][0] * e0 + g[1][1] * e1) + g[1][2] * e2;
    const double r2 = (g[2][0] * e0 + g[2][1] * e1) + g[2][2] * e2;
    return (r0 * e0 + r1 * e1) + r2 * e2;
}

inline double quad2(const double (&g)[2][2], double e0, double e1)
{
    return e0 * (g[0][0] * e0 + g[0][1] * e1) + e1 * (g[1][0] * e0 + g[1][1] * e1);
}

inline double quad1(double g, double e) { return (g * e) * e; }

// Smallest (d + m)^T g (d + m) over the shifts |m_k| <= n_img[k] of the periodic axes (m_k = 0
// on the others), axis 0 outermost. d is not wrapped first; a NaN candidate never wins, so the
// result is +infinity when every candidate is NaN.
inline double mic_dist2(const double* d, const bool* periodic, const std::int32_t* n_img,
                        const metric3& m)
{
    const auto& g = m.g_mat;
    std::int64_t lo[3], hi[3];
    for (int k = 0; k < 3; ++k) {
        hi[k] = periodic[k] ? std::int64_t(n_img[k]) : 0;
        lo[k] = -hi[k];
    }
    double best = std::numeric_limits<double>::infinity();
    for (std::int64_t m0 = lo[0]; m0 <= hi[0]; ++m0) {
        const double e0 = double(m0) + d[0];
        for (std::int64_t m1 = lo[1]; m1 <= hi[1]; ++m1) {
            const double e1 = double(m1) + d[1];
            // The first two terms of each row depend only on the two outer shifts.
            const double p0 = g[0][0] * e0 + g[0][1] * e1;
            const double p1 = g[1][0] * e0 + g[1][1] * e1;
            const double p2 = g[2][0] * e0 + g[2][1] * e1;
            for (std::int64_t m2 = lo[2]; m2 <= hi[2]; ++m2) {
                const double e2 = double(m2) + d[2];
                const double r0 = p0 + g[0][2] * e2;
                const double r1 = p1 + g[1][2] * e2;
                const double r2 = p2 + g[2][2] * e2;
                const double q = (r0 * e0 + r1 * e1) + r2 * e2;
                if (q < best) best = q;
            }
        }
    }
    return best;
}

inline double mic_dist2(double d, bool periodic, std::int32_t n_img, const metric1& m)
{
    const std::int64_t hi = periodic ? std::int64_t(n_img) : 0;
    double best = std::numeric_limits<double>::infinity();
    for (std::int64_t s = -hi; s <= hi; ++s) {
        const double e = double(s) + d;
        const double q = quad1(m.g_mat, e);
        if (q < best) best = q;
    }
    return best;
}

// The two-axis minimum image, same rules, with g the metric2 of the frame.
inline double mic_dist2_2(const double* d, const bool* periodic, const std::int32_t* n_img,
                          const metric2& m)
{
    const std::int64_t h0 = periodic[0] ? std::int64_t(n_img[0]) : 0;
    const std::int64_t h1 = periodic[1] ? std::int64_t(n_img[1]) : 0;
    double best = std::numeric_limits<double>::infinity();
    for (std::int64_t m0 = -h0; m0 <= h0; ++m0) {
        const double e0 = d[0] + double(m0);
        for (std::int64_t m1 = -h1; m1 <= h1; ++m1) {
            const double e1 = d[1] + double(m1);
            const double q = quad2(m.g_mat, e0, e1);
            if (q < best) best = q;
        }
    }
    return best;
}

}  // namespace tovanel::vanhove

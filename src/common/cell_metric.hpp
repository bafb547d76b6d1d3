// Cell geometry shared by the histogram modules: the metric records of the projected lattice rows
// and the cofactor inverse of a 3x3 cell matrix. Each module keeps its own degeneracy tests,
// messages and exception types around them.
#pragma once

#include <cmath>

namespace tovanel {

// g_mat[i][j] = row_i . row_j of the projected cell rows, g_inv its inverse and recip_norm[k]
// the inverse spacing of the lattice planes across projected axis k (no factor 2 pi).
// Index k of every record is projected axis k.
struct metric3 {
    double g_mat[3][3];
    double g_inv[3][3];
    double recip_norm[3];
};

struct metric2 {
    double g_mat[2][2];
    double g_inv[2][2];
    double recip_norm[2];
};

struct metric1 {
    double g_mat;
    double g_inv;
    double recip_norm;
};

// Inverse of the row-major 3x3 matrix M by cofactors, written to R (not M). Returns false, and
// writes nothing, when |det| < 1e-18; a NaN determinant passes and gives an inverse of NaNs.
inline bool invert3x3_cofactor(const double* M, double* R)
{
    const double C00 = M[4] * M[8] - M[5] * M[7];
    const double C01 = -(M[3] * M[8] - M[5] * M[6]);
    const double C02 = M[3] * M[7] - M[4] * M[6];
    const double det = (M[0] * C00 + M[1] * C01) + M[2] * C02;
    if (std::fabs(det) < 1e-18) return false;
    const double r = 1.0 / det;
    R[0] = C00 * r;
    R[1] = -(M[1] * M[8] - M[2] * M[7]) * r;
    R[2] = (M[1] * M[5] - M[2] * M[4]) * r;
    R[3] = C01 * r;
    R[4] = (M[0] * M[8] - M[2] * M[6]) * r;
    R[5] = -(M[0] * M[5] - M[2] * M[3]) * r;
    R[6] = C02 * r;
    R[7] = -(M[0] * M[7] - M[1] * M[6]) * r;
    R[8] = (M[0] * M[4] - M[1] * M[3]) * r;
    return true;
}

}  // namespace tovanel

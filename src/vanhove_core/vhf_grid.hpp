// Linked-cell grids of set B over the fractional coordinates of the projected axes, and the
// packed copy of a grid that the distinct scan reads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "grid_cap.hpp"
#include "vhf_geometry.hpp"

namespace tovanel::vanhove {

// Folds x into [0, 1): x - floor(x), and the largest double below 1 where that rounds to 1
// (a tiny negative x). NaN and infinities give NaN.
inline double wrap_unit(double x)
{
    double u = x - std::floor(x);
    if (u >= 1.0) u = std::nextafter(1.0, 0.0);
    return u;
}

// Cell of a wrapped coordinate on an axis of n cells: floor(n * u), clamped into [0, n); a NaN
// u is placed in cell 0.
inline std::int32_t cell_of(double u, std::int32_t n)
{
    const double c = std::floor(double(n) * u);
    if (!(c >= 0.0)) return 0;
    if (c >= double(n)) return n - 1;
    return static_cast<std::int32_t>(c);
}

// D = 3 or 2 projected axes. Cell (c0, c1, c2) has the flat index (c0 * n1 + c1) * n2 + c2,
// (c0, c1) the index c0 * n1 + c1. cell_head holds the first B particle of each cell (-1 when
// empty), cell_next the next particle of the same cell (-1 at the end).
template <int D>
struct cell_grid {
    std::int32_t n_cells[D];
    std::int32_t reach[D];
    std::vector<std::int32_t> cell_head;
    std::vector<std::int32_t> cell_next;

    cell_grid()
    {
        for (int k = 0; k < D; ++k) {
            n_cells[k] = 1;
            reach[k] = 0;
        }
    }
};

// Most cells a grid may have: grid_cell_cap. Wider cells keep the scan complete (every axis may
// have any count between 1 and floor(1 / l_k)).
using tovanel::cap_cell_counts;
using tovanel::grid_cell_cap;

// Cells and reach per axis from the diagonal of g_inv and the cutoff.
template <int D>
inline void size_grid(cell_grid<D>& grid, const double* ginv_diag, double r_max, double cap)
{
    double l[D], n[D];
    for (int k = 0; k < D; ++k) {
        const double x = std::sqrt(ginv_diag[k]) * r_max;
        l[k] = x < 1.0 ? x : 1.0;  // NaN gives 1
        n[k] = std::floor(1.0 / std::max(l[k], 1e-16));
        if (!(n[k] >= 1.0)) n[k] = 1.0;
        n[k] = std::min(n[k], cap);
    }
    cap_cell_counts<D>(n, cap);
    for (int k = 0; k < D; ++k) {
        grid.n_cells[k] = static_cast<std::int32_t>(n[k]);
        // n[k] * l[k] lies in [0, n[k]]: the conversion is in range.
        const std::int32_t r = static_cast<std::int32_t>(std::ceil(n[k] * l[k])) + 1;
        grid.reach[k] = r < 0 ? 0 : r;
    }
}

// Sizes the grid and links B particle i, i = 0 .. nb - 1 ascending, at the front of its cell.
// w[k] holds the B coordinates of projected axis k (already wrapped; wrapped again here).
template <int D>
inline void fill_grid(cell_grid<D>& grid, const double* const* w, std::int32_t nb)
{
    std::int64_t cells = 1;
    for (int k = 0; k < D; ++k) cells *= grid.n_cells[k];
    grid.cell_head.assign(std::size_t(cells), -1);
    grid.cell_next.assign(std::size_t(nb), -1);
    for (std::int32_t i = 0; i < nb; ++i) {
        std::int64_t flat = 0;
        for (int k = 0; k < D; ++k)
            flat = flat * grid.n_cells[k] + cell_of(wrap_unit(w[k][i]), grid.n_cells[k]);
        grid.cell_next[std::size_t(i)] = grid.cell_head[std::size_t(flat)];
        grid.cell_head[std::size_t(flat)] = i;
    }
}

inline void build_cell_grid3(cell_grid<3>& grid, const double* w0, const double* w1,
                             const double* w2, std::int32_t nb, const metric3& m, double r_max)
{
    const double diag[3] = {m.g_inv[0][0], m.g_inv[1][1], m.g_inv[2][2]};
    size_grid(grid, diag, r_max, grid_cell_cap(nb));
    const double* w[3] = {w0, w1, w2};
    fill_grid(grid, w, nb);
}

inline void build_cell_grid2(cell_grid<2>& grid, const double* w0, const double* w1,
                             std::int32_t nb, const metric2& m, double r_max)
{
    const double diag[2] = {m.g_inv[0][0], m.g_inv[1][1]};
    size_grid(grid, diag, r_max, grid_cell_cap(nb));
    const double* w[2] = {w0, w1};
    fill_grid(grid, w, nb);
}

// Set B laid out cell after cell in flat order: the particles of cell f are the entries
// [start[f], start[f + 1]) of the coordinate arrays, and idx gives their B indices. Every
// coordinate array ends with kPad NaN entries, so that a block of kPad lanes may be loaded from
// any entry.
struct packed_b {
    static constexpr int kPad = 4;
    std::vector<std::int64_t> start;
    std::vector<double> w[3];
    std::vector<std::int32_t> idx;
};

// Walks every list of the grid in flat cell order.
template <int D>
inline void pack_grid(const cell_grid<D>& grid, const double* const* w, std::int32_t nb,
                      packed_b& out)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::size_t cells = grid.cell_head.size();
    out.start.resize(cells + 1);
    for (int k = 0; k < D; ++k) out.w[k].assign(std::size_t(nb) + packed_b::kPad, nan);
    out.idx.resize(std::size_t(nb));
    std::int64_t pos = 0;
    for (std::size_t f = 0; f < cells; ++f) {
        out.start[f] = pos;
        for (std::int32_t j = grid.cell_head[f]; j >= 0; j = grid.cell_next[std::size_t(j)]) {
            for (int k = 0; k < D; ++k) out.w[k][std::size_t(pos)] = w[k][j];
            out.idx[std::size_t(pos)] = j;
            ++pos;
        }
    }
    out.start[cells] = pos;
}

// One-axis projection: no grid, every B particle in index order.
inline void pack_all(const double* w0, std::int32_t nb, packed_b& out)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    out.start.assign({0, std::int64_t(nb)});
    out.w[0].assign(std::size_t(nb) + packed_b::kPad, nan);
    std::copy(w0, w0 + nb, out.w[0].begin());
    out.idx.resize(std::size_t(nb));
    for (std::int32_t j = 0; j < nb; ++j) out.idx[std::size_t(j)] = j;
}

}  // namespace tovanel::vanhove

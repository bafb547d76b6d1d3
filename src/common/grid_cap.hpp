// The bound on the number of cells of a linked-cell grid over one particle set, shared by the
// grids of the pair-distance histogram and of the Van Hove function.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tovanel {

// Most cells a grid over nb particles may have: a small cutoff in a large cell must not reset
// millions of empty heads at every build. Cell counts and flat indices stay far inside 32 bits.
inline double grid_cell_cap(std::int64_t nb) { return double(std::max<std::int64_t>(nb, 4096)); }

// Shrinks the cell counts n[k] (each at least 1) until their product is at most cap: every axis
// first in proportion, then the widest one cell at a time. Cells only get wider, so a scan that
// is complete for the wanted counts stays complete.
template <int D>
inline void cap_cell_counts(double* n, double cap)
{
    double total = 1.0;
    for (int k = 0; k < D; ++k) total *= n[k];
    if (total <= cap) return;
    const double f = std::pow(cap / total, 1.0 / D);
    for (int k = 0; k < D; ++k) n[k] = std::max(1.0, std::floor(n[k] * f));
    for (;;) {
        total = 1.0;
        int widest = 0;
        for (int k = 0; k < D; ++k) {
            total *= n[k];
            if (n[k] > n[widest]) widest = k;
        }
        if (total <= cap) return;
        n[widest] -= 1.0;
    }
}

}  // namespace tovanel

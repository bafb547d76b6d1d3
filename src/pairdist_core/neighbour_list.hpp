// Skin neighbour list of the pair-distance histogram: for every A particle, the B particles that
// lay within r_list = r_max_eff + skin at the frame of the last build, reused while the particles
// and the cell move less than the skin allows. Built with a linked-cell grid when no projected
// axis is periodic; otherwise from the candidates of a cell-sorted grid where that is provably
// the same list (coordinates in the unit cell, a well-scaled cell), and by testing every pair
// with the minimum-image scan where it is not. No result depends on the order of the entries.
//
// Free of Python: the driver hands in raw element views of its converted arrays and per-frame
// coordinates gathered into double vectors; everything here runs with the interpreter lock
// released.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "geometry.hpp"
#include "grid_cap.hpp"

namespace tovanel::pairdist {

// ---------------------------------------------------------------------------------------------
// Element views: a data pointer and byte strides, read without bounds checks. Elements are
// copied out byte-wise, so an unaligned buffer is read safely too.

template <class E>
struct pos_view {
    const char* data = nullptr;
    std::int64_t s0 = 0, s1 = 0, s2 = 0;

    double at(std::int64_t t, std::int64_t i, std::int32_t k) const
    {
        E v;
        std::memcpy(&v, data + t * s0 + i * s1 + std::int64_t(k) * s2, sizeof v);
        return double(v);
    }
};

struct cell_view {
    const char* data = nullptr;
    std::int64_t s0 = 0, s1 = 0, s2 = 0;

    // The cell matrix of frame t, row i = lattice vector i. t must lie in [0, T).
    cell3 load(std::int64_t t) const
    {
        cell3 c;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                std::memcpy(&c.m[3 * i + j], data + t * s0 + i * s1 + j * s2, sizeof(double));
        return c;
    }
};

// Periodicity flags, read as bytes: any non-zero byte means periodic.
struct flag_view {
    const unsigned char* data = nullptr;
    std::int64_t s0 = 0, s1 = 0;

    bool at(std::int64_t t, std::int32_t k) const { return data[t * s0 + std::int64_t(k) * s1] != 0; }
};

// ---------------------------------------------------------------------------------------------
// Geometry of one frame (or of the static cell): the metric record of the projection, the image
// half-widths and the skip bounds of the minimum-image scan.

struct frame_geometry {
    std::int32_t dim = 0;
    metric3 m3{};
    metric2 m2{};
    metric1 m1{};
    std::int32_t n_img[3] = {0, 0, 0};
    bool n_img_fits[3] = {true, true, true};  // false: the count did not fit 32 bits, n_img is 0
    double recip_norm[3] = {0.0, 0.0, 0.0};
    scan_bounds sb{};
};

// The metric of the projected rows; throws the metric's error for a degenerate cell.
inline frame_geometry geometry_metric(const cell3& cell, const proj_mode& pm)
{
    frame_geometry g;
    g.dim = pm.proj_dim;
    if (pm.proj_dim == 3) {
        g.m3 = make_metric3(cell, pm.axes);
        for (int k = 0; k < 3; ++k) g.recip_norm[k] = g.m3.recip_norm[k];
    } else if (pm.proj_dim == 2) {
        g.m2 = make_metric2(cell, pm.axes[0], pm.axes[1]);
        for (int k = 0; k < 2; ++k) g.recip_norm[k] = g.m2.recip_norm[k];
    } else {
        g.m1 = make_metric1(cell, pm.axes[0]);
        g.recip_norm[0] = g.m1.recip_norm;
    }
    return g;
}

// Half the smallest lattice-plane spacing of the projected cell.
inline double plane_limit(const frame_geometry& g)
{
    if (g.dim == 1) return 0.5 / g.recip_norm[0];
    double m = 1.0 / g.recip_norm[0];
    for (int k = 1; k < g.dim; ++k) {
        const double s = 1.0 / g.recip_norm[k];
        if (s < m) m = s;
    }
    return 0.5 * m;
}

// Image half-widths for the list radius and the skip bounds of the scan.
inline void geometry_images(frame_geometry& g, double r_list)
{
    for (int k = 0; k < g.dim; ++k) g.n_img[k] = image_count(r_list, g.recip_norm[k], g.n_img_fits[k]);
    if (g.dim == 3) g.sb = make_scan_bounds(g.m3);
    else if (g.dim == 2) g.sb = make_scan_bounds(g.m2);
}

// The image counts that the periodic axes of a frame scan must fit 32 bits.
inline void require_images(const frame_geometry& g, const bool f[3])
{
    for (int k = 0; k < g.dim; ++k)
        if (f[k] && !g.n_img_fits[k]) throw std::runtime_error(kImageCountError);
}

inline frame_geometry make_frame_geometry(const cell3& cell, const proj_mode& pm, double r_list)
{
    frame_geometry g = geometry_metric(cell, pm);
    geometry_images(g, r_list);
    return g;
}

// Minimum image of one frame: its geometry and periodic flags, set up once. dist2(d, thr) is the
// squared minimum-image length of the fractional difference d (D entries): exact whenever it is
// at most thr, otherwise some value above thr (see geometry.hpp).
template <int D>
struct frame_scan;

template <>
struct frame_scan<1> {
    double g;
    bool periodic;
    std::int32_t n;
    frame_scan(const frame_geometry& fg, const bool* f) : g(fg.m1.g_mat), periodic(f[0]), n(fg.n_img[0]) {}
    double dist2(const double* d, double) const { return mic_dist2_1d_fast(d[0], g, periodic, n); }
};

template <>
struct frame_scan<2> {
    const frame_geometry& fg;
    bool f[2];
    scan::scan_plan<2> plan;
    frame_scan(const frame_geometry& g, const bool* fl) : fg(g), f{fl[0], fl[1]}, plan(g.m2, f, g.n_img, g.sb) {}
    double dist2(const double* d, double thr) const { return scan::below<2>(d, fg.m2, plan, f, fg.n_img, thr); }
};

template <>
struct frame_scan<3> {
    const frame_geometry& fg;
    bool f[3];
    scan::scan_plan<3> plan;
    frame_scan(const frame_geometry& g, const bool* fl)
        : fg(g), f{fl[0], fl[1], fl[2]}, plan(g.m3, f, g.n_img, g.sb)
    {
    }
    double dist2(const double* d, double thr) const { return scan::below<3>(d, fg.m3, plan, f, fg.n_img, thr); }
};

// The minimum image of a batch of differences dk[k][0 .. n) (buffers padded to an even length),
// for the pair loop and the list builds: q[p] is exact whenever it is at most thr, otherwise some
// value above thr. A rectangular cell takes the nearest shift on every axis; other well-scaled
// cells settle most differences at their nearest shift two at a time and scan the rest.
// `bounded`: every coordinate of the frame is finite and at most 2^48 in magnitude.
template <int D>
struct batch_scan {
    const frame_scan<D>& mic;
    bool rect = false;
    bool settle = false;

    batch_scan(const frame_scan<D>& m, bool bounded) : mic(m)
    {
        if constexpr (D >= 2) {
            settle = m.plan.usable;
            rect = bounded && scan::lanes2::rectangular<D>(m.plan.fc, m.plan.w);
        }
    }

    void operator()(double* const* dk, int n, double thr, double* q, long long* settled) const
    {
        if constexpr (D >= 2) {
            if (rect) {
                scan::lanes2::rectangular_batch<D>(dk, n, mic.plan.fc, mic.plan.w, q);
                return;
            }
            if (settle)
                scan::lanes2::nearest_settles_batch<D>(dk, n, mic.plan.fc, mic.plan.w, mic.plan.rho_c, thr, q,
                                                       settled);
        }
        for (int p = 0; p < n; ++p) {
            if (settle && settled[p]) continue;
            double d[D];
            for (int k = 0; k < D; ++k) d[k] = dk[k][p];
            q[p] = mic.dist2(d, thr);
        }
    }
};

// ---------------------------------------------------------------------------------------------

// Flag k < proj_dim: periodic_all, else pbc[t][axes[k]]; the others false.
inline void load_axis_periodic(std::int64_t t, bool periodic_all, const flag_view& pbc,
                               const proj_mode& pm, bool out[3])
{
    out[0] = out[1] = out[2] = false;
    for (int k = 0; k < pm.proj_dim; ++k) out[k] = periodic_all ? true : pbc.at(t, pm.axes[k]);
}

// Frobenius norm of the change of the projected rows.
inline double cell_drift(const cell3& ref, const cell3& cur, const proj_mode& pm)
{
    double s = 0.0;
    for (int k = 0; k < pm.proj_dim; ++k) {
        const std::int32_t r = pm.axes[k];
        for (int c = 0; c < 3; ++c) {
            const double e = cur.m[3 * r + c] - ref.m[3 * r + c];
            s = s + e * e;
        }
    }
    return std::sqrt(s);
}

// Coordinates of one frame on the projected axes, widened to double: a[k][i], b[k][j].
struct frame_coords {
    std::vector<double> a[3], b[3];

    void resize(std::int32_t dim, std::int32_t na, std::int32_t nb)
    {
        for (int k = 0; k < dim; ++k) {
            a[k].assign(std::size_t(na), 0.0);
            b[k].assign(std::size_t(nb), 0.0);
        }
    }

    template <class E>
    void gather(const pos_view<E>& pa, const pos_view<E>& pb, std::int64_t t, const proj_mode& pm)
    {
        for (int k = 0; k < pm.proj_dim; ++k) {
            const std::int32_t ax = pm.axes[k];
            double* pak = a[k].data();
            double* pbk = b[k].data();
            const std::int64_t na = std::int64_t(a[k].size()), nb = std::int64_t(b[k].size());
            for (std::int64_t i = 0; i < na; ++i) pak[i] = pa.at(t, i, ax);
            for (std::int64_t j = 0; j < nb; ++j) pbk[j] = pb.at(t, j, ax);
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Linked-cell grid over the fractional coordinates of set B.

template <int D>
struct cell_grid {
    std::int32_t n_cells[D];
    std::int32_t reach[D];
    std::vector<std::int32_t> cell_head;
    std::vector<std::int32_t> cell_next;
};

// Cell of a coordinate along an axis of n cells: clamped, never wrapped; NaN gives cell 0.
inline std::int32_t grid_cell(std::int32_t n, double s)
{
    const double v = std::floor(double(n) * s);
    if (!(v >= 0.0)) return 0;
    if (v > double(n - 1)) return n - 1;
    return std::int32_t(v);
}

using tovanel::cap_cell_counts;
using tovanel::grid_cell_cap;

// Cells and reach per axis; g_inv_diag[k] is the diagonal of the metric record's g_inv, cap the
// most cells per axis and max_cells the most in all. Returns the number of cells.
template <int D>
inline std::int64_t size_cell_grid(cell_grid<D>& grid, const double* g_inv_diag, double r_list,
                                   std::int32_t cap, double max_cells)
{
    double x[D], n[D];
    for (int k = 0; k < D; ++k) {
        x[k] = std::sqrt(g_inv_diag[k]) * r_list;
        const double q = 1.0 / x[k];
        // A diagonal entry of g_inv that is not positive (NaN, or zero where the inverse of a
        // cell of huge entries overflowed) gives no extent to go by: one cell.
        if (!(g_inv_diag[k] > 0.0)) n[k] = 1.0;
        else if (q >= double(cap)) n[k] = double(cap);
        else if (q >= 2.0) n[k] = std::floor(q);
        else n[k] = 1.0;  // below 2, and NaN
    }
    cap_cell_counts<D>(n, max_cells);
    std::int64_t total = 1;
    for (int k = 0; k < D; ++k) {
        const std::int32_t nk = std::int32_t(n[k]);
        grid.n_cells[k] = nk;
        if (nk == 1) {
            grid.reach[k] = 0;
        } else {
            // nk <= 1 / x here, so the product is at most 1.
            const double v = std::ceil(n[k] * x[k]);
            grid.reach[k] = v < double(nk - 1) ? std::int32_t(v) : nk - 1;
        }
        total *= nk;
    }
    return total;
}

// coords[k]: the B coordinates on projected axis k.
template <int D>
inline void build_cell_grid(cell_grid<D>& grid, std::int32_t nb, const double* const* coords,
                            const double* g_inv_diag, double r_list, std::int32_t cap)
{
    const std::int64_t total = size_cell_grid<D>(grid, g_inv_diag, r_list, cap, grid_cell_cap(nb));
    grid.cell_head.assign(std::size_t(total), -1);
    grid.cell_next.assign(std::size_t(nb), -1);
    for (std::int32_t j = 0; j < nb; ++j) {
        std::int64_t idx = 0, stride = 1;
        for (int k = 0; k < D; ++k) {
            idx += stride * grid_cell(grid.n_cells[k], coords[k][j]);
            stride *= grid.n_cells[k];
        }
        grid.cell_next[std::size_t(j)] = grid.cell_head[std::size_t(idx)];
        grid.cell_head[std::size_t(idx)] = j;
    }
}

inline void build_cell_grid3(cell_grid<3>& grid, std::int32_t nb, const double* const* coords,
                             const metric3& m, double r_list)
{
    const double gi[3] = {m.g_inv[0][0], m.g_inv[1][1], m.g_inv[2][2]};
    build_cell_grid<3>(grid, nb, coords, gi, r_list, 512);
}

inline void build_cell_grid2(cell_grid<2>& grid, std::int32_t nb, const double* const* coords,
                             const metric2& m, double r_list)
{
    const double gi[2] = {m.g_inv[0][0], m.g_inv[1][1]};
    build_cell_grid<2>(grid, nb, coords, gi, r_list, 1024);
}

// ---------------------------------------------------------------------------------------------

struct neighbour_list {
    bool built = false;
    bool used_grid = false;
    std::int32_t NA = 0;
    std::int32_t NB = 0;
    std::int32_t proj_dim = 0;
    std::vector<std::int32_t> nbr_start;
    std::vector<std::int32_t> nbr_index;
    std::vector<double> ref_a[3];
    std::vector<double> ref_b[3];
    cell3 ref_cell{};
    // Periodicity of the projected axes at the build frame: an axis that has turned periodic
    // since brings images into reach that the build never looked at.
    bool ref_periodic[3] = {false, false, false};
    // Image half-widths of the build frame: a wider window now (a cell that shrank below the list
    // radius) reaches shifts the build never tried, on coordinates beyond the unit cell.
    std::int32_t ref_n_img[3] = {0, 0, 0};
    // Whether every coordinate of the build frame lay in [0, 1] on the projected axes. Only then
    // is a particle that jumped by a whole cell as good as its short move: further out, the
    // bounded image window can bring a pair into reach through the jump alone.
    bool ref_in_unit = false;
    // A list built from the cell-sorted grid is kept in cell order, so that the pair loop reads
    // neighbouring particles from neighbouring memory: row r belongs to A particle row_a[r], and
    // its entries are slots, slot s holding B particle slot_b[s] (b_slot is the inverse). All
    // three are empty after the other builds, whose rows and entries are the indices themselves.
    std::vector<std::int32_t> row_a, slot_b, b_slot;
};

inline void init_neighbour_list(neighbour_list& nl, std::int32_t na, std::int32_t nb, std::int32_t proj_dim)
{
    nl.NA = na;
    nl.NB = nb;
    nl.proj_dim = proj_dim;
    nl.built = false;
    nl.used_grid = false;
    nl.nbr_start.assign(std::size_t(na) + 1, 0);
    nl.nbr_index.clear();
    for (int k = 0; k < 3; ++k) {
        nl.ref_a[k].clear();
        nl.ref_b[k].clear();
        if (k < proj_dim) {
            nl.ref_a[k].assign(std::size_t(na), 0.0);
            nl.ref_b[k].assign(std::size_t(nb), 0.0);
        }
    }
    nl.ref_cell = cell3{};
    nl.ref_periodic[0] = nl.ref_periodic[1] = nl.ref_periodic[2] = false;
    nl.ref_n_img[0] = nl.ref_n_img[1] = nl.ref_n_img[2] = 0;
    nl.ref_in_unit = false;
    nl.row_a.clear();
    nl.slot_b.clear();
    nl.b_slot.clear();
}

// True when every coordinate of both sets on projected axis k lies within [lo, hi] (NaN does
// not).
inline bool axis_within(const frame_coords& c, int k, double lo, double hi)
{
    bool ok = true;
    for (const double x : c.a[k]) ok &= (x >= lo) & (x <= hi);
    for (const double x : c.b[k]) ok &= (x >= lo) & (x <= hi);
    return ok;
}

// The same on every projected axis.
template <int D>
bool coords_within(const frame_coords& c, double lo, double hi)
{
    bool ok = true;
    for (int k = 0; k < D; ++k) ok &= axis_within(c, k, lo, hi);
    return ok;
}

// True when every coordinate of both sets lies in [0, 1] on the projected axes (NaN does not).
template <int D>
bool coords_in_unit(const frame_coords& c)
{
    return coords_within<D>(c, 0.0, 1.0);
}

// Finite coordinates small enough for the rounding trick of the batch scans.
template <int D>
bool coords_bounded(const frame_coords& c)
{
    return coords_within<D>(c, -281474976710656.0, 281474976710656.0);  // 2^48
}

namespace detail {

inline void append_neighbour(std::vector<std::int32_t>& index, std::int32_t j)
{
    if (index.size() >= std::size_t(std::numeric_limits<std::int32_t>::max()))
        throw std::runtime_error("Neighbour list too large (more than 2147483647 entries).");
    index.push_back(j);
}

// Candidate cells along one axis around own cell c: the offsets -reach..reach, wrapped on a
// periodic axis (each wrapped cell once), dropped outside the grid otherwise.
inline void offset_range(std::int32_t reach, std::int32_t n, bool wrap, std::int32_t& lo, std::int32_t& hi)
{
    lo = -reach;
    hi = reach;
    if (wrap && hi > n - 1 - reach) hi = n - 1 - reach;
}

inline bool candidate_cell(std::int32_t c, std::int32_t n, bool wrap, std::int32_t& out)
{
    if (wrap) {
        std::int32_t r = c % n;
        if (r < 0) r += n;
        out = r;
        return true;
    }
    if (c < 0 || c >= n) return false;
    out = c;
    return true;
}

template <int D>
void build_with_grid(neighbour_list& nl, const frame_geometry& g, const bool f[3], bool exclude_self,
                     double r_list, double r_list2)
{
    cell_grid<D> grid;
    const double* bc[D];
    for (int k = 0; k < D; ++k) bc[k] = nl.ref_b[k].data();
    if constexpr (D == 3) build_cell_grid3(grid, nl.NB, bc, g.m3, r_list);
    else build_cell_grid2(grid, nl.NB, bc, g.m2, r_list);

    std::int32_t lo[D], hi[D];
    for (int k = 0; k < D; ++k) offset_range(grid.reach[k], grid.n_cells[k], f[k], lo[k], hi[k]);

    const frame_scan<D> mic(g, f);
    const auto scan_cell = [&](std::int32_t i, const double* a, std::int64_t idx) {
        for (std::int32_t j = grid.cell_head[std::size_t(idx)]; j >= 0; j = grid.cell_next[std::size_t(j)]) {
            if (exclude_self && j == i) continue;
            double d[D];
            for (int k = 0; k < D; ++k) d[k] = nl.ref_b[k][std::size_t(j)] - a[k];
            if (mic.dist2(d, r_list2) < r_list2) append_neighbour(nl.nbr_index, j);
        }
    };

    for (std::int32_t i = 0; i < nl.NA; ++i) {
        double a[D];
        std::int32_t own[D];
        for (int k = 0; k < D; ++k) {
            a[k] = nl.ref_a[k][std::size_t(i)];
            own[k] = grid_cell(grid.n_cells[k], a[k]);
        }
        for (std::int32_t o0 = lo[0]; o0 <= hi[0]; ++o0) {
            std::int32_t c0;
            if (!candidate_cell(own[0] + o0, grid.n_cells[0], f[0], c0)) continue;
            for (std::int32_t o1 = lo[1]; o1 <= hi[1]; ++o1) {
                std::int32_t c1;
                if (!candidate_cell(own[1] + o1, grid.n_cells[1], f[1], c1)) continue;
                if constexpr (D == 3) {
                    for (std::int32_t o2 = lo[2]; o2 <= hi[2]; ++o2) {
                        std::int32_t c2;
                        if (!candidate_cell(own[2] + o2, grid.n_cells[2], f[2], c2)) continue;
                        scan_cell(i, a, c0 + std::int64_t(grid.n_cells[0]) *
                                                 (c1 + std::int64_t(grid.n_cells[1]) * c2));
                    }
                } else {
                    scan_cell(i, a, c0 + std::int64_t(grid.n_cells[0]) * c1);
                }
            }
        }
        nl.nbr_start[std::size_t(i) + 1] = std::int32_t(nl.nbr_index.size());
    }
}

// All pairs, with a branch-free first pass over each row: a pair whose nearest image along some
// axis alone already fails the skip test of the scan against r_list^2 cannot be stored, and only
// the others go through the full minimum-image scan. The first pass computes exactly the
// nearest-shift test that the scan itself starts with, so the stored set does not change.
template <int D>
void build_all_pairs_filtered(neighbour_list& nl, const frame_geometry& g, const bool f[3],
                              bool exclude_self, double r_list2)
{
    const std::int32_t nb = nl.NB;
    const double cap = r_list2 > kSkipFloor ? r_list2 : kSkipFloor;
    // Per axis: pk = 1 on a periodic axis (the nearest integer is the nearest shift while
    // |d| <= n, inside the window), 0 on the others (the only shift is 0, and e = d).
    double pk[D], lim[D], rc[D];
    const double* b[D];
    for (int k = 0; k < D; ++k) {
        pk[k] = f[k] ? 1.0 : 0.0;
        lim[k] = f[k] ? double(g.n_img[k]) : std::numeric_limits<double>::max();
        rc[k] = g.sb.rho_c[k];
        b[k] = nl.ref_b[k].data();
    }
    std::vector<unsigned char> keep(std::size_t(nb), 0);
    unsigned char* kp = keep.data();
    const frame_scan<D> mic(g, f);
    for (std::int32_t i = 0; i < nl.NA; ++i) {
        double a[D];
        for (int k = 0; k < D; ++k) a[k] = nl.ref_a[k][std::size_t(i)];
        for (std::int32_t j = 0; j < nb; ++j) {
            bool skip = false;
            for (int k = 0; k < D; ++k) {
                const double dk = b[k][j] - a[k];
                const double e = dk - ((dk + scan::kRound) - scan::kRound) * pk[k];
                skip |= ((e * e) * rc[k] > cap) & (std::fabs(dk) <= lim[k]);
            }
            kp[j] = (unsigned char)!skip;
        }
        for (std::int32_t j = 0; j < nb; ++j) {
            if (!kp[j] || (exclude_self && j == i)) continue;
            double d[D];
            for (int k = 0; k < D; ++k) d[k] = b[k][j] - a[k];
            if (mic.dist2(d, r_list2) < r_list2) append_neighbour(nl.nbr_index, j);
        }
        nl.nbr_start[std::size_t(i) + 1] = std::int32_t(nl.nbr_index.size());
    }
}

// ---------------------------------------------------------------------------------------------
// Cell-sorted grid for frames with periodic projected axes. Set B is counting-sorted into cells
// over its fractional coordinates, so that the particles of each cell, and of each run of cells
// along axis 0, lie side by side. A shift m under which the form of d - m stays within r_list^2
// has |d_k - m_k| <= ext_k on every axis (the bound behind the skip test of the scan), so B lies
// within ext_k of A around the circle on a periodic axis, and within ext_k on the others: with
// cells at least ext_k / kSortedReach wide, in a cell at most kSortedReach away, wrapped on a
// periodic axis. Testing those candidates with the frame's own minimum image stores exactly what
// testing every pair stores.

constexpr std::int32_t kSortedReach = 2;
// Largest coordinate magnitude on an axis that is not periodic: the rounding of differences and
// cell positions then stays far below the padding of ext_k.
constexpr double kSortedSpan = 1024.0;

template <int D>
struct sorted_grid {
    std::int32_t n_cells[D];
    bool wrap[D];
    std::vector<std::int32_t> first;  // first slot of each cell, and the end of the last
    std::vector<double> coord[D];     // B coordinates in slot order
    std::vector<std::int32_t> index;  // the B index of each slot
};

// The cell counts for the sorted build, or false when the frame needs the build over every pair:
// a cell too skewed for the skip bounds, a list radius too small or too large for them, a
// coordinate outside [0, 1] on a periodic axis, or a non-finite or far-off one elsewhere.
template <int D>
bool size_sorted_grid(sorted_grid<D>& grid, const frame_coords& cur, const frame_geometry& g, const bool f[3],
                      double r_list2, std::int32_t nb)
{
    if (!(r_list2 > kSkipFloor && r_list2 < 1e300)) return false;
    double rho[D];
    if constexpr (D == 1) {
        if (!finite_positive(g.m1.g_mat)) return false;
        rho[0] = g.m1.g_mat;
    } else {
        if (!g.sb.prune) return false;
        for (int k = 0; k < D; ++k) rho[k] = g.sb.rho_c[k];
    }
    for (int k = 0; k < D; ++k)
        if (!(f[k] ? axis_within(cur, k, 0.0, 1.0) : axis_within(cur, k, -kSortedSpan, kSortedSpan))) return false;
    double n[D];
    for (int k = 0; k < D; ++k) {
        // Padded for the rounding of the bound, of the differences and of the cell positions.
        const double ext = std::sqrt(r_list2 / rho[k]) * (1.0 + 1e-9) + 1e-9;
        const double q = double(kSortedReach) / ext;
        n[k] = q < 1048576.0 ? std::max(1.0, std::floor(q)) : 1048576.0;
    }
    cap_cell_counts<D>(n, grid_cell_cap(nb));
    for (int k = 0; k < D; ++k) {
        grid.n_cells[k] = std::int32_t(n[k]);
        grid.wrap[k] = f[k];
    }
    return true;
}

// The n particles with coordinates x[k] in the order of their cells (flat order), each cell's
// particles by ascending index: the particle of each slot. first receives the first slot of
// every cell, and the end after the last.
template <int D>
std::vector<std::int32_t> cell_order(const sorted_grid<D>& grid, const std::vector<double>* x, std::int32_t n,
                                     std::vector<std::int32_t>& first)
{
    std::int64_t cells = 1;
    for (int k = 0; k < D; ++k) cells *= grid.n_cells[k];
    std::vector<std::int32_t> cell_of(std::size_t(n), 0);
    first.assign(std::size_t(cells) + 1, 0);
    for (std::int32_t j = 0; j < n; ++j) {
        std::int64_t idx = 0, stride = 1;
        for (int k = 0; k < D; ++k) {
            idx += stride * grid_cell(grid.n_cells[k], x[k][std::size_t(j)]);
            stride *= grid.n_cells[k];
        }
        cell_of[std::size_t(j)] = std::int32_t(idx);
        ++first[std::size_t(idx) + 1];
    }
    for (std::int64_t c = 0; c < cells; ++c) first[std::size_t(c) + 1] += first[std::size_t(c)];
    std::vector<std::int32_t> fill(first.begin(), first.end() - 1), order(std::size_t(n), 0);
    for (std::int32_t j = 0; j < n; ++j) order[std::size_t(fill[std::size_t(cell_of[std::size_t(j)])]++)] = j;
    return order;
}

template <int D>
void fill_sorted_grid(sorted_grid<D>& grid, const std::vector<double>* b, std::int32_t nb)
{
    grid.index = cell_order<D>(grid, b, nb, grid.first);
    // One entry of padding, for the two-at-a-time scan of a run that ends at the last slot.
    grid.index.push_back(-1);
    for (int k = 0; k < D; ++k) {
        grid.coord[k].assign(std::size_t(nb) + 1, 0.0);
        for (std::int32_t s = 0; s < nb; ++s)
            grid.coord[k][std::size_t(s)] = b[k][std::size_t(grid.index[std::size_t(s)])];
    }
}

// The cells of one axis of n cells for the unwrapped range [lo, hi] (at most 2 kSortedReach + 1
// long), as runs of cell indices: wrapped on a periodic axis, every cell once (all of them when
// the axis has no more cells than the range), clipped otherwise. Returns the number of runs.
inline int axis_runs(std::int64_t lo, std::int64_t hi, std::int32_t n, bool wrap, std::int32_t rlo[2],
                     std::int32_t rhi[2])
{
    if (lo > hi) return 0;
    if (wrap) {
        if (n <= 2 * kSortedReach + 1) {
            rlo[0] = 0;
            rhi[0] = n - 1;
            return 1;
        }
        // The range spans less than n cells, so it crosses at most one end of the axis.
        const std::int64_t shift = hi < 0 ? n : (lo >= n ? -std::int64_t(n) : 0);
        lo += shift;
        hi += shift;
        if (lo < 0) {
            rlo[0] = std::int32_t(lo + n); rhi[0] = n - 1;
            rlo[1] = 0; rhi[1] = std::int32_t(hi);
            return 2;
        }
        if (hi >= n) {
            rlo[0] = std::int32_t(lo); rhi[0] = n - 1;
            rlo[1] = 0; rhi[1] = std::int32_t(hi - n);
            return 2;
        }
    }
    rlo[0] = std::int32_t(lo < 0 ? 0 : lo);
    rhi[0] = std::int32_t(hi >= n ? n - 1 : hi);
    return rlo[0] <= rhi[0] ? 1 : 0;
}

// Calls visit(c, x) for every cell c at most kSortedReach from the own cell (wrapped on a
// periodic axis, each cell once), x a lower bound on |b - a| along the axis for every particle b
// in it (0 where the axis has too few cells to tell images apart), less a pad for rounding.
template <class Visit>
inline void axis_cells(std::int32_t own, double a, std::int32_t n, bool wrap, const Visit& visit)
{
    if (wrap && n <= 2 * kSortedReach + 1) {
        for (std::int32_t c = 0; c < n; ++c) visit(c, 0.0);
        return;
    }
    for (std::int32_t o = -kSortedReach; o <= kSortedReach; ++o) {
        std::int32_t c = own + o;
        if (c < 0 || c >= n) {
            if (!wrap) continue;
            c = c < 0 ? c + n : c - n;
        }
        // The near face of the cell, on the image side of the offset.
        double x = 0.0;
        if (o > 0) x = double(own + o) / double(n) - a;
        else if (o < 0) x = a - double(own + o + 1) / double(n);
        x -= 1e-9;
        visit(c, x > 0.0 ? x : 0.0);
    }
}

template <int D>
void build_sorted(neighbour_list& nl, const sorted_grid<D>& grid, const frame_geometry& g, const bool f[3],
                  bool exclude_self, double r_list2)
{
    constexpr int kChunk = 256;
    const frame_scan<D> mic(g, f);
    const batch_scan<D> eval(mic, true);
    std::vector<double> buf[D];
    double* dk[D];
    for (int k = 0; k < D; ++k) {
        buf[k].assign(kChunk + 2, 0.0);
        dk[k] = buf[k].data();
    }
    std::vector<double> q(kChunk + 2);
    std::vector<long long> settled(kChunk + 2);
    std::vector<std::int32_t> cand(kChunk + 2);
    std::vector<std::int32_t> row(std::size_t(nl.NB) + 2);  // the kept slots of one A particle
    const std::int32_t* first = grid.first.data();
    const std::int32_t* index = grid.index.data();
    const double* bc[D];
    for (int k = 0; k < D; ++k) bc[k] = grid.coord[k].data();
    std::vector<std::int32_t>& out = nl.nbr_index;
    // Runs of slots: at most two runs of cells along axis 0 for each cell of the other axes.
    constexpr int kMaxRuns = 2 * (D >= 2 ? 2 * kSortedReach + 1 : 1) * (D >= 3 ? 2 * kSortedReach + 1 : 1);
    std::int64_t run_lo[kMaxRuns], run_hi[kMaxRuns];

    // Set A in the order of the same cells: row r belongs to A particle nl.row_a[r].
    const std::int32_t na = nl.NA, nb = nl.NB;
    {
        std::vector<std::int32_t> first_a;
        nl.row_a = cell_order<D>(grid, nl.ref_a, na, first_a);
        nl.slot_b.assign(grid.index.begin(), grid.index.begin() + nb);
        nl.b_slot.assign(std::size_t(nb), 0);
        for (std::int32_t s = 0; s < nb; ++s) nl.b_slot[std::size_t(nl.slot_b[std::size_t(s)])] = s;
    }

    // A rectangular cell adds (e_k e_k) g_kk per axis: cells and runs beyond r_list can be left out.
    const bool rect = eval.rect;
    double g_diag[3] = {0.0, 0.0, 0.0};
    if constexpr (D >= 2) {
        g_diag[0] = mic.plan.fc.g00;
        g_diag[1] = mic.plan.fc.g11;
        if constexpr (D == 3) g_diag[2] = mic.plan.fc.g22;
    }

    // The first build of a call reserves about the entries that a uniform density puts within
    // r_list (later builds keep the storage): no copies while the list grows, fewer page faults.
    if (rect && out.capacity() == 0) {
        double ball = D == 3 ? 4.1887902047863905 : 3.141592653589793;
        for (int k = 0; k < D; ++k) ball *= std::sqrt(r_list2 / g_diag[k]);
        const double want = std::min(ball, 1.0) * double(na) * double(nb) * 1.05 + 1024.0;
        if (want < 67108864.0) out.reserve(std::size_t(want));
    }

    for (std::int32_t r = 0; r < na; ++r) {
        const std::int32_t i = nl.row_a[std::size_t(r)];
        double a[D];
        std::int32_t own[D];
        for (int k = 0; k < D; ++k) {
            a[k] = nl.ref_a[k][std::size_t(i)];
            own[k] = grid_cell(grid.n_cells[k], a[k]);
        }
        // Cells along axes 1 and 2 one at a time, each with a lower bound on the part of the form
        // that its particles add; along axis 0 runs of cells, for a rectangular cell only those
        // that the rest of r_list^2 can reach.
        int runs = 0;
        const auto add_runs = [&](std::int64_t base, double used) {
            std::int64_t lo = std::int64_t(own[0]) - kSortedReach, hi = std::int64_t(own[0]) + kSortedReach;
            if (rect) {
                const double left = r_list2 - used;
                if (!(left > 0.0)) return;
                // Particles that can still be stored lie within e0 of a[0] along axis 0, so in the
                // cells of a[0] - e0 and a[0] + e0 and between (unwrapped; an open axis clamps
                // its coordinates into the end cells, and so the bounds too).
                const double e0 = std::sqrt(left / g_diag[0]) * (1.0 + 1e-9) + 1e-9;
                const double n0 = double(grid.n_cells[0]);
                double from = std::floor(n0 * (a[0] - e0)), to = std::floor(n0 * (a[0] + e0));
                if (!grid.wrap[0]) {
                    from = std::min(std::max(from, 0.0), n0 - 1.0);
                    to = std::min(std::max(to, 0.0), n0 - 1.0);
                }
                if (from > double(lo)) lo = std::int64_t(from);
                if (to < double(hi)) hi = std::int64_t(to);
            }
            std::int32_t rlo[2], rhi[2];
            const int nr = axis_runs(lo, hi, grid.n_cells[0], grid.wrap[0], rlo, rhi);
            for (int u = 0; u < nr; ++u) {
                run_lo[runs] = first[base + rlo[u]];
                run_hi[runs] = first[base + rhi[u] + 1];
                runs += run_hi[runs] > run_lo[runs];
            }
        };
        if constexpr (D == 1) {
            add_runs(0, 0.0);
        } else {
            const std::int64_t n0 = grid.n_cells[0], n1 = grid.n_cells[1];
            axis_cells(own[1], a[1], grid.n_cells[1], grid.wrap[1], [&](std::int32_t c1, double x1) {
                const double t1 = rect ? (x1 * x1) * g_diag[1] : 0.0;
                if constexpr (D == 2) {
                    add_runs(n0 * c1, t1 * (1.0 - 1e-9));
                } else {
                    axis_cells(own[2], a[2], grid.n_cells[2], grid.wrap[2], [&](std::int32_t c2, double x2) {
                        const double t2 = rect ? (x2 * x2) * g_diag[2] : 0.0;
                        add_runs(n0 * (c1 + n1 * c2), (t1 + t2) * (1.0 - 1e-9));
                    });
                }
            });
        }

        const std::int32_t self = exclude_self ? i : -1;
        std::int32_t m = 0;
        if (rect) {
            if constexpr (D >= 2)
                for (int u = 0; u < runs; ++u)
                    m = scan::lanes2::rectangular_run<D>(bc, index, run_lo[u], run_hi[u], a, mic.plan.fc,
                                                         mic.plan.w, r_list2, self, row.data(), m);
        } else {
            int n = 0;
            const auto flush = [&]() {
                if (n % 2)
                    for (int k = 0; k < D; ++k) dk[k][n] = 0.0;
                eval(dk, n, r_list2, q.data(), settled.data());
                for (int p = 0; p < n; ++p) {
                    const std::int32_t slot = cand[std::size_t(p)];
                    row[std::size_t(m)] = slot;
                    m += (q[std::size_t(p)] < r_list2) & (index[slot] != self);
                }
                n = 0;
            };
            for (int u = 0; u < runs; ++u)
                for (std::int64_t s = run_lo[u]; s < run_hi[u]; ++s) {
                    for (int k = 0; k < D; ++k) dk[k][n] = bc[k][s] - a[k];
                    cand[std::size_t(n)] = std::int32_t(s);
                    if (++n == kChunk) flush();
                }
            if (n) flush();
        }
        if (out.size() + std::size_t(m) > std::size_t(std::numeric_limits<std::int32_t>::max()))
            throw std::runtime_error("Neighbour list too large (more than 2147483647 entries).");
        out.insert(out.end(), row.begin(), row.begin() + m);
        nl.nbr_start[std::size_t(r) + 1] = std::int32_t(out.size());
    }
}

template <int D>
void build_all_pairs(neighbour_list& nl, const frame_geometry& g, const bool f[3], bool exclude_self,
                     double r_list2)
{
    if constexpr (D >= 2) {
        bool windows = true;
        for (int k = 0; k < D; ++k) windows = windows && g.n_img[k] >= 0;
        if (g.sb.prune && windows && r_list2 < 1e300) {
            build_all_pairs_filtered<D>(nl, g, f, exclude_self, r_list2);
            return;
        }
    }
    const std::int32_t nb = nl.NB;
    const frame_scan<D> mic(g, f);
    for (std::int32_t i = 0; i < nl.NA; ++i) {
        double a[D];
        for (int k = 0; k < D; ++k) a[k] = nl.ref_a[k][std::size_t(i)];
        for (std::int32_t j = 0; j < nb; ++j) {
            if (exclude_self && j == i) continue;
            double d[D];
            for (int k = 0; k < D; ++k) d[k] = nl.ref_b[k][std::size_t(j)] - a[k];
            if (mic.dist2(d, r_list2) < r_list2) append_neighbour(nl.nbr_index, j);
        }
        nl.nbr_start[std::size_t(i) + 1] = std::int32_t(nl.nbr_index.size());
    }
}

}  // namespace detail

// Builds the list at the current frame: cur holds its coordinates, g its geometry (metric and
// images, already formed), f its periodic flags, cell its cell matrix.
template <int D>
void build_neighbour_list(neighbour_list& nl, const frame_coords& cur, const frame_geometry& g,
                          const bool f[3], const cell3& cell, bool same, double r_list, double r_list2)
{
    nl.ref_cell = cell;
    for (int k = 0; k < 3; ++k) {
        nl.ref_periodic[k] = f[k];
        nl.ref_n_img[k] = g.n_img[k];
    }
    for (int k = 0; k < D; ++k) {
        nl.ref_a[k] = cur.a[k];
        nl.ref_b[k] = cur.b[k];
    }
    nl.ref_in_unit = coords_in_unit<D>(cur);
    nl.row_a.clear();
    nl.slot_b.clear();
    nl.b_slot.clear();
    nl.nbr_index.clear();
    nl.nbr_start[0] = 0;
    bool grid = D >= 2;
    for (int k = 0; k < D; ++k)
        if (f[k] && g.n_img[k] > 1) grid = false;
    const bool exclude_self = same && nl.NA == nl.NB;
    if constexpr (D >= 2) {
        if (grid) {
            nl.used_grid = true;
            detail::build_with_grid<D>(nl, g, f, exclude_self, r_list, r_list2);
            nl.built = true;
            return;
        }
    }
    // The list of testing every pair, from the candidates of a cell-sorted grid where it can
    // vouch for them: not a grid build in the sense of the stale test.
    nl.used_grid = false;
    detail::sorted_grid<D> sorted;
    if (detail::size_sorted_grid<D>(sorted, cur, g, f, r_list2, nl.NB)) {
        detail::fill_sorted_grid<D>(sorted, nl.ref_b, nl.NB);
        detail::build_sorted<D>(nl, sorted, g, f, exclude_self, r_list2);
    } else {
        detail::build_all_pairs<D>(nl, g, f, exclude_self, r_list2);
    }
    nl.built = true;
}

// True when the list must be built again before the current frame is counted.
template <int D>
bool neighbour_list_stale(const neighbour_list& nl, const frame_coords& cur, const frame_geometry& g,
                          const bool f[3], const cell3& cell, const proj_mode& pm, double skin_eff,
                          double r_list)
{
    if (!nl.built) return true;
    if (!(skin_eff > 0)) return true;
    // A change dH of the projected rows moves the length of a fractional difference v by at most
    // |v| |dH|. For the pairs in reach |v_k| < r_list * recip_norm[k], so |v| stays below sqrt(D)
    // while r_list is within a plane spacing; beyond that the bound itself is used.
    double span = 0.0;
    for (int k = 0; k < D; ++k) span = span + g.recip_norm[k] * g.recip_norm[k];
    span = r_list * std::sqrt(span);
    const double lever = span > std::sqrt(double(D)) ? span : std::sqrt(double(D));
    const double b = (skin_eff - cell_drift(nl.ref_cell, cell, pm) * lever) * 0.5;
    // A NaN allowance (a NaN cell row while the geometry is static) cannot vouch for the list.
    if (!(b > 0)) return true;
    const double b2 = b * b;
    for (int k = 0; k < D; ++k) {
        if (nl.used_grid && f[k] && g.n_img[k] > 1) return true;
        if (f[k] && !nl.ref_periodic[k]) return true;
        if (f[k] && g.n_img[k] > nl.ref_n_img[k]) return true;
    }
    // A displacement that cannot be measured (NaN) cannot vouch for the list either.
    const frame_scan<D> mic(g, f);
    // Outside the unit cell a jump across a periodic face counts by its whole length.
    const bool jumps_free = nl.ref_in_unit && coords_in_unit<D>(cur);
    const bool no_images[3] = {false, false, false};
    const frame_scan<D> plain(g, no_images);
    const auto moved = [&](const std::vector<double>* now, const std::vector<double>* ref, std::int32_t n) {
        for (std::int32_t i = 0; i < n; ++i) {
            double d[D];
            for (int k = 0; k < D; ++k) d[k] = now[k][std::size_t(i)] - ref[k][std::size_t(i)];
            if (!(mic.dist2(d, b2) <= b2)) return true;
            if (!jumps_free && plain.dist2(d, b2) > b2) return true;
        }
        return false;
    };
    if (moved(cur.a, nl.ref_a, nl.NA)) return true;
    if (moved(cur.b, nl.ref_b, nl.NB)) return true;
    return false;
}

}  // namespace tovanel::pairdist

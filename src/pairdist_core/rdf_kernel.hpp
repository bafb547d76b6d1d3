// The RDF driver: checks, static geometry or the scanned cutoff limit, then the frame loop with
// the interpreter lock released: ideal-gas denominators, the skin neighbour list and the pair
// histogram.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry.hpp"
#include "neighbour_list.hpp"

namespace tovanel::pairdist {

namespace py = pybind11;

constexpr int kArrayFlags = py::array::c_style | py::array::forcecast;

template <class T>
using c_array = py::array_t<T, kArrayFlags>;

namespace detail {

template <class E>
pos_view<E> make_pos_view(const c_array<E>& a)
{
    pos_view<E> v;
    v.data = reinterpret_cast<const char*>(a.data());
    v.s0 = a.strides()[0];
    v.s1 = a.strides()[1];
    v.s2 = a.strides()[2];
    return v;
}

// Everything the frame loop needs, set up while the lock is held.
template <class E>
struct rdf_call {
    pos_view<E> posA, posB;
    cell_view cell;
    flag_view pbc;
    const char* vol = nullptr;
    std::int64_t vol_stride = 0;
    bool periodic_all = false, cell_static = false, same = false;
    std::int64_t start = 0, stop = 0;
    double dr = 0.0, r2 = 0.0, skin_eff = 0.0, r_list = 0.0, r_list2 = 0.0, s = 0.0;
    std::int32_t nbins = 0;
    proj_mode pm{};
    std::int32_t NA = 0, NB = 0;
    frame_geometry static_geom{};
    double* counts = nullptr;
    double* denom = nullptr;
    const std::vector<double>* shell = nullptr;

    double volume(std::int64_t t) const
    {
        double v;
        std::memcpy(&v, vol + t * vol_stride, sizeof v);
        return v;
    }

    // proj_measure of a cell: vol[t] in 3D, the plane area in 2D, the row length in 1D.
    double measure(const cell3& c, std::int64_t t) const
    {
        if (pm.proj_dim == 3) return volume(t);
        if (pm.proj_dim == 2) return plane_area(c, pm.axes[0], pm.axes[1]);
        return row_length(c, pm.axes[0]);
    }
};

// Scratch of the pair loop, allocated once per call.
struct pair_scratch {
    static constexpr int kChunk = 256;
    std::vector<double> d[3];
    std::vector<double> q;
    std::vector<long long> settled;
    std::vector<std::int32_t> bin;
    // Counts per bin plus one slot for the pairs outside. Counts are whole numbers, so the order
    // of the +1.0 increments does not matter.
    std::vector<double> hist;
    // Coordinates of the frame in the order of a cell-ordered list.
    std::vector<double> a_rows[3], b_slots[3];

    explicit pair_scratch(std::int32_t nbins)
        : q(kChunk), settled(kChunk), bin(kChunk), hist(std::size_t(nbins) + 1, 0.0)
    {
        for (auto& v : d) v.assign(kChunk, 0.0);
    }
};

// Counts every listed pair of the frame whose minimum-image distance falls into a bin:
// bin = floor(sqrt(d2) / dr) for 0 <= d2 < r2, dropped unless below nbins. The listed pairs of
// one A particle are taken in chunks: differences gathered, their minimum images two at a time
// (batch_scan: the nearest shift of a rectangular cell, or the nearest shift where it settles the
// scan and the full scan for the rest), then bins and counts. `bounded`: every coordinate of the
// frame is finite and at most 2^48 in magnitude.
template <int D>
void count_pairs(const neighbour_list& nl, const frame_coords& cur, bool bounded, const frame_geometry& g,
                 const bool f[3], bool exclude_self, double r2, double dr, std::int32_t nbins, pair_scratch& ws)
{
    constexpr int kChunk = pair_scratch::kChunk;
    const std::int32_t* start = nl.nbr_start.data();
    const std::int32_t* index = nl.nbr_index.data();
    // The coordinates in the order of the list: rows and slots of a cell-ordered one.
    const bool cell_order = !nl.row_a.empty();
    const double* a_row[D];
    const double* b[D];
    double* dk[D];
    for (int k = 0; k < D; ++k) {
        a_row[k] = cur.a[k].data();
        b[k] = cur.b[k].data();
        dk[k] = ws.d[k].data();
        if (cell_order) {
            ws.a_rows[k].resize(std::size_t(nl.NA));
            ws.b_slots[k].resize(std::size_t(nl.NB));
            for (std::int32_t r = 0; r < nl.NA; ++r)
                ws.a_rows[k][std::size_t(r)] = cur.a[k][std::size_t(nl.row_a[std::size_t(r)])];
            for (std::int32_t s = 0; s < nl.NB; ++s)
                ws.b_slots[k][std::size_t(s)] = cur.b[k][std::size_t(nl.slot_b[std::size_t(s)])];
            a_row[k] = ws.a_rows[k].data();
            b[k] = ws.b_slots[k].data();
        }
    }
    double* q = ws.q.data();
    long long* settled = ws.settled.data();
    std::int32_t* bin = ws.bin.data();
    double* hist = ws.hist.data();
    const frame_scan<D> mic(g, f);
    const batch_scan<D> eval(mic, bounded);
    for (std::int32_t i = 0; i < nl.NA; ++i) {
        double a[D];
        for (int k = 0; k < D; ++k) a[k] = a_row[k][i];
        // The entry of the A particle itself, whatever the list holds.
        std::int32_t self = -1;
        if (exclude_self) self = cell_order ? nl.b_slot[std::size_t(nl.row_a[std::size_t(i)])] : i;
        for (std::int64_t p0 = start[i]; p0 < start[i + 1]; p0 += kChunk) {
            const int n = int(std::min<std::int64_t>(kChunk, start[i + 1] - p0));
            for (int p = 0; p < n; ++p) {
                const std::int32_t j = index[p0 + p];
                for (int k = 0; k < D; ++k) dk[k][p] = b[k][j] - a[k];
            }
            if (n % 2)
                for (int k = 0; k < D; ++k) dk[k][n] = 0.0;
            eval(dk, n, r2, q, settled);
            // A NaN or negative d2 yields no count and never reaches the bin conversion.
            if (n % 2) q[n] = r2;
            scan::lanes2::bins(q, n, r2, dr, nbins, bin);
            if (exclude_self)
                for (int p = 0; p < n; ++p)
                    if (index[p0 + p] == self) bin[p] = nbins;
            for (int p = 0; p < n; ++p) hist[bin[p]] += 1.0;
        }
    }
}

template <class E, int D>
void frame_loop(const rdf_call<E>& c)
{
    neighbour_list nl;
    init_neighbour_list(nl, c.NA, c.NB, c.pm.proj_dim);
    frame_coords cur;
    cur.resize(D, c.NA, c.NB);
    const bool exclude_self = c.same && c.NA == c.NB;
    const std::int32_t nbins = c.nbins;
    const std::vector<double>& shell = *c.shell;
    pair_scratch ws(nbins);

    for (std::int64_t t = c.start; t < c.stop; ++t) {
        const cell3 cell = c.cell.load(t);
        frame_geometry local;
        const frame_geometry* g = &c.static_geom;
        if (!c.cell_static) {
            const double meas = c.measure(cell, t);
            if (!(meas > 0)) continue;  // a frame without a positive measure adds nothing
            const double w = (std::max(double(c.NB) - c.s, 0.0) / meas) * double(c.NA);
            for (std::int32_t k = 0; k < nbins; ++k) c.denom[k] += w * shell[std::size_t(k)];
            local = make_frame_geometry(cell, c.pm, c.r_list);
            g = &local;
        }
        bool f[3];
        load_axis_periodic(t, c.periodic_all, c.pbc, c.pm, f);
        require_images(*g, f);
        cur.gather(c.posA, c.posB, t, c.pm);
        if (neighbour_list_stale<D>(nl, cur, *g, f, cell, c.pm, c.skin_eff, c.r_list))
            build_neighbour_list<D>(nl, cur, *g, f, cell, c.same, c.r_list, c.r_list2);
        count_pairs<D>(nl, cur, coords_bounded<D>(cur), *g, f, exclude_self, c.r2, c.dr, nbins, ws);
    }
    for (std::int32_t k = 0; k < nbins; ++k) c.counts[k] += ws.hist[std::size_t(k)];
}

}  // namespace detail

template <class E>
py::tuple rdf_kernel(c_array<E> posA, c_array<E> posB, c_array<double> cell, c_array<bool> pbc,
                     c_array<double> vol, bool periodic_all, bool cell_static, bool same,
                     std::int64_t start, std::int64_t stop, double r_max, double dr,
                     std::int32_t nbins, std::int32_t mode_int, double skin)
{
    // Element views, each with its dimension check.
    const auto vA = posA.template unchecked<3>();
    const auto vB = posB.template unchecked<3>();
    const auto vC = cell.template unchecked<3>();
    const auto vP = pbc.template unchecked<2>();
    const auto vV = vol.template unchecked<1>();

    const std::int64_t T = vA.shape(0);
    if (vB.shape(0) != T || vC.shape(0) != T || vP.shape(0) != T || vV.shape(0) != T)
        throw std::runtime_error("T dimension mismatch.");
    if (vA.shape(2) != 3 || vB.shape(2) != 3 || vC.shape(1) != 3 || vC.shape(2) != 3 || vP.shape(1) != 3)
        throw std::runtime_error("Bad trailing dimensions.");
    // Particle indices, list offsets and counts are 32-bit.
    constexpr std::int64_t kMaxSet = std::numeric_limits<std::int32_t>::max();
    if (vA.shape(1) > kMaxSet || vB.shape(1) > kMaxSet)
        throw std::runtime_error("Too many particles: posA and posB must hold fewer than 2^31 each.");
    if (start < 0) start = 0;
    if (stop > T) stop = T;
    if (stop <= start) throw std::runtime_error("Empty [start,stop).");
    if (!(r_max > 0) || !(dr > 0)) throw std::runtime_error("r_max/dr must be positive.");
    if (nbins < 1) throw std::runtime_error("nbins < 1.");

    detail::rdf_call<E> c;
    c.posA = detail::make_pos_view(posA);
    c.posB = detail::make_pos_view(posB);
    c.cell.data = reinterpret_cast<const char*>(cell.data());
    c.cell.s0 = cell.strides()[0];
    c.cell.s1 = cell.strides()[1];
    c.cell.s2 = cell.strides()[2];
    c.pbc.data = reinterpret_cast<const unsigned char*>(pbc.data());
    c.pbc.s0 = pbc.strides()[0];
    c.pbc.s1 = pbc.strides()[1];
    c.vol = reinterpret_cast<const char*>(vol.data());
    c.vol_stride = vol.strides()[0];
    c.periodic_all = periodic_all;
    c.cell_static = cell_static;
    c.same = same;
    c.start = start;
    c.stop = stop;
    c.dr = dr;
    c.nbins = nbins;
    c.NA = std::int32_t(vA.shape(1));
    c.NB = std::int32_t(vB.shape(1));
    c.s = same ? 1.0 : 0.0;

    const double r_max_eff = double(nbins) * dr;
    c.r2 = r_max_eff * r_max_eff;
    c.skin_eff = skin > 0.0 ? skin : 0.0;  // NaN counts as 0
    c.r_list = c.skin_eff + r_max_eff;
    c.r_list2 = c.r_list * c.r_list;
    c.pm = make_proj_mode(mode_int);

    py::array_t<double> counts_sum(py::ssize_t{nbins});
    py::array_t<double> denom_sum(py::ssize_t{nbins});
    {
        auto wc = counts_sum.mutable_unchecked<1>();
        auto wd = denom_sum.mutable_unchecked<1>();
        for (py::ssize_t k = 0; k < nbins; ++k) {
            wc(k) = 0.0;
            wd(k) = 0.0;
        }
    }
    c.counts = counts_sum.mutable_data();
    c.denom = denom_sum.mutable_data();
    std::vector<double> shell;
    shell_measure(shell, nbins, dr, c.pm.proj_dim);
    c.shell = &shell;
    const cell3 cell0 = c.cell.load(start);
    const double n_frames = double(stop - start);

    if (cell_static) {
        frame_geometry& g = c.static_geom;
        g = geometry_metric(cell0, c.pm);
        const double meas = c.measure(cell0, start);
        if (!(meas > 0)) {
            if (c.pm.proj_dim == 3) throw std::runtime_error("vol<=0 in cell_static.");
            if (c.pm.proj_dim == 2) throw std::runtime_error("area<=0 in cell_static.");
            throw std::runtime_error("len<=0 in cell_static.");
        }
        const double limit = plane_limit(g);
        if (periodic_all) {
            if (!(limit > 0)) throw std::runtime_error("Bad r_max_limit (<=0).");
            if (r_max_eff > limit)
                throw std::runtime_error("r_max too large for periodic cell: r_max_eff=" +
                                         std::to_string(r_max_eff) + " exceeds r_max_limit=" +
                                         std::to_string(limit) + " (mode_int=" +
                                         std::to_string(mode_int) + ", periodic_all=True).");
        }
        geometry_images(g, c.r_list);
        const double w = (std::max(double(c.NB) - c.s, 0.0) / meas) * double(c.NA);
        for (std::int32_t k = 0; k < nbins; ++k)
            c.denom[k] = (w * shell[std::size_t(k)]) * n_frames;
    } else if (periodic_all) {
        double running = std::numeric_limits<double>::infinity();
        for (std::int64_t t = start; t < stop; ++t) {
            const double lim = plane_limit(geometry_metric(c.cell.load(t), c.pm));
            if (lim < running) running = lim;
        }
        if (!(running > 0) || !std::isfinite(running))
            throw std::runtime_error("Bad r_max_limit computed in scan (<=0 or non-finite).");
        if (r_max_eff > running)
            throw std::runtime_error("r_max too large for periodic cell (scanned): r_max_eff=" +
                                     std::to_string(r_max_eff) + " exceeds r_max_limit(min over frames)=" +
                                     std::to_string(running) + " (mode_int=" + std::to_string(mode_int) +
                                     ", periodic_all=True, cell_static=False).");
    }

    {
        py::gil_scoped_release unlocked;
        if (c.pm.proj_dim == 3) detail::frame_loop<E, 3>(c);
        else if (c.pm.proj_dim == 2) detail::frame_loop<E, 2>(c);
        else detail::frame_loop<E, 1>(c);
    }
    return py::make_tuple(counts_sum, denom_sum);
}

}  // namespace tovanel::pairdist

// Checks of pairdist_core's geometry and neighbour-list layer below the Python binding. Built and
// run by tests/test_pairdist_core.py with the project's floating-point flags:
//     native_checks NAME    runs one group, prints "ok" or the failed checks, exits non-zero on failure.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "geometry.hpp"
#include "neighbour_list.hpp"

using namespace tovanel::pairdist;

namespace {

int failures = 0;

#define CHECK(cond)                                                                        \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            if (failures < 40) std::printf("FAIL line %d: %s\n", __LINE__, #cond);          \
            ++failures;                                                                    \
        }                                                                                  \
    } while (0)

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool close(double a, double b) { return std::fabs(a - b) <= 1e-15 * std::fabs(b); }

template <class F>
std::string thrown(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

cell3 rows(std::initializer_list<double> v)
{
    cell3 c{};
    int i = 0;
    for (double x : v) c.m[i++] = x;
    return c;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kNoCap = 1e300;  // no bound on the total number of grid cells
const double kInf = std::numeric_limits<double>::infinity();

// --------------------------------------------------------------------------------------------

void check_modes()
{
    for (std::int32_t bad : {0, 8, -1, 2147483647})
        CHECK(thrown([&] { make_proj_mode(bad); }) == "mode_int must be in {1..7}.");
    const std::int32_t expect[8][4] = {{0}, {3, 0, 1, 2}, {2, 0, 1, 0}, {2, 0, 2, 0}, {2, 1, 2, 0},
                                       {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 0, 0}};
    for (int m = 1; m <= 7; ++m) {
        const proj_mode p = make_proj_mode(m);
        CHECK(p.proj_dim == expect[m][0]);
        for (int k = 0; k < 3; ++k) CHECK(p.axes[k] == expect[m][k + 1]);
    }
}

void check_metrics()
{
    const cell3 c = rows({2, 0, 0, 0, 3, 0, 0, 0, 4});
    const std::int32_t ax[3] = {0, 1, 2};
    const metric3 m = make_metric3(c, ax);
    const double gd[3] = {4, 9, 16}, gi[3] = {0.25, 1.0 / 9.0, 0.0625}, rn[3] = {0.5, 1.0 / 3.0, 0.25};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            CHECK(m.g_mat[i][j] == (i == j ? gd[i] : 0.0));
            CHECK(i == j ? close(m.g_inv[i][j], gi[i]) : m.g_inv[i][j] == 0.0);
        }
    for (int k = 0; k < 3; ++k) CHECK(close(m.recip_norm[k], rn[k]));

    // Mode xz: index 1 is cell row 2.
    const metric2 m2 = make_metric2(c, 0, 2);
    CHECK(m2.g_mat[0][0] == 4 && m2.g_mat[0][1] == 0 && m2.g_mat[1][0] == 0 && m2.g_mat[1][1] == 16);
    CHECK(m2.recip_norm[0] == 0.5 && m2.recip_norm[1] == 0.25);

    // A left-handed cell has the same metric.
    const metric3 ml = make_metric3(rows({2, 0, 0, 0, -3, 0, 0, 0, 4}), ax);
    CHECK(std::memcmp(&ml, &m, sizeof m) == 0);

    const metric1 m1 = make_metric1(c, 2);
    CHECK(m1.g_mat == 16 && m1.g_inv == 0.0625 && m1.recip_norm == 0.25);

    CHECK(thrown([] { make_metric2(rows({1, 0, 0, 2, 0, 0, 0, 0, 1}), 0, 1); }) == "Bad 2D metric det<=0.");
    CHECK(thrown([&] { make_metric3(rows({1, 0, 0, 0, 1, 0, 0, 0, 0}), ax); }) == "Bad cell metric det<=0.");
    CHECK(thrown([&] { make_metric3(rows({1, 0, 0, 0, kNaN, 0, 0, 0, 1}), ax); }) == "Bad cell metric det<=0.");
    CHECK(thrown([] { make_metric2(rows({1, 0, 0, 0, 1, 0, 0, kNaN, 1}), 0, 2); }) == "Bad 2D metric det<=0.");
    // The row a projection does not select is never read.
    CHECK(thrown([] { make_metric2(rows({1, 0, 0, 0, 1, 0, kNaN, kNaN, kNaN}), 0, 1); }).empty());
    CHECK(thrown([] { make_metric1(rows({0, 0, 0, 0, 1, 0, 0, 0, 1}), 0); }) == "Bad 1D metric <=0.");
    CHECK(thrown([] { make_metric1(rows({1, 0, 0, kNaN, 0, 0, 0, 0, 1}), 0); }).empty());
    CHECK(thrown([] { make_metric1(rows({1, 0, 0, 0, 1, 0, 0, 0, kNaN}), 2); }) == "Bad 1D metric <=0.");

    // The 1D projected length is sqrt(g) bit for bit.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-5, 5);
    for (int i = 0; i < 1000; ++i) {
        const cell3 r = rows({u(rng), u(rng), u(rng), 0, 1, 0, 0, 0, 1});
        const double g = make_metric1(r, 0).g_mat;
        CHECK(same_bits(row_length(r, 0), std::sqrt(g)));
    }
}

void check_measures()
{
    for (double shear : {0.0, 1.0, -7.5, 100.0}) {
        const cell3 c = rows({2, 0, 0, 1 + shear, 3, 0, 0, 0, 1});
        CHECK(close(plane_area(c, 0, 1), 6.0));
    }
    std::vector<double> s;
    shell_measure(s, 4, 0.25, 1);
    CHECK(s.size() == 4);
    for (double x : s) CHECK(x == 0.5);
    shell_measure(s, 3, 0.5, 2);
    CHECK(s.size() == 3 && s[0] == 0.25 * 3.141592653589793);
    shell_measure(s, 50, 0.1, 3);
    CHECK(s.size() == 50 && s[0] == ((0.1 * 0.1) * 0.1) * 4.1887902047863905);
    double total = 0.0;
    for (double x : s) total += x;
    CHECK(std::fabs(total - 4.1887902047863905 * 125.0) < 1e-10);
}

void check_image_count()
{
    bool fits = false;
    CHECK(image_count(3.0, 0.1, fits) == 2 && fits);
    CHECK(image_count(25.0, 0.1, fits) == 4 && fits);
    CHECK(image_count(1e-20, 0.1, fits) == 1 && fits);  // too small to change 1.0
    CHECK(image_count(2147483646.0, 1.0, fits) == 2147483647 && fits);
    // Counts that do not fit are never converted.
    for (const auto& rn : {std::pair<double, double>{2147483647.0, 1.0}, {kInf, 0.1}, {1.0, kNaN}, {1e300, 1e10}}) {
        fits = true;
        CHECK(image_count(rn.first, rn.second, fits) == 0 && !fits);
    }
    // They fail a frame only on an axis that is periodic there.
    frame_geometry g = make_frame_geometry(rows({1, 0, 0, 0, 1e-12, 0, 0, 0, 1}), make_proj_mode(1), 1e6);
    CHECK(g.n_img_fits[0] && !g.n_img_fits[1] && g.n_img_fits[2] && g.n_img[1] == 0);
    const bool f0[3] = {true, false, true}, f1[3] = {false, true, false};
    CHECK(thrown([&] { require_images(g, f0); }).empty());
    CHECK(thrown([&] { require_images(g, f1); }) == kImageCountError);
}

void check_mic_examples()
{
    const std::int32_t n1 = 2;
    // 1D, not periodic: (d*d)*g with no window, NaN stays NaN.
    for (double d : {0.9, -3.7, 12.0}) {
        CHECK(same_bits(mic_dist2_1d(d, 4.0, false, n1), (d * d) * 4.0));
        CHECK(same_bits(mic_dist2_1d_fast(d, 4.0, false, n1), (d * d) * 4.0));
    }
    CHECK(std::isnan(mic_dist2_1d(kNaN, 1.0, false, n1)));
    CHECK(std::isnan(mic_dist2_1d_fast(kNaN, 1.0, false, n1)));
    // 1D periodic, g = 1, window -2..2: d is not wrapped first.
    CHECK(same_bits(mic_dist2_1d(0.9, 1.0, true, 2), (0.9 - 1.0) * (0.9 - 1.0)));
    CHECK(same_bits(mic_dist2_1d(5.3, 1.0, true, 2), (5.3 - 2.0) * (5.3 - 2.0)));
    CHECK(same_bits(mic_dist2_1d_fast(5.3, 1.0, true, 2), (5.3 - 2.0) * (5.3 - 2.0)));
    CHECK(mic_dist2_1d(kNaN, 1.0, true, 2) == 1e300 && mic_dist2_1d_fast(kNaN, 1.0, true, 2) == 1e300);
    CHECK(mic_dist2_1d(kInf, 1.0, true, 2) == 1e300 && mic_dist2_1d_fast(kInf, 1.0, true, 2) == 1e300);
    CHECK(mic_dist2_1d(0.3, 1.0, true, -1) == 1e300 && mic_dist2_1d_fast(0.3, 1.0, true, -1) == 1e300);

    // 2D, rows (1,0,0) and (0.9,0.3,0): (0.3, 0.4) is closest through the shift (0, 1).
    const metric2 m2 = make_metric2(rows({1, 0, 0, 0.9, 0.3, 0, 0, 0, 1}), 0, 1);
    const bool both[2] = {true, true}, none[2] = {false, false};
    const std::int32_t n2[2] = {2, 2}, neg[2] = {-1, 2}, big[2] = {7, 7};
    const double d2[2] = {0.3, 0.4};
    const double e0 = 0.3, e1 = 0.4 - 1.0;
    const double q01 = ((e0 * e0) * m2.g_mat[0][0] + ((e0 + e0) * e1) * m2.g_mat[0][1]) + (e1 * e1) * m2.g_mat[1][1];
    const double q00 = ((e0 * e0) * m2.g_mat[0][0] + ((e0 + e0) * 0.4) * m2.g_mat[0][1]) + (0.4 * 0.4) * m2.g_mat[1][1];
    CHECK(same_bits(mic_dist2_2d(d2, m2, both, n2), q01));
    CHECK(std::fabs(q01 - 0.09) < 1e-12 && std::fabs(q00 - 0.45) < 1e-12);
    // Not periodic: only the shift 0, whatever n_img.
    CHECK(same_bits(mic_dist2_2d(d2, m2, none, big), q00));
    CHECK(mic_dist2_2d(d2, m2, both, neg) == 1e300);
    const double dn[2] = {kNaN, 0.1}, di[2] = {0.1, kInf};
    CHECK(mic_dist2_2d(dn, m2, both, n2) == 1e300 && mic_dist2_2d(dn, m2, none, n2) == 1e300);
    CHECK(mic_dist2_2d(di, m2, both, n2) == 1e300);

    const std::int32_t ax[3] = {0, 1, 2};
    const metric3 m3 = make_metric3(rows({2, 0, 0, 0, 3, 0, 0, 0, 4}), ax);
    const bool all3[3] = {true, true, true};
    const std::int32_t n3[3] = {2, 2, 2};
    const double dnan[3] = {0.1, kNaN, 0.2};
    CHECK(mic_dist2_3d(dnan, m3, all3, n3) == 1e300);
    const double dfar[3] = {1e200, 0.0, 0.0};
    CHECK(mic_dist2_3d(dfar, m3, all3, n3) == 1e300);
}

// --------------------------------------------------------------------------------------------
// The skipping scan against the exhaustive one, on random and tie-rich cells and differences.

struct rng_t {
    std::mt19937_64 g;
    explicit rng_t(std::uint64_t seed) : g(seed) {}
    double uni(double a, double b) { return std::uniform_real_distribution<double>(a, b)(g); }
    int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(g)); }
};

cell3 random_cell(rng_t& r, bool& ties)
{
    cell3 c{};
    ties = false;
    switch (r.pick(8)) {
    case 0:  // integer entries and ties galore
        for (int i = 0; i < 9; ++i) c.m[i] = double(r.pick(5) - 2);
        for (int i = 0; i < 3; ++i) c.m[4 * i] = double(2 + r.pick(4));
        ties = true;
        break;
    case 1:  // cubic
        c = rows({5, 0, 0, 0, 5, 0, 0, 0, 5});
        ties = true;
        break;
    case 2:  // hexagonal
        c = rows({1, 0, 0, 0.5, 0.8660254037844386, 0, 0, 0, 1.6});
        ties = true;
        break;
    case 3:  // strongly skewed
        c = rows({1, 0, 0, 0.95, 0.1, 0, 0.9, 0.05, 0.2});
        break;
    case 4:  // nearly flat: the exhaustive scan is kept
        c = rows({1, 0, 0, 0, 1, 0, 0.5, 0.5, 1e-7});
        break;
    case 5:  // very large and very small scales
        for (int i = 0; i < 9; ++i) c.m[i] = r.uni(-0.4, 0.4);
        for (int i = 0; i < 3; ++i) c.m[4 * i] += 1.0;
        for (double& x : c.m) x *= (r.pick(2) ? 1e120 : 1e-120);
        break;
    default:  // general triclinic, sometimes left-handed
        for (int i = 0; i < 9; ++i) c.m[i] = r.uni(-0.6, 0.6);
        for (int i = 0; i < 3; ++i) c.m[4 * i] += r.uni(0.8, 3.0);
        if (r.pick(2))
            for (int j = 0; j < 3; ++j) c.m[3 + j] = -c.m[3 + j];
    }
    return c;
}

double random_diff(rng_t& r, bool ties)
{
    switch (r.pick(ties ? 6 : 10)) {
    case 0: return double(r.pick(25) - 12) / 8.0;  // exact eighths: ties between images
    case 1: return 0.5 * (r.pick(2) ? 1 : -1);
    case 2: return std::nextafter(0.5, r.pick(2) ? 1.0 : 0.0) * (r.pick(2) ? 1 : -1);
    case 3: return r.pick(2) ? 0.0 : -0.0;
    case 4: return r.uni(-1.0, 1.0);
    case 5: return r.uni(-1.0, 1.0);
    case 6: return r.uni(-8.0, 8.0);
    case 7: return r.pick(2) ? kNaN : (r.pick(2) ? kInf : -kInf);
    case 8: return r.pick(2) ? 1e200 : -3e150;
    default: return r.uni(-1e-9, 1e-9);
    }
}

template <class Metric, int D>
void compare_scans(rng_t& r, const Metric& m, bool ties, std::int64_t& pruned_cases, std::int64_t& cases)
{
    const scan_bounds sb = make_scan_bounds(m);
    for (int rep = 0; rep < 60; ++rep) {
        double d[D];
        bool f[D];
        std::int32_t n[D];
        for (int k = 0; k < D; ++k) {
            d[k] = random_diff(r, ties);
            f[k] = r.pick(5) != 0;
            n[k] = r.pick(9) == 0 ? r.pick(3) - 1 : 1 + r.pick(4);
        }
        double exact;
        if constexpr (D == 3) exact = mic_dist2_3d(d, m, f, n);
        else exact = mic_dist2_2d(d, m, f, n);
        const double thrs[] = {kInf, 1e300, exact, std::nextafter(exact, -kInf), std::nextafter(exact, kInf),
                               r.uni(0.0, 2.0) * exact, 0.0, 1e-300, r.uni(0.0, 4.0)};
        for (double thr : thrs) {
            double fast;
            if constexpr (D == 3) fast = mic_dist2_3d_below(d, m, f, n, sb, thr);
            else fast = mic_dist2_2d_below(d, m, f, n, sb, thr);
            if (exact <= thr) CHECK(same_bits(fast, exact));
            else CHECK(fast > thr);
        }
        ++cases;
        if (sb.prune) ++pruned_cases;
    }
}

// The two-lane nearest-shift step against the exhaustive scan, and the lane bins against the
// scalar formula.
template <class Metric, int D>
void compare_batch(rng_t& r, const Metric& m, bool ties)
{
    const scan_bounds sb = make_scan_bounds(m);
    bool f[D];
    std::int32_t n[D];
    for (int k = 0; k < D; ++k) {
        f[k] = r.pick(5) != 0;
        n[k] = 1 + r.pick(3);
    }
    const scan::scan_plan<D> plan(m, f, n, sb);
    if (!plan.usable) return;
    constexpr int kN = 37;
    std::vector<double> buf[D];
    double* dk[D];
    for (int k = 0; k < D; ++k) {
        buf[k].assign(kN + 1, 0.0);
        dk[k] = buf[k].data();
        for (int p = 0; p < kN; ++p) dk[k][p] = random_diff(r, ties);
    }
    std::vector<double> q(kN + 1);
    std::vector<long long> settled(kN + 1);
    const double thr = r.pick(3) ? kInf : r.uni(0.0, 3.0);
    scan::lanes2::nearest_settles_batch<D>(dk, kN, plan.fc, plan.w, plan.rho_c, thr, q.data(), settled.data());
    for (int p = 0; p < kN; ++p) {
        double d[D];
        for (int k = 0; k < D; ++k) d[k] = dk[k][p];
        double exact;
        if constexpr (D == 3) exact = mic_dist2_3d(d, m, f, n);
        else exact = mic_dist2_2d(d, m, f, n);
        if (!settled[p]) continue;
        if (exact <= thr) CHECK(same_bits(q[p], exact));
        else CHECK(q[p] > thr);
    }
}

void check_lane_bins()
{
    rng_t r(5);
    for (int trial = 0; trial < 2000; ++trial) {
        const std::int32_t nbins = 1 + r.pick(200);
        const double dr = r.pick(4) ? r.uni(0.001, 1.0) : double(1 + r.pick(4)) / 8.0;
        const double rmax = double(nbins) * dr, r2 = rmax * rmax;
        std::vector<double> q(65);
        for (int p = 0; p < 64; ++p) {
            switch (r.pick(6)) {
            case 0: { const double x = double(r.pick(nbins + 2)) * dr; q[p] = x * x; break; }  // bin edges
            case 1: q[p] = std::nextafter(r2, r.pick(2) ? 0.0 : kInf); break;
            case 2: q[p] = r.pick(3) ? -1e-300 : (r.pick(2) ? kNaN : 1e300); break;
            default: q[p] = r.uni(0.0, 1.2 * r2);
            }
        }
        std::vector<std::int32_t> bin(64);
        scan::lanes2::bins(q.data(), 63, r2, dr, nbins, bin.data());
        for (int p = 0; p < 63; ++p) {
            std::int32_t want = nbins;
            if (q[p] < r2 && q[p] >= 0.0) {
                const double b = std::floor(std::sqrt(q[p]) / dr);
                if (b < double(nbins)) want = std::int32_t(b);
            }
            CHECK(bin[p] == want);
        }
    }
}

void check_scan()
{
    rng_t r(20261215);
    std::int64_t pruned = 0, cases = 0;
    for (int trial = 0; trial < 6000; ++trial) {
        bool ties;
        const cell3 c = random_cell(r, ties);
        // Any selection and order of rows.
        std::int32_t ax[3] = {0, 1, 2};
        for (int k = 2; k > 0; --k) std::swap(ax[k], ax[r.pick(k + 1)]);
        try {
            compare_scans<metric3, 3>(r, make_metric3(c, ax), ties, pruned, cases);
            compare_scans<metric2, 2>(r, make_metric2(c, ax[0], ax[1]), ties, pruned, cases);
            compare_batch<metric3, 3>(r, make_metric3(c, ax), ties);
            compare_batch<metric2, 2>(r, make_metric2(c, ax[0], ax[1]), ties);
        } catch (const std::runtime_error&) {
        }
        // 1D: the nearest shift of the window.
        const double g = std::fabs(c.m[0]) + 0.1;
        for (int rep = 0; rep < 20; ++rep) {
            const double d = random_diff(r, ties);
            const std::int32_t n = r.pick(6) - 1;
            const bool f = r.pick(4) != 0;
            CHECK(same_bits(mic_dist2_1d_fast(d, g, f, n), mic_dist2_1d(d, g, f, n)));
        }
    }
    // Most cells are well conditioned: the skipping scan must have done the work.
    CHECK(pruned > cases / 2);
    CHECK(pruned < cases);
}

// --------------------------------------------------------------------------------------------
// Grids and lists.

void check_grid_sizing()
{
    const cell3 c = rows({10, 0, 0, 0, 20, 0, 0, 0, 40});
    const std::int32_t ax[3] = {0, 1, 2};
    const metric3 m = make_metric3(c, ax);
    const double gi[3] = {m.g_inv[0][0], m.g_inv[1][1], m.g_inv[2][2]};
    cell_grid<3> g3;
    CHECK(size_cell_grid<3>(g3, gi, 3.0, 512, kNoCap) == 3 * 6 * 13);
    CHECK(g3.n_cells[0] == 3 && g3.n_cells[1] == 6 && g3.n_cells[2] == 13);
    CHECK(g3.reach[0] == 1 && g3.reach[1] == 1 && g3.reach[2] == 1);
    size_cell_grid<3>(g3, gi, 6.0, 512, kNoCap);
    CHECK(g3.n_cells[0] == 1 && g3.n_cells[1] == 3 && g3.n_cells[2] == 6);
    CHECK(g3.reach[0] == 0 && g3.reach[1] == 1 && g3.reach[2] == 1);
    size_cell_grid<3>(g3, gi, 0.001, 512, kNoCap);
    CHECK(g3.n_cells[0] == 512 && g3.n_cells[1] == 512 && g3.n_cells[2] == 512);
    size_cell_grid<3>(g3, gi, 1e-300, 512, kNoCap);  // a quotient far beyond 32 bits
    CHECK(g3.n_cells[0] == 512 && g3.n_cells[2] == 512);
    const double gnan[3] = {kNaN, 0.0, 1.0};
    size_cell_grid<3>(g3, gnan, 1.0, 512, kNoCap);
    // A zero entry (the inverse of a cell of huge entries overflowed) says nothing of the extent
    // either: one cell, not the cap with a reach of 0, which would miss pairs.
    CHECK(g3.n_cells[0] == 1 && g3.reach[0] == 0 && g3.n_cells[1] == 1 && g3.reach[1] == 0);
    CHECK(g3.n_cells[2] == 1 && g3.reach[2] == 0);
    const metric2 m2 = make_metric2(c, 0, 1);
    const double gi2[2] = {m2.g_inv[0][0], m2.g_inv[1][1]};
    cell_grid<2> g2;
    size_cell_grid<2>(g2, gi2, 0.001, 1024, kNoCap);
    CHECK(g2.n_cells[0] == 1024 && g2.n_cells[1] == 1024);

    // The total is bounded by max(NB, 4096): cells only get wider, and the reach follows them.
    size_cell_grid<3>(g3, gi, 0.001, 512, grid_cell_cap(2));
    CHECK(g3.n_cells[0] == 16 && g3.n_cells[1] == 16 && g3.n_cells[2] == 16);
    CHECK(g3.reach[0] == 1 && g3.reach[1] == 1 && g3.reach[2] == 1);
    CHECK(size_cell_grid<3>(g3, gi, 0.001, 512, grid_cell_cap(100000)) <= 100000);
    CHECK(size_cell_grid<3>(g3, gi, 3.0, 512, grid_cell_cap(2)) == 3 * 6 * 13);  // under the cap
    size_cell_grid<2>(g2, gi2, 0.001, 1024, grid_cell_cap(10));
    CHECK(g2.n_cells[0] == 64 && g2.n_cells[1] == 64);
    double uneven[3] = {512, 3, 1};
    cap_cell_counts<3>(uneven, 100);
    CHECK(uneven[0] * uneven[1] * uneven[2] <= 100 && uneven[0] >= 1 && uneven[1] >= 1 && uneven[2] == 1);
    cell_grid<3> built;
    const double xs[2] = {0.1, 0.9};
    const double* bc[3] = {xs, xs, xs};
    build_cell_grid3(built, 2, bc, make_metric3(c, ax), 0.001);
    CHECK(built.cell_head.size() == 4096);

    CHECK(grid_cell(3, -0.2) == 0 && grid_cell(3, 0.999) == 2 && grid_cell(3, 1.5) == 2);
    CHECK(grid_cell(3, kNaN) == 0 && grid_cell(3, kInf) == 2 && grid_cell(3, -kInf) == 0);
    CHECK(grid_cell(3, 0.34) == 1 && grid_cell(512, 1e300) == 511);
}

// The B indices stored for A particle i, in stored order, whether the list is kept in cell order
// or by index.
std::vector<std::int32_t> neighbours(const neighbour_list& nl, std::int32_t i)
{
    std::int32_t r = i;
    if (!nl.row_a.empty()) r = std::int32_t(std::find(nl.row_a.begin(), nl.row_a.end(), i) - nl.row_a.begin());
    std::vector<std::int32_t> out(nl.nbr_index.begin() + nl.nbr_start[r], nl.nbr_index.begin() + nl.nbr_start[r + 1]);
    if (!nl.row_a.empty())
        for (std::int32_t& j : out) j = nl.slot_b[std::size_t(j)];
    return out;
}

// A small system with everything the list needs.
struct system_t {
    proj_mode pm;
    cell3 cell;
    frame_geometry g;
    frame_coords cur;
    neighbour_list nl;
    double r_list = 0.0;

    system_t(int mode, const cell3& c, double rl, int na, int nb) : pm(make_proj_mode(mode)), cell(c), r_list(rl)
    {
        g = make_frame_geometry(cell, pm, r_list);
        cur.resize(pm.proj_dim, na, nb);
        init_neighbour_list(nl, na, nb, pm.proj_dim);
    }
    void regeometry() { g = make_frame_geometry(cell, pm, r_list); }

    template <int D>
    void build(const bool f[3], bool same)
    {
        build_neighbour_list<D>(nl, cur, g, f, cell, same, r_list, r_list * r_list);
    }
    template <int D>
    bool stale(const bool f[3], double skin)
    {
        return neighbour_list_stale<D>(nl, cur, g, f, cell, pm, skin, r_list);
    }
    std::vector<std::int32_t> row(int i) const { return neighbours(nl, i); }
};

void check_list_order()
{
    system_t s(1, rows({10, 0, 0, 0, 10, 0, 0, 0, 10}), 3.0, 1, 8);
    for (int k = 0; k < 3; ++k) {
        s.cur.a[k][0] = 0.5;
        for (int j = 0; j < 8; ++j) s.cur.b[k][j] = 0.05;
    }
    s.cur.b[0][3] = 0.52;
    s.cur.b[0][7] = 0.48;
    for (int k = 1; k < 3; ++k) s.cur.b[k][3] = s.cur.b[k][7] = 0.5;
    const bool none[3] = {false, false, false}, per[3] = {true, false, false};
    s.build<3>(none, false);
    CHECK(s.nl.used_grid && s.nl.built);
    CHECK((s.row(0) == std::vector<std::int32_t>{7, 3}));
    // Testing every pair stores ascending indices; a frame with a periodic axis stores the same
    // set, here from the cell-sorted grid, in the order of its cells.
    s.build<3>(per, false);
    CHECK(!s.nl.used_grid);
    std::vector<std::int32_t> row = s.row(0);
    std::sort(row.begin(), row.end());
    CHECK((row == std::vector<std::int32_t>{3, 7}));
    s.nl.nbr_index.clear();
    s.nl.row_a.clear();
    s.nl.slot_b.clear();
    detail::build_all_pairs<3>(s.nl, s.g, per, false, 9.0);
    CHECK((s.row(0) == std::vector<std::int32_t>{3, 7}));

    // 1D always tests every pair.
    system_t s1(5, rows({10, 0, 0, 0, 10, 0, 0, 0, 10}), 3.0, 1, 2);
    s1.build<1>(none, false);
    CHECK(!s1.nl.used_grid && s1.nl.built);

    // NA = 0 and NB = 0.
    system_t e0(1, rows({10, 0, 0, 0, 10, 0, 0, 0, 10}), 3.0, 0, 5);
    e0.build<3>(none, false);
    CHECK(e0.nl.nbr_start.size() == 1 && e0.nl.nbr_start[0] == 0 && e0.nl.nbr_index.empty());
    system_t e1(2, rows({10, 0, 0, 0, 10, 0, 0, 0, 10}), 3.0, 4, 0);
    e1.build<2>(none, false);
    for (int i = 0; i < 4; ++i) CHECK(e1.row(i).empty());
}

template <int D>
void compare_grid_with_pairs(rng_t& r, int mode, const cell3& c, double rl, bool same, int na, int nb)
{
    system_t s(mode, c, rl, na, same ? na : nb);
    const int nbb = same ? na : nb;
    for (int k = 0; k < D; ++k) {
        for (int i = 0; i < na; ++i) s.cur.a[k][i] = r.uni(-0.3, 1.3);
        for (int j = 0; j < nbb; ++j) s.cur.b[k][j] = same ? s.cur.a[k][j] : r.uni(-0.3, 1.3);
        if (na > 2) s.cur.a[k][1] = s.cur.a[k][2];  // another particle at the very same place
    }
    if (nbb > 4) s.cur.b[D - 1][4] = kNaN;
    const bool none[3] = {false, false, false};
    s.build<D>(none, same);
    CHECK(s.nl.used_grid);
    std::vector<std::set<std::int32_t>> grid_rows;
    for (int i = 0; i < na; ++i) {
        const std::vector<std::int32_t> row = s.row(i);
        grid_rows.emplace_back(row.begin(), row.end());
        CHECK(grid_rows.back().size() == row.size());  // no index twice
        if (same) CHECK(grid_rows.back().count(i) == 0);
    }
    // The same rule applied to every pair, by hand.
    const double rl2 = rl * rl;
    for (int i = 0; i < na; ++i) {
        std::set<std::int32_t> want;
        for (int j = 0; j < nbb; ++j) {
            if (same && j == i) continue;
            double d[D];
            for (int k = 0; k < D; ++k) d[k] = s.cur.b[k][j] - s.cur.a[k][i];
            double q;
            if constexpr (D == 3) q = mic_dist2_3d(d, s.g.m3, none, s.g.n_img);
            else q = mic_dist2_2d(d, s.g.m2, none, s.g.n_img);
            if (q < rl2) want.insert(j);
        }
        CHECK(want == grid_rows[std::size_t(i)]);
    }
}

void check_list_contents()
{
    rng_t r(77);
    for (int trial = 0; trial < 60; ++trial) {
        bool ties;
        cell3 c = random_cell(r, ties);
        for (double& x : c.m) x = std::fabs(x) > 1e50 || std::fabs(x) < 1e-50 ? x : x * 3.0;
        const double rl = r.uni(0.3, 4.0);
        const bool same = r.pick(2);
        try {
            compare_grid_with_pairs<3>(r, 1, c, rl, same, 12, 9);
            compare_grid_with_pairs<2>(r, 2 + r.pick(3), c, rl, same, 12, 9);
        } catch (const std::runtime_error&) {
        }
    }
    // A pair at exactly r_list is not stored; NA != NB with same keeps the B index of i.
    system_t s(5, rows({1, 0, 0, 0, 1, 0, 0, 0, 1}), 0.25, 2, 3);
    s.cur.a[0][0] = 0.0;
    s.cur.a[0][1] = 0.5;
    s.cur.b[0][0] = 0.25;
    s.cur.b[0][1] = 0.5;
    s.cur.b[0][2] = 0.7;
    const bool none[3] = {false, false, false};
    s.build<1>(none, true);
    CHECK(s.row(0).empty());
    CHECK((s.row(1) == std::vector<std::int32_t>{1, 2}));
}

// The build from the cell-sorted grid against testing every pair, row for row as sets, on
// periodic, mixed and open frames of every mode. Returns whether the sorted build ran.
template <int D>
bool compare_sorted_with_pairs(rng_t& r, int mode, const cell3& c, const bool f[3], bool same, int na, int nb)
{
    const proj_mode pm = make_proj_mode(mode);
    const frame_geometry g0 = make_frame_geometry(c, pm, 1.0);
    double spacing = 1e300;
    for (int k = 0; k < D; ++k) spacing = std::min(spacing, 1.0 / g0.recip_norm[k]);
    const int kind = r.pick(5);
    double rl = spacing * (r.pick(6) ? r.uni(0.03, 0.6) : r.uni(0.6, 2.5));
    if (kind == 1) rl = double(1 + r.pick(6)) / 16.0 * spacing;  // ties with lattice distances
    const int nbb = same ? na : nb;
    system_t s(mode, c, rl, na, nbb);
    for (int k = 0; k < D; ++k) {
        for (int i = 0; i < na; ++i) {
            double x;
            switch (kind) {
            case 1: x = double(r.pick(17)) / 16.0; break;  // on the faces 0 and 1 too
            case 2: x = r.uni(-0.3, 1.3); break;           // outside the cell: every pair is tested
            case 3: x = r.pick(4) ? r.uni(0.0, 1.0) : (r.pick(2) ? 0.0 : 1.0); break;
            default: x = r.uni(0.0, 1.0);
            }
            s.cur.a[k][i] = x;
        }
        for (int j = 0; j < nbb; ++j) {
            double x;
            if (same) {
                x = s.cur.a[k][j];
            } else if (kind == 1) {
                x = double(r.pick(17)) / 16.0;
            } else if (kind == 4 && j < na) {
                // Close to an A particle, around the list radius.
                x = s.cur.a[k][j] + r.uni(-1.2, 1.2) * rl * g0.recip_norm[k];
                x = std::min(1.0, std::max(0.0, x));
            } else {
                x = kind == 2 ? r.uni(-0.3, 1.3) : r.uni(0.0, 1.0);
            }
            s.cur.b[k][j] = x;
        }
    }
    s.build<D>(f, same);
    detail::sorted_grid<D> probe;
    const bool sorted = detail::size_sorted_grid<D>(probe, s.cur, s.g, f, rl * rl, nbb);
    bool periodic_scan = D == 1;
    for (int k = 0; k < D; ++k) periodic_scan = periodic_scan || (f[k] && s.g.n_img[k] > 1);
    if (periodic_scan) CHECK(!s.nl.used_grid);

    // The same frame through the sorted build directly (also where the driver would take the
    // grid of open frames), and through the test of every pair.
    neighbour_list direct = s.nl, every = s.nl;
    const bool exclude_self = same && na == nbb;
    if (sorted) {
        direct.nbr_index.clear();
        detail::fill_sorted_grid<D>(probe, direct.ref_b, nbb);
        detail::build_sorted<D>(direct, probe, s.g, f, exclude_self, rl * rl);
    }
    every.nbr_index.clear();
    every.row_a.clear();
    every.slot_b.clear();
    every.b_slot.clear();
    detail::build_all_pairs<D>(every, s.g, f, exclude_self, rl * rl);
    CHECK(every.row_a.empty());
    for (const neighbour_list* nl : {&s.nl, &direct}) {
        for (int i = 0; i < na; ++i) {
            std::vector<std::int32_t> got = neighbours(*nl, i);
            const std::vector<std::int32_t> want = neighbours(every, i);  // ascending
            std::sort(got.begin(), got.end());
            CHECK(got == want);
        }
    }
    return sorted;
}

// Runs of cells for an unwrapped range: wrapped around a periodic axis, clipped on an open one.
void check_axis_runs()
{
    const auto runs = [](std::int64_t lo, std::int64_t hi, std::int32_t n, bool wrap) {
        std::int32_t a[2], b[2];
        const int k = detail::axis_runs(lo, hi, n, wrap, a, b);
        std::vector<std::pair<int, int>> out;
        for (int i = 0; i < k; ++i) out.emplace_back(a[i], b[i]);
        return out;
    };
    using v = std::vector<std::pair<int, int>>;
    CHECK((runs(-2, 2, 10, true) == v{{8, 9}, {0, 2}}));
    CHECK((runs(7, 11, 10, true) == v{{7, 9}, {0, 1}}));
    CHECK((runs(3, 7, 10, true) == v{{3, 7}}));
    CHECK((runs(-5, -3, 10, true) == v{{5, 7}}));
    CHECK((runs(10, 12, 10, true) == v{{0, 2}}));
    CHECK((runs(-2, 2, 5, true) == v{{0, 4}}));  // no more cells than the range: each once
    CHECK((runs(-2, 2, 10, false) == v{{0, 2}}));
    CHECK((runs(8, 12, 10, false) == v{{8, 9}}));
    CHECK(runs(11, 13, 10, false).empty() && runs(3, 2, 10, true).empty());
}

void check_sorted_list()
{
    rng_t r(11);
    int sorted = 0, trials = 0;
    for (int trial = 0; trial < 900; ++trial) {
        cell3 c{};
        switch (r.pick(4)) {
        case 0: {
            const double e = r.uni(0.5, 20.0);
            c = rows({e, 0, 0, 0, e, 0, 0, 0, e});
            break;
        }
        case 1:
            c = rows({r.uni(0.5, 20.0), 0, 0, 0, r.uni(0.5, 20.0), 0, 0, 0, r.uni(0.5, 20.0)});
            break;
        default: {
            bool ties;
            c = random_cell(r, ties);
        }
        }
        bool f[3];
        for (int k = 0; k < 3; ++k) f[k] = r.pick(3) != 0;
        const bool same = r.pick(2);
        const int mode = 1 + r.pick(7);
        const int na = 20 + r.pick(120), nb = r.pick(8) ? 20 + r.pick(120) : r.pick(3);
        try {
            const int dim = make_proj_mode(mode).proj_dim;
            bool ran;
            if (dim == 3) ran = compare_sorted_with_pairs<3>(r, mode, c, f, same, na, nb);
            else if (dim == 2) ran = compare_sorted_with_pairs<2>(r, mode, c, f, same, na, nb);
            else ran = compare_sorted_with_pairs<1>(r, mode, c, f, same, na, nb);
            sorted += ran;
            ++trials;
        } catch (const std::runtime_error&) {
        }
    }
    // Most frames are well scaled and inside the cell: the sorted build must have done the work.
    CHECK(trials > 800);
    CHECK(sorted > trials / 2);
    CHECK(sorted < trials);
}

// The nearest shift of a rectangular cell against the exhaustive scan.
void check_rect_batch()
{
    rng_t r(12);
    for (int trial = 0; trial < 3000; ++trial) {
        const cell3 c = rows({r.uni(0.1, 30.0), 0, 0, 0, r.pick(4) ? r.uni(0.1, 30.0) : 1e-3, 0, 0, 0,
                              r.uni(0.1, 30.0)});
        const std::int32_t ax[3] = {0, 1, 2};
        const metric3 m3 = make_metric3(c, ax);
        const metric2 m2 = make_metric2(c, 0, 2);
        bool f[3];
        std::int32_t n[3];
        double w[3];
        for (int k = 0; k < 3; ++k) {
            f[k] = r.pick(4) != 0;
            n[k] = r.pick(6) == 0 ? 0 : 1 + r.pick(4);
            w[k] = f[k] ? double(n[k]) : 0.0;
        }
        const scan::form_coeffs<3> fc3(m3);
        const scan::form_coeffs<2> fc2(m2);
        CHECK(scan::lanes2::rectangular<3>(fc3, w) && scan::lanes2::rectangular<2>(fc2, w));
        constexpr int kN = 33;
        std::vector<double> buf[3], q(kN + 1);
        double* dk[3];
        for (int k = 0; k < 3; ++k) {
            buf[k].assign(kN + 1, 0.0);
            dk[k] = buf[k].data();
            for (int p = 0; p < kN; ++p) {
                switch (r.pick(5)) {
                case 0: dk[k][p] = double(r.pick(33) - 16) / 8.0; break;  // ties between images
                case 1: dk[k][p] = std::nextafter(0.5, r.pick(2) ? 1.0 : 0.0) * (r.pick(2) ? 1 : -1); break;
                case 2: dk[k][p] = r.uni(-1e6, 1e6); break;
                default: dk[k][p] = r.uni(-1.0, 1.0);
                }
            }
        }
        scan::lanes2::rectangular_batch<3>(dk, kN, fc3, w, q.data());
        for (int p = 0; p < kN; ++p) {
            const double d[3] = {dk[0][p], dk[1][p], dk[2][p]};
            CHECK(same_bits(q[p], mic_dist2_3d(d, m3, f, n)));
        }
        scan::lanes2::rectangular_batch<2>(dk, kN, fc2, w, q.data());
        const bool f2[2] = {f[0], f[1]};
        const std::int32_t n2[2] = {n[0], n[1]};
        for (int p = 0; p < kN; ++p) {
            const double d[2] = {dk[0][p], dk[1][p]};
            CHECK(same_bits(q[p], mic_dist2_2d(d, m2, f2, n2)));
        }
    }
    // A sheared cell, a negative window or a non-finite entry is not rectangular.
    const std::int32_t ax[3] = {0, 1, 2};
    const double w[3] = {2, 2, 2}, wneg[3] = {2, -1, 2};
    CHECK(!scan::lanes2::rectangular<3>(scan::form_coeffs<3>(make_metric3(rows({2, 0, 0, 0.1, 2, 0, 0, 0, 2}), ax)), w));
    CHECK(!scan::lanes2::rectangular<3>(scan::form_coeffs<3>(make_metric3(rows({2, 0, 0, 0, 2, 0, 0, 0, 2}), ax)), wneg));
    CHECK(!scan::lanes2::rectangular<3>(scan::form_coeffs<3>(make_metric3(rows({1e200, 0, 0, 0, 2, 0, 0, 0, 2}), ax)), w));
}

void check_stale()
{
    const bool per[3] = {true, true, true}, none[3] = {false, false, false};
    // Cubic edge 8, skin 1, unchanged cell: a move of exactly b = 0.5 keeps the list.
    system_t s(1, rows({8, 0, 0, 0, 8, 0, 0, 0, 8}), 3.0, 2, 2);
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 2; ++i) s.cur.a[k][i] = s.cur.b[k][i] = 0.25 + 0.5 * i;
    CHECK(s.stale<3>(per, 1.0));  // never built
    s.build<3>(per, true);
    CHECK(!s.stale<3>(per, 1.0));
    CHECK(s.stale<3>(per, 0.0) && s.stale<3>(per, -1.0) && s.stale<3>(per, kNaN));
    s.cur.a[0][1] = 0.75 + 0.0625;
    CHECK(!s.stale<3>(per, 1.0));
    s.cur.a[0][1] = std::nextafter(0.75 + 0.0625, 1.0);
    CHECK(s.stale<3>(per, 1.0));
    s.cur.a[0][1] = 0.75;
    // B is tested too, also when it is the same set.
    s.cur.b[2][0] = 0.25 + 0.07;
    CHECK(s.stale<3>(per, 1.0));
    s.cur.b[2][0] = 0.25;
    // Across a periodic face a move counts by its short image: 0.99 -> 0.01 is 0.02.
    s.nl.ref_a[1][0] = 0.99;
    s.cur.a[1][0] = 0.01;
    CHECK(!s.stale<3>(per, 1.0));
    CHECK(s.stale<3>(none, 1.0));  // the same move with the axis not periodic
    s.cur.a[1][0] = s.nl.ref_a[1][0] = 0.25;

    // The drift of the cell shrinks the allowance: |dH| >= 1/sqrt(3) rebuilds at once.
    s.cell = rows({8, 0, 0, 0, 8, 0.5775, 0, 0, 8});
    s.regeometry();
    CHECK(s.stale<3>(per, 1.0));
    s.cell = rows({8, 0, 0, 0, 8, 0.3, 0, 0, 8});
    s.regeometry();
    CHECK(!s.stale<3>(per, 1.0));
    const double b = (1.0 - 0.3 * std::sqrt(3.0)) * 0.5;  // about 0.24
    s.cur.a[0][0] = 0.25 + 0.9 * b / 8.0;
    CHECK(!s.stale<3>(per, 1.0));
    s.cur.a[0][0] = 0.25 + 1.1 * b / 8.0;
    CHECK(s.stale<3>(per, 1.0));
    s.cur.a[0][0] = 0.25;
    // Rows the projection does not use do not count.
    system_t s2(2, rows({8, 0, 0, 0, 8, 0, 0, 0, 8}), 3.0, 1, 1);
    s2.build<2>(per, false);
    s2.cell = rows({8, 0, 0, 0, 8, 0, 0, 0, 80});
    CHECK(!s2.stale<2>(per, 1.0));
    // A NaN in a used row (a static geometry keeps the metric finite) cannot vouch for the list.
    s2.cell = rows({8, 0, 0, 0, kNaN, 0, 0, 0, 8});
    CHECK(s2.stale<2>(per, 1.0));

    // A grid-built list is rebuilt once an axis is periodic.
    system_t s3(1, rows({8, 0, 0, 0, 8, 0, 0, 0, 8}), 3.0, 1, 1);
    s3.build<3>(none, false);
    CHECK(s3.nl.used_grid);
    CHECK(!s3.stale<3>(none, 1.0));
    const bool one[3] = {false, true, false};
    CHECK(s3.stale<3>(one, 1.0));
    // So is a list built by testing every pair, when an axis has turned periodic since the build;
    // an axis that stopped being periodic needs no rebuild.
    s3.build<3>(one, false);
    CHECK(!s3.nl.used_grid);
    CHECK(!s3.stale<3>(one, 1.0));
    CHECK(!s3.stale<3>(none, 1.0));
    CHECK(s3.stale<3>(per, 1.0));
    system_t s4(6, rows({8, 0, 0, 0, 8, 0, 0, 0, 8}), 3.0, 1, 1);
    s4.build<1>(none, false);
    CHECK(!s4.stale<1>(none, 1.0));
    CHECK(s4.stale<1>(per, 1.0));

    // 1D, not periodic: a coordinate that was NaN at the build and is finite now rebuilds.
    s4.nl.ref_a[0][0] = kNaN;
    CHECK(s4.stale<1>(none, 1.0));

    // A cutoff beyond the plane spacing: the change of the cell moves far pairs by more than
    // sqrt(D) |dH|, and the allowance follows the longer lever.
    system_t s5(5, rows({1, 0, 0, 0, 1, 0, 0, 0, 1}), 3.5, 1, 1);
    s5.cur.a[0][0] = 0.0;
    s5.cur.b[0][0] = 3.6;
    s5.build<1>(none, false);
    CHECK(s5.row(0).empty());
    s5.cell = rows({0.5, 0, 0, 0, 1, 0, 0, 0, 1});
    s5.regeometry();
    CHECK(s5.stale<1>(none, 1.5));
}

}  // namespace

int main(int argc, char** argv)
{
    const std::map<std::string, std::function<void()>> groups = {
        {"modes", check_modes},           {"metrics", check_metrics},
        {"measures", check_measures},     {"image_count", check_image_count},
        {"mic_examples", check_mic_examples}, {"scan", check_scan}, {"lane_bins", check_lane_bins},
        {"grid_sizing", check_grid_sizing}, {"list_order", check_list_order},
        {"list_contents", check_list_contents}, {"sorted_list", check_sorted_list},
        {"rect_batch", check_rect_batch},       {"axis_runs", check_axis_runs},
        {"stale", check_stale},
    };
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const auto& kv : groups) std::printf("%s\n", kv.first.c_str());
        return 0;
    }
    if (argc != 2 || !groups.count(argv[1])) {
        std::printf("usage: native_checks NAME | --list\n");
        return 2;
    }
    groups.at(argv[1])();
    if (failures) {
        std::printf("%d failed\n", failures);
        return 1;
    }
    std::printf("ok\n");
    return 0;
}

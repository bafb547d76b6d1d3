// Six running sums of a symmetric 3x3 displacement tensor, and the lane-parallel loops that fill them.
//
// Every sum is accumulated strictly in particle order; speed comes only from running several
// independent sums (several lags or several frame pairs) side by side. A vector of four doubles
// holds (dx, dy, dz, -): d*d gives (xx, yy, zz, -) and d*(dy, dz, dx, -) gives (xy, yz, xz, -),
// each lane the same IEEE product and sum as the scalar form.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "native_buffer.hpp"

// Loop drivers marked TOVANEL_LANE_CLONES are compiled twice on x86-64, for AVX2 and for the
// baseline, and the loader picks one per machine. AVX2 brings no fused multiply-add (that is
// the separate FMA extension), so both give the same bits. The sanitizer build keeps only the
// baseline, so that the tests also run it.
#if defined(__x86_64__) && defined(__linux__) && !defined(TOVANEL_NO_CLONES)
#define TOVANEL_LANE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TOVANEL_LANE_CLONES
#endif

namespace tovanel {

struct tensor_acc {
    double xx = 0.0, yy = 0.0, zz = 0.0, xy = 0.0, xz = 0.0, yz = 0.0;

    [[gnu::always_inline]] void add(double dx, double dy, double dz)
    {
        xx += dx * dx;
        yy += dy * dy;
        zz += dz * dz;
        xy += dx * dy;
        xz += dx * dz;
        yz += dy * dz;
    }
};

// Writes the row-major symmetric 3x3 of `a`, every element multiplied by w.
inline void store_sym_scaled(double* row, const tensor_acc& a, double w)
{
    row[0] = a.xx * w;
    row[1] = a.xy * w;
    row[2] = a.xz * w;
    row[3] = a.xy * w;
    row[4] = a.yy * w;
    row[5] = a.yz * w;
    row[6] = a.xz * w;
    row[7] = a.yz * w;
    row[8] = a.zz * w;
}

// Adds the six sums of `a` into the upper triangle of a row (elements 0, 1, 2, 4, 5, 8).
inline void add_upper(double* row, const tensor_acc& a)
{
    row[0] += a.xx;
    row[1] += a.xy;
    row[2] += a.xz;
    row[4] += a.yy;
    row[5] += a.yz;
    row[8] += a.zz;
}

// Mirrors elements 1, 2, 5 into 3, 6, 7 for rows [first, n).
inline void mirror_rows(double* rows, std::int64_t first, std::int64_t n)
{
    for (std::int64_t r = first; r < n; ++r) {
        double* row = rows + 9 * r;
        row[3] = row[1];
        row[6] = row[2];
        row[7] = row[5];
    }
}

namespace lanes {

typedef double v4d __attribute__((vector_size(32)));
typedef float v4f __attribute__((vector_size(16)));
typedef long long v4i __attribute__((vector_size(32)));

// Four consecutive elements of type E at p, widened to double. The caller guarantees that the
// fourth is readable; p needs no alignment.
template <class E>
[[gnu::always_inline]] inline v4d load4(const char* p)
{
    if constexpr (std::is_same_v<E, double>) {
        v4d v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        v4f f;
        std::memcpy(&f, p, sizeof f);
        return __builtin_convertvector(f, v4d);
    }
}

constexpr int kMaxLanes = 6;

// B independent tensor sums over the particles k = 0 .. n-1, in ascending k: sum j takes
// d = later[j][k] - earlier[j][k]. Each pointer addresses n packed triples of type E, at any
// address. With SharedEarlier, earlier[0] stands for every j; with SharedLater, later[0] does.
// `acc` holds the running sums and is updated in place.
template <class E, int B, bool SharedEarlier, bool SharedLater>
[[gnu::always_inline]] inline void accumulate(const char* const* earlier, const char* const* later, std::int64_t n,
                       tensor_acc* acc)
{
    constexpr std::int64_t s = sizeof(E);
    v4d s0[B] = {}, s1[B] = {};
    for (int j = 0; j < B; ++j) {
        s0[j] = v4d{acc[j].xx, acc[j].yy, acc[j].zz, 0.0};
        s1[j] = v4d{acc[j].xy, acc[j].yz, acc[j].xz, 0.0};
    }
    const v4i rot = {1, 2, 0, 3};
    // Every particle but the last: its 4-element load ends on the next particle's x.
    for (std::int64_t k = 0; k + 1 < n; ++k) {
        const std::int64_t o = 3 * s * k;
        v4d e0 = {}, l0 = {};
        if constexpr (SharedEarlier) e0 = load4<E>(earlier[0] + o);
        if constexpr (SharedLater) l0 = load4<E>(later[0] + o);
#pragma GCC unroll 8
        for (int j = 0; j < B; ++j) {
            const v4d e = SharedEarlier ? e0 : load4<E>(earlier[j] + o);
            const v4d l = SharedLater ? l0 : load4<E>(later[j] + o);
            const v4d d = l - e;
            s0[j] += d * d;
            s1[j] += d * __builtin_shuffle(d, rot);
        }
    }
    for (int j = 0; j < B; ++j) {
        acc[j].xx = s0[j][0];
        acc[j].yy = s0[j][1];
        acc[j].zz = s0[j][2];
        acc[j].xy = s1[j][0];
        acc[j].yz = s1[j][1];
        acc[j].xz = s1[j][2];
    }
    // The last particle in scalar form.
    if (n > 0) {
        const std::int64_t o = 3 * s * (n - 1);
        for (int j = 0; j < B; ++j) {
            const char* e = (SharedEarlier ? earlier[0] : earlier[j]) + o;
            const char* l = (SharedLater ? later[0] : later[j]) + o;
            acc[j].add(load_as_double<E>(l) - load_as_double<E>(e),
                       load_as_double<E>(l + s) - load_as_double<E>(e + s),
                       load_as_double<E>(l + 2 * s) - load_as_double<E>(e + 2 * s));
        }
    }
}

// accumulate() for a run-time count nb in [1, kMaxLanes].
template <class E, bool SharedEarlier, bool SharedLater>
[[gnu::always_inline]] inline void accumulate_n(int nb, const char* const* earlier, const char* const* later,
                                                std::int64_t n, tensor_acc* acc)
{
    switch (nb) {
    case 8: accumulate<E, 8, SharedEarlier, SharedLater>(earlier, later, n, acc); break;
    case 7: accumulate<E, 7, SharedEarlier, SharedLater>(earlier, later, n, acc); break;
    case 6: accumulate<E, 6, SharedEarlier, SharedLater>(earlier, later, n, acc); break;
    case 5: accumulate<E, 5, SharedEarlier, SharedLater>(earlier, later, n, acc); break;
    case 4: accumulate<E, 4, SharedEarlier, SharedLater>(earlier, later, n, acc); break;
    case 3: accumulate<E, 3, SharedEarlier, SharedLater>(earlier, later, n, acc); break;
    case 2: accumulate<E, 2, SharedEarlier, SharedLater>(earlier, later, n, acc); break;
    default: accumulate<E, 1, SharedEarlier, SharedLater>(earlier, later, n, acc); break;
    }
}

}  // namespace lanes
}  // namespace tovanel

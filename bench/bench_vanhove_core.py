"""Benchmark of vanhove_core: self and distinct Van Hove histograms of a liquid-like system.

1000 A and 1000 B particles diffuse in a cubic periodic box at the number density of liquid
water (0.0334 per cubic length unit); r_max 6, dr 0.05, a slice of 20 later frames of a
100-frame trajectory. Prints ns per candidate pair of the distinct part (every B particle in
the grid cells the scan visits, for every A particle and frame pair), ns per displacement of
the self part, and the ratio against a NumPy implementation of the same histograms timed in the
same run (on a few frame pairs, since it is much slower).

A second, small box (200 particles, r_max 0.6 of the box edge) has the cutoff beyond half the
box, where every pair is tested against several images per axis (the window scan): its distinct
part is timed per candidate pair as well.

    python bench/bench_vanhove_core.py [--frames T] [--particles N] [--slice S]
                                       [--small-particles N] [--small-r-max F]
"""

import argparse
import math
import time

import numpy as np

from tovanel_core import vanhove_core

DENSITY = 0.0334  # particles per cubic length unit


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def trajectory(T, N, box, seed=7):
    rng = np.random.default_rng(seed)
    start = rng.uniform(0.0, box, size=(1, N, 3))
    steps = rng.normal(0.0, 0.15, size=(T - 1, N, 3))
    unwrap = np.concatenate([start, start + np.cumsum(steps, axis=0)])
    return unwrap, np.mod(unwrap / box, 1.0)


def liquid_box(T, N, seed):
    """A cubic periodic box of N particles at the density of liquid water: its edge, unwrapped
    and scaled positions, and the per-frame cell, periodic flags and volume."""
    box = (N / DENSITY) ** (1.0 / 3.0)
    unwrap, frac = trajectory(T, N, box, seed)
    cell = np.broadcast_to(np.eye(3) * box, (T, 3, 3)).copy()
    return box, unwrap, frac, cell, np.ones((T, 3), dtype=bool), np.full(T, box ** 3)


def candidates_per_a(box, r_max, nb):
    """B particles the grid scan visits per A particle, on average over a uniform set."""
    x = r_max / box
    n = math.floor(1.0 / x) if x < 1.0 else 1
    reach = math.ceil(n * min(x, 1.0)) + 1
    return nb * (min(2 * reach + 1, n) / n) ** 3


def examined_fraction(box, r_max):
    """Share of the candidates in cells that can hold a partner (the rest are skipped whole)."""
    x = r_max / box
    n = math.floor(1.0 / x) if x < 1.0 else 1
    R = n * x * 1.001 + 1e-4
    return min(1.0, (2 * R + 1) / n) ** 3


def numpy_distinct(fa, fb, g, rmax2, dr, nbins, t0, t1):
    """One frame pair: every A-B pair, nearest image per axis, the metric form of the kernel."""
    d = fb[t1][None, :, :] - fa[t0][:, None, :]
    e = d + ((d < -0.5).astype(np.float64) - (d > 0.5))
    r = [(g[i, 0] * e[..., 0] + g[i, 1] * e[..., 1]) + g[i, 2] * e[..., 2] for i in range(3)]
    q = (r[0] * e[..., 0] + r[1] * e[..., 1]) + r[2] * e[..., 2]
    q = q[q < rmax2]
    b = (np.sqrt(q) * (1.0 / dr)).astype(np.int64)
    return np.bincount(b[b < nbins], minlength=nbins).astype(np.float64)


def numpy_self(u, rmax2, dr, nbins, t0, t1):
    D = u[t1] - u[t0]
    d2 = (D[:, 0] * D[:, 0] + D[:, 1] * D[:, 1]) + D[:, 2] * D[:, 2]
    d2 = d2[d2 < rmax2]
    b = (np.sqrt(d2) * (1.0 / dr)).astype(np.int64)
    return np.bincount(b[b < nbins], minlength=nbins).astype(np.float64)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=100)
    ap.add_argument("--particles", type=int, default=1000)
    ap.add_argument("--slice", type=int, default=20)
    ap.add_argument("--numpy-pairs", type=int, default=10, help="frame pairs timed in NumPy")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--small-particles", type=int, default=200)
    ap.add_argument("--small-r-max", type=float, default=0.6, help="small box: r_max / box edge")
    args = ap.parse_args()
    T, N, S = args.frames, args.particles, min(args.slice, args.frames)
    r_max, dr = 6.0, 0.05
    nbins = int(round(r_max / dr))
    box, unwrap, frac, cell, pbc, vol = liquid_box(T, N, seed=7)
    start = T - S
    frame_pairs = sum(t1 + 1 for t1 in range(start, T))

    def run(self_part, distinct_part, lo=start, hi=T):
        return vanhove_core.vhf(unwrap, frac, frac[:, ::-1].copy(), cell, pbc, vol, True, True,
                                False, lo, hi, r_max, dr, nbins, 1, self_part, distinct_part)

    print(f"vanhove_core.vhf: N_A = N_B = {N}, box {box:.3f}, r_max {r_max}, dr {dr}, "
          f"slice [{start}, {T}) of {T} frames: {frame_pairs} frame pairs")
    t_both, out = best_of(lambda: run(True, True), args.repeat)
    t_dist, _ = best_of(lambda: run(False, True), args.repeat)
    t_self, _ = best_of(lambda: run(True, False), args.repeat)
    cand = candidates_per_a(box, r_max, N) * N * frame_pairs
    selfs = N * frame_pairs
    print(f"  both parts      {t_both * 1e3:9.1f} ms")
    print(f"  distinct part   {t_dist * 1e3:9.1f} ms   {t_dist / cand * 1e9:6.3f} ns per candidate "
          f"pair ({cand:.3g} pairs, {out[1].sum() / cand:.3f} of them counted)")
    print(f"                  {t_dist / (cand * examined_fraction(box, r_max)) * 1e9:6.3f} ns per "
          f"pair examined (about {examined_fraction(box, r_max):.0%} of the candidates)")
    print(f"  self part       {t_self * 1e3:9.1f} ms   {t_self / selfs * 1e9:6.3f} ns per "
          f"displacement ({selfs:.3g})")

    # NumPy on a few frame pairs of the last frame; the module computes the whole last frame.
    t1 = T - 1
    lags = range(min(args.numpy_pairs, T))
    fb = frac[:, ::-1].copy()
    g = cell[0] @ cell[0].T
    t_np, rows = best_of(lambda: [numpy_distinct(frac, fb, g, r_max * r_max, dr, nbins, t1 - L, t1)
                                  for L in lags], 1)
    t_np_self, srows = best_of(lambda: [numpy_self(unwrap, r_max * r_max, dr, nbins, t1 - L, t1)
                                        for L in lags], args.repeat)
    last = run(True, True, t1, T)
    same = all(np.array_equal(last[1][L], rows[L]) for L in lags)
    same_self = all(np.array_equal(last[0][L], srows[L]) for L in lags)
    np_pair = t_np / (len(lags) * N * N)
    np_self = t_np_self / (len(lags) * N)
    mod_pair = t_dist / (N * N * frame_pairs)
    mod_self = t_self / selfs
    print(f"  NumPy distinct  {np_pair * 1e9:6.2f} ns per A-B pair of a frame pair, module "
          f"{mod_pair * 1e9:6.3f}: {np_pair / mod_pair:5.1f} times faster "
          f"(histograms identical: {same})")
    print(f"  NumPy self      {np_self * 1e9:6.2f} ns per displacement, module {mod_self * 1e9:6.3f}: "
          f"{np_self / mod_self:5.1f} times faster (identical: {same_self})")

    small_box(T, args.small_particles, S, args.small_r_max, args.repeat)


def small_box(T, N, S, fraction, repeat):
    """Distinct part with the cutoff beyond half the box: several images per axis and pair."""
    dr = 0.05
    box, unwrap, frac, cell, pbc, vol = liquid_box(T, N, seed=11)
    r_max = fraction * box
    nbins = int(round(r_max / dr))
    start = T - S
    frame_pairs = sum(t1 + 1 for t1 in range(start, T))
    fb = frac[:, ::-1].copy()
    t_dist, out = best_of(lambda: vanhove_core.vhf(unwrap, frac, fb, cell, pbc, vol, True, True,
                                                   False, start, T, r_max, dr, nbins, 1, False,
                                                   True), repeat)
    cand = candidates_per_a(box, r_max, N) * N * frame_pairs
    print(f"vanhove_core.vhf, small box: N_A = N_B = {N}, box {box:.3f}, r_max {r_max:.3f} "
          f"({fraction} of the box), {frame_pairs} frame pairs")
    print(f"  distinct part   {t_dist * 1e3:9.1f} ms   {t_dist / cand * 1e9:6.3f} ns per candidate "
          f"pair ({cand:.3g} pairs, {out[1].sum() / cand:.3f} of them counted)")


if __name__ == "__main__":
    main()

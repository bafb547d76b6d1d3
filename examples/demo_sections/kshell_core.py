"""Static structure factor S(k) by shell of wave vectors, from fixed shells and from the cells."""

import numpy as np

from tovanel_core import kshell_core

TWO_PI = 6.283185307179586


def report(traj):
    T = traj.frac.shape[0]
    # Integer triples with |n| <= 4, the zero triple left out.
    g = np.arange(-4, 5)
    n = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    n = n[((n ** 2).sum(axis=1) > 0) & ((n ** 2).sum(axis=1) <= 16)].astype(np.int32)
    # Shells 0.7 of the smallest |k| wide, so that no |k| of the cubic box sits on an edge.
    k_unit = TWO_PI / traj.box
    dk = 0.7 * k_unit
    nbins = int(np.ceil(4 * k_unit / dk)) + 1
    kmag = np.sqrt((n.astype(np.float64) ** 2).sum(axis=1)) * k_unit
    shell_id = np.floor(kmag / dk).astype(np.int32)

    frames = slice(0, T, 4)  # every fourth frame is enough here
    frac = np.ascontiguousarray(traj.frac[frames])
    cell = np.ascontiguousarray(traj.cell[frames])
    Tf = frac.shape[0]
    s_sum, s_cnt = kshell_core.ssf_shell_static(frac, frac, n, shell_id, True, 0, Tf, nbins)
    v_sum, v_cnt = kshell_core.ssf_shell_varcell(frac, frac, cell, n, 0.0, nbins * dk, dk, True,
                                                 0, Tf, nbins)
    print(f"{len(n)} wave vectors, {Tf} frames, shells of width {dk:.4f}")
    print("shell   |k| from..to     count   S(k) fixed shells   S(k) from cells")
    for s in np.flatnonzero(s_cnt):
        print(f"{s:5d}   {s * dk:6.3f}..{(s + 1) * dk:6.3f}  {s_cnt[s]:6d}   {s_sum[s] / s_cnt[s]:17.4f}"
              f"   {v_sum[s] / v_cnt[s]:15.4f}")
    same = np.array_equal(s_cnt, v_cnt) and np.array_equal(s_sum, v_sum)
    mean = s_sum.sum() / s_cnt.sum()
    print(f"the two kernels agree bit for bit: {same}; mean S(k) {mean:.4f} "
          f"(independent particles: 1)")
    # Raw sums of disjoint frame ranges add up to those of the whole range.
    half = Tf // 2
    a = kshell_core.ssf_shell_static(frac, frac, n, shell_id, True, 0, half, nbins)
    b = kshell_core.ssf_shell_static(frac, frac, n, shell_id, True, half, Tf, nbins)
    rel = np.max(np.abs(a[0] + b[0] - s_sum)) / np.max(np.abs(s_sum))
    print(f"frames [0,{half}) + [{half},{Tf}): counts equal {np.array_equal(a[1] + b[1], s_cnt)}, "
          f"largest relative difference of the sums {rel:.1e}")

"""Radial distribution function g(r) = counts_sum / denom_sum: flat near 1 for the diffusing gas,
peaked for a jittered simple-cubic lattice; raw sums of separate frame ranges add up."""

import numpy as np

from tovanel_core import pairdist_core


def raw_sums(frac, cell, pbc, vol, start, stop, dr, nbins, mode_int=1, skin=0.5):
    # periodic_all, cell_static and same set: the usual RDF of one species in a fixed box
    return pairdist_core.rdf(frac, frac, cell, pbc, vol, True, True, True, start, stop, nbins * dr, dr,
                             nbins, mode_int, skin)


def report(traj):
    T = traj.frac.shape[0]
    dr = 0.25
    nbins = int(traj.box / 2 / dr)  # up to half the box edge, the longest cutoff allowed
    counts, denom = raw_sums(traj.frac, traj.cell, traj.pbc, traj.vol, 0, T, dr, nbins)
    g = counts / denom
    far = slice(int(1.0 / dr), nbins)
    print(f"ideal gas, {T} frames: g(r) over [1, {nbins * dr:g}): mean {g[far].mean():.3f}, "
          f"min {g[far].min():.3f}, max {g[far].max():.3f}  ({int(counts.sum())} pairs counted)")

    # The raw sums of two frame ranges add up to those of the whole range.
    half = T // 2
    parts = [raw_sums(traj.frac, traj.cell, traj.pbc, traj.vol, a, b, dr, nbins) for a, b in ((0, half), (half, T))]
    same = np.array_equal(parts[0][0] + parts[1][0], counts)
    rel = np.max(np.abs(parts[0][1] + parts[1][1] - denom) / denom)
    print(f"frames [0,{half}) + [{half},{T}): counts equal: {same}, denominators within {rel:.1e}")

    # A simple-cubic lattice of spacing a with small thermal jitter: peaks at a, a*sqrt(2), a*sqrt(3).
    n = 5
    a = traj.box / n
    sites = (np.stack(np.meshgrid(*[np.arange(n)] * 3, indexing="ij"), axis=-1).reshape(-1, 3) + 0.5) / n
    rng = np.random.default_rng(7)
    frames = 40
    lattice = np.mod(sites[None] + rng.normal(0.0, 0.08 / traj.box, (frames, len(sites), 3)), 1.0)
    c, d = raw_sums(lattice, traj.cell[:frames], traj.pbc[:frames], traj.vol[:frames], 0, frames, 0.1, 60)
    gl = c / d
    peaks = ", ".join(f"g({k:.2f}) = {gl[int(k / 0.1)]:.1f}" for k in (a, a * np.sqrt(2), a * np.sqrt(3)))
    between = gl[int(0.5 * a / 0.1)]
    print(f"jittered lattice (a = {a:.2f}): {peaks}; g({0.5 * a:.2f}) = {between:.1f}")

    # Projected onto the xy lattice plane the distances are 2D: the gas is flat there as well.
    c2, d2 = raw_sums(traj.frac, traj.cell, traj.pbc, traj.vol, 0, T, dr, nbins, mode_int=2)
    g2 = c2 / d2
    print(f"xy projection: g(r) over [1, {nbins * dr:g}): mean {g2[far].mean():.3f}")

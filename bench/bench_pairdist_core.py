"""Benchmark of pairdist_core.rdf on a liquid-like system.

4000 particles (one set with itself) at number density 0.033 in a periodic box, a cubic one and a
triclinic one of the same volume; r_max_eff = 12, skin 2, 200 frames of small thermal moves with
occasional jumps, float32 fractional positions. Prints the cost per listed pair per frame, the
number of neighbour-list builds the skin rule implies, and two ratios: against a plain NumPy
minimum-image histogram, and, when freud-analysis is installed, against freud's RDF on one thread
over the same frames.
"""

import time

import numpy as np

from tovanel_core import pairdist_core

N = 4000
DENSITY = 0.033
T = 200
NBINS, DR, SKIN = 120, 0.1, 2.0  # r_max_eff = 12
STEP = 0.05  # thermal move per Cartesian component and frame
JUMP_RATE, JUMP = 0.05, 1.5  # chance per frame that one particle jumps, and how far


def box_matrix(triclinic):
    edge = (N / DENSITY) ** (1.0 / 3.0)
    if not triclinic:
        return np.eye(3) * edge
    h = np.array([[1.0, 0.0, 0.0], [0.3, 0.95, 0.0], [0.2, 0.25, 0.9]])
    return h * (edge ** 3 / abs(np.linalg.det(h))) ** (1.0 / 3.0)


def trajectory(h, seed=1):
    rng = np.random.default_rng(seed)
    inv = np.linalg.inv(h)
    steps = rng.normal(0.0, STEP, (T, N, 3))
    steps[0] = 0.0
    for t in np.nonzero(rng.random(T) < JUMP_RATE)[0]:
        v = rng.normal(size=3)
        steps[t, rng.integers(N)] += JUMP * v / np.linalg.norm(v)
    frac = rng.random((1, N, 3)) + np.cumsum(steps @ inv, axis=0)  # x = s @ h
    return np.mod(frac, 1.0).astype(np.float32)


def list_builds(frac, h):
    """Builds implied by the skin rule for a fixed cell: any move beyond skin / 2 since the last build."""
    limit = (SKIN * 0.5) ** 2
    ref, builds = frac[0].astype(np.float64), 1
    for t in range(1, T):
        d = frac[t].astype(np.float64) - ref
        d -= np.round(d)
        if ((d @ h) ** 2).sum(axis=1).max() > limit:
            builds, ref = builds + 1, frac[t].astype(np.float64)
    return builds


def call(frac, h, stop=T, nbins=NBINS, skin=SKIN):
    cell = np.repeat(h[None], T, axis=0)
    return pairdist_core.rdf(frac, frac, cell, np.ones((T, 3), bool), np.full(T, abs(np.linalg.det(h))),
                             True, True, True, 0, stop, 12.0, DR, nbins, 1, skin)


def numpy_rdf_frame(s, h, chunk=400):
    """Plain NumPy: every ordered pair, nearest fractional image (exact for the cubic box)."""
    counts = np.zeros(NBINS)
    s = s.astype(np.float64)
    for i in range(0, N, chunk):
        d = s[None, :, :] - s[i:i + chunk, None, :]
        d -= np.round(d)
        r = np.sqrt(((d @ h) ** 2).sum(axis=2))
        r[np.arange(len(r)), np.arange(i, i + len(r))] = np.inf
        counts += np.histogram(r[r < NBINS * DR], bins=NBINS, range=(0.0, NBINS * DR))[0]
    return counts


def freud_time(frac, h):
    try:
        import freud
    except ImportError:
        return None
    freud.parallel.set_num_threads(1)
    box = freud.box.Box.from_matrix(h.T)  # columns are the box vectors
    points = [box.wrap((frac[t].astype(np.float64) @ h).astype(np.float32)) for t in range(T)]
    rdf = freud.density.RDF(bins=NBINS, r_max=NBINS * DR)
    t0 = time.perf_counter()
    for p in points:
        rdf.compute(system=(box, p), reset=False)
    return time.perf_counter() - t0


def bench(triclinic):
    h = box_matrix(triclinic)
    frac = trajectory(h)
    name = "triclinic" if triclinic else "cubic"
    call(frac, h, stop=2)  # warm-up
    t0 = time.perf_counter()
    counts, denom = call(frac, h)
    elapsed = time.perf_counter() - t0
    listed = call(frac, h, stop=1, nbins=NBINS + int(round(SKIN / DR)), skin=0.0)[0].sum()
    g = counts / denom
    print(f"{name}: N = {N}, box volume {abs(np.linalg.det(h)):.0f}, {T} frames, r_max_eff 12, skin 2")
    print(f"  rdf {elapsed:.2f} s: {elapsed / T * 1e3:.1f} ms per frame, "
          f"{elapsed / (T * listed) * 1e9:.2f} ns per listed pair per frame ({listed / N:.0f} per particle), "
          f"{list_builds(frac, h)} list builds")
    print(f"  g(r) over 6..12: mean {g[60:].mean():.4f}, spread {g[60:].std():.4f}")
    if not triclinic:
        t0 = time.perf_counter()
        ref = numpy_rdf_frame(frac[0], h)
        per_frame = time.perf_counter() - t0
        one = call(frac, h, stop=1)[0]
        assert np.array_equal(ref, one), "NumPy and rdf disagree on frame 0"
        print(f"  plain NumPy (every pair, nearest image): {per_frame * 1e3:.0f} ms per frame, "
              f"{per_frame / (elapsed / T):.1f}x the time of rdf")
    ft = freud_time(frac, h)
    if ft is None:
        print("  freud-analysis not installed: no comparison")
    else:
        print(f"  freud RDF, one thread: {ft:.2f} s; rdf takes {elapsed / ft:.2f}x freud's time")


if __name__ == "__main__":
    bench(False)
    bench(True)

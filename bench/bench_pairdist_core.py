"""Benchmark of pairdist_core.rdf on liquid-like systems.

First 4000 particles (one set with itself) at number density 0.033 in a periodic box, a cubic one and a
triclinic one of the same volume; r_max_eff = 12, skin 2, 200 frames of small thermal moves with
occasional jumps, float32 fractional positions. Prints the cost per listed pair per frame, the
number of neighbour-list builds the skin rule implies, and two ratios: against a plain NumPy
minimum-image histogram, and, when freud-analysis is installed, against freud's RDF on one thread
over the same frames.

Then the sizes users run: 10,000 and 100,000 particles at liquid density 0.0334 in a cubic
periodic box, r_max 10, dr 0.05, one call over 20 resp. 5 frames, skin 0 (a list build every frame)
and skin 1; ms per frame, ns per listed pair per frame, the growth of the time per frame from
10,000 to 100,000 particles, and freud's RDF on one thread over the same frames.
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


def freud_time(frac, h, nbins=NBINS, dr=DR):
    try:
        import freud
    except ImportError:
        return None
    freud.parallel.set_num_threads(1)
    box = freud.box.Box.from_matrix(h.T)  # columns are the box vectors
    points = [box.wrap((frac[t].astype(np.float64) @ h).astype(np.float32)) for t in range(len(frac))]
    rdf = freud.density.RDF(bins=nbins, r_max=nbins * dr)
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


LARGE_DENSITY = 0.0334
LARGE_NBINS, LARGE_DR = 200, 0.05  # r_max 10


def large_trajectory(n, frames, edge, seed=2):
    """Thermal moves of STEP per Cartesian component and frame in a cubic box, wrapped, float32."""
    rng = np.random.default_rng(seed)
    frac = rng.random((n, 3))
    out = np.empty((frames, n, 3), np.float32)
    for t in range(frames):
        if t:
            frac = np.mod(frac + rng.normal(0.0, STEP / edge, (n, 3)), 1.0)
        out[t] = frac
    return out


def large_call(frac, edge, skin, stop=None, nbins=LARGE_NBINS):
    frames = len(frac)
    cell = np.repeat((np.eye(3) * edge)[None], frames, axis=0)
    return pairdist_core.rdf(frac, frac, cell, np.ones((frames, 3), bool), np.full(frames, edge ** 3),
                             True, True, True, 0, frames if stop is None else stop, 10.0, LARGE_DR, nbins, 1,
                             skin)


def bench_large(n, frames):
    edge = (n / LARGE_DENSITY) ** (1.0 / 3.0)
    frac = large_trajectory(n, frames, edge)
    print(f"cubic periodic, N = {n}, density {LARGE_DENSITY}, edge {edge:.1f}, {frames} frames, r_max 10, "
          f"dr {LARGE_DR}")
    large_call(frac, edge, 0.0, stop=1)  # warm-up
    per_frame = {}
    for skin in (0.0, 1.0):
        listed = large_call(frac, edge, 0.0, stop=1, nbins=LARGE_NBINS + int(round(skin / LARGE_DR)))[0].sum()
        t0 = time.perf_counter()
        large_call(frac, edge, skin)
        elapsed = time.perf_counter() - t0
        per_frame[skin] = elapsed / frames
        print(f"  rdf, skin {skin:g}: {elapsed:.2f} s, {per_frame[skin] * 1e3:.1f} ms per frame, "
              f"{per_frame[skin] / listed * 1e9:.2f} ns per listed pair per frame ({listed / n:.0f} per particle)")
    ft = freud_time(frac, np.eye(3) * edge, LARGE_NBINS, LARGE_DR)
    if ft is None:
        print("  freud-analysis not installed: no comparison")
    else:
        print(f"  freud RDF, one thread: {ft:.2f} s, {ft / frames * 1e3:.1f} ms per frame; rdf takes "
              f"{per_frame[0.0] * frames / ft:.2f}x (skin 0) and {per_frame[1.0] * frames / ft:.2f}x (skin 1) "
              f"of freud's time")
    return per_frame


if __name__ == "__main__":
    bench(False)
    bench(True)
    small = bench_large(10_000, 20)
    large = bench_large(100_000, 5)
    print(f"time per frame from N = 10,000 to 100,000: {large[0.0] / small[0.0]:.1f}x (skin 0), "
          f"{large[1.0] / small[1.0]:.1f}x (skin 1)")

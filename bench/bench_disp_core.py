"""disp_core benchmark: ns per particle step and the ratio against vectorised NumPy.

A particle step is one particle of one frame pair: (T - L) * N of them per lag for msd_tensor,
t1 * N per later frame t1 for msd_t1_partial. NumPy runs on a subset of lags / later frames
(its cost per step does not depend on which), in the same process.
"""

import time

import numpy as np

from tovanel_core import disp_core

T, N = 2000, 1000
LAGS = (0, 1000)
SLICE = (T - 200, T)


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def numpy_msd_rows(pos, lags):
    out = np.empty((len(lags), 3, 3))
    for i, L in enumerate(lags):
        d = pos[L:] - pos[:-L]
        out[i] = np.einsum("tni,tnj->ij", d, d, optimize=True) / (d.shape[0] * d.shape[1])
    return out


def numpy_t1_rows(pos, t1s):
    rows = np.zeros((t1s[-1] + 1, 3, 3))
    for t1 in t1s:
        d = pos[t1] - pos[:t1]
        rows[t1 - np.arange(t1)] += np.einsum("tni,tnj->tij", d, d, optimize=True)
    return rows


def main():
    rng = np.random.default_rng(1)
    pos = np.cumsum(rng.normal(size=(T, N, 3)), axis=0)
    print(f"T = {T}, N = {N}")
    for dtype in (np.float64, np.float32):
        p = pos.astype(dtype)
        name = np.dtype(dtype).name

        steps = sum((T - L) * N for L in range(max(LAGS[0], 1), LAGS[1]))
        t_mod, curve = best_of(lambda: disp_core.msd_tensor(p, *LAGS), repeat=2)
        sub = list(range(1, LAGS[1], 50))
        t_np, ref = best_of(lambda: numpy_msd_rows(p.astype(np.float64), sub), repeat=1)
        np_steps = sum((T - L) * N for L in sub)
        err = np.max(np.abs(curve[sub] - ref) / np.abs(ref).max())
        ns_mod, ns_np = t_mod / steps * 1e9, t_np / np_steps * 1e9
        print(f"msd_tensor     {name}: {ns_mod:6.3f} ns/particle step ({t_mod:.2f} s), "
              f"NumPy {ns_np:6.3f} ns/step, {ns_np / ns_mod:5.1f}x faster (max rel diff {err:.1e})")

        steps = sum(t1 * N for t1 in range(*SLICE))
        t_mod, rows = best_of(lambda: disp_core.msd_t1_partial(p, *SLICE), repeat=2)
        sub = list(range(SLICE[0], SLICE[1], 20))
        t_np, _ = best_of(lambda: numpy_t1_rows(p.astype(np.float64), sub), repeat=1)
        np_steps = sum(t1 * N for t1 in sub)
        ns_mod, ns_np = t_mod / steps * 1e9, t_np / np_steps * 1e9
        print(f"msd_t1_partial {name}: {ns_mod:6.3f} ns/particle step ({t_mod:.2f} s), "
              f"NumPy {ns_np:6.3f} ns/step, {ns_np / ns_mod:5.1f}x faster")


if __name__ == "__main__":
    main()

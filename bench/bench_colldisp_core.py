"""Benchmark of colldisp_core: collective MSD tensors on a trajectory of realistic size.

Prints the cost per unit of work (ns per particle of the first pass, which sums the positions of
every frame; ns per frame-pair step of the lag pass and of the raw-sum kernel) and the ratio
against a plain NumPy implementation of the same quantity timed in the same run.

    python bench/bench_colldisp_core.py [--frames T] [--particles N]
"""

import argparse
import time

import numpy as np

from tovanel_core import colldisp_core


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def numpy_frame_sums(pos):
    return pos.sum(axis=1, dtype=np.float64)


def numpy_cmsd_lags(S, N, start, stop):
    T = S.shape[0]
    out = np.zeros((stop - start, 3, 3))
    for L in range(max(start, 1), stop):
        D = S[L:] - S[:-L]
        out[L - start] = (D.T @ D) / ((T - L) * float(N))
    return out


UPPER_A = [0, 1, 2, 0, 0, 1]
UPPER_B = [0, 1, 2, 1, 2, 2]


def numpy_t1_partial(S, start_t1, stop_t1):
    out = np.zeros((stop_t1, 6))
    for t1 in range(max(start_t1, 1), stop_t1):
        D = S[t1] - S[t1 - 1::-1]          # row i holds lag i + 1
        out[1:t1 + 1] += D[:, UPPER_A] * D[:, UPPER_B]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=20000)
    ap.add_argument("--particles", type=int, default=1000)
    ap.add_argument("--max-lag", type=int, default=10000)
    ap.add_argument("--slice", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    T, N, max_lag = args.frames, args.particles, min(args.max_lag, args.frames)
    rng = np.random.default_rng(1)
    pos = np.cumsum(rng.normal(0.0, 0.3, size=(T, N, 3)), axis=0)
    pos32 = pos.astype(np.float32)
    steps = sum(T - L for L in range(1, max_lag))
    print(f"colldisp_core: T = {T} frames, N = {N} particles, lags [0, {max_lag}), "
          f"{steps / 1e6:.1f} M frame-pair steps")

    # cmsd_tensor: a single short lag costs the first pass (T N particle reads) and T - 1 steps.
    for name, p in (("float64", pos), ("float32", pos32)):
        t_first, _ = best_of(lambda: colldisp_core.cmsd_tensor(p, 1, 2), args.repeat)
        t_full, curve = best_of(lambda: colldisp_core.cmsd_tensor(p, 0, max_lag), args.repeat)
        first_ns = t_first * 1e9 / (T * N)
        lag_ns = (t_full - t_first) * 1e9 / steps
        print(f"  cmsd_tensor {name}: {t_full * 1e3:8.1f} ms   first pass {first_ns:.3f} ns/particle, "
              f"lag pass {lag_ns:.3f} ns/frame-pair step")

    t_np_first, S = best_of(lambda: numpy_frame_sums(pos), 1)
    t_np_lags, np_curve = best_of(lambda: numpy_cmsd_lags(S, N, 0, max_lag), 1)
    t_np = t_np_first + t_np_lags
    _, curve = best_of(lambda: colldisp_core.cmsd_tensor(pos, 0, max_lag), 1)
    t_first, _ = best_of(lambda: colldisp_core.cmsd_tensor(pos, 1, 2), args.repeat)
    t_full, _ = best_of(lambda: colldisp_core.cmsd_tensor(pos, 0, max_lag), args.repeat)
    rel = np.max(np.abs(curve - np_curve)) / np.max(np.abs(np_curve))
    print(f"  NumPy (sum over axis 1, then D.T @ D per lag): {t_np * 1e3:8.1f} ms   "
          f"first pass {t_np_first * 1e9 / (T * N):.3f} ns/particle, "
          f"lag pass {t_np_lags * 1e9 / steps:.3f} ns/frame-pair step")
    print(f"  ratio NumPy / cmsd_tensor: {t_np / t_full:.1f}x overall, "
          f"first pass {t_np_first / t_first:.1f}x, lag pass {t_np_lags / max(t_full - t_first, 1e-9):.1f}x"
          f"   (largest relative difference {rel:.1e})")

    # cmsd_t1_partial_sumpos over the last `slice` later frames.
    start_t1 = T - min(args.slice, T)
    pairs = sum(range(start_t1, T))
    for name, s in (("float64", S), ("float32", S.astype(np.float32))):
        t_part, raw = best_of(lambda: colldisp_core.cmsd_t1_partial_sumpos(s, start_t1, T), args.repeat)
        print(f"  cmsd_t1_partial_sumpos {name} over t1 in [{start_t1}, {T}): {t_part * 1e3:8.1f} ms   "
              f"{t_part * 1e9 / pairs:.3f} ns/frame-pair step ({pairs / 1e6:.1f} M pairs)")
    t_part, raw = best_of(lambda: colldisp_core.cmsd_t1_partial_sumpos(S, start_t1, T), args.repeat)
    t_np_part, np_raw = best_of(lambda: numpy_t1_partial(S, start_t1, T), 1)
    upper = raw.reshape(-1, 9)[:, [0, 4, 8, 1, 2, 5]]
    rel = np.max(np.abs(upper - np_raw)) / np.max(np.abs(np_raw))
    print(f"  NumPy (one vector update of all lags per later frame): {t_np_part * 1e3:8.1f} ms   "
          f"{t_np_part * 1e9 / pairs:.3f} ns/frame-pair step")
    print(f"  ratio NumPy / cmsd_t1_partial_sumpos: {t_np_part / t_part:.1f}x"
          f"   (largest relative difference {rel:.1e})")


if __name__ == "__main__":
    main()

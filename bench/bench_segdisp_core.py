"""Benchmark of segdisp_core against plain NumPy on the same data, in the same process.

msd_block_tensor: T = 2000 frames, N = 1000 particles, 16 lags up to 500, 10 blocks of origins.
cmsd_block_tensor: T = 100000 frames, N = 100 particles, 16 lags up to 5000, 10 blocks.
Figures: best of several runs, ns per pair update (one particle displacement added into one
tensor), and the NumPy time over the module's time.
"""

import time

import numpy as np

from tovanel_core import segdisp_core


def best(f, repeat):
    f()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def lag_list(lag_max, n=16):
    return np.unique(np.linspace(1, lag_max, n).round().astype(np.int64))


def numpy_msd_blocks(pos, lags, edges):
    N = pos.shape[1]
    out = np.zeros((len(lags), len(edges) - 1, 3, 3))
    for i, L in enumerate(lags):
        for b in range(len(edges) - 1):
            lo, hi = edges[b], edges[b + 1]
            d = (pos[lo + L:hi + L] - pos[lo:hi]).reshape(-1, 3).astype(np.float64, copy=False)
            out[i, b] = (d.T @ d) / ((hi - lo) * N)
    return out


def numpy_cmsd_blocks(pos, lags, edges):
    N = pos.shape[1]
    S = pos.sum(axis=1, dtype=np.float64)
    out = np.zeros((len(lags), len(edges) - 1, 3, 3))
    for i, L in enumerate(lags):
        for b in range(len(edges) - 1):
            lo, hi = edges[b], edges[b + 1]
            D = S[lo + L:hi + L] - S[lo:hi]
            out[i, b] = (D.T @ D) / ((hi - lo) * N)
    return out


def main():
    rng = np.random.default_rng(7)

    T, N, n_block = 2000, 1000, 10
    pos = np.cumsum(rng.normal(scale=0.1, size=(T, N, 3)), axis=0)
    lags = lag_list(500)
    origin_count = T - int(lags.max())
    edges = np.linspace(0, origin_count, n_block + 1).round().astype(np.int64)
    pairs = len(lags) * origin_count * N
    print(f"msd_block_tensor: T={T} N={N}, {len(lags)} lags up to {lags.max()}, {n_block} blocks, "
          f"{pairs / 1e6:.1f} M pair updates")
    for dtype in (np.float64, np.float32):
        p = pos.astype(dtype)
        ours = best(lambda: segdisp_core.msd_block_tensor(p, lags, edges), 5)
        ref = best(lambda: numpy_msd_blocks(p, lags, edges), 3)
        a = segdisp_core.msd_block_tensor(p, lags, edges)
        b = numpy_msd_blocks(p, lags, edges)
        rel = np.max(np.abs(a - b)) / np.max(np.abs(b))
        print(f"  {np.dtype(dtype).name:8s} module {ours * 1e3:8.2f} ms  {ours / pairs * 1e9:6.3f} ns/pair   "
              f"NumPy {ref * 1e3:8.2f} ms  {ref / pairs * 1e9:6.3f} ns/pair   ratio {ref / ours:5.1f}x   "
              f"(max rel. difference {rel:.1e})")

    T, N = 100000, 100
    pos = np.cumsum(rng.normal(scale=0.1, size=(T, N, 3)), axis=0)
    lags = lag_list(5000)
    origin_count = T - int(lags.max())
    edges = np.linspace(0, origin_count, n_block + 1).round().astype(np.int64)
    pairs = len(lags) * origin_count
    print(f"cmsd_block_tensor: T={T} N={N}, {len(lags)} lags up to {lags.max()}, {n_block} blocks, "
          f"{pairs / 1e6:.2f} M pair updates after a sum pass over {T * N / 1e6:.0f} M particle frames")
    for dtype in (np.float64, np.float32):
        p = pos.astype(dtype)
        ours = best(lambda: segdisp_core.cmsd_block_tensor(p, lags, edges), 5)
        ref = best(lambda: numpy_cmsd_blocks(p, lags, edges), 3)
        a = segdisp_core.cmsd_block_tensor(p, lags, edges)
        b = numpy_cmsd_blocks(p, lags, edges)
        rel = np.max(np.abs(a - b)) / np.max(np.abs(b))
        print(f"  {np.dtype(dtype).name:8s} module {ours * 1e3:8.2f} ms  {ours / (T * N) * 1e9:6.3f} ns/particle frame   "
              f"NumPy {ref * 1e3:8.2f} ms   ratio {ref / ours:5.1f}x   (max rel. difference {rel:.1e})")
    S = pos.sum(axis=1)
    ours = best(lambda: segdisp_core.cmsd_block_tensor_sumpos(S, N, lags, edges), 5)

    def numpy_sumpos():
        out = np.zeros((len(lags), n_block, 3, 3))
        for i, L in enumerate(lags):
            for b in range(n_block):
                lo, hi = edges[b], edges[b + 1]
                D = S[lo + L:hi + L] - S[lo:hi]
                out[i, b] = (D.T @ D) / ((hi - lo) * N)
        return out

    ref = best(numpy_sumpos, 3)
    print(f"  cmsd_block_tensor_sumpos alone: module {ours * 1e3:7.2f} ms  {ours / pairs * 1e9:6.3f} ns/pair   "
          f"NumPy {ref * 1e3:7.2f} ms   ratio {ref / ours:5.1f}x")


if __name__ == "__main__":
    main()

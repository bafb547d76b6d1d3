"""Block-averaged MSD and collective MSD: one tensor per (lag, block of time origins) and the
spread of the blocks, the raw material of a block-covariance error bar."""

import numpy as np

from tovanel_core import segdisp_core


def report(traj):
    T, N, _ = traj.pos.shape
    lags = np.array([1, 5, 10, 25, 50])
    n_block = 5
    origin_count = T - int(lags.max())
    edges = np.linspace(0, origin_count, n_block + 1).round().astype(np.int64)
    msd = segdisp_core.msd_block_tensor(traj.pos, lags, edges)  # (n_lag, n_block, 3, 3)
    trace = np.trace(msd, axis1=2, axis2=3)
    print(f"{n_block} blocks of {origin_count // n_block} origins; MSD trace per block, mean +- spread (std/sqrt(n_block))")
    for i, lag in enumerate(lags):
        blocks = " ".join(f"{v:7.3f}" for v in trace[i])
        err = trace[i].std(ddof=1) / np.sqrt(n_block)
        print(f"lag {lag:3d}: {blocks}   {trace[i].mean():7.3f} +- {err:.3f}   "
              f"D = {trace[i].mean() / (6 * lag * traj.dt):.4f}")
    cmsd = segdisp_core.cmsd_block_tensor(traj.pos, lags, edges)
    same = segdisp_core.cmsd_block_tensor_sumpos(traj.pos.sum(axis=1), N, lags, edges)
    ctrace = np.trace(cmsd, axis1=2, axis2=3).mean(axis=1)
    print(f"cMSD trace / MSD trace (1 for independent particles): "
          + " ".join(f"{c / m:.2f}" for c, m in zip(ctrace, trace.mean(axis=1)))
          + f"   sum_pos route agrees to {np.max(np.abs(cmsd - same)) / np.max(np.abs(cmsd)):.0e}")

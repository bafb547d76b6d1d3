"""Collective MSD: the MSD tensor of the summed displacement of all particles, beside the
single-particle MSD. For independent particles the cross terms average out and the two agree
within noise; the collective one is far noisier (one summed path instead of N paths)."""

import numpy as np

from tovanel_core import colldisp_core, disp_core


def report(traj):
    T, N, _ = traj.pos.shape
    max_lag = T // 4
    cmsd = np.trace(colldisp_core.cmsd_tensor(traj.pos, 0, max_lag), axis1=1, axis2=2)
    msd = np.trace(disp_core.msd_tensor(traj.pos, 0, max_lag), axis1=1, axis2=2)
    print("lag   MSD trace   cMSD trace   cMSD/MSD")
    for lag in (1, 5, 20, max_lag - 1):
        print(f"{lag:4d}  {msd[lag]:10.5f}  {cmsd[lag]:11.5f}  {cmsd[lag] / msd[lag]:9.3f}")
    # Raw sums from per-frame position sums, normalised by the caller, give the same curve.
    sum_pos = traj.pos.sum(axis=1)
    raw = colldisp_core.cmsd_t1_partial_sumpos(sum_pos, 0, T)[1:max_lag]
    lags = np.arange(1, max_lag)
    curve = np.trace(raw, axis1=1, axis2=2) / ((T - lags) * N)
    rel = np.max(np.abs(curve - cmsd[1:])) / np.max(np.abs(cmsd[1:]))
    print(f"cmsd_t1_partial_sumpos over [0,{T}) / ((T - L) N) vs cmsd_tensor: "
          f"largest relative difference {rel:.1e}")

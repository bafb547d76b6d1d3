"""MSD tensor of single particles: trace over lags and the diffusion coefficient it implies."""

import numpy as np

from tovanel_core import disp_core


def report(traj):
    T = traj.pos.shape[0]
    max_lag = T // 4
    msd = disp_core.msd_tensor(traj.pos, 0, max_lag)
    trace = np.trace(msd, axis1=1, axis2=2)
    print("lag   MSD trace   trace/(6 lag dt)")
    for lag in (1, 2, 5, 10, 20, 50, max_lag - 1):
        print(f"{lag:4d}  {trace[lag]:10.5f}  {trace[lag] / (6 * lag * traj.dt):10.5f}")
    lags = np.arange(1, max_lag)
    slope = np.dot(lags * traj.dt, trace[1:]) / np.dot(lags * traj.dt, lags * traj.dt)
    print(f"D from the slope of the trace: {slope / 6:.5f}   (simulation: {traj.D})")
    # The raw per-lag sums of two slices of later frames add up to those of the whole range.
    half = T // 2
    whole = disp_core.msd_t1_partial(traj.pos, 0, T)
    parts = disp_core.msd_t1_partial(traj.pos, 0, half)
    parts = np.concatenate([parts, np.zeros((T - half, 3, 3))]) + disp_core.msd_t1_partial(traj.pos, half, T)
    rel = np.max(np.abs(parts - whole)) / np.max(np.abs(whole))
    print(f"t1 slices [0,{half}) + [{half},{T}) vs [0,{T}): largest relative difference {rel:.1e}")

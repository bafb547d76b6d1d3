"""Van Hove correlation function: the self part G_s(r, t) at a few lags and the distinct part at
lag 0 (the radial distribution function of the same particles)."""

import numpy as np

from tovanel_core import vanhove_core


def report(traj):
    T, N, _ = traj.pos.shape
    r_max, dr = 5.0, 0.05
    nbins = int(round(r_max / dr))
    r = (np.arange(nbins) + 0.5) * dr

    # Self part over every frame pair of the trajectory.
    hs, _, ns, _ = vanhove_core.vhf(traj.pos, traj.frac, traj.frac, traj.cell, traj.pbc,
                                    traj.vol, True, True, True, 0, T, r_max, dr, nbins, 1,
                                    True, False)
    print("lag   <r^2> from G_s   6 D t    G_s peak at r   counted")
    for lag in (1, 5, 20):
        counts = hs[lag]
        gs = counts / (ns[lag] * N * dr)  # density of the displacement length
        msd = np.sum(counts * r ** 2) / counts.sum()
        print(f"{lag:4d}  {msd:12.4f}   {6 * traj.D * lag * traj.dt:8.4f}   {r[np.argmax(gs)]:10.3f}"
              f"   {counts.sum() / (ns[lag] * N):6.1%}")

    # Distinct part of the last five frames; row 0 pairs particles of the same frame.
    last = 5
    _, hd, _, nd = vanhove_core.vhf(traj.pos, traj.frac, traj.frac, traj.cell, traj.pbc,
                                    traj.vol, True, True, True, T - last, T, r_max, dr, nbins,
                                    1, False, True)
    shell = 4.0 / 3.0 * np.pi * ((r + dr / 2) ** 3 - (r - dr / 2) ** 3)
    g = hd[0] / (nd[0] * shell)
    print(f"distinct part at lag 0 ({last} frames): g(r) averaged over r in [1, 5) = "
          f"{g[r >= 1.0].mean():.3f} (ideal gas: 1)")

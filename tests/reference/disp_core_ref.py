"""Pure-Python MSD tensors of single particles, in the kernels' order of accumulation.

Positions come in as nested lists of Python floats (float32 values widened exactly), so every
operation below is one IEEE double operation, never fused.
"""


def _accumulate(sums, a, b):
    """The six running sums (xx, yy, zz, xy, xz, yz) continued over the particles of
    d = b[k] - a[k], in ascending k."""
    xx, yy, zz, xy, xz, yz = sums
    for pa, pb in zip(a, b):
        dx = pb[0] - pa[0]
        dy = pb[1] - pa[1]
        dz = pb[2] - pa[2]
        xx += dx * dx
        yy += dy * dy
        zz += dz * dz
        xy += dx * dy
        xz += dx * dz
        yz += dy * dz
    return xx, yy, zz, xy, xz, yz


ZERO = (0.0,) * 6


def _row(xx, yy, zz, xy, xz, yz):
    return [xx, xy, xz, xy, yy, yz, xz, yz, zz]


def msd_tensor(pos, start_lag, stop_lag):
    """Rows (9 floats each) for lags [start_lag, min(stop_lag, T))."""
    T, N = len(pos), len(pos[0])
    rows = []
    for L in range(start_lag, min(stop_lag, T)):
        if L == 0:
            rows.append([0.0] * 9)
            continue
        # The sums run on across origins: one running total per component and lag.
        sums = ZERO
        for t0 in range(T - L):
            sums = _accumulate(sums, pos[t0], pos[t0 + L])
        xx, yy, zz, xy, xz, yz = sums
        w = 1.0 / (float(T - L) * float(N))
        rows.append([v * w for v in _row(xx, yy, zz, xy, xz, yz)])
    return rows


def msd_t1_partial(pos, start_t1, stop_t1):
    """Raw per-lag sums (stop_t1 rows) of the pairs whose later frame is in [start_t1, stop_t1)."""
    rows = [[0.0] * 9 for _ in range(stop_t1)]
    for t1 in range(start_t1, stop_t1):
        for t0 in range(t1):
            xx, yy, zz, xy, xz, yz = _accumulate(ZERO, pos[t0], pos[t1])
            row = rows[t1 - t0]
            row[0] += xx
            row[1] += xy
            row[2] += xz
            row[4] += yy
            row[5] += yz
            row[8] += zz
    for row in rows[1:]:
        row[3], row[6], row[7] = row[1], row[2], row[5]
    return rows

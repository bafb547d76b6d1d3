"""Pure-Python collective MSD tensors, summed in the order the compiled kernels must follow.

Python floats are IEEE doubles and a*b + c is always two roundings, so on the same inputs these
functions give the compiled results bit for bit. Inputs are NumPy arrays of float32 or float64;
every element is widened to a Python float before any arithmetic.
"""

import numpy as np


def _rows(n):
    return [[0.0] * 9 for _ in range(n)]


def _frame_sums(pos):
    """S[t] = (sum x, sum y, sum z) over the particles of frame t, in ascending particle order."""
    sums = []
    for frame in pos.tolist():
        sx = sy = sz = 0.0
        for x, y, z in frame:
            sx += x
            sy += y
            sz += z
        sums.append((sx, sy, sz))
    return sums


def cmsd_tensor(pos, start_lag, stop_lag):
    """(n_lag, 3, 3): per lag, the sum over origins of D D^T times 1 / ((T - L) N)."""
    T, N = pos.shape[0], pos.shape[1]
    if start_lag < 0 or stop_lag < 0 or start_lag > stop_lag:
        raise ValueError("invalid lag range")
    stop = min(stop_lag, T)
    if start_lag >= stop:
        return np.zeros((0, 3, 3))
    S = _frame_sums(pos)
    out = _rows(stop - start_lag)
    for L in range(start_lag, stop):
        if L == 0:
            continue
        xx = yy = zz = xy = xz = yz = 0.0
        for t0 in range(T - L):
            a, b = S[t0], S[t0 + L]
            dx, dy, dz = b[0] - a[0], b[1] - a[1], b[2] - a[2]
            xx += dx * dx
            yy += dy * dy
            zz += dz * dz
            xy += dx * dy
            xz += dx * dz
            yz += dy * dz
        w = 1.0 / (float(T - L) * float(N))
        out[L - start_lag] = [xx * w, xy * w, xz * w, xy * w, yy * w, yz * w, xz * w, yz * w, zz * w]
    return np.array(out, dtype=np.float64).reshape(-1, 3, 3)


def cmsd_t1_partial_sumpos(sum_pos, start_t1, stop_t1):
    """(stop_t1, 3, 3): row L sums, in ascending t1, the products of the pairs (t1 - L, t1)."""
    T = sum_pos.shape[0]
    if start_t1 < 0 or stop_t1 < 0 or start_t1 > stop_t1 or stop_t1 > T:
        raise ValueError("invalid t1 range")
    S = sum_pos.tolist()
    out = _rows(stop_t1)
    for t1 in range(start_t1, stop_t1):
        x1, y1, z1 = S[t1]
        for t0 in range(t1):
            x0, y0, z0 = S[t0]
            dx, dy, dz = x1 - x0, y1 - y0, z1 - z0
            row = out[t1 - t0]
            row[0] += dx * dx
            row[4] += dy * dy
            row[8] += dz * dz
            row[1] += dx * dy
            row[2] += dx * dz
            row[5] += dy * dz
    for row in out[1:]:
        row[3], row[6], row[7] = row[1], row[2], row[5]
    return np.array(out, dtype=np.float64).reshape(-1, 3, 3)

"""Pure-Python shell-accumulated partial static structure factor, in the kernels' order.

Positions and cells come in as nested lists of Python floats (float32 values widened exactly),
wave vectors and shell ids as nested lists of ints. Every operation below is one IEEE double
operation, never fused, and math.sin / math.cos are the C runtime's sin and cos. Results are
(ssf_sum, shell_counts) as two lists of length nbins, or a RuntimeError with the kernel's message.
"""

import math

TWO_PI = 6.283185307179586
EPS = 1e-12
SINGULAR = 1e-18


def _sin(x):
    # The C runtime gives NaN for an infinite argument; Python's math.sin raises instead.
    return math.sin(x) if math.isfinite(x) or math.isnan(x) else math.nan


def _cos(x):
    return math.cos(x) if math.isfinite(x) or math.isnan(x) else math.nan


def _frames(start, stop, T):
    first, last = max(start, 0), min(stop, T)
    if last <= first:
        raise RuntimeError("Invalid frame range.")
    return first, last


def _phase_sums(frame, q):
    c = s = 0.0
    for x, y, z in frame:
        phi = (x * q[0] + y * q[1]) + z * q[2]
        c += _cos(phi)
        s += _sin(phi)
    return c, s


def _structure_factor(posA, posB, t, n, same):
    NA, NB = len(posA[0]), len(posB[0])
    q = [float(n[0]) * TWO_PI, float(n[1]) * TWO_PI, float(n[2]) * TWO_PI]
    cA, sA = _phase_sums(posA[t], q)
    if same:
        return (sA * sA + cA * cA) * (1.0 / float(NA))
    cB, sB = _phase_sums(posB[t], q)
    return (sA * sB + cA * cB) * (1.0 / math.sqrt(float(NB) * float(NA)))


def _counts(posA, posB, NA, NB):
    """Particle counts; with no frames to count them in, the caller gives them."""
    return (len(posA[0]) if posA else NA), (len(posB[0]) if posB else NB)


def ssf_shell_static(posA, posB, k_int, shell_id, same, start, stop, nbins, NA=0, NB=0):
    T = len(posA)
    NA, NB = _counts(posA, posB, NA, NB)
    if NA <= 0 or NB <= 0:
        raise RuntimeError("NA/NB must be positive.")
    if nbins <= 0:
        raise RuntimeError("nbins must be >= 1.")
    first, last = _frames(start, stop, T)
    ssf = [0.0] * nbins
    counts = [0] * nbins
    for s in shell_id:
        if s < 0 or s >= nbins:
            raise RuntimeError("shell_id contains out-of-range sid; expect [0, nbins).")
        counts[s] += 1
    counts = [c * (last - first) for c in counts]
    for t in range(first, last):
        for n, s in zip(k_int, shell_id):
            ssf[s] += _structure_factor(posA, posB, t, n, same)
    return ssf, counts


def invert3x3(M):
    """Inverse of the row-major 3x3 M (nine floats) as nine floats, or None when singular."""
    C00 = M[4] * M[8] - M[5] * M[7]
    C01 = -(M[3] * M[8] - M[5] * M[6])
    C02 = M[3] * M[7] - M[4] * M[6]
    det = (M[0] * C00 + M[1] * C01) + M[2] * C02
    if abs(det) < SINGULAR:
        return None
    r = 1.0 / det
    return [
        C00 * r,
        -(M[1] * M[8] - M[2] * M[7]) * r,
        (M[1] * M[5] - M[2] * M[4]) * r,
        C01 * r,
        (M[0] * M[8] - M[2] * M[6]) * r,
        -(M[0] * M[5] - M[2] * M[3]) * r,
        C02 * r,
        -(M[0] * M[7] - M[1] * M[6]) * r,
        (M[0] * M[4] - M[1] * M[3]) * r,
    ]


def ssf_shell_varcell(posA, posB, cell, k_int, k_min, k_max, dk_shell, same, start, stop, nbins,
                      NA=0, NB=0):
    T = len(posA)
    NA, NB = _counts(posA, posB, NA, NB)
    if NA <= 0 or NB <= 0:
        raise RuntimeError("NA/NB must be positive.")
    if nbins <= 0:
        raise RuntimeError("nbins must be >= 1.")
    if dk_shell <= 0:
        raise RuntimeError("dk_shell must be > 0.")
    if k_max <= 0 or k_min < 0 or k_min >= k_max:
        raise RuntimeError("Invalid k_min/k_max.")
    first, last = _frames(start, stop, T)
    ssf = [0.0] * nbins
    counts = [0] * nbins
    inv_dk = 1.0 / dk_shell
    lo2 = (k_min + EPS) * (k_min + EPS)
    hi2 = (k_max + EPS) * (k_max + EPS)
    for t in range(first, last):
        M = [cell[t][c][r] for r in range(3) for c in range(3)]
        R = invert3x3(M)
        if R is None:
            raise RuntimeError("Singular cell encountered in variable-cell SSF.")
        G = [g * TWO_PI for g in R]
        for n in k_int:
            n0, n1, n2 = float(n[0]), float(n[1]), float(n[2])
            k = [(n0 * G[c] + n1 * G[3 + c]) + n2 * G[6 + c] for c in range(3)]
            k2 = (k[0] * k[0] + k[1] * k[1]) + k[2] * k[2]
            if not (lo2 < k2 and k2 <= hi2):
                continue
            x = math.sqrt(k2) * inv_dk
            if not (0.0 <= x < nbins):
                continue
            s = int(x)
            ssf[s] += _structure_factor(posA, posB, t, n, same)
            counts[s] += 1
    return ssf, counts

"""Pure-Python Van Hove histograms: every A-B pair of every frame pair, with the full window of
image shifts and no grid.

Arrays come in as NumPy arrays and are turned into nested lists of Python floats (float32
values widened exactly), so every operation below is one IEEE double operation, never fused,
in the order the kernel's arithmetic prescribes.
"""

import math

import numpy as np

INF = math.inf
BELOW_ONE = math.nextafter(1.0, 0.0)

MODES = {
    1: (3, (0, 1, 2)),
    2: (2, (0, 1)),
    3: (2, (0, 2)),
    4: (2, (1, 2)),
    5: (1, (0,)),
    6: (1, (1,)),
    7: (1, (2,)),
}


def _sqrt(x):
    """IEEE square root: NaN for a negative argument."""
    return math.sqrt(x) if x >= 0.0 else math.nan


def wrap_unit(x):
    if not math.isfinite(x):
        return math.nan
    u = x - math.floor(x)
    if u >= 1.0:
        u = BELOW_ONE
    return u


def _dot(H, i, j):
    u, v = H[i], H[j]
    return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]


def metric3(H, axes):
    g = [[_dot(H, axes[i], axes[j]) for j in range(3)] for i in range(3)]
    C00 = g[1][1] * g[2][2] - g[1][2] * g[1][2]
    C01 = g[1][2] * g[0][2] - g[0][1] * g[2][2]
    C02 = g[0][1] * g[1][2] - g[1][1] * g[0][2]
    C11 = g[0][0] * g[2][2] - g[0][2] * g[0][2]
    C12 = g[0][1] * g[0][2] - g[0][0] * g[1][2]
    C22 = g[0][0] * g[1][1] - g[0][1] * g[0][1]
    det = (g[0][0] * C00 + g[0][1] * C01) + g[0][2] * C02
    if det <= 0.0:
        raise RuntimeError("metric3: non-positive determinant")
    inv = 1.0 / det
    gi = [[C00 * inv, C01 * inv, C02 * inv],
          [C01 * inv, C11 * inv, C12 * inv],
          [C02 * inv, C12 * inv, C22 * inv]]
    return g, gi, [_sqrt(gi[k][k]) for k in range(3)]


def metric2(H, axes):
    g00 = _dot(H, axes[0], axes[0])
    g01 = _dot(H, axes[0], axes[1])
    g11 = _dot(H, axes[1], axes[1])
    det = g00 * g11 - g01 * g01
    if det <= 0.0:
        raise RuntimeError("metric2: non-positive determinant")
    inv = 1.0 / det
    gi = [[g11 * inv, (-g01) * inv], [(-g01) * inv, g00 * inv]]
    return [[g00, g01], [g01, g11]], gi, [_sqrt(gi[0][0]), _sqrt(gi[1][1])]


def metric1(H, axes):
    g = _dot(H, axes[0], axes[0])
    if g <= 0.0:
        raise RuntimeError("metric1: non-positive length")
    gi = 1.0 / g
    return g, gi, [_sqrt(gi)]


def invert3x3(M):
    """The inverse as nested lists, or None when |det| < 1e-18."""
    (m00, m01, m02), (m10, m11, m12), (m20, m21, m22) = M
    C00 = m11 * m22 - m12 * m21
    C01 = -(m10 * m22 - m12 * m20)
    C02 = m10 * m21 - m11 * m20
    det = (m00 * C00 + m01 * C01) + m02 * C02
    if math.fabs(det) < 1e-18:
        return None
    inv = 1.0 / det
    return [[C00 * inv, -(m01 * m22 - m02 * m21) * inv, (m01 * m12 - m02 * m11) * inv],
            [C01 * inv, (m00 * m22 - m02 * m20) * inv, -(m00 * m12 - m02 * m10) * inv],
            [C02 * inv, -(m00 * m21 - m01 * m20) * inv, (m00 * m11 - m01 * m10) * inv]]


def mat3_mul(A, B):
    return [[(A[i][0] * B[0][j] + A[i][1] * B[1][j]) + A[i][2] * B[2][j] for j in range(3)]
            for i in range(3)]


def n_img(recip_norm, r_max):
    """The half-width of the image scan, or None when it does not fit 32 bits."""
    if not recip_norm > 0.0:
        return 0
    v = recip_norm * r_max + 1e-12
    if not v <= 2147483647.0:
        return None
    return int(math.ceil(v))


def _check_images(periodic, nimg):
    # Only a periodic axis of a frame that the distinct part processes scans its images.
    for p, n in zip(periodic, nimg):
        if p and n is None:
            raise RuntimeError("n_img: image count exceeds int range")


def _window(periodic, n):
    return range(-n, n + 1) if periodic else range(0, 1)


def mic3(d, periodic, nimg, g):
    best = INF
    for m0 in _window(periodic[0], nimg[0]):
        e0 = float(m0) + d[0]
        for m1 in _window(periodic[1], nimg[1]):
            e1 = float(m1) + d[1]
            for m2 in _window(periodic[2], nimg[2]):
                e2 = float(m2) + d[2]
                r0 = (g[0][0] * e0 + g[0][1] * e1) + g[0][2] * e2
                r1 = (g[1][0] * e0 + g[1][1] * e1) + g[1][2] * e2
                r2 = (g[2][0] * e0 + g[2][1] * e1) + g[2][2] * e2
                q = (r0 * e0 + r1 * e1) + r2 * e2
                if q < best:
                    best = q
    return best


def mic2(d, periodic, nimg, g):
    best = INF
    for m0 in _window(periodic[0], nimg[0]):
        for m1 in _window(periodic[1], nimg[1]):
            e0 = d[0] + float(m0)
            e1 = d[1] + float(m1)
            q = e0 * (g[0][0] * e0 + g[0][1] * e1) + e1 * (g[1][0] * e0 + g[1][1] * e1)
            if q < best:
                best = q
    return best


def mic1(d, periodic, nimg, g):
    best = INF
    for m in _window(periodic[0], nimg[0]):
        e = float(m) + d[0]
        q = (g * e) * e
        if q < best:
            best = q
    return best


def _bin(row, d2, rmax2, inv_dr, nbins):
    # Counted only when 0 <= d2 < rmax2 and trunc(sqrt(d2) * inv_dr) < nbins.
    if not (d2 >= 0.0 and d2 < rmax2):
        return
    p = math.sqrt(d2) * inv_dr
    if p < nbins:
        row[int(p)] += 1.0


def _geometry(H, dim, axes, r_max):
    if dim == 3:
        g, gi, rn = metric3(H, axes)
    elif dim == 2:
        g, gi, rn = metric2(H, axes)
    else:
        g, gi, rn = metric1(H, axes)
    return g, [n_img(r, r_max) for r in rn], invert3x3(H)


def _measure(H, dim, axes, vol):
    if dim == 3:
        return vol
    a = H[axes[0]]
    if dim == 2:
        b = H[axes[1]]
        cx = a[1] * b[2] - a[2] * b[1]
        cy = a[2] * b[0] - a[0] * b[2]
        cz = a[0] * b[1] - a[1] * b[0]
        return math.sqrt((cx * cx + cy * cy) + cz * cz)
    return math.sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2])


def vhf(posA_unwrap, posA, posB, cell, pbc, vol, periodic_all, cell_static, same, start_t1,
        stop_t1, r_max, dr, nbins, mode_int, self_part, distinct_part):
    """(hist_self, hist_distinct, norm_self, norm_distinct) for valid arguments."""
    NA, NB = posA.shape[1], posB.shape[1]
    U = np.asarray(posA_unwrap, dtype=np.float64).tolist()
    A = np.asarray(posA, dtype=np.float64).tolist()
    B = np.asarray(posB, dtype=np.float64).tolist()
    C = np.asarray(cell, dtype=np.float64).tolist()
    F = np.asarray(pbc, dtype=bool).tolist()
    V = np.asarray(vol, dtype=np.float64).tolist()
    dim, axes = MODES[mode_int]
    metric_fn = {3: mic3, 2: mic2, 1: mic1}[dim]
    rmax2 = r_max * r_max
    inv_dr = 1.0 / dr
    hs = [[0.0] * nbins for _ in range(stop_t1)]
    hd = [[0.0] * nbins for _ in range(stop_t1)]
    ns = [0.0] * stop_t1
    nd = [0.0] * stop_t1
    static = _geometry(C[0], dim, axes, r_max) if cell_static and stop_t1 > 0 else None

    for t1 in range(start_t1, stop_t1):
        H = C[t1]
        periodic = [bool(periodic_all or F[t1][ax]) for ax in axes]
        g, nimg, inv = static if cell_static else _geometry(H, dim, axes, r_max)
        if distinct_part and (cell_static or inv is not None):
            _check_images(periodic, nimg)
        if distinct_part:
            measure = _measure(H, dim, axes, V[t1])
            cnt = NB - 1 if (same and NB > 0) else NB
            rho = float(cnt) / measure if (measure > 0.0 and cnt > 0) else 0.0
            w = [[wrap_unit(B[t1][j][ax]) for j in range(NB)] for ax in axes]
        for lag in range(t1 + 1):
            t0 = t1 - lag
            if self_part:
                ns[lag] += 1.0
                for i in range(NA):
                    D = [U[t1][i][k] - U[t0][i][k] for k in range(3)]
                    if dim == 3 or inv is None:
                        d2 = (D[0] * D[0] + D[1] * D[1]) + D[2] * D[2]
                    else:
                        ds = [(D[0] * inv[0][k] + D[1] * inv[1][k]) + D[2] * inv[2][k]
                              for k in range(3)]
                        a = ds[axes[0]]
                        if dim == 2:
                            b = ds[axes[1]]
                            d2 = a * (g[0][0] * a + g[0][1] * b) + b * (g[1][0] * a + g[1][1] * b)
                        else:
                            d2 = (g * a) * a
                    _bin(hs[lag], d2, rmax2, inv_dr, nbins)
            if distinct_part and (cell_static or inv is not None):
                nd[lag] += float(NA) * rho
                M = None if cell_static else mat3_mul(C[t0], inv)
                for i in range(NA):
                    s = A[t0][i]
                    if M is None:
                        u = list(s)
                    else:
                        u = [(s[0] * M[0][k] + s[1] * M[1][k]) + s[2] * M[2][k] for k in range(3)]
                    a = [wrap_unit(u[ax]) for ax in axes]
                    for j in range(NB):
                        if same and j == i:
                            continue
                        d = [w[k][j] - a[k] for k in range(dim)]
                        _bin(hd[lag], metric_fn(d, periodic, nimg, g), rmax2, inv_dr, nbins)

    def arr(x, shape):
        return np.array(x, dtype=np.float64).reshape(shape)

    return (arr(hs, (stop_t1, nbins)), arr(hd, (stop_t1, nbins)), arr(ns, (stop_t1,)),
            arr(nd, (stop_t1,)))

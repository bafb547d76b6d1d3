"""Pure-Python oracle of pairdist_core.rdf.

No neighbour list: every A-B pair of every processed frame goes through the exhaustive
minimum-image scan, with every sum, product and comparison in the documented order. Python floats
are IEEE doubles and never fuse a multiply-add, so the compiled module must agree bit for bit.
Inputs are converted as the module converts them; errors are raised with the module's texts.
"""

import math

import numpy as np

INT32_MAX = 2147483647

MODES = {
    1: (3, (0, 1, 2)),
    2: (2, (0, 1, 0)),
    3: (2, (0, 2, 0)),
    4: (2, (1, 2, 0)),
    5: (1, (0, 0, 0)),
    6: (1, (1, 0, 0)),
    7: (1, (2, 0, 0)),
}

IMAGE_COUNT_ERROR = "r_max_eff + skin too large for the cell (image count out of range)."


def proj_mode(mode_int):
    if mode_int not in MODES:
        raise RuntimeError("mode_int must be in {1..7}.")
    return MODES[mode_int]


def _div(a, b):
    """a / b with IEEE semantics for a zero divisor."""
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def _sqrt(x):
    return math.sqrt(x) if x >= 0.0 else math.nan


def dot(u, v):
    return (u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]


def vec_len(x, y, z):
    return _sqrt((x * x + y * y) + z * z)


def metric3(cell, axes):
    """(g_mat, g_inv, recip_norm) of rows axes[0], axes[1], axes[2]; cell is a list of 3 rows."""
    r = [cell[axes[0]], cell[axes[1]], cell[axes[2]]]
    g = [[dot(r[i], r[j]) for j in range(3)] for i in range(3)]
    g00, g01, g02 = g[0][0], g[0][1], g[0][2]
    g11, g12, g22 = g[1][1], g[1][2], g[2][2]
    c00 = g11 * g22 - g12 * g12
    c01 = g12 * g02 - g01 * g22
    c02 = g01 * g12 - g11 * g02
    c11 = g00 * g22 - g02 * g02
    c12 = g01 * g02 - g00 * g12
    c22 = g00 * g11 - g01 * g01
    det = (g00 * c00 + g01 * c01) + g02 * c02
    if not det > 0:
        raise RuntimeError("Bad cell metric det<=0.")
    inv = 1.0 / det
    gi = [[c00 * inv, c01 * inv, c02 * inv],
          [c01 * inv, c11 * inv, c12 * inv],
          [c02 * inv, c12 * inv, c22 * inv]]
    recip = []
    for k in range(3):
        v = [(gi[k][0] * r[0][c] + gi[k][1] * r[1][c]) + gi[k][2] * r[2][c] for c in range(3)]
        recip.append(vec_len(*v))
    return g, gi, recip


def metric2(cell, i, j):
    a, b = cell[i], cell[j]
    g00, g01, g11 = dot(a, a), dot(a, b), dot(b, b)
    det = g00 * g11 - g01 * g01
    if not det > 0:
        raise RuntimeError("Bad 2D metric det<=0.")
    inv = 1.0 / det
    gi = [[g11 * inv, (-g01) * inv], [(-g01) * inv, g00 * inv]]
    recip = []
    for k in range(2):
        v = [gi[k][0] * a[c] + gi[k][1] * b[c] for c in range(3)]
        recip.append(vec_len(*v))
    return [[g00, g01], [g01, g11]], gi, recip


def metric1(cell, i):
    a = cell[i]
    g = dot(a, a)
    if not g > 0:
        raise RuntimeError("Bad 1D metric <=0.")
    return [[g]], [[1.0 / g]], [1.0 / math.sqrt(g)]


def metric(cell, dim, axes):
    if dim == 3:
        return metric3(cell, axes)
    if dim == 2:
        return metric2(cell, axes[0], axes[1])
    return metric1(cell, axes[0])


def plane_area(cell, i, j):
    a, b = cell[i], cell[j]
    cx = a[1] * b[2] - a[2] * b[1]
    cy = a[2] * b[0] - a[0] * b[2]
    cz = a[0] * b[1] - a[1] * b[0]
    return vec_len(cx, cy, cz)


def proj_measure(cell, vol_t, dim, axes):
    if dim == 3:
        return vol_t
    if dim == 2:
        return plane_area(cell, axes[0], axes[1])
    a = cell[axes[0]]
    return vec_len(a[0], a[1], a[2])


def plane_limit(recip, dim):
    if dim == 1:
        return _div(0.5, recip[0])
    m = _div(1.0, recip[0])
    for k in range(1, dim):
        s = _div(1.0, recip[k])
        if s < m:
            m = s
    return 0.5 * m


def shell_measure(nbins, dr, dim):
    out = []
    for k in range(nbins):
        lo = float(k) * dr
        hi = float(k + 1) * dr
        if dim == 3:
            out.append(((hi * hi) * hi - (lo * lo) * lo) * 4.1887902047863905)
        elif dim == 2:
            out.append((hi * hi - lo * lo) * 3.141592653589793)
        else:
            out.append(dr + dr)
    return out


def image_count(r_list, recip_norm):
    """ceil(r_list * recip_norm + 1), or None when that is not finite or does not fit 32 bits."""
    v = r_list * recip_norm + 1.0
    if v != v or v in (math.inf, -math.inf):
        return None
    n = math.ceil(v)
    if not -2147483648 <= n <= INT32_MAX:
        return None
    return n


def mic_dist2(d, g, periodic, n_img):
    """Exhaustive minimum image of the fractional difference d (1, 2 or 3 entries)."""
    dim = len(d)
    if dim == 1 and not periodic[0]:
        return (d[0] * d[0]) * g[0][0]
    n = [n_img[k] if periodic[k] else 0 for k in range(dim)]
    best = 1e300
    if dim == 1:
        g00 = g[0][0]
        for m0 in range(-n[0], n[0] + 1):
            e0 = d[0] - float(m0)
            q = (e0 * e0) * g00
            if q < best:
                best = q
    elif dim == 2:
        g00, g01, g11 = g[0][0], g[0][1], g[1][1]
        for m0 in range(-n[0], n[0] + 1):
            e0 = d[0] - float(m0)
            for m1 in range(-n[1], n[1] + 1):
                e1 = d[1] - float(m1)
                q = ((e0 * e0) * g00 + ((e0 + e0) * e1) * g01) + (e1 * e1) * g11
                if q < best:
                    best = q
    else:
        g00, g11, g22 = g[0][0], g[1][1], g[2][2]
        g01, g02, g12 = g[0][1], g[0][2], g[1][2]
        for m0 in range(-n[0], n[0] + 1):
            e0 = d[0] - float(m0)
            for m1 in range(-n[1], n[1] + 1):
                e1 = d[1] - float(m1)
                for m2 in range(-n[2], n[2] + 1):
                    e2 = d[2] - float(m2)
                    q = (((((e0 * e0) * g00 + (e1 * e1) * g11) + (e2 * e2) * g22)
                          + ((e0 + e0) * e1) * g01) + ((e0 + e0) * e2) * g02) + ((e1 + e1) * e2) * g12
                    if q < best:
                        best = q
    return best


def mic_dist2_all(d, g, periodic, n_img):
    """mic_dist2 of every difference at once: d is a list of dim NumPy arrays of one shape. The
    same IEEE operations in the same order, element by element (NumPy never fuses them)."""
    dim = len(d)
    if dim == 1 and not periodic[0]:
        return (d[0] * d[0]) * g[0][0]
    n = [n_img[k] if periodic[k] else 0 for k in range(dim)]
    best = np.full(d[0].shape, 1e300)
    with np.errstate(invalid="ignore", over="ignore"):
        if dim == 1:
            for m0 in range(-n[0], n[0] + 1):
                e0 = d[0] - float(m0)
                q = (e0 * e0) * g[0][0]
                best = np.where(q < best, q, best)
        elif dim == 2:
            g00, g01, g11 = g[0][0], g[0][1], g[1][1]
            for m0 in range(-n[0], n[0] + 1):
                e0 = d[0] - float(m0)
                t0 = (e0 * e0) * g00
                for m1 in range(-n[1], n[1] + 1):
                    e1 = d[1] - float(m1)
                    q = (t0 + ((e0 + e0) * e1) * g01) + (e1 * e1) * g11
                    best = np.where(q < best, q, best)
        else:
            g00, g11, g22 = g[0][0], g[1][1], g[2][2]
            g01, g02, g12 = g[0][1], g[0][2], g[1][2]
            for m0 in range(-n[0], n[0] + 1):
                e0 = d[0] - float(m0)
                t0 = (e0 * e0) * g00
                for m1 in range(-n[1], n[1] + 1):
                    e1 = d[1] - float(m1)
                    t01 = t0 + (e1 * e1) * g11
                    x01 = ((e0 + e0) * e1) * g01
                    for m2 in range(-n[2], n[2] + 1):
                        e2 = d[2] - float(m2)
                        q = (((t01 + (e2 * e2) * g22) + x01) + ((e0 + e0) * e2) * g02) + ((e1 + e1) * e2) * g12
                        best = np.where(q < best, q, best)
    return best


def _count_frame_all(A, B, axes, dim, g, periodic, n_img, exclude_self, r2, dr, nbins, counts):
    """The pair loop of one frame over whole arrays, for systems too large for the loop below."""
    d = [B[:, axes[k]][None, :] - A[:, axes[k]][:, None] for k in range(dim)]
    d2 = mic_dist2_all(d, g, periodic, n_img)
    keep = (d2 < r2) & (d2 >= 0.0)
    if exclude_self:
        np.fill_diagonal(keep, False)
    with np.errstate(invalid="ignore"):
        b = np.floor(np.sqrt(np.where(keep, d2, 0.0)) / dr)
    b = b[keep & (b < nbins)].astype(np.int64)
    counts += np.bincount(b, minlength=nbins).astype(np.float64)


def _convert(posA, posB, cell, pbc, vol):
    """The binding's choice of element type and its forced-cast conversions."""
    elem = np.float32 if posA.dtype == np.dtype(np.float32) else np.float64
    vol = np.asarray(vol).astype(np.float64)
    pbc = np.asarray(pbc).astype(bool)
    cell = np.asarray(cell).astype(np.float64)
    posB = np.asarray(posB).astype(elem)
    posA = np.asarray(posA).astype(elem)
    return posA, posB, cell, pbc, vol


def _ndim(a, n):
    if a.ndim != n:
        raise ValueError(f"array has incorrect number of dimensions: {a.ndim}; expected {n}")


def rdf(posA, posB, cell, pbc, vol, periodic_all, cell_static, same, start, stop, r_max, dr, nbins,
        mode_int, skin, whole_arrays=False):
    """(counts_sum, denom_sum) as float64 arrays, or the module's exception. whole_arrays: each
    frame's pairs through NumPy (the same arithmetic), for larger systems."""
    posA, posB, cell, pbc, vol = _convert(posA, posB, cell, pbc, vol)
    for a, n in ((posA, 3), (posB, 3), (cell, 3), (pbc, 2), (vol, 1)):
        _ndim(a, n)
    T = posA.shape[0]
    if posB.shape[0] != T or cell.shape[0] != T or pbc.shape[0] != T or vol.shape[0] != T:
        raise RuntimeError("T dimension mismatch.")
    if (posA.shape[2] != 3 or posB.shape[2] != 3 or cell.shape[1] != 3 or cell.shape[2] != 3
            or pbc.shape[1] != 3):
        raise RuntimeError("Bad trailing dimensions.")
    if posA.shape[1] > INT32_MAX or posB.shape[1] > INT32_MAX:
        raise RuntimeError("Too many particles: posA and posB must hold fewer than 2^31 each.")
    start = max(start, 0)
    stop = min(stop, T)
    if stop <= start:
        raise RuntimeError("Empty [start,stop).")
    if not (r_max > 0) or not (dr > 0):
        raise RuntimeError("r_max/dr must be positive.")
    if nbins < 1:
        raise RuntimeError("nbins < 1.")
    r_max_eff = float(nbins) * dr
    r2 = r_max_eff * r_max_eff
    skin_eff = skin if skin > 0.0 else 0.0
    r_list = skin_eff + r_max_eff
    dim, axes = proj_mode(mode_int)

    NA, NB = posA.shape[1], posB.shape[1]
    s = 1.0 if same else 0.0
    counts = [0.0] * nbins
    denom = [0.0] * nbins
    shell = shell_measure(nbins, dr, dim)
    cells = cell.tolist()
    vols = vol.tolist()
    flags = pbc.tolist()
    A = None if whole_arrays else posA.astype(np.float64).tolist()
    B = None if whole_arrays else posB.astype(np.float64).tolist()

    def geometry(c):
        g, _, recip = metric(c, dim, axes)
        return g, [image_count(r_list, recip[k]) for k in range(dim)]

    if cell_static:
        c0 = cells[start]
        g, _, recip = metric(c0, dim, axes)
        meas = proj_measure(c0, vols[start], dim, axes)
        if not meas > 0:
            raise RuntimeError({3: "vol<=0 in cell_static.", 2: "area<=0 in cell_static.",
                                1: "len<=0 in cell_static."}[dim])
        limit = plane_limit(recip, dim)
        if periodic_all:
            if not limit > 0:
                raise RuntimeError("Bad r_max_limit (<=0).")
            if r_max_eff > limit:
                raise RuntimeError(
                    f"r_max too large for periodic cell: r_max_eff={r_max_eff:f} exceeds "
                    f"r_max_limit={limit:f} (mode_int={mode_int}, periodic_all=True).")
        static_geom = (g, [image_count(r_list, recip[k]) for k in range(dim)])
        w = (max(float(NB) - s, 0.0) / meas) * float(NA)
        for k in range(nbins):
            denom[k] = (w * shell[k]) * float(stop - start)
    elif periodic_all:
        running = math.inf
        for t in range(start, stop):
            lim = plane_limit(metric(cells[t], dim, axes)[2], dim)
            if lim < running:
                running = lim
        if not running > 0 or running in (math.inf, -math.inf) or running != running:
            raise RuntimeError("Bad r_max_limit computed in scan (<=0 or non-finite).")
        if r_max_eff > running:
            raise RuntimeError(
                f"r_max too large for periodic cell (scanned): r_max_eff={r_max_eff:f} exceeds "
                f"r_max_limit(min over frames)={running:f} (mode_int={mode_int}, periodic_all=True, "
                f"cell_static=False).")

    exclude_self = same and NA == NB
    counts_all = np.zeros(nbins)
    for t in range(start, stop):
        if cell_static:
            g, n_img = static_geom
        else:
            c = cells[t]
            meas = proj_measure(c, vols[t], dim, axes)
            if not meas > 0:
                continue
            w = (max(float(NB) - s, 0.0) / meas) * float(NA)
            for k in range(nbins):
                denom[k] = denom[k] + w * shell[k]
            g, n_img = geometry(c)
        periodic = [True if periodic_all else flags[t][axes[k]] for k in range(dim)]
        # An image count only matters on an axis that is periodic in a processed frame.
        if any(periodic[k] and n_img[k] is None for k in range(dim)):
            raise RuntimeError(IMAGE_COUNT_ERROR)
        if whole_arrays:
            _count_frame_all(posA[t].astype(np.float64), posB[t].astype(np.float64), axes, dim, g, periodic,
                             n_img, exclude_self, r2, dr, nbins, counts_all)
            continue
        for i in range(NA):
            a = [A[t][i][axes[k]] for k in range(dim)]
            for j in range(NB):
                if exclude_self and j == i:
                    continue
                d = [B[t][j][axes[k]] - a[k] for k in range(dim)]
                d2 = mic_dist2(d, g, periodic, n_img)
                if not (d2 < r2 and d2 >= 0.0):
                    continue
                b = math.floor(math.sqrt(d2) / dr)
                if b < nbins:
                    counts[b] += 1.0
    if whole_arrays:
        return counts_all, np.array(denom, dtype=np.float64)
    return np.array(counts, dtype=np.float64), np.array(denom, dtype=np.float64)

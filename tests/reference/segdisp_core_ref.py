"""Pure-Python block-averaged MSD and collective MSD tensors, and the order of the input checks.

The arithmetic follows the kernels' order of accumulation: for every (lag, block) six running
sums over the origins of the block in ascending order and, within an origin, over the particles
in ascending order, then one multiplication by w = 1.0 / (float(n_b) * float(M)). Positions come
in as nested lists of Python floats (float32 values widened exactly), so every operation is one
IEEE double operation, never fused.

`expected_error_*` give the message of the first failing check of a call (or None), read from
the buffer views that NumPy exports, in the order the module tests them.
"""

LAG_TYPE = "lags must be int32 or int64 and 1D C-contiguous"
EDGE_TYPE = "edges must be int64 or int32 and 1D C-contiguous"


def _block_tensors(frames, lags, edges, m):
    """frames[t] is a list of (x, y, z) triples; m the particle count of the weight."""
    n_block = len(edges) - 1
    out = [[[0.0] * 9 for _ in range(n_block)] for _ in lags]
    for i, L in enumerate(lags):
        if L == 0:
            continue
        for b in range(n_block):
            lo, hi = edges[b], edges[b + 1]
            n_b = hi - lo
            if n_b <= 0:
                raise ValueError("empty block in edges")
            xx = yy = zz = xy = xz = yz = 0.0
            for t0 in range(lo, hi):
                for pa, pb in zip(frames[t0], frames[t0 + L]):
                    dx = pb[0] - pa[0]
                    dy = pb[1] - pa[1]
                    dz = pb[2] - pa[2]
                    xx += dx * dx
                    yy += dy * dy
                    zz += dz * dz
                    xy += dx * dy
                    xz += dx * dz
                    yz += dy * dz
            w = 1.0 / (float(n_b) * float(m))
            out[i][b] = [w * xx, w * xy, w * xz, w * xy, w * yy, w * yz, w * xz, w * yz, w * zz]
    return out


def msd_block_tensor(pos, lags, edges):
    """pos: T x N x 3 nested floats; lags, edges: lists of ints. Returns n_lag x n_block x 9."""
    return _block_tensors(pos, lags, edges, len(pos[0]))


def frame_sums(pos):
    """Per-frame sums of all particles, each component from 0.0 in ascending particle order."""
    out = []
    for frame in pos:
        sx = sy = sz = 0.0
        for p in frame:
            sx += p[0]
            sy += p[1]
            sz += p[2]
        out.append([sx, sy, sz])
    return out


def cmsd_block_tensor_sumpos(sum_pos, N_sel, lags, edges):
    """sum_pos: T x 3 nested floats."""
    return _block_tensors([[s] for s in sum_pos], lags, edges, N_sel)


def cmsd_block_tensor(pos, lags, edges):
    return cmsd_block_tensor_sumpos(frame_sums(pos), len(pos[0]), lags, edges)


# --- the checks -------------------------------------------------------------------------------

def _view(a):
    """(format, itemsize, ndim, shape, strides) of the buffer NumPy exports for `a`."""
    m = memoryview(a)
    return m.format, m.itemsize, m.ndim, m.shape, m.strides


def _type_char(fmt):
    """The type character of a format naming one native element: the bare character, or the one
    after "@" or "=", which name the same native type; None for anything else."""
    if len(fmt) == 1:
        return fmt
    if len(fmt) == 2 and fmt[0] in "@=":
        return fmt[1]
    return None


def _int_width(v):
    """4 or 8 for a signed integer buffer ("i", "l" or "q") with a packed first axis, else 0."""
    fmt, itemsize, ndim, _, strides = v
    if _type_char(fmt) not in ("i", "l", "q") or itemsize not in (4, 8):
        return 0
    if ndim < 1 or strides[0] != itemsize:
        return 0
    return itemsize


def _pos_checks(v, s):
    _, _, ndim, shape, strides = v
    if ndim != 3:
        return "pos must be a 3D array (T,N,3)"
    if shape[2] != 3:
        return "pos last dim must be 3"
    if tuple(strides) != (3 * shape[1] * s, 3 * s, s):
        return "pos must be C-contiguous"
    return None


def _sum_pos_checks(v, s):
    _, _, ndim, shape, strides = v
    if ndim != 2:
        return "sum_pos must be a 2D array (T,3)"
    if shape[1] != 3:
        return "sum_pos last dim must be 3"
    if tuple(strides) != (3 * s, s):
        return "sum_pos must be C-contiguous"
    return None


def _scan_lags(lags, T):
    m = 0
    for v in lags:
        if v < 0:
            return "lags must be non-negative", None
        m = max(m, v)
    if m >= T:
        return "max(lags) must be < T", None
    return None, m


def _edge_checks(edges, origin_count):
    v = _view(edges)
    if v[2] != 1:
        return "edges must be 1D"
    if v[3][0] < 2:
        return "edges must have length >= 2"
    if _int_width(v) == 0:
        return EDGE_TYPE
    e = [int(x) for x in edges]
    if e[0] < 0 or e[0] > origin_count:
        return "edges out of range [0, origin_count]"
    for k in range(1, len(e)):
        if e[k] < e[k - 1]:
            return "edges must be non-decreasing"
        if e[k] > origin_count:
            return "edges out of range [0, origin_count]"
    return None


def _after_lag_dim(lags, edges, T):
    if len(lags) < 1:
        return "lags must be non-empty"
    values = [int(x) for x in lags]
    msg, lag_max = _scan_lags(values, T)
    if msg:
        return msg
    msg = _edge_checks(edges, T - lag_max)
    if msg:
        return msg
    e = [int(x) for x in edges]
    if any(L != 0 for L in values) and any(e[b + 1] - e[b] <= 0 for b in range(len(e) - 1)):
        return "empty block in edges"
    return None


def expected_error_msd(pos, lags, edges, collective=False):
    """Message of the first failing check of msd_block_tensor (cmsd_block_tensor when
    `collective`), or None. NumPy's own buffer errors propagate from here as they do from
    the module."""
    pv, lv = _view(pos), _view(lags)
    if _int_width(lv) == 0:
        return LAG_TYPE
    if _type_char(pv[0]) not in ("f", "d"):
        return "pos must be float32 or float64"
    msg = _pos_checks(pv, 4 if _type_char(pv[0]) == "f" else 8)
    if msg:
        return msg
    if lv[2] != 1:
        return "lags must be 1D"
    T, N = pv[3][0], pv[3][1]
    if N < 1:
        return "N must be positive"
    return _after_lag_dim(lags, edges, T)


def expected_error_sumpos(sum_pos, N_sel, lags, edges):
    sv, lv = _view(sum_pos), _view(lags)
    if _int_width(lv) == 0:
        return LAG_TYPE
    if _type_char(sv[0]) not in ("f", "d"):
        return "sum_pos must be float32 or float64"
    if N_sel < 1:
        return "N_sel must be positive"
    msg = _sum_pos_checks(sv, 4 if _type_char(sv[0]) == "f" else 8)
    if msg:
        return msg
    if lv[2] != 1:
        return "lags must be 1D"
    return _after_lag_dim(lags, edges, sv[3][0])

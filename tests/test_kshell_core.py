import math
import sys
import threading

import numpy as np
import pytest
from hypothesis import given, strategies as st

from reference import kshell_core_ref as ref
from tovanel_core import kshell_core

DTYPES = [np.float32, np.float64]
STATIC_ARGS = ["posA", "posB", "k_int", "shell_id", "same", "start", "stop", "nbins"]
VARCELL_ARGS = ["posA", "posB", "cell", "k_int", "k_min", "k_max", "dk_shell", "same", "start",
                "stop", "nbins"]
KERNEL_MESSAGES = {
    "NA/NB must be positive.", "nbins must be >= 1.", "Invalid frame range.",
    "shell_id contains out-of-range sid; expect [0, nbins).", "dk_shell must be > 0.",
    "Invalid k_min/k_max.", "Singular cell encountered in variable-cell SSF.",
}
MESSAGES = KERNEL_MESSAGES | {
    "posA must have shape (T, NA, 3).", "posB must have shape (T, NB, 3).",
    "k_int must have shape (NK, 3).", "shell_id must have shape (NK,) and match k_int.",
    "cell must have shape (T, 3, 3).", "posA and posB must have same number of frames.",
    "posA/posB/cell must have same number of frames.", "posA dtype must be float32 or float64.",
    "posB dtype must match posA dtype.", "k_int dtype must be int32.",
    "shell_id dtype must be int32.", "cell dtype must be float64.",
} | {f"{name} must be {what}." for name in ("posA", "posB", "k_int", "shell_id", "cell")
     for what in ("C-contiguous (last stride mismatch)", "C-contiguous (stride mismatch)",
                  "in native byte order")}


# --- inputs ---------------------------------------------------------------------------------

def frac(T, N, dtype, seed):
    """Fractional coordinates, a few of them far outside the cell so that the phases span
    several decades and any change in the order of a sum shows in the last bits."""
    rng = np.random.default_rng(seed)
    p = rng.uniform(-0.5, 1.5, size=(T, N, 3))
    p *= 10.0 ** rng.integers(0, 3, size=(T, N, 3))
    return p.astype(dtype)


def kvecs(NK, seed, lo=-4, hi=5):
    return np.random.default_rng(seed).integers(lo, hi, size=(NK, 3)).astype(np.int32)


def triclinic(T, seed, scale=4.0):
    """Per-frame cells: a skewed lattice that changes from frame to frame."""
    rng = np.random.default_rng(seed)
    cell = np.eye(3) * scale + rng.uniform(-1.0, 1.0, size=(T, 3, 3))
    return cell


def lists(*arrays):
    return [np.asarray(a).astype(np.float64).tolist() if np.asarray(a).dtype.kind == "f"
            else np.asarray(a).tolist() for a in arrays]


def assert_matches(got, want):
    """Bitwise for finite sums; NaN sums must sit where the reference has them."""
    ssf, counts = got
    assert isinstance(got, tuple) and len(got) == 2
    assert ssf.dtype == np.float64 and counts.dtype == np.int64
    assert ssf.flags.c_contiguous and counts.flags.c_contiguous
    want_ssf = np.array(want[0], dtype=np.float64)
    assert counts.tolist() == want[1]
    assert ssf.shape == want_ssf.shape
    nan = np.isnan(want_ssf)
    assert np.array_equal(np.isnan(ssf), nan)
    assert np.array_equal(ssf[~nan].view(np.int64), want_ssf[~nan].view(np.int64))


def static(posA, posB, k_int, shell_id, same, start, stop, nbins):
    return kshell_core.ssf_shell_static(posA, posB, k_int, shell_id, same, start, stop, nbins)


def static_ref(posA, posB, k_int, shell_id, same, start, stop, nbins):
    return ref.ssf_shell_static(*lists(posA, posB, k_int, shell_id), same, start, stop, nbins,
                                NA=posA.shape[1], NB=posB.shape[1])


def varcell(posA, posB, cell, k_int, k_min, k_max, dk, same, start, stop, nbins):
    return kshell_core.ssf_shell_varcell(posA, posB, cell, k_int, k_min, k_max, dk, same, start,
                                         stop, nbins)


def varcell_ref(posA, posB, cell, k_int, k_min, k_max, dk, same, start, stop, nbins):
    return ref.ssf_shell_varcell(*lists(posA, posB, cell, k_int), k_min, k_max, dk, same, start,
                                 stop, nbins, NA=posA.shape[1], NB=posB.shape[1])


# --- bitwise equality with the pure-Python reference ---------------------------------------

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("same", [True, False])
@pytest.mark.parametrize("T,NA,NB,NK,nbins,start,stop", [
    (4, 5, 3, 9, 4, 0, 4),
    (5, 1, 7, 6, 3, -10, 100),   # both ends clamped, one A particle
    (6, 4, 4, 7, 8, 2, 5),       # an inner frame range; most shells empty
    (3, 6, 2, 1, 1, 2, 3),       # the last frame alone, one wave vector, one shell
])
def test_static_matches_reference(dtype, same, T, NA, NB, NK, nbins, start, stop):
    seed = T * 100 + NA * 10 + NB
    posA, posB = frac(T, NA, dtype, seed), frac(T, NB, dtype, seed + 1)
    k_int = kvecs(NK, seed)
    shell_id = np.random.default_rng(seed).integers(0, nbins, NK).astype(np.int32)
    args = (posA, posB, k_int, shell_id, same, start, stop, nbins)
    assert_matches(static(*args), static_ref(*args))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("same", [True, False])
@pytest.mark.parametrize("T,NA,NB,start,stop,k_min,k_max,dk,nbins", [
    (4, 5, 3, 0, 4, 0.0, 6.0, 0.5, 12),     # every shell reachable
    (5, 3, 4, -3, 99, 1.5, 4.0, 0.25, 12),  # clamped range; k_min filters, shells stay absolute
    (4, 4, 2, 1, 3, 0.0, 1e3, 0.5, 5),      # most wave vectors beyond the last shell: dropped
    (3, 2, 5, 1, 2, 2.0, 3.5, 1.0, 4),      # a narrow window
])
def test_varcell_matches_reference(dtype, same, T, NA, NB, start, stop, k_min, k_max, dk, nbins):
    seed = T * 100 + NA * 10 + NB
    posA, posB = frac(T, NA, dtype, seed), frac(T, NB, dtype, seed + 1)
    cell, k_int = triclinic(T, seed), kvecs(40, seed, -3, 4)
    args = (posA, posB, cell, k_int, k_min, k_max, dk, same, start, stop, nbins)
    want = varcell_ref(*args)
    assert 0 < sum(want[1]) < (min(stop, T) - max(start, 0)) * len(k_int)  # some skipped, some kept
    assert_matches(varcell(*args), want)


@pytest.mark.parametrize("fn", ["static", "varcell"])
def test_float32_equals_its_float64_widening(fn):
    posA, posB = frac(3, 4, np.float32, 1), frac(3, 5, np.float32, 2)
    k_int = kvecs(12, 3)
    if fn == "static":
        call = lambda a, b: static(a, b, k_int, np.arange(12, dtype=np.int32) % 5, False, 0, 3, 5)
    else:
        call = lambda a, b: varcell(a, b, triclinic(3, 4), k_int, 0.0, 5.0, 0.5, False, 0, 3, 10)
    narrow, wide = call(posA, posB), call(posA.astype(np.float64), posB.astype(np.float64))
    assert np.array_equal(narrow[0].view(np.int64), wide[0].view(np.int64))
    assert np.array_equal(narrow[1], wide[1])


def test_unaligned_and_readonly_arrays_are_read_in_place():
    def unaligned(a):
        raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
        out = raw[1:].view(a.dtype).reshape(a.shape)
        out[...] = a
        assert not out.flags.aligned
        return out

    posA, posB, cell = frac(3, 4, np.float64, 5), frac(3, 3, np.float64, 6), triclinic(3, 7)
    k_int = kvecs(10, 8)
    sid = (np.arange(10) % 3).astype(np.int32)
    want_s = static(posA, posB, k_int, sid, False, 0, 3, 3)
    want_v = varcell(posA, posB, cell, k_int, 0.0, 5.0, 0.5, False, 0, 3, 10)
    for prepare in (unaligned, lambda a: np.frombuffer(a.tobytes(), a.dtype).reshape(a.shape)):
        got_s = static(prepare(posA), prepare(posB), prepare(k_int), prepare(sid), False, 0, 3, 3)
        got_v = varcell(prepare(posA), prepare(posB), prepare(cell), prepare(k_int), 0.0, 5.0,
                        0.5, False, 0, 3, 10)
        for got, want in ((got_s, want_s), (got_v, want_v)):
            assert np.array_equal(got[0].view(np.int64), want[0].view(np.int64))
            assert np.array_equal(got[1], want[1])


def test_non_finite_values_reach_only_their_shells():
    posA = frac(2, 3, np.float64, 9)
    posA[1, 0, 0] = np.nan
    k_int = np.array([[1, 0, 0], [0, 0, 0], [0, 1, 0]], dtype=np.int32)
    sid = np.array([0, 1, 2], dtype=np.int32)
    args = (posA, posA, k_int, sid, True, 0, 2, 4)
    got = static(*args)
    assert_matches(got, static_ref(*args))
    # (0, 0, 0) multiplies the NaN by zero, which stays NaN; shell 3 receives nothing.
    assert np.isnan(got[0][:3]).all() and got[0][3] == 0.0
    cell = triclinic(2, 1)
    cell[0, 0, 0] = np.inf
    args = (posA, posA, cell, k_int, 0.0, 10.0, 1.0, True, 0, 2, 10)
    assert_matches(varcell(*args), varcell_ref(*args))


# --- worked examples ------------------------------------------------------------------------

def test_static_counts_are_frame_multiples():
    pos = frac(3, 2, np.float64, 0)
    k_int = kvecs(3, 1)
    ssf, counts = static(pos, pos, k_int, np.array([0, 0, 2], dtype=np.int32), True, 0, 3, 4)
    assert counts.tolist() == [6, 0, 3, 0]
    assert ssf[1] == 0.0 and ssf[3] == 0.0


@pytest.mark.parametrize("dtype", DTYPES)
def test_zero_triple(dtype):
    NA, NB = 5, 3
    posA, posB = frac(2, NA, dtype, 3), frac(2, NB, dtype, 4)
    k0 = np.zeros((1, 3), dtype=np.int32)
    sid = np.zeros(1, dtype=np.int32)
    ssf, counts = static(posA, posB, k0, sid, True, 0, 2, 1)
    assert counts.tolist() == [2] and ssf[0] == pytest.approx(2 * NA, rel=1e-15)
    ssf, counts = static(posA, posB, k0, sid, False, 0, 2, 1)
    assert ssf[0] == pytest.approx(2 * math.sqrt(NA * NB), rel=1e-15)
    # With a cell, k2 = 0 is never above lo2: skipped.
    ssf, counts = varcell(posA, posB, triclinic(2, 5), k0, 0.0, 1.0, 0.1, False, 0, 2, 5)
    assert counts.tolist() == [0] * 5 and ssf.tolist() == [0.0] * 5


def _cubic_k2(L, n):
    G = [g * ref.TWO_PI for g in ref.invert3x3([L, 0.0, 0.0, 0.0, L, 0.0, 0.0, 0.0, L])]
    k = [(n[0] * G[c] + n[1] * G[3 + c]) + n[2] * G[6 + c] for c in range(3)]
    return (k[0] * k[0] + k[1] * k[1]) + k[2] * k[2]


def _bound_for(k2):
    """A bound b with (b + 1e-12)**2 == k2 exactly, found among the doubles near sqrt(k2)."""
    guess = math.sqrt(k2) - ref.EPS
    for b in sorted({guess, *(guess + i * math.ulp(guess) for i in range(-64, 65))}):
        if (b + ref.EPS) * (b + ref.EPS) == k2:
            return b
    raise AssertionError("no exact bound")


def _just_below(b, k2):
    """The largest double under b whose window square is below k2."""
    b = math.nextafter(b, 0.0)
    while (b + ref.EPS) * (b + ref.EPS) >= k2:
        b = math.nextafter(b, 0.0)
    return b


def test_window_compares_squares_exactly():
    """lo2 == k2 is skipped, hi2 == k2 is accepted; either bound a step lower flips that."""
    T, L = 2, 1.0
    pos = frac(T, 3, np.float64, 2)
    cell = np.broadcast_to(np.eye(3) * L, (T, 3, 3)).copy()
    k_int = np.array([[1, 0, 0], [1, 1, 0], [2, 0, 0], [3, 0, 0]], dtype=np.int32)
    k2_lo, k2_hi = _cubic_k2(L, (1, 0, 0)), _cubic_k2(L, (2, 0, 0))
    lo, hi = _bound_for(k2_lo), _bound_for(k2_hi)
    dk, nbins = 1.0, 20
    for k_min, k_max, accepted in [
        (lo, hi, [(1, 1, 0), (2, 0, 0)]),
        (_just_below(lo, k2_lo), hi, [(1, 0, 0), (1, 1, 0), (2, 0, 0)]),
        (lo, _just_below(hi, k2_hi), [(1, 1, 0)]),
    ]:
        args = (pos, pos, cell, k_int, k_min, k_max, dk, True, 0, T, nbins)
        got = varcell(*args)
        want_counts = [0] * nbins
        for n in accepted:
            want_counts[int(math.sqrt(_cubic_k2(L, n)) * (1.0 / dk))] += T
        assert got[1].tolist() == want_counts
        assert_matches(got, varcell_ref(*args))


def _k2(cell, n):
    """|k|^2 of the triple n in one frame's cell, with the sums in the kernel's order."""
    M = [float(cell[c][r]) for r in range(3) for c in range(3)]
    G = [g * ref.TWO_PI for g in ref.invert3x3(M)]
    n = [float(v) for v in n]
    k = [(n[0] * G[c] + n[1] * G[3 + c]) + n[2] * G[6 + c] for c in range(3)]
    return (k[0] * k[0] + k[1] * k[1]) + k[2] * k[2]


def test_window_meets_the_length_of_a_skewed_wave_vector_exactly():
    """In a skewed cell the components of k and the sum of their squares round differently in
    another order. A window holding the one double |k|^2 alone (lo2 the double below it, hi2
    that double itself) keeps the wave vector only when |k|^2 comes out to the last bit."""
    T = 3
    pos = frac(T, 2, np.float64, 11)
    cell = triclinic(T, 12)
    dk, nbins = 0.5, 64
    checked = 0
    for t in range(T):
        for n in kvecs(120, 13, -5, 6):
            if not n.any():
                continue
            k2 = _k2(cell[t], n)
            try:
                k_min, k_max = _bound_for(math.nextafter(k2, 0.0)), _bound_for(k2)
            except AssertionError:
                continue
            args = (pos, pos, cell, np.ascontiguousarray(n[None]), k_min, k_max, dk, True, t,
                    t + 1, nbins)
            got = varcell(*args)
            assert got[1].sum() == 1
            assert_matches(got, varcell_ref(*args))
            checked += 1
    assert checked >= 20


def test_shells_are_absolute_and_the_last_is_not_a_catch_all():
    T = 2
    pos = frac(T, 2, np.float64, 3)
    cell = np.broadcast_to(np.eye(3), (T, 3, 3)).copy()  # |k| = 2 pi |n|
    k_int = np.array([[1, 0, 0], [2, 0, 0], [3, 0, 0], [4, 0, 0]], dtype=np.int32)
    # |k| / dk = 2.02 |n|: shells 2, 4, 6 and 8. k_min removes |n| = 1 without moving the
    # others down; with nbins 7, |n| = 4 is dropped, not put into shell 6.
    ssf, counts = varcell(pos, pos, cell, k_int, 7.0, 100.0, 0.99 * math.pi, True, 0, T, 7)
    assert counts.tolist() == [0, 0, 0, 0, T, 0, T]
    assert np.count_nonzero(ssf) == 2


def test_nan_window_bounds_skip_everything_but_cells_are_still_tested():
    pos = frac(3, 2, np.float64, 4)
    cell = triclinic(3, 1)
    k_int = kvecs(8, 2)
    for k_min, k_max, dk in [(np.nan, 5.0, 0.5), (0.0, np.nan, 0.5), (0.0, 5.0, np.nan)]:
        ssf, counts = varcell(pos, pos, cell, k_int, k_min, k_max, dk, True, 0, 3, 10)
        assert counts.tolist() == [0] * 10 and ssf.tolist() == [0.0] * 10
        singular = cell.copy()
        singular[2] = 0.0
        with pytest.raises(RuntimeError, match="^Singular cell encountered"):
            varcell(pos, pos, singular, k_int, k_min, k_max, dk, True, 0, 3, 10)


def test_no_wave_vectors():
    pos = frac(2, 2, np.float64, 5)
    k0 = np.zeros((0, 3), dtype=np.int32)
    ssf, counts = static(pos, pos, k0, np.zeros(0, dtype=np.int32), False, 0, 2, 3)
    assert ssf.tolist() == [0.0] * 3 and counts.tolist() == [0] * 3
    cell = triclinic(2, 2)
    ssf, counts = varcell(pos, pos, cell, k0, 0.0, 5.0, 0.5, False, 0, 2, 3)
    assert ssf.tolist() == [0.0] * 3 and counts.tolist() == [0] * 3
    cell[1] = 0.0
    with pytest.raises(RuntimeError, match="^Singular cell encountered"):
        varcell(pos, pos, cell, k0, 0.0, 5.0, 0.5, False, 0, 2, 3)


def test_singular_cell_only_counts_inside_the_frame_range():
    pos = frac(4, 3, np.float64, 6)
    cell = triclinic(4, 3)
    cell[0] = [[1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [0.0, 0.0, 1.0]]   # det 0
    cell[3] = np.eye(3) * 1e-7                                      # det 1e-21
    k_int = kvecs(6, 4)
    args = (pos, pos, cell, k_int, 0.0, 5.0, 0.5, True, 1, 3, 10)
    assert_matches(varcell(*args), varcell_ref(*args))
    for start, stop in [(0, 2), (2, 4)]:
        with pytest.raises(RuntimeError, match="^Singular cell encountered in variable-cell SSF.$"):
            varcell(pos, pos, cell, k_int, 0.0, 5.0, 0.5, True, start, stop, 10)


def test_singular_threshold_is_strict():
    """A determinant of exactly 1e-18 is not below the threshold; the next double down is."""
    pos = frac(1, 3, np.float64, 6)
    k_int = kvecs(6, 4)
    cell = np.diag([1e-18, 1.0, 1.0])[None].copy()
    args = (pos, pos, cell, k_int, 0.0, 5.0, 0.5, True, 0, 1, 10)
    assert_matches(varcell(*args), varcell_ref(*args))
    cell[0, 0, 0] = math.nextafter(1e-18, 0.0)
    with pytest.raises(RuntimeError, match="^Singular cell encountered in variable-cell SSF.$"):
        varcell(*args)


def test_same_ignores_posB_values():
    posA = frac(3, 4, np.float64, 7)
    k_int = kvecs(5, 5)
    sid = np.zeros(5, dtype=np.int32)
    a = static(posA, frac(3, 1, np.float64, 8), k_int, sid, True, 0, 3, 1)
    b = static(posA, np.full((3, 9, 3), np.nan), k_int, sid, True, 0, 3, 1)
    assert np.array_equal(a[0], b[0]) and not np.isnan(a[0]).any()


def test_disjoint_frame_ranges_add_up():
    pos, cell, k_int = frac(6, 4, np.float64, 9), triclinic(6, 9), kvecs(20, 9, -2, 3)
    sid = (np.arange(20) % 4).astype(np.int32)
    for call in (lambda a, b: static(pos, pos, k_int, sid, False, a, b, 4),
                 lambda a, b: varcell(pos, pos, cell, k_int, 0.0, 4.0, 0.5, False, a, b, 8)):
        whole = call(0, 6)
        parts = [call(0, 2), call(2, 5), call(5, 6)]
        assert np.array_equal(sum(p[1] for p in parts), whole[1])
        np.testing.assert_allclose(sum(p[0] for p in parts), whole[0], rtol=1e-12, atol=1e-12)


# --- messages and the order of checks -------------------------------------------------------

def good_static(T=3, NA=2, NB=2, NK=4):
    return dict(posA=frac(T, NA, np.float64, 1), posB=frac(T, NB, np.float64, 2),
                k_int=kvecs(NK, 3), shell_id=np.zeros(NK, dtype=np.int32), same=False, start=0,
                stop=T, nbins=2)


def good_varcell(T=3, NA=2, NB=2, NK=4):
    return dict(posA=frac(T, NA, np.float64, 1), posB=frac(T, NB, np.float64, 2),
                cell=triclinic(T, 3), k_int=kvecs(NK, 3), k_min=0.0, k_max=5.0, dk_shell=0.5,
                same=False, start=0, stop=T, nbins=10)


def swapped(a):
    return a.astype(a.dtype.newbyteorder())


def skip_particles(a):
    return np.repeat(a, 2, axis=1)[:, ::2]


POS_SHAPE = "posA must have shape (T, NA, 3)."
STATIC_CASES = [
    # shapes, in order, before element types
    (dict(posA=np.zeros((3, 2, 2), dtype=np.int64)), POS_SHAPE),
    (dict(posA=np.zeros((3, 6))), POS_SHAPE),
    (dict(posB=np.zeros((3, 2, 4)), k_int=np.zeros((4, 2), np.int32)),
     "posB must have shape (T, NB, 3)."),
    (dict(k_int=np.zeros((4, 3, 1), np.int32), posB=np.zeros((2, 2, 3))),
     "k_int must have shape (NK, 3)."),
    (dict(shell_id=np.zeros(5, np.int32)), "shell_id must have shape (NK,) and match k_int."),
    (dict(shell_id=np.zeros((4, 1), np.int32)), "shell_id must have shape (NK,) and match k_int."),
    (dict(posB=np.zeros((2, 2, 3), np.int8)), "posA and posB must have same number of frames."),
    # element types, in order
    (dict(posA=np.zeros((3, 2, 3), np.float16)), "posA dtype must be float32 or float64."),
    (dict(posA=np.zeros((3, 2, 3), np.longdouble)), "posA dtype must be float32 or float64."),
    (dict(posA=np.zeros((3, 2, 3), np.int32), posB=np.zeros((3, 2, 3), np.int8)),
     "posA dtype must be float32 or float64."),
    (dict(posA=frac(3, 2, np.float32, 0)), "posB dtype must match posA dtype."),
    (dict(posA=frac(3, 2, np.float32, 0), posB=np.zeros((3, 2, 3), np.int32)),
     "posB dtype must match posA dtype."),
    (dict(k_int=np.zeros((4, 3), np.int64), shell_id=np.zeros(4, np.uint32)),
     "k_int dtype must be int32."),
    (dict(k_int=np.zeros((4, 3), np.uint32)), "k_int dtype must be int32."),
    (dict(shell_id=np.zeros(4, np.int64)), "shell_id dtype must be int32."),
    (dict(shell_id=np.zeros(4, np.uint32)), "shell_id dtype must be int32."),
    # byte order after the element types, in the order of the contiguity tests
    (dict(posA=swapped(frac(3, 2, np.float64, 0)), k_int=np.zeros((4, 3), np.int64)),
     "k_int dtype must be int32."),
    (dict(posA=swapped(frac(3, 2, np.float64, 0)), posB=swapped(frac(3, 2, np.float64, 0))),
     "posA must be in native byte order."),
    (dict(posB=swapped(frac(3, 2, np.float64, 0))), "posB must be in native byte order."),
    (dict(k_int=swapped(kvecs(4, 0)), posA=frac(3, 2, np.float64, 0)[:, ::-1]),
     "k_int must be in native byte order."),
    (dict(shell_id=swapped(np.zeros(4, np.int32))), "shell_id must be in native byte order."),
    # contiguity, in order
    (dict(posA=skip_particles(frac(3, 2, np.float64, 0)), posB=frac(3, 2, np.float64, 0)[::-1]),
     "posA must be C-contiguous (stride mismatch)."),
    (dict(posA=np.zeros((3, 3, 2)).transpose(0, 2, 1)),
     "posA must be C-contiguous (last stride mismatch)."),
    (dict(posA=np.zeros((3, 2, 6))[:, :, ::2]), "posA must be C-contiguous (last stride mismatch)."),
    (dict(posA=np.zeros((6, 1, 3))[::2]), "posA must be C-contiguous (stride mismatch)."),
    (dict(posB=np.zeros((3, 4, 3))[:, 1::2]), "posB must be C-contiguous (stride mismatch)."),
    (dict(k_int=np.zeros((3, 4), np.int32).T), "k_int must be C-contiguous (last stride mismatch)."),
    (dict(k_int=np.zeros((8, 3), np.int32)[::2]), "k_int must be C-contiguous (stride mismatch)."),
    (dict(shell_id=np.zeros(8, np.int32)[::2]), "shell_id must be C-contiguous (last stride mismatch)."),
    # kernel checks, in order
    (dict(posA=np.zeros((3, 0, 3)), posB=np.zeros((3, 0, 3)), nbins=0), "NA/NB must be positive."),
    (dict(posB=np.zeros((3, 0, 3)), same=True), "NA/NB must be positive."),
    (dict(nbins=0, start=5, stop=5), "nbins must be >= 1."),
    (dict(nbins=-7), "nbins must be >= 1."),
    (dict(start=2, stop=2, shell_id=np.full(4, 9, np.int32)), "Invalid frame range."),
    (dict(start=3, stop=10), "Invalid frame range."),
    (dict(start=-5, stop=0), "Invalid frame range."),
    (dict(start=2, stop=1), "Invalid frame range."),
    (dict(posA=np.zeros((0, 2, 3)), posB=np.zeros((0, 2, 3)), start=-1, stop=1),
     "Invalid frame range."),
    (dict(shell_id=np.array([0, 1, 0, 2], np.int32)),
     "shell_id contains out-of-range sid; expect [0, nbins)."),
    (dict(shell_id=np.array([0, -1, 0, 0], np.int32)),
     "shell_id contains out-of-range sid; expect [0, nbins)."),
    (dict(shell_id=np.array([0, 0, 0, 2**31 - 1], np.int32)),
     "shell_id contains out-of-range sid; expect [0, nbins)."),
]


@pytest.mark.parametrize("changes,message", STATIC_CASES)
def test_static_messages(changes, message):
    args = good_static()
    args.update(changes)
    with pytest.raises(RuntimeError) as err:
        kshell_core.ssf_shell_static(**args)
    assert str(err.value) == message


VARCELL_CASES = [
    (dict(posA=np.zeros((3, 2, 2), np.int64), cell=np.zeros((3, 3))), POS_SHAPE),
    (dict(posB=np.zeros((3, 2)), cell=np.zeros((3, 3))), "posB must have shape (T, NB, 3)."),
    (dict(cell=np.zeros((3, 3, 2)), k_int=np.zeros(4, np.int32)), "cell must have shape (T, 3, 3)."),
    (dict(cell=np.zeros((3, 9))), "cell must have shape (T, 3, 3)."),
    (dict(k_int=np.zeros((4, 4), np.int32), cell=np.zeros((2, 3, 3))),
     "k_int must have shape (NK, 3)."),
    (dict(cell=np.zeros((4, 3, 3), np.float32)), "posA/posB/cell must have same number of frames."),
    (dict(posB=np.zeros((2, 2, 3))), "posA/posB/cell must have same number of frames."),
    (dict(posA=np.zeros((3, 2, 3), np.float16), cell=np.zeros((3, 3, 3), np.float32)),
     "posA dtype must be float32 or float64."),
    (dict(posB=np.zeros((3, 2, 3), np.float32)), "posB dtype must match posA dtype."),
    (dict(cell=triclinic(3, 0).astype(np.float32), k_int=np.zeros((4, 3), np.int64)),
     "cell dtype must be float64."),
    (dict(cell=np.zeros((3, 3, 3), np.int64)), "cell dtype must be float64."),
    (dict(k_int=np.zeros((4, 3), np.int16)), "k_int dtype must be int32."),
    (dict(cell=swapped(triclinic(3, 0)), k_int=swapped(kvecs(4, 0))),
     "cell must be in native byte order."),
    (dict(k_int=swapped(kvecs(4, 0)), cell=triclinic(3, 0)[:, ::-1]),
     "k_int must be in native byte order."),
    (dict(cell=triclinic(3, 0).transpose(0, 2, 1), k_int=np.zeros((8, 3), np.int32)[::2]),
     "cell must be C-contiguous (last stride mismatch)."),
    (dict(cell=triclinic(6, 0)[::2]), "cell must be C-contiguous (stride mismatch)."),
    (dict(k_int=np.zeros((8, 3), np.int32)[::2]), "k_int must be C-contiguous (stride mismatch)."),
    (dict(posA=np.zeros((3, 0, 3)), nbins=0, dk_shell=0.0), "NA/NB must be positive."),
    (dict(nbins=0, dk_shell=-1.0), "nbins must be >= 1."),
    (dict(dk_shell=0.0, k_min=-1.0), "dk_shell must be > 0."),
    (dict(dk_shell=-np.inf), "dk_shell must be > 0."),
    (dict(k_max=0.0, start=4, stop=4), "Invalid k_min/k_max."),
    (dict(k_min=-1e-300), "Invalid k_min/k_max."),
    (dict(k_min=5.0, k_max=5.0), "Invalid k_min/k_max."),
    (dict(k_min=6.0, k_max=5.0), "Invalid k_min/k_max."),
    (dict(k_min=np.inf, k_max=np.inf), "Invalid k_min/k_max."),
    (dict(start=3, stop=3, cell=np.zeros((3, 3, 3))), "Invalid frame range."),
    (dict(posA=np.zeros((0, 2, 3)), posB=np.zeros((0, 2, 3)), cell=np.zeros((0, 3, 3))),
     "Invalid frame range."),
    (dict(cell=np.zeros((3, 3, 3)), k_min=np.nan), "Singular cell encountered in variable-cell SSF."),
]


@pytest.mark.parametrize("changes,message", VARCELL_CASES)
def test_varcell_messages(changes, message):
    args = good_varcell()
    args.update(changes)
    with pytest.raises(RuntimeError) as err:
        kshell_core.ssf_shell_varcell(**args)
    assert str(err.value) == message


@pytest.mark.parametrize("fn,good", [(kshell_core.ssf_shell_static, good_static),
                                     (kshell_core.ssf_shell_varcell, good_varcell)])
def test_empty_extents_pass_the_layout_tests(fn, good):
    """NumPy exports every empty array with packed strides: an empty particle axis reaches the
    kernel's own test, and no wave vectors is a valid call."""
    args = good()
    args["posA"] = np.zeros((3, 0, 3))
    with pytest.raises(RuntimeError, match=r"^NA/NB must be positive\.$"):
        fn(**args)
    args = good()
    args["k_int"] = np.zeros((0, 3), np.int32)
    if "shell_id" in args:
        args["shell_id"] = np.zeros(0, np.int32)
    ssf, counts = fn(**args)
    assert not ssf.any() and not counts.any()


@pytest.mark.parametrize("fn,good,name", [
    (kshell_core.ssf_shell_static, good_static, "shell_id"),
    (kshell_core.ssf_shell_varcell, good_varcell, "k_int"),
])
def test_refused_buffer_request_comes_before_shape_tests(fn, good, name):
    args = good()
    args["posA"] = np.zeros((3, 2, 5))
    args[name] = np.zeros(4, dtype="M8[s]")
    with pytest.raises(ValueError, match="cannot include dtype 'M' in a buffer"):
        fn(**args)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ of Python classes needs 3.12")
@pytest.mark.parametrize("fn,good,name,message", [
    (kshell_core.ssf_shell_static, good_static, "posA", "posA dtype must be float32 or float64."),
    (kshell_core.ssf_shell_static, good_static, "shell_id", "shell_id dtype must be int32."),
    (kshell_core.ssf_shell_varcell, good_varcell, "cell", "cell dtype must be float64."),
])
def test_buffer_of_another_item_size_is_refused(fn, good, name, message):
    """A subclass may export a buffer that is not its own: elements of the dtype's size would be
    read past the end of a buffer of one-byte items."""
    class Foreign(np.ndarray):
        def __buffer__(self, flags):
            return memoryview(bytearray(int(np.prod(self.shape)))).cast("B", self.shape)

    args = good()
    args[name] = args[name].view(Foreign)
    with pytest.raises(RuntimeError) as err:
        fn(**args)
    assert str(err.value) == message


# --- the Python face ------------------------------------------------------------------------

def test_module_docstring_and_registration_order():
    assert kshell_core.__doc__ == ("Tovanel SSF extension: shell-accumulated partial SSF. "
                                   "Provides static-cell and variable-cell kernels.")
    public = [n for n in vars(kshell_core) if not n.startswith("_")]
    assert public == ["ssf_shell_static", "ssf_shell_varcell"]


ARR, INT = "numpy.ndarray", "typing.SupportsInt | typing.SupportsIndex"
FLT = "typing.SupportsFloat | typing.SupportsIndex"


@pytest.mark.parametrize("fn,params", [
    (kshell_core.ssf_shell_static,
     [("posA", ARR), ("posB", ARR), ("k_int", ARR), ("shell_id", ARR), ("same", "bool"),
      ("start", INT), ("stop", INT), ("nbins", INT)]),
    (kshell_core.ssf_shell_varcell,
     [("posA", ARR), ("posB", ARR), ("cell", ARR), ("k_int", ARR), ("k_min", FLT),
      ("k_max", FLT), ("dk_shell", FLT), ("same", "bool"), ("start", INT), ("stop", INT),
      ("nbins", INT)]),
])
def test_docstring_is_the_signature_line(fn, params):
    sig = ", ".join(f"{n}: {t}" for n, t in params)
    assert fn.__doc__ == f"{fn.__name__}({sig}) -> tuple\n"


@pytest.mark.parametrize("fn,good,names", [
    (kshell_core.ssf_shell_static, good_static, STATIC_ARGS),
    (kshell_core.ssf_shell_varcell, good_varcell, VARCELL_ARGS),
])
def test_keywords_in_any_order_and_all_required(fn, good, names):
    args = good()
    assert list(args) == names
    want = fn(*args.values())
    got = fn(**dict(reversed(list(args.items()))))
    assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    # Half positional, half by keyword.
    half = len(names) // 2
    got = fn(*list(args.values())[:half], **{n: args[n] for n in names[half:]})
    assert np.array_equal(got[0], want[0])
    for missing in (names[0], names[-1]):
        partial = {k: v for k, v in args.items() if k != missing}
        with pytest.raises(TypeError):
            fn(**partial)


@pytest.mark.parametrize("fn,good", [(kshell_core.ssf_shell_static, good_static),
                                     (kshell_core.ssf_shell_varcell, good_varcell)])
@pytest.mark.parametrize("name,value", [
    ("posA", "list"), ("posB", "tuple"), ("k_int", "memoryview"),
    ("start", 0.0), ("stop", 3.5), ("nbins", 2**31), ("nbins", -2**31 - 1), ("start", 2**63),
    ("stop", "3"), ("nbins", None),
])
def test_conversions_refused_by_the_dispatcher(fn, good, name, value):
    args = good()
    if value == "list":
        value = args[name].tolist()
    elif value == "tuple":
        value = tuple(args[name].tolist())
    elif value == "memoryview":
        value = memoryview(args[name])
    args[name] = value
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn(**args)


def test_subclasses_and_integer_like_scalars_are_accepted():
    class Sub(np.ndarray):
        pass

    args = good_varcell()
    want = kshell_core.ssf_shell_varcell(**args)
    args.update(posA=args["posA"].view(Sub), cell=args["cell"].view(Sub), k_min=0, k_max=5,
                start=np.int64(0), nbins=np.int32(10))
    got = kshell_core.ssf_shell_varcell(**args)
    assert type(got[0]) is np.ndarray and np.array_equal(got[0], want[0])


def test_inputs_are_not_written():
    args = good_varcell()
    before = {k: v.copy() for k, v in args.items() if isinstance(v, np.ndarray)}
    for v in before:
        args[v].flags.writeable = False
    kshell_core.ssf_shell_varcell(**args)
    for k, v in before.items():
        assert np.array_equal(args[k], v)


# --- bad input never crashes ---------------------------------------------------------------

FUZZ_DTYPES = [np.float64, np.float64, np.float32, np.float32, np.int32, np.int32, np.float16,
               np.int64, np.uint32, ">f8", ">i4", np.bool_, np.complex128]


@st.composite
def fuzz_array(draw, shape, dtype, values, corrupt, offset=0.0):
    """A well-formed array (C-ordered or unaligned), or with `corrupt` one of another shape,
    element type or layout. `offset` is added to values of the intended shape."""
    fault = draw(st.sampled_from(["shape", "dtype", "layout"])) if corrupt else None
    if fault == "shape":
        shape = draw(st.lists(st.integers(0, 3), min_size=0, max_size=4))
    if fault == "dtype":
        dtype = draw(st.sampled_from(FUZZ_DTYPES))
    layouts = ["step", "reversed", "transposed"] if fault == "layout" else ["c", "c", "unaligned"]
    layout = draw(st.sampled_from(layouts))
    n = int(np.prod(shape))
    raw = draw(st.lists(values, min_size=n, max_size=n))
    with np.errstate(all="ignore"):
        values = np.array(raw).reshape(shape) + (offset if fault != "shape" else 0.0)
        base = np.asarray(values).astype(dtype)
    if layout == "step" and base.ndim:
        return np.repeat(base, 2, axis=-1)[..., ::2]
    if layout == "reversed" and base.ndim:
        return base[::-1]
    if layout == "transposed" and base.ndim > 1:
        return np.ascontiguousarray(base.swapaxes(0, 1)).swapaxes(0, 1)
    if layout == "unaligned":
        raw_bytes = np.zeros(base.nbytes + 1, dtype=np.uint8)
        out = raw_bytes[1:].view(base.dtype).reshape(base.shape)
        out[...] = base
        return out
    return base


def mostly(good, other):
    """Draws from `good` about four times in five."""
    return st.sampled_from([0, 1, 2, 3, 4]).flatmap(lambda i: other if i == 4 else good)


COORD = mostly(st.floats(-2.0, 2.0), st.sampled_from([0.0, 1e30, -1e300, np.nan, np.inf]))
INTS = mostly(st.integers(-2, 2), st.sampled_from([2**31 - 1, -2**31, 7]))
EXTENT = mostly(st.integers(1, 3), st.integers(0, 3))
START = mostly(st.integers(-2, 2), st.sampled_from([2**63 - 1, -2**63, 4]))
STOP = mostly(st.integers(1, 5), st.sampled_from([2**63 - 1, -2**63, 0]))
NBINS = mostly(st.integers(1, 12), st.integers(-1, 0))
SID = mostly(st.integers(0, 2), st.sampled_from([-1, 6, 2**31 - 1]))
REAL = st.sampled_from([0.0, 1e-300, np.nan, np.inf, -np.inf, -1.0])
K_MIN = mostly(st.floats(0.0, 3.0), REAL)
K_MAX = mostly(st.floats(3.0, 12.0), REAL)
DK = mostly(st.floats(0.2, 2.0), REAL)


@st.composite
def fuzz_inputs(draw, names, cell_values=None):
    """Arguments of either function, with at most one array spoilt."""
    victim = draw(st.sampled_from([None] * len(names) + list(names)))
    T, NA, NB, NK = (draw(EXTENT) for _ in range(4))
    pos_type = draw(st.sampled_from([np.float32, np.float64]))
    shapes = {"posA": ((T, NA, 3), pos_type, COORD), "posB": ((T, NB, 3), pos_type, COORD),
              "k_int": ((NK, 3), np.int32, INTS), "shell_id": ((NK,), np.int32, SID),
              "cell": ((T, 3, 3), np.float64, cell_values)}
    # Cells near a cube of edge 6, so that many wave vectors land in the shells.
    offsets = {"cell": np.eye(3) * 6.0}
    args = {name: draw(fuzz_array(*shapes[name], corrupt=name == victim,
                                  offset=offsets.get(name, 0.0))) for name in names}
    args.update(same=draw(st.booleans()), start=draw(START), stop=draw(STOP),
                nbins=draw(NBINS))
    return args


def _check_outcome(call, reference):
    """Only the module's own messages may come out; where the arrays passed the binding's tests,
    the reference must give the same error or the same result."""
    try:
        got = call()
    except RuntimeError as e:
        assert str(e) in MESSAGES
        if str(e) in KERNEL_MESSAGES:
            with pytest.raises(RuntimeError) as want:
                reference()
            assert str(want.value) == str(e)
        return
    assert_matches(got, reference())


@given(fuzz_inputs(["posA", "posB", "k_int", "shell_id"]))
def test_static_fuzz(args):
    args = {k: args[k] for k in STATIC_ARGS}
    _check_outcome(lambda: kshell_core.ssf_shell_static(**args),
                   lambda: static_ref(*args.values()))


CELL = mostly(st.floats(-1.0, 1.0), st.sampled_from([-6.0, 1e-7, np.nan, np.inf]))


@given(fuzz_inputs(["posA", "posB", "cell", "k_int"], CELL), K_MIN, K_MAX, DK)
def test_varcell_fuzz(args, k_min, k_max, dk_shell):
    args.update(k_min=k_min, k_max=k_max, dk_shell=dk_shell)
    args = {k: args[k] for k in VARCELL_ARGS}
    _check_outcome(lambda: kshell_core.ssf_shell_varcell(**args),
                   lambda: varcell_ref(*args.values()))


# --- several threads at once ----------------------------------------------------------------

def _run_in_threads(fn, n_threads=4, repeats=3):
    results, errors = [], []
    barrier = threading.Barrier(n_threads)

    def worker():
        try:
            barrier.wait()
            for _ in range(repeats):
                results.append(fn())
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    return results


@pytest.mark.parametrize("fn", ["static", "varcell"])
def test_threads_give_the_serial_result(fn):
    T, N = 4, 150
    posA, posB = frac(T, N, np.float32, 1), frac(T, N, np.float32, 2)
    k_int = kvecs(60, 3, -3, 4)
    if fn == "static":
        call = lambda: static(posA, posB, k_int, (np.arange(60) % 7).astype(np.int32),  # noqa
                              False, 0, T, 7)
    else:
        cell = triclinic(T, 4)
        call = lambda: varcell(posA, posB, cell, k_int, 0.0, 6.0, 0.5, False, 0, T, 12)  # noqa
    want = call()
    for got in _run_in_threads(call):
        assert np.array_equal(got[0].view(np.int64), want[0].view(np.int64))
        assert np.array_equal(got[1], want[1])


def test_shell_ids_changed_during_the_frame_loop_do_not_reach_it():
    """Another thread rewrites shell_id with ids far out of range while the frame loop runs
    unlocked: each call either sees the bad ids in its shell pass and refuses them, or returns
    the result of the good ids."""
    T, N, NK = 3, 200, 40
    pos = frac(T, N, np.float64, 5)
    k_int = kvecs(NK, 6)
    good = (np.arange(NK) % 4).astype(np.int32)
    bad = np.full(NK, 1 << 30, dtype=np.int32)
    shell_id = good.copy()
    want = static(pos, pos, k_int, good, True, 0, T, 4)
    stop = threading.Event()

    def mutate():
        while not stop.is_set():
            shell_id[:] = bad
            shell_id[:] = good

    outcomes = {"result": 0, "refused": 0}
    t = threading.Thread(target=mutate)
    t.start()
    try:
        for _ in range(30):
            try:
                got = static(pos, pos, k_int, shell_id, True, 0, T, 4)
            except RuntimeError as e:
                assert str(e) == "shell_id contains out-of-range sid; expect [0, nbins)."
                outcomes["refused"] += 1
            else:
                assert np.array_equal(got[0].view(np.int64), want[0].view(np.int64))
                assert np.array_equal(got[1], want[1])
                outcomes["result"] += 1
    finally:
        stop.set()
        t.join()
    assert outcomes["result"] + outcomes["refused"] == 30

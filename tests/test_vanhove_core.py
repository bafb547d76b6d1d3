import os
import pickle
import random
import subprocess
import sys
import threading

import numpy as np
import pytest
from hypothesis import assume, given, settings, strategies as st
from hypothesis.extra import numpy as hnp

from reference import vanhove_core_ref as ref
from tovanel_core import vanhove_core

vhf = vanhove_core.vhf

DTYPES = [np.float32, np.float64]
MODES = list(range(1, 8))
NAMES = ["posA_unwrap", "posA", "posB", "cell", "pbc", "vol", "periodic_all", "cell_static",
         "same", "start_t1", "stop_t1", "r_max", "dr", "nbins", "mode_int", "self_part",
         "distinct_part"]
SAME_DTYPE_MSG = "posA_unwrap/posA/posB must have the same dtype (float32 or float64)."
DTYPE_MSG = "posA dtype must be float32 or float64"
SHAPE_MSG = "posA/posB must have shape (T, N, 3) of scaled coordinates."


def assert_results_equal(got, want):
    assert isinstance(got, tuple) and len(got) == 4
    for g, w in zip(got, want):
        assert g.dtype == np.float64 and g.flags.c_contiguous and g.shape == w.shape
        assert np.array_equal(g.view(np.int64), w.view(np.int64))


def base_cell(L, tri):
    H = np.diag([L, 1.1 * L, 0.9 * L])
    if tri:
        H[1, 0], H[2, 0], H[2, 1] = 0.3 * L, -0.2 * L, 0.25 * L
    return H


def system(T=5, NA=7, NB=8, *, L=6.0, tri=False, vary=False, pbc="all", lo=0.0, hi=1.0,
           same=False, dtype=np.float64, seed=0, cell=None):
    """Keyword arguments of vhf for one synthetic trajectory (the call's scalars aside)."""
    rng = np.random.default_rng(seed)
    if cell is None:
        cell = np.repeat(base_cell(L, tri)[None], T, axis=0)
        if vary:
            cell = cell * (1.0 + 0.04 * rng.standard_normal((T, 3, 3)))
    posA = rng.uniform(lo, hi, (T, NA, 3))
    posB = posA.copy() if same else rng.uniform(lo, hi, (T, NB, 3))
    unwrap = rng.normal(scale=0.3 * L, size=(T, NA, 3))
    flags = {"all": np.ones((T, 3), bool), "none": np.zeros((T, 3), bool),
             "mixed": rng.uniform(size=(T, 3)) < 0.6}[pbc]
    return dict(posA_unwrap=unwrap.astype(dtype), posA=posA.astype(dtype),
                posB=posB.astype(dtype), cell=cell, pbc=flags,
                vol=np.abs(np.linalg.det(cell)))


def call(arrays, **scalars):
    args = dict(periodic_all=False, cell_static=False, same=False, start_t1=0,
                stop_t1=arrays["posA"].shape[0], r_max=2.0, dr=0.1, nbins=30, mode_int=1,
                self_part=True, distinct_part=True)
    args.update(scalars)
    full = {**arrays, **args}
    return vhf(**full), ref.vhf(**full)


def sheared_cell(T):
    # Rows 0 and 1 nearly parallel: row 1 - row 0 is a lattice vector of length 5e-4, and the
    # metric of the rows is too skewed for any shortcut over the image window.
    H = np.array([[1.0, 0.0, 0.0], [1.0, 0.0005, 0.0], [0.0, 0.0, 1.0]])
    return np.repeat(H[None], T, axis=0)


def sheared_system(dtype):
    T, N = 3, 4
    arrays = system(T, N, N, cell=sheared_cell(T), dtype=np.float64, seed=5)
    H = sheared_cell(1)[0]
    rng = np.random.default_rng(6)
    cart = rng.uniform(0, 1, (N, 3))
    a = np.repeat((cart @ np.linalg.inv(H))[None], T, axis=0)
    b = np.repeat(((cart + rng.uniform(-0.002, 0.002, (N, 3))) @ np.linalg.inv(H))[None], T, 0)
    arrays.update(posA=a.astype(dtype), posB=b.astype(dtype),
                  posA_unwrap=(arrays["posA_unwrap"] * 0.001).astype(dtype))
    return arrays


def scaled_system(dtype, s, **kw):
    arrays = system(4, 6, 6, **{"L": 6.0, **kw}, tri=True, seed=9, dtype=np.float64)
    with np.errstate(over="ignore"):
        unwrap = (arrays["posA_unwrap"] * s).astype(dtype)
    arrays.update(cell=arrays["cell"] * s, vol=arrays["vol"] * s ** 3, posA_unwrap=unwrap,
                  posA=arrays["posA"].astype(dtype), posB=arrays["posB"].astype(dtype))
    return arrays


def nan_system(dtype):
    arrays = system(5, 7, 8, tri=True, vary=True, seed=11, dtype=dtype)
    arrays["posA_unwrap"][2, 1, 0] = np.nan
    arrays["posA"][1, 3, 2] = np.nan
    arrays["posA"][3, 0, 0] = np.inf
    arrays["posB"][4, 5, 1] = np.nan
    return arrays


# id: (arrays for a dtype, scalars of the call)
SCENARIOS = {
    "cubic-static": (lambda dt: system(L=6.0, dtype=dt, seed=1),
                     dict(periodic_all=True, cell_static=True, r_max=2.0, dr=0.1, nbins=25)),
    # nbins * dr below r_max: the distances beyond the last bin are dropped.
    "triclinic-varying-mixed-pbc": (
        lambda dt: system(tri=True, vary=True, pbc="mixed", lo=-0.3, hi=1.3, dtype=dt, seed=2),
        dict(r_max=2.2, dr=0.25, nbins=6)),
    "same-static-later-slice": (lambda dt: system(tri=True, same=True, dtype=dt, seed=3),
                                dict(same=True, cell_static=True, start_t1=2, r_max=2.5)),
    "same-varying": (lambda dt: system(tri=True, vary=True, same=True, pbc="mixed", dtype=dt,
                                       seed=4),
                     dict(same=True, r_max=1.8, start_t1=1)),
    # A cutoff near the cell size: one grid cell per axis, several shifts pass the bounds.
    "large-cutoff": (lambda dt: system(L=4.0, tri=True, vary=True, dtype=dt, seed=5),
                     dict(periodic_all=True, r_max=3.3, dr=0.2, nbins=20)),
    # Beyond the cell: two or three images per axis.
    "beyond-cell": (lambda dt: system(3, 4, 4, L=3.0, tri=True, dtype=dt, seed=6),
                    dict(periodic_all=True, r_max=5.5, dr=0.5, nbins=12)),
    # Eight grid cells per axis, a cluster across the periodic faces: partial cell windows.
    "fine-grid": (lambda dt: system(5, 10, 12, L=12.0, tri=True, pbc="mixed", lo=-0.1, hi=0.1,
                                    dtype=dt, seed=7),
                  dict(r_max=1.5, dr=0.05, nbins=40)),
    # A small cutoff in a large cell: more cells than the grid may have.
    "capped-grid": (lambda dt: system(4, 9, 9, L=100.0, lo=-0.004, hi=0.004, dtype=dt, seed=8),
                    dict(periodic_all=True, cell_static=True, r_max=0.5, dr=0.05, nbins=10)),
    "nonperiodic": (lambda dt: system(tri=True, pbc="none", lo=-0.3, hi=1.3, dtype=dt, seed=9),
                    dict(r_max=2.4, dr=0.2, nbins=15)),
    # Scaled coordinates outside [0, 1) with a static cell are folded like those of B.
    "outside-unit-static": (lambda dt: system(tri=True, lo=-1.5, hi=2.5, pbc="mixed", dtype=dt,
                                              seed=10),
                            dict(cell_static=True, r_max=2.3)),
    "nan-and-inf": (nan_system, dict(periodic_all=True, r_max=2.5)),
    "sheared-full-window": (sheared_system,
                            dict(periodic_all=True, cell_static=True, r_max=0.004, dr=0.0005,
                                 nbins=9)),
    "huge-scale": (lambda dt: scaled_system(dt, 1e50),
                   dict(periodic_all=True, r_max=2.5e50, dr=0.1e50, nbins=30)),
    # The same scale with a small cutoff: partial cell windows of the full image scan.
    "huge-scale-fine-grid": (
        lambda dt: scaled_system(dt, 1e50, L=12.0, lo=-0.1, hi=0.1, pbc="mixed"),
        dict(r_max=1.5e50, dr=0.05e50, nbins=40)),
    "tiny-scale-static": (lambda dt: scaled_system(dt, 1e-51),
                          dict(periodic_all=True, cell_static=True, r_max=2.5e-51, dr=0.1e-51,
                               nbins=30)),
}


@pytest.mark.parametrize("dtype", DTYPES, ids=["f32", "f64"])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("scenario", list(SCENARIOS))
def test_matches_reference(scenario, mode, dtype):
    make, scalars = SCENARIOS[scenario]
    arrays = make(dtype)
    before = {k: v.copy() for k, v in arrays.items()}
    got, want = call(arrays, mode_int=mode, **scalars)
    assert_results_equal(got, want)
    for k, v in arrays.items():
        assert np.array_equal(v, before[k], equal_nan=True)
    assert got[2].sum() > 0
    if np.isfinite(arrays["posA_unwrap"]).all():  # float32 cannot hold the huge-scale ones
        assert got[0].sum() > 0


def test_reference_scenarios_count_pairs():
    # Guards the table above: in 3D every scenario but the NaN one has partners in range.
    for name, (make, scalars) in SCENARIOS.items():
        got, _ = call(make(np.float64), mode_int=1, **scalars)
        assert got[1].sum() > 0, name


@pytest.mark.parametrize("self_part,distinct_part", [(True, False), (False, True),
                                                     (False, False)])
@pytest.mark.parametrize("cell_static", [False, True])
def test_parts_switch_independently(self_part, distinct_part, cell_static):
    arrays = system(tri=True, vary=True, pbc="mixed", seed=12)
    both, _ = call(arrays, cell_static=cell_static, r_max=2.2)
    got, want = call(arrays, cell_static=cell_static, r_max=2.2, self_part=self_part,
                     distinct_part=distinct_part)
    assert_results_equal(got, want)
    for k, on in [(0, self_part), (2, self_part), (1, distinct_part), (3, distinct_part)]:
        assert np.array_equal(got[k], both[k] if on else np.zeros_like(both[k]))


def singular_cell(mode):
    """A cell with no inverse whose rows selected by the mode still have a regular metric."""
    H = np.diag([5.0, 5.5, 4.5])
    H[1, 0] = 1.0
    unused = [r for r in range(3) if r not in ref.MODES[mode][1]]
    for r in unused:
        H[r] = H[[k for k in range(3) if k != r][0]] * 2.0
    if not unused:
        H = np.eye(3) * 1e-7  # determinant 1e-21, metric determinant 1e-42 > 0
    return H


@pytest.mark.parametrize("cell_static", [False, True])
@pytest.mark.parametrize("mode", MODES)
def test_singular_cell(mode, cell_static):
    T = 5
    arrays = system(T, 6, 7, tri=True, seed=13)
    cell = arrays["cell"].copy()
    # Frame 0 (the static cell) and frame 3 have no inverse.
    cell[0] = cell[3] = singular_cell(mode)
    arrays.update(cell=cell)
    r_max = 2e-7 if mode == 1 and cell_static else 2.0
    got, want = call(arrays, mode_int=mode, cell_static=cell_static, r_max=r_max,
                     dr=r_max / 20, nbins=25)
    assert_results_equal(got, want)
    if not cell_static and mode == 1:
        # Frames 0 and 3 add no distinct frame pairs: lag 3 has only t1 = 4.
        assert got[3][3] == 0.0 + 6 * (7 / arrays["vol"][4])
        assert got[1][3].sum() > 0


def test_float32_and_float64_instances_agree_on_exact_values():
    arrays = system(tri=True, vary=True, pbc="mixed", seed=14, dtype=np.float32)
    wide = {k: (v.astype(np.float64) if v.dtype == np.float32 else v) for k, v in arrays.items()}
    for mode in MODES:
        got32, _ = call(arrays, mode_int=mode, r_max=2.2)
        got64, _ = call(wide, mode_int=mode, r_max=2.2)
        assert_results_equal(got32, got64)


# --- worked examples --------------------------------------------------------------------

def line_system(a, b, L=8.0):
    """One A and one B particle on lattice row 0 of a cubic cell of edge L, two frames."""
    posA = np.zeros((2, 1, 3))
    posB = np.zeros((2, 1, 3))
    posA[:, 0, 0], posB[:, 0, 0] = a, b
    return dict(posA_unwrap=np.zeros((2, 1, 3)), posA=posA, posB=posB,
                cell=np.repeat((np.eye(3) * L)[None], 2, axis=0), pbc=np.ones((2, 3), bool),
                vol=np.full(2, L ** 3))


# Distance exactly 3.0 (scaled 0.375 of an edge of 8): the cutoff and the bin edge are strict.
@pytest.mark.parametrize("r_max,dr,nbins,expected_bin", [
    (3.0, 0.5, 10, None),                       # d2 = rmax2: not counted
    (np.nextafter(3.0, 4.0), 0.5, 10, 6),       # sqrt(d2) * inv_dr exactly 6: bin 6
    (4.0, 0.5, 6, None),                        # bin 6 of a 6-bin histogram: dropped
    (4.0, 0.5, 7, 6),
    (4.0, 0.7, 10, 4),                          # 3.0 * (1 / 0.7) truncated
])
@pytest.mark.parametrize("mode", [1, 2, 5])
def test_cutoff_and_bin_edges(r_max, dr, nbins, expected_bin, mode):
    arrays = line_system(0.125, 0.5)
    got, want = call(arrays, periodic_all=True, cell_static=True, stop_t1=1, r_max=r_max,
                     dr=dr, nbins=nbins, mode_int=mode, self_part=False)
    assert_results_equal(got, want)
    expected = np.zeros((1, nbins))
    if expected_bin is not None:
        expected[0, expected_bin] = 1.0
    assert np.array_equal(got[1], expected)


@pytest.mark.parametrize("periodic", [True, False])
def test_minimum_image_across_the_face(periodic):
    # 0.05 and 0.95 of an edge of 8: 0.8 apart through the face, 7.2 inside the cell (the
    # scaled difference 0.8999999999999999 puts them in bins 8 and 72).
    arrays = line_system(0.05, 0.95)
    arrays["pbc"][:] = periodic
    got, want = call(arrays, stop_t1=1, r_max=7.5, dr=0.1, nbins=75, mode_int=5,
                     self_part=False)
    assert_results_equal(got, want)
    assert np.flatnonzero(got[1][0]).tolist() == ([8] if periodic else [72])


def test_lag_zero_and_normalisers():
    T, NA, NB = 5, 6, 4
    arrays = system(T, NA, NB, tri=True, seed=15)
    got, want = call(arrays, start_t1=1, periodic_all=True, cell_static=True, r_max=20.0,
                     dr=1.0, nbins=25)
    assert_results_equal(got, want)
    hist_self, _, norm_self, norm_distinct = got
    # Every displacement over lag 0 is 0: NA counts in bin 0 per t1.
    assert hist_self[0, 0] == NA * (T - 1) and hist_self[0, 1:].sum() == 0
    assert norm_self.tolist() == [float(T - 1 - max(lag - 1, 0)) for lag in range(T)]
    rho = NB / arrays["vol"][0]
    assert norm_distinct[0] == sum(NA * rho for _ in range(T - 1))
    assert hist_self.sum(axis=1).tolist() == [NA * n for n in norm_self]


@pytest.mark.parametrize("NA,NB,same", [(0, 5, False), (3, 0, False), (0, 0, True),
                                        (3, 0, True), (1, 1, True)])
def test_empty_sets(NA, NB, same):
    T = 4
    arrays = system(T, NA, NB, seed=16)
    if same and NA == NB:
        arrays["posB"] = arrays["posA"].copy()
    got, want = call(arrays, same=same, periodic_all=True, r_max=20.0, dr=1.0, nbins=25)
    assert_results_equal(got, want)
    assert got[1].sum() == 0 and got[3].sum() == 0
    assert got[2].tolist() == [float(T - lag) for lag in range(T)]
    assert got[0].sum() == NA * got[2].sum()


@pytest.mark.parametrize("bad", [0.0, -5.0, np.nan])
def test_frame_without_volume_has_no_density(bad):
    arrays = system(4, 5, 6, seed=27)
    arrays["vol"][2] = bad
    got, want = call(arrays, periodic_all=True, cell_static=True, start_t1=2, stop_t1=3,
                     r_max=3.0)
    assert_results_equal(got, want)
    assert got[1].sum() > 0 and not got[3].any()


@pytest.mark.parametrize("start,stop", [(0, 0), (3, 3), (5, 5), (2, 2)])
@pytest.mark.parametrize("cell_static", [False, True])
def test_empty_slice(start, stop, cell_static):
    arrays = system(5, 3, 3, seed=17)
    got, want = call(arrays, start_t1=start, stop_t1=stop, nbins=7, cell_static=cell_static)
    assert_results_equal(got, want)
    assert [g.shape for g in got] == [(stop, 7), (stop, 7), (stop,), (stop,)]
    assert all(not g.any() for g in got)


@pytest.mark.parametrize("mode,message", [
    (1, "metric3: non-positive determinant"),
    (2, "metric2: non-positive determinant"),
    (5, "metric1: non-positive length"),
])
@pytest.mark.parametrize("parts", [(True, True), (False, False)])
def test_degenerate_cell_raises_even_without_parts(mode, message, parts):
    arrays = system(5, 3, 3, seed=18)
    degenerate = np.array([[1.0, 0.0, 0.0], [2.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
    if mode == 5:
        degenerate = np.zeros((3, 3))
    cell = arrays["cell"].copy()
    cell[0] = degenerate
    arrays["cell"] = cell
    kw = dict(mode_int=mode, self_part=parts[0], distinct_part=parts[1])
    # A static cell is built from frame 0 also for an empty slice; otherwise only the frames
    # of the slice are read.
    for scalars in [dict(cell_static=True, start_t1=2, stop_t1=2), dict(start_t1=0)]:
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            vhf(**arrays, **{**call_defaults(arrays), **kw, **scalars})
    got = vhf(**arrays, **{**call_defaults(arrays), **kw, "start_t1": 1})
    assert got[2].shape == (5,)


def call_defaults(arrays):
    return dict(periodic_all=False, cell_static=False, same=False, start_t1=0,
                stop_t1=arrays["posA"].shape[0], r_max=2.0, dr=0.1, nbins=30, mode_int=1,
                self_part=True, distinct_part=True)


def test_unselected_row_is_never_read():
    arrays = system(4, 3, 3, seed=19)
    cell = arrays["cell"].copy()
    cell[:, 2] = np.nan
    arrays["cell"] = cell
    for mode in (2, 5, 6):
        got, want = call(arrays, mode_int=mode, cell_static=True, periodic_all=True, r_max=3.0)
        assert_results_equal(got, want)
        assert got[1].sum() > 0
    # Selected, a NaN row raises nothing: every candidate is NaN, the normaliser still counts.
    got, want = call(arrays, mode_int=1, cell_static=True, periodic_all=True, r_max=3.0)
    assert_results_equal(got, want)
    assert got[1].sum() == 0 and got[3].sum() > 0


# --- image counts beyond 32 bits ------------------------------------------------------------
#
# An image count that does not fit 32 bits fails the call only where the distinct part would
# scan those images: on an axis that is periodic in a frame the distinct part processes.

IMAGE_MSG = "n_img: image count exceeds int range"


@pytest.mark.parametrize("periodic", [False, True])
@pytest.mark.parametrize("cell_static", [True, False])
@pytest.mark.parametrize("r_max", [np.inf, 3e9])
def test_self_part_needs_no_image_count(r_max, cell_static, periodic):
    # One particle displaced by (0.5, 0.5, 0.5), 0.866 long, in a unit cell, four bins of 0.5.
    U = np.zeros((2, 1, 3))
    U[1] = 0.5
    A = np.full((2, 1, 3), 0.5)
    c = np.repeat(np.eye(3)[None], 2, 0)
    got = vhf(U, A, A, c, np.full((2, 3), periodic), np.ones(2), periodic, cell_static, True, 0,
              2, r_max, 0.5, 4, 1, True, False)
    want = (np.array([[2.0, 0, 0, 0], [0, 1.0, 0, 0]]), np.zeros((2, 4)), np.array([2.0, 1.0]),
            np.zeros(2))
    assert_results_equal(got, want)


def long_axis_system(dtype, T=4, N=6):
    """Row 0 of length 1e12 beside rows of about 1: with r_max 3e9 the image count of axis 0 is
    1 and those of axes 1 and 2 do not fit 32 bits. Axis 0 alone is periodic, and the particles
    sit within 1e-3 of its face, so that the pairs across it are found only through an image."""
    H = np.array([[1e12, 0.0, 0.0], [0.3, 1.1, 0.0], [-0.2, 0.25, 0.9]])
    rng = np.random.default_rng(33)

    def pos(n):
        p = rng.uniform(0, 1, (T, n, 3))
        p[..., 0] = rng.uniform(-1e-3, 1e-3, (T, n)) % 1.0
        return p.astype(dtype)

    cell = np.repeat(H[None], T, axis=0)
    pbc = np.zeros((T, 3), bool)
    pbc[:, 0] = True
    return dict(posA_unwrap=rng.normal(scale=1e9, size=(T, N, 3)).astype(dtype), posA=pos(N),
                posB=pos(N + 1), cell=cell, pbc=pbc, vol=np.abs(np.linalg.det(cell)))


def periodic_in(frames, make):
    def build(dtype):
        arrays = make(dtype)
        arrays["pbc"] = np.zeros_like(arrays["pbc"])
        arrays["pbc"][list(frames)] = True
        return arrays
    return build


def with_singular_frame(frame, make):
    # The cell 1e-7 times the unit matrix has no inverse but regular metrics for every mode.
    def build(dtype):
        arrays = make(dtype)
        arrays["cell"][frame] = np.eye(3) * 1e-7
        arrays["pbc"][frame] = True
        return arrays
    return build


def flags(T, *on):
    """Periodic flags of T frames, set only at the (frame, axis) pairs given."""
    pbc = np.zeros((T, 3), bool)
    for frame, axis in on:
        pbc[frame, axis] = True
    return pbc


def unit_system(**kw):
    return lambda dt: system(5, 6, 7, L=1.0, pbc="none", dtype=dt, **kw)


# id: (arrays for a dtype, scalars, whether every pair is counted). The cells are about one
# unit across, and every count beyond 32 bits is left unused.
UNUSED_IMAGE_COUNTS = {
    "no-periodic-axis": (unit_system(seed=35), dict(r_max=3e9, dr=0.05, nbins=40), True),
    "no-periodic-axis-static-same": (unit_system(seed=36, tri=True, same=True),
                                     dict(r_max=3e9, dr=0.05, nbins=40, cell_static=True,
                                          same=True), True),
    "no-periodic-axis-varying": (unit_system(seed=37, tri=True, vary=True, lo=-0.3, hi=1.3),
                                 dict(r_max=3e9, dr=0.05, nbins=40), True),
    # rmax2 beyond the range where image shifts are pruned; then infinite
    "cutoff-1e150": (unit_system(seed=38, tri=True), dict(r_max=1e150, dr=0.05, nbins=40), True),
    "cutoff-inf": (unit_system(seed=39, tri=True, vary=True),
                   dict(r_max=np.inf, dr=0.05, nbins=40), True),
    "cutoff-inf-static": (unit_system(seed=40, tri=True),
                          dict(r_max=np.inf, dr=0.05, nbins=40, cell_static=True), True),
    "periodic-axis-with-small-count": (long_axis_system, dict(r_max=3e9, dr=1e8, nbins=30),
                                       False),
    "periodic-only-before-slice": (periodic_in([0, 1], unit_system(seed=41, tri=True)),
                                   dict(r_max=3e9, dr=0.05, nbins=40, start_t1=2,
                                        cell_static=True), True),
    # The distinct part skips the periodic frame 3 of a varying cell: it has no inverse.
    "periodic-frame-without-inverse": (with_singular_frame(3, unit_system(seed=49, tri=True)),
                                       dict(r_max=3e9, dr=0.05, nbins=40), False),
    "self-part-only-all-periodic": (unit_system(seed=42, tri=True, vary=True),
                                    dict(r_max=3e9, periodic_all=True, distinct_part=False),
                                    False),
    "no-part-all-periodic": (unit_system(seed=43),
                             dict(r_max=np.inf, periodic_all=True, cell_static=True,
                                  self_part=False, distinct_part=False), False),
    "empty-slice-static-all-periodic": (unit_system(seed=44),
                                        dict(r_max=np.inf, periodic_all=True, cell_static=True,
                                             start_t1=3, stop_t1=3), False),
}


@pytest.mark.parametrize("dtype", DTYPES, ids=["f32", "f64"])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("scenario", list(UNUSED_IMAGE_COUNTS))
def test_unused_image_count_is_no_error(scenario, mode, dtype):
    make, scalars, every_pair = UNUSED_IMAGE_COUNTS[scenario]
    arrays = make(dtype)
    got, want = call(arrays, mode_int=mode, **scalars)
    assert_results_equal(got, want)
    if every_pair:
        # Without images every pair is counted once per frame pair, each in a bin it has.
        NA, NB = arrays["posA"].shape[1], arrays["posB"].shape[1]
        pairs = NA * (NB - 1) if scalars.get("same") else NA * NB
        start, stop = scalars.get("start_t1", 0), arrays["posA"].shape[0]
        assert got[1].sum() == pairs * sum(t1 + 1 for t1 in range(start, stop))


@pytest.mark.parametrize("mode", [1, 2, 5])
def test_unused_image_count_beside_a_periodic_axis(mode):
    # The pairs across the periodic face of axis 0 are found through its one image.
    arrays = long_axis_system(np.float64)
    scalars = dict(mode_int=mode, r_max=3e9, dr=1e8, nbins=30)
    periodic, _ = call(arrays, **scalars)
    closed, _ = call({**arrays, "pbc": np.zeros_like(arrays["pbc"])}, **scalars)
    assert periodic[1].sum() > closed[1].sum() > 0


# id: (arrays for a dtype, scalars, modes whose projected axes include one that needs the count)
USED_IMAGE_COUNTS = {
    "all-periodic": (unit_system(seed=45), dict(r_max=3e9, periodic_all=True), MODES),
    "all-periodic-static-inf": (unit_system(seed=46), dict(r_max=np.inf, periodic_all=True,
                                                          cell_static=True), MODES),
    "all-periodic-1e12-distinct-only": (unit_system(seed=47), dict(r_max=1e12, periodic_all=True,
                                                                   self_part=False), MODES),
    # one flag of one frame of the slice: axis 1 of frame 3
    "one-flag": (lambda dt: dict(unit_system(seed=48)(dt), pbc=flags(5, (3, 1))),
                 dict(r_max=3e9), [1, 2, 4, 6]),
    "one-flag-static-later-slice": (lambda dt: dict(unit_system(seed=50)(dt), pbc=flags(5, (4, 2))),
                                    dict(r_max=3e9, cell_static=True, start_t1=4), [1, 3, 4, 7]),
    # axis 0 periodic with its small count, axis 1 periodic in frame 2 as well
    "long-axis-needs-axis-1": (lambda dt: dict(long_axis_system(dt),
                                               pbc=flags(4, *[(t, 0) for t in range(4)], (2, 1))),
                               dict(r_max=3e9, dr=1e8, nbins=30, cell_static=True), [1, 2, 4, 6]),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("scenario", list(USED_IMAGE_COUNTS))
def test_used_image_count_beyond_32_bits(scenario, mode):
    make, scalars, needing = USED_IMAGE_COUNTS[scenario]
    arrays = make(np.float64)
    args = {**arrays, **call_defaults(arrays), **scalars, "mode_int": mode}
    if mode not in needing:
        assert_results_equal(vhf(**args), ref.vhf(**args))
        return
    with pytest.raises(RuntimeError) as info:
        vhf(**args)
    assert str(info.value) == IMAGE_MSG
    with pytest.raises(RuntimeError, match=f"^{IMAGE_MSG}$"):
        ref.vhf(**args)


# Two particles 0.7 apart in scaled coordinates on the periodic x axis of a cell of edge 2, in
# mode x: the minimum image is 0.6 long, so with dr = r_max / 10 both ordered pairs land in bin
# 0. Prints the peak resident memory in kB, then the histogram and the normaliser.
PEAK_CHILD = """
import sys
import numpy as np
from tovanel_core import vanhove_core
r_max = float(sys.argv[1])
pos = np.array([[[0.1, 0.5, 0.5], [0.8, 0.5, 0.5]]])
out = vanhove_core.vhf(pos * 2.0, pos, pos, np.diag([2.0, 2.0, 2.0])[None], np.ones((1, 3), bool),
                       np.full(1, 8.0), False, False, True, 0, 1, r_max, r_max / 10, 10, 5, False,
                       True)
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
print(peak, out[1].tolist(), out[3].tolist())
"""


def peak_and_result(r_max):
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD, repr(r_max)], capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    peak, rest = out.stdout.split(maxsplit=1)
    return int(peak), rest.strip()


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads VmHWM of Linux")
def test_image_scan_memory_does_not_grow_with_the_cutoff():
    # r_max 1e7 over a plane spacing of 2 lets about 10^7 shifts of x pass the bound for each
    # pair; r_max 10 lets eleven. The scan visits them all but keeps none.
    few_peak, few = peak_and_result(10.0)
    many_peak, many = peak_and_result(1e7)
    assert few == many == str([[2.0] + [0.0] * 9]) + " [1.0]"
    assert many_peak - few_peak < 16 * 1024


def test_self_part_projects_onto_lattice_directions():
    # Rows (2,0,0), (1,3,0), (0,0,4); the displacement is half of row 1 plus a quarter of row 2.
    H = np.array([[2.0, 0.0, 0.0], [1.0, 3.0, 0.0], [0.0, 0.0, 4.0]])
    T = 2
    unwrap = np.zeros((T, 1, 3))
    unwrap[1, 0] = H[1] * 0.5 + H[2] * 0.25
    arrays = dict(posA_unwrap=unwrap, posA=np.zeros((T, 1, 3)), posB=np.zeros((T, 0, 3)),
                  cell=np.repeat(H[None], T, axis=0), pbc=np.ones((T, 3), bool),
                  vol=np.full(T, 24.0))
    lengths = {1: np.sqrt(3.5), 2: np.sqrt(2.5), 3: 1.0, 4: np.sqrt(3.5), 5: 0.0,
               6: np.sqrt(2.5), 7: 1.0}
    for mode in MODES:
        got, want = call(arrays, mode_int=mode, r_max=10.0, dr=0.01, nbins=1000,
                         distinct_part=False)
        assert_results_equal(got, want)
        assert got[0][0, 0] == 2.0  # lag 0 of both frames
        assert abs(np.flatnonzero(got[0][1])[0] - lengths[mode] / 0.01) <= 1


# --- validation ---------------------------------------------------------------------------

def valid_arrays(T=3, NA=2, NB=2):
    return system(T, NA, NB, seed=21)


def mutate(**changes):
    def apply(args):
        args.update(changes)
        return args
    return apply


def with_shape(name, shape, dtype=None):
    def apply(args):
        args[name] = np.zeros(shape, dtype=dtype or args[name].dtype)
        return args
    return apply


def combine(*fns):
    def apply(args):
        for f in fns:
            args = f(args)
        return args
    return apply


DIM_MSG = "array has incorrect number of dimensions: {}; expected {}"

VALIDATION = [
    # (id, change, exception, message)
    ("unwrap-ndim", with_shape("posA_unwrap", (3, 2)), ValueError, DIM_MSG.format(2, 3)),
    ("posA-ndim", with_shape("posA", (3, 2, 3, 1)), ValueError, DIM_MSG.format(4, 3)),
    ("posB-ndim", with_shape("posB", (3,)), ValueError, DIM_MSG.format(1, 3)),
    ("cell-ndim", with_shape("cell", (3, 9)), ValueError, DIM_MSG.format(2, 3)),
    ("pbc-ndim", with_shape("pbc", (3, 3, 1)), ValueError, DIM_MSG.format(3, 2)),
    ("vol-ndim", with_shape("vol", ()), ValueError, DIM_MSG.format(0, 1)),
    # the first dimension test wins over every later fault
    ("ndim-order", combine(with_shape("posB", (3,)), with_shape("vol", (3, 1)),
                           mutate(nbins=0, mode_int=9)), ValueError, DIM_MSG.format(1, 3)),
    ("ndim-before-size", combine(with_shape("pbc", (3,)), with_shape("posB", (0, 2 ** 31, 3))),
     ValueError, DIM_MSG.format(1, 2)),
    ("nb-size", with_shape("posB", (0, 2 ** 31, 3)), ValueError, "size exceeds int range"),
    ("unwrap-frames", with_shape("posA_unwrap", (4, 2, 3)), ValueError,
     "posA_unwrap must have shape (T, NA, 3) matching posA."),
    ("unwrap-particles", with_shape("posA_unwrap", (3, 1, 3)), ValueError,
     "posA_unwrap must have shape (T, NA, 3) matching posA."),
    ("unwrap-before-posA", combine(with_shape("posA_unwrap", (3, 2, 2)),
                                   with_shape("posA", (3, 2, 2))), ValueError,
     "posA_unwrap must have shape (T, NA, 3) matching posA."),
    ("posA-components", combine(with_shape("posA", (3, 2, 4)),
                                with_shape("posA_unwrap", (3, 2, 3))), ValueError, SHAPE_MSG),
    ("posB-components", with_shape("posB", (3, 2, 2)), ValueError, SHAPE_MSG),
    ("posB-frames", with_shape("posB", (2, 2, 3)), ValueError, SHAPE_MSG),
    ("cell-frames", with_shape("cell", (2, 3, 3)), ValueError, "cell must have shape (T, 3, 3)."),
    ("cell-matrix", with_shape("cell", (3, 3, 2)), ValueError, "cell must have shape (T, 3, 3)."),
    ("pbc-shape", with_shape("pbc", (3, 2)), ValueError, "pbc must have shape (T, 3)."),
    ("vol-shape", with_shape("vol", (4,)), ValueError, "vol must have shape (T,)."),
    ("shapes-before-slice", combine(with_shape("vol", (4,)), mutate(start_t1=-1)), ValueError,
     "vol must have shape (T,)."),
    ("slice-negative", mutate(start_t1=-1), ValueError, "Invalid [start_t1, stop_t1) slice."),
    ("slice-beyond", mutate(stop_t1=4), ValueError, "Invalid [start_t1, stop_t1) slice."),
    ("slice-reversed", mutate(start_t1=2, stop_t1=1), ValueError,
     "Invalid [start_t1, stop_t1) slice."),
    ("slice-before-values", mutate(stop_t1=4, nbins=0, mode_int=0), ValueError,
     "Invalid [start_t1, stop_t1) slice."),
    ("nbins-zero", mutate(nbins=0), ValueError, "nbins, dr, r_max must be positive."),
    ("nbins-negative", mutate(nbins=-3), ValueError, "nbins, dr, r_max must be positive."),
    ("dr-zero", mutate(dr=0.0), ValueError, "nbins, dr, r_max must be positive."),
    ("dr-nan", mutate(dr=float("nan")), ValueError, "nbins, dr, r_max must be positive."),
    ("r_max-negative", mutate(r_max=-1.0), ValueError, "nbins, dr, r_max must be positive."),
    ("r_max-nan", mutate(r_max=float("nan")), ValueError, "nbins, dr, r_max must be positive."),
    ("values-before-mode", mutate(dr=-1.0, mode_int=0), ValueError,
     "nbins, dr, r_max must be positive."),
    ("mode-0", mutate(mode_int=0), ValueError, "mode_int must be in [1..7]"),
    ("mode-8", mutate(mode_int=8), ValueError, "mode_int must be in [1..7]"),
    ("mode-negative", mutate(mode_int=-1), ValueError, "mode_int must be in [1..7]"),
    ("mode-max", mutate(mode_int=2147483647), ValueError, "mode_int must be in [1..7]"),
    ("mode-before-metric", combine(mutate(mode_int=8, cell_static=True),
                                   with_shape("cell", (3, 3, 3), np.float64)), ValueError,
     "mode_int must be in [1..7]"),
    ("metric-after-checks", with_shape("cell", (3, 3, 3), np.float64), RuntimeError,
     "metric3: non-positive determinant"),
    ("same-dtype", lambda a: {**a, "posA_unwrap": a["posA_unwrap"].astype(np.float32)},
     ValueError, SAME_DTYPE_MSG),
    ("same-dtype-posB", lambda a: {**a, "posB": a["posB"].astype(np.float32)},
     ValueError, SAME_DTYPE_MSG),
    # the dtype tests come before any conversion and any shape test
    ("dtype-before-conversion", lambda a: {**a, "posA": a["posA"].astype(np.float32),
                                           "cell": np.array(["x"]), "vol": np.zeros((5, 5))},
     ValueError, SAME_DTYPE_MSG),
    ("float16", lambda a: {k: (v.astype(np.float16) if k.startswith("pos") else v)
                           for k, v in a.items()}, ValueError, DTYPE_MSG),
    ("int64", lambda a: {k: (v.astype(np.int64) if k.startswith("pos") else v)
                         for k, v in a.items()}, ValueError, DTYPE_MSG),
]


@pytest.mark.parametrize("change,exc,message", [v[1:] for v in VALIDATION],
                         ids=[v[0] for v in VALIDATION])
def test_validation_messages(change, exc, message):
    args = {**valid_arrays(), **call_defaults(valid_arrays())}
    args = change(args)
    with pytest.raises(exc) as info:
        vhf(**args)
    assert str(info.value) == message
    assert type(info.value) is exc


def test_big_endian_views_refused():
    arrays = valid_arrays()
    big = np.concatenate([arrays["posA"], arrays["posA"], arrays["posA"]], axis=1)
    big = big.astype(">f8")
    views = dict(posA_unwrap=big[:, 0:2], posA=big[:, 2:4], posB=big[:, 4:6])
    assert views["posA"].dtype is views["posB"].dtype is views["posA_unwrap"].dtype
    with pytest.raises(ValueError, match=f"^{DTYPE_MSG}$"):
        vhf(**{**arrays, **views, **call_defaults(arrays)})


POSITIONS = ("posA_unwrap", "posA", "posB")
ARRAYS = POSITIONS + ("cell", "pbc", "vol")


def pickled(a):
    """a through pickle, as a worker process receives it: an equal array and dtype, but a new
    descriptor object."""
    out = pickle.loads(pickle.dumps(a))
    assert out.dtype == a.dtype and out.dtype is not a.dtype
    assert np.array_equal(out, a, equal_nan=True)
    return out


def with_metadata(a, meta=None):
    md = np.dtype(a.dtype, metadata=meta or {"a": 1})
    out = a.view(md)
    assert out.dtype.metadata == (meta or {"a": 1}) and out.dtype is not np.dtype(a.dtype)
    return out


@pytest.mark.parametrize("which", [ARRAYS, POSITIONS, ("posA",), ("posB",), ("posA_unwrap",),
                                   ("posA", "posB"), ("cell", "pbc", "vol")],
                         ids=["all", "positions", "posA", "posB", "unwrap", "posA+posB",
                              "cell+pbc+vol"])
@pytest.mark.parametrize("dtype", DTYPES, ids=["f32", "f64"])
def test_pickled_arrays_give_the_ordinary_result(which, dtype):
    # Pickled and unpickled arrays mixed in one call: equal dtypes are one dtype.
    arrays = system(5, 6, 7, tri=True, vary=True, pbc="mixed", seed=31, dtype=dtype)
    changed = {**arrays, **{k: pickled(arrays[k]) for k in which}}
    for mode in (1, 3, 6):
        scalars = {**call_defaults(arrays), "mode_int": mode, "r_max": 2.2}
        want = vhf(**arrays, **scalars)
        assert want[0].any() and want[1].any()
        assert_results_equal(vhf(**changed, **scalars), want)


@pytest.mark.parametrize("which", [POSITIONS, ("posA",), ("posB", "posA_unwrap")],
                         ids=["positions", "posA", "posB+unwrap"])
@pytest.mark.parametrize("dtype", DTYPES, ids=["f32", "f64"])
def test_dtype_metadata_is_no_other_dtype(which, dtype):
    arrays = system(5, 6, 7, tri=True, vary=True, pbc="mixed", seed=32, dtype=dtype)
    want, _ = call(arrays, r_max=2.2)
    changed = {**arrays, **{k: with_metadata(arrays[k]) for k in which}}
    got, _ = call(changed, r_max=2.2)
    assert_results_equal(got, want)
    # Different metadata, pickled or not, still name the same element type.
    changed["posA"] = pickled(with_metadata(arrays["posA"], {"b": 2}))
    got, _ = call(changed, r_max=2.2)
    assert_results_equal(got, want)


def big_endian(a):
    return a.astype(">f8")


# Each a change of the float64 position arrays; the refusals come before anything is converted.
DTYPE_REFUSALS = [
    ("f32-pickled-posA", lambda a: {**a, "posA": pickled(a["posA"].astype(np.float32))},
     SAME_DTYPE_MSG),
    ("f32-unwrap-among-pickled",
     lambda a: {**a, **{k: pickled(a[k]) for k in POSITIONS},
                "posA_unwrap": a["posA_unwrap"].astype(np.float32)}, SAME_DTYPE_MSG),
    ("f32-metadata-posB", lambda a: {**a, "posB": with_metadata(a["posB"].astype(np.float32))},
     SAME_DTYPE_MSG),
    ("native-and-big-endian", lambda a: {**a, "posB": big_endian(a["posB"])}, SAME_DTYPE_MSG),
    ("mixture-before-element-type", lambda a: {**a, "posA": pickled(a["posA"].astype(np.int64)),
                                               "posB": a["posB"].astype(np.float16)},
     SAME_DTYPE_MSG),
    ("float16-pickled", lambda a: {**a, **{k: pickled(a[k].astype(np.float16))
                                           for k in POSITIONS}}, DTYPE_MSG),
    ("int64-pickled", lambda a: {**a, **{k: pickled(a[k].astype(np.int64)) for k in POSITIONS}},
     DTYPE_MSG),
    # three big-endian arrays, each with its own descriptor: equal to each other, not native
    ("big-endian-separate", lambda a: {**a, **{k: big_endian(a[k]) for k in POSITIONS}},
     DTYPE_MSG),
    ("big-endian-metadata", lambda a: {**a, **{k: with_metadata(big_endian(a[k]))
                                               for k in POSITIONS}}, DTYPE_MSG),
]


@pytest.mark.parametrize("change,message", [v[1:] for v in DTYPE_REFUSALS],
                         ids=[v[0] for v in DTYPE_REFUSALS])
def test_dtype_refusals_compare_by_equality(change, message):
    arrays = valid_arrays()
    args = {**change(dict(arrays)), **call_defaults(arrays)}
    # a cell that cannot be converted: the dtype test must fail first
    args["cell"] = np.array(["x"])
    with pytest.raises(ValueError) as info:
        vhf(**args)
    assert str(info.value) == message


def test_conversions_in_order():
    # vol, pbc, cell, posB, posA, posA_unwrap: a failing conversion stops the later ones.
    args = {**valid_arrays(), **call_defaults(valid_arrays())}
    args.update(vol=np.array(["vol?"] * 3), cell=np.array(["cell?"] * 27).reshape(3, 3, 3))
    with pytest.raises(ValueError, match="vol"):
        vhf(**args)
    args["vol"] = np.ones(3)
    with pytest.raises(ValueError, match="cell"):
        vhf(**args)


def test_conversions_of_cell_pbc_vol():
    arrays = system(tri=True, vary=True, pbc="mixed", seed=22)
    want, _ = call(arrays, r_max=2.2)
    # Any non-zero flag is periodic.
    for flags in [arrays["pbc"].astype(np.int64) * 7, arrays["pbc"].astype(np.float32) * -0.5,
                  arrays["pbc"].astype(np.int8),
                  (arrays["pbc"].astype(np.uint8) * np.uint8(0x82)).view(bool)]:
        got, _ = call({**arrays, "pbc": flags}, r_max=2.2)
        assert_results_equal(got, want)
    # float32 cells and integer volumes are widened to double.
    f32_cell = arrays["cell"].astype(np.float32)
    int_vol = np.rint(arrays["vol"]).astype(np.int32)
    got, _ = call({**arrays, "cell": f32_cell, "vol": int_vol}, r_max=2.2)
    _, wanted = call({**arrays, "cell": f32_cell.astype(np.float64),
                      "vol": int_vol.astype(np.float64)}, r_max=2.2)
    assert_results_equal(got, wanted)


@pytest.mark.parametrize("dtype", DTYPES)
def test_non_contiguous_positions(dtype):
    arrays = system(6, 5, 6, tri=True, vary=True, seed=23, dtype=dtype)
    want, _ = call(arrays, r_max=2.2)
    views = {}
    for k in ("posA_unwrap", "posA", "posB"):
        v = arrays[k]
        wide = np.zeros((v.shape[0] * 2, v.shape[1], 3), dtype=dtype)
        wide[::2] = v
        views[k] = wide[::2]                                    # sliced
    views["cell"] = np.asfortranarray(arrays["cell"])           # Fortran order
    views["posB"] = np.ascontiguousarray(arrays["posB"].transpose(2, 1, 0)).transpose(2, 1, 0)
    assert not views["posB"].flags.c_contiguous and not views["posA"].flags.c_contiguous
    got, _ = call({**arrays, **views}, r_max=2.2)
    assert_results_equal(got, want)


def unaligned(a):
    """A copy of a one byte off its natural alignment, still with NumPy's own descriptor."""
    buf = bytearray(a.nbytes + 1)
    out = np.ndarray(a.shape, dtype=a.dtype, buffer=memoryview(buf)[1:1 + a.nbytes])
    out[...] = a
    assert not out.flags.aligned and out.dtype is np.dtype(a.dtype)
    return out


@pytest.mark.parametrize("dtype", DTYPES)
def test_misaligned_arrays(dtype):
    # Never read through a misaligned pointer: the same result as the aligned arrays.
    arrays = system(4, 5, 6, tri=True, vary=True, pbc="mixed", seed=24, dtype=dtype)
    views = {k: unaligned(arrays[k]) for k in ("posA_unwrap", "posA", "posB", "cell", "vol")}
    for mode in (1, 3, 6):
        want, _ = call(arrays, r_max=2.2, mode_int=mode)
        got, _ = call({**arrays, **views}, r_max=2.2, mode_int=mode)
        assert_results_equal(got, want)


# --- the Python face ----------------------------------------------------------------------

def test_module_and_function_docstrings():
    assert vanhove_core.__doc__ == "Van Hove correlation function kernel for Tovanel"
    doc = vhf.__doc__
    assert "\n" not in doc.strip()
    params = [p.split(":")[0].strip() for p in doc[doc.index("(") + 1:doc.index(")")].split(", ")]
    assert params == NAMES
    assert doc.startswith("vhf(posA_unwrap: numpy.ndarray, posA: numpy.ndarray, posB: "
                          "numpy.ndarray, cell: numpy.ndarray, pbc: numpy.ndarray, vol: "
                          "numpy.ndarray, periodic_all: bool, cell_static: bool, same: bool, "
                          "start_t1: typing.SupportsInt")
    assert doc.strip().endswith("self_part: bool, distinct_part: bool) -> tuple")


def test_keywords_in_any_order_and_positional():
    arrays = system(tri=True, seed=24)
    kwargs = {**arrays, **call_defaults(arrays), "r_max": 2.2}
    want = vhf(*[kwargs[n] for n in NAMES])
    names = NAMES[:]
    random.Random(0).shuffle(names)
    assert_results_equal(vhf(**{n: kwargs[n] for n in names}), want)
    assert_results_equal(vhf(*[kwargs[n] for n in NAMES[:9]], **{n: kwargs[n]
                                                                 for n in NAMES[9:]}), want)
    # a Python int for a double parameter, NumPy scalars for the integers
    kwargs.update(r_max=2, dr=np.float64(0.1), nbins=np.int32(30), stop_t1=np.int64(5))
    assert_results_equal(vhf(**kwargs), vhf(**{**kwargs, "r_max": 2.0}))


@pytest.mark.parametrize("name,value", [
    ("posA", "list"), ("cell", "list"), ("pbc", "list"), ("vol", "list"),
    ("start_t1", 0.0), ("stop_t1", 3.0), ("nbins", 30.0), ("mode_int", 1.0),
    ("nbins", 2 ** 31), ("mode_int", -2 ** 31 - 1), ("start_t1", 2 ** 63),
    ("r_max", "2.0"), ("posB", None),
])
def test_argument_conversion_refused(name, value):
    arrays = valid_arrays()
    kwargs = {**arrays, **call_defaults(arrays)}
    kwargs[name] = kwargs[name].tolist() if value == "list" else value
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vhf(**kwargs)


def test_missing_and_unknown_keywords():
    arrays = valid_arrays()
    kwargs = {**arrays, **call_defaults(arrays)}
    with pytest.raises(TypeError):
        vhf(**{k: v for k, v in kwargs.items() if k != "dr"})
    with pytest.raises(TypeError):
        vhf(**kwargs, extra=1)


def test_ndarray_subclass_accepted():
    class Sub(np.ndarray):
        pass

    arrays = system(seed=25)
    want, _ = call(arrays)
    got, _ = call({k: v.view(Sub) for k, v in arrays.items()})
    assert_results_equal(got, want)


def test_calls_from_threads_share_nothing():
    # The lock is held for the whole call; concurrent callers must still see their own results.
    systems = [system(5, 6, 7, tri=True, vary=True, pbc="mixed", seed=40 + k) for k in range(4)]
    want = [call(a, mode_int=1 + k, r_max=2.2)[1] for k, a in enumerate(systems)]
    got = [None] * 4

    def work(k):
        for _ in range(20):
            got[k] = vhf(**systems[k], **{**call_defaults(systems[k]), "mode_int": 1 + k,
                                          "r_max": 2.2})

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g, w in zip(got, want):
        assert_results_equal(g, w)


# --- bad input never crashes --------------------------------------------------------------

FLOATS = st.floats(allow_nan=True, allow_infinity=True, width=64)
ARRAY_DTYPES = st.sampled_from([np.float32, np.float64, np.int32, np.bool_, np.float16, ">f8"])


@st.composite
def arbitrary_call(draw):
    T = draw(st.integers(0, 3))
    NA = draw(st.integers(0, 3))
    NB = draw(st.integers(0, 3))
    pos_dtype = draw(st.sampled_from([np.float32, np.float64]))

    def arr(shape, dtype):
        if draw(st.booleans()):  # the usual shape, or any other small one
            shape = draw(hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=3))
        values = draw(st.sampled_from(["unit", "wild"]))
        n = int(np.prod(shape))
        if values == "unit":
            data = np.array(draw(st.lists(st.floats(-1.5, 2.5), min_size=n, max_size=n)))
        else:
            data = np.array(draw(st.lists(FLOATS, min_size=n, max_size=n)))
        with np.errstate(all="ignore"):
            data = data.reshape(shape).astype(dtype)
        # now and then a view with negative strides
        return data[::-1] if data.ndim and draw(st.booleans()) else data

    cell_kind = draw(st.sampled_from(["regular", "any"]))
    if cell_kind == "regular":
        cell = np.repeat((np.diag([2.0, 2.5, 3.0]) +
                          draw(st.floats(-0.4, 0.4)) * np.ones((3, 3)))[None], T, axis=0)
    else:
        cell = arr((T, 3, 3), draw(ARRAY_DTYPES))
    same_dtype = draw(st.booleans())
    return dict(
        posA_unwrap=arr((T, NA, 3), pos_dtype if same_dtype else draw(ARRAY_DTYPES)),
        posA=arr((T, NA, 3), pos_dtype),
        posB=arr((T, NB, 3), pos_dtype if same_dtype else draw(ARRAY_DTYPES)),
        cell=cell, pbc=arr((T, 3), draw(ARRAY_DTYPES)), vol=arr((T,), draw(ARRAY_DTYPES)),
        periodic_all=draw(st.booleans()), cell_static=draw(st.booleans()),
        same=draw(st.booleans()), start_t1=draw(st.integers(-1, 4)),
        stop_t1=draw(st.integers(-1, 4)),
        r_max=draw(st.one_of(st.floats(0.01, 4.0), FLOATS)),
        dr=draw(st.one_of(st.floats(0.01, 1.0), FLOATS)), nbins=draw(st.integers(-2, 40)),
        mode_int=draw(st.integers(-1, 8)), self_part=draw(st.booleans()),
        distinct_part=draw(st.booleans()))


def image_windows_small(kwargs, limit):
    """Whether every frame's image count stays below limit (the scans grow with its cube)."""
    cell, mode = kwargs["cell"], kwargs["mode_int"]
    if mode not in ref.MODES or cell.ndim != 3 or cell.shape[1:] != (3, 3):
        return True
    dim, axes = ref.MODES[mode]
    metric = {3: ref.metric3, 2: ref.metric2, 1: ref.metric1}[dim]
    with np.errstate(all="ignore"):
        frames = np.asarray(cell, dtype=np.float64).tolist()
    for H in frames:
        try:
            recip = metric(H, axes)[2]
        except RuntimeError:
            continue
        if any(x > 0 and not x * kwargs["r_max"] < limit for x in recip):
            return False
    return True


@given(arbitrary_call())
def test_bad_input_raises_only_documented_errors(kwargs):
    # A cutoff of many plane spacings makes the image windows, not the checks, the subject: such
    # a call keeps its distinct part without periodic axes, where no image is scanned and any
    # cutoff, infinite included, must run.
    if not image_windows_small(kwargs, 12):
        kwargs.update(periodic_all=False, pbc=np.zeros_like(kwargs["pbc"]))
    try:
        out = vhf(**kwargs)
    except (ValueError, RuntimeError):
        return
    assert len(out) == 4
    stop, nbins = kwargs["stop_t1"], kwargs["nbins"]
    assert out[0].shape == out[1].shape == (stop, nbins)
    assert np.all(np.isfinite(out[0])) and np.all(out[0] >= 0)


@st.composite
def small_system(draw):
    T = draw(st.integers(1, 3))
    NA = draw(st.integers(1, 5))
    NB = draw(st.integers(1, 5))
    rng = np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1)))
    L = draw(st.floats(1.0, 8.0))
    H = np.diag(rng.uniform(0.7, 1.3, 3) * L) + rng.uniform(-0.4, 0.4, (3, 3)) * L
    cell = np.repeat(H[None], T, axis=0)
    if draw(st.booleans()):
        cell = cell * (1 + 0.05 * rng.standard_normal((T, 3, 3)))
    dtype = draw(st.sampled_from(DTYPES))
    spread = draw(st.sampled_from([(0.0, 1.0), (-1.0, 2.0), (-0.05, 0.05)]))
    posA = rng.uniform(*spread, (T, NA, 3))
    same = draw(st.booleans()) and NA == NB
    posB = posA.copy() if same else rng.uniform(*spread, (T, NB, 3))
    arrays = dict(posA_unwrap=rng.normal(scale=L, size=(T, NA, 3)).astype(dtype),
                  posA=posA.astype(dtype), posB=posB.astype(dtype), cell=cell,
                  pbc=rng.uniform(size=(T, 3)) < 0.5, vol=np.abs(np.linalg.det(cell)))
    start = draw(st.integers(0, T))
    scalars = dict(periodic_all=draw(st.booleans()), cell_static=draw(st.booleans()), same=same,
                   start_t1=start, stop_t1=draw(st.integers(start, T)),
                   r_max=draw(st.floats(0.05, 1.2)) * L, dr=draw(st.floats(0.02, 0.5)) * L,
                   nbins=draw(st.integers(1, 40)), mode_int=draw(st.sampled_from(MODES)),
                   self_part=True, distinct_part=True)
    return arrays, scalars


@settings(max_examples=60)
@given(small_system())
def test_random_systems_match_reference(system_and_scalars):
    arrays, scalars = system_and_scalars
    assume(image_windows_small({**arrays, **scalars}, 3))
    try:
        want = ref.vhf(**arrays, **scalars)
    except RuntimeError as e:
        with pytest.raises(RuntimeError, match=f"^{e}$"):
            vhf(**arrays, **scalars)
        return
    assert_results_equal(vhf(**arrays, **scalars), want)

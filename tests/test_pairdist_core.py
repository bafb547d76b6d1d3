"""pairdist_core.rdf: pair-distance histograms and ideal-gas denominators with a skin neighbour list.

The pure-Python oracle in tests/reference tests every pair of every frame with the exhaustive
minimum-image scan; the module, with its neighbour list and its skipping scan, must agree bit for
bit. The geometry and list layer is also checked directly in C++ (tests/native/pairdist_checks.cpp).
"""

import concurrent.futures
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from reference import pairdist_core_ref as ref
from tovanel_core import pairdist_core

rdf = pairdist_core.rdf

DOC = ("RDF kernel: returns (counts_sum, denom_sum). mode_int: xyz=1, xy=2, xz=3, yz=4, x=5, y=6, z=7. "
       "xy/xz/yz are 2D projection distances. Uses neighbor list with skin reuse; robust MIC for triclinic.")

NAMES = ["posA", "posB", "cell", "pbc", "vol", "periodic_all", "cell_static", "same", "start", "stop",
         "r_max", "dr", "nbins", "mode_int", "skin"]


def args_of(**kw):
    """The fifteen positional arguments, from keywords (any missing one is an error)."""
    return tuple(kw[n] for n in NAMES)


def system(seed=0, T=4, NA=6, NB=5, same=False, dtype=np.float64, triclinic=True, vary_cell=True,
           pbc_mode="mixed", periodic_all=False, cell_static=False, mode_int=1, nbins=10, dr=0.1,
           skin=0.3, moves=0.02):
    """A small seeded trajectory in fractional coordinates wrapped into [0, 1)."""
    rng = np.random.default_rng(seed)
    base = np.diag(rng.uniform(3.0, 3.5, 3))
    if triclinic:
        base += np.triu(rng.uniform(-0.5, 0.5, (3, 3)), 1) + np.tril(rng.uniform(-0.2, 0.2, (3, 3)), -1)
    cell = np.repeat(base[None], T, axis=0)
    if vary_cell:
        cell = cell + np.cumsum(rng.normal(0.0, 0.04, (T, 3, 3)), axis=0)
    posA = np.mod(rng.random((1, NA, 3)) + np.cumsum(rng.normal(0.0, moves, (T, NA, 3)), axis=0), 1.0)
    if same:
        NB = NA
        posB = posA
    else:
        posB = np.mod(rng.random((1, NB, 3)) + np.cumsum(rng.normal(0.0, moves, (T, NB, 3)), axis=0), 1.0)
    if pbc_mode == "all":
        pbc = np.ones((T, 3), bool)
    elif pbc_mode == "none":
        pbc = np.zeros((T, 3), bool)
    else:  # varying by frame and axis
        pbc = rng.random((T, 3)) < 0.6
    vol = np.abs(np.linalg.det(cell))
    return dict(posA=posA.astype(dtype), posB=posB.astype(dtype), cell=cell, pbc=pbc, vol=vol,
                periodic_all=periodic_all, cell_static=cell_static, same=same, start=0, stop=T,
                r_max=1.0, dr=dr, nbins=nbins, mode_int=mode_int, skin=skin)


def assert_same_result(got, want):
    assert isinstance(got, tuple) and len(got) == 2
    for g, w in zip(got, want):
        assert g.dtype == np.float64 and g.flags.c_contiguous and g.shape == w.shape
        assert np.array_equal(g.view(np.int64), w.view(np.int64)), (g, w)


# ---------------------------------------------------------------------------------------------
# Bitwise agreement with the oracle.

@pytest.mark.parametrize("mode_int", range(1, 8))
@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["f32", "f64"])
@pytest.mark.parametrize("periodic_all,cell_static", [(True, True), (True, False), (False, True),
                                                      (False, False)], ids=["pa-cs", "pa", "cs", "plain"])
def test_matches_reference(mode_int, dtype, periodic_all, cell_static):
    seed = mode_int * 8 + 4 * periodic_all + 2 * cell_static + (dtype is np.float32)
    same = seed % 3 != 0
    kw = system(seed=seed, same=same, NA=6, NB=6 if seed % 2 else 4, dtype=dtype, mode_int=mode_int,
                periodic_all=periodic_all, cell_static=cell_static, skin=0.25)
    want = ref.rdf(*args_of(**kw))
    assert want[0].sum() > 0  # the case counts something
    assert_same_result(rdf(*args_of(**kw)), want)


@pytest.mark.parametrize("mode_int", [1, 3, 6])
def test_same_values_in_float32_and_float64_give_the_same_result(mode_int):
    kw = system(seed=11, mode_int=mode_int, dtype=np.float32)
    as64 = dict(kw, posA=kw["posA"].astype(np.float64), posB=kw["posB"].astype(np.float64))
    assert_same_result(rdf(*args_of(**kw)), rdf(*args_of(**as64)))


# ---------------------------------------------------------------------------------------------
# The neighbour list is exact: no skin changes the result.

SKINS = [0.0, 0.01, 0.3, 2.5, -1.0, float("nan")]


def moving_system(seed, mode_int, cell_static, T=14, N=14):
    """Small thermal moves, occasional jumps far beyond the skin, crossings of periodic faces and
    (unless static) a cell that changes from frame to frame."""
    rng = np.random.default_rng(seed)
    steps = rng.normal(0.0, 0.004, (T, N, 3))
    jumps = rng.random((T, N)) < 0.04
    steps[jumps] += rng.normal(0.0, 0.25, (int(jumps.sum()), 3))
    pos = np.mod(rng.random((1, N, 3)) + np.cumsum(steps, axis=0), 1.0)
    base = np.array([[4.0, 0.6, -0.4], [0.2, 4.4, 0.5], [-0.3, 0.1, 4.2]])
    cell = base + np.cumsum(rng.normal(0.0, 0.03, (T, 3, 3)), axis=0)
    if cell_static:
        cell[0] = base  # geometry from frame 0; the array still varies
    pbc = np.ones((T, 3), bool)
    pbc[:, 2] = rng.random() < 0.5
    return dict(posA=pos, posB=pos, cell=cell, pbc=pbc, vol=np.abs(np.linalg.det(cell)), periodic_all=False,
                cell_static=cell_static, same=True, start=0, stop=T, r_max=1.0, dr=0.1, nbins=15,
                mode_int=mode_int, skin=0.0)


@pytest.mark.parametrize("mode_int", [1, 2, 4, 5, 7])
@pytest.mark.parametrize("cell_static", [False, True], ids=["moving-cell", "static-cell"])
def test_skin_never_changes_the_result(mode_int, cell_static):
    kw = moving_system(17 + mode_int, mode_int, cell_static)
    want = ref.rdf(*args_of(**kw))
    assert want[0].sum() > 0
    for skin in SKINS:
        assert_same_result(rdf(*args_of(**dict(kw, skin=skin))), want)


def test_skin_never_changes_the_result_on_larger_systems():
    # Too large for the oracle: every skin must agree with skin 0, which rebuilds at every frame.
    for seed, (mode_int, pbc_mode) in enumerate([(1, "all"), (1, "none"), (2, "mixed"), (3, "none"),
                                                 (6, "all")]):
        kw = system(seed=100 + seed, T=25, NA=150, NB=120, mode_int=mode_int, pbc_mode=pbc_mode, dr=0.08,
                    nbins=15, moves=0.01)
        want = rdf(*args_of(**dict(kw, skin=0.0)))
        assert want[0].sum() > 100
        for skin in SKINS[1:]:
            assert_same_result(rdf(*args_of(**dict(kw, skin=skin))), want)


def larger_system(seed, cell_kind, same, dtype=np.float64, T=5):
    """A few hundred particles in a cell of edge about 12, r_max_eff 2 and skin 0.5: the list radius
    spans a fifth of the cell, so the grids of the list builds have many cells. Frame by frame:
    every axis periodic, then only x, then none, then every axis again with some particles moved
    outside the unit cell along x and y."""
    rng = np.random.default_rng(seed)
    h = np.diag(rng.uniform(11.5, 13.0, 3))
    if cell_kind == "cubic":
        h = np.eye(3) * 12.0
    elif cell_kind == "triclinic":
        h = h + np.triu(rng.uniform(-2.0, 2.0, (3, 3)), 1)
    cell = np.repeat(h[None], T, axis=0) + (rng.normal(0.0, 0.01, (T, 3, 3)) if cell_kind == "triclinic" else 0.0)
    NA, NB = 300, 250
    steps = rng.normal(0.0, 0.01, (T, NA + NB, 3))
    pos = np.mod(rng.random((1, NA + NB, 3)) + np.cumsum(steps, axis=0), 1.0)
    pos[T - 1, ::7, :2] += 1.0
    posA = pos[:, :NA]
    posB = posA if same else pos[:, NA:]
    pbc = np.ones((T, 3), bool)
    pbc[T - 3] = (True, False, False)
    pbc[T - 2] = False
    return dict(posA=posA.astype(dtype), posB=posB.astype(dtype), cell=cell, pbc=pbc,
                vol=np.abs(np.linalg.det(cell)), periodic_all=False, cell_static=False, same=same, start=0,
                stop=T, r_max=2.0, dr=0.1, nbins=20, mode_int=1, skin=0.5)


@pytest.mark.parametrize("cell_kind", ["cubic", "orthorhombic", "triclinic"])
@pytest.mark.parametrize("mode_int", [1, 2, 4, 6])
@pytest.mark.parametrize("same", [False, True], ids=["two-sets", "same"])
def test_larger_systems_match_every_pair(cell_kind, mode_int, same):
    """Periodic frames build the list from a cell-sorted grid, open ones from the linked-cell grid,
    frames with coordinates outside the cell by testing every pair: each must store exactly the
    pairs that testing every pair stores, with or without a skin."""
    kw = larger_system(7 * mode_int + same, cell_kind, same)
    kw["mode_int"] = mode_int
    want = ref.rdf(*args_of(**dict(kw, skin=0.0)), whole_arrays=True)
    assert want[0].sum() > 1000
    for skin in (0.0, 0.5):
        assert_same_result(rdf(*args_of(**dict(kw, skin=skin))), want)


def test_larger_system_in_float32_and_with_a_static_cell():
    kw = larger_system(3, "triclinic", False, dtype=np.float32)
    assert_same_result(rdf(*args_of(**kw)), ref.rdf(*args_of(**kw), whole_arrays=True))
    kw = dict(larger_system(4, "cubic", True), cell_static=True, periodic_all=True)
    assert_same_result(rdf(*args_of(**kw)), ref.rdf(*args_of(**kw), whole_arrays=True))


def test_whole_array_oracle_agrees_with_the_pair_loop():
    kw = system(seed=5, T=3, NA=12, NB=9, mode_int=1, pbc_mode="mixed")
    for mode_int in range(1, 8):
        args = args_of(**dict(kw, mode_int=mode_int))
        assert_same_result(ref.rdf(*args, whole_arrays=True), ref.rdf(*args))


def axis_turns_periodic(mode_int):
    """Pairs that are close only through the image across x, which turns periodic at frame 3,
    while the other projected axes are periodic all along (so the first list tests every pair)."""
    rng = np.random.default_rng(mode_int)
    T, N = 6, 10
    A = rng.random((1, N, 3))
    A[:, :, 0] = rng.uniform(0.0, 0.04, (1, N))
    B = rng.random((1, N, 3))
    B[:, :, 0] = rng.uniform(0.96, 1.0, (1, N))
    # Still particles: nothing but the new image calls for a rebuild.
    A, B = np.repeat(A, T, axis=0), np.repeat(B, T, axis=0)
    pbc = np.ones((T, 3), bool)
    pbc[:3, 0] = False
    cell = np.repeat(np.diag([10.0, 3.0, 3.0])[None], T, axis=0)
    return dict(posA=A, posB=B, cell=cell, pbc=pbc, vol=np.full(T, 90.0), periodic_all=False, cell_static=True,
                same=False, start=0, stop=T, r_max=1.0, dr=0.1, nbins=14, mode_int=mode_int, skin=0.0)


@pytest.mark.parametrize("mode_int", [1, 2, 3, 5])
def test_pairs_are_found_when_an_axis_turns_periodic(mode_int):
    kw = axis_turns_periodic(mode_int)
    want = ref.rdf(*args_of(**kw))
    before = ref.rdf(*args_of(**dict(kw, stop=3)))
    assert want[0].sum() > before[0].sum()  # the new image brings pairs into reach
    for skin in (0.0, 0.5, 2.0):
        assert_same_result(rdf(*args_of(**dict(kw, skin=skin))), want)


def test_list_stays_exact_when_the_cutoff_exceeds_the_plane_spacing():
    # Fractional coordinates far beyond the cell on a non-periodic axis, and a cell that halves:
    # a pair at 3.6 apart comes within the cutoff without any particle moving.
    T = 3
    A = np.zeros((T, 1, 3))
    B = np.zeros((T, 1, 3))
    B[:, 0, 0] = 3.6
    cell = np.repeat(np.eye(3)[None], T, axis=0)
    cell[1:, 0, 0] = 0.5
    kw = dict(posA=A, posB=B, cell=cell, pbc=np.zeros((T, 3), bool), vol=np.ones(T), periodic_all=False,
              cell_static=False, same=False, start=0, stop=T, r_max=1.0, dr=0.1, nbins=20, mode_int=5, skin=0.0)
    want = ref.rdf(*args_of(**kw))
    assert want[0][18] == 2.0
    for skin in (0.0, 1.5):
        assert_same_result(rdf(*args_of(**dict(kw, skin=skin))), want)
    # The same in 3D, with a shrinking cell and a cluster beyond the unit cell.
    rng = np.random.default_rng(5)
    T, N = 5, 12
    pos = np.repeat(rng.uniform(0.0, 2.5, (1, N, 3)), T, axis=0)
    cell = np.array([np.eye(3) * (1.0 - 0.06 * t) for t in range(T)])
    kw3 = dict(kw, posA=pos, posB=pos, cell=cell, pbc=np.zeros((T, 3), bool), vol=np.ones(T), same=True,
               stop=T, mode_int=1, nbins=10, dr=0.1)
    want = ref.rdf(*args_of(**kw3))
    for skin in (0.0, 1.0):
        assert_same_result(rdf(*args_of(**dict(kw3, skin=skin))), want)


@pytest.mark.parametrize("mode_int,far", [(5, (3.0, 0.0, 0.0)), (1, (3.0, 0.2, 0.1)), (2, (0.3, -3.0, 0.0))])
def test_list_stays_exact_when_the_image_window_widens(mode_int, far):
    # A periodic cell that shrinks just below the list radius widens the image window from 2 to 3
    # without any particle moving: B, three cells away from A in unwrapped coordinates, is then
    # within reach through the new outermost shift.
    T = 2
    A = np.zeros((T, 1, 3))
    B = np.repeat(np.array(far, float)[None, None], T, axis=0)
    cell = np.array([np.eye(3) * 10.0, np.eye(3) * 9.98])
    kw = dict(posA=A, posB=B, cell=cell, pbc=np.ones((T, 3), bool), vol=np.abs(np.linalg.det(cell)),
              periodic_all=False, cell_static=False, same=False, start=0, stop=T, r_max=1.0, dr=0.0499,
              nbins=100, mode_int=mode_int, skin=5.0)
    want = ref.rdf(*args_of(**kw))
    assert want[0].sum() == 1.0  # counted at the second frame only
    assert_same_result(rdf(*args_of(**kw)), want)


@pytest.mark.parametrize("mode_int,axis", [(5, 0), (1, 1), (3, 2)])
def test_list_stays_exact_when_a_particle_wraps_next_to_one_far_outside(mode_int, axis):
    # A sits three cells out on a periodic axis; B wraps across the face of the unit cell, a
    # short move, but through the bounded image window it comes within reach of A only after it.
    T = 2
    A = np.full((T, 1, 3), 0.5)
    A[:, 0, axis] = 3.0
    B = np.full((T, 1, 3), 0.5)
    B[:, 0, axis] = [0.01, 0.99]
    kw = dict(posA=A, posB=B, cell=cubic(T, 10.0), pbc=np.ones((T, 3), bool), vol=np.full(T, 1000.0),
              periodic_all=False, cell_static=True, same=False, start=0, stop=T, r_max=1.0, dr=0.1, nbins=20,
              mode_int=mode_int, skin=0.5)
    want = ref.rdf(*args_of(**kw))
    assert want[0].sum() == 1.0  # counted at the second frame only
    assert_same_result(rdf(*args_of(**kw)), want)


def test_list_stays_exact_with_nan_cells_beyond_a_static_start():
    # Only cell[start] is used for the geometry; NaN rows elsewhere must not freeze the list.
    kw = moving_system(3, 1, True)
    kw["cell"][1:] = np.nan
    kw["vol"][1:] = np.nan
    want = ref.rdf(*args_of(**kw))
    assert want[0].sum() > 0
    for skin in (0.3, 2.0):
        assert_same_result(rdf(*args_of(**dict(kw, skin=skin))), want)


def test_list_stays_exact_when_a_nan_coordinate_turns_finite():
    kw = moving_system(4, 5, False)
    pos = kw["posA"].copy()
    pos[0, 2, 0] = np.nan
    pos[1, 5, 0] = np.nan
    kw.update(posA=pos, posB=pos, pbc=np.zeros_like(kw["pbc"]))
    want = ref.rdf(*args_of(**kw))
    for skin in (0.3, 2.0):
        assert_same_result(rdf(*args_of(**dict(kw, skin=skin))), want)


# ---------------------------------------------------------------------------------------------
# Counting and denominators.

def line_system(B_x, nbins=8, dr=0.125, same=False):
    """One A particle at the origin of a non-periodic row of length 1, B particles on the row."""
    B = np.zeros((1, len(B_x), 3))
    B[0, :, 0] = B_x
    return dict(posA=np.zeros((1, 1, 3)), posB=B, cell=np.eye(3)[None], pbc=np.zeros((1, 3), bool),
                vol=np.ones(1), periodic_all=False, cell_static=False, same=same, start=0, stop=1, r_max=1.0,
                dr=dr, nbins=nbins, mode_int=5, skin=0.0)


def test_bins_are_half_open_and_the_cutoff_excluded():
    # 0.25 / 0.125 is exactly 2: bin 2. A pair at exactly r_max_eff = 1.0 is outside.
    counts, denom = rdf(*args_of(**line_system([0.25, -0.25, 0.0, 0.999, 1.0, 7.0])))
    assert counts.tolist() == [1.0, 0, 2.0, 0, 0, 0, 0, 1.0]
    # 1D shells: two intervals of width dr in every bin, NA * NB / length per frame.
    assert denom.tolist() == [(6.0 / 1.0) * 0.25] * 8
    # A NaN coordinate on a non-periodic 1D axis counts nowhere.
    counts, _ = rdf(*args_of(**line_system([np.nan, 0.3])))
    assert counts.tolist() == [0, 0, 1.0, 0, 0, 0, 0, 0]


def test_minimum_image_through_a_sheared_shift():
    # Rows (1,0,0) and (0.9,0.3,0): (0.3, 0.4) is 0.3 away through the shift (0, 1), about 0.67 without.
    cell = np.array([[[1.0, 0, 0], [0.9, 0.3, 0], [0, 0, 1.0]]])
    kw = dict(posA=np.zeros((1, 1, 3)), posB=np.array([[[0.3, 0.4, 0.0]]]), cell=cell, pbc=np.ones((1, 3), bool),
              vol=np.ones(1), periodic_all=False, cell_static=True, same=False, start=0, stop=1, r_max=1.0,
              dr=0.01, nbins=80, mode_int=2, skin=0.0)
    counts, _ = rdf(*args_of(**kw))
    assert counts.nonzero()[0].tolist() == [30]
    counts, _ = rdf(*args_of(**dict(kw, pbc=np.zeros((1, 3), bool))))
    assert counts.nonzero()[0].tolist() == [67]


def test_same_set_pairs_and_denominators():
    kw = system(seed=2, T=3, same=True, NA=7, pbc_mode="all", cell_static=True, vary_cell=False)
    counts, denom = rdf(*args_of(**kw))
    # Every unordered pair twice, never a particle with itself (a huge cutoff bins all of them).
    big = dict(kw, dr=10.0, nbins=1, skin=0.0)
    assert rdf(*args_of(**big))[0].tolist() == [3 * 7 * 6.0]
    vol0 = kw["vol"][0]
    shell = ref.shell_measure(10, 0.1, 3)
    assert denom.tolist() == [((6.0 / vol0) * 7.0 * s) * 3.0 for s in shell]
    # same with NA != NB: nothing is skipped, and the denominators still use NB - 1.
    kw2 = dict(kw, posB=kw["posA"][:, :5], same=True)
    c2, d2 = rdf(*args_of(**dict(kw2, dr=10.0, nbins=1, skin=0.0)))
    assert c2.tolist() == [3 * 7 * 5.0]
    assert d2[0] == ((4.0 / vol0) * 7.0 * ref.shell_measure(1, 10.0, 3)[0]) * 3.0
    for empty in (dict(kw, posB=kw["posA"][:, :0]), dict(kw, posA=kw["posA"][:, :0])):
        c, d = rdf(*args_of(**empty))
        assert not c.any() and not d.any()


def test_frames_without_positive_measure_are_skipped():
    kw = system(seed=8, T=5, pbc_mode="all")
    vol = kw["vol"].copy()
    vol[1], vol[3] = -1.0, np.nan
    got = rdf(*args_of(**dict(kw, vol=vol)))
    parts = [rdf(*args_of(**dict(kw, start=t, stop=t + 1))) for t in (0, 2, 4)]
    assert np.array_equal(got[0], sum(p[0] for p in parts))
    assert np.allclose(got[1], sum(p[1] for p in parts), rtol=1e-14)
    # A skipped frame is not even looked at: its degenerate cell raises nothing.
    cell = kw["cell"].copy()
    cell[1] = 0.0
    assert_same_result(rdf(*args_of(**dict(kw, vol=vol, cell=cell))), got)
    # In 2D and 1D the measure comes from the cell: a degenerate projected cell is skipped.
    for mode_int in (2, 6):
        whole = rdf(*args_of(**dict(kw, mode_int=mode_int)))
        flat = kw["cell"].copy()
        flat[1, 1] = 0.0 if mode_int == 6 else flat[1, 0]
        kept = [rdf(*args_of(**dict(kw, mode_int=mode_int, start=t, stop=t + 1))) for t in (0, 2, 3, 4)]
        got2 = rdf(*args_of(**dict(kw, mode_int=mode_int, cell=flat)))
        assert np.array_equal(got2[0], sum(p[0] for p in kept)) and not np.array_equal(got2[0], whole[0])
    # With a static cell only vol[start] matters, and the frames are all counted.
    static = rdf(*args_of(**dict(kw, vol=vol, cell_static=True)))
    assert np.array_equal(static[1], rdf(*args_of(**dict(kw, cell_static=True)))[1])


def test_frame_range_is_clamped_and_raw_sums_add_up():
    kw = system(seed=9, T=6, pbc_mode="all")
    whole = rdf(*args_of(**kw))
    assert_same_result(rdf(*args_of(**dict(kw, start=-5, stop=99))), whole)
    parts = [rdf(*args_of(**dict(kw, start=a, stop=b))) for a, b in ((0, 2), (2, 3), (3, 6))]
    assert np.array_equal(sum(p[0] for p in parts), whole[0])
    # r_max itself only has to be positive.
    assert_same_result(rdf(*args_of(**dict(kw, r_max=1e-300))), whole)
    assert_same_result(rdf(*args_of(**dict(kw, r_max=np.inf))), whole)


def test_static_limit_boundary_is_inclusive():
    kw = dict(system(seed=1, T=2, pbc_mode="all", triclinic=False, vary_cell=False),
              cell=np.repeat(np.eye(3)[None] * 15.0, 2, axis=0), vol=np.full(2, 3375.0), periodic_all=True,
              cell_static=True, nbins=100, dr=0.075)
    counts, denom = rdf(*args_of(**kw))  # r_max_eff = 7.5 = half the edge
    assert denom[-1] > 0


# ---------------------------------------------------------------------------------------------
# Messages and the order of checks.

def base_kw(**over):
    return dict(system(seed=3, T=3, pbc_mode="all", triclinic=False, vary_cell=False), **over)


def cubic(T, edge):
    return np.repeat(np.eye(3)[None] * edge, T, axis=0)


LIMIT_MSG = ("r_max too large for periodic cell: r_max_eff=10.000000 exceeds r_max_limit=7.500000 "
             "(mode_int=1, periodic_all=True).")
SCANNED_MSG = ("r_max too large for periodic cell (scanned): r_max_eff=10.000000 exceeds "
               "r_max_limit(min over frames)=7.000000 (mode_int=1, periodic_all=True, cell_static=False).")
IMAGES_MSG = ref.IMAGE_COUNT_ERROR


def _degenerate_frame(kw, t=1):
    cell = kw["cell"].copy()
    cell[t, 1] = cell[t, 0]
    return cell


ERROR_CASES = [
    # (id, overrides as a function of the valid keywords, exception, message)
    ("pbc-1d", lambda k: dict(pbc=np.ones(3, bool)), ValueError,
     "array has incorrect number of dimensions: 1; expected 2"),
    ("vol-2d", lambda k: dict(vol=k["vol"][:, None]), ValueError,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("posA-before-posB", lambda k: dict(posA=k["posA"][0], posB=k["posB"][0]), ValueError,
     "array has incorrect number of dimensions: 2; expected 3"),
    ("cell-before-pbc", lambda k: dict(cell=k["cell"][0], pbc=k["pbc"][0]), ValueError,
     "array has incorrect number of dimensions: 2; expected 3"),
    ("frames-before-trailing", lambda k: dict(posB=k["posB"][:2, :, :2]), RuntimeError, "T dimension mismatch."),
    ("vol-frames", lambda k: dict(vol=k["vol"][:2]), RuntimeError, "T dimension mismatch."),
    ("trailing-posA", lambda k: dict(posA=k["posA"][:, :, :2]), RuntimeError, "Bad trailing dimensions."),
    ("trailing-cell", lambda k: dict(cell=k["cell"][:, :, :2]), RuntimeError, "Bad trailing dimensions."),
    ("trailing-pbc", lambda k: dict(pbc=np.ones((3, 4), bool)), RuntimeError, "Bad trailing dimensions."),
    ("start-beyond", lambda k: dict(start=3, r_max=-1.0), RuntimeError, "Empty [start,stop)."),
    ("stop-before-start", lambda k: dict(start=2, stop=2), RuntimeError, "Empty [start,stop)."),
    ("no-frames", lambda k: dict(posA=k["posA"][:0], posB=k["posB"][:0], cell=k["cell"][:0], pbc=k["pbc"][:0],
                                 vol=k["vol"][:0]), RuntimeError, "Empty [start,stop)."),
    ("r_max-zero", lambda k: dict(r_max=0.0, nbins=0), RuntimeError, "r_max/dr must be positive."),
    ("r_max-nan", lambda k: dict(r_max=np.nan), RuntimeError, "r_max/dr must be positive."),
    ("dr-negative", lambda k: dict(dr=-0.1), RuntimeError, "r_max/dr must be positive."),
    ("dr-nan", lambda k: dict(dr=np.nan), RuntimeError, "r_max/dr must be positive."),
    ("nbins-before-mode", lambda k: dict(nbins=0, mode_int=9), RuntimeError, "nbins < 1."),
    ("nbins-negative", lambda k: dict(nbins=-4), RuntimeError, "nbins < 1."),
    ("mode-0", lambda k: dict(mode_int=0, cell_static=True, vol=np.zeros(3)), RuntimeError,
     "mode_int must be in {1..7}."),
    ("mode-8", lambda k: dict(mode_int=8), RuntimeError, "mode_int must be in {1..7}."),
    ("mode-negative", lambda k: dict(mode_int=-1), RuntimeError, "mode_int must be in {1..7}."),
    ("mode-max", lambda k: dict(mode_int=2147483647), RuntimeError, "mode_int must be in {1..7}."),
    ("static-vol", lambda k: dict(cell_static=True, vol=np.array([0.0, 1.0, 1.0])), RuntimeError,
     "vol<=0 in cell_static."),
    ("static-vol-nan-before-limit", lambda k: dict(cell_static=True, periodic_all=True, vol=np.full(3, np.nan),
                                                   nbins=1000), RuntimeError, "vol<=0 in cell_static."),
    ("static-metric-before-vol", lambda k: dict(cell_static=True, cell=_degenerate_frame(k, 0), vol=np.zeros(3)),
     RuntimeError, "Bad cell metric det<=0."),
    ("static-metric-2d", lambda k: dict(cell_static=True, cell=_degenerate_frame(k, 0), mode_int=2),
     RuntimeError, "Bad 2D metric det<=0."),
    ("static-metric-1d", lambda k: dict(cell_static=True, cell=np.zeros((3, 3, 3)), mode_int=7),
     RuntimeError, "Bad 1D metric <=0."),
    ("static-limit", lambda k: dict(cell=cubic(3, 15.0), vol=np.full(3, 3375.0), periodic_all=True,
                                    cell_static=True, nbins=100, dr=0.1), RuntimeError, LIMIT_MSG),
    ("static-limit-nan", lambda k: dict(cell=np.repeat(np.diag([4.0, 1e200, 4.0])[None], 3, axis=0),
                                        mode_int=2, periodic_all=True, cell_static=True), RuntimeError,
     "Bad r_max_limit (<=0)."),
    ("scanned-limit", lambda k: dict(cell=np.concatenate([cubic(1, 15.0), cubic(1, 14.0), cubic(1, 16.0)]),
                                     periodic_all=True, nbins=100, dr=0.1), RuntimeError, SCANNED_MSG),
    ("scanned-limit-nan", lambda k: dict(cell=np.repeat(np.diag([4.0, 1e200, 4.0])[None], 3, axis=0),
                                         mode_int=2, periodic_all=True), RuntimeError,
     "Bad r_max_limit computed in scan (<=0 or non-finite)."),
    ("scanned-degenerate-in-skipped-frame", lambda k: dict(cell=_degenerate_frame(k, 2), vol=np.array([1.0, 1.0, -1.0]),
                                                           periodic_all=True), RuntimeError,
     "Bad cell metric det<=0."),
    ("frame-degenerate", lambda k: dict(cell=_degenerate_frame(k, 1)), RuntimeError, "Bad cell metric det<=0."),
    # Rows so nearly parallel that the area is positive while the 2D determinant rounds to 0.
    ("frame-degenerate-2d", lambda k: dict(cell=np.repeat(np.array([[[4.0, 0, 0], [4.0, 1e-150, 0], [0, 0, 4.0]]]),
                                                          3, axis=0), mode_int=2), RuntimeError,
     "Bad 2D metric det<=0."),
    ("skin-infinite", lambda k: dict(skin=np.inf), RuntimeError, IMAGES_MSG),
    ("skin-infinite-static", lambda k: dict(skin=np.inf, cell_static=True), RuntimeError, IMAGES_MSG),
    ("skin-enormous", lambda k: dict(skin=1e300, periodic_all=True), RuntimeError, IMAGES_MSG),
    ("cutoff-enormous", lambda k: dict(dr=1e300, cell_static=True), RuntimeError, IMAGES_MSG),
    ("cutoff-infinite-limit", lambda k: dict(dr=np.inf, periodic_all=True, cell_static=True), RuntimeError,
     "r_max too large for periodic cell: r_max_eff=inf exceeds r_max_limit=" + f"{ref.plane_limit([0.25] * 3, 3):f}"
     + " (mode_int=1, periodic_all=True)."),
]


@pytest.mark.parametrize("case", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_errors_and_their_order(case):
    _, over, exc, msg = case
    kw = base_kw()
    kw["cell"] = cubic(3, 4.0)
    kw["vol"] = np.full(3, 64.0)
    kw.update(over(kw))
    with pytest.raises(exc) as info:
        rdf(*args_of(**kw))
    assert str(info.value) == msg
    # The oracle agrees on every check it shares with the module.
    with pytest.raises(exc) as info_ref:
        ref.rdf(*args_of(**kw))
    assert str(info_ref.value) == msg


def _flags(*periodic_frames, axis=0, T=3):
    pbc = np.zeros((T, 3), bool)
    pbc[list(periodic_frames), axis] = True
    return pbc


def _thin_cell(T=3):
    """Axis 1 so short that any cutoff of a few units needs more than 2^31 images across it."""
    return np.repeat(np.diag([4.0, 1e-10, 4.0])[None], T, axis=0)


# An image count beyond 32 bits is used only on an axis that is periodic in a processed frame:
# everywhere else the call runs and gives the oracle's result.
UNUSED_IMAGE_COUNTS = [
    ("skin-infinite-open", lambda k: dict(skin=np.inf, pbc=_flags())),
    ("skin-infinite-static-open", lambda k: dict(skin=np.inf, cell_static=True, pbc=_flags())),
    ("skin-enormous-open", lambda k: dict(skin=1e300, pbc=_flags())),
    ("cutoff-3e9-unit-cell", lambda k: dict(cell=cubic(3, 1.0), vol=np.ones(3), dr=3e8, pbc=_flags())),
    ("cutoff-3e9-static", lambda k: dict(cell=cubic(3, 1.0), vol=np.ones(3), dr=3e8, pbc=_flags(),
                                         cell_static=True)),
    ("periodic-only-before-start", lambda k: dict(skin=np.inf, pbc=_flags(0), start=1)),
    ("thin-open-axis-beside-periodic-ones", lambda k: dict(cell=_thin_cell(), vol=np.full(3, 1.6e-9),
                                                          pbc=np.repeat([[True, False, True]], 3, axis=0))),
]


@pytest.mark.parametrize("mode_int", range(1, 8))
@pytest.mark.parametrize("case", UNUSED_IMAGE_COUNTS, ids=[c[0] for c in UNUSED_IMAGE_COUNTS])
def test_image_counts_that_no_periodic_axis_uses(case, mode_int):
    _, over = case
    kw = base_kw(mode_int=mode_int)
    kw["cell"] = cubic(3, 4.0)
    kw["vol"] = np.full(3, 64.0)
    kw.update(over(kw))
    want = ref.rdf(*args_of(**kw))
    assert_same_result(rdf(*args_of(**kw)), want)


def test_image_count_of_a_periodic_axis_in_a_skipped_frame_is_unused():
    kw = base_kw(cell=cubic(3, 4.0), skin=np.inf, pbc=_flags(1), vol=np.array([64.0, -1.0, 64.0]))
    assert_same_result(rdf(*args_of(**kw)), ref.rdf(*args_of(**kw)))
    with pytest.raises(RuntimeError, match=r"image count out of range"):
        rdf(*args_of(**dict(kw, vol=np.full(3, 64.0))))


@pytest.mark.parametrize("mode_int", range(1, 8))
def test_image_count_fails_where_a_periodic_axis_needs_it(mode_int):
    kw = base_kw(mode_int=mode_int, cell=_thin_cell(), vol=np.full(3, 1.6e-9), pbc=_flags(2, axis=1))
    uses_axis_1 = mode_int in (1, 2, 4, 6)
    if uses_axis_1:
        for call in (rdf, ref.rdf):
            with pytest.raises(RuntimeError, match=r"^r_max_eff \+ skin too large for the cell \(image count"):
                call(*args_of(**kw))
        # Frame 2 alone needs the count: the frames before it are fine.
        assert_same_result(rdf(*args_of(**dict(kw, stop=2))), ref.rdf(*args_of(**dict(kw, stop=2))))
    else:
        assert_same_result(rdf(*args_of(**kw)), ref.rdf(*args_of(**kw)))


def test_sets_of_2_31_particles_are_refused():
    big = np.empty((0, 2 ** 31, 3), np.float32)  # no frames: no memory
    small = np.empty((0, 1, 3), np.float32)
    kw = dict(base_kw(), cell=np.empty((0, 3, 3)), pbc=np.empty((0, 3), bool), vol=np.empty(0))
    for posA, posB in ((big, small), (small, big)):
        with pytest.raises(RuntimeError, match="^Too many particles: posA and posB must hold fewer than 2"):
            rdf(*args_of(**dict(kw, posA=posA, posB=posB)))


def test_error_in_the_released_region_leaves_the_interpreter_usable():
    kw = base_kw(cell=cubic(3, 4.0), vol=np.full(3, 64.0))
    kw["cell"] = _degenerate_frame(kw, 2)
    for _ in range(3):
        with pytest.raises(RuntimeError, match=r"^Bad cell metric det<=0\.$"):
            rdf(*args_of(**kw))
    assert rdf(*args_of(**dict(kw, stop=2)))[0].sum() >= 0


# ---------------------------------------------------------------------------------------------
# The Python face.

def test_module_and_function_face():
    assert pairdist_core.__doc__ is None
    assert [n for n in dir(pairdist_core) if not n.startswith("__")] == ["rdf"]
    sig, _, doc = rdf.__doc__.partition("\n\n")
    assert doc.strip() == DOC
    assert sig.startswith("rdf(arg0: numpy.ndarray, arg1: numpy.ndarray, arg2: numpy.ndarray, "
                          "arg3: numpy.ndarray, arg4: numpy.ndarray, arg5: bool, arg6: bool, arg7: bool, arg8: ")
    assert sig.endswith(") -> tuple")
    assert sig.count("SupportsInt") == 4 and sig.count("SupportsFloat") == 3


def test_arguments_are_positional_only():
    args = args_of(**base_kw())
    with pytest.raises(TypeError, match="incompatible function arguments"):
        rdf(*args[:14], skin=args[14])
    with pytest.raises(TypeError):
        rdf(posA=args[0], *args[1:])
    with pytest.raises(TypeError):
        rdf(*args[:14])
    with pytest.raises(TypeError):
        rdf(*args, 0.0)


@pytest.mark.parametrize("position,value", [
    (0, "list"), (1, "list"), (2, "list"), (3, "list"), (4, "list"),
    (8, 0.0), (9, 3.0), (12, 12.0), (13, 1.0), (12, 2 ** 31), (13, -2 ** 31 - 1), (8, 2 ** 63),
])
def test_argument_conversions_refused(position, value):
    args = list(args_of(**base_kw()))
    args[position] = args[position].tolist() if value == "list" else value
    with pytest.raises(TypeError, match="incompatible function arguments"):
        rdf(*args)


def test_integers_accepted_for_the_floating_arguments():
    kw = base_kw(dr=0.25, nbins=4, r_max=1.0, skin=0.0)
    assert_same_result(rdf(*args_of(**dict(kw, r_max=1, skin=0))), rdf(*args_of(**kw)))


def test_element_type_follows_posA():
    kw = base_kw(skin=0.2)
    A32, B64 = kw["posA"].astype(np.float32), kw["posB"]
    # float32 posA: posB is rounded to float32 first.
    got = rdf(*args_of(**dict(kw, posA=A32, posB=B64)))
    assert_same_result(got, rdf(*args_of(**dict(kw, posA=A32, posB=B64.astype(np.float32)))))
    assert_same_result(got, ref.rdf(*args_of(**dict(kw, posA=A32, posB=B64))))
    # float64 posA: posB widened exactly.
    B32 = B64.astype(np.float32)
    assert_same_result(rdf(*args_of(**dict(kw, posB=B32))),
                       rdf(*args_of(**dict(kw, posB=B32.astype(np.float64)))))


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.uint8, bool, np.float16, ">f4", ">f8"])
def test_other_posA_dtypes_run_in_float64(dtype):
    rng = np.random.default_rng(4)
    raw = rng.integers(0, 2, (3, 5, 3)) if dtype in (np.int32, np.int64, np.uint8, bool) else rng.random((3, 5, 3))
    A = raw.astype(dtype)
    kw = base_kw(posA=A, posB=rng.random((3, 4, 3)).astype(np.float32), dr=0.25, nbins=6)
    want = rdf(*args_of(**dict(kw, posA=A.astype(np.float64), posB=kw["posB"].astype(np.float64))))
    assert_same_result(rdf(*args_of(**kw)), want)


def test_pbc_and_vol_of_other_dtypes_are_cast():
    kw = system(seed=6, T=4, pbc_mode="mixed")
    want = rdf(*args_of(**kw))
    for pbc in (kw["pbc"].astype(np.int8) * 7, kw["pbc"].astype(np.float64) * -0.5, kw["pbc"].astype(np.uint64)):
        assert_same_result(rdf(*args_of(**dict(kw, pbc=pbc))), want)
    # A bool array holding a byte other than 0 or 1 reads as true.
    odd = (kw["pbc"].astype(np.uint8) * 2).view(bool)
    assert_same_result(rdf(*args_of(**dict(kw, pbc=odd))), want)
    assert_same_result(rdf(*args_of(**dict(kw, vol=kw["vol"].astype(np.float32).astype(np.float64)))),
                       rdf(*args_of(**dict(kw, vol=kw["vol"].astype(np.float32)))))


def test_strided_and_fortran_inputs_equal_their_contiguous_copies():
    kw = system(seed=12, T=6, NA=8, NB=7, pbc_mode="mixed")
    want = rdf(*args_of(**kw))

    def sliced(a):  # a non-contiguous view holding the same values
        big = np.repeat(a, 2, axis=0)
        return big[::2]

    for name in ("posA", "posB", "cell", "pbc", "vol"):
        a = kw[name]
        for variant in (sliced(a), np.asfortranarray(a), a.T.copy().T):
            assert np.array_equal(variant, a) and (variant.ndim == 1 or not variant.flags.c_contiguous)
            assert_same_result(rdf(*args_of(**dict(kw, **{name: variant}))), want)
    # Unaligned data are read as they stand.
    buf = np.zeros(kw["posA"].nbytes + 1, np.uint8)
    unaligned = np.frombuffer(buf.data, dtype=np.float64, count=kw["posA"].size, offset=1).reshape(kw["posA"].shape)
    unaligned[...] = kw["posA"]
    assert_same_result(rdf(*args_of(**dict(kw, posA=unaligned))), want)


def test_conversion_errors_come_from_numpy_in_the_conversion_order():
    kw = base_kw()
    bad_vol = np.array(["v0", "v1", "v2"], dtype=object)
    bad_posA = np.full(kw["posA"].shape, "a", dtype=object)
    with pytest.raises(ValueError, match="v0"):
        rdf(*args_of(**dict(kw, vol=bad_vol, posA=bad_posA)))
    with pytest.raises(ValueError, match="'a'"):
        rdf(*args_of(**dict(kw, posA=bad_posA)))


def test_results_are_new_arrays_and_inputs_untouched():
    kw = base_kw()
    before = {n: kw[n].copy() for n in NAMES[:5]}
    r1 = rdf(*args_of(**kw))
    r2 = rdf(*args_of(**kw))
    assert r1[0] is not r2[0] and not np.shares_memory(r1[0], r2[0])
    assert r1[0].flags.writeable and r1[0].flags.owndata
    for n in NAMES[:5]:
        assert np.array_equal(kw[n], before[n])


# ---------------------------------------------------------------------------------------------
# Bad input never crashes; where both run, the module and the oracle agree.

GOOD_CELLS = [np.diag([4.0, 5.0, 4.5]), np.array([[4.0, 0.0, 0.0], [2.0, 3.5, 0.0], [0.5, 0.7, 4.0]]),
              np.array([[4.0, 1.0, 0.0], [0.0, -4.0, 0.5], [0.3, 0.0, 4.2]])]
BAD_CELLS = [np.zeros((3, 3)), np.array([[1.0, 0, 0], [2.0, 0, 0], [0, 0, 1.0]]), np.full((3, 3), np.nan),
             np.diag([np.inf, 1.0, 1.0]), np.diag([1e200, 4.0, 4.0]), np.diag([1e-200, 4.0, 4.0])]
FLOATS = st.one_of(st.floats(-3.0, 3.0), st.sampled_from([0.0, -0.0, np.nan, np.inf, -np.inf, 1e300, 1e-300]))


@st.composite
def rdf_inputs(draw):
    # Small draws are the plain cases (hypothesis leans towards them); faults come less often.
    T = draw(st.integers(1, 3))
    NA, NB = draw(st.integers(1, 4)), draw(st.integers(0, 4))
    pos_dtype = draw(st.sampled_from([np.float64, np.float32, np.int32, np.float16, bool]))
    b_dtype = draw(st.sampled_from([np.float64, np.float32, np.int64]))

    def positions(n, dtype):
        values = st.floats(-0.2, 1.2) if draw(st.booleans()) else FLOATS
        a = np.array(draw(st.lists(values, min_size=T * n * 3, max_size=T * n * 3)),
                     dtype=np.float64).reshape(T, n, 3)
        with np.errstate(all="ignore"):
            return a.astype(dtype)

    posA, posB = positions(NA, pos_dtype), positions(NB, b_dtype)
    same = draw(st.booleans())
    if same and draw(st.booleans()):
        posB = posA
    pool = GOOD_CELLS + BAD_CELLS if draw(st.booleans()) else GOOD_CELLS
    cell = np.array([draw(st.sampled_from(pool)) for _ in range(T)]).reshape(T, 3, 3)
    pbc = np.array(draw(st.lists(st.booleans(), min_size=3 * T, max_size=3 * T)), bool).reshape(T, 3)
    vol = np.array(draw(st.lists(st.sampled_from([80.0, 1.0, 0.0, -5.0, np.nan, np.inf]), min_size=T,
                                 max_size=T)))
    # Now and then a wrong shape, dimension or layout, or no frames at all.
    fault = draw(st.integers(0, 24))
    if fault == 18:
        posB = posB[:, :, :2]
    elif fault == 19:
        pbc = pbc.reshape(-1)
    elif fault == 20:
        cell = cell[:-1]
    elif fault == 21:
        vol = vol.reshape(T, 1)
    elif fault == 22:
        posA, posB, cell, pbc, vol = posA[:0], posB[:0], cell[:0], pbc[:0], vol[:0]
    elif fault == 23:
        posA = np.asfortranarray(posA)
    elif fault == 24:
        cell = np.repeat(cell, 2, axis=0)[::2]
    good_dr = st.floats(0.01, 0.4)
    scalars = dict(
        periodic_all=draw(st.booleans()), cell_static=draw(st.booleans()), same=same,
        start=draw(st.sampled_from([0, 0, 0, 0, -1, 1, 2])), stop=T + draw(st.sampled_from([0, 0, 0, 0, -2, -1, 1, 2])),
        r_max=draw(st.sampled_from([1.0] * 7 + [0.0, -1.0, np.nan, np.inf])),
        dr=draw(st.one_of(good_dr, good_dr, good_dr, st.sampled_from([0.0, np.nan, np.inf, 1e-300, 1e300]))),
        nbins=draw(st.sampled_from(list(range(1, 9)) + [0, -1])),
        mode_int=draw(st.sampled_from(list(range(1, 8)) + [0, 8])),
        skin=draw(st.sampled_from([0.2, 0.0, 1.0, -1.0, np.nan, np.inf, 1e300])))
    return dict(posA=posA, posB=posB, cell=cell, pbc=pbc, vol=vol, **scalars)


@given(rdf_inputs())
def test_bad_input_never_crashes(kw):
    args = args_of(**kw)
    with np.errstate(all="ignore"):  # NumPy's own warnings when casting 1e300 to float32
        try:
            got = rdf(*args)
        except (ValueError, RuntimeError) as e:
            got = e
        try:
            want = ref.rdf(*args)
        except (ValueError, RuntimeError) as e:
            want = e
    if isinstance(want, Exception):
        assert type(got) is type(want) and str(got) == str(want)
    else:
        assert_same_result(got, want)


# ---------------------------------------------------------------------------------------------
# Threads: the frame loops of separate calls overlap and still give the serial results.

def test_threads_give_the_serial_results():
    jobs = [system(seed=40 + i, T=12, NA=250, NB=250 - 30 * (i % 3), mode_int=1 + i % 7, pbc_mode="mixed",
                   dr=0.09, nbins=12) for i in range(8)]
    bad = dict(jobs[0])
    bad["cell"] = _degenerate_frame(bad, 9)
    jobs.append(bad)

    def run(kw):
        try:
            return rdf(*args_of(**kw))
        except RuntimeError as e:
            return str(e)

    serial = [run(kw) for kw in jobs]
    assert serial[-1] == "Bad cell metric det<=0."
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for _ in range(2):
            parallel = list(pool.map(run, jobs * 2))
            for got, want in zip(parallel, serial * 2):
                if isinstance(want, str):
                    assert got == want
                else:
                    assert_same_result(got, want)


# ---------------------------------------------------------------------------------------------
# The geometry and neighbour-list layer, in C++.

ROOT = pathlib.Path(__file__).resolve().parents[1]
SRC = ROOT / "src" / "pairdist_core"
CHECKS = ROOT / "tests" / "native" / "pairdist_checks.cpp"
NATIVE_GROUPS = ["modes", "metrics", "measures", "image_count", "mic_examples", "scan", "lane_bins", "grid_sizing",
                 "list_order", "list_contents", "sorted_list", "rect_batch", "axis_runs", "stale"]


@pytest.fixture(scope="module")
def native_checks(tmp_path_factory):
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx or not CHECKS.exists():
        pytest.skip("no C++ compiler or no sources")
    exe = tmp_path_factory.mktemp("native") / "native_checks"
    flags = ["-std=c++17", "-O2", "-ffp-contract=off", "-fno-fast-math", "-Wall", "-Wextra", "-Werror"]
    if os.environ.get("TOVANEL_SANITIZED"):
        flags += ["-fsanitize=address,undefined,float-cast-overflow", "-fno-sanitize-recover=all"]
    out = subprocess.run([cxx, *flags, "-I", str(SRC), "-I", str(SRC.parent / "common"),
                          str(CHECKS), "-o", str(exe)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    listed = subprocess.run([str(exe), "--list"], capture_output=True, text=True, timeout=60).stdout.split()
    assert sorted(listed) == sorted(NATIVE_GROUPS)
    return exe


@pytest.mark.parametrize("group", NATIVE_GROUPS)
def test_native(native_checks, group):
    out = subprocess.run([str(native_checks), group], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stdout + out.stderr

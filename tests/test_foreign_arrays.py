"""Every function of the six modules on arrays as another process hands them over.

A worker of a distributed scheduler (or a multiprocessing / joblib pool) receives its arrays
pickled, with new but equal dtype descriptors, and their data zero-copy from network frames at
arbitrary addresses, which NumPy marks as not aligned and exports with the format prefix "=".
Each such array is a valid array: the call gives, bit for bit, the result of the same call on
the ordinary arrays.
"""

import numpy as np
import pytest

from buffers import misaligned, pickled


def trajectory(T, N, dtype, seed):
    """Coordinates whose magnitudes span several decades, so that a change in the order of a sum
    shows in the last bits."""
    rng = np.random.default_rng(seed)
    return (rng.normal(size=(T, N, 3)) * 10.0 ** rng.uniform(-2, 2, size=(T, N, 3))).astype(dtype)


def fractional(T, N, dtype, seed, lo=0.0, hi=1.0):
    return np.random.default_rng(seed).uniform(lo, hi, size=(T, N, 3)).astype(dtype)


def skewed_cells(T, seed, L=3.2):
    """A triclinic cell that changes a little from frame to frame."""
    rng = np.random.default_rng(seed)
    H = np.diag([L, 1.1 * L, 0.9 * L]) + np.triu(rng.uniform(-0.4, 0.4, (3, 3)), 1)
    return H[None] * (1.0 + 0.02 * rng.standard_normal((T, 3, 3)))


def sum_pos(T, dtype, seed):
    return np.ascontiguousarray(trajectory(T, 1, dtype, seed)[:, 0])


# Every function with small seeded valid arguments, in positional order, for float32 or float64
# coordinates; each builder has the name of its function.
def msd_tensor(dtype):
    return [trajectory(9, 4, dtype, 1), 0, 9]


def msd_t1_partial(dtype):
    return [trajectory(9, 4, dtype, 2), 2, 9]


def cmsd_tensor(dtype):
    return [trajectory(11, 4, dtype, 3), 0, 11]


def cmsd_t1_partial_sumpos(dtype):
    return [sum_pos(11, dtype, 4), 3, 11]


def msd_block_tensor(dtype):
    return [trajectory(12, 4, dtype, 5), np.array([3, 0, 1, 2]), np.array([0, 4, 9], np.int32)]


def cmsd_block_tensor(dtype):
    return [trajectory(12, 4, dtype, 6), np.array([2, 3, 1], np.int32), np.array([0, 3, 5, 9])]


def cmsd_block_tensor_sumpos(dtype):
    return [sum_pos(12, dtype, 7), 4, np.array([1, 3, 0]), np.array([0, 2, 9], np.int32)]


def rdf(dtype):
    T = 4
    cell = skewed_cells(T, 8)
    pbc = np.random.default_rng(8).uniform(size=(T, 3)) < 0.6
    return [fractional(T, 6, dtype, 9), fractional(T, 5, dtype, 10), cell, pbc,
            np.abs(np.linalg.det(cell)), False, False, False, 0, T, 1.0, 0.1, 10, 1, 0.3]


def vhf(dtype):
    T = 5
    cell = skewed_cells(T, 11, L=6.0)
    pbc = np.random.default_rng(11).uniform(size=(T, 3)) < 0.6
    unwrap = np.random.default_rng(12).normal(scale=1.8, size=(T, 6, 3)).astype(dtype)
    return [unwrap, fractional(T, 6, dtype, 13), fractional(T, 7, dtype, 14), cell, pbc,
            np.abs(np.linalg.det(cell)), False, False, False, 0, T, 2.2, 0.1, 30, 1, True, True]


def k_vectors(NK, seed):
    return np.random.default_rng(seed).integers(-4, 5, size=(NK, 3)).astype(np.int32)


def ssf_shell_static(dtype):
    return [fractional(3, 4, dtype, 15, -0.5, 1.5), fractional(3, 3, dtype, 16, -0.5, 1.5),
            k_vectors(10, 17), (np.arange(10) % 3).astype(np.int32), False, 0, 3, 3]


def ssf_shell_varcell(dtype):
    return [fractional(3, 4, dtype, 18, -0.5, 1.5), fractional(3, 3, dtype, 19, -0.5, 1.5),
            skewed_cells(3, 20, L=4.0), k_vectors(10, 21), 0.0, 5.0, 0.5, False, 0, 3, 10]


FUNCTIONS = [
    ("disp_core", msd_tensor),
    ("disp_core", msd_t1_partial),
    ("colldisp_core", cmsd_tensor),
    ("colldisp_core", cmsd_t1_partial_sumpos),
    ("segdisp_core", msd_block_tensor),
    ("segdisp_core", cmsd_block_tensor),
    ("segdisp_core", cmsd_block_tensor_sumpos),
    ("pairdist_core", rdf),
    ("vanhove_core", vhf),
    ("kshell_core", ssf_shell_static),
    ("kshell_core", ssf_shell_varcell),
]

TRANSFORMS = {
    "misaligned": misaligned,
    "pickled": pickled,
    "both": lambda x: misaligned(pickled(x)),
}


def results(out):
    return out if isinstance(out, tuple) else (out,)


@pytest.mark.parametrize("transform", list(TRANSFORMS))
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("module,arguments", [
    pytest.param(module, args, id=f"{module}.{args.__name__}") for module, args in FUNCTIONS])
def test_received_arrays_give_the_result_of_the_ordinary_call(module, arguments, dtype, transform):
    # A build of some of the modules (make dev) runs the rows of those only.
    fn = getattr(pytest.importorskip(f"tovanel_core.{module}"), arguments.__name__)
    args = arguments(dtype)
    want = results(fn(*args))
    assert any(w.any() for w in want)           # the case computes something
    received = [TRANSFORMS[transform](a) if isinstance(a, np.ndarray) else a for a in args]
    for a, r in zip(args, received):
        if isinstance(a, np.ndarray):
            assert np.array_equal(r, a) and r.dtype == a.dtype
            assert (r.dtype is a.dtype) == (transform == "misaligned")
            assert r.flags.aligned == (transform == "pickled" or r.dtype.alignment == 1)
    got = results(fn(*received))
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.dtype == w.dtype and g.shape == w.shape
        assert np.array_equal(g.view(np.uint8), w.view(np.uint8))

"""segdisp_core: block-averaged MSD and collective MSD tensors."""

import threading

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

from buffers import answering, exported, little_endian, misaligned, needs_buffer_hook
from reference import segdisp_core_ref as ref
from tovanel_core import segdisp_core as sc

COORDS = [np.float32, np.float64]
INTS = [np.int32, np.int64]
LAG_TYPE = ref.LAG_TYPE
EDGE_TYPE = ref.EDGE_TYPE


def walk(rng, T, N, dtype=np.float64):
    return np.cumsum(rng.normal(scale=0.7, size=(T, N, 3)), axis=0).astype(dtype)


def lists(a):
    return np.asarray(a).astype(np.float64).tolist()


def assert_bitwise(got, want):
    want = np.asarray(want, dtype=np.float64)
    assert got.dtype == np.float64 and got.flags.c_contiguous and got.flags.writeable
    assert got.shape == want.shape[:2] + (3, 3)
    assert np.array_equal(got.reshape(want.shape).view(np.int64), want.view(np.int64))


# --- results against the pure-Python reference --------------------------------------------------

# (T, N, lags, edges): edges lie within origin_count = T - max(lags).
CASES = [
    pytest.param(12, 5, [3, 1, 2], [0, 4, 9], id="unordered-lags"),
    pytest.param(12, 4, [2, 0, 2, 5], [1, 3, 4, 6], id="repeated-and-zero-lag-partial-cover"),
    pytest.param(15, 3, [1, 2, 3, 4, 5, 6, 7], [0, 3, 8], id="seven-lags"),
    pytest.param(11, 2, [4, 0, 1, 0, 3], [0, 5, 7], id="zeros-between"),
    pytest.param(9, 3, [0], [0, 0, 9], id="zero-lag-only-empty-block"),
    pytest.param(7, 6, [6], [0, 1], id="longest-lag-one-origin"),
    pytest.param(6, 1, [5, 1], [0, 1], id="one-particle"),
]


@pytest.mark.parametrize("lag_dtype", INTS)
@pytest.mark.parametrize("dtype", COORDS)
@pytest.mark.parametrize("T,N,lag_list,edge_list", CASES)
def test_msd_and_cmsd_match_reference(T, N, lag_list, edge_list, dtype, lag_dtype):
    pos = walk(np.random.default_rng(T * 100 + N), T, N, dtype)
    lags, edges = np.array(lag_list, lag_dtype), np.array(edge_list, lag_dtype)
    before = pos.copy(), lags.copy(), edges.copy()
    assert_bitwise(sc.msd_block_tensor(pos, lags, edges), ref.msd_block_tensor(lists(pos), lag_list, edge_list))
    assert_bitwise(sc.cmsd_block_tensor(pos, lags, edges), ref.cmsd_block_tensor(lists(pos), lag_list, edge_list))
    for a, b in zip((pos, lags, edges), before):
        assert np.array_equal(a, b)


@pytest.mark.parametrize("lag_dtype", INTS)
@pytest.mark.parametrize("dtype", COORDS)
@pytest.mark.parametrize("T,N,lag_list,edge_list", CASES)
def test_sumpos_matches_reference(T, N, lag_list, edge_list, dtype, lag_dtype):
    rng = np.random.default_rng(T * 10 + N)
    sum_pos = np.cumsum(rng.normal(size=(T, 3)) * 5.0, axis=0).astype(dtype)
    got = sc.cmsd_block_tensor_sumpos(sum_pos, N, np.array(lag_list, lag_dtype), np.array(edge_list, lag_dtype))
    assert_bitwise(got, ref.cmsd_block_tensor_sumpos(lists(sum_pos), N, lag_list, edge_list))


def test_larger_block_set_matches_reference():
    # More lags than two vector lanes, many blocks of different lengths, float32 and float64.
    rng = np.random.default_rng(3)
    lag_list = [7, 1, 3, 0, 9, 2, 7, 4, 11]
    edge_list = [0, 1, 4, 4 + 5, 15, 19]
    for dtype in COORDS:
        pos = walk(rng, 30, 9, dtype)
        lags, edges = np.array(lag_list), np.array(edge_list)
        assert_bitwise(sc.msd_block_tensor(pos, lags, edges), ref.msd_block_tensor(lists(pos), lag_list, edge_list))
        assert_bitwise(sc.cmsd_block_tensor(pos, lags, edges), ref.cmsd_block_tensor(lists(pos), lag_list, edge_list))


@pytest.mark.parametrize("lag_dtype", INTS)
@pytest.mark.parametrize("dtype", COORDS)
def test_cmsd_equals_sumpos_of_float64_frame_sums(dtype, lag_dtype):
    rng = np.random.default_rng(11)
    pos = walk(rng, 40, 13, dtype)
    sum_pos = np.array(ref.frame_sums(lists(pos)))
    lags, edges = np.array([5, 0, 1, 9, 5], lag_dtype), np.array([0, 10, 17, 31], lag_dtype)
    assert_bitwise(sc.cmsd_block_tensor(pos, lags, edges), sc.cmsd_block_tensor_sumpos(sum_pos, 13, lags, edges))


def test_worked_example():
    pos = np.zeros((3, 1, 3))
    pos[:, 0, 0] = [0.0, 1.0, 3.0]
    lags = np.array([1])
    for f in (sc.msd_block_tensor, sc.cmsd_block_tensor):
        two = f(pos, lags, np.array([0, 1, 2]))
        want = np.zeros((1, 2, 3, 3))
        want[0, 0, 0, 0], want[0, 1, 0, 0] = 1.0, 4.0
        assert np.array_equal(two, want)
        one = f(pos, lags, np.array([0, 2]))
        assert one[0, 0, 0, 0] == 2.5 and np.count_nonzero(one) == 1
    assert np.array_equal(sc.cmsd_block_tensor_sumpos(pos[:, 0], 1, lags, np.array([0, 2])), one)


def test_block_need_not_cover_all_origins():
    pos = np.zeros((5, 1, 3))
    pos[:, 0, 1] = [0.0, 1.0, 3.0, 7.0, 20.0]
    got = sc.msd_block_tensor(pos, np.array([1]), np.array([1, 2]))  # origin_count 4, origin 1 only
    assert got[0, 0, 1, 1] == 4.0 and np.count_nonzero(got) == 1


def test_same_values_in_float32_and_float64_agree():
    rng = np.random.default_rng(5)
    pos32 = walk(rng, 20, 7, np.float32)
    lags, edges = np.array([1, 4, 2]), np.array([0, 6, 16])
    for f in (sc.msd_block_tensor, sc.cmsd_block_tensor):
        assert np.array_equal(f(pos32, lags, edges), f(pos32.astype(np.float64), lags, edges))
    s32 = np.ascontiguousarray(pos32[:, 0])
    assert np.array_equal(sc.cmsd_block_tensor_sumpos(s32, 3, lags, edges),
                          sc.cmsd_block_tensor_sumpos(s32.astype(np.float64), 3, lags, edges))


def test_repeated_and_zero_lags():
    pos = walk(np.random.default_rng(8), 16, 4)
    got = sc.msd_block_tensor(pos, np.array([3, 0, 3, 1]), np.array([0, 5, 13]))
    assert np.array_equal(got[0], got[2])
    assert not got[1].any() and got[0].all() and got[3].all()
    assert np.array_equal(got[3], sc.msd_block_tensor(pos, np.array([1, 3]), np.array([0, 5, 13]))[0])


def test_n_sel_scales_exactly():
    sum_pos = np.cumsum(np.random.default_rng(2).normal(size=(12, 3)), axis=0)
    lags, edges = np.array([1, 3]), np.array([0, 4, 9])
    one = sc.cmsd_block_tensor_sumpos(sum_pos, 1, lags, edges)
    assert np.array_equal(sc.cmsd_block_tensor_sumpos(sum_pos, 2, lags, edges), one / 2)


@pytest.mark.parametrize("name", ["msd_block_tensor", "cmsd_block_tensor", "cmsd_block_tensor_sumpos"])
def test_zero_lag_only_gives_zeros_even_with_empty_block(name):
    args = (np.ones((4, 3)), 2) if name.endswith("sumpos") else (np.ones((4, 2, 3)),)
    got = getattr(sc, name)(*args, np.array([0]), np.array([0, 0, 4, 4]))
    assert got.shape == (1, 3, 3, 3) and not got.any()
    got = getattr(sc, name)(*args, np.array([0]), np.array([0, 4]))  # T = 4, lag_max 0
    assert got.shape == (1, 1, 3, 3) and not got.any()


def test_non_finite_coordinates_are_not_refused():
    pos = np.zeros((4, 2, 3))
    pos[2, 0, 0] = np.nan
    pos[3, 1, 2] = np.inf
    got = sc.msd_block_tensor(pos, np.array([1]), np.array([0, 1, 2, 3]))
    assert not np.isnan(got[0, 0]).any()
    assert np.isnan(got[0, 1, 0, 0]) and np.isnan(got[0, 2, 0, 0])
    assert np.isinf(got[0, 2, 2, 2])


# --- messages and the order of checks ------------------------------------------------------------

def P(T=6, N=2, dtype=np.float64):
    return np.arange(T * N * 3, dtype=np.float64).reshape(T, N, 3).astype(dtype)


def A(*values, dtype=np.int64):
    return np.array(values, dtype=dtype)


LAGS, EDGES = A(1, 2), A(0, 2, 4)  # with T = 6: origin_count 4

# (pos, lags, edges, message) for msd_block_tensor and cmsd_block_tensor alike.
POS_CASES = [
    pytest.param(P(dtype=np.float16), LAGS, EDGES, "pos must be float32 or float64", id="float16-pos"),
    pytest.param(P(dtype=np.float16), A(1.0, 2.0, dtype=np.float64), EDGES, LAG_TYPE, id="lag-type-first"),
    pytest.param(P(dtype=np.int64), LAGS, EDGES, "pos must be float32 or float64", id="int-pos"),
    pytest.param(P(dtype=">f8"), LAGS, EDGES, "pos must be float32 or float64", id="big-endian-pos"),
    pytest.param(misaligned(P(dtype=np.float16)), LAGS, EDGES, "pos must be float32 or float64",
                 id="misaligned-float16-pos"),
    pytest.param(misaligned(np.zeros((6, 2, 4))), LAGS, EDGES, "pos last dim must be 3",
                 id="misaligned-last-dim-4"),
    pytest.param(P(), np.array(2, np.int32), EDGES, LAG_TYPE, id="0d-int32-lags"),
    pytest.param(P(), np.array(2, np.int64), EDGES, LAG_TYPE, id="0d-int64-lags"),
    pytest.param(P(), A(1, 9, 2)[::2], EDGES, LAG_TYPE, id="strided-lags"),
    pytest.param(P(), A(1, 2, dtype=np.uint32), EDGES, LAG_TYPE, id="uint32-lags"),
    pytest.param(P(), A(1, 2, dtype=np.uint64), EDGES, LAG_TYPE, id="uint64-lags"),
    pytest.param(P(), A(1, 2, dtype=np.int16), EDGES, LAG_TYPE, id="int16-lags"),
    pytest.param(P(), A(1, 2, dtype=">i8"), EDGES, LAG_TYPE, id="big-endian-lags"),
    pytest.param(P(), A(1, 2, dtype=bool), EDGES, LAG_TYPE, id="bool-lags"),
    pytest.param(P(), misaligned(A(1, 2, dtype=np.uint32)), EDGES, LAG_TYPE, id="misaligned-uint32-lags"),
    pytest.param(P(), misaligned(A(1, 2)).reshape(2, 1), EDGES, "lags must be 1D", id="misaligned-column-lags"),
    pytest.param(P(), A(1, 2, dtype=np.int32).reshape(2, 1), EDGES, "lags must be 1D", id="column-lags"),
    pytest.param(P()[:, :, 0], LAGS, EDGES, "pos must be a 3D array (T,N,3)", id="2d-pos"),
    pytest.param(P()[..., None], LAGS, EDGES, "pos must be a 3D array (T,N,3)", id="4d-pos"),
    pytest.param(np.zeros((6, 2, 4)), LAGS, EDGES, "pos last dim must be 3", id="last-dim-4"),
    pytest.param(P(12)[::2], LAGS, EDGES, "pos must be C-contiguous", id="every-second-frame"),
    pytest.param(P(6, 6).swapaxes(0, 1), LAGS, EDGES, "pos must be C-contiguous", id="swapped-axes"),
    pytest.param(np.asfortranarray(P()), LAGS, EDGES, "pos must be C-contiguous", id="fortran-pos"),
    pytest.param(P()[:, :, 0], A(1, dtype=np.int32).reshape(1, 1), EDGES, "pos must be a 3D array (T,N,3)",
                 id="pos-shape-before-lag-dim"),
    pytest.param(P(6, 0), A(1).reshape(1, 1), EDGES, "lags must be 1D", id="lag-dim-before-N"),
    pytest.param(P(6, 0), LAGS, EDGES, "N must be positive", id="no-particles"),
    pytest.param(P(6, 0), A(), EDGES, "N must be positive", id="N-before-empty-lags"),
    pytest.param(P(), A(), EDGES, "lags must be non-empty", id="empty-lags"),
    pytest.param(P(), A(9, -1), EDGES, "lags must be non-negative", id="negative-after-too-large"),
    pytest.param(P(), A(-1, dtype=np.int32), EDGES, "lags must be non-negative", id="negative-int32"),
    pytest.param(P(), A(0, 6), EDGES, "max(lags) must be < T", id="lag-equals-T"),
    pytest.param(P(), A(2**63 - 1), EDGES, "max(lags) must be < T", id="huge-lag"),
    pytest.param(P(0), A(0), EDGES, "max(lags) must be < T", id="no-frames"),
    pytest.param(P(), A(-1), A(0.5, dtype=np.float64), "lags must be non-negative", id="lags-before-edges"),
    pytest.param(P(), LAGS, np.array(3), "edges must be 1D", id="0d-edges"),
    pytest.param(P(), LAGS, np.array(3.0), "edges must be 1D", id="0d-float-edges"),
    pytest.param(P(), LAGS, A(0, 2, 2, 4).reshape(2, 2), "edges must be 1D", id="2d-edges"),
    pytest.param(P(), LAGS, A(0), "edges must have length >= 2", id="one-edge"),
    pytest.param(P(), LAGS, A(0.0, dtype=np.float64), "edges must have length >= 2", id="length-before-type"),
    pytest.param(P(), LAGS, A(0, 4, dtype=np.float64), EDGE_TYPE, id="float-edges"),
    pytest.param(P(), LAGS, A(0, 9, 4)[::2], EDGE_TYPE, id="strided-edges"),
    pytest.param(P(), LAGS, A(0, 4, dtype=np.uint32), EDGE_TYPE, id="uint32-edges"),
    pytest.param(P(), LAGS, A(0, 4, dtype=np.int16), EDGE_TYPE, id="int16-edges"),
    pytest.param(P(), LAGS, A(0, 4, dtype=">i8"), EDGE_TYPE, id="big-endian-edges"),
    pytest.param(P(), LAGS, misaligned(A(0, 4, dtype=np.int16)), EDGE_TYPE, id="misaligned-int16-edges"),
    pytest.param(P(), LAGS, misaligned(A(0, 5, dtype=np.int32)), "edges out of range [0, origin_count]",
                 id="misaligned-edge-past-origins"),
    pytest.param(P(), LAGS, A(-1, 3), "edges out of range [0, origin_count]", id="negative-edge"),
    pytest.param(P(), LAGS, A(-1, 3, dtype=np.int32), "edges out of range [0, origin_count]", id="negative-int32-edge"),
    pytest.param(P(), LAGS, A(0, 5), "edges out of range [0, origin_count]", id="edge-past-origins"),
    pytest.param(P(), LAGS, A(0, 2**62), "edges out of range [0, origin_count]", id="huge-edge"),
    pytest.param(P(), LAGS, A(3, 1), "edges must be non-decreasing", id="decreasing"),
    pytest.param(P(), LAGS, A(6, 1), "edges out of range [0, origin_count]", id="first-edge-before-order"),
    pytest.param(P(), LAGS, A(0, 5, 1), "edges out of range [0, origin_count]", id="range-at-k"),
    pytest.param(P(), LAGS, A(0, 3, 2, 9), "edges must be non-decreasing", id="order-at-k-first"),
    pytest.param(P(8), A(0, 2), A(0, 0, 5), "empty block in edges", id="empty-block"),
    pytest.param(P(8), A(2, 0), A(0, 3, 3), "empty block in edges", id="empty-last-block"),
]


@pytest.mark.parametrize("name", ["msd_block_tensor", "cmsd_block_tensor"])
@pytest.mark.parametrize("pos,lags,edges,message", POS_CASES)
def test_position_function_messages(name, pos, lags, edges, message):
    assert ref.expected_error_msd(pos, lags, edges) == message
    with pytest.raises(ValueError) as err:
        getattr(sc, name)(pos, lags, edges)
    assert str(err.value) == message


def S(T=6, dtype=np.float64):
    return np.arange(T * 3, dtype=np.float64).reshape(T, 3).astype(dtype)


# (sum_pos, N_sel, lags, edges, message) for cmsd_block_tensor_sumpos.
SUMPOS_CASES = [
    pytest.param(S(), 0, LAGS, EDGES, "N_sel must be positive", id="N_sel-zero"),
    pytest.param(S(), -7, LAGS, EDGES, "N_sel must be positive", id="N_sel-negative"),
    pytest.param(S(), 0, A(1.0, dtype=np.float64), EDGES, LAG_TYPE, id="lag-type-before-N_sel"),
    pytest.param(S(dtype=np.float16), 0, LAGS, EDGES, "sum_pos must be float32 or float64", id="type-before-N_sel"),
    pytest.param(S(dtype=">f4"), 2, LAGS, EDGES, "sum_pos must be float32 or float64", id="big-endian"),
    pytest.param(misaligned(S(dtype=np.float16)), 2, LAGS, EDGES, "sum_pos must be float32 or float64",
                 id="misaligned-float16"),
    pytest.param(misaligned(S(12))[::2], 2, LAGS, EDGES, "sum_pos must be C-contiguous",
                 id="misaligned-every-second-frame"),
    pytest.param(S(dtype=np.float16), 2, A(1.0, dtype=np.float64), EDGES, LAG_TYPE, id="lag-type-first"),
    pytest.param(P(), 0, LAGS, EDGES, "N_sel must be positive", id="N_sel-before-shape"),
    pytest.param(P(), 2, LAGS, EDGES, "sum_pos must be a 2D array (T,3)", id="3d"),
    pytest.param(np.zeros((6, 4)), 2, LAGS, EDGES, "sum_pos last dim must be 3", id="last-dim-4"),
    pytest.param(S(12)[::2], 2, LAGS, EDGES, "sum_pos must be C-contiguous", id="every-second-frame"),
    pytest.param(np.asfortranarray(S()), 2, LAGS, EDGES, "sum_pos must be C-contiguous", id="fortran"),
    pytest.param(S(), 2, A(1).reshape(1, 1), EDGES, "lags must be 1D", id="column-lags"),
    pytest.param(S(), 2, A(), EDGES, "lags must be non-empty", id="empty-lags"),
    pytest.param(S(), 2, A(7, -2), EDGES, "lags must be non-negative", id="negative-lag"),
    pytest.param(S(0), 2, A(0), EDGES, "max(lags) must be < T", id="no-frames"),
    pytest.param(S(), 2, LAGS, A(0, 5), "edges out of range [0, origin_count]", id="edge-range"),
    pytest.param(S(), 2, LAGS, A(0, 4, dtype=np.float32), EDGE_TYPE, id="float-edges"),
    pytest.param(S(8), 2, A(0, 2), A(0, 0, 5), "empty block in edges", id="empty-block"),
]


@pytest.mark.parametrize("sum_pos,n_sel,lags,edges,message", SUMPOS_CASES)
def test_sumpos_messages(sum_pos, n_sel, lags, edges, message):
    assert ref.expected_error_sumpos(sum_pos, n_sel, lags, edges) == message
    with pytest.raises(ValueError) as err:
        sc.cmsd_block_tensor_sumpos(sum_pos, n_sel, lags, edges)
    assert str(err.value) == message


def test_buffer_errors_reach_the_caller_unchanged():
    dates = np.zeros(3, "M8[s]")
    with pytest.raises(ValueError, match="cannot include dtype 'M' in a buffer"):
        sc.msd_block_tensor(P(), LAGS, dates)
    with pytest.raises(ValueError, match="cannot include dtype 'M' in a buffer"):
        sc.cmsd_block_tensor_sumpos(S(), 0, dates, EDGES)


# --- integer formats accepted for lags and edges -------------------------------------------------

@pytest.mark.parametrize("edge_dtype", [np.int32, np.int64, np.longlong])
@pytest.mark.parametrize("lag_dtype", [np.int32, np.int64, np.longlong])
def test_signed_integer_formats_accepted(lag_dtype, edge_dtype):
    pos = walk(np.random.default_rng(1), 10, 3)
    want = ref.msd_block_tensor(lists(pos), [2, 0, 1], [0, 3, 8])
    lags, edges = np.array([2, 0, 1], lag_dtype), np.array([0, 3, 8], edge_dtype)
    assert_bitwise(sc.msd_block_tensor(pos, lags, edges), want)
    sum_pos = np.ascontiguousarray(pos[:, 0])
    assert_bitwise(sc.cmsd_block_tensor_sumpos(sum_pos, 1, lags, edges),
                   ref.cmsd_block_tensor_sumpos(lists(sum_pos), 1, [2, 0, 1], [0, 3, 8]))


# --- arrays at any address, formats with the native prefixes ------------------------------------

BLOCK_FUNCTIONS = ["msd_block_tensor", "cmsd_block_tensor", "cmsd_block_tensor_sumpos"]


def block_inputs_of(name, dtype, lag_dtype, edge_dtype, seed):
    """A valid call: (coordinate array, lags, edges), with T = 12, N = 4."""
    pos = walk(np.random.default_rng(seed), 12, 4, dtype)
    coords = np.ascontiguousarray(pos.sum(axis=1)) if name.endswith("sumpos") else pos
    return coords, np.array([3, 0, 1, 2], lag_dtype), np.array([0, 4, 9], edge_dtype)


def block_call(name, coords, lags, edges):
    if name.endswith("sumpos"):
        return sc.cmsd_block_tensor_sumpos(coords, 4, lags, edges)
    return getattr(sc, name)(coords, lags, edges)


@pytest.mark.parametrize("offset", [1, 4, 6])
@pytest.mark.parametrize("moved", ["coords", "lags", "edges", "all"])
@pytest.mark.parametrize("lag_dtype", INTS)
@pytest.mark.parametrize("dtype", COORDS)
@pytest.mark.parametrize("name", BLOCK_FUNCTIONS)
def test_misaligned_arrays_give_the_result_of_their_aligned_copies(name, dtype, lag_dtype, moved, offset):
    # Addresses 1, 4 and 6 mod 8, as a Dask worker receives arrays: NumPy exports "=d", "=f",
    # "=q" and "=i".
    arrays = block_inputs_of(name, dtype, lag_dtype, INTS[lag_dtype is np.int32], seed=offset)
    want = block_call(name, *arrays)
    keys = ("coords", "lags", "edges")
    odd = [misaligned(a, offset) if moved in (k, "all") else a for k, a in zip(keys, arrays)]
    assert_bitwise(block_call(name, *odd), want)


@needs_buffer_hook
@pytest.mark.parametrize("formats,offset", [
    (("d", "q", "i"), 1), (("f", "l", "q"), 6), (("d", "i", "l"), 4),
    (("@d", "@q", "@i"), 0), (("@f", "@l", "@q"), 3), (("@d", "@i", "@l"), 2),
])
@pytest.mark.parametrize("name", BLOCK_FUNCTIONS)
def test_exported_native_formats_are_read_at_any_address(name, formats, offset):
    # "@" names the native type as the bare character does; and bare characters may describe
    # memory at any address.
    types = {"d": np.float64, "f": np.float32, "i": np.int32, "l": np.int64, "q": np.int64}
    c, l, e = (types[f[-1]] for f in formats)
    arrays = block_inputs_of(name, c, l, e, seed=offset)
    want = block_call(name, *arrays)
    views = [answering(exported(a, f, offset)) for a, f in zip(arrays, formats)]
    assert_bitwise(block_call(name, *views), want)


@needs_buffer_hook
@pytest.mark.parametrize("which,message", [(0, None), (1, LAG_TYPE), (2, EDGE_TYPE)])
@pytest.mark.parametrize("name", BLOCK_FUNCTIONS)
def test_explicit_little_endian_formats_are_refused(name, which, message):
    arrays = list(block_inputs_of(name, np.float64, np.int64, np.int32, seed=1))
    arrays[which] = answering(little_endian(arrays[which]))
    if message is None:
        message = "sum_pos must be float32 or float64" if name.endswith("sumpos") else \
            "pos must be float32 or float64"
    with pytest.raises(ValueError) as err:
        block_call(name, *arrays)
    assert str(err.value) == message


def test_format_characters_covered():
    # On this platform the accepted types above carry all three signed-integer format characters.
    assert {memoryview(np.zeros(1, t)).format for t in (np.int32, np.int64, np.longlong)} == {"i", "l", "q"}


# --- the Python face ----------------------------------------------------------------------------

DOCS = {
    "msd_block_tensor": ("(pos: numpy.ndarray, lags: numpy.ndarray, edges: numpy.ndarray)",
                         "Return (n_lag, n_block, 3, 3) float64 block-averaged MSD tensor.\n"
                         "Assumes edges are defined on origin_count = T - max(lags), so no tail-branching occurs."),
    "cmsd_block_tensor": ("(pos: numpy.ndarray, lags: numpy.ndarray, edges: numpy.ndarray)",
                          "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor.\n"
                          "Computes sum_pos internally (O(T*N)); prefer cmsd_block_tensor_sumpos when available."),
    "cmsd_block_tensor_sumpos": ("(sum_pos: numpy.ndarray, N_sel: typing.SupportsInt",
                                 "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor from "
                                 "precomputed sum_pos.\n"
                                 "sum_pos must be (T,3) C-contiguous, unwrapped sum of positions for selected atoms."),
}


def test_module_docstring_and_function_order():
    assert sc.__doc__ == ("Block-averaged MSD/cMSD tensor curves for block covariance / MCMC "
                          "(origin_count = T - lag_max).")
    assert [n for n in vars(sc) if not n.startswith("__")] == list(DOCS)


@pytest.mark.parametrize("name", list(DOCS))
def test_docstrings(name):
    signature, text = DOCS[name]
    doc = getattr(sc, name).__doc__
    first = doc.split("\n", 1)[0]
    assert first.startswith(name + signature)
    assert first.endswith(") -> numpy.typing.NDArray[numpy.float64]")
    assert doc.startswith(first + "\n\n" + text)


def test_keywords_and_read_only_inputs():
    pos = walk(np.random.default_rng(4), 9, 2)
    lags, edges = np.array([1, 2]), np.array([0, 3, 7])
    for a in (pos, lags, edges):
        a.setflags(write=False)
    want = sc.msd_block_tensor(pos, lags, edges)
    assert np.array_equal(sc.msd_block_tensor(edges=edges, pos=pos, lags=lags), want)
    c = sc.cmsd_block_tensor(pos, lags, edges)
    assert np.array_equal(sc.cmsd_block_tensor(pos, edges=edges, lags=lags), c)
    s = np.array(ref.frame_sums(lists(pos)))
    s.setflags(write=False)
    assert np.array_equal(sc.cmsd_block_tensor_sumpos(lags=lags, edges=edges, N_sel=2, sum_pos=s), c)


def test_ndarray_subclass_accepted():
    class Sub(np.ndarray):
        pass

    pos = walk(np.random.default_rng(4), 9, 2)
    lags, edges = np.array([1, 2]), np.array([0, 3, 7])
    want = sc.msd_block_tensor(pos, lags, edges)
    assert np.array_equal(sc.msd_block_tensor(pos.view(Sub), lags.view(Sub), edges.view(Sub)), want)


@pytest.mark.parametrize("call", [
    pytest.param(lambda: sc.cmsd_block_tensor_sumpos(S(), 3.0, LAGS, EDGES), id="float-N_sel"),
    pytest.param(lambda: sc.cmsd_block_tensor_sumpos(S(), 2**63, LAGS, EDGES), id="N_sel-out-of-range"),
    pytest.param(lambda: sc.cmsd_block_tensor_sumpos(S(), "2", LAGS, EDGES), id="str-N_sel"),
    pytest.param(lambda: sc.msd_block_tensor(P().tolist(), LAGS, EDGES), id="list-pos"),
    pytest.param(lambda: sc.cmsd_block_tensor(P(), [1, 2], EDGES), id="list-lags"),
    pytest.param(lambda: sc.msd_block_tensor(P(), LAGS, (0, 2, 4)), id="tuple-edges"),
    pytest.param(lambda: sc.msd_block_tensor(memoryview(P()), LAGS, EDGES), id="memoryview-pos"),
    pytest.param(lambda: sc.msd_block_tensor(P(), LAGS), id="missing-edges"),
    pytest.param(lambda: sc.cmsd_block_tensor(P(), LAGS, EDGES, EDGES), id="extra-argument"),
    pytest.param(lambda: sc.msd_block_tensor(P(), LAGS, edge=EDGES), id="wrong-keyword"),
])
def test_refused_arguments_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


# --- bad input never crashes --------------------------------------------------------------------

# Each array is well formed most of the time, so that every later check and the arithmetic are
# reached too; otherwise its type, layout or shape is one of the refused kinds.
COORD_DTYPES = (["f8", "f4"], ["f2", ">f8", "i8", "?"])
INT_DTYPES = (["i8", "i4", "q"], ["u4", "u8", "i2", "f8", ">i8", "?"])


def often(draw, good, bad):
    return draw(st.sampled_from(good)) if draw(st.integers(0, 9)) < 9 else draw(st.sampled_from(bad))


def mostly(usual, other):
    return st.one_of(usual, usual, usual, usual, other)


@st.composite
def array_of(draw, dtypes, good_shape, bad_shapes, values):
    dtype = often(draw, *dtypes)
    shape = list(often(draw, [good_shape], bad_shapes))
    layout = often(draw, ["c", "c", "c", "misaligned"], ["strided", "reversed", "fortran"])
    full = list(shape)
    if layout == "strided" and full:
        full[0] *= 2
    size = int(np.prod(full))
    data = np.array(draw(st.lists(values, min_size=size, max_size=size)))
    # Integers go through int64, so that -1 wraps in an unsigned type instead of being undefined.
    a = data.astype(np.int64 if data.dtype.kind == "i" else np.float64).reshape(full).astype(dtype)
    if layout == "strided" and a.ndim:
        a = a[::2]
    elif layout == "reversed" and a.ndim:
        a = a[::-1]
    elif layout == "fortran":
        a = np.asfortranarray(a)
    elif layout == "misaligned":
        a = misaligned(a)
    return a


@st.composite
def block_inputs(draw):
    sums = draw(st.booleans())
    T = often(draw, [1, 2, 3, 4, 5, 6], [0])
    if sums:
        coords = draw(array_of(COORD_DTYPES, (T, 3), [(T, 2), (T,), (T, 1, 3)], st.floats(-50, 50, width=32)))
    else:
        N = often(draw, [1, 2, 3], [0])
        coords = draw(array_of(COORD_DTYPES, (T, N, 3), [(T, N, 2), (T, 3), (T, N, 3, 1)],
                               st.floats(-50, 50, width=32)))
    n_lag = often(draw, [1, 2, 3, 4], [0])
    lags = draw(array_of(INT_DTYPES, (n_lag,), [(), (n_lag, 1)],
                         mostly(st.integers(0, max(T - 1, 0)), st.integers(-1, T + 1))))
    origin_count = T - int(lags.max()) if lags.size and lags.dtype.kind in "iu" else T
    n_edges = often(draw, [2, 3, 4, 5], [0, 1])
    edges = draw(array_of(INT_DTYPES, (n_edges,), [(), (n_edges, 1)],
                          mostly(st.integers(0, max(origin_count, 0)), st.integers(-1, T + 1))))
    if draw(st.integers(0, 3)) and edges.ndim == 1 and edges.dtype.kind == "i":
        edges = np.sort(edges)
    n_sel = often(draw, [1, 2, 3, 4], [0, -1])
    return sums, coords, n_sel, lags, edges


@given(block_inputs(), st.booleans())
def test_any_input_gives_the_reference_result_or_its_message(inputs, collective):
    sums, coords, n_sel, lags, edges = inputs
    if sums:
        call = lambda: sc.cmsd_block_tensor_sumpos(coords, n_sel, lags, edges)  # noqa: E731
        expect = lambda: ref.expected_error_sumpos(coords, n_sel, lags, edges)  # noqa: E731
        compute = lambda: ref.cmsd_block_tensor_sumpos(lists(coords), n_sel, lags.tolist(), edges.tolist())  # noqa: E731
    else:
        f = sc.cmsd_block_tensor if collective else sc.msd_block_tensor
        g = ref.cmsd_block_tensor if collective else ref.msd_block_tensor
        call = lambda: f(coords, lags, edges)  # noqa: E731
        expect = lambda: ref.expected_error_msd(coords, lags, edges)  # noqa: E731
        compute = lambda: g(lists(coords), lags.tolist(), edges.tolist())  # noqa: E731
    message = expect()
    if message is None:
        assert_bitwise(call(), compute())
    else:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message


# --- threads ------------------------------------------------------------------------------------

def _run_in_threads(work, n_threads=6):
    results, errors = [None] * n_threads, []
    barrier = threading.Barrier(n_threads)

    def body(k):
        try:
            barrier.wait()
            results[k] = work()
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return results


def test_threads_give_the_serial_results():
    rng = np.random.default_rng(9)
    pos64 = walk(rng, 160, 120)
    pos32 = pos64.astype(np.float32)
    sum_pos = pos64.sum(axis=1)
    lags = np.array([1, 3, 7, 0, 15, 31, 40, 2, 9], np.int32)
    edges = np.array([0, 30, 61, 90, 120])
    calls = [
        lambda: sc.msd_block_tensor(pos64, lags, edges),
        lambda: sc.msd_block_tensor(pos32, lags, edges),
        lambda: sc.cmsd_block_tensor(pos64, lags, edges),
        lambda: sc.cmsd_block_tensor(pos32, lags, edges),
        lambda: sc.cmsd_block_tensor_sumpos(sum_pos, 120, lags, edges),
    ]
    serial = [c() for c in calls]
    for result in _run_in_threads(lambda: [c() for c in calls for _ in range(2)]):
        for k, got in enumerate(result):
            assert np.array_equal(got.view(np.int64), serial[k // 2].view(np.int64))


@pytest.mark.parametrize("name", ["msd_block_tensor", "cmsd_block_tensor", "cmsd_block_tensor_sumpos"])
def test_lags_and_edges_rewritten_during_calls(name):
    # Another thread keeps writing out-of-range values into the caller's lags and edges while
    # the calls run: each call either computes from the values it checked or reports them, and
    # never reads outside its arrays.
    pos = walk(np.random.default_rng(6), 120, 60)
    lags, edges = np.array([1, 3], np.int64), np.array([0, 40, 100], np.int32)
    args = (pos.sum(axis=1), 60) if name.endswith("sumpos") else (pos,)
    f = getattr(sc, name)
    want = f(*args, lags, edges)
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            lags[1] = 10**9
            edges[2] = 2**30
            lags[1] = 3
            edges[2] = 100

    t = threading.Thread(target=writer)
    t.start()
    try:
        outcomes = set()
        for _ in range(150):
            try:
                got = f(*args, lags, edges)
            except ValueError as e:
                outcomes.add(str(e))
            else:
                assert np.array_equal(got, want)
                outcomes.add("result")
    finally:
        stop.set()
        t.join()
    assert outcomes <= {"result", "max(lags) must be < T", "edges out of range [0, origin_count]"}

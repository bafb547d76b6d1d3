import numpy as np
import pytest
from hypothesis import given, strategies as st
from hypothesis.extra import numpy as hnp

from buffers import answering, exported, little_endian, misaligned, needs_buffer_hook
from concurrency import run_together
from reference import colldisp_core_ref as ref
from tovanel_core import colldisp_core

cmsd_tensor = colldisp_core.cmsd_tensor
cmsd_partial = colldisp_core.cmsd_t1_partial_sumpos

DTYPES = [np.float32, np.float64]
POS_DTYPE_MSG = "pos dtype must be float32 or float64"
SUM_DTYPE_MSG = "sum_pos dtype must be float32 or float64"
POS_MESSAGES = {POS_DTYPE_MSG, "pos must be a 3D array (T,N,3)", "pos.shape[2] must be 3",
                "pos has empty dimensions", "pos must be C-contiguous with shape (T,N,3)",
                "invalid lag range"}
SUM_MESSAGES = {SUM_DTYPE_MSG, "sum_pos must be a 2D array (T,3)", "sum_pos.shape[1] must be 3",
                "sum_pos has empty dimensions", "sum_pos must be C-contiguous with shape (T,3)",
                "invalid t1 range"}


def trajectory(T, N, dtype, seed=0):
    """Positions whose magnitudes span many decades, so that any change in the order of a sum
    shows in the last bits."""
    rng = np.random.default_rng(seed)
    scale = 10.0 ** rng.uniform(-3, 3, size=(T, N, 3))
    return (rng.normal(size=(T, N, 3)) * scale).astype(dtype)


def position_sums(T, dtype, seed=0):
    return trajectory(T, 1, dtype, seed)[:, 0, :].copy()


def assert_bitwise(got, want):
    assert got.shape == want.shape
    assert got.dtype == np.float64 and want.dtype == np.float64
    assert np.array_equal(got.view(np.int64), want.view(np.int64))


def assert_same_values(got, want):
    """Bitwise where a value is a number; NaN wherever the other has NaN (payloads aside)."""
    assert got.shape == want.shape
    nan = np.isnan(want)
    assert np.array_equal(np.isnan(got), nan)
    assert np.array_equal(got[~nan].view(np.int64), want[~nan].view(np.int64))


# --- bitwise equality with the pure-Python reference -------------------------------------

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("T,N,start,stop", [
    (23, 5, 0, 23),     # every lag: blocks of four, a pair and a single, each with short tails
    (23, 3, 1, 24),
    (17, 7, 2, 9),      # seven lags: a block, a pair, a single
    (13, 4, 3, 10),
    (10, 1, 0, 100),    # stop far beyond T, one particle
    (6, 2, 5, 6),       # the single longest lag
    (9, 3, 4, 6),       # two lags ending at T - 3
    (5, 6, 1, 5),       # four lags, the longest with one origin
    (8, 3, 4, 4),       # empty range
    (8, 3, 8, 20),      # start at T: empty
    (1, 4, 0, 1),       # one frame: one zero row
    (6, 9, 0, 1),       # lag 0 alone
])
def test_cmsd_tensor_matches_reference(dtype, T, N, start, stop):
    pos = trajectory(T, N, dtype, seed=T * 31 + N)
    before = pos.copy()
    got = cmsd_tensor(pos, start, stop)
    assert got.flags.c_contiguous and got.flags.writeable and got.flags.owndata
    assert got.shape == (max(0, min(stop, T) - start), 3, 3)
    assert_bitwise(got, ref.cmsd_tensor(pos, start, stop))
    assert np.array_equal(pos, before)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("T,start,stop", [
    (23, 0, 23),        # stop_t1 = T: sweeps of four later frames and a tail
    (23, 5, 22),
    (19, 7, 10),        # three later frames: no full sweep
    (12, 0, 4),         # one sweep whose short lags are all partial
    (12, 11, 12),
    (9, 0, 0),
    (9, 4, 4),          # empty slice: four zero rows
    (9, 0, 1),          # only t1 = 0: no pair
    (2, 1, 2),
])
def test_cmsd_t1_partial_sumpos_matches_reference(dtype, T, start, stop):
    sum_pos = position_sums(T, dtype, seed=T * 17 + start)
    before = sum_pos.copy()
    got = cmsd_partial(sum_pos, start, stop)
    assert got.flags.c_contiguous and got.flags.writeable and got.flags.owndata
    assert got.shape == (stop, 3, 3)
    assert_bitwise(got, ref.cmsd_t1_partial_sumpos(sum_pos, start, stop))
    assert np.array_equal(sum_pos, before)


def test_float32_equals_its_float64_widening():
    pos = trajectory(14, 6, np.float32, seed=3)
    sums = position_sums(14, np.float32, seed=4)
    assert_bitwise(cmsd_tensor(pos, 0, 14), cmsd_tensor(pos.astype(np.float64), 0, 14))
    assert_bitwise(cmsd_partial(sums, 2, 14), cmsd_partial(sums.astype(np.float64), 2, 14))


def test_one_particle_equals_single_particle_msd():
    disp_core = pytest.importorskip("tovanel_core.disp_core")
    for dtype in DTYPES:
        pos = trajectory(21, 1, dtype, seed=8)
        pos[3, 0, 1] = -0.0
        for start, stop in [(0, 21), (1, 8), (5, 30), (20, 21), (7, 7)]:
            assert_bitwise(cmsd_tensor(pos, start, stop), disp_core.msd_tensor(pos, start, stop))


# --- worked examples ----------------------------------------------------------------------

def test_two_particles_moved_together():
    pos = np.zeros((2, 2, 3))
    pos[0, 1] = (5.0, -1.0, 2.0)
    pos[1] = pos[0] + (1.0, 0.0, 0.0)
    got = cmsd_tensor(pos, 1, 2)
    assert got.shape == (1, 3, 3)
    want = np.zeros((3, 3))
    want[0, 0] = 2.0                      # D = 2, 4 / (1 origin * 2 particles)
    assert np.array_equal(got[0], want)


def test_two_particles_moved_together_single_particle_msd():
    disp_core = pytest.importorskip("tovanel_core.disp_core")
    pos = np.zeros((2, 2, 3))
    pos[1] = pos[0] + (1.0, 0.0, 0.0)
    assert cmsd_tensor(pos, 1, 2)[0, 0, 0] == 2.0
    assert disp_core.msd_tensor(pos, 1, 2)[0, 0, 0] == 1.0


def test_equal_and_opposite_moves_cancel_exactly():
    rng = np.random.default_rng(2)
    path = np.cumsum(rng.integers(-4, 5, size=(9, 3)), axis=0).astype(np.float64)
    pos = np.stack([path + (3.0, -7.0, 1.0), -path + (2.0, 5.0, -3.0)], axis=1)
    assert (pos[1:] != pos[:-1]).any()
    for dtype in DTYPES:
        got = cmsd_tensor(pos.astype(dtype), 0, 9)
        assert got.shape == (9, 3, 3) and not got.any()


def test_raw_sums_normalised_match_the_curve():
    T, N = 15, 4
    pos = trajectory(T, N, np.float64, seed=5)
    raw = cmsd_partial(pos.sum(axis=1), 0, T)
    lags = np.arange(1, T)
    curve = cmsd_tensor(pos, 0, T)
    np.testing.assert_allclose(raw[1:] / ((T - lags) * float(N))[:, None, None], curve[1:],
                               rtol=1e-9, atol=0)
    assert not curve[0].any() and not raw[0].any()


def test_slices_add_up_to_the_whole_range():
    # Small integers: every partial sum is exact, so adding slices aligned by lag is exact too.
    rng = np.random.default_rng(6)
    sums = rng.integers(-20, 21, size=(13, 3)).astype(np.float64)
    whole = cmsd_partial(sums, 0, 13)
    total = np.zeros_like(whole)
    for a, b in [(0, 3), (3, 4), (4, 9), (9, 13)]:
        part = cmsd_partial(sums, a, b)
        total[:b] += part
    assert np.array_equal(total, whole)


def test_three_frame_raw_sums():
    sums = np.zeros((3, 3), dtype=np.float32)
    sums[:, 0] = (0.0, 1.0, 3.0)
    assert cmsd_partial(sums, 0, 3)[:, 0, 0].tolist() == [0.0, 5.0, 9.0]
    assert cmsd_partial(sums, 2, 3)[:, 0, 0].tolist() == [0.0, 4.0, 9.0]
    assert cmsd_partial(sums, 0, 2)[:, 0, 0].tolist() == [0.0, 1.0]


def test_results_are_symmetric_with_a_zero_lag_row():
    pos = trajectory(9, 3, np.float64, seed=9)
    for got in (cmsd_tensor(pos, 0, 9), cmsd_partial(pos.sum(axis=1), 0, 9)):
        assert np.array_equal(got, np.transpose(got, (0, 2, 1)))
        assert not got[0].any()
        assert (np.diagonal(got[1:], axis1=1, axis2=2) > 0).all()


def test_non_finite_values_propagate_without_error():
    pos = trajectory(6, 3, np.float64, seed=10)
    pos[0, 1, 2] = np.nan                 # frame 0 is the origin of one pair of every lag
    got = cmsd_tensor(pos, 0, 6)
    assert not got[0].any()
    assert np.isnan(got[1:, 2, 2]).all() and np.isnan(got[1:, 0, 2]).all()
    assert np.isfinite(got[1:, 0, 0]).all()
    sums = pos.sum(axis=1)
    sums[5, 0] = np.inf                   # the later frame of one pair of every lag
    raw = cmsd_partial(sums, 5, 6)
    assert np.isinf(raw[1:, 0, 0]).all() and not raw[0].any()


# --- messages and order of checks ---------------------------------------------------------

NOT_FLOAT = [np.int64, np.int32, np.float16, np.complex128, np.bool_, np.longdouble, ">f8", ">f4",
             np.object_, [("x", "f8"), ("y", "f8"), ("z", "f8")]]


@pytest.mark.parametrize("dtype", NOT_FLOAT, ids=str)
@pytest.mark.parametrize("shape", [(4, 2, 3), (4, 3), (5,)])
def test_element_type_is_tested_first(dtype, shape):
    arr = np.zeros(shape, dtype=dtype)
    # Whatever the shape and the range, the element type decides first.
    for fn, msg in [(cmsd_tensor, POS_DTYPE_MSG), (cmsd_partial, SUM_DTYPE_MSG)]:
        with pytest.raises(ValueError) as e:
            fn(arr, -1, 3)
        assert str(e.value) == msg


# Each function with a valid argument of either element type and a range that reads all of it.
CALLS = [pytest.param(cmsd_tensor, lambda dtype: trajectory(11, 4, dtype, seed=21), 0, 11,
                      id="cmsd_tensor"),
         pytest.param(cmsd_partial, lambda dtype: position_sums(11, dtype, seed=22), 3, 11,
                      id="cmsd_t1_partial_sumpos")]


@pytest.mark.parametrize("offset", [1, 4, 6])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("fn,make,a,b", CALLS)
def test_misaligned_array_gives_the_result_of_its_aligned_copy(fn, make, a, b, dtype, offset):
    # Addresses 1, 4 and 6 mod 8, as a Dask worker receives arrays; NumPy exports "=d" / "=f".
    arr = make(dtype)
    assert_bitwise(fn(misaligned(arr, offset), a, b), fn(arr, a, b))


@pytest.mark.parametrize("fn,arr,msg", [
    (cmsd_tensor, misaligned(np.zeros((4, 2, 3), np.float16)), POS_DTYPE_MSG),      # "=e"
    (cmsd_partial, misaligned(np.zeros((4, 3), np.int64)), SUM_DTYPE_MSG),          # "=q"
    (cmsd_tensor, misaligned(np.zeros((4, 2, 4))), "pos.shape[2] must be 3"),       # "=d" passes
    (cmsd_partial, misaligned(np.zeros((4, 3), np.float32))[::-1],
     "sum_pos must be C-contiguous with shape (T,3)"),
])
def test_misaligned_arrays_meet_the_same_tests(fn, arr, msg):
    with pytest.raises(ValueError) as e:
        fn(arr, -1, 3)
    assert str(e.value) == msg


@needs_buffer_hook
@pytest.mark.parametrize("later", ["shorter", "other values", "float32"])
@pytest.mark.parametrize("fn,make,a,b", [
    pytest.param(cmsd_tensor, lambda: trajectory(1000, 10, np.float64, seed=4), 0, 2, id="cmsd_tensor"),
    pytest.param(cmsd_partial, lambda: position_sums(1000, np.float64, seed=4), 998, 1000,
                 id="cmsd_t1_partial_sumpos")])
def test_the_buffer_checked_is_the_buffer_read(fn, make, a, b, later):
    # The exporter answers its first request with a valid float64 array and every later one with
    # something else: 4 bytes too short for 8-byte items, other values, or float32 items.
    first = make()
    shorter = np.ndarray(first.shape, np.float32, np.zeros(first.nbytes - 4, np.uint8),
                         strides=first.strides)
    answer = {"shorter": shorter, "other values": first * 2.0, "float32": first.astype(np.float32)}
    assert_bitwise(fn(answering(first, answer[later]), a, b), fn(first, a, b))


@needs_buffer_hook
@pytest.mark.parametrize("fmt,offset", [("d", 1), ("d", 4), ("@d", 0), ("@d", 6),
                                        ("f", 1), ("f", 2), ("@f", 0), ("@f", 3)])
@pytest.mark.parametrize("fn,make,a,b", CALLS)
def test_exported_native_formats_are_read_at_any_address(fn, make, a, b, fmt, offset):
    # "@" names the native type as the bare character does; and a bare "d" or "f" may describe
    # memory at any address.
    arr = make(np.float64 if fmt.endswith("d") else np.float32)
    assert_bitwise(fn(answering(exported(arr, fmt, offset)), a, b), fn(arr, a, b))


@needs_buffer_hook
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("fn,make,a,b", CALLS)
def test_explicit_little_endian_format_is_refused(fn, make, a, b, dtype):
    with pytest.raises(ValueError) as e:
        fn(answering(little_endian(make(dtype))), a, b)
    assert str(e.value) == (POS_DTYPE_MSG if fn is cmsd_tensor else SUM_DTYPE_MSG)


@pytest.mark.parametrize("fn", [cmsd_tensor, cmsd_partial])
def test_failed_buffer_request_raises_numpys_error(fn):
    arr = np.zeros((4, 2, 3) if fn is cmsd_tensor else (4, 3), dtype="M8[s]")
    with pytest.raises(ValueError, match="cannot include dtype 'M' in a buffer"):
        fn(arr, 0, 2)


@pytest.mark.parametrize("pos,msg", [
    (np.zeros((4, 6)), "pos must be a 3D array (T,N,3)"),
    (np.zeros((2, 4, 2, 3), dtype=np.float32), "pos must be a 3D array (T,N,3)"),
    (np.zeros((4, 2, 4)), "pos.shape[2] must be 3"),
    (np.zeros((0, 2, 4)), "pos.shape[2] must be 3"),
    (np.zeros((0, 2, 3)), "pos has empty dimensions"),
    (np.zeros((4, 0, 3), dtype=np.float32), "pos has empty dimensions"),
    (np.asfortranarray(np.zeros((4, 2, 3))), "pos must be C-contiguous with shape (T,N,3)"),
    (np.zeros((4, 4, 3))[:, ::2], "pos must be C-contiguous with shape (T,N,3)"),
    (np.zeros((4, 2, 3))[::-1], "pos must be C-contiguous with shape (T,N,3)"),
    (np.zeros((4, 2, 6))[:, :, :3], "pos must be C-contiguous with shape (T,N,3)"),
    (np.zeros((4, 1, 3), dtype=np.float32)[::2], "pos must be C-contiguous with shape (T,N,3)"),
])
def test_position_errors(pos, msg):
    for start, stop in [(-1, 3), (0, 1)]:    # a bad range alongside: the array test wins
        with pytest.raises(ValueError) as e:
            cmsd_tensor(pos, start, stop)
        assert str(e.value) == msg


@pytest.mark.parametrize("sum_pos,msg", [
    (np.zeros(6), "sum_pos must be a 2D array (T,3)"),
    (np.zeros((4, 2, 3), dtype=np.float32), "sum_pos must be a 2D array (T,3)"),
    (np.zeros((4, 4)), "sum_pos.shape[1] must be 3"),
    (np.zeros((0, 4)), "sum_pos.shape[1] must be 3"),
    (np.zeros((0, 3)), "sum_pos has empty dimensions"),
    (np.zeros((0, 3), dtype=np.float32), "sum_pos has empty dimensions"),
    (np.zeros((4, 6))[:, :3], "sum_pos must be C-contiguous with shape (T,3)"),
    (np.asfortranarray(np.zeros((4, 3))), "sum_pos must be C-contiguous with shape (T,3)"),
    (np.zeros((4, 3))[::-1], "sum_pos must be C-contiguous with shape (T,3)"),
    (np.zeros((4, 3), dtype=np.float32)[::2], "sum_pos must be C-contiguous with shape (T,3)"),
])
def test_sum_pos_errors(sum_pos, msg):
    for start, stop in [(-1, 3), (0, 1), (0, 99)]:
        with pytest.raises(ValueError) as e:
            cmsd_partial(sum_pos, start, stop)
        assert str(e.value) == msg


def test_views_whose_layout_is_c_order_are_read_correctly():
    # Views that differ from C order only along extents of 1 are exported by NumPy with C-order
    # strides; they hold the data in C order and give the same result as their copy.
    base = trajectory(3, 2, np.float64, seed=1)
    for view in (base[:1, :1], base[:1].transpose(1, 0, 2), base[::2][:1]):
        assert np.array_equal(cmsd_tensor(view, 0, 1), cmsd_tensor(view.copy(), 0, 1))
    sums = np.arange(12.0).reshape(2, 6)[:1, :3]
    assert np.array_equal(cmsd_partial(sums, 0, 1), np.zeros((1, 3, 3)))


GOOD_POS = np.zeros((4, 2, 3))
GOOD_SUMS = np.zeros((4, 3))


@pytest.mark.parametrize("start,stop", [(-1, 3), (0, -1), (-1, -1), (3, 2), (-5, -7),
                                        (2 ** 63 - 1, 0)])
def test_invalid_lag_range(start, stop):
    with pytest.raises(ValueError) as e:
        cmsd_tensor(GOOD_POS, start, stop)
    assert str(e.value) == "invalid lag range"


@pytest.mark.parametrize("start,stop,rows", [(0, 9, 4), (0, 2 ** 63 - 1, 4), (2, 4, 2), (4, 4, 0),
                                             (9, 9, 0), (2 ** 63 - 1, 2 ** 63 - 1, 0), (0, 1, 1)])
def test_lag_range_is_clamped_to_the_frames(start, stop, rows):
    assert cmsd_tensor(GOOD_POS, start, stop).shape == (rows, 3, 3)


@pytest.mark.parametrize("start,stop", [(-1, 3), (0, -1), (3, 2), (0, 5), (5, 5), (4, 9),
                                        (0, 2 ** 63 - 1), (-2 ** 63, 0)])
def test_invalid_t1_range(start, stop):
    with pytest.raises(ValueError) as e:
        cmsd_partial(GOOD_SUMS, start, stop)
    assert str(e.value) == "invalid t1 range"


def test_t1_range_bounds_accepted():
    sums = position_sums(4, np.float64, seed=12)
    assert cmsd_partial(sums, 0, 4).shape == (4, 3, 3)
    assert cmsd_partial(sums, 0, 0).shape == (0, 3, 3)
    assert not cmsd_partial(sums, 4, 4).any() and cmsd_partial(sums, 4, 4).shape == (4, 3, 3)
    assert not cmsd_partial(sums, 0, 1).any() and cmsd_partial(sums, 0, 1).shape == (1, 3, 3)


# --- the Python face ----------------------------------------------------------------------

INT = "typing.SupportsInt | typing.SupportsIndex"


def test_docstrings_and_signatures():
    assert colldisp_core.__doc__ == "Collective MSD tensor kernels"
    assert [n for n in dir(colldisp_core) if not n.startswith("_")] == [
        "cmsd_t1_partial_sumpos", "cmsd_tensor"]
    for fn, args, text in [
        (cmsd_tensor, ("pos", "start_lag", "stop_lag"),
         "Compute cMSD tensor curve for lags in [start_lag, stop_lag). Returns (n_lag,3,3) float64."),
        (cmsd_partial, ("sum_pos", "start_t1", "stop_t1"),
         "Compute partial numerator sums over a slice of t1 for cMSD, given precomputed sum_pos "
         "(T,3). Returns (stop_t1,3,3) float64."),
    ]:
        head = (f"{fn.__name__}({args[0]}: numpy.ndarray, {args[1]}: {INT}, {args[2]}: {INT})"
                " -> numpy.typing.NDArray[numpy.float64]")
        assert fn.__doc__ == f"{head}\n\n{text}\n"


def test_keywords_and_integer_likes():
    pos = trajectory(5, 2, np.float64)
    sums = pos.sum(axis=1)
    want = cmsd_partial(sums, 0, 3)
    assert np.array_equal(cmsd_partial(sum_pos=sums, start_t1=0, stop_t1=3), want)
    assert np.array_equal(cmsd_partial(sums, stop_t1=3, start_t1=0), want)
    assert np.array_equal(cmsd_partial(sums, np.int64(0), np.uint8(3)), want)
    assert np.array_equal(cmsd_tensor(pos=pos, start_lag=np.int16(1), stop_lag=True + 2),
                          cmsd_tensor(pos, 1, 3))
    ro = pos.copy()
    ro.flags.writeable = False
    ro_sums = sums.copy()
    ro_sums.flags.writeable = False
    assert np.array_equal(cmsd_tensor(ro, 0, 5), cmsd_tensor(pos, 0, 5))
    assert np.array_equal(cmsd_partial(ro_sums, 0, 3), want)


class Positions(np.ndarray):
    pass


def test_ndarray_subclass_accepted():
    pos = trajectory(4, 2, np.float64)
    assert np.array_equal(cmsd_tensor(pos.view(Positions), 0, 4), cmsd_tensor(pos, 0, 4))
    sums = pos.sum(axis=1)
    assert np.array_equal(cmsd_partial(sums.view(Positions), 0, 4), cmsd_partial(sums, 0, 4))


@pytest.mark.parametrize("call", [
    lambda: cmsd_tensor(GOOD_POS, 1.0, 3),
    lambda: cmsd_tensor(GOOD_POS, 0, 3.0),
    lambda: cmsd_tensor(GOOD_POS.tolist(), 0, 3),
    lambda: cmsd_tensor(memoryview(GOOD_POS), 0, 3),
    lambda: cmsd_tensor(GOOD_POS, 0),
    lambda: cmsd_tensor(GOOD_POS, 0, 2 ** 63),
    lambda: cmsd_tensor(GOOD_POS, -2 ** 63 - 1, 0),
    lambda: cmsd_tensor(sum_pos=GOOD_POS, start_lag=0, stop_lag=2),
    lambda: cmsd_partial(pos=GOOD_SUMS, start_t1=0, stop_t1=3),
    lambda: cmsd_partial(GOOD_SUMS, start_t1=0),
    lambda: cmsd_partial(GOOD_SUMS, 0, 2, 3),
    lambda: cmsd_partial(GOOD_SUMS, 0, np.float64(2.0)),
    lambda: cmsd_partial(GOOD_SUMS.tolist(), 0, 2),
])
def test_argument_conversion_errors(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


# --- bad input never crashes --------------------------------------------------------------

element_types = st.one_of(
    st.sampled_from([np.float32, np.float64, np.dtype("<f4"), np.dtype("=f8")]),
    st.sampled_from([np.int32, np.int64, np.float16, np.dtype(">f8"), np.uint8, np.complex64,
                     np.bool_, np.longdouble]))
small = st.integers(-2, 8)
bounds = st.one_of(small, small, small, st.integers(-2 ** 63, 2 ** 63 - 1))


@st.composite
def layouts(draw, valid_shape):
    """Arrays of any element type, shape and layout; many of them close to the valid shape, so
    that every test of the array and the ranges and the arithmetic behind them get reached."""
    dtype = draw(element_types)
    valid = st.tuples(*[st.integers(1, 5)] * (len(valid_shape) - 1), st.just(3))
    near = st.tuples(*[st.integers(0, 5)] * (len(valid_shape) - 1), st.integers(2, 4))
    shape = draw(st.one_of(valid, valid, near,
                           hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=5)))
    kind = draw(st.sampled_from(["plain", "plain", "transposed", "reversed", "strided", "fortran",
                                 "readonly", "misaligned"]))
    if kind == "strided" and shape:
        # A valid-looking shape taken with a step of 2 from a larger array.
        axis = draw(st.integers(0, len(shape) - 1))
        big = list(shape)
        big[axis] *= 2
        arr = draw(hnp.arrays(dtype, tuple(big)))
        return arr[(slice(None),) * axis + (slice(None, None, 2),)]
    arr = draw(hnp.arrays(dtype, shape))
    if kind == "transposed" and arr.ndim >= 2:
        arr = arr.T
    elif kind == "reversed" and arr.ndim >= 1:
        arr = arr[::-1]
    elif kind == "fortran":
        arr = np.asfortranarray(arr)
    elif kind == "readonly":
        arr.flags.writeable = False
    elif kind == "misaligned":
        arr = misaligned(arr)
    return arr


@given(pos=layouts((1, 1, 3)), a=bounds, b=bounds)
def test_cmsd_tensor_bad_input(pos, a, b):
    try:
        out = cmsd_tensor(pos, a, b)
    except ValueError as e:
        assert str(e) in POS_MESSAGES
    else:
        assert_same_values(out, ref.cmsd_tensor(pos, a, b))


@given(sum_pos=layouts((1, 3)), a=bounds, b=bounds)
def test_cmsd_t1_partial_sumpos_bad_input(sum_pos, a, b):
    try:
        out = cmsd_partial(sum_pos, a, b)
    except ValueError as e:
        assert str(e) in SUM_MESSAGES
    else:
        assert_same_values(out, ref.cmsd_t1_partial_sumpos(sum_pos, a, b))


@st.composite
def float_arrays(draw, shapes):
    dtype = draw(st.sampled_from(DTYPES))
    elements = st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True,
                         width=np.dtype(dtype).itemsize * 8)
    return draw(hnp.arrays(dtype, draw(shapes), elements=elements))


@given(pos=float_arrays(st.tuples(st.integers(1, 6), st.integers(1, 4), st.just(3))),
       a=small, b=small)
def test_cmsd_tensor_any_values(pos, a, b):
    # Huge, tiny, infinite and NaN coordinates are summed like any others: no error, the
    # reference's bits.
    try:
        out = cmsd_tensor(pos, a, b)
    except ValueError as e:
        assert str(e) == "invalid lag range" and (a < 0 or b < 0 or a > b)
    else:
        assert_same_values(out, ref.cmsd_tensor(pos, a, b))


@given(sum_pos=float_arrays(st.tuples(st.integers(1, 8), st.just(3))), a=small, b=small)
def test_cmsd_t1_partial_sumpos_any_values(sum_pos, a, b):
    try:
        out = cmsd_partial(sum_pos, a, b)
    except ValueError as e:
        assert str(e) == "invalid t1 range" and (a < 0 or a > b or b > sum_pos.shape[0])
    else:
        assert_same_values(out, ref.cmsd_t1_partial_sumpos(sum_pos, a, b))


# --- threads ------------------------------------------------------------------------------

def test_threads_give_serial_results():
    pos = trajectory(400, 200, np.float64, seed=11)
    pos32 = pos.astype(np.float32)
    sums = pos.sum(axis=1)
    jobs = [(cmsd_tensor, pos, 0, 400), (cmsd_partial, sums, 100, 400),
            (cmsd_tensor, pos32, 7, 300), (cmsd_partial, sums.astype(np.float32), 0, 399)]
    serial = [fn(p, a, b) for fn, p, a, b in jobs]
    results = run_together(jobs, repeats=4)
    for got, want in zip(results, serial):
        assert len(got) == 4
        for g in got:
            assert_bitwise(g, want)

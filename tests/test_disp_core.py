import numpy as np
import pytest
from hypothesis import given, strategies as st
from hypothesis.extra import numpy as hnp

from buffers import answering, exported, little_endian, misaligned, needs_buffer_hook
from concurrency import run_together
from reference import disp_core_ref as ref
from tovanel_core import disp_core

DTYPES = [np.float32, np.float64]
DTYPE_MSG = "pos dtype must be float32 or float64"


def trajectory(T, N, dtype, seed=0):
    """Positions whose magnitudes span many decades, so that any change in the order of a sum
    shows in the last bits."""
    rng = np.random.default_rng(seed)
    scale = 10.0 ** rng.uniform(-3, 3, size=(T, N, 3))
    return (rng.normal(size=(T, N, 3)) * scale).astype(dtype)


def as_rows(result):
    return np.asarray(result, dtype=np.float64).reshape(-1, 9)


def assert_bitwise(got, want_rows):
    want = np.array(want_rows, dtype=np.float64).reshape(-1, 9)
    got = as_rows(got)
    assert got.shape == want.shape
    assert np.array_equal(got.view(np.int64), want.view(np.int64))


# --- bitwise equality with the pure-Python reference -------------------------------------

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("T,N,start,stop", [
    (11, 5, 0, 11),     # every lag, lag 0 included: blocks of lags and their short tails
    (11, 5, 1, 4),
    (13, 7, 3, 10),
    (9, 1, 0, 100),     # stop far beyond T, one particle
    (6, 2, 5, 6),       # the single longest lag
    (8, 3, 4, 4),       # empty range
    (8, 3, 8, 20),      # start at T: empty
    (1, 4, 0, 1),       # one frame: one zero row
])
def test_msd_tensor_matches_reference(dtype, T, N, start, stop):
    pos = trajectory(T, N, dtype, seed=T * 31 + N)
    got = disp_core.msd_tensor(pos, start, stop)
    assert got.dtype == np.float64 and got.flags.c_contiguous
    assert_bitwise(got, ref.msd_tensor(pos.astype(np.float64).tolist(), start, stop))
    assert got.shape == (max(0, min(stop, T) - start), 3, 3)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("T,N,start,stop", [
    (11, 5, 0, 11),     # stop_t1 = T
    (11, 6, 3, 9),
    (10, 1, 7, 10),
    (9, 4, 0, 0),
    (9, 4, 4, 4),       # empty slice: four zero rows
    (9, 4, 0, 1),       # only t1 = 0: no pair
    (2, 3, 1, 2),
])
def test_msd_t1_partial_matches_reference(dtype, T, N, start, stop):
    pos = trajectory(T, N, dtype, seed=T * 17 + N)
    got = disp_core.msd_t1_partial(pos, start, stop)
    assert got.shape == (stop, 3, 3) and got.dtype == np.float64
    assert_bitwise(got, ref.msd_t1_partial(pos.astype(np.float64).tolist(), start, stop))


def test_float32_equals_its_float64_widening():
    pos = trajectory(10, 6, np.float32, seed=3)
    wide = pos.astype(np.float64)
    for fn, a, b in [(disp_core.msd_tensor, 0, 10), (disp_core.msd_t1_partial, 2, 10)]:
        assert np.array_equal(fn(pos, a, b).view(np.int64), fn(wide, a, b).view(np.int64))


# --- worked examples ----------------------------------------------------------------------

def test_one_particle_moved_once():
    pos = np.zeros((2, 1, 3))
    pos[1, 0] = (1.0, 2.0, 3.0)
    row1 = [1, 2, 3, 2, 4, 6, 3, 6, 9]
    for got in (disp_core.msd_tensor(pos, 0, 5), disp_core.msd_t1_partial(pos, 0, 2)):
        assert got.shape == (2, 3, 3)
        assert as_rows(got).tolist() == [[0.0] * 9, row1]


def test_three_frames_and_additive_slices():
    pos = np.zeros((3, 1, 3))
    pos[:, 0, 0] = (0.0, 1.0, 3.0)
    assert disp_core.msd_tensor(pos, 1, 3)[:, 0, 0].tolist() == [2.5, 9.0]
    whole = disp_core.msd_t1_partial(pos, 0, 3)
    first = disp_core.msd_t1_partial(pos, 0, 2)
    last = disp_core.msd_t1_partial(pos, 2, 3)
    assert whole[:, 0, 0].tolist() == [0.0, 5.0, 9.0]
    assert first[:, 0, 0].tolist() == [0.0, 1.0]
    assert last[:, 0, 0].tolist() == [0.0, 4.0, 9.0]
    summed = last.copy()
    summed[:2] += first
    assert np.array_equal(summed, whole)


def test_slices_add_up_to_the_whole_range():
    pos = trajectory(12, 4, np.float64, seed=5)
    whole = disp_core.msd_t1_partial(pos, 0, 12)
    summed = np.zeros_like(whole)
    for a, b in [(0, 3), (3, 8), (8, 12)]:
        summed[:b] += disp_core.msd_t1_partial(pos, a, b)
    np.testing.assert_allclose(summed, whole, rtol=1e-12, atol=0)
    # The normalised curve is the full-range raw sum divided by (T - L) * N.
    lags = np.arange(1, 12)
    curve = disp_core.msd_tensor(pos, 1, 12)
    np.testing.assert_allclose(curve, whole[1:] / ((12 - lags) * 4.0)[:, None, None], rtol=1e-12)


def test_tensor_is_symmetric_and_lag_zero_row_is_zero():
    pos = trajectory(7, 3, np.float64, seed=9)
    for got in (disp_core.msd_tensor(pos, 0, 7), disp_core.msd_t1_partial(pos, 0, 7)):
        assert np.array_equal(got, np.transpose(got, (0, 2, 1)))
        assert not got[0].any()


# --- messages and order of checks ---------------------------------------------------------

GOOD = np.zeros((4, 2, 3))


@pytest.mark.parametrize("pos,msg", [
    (np.zeros((4, 2, 3), dtype=np.int64), DTYPE_MSG),
    (np.zeros(5, dtype=np.int32), DTYPE_MSG),             # element type before shape
    (np.zeros((4, 2, 3), dtype=np.float16), DTYPE_MSG),
    (np.zeros((4, 2, 3), dtype=np.complex128), DTYPE_MSG),
    (np.zeros((4, 2, 3), dtype=np.bool_), DTYPE_MSG),
    (np.zeros((4, 2, 3), dtype=">f8"), DTYPE_MSG),        # byte-order prefix refused
    (np.zeros((4, 2, 3), dtype=">f4"), DTYPE_MSG),
    (misaligned(np.zeros((4, 2, 3), np.float16)), DTYPE_MSG),    # "=e"
    (misaligned(np.zeros((4, 2, 4))), "pos.shape[2] must be 3"),  # "=d" passes the element test
    (misaligned(np.zeros((4, 0, 3), np.float32)), "pos has empty dimensions"),
    (misaligned(np.zeros((4, 2, 3))).transpose(1, 0, 2),
     "pos must be C-contiguous with shape (T,N,3)"),
    (np.zeros((4, 6)), "pos must be a 3D array (T,N,3)"),
    (np.zeros((2, 4, 2, 3)), "pos must be a 3D array (T,N,3)"),
    (np.zeros((4, 2, 4)), "pos.shape[2] must be 3"),
    (np.zeros((0, 2, 3)), "pos has empty dimensions"),
    (np.zeros((4, 0, 3), dtype=np.float32), "pos has empty dimensions"),
    (np.asfortranarray(np.zeros((4, 2, 3))), "pos must be C-contiguous with shape (T,N,3)"),
    (np.zeros((4, 4, 3))[:, ::2], "pos must be C-contiguous with shape (T,N,3)"),
    (np.zeros((4, 2, 3))[::-1], "pos must be C-contiguous with shape (T,N,3)"),
    (np.zeros((4, 1, 3), dtype=np.float32)[::2], "pos must be C-contiguous with shape (T,N,3)"),
])
@pytest.mark.parametrize("fn", [disp_core.msd_tensor, disp_core.msd_t1_partial])
def test_position_errors(fn, pos, msg):
    # A bad range alongside: the position test wins.
    with pytest.raises(ValueError) as e:
        fn(pos, -1, 3)
    assert str(e.value) == msg
    with pytest.raises(ValueError) as e:
        fn(pos, 0, 1)
    assert str(e.value) == msg


def test_views_whose_layout_is_c_order_are_read_correctly():
    # Views that differ from C order only along extents of 1 are exported by NumPy with C-order
    # strides; they hold the data in C order and give the same result as their copy.
    base = trajectory(3, 2, np.float64, seed=1)
    for view in (base[:1, :1], base[:1].transpose(1, 0, 2), base[::2][:1]):
        assert view.flags.c_contiguous
        for fn in (disp_core.msd_tensor, disp_core.msd_t1_partial):
            n = view.shape[0]
            assert np.array_equal(fn(view, 0, n), fn(view.copy(), 0, n))


@pytest.mark.parametrize("fn", [disp_core.msd_tensor, disp_core.msd_t1_partial])
def test_failed_buffer_request_passes_numpy_error_through(fn):
    with pytest.raises(ValueError, match="cannot include dtype 'M' in a buffer"):
        fn(np.zeros((4, 2, 3), dtype="M8[s]"), -1, 3)


# --- buffers as other processes and other exporters hand them over ------------------------

CALLS = [(disp_core.msd_tensor, 0, 9), (disp_core.msd_t1_partial, 2, 9)]


@pytest.mark.parametrize("offset", [1, 4, 6])
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("fn,a,b", CALLS)
def test_misaligned_array_gives_the_result_of_its_aligned_copy(fn, a, b, dtype, offset):
    # Addresses 1, 4 and 6 mod 8, as a Dask worker receives arrays; NumPy exports "=d" / "=f".
    pos = trajectory(9, 5, dtype, seed=offset)
    assert_bitwise(fn(misaligned(pos, offset), a, b), as_rows(fn(pos, a, b)))


@needs_buffer_hook
@pytest.mark.parametrize("later", ["shorter", "other values", "float32"])
@pytest.mark.parametrize("fn,a,b", [(disp_core.msd_tensor, 0, 2), (disp_core.msd_t1_partial, 998, 1000)])
def test_the_buffer_checked_is_the_buffer_read(fn, a, b, later):
    # The exporter answers its first request with a valid float64 array and every later one with
    # something else: 4 bytes too short for 8-byte items, other values, or float32 items.
    T, N = 1000, 10
    first = trajectory(T, N, np.float64, seed=4)
    shorter = np.ndarray((T, N, 3), np.float32, np.zeros(24 * T * N - 4, np.uint8),
                         strides=(24 * N, 24, 8))
    answer = {"shorter": shorter, "other values": first * 2.0, "float32": first.astype(np.float32)}
    got = fn(answering(first, answer[later]), a, b)
    assert_bitwise(got, as_rows(fn(first, a, b)))


@needs_buffer_hook
@pytest.mark.parametrize("fmt,offset", [("d", 1), ("d", 4), ("@d", 0), ("@d", 6),
                                        ("f", 1), ("f", 2), ("@f", 0), ("@f", 3)])
@pytest.mark.parametrize("fn,a,b", CALLS)
def test_exported_native_formats_are_read_at_any_address(fn, a, b, fmt, offset):
    # "@" names the native type as the bare character does; and a bare "d" or "f" may describe
    # memory at any address.
    pos = trajectory(9, 5, np.float64 if fmt.endswith("d") else np.float32, seed=7)
    got = fn(answering(exported(pos, fmt, offset)), a, b)
    assert_bitwise(got, as_rows(fn(pos, a, b)))


@needs_buffer_hook
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("fn", [disp_core.msd_tensor, disp_core.msd_t1_partial])
def test_explicit_little_endian_format_is_refused(fn, dtype):
    with pytest.raises(ValueError) as e:
        fn(answering(little_endian(trajectory(4, 2, dtype))), 0, 3)
    assert str(e.value) == DTYPE_MSG


@pytest.mark.parametrize("start,stop", [(-1, 3), (0, -1), (-1, -1), (3, 2), (-5, -7)])
def test_invalid_lag_range(start, stop):
    with pytest.raises(ValueError) as e:
        disp_core.msd_tensor(GOOD, start, stop)
    assert str(e.value) == "invalid lag range"


@pytest.mark.parametrize("start,stop", [(-1, 3), (0, -1), (3, 2), (0, 5), (5, 5), (4, 9)])
def test_invalid_t1_range(start, stop):
    with pytest.raises(ValueError) as e:
        disp_core.msd_t1_partial(GOOD, start, stop)
    assert str(e.value) == "invalid t1 range"


def test_t1_range_bounds_accepted():
    assert disp_core.msd_t1_partial(GOOD, 4, 4).shape == (4, 3, 3)
    assert disp_core.msd_t1_partial(GOOD, 0, 4).shape == (4, 3, 3)
    assert disp_core.msd_t1_partial(GOOD, 0, 0).shape == (0, 3, 3)


# --- the Python face ----------------------------------------------------------------------

def test_docstrings_and_signatures():
    assert disp_core.__doc__ == "MSD tensor kernels"
    for fn, args, text in [
        (disp_core.msd_tensor, ("pos", "start_lag", "stop_lag"),
         "Compute MSD tensor curve for lags in [start_lag, stop_lag). Returns (n_lag,3,3) float64."),
        (disp_core.msd_t1_partial, ("pos", "start_t1", "stop_t1"),
         "Compute partial numerator sums over a slice of t1. Returns (stop_t1,3,3) float64."),
    ]:
        head, _, rest = fn.__doc__.partition("\n")
        assert head.startswith(f"{fn.__name__}(pos: numpy.ndarray, {args[1]}: ")
        assert f", {args[2]}: " in head
        assert head.endswith(") -> numpy.typing.NDArray[numpy.float64]")
        assert text in rest
    names = [n for n in dir(disp_core) if not n.startswith("_")]
    assert names == ["msd_t1_partial", "msd_tensor"]


def test_keywords_and_integer_likes():
    pos = trajectory(5, 2, np.float64)
    want = disp_core.msd_t1_partial(pos, 0, 2)
    assert np.array_equal(disp_core.msd_t1_partial(pos=pos, start_t1=0, stop_t1=2), want)
    assert np.array_equal(disp_core.msd_t1_partial(pos, stop_t1=2, start_t1=0), want)
    assert np.array_equal(disp_core.msd_t1_partial(pos, np.int64(0), np.int32(2)), want)
    assert np.array_equal(disp_core.msd_tensor(pos=pos, start_lag=np.int16(1), stop_lag=3),
                          disp_core.msd_tensor(pos, 1, 3))
    ro = pos.copy()
    ro.flags.writeable = False
    assert np.array_equal(disp_core.msd_t1_partial(ro, 0, 2), want)


class Positions(np.ndarray):
    pass


def test_ndarray_subclass_accepted():
    pos = trajectory(4, 2, np.float64)
    assert np.array_equal(disp_core.msd_tensor(pos.view(Positions), 0, 4), disp_core.msd_tensor(pos, 0, 4))


@pytest.mark.parametrize("call", [
    lambda p: disp_core.msd_tensor(p, 1.0, 3),
    lambda p: disp_core.msd_tensor(p, 0, 3.0),
    lambda p: disp_core.msd_tensor(p.tolist(), 0, 3),
    lambda p: disp_core.msd_tensor(p, 0),
    lambda p: disp_core.msd_t1_partial(p, start_t1=0),
    lambda p: disp_core.msd_t1_partial(p, 0, 2, 3),
    lambda p: disp_core.msd_t1_partial(pos=p, start_lag=0, stop_lag=2),
    lambda p: disp_core.msd_tensor(p, 0, 2 ** 63),
    lambda p: disp_core.msd_tensor(p, -2 ** 63 - 1, 0),
    lambda p: disp_core.msd_tensor(memoryview(p), 0, 3),
])
def test_argument_conversion_errors(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(GOOD)


def test_extreme_ranges():
    assert disp_core.msd_tensor(GOOD, 0, 2 ** 63 - 1).shape == (4, 3, 3)
    assert disp_core.msd_tensor(GOOD, 2 ** 63 - 1, 2 ** 63 - 1).shape == (0, 3, 3)
    with pytest.raises(ValueError, match="^invalid t1 range$"):
        disp_core.msd_t1_partial(GOOD, 0, 2 ** 63 - 1)


# --- bad input never crashes --------------------------------------------------------------

element_types = st.sampled_from([np.float32, np.float64, np.int32, np.int64, np.float16,
                                 np.dtype(">f8"), np.uint8, np.complex64, np.bool_])
bounds = st.one_of(st.integers(-3, 12), st.integers(-2 ** 63, 2 ** 63 - 1))


@st.composite
def layouts(draw):
    dtype = draw(element_types)
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=5))
    arr = draw(hnp.arrays(dtype, shape))
    kind = draw(st.sampled_from(["plain", "transposed", "reversed", "sliced", "misaligned"]))
    if kind == "misaligned":
        arr = misaligned(arr)
    elif arr.ndim >= 2 and kind == "transposed":
        arr = arr.T
    elif arr.ndim >= 1 and kind == "reversed":
        arr = arr[::-1]
    elif arr.ndim >= 1 and kind == "sliced":
        arr = arr[::2]
    return arr


@given(pos=layouts(), a=bounds, b=bounds, which=st.booleans())
def test_bad_input_raises_only_documented_errors(pos, a, b, which):
    fn = disp_core.msd_tensor if which else disp_core.msd_t1_partial
    try:
        out = fn(pos, a, b)
    except ValueError as e:
        assert str(e) in {DTYPE_MSG, "pos must be a 3D array (T,N,3)", "pos.shape[2] must be 3",
                          "pos has empty dimensions", "pos must be C-contiguous with shape (T,N,3)",
                          "invalid lag range", "invalid t1 range"}
    else:
        assert out.dtype == np.float64 and out.ndim == 3 and out.shape[1:] == (3, 3)
        T = pos.shape[0]
        assert out.shape[0] == (max(0, min(b, T) - a) if which else b)


# --- threads ------------------------------------------------------------------------------

def test_threads_give_serial_results():
    pos = trajectory(120, 300, np.float64, seed=11)
    pos32 = pos.astype(np.float32)
    jobs = [(disp_core.msd_tensor, pos, 0, 60), (disp_core.msd_t1_partial, pos, 60, 120),
            (disp_core.msd_tensor, pos32, 5, 120), (disp_core.msd_t1_partial, pos32, 0, 90)]
    serial = [fn(p, a, b) for fn, p, a, b in jobs]
    results = run_together(jobs, repeats=3)
    for runs, want in zip(results, serial):
        assert len(runs) == 3
        for got in runs:
            assert np.array_equal(got.view(np.int64), want.view(np.int64))

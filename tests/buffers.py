"""Arrays as they reach the modules from elsewhere, and buffer exporters that answer for themselves.

A worker of a distributed scheduler receives every array pickled, its data zero-copy at whatever
address the network frame put it: NumPy then exports a misaligned array with the prefix "="
("=d", "=f", "=q", "=i"), and the unpickled array carries a new, equal dtype descriptor.

On Python 3.12 an ndarray subclass may answer buffer requests itself (`__buffer__`) with any
memory, layout and format string; `needs_buffer_hook` skips the tests that use this on 3.10.
"""

import ctypes
import pickle
import sys

import numpy as np
import pytest

needs_buffer_hook = pytest.mark.skipif(sys.version_info < (3, 12),
                                       reason="__buffer__ of Python classes needs 3.12")


def _address(buf):
    return np.frombuffer(buf, np.uint8).ctypes.data


def misaligned(x, offset=1):
    """A copy of `x` (C order, same dtype object) whose data start `offset` bytes past an aligned
    address: np.frombuffer of a bytearray, reshaped."""
    raw = bytearray(x.nbytes + offset)
    raw[offset:] = np.ascontiguousarray(x).tobytes()
    out = np.frombuffer(raw, dtype=x.dtype, offset=offset, count=x.size).reshape(x.shape)
    assert out.dtype is x.dtype
    # NumPy counts an empty array as aligned wherever it starts.
    assert out.flags.aligned == (out.size == 0 or (_address(raw) + offset) % x.dtype.alignment == 0)
    return out


def pickled(x):
    """`x` through pickle: equal values and an equal dtype, but a descriptor of its own."""
    out = pickle.loads(pickle.dumps(x))
    assert out.dtype == x.dtype
    return out


def exported(x, fmt, offset=0):
    """A memoryview of a copy of the values of `x`, with the shape of `x` and the format string
    `fmt` (a native character, optionally prefixed with "@"), at `offset` bytes past an aligned
    address."""
    raw = bytearray(x.nbytes + offset)
    raw[offset:] = np.ascontiguousarray(x).tobytes()
    view = memoryview(raw)[offset:].cast(fmt, x.shape)
    assert view.format == fmt and (_address(raw) + offset) % 8 == offset % 8
    return view


def little_endian(x):
    """A one-dimensional buffer of the values of `x` (float32, float64, int32 or int64) with an
    explicit little-endian format ("<f", "<d", "<i", "<q"), as ctypes exports it."""
    ctype = {"f4": ctypes.c_float, "f8": ctypes.c_double,
             "i4": ctypes.c_int32, "i8": ctypes.c_int64}[x.dtype.str[1:]]
    out = (ctype * x.size).from_buffer_copy(np.ascontiguousarray(x).tobytes())
    assert memoryview(out).format[0] == "<" and memoryview(out).itemsize == x.dtype.itemsize
    return out


def answering(*answers):
    """An ndarray whose n-th buffer request is answered with a memoryview of answers[n]; the last
    answer serves every later request."""
    class Exporter(np.ndarray):
        requests = 0

        def __buffer__(self, flags):
            n = type(self).requests
            type(self).requests += 1
            return memoryview(answers[min(n, len(answers) - 1)])

    return np.zeros(1).view(Exporter)

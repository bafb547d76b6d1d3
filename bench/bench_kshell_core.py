"""Benchmark of kshell_core: cost per sin/cos pair against the bare C runtime calls and NumPy.

2000 particles in each set, 50 frames, 2000 integer wave vectors in 40 shells; static shells
and per-frame cells, with `same` set and unset. Each particle of a (frame, wave vector) costs
one sin and one cos, so the bare cost of those two calls, timed here on the same phases, is the
floor. The C runtime's sin and cos are timed in a small C loop built with the project's compiler
and flags, once as two separate calls and once as the compiler emits them when it sees both
(one combined sincos call, which gives the same bits).

    python bench/bench_kshell_core.py [--quick]
"""

import ctypes
import math
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from tovanel_core import kshell_core

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from reference import kshell_core_ref as ref  # noqa: E402

TWO_PI = 6.283185307179586
QUICK = "--quick" in sys.argv
T, N, NK, NBINS = (10, 1000, 1000, 40) if QUICK else (50, 2000, 2000, 40)
BOX = 12.0

FLOOR_SRC = r"""
#include <math.h>
/* Sum of sin and cos over n phases, reps times over. */
double run(const double* phi, long n, long reps)
{
    double acc = 0.0;
    for (long r = 0; r < reps; ++r)
        for (long i = 0; i < n; ++i) {
            acc += cos(phi[i]);
            acc += sin(phi[i]);
        }
    return acc;
}
"""


def build_floor(tmp, extra):
    cxx = os.environ.get("CC") or shutil.which("gcc") or shutil.which("cc")
    if not cxx:
        return None
    src = pathlib.Path(tmp) / "floor.c"
    src.write_text(FLOOR_SRC)
    lib = pathlib.Path(tmp) / f"floor{len(extra)}.so"
    cmd = [cxx, "-O3", "-ffp-contract=off", "-fPIC", "-shared", *extra, str(src), "-o", str(lib),
           "-lm"]
    if subprocess.run(cmd, capture_output=True).returncode != 0:
        return None
    fn = ctypes.CDLL(str(lib)).run
    fn.restype = ctypes.c_double
    fn.argtypes = [ctypes.c_void_p, ctypes.c_long, ctypes.c_long]
    return fn


def floor_ns(fn, phases):
    phases = np.ascontiguousarray(phases, dtype=np.float64)
    reps = max(1, int(4e7 // phases.size))
    best = math.inf
    for _ in range(3):
        t0 = time.perf_counter()
        fn(phases.ctypes.data, phases.size, reps)
        best = min(best, time.perf_counter() - t0)
    return best / (phases.size * reps) * 1e9


def wave_vectors():
    """The NK shortest non-zero integer triples, shells of equal width in |n|."""
    r = 9
    g = np.arange(-r, r + 1)
    n = np.stack(np.meshgrid(g, g, g, indexing="ij"), axis=-1).reshape(-1, 3)
    length = np.sqrt((n.astype(np.float64) ** 2).sum(axis=1))
    order = np.argsort(length, kind="stable")
    order = order[length[order] > 0][:NK]
    n, length = n[order].astype(np.int32), length[order]
    width = length[-1] * (1 + 1e-9) / NBINS
    return n, np.floor(length / width).astype(np.int32), width


def numpy_ssf(posA, posB, n, same, shells=None, cells=None, dk=None, k_max=None):
    """The same sums with NumPy: phases by matrix product, sin and cos by ufunc, frame by frame."""
    ssf = np.zeros(NBINS)
    counts = np.zeros(NBINS, dtype=np.int64)
    q = n.astype(np.float64) * TWO_PI
    for t in range(posA.shape[0]):
        if cells is None:
            keep, sid = slice(None), shells
        else:
            G = np.linalg.inv(cells[t].T) * TWO_PI
            kk = np.sqrt(((n @ G) ** 2).sum(axis=1))
            x = kk / dk
            ok = (kk > 0) & (kk <= k_max) & (x < NBINS)
            keep, sid = ok, np.floor(x[ok]).astype(np.int64)
        phA = posA[t].astype(np.float64) @ q[keep].T
        cA, sA = np.cos(phA).sum(axis=0), np.sin(phA).sum(axis=0)
        if same:
            S = (sA * sA + cA * cA) / posA.shape[1]
        else:
            phB = posB[t].astype(np.float64) @ q[keep].T
            cB, sB = np.cos(phB).sum(axis=0), np.sin(phB).sum(axis=0)
            S = (sA * sB + cA * cB) / math.sqrt(posA.shape[1] * posB.shape[1])
        np.add.at(ssf, sid, S)
        np.add.at(counts, sid, 1)
    return ssf, counts


def timed(fn, repeats=1):
    best, out = math.inf, None
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def check_against_reference(rng):
    """A small case of both kernels, bitwise against the pure-Python reference."""
    a, b = rng.random((2, 40, 3)), rng.random((2, 30, 3))
    n = rng.integers(-3, 4, size=(25, 3)).astype(np.int32)
    sid = rng.integers(0, 5, size=25).astype(np.int32)
    cell = np.eye(3) * 5.0 + rng.uniform(-0.3, 0.3, size=(2, 3, 3))
    ok = True
    for same in (True, False):
        got = kshell_core.ssf_shell_static(a, b, n, sid, same, 0, 2, 5)
        want = ref.ssf_shell_static(a.tolist(), b.tolist(), n.tolist(), sid.tolist(), same, 0, 2, 5)
        ok &= np.array_equal(got[0].view(np.int64), np.array(want[0]).view(np.int64))
        got = kshell_core.ssf_shell_varcell(a, b, cell, n, 0.0, 5.0, 0.5, same, 0, 2, 12)
        want = ref.ssf_shell_varcell(a.tolist(), b.tolist(), cell.tolist(), n.tolist(), 0.0, 5.0,
                                     0.5, same, 0, 2, 12)
        ok &= np.array_equal(got[0].view(np.int64), np.array(want[0]).view(np.int64))
    return ok


def main():
    rng = np.random.default_rng(7)
    posA = rng.random((T, N, 3))
    posB = rng.random((T, N, 3))
    n, shells, width = wave_vectors()
    # Cells: a cube of edge BOX breathing by 0.1 % from frame to frame; the window keeps every
    # wave vector and the shells hold 1/40 of the largest |k| each.
    scale = 1.0 + 1e-3 * np.sin(np.arange(T))
    cells = np.eye(3)[None] * (BOX * scale)[:, None, None]
    k_top = TWO_PI * width * NBINS / (BOX * scale.min())
    dk, k_max = k_top * (1 + 1e-6) / NBINS, k_top * (1 + 1e-6)

    print(f"kshell_core: T = {T} frames, NA = NB = {N}, NK = {NK} wave vectors in {NBINS} shells")
    print(f"bitwise equal to the pure-Python reference on a small case: "
          f"{check_against_reference(rng)}")

    sample = (posA[0].astype(np.float64) @ (n[:: max(1, NK // 200)].astype(np.float64) * TWO_PI).T)
    with tempfile.TemporaryDirectory() as tmp:
        separate = build_floor(tmp, ["-fno-builtin"])
        combined = build_floor(tmp, [])
        floor_sep = floor_ns(separate, sample) if separate else math.nan
        floor_comb = floor_ns(combined, sample) if combined else math.nan
    print(f"floor on the same phases: separate sin + cos calls {floor_sep:.2f} ns per pair, "
          f"as compiled (one sincos call) {floor_comb:.2f} ns per pair")
    print()
    print(f"{'case':<22}{'time s':>8}{'pairs':>10}{'ns/pair':>9}{'/ sin+cos':>11}"
          f"{'/ sincos':>10}{'NumPy s':>9}{'vs NumPy':>10}")
    cases = []
    for same in (True, False):
        cases.append((f"static, same={same}", same,
                      lambda s=same: kshell_core.ssf_shell_static(posA, posB, n, shells, s, 0, T,
                                                                  NBINS),
                      lambda s=same: numpy_ssf(posA, posB, n, s, shells=shells)))
    for same in (True, False):
        cases.append((f"varcell, same={same}", same,
                      lambda s=same: kshell_core.ssf_shell_varcell(posA, posB, cells, n, 0.0, k_max,
                                                                   dk, s, 0, T, NBINS),
                      lambda s=same: numpy_ssf(posA, posB, n, s, cells=cells, dk=dk, k_max=k_max)))
    for name, same, run, run_np in cases:
        t_mod, (ssf, counts) = timed(run)
        t_np, (ssf_np, counts_np) = timed(run_np)
        assert np.array_equal(counts, counts_np), name
        assert np.allclose(ssf, ssf_np, rtol=1e-9, atol=1e-6 * np.abs(ssf).max()), name
        pairs = int(counts.sum()) * (N if same else 2 * N)
        ns = t_mod / pairs * 1e9
        print(f"{name:<22}{t_mod:8.2f}{pairs:10.2e}{ns:9.2f}{ns / floor_sep:11.2f}"
              f"{ns / floor_comb:10.2f}{t_np:9.2f}{t_np / t_mod:9.2f}x")


if __name__ == "__main__":
    main()

"""Tovanel core demo: one synthetic trajectory through every compiled kernel.

Particles diffuse freely (Brownian steps, seeded) in a periodic cubic box. The unwrapped
positions feed the MSD-type kernels; the fractional, wrapped positions feed the histogram and
structure-factor kernels. Each module's report lives in examples/demo_sections/<module>.py and
is run here in module order.
"""

import importlib.util
import pathlib
from dataclasses import dataclass

import numpy as np

MODULES = ["disp_core", "colldisp_core", "segdisp_core", "pairdist_core", "vanhove_core", "kshell_core"]


@dataclass
class Trajectory:
    pos: np.ndarray        # (T, N, 3) unwrapped Cartesian positions, float64
    frac: np.ndarray       # (T, N, 3) fractional positions wrapped into [0, 1)
    cell: np.ndarray       # (T, 3, 3) cell rows, constant here
    pbc: np.ndarray        # (T, 3) bool, all periodic
    vol: np.ndarray        # (T,) cell volume
    box: float             # box edge length
    dt: float              # time between frames
    D: float               # diffusion coefficient used by the simulation


def make_trajectory(T=400, N=200, box=12.0, D=0.05, dt=1.0, seed=20261215):
    rng = np.random.default_rng(seed)
    sigma = np.sqrt(2.0 * D * dt)  # per-component step of 3D Brownian motion
    start = rng.uniform(0.0, box, size=(1, N, 3))
    steps = rng.normal(0.0, sigma, size=(T - 1, N, 3))
    pos = np.concatenate([start, start + np.cumsum(steps, axis=0)], axis=0)
    cell = np.broadcast_to(np.eye(3) * box, (T, 3, 3)).copy()
    frac = np.mod(pos / box, 1.0)
    pbc = np.ones((T, 3), dtype=bool)
    vol = np.full(T, box ** 3)
    return Trajectory(pos, frac, cell, pbc, vol, box, dt, D)


def main():
    traj = make_trajectory()
    T, N, _ = traj.pos.shape
    print(f"Synthetic trajectory: T = {T} frames, N = {N} particles, box {traj.box}, "
          f"D = {traj.D}, dt = {traj.dt}")
    here = pathlib.Path(__file__).resolve().parent / "demo_sections"
    for name in MODULES:
        path = here / f"{name}.py"
        if not path.exists():
            continue
        spec = importlib.util.spec_from_file_location(f"demo_{name}", path)
        section = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(section)
        print(f"\n== {name}")
        section.report(traj)


if __name__ == "__main__":
    main()

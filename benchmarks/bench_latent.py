"""latent_kl_difference beside the same formula in chunked NumPy.

Both sides score --rows encoded rows against --rows original ones on the --dims most-used of 16
latent dimensions. The encoding is given (a stand-in synthesizer returns a fixed latent frame), so
only the mixture densities on the 500-point grid and the divergence are timed. The NumPy road
evaluates (2πv)^(-1/2)·exp(-(x - m)²/v) for blocks of grid points against all rows at once, so
its largest temporary is --chunk × rows values. The ratio is NumPy time over kit time.

Run by hand: python3 benchmarks/bench_latent.py [--rows N] [--dims N] [--chunk N] [--rounds N]
"""
import argparse
import os
import time
import warnings

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from quillane.insight.latent import latent_dimension_usage, latent_kl_difference  # noqa: E402

LATENT = 16


def encoding(rows, shift, seed):
    """Latent means and deviations as a trained encoder gives them: some dimensions carry the
    data (spread means, small deviations), the others are unused (means near 0, deviations near 1)."""
    rng = np.random.default_rng(seed)
    used = np.arange(LATENT) % 2 == 0
    means = rng.normal(shift, 1.0, (rows, LATENT)) * np.where(used, 1.0, 0.05)
    sds = np.where(used, rng.uniform(0.05, 0.3, (rows, LATENT)), rng.uniform(0.9, 1.0, (rows, LATENT)))
    return pd.DataFrame(np.hstack([means, sds]),
                        columns=[f"m_{i}" for i in range(LATENT)] + [f"s_{i}" for i in range(LATENT)])


class Encoded:
    def __init__(self, frame):
        self.frame = frame

    def _encode(self, df_encode):
        return self.frame


def numpy_kl(df_new, df_orig, num_dims, chunk):
    dims = latent_dimension_usage(df_orig, "mean")["dimension"].tolist()[-num_dims:][::-1]
    grid = -5 + 0.02 * np.arange(500)

    def mixture(frame, d):
        m = frame[f"m_{d}"].to_numpy()
        v = frame[f"s_{d}"].to_numpy() ** 2
        factor = (2 * np.pi * v) ** (-0.5)
        out = np.empty(grid.size)
        for lo in range(0, grid.size, chunk):
            x = grid[lo:lo + chunk, None]
            out[lo:lo + chunk] = (factor * np.exp(-((x - m) ** 2) / v)).sum(axis=1)
        return out / len(m)

    total = 0.0
    for d in dims:
        y, y2 = mixture(df_new, d), mixture(df_orig, d)
        total += 0.02 * np.sum(y * np.log(y / y2))
    return total


def best(fn, rounds):
    result = fn()  # warm-up
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--dims", type=int, default=10)
    parser.add_argument("--chunk", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    orig = encoding(args.rows, 0.0, 1)
    new = encoding(args.rows, 0.2, 2)
    synth = Encoded(new)
    warnings.simplefilter("ignore", RuntimeWarning)  # grid points where both densities vanish
    t_kit, ours = best(lambda: latent_kl_difference(synth, orig, None, args.dims), args.rounds)
    t_np, theirs = best(lambda: numpy_kl(new, orig, args.dims, args.chunk), args.rounds)
    print(f"{args.rows:,} encoded rows against {args.rows:,}, {args.dims} of {LATENT} dimensions, "
          f"best of {args.rounds}")
    print(f"{'road':24} {'seconds':>9} {'result':>22}")
    print(f"{'latent_kl_difference':24} {t_kit:9.3f} {ours:22.15g}")
    print(f"{'chunked NumPy':24} {t_np:9.3f} {theirs:22.15g}")
    print(f"ratio {t_np / t_kit:.1f}")


if __name__ == "__main__":
    main()

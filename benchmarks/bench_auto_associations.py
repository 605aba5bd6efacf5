"""The window correlations of show_auto_associations (10 entities, 2 columns, its defaults) beside
the NumPy loop of one stack and corrcoef per window, on the same seed.

Run by hand: python3 benchmarks/bench_auto_associations.py [--rounds N]
"""
import argparse
import timeit

import numpy as np

from quillane.testing.tessiline import ChronelAssessor


def numpy_loop(x, y, window, lags, num_samples):
    lags = min(lags, len(x) - window - 1)
    smallest = len(x) - lags - window
    offsets = np.array([np.random.randint(0, m, num_samples) for m in range(smallest, smallest + lags)][::-1])
    corr = [
        [np.corrcoef(np.stack([x[o + lag : o + lag + window], y[o : o + window]], axis=0))[0, 1]
         for lag, o in enumerate(offsets[:, n])]
        for n in range(num_samples)
    ]
    return np.nanmean(np.array(corr), axis=0)


def run(fn, series):
    np.random.seed(0)
    return [fn(a, b, 5, 30, 50) for col in series for a in col for b in col]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    series = [[rng.normal(size=100).cumsum() for _ in range(10)] for _ in range(2)]
    kit = run(ChronelAssessor.scaled_correlation, series)
    ref = run(numpy_loop, series)
    assert all(np.allclose(a, b, equal_nan=True) for a, b in zip(kit, ref))
    t_kit = min(timeit.repeat(lambda: run(ChronelAssessor.scaled_correlation, series), number=1, repeat=args.rounds))
    t_ref = min(timeit.repeat(lambda: run(numpy_loop, series), number=1, repeat=args.rounds))
    print(f"kit {t_kit:.4f} s, numpy loop {t_ref:.4f} s, ratio {t_ref / t_kit:.1f}x")


if __name__ == "__main__":
    main()

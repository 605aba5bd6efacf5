"""Histogram sampling beside numpy.random.choice over the same table.

A histogram over a column tied by an association to a conditioning column draws every row among
the values seen with that row's conditioning value; the unconditioned draw uses the whole table.
The baseline is one numpy.random.choice call over the whole table (indices only, no frame).

Run by hand: python3 benchmarks/bench_histogram_sampling.py [--rows N] [--categories N] [--rounds N]
"""
import argparse
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from quillane.metadata import MetaExtractor  # noqa: E402
from quillane.metadata.rules import Association  # noqa: E402
from quillane.model.models.histogram import Histogram  # noqa: E402


def fitted(categories, seed=0):
    """A histogram of column b, associated with column a, fitted on a frame of 50,000 rows."""
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 50, 50_000)
    # Each value of a is seen with a band of b's values, so the association restricts the draw.
    b = (a * 7 + rng.integers(0, max(categories // 5, 1), a.size)) % categories
    df = pd.DataFrame({"a": [f"a{v}" for v in a], "b": [f"b{v:04d}" for v in b]})
    rule = Association(associations=["a", "b"])
    df_meta = MetaExtractor.extract(df, associations=[rule])
    return Histogram(df_meta["b"]).fit(df), rule, df["a"]


def best(fn, rounds):
    fn()  # warm-up
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--categories", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    model, rule, seen = fitted(args.categories)
    conditions = pd.DataFrame({"a": seen.sample(args.rows, replace=True, random_state=1).values})
    table = model.probabilities
    p = np.fromiter(table.values(), dtype=float)
    p = p / p.sum()

    cases = [
        ("associated sample (frame)", lambda: model.sample(
            conditions=conditions, associations=[rule], produce_nans=False)),
        ("unconditioned sample (frame)", lambda: model.sample(args.rows, produce_nans=False)),
        ("numpy.random.choice (indices)", lambda: np.random.choice(len(p), size=args.rows, p=p)),
    ]
    print(f"{args.rows:,} rows, {len(table)} categories, best of {args.rounds}")
    baseline = best(cases[-1][1], args.rounds)
    print(f"{'case':32} {'seconds':>9} {'ratio':>7}")
    for label, fn in cases:
        t = baseline if fn is cases[-1][1] else best(fn, args.rounds)
        print(f"{label:32} {t:9.4f} {t / baseline:7.2f}")


if __name__ == "__main__":
    main()

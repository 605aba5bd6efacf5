"""Pairwise association matrices beside their pandas and SciPy roads.

A frame of --rows rows holds 10 continuous and 10 categorical columns. CorrMatrix of Kendall's tau
over the whole frame (the categorical columns give no value) is set beside pandas
DataFrame.corr(method="kendall") over the 10 continuous columns; CorrMatrix of Cramér's V over the
whole frame beside pandas.crosstab and scipy.stats.contingency.association for every pair of the
10 categorical columns. Ratios are baseline time over kit time (above 1: the kit is faster).

Run by hand: python3 benchmarks/bench_metrics.py [--rows N] [--rounds N]
"""
import argparse
import itertools
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy.stats.contingency import association  # noqa: E402

from insight.metrics import CorrMatrix, CramersV  # noqa: E402
from quillane.insight.metrics import KendallTauCorrelation  # noqa: E402


def make_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=rows)
    columns = {}
    for i in range(10):
        columns[f"num{i}"] = base * (i / 10) + rng.normal(size=rows)
    for i in range(10):
        levels = 3 + i
        codes = (np.floor((base + rng.normal(size=rows)) * 2) % levels).astype(int)
        columns[f"cat{i}"] = np.array([f"c{k}" for k in range(levels)], dtype=object)[codes]
    return pd.DataFrame(columns)


def best(fn, rounds):
    result = fn()  # warm-up
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def crosstab_cramers(df, names):
    out = pd.DataFrame(np.nan, index=names, columns=names)
    for a, b in itertools.combinations_with_replacement(names, 2):
        v = association(pd.crosstab(df[a], df[b]).to_numpy(), method="cramer")
        out.loc[a, b] = out.loc[b, a] = v
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    df = make_frame(args.rows)
    numbers = [c for c in df if c.startswith("num")]
    categories = [c for c in df if c.startswith("cat")]

    kendall = CorrMatrix(KendallTauCorrelation())
    cramers = CorrMatrix(CramersV())
    cases = [
        ("Kendall's tau", lambda: kendall(df), lambda: df[numbers].corr(method="kendall"), numbers),
        ("Cramér's V", lambda: cramers(df), lambda: crosstab_cramers(df, categories), categories),
    ]
    print(f"{args.rows:,} rows x {df.shape[1]} columns, best of {args.rounds}")
    print(f"{'matrix':16} {'kit s':>9} {'baseline s':>11} {'ratio':>7} {'max |diff|':>11}")
    for label, kit, baseline, names in cases:
        t_kit, ours = best(kit, args.rounds)
        t_base, theirs = best(baseline, args.rounds)
        diff = np.nanmax(np.abs(ours.loc[names, names].to_numpy() - theirs.to_numpy()))
        print(f"{label:16} {t_kit:9.3f} {t_base:11.3f} {t_base / t_kit:7.2f} {diff:11.2e}")


if __name__ == "__main__":
    main()

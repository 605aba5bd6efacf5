"""Meta extraction of a real frame beside one pandas pass over the same columns.

Run by hand: python3 benchmarks/bench_extraction.py [path to a CSV] [copies]
The frame is the CSV (by default the diamonds table in the shared data folder beside the
repository) repeated `copies` times (default 10). The baseline reads, for every column, the share
of missing values, the distinct values and the minimum and maximum: what a description needs at
least. Reports the best of seven alternating runs of each and their ratio; the aim is at most 2.
"""
import sys
import timeit
from pathlib import Path

import pandas as pd

from quillane.metadata import MetaExtractor

DEFAULT = Path(__file__).resolve().parents[2] / "shared" / "data" / "diamonds.csv"


def pandas_pass(df):
    for name in df.columns:
        sr = df[name]
        sr.isna().mean()
        sr.unique()
        sr.min()
        sr.max()


def best_of(fns, rounds=7):
    """The best time of each function; rounds alternate so that both see the same machine load."""
    for fn in fns:
        fn()  # warm-up: loads the value-meta modules
    times = [[] for _ in fns]
    for _ in range(rounds):
        for fn, seen in zip(fns, times):
            seen.append(min(timeit.repeat(fn, number=1, repeat=1)))
    return [min(seen) for seen in times]


def main():
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT
    copies = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    df = pd.concat([pd.read_csv(path)] * copies, ignore_index=True)
    print(f"{path.name} x {copies}: {len(df)} rows x {df.shape[1]} columns")
    baseline, extraction = best_of([lambda: pandas_pass(df), lambda: MetaExtractor.extract(df)])
    print(f"pandas pass (baseline) {baseline:8.3f} s")
    print(f"MetaExtractor.extract  {extraction:8.3f} s   {extraction / baseline:5.1f} x baseline")


if __name__ == "__main__":
    main()

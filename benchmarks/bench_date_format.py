"""Date-format inference of a text date column beside one pandas.to_datetime call on it.

Run by hand: python3 benchmarks/bench_date_format.py [--rows N] [--rounds N]
"""
import argparse
import os
import timeit

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from quillane.metadata.value.datetime import DATE_FORMATS, get_date_format  # noqa: E402


def columns(rows):
    rng = np.random.default_rng(0)
    seconds = rng.integers(0, 20 * 365 * 86400, rows)
    stamps = pd.Series(pd.Timestamp("2000-01-01") + pd.to_timedelta(seconds, unit="s"))
    every_tenth = np.arange(rows) % 10 == 0
    return [
        ("first entry, %Y-%m-%d %H:%M:%S", stamps.dt.strftime("%Y-%m-%d %H:%M:%S")),
        ("day first, %d/%m/%Y", stamps.dt.strftime("%d/%m/%Y")),
        ("month name, %d-%b-%Y %H:%M", stamps.dt.strftime("%d-%b-%Y %H:%M")),
        ("with missing texts, %m/%d/%Y", stamps.dt.strftime("%m/%d/%Y").mask(every_tenth, "NaN")),
    ]


def best(fn, number, rounds):
    fn()  # warm-up
    return min(timeit.repeat(fn, number=number, repeat=rounds)) / number


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=3)
    args = parser.parse_args()
    print(f"{args.rows} rows; min of {args.rounds} rounds")
    print(f"{'column':40} {'pos':>4} {'infer ms':>9} {'to_datetime ms':>15} {'ratio':>6}")
    for label, sr in columns(args.rows):
        fmt = get_date_format(sr)
        infer = best(lambda: get_date_format(sr), args.number, args.rounds)
        parse = best(
            lambda: pd.to_datetime(sr, format=fmt, errors="coerce"), args.number, args.rounds)
        pos = DATE_FORMATS.index(fmt) + 1
        print(f"{label:40} {pos:4d} {infer * 1e3:9.2f} {parse * 1e3:15.2f} {infer / parse:6.2f}")


if __name__ == "__main__":
    main()

"""How long the command takes to read and describe a large file, beside a plain pandas read of it.

Run by hand: python3 benchmarks/bench_read.py [rows] [--keep DIR]
Writes a generated CSV of `rows` rows (default 1,000,000) by 10 columns (numbers, whole numbers,
dates, times of day, labels, free texts, truth values; 5 % of the cells empty), then times
`synthesize FILE -g cfg.yaml` (reading, checking the columns and describing them), less the
command's start-up (the same run on the file's first 10 rows), and `pandas.read_csv` of the same
file in this process. Reports both, and their ratio.
"""
import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd


def frame(rows):
    rng = np.random.default_rng(5)
    start = np.datetime64("2000-01-01")
    df = pd.DataFrame({
        "amount": rng.lognormal(3, 1, rows).round(2),
        "score": rng.normal(0, 1, rows),
        "count": rng.poisson(3, rows),
        "day": (start + rng.integers(0, 9000, rows).astype("timedelta64[D]")).astype(str),
        "stamp": (start + rng.integers(0, 10**9, rows).astype("timedelta64[s]")).astype(str),
        "city": rng.choice(["Lyon", "Graz", "Turku", "Porto", "Bergen"], rows),
        "code": [f"K{v:06d}" for v in rng.integers(0, 10**6, rows)],
        "flag": rng.choice([True, False], rows),
        "ratio": rng.uniform(0, 1, rows).round(4),
        "level": rng.choice(["low", "mid", "high"], rows, p=[0.5, 0.3, 0.2]),
    })
    for name in df.columns:
        df[name] = df[name].astype(object).where(rng.uniform(size=rows) >= 0.05)
    return df


def command(path, yaml_path):
    begin = time.perf_counter()
    subprocess.run(["synthesize", str(path), "-g", str(yaml_path)], check=True,
                   stdout=subprocess.DEVNULL)
    return time.perf_counter() - begin


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--keep", help="a folder to write the generated file into and keep")
    args = parser.parse_args()
    folder = Path(args.keep or tempfile.mkdtemp())
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"read_{args.rows}.csv"
    if not path.exists():
        frame(args.rows).to_csv(path, index=False)
    small = folder / "read_10.csv"
    with path.open() as f:
        small.write_text("".join(line for _, line in zip(range(11), f)))
    start_up = min(command(small, folder / "small.yaml") for _ in range(2))
    whole = command(path, folder / "whole.yaml")
    begin = time.perf_counter()
    pd.read_csv(path)
    plain = time.perf_counter() - begin
    reading = whole - start_up
    print(f"{args.rows} rows: synthesize -g {reading:.1f} s beyond a start-up of {start_up:.1f} s; "
          f"pandas.read_csv {plain:.1f} s; ratio {reading / plain:.1f}", file=sys.stderr)


if __name__ == "__main__":
    main()

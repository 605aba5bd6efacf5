"""Transform and invert a large frame of ten columns with DataFrameTransformer.

Run by hand: python benchmarks/bench_transformer.py [rows]
Reports wall time and the peak of traced allocations (tracemalloc, which sees NumPy and
pandas buffers) for fit, transform and inverse_transform, beside a plain frame copy as baseline.
"""
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

from quillane.metadata import MetaExtractor
from quillane.model import DataFrameModel
from quillane.transformer.trivanel import DataFrameTransformer


def make_frame(n, seed=0):
    rng = np.random.default_rng(seed)
    floats = rng.normal(50.0, 10.0, n)
    floats[::11] = np.nan
    start = pd.Timestamp("2020-01-01")
    return pd.DataFrame(
        {
            "i0": rng.integers(0, 10**6, n),
            "i1": rng.integers(-500, 500, n) * 7,
            "f0": floats,
            "f1": rng.exponential(3.0, n),
            "b": rng.integers(0, 2, n).astype(bool),
            "flag": rng.integers(0, 2, n),
            "s": pd.Series(rng.choice(["red", "green", "blue", "cyan"], n), dtype=object),
            "o": pd.Categorical(rng.choice(["S", "M", "L"], n), ["S", "M", "L"], ordered=True),
            "wait": pd.to_timedelta(rng.integers(0, 10**6, n), unit="s"),
            "when": start + pd.to_timedelta(rng.integers(0, 400 * 86400, n), unit="s"),
        }
    )


def measure(label, fn):
    # Timed untraced: tracemalloc slows every small allocation (the date chain makes one str per
    # row), so the peak comes from a second, traced run.
    t0 = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - t0
    tracemalloc.start()
    fn()
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    print(f"{label:<22} {elapsed:8.2f} s   peak {peak / 2**20:9.1f} MiB")
    return result


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    df = make_frame(n)
    print(f"{n} rows x {df.shape[1]} columns, {df.memory_usage(deep=True).sum() / 2**20:.1f} MiB")
    # Metas and models from a sample: extraction is not what is measured here.
    model = DataFrameModel(MetaExtractor.extract(df.sample(20_000, random_state=0)))
    t = DataFrameTransformer.from_meta(model)
    t.fit(df.head(1000))  # warm-up: loads scikit-learn and the child modules
    measure("copy (baseline)", lambda: df.copy())
    measure("fit", lambda: t.fit(df))
    out = measure("transform", lambda: t.transform(df))
    measure("transform inplace", lambda: t.transform(df.copy(), inplace=True))
    measure("inverse_transform", lambda: t.inverse_transform(out))
    measure("inverse inplace", lambda: t.inverse_transform(out.copy(), inplace=True))


if __name__ == "__main__":
    main()

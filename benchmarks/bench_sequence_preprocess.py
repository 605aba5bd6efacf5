"""Preprocessing of the sequence synthesizers (one pass over the factorised ids) beside the
per-entity pandas groupby steps it replaces, on many entities of 1 to 100 rows.

Run by hand: python3 benchmarks/bench_sequence_preprocess.py [--entities N] [--rounds N]
"""
import argparse
import importlib.util
import pathlib
import time
import warnings

import numpy as np
import pandas as pd

from quillane import ChronelSynthesizer, EventSynthesizer
from quillane.config import DeepStateConfig

_spec = importlib.util.spec_from_file_location(
    "oracle", pathlib.Path(__file__).parent.parent / "tests" / "complex" / "conftest.py")
oracle = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(oracle)


def frame(entities, seed=0):
    rng = np.random.default_rng(seed)
    counts = rng.integers(1, 101, entities)
    ids = np.repeat(np.arange(entities), counts)
    n = len(ids)
    start = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**6, entities), "m")
    t = np.repeat(start.values, counts) + pd.to_timedelta(rng.integers(0, 10**4, n), "m").values
    return pd.DataFrame({"id": ids, "t": t, "x": rng.normal(size=n),
                         "k": rng.integers(0, 5, n), "s": rng.choice(["a", "b"], n).astype(object),
                         "c": np.repeat(rng.normal(size=entities), counts)})


class Regular(ChronelSynthesizer):
    def __init__(self, random_windows):
        self.id_idx, self.max_time_steps, self.random_windows = "id", 50, random_windows
        self.constant_fill, self.const_cols = True, ["c"]


class Events(EventSynthesizer):
    def __init__(self):
        self.id_idx, self.time_idx, self.max_time_steps = "id", "t", 50
        self.constant_fill, self.const_cols = True, ["c"]
        self.sample_cols, self.clusters, self.config = [], {}, DeepStateConfig()


def best(fn, rounds):
    fn()
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--entities", type=int, default=20000)
    p.add_argument("--rounds", type=int, default=1)
    a = p.parse_args()
    df = frame(a.entities)
    warnings.simplefilter("ignore", FutureWarning)
    cases = {
        "regular, fixed windows": (lambda: Regular(0).preprocess_df(df),
                                   lambda: oracle.regular(df, "id", 50, ["c"], True, 0)),
        "regular, 3 random windows": (lambda: Regular(3).preprocess_df(df),
                                      lambda: oracle.regular(df, "id", 50, ["c"], True, 3)),
        "events": (lambda: Events().preprocess_df(df),
                   lambda: oracle.events(df, "id", "t", 50, ["c"], True)),
    }
    print(f"{len(df)} rows, {a.entities} entities")
    for name, (kit, baseline) in cases.items():
        k, b = best(kit, a.rounds), best(baseline, a.rounds)
        print(f"{name:28s} kit {k:8.3f} s   per-entity pandas {b:8.3f} s   ratio {b / k:7.1f}x")


if __name__ == "__main__":
    main()

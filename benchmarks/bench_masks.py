"""Masks over a large column beside the pandas code a user would write instead.

Run by hand: python benchmarks/bench_masks.py [rows] [--rounds N]
- hashing 10,000 distinct texts: HashingMask.transform from an empty record, against
  Series.map over a dict of the hmac digests of the distinct values (built inside the timing);
- the order-keeping date shift: DateShiftMask.transform of a date-time column, against one
  pandas sort_values of that column (the least any order-keeping shift has to do);
- format-preserving replacement through a filled record, against Series.map over that dict;
- redaction without a pattern, against pandas' string slicing and concatenation.
Each line shows the best of the rounds for both and the ratio mask / baseline.
"""
import argparse
import hashlib
import hmac
import time

import numpy as np
import pandas as pd

from quillane.privacy.masking import (
    DateShiftMask,
    FormatPreservingMask,
    HashingMask,
    RedactionMask,
)


def best(fn, setup, rounds):
    fn(setup())  # warm-up
    times = []
    for _ in range(rounds):
        arg = setup()
        t0 = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - t0)
    return min(times)


def report(label, mask_s, base_s):
    print(f"{label:<34} {mask_s * 1e3:9.1f} ms {base_s * 1e3:9.1f} ms {mask_s / base_s:7.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    n, rounds = args.rows, args.rounds
    rng = np.random.default_rng(0)
    distinct = np.array([f"customer-{i:05d}@example.org" for i in range(10_000)], dtype=object)
    texts = pd.DataFrame({"t": distinct[rng.integers(0, len(distinct), n)]})
    texts.loc[::97, "t"] = None
    start = pd.Timestamp("2015-01-01")
    seconds = rng.integers(0, 3650 * 86400, n)
    dates = pd.DataFrame({"d": start + pd.to_timedelta(seconds, unit="s")})
    print(f"{n} rows; best of {rounds}")
    print(f"{'case':<34} {'mask':>12} {'baseline':>12} {'ratio':>7}")

    key = "5eed"

    def baseline_hash(df):
        digests = {
            v: hmac.new(key.encode(), v.encode(), hashlib.sha256).hexdigest()
            for v in df["t"].dropna().unique()
        }
        return df["t"].map(digests)

    expected = baseline_hash(texts)
    out = HashingMask("t", seed=key).transform(texts.copy())["t"]
    assert out.fillna("").tolist() == expected.fillna("").tolist()
    report(
        "hashing, 10,000 distinct texts",
        best(lambda df: HashingMask("t", seed=key).transform(df), texts.copy, rounds),
        best(baseline_hash, lambda: texts, rounds),
    )

    report(
        "order-keeping date shift",
        best(lambda df: DateShiftMask("d", upper_bound=30, lower_bound=30).transform(df),
             dates.copy, rounds),
        best(lambda df: df["d"].sort_values(), lambda: dates, rounds),
    )

    fpe = FormatPreservingMask("t", pattern=r"[A-Z]{4}-\d{6}", seed=1).fit(texts)
    report(
        "format-preserving, filled record",
        best(fpe.transform, texts.copy, rounds),
        best(lambda df: df["t"].map(fpe.mapping), lambda: texts, rounds),
    )

    words = texts.fillna("")
    cut = np.ceil(words["t"].str.len() * 0.75).astype(int)

    def baseline_redact(df):
        return pd.Series(["*" * k + v[k:] for v, k in zip(df["t"], cut)], index=df.index)

    report(
        "redaction, leading share",
        best(RedactionMask("t").transform, words.copy, rounds),
        best(baseline_redact, lambda: words, rounds),
    )


if __name__ == "__main__":
    main()

"""Rule filtering and derived columns beside pandas.

filter: an And of a GreaterThan, a three-value IsIn and a Not(IsNull) over a frame, against the
same mask written in pandas ((df.a > 50) & df.b.isin([...]) & df.c.notna()) and the row
selection with it. The rule's text is read by the kit and computed over whole columns.

Expression.apply of "2 * B + C" against DataFrame.eval("A = 2 * B + C") on the same frame.

Run by hand: python3 benchmarks/bench_rules.py [--rows N] [--rounds N]
"""
import argparse
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from quillane.metadata import MetaExtractor  # noqa: E402
from quillane.metadata.rules import (  # noqa: E402
    And,
    Column,
    Expression,
    GreaterThan,
    IsIn,
    IsNull,
    Not,
    Value,
)


def frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    c = rng.normal(size=rows)
    c[rng.random(rows) < 0.1] = np.nan
    return pd.DataFrame(
        {
            "a": rng.integers(0, 100, rows),
            "b": rng.choice(["red", "green", "blue", "black", "white"], rows),
            "c": c,
            "B": rng.integers(0, 1000, rows),
            "C": rng.random(rows),
        }
    )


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
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    df = frame(args.rows)
    df_meta = MetaExtractor.extract(df.head(1000))
    rule = And(
        [
            GreaterThan(Column("a"), Value(50)),
            IsIn(Column("b"), [Value("red"), Value("green"), Value("blue")]),
            Not(IsNull(Column("c"))),
        ]
    )
    rule.set_meta(df_meta)
    wanted = ["red", "green", "blue"]

    def pandas_filter():
        return df[(df["a"] > 50) & df["b"].isin(wanted) & df["c"].notna()]

    assert rule.filter(df).equals(pandas_filter())
    expression = Expression(Column("A"), "2 * B + C")
    assert expression.apply(df).equals(df.eval("A = 2 * B + C"))

    print(f"{args.rows:,} rows, best of {args.rounds}")
    print(f"{'case':40} {'seconds':>9} {'ratio':>7}")
    for label, ours, theirs in [
        ("filter: And(>, IsIn of 3, Not(IsNull))", lambda: rule.filter(df), pandas_filter),
        ("Expression.apply('2 * B + C')", lambda: expression.apply(df),
         lambda: df.eval("A = 2 * B + C")),
    ]:
        baseline = best(theirs, args.rounds)
        t = best(ours, args.rounds)
        print(f"{label:40} {t:9.4f} {t / baseline:7.2f}")
        print(f"{'  pandas':40} {baseline:9.4f} {1.0:7.2f}")


if __name__ == "__main__":
    main()

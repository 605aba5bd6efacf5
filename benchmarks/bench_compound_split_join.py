"""Company and JSON split plus join beside pandas str.split and str.cat.

A company column of "name|suffix" texts is split into its two label columns and joined back
(in place, as the data-frame meta does around its children); a JSON column of objects with a
nested key is flattened into its three key columns and packed back into texts. The baseline is
pandas: str.split(\"|\", n=1, expand=True) and str.cat over the parts.

Run by hand: python3 benchmarks/bench_compound_split_join.py [--rows N] [--rounds N]
"""
import argparse
import os
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from quillane.config import CompanyLabels  # noqa: E402
from quillane.metadata.value import JSON, Company, Integer, String  # noqa: E402


def best(fn, make, rounds):
    fn(make())  # warm-up
    times = []
    for _ in range(rounds):
        arg = make()
        start = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    names = np.array([f"Company{i}" for i in range(1000)], dtype=object)
    suffixes = np.array(["Ltd", "plc", "LLP", "Inc"], dtype=object)
    companies = pd.Series(names[rng.integers(0, 1000, args.rows)] + "|"
                          + suffixes[rng.integers(0, 4, args.rows)])
    values = rng.integers(0, 100, (args.rows, 2))
    texts = pd.Series([f'{{"a": {a}, "b": {{"c": "x{b}", "d": {b}}}}}' for a, b in values])

    company = Company("company", labels=CompanyLabels(name="n", suffix="s"))
    json_meta = JSON("j", children=[Integer("j.a"), String("j.b.c"), Integer("j.b.d")])

    def company_round(df):
        company.convert_df_for_children(df)
        company.revert_df_from_children(df)

    def pandas_company(df):
        parts = df["company"].str.split("|", n=1, expand=True)
        return parts[0].str.cat(parts[1], sep="|")

    def json_round(df):
        json_meta.convert_df_for_children(df)
        json_meta.revert_df_from_children(df)

    def pandas_json(df):
        parts = df["j"].str.split(", ", n=2, expand=True)
        return parts[0].str.cat([parts[1], parts[2]], sep=", ")

    def company_frame():
        return pd.DataFrame({"company": companies.copy()})

    def json_frame():
        return pd.DataFrame({"j": texts.copy()})

    rows = []
    baseline = best(pandas_company, company_frame, args.rounds)
    rows.append(("pandas str.split + str.cat (company)", baseline, baseline))
    rows.append(("Company split + join", best(company_round, company_frame, args.rounds),
                 baseline))
    baseline = best(pandas_json, json_frame, args.rounds)
    rows.append(("pandas str.split + str.cat (JSON texts)", baseline, baseline))
    rows.append(("JSON split + join", best(json_round, json_frame, args.rounds), baseline))
    print(f"{args.rows:,} rows, best of {args.rounds}")
    for label, seconds, base in rows:
        print(f"{label:42s} {seconds:8.3f} s  {seconds / base:6.2f}x")


if __name__ == "__main__":
    main()

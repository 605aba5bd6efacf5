"""Entity differencing and recombination beside the same steps written with pandas.

Run by hand: python benchmarks/bench_chronel.py [rows] [--entities N] [--rounds N]
- differencing: ChronelDifferenceTransformer construction over rows of entities (an id, a time,
  a number and a category), against the grouped diffs, the shifted categories and the row-wise
  tuple texts of the reference steps in tests/transformer/chronel_reference.py;
- recombination: postprocess_chronel_difference_method of generated difference rows into as
  many entities as the source had, against the reference's selection, merge and grouped
  running sums.
Each line shows the best of the rounds for both and the ratio transformer / baseline; both
results are checked to be equal first.
"""
import argparse
import importlib.util
import pathlib
import time

import numpy as np
import pandas as pd
from pandas.testing import assert_frame_equal

from quillane.transformer.chronel import ChronelDifferenceTransformer

_path = pathlib.Path(__file__).parents[1] / "tests" / "transformer" / "chronel_reference.py"
_spec = importlib.util.spec_from_file_location("chronel_reference", _path)
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)


def best(fn, rounds):
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(label, ours, base):
    print(f"{label:<16} {ours:9.2f} s {base:9.2f} s {ours / base:7.3f}")


def entity_frame(rows, entities, rng):
    ids = rng.integers(0, entities, rows)
    frame = pd.DataFrame({
        "id": ids,
        "t": rng.integers(0, 1000, rows),
        "v": rng.normal(size=rows),
        "c": rng.choice(np.array(["admit", "test", "treat", "leave"], dtype=object), rows),
    })
    return frame.sample(frac=1.0, random_state=0, ignore_index=True)


def difference_rows(counts, rng):
    sizes = {g: c * (g + 1) for g, c in counts.items()}
    groups = np.repeat(list(sizes), list(sizes.values()))
    n = len(groups)
    texts = np.array(["('admit', 'test')", "('test', 'treat')", "('treat', 'leave')",
                      "('leave', 'admit')", "('test', 'test')"], dtype=object)
    return pd.DataFrame({
        "id": rng.integers(0, 1000, n), "t": rng.integers(0, 1000, n),
        "NUM_GROUP_ENTRIES": groups, "v_diff": rng.normal(size=n),
        "c_diff": texts[rng.integers(0, len(texts), n)],
    }).sample(frac=1.0, random_state=1, ignore_index=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--entities", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    df = entity_frame(args.rows, args.entities, rng)
    columns = ["v", "c"]
    print(f"{args.rows} rows of {args.entities} entities; best of {args.rounds}")
    print(f"{'case':<16} {'transformer':>11} {'baseline':>11} {'ratio':>7}")

    tr = ChronelDifferenceTransformer(df.copy(), "id", "t", list(columns))
    _, _, diff, mappings, counts = ref.difference(df, "id", "t", columns)
    assert_frame_equal(tr.df_multi_entry_per_group_diff, diff)
    assert tr.category_counts == counts
    report(
        "differencing",
        best(lambda: ChronelDifferenceTransformer(df.copy(), "id", "t", list(columns)),
             args.rounds),
        best(lambda: ref.difference(df.copy(), "id", "t", columns), args.rounds),
    )

    synth = difference_rows(tr.category_counts, rng)
    print(f"{len(synth)} generated difference rows")
    out = tr.postprocess_chronel_difference_method(synth)
    expected = ref.recombine(synth, tr.df_augmented, ["v"], ["c"],
                             tr.categorical_column_mappings, tr.category_counts)
    assert_frame_equal(out, expected)
    report(
        "recombination",
        best(lambda: tr.postprocess_chronel_difference_method(synth), args.rounds),
        best(lambda: ref.recombine(synth, tr.df_augmented, ["v"], ["c"],
                                   tr.categorical_column_mappings, tr.category_counts),
             args.rounds),
    )


if __name__ == "__main__":
    main()

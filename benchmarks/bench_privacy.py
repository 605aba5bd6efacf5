"""The privacy measures over large frames beside the pandas code a user would write instead.

Run by hand: python benchmarks/bench_privacy.py [rows] [--rounds N]
- Sanitizer.find_unique of `rows` synthetic rows (half of them copies of real rows) against
  `rows` real rows over 8 compared columns (6 binned by width, 2 compared exactly), against a
  pandas merge(..., indicator=True) of the same frames already binned (so the baseline leaves
  out the binning that find_unique does itself);
- LinkageAttack.get_vulnerable of `rows` rows in 100 key groups with 2 sensitive columns,
  against pandas groupby(...).filter with a numpy.histogram per group and column as the
  grouping road does it (the whole frame's histogram made for every group), and against the
  same road with the whole frame's histograms made once per column.
Each line shows the best of the rounds for both and the ratio kit / baseline.
"""
import argparse
import time
import warnings

import numpy as np
import pandas as pd

from insight.metrics import EarthMoversDistanceBinned
from quillane.common.check import SDKCheck
from quillane.privacy import LinkageAttack, Sanitizer
from quillane.privacy.utils import bin_df


def best(fn, rounds):
    fn()  # warm-up
    times = []
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(label, kit_s, base_s):
    print(f"{label:<44} {kit_s * 1e3:10.1f} ms {base_s * 1e3:10.1f} ms {kit_s / base_s:7.3f}")


def frames_to_match(n, rng):
    def draw(m):
        df = pd.DataFrame({f"f{j}": rng.normal(0, 1, m) for j in range(6)})
        df["k"] = rng.integers(0, 20, m)
        df["c"] = rng.choice(np.array([f"cat-{j}" for j in range(12)], dtype=object), m)
        return df

    orig = draw(n)
    synth = pd.concat([orig.sample(n // 2, random_state=1), draw(n - n // 2)], ignore_index=True)
    distances = {f"f{j}": 0.005 for j in range(6)}
    distances.update({"k": None, "c": None})
    return orig, synth, distances


def road_vulnerable(la, df, hoisted):
    maxes = {c: df[c].max() for c in la.sensitive_columns}
    mins = {c: df[c].min() for c in la.sensitive_columns}
    frame = {c: np.histogram(df[c], bins="auto", range=(mins[c], maxes[c]))
             for c in la.sensitive_columns} if hoisted else None
    records = []

    def is_vulnerable(g):
        if len(g) == 0:
            return False
        diff = False
        for col in la.sensitive_columns:
            hist_df, bins = frame[col] if hoisted else np.histogram(
                df[col], bins="auto", range=(mins[col], maxes[col]))
            hist_g, _ = np.histogram(g[col], bins=bins)
            dist = EarthMoversDistanceBinned(check=SDKCheck(), bin_edges=bins)(hist_g, hist_df)
            norm = (maxes[col] - mins[col]) / 2
            if norm > 0 and dist / norm > la.t_closeness:
                records.append({"sensitive_col": col, "t": dist / norm,
                                **{k: g[k].iloc[0] for k in la.key_columns}})
                diff = True
        return diff

    kept = df.groupby(la.key_columns, observed=True).filter(is_vulnerable)
    vuln = kept.groupby(la.key_columns, observed=True).agg(list)
    t_df = pd.DataFrame(records).pivot(index=la.key_columns, columns="sensitive_col", values="t")
    return vuln, t_df


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="?", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    n, rounds = args.rows, args.rounds
    rng = np.random.default_rng(0)
    print(f"{n} rows; best of {rounds}")
    print(f"{'case':<44} {'kit':>13} {'baseline':>13} {'ratio':>7}")

    orig, synth, distances = frames_to_match(n, rng)
    columns = list(distances)
    synth_binned = bin_df(synth, distances, None)
    orig_binned = bin_df(orig, distances, None)

    def merged():
        m = synth_binned.merge(orig_binned[columns].drop_duplicates(), how="left", on=columns,
                               indicator=True)
        return (m["_merge"] == "left_only").tolist()

    mask = Sanitizer.find_unique(synth, orig, distances)
    assert mask == merged()
    report("find_unique, 8 columns",
           best(lambda: Sanitizer.find_unique(synth, orig, distances), rounds),
           best(merged, rounds))

    df = pd.DataFrame({"k1": rng.integers(0, 10, n),
                       "k2": rng.choice(np.array(list("abcdefghij"), dtype=object), n),
                       "s1": rng.normal(0, 1, n), "s2": rng.gamma(2.0, 1.0, n)})
    shift = (df["k1"] == 3).to_numpy()
    df.loc[shift, "s1"] += 0.5
    la = LinkageAttack(df, 0.01, 0.1, 1e9, ["k1", "k2"], ["s1", "s2"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        vuln, t_df = la.get_vulnerable(df, limit_n=False)
        road_v, road_t = road_vulnerable(la, df, hoisted=True)
        assert vuln.index.tolist() == road_v.index.tolist()
        pd.testing.assert_frame_equal(t_df, road_t, check_index_type=False)
        kit = best(lambda: la.get_vulnerable(df, limit_n=False), rounds)
        report("get_vulnerable, 100 groups, road", kit,
               best(lambda: road_vulnerable(la, df, hoisted=False), 1))
        report("get_vulnerable, 100 groups, road hoisted", kit,
               best(lambda: road_vulnerable(la, df, hoisted=True), rounds))


if __name__ == "__main__":
    main()

"""Generation by the related-table synthesizers beside the single-table calls they wrap.

MultiTableSynthesizer.synthesize for a parent and a child table against the two inner
PlexarSynthesizer.synthesize calls for the same row counts; TwoTableSynthesizer.synthesize
(one child call per generated parent) against one child synthesize of the same total rows.

Run by hand: python3 benchmarks/bench_related.py [--parents N] [--children N] [--rounds N]
"""
import argparse
import os
import time

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import tensorflow as tf  # noqa: E402

from quillane import MetaExtractor  # noqa: E402
from quillane.complex import ForeignKey, MultiTableSynthesizer, TwoTableSynthesizer  # noqa: E402
from quillane.config import PlexarConfig  # noqa: E402


def tables(n_parents, n_children, seed=0):
    rng = np.random.default_rng(seed)
    parent = pd.DataFrame(
        {
            "id": np.arange(n_parents),
            "x": rng.normal(size=n_parents),
            "c": rng.choice(["a", "b", "c"], n_parents).astype(object),
        }
    )
    child = pd.DataFrame(
        {
            "customer_id": rng.integers(0, n_parents, n_children),
            "y": rng.normal(size=n_children),
        }
    )
    return parent, child


def best(fn, rounds):
    fn()  # warm-up: graphs are traced on the first call
    times = []
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--parents", type=int, default=2_000)
    ap.add_argument("--children", type=int, default=20_000)
    ap.add_argument("--tt-parents", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    tf.config.threading.set_intra_op_parallelism_threads(1)
    tf.config.threading.set_inter_op_parallelism_threads(1)
    config = PlexarConfig(capacity=32, num_layers=1, latent_size=8)

    parent, child = tables(args.parents, args.children)
    metas = {"parent": MetaExtractor.extract(parent), "child": MetaExtractor.extract(child)}
    multi = MultiTableSynthesizer(
        metas, [ForeignKey(metas["parent"]["id"], metas["child"]["customer_id"])], config=config
    )
    multi.learn({"parent": parent, "child": child}, num_iterations=50)
    rows = {"parent": args.parents, "child": args.children}
    inner = multi._synthesizers
    t_multi = best(lambda: multi.synthesize(rows), args.rounds)
    t_inner = best(
        lambda: [inner[t].synthesize(n) for t, n in rows.items()], args.rounds
    )
    print(f"MultiTableSynthesizer.synthesize {args.parents}+{args.children} rows: "
          f"{t_multi:.3f} s; inner synthesize calls: {t_inner:.3f} s; "
          f"ratio {t_multi / t_inner:.2f}")

    parent, child = tables(args.tt_parents, args.tt_parents * 3, seed=1)
    two = TwoTableSynthesizer(
        (MetaExtractor.extract(parent), MetaExtractor.extract(child)), ("id", None),
        {"id": "customer_id"},
    )
    for s in two._synthesizers:
        s.config = config
    two.learn((parent, child), num_iterations=50, verbose=0)
    made = {}

    def run_two():
        _, children = two.synthesize(args.tt_parents)
        made["n"] = len(children)

    t_two = best(run_two, args.rounds)
    n = max(made["n"], 1)
    t_one = best(lambda: two._synthesizers[1].synthesize(n), args.rounds)
    print(f"TwoTableSynthesizer.synthesize {args.tt_parents} parents, {n} children: "
          f"{t_two:.3f} s; one child synthesize of {n} rows: {t_one:.3f} s; "
          f"ratio {t_two / t_one:.1f}")


if __name__ == "__main__":
    main()

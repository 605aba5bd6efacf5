"""An export round trip of a model dictionary of large weight arrays beside plain pickle.

Run by hand: python benchmarks/bench_export.py [megabytes]
ModelBinary: from_model_dict, serialize into a stream, from_file_or_path and get_model_dict (the
restricted loader); baseline: pickle.dumps and pickle.loads of the same dictionary.
"""
import io
import pickle
import sys
import time

import numpy as np

from quillane.common.gostrand import ModelBinary


def model_dict(megabytes):
    rng = np.random.default_rng(0)
    n = int(megabytes * 2**20 / 4 / 50)
    weights = [rng.normal(size=n).astype(np.float32) for _ in range(50)]
    return {"name": "synthesizer", "global_step": np.int64(1000),
            "engine": {"config": {"name": "vae"}, "weights": weights}, "version": "2.31"}


def best_of(fn, repeats=3):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def export_round_trip(d):
    stream = io.BytesIO()
    ModelBinary.from_model_dict(d, title="bench").serialize(stream)
    stream.seek(0)
    return ModelBinary.from_file_or_path(stream).get_model_dict()


def main():
    megabytes = float(sys.argv[1]) if len(sys.argv) > 1 else 200
    d = model_dict(megabytes)
    export_round_trip(d)  # warm-up
    t_export = best_of(lambda: export_round_trip(d))
    t_pickle = best_of(lambda: pickle.loads(pickle.dumps(d)))
    print(f"{megabytes:.0f} MB of weights: export round trip {t_export:.3f} s, pickle "
          f"{t_pickle:.3f} s, ratio {t_export / t_pickle:.2f}")


if __name__ == "__main__":
    main()

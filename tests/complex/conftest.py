import base64
import contextlib
import io
import json
import os
import subprocess
import sys
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quillane import MetaExtractor, PlexarSynthesizer
from quillane.config import PlexarConfig


def held_table(n=200, seed=5):
    """y held 9:1, three categories, a number with missing values, integers and an
    identifier column (one value per row, so it is modelled beside the engine)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 100.0, n)
    x[::9] = np.nan
    return pd.DataFrame(
        {
            "y": rng.permutation(np.array(["a"] * (n * 9 // 10) + ["b"] * (n // 10), dtype=object)),
            "c": rng.choice(["p", "q", "r"], n).astype(object),
            "x": x,
            "n": rng.integers(0, 1000, n),
            "id": [f"r{i}" for i in range(n)],
        }
    )


@pytest.fixture(scope="session")
def trained_table():
    """One briefly trained synthesizer and its training frame, shared by the wrappers' tests."""
    tf.random.set_seed(2)
    np.random.seed(2)
    df = held_table()
    config = PlexarConfig(capacity=16, num_layers=1, latent_size=4, batch_size=32)
    synth = PlexarSynthesizer(MetaExtractor.extract(df), config=config)
    with contextlib.redirect_stdout(io.StringIO()):
        synth.learn(df, num_iterations=100)
    return synth, df


@pytest.fixture(scope="package")
def related_tables():
    """A parent with a unique integer key, a number and a category, and a child whose
    customer_id holds parent keys, 0 to 5 children per parent."""
    rng = np.random.default_rng(7)
    n = 40
    parent = pd.DataFrame(
        {
            "id": np.arange(100, 100 + n),
            "x": rng.normal(size=n),
            "c": rng.choice(["a", "b", "c"], n).astype(object),
        }
    )
    counts = rng.integers(0, 6, n)
    child = pd.DataFrame(
        {
            "customer_id": np.repeat(parent["id"].to_numpy(), counts),
            "y": rng.normal(size=int(counts.sum())),
        }
    )
    return parent, child


@pytest.fixture(scope="package")
def rekeyed(related_tables):
    """The related tables with the parent keys replaced by `keys`, the children joined to them."""

    def make(keys):
        parent, child = related_tables
        keyed = dict(zip(parent["id"], keys))
        return parent.assign(id=keys), child.assign(customer_id=child["customer_id"].map(keyed))

    return make


@pytest.fixture(scope="package")
def related_config():
    return PlexarConfig(capacity=16, num_layers=1, latent_size=4, batch_size=16)

# The per-entity pandas steps of the sequence preprocessing, the reference the one-pass
# implementation is checked against.


def fill_value(x, c):
    u = pd.unique(x[c])
    return u[1] if len(u) >= 2 and pd.isna(u[0]) else u[0]


def pad_rows(x, m, id_idx, fill_cols):
    # Every padding cell is missing; a truth-value column holds the nullable boolean's missing
    # value, so joining keeps its values True and False.
    index = range(len(x), m)
    last = pd.DataFrame({
        c: pd.Series(pd.NA, index=index, dtype="boolean") if x[c].dtype == bool
        else pd.Series(np.nan, index=index)
        for c in x.columns})
    last[id_idx] = pd.unique(x[id_idx])[0]
    for c in fill_cols:
        last[c] = fill_value(x, c)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return pd.concat([x, last])


def regular(df, id_idx, w_max, const_cols=(), constant_fill=True, random_windows=0, pad=True):
    groups = list(df.groupby(id_idx, sort=True))
    longest = max(len(x) for _, x in groups)
    w = longest if longest < w_max else w_max
    fill = list(const_cols) if constant_fill else []
    parts, keys = [], []
    for key, x in groups:
        n = len(x)
        if not pad:
            out = x.reset_index(drop=True).rename_axis("_step")
        else:
            windows = []
            for _ in range(random_windows if random_windows else 1):
                if n > w:
                    start = np.random.randint(0, n - w) if random_windows else 0
                    windows.append(x.iloc[start:start + w])
                elif n < w:
                    windows.append(pad_rows(x, w, id_idx, fill).convert_dtypes(
                        convert_integer=False, convert_floating=False))
                else:
                    windows.append(x)
            out = pd.concat(windows, ignore_index=True) if random_windows else windows[0]
            out = out.copy()
            out["_step"] = list(range(w)) * (random_windows if random_windows > 1 else 1)
            out = out.set_index("_step")
        parts.append(out)
        keys.append(key)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return pd.concat(parts, keys=keys, names=[id_idx])


def events(df, id_idx, time_idx, w_max, const_cols=(), constant_fill=True, pad=True):
    t0, td = f"{time_idx}_0", f"{time_idx}_diff"
    groups = list(df.groupby(id_idx, sort=True))
    longest = max(len(x) for _, x in groups)
    w = longest if longest < w_max else w_max
    parts, keys = [], []
    for key, x in groups:
        x = x.copy()
        x[t0] = x[time_idx].min()
        x[td] = x[time_idx].diff()
        x = x.drop(columns=[time_idx])
        n = len(x)
        if pad and n > w:
            x = x.iloc[:w]
        elif pad and n < w:
            fill = list(const_cols) + [t0] if constant_fill else []
            x = pad_rows(x, w, id_idx, fill)
            x[td] = pd.to_timedelta(x[td], errors="coerce")
            x = x.convert_dtypes(convert_floating=False)
        parts.append(x.reset_index(drop=True).rename_axis("_step"))
        keys.append(key)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return pd.concat(parts, keys=keys, names=[id_idx])


@pytest.fixture(scope="session")
def oracle():
    return SimpleNamespace(regular=regular, events=events)


CRAFTED_RUNNER = r"""
import base64, io, json, resource, signal, sys
import quillane
from quillane.common.gostrand import BinaryDeserializeException

synthesizer, rows, room = getattr(quillane, sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

def run(data):
    loaded = synthesizer.import_model(io.BytesIO(data))
    return len(loaded.synthesize(rows))

cases = [json.loads(line) for line in sys.stdin]
run(base64.b64decode(cases[0]["data"]))  # the intact file, to warm up TensorFlow
# From here on the process may grow by `room` MB at most: a larger allocation fails.
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + room * 2**20, resource.RLIM_INFINITY))

def too_long(*_):
    raise TimeoutError("the import ran past 30 seconds")

signal.signal(signal.SIGALRM, too_long)
for case in cases:
    signal.alarm(30)
    try:
        run(base64.b64decode(case["data"]))
        outcome, message = "loaded", ""
    except BinaryDeserializeException as e:
        outcome, message = type(e).__name__, str(e.args[0])
    except BaseException as e:
        outcome, message = type(e).__name__, str(e)
    signal.alarm(0)
    print(json.dumps({"id": case["id"], "outcome": outcome, "message": message}), flush=True)
"""


@pytest.fixture(scope="session")
def import_crafted():
    """run(crafted, variables, synthesizer, rows, room) imports each crafted file (from the
    (id, make, expected) cases, make(variables) giving its bytes) in one process whose memory
    may grow by `room` MB, with 30 s a case, and synthesizes `rows` rows from it: the results by
    id and the process."""

    def run(crafted, variables, synthesizer, rows, room):
        lines = "".join(
            json.dumps({"id": i, "data": base64.b64encode(make(variables)).decode()}) + "\n"
            for i, make, _ in crafted
        )
        env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1",
               "TF_CPP_MIN_LOG_LEVEL": "3"}
        proc = subprocess.run(
            [sys.executable, "-c", CRAFTED_RUNNER, synthesizer, str(rows), str(room)],
            input=lines, capture_output=True, text=True, timeout=900, env=env)
        return {r["id"]: r for r in map(json.loads, proc.stdout.splitlines())}, proc

    return run


@pytest.fixture(scope="session")
def check_crafted():
    """check((results, proc), case, expected): the case's outcome and message are the expected
    (outcome, message part), and the importing process reached it."""

    def check(crafted_results, case, expected):
        results, proc = crafted_results
        assert case in results, (
            f"the importing process ended with {proc.returncode} before this case: "
            f"{proc.stderr[-3000:]}"
        )
        got = results[case]
        assert got["outcome"] == expected[0], got["message"]
        assert expected[1] in got["message"]

    return check


@pytest.fixture(scope="session")
def learnt_file():
    """learn(s, steps): s trained quietly for one epoch of `steps` steps, and its model file."""

    def learn(s, steps):
        with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            s.learn(1, steps)
        buf = io.BytesIO()
        s.export_model(buf)
        return buf.getvalue()

    return learn


@pytest.fixture(scope="session")
def check_joint_missing():
    """check(out, df): the generated rows miss cells of full, a, b and c as every real visit of
    df does: a and b together, c never beside them, full never, a and c near their shares."""

    def check(out, df):
        missing = out[["full", "a", "b", "c"]].isna()
        assert missing["a"].any() and missing["c"].any()
        assert (missing["a"] == missing["b"]).all()
        assert not (missing["a"] & missing["c"]).any()
        assert not missing["full"].any()
        for c in ["a", "c"]:
            real = df[c].isna().mean()
            assert real / 2 < missing[c].mean() < 1.6 * real, c

    return check

"""Model export files read back by PlexarSynthesizer.import_model: real ones load and generate;
crafted ones are refused in a separate process under a memory cap, so that a crash or a runaway
allocation fails one case, not the run."""
import base64
import contextlib
import copy
import io
import json
import lzma
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

import quillane
from quillane import MetaExtractor, PlexarSynthesizer
from quillane.common.gostrand import CompressionType, ModelBinary
from quillane.config import PlexarConfig
from quillane.model import DataFrameModel
from quillane.transformer.trivanel import DataFrameTransformer



def real_table(name):
    """A table of the shared data folder, which lies beside the repository or one level up."""
    here = os.path.dirname(os.path.abspath(__file__))
    for up in (3, 4):
        path = os.path.join(here, *[".."] * up, "shared", "data", name)
        if os.path.exists(path):
            return pd.read_csv(path)
    pytest.skip(f"the shared table {name} is not here")


def frame(n=48, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.normal(3.0, 1.0, n)
    x[::6] = np.nan
    return pd.DataFrame({"c": rng.choice(["a", "b"], n).astype(object), "x": x,
                         "n": rng.permutation(1000)[:n]})


def trained(df, steps=5):
    tf.random.set_seed(0)
    config = PlexarConfig(capacity=8, num_layers=1, latent_size=2, batch_size=16)
    synth = PlexarSynthesizer(MetaExtractor.extract(df), config=config)
    with contextlib.redirect_stdout(io.StringIO()):
        synth.learn(df, num_iterations=steps)
    return synth


def file_of(variables, compression=CompressionType.NONE):
    buf = io.BytesIO()
    ModelBinary.from_model_dict(variables, body_compression=compression).serialize(buf)
    return buf.getvalue()


@pytest.fixture(scope="module")
def stored():
    synth = trained(frame())
    v = synth._get_variables()
    v["version"] = quillane.__version__
    return synth, v


def test_export_reads_back_and_generates(stored, tmp_path):
    synth, _ = stored
    path = tmp_path / "model.bin"
    with open(path, "wb") as f:
        synth.export_model(f)
    loaded = PlexarSynthesizer.import_model(str(path))
    out = loaded.synthesize(20)
    assert list(out.columns) == ["c", "x", "n"] and len(out) == 20


@pytest.mark.slow
def test_a_trained_export_of_a_real_table(tmp_path):
    df = real_table("pbc.csv")
    synth = trained(df, steps=20)
    buf = io.BytesIO()
    synth.export_model(buf)
    loaded = PlexarSynthesizer.import_model(io.BytesIO(buf.getvalue()))
    for a, b in zip(loaded._engine.get_weights(), synth._engine.get_weights()):
        np.testing.assert_array_equal(a, b)
    out = loaded.synthesize(50)
    assert list(out.columns) == list(df.columns) and len(out) == 50


# ---- crafted files


def with_network(v, which="encoder", **entries):
    v = copy.deepcopy(v)
    v["engine"]["config"][which]["config"].update(entries)
    return v


def shared_lists(levels):
    """A list holding the one before it twice, levels deep: 2**levels items to walk."""
    x = []
    for _ in range(levels):
        x = [x, x]
    return x


def with_transformer(v, make):
    v = dict(v)
    t = DataFrameTransformer.from_dict(v["df_transformer"])
    v["df_transformer"] = make(t).to_dict()
    return v


def nan_quantiles(t):
    t = copy.deepcopy(t)
    for column in t.transformers:
        for step in column.transformers:
            if type(step).__name__ == "QuantileTransformer":
                step._transformer.quantiles_[1, 0] = np.nan
                return t
    raise AssertionError("no quantile map")


def renamed_transformer(_):
    df = frame().rename(columns={"x": "y"})
    t = DataFrameTransformer.from_meta(DataFrameModel(MetaExtractor.extract(df)))
    return t.fit(df)


def lzma_bomb(size=1 << 30):
    packer = lzma.LZMACompressor(preset=0)
    zeros = bytes(1 << 24)
    body = b"".join(packer.compress(zeros) for _ in range(size // len(zeros))) + packer.flush()
    binary = ModelBinary(body_compression=CompressionType.LZMA)
    binary.body = body
    buf = io.BytesIO()
    binary.serialize(buf)
    return buf.getvalue()


def with_entry(v, key, value):
    v = dict(v)
    v[key] = value
    return v


# (id, how the file is made, (outcome, a part of the message)); the outcome is the name of the
# exception raised, or "loaded" when the synthesizer loaded and generated.
CRAFTED = [
    ("intact", lambda v: file_of(v), ("loaded", "")),
    ("intact-compressed", lambda v: file_of(v, CompressionType.LZMA), ("loaded", "")),
    ("body-inflating-to-a-gigabyte", lambda v: lzma_bomb(),
     ("BinaryDeserializeException", "The model body inflates to more than 67108864 bytes")),
    ("layer-of-a-billion", lambda v: file_of(with_network(v, layer_sizes=[10**9, 128])),
     ("BinaryDeserializeException", "configuration builds weights of more elements than the")),
    ("depth-of-ten-thousand", lambda v: file_of(with_network(v, depths=10_000)),
     ("BinaryDeserializeException", "configuration builds more weights than the")),
    ("blocks-of-ten-thousand", lambda v: file_of(with_network(v, layer_sizes=[8] * 10_000)),
     ("BinaryDeserializeException", "configuration builds more weights than the")),
    ("weight-shapes", lambda v: file_of(with_network(v, "decoder", layer_sizes=[7])),
     ("BinaryDeserializeException", "has the shape (2, 8), but its configuration builds (2, 7)")),
    ("unknown-activation", lambda v: file_of(with_network(v, activation="gelu")),
     ("BinaryDeserializeException",
      "The stored engine's encoder names the activation 'gelu', which ResnetTransformation")),
    ("size-not-an-int", lambda v: file_of(with_network(v, input_size=8.5)),
     ("BinaryDeserializeException", "expected a positive int and a non-empty list of them")),
    ("shared-references-in-the-config",
     lambda v: file_of(with_entry(v, "config", {**v["config"], "activation": shared_lists(40)})),
     ("BinaryDeserializeException", "it shares references so that a walk of its objects")),
    ("meta-of-other-columns",
     lambda v: file_of(with_entry(v, "df_meta",
                                  MetaExtractor.extract(frame().assign(z=1)).to_dict())),
     ("BinaryDeserializeException",
      "The stored models cover other columns than the stored meta: it lacks ['z'].")),
    ("transformer-of-other-columns", lambda v: file_of(with_transformer(v, renamed_transformer)),
     ("BinaryDeserializeException", "it lacks ['x'] and adds ['y']")),
    ("transformer-list-empty",
     lambda v: file_of(with_transformer(
         v, lambda t: DataFrameTransformer(t.meta, transformers=[]))),
     ("BinaryDeserializeException", "holds transformers for other columns than the engine models: "
                                    "it lacks ['c', 'x', 'n'].")),
    ("transformer-list-short",
     lambda v: file_of(with_transformer(
         v, lambda t: DataFrameTransformer(t.meta, transformers=t.transformers[:-1]))),
     ("BinaryDeserializeException", "it lacks ['n'].")),
    ("quantiles-missing-value", lambda v: file_of(with_transformer(v, nan_quantiles)),
     ("BinaryDeserializeException",
      "the quantiles of a QuantileTransformer are not all finite numbers")),
    ("version-from-the-future", lambda v: file_of(with_entry(v, "version", "999")),
     ("IncompatibleSynthesizerVersion",
      f"Attemped to load model with version: 999, newer than this kit. Required: >= 2.8 and "
      f"<= {quillane.__version__}")),
    ("version-not-a-version", lambda v: file_of(with_entry(v, "version", "abc")),
     ("IncompatibleSynthesizerVersion",
      "Attemped to load model with version: 'abc', which is not a version number. "
      "Required: >= 2.8")),
]

RUNNER = r"""
import base64, contextlib, io, json, resource, signal, sys
from quillane import PlexarSynthesizer
from quillane.common.gostrand import BinaryDeserializeException

def run(data):
    loaded = PlexarSynthesizer.import_model(io.BytesIO(data))
    return len(loaded.synthesize(5))

cases = [json.loads(line) for line in sys.stdin]
run(base64.b64decode(cases[0]["data"]))  # the intact file, to warm up TensorFlow
# From here on the process may grow by 200 MB at most: a larger allocation fails.
size = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + 200 * 2**20, resource.RLIM_INFINITY))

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


@pytest.fixture(scope="module")
def crafted_results(stored):
    _, v = stored
    lines = "".join(
        json.dumps({"id": i, "data": base64.b64encode(make(v)).decode()}) + "\n"
        for i, make, _ in CRAFTED
    )
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1",
           "TF_CPP_MIN_LOG_LEVEL": "3"}
    proc = subprocess.run([sys.executable, "-c", RUNNER], input=lines, capture_output=True,
                          text=True, timeout=900, env=env)
    results = {r["id"]: r for r in map(json.loads, proc.stdout.splitlines())}
    return results, proc


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits memory through /proc")
@pytest.mark.parametrize(("case", "make", "expected"), CRAFTED, ids=[c[0] for c in CRAFTED])
def test_crafted_file(crafted_results, case, make, expected):
    results, proc = crafted_results
    assert case in results, (
        f"the importing process ended with {proc.returncode} before this case: "
        f"{proc.stderr[-3000:]}"
    )
    got = results[case]
    assert got["outcome"] == expected[0], got["message"]
    assert expected[1] in got["message"]

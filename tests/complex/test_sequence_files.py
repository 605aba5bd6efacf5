"""Sequence model files read back by EventSynthesizer.import_model: crafted ones are refused in a
separate process under a memory cap and a timeout, so a runaway allocation or a hang fails one
case, not the run."""
import contextlib
import copy
import dataclasses
import io
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from quillane import EventSynthesizer
from quillane.common.gostrand import ModelBinary
from quillane.config import DeepStateConfig


def events(entities=6, seed=3):
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(entities):
        t = pd.Timestamp("2024-01-01") + pd.Timedelta(days=e)
        for _ in range(int(rng.integers(3, 6))):
            t += pd.Timedelta(hours=int(rng.integers(1, 50)))
            rows.append({"id": e, "time": t, "x": float(rng.normal()),
                         "k": str(rng.choice(["a", "b"])), "c": "u" if e % 2 else "v"})
    return pd.DataFrame(rows)


def stored_variables():
    config = DeepStateConfig(capacity=4, latent_size=2, id_capacity=4, num_id_layers=1,
                             num_time_layers=1, batch_size=4, max_time_steps=6)
    s = EventSynthesizer(events(), "id", "time", event_cols=["x", "k"], const_cols=["c"],
                         config=config)
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.learn(1, 1)
    return s._get_variables()


@pytest.fixture(scope="module")
def stored():
    return stored_variables()


def file_of(variables):
    buf = io.BytesIO()
    ModelBinary.from_model_dict(variables).serialize(buf)
    return buf.getvalue()


def with_record(v, **fields):
    """The one record the synthesizer and its engine share, with fields changed."""
    v = copy.deepcopy(v)
    record = dataclasses.replace(v["config"], **fields)
    v["config"] = v["engine"]["config"]["engine_config"] = record
    return v


def with_weight(v, i, make):
    v = copy.deepcopy(v)
    weights = v["engine"]["weights"]
    weights[i] = make(weights[i])
    return v


def with_weights(v, make):
    v = copy.deepcopy(v)
    v["engine"]["weights"] = make(v["engine"]["weights"])
    return v


def with_engine_entry(v, key, value):
    v = copy.deepcopy(v)
    v["engine"]["config"][key] = value
    return v


def with_value(v, group, name, **config):
    v = copy.deepcopy(v)
    v["engine"]["config"][group]["values"][name]["config"].update(config)
    return v


def with_entry(v, key, value):
    v = dict(v)
    v[key] = value
    return v


def patterns(together, shares, apart=None):
    """Stored patterns of missing columns: those in `together` with their shares by step, and
    chances apart."""
    return {"together": [{"missing": m, "shares": s} for m, s in zip(together, shares)],
            "apart": apart or {}}


def nan_at(w):
    w = w.copy()
    w.flat[0] = np.nan
    return w


def inf_at(w):
    w = w.copy()
    w.flat[-1] = -np.inf
    return w


REFUSED = "BinaryDeserializeException"

# (id, how the file is made, (outcome, a part of the message)); the outcome is the name of the
# exception raised, or "loaded" when the synthesizer loaded and generated.
CRAFTED = [
    ("intact", lambda v: file_of(v), ("loaded", "")),
    ("capacity-30000", lambda v: file_of(with_record(v, capacity=30_000)),
     (REFUSED, "The stored engine's configuration builds weights of more elements than the")),
    ("latent-of-a-billion", lambda v: file_of(with_record(v, latent_size=10**9)),
     (REFUSED, "The stored engine's configuration builds weights of more elements than the")),
    ("id-capacity-of-a-billion", lambda v: file_of(with_record(v, id_capacity=10**9)),
     (REFUSED, "The stored engine's configuration builds weights of more elements than the")),
    ("id-layers-100000", lambda v: file_of(with_record(v, num_id_layers=100_000)),
     (REFUSED, "The stored engine's configuration builds more weights than the")),
    ("time-layers-100000", lambda v: file_of(with_record(v, num_time_layers=100_000)),
     (REFUSED, "The stored engine's configuration builds more weights than the")),
    ("capacity-odd", lambda v: file_of(with_record(v, capacity=5)),
     (REFUSED, "The stored engine's capacity is 5; expected an even int of at least 2.")),
    ("capacity-a-float", lambda v: file_of(with_record(v, capacity=4.0)),
     (REFUSED, "The stored engine's capacity is 4.0; expected an even int of at least 2.")),
    ("capacity-a-bool", lambda v: file_of(with_record(v, capacity=True)),
     (REFUSED, "The stored engine's capacity is True; expected an even int of at least 2.")),
    ("latent-zero", lambda v: file_of(with_record(v, latent_size=0)),
     (REFUSED, "The stored engine's latent_size is 0; expected a positive int.")),
    ("layers-negative", lambda v: file_of(with_record(v, num_time_layers=-3)),
     (REFUSED, "The stored engine's num_time_layers is -3; expected a positive int.")),
    ("batch-size-text", lambda v: file_of(with_record(v, batch_size="4")),
     (REFUSED, "The stored engine's batch_size is '4'; expected a positive int.")),
    ("dropout-missing-value", lambda v: file_of(with_record(v, dropout_rate=float("nan"))),
     (REFUSED, "The stored engine's dropout_rate is nan; expected a number from 0 to below 1.")),
    ("learning-rate-text", lambda v: file_of(with_record(v, learning_rate="fast")),
     (REFUSED, "The stored engine's learning_rate is 'fast'; expected a positive finite")),
    ("record-a-dict",
     lambda v: file_of(with_engine_entry(v, "engine_config",
                                         dataclasses.asdict(v["engine"]["config"]["engine_config"]))),
     (REFUSED, "The stored engine's configuration record is dict, not a DeepStateConfig.")),
    ("config-a-list", lambda v: file_of(with_entry(v, "engine", {**v["engine"], "config": []})),
     (REFUSED, "The stored engine's config is list, not a dict.")),
    ("weight-missing-value", lambda v: file_of(with_weight(v, 3, nan_at)),
     (REFUSED, "The stored engine's weight 3 holds values that are not finite numbers.")),
    ("weight-infinite", lambda v: file_of(with_weight(v, 0, inf_at)),
     (REFUSED, "The stored engine's weight 0 holds values that are not finite numbers.")),
    ("weight-transposed", lambda v: file_of(with_weight(v, 1, lambda w: w.T.copy())),
     (REFUSED, "The stored engine's weight 1 has the shape (5, 7), but its configuration "
               "builds (7, 5).")),
    ("weight-dropped", lambda v: file_of(with_weights(v, lambda ws: ws[:-1])),
     (REFUSED, "The stored engine's configuration builds more weights than the")),
    ("weight-added", lambda v: file_of(with_weights(v, lambda ws: ws + [np.zeros(3, "f4")])),
     (REFUSED, "weights, but its configuration builds")),
    ("weight-text", lambda v: file_of(with_weights(v, lambda ws: ws[:1] + ["x"] + ws[2:])),
     (REFUSED, "The stored engine's weights hold str where a numeric array belongs.")),
    ("weights-a-dict", lambda v: file_of(with_weights(v, lambda ws: {"w": ws[0]})),
     (REFUSED, "The stored engine's weights are dict, not a list of arrays.")),
    ("categories-of-a-billion",
     lambda v: file_of(with_value(v, "df_value_const", "c", num_categories=10**9)),
     (REFUSED, "The stored engine's configuration builds weights of more elements than the")),
    ("synthesizer-record-a-dict",
     lambda v: file_of(with_entry(v, "config", dataclasses.asdict(v["config"]))),
     (REFUSED, "The stored configuration record is dict, not a DeepStateConfig.")),
    ("clusters-a-list", lambda v: file_of(with_entry(v, "clusters", [1, 2])),
     (REFUSED, "The stored clusters are list, not a dict of Cluster by sample column.")),
    ("missing-shares-absent", lambda v: file_of(with_entry(v, "missing_shares", None)),
     ("loaded", "")),
    ("missing-shares-a-list", lambda v: file_of(with_entry(v, "missing_shares", [0.1])),
     (REFUSED, "The stored missing shares are [0.1], not a dict of lists of shares from 0 to 1 "
               "by event column.")),
    ("missing-share-above-one",
     lambda v: file_of(with_entry(v, "missing_shares", {"x": [0.0, 1.5]})),
     (REFUSED, "The stored missing shares are {'x': [0.0, 1.5]}, not a dict of lists")),
    ("missing-share-nan",
     lambda v: file_of(with_entry(v, "missing_shares", {"x": [float("nan")]})),
     (REFUSED, "The stored missing shares are {'x': [nan]}, not a dict of lists")),
    ("missing-share-text", lambda v: file_of(with_entry(v, "missing_shares", {"x": ["0.1"]})),
     (REFUSED, "The stored missing shares are {'x': ['0.1']}, not a dict of lists")),
    ("missing-shares-of-a-constant",
     lambda v: file_of(with_entry(v, "missing_shares", {"c": [0.1]})),
     (REFUSED, "The stored missing shares are {'c': [0.1]}, not a dict of lists")),
    ("missing-shares-of-the-time-difference",
     lambda v: file_of(with_entry(v, "missing_shares", {"time_diff": [0.5]})),
     (REFUSED, "The stored missing shares are {'time_diff': [0.5]}, not a dict of lists")),
    ("missing-patterns-absent", lambda v: file_of(with_entry(v, "missing_patterns", None)),
     ("loaded", "")),
    ("missing-patterns-drawn",
     lambda v: file_of(with_entry(v, "missing_patterns", patterns([["x", "k"]], [[0.5]],
                                                                   {"x": [0.1]}))),
     ("loaded", "")),
    ("missing-patterns-a-list", lambda v: file_of(with_entry(v, "missing_patterns", [])),
     (REFUSED, "The stored missing patterns are [], not a dict of 'together', event columns "
               "with their shares by step summing to at most 1, and 'apart', chances by event "
               "column.")),
    ("missing-patterns-without-apart",
     lambda v: file_of(with_entry(v, "missing_patterns", {"together": []})),
     (REFUSED, "The stored missing patterns are {'together': []}, not a dict of")),
    ("missing-pattern-share-above-one",
     lambda v: file_of(with_entry(v, "missing_patterns", patterns([["x"]], [[1.5]]))),
     (REFUSED, "The stored missing patterns are {'together': [{'missing': ['x'], 'shares'")),
    ("missing-pattern-shares-summing-above-one",
     lambda v: file_of(with_entry(v, "missing_patterns",
                                  patterns([["x"], ["k"]], [[0.2, 0.6], [0.1, 0.5]]))),
     (REFUSED, "The stored missing patterns are {'together': [{'missing': ['x'], 'shares'")),
    ("missing-pattern-shares-of-two-lengths",
     lambda v: file_of(with_entry(v, "missing_patterns",
                                  patterns([["x"], ["k"]], [[0.1, 0.1], [0.1]]))),
     (REFUSED, "The stored missing patterns are {'together': [{'missing': ['x'], 'shares'")),
    ("missing-pattern-share-text",
     lambda v: file_of(with_entry(v, "missing_patterns", patterns([["x"]], [["0.1"]]))),
     (REFUSED, "The stored missing patterns are {'together': [{'missing': ['x'], 'shares'")),
    ("missing-pattern-of-a-constant",
     lambda v: file_of(with_entry(v, "missing_patterns", patterns([["x", "c"]], [[0.1]]))),
     (REFUSED, "The stored missing patterns are {'together': [{'missing': ['x', 'c'], 'shares'")),
    ("missing-pattern-of-the-time-difference",
     lambda v: file_of(with_entry(v, "missing_patterns", patterns([["time_diff"]], [[0.5]]))),
     (REFUSED, "The stored missing patterns are {'together': [{'missing': ['time_diff'], ")),
    ("missing-pattern-extra-key",
     lambda v: file_of(with_entry(v, "missing_patterns", {
         "together": [{"missing": ["x"], "shares": [0.1], "rows": [3]}], "apart": {}})),
     (REFUSED, "The stored missing patterns are {'together': [{'missing': ['x'], 'shares'")),
    ("missing-apart-chance-nan",
     lambda v: file_of(with_entry(v, "missing_patterns",
                                  patterns([], [], {"x": [float("nan")]}))),
     (REFUSED, "The stored missing patterns are {'together': [], 'apart': {'x': [nan]}}, not")),
    ("missing-apart-of-a-constant",
     lambda v: file_of(with_entry(v, "missing_patterns", patterns([], [], {"c": [0.1]}))),
     (REFUSED, "The stored missing patterns are {'together': [], 'apart': {'c': [0.1]}}, not")),
    ("missing-apart-empty",
     lambda v: file_of(with_entry(v, "missing_patterns", patterns([], [], {"x": []}))),
     (REFUSED, "The stored missing patterns are {'together': [], 'apart': {'x': []}}, not")),
    ("transformer-of-other-group",
     lambda v: file_of(with_entry(v, "df_transformer_tessiline", v["df_transformer_const"])),
     (REFUSED, "The stored series transformer encodes other columns than the engine's series "
               "values")),
]

@pytest.fixture(scope="module")
def crafted_results(stored, import_crafted):
    return import_crafted(CRAFTED, stored, "EventSynthesizer", rows=3, room=300)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="limits memory through /proc")
@pytest.mark.parametrize(("case", "make", "expected"), CRAFTED, ids=[c[0] for c in CRAFTED])
def test_crafted_file(crafted_results, check_crafted, case, make, expected):
    check_crafted(crafted_results, case, expected)

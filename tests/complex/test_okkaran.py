import contextlib
import io
import re
import warnings

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quillane import ChronelSynthesizer, EventSynthesizer
from quillane.config import DeepStateConfig


def small(**kw):
    base = dict(capacity=8, latent_size=4, id_capacity=8, batch_size=8, max_time_steps=16,
                codes=2)
    base.update(kw)
    return DeepStateConfig(**base)


def event_frame(entities=20, seed=0, exog=False):
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(entities):
        t = pd.Timestamp("2023-01-01") + pd.Timedelta(hours=int(rng.integers(0, 100)))
        for k in range(int(rng.integers(8, 25))):
            t = t + pd.Timedelta(minutes=int(rng.integers(0, 500)))
            # x is missing now and then, so it has a missing-value indicator
            row = {"id": e, "time": t, "cat": str(rng.choice(["a", "b", "c", "d"])),
                   "x": np.nan if k % 7 == 3 else float(rng.normal()), "c": float(e % 3)}
            if exog:
                row["e"] = float(rng.normal())
            rows.append(row)
    return pd.DataFrame(rows)


class Bare(EventSynthesizer):
    """Only the preprocessing: the settings it reads, no engine."""

    def __init__(self, max_time_steps, constant_fill=True, const_cols=(), sample_cols=()):
        self.id_idx, self.time_idx, self.max_time_steps = "id", "t", max_time_steps
        self.constant_fill, self.const_cols = constant_fill, list(const_cols)
        self.sample_cols, self.clusters, self.config = list(sample_cols), {}, small()


def mixed_events():
    rows = []
    for e, n in zip([4, 2, 9], [5, 1, 3]):
        for k in range(n):
            rows.append({"id": e, "t": pd.Timestamp("2024-03-01") + pd.Timedelta(hours=k * e),
                         "s": f"w{k % 2}", "b": bool(k % 2), "i": k, "f": np.nan if k == 1
                         else 0.5 * k, "c": np.nan if k == 0 else float(e)})
    return pd.DataFrame(rows)


@pytest.mark.parametrize(("w_max", "constant_fill", "pad"),
                         [(3, True, True), (10, True, True), (3, False, True), (3, True, False)],
                         ids=["cut-exact-padded", "all-padded", "no-fill", "no-pad"])
def test_preprocess_equals_the_per_entity_steps(oracle, w_max, constant_fill, pad):
    df = mixed_events()
    got = Bare(w_max, constant_fill, ["c"]).preprocess_df(df, pad=pad)
    want = oracle.events(df, "id", "t", w_max, ["c"], constant_fill, pad)
    pd.testing.assert_frame_equal(got, want)
    # the start time covers every row, also of a cut entity
    assert got.loc[4, "t_0"].iloc[0] == df[df.id == 4]["t"].min()


def test_preprocess_clusters_sample_columns():
    df = mixed_events()
    s = Bare(3, sample_cols=["s"])
    out = s.preprocess_df(df)
    assert list(s.clusters) == ["s"] and s.clusters["s"].features == []
    assert set(out["s"].dropna()) <= {0, 1}


@pytest.fixture(scope="module")
def trained():
    df = event_frame(exog=True)
    s = EventSynthesizer(df, "id", "time", event_cols=["cat", "x"], const_cols=["c"],
                         exog_cols=["e"], sample_cols=["cat"], config=small())
    s.learn(1, 2)
    return s, df


class TestEvents:
    def test_synthesizes_events(self, trained):
        s, df = trained
        exog = pd.DataFrame({"e": np.arange(10.0)}, index=range(100, 110))
        out = s.synthesize(10, df_exogenous=exog)
        assert list(out.columns) == ["time", "cat", "x", "c", "e"]
        # the entity may end before 10 events: what follows is padding, not data
        k = len(out)
        assert 1 <= k <= 10 and out.index.tolist() == list(range(k))
        assert out["time"].dtype.kind == "M" and out["time"].is_monotonic_increasing
        assert set(out["cat"].dropna()) <= set(df["cat"]) and out["c"].nunique() <= 1
        # exogenous values by position, not by label
        assert out["e"].tolist() == list(np.arange(10.0))[:k]

    @pytest.mark.parametrize("produce_nans", [True, False])
    def test_overwrite_fixes_its_column_and_stays_unchanged(self, trained, produce_nans):
        s, _ = trained
        ow = pd.DataFrame({"x": np.linspace(0, 1, 12)})
        for _ in range(3):
            # the missing-value indicator is fixed with the value: nothing given is blanked
            out = s.synthesize(12, produce_nans, df_exogenous=pd.DataFrame({"e": [0.0] * 12}),
                               df_overwrite=ow)
            np.testing.assert_allclose(out["x"], ow["x"], rtol=1e-5)
        assert list(ow.columns) == ["x"]

    @pytest.mark.parametrize(("impute", "blank"), [(False, [1, 3]), (True, [])],
                             ids=["fixed", "imputed"])
    def test_without_nans_only_a_fixed_missing_value_is_missing(self, trained, impute, blank):
        s, _ = trained
        # cat is a sample column: the engine is given its cluster numbers
        ow = pd.DataFrame({"cat": [0, None, 1, None, 0, 1]})
        for _ in range(3):
            out = s.synthesize(6, False, df_exogenous=pd.DataFrame({"e": [0.0] * 6}),
                               df_overwrite=ow, impute=impute)
            assert out.index[out.isna().any(axis=1)].tolist() == blank

    def test_given_id_and_errors(self, trained):
        s, _ = trained
        exog = pd.DataFrame({"e": [0.0] * 4})
        with pytest.raises(ValueError, match=re.escape(
                "Ensure that df_const is supplied with the column names ['c', 'time']")):
            s.synthesize(4, id=1, df_exogenous=exog)
        with pytest.raises(ValueError, match=re.escape(
                "Exogenous variables used to train the model must also be provided during "
                "synthesis.")):
            s.synthesize(4)
        # the start time is given under the time column's name, or under its stored one
        for start in ("time", "time_0"):
            const = pd.DataFrame({"c": [1.0], start: [pd.Timestamp("2023-01-02")]})
            out = s.synthesize(4, id=1, df_const=const, df_exogenous=exog)
            assert (out["id"] == 1).all() and list(out.columns) == [
                "id", "time", "cat", "x", "c", "e"]

    def test_groups(self, trained):
        s, _ = trained
        assert [[c.name for c in m.children] for m in (s.df_model_const, s.df_model_tessiline,
                                                       s.df_model_exog)] == [
            ["c", "time_0"], ["cat", "x", "time_diff"], ["e"]]

    def test_export_import_keeps_clusters_and_reads_both_ways(self, trained):
        s, _ = trained
        buf = io.BytesIO()
        s.export_model(buf)
        t = EventSynthesizer.import_model(io.BytesIO(buf.getvalue()))
        assert list(t.clusters) == ["cat"] and t.clusters["cat"].custmap == s.clusters["cat"].custmap
        assert t.sample_cols == ["cat"]
        assert all(np.array_equal(a, b) for a, b in zip(s._engine.get_weights(),
                                                          t._engine.get_weights()))
        out = t.synthesize(5, df_exogenous=pd.DataFrame({"e": [0.0] * 5}))
        assert set(out["cat"].dropna()) <= {"a", "b", "c", "d"}
        c = ChronelSynthesizer.import_model(io.BytesIO(buf.getvalue()))
        assert type(c) is ChronelSynthesizer and c.sample_cols == ["cat"]
        # a file without clusters imports as before
        v = s._get_variables()
        del v["clusters"]
        assert EventSynthesizer._from_dict(v).clusters == {}


def sparse_visits(entities=24, seed=1):
    """Entities of 2 to 8 visits, so most are padded: a number and a text never missing, and a
    number missing in about a fifth of the visits."""
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(entities):
        t = pd.Timestamp("2022-01-01") + pd.Timedelta(days=int(rng.integers(0, 50)))
        for _ in range(int(rng.integers(2, 9))):
            t += pd.Timedelta(days=int(rng.integers(1, 90)))
            rows.append({"id": e, "time": t, "full": float(rng.normal(5, 1)),
                         "kind": str(rng.choice(["a", "b", "c"])),
                         "sparse": np.nan if rng.random() < 0.2 else float(rng.normal())})
    return pd.DataFrame(rows)


@pytest.fixture(scope="module")
def sparse_trained():
    tf.random.set_seed(3)
    np.random.seed(3)
    df = sparse_visits()
    s = EventSynthesizer(df, "id", "time", event_cols=["full", "kind", "sparse"],
                         config=small(max_time_steps=8))
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.learn(1, 30)
    buf = io.BytesIO()
    s.export_model(buf)
    return s, EventSynthesizer.import_model(io.BytesIO(buf.getvalue())), df


@pytest.mark.parametrize("read_back", [False, True], ids=["trained", "read-back"])
def test_padding_never_blanks_a_kept_step(sparse_trained, read_back):
    s, t, df = sparse_trained
    s = t if read_back else s
    tf.random.set_seed(4)
    np.random.seed(4)
    out = pd.concat([s.synthesize(8) for _ in range(20)], ignore_index=True)
    # columns the data never misses get no missing cell, however short the training
    assert out[["time", "full", "kind"]].notna().all().all()
    real = df["sparse"].isna().mean()
    assert real / 3 < out["sparse"].isna().mean() < 2 * real
    assert pd.concat([s.synthesize(8, False) for _ in range(5)]).notna().all().all()


def joint_visits(entities=30, seed=5):
    """Entities of 2 to 8 visits: labs a and b go missing together in about a fifth of the
    visits, c on its own (never beside them) in about a sixth, and r1 and r2 together, alone,
    in one visit of each of two entities."""
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(entities):
        t = pd.Timestamp("2021-01-01") + pd.Timedelta(days=int(rng.integers(0, 50)))
        for k in range(int(rng.integers(2, 9))):
            t += pd.Timedelta(days=int(rng.integers(1, 90)))
            u = rng.random()
            row = {"id": e, "time": t, "full": float(rng.normal(5, 1)),
                   "a": float(rng.normal()), "b": float(rng.normal(2, 1)),
                   "c": float(rng.normal()), "r1": float(rng.normal()),
                   "r2": float(rng.normal())}
            if e < 2 and k == 1:
                row["r1"] = row["r2"] = np.nan
            elif u < 0.2:
                row["a"] = row["b"] = np.nan
            elif u < 0.37:
                row["c"] = np.nan
            rows.append(row)
    return pd.DataFrame(rows)


JOINT = ["full", "a", "b", "c", "r1", "r2"]


@pytest.fixture(scope="module")
def joint_trained(learnt_file):
    tf.random.set_seed(6)
    np.random.seed(6)
    df = joint_visits()
    s = EventSynthesizer(df, "id", "time", event_cols=JOINT, config=small(max_time_steps=8))
    return s, learnt_file(s, 20), df


@pytest.mark.parametrize("read_back", [False, True], ids=["trained", "read-back"])
def test_columns_missing_together_stay_together(joint_trained, read_back, check_joint_missing):
    s, data, df = joint_trained
    s = EventSynthesizer.import_model(io.BytesIO(data)) if read_back else s
    tf.random.set_seed(7)
    np.random.seed(7)
    out = pd.concat([s.synthesize(8) for _ in range(40)], ignore_index=True)
    check_joint_missing(out, df)


def test_missing_patterns_keep_the_shares_and_no_rare_pattern(joint_trained):
    s = joint_trained[0]
    patterns, shares = s.missing_patterns, s.missing_shares
    assert sorted(sorted(p["missing"]) for p in patterns["together"]) == [["a", "b"], ["c"]]
    # the pattern of two entities is not kept: its cells go missing apart, rarely together
    assert sorted(patterns["apart"]) == ["r1", "r2"]
    assert max(patterns["apart"]["r1"]) < 0.2
    for c in JOINT:
        # each column keeps its share at every step: the patterns' that miss it, and its chance
        # apart in the cells they leave
        held = np.sum([p["shares"] for p in patterns["together"] if c in p["missing"]] or [0.0],
                      axis=0)
        drawn = held + (1 - held) * np.array(patterns["apart"].get(c, 0.0))
        np.testing.assert_allclose(drawn, shares[c], rtol=1e-9, atol=1e-12, err_msg=c)


def test_a_file_of_missing_shares_only_draws_columns_apart(joint_trained):
    s = joint_trained[0]
    v = s._get_variables()
    del v["missing_patterns"]
    old = EventSynthesizer._from_dict(v)
    assert not hasattr(old, "missing_patterns") and old.missing_shares == s.missing_shares
    np.random.seed(8)
    out = pd.concat([old.synthesize(8) for _ in range(30)], ignore_index=True)
    missing = out[JOINT].isna()
    # each column on its own at its share, as such files always drew
    assert (missing["a"] != missing["b"]).any()
    assert 0.05 < missing["a"].mean() < 0.4


def test_reads_a_regular_series_file():
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"id": np.repeat(np.arange(4), 5), "t": np.tile(np.arange(5.0), 4),
                       "x": rng.normal(size=20)})
    s = ChronelSynthesizer(df, "id", "t", event_cols=["x"], config=small(batch_size=2))
    s.learn(1, 1)
    buf = io.BytesIO()
    s.export_model(buf)
    t = EventSynthesizer.import_model(io.BytesIO(buf.getvalue()))
    assert type(t) is EventSynthesizer and t.event_cols == ["x"] and t.clusters == {}

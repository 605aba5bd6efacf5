import io
import pickle
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quillane import ChronelSynthesizer, EventSynthesizer
from quillane.common.gostrand import BinaryDeserializeException, ModelBinary
from quillane.complex import StateSpaceSynthesizer
from quillane.config import DeepStateConfig, MetaTransformerConfig, ValueFactoryConfig


def small(**kw):
    base = dict(capacity=8, latent_size=4, id_capacity=8, batch_size=8, max_time_steps=32)
    base.update(kw)
    return DeepStateConfig(**base)


def mixed_frame():
    """Entities of 2 to 6 rows: text, bool, integer, float, date and missing values."""
    rng = np.random.default_rng(1)
    rows = []
    for e, n in zip([3, 1, 7, 5], [6, 2, 4, 3]):
        for k in range(n):
            rows.append({
                "id": e,
                "t": pd.Timestamp("2024-01-01") + pd.Timedelta(days=k),
                "s": None if k == 0 and e == 7 else f"v{k % 2}",
                "b": bool(k % 2),
                "i": k * e,
                "f": np.nan if k == 1 else float(rng.normal()),
                "c": np.nan if k == 0 else float(e),
            })
    df = pd.DataFrame(rows)
    # a row without id belongs to no entity
    return pd.concat([df, df.iloc[[0]].assign(id=np.nan)], ignore_index=True).astype(
        {"id": "float64"})


class Bare(ChronelSynthesizer):
    """Only the preprocessing: the settings it reads, no engine."""

    def __init__(self, max_time_steps, random_windows=0, constant_fill=True, const_cols=()):
        self.id_idx, self.max_time_steps, self.random_windows = "id", max_time_steps, random_windows
        self.constant_fill, self.const_cols = constant_fill, list(const_cols)


@pytest.mark.parametrize(
    ("w_max", "random_windows", "constant_fill", "pad"),
    [(4, 0, True, True), (10, 0, True, True), (4, 0, False, True), (3, 2, True, True),
     (3, 1, True, True), (4, 3, True, True), (4, 0, True, False)],
    ids=["cut-exact-padded", "all-padded", "no-fill", "random-2", "random-1", "random-3",
         "no-pad"],
)
def test_preprocess_equals_the_per_entity_steps(oracle, w_max, random_windows, constant_fill, pad):
    df = mixed_frame()
    s = Bare(w_max, random_windows, constant_fill, ["c"])
    np.random.seed(5)
    got = s.preprocess_df(df, pad=pad)
    np.random.seed(5)
    want = oracle.regular(df, "id", w_max, ["c"], constant_fill, random_windows, pad)
    pd.testing.assert_frame_equal(got, want)
    assert df.equals(mixed_frame())


def test_preprocess_step_column_and_errors():
    df = mixed_frame().assign(_step=-1)
    assert "_step" not in Bare(3).preprocess_df(df).columns
    with pytest.raises(TypeError, match=re.escape("Expected int, got float")):
        Bare(3.0).preprocess_df(df)
    with pytest.raises(ValueError):
        Bare(3).preprocess_df(df.assign(id=np.nan))


def series_frame(entities=50, steps=20):
    rng = np.random.default_rng(0)
    rows = []
    for e in range(entities):
        c = float(rng.normal())
        for t in range(steps):
            rows.append({"id": e, "date": pd.Timestamp("2023-01-01") + pd.Timedelta(days=t),
                         "cat": str(rng.choice(["a", "b", "c"])), "x": float(rng.normal() + c),
                         "const": c})
    return pd.DataFrame(rows)


@pytest.fixture(scope="module")
def trained():
    df = series_frame()
    s = ChronelSynthesizer(df, "id", "date", event_cols=["cat", "x"], const_cols=["const"],
                           config=small())
    return s, df, s.learn(1, 3)


class TestChronel:
    def test_learns_with_the_progress_line(self, capfd):
        df = series_frame(entities=6, steps=5).drop(columns=["cat", "const"])
        s = ChronelSynthesizer(df, "id", "date", event_cols=["x"], config=small(batch_size=4))
        history = s.learn(epochs=1, steps_per_epoch=2)
        out = capfd.readouterr().out
        assert "\rTraining Step 2 of 2" in out and out.endswith("\nDone.\n")
        assert "total_loss" in history.history
        # the stored frame stays raw: a second learn trains again
        assert s.df_processed["date"].dtype.kind == "M"
        s.learn(1, 1)

    def test_synthesizes_one_random_entity(self, trained):
        s, df, history = trained
        assert "total_loss" in history.history
        exog = df[df.id == 0][["date"]].iloc[::-1].reset_index(drop=True)
        out = s.synthesize(20, df_exogenous=exog)
        assert list(out.columns) == ["date", "cat", "x", "const"]
        assert out.index.tolist() == list(range(20))
        assert out["date"].tolist() == exog["date"].tolist()
        assert out["const"].nunique() == 1 and set(out["cat"].dropna()) <= {"a", "b", "c"}

    def test_synthesizes_a_given_entity(self, trained):
        s, df, _ = trained
        exog = df[df.id == 0][["date"]].reset_index(drop=True)
        out = s.synthesize(20, id=3, df_const=pd.DataFrame({"const": [0.5]}), df_exogenous=exog)
        assert list(out.columns) == list(df.columns) and (out["id"] == 3).all()

    def test_synthesis_errors(self, trained, incorrect_type):
        s, df, _ = trained
        with pytest.raises(ValueError, match=re.escape(
                "df_const is None but df_value_const.learned_input_size != 0. Ensure that "
                "df_const is supplied with the column names ['const']")):
            s.synthesize(5, id=1, df_exogenous=df[["date"]].iloc[:5])
        with pytest.raises(ValueError, match="requires the column specified by `time_idx`"):
            s.synthesize(5)
        with pytest.raises(ValueError, match=re.escape(
                "df_exogenous has 3 rows, fewer than the 5 steps to generate; give the time "
                "column and the exogenous columns for every step.")):
            s.synthesize(5, df_exogenous=df[["date"]].iloc[:3])
        with pytest.raises(TypeError, match=incorrect_type("n", "int", "float")):
            s.synthesize(5.0)
        with pytest.raises(TypeError, match=incorrect_type("expression_rules", "list", "tuple")):
            s.synthesize(5, expression_rules=())

    def test_groups_and_variables(self, trained):
        s, df, _ = trained
        assert [list(m.children and [c.name for c in m.children]) for m in
                (s.df_model_id, s.df_model_const, s.df_model_tessiline, s.df_model_exog)] == [
            ["id"], ["const"], ["cat", "x"], ["date"]]
        v = s._get_variables()
        assert list(v) == ["name", "global_step", "id_idx", "time_idx", "event_cols",
                           "const_cols", "exog_cols", "sample_cols", "columns", "config",
                           "df_meta", "df_model", "df_transformer_id",
                           "df_transformer_tessiline", "df_transformer_const",
                           "df_transformer_exog", "engine", "dtypes", "padded"]
        assert v["name"] == "statespace_synthesizer" and v["exog_cols"] is None
        assert v["config"] is s.config and v["columns"] is s.columns
        assert s.config.value_factory_config.dates_as_continuous
        assert s.config.meta_transformer_config.continuous_only_dates
        assert s.df_meta["date"].num_rows == 20

    def test_export_and_import(self, trained, tmp_path):
        s, df, _ = trained
        path = tmp_path / "chronel.bin"
        with open(path, "wb") as fp:
            s.export_model(fp)
        t = ChronelSynthesizer.import_model(str(path))
        assert type(t) is ChronelSynthesizer and t.config is not s.config
        assert isinstance(t.config.value_factory_config, ValueFactoryConfig)
        assert isinstance(t.config.meta_transformer_config, MetaTransformerConfig)
        assert (t.config.batch_size, t.config.max_time_steps) == (8, 32)
        assert (t.columns.equals(s.columns), t.const_cols, t.event_cols, t.exog_cols) == (
            True, ["const"], ["cat", "x"], [])
        assert all(np.array_equal(a, b) for a, b in zip(s._engine.get_weights(),
                                                          t._engine.get_weights()))
        assert list(t.df_meta) == list(s.df_meta) and list(t.df_meta.columns) == list(s.df_meta.columns)
        exog = df[df.id == 0][["date"]].reset_index(drop=True)
        assert t.synthesize(20, df_exogenous=exog).shape == (20, 4)
        with pytest.raises(ValueError, match=re.escape("the column names ['const']")):
            t.synthesize(5, id=1, df_exogenous=exog)

    def test_crafted_file_runs_nothing(self, trained, tmp_path):
        marker = tmp_path / "ran"

        class Payload:
            def __reduce__(self):
                import os
                return os.system, (f"touch {marker}",)

        v = trained[0]._get_variables()
        v["event_cols"] = [Payload()]
        buf = io.BytesIO()
        ModelBinary.from_model_dict(v).serialize(buf)
        with pytest.raises(Exception, match="os.system|posix.system"):
            ChronelSynthesizer.import_model(io.BytesIO(buf.getvalue()))
        assert not marker.exists()


@pytest.mark.parametrize(
    ("kw", "arg", "expected", "got"),
    [({"id_idx": 0}, "id_idx", "str", "int"), ({"event_cols": ("x",)}, "event_cols", "list",
                                                 "tuple"),
     ({"random_windows": True}, "random_windows", "int", "bool"),
     ({"associations": "a"}, "associations", "list", "str")],
)
def test_constructor_types(kw, arg, expected, got, incorrect_type):
    args = {"df": series_frame(2, 3), "id_idx": "id", "time_idx": "date", **kw}
    with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
        ChronelSynthesizer(**args)


def test_base_hooks_raise_and_unpacking_messages():
    df = series_frame(2, 3)
    with pytest.raises(NotImplementedError):
        StateSpaceSynthesizer(df, "id", "date")

    class Three(ChronelSynthesizer):
        def _split_df_model(self, df_model):
            return super()._split_df_model(df_model)[:3]

    with pytest.raises(ValueError, match=re.escape("need more than 3 values to unpack")):
        Three(df, "id", "date", event_cols=["cat", "x"], const_cols=["const"], config=small())
    with pytest.raises(TypeError):
        EventSynthesizer(df, "id", "date", continuous_only_time_idx=False)


def test_pickle_of_config_is_a_record():
    # the export stores the record itself, not its dictionary
    cfg = small()
    assert pickle.loads(pickle.dumps(cfg)) == cfg


def joint_visits(entities=30, seed=5):
    """Entities of 2 to 8 visits on their own days: labs a and b go missing together in about a
    fifth of the visits, c on its own (never beside them) in about a sixth; full never."""
    rng = np.random.default_rng(seed)
    rows = []
    for e in range(entities):
        for k in range(int(rng.integers(2, 9))):
            u = rng.random()
            row = {"id": e, "day": 30.0 * k + float(rng.integers(0, 10)),
                   "full": float(rng.normal(5, 1)), "a": float(rng.normal()),
                   "b": float(rng.normal(2, 1)), "c": float(rng.normal())}
            if u < 0.2:
                row["a"] = row["b"] = np.nan
            elif u < 0.37:
                row["c"] = np.nan
            rows.append(row)
    return pd.DataFrame(rows)


JOINT = ["full", "a", "b", "c"]


@pytest.fixture(scope="module")
def joint_trained(learnt_file):
    tf.random.set_seed(6)
    np.random.seed(6)
    df = joint_visits()
    s = ChronelSynthesizer(df, "id", "day", event_cols=JOINT, config=small(max_time_steps=8))
    return s, learnt_file(s, 20), df


@pytest.mark.parametrize("read_back", [False, True], ids=["trained", "read-back"])
def test_missing_cells_come_in_the_real_patterns_and_shares(joint_trained, read_back,
                                                            check_joint_missing):
    s, data, df = joint_trained
    if read_back:
        t = ChronelSynthesizer.import_model(io.BytesIO(data))
        assert (t.missing_shares, t.missing_patterns) == (s.missing_shares, s.missing_patterns)
        s = t
    tf.random.set_seed(7)
    np.random.seed(7)
    # each entity on its own days
    out = pd.concat([s.synthesize(len(real), df_exogenous=real[["day"]].reset_index(drop=True))
                     for _, real in df.groupby("id")], ignore_index=True)
    check_joint_missing(out, df)


@pytest.mark.parametrize(
    ("patterns", "shown"),
    [({"together": [{"missing": ["day"], "shares": [0.5]}], "apart": {}},
      "{'together': [{'missing': ['day'], 'shares': [0.5]}], 'apart': {}}"),
     ({"together": [{"missing": ["a"], "shares": [0.7]}, {"missing": ["c"], "shares": [0.4]}],
       "apart": {}},
      "{'together': [{'missing': ['a'], 'shares': [0.7]}, {'missing': ['c'], 'shares..."),
     ({"together": [], "apart": {"full": [float("nan")]}},
      "{'together': [], 'apart': {'full': [nan]}}")],
    ids=["time-column", "shares-above-one", "chance-nan"],
)
def test_a_crafted_missing_pattern_is_refused_at_load(joint_trained, patterns, shown):
    v = joint_trained[0]._get_variables()
    v["missing_patterns"] = patterns
    buf = io.BytesIO()
    ModelBinary.from_model_dict(v).serialize(buf)
    msg = (f"The stored missing patterns are {shown}, not a dict of 'together', event columns "
           "with their shares by step summing to at most 1, and 'apart', chances by event column.")
    with pytest.raises(BinaryDeserializeException, match=re.escape(msg)):
        ChronelSynthesizer.import_model(io.BytesIO(buf.getvalue()))

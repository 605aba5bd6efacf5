"""What both sequence synthesizers share: column groups, truth values, padding, dtypes and
files that read back."""
import contextlib
import io
import re
import warnings

import matplotlib
import numpy as np
import pandas as pd
import pytest

from quillane import ChronelSynthesizer, EventSynthesizer
from quillane.config import DeepStateConfig

matplotlib.use("Agg")

GROUPS = dict(event_cols=["flag", "level", "kind"], const_cols=["grp", "age"])


def small(**kw):
    base = dict(capacity=8, latent_size=4, id_capacity=8, batch_size=4, max_time_steps=8, codes=2)
    base.update(kw)
    return DeepStateConfig(**base)


def visits(lengths=(2, 8, 5, 3, 8, 6, 2, 7, 4, 8), seed=0):
    """Entities of different lengths, so most are padded: a truth value, a number, text and
    constants of both kinds."""
    rng = np.random.default_rng(seed)
    rows = []
    for e, n in enumerate(lengths):
        day = pd.Timestamp("2020-01-01") + pd.Timedelta(days=int(rng.integers(0, 30)))
        for k in range(n):
            day += pd.Timedelta(days=int(rng.integers(20, 200)))
            rows.append({"id": e, "date": day, "flag": bool(rng.integers(0, 2)),
                         "level": float(rng.normal(3, 1)), "kind": str(rng.choice(["a", "b"])),
                         "grp": "gx" if e % 2 else "gy", "age": 40.0 + e})
    return pd.DataFrame(rows)


def exogenous(cls, df, n):
    # the regular series takes its time steps from the caller
    return {"df_exogenous": df[df.id == 1][["date"]].iloc[:n].reset_index(drop=True)} \
        if cls is ChronelSynthesizer else {}


def quiet_learn(s, steps=2, **kw):
    with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.learn(1, steps, **kw)


def read_back(s):
    buf = io.BytesIO()
    s.export_model(buf)
    return type(s).import_model(io.BytesIO(buf.getvalue()))


BOTH = pytest.mark.parametrize("cls", [ChronelSynthesizer, EventSynthesizer],
                               ids=["regular", "events"])


@BOTH
def test_truth_values_stay_booleans(cls):
    df = visits()
    s = cls(df, "id", "date", config=small(), **GROUPS)
    flags = s.df_processed["flag"]
    assert flags.dtype == "boolean" and set(flags.dropna()) == {True, False}
    # the padding rows are the missing ones, the real rows keep their values
    assert flags.notna().sum() == len(df) and type(s.df_meta["flag"]).__name__ == "Bool"
    quiet_learn(s)
    out = s.synthesize(6, **exogenous(cls, df, 6))
    assert out["flag"].dtype in ("bool", "boolean") and set(out["flag"].dropna()) <= {True, False}


@BOTH
def test_output_has_the_training_dtypes(cls):
    df = visits()
    s = cls(df, "id", "date", config=small(), **GROUPS)
    quiet_learn(s)
    out = s.synthesize(5, id=3, df_const=df[df.id == 3][["grp", "age", "date"]].iloc[:1],
                       **exogenous(cls, df, 5))
    assert list(out.columns) == list(df.columns)
    want = {"id": "int64", "date": "datetime64[ns]", "level": "float64", "kind": "object",
            "grp": "object", "age": "float64"}
    assert {c: str(out[c].dtype) for c in want} == want
    assert str(out["flag"].dtype) == ("boolean" if out["flag"].isna().any() else "bool")


@BOTH
def test_generated_padding_is_no_data(cls):
    df = visits()
    s = cls(df, "id", "date", config=small(), **GROUPS)
    quiet_learn(s)
    for _ in range(4):
        out = s.synthesize(8, **exogenous(cls, df, 8))
        assert 1 <= len(out) <= 8 and out.index.tolist() == list(range(len(out)))
        # a row whose event values are all missing is what padding looks like
        assert not out[GROUPS["event_cols"]].iloc[1:].isna().all(axis=1).any()
        assert out["date"].dtype.kind == "M" and out["date"].notna().all()


def test_entities_that_need_no_padding_come_out_whole():
    df = visits(lengths=(8,) * 6)
    s = EventSynthesizer(df, "id", "date", config=small(), **GROUPS)
    quiet_learn(s, 1)
    assert all(len(s.synthesize(8)) == 8 for _ in range(3))


@BOTH
def test_columns_in_no_group_are_refused(cls):
    df = visits().assign(note="n", extra=1.0)
    msg = ("The columns ['note', 'extra'] of the frame are in no column group; name each in "
           "event_cols, const_cols or exog_cols, or leave it out of the frame.")
    with pytest.raises(ValueError, match=re.escape(msg)):
        cls(df, "id", "date", config=small(), **GROUPS)


@pytest.mark.parametrize("time", [lambda d: (d - d.min()).dt.days, lambda d: d.astype(str),
                                  lambda d: d - d.min()], ids=["days", "text", "durations"])
def test_event_times_must_be_date_times(time):
    df = visits()
    df["date"] = time(df["date"])
    msg = (f"The time column 'date' of an EventSynthesizer must hold date-times (datetime64), "
           f"got {df['date'].dtype}; convert it with pandas.to_datetime first.")
    with pytest.raises(TypeError, match=re.escape(msg)):
        EventSynthesizer(df, "id", "date", config=small(), **GROUPS)


def test_event_start_times_are_never_missing():
    df = visits()
    s = EventSynthesizer(df, "id", "date", config=small(), **GROUPS)
    quiet_learn(s, 1)
    for seed in range(8):
        out = s.synthesize(4, produce_nans=seed % 2 == 0)
        assert out["date"].dtype == "datetime64[ns]" and out["date"].notna().all()


@BOTH
def test_exports_read_back_after_every_operation(cls, tmp_path):
    df = visits()
    kw = exogenous(cls, df, 4)
    s = cls(df, "id", "date", config=small(), **GROUPS)
    # straight after construction, after learning, after synthesis, and from a read-back one
    steps = [lambda: None, lambda: quiet_learn(s), lambda: s.synthesize(4, **kw),
             lambda: s.synthesize(4, id=2, df_const=df[df.id == 2][["grp", "age", "date"]][:1],
                                  **kw)]
    for k, step in enumerate(steps):
        step()
        t = read_back(s)
        assert type(t) is cls and t.columns.equals(s.columns)
        if k:  # an untrained synthesizer has unfitted transformers and generates nothing
            assert list(t.synthesize(4, **kw).columns) == list(df.columns[1:])
    u = read_back(t)
    assert all(np.array_equal(a, b) for a, b in zip(s._engine.get_weights(),
                                                      u._engine.get_weights()))
    with pytest.raises(ValueError, match=re.escape(
            "Ensure that df_const is supplied with the column names ['grp', 'age'"
            + (", 'date']" if cls is EventSynthesizer else "]"))):
        u.synthesize(4, id=2, **kw)


@BOTH
def test_read_back_synthesizer_learns_again(cls):
    df = visits()
    kw = exogenous(cls, df, 4)
    s = cls(df, "id", "date", config=small(), **GROUPS)
    quiet_learn(s, 1)
    quiet_learn(s, 1)  # a second learn continues on the same weights
    t = read_back(s)
    with pytest.raises(ValueError, match=re.escape(
            "This synthesizer was read from a model file, which holds no training frame; give "
            "the frame to learn from as learn(epochs, steps_per_epoch, df=frame).")):
        t.learn(1, 1)
    with pytest.raises(ValueError, match=re.escape("The frame to learn from lacks the columns "
                                                   "['age'] of the frame this synthesizer")):
        t.learn(1, 1, df=df.drop(columns="age"))
    quiet_learn(t, 1, df=df)
    before, after = s._engine.get_weights(), t._engine.get_weights()
    assert [w.shape for w in after] == [w.shape for w in before]
    assert any(not np.array_equal(a, b) for a, b in zip(before, after))
    # the encoding the engine learned is kept
    assert t.df_transformer_const.out_columns == s.df_transformer_const.out_columns
    assert list(t.synthesize(4, **kw).columns) == list(df.columns[1:])
    quiet_learn(t, 1)  # now from the frame it was given
    assert [w.shape for w in read_back(t)._engine.get_weights()] == [w.shape for w in before]


@BOTH
def test_constants_are_missing_only_as_in_the_data(cls):
    df = visits()
    s = cls(df, "id", "date", config=small(), **GROUPS)
    quiet_learn(s, 1)
    for produce_nans in (True, False):
        out = pd.concat([s.synthesize(2, produce_nans, **exogenous(cls, df, 2))
                         for _ in range(12)])
        assert not out[GROUPS["const_cols"]].isna().any().any(), produce_nans


def test_read_back_synthesizer_works_with_the_assessor():
    import matplotlib.pyplot as plt

    from quillane.testing.tessiline import ChronelAssessor

    df = visits(lengths=(8,) * 4)
    s = ChronelSynthesizer(df, "id", "date", config=small(), **GROUPS)
    quiet_learn(s)
    t = read_back(s)
    synth = pd.concat([t.synthesize(8, id=i, df_const=df[df.id == i][["grp", "age"]][:1],
                                    df_exogenous=df[df.id == i][["date"]].reset_index(drop=True))
                       for i in range(2)], ignore_index=True)
    a = ChronelAssessor(t, df, synth)
    assert sorted(a.identifiers) == [0, 1] and a.continuous == ["level"]
    a.show_auto_associations(max_diff=3, window=3)
    assert plt.gcf()._suptitle.get_text() == "Autocorrelation"
    plt.close("all")


def pbcseq(patients=60):
    df = pd.read_csv("/work/shared/data/pbcseq.csv")
    df = df[df["id"] <= patients].reset_index(drop=True)
    df.insert(1, "date", pd.Timestamp("2000-01-01") + pd.to_timedelta(df.pop("day"), unit="D"))
    return df


PBC = dict(const_cols=["futime", "status", "trt", "age", "sex"],
           event_cols=["ascites", "hepato", "spiders", "edema", "bili", "chol", "albumin",
                       "alk.phos", "ast", "platelet", "protime", "stage"])


@pytest.mark.slow
@BOTH
def test_learns_visits_of_real_patients(cls):
    df = pbcseq()
    s = cls(df, "id", "date", config=small(capacity=16, batch_size=16, max_time_steps=16),
            **PBC)
    quiet_learn(s, 40)
    t = read_back(s)
    outs = []
    for i in range(1, 13):
        real = df[df.id == i]
        kw = {"df_exogenous": real[["date"]].reset_index(drop=True)} \
            if cls is ChronelSynthesizer else {}
        outs.append(t.synthesize(len(real) if kw else 16, id=i,
                                 df_const=real[PBC["const_cols"] + ["date"]][:1], **kw))
    out = pd.concat(outs, ignore_index=True)
    assert list(out.columns) == list(df.columns)
    for c in df.columns:
        assert out[c].dtype == df[c].dtype or (
            df[c].dtype.kind in "iu" and out[c].dtype == "Int64"), c
    # no padding rows: some event value on every row
    assert not out[PBC["event_cols"]].isna().all(axis=1).any()
    assert out["date"].notna().all()

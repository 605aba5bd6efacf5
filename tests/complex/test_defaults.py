"""Every synthesizer of the kit run as a new user runs it: its default configuration, only a
small step count, on tiny frames; learn, synthesize, and where the kit exports, read the file
back and synthesize from it."""
import contextlib
import io
from operator import itemgetter
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quillane import (
    ChronelDifferenceSynthesizer,
    ChronelSynthesizer,
    EventSynthesizer,
    MetaExtractor,
    PlexarSynthesizer,
)
from quillane.common.synthesizer import Synthesizer
from quillane.complex import (
    ConditionalSampler,
    DataImputer,
    ForeignKey,
    MultiTableSynthesizer,
    StateSpaceSynthesizer,
    TwoTableDeepSynthesizer,
    TwoTableSynthesizer,
)
from quillane.privacy import Sanitizer

STEPS = 10


@pytest.fixture(scope="module")
def frames():
    rng = np.random.default_rng(3)
    n = 60
    x = rng.normal(50.0, 10.0, n)
    x[::7] = np.nan
    single = pd.DataFrame(
        {
            "c": rng.choice(["p", "q", "r"], n).astype(object),
            "x": x,
            "k": rng.integers(0, 20, n),
        }
    )
    # The parent is wider than the child, so the two engines take different latent sizes of
    # their own: a size read from the wrong place shows as a shape that does not fit.
    m = 30
    parent = pd.DataFrame(
        {
            "id": np.arange(100, 100 + m),
            **{f"x{i}": rng.normal(size=m) for i in range(6)},
            "c": rng.choice(["a", "b", "c"], m).astype(object),
            "k": rng.integers(0, 5, m),
        }
    )
    counts = rng.integers(0, 5, m)
    child = pd.DataFrame(
        {"customer_id": np.repeat(parent["id"].to_numpy(), counts),
         "y": rng.normal(size=int(counts.sum()))}
    )
    rows = []
    for e in range(8):
        day = pd.Timestamp("2023-01-01") + pd.Timedelta(days=int(rng.integers(0, 30)))
        for _ in range(int(rng.integers(2, 7))):
            day += pd.Timedelta(days=int(rng.integers(1, 20)))
            rows.append({"id": e, "date": day, "kind": str(rng.choice(["a", "b", "c"])),
                         "x": float(rng.normal()), "g": float(e % 2)})
    return SimpleNamespace(single=single, parent=parent, child=child, series=pd.DataFrame(rows))


def plexar(frames):
    return PlexarSynthesizer(MetaExtractor.extract(frames.single))


def learn_plexar(s, frames):
    s.learn(frames.single, num_iterations=STEPS, verbose=0)


def reread_plexar(s):
    buf = io.BytesIO()
    s.export_model(buf)
    return PlexarSynthesizer.import_model(io.BytesIO(buf.getvalue()))


def reread_wrapped(s):
    # The wrappers export nothing of their own: their synthesizer's file is wrapped again.
    return type(s)(reread_plexar(s.synthesizer))


def reread_own(s):
    buf = io.BytesIO()
    s.export_model(buf)
    return type(s).import_model(io.BytesIO(buf.getvalue()))


def check_single(out, frames):
    assert out.shape == (40, 3) and list(out.columns) == list(frames.single.columns)
    assert out["c"].isin(["p", "q", "r"]).all()
    assert (out.dtypes == frames.single.dtypes).all()


def check_conditional(out, frames):
    assert len(out) == 40 and list(out.columns) == list(frames.single.columns)
    assert out["c"].value_counts().to_dict() == {"p": 20, "q": 20}


def check_imputed(out, frames):
    real = frames.single
    assert out.shape == real.shape and not out.isna().any().any()
    known = real["x"].notna()
    pd.testing.assert_series_equal(out.loc[known, "x"], real.loc[known, "x"])
    pd.testing.assert_frame_equal(out[["c", "k"]], real[["c", "k"]])


def check_sanitized(out, frames):
    assert len(out) == 40 and list(out.columns) == list(frames.single.columns)
    merged = out.merge(frames.single.dropna(), how="inner")
    assert merged.empty


def related_metas(frames):
    return MetaExtractor.extract(frames.parent), MetaExtractor.extract(frames.child)


def multi_table(frames):
    parent, child = related_metas(frames)
    metas = {"parent": parent, "child": child}
    return MultiTableSynthesizer(metas, [ForeignKey(parent["id"], child["customer_id"])])


def check_related(tables, frames):
    parents, children = tables
    assert list(parents.columns) == list(frames.parent.columns)
    # TwoTableSynthesizer writes the foreign key as the last column.
    assert set(children.columns) == set(frames.child.columns) and len(children) > 0
    assert parents["id"].is_unique
    assert children["customer_id"].isin(parents["id"]).all()


def learn_sequence(s, frames):
    s.learn(1, 2)


def six_dates(frames):
    # The regular series takes its time steps from the caller.
    return {"df_exogenous": pd.DataFrame({"date": pd.date_range("2023-03-01", periods=6)})}


def check_series(out, frames):
    assert list(out.columns) == ["date", "kind", "x", "g"] and 0 < len(out) <= 6
    assert pd.api.types.is_datetime64_any_dtype(out["date"])
    assert out["kind"].dropna().isin(["a", "b", "c"]).all() and out["g"].nunique() == 1


def check_differences(out, frames):
    multi = out[out["UNIQUE_ID"].notna()]
    assert set(out.columns) == {"UNIQUE_ID", *frames.series.columns}
    assert (multi.groupby("UNIQUE_ID").size() >= 2).all()
    assert pd.api.types.is_datetime64_any_dtype(out["date"])


def differences(frames):
    df = frames.series.assign(date=frames.series["date"].dt.strftime("%Y-%m-%d"))
    with contextlib.redirect_stdout(io.StringIO()):
        return ChronelDifferenceSynthesizer.from_df(
            df, "id", "date", ["date", "kind", "x"], ["date"], num_iterations=STEPS, verbose=0)


Case = SimpleNamespace
CASES = {
    "PlexarSynthesizer": Case(
        build=plexar, learn=learn_plexar, draw=lambda s, f: s.synthesize(40),
        check=check_single, reread=reread_plexar),
    "ConditionalSampler": Case(
        build=lambda f: ConditionalSampler(plexar(f)), learn=learn_plexar,
        draw=lambda s, f: s.synthesize(40, explicit_marginals={"c": [("p", 0.5), ("q", 0.5)]}),
        check=check_conditional, reread=reread_wrapped),
    "DataImputer": Case(
        build=lambda f: DataImputer(plexar(f)), learn=learn_plexar,
        draw=lambda s, f: s.impute_nans(f.single), check=check_imputed, reread=reread_wrapped),
    "Sanitizer": Case(
        build=plexar, learn=learn_plexar,
        draw=lambda s, f: Sanitizer(s, f.single).synthesize(40), check=check_sanitized,
        reread=reread_plexar),
    "TwoTableDeepSynthesizer": Case(
        build=lambda f: TwoTableDeepSynthesizer(related_metas(f), "id", ["customer_id"]),
        learn=lambda s, f: s.learn((f.parent, f.child), num_iterations=STEPS, verbose=0),
        draw=lambda s, f: s.synthesize((40, 60)), check=check_related, reread=None),
    "TwoTableSynthesizer": Case(
        build=lambda f: TwoTableSynthesizer(related_metas(f), ("id", None),
                                            {"id": "customer_id"}),
        learn=lambda s, f: s.learn((f.parent, f.child), num_iterations=STEPS, verbose=0),
        draw=lambda s, f: s.synthesize(40), check=check_related, reread=None),
    "MultiTableSynthesizer": Case(
        build=multi_table,
        learn=lambda s, f: s.learn({"parent": f.parent, "child": f.child}, num_iterations=STEPS),
        draw=lambda s, f: itemgetter("parent", "child")(s.synthesize({"parent": 40, "child": 60})),
        check=check_related, reread=None),
    "ChronelSynthesizer": Case(
        build=lambda f: ChronelSynthesizer(f.series, "id", "date", event_cols=["kind", "x"],
                                           const_cols=["g"]),
        learn=learn_sequence, draw=lambda s, f: s.synthesize(6, **six_dates(f)),
        check=check_series, reread=reread_own),
    "EventSynthesizer": Case(
        build=lambda f: EventSynthesizer(f.series, "id", "date", event_cols=["kind", "x"],
                                         const_cols=["g"]),
        learn=learn_sequence, draw=lambda s, f: s.synthesize(6), check=check_series,
        reread=reread_own),
    "ChronelDifferenceSynthesizer": Case(
        build=differences, learn=lambda s, f: None, draw=lambda s, f: s.synthesize(),
        check=check_differences, reread=None),
}


def test_every_synthesizer_has_a_case():
    # StateSpaceSynthesizer is the sequence synthesizers' base and cannot be built itself.
    def below(cls):
        return {c for s in cls.__subclasses__() for c in {s} | below(s)}

    kit = {c.__name__ for c in below(Synthesizer) if c.__module__.startswith("quillane.")}
    kit -= {"MockSynthesizer", StateSpaceSynthesizer.__name__}
    # The imputer wraps a synthesizer without being one.
    kit |= {DataImputer.__name__}
    assert kit == set(CASES)


def learnt(case, frames):
    tf.random.set_seed(0)
    np.random.seed(0)
    s = case.build(frames)
    case.learn(s, frames)
    return s


@pytest.mark.slow
@pytest.mark.parametrize("name", list(CASES))
def test_default_configuration_learns_synthesizes_and_reads_back(frames, name):
    case = CASES[name]
    with contextlib.redirect_stdout(io.StringIO()):
        s = learnt(case, frames)
        case.check(case.draw(s, frames), frames)
        if case.reread is not None:
            case.check(case.draw(case.reread(s), frames), frames)


@pytest.fixture(scope="module")
def holey(frames):
    # A parent category with missing values: its missing share is learnt and may be drawn.
    rng = np.random.default_rng(4)
    grp = rng.choice(np.array(["a", "b", None], dtype=object), len(frames.parent))
    return SimpleNamespace(parent=frames.parent.assign(grp=grp), child=frames.child,
                           series=frames.series)


def entities(draw, count=20):
    return pd.concat([draw() for _ in range(count)], ignore_index=True)


# Drawn without missing values: the parent rows made one per cluster, and the series steps of
# entities shorter than the window, whose padding the engine learnt as missing categories.
NO_NANS = {
    "MultiTableSynthesizer": lambda s, f: itemgetter("parent", "child")(
        s.synthesize({"parent": 40, "child": 60}, produce_nans=False)),
    "TwoTableDeepSynthesizer": lambda s, f: s.synthesize((40, 60), produce_nans=False),
    "EventSynthesizer": lambda s, f: (entities(lambda: s.synthesize(6, produce_nans=False)),),
    "ChronelSynthesizer": lambda s, f: (
        entities(lambda: s.synthesize(6, produce_nans=False, **six_dates(f))),),
}


@pytest.mark.parametrize("name", list(NO_NANS))
def test_without_nans_no_generated_cell_is_missing(holey, name):
    with contextlib.redirect_stdout(io.StringIO()):
        tables = NO_NANS[name](learnt(CASES[name], holey), holey)
    assert [int(t.isna().sum().sum()) for t in tables] == [0] * len(tables)

import re
import sys

import numpy as np
import pandas as pd
import pytest

from quillane.config import BankLabels, ModelBuilderConfig, PersonLabels
from quillane.metadata import (
    Bank,
    DataFrameMeta,
    Float,
    FormattedString,
    Integer,
    MetaExtractor,
    Person,
    ValueMeta,
)
from quillane.model.factory import ModelBuilder, ModelFactory
from quillane.model.ferrazine import DataFrameModel
from quillane.model.models.enumeration import Enumeration
from quillane.model.models.histogram import Histogram
from quillane.model.models.kde import KernelDensityEstimate
from quillane.model.models.string import FormattedStringModel

N = 200
RNG = np.random.default_rng(0)
COLUMNS = {
    "wide_int": RNG.integers(0, 1_000, N),
    "few_ints": RNG.integers(0, 5, N),
    "real": RNG.normal(size=N),
    "constant": np.full(N, 2.5),
    "flag": RNG.integers(0, 2, N),
    "boolean": RNG.random(N) < 0.5,
    "text": RNG.choice(["a", "b", "c"], N),
    "code": [f"X{i}" for i in range(N)],
    "date": pd.Timestamp("2020-01-01") + pd.to_timedelta(RNG.integers(0, 1_000, N), unit="D"),
    "span": pd.to_timedelta(RNG.integers(0, 1_000, N), unit="h"),
}


@pytest.fixture(scope="module")
def meta():
    frame = pd.DataFrame(COLUMNS)
    return MetaExtractor.extract(frame, type_overrides=[FormattedString("code", pattern="X[0-9]+")])


class TestModelBuilder:
    @pytest.mark.parametrize(
        ("column", "model_class"),
        [
            ("wide_int", KernelDensityEstimate),
            ("few_ints", Histogram),
            ("real", KernelDensityEstimate),
            ("constant", Histogram),
            ("flag", Histogram),
            ("boolean", Histogram),
            ("text", Histogram),
            ("code", FormattedStringModel),
            ("date", KernelDensityEstimate),
            ("span", KernelDensityEstimate),
        ],
    )
    def test_model_kind_per_meta(self, meta, column, model_class):
        model = ModelBuilder()(meta[column])
        assert type(model) is model_class
        assert model.name == column and model.meta is meta[column]

    @pytest.mark.parametrize(("limit", "model_class"), [(4, KernelDensityEstimate), (5, Histogram)])
    def test_discrete_limit_from_the_record(self, meta, limit, model_class):
        builder = ModelBuilder(config=ModelBuilderConfig(max_discrete_values=limit))
        assert type(builder(meta["few_ints"])) is model_class

    @pytest.mark.parametrize(
        ("values", "model_class"),
        [
            (np.arange(100, 300), Enumeration),
            (np.arange(5)[::-1] * 3, Enumeration),
            (np.arange(200) ** 2, KernelDensityEstimate),
            (pd.array([*range(199), None], dtype="Int64"), KernelDensityEstimate),
            (np.repeat(np.arange(100), 2), KernelDensityEstimate),
            (np.arange(200) / 2, KernelDensityEstimate),
        ],
        ids=["ids", "few-descending", "uneven", "missing", "repeated", "real"],
    )
    def test_identifiers_are_enumerated(self, values, model_class):
        frame = pd.DataFrame({"k": values})
        model = ModelBuilder()(MetaExtractor.extract(frame)["k"])
        assert type(model) is model_class
        if model_class is Enumeration:
            keys = model.fit(frame).sample(2 * len(frame))["k"]
            assert keys.is_unique and keys.min() == frame["k"].min()

    def test_unextracted_affine_gets_a_density(self):
        assert type(ModelBuilder()(Integer("x"))) is KernelDensityEstimate

    def test_meta_without_model(self):
        meta = ValueMeta("x")
        msg = f"There is no column model for the meta {meta!r}."
        with pytest.raises(NotImplementedError, match=re.escape(msg)):
            ModelBuilder()(meta)

    @pytest.mark.parametrize(
        ("annotation", "module"),
        [
            (Person("person", labels=PersonLabels(firstname="first")), "person"),
            (Bank("bank", labels=BankLabels(account="account")), "bank"),
        ],
        ids=["person", "bank"],
    )
    @pytest.mark.parametrize("entry", ["call", "from_annotation"])
    def test_annotation_without_its_model_module(self, monkeypatch, annotation, module, entry):
        path = f"quillane.model.models.{module}"
        monkeypatch.setitem(sys.modules, path, None)
        builder = ModelBuilder()
        build = builder if entry == "call" else builder._from_annotation
        msg = (
            f"There is no column model for the {type(annotation).__name__} annotation "
            f"'{annotation.name}' yet: the module {path} is not available."
        )
        with pytest.raises(NotImplementedError, match=re.escape(msg)):
            build(annotation)

    def test_other_annotations_are_modelled_as_columns(self, meta):
        assert type(ModelBuilder()._from_annotation(meta["text"])) is Histogram


class TestModelFactory:
    def test_one_model_per_column_in_order(self, meta):
        df_model = ModelFactory()(meta)
        assert type(df_model) is DataFrameModel
        assert list(df_model) == list(COLUMNS)
        assert [m.meta for m in df_model.values()] == meta.children

    def test_type_overrides_replace_the_chosen_models(self, meta):
        override = Histogram(Float("real"))
        df_model = ModelFactory()(meta, type_overrides=[override])
        assert df_model["real"] is override and df_model.meta["real"] is override.meta
        assert list(df_model) == list(COLUMNS)

    def test_override_of_an_unknown_column(self, meta):
        override = KernelDensityEstimate(Float("missing"))
        msg = (
            f"The type override {override!r} names no column of the meta; the columns are "
            f"{list(COLUMNS)!r}."
        )
        with pytest.raises(ValueError, match=re.escape(msg)):
            ModelFactory()(meta, type_overrides=[override])

    def test_type_overrides_must_be_a_list(self, meta, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("type_overrides", "list", "tuple")):
            ModelFactory()(meta, type_overrides=())

    def test_config_reaches_the_builder(self, monkeypatch):
        import quillane.model.factory as factory

        seen = []

        class Builder(ModelBuilder):
            def __init__(self, config=None):
                seen.append(config)
                super().__init__(config=config)

        monkeypatch.setattr(factory, "ModelBuilder", Builder)
        config = object()
        ModelFactory(config=config)(DataFrameMeta("df"))
        assert seen == [config]

    def test_sampled_frame_keeps_each_columns_range(self):
        rng = np.random.default_rng(0)
        real = pd.DataFrame(
            {
                "p_value": 10 ** rng.uniform(-14, 0, N),
                "wait": pd.to_timedelta(rng.integers(2, 2_999, N), unit="D"),
                "visit": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 900, N), "D"),
                "score": rng.normal(size=N),
            }
        )
        np.random.seed(0)
        df = ModelFactory()(MetaExtractor.extract(real)).fit(real).sample(2_000)
        small = lambda v: ((v > 0) & (v < 1e-6)).mean()  # noqa: E731
        assert df["p_value"].between(0, 1).all()
        assert small(df["p_value"]) == pytest.approx(small(real["p_value"]), abs=0.08)
        assert (df["wait"] >= pd.Timedelta(0)).all()
        assert (df["wait"].dt.floor("D") == df["wait"]).all()
        assert (df["visit"].dt.floor("D") == df["visit"]).all()
        # a column that takes either sign still has tails beyond its range
        assert df["score"].min() < real["score"].min() or df["score"].max() > real["score"].max()

import dataclasses
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from quillane.config import (
    DateTransformerConfig,
    MetaTransformerConfig,
    QuantileTransformerConfig,
    StandardScalerTransformerConfig,
)
from quillane.metadata import String
from quillane.transformer import (
    BagOfTransformers,
    FittingError,
    NonInvertibleTransformError,
    SequentialTransformer,
    Transformer,
    TransformerNotFitError,
)
from quillane.transformer.child.categorical import CategoricalTransformer
from quillane.util.unpickling import restricted_loads


class Shift(Transformer):
    """Adds `step` to its column in place and records what it was fitted on and called with."""

    def __init__(self, name, step=1, log=None):
        super().__init__(name)
        self.step = step
        self.log = log if log is not None else []

    def fit(self, df):
        self.log.append(("fit", self.step, df[self.name].tolist()))
        return super().fit(df)

    def transform(self, df, **kwargs):
        self.log.append(("transform", self.step, kwargs))
        df[self.name] = df[self.name] + self.step
        return df

    def inverse_transform(self, df, **kwargs):
        self.log.append(("inverse", self.step, kwargs))
        df[self.name] = df[self.name] - self.step
        return df


class Parts(Transformer):
    """Adds a column derived from its own (like the date parts)."""

    @property
    def out_columns(self):
        return [self.name, self.name + "_part"]


class Drop(Transformer):
    @property
    def out_columns(self):
        return []


@pytest.fixture
def df():
    return pd.DataFrame({"a": [1, 2, 3], "b": [10, 20, 30]})


class TestTransformer:
    @pytest.mark.parametrize("make", [lambda: Transformer("a"), lambda: Transformer(name="a")])
    def test_starts_unfitted_and_fit_returns_self(self, make, df):
        t = make()
        assert (t.name, t.is_fitted()) == ("a", False)
        assert t.fit(df) is t
        assert t.is_fitted() is True

    @pytest.mark.parametrize("bad", [None, 3, b"a"])
    def test_name_must_be_str(self, bad, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("name", "str", type(bad).__name__)):
            Transformer(bad)

    def test_columns_are_new_lists_of_the_name(self):
        t = Transformer("a")
        t.in_columns.append("x")
        t.out_columns.append("x")
        assert (t.in_columns, t.out_columns) == (["a"], ["a"])

    def test_from_meta_builds_the_class_it_is_called_on(self):
        t = Parts.from_meta(String("city"))
        assert type(t) is Parts and t.name == "city" and not t.is_fitted()

    def test_text_form_names_the_subclass(self):
        assert repr(Transformer("a")) == "Transformer(name=a)"
        assert repr(Parts("a")) == "Parts(name=a)"

    def test_base_has_no_way_back(self, df):
        with pytest.raises(
            NonInvertibleTransformError, match=re.escape("Parts(name=a) is not invertible.")
        ):
            Parts("a").inverse_transform(df, produce_nans=False)

    def test_base_transform_must_be_overridden(self, df):
        with pytest.raises(
            NotImplementedError, match=re.escape("Transformer(name=a) defines no transform.")
        ):
            Transformer("a").transform(df)

    def test_fit_transform_fits_then_transforms_with_the_keywords(self, df):
        t = Shift("a")
        assert t.fit_transform(df, produce_nans=False) is df
        assert t.is_fitted() and df["a"].tolist() == [2, 3, 4]
        assert t.log == [("fit", 1, [1, 2, 3]), ("transform", 1, {"produce_nans": False})]

    def test_adding_gives_a_bag_of_the_same_children(self):
        a, b, c = Shift("a"), Shift("b"), Shift("c")
        chain = SequentialTransformer("s", transformers=[a])
        total = BagOfTransformers("x", transformers=[a, b]) + c + chain
        assert type(total) is BagOfTransformers and total.name == "x"
        assert [t for t in total.transformers] == [a, b, c, chain]
        assert (c + BagOfTransformers("y", [a])).transformers == [c, a]

    def test_adding_a_non_transformer_fails(self):
        with pytest.raises(TypeError):
            Transformer("a") + 1

    @pytest.mark.parametrize(
        "exc", [TransformerNotFitError, NonInvertibleTransformError, FittingError]
    )
    def test_exceptions_take_no_argument_or_one_message(self, exc):
        assert str(exc()) == "" and str(exc("why")) == "why"


class TestSequentialTransformer:
    def test_fits_each_child_on_the_frame_the_previous_ones_transformed(self, df):
        log = []
        chain = SequentialTransformer("s", transformers=[Shift("a", 1, log), Shift("a", 10, log)])
        assert chain.fit(df) is chain and chain.is_fitted()
        assert log == [("fit", 1, [1, 2, 3]), ("transform", 1, {}), ("fit", 10, [2, 3, 4])]
        assert df["a"].tolist() == [1, 2, 3]  # the caller's frame is not changed by fitting

    def test_transform_in_order_and_inverse_in_reverse_with_the_keywords(self, df):
        log = []
        chain = SequentialTransformer("s", [Shift("a", 1, log), Shift("a", 10, log)])
        out = chain.transform(df, produce_nans=True)
        assert out["a"].tolist() == [12, 13, 14]
        back = chain.inverse_transform(out, produce_nans=False)
        assert back["a"].tolist() == [1, 2, 3]
        assert [(e[0], e[1]) for e in log] == [
            ("transform", 1), ("transform", 10), ("inverse", 10), ("inverse", 1)
        ]
        assert log[-1][2] == {"produce_nans": False}

    def test_inverse_returns_the_first_childs_frame(self, df):
        class Fresh(Shift):
            def inverse_transform(self, df, **kwargs):
                return df.copy()

        out = SequentialTransformer("s", [Fresh("a"), Shift("a")]).inverse_transform(df)
        assert out is not df and out["a"].tolist() == [0, 1, 2]

    def test_indexing_and_length(self):
        a, b = Shift("a"), Shift("b")
        chain = SequentialTransformer(name="s", transformers=[a, b])
        assert (chain[0], chain[-1], chain[0:1], len(chain)) == (a, b, [a], 2)
        with pytest.raises(IndexError):
            chain[2]

    def test_keeps_its_own_list(self):
        children = [Shift("a")]
        chain = SequentialTransformer("s", transformers=children)
        children.append(Shift("b"))
        assert len(chain) == 1

    @pytest.mark.parametrize("cls", [SequentialTransformer, BagOfTransformers])
    def test_transformers_must_be_a_list(self, cls, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("transformers", "list", "tuple")):
            cls("s", transformers=(Shift("a"),))
        with pytest.raises(TypeError, match=incorrect_type("name", "str", "NoneType")):
            cls(None)

    @pytest.mark.parametrize(
        ("children", "ins", "outs"),
        [
            ([], [], []),
            ([Parts("d"), Shift("d"), Shift("d")], ["d"], ["d", "d_part"]),
            ([Parts("d"), Drop("d")], ["d"], ["d_part"]),
            ([Shift("a"), Parts("b"), Shift("b_part")], ["a", "b"], ["a", "b", "b_part"]),
        ],
        ids=["empty", "parts-then-number", "drop", "reads-produced-column"],
    )
    def test_columns_follow_the_children(self, children, ins, outs):
        for cls in (SequentialTransformer, BagOfTransformers):
            t = cls("s", transformers=children)
            assert (t.in_columns, t.out_columns) == (ins, outs)

    def test_text_form_lists_the_children(self):
        chain = SequentialTransformer("date", [Transformer("a")])
        assert repr(chain) == "SequentialTransformer(name=date, transformers=[Transformer(name=a)])"


class TestBagOfTransformers:
    def test_fits_every_child_on_the_given_frame(self, df):
        log = []
        bag = BagOfTransformers("df", transformers=[Shift("a", 1, log), Shift("a", 10, log)])
        assert bag.fit(df) is bag and bag.is_fitted()
        assert log == [("fit", 1, [1, 2, 3]), ("fit", 10, [1, 2, 3])]
        assert all(t.is_fitted() for t in bag.transformers)

    @pytest.mark.parametrize("max_workers", [None, 1, 4])
    def test_passes_the_keywords_but_not_max_workers(self, df, max_workers):
        log = []
        bag = BagOfTransformers("df", [Shift("a", 1, log), Shift("b", 10, log)])
        out = bag.transform(df, max_workers=max_workers, produce_nans=False)
        assert out[["a", "b"]].values.tolist() == [[2, 20], [3, 30], [4, 40]]
        bag.inverse_transform(out, max_workers=max_workers, produce_nans=True)
        assert out.equals(pd.DataFrame({"a": [1, 2, 3], "b": [10, 20, 30]}))
        assert [(e[0], e[1], e[2]) for e in log] == [
            ("transform", 1, {"produce_nans": False}),
            ("transform", 10, {"produce_nans": False}),
            ("inverse", 10, {"produce_nans": True}),
            ("inverse", 1, {"produce_nans": True}),
        ]

    def test_fit_transform_takes_max_workers(self, df):
        bag = BagOfTransformers("df", [Shift("a")])
        assert bag.fit_transform(df, max_workers=1, inplace=True)["a"].tolist() == [2, 3, 4]

    @pytest.mark.parametrize("bad", [True, 1.0, "2"])
    def test_max_workers_must_be_an_int(self, df, bad, incorrect_type):
        bag = BagOfTransformers("df", [])
        for method in (bag.transform, bag.inverse_transform):
            with pytest.raises(
                TypeError, match=incorrect_type("max_workers", "int", type(bad).__name__)
            ):
                method(df, max_workers=bad)

    def test_max_workers_must_be_positive(self, df):
        msg = (
            "The 'max_workers' parameter of BagOfTransformers.transform must be None or an int "
            "of at least 1. Got 0 instead."
        )
        with pytest.raises(ValueError, match=re.escape(msg)):
            BagOfTransformers("df", []).transform(df, max_workers=0)

    def test_fitted_flag_is_settable(self):
        bag = BagOfTransformers("df")
        bag._fitted = True
        assert bag.is_fitted() and bag.transformers == []

    def test_pickles_whole_through_the_restricted_loader(self):
        df = pd.DataFrame({"a": ["x", "y", np.nan], "b": [2.0, np.nan, 1.0]})
        bag = BagOfTransformers("df", [CategoricalTransformer("a"), CategoricalTransformer("b")])
        encoded = bag.fit(df).transform(df.copy())
        back = restricted_loads(pickle.dumps(bag))
        assert type(back) is BagOfTransformers and back.is_fitted() and len(back) == 2
        pd.testing.assert_frame_equal(back.transform(df.copy()), encoded)
        pd.testing.assert_frame_equal(back.inverse_transform(encoded.copy()), df)


class TestConfigRecords:
    @pytest.mark.parametrize(
        "cls",
        [
            QuantileTransformerConfig,
            StandardScalerTransformerConfig,
            DateTransformerConfig,
            MetaTransformerConfig,
        ],
    )
    def test_default_constructible_and_picklable(self, cls):
        record = cls()
        assert restricted_loads(pickle.dumps(record)) == record

    def test_date_fields_and_fresh_nested_records(self):
        a, b = DateTransformerConfig(), DateTransformerConfig()
        assert [f.name for f in dataclasses.fields(a)] == [
            "continuous_only_dates",
            "unit",
            "quantile",
            "quantile_transformer_config",
            "pellandra_transformer_config",
        ]
        assert a.unit == "days"
        assert a.quantile_transformer_config is not b.quantile_transformer_config
        assert isinstance(a.pellandra_transformer_config, StandardScalerTransformerConfig)

    def test_meta_transformer_config_serves_the_date_chain(self):
        config = MetaTransformerConfig(continuous_only_dates=True)
        assert isinstance(config, DateTransformerConfig) and config.continuous_only_dates

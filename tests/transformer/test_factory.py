import numpy as np
import pandas as pd
import pytest

from quillane.config import MetaTransformerConfig
from quillane.metadata import MetaExtractor
from quillane.model import DataFrameModel
from quillane.transformer.factory import TransformerFactory
from quillane.transformer.trivanel import DataFrameTransformer


@pytest.fixture(scope="module")
def model():
    rng = np.random.default_rng(3)
    n = 60
    x = pd.Series(rng.normal(size=n))
    x.iloc[::5] = np.nan
    df = pd.DataFrame(
        {
            "x": x,
            "k": rng.integers(0, 1000, n),
            "b": rng.integers(0, 2, n).astype(bool),
            "s": rng.choice(["a", "b"], n).astype(object),
            "when": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 10**7, n), "s"),
        }
    )
    return DataFrameModel(MetaExtractor.extract(df))


def chain(t, name):
    return [type(c).__name__ for c in next(c for c in t if c.name == name)]


class TestTransformerFactory:
    def test_default_chains(self, model):
        t = TransformerFactory().create_transformers(model)
        assert type(t) is DataFrameTransformer and t.meta is model.meta
        assert [c.name for c in t] == ["x", "k", "b", "s", "when"]
        # Only a column that can be missing gets an indicator; text is encoded as given.
        assert {name: chain(t, name) for name in ["x", "k", "b", "s", "when"]} == {
            "x": ["DTypeTransformer", "NanTransformer", "StandardScaler"],
            "k": ["DTypeTransformer", "StandardScaler"],
            "b": ["DTypeTransformer", "CategoricalTransformer"],
            "s": ["CategoricalTransformer"],
            "when": ["DTypeTransformer", "DateTransformer"],
        }
        assert TransformerFactory().config == MetaTransformerConfig()

    def test_config_chooses_the_scaler_and_date_parts(self, model):
        config = MetaTransformerConfig(quantile=True, continuous_only_dates=True)
        t = DataFrameTransformer.from_meta(model, config=config)
        assert chain(t, "k") == ["DTypeTransformer", "QuantileTransformer"]
        date = next(c for c in t if c.name == "when")[1]
        assert [type(c).__name__ for c in date] == [
            "DateToNumericTransformer",
            "QuantileTransformer",
        ]

    def test_create_transformer_is_the_hook(self, model):
        class OnlyNumbers(TransformerFactory):
            def create_transformer(self, m):
                return super().create_transformer(m) if m.name in ("x", "k") else None

        t = OnlyNumbers().create_transformers(model)
        assert [c.name for c in t] == ["x", "k"]
        assert t.out_columns == ["x", "x_nan", "k"]


@pytest.mark.parametrize(
    ("others", "indicators"),
    [
        ({}, {"x": "x_nan"}),
        ({"x_nan": "text"}, {"x": "x_nan_"}),
        ({"x_nan": "text", "x_nan_": "number"}, {"x": "x_nan__"}),
        ({"x_": "gaps", "x_nan": "text"}, {"x": "x_nan_", "x_": "x__nan"}),
    ],
    ids=["free", "taken", "taken-twice", "two-columns"],
)
def test_indicator_takes_a_name_no_column_has(others, indicators):
    rng = np.random.default_rng(5)
    n = 40

    def gaps():
        v = pd.Series(rng.normal(size=n))
        v.iloc[::4] = np.nan
        return v

    make = {"gaps": gaps, "text": lambda: rng.choice(["p", "q"], n).astype(object),
            "number": lambda: rng.normal(size=n)}
    df = pd.DataFrame({"x": gaps(), **{name: make[kind]() for name, kind in others.items()}})
    t = DataFrameTransformer.from_meta(DataFrameModel(MetaExtractor.extract(df))).fit(df)
    out = t.out_columns
    assert len(set(out)) == len(out)
    assert set(out) == set(df.columns) | set(indicators.values())
    assert DataFrameTransformer.from_dict(t.to_dict()).out_columns == out
    encoded = t.transform(df)
    for name, indicator in indicators.items():
        assert encoded[indicator].tolist() == (df[name].isna() + 1).tolist()
    # The user's own columns come back, not the indicators in their place.
    restored = t.inverse_transform(encoded[out])
    assert sorted(restored.columns) == sorted(df.columns)
    for name in others:
        pd.testing.assert_series_equal(restored[name], df[name], check_dtype=False)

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

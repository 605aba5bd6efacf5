import logging
import re

import numpy as np
import pandas as pd
import pytest

from quillane.insight.modelling import ModellingPreprocessor
from quillane.metadata import MetaExtractor
from quillane.model.factory import ModelFactory


@pytest.fixture
def data():
    rng = np.random.default_rng(8)
    n = 100
    df = pd.DataFrame({
        "amount": rng.normal(50, 10, n),
        "ten": np.tile(list("jihgfedcba"), 10),
        "eleven": [f"k{i % 11}" for i in range(n)],
        "target": rng.choice(["no", "yes"], n),
        "gap": rng.normal(size=n),
        "only": ["same"] * n,
    })
    df.loc[[4, 9], "gap"] = np.nan
    return df


def test_encodings(data):
    original = data.copy()
    pre = ModellingPreprocessor("target")
    out = pre.fit_transform(data)
    one_hot = [f"ten_{c}" for c in "bcdefghij"]
    assert out.columns.tolist() == one_hot + ["eleven", "target", "amount", "gap"]
    assert pre.processed_columns.tolist() == out.columns.tolist()
    assert (out[one_hot].sum(axis=1) == (data["ten"] != "a")).all()
    assert sorted(out["eleven"].unique()) == list(range(11))
    assert out["target"].tolist() == (data["target"] == "yes").astype(int).tolist()
    assert out["amount"].mean() == pytest.approx(0) and out["amount"].std(ddof=0) == pytest.approx(1)
    # The model saw missing values, so they are imputed by the mean and come out as 0.
    assert out.loc[[4, 9], "gap"].abs().max() < 1e-12
    assert out.index.tolist() == list(range(100)) and out.dtypes.unique().tolist() == [np.float64]
    assert pre.columns_mapping["only"] == [] and pre.is_fitted
    pd.testing.assert_frame_equal(data, original)


def test_target_of_few_categories_and_no_target(data):
    few = data[["target", "ten"]]
    assert ModellingPreprocessor("ten").fit_transform(few).columns.tolist() == ["target_yes", "ten"]
    assert ModellingPreprocessor("").fit_transform(few).columns.tolist() == ["target_yes"] + [
        f"ten_{c}" for c in "bcdefghij"]


def test_missing_values_without_an_imputer(data):
    df_model = ModelFactory()(MetaExtractor.extract(data.dropna()))
    pre = ModellingPreprocessor(None, df_model=df_model)
    pre.fit(data.dropna())
    out = pre.transform(data.assign(amount=data["amount"].astype(object).where(data.index != 0, "n/a")))
    assert np.isnan(out.loc[0, "amount"]) and out.loc[[4, 9], "gap"].isna().all()


def test_second_fit_is_ignored(data, caplog):
    pre = ModellingPreprocessor("target")
    pre.fit(data)
    encoders = dict(pre.column_encoders)
    with caplog.at_level(logging.INFO, logger="quillane.insight.modelling.preprocessor"):
        assert pre.fit(data.iloc[:5][["amount"]]) is None
    assert caplog.messages == ["Preprocessor has already been fitted."]
    assert pre.column_encoders == encoders


def test_frame_without_modelled_columns(data):
    df_model = ModelFactory()(MetaExtractor.extract(data[["amount"]]))
    pre = ModellingPreprocessor(None, df_model=df_model)
    out = pre.fit_transform(data[["ten"]])
    assert out.shape == (0, 0) and pre.processed_columns.size == 0 and pre.is_fitted


def test_preprocess(data):
    expected = ModellingPreprocessor("target").fit_transform(data)
    pd.testing.assert_frame_equal(ModellingPreprocessor.preprocess(data, target="target"), expected)


def test_errors(data, incorrect_type):
    pre = ModellingPreprocessor(target=None)
    with pytest.raises(ValueError, match=re.escape(
            "Preprocessor has not been fit yet. Call 'fit()' before calling 'transform()'")):
        pre.transform(data)
    with pytest.raises(ValueError, match=re.escape(
            "Preprocessor has not been fit yet. Call 'fit()' before accessing 'processed_columns'")):
        pre.processed_columns
    for call in (lambda: ModellingPreprocessor(1), lambda: ModellingPreprocessor.preprocess(data, 1)):
        with pytest.raises(TypeError, match=incorrect_type("target", "str", "int")):
            call()
    pre.fit(data)
    with pytest.raises(ValueError):  # a category the encoder never saw
        pre.transform(data.assign(ten="zzz"))

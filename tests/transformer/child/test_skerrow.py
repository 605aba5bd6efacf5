import pickle
import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import String
from quillane.transformer.child.skerrow import (
    DropColumnTransformer,
    DropConstantColumnTransformer,
)
from quillane.transformer.exceptions import (
    FittingError,
    NonInvertibleTransformError,
    TransformerNotFitError,
)


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [5, 5, 5], "b": [1.0, 2.0, 3.0]})


def meta(values):
    m = String("a")
    m.extract(pd.DataFrame({"a": pd.Series(values, dtype=object)}))
    return m


@pytest.mark.parametrize("cls", [DropColumnTransformer, DropConstantColumnTransformer])
def test_transform_returns_new_frame_without_column(cls, frame):
    before = frame.copy()
    transformer = cls("a")
    assert transformer.fit(frame) is transformer
    out = transformer.transform(frame, produce_nans=True)
    assert out is not frame and out.columns.tolist() == ["b"]
    pd.testing.assert_frame_equal(frame, before)
    lacking = transformer.transform(out)
    assert lacking is not out
    pd.testing.assert_frame_equal(lacking, out)


@pytest.mark.parametrize("cls", [DropColumnTransformer, DropConstantColumnTransformer])
def test_out_columns_fresh_empty_list(cls):
    transformer = cls("a")
    transformer.out_columns.append("x")
    assert transformer.out_columns == []


def test_drop_column_is_not_invertible(frame):
    transformer = DropColumnTransformer("a").fit(frame)
    msg = f"{transformer!r} is not invertible."
    with pytest.raises(NonInvertibleTransformError, match=re.escape(msg)):
        transformer.inverse_transform(frame, produce_nans=True)
    assert frame.columns.tolist() == ["a", "b"]


def test_drop_constant_protocol(frame):
    transformer = DropConstantColumnTransformer("a")
    assert transformer.fit(frame) is transformer
    restored = pickle.loads(pickle.dumps(transformer))
    assert repr(restored) == "DropConstantColumnTransformer(name=a, constant_value=5)"
    df = restored.transform(frame)
    back = restored.inverse_transform(df, produce_nans=False)
    assert back is df
    pd.testing.assert_frame_equal(back[["a", "b"]], frame)


@pytest.mark.parametrize(
    ("values", "constant"),
    [([7.5, np.nan, 7.5], 7.5), (["x", None], "x")],
    ids=["number-with-missing", "text"],
)
def test_fit_learns_single_value(values, constant):
    transformer = DropConstantColumnTransformer("a").fit(pd.DataFrame({"a": values}))
    assert transformer.inverse_transform(pd.DataFrame({"b": [0, 0]}))["a"].tolist() == [
        constant
    ] * 2


@pytest.mark.parametrize(
    "values", [[np.nan, np.nan], [1, 2, 1]], ids=["all-missing", "several-values"]
)
def test_fit_without_exactly_one_value_fails(values):
    transformer = DropConstantColumnTransformer("a")
    with pytest.raises(FittingError) as info:
        transformer.fit(pd.DataFrame({"a": values}))
    assert info.value.args == ()
    assert not transformer.is_fitted()
    assert repr(transformer).endswith("constant_value=None)")


def test_settled_constant_ignores_data_and_never_changes():
    transformer = DropConstantColumnTransformer("a", constant_value=0)
    transformer.fit(pd.DataFrame({"a": [1, 2, 3]}))
    transformer.fit(pd.DataFrame({"a": [4, 4]}))
    assert transformer.inverse_transform(pd.DataFrame({"b": [9]}))["a"].tolist() == [0]


def test_inverse_overwrites_in_place_or_appends():
    transformer = DropConstantColumnTransformer("a", constant_value="k")
    df = pd.DataFrame({"a": [1, 2], "b": [3, 4]})
    transformer.inverse_transform(df)
    assert df.columns.tolist() == ["a", "b"] and df["a"].tolist() == ["k", "k"]
    df = pd.DataFrame({"b": [3, 4], "c": [5, 6]})
    transformer.inverse_transform(df)
    assert df.columns.tolist() == ["b", "c", "a"]


def test_inverse_before_fit():
    DropConstantColumnTransformer("a", 1).inverse_transform(pd.DataFrame({"b": [0]}))
    transformer = DropConstantColumnTransformer("a")
    msg = "DropConstantColumnTransformer(name=a, constant_value=None) has not been fit."
    with pytest.raises(TransformerNotFitError, match=re.escape(msg)):
        transformer.inverse_transform(pd.DataFrame({"b": [0]}))


@pytest.mark.parametrize(
    ("values", "text"),
    [(["x", "x", None], "x"), ([None, None], "nan"), (["x", "y"], "None")],
    ids=["one-category", "no-category", "several"],
)
def test_from_meta(values, text):
    class Mine(DropConstantColumnTransformer):
        pass

    transformer = Mine.from_meta(meta(values))
    assert type(transformer) is DropConstantColumnTransformer
    assert repr(transformer) == f"DropConstantColumnTransformer(name=a, constant_value={text})"


def test_from_meta_without_categories_restores_missing_column():
    transformer = DropConstantColumnTransformer.from_meta(meta([None, None]))
    transformer.fit(pd.DataFrame({"a": [1, 2]}))
    assert transformer.inverse_transform(pd.DataFrame({"b": [0, 0]}))["a"].isna().all()


def test_from_meta_with_several_categories_learns_in_fit():
    transformer = DropConstantColumnTransformer.from_meta(meta(["x", "y"]))
    with pytest.raises(FittingError):
        transformer.fit(pd.DataFrame({"a": ["x", "y"]}))
    transformer.fit(pd.DataFrame({"a": ["y", "y"]}))
    assert repr(transformer) == "DropConstantColumnTransformer(name=a, constant_value=y)"


def test_fit_missing_column():
    with pytest.raises(KeyError):
        DropConstantColumnTransformer("a").fit(pd.DataFrame({"b": [1]}))


@pytest.mark.parametrize("cls", [DropColumnTransformer, DropConstantColumnTransformer])
@pytest.mark.parametrize("bad", [None, 1, b"a"])
def test_name_must_be_str(cls, bad, incorrect_type):
    with pytest.raises(TypeError, match=incorrect_type("name", "str", type(bad).__name__)):
        cls(bad)

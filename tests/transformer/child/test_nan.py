import pickle

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import Float
from quillane.transformer.child.nan import NanTransformer


def test_protocol():
    frame = pd.DataFrame({"x": [1.5, np.nan, 3.0], "y": ["a", "b", "c"]})
    transformer = NanTransformer("x")
    assert transformer.fit(frame) is transformer
    restored = pickle.loads(pickle.dumps(transformer))
    assert repr(restored) == 'NanTransformer(name="x")'
    df = restored.transform(frame.copy(), produce_nans=True)
    assert df.columns.tolist() == ["x", "y", "x_nan"]
    back = restored.inverse_transform(df, max_workers=1)
    pd.testing.assert_frame_equal(back, frame)


@pytest.mark.parametrize(
    ("values", "dtype", "expected", "indicator"),
    [
        ([1.5, np.nan, np.inf, -2.0], "float64", [1.5, np.nan, np.nan, -2.0], [1, 2, 2, 1]),
        ([1.5, -np.inf], "float32", [1.5, np.nan], [1, 2]),
        ([3, 4], "int64", [3, 4], [1, 1]),
        ([1.0, None, np.inf], "Float64", [1.0, None, np.nan], [1, 2, 2]),
        (["a", None, np.inf], "object", ["a", None, np.nan], [1, 2, 2]),
        ([], "float64", [], []),
    ],
    ids=["nan-inf", "float32", "int-no-missing", "nullable", "object", "empty"],
)
def test_transform_marks_missing(values, dtype, expected, indicator):
    df = pd.DataFrame({"x": pd.Series(values, dtype=dtype)})
    assert NanTransformer("x").transform(df) is df
    assert df["x"].dtype == dtype
    pd.testing.assert_series_equal(
        df["x"], pd.Series(expected, dtype=dtype, name="x"), check_index_type=False
    )
    assert df["x_nan"].dtype == "int64"
    assert df["x_nan"].tolist() == indicator


def test_transform_strided_column_leaves_source_untouched():
    source = np.array([[1.0, np.inf], [np.inf, 2.0], [3.0, np.nan]])
    df = pd.DataFrame(source, columns=["x", "y"])
    NanTransformer("x").transform(df)
    assert df["x"].isna().tolist() == [False, True, False]
    assert np.isinf(source[1, 0])


def test_existing_indicator_is_overwritten_in_place():
    df = pd.DataFrame({"x_nan": [9, 9], "x": [np.nan, 1.0], "y": [0, 0]})
    NanTransformer("x").transform(df)
    assert df.columns.tolist() == ["x_nan", "x", "y"]
    assert df["x_nan"].tolist() == [2, 1]


@pytest.mark.parametrize(
    ("indicator", "produce_nans", "expected"),
    [
        ([1, 2, 1], True, [1.0, np.nan, 3.0]),
        ([1, 2, 1], False, [1.0, 2.0, 3.0]),
        ([0, 3, 1], True, [np.nan, np.nan, 3.0]),
        ([1.5, np.nan, 1.0], True, [np.nan, np.nan, 3.0]),
    ],
    ids=["blank", "keep", "other-ints", "fraction-and-missing"],
)
def test_inverse_blanks_and_drops_indicator(indicator, produce_nans, expected):
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0], "x_nan": indicator})
    assert NanTransformer("x").inverse_transform(df, produce_nans) is df
    assert df.columns.tolist() == ["x"]
    np.testing.assert_array_equal(df["x"].to_numpy(), expected)


def test_inverse_without_value_column():
    df = pd.DataFrame({"x_nan": [1, 2]})
    with pytest.raises(KeyError):
        NanTransformer("x").inverse_transform(df)
    assert df.columns.tolist() == ["x_nan"]
    NanTransformer("x").inverse_transform(df, produce_nans=False)
    assert df.columns.tolist() == []


@pytest.mark.parametrize(
    ("method", "columns"), [("transform", ["x_nan"]), ("inverse_transform", ["x"])]
)
def test_missing_column_fails_before_any_change(method, columns):
    df = pd.DataFrame({c: [1.0] for c in columns})
    with pytest.raises(KeyError):
        getattr(NanTransformer("x"), method)(df)
    assert df.columns.tolist() == columns


def test_out_columns_and_from_meta():
    transformer = NanTransformer.from_meta(Float("x"))
    assert transformer.out_columns == ["x", "x_nan"]
    transformer.out_columns.append("z")
    assert transformer.out_columns == ["x", "x_nan"]


@pytest.mark.parametrize("bad", [None, 3, b"x"])
def test_name_must_be_str(bad, incorrect_type):
    with pytest.raises(TypeError, match=incorrect_type("name", "str", type(bad).__name__)):
        NanTransformer(bad)

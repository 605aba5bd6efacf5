import warnings

import numpy as np
import pandas as pd
import pytest

from quillane.insight.dataset import (
    categorical_or_continuous_values,
    describe_dataset,
    describe_dataset_values,
    format_tessiline,
    infer_freq,
)
from quillane.metadata import MetaExtractor


def test_describe_dataset_values():
    df = pd.DataFrame({"a": [1, 2, 2, 3], "b": ["x", "y", None, "x"]})
    table = describe_dataset_values(df)
    assert table.columns.tolist()[:7] == ["name", "class_name", "num_rows", "children", "nan_freq",
                                          "categories", "unit_meta"]
    assert table[["name", "class_name", "categories", "nan_freq"]].to_dict("list") == {
        "name": ["a", "b"], "class_name": ["Integer", "String"],
        "categories": ["[1, 2, 3]", "[x, y]"], "nan_freq": [0.0, 0.25]}
    assert isinstance(table.loc[0, "unit_meta"]["categories"], list)


def test_describe_dataset():
    n = 10
    df = pd.DataFrame({
        "f": np.linspace(0, 1, n), "d": pd.date_range("2020-01-01", periods=n), "b": [True, False] * 5,
        "g": np.linspace(1, 2, n), "s": [None] + ["t"] * (n - 1),
    })
    table = describe_dataset(df)
    assert table.columns.tolist() == ["property", "value"]
    assert table.values.tolist() == [["num_Bool", 1], ["num_DateTime", 1], ["num_Float", 2],
                                     ["num_String", 1], ["total_rows", 10], ["total_columns", 5]]


def test_categorical_or_continuous_values():
    df = pd.DataFrame({"i": [1, 2, 3], "t": ["a", "b", "c"], "d": pd.date_range("2020", periods=3),
                       "b": [True, False, True]})
    categorical, continuous = categorical_or_continuous_values(df)
    assert [m.name for m in categorical] == ["t", "b"] and [m.name for m in continuous] == ["i", "d"]
    meta = MetaExtractor.extract(df)
    categorical, continuous = categorical_or_continuous_values(meta)
    assert categorical[0] is meta["t"] and continuous[1] is meta["d"]


@pytest.mark.parametrize(
    ("index", "alias"),
    [
        (pd.bdate_range("2024-01-01", periods=15), "B"),
        (pd.date_range("2024-01-01", periods=15), "D"),
        (pd.date_range("2024-01-07", periods=8, freq="W-SUN"), "W"),
        (pd.date_range("2024-01-01", periods=8, freq="MS"), "MS"),
        (pd.date_range("2019-12-31", periods=4, freq="YE"), "A"),
        (pd.date_range("2024-01-31", periods=5, freq="ME"), "M"),
        (pd.date_range("2024-01-01 09:00", periods=12, freq="h"), "H"),
        (pd.date_range("2024-01-01", periods=8, freq="15min"), None),
    ],
    ids=["weekdays", "days", "sundays", "month-starts", "year-ends", "month-ends", "hours", "15-min"],
)
def test_infer_freq(index, alias, capsys):
    df = pd.DataFrame({"x": np.arange(len(index), dtype=float), "y": np.nan}, index=index)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the aliases are re-indexed with their current spellings
        assert infer_freq(df) == alias
    assert capsys.readouterr().out == f"{alias}\n"


def test_format_tessiline(capsys):
    df = pd.DataFrame({"id": ["a"] * 3 + ["b"] * 3, "t": ["2024-01-03", "2024-01-04", "2024-01-05"] * 2,
                       "x": np.arange(6.0)})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        wide = format_tessiline(df, identifier="id", time_index="t")
    assert wide.columns.tolist() == [("a", "x"), ("b", "x")]
    assert wide.index.tolist() == list(pd.to_datetime(["2024-01-03", "2024-01-04", "2024-01-05"]))
    assert wide.index.freqstr == "B" and wide[("b", "x")].tolist() == [3.0, 4.0, 5.0]
    assert df["t"].dtype.kind == "M"
    assert capsys.readouterr().out == "B\n"
    long = pd.DataFrame({"x": [1.0, 2.0]}, index=pd.to_datetime(["2024-01-01", "2024-01-03"]))
    # Without an identifier the frame's own index is re-indexed; a tie keeps the earlier alias.
    assert format_tessiline(long, None, None)["x"].isna().tolist() == [False, True, False]
    assert capsys.readouterr().out == "B\n"

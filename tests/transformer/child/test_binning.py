import pickle
import re

import numpy as np
import pandas as pd
import pytest

from quillane.transformer.child.binning import BinningTransformer


@pytest.fixture
def numbers():
    # one far outlier on each side, a missing value
    return pd.DataFrame({"x": np.r_[-1000.0, np.arange(100.0), 1000.0, np.nan], "y": 0})


@pytest.fixture
def dates():
    days = pd.Series(pd.date_range("2021-01-01", periods=30, freq="D"))
    return pd.DataFrame({"t": days.where(days.index != 3)})


def test_protocol(numbers):
    transformer = BinningTransformer("x", 4, labels=False)
    assert transformer.fit(numbers) is transformer
    restored = pickle.loads(pickle.dumps(transformer))
    assert repr(restored) == repr(transformer)
    df = numbers.copy()
    assert restored.transform(df, produce_nans=True) is df
    pd.testing.assert_frame_equal(df, transformer.transform(numbers.copy()))


def test_fit_learns_edges_from_trimmed_values_and_keeps_frame(numbers):
    before = numbers.copy()
    transformer = BinningTransformer("x", 2).fit(numbers)
    pd.testing.assert_frame_equal(numbers, before)
    # inner edge from the values between the 5th and 95th percentiles, outer at the extremes
    edges = transformer._bins
    assert isinstance(edges, list)
    assert edges[0] == -1000.0 and edges[-1] == 1000.0
    assert edges[1] == pytest.approx(49.5)
    binned = transformer.transform(numbers)["x"]
    assert binned.isna().tolist() == [False] * 102 + [True]  # outliers in the outer bins


def test_equal_percentiles_leave_nothing_out():
    df = pd.DataFrame({"x": [5.0] * 98 + [0.0, 10.0]})
    edges = BinningTransformer("x", 3).fit(df)._bins
    assert edges[1:3] == pytest.approx([10 / 3, 20 / 3], rel=1e-3)


def test_no_trimming_options_agree(numbers):
    none = BinningTransformer("x", 3, remove_outliers=None).fit(numbers)._bins
    zero = BinningTransformer("x", 3, remove_outliers=0.0).fit(numbers)._bins
    assert none == zero
    assert none[1] == pytest.approx(-1000.0 + 2000.0 / 3, rel=1e-3)


def test_number_extremes_fall_in_outer_bins_and_outside_values_become_missing():
    fit_frame = pd.DataFrame({"x": np.arange(0.0, 11.0)})
    transformer = BinningTransformer("x", 2, remove_outliers=None, labels=False).fit(fit_frame)
    df = pd.DataFrame({"x": [0.0, 10.0, 5.0, -0.5, 10.5, np.nan]})
    codes = transformer.transform(df)["x"]
    np.testing.assert_array_equal(codes.to_numpy(), [0, 1, 0, np.nan, np.nan, np.nan])


def test_date_bins_are_left_closed_and_hold_the_maximum(dates):
    transformer = BinningTransformer("t", 3).fit(dates)
    bins = transformer._bins
    assert isinstance(bins, pd.IntervalIndex) and bins.closed == "left" and len(bins) == 3
    assert bins[0].left == dates["t"].min() and bins[-1].right == dates["t"].max()
    later = pd.Timestamp("2030-01-01")
    df = pd.DataFrame({"t": [dates["t"].min(), dates["t"].max(), pd.NaT, later]})
    binned = transformer.transform(df)["t"]
    first, last = binned.tolist()[:2]
    assert first == bins[0]
    # the maximum's label is the last bin, closed on the right so that it holds the maximum
    assert (last.left, last.right, last.closed) == (bins[-1].left, bins[-1].right, "both")
    assert dates["t"].max() in last
    assert binned.isna().tolist() == [False, False, True, True]
    assert binned.cat.categories.tolist() == [*bins[:-1], last] and binned.cat.ordered


def test_quantile_based_bins_hold_equal_counts():
    df = pd.DataFrame({"x": np.r_[np.arange(90.0), np.arange(1000.0, 1010.0)]})
    transformer = BinningTransformer(
        "x", 4, remove_outliers=None, quantile_based=True, labels=False
    )
    codes = transformer.fit(df).transform(df.copy())["x"]
    assert codes.value_counts().tolist() == [25, 25, 25, 25]


def test_extra_keyword_errors_pass_through(numbers):
    transformer = BinningTransformer("x", 3, no_such_option=1)
    with pytest.raises(TypeError, match="no_such_option"):
        transformer.fit(numbers)
    assert not transformer.is_fitted()


def test_transform_before_fit_fails_in_pandas(numbers):
    with pytest.raises((TypeError, ValueError)):
        BinningTransformer("x", 3).transform(numbers)


def test_missing_column(numbers):
    with pytest.raises(KeyError):
        BinningTransformer("z", 3).fit(numbers)


@pytest.mark.parametrize(
    ("kwargs", "text"),
    [
        (
            {},
            "BinningTransformer(name=price, bins=10, remove_outliers=0.1, quantile_based=False, )",
        ),
        (
            {"remove_outliers": None, "quantile_based": 1, "labels": False, "precision": 2},
            "BinningTransformer(name=price, bins=10, remove_outliers=None, quantile_based=1, "
            "labels=False, precision=2)",
        ),
    ],
    ids=["plain", "extras"],
)
def test_repr(kwargs, text):
    assert repr(BinningTransformer("price", 10, **kwargs)) == text


@pytest.mark.parametrize(
    ("args", "arg", "expected", "got"),
    [
        ((None, None, "x"), "name", "str", "NoneType"),
        (("x", 2.0, "x"), "bins", "int", "float"),
        (("x", True, 1), "bins", "int", "bool"),
        (("x", 3, 1), "remove_outliers", "float", "int"),
    ],
)
def test_argument_types_checked_in_order(args, arg, expected, got, incorrect_type):
    with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
        BinningTransformer(*args)


def test_subclass_repr():
    class Mine(BinningTransformer):
        pass

    assert re.match(re.escape("Mine(name=x, bins=2,"), repr(Mine("x", 2)))

import numpy as np
import pandas as pd
import pytest

from quillane import MetaExtractor, ModelFactory
from quillane.privacy.utils import bin_df, compute_bin_width


@pytest.fixture(scope="module")
def described():
    rng = np.random.default_rng(0)
    n = 200
    df = pd.DataFrame(
        {
            "f": rng.normal(10.0, 3.0, n),
            "c": rng.choice(["a", "b", "c"], n),
            "t": pd.date_range("2021-01-01", periods=n, freq="h"),
            "k": rng.integers(0, 3, n),
            "z": np.full(n, 3.0),
        }
    )
    meta = MetaExtractor.extract(df)
    return df, meta, ModelFactory()(meta)


class TestComputeBinWidth:
    def test_widths_in_meta_order(self, described):
        df, meta, model = described
        widths = compute_bin_width(df, meta, model, 0.01)
        assert list(widths) == list(meta)
        f_lo, f_hi = np.percentile(df["f"], [1, 99])
        t_ns = df["t"].astype("int64").to_numpy()
        t_lo, t_hi = np.percentile(t_ns.astype(float), [1, 99])
        # Discrete models and a constant column (width 0) are compared exactly.
        assert widths == {
            "f": pytest.approx(0.01 * (f_hi - f_lo)),
            "c": None,
            "t": pytest.approx(0.01 * (t_hi - t_lo)),
            "k": None,
            "z": None,
        }

    def test_meta_columns_the_frame_lacks_are_left_out(self, described):
        df, meta, model = described
        widths = compute_bin_width(df.drop(columns=["f"]), meta, model, distance_step=0.5)
        assert list(widths) == ["c", "t", "k", "z"]

    def test_a_column_without_numbers_gets_none(self, described):
        df, meta, model = described
        gaps = df.assign(f=np.nan)
        assert compute_bin_width(gaps, meta, model, 0.01)["f"] is None

    def test_step_must_be_a_number(self, described, incorrect_type):
        df, meta, model = described
        with pytest.raises(TypeError, match=incorrect_type("distance_step", "float", "str")):
            compute_bin_width(df, meta, model, "0.1")


class TestBinDf:
    def test_bins_counted_from_zero_and_missing_values_equal(self):
        df = pd.DataFrame(
            {"x": [0.05, 0.15, -0.05, np.nan, 0.1], "c": ["a", None, "b", "a", np.nan],
             "o": [1, 2, 3, 4, 5]},
            index=[7, 7, 3, 2, 1],
        )
        before = df.copy()
        out = bin_df(df, {"x": 0.1, "c": None}, None)
        assert out is not df
        pd.testing.assert_frame_equal(df, before)
        assert out.index.tolist() == [7, 7, 3, 2, 1]
        assert out["x"].tolist() == [0, 1, -1, None, 1]
        assert out["c"].tolist() == ["a", None, "b", "a", None]
        assert out["o"].tolist() == [1, 2, 3, 4, 5]
        # A copied row with a gap is found again by plain row equality.
        rows = set(out.itertuples(index=False, name=None))
        assert (None, "a", 4) in rows

    def test_complete_columns_keep_their_dtypes(self):
        df = pd.DataFrame({"x": [1.0, 2.5, 9.9], "d": pd.date_range("2020", periods=3), "c": [1, 2, 3]})
        out = bin_df(df, {"x": 2.0, "d": 86400e9 * 2, "c": None}, None)
        assert out.dtypes.tolist() == [np.dtype("int64"), np.dtype("int64"), np.dtype("int64")]
        assert out["x"].tolist() == [0, 1, 4]
        assert out["d"].tolist() == [9131, 9131, 9132]

    def test_two_frames_bin_alike(self):
        a = pd.DataFrame({"x": [0.31, 5.0]})
        b = pd.DataFrame({"x": [100.0, 0.39, -3.0]})
        assert bin_df(a, {"x": 0.1}, None)["x"][0] == bin_df(b, {"x": 0.1}, None)["x"][1]

    def test_failures(self, incorrect_type):
        df = pd.DataFrame({"x": [1.0]})
        with pytest.raises(KeyError):
            bin_df(df, {"y": 1.0}, None)
        with pytest.raises(TypeError, match=incorrect_type("distances", "dict", "list")):
            bin_df(df, [("x", 1.0)], None)

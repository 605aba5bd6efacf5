import logging
import re
import warnings

import numpy as np
import pandas as pd
import pytest

from quillane import MetaExtractor, PlexarSynthesizer
from quillane.complex import DataImputer
from quillane.config import PlexarConfig


class Reconstructing:
    """Stands in for a synthesizer: its reconstruction writes a fixed value per column and
    records what it was given."""

    def __init__(self, fill):
        self.fill = fill
        self._global_step = object()
        self.calls = []

    def _encode_deterministic(self, df_encode, produce_nans=False):
        self.calls.append((df_encode.copy(), produce_nans))
        out = df_encode.copy()
        for col, value in self.fill.items():
            out[col] = value
        return out

    def _get_values(self):
        return ("not", "a", "list")


def progress():
    calls = []
    return calls, calls.append


@pytest.fixture
def frame():
    return pd.DataFrame(
        {"a": [1.0, np.nan, 3.0], "b": [np.nan, np.nan, "t"], "k": [7, 8, 9]}, index=[30, 10, 20]
    )


class TestDataImputer:
    def test_wraps_the_synthesizer(self):
        synth = Reconstructing({})
        imputer = DataImputer(synth)
        assert imputer.synthesizer is synth and imputer._global_step is synth._global_step
        assert DataImputer.fit is DataImputer.learn
        assert repr(imputer).startswith("DataImputer(synthesizer=<")

    def test_get_values_must_be_a_list(self):
        with pytest.raises(TypeError, match=re.escape("Expected list, got tuple")):
            DataImputer(Reconstructing({}))._get_values()

    @pytest.mark.parametrize(
        ("kw", "msg"),
        [
            (dict(verbose=True), "Argument 'verbose' has incorrect type (expected int, got bool)"),
            (dict(callbacks=()), "Argument 'callbacks' has incorrect type (expected list, got tuple)"),
            (dict(num_iterations=1.0),
             "Argument 'num_iterations' has incorrect type (expected int, got float)"),
        ],
    )
    def test_learn_refuses_wrong_types(self, kw, msg):
        args = {"num_iterations": None, **kw}
        with pytest.raises(TypeError, match=re.escape(msg)):
            DataImputer(Reconstructing({})).learn(pd.DataFrame(), **args)

    def test_impute_nans_fills_missing_cells_by_label(self, frame):
        synth = Reconstructing({"a": -1.0, "b": "f", "k": 0})
        calls, cb = progress()
        out = DataImputer(synth).impute_nans(frame, progress_callback=cb)
        assert calls == [0, 60, 73, 86, 100]
        expected = pd.DataFrame(
            {"a": [1.0, -1.0, 3.0], "b": ["f", "f", "t"], "k": [7, 8, 9]}, index=[30, 10, 20]
        )
        pd.testing.assert_frame_equal(out, expected)
        assert frame["a"].isna().sum() == 1  # the caller's frame is left as it was
        passed, produce_nans = synth.calls[0]
        assert list(passed.index) == [30, 10] and produce_nans is False

    def test_impute_nans_without_missing_values_warns(self, frame, caplog):
        calls, cb = progress()
        full = frame.fillna(0)
        with caplog.at_level(logging.WARNING, logger="quillane.complex.hallorin"):
            out = DataImputer(Reconstructing({})).impute_nans(full, progress_callback=cb)
        assert calls == [0] and out is not full
        pd.testing.assert_frame_equal(out, full)
        assert caplog.messages == ["Given df doesn't contain NaNs. Returning it as it is."]

    def test_mask_without_marks_reconstructs_nothing(self, frame):
        synth = Reconstructing({})
        calls, cb = progress()
        mask = pd.DataFrame(False, index=frame.index, columns=frame.columns)
        out = DataImputer(synth).impute_mask(frame, mask, progress_callback=cb)
        assert calls == [100] and synth.calls == [] and out is not frame
        pd.testing.assert_frame_equal(out, frame)

    def test_masked_cells_take_the_reconstruction(self, frame):
        synth = Reconstructing({"a": -1.0, "b": "f", "k": 0.5})
        mask = pd.DataFrame(False, index=frame.index, columns=frame.columns)
        mask.loc[20, "a"] = True
        mask.loc[10, "k"] = True
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            out = DataImputer(synth).impute_mask(frame, mask, produce_nans=True)
        assert out["a"].tolist()[::2] == [1.0, -1.0] and np.isnan(out.loc[10, "a"])
        # A reconstruction of another type widens the column instead of casting the cell.
        assert out["k"].tolist() == [7.0, 0.5, 9.0] and out["k"].dtype == np.float64
        assert out["b"].isna().sum() == 2 and synth.calls[0][1] is True
        assert list(synth.calls[0][0].index) == [10, 20]

    @pytest.mark.parametrize("op", ["impute_nans", "impute_outliers", "impute_mask"])
    @pytest.mark.parametrize("inplace", [False, True])
    def test_inplace(self, frame, op, inplace):
        before = frame.copy()
        imputer = DataImputer(Reconstructing({"a": -1.0, "b": "f", "k": 0}))
        args = (frame.isna(),) if op == "impute_mask" else ()
        out = getattr(imputer, op)(frame, *args, inplace=inplace)
        assert (out is frame) is inplace
        if not inplace:
            pd.testing.assert_frame_equal(frame, before)

    def test_size_is_compared_cell_by_cell(self, frame):
        imputer = DataImputer(Reconstructing({}))
        mask = pd.DataFrame(False, index=range(2), columns=list("abcdef"))
        four = pd.DataFrame(0, index=[0, 1, 2], columns=list("abcd"))
        assert imputer.impute_mask(four, mask) is not four  # 12 cells on both sides
        msg = "Given dataframe and mask must have same size, given df.size=9 and mask.size=12"
        with pytest.raises(ValueError, match=re.escape(msg)):
            imputer.impute_mask(frame, mask)

    @pytest.mark.parametrize("op", ["impute_nans", "impute_outliers", "impute_mask"])
    def test_repeated_labels_are_refused(self, frame, op):
        frame.index = [1, 1, 2]
        args = (frame.isna(),) if op == "impute_mask" else ()
        with pytest.raises(ValueError, match="repeated row labels"):
            getattr(DataImputer(Reconstructing({})), op)(frame, *args)

    def test_outliers_are_clipped_then_imputed(self):
        df = pd.DataFrame(
            {"v": np.arange(1.0, 102.0), "w": np.arange(101), "t": ["s"] * 101},
            index=np.arange(101) + 500,
        )
        df.loc[505, "w"] = -40
        synth = Reconstructing({"v": 0.0, "w": 0.0})
        calls, cb = progress()
        out = DataImputer(synth).impute_outliers(df, progress_callback=cb)
        assert calls == [0, 60, 73, 86, 100]
        passed = synth.calls[0][0]
        assert passed.index.tolist() == [500, 501, 502, 505, 598, 599, 600]
        assert passed["v"].tolist() == [3.5, 3.5, 3.5, 6.0, 98.5, 98.5, 98.5]
        marked_v = [500, 501, 502, 598, 599, 600]
        assert out.index[out["v"] == 0.0].tolist() == marked_v
        assert out.loc[~out.index.isin(marked_v), "v"].equals(df.loc[~df.index.isin(marked_v), "v"])
        # w's bounds are 1.5 and 97.5: -40, 0, 1 and the top three are marked.
        assert out.index[out["w"] == 0.0].tolist() == [500, 501, 505, 598, 599, 600]
        assert passed["w"].tolist() == [1.5, 1.5, 2.0, 1.5, 97.5, 97.5, 97.5]

    @pytest.mark.parametrize(
        "df",
        [
            pd.DataFrame({"v": np.arange(1.0, 11.0)}),  # with the percentile 0
            pd.DataFrame({"v": [1.0, 2.0, np.nan, 50.0]}),  # missing bounds
            pd.DataFrame({"t": ["a", "b"], "u": np.array([1, 200], dtype=np.uint8)}),
        ],
        ids=["percentile-0", "missing-value", "not-signed-numbers"],
    )
    def test_outliers_left_alone(self, df):
        synth = Reconstructing({})
        calls, cb = progress()
        p = 0.0 if len(df) == 10 else 0.05
        out = DataImputer(synth).impute_outliers(df, outliers_percentile=p, progress_callback=cb)
        assert calls == [0, 100] and synth.calls == []
        pd.testing.assert_frame_equal(out, df)

    def test_outliers_percentile_is_a_real_number(self):
        msg = "Argument 'outliers_percentile' has incorrect type (expected float, got str)"
        with pytest.raises(TypeError, match=re.escape(msg)):
            DataImputer(Reconstructing({})).impute_outliers(pd.DataFrame(), "0.1")


class TestOnTrainedSynthesizer:
    def test_impute_nans_on_relabelled_frame(self, trained_table):
        synth, df = trained_table
        part = df.iloc[::-1].iloc[:40].copy()
        part.index = np.arange(40) * 3 + 1000
        part.loc[part.index[::4], "id"] = None
        part.loc[part.index[1::5], "c"] = None
        calls, cb = progress()
        out = DataImputer(synth).impute_nans(part, progress_callback=cb)
        assert calls == [0, 60, 68, 76, 84, 92, 100]
        assert out.notna().all().all() and list(out.index) == list(part.index)
        present = part.notna()
        assert (out[present] == part[present]).sum().sum() == present.sum().sum()

    def test_mask_keeps_independent_values_and_rebuilds_engine_cells(self, trained_table):
        synth, df = trained_table
        part = df.dropna().iloc[:12].copy()
        part.index = part.index[::-1] + 7
        mask = pd.DataFrame(False, index=part.index, columns=part.columns)
        mask["id"] = True
        mask.iloc[::2, mask.columns.get_loc("n")] = True
        out = DataImputer(synth).impute_mask(part, mask)
        # The identifier is modelled beside the engine: each row gets back its own value.
        assert out["id"].tolist() == part["id"].tolist()
        pd.testing.assert_frame_equal(out[["y", "c", "x"]], part[["y", "c", "x"]])
        assert out["n"].iloc[1::2].tolist() == part["n"].iloc[1::2].tolist()
        assert DataImputer(synth)._get_losses() == {}


def test_impute_nans_fills_cells_of_columns_learnt_with_missing_values():
    rng = np.random.default_rng(4)
    n = 120
    c = rng.choice(["p", "q"], n).astype(object)
    c[rng.random(n) < 0.5] = None
    x = np.round(rng.normal(10.0, 2.0, n), 1)
    x[::3] = np.nan
    df = pd.DataFrame({"c": c, "x": x, "n": rng.integers(0, 9, n)})
    config = PlexarConfig(capacity=16, num_layers=1, latent_size=4, batch_size=32)
    synth = PlexarSynthesizer(MetaExtractor.extract(df), config=config)
    synth.learn(df, num_iterations=50, verbose=0)
    out = DataImputer(synth).impute_nans(df)
    assert out.notna().all().all() and df["c"].isna().sum() > 40
    present = df.notna()
    assert (out[present] == df[present]).sum().sum() == present.sum().sum()

import math

import numpy as np
import pandas as pd
import pytest
import scipy.stats as ss
from scipy.stats.contingency import association
from sklearn.linear_model import LogisticRegression

from insight.metrics import (
    CorrMatrix,
    CramersV,
    DiffCorrMatrix,
    EarthMoversDistance,
    EarthMoversDistanceBinned,
    TwoColumnMap,
)
from insight.metrics import TwoColumnMetric as FrameworkMetric
from quillane.common.check import SDKCheck
from quillane.insight.metrics import (
    BoundTwoColumnMetric,
    CategoricalLogisticR2,
    KendallTauCorrelation,
    KolmogorovSmirnovDistance,
    SwappedTwoColumnMetric,
    TwoColumnMetric,
)
from quillane.metadata import MetaExtractor
from quillane.model.factory import ModelFactory

RNG = np.random.default_rng(11)


def frame(n=300):
    level = RNG.integers(0, 4, n)
    return pd.DataFrame({
        "x": RNG.normal(size=n),
        "y": level * 2.0 + RNG.normal(size=n),
        "level": level,
        "word": np.where(level > 1, "high", RNG.choice(["a", "b"], n)),
        "day": pd.Timestamp("2021-01-01") + pd.to_timedelta(RNG.integers(0, 500, n), unit="D"),
    })


class TestKolmogorovSmirnovDistance:
    @pytest.mark.parametrize(
        ("a", "b"),
        [
            (RNG.normal(size=700), RNG.normal(0.2, size=450)),
            (RNG.integers(0, 40, 900).astype(float), RNG.integers(5, 45, 37).astype(float)),
            (np.r_[RNG.normal(size=200), [np.nan] * 5], np.r_[[np.nan], RNG.gamma(2, size=300)]),
        ],
        ids=["normal", "ties", "missing"],
    )
    def test_equals_scipy(self, a, b):
        expected = ss.ks_2samp(a[~np.isnan(a)], b[~np.isnan(b)]).statistic
        assert KolmogorovSmirnovDistance()(pd.Series(a), pd.Series(b)) == expected

    def test_dates_by_time_value(self):
        a = pd.Series(pd.date_range("2020-01-01", periods=100, freq="D"))
        b = pd.Series(pd.date_range("2020-02-01", periods=80, freq="D", tz="UTC"))
        expected = ss.ks_2samp(a.astype("int64"), b.dt.tz_localize(None).astype("int64")).statistic
        assert KolmogorovSmirnovDistance()(a, b) == pytest.approx(expected, abs=0)

    def test_categorical_columns_give_none(self):
        assert KolmogorovSmirnovDistance()(pd.Series(["a", "b"] * 30), pd.Series(["a"] * 60)) is None


class TestKendallTauCorrelation:
    @pytest.mark.parametrize("levels", [4, 40, 10_000], ids=["heavy-ties", "ties", "few-ties"])
    def test_equals_scipy(self, levels):
        n = 800
        x = RNG.integers(0, levels, n).astype(float)
        y = x * 0.3 + RNG.integers(0, levels, n)
        y[RNG.random(n) < 0.05] = np.nan
        r = ss.kendalltau(x, y, nan_policy="omit")
        sx, sy = pd.Series(x), pd.Series(y)
        assert KendallTauCorrelation()(sx, sy) == pytest.approx(r.statistic, rel=1e-12)
        # The p-value decides, to its last digits, whether the tau is returned.
        assert KendallTauCorrelation(max_p_value=r.pvalue * (1 + 1e-9))(sx, sy) is not None
        assert KendallTauCorrelation(max_p_value=r.pvalue * (1 - 1e-9))(sx, sy) is None

    def test_ordinal_and_text(self):
        rank = pd.Series(pd.Categorical(["lo", "mid", "hi"] * 20, ["lo", "mid", "hi"], ordered=True))
        number = pd.Series(np.tile([1.0, 2.0, 3.0], 20) + RNG.normal(0, 0.1, 60))
        assert KendallTauCorrelation()(rank, number) == pytest.approx(ss.kendalltau(rank.cat.codes, number).statistic)
        assert KendallTauCorrelation()(pd.Series(["a", "b", "c"] * 20), number) is None


class TestCategoricalMetrics:
    @pytest.mark.parametrize(("n", "levels"), [(500, (4, 3)), (3000, (1500, 400))],
                             ids=["table", "many-categories"])
    def test_cramers_v_equals_scipy(self, n, levels):
        a = pd.Series(RNG.integers(0, levels[0], n)).map("a{}".format)
        b = pd.Series(np.where(RNG.random(n) < 0.4, a, RNG.integers(0, levels[1], n).astype(str)))
        b[:7] = None
        expected = association(pd.crosstab(a, b).to_numpy(), method="cramer")
        assert CramersV()(a, b) == pytest.approx(expected, rel=1e-12)

    def test_emd_is_half_the_share_difference(self):
        a = pd.Series(["a"] * 50 + ["b"] * 30 + [None] * 20)
        b = pd.Series(["a"] * 10 + ["c"] * 30)
        shares = pd.concat([a.value_counts(normalize=True), b.value_counts(normalize=True)], axis=1).fillna(0)
        expected = 0.5 * (shares.iloc[:, 0] - shares.iloc[:, 1]).abs().sum()
        assert EarthMoversDistance()(a, b) == pytest.approx(expected)
        assert EarthMoversDistance()(a, a) == 0.0

    @pytest.mark.parametrize("metric", [CramersV(), EarthMoversDistance()], ids=lambda m: m.name)
    def test_continuous_columns_give_none(self, metric):
        assert metric(pd.Series(RNG.normal(size=50)), pd.Series(RNG.normal(size=50))) is None

    def test_binned_emd(self):
        emd = EarthMoversDistanceBinned(bin_edges=np.array([0.0, 1.0, 2.0, 4.0]))
        # All mass moves from the first bin centre (0.5) to the last (3.0).
        assert emd(np.array([2.0, 0, 0]), np.array([0, 0, 5.0])) == pytest.approx(2.5)
        assert math.isnan(emd(np.zeros(3), np.ones(3)))
        assert EarthMoversDistanceBinned()(np.array([1.0, 0]), np.array([0, 1.0])) == 1.0
        with pytest.raises(ValueError, match="'bin_edges' must hold 4 edges, not 3"):
            EarthMoversDistanceBinned(bin_edges=[0, 1, 2])(np.ones(3), np.ones(3))


class TestCategoricalLogisticR2:
    def test_mcfadden_of_a_logistic_regression(self):
        n = 400
        x = RNG.normal(size=n)
        y = np.where(x + RNG.normal(0, 0.5, n) > 0, "up", "down")
        z = (x - x.mean()) / x.std()
        model = LogisticRegression().fit(z.reshape(-1, 1), y)
        proba = model.predict_proba(z.reshape(-1, 1))[np.arange(n), np.searchsorted(model.classes_, y)]
        shares = pd.Series(y).value_counts(normalize=True)
        expected = 1 - np.log(proba).sum() / np.log(shares[y].to_numpy()).sum()
        assert CategoricalLogisticR2()(pd.Series(x), pd.Series(y)) == pytest.approx(expected, rel=1e-9)
        noise = pd.Series(RNG.choice(["up", "down"], n))
        assert CategoricalLogisticR2()(pd.Series(x), noise) < 0.01 < expected
        # Too many classes to regress on: the metric does not apply.
        names = pd.Series([f"n{i % 101}" for i in range(n)])
        assert CategoricalLogisticR2()(pd.Series(x), names) is None

    def test_swapped_exchanges_the_columns(self):
        x, y = pd.Series(RNG.normal(size=100)), pd.Series(RNG.choice(["a", "b", "c"], 100))
        swapped = SwappedTwoColumnMetric(CategoricalLogisticR2())
        assert swapped(y, x) == CategoricalLogisticR2()(x, y)
        assert swapped(x, y) is None
        assert (swapped.name, swapped.symmetric) == ("categorical_logistic_r2", False)


class TestModelBinding:
    def test_bound_and_called_metrics_read_the_model(self):
        df = frame()
        df_model = ModelFactory()(MetaExtractor.extract(df[["level"]].assign(level=df["level"].astype(float))))
        level = df["level"].astype(float) + RNG.normal(0, 1e-3, len(df))  # continuous by dtype
        ks = KolmogorovSmirnovDistance()
        assert ks(level, level) == 0.0
        assert ks(level, level, df_model=df_model) is None
        bound = BoundTwoColumnMetric(ks, df_model)
        assert bound(level, level) is None
        assert isinstance(bound.check, SDKCheck) and bound.name == ks.name
        assert bound(df["x"], df["x"]) == 0.0  # unknown to the model


class TestWrappers:
    def test_map_one_value_per_column(self):
        df = frame()
        shifted = df.assign(x=df["x"] + 1, extra=1)
        result = TwoColumnMap(KolmogorovSmirnovDistance())(df, shifted)
        assert result.index.tolist() == df.columns.tolist() and result.index.name is None
        assert result.columns.tolist() == ["metric_val"]
        assert result.loc["x", "metric_val"] == ss.ks_2samp(df["x"], shifted["x"]).statistic
        assert result.loc[["y", "day"], "metric_val"].tolist() == [0.0, 0.0]
        assert result.loc[["level", "word"], "metric_val"].isna().all()

    def test_matrices(self):
        df = frame()
        tau = CorrMatrix(KendallTauCorrelation())(df)
        assert tau.index.tolist() == tau.columns.tolist() == df.columns.tolist()
        assert tau.loc["x", "y"] == tau.loc["y", "x"] == pytest.approx(ss.kendalltau(df["x"], df["y"]).statistic)
        assert tau.loc["x", "x"] == 1.0 and tau["word"].isna().all()
        logistic = CorrMatrix(SwappedTwoColumnMetric(CategoricalLogisticR2()))(df)
        # Only categorical rows against continuous columns have a value.
        filled = logistic.notna()
        assert filled.any(axis=1)[lambda s: s].index.tolist() == ["level", "word"]
        assert filled.any(axis=0)[lambda s: s].index.tolist() == ["x", "y", "day"]
        assert CorrMatrix(CramersV()).name == "cramers_v"

    def test_diff_matrix(self):
        df = frame()
        other = frame()
        diff = DiffCorrMatrix(CramersV())(df_old=df, df_new=other)
        cramers = CorrMatrix(CramersV())
        pd.testing.assert_frame_equal(diff, cramers(df) - cramers(other))
        assert np.nanmax(np.abs(DiffCorrMatrix(CramersV())(df, df).to_numpy())) == 0.0

    def test_frames_without_columns(self):
        empty = pd.DataFrame(index=range(5))
        assert TwoColumnMap(CramersV())(empty, empty).shape == (0, 1)
        assert DiffCorrMatrix(CramersV())(empty, empty).shape == (0, 0)


def test_user_metric():
    class Gap(TwoColumnMetric):
        name = "gap"

        def check_column_types(self, sr_a, sr_b, check=None):
            check = check or self.check
            return check.continuous(sr_a) and check.continuous(sr_b)

        def _compute_metric(self, sr_a, sr_b):
            return abs(sr_a.mean() - sr_b.mean())

    df = frame().drop(columns="day")
    result = TwoColumnMap(Gap())(df, df.assign(x=df["x"] + 2))
    assert result.loc["x", "metric_val"] == pytest.approx(2) and np.isnan(result.loc["word", "metric_val"])
    assert isinstance(Gap(), FrameworkMetric)
    with pytest.raises(NotImplementedError):
        FrameworkMetric()(df["x"], df["x"])

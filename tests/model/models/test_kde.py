import pickle
import re

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from scipy import stats

from quillane.metadata import Affine, DateTime, Float, Integer, TimeDelta
from quillane.model.exceptions import ModelNotFittedError
from quillane.model.models.kde import KernelDensityEstimate


def fitted(meta_cls, values, name="x"):
    df = pd.DataFrame({name: values})
    meta = meta_cls(name)
    meta.extract(df)
    return KernelDensityEstimate(meta).fit(df)


def points(model):
    """The kernel's sample, read through the stored form."""
    return pickle.loads(model.get_weights()["kernel"]).dataset.ravel()


def p_values(n=200, seed=0):
    return 10 ** np.random.default_rng(seed).uniform(-14, 0, n)


def whole_days(n=200, seed=0):
    return pd.to_timedelta(np.random.default_rng(seed).integers(2, 2_999, n), unit="D")


def amounts(zero_share, n=400, seed=0):
    """Amounts in cents, exactly 0 in about `zero_share` of the rows."""
    rng = np.random.default_rng(seed)
    values = np.round(rng.lognormal(5, 1.2, n), 2)
    values[rng.random(n) < zero_share] = 0.0
    return values


@pytest.fixture
def ints():
    return fitted(Integer, pd.Series([3, 5, 9, None, 4, 6], dtype="Int64"))


@pytest.fixture
def floats():
    return fitted(Float, [0.5, 1.5, 2.0, 4.25, np.nan])


@pytest.fixture
def dates():
    return fitted(
        DateTime,
        pd.to_datetime(["2021-01-03", "2021-01-01", None, "2021-01-02 12:00"], format="ISO8601"),
    )


class TestKernelDensityEstimate:
    @pytest.mark.parametrize(
        ("fixture", "kde_dtype", "expected"),
        [
            ("ints", "int64", [0, 2, 6, 1, 3]),
            ("floats", "float64", [0.0, 1.0, 1.5, 3.75]),
            ("dates", "int64", [2 * 86400 * 10**9, 0, 36 * 3600 * 10**9]),
        ],
    )
    def test_fit_keeps_offsets_from_the_minimum(self, request, fixture, kde_dtype, expected):
        model = request.getfixturevalue(fixture)
        assert model.kde_dtype == kde_dtype
        assert points(model).dtype == np.dtype(kde_dtype)
        np.testing.assert_array_equal(points(model), expected)

    def test_new_model_is_not_fitted(self):
        model = KernelDensityEstimate(meta=Integer("x"))
        assert model.get_weights() == {"kernel": None}
        msg = "Model (x) not fitted: it has no kernel; call fit first."
        for call in (
            lambda: model.sample(3),
            lambda: model.probability(None),
            lambda: model.integrate(0, 1),
        ):
            with pytest.raises(ModelNotFittedError, match=re.escape(msg)):
                call()

    @pytest.mark.parametrize("values", [[7, None], [2, 2, 2]], ids=["one-value", "no-spread"])
    def test_fit_without_spread_fails_and_stays_unfitted(self, values):
        df = pd.DataFrame({"x": pd.Series(values, dtype="Int64")})
        meta = Integer("x")
        model = KernelDensityEstimate(meta)
        with pytest.raises((ValueError, np.linalg.LinAlgError)):
            model.fit(df)
        with pytest.raises(ModelNotFittedError):
            model.sample(1)

    def test_min_and_max_follow_the_meta(self, ints):
        assert (ints.min, ints.max) == (3, 9)
        meta = Integer("e")
        meta.extract(pd.DataFrame({"e": pd.Series([None, None], dtype="Int64")}))
        model = KernelDensityEstimate(meta)
        assert (model.min, model.max) == (None, None)

    def test_update_below_the_minimum_rebases_the_stored_points(self, ints):
        ints.update_model(pd.DataFrame({"x": pd.Series([1, 10], dtype="Int64")}))
        assert ints.min == 1
        # the old offsets grow by old min - new min; the batch follows them
        np.testing.assert_array_equal(points(ints), [2, 4, 8, 3, 5, 0, 9])

    def test_update_of_dates_rebases_through_durations(self, dates):
        dates.update_model(pd.DataFrame({"x": pd.to_datetime(["2020-12-31"])}))
        day = 86400 * 10**9
        np.testing.assert_array_equal(points(dates), [3 * day, day, 2 * day + day // 2, 0])

    def test_update_with_only_missing_values_keeps_the_sample(self, floats):
        before = points(floats)
        floats.update_model(pd.DataFrame({"x": [np.nan, np.nan]}))
        np.testing.assert_array_equal(points(floats), before)

    def test_update_of_an_unfitted_model_fits_on_the_batch(self):
        meta = Float("x")
        meta.extract(pd.DataFrame({"x": [5.0, 6.0]}))
        model = KernelDensityEstimate(meta)
        assert model.update_model(pd.DataFrame({"x": [1.0, 2.0, 4.0]})) is model
        assert (model.min, model.max) == (1.0, 6.0)
        np.testing.assert_array_equal(points(model), [0.0, 1.0, 3.0])

    def test_kde_dtype_without_unit_dtype(self, ints):
        ints.unit_meta.dtype = None
        with pytest.raises(ValueError, match="^$"):
            ints.kde_dtype

    def test_samples_follow_the_fitted_data(self):
        rng = np.random.default_rng(7)
        data = rng.gamma(shape=2.0, scale=3.0, size=400) + 10.0
        model = fitted(Float, data)
        np.random.seed(11)
        drawn = model.sample(400, produce_nans=False)["x"]
        assert stats.ks_2samp(drawn, data).pvalue > 0.05
        far = rng.normal(loc=100.0, size=400)
        assert stats.ks_2samp(drawn, far).pvalue < 1e-6

    @pytest.mark.parametrize("n", [0, 1, 7])
    def test_sample_shape(self, ints, n):
        out = ints.sample(n, produce_nans=False, conditions=pd.DataFrame({"y": range(3)}))
        assert list(out.columns) == ["x"]
        assert out.index.tolist() == list(range(n))
        assert out["x"].dtype == np.int64

    def test_sample_of_dates_gives_dates(self, dates):
        out = dates.sample(20, produce_nans=False)
        assert out["x"].dtype == np.dtype("datetime64[ns]")

    @pytest.mark.parametrize(
        "fmt", ["%d-%m-%y", "%d/%m/%Y %H:%M", "%b-%d-%Y", "%Y-%m-%d"], ids=lambda f: f
    )
    def test_dates_held_as_text_are_read_in_the_metas_format(self, fmt):
        days = pd.Series(pd.date_range("2021-01-01", periods=50, freq="7D"))
        text = days.dt.strftime(fmt).astype(object)
        text[5] = None
        model = fitted(DateTime, text)
        assert model.meta.date_format == fmt
        expected = (days.drop(5) - days.min()).to_numpy().astype("int64")
        np.testing.assert_array_equal(points(model), expected)
        np.random.seed(1)
        drawn = model.sample(200, produce_nans=False)["x"]
        assert drawn.dtype == np.dtype("datetime64[ns]")
        assert drawn.between(pd.Timestamp("2020-06-01"), pd.Timestamp("2022-07-01")).all()

    def test_unsigned_values_past_the_int64_range_are_not_wrapped(self):
        values = np.array([2**63 + 5, 2**63 + 9, 2**64 - 1, 2**63, 2**63 + 9], dtype="uint64")
        model = fitted(Integer, values)
        assert (model.min, model.max, model.kde_dtype) == (2**63, 2**64 - 1, "uint64")
        np.random.seed(2)
        drawn = model.sample(500, produce_nans=False)["x"]
        assert drawn.dtype == np.uint64 and (drawn >= 2**62).mean() > 0.9

    def test_sampled_integers_truncate_offsets(self):
        # every offset strictly between -1 and 1 lands on the minimum
        model = fitted(Integer, [100, 101] * 10 + [300])
        np.random.seed(0)
        drawn = model.sample(2000, produce_nans=False)["x"]
        assert drawn.min() < 100 or drawn.max() > 300
        assert (drawn == 100).mean() > (drawn == 101).mean()

    def test_produce_nans_goes_through_add_nans(self):
        model = fitted(Float, [1.0, 2.0, 3.5, np.nan, np.nan, np.nan, np.nan, 7.0])
        np.random.seed(3)
        assert model.sample(200, produce_nans=False)["x"].notna().all()
        with_nans = model.sample(200)["x"]
        assert len(with_nans) == 200 and with_nans.isna().any()

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"n": 5.0}, "n", "int", "float"),
            ({"n": None}, "n", "int", "NoneType"),
            ({"n": 5, "associations": ()}, "associations", "list", "tuple"),
        ],
    )
    def test_sample_argument_types(self, ints, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            ints.sample(**kwargs)

    def test_probability_of_integers_is_the_mass_of_a_unit_window(self, ints):
        kernel = pickle.loads(ints.get_weights()["kernel"])
        assert ints.probability(4) == pytest.approx(kernel.integrate_box_1d(0.5, 1.5), rel=1e-12)
        masses = ints.probability(np.array([3, 4, 20]))
        expected = [kernel.integrate_box_1d(y - 0.5, y + 0.5) for y in (0, 1, 17)]
        assert isinstance(masses, np.ndarray)
        np.testing.assert_allclose(masses, expected, rtol=1e-12, atol=1e-300)
        np.testing.assert_allclose(ints.probability(pd.Series([3, 4])), expected[:2], rtol=1e-12)

    def test_probability_of_dates_uses_the_smallest_gap(self, dates):
        kernel = pickle.loads(dates.get_weights()["kernel"])
        half = 12 * 3600 * 10**9 / 2  # the smallest gap is half a day
        at = np.datetime64("2021-01-02", "ns")
        off = 86400 * 10**9
        assert dates.probability(at) == pytest.approx(
            kernel.integrate_box_1d(off - half, off + half)
        )

    def test_probability_takes_pandas_scalars_like_numpys(self, dates):
        at = dates.probability(np.datetime64("2021-01-02", "ns"))
        assert dates.probability(pd.Timestamp("2021-01-02")) == at
        waits = fitted(TimeDelta, pd.to_timedelta([0, 2, 3, 7], unit="h"))
        hour = waits.probability(np.timedelta64(2, "h"))
        assert waits.probability(pd.Timedelta(hours=2)) == hour > 0

    def test_probability_of_reals_is_the_density(self, floats):
        kernel = pickle.loads(floats.get_weights()["kernel"])
        density = floats.probability(2.5)
        assert density.shape == (1,)
        assert density[0] == pytest.approx(kernel(2.0)[0])
        floats.meta.nan_freq = 0.2
        assert floats.probability(None) == 0.2

    def test_integrate(self, ints, dates):
        inside = ints.integrate(ints.min, ints.max)
        assert 0.5 < inside < 1.0
        assert ints.integrate(9, 3) == pytest.approx(-inside)
        kernel = pickle.loads(dates.get_weights()["kernel"])
        day = 86400 * 10**9
        assert dates.integrate("2021-01-01", "2021-01-02") == pytest.approx(
            kernel.integrate_box_1d(0, day)
        )

    def test_dictionary_round_trip(self, ints):
        d = ints.to_dict()
        assert d["class_name"] == "KernelDensityEstimate"
        back = KernelDensityEstimate.from_dict(d)
        assert type(back.meta) is Affine
        assert type(back.unit_meta) is Integer
        assert back.kde_dtype == "int64"
        np.testing.assert_array_equal(points(back), points(ints))
        np.random.seed(5)
        first = ints.sample(50, produce_nans=False)
        np.random.seed(5)
        pd.testing.assert_frame_equal(back.sample(50, produce_nans=False), first)

    def test_from_dict_without_kernel(self, ints):
        d = {"meta": ints.meta.to_dict(), "kernel": None}
        back = KernelDensityEstimate.from_dict(d)
        assert back.get_weights() == {"kernel": None}
        with pytest.raises(ModelNotFittedError):
            back.sample(2)
        assert KernelDensityEstimate.from_dict({"meta": ints.meta.to_dict()}).get_weights() == {
            "kernel": None
        }

    def test_from_dict_with_empty_categories_offsets_from_zero(self, ints):
        meta = ints.meta.to_dict()
        meta["categories"] = []
        back = KernelDensityEstimate.from_dict(
            {"meta": meta, "kernel": ints.get_weights()["kernel"]}
        )
        assert back.min is None
        np.random.seed(1)
        drawn = back.sample(300, produce_nans=False)["x"]
        # offsets 0..6 with no origin added
        assert drawn.mean() == pytest.approx(points(ints).mean(), abs=1.0)

    def test_from_dict_errors(self, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "list")):
            KernelDensityEstimate.from_dict([])
        with pytest.raises(KeyError, match="meta"):
            KernelDensityEstimate.from_dict({"kernel": None})

    def test_stored_kernel_outside_the_allow_list_is_refused(self, ints):
        class Sneaky:
            def __reduce__(self):
                return (print, ("unpickled",))

        d = {"meta": ints.meta.to_dict(), "kernel": pickle.dumps(Sneaky())}
        msg = (
            "Refused to load 'builtins.print' from pickled data: only quillane classes and an "
            "allow-list of NumPy, pandas, SciPy and standard-library reconstructors can be loaded."
        )
        with pytest.raises(pickle.UnpicklingError, match=re.escape(msg)):
            KernelDensityEstimate.from_dict(d)
        # the real kernel of the same model loads through the same loader
        d["kernel"] = ints.get_weights()["kernel"]
        np.testing.assert_array_equal(points(KernelDensityEstimate.from_dict(d)), points(ints))

    def test_plot(self, floats):
        before = plt.get_fignums()
        fig, ax = plt.subplots()
        try:
            assert floats.plot(ax=ax, kde_grid_num=10) is fig
            assert plt.get_fignums() == before + [fig.number]
            (line,) = ax.get_lines()
            assert len(line.get_xdata()) == 10
            assert (ax.get_xlabel(), ax.get_ylabel()) == ("x", "pdf")
            assert all(label.get_rotation() == 90 for label in ax.get_xticklabels())
        finally:
            plt.close("all")

    def test_plot_without_minimum_draws_nothing(self):
        meta = Integer("e")
        meta.extract(pd.DataFrame({"e": pd.Series([None], dtype="Int64")}))
        before = plt.get_fignums()
        with pytest.raises(ValueError, match="^$"):
            KernelDensityEstimate(meta).plot()
        assert plt.get_fignums() == before


class TestColumnRange:
    """A column's sign, scale and step hold in what the model draws."""

    @pytest.mark.parametrize(
        ("meta_cls", "values"),
        [
            (Float, p_values()),
            (TimeDelta, whole_days()),
            (Integer, [0, 1, 2, 3, 50, 100, 200] * 5),
            (Float, [0.0, 0.0, 0.1, 0.3, 2.0, 900.0, 4_000.0] * 4),
            (Float, [40.0, 41.0, 55.0, 70.0, 2.0e4]),
        ],
        ids=["p-values", "whole-days", "counts", "zeros-and-tail", "far-tail"],
    )
    def test_a_column_without_negatives_draws_none(self, meta_cls, values):
        model = fitted(meta_cls, values)
        np.random.seed(0)
        drawn = model.sample(5_000, produce_nans=False)["x"]
        zero = pd.Timedelta(0) if meta_cls is TimeDelta else 0
        assert (drawn >= zero).all()
        # a model read back from its dictionary draws the same
        np.random.seed(0)
        back = KernelDensityEstimate.from_dict(model.to_dict())
        pd.testing.assert_series_equal(back.sample(5_000, produce_nans=False)["x"], drawn)

    def test_a_column_with_negatives_keeps_its_tails(self):
        model = fitted(Float, [-3.0, 1.0, 2.0, 5.0, 7.0])
        np.random.seed(0)
        assert model.sample(2_000, produce_nans=False)["x"].min() < -3.0

    def test_draws_within_the_range_are_the_kernels(self):
        # a column far from 0 is drawn exactly as the kernel draws it
        values = np.random.default_rng(4).normal(100, 5, 300)
        model = fitted(Float, values)
        kernel = pickle.loads(model.get_weights()["kernel"])
        np.random.seed(9)
        expected = kernel.resample(size=400).ravel() + values.min()
        np.random.seed(9)
        drawn = model.sample(400, produce_nans=False)["x"].to_numpy()
        np.testing.assert_allclose(drawn, expected, rtol=0, atol=1e-12)

    def test_small_numbers_keep_their_scale(self):
        real = p_values()
        model = fitted(Float, real)
        np.random.seed(0)
        drawn = model.sample(5_000, produce_nans=False)["x"]
        tiny = lambda v: ((v > 0) & (v < 1e-6)).mean()  # noqa: E731
        assert tiny(drawn) == pytest.approx(tiny(real), abs=0.08)
        assert 0.2 < drawn.median() / np.median(real) < 5
        assert drawn.max() <= real.max()

    @pytest.mark.parametrize(
        ("meta_cls", "values", "step"),
        [
            (TimeDelta, whole_days(), "D"),
            (TimeDelta, pd.to_timedelta([1, 2, 5, 30, 31], unit="h"), "h"),
            (
                DateTime,
                pd.to_datetime(["2021-01-01 10:00", "2021-02-01 10:30", "2021-03-05 11:00"]),
                "30min",
            ),
            (
                DateTime,
                pd.Timestamp("2020-01-01") + whole_days(),
                "D",
            ),
        ],
        ids=["days", "hours", "half-hours", "dates"],
    )
    def test_dates_and_durations_on_a_step_stay_on_it(self, meta_cls, values, step):
        model = fitted(meta_cls, values)
        np.random.seed(0)
        drawn = model.sample(1_000, produce_nans=False)["x"]
        assert drawn.dtype == pd.Series(values).dtype
        assert (drawn.dt.floor(step) == drawn).all()
        assert drawn.nunique() > 50

    def test_dates_off_any_step_are_drawn_as_they_fall(self):
        offsets = [0, 7 * 10**9 + 1, 90 * 10**9 + 3, 400 * 10**9 + 9]
        model = fitted(DateTime, pd.Timestamp("2021-01-01") + pd.to_timedelta(offsets, unit="ns"))
        np.random.seed(0)
        drawn = model.sample(200, produce_nans=False)["x"]
        assert (drawn.dt.floor("us") != drawn).mean() > 0.9

    def test_log_space_model_is_stored_updated_and_integrated(self):
        real = p_values()
        model = fitted(Float, real)
        d = model.to_dict()
        assert d["log_shift"] == 0.0
        back = KernelDensityEstimate.from_dict(d)
        np.random.seed(5)
        first = model.sample(50, produce_nans=False)
        np.random.seed(5)
        pd.testing.assert_frame_equal(back.sample(50, produce_nans=False), first)
        # its masses and densities are over the column's values
        assert model.integrate(0, 1e300) == pytest.approx(1.0)
        assert model.integrate(-1, 0) == 0.0
        assert model.integrate(1, 1e-6) == pytest.approx(-model.integrate(1e-6, 1))
        assert model.integrate(0, 1e-6) == pytest.approx(0.52, abs=0.08)
        assert model.probability(-1.0).tolist() == [0.0]
        grid = np.logspace(-22, 1, 20_001)
        assert np.trapezoid(model.probability(grid), grid) == pytest.approx(1.0, abs=0.05)
        # an update is the fit on every value seen
        more = 10 ** np.random.default_rng(1).uniform(-16, 0, 100)
        model.update_model(pd.DataFrame({"x": more}))
        refit = fitted(Float, np.concatenate([real, more]))
        np.testing.assert_allclose(np.sort(points(model)), np.sort(points(refit)))

    def test_log_space_counts_keep_their_zeros_and_masses(self):
        rng = np.random.default_rng(2)
        real = np.where(rng.random(300) < 0.6, 0, np.rint(10 ** rng.uniform(0, 4, 300)))
        real = real.astype("int64")
        model = fitted(Integer, real)
        top = real.max()
        assert model.get_weights()["log_shift"] == 1.0
        assert model.get_weights()["zero_share"] == pytest.approx((real == 0).mean())
        np.random.seed(0)
        drawn = model.sample(3_000, produce_nans=False)["x"]
        assert drawn.dtype == np.int64 and drawn.between(0, top).all()
        assert (drawn == 0).mean() == pytest.approx((real == 0).mean(), abs=0.03)
        # the masses of the whole numbers of the range add up to the whole model
        masses = model.probability(np.arange(0, top + 1))
        assert masses.sum() == pytest.approx(1.0, abs=1e-9)
        # the kernel draws no 0, so the mass of 0 is the point mass alone
        assert masses[0] == pytest.approx((real == 0).mean(), rel=1e-12)
        assert model.probability(700) == pytest.approx(masses[700], rel=1e-12)
        assert model.probability(-3) == 0.0
        # an update is the fit on every value seen
        more = [0, 0, 30, 20_000]
        model.update_model(pd.DataFrame({"x": more}))
        refit = fitted(Integer, np.concatenate([real, more]))
        np.testing.assert_allclose(np.sort(points(model)), np.sort(points(refit)))
        assert model.get_weights()["zero_share"] == refit.get_weights()["zero_share"]

    def test_column_holding_zeros_folds_at_zero(self):
        model = fitted(Float, [0.0, 0.0, 0.1, 0.3, 2.0, 900.0, 4_000.0] * 4)
        assert model.get_weights()["log_shift"] == 0.1
        assert model.integrate(-5, 0) == 0.0
        # the log space folds the kernel's tails once at each end: 1e-6 of it lies further out
        assert model.integrate(0, 1e300) == pytest.approx(1.0, abs=1e-5)
        np.random.seed(0)
        drawn = model.sample(5_000, produce_nans=False)["x"]
        assert (drawn == 0).mean() == pytest.approx(2 / 7, abs=0.03)
        assert 0.2 < drawn[drawn > 0].median() / 2.0 < 5

    @pytest.mark.parametrize(
        ("key", "bad"),
        [("log_shift", bad) for bad in ["0.5", -1.0, float("nan"), float("inf"), True, 1]]
        + [("zero_share", bad) for bad in ["0.5", -0.1, 1.0, float("nan"), float("inf"), True, 0]],
    )
    def test_stored_numbers_are_checked(self, key, bad):
        values, expected = {
            "log_shift": (p_values(), "a finite float of at least 0"),
            "zero_share": (amounts(0.3), "a float of at least 0 and below 1"),
        }[key]
        d = fitted(Float, values).to_dict()
        d[key] = bad
        msg = (
            f"The stored {key} of a KernelDensityEstimate must be {expected}. "
            f"Got {bad!r} instead."
        )
        with pytest.raises(ValueError, match=re.escape(msg)):
            KernelDensityEstimate.from_dict(d)

    @pytest.mark.parametrize(
        ("categories", "shift", "low", "high"),
        [
            ([], 0.0, "None", "None"),
            ([0.0, 1.0], 0.0, "0.0", "1.0"),
            ([-2.0, 1.0], 0.5, "-2.0", "1.0"),
        ],
        ids=["no-values", "zero-unshifted", "negative"],
    )
    def test_stored_log_shift_needs_a_range_it_fits(self, categories, shift, low, high):
        d = fitted(Float, p_values()).to_dict()
        d["meta"]["categories"] = categories
        d["log_shift"] = shift
        msg = (
            "The stored log_shift of a KernelDensityEstimate needs a meta of numbers from a minimum "
            f"above -log_shift and at least 0. Got a minimum of {low} and a maximum of {high} "
            "instead."
        )
        with pytest.raises(ValueError, match=re.escape(msg)):
            KernelDensityEstimate.from_dict(d)


class TestZeros:
    """A column that is often exactly 0 draws 0 as often, beside a kernel of its other values."""

    @pytest.mark.parametrize("share", [0.26, 0.70])
    @pytest.mark.parametrize("kind", ["amount", "count"])
    def test_the_factorys_models_keep_the_share_of_zeros(self, share, kind):
        from quillane import MetaExtractor, ModelFactory

        values = amounts(share)
        if kind == "count":
            values = np.ceil(values).astype("int64")
        df = pd.DataFrame({"x": values})
        df_model = ModelFactory()(MetaExtractor.extract(df)).fit(df)
        assert isinstance(df_model["x"], KernelDensityEstimate)
        np.random.seed(0)
        drawn = df_model.sample(4_000)["x"]
        real = df["x"]
        assert (drawn == 0).mean() == pytest.approx((real == 0).mean(), abs=0.03)
        assert (drawn >= 0).all()
        assert drawn[drawn > 0].median() == pytest.approx(real[real > 0].median(), rel=0.2)

    def test_whole_numbers_keep_a_few_zeros(self):
        # draws of the kernel within 1 above 0 would come back as 0: several times the real share
        years = np.random.default_rng(4).integers(1, 40, 400)
        years[:3] = 0
        model = fitted(Integer, years)
        assert model.get_weights()["zero_share"] == 3 / 400
        np.random.seed(0)
        drawn = model.sample(20_000, produce_nans=False)["x"]
        assert (drawn == 0).mean() == pytest.approx(3 / 400, abs=0.003)
        assert (drawn == 1).mean() == pytest.approx((years == 1).mean(), abs=0.01)

    def test_durations_on_a_step_keep_their_zeros(self):
        rng = np.random.default_rng(3)
        minutes = np.where(rng.random(400) < 0.4, 0, rng.integers(1, 300, 400))
        model = fitted(TimeDelta, pd.to_timedelta(minutes, unit="min"))
        np.random.seed(0)
        drawn = model.sample(4_000, produce_nans=False)["x"]
        assert (drawn == pd.Timedelta(0)).mean() == pytest.approx((minutes == 0).mean(), abs=0.03)
        assert (drawn >= pd.Timedelta(0)).all() and (drawn.dt.floor("min") == drawn).all()

    @pytest.mark.parametrize(
        ("values", "fold"),
        [
            (np.random.default_rng(5).normal(60, 10, 400), False),
            (np.append(np.random.default_rng(5).normal(60, 10, 399).clip(1), 0.0), True),
            (np.append(np.random.default_rng(5).normal(60, 10, 393).clip(1), [0.0] * 7), True),
            (np.append(np.random.default_rng(5).normal(0, 5, 280), [0.0] * 120), False),
        ],
        ids=["no-zero", "one-zero", "under-2%", "with-negatives"],
    )
    def test_other_columns_draw_as_before(self, values, fold):
        # the kernel holds every value and draws from the same random stream
        model = fitted(Float, values)
        assert "zero_share" not in model.get_weights()
        assert len(points(model)) == len(values)
        kernel = pickle.loads(model.get_weights()["kernel"])
        np.random.seed(9)
        offsets = kernel.resample(size=300).ravel()
        expected = (np.abs(offsets) if fold else offsets) + values.min()
        np.random.seed(9)
        drawn = model.sample(300, produce_nans=False)["x"].to_numpy()
        np.testing.assert_allclose(drawn, expected, rtol=0, atol=1e-12)

    def test_probability_and_integrate_hold_the_point_mass(self):
        counts = fitted(Integer, np.where(np.arange(200) % 4 == 0, 0, np.arange(200) + 50))
        share = counts.get_weights()["zero_share"]
        assert share == 0.25
        kernel = pickle.loads(counts.get_weights()["kernel"])
        # a window that holds 0 holds the point mass; the kernel holds the other values' share
        assert counts.probability(0) == pytest.approx(
            share + (1 - share) * kernel.integrate_box_1d(-0.5, 0.5), rel=1e-12
        )
        np.testing.assert_allclose(
            counts.probability(np.array([0, 120])),
            [counts.probability(0), (1 - share) * kernel.integrate_box_1d(119.5, 120.5)],
            rtol=1e-12,
        )
        # 0 counts in [low, high), as the bins of a histogram are closed on the left
        inside = counts.integrate(0, 300)
        assert inside == pytest.approx(share + (1 - share) * kernel.integrate_box_1d(0, 300))
        assert counts.integrate(300, 0) == pytest.approx(-inside)
        outside = (1 - share) * kernel.integrate_box_1d(-10, 0)
        assert counts.integrate(-10, 0) == pytest.approx(outside)
        # a point mass has no density: the density is the kernel's, over the other values' share
        reals = fitted(Float, np.where(np.arange(200) % 4 == 0, 0.0, np.arange(200) + 50.5))
        kernel = pickle.loads(reals.get_weights()["kernel"])
        at = np.array([0.0, 80.0])
        np.testing.assert_allclose(reals.probability(at), 0.75 * kernel(at), rtol=1e-12)
        above = 0.25 + 0.75 * kernel.integrate_box_1d(0, 1e6)
        assert reals.integrate(0, 1e6) == pytest.approx(above)

    def test_point_mass_is_stored_and_updated(self):
        model = fitted(Float, amounts(0.3))
        d = model.to_dict()
        assert d["zero_share"] == pytest.approx(0.3, abs=0.05)
        back = KernelDensityEstimate.from_dict(d)
        np.random.seed(5)
        first = model.sample(200, produce_nans=False)
        np.random.seed(5)
        pd.testing.assert_frame_equal(back.sample(200, produce_nans=False), first)
        # an update is the fit on every value seen, the stored zeros included
        more = amounts(0.6, n=100, seed=1)
        back.update_model(pd.DataFrame({"x": more}))
        refit = fitted(Float, np.concatenate([amounts(0.3), more]))
        assert back.get_weights()["zero_share"] == pytest.approx(refit.get_weights()["zero_share"])
        np.testing.assert_allclose(np.sort(points(back)), np.sort(points(refit)))
        # a batch holding negatives ends the point mass: its zeros go back into the kernel
        back.update_model(pd.DataFrame({"x": [-5.0, 3.0]}))
        assert "zero_share" not in back.get_weights()
        every = fitted(Float, np.concatenate([amounts(0.3), more, [-5.0, 3.0]]))
        np.testing.assert_allclose(np.sort(points(back)), np.sort(points(every)))

    def test_stored_zero_share_needs_a_minimum_of_0(self):
        d = fitted(Float, amounts(0.3)).to_dict()
        d["meta"]["categories"] = [1.0, 2.0, 5.0]
        msg = (
            "The stored zero_share of a KernelDensityEstimate needs a meta of numbers or "
            "durations whose minimum is 0. Got a minimum of 1.0 instead."
        )
        with pytest.raises(ValueError, match=re.escape(msg)):
            KernelDensityEstimate.from_dict(d)

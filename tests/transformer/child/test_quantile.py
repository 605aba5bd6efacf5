import pickle
import re
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from quillane.config import QuantileTransformerConfig
from quillane.metadata import Float
from quillane.transformer.child.quantile import QuantileTransformer
from quillane.transformer.exceptions import TransformerNotFitError


def make(noise=None, n_quantiles=1000, distribution="normal"):
    config = QuantileTransformerConfig(
        n_quantiles=n_quantiles, distribution=distribution, noise=noise
    )
    return QuantileTransformer("x", config=config)


@pytest.fixture
def frame():
    rng = np.random.default_rng(0)
    return pd.DataFrame({"x": rng.gamma(2.0, 3.0, size=500), "y": np.arange(500)})


@pytest.mark.parametrize("noise", [None, 1e-7], ids=["plain", "noise"])
@pytest.mark.parametrize("distribution", ["normal", "uniform"])
def test_protocol(frame, noise, distribution):
    transformer = make(noise=noise, distribution=distribution)
    assert transformer.fit(frame) is transformer
    df = frame.copy()
    assert transformer.transform(df, produce_nans=True) is df
    assert df["x"].dtype == "float32"
    pd.testing.assert_series_equal(df["y"], frame["y"])
    restored = pickle.loads(pickle.dumps(transformer))
    assert repr(restored) == repr(transformer)
    back = restored.inverse_transform(df.copy(), produce_nans=True)
    np.testing.assert_allclose(back["x"], frame["x"], rtol=1e-3, atol=1e-3)


@pytest.mark.parametrize(
    ("values", "n_quantiles"),
    [
        ([0.0] * 700 + list(range(1, 301)), 600),  # 0.0 weighs as much as the 300 others
        ([5.0] * 600 + [np.nan] * 400, 400),  # missing rows count among the others
        ([1.0, 1.0 + 1e-9, 1.0, 2.0], 2),  # equal in float32: one value that fills 3 of 4 rows
    ],
    ids=["dominant-value", "missing-rows", "float32-equal"],
)
def test_quantile_count_capped_at_weighted_sample(values, n_quantiles):
    transformer = make().fit(pd.DataFrame({"x": values}))
    assert repr(transformer) == (
        f'QuantileTransformer(name="x", n_quantiles={n_quantiles}, '
        'output_distribution="normal", noise=None)'
    )


def test_lowered_quantile_count_persists():
    transformer = make().fit(pd.DataFrame({"x": np.arange(300.0)}))
    transformer.fit(pd.DataFrame({"x": np.arange(10_000.0)}))
    assert "n_quantiles=300," in repr(transformer)


@pytest.mark.parametrize("noise", [None, 0.5], ids=["plain", "noise"])
@pytest.mark.parametrize(
    "values", [[2.5] * 1000, [np.nan, np.nan]], ids=["one-value-fills-all", "all-missing"]
)
def test_empty_sample_fails_without_touching_estimator(values, noise):
    transformer = make(noise=noise)
    with pytest.raises(ValueError, match="0 sample"):
        transformer.fit(pd.DataFrame({"x": values}))
    assert "n_quantiles=1000," in repr(transformer)
    assert not transformer.is_fitted()
    # the estimator is still usable: a later fit on real data works
    transformer.fit(pd.DataFrame({"x": np.arange(50.0)}))
    assert "n_quantiles=50," in repr(transformer)


def test_one_value_sample_in_noise_mode_round_trips():
    frame = pd.DataFrame({"x": [2.5, np.nan]})
    transformer = make(noise=0.01).fit(frame)
    df = transformer.transform(frame.copy())
    assert np.isfinite(df["x"].iloc[0]) and np.isnan(df["x"].iloc[1])
    back = transformer.inverse_transform(df)
    assert back["x"].iloc[0] == pytest.approx(2.5, abs=0.05)
    assert np.isnan(back["x"].iloc[1])


def test_noise_mode_widens_the_map():
    transformer = make(noise=0.5).fit(pd.DataFrame({"x": np.arange(10.0, 30.0)}))
    assert transformer.min_value_ == 8.0 and transformer.max_value_ == 31.0
    estimator = transformer._transformer
    quantiles, references = estimator.quantiles_[:, 0], estimator.references_
    assert len(quantiles) == len(references) == estimator.n_quantiles + 2
    assert (quantiles[0], quantiles[-1]) == (8.0, 31.0)
    assert (references[0], references[-1]) == (0.0, 1.0)


def test_noise_mode_transform_moves_out_of_range_values_inward():
    transformer = make(noise=0.5, distribution="uniform")
    transformer.fit(pd.DataFrame({"x": np.arange(10.0, 30.0)}))
    frame = pd.DataFrame({"x": [7.0, 9.0, np.nan, 40.0, 20.0]})
    np.random.seed(3)
    draws = np.random.normal(loc=0, scale=0.5, size=5)
    draws[0], draws[3] = abs(draws[0]), -abs(draws[3])
    expected = transformer._transformer.transform(
        (frame[["x"]] + draws[:, None]).astype("float32")
    )[:, 0]
    np.random.seed(3)
    df = transformer.transform(frame.copy())
    np.testing.assert_array_equal(df["x"].to_numpy(), expected)


def test_no_noise_keeps_bounds_unset_and_transform_repeatable(frame):
    transformer = make(noise=0).fit(frame)
    assert transformer.min_value_ is None and transformer.max_value_ is None
    first = transformer.transform(frame.copy())["x"]
    pd.testing.assert_series_equal(transformer.transform(frame.copy())["x"], first)


@pytest.mark.parametrize(
    ("noise", "floor"), [(None, 0.0), (0.01, 0.04)], ids=["plain", "noise"]
)
def test_inverse_floors_nonnegative_column(noise, floor):
    rng = np.random.default_rng(1)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        transformer = make(noise=noise).fit(pd.DataFrame({"x": rng.uniform(0, 1, 400)}))
    # the floor's values are named: 17 of the 400 lie below 0.04
    assert [str(w.message)[:44] for w in seen] == (
        ["Column 'x' holds 17 of its 400 values (4.2%)"] if noise else [])
    codes = pd.DataFrame({"x": np.r_[rng.normal(size=400), np.nan]})
    values = transformer.inverse_transform(codes)["x"]
    present = values.dropna()
    assert values.isna().sum() == 1
    assert not ((present > 0) & (present < floor)).any() and (present >= 0).all()
    # without noise the map never leaves the observed (non-negative) range
    assert (present == 0).any() == (floor > 0)


def test_inverse_keeps_negative_column_unfloored():
    transformer = make().fit(pd.DataFrame({"x": np.linspace(-5.0, 5.0, 101)}))
    codes = pd.DataFrame({"x": np.linspace(-2.0, 2.0, 21)})
    values = transformer.inverse_transform(codes)["x"]
    assert (values < 0).sum() == 10


def test_transform_before_fit_in_noise_mode_raises_and_leaves_frame():
    frame = pd.DataFrame({"x": [1.0, 2.0]})
    msg = "The transformer has not been fitted yet."
    with pytest.raises(TransformerNotFitError, match=re.escape(msg)):
        make(noise=0.1).transform(frame)
    assert frame["x"].tolist() == [1.0, 2.0]


@pytest.mark.parametrize("method", ["transform", "inverse_transform"])
def test_unfitted_estimator_error_passes_through(method):
    with pytest.raises(NotFittedError):
        getattr(make(), method)(pd.DataFrame({"x": [1.0, 2.0]}))


def test_missing_column_raises_key_error(frame):
    with pytest.raises(KeyError):
        make().fit(frame.rename(columns={"x": "z"}))


@pytest.mark.parametrize("bad", [None, 3, b"x"])
def test_name_must_be_str(bad, incorrect_type):
    with pytest.raises(TypeError, match=incorrect_type("name", "str", type(bad).__name__)):
        QuantileTransformer(bad)


def test_default_config_and_from_meta():
    transformer = QuantileTransformer.from_meta(Float("price"))
    defaults = QuantileTransformerConfig()
    assert isinstance(transformer, QuantileTransformer) and transformer.name == "price"
    assert repr(transformer) == (
        f'QuantileTransformer(name="price", n_quantiles={defaults.n_quantiles}, '
        f'output_distribution="{defaults.distribution}", noise={defaults.noise})'
    )


def test_subclass_repr_and_from_meta():
    class Mine(QuantileTransformer):
        pass

    config = QuantileTransformerConfig(n_quantiles=10, distribution="uniform", noise=None)
    transformer = Mine.from_meta(Float("x"), config=config)
    assert type(transformer) is Mine
    assert repr(transformer) == (
        'Mine(name="x", n_quantiles=10, output_distribution="uniform", noise=None)'
    )


def test_noise_false_maps_without_jitter_in_noise_mode():
    # Tied values: any jitter would spread them over the steep part of the map.
    df = pd.DataFrame({"x": np.repeat([0.5, 1.5, 2.5], [40, 30, 30])})
    transformer = make(noise=1e-7).fit(df)
    state = np.random.get_state()[1].copy()
    first = transformer.transform(df.copy(), noise=False)["x"]
    np.testing.assert_array_equal(np.random.get_state()[1], state)
    expected = transformer._transformer.transform(df[["x"]].astype("float32"))[:, 0]
    np.testing.assert_array_equal(first.to_numpy(), expected)
    assert first.nunique() == 3


# 1e-43: float32 denormals, mapped in units beyond 2**127, which float32 holds as inf
@pytest.mark.parametrize("scale", [1e-3, 1e-7, 1e-9, 1e-12, 1e-15, 1e-43])
def test_small_numbers_round_trip_and_are_never_floored(scale):
    rng = np.random.default_rng(2)
    frame = pd.DataFrame({"x": rng.uniform(1, 9, 200) * scale})
    transformer = make(noise=QuantileTransformerConfig().noise).fit(frame)
    # the widened map still starts above 0, in the units the column is mapped in
    low = float(transformer.min_value_) / getattr(transformer, "_scale", 1.0)
    assert 0 < low < frame["x"].min()
    restored = pickle.loads(pickle.dumps(transformer))
    back = restored.inverse_transform(restored.transform(frame.copy()))["x"]
    np.testing.assert_allclose(back, frame["x"], rtol=0.05)
    drawn = restored.inverse_transform(pd.DataFrame({"x": rng.normal(size=2000)}))["x"]
    assert (drawn > 0).all()
    assert drawn.median() == pytest.approx(frame["x"].median(), rel=0.1)


def test_p_values_keep_their_small_ones():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"x": 10.0 ** rng.uniform(-14, 0, 400)})
    transformer = make(noise=1e-7).fit(frame)
    drawn = transformer.inverse_transform(pd.DataFrame({"x": rng.normal(size=4000)}))["x"]
    assert (drawn > 0).all()
    assert (drawn < 1e-6).mean() == pytest.approx((frame["x"] < 1e-6).mean(), abs=0.05)


@pytest.mark.parametrize(
    ("values", "noise"),
    [(np.r_[0.0, np.linspace(1e-4, 5.0, 300)], 1e-7), (np.linspace(-50.0, 5.0, 300), 1e-7),
     (np.arange(10.0, 30.0), 0.5), (np.r_[0.0, np.linspace(1e-4, 5.0, 300)], None)],
    ids=["from-1e-4", "negatives", "large-noise", "plain"],
)
def test_ordinary_columns_are_mapped_in_their_own_units(values, noise):
    transformer = make(noise=noise).fit(pd.DataFrame({"x": values}))
    # nothing stored beside what was stored before: a transformer stored before is the same
    assert not hasattr(transformer, "_scale")
    if noise:
        assert transformer.min_value_ == np.float32(values.min()) - 4 * noise
    else:
        assert transformer._transformer.quantiles_[0, 0] == np.float32(values.min())


def test_small_numbers_are_mapped_in_units_of_a_power_of_two_until_refitted():
    frame = pd.DataFrame({"x": np.r_[0.0, np.linspace(3e-12, 9e-9, 199)]})
    transformer = make(noise=1e-7).fit(frame)
    mantissa, _ = np.frexp(transformer._scale)
    assert mantissa == 0.5 and 1e-4 <= np.float32(3e-12) * transformer._scale < 2e-4
    transformer.fit(frame * 1e9)
    assert not hasattr(transformer, "_scale")


@pytest.mark.parametrize(
    ("scale", "shown"), [("x", "'x'"), (3.0, "3.0"), (2.0**300, "2.037035976334486e+90")],
    ids=["text", "no-power-of-two", "past-what-fit-chooses"],
)
def test_a_stored_scale_fit_cannot_choose_is_refused(scale, shown):
    """Every file that holds the transformer reads it through its state, whichever synthesizer
    stored it."""
    from quillane.common.gostrand import BinaryDeserializeException

    transformer = QuantileTransformer("x").fit(pd.DataFrame({"x": np.linspace(1e-9, 9e-9, 50)}))
    assert pickle.loads(pickle.dumps(transformer))._scale == transformer._scale
    transformer._scale = scale
    with pytest.raises(BinaryDeserializeException, match=re.escape(
            f"The stored transformer of 'x' maps in units of {shown}, not a power of two")):
        pickle.loads(pickle.dumps(transformer))


def zero_inflated(rng, n=20_000):
    """A value shared by 40 % of the rows: its jittered copies reach past 4 jitters."""
    return pd.DataFrame({"x": np.where(rng.random(n) < 0.4, 0.0, rng.gamma(2, 50, n).round(1))})


def test_noise_mode_map_always_reads_back():
    """Fit never makes a map that the stored-file check refuses."""
    from quillane.util.unpickling import restricted_loads

    rng = np.random.default_rng(0)
    np.random.seed(0)  # the jitter's draws: 3 of these 30 fits made a map that did not rise
    estimator = [("sklearn.preprocessing._data", "QuantileTransformer")]
    for _ in range(30):
        transformer = make(noise=1e-7).fit(zero_inflated(rng))
        quantiles = transformer._transformer.quantiles_[:, 0]
        assert (quantiles[0], quantiles[-1]) == (transformer.min_value_, transformer.max_value_)
        assert (np.diff(quantiles) >= 0).all()
        restricted_loads(pickle.dumps(transformer), allowed=estimator)


def test_values_the_floor_takes_are_named_with_their_share():
    rng = np.random.default_rng(4)
    frame = pd.DataFrame({"x": np.r_[rng.uniform(1, 9, 100) * 1e-30, rng.uniform(1, 9, 100) * 1e8]})
    msg = ("Column 'x' holds 100 of its 200 values (50.0%) other than 0 below 3.39e-28, the "
           "smallest magnitude its quantile map keeps apart from 0 beside its largest of 8.99e+08; "
           "they come back as 0.")
    with pytest.warns(UserWarning, match=re.escape(msg)):
        transformer = make(noise=1e-7).fit(frame)
    back = transformer.inverse_transform(transformer.transform(frame.copy()))["x"]
    assert (back == 0).sum() == 100
    # a column with negative values has no floor, and one of ordinary scale loses nothing
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        make(noise=1e-7).fit(-frame)
        make(noise=1e-7).fit(zero_inflated(rng, 2000))


def test_the_share_the_floor_takes_counts_those_float32_holds_as_0_and_is_the_share_drawn():
    rng = np.random.default_rng(6)
    frame = pd.DataFrame({"x": 10.0 ** -rng.uniform(0, 60, 400)})
    with pytest.warns(UserWarning) as record:
        transformer = make(noise=1e-7).fit(frame)
    told = re.search(r"^Column 'x' holds (\d+) of its 400 values \((.*)%\) other than 0 below "
                     r"(\S+), the smallest", str(record[0].message))
    floor = float(told[3].rstrip(","))
    assert int(told[1]) == (frame["x"] < floor).sum() > (np.float32(frame["x"]) == 0).sum()
    drawn = transformer.inverse_transform(pd.DataFrame({"x": rng.normal(size=4000)}))["x"]
    assert (drawn == 0).mean() == pytest.approx(float(told[2]) / 100, abs=0.03)
    assert not ((drawn > 0) & (drawn < floor)).any()


@pytest.mark.parametrize(
    ("field", "value", "shown"),
    [("noise", 1e30, "has the noise 1e+30, more than an eighth of the span of its widened map"),
     ("noise", float("nan"), "has the noise nan, not None or a finite number of at least 0"),
     ("noise", -1, "has the noise -1, not None or a finite number of at least 0"),
     ("noise", "0.1", "has the noise '0.1', not None or a finite number of at least 0"),
     ("_nonnegative", "yes", "has the _nonnegative 'yes', not True or False"),
     ("min_value_", np.nan, "has the bounds nan and"),
     ("max_value_", None, "has the bounds")],
    ids=["noise-1e30", "noise-nan", "noise-negative", "noise-text", "sign-text", "bound-nan",
         "bound-missing"],
)
def test_a_stored_field_fit_cannot_make_is_refused(field, value, shown):
    from quillane.common.gostrand import BinaryDeserializeException

    frame = pd.DataFrame({"x": np.linspace(0.0, 50.0, 200)})
    transformer = make(noise=1e-7).fit(frame)
    setattr(transformer, field, value)
    with pytest.raises(BinaryDeserializeException,
                       match=re.escape(f"The stored transformer of 'x' {shown}")):
        pickle.loads(pickle.dumps(transformer))


@pytest.mark.parametrize(
    ("values", "noise"),
    [(np.linspace(0.0, 50.0, 200), 0.5), ([1e8, 1e8, 1e8, np.nan, np.nan], 1e-7),
     (np.linspace(0.0, 1.0, 50), 0), (np.linspace(0.0, 1.0, 50), None)],
    ids=["large-noise", "noise-below-float32-steps", "zero-noise", "no-noise"],
)
def test_every_state_fit_makes_reads_back(values, noise):
    transformer = make(noise=noise).fit(pd.DataFrame({"x": values}))
    assert repr(pickle.loads(pickle.dumps(transformer))) == repr(transformer)

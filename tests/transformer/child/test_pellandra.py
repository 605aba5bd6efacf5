import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

from quillane.config import StandardScalerTransformerConfig
from quillane.metadata import Float
from quillane.transformer.child.pellandra import StandardScaler


def make(noise=None, with_mean=True, with_std=True):
    config = StandardScalerTransformerConfig(with_mean=with_mean, with_std=with_std, noise=noise)
    return StandardScaler("x", config=config)


@pytest.fixture
def frame():
    rng = np.random.default_rng(0)
    return pd.DataFrame({"x": rng.normal(10.0, 3.0, size=200), "y": np.arange(200)})


@pytest.mark.parametrize("noise", [None, 1e-3], ids=["plain", "noise"])
def test_protocol(frame, noise):
    scaler = make(noise=noise)
    assert scaler.fit(frame) is scaler
    df = frame.copy()
    assert scaler.transform(df, inplace=False) is df
    assert df["x"].dtype == "float32"
    assert abs(df["x"].mean()) < 0.1 and abs(df["x"].std() - 1.0) < 0.1
    restored = pickle.loads(pickle.dumps(scaler))
    assert repr(restored) == repr(scaler)
    back = restored.inverse_transform(df, produce_nans=True)
    assert back is df
    np.testing.assert_allclose(back["x"], frame["x"], atol=1e-2 if noise else 1e-4)
    pd.testing.assert_series_equal(back["y"], frame["y"])


@pytest.mark.parametrize(
    ("values", "mean"),
    [
        ([0, 0, 0, 5, 7], 3.0),  # sample 0, 0, 5, 7
        ([1, 1, 1, np.nan, 3], 5 / 3),  # the missing row counts: 1 weighs 2, not 1
        ([2, 2, 3, 4], 2.75),  # exactly half keeps its count
        ([1.0, 1.0 + 1e-9, 5.0], 3.0),  # one value in float32: weighs min(2, 1)
        ([4, 4, 4, np.nan], 4.0),  # one missing row leaves a one-element sample
    ],
    ids=["dominant", "missing-counts", "half", "float32-equal", "constant-with-missing"],
)
def test_fits_on_damped_sample(values, mean):
    scaler = make().fit(pd.DataFrame({"x": values}))
    assert scaler._transformer.mean_[0] == pytest.approx(mean)


@pytest.mark.parametrize(
    "values", [[2.5, 2.5, 2.5], [np.nan, np.nan]], ids=["constant", "all-missing"]
)
def test_empty_sample_fails_and_keeps_earlier_fit(values):
    scaler = make().fit(pd.DataFrame({"x": [1.0, 3.0]}))
    with pytest.raises(ValueError, match="0 sample"):
        scaler.fit(pd.DataFrame({"x": values}))
    assert scaler._transformer.mean_[0] == 2.0
    df = scaler.transform(pd.DataFrame({"x": [3.0]}))
    assert df["x"].tolist() == [1.0]


@pytest.mark.parametrize(
    ("fit_values", "noise", "decoded", "expected"),
    [
        ([0.0, 1.0, 2.0], None, [-0.5, 0.0, 0.3, np.nan], [0.0, 0.0, 0.3, np.nan]),
        ([0.0, 1.0, 2.0], 0.5, [1.9, 2.0, -1.0, 5.0], [0.0, 2.0, 0.0, 5.0]),
        ([-1.0, 1.0, 2.0], None, [-0.5, 0.0, 0.3], [-0.5, 0.0, 0.3]),
    ],
    ids=["floor-zero", "floor-four-noise", "negative-column"],
)
def test_inverse_floor(fit_values, noise, decoded, expected):
    # an identity scaler shows the floor on its own
    scaler = make(noise=noise, with_mean=False, with_std=False)
    scaler.fit(pd.DataFrame({"x": fit_values}))
    values = scaler.inverse_transform(pd.DataFrame({"x": decoded}))["x"]
    np.testing.assert_allclose(values, np.array(expected, dtype="float32"))


def test_transform_adds_one_draw_per_row():
    scaler = make(noise=0.5).fit(pd.DataFrame({"x": np.arange(20.0)}))
    frame = pd.DataFrame({"x": [1.0, np.nan, 7.0]})
    np.random.seed(5)
    noisy = frame["x"].to_numpy() + np.random.normal(loc=0, scale=0.5, size=3)
    expected = scaler._transformer.transform(noisy.astype("float32").reshape(-1, 1))[:, 0]
    np.random.seed(5)
    np.testing.assert_array_equal(scaler.transform(frame)["x"].to_numpy(), expected)


@pytest.mark.parametrize("noise", [None, 0])
def test_no_noise_draws_nothing(frame, noise):
    np.random.seed(1)
    state = np.random.get_state()[1].copy()
    scaler = make(noise=noise).fit(frame)
    scaler.transform(frame.copy())
    np.testing.assert_array_equal(np.random.get_state()[1], state)


@pytest.mark.parametrize("method", ["transform", "inverse_transform"])
def test_unfitted_errors_pass_through(method):
    with pytest.raises(NotFittedError):
        getattr(make(), method)(pd.DataFrame({"x": [1.0, 2.0]}))


@pytest.mark.parametrize("bad", [None, 1, b"x"])
def test_name_must_be_str(bad, incorrect_type):
    with pytest.raises(TypeError, match=incorrect_type("name", "str", type(bad).__name__)):
        StandardScaler(bad)


def test_repr_and_from_meta():
    scaler = StandardScaler.from_meta(Float("price"))
    assert scaler.name == "price"
    assert repr(scaler) == (
        f'StandardScaler(name="price", with_mean=True, with_std="True", '
        f"noise={StandardScalerTransformerConfig().noise})"
    )

    class Mine(StandardScaler):
        pass

    config = StandardScalerTransformerConfig(with_mean=False, with_std=True, noise=0.5)
    mine = Mine.from_meta(Float("x"), config=config)
    assert repr(mine) == 'Mine(name="x", with_mean=False, with_std="True", noise=0.5)'


def test_noise_false_scales_without_the_draw():
    scaler = make(noise=0.5).fit(pd.DataFrame({"x": np.arange(20.0)}))
    frame = pd.DataFrame({"x": [1.0, np.nan, 7.0]})
    state = np.random.get_state()[1].copy()
    out = scaler.transform(frame.copy(), noise=False)["x"].to_numpy()
    np.testing.assert_array_equal(np.random.get_state()[1], state)
    expected = scaler._transformer.transform(frame[["x"]].to_numpy().astype("float32"))[:, 0]
    np.testing.assert_array_equal(out, expected)

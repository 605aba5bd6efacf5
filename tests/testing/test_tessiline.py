import matplotlib

matplotlib.use("Agg")

import io  # noqa: E402
import re  # noqa: E402
import warnings  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from quillane.metadata.factory import MetaExtractor  # noqa: E402
from quillane.model.factory import ModelFactory  # noqa: E402
from quillane.testing.tessiline import ChronelAssessor  # noqa: E402


def long_frame(seed, ids=("a", "b"), n=40):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(
        [
            {"id": e, "t": k, "v": np.sin(k / 3 + i) + rng.normal(0, 0.1), "w": rng.normal(), "c": rng.choice(["p", "q"])}
            for i, e in enumerate(ids)
            for k in range(n)
        ]
    )


class Synth:
    """The four attributes the assessor reads from a trained synthesizer."""

    def __init__(self, df):
        self.id_idx, self.time_idx = "id", "t"
        self.df_meta = MetaExtractor.extract(df)
        values = df.drop(columns=["id", "t"])
        self.df_model_tessiline = type("M", (), {"children": list(ModelFactory()(MetaExtractor.extract(values)).values())})()


@pytest.fixture(autouse=True)
def _close():
    yield
    plt.close("all")


def drawn(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png")
    buf.seek(0)
    px = plt.imread(buf)
    return fig.axes and np.unique(px.reshape(-1, px.shape[-1]), axis=0).shape[0] > 10


@pytest.fixture
def assessor():
    orig, synth = long_frame(0), long_frame(1)
    before = orig.copy(), synth.copy()
    a = ChronelAssessor(Synth(orig), orig, synth)
    pd.testing.assert_frame_equal(orig, before[0])
    pd.testing.assert_frame_equal(synth, before[1])
    return a


def test_assessor_attributes(assessor):
    assert sorted(assessor.identifiers) == ["a", "b"] and assessor.identifiers.name == "id"
    assert assessor.continuous == ["v", "w"] and assessor.categorical == ["c"]
    assert assessor.df_meta.time_index == "t"
    with pytest.raises(TypeError, match="identifiers"):
        ChronelAssessor(Synth(long_frame(0)), long_frame(0), long_frame(1), identifiers=("a",))


def test_show_series_and_auto_associations(assessor):
    assessor.show_series(figsize=(12, 4))
    assert tuple(plt.gcf().get_size_inches()) == (12, 4) and drawn(plt.gcf())
    assessor.show_auto_associations(max_diff=6)
    fig = plt.gcf()
    assert fig._suptitle.get_text() == "Autocorrelation"
    assert tuple(fig.get_size_inches()) == (20, 19)
    assert [a.get_title() for a in fig.axes if a.get_title() in ("v", "w")] == ["v", "w"]
    assert drawn(fig)
    with pytest.raises(ValueError, match="^The provided column 'c' is not a continuous column.$"):
        assessor.show_auto_associations(["c"])


def numpy_loop(x, y, window=20, lags=100, num_samples=50):
    lags = min(lags, len(x) - window - 1)
    smallest = len(x) - lags - window
    offsets = np.array([np.random.randint(0, m, num_samples) for m in range(smallest, smallest + lags)][::-1])
    corr = [
        [np.corrcoef(np.stack([x[o + lag : o + lag + window], y[o : o + window]], axis=0))[0, 1]
         for lag, o in enumerate(offsets[:, n])]
        for n in range(num_samples)
    ]
    return np.nanmean(np.array(corr), axis=0)


@pytest.mark.parametrize("n, window, lags", [(60, 5, 30), (7, 5, 3), (200, 20, 100)])
def test_scaled_correlation_equals_numpy_loop(n, window, lags):
    rng = np.random.default_rng(3)
    x, y = rng.normal(size=n), rng.normal(size=n)
    np.random.seed(7)
    expected = numpy_loop(x, y, window, lags)
    np.random.seed(7)
    got = ChronelAssessor.scaled_correlation(x, y, window, lags)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)


def test_scaled_correlation_edges():
    x = np.sin(np.arange(50) / 4)
    assert ChronelAssessor.scaled_correlation(x, x, window=5, lags=10)[0] == pytest.approx(1.0)
    assert ChronelAssessor.scaled_correlation(x[:6], x[:6], window=5).size == 0
    # a shorter y bounds the start points instead of failing at random
    out = ChronelAssessor.scaled_correlation(x, x[:30], window=5, lags=40)
    assert out.size == 24


def test_scaled_correlation_keeps_numpy_warnings():
    with pytest.warns(RuntimeWarning) as record:
        out = ChronelAssessor.scaled_correlation(np.ones(30), np.ones(30), window=5, lags=3)
    assert np.isnan(out).all()
    assert {"invalid value encountered in divide", "Mean of empty slice"} <= {
        str(w.message) for w in record
    }
    # Half constant: some windows are NaN, no lag is empty; NumPy's errstate still governs.
    half = np.r_[np.ones(15), np.arange(15.0)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with np.errstate(invalid="ignore"):
            assert np.isfinite(ChronelAssessor.scaled_correlation(half, half, window=5, lags=3)).all()
        with pytest.raises(RuntimeWarning, match="invalid value encountered in divide"):
            ChronelAssessor.scaled_correlation(half, half, window=5, lags=3)


def test_auto_associations_leave_out_entities_too_short():
    # "s" has 6 steps: with window 5 no lag can be correlated (it needs window + 2)
    orig = pd.concat([long_frame(0), long_frame(2, ids=("s",), n=6)], ignore_index=True)
    synth = pd.concat([long_frame(1), long_frame(3, ids=("s",), n=40)], ignore_index=True)
    a = ChronelAssessor(Synth(orig), orig, synth, identifiers=["a", "s", "b"])
    msg = ("The entities ['s'] have fewer than 7 steps (window + 2) in the original or the "
           "synthetic frame and are left out of the auto-associations.")
    with pytest.warns(UserWarning, match=re.escape(msg)):
        a.show_auto_associations(["v"], max_diff=4, window=5)
    fig = plt.gcf()
    assert {ax.get_title() for ax in fig.axes} >= {"v", "a", "b"} and drawn(fig)
    assert "s" not in {ax.get_title() for ax in fig.axes}
    with pytest.raises(ValueError, match=re.escape(
            "No entity has at least 42 steps (window + 2) in both frames; got window=40, "
            "give a smaller window.")):
        a.show_auto_associations(["v"], window=40)

import math
import re
import warnings
from unittest import mock

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("quillane.complex.plexar")

import tensorflow as tf  # noqa: E402

from quillane import MetaExtractor, PlexarSynthesizer  # noqa: E402
from quillane.config import PlexarConfig  # noqa: E402
from quillane.insight import latent  # noqa: E402
from quillane.insight.latent import (  # noqa: E402
    dataset_quality_by_chunk,
    dataset_quality_by_chunk_old,
    density,
    get_data_quality,
    get_latent_space,
    latent_dimension_usage,
    latent_kl_difference,
    total_latent_space_usage,
)

ROWS = 300
DIMS = 4


def table(n=ROWS, seed=2):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    return pd.DataFrame({"x": x, "c": np.where(x > 0, "hi", rng.choice(["a", "b"], n)),
                         "y": rng.gamma(2.0, size=n) + x})


@pytest.fixture(scope="module")
def trained():
    tf.random.set_seed(4)
    np.random.seed(4)
    df = table()
    config = PlexarConfig(capacity=16, num_layers=1, latent_size=DIMS, batch_size=16)
    synth = PlexarSynthesizer(MetaExtractor.extract(df), config=config)
    synth.learn(df, num_iterations=50, verbose=0)
    return synth, df


def latent_frame(means, sds):
    """A latent frame from per-dimension columns of means and standard deviations."""
    means, sds = np.asarray(means, float), np.asarray(sds, float)
    k = means.shape[1]
    return pd.DataFrame(np.hstack([means, sds]),
                        columns=[f"m_{i}" for i in range(k)] + [f"s_{i}" for i in range(k)])


class Encoded:
    """Stands for a trained synthesizer whose encoding of any data is a given latent frame."""

    def __init__(self, frame):
        self.frame = frame
        self.learnt = []

    def _encode(self, df_encode):
        return self.frame

    def learn(self, df_train, num_iterations=None, **kwargs):
        self.learnt.append((df_train, num_iterations, kwargs))


@pytest.mark.parametrize(
    ("x", "m", "v", "expected"),
    [
        (0.0, 0.0, 1.0, (2 * math.pi) ** -0.5),
        (1.0, 0.0, 1.0, (2 * math.pi) ** -0.5 * math.exp(-1)),
        (0.0, np.array([0.0, 0.0]), np.array([1.0, 1.0]), 2 * (2 * math.pi) ** -0.5),
        (np.array([0.0, 1.0]), 0.5, np.array([[0.25], [4.0]]),
         sum((2 * math.pi * v) ** -0.5 * math.exp(-((x - 0.5) ** 2) / v) for x in (0, 1) for v in (0.25, 4))),
        (0.0, np.array([0.0, 1.0]), np.array([0.0, 1.0]), math.nan),
    ],
    ids=["peak", "exponent-over-v", "two-rows", "broadcast", "zero-variance"],
)
def test_density(x, m, v, expected):
    result = density(x, m, v)
    assert result == pytest.approx(expected, rel=1e-15, nan_ok=True)


class TestUsage:
    def test_tables_of_a_trained_synthesizer(self, trained):
        synth, df = trained
        df_latent = synth._encode(df)
        means = df_latent[[f"m_{i}" for i in range(DIMS)]]
        sds = df_latent[[f"s_{i}" for i in range(DIMS)]]
        for usage_type, scores in [("mean", means.std().round(3).to_numpy()),
                                   ("stddev", 1.0 - (sds ** 2).mean().round(3).to_numpy())]:
            usage = latent_dimension_usage(df_latent, usage_type=usage_type)
            assert usage.columns.tolist() == ["dimension", "usage", "rank"]
            assert usage["rank"].tolist() == list(range(DIMS)) == sorted(usage["dimension"])
            assert usage["usage"].is_monotonic_increasing
            np.testing.assert_array_equal(usage.sort_values("dimension")["usage"], scores)
        assert total_latent_space_usage(df_latent) == round(float(means.std().round(3).sum()), 3)

    @pytest.mark.parametrize(
        ("frame", "usage_type", "expected"),
        [
            (latent_frame(np.full((5, 2), 0.3), np.ones((5, 2))), "mean", [0.0, 0.0]),
            (latent_frame(np.zeros((5, 2)), np.ones((5, 2))), "stddev", [0.0, 0.0]),
            (latent_frame(np.zeros((5, 2)), np.zeros((5, 2))), "stddev", [1.0, 1.0]),
            (latent_frame(np.zeros((5, 1)), np.full((5, 1), math.sqrt(0.0996))), "stddev", [1.0 - 0.1]),
            (latent_frame([[0.0, 1.0]], [[1.0, 1.0]]), "mean", [math.nan, math.nan]),
        ],
        ids=["constant-means", "unit-deviations", "zero-deviations", "rounded-first", "one-row"],
    )
    def test_edge_values(self, frame, usage_type, expected):
        usage = latent_dimension_usage(frame, usage_type)["usage"].tolist()
        np.testing.assert_array_equal(usage, expected)

    def test_total_is_rounded_after_summing(self):
        sds = np.sqrt(np.tile([0.899, 0.798, 0.697], (4, 1)))
        assert total_latent_space_usage(latent_frame(np.zeros((4, 3)), sds), "stddev") == 0.606

    @pytest.mark.parametrize("usage_type", ["Mean", "std"])
    def test_unknown_usage_type(self, usage_type):
        frame = latent_frame(np.zeros((3, 1)), np.ones((3, 1)))
        for fn in (latent_dimension_usage, total_latent_space_usage):
            with pytest.raises(ValueError, match="^$"):
                fn(frame, usage_type)

    def test_usage_type_must_be_str(self, incorrect_type):
        frame = latent_frame(np.zeros((3, 1)), np.ones((3, 1)))
        for fn in (latent_dimension_usage, total_latent_space_usage):
            with pytest.raises(TypeError, match=incorrect_type("usage_type", "str", "NoneType")):
                fn(frame, None)


class TestLatentKlDifference:
    def original(self, n=400, k=4):
        rng = np.random.default_rng(7)
        spread = np.array([0.2, 1.5, 0.6, 1.0])[:k]  # usage order: 0 < 2 < 3 < 1
        return latent_frame(rng.normal(size=(n, k)) * spread, np.full((n, k), 0.8))

    def test_same_encoding_gives_zero(self):
        orig = self.original()
        assert latent_kl_difference(Encoded(orig), orig, None, num_dims=40) == 0.0

    @pytest.mark.parametrize(("num_dims", "changes"), [(1, False), (3, False), (4, True), (0, True),
                                                       (-3, False)])
    def test_most_used_dimensions_are_chosen(self, num_dims, changes):
        orig = self.original()
        moved = orig.copy()
        moved["m_0"] += 1.0  # the least-used dimension
        result = latent_kl_difference(Encoded(moved), orig, None, num_dims)
        assert (result > 0.01) if changes else result == 0.0

    def test_equals_the_formula(self):
        orig = self.original()
        new = latent_frame(orig.filter(like="m_").to_numpy() + 0.3, orig.filter(like="s_").to_numpy() * 1.2)
        grid = -5 + 0.02 * np.arange(500)

        def mixture(frame, d):
            m, v = frame[f"m_{d}"].to_numpy(), frame[f"s_{d}"].to_numpy() ** 2
            return np.array([((2 * np.pi * v) ** -0.5 * np.exp(-((x - m) ** 2) / v)).sum() for x in grid]) / len(m)

        expected = sum(0.02 * np.sum(mixture(new, d) * np.log(mixture(new, d) / mixture(orig, d))) for d in (1, 3))
        assert latent_kl_difference(Encoded(new), orig, None, 2) == pytest.approx(expected, rel=1e-12)

    def test_empty_densities_warn_as_the_arrays_would(self):
        orig = latent_frame(np.zeros((3, 1)), np.full((3, 1), 0.01))
        new = latent_frame(np.full((3, 1), 4.0), np.full((3, 1), 0.01))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert math.isnan(latent_kl_difference(Encoded(new), orig, None))
        assert {"invalid value encountered in divide", "divide by zero encountered in divide"} <= {
            str(w.message) for w in caught}

    def test_errors(self, incorrect_type):
        orig = self.original()
        for bad in (True, 3.0):
            with pytest.raises(TypeError, match=incorrect_type("num_dims", "int", type(bad).__name__)):
                latent_kl_difference(Encoded(orig), orig, None, bad)
        with pytest.raises(KeyError):
            latent_kl_difference(Encoded(orig[["m_0", "m_1", "s_0", "s_1"]]), orig, None)

    def test_trained_synthesizer(self, trained):
        synth, df = trained
        df_latent = synth._encode(df)
        assert math.isfinite(latent_kl_difference(synth, df_latent, df.iloc[:150]))


class TestQualityByChunk:
    def test_trained_synthesizer_is_not_trained_further(self, trained):
        synth, df = trained
        reports = []
        with mock.patch.object(PlexarSynthesizer, "learn", side_effect=AssertionError("trained")):
            result = dataset_quality_by_chunk(df, 3, synth=synth, progress_callback=reports.append)
        assert reports == [0, 50, 66, 83, 100]
        assert result.index.tolist() == [100, 200, 300] and result.index.name == "num_rows"
        assert result.columns.tolist() == ["quality"] and np.isfinite(result["quality"]).all()
        # The whole frame scores near 0: only the transformer's jitter tells its encodings apart.
        assert abs(result.loc[300, "quality"]) < 1e-4 < result.loc[100, "quality"]

    def test_rows_beyond_the_last_chunk_are_unused(self):
        df = table(10)
        orig = latent_frame(np.random.default_rng(1).normal(size=(10, 2)), np.ones((10, 2)))
        seen = []
        with mock.patch.object(latent, "latent_kl_difference",
                               side_effect=lambda **kw: seen.append(kw["new_data"].index.tolist()) or 0.5):
            result = dataset_quality_by_chunk(df, 3, synth=Encoded(orig))
        assert seen == [[0, 1, 2], [0, 1, 2, 3, 4, 5], [0, 1, 2, 3, 4, 5, 6, 7, 8]]
        assert result.index.tolist() == [3, 6, 9] and result["quality"].tolist() == [0.5] * 3

    def test_old_variant_trains_chunk_by_chunk(self):
        df = table(10)
        rng = np.random.default_rng(3)
        orig = latent_frame(rng.normal(size=(10, 3)) * [0.05, 0.5, 1.0], np.ones((10, 3)))
        synth = Encoded(orig)
        reports = []
        result = dataset_quality_by_chunk_old(df, 3, synth, reports.append)
        assert reports == [0, 5, 33, 66, 100]
        assert [(t.index.tolist(), n) for t, n, _ in synth.learnt] == [
            ([0, 1, 2], None), ([3, 4, 5], None), ([6, 7, 8], None)]
        usage = latent_dimension_usage(orig)["usage"]
        assert result["quality"].tolist() == [usage[usage > 0.1].sum()] * 3

    @pytest.mark.parametrize("fn", [dataset_quality_by_chunk, dataset_quality_by_chunk_old])
    def test_chunk_count_errors(self, fn, incorrect_type):
        df = table(10)
        synth = Encoded(latent_frame(np.zeros((10, 1)), np.ones((10, 1))))
        reports = []
        for bad, name in ((True, "bool"), (np.int64(3), "numpy.int64"), (10.0, "float"), (None, "NoneType")):
            with pytest.raises(TypeError, match=incorrect_type("n", "int", name)):
                fn(df, bad, synth, reports.append)
        with pytest.raises(ValueError, match=re.escape("frame of 10 rows into n=11 chunks")):
            fn(df, 11, synth, reports.append)
        assert reports == [] and synth.learnt == []
        with pytest.raises(ZeroDivisionError):
            fn(df, 0, synth, reports.append)
        start = fn(df, -2, synth)
        assert start.shape == (0, 0) and start.index.name == "num_rows" and start.index.dtype == "int64"

    def test_new_synthesizer_is_trained_on_the_whole_frame(self):
        df = table(12)
        made = Encoded(latent_frame(np.zeros((12, 1)), np.ones((12, 1))))
        with mock.patch.object(latent, "PlexarSynthesizer", return_value=made) as cls:
            dataset_quality_by_chunk(df, 2)
        assert isinstance(cls.call_args.kwargs["df_meta"], type(MetaExtractor.extract(df)))
        assert [(t.shape, n) for t, n, _ in made.learnt] == [(df.shape, None)]


def test_get_data_quality():
    old, new = table(5), table(7, seed=9)
    frame = latent_frame(np.random.default_rng(0).normal(size=(12, 2)), np.ones((12, 2)))
    synth = Encoded(frame)
    with mock.patch.object(Encoded, "_encode", autospec=True, return_value=frame) as encode:
        assert get_data_quality(synth, old, new, verbose=0) == total_latent_space_usage(frame)
        assert encode.call_args.kwargs["df_encode"].index.tolist() == [*range(5), *range(7)]
        get_data_quality(synth, None, new)
        assert encode.call_args.kwargs["df_encode"].equals(new)
    assert [(t is new, n, kw) for t, n, kw in synth.learnt] == [(True, None, {"verbose": 0}), (True, None, {})]
    with pytest.raises(TypeError):
        get_data_quality(synth, old, new, num_iterations=5)
    assert len(synth.learnt) == 2


def test_get_latent_space():
    df = table(20)
    made = Encoded(latent_frame(np.zeros((20, 1)), np.ones((20, 1))))
    with mock.patch.object(latent, "PlexarSynthesizer", return_value=made) as cls:
        assert get_latent_space(df, num_iterations=None) is made.frame
    assert list(cls.call_args.kwargs) == ["df_meta"] and not cls.call_args.args
    assert [(t is df, n) for t, n, _ in made.learnt] == [(True, None)]

import contextlib
import itertools
import io
import logging
import re

import numpy as np
import pandas as pd
import pytest

from quillane import MetaExtractor, ModelFactory
from quillane.privacy import Sanitizer

LOGGER = "quillane.privacy.sanitizer"


def real():
    return pd.DataFrame(
        {"x": [0.5, 3.5, 6.5, np.nan, 9.5], "c": ["a", "b", "a", "b", None], "n": [1, 2, 3, 4, 5]}
    )


def crafted():
    """Copies of real rows (one with a gap), rows moved beyond one bin, and a new category."""
    orig = real()
    moved = orig.iloc[[0, 1]].assign(x=lambda d: d.x + 1.5)
    new = orig.iloc[[2]].assign(c="z")
    synth = pd.concat([orig.iloc[[0, 3, 4]], moved, new, orig.iloc[[1]]], ignore_index=True)
    return synth, orig, [False, False, False, True, True, True, False]


DISTANCES = {"x": 1.0, "c": None}


class TestFindUnique:
    def test_copies_are_marked(self):
        synth, orig, expected = crafted()
        before = synth.copy()
        assert Sanitizer.find_unique(synth, orig, DISTANCES) == expected
        pd.testing.assert_frame_equal(synth, before)
        # Within one bin counts as a copy.
        near = synth.assign(x=synth["x"] + 0.1)
        assert Sanitizer.find_unique(near, orig, DISTANCES) == expected

    def test_pairs_found_in_different_rows_drop_a_row(self):
        orig = pd.DataFrame({"a": [1, 1, 0], "b": [2, 0, 2], "c": [0, 3, 3]})
        synth = pd.DataFrame({"a": [1, 1], "b": [2, 2], "c": [3, 9]})
        distances = {"a": None, "b": None, "c": None}
        assert Sanitizer.find_unique(synth, orig, distances, 2) == [False, True]
        assert Sanitizer.find_unique(synth, orig, distances) == [True, True]
        assert Sanitizer.find_unique(synth, orig, distances, 3) == [True, True]

    def test_too_many_columns(self):
        synth, orig, _ = crafted()
        msg = "Given n_cols can't be larger than the number of learned columns (2), given 3"
        with pytest.raises(ValueError, match=re.escape(msg)):
            Sanitizer.find_unique(synth, orig, DISTANCES, n_col_intersect=3)

    def test_categorical_combinations(self, caplog):
        synth, orig, _ = crafted()
        caplog.set_level(logging.DEBUG, logger=LOGGER)
        mask = Sanitizer.find_unique(synth, orig, DISTANCES, 1, skip_categorical=True)
        # Only "x" decides: the new category alone no longer keeps its row.
        assert mask == [False, False, False, True, True, False, False]
        assert "1/2 columns are categorical or have few unique values. For given 'n_cols=1' " \
               "there may be strong overlap between original and synthetic data-sets" in caplog.text
        assert "Skipping combination ('c',) as it only contains categorical values" in caplog.text
        assert Sanitizer.find_unique(synth, orig, DISTANCES, 1)[5] is True
        assert Sanitizer.find_unique(synth, orig, {"c": None}, skip_categorical=True) == [False] * 7

    @pytest.mark.parametrize("n_cols", [12, 11])
    def test_many_columns_of_many_values(self, n_cols):
        # Keys over more combinations than 64 bits hold: renumbered on the way.
        rng = np.random.default_rng(3)
        columns = [f"v{j}" for j in range(12)]
        orig = pd.DataFrame(rng.integers(0, 10**6, (60, 12)), columns=columns)
        fresh = pd.DataFrame(rng.integers(0, 10**6, (20, 12)), columns=columns)
        near = orig.iloc[:10].assign(v11=orig["v11"].iloc[10:20].to_numpy())
        synth = pd.concat([orig.sample(20, random_state=0), fresh, near], ignore_index=True)
        expected = [False] * len(synth)
        for combo in itertools.combinations(columns, n_cols):
            seen = set(orig[list(combo)].itertuples(index=False, name=None))
            for i, row in enumerate(synth[list(combo)].itertuples(index=False, name=None)):
                expected[i] = expected[i] or row not in seen
        assert Sanitizer.find_unique(synth, orig, dict.fromkeys(columns), n_cols) == expected
        assert expected[:20] == [False] * 20 and all(expected[20:])

    def test_duplicates_and_empty_frames(self):
        synth, orig, expected = crafted()
        doubled = pd.concat([orig, orig])
        assert Sanitizer.find_unique(pd.concat([synth, synth]), doubled, DISTANCES) == expected * 2
        assert Sanitizer.find_unique(synth.iloc[:0], orig, DISTANCES) == []

    def test_argument_types(self, incorrect_type):
        synth, orig, _ = crafted()
        with pytest.raises(TypeError, match=incorrect_type("distances", "dict", "list")):
            Sanitizer.find_unique(synth, orig, list(DISTANCES))
        with pytest.raises(TypeError, match=incorrect_type("n_col_intersect", "int", "bool")):
            Sanitizer.find_unique(synth, orig, DISTANCES, True)


class Replay:
    """A stand-in synthesizer: each call returns the next frame (or a copy of the real rows)."""

    def __init__(self, df, frames):
        self.df_meta = MetaExtractor.extract(df)
        self._df_model = ModelFactory()(self.df_meta)
        self.frames = list(frames)
        self.requests = []

    def synthesize(self, num_rows, produce_nans=True, progress_callback=None):
        self.requests.append(num_rows)
        if progress_callback is not None:
            progress_callback(50)
        return self.frames.pop(0)(num_rows)


def population(n=200, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"x": rng.normal(0, 1, n), "c": rng.choice(["a", "b"], n)})


def unique_rows(n, seed=1):
    return population(n, seed).assign(x=lambda d: d.x + 100)


class TestSynthesize:
    def test_construction(self):
        df = population()
        sanitizer = Sanitizer(Replay(df, []), df)
        assert (sanitizer.distance_step, sanitizer.float_decimal, sanitizer.oversynthesis_ratio,
                sanitizer.max_synthesis_attempts) == (0.001, 5, 1.1, 3)
        assert list(sanitizer.distances) == ["x", "c"] and sanitizer.distances["c"] is None
        df.loc[0, "x"] = 1e6
        assert sanitizer.df_orig.loc[0, "x"] != 1e6

    @pytest.mark.parametrize("step", [0, 1, float("nan")])
    def test_step_strictly_inside(self, step):
        df = population()
        with pytest.raises(AssertionError):
            Sanitizer(Replay(df, []), df, distance_step=step)

    def test_regenerates_until_enough_rows(self):
        df = population()

        def half(n):
            return pd.concat([df.iloc[: n - n // 2], unique_rows(n // 2)], ignore_index=True)

        synth = Replay(df, [half, lambda n: unique_rows(n, seed=2)])
        progress = []
        out = Sanitizer(synth, df).synthesize(10, progress_callback=progress.append)
        # Half of 10 kept; 5 missing / 0.5 * 1.1 asked for next.
        assert synth.requests == [10, 11]
        assert progress == [0, 50, 99, 100]
        assert out.index.tolist() == list(range(10))
        assert all(Sanitizer.find_unique(out, df, Sanitizer(synth, df).distances))

    def test_each_further_generation_is_bounded(self):
        df = population(1000)

        def one_in_a_hundred(n):
            return pd.concat([df.iloc[: n - 1], unique_rows(1)], ignore_index=True)

        synth = Replay(df, [one_in_a_hundred] * 4)
        with pytest.raises(ValueError, match=re.escape(
                "After 3 attempts, the number of quillane rows < 'num_rows' as there is an overlap "
                "between synthetic and original data.")):
            Sanitizer(synth, df).synthesize(100)
        assert synth.requests == [100, 1000, 1000, 1000]

    def test_nothing_kept(self):
        df = population()
        progress = []
        synth = Replay(df, [lambda n: df.iloc[:n]])
        with pytest.raises(ValueError, match="All quillane samples are in the original dataset."):
            Sanitizer(synth, df, max_synthesis_attempts=5).synthesize(5, progress_callback=progress.append)
        assert progress == [0, 50, 99]

    def test_argument_types(self, incorrect_type):
        df = population()
        with pytest.raises(TypeError, match=incorrect_type("max_synthesis_attempts", "int", "float")):
            Sanitizer(Replay(df, []), df, max_synthesis_attempts=3.0)
        with pytest.raises(TypeError, match=incorrect_type("distance_step", "float", "str")):
            Sanitizer(Replay(df, []), df, distance_step="0.1")
        with pytest.raises(TypeError, match=incorrect_type("num_rows", "int", "bool")):
            Sanitizer(Replay(df, []), df).synthesize(True)


def test_over_a_trained_synthesizer():
    import tensorflow as tf

    from quillane import PlexarSynthesizer
    from quillane.config import PlexarConfig

    tf.random.set_seed(2)
    np.random.seed(2)
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"x": rng.normal(5.0, 2.0, 80), "c": rng.choice(["a", "b", "c"], 80)})
    synth = PlexarSynthesizer(
        MetaExtractor.extract(df),
        config=PlexarConfig(capacity=16, num_layers=1, latent_size=4, batch_size=16),
    )
    with contextlib.redirect_stdout(io.StringIO()):
        synth.learn(df, num_iterations=50)
    sanitizer = Sanitizer(synth, df)
    progress = []
    out = sanitizer.synthesize(30, progress_callback=progress.append)
    assert out.index.tolist() == list(range(30))
    assert out.columns.tolist() == ["x", "c"]
    assert all(Sanitizer.find_unique(out, df, sanitizer.distances))
    assert progress[0] == 0 and progress[-2:] == [99, 100]

import contextlib
import io

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quillane import MetaExtractor, PlexarSynthesizer
from quillane.config import PlexarConfig


def held_table(n=200, seed=5):
    """y held 9:1, three categories, a number with missing values, integers and an
    identifier column (one value per row, so it is modelled beside the engine)."""
    rng = np.random.default_rng(seed)
    x = rng.uniform(0.0, 100.0, n)
    x[::9] = np.nan
    return pd.DataFrame(
        {
            "y": rng.permutation(np.array(["a"] * (n * 9 // 10) + ["b"] * (n // 10), dtype=object)),
            "c": rng.choice(["p", "q", "r"], n).astype(object),
            "x": x,
            "n": rng.integers(0, 1000, n),
            "id": [f"r{i}" for i in range(n)],
        }
    )


@pytest.fixture(scope="session")
def trained_table():
    """One briefly trained synthesizer and its training frame, shared by the wrappers' tests."""
    tf.random.set_seed(2)
    np.random.seed(2)
    df = held_table()
    config = PlexarConfig(capacity=16, num_layers=1, latent_size=4, batch_size=32)
    synth = PlexarSynthesizer(MetaExtractor.extract(df), config=config)
    with contextlib.redirect_stdout(io.StringIO()):
        synth.learn(df, num_iterations=100)
    return synth, df


@pytest.fixture(scope="package")
def related_tables():
    """A parent with a unique integer key, a number and a category, and a child whose
    customer_id holds parent keys, 0 to 5 children per parent."""
    rng = np.random.default_rng(7)
    n = 40
    parent = pd.DataFrame(
        {
            "id": np.arange(100, 100 + n),
            "x": rng.normal(size=n),
            "c": rng.choice(["a", "b", "c"], n).astype(object),
        }
    )
    counts = rng.integers(0, 6, n)
    child = pd.DataFrame(
        {
            "customer_id": np.repeat(parent["id"].to_numpy(), counts),
            "y": rng.normal(size=int(counts.sum())),
        }
    )
    return parent, child


@pytest.fixture(scope="package")
def related_config():
    return PlexarConfig(capacity=16, num_layers=1, latent_size=4, batch_size=16)

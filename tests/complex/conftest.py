import numpy as np
import pandas as pd
import pytest

from quillane.config import PlexarConfig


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

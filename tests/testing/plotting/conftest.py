import io

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


@pytest.fixture
def assert_drawn():
    """Render a figure to PNG and check it has axes and more than one colour."""

    def check(fig):
        assert fig.axes
        buf = io.BytesIO()
        fig.savefig(buf, format="png")
        buf.seek(0)
        pixels = plt.imread(buf)
        assert np.unique(pixels.reshape(-1, pixels.shape[-1]), axis=0).shape[0] > 10

    return check

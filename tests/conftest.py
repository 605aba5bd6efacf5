import random
import re

import pytest


def pytest_configure(config):
    random.seed(0)


@pytest.fixture(autouse=True)
def _python_random_seeded():
    # tf_keras draws the seeds of unseeded weight initialisers from Python's own generator, so a
    # test that seeds NumPy and TensorFlow repeats only if this generator is seeded as well.
    random.seed(0)


@pytest.fixture
def incorrect_type():
    """The pattern of the kit's exact-type TypeError for one argument."""

    def pattern(arg, expected, got):
        return re.escape(f"Argument '{arg}' has incorrect type (expected {expected}, got {got})")

    return pattern

import re

import pytest


@pytest.fixture
def incorrect_type():
    """The pattern of the kit's exact-type TypeError for one argument."""

    def pattern(arg, expected, got):
        return re.escape(f"Argument '{arg}' has incorrect type (expected {expected}, got {got})")

    return pattern

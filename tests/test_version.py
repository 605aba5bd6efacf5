from packaging.version import Version

import quillane
from quillane.version import __version__


def test_version_string():
    assert __version__ == "2.31" and type(__version__) is str
    assert quillane.__version__ is __version__
    # Release-number order, not text order.
    assert Version(__version__) > Version("2.8") and __version__ < "2.8"

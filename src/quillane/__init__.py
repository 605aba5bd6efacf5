"""quillane: synthetic tabular data."""
from quillane.version import __version__

__all__ = ["__version__"]

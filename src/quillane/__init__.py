"""quillane: synthetic tabular data."""
from quillane.version import __version__

# Importing the metadata package loads every module that defines metas, so that their classes
# are found by name when a stored dictionary is read back. The model package (SciPy) and the
# synthesizers (TensorFlow) take seconds to load: their names are imported on first use. Any
# import of a module below quillane.model loads that package whole, its column models included.
from quillane.metadata import DataFrameMeta, MetaExtractor
from quillane.metadata.rules import Association

_LAZY = {
    "ChronelDifferenceSynthesizer": "quillane.complex",
    "ChronelSynthesizer": "quillane.complex",
    "DataFrameModel": "quillane.model",
    "EventSynthesizer": "quillane.complex",
    "ModelFactory": "quillane.model",
    "PlexarSynthesizer": "quillane.complex",
}
_SUBPACKAGES = (
    "common", "complex", "config", "insight", "model", "privacy", "testing", "transformer"
)

__all__ = [
    "Association",
    "ChronelDifferenceSynthesizer",
    "ChronelSynthesizer",
    "DataFrameMeta",
    "DataFrameModel",
    "EventSynthesizer",
    "MetaExtractor",
    "ModelFactory",
    "PlexarSynthesizer",
    "__version__",
]


def __getattr__(name):
    import importlib

    if name in _LAZY:
        value = getattr(importlib.import_module(_LAZY[name]), name)
    elif name in _SUBPACKAGES:
        value = importlib.import_module(f"{__name__}.{name}")
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__) | set(_SUBPACKAGES))

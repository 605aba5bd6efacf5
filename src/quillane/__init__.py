"""quillane: synthetic tabular data."""
from quillane.version import __version__

# Importing the metadata and model packages loads every module that defines metas and column
# models, so that their classes are found by name when a stored dictionary is read back.
from quillane.metadata import DataFrameMeta, MetaExtractor
from quillane.metadata.rules import Association
from quillane.model import DataFrameModel, ModelFactory
from quillane.complex import PlexarSynthesizer

__all__ = [
    "Association",
    "DataFrameMeta",
    "DataFrameModel",
    "MetaExtractor",
    "ModelFactory",
    "PlexarSynthesizer",
    "__version__",
]

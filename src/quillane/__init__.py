"""quillane: synthetic tabular data."""
from quillane.version import __version__

# Importing the metadata package loads every module that defines metas, so that the meta
# registry finds their classes when a stored dictionary is read back.
from quillane.metadata import DataFrameMeta, MetaExtractor
from quillane.metadata.rules import Association

__all__ = ["Association", "DataFrameMeta", "MetaExtractor", "__version__"]

# The rules package binds Association before the data-frame meta needs it.
from quillane.metadata import rules
from quillane.metadata.base import (
    Affine,
    Meta,
    Nominal,
    Ordinal,
    Ring,
    Scale,
    ValueMeta,
)
from quillane.metadata.exceptions import (
    ExtractionError,
    MetaNotExtractedError,
    UnknownDateFormatError,
    UnknownIndexMetaError,
    UnsupportedDtypeError,
)
from quillane.metadata.value import *  # noqa: F403
from quillane.metadata.value import __all__ as _value_names
from quillane.metadata.tramolet import DataFrameMeta
from quillane.metadata.factory import MetaExtractor, MetaFactory

__all__ = [
    "Affine",
    "DataFrameMeta",
    "ExtractionError",
    "Meta",
    "MetaExtractor",
    "MetaFactory",
    "MetaNotExtractedError",
    "Nominal",
    "Ordinal",
    "Ring",
    "Scale",
    "UnknownDateFormatError",
    "UnknownIndexMetaError",
    "UnsupportedDtypeError",
    "ValueMeta",
    "rules",
    *_value_names,
]

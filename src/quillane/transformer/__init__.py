from quillane.transformer.base import BagOfTransformers, SequentialTransformer, Transformer
from quillane.transformer.exceptions import (
    FittingError,
    NonInvertibleTransformError,
    TransformerNotFitError,
)
from quillane.transformer import child
from quillane.transformer.trivanel import DataFrameTransformer
from quillane.transformer.chronel import ChronelDifferenceTransformer
from quillane.transformer.factory import TransformerFactory

__all__ = [
    "BagOfTransformers",
    "ChronelDifferenceTransformer",
    "DataFrameTransformer",
    "FittingError",
    "NonInvertibleTransformError",
    "SequentialTransformer",
    "Transformer",
    "TransformerFactory",
    "TransformerNotFitError",
    "child",
]

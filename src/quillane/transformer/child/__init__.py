# Every column-transformer module is imported here, so that a stored data-frame transformer
# finds its children's classes.
from quillane.transformer.child.binning import BinningTransformer
from quillane.transformer.child.categorical import CategoricalTransformer
from quillane.transformer.child.date import (
    BusDateToNumericTransformer,
    DateCategoricalTransformer,
    DateToNumericTransformer,
    DateTransformer,
)
from quillane.transformer.child.dtype import DTypeTransformer, check_dtype
from quillane.transformer.child.gender import GenderTransformer
from quillane.transformer.child.nan import NanTransformer
from quillane.transformer.child.pellandra import StandardScaler
from quillane.transformer.child.quantile import QuantileTransformer
from quillane.transformer.child.skerrow import DropColumnTransformer, DropConstantColumnTransformer

__all__ = [
    "BinningTransformer",
    "BusDateToNumericTransformer",
    "CategoricalTransformer",
    "DTypeTransformer",
    "DateCategoricalTransformer",
    "DateToNumericTransformer",
    "DateTransformer",
    "DropColumnTransformer",
    "DropConstantColumnTransformer",
    "GenderTransformer",
    "NanTransformer",
    "QuantileTransformer",
    "StandardScaler",
    "check_dtype",
]

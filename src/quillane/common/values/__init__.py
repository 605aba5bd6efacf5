"""Value layers: the network layers through which an engine sees the columns of a frame."""
from quillane.common.values.value import Value
from quillane.common.values.categorical import CategoricalValue
from quillane.common.values.continuous import ContinuousValue
from quillane.common.values.date import DateValue
from quillane.common.values.ostravine import DataFrameValue
from quillane.common.values.fallomere import DecomposedContinuousValue
from quillane.common.values.factory import ValueExtractor

__all__ = [
    "CategoricalValue",
    "ContinuousValue",
    "DataFrameValue",
    "DateValue",
    "DecomposedContinuousValue",
    "Value",
    "ValueExtractor",
]

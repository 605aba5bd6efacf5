# Every column-model module is imported here, so that models are found by class name when a
# stored dictionary is read back.
from quillane.model.models.enumeration import Enumeration
from quillane.model.models.histogram import DeepCategorical, Histogram
from quillane.model.models.kde import KernelDensityEstimate
from quillane.model.models.string import FormattedStringModel, SequentialFormattedString

__all__ = [
    "DeepCategorical",
    "Enumeration",
    "FormattedStringModel",
    "Histogram",
    "KernelDensityEstimate",
    "SequentialFormattedString",
]

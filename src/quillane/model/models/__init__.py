# Every column-model module is imported here, so that models are found by class name when a
# stored dictionary is read back.
from quillane.model.models.enumeration import Enumeration
from quillane.model.models.histogram import DeepCategorical, Histogram
from quillane.model.models.kde import KernelDensityEstimate
from quillane.model.models.string import FormattedStringModel, SequentialFormattedString
from quillane.model.models.person import CountryModel, GenderModel, PersonModel
from quillane.model.models.postcode import PostcodeModel
from quillane.model.models.address import AddressModel
from quillane.model.models.bank import BankModel

__all__ = [
    "AddressModel",
    "BankModel",
    "CountryModel",
    "DeepCategorical",
    "Enumeration",
    "FormattedStringModel",
    "GenderModel",
    "Histogram",
    "KernelDensityEstimate",
    "PersonModel",
    "PostcodeModel",
    "SequentialFormattedString",
]

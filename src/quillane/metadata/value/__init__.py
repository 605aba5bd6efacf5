from quillane.metadata.value.annotations import Address, Bank, Person
from quillane.metadata.value.bool import Bool, IntegerBool
from quillane.metadata.value.categorical import FormattedString, GroupedString, String
from quillane.metadata.value.company import Company
from quillane.metadata.value.continuous import Float, Integer
from quillane.metadata.value.datetime import BusDateTime, DateTime, TimeDelta, TimeDeltaDay
from quillane.metadata.value.ordinal import OrderedString
from quillane.metadata.value.pellimor import JSON

__all__ = [
    "Address",
    "Bank",
    "Bool",
    "BusDateTime",
    "Company",
    "DateTime",
    "Float",
    "FormattedString",
    "GroupedString",
    "Integer",
    "IntegerBool",
    "JSON",
    "OrderedString",
    "Person",
    "String",
    "TimeDelta",
    "TimeDeltaDay",
]

from quillane.metadata.value.annotations import Address, Bank, Person
from quillane.metadata.value.bool import Bool, IntegerBool
from quillane.metadata.value.categorical import FormattedString, GroupedString, String
from quillane.metadata.value.continuous import Float, Integer
from quillane.metadata.value.datetime import BusDateTime, DateTime, TimeDelta, TimeDeltaDay
from quillane.metadata.value.ordinal import OrderedString

__all__ = [
    "Address",
    "Bank",
    "Bool",
    "BusDateTime",
    "DateTime",
    "Float",
    "FormattedString",
    "GroupedString",
    "Integer",
    "IntegerBool",
    "OrderedString",
    "Person",
    "String",
    "TimeDelta",
    "TimeDeltaDay",
]

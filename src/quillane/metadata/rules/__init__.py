# Association first: the data-frame meta needs it while the metadata package loads. The other
# rule modules reach the data-frame meta, the value metas and the models only at call time.
from quillane.metadata.rules.association import Association
from quillane.metadata.rules.base import GenericRule
from quillane.metadata.rules.exceptions import GenerationError, InvalidMarginal
from quillane.metadata.rules.node import (
    AllColumns,
    Column,
    RuleNode,
    TableColumn,
    UnhappyFlowNode,
    Value,
)
from quillane.metadata.rules.function import (
    Concatenate,
    DateDifference,
    Div,
    Function,
    IsDate,
    Left,
    Length,
    Lower,
    Minus,
    Operation,
    Prod,
    Right,
    Substring,
    Sum,
    Upper,
)
from quillane.metadata.rules.expression import Expression
from quillane.metadata.rules.logic import And, IsNull, LogicComparator, LogicOperator, Negate, Not, Or
from quillane.metadata.rules.comparator import (
    Comparator,
    ComparatorOneToMany,
    ComparatorOneToOne,
    Equals,
    GreaterThan,
    IsIn,
    LowerThan,
    ValueRange,
)
from quillane.metadata.rules.helpers import is_consistent_rule
from quillane.metadata.rules.case import CaseWhen
from quillane.metadata.rules.parse import parse_date_interval, parse_float_interval
from quillane.metadata.rules.marginals import Marginals, TrueRule
from quillane.metadata.rules.dremmoth import NanAsValidCategory

__all__ = [
    "AllColumns",
    "And",
    "Association",
    "CaseWhen",
    "Column",
    "Comparator",
    "ComparatorOneToMany",
    "ComparatorOneToOne",
    "Concatenate",
    "DateDifference",
    "Div",
    "Equals",
    "Expression",
    "Function",
    "GenerationError",
    "GenericRule",
    "GreaterThan",
    "InvalidMarginal",
    "IsDate",
    "IsIn",
    "IsNull",
    "Left",
    "Length",
    "LogicComparator",
    "LogicOperator",
    "Lower",
    "LowerThan",
    "Marginals",
    "Minus",
    "NanAsValidCategory",
    "Negate",
    "Not",
    "Operation",
    "Or",
    "Prod",
    "Right",
    "RuleNode",
    "Substring",
    "Sum",
    "TableColumn",
    "TrueRule",
    "UnhappyFlowNode",
    "Upper",
    "Value",
    "ValueRange",
    "is_consistent_rule",
    "parse_date_interval",
    "parse_float_interval",
]

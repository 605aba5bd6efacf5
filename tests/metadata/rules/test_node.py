import math
import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import BusDateTime, DataFrameMeta, Integer
from quillane.metadata.rules import (
    AllColumns,
    Column,
    GenericRule,
    RuleNode,
    TableColumn,
    UnhappyFlowNode,
    Value,
    ValueRange,
)
from quillane.metadata.rules import node


@pytest.mark.parametrize(
    ("leaf", "pd_text", "sql_text", "shown"),
    [
        (Column("age", meta=Integer("age")), "df['age']", "age", "Column(column_name='age')"),
        (Column("it's", meta=Integer("it's")), r"df['it\'s']", "[it's]", "Column(column_name='it's')"),
        (Column("a]b", meta=Integer("a]b")), "df['a]b']", "[a]]b]", "Column(column_name='a]b')"),
        (Column("9lives", meta=Integer("x")), "df['9lives']", "[9lives]", "Column(column_name='9lives')"),
        (
            TableColumn("amount", "orders"),
            "df['orders.amount']",
            "orders.amount",
            "TableColumn(table_name='orders', column_name='amount')",
        ),
        (
            TableColumn("amount", ""),
            "df[[c for c in df.columns if c.endswith('amount')][0]]",
            "amount",
            "TableColumn(table_name='', column_name='amount')",
        ),
        (
            TableColumn("my amount"),
            "df[[c for c in df.columns if c.endswith('my amount')][0]]",
            "[my amount]",
            "TableColumn(column_name='my amount')",
        ),
        (AllColumns(), "df[[c for c in df.columns if c.startswith('')]]", "*", "AllColumns()"),
        (AllColumns(""), "df[[c for c in df.columns if c.startswith('')]]", "*", "AllColumns()"),
        (
            AllColumns("orders"),
            "df[[c for c in df.columns if c.startswith('orders')]]",
            "[orders].*",
            "AllColumns(table_name='orders')",
        ),
        (Value(None), "None", "NULL", "Value(value=None)"),
        (Value(True), "True", "True", "Value(value=True)"),
        (Value(10), "10", "10", "Value(value=10)"),
        (Value(10.0), "10.0", "10.0", "Value(value=10.0)"),
        (Value(1e16), "1e+16", "1e+16", "Value(value=1e+16)"),
        (Value(1e-05), "1e-05", "1e-05", "Value(value=1e-05)"),
        (Value(np.float64(2.5)), "2.5", "2.5", "Value(value=2.5)"),
        (Value(float("nan")), "nan", "nan", "Value(value=nan)"),
        (Value(float("-inf")), "-inf", "-inf", "Value(value=-inf)"),
        (Value("10"), "'10'", "'10'", "Value(value='10')"),
        (Value("it's"), r"'it\'s'", "'it''s'", "Value(value='it's')"),
        (Value("a\\b\nc"), r"'a\\b\nc'", "'a\\b\nc'", "Value(value='a\\b\nc')"),
        (UnhappyFlowNode(), "'N/A'", "'N/A'", "UnhappyFlowNode()"),
    ],
)
def test_renderings(leaf, pd_text, sql_text, shown):
    assert (leaf.to_pd_str("df"), leaf.to_sql_str(), repr(leaf)) == (pd_text, sql_text, shown)
    assert leaf.get_children() == [leaf] and leaf.get_children()[0] is leaf


def test_timestamp_literal():
    v = Value(pd.Timestamp("2020-01-01"))
    assert (v.to_pd_str(df_name="df"), repr(v)) == (
        "pd.to_datetime('2020-01-01 00:00:00')",
        "Value(value=2020-01-01 00:00:00)",
    )
    with pytest.raises(NotImplementedError, match="Timestamp rule values not yet implemented for SQL"):
        v.to_sql_str()


def test_subclassed_literals_render_through_their_base_types():
    class Sneaky(float):
        def __repr__(self):
            return "__import__('os')"

        __str__ = __repr__

    class Text(str):
        def __str__(self):
            return "__import__('os')"

    assert (Value(Sneaky(1.5)).to_pd_str("df"), Value(Text("ab")).to_pd_str("df")) == ("1.5", "'ab'")


@pytest.mark.parametrize("bad", [np.int64(1), [1], pd.Timestamp("2020").to_pydatetime().date()])
def test_value_types(bad):
    msg = f"Wrong value type, given {bad} type {type(bad)}"
    with pytest.raises(TypeError, match=re.escape(msg)):
        Value(bad)


class TestColumn:
    def test_meta_lookup(self, frame_meta):
        col = Column("a")
        with pytest.raises(ValueError, match="Meta is not set"):
            col.to_pd_str("df")
        col.set_meta(frame_meta)
        assert col.meta is frame_meta["a"] and col.to_pd_str("df") == "df['a']"
        with pytest.raises(KeyError, match="zz"):
            Column("zz", meta=1).set_meta(frame_meta)

    def test_failed_lookup_keeps_the_meta(self, frame_meta):
        col = Column("zz", meta=frame_meta["a"])
        with pytest.raises(KeyError):
            col.set_meta(frame_meta)
        assert col.meta is frame_meta["a"]

    def test_date_column_renders_with_its_format(self):
        meta = BusDateTime("d", date_format="%d/%m/%Y")
        assert Column("d", meta).to_pd_str("df") == "pd.to_datetime(df['d'], format='%d/%m/%Y')"

    def test_table_column(self):
        col = TableColumn("amount", "orders")
        assert isinstance(col, Column) and not hasattr(col, "meta")
        with pytest.raises(AttributeError):
            col.column_name = "x"
        meta = DataFrameMeta("df", children=[Integer("orders.amount")])
        col.set_meta(meta)
        assert col.meta is meta["orders.amount"]

    @pytest.mark.parametrize(
        ("make", "arg", "expected", "got"),
        [
            (lambda: Column(None), "column_name", "str", "NoneType"),
            (lambda: TableColumn(3), "column_name", "str", "int"),
            (lambda: TableColumn("a", 3), "table_name", "str", "int"),
            (lambda: AllColumns(b"t"), "table_name", "str", "bytes"),
            (lambda: Column("a", 1).to_pd_str(5), "df_name", "str", "int"),
            (lambda: Value(1).to_pd_str(None), "df_name", "str", "NoneType"),
        ],
    )
    def test_argument_types(self, incorrect_type, make, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            make()


def test_layout():
    assert node.GenericRule is GenericRule
    assert issubclass(UnhappyFlowNode, Value) and issubclass(Value, RuleNode)
    assert UnhappyFlowNode().value == "N/A"
    assert RuleNode().set_meta(None) is None


@pytest.mark.parametrize(
    ("value", "expected"),
    [(np.float32(1.7), 1.7), (np.float32(62.1), 62.1), (np.float16(0.1), 0.1),
     (np.float32("inf"), math.inf)],
)
def test_narrow_floats_keep_their_shortest_decimal(value, expected):
    v = Value(value)
    assert type(v.value) is float and v.value == expected and repr(v) == f"Value(value={expected})"


def test_a_range_from_float32_data_shows_and_holds_its_bounds():
    df = pd.DataFrame({"x": np.array([1.7, 2.2, 3.1], dtype=np.float32)})
    rule = ValueRange(Column("x", meta=1), [Value(df["x"].min()), Value(df["x"].iloc[1])])
    assert rule.to_sql_str() == "x BETWEEN 1.7 AND 2.2"
    assert rule.filter(df).index.tolist() == [0, 1]

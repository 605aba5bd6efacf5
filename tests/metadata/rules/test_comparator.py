import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import Integer
from quillane.metadata.rules import (
    And,
    Column,
    Equals,
    GreaterThan,
    IsIn,
    Length,
    LowerThan,
    TableColumn,
    UnhappyFlowNode,
    Value,
    ValueRange,
)
from quillane.metadata.rules import comparator
from quillane.metadata.rules.comparator import add_random, random_between


def col(name):
    return Column(name, meta=Integer(name))


A, B = col("a"), col("b")


@pytest.mark.parametrize(
    ("rule", "pd_text", "sql_text"),
    [
        (Equals(A, Value(10)), "(df['a'] == 10)", "(a = 10)"),
        (Equals(A, Value("x")), "(df['a'] == 'x')", "(a = 'x')"),
        (Equals(A, Value(None)), "(df['a'] == None)", "(a = NULL)"),
        (GreaterThan(A, Value(18)), "(df['a'] > 18)", "a > 18"),
        (GreaterThan(A, Value(18), inclusive=True), "(df['a'] >= 18)", "a >= 18"),
        (LowerThan(A, B), "(df['a'] < df['b'])", "a < b"),
        (LowerThan(A, B, inclusive=True), "(df['a'] <= df['b'])", "a <= b"),
        (LowerThan(A, B, inclusive=np.True_), "(df['a'] <= df['b'])", "a <= b"),
        (LowerThan(A, B, inclusive=False), "(df['a'] < df['b'])", "a < b"),
        (ValueRange(A, [Value(1), Value(5)]), "((1 <= df['a']) & (df['a'] <= 5))", "a BETWEEN 1 AND 5"),
        (
            ValueRange(A, [Value(1), Value(5)], low_inclusive=False),
            "((1 < df['a']) & (df['a'] <= 5))",
            "(1 < a AND a <= 5)",
        ),
        (IsIn(A, [Value(1), Value("a")]), "(df['a'].apply(lambda x: x in [1, 'a']))", "(a IN (1, 'a'))"),
        (IsIn(A, []), "(df['a'].apply(lambda x: x in []))", "(a IN ())"),
    ],
)
def test_renderings(rule, pd_text, sql_text):
    assert (rule.to_pd_str(df_name="df"), rule.to_sql_str()) == (pd_text, sql_text)


class TestConstruction:
    def test_operands_must_be_rules(self):
        with pytest.raises(ValueError, match=re.escape("Given values must be GenericRules, given v1=5 has type int.")):
            Equals(5, "x")
        with pytest.raises(ValueError, match=re.escape("given v2=x has type str.")):
            GreaterThan(A, "x")
        msg = "Given values of v2 must be List[GenericRule], given v2=[Value(value=1), 3]"
        with pytest.raises(ValueError, match=re.escape(msg) + "$"):
            IsIn(A, [Value(1), 3])

    @pytest.mark.parametrize("cls", [IsIn, ValueRange])
    @pytest.mark.parametrize("bad", [(Value(1), Value(5)), type("L", (list,), {})(), None])
    def test_list_is_checked_first(self, incorrect_type, cls, bad):
        with pytest.raises(TypeError, match=incorrect_type("v2", "list", type(bad).__name__)):
            cls(5, bad)

    # Any operand is truthy: a flag that took one would make the rule inclusive unasked.
    @pytest.mark.parametrize(
        ("make", "flag"),
        [
            (lambda bad: GreaterThan(A, Value(1), bad), "inclusive"),
            (lambda bad: LowerThan(A, Value(1), inclusive=bad), "inclusive"),
            (lambda bad: ValueRange(A, [Value(1), Value(2)], bad), "low_inclusive"),
            (lambda bad: ValueRange(A, [Value(1), Value(2)], high_inclusive=bad), "high_inclusive"),
        ],
        ids=["greater", "lower", "range-low", "range-high"],
    )
    @pytest.mark.parametrize("bad", [Value(2), 1, 0, [], None])
    def test_flags_take_a_bool_only(self, incorrect_type, make, flag, bad):
        with pytest.raises(TypeError, match=incorrect_type(flag, "bool", type(bad).__name__)):
            make(bad)

    @pytest.mark.parametrize("edges", [[Value(1)], [Value(1)] * 3, []])
    def test_range_needs_two_edges(self, edges):
        with pytest.raises(ValueError, match=f"ValueRange must be initialized with two values for v2, given {len(edges)}$"):
            ValueRange(A, edges)

    def test_fields_children_and_repr(self):
        items = [Value(1), Value(2)]
        rule = IsIn(A, items)
        assert rule.v2 is items and rule.get_children() == [A, *items]
        assert repr(rule) == "IsIn(Column(column_name='a'), [Value(value=1), Value(value=2)])"
        assert Equals(A, A).get_children() == [A, A]
        assert repr(GreaterThan(A, Value(1), inclusive=True)) == repr(GreaterThan(A, Value(1)))
        vr = ValueRange(A, [Value(1), Value(5)])
        assert (vr.low_inclusive, vr.high_inclusive, vr.get_children()) == (True, True, [A, *vr.v2])
        assert vr._rule == And([LowerThan(vr.v2[0], A, inclusive=True), LowerThan(A, vr.v2[1], inclusive=True)])

    def test_children_must_be_a_list(self):
        class Odd(Value):
            def get_children(self):
                return (self,)

        with pytest.raises(TypeError, match="Expected list, got tuple"):
            Equals(Odd(1), A).get_children()


def sample(mapping, key, row=None, n=400):
    assert list(mapping) == [key]
    return [mapping[key](row) for _ in range(n)]


@pytest.mark.parametrize(
    ("rule", "inverse", "row", "low", "high"),
    [
        (GreaterThan(Column("a"), Value(10)), False, None, 10, 19),
        (GreaterThan(Column("a"), Value(10)), True, None, 1, 10),
        (GreaterThan(Column("a"), Value(0)), True, None, 0, 0),
        (GreaterThan(Column("a"), Value(-10)), False, None, -10, -1),
        (GreaterThan(Column("a"), Value(-10)), True, None, -19, -10),
        (GreaterThan(Column("a"), Value(3.0)), False, None, 3.0, 5.0),
        (GreaterThan(Value(10), Column("a")), False, None, 1, 10),
        (GreaterThan(Value(10), Column("a")), True, None, 10, 19),
        (GreaterThan(Column("a"), Column("b")), False, {"b": 5}, 5, 9),
        (GreaterThan(Column("a"), Column("b")), True, {"b": 5}, 1, 5),
        (LowerThan(Column("a"), Value(10), inclusive=True), False, None, 1, 10),
        (LowerThan(Column("a"), Value(10)), True, None, 10, 19),
        (LowerThan(Value(10), Column("a")), False, None, 10, 19),
        (ValueRange(Column("a"), [Value(1), Value(5)]), False, None, 1, 4),
        (ValueRange(Column("a"), [Value(10), Value(50)]), True, None, 1, 10),
        (ValueRange(Column("a"), [Value(0), Value(5)]), True, None, 0, 0),
    ],
)
def test_number_generators(rule, inverse, row, low, high):
    np.random.seed(7)
    values = sample(rule.get_augment_func(inverse=inverse, extra=1), "a", row)
    assert (min(values), max(values)) == (low, high)
    assert all(isinstance(v, (int, np.integer, float)) for v in values)


def test_float_generators():
    np.random.seed(8)
    up = sample(GreaterThan(Column("a"), Value(2.5)).get_augment_func(False), "a")
    down = sample(GreaterThan(Column("a"), Value(2.5)).get_augment_func(True), "a")
    between = sample(ValueRange(Column("a"), [Value(1.0), Value(2.5)]).get_augment_func(False), "a")
    assert 2.5 <= min(up) and max(up) < 5.0 and 0 < min(down) and max(down) <= 2.5
    assert 1.0 <= min(between) and max(between) < 2.5


def test_lower_than_column_pair_generates_the_second_column():
    np.random.seed(9)
    values = sample(LowerThan(Column("a"), Column("b")).get_augment_func(False), "b", {"a": 5})
    assert (min(values), max(values)) == (5, 9)


class TestEqualsGenerators:
    def test_literal_either_side(self):
        for rule in (Equals(Column("a"), Value(10)), Equals(Value(10), Column("a"))):
            assert sample(rule.get_augment_func(inverse=False), "a", n=2) == [10, 10]
            assert sample(rule.get_augment_func(inverse=1), "a", n=1) == ["NA"]
            assert sample(rule.get_augment_func(inverse=[]), "a", n=1) == [10]

    def test_generators_read_the_rule_when_they_run(self):
        rule = Equals(Column("a"), Value(10))
        gen = rule.get_augment_func(inverse=False)["a"]
        rule.v2 = Value(11)
        assert gen(None) == 11

    def test_column_pair(self, monkeypatch):
        rule = Equals(Column("a"), Column("b"))
        assert rule.get_augment_func(inverse=False)["a"]({"b": 3}) == 3
        gen = rule.get_augment_func(inverse=True)["a"]
        monkeypatch.setattr(comparator, "add_random", lambda x: ("offset", x))
        assert gen({"b": 3}) == ("offset", 3)

    def test_function_and_none(self):
        got = Equals(Length([Column("n")]), Value(5)).get_augment_func(inverse=False, other=1)
        assert list(got) == ["n"] and len(got["n"](None)) == 5
        for rule in (Equals(Value(5), Length([Column("n")])), Equals(Value(1), Value(1)), Equals(Length([A]), A)):
            assert rule.get_augment_func(inverse=False) == {}


@pytest.mark.parametrize(
    "rule",
    [
        GreaterThan(Column("a"), Value("x")),
        GreaterThan(Column("a"), UnhappyFlowNode()),
        GreaterThan(Value(1), Value(2)),
        GreaterThan(Column("a"), Length([Column("b")])),
        ValueRange(Column("a"), [Value("a"), Value("b")]),
        ValueRange(Column("a"), [Value(np.int64(1).item()), Value(pd.Timestamp("2020"))]),
        ValueRange(Value(1), [Value(1), Value(2)]),
        IsIn(Column("c"), []),
        IsIn(Value(1), [Value(1)]),
    ],
)
def test_no_generator(rule):
    assert rule.get_augment_func(inverse=False) == {}


def test_membership_generators():
    np.random.seed(10)
    rule = IsIn(TableColumn("c", "t"), [Value(1), Column("d"), Value(2)])
    values = set(sample(rule.get_augment_func(inverse=False), "t.c"))
    assert values == {1, 2}
    assert sample(rule.get_augment_func(inverse=True), "t.c", n=1) == ["NA"]


class TestRandomFunctions:
    @pytest.mark.parametrize(
        ("x", "values"),
        [(0, {0}), (0.0, {0}), (10, set(range(10))), (-10, set(range(10))), (3.0, {0, 1, 2}), (True, {0})],
    )
    def test_add_random_integral(self, x, values):
        np.random.seed(11)
        drawn = {add_random(x) for _ in range(400)}
        assert drawn == values and all(type(v) is int for v in drawn)

    def test_add_random_fractional(self):
        np.random.seed(12)
        drawn = [add_random(-0.5) for _ in range(200)]
        assert all(isinstance(v, float) and 0 <= v < 0.5 for v in drawn)
        assert np.isnan(add_random(float("nan")))

    @pytest.mark.parametrize(
        ("start", "end", "low", "high", "kind"),
        [(1, 10, 1, 9, int), (1.0, 3.0, 1, 2, int), (1, 2.5, 1, 2.5, float), (2.5, 1, 1, 2.5, float)],
    )
    def test_random_between(self, start, end, low, high, kind):
        np.random.seed(13)
        drawn = [random_between(start, end) for _ in range(300)]
        assert all(low <= v <= high and isinstance(v, (kind, np.integer)) for v in drawn)

    @pytest.mark.parametrize(
        ("call", "error"),
        [
            (lambda: random_between(5, 5), ValueError),
            (lambda: add_random(None), TypeError),
            (lambda: add_random(pd.Timestamp("2020")), TypeError),
            (lambda: random_between(None, 1), TypeError),
        ],
    )
    def test_errors(self, call, error):
        with pytest.raises(error):
            call()

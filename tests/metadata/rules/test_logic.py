import logging
import sqlite3

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import Integer
from quillane.metadata.rules import (
    And,
    CaseWhen,
    Column,
    Equals,
    GreaterThan,
    IsNull,
    LogicComparator,
    Negate,
    Not,
    Minus,
    Or,
    UnhappyFlowNode,
    Value,
)

A = Column("a", meta=Integer("a"))
R1, R2, R3, R4 = (Equals(Column(n, meta=Integer(n)), Value(1)) for n in "wxyz")


@pytest.mark.parametrize(
    ("rule", "pd_text", "sql_text"),
    [
        (IsNull(A), "(df['a'].isna())", "a IS NULL"),
        (Not(IsNull(A)), "(~(df['a'].isna()))", "NOT a IS NULL"),
        (Negate(A), "(-df['a'])", "-a"),
        (Not(Not(IsNull(A))), "(~(~(df['a'].isna())))", "NOT NOT a IS NULL"),
        (And([R1]), "((df['w'] == 1))", "((w = 1))"),
        (And([R1, Or([R2, R3])]), "((df['w'] == 1) & ((df['x'] == 1) | (df['y'] == 1)))", "((w = 1) AND ((x = 1) OR (y = 1)))"),
    ],
)
def test_renderings(rule, pd_text, sql_text):
    assert (rule.to_pd_str(df_name="df"), rule.to_sql_str()) == (pd_text, sql_text)


@pytest.mark.parametrize(
    ("rule", "expected"),
    [
        (Negate(Value(-5)), [5, 5]),
        (Negate(Value(-2.5)), [2.5, 2.5]),
        (Negate(Negate(A)), [3, -4]),
        (Negate(Negate(Value(-5))), [-5, -5]),
        (Negate(Minus([A, Value(1)])), [-2, 5]),
        (Negate(Value(5)), [-5, -5]),
    ],
    ids=["negative-int", "negative-float", "double", "triple", "operation", "positive"],
)
def test_negation_of_negative_renderings_reads_as_a_number(rule, expected):
    # SQL takes "--" for the start of a comment, which would drop the rest of the line.
    connection = sqlite3.connect(":memory:")
    connection.execute("CREATE TABLE t (a INTEGER)")
    connection.executemany("INSERT INTO t VALUES (?)", [(3,), (-4,)])
    query = f"SELECT {rule.to_sql_str()} FROM t ORDER BY rowid"
    assert [row[0] for row in connection.execute(query)] == expected
    df = pd.DataFrame({"a": [3, -4]})
    assert np.broadcast_to(eval(rule.to_pd_str("df")), 2).tolist() == expected


class TestOperators:
    def test_double_negation(self):
        x = IsNull(A)
        assert Not.init_check_double_neg(Not(x)) is x
        made = Not.init_check_double_neg(x)
        assert type(made) is Not and made.argument is x
        inner = Not(x)
        assert Not(Not(x)).init_check_double_neg(Not(inner)) is inner

    def test_children_and_repr(self):
        class Leaf(Value):
            def get_children(self):
                return self.kept

        leaf = Leaf(1)
        leaf.kept = [leaf]
        assert Not(leaf).get_children() is leaf.kept
        assert repr(Negate(A)) == "Negate(Column(column_name='a'))"
        leaf.kept = (leaf,)
        with pytest.raises(TypeError, match="Expected list, got tuple"):
            IsNull(leaf).get_children()

    def test_null_generators(self):
        np.random.seed(1)
        gen = IsNull(Column("a")).get_augment_func(False)["a"]
        assert np.isnan(gen(None))
        drawn = {IsNull(Column("a")).get_augment_func(inverse=True)["a"](None) for _ in range(2000)}
        assert drawn == set(range(100))
        assert np.isnan(Not(IsNull(Column("a"))).get_augment_func(True)["a"](None))
        assert Not(IsNull(Column("a"))).get_augment_func(False)["a"](None) in drawn

    def test_null_generator_skips_non_columns(self, caplog):
        rule = IsNull(And([Equals(Value(1), Column("b")), Equals(Column("c"), Value(2))]))
        with caplog.at_level(logging.WARNING, logger="quillane.metadata.rules"):
            assert list(rule.get_augment_func(inverse=False)) == ["b"]
            assert IsNull(Value(3)).get_augment_func(inverse=False) == {}
        assert [r.getMessage() for r in caplog.records] == [
            "Unable to generate null for Value(value=1)",
            "Unable to generate null for Value(value=3)",
        ]

    def test_not_passes_the_opposite_and_checks_the_result(self):
        class Probe(Value):
            def get_augment_func(self, inverse, **kwargs):
                return self.answer(inverse, kwargs)

        probe = Probe(1)
        probe.answer = lambda inverse, kwargs: {"seen": (inverse, kwargs)}
        assert Not(probe).get_augment_func(inverse=0, value=4) == {"seen": (True, {"value": 4})}
        probe.answer = lambda inverse, kwargs: None
        assert Not(probe).get_augment_func(True) is None
        probe.answer = lambda inverse, kwargs: []
        with pytest.raises(TypeError, match="Expected dict, got list"):
            Not(probe).get_augment_func(True)
        assert Negate(A).get_augment_func(True) == {}


class TestComparators:
    @pytest.mark.parametrize(
        ("make", "arguments"),
        [
            (lambda: And([R1]), [R1]),
            (lambda: And([R1, R1, Equals(Column("w", R1.v1.meta), Value(1))]), [R1]),
            (lambda: And([None, R1, UnhappyFlowNode()]), [R1]),
            (lambda: And([And([R1, R2]), R3]), [R1, R2, R3]),
            (lambda: And([R1, And([R1, R2])]), [R1, R2]),
            (lambda: Or([Or([R1, R2]), R3]), [R1, R2, R3]),
            (lambda: And((R1, R2)), [R1, R2]),
            (lambda: And(x for x in [R1, R2]), [R1, R2]),
            (lambda: Or(And([R1, R2])), [R1, R2]),
        ],
    )
    def test_cleaning(self, make, arguments):
        assert make().arguments == arguments

    def test_other_kind_stays_nested(self):
        inner = Or([R1, R2])
        assert And([inner, R3]).arguments == [inner, R3]
        conj = And([R1, R2])
        assert Or([conj, Or([R3, R4])]).arguments == [conj, R3, R4]

    def test_arguments_are_its_own(self):
        given = [R1, R2]
        rule = And(given)
        assert rule.arguments == given and rule.arguments is not given and list(rule) == given

    def test_errors(self, incorrect_type):
        for given in ([], [None, UnhappyFlowNode()]):
            with pytest.raises(ValueError, match="Given empty list of arguments"):
                And(given)
        with pytest.raises(TypeError, match=incorrect_type("arguments", "list", "tuple")):
            LogicComparator((R1,))
        with pytest.raises(NotImplementedError):
            LogicComparator([R1]).to_pd_str("df")
        with pytest.raises(TypeError, match=incorrect_type("df_name", "str", "int")):
            And([R1]).to_pd_str(1)

    def test_false_arguments_are_left_out_of_the_texts(self):
        empty = CaseWhen([And([IsNull(A), Not(IsNull(A))])], [Value(1)])
        assert len(empty) == 0
        rule = And([empty, R1])
        assert (rule.to_sql_str(), rule.arguments, rule.get_children()) == (
            "((w = 1))",
            [empty, R1],
            R1.get_children(),
        )
        assert Or([empty]).to_sql_str() == "()"

    def test_children_and_repr(self):
        rule = Or([R1, GreaterThan(A, Column("b"))])
        assert [c.column_name if isinstance(c, Column) else c.value for c in rule.get_children()] == [
            "w", 1, "a", "b",
        ]
        assert repr(And([R1, R2])) == f"And([{R1!r}, {R2!r}])"


class TestMerge:
    def test_disjoint_columns(self):
        funcs = And([Equals(Column("a"), Value(1)), Equals(Column("b"), Value(2))]).get_augment_func(False)
        assert {k: g(None) for k, g in funcs.items()} == {"a": 1, "b": 2}

    def test_plain_rule_wins_over_negated_null(self):
        rule = And([Equals(Column("x"), Value(7)), Not(IsNull(Column("x")))])
        assert rule.get_augment_func(inverse=False)["x"](None) == 7
        rule = And([Not(IsNull(Column("x"))), Not(Equals(Column("x"), Value(7)))])
        assert rule.get_augment_func(inverse=False)["x"](None) == "NA"

    def test_later_rule_wins_among_plain_rules(self):
        rule = Or([Equals(Column("x"), Value(1)), Equals(Column("x"), Value(2))])
        assert rule.get_augment_func(False)["x"](None) == 2


class TestWideRules:
    def test_duplicates_go_whatever_the_number_types(self):
        ones = [Equals(A, Value(v)) for v in (1, 1.0, True)]
        assert And(ones + [Equals(A, Value(2))]).arguments == [ones[0], Equals(A, Value(2))]
        assert And(ones).arguments[0] is ones[0]

    def test_many_arguments_keep_their_first_occurrences_in_order(self):
        rules = [Equals(Column(f"c{i % 50}"), Value(i // 50)) for i in range(8000)]
        copies = [Equals(Column(f"c{i % 50}"), Value(i // 50)) for i in range(8000)]
        rule = Or(rules + copies[::-1] + [Not(r) for r in rules[:10]])
        assert rule.arguments == rules + [Not(r) for r in rules[:10]]
        assert all(a is b for a, b in zip(rule.arguments, rules))

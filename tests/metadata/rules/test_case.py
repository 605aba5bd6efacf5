import re

import pytest

from quillane.metadata.rules import (
    And,
    CaseWhen,
    Column,
    Equals,
    IsNull,
    Not,
    Or,
    Prod,
    Sum,
    Value,
    is_consistent_rule,
)
from quillane.metadata.rules import case

A, B, C = (Equals(Column(n), Value(1)) for n in "abc")
NEVER = And([IsNull(Column("n")), Not(IsNull(Column("n")))])
V1, V2, V3 = Value(1), Value(2), Value(3)


@pytest.mark.parametrize(
    ("rule", "consistent"),
    [
        (A, True),
        (NEVER, False),
        (And([A, Not(A)]), False),
        (And([Not(Not(A)), Not(A)]), False),
        (And([A, Not(B)]), True),
        (And([A, Or([NEVER, NEVER])]), False),
        (Or([NEVER, A]), True),
        (Not(NEVER), True),
    ],
)
def test_is_consistent_rule(rule, consistent):
    assert is_consistent_rule(rule) is consistent


def test_deep_rules_are_tested_in_a_loop(capped):
    out = capped(
        "from quillane.metadata.rules import And, Column, Equals, IsNull, Not, Or, Value\n"
        "from quillane.metadata.rules import is_consistent_rule\n"
        "never = And([IsNull(Column('a')), Not(IsNull(Column('a')))])\n"
        "rule = never\n"
        "for i in range(100000):\n"
        "    rule = (Or([rule, never]) if i % 2 else And([rule, Equals(Column('y'), Value(i))]))\n"
        "print(is_consistent_rule(rule), is_consistent_rule(Or([rule, Not(never)])))\n"
    )
    assert out == ["False True"]


class TestConstruction:
    @pytest.mark.parametrize(
        ("args", "error", "message"),
        [
            (((A,), [V1]), TypeError, "Argument 'when' has incorrect type (expected list, got tuple)"),
            (([A], type("L", (list,), {})()), TypeError, "Argument 'then' has incorrect type (expected list, got L)"),
            (([1], [2]), ValueError, "Argument when must be a list of GenericRules"),
            (([A], [2]), ValueError, "Argument then must be a list of GenericRules"),
            (([A], [V1], 0), ValueError, "Argument else_value must be None or GenericRules, given <class 'int'>"),
            (([A], [V1], True), ValueError, "given <class 'bool'>"),
            (([A], []), ValueError, "Lengths of when and then must be equal"),
            (([], []), ValueError, "Can't create an empty CASE statement"),
        ],
    )
    def test_checks(self, args, error, message):
        with pytest.raises(error, match=re.escape(message)):
            CaseWhen(*args)

    def test_then_case_with_else_is_unfolded(self):
        inner = CaseWhen([B], [V1], else_value=V2)
        cw = CaseWhen([A], [inner], else_value=V3)
        assert (cw.when, cw.then, cw.else_value) == ([And([A, B]), And([A, Not(B)])], [V1, V2], V3)
        assert cw._else_pred == Not(A)

    def test_then_case_without_else(self):
        cw = CaseWhen([A], [CaseWhen([B], [V1])], else_value=V3)
        assert (cw.when, cw.then, cw._else_pred) == ([And([A, B])], [V1], Not(A))

    def test_else_case_is_folded(self):
        cw = CaseWhen([A], [V1], else_value=CaseWhen([B], [V2], else_value=V3))
        assert (cw.when, cw.then, cw.else_value) == ([A, B], [V1, V2], V3)
        assert cw._else_pred == And([Not(A), Not(B)])

    def test_inconsistent_branches_are_dropped(self):
        when, then = [NEVER, A], [V1, V2]
        cw = CaseWhen(when, then)
        assert (cw.when, cw.then) == ([A], [V2]) and (when, then) == ([NEVER, A], [V1, V2])
        empty = CaseWhen([NEVER], [V1])
        assert (len(empty), list(empty), empty.to_sql_str()) == (0, [], "CASE\nEND")
        assert repr(empty).startswith("CaseWhen(when=[], then=[")
        with pytest.raises(ValueError, match=re.escape("Given when predicate only contains non-consistent rules.")):
            empty.else_pred
        with pytest.raises(ValueError, match="only contains non-consistent rules"):
            CaseWhen([NEVER], [CaseWhen([B], [V1])])

    def test_case_in_when_stays_a_predicate(self):
        inner = CaseWhen([B], [V1])
        assert CaseWhen([inner], [V1]).when == [inner]

    def test_else_pred_is_computed_once(self):
        cw = CaseWhen([A], [V1])
        assert cw._else_pred is None
        first = cw.else_pred
        assert first == Not(A) and cw.else_pred is first
        assert CaseWhen([Not(A)], [V1]).else_pred is A

    def test_consistency_test_is_read_at_call_time(self, monkeypatch):
        monkeypatch.setattr(case, "is_consistent_rule", lambda rule: rule is not A)
        assert CaseWhen([A, B], [V1, V2]).when == [B]

    def test_from_tuple(self, incorrect_type):
        class Mine(CaseWhen):
            pass

        cw = Mine.from_tuple([(A, V1), [B, V2]], else_value=V3)
        assert type(cw) is Mine and (cw.when, cw.then, cw.else_value) == ([A, B], [V1, V2], V3)
        for items, message in [
            ([(A, V1, V2)], "too many values to unpack (expected 2)"),
            ([(A,)], "need more than 1 value to unpack"),
            ([()], "need more than 0 values to unpack"),
            ([], "Can't create an empty CASE statement"),
        ]:
            with pytest.raises(ValueError, match=re.escape(message)):
                CaseWhen.from_tuple(items)
        with pytest.raises(TypeError, match=incorrect_type("case_item_list", "list", "tuple")):
            CaseWhen.from_tuple(((A, V1),))

    def test_pairs(self):
        cw = CaseWhen([A, B], [V1, V2], else_value=V3)
        assert list(cw) == [(A, V1), (B, V2), (cw.else_pred, V3)]
        assert list(cw.to_list()) == [(A, V1), (B, V2)]
        plain = CaseWhen([A, B], [V1, V2])
        assert list(plain) == list(plain.to_list(include_else=True)) == [(A, V1), (B, V2)]
        lazy = cw.to_list()
        cw.when = [C]
        assert list(lazy) == [(C, V1)]

    def test_repr(self):
        cw = CaseWhen([A], [V1], else_value=V3)
        assert repr(cw) == f"CaseWhen(when=[{A!r}], then=[{V1!r}], else_value={V3})"


class TestRenderingAndArithmetic:
    def test_sql(self):
        assert CaseWhen([A], [V1]).to_sql_str() == "CASE\n\tWHEN (a = 1) THEN 1\nEND"
        assert CaseWhen([A], [V1], else_value=Column("x")).to_sql_str() == (
            "CASE\n\tWHEN (a = 1) THEN 1\n\tELSE x\nEND"
        )

    def test_pandas_form_is_refused(self, incorrect_type):
        with pytest.raises(NotImplementedError):
            CaseWhen([A], [V1]).to_pd_str("df")
        with pytest.raises(TypeError, match=incorrect_type("df_name", "str", "int")):
            CaseWhen([A], [V1]).to_pd_str(5)

    def test_length_equality_children(self):
        two = CaseWhen([A, B], [V1, V2])
        assert (len(two), len(CaseWhen([A, B], [V1, V2], else_value=V3))) == (2, 3)
        assert two == CaseWhen([A, B], [V1, V2]) and two != CaseWhen([A, B], [V1, V2], else_value=V3)
        assert two != A and two != 5
        with pytest.raises(TypeError):
            hash(two)
        op = Prod([V3, V2])
        cw = CaseWhen([A], [Column("t")], else_value=op)
        assert cw.get_children() == [*A.get_children(), Column("t"), op]

    def test_sum_of_two_cases(self):
        total = CaseWhen([A], [V1]) + CaseWhen([B], [V2])
        assert (total.when, total.then, total.else_value) == ([And([A, B])], [Sum([V1, V2])], None)

    def test_product_over_else_branches(self):
        left = CaseWhen([A], [V1], else_value=V2)
        right = CaseWhen([B, C], [V2, V3])
        got = left.operation_case_when(right, "prod")
        p = Not(A)
        assert got.when == [And([A, B]), And([A, C]), And([p, B]), And([p, C])]
        assert got.then == [Prod([V1, V2]), Prod([V1, V3]), Prod([V2, V2]), Prod([V2, V3])]
        both = left.operation_case_when(CaseWhen([B], [V2], else_value=V3), "SUM")
        assert len(both) == 4 and both.when[-1] == And([Not(A), Not(B)]) and both.else_value is None

    def test_other_rules(self):
        cw = CaseWhen([A], [V1], else_value=V2)
        got = cw.operation_other_rule([V3], "prod")
        assert (got.when, got.then, got.else_value) == ([A], [Prod([V1, V3])], Prod([V2, V3]))
        got = cw.operation_other_rule_transposed([V3], "Prod")
        assert (got.then, got.else_value) == ([Prod([V3, V1])], Prod([V3, V2]))
        assert CaseWhen([A], [V1]).operation_other_rule([V3], "sum").else_value is None
        with pytest.raises(AssertionError):
            cw.operation_other_rule([cw], "sum")
        with pytest.raises(NotImplementedError, match="Given function 'pow' not implemented"):
            cw.operation_other_rule([V3], "pow")
        with pytest.raises(ValueError, match="Can't create an empty CASE statement"):
            CaseWhen([NEVER], [V1]).operation_other_rule([V3], "sum")

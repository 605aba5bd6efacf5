import re

import numpy as np
import pytest

from quillane.metadata import DateTime, Integer, String
from quillane.metadata.rules import (
    Column,
    Concatenate,
    DateDifference,
    Div,
    Function,
    GenerationError,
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
    TableColumn,
    UnhappyFlowNode,
    Upper,
    Value,
)
from quillane.metadata.rules.function import _generate_random_str

ALPHABET = set("0123456789abcdefABCDEF")


def col(name):
    return Column(name, meta=String(name))


A, B = col("a"), col("b")
DATE = Column("d", meta=DateTime("d", date_format="%Y-%m-%d"))


class TestRegistry:
    @pytest.mark.parametrize(
        ("base", "name", "args", "cls"),
        [
            (Function, "len", [A], Length),
            (Function, "Len", [A], Length),
            (Function, "is_date", [A], IsDate),
            (Function, "datediff", [Value("day"), A, B], DateDifference),
            (Function, "concat", [], Concatenate),
            (Function, "sum", [A, B], Sum),
            (Operation, "div", [A, B], Div),
        ],
    )
    def test_lookup(self, base, name, args, cls):
        for make in (base.from_func_name, base.from_name):
            made = make(name, args)
            assert type(made) is cls and made.arguments is args

    @pytest.mark.parametrize(
        ("base", "name"),
        [(Function, "LENGTH"), (Function, " len"), (Function, "le n"), (Operation, "len"),
         (Length, "len"), (Function, "operation"), (Function, "function")],
    )
    def test_unknown_names(self, base, name):
        with pytest.raises(NotImplementedError, match=re.escape(f"Given function '{name}' not implemented")):
            base.from_func_name(name, [A])

    def test_argument_checks(self, incorrect_type):
        with pytest.raises(AssertionError):
            Function.from_func_name("right", [A])
        with pytest.raises(TypeError, match=incorrect_type("func_name", "str", "int")):
            Function.from_name(1, (A,))
        for make, got in [
            (lambda: Function.from_func_name("len", (A,)), "tuple"),
            (lambda: Sum((A,)), "tuple"),
            (lambda: Length(None), "NoneType"),
            (lambda: Concatenate(type("L", (list,), {})()), "L"),
        ]:
            with pytest.raises(TypeError, match=incorrect_type("arguments", "list", got)):
                make()
        with pytest.raises(ValueError, match=re.escape("Given arguments must be a list, given (1,)")):
            Sum([]).validate_args((1,))
        Sum([]).validate_args(type("L", (list,), {})())

    def test_operation_tables(self):
        assert Operation.name_to_operator() == {"SUM": "+", "PROD": "*", "MINUS": "-", "DIV": "/"}
        assert Sum.name_to_operator() == {} and Operation.operator_to_name()["/"] == "DIV"
        with pytest.raises(NotImplementedError):
            Operation([]).operator
        with pytest.raises(NotImplementedError):
            Function([]).to_sql_str()

    def test_children_and_repr(self):
        f = Concatenate([A, Length([B]), A])
        assert f.get_children() == [A, B, A] and f.get_children() is not f.get_children()
        assert (repr(Length([A])), repr(Concatenate([]))) == (
            "Length([Column(column_name='a')])",
            "Concatenate([])",
        )


@pytest.mark.parametrize(
    ("func", "pd_text", "sql_text"),
    [
        (Length([A]), "df['a'].astype(str).str.len()", "LEN(a)"),
        (Length([Upper([A])]), "df['a'].astype(str).str.upper().astype(str).str.len()", "LEN(UPPER(a))"),
        (Lower([A]), "df['a'].astype(str).str.lower()", "LOWER(a)"),
        (Right([A, Value(3)]), "df['a'].astype(str).str.slice(start=-3, stop=None)", "RIGHT(a, 3)"),
        (Left([A, Value(3.7)]), "df['a'].astype(str).str.slice(start=0, stop=3)", "LEFT(a, 3.7)"),
        (Substring([A, Value(1), Value(4)]), "df['a'].astype(str).str.slice(start=1, stop=4)", "SUBSTRING(a, 1, 4)"),
        (
            DateDifference([Value("day"), A, B]),
            "pd.Series((pd.to_datetime(df['b']) - pd.to_datetime(df['a'])).to_numpy()"
            ".astype('timedelta64[D]').astype('float64'), index=df.index)"
            ".where((pd.to_datetime(df['b']) - pd.to_datetime(df['a'])).notna())",
            "DATEDIFF('day', a, b)",
        ),
        (IsDate([A]), "(~pd.to_datetime(df['a'], errors='coerce').isna())", "IS_DATE(a)"),
        (
            IsDate([DATE]),
            "(~pd.to_datetime(pd.to_datetime(df['d'], format='%Y-%m-%d'), errors='coerce').isna())",
            "IS_DATE(d)",
        ),
        (Concatenate([]), "()", "CONCAT()"),
        (Concatenate([A]), "(df['a'].astype(str))", "CONCAT(a)"),
        (
            Concatenate([A, Concatenate([B]), Value("-")]),
            "(df['a'].astype(str) + (df['b'].astype(str)).astype(str) + '-')",
            "CONCAT(a, CONCAT(b), '-')",
        ),
        (Sum([]), "()", "()"),
        (Sum([A, Value(2)]), "(df['a'] + 2)", "(a + 2)"),
        (Sum([A, Value("x")]), "(df['a'].astype(str) + 'x')", "(a + 'x')"),
        (Sum([A, B]), "(df['a'] + df['b'])", "(a + b)"),
        (
            Sum([A, Prod([B, Value(2)]), Value("x")]),
            "(df['a'].astype(str) + (df['b'] * 2) + 'x')",
            "(a + (b * 2) + 'x')",
        ),
        (Sum([A, Sum([B, Value("x")])]), "(df['a'] + (df['b'].astype(str) + 'x'))", "(a + (b + 'x'))"),
        (Sum([TableColumn("t", "o"), UnhappyFlowNode()]), "(df['o.t'].astype(str) + 'N/A')", "(o.t + 'N/A')"),
        (Prod([Sum([A, B]), Value(3)]), "((df['a'] + df['b']) * 3)", "((a + b) * 3)"),
        (Minus([A, B]), "(df['a'] - df['b'])", "(a - b)"),
        (Div([A, B]), "(df['a'] / df['b'])", "(a / b)"),
    ],
)
def test_renderings(func, pd_text, sql_text):
    assert (func.to_pd_str(df_name="df"), func.to_sql_str()) == (pd_text, sql_text)


@pytest.mark.parametrize(
    ("cls", "args"),
    [
        (Length, []),
        (Upper, [A, B]),
        (Right, [A]),
        (Right, [A, B]),
        (Left, [A]),
        (Substring, [A, Value(1)]),
        (DateDifference, [Value("day"), A]),
        (DateDifference, [A, A, B]),
        (DateDifference, [Value(1), A, B]),
        (IsDate, []),
        (Minus, [A]),
        (Div, [A, B, A]),
    ],
)
def test_arity(cls, args):
    with pytest.raises(AssertionError):
        cls(args)


class TestDateParts:
    @pytest.mark.parametrize(
        ("spelling", "unit"),
        [("YEAR", "Y"), ("Yyyy", "Y"), ("yy", "Y"), ("month", "M"), ("mm", "M"), ("m", "M"),
         ("day", "D"), ("dy", "D"), ("y", "D"), ("week", "W"), ("ww", "W"), ("wk", "W"),
         ("hour", "h"), ("hh", "h"), ("minute", "m"), ("Mi", "m"), ("n", "m"), ("second", "s"),
         ("ss", "s"), ("s", "s"), ("millisecond", "ms"), ("ms", "ms")],
    )
    def test_units(self, spelling, unit):
        assert DateDifference._sql_interval_to_pd(spelling) == unit

    @pytest.mark.parametrize(
        ("spelling", "shown"),
        [("dd", "dd"), ("d", "d"), ("Quarter", "quarter"), ("weekday", "weekday"), ("mcs", "mcs"),
         ("ns", "ns"), (" day", " day")],
    )
    def test_unknown_units(self, spelling, shown):
        with pytest.raises(ValueError, match=re.escape(f"Given sql_interval={shown} not recognized")):
            DateDifference._sql_interval_to_pd(spelling)
        func = DateDifference([Value(spelling), A, B])
        assert func.to_sql_str() == f"DATEDIFF('{spelling}', a, b)"
        with pytest.raises(ValueError, match="not recognized"):
            func.to_pd_str("df")

    def test_text_subclass_unit(self, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("sql_interval", "str", "Part")):
            DateDifference([Value(type("Part", (str,), {})("day")), A, B]).to_pd_str("df")


def draws(gen, n=200):
    return [gen(None) for _ in range(n)]


class TestTextGenerators:
    @pytest.mark.parametrize(("value", "length"), [(3, 3), ("4", 4), (2.9, 2), (-2, 0)])
    def test_length(self, value, length):
        np.random.seed(1)
        (key, gen), = Length([A]).get_augment_func(inverse=False, value=value).items()
        made = draws(gen)
        assert key == "a" and {len(s) for s in made} == {length}
        assert set("".join(made)) <= ALPHABET and (length == 0 or len(set(made)) > 1)

    def test_length_inverse(self):
        np.random.seed(2)
        gen = Length([A]).get_augment_func(inverse=True, value=5)["a"]
        made = set(draws(gen))
        assert len(made) == 1 and 6 <= len(made.pop()) <= 9
        with pytest.raises(ValueError):
            Length([A]).get_augment_func(inverse=True, value=1)

    @pytest.mark.parametrize(
        ("func", "value"),
        [(Length, None), (Length, 0), (Length, ""), (Upper, None), (Upper, ""), (Lower, None)],
    )
    def test_value_needed(self, func, value):
        kwargs = {} if value is None else {"value": value}
        msg = f"{func.func_name} needs a value to generate data"
        with pytest.raises(AssertionError, match=msg):
            func([A]).get_augment_func(inverse=False, **kwargs)

    def test_case(self):
        assert draws(Upper([A]).get_augment_func(inverse=False, value="PARIS")["a"], 3) == ["PARIS"] * 3
        assert Lower([A]).get_augment_func(False, value=12)["a"](0) == "12"
        with pytest.raises(GenerationError, match=re.escape("UPPER(a) will never be 'Paris' as it's not uppercase")):
            Upper([A]).get_augment_func(inverse=False, value="Paris")
        with pytest.raises(GenerationError, match="as it's not lowercase"):
            Lower([A]).get_augment_func(inverse=False, value="Paris")
        made = draws(Upper([A]).get_augment_func(inverse=True, value="Paris")["a"])
        assert {len(s) for s in made} == {6} and len(set(made)) > 1

    def test_table_column_key_and_non_column(self):
        assert list(Length([TableColumn("t", "o")]).get_augment_func(False, value=1)) == ["o.t"]
        with pytest.raises(AssertionError):
            Length([Value("x")]).get_augment_func(False, value=1)


class TestSlicingGenerators:
    CODE = Column("code")

    @pytest.mark.parametrize(
        ("func", "value", "inverse", "lengths", "check"),
        [
            (Right([CODE, Value(3)]), "abc", False, range(4, 8), lambda s: s.endswith("abc")),
            (Right([CODE, Value(3)]), "abc", True, range(4, 8), lambda s: set(s) <= ALPHABET),
            (Right([CODE, Value(2)]), 12, False, range(3, 7), lambda s: s.endswith("12")),
            (Left([CODE, Value(3)]), "abc", False, range(4, 8), lambda s: s.startswith("abc")),
            (Left([CODE, Value(3)]), "abc", True, range(4, 8), lambda s: set(s) <= ALPHABET),
            (Substring([CODE, Value(2), Value(5)]), "abc", False, range(6, 10), lambda s: s[2:5] == "abc"),
            (Substring([CODE, Value(2), Value(5)]), "abc", True, range(8, 12), lambda s: set(s) <= ALPHABET),
            (Right([Sum([Value("ID-"), CODE]), Value(3)]), "abc", False, range(4, 8), lambda s: s.endswith("abc")),
        ],
    )
    def test_values(self, func, value, inverse, lengths, check):
        np.random.seed(3)
        (key, gen), = func.get_augment_func(inverse=inverse, value=value).items()
        made = draws(gen)
        assert key == "code" and all(check(s) for s in made)
        assert {len(s) for s in made} == set(lengths)

    @pytest.mark.parametrize(
        ("func", "message"),
        [
            (Right([CODE, Value(3)]), "RIGHT(code, 3) will never be 'ab' as lengths don't match."),
            (Left([CODE, Value(3)]), "LEFT(code, 3) will never be 'ab' as lengths don't match."),
            (Substring([CODE, Value(2), Value(5)]), "SUBSTRING(code, 2, 5) will never be 'ab' as lengths don't match."),
        ],
    )
    def test_length_mismatch(self, func, message):
        with pytest.raises(GenerationError, match=re.escape(message)):
            func.get_augment_func(inverse=False, value="ab")
        assert list(func.get_augment_func(inverse=True, value="ab")) == ["code"]
        with pytest.raises(AssertionError, match=f"{func.func_name} needs a value to generate data"):
            func.get_augment_func(inverse=False)

    @pytest.mark.parametrize(
        "func",
        [
            Right([Sum([CODE, Value("x")]), Value(3)]),
            Right([Sum([Value("x"), CODE, CODE]), Value(3)]),
            Right([Length([CODE]), Value(3)]),
            Left([Sum([Value("x"), CODE]), Value(3)]),
        ],
    )
    def test_no_generator(self, func):
        assert func.get_augment_func(inverse=False, value="abc") == {}

    def test_left_with_a_number_target(self):
        with pytest.raises(TypeError):
            Left([self.CODE, Value(2)]).get_augment_func(inverse=False, value=12)


def test_generate_random_str(incorrect_type):
    np.random.seed(4)
    assert _generate_random_str(0) == _generate_random_str(-4) == ""
    text = _generate_random_str(2000)
    assert len(text) == 2000 and set(text) == ALPHABET
    # one draw per character from the global generator: the stream of choice over the alphabet
    np.random.seed(5)
    via_choice = "".join(np.random.choice(list("0123456789abcdefABCDEF")) for _ in range(50))
    np.random.seed(5)
    assert _generate_random_str(50) == via_choice
    with pytest.raises(TypeError, match=incorrect_type("length", "int", "bool")):
        _generate_random_str(True)

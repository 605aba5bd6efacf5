import math
import re

import pandas as pd
import pytest
from pandas.errors import UndefinedVariableError

from quillane.metadata.rules import Column, Expression, TableColumn


@pytest.fixture
def df():
    return pd.DataFrame({"B": [1, 2], "C": [10, 20], "my col": [3.0, 4.0]})


def test_apply_adds_the_column_and_leaves_the_frame(df):
    out = Expression(Column("A"), "2 * B + C").apply(df)
    assert out["A"].tolist() == [12, 24] and list(out.columns) == ["B", "C", "my col", "A"]
    assert "A" not in df.columns


def test_apply_replaces_an_existing_column(df):
    out = Expression(Column("B"), "C - B").apply(df)
    assert out["B"].tolist() == [9, 18] and df["B"].tolist() == [1, 2]


@pytest.mark.parametrize(
    ("formula", "same_as"),
    [
        ("2 * B + C", None),
        ("(B + C) / 4 - C // 3 + C % 3 + B ** 2", None),
        ("-B + +C", None),
        ("`my col` * 2", "my_col * 2"),
        ("B > 1", None),
        ("B < C < 15", None),
        ("(B > 1) & (C > 10) | ~(B == 1)", None),
        ("B > 1 and C > 10 or not B != 2", None),
        ("sqrt(C) + abs(-B) + log10(C) + arctan2(B, C) + floor(1.5) + exp(B)", None),
        ("5", None),
        ("'x'", None),
        ("  B + 1  ", None),
    ],
)
def test_apply_computes_as_the_frame_evaluator(df, formula, same_as):
    got = Expression(Column("A"), formula).apply(df)
    ref = df.rename(columns={"my col": "my_col"}).eval("A = " + (same_as or formula.strip()))
    pd.testing.assert_series_equal(got["A"], ref["A"])


@pytest.mark.parametrize(
    ("formula", "named"),
    [
        ("__import__('os').system('echo ran')", "the call __import__('os').system('echo ran')"),
        ("B.__class__", "the attribute access B.__class__"),
        ("B[0]", "the subscript B[0]"),
        ("max(B)", "the call max(B)"),
        ("sqrt(x=B)", "the call with these arguments sqrt(x=B)"),
        ("@x + B", "the local variable '@x'"),
        ("B @ C", "the operator '@'"),
        ("(lambda: 1)()", "the call (lambda: 1)()"),
        ("[B, C]", "the expression [B, C]"),
        ("B in [1]", "the comparison B in [1]"),
        ("`my col`.real", "the attribute access `my col`.real"),
        ("f'{B}'", "the expression f'{B}'"),
    ],
)
def test_apply_refuses_the_rest(df, formula, named):
    before = df.copy()
    with pytest.raises(ValueError, match="Expression formula refused: ") as info:
        Expression(Column("A"), formula).apply(df)
    assert named in str(info.value)
    pd.testing.assert_frame_equal(df, before)


def test_apply_errors_pass_through(df):
    with pytest.raises(UndefinedVariableError, match="name 'D' is not defined"):
        Expression(Column("A"), "D + 1").apply(df)
    with pytest.raises(SyntaxError):
        Expression(Column("A"), "B +").apply(df)


def test_text_forms(incorrect_type):
    e = Expression(Column("A"), "2 * B + C")
    assert repr(e) == "Expression(column=Column(column_name='A'), expr=2 * B + C)"
    assert e.to_pd_str("df") == "df.eval('A = 2 * B + C')"
    assert Expression(TableColumn("a", "t"), "B + 'it\\'s'\n").to_pd_str("df") == (
        "df.eval('t.a = B + \\'it\\\\\\'s\\'\\n')"
    )
    assert e.get_children() == [e.column] and e.get_children() is not e.get_children()
    with pytest.raises(NotImplementedError):
        e.to_sql_str()
    for bad, got in [(None, "NoneType"), (3, "int")]:
        with pytest.raises(TypeError, match=incorrect_type("expr", "str", got)):
            Expression(Column("A"), bad)
    with pytest.raises(TypeError, match=incorrect_type("df_name", "str", "int")):
        e.to_pd_str(1)


@pytest.fixture
def grid():
    """Every pair of small values, so that each operator order shows in some row."""
    b, c = zip(*[(i, j) for i in range(-1, 4) for j in range(-1, 4)])
    return pd.DataFrame({"B": b, "C": c, "T": [i % 2 == 0 for i in range(25)]})


@pytest.mark.parametrize(
    "formula",
    [
        "B > 1 & C > 1",
        "B > 1 | C > 1",
        "B > 1 | C > 1 & B < 3",
        "B > 0 & C > 0 | B < 0 & C < 0",
        "B == 1 | C == 2",
        "B & C > 1",
        "not B > 1 & C > 1",
        "~T & B > 0",
        "~(B > 1) | C <= 0",
        "T | B != C & C >= 2",
        "B > 1 and C > 1 | T",
        "0 < B < 3 & C > 0",
        "B + C * 2 > 3 & C - B ** 2 < 1",
        "-B ** 2 + C",
        "2 ** C ** 2",
        "B * -C // 2 % 3 - C / 4",
        "(B > 1) & (C > 1)",
        "`B` > 1 & `C` > 1",
    ],
)
def test_operators_bind_as_in_the_frame_evaluator(grid, formula):
    got = Expression(Column("A"), formula).apply(grid)
    pd.testing.assert_series_equal(got["A"], grid.eval(formula).rename("A"), check_dtype=False)


def test_and_or_inside_texts_and_names_stay():
    df = pd.DataFrame({"a&b": ["x", "y"], "B": [1, 2]})
    out = Expression(Column("A"), "`a&b` + ' & |'").apply(df)
    assert out["A"].tolist() == ["x & |", "y & |"]


@pytest.mark.parametrize(
    ("formula", "value"),
    [
        ("2 ** 62", 2**62),
        ("(-2) ** 63", -(2**63)),
        ("2 ** 70", float(2**70)),
        ("9223372036854775807 + 1", 9.223372036854776e18),
        ("99999999999999999999 * 10", 1e21),
        ("9 ** 9 ** 9", math.inf),
        ("(-9) ** 9 ** 9", -math.inf),
        ("2 ** -1", 0.5),
        ("9.0 ** 9 ** 9", math.inf),
        ("(-9.0) ** 387420489", -math.inf),
        ("0.5 * 1" + "0" * 400, math.inf),
        ("7 // 2 - 7 % 3", 2),
        ("'ab' * 3", "ababab"),
    ],
)
def test_literals_are_computed_in_64_bits(df, formula, value):
    got = Expression(Column("A"), formula).apply(df)["A"].tolist()
    assert got == [value, value] and type(got[0]) is type(value)


@pytest.mark.parametrize(
    "formula",
    [
        "'ab' * 100000000",
        "'ab' * 99999999999999999999",
        "('a' * 9000000) + ('b' * 9000000)",
        "S * 100000000",
    ],
)
def test_built_texts_are_bounded(formula):
    df = pd.DataFrame({"S": ["x", "yy"]})
    with pytest.raises(ValueError, match="the text it builds would be longer than 16777216"):
        Expression(Column("A"), formula).apply(df)


def test_huge_powers_finish(finishes):
    finishes(
        "import pandas as pd\n"
        "from quillane.metadata.rules import Column, Expression\n"
        "df = pd.DataFrame({'B': [1, 2]})\n"
        "for formula in ['9 ** 9 ** 9', 'B ** 9 ** 9 ** 9', '(9 ** 9 ** 9) * 2 ** 999999',\n"
        "                '(-3) ** 99999999999 % 7']:\n"
        "    Expression(Column('A'), formula).apply(df)"
    )


# Each line: the formula's length in terms, then the value or the error it ends with. Python's
# parser gives & and | chains (read as `and` and `or`) and comparison chains flat; sums nest.
LONG_FORMULAS = """
import pandas as pd
from quillane.metadata.rules import Column, Expression
df = pd.DataFrame({'B': [1, -1]})
cases = [
    ' & '.join(['1 > 0'] * 100000),
    ' | '.join(['1 < 0'] * 100000),
    ' and '.join(['True'] * 100000),
    ' < '.join(['1'] * 100000),
    ' < '.join(['B'] * 20000),
    ' & '.join(['B > 0'] * 5000),
    ' + '.join(['B'] * 2000),
    ' + '.join(['B'] * 100000),
    '-' * 100000 + 'B',
    'not ' * 100000 + 'B',
    '-' * 1500 + 'B',
    ' ** '.join(['B'] * 1500),
]
for formula in cases:
    try:
        print(Expression(Column('A'), formula).apply(df)['A'].tolist())
    except ValueError as e:
        print(e)
"""


def test_long_and_deep_formulas_finish_or_are_refused(capped):
    parser = "Expression formula refused: it is nested too deeply for Python's parser to read."
    nest = "Expression formula refused: its operations nest more than 1000 levels deep."
    assert capped(LONG_FORMULAS) == [
        "[True, True]", "[False, False]", "[True, True]", "[False, False]", "[False, False]",
        "[True, False]", "[2000, -2000]", parser, parser, parser, nest, nest,
    ]


def test_deep_formulas_are_refused_past_a_raised_recursion_limit(capped):
    # the parser then builds trees deeper than any bound of its own
    out = capped("import sys\nsys.setrecursionlimit(200000)\n"
                 "from quillane.metadata.rules import Column, Expression\n"
                 "df = pd.DataFrame({'B': [1]})\n"
                 "for formula in ['-' * 5000 + 'B', '(' + ' + '.join(['B'] * 20000) + ') * 2']:\n"
                 "    try:\n"
                 "        print(Expression(Column('A'), formula).apply(df)['A'].tolist())\n"
                 "    except ValueError as e:\n"
                 "        print(e)\n")
    assert out == ["Expression formula refused: its operations nest more than 1000 levels deep.",
                   "[40000]"]


@pytest.fixture
def people():
    return pd.DataFrame({"sex": ["f", "m", "f"], "stage": [1, 2, 3], "x": [5, 6, 7]})


@pytest.mark.parametrize(
    "formula",
    ["'%2000000000d' % 1", "'%s-x' % sex", "sex % 2", "('%' + sex) % x"],
)
def test_percent_on_a_text_is_refused(people, formula):
    msg = ("Expression formula refused: '%' on a text formats it instead of computing a "
           "remainder, and formulas do not format texts.")
    with pytest.raises(ValueError, match=re.escape(msg)):
        Expression(Column("A"), formula).apply(people)


@pytest.mark.parametrize(
    ("formula", "where"),
    [
        ("sex * (stage * 100000000)", ""),
        ("(stage * 100000000) * sex", ""),
        ("sex * abs(100000000000)", ""),
        ("'ab' * (stage * 10000000)", ""),
        ("S * 2000", " in one column"),
        ("S * N", " in one column"),
    ],
)
def test_repeats_by_a_column_are_bounded(people, formula, where):
    # 100 cells of 6000 characters: 2000 repeats stay below the bound of a cell, not of a column
    df = people if not where else pd.DataFrame({"S": ["abc" * 2000] * 100, "N": [2000] * 100})
    bound = "16777216" if not where else "268435456"
    msg = f"Expression formula refused: the text it builds would be longer than {bound} characters{where}."
    with pytest.raises(ValueError, match=re.escape(msg)):
        Expression(Column("A"), formula).apply(df)


@pytest.mark.parametrize(
    ("formula", "values"),
    [
        ("sex * stage", ["f", "mm", "fff"]),
        ("stage * sex", ["f", "mm", "fff"]),
        ("sex * (stage - 2)", ["", "", "f"]),
        ("x % 4", [1, 2, 3]),
    ],
)
def test_repeats_and_remainders_within_the_bounds(people, formula, values):
    assert Expression(Column("A"), formula).apply(people)["A"].tolist() == values


def test_a_repeat_that_would_exhaust_memory_is_refused_under_a_cap(capped):
    out = capped("from quillane.metadata.rules import Column, Expression\n"
                 "df = pd.DataFrame({'sex': ['f', 'm'] * 500, 'stage': [1, 4] * 500})\n"
                 "for formula in ['sex * (stage * 100000000)', '\\'%2000000000d\\' % 1',\n"
                 "                'sex * (stage * 4000000)']:\n"
                 "    try:\n"
                 "        Expression(Column('A'), formula).apply(df)\n"
                 "    except ValueError as e:\n"
                 "        print(str(e).split(': ')[1][:30])\n")
    assert out == ["the text it builds would be lo", "'%' on a text formats it inste",
                   "the text it builds would be lo"]

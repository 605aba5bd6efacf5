import numpy as np
import pandas as pd
import pytest

from quillane.metadata.rules import (
    AllColumns,
    And,
    Column,
    Concatenate,
    DateDifference,
    Equals,
    GenericRule,
    GreaterThan,
    IsDate,
    IsIn,
    IsNull,
    Left,
    Length,
    LowerThan,
    Negate,
    Not,
    Or,
    Right,
    Substring,
    Sum,
    TableColumn,
    TrueRule,
    Upper,
    Value,
    ValueRange,
)


def days_between(df):
    delta = pd.to_datetime(df["d2"]) - pd.to_datetime(df["d1"])
    return pd.Series(delta.to_numpy().astype("timedelta64[D]").astype("float64"), index=df.index)


@pytest.mark.parametrize(
    ("rule", "mask"),
    [
        (GreaterThan(Column("a"), Value(5)), lambda df: df.a > 5),
        (GreaterThan(Column("a"), Value(5), inclusive=True), lambda df: df.a >= 5),
        (LowerThan(Value(2), Column("c")), lambda df: df.c > 2),
        (Equals(Column("b"), Value("it's")), lambda df: df.b == "it's"),
        (Equals(Column("a"), Column("c")), lambda df: df.a == df.c),
        (Not(IsNull(Column("b"))), lambda df: df.b.notna()),
        (
            And([GreaterThan(Column("a"), Value(1)), Not(IsNull(Column("b")))]),
            lambda df: (df.a > 1) & df.b.notna(),
        ),
        (
            Or([Equals(Column("b"), Value("x")), LowerThan(Column("c"), Value(3))]),
            lambda df: (df.b == "x") | (df.c < 3),
        ),
        (IsIn(Column("b"), [Value("x"), Value("zz"), Value(None)]), lambda df: df.b.isin(["x", "zz"]) | df.b.isna()),
        (IsIn(Column("a"), [Value(1), Value(float("nan"))]), lambda df: df.a == 1),
        (IsIn(Column("c"), []), lambda df: df.c < 0),
        (ValueRange(Column("a"), [Value(1), Value(10)]), lambda df: (df.a >= 1) & (df.a <= 10)),
        (
            ValueRange(Column("a"), [Value(1), Value(10)], low_inclusive=False),
            lambda df: (df.a > 1) & (df.a <= 10),
        ),
        (Equals(Length([Column("b")]), Value(1)), lambda df: df.b.astype(str).str.len() == 1),
        (Equals(Upper([Column("b")]), Value("ZZ")), lambda df: df.b == "zz"),
        (Equals(Right([Column("b"), Value(2)]), Value("'s")), lambda df: df.b == "it's"),
        (Equals(Left([Column("b"), Value(1)]), Value("i")), lambda df: df.b == "it's"),
        (Equals(Substring([Column("b"), Value(1), Value(3)]), Value("t'")), lambda df: df.b == "it's"),
        (
            GreaterThan(DateDifference([Value("day"), Column("d1"), Column("d2")]), Value(0)),
            lambda df: days_between(df) > 0,
        ),
        (IsDate([Column("d1")]), lambda df: df.d1.notna()),
        (
            Equals(Concatenate([Column("b"), Value("-"), Column("c")]), Value("x-1")),
            lambda df: (df.b == "x") & (df.c == 1),
        ),
        (Equals(Sum([Column("b"), Value("!")]), Value("y!")), lambda df: df.b == "y"),
        (GreaterThan(Sum([Column("a"), Column("c")]), Value(10)), lambda df: df.a + df.c > 10),
        (Equals(Negate(Column("c")), Value(-2)), lambda df: df.c == 2),
        (Equals(Column("a"), Value(float("inf"))), lambda df: df.a > 1e300),
        (Not(Equals(Column("a"), Value(float("-inf")))), lambda df: df.c > 0),
        (TrueRule(), lambda df: df.c > 0),
    ],
    ids=lambda x: x.to_sql_str() if isinstance(x, Equals) else None,
)
def test_filter_returns_the_rows_the_text_means(frame, with_meta, rule, mask):
    got = with_meta(rule).filter(frame)
    pd.testing.assert_frame_equal(got, frame[mask(frame).to_numpy()])


def test_table_and_all_columns():
    df = pd.DataFrame({"orders.amount": [1, 5], "discount_amount": [9, 0], "x": [1, 1]})
    assert GreaterThan(TableColumn("amount", "orders"), Value(2)).filter(df).index.tolist() == [1]
    # without a table: the first column, in frame order, whose name ends with the name
    assert GreaterThan(TableColumn("amount"), Value(2)).filter(df).index.tolist() == [1]
    with pytest.raises(ValueError, match="does not give one truth value per row"):
        Not(IsNull(AllColumns("disc"))).filter(df)  # a sub-frame of masks, not a row mask
    with pytest.raises(IndexError):
        GreaterThan(TableColumn("nope"), Value(2)).filter(df)


class TestTextStaysText:
    CODE = "__import__('pathlib').Path({path!r}).touch()"

    def test_names_and_literals_filter_by_their_text(self, tmp_path):
        path = str(tmp_path / "ran")
        name = "a'] + " + self.CODE.format(path=path) + " + df['"
        literal = "') | " + self.CODE.format(path=path) + " | ('"
        df = pd.DataFrame({name: [1, 2], "t": [literal, "x"]})
        assert GreaterThan(Column(name, meta=1), Value(1)).filter(df).index.tolist() == [1]
        assert Equals(Column("t", meta=1), Value(literal)).filter(df).index.tolist() == [0]
        assert not (tmp_path / "ran").exists()

    @pytest.mark.parametrize(
        "text",
        [
            CODE,
            "df['a'].__class__",
            "df.query('a > 1')",
            "df.eval('a > 1')",
            "df['a'].apply(lambda x: " + CODE + ")",
            "df['a'].apply(print)",
            "(lambda: 1)()",
            "df['a'] if True else df['c']",
            "df[df['a'] > 1]",
            "pd.read_csv({path!r})",
            "[c for c in df.columns if " + CODE + "]",
            "df['a'] != 1",
            "df['a'] ** 2 > 1",
            "data['a'] > 1",
        ],
    )
    def test_other_texts_are_refused_before_anything_runs(self, frame, tmp_path, text):
        path = str(tmp_path / "ran")

        class Crafted(GenericRule):
            def to_pd_str(self, df_name):
                return text.format(path=path)

        with pytest.raises(ValueError, match="Rule text is not evaluated: "):
            Crafted().filter(frame)
        assert not (tmp_path / "ran").exists()

    @pytest.mark.parametrize(
        "text", ["df['b'] == 'ab' * 100000000", "df['b'] == 'ab' * 99999999999999999999"]
    )
    def test_texts_built_from_literals_are_bounded(self, frame, text):
        class Repeat(GenericRule):
            def to_pd_str(self, df_name):
                return text

        with pytest.raises(ValueError, match="the text it builds would be longer than 16777216"):
            Repeat().filter(frame)

    def test_unparsable_text(self, frame):
        class Broken(GenericRule):
            def to_pd_str(self, df_name):
                return "df['a' >"

        with pytest.raises(ValueError, match="does not parse"):
            Broken().filter(frame)


@pytest.mark.parametrize(
    ("rule", "shown"),
    [
        (GreaterThan(Column("a"), Value(2)),
         "GreaterThan(Column(column_name='a'), Value(value=2))"),
        (And([IsNull(Column("b")), Equals(Column("c"), Value(1))]), "And("),
    ],
)
def test_a_rule_without_its_meta_says_how_to_give_it(frame, rule, shown):
    with pytest.raises(ValueError) as info:
        rule.filter(frame)
    message = str(info.value)
    assert message.startswith("Meta is not set for the rule " + shown)
    assert message.endswith("give it the frame's meta first with rule.set_meta(df_meta).")


def test_a_rule_that_gives_no_row_mask(frame, with_meta):
    with pytest.raises(ValueError, match="does not give one truth value per row"):
        with_meta(Sum([Column("a"), Column("c")])).filter(frame)


def test_filter_keeps_the_index_and_dtypes():
    df = pd.DataFrame({"a": np.arange(6.0)}, index=list("uvwxyz"))
    got = GreaterThan(Column("a", meta=1), Value(3)).filter(df)
    assert got.index.tolist() == ["y", "z"] and got["a"].dtype == np.float64


class TestGenericRule:
    def test_contract(self):
        rule = GenericRule()
        assert (rule.get_children(), rule.get_augment_func(True, value=1), repr(rule)) == (
            [],
            {},
            "GenericRule()",
        )
        with pytest.raises(NotImplementedError):
            rule.to_pd_str("df")
        with pytest.raises(NotImplementedError):
            rule.to_sql_str()

    def test_equality_compares_class_and_fields(self):
        a = Column("a")
        assert GreaterThan(a, Value(5)) == GreaterThan(Column("a"), Value(5))
        assert GreaterThan(a, Value(5)) != GreaterThan(a, Value(5), inclusive=True)
        assert GreaterThan(a, Value(5)) != LowerThan(a, Value(5))
        assert len(And([GreaterThan(a, Value(5)), GreaterThan(a, Value(5), inclusive=True)]).arguments) == 2
        assert Value(1) != 1
        with pytest.raises(TypeError, match="unhashable"):
            hash(Value(1))

    def test_set_meta_reaches_every_column(self, frame_meta):
        rule = And([Equals(Column("a"), Value(1)), Not(IsNull(Column("b")))])
        rule.set_meta(frame_meta)
        assert [c.meta for c in rule.get_children() if isinstance(c, Column)] == [
            frame_meta["a"],
            frame_meta["b"],
        ]


class Bare(GenericRule):
    """A rule whose pandas text is given as it stands, parentheses or not."""

    def __init__(self, text):
        self.text = text
        super().__init__()

    def to_pd_str(self, df_name):
        return self.text


class TestLargeTrees:
    def test_wide_and_or_filter_as_their_texts(self, frame, with_meta):
        wide_and = with_meta(And([LowerThan(Column("c"), Value(5 + i)) for i in range(3000)]
                                 + [GreaterThan(Column("a"), Value(1))]))
        pd.testing.assert_frame_equal(wide_and.filter(frame), frame[(frame.c < 5) & (frame.a > 1)])
        wide_or = with_meta(Or([Equals(Column("c"), Value(i)) for i in range(4, 3000)]))
        pd.testing.assert_frame_equal(wide_or.filter(frame), frame[frame.c >= 4])

    def test_deep_trees_filter_as_their_texts(self, frame, with_meta):
        rule, mask = GreaterThan(Column("c"), Value(1)), frame.c > 1
        for i in range(3000):
            step = GreaterThan(Column("a"), Value(float(i % 15)))
            if i % 3 == 2:
                rule, mask = Not(rule), ~mask
            elif i % 3:
                rule, mask = Or([rule, step]), mask | (frame.a > i % 15)
            else:
                rule, mask = And([rule, step]), mask & (frame.a > i % 15)
        with_meta(rule)
        pd.testing.assert_frame_equal(rule.filter(frame), frame[mask])

    @pytest.mark.parametrize(
        ("rule", "mask"),
        [
            # the texts join into (df['c'] > 1 & (df['c'] < 5)), a single comparison
            (And([Bare("df['c'] > 1"), Bare("(df['c'] < 5)")]),
             lambda df: df.c > (1 & (df.c < 5))),
            (Not(Bare("df['c'] > 1")), lambda df: ~df.c > 1),
            (Or([Bare("df['c'] == 1"), Bare("(df['c'] == 2)")]),
             lambda df: df.c == (1 | (df.c == 2))),
            (And([Bare("df['c'] + 1 > 3"), Bare("df['c'] * 2")]), lambda df: df.c + 1 > 3 & df.c * 2),
            (And([Bare("(df['c'] > 1)"), Bare("~(df['c'] > 3)")]),
             lambda df: (df.c > 1) & ~(df.c > 3)),
        ],
    )
    def test_arguments_are_read_in_the_whole_text_where_they_do_not_stand_alone(
            self, frame, rule, mask):
        pd.testing.assert_frame_equal(rule.filter(frame), frame[mask(frame).to_numpy()])

    def test_texts_nested_too_deeply_are_refused(self, frame):
        with pytest.raises(ValueError, match="its operations nest more than 1000 levels deep"):
            Bare("-" * 1500 + "df['c'] > 0").filter(frame)
        with pytest.raises(ValueError, match="is nested too deeply for Python's parser to read"):
            Bare("~" * 100000 + "df['c']").filter(frame)  # past the parser's own stack

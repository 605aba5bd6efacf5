import re
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import DataFrameMeta, DateTime, MetaExtractor, String
from quillane.metadata.rules import (
    And,
    Column,
    Equals,
    InvalidMarginal,
    Marginals,
    TrueRule,
    Value,
    ValueRange,
)
from quillane.metadata.rules import marginals as marginals_module
from quillane.model import ModelFactory
from quillane.model.models import Histogram, KernelDensityEstimate


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    return pd.DataFrame(
        {
            "colour": rng.choice(["red", "blue"], 200),
            "price": rng.uniform(0, 100, 200).round(2),
            "day": pd.date_range("2020-01-01", periods=200).strftime("%Y-%m-%d"),
        }
    )


@pytest.fixture(scope="module")
def df_model(data):
    model = ModelFactory()(MetaExtractor.extract(data))
    model.fit(data)
    assert isinstance(model["colour"], Histogram) and isinstance(model["price"], KernelDensityEstimate)
    return model


class FakeModel(dict):
    """A data-frame model: column models by name and the frame's meta."""

    def __init__(self, models):
        super().__init__({m.meta.name: m for m in models})
        self.meta = DataFrameMeta("df", children=[m.meta for m in models])


def test_joined_probabilities_over_a_fitted_model(data, df_model):
    wanted = {"colour": [("red", 0.25), ("blue", 0.75)], "price": [("[0, 50)", 0.5), ("[50, 100]", 0.5)]}
    m = Marginals(wanted, df_model)
    assert (len(m), list(m), "colour" in m) == (2, ["colour", "price"], True)
    joined = m.get_joined_probs()
    assert [p for _, p in joined] == [0.125, 0.125, 0.375, 0.375]
    assert [r.to_sql_str() for r, _ in joined] == [
        "((colour = 'red') AND (0.0 <= price AND price < 50.0))",
        "((colour = 'red') AND price BETWEEN 50.0 AND 100.0)",
        "((colour = 'blue') AND (0.0 <= price AND price < 50.0))",
        "((colour = 'blue') AND price BETWEEN 50.0 AND 100.0)",
    ]
    first = joined[0][0]
    assert first.to_pd_str("df") == "((df['colour'] == 'red') & ((0.0 <= df['price']) & (df['price'] < 50.0)))"
    expected = data[(data.colour == "red") & (data.price >= 0) & (data.price < 50)]
    pd.testing.assert_frame_equal(first.filter(data), expected)
    assert joined[1][0].arguments[0] is joined[0][0].arguments[0]


def test_date_marginals(data, df_model):
    (rule, p), = Marginals({"day": [("[2020-01-10, 2020-01-20)", 1.0)]}, df_model).get_joined_probs()
    assert p == 1.0 and len(rule.filter(data)) == 10


def test_rules_per_column(df_model):
    m = Marginals({"colour": [("red", 1)], "price": [("(1, 2]", 1.0)]}, df_model)
    (rule, p), = m["colour"]
    assert rule == Equals(Column("colour", df_model.meta["colour"]), Value("red")) and p == 1
    (rng, _), = m["price"]
    assert isinstance(rng, ValueRange) and (rng.low_inclusive, rng.high_inclusive) == (False, True)
    assert rng.v1.meta is not None
    assert m.get_joined_probs()[0][1] == 1.0
    assert Marginals({"colour": [("red", 1)]}, df_model).get_joined_probs()[0][1] == 1


def test_no_marginals():
    m = Marginals({}, None)
    assert (len(m), list(m)) == (0, [])
    (rule, p), = m.get_joined_probs()
    assert isinstance(rule, TrueRule) and p == 1.0 and type(p) is float


def test_order_of_combinations(df_model):
    m = Marginals({"colour": [("red", 0.5), ("blue", 0.5)], "price": [("[0, 1]", 0.2), ("[1, 2]", 0.3), ("[2, 3]", 0.5)]}, df_model)
    pairs = [tuple(arg.to_sql_str() for arg in rule.arguments) for rule, _ in m.get_joined_probs()]
    assert [p[0] for p in pairs] == ["(colour = 'red')"] * 3 + ["(colour = 'blue')"] * 3
    assert [p[1][-10:] for p in pairs[:3]] == [r.to_sql_str()[-10:] for r, _ in m["price"]]


@pytest.mark.parametrize(
    ("wanted", "error", "message"),
    [
        (OrderedDict(a=[]), TypeError, "Argument 'explicit_marginals' has incorrect type (expected dict, got collections.OrderedDict)"),
        ({1: []}, TypeError, "column name in explicit marginals must be type str, got type '<class 'int'>'"),
        ({"colour": ("red", 1.0)}, TypeError, "marginals for each column must be contained in a list, got type '<class 'tuple'>'"),
        ({"colour": [(None, 0.5)]}, TypeError, "rule in marginal must be type str, got type '<class 'NoneType'>'"),
        ({"colour": [("red", "1")]}, TypeError, "marginal probabilities must be numeric, got type '<class 'str'>'"),
        ({"colour": [("red", 1.0, 2)]}, ValueError, "too many values to unpack (expected 2)"),
        ({"colour": []}, InvalidMarginal, "Marginal probabilities do not add up to 1 for 'colour'"),
        ({"colour": [("red", 0.5), ("blue", 0.49998)]}, InvalidMarginal, "do not add up to 1 for 'colour'"),
        ({"nope": [("x", 0.5)]}, InvalidMarginal, "do not add up to 1 for 'nope'"),
        ({"nope": [("x", 1.0)]}, InvalidMarginal, "Column 'nope' not found in learned values for the given synthesizer."),
        ({type("S", (str,), {})("colour"): [("red", 1.0)]}, TypeError, "Argument 'col' has incorrect type (expected str, got S)"),
        ({"colour": type("L", (list,), {})([("red", 1.0)])}, TypeError, "Argument 'cond' has incorrect type (expected list, got L)"),
        ({"price": [(5, 1.0)]}, TypeError, "Rule string for column price should be an interval string, as column is continuous, got type <class 'int'>"),
        ({"price": [(type("S", (str,), {})("[1, 2]"), 1.0)]}, TypeError, "Argument 's' has incorrect type (expected str, got S)"),
        ({"price": [("1 to 2", 1.0)]}, ValueError, "Can't match given string '1 to 2'"),
    ],
)
def test_invalid_marginals(df_model, wanted, error, message):
    with pytest.raises(error, match=re.escape(message)):
        Marginals(wanted, df_model)


@pytest.mark.parametrize(
    "wanted",
    [
        {"colour": [("red", 0.3333333)] * 3},
        {"colour": [("red", 1.5), ("blue", -0.5)]},
        {"colour": [("a", True)]},
        {"colour": [("[0, 1]", 1.0)]},
    ],
)
def test_accepted_marginals(df_model, wanted):
    Marginals(wanted, df_model)


def test_lookups(df_model, incorrect_type):
    m = Marginals({"colour": [("red", 1.0)]}, df_model)
    with pytest.raises(KeyError, match="price"):
        m["price"]
    for look in (lambda: m[1], lambda: 1 in m, lambda: m.get(1)):
        with pytest.raises(TypeError, match=incorrect_type("k", "str", "int")):
            look()


def test_date_columns_pass_their_format():
    dated = FakeModel([KernelDensityEstimate(DateTime("day", date_format="%d/%m/%Y"))])
    (rule, _), = Marginals({"day": [("[01/02/2020, 10/02/2020]", 1.0)]}, dated)["day"]
    assert [v.value for v in rule.v2] == [pd.Timestamp("2020-02-01"), pd.Timestamp("2020-02-10")]
    undated = FakeModel([KernelDensityEstimate(DateTime("day"))])
    with pytest.raises(ValueError, match="column day has not been extracted and doesn't contain a date format"):
        Marginals({"day": [("[2020-01-01, 2020-01-02]", 1.0)]}, undated)


def test_models_of_neither_kind():
    class Odd:
        meta = String("x")

    with pytest.raises(InvalidMarginal, match="neither discrete nor continuous"):
        marginals_module._parse_rule_from_explicit_marginal("x", "a", {"x": Odd()})


def test_true_rule(incorrect_type):
    rule = TrueRule()
    assert (rule.to_pd_str("frame"), rule.get_children()) == ("pd.Series(True, index=frame.index)", [])
    with pytest.raises(NotImplementedError):
        rule.to_sql_str()
    with pytest.raises(TypeError, match=incorrect_type("df_name", "str", "NoneType")):
        rule.to_pd_str(None)
    assert And([rule]).to_pd_str("df") == "(pd.Series(True, index=df.index))"

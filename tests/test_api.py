import copy
import re
import warnings

import numpy as np
import pandas as pd
import pytest
import yaml

from quillane import api, orvisk
from quillane.metadata.rules import GenerationError

FULL = """
annotations:
  person:
  - name: person
    labels: {firstname: first_name, lastname: last_name}
    locales: [en_GB]
meta:
  integer:
  - name: age
model:
  Histogram:
  - name: city
masking:
  rounding:
  - name: income
    bins: 4
rules:
  filter:
  - and:
    - greater_than: [{column: age}, {value: 30}]
    - not: [{equals: [{column: city}, {value: Nowhere}]}]
  expressions:
    age_twice: "2 * age"
learn: {num_steps: 20, latent_size: 8, batch_size: 64}
synthesize:
  num_rows: 300
  produce_nans: false
  rebalance:
  - column: city
    marginals: [[Rome, 0.34], [Oslo, 0.33], [Lima, 0.33]]
"""


@pytest.fixture(scope="module")
def people():
    rng = np.random.default_rng(0)
    n = 200
    return pd.DataFrame({
        "first_name": rng.choice(["Ann", "Bob", "Cleo", "Dan"], n),
        "last_name": rng.choice(["Smith", "Jones", "Brown"], n),
        "age": rng.integers(18, 80, n),
        "income": rng.normal(50000, 10000, n).round(2),
        "city": rng.choice(["Rome", "Oslo", "Lima"], n, p=[0.7, 0.2, 0.1]),
    })


def test_every_key_runs_end_to_end(people):
    params = yaml.safe_load(FULL)
    before = people.copy()
    out = api.synthesize(people, params, verbosity=0)
    pd.testing.assert_frame_equal(people, before)
    assert out.columns.tolist() == [*people.columns, "age_twice"] and len(out) == 300
    assert set(out["income"]).issubset(
        set(pd.qcut(people["income"], 4).astype(str).unique()))
    assert (out["age"] > 30).all() and (out["age_twice"] == 2 * out["age"]).all()
    shares = out["city"].value_counts(normalize=True)
    assert shares.to_dict() == pytest.approx({"Rome": 0.34, "Oslo": 0.33, "Lima": 0.33}, abs=0.02)


def test_plain_run_generates_as_many_rows_as_the_input(people, capsys):
    params = {"learn": {"num_steps": 5}, "synthesize": {"num_rows": None, "rebalance": []}}
    out = api.synthesize(people, params)
    assert out.shape == people.shape
    printed = capsys.readouterr().out
    assert "Training Step" in printed and "Generating rows: 100%" in printed


def test_generated_configuration_is_valid(people):
    config = orvisk.generate_config(people)
    api.validate_config(config)
    api.validate_config(yaml.safe_load(FULL))


@pytest.mark.parametrize(
    ("config", "message"),
    [
        (None, "The configuration must be a mapping of sections (the document is empty). "
               "Got None instead."),
        ([1], "The configuration must be a mapping of sections. Got [1] instead."),
        ({"outfile": "x"}, "Configuration key 'outfile' is not known."),
        ({"learn": {"epochs": 1}}, "Configuration key 'learn.epochs' is not known."),
        ({"synthesize": {"rows": 1}}, "Configuration key 'synthesize.rows' is not known."),
        ({"learn": [1]}, "Configuration key 'learn' must be a mapping. Got [1] instead."),
        ({"learn": {"num_steps": -1}},
         "Configuration key 'learn.num_steps' must be an integer from 0 to 2147483647 or null. "
         "Got -1 instead."),
        ({"learn": {"latent_size": True}},
         "Configuration key 'learn.latent_size' must be an integer from 1 to 2147483647 or null. "
         "Got True instead."),
        ({"learn": {"batch_size": None}},
         "Configuration key 'learn.batch_size' must be an integer from 1 to 2147483647. Got None "
         "instead."),
        ({"synthesize": {"num_rows": 0}},
         "Configuration key 'synthesize.num_rows' must be an integer from 1 to 2147483647 or "
         "null. Got 0"),
        ({"synthesize": {"produce_nans": 1}},
         "Configuration key 'synthesize.produce_nans' must be a boolean. Got 1 instead."),
        ({"synthesize": {"rebalance": {}}},
         "Configuration key 'synthesize.rebalance' must be a list. Got {} instead."),
        ({"synthesize": {"rebalance": [{"column": "c", "marginals": [["a"]]}]}},
         "Configuration key 'synthesize.rebalance[0].marginals[0]' must be a list of a "
         "category and its probability."),
        ({"out_file": 3}, "Configuration key 'out_file' must be a text. Got 3 instead."),
        ({"rules": []}, "Configuration key 'rules' must be a mapping."),
        ({"meta": {"integr": [{"name": "a"}]}}, "Configuration key 'meta.integr' is not known."),
        ({"meta": {"integer": [{"title": "a"}]}},
         "Configuration key 'meta.integer[0]' must hold 'name'."),
        ({"model": {"Histo": [{"name": "a"}]}}, "Configuration key 'model.Histo' is not known."),
        ({"masking": {"blur": [{"name": "a"}]}},
         "Configuration key 'masking.blur[0]' is not a valid mask: Given masking technique "
         "'blur' for column 'a' not supported."),
        ({"rules": {"filter": [{"greater_thann": []}]}},
         "Configuration key 'rules.filter[0].greater_thann' is not known."),
        ({"rules": {"filter": [{"and": [{"gt": []}]}]}},
         "Configuration key 'rules.filter[0].and[0].gt' is not known."),
        ({"rules": {"filter": [{"interval": ["age"]}]}},
         "Configuration key 'rules.filter[0].interval' must be a list of a column name and an "
         "interval text."),
        ({"rules": {"expressions": {"a": 2}}},
         "Configuration key 'rules.expressions.a' must be a text. Got 2 instead."),
        ({"annotations": {"pet": []}}, "Configuration key 'annotations.pet' is not known."),
        ({"masking": {"rounding": [{"name": "a", "n_bins": 3}]}},
         "Configuration key 'masking.rounding[0].n_bins' is not known. Expected one of name, "
         "bins."),
        ({"synthesize": {"rebalance": [{"column": "c", "marginals": [["a", -0.1]]}]}},
         "Configuration key 'synthesize.rebalance[0].marginals[0][1]' must be a probability from "
         "0 to 1. Got -0.1 instead."),
        ({"learn": {"num_steps": "x" * 10**6}},
         "Configuration key 'learn.num_steps' must be an integer from 0 to 2147483647 or null. "
         "Got '" + "x" * 27 + "..." + "x" * 28 + "' instead."),
        ({"annotations": {"person": [{"name": "p", "labels": {"nickname": "n"}}]}},
         "Configuration key 'annotations.person[0].labels.nickname' is not known. Expected a "
         "field of PersonLabels."),
        ({"synthesize": {"rebalance": [{"column": "c", "marginals": [["a", 0.9], ["b", 0.9]]}]}},
         "Configuration key 'synthesize.rebalance[0].marginals' holds probabilities that sum to "
         "1.8; expected a sum of 1."),
        ({"synthesize": {"rebalance": [{"column": "c", "marginals": [["a", 0.5], ["b", 0.49998]]}]}},
         "Configuration key 'synthesize.rebalance[0].marginals' holds probabilities that sum to "
         "0.99998; expected a sum of 1."),
        ({"synthesize": {"rebalance": [{"column": "c", "marginals": []}]}},
         "Configuration key 'synthesize.rebalance[0].marginals' holds probabilities that sum to "
         "0; expected a sum of 1."),
        ({"rules": {"filter": [{"greater_than": [{"column": "a"}, {"value": 60}, {"value": False}]}]}},
         "Configuration key 'rules.filter[0]' is not a valid rule: greater_than compares exactly "
         "two operands; got 3."),
        ({"rules": {"filter": [{"not": [{"lower_than": [{"column": "a"}]}]}]}},
         "Configuration key 'rules.filter[0].not[0]' is not a valid rule: lower_than compares "
         "exactly two operands; got 1."),
        ({"rules": {"filter": [{"value_range": [{"column": "a"}, [{"value": 1}, {"value": 2}], False]}]}},
         "Configuration key 'rules.filter[0]' is not a valid rule: value_range compares exactly "
         "two operands; got 3."),
        ({"rules": {"filter": [{"equals": [{"column": "a"}, {"value": 1}, {"value": 1}]}]}},
         "Configuration key 'rules.filter[0]' is not a valid rule: equals compares exactly two "
         "operands; got 3."),
    ],
)
def test_validation_names_the_key(config, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        api.validate_config(config)


def cyclic():
    masking = {"hashing": []}
    masking["hashing"].append(masking)
    return {"masking": masking}


def shared():
    level = ["x"]
    for _ in range(25):
        level = [level, level]
    return {"rules": {"filter": level}}


def deep():
    config = inner = {}
    for _ in range(3000):
        inner["a"] = {}
        inner = inner["a"]
    return {"annotations": config}


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (cyclic, "Configuration key 'masking.hashing[0]' holds a list or mapping that also "
                 "appears elsewhere in it; a configuration is a tree, without shared or cyclic "
                 "parts."),
        (shared, "Configuration key 'rules.filter" + "[0]" * 24 + "[1]' holds a list or mapping "
                 "that also appears"),
        (deep, "nests deeper than 32 levels; a configuration is a shallow tree."),
    ],
)
def test_documents_that_are_no_small_tree(make, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        api.validate_config(make())


@pytest.mark.parametrize(
    ("config", "message"),
    [
        ({"masking": {"hashing": [{"name": "nosuchcol"}]}},
         "Configuration key 'masking.hashing[0].name' names no column of the table: "
         "'nosuchcol'."),
        ({"annotations": {"person": [{"name": "p", "labels": {"firstname": "given"}}]}},
         "Configuration key 'annotations.person[0].labels.firstname' names no column of the "
         "table: 'given'."),
        ({"model": {"Histogram": [{"name": "city", "bins": 3}]}},
         "Configuration key 'model.Histogram[0]' is not a valid model: "),
        ({"rules": {"filter": [{"equals": [{"column": "city"}]}]}},
         "Configuration key 'rules.filter[0]' is not a valid rule: "),
        ({"rules": {"expressions": {"twice": "2 * ages"}}},
         "Configuration key 'rules.expressions.twice' is not a valid expression: "),
        ({"synthesize": {"rebalance": ["income"]}},
         "Configuration key 'synthesize.rebalance[0]' names column 'income', which holds no "
         "categories to rebalance"),
        ({"synthesize": {"rebalance": [{"column": "city", "marginals": [["Paris", 1.0]]}]}},
         "Configuration key 'synthesize.rebalance[0].marginals[0][0]' names no category of "
         "column 'city': 'Paris'."),
        ({"synthesize": {"rebalance": [{"column": "city", "marginals": [["Rome", 0.5],
                                                                         ["Rome", 0.5]]}]}},
         "Configuration key 'synthesize.rebalance[0].marginals[1][0]' names category 'Rome' of "
         "column 'city' a second time; each category is given once."),
        ({"meta": {"Bool": [{"name": "city"}]}},
         "Configuration key 'meta.Bool[0]' describes column 'city' as Bool, but only 0 of its "
         "200 values read as truth values (True, False, 0 or 1); the others hold "),
        ({"meta": {"bool": [{"name": "income"}]}},
         "Configuration key 'meta.bool[0]' describes column 'income' as Bool, but only 0 of its "
         "200 values read as truth values (True, False, 0 or 1); the others hold "),
        ({"meta": {"integer": [{"name": "city"}]}},
         "Configuration key 'meta.integer[0]' describes column 'city' as Integer, but only 0 of "
         "its 200 values read as whole numbers; the others hold "),
        ({"meta": {"integer_bool": [{"name": "income"}]}},
         "Configuration key 'meta.integer_bool[0]' describes column 'income' as IntegerBool, but "
         "only "),
        ({"meta": {"float": [{"name": "last_name"}]}},
         "Configuration key 'meta.float[0]' describes column 'last_name' as Float, but only 0 of "
         "its 200 values read as numbers; the others hold "),
        ({"meta": {"date_time": [{"name": "city"}]}},
         "Configuration key 'meta.date_time[0]' describes column 'city' as DateTime, but only 0 "
         "of its 200 values read as dates; the others hold "),
        ({"meta": {"date_time": [{"name": "age"}]}},
         "Configuration key 'meta.date_time[0]' describes column 'age' as DateTime, but only 0 "
         "of its 200 values read as dates; the others hold "),
    ],
)
def test_checked_against_the_table_before_learning(people, monkeypatch, config, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        api.validate_config(config, people)
    with pytest.raises(ValueError, match=re.escape(message)):
        api.synthesize(people, config, verbosity=0)
    assert config == copy.deepcopy(config)


@pytest.fixture(scope="module")
def mostly():
    """Columns that a meta reads in part: the unreadable cells become missing, or stay as they are."""
    n = 40
    return pd.DataFrame({
        "count": ["n/a"] * 3 + [str(i) for i in range(n - 3)],  # 37 of 40 whole numbers
        "when": ["2021-01-%02d" % (i % 28 + 1) for i in range(n - 1)] + ["someday"],
        "flag": [0, 1] * (n // 2 - 1) + [2, 2],
        "few": ["x"] * 36 + ["1", "2", "3", "4"],  # 4 of 40 numbers: one in ten reads
    })


@pytest.mark.parametrize(
    ("meta", "warned"),
    [({"integer": [{"name": "count"}]},
      "Configuration key 'meta.integer[0]' describes column 'count' as Integer: 3 of its 40 "
      "values read as no whole number ('n/a'), taken as missing values."),
     ({"date_time": [{"name": "when"}]},
      "Configuration key 'meta.date_time[0]' describes column 'when' as DateTime: 1 of its 40 "
      "values read as no date ('someday'), taken as missing values."),
     ({"integer_bool": [{"name": "flag"}]}, None)],
    ids=["integer", "date-time", "integer-bool"],
)
def test_overrides_that_read_most_of_their_column_pass(mostly, meta, warned):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        api.validate_config({"meta": meta}, mostly)
    assert [str(w.message) for w in seen] == ([warned] if warned else [])


def test_bool_takes_truth_values_with_missing_cells_and_names_the_model_of_labels():
    frame = pd.DataFrame({"gaps": pd.Series([True, False, None, True] * 10, dtype=object),
                          "answer": ["yes", "no"] * 20})
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        api.validate_config({"meta": {"Bool": [{"name": "gaps"}]}}, frame)
    assert [str(w.message) for w in seen] == []
    message = ("Configuration key 'meta.Bool[0]' describes column 'answer' as Bool, but only 0 "
               "of its 40 values read as truth values (True, False, 0 or 1); the others hold "
               "'yes', 'no'. Without the override the column is described as String: its 2 "
               "labels are modelled as categories, in their shares, and come back as they are "
               "written.")
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        api.validate_config({"meta": {"Bool": [{"name": "answer"}]}}, frame)


@pytest.mark.parametrize(
    ("meta", "message"),
    [({"bool": [{"name": "flag"}]},
      "Configuration key 'meta.bool[0]' describes column 'flag' as Bool, but only 38 of its 40 "
      "values read as truth values (True, False, 0 or 1); the others hold 2."),
     ({"float": [{"name": "few"}]},
      "Configuration key 'meta.float[0]' describes column 'few' as Float, but 36 of its 40 "
      "values read as no number ('x'); expected fewer than a quarter, which are taken as missing "
      "values.")],
    ids=["bool-turns-2-into-true", "float-on-nine-in-ten-texts"],
)
def test_overrides_that_would_change_or_lose_values_are_refused(mostly, meta, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        api.validate_config({"meta": meta}, mostly)


@pytest.mark.parametrize(
    ("num_rows", "refused"), [(None, False), (20, False), (2000, True)],
    ids=["as-the-table", "fewer", "more"],
)
def test_repeat_bound_is_checked_for_the_rows_asked_for(people, num_rows, refused):
    # 200 rows of names of 3 or 4 letters, each 50000 times: 32.5 million characters, and ten
    # times that for 2000 rows, past the bound of 268435456 in one column.
    config = {"rules": {"expressions": {"echo": "first_name * 50000"}},
              "synthesize": {"num_rows": num_rows}}
    if not refused:
        api.validate_config(config, people)
        return
    with pytest.raises(ValueError, match=re.escape(
            "Configuration key 'rules.expressions.echo' is not a valid expression: Expression "
            "formula refused: the text it builds would be longer than 268435456 characters in "
            "one column.")):
        api.validate_config(config, people)


def test_rebalance_shares_within_rounding_pass(people):
    third = 0.3333333
    api.validate_config({"synthesize": {"rebalance": [
        {"column": "city", "marginals": [["Rome", third], ["Oslo", third], ["Lima", third]]}]}},
        people)


def test_a_column_named_like_an_indicator_keeps_its_values(capsys):
    rng = np.random.default_rng(2)
    n = 60
    a = rng.normal(5.0, 1.0, n)
    a[::6] = np.nan
    df = pd.DataFrame({"a": a, "a_nan": rng.choice(["low", "high"], n).astype(object)})
    out = api.synthesize(df, {"learn": {"num_steps": 2}}, verbosity=0)
    assert out.columns.tolist() == ["a", "a_nan"] and len(out) == n
    assert set(out["a_nan"]) <= {"low", "high"} and out["a"].notna().any()


def test_an_empty_table_is_refused(people):
    with pytest.raises(ValueError, match="The table has no rows; there is nothing to learn from."):
        api.synthesize(people.head(0), {})


def test_infinite_numbers_are_refused_and_the_callers_warning_filters_hold():
    infinite = pd.DataFrame({"v": [1.5, -np.inf, 2.5, np.inf] * 10, "k": ["a", "b"] * 20})
    with pytest.raises(ValueError, match=re.escape(
            "Column 'v' holds inf or -inf in 20 of its 40 cells; expected finite numbers, with "
            "missing ones empty or NaN.")):
        api.synthesize(infinite, {"learn": {"num_steps": 1}}, verbosity=0)
    # the command shows warnings as lines of its own; a program's filters still raise them
    texts = pd.DataFrame({"note": [f"note {i}" for i in range(40)], "x": np.arange(40) % 3})
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        with pytest.raises(UserWarning, match="Column 'note' holds 40 distinct texts"):
            api.synthesize(texts, {"learn": {"num_steps": 1}}, verbosity=0)


def test_texts_the_reading_loses_are_named():
    # a line's number with codes for its variants in 21 of 100 rows, which the kit's reading of
    # numbers leaves missing: the output's cells of them come back empty, and the run says so
    rng = np.random.default_rng(4)
    codes = ["7bis"] * 6 + ["1, 5, 8"] * 5 + ["12a"] * 5 + ["N1", "N2", "3/4", "x", "x"]
    line = codes + [str(v) for v in rng.integers(1, 40, 100 - len(codes))]
    df = pd.DataFrame({"line": line, "x": rng.normal(size=100).round(2)})
    told = ("column 'line' is read as numbers, the other texts as missing cells: 21 of its 100 "
            "cells (21 %) hold texts that are no number ('7bis', '1, 5, 8', '12a' + 4 more); "
            "expected numbers, with missing cells empty or a marker such as NA")
    with pytest.warns(UserWarning, match=re.escape(told)) as record:
        out = api.synthesize(df, {"learn": {"num_steps": 2}}, verbosity=0)
    assert sum(str(w.message) == told for w in record) == 1
    assert out["line"].isna().any() and not out["line"].isin(codes).any()


def test_a_rule_no_row_meets_is_named(people):
    params = {"learn": {"num_steps": 1},
              "rules": {"filter": [{"greater_than": [{"column": "age"}, {"value": 1000}]}]}}
    with pytest.raises(GenerationError) as info:
        api.synthesize(people, params, verbosity=0)
    assert "GreaterThan" in str(info.value) or "age > 1000" in str(info.value)
    assert "TrueRule" not in str(info.value)


@pytest.fixture(scope="module")
def pbc_like():
    rng = np.random.default_rng(3)
    n = 60
    copper = rng.gamma(2.0, 40.0, n).round(0)
    copper[::5] = np.nan
    return pd.DataFrame({"id": np.arange(1, n + 1), "age": rng.integers(30, 80, n),
                         "copper": copper})


def hex_digests(values):
    return values.map(lambda v: isinstance(v, str) and re.fullmatch("[0-9a-f]{64}", v) is not None)


@pytest.mark.parametrize(
    ("masking", "sections", "notes", "masked"),
    [
        ({"nan": [{"name": "copper"}]}, ("meta", "model"),
         ["meta.integer[2] describes column 'copper' as integer, but its mask makes it string; "
          "the column's meta follows the mask.",
          "model.KernelDensityEstimate[1] models column 'copper' as KernelDensityEstimate, but "
          "its mask makes it Histogram; the column's model follows the mask."],
         lambda col, real: (col.isna() | (col == "")).all()),
        ({"rounding": [{"name": "age", "bins": 4}]}, ("meta", "model"),
         ["meta.integer[1] describes column 'age' as integer, but its mask makes it string; the "
          "column's meta follows the mask.",
          "model.KernelDensityEstimate[0] models column 'age' as KernelDensityEstimate, but its "
          "mask makes it Histogram; the column's model follows the mask."],
         lambda col, real: col.isin(pd.qcut(real, 4).astype(str).unique()).all()),
        ({"hashing": [{"name": "id"}]}, ("meta", "model"),
         ["meta.integer[0] describes column 'id' as integer, but its mask makes it string; the "
          "column's meta follows the mask.",
          "model.Enumeration[0] models column 'id' as Enumeration, but its mask makes it "
          "Histogram; the column's model follows the mask."],
         lambda col, real: hex_digests(col).all()),
        ({"hashing": [{"name": "id"}]}, ("model",),
         ["model.Enumeration[0] models column 'id' as Enumeration, but its mask makes it "
          "Histogram; the column's model follows the mask."],
         lambda col, real: hex_digests(col).all()),
    ],
    ids=["nan", "rounding", "hashing", "hashing-model-only"],
)
@pytest.mark.filterwarnings("ignore:Column 'id' holds 60 distinct texts")
def test_generated_sections_follow_the_masks(pbc_like, capsys, masking, sections, notes, masked):
    """The route of -g then -c: masks added to a generated configuration whose meta and model
    sections still describe the columns before masking."""
    params = orvisk.generate_config(pbc_like)
    params = {k: v for k, v in params.items() if k not in {"meta", "model"} - set(sections)}
    params["masking"] = masking
    params["learn"]["num_steps"] = 5
    before = copy.deepcopy(params)
    out = api.synthesize(pbc_like, params)
    printed = capsys.readouterr().out.splitlines()
    assert [line for line in printed if "follows the mask" in line] == notes
    column = masking[next(iter(masking))][0]["name"]
    assert len(out) == len(pbc_like) and masked(out[column], pbc_like[column])
    assert params == before


@pytest.mark.filterwarnings("ignore:Column 'id' holds 60 distinct texts")
def test_entries_that_fit_the_mask_are_kept(pbc_like, capsys):
    params = {"masking": {"hashing": [{"name": "id"}]}, "meta": {"string": [{"name": "id"}]},
              "model": {"Histogram": [{"name": "id"}]}, "learn": {"num_steps": 2}}
    out = api.synthesize(pbc_like, params)
    assert "follows the mask" not in capsys.readouterr().out and hex_digests(out["id"]).all()
    params["meta"] = {"string": [{"name": "ident"}]}
    with pytest.raises(ValueError, match=re.escape(
            "Configuration key 'meta.string[0].name' names no column of the table: 'ident'.")):
        api.validate_config(params, pbc_like)

import importlib.util
import pathlib
import re

import numpy as np
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

from quillane.transformer.chronel import ChronelDifferenceTransformer as T

_spec = importlib.util.spec_from_file_location(
    "chronel_reference", pathlib.Path(__file__).with_name("chronel_reference.py"))
ref = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ref)


@pytest.fixture
def example():
    # A: 3 rows given out of time order; B: 1 row.
    return pd.DataFrame({"id": ["A", "A", "A", "B"], "t": [3, 1, 2, 1],
                         "v": [9.0, 1.0, 4.0, 7.0], "c": ["y", "x", "x", "z"]})


def entity_frame(seed, n=60, missing_ids=True):
    rng = np.random.default_rng(seed)
    ids = rng.integers(0, 20, n).astype(float)
    if missing_ids:
        ids[rng.random(n) < 0.05] = np.nan
    v = rng.normal(size=n)
    v[rng.random(n) < 0.1] = np.nan
    dates = pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 500, n), "D")
    dates = pd.Series(dates)
    dates[rng.random(n) < 0.1] = pd.NaT
    cats = rng.choice(["p", "q", "r"], n).astype(object)
    cats[rng.random(n) < 0.1] = None
    return pd.DataFrame({
        "id": ids, "t": rng.integers(0, 5, n), "v": v, "i": rng.integers(-50, 50, n),
        "i8": rng.integers(-5, 5, n).astype("int8"), "d": dates, "c": cats,
        "n": rng.choice([1, 2, 3], n).astype(object), "keep": rng.random(n),
    })


class TestDifferencing:
    def test_example_entities(self, example):
        tr = T(example, "id", "t", ["v", "c"])
        diff = tr.df_multi_entry_per_group_diff
        assert list(diff.columns) == ["id", "t", "NUM_GROUP_ENTRIES", "v_diff", "c_diff"]
        assert diff["v_diff"].tolist() == [3.0, 5.0]
        assert diff["c_diff"].tolist() == ["('x', 'x')", "('x', 'y')"]
        assert diff["NUM_GROUP_ENTRIES"].tolist() == [3, 3] and tr.category_counts == {3: 1}
        assert tr.df_1_entry_per_group.to_dict("list") == {"id": ["B"], "t": [1], "v": [7.0],
                                                            "c": ["z"]}
        mapping = tr.categorical_column_mappings["c"]
        assert mapping.to_dict("list") == {"c_1": ["x", "x"], "c_2": ["x", "y"],
                                           "c_diff": ["('x', 'x')", "('x', 'y')"]}
        assert tr.diff_col_names == ["v_diff", "c_diff"] and tr.df is example

    def test_categorical_only_keeps_every_row(self, example):
        tr = T(example, "id", "t", ["c"])
        assert tr.df_multi_entry_per_group_diff["c_diff"].tolist() == [
            "(None, 'x')", "('x', 'x')", "('x', 'y')"]
        assert len(tr.categorical_column_mappings["c"]) == 2

    @pytest.mark.parametrize("seed", [0, 1, 2])
    @pytest.mark.parametrize("missing_ids", [False, True])
    def test_matches_the_pandas_steps(self, seed, missing_ids):
        df = entity_frame(seed, missing_ids=missing_ids)
        columns = ["v", "c", "i", "d", "n", "i8"]
        tr = T(df.copy(), "id", "t", list(columns))
        augmented, single, diff, mappings, counts = ref.difference(df, "id", "t", columns)
        assert_frame_equal(tr.df_augmented, augmented)
        assert_frame_equal(tr.df_1_entry_per_group, single)
        assert_frame_equal(tr.df_multi_entry_per_group_diff, diff)
        assert list(tr.categorical_column_mappings) == ["c", "n"]
        for c in ["c", "n"]:
            assert_frame_equal(tr.categorical_column_mappings[c], mappings[c])
        assert tr.category_counts == counts
        assert list(tr.category_counts) == sorted(counts)

    def test_every_entity_single(self):
        df = pd.DataFrame({"id": [1, 2], "t": [0, 0], "v": [1.0, 2.0], "c": ["a", "b"]})
        tr = T(df, "id", "t", ["v", "c"])
        assert tr.category_counts == {} and tr.df_multi_entry_per_group_diff.empty
        assert list(tr.df_multi_entry_per_group_diff.columns) == [
            "id", "t", "NUM_GROUP_ENTRIES", "v_diff", "c_diff"]
        assert tr.categorical_column_mappings["c"].empty

    def test_cast_columns_and_names(self):
        df = pd.DataFrame({"id": [1, 1, 2], "t": ["2020-01-02", "2020-01-01", "2020-01-05"],
                           "NUM_GROUP_ENTRIES": 0, "NUM_GROUP_ENTRIES_1": 0, "UNIQUE_ID": 0,
                           "t_diff": 0})
        tr = T(df, "id", "t", ["t"], ["t"])
        assert tr.df is df and df["t"].dtype == "datetime64[ns]" and tr.chronel_columns == ["t"]
        assert (tr.category_column, tr.unique_id_column) == ("NUM_GROUP_ENTRIES_2", "UNIQUE_ID_1")
        assert tr.continuous_columns_to_diff == ["t"] and tr.diff_col_names == ["t_diff_1"]
        assert tr.df_multi_entry_per_group_diff["t_diff_1"].tolist() == [pd.Timedelta(days=1)]

    @pytest.mark.parametrize(
        ("frame_columns", "expected"),
        [(["a"], "x"), (["x"], "x_1"), (["x", "x_1"], "x_2"), (["x", "x_2"], "x_1")])
    def test_safe_column_name(self, frame_columns, expected):
        assert T.get_safe_column_name(pd.DataFrame(columns=frame_columns), "x") == expected

    @pytest.mark.parametrize(
        ("args", "arg", "expected", "got"),
        [(("id", "t", ("v",)), "columns_to_diff", "list", "tuple"),
         ((1, "t", ["v"]), "primary_id_column", "str", "int"),
         (("id", "t", ["v"], "t"), "columns_to_cast_to_chronel_datatypes", "list", "str")])
    def test_argument_types(self, example, incorrect_type, args, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            T(example, *args)

    def test_missing_column(self, example):
        msg = ("One of the columns '{'w'}' does not exist in the dataframe "
               "'Index(['id', 't', 'v', 'c'], dtype='object')'.")
        with pytest.raises(AssertionError, match=re.escape(msg)):
            T.verify_columns_exist_in_df(example, ["w"])
        with pytest.raises(AssertionError, match="One of the columns"):
            T(example, "id", "t", ["w"])
        T.verify_columns_exist_in_df(example, [])

    @pytest.mark.parametrize("taken", ["c_1", "c_2", "c_diff"])
    def test_categorical_working_names_are_refused(self, example, taken):
        example[taken] = 0
        msg = (f"The categorical column 'c' cannot be differenced: the frame already has the "
               f"column '{taken}', which its transitions need.")
        with pytest.raises(ValueError, match=re.escape(msg)):
            T(example, "id", "t", ["c"])


def difference_rows(groups_and_rows, seed=0):
    # Generated difference rows: `rows` rows of each group, with differences and transitions.
    rng = np.random.default_rng(seed)
    parts = []
    for g, rows in groups_and_rows.items():
        parts.append(pd.DataFrame({
            "id": rng.integers(0, 9, rows), "t": rng.integers(0, 9, rows),
            "NUM_GROUP_ENTRIES": g, "v_diff": rng.normal(size=rows),
            "c_diff": rng.choice(["('x', 'x')", "('x', 'y')", "('y', 'x')", "junk"], rows)}))
    return pd.concat(parts, ignore_index=True).sample(frac=1.0, random_state=seed)


@pytest.fixture
def source():
    rng = np.random.default_rng(3)
    sizes = [2, 2, 3, 4, 4, 1]
    ids = np.repeat(np.arange(len(sizes)), sizes)
    return pd.DataFrame({"id": ids, "t": np.arange(len(ids)), "v": rng.normal(size=len(ids)),
                         "c": rng.choice(["x", "y"], len(ids)).astype(object)})


class TestSelection:
    def test_wanted_counts_in_any_order(self, source):
        tr = T(source, "id", "t", ["v", "c"])
        synth = difference_rows({2: 10, 4: 6})
        for wanted in ({2: 3, 4: 1}, {4: 1, 2: 3}):
            out = tr.postprocess_chronel_difference_method(synth, wanted)
            assert out["UNIQUE_ID"].tolist() == [1, 1, 2, 2, 3, 3, 4, 4, 4, 4]
            assert list(out.index) == list(range(10))
        selected = tr._construct_vectors_of_identical_shape_to_allow_vectorized_operations_for_performance_enhancements(  # noqa: E501
            synth, pd.DataFrame({"UNIQUE_ID": [1, 2, 3, 4]}), {4: 1, 2: 3})
        assert selected["NUM_GROUP_ENTRIES"].tolist() == [4] * 5 + [2] * 9
        assert selected["UNIQUE_ID"].tolist() == [1] * 5 + [2, 2, 2, 3, 3, 3, 4, 4, 4]

    def test_smaller_unwanted_group(self, source):
        tr = T(source, "id", "t", ["v", "c"])
        out = tr.postprocess_chronel_difference_method(difference_rows({2: 7, 3: 5}), {3: 1})
        assert out["UNIQUE_ID"].tolist() == [1, 1, 1]

    def test_positions_and_first_rows(self, source):
        tr = T(source, "id", "t", ["v"])
        keep = T._get_indexes_to_keep({2: 1, 3: 2}, pd.Series({2: 5, 3: 9}), pd.Series({2: 3, 3: 8}))
        assert keep == [0, 1, 2, 5, 6, 7, 8, 9, 10, 11, 12]
        frame = pd.DataFrame({"UNIQUE_ID": [1, 1, 2, 2, 3, 3, 3],
                              "NUM_GROUP_ENTRIES": [2, 2, 2, 2, 3, 3, 3]},
                             index=range(10, 17))
        assert list(tr._get_indexes_of_first_row_of_each_unique_id(frame, "UNIQUE_ID")) == [
            10, 12, 14]

    @pytest.mark.parametrize(
        ("wanted", "rows", "msg"),
        [({2: 3}, {2: 8}, "Require 9 synthetic rows to be generated but only 8 synthetic "
                          "records are available. Please synthesize more."),
         ({2: 0}, {2: 8}, "Cannot have a negative category count value but one category count "
                          "value was < 0: '[0]'"),
         ({5: 1}, {2: 8, 3: 4}, "One of the inputted desired categories '[5]' does not exist in "
                                "thesynthetic dataset's categories '")])
    def test_checks(self, source, wanted, rows, msg):
        tr = T(source, "id", "t", ["v", "c"])
        with pytest.raises(AssertionError, match=re.escape(msg)):
            tr.postprocess_chronel_difference_method(difference_rows(rows), wanted)

    def test_positions_check_and_types(self, source, incorrect_type):
        msg = "More rows required for num_rows = 3 category. Have 7 rows but require 8 rows."
        with pytest.raises(AssertionError, match=re.escape(msg)):
            T._get_indexes_to_keep({3: 1}, pd.Series({3: 7}), pd.Series({3: 8}))
        tr = T(source, "id", "t", ["v"])
        with pytest.raises(TypeError, match=incorrect_type("desired_category_counts", "dict",
                                                           "list")):
            tr.postprocess_chronel_difference_method(difference_rows({2: 9}), [2])


class TestRecombination:
    def test_start_value_and_running_sums(self):
        src = pd.DataFrame({"id": ["a", "a", "b", "b"], "t": [1, 2, 1, 2],
                            "v": [10.0, 20.0, 30.0, 40.0]})
        tr = T(src, "id", "t", ["v"])
        synth = pd.DataFrame({"id": ["q"] * 3, "t": 0, "v_diff": [100.0, 3.0, 5.0],
                              "NUM_GROUP_ENTRIES": 2})
        before = synth.copy()
        out = tr.postprocess_chronel_difference_method(synth, {2: 1})
        assert out.to_dict("list") == {"UNIQUE_ID": [1, 1], "id": ["q", "q"], "t": [0, 0],
                                       "v": [28.0, 33.0]}
        assert_frame_equal(synth, before)

    def test_default_counts_missing_values_and_unknown_transitions(self, source):
        tr = T(source, "id", "t", ["v", "c"])
        synth = difference_rows({2: 20, 3: 20, 4: 20})
        synth.loc[synth.index[:5], "v_diff"] = np.nan
        out = tr.postprocess_chronel_difference_method(synth)
        assert len(out) == 2 * 2 + 3 + 2 * 4 and out["UNIQUE_ID"].max() == 5
        assert list(out.columns) == ["UNIQUE_ID", "id", "t", "c", "v"]
        assert out["c"].isna().any() and set(out["c"].dropna()) <= {"x", "y"}

    @pytest.mark.parametrize("seed", [0, 1])
    def test_matches_the_pandas_steps(self, source, seed):
        tr = T(source, "id", "t", ["v", "c"])
        synth = difference_rows({2: 30, 3: 9, 4: 25, 5: 3}, seed)
        wanted = {4: 2, 2: 5}
        out = tr.postprocess_chronel_difference_method(synth, wanted)
        expected = ref.recombine(synth, tr.df_augmented, ["v"], ["c"],
                                 tr.categorical_column_mappings, wanted)
        assert_frame_equal(out, expected)

    def test_dates_restart_from_the_group_mean(self):
        src = pd.DataFrame({"id": [1, 1, 2, 2], "t": [0, 1, 0, 1],
                            "d": pd.to_datetime(["2020-01-01", "2020-01-03", "2020-01-05",
                                                 "2020-01-07"])})
        tr = T(src, "id", "d", ["d"])
        synth = pd.DataFrame({"id": 0, "t": 0, "NUM_GROUP_ENTRIES": 2,
                              "d_diff": pd.to_timedelta([9, 1, 2], "D")})
        out = tr.postprocess_chronel_difference_method(synth, {2: 1})
        assert out["d"].tolist() == [pd.Timestamp("2020-01-05"), pd.Timestamp("2020-01-07")]


class TestPathDiscovery:
    @pytest.fixture
    def mappings(self):
        return {"c": pd.DataFrame({"c_1": list("ABCB"), "c_2": list("BCDD"),
                                   "c_diff": ["AB", "BC", "CD", "BD"]})}

    @pytest.mark.parametrize(
        ("transitions", "positions"),
        [(["AB", "BC", "CD"], [0, 1, 2]), (["CD", "AB", "BC"], [1, 2, 0]),
         (["AB", "BC", "CD", "BD"], [0, 1, 2])])
    def test_longest_path(self, mappings, capsys, transitions, positions):
        df = pd.DataFrame({"c_diff": transitions, "k": range(len(transitions))})
        path = T.get_valid_path(df, mappings)
        assert path["k"].tolist() == positions
        lines = capsys.readouterr().out.splitlines()
        assert lines[-1] == "End of linear run too"

    def test_switch_message(self, mappings, capsys):
        T.get_valid_path(pd.DataFrame({"c_diff": ["AB", "BC", "CD"]}), mappings)
        assert capsys.readouterr().out.splitlines()[0] == (
            "The previous max path length was 4 and the last iteration resulted in 0 rows "
            "produced and max path length nan so switching to linear expansion instead.")

    def test_join_and_schemes(self, mappings, capsys):
        df = pd.DataFrame({"c_diff": ["AB", "BC", "CD"]})
        start = T.create_starting_df_for_path_discovery(
            T.expand_category_edges_in_df(df, mappings), mappings)
        assert list(start.columns) == ["index", "left", "right"]
        joined = T.join_df(start, start)
        assert joined["index"].tolist() == [[-1, 0], [0, 1], [1, 2], [2, -1]]
        linear = T.iteratively_discover_paths_linear(start)
        assert linear["index"].tolist() == [[-1, 0], [-1, 0, 1], [-1, 0, 1, 2]]
        assert "was 4 and this did not change" in capsys.readouterr().out
        exponential = T.iteratively_discover_paths_exponential(start)
        assert max(map(len, exponential["index"])) == 4
        assert T.iteratively_discover_paths_combined(start, 0) is start

    def test_single_rows_and_cycles(self, mappings):
        loop = {"c": pd.DataFrame({"c_1": ["A", "B"], "c_2": ["A", "A"], "c_diff": ["AA", "BA"]})}
        assert T.get_valid_path(pd.DataFrame({"c_diff": ["AA"]}), loop)["c_diff"].tolist() == ["AA"]
        cycle = {"c": pd.DataFrame({"c_1": ["A", "B"], "c_2": ["B", "A"], "c_diff": ["AB", "BA"]})}
        assert sorted(T.get_valid_path(pd.DataFrame({"c_diff": ["AB", "BA"]}), cycle)["c_diff"]) == [
            "AB", "BA"]

    def test_one_categorical_column_only(self, mappings, incorrect_type):
        two = {"c": mappings["c"], "e": mappings["c"].rename(columns=lambda n: "e" + n[1:])}
        df = pd.DataFrame({"c_diff": ["AB"], "e_diff": ["AB"]})
        msg = ("Currently consistent paths created via only 1 category are supported, but "
               "multiple categories with potential paths are present in the current dataset: "
               "'dict_keys(['c', 'e'])'.")
        with pytest.raises(AssertionError, match=re.escape(msg)):
            T.get_valid_path(df, two)
        with pytest.raises(TypeError, match=incorrect_type("categorical_column_mappings", "dict",
                                                           "NoneType")):
            T.expand_category_edges_in_df(df, None)


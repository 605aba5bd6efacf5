import inspect
import pickle
import re
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from quillane.metadata.base import Meta, Nominal
from quillane.metadata.value.categorical import FormattedString, GroupedString, String

NAME_LABELS = {"first": "first_name", "last": "last_name"}


def frame(values, name="x", dtype=object):
    return pd.DataFrame({name: pd.Series(values, dtype=dtype)})


@pytest.fixture
def person():
    return GroupedString("person", dict(NAME_LABELS))


class TestString:
    def test_class(self):
        assert String.__orig_bases__ == (Nominal[str, "String"],)
        assert String.__doc__ is None and String.dtype == "object"
        assert isinstance(String.pd_dtype, pd.StringDtype)
        assert FormattedString.pd_dtype is String.pd_dtype is GroupedString.pd_dtype
        assert str(inspect.signature(String.__init__)) == (
            "(self, name: 'str', children: 'Optional[Sequence[ValueMeta]]' = None, "
            "categories: 'Optional[Sequence[str]]' = None, nan_freq: 'Optional[float]' = None, "
            "num_rows: 'Optional[int]' = None)"
        )

    @pytest.mark.parametrize(
        ("values", "dtype", "nan_freq"),
        [
            ([None, "<NA>", "a", "b"], object, 0.5),
            (["<NA>|<NA>", "<NA>|x", "a|b", None], object, 0.5),
            (["<NA>", "a|b", "<NA>|<NA>"], object, 1 / 3),
            (["<NA>|<NA>|<NA>", "<NA>||<NA>", "é|<NA>"], object, 1 / 3),
            ([None, None], object, 1.0),
            ([], object, 0.0),
            (["<NA>", None, "a"], "string", 2 / 3),
            (["<NA>", "a", "<NA>"], "category", 2 / 3),
        ],
        ids=["one-part", "two-parts", "mixed-widths", "empty-part", "all-missing", "no-rows",
             "string-dtype", "categorical"],
    )
    def test_extract_counts_all_na_values_as_missing(self, values, dtype, nan_freq):
        meta = String("x")
        assert meta.extract(frame(values, dtype=dtype)) is meta
        assert meta.num_rows == len(values)
        assert meta.nan_freq == pytest.approx(nan_freq)

    def test_na_text_is_a_category(self):
        meta = String("x").extract(frame([None, "<NA>", "b", "a"]))
        assert meta.categories == ["<NA>", "a", "b"]

    def test_preset_values_are_kept(self):
        meta = String("x", nan_freq=0.25).extract(frame(["<NA>", None]))
        assert meta.nan_freq == 0.25
        meta = String("x", categories=["z"], nan_freq=0.5).extract(pd.DataFrame({"y": [1, 2]}))
        assert (meta.categories, meta.nan_freq, meta.num_rows) == (["z"], 0.5, 2)

    def test_second_extract_keeps_first_description(self):
        meta = String("x").extract(frame(["a", "<NA>"]))
        meta.extract(frame(["b", None, None]))
        assert (meta.categories, meta.nan_freq, meta.num_rows) == (["<NA>", "a"], 0.5, 3)

    def test_update_counts_na_text_only_when_it_extracts(self):
        assert String("x").update_meta(frame(["<NA>", "a"])).nan_freq == 0.5
        meta = String("x").extract(frame(["a", "b"]))
        meta.update_meta(frame(["<NA>", None]))
        assert (meta.nan_freq, meta.num_rows) == (0.25, 4)
        assert meta.categories == ["<NA>", "a", "b"]

    def test_missing_column(self):
        with pytest.raises(KeyError):
            String("x").extract(frame(["a"], name="y"))

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"name": np.str_("x")}, "name", "str", "numpy.str_"),
            ({"nan_freq": 0}, "nan_freq", "float", "int"),
            ({"nan_freq": np.float64(0.5)}, "nan_freq", "float", "numpy.float64"),
            ({"num_rows": True}, "num_rows", "int", "bool"),
            ({"num_rows": np.int64(2)}, "num_rows", "int", "numpy.int64"),
            ({"name": 1, "nan_freq": 0, "num_rows": True}, "name", "str", "int"),
        ],
    )
    @pytest.mark.parametrize("cls", [String, FormattedString])
    def test_constructor_types(self, incorrect_type, cls, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            cls(**{"name": "x", **kwargs})

    def test_from_dict(self, incorrect_type):
        assert String.from_dict({"name": "a"}) == String("a")
        meta = String("a", nan_freq=0.5, num_rows=10)
        assert String.from_dict(meta.to_dict()) == meta
        with pytest.raises(TypeError, match=incorrect_type("nan_freq", "float", "int")):
            String.from_dict({"name": "a", "nan_freq": 0})
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "collections.OrderedDict")):
            String.from_dict(OrderedDict(name="a"))
        with pytest.raises(KeyError, match="name"):
            String.from_dict({"nan_freq": 0.5})

        class Code(String):
            pass

        assert type(Code.from_dict({"name": "a"})) is Code


class TestFormattedString:
    def test_pattern_is_stored_and_written_last(self):
        meta = FormattedString("code", pattern=r"[A-Z]{2}\d")
        doc = "Describe values in a dataset containing formatted strings."
        assert FormattedString.__doc__ == doc
        meta.extract(frame(["AB1", "no match"], name="code"))
        assert meta.pattern == r"[A-Z]{2}\d" and meta.categories == ["AB1", "no match"]
        d = meta.to_dict()
        assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq", "categories",
                           "pattern"]
        assert d["class_name"] == "FormattedString"
        assert FormattedString.from_dict(d) == meta

    def test_none_pattern_round_trips(self):
        d = FormattedString("code").to_dict()
        assert d["pattern"] is None
        assert FormattedString.from_dict(d).pattern is None

    def test_dictionaries_of_the_other_class(self):
        with pytest.raises(KeyError, match="pattern"):
            FormattedString.from_dict(String("code").to_dict())
        rebuilt = String.from_dict(FormattedString("code", pattern="x").to_dict())
        assert type(rebuilt) is String and not hasattr(rebuilt, "pattern")

    def test_pattern_type_is_checked_after_the_others(self, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("pattern", "str", "bytes")):
            FormattedString("code", pattern=b"x")
        with pytest.raises(TypeError, match=incorrect_type("num_rows", "int", "float")):
            FormattedString("code", num_rows=1.0, pattern=b"x")


class TestGroupedString:
    def test_default_children(self):
        meta = GroupedString("person", dict(NAME_LABELS))
        doc = "Describe values in a dataset containing personal information."
        assert GroupedString.__doc__ == doc
        assert list(meta) == ["first_name", "last_name"]
        assert all(type(c) is String for c in meta.children)
        assert [(c.num_rows, c.to_dict()["nan_freq"]) for c in meta.children] == [(None, None)] * 2
        meta = GroupedString("person", dict(NAME_LABELS), num_rows=3, nan_freq=0.0)
        assert [(c.num_rows, c.nan_freq) for c in meta.children] == [(3, 0.0)] * 2

    def test_labels_are_the_given_dictionary(self):
        labels = dict(NAME_LABELS)
        meta = GroupedString("person", labels)
        assert meta.labels is labels and meta.to_dict()["labels"] is labels

    def test_fields_without_column(self):
        meta = GroupedString("person", {"a": "x", "b": None, "c": None, "d": "y"})
        assert list(meta) == ["x", "y"]

    @pytest.mark.parametrize(
        ("name", "labels", "msg"),
        [
            ("x", {"a": "x", "b": "y"}, "Value of 'name' can't be equal to any other label."),
            ("p", {"a": "x", "b": "x"}, "There can't be any duplicated labels."),
            ("x", {"a": "x", "b": "x"}, "Value of 'name' can't be equal to any other label."),
        ],
    )
    def test_invalid_labels(self, name, labels, msg):
        with pytest.raises(ValueError, match=re.escape(msg)):
            GroupedString(name, labels)

    def test_labels_that_are_not_text(self):
        with pytest.raises(TypeError, match=re.escape("Expected unicode, got int")):
            GroupedString("p", {"a": 1, "b": 2})
        meta = GroupedString("p", {"a": 1, "b": 2}, children=[String("x")])
        assert list(meta) == ["x"]

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"labels": OrderedDict(NAME_LABELS)}, "labels", "dict", "collections.OrderedDict"),
            ({"labels": None}, "labels", "dict", "NoneType"),
            ({"nan_freq": np.float64(0.1)}, "nan_freq", "float", "numpy.float64"),
            ({"num_rows": np.int32(1)}, "num_rows", "int", "numpy.int32"),
            ({"name": None, "labels": None}, "name", "str", "NoneType"),
        ],
    )
    def test_constructor_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            GroupedString(**{"name": "person", "labels": dict(NAME_LABELS), **kwargs})

    def test_convert_puts_children_in_place(self, person):
        df = pd.DataFrame({"id": [1, 2], "person": ["Ann|Lee", "Bo"], "x": [0.5, 1.5]})
        assert person.convert_df_for_children(df) is None
        assert list(df) == ["id", "first_name", "last_name", "x"]
        assert df["first_name"].tolist() == ["Ann", "Bo"]
        assert df["last_name"].tolist() == ["Lee", None]
        assert df["x"].tolist() == [0.5, 1.5]

    @pytest.mark.parametrize(
        ("values", "first", "last"),
        [
            (["a|b|c"], ["a"], ["b|c"]),
            (["a|", "|b", ""], ["a", "", ""], ["", "b", None]),
            ([np.nan, None, 3], ["nan", "None", "3"], [None, None, None]),
            (["é|ü|x", "日本|語"], ["é", "日本"], ["ü|x", "語"]),
        ],
        ids=["rest-in-last", "empty-parts", "text-forms", "non-ascii"],
    )
    def test_convert_splits_at_most_k_minus_1_times(self, person, values, first, last):
        df = frame(values, name="person")
        person.convert_df_for_children(df)
        assert (df["first_name"].tolist(), df["last_name"].tolist()) == (first, last)

    @pytest.mark.parametrize(
        ("columns", "order"),
        [(["id", "first_name", "last_name", "x"], ["id", "person", "x"]),
         (["first_name", "id", "last_name"], ["person", "id"]),
         (["last_name", "id", "first_name"], ["person", "id"])],
    )
    def test_revert_joins_at_the_leftmost_child(self, person, columns, order):
        values = {"id": [1, 2], "x": [0, 0],
                  "first_name": ["Ann", "Bo"], "last_name": ["Lee", "Ng"]}
        df = pd.DataFrame({c: values[c] for c in columns})
        assert person.revert_df_from_children(df) is None
        assert list(df) == order and df["person"].tolist() == ["Ann|Lee", "Bo|Ng"]

    def test_revert_writes_text_forms(self, person):
        df = pd.DataFrame({
            "first_name": pd.Series(["Ann", None], dtype="string"),
            "last_name": pd.Series([np.nan, 2.5], dtype=object),
        })
        person.revert_df_from_children(df)
        assert df["person"].tolist() == ["Ann|nan", "<NA>|2.5"]

    def test_round_trip_restores_values_with_k_parts(self, person):
        original = pd.DataFrame({"id": [1, 2, 3], "person": ["a|b", "c|d|e", "f"], "z": [1, 2, 3]})
        df = original.copy()
        person.convert_df_for_children(df)
        person.revert_df_from_children(df)
        assert list(df) == list(original)
        assert df["person"].tolist() == ["a|b", "c|d|e", "f|None"]

    def test_single_child_keeps_the_whole_text(self):
        meta = GroupedString("g", {"only": "one"})
        df = frame(["a|b|c", "d"], name="g")
        meta.convert_df_for_children(df)
        assert df["one"].tolist() == ["a|b|c", "d"]
        meta.revert_df_from_children(df)
        assert df["g"].tolist() == ["a|b|c", "d"]

    @pytest.mark.parametrize("values", [["a", "b|c"], []], ids=["short-rows", "no-rows"])
    def test_short_rows_are_padded(self, values):
        meta = GroupedString("g", {"a": "x", "b": "y", "c": "z"})
        df = frame(values, name="g")
        meta.convert_df_for_children(df)
        assert list(df) == ["x", "y", "z"] and len(df) == len(values)
        if values:
            assert df.to_dict("list") == {"x": ["a", "b"], "y": [None, "c"], "z": [None, None]}

    @pytest.mark.parametrize(
        ("hook", "columns", "error", "msg"),
        [
            ("convert_df_for_children", ["a", "b"], KeyError, None),
            ("convert_df_for_children", ["person", "last_name"], ValueError,
             "cannot insert last_name, already exists"),
            ("revert_df_from_children", ["first_name", "b"], KeyError, "last_name"),
            ("revert_df_from_children", ["first_name", "last_name", "person"], ValueError,
             "cannot insert person, already exists"),
        ],
    )
    def test_failing_hook_leaves_the_frame(self, person, hook, columns, error, msg):
        df = pd.DataFrame({c: ["u|v", "w"] for c in columns})
        before = df.copy()
        with pytest.raises(error, match=None if msg is None else re.escape(msg)) as info:
            getattr(person, hook)(df)
        if msg is None:
            assert info.value.args == ()
        pd.testing.assert_frame_equal(df, before)

    def test_without_children_the_hooks_leave_the_frame(self):
        meta = GroupedString("g", {"a": None})
        assert len(meta) == 0
        df = frame(["a|b", None], name="g")
        meta.extract(df)
        assert (list(df), meta.categories, meta.nan_freq) == (["g"], ["a|b"], 0.5)

    def test_extract_describes_whole_and_parts(self, person):
        df = pd.DataFrame({"person": ["Ann|Lee", "Bo|<NA>", "<NA>|<NA>", None], "k": range(4)})
        assert person.extract(df) is person
        assert person.categories == ["<NA>|<NA>", "Ann|Lee", "Bo|<NA>"]
        assert person.nan_freq == 0.5 and person.num_rows == 4
        assert person["first_name"].categories == ["<NA>", "Ann", "Bo", "None"]
        assert person["last_name"].nan_freq == 0.75
        assert list(df) == ["person", "k"]
        assert df["person"].tolist() == ["Ann|Lee", "Bo|<NA>", "<NA>|<NA>", "None|None"]

    def test_update_meta_walks_the_children(self, person):
        person.extract(frame(["a|b"], name="person"))
        person.update_meta(frame(["c|d", None], name="person"))
        assert person.num_rows == 3 and person["first_name"].categories == ["None", "a", "c"]
        assert person["last_name"].categories == ["b", "d"]

    def test_dictionary_form(self, person):
        person.extract(frame(["Ann|Lee", None], name="person"))
        d = person.to_dict()
        assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq", "categories",
                           "labels"]
        assert d["class_name"] == "GroupedString"
        rebuilt = GroupedString.from_dict(d)
        assert rebuilt == person and rebuilt.to_dict() == d
        assert Meta.from_name_and_dict("grouped_string", d) == person
        assert pickle.loads(pickle.dumps(person)) == person

    def test_from_dict_keeps_child_classes(self):
        meta = GroupedString("p", {"a": "x"}, children=[FormattedString("x", pattern="ab")])
        rebuilt = GroupedString.from_dict(meta.to_dict())
        assert type(rebuilt["x"]) is FormattedString and rebuilt["x"].pattern == "ab"

    def test_from_dict_without_children_builds_defaults(self):
        rebuilt = GroupedString.from_dict({"name": "person", "labels": dict(NAME_LABELS)})
        assert rebuilt == GroupedString("person", dict(NAME_LABELS))

    @pytest.mark.parametrize(
        ("d", "error", "msg"),
        [
            ({"labels": {}}, KeyError, "name"),
            ({"name": "p"}, KeyError, "labels"),
            ({"name": "p", "labels": {"a": "x"},
              "children": {"x": {"name": "x", "class_name": "Integer"}}},
             ValueError, "Given meta Integer not found in Meta subclasses."),
            ({"name": "p", "labels": {"a": "x"}, "children": {"x": {"name": "x"}}},
             KeyError, "class_name"),
        ],
    )
    def test_from_dict_errors(self, d, error, msg):
        with pytest.raises(error, match=re.escape(msg)):
            GroupedString.from_dict(d)

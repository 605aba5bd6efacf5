import json
import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata.base import Meta
from quillane.metadata.value import JSON, Integer, String


def packed(names, rows, index=None):
    df = pd.DataFrame(rows, columns=names, index=index, dtype=object)
    JSON("j", children=[String(n) for n in names]).revert_df_from_children(df)
    return df["j"].tolist()


def flat(texts, name="j"):
    return JSON.unpack_json(pd.Series(texts, dtype=object), name)


class TestFlattening:
    def test_nested_keys_become_dotted_columns_in_order_of_appearance(self):
        out = flat(['{"x": 1, "b": {"c": 2, "d": 3}}', '{"b": {"d": 4}, "z": "t"}', "null", "{}"])
        assert list(out) == ["j.x", "j.b.c", "j.b.d", "j.z"]
        assert out.isna().to_numpy().tolist() == [
            [False, False, False, True], [True, True, False, False],
            [True, True, True, True], [True, True, True, True]]
        assert out["j.b.d"].iloc[:2].tolist() == [3, 4] and out["j.z"].iloc[1] == "t"

    @pytest.mark.parametrize(
        "texts",
        [['{"a": 1}', None], ["1", "2"], ['"t"'], ["true"], ["[1]"], [np.nan]],
        ids=["missing", "numbers", "text", "bool", "array", "nan"],
    )
    def test_unflattenable_series_comes_back_itself(self, texts):
        sr = pd.Series(texts, dtype=object)
        assert JSON.unpack_json(sr, "j") is sr

    def test_a_key_first_seen_as_a_value_stays_one_column(self):
        out = flat(['{"b": 1}', '{"b": {"c": 2}}'])
        assert list(out) == ["j.b"] and out["j.b"].tolist() == [1, {"c": 2}]

    @pytest.mark.parametrize(
        ("texts", "error", "msg"),
        [(['{"b": null}'], IndexError, "list index out of range"),
         (['{"a.b": 1, "a": {"b": 2}}'], ValueError, "cannot insert j.a.b, already exists"),
         (['{"b": {"c": 1}}', '{"b": 3}'], AttributeError, "'int' object has no attribute"),
         (["{bad"], json.JSONDecodeError, "Expecting property name")],
    )
    def test_flattening_failures(self, texts, error, msg):
        with pytest.raises(error, match=re.escape(msg)):
            flat(texts)

    def test_empty_objects_drop_out_and_row_labels_stay(self):
        out = flat(['{"b": {}, "a": 1}', '{"b": {}, "a": 2}'])
        assert list(out) == ["j.a"]
        sr = pd.Series(['{"a": {"b": 1}}', '{"a": {"b": 2}}'], index=[7, 3])
        assert JSON.unpack_json(sr, "j")["j.a.b"].to_dict() == {7: 1, 3: 2}

    def test_unpack_one_level_in_place(self):
        df = pd.DataFrame({"k": [0, 1], "j.b": [{"c": 1}, None], "m": [2, 3]})
        assert JSON._unpack_json("j.b", 1, df) is None
        assert list(df) == ["k", "j.b.c", "m"] and df["j.b.c"].iloc[0] == 1
        assert JSON._is_dict(pd.Series([None, {"a": 1}, 3])) is True
        assert JSON._is_dict(pd.Series([3, {"a": 1}])) is False


class TestRepacking:
    @pytest.mark.parametrize(
        ("names", "rows", "texts"),
        [(["j.a", "j.b.c", "j.b.d"], [[1, 2, 3], [1, None, None], [None, None, None]],
          ['{"a": 1, "b": {"c": 2, "d": 3}}', '{"a": 1}', "{}"]),
         (["j.a", "j.b.c"], [[1, 2]], ['{"a": 1, "b": {"c": 2}}']),
         (["j.b.c.d"], [[1]], ['{"b": {"c": {"d": 1}}}']),
         (["j.p.q.r.s", "j.p.q.r.t", "j.p.q.u"], [[1, 2, 3]],
          ['{"p": {"q": {"r": {"s": 1, "t": 2}, "u": 3}}}']),
         (["j.a.x", "j.a.y", "j.ab"], [[1, 2, 3]], ['{"a": {"x": 1, "y": 2}, "ab": 3}']),
         (["j.b", "j.a"], [[1, 2]], ['{"b": 1, "a": 2}']),
         (["j.a"], [["é\n\"\\"], [2.0], [2], [float("inf")], [-1e16], [1e-05], [[1, "😀"]],
                    [True], [np.nan], [pd.NA]],
          ['{"a": "\\u00e9\\n\\"\\\\"}', '{"a": 2.0}', '{"a": 2}', '{"a": Infinity}',
           '{"a": -1e+16}', '{"a": 1e-05}', '{"a": [1, "\\ud83d\\ude00"]}', '{"a": true}',
           "{}", "{}"])],
        ids=["nested", "single", "chain", "deep", "prefix", "order", "leaf-texts"],
    )
    def test_texts(self, names, rows, texts):
        assert packed(names, rows) == texts

    def test_leaf_texts_match_the_standard_encoder(self):
        values = ["é", "\x7f\x01", 0.1, 1e22, 123456789012345678901234567890, False, None]
        out = packed(["j.a"], [[[v]] for v in values])
        assert out == [json.dumps({"a": [v]}) for v in values]

    def test_column_place_and_row_labels(self):
        df = pd.DataFrame({"j.b.c": [1, 2, 3], "k": 0, "j.a": [4, 5, 6], "m": 0},
                          index=[5, 6, 7])
        JSON("j", children=[String("j.a"), String("j.b.c")]).revert_df_from_children(df)
        # Where the first child stood, less the children before it.
        assert list(df) == ["k", "j", "m"]
        assert df["j"].to_dict() == {5: '{"a": 4, "b": {"c": 1}}', 6: '{"a": 5, "b": {"c": 2}}',
                                     7: '{"a": 6, "b": {"c": 3}}'}

    @pytest.mark.parametrize(
        ("meta", "columns", "error"),
        [(JSON("j"), ["j.a"], IndexError),
         (JSON("j", children=[String("j.a"), String("j.b")]), ["j.b"], KeyError),
         (JSON("j", children=[String("j.a"), String("j.b")]), ["j.a"], KeyError),
         (JSON("j", children=[String("j.a")]), ["j.a", "j"], ValueError)],
        ids=["no-children", "first-missing", "other-missing", "name-taken"],
    )
    def test_failures_leave_the_frame(self, meta, columns, error):
        df = pd.DataFrame({c: [1] for c in columns})
        before = df.copy()
        with pytest.raises(error):
            meta.revert_df_from_children(df)
        pd.testing.assert_frame_equal(df, before)

    def test_unwritable_value_leaves_the_frame(self):
        df = pd.DataFrame({"j.a": [pd.Timestamp("2020-01-01")]}, dtype=object)
        before = df.copy()
        with pytest.raises(TypeError, match="Object of type Timestamp is not JSON serializable"):
            JSON("j", children=[String("j.a")]).revert_df_from_children(df)
        pd.testing.assert_frame_equal(df, before)

    def test_repack_json_and_get_dict(self):
        df = pd.DataFrame({"k.a": [1, None], "k.b": [2, None]}, dtype=object)
        JSON.repack_json(df, ["k"])
        assert list(df) == ["k"] and df["k"].iloc[0] == {"a": 1, "b": 2}
        assert df["k"].iloc[1] is pd.NA
        df = pd.DataFrame({"k.a": [1], "k.b.c": [2]})
        JSON.repack_json(df, ["k"])
        assert list(df) == ["k.a", "k.b"] and df["k.b"].iloc[0] == {"c": 2}
        JSON.repack_json(df, ["k"])
        assert list(df) == ["k"]
        assert JSON._get_dict(["a.b", "a.c", "d.e"], 0) == {"a": ["a.b", "a.c"], "d": ["d.e"]}
        assert JSON._get_dict(["a.b", "c"], 1) == {}


class TestJSONMeta:
    def test_round_trip_through_the_children(self):
        texts = ['{"a": 1, "b": {"c": "x"}}', '{"a": 2}', "null", '{"b": {"c": "y"}}']
        meta = JSON.from_series(pd.Series(texts, name="j"))
        assert list(meta) == ["j.a", "j.b.c"] and isinstance(meta["j.a"], Integer)
        df = pd.DataFrame({"k": range(4), "j": texts})
        assert meta.extract(df) is meta
        assert meta.categories == sorted(texts) and meta.nan_freq == 0.0
        assert df["j"].tolist() == ['{"a": 1, "b": {"c": "x"}}', '{"a": 2}', "{}",
                                    '{"b": {"c": "y"}}']
        meta.convert_df_for_children(df)
        assert list(df) == ["k", "j.a", "j.b.c"] and str(df["j.a"].dtype) == "Int64"
        meta.revert_df_from_children(df)
        assert df["j"].iloc[0] == '{"a": 1, "b": {"c": "x"}}'

    @pytest.mark.parametrize(
        ("texts", "children", "error"),
        [(['{"q": 1}'], ["j.a"], KeyError), (["{bad"], ["j.a"], json.JSONDecodeError),
         (['{"a": 1}'], [], IndexError)],
    )
    def test_failed_conversion_or_extraction_leaves_the_frame(self, texts, children, error):
        meta = JSON("j", children=[String(c) for c in children])
        for step in ("convert_df_for_children", "extract"):
            df = pd.DataFrame({"j": texts, "x": 1})
            if step == "convert_df_for_children" and not children:
                continue
            with pytest.raises(error):
                getattr(meta, step)(df)
            assert list(df) == ["j", "x"] and df["j"].tolist() == texts

    def test_childless_conversion_removes_the_column(self):
        df = pd.DataFrame({"j": ['{"a": 1}'], "x": 1})
        JSON("j").convert_df_for_children(df)
        assert list(df) == ["x"]

    def test_dictionary_form(self):
        meta = JSON("j", children=[String("j.a"), String("j.b")])
        d = meta.to_dict()
        assert d == {"name": "j", "class_name": "JSON", "num_rows": None,
                     "children": {"j.a": String("j.a").to_dict(), "j.b": String("j.b").to_dict()},
                     "nan_freq": None, "categories": None,
                     "labels": {"j.a": "None", "j.b": "None"}}
        assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq",
                           "categories", "labels"]
        assert JSON.from_dict(d) == meta and Meta.from_name_and_dict("JSON", d) == meta
        assert JSON.from_dict({"name": "j", "labels": 3}).to_dict()["children"] is None
        assert JSON("j").params == {}
        with pytest.raises(TypeError):
            JSON.from_dict({"name": "j", "nan_freq": 0})

    def test_factories(self):
        df = pd.DataFrame({"j.a": [1, 2], "j.b.c": ["x", "y"], "jx": [1, 2], "k": [3, 4]})
        meta = JSON.from_dataframe("j", df)
        assert list(meta) == ["j.a", "j.b.c"] and meta.params == {"j.a": "None", "j.b.c": "None"}
        assert list(JSON.from_dataframe("q", df)) == []
        assert list(JSON.from_series(pd.Series(['{"a": 1}']))) == ["None.a"]

    @pytest.mark.parametrize(("nan_freq", "got"), [(np.float64(0.5), "numpy.float64"), (0, "int")])
    def test_constructor_types(self, nan_freq, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("nan_freq", "float", got)):
            JSON("j", nan_freq=nan_freq)

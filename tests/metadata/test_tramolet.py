import copy
import pickle
import re
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from quillane.metadata.base import Affine, Nominal, Ring, ValueMeta
from quillane.metadata.exceptions import UnknownIndexMetaError
from quillane.metadata.rules import Association
from quillane.metadata.tramolet import DataFrameMeta


class Joined(ValueMeta):
    """An annotation over its children's columns: one "|"-joined column in the child layout."""

    def revert_df_from_children(self, df):
        cols = list(self)
        df[self.name] = df[cols].astype(str).agg("|".join, axis=1)
        df.drop(columns=cols, inplace=True)

    def convert_df_for_children(self, df):
        parts = df[self.name].str.split("|", expand=True)
        for i, col in enumerate(self):
            df[col] = parts[i]
        df.drop(columns=[self.name], inplace=True)


class Recorder:
    """Stands in for an association rule: records what extraction hands it."""

    def __init__(self):
        self.calls = []

    def extract(self, df, df_meta):
        self.calls.append((df, df_meta, df_meta["a"].nan_freq))

    def to_dict(self):
        return {"recorded": len(self.calls)}


@pytest.fixture
def frame():
    return pd.DataFrame(
        {
            "a": ["x", "y", None, "x"],
            "first": ["ann", "bob", "cy", "di"],
            "last": ["lee", None, "ox", "po"],
            "n": [1.0, 2.0, 4.0, np.nan],
        }
    )


@pytest.fixture
def annotated():
    first, last = Nominal("first"), Nominal("last")
    meta = DataFrameMeta("df", children=[Nominal("a"), first, last, Ring("n")])
    meta.annotate(Joined("person", children=[first, last]))
    return meta


def message(text):
    return re.escape(text)


class TestConstruction:
    def test_defaults(self):
        meta = DataFrameMeta("df")
        assert (meta.id_index, meta.time_index, meta.columns, meta.num_columns, meta.num_rows) == (
            None,
        ) * 5
        assert (meta.column_aliases, meta.annotations, meta.associations, len(meta)) == (
            {},
            [],
            [],
            0,
        )
        assert (
            repr(meta)
            == "DataFrameMeta(name='df', num_columns=None, num_rows=None, annotations=[])"
        )

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"name": None}, "name", "str", "NoneType"),
            ({"id_index": 1}, "id_index", "str", "int"),
            (
                {"column_aliases": OrderedDict()},
                "column_aliases",
                "dict",
                "collections.OrderedDict",
            ),
            ({"num_columns": 1.0}, "num_columns", "int", "float"),
            ({"num_rows": np.int64(3)}, "num_rows", "int", "numpy.int64"),
            ({"num_rows": True}, "num_rows", "int", "bool"),
            ({"annotations": ("a",)}, "annotations", "list", "tuple"),
            ({"associations": ()}, "associations", "list", "tuple"),
        ],
    )
    def test_argument_types(self, incorrect_type, kwargs, arg, expected, got):
        kwargs = {"name": "df", **kwargs}
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            DataFrameMeta(**kwargs)

    @pytest.mark.parametrize(
        "kwargs",
        [
            {"id_index": "zz"},
            {"time_index": "zz"},
            {"annotations": ["a", "zz"]},
            {"column_aliases": {"zz": "a"}},
        ],
        ids=["id", "time", "annotation", "alias"],
    )
    def test_names_must_be_children(self, kwargs):
        shown = kwargs.get("annotations", [])
        msg = f"Children metas (['a', 'b']) don't match the given indices/aliases/annotations ({shown})"
        with pytest.raises(ValueError, match=message(msg)):
            DataFrameMeta("df", children=[Nominal("a"), Nominal("b")], **kwargs)

    def test_stores_the_callers_containers(self):
        annotations, aliases, rules, empty = [], {"a": "not-a-column"}, [Recorder()], []
        meta = DataFrameMeta(
            "df",
            children=[Nominal("a")],
            annotations=annotations,
            column_aliases=aliases,
            associations=rules,
        )
        assert (
            meta.annotations is annotations
            and meta.column_aliases is aliases
            and meta.associations is rules
        )
        assert DataFrameMeta("df", associations=empty).associations is not empty


class TestMapping:
    def test_set_and_delete(self, annotated):
        replacement, extra = Nominal("a"), Ring("z")
        annotated["a"] = replacement
        annotated["new"] = extra
        assert list(annotated) == ["a", "n", "person", "new"] and annotated["a"] is replacement
        assert annotated.pop("person").name == "person"
        assert annotated.annotations == []
        del annotated["n"]
        assert list(annotated) == ["a", "new"] and annotated.columns is None
        with pytest.raises(KeyError, match="'n'"):
            del annotated["n"]

    @pytest.mark.parametrize(
        ("op", "arg"),
        [
            (lambda m: m.__setitem__(1, Nominal("x")), "k"),
            (lambda m: m.__delitem__(1), "k"),
            (lambda m: m.__getattr__(1), "name"),
        ],
        ids=["set", "del", "getattr"],
    )
    def test_keys_are_str(self, incorrect_type, op, arg):
        with pytest.raises(TypeError, match=incorrect_type(arg, "str", "int")):
            op(DataFrameMeta("df"))

    def test_children_property(self):
        a, b = Nominal("a"), Nominal("b")
        meta = DataFrameMeta("df", children=[a, b], annotations=["a"])
        assert meta.children == [a, b] and meta.children is not meta.children
        meta.children.append(Nominal("c"))
        assert len(meta) == 2
        later = Nominal("b")
        meta.children = [b, a, later]
        assert list(meta) == ["b", "a"] and meta["b"] is later and meta.annotations == ["a"]
        with pytest.raises(TypeError):
            meta.children = None
        assert list(meta) == ["b", "a"]

    def test_attribute_access_to_columns(self):
        age, shadow = Ring("age"), Nominal("copy")
        meta = DataFrameMeta("df", children=[age, shadow])
        assert meta.age is age
        assert callable(meta.copy) and meta["copy"] is shadow
        with pytest.raises(AttributeError):
            meta.missing
        assert "age" in dir(meta) and dir(meta) == sorted(dir(meta)) and "set_indices" in dir(meta)

    def test_internal_names_never_reach_children(self):
        bare = DataFrameMeta.__new__(DataFrameMeta)
        with pytest.raises(AttributeError):
            bare._children
        with pytest.raises(AttributeError):
            bare.name
        meta = DataFrameMeta("df", children=[Nominal("a")])
        assert copy.copy(meta)["a"] is meta["a"]
        assert list(pickle.loads(pickle.dumps(meta))) == ["a"]


class TestExtract:
    def test_extract_works_on_a_copy(self, annotated, frame):
        rule = Recorder()
        annotated.associations = [rule]
        before = frame.copy()
        assert annotated.extract(frame) is annotated
        pd.testing.assert_frame_equal(frame, before)
        assert (
            annotated.columns is frame.columns
            and annotated.num_columns == 4
            and annotated.num_rows == 4
        )
        assert len(annotated) == 3 and annotated["person"]["first"].categories == [
            "ann",
            "bob",
            "cy",
            "di",
        ]
        assert annotated["a"].nan_freq == 0.25 and annotated["person"].num_rows == 4
        ((seen, df_meta, nan_freq),) = rule.calls
        assert seen is frame and df_meta is annotated and nan_freq == 0.25

    def test_update_meta_adds_rows_and_leaves_the_frame(self, annotated, frame):
        big = pd.concat([frame] * 25, ignore_index=True)
        annotated.extract(big)
        columns = annotated.columns
        batch = frame.iloc[:2].copy()
        before = batch.copy()
        assert annotated.update_meta(batch) is annotated
        annotated.update_meta(pd.concat([frame, frame.iloc[:1]], ignore_index=True))
        assert (
            annotated.num_rows == 107
            and annotated.columns is columns
            and annotated.num_columns == 4
        )
        pd.testing.assert_frame_equal(batch, before)
        assert list(batch.columns) == ["a", "first", "last", "n"]

    def test_reshaping_round_trip(self, annotated, frame):
        annotated.convert_df_for_children(frame)
        assert list(frame.columns) == ["a", "n", "person"] and frame["person"][0] == "ann|lee"
        annotated.revert_df_from_children(frame)
        assert sorted(frame.columns) == ["a", "first", "last", "n"]
        assert frame["first"].tolist() == ["ann", "bob", "cy", "di"]


class TestAnnotate:
    def test_annotate_and_unannotate(self, annotated):
        assert list(annotated) == ["a", "n", "person"] and annotated.annotations == ["person"]
        person = annotated["person"]
        annotated.unannotate(person)
        assert list(annotated) == ["a", "n", "first", "last"] and annotated.annotations == []
        assert annotated["first"] is person["first"]

    def test_errors(self, annotated):
        person = annotated["person"]
        with pytest.raises(ValueError, match=message(f"Annotation {person!r} already applied.")):
            annotated.annotate(person)
        assert list(annotated) == ["a", "n", "person"]
        loose = Joined("loose", children=[Nominal("zz")])
        with pytest.raises(
            ValueError,
            match=message(f"Annotation {loose!r} cannot be stripped as it isn't in the DF Meta."),
        ):
            annotated.unannotate(loose)
        with pytest.raises(KeyError, match="'zz'"):
            annotated.annotate(loose)
        lookalike = Joined("other", children=[Nominal("a")])
        with pytest.raises(
            ValueError,
            match=message(f"The children of Annotation {lookalike!r} aren't in this dataframe."),
        ):
            annotated.annotate(lookalike)
        assert list(annotated) == ["n", "person"]

    def test_nested_annotation_keeps_only_the_outer_name(self, annotated):
        outer = Joined("outer", children=[annotated["person"], annotated["n"]])
        annotated.annotate(outer)
        assert list(annotated) == ["a", "outer"] and annotated.annotations == ["outer"]


@pytest.fixture
def series_meta():
    ids, times = Nominal("id"), Affine("t")
    meta = DataFrameMeta("df", children=[ids, times, Ring("x")], id_index="id", time_index="t")
    return meta.extract(pd.DataFrame({"id": [1, 2, 1], "t": [1, 1, 2], "x": [10.0, 20.0, 11.0]}))


class TestIndices:
    def test_index_metas(self, series_meta):
        assert (
            series_meta.id_meta is series_meta["id"] and series_meta.time_meta is series_meta["t"]
        )
        assert series_meta.indices == [series_meta["id"], series_meta["t"]]
        time_only = DataFrameMeta("df", children=[series_meta["t"]], time_index="t")
        assert (time_only.id_meta, time_only.indices) == (None, [series_meta["t"]])
        df = pd.DataFrame({"t": [2, 1], "y": [0, 1]})
        assert (
            time_only.set_indices(df) is df
            and list(df.index.names) == ["t"]
            and df.index.nlevels == 1
        )
        with pytest.raises(UnknownIndexMetaError):
            time_only.make_tessiline(pd.DataFrame({"t": [1]}))
        del series_meta["id"]
        with pytest.raises(KeyError, match="'id'"):
            series_meta.indices

    def test_set_indices(self, series_meta):
        df = pd.DataFrame({"id": [1, 2, 1], "t": [1, 1, 2], "x": [10.0, 20.0, 11.0]})
        assert series_meta.set_indices(df) is df
        assert list(df.index.names) == ["id", "t"] and list(df.columns) == ["x"]
        assert df.index.tolist() == [(1, 1), (2, 1), (1, 2)]
        series_meta.set_indices(df)
        assert df.index.tolist() == [(1, 1), (2, 1), (1, 2)] and list(df.columns) == ["x"]

    def test_set_indices_rebuilds_other_layouts(self, series_meta):
        raw = pd.DataFrame({"id": [1, 2], "t": [1, 1], "x": [10.0, 20.0]})
        indexed = raw.set_index(["id", "t"], drop=False)
        series_meta.set_indices(indexed)
        assert list(indexed.columns) == ["x"] and list(indexed.index.names) == ["id", "t"]
        by_x = raw.set_index("x")
        series_meta.set_indices(by_x)
        assert list(by_x.columns) == ["x"] and by_x.index.tolist() == [(1, 1), (2, 1)]

    def test_make_tessiline(self, series_meta):
        df = pd.DataFrame({"id": [1, 2, 1], "t": [1, 1, 2], "x": [10.0, 20.0, 11.0]})
        wide = series_meta.make_tessiline(df)
        assert wide.index.tolist() == [1, 2] and wide.columns.tolist() == [("x", 1), ("x", 2)]
        assert wide[("x", 1)].tolist() == [10.0, 11.0] and wide[("x", 2)].tolist()[0] == 20.0
        assert np.isnan(wide.loc[2, ("x", 2)])
        assert df.index.tolist() == [(1, 1), (1, 2), (2, 1)] and list(df.columns) == ["x"]

    def test_no_index_metas(self):
        df = pd.DataFrame({"x": [1]})
        with pytest.raises(UnknownIndexMetaError):
            DataFrameMeta("df", children=[Ring("x")]).set_indices(df)
        assert list(df.columns) == ["x"]


class TestDictForm:
    def test_to_dict(self, annotated, frame):
        annotated.extract(frame)
        d = annotated.to_dict()
        assert list(d) == [
            "name",
            "class_name",
            "num_rows",
            "children",
            "id_index",
            "time_index",
            "column_aliases",
            "columns",
            "num_columns",
            "annotations",
            "associations",
        ]
        assert (
            list(d["children"]) == ["a", "n", "person"]
            and d["children"]["person"]["class_name"] == "Joined"
        )
        assert d["columns"] is annotated.columns and d["annotations"] is annotated.annotations
        assert (d["class_name"], d["num_rows"], d["num_columns"], d["associations"]) == (
            "DataFrameMeta",
            4,
            4,
            [],
        )
        assert DataFrameMeta("df").to_dict()["children"] is None

    def test_round_trip(self, annotated, frame):
        annotated.associations = [Association(associations=["a", "n"])]
        annotated.extract(frame)
        back = DataFrameMeta.from_dict({**annotated.to_dict(), "extra": 1})
        assert list(back) == ["a", "n", "person"] and back.annotations == ["person"]
        assert back["person"]["last"] == annotated["person"]["last"] and back.columns.equals(
            frame.columns
        )
        (rule,) = back.associations
        original = annotated.associations[0]
        assert isinstance(rule, Association) and rule is not original
        assert (rule.associations, rule.allocated_memory) == (["a", "n"], original.allocated_memory)
        assert np.array_equal(rule.binding_mask, original.binding_mask)

    def test_from_dict_minimal_and_errors(self, incorrect_type):
        meta = DataFrameMeta.from_dict({"name": "x"})
        assert (meta.name, len(meta), meta.column_aliases, meta.annotations, meta.associations) == (
            "x",
            0,
            {},
            [],
            [],
        )
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "collections.OrderedDict")):
            DataFrameMeta.from_dict(OrderedDict(name="x"))
        with pytest.raises(KeyError, match="'name'"):
            DataFrameMeta.from_dict({})
        with pytest.raises(ValueError, match=message("Children metas ([]) don't match")):
            DataFrameMeta.from_dict({"name": "x", "id_index": "id"})

    def test_get_config(self):
        class MyMeta(Nominal):
            pass

        meta = DataFrameMeta("df", children=[Ring("a"), MyMeta("b"), Ring("c")])
        assert meta.get_config() == {
            "ring": [{"name": "a"}, {"name": "c"}],
            "my_meta": [{"name": "b"}],
        }
        assert DataFrameMeta("df").get_config() == {}

    def test_diagnostics(self, frame):
        meta = DataFrameMeta("df", children=[Nominal("a")]).extract(frame)
        assert meta.diagnostics() == {
            "a": {"num_rows": 4, "children": None, "nan_freq": 0.25, "meta_type": "Nominal"}
        }
        assert DataFrameMeta("df").diagnostics() == {}


class TestCopyAndEquality:
    def test_copy_is_shallow(self):
        class Sub(DataFrameMeta):
            pass

        a, b = Nominal("a"), Nominal("b")
        meta = Sub("df", children=[a, b], annotations=["a"], columns=pd.Index(["a", "b"]))
        dup = meta.copy()
        assert type(dup) is DataFrameMeta and dup["a"] is a and dup["b"] is b
        del dup["b"]
        dup.annotations.append("x")
        assert (
            list(meta) == ["a", "b"]
            and meta.annotations == ["a"]
            and dup.columns is not meta.columns
        )

    def test_extracted_metas_compare(self, frame):
        def extracted():
            # a fresh frame each time, so that the metas hold distinct column indexes
            return DataFrameMeta("df", children=[Nominal("a"), Ring("n")]).extract(frame.copy())

        meta = extracted()
        assert meta == meta.copy() and meta == extracted()
        assert meta == pickle.loads(pickle.dumps(meta))
        other = extracted()
        other.extract(frame.rename(columns={"last": "surname"}))
        assert meta != other

import dataclasses
import inspect
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from quillane.config import AddressLabels, BankLabels, PersonLabels
from quillane.metadata.base import Meta
from quillane.metadata.value.annotations import Address, Bank, Person
from quillane.metadata.value.categorical import GroupedString, String

NA = pd.NA


@pytest.fixture
def person():
    return Person("person", PersonLabels(firstname="first", lastname="last", gender="sex"))


def raw_people():
    return pd.DataFrame({
        "id": [1, 2, 3, 4],
        "sex": ["F", None, np.nan, "M"],
        "first": ["Ann", None, "Cy", pd.NA],
        "last": ["Lee", None, "<NA>", "Ng"],
        "x": [0, 0, 0, 0],
    })


def cells(series):
    return [None if v is NA else v for v in series]


class TestAnnotations:
    @pytest.mark.parametrize(
        ("cls", "labels", "children"),
        [
            (Person, PersonLabels(lastname="l", gender="g", work_number="w"), ["g", "l", "w"]),
            (Address, AddressLabels(country="c", postcode="p", street="s"), ["p", "s", "c"]),
            (Bank, BankLabels(account="a", sort_code="s", bic="b"), ["b", "s", "a"]),
        ],
    )
    def test_children_follow_the_record_fields(self, cls, labels, children):
        meta = cls("annotation", labels)
        assert isinstance(meta, GroupedString)
        assert list(meta) == children and all(type(meta[c]) is String for c in children)
        assert meta.params == {f.name: getattr(labels, f.name) for f in dataclasses.fields(labels)
                               if getattr(labels, f.name) is not None}
        assert meta.params is meta.params
        assert meta.labels == labels and meta.labels is not labels
        assert meta.locales is None

    def test_signature_and_presets(self):
        assert str(inspect.signature(Person.__init__)) == (
            "(self, name, labels, children=None, categories=None, nan_freq=None, num_rows=None,"
            " locales=None)"
        )
        locales = ("en_GB", "fr_FR")
        meta = Address("address", AddressLabels(city="c"), nan_freq=0.1, num_rows=5,
                       locales=locales)
        assert meta.locales == ["en_GB", "fr_FR"]
        assert (meta["c"].nan_freq, meta["c"].num_rows, meta.nan_freq) == (0.1, 5, 0.1)
        meta.nan_freq = 0.3
        assert meta.nan_freq == 0.3
        given = Bank("bank", BankLabels(bic="b"), children=[String("other")])
        assert list(given) == ["other"]

    @pytest.mark.parametrize(
        ("name", "labels", "msg"),
        [
            ("p", PersonLabels(), "At least one of labels must be given"),
            ("first", PersonLabels(firstname="first"),
             "Value of 'name' can't be equal to any other label."),
            ("p", PersonLabels(firstname="n", lastname="n"),
             "There can't be any duplicated labels."),
        ],
    )
    def test_invalid_labels(self, name, labels, msg):
        with pytest.raises(ValueError, match=re.escape(msg)):
            Person(name, labels)

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"labels": AddressLabels(city="c")}, "labels", "PersonLabels", "AddressLabels"),
            ({"labels": {"firstname": "f"}}, "labels", "PersonLabels", "dict"),
            ({"name": b"p", "labels": None}, "name", "str", "bytes"),
            ({"nan_freq": 0}, "nan_freq", "float", "int"),
            ({"num_rows": 2.0}, "num_rows", "int", "float"),
        ],
    )
    def test_constructor_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            Person(**{"name": "p", "labels": PersonLabels(firstname="f"), **kwargs})

    def test_join_marks_missing_labels(self, person):
        df = raw_people()
        assert person.revert_df_from_children(df) is None
        assert list(df) == ["id", "person", "x"]
        assert cells(df["person"]) == ["F|Ann|Lee", None, "<NA>|Cy|<NA>", "M|<NA>|Ng"]

    def test_split_makes_missing_values_missing_everywhere(self, person):
        df = pd.DataFrame({"id": range(5), "person": [
            "F|Ann|Lee", NA, np.nan, "<NA>|Cy|<NA>", "M|Bo",
        ]})
        assert person.convert_df_for_children(df) is None
        assert list(df) == ["id", "sex", "first", "last"]
        assert cells(df["sex"]) == ["F", None, None, None, "M"]
        assert cells(df["first"]) == ["Ann", None, None, "Cy", "Bo"]
        assert cells(df["last"]) == ["Lee", None, None, None, None]
        assert all(v is NA for v in df["last"][1:])

    def test_split_keeps_the_rest_in_the_last_label(self, person):
        df = pd.DataFrame({"person": ["F|Ann|Lee|Jr"]})
        person.convert_df_for_children(df)
        assert df["last"].tolist() == ["Lee|Jr"]

    def test_join_then_split_restores_the_labels(self, person):
        df = raw_people()
        person.revert_df_from_children(df)
        person.convert_df_for_children(df)
        assert list(df) == ["id", "sex", "first", "last", "x"]
        assert cells(df["sex"]) == ["F", None, None, "M"]
        assert cells(df["first"]) == ["Ann", None, "Cy", None]
        assert cells(df["last"]) == ["Lee", None, None, "Ng"]

    def test_single_label_keeps_the_whole_text(self):
        meta = Address("address", AddressLabels(full_address="full"))
        df = pd.DataFrame({"full": ["1 High St|Flat 2", None]})
        meta.revert_df_from_children(df)
        assert cells(df["address"]) == ["1 High St|Flat 2", None]
        meta.convert_df_for_children(df)
        assert cells(df["full"]) == ["1 High St|Flat 2", None]

    @pytest.mark.parametrize(
        ("hook", "columns", "error"),
        [("convert_df_for_children", ["sex", "first"], KeyError),
         ("convert_df_for_children", ["person", "last"], ValueError),
         ("revert_df_from_children", ["sex", "first"], KeyError),
         ("revert_df_from_children", ["sex", "first", "last", "person"], ValueError)],
    )
    def test_failing_hook_leaves_the_frame(self, person, hook, columns, error):
        df = pd.DataFrame({c: ["a|b", None] for c in columns})
        before = df.copy()
        with pytest.raises(error):
            getattr(person, hook)(df)
        pd.testing.assert_frame_equal(df, before)

    def test_extract_through_the_annotation_column(self, person):
        df = raw_people()
        person.revert_df_from_children(df)
        assert person.extract(df) is person
        # The joined values and the names are generated anew by the person model: only the
        # gender's real values are kept.
        assert person.categories == [] and person["first"].categories == []
        assert person.nan_freq == 0.25 and person.num_rows == 4
        assert person["sex"].categories == ["F", "M"] and person["sex"].nan_freq == 0.5
        assert person["last"].nan_freq == 0.5
        assert cells(df["person"]) == ["F|Ann|Lee", None, "<NA>|Cy|<NA>", "M|<NA>|Ng"]
        with person.unfold(df=df) as split:
            assert split is df and list(df) == ["id", "sex", "first", "last", "x"]
        assert list(df) == ["id", "person", "x"]

    @pytest.mark.parametrize(
        ("cls", "labels", "locales"),
        [(Person, PersonLabels(firstname="f", country="c"), ["en_GB"]),
         (Address, AddressLabels(postcode="p", city="c"), None),
         (Bank, BankLabels(bic="b", account="a"), [])],
    )
    def test_dictionary_form(self, cls, labels, locales):
        meta = cls("annotation", labels, locales=locales)
        meta.extract(pd.DataFrame({"annotation": ["u|v", None, "w|<NA>"]}))
        d = meta.to_dict()
        assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq", "categories",
                           "labels", "locales"]
        assert (d["class_name"], d["labels"], d["locales"]) == (
            cls.__name__, dataclasses.asdict(labels), locales)
        d["labels"].clear()
        if locales is not None:
            d["locales"].append("xx")
        assert meta.labels == labels and meta.locales == locales
        d = meta.to_dict()
        rebuilt = cls.from_dict(d)
        assert type(rebuilt) is cls and rebuilt == meta and rebuilt.to_dict() == d
        assert Meta.from_name_and_dict(d["class_name"], d) == meta
        assert pickle.loads(pickle.dumps(meta)) == meta

    def test_from_dict(self, incorrect_type):
        d = {"name": "bank", "labels": {"sort_code": "s"}}
        assert Bank.from_dict(d) == Bank("bank", BankLabels(sort_code="s"))
        with pytest.raises(TypeError, match=incorrect_type("labels", "dict", "NoneType")):
            Bank.from_dict({"name": "bank", "labels": None})
        with pytest.raises(TypeError, match="unexpected keyword argument 'iban'"):
            Bank.from_dict({"name": "bank", "labels": {"iban": "i"}})
        with pytest.raises(KeyError, match="labels"):
            Bank.from_dict({"name": "bank"})

    @pytest.mark.parametrize(
        ("cls", "labels", "kept"),
        [(Person, PersonLabels(gender="g", title="t", country="c", firstname="f", email="e"),
          {"g", "t", "c"}),
         (Address, AddressLabels(postcode="g", city="t", country="c", street="f", flat="e"),
          {"g", "c"}),
         (Bank, BankLabels(bic="g", sort_code="t", account="c"), set())],
    )
    def test_only_reused_values_are_kept(self, cls, labels, kept):
        raw = pd.DataFrame({c: [f"{c}1", f"{c}2", None] for c in ["g", "t", "c", "f", "e"]})
        meta = cls("annotation", labels)
        for step in ("extract", "update_meta"):
            df = raw[[c for c in raw if c in meta]].copy()
            meta.revert_df_from_children(df)
            getattr(meta, step)(df)
            assert meta.categories == []
            assert {c: meta[c].categories for c in meta} == {
                c: ([f"{c}1", f"{c}2"] if c in kept else []) for c in meta}
            assert meta[next(iter(meta))].nan_freq == pytest.approx(1 / 3)

    def test_older_dictionaries_load_without_the_generated_values(self):
        meta = Person("p", PersonLabels(firstname="f", gender="g"))
        meta.extract(pd.DataFrame({"p": ["F|Ann", "M|Bo"]}))
        d = meta.to_dict()
        d["categories"] = ["F|Ann", "M|Bo"]
        d["children"]["f"]["categories"] = ["Ann", "Bo"]
        rebuilt = Person.from_dict(d)
        assert rebuilt.categories == [] and rebuilt["f"].categories == []
        assert rebuilt["g"].categories == ["F", "M"] and rebuilt.num_rows == 2

import re

import numpy as np
import pandas as pd
import pytest

from quillane.config import CompanyLabels
from quillane.metadata import MetaExtractor
from quillane.metadata.base import Meta
from quillane.metadata.value import Company, String

NA = pd.NA


def cells(series):
    return [None if v is NA else v for v in series]


class TestCompany:
    @pytest.mark.parametrize(
        ("labels", "children"),
        [(CompanyLabels(full_name="f"), ["f"]),
         (CompanyLabels(name="n", suffix="s"), ["n", "s"]),
         (CompanyLabels(full_name="f", name="n", suffix="s", country="c"), ["f", "n", "s", "c"])],
    )
    def test_children_follow_the_record(self, labels, children):
        meta = Company("company", labels=labels)
        assert list(meta) == children and all(type(meta[c]) is String for c in children)
        assert meta.params is meta.params
        assert meta.labels == labels

    @pytest.mark.parametrize(
        ("name", "labels", "msg"),
        [("c", CompanyLabels(), "At least one of labels must be given"),
         ("n", CompanyLabels(name="n", suffix="n"),
          "Value of 'name' can't be equal to any other label."),
         ("c", CompanyLabels(name="n", suffix="n"), "There can't be any duplicated labels."),
         ("c", CompanyLabels(country="k"),
          "Missing some required labels. At least one of the following label sets must be "
          "given: {'full_name'}, or {'name', 'suffix'}"),
         ("c", CompanyLabels(name="n"), "Missing some required labels.")],
    )
    def test_invalid_labels(self, name, labels, msg):
        with pytest.raises(ValueError, match=re.escape(msg)):
            Company(name, labels=labels)

    def test_default_labels_are_shared_and_refused(self):
        with pytest.raises(ValueError, match="At least one of labels must be given"):
            Company("company")
        default = Company.__init__.__defaults__[-2]
        assert default == CompanyLabels()

    @pytest.mark.parametrize(
        ("locales", "keys"),
        [(None, ["n", "s"]), ([], ["n", "s", "c"]), (["en_GB"], ["n", "s", "c"])],
    )
    def test_country_joins_only_with_locales(self, locales, keys):
        meta = Company("company", labels=CompanyLabels(name="n", suffix="s", country="c"),
                       locales=locales)
        assert meta.column_keys == keys and meta.column_keys_excluding_country == ["n", "s"]

    def test_split_and_join(self):
        meta = Company("company", labels=CompanyLabels(name="n", suffix="s", country="c"))
        df = pd.DataFrame({"c": ["GB", "US", "FR", "DE"], "company": [
            "Acme|Ltd|Group", NA, np.nan, "Solo"]})
        meta.convert_df_for_children(df)
        assert list(df) == ["c", "n", "s"]
        assert cells(df["n"]) == ["Acme", None, None, "Solo"]
        assert cells(df["s"]) == ["Ltd|Group", None, None, None]
        df.loc[1, "s"] = np.nan
        meta.revert_df_from_children(df)
        assert list(df) == ["c", "company"]
        assert df["company"].tolist() == ["Acme|Ltd|Group", "<NA>|nan", "<NA>|<NA>", "Solo|<NA>"]

    def test_single_label_keeps_every_bar(self):
        meta = Company("company", labels=CompanyLabels(full_name="f"))
        df = pd.DataFrame({"company": ["A|B|C"]})
        meta.convert_df_for_children(df)
        assert df["f"].tolist() == ["A|B|C"]
        meta.revert_df_from_children(df)
        assert df["company"].tolist() == ["A|B|C"]

    @pytest.mark.parametrize(
        ("hook", "columns"),
        [("convert_df_for_children", ["n", "s"]), ("revert_df_from_children", ["n", "x"])],
    )
    def test_missing_column_leaves_the_frame(self, hook, columns):
        meta = Company("company", labels=CompanyLabels(name="n", suffix="s"))
        df = pd.DataFrame({c: ["a"] for c in columns})
        before = df.copy()
        with pytest.raises(KeyError):
            getattr(meta, hook)(df)
        pd.testing.assert_frame_equal(df, before)

    def test_extraction_and_dictionary_form(self):
        df = pd.DataFrame({"n": ["Acme", "Bolt", None], "s": ["Ltd", "plc", None],
                           "c": ["GB", "GB", "US"], "x": [1, 2, 3]})
        labels = CompanyLabels(name="n", suffix="s", country="c")
        meta = MetaExtractor.extract(df, annotations=[Company("company", labels=labels)])
        company = meta["company"]
        assert company.categories == ["<NA>|<NA>", "Acme|Ltd", "Bolt|plc"]
        assert company.nan_freq == pytest.approx(1 / 3)
        assert company["c"].categories == ["GB", "US"]
        d = company.to_dict()
        assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq", "categories",
                           "labels", "locales"]
        assert d["labels"] == {"name": "n", "suffix": "s", "country": "c"}
        d["labels"].clear()
        assert company.params == {"name": "n", "suffix": "s", "country": "c"}
        d = company.to_dict()
        assert Company.from_dict(d) == company and Meta.from_name_and_dict("Company", d) == company

    @pytest.mark.parametrize(
        ("d", "error"),
        [([], TypeError), ({"name": "c"}, KeyError), ({"labels": {"full_name": "f"}}, KeyError),
         ({"name": "c", "labels": None}, TypeError),
         ({"name": "c", "labels": {"full_name": "f"},
           "children": {"f": {"name": "f", "class_name": "Integer"}}}, ValueError)],
    )
    def test_from_dict_errors(self, d, error):
        with pytest.raises(error):
            Company.from_dict(d)


@pytest.mark.parametrize(("locales", "top_level"),
                         [(None, ["c", "x", "company"]), (["en_GB"], ["x", "company"])],
                         ids=["without-locales", "with-locales"])
def test_a_country_left_out_of_the_joined_text_stays_a_column(locales, top_level):
    df = pd.DataFrame({"n": ["Acme", "Bolt"], "s": ["Ltd", "plc"], "c": ["GB", "US"],
                       "x": [1.5, 2.5]})
    labels = CompanyLabels(name="n", suffix="s", country="c")
    extracted = MetaExtractor.extract(df, annotations=[Company("company", labels=labels,
                                                               locales=locales)])
    annotated = MetaExtractor.extract(df)
    annotated.annotate(Company("company", labels=labels, locales=locales,
                               children=[annotated[c] for c in "nsc"]))
    assert list(extracted) == top_level and list(annotated) == top_level

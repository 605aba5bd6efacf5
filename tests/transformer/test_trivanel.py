import base64
import pickle
import re
import subprocess

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import MetaExtractor
from quillane.metadata.base import Nominal, ValueMeta
from quillane.metadata.tramolet import DataFrameMeta
from quillane.model import DataFrameModel
from quillane.transformer.base import Transformer
from quillane.transformer.trivanel import DataFrameTransformer


def with_holes(values, every=7, hole=None):
    s = pd.Series(values)
    s.iloc[::every] = hole
    return s


@pytest.fixture(scope="module")
def frame():
    """Every column kind the metas describe, most with missing values."""
    rng = np.random.default_rng(7)
    n = 120
    start = pd.Timestamp("2020-01-01")
    days = pd.to_timedelta(rng.integers(0, 300, n), unit="D")
    return pd.DataFrame(
        {
            "int": rng.integers(0, 10_000, n),
            "float": with_holes(rng.normal(50.0, 10.0, n)),
            "bool": rng.integers(0, 2, n).astype(bool),
            "flag": rng.integers(0, 2, n),
            "text": with_holes(rng.choice(["red", "green", "blue"], n).astype(object), hole=np.nan),
            "size": pd.Categorical(rng.choice(["S", "M", "L"], n), ["S", "M", "L"], ordered=True),
            "wait": with_holes(pd.to_timedelta(rng.integers(0, 10**6, n), unit="s")),
            "when": with_holes(start + pd.to_timedelta(rng.integers(0, 400 * 86400, n), unit="s")),
            "day": with_holes(pd.Series((start + days).strftime("%d/%m/%Y"), dtype=object)),
        }
    )


@pytest.fixture(scope="module")
def fitted(frame):
    model = DataFrameModel(MetaExtractor.extract(frame))
    t = DataFrameTransformer.from_meta(model)
    out = t.fit_transform(frame.copy())
    return t, out


class Joined(ValueMeta):
    """An annotation over two columns: one "|"-joined column in the children's layout."""

    def revert_df_from_children(self, df):
        cols = list(self)
        df[self.name] = df[cols].astype(str).agg("|".join, axis=1)
        df.drop(columns=cols, inplace=True)

    def convert_df_for_children(self, df):
        parts = df[self.name].str.split("|", expand=True)
        for i, col in enumerate(self):
            df[col] = parts[i]
        df.drop(columns=[self.name], inplace=True)


class Upper(Transformer):
    """Upper-cases its column and records the keywords it is handed."""

    def __init__(self, name, fail=False):
        super().__init__(name)
        self.fail = fail
        self.seen = []

    def fit(self, df):
        self.columns_at_fit = list(df.columns)
        if self.fail:
            raise RuntimeError("cannot fit")
        return super().fit(df)

    def transform(self, df, **kwargs):
        self.seen.append(kwargs)
        df[self.name] = df[self.name].str.upper()
        return df

    def inverse_transform(self, df, **kwargs):
        self.seen.append(kwargs)
        df[self.name] = df[self.name].str.lower()
        return df


@pytest.fixture
def annotated():
    first, last = Nominal("first"), Nominal("last")
    meta = DataFrameMeta("df", children=[Nominal("a"), first, last])
    meta.annotate(Joined("person", children=[first, last]))
    return meta


@pytest.fixture
def people():
    return pd.DataFrame({"a": ["x", "y"], "first": ["ann", "bob"], "last": ["lee", "ox"]})


class TestDataFrameTransformer:
    def test_every_column_kind_round_trips(self, frame, fitted):
        t, out = fitted
        assert sorted(out.columns) == sorted(t.out_columns)
        assert all(pd.api.types.is_numeric_dtype(dt) for dt in out.dtypes)
        back = t.inverse_transform(out)
        exact = ["int", "bool", "flag", "text", "size"]
        pd.testing.assert_frame_equal(back[exact], frame[exact])
        # The scalers work in float32: values come back within its resolution.
        np.testing.assert_allclose(back["float"], frame["float"], rtol=1e-6)
        for col, tol in [("wait", "1s"), ("when", "3s")]:
            assert back[col].isna().equals(frame[col].isna())
            assert ((back[col] - frame[col]).abs().dropna() <= pd.Timedelta(tol)).all()
        # Dates are rounded back to the step they were fitted at, so whole days come back exactly.
        assert back["day"].dropna().tolist() == frame["day"].dropna().tolist()
        assert back["day"].isna().equals(frame["day"].isna())

    @pytest.mark.parametrize("unit", ["ns", "us", "ms", "s"])
    def test_durations_of_any_unit_round_trip(self, unit):
        seconds = np.random.default_rng(2).integers(0, 10**6, 60)
        waits = with_holes(pd.to_timedelta(seconds, unit="s")).astype(f"timedelta64[{unit}]")
        frame = pd.DataFrame({"wait": waits})
        t = DataFrameTransformer.from_meta(DataFrameModel(MetaExtractor.extract(frame)))
        back = t.inverse_transform(t.fit_transform(frame.copy()))
        pd.testing.assert_series_equal(back["wait"], frame["wait"])

    @pytest.mark.parametrize(
        ("step", "days", "fmt"),
        [(60, 3 * 365, "%Y-%m-%d %H:%M"), (1, 30, "%d/%m/%Y %H:%M:%S")],
        ids=["minutes-over-three-years", "seconds-over-a-month"],
    )
    def test_stamps_come_back_as_written(self, step, days, fmt):
        offsets = np.random.default_rng(5).integers(0, days * 86400 // step, 400) * step
        waits = pd.Series(pd.to_timedelta(offsets, unit="s"))
        when = pd.Timestamp("2019-01-01") + waits
        frame = pd.DataFrame(
            {"text": when.dt.strftime(fmt).astype(object), "when": when, "wait": waits}
        )
        t = DataFrameTransformer.from_meta(DataFrameModel(MetaExtractor.extract(frame)))
        back = t.inverse_transform(t.fit_transform(frame.copy()))
        # float32 holds three years to about ten seconds: whole minutes come back exactly
        assert back["text"].tolist() == frame["text"].tolist()
        pd.testing.assert_frame_equal(back[["when", "wait"]], frame[["when", "wait"]])

    def test_missing_values_get_indicators(self, fitted):
        _, out = fitted
        assert out["float_nan"].tolist()[:8] == [2, 1, 1, 1, 1, 1, 1, 2]
        assert "int_nan" not in out and out["text"].min() == 0

    def test_stored_form_restores_the_fitted_transformer(self, frame, fitted):
        t, out = fitted
        d = t.to_dict()
        assert list(d) == ["name", "pickle"]
        d["name"] = "renamed"
        restored = DataFrameTransformer.from_dict(d)
        assert type(restored) is DataFrameTransformer and restored.name == t.name
        assert restored.is_fitted() and restored.meta == t.meta
        pd.testing.assert_frame_equal(restored.transform(frame), out)

    def test_from_dict_refuses_classes_outside_the_allow_list(self):
        d = {"name": "df", "pickle": base64.b64encode(pickle.dumps(subprocess.Popen)).decode()}
        msg = (
            "Refused to load 'subprocess.Popen' from pickled data: only quillane classes and an "
            "allow-list of NumPy, pandas, SciPy and standard-library reconstructors can be loaded."
        )
        with pytest.raises(pickle.UnpicklingError, match=re.escape(msg)):
            DataFrameTransformer.from_dict(d)

    def test_from_dict_needs_the_pickle(self, incorrect_type):
        with pytest.raises(KeyError, match="pickle"):
            DataFrameTransformer.from_dict({"name": "df"})
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "NoneType")):
            DataFrameTransformer.from_dict(None)

    def test_transform_collapses_a_copy(self, annotated, people):
        t = DataFrameTransformer(annotated, transformers=[Upper("a")]).fit(people)
        original = people.copy()
        out = t.transform(people)
        pd.testing.assert_frame_equal(people, original)
        assert out.to_dict("list") == {"a": ["X", "Y"], "person": ["ann|lee", "bob|ox"]}
        back = t.inverse_transform(out)
        assert out.columns.tolist() == ["a", "person"]
        pd.testing.assert_frame_equal(back, original)

    def test_inplace_leaves_the_children_layout(self, annotated, people):
        t = DataFrameTransformer(annotated, transformers=[Upper("a")]).fit(people)
        assert t.transform(people, inplace=True) is people
        assert people.columns.tolist() == ["a", "person"]
        back = t.inverse_transform(people, None, True)
        assert back is people and people.columns.tolist() == ["a", "first", "last"]

    def test_fit_runs_in_the_children_layout(self, annotated, people):
        child = Upper("a")
        t = DataFrameTransformer(annotated, transformers=[child])
        assert t.fit(people) is t and t.is_fitted()
        assert child.columns_at_fit == ["a", "person"]
        assert people.columns.tolist() == ["a", "first", "last"]

    def test_failed_fit_restores_the_frame(self, annotated, people):
        original = people.copy()
        t = DataFrameTransformer(annotated, transformers=[Upper("a", fail=True)])
        with pytest.raises(RuntimeError, match=re.escape("cannot fit")):
            t.fit(people)
        pd.testing.assert_frame_equal(people, original)

    def test_keywords_reach_the_children_but_not_inplace(self, annotated, people):
        child = Upper("a")
        t = DataFrameTransformer(annotated, transformers=[child]).fit(people)
        out = t.transform(df=people, max_workers=1, inplace=False)
        t.inverse_transform(out, produce_nans=False, inplace=True)
        assert child.seen == [{}, {"produce_nans": False}]

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"name": 3}, "name", "str", "int"),
            ({"transformers": ()}, "transformers", "list", "tuple"),
            ({"name": None, "transformers": ()}, "transformers", "list", "tuple"),
        ],
    )
    def test_constructor_types(self, annotated, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            DataFrameTransformer(annotated, **kwargs)

    def test_name_none_is_refused(self, annotated):
        msg = "The 'name' parameter of DataFrameTransformer must be a str. Got None instead."
        with pytest.raises(ValueError, match=re.escape(msg)):
            DataFrameTransformer(annotated, name=None)

    @pytest.mark.parametrize("method", ["transform", "inverse_transform"])
    def test_max_workers_must_be_int(self, annotated, people, incorrect_type, method):
        t = DataFrameTransformer(annotated, transformers=[]).fit(people)
        with pytest.raises(TypeError, match=incorrect_type("max_workers", "int", "bool")):
            getattr(t, method)(people, max_workers=True)

    def test_from_meta_ignores_the_class(self, frame):
        class Sub(DataFrameTransformer):
            pass

        t = Sub.from_meta(DataFrameModel(MetaExtractor.extract(frame[["int", "text"]])))
        assert type(t) is DataFrameTransformer and [c.name for c in t] == ["int", "text"]

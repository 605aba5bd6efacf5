import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import Affine, DateTime, Float, Integer, MetaNotExtractedError
from quillane.model.exceptions import ModelNotFittedError
from quillane.model.models.enumeration import Enumeration


def extracted(meta_cls, values, name="x"):
    meta = meta_cls(name)
    meta.extract(pd.DataFrame({name: values}))
    return meta


class TestEnumeration:
    @pytest.mark.parametrize(
        ("meta_cls", "values", "kwargs", "n", "expected", "dtype"),
        [
            (Integer, [3, 5, 7], {}, 4, [3, 5, 7, 9], "int64"),
            (Integer, [3, 5, 7], {"start": 10, "step": -3}, 3, [10, 7, 4], "int64"),
            (Integer, [5, 6, 8], {"start": 0, "step": 1}, 3, [0, 1, 2], "int64"),
            (Float, [0.5, 1.0, 1.5], {}, 3, [0.5, 1.0, 1.5], "float64"),
            (Integer, [3, 5, 7], {}, 0, [], "int64"),
            (Integer, [3, 5, 7], {}, -2, [], "int64"),
        ],
        ids=["from-meta", "counting-down", "zero-start", "reals", "empty", "negative-n"],
    )
    def test_sample(self, meta_cls, values, kwargs, n, expected, dtype):
        model = Enumeration(extracted(meta_cls, values), **kwargs)
        out = model.sample(n, conditions=pd.DataFrame({"y": range(10)}))
        assert list(out.columns) == ["x"]
        assert out["x"].dtype == dtype
        assert out["x"].tolist() == expected
        assert out.index.tolist() == list(range(len(expected)))

    @pytest.mark.parametrize("n", [1, 3, 10, 29, 100])
    def test_fractional_step_gives_exactly_n_rows(self, n):
        out = Enumeration(Float("x"), start=0.0, step=0.1).sample(n)
        assert len(out) == n
        np.testing.assert_allclose(out["x"], 0.1 * np.arange(n))

    def test_sample_of_dates(self):
        meta = extracted(DateTime, pd.to_datetime(["2021-01-01", "2021-01-03", "2021-01-02"]))
        out = Enumeration(meta).sample(4)
        assert out["x"].tolist() == list(pd.date_range("2021-01-01", periods=4))

    def test_sample_is_repeatable_and_never_missing(self):
        meta = extracted(Integer, pd.Series([1, 2, None, None], dtype="Int64"))
        model = Enumeration(meta)
        first = model.sample(5, produce_nans=True)
        pd.testing.assert_frame_equal(model.sample(5), first)
        assert first["x"].notna().all()

    @pytest.mark.parametrize(
        "kwargs", [{}, {"start": 1}, {"step": 1}], ids=["neither", "start-only", "step-only"]
    )
    def test_unextracted_meta_is_not_fitted(self, kwargs):
        model = Enumeration(Integer("col"), **kwargs)
        with pytest.raises(ModelNotFittedError, match=re.escape("Model (col) not fitted")):
            model.sample(2)

    def test_start_and_step_need_no_extraction(self):
        assert Enumeration(Integer("x"), start=2, step=2).sample(3)["x"].tolist() == [2, 4, 6]

    def test_sample_errors(self, incorrect_type):
        model = Enumeration(extracted(Integer, [3, 5, 7]))
        with pytest.raises(TypeError, match=incorrect_type("n", "int", "NoneType")):
            model.sample(None)
        with pytest.raises(IndexError):
            Enumeration(extracted(Integer, [4])).sample(2)
        with (
            np.errstate(invalid="ignore"),
            pytest.raises(ValueError, match="arange: cannot compute length"),
        ):
            Enumeration(extracted(Integer, [4, 4, 6])).sample(2)

    def test_properties(self):
        model = Enumeration(extracted(Integer, [3, 5, 9]), start=20)
        assert (model.min, model.max, model.diff) == (20, 9, 2)
        assert type(model.unit_meta) is Integer
        bare = Enumeration(Integer("x"))
        for prop in ("min", "max", "diff"):
            with pytest.raises(MetaNotExtractedError):
                getattr(bare, prop)

    def test_fit_returns_the_model(self):
        model = Enumeration(Integer("x"))
        assert model.fit(pd.DataFrame({"x": [2, 4, 6]})) is model
        assert model.sample(4)["x"].tolist() == [2, 4, 6, 8]

    def test_dictionary_round_trip(self):
        model = Enumeration(extracted(Integer, [3, 5, 7]), start=1, step=4)
        back = Enumeration.from_dict(model.to_dict())
        assert (back.start, back.step) == (1, 4)
        assert type(back.meta) is Affine
        pd.testing.assert_frame_equal(back.sample(3), model.sample(3))
        bare = Enumeration.from_dict({"meta": model.meta.to_dict()})
        assert (bare.start, bare.step) == (None, None)
        assert bare.sample(2)["x"].tolist() == [3, 5]

    def test_from_dict_always_builds_an_enumeration(self, incorrect_type):
        class Mine(Enumeration):
            pass

        d = {"meta": extracted(Integer, [1, 2]).to_dict()}
        assert type(Mine.from_dict(d)) is Enumeration
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "list")):
            Enumeration.from_dict([])
        with pytest.raises(KeyError, match="meta"):
            Enumeration.from_dict({})

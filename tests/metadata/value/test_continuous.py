import inspect
import pickle

import numpy as np
import pandas as pd
import pytest

from quillane.metadata.base import Meta, Ring, Scale
from quillane.metadata.value.continuous import Float, Integer

NUMERIC = [Integer, Float]
SCALAR = {Integer: np.int64, Float: np.float64}


def frame(values, name="x", dtype=None):
    return pd.DataFrame({name: pd.Series(values, dtype=dtype)})


class TestClasses:
    @pytest.mark.parametrize(
        ("cls", "base", "dtype", "pd_dtype", "precision"),
        [
            (Integer, Scale, "int64", pd.Int64Dtype(), np.int64(1)),
            (Float, Ring, "float64", pd.Float64Dtype(), np.float64(0.0)),
        ],
    )
    def test_class_attributes(self, cls, base, dtype, pd_dtype, precision):
        assert cls.__mro__[1] is base
        assert cls.__orig_bases__ == (base[SCALAR[cls]],)
        assert (cls.dtype, cls.pd_dtype) == (dtype, pd_dtype)
        fresh = cls("x").precision
        assert type(fresh) is SCALAR[cls] and fresh == precision
        assert repr(cls("age")) == f"<{base.__name__}[{dtype}]: {cls.__name__}(name=age)>"

    @pytest.mark.parametrize("cls", NUMERIC)
    def test_signature(self, cls):
        assert str(inspect.signature(cls)) == (
            "(name: 'str', children: 'Optional[Sequence[ValueMeta]]' = None, "
            f"categories: 'Optional[Sequence[np.{SCALAR[cls].__name__}]]' = None, "
            "nan_freq: 'Optional[float]' = None, num_rows: 'Optional[int]' = None, "
            f"unit_meta: 'Optional[{cls.__name__}]' = None)"
        )

    @pytest.mark.parametrize("cls", NUMERIC)
    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"name": b"x"}, "name", "str", "bytes"),
            ({"nan_freq": np.float64(0.5)}, "nan_freq", "float", "numpy.float64"),
            ({"nan_freq": 1}, "nan_freq", "float", "int"),
            ({"num_rows": True}, "num_rows", "int", "bool"),
            ({"num_rows": np.int64(3)}, "num_rows", "int", "numpy.int64"),
            # name, then nan_freq, then num_rows
            ({"name": None, "nan_freq": 1, "num_rows": True}, "name", "str", "NoneType"),
            ({"nan_freq": 1, "num_rows": True}, "nan_freq", "float", "int"),
        ],
    )
    def test_constructor_types(self, incorrect_type, cls, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            cls(**{"name": "x", **kwargs})

    @pytest.mark.parametrize("cls", NUMERIC)
    def test_constructor_stores_presets(self, cls):
        unit = cls("x'")
        meta = cls("x", None, [3, 1], 0.5, 7, unit)
        assert (meta.categories, meta.nan_freq, meta.num_rows) == ([3, 1], 0.5, 7)
        assert meta.unit_meta is unit


class TestExtract:
    @pytest.mark.parametrize("cls", NUMERIC)
    def test_unreadable_text_counts_as_missing(self, cls):
        df = frame(["1", "2", "x"])
        meta = cls("x")
        assert meta.extract(df) is meta
        assert (meta.nan_freq, meta.num_rows) == (pytest.approx(1 / 3), 3)
        assert meta.categories == [1, 2]
        assert all(type(c) is SCALAR[cls] for c in meta.categories)
        assert df["x"].tolist() == ["1", "2", "x"]

    @pytest.mark.parametrize(
        ("values", "dtype", "categories", "gaps", "freq"),
        [
            ([5, 1, 3, 3], "int64", [1, 3, 5], [0, 2], 0.0),
            ([4.0, np.nan, 1.0], "float32", [1, 4], [3], 1 / 3),
            ([2, None, 7], "Int64", [2, 7], [5], 1 / 3),
            ([True, False], "bool", [0, 1], [1], 0.0),
            (["a", None], "object", [], [], 1.0),
            ([], "object", [], [], 0.0),
        ],
        ids=["int64", "float32", "nullable", "bool", "no-number", "empty"],
    )
    def test_column_dtypes(self, values, dtype, categories, gaps, freq):
        meta = Integer("x").extract(frame(values, dtype=dtype))
        assert meta.categories == categories
        assert meta.unit_meta.categories == gaps
        assert meta.nan_freq == pytest.approx(freq)

    @pytest.mark.parametrize("op", ["extract", "update_meta"])
    def test_unsigned_values_past_the_int64_range_keep_their_size(self, op):
        values = np.array([3, 2**63, 2**64 - 1, 2**63], dtype="uint64")
        meta = getattr(Integer("x"), op)(frame(values))
        assert (meta.dtype, meta.min, meta.max) == ("uint64", 3, 2**64 - 1)
        assert [meta.unit_meta.dtype, meta.unit_meta.unit_meta.dtype] == ["uint64"] * 2
        assert meta.unit_meta.categories == [0, 2**63 - 3, 2**63 - 1]
        assert Integer.from_dict(meta.to_dict()) == meta
        # unsigned values within range keep the class's dtype
        assert Integer("x").extract(frame([1, 5], dtype="uint64")).dtype == "int64"

    def test_float_keeps_fractions(self):
        meta = Float("x").extract(frame(["0.5", "2", 1.25, None]))
        assert meta.categories == [0.5, 1.25, 2.0]
        assert meta.unit_meta.categories == [0.75]
        assert meta.precision == 0.5

    @pytest.mark.parametrize("cls", NUMERIC)
    def test_unit_metas(self, cls):
        meta = cls("age").extract(frame([30, 31, 33], "age"))
        unit = meta.unit_meta
        assert (type(unit), unit.name) == (cls, "age'")
        assert (type(unit.unit_meta), unit.unit_meta.name) == (cls, "age''")
        assert unit.categories == [1, 2] and all(type(c) is SCALAR[cls] for c in unit.categories)
        assert unit.precision == 1

    def test_all_equal_values_have_no_step(self):
        unit = Integer("x").extract(frame([2, 2])).unit_meta
        assert unit.categories == [0]
        with pytest.raises(ValueError, match="^$"):
            unit.precision

    def test_presets_survive(self):
        unit = Integer("x'", categories=[9])
        meta = Integer("x", categories=[1, 2, 3], unit_meta=unit).extract(frame([5, 6]))
        assert meta.categories == [1, 2, 3]
        assert meta.unit_meta is unit and unit.categories == [9]

    @pytest.mark.parametrize("op", ["extract", "update_meta"])
    def test_missing_column(self, op):
        meta = Integer("x")
        with pytest.raises(KeyError, match="^'x'$"):
            getattr(meta, op)(frame([1], "y"))
        assert meta == Integer("x")


class TestUpdate:
    @pytest.mark.parametrize("cls", NUMERIC)
    def test_batch_is_read_as_numbers(self, cls):
        meta = cls("x").extract(frame([1, 3]))
        batch = frame(["7", "y", None, "3"])
        assert meta.update_meta(batch) is meta
        assert (meta.num_rows, meta.nan_freq) == (6, pytest.approx(2 / 6))
        assert meta.categories == [1, 3, 7]
        assert sorted(meta.unit_meta.categories) == [2, 4]
        assert batch["x"].tolist() == ["7", "y", None, "3"]

    @pytest.mark.parametrize("cls", NUMERIC)
    def test_fresh_meta_extracts(self, cls):
        df = frame(["4", "z", "1"])
        meta = cls("x").update_meta(df)
        assert meta == cls("x").extract(df)
        assert (meta.num_rows, meta.categories) == (3, [1, 4])


@pytest.mark.parametrize("cls", NUMERIC)
def test_protocol(cls):
    meta = cls("x")
    assert meta.extract(frame([3, "1", None, 1])) is meta
    assert meta.update_meta(frame([7, "q"])) is meta
    d = meta.to_dict()
    assert list(d) == [
        "name", "class_name", "num_rows", "children", "nan_freq", "categories", "unit_meta",
    ]
    assert (d["class_name"], d["unit_meta"]["class_name"]) == (cls.__name__, cls.__name__)
    rebuilt = cls.from_dict(d)
    assert rebuilt == meta and type(rebuilt.unit_meta) is cls
    assert Meta.from_name_and_dict(cls.__name__.lower(), d) == meta
    assert pickle.loads(pickle.dumps(meta)) == meta

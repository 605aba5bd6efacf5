import inspect
import pickle

import numpy as np
import pandas as pd
import pytest

from quillane.metadata.base import Meta, Ordinal, Ring
from quillane.metadata.value.bool import Bool, IntegerBool


def frame(values, name="x", dtype=None):
    return pd.DataFrame({name: pd.Series(values, dtype=dtype)})


class TestClasses:
    def test_class_attributes(self):
        assert (Bool.__mro__[1], Bool.__orig_bases__) == (Ordinal, (Ordinal[np.bool_],))
        assert (IntegerBool.__mro__[1], IntegerBool.__orig_bases__) == (Ring, (Ring[np.int64],))
        assert (Bool.dtype, Bool.pd_dtype, Bool.__doc__) == ("bool", "object", None)
        assert (IntegerBool.dtype, IntegerBool.pd_dtype, IntegerBool.__doc__) == (
            "int64", "object", None,
        )
        precision = IntegerBool("x").precision
        assert type(precision) is np.int64 and precision == 1
        assert repr(Bool("b")) == "<Ordinal[bool]: Bool(name=b)>"
        assert repr(IntegerBool("b")) == "<Ring[int64]: IntegerBool(name=b)>"

    @pytest.mark.parametrize(
        ("cls", "params"),
        [
            (
                Bool,
                "(name: 'str', children: 'Optional[Sequence[ValueMeta]]' = None, "
                "categories: 'Optional[Sequence[np.bool_]]' = None, "
                "nan_freq: 'Optional[float]' = None, num_rows: 'Optional[int]' = None)",
            ),
            (
                IntegerBool,
                "(name: 'str', children: 'Optional[Sequence[ValueMeta]]' = None, "
                "categories: 'Optional[Sequence[np.int64]]' = None, "
                "nan_freq: 'Optional[float]' = None, num_rows: 'Optional[int]' = None, "
                "unit_meta: 'Optional[IntegerBool]' = None)",
            ),
        ],
    )
    def test_signature(self, cls, params):
        assert str(inspect.signature(cls)) == params

    @pytest.mark.parametrize("cls", [Bool, IntegerBool])
    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"name": 1}, "name", "str", "int"),
            ({"nan_freq": np.float64(0.5)}, "nan_freq", "float", "numpy.float64"),
            ({"num_rows": True}, "num_rows", "int", "bool"),
            ({"nan_freq": 1, "num_rows": True}, "nan_freq", "float", "int"),
        ],
    )
    def test_constructor_types(self, incorrect_type, cls, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            cls(**{"name": "x", **kwargs})

    def test_constructor_stores_presets(self):
        unit = IntegerBool("x'")
        meta = IntegerBool("x", None, [1], 0.5, 2, unit)
        assert (meta.categories, meta.nan_freq, meta.num_rows, meta.unit_meta) == (
            [1], 0.5, 2, unit,
        )
        meta = Bool("b", None, [np.True_], 0.0, 4)
        assert (meta.categories, meta.nan_freq, meta.num_rows) == ([True], 0.0, 4)


class TestBool:
    @pytest.mark.parametrize(
        ("values", "dtype", "freq"),
        [
            ([True, False, True], "bool", 0.0),
            ([True, None, False, True], "object", 0.25),
            ([True, pd.NA, False, False], "boolean", 0.25),
        ],
        ids=["bool", "object", "nullable"],
    )
    def test_extract(self, values, dtype, freq):
        meta = Bool("b")
        assert meta.extract(frame(values, "b", dtype)) is meta
        assert meta.categories == [False, True]
        assert all(type(c) is np.bool_ for c in meta.categories)
        assert (meta.min, meta.max) == (False, True)
        assert (meta.nan_freq, meta.num_rows) == (freq, len(values))

    def test_update(self):
        meta = Bool("b").extract(frame([True, True], "b"))
        assert meta.update_meta(frame([False, None], "b", "object")) is meta
        assert meta.categories == [False, True]
        assert (meta.nan_freq, meta.num_rows) == (0.25, 4)


class TestIntegerBool:
    def test_extract_reads_numbers(self):
        df = frame([0, 1, 1, "x"])
        meta = IntegerBool("x")
        assert meta.extract(df) is meta
        assert (meta.nan_freq, meta.num_rows) == (0.25, 4)
        assert meta.categories == [0, 1] and all(type(c) is np.int64 for c in meta.categories)
        unit = meta.unit_meta
        assert (type(unit), unit.name, unit.categories) == (IntegerBool, "x'", [0, 1])
        assert (type(unit.unit_meta), unit.unit_meta.name) == (IntegerBool, "x''")
        assert meta.precision == 1
        assert df["x"].tolist() == [0, 1, 1, "x"]

    def test_other_numbers_are_described_too(self):
        meta = IntegerBool("x").extract(frame([0, 5, 2]))
        assert meta.categories == [0, 2, 5] and meta.unit_meta.categories == [2, 3]

    def test_update_reads_numbers(self):
        meta = IntegerBool("x").extract(frame([0, 1]))
        batch = frame(["x", "1", None, 0])
        assert meta.update_meta(batch) is meta
        assert (meta.nan_freq, meta.num_rows) == (pytest.approx(2 / 6), 6)
        assert meta.categories == [0, 1]
        assert batch["x"].tolist() == ["x", "1", None, 0]

    def test_update_of_fresh_meta_extracts(self):
        df = frame(["1", "y", 0, 0])
        meta = IntegerBool("x").update_meta(df)
        assert meta == IntegerBool("x").extract(df)
        assert (meta.nan_freq, meta.categories) == (0.25, [0, 1])

    @pytest.mark.parametrize("op", ["extract", "update_meta"])
    def test_missing_column(self, op):
        meta = IntegerBool("x")
        with pytest.raises(KeyError, match="^'x'$"):
            getattr(meta, op)(frame([1], "y"))
        assert meta == IntegerBool("x")


@pytest.mark.parametrize(
    ("cls", "values", "keys"),
    [
        (Bool, [True, None, False], []),
        (IntegerBool, [1, "q", 0, 0], ["unit_meta"]),
    ],
)
def test_protocol(cls, values, keys):
    meta = cls("x")
    assert meta.extract(frame(values, dtype="object")) is meta
    d = meta.to_dict()
    assert list(d) == [
        "name", "class_name", "num_rows", "children", "nan_freq", "categories", *keys,
    ]
    assert d["class_name"] == cls.__name__
    if keys:
        assert d["unit_meta"]["class_name"] == cls.__name__
    rebuilt = cls.from_dict(d)
    assert rebuilt == meta and rebuilt.to_dict() == d
    alias = {"Bool": "bool", "IntegerBool": "integer_bool"}[cls.__name__]
    assert Meta.from_name_and_dict(alias, d) == meta
    assert pickle.loads(pickle.dumps(meta)) == meta

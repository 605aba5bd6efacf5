import inspect
import pickle
import typing
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

import quillane.metadata.base as base
from quillane.metadata.base import Affine, Meta, Nominal, Ordinal, Ring, Scale, ValueMeta
from quillane.metadata.exceptions import MetaNotExtractedError
from quillane.metadata.value.datetime import DateTime

CHAIN = [ValueMeta, Nominal, Ordinal, Affine, Scale, Ring]


def frame(values, name="x"):
    return pd.DataFrame({name: values})


class Int64Ring(Ring):
    dtype = "int64"


class Descending(Ordinal):
    def less_than(self, x, y):
        return x > y


class TestChain:
    def test_bases_and_type_names(self):
        assert [c.__mro__[1] for c in CHAIN[1:]] == CHAIN[:-1]
        assert Affine.__orig_bases__ == (Ordinal[base.AType], typing.Generic[base.AType])
        assert base.NTypes is base.OTypes is base.DTypes
        assert typing.get_args(base.OTypes) == (
            str, np.bool_, np.datetime64, np.timedelta64, np.int64, np.float64,
        )
        assert base.DType.__covariant__ and not base.RType.__covariant__
        assert base.ValueMetaType.__bound__ == typing.ForwardRef("ValueMeta[DTypes, Any]")
        assert Scale[np.int64] is not None and Ring.__doc__ is None

    @pytest.mark.parametrize(
        ("cls", "text"),
        [
            (ValueMeta, "<Generic[object]: ValueMeta(name=age)>"),
            (Nominal, "<Nominal[object]: Nominal(name=age)>"),
            (Ordinal, "<Ordinal[object]: Ordinal(name=age)>"),
            (Affine, "<Affine[object]: Affine(name=age)>"),
            (Scale, "<Scale[object]: Scale(name=age)>"),
            (Ring, "<Ring[object]: Ring(name=age)>"),
            (Int64Ring, "<Ring[int64]: Int64Ring(name=age)>"),
        ],
    )
    def test_text_form(self, cls, text):
        assert repr(cls("age")) == text

    @pytest.mark.parametrize("cls", CHAIN)
    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"name": 1}, "name", "str", "int"),
            ({"nan_freq": np.float64(0.5)}, "nan_freq", "float", "numpy.float64"),
            ({"nan_freq": 0}, "nan_freq", "float", "int"),
            ({"num_rows": True}, "num_rows", "int", "bool"),
            ({"num_rows": np.int64(3)}, "num_rows", "int", "numpy.int64"),
        ],
    )
    def test_constructor_types(self, incorrect_type, cls, kwargs, arg, expected, got):
        kwargs = {"name": "x", **kwargs}
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            cls(**kwargs)

    def test_name_is_checked_first(self, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("name", "str", "NoneType")):
            Nominal(None, nan_freq=1, num_rows=True)

    @pytest.mark.parametrize(
        ("cls", "params"),
        [
            (
                Nominal,
                "(self, name: 'str', children: 'Optional[Sequence[ValueMetaType]]' = None, "
                "categories: 'Optional[Sequence[NType]]' = None, "
                "nan_freq: 'Optional[float]' = None, num_rows: 'Optional[int]' = None)",
            ),
            (
                Ordinal,
                "(self, name: 'str', children: 'Optional[Sequence[ValueMeta]]' = None, "
                "categories: 'Optional[Sequence[OType]]' = None, "
                "nan_freq: 'Optional[float]' = None, min: 'Optional[OType]' = None, "
                "max: 'Optional[OType]' = None, num_rows: 'Optional[int]' = None)",
            ),
            (
                Ring,
                "(self, name: 'str', children: 'Optional[Sequence[ValueMeta]]' = None, "
                "categories: 'Optional[Sequence[RType]]' = None, "
                "nan_freq: 'Optional[float]' = None, num_rows: 'Optional[int]' = None, "
                "unit_meta: \"Optional['Ring']\" = None)",
            ),
        ],
    )
    def test_signatures(self, cls, params):
        assert str(inspect.signature(cls.__init__)) == params

    def test_python_subclass_hooks_are_called_from_the_base(self):
        meta = Descending("x").extract(frame([3, 1, 2]))
        assert meta.categories == [3, 2, 1] and meta.min == 3

    @pytest.mark.parametrize(
        "meta",
        [Nominal("x"), Ordinal("x"), Int64Ring("x"), Affine("x")],
        ids=["nominal", "ordinal", "ring", "affine"],
    )
    def test_protocol(self, meta):
        df = frame([3, 1, None, 1])
        assert meta.extract(df) is meta
        assert meta.update_meta(frame([7])) is meta
        d = meta.to_dict()
        rebuilt = type(meta).from_dict(d)
        assert rebuilt == meta and rebuilt.to_dict() == d
        assert Meta.from_name_and_dict(d["class_name"], d) == meta
        assert pickle.loads(pickle.dumps(meta)) == meta


class TestValueMeta:
    def test_unextracted(self):
        meta = ValueMeta("age")
        with pytest.raises(
            MetaNotExtractedError,
            match=r"^Meta for age has not been extracted\. Please call meta\.extract\(\)\.$",
        ):
            meta.nan_freq
        assert meta.to_dict() == {
            "name": "age", "class_name": "ValueMeta", "num_rows": None, "children": None,
            "nan_freq": None,
        }

    @pytest.mark.parametrize(
        ("values", "freq", "rows"),
        [([1, None, 3, 4], 0.25, 4), ([], 0.0, 0)],
    )
    def test_extract(self, values, freq, rows):
        meta = ValueMeta("x").extract(frame(values))
        assert (meta.nan_freq, meta.num_rows) == (freq, rows)

    def test_preset_fraction_survives_extract(self):
        meta = ValueMeta("x", nan_freq=0.5).extract(frame([1, 2]))
        assert (meta.nan_freq, meta.num_rows) == (0.5, 2)

    @pytest.mark.parametrize(
        ("first", "batches", "freq", "rows"),
        [
            ([1, None, 3, 4], [[None, None, None, 1, 2, 3]], 0.4, 10),
            ([1, None, 3, 4], [[None, None, None, 1, 2, 3], []], 0.4, 10),
            ([1, 2, 3, 4, 5], [[None, None, 1, 2, 3]], 0.2, 10),
            ([], [[]], 0.0, 0),
        ],
    )
    def test_update_weights_by_rows(self, first, batches, freq, rows):
        meta = ValueMeta("x").extract(frame(first, "x"))
        for batch in batches:
            meta.update_meta(frame(batch))
        assert meta.num_rows == rows and meta.nan_freq == pytest.approx(freq)

    def test_update_of_fresh_meta_extracts(self):
        df = frame([1, None])
        assert ValueMeta("x").update_meta(df) == ValueMeta("x").extract(df)

    def test_update_with_preset_fraction_and_no_rows(self):
        meta = ValueMeta("x", nan_freq=0.5).update_meta(frame([1, None, None, 4]))
        assert (meta.nan_freq, meta.num_rows) == (0.5, 4)
        meta.update_meta(frame([1, 2, 3, 4]))
        assert (meta.nan_freq, meta.num_rows) == (0.25, 8)

    def test_setter_and_dictionary(self, incorrect_type):
        meta = ValueMeta("x")
        meta.nan_freq = np.float64(0.1)
        assert type(meta.nan_freq) is float and meta.nan_freq == 0.1
        assert ValueMeta.from_dict(meta.to_dict()) == meta
        assert ValueMeta.from_dict({"name": "x"}) == ValueMeta("x")
        with pytest.raises(TypeError, match=incorrect_type("nan_freq", "float", "int")):
            ValueMeta.from_dict({"name": "x", "nan_freq": 0})
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "collections.OrderedDict")):
            ValueMeta.from_dict(OrderedDict(name="x"))


class TestNominal:
    @pytest.mark.parametrize(
        ("values", "categories"),
        [
            ([None, None], []),
            (["b", "a", "b", "c"], ["a", "b", "c"]),
            (["b", 1, "a"], ["b", 1, "a"]),
        ],
        ids=["all-missing", "sorted", "incomparable"],
    )
    def test_extract(self, values, categories):
        assert Nominal("x").extract(frame(values, "x")).categories == categories

    def test_dtype_converts(self):
        class Int(Nominal):
            dtype = "int64"

        categories = Int("x").extract(frame([3.0, 1.0, None])).categories
        assert categories == [1, 3] and all(type(c) is np.int64 for c in categories)

    def test_given_categories_and_updates(self):
        meta = Nominal("x", categories=["z", "a"]).extract(frame(["q"]))
        assert meta.categories == ["z", "a"]
        assert meta.update_meta(frame(["a"])).categories == ["z", "a"]
        assert meta.update_meta(frame(["m"])).categories == ["a", "m", "z"]

    def test_categories_are_copied(self):
        meta = Nominal("x").extract(frame(["a"]))
        meta.categories.append("b")
        assert meta.categories == ["a"]

    def test_unextracted(self):
        meta = Nominal("blood")
        message = r"^Meta 'blood' hasn't been extracted yet\.$"
        with pytest.raises(MetaNotExtractedError, match=message):
            meta.categories
        with pytest.raises(MetaNotExtractedError, match=message):
            meta.create_index(frame(["a"], "blood"))
        assert meta.to_dict()["categories"] is None

    def test_create_index(self):
        meta = Nominal("x").extract(frame(["a", "b"]))
        index = meta.create_index(frame(["b", "c"]))
        assert isinstance(index, pd.CategoricalIndex) and list(index.categories) == ["a", "b"]
        assert index[1] is np.nan or pd.isna(index[1])


class TestOrdinal:
    @pytest.mark.parametrize(
        ("values", "categories", "low", "high"),
        [([3, 1, 2, 3], [1, 2, 3], 1, 3), ([None], [], None, None), ([True, False], [False, True],
                                                                     False, True)],
    )
    def test_extract(self, values, categories, low, high):
        meta = Ordinal("x").extract(frame(values))
        assert (meta.categories, meta.min, meta.max) == (categories, low, high)

    def test_given_categories_are_sorted_and_min_max_ignored(self):
        with pytest.raises(MetaNotExtractedError):
            Ordinal("grade", min=5, max=10).min
        meta = Ordinal("grade", categories=["c", "a", "b"], min=5, max=10)
        meta.extract(frame(["z"], "grade"))
        assert (meta.categories, meta.min, meta.max) == (["a", "b", "c"], "a", "c")

    def test_sort_and_predicate(self):
        meta = Ordinal("x")
        empty = ()
        assert meta.sort(empty) is empty
        assert meta.sort((3, 1, 2)) == [1, 2, 3]
        one, one_float = 1, 1.0
        assert [type(v) for v in meta.sort([one_float, 0, one])] == [int, float, int]
        assert [meta._predicate(1, 2), meta._predicate(2, 2), meta._predicate(3, 2)] == [1, 0, -1]

    def test_incomparable_values_fail_after_extracting(self):
        meta = Ordinal("x")
        with pytest.raises(TypeError):
            meta.extract(frame(["b", 1]))
        assert (meta.categories, meta.nan_freq, meta.num_rows) == (["b", 1], 0.0, 2)


class TestAffine:
    def test_gaps(self):
        meta = Int64Ring("age").extract(frame([1, 2, 2, 5], "age"))
        assert meta.categories == [1, 2, 5]
        unit = meta.unit_meta
        assert (unit.name, unit.unit_meta.name) == ("age'", "age''")
        assert unit.categories == [0, 1, 3] and unit.unit_meta.to_dict()["unit_meta"] is None
        assert type(unit) is Int64Ring and unit.num_rows is None

    @pytest.mark.parametrize(("values", "gaps"), [([1, None, 4], [3.0]), ([1], []), ([None], [])])
    def test_gaps_skip_missing(self, values, gaps):
        meta = Affine("x").extract(frame(values))
        assert meta.unit_meta.categories == gaps and type(meta.unit_meta) is Scale

    @pytest.mark.parametrize(
        ("values", "gaps"),
        [
            ([3.0, 1.0, 3.0, 7.0, 1.0, 3.0, 3.0], [0.0, 2.0, 4.0]),
            ([1.0, 2.0, 4.0, 4.0, 4.0, 4.0], [0.0, 1.0, 2.0]),
            # inf - inf is no gap, so repeated infinities add no zero
            ([1.0, np.inf, np.inf, 2.0, np.inf, np.nan], [1.0, np.inf]),
            ([-np.inf, -np.inf, 0.0, -np.inf, 5.0, 5.0, 5.0], [0.0, 5.0, np.inf]),
        ],
        ids=["repeats", "one-repeated", "infinite-repeats", "both"],
    )
    def test_gaps_of_repeated_values(self, values, gaps):
        assert Affine("x").extract(frame(values)).unit_meta.categories == gaps

    def test_gaps_of_repeated_dates(self):
        days = pd.to_datetime(["2021-01-03", "2021-01-01", "2021-01-03", "2021-01-03", None])
        unit = DateTime("d").extract(frame(days, "d")).unit_meta
        assert unit.categories == [pd.Timedelta(0), pd.Timedelta(days=2)]

    def test_update_without_extract(self):
        meta = Affine("x").update_meta(frame([1.0]))
        with pytest.raises(MetaNotExtractedError):
            meta.unit_meta.categories
        assert meta.categories == [1.0]

    def test_update_merges_batch_gaps(self):
        meta = Affine("x").extract(frame([10.0, 20.0]))
        meta.update_meta(frame([23.0, 24.0]))
        assert meta.unit_meta.categories == [1.0, 10.0]
        known = meta.unit_meta.categories
        meta.update_meta(frame([1.0, 2.0]))
        assert meta.unit_meta.categories == known

    def test_update_sorts_union(self):
        meta = Affine("x", unit_meta=Scale("x'", categories=[1.0, 3.0]))
        meta.update_meta(frame([0.0, 0.0, 2.0]))
        assert meta.unit_meta.categories == [0.0, 1.0, 2.0, 3.0]

    def test_rebuilt_unit_meta_is_kept(self):
        meta = Affine.from_dict(Affine("x").extract(frame([1.0, 5.0])).to_dict())
        meta.extract(frame([1.0, 2.0]))
        assert meta.unit_meta.categories == [4.0]

    def test_unit_meta_is_read_only_and_unset_at_first(self):
        meta = Affine("x")
        with pytest.raises(MetaNotExtractedError):
            meta.unit_meta
        with pytest.raises(AttributeError):
            meta.unit_meta = Scale("y")
        assert meta.to_dict()["unit_meta"] is None
        assert Affine.from_dict(meta.to_dict()) == meta

    def test_sort_index_and_cast(self):
        meta = Affine("x")
        empty = []
        assert meta.sort(empty) is empty and meta.sort([3, 1, 2]) == [1, 2, 3]
        index = meta.create_index(frame([2, None]))
        assert type(index) is pd.Index and len(index) == 2

        class Days(Affine):
            dtype = "timedelta64[D]"

        sr = pd.Series(pd.to_timedelta([1, 2], unit="D"), index=[5, 6], name="d")
        cast = Days("d")._as_dtype(sr)
        assert list(cast.index) == [5, 6] and cast.name == "d"

    def test_round_trip_keeps_two_levels(self):
        meta = Ring("x").extract(frame([1.0, 3.0]))
        d = meta.to_dict()
        assert list(d) == [
            "name", "class_name", "num_rows", "children", "nan_freq", "categories", "unit_meta",
        ]
        assert d["unit_meta"]["unit_meta"]["unit_meta"] is None
        rebuilt = Ring.from_dict(d)
        assert rebuilt == meta and rebuilt.unit_meta.unit_meta.name == "x''"


class TestScale:
    @pytest.mark.parametrize(
        ("categories", "precision"), [([0, 2, 5], 2), ([3, 1], 3), ([-4, 0, 7], 7)]
    )
    def test_first_positive_category(self, categories, precision):
        assert Scale("x", categories=categories).precision == precision

    @pytest.mark.parametrize("categories", [[], [0]])
    def test_no_positive_category(self, categories):
        meta = Scale("x", categories=categories)
        meta.precision = 5
        with pytest.raises(ValueError):
            meta.precision

    def test_stored_precision(self):
        meta = Scale("x")
        with pytest.raises(AttributeError):
            meta.precision
        meta.precision = 5
        assert meta.precision == 5
        meta.precision = None
        with pytest.raises(ValueError):
            meta.precision

        class Stepped(Scale):
            _precision = 2

        other = Stepped("y")
        assert other.precision == 2
        other.precision = 3
        assert (other.precision, Stepped("z").precision) == (3, 2)

    def test_every_category_is_compared(self):
        with pytest.raises(TypeError):
            Scale("x", categories=[1, "a"]).precision

import inspect
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata.base import Ordinal
from quillane.metadata.exceptions import ExtractionError, MetaNotExtractedError
from quillane.metadata.value.ordinal import OrderedString

SIZES = ["small", "medium", "large"]


def ordered(values, categories, is_ordered=True, name="size"):
    dtype = pd.CategoricalDtype(categories, ordered=is_ordered)
    return pd.DataFrame({name: pd.Series(values, dtype=dtype)})


def plain(values, name="size"):
    return pd.DataFrame({name: pd.Series(values, dtype=object)})


class TestOrderedString:
    def test_class(self):
        assert OrderedString.__orig_bases__ == (Ordinal[str],)
        assert OrderedString.dtype == "object" and OrderedString.__annotations__ == {"dtype": str}
        assert str(inspect.signature(OrderedString.__init__)) == (
            "(self, name: 'str', children: 'Optional[Sequence[ValueMeta]]' = None, "
            "categories: 'Optional[Sequence[str]]' = None, nan_freq: 'Optional[float]' = None, "
            "num_rows: 'Optional[int]' = None)"
        )

    def test_extract_takes_the_declared_order(self):
        meta = OrderedString("size")
        assert meta.extract(ordered(["large", "small", None], SIZES)) is meta
        assert meta.categories == SIZES
        assert (meta.nan_freq, meta.num_rows) == (pytest.approx(1 / 3), 3)
        assert (meta.min, meta.max) == ("small", "large")

    @pytest.mark.parametrize(
        "df",
        [ordered(["large", "small"], SIZES, is_ordered=False), plain(["large", "small"])],
        ids=["unordered", "plain-text"],
    )
    def test_extract_needs_an_ordered_categorical(self, df):
        meta = OrderedString("size")
        with pytest.raises(ExtractionError) as info:
            meta.extract(df)
        assert info.value.args == ()
        assert meta.to_dict() == OrderedString("size").to_dict()

    def test_known_order_skips_the_check(self):
        meta = OrderedString("size", categories=["low", "high"]).extract(plain(["high"]))
        assert meta.categories == ["low", "high"] and meta.num_rows == 1

    def test_missing_column(self):
        with pytest.raises(KeyError):
            OrderedString("size").extract(plain(["a"], name="other"))
        with pytest.raises(KeyError):
            OrderedString("size", categories=["a"]).update_meta(plain(["a"], name="other"))

    def test_non_text_categories(self, incorrect_type):
        meta = OrderedString("n")
        with pytest.raises(TypeError, match=incorrect_type("x", "str", "int")):
            meta.extract(ordered([1, 2], [1, 2], name="n"))
        assert meta.categories == [1, 2] and meta.num_rows == 2

    @pytest.mark.parametrize(
        ("x", "y", "result"),
        [("small", "large", True), ("large", "small", False), ("small", "small", False)],
    )
    def test_less_than_follows_positions(self, x, y, result):
        assert OrderedString("size", categories=SIZES).less_than(x, y) is result

    def test_less_than_errors(self, incorrect_type):
        meta = OrderedString("size", categories=SIZES)
        with pytest.raises(ValueError):
            meta.less_than("small", "huge")
        with pytest.raises(TypeError, match=incorrect_type("x", "str", "numpy.str_")):
            meta.less_than(np.str_("small"), 1)
        with pytest.raises(TypeError, match=incorrect_type("y", "str", "NoneType")):
            meta.less_than("small", None)

    @pytest.mark.parametrize(
        ("current", "batch", "result"),
        [
            (["low", "mid", "high"], ordered(["low"], ["low", "top", "high"]),
             ["low", "top", "mid", "high"]),
            (["low", "mid", "high"], plain(["low", "high"]), ["low", "mid", "high"]),
            (["low", "mid", "high"], plain(["zzz"]), ["high", "low", "mid", "zzz"]),
            (["a", "b"], ordered(["a", "b"], ["b", "a"]), ["a", "a", "b", "b"]),
            (["a", "b"], ordered(["a"], ["b", "a"], is_ordered=False), ["a", "b"]),
        ],
        ids=["merge", "plain-known", "plain-new", "conflicting", "unordered"],
    )
    def test_update_meta(self, current, batch, result):
        meta = OrderedString("size", categories=current, nan_freq=0.0, num_rows=2)
        assert meta.update_meta(batch) is meta
        assert meta.categories == result and meta.num_rows == 2 + len(batch)

    def test_update_of_unknown_order(self):
        meta = OrderedString("size")
        msg = "Meta 'size' hasn't been extracted yet."
        with pytest.raises(MetaNotExtractedError, match=re.escape(msg)):
            meta.update_meta(ordered(["small"], SIZES))
        assert meta.to_dict() == OrderedString("size").to_dict()

    @pytest.mark.parametrize(
        ("first", "second", "merged"),
        [
            ("abcdf", "nbedq", "anbcedfq"),
            ("nbedq", "abcdf", "nabecdqf"),
            (["low", "top", "high"], ["low", "mid", "high"], ["low", "top", "mid", "high"]),
            ("abc", "xyz", "abcxyz"),
            ("abc", "abc", "abc"),
            ("ab", "ba", "baba"),
            ("abc", "cab", "cabcab"),
        ],
    )
    def test_merge_ordered_categories(self, first, second, merged):
        result = OrderedString("s").merge_ordered_categories(list(first), list(second))
        assert result == list(merged)

    def test_merge_hands_back_an_argument_when_the_other_is_empty(self):
        meta = OrderedString("s")
        first, second = [], ["a"]
        assert meta.merge_ordered_categories(first, second) is second
        assert meta.merge_ordered_categories(second, first) is second
        same = ["a", "b"]
        assert meta.merge_ordered_categories(same, list(same)) is not same

    def test_dictionary_form(self):
        meta = OrderedString("size").extract(ordered(["small", "large"], SIZES))
        d = meta.to_dict()
        expected = Ordinal.to_dict(meta)
        assert d == expected and d["class_name"] == "OrderedString"
        assert d["categories"] == SIZES
        rebuilt = OrderedString.from_dict(d)
        assert rebuilt == meta and rebuilt.less_than("medium", "large")
        assert pickle.loads(pickle.dumps(meta)) == meta

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"name": None}, "name", "str", "NoneType"),
            ({"nan_freq": 1}, "nan_freq", "float", "int"),
            ({"nan_freq": np.float64(0.5)}, "nan_freq", "float", "numpy.float64"),
            ({"num_rows": False}, "num_rows", "int", "bool"),
        ],
    )
    def test_constructor_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            OrderedString(**{"name": "size", **kwargs})

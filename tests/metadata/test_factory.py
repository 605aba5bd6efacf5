import datetime
import json
import os
import re
import subprocess
import sys
import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from quillane.config import MetaFactoryConfig
from quillane.metadata.exceptions import UnsupportedDtypeError
from quillane.metadata.factory import MetaExtractor, MetaFactory, _MetaBuilder
from quillane.metadata.tramolet import DataFrameMeta
from quillane.metadata.value.bool import Bool, IntegerBool
from quillane.metadata.value.categorical import FormattedString, GroupedString, String
from quillane.metadata.value.continuous import Float, Integer
from quillane.metadata.value.datetime import DateTime, TimeDelta
from quillane.metadata.value.ordinal import OrderedString


def series(values, dtype=None, name="c"):
    return pd.Series(values, dtype=dtype, name=name)


def ordered(values, categories, flag=True):
    return series(pd.Categorical(values, categories=categories, ordered=flag))


class TestMetaBuilder:
    @pytest.mark.parametrize(
        ("sr", "expected"),
        [
            (series([0, 1, 1, 0]), IntegerBool),
            (series([0, 1, 2]), Integer),
            (series([0, 1], dtype="uint8"), IntegerBool),
            (series([], dtype="int64"), IntegerBool),
            (series([0.0, 1.0, np.nan]), IntegerBool),
            (series([1.0, 2.0, np.nan]), Integer),
            (series([1.0, 2.5]), Float),
            (series([1.0, np.inf]), Float),
            (series([1.5, 2.0], dtype="float32"), Float),
            (series([True, False]), Bool),
            (series(pd.to_datetime(["2021-01-01", None])), DateTime),
            (series(pd.to_datetime(["2021-01-01"]).tz_localize("Europe/Berlin")), DateTime),
            (series(pd.to_timedelta(["1 days", None])), TimeDelta),
            (series(["1.5", "2"]), Float),
            (series(["free", "text", "only"]), String),
            (series(["2021-01-05", None, "2020-12-31"]), DateTime),
            (ordered(["s", "l", None], ["s", "m", "l"]), OrderedString),
            (ordered(["s", "l"], ["s", "m", "l"], flag=False), String),
            (ordered([1, 2, 2], [1, 2], flag=False), String),
        ],
    )
    def test_dispatch(self, sr, expected):
        meta = _MetaBuilder(1.0)(sr)
        assert type(meta) is expected and meta.name == "c" and meta.num_rows is None

    @pytest.mark.parametrize(
        ("values", "threshold", "expected", "told"),
        [
            (["1", "2", "3", "x"], 0.5, Integer, (1, "'x'")),
            (["1", "2", "3", "x"], 0.25, String, None),
            (["0", "1", None], 0.5, IntegerBool, None),
            # an empty text is missing to the warning, though it counts against the threshold
            (["7", "8", ""], 0.34, Integer, None),
            (["7", "8", ""], 1 / 3, String, None),
            # repeated texts and both missing markers count once per row
            (["1", "x", "1", None, "1", "x", np.nan, "2"], 0.5, String, None),
            (["1", "x", "1", None, "1", "x", np.nan, "2"], 0.51, Integer, (2, "'x'")),
            (["2.5", "x", "2.5", "2.5", None], 0.41, Float, (1, "'x'")),
            # a column that is not all text is parsed as a whole
            ([1, "2", "x", 1, "2"], 0.21, Integer, (1, "'x'")),
            ([1, "2", "x", 1, "2"], 0.2, String, None),
        ],
    )
    def test_numeric_text_against_threshold(self, values, threshold, expected, told):
        sr = series(values, dtype=object)
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            assert type(_MetaBuilder(threshold)(sr)) is expected
        assert [str(w.message) for w in seen] == (
            [dropped("c", told[0], len(values), told[1])] if told else [])

    @pytest.mark.parametrize(
        ("sr", "expected"),
        [
            # codes whose leading zeros a number would drop
            (series(["02134", "10001", "94105"], dtype=object), String),
            (series(["7", "-01", None], dtype=object), String),
            (series(["1", "2", "3", "4"], dtype=object), Integer),
            (series(["0", "0.5", "10"], dtype=object), Float),
            # identifiers past int64, or past what a double holds exactly
            (series(["89000000000000000000", "89000000000000007919"], dtype=object), String),
            (series(["9223372036854775808", "9223372036854775809"], dtype=object), String),
            (series(["9007199254740993", "x", "9007199254740995"], dtype=object), String),
            (series(["9007199254740993", "9007199254740995"], dtype=object), Integer),
            (series([2**63, 2**63 + 1], dtype="uint64"), String),
            (series([0, 2**63 - 1], dtype="uint64"), Integer),
            # whole numbers that float32, the engine's numbers, holds as one or two values
            (series([10**17 + k for k in (3, 70, 9000, 40000)]), String),
            (series([2**53 + k for k in (0, 5, 90, 700)], dtype=float), String),
            (series([10**17 + 3, 10**17 + 70, 10**17 + 500, None], dtype="Int64"), String),
            (series([10**17, 10**17 + 2**40, 10**17 + 2**41]), Integer),
            (series([10**17, 10**17 + 1]), Integer),
            (series([16777214, 16777215, 16777216]), Integer),
        ],
        ids=["zip", "signed-zero", "labels", "zero-alone", "sim", "uint64-text",
             "inexact-double", "exact-int64", "uint64", "uint64-in-int64", "close-ids",
             "close-ids-as-floats", "close-ids-with-a-gap", "ids-float32-tells-apart",
             "two-ids", "at-float32-exact-bound"],
    )
    def test_codes_and_identifiers_stay_text(self, sr, expected):
        assert type(_MetaBuilder(0.5)(sr)) is expected

    def test_construction(self, incorrect_type):
        builder = _MetaBuilder(parsing_nan_fraction_threshold=1)
        assert (
            builder.parsing_nan_fraction_threshold == 1.0
            and type(builder.parsing_nan_fraction_threshold) is float
        )
        assert list(builder._dtype_builders) == ["i", "u", "M", "m", "b", "f", "O"]
        with pytest.raises(TypeError):
            _MetaBuilder("0.5")
        with pytest.raises(TypeError):
            _MetaBuilder(0.5, other=1)

    def test_column_names_must_be_str(self):
        with pytest.raises(
            AssertionError, match=re.escape("DataFrame column names should be strings")
        ):
            _MetaBuilder(0.5)(series([1, 2], name=0))

    @pytest.mark.parametrize(
        ("x", "expected"),
        [
            (2, True),
            (2.0, True),
            (2.5, False),
            (" 3.0 ", True),
            ("1e3", True),
            (b"5", True),
            ("nan", False),
            (np.inf, False),
            ("x", False),
            (None, False),
            (np.float32(4.0), True),
        ],
    )
    def test_is_integer_float(self, x, expected):
        assert _MetaBuilder._is_integer_float(x) is expected

    @pytest.mark.parametrize(
        ("sr", "expected"),
        [
            (series([1.0, np.nan, 2.0]), False),
            (series([1.0, np.nan, 2.5], dtype="float32"), True),
            (series(np.arange(12.0)[::3]), False),
            (series(np.arange(12.0)[::3] + 0.5), True),
            (series([1, 2]), False),
            (series([], dtype="float64"), False),
            (series([1, "2", None], dtype=object), False),
            (series([1, "x", 3.0], dtype=object), True),
            (series([1, 2, None], dtype="Int64"), False),
        ],
        ids=[
            "float",
            "float32",
            "strided",
            "strided-fraction",
            "int",
            "empty",
            "object",
            "object-text",
            "nullable",
        ],
    )
    def test_contains_genuine_floats(self, sr, expected):
        assert _MetaBuilder._contains_genuine_floats(sr) is expected

    def test_overflow_is_not_absorbed(self):
        with pytest.raises(OverflowError):
            _MetaBuilder._contains_genuine_floats(series([0.5, 10**400], dtype=object))


# pandas 2.3's number parser wraps a long exponent's digit count and reads outside its table
# (SIGSEGV); each entry point that reads text as numbers runs here in a child process under a cap.
HUGE_EXPONENT_CHILD = """
import json, resource, sys
import pandas as pd
from quillane.metadata.factory import MetaExtractor
from quillane.metadata.value.continuous import Float
from quillane.transformer.child.dtype import DTypeTransformer
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) for line in f if line.startswith("VmSize")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (300 << 20),) * 2)
texts = ["1e6523810856", "0e6523810856a138", "1e2147483648", " -1e-99999 ", "0E+0000012345",
         "0." + "0" * 20000 + "25e20002", "1e9999", "12", None]
df = pd.DataFrame({"a": pd.Series(texts, dtype=object)})
out = {}
meta = MetaExtractor.extract(pd.DataFrame({"h": ["0e6523810856a138", "1e6523810856", "ab"]}))
out["meta"] = [type(c).__name__ for c in meta.children]
out["float"] = Float("a").extract(df).nan_freq
numbers = DTypeTransformer("a", "float64").transform(df.copy())["a"]
out["numbers"] = [None if pd.isna(v) else v for v in numbers.tolist()]
text = DTypeTransformer("a", "float64").transform(pd.DataFrame({"a": df["a"].astype("string")}))
out["string"] = str(text["a"].dtype)
print(json.dumps(out))
"""


def test_huge_exponents_never_reach_pandas_parser():
    done = subprocess.run([sys.executable, "-c", HUGE_EXPONENT_CHILD], capture_output=True,
                          text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["meta"] == ["String"]
    # overflow is missing and underflow zero, as pandas reads 1e400 and 1e-400
    assert out["numbers"] == [None, None, None, -0.0, 0.0, 25.0, None, 12.0, None]
    assert out["float"] == pytest.approx(5 / 9)
    assert out["string"] == "Float64"


class TestMetaFactory:
    def test_config(self):
        assert MetaFactory.default_config() == MetaFactoryConfig()
        factory = MetaFactory(MetaFactoryConfig(parsing_nan_fraction_threshold=0.5))
        with pytest.warns(UserWarning, match=re.escape(dropped("c", 1, 4, "'x'"))):
            assert type(factory(series(["1", "2", "3", "x"]))) is Integer
        assert MetaFactory().config == MetaFactoryConfig()
        assert type(MetaFactory()(series(["1", "2", "3", "x"]))) is String

    def test_series(self):
        assert type(MetaFactory().create_meta(series([1.5, 2.5]))) is Float
        for empty in (
            series([np.nan, np.nan]),
            series(pd.to_datetime([None])),
            series([], dtype=object),
        ):
            meta = MetaFactory()(empty)
            assert type(meta) is String and meta.name == "c"
        for bad in (series([1j, 2j]), series([np.nan * 1j])):
            with pytest.raises(
                UnsupportedDtypeError, match=re.escape("'complex128' is unsupported")
            ):
                MetaFactory()(bad)

    def test_frame(self):
        first = FormattedString("code")
        override = FormattedString("code")
        person = GroupedString(
            "person", {"first": "first", "last": "last"}, [String("first"), String("last")]
        )
        df = pd.DataFrame({"last": ["x"], "code": ["a-1"], "n": [1.5], "first": ["y"]})
        meta = MetaFactory().create_meta(
            df, "people", annotations=[person], type_overrides=[first, override, String("gone")]
        )
        assert type(meta) is DataFrameMeta and meta.name == "people" and meta.num_rows is None
        assert (
            list(meta) == ["code", "n", "person"]
            and meta["code"] is override
            and meta.annotations == ["person"]
        )
        covered = MetaFactory()(df, annotations=[person], type_overrides=[String("first")])
        assert list(covered) == ["code", "n", "first", "person"]

    def test_subclass_hooks_are_used(self):
        class TextOnly(MetaFactory):
            def _from_series(self, sr):
                return String(sr.name)

        meta = TextOnly()(pd.DataFrame({"n": [1, 2], "t": ["a", "b"]}))
        assert [type(c) for c in meta.children] == [String, String]

    def test_errors(self, incorrect_type):
        df = pd.DataFrame({"a": [1]})
        with pytest.raises(TypeError, match=re.escape("Cannot create meta from <class 'list'>")):
            MetaFactory().create_meta([1, 2])
        for call in (
            lambda: MetaFactory().create_meta(df, name=None),
            lambda: MetaFactory()._from_df(df, None),
        ):
            with pytest.raises(ValueError, match=re.escape("name must be a string, not None")):
                call()
        with pytest.raises(TypeError, match=incorrect_type("name", "str", "NoneType")):
            MetaFactory()(df, name=None)
        with pytest.raises(TypeError, match=incorrect_type("annotations", "list", "tuple")):
            MetaFactory().create_meta(df, annotations=())
        with pytest.raises(ValueError, match=re.escape("don't match the given indices")):
            MetaFactory()(df, id_index="zz")


@pytest.fixture
def mixed():
    """One column of every kind the extractor tells apart, most of them with a missing value."""
    return pd.DataFrame(
        {
            "id": [1, 2, 3, 4],
            "age": [23.0, np.nan, 41.0, 35.0],
            "score": [1.5, np.nan, 2.25, 3.0],
            "flag": [True, False, True, True],
            "member": [0.0, 1.0, np.nan, 1.0],
            "colour": ["red", None, "blue", "red"],
            "code": ["AB-12", "CD-34", None, "EF-56"],
            "size": pd.Categorical(
                ["low", "high", None, "mid"], categories=["low", "mid", "high"], ordered=True
            ),
            "wait": pd.to_timedelta(["1 days", None, "2 days", "3 hours"]),
            "seen": pd.to_datetime(
                ["2021-01-01 10:00:00", None, "2021-03-01 00:00:00", "2021-04-01 12:30:00"]
            ),
            "born": ["2020-01-05", None, "2020-02-03", "2019-12-31"],
            "count": pd.Series([1, 2, 3, 4], dtype=object),
        }
    )


class TestMetaExtractor:
    def test_extract_describes_every_column(self, mixed):
        before = mixed.copy()
        meta = MetaExtractor.extract(mixed)
        kinds = {name: type(child) for name, child in meta.items()}
        assert kinds == {
            "id": Integer,
            "age": Integer,
            "score": Float,
            "flag": Bool,
            "member": IntegerBool,
            "colour": String,
            "code": String,
            "size": OrderedString,
            "wait": TimeDelta,
            "seen": DateTime,
            "born": DateTime,
            "count": Integer,
        }
        assert (meta.name, meta.num_rows, meta.num_columns, meta.associations) == ("df", 4, 12, [])
        assert meta.columns.equals(mixed.columns)
        assert [
            meta[c].nan_freq for c in ("id", "age", "colour", "size", "wait", "seen", "born")
        ] == [0.0, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25]
        assert meta["size"].categories == ["low", "mid", "high"] and meta["colour"].categories == [
            "blue",
            "red",
        ]
        pd.testing.assert_frame_equal(mixed, before)
        assert DataFrameMeta.from_dict(meta.to_dict()) == meta

    def test_overrides_and_annotations(self, mixed):
        code = FormattedString("code")
        person = GroupedString(
            "person", {"a": "colour", "b": "born"}, [String("colour"), String("born")]
        )
        before = mixed.copy()
        meta = MetaExtractor.extract(
            mixed, annotations=[person], type_overrides=[code], id_index="person", name="people"
        )
        assert list(meta)[-1] == "person" and "colour" not in meta and meta["code"] is code
        assert (
            meta.annotations == ["person"] and meta.id_index == "person" and meta.name == "people"
        )
        assert code.num_rows == 4 and person.num_rows == 4 and person["born"].num_rows == 4
        assert DataFrameMeta.from_dict(meta.to_dict()) == meta
        meta.update_meta(mixed)
        assert meta.num_rows == 8 and person["colour"].num_rows == 8
        pd.testing.assert_frame_equal(mixed, before)

    def test_associations_are_bound_after_the_columns(self, mixed):
        class Rule:
            def extract(self, df, df_meta):
                self.seen = (df.dtypes["count"], df_meta["age"].nan_freq)

        rules = []
        assert MetaExtractor.extract(mixed, associations=rules).associations is rules
        rule = Rule()
        MetaExtractor.extract(mixed, associations=[rule])
        assert rule.seen == (np.dtype("int64"), 0.25)

    def test_a_column_that_fails_is_left_out(self, capsys):
        df = pd.DataFrame({0: [np.nan, np.nan], "b": [1.5, 2.0]})
        meta = MetaExtractor.extract(df)
        assert list(meta) == ["b"] and meta.num_columns == 2
        assert capsys.readouterr().out == (
            "Warning. Encountered error when interpreting ValueMeta for '0' "
            "Argument 'name' has incorrect type (expected str, got int)\n"
        )

    @pytest.mark.parametrize(
        ("df", "kinds"),
        [
            (
                pd.DataFrame(
                    {"a": pd.Series([], dtype="int64"), "b": pd.Series([], dtype="float64")}
                ),
                [String, String],
            ),
            (pd.DataFrame(), []),
        ],
        ids=["no-rows", "no-columns"],
    )
    def test_empty_frames(self, df, kinds):
        meta = MetaExtractor.extract(df)
        assert [type(c) for c in meta.children] == kinds and meta.num_rows == 0

    def test_config_record(self):
        df = pd.DataFrame({"t": ["1", "2", "3", "x"]})
        record = SimpleNamespace(
            meta_factory_config=MetaFactoryConfig(parsing_nan_fraction_threshold=0.5)
        )
        with pytest.warns(UserWarning, match=re.escape(dropped("t", 1, 4, "'x'"))):
            assert type(MetaExtractor.extract(df, config=record)["t"]) is Integer
        assert (
            type(MetaExtractor.extract(df, SimpleNamespace(meta_factory_config=None))["t"])
            is String
        )
        with pytest.raises(AttributeError):
            MetaExtractor(object())

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"annotations": ()}, "annotations", "list", "tuple"),
            ({"type_overrides": ()}, "type_overrides", "list", "tuple"),
            ({"associations": ()}, "associations", "list", "tuple"),
            ({"id_index": 1}, "id_index", "str", "int"),
            ({"time_index": b"t"}, "time_index", "str", "bytes"),
            ({"name": None}, "name", "str", "NoneType"),
        ],
    )
    def test_argument_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            MetaExtractor.extract(pd.DataFrame({"a": [1]}), **kwargs)

    def test_errors(self):
        with pytest.raises(
            ValueError,
            match=re.escape(
                "Input DataFrame contains duplicate columns. Ensure each column has a unique name."
            ),
        ):
            MetaExtractor.extract(pd.DataFrame([[1, 2]], columns=["a", "a"]))
        with pytest.raises(ValueError, match=re.escape("Children metas (['a']) don't match")):
            MetaExtractor.extract(pd.DataFrame({"a": [1]}), time_index="t")
        with pytest.raises(UnsupportedDtypeError, match=re.escape("'complex128' is unsupported")):
            MetaExtractor.extract(pd.DataFrame({"a": [1j]}))


def dropped(column, cells, rows, texts):
    """The warning for a column read as numbers whose other texts become missing cells."""
    share = (200 * cells + rows) // (2 * rows) or "under 1"
    return (f"column '{column}' is read as numbers, the other texts as missing cells: {cells} of "
            f"its {rows} cells ({share} %) hold texts that are no number ({texts}); expected "
            "numbers, with missing cells empty or a marker such as NA")


def with_texts(texts, rows=100, numbers=None, start=0):
    """A column of whole numbers as texts whose cells from `start` on are `texts`."""
    cells = [str(v) for v in (numbers or range(10, 10 + rows))]
    cells[start:start + len(texts)] = texts
    return pd.Series(cells, dtype=object)


# A line's number, as a timetable writes it, with codes for its variants in 21 of 100 rows.
LINE_CODES = ["7bis"] * 6 + ["1, 5, 8"] * 5 + ["12a"] * 5 + ["N1", "N2", "3/4", "x"] * 1 + ["x"]


class TestDroppedTexts:
    """The extractor reads a column of mostly numbers as numbers and its other texts as missing
    cells; it says so, in the command's words, and its reading stays as it was."""

    @pytest.mark.parametrize(
        ("column", "kind", "message"),
        [
            (with_texts(LINE_CODES), Integer,
             dropped("c", 21, 100, "'7bis', '1, 5, 8', '12a' + 4 more")),
            # markers and empty cells are missing, not texts; ties go to the first seen
            (pd.Series(["2.5", "NA", "", None, np.nan, "n/a", "pending", "-", "pending", "-"]
                       + ["1.25"] * 30, dtype=object), Float,
             dropped("c", 4, 40, "'pending', '-'")),
            (with_texts(["?"], rows=300), Integer, dropped("c", 1, 300, "'?'")),
            (with_texts(["?"], rows=200), Integer, dropped("c", 1, 200, "'?'")),
            # a column that is not all text, with values of other types among them
            (pd.Series([1, 2, "x", 3.5, 4] * 5 + [datetime.date(2021, 5, 1)], dtype=object), Float,
             dropped("c", 6, 26, "'x', datetime.date(2021, 5, 1)")),
            (pd.Series(["0", "1"] * 9 + ["yes", None], dtype=object), IntegerBool,
             dropped("c", 1, 20, "'yes'")),
        ],
        ids=["line-codes", "markers-are-missing", "under-1-percent", "half-is-1-percent",
             "mixed-objects",
             "flags"],
    )
    def test_texts_read_as_missing_cells_are_named(self, column, kind, message):
        df = pd.DataFrame({"c": column})
        with pytest.warns(UserWarning, match=f"^{re.escape(message)}$") as record:
            meta = MetaExtractor.extract(df)
        assert len(record) == 1
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            plain = MetaExtractor.extract(df)
        assert type(meta["c"]) is kind and meta.to_dict() == plain.to_dict()

    @pytest.mark.parametrize(
        "column",
        [
            pd.Series(["1", "NA", "", None, np.nan, "null", "N/A", ".", "\\N", "2"] * 3,
                      dtype=object),
            pd.Series([1.5, np.nan, None, 2.0] * 5, dtype=object),
            pd.Series(["3", pd.NA, "4"] * 4, dtype="string"),
            # texts the reading keeps: labels, dates, codes and identifiers
            with_texts(["x"] * 25),
            pd.Series(pd.date_range("2021-01-01", periods=20).strftime("%Y-%m-%d").tolist()
                      + ["unknown"], dtype=object),
            pd.Series(pd.date_range("2021-01-01", periods=20).strftime("%Y-%m-%d").tolist()
                      + ["NaT", "nan"], dtype=object),
            pd.Series(["02134", "10001", "x", "94105"] * 3, dtype=object),
            pd.Series(["9007199254740993", "x", "9007199254740995"] * 3, dtype=object),
        ],
        ids=["markers-only", "nan-only", "string-dtype", "labels", "dates-with-a-text",
             "dates-with-nat", "zip-codes", "identifiers"],
    )
    def test_no_word_where_no_text_is_lost(self, column):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            MetaExtractor.extract(pd.DataFrame({"c": column}))

    def test_the_threshold_decides_as_before(self):
        df = pd.DataFrame({"c": with_texts(["x"] * 30)})
        loose = SimpleNamespace(
            meta_factory_config=MetaFactoryConfig(parsing_nan_fraction_threshold=0.5))
        with pytest.warns(UserWarning, match=re.escape(dropped("c", 30, 100, "'x'"))):
            assert type(MetaExtractor.extract(df, config=loose)["c"]) is Integer
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert type(MetaExtractor.extract(df)["c"]) is String


def identifiers_frame(n=40):
    rng = np.random.default_rng(7)
    dates = pd.date_range("2020-01-01", periods=n, freq="5D").strftime("%d/%m/%Y").tolist()
    dates[3] = "not a date"
    return pd.DataFrame({
        "zip": pd.Series(rng.choice(["02134", "10001", "00501"], n), dtype=object),
        "label": pd.Series(rng.choice(["1", "2", "3", "4"], n), dtype=object),
        "sim": pd.Series([str(89 * 10**18 + i * 7919) for i in range(n)], dtype=object),
        "u": pd.Series([2**63 + i * 1000 for i in range(n)], dtype="uint64"),
        "digest": pd.Series(["0e6523810856a138"] + [f"{i:016x}" for i in range(1, n)],
                            dtype=object),
        "d": pd.Series(dates, dtype=object),
        "x": rng.normal(size=n).round(2),
    })


UNIQUE_TEXTS = "is modelled as categories, so every synthetic value of it is a real one"


@pytest.mark.slow
class TestRoad:
    """Codes, identifiers, digests and dates with a bad cell, from extraction to generation."""

    def test_synthesizer(self):
        from quillane import PlexarSynthesizer
        from quillane.config import PlexarConfig

        df = identifiers_frame()
        meta = MetaExtractor.extract(df, type_overrides=[DateTime("d")])
        kinds = {c.name: type(c).__name__ for c in meta.children}
        assert kinds == {"zip": "String", "label": "Integer", "sim": "String", "u": "String",
                         "digest": "String", "d": "DateTime", "x": "Float"}
        assert meta["d"].date_format == "%d/%m/%Y" and meta["d"].nan_freq == 1 / 40
        synth = PlexarSynthesizer(meta, config=PlexarConfig(capacity=16, num_layers=1,
                                                            latent_size=4, batch_size=16))
        with pytest.warns(UserWarning, match=UNIQUE_TEXTS):
            synth.learn(df, num_iterations=3)
        out = synth.synthesize(num_rows=30)
        assert out.columns.tolist() == df.columns.tolist()
        assert {c: str(t) for c, t in out.dtypes.items() if c not in ("d", "x")} == {
            "zip": "object", "label": "object", "sim": "object", "u": "uint64",
            "digest": "object"}
        assert set(out["zip"]) <= {"02134", "10001", "00501"}
        assert set(out["label"]) <= {"1", "2", "3", "4"}
        assert set(out["sim"]) <= set(df["sim"]) and set(out["u"]) <= set(df["u"])
        days = pd.to_datetime(out["d"].dropna(), format="%d/%m/%Y")
        assert days.between(pd.Timestamp("2020-01-01"), pd.Timestamp("2020-07-14")).all()

    def test_command_line(self, tmp_path, monkeypatch, capsys):
        from quillane import orvisk

        monkeypatch.chdir(tmp_path)
        df = identifiers_frame().drop(columns=["digest", "zip"])
        df.to_csv("in.csv", index=False)
        (tmp_path / "c.yaml").write_text("meta:\n  DateTime:\n    - name: d\n")
        monkeypatch.setattr(sys, "argv", ["synthesize", "in.csv", "-s", "2", "-n", "20",
                                          "-c", "c.yaml", "-o", "out.csv"])
        orvisk.synthesize()
        # the command prints the kit's warnings as its own one-line notices
        notices = [line for line in capsys.readouterr().err.splitlines() if UNIQUE_TEXTS in line]
        assert len(notices) == 2 and all(n.startswith("synthesize: warning: ") for n in notices)
        out = pd.read_csv("out.csv", dtype=str, keep_default_na=False, na_values=[""])
        assert len(out) == 20 and out.columns.tolist() == df.columns.tolist()
        assert set(out["sim"]) <= set(df["sim"])
        assert set(out["u"]) <= {str(v) for v in df["u"]}
        assert out["d"].dropna().str.fullmatch(r"\d\d/\d\d/2020").all()

    def test_command_line_with_hashed_digests(self, tmp_path):
        # Under this key the digest of P00080 is 0e91386631478883df..., which pandas' parser
        # read as a number with an exponent past 2^31 and died on (SIGSEGV).
        pd.DataFrame({"id": [f"P{i:05d}" for i in range(60, 100)],
                      "x": np.arange(40) * 0.5}).to_csv(tmp_path / "in.csv", index=False)
        (tmp_path / "c.yaml").write_text("masking:\n  hashing:\n    - name: id\n      seed: k8\n")
        # The cap leaves room for the thread stacks the training framework reserves.
        child = (
            "import resource, sys\n"
            "from quillane import orvisk\n"
            "with open('/proc/self/status') as f:\n"
            "    vm = next(int(l.split()[1]) for l in f if l.startswith('VmSize')) * 1024\n"
            "resource.setrlimit(resource.RLIMIT_AS, (vm + (8 << 30),) * 2)\n"
            "sys.argv = ['synthesize', 'in.csv', '-s', '2', '-n', '10', '-c', 'c.yaml',\n"
            "            '-o', 'out.csv']\n"
            "orvisk.synthesize()\n"
        )
        done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                              cwd=tmp_path, timeout=240, check=False,
                              env={**os.environ, "TF_CPP_MIN_LOG_LEVEL": "3",
                                   "OPENBLAS_NUM_THREADS": "1"})
        assert done.returncode == 0, done.stderr[-2000:]
        out = pd.read_csv(tmp_path / "out.csv", dtype=str)
        assert len(out) == 10 and out["id"].str.fullmatch("[0-9a-f]{64}").all()

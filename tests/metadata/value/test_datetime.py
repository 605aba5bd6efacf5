import inspect
import pickle
import random
import re
import typing
from collections import OrderedDict
from datetime import datetime

import numpy as np
import pandas as pd
import pytest

import quillane.metadata.value.datetime as dtm
from quillane.metadata.base import Affine, Meta, Scale
from quillane.metadata.exceptions import MetaNotExtractedError, UnknownDateFormatError
from quillane.metadata.value.categorical import String
from quillane.metadata.value.continuous import Integer
from quillane.metadata.value.datetime import (
    DATE_FORMATS,
    MISSING_VALUE_FORMATS,
    BusDateTime,
    DateTime,
    TimeDelta,
    TimeDeltaDay,
    get_date_format,
    to_naive_utc,
)

CALENDAR = ["_dow", "_second", "_minute", "_hour", "_day", "_month", "_year"]


def unknown(name):
    return re.escape(f"Unable to infer date format for column {name}.")


def reference_format(sr):
    """The search written out with the standard parser, one value at a time."""
    work = sr.dropna()
    if work.dtype.kind == "M":
        return "%Y-%m-%d %H:%M:%S"
    # Removing the missing-value texts gives the same values in every trial.
    values = list(work.drop(work[work.isin(MISSING_VALUE_FORMATS)].index))
    for fmt in DATE_FORMATS:
        try:
            values = [datetime.strptime(v if isinstance(v, str) else str(v), fmt) for v in values]
            pd.to_datetime(pd.Series(values, dtype=object), format=fmt, errors="raise")
            return fmt
        except ValueError:
            continue
        except TypeError:
            break
    return None


def inferred(sr):
    try:
        return get_date_format(sr)
    except UnknownDateFormatError:
        return None


class Unprintable:
    def __init__(self, exc):
        self.exc = exc

    def __str__(self):
        raise self.exc("no text")


class TestModule:
    def test_tables(self):
        assert type(DATE_FORMATS) is tuple and len(set(DATE_FORMATS)) == len(DATE_FORMATS) == 194
        positions = {1: "%Y-%m-%d %H:%M:%S", 2: "%Y-%m-%dT%H:%M:%SZ", 3: "%Y-%b-%dT%H:%M:%SZ",
                     26: "%Y-%m-%d", 88: "%Y-%m-%d %H:%M:%S.%f", 97: "%Y-%b-%d %H:%M:%S",
                     159: "%d-%Y-%b %H:%M", 162: "%Y-%b-%d %H:%M", 194: "%Y-%b-%d %H.%M"}
        assert {p: DATE_FORMATS[p - 1] for p in positions} == positions
        assert "%Y-%b-%d %H:%M:%S.%f" not in DATE_FORMATS
        assert MISSING_VALUE_FORMATS == ["NaN", "NaT", "nan", "nat"]
        assert type(MISSING_VALUE_FORMATS) is list

    def test_bindings(self):
        assert dtm.DateType.__name__ == "DateType"
        assert dtm.DateType.__bound__ == typing.ForwardRef("DateTime")
        assert dtm.datetime is datetime and dtm.np is np and dtm.pd is pd
        assert (dtm.Affine, dtm.Scale, dtm.String, dtm.Integer) == (Affine, Scale, String, Integer)
        assert dtm.UnknownDateFormatError is UnknownDateFormatError
        assert dtm.MetaNotExtractedError is MetaNotExtractedError
        assert str(inspect.signature(get_date_format)) == "(sr: 'pd.Series') -> 'str'"
        assert str(inspect.signature(to_naive_utc)) == "(sr: 'pd.Series') -> 'pd.Series'"


class TestGetDateFormat:
    @pytest.mark.parametrize(
        ("values", "fmt"),
        [
            (["2020-04-20 10:30:00"], "%Y-%m-%d %H:%M:%S"),
            (["2020-04-20T10:30:00Z", "2020-04-21t10:30:00z"], "%Y-%m-%dT%H:%M:%SZ"),
            (["2020-04-20"], "%Y-%m-%d"),
            (["01/02/2020"], "%d/%m/%Y"),
            (["01/02/2020", "02/13/2020"], "%m/%d/%Y"),
            (["4/20/2020"], "%m/%d/%Y"),
            (["01/02/20"], "%d/%m/%y"),
            (["4/20/20"], "%m/%d/%y"),
            (["Apr-20-2020", "SEP-01-2020"], "%b-%d-%Y"),
            (["20-Apr-2020 10:30"], "%d-%b-%Y %H:%M"),
            (["20-2020-Apr 10:30"], "%d-%Y-%b %H:%M"),
            (["NaN", "2020-04-20", "nat", None, np.nan], "%Y-%m-%d"),
            ([" 5/01/2020"], "%d/%m/%Y"),
            (["2020-04-20 \t 10:30:00"], "%Y-%m-%d %H:%M:%S"),
            (["29/02/2020"], "%d/%m/%Y"),
            (["29/02/00"], "%d/%m/%y"),
            (["2020-04-20 10:30:00.5", "2020-04-20 10:30:00.123456"], "%Y-%m-%d %H:%M:%S.%f"),
            (["1677-09-21 00:12:43.145225", "2262-04-11 23:47:16.854775"], "%Y-%m-%d %H:%M:%S.%f"),
            (["2020-04-20\x1f10:30:00"], "%Y-%m-%d %H:%M:%S"),
            ([datetime(2020, 4, 20, 10, 30)], "%Y-%m-%d %H:%M:%S"),
            ([None, np.nan, pd.NaT], "%Y-%m-%d %H:%M:%S"),
            (["NaN", "NaT", "nan", "nat"], "%Y-%m-%d %H:%M:%S"),
            ([], "%Y-%m-%d %H:%M:%S"),
        ],
    )
    def test_first_format_that_reads_every_value(self, values, fmt):
        sr = pd.Series(values, dtype=object, name="d")
        before = sr.copy()
        assert get_date_format(sr) == fmt == reference_format(sr)
        pd.testing.assert_series_equal(sr, before)

    @pytest.mark.parametrize(
        "values",
        [
            ["13/02/2020", "02/13/2020"],
            ["NAN", "2020-04-20"],
            ["None", "2020-04-20"],
            ["", "2020-04-20"],
            ["20200420"],
            [5, 6],
            ["29/02/2019"],
            ["2020-04-20 10:30:60"],
            ["2020-04-20 10:30:00.1234567"],
            ["01/01/2300"],
            ["1677-09-21 00:12:43.145224"],
            ["2262-04-11 23:47:16.854776"],
            ["0099-01-01"],
        ],
    )
    def test_no_format_reads_the_column(self, values):
        with pytest.raises(UnknownDateFormatError, match=unknown("date_of_birth")):
            get_date_format(pd.Series(values, name="date_of_birth"))

    @pytest.mark.parametrize(("name", "text"), [(None, "None"), (7, "7"), ("d", "d")])
    def test_message_names_the_column(self, name, text):
        with pytest.raises(UnknownDateFormatError, match=f"^{unknown(text)}$"):
            get_date_format(pd.Series(["x"], name=name))

    @pytest.mark.parametrize("tz", [None, "Europe/Berlin"])
    def test_datetime_column_is_not_read(self, tz, monkeypatch):
        monkeypatch.setattr(dtm, "DATE_FORMATS", ())
        sr = pd.Series(pd.to_datetime(["2020-04-20 10:30", None]).tz_localize(tz))
        assert get_date_format(sr=sr) == "%Y-%m-%d %H:%M:%S"

    @pytest.mark.parametrize(
        "sr",
        [
            pd.Series(["2020-04-20", pd.NA], dtype="string"),
            pd.Series(["2020-04-20", "2020-04-21", "2020-04-20"], dtype="category"),
            pd.Series(["NaN", "junk", "2020-04-20"], index=[0, 0, 1]),
        ],
        ids=["string-dtype", "categorical", "shared-label-dropped"],
    )
    def test_other_columns(self, sr):
        assert get_date_format(sr) == "%Y-%m-%d" == reference_format(sr)

    def test_out_of_range_dates_stay_for_the_next_trial(self):
        # 1677-09-12 is before the earliest nanosecond timestamp; read back from its own text
        # day-first-after-year it becomes 1677-12-09, which fits.
        sr = pd.Series(["12/09/1677 10:00:00.5"])
        assert get_date_format(sr) == "%Y-%d-%m %H:%M:%S.%f" == reference_format(sr)

    @pytest.mark.parametrize(
        ("exc", "outcome", "msg"),
        [(TypeError, UnknownDateFormatError, unknown("d")),
         (ValueError, UnknownDateFormatError, unknown("d")),
         (RuntimeError, RuntimeError, "no text")],
    )
    def test_errors_inside_a_trial(self, exc, outcome, msg):
        with pytest.raises(outcome, match=f"^{msg}$"):
            get_date_format(pd.Series(["2020-04-20 10:30:00", Unprintable(exc)], name="d"))

    def test_tables_are_read_at_each_call(self, monkeypatch):
        monkeypatch.setattr(dtm, "DATE_FORMATS", ("%d %B %Y", "%j/%Y", "%Y-%m-%d"))
        monkeypatch.setattr(dtm, "MISSING_VALUE_FORMATS", ["-"])
        assert get_date_format(pd.Series(["20 April 2020", "-"])) == "%d %B %Y"
        assert get_date_format(pd.Series(["111/2020"])) == "%j/%Y"
        with pytest.raises(UnknownDateFormatError):
            get_date_format(pd.Series(["NaN", "2020-04-20"]))

    def test_agrees_with_the_standard_parser(self):
        # Texts near every branch of the parser: alternatives, blanks, case, Unicode digits and
        # blanks, leap days, the two-digit-year pivot, the nanosecond range and noise.
        rng = random.Random(20200420)
        noise = ["0", "1", "3", "9", "12", "13", "31", "32", "60", "2020", "1677", "2262", "Apr",
                 "aPr", "/", "-", ":", ".", " ", "\t", "T", "z", " 5", "٢٠٢٠", "\u00a0", "1234567",
                 "x", ""]
        years = [1, 99, 1677, 1678, 1968, 1969, 2000, 2068, 2262, 2263, 9999]

        def text():
            if rng.random() < 0.7:
                stamp = datetime(rng.choice(years), rng.randint(1, 12), rng.randint(1, 28),
                                 rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59),
                                 rng.choice([0, 5, 500000]))
                s = stamp.strftime(rng.choice(DATE_FORMATS))
                if rng.random() < 0.3:
                    i = rng.randrange(len(s) + 1)
                    s = s[:i] + rng.choice(noise) + s[i + rng.randint(0, 1):]
                return s.lstrip("0") if rng.random() < 0.1 else s
            return "".join(rng.choice(noise) for _ in range(rng.randint(1, 6)))

        mismatches = []
        for _ in range(300):
            first = text()
            values = [first] * rng.randint(0, 3) + [text() for _ in range(rng.randint(0, 2))]
            sr = pd.Series(values, dtype=object)
            if inferred(sr) != reference_format(sr):
                mismatches.append(values)
        assert mismatches == []

    @pytest.mark.parametrize(
        ("values", "fmt"),
        [
            (["04/20/2020"] * 3000 + ["04/21/٢٠٢٠"] + ["04/22/2020"] * 3000, "%m/%d/%Y"),
            (["20/04/2020"] * 3000 + ["٢٠/04/2020", "04/13/2020"] + ["21/04/2020"] * 3000, None),
        ],
        ids=["read-through", "fails-after"],
    )
    def test_non_ascii_value_among_many(self, values, fmt):
        sr = pd.Series(values)
        assert inferred(sr) == reference_format(sr) == fmt


class TestToNaiveUtc:
    def test_aware_becomes_naive_utc(self):
        sr = pd.Series(pd.to_datetime(["2020-06-01 12:00"]).tz_localize("Europe/Berlin"), name="d")
        out = to_naive_utc(sr=sr)
        assert out.dtype == "datetime64[ns]" and out.name == "d"
        assert out.tolist() == [pd.Timestamp("2020-06-01 10:00")]

    @pytest.mark.parametrize("sr", [pd.Series(pd.to_datetime(["2020-06-01"])), pd.Series(["x"])])
    def test_anything_else_is_returned_itself(self, sr):
        assert to_naive_utc(sr) is sr


class TestTimeDelta:
    @pytest.mark.parametrize(
        ("cls", "dtype", "precision"),
        [(TimeDelta, "timedelta64[ns]", np.timedelta64(1, "ns")),
         (TimeDeltaDay, "timedelta64[D]", np.timedelta64(1, "D"))],
    )
    def test_class_attributes(self, cls, dtype, precision):
        meta = cls("d")
        assert (cls.dtype, cls.pd_dtype, cls.__doc__) == (dtype, "object", None)
        assert meta.precision == precision and meta.precision.dtype == np.dtype(dtype)
        assert repr(meta) == f"<Scale[{dtype}]: {cls.__name__}(name=d)>"
        assert TimeDelta.__orig_bases__ == (Scale[np.timedelta64],)
        assert TimeDeltaDay.__bases__ == (TimeDelta,)

    def test_signature(self):
        assert str(inspect.signature(TimeDelta)) == (
            "(name: 'str', children: 'Optional[Sequence[ValueMeta]]' = None, "
            "categories: 'Optional[Sequence[np.timedelta64]]' = None, "
            "nan_freq: 'Optional[float]' = None, num_rows: 'Optional[int]' = None, "
            "unit_meta: 'Optional[TimeDelta]' = None)")
        assert TimeDeltaDay.__init__ is TimeDelta.__init__
        meta = TimeDelta("d", None, None, 0.5, 3, None)
        assert (meta.nan_freq, meta.num_rows) == (0.5, 3)
        with pytest.raises(TypeError):
            TimeDelta("d", None, None, None, None, None, None)

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [({"name": None}, "name", "str", "NoneType"),
         ({"nan_freq": np.float64(0.5)}, "nan_freq", "float", "numpy.float64"),
         ({"num_rows": np.int64(3)}, "num_rows", "int", "numpy.int64"),
         ({"num_rows": True, "nan_freq": 1}, "nan_freq", "float", "int")],
    )
    def test_argument_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            TimeDeltaDay(**{"name": "d", **kwargs})

    @pytest.mark.parametrize("cls", [TimeDelta, TimeDeltaDay])
    def test_extract(self, cls):
        df = pd.DataFrame({"d": pd.to_timedelta(["3D", "1D", None, "1D", "6D"])})
        meta = cls("d").extract(df)
        assert meta.categories == [np.timedelta64(d, "D") for d in (1, 3, 6)]
        assert meta.nan_freq == 0.2 and meta.precision == np.timedelta64(1, "D")
        unit = meta.unit_meta
        assert (type(unit), unit.name) == (cls, "d'")
        assert (type(unit.unit_meta), unit.unit_meta.name) == (cls, "d''")
        assert unit.categories == [np.timedelta64(d, "D") for d in (0, 2, 3)]
        assert meta.unit_meta.precision == np.timedelta64(2, "D")

    def test_given_unit_meta_stays(self):
        unit = TimeDelta("u")
        assert TimeDelta("d", unit_meta=unit).extract(
            pd.DataFrame({"d": pd.to_timedelta(["1D", "2D"])})).unit_meta is unit
        assert unit.to_dict()["categories"] is None

    def test_no_positive_duration(self):
        meta = TimeDelta("d").extract(pd.DataFrame({"d": pd.to_timedelta(["-1D", "0D"])}))
        with pytest.raises(ValueError, match="^$"):
            meta.precision

    def test_dictionary_through_the_registry(self):
        meta = TimeDeltaDay("d").extract(pd.DataFrame({"d": pd.to_timedelta(["1D", "4D"])}))
        for key in ("TimeDeltaDay", "time_delta_day"):
            rebuilt = Meta.from_name_and_dict(key, meta.to_dict())
            assert type(rebuilt) is TimeDeltaDay and rebuilt.dtype == "timedelta64[D]"
            assert rebuilt == meta
        assert pickle.loads(pickle.dumps(meta)) == meta


def dates_frame(values, name="d"):
    return pd.DataFrame({"a": range(len(values)), name: values, "b": list("wxyz"[: len(values)])})


class TestDateTime:
    def test_default_children(self):
        meta = DateTime("d")
        assert [(type(c), c.name) for c in meta.children] == [
            (String, "d_dow"), (Integer, "d_day"), (Integer, "d_month"), (Integer, "d_year")]
        assert DateTime("d", children=[]).children == []
        assert DateTime.dtype == "datetime64[ns]"
        assert DateTime.__orig_bases__ == (Affine[np.datetime64],)
        assert repr(meta) == "<Affine[datetime64[ns]]: DateTime(name=d)>"

    def test_signature(self):
        assert str(inspect.signature(DateTime)) == (
            "(name: 'str', children=None, categories=None, nan_freq: 'Optional[float]' = None, "
            "num_rows: 'Optional[int]' = None, unit_meta=None, "
            "date_format: 'Optional[str]' = None)")
        assert DateTime("d", [], None, 0.5, 2, None, "%Y").date_format == "%Y"
        with pytest.raises(TypeError):
            DateTime("d", [], None, None, None, None, None, None)

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [({"name": None}, "name", "str", "NoneType"),
         ({"nan_freq": np.float64(0.5), "date_format": 1}, "nan_freq", "float", "numpy.float64"),
         ({"num_rows": 2.0, "date_format": 1}, "num_rows", "int", "float"),
         ({"date_format": b"%Y"}, "date_format", "str", "bytes")],
    )
    def test_argument_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            DateTime(**{"name": "d", **kwargs})

    def test_extract_text_column(self):
        df = dates_frame(["04/20/2020", "4/22/2020", None, "04/20/2020"])
        before = df.copy()
        meta = DateTime("d")
        assert meta.extract(df) is meta
        pd.testing.assert_frame_equal(df, before)
        assert meta.date_format == "%m/%d/%Y"
        assert meta.categories == [np.datetime64(f"2020-04-{d}", "ns") for d in (20, 22)]
        assert all(type(c) is np.datetime64 and c.dtype == "M8[ns]" for c in meta.categories)
        assert (meta.nan_freq, meta.num_rows) == (0.25, 4)
        unit = meta.unit_meta
        assert (type(unit), unit.name, type(unit.unit_meta), unit.unit_meta.name) == (
            TimeDelta, "d'", TimeDelta, "d''")
        assert unit.categories == [np.timedelta64(0, "ns"), np.timedelta64(2, "D")]
        assert meta["d_dow"].categories == ["Monday", "Wednesday"]
        assert meta["d_day"].categories == [20, 22] and meta["d_day"].nan_freq == 0.25
        assert (meta["d_month"].categories, meta["d_year"].categories) == ([4], [2020])

    def test_format_is_settled_once(self):
        meta = DateTime("d").extract(dates_frame(["2020-04-20"]))
        meta.extract(dates_frame(["20/04/2020", "2020-05-01"]))
        assert meta.date_format == "%Y-%m-%d"
        assert meta.categories == [np.datetime64("2020-05-01", "ns")]

        fresh = DateTime("d", date_format="%Y-%m-%d")
        fresh.extract(dates_frame(["20/04/2020", "2020-05-01"]))
        assert fresh.nan_freq == 0.5 and fresh.categories == [np.datetime64("2020-05-01", "ns")]

    @pytest.mark.parametrize(
        ("values", "date_format", "dates"),
        [(["2020-04-20", "20200421", "junk"], "%Y-%m-%d", ["2020-04-20"]),
         # day-first dates with one bad cell: only that cell is lost, none is read month-first
         (["05/01/2020", "25/12/2020", "bad", None], "%d/%m/%Y", ["2020-01-05", "2020-12-25"]),
         # formats tie on the dates they read: the first in table order wins
         (["13/02/2020", "02/13/2020", "x"], "%d/%m/%Y", ["2020-02-13"]),
         (["junk", "20200421", "NaN"], None, [])],
        ids=["one-fits-most", "day-first-one-bad", "tie", "none-reads"],
    )
    def test_unknown_format_is_the_one_reading_most(self, values, date_format, dates):
        meta = DateTime("d").extract(dates_frame(values))
        assert meta.date_format == date_format
        if date_format is not None:
            assert meta.categories == [np.datetime64(d, "ns") for d in dates]
            assert meta.nan_freq == pytest.approx(1 - len(dates) / len(values))

    def test_aware_and_missing_columns(self):
        stamps = pd.to_datetime(["2020-06-01 12:00"]).tz_localize("Europe/Berlin")
        aware = pd.DataFrame({"d": stamps})
        assert DateTime("d").extract(aware).categories == [np.datetime64("2020-06-01T10:00", "ns")]
        meta = DateTime("d").extract(pd.DataFrame({"d": [None, None]}, dtype=object))
        assert (meta.categories, meta.nan_freq, meta.num_rows) == ([], 1.0, 2)

    def test_parse_date_values(self):
        df = pd.DataFrame({"d": ["2020-04-20", "x"], "e": [1, 2]}, index=[5, 3])
        parsed = DateTime("d", date_format="%Y-%m-%d").parse_date_values(df)
        assert list(parsed.columns) == ["d"] and parsed.index.tolist() == [5, 3]
        assert parsed["d"].iloc[0] == pd.Timestamp("2020-04-20")
        assert pd.isna(parsed["d"].iloc[1])
        assert list(df.columns) == ["d", "e"]

    def test_subclass_parsing_reaches_every_step(self):
        calls = []

        class Recording(DateTime):
            def parse_date_values(self, df):
                calls.append(len(df))
                return super().parse_date_values(df)

        meta = Recording("d").extract(dates_frame(["2020-04-20"]))
        meta.update_meta(dates_frame(["2020-04-21", "2020-04-22"]))
        assert calls == [1, 1, 2, 2]  # extract, its calendar columns, update, its calendar columns

    def test_update_meta(self):
        meta = DateTime("d").extract(dates_frame(["2020-04-20", "2020-04-22"]))
        assert meta.update_meta(dates_frame(["2020-04-25", "2020-04-20", None])) is meta
        assert meta.categories == [np.datetime64(f"2020-04-{d}", "ns") for d in (20, 22, 25)]
        assert (meta.num_rows, meta.nan_freq) == (5, pytest.approx(0.2))
        assert meta.unit_meta.categories == [np.timedelta64(d, "D") for d in (2, 5)]
        assert meta["d_day"].categories == [20, 22, 25] and meta["d_day"].num_rows == 5

    @pytest.mark.parametrize(
        "kwargs",
        [{}, {"categories": [np.datetime64("2019-01-01", "ns")]}],
        ids=["fresh", "preset-categories"],
    )
    def test_update_of_never_extracted_meta_extracts(self, kwargs):
        df = dates_frame(["04/20/2020", "bad", "04/21/2020"])
        meta = DateTime("d", **kwargs).update_meta(df)
        assert meta == DateTime("d", **kwargs).extract(df) and meta.date_format == "%m/%d/%Y"

    def test_unit_meta_before_extraction(self):
        with pytest.raises(MetaNotExtractedError, match=f"^{re.escape('Meta d not extracted.')}$"):
            DateTime("d").unit_meta

    def test_missing_column(self):
        for op in ("extract", "update_meta", "parse_date_values", "create_index"):
            with pytest.raises(KeyError):
                getattr(DateTime("x"), op)(dates_frame(["2020-04-20"]))

    def test_create_index(self):
        index = DateTime("d", date_format="%d/%m/%Y").create_index(dates_frame(["20/04/2020"]))
        assert isinstance(index, pd.DatetimeIndex) and index.name == "d"
        with pytest.raises(ValueError):
            DateTime("d", date_format="%d/%m/%Y").create_index(dates_frame(["2020-04-20"]))

    def test_to_dict_of_new_meta(self):
        d = DateTime("d", children=[], date_format="%Y").to_dict()
        assert d == {"name": "d", "class_name": "DateTime", "num_rows": None, "children": None,
                     "nan_freq": None, "categories": None, "unit_meta": None, "date_format": "%Y"}
        assert list(d) == ["name", "class_name", "num_rows", "children", "nan_freq", "categories",
                           "unit_meta", "date_format"]

    def test_dictionary_round_trip(self):
        meta = DateTime("d").extract(dates_frame(["2020-04-20 10:00:00", "2020-04-21 11:00:00"]))
        d = meta.to_dict()
        rebuilt = DateTime.from_dict(d)
        assert rebuilt == meta and rebuilt.to_dict() == d
        assert Meta.from_name_and_dict("date_time", d) == meta
        assert pickle.loads(pickle.dumps(meta)) == meta

    def test_from_dict_defaults_and_errors(self, incorrect_type):
        meta = DateTime.from_dict({"name": "d"})
        assert [c.name for c in meta.children] == ["d_dow", "d_day", "d_month", "d_year"]
        assert meta.date_format is None and meta.to_dict()["categories"] is None
        unit = TimeDeltaDay("d'").to_dict()
        assert type(DateTime.from_dict({"name": "d", "unit_meta": unit}).unit_meta) is TimeDeltaDay
        msg = "Given meta Scale not found in Meta subclasses."
        with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
            DateTime.from_dict({"name": "d", "unit_meta": Scale("d'").to_dict()})
        with pytest.raises(TypeError, match=incorrect_type("nan_freq", "float", "int")):
            DateTime.from_dict({"name": "d", "nan_freq": 0})
        assert DateTime.from_dict({"name": "d", "nan_freq": 0.0}).nan_freq == 0.0
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "collections.OrderedDict")):
            DateTime.from_dict(OrderedDict(name="d"))
        with pytest.raises(KeyError):
            DateTime.from_dict({"num_rows": 1})


def calendar_frame(values, rows=1):
    return pd.DataFrame({"d" + s: [v] * rows for s, v in zip(CALENDAR, values)})


class TestCalendarColumns:
    def test_conversion(self):
        df = pd.DataFrame(
            {"a": [1, 2], "d": ["2020-04-20 10:11:12", "2021-12-31 23:59:59"], "b": [3, 4]})
        assert DateTime("d").convert_df_for_children(df) is None
        assert list(df.columns) == ["a", "b"] + ["d" + s for s in CALENDAR]
        assert all(df["d" + s].dtype == "int64" for s in CALENDAR[1:])
        assert df.iloc[0, 2:].tolist() == ["Monday", 12, 11, 10, 20, 4, 2020]

    def test_conversion_with_missing_date(self):
        df = pd.DataFrame({"d": ["2020-04-20", "junk"]})
        DateTime("d", date_format="%Y-%m-%d").convert_df_for_children(df)
        assert pd.isna(df["d_dow"].iloc[1])
        assert all(df["d" + s].dtype == "float64" for s in CALENDAR[1:])
        assert df.iloc[1, 1:].isna().all()

    def test_round_trip(self):
        df = pd.DataFrame(
            {"d": ["2020-04-20 10:11:12.75", None, "2020-04-21 00:00:00.5"], "b": [1, 2, 3]})
        meta = DateTime("d", date_format="%Y-%m-%d %H:%M:%S.%f")
        meta.convert_df_for_children(df)
        df["d_dow"] = "Sunday"  # not read back
        meta.revert_df_from_children(df)
        assert list(df.columns) == ["b", "d"]
        assert df["d"].tolist()[::2] == [
            pd.Timestamp("2020-04-20 10:11:12"), pd.Timestamp("2020-04-21")]
        assert pd.isna(df["d"].iloc[1])

    def test_reversion_needs_only_a_missing_year(self):
        df = calendar_frame(["Monday", 1, 2, 3, 4, 5, 2020], rows=2)
        df.loc[1, "d_year"] = np.nan
        DateTime("d").revert_df_from_children(df)
        assert list(df.columns) == ["d"]
        assert df["d"].iloc[0] == pd.Timestamp("2020-05-04 03:02:01") and pd.isna(df["d"].iloc[1])

    def test_existing_calendar_column_is_overwritten(self):
        df = pd.DataFrame({"d_day": ["old"], "d": ["2020-04-20"]})
        DateTime("d").convert_df_for_children(df)
        assert df.columns[0] == "d_day" and df["d_day"].tolist() == [20]

    def test_failures(self):
        df = pd.DataFrame({"a": [1]})
        with pytest.raises(KeyError):
            DateTime("d").convert_df_for_children(df)
        assert list(df.columns) == ["a"]
        df = calendar_frame(["Monday", 1, 2, 3, 4, 13, 2020])
        with pytest.raises(ValueError):
            DateTime("d").revert_df_from_children(df)
        assert "d" not in df.columns
        partial = df.drop(columns=["d_minute"])
        with pytest.raises(KeyError):
            DateTime("d").revert_df_from_children(partial)
        assert "d" not in partial.columns


class TestBusDateTime:
    MESSAGE = re.escape("BusDateTime meta expects only business day values.")

    def test_weekdays_extract_like_date_time(self):
        df = dates_frame(["2020-04-20 08:00", "2020-04-24 23:59", None])
        bus = BusDateTime("d").extract(df)
        plain = DateTime("d").extract(df).to_dict()
        plain.update(class_name="BusDateTime", hours_min=None, hours_max=None)
        assert bus.to_dict() == plain
        assert repr(bus) == "<Affine[datetime64[ns]]: BusDateTime(name=d)>"

    @pytest.mark.parametrize(
        "values",
        [["2020-04-20", "2020-04-18"], ["2020-04-25 00:01"]],
        ids=["saturday", "just-after-friday"],
    )
    def test_weekend_fails_extraction(self, values):
        meta = BusDateTime("d")
        with pytest.raises(ValueError, match=f"^{self.MESSAGE}$"):
            meta.extract(dates_frame(values))
        assert meta.date_format is not None and meta.num_rows is None
        assert meta.to_dict()["categories"] is meta.to_dict()["unit_meta"] is None

    def test_weekend_fails_update_and_conversion(self):
        meta = BusDateTime("d").extract(dates_frame(["2020-04-20"]))
        before = meta.to_dict()
        with pytest.raises(ValueError, match=self.MESSAGE):
            meta.update_meta(dates_frame(["2020-04-21", "2020-04-19"]))
        assert meta.to_dict() == before
        df = dates_frame(["2020-04-19"])
        with pytest.raises(ValueError, match=self.MESSAGE):
            meta.convert_df_for_children(df)
        assert list(df.columns) == ["a", "d", "b"]

    @pytest.mark.parametrize(
        "values", [[], ["2020-04-20", None, "junk"]], ids=["no-rows", "missing"])
    def test_missing_dates_pass(self, values):
        df = pd.DataFrame({"d": pd.Series(values, dtype=object)})
        meta = BusDateTime("d", date_format="%Y-%m-%d").extract(df)
        assert meta.num_rows == len(values)

    def test_create_index_is_not_checked(self):
        meta = BusDateTime("d", date_format="%Y-%m-%d")
        assert len(meta.create_index(dates_frame(["2020-04-18"]))) == 1

    def test_constructor(self, incorrect_type):
        assert str(inspect.signature(BusDateTime)) == (
            "(name: 'str', children=None, categories=None, nan_freq: 'Optional[float]' = None, "
            "num_rows: 'Optional[int]' = None, unit_meta=None, "
            "date_format: 'Optional[str]' = None, hours_min: 'Optional[int]' = None, "
            "hours_max: 'Optional[int]' = None)")
        meta = BusDateTime("d", None, None, None, None, None, "%Y", 17, 9)
        assert (meta.date_format, meta.hours_min, meta.hours_max) == ("%Y", 17, 9)
        assert [(type(c), c.name) for c in meta.children] == [
            (String, "d_dow"), (Integer, "d_day"), (Integer, "d_month"), (Integer, "d_year")]
        with pytest.raises(TypeError, match=incorrect_type("hours_min", "int", "float")):
            BusDateTime("d", hours_min=9.5)
        with pytest.raises(TypeError, match=incorrect_type("hours_max", "int", "numpy.int64")):
            BusDateTime("d", hours_max=np.int64(17))
        with pytest.raises(TypeError, match=incorrect_type("date_format", "str", "int")):
            BusDateTime("d", date_format=1, hours_min=9.5)

    def test_dictionary(self, incorrect_type):
        meta = BusDateTime("d", hours_min=9, hours_max=17)
        meta.extract(dates_frame(["2020-04-20", "2020-04-21"]))
        d = meta.to_dict()
        assert list(d)[-3:] == ["date_format", "hours_min", "hours_max"]
        assert (d["hours_min"], d["hours_max"]) == (9, 17)
        for key in ("BusDateTime", "bus_date_time"):
            assert Meta.from_name_and_dict(key, d) == meta
        assert pickle.loads(pickle.dumps(meta)) == meta
        bare = BusDateTime.from_dict({"name": "d"})
        assert (bare.hours_min, bare.hours_max) == (None, None) and len(bare) == 4
        msg = "Given meta Integer not found in Meta subclasses."
        with pytest.raises(ValueError, match=re.escape(msg)):
            BusDateTime.from_dict({"name": "d", "unit_meta": Integer("d'").to_dict()})
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "list")):
            BusDateTime.from_dict([])

    def test_subclass_is_rebuilt_as_itself(self):
        class Shifted(BusDateTime):
            pass

        assert type(Shifted.from_dict(Shifted("d").to_dict())) is Shifted

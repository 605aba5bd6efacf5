import pickle
import re
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from quillane.config import (
    DateTransformerConfig,
    QuantileTransformerConfig,
    StandardScalerTransformerConfig,
)
from quillane.metadata import BusDateTime, DateTime
from quillane.metadata.exceptions import UnknownDateFormatError
from quillane.transformer.child.date import (
    BusDateToNumericTransformer,
    DateCategoricalTransformer,
    DateToNumericTransformer,
    DateTransformer,
)
from quillane.transformer.child.pellandra import StandardScaler
from quillane.transformer.child.quantile import QuantileTransformer
from quillane.transformer.exceptions import TransformerNotFitError

TS = pd.Timestamp


def dates(*values):
    return pd.DataFrame({"d": pd.to_datetime(list(values), format="ISO8601")})


def date_meta(*values, cls=DateTime, **kwargs):
    meta = cls("d", **kwargs)
    meta.extract(dates(*values))
    return meta


@pytest.fixture
def days():
    # Times that a day count in binary fractions holds exactly, with a missing value.
    # Business days within the working hours of every window used below.
    return dates("2021-03-01 06:00", "2021-03-03 12:00", None, "2020-12-31 18:00",
                 "2021-06-11 09:00")


class TestProtocol:
    @pytest.mark.parametrize(
        "make",
        [
            lambda: DateToNumericTransformer("d"),
            lambda: BusDateToNumericTransformer("d"),
            lambda: BusDateToNumericTransformer("d", hours_min=6, hours_max=22),
        ],
        ids=["days", "business", "business-window"],
    )
    def test_round_trip_and_pickle(self, make, days):
        t = make()
        original = days.copy()
        assert t.fit(days) is t and t.is_fitted()
        pd.testing.assert_frame_equal(days, original)
        restored = pickle.loads(pickle.dumps(t))
        assert type(restored) is type(t) and vars(restored) == vars(t)
        out = restored.inverse_transform(t.transform(days))
        assert out is days
        pd.testing.assert_frame_equal(out, original)

    @pytest.mark.parametrize("config", [
        DateTransformerConfig(),
        DateTransformerConfig(continuous_only_dates=True, quantile=True),
    ], ids=["parts-scaler", "quantile"])
    def test_chain_round_trip_and_pickle(self, config):
        df = pd.DataFrame({"d": ["25/12/2020", "01/01/2021", np.nan, "03/03/2021", "14/07/2021"]})
        original = df.copy()
        t = DateTransformer("d", config=config)
        assert t.fit(df) is t
        restored = pickle.loads(pickle.dumps(t))
        encoded = restored.transform(df.copy())
        assert encoded["d"].dtype.kind == "f"
        out = restored.inverse_transform(encoded)
        pd.testing.assert_frame_equal(out, original)


class TestDateToNumericTransformer:
    def test_fit_learns_format_and_start(self):
        df = dates("2020-01-03 12:00", "2020-01-01 00:00")
        t = DateToNumericTransformer("d").fit(df)
        assert (t.date_format, t.start_date) == ("%Y-%m-%d %H:%M:%S", TS("2020-01-01"))
        assert t.transform(df, produce_nans=False) is df
        assert df["d"].dtype == "float64" and df["d"].tolist() == [2.5, 0.0]

    def test_text_is_parsed_with_the_format(self):
        df = pd.DataFrame({"d": ["05/01/2020", "07/01/2020", "2020-01-09"]})
        t = DateToNumericTransformer("d", date_format="%d/%m/%Y").fit(df)
        assert df["d"].tolist() == ["05/01/2020", "07/01/2020", "2020-01-09"]
        assert t.transform(df)["d"].tolist()[:2] == [0.0, 2.0]
        assert np.isnan(df["d"][2])

    def test_given_start_date_is_kept(self):
        df = dates("2020-01-01", "2020-01-12")
        t = DateToNumericTransformer("d", start_date=TS("2020-01-10")).fit(df)
        assert t.start_date == TS("2020-01-10")
        assert t.transform(df)["d"].tolist() == [-9.0, 2.0]

    def test_inverse(self):
        t = DateToNumericTransformer("d", start_date=TS("2020-01-01"))
        df = pd.DataFrame({"d": [1.5, np.nan]})
        assert t.inverse_transform(df, inplace=True) is df
        assert df["d"].dtype == "datetime64[ns]"
        assert df["d"].tolist()[0] == TS("2020-01-02 12:00") and df["d"].isna()[1]

    @pytest.mark.parametrize(
        ("unit", "number"),
        [("days", 1.5), ("hours", 36.0), ("minutes", 2160.0), ("s", 129600.0), ("ms", 1.296e8)],
    )
    def test_numbers_are_in_the_unit(self, unit, number):
        df = dates("2020-01-01", "2020-01-02 12:00", None)
        original = df.copy()
        t = DateToNumericTransformer("d", unit=unit).fit(df)
        assert t.transform(df)["d"].tolist()[:2] == [0.0, number]
        pd.testing.assert_frame_equal(t.inverse_transform(df), original)

    @pytest.mark.parametrize(
        "df",
        [dates(None, None), pd.DataFrame({"d": ["x", "y"]})],
        ids=["all-missing", "all-unparsable"],
    )
    def test_column_without_dates(self, df):
        t = DateToNumericTransformer("d", date_format="%d/%m/%Y").fit(df)
        assert t.start_date is pd.NaT
        assert t.transform(df)["d"].isna().all()

    def test_unknown_format_passes_through_fit(self):
        t = DateToNumericTransformer("d")
        with pytest.raises(UnknownDateFormatError,
                           match=re.escape("Unable to infer date format for column d.")):
            t.fit(pd.DataFrame({"d": ["soon", "later"]}))
        assert (t.date_format, t.start_date, t.is_fitted()) == (None, None, False)

    @pytest.mark.parametrize("method", ["transform", "inverse_transform"])
    def test_unfitted(self, method):
        t = DateToNumericTransformer("when")
        msg = ('DateToNumericTransformer(name="when", date_format="None", unit="days", '
               'start_date=None) has not been fit.')
        with pytest.raises(TransformerNotFitError, match=re.escape(msg)):
            getattr(t, method)(pd.DataFrame({"when": [1.0]}))

    def test_from_meta(self):
        t = DateToNumericTransformer.from_meta(date_meta("2021-03-05", "2021-03-01 10:00"))
        assert type(t) is DateToNumericTransformer and not t.is_fitted()
        assert (t.name, t.unit, t.start_date, t.date_format) == (
            "d", "days", TS("2021-03-01 10:00"), "%Y-%m-%d %H:%M:%S")
        assert type(BusDateToNumericTransformer.from_meta(date_meta("2021-03-01"))) is (
            BusDateToNumericTransformer)

    def test_from_meta_without_categories_or_format(self):
        t = DateToNumericTransformer.from_meta(SimpleNamespace(name="d", min=None))
        assert (t.start_date, t.date_format) == (None, None)
        t.fit(pd.DataFrame({"d": ["02/01/2020", "01/01/2020"]}))
        assert (t.start_date, t.date_format) == (TS("2020-01-01"), "%d/%m/%Y")

    @pytest.mark.parametrize(
        ("kwargs", "arg", "got"),
        [
            ({"name": None, "unit": 1}, "name", "NoneType"),
            ({"name": "d", "unit": 1, "date_format": 1}, "unit", "int"),
            ({"name": "d", "date_format": 1}, "date_format", "int"),
        ],
        ids=["name", "unit", "date_format"],
    )
    def test_argument_types(self, incorrect_type, kwargs, arg, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, "str", got)):
            DateToNumericTransformer(**kwargs)


    @pytest.mark.parametrize(
        ("values", "noise", "snapped"),
        [
            (["2020-01-01", "2021-06-30", "2023-03-15"], -3e-8, True),
            (["2020-01-01 10:00:00", "2020-03-01 11:30:00"], 2e-9, True),
            (["2020-01-01 10:00", "2020-01-01 16:00"], 0.25, False),
            # whole days come back as whole days, also far from any fitted one
            (["2020-01-01", "2020-01-03"], 0.25, True),
        ],
        ids=["days", "seconds", "between-steps", "between-days"],
    )
    def test_inverse_snaps_float_noise_to_the_fitted_step(self, values, noise, snapped):
        df = pd.DataFrame({"d": pd.to_datetime(values)})
        t = DateToNumericTransformer("d").fit(df.copy())
        numbers = t.transform(df.copy())
        numbers["d"] = numbers["d"] * (1 + noise)
        back = t.inverse_transform(numbers)["d"]
        assert back.equals(df["d"]) is snapped

    def test_generated_days_are_whole_days(self):
        df = pd.DataFrame({"d": pd.to_datetime(["2020-01-01", "2020-03-05", None])})
        t = DateToNumericTransformer("d").fit(df.copy())
        back = t.inverse_transform(pd.DataFrame({"d": [0.4, 17.6, 40.49, np.nan]}))["d"]
        expected = pd.to_datetime(["2020-01-01", "2020-01-18", "2020-02-10", None])
        assert back.tolist() == pd.Series(expected).tolist()


class TestBusDateToNumericTransformer:
    @pytest.fixture
    def office(self):
        return BusDateToNumericTransformer(
            "d", start_date=TS("2024-01-01 09:00"), hours_min=9, hours_max=17,
            date_format="%Y-%m-%d %H:%M:%S")

    @pytest.mark.parametrize(
        ("start", "window", "value", "number", "back"),
        [
            ("2024-01-01 09:00", (9, 17), "2024-01-03 13:00", 2.5, "2024-01-03 13:00"),
            ("2024-01-01 09:00", (9, 17), "2024-01-03 18:00", 3.125, "2024-01-04 10:00"),
            ("2024-01-01 09:00", (9, 17), "2024-01-03 08:00", 1.875, "2024-01-02 16:00"),
            ("2024-01-01 09:00", (9, 17), "2024-01-01 09:00", 0.0, "2024-01-01 09:00"),
            ("2024-01-01", (0, 24), "2024-01-06 10:00", 5 + 10 / 24, "2024-01-08 10:00"),
            ("2024-01-01", (0, 24), "2023-12-29 12:00", -0.5, "2023-12-29 12:00"),
            ("2024-01-01 10:30", (0, 24), "2024-01-01 12:00", 0.0625, "2024-01-01 12:00"),
            # a start on a weekend counts from the next business day, both ways
            ("2024-01-06 10:00", (0, 24), "2024-01-09 10:00", 1.0, "2024-01-09 10:00"),
            ("2024-01-06 10:00", (0, 24), "2024-01-05 16:00", -0.75, "2024-01-05 16:00"),
            ("2024-01-07", (0, 24), "2024-01-08", 0.0, "2024-01-08"),
        ],
        ids=["midday", "after-closing", "before-opening", "start", "saturday", "before-start",
             "start-in-day", "weekend-start", "weekend-start-before", "sunday-start"],
    )
    def test_numbers(self, start, window, value, number, back):
        t = BusDateToNumericTransformer("d", start_date=TS(start), hours_min=window[0],
                                        hours_max=window[1])
        df = dates(value)
        assert t.transform(df, produce_nans=True) is df
        assert df["d"].dtype == "float64" and df["d"][0] == pytest.approx(number, abs=1e-12)
        assert t.inverse_transform(df) is df
        assert df["d"].dtype == "datetime64[ns]" and df["d"][0] == TS(back)

    def test_missing_values_pass_through(self, office):
        df = pd.DataFrame({"d": ["2024-01-03 13:00:00", None, "bad", "2024-01-02 09:00:00"]})
        office.fit(df)
        out = office.transform(df)["d"]
        assert out[[0, 3]].tolist() == [2.5, 1.0] and out[[1, 2]].isna().all()
        back = office.inverse_transform(pd.DataFrame({"d": np.array([2.5, np.nan, np.inf],
                                                                     dtype="float32")}))["d"]
        assert back[0] == TS("2024-01-03 13:00") and back[[1, 2]].isna().all()

    def test_fractions_of_a_second_are_dropped_and_unit_is_ignored(self):
        df = dates("2024-01-02 10:00:05.75")
        numbers = [
            BusDateToNumericTransformer("d", unit=u, start_date=TS("2024-01-01"))
            .transform(df.copy())["d"][0]
            for u in ("days", "hours")
        ]
        assert numbers[0] == numbers[1]
        t = BusDateToNumericTransformer("d", start_date=TS("2024-01-01"))
        assert t.inverse_transform(t.transform(df))["d"][0] in (
            TS("2024-01-02 10:00:05"), TS("2024-01-02 10:00:04"))

    def test_fit_is_inherited(self):
        t = BusDateToNumericTransformer("d", hours_min=8, hours_max=18)
        assert t.fit(dates("2024-01-02 10:00", "2024-01-01 09:00")) is t
        assert (t.start_date, t.hours_min, t.hours_max) == (TS("2024-01-01 09:00"), 8, 18)
        assert repr(t) == ('BusDateToNumericTransformer(name="d", date_format="%Y-%m-%d %H:%M:%S"'
                           ', unit="days", start_date=2024-01-01 09:00:00)')

    @pytest.mark.parametrize("value", [1e5, -2e5, 1e12, 1e30, -1e30])
    def test_numbers_past_the_date_range_are_refused_as_by_the_plain_transformer(self, value):
        df = dates("2020-01-06 10:00", "2020-03-02 12:00")
        msg = (f"BusDateToNumericTransformer of column 'd' cannot turn {value!r} into a date: "
               f"it lies outside the dates pandas can hold ({TS.min} to {TS.max}).")
        t = BusDateToNumericTransformer("d").fit(df)
        with pytest.raises(pd.errors.OutOfBoundsDatetime, match=re.escape(msg)):
            t.inverse_transform(pd.DataFrame({"d": [1.0, value]}))
        with pytest.raises((OverflowError, pd.errors.OutOfBoundsDatetime)):
            DateToNumericTransformer("d").fit(df).inverse_transform(pd.DataFrame({"d": [value]}))

    def test_a_window_that_is_no_whole_hour_is_a_readable_type_error(self, office):
        office.hours_min = 8.5
        msg = ("BusDateToNumericTransformer.transform() got a value of type 'float' that it "
               "cannot use.")
        with pytest.raises(TypeError, match=re.escape(msg)):
            office.transform(dates("2024-01-03 13:00"))

    @pytest.mark.parametrize("method", ["transform", "inverse_transform"])
    def test_unfitted(self, method):
        with pytest.raises(TransformerNotFitError) as info:
            getattr(BusDateToNumericTransformer("d"), method)(pd.DataFrame({"d": [1.0]}))
        assert info.value.args == ()

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"name": 1, "unit": 1}, "name", "str", "int"),
            ({"name": "d", "unit": 1, "hours_min": None}, "unit", "str", "int"),
            ({"name": "d", "hours_min": None, "date_format": 1}, "hours_min", "int", "NoneType"),
            ({"name": "d", "hours_max": 17.0, "date_format": 1}, "hours_max", "int", "float"),
            ({"name": "d", "date_format": 1}, "date_format", "str", "int"),
        ],
        ids=["name", "unit", "hours_min", "hours_max", "date_format"],
    )
    def test_argument_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            BusDateToNumericTransformer(**kwargs)

    @pytest.mark.parametrize("window", [(9, 9), (17, 9)])
    def test_empty_window_is_refused(self, window):
        msg = ("The working-hours window of BusDateToNumericTransformer must open before it "
               f"closes (hours_min < hours_max). Got hours_min={window[0]}, "
               f"hours_max={window[1]} instead.")
        with pytest.raises(ValueError, match=re.escape(msg)):
            BusDateToNumericTransformer("d", hours_min=window[0], hours_max=window[1])


class TestDateCategoricalTransformer:
    def test_parts(self):
        df = dates("2024-01-03 13:45:00", None)
        t = DateCategoricalTransformer("d")
        parts = t.split_datetime(df["d"])
        assert list(parts.columns) == ["d_hour", "d_dow", "d_day", "d_month"]
        assert parts.iloc[0].tolist() == [13, 2, 3, 1] and parts.iloc[1].isna().all()

    def test_fit_and_transform(self):
        df = pd.DataFrame({"d": ["03/01/2024", "04/02/2024", None], "other": [1, 2, 3]})
        t = DateCategoricalTransformer("d")
        assert t.fit(df) is t and t.is_fitted()
        assert t.date_format == "%d/%m/%Y" and df["d"].dtype == object
        out = t.transform(df, produce_nans=True)
        assert out is df
        assert df["d"].tolist()[:2] == [TS("2024-01-03"), TS("2024-02-04")]
        assert list(df.columns) == ["d", "other", "d_hour", "d_dow", "d_day", "d_month"]
        # Each part is encoded by its own categorical transformer: missing dates are 0.
        assert df["d_month"].tolist()[2] == 0 and df["d_month"][0] != df["d_month"][1]
        assert df["d_hour"][0] == df["d_hour"][1]

    def test_fit_does_not_coerce_text_that_misses_the_format(self):
        with pytest.raises(ValueError, match="doesn't match format"):
            DateCategoricalTransformer("d", "%d/%m/%Y").fit(pd.DataFrame({"d": ["2024-01-03"]}))

    def test_inverse_drops_only_the_parts(self):
        t = DateCategoricalTransformer("d")
        df = pd.DataFrame({"d": [1.0], "d_hour": [1], "d_month": [1], "x": [2]})
        assert t.inverse_transform(df, inplace=False) is df
        assert list(df.columns) == ["d", "x"]
        assert list(t.inverse_transform(df).columns) == ["d", "x"]

    def test_attributes(self):
        t = DateCategoricalTransformer.from_meta(SimpleNamespace(name="d"))
        assert type(t) is DateCategoricalTransformer and t.date_format is None
        assert t.out_columns == ["d", "d_hour", "d_dow", "d_day", "d_month"]
        assert t._transformer.name == "date"
        assert [c.name for c in t._transformer] == ["d_hour", "d_dow", "d_day", "d_month"]
        assert repr(t) == 'DateCategoricalTransformer(name="d", date_format="None")'
        meta = date_meta("2024-01-01", date_format="%Y-%m-%d")
        assert DateCategoricalTransformer.from_meta(meta).date_format == "%Y-%m-%d"

    @pytest.mark.parametrize(
        ("kwargs", "arg", "got"),
        [({"name": 1, "date_format": 1}, "name", "int"),
         ({"name": "d", "date_format": 1}, "date_format", "int")],
        ids=["name", "date_format"],
    )
    def test_argument_types(self, incorrect_type, kwargs, arg, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, "str", got)):
            DateCategoricalTransformer(**kwargs)


class TestDateTransformer:
    def test_default_chain(self):
        t = DateTransformer("when")
        assert [type(c) for c in t] == [
            DateCategoricalTransformer, DateToNumericTransformer, StandardScaler]
        assert all(c.name == "when" for c in t) and t[1].unit == DateTransformerConfig().unit

    @pytest.mark.parametrize(
        ("config", "business", "kinds"),
        [
            (DateTransformerConfig(continuous_only_dates=True), False,
             [DateToNumericTransformer, StandardScaler]),
            (DateTransformerConfig(continuous_only_dates=True, quantile=True), True,
             [BusDateToNumericTransformer, QuantileTransformer]),
            (DateTransformerConfig(quantile=True), 1,
             [DateCategoricalTransformer, BusDateToNumericTransformer, QuantileTransformer]),
        ],
        ids=["continuous", "business-quantile", "truthy-business"],
    )
    def test_children_follow_the_config(self, config, business, kinds):
        t = DateTransformer("d", TS("2024-01-01"), config, business, 8, 18, "%Y")
        assert [type(c) for c in t] == kinds
        numeric = t[len(kinds) - 2]
        assert (numeric.start_date, numeric.date_format) == (TS("2024-01-01"), "%Y")
        if business:
            assert (numeric.hours_min, numeric.hours_max) == (8, 18)
        else:
            assert not hasattr(numeric, "hours_min")

    def test_scaler_records_are_passed_whole(self):
        quantile = QuantileTransformerConfig(noise=0.25)
        scaler = StandardScalerTransformerConfig(with_mean=False, noise=0.5)
        config = DateTransformerConfig(quantile_transformer_config=quantile,
                                       pellandra_transformer_config=scaler)
        assert DateTransformer("d", config=config)[2].noise == 0.5
        config.quantile = True
        assert DateTransformer("d", config=config)[2].noise == 0.25

    @pytest.mark.parametrize(
        ("hours", "expected"),
        [((None, None), (0, 24)), ((9, 0), (9, 24)), ((8, 17), (8, 17))],
        ids=["none", "zero-max", "given"],
    )
    def test_from_meta_business(self, hours, expected):
        meta = date_meta("2021-03-02", "2021-03-01", cls=BusDateTime, hours_min=hours[0],
                         hours_max=hours[1])
        t = DateTransformer.from_meta(meta)
        assert type(t[1]) is BusDateToNumericTransformer
        assert (t[1].hours_min, t[1].hours_max) == expected
        assert t[1].start_date == TS("2021-03-01")

    def test_from_meta_keeps_the_meta_start(self):
        config = DateTransformerConfig(continuous_only_dates=True)
        t = DateTransformer.from_meta(date_meta("2021-03-01", "2021-05-01"), config=config)
        assert type(t) is DateTransformer and type(t[0]) is DateToNumericTransformer
        t.fit(dates("2020-01-01", "2021-03-02"))
        assert t[0].start_date == TS("2021-03-01")

    def test_from_meta_refuses_hours_that_are_not_int(self, incorrect_type):
        meta = date_meta("2021-03-01", cls=BusDateTime)
        meta.hours_min = 9.5
        with pytest.raises(TypeError, match=incorrect_type("hours_min", "int", "float")):
            DateTransformer.from_meta(meta)

    @pytest.mark.parametrize(
        ("values", "expected"),
        [
            (["25/12/2020", "26/12/2020", None], ["25/12/2020", "26/12/2020", np.nan]),
            (pd.to_datetime(["2020-12-25 10:30", None]), ["2020-12-25 10:30:00", np.nan]),
        ],
        ids=["text", "datetime64"],
    )
    def test_inverse_writes_text_in_the_first_childs_format(self, values, expected):
        df = pd.DataFrame({"d": values})
        t = DateTransformer("d").fit(df)
        out = t.inverse_transform(t.transform(df))
        pd.testing.assert_series_equal(out["d"], pd.Series(expected, name="d", dtype=object))

    def test_generated_time_of_day_is_not_shown(self):
        df = pd.DataFrame({"d": ["25/12/2020", "26/12/2020"]})
        t = DateTransformer("d", config=DateTransformerConfig(continuous_only_dates=True)).fit(df)
        assert t[0].date_format == "%d/%m/%Y"
        generated = t[1].transform(pd.DataFrame({"d": [0.5, np.nan]}))
        out = t.inverse_transform(generated)["d"]
        assert out[0] == "25/12/2020" and out.isna()[1]

    def test_inverse_passes_no_keyword_to_the_children(self):
        df = pd.DataFrame({"d": ["25/12/2020", "26/12/2020"]})
        t = DateTransformer("d").fit(df)
        encoded = t.transform(df)
        calls = []
        for child in t:
            undo = child.inverse_transform

            def record(frame, _undo=undo, **kwargs):
                calls.append(kwargs)
                return _undo(frame)

            child.inverse_transform = record
        t.inverse_transform(encoded, inplace=False, produce_nans=True)
        assert calls == [{}, {}, {}]

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"name": 1, "hours_min": None}, "name", "str", "int"),
            ({"name": "d", "hours_min": None, "hours_max": None}, "hours_min", "int", "NoneType"),
            ({"name": "d", "hours_max": None, "date_format": 1}, "hours_max", "int", "NoneType"),
            ({"name": "d", "date_format": 1}, "date_format", "str", "int"),
        ],
        ids=["name", "hours_min", "hours_max", "date_format"],
    )
    def test_argument_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            DateTransformer(**kwargs, config=SimpleNamespace())

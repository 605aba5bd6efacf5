import datetime as dt
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import DateTime, Float, Integer, String
from quillane.metadata.value.datetime import TimeDeltaDay
from quillane.transformer.child.dtype import DTypeTransformer, check_dtype


def frame(values, dtype=None):
    return pd.DataFrame({"x": pd.Series(values, dtype=dtype)})


class TestDTypeTransformer:
    @pytest.mark.parametrize(
        ("values", "dtype", "working", "orig", "restored"),
        [
            ([1, 2, 3], "int64", "int64", "int64", "int64"),
            ([1, None, 3], "Int64", "int64", "Int64", "Int64"),
            ([1.5, np.nan], "float64", "float64", "float64", "float64"),
            ([True, False], "bool", "bool", "bool", "bool"),
            ([True, None], "boolean", "bool", "boolean", "boolean"),
            # text of every dtype comes back as pandas' text dtype
            (["a", None, "b"], "object", "string", "string", "string"),
            (["a", "b"], "string", "string", "string", "string"),
            (["a", "b"], "category", "string", "category", "string"),
            ([pd.Timedelta(1, "h"), pd.NaT], "timedelta64[ns]", "timedelta64[ns]",
             "timedelta64[ns]", "timedelta64[ns]"),
            # other units are carried as nanoseconds and given back in their own unit
            ([pd.Timedelta(90, "s"), pd.NaT], "timedelta64[s]", "timedelta64[ns]",
             "timedelta64[s]", "timedelta64[s]"),
            ([pd.Timedelta(1500, "ms")], "timedelta64[ms]", "timedelta64[ns]",
             "timedelta64[ms]", "timedelta64[ms]"),
            (pd.to_datetime(["2020-01-01 10:00", None]), None, "datetime64[ns]",
             "datetime64[ns]", "datetime64[ns]"),
        ],
        ids=["int", "Int64", "float", "bool", "boolean", "object", "string", "category",
             "timedelta", "timedelta-s", "timedelta-ms", "datetime"],
    )
    def test_protocol(self, values, dtype, working, orig, restored):
        df = frame(values, dtype)
        original = df.astype(restored)
        t = DTypeTransformer("x", working)
        assert t.fit(df) is t
        assert t.is_fitted() and t.orig_dtype == orig
        assert_frame_equal_after_pickle(t, df, original)

    @pytest.mark.parametrize(
        ("values", "working", "orig"),
        [
            ([None, np.nan], "int64", "Int64"),
            ([None, np.nan], "bool", "boolean"),
            ([None, np.nan], "float64", "float64"),
            ([None, np.nan], "string", "string"),
            ([1, 2], "int64", "int64"),
            ([True, False], "bool", "bool"),
            (["1", "2"], "string", "string"),
            ([dt.timedelta(1), None, pd.Timedelta(2)], "string", "timedelta64[ns]"),
            ([dt.datetime(2020, 1, 1), pd.NaT], "string", "datetime64[ns]"),
            ([pd.Timestamp("2020-01-01", tz="Europe/Berlin")], "datetime64[ns]",
             "datetime64[ns]"),
            ([pd.Timestamp("2020-01-01"), "soon"], "datetime64[ns]", "string"),
            ([dt.date(2020, 1, 1)], "datetime64[ns]", "string"),
        ],
        ids=["nan-int", "nan-bool", "nan-float", "nan-text", "int", "bool", "digits",
             "durations", "dates", "aware", "mixed", "calendar-dates"],
    )
    def test_infer_original_dtype_of_object_column(self, values, working, orig):
        df = frame(values, "object")
        assert DTypeTransformer("x", working).fit(df).orig_dtype == orig

    def test_given_orig_dtype_is_kept_by_fit(self):
        t = DTypeTransformer("x", "int64", orig_dtype="int32")
        t.fit(frame([1.5]))
        t.fit(frame(["a"]))
        assert t.orig_dtype == "int32"

    @pytest.mark.parametrize(
        ("working", "values", "dtype", "expected", "expected_dtype"),
        [
            ("int64", ["1", "x", None], "object", [1.0, np.nan, np.nan], "float64"),
            ("float64", ["1.5", "2"], "object", [1.5, 2.0], "float64"),
            ("timedelta64[ns]", ["1s", None, "bad"], "object", [1e9, np.nan, np.nan], "float64"),
            ("datetime64[ns]", ["01/02/2020", "bad"], "object",
             [pd.Timestamp("2020-02-01"), pd.NaT], "datetime64[ns]"),
            ("bool", [True, None], "object", [True, pd.NA], "boolean"),
            ("bool", [1, 0], "int64", [True, False], "bool"),
            ("object", [1, None], "object", ["1", pd.NA], "string"),
            ("timedelta64[D]", [pd.Timedelta(1, "D")], None, ["1 days"], "string"),
        ],
        ids=["int", "float", "timedelta", "datetime", "boolean", "bool", "object", "days"],
    )
    def test_transform(self, working, values, dtype, expected, expected_dtype):
        df = frame(values, dtype)
        t = DTypeTransformer("x", working, date_format="%d/%m/%Y")
        assert t.transform(df, produce_nans=True) is df
        assert df["x"].dtype == expected_dtype
        pd.testing.assert_series_equal(
            df["x"], pd.Series(expected, dtype=expected_dtype, name="x"), check_dtype=False
        )

    def test_aware_dates_are_carried_as_utc_and_restored_to_their_zone(self):
        sr = pd.Series(pd.to_datetime(["2020-06-01 12:00", None]).tz_localize("Europe/Berlin"))
        df = pd.DataFrame({"x": sr})
        t = DTypeTransformer("x", "datetime64[ns]").fit(df)
        assert t.orig_dtype == "datetime64[ns, Europe/Berlin]"
        t.transform(df)
        assert df["x"].dtype == "datetime64[ns]"
        assert df["x"][0] == pd.Timestamp("2020-06-01 10:00")
        t.inverse_transform(df)
        pd.testing.assert_series_equal(df["x"], sr.rename("x"))

    @pytest.mark.parametrize(
        ("orig", "values", "expected", "expected_dtype"),
        [
            ("int64", [0.5, 1.5, 2.4], [0, 2, 2], "int64"),
            ("int32", [2.5, np.nan], [2, None], "Int64"),
            ("int64", [-0.5, np.nan], [0, None], "Int64"),
            ("float32", [1.25], [1.25], "float32"),
            ("timedelta64[ns]", [1e9, np.nan], [pd.Timedelta(1, "s"), pd.NaT],
             "timedelta64[ns]"),
            ("boolean", ["True", "False", None, "maybe", True], [True, False, None, None, True],
             "boolean"),
            ("bool", [1, 0], [True, False], "bool"),
            ("category", [1, None], ["1", pd.NA], "string"),
            (None, ["a"], ["a"], "string"),
        ],
        ids=["int", "Int64", "negative-half", "float", "timedelta", "boolean", "bool",
             "other", "unfitted"],
    )
    def test_inverse_transform(self, orig, values, expected, expected_dtype):
        df = frame(values, "object" if orig in ("boolean", "category") else None)
        t = DTypeTransformer("x", "float64", orig_dtype=orig)
        assert t.inverse_transform(df, inplace=False) is df
        pd.testing.assert_series_equal(df["x"], pd.Series(expected, dtype=expected_dtype, name="x"))

    @pytest.mark.parametrize(
        ("fitted", "working", "generated", "expected"),
        [
            # float32 values read as the shortest decimal naming them, then rounded
            ([1.7, 62.1, np.nan], "float64", [1.7, 62.1, 3.14159], [1.7, 62.1, 3.1]),
            ([0.25, 10.0], "float64", [0.3, 2.675, 7.0], [0.3, 2.68, 7.0]),
            # an integral meta gives integral values even with missing ones
            ([261.0, np.nan, 302.0], "int64", [316.0676, np.nan, 259.5], [316.0, np.nan, 260.0]),
            ([5.0, 7.0], "float64", [2.4, 1e6 + 0.5, -0.4], [2.0, 1e6, 0.0]),
            # more decimals than a double can round to: only the float32 read
            ([1 / 3, 0.5], "float64", [0.1, 2 / 3], [0.1, 0.6666667]),
        ],
        ids=["one-decimal", "two-decimals", "integer-meta", "integral-floats", "unrounded"],
    )
    def test_inverse_gives_the_fitted_decimals(self, fitted, working, generated, expected):
        t = DTypeTransformer("x", working).fit(frame(fitted))
        df = frame(np.asarray(generated, dtype="float32"))
        out = t.inverse_transform(df)["x"]
        assert out.dtype == "float64"
        np.testing.assert_array_equal(out.to_numpy(), np.asarray(expected))
        assert not np.signbit(out[out == 0]).any()
        assert t.inverse_transform(frame(out.astype("float32")))["x"].equals(out)

    @pytest.mark.parametrize(
        ("fitted", "generated", "expected"),
        [
            # a float artefact in one row of 300 does not give the column sixteen decimals
            (list(np.arange(300) / 1000 + 0.00001) + [-0.0454699999999999],
             [0.1234567, -0.04547], [0.12346, -0.04547]),
            # a sparse column: 0 in 99.5 % of rows, cents in the rest
            ([0.0] * 995 + [12.25, 3.5, 7.01, 8.99, 1.13], [12.3456, 0.004], [12.35, 0.0]),
            # a value of many decimals held by many rows keeps them for the others too
            ([3.14159265] * 50 + list(np.arange(50) / 100), [0.123456789], [0.12345679]),
            # a stray in 3 % of the rows is no stray
            ([0.1] * 97 + [0.123] * 3, [0.45678], [0.457]),
            # one stray among few distinct values, in one row of 201
            (list(np.arange(200) % 20 / 10) + [0.30000000000000004], [0.7777], [0.8]),
        ],
        ids=["one-artefact", "sparse-cents", "common-long-value", "three-percent", "few-values"],
    )
    def test_decimals_are_those_of_all_but_rare_strays(self, fitted, generated, expected):
        t = DTypeTransformer("x", "float64").fit(frame(fitted))
        out = t.inverse_transform(frame(generated))["x"]
        np.testing.assert_array_equal(out.to_numpy(), np.asarray(expected))

    @pytest.mark.parametrize(
        ("fitted", "dtype"),
        [
            ([1.6094379124, 0.6931471806, 2.302585093, 1.0986122887], None),  # ten decimals
            ([1 / 3, 2 / 7, 1e-3 / 7, 12345.678901234567], None),  # more than can be rounded to
            (["1.6094379124", "0.6931471806", "2.3025850930", "1.0986122887"], "object"),
        ],
        ids=["ten-decimals", "unrounded", "texts"],
    )
    def test_float32_neighbours_of_fitted_values_come_back_as_them(self, fitted, dtype):
        df = frame(fitted, dtype)
        t = pickle.loads(pickle.dumps(DTypeTransformer("x", "float64").fit(df)))
        real = pd.to_numeric(df["x"]).to_numpy()
        # up to 8 float32 steps either side, as the scalers' float32 arithmetic gives them
        near = [np.float32(v) for v in real]
        for _ in range(8):
            near = [np.nextafter(v, np.float32(np.inf * (-1) ** i)) for i, v in enumerate(near)]
        generated = np.r_[np.float32(real), near, np.float32(real) * np.float32(1.001)]
        out = pd.to_numeric(t.inverse_transform(frame(generated))["x"]).to_numpy()
        m = len(real)
        np.testing.assert_array_equal(out[: 2 * m], np.r_[real, real])
        # a value further off is a new value, not a real one
        assert not np.isin(out[2 * m:], real).any()
        if dtype == "object":
            assert t.inverse_transform(frame(near))["x"].tolist() == fitted

    @pytest.mark.parametrize("steps", [1, 3, 8])
    def test_a_draw_between_close_real_values_is_no_real_value(self, steps):
        """Coordinates written to six decimals lie a few float32 steps apart at 42 (a step is
        3.8e-6 there): a draw steps off a real value's float32 is a value of its own, where
        real values far apart take a draw as many steps off for one of them (above)."""
        real = np.round(42.05 + np.arange(200) * 9e-6, 6)
        t = DTypeTransformer("x", "float64").fit(frame(real))
        f = np.float32(real[100])
        off = f
        for _ in range(steps):
            off = np.nextafter(off, np.float32(np.inf))
        out = t.inverse_transform(frame(np.array([f, off], dtype="float32")))["x"].to_numpy()
        assert out[0] == real[100]
        assert not np.isclose(out[1], real, rtol=0, atol=1e-9).any()
        # the shortest decimal naming the float32, within the column's six decimals
        assert out[1] == round(float(str(off)), 6)

    def test_no_draw_snaps_onto_a_real_value_float32_holds_as_0_or_a_denormal(self):
        """float32 holds many such values alike: a 0 (what the quantile floor gives) or a
        denormal drawn there is none of them, and snapping gave the column's smallest."""
        real = np.r_[3e-60, 2e-50, 8e-46, 2.2e-45, 1e-3, 0.5, 0.75]
        t = DTypeTransformer("x", "float64").fit(frame(real))
        drawn = np.array([0.0, np.float32(2.2e-45), 1e-3, np.float32(0.5)], dtype="float32")
        out = t.inverse_transform(frame(drawn))["x"].to_numpy()
        assert out[0] == 0.0 and out[1] != 2.2e-45
        np.testing.assert_array_equal(out[2:], [1e-3, 0.5])  # ordinary ones still snap back

    @pytest.mark.parametrize(
        "stored",
        [np.array([2.0, 1.0]), np.array([[1.0, 2.0]]), np.array([1.0, np.nan]), np.array([])],
        ids=["unsorted", "two-dimensional", "missing", "empty"],
    )
    def test_stored_values_that_fit_does_not_make_snap_nothing(self, stored):
        t = DTypeTransformer("x", "float64").fit(frame([1.0 / 3, 2.0 / 3]))
        t._fitted_values = stored
        out = t.inverse_transform(frame(np.float32([1 / 3, 2 / 3])))["x"]
        assert out.tolist() == [0.33333334, 0.6666667]

    @pytest.mark.parametrize(
        ("fitted", "dtype", "working", "generated", "expected"),
        [
            (["1", "2", "4", None], "object", "int64", [1.0, 3.4, np.nan], ["1", "3", None]),
            # codes of one width keep it, leading zeros included
            (["10001", "94105"], "object", "int64", [501.0, 94105.0], ["00501", "94105"]),
            (["02134", "00501"], "object", "int64", [2134.0], ["02134"]),
            (["7", "12", "-3"], "object", "int64", [5.0, -2.0], ["5", "-2"]),
            (["1.50", "2.25"], "string", "float64", [1.5, 2.2, np.nan], ["1.50", "2.20", None]),
            (["1", "2"], "string", "int64", [2.0], ["2"]),
            # trailing zeros only where the texts wrote them
            (["1.5", "2.25", "3"], "object", "float64", [1.5, 2.2, 3.0, 2.25, 10.0],
             ["1.5", "2.2", "3", "2.25", "10"]),
            (["3.0", "1.25", "0.5"], "object", "float64", [3.0, 1.5, 2.25], ["3.0", "1.5", "2.25"]),
            (["1", "2.5", "3.125"], "object", "float64", [2.25, 2.0, 2.5], ["2.25", "2", "2.5"]),
            # every text writes two decimals, though no number needs them
            (["6.30", "8.90", "11.60"], "object", "float64", [11.1, 7.0, -0.04, np.nan],
             ["11.10", "7.00", "0.00", None]),
            (["2.00", "7.00", "4.00"], "object", "int64", [2.4, 11.0], ["2.00", "11.00"]),
            # each number the texts held in the form they gave it, whatever its need's others
            (["12.10", "31.12", "1.5", "3.25"], "object", "float64", [1.5, 12.1, 31.12, 1.5],
             ["1.5", "12.10", "31.12", "1.5"]),
            (["2", "3.0", "3.0"], "object", "float64", [2.0, 2.0, 3.0, 2.0],
             ["2", "2", "3.0", "2"]),
        ],
        ids=["labels", "one-width", "zero-padded", "signed", "decimals", "string-dtype",
             "trimmed-decimals", "one-decimal-at-least", "a-need-no-text-had",
             "two-decimals-all", "whole-with-two-decimals", "held-values-padded-apart",
             "held-whole-bare-apart"],
    )
    def test_numbers_written_as_text_come_back_as_text_of_that_form(
        self, fitted, dtype, working, generated, expected
    ):
        df = frame(fitted, dtype)
        t = pickle.loads(pickle.dumps(DTypeTransformer("x", working).fit(df)))
        assert t.orig_dtype == dtype
        assert pd.api.types.is_numeric_dtype(t.transform(df.copy())["x"])
        out = t.inverse_transform(frame(np.asarray(generated, dtype="float32")))["x"]
        assert out.dtype == dtype
        assert [None if pd.isna(v) else v for v in out] == expected

    def test_mixed_forms_come_back_in_the_shares_the_texts_wrote_each_number(self):
        # a third of the 3s written "3.0", no 2; a quarter of the whole numbers; halves "3.50"
        texts = ["3"] * 40 + ["3.0"] * 20 + ["3.50"] * 20 + ["1.25"] * 20 + ["2"] * 20
        t = DTypeTransformer("x", "float64").fit(frame(texts, "object"))
        t = pickle.loads(pickle.dumps(t))
        rng = np.random.default_rng(0)
        generated = rng.choice([3.0, 2.0, 3.5, 1.25, 4.0, 2.75], 3000)
        out = pd.Series(t.inverse_transform(frame(np.float32(generated)))["x"])
        padded = out.str.fullmatch(r"\d\.0")
        assert padded[generated == 3.0].mean() == pytest.approx(1 / 3, abs=0.02)
        assert padded[generated == 4.0].mean() == pytest.approx(0.25, abs=0.02)
        assert set(out[generated == 2.0]) == {"2"}
        assert set(out[generated == 4.0].str.replace(r"\.0$", "", regex=True)) == {"4"}
        assert set(out[generated == 3.5]) == {"3.50"}
        assert set(out[generated == 2.75]) == {"2.75"}

    @pytest.mark.parametrize(
        ("field", "value", "message"),
        [
            ("_decimal_forms", ((1, 0, 3),), "has the _decimal_forms ((1, 0, 3),), not None or a "
                                             "tuple of (needed, written, texts) triples"),
            ("_decimal_forms", ((0, 16, 3),), "has the _decimal_forms ((0, 16, 3),), not None"),
            ("_decimal_forms", [(0, 1, 3)], "has the _decimal_forms [(0, 1, 3)], not None"),
            ("_decimal_forms", (), "has the _decimal_forms (), not None"),
            ("_value_forms", np.array([[1, 121, 0, 4]]), "has the _value_forms "
                                                         "array([[  1, 121,   0,   4]]), not None "
                                                         "or an int64 array of (needed, digits, "
                                                         "written, texts) rows"),
            ("_value_forms", np.array([[1, 15, 1, 4], [1, 15, 1, 2]]), "has the _value_forms "
                                                                       "array([[ 1, 15,  1,  4],"),
            ("_value_forms", np.array([[1.0, 15.0, 1.0, 4.0]]), "has the _value_forms array([["),
            ("_value_forms", ((1, 15, 1, 4),), "has the _value_forms ((1, 15, 1, 4),), not None"),
            ("_decimals", 398, "has the _decimals 398, not None or a whole number from 0 to 15"),
            ("_decimals", 2.0, "has the _decimals 2.0, not None"),
            ("_decimals", "2", "has the _decimals '2', not None"),
            ("_least_decimals", 3, "has the _least_decimals 3, not None or a whole number from "
                                   "0 to 2"),
            ("_text_width", 2 * 10**9, "has the _text_width 2000000000, not None or a whole "
                                       "number from 1 to 40"),
            ("_fitted_values", "1.5", "has the _fitted_values '1.5', not None or an ascending"),
            ("_fitted_values", np.array([2.0, 1.0]), "has the _fitted_values array([2., 1.]), "
                                                     "not None or an ascending float64 array"),
            ("_fitted_values", np.array([1.0, np.inf]), "has the _fitted_values array([ 1., inf]), "
                                                        "not None or an ascending float64 array"),
            ("orig_dtype", "foo", "has the orig_dtype 'foo', not None or a dtype name pandas"),
            ("orig_dtype", "datetime64[ns]", "has the orig_dtype 'datetime64[ns]', not a dtype "
                                             "numbers are restored to"),
            ("orig_dtype", 3, "has the orig_dtype 3, not None or a text"),
            ("_resolution", "fortnight", "has the _resolution 'fortnight', not None or a step"),
            ("_span", 10**30, "has the _span 1000000000000000000000000000000, not None"),
        ],
        ids=["forms-need-past-written", "forms-past-decimals", "forms-list", "forms-empty",
             "value-forms-need-past-written", "value-forms-twice", "value-forms-floats",
             "value-forms-tuple",
             "decimals-past-a-double", "decimals-float", "decimals-text", "least-past-decimals",
             "width-of-two-billion", "values-text", "values-unsorted", "values-infinite",
             "orig-unknown", "orig-date-of-numbers", "orig-int", "resolution", "span"],
    )
    def test_a_stored_state_fit_cannot_make_is_refused(self, field, value, message):
        from quillane.common.gostrand import BinaryDeserializeException

        t = DTypeTransformer("x", "float64").fit(frame(["1.5", "2.25", "3"], "object"))
        data = pickle.dumps(t)
        assert pickle.loads(data).__dict__.keys() == t.__dict__.keys()
        setattr(t, field, value)
        with pytest.raises(BinaryDeserializeException) as e:
            pickle.loads(pickle.dumps(t))
        text = str(e.value.args[0])
        assert text.startswith("The stored data-type transformer of 'x' " + message)
        assert text.endswith(".") and "\n" not in text

    @pytest.mark.parametrize(
        "values",
        [pd.to_datetime(["2020-01-01", "2021-03-04"]), pd.to_timedelta([3, 400], unit="D")],
        ids=["dates", "durations"],
    )
    @pytest.mark.parametrize("old_file", [False, True], ids=["now", "before-the-flag"])
    def test_a_numeric_meta_over_times_is_stored_and_read_back(self, values, old_file):
        df = frame(values)
        fitted = DTypeTransformer("x", "int64").fit(df)
        if old_file:
            del fitted._times_as_numbers
        t = pickle.loads(pickle.dumps(fitted))
        assert t.orig_dtype == str(values.dtype)
        pd.testing.assert_frame_equal(t.inverse_transform(t.transform(df.copy())), df)

    def test_decimals_past_the_text_buffer_give_the_shortest_form(self):
        """A live transformer is not checked as a stored one: its texts never hold bytes of a
        conversion that did not fit."""
        t = DTypeTransformer("x", "float64").fit(frame(["1.50", "2.25"], "object"))
        t._decimals = 500
        out = t.inverse_transform(frame(np.float32([1.5, 2.2])))["x"]
        assert out.tolist() == ["1.5", "2.2"]

    def test_transformers_stored_before_the_forms_write_as_they_did(self):
        t = DTypeTransformer("x", "float64").fit(frame(["6.30", "8.90", "11.60"], "object"))
        del t._decimal_forms
        out = pickle.loads(pickle.dumps(t)).inverse_transform(frame(np.float32([11.1, 7.0])))
        assert out["x"].tolist() == ["11.1", "7.0"]

    def test_transformers_stored_before_the_value_forms_draw_by_need(self):
        t = DTypeTransformer("x", "float64").fit(frame(["2", "3.0", "3.0"], "object"))
        del t._value_forms
        out = pickle.loads(pickle.dumps(t)).inverse_transform(frame(np.float32([2.0] * 6)))
        assert set(out["x"]) == {"2", "2.0"}

    def test_decimals_travel_with_the_transformer_and_old_ones_round_nothing(self):
        t = DTypeTransformer("x", "float64").fit(frame([0.5, 1.25]))
        restored = pickle.loads(pickle.dumps(t))
        assert restored.inverse_transform(frame([0.1234]))["x"][0] == 0.12
        del restored._decimals
        assert restored.inverse_transform(frame([0.1234]))["x"][0] == 0.1234

    def test_dates_are_restored_as_text_in_the_date_format(self):
        df = frame(["02/01/2020", None])
        t = DTypeTransformer("x", "datetime64[ns]", date_format="%d/%m/%Y").fit(df)
        t.transform(df)
        assert df["x"][0] == pd.Timestamp("2020-01-02")
        t.inverse_transform(df)
        assert df["x"].dtype == "string" and df["x"][0] == "02/01/2020" and df["x"].isna()[1]

    def test_datetime_restore_reads_text_with_the_format_under_another_working_dtype(self):
        df = frame(["02/01/2020", "bad"], "object")
        t = DTypeTransformer("x", "string", orig_dtype="datetime64[ns]", date_format="%d/%m/%Y")
        t.inverse_transform(df)
        assert df["x"].tolist()[0] == pd.Timestamp("2020-01-02") and df["x"].isna()[1]

    def test_durations_snap_back_onto_their_fitted_step(self):
        df = frame(pd.to_timedelta([0, 90, 3 * 365 * 1440], unit="min"))
        t = DTypeTransformer("x", "timedelta64[ns]").fit(df)
        numbers = t.transform(df.copy())["x"]
        # a float32 round trip of the nanoseconds: about ten seconds off over three years
        noisy = frame(numbers.astype("float32").astype("float64") + [0, 4e9, -5e9])
        pd.testing.assert_frame_equal(t.inverse_transform(noisy), df)
        between = frame(numbers + [0, 30e9, 0])  # half a minute off: a generated value
        assert t.inverse_transform(between)["x"][1] == pd.Timedelta(minutes=90)

    @pytest.mark.parametrize(
        ("fitted", "step"),
        [
            (pd.to_timedelta(np.arange(1, 3000, 37), unit="D"), "D"),
            (pd.to_timedelta(np.arange(0, 2000, 13) * 15, unit="min"), "15min"),
            (pd.to_timedelta([5, 61, 7 * 1440 + 3], unit="min"), "min"),
            # no step: values keep what the engine gave
            (pd.to_timedelta([1, 2.5e9 + 1, 7e12 + 3], unit="ns"), None),
        ],
        ids=["whole-days", "quarter-hours", "minutes", "nanoseconds"],
    )
    def test_generated_durations_lie_on_the_step_every_real_one_lies_on(self, fitted, step):
        t = DTypeTransformer("x", "timedelta64[ns]").fit(frame(fitted))
        assert t._resolution == step
        rng = np.random.default_rng(0)
        hi = float(fitted.max().value)
        drawn = frame(np.r_[rng.uniform(0, hi, 200), np.nan])
        out = t.inverse_transform(drawn.copy())["x"]
        assert out.isna().tolist() == [False] * 200 + [True]
        present = out.dropna()
        if step is None:
            assert (present.astype("int64") == drawn["x"][:200].astype("int64")).mean() > 0.9
        else:
            assert (present.dt.floor(step) == present).all()
            # the step a drawn value falls in
            assert (abs(present - pd.to_timedelta(drawn["x"][:200])) <
                    pd.Timedelta(step if step[0].isdigit() else "1" + step)).all()

    def test_duration_text_restore(self):
        df = frame([1e9, np.nan])
        t = DTypeTransformer("x", "timedelta64[ns]", orig_dtype="string")
        t.inverse_transform(df)
        assert df["x"].dtype == "string" and df["x"][0] == "0 days 00:00:01"

    @pytest.mark.parametrize(
        ("meta", "dtype", "date_format"),
        [
            (String("x"), "string", None),
            (Integer("x"), "int64", None),
            (Float("x"), "float64", None),
            (TimeDeltaDay("x"), "timedelta64[D]", None),
            (DateTime("x", date_format="%d/%m/%Y"), "datetime64[ns]", "%d/%m/%Y"),
        ],
        ids=["text", "int", "float", "days", "date"],
    )
    def test_from_meta(self, meta, dtype, date_format):
        t = DTypeTransformer.from_meta(meta)
        assert type(t) is DTypeTransformer and not t.is_fitted()
        assert (t.name, t.dtype, t.orig_dtype, t.date_format) == ("x", dtype, None, date_format)
        assert repr(t) == f"DTypeTransformer(name=x, dtype={dtype})"

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"name": 1, "dtype": "int64"}, "name", "str", "int"),
            ({"name": "x", "dtype": None}, "dtype", "str", "NoneType"),
            ({"name": "x", "dtype": "int64", "orig_dtype": np.dtype("int64")}, "orig_dtype",
             "str", "numpy.dtypes.Int64DType"),
            ({"name": "x", "dtype": "int64", "date_format": b"%Y"}, "date_format", "str",
             "bytes"),
        ],
        ids=["name", "dtype", "orig_dtype", "date_format"],
    )
    def test_argument_types(self, incorrect_type, kwargs, arg, expected, got):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            DTypeTransformer(**kwargs)

    def test_missing_column_raises_the_frames_key_error(self):
        with pytest.raises(KeyError, match="'y'"):
            DTypeTransformer("y", "int64").transform(frame([1]))


def assert_frame_equal_after_pickle(t, df, original):
    restored = pickle.loads(pickle.dumps(t))
    assert type(restored) is DTypeTransformer and vars(restored) == vars(t)
    out = restored.inverse_transform(t.transform(df))
    pd.testing.assert_frame_equal(out, original)


class TestCheckDtype:
    @pytest.mark.parametrize(
        ("values", "dtype", "expected"),
        [
            ([1, None, 2], "object", True),
            ([1, "a", 2], "object", False),
            ([None, np.nan, pd.NaT, pd.NA], "object", False),
            ([], "object", False),
            ([1, 2], "int64", True),
        ],
        ids=["present", "refused", "all-missing", "empty", "int"],
    )
    def test_check_dtype(self, values, dtype, expected):
        assert check_dtype(pd.Series(values, dtype=dtype), lambda v: isinstance(v, int)) is expected

    def test_walk_stops_at_first_refusal(self):
        seen = []

        def func(v):
            seen.append(v)
            return v != "b"

        assert check_dtype(pd.Series(["a", None, "b", "c"]), func) is False
        assert seen == ["a", "b"]

    def test_errors_of_func_pass_through(self):
        def func(v):
            raise ValueError("boom")

        with pytest.raises(ValueError, match=re.escape("boom")):
            check_dtype(pd.Series([1]), func)

// quillane.transformer.child.date: the date column transformers: dates to day counts, business
// dates to business-day counts, calendar-part columns, and the chain that joins them with a
// scaler.
#include <quillane/quillane.hpp>
#include <quillane/time_grid.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {
// Dates become numbers measured from a start date and come back by the reverse arithmetic, with
// the format, start date, unit and hours held as attributes on the Python objects. A chain runs an
// optional step that adds encoded calendar parts, then a day or business-day counter, then a
// scaler, and its inverse ends by writing the dates as text. Fit fills in a format or start date
// left at None, so it comes before the conversions that need them. The business variant inherits
// fit from the plain one and brings its own conversions, whose loops work on raw int64 values with
// the GIL released.
QN_NAME(k_unit, "unit")
QN_NAME(k_start_date, "start_date")
QN_NAME(k_resolution, "_resolution")
QN_NAME(k_span, "_span")
QN_NAME(k_abs, "abs")
QN_NAME(k_floor, "floor")
QN_NAME(k_total_seconds, "total_seconds")
QN_NAME(k_weekday, "weekday")
QN_NAME(k_date, "date")
QN_NAME(k_view, "view")
QN_NAME(k_split_datetime, "split_datetime")
QN_NAME(k_continuous_only_dates, "continuous_only_dates")
QN_NAME(k_DateCategoricalTransformer, "DateCategoricalTransformer")
QN_NAME(k_DateToNumericTransformer, "DateToNumericTransformer")
QN_NAME(k_BusDateToNumericTransformer, "BusDateToNumericTransformer")

PyObject *g_module = nullptr; // this module: the chain builds its children from its classes

// The class is looked up by name at each call, so g_module must already be set; the module's
// initialisation does that first.
py::object module_attr(const qn::Name &n) { return qn::getattr(py::handle(g_module), n); }

// NumPy stores a missing date-time as the smallest int64, so this value can never stand for a real
// date in the loops below.
constexpr std::int64_t k_nat = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t k_ns_per_second = 1000000000;
constexpr std::int64_t k_ns_per_day = 86400 * k_ns_per_second;
// Tested in bus_inverse on the day count before it is cast to an integer.
constexpr double k_business_days_bound = 1e9;
// This order fixes the order of the part encoders and of out_columns. The suffixes must match
// those written out in split_datetime, or parts_transform would ask its frame for a column that is
// not there.
constexpr const char *k_suffixes[] = {"_hour", "_dow", "_day", "_month"};

py::handle type_of(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())); }

// The frame is indexed by the stored name, so a missing column raises pandas' own error.
py::object column_of(py::handle self, py::handle df) {
    return qn::get_item(df, qn::getattr(self, k_name()));
}

void set_item(py::handle df, py::handle key, py::handle value) {
    if (PyObject_SetItem(df.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

void set_column(py::handle self, py::handle df, py::handle value) {
    set_item(df, qn::getattr(self, k_name()), value);
}

// The dtype kind is "M" for date-times with or without a time zone; durations have a lower-case
// "m" and do not count.
bool holds_datetimes(py::handle sr) {
    py::object kind = qn::getattr(qn::getattr(sr, k_dtype()), k_kind());
    return PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "M") == 0;
}

// A column that is not yet of a datetime dtype is read with the stored format; text that does
// not match becomes NaT.
py::object parsed_dates(py::handle self, py::object sr) {
    // Columns that already hold dates skip the format, so it may still be None for them.
    if (holds_datetimes(sr)) {
        return sr;
    }
    return qn::imports().pandas.to_datetime()(sr, "format"_a = qn::getattr(self, k_date_format()),
                                              "errors"_a = "coerce");
}

// None is passed on rather than turned into a missing timestamp, because None is what tells
// date_fit to learn the start from the column.
py::object start_from_meta(py::handle meta) {
    py::object earliest = qn::getattr(meta, k_min());
    if (earliest.is_none()) {
        return py::none();
    }
    // item() unwraps a numpy scalar into a plain Python value; for nanosecond resolution that is
    // an integer, which Timestamp reads as nanoseconds.
    return qn::imports().pandas.Timestamp()(qn::getattr(earliest, k_item())());
}

// A meta without the attribute counts as one without a format. Only AttributeError is treated so;
// any other error raised while reading the attribute goes on to the caller.
py::object date_format_of(py::handle meta) {
    PyObject *r = PyObject_GetAttr(meta.ptr(), k_date_format().s);
    if (r == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        // The pending error must be cleared before returning normally, or the next Python call
        // would trip over it.
        PyErr_Clear();
        return py::none();
    }
    // PyObject_GetAttr hands over a new reference, so it is taken as is and not counted again.
    return py::reinterpret_steal<py::object>(r);
}

py::object part_name(py::handle name, const char *suffix) {
    return qn::binary(PyNumber_Add, name, py::str(suffix));
}

// The single source of the part column names, used for the encoders, for adding and dropping the
// columns and for out_columns.
py::list part_names(py::handle name) {
    py::list out;
    for (const char *s : k_suffixes) {
        out.append(part_name(name, s));
    }
    return out;
}

// ============================================================== dates to numbers

py::object require_start(py::handle self) {
    py::object start = qn::getattr(self, k_start_date());
    // None means that no start was given to the constructor and that fit has not yet learnt one. A
    // missing timestamp is not None and passes this test.
    if (start.is_none()) {
        qn::raise(qn::imports().kit.TransformerNotFitError(),
                  qn::text(py::repr(self)) + " has not been fit.");
    }
    return start;
}

// The steps depend on each other: the format is needed to parse, the parsed dates give the start,
// and the span is measured from that start.
py::object date_fit(qn::Defining cls, py::handle self, py::object df) {
    py::object sr = column_of(self, df);
    // Only an unset format is learnt, so one given to the constructor, or learnt by an earlier
    // fit, stays.
    if (qn::getattr(self, k_date_format()).is_none()) {
        qn::setattr(self, k_date_format(), qn::imports().kit.get_date_format()(sr));
    }
    sr = parsed_dates(self, sr);
    if (qn::getattr(self, k_start_date()).is_none()) {
        // pandas' min skips missing dates; a column without a single date gives NaT, which is
        // stored and later recognised by is_missing_scalar.
        qn::setattr(self, k_start_date(), qn::getattr(sr, k_min())());
    }
    // The numbers travel through float32 scalers: the inverse snaps them back onto the fitted
    // grid of whole steps, within the float32 resolution of the fitted span.
    qn::setattr(self, k_resolution(), qn::time_grid::resolution(sr));
    qn::setattr(self, k_span(), qn::time_grid::span(sr, qn::getattr(self, k_start_date())));
    return qn::getattr(qn::super(cls, self), k_fit())(df);
}

// Missing dates, and text that fails to parse, are NaT here, and the arithmetic turns them into
// NaN.
py::object date_transform(py::handle self, py::handle df) {
    py::object sr = parsed_dates(self, column_of(self, df));
    py::object start = require_start(self);
    py::object offset = qn::binary(PyNumber_Subtract, sr, start);
    // The offset is written in the unit the inverse reads it in, so the two undo each other for
    // every unit; for days this is the seconds over 86400.
    py::object seconds = qn::getattr(qn::getattr(offset, k_dt()), k_total_seconds())();
    // The length of one unit in seconds is the divisor. For a value 2 days and 12 hours after the
    // start, the 216000 seconds give 2.5 in days (divisor 86400) and 60 in hours (divisor 3600).
    py::object unit_seconds =
        qn::getattr(qn::imports().pandas.Timedelta()(1, "unit"_a = qn::getattr(self, k_unit())),
                    k_total_seconds())();
    set_column(self, df, qn::binary(PyNumber_TrueDivide, seconds, unit_seconds));
    return qn::self_ref(df);
}

py::object date_inverse(py::handle self, py::handle df) {
    py::object start = require_start(self);
    // The offset must be read in the unit the transform divided by: 2.5 with unit days is 2 days
    // and 12 hours. NaN becomes NaT.
    py::object offsets = qn::imports().pandas.to_timedelta()(
        column_of(self, df), "unit"_a = qn::getattr(self, k_unit()));
    // The plain sum may miss the original date by a rounding error left by the scaler, which is
    // why it passes through the grid before it is stored.
    py::object dates = qn::binary(PyNumber_Add, offsets, start);
    // Transformers pickled before the grid was kept have none. Real values that are all whole
    // days give whole days also between the snapped ones: the day a generated time falls in, as
    // a day format would print it; so for every other step.
    dates = qn::time_grid::on_grid(dates, py::getattr(self, k_resolution(), py::none()),
                                   py::getattr(self, k_span(), py::none()));
    set_column(self, df, dates);
    return qn::self_ref(df);
}

// ============================================================== business dates

struct Window {
    // The hour at which the window opens, as a whole number.
    std::int64_t hours_min = 0;
    double length = 0;        // seconds in one working-hours window
    double start_seconds = 0; // the start date's whole seconds into the window
    py::object start_day;     // the business day counts start from (numpy datetime64[D])
};

// With hours 9 to 17 and a start at 10:30, length is 8 * 3600 = 28800 and start_seconds is 1 *
// 3600 + 30 * 60 = 5400. Both directions build their window here, so they measure from the same
// origin.
Window window_of(py::handle self, py::handle start) {
    Window w;
    w.hours_min = qn::getattr(self, k_hours_min()).cast<std::int64_t>();
    const auto hours_max = qn::getattr(self, k_hours_max()).cast<std::int64_t>();
    // Both conversions divide by this length; the constructor's check that hours_min is below
    // hours_max keeps it above zero.
    w.length = static_cast<double>((hours_max - w.hours_min) * 3600);
    py::object ts = qn::imports().pandas.Timestamp()(start);
    const auto hour = qn::getattr(ts, k_hour()).cast<std::int64_t>();
    const auto minute = qn::getattr(ts, k_minute()).cast<std::int64_t>();
    const auto second = qn::getattr(ts, k_second()).cast<std::int64_t>();
    // Negative when the start lies before the opening hour: 8:00 with a window from 9 gives -3600.
    // Anything below a whole second of the start is dropped.
    w.start_seconds = static_cast<double>((hour - w.hours_min) * 3600 + minute * 60 + second);
    // A start off a business day counts from the next one, in both directions, so that every
    // business day keeps its count and the inverse never has to roll.
    w.start_day =
        qn::imports().numpy.busday_offset()(qn::getattr(ts, k_date())(), 0, "roll"_a = "forward");
    return w;
}

// C++ division rounds towards zero, which would put moments before the epoch in the day after
// their own.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // The correction applies only to a remainder with unequal signs: -1 by 5 goes from 0 to -1,
    // while -10 by 5 stays -2.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Pure C++: splits each present date into its day and its position in the window relative to
// the start date's; absent dates are left out of `days`.
void split_business(const std::int64_t *ns, py::ssize_t n, const Window &w,
                    std::vector<std::int64_t> &days, std::vector<double> &fraction) {
    // days and fraction grow together and can end up shorter than n, so their entries match the
    // present dates in order and not the row numbers.
    for (py::ssize_t i = 0; i < n; ++i) {
        if (ns[i] == k_nat) {
            continue;
        }
        // Rounding down keeps the rest of the day between 0 and 86400 seconds: one second before
        // the epoch is day -1 and second 86399.
        const std::int64_t day = floor_div(ns[i], k_ns_per_day);
        const double seconds =
            static_cast<double>(ns[i] - day * k_ns_per_day) / static_cast<double>(k_ns_per_second);
        days.push_back(day);
        // With hours 9 to 17 and a start at 10:30, the time 14:30 gives (52200 - 32400 - 5400) /
        // 28800 = 0.5. A time of day earlier than the start's gives a negative number: 9:30 gives
        // -0.125.
        fraction.push_back((seconds - static_cast<double>(w.hours_min * 3600) - w.start_seconds) /
                           w.length);
    }
}

// The dtype decides how the same 64-bit integers are read: "M8[D]" makes them dates counted from
// the epoch, while "int64" leaves them as plain numbers of days to move by.
py::array day_array(const std::vector<std::int64_t> &values, const char *dtype) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), a.mutable_data());
    // view reinterprets the memory without converting the values, which works because both types
    // are 8 bytes wide.
    return qn::getattr(a, k_view())(dtype);
}

// Raised with no argument at all, as an exception class called without a message.
[[noreturn]] void raise_bare(py::handle exc_type) {
    // error_already_set picks up the pending Python error, so the error has to be set before the
    // throw.
    PyErr_SetNone(exc_type.ptr());
    throw py::error_already_set();
}

// Meant for single values only, as isna on a column gives a column, which has no single truth
// value.
bool is_missing_scalar(py::handle v) { return qn::truthy(qn::imports().pandas.isna()(v)); }

// The number is the business-day count plus the window fraction: the count comes from one
// vectorised numpy call, the fraction from split_business, and the two are joined row by row at
// the end.
py::object bus_transform(py::handle self, py::handle df) {
    py::object sr = parsed_dates(self, column_of(self, df));
    py::object start = qn::getattr(self, k_start_date());
    if (start.is_none()) {
        raise_bare(qn::imports().kit.TransformerNotFitError());
    }
    // Converting to nanoseconds first gives the integers the unit that k_ns_per_day assumes, and
    // missing dates then read as k_nat.
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> ns = qn::getattr(
        qn::getattr(sr, k_to_numpy())("dtype"_a = "datetime64[ns]"), k_view())("int64");
    const py::ssize_t n = ns.size();
    py::array_t<double> out(n);
    double *dst = out.mutable_data();
    if (is_missing_scalar(start)) { // fitted on a column without a single date
        std::fill(dst, dst + n, std::numeric_limits<double>::quiet_NaN());
        set_column(self, df, out);
        return qn::self_ref(df);
    }
    // Built before the GIL is released, since it reads Python attributes and calls pandas and
    // numpy.
    const Window w = window_of(self, start);
    std::vector<std::int64_t> days;
    std::vector<double> fraction;
    const std::int64_t *src = ns.data();
    {
        // split_business reads only the plain numbers of the window, never its Python member
        // start_day, so it can run without the GIL.
        py::gil_scoped_release nogil;
        days.reserve(static_cast<size_t>(n));
        fraction.reserve(static_cast<size_t>(n));
        split_business(src, n, w, days, fraction);
    }
    // The end day itself is not counted: from a Monday, that week's Thursday is 3 and the Friday
    // before is -1. Saturday and the Monday after it both give 5, so a weekend date comes back as
    // that Monday.
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> counts =
        qn::imports().numpy.busday_count()(w.start_day, day_array(days, "M8[D]"));
    const std::int64_t *count = counts.data();
    {
        py::gil_scoped_release nogil;
        size_t j = 0;
        for (py::ssize_t i = 0; i < n; ++i) {
            // A Thursday at 14:30, with a Monday 10:30 start and hours 9 to 17, becomes 3 + 0.5 =
            // 3.5.
            dst[i] = src[i] == k_nat ? std::numeric_limits<double>::quiet_NaN()
                                     : static_cast<double>(count[j]) + fraction[j];
            // j moves on only past a present date, which keeps it in step with the shortened count
            // and fraction; indexing them by i would run past their end once a date is missing.
            j += src[i] == k_nat ? 0 : 1;
        }
    }
    set_column(self, df, out);
    return qn::self_ref(df);
}

// Works in two passes around one numpy call: the first splits each number into a day count and
// seconds, the second joins the landed days with those seconds. The column is written only after
// both succeed.
py::object bus_inverse(py::handle self, py::handle df) {
    py::object start = qn::getattr(self, k_start_date());
    if (start.is_none()) {
        raise_bare(qn::imports().kit.TransformerNotFitError());
    }
    // Missing entries of any kind become NaN, so one finiteness test covers them in both passes.
    py::array_t<double, py::array::c_style | py::array::forcecast> x =
        qn::getattr(column_of(self, df), k_to_numpy())(
            "dtype"_a = "float64", "na_value"_a = qn::imports().numpy.module().attr("nan"));
    const py::ssize_t n = x.size();
    py::array_t<std::int64_t> out(n);
    std::int64_t *dst = out.mutable_data();
    const double *src = x.data();
    if (is_missing_scalar(start)) {
        // Without a start date no number can be placed, so the whole column becomes missing, the
        // counterpart of the NaN column bus_transform writes.
        std::fill(dst, dst + n, k_nat);
        set_column(self, df, qn::getattr(out, k_view())("M8[ns]"));
        return qn::self_ref(df);
    }
    const Window w = window_of(self, start);
    // The start's own position in the window, 5400 / 28800 = 0.1875 for a 10:30 start and hours 9
    // to 17. The transform took it off, so it is added back before the day is split from the time.
    const double min_fraction = w.start_seconds / w.length;
    std::vector<std::int64_t> days, seconds;
    py::ssize_t beyond = -1; // the first value whose day is outside any date
    {
        py::gil_scoped_release nogil;
        days.reserve(static_cast<size_t>(n));
        seconds.reserve(static_cast<size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) {
            // Infinite values are skipped together with NaN and end as missing dates. The second
            // pass must use the same test, or its index into days would drift.
            if (!std::isfinite(src[i])) {
                continue;
            }
            const double offset = src[i] + min_fraction;
            // Rounding down keeps the time part at or after the opening hour for negative numbers
            // too: -0.5 + 0.1875 = -0.3125 is day -1 with 0.6875 of the window left.
            const double day = std::floor(offset);
            // Far past the dates pandas holds (about 150,000 business days each way), yet small
            // enough that the cast and the business-day offset are defined.
            if (std::fabs(day) > k_business_days_bound) {
                beyond = i;
                // The loop stops with days and seconds incomplete, which is harmless because the
                // second pass is entered only while beyond is negative.
                break;
            }
            days.push_back(static_cast<std::int64_t>(day));
            // Fractions of a second are dropped, as a cast to second resolution does.
            seconds.push_back(static_cast<std::int64_t>(
                std::trunc((offset - day) * w.length + static_cast<double>(w.hours_min * 3600))));
        }
    }
    if (beyond < 0) {
        // No roll is given, so every count must start on a business day; window_of has already
        // moved start_day onto one.
        py::object landed =
            qn::imports().numpy.busday_offset()(w.start_day, day_array(days, "int64"));
        // The cast to day resolution fixes the unit, so that the integers behind the view are days
        // since the epoch.
        py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> landed_days =
            qn::getattr(landed.attr("astype")("M8[D]"), k_view())("int64");
        const std::int64_t *day = landed_days.data();
        // Declared after the numpy arrays of this block, so it is destroyed before them and the
        // GIL is held again when their references are dropped.
        py::gil_scoped_release nogil;
        size_t j = 0;
        // The first value out of range ends the loop, so the error names the earliest such row.
        for (py::ssize_t i = 0; i < n && beyond < 0; ++i) {
            if (!std::isfinite(src[i])) {
                dst[i] = k_nat;
                continue;
            }
            std::int64_t at = 0;
            // int64 nanoseconds reach a little short of 106752 days from the epoch, so that day
            // number already overflows. A sum equal to k_nat is refused as well, because it would
            // read as a missing date.
            if (__builtin_mul_overflow(day[j], k_ns_per_day, &at) ||
                __builtin_add_overflow(at, seconds[j] * k_ns_per_second, &at) || at == k_nat) {
                beyond = i;
            }
            dst[i] = at;
            // Reached only for finite values, in step with the entries the first pass pushed.
            ++j;
        }
    }
    // Raised before the column is set, so the frame keeps its numbers on failure. The GIL is held
    // again here, which building the message requires.
    if (beyond >= 0) {
        // As the plain date transformer, which cannot make such a date either.
        qn::raise(qn::imports().pandas.OutOfBoundsDatetime(),
                  qn::type_name(self) + " of column " +
                      qn::text(py::repr(qn::getattr(self, k_name()))) + " cannot turn " +
                      qn::text(py::float_(src[beyond])) +
                      " into a date: it lies outside the dates pandas can hold (" +
                      qn::text(qn::getattr(qn::imports().pandas.Timestamp(), k_min())) + " to " +
                      qn::text(qn::getattr(qn::imports().pandas.Timestamp(), k_max())) + ").");
    }
    set_column(self, df, qn::getattr(out, k_view())("M8[ns]"));
    return qn::self_ref(df);
}

// ============================================================== date parts

py::object split_datetime(py::handle self, py::object col) {
    // Unlike parsed_dates, this call gives no errors argument, so text that does not match the
    // format raises instead of becoming missing.
    if (!holds_datetimes(col)) {
        col = qn::imports().pandas.to_datetime()(col,
                                                 "format"_a = qn::getattr(self, k_date_format()));
    }
    // The part names are built from the column's own name, which must equal the transformer's name
    // for parts_transform to find them.
    py::object name = qn::getattr(col, k_name());
    py::object dt = qn::getattr(col, k_dt());
    py::dict parts;
    parts[part_name(name, "_hour")] = qn::getattr(dt, k_hour());
    // pandas numbers the weekdays from 0 for Monday to 6 for Sunday.
    parts[part_name(name, "_dow")] = qn::getattr(dt, k_weekday());
    parts[part_name(name, "_day")] = qn::getattr(dt, k_day());
    parts[part_name(name, "_month")] = qn::getattr(dt, k_month());
    // Keeping the index of the dates lets the parts be assigned back to the frame row by row.
    return qn::imports().pandas.module().attr("DataFrame")(parts, "index"_a =
                                                                      qn::getattr(col, k_index()));
}

// Only a temporary frame of parts is fitted on; the caller's frame gains no columns until
// transform.
py::object parts_fit(qn::Defining cls, py::handle self, py::object df) {
    py::object sr = column_of(self, df);
    if (qn::getattr(self, k_date_format()).is_none()) {
        qn::setattr(self, k_date_format(), qn::imports().kit.get_date_format()(sr));
    }
    // Called through the Python attribute, so a subclass that overrides split_datetime is
    // respected here and in parts_transform.
    py::object parts = qn::getattr(self, k_split_datetime())(sr);
    qn::getattr(qn::getattr(self, k_transformer_attr()), k_fit())(parts);
    return qn::getattr(qn::super(cls, self), k_fit())(parts);
}

py::object parts_transform(py::handle self, py::handle df) {
    py::object sr = column_of(self, df);
    if (!holds_datetimes(sr)) {
        // Parsed text is written back to the frame, so the next step of a chain finds dates, and
        // text that does not match is already missing when the parts are taken.
        set_column(self, df, parsed_dates(self, sr));
    }
    // The column is read again because the line above may have replaced it.
    py::object parts = qn::getattr(self, k_split_datetime())(column_of(self, df));
    for (py::handle key : part_names(qn::getattr(self, k_name()))) {
        // The raw parts must be in the frame before the encoders run, since these work on the
        // frame's columns by name and overwrite them with codes.
        set_item(df, key, qn::get_item(parts, key));
    }
    return qn::getattr(qn::getattr(self, k_transformer_attr()), k_transform())(df);
}

// ============================================================== chain

py::object build_chain(py::handle name, py::handle start_date, py::object config,
                       py::handle business_dates_only, py::handle hours_min, py::handle hours_max,
                       py::handle date_format) {
    // An absent config is replaced before any of its settings are read below.
    if (config.is_none()) {
        config = qn::imports()
                     .kit.DateTransformerConfig()(); // a fresh record per chain: none is shared
    }
    py::list children;
    // Without the parts step the numeric child comes first. Either way the first child has a
    // date_format, which chain_inverse depends on.
    if (!qn::truthy(qn::getattr(config, k_continuous_only_dates()))) {
        children.append(module_attr(k_DateCategoricalTransformer())("name"_a = name,
                                                                    "date_format"_a = date_format));
    }
    py::object unit = qn::getattr(config, k_unit());
    py::object numeric;
    // Both classes accept the same name, unit, start and format, so the choice affects only the
    // kind of day count and its hours.
    if (qn::truthy(business_dates_only)) {
        numeric = module_attr(k_BusDateToNumericTransformer())(
            "name"_a = name, "unit"_a = unit, "start_date"_a = start_date,
            "hours_min"_a = hours_min, "hours_max"_a = hours_max, "date_format"_a = date_format);
    } else {
        // The working hours given to the chain are not used for plain dates.
        numeric = module_attr(k_DateToNumericTransformer())(
            "name"_a = name, "unit"_a = unit, "start_date"_a = start_date,
            "date_format"_a = date_format);
    }
    py::object scaler;
    // Exactly one scaler is built, and it takes only its own part of the config.
    if (qn::truthy(qn::getattr(config, k_quantile()))) {
        scaler = qn::imports().kit.QuantileTransformer()(
            "name"_a = name, "config"_a = qn::getattr(config, k_quantile_config()));
    } else {
        scaler = qn::imports().kit.StandardScalerChild()(
            "name"_a = name, "config"_a = qn::getattr(config, k_scaler_config()));
    }
    // The numeric step has to come before the scaler, which works on the numbers it leaves in the
    // column under the same name.
    children.append(numeric);
    children.append(scaler);
    return std::move(children);
}

py::object chain_inverse(qn::Defining cls, py::handle self, py::handle df) {
    // The inherited inverse runs first and leaves dates in the column; only then can they be
    // written as text.
    py::object out = qn::getattr(qn::super(cls, self), k_inverse_transform())(df);
    // The first child has the format the text was read with, whether it was given or learnt in
    // fit.
    py::object first = qn::get_item(self, py::int_(0));
    py::object format = qn::getattr(first, k_date_format());
    py::object dates = qn::imports().pandas.to_datetime()(column_of(self, out));
    // Missing dates do not get a text; strftime leaves them missing.
    set_column(self, out, qn::getattr(qn::getattr(dates, k_dt()), k_strftime())(format));
    return out;
}

// The kind of meta decides the kind of chain: only a business-date meta passes on hours and asks
// for business days.
py::object chain_from_meta(py::handle cls, py::handle meta, py::handle config) {
    py::object start_date = start_from_meta(meta);
    py::object date_format = date_format_of(meta);
    py::object name = qn::getattr(meta, k_name());
    if (qn::is_instance(meta, qn::imports().kit.BusDateTime())) {
        py::object h0 = qn::getattr(meta, k_hours_min());
        py::object h1 = qn::getattr(meta, k_hours_max());
        // Hours that are None fall back to the whole day, 0 to 24. An opening hour of 0 is falsy
        // too but gives the same 0, while a closing hour of 0 becomes 24.
        return cls(name, "start_date"_a = start_date, "config"_a = config,
                   "business_dates_only"_a = true,
                   "hours_min"_a = qn::truthy(h0) ? h0 : py::object(py::int_(0)),
                   "hours_max"_a = qn::truthy(h1) ? h1 : py::object(py::int_(24)),
                   "date_format"_a = date_format);
    }
    return cls(name, "start_date"_a = start_date, "config"_a = config,
               "date_format"_a = date_format);
}

constexpr const char k_date_to_numeric_doc[] =
    "Turn a date column into a number: its distance from a start date in `unit` (days by\n"
    "default), and numbers back into dates.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column the transformer handles.\n"
    "unit : str, optional\n    The unit of the numbers, as pandas' `to_timedelta` names it.\n"
    "start_date : pandas.Timestamp, optional\n"
    "    The origin of the numbers; the column's earliest date seen by `fit` when None.\n"
    "date_format : str, optional\n"
    "    The format of the column's text values; inferred by `fit` when None.\n";

constexpr const char k_bus_doc[] =
    "Turn a column of business date-times into numbers: the business days (Monday to Friday)\n"
    "from the start date's day, plus the position in the daily working-hours window relative\n"
    "to the start date's, in windows. Missing values stay missing both ways.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column the transformer handles.\n"
    "unit : str, optional\n    Kept for the text form; the numbers are business days.\n"
    "start_date : pandas.Timestamp, optional\n    The origin of the count.\n"
    "hours_min, hours_max : int\n    The hours at which the working window opens and closes.\n"
    "date_format : str, optional\n    The format of the column's text values.\n";

constexpr const char k_parts_doc[] =
    "Add the hour, weekday, day and month of a date column as encoded part columns.\n\n"
    "The date column itself is left for the next step of the chain; the inverse only drops\n"
    "the part columns.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The date column.\n"
    "date_format : str, optional\n"
    "    The format of the column's text values; inferred by `fit` when None.\n";
} // namespace

// The order of the classes matters where one is the base of another: DateToNumericTransformer is
// built before the business variant. The chain finds its children by name only when one is
// constructed, so its place is free.
PYBIND11_MODULE(date, m) {
    // The extra reference is never given back, so the raw pointer in g_module stays valid for
    // every later lookup.
    g_module = m.inc_ref().ptr();
    m.doc() = "The transformers of date columns.";
    py::module_ typing = py::module_::import("typing");
    // The results of these lookups are dropped; a lookup that throws here stops the import rather
    // than a later fit.
    qn::imports().numpy.module();
    qn::imports().pandas.module();
    qn::imports().pandas.to_datetime();
    qn::imports().pandas.to_timedelta();
    qn::imports().pandas.Timedelta();
    qn::imports().pandas.Timestamp();
    qn::imports().pandas.isna();
    qn::imports().numpy.busday_count();
    qn::imports().numpy.busday_offset();
    qn::imports().kit.get_date_format();
    qn::imports().kit.BusDateTime();
    qn::imports().kit.TransformerNotFitError();
    qn::imports().kit.CategoricalTransformer();
    qn::imports().kit.QuantileTransformer();
    qn::imports().kit.StandardScalerChild();
    qn::imports().kit.DateTransformerConfig();
    py::object Transformer = py::module_::import("quillane.transformer.base").attr("Transformer");
    py::object Sequential =
        py::reinterpret_borrow<py::object>(qn::imports().kit.SequentialTransformer());

    py::object DateToNumeric =
        qn::ClassBuilder(m, "DateToNumericTransformer", py::make_tuple(Transformer))
            .doc(k_date_to_numeric_doc)
            .def("__init__",
                 {"self", "name: str", "unit: Optional[str]"_p = "days",
                  "start_date"_p = py::none(), "date_format: Optional[str]"_p = py::none()},
                 [](qn::Defining cls, py::handle self, py::object name, py::object unit,
                    py::object start_date, py::object date_format) {
                     // The argument checks come before any attribute is set, so a rejected call
                     // leaves no half-filled state.
                     qn::require_exact(name, &PyUnicode_Type, "name");
                     qn::require_exact(unit, &PyUnicode_Type, "unit", true);
                     qn::require_exact(date_format, &PyUnicode_Type, "date_format", true);
                     qn::getattr(qn::super(cls, self), k_dunder_init())(name);
                     qn::setattr(self, k_date_format(), date_format);
                     qn::setattr(self, k_unit(), unit);
                     // None here asks fit to take the earliest date of the column.
                     qn::setattr(self, k_start_date(), start_date);
                 })
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) {
                     return py::str("{}(name=\"{}\", date_format=\"{}\", unit=\"{}\", "
                                    "start_date={})")
                         .format(qn::getattr(type_of(self), k_dunder_name()),
                                 qn::getattr(self, k_name()), qn::getattr(self, k_date_format()),
                                 qn::getattr(self, k_unit()), qn::getattr(self, k_start_date()));
                 })
            .def("fit", {"self", "df: pd.DataFrame", "-> DateToNumericType"},
                 [](qn::Defining cls, py::handle self, py::object df) { return date_fit(cls, self, df); },
                 qn::doc("Learn the date format and the start date where they are unset.\n\n"
                         "Returns\n-------\nDateToNumericTransformer\n    The transformer "
                         "itself.\n"))
            .def(
                "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
                [](py::handle self, py::object df, py::kwargs) { return date_transform(self, df); },
                qn::doc("Replace the dates of the column by their distance from the start date, "
                        "in `unit`, and return `df`.\n"))
            .def(
                "inverse_transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"),
                                      "-> pd.DataFrame"},
                [](py::handle self, py::object df, py::kwargs) { return date_inverse(self, df); },
                qn::doc("Replace the numbers of the column by dates and return `df`.\n"))
            .def_classmethod(
                "from_meta", {"cls", "meta: Affine[np.datetime64]", "-> DateToNumericType"},
                [](py::handle cls, py::object meta) {
                    // cls is called with start_date and date_format as keywords, so a subclass
                    // that inherits this method must accept both; the business variant then gets
                    // its default hours.
                    return cls(qn::getattr(meta, k_name()), "start_date"_a = start_from_meta(meta),
                               "date_format"_a = date_format_of(meta));
                },
                qn::doc("A new, unfitted transformer from a date meta: its earliest date is the "
                        "start date.\n"))
            .finish();
    // The type variable is bound to the finished class, so it can only be made after the builder
    // has run.
    m.attr("DateToNumericType") =
        typing.attr("TypeVar")("DateToNumericType", "bound"_a = DateToNumeric);

    qn::ClassBuilder(m, "BusDateToNumericTransformer", py::make_tuple(DateToNumeric))
        .doc(k_bus_doc)
        .def("__init__",
             {"self", "name: str", "unit: Optional[str]"_p = "days", "start_date"_p = py::none(),
              "hours_min: int"_p = 0, "hours_max: int"_p = 24,
              "date_format: Optional[str]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object name, py::object unit,
                py::object start_date, py::object hours_min, py::object hours_max,
                py::object date_format) {
                 qn::require_exact(name, &PyUnicode_Type, "name");
                 qn::require_exact(unit, &PyUnicode_Type, "unit", true);
                 qn::require_exact(hours_min, &PyLong_Type, "hours_min");
                 qn::require_exact(hours_max, &PyLong_Type, "hours_max");
                 qn::require_exact(date_format, &PyUnicode_Type, "date_format", true);
                 // Equal hours are refused as well: 9 and 9 would give a window of length 0, by
                 // which both conversions divide.
                 if (!qn::compare(hours_min, hours_max, Py_LT)) {
                     // An empty window has no positions to count in.
                     qn::raise(PyExc_ValueError,
                               "The working-hours window of BusDateToNumericTransformer must "
                               "open before it closes (hours_min < hours_max). Got hours_min=" +
                                   qn::text(hours_min) + ", hours_max=" + qn::text(hours_max) +
                                   " instead.");
                 }
                 // The base constructor is not given the format and sets it to None, so the
                 // assignment of date_format further down has to come after this call.
                 qn::getattr(qn::super(cls, self), k_dunder_init())(
                     name, "unit"_a = unit, "start_date"_a = start_date);
                 qn::setattr(self, k_hours_min(), hours_min);
                 qn::setattr(self, k_hours_max(), hours_max);
                 qn::setattr(self, k_date_format(), date_format);
             })
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs) { return bus_transform(self, df); },
            qn::doc("Replace the date-times of the column by business-day numbers and return "
                    "`df`.\n"))
        .def(
            "inverse_transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"),
                                  "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs) { return bus_inverse(self, df); },
            qn::doc("Replace the business-day numbers of the column by date-times and return "
                    "`df`.\n"))
        .finish();

    qn::ClassBuilder(m, "DateCategoricalTransformer", py::make_tuple(Transformer))
        .doc(k_parts_doc)
        .def("__init__", {"self", "name: str", "date_format: Optional[str]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object name, py::object date_format) {
                 qn::require_exact(name, &PyUnicode_Type, "name");
                 qn::require_exact(date_format, &PyUnicode_Type, "date_format", true);
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                 qn::setattr(self, k_date_format(), date_format);
                 py::list encoders;
                 // One encoder per part column, each bound to its full name, such as d_hour for a
                 // column d.
                 for (py::handle part : part_names(name)) {
                     encoders.append(qn::imports().kit.CategoricalTransformer()(part));
                 }
                 // The four encoders are wrapped as one transformer, so fit and transform reach
                 // them all with a single call.
                 qn::setattr(self, k_transformer_attr(),
                             qn::imports().kit.SequentialTransformer()(
                                 "name"_a = "date", "transformers"_a = encoders));
             })
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 return py::str("{}(name=\"{}\", date_format=\"{}\")")
                     .format(qn::getattr(type_of(self), k_dunder_name()),
                             qn::getattr(self, k_name()), qn::getattr(self, k_date_format()));
             })
        .def("fit", {"self", "df: pd.DataFrame"},
             [](qn::Defining cls, py::handle self, py::object df) { return parts_fit(cls, self, df); },
             qn::doc("Learn the date format where it is unset and fit the part encoders.\n\n"
                     "Returns\n-------\nDateCategoricalTransformer\n    The transformer "
                     "itself.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs) { return parts_transform(self, df); },
            qn::doc("Parse the column if it is text, add its encoded part columns and return the "
                    "frame.\n"))
        .def(
            "inverse_transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"),
                                  "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs) {
                // The codes are dropped rather than decoded, as the date column itself carries the
                // date. Part columns already absent are passed over without an error.
                qn::getattr(df, k_drop())("columns"_a = part_names(qn::getattr(self, k_name())),
                                          "inplace"_a = true, "errors"_a = "ignore");
                return qn::self_ref(df);
            },
            qn::doc("Drop the part columns from `df` in place and return it.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: Affine"},
            [](py::handle cls, py::object meta) {
                return cls(qn::getattr(meta, k_name()), date_format_of(meta));
            },
            qn::doc("A new, unfitted transformer from a date meta.\n"))
        .def(
            "split_datetime", {"self", "col: pd.Series", "-> pd.DataFrame"},
            [](py::handle self, py::object col) { return split_datetime(self, col); },
            qn::doc("A frame of the hour, weekday, day and month of the dates in `col`, with its "
                    "index.\n"))
        .def_property(
            "out_columns",
            [](py::handle self) {
                // For a column named d this gives d, d_hour, d_dow, d_day and d_month. The list is
                // new on each access, so changing it does not affect the transformer.
                py::object name = qn::getattr(self, k_name());
                py::list out;
                out.append(name);
                for (py::handle part : part_names(name)) {
                    out.append(part);
                }
                return out;
            },
            nullptr, "The date column followed by its four part columns.")
        .finish();

    // Fit and transform are not defined here and come from the sequential base; this class only
    // assembles the children and adds the text step to the inverse.
    qn::ClassBuilder(m, "DateTransformer", py::make_tuple(Sequential))
        .def("__init__",
             {"self", "name: str", "start_date: Optional[pd.Timestamp]"_p = py::none(),
              "config: Optional[DateTransformerConfig]"_p = py::none(),
              "business_dates_only: bool"_p = false, "hours_min: int"_p = 0,
              "hours_max: int"_p = 24, "date_format: Optional[str]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object name, py::object start_date,
                py::object config, py::object business_dates_only, py::object hours_min,
                py::object hours_max, py::object date_format) {
                 qn::require_exact(name, &PyUnicode_Type, "name");
                 qn::require_exact(hours_min, &PyLong_Type, "hours_min");
                 qn::require_exact(hours_max, &PyLong_Type, "hours_max");
                 qn::require_exact(date_format, &PyUnicode_Type, "date_format", true);
                 // The children must exist before the base constructor runs, since they are handed
                 // to it.
                 py::object children = build_chain(name, start_date, std::move(config),
                                                   business_dates_only, hours_min, hours_max,
                                                   date_format);
                 qn::getattr(qn::super(cls, self), k_dunder_init())(
                     name, "transformers"_a = children);
             })
        .def(
            "inverse_transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"),
                                  "-> pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df, py::kwargs) {
                return chain_inverse(cls, self, df);
            },
            qn::doc("Undo the chain and write the column back as text in the date format of the "
                    "chain's first child.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: Affine[np.datetime64]",
                          "config: Optional[DateTransformerConfig]"_p = py::none()},
            [](py::handle cls, py::object meta, py::object config) {
                // The call goes through cls, so a subclass gets a chain of its own type.
                return chain_from_meta(cls, meta, config);
            },
            qn::doc("A new, unfitted chain from a date meta; a business-date meta gives business "
                    "dates within its working hours.\n"))
        .finish();
}

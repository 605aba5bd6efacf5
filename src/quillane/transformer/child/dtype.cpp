// quillane.transformer.child.dtype: DTypeTransformer, which casts a column between the dtype the
// user's frame had and the working dtype its meta prescribes, and the predicate check_dtype.
#include <quillane/quillane.hpp>
#include <quillane/decimals.hpp>
#include <quillane/numeric_text.hpp>
#include <quillane/stored.hpp>
#include <quillane/time_grid.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {
QN_NAME(k_orig_dtype, "orig_dtype")
QN_NAME(k_tz, "tz")
QN_NAME(k_infer_original_dtype, "infer_original_dtype")
QN_NAME(k_inverse_bool, "_inverse_bool")
QN_NAME(k_inverse_datetime, "_inverse_datetime")
QN_NAME(k_inverse_datetime_tz, "_inverse_datetime_tz")
QN_NAME(k_inverse_string, "_inverse_string")
QN_NAME(k_resolution, "_resolution")
QN_NAME(k_span, "_span")
QN_NAME(k_decimals, "_decimals")
QN_NAME(k_fitted_values, "_fitted_values")
QN_NAME(k_text_width, "_text_width")
QN_NAME(k_least_decimals, "_least_decimals")
QN_NAME(k_decimal_forms, "_decimal_forms")
QN_NAME(k_value_forms, "_value_forms")
QN_NAME(k_times_as_numbers, "_times_as_numbers")
QN_NAME(k_itemsize_attr, "itemsize")
QN_NAME(k_ndim_attr, "ndim")

PyObject *g_bool_table = nullptr;

py::handle type_of(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())); }

bool text_equals(py::handle o, const char *text) {
    return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), text) == 0;
}

py::object column_of(py::handle self, py::handle df) {
    return qn::get_item(df, qn::getattr(self, k_name()));
}

void set_column(py::handle self, py::handle df, py::handle value) {
    py::object key = qn::getattr(self, k_name());
    if (PyObject_SetItem(df.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

bool has_missing(py::handle sr) {
    return qn::truthy(qn::getattr(qn::getattr(sr, k_isna())(), k_any())());
}

py::object dtype_name(py::handle sr) {
    return qn::getattr(qn::getattr(sr, k_dtype()), k_name());
}

// "timedelta64[ns]", "timedelta64[ms]", ...: a duration dtype of any unit.
bool is_duration_name(py::handle name) {
    return PyUnicode_Check(name.ptr()) &&
           PyUnicode_Tailmatch(name.ptr(), py::str("timedelta64[").ptr(), 0, PY_SSIZE_T_MAX, -1) ==
               1;
}

bool is_text_dtype_name(py::handle name) {
    return text_equals(name, "object") || text_equals(name, "string");
}

py::object parse_dates(py::handle self, py::handle sr) {
    return qn::imports().pandas.to_datetime()(sr, "format"_a = qn::getattr(self, k_date_format()),
                                              "errors"_a = "coerce");
}

// Walks the values once: `test(v)` decides for each non-missing value, and the first refusal
// ends the walk. Missing follows pandas' notna, computed for the whole column up front.
template <class Test> bool every_present_value(py::handle sr, Test &&test) {
    py::array_t<bool, py::array::forcecast> present =
        qn::getattr(qn::getattr(sr, k_notna())(), k_to_numpy())("dtype"_a = "bool");
    py::array values = qn::getattr(sr, k_to_numpy())("dtype"_a = "object");
    const py::ssize_t n = present.size();
    const bool *mask = present.data();
    const char *base = static_cast<const char *>(values.data());
    const py::ssize_t stride = n > 0 ? values.strides(0) : 0;
    bool any_present = false;
    // Object buffers hold PyObject*: the GIL stays held.
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!mask[i]) {
            continue;
        }
        any_present = true;
        if (!test(*reinterpret_cast<PyObject *const *>(base + i * stride))) {
            return false;
        }
    }
    return any_present;
}

bool check_dtype(py::handle sr, py::handle func) {
    return every_present_value(sr, [&](PyObject *v) {
        return qn::truthy(qn::steal(PyObject_CallOneArg(func.ptr(), v)));
    });
}

bool all_instances_of(py::handle sr, py::handle cls) {
    return every_present_value(sr, [&](PyObject *v) {
        const int r = PyObject_IsInstance(v, cls.ptr());
        if (r < 0) {
            throw py::error_already_set();
        }
        return r == 1;
    });
}

bool is_numeric_name(py::handle dtype);

py::object infer_original_dtype(py::handle self, py::handle sr) {
    py::object dtype = qn::getattr(self, k_dtype());
    // Numbers written as text (codes, labels "1" to "4") are given back as text of that form, so
    // the column's dtype is kept whatever the working dtype.
    if (is_numeric_name(dtype) && all_instances_of(sr, py::handle(reinterpret_cast<PyObject *>(
                                                           &PyUnicode_Type)))) {
        return py::str("object");
    }
    if (text_equals(dtype, "int64")) {
        return py::str(has_missing(sr) ? "Int64" : "int64");
    }
    if (text_equals(dtype, "float64")) {
        return py::str("float64");
    }
    if (text_equals(dtype, "bool")) {
        return py::str(has_missing(sr) ? "boolean" : "bool");
    }
    if (all_instances_of(sr, qn::imports().std.timedelta())) {
        return py::str("timedelta64[ns]");
    }
    if (all_instances_of(sr, qn::imports().std.datetime())) {
        return py::str("datetime64[ns]");
    }
    return py::str("string");
}

// ------------------------------------------------------------------ decimals
// The kernels touch no Python object.

// Whether `values` can be searched: finite and strictly ascending, as fit stores them.
bool searchable(const double *values, py::ssize_t m) {
    for (py::ssize_t i = 0; i < m; ++i) {
        if (!std::isfinite(values[i]) || (i > 0 && !(values[i - 1] < values[i]))) {
            return false;
        }
    }
    return true;
}

// The fitted value nearest v when v lies within float32 rounding of it, else v. The engine and
// its scalers hold numbers as float32, whose rounding and arithmetic put a real value a few
// units in the last place off (-1.29617 comes back as -1.2961699 or -1.2961701): up to 8 units
// count where the fitted values lie far apart, but where they lie closer (coordinates a few
// float32 steps apart) a window that wide would take most draws between them for real ones,
// so there it shrinks to a sixteenth of their spacing, and at the least to the real value's
// own float32 rounding (the value rounded to float32 and back).
double snapped(double v, const double *values, py::ssize_t m) {
    const py::ssize_t at = std::lower_bound(values, values + m, v) - values;
    double nearest = v;
    double gap = INFINITY;
    for (py::ssize_t i : {at - 1, at}) {
        if (i >= 0 && i < m && std::fabs(values[i] - v) < gap) {
            gap = std::fabs(values[i] - v);
            nearest = values[i];
        }
    }
    if (!(std::fabs(nearest) <= std::numeric_limits<float>::max())) {
        return v; // no float32 holds it, nor a step of one
    }
    if (nearest != 0.0 && !(std::fabs(static_cast<float>(nearest)) >=
                            std::numeric_limits<float>::min())) {
        // float32 holds it as 0 or as a denormal, as it holds many real values there alike: a
        // number drawn there tells none of them, and snapping gave one of them, the column's
        // smallest, in place of every 0 the floor makes.
        return v;
    }
    // The spacing of the fitted values where v lies (beyond either end: that end's).
    const py::ssize_t lo = std::clamp<py::ssize_t>(at - 1, 0, std::max<py::ssize_t>(m - 2, 0));
    const double spacing = m > 1 ? values[lo + 1] - values[lo] : INFINITY;
    const float f = static_cast<float>(nearest);
    const double ulp = static_cast<double>(std::nextafter(std::fabs(f), INFINITY)) - std::fabs(f);
    // Counted from the float32 the real value entered the engine as.
    const bool near = std::fabs(v - static_cast<double>(f)) <= std::min(8 * ulp, spacing / 16);
    const bool rounded = std::fabs(v - nearest) <= std::fabs(static_cast<double>(f) - nearest);
    return near || rounded ? nearest : v;
}

// Every finite value written with at most `decimals` decimals (any number when negative). A
// value within float32 rounding of a fitted value (`values`, ascending; m = 0 for none) is
// first that value; another value that is a float32 is read as the shortest decimal that names
// that float32, so 1.7f gives 1.7, not 1.7000000476837158.
void tidy_decimals(const double *x, double *out, py::ssize_t n, int decimals, const double *values,
                   py::ssize_t m) {
    const double scale = decimals >= 0 ? std::pow(10.0, decimals) : 1.0;
    for (py::ssize_t i = 0; i < n; ++i) {
        double v = x[i];
        if (std::isfinite(v)) {
            const double real = m > 0 ? snapped(v, values, m) : v;
            const float f = static_cast<float>(v);
            if (real != v) {
                v = real;
            } else if (static_cast<double>(f) == v) {
                char buf[32];
                const auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
                std::from_chars(buf, end, v);
            }
            const double scaled = v * scale;
            // Past 2^53 a double holds no decimals to round away.
            if (decimals >= 0 && std::fabs(scaled) < 9007199254740992.0) {
                v = std::nearbyint(scaled) / scale + 0.0; // + 0.0: no "-0.0" from -0.4
            }
        }
        out[i] = v;
    }
}

// The text of one generated number in the form of the column's texts: a whole number for an
// integral column, zero-padded to `width` digits when every text had that many (width <= 0:
// none); else the number with `decimals` decimals, trailing zeros dropped down to `least`
// decimals (decimals < 0: its shortest form). A conversion that does not fit the buffer gives
// the shortest form, which always fits.
std::string number_text(double v, bool integral, int decimals, int least, int width) {
    char buf[400];
    if (integral && std::fabs(v) < 9.2e18) {
        const auto whole = static_cast<long long>(std::nearbyint(v));
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, whole);
        if (ec == std::errc()) {
            std::string out(buf, end);
            if (whole >= 0 && static_cast<int>(out.size()) < width) {
                out.insert(0, static_cast<size_t>(width) - out.size(), '0');
            }
            return out;
        }
    }
    if (decimals >= 0) {
        const auto [end, ec] =
            std::to_chars(buf, buf + sizeof buf, v + 0.0, std::chars_format::fixed, decimals);
        if (ec == std::errc()) {
            std::string out(buf, end);
            for (int k = decimals; k > std::max(least, 0) && out.back() == '0'; --k) {
                out.pop_back();
            }
            if (out.back() == '.') {
                out.pop_back();
            }
            return out;
        }
    }
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v + 0.0);
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

// Forms stored as (needed, written, texts) triples of the pairs some text holds; None when no
// text is a plain decimal.
py::object stored_forms(const qn::decimals::Forms &forms) {
    py::list out;
    for (int d = 0; d <= qn::decimals::k_max; ++d) {
        for (int w = d; w <= qn::decimals::k_max; ++w) {
            const size_t rows = forms.rows[static_cast<size_t>(d)][static_cast<size_t>(w)];
            if (rows > 0) {
                out.append(py::make_tuple(d, w, rows));
            }
        }
    }
    return out.empty() ? py::object(py::none()) : py::object(py::tuple(out));
}

// Which value the texts wrote how, where a need had several forms, as an int64 array of
// (needed, digits, written, texts) rows; None when no need had.
py::object stored_value_forms(const qn::decimals::Forms &forms) {
    if (forms.values.empty()) {
        return py::none();
    }
    const auto m = static_cast<py::ssize_t>(forms.values.size());
    py::array_t<std::int64_t> out({m, py::ssize_t{4}});
    std::int64_t *dst = out.mutable_data();
    for (const qn::decimals::ValueForm &v : forms.values) {
        *dst++ = v.needed;
        *dst++ = v.digits;
        *dst++ = v.written;
        *dst++ = static_cast<std::int64_t>(v.texts);
    }
    return out;
}

using Int64s = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// The forms a stored tuple of triples and array of values hold (checked when they were read
// back); transformers stored before the values were kept have none.
qn::decimals::Forms forms_of(py::handle stored, py::handle values) {
    qn::decimals::Forms forms;
    for (py::handle triple : stored) {
        const auto d = triple[py::int_(0)].cast<size_t>();
        const auto w = triple[py::int_(1)].cast<size_t>();
        forms.rows[d][w] = triple[py::int_(2)].cast<size_t>();
    }
    if (!values.is_none()) {
        Int64s rows = Int64s::ensure(values);
        if (!rows) {
            throw py::error_already_set();
        }
        const std::int64_t *v = rows.data();
        for (py::ssize_t i = 0; i + 4 <= rows.size(); i += 4) {
            forms.values.push_back({v[i + 1], static_cast<int>(v[i]), static_cast<int>(v[i + 2]),
                                    static_cast<size_t>(v[i + 3])});
        }
    }
    return forms;
}

// Codes wider than this are no codes a width is kept for.
constexpr int k_max_text_width = 40;

// The common number of digits of texts that are all plain digits; 0 when they differ or some
// text is not that.
int common_digit_width(const qn::numeric_text::TextCells &texts) {
    int width = -1;
    for (size_t i = 0; i < texts.text.size(); ++i) {
        const char *p = texts.text[i];
        if (p == nullptr) {
            continue; // a missing cell
        }
        const size_t n = texts.length[i];
        if (n == 0 || n > k_max_text_width ||
            !std::all_of(p, p + n, [](char c) { return c >= '0' && c <= '9'; })) {
            return 0;
        }
        if (width >= 0 && width != static_cast<int>(n)) {
            return 0;
        }
        width = static_cast<int>(n);
    }
    return std::max(width, 0);
}

// The fewest decimals any plain decimal text writes ("3" none, "1.5" one), so that generated
// texts drop no more trailing zeros than the texts did; -1 when no text is plain.
int least_text_decimals(const qn::numeric_text::TextCells &texts) {
    int least = -1;
    for (size_t i = 0; i < texts.text.size(); ++i) {
        if (texts.text[i] != nullptr) {
            const int k = qn::decimals::of_text(texts.text[i], texts.length[i]);
            if (k >= 0 && (least < 0 || k < least)) {
                least = k;
            }
        }
    }
    return least;
}

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

Doubles float_values(py::handle sr) {
    Doubles x = Doubles::ensure(
        qn::getattr(sr, k_to_numpy())("dtype"_a = "float64", "na_value"_a = NAN));
    if (!x) {
        throw py::error_already_set();
    }
    return x;
}

// What the inverse needs to give a float column its decimals: none for a column its meta
// calls integral, else the decimals its fitted values hold but for rare strays (None when they
// need too many to round to), and those values, distinct and ascending, for the snap back of
// generated numbers onto them (a whole-number column needs none: the rounding does it).
void fit_decimals(py::handle self, py::handle sr) {
    if (text_equals(qn::getattr(self, k_dtype()), "int64")) {
        qn::setattr(self, k_decimals(), py::int_(0));
        qn::setattr(self, k_fitted_values(), py::none());
        return;
    }
    Doubles x = float_values(qn::to_numeric_coerce(sr));
    const double *src = x.data();
    const auto n = static_cast<size_t>(x.size());
    std::vector<double> values;
    int k = 0;
    {
        py::gil_scoped_release nogil;
        values = qn::decimals::sorted_finite(src, n);
        k = qn::decimals::of_column(values);
        values.erase(std::unique(values.begin(), values.end()), values.end());
    }
    qn::setattr(self, k_decimals(), k < 0 ? py::object(py::none()) : py::object(py::int_(k)));
    if (k == 0) {
        qn::setattr(self, k_fitted_values(), py::none());
        return;
    }
    py::array_t<double> stored(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), stored.mutable_data());
    qn::setattr(self, k_fitted_values(), stored);
}

// The column's numbers with the fitted decimals, snapped onto the fitted values first.
// Transformers stored before the decimals or the values were kept have none of them.
Doubles tidied(py::handle self, py::handle sr) {
    py::object decimals = py::getattr(self, k_decimals(), py::none());
    py::object fitted = py::getattr(self, k_fitted_values(), py::none());
    Doubles x = float_values(sr);
    Doubles known = fitted.is_none() ? Doubles(0) : Doubles::ensure(fitted);
    if (!known) {
        throw py::error_already_set();
    }
    const py::ssize_t n = x.size();
    Doubles out(n);
    const double *src = x.data();
    const double *values = known.data();
    py::ssize_t m = known.ndim() == 1 ? known.size() : 0;
    double *dst = out.mutable_data();
    const int k = decimals.is_none() ? -1 : decimals.cast<int>();
    {
        py::gil_scoped_release nogil;
        if (!searchable(values, m)) {
            m = 0; // not what fit stores: nothing to snap onto
        }
        tidy_decimals(src, dst, n, k, values, m);
    }
    return out;
}

py::object with_decimals(py::handle self, py::handle sr) {
    return qn::imports().pandas.module().attr("Series")(
        tidied(self, sr), "index"_a = qn::getattr(sr, k_index()),
        "name"_a = qn::getattr(sr, k_name()));
}

bool is_numeric_name(py::handle dtype) {
    return qn::truthy(qn::imports().pandas.is_integer_dtype()(dtype)) ||
           qn::truthy(qn::imports().pandas.is_float_dtype()(dtype));
}

py::object transform(py::handle self, py::handle df) {
    py::object dtype = qn::getattr(self, k_dtype());
    py::object sr = column_of(self, df);
    py::object out;
    if (is_numeric_name(dtype)) {
        out = qn::to_numeric_coerce(sr);
    } else if (text_equals(dtype, "timedelta64[ns]")) {
        py::object not_na = qn::getattr(sr, k_notna())();
        py::object values = qn::imports().pandas.module().attr("Series")(
            qn::imports().numpy.module().attr("nan"), "index"_a = qn::getattr(df, k_index()),
            "dtype"_a = "float64");
        py::object present = qn::get_item(qn::getattr(sr, k_loc()), not_na);
        // In nanoseconds whatever unit the column holds, as the inverse reads the numbers.
        py::object durations = qn::getattr(
            qn::imports().pandas.to_timedelta()(present, "errors"_a = "coerce"),
            k_astype())("timedelta64[ns]");
        // A duration that does not parse is NaT, whose number would be the int64 sentinel:
        // it is kept missing instead.
        py::object nanos = qn::getattr(qn::imports().pandas.to_numeric()(durations),
                                       k_where())(qn::getattr(durations, k_notna())());
        if (PyObject_SetItem(qn::getattr(values, k_loc()).ptr(), not_na.ptr(), nanos.ptr()) < 0) {
            throw py::error_already_set();
        }
        out = values;
    } else if (text_equals(dtype, "datetime64[ns]")) {
        out = qn::imports().kit.to_naive_utc()(parse_dates(self, sr));
    } else if (text_equals(dtype, "bool")) {
        out = qn::getattr(sr, k_astype())(has_missing(sr) ? "boolean" : "bool");
    } else {
        out = qn::getattr(sr, k_astype())("string");
    }
    set_column(self, df, out);
    return qn::self_ref(df);
}

py::object inverse_transform(py::handle self, py::handle df) {
    py::object orig = qn::getattr(self, k_orig_dtype());
    if (qn::truthy(qn::imports().pandas.is_integer_dtype()(orig))) {
        py::object sr = column_of(self, df);
        const bool missing = has_missing(sr);
        py::object rounded = qn::getattr(sr, k_round())();
        set_column(self, df,
                   qn::getattr(rounded, k_astype())(missing ? py::object(py::str("Int64")) : orig));
        return qn::self_ref(df);
    }
    if (qn::truthy(qn::imports().pandas.is_float_dtype()(orig))) {
        py::object sr = with_decimals(self, column_of(self, df));
        set_column(self, df, qn::getattr(sr, k_astype())(orig));
        return qn::self_ref(df);
    }
    if (is_duration_name(orig)) {
        py::object durations = qn::imports().pandas.to_timedelta()(column_of(self, df), "errors"_a = "coerce");
        if (text_equals(qn::getattr(self, k_dtype()), "timedelta64[ns]")) {
            // The nanoseconds came through float32 scalers; transformers stored before the grid
            // was kept have none.
            durations = qn::time_grid::on_grid(durations,
                                            py::getattr(self, k_resolution(), py::none()),
                                            py::getattr(self, k_span(), py::none()));
        }
        // Any other unit the user's column had, which to_timedelta does not give.
        set_column(self, df, qn::getattr(durations, k_astype())(orig));
        return qn::self_ref(df);
    }
    if (text_equals(orig, "datetime64[ns]")) {
        return qn::getattr(self, k_inverse_datetime())(df);
    }
    if (PyUnicode_Check(orig.ptr()) &&
        PyUnicode_Tailmatch(orig.ptr(), py::str("datetime64[ns,").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) {
        return qn::getattr(self, k_inverse_datetime_tz())(df);
    }
    if (text_equals(orig, "bool") || text_equals(orig, "boolean")) {
        return qn::getattr(self, k_inverse_bool())(df);
    }
    return qn::getattr(self, k_inverse_string())(df);
}

py::object inverse_bool(py::handle self, py::handle df) {
    py::object sr = column_of(self, df);
    if (has_missing(sr)) {
        py::object mapped =
            qn::getattr(sr, k_map())(py::handle(g_bool_table), "na_action"_a = "ignore");
        set_column(self, df, qn::getattr(mapped, k_astype())("boolean"));
    } else {
        set_column(self, df, qn::getattr(sr, k_astype())("bool"));
    }
    return qn::self_ref(df);
}

py::object inverse_datetime(py::handle self, py::handle df) {
    py::object sr = column_of(self, df);
    if (!text_equals(qn::getattr(self, k_dtype()), "datetime64[ns]")) {
        sr = parse_dates(self, sr);
    }
    set_column(self, df, qn::imports().pandas.to_datetime()(sr, "errors"_a = "coerce"));
    return qn::self_ref(df);
}

py::object inverse_datetime_tz(py::handle self, py::handle df) {
    py::object tz = qn::getattr(
        qn::imports().pandas.pandas_dtype()(qn::getattr(self, k_orig_dtype())), k_tz());
    py::object sr = column_of(self, df);
    if (is_text_dtype_name(dtype_name(sr))) {
        sr = parse_dates(self, sr);
    }
    py::object out;
    if (qn::is_instance(qn::getattr(sr, k_dtype()), qn::imports().pandas.DatetimeTZDtype())) {
        out = qn::getattr(qn::getattr(sr, k_dt()), k_tz_convert())(tz);
    } else {
        py::object utc = qn::getattr(qn::getattr(sr, k_dt()), k_tz_localize())("UTC");
        out = qn::getattr(qn::getattr(utc, k_dt()), k_tz_convert())(tz);
    }
    set_column(self, df, out);
    return qn::self_ref(df);
}

bool sound_forms(py::handle forms);
bool sound_value_forms(py::handle values);

// Generated numbers as texts of the form the column's texts had, in the column's text dtype;
// missing values stay missing.
py::object number_texts(py::handle self, py::handle sr, py::handle orig) {
    Doubles x = tidied(self, qn::to_numeric_coerce(sr));
    const bool integral = qn::truthy(qn::imports().pandas.is_integer_dtype()(
        qn::getattr(self, k_dtype())));
    py::object decimals = py::getattr(self, k_decimals(), py::none());
    py::object width = py::getattr(self, k_text_width(), py::none());
    // Transformers stored before it was kept write every text with all the decimals.
    py::object least = py::getattr(self, k_least_decimals(), py::none());
    const int k = decimals.is_none() ? -1 : decimals.cast<int>();
    const int w = width.is_none() ? 0 : width.cast<int>();
    const int lo = least.is_none() ? k : least.cast<int>();
    // The forms the texts wrote, which transformers stored before they were kept lack; a
    // decimal count past what a stored state holds writes as those did.
    py::object stored = py::getattr(self, k_decimal_forms(), py::none());
    const bool in_forms = !stored.is_none() && sound_forms(stored) && k <= qn::decimals::k_max;
    py::object values = py::getattr(self, k_value_forms(), py::none());
    const qn::decimals::Forms forms =
        in_forms ? forms_of(stored, sound_value_forms(values) ? values : py::none())
                 : qn::decimals::Forms();
    const double *src = x.data();
    const py::ssize_t n = x.size();
    std::vector<std::string> texts(static_cast<size_t>(n));
    {
        py::gil_scoped_release nogil; // src, forms, texts only
        const std::vector<int> written =
            in_forms ? qn::decimals::written_decimals(forms, src, static_cast<size_t>(n))
                     : std::vector<int>(static_cast<size_t>(n), -1);
        for (py::ssize_t i = 0; i < n; ++i) {
            const int places = written[static_cast<size_t>(i)];
            if (std::isnan(src[i])) {
                continue;
            }
            // Whole numbers written bare keep their codes' width.
            texts[static_cast<size_t>(i)] = places > 0 || (places == 0 && !integral)
                                                ? qn::decimals::fixed_text(src[i], places)
                                                : number_text(src[i], integral, k, lo, w);
        }
    }
    py::list cells(n);
    py::handle nan = qn::imports().numpy.nan();
    for (py::ssize_t i = 0; i < n; ++i) {
        if (std::isnan(src[i])) {
            cells[static_cast<size_t>(i)] = nan;
        } else {
            cells[static_cast<size_t>(i)] = py::str(texts[static_cast<size_t>(i)]);
        }
    }
    py::object out = qn::imports().pandas.Series()(cells, "index"_a = qn::getattr(sr, k_index()),
                                                   "name"_a = qn::getattr(sr, k_name()),
                                                   "dtype"_a = "object");
    return text_equals(orig, "string") ? qn::getattr(out, k_astype())("string") : out;
}

py::object inverse_string(py::handle self, py::handle df) {
    py::object dtype = qn::getattr(self, k_dtype());
    py::object sr = column_of(self, df);
    py::object out;
    if (text_equals(dtype, "datetime64[ns]")) {
        if (is_text_dtype_name(dtype_name(sr))) {
            sr = parse_dates(self, sr);
        }
        py::object printed =
            qn::getattr(qn::getattr(sr, k_dt()), k_strftime())(qn::getattr(self, k_date_format()));
        out = qn::getattr(printed, k_astype())(qn::getattr(self, k_orig_dtype()));
    } else if (text_equals(dtype, "timedelta64[ns]")) {
        out = qn::getattr(qn::imports().pandas.to_timedelta()(sr, "errors"_a = "coerce"),
                          k_astype())("string");
    } else if (is_numeric_name(dtype) && is_text_dtype_name(qn::getattr(self, k_orig_dtype()))) {
        out = number_texts(self, sr, qn::getattr(self, k_orig_dtype()));
    } else {
        out = qn::getattr(sr, k_astype())("string");
    }
    set_column(self, df, out);
    return qn::self_ref(df);
}

// ------------------------------------------------------------------ stored state

bool is_whole_in(py::handle v, long long lo, long long hi) {
    if (!PyLong_CheckExact(v.ptr())) {
        return false;
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return overflow == 0 && n >= lo && n <= hi;
}

// What stored_forms writes: a nonempty tuple of at most one triple per pair of decimals.
bool sound_forms(py::handle forms) {
    constexpr long long most = qn::decimals::k_max;
    if (!PyTuple_CheckExact(forms.ptr()) || PyTuple_GET_SIZE(forms.ptr()) == 0 ||
        PyTuple_GET_SIZE(forms.ptr()) > (most + 1) * (most + 1)) {
        return false;
    }
    for (py::handle triple : forms) {
        if (!PyTuple_CheckExact(triple.ptr()) || PyTuple_GET_SIZE(triple.ptr()) != 3) {
            return false;
        }
        py::handle written = PyTuple_GET_ITEM(triple.ptr(), 1);
        if (!is_whole_in(written, 0, most) ||
            !is_whole_in(PyTuple_GET_ITEM(triple.ptr(), 0), 0, written.cast<long long>()) ||
            !is_whole_in(PyTuple_GET_ITEM(triple.ptr(), 2), 1, 1LL << 53)) {
            return false;
        }
    }
    return true;
}

std::string kind_of(py::handle dtype) { return qn::text(qn::getattr(dtype, k_kind())); }

// What stored_value_forms writes: None, or an int64 array of (needed, digits, written, texts)
// rows, ascending by the first three and none twice, as the forms' own checks bound them.
bool sound_value_forms(py::handle values) {
    if (values.is_none()) {
        return true;
    }
    if (type_of(values).ptr() != qn::imports().numpy.ndarray().ptr() ||
        kind_of(qn::getattr(values, k_dtype())) != "i" ||
        qn::getattr(values, k_itemsize_attr()).cast<long>() != 8 ||
        qn::getattr(values, k_ndim_attr()).cast<long>() != 2) {
        return false;
    }
    Int64s rows = Int64s::ensure(values);
    if (!rows) {
        throw py::error_already_set();
    }
    if (rows.shape(1) != 4 || rows.shape(0) == 0) {
        return false;
    }
    const std::int64_t *v = rows.data();
    for (py::ssize_t i = 0; i < rows.size(); i += 4) {
        if (v[i] < 0 || v[i + 2] < v[i] || v[i + 2] > qn::decimals::k_max ||
            v[i + 1] <= -qn::decimals::k_digits_past || v[i + 1] >= qn::decimals::k_digits_past ||
            v[i + 3] < 1 || v[i + 3] > (std::int64_t{1} << 53)) {
            return false;
        }
        if (i > 0 && std::make_tuple(v[i - 4], v[i - 3], v[i - 2]) >=
                         std::make_tuple(v[i], v[i + 1], v[i + 2])) {
            return false;
        }
    }
    return true;
}

// The dtype pandas builds from a stored dtype name, or None for a name pandas does not know.
py::object known_dtype(py::handle name) {
    try {
        return qn::imports().pandas.pandas_dtype()(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) {
            throw;
        }
        return py::none();
    }
}

// Whether a numeric working dtype carries the dates or durations of an original dtype.
bool times_as_numbers(py::handle dtype, py::handle orig) {
    if (!PyUnicode_Check(dtype.ptr()) || !PyUnicode_Check(orig.ptr())) {
        return false;
    }
    py::object working = known_dtype(dtype);
    py::object restored = known_dtype(orig);
    if (working.is_none() || restored.is_none()) {
        return false;
    }
    const std::string from = kind_of(working);
    const std::string to = kind_of(restored);
    return (from == "i" || from == "u" || from == "f") && (to == "M" || to == "m");
}

// A stored state holds what fit and the constructor can set, so that every restore reads a
// field of the kind and size it wrote: a decimal count beyond what a double can be rounded to
// would print past the text buffer, a width beyond a code's would make every cell that wide.
void check_state(py::handle state) {
    if (!PyDict_CheckExact(state.ptr())) {
        qn::stored::refuse("The stored data-type transformer's state is " +
                           qn::stored::shown(state) + ", not a dict.");
    }
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    auto field = [&](const char *key) {
        py::str k(key);
        return d.contains(k) ? py::object(d[k]) : py::object(py::none());
    };
    py::object name = field("name");
    const std::string of = "The stored data-type transformer of " + qn::stored::shown(name);
    auto refuse = [&](const char *key, const std::string &expected) {
        qn::stored::refuse(of + " has the " + key + " " + qn::stored::shown(field(key)) +
                           ", not " + expected + ".");
    };
    for (const char *key : {"name", "dtype"}) {
        if (!PyUnicode_CheckExact(field(key).ptr())) {
            refuse(key, "a text");
        }
    }
    for (const char *key : {"orig_dtype", "date_format"}) {
        if (!field(key).is_none() && !PyUnicode_CheckExact(field(key).ptr())) {
            refuse(key, "None or a text");
        }
    }
    py::object orig = field("orig_dtype");
    if (!orig.is_none()) {
        py::object restored = known_dtype(orig);
        if (restored.is_none()) {
            refuse("orig_dtype", "None or a dtype name pandas knows");
        }
        // Numbers cast back to dates or durations are read as nanoseconds since 1970: only
        // where fit read such values as numbers.
        // Files written before fit recorded it hold no such field, and read as they did.
        if (times_as_numbers(field("dtype"), orig) && d.contains(py::str("_times_as_numbers")) &&
            !field("_times_as_numbers").is(py::handle(Py_True))) {
            refuse("orig_dtype", "a dtype numbers are restored to under the working dtype " +
                                     qn::stored::shown(field("dtype")) +
                                     ", as its fit read no dates or durations");
        }
        if (!field("_times_as_numbers").is_none() &&
            !PyBool_Check(field("_times_as_numbers").ptr())) {
            refuse("_times_as_numbers", "None, True or False");
        }
    }
    py::object decimals = field("_decimals");
    if (!decimals.is_none() && !is_whole_in(decimals, 0, qn::decimals::k_max)) {
        refuse("_decimals", "None or a whole number from 0 to " +
                                std::to_string(qn::decimals::k_max));
    }
    const long long most = decimals.is_none() ? qn::decimals::k_max : decimals.cast<long long>();
    if (!field("_least_decimals").is_none() && !is_whole_in(field("_least_decimals"), 0, most)) {
        refuse("_least_decimals", "None or a whole number from 0 to " + std::to_string(most));
    }
    if (!field("_decimal_forms").is_none() && !sound_forms(field("_decimal_forms"))) {
        refuse("_decimal_forms", "None or a tuple of (needed, written, texts) triples of whole "
                                 "numbers, 0 <= needed <= written <= " +
                                     std::to_string(qn::decimals::k_max) +
                                     " and 1 <= texts <= 2**53");
    }
    if (!sound_value_forms(field("_value_forms"))) {
        refuse("_value_forms", "None or an int64 array of (needed, digits, written, texts) rows, "
                               "ascending and none twice, 0 <= needed <= written <= " +
                                   std::to_string(qn::decimals::k_max) +
                                   ", |digits| < 10**15 and 1 <= texts <= 2**53");
    }
    if (!field("_text_width").is_none() && !is_whole_in(field("_text_width"), 1, k_max_text_width)) {
        refuse("_text_width", "None or a whole number from 1 to " +
                                  std::to_string(k_max_text_width));
    }
    py::object values = field("_fitted_values");
    if (!values.is_none()) {
        const bool array = reinterpret_cast<PyObject *>(Py_TYPE(values.ptr())) ==
                           qn::imports().numpy.ndarray().ptr();
        bool sound = array && kind_of(qn::getattr(values, k_dtype())) == "f" &&
                     qn::getattr(values, k_itemsize_attr()).cast<long>() == 8 &&
                     qn::getattr(values, k_ndim_attr()).cast<long>() == 1;
        if (sound) {
            Doubles x = Doubles::ensure(values);
            if (!x) {
                throw py::error_already_set();
            }
            sound = searchable(x.data(), x.size());
        }
        if (!sound) {
            refuse("_fitted_values", "None or an ascending float64 array of finite numbers");
        }
    }
    py::object step = field("_resolution");
    if (!step.is_none() && !qn::time_grid::is_step(step)) {
        refuse("_resolution", "None or a step of a grid of times");
    }
    py::object span = field("_span");
    if (!span.is_none() && !is_whole_in(span, 0, std::numeric_limits<std::int64_t>::max())) {
        refuse("_span", "None or a whole number of nanoseconds from 0 to 2**63 - 1");
    }
}

constexpr const char k_doc[] =
    "Cast one column between the dtype of the user's frame and its working dtype.\n\n"
    "`transform` casts the column to the working dtype that the column's meta prescribes;\n"
    "`inverse_transform` casts a generated column back to the original dtype learnt by `fit`;\n"
    "a float column gets the decimals its fitted values held but for rare strays (none when its\n"
    "meta calls it integral), a value within float32 rounding of a fitted value first becoming\n"
    "that value and another float32 value read as the shortest decimal that names it. Numbers\n"
    "the user's frame held as text (codes, labels) come back as text of that form, in its text\n"
    "dtype: whole numbers for an integral meta, zero-padded to the width the texts shared, and\n"
    "decimals written as the texts wrote them, trailing zeros included, each form in about its\n"
    "share of the texts.\n"
    "Unreadable values become missing instead of raising.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column the transformer handles.\n"
    "dtype : str\n    The working dtype.\n"
    "orig_dtype : str, optional\n    The original dtype; learnt by `fit` when None.\n"
    "date_format : str, optional\n"
    "    The format used to parse text into dates and print dates as text.\n";
} // namespace

PYBIND11_MODULE(dtype, m) {
    m.doc() = "The data type transformer and its value predicate.";
    qn::imports().pandas.module();
    qn::imports().numpy.module();
    qn::imports().pandas.to_numeric();
    qn::imports().pandas.to_datetime();
    qn::imports().pandas.to_timedelta();
    qn::imports().pandas.is_integer_dtype();
    qn::imports().pandas.is_float_dtype();
    qn::imports().pandas.pandas_dtype();
    qn::imports().pandas.DatetimeTZDtype();
    qn::imports().std.datetime();
    qn::imports().std.timedelta();
    py::module_::import("quillane.metadata.base.brisvel");
    qn::imports().kit.to_naive_utc();
    py::object Transformer = py::module_::import("quillane.transformer.base").attr("Transformer");

    // Text and booleans map to booleans; pandas' missing values are skipped by the map itself.
    py::dict table;
    table[py::str("True")] = py::bool_(true);
    table[py::bool_(true)] = py::bool_(true);
    table[py::str("False")] = py::bool_(false);
    table[py::bool_(false)] = py::bool_(false);
    g_bool_table = table.release().ptr();

    qn::ClassBuilder(m, "DTypeTransformer", py::make_tuple(Transformer))
        .doc(k_doc)
        .def("__init__",
             {"self", "name: str", "dtype: str", "orig_dtype: Optional[str]"_p = py::none(),
              "date_format: Optional[str]"_p = py::none(), "-> None"},
             [](qn::Defining cls, py::handle self, py::object name, py::object dtype,
                py::object orig_dtype, py::object date_format) {
                 qn::require_exact(name, &PyUnicode_Type, "name");
                 qn::require_exact(dtype, &PyUnicode_Type, "dtype");
                 qn::require_exact(orig_dtype, &PyUnicode_Type, "orig_dtype", true);
                 qn::require_exact(date_format, &PyUnicode_Type, "date_format", true);
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                 qn::setattr(self, k_dtype(), dtype);
                 qn::setattr(self, k_orig_dtype(), orig_dtype);
                 qn::setattr(self, k_date_format(), date_format);
             })
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 return py::str("{}(name={}, dtype={})")
                     .format(qn::getattr(type_of(self), k_dunder_name()),
                             qn::getattr(self, k_name()), qn::getattr(self, k_dtype()));
             })
        .def(
            "fit", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) {
                if (qn::getattr(self, k_orig_dtype()).is_none()) {
                    py::object sr = column_of(self, df);
                    py::object name = dtype_name(sr);
                    py::object orig = text_equals(name, "object")
                                          ? qn::getattr(self, k_infer_original_dtype())(sr)
                                          : name;
                    qn::setattr(self, k_orig_dtype(), orig);
                }
                py::object orig = qn::getattr(self, k_orig_dtype());
                // Whether a numeric meta lies over dates or durations: a stored file says so,
                // either way, so that a file of this fit cannot turn codes into dates.
                qn::setattr(self, k_times_as_numbers(),
                            py::bool_(times_as_numbers(qn::getattr(self, k_dtype()), orig)));
                const bool as_text = is_numeric_name(qn::getattr(self, k_dtype())) &&
                                     is_text_dtype_name(orig);
                if (as_text || qn::truthy(qn::imports().pandas.is_float_dtype()(orig))) {
                    // Generated numbers get the decimals of the column, not those of float32.
                    fit_decimals(self, column_of(self, df));
                }
                if (as_text) {
                    // Codes of one width ("10001") keep it, leading zeros included.
                    py::array cells = py::array::ensure(
                        qn::getattr(column_of(self, df), k_to_numpy())("dtype"_a = "object"),
                        py::array::c_style);
                    if (!cells) {
                        throw py::error_already_set();
                    }
                    const auto texts = qn::numeric_text::text_cells(cells);
                    const int width = common_digit_width(texts);
                    qn::setattr(self, k_text_width(),
                                width > 0 ? py::object(py::int_(width)) : py::object(py::none()));
                    // "1.5", "2.25" and "3" come back in that form, "1.50" and "3.00" in theirs.
                    py::object k = py::getattr(self, k_decimals(), py::none());
                    const int least = k.is_none() ? -1
                                                  : std::min(least_text_decimals(texts),
                                                             k.cast<int>());
                    qn::setattr(self, k_least_decimals(),
                                least >= 0 ? py::object(py::int_(least)) : py::object(py::none()));
                    // "3", "3.0" and "3.50" come back in the shares the texts wrote them, each
                    // number the texts held in a form they gave it.
                    const qn::decimals::Forms forms =
                        qn::decimals::forms_of_texts(texts.text, texts.length);
                    qn::setattr(self, k_decimal_forms(), stored_forms(forms));
                    qn::setattr(self, k_value_forms(), stored_value_forms(forms));
                }
                if (text_equals(qn::getattr(self, k_dtype()), "timedelta64[ns]")) {
                    // The grid the inverse snaps the durations back onto.
                    py::object durations =
                        qn::imports().pandas.to_timedelta()(column_of(self, df), "errors"_a = "coerce");
                    qn::setattr(self, k_resolution(), qn::time_grid::resolution(durations));
                    qn::setattr(self, k_span(),
                                qn::time_grid::span(durations, qn::imports().pandas.Timedelta()(0)));
                }
                return qn::getattr(qn::super(cls, self), k_fit())(df);
            },
            qn::doc("Learn the original dtype of the column, unless it is known already.\n\n"
                    "Returns\n-------\nDTypeTransformer\n    The transformer itself.\n"))
        .def(
            "__setstate__", {"self", "state: dict", "-> None"},
            [](py::handle self, py::object state) {
                check_state(state);
                qn::getattr(self, k_dunder_dict()).attr("update")(state);
            },
            qn::doc("Set a stored state, refused with BinaryDeserializeException when a field "
                    "holds what no fit or constructor sets.\n"))
        .def(
            "infer_original_dtype", {"self", "sr: pd.Series", "-> str"},
            [](py::handle self, py::object sr) { return infer_original_dtype(self, sr); },
            qn::doc("The original dtype name of an object column: \"object\" for texts under a "
                    "numeric working dtype (they are given back as texts of their form), else "
                    "decided by the working dtype for integers, floats and booleans, else by the "
                    "values (durations, dates, text).\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs) { return transform(self, df); },
            qn::doc("Cast the column of `df` to the working dtype, in place, and return `df`.\n"))
        .def(
            "inverse_transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"),
                                  "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs) { return inverse_transform(self, df); },
            qn::doc("Cast the column of `df` back to the original dtype, in place, and return "
                    "`df`.\n"))
        .def("_inverse_bool", {"self", "df: pd.DataFrame", "-> pd.DataFrame"},
             [](py::handle self, py::object df) { return inverse_bool(self, df); })
        .def("_inverse_datetime", {"self", "df: pd.DataFrame", "-> pd.DataFrame"},
             [](py::handle self, py::object df) { return inverse_datetime(self, df); })
        .def("_inverse_datetime_tz", {"self", "df: pd.DataFrame", "-> pd.DataFrame"},
             [](py::handle self, py::object df) { return inverse_datetime_tz(self, df); })
        .def("_inverse_string", {"self", "df: pd.DataFrame", "-> pd.DataFrame"},
             [](py::handle self, py::object df) { return inverse_string(self, df); })
        .def_classmethod(
            "from_meta", {"cls", "meta: Nominal"},
            [](py::handle cls, py::object meta) {
                py::object dtype = qn::getattr(meta, k_dtype());
                if (text_equals(dtype, "object")) {
                    dtype = py::str("string");
                }
                py::object name = qn::getattr(meta, k_name());
                if (text_equals(dtype, "datetime64[ns]")) {
                    return cls(name, "dtype"_a = dtype,
                               "date_format"_a = qn::getattr(meta, k_date_format()));
                }
                return cls(name, "dtype"_a = dtype);
            },
            qn::doc("A new, unfitted transformer for the column a value meta describes.\n"))
        .finish();

    qn::def_function(
        m, "check_dtype", {"sr: pd.Series", "func: Callable[[Any], bool]", "-> bool"},
        [](py::object sr, py::object func) { return check_dtype(sr, func); },
        qn::doc("Whether every non-missing value of `sr` satisfies `func` and not every value is "
                "missing (so an empty series gives False). The walk stops at the first value "
                "that fails.\n"));
}

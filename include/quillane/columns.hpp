// quillane/columns.hpp: a column (pandas Series) as the flat buffers the metric kernels read:
// float64 values with NaN for missing ones, or int64 category codes with -1 for missing ones.
#pragma once

#include "quillane.hpp"
#include "numeric_text.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <string>

namespace qn {

using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using i64_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

namespace detail {
inline std::string dtype_kind(py::handle dtype) { return text(dtype.attr("kind")); }

/// int64 values as float64, those that stand for a missing value (`missing(v)`) as NaN.
template <class Missing> f64_array int_to_float(py::handle int64_values, Missing missing) {
    i64_array raw = py::reinterpret_borrow<py::object>(int64_values);
    const py::ssize_t n = raw.size();
    py::array_t<double> out(n);
    const std::int64_t *src = raw.data();
    double *dst = out.mutable_data();
    {
        py::gil_scoped_release nogil; // src, dst and n only
        for (py::ssize_t i = 0; i < n; ++i) {
            dst[i] = missing(src[i]) ? std::numeric_limits<double>::quiet_NaN()
                                     : static_cast<double>(src[i]);
        }
    }
    return out;
}

/// int64 time stamps, NaT (the smallest int64) as NaN.
inline f64_array nat_to_nan(py::handle int64_values) {
    return int_to_float(int64_values, [](std::int64_t v) {
        return v == std::numeric_limits<std::int64_t>::min();
    });
}

/// Category codes, negative (missing) ones as NaN.
inline f64_array codes_to_float(py::handle codes) {
    return int_to_float(codes, [](std::int64_t v) { return v < 0; });
}

/// Date-times (any unit, with or without a time zone) or durations as nanoseconds.
inline f64_array time_values(py::handle sr, bool is_datetime) {
    py::object s = py::reinterpret_borrow<py::object>(sr);
    py::object dtype = s.attr("dtype");
    if (is_datetime) {
        if (!py::getattr(dtype, "tz", py::none()).is_none()) {
            s = s.attr("dt").attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(py::none());
        }
        s = s.attr("astype")("datetime64[ns]");
    } else {
        s = s.attr("astype")("timedelta64[ns]");
    }
    py::object raw = s.attr("to_numpy")().attr("view")("int64");
    return nat_to_nan(raw);
}

inline py::object missing_count(py::handle sr) {
    return sr.attr("isna")().attr("sum")();
}
} // namespace detail

/// The values of a column as float64, missing values as NaN: numbers (booleans as 0 and 1) as
/// they are, date-times and durations as nanoseconds, categoricals by their numeric categories
/// or else by their codes; text parsed as numbers, else as date-times, else ranked by its
/// sorted distinct values.
inline f64_array float_values(py::handle sr) {
    auto &pd = imports().pandas;
    py::object dtype = sr.attr("dtype");
    if (is_instance(dtype, pd.CategoricalDtype())) {
        py::object cats = dtype.attr("categories");
        const std::string ck = detail::dtype_kind(cats.attr("dtype"));
        if (ck == "b" || ck == "i" || ck == "u" || ck == "f") {
            return sr.attr("astype")("float64").attr("to_numpy")();
        }
        if (ck == "M" || ck == "m") {
            return detail::time_values(sr.attr("astype")(cats.attr("dtype")), ck == "M");
        }
        return detail::codes_to_float(sr.attr("cat").attr("codes").attr("to_numpy")());
    }
    const std::string kind = detail::dtype_kind(dtype);
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
        return sr.attr("to_numpy")("dtype"_a = "float64",
                                   "na_value"_a = imports().numpy.module().attr("nan"));
    }
    if (kind == "M" || kind == "m") {
        return detail::time_values(sr, kind == "M");
    }
    const py::object missing = detail::missing_count(sr);
    py::object numbers = to_numeric_coerce(sr);
    if (compare(detail::missing_count(numbers), missing, Py_EQ)) {
        return numbers.attr("to_numpy")("dtype"_a = "float64",
                                        "na_value"_a = imports().numpy.module().attr("nan"));
    }
    py::object times;
    with_context(imports().std.warnings().attr("catch_warnings")(), [&](py::handle) {
        // A failed format guess only means these are no date-times.
        imports().std.warnings().attr("simplefilter")("ignore");
        times = pd.to_datetime()(sr, "errors"_a = "coerce");
    });
    if (compare(detail::missing_count(times), missing, Py_EQ)) {
        return detail::time_values(times, true);
    }
    py::tuple fact = pd.module().attr("factorize")(sr, "sort"_a = true);
    return detail::codes_to_float(fact[0]);
}

/// int64 codes of a column's values (missing as -1) and the number of distinct values.
inline std::pair<i64_array, std::int64_t> category_codes(py::handle values) {
    py::tuple fact = imports().pandas.module().attr("factorize")(values);
    i64_array codes = py::object(fact[0]);
    return {codes, static_cast<std::int64_t>(length(fact[1]))};
}

} // namespace qn

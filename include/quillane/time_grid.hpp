// quillane/time_grid.hpp: the grid of whole steps (days, minutes, seconds...) that fitted dates
// or durations sit on, and the snap back onto it of values that came through the
// single-precision numbers of a scaler.
//
// A scaler holds a column as float32, whose resolution is a relative 2^-23: over a span of three
// years that is about ten seconds. Values written to the minute come back seconds off, and a
// format that shows minutes would print another minute. The inverse rounds a value to the
// fitted step when it lies within the float32 resolution of the fitted span of that step, and
// puts a value further off (a generated time between two steps) on the step it falls in: where
// every real value lies on a step, so does every generated one.
#pragma once

#include "quillane.hpp"

#include <cstring>

namespace qn::time_grid {

/// The steps a grid may have, coarsest first, as pandas names them.
inline constexpr const char *k_steps[] = {"D", "h", "30min", "15min", "5min", "min",
                                          "s", "ms", "us"};

/// Whether `step` is one of k_steps, as a stored grid must be.
inline bool is_step(py::handle step) {
    const char *s = PyUnicode_Check(step.ptr()) ? PyUnicode_AsUTF8(step.ptr()) : nullptr;
    if (s == nullptr) {
        PyErr_Clear();
        return false;
    }
    for (const char *known : k_steps) {
        if (std::strcmp(s, known) == 0) {
            return true;
        }
    }
    return false;
}

namespace detail {
inline py::object compared(py::handle a, py::handle b, int op) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
inline const Name &k_floor() {
    static const Name n("floor");
    return n;
}
inline const Name &k_abs() {
    static const Name n("abs");
    return n;
}
} // namespace detail

/// The coarsest step of k_steps that every present value of a series
/// of dates or durations is a whole number of, or None.
inline py::object resolution(py::handle values) try {
    using namespace names;
    py::object valid = getattr(values, k_dropna())();
    py::object dt = getattr(valid, k_dt());
    for (const char *step : k_steps) {
        py::object floored = getattr(dt, detail::k_floor())(step);
        if (truthy(getattr(detail::compared(floored, valid, Py_EQ), k_all())())) {
            return py::str(step);
        }
    }
    return py::none();
} catch (py::error_already_set &e) {
    // Values pandas cannot floor (an ambiguous local time, say) are given back unrounded.
    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) {
        throw;
    }
    return py::none();
}

/// The largest distance of a present value from `origin`, in nanoseconds (a plain int, which
/// every stored form holds); None when no value is present or the two do not subtract.
inline py::object span(py::handle values, py::handle origin) try {
    using namespace names;
    py::object distance = getattr(binary(PyNumber_Subtract, values, origin), detail::k_abs())();
    py::object widest = getattr(distance, k_max())();
    if (truthy(imports().pandas.isna()(widest))) {
        return py::none();
    }
    return py::int_(getattr(imports().pandas.Timedelta()(widest), names::k_value()));
} catch (py::error_already_set &e) {
    if (!e.matches(PyExc_TypeError)) { // zone-aware against naive dates
        throw;
    }
    return py::none();
}

/// `values` (dates or durations) with those near a multiple of `step` moved onto it. Near is
/// within a hundredth of the step, or within two float32 steps at `widest`, the span in
/// nanoseconds (see above). A step of None leaves the values as they are; a span of None uses
/// the hundredth alone.
inline py::object snap(py::object values, py::handle step, py::handle widest) {
    using namespace names;
    if (step.is_none()) {
        return values;
    }
    py::handle Timedelta = imports().pandas.Timedelta();
    // "30min" is one step as it stands, "min" is read as one of it.
    const bool counted = PyUnicode_Check(step.ptr()) && PyUnicode_GET_LENGTH(step.ptr()) > 0 &&
                         Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(step.ptr(), 0));
    py::object one = counted ? Timedelta(step) : Timedelta(1, py::arg("unit") = step);
    py::object tolerance = binary(PyNumber_TrueDivide, one, py::int_(100));
    if (!widest.is_none()) {
        py::object float32 =
            binary(PyNumber_TrueDivide, Timedelta(widest), py::int_(1 << 22)); // 2 * 2^-23
        if (compare(float32, tolerance, Py_GT)) {
            tolerance = float32;
        }
    }
    py::object rounded = getattr(getattr(values, k_dt()), k_round())(step);
    py::object off = getattr(binary(PyNumber_Subtract, values, rounded), detail::k_abs())();
    return getattr(values, k_mask())(detail::compared(off, tolerance, Py_LE), rounded);
}

/// `values` snapped (above), then each put on the step it falls in, as a format of that step
/// would print it; a step of None leaves the values as they are.
inline py::object on_grid(py::object values, py::handle step, py::handle widest) {
    if (step.is_none()) {
        return values;
    }
    py::object snapped = snap(std::move(values), step, widest);
    return getattr(getattr(snapped, names::k_dt()), detail::k_floor())(step);
}

} // namespace qn::time_grid

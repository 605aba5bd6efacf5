// quillane/finite.hpp: the refusal of infinite numbers, which the engine's scaling of a number
// column cannot hold.
#pragma once

#include "quillane.hpp"
#include "numeric_text.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace qn {

/// What a column holds that float32, in which the model computes, cannot.
struct Float32Ends {
    long long infinite = 0;  // inf or -inf
    long long beyond = 0;    // finite, beyond float32's range: inf there
    long long nonzero = 0;   // finite and not 0
    long long vanishing = 0; // not 0, yet 0 in float32
    long long below = 0;     // not 0, below float32's smallest (0 or its smallest there)
    // More distinct numbers than the at most two that float32 holds them as (those it holds as
    // 0 aside): a map fitted on them has one or two steps and nothing between.
    bool merged = false;
    float held[2] = {0.0f, 0.0f};
    int held_count = 0;
    // the numbers other than 0, not all equal, are one denormal in float32
    bool one_denormal = false;
    float denormal = 0.0f;
    // every finite number is a float32 already, so float32 merges none of them
    bool exact = true;
};

/// Pure C++: counts the cells of x that float32 cannot hold.
inline Float32Ends float32_ends(const double *x, py::ssize_t n) {
    // float32 rounds these to inf (half its largest step above its largest)
    constexpr double overflow = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
    Float32Ends e;
    float first = 0.0f;
    bool one = true;
    double lo = INFINITY, hi = -INFINITY;
    // Up to three of each, enough to tell whether float32 merges them.
    double seen[3] = {0.0, 0.0, 0.0};
    int seen_count = 0, held_count = 0;
    auto note = [](auto *kept, int &count, auto value) {
        if (count < 3 && std::find(kept, kept + count, value) == kept + count) {
            kept[count++] = value;
        }
    };
    float held[3] = {0.0f, 0.0f, 0.0f};
    for (py::ssize_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isfinite(v) && std::fabs(v) < overflow) {
            const float f = static_cast<float>(v);
            e.exact = e.exact && static_cast<double>(f) == v;
            note(held, held_count, f);
            if (v == 0.0 || f != 0.0f) {
                note(seen, seen_count, v);
            }
        }
        if (std::isinf(v)) {
            ++e.infinite;
        } else if (std::isfinite(v) && v != 0.0) {
            ++e.nonzero;
            e.beyond += std::fabs(v) >= overflow ? 1 : 0;
            if (e.beyond > 0) {
                continue; // no float32 for it; refused
            }
            // Counted by the float32 each is, as NumPy fits the quantile map on it: NumPy keeps
            // float32's denormals (TensorFlow flushes them, but sees the mapped numbers only).
            const float f = static_cast<float>(v);
            e.vanishing += f == 0.0f ? 1 : 0;
            e.below += std::fabs(v) < std::numeric_limits<float>::denorm_min() ? 1 : 0;
            first = e.nonzero == 1 ? f : first;
            one = one && f == first;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    // Numbers apart that float32 holds as one denormal are one number to the map, which no map
    // is fitted on.
    e.one_denormal = e.nonzero > 0 && e.beyond == 0 && one && first != 0.0f &&
                     std::fabs(first) < std::numeric_limits<float>::min() && lo < hi;
    e.denormal = first;
    e.merged = held_count <= 2 && seen_count > held_count;
    e.held_count = held_count;
    std::copy(held, held + std::min(held_count, 2), e.held);
    std::sort(e.held, e.held + std::min(held_count, 2));
    return e;
}

/// How many distinct numbers a column holds, and how many of them float32 keeps apart.
struct Float32Distinct {
    long long cells = 0;   // finite
    long long numbers = 0; // distinct finite
    // Of the numbers float32 does not hold as 0 (0 itself among them), which are warned of apart:
    long long apart = 0; // distinct as doubles
    long long kept = 0;  // distinct as float32
};

/// Pure C++: counts the distinct finite numbers of x, as doubles and as the float32 each is.
inline Float32Distinct float32_distinct(const double *x, py::ssize_t n) {
    constexpr double overflow = static_cast<double>(std::numeric_limits<float>::max()) + 0x1p103;
    std::vector<double> finite;
    finite.reserve(static_cast<std::size_t>(n));
    std::copy_if(x, x + n, std::back_inserter(finite), [](double v) { return std::isfinite(v); });
    std::sort(finite.begin(), finite.end());
    Float32Distinct d;
    d.cells = static_cast<long long>(finite.size());
    // Rounding to float32 never reverses an order, so equal float32s are neighbours here too.
    double last = 0.0;
    float last_held = 0.0f;
    for (std::size_t i = 0; i < finite.size(); ++i) {
        const double v = finite[i];
        d.numbers += i == 0 || v != finite[i - 1] ? 1 : 0;
        if (std::fabs(v) >= overflow) {
            continue; // no float32 for it; refused
        }
        const float f = static_cast<float>(v);
        if (v != 0.0 && f == 0.0f) {
            continue;
        }
        d.apart += d.apart == 0 || v != last ? 1 : 0;
        d.kept += d.kept == 0 || f != last_held ? 1 : 0;
        last = v;
        last_held = f;
    }
    return d;
}

/// Raises ValueError for the first column of `df` that `df_meta` describes as numbers and that
/// holds what the model's float32 arithmetic cannot: inf or -inf, finite numbers beyond float32's
/// range, only numbers other than 0 below its smallest (which it holds as 0 or as that
/// smallest), numbers apart that it holds as one denormal (below its smallest normal number),
/// or more distinct numbers than the one or two it holds them as (amounts of 1e8 and cents).
/// It names the column and how many of its cells hold one. Numbers below float32's smallest
/// beside others get a warning that names the column and their share, and so do distinct
/// numbers that float32 holds as at most half as many (epoch seconds a minute apart, amounts of
/// 1e7 and cents): how many it keeps.
inline void require_finite_numbers(py::handle df, py::handle df_meta) {
    py::object columns = getattr(df, names::k_columns());
    for (py::handle name : py::iter(df_meta)) {
        if (!contains(columns, name)) {
            continue; // an annotation, which joins columns
        }
        py::object dtype = py::getattr(get_item(df_meta, name), names::k_dtype(), py::none());
        if (!PyUnicode_Check(dtype.ptr()) ||
            (text(dtype) != "float64" && text(dtype) != "int64")) {
            continue;
        }
        py::object column = get_item(df, name);
        if (!is_instance(column, imports().pandas.Series())) {
            continue; // a name the frame holds twice
        }
        const std::string kind = text(getattr(getattr(column, names::k_dtype()), "kind"));
        if (kind != "f" && kind != "O" && kind != "i" && kind != "u") {
            continue; // flags hold nothing float32 cannot
        }
        py::object numbers = kind == "O" ? to_numeric_coerce(column) : column;
        py::array_t<double, py::array::c_style | py::array::forcecast> x =
            getattr(numbers, names::k_to_numpy())("dtype"_a = "float64");
        const double *v = x.data();
        const py::ssize_t n = x.size();
        Float32Ends ends;
        {
            py::gil_scoped_release nogil; // v, n only
            ends = float32_ends(v, n);
        }
        auto count = [&](long long k) {
            return " in " + std::to_string(k) + " of its " + std::to_string(n) + " cells";
        };
        const std::string column_text = "Column " + text(py::repr(name));
        if (ends.infinite > 0) {
            raise(PyExc_ValueError,
                  column_text + " holds inf or -inf" + count(ends.infinite) +
                      "; expected finite numbers, with missing ones empty or NaN.");
        }
        if (ends.beyond > 0) {
            raise(PyExc_ValueError,
                  column_text + " holds numbers beyond float32's range of 3.4e+38" +
                      count(ends.beyond) +
                      ", which the model computes in; expected numbers within it (scale the "
                      "column down).");
        }
        if (ends.vanishing > 0 && ends.vanishing == ends.nonzero) {
            raise(PyExc_ValueError,
                  column_text + " holds only numbers below float32's smallest of 1.4e-45" +
                      count(ends.vanishing) +
                      ", which the model computes in and holds them as 0; expected numbers "
                      "within its range (scale the column up).");
        }
        if (ends.one_denormal) {
            py::str held = py::str("{:.2g}").format(static_cast<double>(ends.denormal));
            raise(PyExc_ValueError,
                  column_text + " holds only numbers below float32's smallest normal of 1.2e-38" +
                      count(ends.nonzero) +
                      ", which the model computes in and holds them as the one number " +
                      text(held) + "; expected numbers within its range (scale the column up).");
        }
        if (ends.below > 0 && ends.below == ends.nonzero) {
            raise(PyExc_ValueError,
                  column_text +
                      " holds only numbers other than 0 below float32's smallest of 1.4e-45" +
                      count(ends.below) +
                      ", which the model computes in and holds them as 0 or as 1.4e-45; "
                      "expected numbers within its range (scale the column up).");
        }
        Float32Distinct distinct;
        if (ends.merged || !ends.exact) {
            py::gil_scoped_release nogil; // v, n only
            distinct = float32_distinct(v, n);
        }
        if (ends.merged) {
            auto shown = [](float f) {
                return text(py::str("{:.8g}").format(static_cast<double>(f)));
            };
            const std::string held = ends.held_count == 1
                                         ? "the one number " + shown(ends.held[0])
                                         : "the two numbers " + shown(ends.held[0]) + " and " +
                                               shown(ends.held[1]);
            raise(PyExc_ValueError,
                  column_text + " holds " + std::to_string(distinct.numbers) +
                      " distinct numbers" + count(distinct.cells) +
                      ", which float32, in which the model computes, holds as " + held +
                      "; expected numbers that it tells apart (subtract a number close to "
                      "them from the column).");
        }
        if (ends.vanishing > 0) {
            const double share = 100.0 * static_cast<double>(ends.vanishing) /
                                 static_cast<double>(ends.nonzero);
            warn(PyExc_UserWarning,
                 py::str("{} holds {} of its {} numbers other than 0 ({:.1f}%) below float32's "
                         "smallest of 1.4e-45, which the model computes in and holds them as 0.")
                     .format(column_text, ends.vanishing, ends.nonzero, share));
        }
        // Merges that keep most of a column's numbers apart (coordinates of six decimals, a fifth
        // of them within a metre of another) are finer than what the model learns of it; those
        // that hold two or more numbers as one, on average, lose the column's values.
        if (distinct.apart > 0 && 2 * distinct.kept <= distinct.apart) {
            warn(PyExc_UserWarning,
                 py::str("{} holds {} distinct numbers, which float32, in which the model "
                         "computes, holds as {}; subtract a number close to them from the column "
                         "to keep them apart.")
                     .format(column_text, distinct.apart, distinct.kept));
        }
    }
}

} // namespace qn

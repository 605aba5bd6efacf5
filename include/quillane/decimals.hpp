// quillane/decimals.hpp: the decimals a number column is written with, taken from its values so
// that a stray value does not set them.
//
// A source table may hold a value such as -0.0454699999999999 among thousands written with five
// decimals: the float noise of whatever computed it. Taking the most decimals of any value would
// give the whole column sixteen, and every generated number would show the float32 digits of the
// engine. The column's decimals are instead the fewest that all values but a few rare ones hold.
// Pure C++: nothing here touches a Python object.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace qn::decimals {

/// Beyond this many decimals a column is taken as unrounded.
constexpr int k_max = 15;

/// The decimals a plain decimal text writes ("-12.50" two, "3" none), or -1 for any other text
/// (an exponent, blanks, a comma).
inline int of_text(const char *s, std::size_t n) {
    std::size_t i = n > 0 && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    std::size_t digits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
        ++i;
        ++digits;
    }
    if (i == n) {
        return digits > 0 ? 0 : -1;
    }
    if (s[i] != '.') {
        return -1;
    }
    const std::size_t point = i++;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
        ++i;
    }
    const std::size_t decimals = n - point - 1;
    return i == n && digits + decimals > 0 && decimals <= 1000 ? static_cast<int>(decimals) : -1;
}

/// The fewest decimals (0 to k_max) whose rounding gives back v within a few units in its last
/// place (a decimal text read back may be a unit or two off), or k_max + 1 when none does.
inline int of_value(double v) {
    const double slack = std::fabs(v) * 8 * 2.220446049250313e-16;
    double scale = 1.0;
    for (int k = 0; k <= k_max; ++k, scale *= 10.0) {
        const double scaled = v * scale;
        // Past 2^53 a double holds no decimals (and below it the product cannot overflow).
        if (std::fabs(scaled) >= 9007199254740992.0 ||
            std::fabs(std::nearbyint(scaled) / scale - v) <= slack) {
            return k;
        }
    }
    return k_max + 1;
}

/// The finite values of x, ascending (-0.0 read as 0.0), repeats kept.
inline std::vector<double> sorted_finite(const double *x, std::size_t n) {
    std::vector<double> values;
    values.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(x[i])) {
            values.push_back(x[i] + 0.0);
        }
    }
    std::sort(values.begin(), values.end());
    return values;
}

/// The decimals of a column whose finite values `sorted` holds, ascending: the fewest k for
/// which the values needing more than k decimals hold at most 1 % of the rows and are one
/// distinct value or at most 1 % of the distinct values. Both bounds matter: a sparse column
/// (0 in 99.5 % of rows, amounts in cents) keeps its cents, and a value of many decimals held
/// by many rows keeps them. -1 when there is no value or more than k_max decimals are needed.
inline int of_column(const std::vector<double> &sorted) {
    std::array<std::size_t, k_max + 2> rows{};
    std::array<std::size_t, k_max + 2> distinct{};
    std::size_t n_distinct = 0;
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i + 1;
        while (j < sorted.size() && sorted[j] == sorted[i]) {
            ++j;
        }
        const auto k = static_cast<std::size_t>(of_value(sorted[i]));
        rows[k] += j - i;
        distinct[k] += 1;
        ++n_distinct;
        i = j;
    }
    std::size_t stray_rows = sorted.size();
    std::size_t stray_distinct = n_distinct;
    for (int k = 0; k <= k_max && n_distinct > 0; ++k) {
        stray_rows -= rows[static_cast<std::size_t>(k)];
        stray_distinct -= distinct[static_cast<std::size_t>(k)];
        if (stray_rows * 100 <= sorted.size() &&
            (stray_distinct <= 1 || stray_distinct * 100 <= n_distinct)) {
            return k;
        }
    }
    return -1;
}

} // namespace qn::decimals

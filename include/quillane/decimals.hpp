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
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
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

/// The forms in which a column's decimal texts write their numbers: how many texts write a
/// number that needs d decimals with w (w >= d; the rest are trailing zeros). "3.50" needs one
/// and writes two, "3" needs and writes none. Generated numbers are written in these forms,
/// in their shares, so that "3.0" and "3.50" come back beside "3" and "1.25" as often as the
/// input wrote them. Texts of more than k_max decimals, or of another form, are not counted.
struct Forms {
    std::array<std::array<std::size_t, k_max + 1>, k_max + 1> rows{}; // [needed][written]

    void add(const char *s, std::size_t n) {
        const int written = of_text(s, n);
        if (written < 0 || written > k_max) {
            return;
        }
        int needed = written;
        while (needed > 0 && s[n - static_cast<std::size_t>(written - needed) - 1] == '0') {
            --needed;
        }
        ++rows[static_cast<std::size_t>(needed)][static_cast<std::size_t>(written)];
    }

    /// Whether some text writes a trailing zero its number does not need.
    bool pads() const {
        for (int d = 0; d <= k_max; ++d) {
            for (int w = d + 1; w <= k_max; ++w) {
                if (rows[static_cast<std::size_t>(d)][static_cast<std::size_t>(w)] > 0) {
                    return true;
                }
            }
        }
        return false;
    }

    /// The decimals to write the `turn`-th number (from 0, in row order) that needs `needed`
    /// decimals with: drawn by the shares of the texts whose numbers needed as many, along a
    /// golden-ratio sequence, so that the forms keep their shares in any run of rows without
    /// a random draw. A need no text had takes the fewest decimals any text writes, or its own
    /// when that is more: "6.30" and "8.90" give "7.00", "1.5" and "3.125" give "2.25".
    int written(int needed, std::size_t turn) const {
        const auto &of_need = rows[static_cast<std::size_t>(needed)];
        std::size_t total = 0;
        for (std::size_t c : of_need) {
            total += c;
        }
        if (total > 0) {
            const double u = std::fmod(0.5 + static_cast<double>(turn) * 0.6180339887498949, 1.0);
            const auto target = static_cast<std::size_t>(u * static_cast<double>(total));
            std::size_t seen = 0;
            for (int w = needed; w <= k_max; ++w) {
                seen += of_need[static_cast<std::size_t>(w)];
                if (seen > target) {
                    return w;
                }
            }
        }
        for (int w = 0; w <= k_max; ++w) {
            for (int d = 0; d <= w; ++d) {
                if (rows[static_cast<std::size_t>(d)][static_cast<std::size_t>(w)] > 0) {
                    return std::max(needed, w);
                }
            }
        }
        return needed;
    }
};

/// For each value of x, the decimals Forms::written gives it, or -1 where the value is not
/// finite or needs more than k_max decimals. The values are taken as already rounded.
inline std::vector<int> written_decimals(const Forms &forms, const double *x, std::size_t n) {
    std::vector<int> out(n, -1);
    std::array<std::size_t, k_max + 1> turns{};
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) {
            continue;
        }
        const int needed = of_value(x[i]);
        if (needed <= k_max) {
            out[i] = forms.written(needed, turns[static_cast<std::size_t>(needed)]++);
        }
    }
    return out;
}

/// v in fixed notation with w decimals ("-0" written "0"), or its shortest form when w is
/// negative or that does not fit (a value past 1e300, say).
inline std::string fixed_text(double v, int w) {
    char buf[400];
    std::to_chars_result r{buf, std::errc::value_too_large};
    if (w >= 0) {
        r = std::to_chars(buf, buf + sizeof buf, v + 0.0, std::chars_format::fixed, w);
    }
    char *end = r.ptr;
    if (r.ec != std::errc()) {
        end = std::to_chars(buf, buf + sizeof buf, v + 0.0).ptr;
    }
    std::string out(buf, end);
    if (out[0] == '-' && out.find_first_not_of("0.", 1) == std::string::npos) {
        out.erase(0, 1); // a negative value that rounds to zero
    }
    return out;
}

} // namespace qn::decimals

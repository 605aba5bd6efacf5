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
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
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

/// A number written at the decimals it needs, as whole digits: 12.10 is 121 at one decimal.
/// It keys the forms of the values the input held, exactly, however the value was computed.
struct ValueForm {
    std::int64_t digits = 0;
    int needed = 0;
    int written = 0;
    std::size_t texts = 1; // how many texts wrote the value so
};

/// Past this many digits a value is not told apart from its neighbours (a double holds 15).
constexpr std::int64_t k_digits_past = 1000000000000000;

/// The digits of v at `needed` decimals, or false where they pass k_digits_past.
inline bool digits_of(double v, int needed, std::int64_t &digits) {
    double scale = 1.0;
    for (int k = 0; k < needed; ++k) {
        scale *= 10.0;
    }
    const double scaled = std::nearbyint(v * scale);
    if (!(std::fabs(scaled) < static_cast<double>(k_digits_past))) {
        return false;
    }
    digits = static_cast<std::int64_t>(scaled);
    return true;
}

/// Which of `total` texts (from 0) the `turn`-th draw among them takes: along a golden-ratio
/// sequence, so that forms keep their shares in any run of rows without a random draw.
inline std::size_t golden_target(std::size_t turn, std::size_t total) {
    if (total == 0) {
        return 0;
    }
    const double u = std::fmod(0.5 + static_cast<double>(turn) * 0.6180339887498949, 1.0);
    return std::min(total - 1, static_cast<std::size_t>(u * static_cast<double>(total)));
}

/// The forms in which a column's decimal texts write their numbers: how many texts write a
/// number that needs d decimals with w (w >= d; the rest are trailing zeros), and, where
/// numbers of one need were written in more than one form, which value was written how. "3.50"
/// needs one and writes two, "3" needs and writes none. A generated number that the input held
/// is written in a form the input gave it, in their shares ("3" and "3.0" as often as it held
/// each); one that it did not hold in the forms of the input's numbers of its need, in their
/// shares. Texts of more than k_max decimals, or of another form, are not counted.
struct Forms {
    std::array<std::array<std::size_t, k_max + 1>, k_max + 1> rows{}; // [needed][written]
    // Ascending by (needed, digits, written), one entry for each, once settled; `add` appends.
    std::vector<ValueForm> values;
    bool settled = true;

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
        // the digits as written, up to the trailing zeros, sign, point and leading zeros aside
        const std::size_t end = n - static_cast<std::size_t>(written - needed);
        std::int64_t digits = 0;
        for (std::size_t i = 0; i < end; ++i) {
            if (s[i] >= '0' && s[i] <= '9') {
                digits = digits * 10 + (s[i] - '0');
                if (digits >= k_digits_past) {
                    return;
                }
            }
        }
        values.push_back({s[0] == '-' ? -digits : digits, needed, written, 1});
        settled = false;
    }

    /// Sorts and merges `values`, and keeps only the needs of which texts wrote several forms:
    /// the others' values take their one form anyway.
    void settle() {
        auto key = [](const ValueForm &v) {
            return std::make_tuple(v.needed, v.digits, v.written);
        };
        // dropped before the sort: a column that pads no number sorts nothing
        const auto single = [&](const ValueForm &v) { return forms_of_need(v.needed) < 2; };
        values.erase(std::remove_if(values.begin(), values.end(), single), values.end());
        std::sort(values.begin(), values.end(),
                  [&](const ValueForm &a, const ValueForm &b) { return key(a) < key(b); });
        std::size_t kept = 0;
        for (std::size_t i = 0; i < values.size();) {
            ValueForm merged = values[i];
            std::size_t j = i + 1;
            for (; j < values.size() && key(values[j]) == key(merged); ++j) {
                merged.texts += values[j].texts;
            }
            values[kept++] = merged;
            i = j;
        }
        values.resize(kept);
        settled = true;
    }

    /// How many forms the texts wrote numbers of need d in.
    int forms_of_need(int d) const {
        const auto &of_need = rows[static_cast<std::size_t>(d)];
        return static_cast<int>(std::count_if(of_need.begin(), of_need.end(),
                                              [](std::size_t c) { return c > 0; }));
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
    /// decimals and that the input did not hold with: drawn by the shares of the texts whose
    /// numbers needed as many. A need no text had takes the fewest decimals any text writes, or
    /// its own when that is more: "6.30" and "8.90" give "7.00", "1.5" and "3.125" give "2.25".
    int written(int needed, std::size_t turn) const {
        const auto &of_need = rows[static_cast<std::size_t>(needed)];
        std::size_t total = 0;
        for (std::size_t c : of_need) {
            total += c;
        }
        if (total > 0) {
            const std::size_t target = golden_target(turn, total);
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

/// The settled forms of a column's texts (nullptr for a missing cell).
inline Forms forms_of_texts(const std::vector<const char *> &text,
                            const std::vector<std::size_t> &length) {
    Forms forms;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != nullptr) {
            forms.add(text[i], length[i]);
        }
    }
    forms.settle();
    return forms;
}

/// For each value of x, the decimals to write it with: a form the input gave that value (see
/// Forms), or -1 where the value is not finite or needs more than k_max decimals. The values
/// are taken as already rounded.
inline std::vector<int> written_decimals(const Forms &forms, const double *x, std::size_t n) {
    Forms own;
    if (!forms.settled) {
        own = forms;
        own.settle();
    }
    const Forms &f = forms.settled ? forms : own;
    const std::vector<ValueForm> &held = f.values;
    std::vector<int> out(n, -1);
    std::array<std::size_t, k_max + 1> turns{};
    std::vector<std::size_t> value_turns(held.size()); // by the first entry of a value
    std::array<bool, k_max + 1> mixed{}; // needs whose numbers the input wrote in several forms
    for (int d = 0; d <= k_max; ++d) {
        mixed[static_cast<std::size_t>(d)] = f.forms_of_need(d) > 1;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) {
            continue;
        }
        const int needed = of_value(x[i]);
        if (needed > k_max) {
            continue;
        }
        std::int64_t digits = 0;
        auto first = held.end();
        if (mixed[static_cast<std::size_t>(needed)] && digits_of(x[i], needed, digits)) {
            const auto key = std::make_pair(needed, digits);
            first = std::lower_bound(held.begin(), held.end(), key,
                                     [](const ValueForm &v, const decltype(key) &k) {
                                         return std::make_pair(v.needed, v.digits) < k;
                                     });
        }
        if (first == held.end() || first->needed != needed || first->digits != digits) {
            out[i] = f.written(needed, turns[static_cast<std::size_t>(needed)]++);
            continue;
        }
        auto last = first;
        std::size_t total = 0;
        for (; last != held.end() && last->needed == needed && last->digits == digits; ++last) {
            total += last->texts;
        }
        std::size_t &turn = value_turns[static_cast<std::size_t>(first - held.begin())];
        const std::size_t target = golden_target(turn++, total);
        std::size_t seen = 0;
        for (auto it = first; it != last; ++it) {
            seen += it->texts;
            if (seen > target) {
                out[i] = it->written;
                break;
            }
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

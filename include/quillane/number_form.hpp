// quillane/number_form.hpp: the number form of a text file, its decimal mark and the mark that
// groups its thousands, as a spreadsheet writes every number of a sheet in its one locale, and
// the texts of numbers under it. Pure C++: no Python object.
#pragma once

#include "numeric_text.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace qn {
namespace number_form {

// The marks of a number text. A space stands for any of the spaces that group thousands (the
// no-break U+00A0 and the narrow no-break U+202F that French and Swedish spreadsheets write), an
// apostrophe for ' and U+2019.
enum Mark : char { k_none = 0, k_point = '.', k_comma = ',', k_space = ' ', k_apostrophe = '\'' };

// The bytes of the mark at s[i], and its kind (k_none where none stands there).
inline Mark mark_at(const char *s, std::size_t n, std::size_t i, std::size_t &width) {
    width = 1;
    if (s[i] == '.' || s[i] == ',' || s[i] == ' ' || s[i] == '\'') {
        return static_cast<Mark>(s[i]);
    }
    if (i + 1 < n && s[i] == '\xC2' && s[i + 1] == '\xA0') {
        width = 2;
        return k_space;
    }
    if (i + 2 < n && s[i] == '\xE2' && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xAF' || s[i + 2] == '\x99')) {
        width = 3;
        return s[i + 2] == '\xAF' ? k_space : k_apostrophe;
    }
    return k_none;
}

// A text as a number may be written in some form: [+-]? runs of digits between single marks,
// then an exponent or a trailing minus (SAP's "1.234,56-"), nothing around it.
struct Shape {
    static constexpr int k_most = 8; // marks: past a trillion's groups and a decimal one
    bool ok = false;
    bool trailing_minus = false;
    char sign = 0; // a leading '+' or '-'
    int marks = 0;
    // the first `marks` marks and `marks` + 1 runs are set (left unset past them: a shape is
    // made for every cell of a file)
    Mark mark[k_most];
    std::size_t mark_width[k_most];
    std::size_t run[k_most + 1]; // the digits of each run
    std::size_t exponent = 0;         // where an exponent starts, 0 for none
    std::size_t end = 0;              // where the number's digits and exponent end
    bool lead_zero = false;           // the first digit is 0
};

inline Shape shape_of(const char *s, std::size_t n) {
    using qn::numeric_text::is_digit;
    Shape t;
    std::size_t i = 0;
    if (n > 0 && (s[0] == '+' || s[0] == '-')) {
        t.sign = s[0];
        i = 1;
    }
    t.lead_zero = i < n && s[i] == '0';
    std::size_t digits = 0;
    while (true) {
        const std::size_t start = i;
        while (i < n && is_digit(s[i])) {
            ++i;
        }
        t.run[t.marks] = i - start;
        digits += i - start;
        std::size_t width = 1;
        const Mark m = i < n ? mark_at(s, n, i, width) : k_none;
        if (m == k_none) {
            break;
        }
        if (t.marks == Shape::k_most) {
            return t;
        }
        t.mark_width[t.marks] = width;
        t.mark[t.marks++] = m;
        i += width;
    }
    if (digits == 0) {
        return t;
    }
    // a run may be empty only beside a decimal mark: ",5", "5,"
    for (int k = 0; k <= t.marks; ++k) {
        if (t.run[k] == 0 && t.marks != 1) {
            return t;
        }
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        t.exponent = i++;
        if (i < n && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < n && is_digit(s[i])) {
            ++i;
        }
        if (i == start) {
            return t;
        }
    }
    t.end = i;
    if (i + 1 == n && s[i] == '-' && t.sign == 0 && t.exponent == 0) {
        t.trailing_minus = true;
        ++i;
    }
    t.ok = i == n;
    return t;
}

// How a shape reads under a decimal mark and a grouping mark (k_none for none): its whole part
// grouped by three (the first group of one to three digits, no leading 0), the last mark the
// decimal one where it is that mark. `groups` gets the grouping marks, `decimal` whether it
// holds the decimal mark.
inline bool reads_under(const Shape &t, char decimal, char group, int &groups, bool &decimal_at) {
    if (!t.ok) {
        return false;
    }
    decimal_at = t.marks > 0 && t.mark[t.marks - 1] == decimal;
    groups = t.marks - (decimal_at ? 1 : 0);
    for (int k = 0; k < groups; ++k) {
        if (t.mark[k] != group || group == k_none || t.run[k + 1] != 3) {
            return false;
        }
    }
    if (groups > 0 && (t.run[0] == 0 || t.run[0] > 3 || t.lead_zero || t.exponent != 0)) {
        return false;
    }
    return true;
}

// The file's form, decided once from all its number columns.
struct NumberForm {
    char decimal = '.';
    char group = k_none;
    std::string group_text; // the bytes the output groups with: the commonest one the file wrote

    bool plain() const { return decimal == '.' && group == k_none; }
};

// How the file wrote the numbers of one column read under its form, which the output keeps.
struct ColumnForm {
    bool grouped = false;  // most of its numbers of four whole digits or more were grouped
    bool trailing = false; // most of its negative numbers wrote their minus last
};

// What a file's cells show of its form, summed over the columns that may hold numbers.
struct Evidence {
    long long commas = 0;  // cells that show a decimal comma beyond doubt: "1,5", "1.234,5"
    long long points = 0;  // and a decimal point: "1,234.5", "1'234.5", "1,234,567"
    long long maybe_comma = 0; // "1,234", a decimal comma or a thousands one
    long long group[4] = {0, 0, 0, 0}; // by mark: '.', ',', space, apostrophe
    long long spaces[3] = {0, 0, 0};   // by bytes: ' ', U+00A0, U+202F (of widths 1, 2, 3)

    Evidence &operator+=(const Evidence &o) {
        commas += o.commas;
        points += o.points;
        maybe_comma += o.maybe_comma;
        for (int k = 0; k < 4; ++k) {
            group[k] += o.group[k];
        }
        for (int k = 0; k < 3; ++k) {
            spaces[k] += o.spaces[k];
        }
        return *this;
    }
};

inline int group_index(Mark m) {
    return m == k_point ? 0 : m == k_comma ? 1 : m == k_space ? 2 : 3;
}

// Whether a shape of one point or comma may group thousands ("1.234", "1,234") as well as
// mark decimals.
inline bool may_group(const Shape &t) {
    return t.ok && t.marks == 1 && (t.mark[0] == k_point || t.mark[0] == k_comma) &&
           t.run[0] >= 1 && t.run[0] <= 3 && !t.lead_zero && t.run[1] == 3 && t.exponent == 0;
}

// Adds what a cell of shape t shows to `e`, where it reads as a number under some form.
inline void add_evidence(const Shape &t, Evidence &e) {
    if (!t.ok || t.marks == 0) {
        return;
    }
    const Mark first = t.mark[0];
    const Mark last = t.mark[t.marks - 1];
    if (t.marks == 1 && (first == k_point || first == k_comma)) {
        // "1.234" decides nothing (points are decimals), "1,234" little; other single marks
        // are decimal ones
        if (first == k_comma) {
            ++(may_group(t) ? e.maybe_comma : e.commas);
        }
        return;
    }
    // every mark but a last decimal one groups
    const bool decimal = last != first;
    int groups = 0;
    bool decimal_at = false;
    if ((decimal && last != k_point && last != k_comma) ||
        !reads_under(t, decimal ? last : k_none, first, groups, decimal_at)) {
        return;
    }
    ++e.group[group_index(first)];
    if (first == k_space) {
        ++e.spaces[t.mark_width[0] - 1];
    }
    if (first == k_point || (decimal && last == k_comma)) {
        ++e.commas;
    } else if (first == k_comma || (decimal && last == k_point)) {
        ++e.points;
    }
}

// The form the evidence of a file of separator `sep` gives: the decimal mark the cells show
// beyond doubt, the most where both show; a lone "1,234" is a decimal comma where no comma
// separates the fields (as spreadsheets of decimal commas write it), and a text of a comma file
// where no cell decides. The grouping mark is the one the cells show most, else a point beside
// decimal commas (so that "31.169" is the 31169 the spreadsheet wrote) and none beside points.
inline NumberForm decided(const Evidence &e, char sep) {
    NumberForm form;
    if (e.commas != e.points) {
        form.decimal = e.commas > e.points ? ',' : '.';
    } else {
        form.decimal = sep != ',' && (e.commas > 0 || e.maybe_comma > 0) ? ',' : '.';
    }
    const Mark options[3] = {form.decimal == ',' ? k_point : k_comma, k_space, k_apostrophe};
    long long most = 0;
    for (const Mark m : options) {
        if (e.group[group_index(m)] > most) {
            most = e.group[group_index(m)];
            form.group = m;
        }
    }
    if (most == 0) {
        form.group = form.decimal == ',' ? k_point : k_none;
    }
    form.group_text = std::string(1, form.group);
    if (form.group == k_space) {
        const char *texts[3] = {" ", "\xC2\xA0", "\xE2\x80\xAF"};
        int best = 0; // by width: the three spaces take one, two and three bytes
        for (int k = 1; k < 3; ++k) {
            best = e.spaces[k] > e.spaces[best] ? k : best;
        }
        form.group_text = texts[best];
    }
    return form;
}

// How a cell reads under the form: `out` gets its text with a point ("1.234,56-" as
// "-1234.56"), `needs` whether it differs from a number's text of points (a grouping, a
// decimal comma, a trailing minus), `groups` whether it groups its thousands.
inline bool pointed(const char *s, std::size_t n, const NumberForm &form, std::string &out,
                    bool &needs, bool &grouped) {
    const Shape t = shape_of(s, n);
    int groups = 0;
    bool decimal_at = false;
    if (!reads_under(t, form.decimal, form.group, groups, decimal_at)) {
        return false;
    }
    grouped = groups > 0;
    needs = grouped || t.trailing_minus || (decimal_at && form.decimal != '.');
    out.clear();
    if (t.trailing_minus) {
        out.push_back('-');
    } else if (t.sign != 0) {
        out.push_back(t.sign);
    }
    std::size_t i = t.sign != 0 ? 1 : 0;
    for (int k = 0; k <= t.marks; ++k) {
        out.append(s + i, t.run[k]);
        i += t.run[k];
        if (k < t.marks) {
            if (k == t.marks - 1 && decimal_at) {
                out.push_back('.');
            }
            i += t.mark_width[k];
        }
    }
    out.append(s + i, t.end - i); // the exponent
    return true;
}

// A number text written with a point, as pandas writes one ("-2360.82"), in the form: its
// decimal mark, its whole part grouped where `grouped`, its minus last where `trailing`
// ("2.360,82-"); one with an exponent ("1.5e+20") takes the decimal mark alone. Other texts
// stay. Whether the text changed.
inline bool formed_text(const char *s, std::size_t n, const NumberForm &form, bool grouped,
                        bool trailing, std::string &out) {
    const Shape t = shape_of(s, n);
    if (!t.ok || t.trailing_minus || t.marks > 1 || (t.marks == 1 && t.mark[0] != k_point)) {
        return false;
    }
    const bool negative = t.sign == '-';
    const std::size_t whole = t.sign != 0 ? 1 : 0;
    const std::size_t end = whole + t.run[0];
    if (t.exponent != 0 || end == whole) {
        out.assign(s, n);
        for (char &c : out) {
            c = c == '.' ? form.decimal : c;
        }
        return out != std::string_view(s, n);
    }
    out.assign(s, negative && trailing ? 0 : whole);
    for (std::size_t k = whole; k < end; ++k) {
        if (grouped && form.group != k_none && k > whole && (end - k) % 3 == 0) {
            out += form.group_text;
        }
        out.push_back(s[k]);
    }
    if (end < n) {
        out.push_back(form.decimal);
        out.append(s + end + 1, n - end - 1);
    }
    if (negative && trailing) {
        out.push_back('-');
    }
    return out != std::string_view(s, n);
}

} // namespace number_form
} // namespace qn

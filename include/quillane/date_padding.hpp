// quillane/date_padding.hpp: the leading zeros of the dates a column writes. The kit reads
// 8/6/20 18:57 and 08/06/20 18:57 alike but prints every date padded, so the command learns
// from the input which fields of a column's dates go without their zero and writes the
// generated dates so. The shapes are those of the kit's date formats: day, month and year in
// some order, separated by '/' or '-' (the month maybe a name), then maybe a time of day.
// Pure C++: nothing here touches a Python object.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qn::date_padding {

/// The fields whose padding a column keeps: the three of the date in the order written, then
/// hour, minute and second.
constexpr int k_fields = 6;

/// What the writing does to a field of one or two digits.
enum Pad : signed char {
    k_keep = 0,  ///< nothing: the column showed no such field under 10
    k_pad = 1,   ///< a value under 10 in two digits (08)
    k_bare = -1, ///< a value under 10 in one digit (8)
};

/// The padding of each field of a column's dates.
struct Form {
    Pad field[k_fields] = {};
};

/// A run of digits in a date text: where it starts and its length; no digits for a month name
/// or a part of the time the text lacks.
struct Digits {
    std::size_t at = 0, length = 0;
    int value = 0;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

/// The run of digits at s[i] (at most 4 of them, then no further digit), or false.
inline bool digits_at(const char *s, std::size_t n, std::size_t &i, Digits &d) {
    d = Digits();
    d.at = i;
    while (i < n && is_digit(s[i]) && i - d.at < 5) {
        d.value = d.value * 10 + (s[i] - '0');
        ++i;
    }
    d.length = i - d.at;
    return d.length >= 1 && d.length <= 4 && d.length != 3;
}

/// The digit fields of a date text of one of the kit's shapes, false for any other text:
/// day, month and year in any order (at most one of them of four digits or beyond 31), a month
/// name maybe for one of them, separated by one of '/' and '-', maybe followed by a space
/// or a 'T' and hh:mm, hh:mm:ss or hh:mm:ss.ffffff (or with '.' between them) and a 'Z'.
inline bool read(const char *s, std::size_t n, Digits (&fields)[k_fields]) {
    std::size_t i = 0;
    char sep = 0;
    int years = 0, words = 0; // fields that can only be a year; month names
    for (int f = 0; f < 3; ++f) {
        if (f > 0) {
            if (i >= n || (s[i] != '/' && s[i] != '-') || (sep != 0 && s[i] != sep)) {
                return false;
            }
            sep = s[i++];
        }
        if (i < n && is_letter(s[i])) {
            const std::size_t begin = i;
            while (i < n && is_letter(s[i])) {
                ++i;
            }
            fields[f] = Digits();
            if (i - begin < 3 || ++words > 1) {
                return false;
            }
            continue;
        }
        if (!digits_at(s, n, i, fields[f])) {
            return false;
        }
        if ((fields[f].length == 4 || fields[f].value > 31) && ++years > 1) {
            return false;
        }
    }
    for (int f = 3; f < k_fields; ++f) {
        fields[f] = Digits();
    }
    if (i == n) {
        return true;
    }
    if (s[i] != ' ' && s[i] != 'T') {
        return false;
    }
    ++i;
    char colon = 0;
    for (int f = 3; f < k_fields && i < n && !(f > 4 && s[i] == 'Z'); ++f) {
        if (f > 3) {
            if ((s[i] != ':' && s[i] != '.') || (colon != 0 && s[i] != colon)) {
                return false;
            }
            colon = s[i++];
        }
        if (!digits_at(s, n, i, fields[f]) || fields[f].length > 2 ||
            fields[f].value > (f == 3 ? 23 : 59)) {
            return false;
        }
    }
    if (fields[4].length == 0) {
        return false; // an hour alone is no time of day of the kit
    }
    if (fields[5].length != 0 && i < n && s[i] == '.') { // the fraction of a second
        const std::size_t begin = ++i;
        while (i < n && is_digit(s[i])) {
            ++i;
        }
        if (i == begin) {
            return false;
        }
    }
    if (i < n && s[i] == 'Z') {
        ++i;
    }
    return i == n;
}

/// The padding of a column's texts (nullptr for a missing cell) where more than half of them
/// are dates of the kit's shapes and some date writes a field under 10 in one digit: each
/// field as most of the dates that hold it under 10 write it, a tie padded. Otherwise none
/// (false): a column of dates padded throughout comes back right as it is.
inline bool form_of(const std::vector<const char *> &text, const std::vector<std::size_t> &length,
                    Form &form) {
    long long texts = 0, dates = 0;
    long long padded[k_fields] = {}, bare[k_fields] = {};
    Digits fields[k_fields];
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == nullptr) {
            continue;
        }
        ++texts;
        if (!read(text[i], length[i], fields)) {
            continue;
        }
        ++dates;
        for (int f = 0; f < k_fields; ++f) {
            if (fields[f].length >= 1 && fields[f].length <= 2 && fields[f].value < 10) {
                ++(fields[f].length == 1 ? bare[f] : padded[f]);
            }
        }
    }
    bool any_bare = false;
    for (int f = 0; f < k_fields; ++f) {
        form.field[f] = bare[f] > padded[f] ? k_bare : padded[f] > 0 ? k_pad : k_keep;
        any_bare = any_bare || bare[f] > 0;
    }
    return any_bare && 2 * dates > texts;
}

/// A date text of the kit's shapes with each field of one or two digits padded as `form`
/// says; false, and `out` untouched, for another text or one that is so already.
inline bool padded_as(const char *s, std::size_t n, const Form &form, std::string &out) {
    Digits fields[k_fields];
    if (!read(s, n, fields)) {
        return false;
    }
    std::string text;
    std::size_t from = 0;
    bool changed = false;
    for (int f = 0; f < k_fields; ++f) {
        const Digits &d = fields[f];
        if (d.length == 0 || d.length > 2 || d.value >= 10) {
            continue;
        }
        if (d.length == 2 && form.field[f] == k_bare) {
            text.append(s + from, d.at - from); // up to the zero, which is dropped
            from = d.at + 1;
            changed = true;
        } else if (d.length == 1 && form.field[f] == k_pad) {
            text.append(s + from, d.at - from);
            text += '0';
            from = d.at;
            changed = true;
        }
    }
    if (!changed) {
        return false;
    }
    out = text.append(s + from, n - from);
    return true;
}

} // namespace qn::date_padding

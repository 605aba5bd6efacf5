// quillane/dotted_dates.hpp: dotted day-first dates (31.12.2016), the date form of European
// spreadsheets: dd.mm.yy or dd.mm.yyyy, with no time of day, hh:mm or hh:mm:ss. No date format
// of the kit reads them, so the command hands such a column to the kit in ISO form and writes
// the generated one back in its own form.
// Pure C++: nothing here touches a Python object.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace qn::dotted_dates {

/// The form of a column of dotted dates.
struct Form {
    int year_digits = 0; ///< 2 or 4; 0 for no column of dotted dates
    int time_parts = 0;  ///< 0, 2 (hh:mm) or 3 (hh:mm:ss)
    bool operator==(const Form &o) const {
        return year_digits == o.year_digits && time_parts == o.time_parts;
    }
    bool operator!=(const Form &o) const { return !(*this == o); }
};

/// The whole years pandas' date-times span (1677-09-21 to 2262-04-11).
constexpr int k_first_year = 1678;
constexpr int k_last_year = 2261;

/// A date and a time of day.
struct Parts {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

/// The value of the `k` digits at s, or -1 where one of them is no digit.
inline int digits_at(const char *s, int k) {
    int v = 0;
    for (int i = 0; i < k; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return -1;
        }
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

inline bool on_calendar(const Parts &d) {
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0;
    return d.month >= 1 && d.month <= 12 && d.day >= 1 &&
           d.day <= (d.month == 2 && !leap ? 28 : days[d.month - 1]) && d.hour <= 23 &&
           d.minute <= 59 && d.second <= 59;
}

/// How a text reads as a dotted date: 0 as none ("1.5", "1.2.3", a label), 1 as a real date,
/// whose form and parts are set, -1 as one of that shape that no calendar holds (13.13.2016,
/// or 12.31.2016, month first). A year of two digits is read as strptime reads one: 69 to 99
/// in the 1900s, the others in the 2000s; one of four beyond what the kit holds is no date.
inline int read(const char *s, std::size_t n, Form &form, Parts &d) {
    if (n < 8 || s[2] != '.' || s[5] != '.') {
        return 0;
    }
    std::size_t year_end = 6;
    while (year_end < n && s[year_end] >= '0' && s[year_end] <= '9') {
        ++year_end;
    }
    const int year_digits = static_cast<int>(year_end - 6);
    d = Parts();
    d.day = digits_at(s, 2);
    d.month = digits_at(s + 3, 2);
    if (d.day < 0 || d.month < 0 || (year_digits != 2 && year_digits != 4)) {
        return 0;
    }
    d.year = digits_at(s + 6, year_digits);
    if (year_digits == 2) {
        d.year += d.year < 69 ? 2000 : 1900;
    } else if (d.year < k_first_year || d.year > k_last_year) {
        return 0; // no date the kit can hold: a text that is no date
    }
    const std::size_t rest = n - year_end;
    const char *t = s + year_end;
    int time_parts = 0;
    if (rest == 6 || rest == 9) { // " hh:mm" or " hh:mm:ss"
        if (t[0] != ' ' || t[3] != ':' || (rest == 9 && t[6] != ':')) {
            return 0;
        }
        d.hour = digits_at(t + 1, 2);
        d.minute = digits_at(t + 4, 2);
        d.second = rest == 9 ? digits_at(t + 7, 2) : 0;
        if (d.hour < 0 || d.minute < 0 || d.second < 0) {
            return 0;
        }
        time_parts = rest == 9 ? 3 : 2;
    } else if (rest != 0) {
        return 0;
    }
    form.year_digits = year_digits;
    form.time_parts = time_parts;
    return on_calendar(d) ? 1 : -1;
}

/// The form of a column's texts (nullptr for a missing cell) where every text of the dotted
/// shape is a real date and all share one form; otherwise none (year_digits 0). A day that
/// cannot be one (a month first) or two forms in one column make it no column of dotted dates.
/// Other texts (missing markers, texts that are no date) are left to the rule of date columns.
inline Form form_of(const std::vector<const char *> &text,
                    const std::vector<std::size_t> &length) {
    Form found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == nullptr) {
            continue;
        }
        Form form;
        Parts d;
        const int got = read(text[i], length[i], form, d);
        if (got == 0) {
            continue;
        }
        if (got < 0 || (found.year_digits != 0 && form != found)) {
            return Form();
        }
        found = form;
    }
    return found;
}

/// The date and the time of day (as `time_parts` asks) of `d` as `date` (a printf format of
/// day, month and year) writes them, followed by " hh:mm" or " hh:mm:ss".
inline std::string written(const char *date, int first, int second, int third, const Parts &d,
                           int time_parts) {
    char buf[48];
    int k = std::snprintf(buf, sizeof buf, date, first, second, third);
    if (time_parts >= 2) {
        k += std::snprintf(buf + k, sizeof buf - k, " %02d:%02d", d.hour, d.minute);
    }
    if (time_parts == 3) {
        std::snprintf(buf + k, sizeof buf - k, ":%02d", d.second);
    }
    return buf;
}

/// A dotted date of form `form` in ISO form ("2016-12-31", " 14:30" or " 14:30:05" after it
/// where the form has them); false for any other text.
inline bool to_iso(const char *s, std::size_t n, const Form &form, std::string &out) {
    Form f;
    Parts d;
    if (read(s, n, f, d) != 1 || f != form) {
        return false;
    }
    out = written("%04d-%02d-%02d", d.year, d.month, d.day, d, form.time_parts);
    return true;
}

/// A date as the kit writes it (yyyy-mm-dd, maybe with a time of day after a space or a "T")
/// in the dotted form `form`; false for a text of another shape.
inline bool to_dotted(const char *s, std::size_t n, const Form &form, std::string &out) {
    if (n < 10 || s[4] != '-' || s[7] != '-') {
        return false;
    }
    Parts d;
    d.year = digits_at(s, 4);
    d.month = digits_at(s + 5, 2);
    d.day = digits_at(s + 8, 2);
    if (d.year < 0 || d.month < 0 || d.day < 0) {
        return false;
    }
    if (n >= 16 && (s[10] == ' ' || s[10] == 'T') && s[13] == ':') {
        d.hour = digits_at(s + 11, 2);
        d.minute = digits_at(s + 14, 2);
        d.second = n >= 19 && s[16] == ':' ? digits_at(s + 17, 2) : 0;
        if (d.hour < 0 || d.minute < 0 || d.second < 0) {
            return false;
        }
    }
    out = form.year_digits == 2
              ? written("%02d.%02d.%02d", d.day, d.month, d.year % 100, d, form.time_parts)
              : written("%02d.%02d.%04d", d.day, d.month, d.year, d, form.time_parts);
    return true;
}

} // namespace qn::dotted_dates

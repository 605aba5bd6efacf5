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

/// The form of a column of dotted dates. Two forms are the same where only the padding of a
/// day or month under 10 differs (5.3.2020 beside 05.03.2020): a spreadsheet's d.m.yyyy.
struct Form {
    int year_digits = 0;   ///< 2 or 4; 0 for no column of dotted dates
    int time_parts = 0;    ///< 0, 2 (hh:mm) or 3 (hh:mm:ss)
    bool unpadded = false; ///< a day or month under 10 in one digit, as the column mostly has it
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

/// The digits at s (at most `most` of them, at least one) as a number, their count in `k`;
/// -1 where none stands there.
inline int leading_digits(const char *s, std::size_t n, std::size_t most, std::size_t &k) {
    int v = 0;
    for (k = 0; k < n && k < most && s[k] >= '0' && s[k] <= '9'; ++k) {
        v = v * 10 + (s[k] - '0');
    }
    return k == 0 ? -1 : v;
}

/// What read() makes of a text.
enum Reading : int {
    k_impossible = -1, ///< of the shape, but no day and month (13.13.2016, 12.31.2016 month first)
    k_none = 0,        ///< no dotted date ("1.5", "1.2.3", a label)
    k_date = 1,        ///< a real date, whose form and parts are set
    k_no_such_day = 2, ///< a day and a month that the calendar lacks (31.02.2020)
};

/// How a text reads as a dotted date. A day or month under 10 may be written in one digit
/// beside a year of four ("5.3.2020"); with a year of two, such a text is as likely a version
/// ("3.11.10") and is none. `padded` tells whether day and month both have two digits. A year
/// of two digits is read as strptime reads one: 69 to 99 in the 1900s, the others in the 2000s;
/// one of four beyond what the kit holds is no date.
inline Reading read(const char *s, std::size_t n, Form &form, Parts &d, bool &padded) {
    std::size_t day_digits = 0, month_digits = 0, year_digits = 0;
    d = Parts();
    d.day = leading_digits(s, n, 2, day_digits);
    if (d.day < 0 || day_digits >= n || s[day_digits] != '.') {
        return k_none;
    }
    const std::size_t month_at = day_digits + 1;
    d.month = leading_digits(s + month_at, n - month_at, 2, month_digits);
    const std::size_t year_at = month_at + month_digits + 1;
    if (d.month < 0 || year_at > n || s[year_at - 1] != '.') {
        return k_none;
    }
    d.year = leading_digits(s + year_at, n - year_at, 5, year_digits);
    padded = day_digits == 2 && month_digits == 2;
    if ((year_digits != 2 && year_digits != 4) || (!padded && year_digits != 4)) {
        return k_none;
    }
    if (year_digits == 2) {
        d.year += d.year < 69 ? 2000 : 1900;
    } else if (d.year < k_first_year || d.year > k_last_year) {
        return k_none; // no date the kit can hold: a text that is no date
    }
    const std::size_t year_end = year_at + year_digits;
    const std::size_t rest = n - year_end;
    const char *t = s + year_end;
    int time_parts = 0;
    if (rest == 6 || rest == 9) { // " hh:mm" or " hh:mm:ss"
        if (t[0] != ' ' || t[3] != ':' || (rest == 9 && t[6] != ':')) {
            return k_none;
        }
        d.hour = digits_at(t + 1, 2);
        d.minute = digits_at(t + 4, 2);
        d.second = rest == 9 ? digits_at(t + 7, 2) : 0;
        if (d.hour < 0 || d.minute < 0 || d.second < 0) {
            return k_none;
        }
        time_parts = rest == 9 ? 3 : 2;
    } else if (rest != 0) {
        return k_none;
    }
    form.year_digits = static_cast<int>(year_digits);
    form.time_parts = time_parts;
    if (on_calendar(d)) {
        return k_date;
    }
    Parts first = d; // a day and a month each in range: only that month lacks the day
    first.day = 1;
    return d.day <= 31 && d.day >= 1 && on_calendar(first) ? k_no_such_day : k_impossible;
}

/// The form of a column's texts (nullptr for a missing cell) where every text of the dotted
/// shape is a day and a month, all share one form and one at least pads both (05.03.2020):
/// otherwise none (year_digits 0). A day that cannot be one (a month first) or two forms in one
/// column make it no column of dotted dates. Days the calendar lacks (31.02.2020), missing
/// markers and other texts are left to the rule of date columns: a few become missing cells.
/// The column is written unpadded where most of its days and months under 10 are.
inline Form form_of(const std::vector<const char *> &text,
                    const std::vector<std::size_t> &length) {
    Form found;
    bool any_padded = false;
    long long short_padded = 0, short_unpadded = 0; // cells of a day or month under 10
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == nullptr) {
            continue;
        }
        Form form;
        Parts d;
        bool padded = false;
        const Reading got = read(text[i], length[i], form, d, padded);
        if (got == k_none) {
            continue;
        }
        if (got == k_impossible || (found.year_digits != 0 && form != found)) {
            return Form();
        }
        found = form;
        any_padded = any_padded || padded;
        if (d.day < 10 || d.month < 10) {
            ++(padded ? short_padded : short_unpadded);
        }
    }
    if (!any_padded) {
        return Form();
    }
    found.unpadded = short_unpadded > short_padded;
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
    bool padded = false;
    if (read(s, n, f, d, padded) != k_date || f != form) {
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
    out = form.year_digits == 2 ? written("%02d.%02d.%02d", d.day, d.month, d.year % 100, d,
                                          form.time_parts)
          : form.unpadded       ? written("%d.%d.%04d", d.day, d.month, d.year, d, form.time_parts)
                                : written("%02d.%02d.%04d", d.day, d.month, d.year, d,
                                          form.time_parts);
    return true;
}

} // namespace qn::dotted_dates

// quillane.metadata.value.datetime: date-format inference, the duration metas TimeDelta and
// TimeDeltaDay, and the date-time metas DateTime and BusDateTime with their calendar columns.
#include <quillane/metadata.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {
QN_NAME(k_parse_date_values, "parse_date_values")
QN_NAME(k_day_name, "day_name")
QN_NAME(k_strptime, "strptime")
QN_NAME(k_value_counts, "value_counts")
QN_NAME(k_year, "year")
QN_NAME(k_microsecond, "microsecond")
QN_NAME(k_DATE_FORMATS, "DATE_FORMATS")
QN_NAME(k_MISSING_VALUE_FORMATS, "MISSING_VALUE_FORMATS")
QN_NAME(k_to_naive_utc, "to_naive_utc")

PyObject *g_module = nullptr; // this module: its classes and functions are looked up at call time
PyObject *g_value_meta = nullptr;

// Looks the name up at each call, so a replaced attribute such as DATE_FORMATS or get_date_format
// takes effect at the next use. It needs g_module, which the module's initialisation sets first.
py::object module_attr(const qn::Name &n) { return qn::getattr(py::handle(g_module), n); }

// The answer of get_date_format for a column that already holds datetime64 values, where there is
// no text to infer from.
const char *const k_default_format = "%Y-%m-%d %H:%M:%S";

// Candidate formats in the order they are tried; the order is the tie-break between readings.
// clang-format off
const char *const k_date_formats[] = {
    // 1-3
    "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%SZ", "%Y-%b-%dT%H:%M:%SZ",
    // 4-11
    "%d/%m/%y", "%m/%d/%y", "%y/%m/%d", "%y/%d/%m", "%d-%m-%y", "%m-%d-%y", "%y-%m-%d", "%y-%d-%m",
    // 12-19
    "%d/%b/%y", "%b/%d/%y", "%y/%d/%b", "%y/%b/%d", "%d-%b-%y", "%b-%d-%y", "%y-%d-%b", "%y-%b-%d",
    // 20-27
    "%d/%m/%Y", "%m/%d/%Y", "%Y/%m/%d", "%Y/%d/%m", "%d-%m-%Y", "%m-%d-%Y", "%Y-%m-%d", "%Y-%d-%m",
    // 28-35
    "%d/%b/%Y", "%b/%d/%Y", "%Y/%d/%b", "%Y/%b/%d", "%d-%b-%Y", "%b-%d-%Y", "%Y-%d-%b", "%Y-%b-%d",
    // 36-43
    "%d/%m/%y %H:%M:%S", "%m/%d/%y %H:%M:%S", "%y/%m/%d %H:%M:%S", "%y/%d/%m %H:%M:%S",
    "%d-%m-%y %H:%M:%S", "%m-%d-%y %H:%M:%S", "%y-%m-%d %H:%M:%S", "%y-%d-%m %H:%M:%S",
    // 44-51
    "%d/%b/%y %H:%M:%S", "%b/%d/%y %H:%M:%S", "%y/%d/%b %H:%M:%S", "%y/%b/%d %H:%M:%S",
    "%d-%b-%y %H:%M:%S", "%b-%d-%y %H:%M:%S", "%y-%d-%b %H:%M:%S", "%y-%b-%d %H:%M:%S",
    // 52-59 (the year-first hyphenated form is entry 1)
    "%d/%m/%Y %H:%M:%S", "%m/%d/%Y %H:%M:%S", "%Y/%m/%d %H:%M:%S", "%Y/%d/%m %H:%M:%S",
    "%d-%m-%Y %H:%M:%S", "%m-%d-%Y %H:%M:%S", "%Y-%d-%m %H:%M:%S", "%d/%b/%Y %H:%M:%S",
    // 60-65
    "%b/%d/%Y %H:%M:%S", "%Y/%d/%b %H:%M:%S", "%Y/%b/%d %H:%M:%S", "%d-%b-%Y %H:%M:%S",
    "%b-%d-%Y %H:%M:%S", "%Y-%d-%b %H:%M:%S",
    // 66-73
    "%d/%m/%y %H:%M:%S.%f", "%m/%d/%y %H:%M:%S.%f", "%y/%m/%d %H:%M:%S.%f", "%y/%d/%m %H:%M:%S.%f",
    "%d-%m-%y %H:%M:%S.%f", "%m-%d-%y %H:%M:%S.%f", "%y-%m-%d %H:%M:%S.%f", "%y-%d-%m %H:%M:%S.%f",
    // 74-81
    "%d/%b/%y %H:%M:%S.%f", "%b/%d/%y %H:%M:%S.%f", "%y/%d/%b %H:%M:%S.%f", "%y/%b/%d %H:%M:%S.%f",
    "%d-%b-%y %H:%M:%S.%f", "%b-%d-%y %H:%M:%S.%f", "%y-%d-%b %H:%M:%S.%f", "%y-%b-%d %H:%M:%S.%f",
    // 82-89
    "%d/%m/%Y %H:%M:%S.%f", "%m/%d/%Y %H:%M:%S.%f", "%Y/%m/%d %H:%M:%S.%f", "%Y/%d/%m %H:%M:%S.%f",
    "%d-%m-%Y %H:%M:%S.%f", "%m-%d-%Y %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S.%f", "%Y-%d-%m %H:%M:%S.%f",
    // 90-96 (no year-first hyphenated month-name form)
    "%d/%b/%Y %H:%M:%S.%f", "%b/%d/%Y %H:%M:%S.%f", "%Y/%d/%b %H:%M:%S.%f", "%Y/%b/%d %H:%M:%S.%f",
    "%d-%b-%Y %H:%M:%S.%f", "%b-%d-%Y %H:%M:%S.%f", "%Y-%d-%b %H:%M:%S.%f",
    // 97
    "%Y-%b-%d %H:%M:%S",
    // 98-105
    "%d/%m/%y %H.%M.%S", "%m/%d/%y %H.%M.%S", "%y/%m/%d %H.%M.%S", "%y/%d/%m %H.%M.%S",
    "%d-%m-%y %H.%M.%S", "%m-%d-%y %H.%M.%S", "%y-%m-%d %H.%M.%S", "%y-%d-%m %H.%M.%S",
    // 106-113
    "%d/%b/%y %H.%M.%S", "%b/%d/%y %H.%M.%S", "%y/%d/%b %H.%M.%S", "%y/%b/%d %H.%M.%S",
    "%d-%b-%y %H.%M.%S", "%b-%d-%y %H.%M.%S", "%y-%d-%b %H.%M.%S", "%y-%b-%d %H.%M.%S",
    // 114-121
    "%d/%m/%Y %H.%M.%S", "%m/%d/%Y %H.%M.%S", "%Y/%m/%d %H.%M.%S", "%Y/%d/%m %H.%M.%S",
    "%d-%m-%Y %H.%M.%S", "%m-%d-%Y %H.%M.%S", "%Y-%m-%d %H.%M.%S", "%Y-%d-%m %H.%M.%S",
    // 122-129
    "%d/%b/%Y %H.%M.%S", "%b/%d/%Y %H.%M.%S", "%Y/%d/%b %H.%M.%S", "%Y/%b/%d %H.%M.%S",
    "%d-%b-%Y %H.%M.%S", "%b-%d-%Y %H.%M.%S", "%Y-%d-%b %H.%M.%S", "%Y-%b-%d %H.%M.%S",
    // 130-137
    "%d/%m/%y %H:%M", "%m/%d/%y %H:%M", "%y/%m/%d %H:%M", "%y/%d/%m %H:%M", "%d-%m-%y %H:%M",
    "%m-%d-%y %H:%M", "%y-%m-%d %H:%M", "%y-%d-%m %H:%M",
    // 138-145
    "%d/%b/%y %H:%M", "%b/%d/%y %H:%M", "%y/%d/%b %H:%M", "%y/%b/%d %H:%M", "%d-%b-%y %H:%M",
    "%b-%d-%y %H:%M", "%y-%d-%b %H:%M", "%y-%b-%d %H:%M",
    // 146-153
    "%d/%m/%Y %H:%M", "%m/%d/%Y %H:%M", "%Y/%m/%d %H:%M", "%Y/%d/%m %H:%M", "%d-%m-%Y %H:%M",
    "%m-%d-%Y %H:%M", "%Y-%m-%d %H:%M", "%Y-%d-%m %H:%M",
    // 154-161 (with the day-year-month form at 159)
    "%d/%b/%Y %H:%M", "%b/%d/%Y %H:%M", "%Y/%d/%b %H:%M", "%Y/%b/%d %H:%M", "%d-%b-%Y %H:%M",
    "%d-%Y-%b %H:%M", "%b-%d-%Y %H:%M", "%Y-%d-%b %H:%M",
    // 162
    "%Y-%b-%d %H:%M",
    // 163-170
    "%d/%m/%y %H.%M", "%m/%d/%y %H.%M", "%y/%m/%d %H.%M", "%y/%d/%m %H.%M", "%d-%m-%y %H.%M",
    "%m-%d-%y %H.%M", "%y-%m-%d %H.%M", "%y-%d-%m %H.%M",
    // 171-178
    "%d/%b/%y %H.%M", "%b/%d/%y %H.%M", "%y/%d/%b %H.%M", "%y/%b/%d %H.%M", "%d-%b-%y %H.%M",
    "%b-%d-%y %H.%M", "%y-%d-%b %H.%M", "%y-%b-%d %H.%M",
    // 179-186
    "%d/%m/%Y %H.%M", "%m/%d/%Y %H.%M", "%Y/%m/%d %H.%M", "%Y/%d/%m %H.%M", "%d-%m-%Y %H.%M",
    "%m-%d-%Y %H.%M", "%Y-%m-%d %H.%M", "%Y-%d-%m %H.%M",
    // 187-194
    "%d/%b/%Y %H.%M", "%b/%d/%Y %H.%M", "%Y/%d/%b %H.%M", "%Y/%b/%d %H.%M", "%d-%b-%Y %H.%M",
    "%b-%d-%Y %H.%M", "%Y-%d-%b %H.%M", "%Y-%b-%d %H.%M",
};
// clang-format on
static_assert(sizeof(k_date_formats) / sizeof(k_date_formats[0]) == 194, "194 candidate formats");

// Texts equal to one of these are dropped before a format is sought. The comparison is exact, so
// "NAN" is not among them and a format would have to read it.
const char *const k_missing_value_formats[] = {"NaN", "NaT", "nan", "nat"};

// ============================================================== the date parser
//
// The standard parser turns a format into a regular expression (each directive an alternation,
// a run of blanks into \s+, compiled case-insensitively), takes the first match in the
// expression's preference order, refuses text left over after it, and then builds a datetime.
// Matcher reproduces that for ASCII text and the directives %d %m %b %y %Y %H %M %S %f; any other
// format, and any text that is not ASCII (Unicode digits and blanks match there too), is left to
// the standard parser itself.

bool is_blank(unsigned char c) {
    // The ASCII characters that \s matches in a Python str: space, tab to carriage return, and the
    // four separators 0x1c to 0x1f, which C's isspace leaves out.
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Plain ASCII arithmetic, so the result does not depend on the C locale: 'A' is 65 and becomes 97,
// 'a'.
unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

// For 'L', c is the character to match, and for 'D' the directive letter; for 'W' it is not read.
// The format "%d %b" becomes D d, W, D b.
struct Token {
    char kind; // 'L' literal, 'W' run of blanks, 'D' directive
    char c;
};

// The locale's abbreviated month names, lower-cased, in the order the parser tries them
// (longest first, ties in calendar order).
struct MonthNames {
    // The two vectors run in parallel: numbers[i] is the month of names[i]. An empty name carries
    // the number 0, which valid_datetime refuses later.
    std::vector<std::string> names;
    std::vector<int> numbers;
};

// Tokens of a format the matcher handles; false leaves the format to the standard parser.
bool compile_format(py::handle f, std::vector<Token> &out, bool &uses_month_name) {
    // A format that is not an ASCII str is not refused here; it just takes the slower way through
    // the standard parser.
    if (!PyUnicode_Check(f.ptr()) || !PyUnicode_IS_ASCII(f.ptr())) {
        return false;
    }
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(f.ptr(), &n);
    if (s == nullptr) {
        throw py::error_already_set();
    }
    // Clearing first lets one vector serve format after format. When the result is false, the
    // vector may hold the tokens up to the point of failure and must not be matched against.
    out.clear();
    uses_month_name = false;
    std::string seen;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // A lone % at the end is left for the standard parser to judge.
            if (i + 1 >= n) {
                return false;
            }
            const char d = s[++i];
            // The standard parser's expression has one named group per directive, so a repeated
            // directive cannot compile there. "%d/%d" therefore returns false and meets that
            // parser's own error.
            if (std::string("dmbyYHMSf").find(d) == std::string::npos ||
                seen.find(d) != std::string::npos) {
                return false; // other directives, %% and repeated groups
            }
            seen += d;
            uses_month_name = uses_month_name || d == 'b';
            out.push_back({'D', d});
        } else if (is_blank(c)) {
            // A run of blanks in the format becomes one token, so two blanks between directives
            // mean the same as one: at least one blank in the text.
            if (out.empty() || out.back().kind != 'W') {
                out.push_back({'W', ' '});
            }
        } else {
            out.push_back({'L', static_cast<char>(c)});
        }
    }
    return true;
}

// Counts years from March, so that the leap day comes last, in eras of 400 years with 146097 days
// each. For 1970-01-01 the shifted year is 1969, era 4, year 369 of the era, day 306 of the year
// and day 135080 of the era; 4 * 146097 + 135080 - 719468 gives 0.
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31
    // for April, 61 for May.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil. Day 0 becomes 719468, which is era 4 and day 135080 of it, then
// year 369, day 306 and March-based month 10; that turns back into January 1, and the January or
// February correction makes the year 1970.
void civil_from_days(int64_t z, int64_t &y, int &m, int &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

constexpr int64_t k_us_per_day = 86400LL * 1000000LL;
// The instants a nanosecond timestamp can hold, in whole microseconds.
constexpr int64_t k_min_us = -9223372036854775LL;
// The largest int64 count of nanoseconds, 9223372036854775807, divided by 1000 with the rest
// dropped. The lower bound mirrors it and so stays clear of the smallest int64, which numpy
// reserves for NaT.
constexpr int64_t k_max_us = 9223372036854775LL;

// The matcher limits each field by itself; this checks them together, as building a datetime
// would. It refuses 30 February, the year 0000, and the seconds 60 and 61 that the %S expression
// lets through.
bool valid_datetime(int year, int month, int day, int hour, int minute, int second, int micro) {
    static const int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) {
        return false;
    }
    // A century is a leap year when 400 divides it: 2000 has 29 days in February, 1900 has 28.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int dim = k_days[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= dim && hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 &&
           second <= 59 && micro >= 0 && micro <= 999999;
}

// Expects fields that form a valid datetime. The LL constants carry the arithmetic in 64 bits.
// 1970-01-02 00:00:01.5 gives 86400000000 + 1500000 = 86401500000.
int64_t epoch_us(int year, int month, int day, int hour, int minute, int second, int micro) {
    return days_from_civil(year, month, day) * k_us_per_day +
           ((hour * 60LL + minute) * 60LL + second) * 1000000LL + micro;
}

// The text form of a datetime (its str), from microseconds since the epoch.
std::string datetime_text(int64_t us) {
    int64_t days = us / k_us_per_day;
    int64_t rest = us % k_us_per_day;
    // C++ division rounds toward zero, so an instant before 1970 leaves a negative rest that must
    // be moved into the previous day. For -1 the rest becomes 86399999999 and the day -1, which
    // reads 1969-12-31 23:59:59.999999.
    if (rest < 0) {
        rest += k_us_per_day;
        --days;
    }
    int64_t y = 0;
    int m = 0, d = 0;
    civil_from_days(days, y, m, d);
    const int64_t secs = rest / 1000000, micro = rest % 1000000;
    char buf[64];
    // Python writes the fraction just when it is not zero, with six digits. The distinction
    // matters because this text is read again by later formats, and one ending in .%f needs the
    // fraction to be there.
    if (micro != 0) {
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02lld:%02lld:%02lld.%06lld",
                      static_cast<long long>(y), m, d, static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60),
                      static_cast<long long>(micro));
    } else {
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02lld:%02lld:%02lld",
                      static_cast<long long>(y), m, d, static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    }
    return buf;
}

// Matches one format against many texts. It keeps references to the tokens and month names, so
// both must outlive it and stay unchanged, and captured_ is sized from the tokens once. parse
// overwrites its members, so one Matcher serves one text at a time.
class Matcher {
  public:
    Matcher(const std::vector<Token> &tokens, const MonthNames &months)
        : tokens_(tokens), months_(months), captured_(tokens.size(), 0) {}

    // Parses one ASCII text; on success stores its instant in microseconds since the epoch.
    bool parse(const char *s, size_t n, int64_t &us) {
        s_ = s;
        n_ = n;
        // The cheap path comes first, and the backtracking search runs when it finds no match.
        // With "%m%d" and the text "12", the month takes both digits and nothing is left for the
        // day; step then finds month 1, day 2.
        long end = first_path();
        if (end < 0) {
            end = step(0, 0);
        }
        // A match that ends early is final and is not retried with other alternatives. "%d/%m/%y"
        // on "01/02/2024" reads the year as 20 and stops at position 8 of 10, so a two-digit year
        // format does not take four-digit years.
        if (end != static_cast<long>(n)) {
            return false; // no match, or text left over after the match
        }
        // The defaults that strptime uses for fields the format does not name: 1 January 1900 at
        // midnight.
        int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
        for (size_t t = 0; t < tokens_.size(); ++t) {
            if (tokens_[t].kind != 'D') {
                continue;
            }
            const int v = captured_[t];
            switch (tokens_[t].c) {
            case 'y':
                // The two-digit pivot of strptime: 68 becomes 2068 and 69 becomes 1969.
                year = v <= 68 ? 2000 + v : 1900 + v;
                break;
            case 'Y':
                year = v;
                break;
            case 'm':
            case 'b':
                month = v;
                break;
            case 'd':
                day = v;
                break;
            case 'H':
                hour = v;
                break;
            case 'M':
                minute = v;
                break;
            case 'S':
                second = v;
                break;
            case 'f':
                micro = v;
                break;
            default:
                break;
            }
        }
        // An impossible date fails the text outright, with no search for another reading, because
        // the match was already settled before the datetime is built.
        if (!valid_datetime(year, month, day, hour, minute, second, micro)) {
            return false;
        }
        us = epoch_us(year, month, day, hour, minute, second, micro);
        return true;
    }

  private:
    struct Candidate {
        size_t len;
        int value;
    };

    // Past the end this gives 0, which is neither a digit nor a blank, so the alternatives below
    // can look ahead without testing the length each time.
    unsigned char at(size_t pos) const {
        return pos < n_ ? static_cast<unsigned char>(s_[pos]) : 0;
    }
    int digit(size_t pos) const { return at(pos) - '0'; }
    bool digit_at(size_t pos) const { return pos < n_ && is_digit(at(pos)); }

    // The alternatives of a directive that match at pos, in the expression's order (at most
    // limit).
    __attribute__((always_inline)) size_t candidates(char d, size_t pos, Candidate *out,
                                                     size_t limit) const {
        size_t k = 0;
// Stores one alternative and returns as soon as limit is reached. With a limit of 1 the later
// alternatives are not worked out at all, and with 16 the caller's array of 16 cannot overflow.
#define QN_ALT(LEN, VALUE)                                                                        \
    do {                                                                                          \
        out[k++] = {LEN, VALUE};                                                                  \
        if (k == limit) {                                                                         \
            return k;                                                                             \
        }                                                                                         \
    } while (0)
        const int c0 = at(pos), c1 = at(pos + 1);
        const bool d0 = is_digit(static_cast<unsigned char>(c0)),
                   d1 = is_digit(static_cast<unsigned char>(c1));
        // Worked out before it is known whether both characters are digits, so it has a meaning
        // just in the branches that have tested them.
        const int two = (c0 - '0') * 10 + (c1 - '0');
        switch (d) {
        case 'd': // 3[0-1]|[1-2]\d|0[1-9]|[1-9]| [1-9]
            // The tests follow the order of the expression. "31" yields 31 with two characters and
            // then 3 with one; "35" yields just 3, and the 5 is left to the next token.
            if (c0 == '3' && (c1 == '0' || c1 == '1')) {
                QN_ALT(2, two);
            }
            if ((c0 == '1' || c0 == '2') && d1) {
                QN_ALT(2, two);
            }
            if (c0 == '0' && d1 && c1 != '0') {
                QN_ALT(2, two);
            }
            if (d0 && c0 != '0') {
                QN_ALT(1, c0 - '0');
            }
            // A day padded with a blank, such as " 7", takes two characters and gives 7.
            if (c0 == ' ' && d1 && c1 != '0') {
                QN_ALT(2, c1 - '0');
            }
            break;
        case 'm': // 1[0-2]|0[1-9]|[1-9]
            // "12" yields 12 and then 1, whereas "13" yields 1 alone.
            if (c0 == '1' && c1 >= '0' && c1 <= '2') {
                QN_ALT(2, two);
            }
            if (c0 == '0' && d1 && c1 != '0') {
                QN_ALT(2, two);
            }
            if (d0 && c0 != '0') {
                QN_ALT(1, c0 - '0');
            }
            break;
        case 'H': // 2[0-3]|[0-1]\d|\d
            if (c0 == '2' && c1 >= '0' && c1 <= '3') {
                QN_ALT(2, two);
            }
            if ((c0 == '0' || c0 == '1') && d1) {
                QN_ALT(2, two);
            }
            if (d0) {
                QN_ALT(1, c0 - '0');
            }
            break;
        case 'M': // [0-5]\d|\d
            // A first digit above 5 cannot begin a two-digit minute: "75" yields 7 with one
            // character.
            if (c0 >= '0' && c0 <= '5' && d1) {
                QN_ALT(2, two);
            }
            if (d0) {
                QN_ALT(1, c0 - '0');
            }
            break;
        case 'S': // 6[0-1]|[0-5]\d|\d
            // 60 and 61 are accepted as the expression accepts them, and valid_datetime refuses
            // the result. Leaving them out here would let "60" match as 6 with a leftover 0, a
            // different path through the format.
            if (c0 == '6' && (c1 == '0' || c1 == '1')) {
                QN_ALT(2, two);
            }
            if (c0 >= '0' && c0 <= '5' && d1) {
                QN_ALT(2, two);
            }
            if (d0) {
                QN_ALT(1, c0 - '0');
            }
            break;
        case 'y': // \d\d
            if (d0 && d1) {
                QN_ALT(2, two);
            }
            break;
        case 'Y': // \d\d\d\d
            if (d0 && d1 && digit_at(pos + 2) && digit_at(pos + 3)) {
                // two holds the first pair of digits: for "2024" that is 20 * 100 + 2 * 10 + 4.
                QN_ALT(4, two * 100 + digit(pos + 2) * 10 + digit(pos + 3));
            }
            break;
        case 'f': { // [0-9]{1,6}, greedy
            size_t len = 0;
            // Takes up to six digits and fills with zeros on the right, since the digits are a
            // fraction: "5" is 500000 microseconds. For "123" the alternatives are 123000, 120000
            // and 100000, longest first.
            while (len < 6 && digit_at(pos + len)) {
                ++len;
            }
            for (; len > 0; --len) {
                int v = 0;
                for (size_t i = 0; i < 6; ++i) {
                    v = v * 10 + (i < len ? digit(pos + i) : 0);
                }
                QN_ALT(len, v);
            }
            break;
        }
        case 'b':
            for (size_t i = 0; i < months_.names.size(); ++i) {
                const std::string &nm = months_.names[i];
                // No alternative matches beyond the end of the text, so pos does not pass n_ and
                // the unsigned difference cannot wrap around.
                if (n_ - pos < nm.size()) {
                    continue;
                }
                bool same = true;
                for (size_t j = 0; j < nm.size() && same; ++j) {
                    // The names were lower-cased when they were read, so lowering the text alone
                    // makes the comparison ignore case.
                    same = lower(at(pos + j)) == static_cast<unsigned char>(nm[j]);
                }
                if (same) {
                    QN_ALT(nm.size(), months_.numbers[i]);
                }
            }
            break;
        default:
            break;
        }
#undef QN_ALT
        return k;
    }

    // The path that takes the first alternative of every token. When it gets through, it is the
    // match (the first in preference order); otherwise -1 and the full search decides.
    long first_path() {
        size_t pos = 0;
        for (size_t t = 0; t < tokens_.size(); ++t) {
            const Token &tok = tokens_[t];
            if (tok.kind == 'L') {
                // Literals ignore case as well, as the expression does: the T and Z in
                // "%Y-%m-%dT%H:%M:%SZ" also read t and z.
                if (pos >= n_ || lower(at(pos)) != lower(static_cast<unsigned char>(tok.c))) {
                    return -1;
                }
                ++pos;
            } else if (tok.kind == 'W') {
                const size_t start = pos;
                while (pos < n_ && is_blank(at(pos))) {
                    ++pos;
                }
                if (pos == start) {
                    return -1;
                }
            } else {
                Candidate c;
                // A limit of 1 asks for the preferred alternative and no other. Finding none does
                // not mean the text fails, just that an earlier token may have to take less.
                if (candidates(tok.c, pos, &c, 1) == 0) {
                    return -1;
                }
                captured_[t] = c.value;
                pos += c.len;
            }
        }
        return static_cast<long>(pos);
    }

    // The end of the first match of tokens[t:] at pos in preference order, or -1.
    long step(size_t t, size_t pos) {
        // With all tokens used up, the end of the match is returned even if text remains; parse
        // compares it with the length. The recursion goes one level deeper per token, so its depth
        // is bounded by the format.
        if (t == tokens_.size()) {
            return static_cast<long>(pos);
        }
        const Token &tok = tokens_[t];
        if (tok.kind == 'L') {
            if (pos < n_ && lower(at(pos)) == lower(static_cast<unsigned char>(tok.c))) {
                return step(t + 1, pos + 1);
            }
            return -1;
        }
        if (tok.kind == 'W') { // \s+, greedy
            size_t end = pos;
            while (end < n_ && is_blank(at(end))) {
                ++end;
            }
            // Tries the longest run of blanks first and gives back one at a time, but keeps at
            // least one.
            for (; end > pos; --end) {
                const long r = step(t + 1, end);
                if (r >= 0) {
                    return r;
                }
            }
            return -1;
        }
        // The alternatives are local to this level, so a deeper level cannot overwrite those still
        // to be tried. captured_[t] is rewritten for each attempt and so holds the value of the
        // successful path when a match is returned.
        Candidate cands[16];
        const size_t k = candidates(tok.c, pos, cands, 16);
        for (size_t i = 0; i < k; ++i) {
            captured_[t] = cands[i].value;
            const long r = step(t + 1, pos + cands[i].len);
            if (r >= 0) {
                return r;
            }
        }
        return -1;
    }

    const std::vector<Token> &tokens_;
    const MonthNames &months_;
    // Indexed by token, not by directive. The entries of literals and blanks stay 0 and are
    // skipped by parse.
    std::vector<int> captured_;
    const char *s_ = nullptr;
    size_t n_ = 0;
};

// ============================================================== the working values of a search

// The text form of every remaining value, in order, as the parse step sees it.
struct Working {
    // The three vectors run in parallel. The pointers in ascii lead into the str objects that
    // texts keeps alive, so a text must stay in texts for as long as its pointer is in use; that
    // is what allows reading them without the GIL.
    std::vector<py::object> texts;
    std::vector<const char *> ascii; // nullptr: the value goes to the standard parser
    std::vector<size_t> lengths;
    // str() of the value after the last text raised: every trial that gets that far raises it.
    std::optional<py::error_already_set> pending;

    void push(py::object text) {
        const char *p = nullptr;
        Py_ssize_t n = 0;
        // A text with other characters is stored with a null pointer and length 0, and is then
        // handled through its str object.
        if (PyUnicode_IS_ASCII(text.ptr())) {
            p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
            if (p == nullptr) {
                throw py::error_already_set();
            }
        }
        ascii.push_back(p);
        lengths.push_back(static_cast<size_t>(n));
        texts.push_back(std::move(text));
    }

    void clear() {
        texts.clear();
        ascii.clear();
        lengths.clear();
        pending.reset();
    }

    void load(py::array values) {
        clear();
        const py::ssize_t n = values.size();
        const char *base = static_cast<const char *>(values.data());
        // Steps through the buffer by its stride, so a view with gaps between its elements works
        // too. The array must be one-dimensional and hold object pointers.
        const py::ssize_t stride = n > 0 ? values.strides(0) : 0;
        texts.reserve(static_cast<size_t>(n));
        ascii.reserve(static_cast<size_t>(n));
        lengths.reserve(static_cast<size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *v = *reinterpret_cast<PyObject *const *>(base + i * stride);
            if (PyUnicode_Check(v)) {
                push(py::reinterpret_borrow<py::object>(v));
                continue;
            }
            // Values that are not text are judged by their str form: datetime.date(2024, 1, 2) is
            // matched as "2024-01-02".
            PyObject *s = PyObject_Str(v);
            if (s == nullptr) {
                // Constructing the exception object takes over the Python error that is set now
                // and clears it, so it can be raised or examined later.
                pending.emplace();
                return; // no trial reads past this value
            }
            push(py::reinterpret_steal<py::object>(s));
        }
    }

    size_t size() const { return texts.size(); }
};

// Success ends the search with this format, Next moves on to the following one, and Stop ends the
// search without a format.
enum class Outcome { Success, Next, Stop };

// What an exception raised inside a trial means for the search.
Outcome classify(py::error_already_set &e) {
    // A ValueError means that this format does not fit, so another may; pandas' out-of-bounds
    // error is one as well. A TypeError lies in the value itself and would come back with every
    // format. Other exceptions are thrown on to the caller.
    if (e.matches(PyExc_ValueError)) {
        return Outcome::Next;
    }
    if (e.matches(PyExc_TypeError)) {
        return Outcome::Stop;
    }
    throw e;
}

// One value through the standard parser; its instant in microseconds since the epoch.
Outcome parse_in_python(py::handle text, py::handle format, int64_t &us,
                        py::object *parsed = nullptr) {
    try {
        py::object dt = qn::getattr(qn::imports().std.datetime(), k_strptime())(text, format);
        auto field = [&](const qn::Name &n) { return qn::getattr(dt, n).cast<int>(); };
        // Rebuilt from the fields so that the result has the same scale as Matcher::parse, and
        // callers can mix values from both parsers in one vector.
        us = epoch_us(field(k_year()), field(k_month()), field(k_day()), field(k_hour()),
                      field(k_minute()), field(k_second()), field(k_microsecond()));
        if (parsed != nullptr) {
            *parsed = std::move(dt);
        }
        return Outcome::Success;
    } catch (py::error_already_set &e) {
        return classify(e);
    }
}

// End means that the remaining texts were all read, Fail that the matcher refused one, and Python
// that the text at position at needs the standard parser. at is set in that last case alone.
enum class Scan { End, Fail, Python };

// Parses texts[from:] until one fails or needs the standard parser. Touches no Python object.
Scan scan(Matcher &matcher, const Working &w, size_t from, size_t &at, int64_t *us) {
    const size_t n = w.size();
    for (size_t i = from; i < n; ++i) {
        if (w.ascii[i] == nullptr) {
            at = i;
            return Scan::Python;
        }
        if (!matcher.parse(w.ascii[i], w.lengths[i], us[i])) {
            return Scan::Fail;
        }
    }
    return Scan::End;
}

// A conversion that fails leaves the parsed datetimes as the working values of the next trial.
void replace_by_datetimes(Working &w, const std::vector<int64_t> &us) {
    // Needs an instant for every value, so it may run just after a whole trial has parsed. With
    // "%d/%m/%Y" the text "01/01/3000" is readable but beyond the nanosecond range, and the
    // following formats then see "3000-01-01 00:00:00".
    w.clear();
    for (int64_t v : us) {
        w.push(py::str(datetime_text(v)));
    }
}

// A trial of a format the matcher handles: parse every value, then the nanosecond range check that
// the conversion of parsed datetimes makes.
Outcome matcher_trial(Matcher &matcher, Working &w, py::handle format, std::vector<int64_t> &us) {
    const size_t n = w.size();
    us.resize(n); // every entry is written before it is read
    size_t from = 0;
    while (from < n) {
        size_t at = 0;
        Scan s;
        {
            // The GIL is released for the scan alone. For five texts of which the third is not
            // ASCII, the scan reads two, the standard parser reads the third with the GIL held,
            // and a second scan starts at the fourth.
            py::gil_scoped_release nogil;
            s = scan(matcher, w, from, at, us.data());
        }
        if (s == Scan::Fail) {
            return Outcome::Next;
        }
        if (s == Scan::End) {
            break;
        }
        const Outcome o = parse_in_python(w.texts[at], format, us[at]);
        if (o != Outcome::Success) {
            return o;
        }
        from = at + 1;
    }
    // Asked after the readable texts and not before: a format that fails on an earlier text moves
    // on to the next format, and just one that gets this far meets the stored error.
    if (w.pending) {
        return classify(*w.pending);
    }
    // Runs after the whole column has parsed, because the conversion it stands for gets all the
    // datetimes at once. An unreadable text late in the column thus counts before an out-of-range
    // date early in it, and leaves the working texts as they were.
    for (int64_t v : us) {
        if (v < k_min_us || v > k_max_us) {
            replace_by_datetimes(w, us);
            return Outcome::Next;
        }
    }
    return Outcome::Success;
}

// A trial of any other format: the standard parser on each value, then pandas' conversion.
Outcome python_trial(Working &w, py::handle format) {
    py::list parsed;
    for (size_t i = 0; i < w.size(); ++i) {
        // The instant is required by the call but not used in this trial; the datetime object
        // itself goes on to pandas.
        int64_t us = 0;
        py::object dt;
        const Outcome o = parse_in_python(w.texts[i], format, us, &dt);
        if (o != Outcome::Success) {
            return o;
        }
        parsed.append(dt);
    }
    if (w.pending) {
        return classify(*w.pending);
    }
    try {
        // The converted series is thrown away: what counts is whether the conversion raises. If it
        // raises a ValueError, the datetimes' own texts replace the working values, just as in
        // matcher_trial.
        qn::imports().pandas.module().attr("to_datetime")(
            qn::imports().pandas.module().attr("Series")(parsed, "dtype"_a = "object"),
            "format"_a = format, "errors"_a = "raise");
    } catch (py::error_already_set &e) {
        const Outcome o = classify(e);
        if (o == Outcome::Next) {
            w.clear();
            for (py::handle dt : parsed) {
                w.push(py::str(dt));
            }
        }
        return o;
    }
    return Outcome::Success;
}

// When a name is not ASCII, the result is empty and ascii false, and the caller then leaves
// formats with %b to the standard parser.
MonthNames locale_month_names(bool &ascii) {
    MonthNames out;
    ascii = true;
    py::handle abbr = qn::imports().std.month_abbr();
    std::vector<std::pair<std::string, int>> names;
    // month_abbr has an empty entry at index 0, so the months start at 1.
    for (int i = 1; i <= 12; ++i) {
        py::object entry = abbr[py::int_(i)];
        py::object name = qn::getattr(entry, k_lower())();
        if (!PyUnicode_IS_ASCII(name.ptr())) {
            ascii = false;
            return out;
        }
        names.emplace_back(name.cast<std::string>(), i);
    }
    // Longest first, ties in calendar order; the first name equal to the matched text gives the
    // month.
    size_t longest = 0;
    for (const auto &p : names) {
        longest = std::max(longest, p.first.size());
    }
    // Counts down from the longest length to 0 inclusive; the test reads len before lowering it,
    // which keeps the unsigned counter from being used after it wraps. Longer names come first so
    // that a short name that begins a longer one does not match in its place.
    for (size_t len = longest + 1; len-- > 0;) {
        for (const auto &p : names) {
            if (p.first.size() == len) {
                int number = p.second;
                // Where two months share an abbreviation, both entries get the number of the
                // earlier month, since the text alone cannot tell them apart.
                for (const auto &q : names) {
                    if (q.first == p.first) {
                        number = q.second;
                        break;
                    }
                }
                out.names.push_back(p.first);
                out.numbers.push_back(len == 0 ? 0 : number);
            }
        }
    }
    return out;
}

// Does not return, so get_date_format can end with it instead of a return value.
[[noreturn]] void raise_unknown_format(py::handle name) {
    std::string text = qn::text(name);
    qn::raise(qn::imports().kit.UnknownDateFormatError(),
              "Unable to infer date format for column " + text + ".");
}

// The values of an object column that holds only exact str objects, which are never missing;
// nothing otherwise.
std::optional<py::array> plain_text_values(py::handle sr) {
    py::object dtype = qn::getattr(sr, k_dtype());
    // An extension dtype of pandas is not a numpy dtype and has to be ruled out before the
    // reinterpreting cast that follows.
    if (!py::isinstance<py::dtype>(dtype) ||
        py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') {
        return std::nullopt;
    }
    py::array values(qn::getattr(sr, k_to_numpy())());
    if (values.ndim() != 1 || values.dtype().kind() != 'O') {
        return std::nullopt;
    }
    const char *base = static_cast<const char *>(values.data());
    const py::ssize_t n = values.size(), stride = n > 0 ? values.strides(0) : 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        // A single None, NaN or instance of a str subclass sends the whole column down the general
        // route, where pandas decides what is missing.
        if (!PyUnicode_CheckExact(*reinterpret_cast<PyObject *const *>(base + i * stride))) {
            return std::nullopt;
        }
    }
    return values;
}

// Whether a value of an exact-str array equals one of the texts; nothing when the texts are not
// a list or tuple of exact str objects (then equality is theirs to define).
std::optional<bool> holds_any(const py::array &values, py::handle texts) {
    if (!PyList_CheckExact(texts.ptr()) && !PyTuple_CheckExact(texts.ptr())) {
        return std::nullopt;
    }
    py::sequence seq = py::reinterpret_borrow<py::sequence>(texts);
    std::vector<PyObject *> wanted;
    for (py::handle t : seq) {
        if (!PyUnicode_CheckExact(t.ptr())) {
            return std::nullopt;
        }
        // Borrowed pointers: seq keeps the container alive, and the container its texts, until the
        // function returns.
        wanted.push_back(t.ptr());
    }
    const char *base = static_cast<const char *>(values.data());
    const py::ssize_t n = values.size(), stride = n > 0 ? values.strides(0) : 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *v = *reinterpret_cast<PyObject *const *>(base + i * stride);
        for (PyObject *t : wanted) {
            // Comparing the lengths first is cheap and settles most pairs, as the texts sought are
            // short and dates are longer.
            if (PyUnicode_GET_LENGTH(v) == PyUnicode_GET_LENGTH(t) &&
                PyUnicode_Compare(v, t) == 0) {
                return true;
            }
        }
    }
    return false;
}

// The tokens of one format after another, with the locale's month names read once, when a
// format first needs them.
struct FormatCompiler {
    // Overwritten by each call of compile, so a Matcher built on these tokens is good until the
    // next format is compiled.
    std::vector<Token> tokens;
    MonthNames months;
    bool months_known = false, months_ascii = true;

    // Whether the matcher handles the format; false leaves it to the standard parser.
    bool compile(py::handle format) {
        bool uses_month_name = false;
        const bool compiled = compile_format(format, tokens, uses_month_name);
        if (!compiled || !uses_month_name) {
            return compiled;
        }
        // Reading the month names needs Python calls, so a search that ends before any format with
        // %b does without them.
        if (!months_known) {
            months = locale_month_names(months_ascii);
            months_known = true;
        }
        // With month names that are not ASCII, just the formats that use %b go to the standard
        // parser; the numeric ones still go through the matcher.
        return months_ascii;
    }
};

// Tries the table in order and returns the first format that reads every value. "03/04/21" is
// taken by "%d/%m/%y" as 3 April 2021, although "%m/%d/%y" fits too; adding "03/25/21" to the
// column rules the first one out. With no values left to read, the first format of the table
// succeeds at once.
py::object get_date_format(py::object sr) {
    // Exact str values are never missing: dropping the missing values would only copy the column.
    std::optional<py::array> plain = plain_text_values(sr);
    py::object work = plain ? sr : qn::getattr(sr, k_dropna())();
    if (!plain) {
        py::object kind = qn::getattr(qn::getattr(work, k_dtype()), k_kind());
        // The kind "M" covers datetime64 columns with and without a time zone.
        if (py::str(kind).equal(py::str("M"))) {
            return py::str(k_default_format);
        }
    }
    py::object formats = module_attr(k_DATE_FORMATS());
    py::object missing = module_attr(k_MISSING_VALUE_FORMATS());
    Working values;
    bool prepared = false;
    FormatCompiler compiler;
    std::vector<int64_t> instants;
    for (py::handle format : py::iter(formats)) {
        // Runs on the first pass of the loop, after the table itself has been looked up, and
        // leaves work and values ready for the passes that follow.
        if (!prepared) {
            // Removing the missing-value texts gives the same series in every trial, so it is
            // done once; when it fails, it would fail in every trial alike.
            std::optional<bool> any_missing = plain ? holds_any(*plain, missing) : std::nullopt;
            // A definite false means that no text has to go, and the pandas calls are skipped. An
            // empty result means that the question could not be answered here, so pandas is asked.
            if (!any_missing || *any_missing) {
                try {
                    py::object found = qn::getattr(work, k_isin())(missing);
                    if (qn::truthy(qn::getattr(found, k_any())())) {
                        py::object rows = work[found];
                        py::object labels = qn::getattr(rows, k_index());
                        work = qn::getattr(work, k_drop())(labels);
                        // The array still holds the texts that were just dropped from work, so it
                        // is given up and the values are loaded from work instead.
                        plain.reset();
                    }
                } catch (py::error_already_set &e) {
                    // Called for its rethrow: exceptions other than ValueError and TypeError leave
                    // from here, while those two end in the unknown-format error whichever result
                    // comes back.
                    classify(e);
                    raise_unknown_format(qn::getattr(work, k_name()));
                }
            }
            values.load(plain ? *plain
                              : py::array(qn::getattr(work, k_to_numpy())("dtype"_a = "object")));
            prepared = true;
        }
        const bool compiled = compiler.compile(format);
        Outcome o;
        if (compiled) {
            // Built anew for each format, since it sizes its captures from the tokens. The values
            // are shared by all trials, and a trial that fails in the conversion changes them for
            // the next.
            Matcher matcher(compiler.tokens, compiler.months);
            o = matcher_trial(matcher, values, format, instants);
        } else {
            o = python_trial(values, format);
        }
        if (o == Outcome::Success) {
            return py::reinterpret_borrow<py::object>(format);
        }
        if (o == Outcome::Stop) {
            break;
        }
    }
    raise_unknown_format(qn::getattr(work, k_name()));
}

// How many values the format reads into the range of pandas' dates, each distinct text
// counting as often as it stands in the column; counting stops once more than `limit` have
// failed. A null matcher leaves every text to the standard parser.
int64_t count_read(Matcher *matcher, const Working &w, const std::vector<int64_t> &times,
                   py::handle format, int64_t limit) {
    // Once failed passes the limit the loops end and read is a partial count. The callers choose
    // the limit so that this does not matter: such a format can no longer reach the best one.
    const size_t n = w.size();
    int64_t read = 0, failed = 0;
    size_t i = 0;
    while (i < n && failed <= limit) {
        if (matcher != nullptr && w.ascii[i] != nullptr) {
            // Released for a whole run of ASCII texts and not per text, which would cost more than
            // the match. The run ends at the end of the values, past the limit, or at a text for
            // the standard parser, and the outer loop then goes on from there.
            py::gil_scoped_release nogil; // matcher, times and w's ASCII texts only
            for (; i < n && w.ascii[i] != nullptr && failed <= limit; ++i) {
                int64_t us = 0;
                const bool ok = matcher->parse(w.ascii[i], w.lengths[i], us) && us >= k_min_us &&
                                us <= k_max_us;
                (ok ? read : failed) += times[i];
            }
            continue;
        }
        // Here a TypeError counts as one failed text, like a ValueError, instead of ending the
        // search: the aim is a count and not a complete reading.
        int64_t us = 0;
        const bool ok = parse_in_python(w.texts[i], format, us) == Outcome::Success &&
                        us >= k_min_us && us <= k_max_us;
        (ok ? read : failed) += times[i];
        ++i;
    }
    return read;
}

// The format of the table that reads the most values of a column that no format reads whole
// (the first of them in table order), or None when none reads any: one bad cell then costs
// that cell, not the reading of every other date.
py::object most_read_format(py::object sr) {
    py::object work = qn::getattr(sr, k_dropna())();
    py::object counts;
    try {
        py::object found = qn::getattr(work, k_isin())(module_attr(k_MISSING_VALUE_FORMATS()));
        work = qn::getattr(work, k_drop())(qn::getattr(work[found], k_index()));
        // Each distinct text is then parsed once and weighted by how often it occurs: a, a, b
        // become a with 2 and b with 1. Leaving them unsorted keeps the work down, as the order
        // does not affect the counts.
        counts = qn::getattr(work, k_value_counts())("sort"_a = false);
    } catch (py::error_already_set &e) {
        classify(e); // anything but ValueError and TypeError propagates
        return py::none(); // values the search cannot compare, as no format read them
    }
    Working values;
    values.load(py::array(
        qn::getattr(qn::getattr(counts, k_index()), k_to_numpy())("dtype"_a = "object")));
    // Converts to contiguous int64 where needed, because the data pointer is read as a plain array
    // below.
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> weights(
        qn::getattr(counts, k_to_numpy())());
    // A text whose str() failed ends the values early; the rest count as not read.
    std::vector<int64_t> times(weights.data(), weights.data() + values.size());
    int64_t total = 0;
    for (int64_t t : times) {
        total += t;
    }
    // The formats are counted in the order of what they read of the first distinct texts, so
    // that a format reading nearly all comes first and every later count ends within a few
    // failures; ties still go to the first format of the table.
    std::vector<py::object> formats;
    // Kept as owned references in table order, so that an index identifies a format and also
    // settles ties.
    for (py::handle format : py::iter(module_attr(k_DATE_FORMATS()))) {
        formats.push_back(py::reinterpret_borrow<py::object>(format));
    }
    FormatCompiler compiler;
    // Compiling replaces the shared tokens, so each count compiles again and builds its own
    // Matcher. When the format does not compile, the Matcher is still constructed but not passed
    // on, and each text goes to the standard parser.
    auto count = [&](size_t f, const Working &texts, const std::vector<int64_t> &weights,
                     int64_t limit) {
        const bool compiled = compiler.compile(formats[f]);
        Matcher matcher(compiler.tokens, compiler.months);
        return count_read(compiled ? &matcher : nullptr, texts, weights, formats[f], limit);
    };
    Working head;
    // A sample of at most 1000 distinct texts, each with weight 1, is enough to rank the formats.
    // The limit passed for it equals its size and cannot be exceeded, so these counts are
    // complete.
    const size_t head_size = std::min<size_t>(values.size(), 1000);
    for (size_t i = 0; i < head_size; ++i) {
        head.push(values.texts[i]);
    }
    const std::vector<int64_t> ones(head_size, 1);
    std::vector<std::pair<int64_t, size_t>> order;
    for (size_t f = 0; f < formats.size(); ++f) {
        // The count is negated so that an ascending sort puts the best format first. Equal counts
        // are ordered by the second member, the position in the table.
        order.emplace_back(-count(f, head, ones, static_cast<int64_t>(head_size)), f);
    }
    std::stable_sort(order.begin(), order.end());
    int64_t best = 0;
    size_t best_at = formats.size();
    for (const auto &entry : order) {
        const size_t f = entry.second;
        // A format that fails on more than total - best values reads fewer than best, so counting
        // can stop there. With 100 values and a best of 98, the third failure ends the count; a
        // format that ties at 98 fails just twice and is counted in full.
        const int64_t read = count(f, values, times, total - best);
        // The formats are not visited in table order here, so a tie has to be settled by index.
        // The test for read > 0 keeps a format that reads nothing from being chosen.
        if (read > best || (read == best && read > 0 && f < best_at)) {
            best = read;
            best_at = f;
        }
    }
    py::object best_format = best_at < formats.size() ? formats[best_at] : py::none();
    return best_format;
}

// A series without a time zone is returned as the same object, not a copy.
py::object to_naive_utc(py::object sr) {
    py::object dtype = qn::getattr(sr, k_dtype());
    const int aware = PyObject_IsInstance(
        dtype.ptr(), qn::imports().pandas.module().attr("DatetimeTZDtype").ptr());
    // The instance check can itself raise, which shows as a negative result and must not be taken
    // for a yes.
    if (aware < 0) {
        throw py::error_already_set();
    }
    if (aware == 0) {
        return sr;
    }
    // Two steps are needed: tz_convert moves the clock time to UTC, and tz_localize(None) drops
    // the zone while keeping that clock time. 12:00 at +02:00 becomes 10:00; dropping the zone
    // alone would have kept 12:00.
    py::object utc = qn::getattr(qn::getattr(sr, k_dt()), k_tz_convert())("UTC");
    return qn::getattr(qn::getattr(utc, k_dt()), k_tz_localize())(py::none());
}

// ============================================================== date-time metas

std::string name_text(py::handle self) { return qn::text(qn::getattr(self, k_name())); }

void set_column(py::handle df, py::handle key, py::handle value) {
    if (PyObject_SetItem(df.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// For a column d the children are d_dow, d_day, d_month and d_year, names that must match the
// columns convert_df_for_children writes. It treats name as a str without converting it, so the
// constructors check their arguments first.
py::list default_children(py::handle name) {
    py::object String = module_attr(k_String());
    py::object Integer = module_attr(k_Integer());
    py::str n = py::reinterpret_borrow<py::str>(name);
    py::list children;
    children.append(String(n + py::str("_dow")));
    children.append(Integer(n + py::str("_day")));
    children.append(Integer(n + py::str("_month")));
    children.append(Integer(n + py::str("_year")));
    return children;
}

void check_date_time_arguments(py::handle name, py::handle nan_freq, py::handle num_rows,
                               py::handle date_format) {
    qn::check_column_meta_arguments(name, nan_freq, num_rows);
    // The last argument lets None through, since None is the default and means that the format is
    // still to be inferred.
    qn::require_exact(date_format, &PyUnicode_Type, "date_format", true);
}

// The format is settled once: inferred when unknown; when no candidate reads every value, the
// one that reads the most, and unknown only when none reads any.
void settle_date_format(py::handle self, py::handle df) {
    // A known format is kept even if a later batch does not fit it; the values it cannot read then
    // become NaT.
    if (!qn::getattr(self, k_date_format()).is_none()) {
        return;
    }
    py::object format = py::none();
    py::object column = qn::column_of(self, df);
    try {
        format = module_attr(k_get_date_format())(column);
    } catch (py::error_already_set &e) {
        if (!e.matches(qn::imports().kit.UnknownDateFormatError())) {
            throw;
        }
        // Left unknown, the format would be pandas' guess from the first value, which reads
        // day-first dates month-first and loses those it cannot.
        format = most_read_format(column);
    }
    // May still store None, when no format reads any value. The test at the top then lets the next
    // batch try again.
    qn::setattr(self, k_date_format(), format);
}

// The distinct non-missing dates of the parsed frame, in order of first appearance.
py::list distinct_dates(py::handle self, py::handle parsed) {
    // The column comes from the parsed frame, so texts that did not parse are NaT by now and go
    // with the missing values. The numpy array gives the dates the meta's own dtype before they
    // become a list.
    py::object values =
        qn::getattr(qn::getattr(qn::column_of(self, parsed), k_dropna())(), k_unique())();
    return py::list(qn::imports().numpy.module().attr("array")(
        values, "dtype"_a = qn::getattr(self, k_dtype())));
}

// Applies Python's own comparison with 0, so NaN is not positive and a value that cannot be
// compared with a number raises.
bool positive(py::handle x) {
    const int r = PyObject_RichCompareBool(x.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// pandas gives the calendar parts as narrower integers, which become int64 here. A column with
// missing dates gives floating parts with NaN, and these stay as they are because an integer
// cannot hold NaN.
py::object as_int64(py::object sr) {
    py::object kind = qn::getattr(qn::getattr(sr, k_dtype()), k_kind());
    if (py::str(kind).equal(py::str("i"))) {
        return qn::getattr(sr, k_astype())("int64");
    }
    return sr;
}

// The stored class_name picks the class, so a TimeDeltaDay comes back as itself even though the
// lookup starts at TimeDelta.
py::object unit_meta_from_dict(py::handle d) {
    py::object unit = qn::get_or_none(d, "unit_meta");
    if (unit.is_none()) {
        return unit;
    }
    py::object class_name = unit[py::str("class_name")];
    return qn::getattr(module_attr(k_TimeDelta()), k_from_name_and_dict())(class_name, unit);
}

py::object children_from_dict(py::handle d) {
    return qn::getattr(py::handle(g_value_meta), k_children_from_dict())(d);
}

// The constructor keywords a stored date-time meta holds, in the constructor's check order
// (the stored values are passed unconverted, so the constructor's type rules apply).
py::dict date_time_kwargs(py::handle d) {
    // Shared by the from_dict of both date-time classes. A key that is absent becomes None, which
    // the constructor treats like an argument that was not given: children of None, for one, get
    // the default set.
    py::dict kwargs;
    kwargs["name"] = qn::get_item(d, py::str("name"));
    kwargs["children"] = children_from_dict(d);
    kwargs["num_rows"] = qn::get_or_none(d, "num_rows");
    kwargs["nan_freq"] = qn::get_or_none(d, "nan_freq");
    kwargs["categories"] = qn::get_or_none(d, "categories");
    kwargs["unit_meta"] = unit_meta_from_dict(d);
    kwargs["date_format"] = qn::get_or_none(d, "date_format");
    return kwargs;
}

// The suffix of each new column and the dt accessor that fills it. The day name is not listed, as
// it is text from a method call. revert_df_from_children reads these same six suffixes, so the two
// have to change together.
const char *const k_calendar_fields[][2] = {
    {"_second", "second"}, {"_minute", "minute"}, {"_hour", "hour"},
    {"_day", "day"},       {"_month", "month"},   {"_year", "year"},
};
} // namespace

PYBIND11_MODULE(datetime, m) {
    // Takes a reference that is kept for the life of the process. It has to come before anything
    // that goes through module_attr, which includes every constructor and method below.
    g_module = m.inc_ref().ptr();
    m.doc() = "Date-format inference and the metas of duration and date-time columns.";
    py::module_ typing = py::module_::import("typing");
    m.attr("datetime") = py::reinterpret_borrow<py::object>(qn::imports().std.datetime());
    py::object numpy = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    py::object pandas = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    m.attr("np") = numpy;
    m.attr("pd") = pandas;
    py::module_ base = py::module_::import("quillane.metadata.base");
    py::object Affine = base.attr("Affine");
    py::object Scale = base.attr("Scale");
    py::object ValueMeta = base.attr("ValueMeta");
    g_value_meta = ValueMeta.inc_ref().ptr();
    m.attr("Affine") = Affine;
    m.attr("Scale") = Scale;
    m.attr("ValueMeta") = ValueMeta;
    m.attr("MetaNotExtractedError") = qn::imports().kit.MetaNotExtractedError();
    m.attr("UnknownDateFormatError") = qn::imports().kit.UnknownDateFormatError();
    m.attr("String") = py::module_::import("quillane.metadata.value.categorical").attr("String");
    m.attr("Integer") = py::module_::import("quillane.metadata.value.continuous").attr("Integer");
    qn::imports().std.month_abbr();

    m.attr("DateType") = typing.attr("TypeVar")("DateType", "bound"_a = "DateTime");
    py::list missing;
    for (const char *s : k_missing_value_formats) {
        missing.append(py::str(s));
    }
    // A list, whereas DATE_FORMATS is a tuple. Both are looked up on the module at each search, so
    // texts added to this list count from the next search on.
    m.attr("MISSING_VALUE_FORMATS") = missing;
    py::list formats;
    for (const char *s : k_date_formats) {
        formats.append(py::str(s));
    }
    m.attr("DATE_FORMATS") = py::tuple(formats);

    // TimeDelta and TimeDeltaDay -----------------------------------------------------------
    py::object TimeDelta =
        qn::ClassBuilder(m, "TimeDelta", py::make_tuple(Scale[numpy.attr("timedelta64")]))
            .attr("dtype", py::str("timedelta64[ns]"))
            .attr("_precision", numpy.attr("timedelta64")(1, "ns"))
            .def("__init__",
                 {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
                  "categories: Optional[Sequence[np.timedelta64]]"_p = py::none(),
                  "nan_freq: Optional[float]"_p = py::none(),
                  "num_rows: Optional[int]"_p = py::none(),
                  "unit_meta: Optional[TimeDelta]"_p = py::none()},
                 [](qn::Defining cls, py::handle self, py::object name, py::object children,
                    py::object categories, py::object nan_freq, py::object num_rows,
                    py::object unit_meta) {
                     qn::forward_column_meta_init(cls, self, name, children, categories, nan_freq, num_rows, unit_meta);
                 })
            .finish();

    // Inherits the constructor and methods of TimeDelta; just the resolution differs, whole days
    // instead of nanoseconds.
    qn::ClassBuilder(m, "TimeDeltaDay", py::make_tuple(TimeDelta))
        .attr("dtype", py::str("timedelta64[D]"))
        .attr("_precision", numpy.attr("timedelta64")(1, "D"))
        .finish();

    // DateTime -----------------------------------------------------------------------------
    py::object DateTime =
        qn::ClassBuilder(m, "DateTime", py::make_tuple(Affine[numpy.attr("datetime64")]))
            .doc(
                "Describe a column of points in time: native date-times or text that reads as "
                "dates.\n\n"
                "The text format is settled once (given or inferred), the column is parsed into "
                "naive\n"
                "UTC datetime64[ns] values, and the calendar parts of the dates are described by\n"
                "child metas.\n\n"
                "Parameters\n----------\n"
                "name : str\n    The column's name.\n"
                "children : sequence of ValueMeta, optional\n"
                "    By default a String for the day name and Integer metas for the day of the\n"
                "    month, the month and the year.\n"
                "categories : sequence of numpy.datetime64, optional\n"
                "nan_freq : float, optional\n"
                "num_rows : int, optional\n"
                "unit_meta : TimeDelta, optional\n    The meta of the gaps between dates.\n"
                "date_format : str, optional\n    The strptime format of the column's text.\n")
            .attr("dtype", py::str("datetime64[ns]"))
            .def("__init__",
                 {"self", "name: str", "children"_p = py::none(), "categories"_p = py::none(),
                  "nan_freq: Optional[float]"_p = py::none(),
                  "num_rows: Optional[int]"_p = py::none(), "unit_meta"_p = py::none(),
                  "date_format: Optional[str]"_p = py::none()},
                 [](qn::Defining cls, py::handle self, py::object name, py::object children,
                    py::object categories, py::object nan_freq, py::object num_rows,
                    py::object unit_meta, py::object date_format) {
                     // The checks stand first so that a bad name raises its own error before
                     // default_children joins suffixes to it.
                     check_date_time_arguments(name, nan_freq, num_rows, date_format);
                     if (children.is_none()) {
                         children = default_children(name);
                     }
                     qn::getattr(qn::super(cls, self), k_dunder_init())(
                         "name"_a = name, "children"_a = children, "categories"_a = categories,
                         "nan_freq"_a = nan_freq, "num_rows"_a = num_rows,
                         "unit_meta"_a = unit_meta);
                     // Set after the base constructor has returned, so code that runs inside that
                     // constructor cannot rely on date_format.
                     qn::setattr(self, k_date_format(), date_format);
                 })
            .def(
                "extract", {"self", "df: pd.DataFrame"},
                [](qn::Defining cls, py::handle self, py::object df) {
                    // The order is fixed: parsing needs the settled format, and the categories
                    // need the parsed dates. The base class then gets the parsed frame and not the
                    // caller's, so it works on dates and not on text.
                    settle_date_format(self, df);
                    // Called through self, so the business-day check of BusDateTime applies here
                    // too.
                    py::object parsed = qn::getattr(self, k_parse_date_values())(df);
                    qn::setattr(self, k_categories(), distinct_dates(self, parsed));
                    qn::getattr(qn::super(cls, self), k_extract())(parsed);
                    return qn::self_ref(self);
                },
                qn::doc(
                    "Describe the column: settle its format, parse it and describe the dates and\n"
                    "their calendar parts."))
            .def(
                "parse_date_values", {"self", "df: pd.DataFrame", "-> pd.DataFrame"},
                [](py::handle self, py::object df) {
                    // With "coerce" a value the format does not read becomes NaT instead of
                    // stopping the whole column. Here date_format may still be None, and pandas
                    // then infers a format itself.
                    py::object parsed = qn::imports().pandas.module().attr("to_datetime")(
                        qn::column_of(self, df), "format"_a = qn::getattr(self, k_date_format()),
                        "errors"_a = "coerce");
                    parsed = module_attr(k_to_naive_utc())(parsed);
                    return qn::getattr(parsed, k_to_frame())(qn::getattr(self, k_name()));
                },
                qn::doc("The column parsed with the date format into naive UTC dates, as a new\n"
                        "one-column frame; values that do not parse become NaT."))
            .def(
                "update_meta", {"self", "df: pd.DataFrame"},
                [](qn::Defining cls, py::handle self, py::object df) -> py::object {
                    // A meta never extracted describes its first batch as extract does, with
                    // the caller's frame: the base would fall back to extraction too, but on
                    // the parsed frame, which settles an unknown format as the default one.
                    py::object current;
                    bool first_batch = false;
                    try {
                        // Reading the categories or nan_freq of a meta that was never extracted
                        // raises MetaNotExtractedError, which the handler below takes as the sign
                        // of a first batch. current is kept for the merge further down.
                        current = qn::getattr(self, k_categories());
                        py::object freq = qn::getattr(self, k_nan_freq());
                        // A nan_freq above 0 without num_rows is a preset and not the result of an
                        // extraction, since an earlier batch would have left a row count. num_rows
                        // is tested first, so nan_freq is compared just when it is None.
                        first_batch = qn::getattr(self, k_num_rows()).is_none() && positive(freq);
                    } catch (py::error_already_set &e) {
                        if (!e.matches(qn::imports().kit.MetaNotExtractedError())) {
                            throw;
                        }
                        first_batch = true;
                    }
                    if (first_batch) {
                        // Looked up on the instance, so a subclass that overrides extract also
                        // handles its first batch that way.
                        return qn::getattr(self, k_extract())(df);
                    }
                    settle_date_format(self, df);
                    py::object parsed = qn::getattr(self, k_parse_date_values())(df);
                    // The union of the new and the earlier dates, with a date found in both
                    // standing once. The set keeps no order, so after an update the categories no
                    // longer follow the order of appearance.
                    py::set merged(distinct_dates(self, parsed));
                    for (py::handle c : current) {
                        merged.add(c);
                    }
                    qn::setattr(self, k_categories(), py::list(merged));
                    qn::getattr(qn::super(cls, self), k_update_meta())(parsed);
                    return qn::self_ref(self);
                },
                qn::doc("Fold a further batch of the column into the description."))
            .def("_create_unit_meta", {"self", "-> TimeDelta"},
                 [](py::handle self) {
                     // Names the unit metas like derivatives: for a column d the gaps are d' and
                     // the gaps between those d''. The second TimeDelta gets no unit meta here.
                     std::string name = name_text(self);
                     py::object td = module_attr(k_TimeDelta());
                     return td(qn::decode_text(name + "'"), "unit_meta"_a = td(qn::decode_text(name + "''")));
                 })
            .def_property(
                "unit_meta",
                [](py::handle self) {
                    // Reading the attribute directly would give None before extraction; the
                    // property raises instead, so a caller cannot mistake a meta that is not ready
                    // for one without gaps.
                    py::object unit = qn::getattr(self, k_unit_meta_attr());
                    if (unit.is_none()) {
                        qn::raise(qn::imports().kit.MetaNotExtractedError(),
                                  "Meta " + name_text(self) + " not extracted.");
                    }
                    return unit;
                },
                nullptr, "The meta of the gaps between dates.")
            .def("create_index", {"self", "df: pd.DataFrame", "-> pd.DatetimeIndex"},
                 [](py::handle self, py::object df) {
                     // errors keeps its default here, so in contrast to parse_date_values a value
                     // that does not parse raises. A time zone is not converted to UTC either.
                     py::object index =
                         qn::imports().pandas.module().attr("Index")(qn::column_of(self, df));
                     return qn::imports().pandas.module().attr("to_datetime")(
                         index, "format"_a = qn::getattr(self, k_date_format()));
                 })
            .def(
                "convert_df_for_children", {"self", "df: pd.DataFrame", "-> None"},
                [](py::handle self, py::object df) {
                    py::object name = qn::getattr(self, k_name());
                    py::str n = py::str(name);
                    // Parses into a separate frame before df is touched, so a failure in parsing
                    // leaves the caller's frame whole. In a column d, 2024-03-05 14:30:00 becomes
                    // d_dow "Tuesday", d_day 5, d_month 3, d_year 2024, d_hour 14, d_minute 30 and
                    // d_second 0.
                    py::object dates =
                        qn::column_of(self, qn::getattr(self, k_parse_date_values())(df));
                    py::object dt = qn::getattr(dates, k_dt());
                    set_column(df, n + py::str("_dow"), qn::getattr(dt, k_day_name())());
                    for (const auto &f : k_calendar_fields) {
                        set_column(df, n + py::str(f[0]), as_int64(dt.attr(f[1])));
                    }
                    qn::getattr(df, k_drop())("columns"_a = name, "inplace"_a = true);
                },
                qn::doc("Replace the date column of df by its calendar columns, in place."))
            .def(
                "revert_df_from_children", {"self", "df: pd.DataFrame", "-> None"},
                [](py::handle self, py::object df) {
                    py::object name = qn::getattr(self, k_name());
                    py::str n = py::str(name);
                    py::object loc = qn::getattr(df, k_loc());
                    py::object all_rows =
                        py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr));
                    py::object years = loc[py::make_tuple(all_rows, n + py::str("_year"))];
                    // The year alone decides whether a row has a date. The other parts are read
                    // for these rows just afterwards, so a row without a year may have anything in
                    // them.
                    py::object present = qn::getattr(years, k_notna())();
                    py::dict parts;
                    // pandas puts dates together from a frame whose columns carry exactly these
                    // names, so the keys of parts must stay as they are. The second is the finest
                    // part; the day name is not used, as the date already determines it.
                    for (const char *part : {"year", "month", "day", "hour", "minute", "second"}) {
                        py::object values =
                            loc[py::make_tuple(present, n + py::str("_") + py::str(part))];
                        parts[part] = values;
                    }
                    py::object dates = qn::imports().pandas.module().attr("to_datetime")(
                        qn::imports().pandas.module().attr("DataFrame")(parts));
                    // The rows with a date are filled first and the others with NaT below. The two
                    // masks are complements, so every row of the column is written once.
                    loc[py::make_tuple(present, name)] = dates;
                    py::object absent =
                        py::reinterpret_steal<py::object>(PyNumber_Invert(present.ptr()));
                    if (!absent) {
                        throw py::error_already_set();
                    }
                    loc[py::make_tuple(absent, name)] =
                        qn::imports().numpy.module().attr("datetime64")("NaT");
                    py::list drop;
                    // These are the columns the split adds, with the day name included. The drop
                    // names them all, so each must still be in the frame.
                    for (const char *s :
                         {"_dow", "_day", "_month", "_year", "_hour", "_minute", "_second"}) {
                        drop.append(n + py::str(s));
                    }
                    qn::getattr(df, k_drop())("columns"_a = drop, "inplace"_a = true);
                },
                qn::doc("Rebuild the date column of df from its calendar columns and remove them, "
                        "in place."))
            .def("to_dict", {"self", "-> dict"},
                 [](qn::Defining cls, py::handle self) {
                     py::dict d = qn::getattr(qn::super(cls, self), k_to_dict())();
                     d["date_format"] = qn::getattr(self, k_date_format());
                     return d;
                 })
            .def_classmethod(
                "from_dict", {"cls", "d: dict"},
                [](py::handle cls, qn::Exact<py::dict> d) { return cls(**date_time_kwargs(d)); })
            .finish();

    // BusDateTime --------------------------------------------------------------------------
    qn::ClassBuilder(m, "BusDateTime", py::make_tuple(DateTime))
        .doc("Describe a column of dates that all fall on business days, Monday to Friday.\n\n"
             "Parameters\n----------\n"
             "name, children, categories, nan_freq, num_rows, unit_meta, date_format\n"
             "    As for DateTime.\n"
             "hours_min : int, optional\n    The first hour of the day of the column's times.\n"
             "hours_max : int, optional\n    The last hour of the day of the column's times.\n")
        .attr("dtype", py::str("datetime64[ns]"))
        .def("__init__",
             {"self", "name: str", "children"_p = py::none(), "categories"_p = py::none(),
              "nan_freq: Optional[float]"_p = py::none(), "num_rows: Optional[int]"_p = py::none(),
              "unit_meta"_p = py::none(), "date_format: Optional[str]"_p = py::none(),
              "hours_min: Optional[int]"_p = py::none(),
              "hours_max: Optional[int]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object name, py::object children,
                py::object categories, py::object nan_freq, py::object num_rows,
                py::object unit_meta, py::object date_format, py::object hours_min,
                py::object hours_max) {
                 check_date_time_arguments(name, nan_freq, num_rows, date_format);
                 qn::require_exact(hours_min, &PyLong_Type, "hours_min", true);
                 qn::require_exact(hours_max, &PyLong_Type, "hours_max", true);
                 // Done here as well as in DateTime; the base constructor receives the finished
                 // children and does not build its own.
                 if (children.is_none()) {
                     children = default_children(name);
                 }
                 qn::getattr(qn::super(cls, self), k_dunder_init())(
                     "name"_a = name, "children"_a = children, "categories"_a = categories,
                     "nan_freq"_a = nan_freq, "num_rows"_a = num_rows, "unit_meta"_a = unit_meta,
                     "date_format"_a = date_format);
                 // Both hours are kept as given, and None stands for a limit that was not set.
                 qn::setattr(self, k_hours_min(), hours_min);
                 qn::setattr(self, k_hours_max(), hours_max);
             })
        .def(
            "parse_date_values", {"self", "df: pd.DataFrame", "-> pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) {
                // extract, update_meta and convert_df_for_children of DateTime all parse through
                // self, so this check guards each of them without their knowing about it.
                py::object parsed = qn::getattr(qn::super(cls, self), k_parse_date_values())(df);
                // is_busday works on whole days, so the time of day is cut off first: Friday at
                // 23:30 still counts as Friday.
                py::object days = qn::getattr(
                    qn::getattr(qn::column_of(self, parsed), k_to_numpy())(), k_astype())("M8[D]");
                // A missing date is no weekend.
                py::object present = py::reinterpret_steal<py::object>(
                    PyNumber_Invert(qn::imports().numpy.module().attr("isnat")(days).ptr()));
                if (!present) {
                    throw py::error_already_set();
                }
                py::object present_days = days[present];
                py::object busy = qn::imports().numpy.module().attr("is_busday")(present_days);
                // With no dates left the result is true, so a wholly missing column passes.
                // is_busday without a holiday list means Monday to Friday: one 2024-03-09, a
                // Saturday, makes the whole column fail.
                if (!qn::truthy(qn::getattr(busy, k_all())())) {
                    qn::raise(PyExc_ValueError,
                              "BusDateTime meta expects only business day values.");
                }
                return parsed;
            },
            qn::doc("The column parsed as DateTime parses it; every date must fall on a business "
                    "day."))
        .def("to_dict", {"self", "-> Dict[str, object]"},
             [](qn::Defining cls, py::handle self) {
                 py::dict d = qn::getattr(qn::super(cls, self), k_to_dict())();
                 d["hours_min"] = qn::getattr(self, k_hours_min());
                 d["hours_max"] = qn::getattr(self, k_hours_max());
                 return d;
             })
        .def_classmethod("from_dict", {"cls", "d: dict"},
                         [](py::handle cls, qn::Exact<py::dict> d) {
                             // Adds the two hour limits to the shared keywords. A dictionary
                             // stored by a plain DateTime lacks them and gives None for both.
                             py::dict kwargs = date_time_kwargs(d);
                             kwargs["hours_min"] = qn::get_or_none(d, "hours_min");
                             kwargs["hours_max"] = qn::get_or_none(d, "hours_max");
                             return cls(**kwargs);
                         })
        .finish();

    // Functions ----------------------------------------------------------------------------
    qn::def_function(
        m, "to_naive_utc", {"sr: pd.Series", "-> pd.Series"}, to_naive_utc,
        qn::doc(
            "Time-zone-aware date-times as naive UTC date-times; any other series as it is.\n\n"
            "Parameters\n----------\nsr : pandas.Series\n\n"
            "Returns\n-------\npandas.Series\n"
            "    The instants converted to UTC without a time zone, or sr itself.\n"));
    // Put on the module under this name, where settle_date_format looks it up; replacing the
    // attribute changes how the metas infer their format.
    qn::def_function(
        m, "get_date_format", {"sr: pd.Series", "-> str"}, get_date_format,
        qn::doc("The first format of DATE_FORMATS that reads every non-missing value of sr.\n\n"
                "Parameters\n----------\nsr : pandas.Series\n\n"
                "Returns\n-------\nstr\n"
                "    A datetime64 column gives \"%Y-%m-%d %H:%M:%S\" without being read.\n\n"
                "Raises\n------\nUnknownDateFormatError\n    When no format reads the column.\n"));
}

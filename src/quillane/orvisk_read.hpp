// The reading of the input file by `synthesize`: its dialect (separators, tables of spaces,
// decimal commas, dotted dates, numbers beyond a double, missing markers and truth values) and the
// checks that refuse a file that is no table of its header. Part of the quillane.orvisk module.
#pragma once

#include <quillane/decimals.hpp>
#include <quillane/dotted_dates.hpp>
#include <quillane/numeric_text.hpp>
#include <quillane/quillane.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// What reading the input once gives: the table, and the positions of its float columns of
// which the file wrote some whole number bare ("1" rather than "1.0"), and of those that write
// their numbers in one notation: position -> 'f' (no number with an exponent) or 'e' (every one).
struct Input {
    py::object df;
    py::set bare_whole;
    py::dict notation;
    std::string renamed; // the header names pandas renamed, for a notice; empty when none
    std::string spaced;  // the notice of a table of spaces, naming its columns; empty for others
    std::string one_column; // the notice of a file read as one column, naming it
    // The marks the output is written with: the input's own in a file of decimal commas.
    std::string sep = ",";
    std::string decimal = ".";
    py::set comma_columns; // positions of the columns read from decimal commas
    py::set point_columns; // and of those that a file of decimal commas wrote with points
    // By position: how the file wrote the decimals of its float columns that hold a trailing
    // zero ("1.50", "2.00"), which the numbers pandas reads do not keep.
    std::map<py::ssize_t, qn::decimals::Forms> decimal_forms;
    py::dict truths;     // position -> (true text, false text) of a column of truth values
    py::str missing_marker = py::str(""); // the one text the file writes a missing cell with
    // position -> the form of a column the file wrote as dotted day-first dates
    std::map<py::ssize_t, qn::dotted_dates::Form> dotted;
    // notices of columns of numbers or dates whose other texts are read as labels or missing cells
    std::vector<std::string> labelled;
};

// Records the forms of column i's texts as the file wrote them, where some text pads.
void record_decimal_forms(py::handle raw_column, py::ssize_t i, Input &input) {
    py::array cells = py::array::ensure(
        qn::getattr(raw_column, k_to_numpy())("dtype"_a = "object"), py::array::c_style);
    if (!cells) {
        throw py::error_already_set();
    }
    const qn::numeric_text::TextCells texts = qn::numeric_text::text_cells(cells);
    qn::decimals::Forms forms;
    {
        py::gil_scoped_release nogil; // texts and forms only
        forms = qn::decimals::forms_of_texts(texts.text, texts.length);
    }
    if (forms.pads()) {
        input.decimal_forms[i] = forms;
    }
}

// ---- tables of spaces

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Calls `each(line, fields, length)` for each record of a text split at runs of spaces and
// tabs, as pandas' `\s+` separator splits it: a field that starts with a quote runs to its
// closing one (a doubled quote, or one after a backslash as R escapes it, stays inside) and may
// hold spaces and line ends. Blank lines hold no record. `line` is the line (from 1) on which
// the record starts, `fields` views its fields in the text, quotes included, and `length` is
// its length in bytes.
template <class Each> void each_spaced_record(const char *s, std::size_t n, Each &&each) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    long line = 1;
    const auto line_end = [&](std::size_t k) {
        return s[k] == '\n' || (s[k] == '\r' && (k + 1 >= n || s[k + 1] != '\n'));
    };
    while (i < n) {
        const std::size_t begin = i;
        const long at = line;
        fields.clear();
        for (;;) {
            while (i < n && is_blank(s[i])) {
                ++i;
            }
            if (i >= n || is_line_end(s[i])) {
                break;
            }
            const std::size_t start = i;
            if (s[i] == '"') {
                for (++i; i < n; ++i) {
                    if ((s[i] == '\\' || s[i] == '"') && i + 1 < n && s[i + 1] == '"') {
                        ++i;
                    } else if (s[i] == '"') {
                        ++i;
                        break;
                    } else if (line_end(i)) {
                        ++line;
                    }
                }
            }
            while (i < n && !is_blank(s[i]) && !is_line_end(s[i])) {
                ++i;
            }
            fields.emplace_back(s + start, i - start);
        }
        const std::size_t length = i - begin;
        i += i < n && s[i] == '\r' ? 1 : 0;
        i += i < n && s[i] == '\n' ? 1 : 0;
        line += i > begin + length ? 1 : 0;
        if (!fields.empty()) {
            each(at, fields, length);
        }
    }
}

bool plain_number(const char *s, std::size_t n); // with the number texts, below

// A field without the quotes around it.
std::string_view unquoted(std::string_view f) {
    return f.size() >= 2 && f.front() == '"' && f.back() == '"' ? f.substr(1, f.size() - 2) : f;
}

bool all_dots(std::string_view f) {
    return f.size() >= 2 && f.find_first_not_of('.') == std::string_view::npos;
}

// The footer that pandas prints under a frame it cut: "[418 rows x 5 columns]".
bool printed_footer(const std::vector<std::string_view> &f) {
    const auto count = [](std::string_view t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return f.size() == 5 && f[0].size() >= 2 && f[0][0] == '[' && count(f[0].substr(1)) &&
           f[1] == "rows" && f[2] == "x" && count(f[3]) && f[4] == "columns]";
}

// How the records of a text split into fields at runs of spaces and tabs.
struct Spaced {
    long header = 0;            // fields of the first record
    long least = 0;             // the fewest and the most fields of the other records
    long most = 0;
    long rows = 0;              // records after the first
    bool aligned = true;        // every record of the same length, as the lines of a report
    bool quoted_header = true;  // every field of the first record quoted, as R writes names
    bool quoted_first = true;   // and the first field of every other one (R's row names)
    long first_row_line = 0;    // the line of the first record after the header
    // The fields most rows hold: the header's or one more, R's row names; the header's where
    // neither is commoner. How many rows hold them, and the first record that holds other.
    long expected = 0;
    long as_expected = 0;
    long odd_line = 0; // 0 where none
    long odd_fields = 0;
    bool numbered = false; // a field, counted from a row's start or end, a number in half of them
    // one counted from the start and one from the end, past a row's first number, are
    bool numbered_ends = false;
    bool distinct_first = true; // no two rows open with the same field, as R's row names
    bool printed = false;  // a frame as pandas prints it cut with `...`
};

// `numbers`: whether to look for a field of numbers, which only the choice of the separator
// needs, over the file's head.
Spaced spaced_fields(const char *s, std::size_t n, bool numbers) {
    Spaced out;
    std::size_t width = 0;
    std::map<long, std::pair<long, long>> counts; // fields -> rows, first line
    std::vector<long> from_start, from_end;        // rows whose field there is a number
    std::vector<long> from_end_apart; // and is no field at or before the row's first number
    std::unordered_set<std::string_view> firsts;
    bool cut_header = false;
    bool cut_row = false;
    bool cut_column = false;
    bool footer_last = false;
    each_spaced_record(s, n, [&](long line, const std::vector<std::string_view> &f,
                                 std::size_t length) {
        const long fields = static_cast<long>(f.size());
        if (out.header == 0) {
            out.header = fields;
            for (std::string_view v : f) {
                out.quoted_header = out.quoted_header && v.front() == '"';
                cut_header = cut_header || v == "...";
            }
            width = length;
            if (numbers) {
                from_start.assign(f.size(), 0);
                from_end.assign(f.size(), 0);
                from_end_apart.assign(f.size(), 0);
            }
            return;
        }
        out.least = out.rows == 0 ? fields : std::min(out.least, fields);
        out.most = std::max(out.most, fields);
        out.aligned = out.aligned && length == width;
        out.quoted_first = out.quoted_first && f.front().front() == '"';
        out.first_row_line = out.rows == 0 ? line : out.first_row_line;
        ++out.rows;
        auto &c = counts.emplace(fields, std::make_pair(0L, line)).first->second;
        ++c.first;
        bool dots = true;
        for (std::string_view v : f) {
            dots = dots && all_dots(v);
            cut_column = cut_column || (cut_header && v == "...");
        }
        cut_row = cut_row || (dots && fields >= 2);
        footer_last = printed_footer(f);
        const std::size_t scanned = std::min(from_start.size(), f.size());
        std::size_t first_number = f.size();
        for (std::size_t j = 0; j < scanned; ++j) {
            const std::string_view a = unquoted(f[j]);
            const bool is = plain_number(a.data(), a.size());
            from_start[j] += is;
            first_number = is && first_number == f.size() ? j : first_number;
        }
        for (std::size_t j = 0; j < scanned; ++j) {
            const std::string_view b = unquoted(f[f.size() - 1 - j]);
            const bool is = plain_number(b.data(), b.size());
            from_end[j] += is;
            // a row's only number, "12 eggs", is no number at both of its ends
            from_end_apart[j] += is && f.size() - 1 - j > first_number;
        }
        if (numbers && out.distinct_first) {
            out.distinct_first = firsts.insert(unquoted(f.front())).second;
        }
    });
    const auto rows_of = [&](long fields) {
        const auto it = counts.find(fields);
        return it == counts.end() ? 0L : it->second.first;
    };
    out.expected = rows_of(out.header + 1) > rows_of(out.header) ? out.header + 1 : out.header;
    out.as_expected = rows_of(out.expected);
    // Where no count holds most rows, the odd line is one that neither the header's count nor
    // one more (R's row names) explains, if one is: a message names it beside their spread.
    const bool most = 2 * out.as_expected > out.rows;
    for (const bool apart : {true, false}) {
        for (const auto &[fields, c] : counts) {
            const bool odd = most ? fields != out.expected
                                  : fields != out.header && (!apart || fields != out.header + 1);
            if (odd && (out.odd_line == 0 || c.second < out.odd_line)) {
                out.odd_line = c.second;
                out.odd_fields = fields;
            }
        }
        if (out.odd_line != 0) {
            break;
        }
    }
    bool start_numbered = false;
    bool end_numbered = false;
    bool end_apart = false;
    for (std::size_t j = 0; j < from_start.size(); ++j) {
        start_numbered = start_numbered || 2 * from_start[j] >= out.rows;
        end_numbered = end_numbered || 2 * from_end[j] >= out.rows;
        end_apart = end_apart || 2 * from_end_apart[j] >= out.rows;
    }
    out.numbered = (start_numbered || end_numbered) && out.rows > 0;
    out.numbered_ends = start_numbered && end_apart && out.rows > 0;
    out.printed = cut_row || cut_column || footer_last;
    return out;
}

// The lines of the first record whose first field an earlier one holds too, and that field;
// lines 0 where every one is distinct.
struct Repeated {
    long first = 0;
    long again = 0;
    std::string field;
};

Repeated repeated_first_field(const char *s, std::size_t n) {
    Repeated out;
    std::unordered_map<std::string_view, long> seen;
    bool header = true;
    each_spaced_record(s, n, [&](long line, const std::vector<std::string_view> &f,
                                 std::size_t) {
        if (header || out.again != 0) {
            header = false;
            return;
        }
        const auto [it, fresh] = seen.emplace(f.front(), line);
        if (!fresh) {
            out = {it->second, line, std::string(unquoted(f.front()))};
        }
    });
    return out;
}

// A text's UTF-8 bytes, which the scans read without the GIL while it lives.
py::bytes utf8_of(py::handle text) { return text.attr("encode")("utf-8", "surrogatepass"); }

std::string_view view_of(const py::bytes &b) {
    char *s = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(b.ptr(), &s, &n) < 0) {
        throw py::error_already_set();
    }
    return {s, static_cast<std::size_t>(n)};
}

// A text without the byte-order mark that may open a UTF-8 file.
std::string_view without_bom(std::string_view t) {
    return t.substr(0, 3) == "\xEF\xBB\xBF" ? t.substr(3) : t;
}

Spaced spaced_fields(py::handle text, bool numbers) {
    py::bytes utf8 = utf8_of(text);
    const std::string_view s = view_of(utf8);
    py::gil_scoped_release nogil; // s lives in utf8
    return spaced_fields(s.data(), s.size(), numbers);
}

// Whether every row of `layout` holds the header's fields, or one more: a first one of row
// names under a header that names the others, as R's write.table writes them by default. A
// header of one name takes row names only where they are quoted, as R quotes them; else a
// column of full names under a name of one word would read as two columns.
bool evenly_spaced(const Spaced &layout) {
    if (layout.rows == 0 || layout.least != layout.most) {
        return false;
    }
    if (layout.least == layout.header) {
        return layout.header >= 2;
    }
    return layout.least == layout.header + 1 &&
           (layout.header >= 2 || (layout.quoted_header && layout.quoted_first));
}

// Whether most rows of `layout` hold the header's fields, or one more, and a field holds
// numbers as a table's column does, though some rows hold other counts: a table of spaces
// whose texts hold spaces, or whose rows lost or gained a field. A column of full names
// holds no numbers, however many words each holds. Rows of numbers at both ends, some of the
// header's fields or one more and none fewer, are one too however their counts spread: R's
// write.table without quotes, of row numbers, texts of one word or two, and numbers. Under a
// header of two names such rows are a table only by their row names, which are distinct: the
// quantities that open texts such as "3 pack 12" repeat, and those texts are one column.
bool mostly_spaced(const Spaced &layout) {
    return layout.header >= 2 &&
           ((2 * layout.as_expected > layout.rows && layout.numbered) ||
            (layout.as_expected > 0 && layout.least >= layout.header && layout.numbered_ends &&
             (layout.header >= 3 || layout.distinct_first)));
}

// The separator pandas reads a table of spaces with.
constexpr const char *k_spaces = "\\s+";

bool spaced(py::handle sep) { return qn::text(sep) == k_spaces; }

// The separator of a CSV text that starts with `head`, where `even` (its even_separator) is
// none. A header line that a comma splits keeps the comma, so that read_input names what is
// wrong with its rows; else the sniffer may find ';', a tab or '|' that the header holds. Only
// those are offered to it: a separator the header lacks would split the rows into more fields
// than it names, and the decimal commas of a ';' file would otherwise win whenever each row
// holds as many of them as of ';'.
// A header of none of them that spaces split is a table of spaces (R's write.table, a report
// whose columns are aligned) where its rows split evenly too, or mostly with a field of
// numbers, or its lines are aligned as a report's are, or it is a frame as pandas prints it:
// read_input then reads it, or refuses it, whole. Other files are one column, as a column of
// full names is.
py::object separator_of(py::object head, char even) {
    if (even != 0) {
        return py::str(std::string(1, even));
    }
    py::module_ csv = py::module_::import("csv");
    py::str comma(",");
    py::object first = qn::get_item(head.attr("splitlines")(), py::int_(0));
    py::list one;
    one.append(first);
    py::object fields = py::module_::import("builtins").attr("next")(csv.attr("reader")(one));
    if (qn::length(fields) > 1) {
        return comma;
    }
    std::string offered;
    for (const char *c : {";", "\t", "|"}) {
        offered += qn::contains(first, py::str(c)) ? c : "";
    }
    if (offered.empty()) {
        const Spaced layout = spaced_fields(head, true);
        // a title above rows of commas splits at its spaces alone
        const bool table = layout.printed || evenly_spaced(layout) || mostly_spaced(layout) ||
                           (layout.header >= 2 && layout.least >= 2 && layout.aligned);
        return table ? py::str(k_spaces) : comma;
    }
    try {
        return csv.attr("Sniffer")().attr("sniff")(head, "delimiters"_a = offered)
            .attr("delimiter");
    } catch (py::error_already_set &e) {
        if (e.matches(csv.attr("Error"))) {
            return comma; // nothing repeats: one column
        }
        throw;
    }
}

py::object column_at(py::handle iloc, py::ssize_t i) {
    return qn::get_item(iloc, py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                             py::int_(i)));
}

// Whether pandas must keep the cells as texts: an exponent its number parser crashes on, or a
// code whose leading zeros a number would drop.
bool needs_text(py::handle cells) {
    return qn::numeric_text::any_text(cells, [](const char *s, std::size_t n) {
        return qn::numeric_text::has_long_exponent(s, n) || qn::numeric_text::zero_padded(s, n);
    });
}

// ---- decimal commas

// The parts of a number text, [blanks][+-](D+(mD*)?|mD+)([eE][+-]?D+)?[blanks] with `mark` for
// m, by position in the text; `ok` is false for any other text. The exponent saturates far past
// any that matters, so sums with it cannot overflow.
struct NumberText {
    bool ok = false;
    bool blanks = false; // blanks stand before or after it
    bool marked = false; // it holds the decimal mark
    int sign = 1;
    std::size_t whole = 0, whole_end = 0, fraction = 0, fraction_end = 0;
    std::size_t exponent_digits = 0;
    std::int64_t exponent = 0;
};

NumberText scan_number(const char *s, std::size_t n, char mark) {
    using qn::numeric_text::is_digit;
    using qn::numeric_text::is_space;
    constexpr std::int64_t k_cap = std::int64_t(1) << 50;
    NumberText t;
    std::size_t i = 0;
    while (i < n && is_space(s[i])) {
        ++i;
    }
    t.blanks = i > 0;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        t.sign = s[i] == '-' ? -1 : 1;
        ++i;
    }
    t.whole = i;
    while (i < n && is_digit(s[i])) {
        ++i;
    }
    t.whole_end = t.fraction = t.fraction_end = i;
    if (i < n && s[i] == mark) {
        t.marked = true;
        t.fraction = ++i;
        while (i < n && is_digit(s[i])) {
            ++i;
        }
        t.fraction_end = i;
    }
    if (t.whole_end == t.whole && t.fraction_end == t.fraction) {
        return t;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < n && (s[i] == '+' || s[i] == '-')) {
            negative = s[i] == '-';
            ++i;
        }
        const std::size_t start = i;
        while (i < n && is_digit(s[i])) {
            t.exponent = std::min<std::int64_t>(k_cap, t.exponent * 10 + (s[i++] - '0'));
        }
        t.exponent_digits = i - start;
        if (t.exponent_digits == 0) {
            return t;
        }
        t.exponent = negative ? -t.exponent : t.exponent;
    }
    const std::size_t end = i;
    while (i < n && is_space(s[i])) {
        ++i;
    }
    t.blanks = t.blanks || i > end;
    t.ok = i == n;
    return t;
}

// How a cell of a file of decimal commas reads, [+-]?(D+(,D*)?|,D+)([eE][+-]?D+)?: 0 as no
// number, 1 as one without a decimal mark (a whole number, "12" or "1E5"), 2 as one with a comma.
int comma_number(const char *s, std::size_t n) {
    const NumberText t = scan_number(s, n, ',');
    return t.ok && !t.blanks ? (t.marked ? 2 : 1) : 0;
}

// The position in `markers` of the marker a text is, or -1. No marker is longer than 9 bytes.
int marker_of(const char *p, std::size_t n, const std::vector<std::string> &markers) {
    if (n > 9) {
        return -1;
    }
    for (std::size_t k = 0; k < markers.size(); ++k) {
        if (markers[k].size() == n && markers[k].compare(0, n, p, n) == 0) {
            return static_cast<int>(k);
        }
    }
    return -1;
}

// Whether every cell is missing (no text), a missing marker or a number of decimal commas, and
// one at least holds a comma. Such cells hold no point, so a thousands mark ("1.234,5") keeps
// its column a text column.
bool decimal_comma_cells(const qn::numeric_text::TextCells &cells,
                         const std::vector<std::string> &markers) {
    bool comma = false;
    for (std::size_t i = 0; i < cells.text.size(); ++i) {
        const char *p = cells.text[i];
        const std::size_t n = cells.length[i];
        if (p == nullptr) {
            continue;
        }
        const int form = comma_number(p, n);
        if (form == 0 && marker_of(p, n, markers) < 0) {
            return false;
        }
        comma = comma || form == 2;
    }
    return comma;
}

// A column's cells as a contiguous one-dimensional object array, which text_cells reads.
py::array object_cells(py::handle column) {
    py::array cells = py::array::ensure(qn::getattr(column, k_to_numpy())("dtype"_a = "object"),
                                        py::array::c_style);
    if (!cells) {
        throw py::error_already_set();
    }
    if (cells.ndim() != 1 || cells.dtype().kind() != 'O') {
        qn::raise(PyExc_TypeError, "A column's cells came as an array of " +
                                       std::to_string(cells.ndim()) + " dimensions of kind '" +
                                       std::string(1, cells.dtype().kind()) +
                                       "'; expected one dimension of objects.");
    }
    return cells;
}

// Whether a column's cells (texts, missing ones NaN) are numbers of decimal commas, as
// decimal_comma_cells takes them.
bool holds_decimal_commas(py::handle cells, const std::vector<std::string> &markers) {
    py::array array = object_cells(cells);
    const qn::numeric_text::TextCells texts = qn::numeric_text::text_cells(array);
    py::gil_scoped_release nogil; // texts and markers only
    return decimal_comma_cells(texts, markers);
}

// The texts read as missing: pandas' own ("NA", "NaN", "null", "N/A", ...), a lone "." (the
// missing value of SAS, Stata and SPSS exports) and "\N" (the NULL of database text dumps).
py::list missing_markers() {
    py::list markers(py::module_::import("pandas._libs.parsers").attr("STR_NA_VALUES"));
    for (const char *m : {".", "\\N"}) {
        markers.append(py::str(m));
    }
    return markers;
}

std::vector<std::string> texts_of(py::handle markers) {
    std::vector<std::string> texts;
    for (py::handle m : markers) {
        texts.push_back(qn::text(m));
    }
    return texts;
}

// Whether some cell of `cells` (texts, missing ones NaN) holds a point and is no marker: a lone
// "." is a missing cell, not a number written with a point.
bool holds_point(py::handle cells, const std::vector<std::string> &markers) {
    py::array array = object_cells(cells);
    const qn::numeric_text::TextCells texts = qn::numeric_text::text_cells(array);
    py::gil_scoped_release nogil; // texts and markers only
    for (std::size_t i = 0; i < texts.text.size(); ++i) {
        const char *p = texts.text[i];
        if (p != nullptr && std::memchr(p, '.', texts.length[i]) != nullptr &&
            marker_of(p, texts.length[i], markers) < 0) {
            return true;
        }
    }
    return false;
}

// In a file of ';', a tab or '|', the text columns of `input.df` whose cells (`raw`, as texts)
// are numbers of decimal commas are made the number columns the same file with points gives,
// their missing markers missing cells; the output is then written with the input's separator
// and decimal comma. A comma file's commas separate its fields, so it never has decimal ones.
void read_decimal_commas(Input &input, py::handle raw, const std::string &sep) {
    if (sep == ",") {
        return;
    }
    py::list markers = missing_markers();
    const std::vector<std::string> marker_texts = texts_of(markers);
    py::object iloc = qn::getattr(input.df, k_iloc());
    py::object raw_iloc = qn::getattr(raw, k_iloc());
    const py::ssize_t n = qn::length(qn::getattr(input.df, k_columns()));
    py::list points; // float columns whose texts hold a point
    for (py::ssize_t i = 0; i < n; ++i) {
        const std::string kind =
            qn::text(qn::getattr(qn::getattr(column_at(iloc, i), k_dtype()), k_kind()));
        py::object cells = column_at(raw_iloc, i);
        if (kind == "f") {
            if (holds_point(cells, marker_texts)) {
                points.append(py::int_(i));
            }
            continue;
        }
        if (kind != "O" || needs_text(cells)) {
            continue; // codes keep their zeros, as in a file of points
        }
        if (!holds_decimal_commas(cells, marker_texts)) {
            continue;
        }
        py::object pointed = cells.attr("str").attr("replace")(",", ".", "regex"_a = false)
                                 .attr("where")(~cells.attr("isin")(markers));
        qn::getattr(input.df, k_isetitem())(py::int_(i),
                                             qn::numeric_text::to_numeric_coerce(pointed));
        input.comma_columns.add(py::int_(i));
    }
    if (qn::length(input.comma_columns)) {
        input.sep = sep;
        input.decimal = ",";
        for (py::handle i : points) {
            input.point_columns.add(i);
        }
    }
}

// ---- dotted day-first dates

namespace dotted = qn::dotted_dates;


// `column` (a Series) with each text cell that `rewrite` rewrites replaced by its new text;
// other cells, missing ones included, are kept as they are. `kept` gets the number of text
// cells left as they were.
py::object rewritten(py::handle column,
                     const std::function<bool(const char *, std::size_t, std::string &)> &rewrite,
                     std::size_t &kept) {
    py::array cells = object_cells(column);
    const qn::numeric_text::TextCells texts = qn::numeric_text::text_cells(cells);
    const std::size_t n = texts.text.size();
    std::vector<std::string> out(n);
    std::vector<char> changed(n, 0);
    kept = 0;
    {
        py::gil_scoped_release nogil; // texts, out and changed only; `rewrite` is pure C++
        for (std::size_t i = 0; i < n; ++i) {
            if (texts.text[i] != nullptr) {
                changed[i] = rewrite(texts.text[i], texts.length[i], out[i]);
                kept += !changed[i];
            }
        }
    }
    auto *objects = static_cast<PyObject *const *>(cells.data());
    py::list values(static_cast<py::ssize_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = changed[i] ? py::object(py::str(out[i]))
                               : py::reinterpret_borrow<py::object>(objects[i]);
    }
    return qn::imports().pandas.Series()(
        values, "index"_a = qn::getattr(column, k_index_attr()),
        "name"_a = qn::getattr(column, k_name()),
        "dtype"_a = py::module_::import("builtins").attr("object"));
}

// A column's dotted dates of form `form` in ISO form, a form the kit's date formats read.
py::object iso_dates(py::handle column, const dotted::Form &form, std::size_t &kept) {
    return rewritten(column, [&](const char *s, std::size_t n, std::string &out) {
        return dotted::to_iso(s, n, form, out);
    }, kept);
}

// The form of each column of `raw` (the file's cells as texts, by position) that holds dotted
// dates, as dotted::form_of takes them: a column without one costs a pass over its texts.
std::map<py::ssize_t, dotted::Form> dotted_columns(py::handle raw) {
    std::map<py::ssize_t, dotted::Form> forms;
    py::object iloc = qn::getattr(raw, k_iloc());
    const py::ssize_t n = qn::length(qn::getattr(raw, k_columns()));
    for (py::ssize_t i = 0; i < n; ++i) {
        py::array cells = object_cells(column_at(iloc, i));
        // The shape alone first, which most columns of a file never show: their texts are
        // looked at once, with nothing copied.
        auto *objects = static_cast<PyObject *const *>(cells.data());
        bool shaped = false;
        for (py::ssize_t k = 0; k < cells.size() && !shaped; ++k) {
            const char *p = nullptr;
            Py_ssize_t len = 0;
            shaped = qn::numeric_text::detail::cell_bytes(objects[k], p, len) && len >= 8 &&
                     p[2] == '.' && p[5] == '.';
        }
        if (!shaped) {
            continue;
        }
        const qn::numeric_text::TextCells texts = qn::numeric_text::text_cells(cells);
        dotted::Form form;
        {
            py::gil_scoped_release nogil; // texts only
            form = dotted::form_of(texts.text, texts.length);
        }
        if (form.year_digits != 0) {
            forms[i] = form;
        }
    }
    return forms;
}

// `raw` with its dotted dates in ISO form, so that a column of them is read as the same column
// of ISO dates is: its missing markers as missing cells, its texts that are no date as the rule
// of date columns says. `raw` itself where no column holds any.
py::object with_iso_dates(py::handle raw, const std::map<py::ssize_t, dotted::Form> &forms) {
    if (forms.empty()) {
        return py::reinterpret_borrow<py::object>(raw);
    }
    py::object copy = qn::getattr(raw, k_copy())("deep"_a = false);
    py::object iloc = qn::getattr(raw, k_iloc());
    std::size_t kept = 0;
    for (const auto &[i, form] : forms) {
        qn::getattr(copy, k_isetitem())(py::int_(i), iso_dates(column_at(iloc, i), form, kept));
    }
    return copy;
}

// The columns of `input.df` whose every cell that is not missing is a dotted date of the form
// `forms` gives it are handed to the kit in ISO form, and their forms go to `input`, so that
// the output is written in them. A column that kept a text that is no date holds labels.
void read_dotted_dates(Input &input, const std::map<py::ssize_t, dotted::Form> &forms) {
    py::object iloc = qn::getattr(input.df, k_iloc());
    const py::ssize_t n = qn::length(qn::getattr(input.df, k_columns()));
    for (const auto &[i, form] : forms) {
        if (i >= n) {
            continue;
        }
        py::object column = column_at(iloc, i);
        if (qn::text(qn::getattr(qn::getattr(column, k_dtype()), k_kind())) != "O") {
            continue;
        }
        std::size_t kept = 0;
        py::object iso = iso_dates(column, form, kept);
        if (kept == 0) {
            qn::getattr(input.df, k_isetitem())(py::int_(i), iso);
            input.dotted[i] = form;
        }
    }
}

// ---- numbers beyond the range of a double

// Pure C++: 1 or -1 for the text of a number beyond the range of a double ("1e309", "-1E400",
// 310 digits), 0 for any other text. The grammar is pandas' (blanks around, a sign, digits with
// at most one decimal mark, an exponent), so that a text it takes for no number stays one.
int beyond_double(const char *s, std::size_t n, char decimal) {
    using qn::numeric_text::is_digit;
    const NumberText t = scan_number(s, n, decimal);
    if (!t.ok) {
        return 0;
    }
    // The power of ten of the first digit other than 0.
    std::size_t first = t.whole;
    while (first < t.whole_end && s[first] == '0') {
        ++first;
    }
    std::int64_t power = 0;
    if (first < t.whole_end) {
        power = static_cast<std::int64_t>(t.whole_end - first) - 1 + t.exponent;
    } else {
        first = t.fraction;
        while (first < t.fraction_end && s[first] == '0') {
            ++first;
        }
        if (first == t.fraction_end) {
            return 0; // zero
        }
        power = t.exponent - static_cast<std::int64_t>(first - t.fraction) - 1;
    }
    if (power != 308) {
        return power > 308 ? t.sign : 0;
    }
    // Up to half a step above the largest double, a number still rounds to it.
    std::string digits;
    for (std::size_t j = first; j < t.fraction_end && digits.size() < 800; ++j) {
        if (is_digit(s[j])) {
            digits.push_back(s[j]);
        }
    }
    const std::string text = digits.substr(0, 1) + "." + digits.substr(1) + "e308";
    double value = 0.0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
    return read.ec == std::errc::result_out_of_range ? t.sign : 0;
}

// The sign (1, -1, or 0) of each of `cells` (texts, missing ones NaN) beyond the range of a
// double, and how many are.
std::pair<py::array_t<std::int8_t>, long long> beyond_double_cells(py::handle cells,
                                                                   char decimal) {
    py::array array = object_cells(cells);
    const qn::numeric_text::TextCells texts = qn::numeric_text::text_cells(array);
    py::array_t<std::int8_t> signs(static_cast<py::ssize_t>(texts.text.size()));
    std::int8_t *sign = signs.mutable_data();
    long long count = 0;
    {
        py::gil_scoped_release nogil; // texts and sign only
        for (std::size_t j = 0; j < texts.text.size(); ++j) {
            sign[j] = texts.text[j] == nullptr
                          ? 0
                          : static_cast<std::int8_t>(
                                beyond_double(texts.text[j], texts.length[j], decimal));
            count += sign[j] != 0;
        }
    }
    return {signs, count};
}

// Numbers beyond the range of a double are read as inf and -inf in a column of numbers, so that
// they are refused as inf is. pandas' round-trip parser flags only the positive ones as no
// number (it reads -1e400 as -inf), so their column stayed texts, of which the extractor then
// took "1e309" as missing; a column of decimal commas read them all as missing. A column is
// one of numbers when its cells other than missing ones and markers all are, or when its other
// texts fill, with the missing cells, under a quarter of its rows, as the extractor takes a
// column. Texts among labels, and codes that keep their leading zeros, stay as they are.
void read_beyond_double(Input &input, py::handle raw) {
    py::object markers = missing_markers();
    py::object iloc = qn::getattr(input.df, k_iloc());
    py::object raw_iloc = qn::getattr(raw, k_iloc());
    const py::ssize_t n_columns = qn::length(qn::getattr(input.df, k_columns()));
    for (py::ssize_t i = 0; i < n_columns; ++i) {
        py::object column = column_at(iloc, i);
        const std::string kind = qn::text(qn::getattr(qn::getattr(column, k_dtype()), k_kind()));
        const bool commas = qn::contains(input.comma_columns, py::int_(i));
        if (kind != "O" && !(kind == "f" && commas)) {
            continue; // pandas read -1e400 as -inf, and no number column holds 1e309
        }
        py::object cells = column_at(raw_iloc, i);
        auto [signs, beyond] = beyond_double_cells(cells, commas ? ',' : '.');
        if (beyond == 0) {
            continue;
        }
        bool every = true;
        py::object numbers = column;
        if (kind == "O") {
            if (qn::numeric_text::any_text(cells, qn::numeric_text::zero_padded)) {
                continue;
            }
            numbers = qn::to_numeric_coerce(column);
            const long long rows = qn::length(column);
            const auto count = [](py::handle mask) {
                return qn::getattr(mask, k_sum())().cast<long long>();
            };
            const long long read = count(qn::getattr(numbers, k_notna())()) + beyond;
            const long long missing =
                count(qn::binary(PyNumber_Or, qn::getattr(column, k_isna())(),
                                 qn::getattr(column, k_isin())(markers)));
            every = read + missing >= rows;
            if (!every && (rows - read) * 4 >= rows) {
                continue; // labels
            }
        }
        py::array_t<double, py::array::c_style | py::array::forcecast> x =
            qn::getattr(numbers, k_to_numpy())("dtype"_a = "float64");
        if (x.size() != signs.size()) {
            throw py::value_error("The numbers of a column do not match its cells.");
        }
        py::array_t<double> read(x.size());
        {
            const double *from = x.data();
            const std::int8_t *sign = signs.data();
            double *to = read.mutable_data();
            const py::ssize_t n = x.size();
            py::gil_scoped_release nogil; // from, sign, to, n only
            for (py::ssize_t j = 0; j < n; ++j) {
                to[j] = sign[j] > 0 ? HUGE_VAL : sign[j] < 0 ? -HUGE_VAL : from[j];
            }
        }
        py::object index = qn::getattr(column, k_index_attr());
        py::object as_numbers = qn::imports().pandas.Series()(read, "index"_a = index);
        if (!every) { // the column's other texts stay, for the extractor to take as missing
            as_numbers = column.attr("where")(
                qn::imports().pandas.Series()(signs, "index"_a = index).attr("__eq__")(0),
                as_numbers);
        }
        qn::getattr(input.df, k_isetitem())(py::int_(i), as_numbers);
    }
}

// The header names pandas replaced: a name given again gets ".1", an empty one "Unnamed: i".
std::string renamed_names(py::handle header, py::handle columns) {
    std::vector<std::string> changes;
    const py::ssize_t n = std::min(qn::length(columns), qn::length(header));
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object given = qn::get_item(header, py::int_(i));
        py::object name = qn::get_item(columns, py::int_(i));
        const std::string was = PyUnicode_Check(given.ptr()) ? qn::text(given) : "";
        if (was != qn::text(name)) {
            changes.push_back((was.empty() ? std::string("the empty name")
                                           : qn::brief(qn::text(py::repr(given)), 60)) +
                              " of column " + std::to_string(i + 1) + " to " +
                              qn::brief(qn::text(py::repr(name)), 60));
        }
    }
    std::string listed;
    for (std::size_t i = 0; i < changes.size() && i < 5; ++i) {
        listed += (i ? ", " : "") + changes[i];
    }
    if (changes.size() > 5) {
        listed += " + " + std::to_string(changes.size() - 5) + " more";
    }
    return listed;
}

// Calls `each(line, fields)` for each record of the CSV text `s` split at `sep` as pandas'
// reader splits it: a quote that opens a field runs to its closing one (a doubled quote stays
// inside) and may hold separators and line ends; a quote inside a field is a character. Blank
// lines, also of blanks alone, hold no record, and a record that the text's end cuts inside a
// quote is dropped. `line` is the line (from 1) on which the record starts, and `fields` views
// its fields in the text, quotes included. At most `limit` records are handed on.
template <class Each>
void each_record(const char *s, std::size_t n, char sep, std::size_t limit, Each &&each) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    std::size_t records = 0;
    long line = 1;
    while (i < n && records < limit) {
        fields.clear();
        const long at = line;
        std::size_t start = i;
        bool blank = true;
        bool cut = false;
        for (;;) {
            if (i < n && s[i] == '"' && i == start) {
                for (++i;; ++i) {
                    if (i >= n) {
                        cut = true;
                        break;
                    }
                    if (s[i] == '"') {
                        if (i + 1 < n && s[i + 1] == '"') {
                            ++i;
                        } else {
                            ++i;
                            break;
                        }
                    } else if (s[i] == '\n' ||
                               (s[i] == '\r' && (i + 1 >= n || s[i + 1] != '\n'))) {
                        ++line; // a line end inside the quoted field
                    }
                }
            }
            while (i < n && s[i] != sep && !is_line_end(s[i])) {
                ++i;
            }
            fields.emplace_back(s + start, i - start);
            blank = blank && fields.back().find_first_not_of(" \t") == std::string_view::npos;
            if (i < n && s[i] == sep) {
                blank = false;
                start = ++i;
                continue;
            }
            break;
        }
        const std::size_t end = i;
        i += i < n && s[i] == '\r' ? 1 : 0;
        i += i < n && s[i] == '\n' ? 1 : 0;
        line += i > end ? 1 : 0;
        if (cut) {
            return;
        }
        if (!blank) {
            ++records;
            each(at, fields);
        }
    }
}

// The line (from 1) on which record k of a CSV text starts, record 0 being the header, or 0
// past its end.
long line_of_record(const char *s, std::size_t n, char sep, long k) {
    long found = 0;
    long record = 0;
    each_record(s, n, sep, static_cast<std::size_t>(k) + 1,
                [&](long line, const std::vector<std::string_view> &) {
                    found = record++ == k ? line : found;
                });
    return found;
}

// At most `size` first bytes of `data` decompressed as `compression` asks; all of them for -1.
py::bytes decompressed(const py::bytes &data, py::handle compression, long size) {
    if (compression.is_none()) {
        return size < 0 ? data
                        : py::bytes(data[py::slice(py::none(), py::int_(size), py::none())]);
    }
    py::bytes out;
    with_handles(py::module_::import("pandas.io.common").attr("get_handle")(
                     qn::imports().std.BytesIO()(data), "rb", "compression"_a = compression,
                     "is_text"_a = false),
                 [&](py::handle f) { out = f.attr("read")(size); });
    return out;
}

// The text of `data` (the file's bytes), decompressed as `compression` asks.
py::object text_of(py::handle data, py::handle compression) {
    return decompressed(py::reinterpret_borrow<py::bytes>(data), compression, -1)
        .attr("decode")("utf-8", "replace");
}

// The line of `data` (the file's bytes) on which row `row` of the table stands.
long line_of_row(py::handle data, py::handle compression, py::handle sep, long row) {
    py::bytes bytes = decompressed(py::reinterpret_borrow<py::bytes>(data), compression, -1);
    const std::string_view s = view_of(bytes);
    const std::string separator = qn::text(sep);
    const char c = separator.size() == 1 ? separator[0] : spaced(sep) ? ' ' : ',';
    py::gil_scoped_release nogil; // s lives in bytes
    return line_of_record(s.data(), s.size(), c, row + 1);
}

// The rows of `data` as texts, read as `kw` says. pandas drops the one empty field that ends
// every row of an export; for longer rows it only warns and drops their last fields, which
// loses data: its ParserWarning is raised instead.
py::object read_texts(py::handle data, const py::dict &kw) {
    py::object raw;
    py::object str_type = py::reinterpret_borrow<py::object>(py::str().get_type());
    py::handle warnings = qn::imports().std.warnings();
    qn::with_context(warnings.attr("catch_warnings")(), [&](py::handle) {
        warnings.attr("filterwarnings")(
            "error", "message"_a = "Length of header or names does not match",
            "category"_a = py::module_::import("pandas.errors").attr("ParserWarning"));
        raw = qn::imports().pandas.read_csv()(qn::imports().std.BytesIO()(data),
                                              "dtype"_a = str_type, **kw);
    });
    return raw;
}

// How many of the last columns of `raw` the header leaves unnamed and no row fills, leaving
// one column at least: the empty fields that end every line of some exports.
py::ssize_t empty_tail_of(py::handle header, py::handle raw) {
    const py::ssize_t n = qn::length(qn::getattr(raw, k_columns()));
    if (qn::length(header) != n) {
        return 0;
    }
    py::object iloc = qn::getattr(raw, k_iloc());
    py::ssize_t tail = 0;
    while (tail < n - 1) {
        const py::ssize_t i = n - 1 - tail;
        if (PyUnicode_Check(qn::get_item(header, py::int_(i)).ptr()) ||
            !qn::truthy(qn::getattr(qn::getattr(column_at(iloc, i), k_isna())(), k_all())())) {
            break;
        }
        ++tail;
    }
    return tail;
}

// Whether a header that names only its first field stands over rows that fill no other one:
// one column, each line ending with empty fields, rather than a title above a table.
bool one_name_over_empty_fields(py::handle data, const py::dict &kw, py::handle header) {
    if (!PyUnicode_Check(qn::get_item(header, py::int_(0)).ptr())) {
        return false;
    }
    py::object raw;
    try {
        raw = read_texts(data, kw);
    } catch (py::error_already_set &e) {
        if (e.matches(py::module_::import("pandas.errors").attr("ParserWarning"))) {
            return false;
        }
        throw;
    }
    return qn::length(header) - empty_tail_of(header, raw) == 1;
}

// Cells as names read: without the spaces around them, nor the quotes of a field quoted after
// a space (`age, "sex"`), which pandas keeps.
py::object as_names(py::handle cells) {
    py::object text = cells.attr("fillna")("").attr("str").attr("strip")();
    return text.attr("str").attr("replace")("^\"(.*)\"$", "\\1", "regex"_a = true)
        .attr("str").attr("strip")();
}

// The index labels of the rows of `raw` that give the header's names again, however spaced.
py::object rows_naming(py::handle raw, py::handle header) {
    py::object names = as_names(qn::imports().pandas.Series()(header, "dtype"_a = "object"));
    py::object iloc = qn::getattr(raw, k_iloc());
    py::object same = as_names(column_at(iloc, 0)).attr("eq")(qn::get_item(names, py::int_(0)));
    py::object at = qn::get_item(raw, same);
    py::object at_iloc = qn::getattr(at, k_iloc());
    for (py::ssize_t i = 1; i < qn::length(names); ++i) {
        same = as_names(column_at(at_iloc, i)).attr("eq")(qn::get_item(names, py::int_(i)));
        at = qn::get_item(at, same);
        at_iloc = qn::getattr(at, k_iloc());
    }
    return qn::getattr(qn::getattr(at, k_index_attr()), k_to_numpy())();
}

// ---- files that are no table of their header

// The non-blank lines of a file's head, with their numbers in the file (from 1), at most the
// first 200: a file's shape shows in its first lines, and reading never scans further for it.
struct HeadLine {
    long number;
    std::string_view text; // without its line end
};

std::vector<HeadLine> head_lines(std::string_view head) {
    head = without_bom(head);
    std::vector<HeadLine> lines;
    long number = 0;
    while (!head.empty() && lines.size() < 200) {
        const std::size_t end = std::min(head.find('\n'), head.size());
        std::string_view line = head.substr(0, end);
        head.remove_prefix(std::min(end + 1, head.size()));
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.find_first_not_of(" \t") != std::string_view::npos) {
            lines.push_back({number, line});
        }
    }
    return lines;
}

std::string_view trimmed(std::string_view t) {
    const std::size_t start = t.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        return {};
    }
    return t.substr(start, t.find_last_not_of(" \t") - start + 1);
}

bool starts_with_upper(std::string_view t, std::string_view prefix) {
    if (t.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(t[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

bool holds_upper(std::string_view t, std::string_view part) {
    for (std::size_t i = 0; i + part.size() <= t.size(); ++i) {
        if (starts_with_upper(t.substr(i), part)) {
            return true;
        }
    }
    return false;
}

// A line of YAML mappings: "key: value", "key:" or "- key: value", a key holding no separator.
bool yaml_line(std::string_view t) {
    t = trimmed(t);
    if (t.size() >= 2 && t[0] == '-' && t[1] == ' ') {
        t = trimmed(t.substr(2));
    }
    const std::size_t colon = t.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        t.substr(0, colon).find_first_of(",;\t|") != std::string_view::npos) {
        return false;
    }
    return colon + 1 == t.size() || t[colon + 1] == ' ';
}

// An SQL statement that a dump holds.
bool sql_statement(std::string_view t) {
    t = trimmed(t);
    for (std::string_view start : {"INSERT INTO ", "CREATE TABLE ", "DROP TABLE ", "COPY ",
                                   "LOCK TABLES ", "BEGIN;", "BEGIN TRANSACTION", "SET ",
                                   "PRAGMA "}) {
        if (starts_with_upper(t, start)) {
            return t.back() == ';' || t.back() == '(' || holds_upper(t, " VALUES");
        }
    }
    return false;
}

// What the first lines of a file show when its first line is no header of names (markup,
// JSON, YAML, SQL), or nothing. The whole head is judged, not one line, so that a column whose
// cells start with '<', '{' or '-' under a name of its own is still a column.
std::string markup_of(const std::vector<HeadLine> &lines) {
    const std::string_view first = trimmed(lines[0].text);
    const std::string_view second = lines.size() > 1 ? trimmed(lines[1].text) : "";
    const std::size_t shown = std::min<std::size_t>(lines.size(), 20);
    if (first.substr(0, 2) == "[{" || first.substr(0, 2) == "[[" ||
        first.substr(0, 2) == "[\"" ||
        (first == "[" && !second.empty() && std::strchr("{[\"", second[0]) != nullptr)) {
        return "a JSON array";
    }
    if (first.substr(0, 2) == "{\"" || (first == "{" && second.substr(0, 1) == "\"")) {
        return lines.size() > 1 && second.substr(0, 2) == "{\"" ? "JSON lines" : "JSON";
    }
    if (first.size() > 2 && first.front() == '<' && first.back() == '>') {
        std::size_t tags = 0;
        bool html = false;
        for (std::size_t i = 0; i < shown; ++i) {
            const std::string_view t = trimmed(lines[i].text);
            tags += t.front() == '<';
            html = html || holds_upper(t, "<TABLE") || holds_upper(t, "<HTML") ||
                   holds_upper(t, "<!DOCTYPE HTML");
        }
        if (2 * tags >= shown) {
            return html ? "HTML" : "XML";
        }
    }
    if (first == "---" || yaml_line(first)) {
        std::size_t mapped = 0;
        for (std::size_t i = 0; i < shown; ++i) {
            mapped += yaml_line(lines[i].text) || trimmed(lines[i].text) == "---";
        }
        if (5 * mapped >= 4 * shown && shown > 1) {
            return "YAML";
        }
    }
    if (sql_statement(first)) {
        return "SQL statements";
    }
    if (first.substr(0, 2) == "--" || first.substr(0, 2) == "/*") { // a dump's opening comment
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (sql_statement(lines[i].text)) {
                return "SQL statements";
            }
        }
    }
    return "";
}

// A line that rules off a header drawn for the eye: psql's "----+----", Markdown's "|---|---|".
bool rule_line(std::string_view t) {
    t = trimmed(t);
    return !t.empty() && t.find_first_not_of("-+|: ") == std::string_view::npos &&
           std::count(t.begin(), t.end(), '-') >= 3 &&
           t.find_first_of("+|") != std::string_view::npos;
}

// A rule of dashes, or of '=', and spaces under the header of a report whose columns are
// padded for the eye: "----  ------  ----". Two runs at least, so that a line of dashes that a
// log or a column of texts holds is none.
bool padded_rule(std::string_view t) {
    t = trimmed(t);
    if (t.empty() || t.find_first_not_of(t[0] == '=' ? "= " : "- ") != std::string_view::npos) {
        return false;
    }
    long runs = 0;
    std::size_t at = 0;
    while (at < t.size()) {
        const std::size_t end = std::min(t.find(' ', at), t.size());
        runs += end - at >= 2;
        at = t.find_first_not_of(' ', end);
        at = at == std::string_view::npos ? t.size() : at;
    }
    return runs >= 2;
}

// The position in `lines` of the line that shows a LaTeX table, or npos: the opening of a
// tabular, or else a row of cells separated by '&' and ended by "\\" where such rows and the
// rules between them ("\hline") fill half of the first lines. Texts of formulas are no table.
std::size_t latex_table_of(const std::vector<HeadLine> &lines) {
    const std::size_t shown = std::min<std::size_t>(lines.size(), 20);
    const auto ends_row = [](std::string_view t) {
        return t.size() >= 2 && t.substr(t.size() - 2) == "\\\\" &&
               t.find('&') != std::string_view::npos;
    };
    std::size_t held = 0;
    std::size_t first = std::string_view::npos;
    for (std::size_t i = 0; i < shown; ++i) {
        const std::string_view t = trimmed(lines[i].text);
        for (std::string_view opening : {"\\begin{tabular", "\\begin{longtable"}) {
            if (t.substr(0, opening.size()) == opening) {
                return i;
            }
        }
        const bool row = ends_row(t);
        first = row && first == std::string_view::npos ? i : first;
        held += row || t == "\\hline" || t == "\\toprule" || t == "\\midrule" ||
                t == "\\bottomrule";
    }
    return 2 * held >= shown ? first : std::string_view::npos;
}

// The number of times `sep` stands in a line outside quoted fields.
long separators_in(std::string_view t, char sep) {
    long n = 0;
    bool quoted = false;
    for (const char c : t) {
        quoted = c == '"' ? !quoted : quoted;
        n += !quoted && c == sep;
    }
    return n;
}

// How many lines stand above the header of a table, or 0: the lines from some line on hold a
// separator, each at least as often as that line does, which every line above it holds less
// often. A single line above a table of ';', tabs or '|' whose every row holds the separator is
// left to read_input, which names it a title; one above a comma table yields longer rows,
// refused there too, unless it is a comment.
std::size_t lines_above_table(const std::vector<HeadLine> &lines) {
    const bool comment = lines[0].text.substr(0, 1) == "#";
    for (const char sep : {'\t', ';', '|', ','}) {
        std::vector<long> held;
        for (const HeadLine &line : lines) {
            held.push_back(separators_in(line.text, sep));
        }
        for (std::size_t j = 1; j + 1 < held.size() && j <= 10; ++j) {
            if (held[j] == 0 ||
                !std::all_of(held.begin(), held.begin() + j,
                             [&](long k) { return k < held[j]; }) ||
                !std::all_of(held.begin() + j, held.end(), [&](long k) { return k >= held[j]; })) {
                continue;
            }
            if (comment || (j >= 2 && sep != ',')) {
                return j;
            }
            break;
        }
    }
    return 0;
}

// Refuses, in one line, a file whose head shows no table under a header line of names: a PDF,
// markup, JSON, YAML or SQL; a table drawn for the eye (psql's, Markdown's, LaTeX's, a padded
// report's), whose padding and rule lines no CSV reader tells from its cells; lines above the
// header; or a header of commas over rows of none. The last two only where no separator splits
// the header as its rows (`even`): a first line that splits so is the header, '#' or not.
void refuse_no_table(py::handle head, const std::string &shown, bool even) {
    const std::string text = qn::text(head);
    if (text.substr(0, 5) == "%PDF-") {
        fail("input file '" + shown + "' looks like a PDF document, not a CSV file: it starts "
             "with '%PDF-'; expected a CSV file, as a spreadsheet or DataFrame.to_csv writes "
             "one");
    }
    const std::vector<HeadLine> lines = head_lines(text);
    if (lines.empty()) {
        return;
    }
    auto quoted = [](std::string_view line) {
        return qn::brief(qn::text(py::repr(qn::decode_text(line))), 80);
    };
    const std::string what = markup_of(lines);
    if (!what.empty()) {
        fail("input file '" + shown + "' looks like " + what + ", not a table under a header "
             "line: its first line is " + quoted(lines[0].text) + "; expected a CSV file whose "
             "first line names the columns");
    }
    for (std::size_t i = 0; i < 2 && i + 1 < lines.size(); ++i) {
        if (rule_line(lines[i].text) && lines[1 - i].text.find('|') != std::string_view::npos) {
            fail("input file '" + shown + "' looks like a table drawn for reading (psql's "
                 "aligned output or Markdown), not a CSV file: its line " +
                 std::to_string(lines[i].number) + " " + quoted(lines[i].text) + " rules off the "
                 "header line; expected a CSV file, as psql --csv writes one, with no rule line "
                 "and cells not padded");
        }
    }
    const std::size_t latex = latex_table_of(lines);
    if (latex != std::string_view::npos) {
        fail("input file '" + shown + "' looks like a LaTeX table, not a CSV file: its line " +
             std::to_string(lines[latex].number) + " " + quoted(lines[latex].text) +
             (lines[latex].text.find('&') != std::string_view::npos
                  ? " separates its cells by '&'"
                  : " opens a tabular") +
             "; expected a CSV file, as DataFrame.to_csv writes one, with cells separated by "
             "','");
    }
    for (std::size_t i = 1; i < lines.size() && i < 20; ++i) {
        if (padded_rule(lines[i].text) && !padded_rule(lines[i - 1].text)) {
            fail("input file '" + shown + "' looks like a report whose columns are padded for "
                 "reading, not a CSV file: its line " + std::to_string(lines[i].number) + " " +
                 quoted(lines[i].text) + " rules off the header line " +
                 quoted(lines[i - 1].text) + "; expected a CSV file, as DataFrame.to_csv writes "
                 "one, with the column names on the first line, no title, rule or totals lines, "
                 "and cells not padded");
        }
    }
    if (even) {
        return;
    }
    const std::size_t above = lines_above_table(lines);
    if (above > 0) {
        fail("input file '" + shown + "' has " +
             (above == 1 ? "the line " + quoted(lines[0].text)
                         : std::to_string(above) + " lines, the first " + quoted(lines[0].text) +
                               ",") +
             " above its header line " + quoted(lines[above].text) +
             "; expected the column names on the first line (no title or comment above them)");
    }
    const long commas = separators_in(lines[0].text, ',');
    if (commas > 0 && lines.size() > 1 &&
        std::none_of(lines.begin() + 1, lines.end(), [](const HeadLine &line) {
            return line.text.find(',') != std::string_view::npos;
        })) {
        fail("input file '" + shown + "' has a header line " + quoted(lines[0].text) + " of " +
             std::to_string(commas + 1) + " names separated by ',', but none of its rows holds "
             "','; expected the rows separated as the header line is");
    }
}

// ---- missing markers and truth values

// The truth values pandas reads, true ones first, in the three spellings it knows.
const char *const k_true_texts[] = {"True", "TRUE", "true"};
const char *const k_false_texts[] = {"False", "FALSE", "false"};

// ---- the separator

// The separators a CSV file may use, in the order that breaks a tie.
constexpr char k_separators[] = {',', ';', '\t', '|'};

// A cell's text without the blanks around it, nor the quotes of a quoted field.
std::string_view cell_text(std::string_view f) {
    f = unquoted(trimmed(f));
    return trimmed(f);
}

// Whether a text looks like a date or a time: digits, one of "-/.:" at least, and nothing but
// those, blanks and a 'T' between them ("18.03.2024", "2024-03-18T10:30", "8/6/20 18:57").
bool date_like(std::string_view t) {
    if (t.size() < 4 || !std::isdigit(static_cast<unsigned char>(t.front())) ||
        !std::isdigit(static_cast<unsigned char>(t.back()))) {
        return false;
    }
    bool mark = false;
    for (const char c : t) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && std::strchr("-/.: T", c) == nullptr) {
            return false;
        }
        mark = mark || std::strchr("-/.:", c) != nullptr;
    }
    return mark;
}

// How a file's head splits at one separator: the fields of its header and how many rows hold
// as many (or one more, empty, as rows that end with the separator do); and, for the choice
// between separators that split it so, those rows' cells that read as values (numbers, dates,
// truth values, missing markers, empty) less those that hold another separator, as the
// fragments of a wrong split do.
struct Split {
    long header = 0;
    long rows = 0;
    long alike = 0;
    long long cells = 0;
    long long score = 0;
    bool even() const { return header > 1 && rows > 0 && alike == rows; }
    bool mostly() const { return header > 1 && 2 * alike > rows; }
};

Split split_at(std::string_view head, char sep, const std::vector<std::string> &markers) {
    Split out;
    each_record(head.data(), head.size(), sep, 200,
                [&](long, const std::vector<std::string_view> &f) {
        const long fields = static_cast<long>(f.size());
        if (out.header == 0) {
            out.header = fields;
            return;
        }
        ++out.rows;
        const bool trailing = fields == out.header + 1 && cell_text(f.back()).empty();
        if (fields != out.header && !trailing) {
            return;
        }
        ++out.alike;
        for (long j = 0; j < out.header; ++j) {
            const std::string_view t = cell_text(f[j]);
            ++out.cells;
            const bool value =
                t.empty() || marker_of(t.data(), t.size(), markers) >= 0 ||
                plain_number(t.data(), t.size()) ||
                (sep != ',' && comma_number(t.data(), t.size()) != 0) || date_like(t) ||
                std::any_of(std::begin(k_true_texts), std::end(k_true_texts),
                            [&](const char *v) { return t == v; }) ||
                std::any_of(std::begin(k_false_texts), std::end(k_false_texts),
                            [&](const char *v) { return t == v; });
            if (value) {
                ++out.score;
                continue;
            }
            // a quoted cell holds what it likes; a comma before a space is a text's own
            const std::string_view raw = trimmed(f[j]);
            if (raw.empty() || raw.front() == '"') {
                continue;
            }
            for (std::size_t k = 0; k < raw.size(); ++k) {
                const char c = raw[k];
                if (c != sep && (c == ';' || c == '\t' || c == '|' ||
                                 (c == ',' && (k + 1 == raw.size() || raw[k + 1] != ' ')))) {
                    --out.score;
                    break;
                }
            }
        }
    });
    return out;
}

// The separator under which the header and the rows of a file's head split alike, into more
// than one field; where several do, the one whose cells read most as values (a decimal comma
// "58,7" is a number under ';', "f;58" no value under ','), then the first of k_separators.
// Where none does, the one under which most rows split as the header, most of all: a row a
// field long or short then fails as such, rather than a comma in a name splitting every row.
// 0 where none does: the file's shape then decides (one column, a table of spaces, a title).
char even_separator(std::string_view head, const std::vector<std::string> &markers) {
    head = without_bom(head);
    Split splits[std::size(k_separators)];
    for (std::size_t k = 0; k < std::size(k_separators); ++k) {
        splits[k] = split_at(head, k_separators[k], markers);
    }
    // a/b above c/d, cross-multiplied: the denominators are never 0 where it is asked
    const auto above = [](long long a, long long b, long long c, long long d) {
        return a * d > c * b;
    };
    int best = -1;
    for (std::size_t k = 0; k < std::size(k_separators); ++k) {
        const Split &s = splits[k];
        if (s.even() && (best < 0 || above(s.score, s.cells, splits[best].score,
                                           splits[best].cells))) {
            best = static_cast<int>(k);
        }
    }
    const bool even = best >= 0;
    for (std::size_t k = 0; !even && k < std::size(k_separators); ++k) {
        const Split &s = splits[k];
        if (s.mostly() && (best < 0 || above(s.alike, s.rows, splits[best].alike,
                                             splits[best].rows))) {
            best = static_cast<int>(k);
        }
    }
    return best < 0 ? 0 : k_separators[best];
}

char even_separator(py::handle head) {
    const std::vector<std::string> markers = texts_of(missing_markers());
    py::bytes utf8 = utf8_of(head);
    const std::string_view s = view_of(utf8);
    py::gil_scoped_release nogil; // s lives in utf8
    return even_separator(s, markers);
}

long long count_of(py::handle mask) { return qn::getattr(mask, k_sum())().cast<long long>(); }

py::object where(py::handle series, py::handle mask) { return qn::get_item(series, mask); }

py::object negated(py::handle mask) { return qn::steal(PyNumber_Invert(mask.ptr())); }

// The spelling (true text, false text) of a column of truth values, from the count of each
// truth text (the true ones, then the false ones, as k_true_texts and k_false_texts): the
// commonest of each, and for a value the column never holds, the other's case.
py::tuple truth_spelling(const long long (&counts)[6]) {
    std::string spelled[2];
    for (int truth = 0; truth < 2; ++truth) {
        long long most = 0;
        const auto &texts = truth == 0 ? k_true_texts : k_false_texts;
        for (size_t k = 0; k < 3; ++k) {
            const long long n = counts[3 * truth + k];
            if (n > most) {
                most = n;
                spelled[truth] = texts[k];
            }
        }
    }
    for (int truth = 0; truth < 2; ++truth) {
        if (spelled[truth].empty()) {
            const auto &other = truth == 0 ? k_false_texts : k_true_texts;
            const auto &mine = truth == 0 ? k_true_texts : k_false_texts;
            for (size_t k = 0; k < 3; ++k) {
                if (spelled[1 - truth] == other[k]) {
                    spelled[truth] = mine[k];
                }
            }
        }
    }
    return py::make_tuple(py::str(spelled[0]), py::str(spelled[1]));
}

// The texts of a column of dates that no date format of the kit reads, when its dates are read
// with them taken as missing values: none when every text is a date; None when the column is
// no date column. As for numbers, texts that are no date may fill, with the missing cells
// (`missing` of the column's `rows`), under a quarter of the rows. The format is the one that
// reads the most cells, so that a day-first reading does not drop the 13th of a month-first
// column; the extractor then infers it again from the dates kept. `seen`, when given, gets how
// many texts that format reads and the others, commonest first, also for a column that has too
// many of them (past the quarter) when its texts are mostly plausible dates.
struct DatesSeen {
    long long read = 0;
    py::object unread = py::list();
};

py::object unreadable_dates(py::handle texts, long long missing, py::ssize_t rows,
                            DatesSeen *seen = nullptr) {
    auto &pd = qn::imports().pandas;
    py::object counts = qn::getattr(texts, k_value_counts())();
    py::object distinct = pd.Series()(qn::getattr(qn::getattr(counts, k_index_attr()),
                                                  k_to_numpy())());
    py::object cells = qn::getattr(counts, k_to_numpy())();
    const long long total = qn::length(texts);
    const auto fits = [&](long long read) {
        return read == total || (missing + total - read) * 4 < static_cast<long long>(rows);
    };
    py::object str = distinct.attr("str");
    // A date holds a digit and is short: other texts fail every format, so a column of
    // them is left at once.
    py::object plausible = qn::getattr(
        qn::binary(PyNumber_And, str.attr("contains")("[0-9]", "regex"_a = true),
                   str.attr("len")().attr("__le__")(64)),
        k_to_numpy())();
    const long long likely = count_of(where(cells, plausible));
    if (!fits(likely) && (seen == nullptr || 2 * likely <= total)) {
        return py::none();
    }
    py::object sample = qn::getattr(where(distinct, plausible), k_head())(64);
    py::module_ datetime = py::module_::import("quillane.metadata.value.datetime");
    long long best = 0;
    py::object best_read;
    for (py::handle format : datetime.attr("DATE_FORMATS")) {
        try {
            py::object trial = pd.to_datetime()(sample, "format"_a = format, "errors"_a = "coerce");
            if (!qn::truthy(qn::getattr(qn::getattr(trial, k_notna())(), k_any())())) {
                continue;
            }
            py::object read = qn::getattr(
                qn::getattr(pd.to_datetime()(distinct, "format"_a = format, "errors"_a = "coerce"),
                            k_notna())(),
                k_to_numpy())();
            const long long n = count_of(where(cells, read));
            if (n > best) {
                best = n;
                best_read = read;
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) {
                throw;
            }
        }
        if (best == total) {
            break;
        }
    }
    if (seen != nullptr && best > 0) {
        seen->read = best;
        seen->unread = qn::getattr(where(distinct, negated(best_read)), k_tolist())();
    }
    if (best == 0 || !fits(best)) {
        return py::none();
    }
    try {
        datetime.attr("get_date_format")(where(distinct, best_read));
    } catch (py::error_already_set &e) {
        if (!e.matches(qn::imports().kit.UnknownDateFormatError())) {
            throw;
        }
        return py::none();
    }
    return qn::getattr(where(distinct, negated(best_read)), k_tolist())();
}

// What a cell of a column read as texts is, for missing_cells.
enum CellKind : std::uint8_t { k_empty, k_marker, k_number, k_truth, k_unsure, k_other };

// Whether pandas' number parser surely reads the text as a finite number or 0:
// [+-]?(D+(.D*)?|.D+)([eE][+-]?D+)?, with no blank, far from overflow (which it reads as
// missing), and no exponent long enough to need numeric_text's rewrite.
bool plain_number(const char *s, std::size_t n) {
    const NumberText t = scan_number(s, n, '.');
    return t.ok && !t.blanks && t.exponent_digits <= 4 &&
           static_cast<std::int64_t>(t.whole_end - t.whole) + t.exponent <= 300;
}

// Whether a text that is no plain number may still be one to pandas' parser: one of blanks,
// digits, signs, points and exponent marks ("12 ", "1e400"), or a short word ("inf",
// "-Infinity"). Only the parser can tell those; any other text is none, a date or a time among
// them ("2020-01-31", "10:30").
bool maybe_number(const char *s, std::size_t n) {
    // a sign stands first, after blanks, or after an exponent mark: "2020-01-31" is no number
    bool numeric = true;
    for (std::size_t j = 0; j < n && numeric; ++j) {
        const char c = s[j];
        if (c == '+' || c == '-') {
            numeric = j == 0 || qn::numeric_text::is_space(s[j - 1]) || s[j - 1] == 'e' ||
                      s[j - 1] == 'E';
        } else {
            numeric = qn::numeric_text::is_digit(c) || qn::numeric_text::is_space(c) ||
                      c == '.' || c == 'e' || c == 'E';
        }
    }
    if (numeric) {
        return true;
    }
    const std::size_t i = n > 0 && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    return n <= 9 && std::all_of(s + i, s + n, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
}

// The cells of one column by kind, with the count of each marker (as `markers` lists them) and
// of each truth text (k_true_texts, then k_false_texts).
struct Tally {
    std::vector<std::uint8_t> kind;
    std::vector<long long> markers;
    long long truths[6] = {0, 0, 0, 0, 0, 0};
    long long empty = 0, numbers = 0, unsure = 0, others = 0;
    bool zero_padded = false; // a code's leading zeros, which keep the column texts anyway
};

Tally tally(const qn::numeric_text::TextCells &cells, const std::vector<std::string> &markers) {
    Tally t;
    const std::size_t n = cells.text.size();
    t.kind.assign(n, k_empty);
    t.markers.assign(markers.size(), 0);
    for (std::size_t i = 0; i < n; ++i) {
        const char *p = cells.text[i];
        const std::size_t len = cells.length[i];
        if (p == nullptr) {
            ++t.empty;
            continue;
        }
        if (plain_number(p, len)) {
            t.kind[i] = k_number;
            ++t.numbers;
            t.zero_padded = t.zero_padded || qn::numeric_text::zero_padded(p, len);
            continue;
        }
        const int m = marker_of(p, len, markers);
        if (m >= 0) {
            t.kind[i] = k_marker;
            ++t.markers[static_cast<std::size_t>(m)];
            continue;
        }
        int truth = -1;
        for (int k = 0; k < 6 && truth < 0; ++k) {
            const char *text = k < 3 ? k_true_texts[k] : k_false_texts[k - 3];
            truth = std::strlen(text) == len && std::memcmp(text, p, len) == 0 ? k : -1;
        }
        if (truth >= 0) {
            t.kind[i] = k_truth;
            ++t.truths[truth];
        } else if (maybe_number(p, len)) {
            t.kind[i] = k_unsure;
            ++t.unsure;
        } else {
            t.kind[i] = k_other;
            ++t.others;
        }
    }
    return t;
}

// Settles the cells of `t` that only pandas' parser can tell: each distinct text is parsed
// once, and its cells become numbers or other texts.
void settle_unsure(const qn::numeric_text::TextCells &cells, Tally &t) {
    if (t.unsure == 0) {
        return;
    }
    std::unordered_map<std::string_view, std::size_t> at;
    std::vector<std::size_t> first;
    for (std::size_t i = 0; i < t.kind.size(); ++i) {
        if (t.kind[i] == k_unsure &&
            at.emplace(std::string_view(cells.text[i], cells.length[i]), first.size()).second) {
            first.push_back(i);
        }
    }
    py::list distinct;
    for (std::size_t i : first) {
        distinct.append(qn::steal(PyUnicode_DecodeUTF8(cells.text[i],
                                                       static_cast<Py_ssize_t>(cells.length[i]),
                                                       "surrogatepass")));
    }
    py::array_t<bool, py::array::c_style | py::array::forcecast> read(qn::getattr(
        qn::to_numeric_coerce(qn::imports().pandas.Series()(distinct, "dtype"_a = "object")),
        k_notna())().attr("to_numpy")());
    if (read.size() != static_cast<py::ssize_t>(first.size())) {
        throw py::value_error("The parsed texts of a column do not match its cells.");
    }
    const bool *number = read.data();
    for (std::size_t i = 0; i < t.kind.size(); ++i) {
        if (t.kind[i] == k_unsure) {
            const bool is = number[at[std::string_view(cells.text[i], cells.length[i])]];
            t.kind[i] = is ? k_number : k_other;
            (is ? t.numbers : t.others) += 1;
        }
    }
    t.unsure = 0;
}

// The first `shown` texts of `texts` as a message shows them, then how many more there are.
std::string listed_texts(py::handle texts, long long total, long long shown = 3) {
    std::string out;
    long long k = 0;
    for (py::handle text : texts) {
        if (k == shown) {
            break;
        }
        out += (k++ ? ", " : "") + qn::brief(qn::text(py::repr(text)), 60);
    }
    return total > shown ? out + " + " + std::to_string(total - shown) + " more" : out;
}

// Up to three of the texts of `kinds` (as the cells hold them), commonest first, then how many
// more there are: "'pending', 'n/d' + 2 more".
std::string commonest_texts(const qn::numeric_text::TextCells &cells, const Tally &t,
                            std::initializer_list<std::uint8_t> kinds) {
    std::unordered_map<std::string_view, std::pair<long long, std::size_t>> counts;
    for (std::size_t i = 0; i < t.kind.size(); ++i) {
        if (std::find(kinds.begin(), kinds.end(), t.kind[i]) != kinds.end()) {
            auto &c = counts.emplace(std::string_view(cells.text[i], cells.length[i]),
                                     std::make_pair(0LL, i)).first->second;
            ++c.first;
        }
    }
    std::vector<std::pair<long long, std::size_t>> order;
    for (const auto &c : counts) {
        order.push_back({-c.second.first, c.second.second});
    }
    std::sort(order.begin(), order.end());
    py::list shown;
    for (std::size_t k = 0; k < order.size() && k < 3; ++k) {
        const std::size_t i = order[k].second;
        shown.append(qn::steal(PyUnicode_DecodeUTF8(
            cells.text[i], static_cast<Py_ssize_t>(cells.length[i]), "surrogatepass")));
    }
    return listed_texts(shown, static_cast<long long>(order.size()));
}

// The warning for a column of mostly numbers or dates whose other texts, `texts` of its `rows`
// cells (shown as `shown`), make it labels, or, where they are few, missing cells.
std::string cells_notice(py::handle name, const char *what, long long texts, long long rows,
                         const std::string &shown, bool labels) {
    const long long percent = (200 * texts + rows) / (2 * rows);
    return "column " + qn::brief(qn::text(py::repr(name)), 80) + " is read as " +
           (labels ? std::string("labels, not ") + what + "s: "
                   : what + std::string("s, the other texts as missing cells: ")) +
           std::to_string(texts) + " of its " + std::to_string(rows) + " cells (" +
           (percent == 0 ? std::string("under 1") : std::to_string(percent)) +
           " %) hold texts that are no " + what + " (" + shown + "); expected " + what +
           "s, with missing cells empty or a marker such as NA";
}

// The texts each column of `raw` (the file's cells as texts, empty ones missing) is read with
// as missing values, by position, for read_csv's `na_values`. A column whose every cell is a
// number, a truth value, a date (as unreadable_dates takes them) or a missing marker (pandas'
// own, "." or "\N") reads its markers as missing cells, whatever their share, as the same file
// with empty cells would be read; a column of texts keeps them as labels. The spelling of truth
// values and the one marker that writes every missing cell of the first `kept` columns, if
// there is one, go to `input`, so that the output is written as the input was; so does a
// notice for each column of mostly numbers or dates that holds other texts, as the extractor
// takes it: missing cells where they, with the missing cells, fill under a quarter of it,
// else a column of labels.
py::dict missing_cells(py::handle raw, py::ssize_t kept, const std::string &sep, Input &input) {
    // the markers, without the empty cell, which every column reads as missing
    py::list markers;
    for (py::handle m : missing_markers()) {
        if (qn::length(m) > 0) {
            markers.append(m);
        }
    }
    const std::vector<std::string> marker_texts = texts_of(markers);
    py::object iloc = qn::getattr(raw, k_iloc());
    py::object names = qn::getattr(raw, k_columns());
    const py::ssize_t rows = qn::length(raw);
    const py::ssize_t n_columns = qn::length(names);
    py::dict na_values;
    py::set spellings; // of the missing cells
    for (py::ssize_t i = 0; i < n_columns; ++i) {
        py::list na;
        na.append(py::str(""));
        py::object column = column_at(iloc, i);
        py::array array = object_cells(column);
        const qn::numeric_text::TextCells texts = qn::numeric_text::text_cells(array);
        Tally t;
        {
            py::gil_scoped_release nogil; // texts and marker_texts only
            t = tally(texts, marker_texts);
        }
        settle_unsure(texts, t);
        py::list found; // the markers the column holds
        long long marked = 0;
        for (std::size_t k = 0; k < marker_texts.size(); ++k) {
            if (t.markers[k] > 0) {
                found.append(markers[k]);
                marked += t.markers[k];
            }
        }
        const long long missing = t.empty + marked;
        const long long truths = std::accumulate(std::begin(t.truths), std::end(t.truths), 0LL);
        py::object unreadable = py::list();
        bool reads_markers = truths == 0 && t.others == 0;
        if (!reads_markers && t.numbers == 0 && t.others == 0) {
            input.truths[py::int_(i)] = truth_spelling(t.truths);
            reads_markers = true;
        }
        // numbers of decimal commas, which read_decimal_commas makes numbers, in a file whose
        // fields no comma separates
        if (!reads_markers && sep != ",") {
            py::gil_scoped_release nogil; // texts and marker_texts only
            reads_markers = decimal_comma_cells(texts, marker_texts);
        }
        if (!reads_markers) {
            py::array_t<bool> held(static_cast<py::ssize_t>(t.kind.size()));
            bool *h = held.mutable_data();
            for (std::size_t j = 0; j < t.kind.size(); ++j) {
                h[j] = t.kind[j] != k_empty && t.kind[j] != k_marker;
            }
            DatesSeen dates;
            unreadable = unreadable_dates(where(column, held), missing, rows, &dates);
            reads_markers = !unreadable.is_none();
            // as the extractor reads the column: numbers while the cells that are none fill
            // under a quarter of it, else labels
            const long long known = rows - missing;
            py::object name = qn::get_item(names, py::int_(i));
            // few texts among numbers: the extractor reads them as missing cells
            const bool labels = 4 * (rows - t.numbers) >= rows;
            if (!reads_markers && 2 * t.numbers > known && !t.zero_padded) {
                input.labelled.push_back(cells_notice(
                    name, "number", known - t.numbers, rows,
                    commonest_texts(texts, t, {k_truth, k_other}), labels));
            } else if (2 * dates.read > known && dates.read < known &&
                       (reads_markers || 4 * (rows - dates.read) >= rows)) {
                input.labelled.push_back(cells_notice(
                    name, "date", known - dates.read, rows,
                    listed_texts(dates.unread, qn::length(dates.unread)), !reads_markers));
            }
        }
        if (reads_markers) {
            for (py::handle m : found) {
                na.append(m);
            }
            for (py::handle u : unreadable) {
                na.append(u);
            }
        }
        na_values[py::int_(i)] = na;
        if (i < kept) {
            if (t.empty > 0) {
                spellings.add(py::str(""));
            }
            if (reads_markers) {
                for (py::handle m : found) {
                    spellings.add(m);
                }
            }
        }
    }
    if (qn::length(spellings) == 1) {
        for (py::handle m : spellings) {
            input.missing_marker = py::str(m);
        }
    }
    return na_values;
}

// The notation a column's texts write their numbers in: 'f' where none has an exponent, 'e'
// where every one has, 0 where they mix or hold no number. Markers (NA, None) hold no digit.
char notation_of(py::handle cells) {
    py::object str = cells.attr("str");
    const auto count = [&](const char *pattern) {
        return qn::getattr(str.attr("contains")(pattern, "regex"_a = true, "na"_a = false),
                           k_sum())()
            .cast<long>();
    };
    const long numbers = count("[0-9]");
    const long exponents = count("[0-9.,][eE][+-]?[0-9]");
    return numbers == 0 ? 0 : exponents == 0 ? 'f' : exponents == numbers ? 'e' : 0;
}

// The text of a table of spaces, as read_input parses it, whose every row was checked to hold
// the header's fields, or one more of distinct row names: those get the empty name that
// write.csv gives them, so that they read as the first column of such a file does. A report
// whose texts hold spaces, or whose cells are empty, splits unevenly and is refused, since its
// columns cannot be told apart, and so is a frame that pandas printed cut, whose cut rows and
// columns are lost. `escapes` tells whether a text holds a quote escaped as R escapes it (\").
py::bytes spaced_text(py::handle data, py::handle compression, const std::string &shown,
                      bool &escapes) {
    py::object text = text_of(data, compression);
    if (qn::truthy(text.attr("startswith")("\ufeff"))) {
        text = text[py::slice(py::int_(1), py::none(), py::none())];
    }
    py::bytes utf8 = utf8_of(text);
    const std::string_view s = view_of(utf8);
    Spaced layout;
    {
        py::gil_scoped_release nogil; // s lives in utf8
        layout = spaced_fields(s.data(), s.size(), false);
    }
    const std::string table =
        "input file '" + shown + "' reads as a table of columns separated by spaces";
    const std::string expected = "; expected as many on every row (or one more, of distinct row "
                                 "names), with texts that hold spaces or are empty quoted, as R's "
                                 "write.table writes them, or a CSV file";
    if (layout.printed) {
        fail("input file '" + shown + "' looks like a data frame as pandas prints it, cut with "
             "'...', whose cut rows or columns are lost; expected a CSV file, as "
             "DataFrame.to_csv writes it");
    }
    if (!evenly_spaced(layout)) {
        const long line = layout.odd_line != 0 ? layout.odd_line : layout.first_row_line;
        const long fields = layout.odd_line != 0 ? layout.odd_fields : layout.expected;
        const bool most = 2 * layout.as_expected > layout.rows;
        fail(table + ", but line " + std::to_string(line) + " holds " + std::to_string(fields) +
             (fields == 1 ? " field" : " fields") + " where the header line names " +
             std::to_string(layout.header) +
             (!most ? " and its rows hold from " + std::to_string(layout.least) + " to " +
                          std::to_string(layout.most)
              : layout.expected != layout.header
                  ? " and most rows hold " + std::to_string(layout.expected)
                  : std::string()) +
             expected);
    }
    if (layout.least == layout.header + 1) {
        Repeated names;
        {
            py::gil_scoped_release nogil;
            names = repeated_first_field(s.data(), s.size());
        }
        if (names.again != 0) {
            fail(table + " whose rows hold one field more than the header line names, R's row "
                 "names, but the row name " + qn::brief(qn::text(py::repr(qn::decode_text(
                                                           names.field))), 80) +
                 " stands on lines " + std::to_string(names.first) + " and " +
                 std::to_string(names.again) + "; expected distinct row names, texts that hold "
                 "spaces quoted, as R's write.table writes them, or a CSV file");
        }
    }
    escapes = qn::contains(text, py::str("\\\""));
    if (layout.least == layout.header + 1) {
        text = py::str("\"\" ") + text;
    }
    return utf8_of(text);
}

// The notice of a file read as a table of spaces, which a reader may have meant otherwise:
// its columns, named.
std::string spaced_notice(py::handle columns) {
    const long long n = qn::length(columns);
    return "is read as a table of " + std::to_string(n) + (n == 1 ? " column" : " columns") +
           " separated by spaces: " + listed_texts(columns, n, 5);
}

// The notice of a file read as one column, each line a cell, which a log of free lines, a
// report or a table of another tool may be: it tells its user how the file was taken.
// `empty_tail`: how many fields, empty on every line, follow the one.
std::string one_column_notice(py::handle columns, py::ssize_t empty_tail) {
    return "is read as one column, named " +
           qn::brief(qn::text(py::repr(qn::get_item(columns, py::int_(0)))), 80) +
           (empty_tail > 0 ? ": the fields after the first are empty on every line"
                           : ": no ',', ';', tab or '|' splits its lines into fields, nor do "
                             "spaces into a table's columns");
}

// ---- the bytes of the input file, as text

// The first bytes of the compressions pandas reads, under the names its `compression` argument
// takes. A file is read as its bytes show, whatever its name says: a pipe carries no name, and a
// file renamed .csv keeps its bytes.
struct Magic {
    std::string_view bytes;
    const char *method;
};
constexpr Magic k_magics[] = {{{"\x1f\x8b\x08", 3}, "gzip"},
                              {{"\xfd" "7zXZ\0", 6}, "xz"},
                              {{"PK\x03\x04", 4}, "zip"},
                              {{"\x28\xb5\x2f\xfd", 4}, "zstd"}};

// The compression the first bytes of a file show, nullptr for none.
const char *compression_shown(std::string_view head) {
    for (const Magic &m : k_magics) {
        if (head.substr(0, m.bytes.size()) == m.bytes) {
            return m.method;
        }
    }
    // "BZh" and the block size, a digit: a header that starts "BZh" is no bzip2
    if (head.size() >= 4 && head.substr(0, 3) == "BZh" && head[3] >= '1' && head[3] <= '9') {
        return "bz2";
    }
    return nullptr;
}

// Whether `head`, the first bytes of a decompressed file, starts a tar archive: a header block
// of its magic whose checksum holds, which no text holds by chance.
bool is_tar(std::string_view head) {
    using namespace std::string_view_literals;
    if (head.size() < 512 ||
        (head.substr(257, 6) != "ustar\0"sv && head.substr(257, 6) != "ustar "sv)) {
        return false;
    }
    unsigned long sum = 0; // of the block's bytes, its own checksum field counted as spaces
    for (std::size_t i = 0; i < 512; ++i) {
        sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(head[i]);
    }
    std::size_t i = 148;
    while (i < 156 && head[i] == ' ') {
        ++i;
    }
    unsigned long written = 0;
    bool digits = false;
    for (; i < 156 && head[i] >= '0' && head[i] <= '7'; ++i) {
        written = written * 8 + static_cast<unsigned long>(head[i] - '0');
        digits = true;
    }
    return digits && written == sum;
}

// The encoding a byte-order mark at the start of `head` names, nullptr for UTF-8 (with its mark
// or none). UTF-32's marks start as UTF-16's do, so they are told first.
const char *marked_encoding(std::string_view head) {
    using namespace std::string_view_literals;
    if (head.substr(0, 4) == "\xff\xfe\0\0"sv || head.substr(0, 4) == "\0\0\xfe\xff"sv) {
        return "utf-32";
    }
    if (head.substr(0, 2) == "\xff\xfe"sv || head.substr(0, 2) == "\xfe\xff"sv) {
        return "utf-16";
    }
    return nullptr;
}

// A spreadsheet's workbook is a zip of its parts: read as a zip of several files, it would be
// refused with nothing said of what to do.
void refuse_workbook(const py::bytes &data, const std::string &shown) {
    py::object zipfile = py::module_::import("zipfile");
    std::string kind;
    try {
        qn::with_context(zipfile.attr("ZipFile")(qn::imports().std.BytesIO()(data)),
                         [&](py::handle z) {
            py::object names = z.attr("namelist")();
            for (py::handle name : names) {
                if (PyUnicode_Check(name.ptr()) &&
                    qn::truthy(py::reinterpret_borrow<py::object>(name).attr("startswith")(
                        "xl/"))) {
                    kind = "Excel .xlsx";
                    return;
                }
            }
            if (!qn::contains(names, py::str("mimetype"))) {
                return;
            }
            py::bytes mimetype;
            qn::with_context(z.attr("open")("mimetype"),
                             [&](py::handle m) { mimetype = m.attr("read")(64); });
            if (qn::truthy(mimetype.attr("startswith")(
                    py::bytes("application/vnd.oasis.opendocument.spreadsheet")))) {
                kind = "OpenDocument .ods";
            }
        });
    } catch (py::error_already_set &e) {
        if (!e.matches(zipfile.attr("BadZipFile"))) {
            throw;
        }
        return; // the reader tells how it is broken
    }
    if (!kind.empty()) {
        fail("input file '" + shown + "' is a spreadsheet workbook (" + kind +
             "), not CSV text; expected its sheet saved as CSV");
    }
}

// The bytes of a file and how its text is read from them: `data` as pandas reads it with
// `compression`, and the text of its first 64 KiB (to the end of a line) for the checks of a
// file's head.
struct Opened {
    py::bytes data;
    py::object compression;
    py::object head;
};

// A file is read as its bytes show: compressed as they show (else as its name asks, which
// fails where the bytes do not hold it), a tar inside a compression of a file whose name names
// none, and text in UTF-16 (Excel's "Unicode text") or UTF-32, which a byte-order mark tells,
// as the same text in UTF-8. Workbooks are refused.
Opened opened(const py::bytes &data, py::handle path, const std::string &shown) {
    constexpr long k_head = 1L << 16;
    const py::object named = read_compression(path);
    Opened o{data, named, py::none()};
    const char *shown_as = compression_shown(view_of(data));
    // pandas opens a tar whatever compression it shows
    const bool named_tar = !named.is_none() && qn::text(named) == "tar";
    if (shown_as != nullptr && !(named_tar && std::strcmp(shown_as, "zip") != 0)) {
        o.compression = py::str(shown_as);
    }
    if (shown_as != nullptr && std::strcmp(shown_as, "zstd") == 0 && !importable("zstandard")) {
        fail("cannot read input file '" + shown + "': it is compressed with zstd, which needs "
             "the package zstandard; it is not installed");
    }
    if (!o.compression.is_none() && qn::text(o.compression) == "zip") {
        refuse_workbook(data, shown);
    }
    py::bytes head = decompressed(data, o.compression, k_head);
    if (named.is_none() && is_tar(view_of(head))) {
        o.compression = py::str("tar");
        head = decompressed(data, o.compression, k_head);
    }
    if (const char *encoding = marked_encoding(view_of(head))) {
        try {
            o.data = decompressed(data, o.compression, -1)
                         .attr("decode")(encoding)
                         .attr("encode")("utf-8");
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) {
                throw;
            }
            const std::string name = std::strcmp(encoding, "utf-16") == 0 ? "UTF-16" : "UTF-32";
            fail("input file '" + shown + "' starts with the byte-order mark of " + name +
                 " text but does not decode as " + name + ": " + one_line(e.value()) +
                 "; expected text in UTF-8, or in " + name + " throughout");
        }
        o.compression = py::none();
        head = decompressed(o.data, o.compression, k_head);
    }
    if (qn::length(head) == k_head) {
        const long cut = head.attr("rfind")(py::bytes("\n")).cast<long>();
        if (cut > 0) {
            head = head[py::slice(py::none(), py::int_(cut), py::none())];
        }
    }
    o.head = head.attr("decode")("utf-8", "replace");
    return o;
}

// The file is read once, whole, so that a pipe, a process substitution or /dev/stdin works
// as a file does; its text is then parsed from memory. Empty cells are missing values; "NA",
// "None" or "null" are texts, which a column of numbers reads as missing and a column of
// texts keeps as labels. Fields are taken by position under the header's names: pandas
// would otherwise take the first fields of rows longer than the header as a row index and
// shift every column.
Input read_input(py::handle in_file) {
    auto &pd = qn::imports().pandas;
    const std::string shown = shown_path(in_file);
    Input input;
    py::object header_line = py::str(""); // for a message
    std::string rows_hold; // the separator every row of a one-column file holds
    try {
        py::object path = qn::imports().std.abspath()(in_file);
        py::object f = py::module_::import("builtins").attr("open")(path, "rb");
        py::object data;
        try {
            data = f.attr("read")();
        } catch (...) {
            qn::getattr(f, k_close())();
            throw;
        }
        qn::getattr(f, k_close())();
        Opened file = opened(data, path, shown);
        data = file.data;
        py::object compression = file.compression;
        py::object head = file.head;
        char even = 0;
        if (qn::length(head)) {
            header_line = qn::get_item(head.attr("splitlines")(), py::int_(0));
            even = even_separator(head);
            refuse_no_table(head, shown, even != 0);
        }
        py::dict kw;
        kw["sep"] = qn::length(head) ? separator_of(head, even) : py::object(py::str(","));
        // the separator of decimal commas: none in a table of spaces, as in a comma file, whose
        // output is a comma file too
        std::string marks_sep = qn::text(kw["sep"]);
        if (spaced(kw["sep"])) {
            bool escapes = false;
            data = spaced_text(data, compression, shown, escapes);
            compression = py::none();
            if (escapes) {
                kw["escapechar"] = "\\";
            }
            marks_sep = ",";
        }
        kw["compression"] = compression;
        kw["keep_default_na"] = py::bool_(false);
        py::list empty_only;
        empty_only.append(py::str(""));
        kw["na_values"] = empty_only;
        kw["index_col"] = py::bool_(false);
        // pandas' own reading of a decimal text may miss it by a unit in its last place (1e-45
        // as 1.0000000000000001e-45), which the output would then write, and drops the digits
        // of a small number written with many zeros (0.0000000000000000123 as 0.0).
        kw["float_precision"] = "round_trip";
        py::object str_type = py::reinterpret_borrow<py::object>(py::str().get_type());
        // The header's fields as written, before pandas makes its names unique.
        py::object header = qn::getattr(qn::get_item(
            qn::getattr(pd.read_csv()(qn::imports().std.BytesIO()(data), "header"_a = py::none(),
                                      "nrows"_a = 1, "dtype"_a = str_type, **kw),
                        k_iloc()),
            py::int_(0)), k_to_numpy())();
        // A title line given as many separators as the header becomes the header itself.
        py::ssize_t named = 0;
        for (py::handle name : header) {
            named += PyUnicode_Check(name.ptr()) &&
                     qn::length(py::reinterpret_borrow<py::object>(name).attr("strip")()) > 0;
        }
        if (qn::length(header) > 2 && named == 1 &&
            !one_name_over_empty_fields(data, kw, header)) {
            fail("input file '" + shown + "' has a header line " +
                 qn::brief(qn::text(py::repr(header_line)), 80) + " that names only one of its " +
                 std::to_string(qn::length(header)) + " columns; expected the column names on "
                 "the first line (no title above them)");
        }
        // Texts first, which runs no number parser: pandas' own crashes on some texts (see
        // numeric_text.hpp) even in a column it then keeps as text, and drops the zeros of
        // codes. Such columns are read as texts; every other one as pandas makes it.
        py::object raw = read_texts(data, kw);
        py::dict as_text; // by position
        py::object raw_iloc = qn::getattr(raw, k_iloc());
        const py::ssize_t n_columns = qn::length(qn::getattr(raw, k_columns()));
        // A header that itself ends with commas names more columns, empty on every row.
        const py::ssize_t empty_tail = empty_tail_of(header, raw);
        // Two exports joined: the second one's header stands among the rows.
        if (n_columns > 1 && qn::length(header) == n_columns) {
            py::object rows = rows_naming(raw, header);
            if (qn::length(rows)) {
                const long row = qn::get_item(rows, py::int_(0)).cast<long>();
                fail("input file '" + shown + "' repeats the header line " +
                     qn::brief(qn::text(py::repr(header_line)), 80) + " on line " +
                     std::to_string(line_of_row(data, compression, py::object(kw["sep"]), row)) +
                     "; expected the column names on the first line only (one table, not "
                     "several joined)");
            }
        }
        // One column whose every row holds a separator that its name lacks: a title line
        // above a file of another separator.
        if (n_columns == 1 && qn::length(raw) > 0) {
            py::object cells = column_at(raw_iloc, 0).attr("str");
            for (const char *c : {";", "\t", "|"}) {
                if (qn::truthy(qn::getattr(cells.attr("contains")(c, "regex"_a = false,
                                                                  "na"_a = false),
                                           k_all())())) {
                    rows_hold = c;
                    break;
                }
            }
        }
        for (py::ssize_t i = 0; i < n_columns; ++i) {
            if (needs_text(column_at(raw_iloc, i))) {
                as_text[py::int_(i)] = str_type;
            }
        }
        const std::map<py::ssize_t, qn::dotted_dates::Form> dotted = dotted_columns(raw);
        kw["na_values"] = missing_cells(with_iso_dates(raw, dotted), n_columns - empty_tail,
                                        marks_sep, input);
        if (qn::length(as_text)) {
            input.df = pd.read_csv()(qn::imports().std.BytesIO()(data), "dtype"_a = as_text,
                                     **kw);
        } else {
            input.df = pd.read_csv()(qn::imports().std.BytesIO()(data), **kw);
        }
        for (py::ssize_t i = n_columns - 1; i >= n_columns - empty_tail; --i) {
            // pandas made the column names unique, so the name finds it alone
            input.df.attr("pop")(qn::get_item(qn::getattr(input.df, k_columns()), py::int_(i)));
        }
        read_decimal_commas(input, raw, marks_sep);
        read_dotted_dates(input, dotted);
        read_beyond_double(input, raw);
        input.renamed = renamed_names(header, qn::getattr(input.df, k_columns()));
        if (spaced(kw["sep"])) {
            input.spaced = spaced_notice(qn::getattr(input.df, k_columns()));
        } else if (n_columns - empty_tail == 1) {
            input.one_column = one_column_notice(qn::getattr(input.df, k_columns()), empty_tail);
        }
        py::object iloc = qn::getattr(input.df, k_iloc());
        for (py::ssize_t i = 0; i < qn::length(qn::getattr(input.df, k_columns())); ++i) {
            if (qn::text(qn::getattr(qn::getattr(column_at(iloc, i), k_dtype()), k_kind())) !=
                "f") {
                continue;
            }
            py::object bare = column_at(raw_iloc, i)
                                  .attr("str")
                                  .attr("fullmatch")("[+-]?[0-9]+", "na"_a = false);
            if (qn::truthy(qn::getattr(bare, k_any())())) {
                input.bare_whole.add(py::int_(i));
            }
            // a column of decimal commas keeps its forms as the same column of points would
            record_decimal_forms(qn::contains(input.comma_columns, py::int_(i))
                                     ? column_at(raw_iloc, i).attr("str").attr("replace")(
                                           ",", ".", "regex"_a = false)
                                     : column_at(raw_iloc, i),
                                 i, input);
            const char notation = notation_of(column_at(raw_iloc, i));
            if (notation != 0) {
                input.notation[py::int_(i)] = py::str(&notation, 1);
            }
        }
    } catch (py::error_already_set &e) {
        if (e.matches(py::module_::import("pandas.errors").attr("ParserWarning"))) {
            fail("input file '" + shown + "' has rows of more fields than the header line " +
                 qn::brief(qn::text(py::repr(header_line)), 80) +
                 " names; expected the column names on the first line (no title above them) "
                 "and no row longer than it");
        }
        if (e.matches(PyExc_OSError) && !py::getattr(e.value(), k_strerror(), py::none())
                                             .is_none()) {
            fail("cannot read input file '" + shown + "': " + os_reason(e));
        }
        if (e.matches(PyExc_Exception)) {
            fail("cannot read input file '" + shown + "': " + reason_of(e));
        }
        throw;
    }
    py::object columns = qn::getattr(input.df, k_columns());
    if (qn::length(columns) == 1) {
        const std::string name = qn::text(qn::get_item(columns, py::int_(0)));
        for (const char *c : {";", "\t", "|"}) {
            if (name.find(c) != std::string::npos) {
                fail("input file '" + shown + "' reads as one column, named " +
                     qn::brief(qn::text(py::repr(qn::get_item(columns, py::int_(0)))), 200) +
                     ", which holds " + (c[0] == '\t' ? std::string("a tab") :
                                         "'" + std::string(c) + "'") +
                     "; expected a CSV file whose columns are separated by ',', ';', a tab "
                     "or '|' throughout");
            }
        }
        if (!rows_hold.empty()) {
            fail("input file '" + shown + "' reads as one column, named " +
                 qn::brief(qn::text(py::repr(qn::get_item(columns, py::int_(0)))), 200) +
                 ", and every row holds " +
                 (rows_hold == "\t" ? std::string("a tab") : "'" + rows_hold + "'") +
                 ", which the header line does not; expected the column names on the first "
                 "line (no title above them), separated as the rows are");
        }
    }
    return input;
}

} // namespace

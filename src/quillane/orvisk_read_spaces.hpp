// Tables of spaces: a file whose header and rows split at runs of spaces, as R's write.table
// and aligned reports write them, read or refused whole. Part of the quillane.orvisk module,
// included by orvisk_read.hpp.
#pragma once

#include <quillane/quillane.hpp>

namespace {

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
    // half of the rows open with a number and some rows with the same one: quantities that
    // open texts ("3 pack 12", "12 eggs"), which are neither row names nor a field of numbers
    bool repeated_numbers = false;
    // under a header of three names or more, half of the rows open with a number and every
    // row holds as many fields as the header names, some more: R's write.table without quotes
    // of texts that hold spaces ("rooms street city" over "2 Elm St Boston")
    bool numbered_longer = false;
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
    std::vector<long> from_end_past;  // and is not the row's first field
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
                from_end_past.assign(f.size(), 0);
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
            from_end_past[j] += is && f.size() - 1 - j > 0;
        }
        if (numbers && out.distinct_first) {
            out.distinct_first = firsts.insert(unquoted(f.front())).second;
        }
    });
    const auto rows_of = [&](long fields) {
        const auto it = counts.find(fields);
        return it == counts.end() ? 0L : it->second.first;
    };
    out.repeated_numbers =
        !out.distinct_first && !from_start.empty() && 2 * from_start[0] >= out.rows;
    out.numbered_longer = out.header >= 3 && out.rows > 0 && !from_start.empty() &&
                          out.least >= out.header && out.most > out.header &&
                          2 * from_start[0] >= out.rows;
    out.expected = rows_of(out.header + 1) > rows_of(out.header) && !out.repeated_numbers
                       ? out.header + 1
                       : out.header;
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
    // repeated opening numbers count as no field of numbers: only the numbers past them do
    const std::vector<long> &ends = out.repeated_numbers ? from_end_past : from_end;
    for (std::size_t j = 0; j < from_start.size(); ++j) {
        start_numbered =
            start_numbered || (2 * from_start[j] >= out.rows && (j > 0 || !out.repeated_numbers));
        end_numbered = end_numbered || 2 * ends[j] >= out.rows;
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

Spaced spaced_fields(py::handle text, bool numbers) {
    py::bytes utf8 = utf8_of(text);
    const std::string_view s = view_of(utf8);
    py::gil_scoped_release nogil; // s lives in utf8
    return spaced_fields(s.data(), s.size(), numbers);
}

// Whether every row of `layout` holds the header's fields, or one more: a first one of row
// names under a header that names the others, as R's write.table writes them by default. A
// header of one name takes row names only where they are quoted, as R quotes them; else a
// column of full names under a name of one word would read as two columns. Numbers that open
// the rows and repeat are no row names: texts that open with quantities ("3 pack 12").
bool evenly_spaced(const Spaced &layout) {
    if (layout.rows == 0 || layout.least != layout.most) {
        return false;
    }
    if (layout.least == layout.header) {
        return layout.header >= 2;
    }
    return layout.least == layout.header + 1 && !layout.repeated_numbers &&
           (layout.header >= 2 || (layout.quoted_header && layout.quoted_first));
}

// Whether most rows of `layout` hold the header's fields, or one more, and a field holds
// numbers as a table's column does, though some rows hold other counts: a table of spaces
// whose texts hold spaces, or whose rows lost or gained a field. A column of full names
// holds no numbers, however many words each holds. Rows of numbers at both ends, some of the
// header's fields or one more and none fewer, are one too however their counts spread: R's
// write.table without quotes, of row numbers, texts of one word or two, and numbers. The
// quantities that open texts such as "3 pack 12" or "12 eggs" repeat, unlike row numbers:
// they count as neither row names nor a field of numbers (see spaced_fields), so that those
// texts are one column, under a header of one or two names. Under one of three or more, rows
// that open with a number and hold more fields than it names are a table whose texts hold
// spaces, whose first numbers may repeat ("rooms street city" over "2 Elm St Boston"), which
// read_input refuses naming its line rather than take its lines whole.
bool mostly_spaced(const Spaced &layout) {
    return layout.header >= 2 &&
           ((2 * layout.as_expected > layout.rows && layout.numbered) ||
            (layout.as_expected > 0 && layout.least >= layout.header && layout.numbered_ends) ||
            layout.numbered_longer);
}

// The separator pandas reads a table of spaces with.
constexpr const char *k_spaces = "\\s+";

bool spaced(py::handle sep) { return qn::text(sep) == k_spaces; }

// The text of a table of spaces, as read_input parses it, whose every row was checked to hold
// the header's fields, or one more of distinct row names: those get the empty name that
// write.csv gives them, so that they read as the first column of such a file does. A report
// whose texts hold spaces, or whose cells are empty, splits unevenly and is refused, since its
// columns cannot be told apart, and so is a frame that pandas printed cut, whose cut rows and
// columns are lost. `escapes` tells whether a text holds a quote escaped as R escapes it (\").
py::bytes spaced_text(const py::bytes &data, const std::string &shown, bool &escapes) {
    py::object text = data.attr("decode")("utf-8", "replace");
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

} // namespace

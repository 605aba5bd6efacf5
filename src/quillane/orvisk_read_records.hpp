// The separator of the input file and its records: how `synthesize` splits a CSV text as
// pandas does, chooses the separator under which its header and rows split alike, and reads
// the rows as texts. Part of the quillane.orvisk module, included by orvisk_read.hpp.
#pragma once

#include <quillane/quillane.hpp>

namespace {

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

// The line of `data` (the file's text) on which row `row` of the table stands.
long line_of_row(const py::bytes &data, py::handle sep, long row) {
    const std::string_view s = view_of(data);
    const std::string separator = qn::text(sep);
    const char c = separator.size() == 1 ? separator[0] : spaced(sep) ? ' ' : ',';
    py::gil_scoped_release nogil; // s lives in data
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

// Whether a cell reads as a value under `sep`: a number (of a decimal comma too, but in a comma
// file), a date, a truth value or a missing marker, as a header names none.
bool value_cell(std::string_view t, char sep, const std::vector<std::string> &markers) {
    return plain_number(t.data(), t.size()) ||
           (sep != ',' && comma_number(t.data(), t.size()) != 0) || date_like(t) ||
           marker_of(t.data(), t.size(), markers) >= 0 ||
           std::any_of(std::begin(k_true_texts), std::end(k_true_texts),
                       [&](const char *v) { return t == v; }) ||
           std::any_of(std::begin(k_false_texts), std::end(k_false_texts),
                       [&](const char *v) { return t == v; });
}

// Whether a field that opens with a quote closes it where the field ends (blanks aside), as
// under the file's own separator: read at another one, `"a, b";"c"` closes before a ';'.
bool closes_at_end(std::string_view f) {
    if (f.empty() || f.front() != '"') {
        return true;
    }
    std::size_t i = 1;
    while (i < f.size() && !(f[i] == '"' && (i + 1 == f.size() || f[i + 1] != '"'))) {
        i += f[i] == '"' ? 2 : 1;
    }
    return i >= f.size() || trimmed(f.substr(i + 1)).empty();
}

// How a file's head splits at one separator: the fields of its header and how many rows hold
// as many (or one more, empty, as rows that end with the separator do), or more; how many
// fields, of how many in all, close a quote before their end; and, for the choice between
// separators that split it so, those rows' cells that read as values (numbers, dates, truth
// values, missing markers, empty) less those that hold a comma, and apart the cells that hold
// ';', a tab or '|', as the fragments of a wrong split do: texts hold commas, seldom the
// others. `values` counts the cells that read as values or as a pair of numbers
// ("48.1,11.5"), which either of two separators may hold in a cell, for a choice that goes
// against them.
struct Split {
    long header = 0;
    long rows = 0;
    long alike = 0;
    long longer = 0;
    long misquoted = 0;
    long long fields = 0;
    long long cells = 0;
    long long score = 0;
    long long values = 0;
    long long foreign = 0;
    bool even() const { return header > 1 && rows > 0 && alike == rows; }
    bool mostly() const { return header > 1 && 2 * alike > rows; }
    // every row alike but some longer ones, each that row's own fault
    bool nearly() const { return mostly() && alike + longer == rows; }
};

// Whether a record of one field is a comment line among rows of more: it starts with '#'.
bool comment_field(std::string_view field) {
    const std::string_view t = trimmed(field);
    return !t.empty() && t.front() == '#';
}

// Whether a cell holds two numbers joined by one ',', ';', a tab or '|': a pair of coordinates,
// say, whichever of two separators the file has.
bool number_pair(std::string_view t) {
    const std::size_t at = t.find_first_of(",;\t|");
    if (at == std::string_view::npos ||
        t.find_first_of(",;\t|", at + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view a = trimmed(t.substr(0, at));
    const std::string_view b = trimmed(t.substr(at + 1));
    return plain_number(a.data(), a.size()) && plain_number(b.data(), b.size());
}

Split split_at(std::string_view head, char sep, const std::vector<std::string> &markers) {
    Split out;
    each_record(head.data(), head.size(), sep, 200,
                [&](long, const std::vector<std::string_view> &f) {
        if (out.header > 1 && f.size() == 1 && comment_field(f[0])) {
            return; // a comment line, which reading skips
        }
        out.fields += static_cast<long long>(f.size());
        for (const std::string_view field : f) {
            out.misquoted += !closes_at_end(field);
        }
        const long fields = static_cast<long>(f.size());
        if (out.header == 0) {
            out.header = fields;
            return;
        }
        ++out.rows;
        const bool trailing = fields == out.header + 1 && cell_text(f.back()).empty();
        if (fields != out.header && !trailing) {
            out.longer += fields > out.header;
            return;
        }
        ++out.alike;
        for (long j = 0; j < out.header; ++j) {
            const std::string_view t = cell_text(f[j]);
            ++out.cells;
            if (t.empty() || value_cell(t, sep, markers)) {
                ++out.score;
                ++out.values;
                continue;
            }
            out.values += number_pair(t);
            // a quoted cell holds what it likes; a comma before a space is a text's own
            const std::string_view raw = trimmed(f[j]);
            if (raw.empty() || raw.front() == '"') {
                continue;
            }
            bool comma = false;
            bool other = false;
            for (std::size_t k = 0; k < raw.size(); ++k) {
                const char c = raw[k];
                other = other || c == ';' || c == '\t' || c == '|';
                comma = comma || (c == ',' && (k + 1 == raw.size() || raw[k + 1] != ' '));
            }
            out.foreign += other;
            out.score -= comma && !other;
        }
    });
    return out;
}

// The separator a file's head is read at, and the other one, if any, that splits every line
// alike too and that its quotes and cells tell from it no better.
struct Choice {
    char sep = 0;
    char tie = 0;
};

// a/b against c/d, cross-multiplied: the denominators are never 0 where it is asked
int ratio_order(long long a, long long b, long long c, long long d) {
    return a * d < c * b ? -1 : a * d > c * b ? 1 : 0;
}

// The share of a split's fields that show it is no file's: those that close a quote before
// their end, and the cells that hold ';', a tab or '|'. Below 0 where `a` shows less.
int wrongness_order(const Split &a, const Split &b) {
    return ratio_order(a.misquoted + a.foreign, std::max(a.fields, 1LL),
                       b.misquoted + b.foreign, std::max(b.fields, 1LL));
}

// How two splits of a file's head compare as its separator's: below 0 where `a` is the likelier.
// A split that closes quotes inside its fields, or whose cells hold ';', a tab or '|', is not
// the file's, each by its share of the fields: a single quoted word that opens a cell
// (`"Alte" Mühle`) weighs less than a ';' in every row. Then every row alike, then more cells
// that read as values. A row that is longer under one separator only is no reason for another
// whose fields hold that one.
int compare(const Split &a, const Split &b) {
    if (const int wrong = wrongness_order(a, b)) {
        return wrong;
    }
    if (a.even() != b.even()) {
        return a.even() ? -1 : 1;
    }
    return -ratio_order(a.score, a.cells, b.score, b.cells);
}

// The separator under which the header and the rows of a file's head split alike, into more
// than one field, the likeliest by compare where several do: a decimal comma "58,7" is a
// number under ';', "f;58" no value under ','; then the first of k_separators. One that splits
// them alike but for longer rows competes too, and those rows then fail as such. Where none
// does, the one under which most rows split as the header, most of all: a row a field long or
// short then fails as such, rather than a comma in a name splitting every row. 0 where none
// does: the file's shape then decides (one column, a table of spaces, a title).
Choice even_separator(std::string_view head, const std::vector<std::string> &markers) {
    head = without_bom(head);
    Split splits[std::size(k_separators)];
    bool some_even = false;
    for (std::size_t k = 0; k < std::size(k_separators); ++k) {
        splits[k] = split_at(head, k_separators[k], markers);
        some_even = some_even || splits[k].even();
    }
    int best = -1;
    for (std::size_t k = 0; some_even && k < std::size(k_separators); ++k) {
        const Split &s = splits[k];
        if ((s.even() || s.nearly()) && (best < 0 || compare(s, splits[best]) < 0)) {
            best = static_cast<int>(k);
        }
    }
    // Another that splits every line alike is named beside it where nothing tells them apart,
    // or where its quotes or foreign separators chose one, and the cells read as values more
    // often under the other (`id,lat;lon,name` over `1,48.12;11.56,Köln`).
    Choice choice;
    for (std::size_t k = 0; best >= 0 && splits[best].even() && k < std::size(k_separators);
         ++k) {
        const Split &s = splits[k];
        const Split &b = splits[best];
        if (static_cast<int>(k) != best && s.even() &&
            (compare(s, b) == 0 || (wrongness_order(s, b) > 0 &&
                                    ratio_order(s.values, s.cells, b.values, b.cells) > 0))) {
            choice.tie = k_separators[k];
            break;
        }
    }
    for (std::size_t k = 0; !some_even && k < std::size(k_separators); ++k) {
        const Split &s = splits[k];
        if (!s.mostly()) {
            continue;
        }
        const int quotes = best < 0 ? -1 : (s.misquoted > 0) - (splits[best].misquoted > 0);
        if (quotes < 0 ||
            (quotes == 0 && ratio_order(s.alike, s.rows, splits[best].alike,
                                        splits[best].rows) > 0)) {
            best = static_cast<int>(k);
        }
    }
    choice.sep = best < 0 ? 0 : k_separators[best];
    return choice;
}

Choice even_separator(py::handle head) {
    const std::vector<std::string> markers = texts_of(missing_markers());
    py::bytes utf8 = utf8_of(head);
    const std::string_view s = view_of(utf8);
    py::gil_scoped_release nogil; // s lives in utf8
    return even_separator(s, markers);
}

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

// A separator as a message names it.
std::string separator_named(char c) {
    return c == '\t' ? std::string("a tab") : "'" + std::string(1, c) + "'";
}

// The notice of a file whose head two separators split alike, which its quotes and cells do
// not tell apart: the one taken may be the wrong one, so its user is told which.
std::string tie_notice(Choice choice) {
    const auto named = separator_named;
    return "splits every line alike at " + named(choice.sep) + " and at " + named(choice.tie) +
           ", and neither its quotes nor its cells tell which one separates its columns: read "
           "at " + named(choice.sep);
}

// The separator that Excel's first line names (`sep=;`, which Excel writes above a file of
// another separator than its locale's, and reads as that one), or 0; `end` is where that line
// ends, before its line end. A byte-order mark may stand before it, and quotes around it.
struct NamedSeparator {
    char sep = 0;
    std::size_t end = 0;
};

NamedSeparator excel_separator(std::string_view text) {
    const std::size_t start = text.size() - without_bom(text).size();
    const std::size_t line_end = std::min(text.find_first_of("\r\n", start), text.size());
    std::string_view line = text.substr(start, line_end - start);
    const bool quoted = !line.empty() && line.front() == '"';
    line.remove_prefix(quoted ? 1 : 0);
    const auto lower = [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    };
    if (line.size() < 5 || lower(line[0]) != 's' || lower(line[1]) != 'e' ||
        lower(line[2]) != 'p' || line[3] != '=' || line[4] == 0 ||
        std::strchr(",;\t|", line[4]) == nullptr) {
        return {};
    }
    const char sep = line[4];
    line.remove_prefix(5);
    if (quoted && line.substr(0, 1) != "\"") {
        return {};
    }
    line.remove_prefix(quoted ? 1 : 0);
    // a spreadsheet that saved the line as a row of its own adds the row's empty fields
    if (trimmed(line).find_first_not_of(sep) != std::string_view::npos) {
        return {};
    }
    return {sep, line_end};
}

// The comment lines among the rows of a CSV text split at `sep`: records of one field that
// starts with '#' under a header of more (`# page 30` between pages of an export). Each is a
// span of the text, its line end left out, and `line` and `text` tell the first.
struct CommentLines {
    std::vector<std::pair<std::size_t, std::size_t>> spans; // offset, length
    long line = 0;
    std::string_view text;
};

CommentLines comment_lines(std::string_view s, char sep) {
    CommentLines out;
    if (s.find('#') == std::string_view::npos) {
        return out; // the common case, told without splitting the text
    }
    std::size_t header = 0;
    each_record(s.data(), s.size(), sep, 1,
                [&](long, const std::vector<std::string_view> &f) { header = f.size(); });
    if (header < 2) {
        return out;
    }
    bool first = true;
    each_record(s.data(), s.size(), sep, static_cast<std::size_t>(-1),
                [&](long line, const std::vector<std::string_view> &f) {
        if (first || f.size() != 1 || !comment_field(f[0])) {
            first = false;
            return;
        }
        if (out.spans.empty()) {
            out.line = line;
            out.text = trimmed(f[0]);
        }
        out.spans.emplace_back(static_cast<std::size_t>(f[0].data() - s.data()), f[0].size());
    });
    return out;
}

// `data` with its comment lines among the rows emptied, their line ends kept, so that every
// reading skips them as blank lines and the lines of the rest keep their numbers; and the
// notice that counts them, or nothing where it holds none.
py::bytes without_comment_lines(const py::bytes &data, char sep, std::string &notice) {
    const std::string_view s = view_of(data);
    CommentLines comments;
    {
        py::gil_scoped_release nogil; // s lives in data
        comments = comment_lines(s, sep);
    }
    const std::size_t n = comments.spans.size();
    if (n == 0) {
        return data;
    }
    std::size_t cut = 0;
    for (const auto &span : comments.spans) {
        cut += span.second;
    }
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(s.size() - cut));
    if (out == nullptr) {
        throw py::error_already_set();
    }
    py::bytes kept = py::reinterpret_steal<py::bytes>(out);
    char *to = PyBytes_AS_STRING(out);
    std::size_t from = 0;
    for (const auto &span : comments.spans) {
        std::memcpy(to, s.data() + from, span.first - from);
        to += span.first - from;
        from = span.first + span.second;
    }
    std::memcpy(to, s.data() + from, s.size() - from);
    const std::string first =
        "line " + std::to_string(comments.line) + " " +
        qn::brief(qn::text(py::repr(qn::decode_text(comments.text))), 80);
    notice = n == 1 ? "reads 1 line among its rows that starts with '#' and holds one field, " +
                          first + ", as a comment, and skips it"
                    : "reads " + std::to_string(n) + " lines among its rows that start with '#' "
                      "and hold one field, the first " + first + ", as comments, and skips them";
    return kept;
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

} // namespace

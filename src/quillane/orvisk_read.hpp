// The reading of the input file by `synthesize`: the road through its parts, each in a header
// of its own (the bytes, the cells, tables of spaces, the separator and records, the files that
// are no table), from the bytes to the table the kit learns. Part of the quillane.orvisk module.
#pragma once

#include <quillane/decimals.hpp>
#include <quillane/dotted_dates.hpp>
#include <quillane/number_form.hpp>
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

// The notice of a column of mostly numbers or dates that holds other texts: read as labels, or
// as numbers or dates whose other texts are missing cells.
struct CellsNotice {
    py::ssize_t column; // by position
    bool labels;
    // labels although their texts fill under a quarter of the rows, which the kit alone reads
    // as missing cells
    bool under_quarter;
    const char *what; // "number" or "date"
    std::string text;
    // the notice of the column read as numbers or dates, as a configuration may describe it
    std::string as_missing;
    py::object unread; // of dates: the texts that are no date
    qn::dotted_dates::Form dotted; // of dotted dates: their form
};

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
    std::string separators; // the notice of two separators its head gives no reason between
    std::string comments;   // the notice of the comment lines skipped among its rows
    // The separator the output is written with: the input's own in a file of decimal commas.
    std::string sep = ",";
    std::string form_sep = ","; // the separator its number form was read under
    // The file's decimal and grouping marks, and by position the columns read under them, with
    // how each wrote its numbers, as the output writes them again.
    qn::number_form::NumberForm form;
    std::map<py::ssize_t, qn::number_form::ColumnForm> formed;
    // By position: how the file wrote the decimals of its float columns that hold a trailing
    // zero ("1.50", "2.00"), which the numbers pandas reads do not keep.
    std::map<py::ssize_t, qn::decimals::Forms> decimal_forms;
    py::dict truths;     // position -> (true text, false text) of a column of truth values
    py::str missing_marker = py::str(""); // the one text the file writes a missing cell with
    // position -> the form of a column the file wrote as dotted day-first dates
    std::map<py::ssize_t, qn::dotted_dates::Form> dotted;
    // notices of columns of numbers or dates whose other texts are read as labels or missing
    // cells
    std::vector<CellsNotice> labelled;
};

} // namespace

#include "orvisk_read_bytes.hpp"
#include "orvisk_read_cells.hpp"
#include "orvisk_read_spaces.hpp"
#include "orvisk_read_records.hpp"
#include "orvisk_read_refusals.hpp"

namespace {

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
        py::bytes data;
        try {
            data = f.attr("read")();
        } catch (...) {
            qn::getattr(f, k_close())();
            throw;
        }
        qn::getattr(f, k_close())();
        Opened file = opened(data, path, shown);
        data = file.data;
        py::object head = file.head;
        // Excel's first line `sep=;` names the separator. It is emptied rather than cut, as
        // the comment lines are, so that every message names the file's own lines.
        const NamedSeparator excel = excel_separator(view_of(data));
        if (excel.sep != 0) {
            const std::string_view text = view_of(data);
            const std::size_t bom = text.size() - without_bom(text).size();
            data = py::bytes(text.data() + excel.end, text.size() - excel.end);
            // the line is ASCII, the mark one character
            head = head[py::slice(py::int_(excel.end - (bom ? bom - 1 : 0)), py::none(),
                                  py::none())];
        }
        Choice even;
        if (qn::length(head)) {
            py::object first_lines = head.attr("lstrip")("\r\n").attr("splitlines")();
            if (qn::length(first_lines)) {
                header_line = qn::get_item(first_lines, py::int_(0));
            }
            const std::string excel_sep(excel.sep != 0 ? 1 : 0, excel.sep);
            if (excel.sep == 0 || !qn::contains(header_line, py::str(excel_sep))) {
                even = even_separator(head);
            }
            // a line that names a separator its header lacks is no reason to read one column
            if (excel.sep != 0 && even.sep != 0) {
                input.separators = "names its separator " + separator_named(excel.sep) +
                                   " on its first line, which its header line " +
                                   qn::brief(qn::text(py::repr(header_line)), 80) +
                                   " does not hold: read at " + separator_named(even.sep);
            } else if (excel.sep != 0) {
                even.sep = excel.sep;
            }
            refuse_no_table(head, shown, even.sep != 0);
        }
        if (even.tie != 0) {
            input.separators = tie_notice(even);
        }
        py::dict kw;
        kw["sep"] = qn::length(head) ? separator_of(head, even.sep) : py::object(py::str(","));
        // the separator the number form is read under: a comma in a table of spaces, whose
        // output is a comma file
        std::string marks_sep = qn::text(kw["sep"]);
        if (marks_sep.size() == 1) {
            data = without_comment_lines(data, marks_sep[0], input.comments);
        }
        if (spaced(kw["sep"])) {
            bool escapes = false;
            data = spaced_text(data, shown, escapes);
            if (escapes) {
                kw["escapechar"] = "\\";
            }
            marks_sep = ",";
        }
        kw["compression"] = py::none(); // undone by opened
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
                     std::to_string(line_of_row(data, py::object(kw["sep"]), row)) +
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
        read_number_form(input, raw, marks_sep, dotted);
        // the file's cells as a file of points holds them, which every later part reads
        py::object pointed = pointed_raw(raw, input);
        kw["na_values"] = missing_cells(with_iso_dates(pointed, dotted), n_columns - empty_tail,
                                        input);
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
        read_form_numbers(input, pointed, kw["na_values"]);
        input.form_sep = marks_sep;
        keep_separator(input);
        read_dotted_dates(input, dotted);
        for (CellsNotice &notice : input.labelled) {
            const auto form = dotted.find(notice.column);
            if (form != dotted.end() && input.dotted.count(notice.column) == 0) {
                notice.dotted = form->second; // labels, kept as written
            }
        }
        read_beyond_double(input, pointed);
        input.renamed = renamed_names(header, qn::getattr(input.df, k_columns()));
        if (spaced(kw["sep"])) {
            input.spaced = spaced_notice(qn::getattr(input.df, k_columns()));
        } else if (n_columns - empty_tail == 1) {
            input.one_column = one_column_notice(qn::getattr(input.df, k_columns()), empty_tail);
        }
        py::object iloc = qn::getattr(input.df, k_iloc());
        py::object pointed_iloc = qn::getattr(pointed, k_iloc());
        for (py::ssize_t i = 0; i < qn::length(qn::getattr(input.df, k_columns())); ++i) {
            if (qn::text(qn::getattr(qn::getattr(column_at(iloc, i), k_dtype()), k_kind())) !=
                "f") {
                continue;
            }
            py::object texts = column_at(pointed_iloc, i);
            py::object bare =
                texts.attr("str").attr("fullmatch")("[+-]?[0-9]+", "na"_a = false);
            if (qn::truthy(qn::getattr(bare, k_any())())) {
                input.bare_whole.add(py::int_(i));
            }
            record_decimal_forms(texts, i, input);
            const char notation = notation_of(texts);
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
                     ", which holds " + separator_named(c[0]) +
                     "; expected a CSV file whose columns are separated by ',', ';', a tab "
                     "or '|' throughout");
            }
        }
        if (!rows_hold.empty()) {
            fail("input file '" + shown + "' reads as one column, named " +
                 qn::brief(qn::text(py::repr(qn::get_item(columns, py::int_(0)))), 200) +
                 ", and every row holds " +
                 separator_named(rows_hold[0]) +
                 ", which the header line does not; expected the column names on the first "
                 "line (no title above them), separated as the rows are");
        }
    }
    return input;
}

} // namespace

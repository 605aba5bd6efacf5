// The cells of the input file as `synthesize` reads them: number texts, decimal commas, dotted
// day-first dates, numbers beyond a double, missing markers, truth values, and the texts of a
// column of numbers or dates that are none. Part of the quillane.orvisk module, included by
// orvisk_read.hpp.
#pragma once

#include <quillane/quillane.hpp>
#include <quillane/texts_notice.hpp>

namespace {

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

namespace nf = qn::number_form;

// Whether a cell reads as a number of decimal commas, its thousands grouped by points maybe
// ("12", ",5", "1.234,5", "1.234"): a value, where no comma separates the fields.
bool comma_number(const char *s, std::size_t n) {
    int groups = 0;
    bool decimal = false;
    return nf::reads_under(nf::shape_of(s, n), ',', '.', groups, decimal);
}

using qn::texts_notice::marker_of;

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

using qn::texts_notice::missing_markers;

std::vector<std::string> texts_of(py::handle markers) {
    std::vector<std::string> texts;
    for (py::handle m : markers) {
        texts.push_back(qn::text(m));
    }
    return texts;
}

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


namespace dotted = qn::dotted_dates;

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

// Whether the column at position `i` is one of mostly numbers or dates that its other texts
// make labels, although they fill under a quarter of its rows.
bool holds_labels_under_quarter(const Input &input, py::ssize_t i) {
    return std::any_of(input.labelled.begin(), input.labelled.end(),
                       [&](const CellsNotice &n) { return n.under_quarter && n.column == i; });
}

// Numbers beyond the range of a double are read as inf and -inf in a column of numbers, so that
// they are refused as inf is. pandas' round-trip parser flags only the positive ones as no
// number (it reads -1e400 as -inf), so their column stayed texts, of which the extractor then
// took "1e309" as missing; a column read under the file's number form read them all as missing.
// `raw` holds the file's cells as texts, those of such columns with points. A column is
// one of numbers when its cells other than missing ones and markers all are, or when its other
// texts fill, with the missing cells, under a quarter of its rows, as the extractor takes a
// column, and do not make it labels (holds_labels). Texts among labels, and codes that keep
// their leading zeros, stay as they are.
void read_beyond_double(Input &input, py::handle raw) {
    py::object markers = missing_markers();
    py::object iloc = qn::getattr(input.df, k_iloc());
    py::object raw_iloc = qn::getattr(raw, k_iloc());
    const py::ssize_t n_columns = qn::length(qn::getattr(input.df, k_columns()));
    for (py::ssize_t i = 0; i < n_columns; ++i) {
        py::object column = column_at(iloc, i);
        const std::string kind = qn::text(qn::getattr(qn::getattr(column, k_dtype()), k_kind()));
        if (kind != "O" && !(kind == "f" && input.formed.count(i) != 0)) {
            continue; // pandas read -1e400 as -inf, and no number column holds 1e309
        }
        if (holds_labels_under_quarter(input, i)) {
            continue; // labels
        }
        py::object cells = column_at(raw_iloc, i);
        auto [signs, beyond] = beyond_double_cells(cells, '.');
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

// The truth values pandas reads, true ones first, in the three spellings it knows.
const char *const k_true_texts[] = {"True", "TRUE", "true"};
const char *const k_false_texts[] = {"False", "FALSE", "false"};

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
// many of them (past the quarter) when its texts are mostly plausible dates, and the cells of
// each of the others.
struct DatesSeen {
    long long read = 0;
    py::object unread = py::list();
    py::object counts = py::list();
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
        seen->counts = qn::getattr(where(cells, negated(best_read)), k_tolist())();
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
            // beyond a double's range, a number is inf, as read_beyond_double reads it
            const bool is = number[at[std::string_view(cells.text[i], cells.length[i])]] ||
                            beyond_double(cells.text[i], cells.length[i], '.') != 0;
            t.kind[i] = is ? k_number : k_other;
            (is ? t.numbers : t.others) += 1;
        }
    }
    t.unsure = 0;
}

using qn::texts_notice::listed_texts;

// Texts that spreadsheets, exports and forms write where a value is not there, beyond the
// markers pandas reads: dashes, question marks, "k.A." (keine Angabe), "#NV" and the other error
// values of a formula in the languages spreadsheets speak, words for unknown. Lower case: a
// text is compared without case and without the blanks around it.
const char *const k_nothing_texts[] = {
    "-", "--", "---", "\xe2\x80\x93", "\xe2\x80\x94", "?", "??", "???", "..", "...",
    "\xe2\x80\xa6", "k.a.", "k. a.", "k.a", "keine angabe", "n.v.", "n.v", "nv",
    "n.a.", "n.a", "n.d.", "n/d", "nd", "n.n.", "n.b.", "s/d", "s.d.", "sin datos", "#nv",
    "#n/d", "#value!", "#wert!", "#valeur!", "#valor!", "#div/0!", "#ref!", "#bezug!",
    "#name?", "#num!", "#zahl!", "#nombre!", "#null!", "#nul!", "#error!", "unknown", "unk",
    "unbekannt", "inconnu", "desconocido", "sconosciuto", "none", "nil", "missing",
    "not available", "not applicable", "not known", "no data", "keine daten", "not a date",
    "not a number"};

// Whether a text stands for no value, as k_nothing_texts spell it.
bool stands_for_nothing(std::string_view text) {
    while (!text.empty() && qn::numeric_text::is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && qn::numeric_text::is_space(text.back())) {
        text.remove_suffix(1);
    }
    if (text.empty() || text.size() > 16) {
        return false;
    }
    char lower[16];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    const std::string_view folded(lower, text.size());
    return std::any_of(std::begin(k_nothing_texts), std::end(k_nothing_texts),
                       [&](const char *t) { return folded == t; });
}

// The texts of a column of mostly numbers or dates that are no number or date: how many cells
// they fill, how many of those stand for nothing, how many distinct other texts there are, and
// up to three of them all, commonest first, then how many more ("'pending', 'n/d' + 2 more").
struct OtherTexts {
    long long cells = 0, nothing = 0, spellings = 0;
    std::string shown;

    void add(std::string_view text, long long count) {
        cells += count;
        if (stands_for_nothing(text)) {
            nothing += count;
        } else {
            ++spellings;
        }
    }
};

// Whether a column of mostly numbers or dates, `missing` of whose `rows` cells are missing, is
// labels for its other texts. They and the missing cells may fill a quarter of the rows or
// more, or texts of its own may fill a tenth: several of them, which are a scale's steps
// ("2-10", "11-100", "Over 100" among counts) or codes ("7bis", "1, 5, 8" among line numbers),
// as no slip is written so often. Texts that stand for nothing, a column's one text and rare
// texts (typos, days the calendar lacks) are missing cells, however many distinct ones there
// are. `under_quarter` is set where the column is labels although they fill under a quarter,
// which the kit alone would read as missing cells.
bool holds_labels(const OtherTexts &o, long long missing, long long rows, bool &under_quarter) {
    const bool quarter = 4 * (missing + o.cells) >= rows;
    const bool own = o.spellings > 1 && 10 * (o.cells - o.nothing) >= rows;
    under_quarter = own && !quarter;
    return quarter || own;
}

// The texts of `kinds` in a column's cells, as OtherTexts counts them.
OtherTexts texts_of_kinds(const qn::numeric_text::TextCells &cells, const Tally &t,
                          std::initializer_list<std::uint8_t> kinds) {
    std::unordered_map<std::string_view, std::pair<long long, std::size_t>> counts;
    for (std::size_t i = 0; i < t.kind.size(); ++i) {
        if (std::find(kinds.begin(), kinds.end(), t.kind[i]) != kinds.end()) {
            auto &c = counts.emplace(std::string_view(cells.text[i], cells.length[i]),
                                     std::make_pair(0LL, i)).first->second;
            ++c.first;
        }
    }
    OtherTexts out;
    std::vector<std::pair<long long, std::size_t>> order;
    for (const auto &c : counts) {
        order.push_back({-c.second.first, c.second.second});
        out.add(c.first, c.second.first);
    }
    std::sort(order.begin(), order.end());
    py::list shown;
    for (std::size_t k = 0; k < order.size() && k < 3; ++k) {
        const std::size_t i = order[k].second;
        shown.append(qn::steal(PyUnicode_DecodeUTF8(
            cells.text[i], static_cast<Py_ssize_t>(cells.length[i]), "surrogatepass")));
    }
    out.shown = listed_texts(shown, static_cast<long long>(order.size()));
    return out;
}

using qn::texts_notice::cells_notice;

// The texts each column of `raw` (the file's cells as texts, empty ones missing) is read with
// as missing values, by position, for read_csv's `na_values`. A column whose every cell is a
// number, a truth value, a date (as unreadable_dates takes them) or a missing marker (pandas'
// own, "." or "\N") reads its markers as missing cells, whatever their share, as the same file
// with empty cells would be read; a column of texts keeps them as labels. The spelling of truth
// values and the one marker that writes every missing cell of the first `kept` columns, if
// there is one, go to `input`, so that the output is written as the input was; so does a
// notice for each column of mostly numbers or dates that holds other texts: missing cells, as
// the extractor takes them under a quarter of the rows, unless holds_labels makes them labels,
// as the kit is then told to take them.
py::dict missing_cells(py::handle raw, py::ssize_t kept, Input &input) {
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
        if (!reads_markers) {
            py::array_t<bool> held(static_cast<py::ssize_t>(t.kind.size()));
            bool *h = held.mutable_data();
            for (std::size_t j = 0; j < t.kind.size(); ++j) {
                h[j] = t.kind[j] != k_empty && t.kind[j] != k_marker;
            }
            DatesSeen dates;
            unreadable = unreadable_dates(where(column, held), missing, rows, &dates);
            reads_markers = !unreadable.is_none();
            // numbers or dates, their other texts missing cells, unless those are labels
            const long long known = rows - missing;
            py::object name = qn::get_item(names, py::int_(i));
            const auto notice = [&](const char *what, const OtherTexts &others, bool labels,
                                    bool under_quarter, py::object unread) {
                input.labelled.push_back(
                    {i, labels, under_quarter, what,
                     cells_notice(name, what, others.cells, rows, others.shown, labels),
                     cells_notice(name, what, others.cells, rows, others.shown, false),
                     std::move(unread), {}});
            };
            if (!reads_markers && 2 * t.numbers > known && !t.zero_padded) {
                const OtherTexts others = texts_of_kinds(texts, t, {k_truth, k_other});
                bool under_quarter = false;
                const bool labels = holds_labels(others, missing, rows, under_quarter);
                notice("number", others, labels, under_quarter, py::none());
            } else if (2 * dates.read > known && dates.read < known &&
                       (reads_markers || 4 * (rows - dates.read) >= rows)) {
                OtherTexts others;
                py::list counts = dates.counts;
                std::size_t k = 0;
                for (py::handle text : dates.unread) {
                    others.add(qn::text(text),
                               qn::get_item(counts, py::int_(k++)).cast<long long>());
                }
                others.shown = listed_texts(dates.unread, qn::length(dates.unread));
                bool under_quarter = false;
                // its markers are labels too where its texts are
                reads_markers = !holds_labels(others, missing, rows, under_quarter);
                notice("date", others, !reads_markers, under_quarter, dates.unread);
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

// ---- the file's number form

// What one look at a column's texts shows of the file's number form.
struct ColumnShapes {
    nf::Evidence evidence;
    long long texts = 0, numbers = 0, others = 0; // others: no number nor a missing marker
    long long quads = 0;   // numbers of three points, as IPv4 addresses are written
    bool marked = false;   // some number holds a mark that a number of points may not
    bool trailing = false; // some number ends with its minus
};

// A column of which half the cells are no number nor a missing marker is left at once: it is
// never read as numbers. The cells' bytes are read with the GIL held (PyObject* cells).
ColumnShapes shapes_of(const py::array &cells, const std::vector<std::string> &markers) {
    ColumnShapes c;
    auto *objects = static_cast<PyObject *const *>(cells.data());
    const py::ssize_t n = cells.size();
    for (py::ssize_t k = 0; k < n; ++k) {
        const char *p = nullptr;
        Py_ssize_t len = 0;
        if (!qn::numeric_text::detail::cell_bytes(objects[k], p, len) || len == 0) {
            continue;
        }
        ++c.texts;
        const nf::Shape t = nf::shape_of(p, static_cast<std::size_t>(len));
        if (!t.ok) {
            c.others += marker_of(p, static_cast<std::size_t>(len), markers) < 0;
            if (2 * c.others > n) {
                return ColumnShapes{};
            }
            continue;
        }
        ++c.numbers;
        nf::add_evidence(t, c.evidence);
        c.quads += t.marks == 3 && t.mark[0] == nf::k_point && t.mark[1] == nf::k_point &&
                   t.mark[2] == nf::k_point;
        c.trailing = c.trailing || t.trailing_minus;
        c.marked = c.marked || t.trailing_minus || t.marks > 1 ||
                   (t.marks == 1 && (t.mark[0] != nf::k_point || nf::may_group(t)));
    }
    return c;
}

// How a column's texts read under the form: the columns whose numbers need it (a grouping, a
// decimal comma, a trailing minus) and whose texts hold no number of points it does not read
// ("2.5" beside "1,5" leaves the column as written) are read under it. Codes that keep their
// leading zeros stay texts, as in a file of points.
bool column_form(const qn::numeric_text::TextCells &cells, const nf::NumberForm &form,
                 nf::ColumnForm &out) {
    long long needs = 0, grouped = 0, ungrouped = 0, trailing = 0, leading = 0;
    std::string text;
    for (std::size_t k = 0; k < cells.text.size(); ++k) {
        const char *p = cells.text[k];
        const std::size_t n = cells.length[k];
        if (p == nullptr) {
            continue;
        }
        bool need = false, groups = false;
        if (nf::pointed(p, n, form, text, need, groups)) {
            if (qn::numeric_text::zero_padded(p, n)) {
                return false;
            }
            needs += need;
            std::size_t digits = text[0] == '-' || text[0] == '+';
            const std::size_t sign = digits;
            while (digits < text.size() && qn::numeric_text::is_digit(text[digits])) {
                ++digits;
            }
            if (digits - sign >= 4) {
                ++(groups ? grouped : ungrouped);
            }
            if (text[0] == '-') {
                ++(p[n - 1] == '-' ? trailing : leading);
            }
        } else if (plain_number(p, n) || qn::numeric_text::has_long_exponent(p, n)) {
            return false;
        }
    }
    out.grouped = grouped > 0 && grouped >= ungrouped;
    out.trailing = trailing > 0 && trailing >= leading;
    return needs > 0;
}

// Whether a column's cells (object_cells of its texts) are read under the form, as column_form
// takes them, and how they wrote their numbers.
bool formed_column(const py::array &cells, const nf::NumberForm &form, nf::ColumnForm &out) {
    const qn::numeric_text::TextCells texts = qn::numeric_text::text_cells(cells);
    py::gil_scoped_release nogil; // texts, form and out only
    return column_form(texts, form, out);
}

// The file's number form, decided once from the columns of `raw` (its cells as texts, by
// position) that hold mostly numbers or missing markers, dotted dates and columns of IPv4
// addresses aside, and the columns read under it, with how each wrote its numbers, go to
// `input`. `sep` is the file's separator, or ',' for a table of spaces.
void read_number_form(Input &input, py::handle raw, const std::string &sep,
                      const std::map<py::ssize_t, qn::dotted_dates::Form> &dotted) {
    py::object iloc = qn::getattr(raw, k_iloc());
    const py::ssize_t n = qn::length(qn::getattr(raw, k_columns()));
    const std::vector<std::string> markers = texts_of(missing_markers());
    nf::Evidence file;
    std::vector<std::pair<py::ssize_t, py::array>> marked;
    std::vector<bool> trailing;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (dotted.count(i) != 0) {
            continue;
        }
        py::array cells = object_cells(column_at(iloc, i));
        const ColumnShapes c = shapes_of(cells, markers);
        if (c.texts == 0 || (c.quads > 0 && c.quads == c.numbers)) {
            continue; // a column of IPv4 addresses stays texts
        }
        if (c.numbers >= c.others) {
            file += c.evidence;
        }
        if (c.marked) {
            marked.emplace_back(i, cells);
            trailing.push_back(c.trailing);
        }
    }
    input.form = nf::decided(file, sep.empty() ? ',' : sep[0]);
    for (std::size_t k = 0; k < marked.size(); ++k) {
        if (input.form.plain() && !trailing[k]) {
            continue; // a file of points reads its numbers as pandas does
        }
        nf::ColumnForm form;
        if (formed_column(marked[k].second, input.form, form)) {
            input.formed[marked[k].first] = form;
        }
    }
}

// A column's texts (missing ones NaN) under the file's form as the texts of the same numbers
// written with points, as a file of points writes them ("1.234,56-" as "-1234.56"); its other
// texts stay as they are.
py::object form_pointed(py::handle column, const nf::NumberForm &form) {
    std::size_t kept = 0;
    return rewritten(column, [&](const char *s, std::size_t n, std::string &out) {
        bool needs = false, grouped = false;
        return nf::pointed(s, n, form, out, needs, grouped) && needs;
    }, kept);
}

// `raw` with the columns read under the file's form written with points, as the same file of
// points gives them, so that their texts are read as a file of points has them read; `raw`
// itself where no column is.
py::object pointed_raw(py::handle raw, const Input &input) {
    if (input.formed.empty()) {
        return py::reinterpret_borrow<py::object>(raw);
    }
    py::object copy = qn::getattr(raw, k_copy())("deep"_a = false);
    py::object iloc = qn::getattr(raw, k_iloc());
    for (const auto &[i, form] : input.formed) {
        qn::getattr(copy, k_isetitem())(py::int_(i),
                                         form_pointed(column_at(iloc, i), input.form));
    }
    return copy;
}

// The output keeps the input's separator where some column is written with decimal commas, so
// that the spreadsheet that wrote it reads them back; every other output is a comma file.
void keep_separator(Input &input) {
    if (input.form.decimal == ',' && !input.formed.empty()) {
        input.sep = input.form_sep;
    }
}

// The columns of `input.df` read under the file's form are handed to the kit as the same file
// of points gives them: numbers, where every text is a number or reads as missing (`na_values`
// by position), else its texts with points beside the others, for the extractor to read as
// numbers and missing cells. A column that other texts make labels keeps its texts as written,
// and so does the output.
void read_form_numbers(Input &input, py::handle pointed, py::handle na_values) {
    py::object iloc = qn::getattr(pointed, k_iloc());
    const py::ssize_t n = qn::length(qn::getattr(input.df, k_columns()));
    for (auto it = input.formed.begin(); it != input.formed.end();) {
        const py::ssize_t i = it->first;
        const bool labels = std::any_of(input.labelled.begin(), input.labelled.end(),
                                        [&](const CellsNotice &c) {
                                            return c.labels && c.column == i;
                                        });
        if (i >= n || labels) {
            it = input.formed.erase(it);
            continue;
        }
        py::object column = column_at(iloc, i);
        py::object kept = column.attr("where")(
            negated(qn::getattr(column, k_isin())(qn::get_item(na_values, py::int_(i)))));
        py::object numbers = qn::to_numeric_coerce(kept);
        const bool every = count_of(qn::getattr(numbers, k_notna())()) ==
                           count_of(qn::getattr(kept, k_notna())());
        qn::getattr(input.df, k_isetitem())(py::int_(i), every ? numbers : kept);
        ++it;
    }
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

} // namespace

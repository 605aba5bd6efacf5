// The files that are no table of their header, refused by their first lines: PDF, markup,
// JSON, YAML, SQL, tables drawn for reading, and lines above the header. Part of the
// quillane.orvisk module, included by orvisk_read.hpp.
#pragma once

#include <quillane/quillane.hpp>

namespace {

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

// Whether a first line of '#' reads as a comment rather than as the names of its fields, under
// `sep`, above a header of `fields` names: it splits into another number of fields, or names a
// value (`2024-03-01`), or its first field is words (`# exported by CRM`), where a first column
// is named `#`, `# Stück` or `#id`.
bool comment_shaped(std::string_view line, char sep, std::size_t fields,
                    const std::vector<std::string> &markers) {
    std::vector<std::string_view> f;
    each_record(line.data(), line.size(), sep, 1,
                [&](long, const std::vector<std::string_view> &all) { f = all; });
    if (f.size() != fields) {
        return true;
    }
    for (std::size_t j = 1; j < f.size(); ++j) {
        const std::string_view t = cell_text(f[j]);
        if (!t.empty() && value_cell(t, sep, markers)) {
            return true;
        }
    }
    std::string_view words = trimmed(cell_text(f[0]).substr(1));
    long count = 0;
    while (!words.empty()) {
        ++count;
        const std::size_t blank = words.find_first_of(" \t");
        words = trimmed(words.substr(std::min(blank, words.size())));
    }
    return count >= 2;
}

// Whether the line under a first line of '#' reads as the header of the rows below it, under
// some separator: it splits into more than one field, as most of them do, and names texts
// (none a number) in the fields where they hold numbers; or, over rows of texts, its names are
// texts, none given twice nor found among the cells of its column, under the separator of the
// lines below it, and the first line is shaped as a comment (comment_shaped). The first line
// is then a comment, however many separators it holds; under a first column named '#' stands
// a row of values.
bool named_under_comment(std::string_view head, const std::vector<std::string> &markers) {
    head = without_bom(head);
    head.remove_prefix(std::min(head.find_first_not_of("\r\n"), head.size()));
    const std::size_t end = head.find('\n');
    if (head.substr(0, 1) != "#" || end == std::string_view::npos) {
        return false;
    }
    const std::string_view first = head.substr(0, end);
    head.remove_prefix(end + 1);
    // names of texts are told from a row of texts under the separator of the lines below only:
    // split at another, a row's fragments are texts seen once too
    const char below = even_separator(head, markers).sep;
    for (const char sep : k_separators) {
        const auto number = [&](std::string_view t) {
            return plain_number(t.data(), t.size()) ||
                   (sep != ',' && comma_number(t.data(), t.size()) != 0);
        };
        std::vector<std::string_view> names;
        std::vector<long> numbers;
        std::vector<bool> among; // a name that its column's cells hold
        long rows = 0;
        long alike = 0;
        each_record(head.data(), head.size(), sep, 200,
                    [&](long, const std::vector<std::string_view> &f) {
            if (names.empty()) {
                names = f; // views of `head`, which outlives them
                numbers.assign(f.size(), 0);
                among.assign(f.size(), false);
                return;
            }
            ++rows;
            if (f.size() != names.size()) {
                return;
            }
            ++alike;
            for (std::size_t j = 0; j < f.size(); ++j) {
                const std::string_view t = cell_text(f[j]);
                numbers[j] += number(t);
                among[j] = among[j] || t == cell_text(names[j]);
            }
        });
        if (names.size() < 2 || 2 * alike <= rows) {
            continue;
        }
        bool named = false;
        bool values = false;
        bool texts = alike >= 2 && sep == below;
        std::vector<std::string_view> seen;
        for (std::size_t j = 0; j < names.size(); ++j) {
            const std::string_view t = cell_text(names[j]);
            if (2 * numbers[j] > alike) {
                values = values || number(t);
                named = named || (!t.empty() && marker_of(t.data(), t.size(), markers) < 0 &&
                                  !date_like(t));
            }
            texts = texts && !t.empty() && !value_cell(t, sep, markers) && !among[j] &&
                    std::find(seen.begin(), seen.end(), t) == seen.end();
            seen.push_back(t);
        }
        if ((named && !values) ||
            (texts && comment_shaped(first, sep, names.size(), markers))) {
            return true;
        }
    }
    return false;
}

// Refuses, in one line, a file whose head shows no table under a header line of names: a PDF,
// markup, JSON, YAML or SQL; a table drawn for the eye (psql's, Markdown's, LaTeX's, a padded
// report's), whose padding and rule lines no CSV reader tells from its cells; lines above the
// header; or a header of commas over rows of none. The last two only where no separator splits
// the header as its rows (`even`), where a first line that splits so is the header, '#' or not,
// unless the line under it names the rows below: a comment with as many separators.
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
    std::size_t above = even ? 0 : lines_above_table(lines);
    if (above == 0 && lines.size() > 2 && named_under_comment(text, texts_of(missing_markers()))) {
        above = 1;
    }
    if (above > 0) {
        fail("input file '" + shown + "' has " +
             (above == 1 ? "the line " + quoted(lines[0].text)
                         : std::to_string(above) + " lines, the first " + quoted(lines[0].text) +
                               ",") +
             " above its header line " + quoted(lines[above].text) +
             "; expected the column names on the first line (no title or comment above them)");
    }
    if (even) {
        return;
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

} // namespace

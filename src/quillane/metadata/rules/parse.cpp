// quillane.metadata.rules.parse: interval strings for numbers and for dates, such as "[0, 10)",
// turned into ValueRange rules on a column.
#include <quillane/rules.hpp>

#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

namespace py = pybind11;
using namespace qn::literals;
using namespace pybind11::literals;
using namespace qn::names;
using namespace qn::rules;

namespace {
QN_NAME(k_strip, "strip")
QN_NAME(k_match, "match")
QN_NAME(k_groups, "groups")
QN_NAME(k_replace, "replace")

constexpr const char k_date_template[] = R"(([\[\(])\s?({0})\s?,\s?({0})\s?([\]\)]))";

struct Interval {
    py::object left_bracket, left, right, right_bracket;
};

[[noreturn]] void no_match(py::handle stripped) {
    qn::raise(PyExc_ValueError, "Can't match given string '" + qn::text(stripped) + "'");
}

/// The four groups of the pattern matched at the start of the stripped text.
Interval match(py::handle pattern_text, py::handle s) {
    py::object pattern = qn::imports().std.re_compile()(pattern_text);
    py::object stripped = qn::getattr(s, k_strip())();
    py::object m = qn::getattr(pattern, k_match())(stripped);
    if (m.is_none()) {
        no_match(stripped);
    }
    py::object groups = qn::getattr(m, k_groups())();
    std::vector<py::object> parts;
    for (py::handle g : groups) {
        parts.push_back(py::reinterpret_borrow<py::object>(g));
    }
    if (parts.size() != 4) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(4));
        throw py::error_already_set();
    }
    return {parts[0], parts[1], parts[2], parts[3]};
}

// ------------------------------------------------------------------ number intervals

/// Where the groups of a number interval lie in the text: [a, b) and [d, f) are the bounds,
/// `close` the closing bracket.
struct Split {
    Py_ssize_t a, b, d, f, close;
};

/// One left-to-right reading of "[ lower , upper ]" with at most one blank around each bound
/// and the comma. Each bound is a run of non-blank characters and may hold commas and brackets
/// itself, so several splits can fit; the one chosen is the one a backtracking match of
/// ([\[\(])\s?(\S+\.\S+|\S+)\s?,\s?(\S+\.\S+|\S+)\s?([\]\)]) at the start finds first: the
/// longest lower bound that leaves a valid rest, then the longest upper bound. Both
/// alternatives of a bound match runs of non-blanks, and trying them in turn tries the ends of
/// the run from the longest down, so the first fit is the longest. A bound inside the first run
/// leaves a rest that depends only on the last closing bracket of that run, which is found once.
class NumberInterval {
  public:
    explicit NumberInterval(py::handle text) : text_(text.ptr()) {
        n_ = PyUnicode_GET_LENGTH(text_);
        kind_ = PyUnicode_KIND(text_);
        data_ = PyUnicode_DATA(text_);
    }

    std::optional<Split> scan() const {
        if (n_ == 0 || !(at(0) == '[' || at(0) == '(')) {
            return std::nullopt;
        }
        const Py_ssize_t a = blank(1) ? 2 : 1;
        if (a >= n_ || blank(a)) {
            return std::nullopt;
        }
        const Py_ssize_t e1 = run_end(a);
        Py_ssize_t last_close = -1; // the last closing bracket inside the first run
        for (Py_ssize_t i = a; i < e1; ++i) {
            if (closing(i)) {
                last_close = i;
            }
        }
        // the lower bound ends with the first run, a blank and the comma following it
        if (blank(e1) && at(e1 + 1) == ',') {
            if (auto s = upper(a, e1, e1 + 1, e1, last_close)) {
                return s;
            }
        }
        // or at a comma inside the first run, from the last one down
        for (Py_ssize_t b = e1 - 1; b > a; --b) {
            if (at(b) == ',') {
                if (auto s = upper(a, b, b, e1, last_close)) {
                    return s;
                }
            }
        }
        return std::nullopt;
    }

  private:
    PyObject *text_;
    Py_ssize_t n_;
    int kind_;
    const void *data_;

    Py_UCS4 at(Py_ssize_t i) const { return i < n_ ? PyUnicode_READ(kind_, data_, i) : 0; }
    bool blank(Py_ssize_t i) const { return i < n_ && Py_UNICODE_ISSPACE(at(i)); }
    bool closing(Py_ssize_t i) const { return i < n_ && (at(i) == ']' || at(i) == ')'); }
    Py_ssize_t run_end(Py_ssize_t i) const {
        while (i < n_ && !blank(i)) {
            ++i;
        }
        return i;
    }

    /// The rest after a lower bound [a, b) and its comma at c; e1 and last_close describe the
    /// first run, which the upper bound shares when it starts inside it.
    std::optional<Split> upper(Py_ssize_t a, Py_ssize_t b, Py_ssize_t c, Py_ssize_t e1,
                               Py_ssize_t last_close) const {
        const Py_ssize_t d = blank(c + 1) ? c + 2 : c + 1;
        if (d >= n_ || blank(d)) {
            return std::nullopt;
        }
        const Py_ssize_t e2 = d < e1 ? e1 : run_end(d);
        if (blank(e2) && closing(e2 + 1)) {
            return Split{a, b, d, e2, e2 + 1};
        }
        Py_ssize_t f = -1;
        if (d < e1) {
            f = last_close;
        } else {
            for (Py_ssize_t i = e2 - 1; i > d && f < 0; --i) {
                if (closing(i)) {
                    f = i;
                }
            }
        }
        if (f > d) {
            return Split{a, b, d, f, f};
        }
        return std::nullopt;
    }
};

py::object slice(py::handle text, Py_ssize_t from, Py_ssize_t to) {
    return qn::steal(PyUnicode_Substring(text.ptr(), from, to));
}

Interval match_number(py::handle s) {
    py::object stripped = qn::getattr(s, k_strip())();
    if (!PyUnicode_IS_READY(stripped.ptr()) && PyUnicode_READY(stripped.ptr()) < 0) {
        throw py::error_already_set();
    }
    std::optional<Split> split = NumberInterval(stripped).scan();
    if (!split) {
        no_match(stripped);
    }
    return {slice(stripped, 0, 1), slice(stripped, split->a, split->b),
            slice(stripped, split->d, split->f), slice(stripped, split->close, split->close + 1)};
}

// ------------------------------------------------------------------ date intervals

/// One element of the date interval pattern ([\[\(])\s?(P)\s?,\s?(P)\s?([\]\)]), where P is
/// the date format with each directive as [0-9]+.
struct Element {
    enum Kind { Open, Close, Comma, Blank, Digits, Literal, Any, Mark } kind;
    Py_UCS4 ch = 0; // Literal
};

/// The elements of a date pattern, or none when it holds regular-expression syntax beyond
/// [0-9]+, '.' and escaped punctuation (such a format is matched by the library's engine).
std::optional<std::vector<Element>> date_elements(py::handle date_re) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(date_re.ptr());
    const int kind = PyUnicode_KIND(date_re.ptr());
    const void *data = PyUnicode_DATA(date_re.ptr());
    const auto at = [&](Py_ssize_t i) { return i < n ? PyUnicode_READ(kind, data, i) : 0; };
    static const char digits[] = "[0-9]+";
    std::vector<Element> out;
    for (Py_ssize_t i = 0; i < n;) {
        bool run = true;
        for (Py_ssize_t k = 0; k < 6 && run; ++k) {
            run = at(i + k) == static_cast<Py_UCS4>(digits[k]);
        }
        const Py_UCS4 c = at(i);
        if (run) {
            out.push_back({Element::Digits});
            i += 6;
        } else if (c == '.') {
            out.push_back({Element::Any});
            ++i;
        } else if (c == '\\') {
            const Py_UCS4 d = at(i + 1);
            if (i + 1 >= n || d > 127 || std::isalnum(static_cast<int>(d))) {
                return std::nullopt;
            }
            out.push_back({Element::Literal, d});
            i += 2;
        } else if (c < 128 && std::strchr("^$*+?{}[]()|", static_cast<int>(c)) != nullptr) {
            return std::nullopt;
        } else {
            out.push_back({Element::Literal, c});
            ++i;
        }
    }
    return out;
}

/// The first match, as a backtracking engine finds it, of the date interval pattern at the
/// start of the text, read in two passes. The first, from the end, marks for each element and
/// position whether the rest of the pattern can match from there; the second walks the pattern
/// from the start, taking at each choice (a run of digits, an optional blank) the alternative
/// the engine tries first among those that can still succeed: the longest run, the blank taken.
/// The pattern's regular-expression form, tried the same way, can take time exponential in the
/// number of directives that meet without a character between them (%Y%m%d).
class DateInterval {
  public:
    DateInterval(py::handle text, const std::vector<Element> &format) : text_(text.ptr()) {
        n_ = PyUnicode_GET_LENGTH(text_);
        kind_ = PyUnicode_KIND(text_);
        data_ = PyUnicode_DATA(text_);
        pattern_ = {{Element::Open}, {Element::Blank}, {Element::Mark}};
        pattern_.insert(pattern_.end(), format.begin(), format.end());
        for (Element e : {Element{Element::Mark}, {Element::Blank}, {Element::Comma},
                          {Element::Blank}, {Element::Mark}}) {
            pattern_.push_back(e);
        }
        pattern_.insert(pattern_.end(), format.begin(), format.end());
        for (Element e : {Element{Element::Mark}, {Element::Blank}, {Element::Close}}) {
            pattern_.push_back(e);
        }
    }

    /// The four groups' bounds: [marks[0], marks[1]) and [marks[2], marks[3]) are the dates,
    /// `close` the closing bracket. None when nothing matches.
    struct Found {
        Py_ssize_t marks[4];
        Py_ssize_t close;
    };

    std::optional<Found> scan() {
        // every element but the marks and blanks takes a character: a shorter text cannot fit
        Py_ssize_t least = 0;
        for (const Element &e : pattern_) {
            least += e.kind != Element::Mark && e.kind != Element::Blank;
        }
        if (least > n_) {
            return std::nullopt;
        }
        const size_t rows = pattern_.size() + 1;
        const size_t cols = static_cast<size_t>(n_) + 1;
        if (static_cast<double>(rows) * static_cast<double>(cols) > k_max_cells) {
            qn::raise(PyExc_ValueError,
                      "The date interval of " + std::to_string(n_) + " characters is too long "
                      "to be read in a format of " + std::to_string(pattern_.size() / 2) +
                      " parts.");
        }
        fits_.assign(rows * cols, false);
        const size_t last = pattern_.size();
        for (size_t i = 0; i < cols; ++i) {
            fits_[last * cols + i] = true; // anything may follow the closing bracket
        }
        for (size_t e = last; e-- > 0;) {
            for (Py_ssize_t i = n_; i >= 0; --i) {
                fits_[e * cols + static_cast<size_t>(i)] = fits_from(e, i);
            }
        }
        if (!fits(0, 0)) {
            return std::nullopt;
        }
        Found found{};
        int mark = 0;
        Py_ssize_t i = 0;
        for (size_t e = 0; e < last; ++e) {
            switch (pattern_[e].kind) {
            case Element::Mark: found.marks[mark++] = i; break;
            case Element::Blank:
                if (blank(i) && fits(e + 1, i + 1)) {
                    ++i;
                }
                break;
            case Element::Digits: {
                Py_ssize_t j = i;
                while (digit(j)) {
                    ++j;
                }
                while (!fits(e + 1, j)) {
                    --j;
                }
                i = j;
                break;
            }
            case Element::Close: found.close = i; ++i; break;
            default: ++i;
            }
        }
        return found;
    }

  private:
    // the table of the first pass holds one bit a cell
    static constexpr double k_max_cells = double(size_t(1) << 30);

    PyObject *text_;
    Py_ssize_t n_;
    int kind_;
    const void *data_;
    std::vector<Element> pattern_;
    std::vector<bool> fits_;

    Py_UCS4 at(Py_ssize_t i) const { return i < n_ ? PyUnicode_READ(kind_, data_, i) : 0; }
    bool blank(Py_ssize_t i) const { return i < n_ && Py_UNICODE_ISSPACE(at(i)); }
    bool digit(Py_ssize_t i) const { return i < n_ && at(i) >= '0' && at(i) <= '9'; }
    bool fits(size_t e, Py_ssize_t i) const {
        return fits_[e * (static_cast<size_t>(n_) + 1) + static_cast<size_t>(i)];
    }

    /// Whether the pattern from element e matches from position i, given the later rows.
    bool fits_from(size_t e, Py_ssize_t i) const {
        const Element &el = pattern_[e];
        const bool more = i < n_;
        const Py_UCS4 c = at(i);
        switch (el.kind) {
        case Element::Mark: return fits(e + 1, i);
        case Element::Blank: return (blank(i) && fits(e + 1, i + 1)) || fits(e + 1, i);
        case Element::Digits: return digit(i) && (fits(e + 1, i + 1) || fits(e, i + 1));
        case Element::Open: return more && (c == '[' || c == '(') && fits(e + 1, i + 1);
        case Element::Close: return more && (c == ']' || c == ')') && fits(e + 1, i + 1);
        case Element::Comma: return more && c == ',' && fits(e + 1, i + 1);
        case Element::Literal: return more && c == el.ch && fits(e + 1, i + 1);
        case Element::Any: return more && c != '\n' && fits(e + 1, i + 1);
        }
        return false;
    }
};

/// The four groups of the date interval pattern matched at the start of the stripped text.
Interval match_date(py::handle s, py::handle date_re) {
    std::optional<std::vector<Element>> format = date_elements(date_re);
    if (!format) {
        py::object pattern = qn::getattr(py::str(k_date_template), k_replace())("{0}", date_re);
        return match(pattern, s);
    }
    py::object stripped = qn::getattr(s, k_strip())();
    std::optional<DateInterval::Found> found = DateInterval(stripped, *format).scan();
    if (!found) {
        no_match(stripped);
    }
    const Py_ssize_t *m = found->marks;
    return {slice(stripped, 0, 1), slice(stripped, m[0], m[1]), slice(stripped, m[2], m[3]),
            slice(stripped, found->close, found->close + 1)};
}

py::object range_rule(py::handle col, const Interval &iv, py::object left, py::object right) {
    py::list edges;
    edges.append(qn::imports().kit.ValueNode()(left));
    edges.append(qn::imports().kit.ValueNode()(right));
    const bool low = qn::compare(iv.left_bracket, py::str("["), Py_EQ);
    const bool high = qn::compare(iv.right_bracket, py::str("]"), Py_EQ);
    return qn::imports().kit.ValueRange()(qn::imports().kit.Column()(col), edges,
                                          "low_inclusive"_a = low, "high_inclusive"_a = high);
}
} // namespace

PYBIND11_MODULE(parse, m) {
    m.attr("re") = py::module_::import("re");
    m.attr("pd") = qn::imports().pandas.module();
    m.attr("ValueRange") = qn::imports().kit.ValueRange();
    m.attr("Column") = qn::imports().kit.Column();
    m.attr("Value") = qn::imports().kit.ValueNode();

    qn::def_function(
        m, "parse_float_interval", {"col: str", "s: str", "-> ValueRange"},
        [](qn::Exact<py::str> col, qn::Exact<py::str> s) {
            Interval iv = match_number(s);
            py::object left = qn::steal(PyFloat_FromString(iv.left.ptr()));
            py::object right = qn::steal(PyFloat_FromString(iv.right.ptr()));
            return range_rule(col, iv, left, right);
        },
        qn::doc("A ValueRange on column `col` from a number interval such as '[0, 10)'."));

    qn::def_function(
        m, "parse_date_interval", {"col: str", "s: str", "date_fmt: str"_p = "%Y-%m-%d", "-> ValueRange"},
        [](qn::Exact<py::str> col, qn::Exact<py::str> s, qn::Exact<py::str> date_fmt) {
            py::object date_re = qn::imports().std.re_sub()(R"(%\w)", "[0-9]+", date_fmt);
            Interval iv = match_date(s, date_re);
            py::handle to_datetime = qn::imports().pandas.to_datetime();
            py::object left = to_datetime(iv.left, "format"_a = date_fmt);
            py::object right = to_datetime(iv.right, "format"_a = date_fmt);
            return range_rule(col, iv, left, right);
        },
        qn::doc("A ValueRange on column `col` from a date interval such as\n"
                "'[2020-01-01, 2020-12-31)' in the date format `date_fmt`."));
}

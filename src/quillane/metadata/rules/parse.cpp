// quillane.metadata.rules.parse: interval strings for numbers and for dates, such as "[0, 10)",
// turned into ValueRange rules on a column.
#include <quillane/rules.hpp>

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
            py::object pattern = qn::getattr(py::str(k_date_template), k_replace())("{0}", date_re);
            Interval iv = match(pattern, s);
            py::handle to_datetime = qn::imports().pandas.to_datetime();
            py::object left = to_datetime(iv.left, "format"_a = date_fmt);
            py::object right = to_datetime(iv.right, "format"_a = date_fmt);
            return range_rule(col, iv, left, right);
        },
        qn::doc("A ValueRange on column `col` from a date interval such as\n"
                "'[2020-01-01, 2020-12-31)' in the date format `date_fmt`."));
}

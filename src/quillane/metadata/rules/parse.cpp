// quillane.metadata.rules.parse: interval strings for numbers and for dates, such as "[0, 10)",
// turned into ValueRange rules on a column.
#include <quillane/rules.hpp>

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

constexpr const char k_number_pattern[] =
    R"(([\[\(])\s?(\S+\.\S+|\S+)\s?,\s?(\S+\.\S+|\S+)\s?([\]\)]))";
constexpr const char k_date_template[] = R"(([\[\(])\s?({0})\s?,\s?({0})\s?([\]\)]))";

struct Interval {
    py::object left_bracket, left, right, right_bracket;
};

/// The four groups of the pattern matched at the start of the stripped text.
Interval match(py::handle pattern_text, py::handle s) {
    py::object pattern = qn::imports().std.re_compile()(pattern_text);
    py::object stripped = qn::getattr(s, k_strip())();
    py::object m = qn::getattr(pattern, k_match())(stripped);
    if (m.is_none()) {
        qn::raise(PyExc_ValueError, "Can't match given string '" + qn::text(stripped) + "'");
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
            Interval iv = match(py::str(k_number_pattern), s);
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

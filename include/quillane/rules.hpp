// quillane/rules.hpp: what the rule modules share: quoting of names and texts in rendered rules,
// the interpreter's assertion switch, operand rendering, the checks on results handed on, and
// the attribute names of the rule protocol.
#pragma once

#include "quillane.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qn::rules {

#define QN_RULE_NAME(FN, TEXT)                                                                     \
    inline const ::qn::Name &FN() {                                                               \
        static const ::qn::Name n(TEXT);                                                           \
        return n;                                                                                  \
    }

QN_RULE_NAME(k_argument, "argument")
QN_RULE_NAME(k_arguments, "arguments")
QN_RULE_NAME(k_column_name, "column_name")
QN_RULE_NAME(k_column_name_attr, "_column_name")
QN_RULE_NAME(k_df_name, "df_name")
QN_RULE_NAME(k_else_pred, "else_pred")
QN_RULE_NAME(k_else_pred_attr, "_else_pred")
QN_RULE_NAME(k_else_value, "else_value")
QN_RULE_NAME(k_from_func_name, "from_func_name")
QN_RULE_NAME(k_func_name, "func_name")
QN_RULE_NAME(k_get_augment_func, "get_augment_func")
QN_RULE_NAME(k_get_children, "get_children")
QN_RULE_NAME(k_high_inclusive, "high_inclusive")
QN_RULE_NAME(k_inclusive, "inclusive")
QN_RULE_NAME(k_inverse, "inverse")
QN_RULE_NAME(k_low_inclusive, "low_inclusive")
QN_RULE_NAME(k_operator, "operator")
QN_RULE_NAME(k_rule_attr, "_rule")
QN_RULE_NAME(k_set_meta, "set_meta")
QN_RULE_NAME(k_table_name, "table_name")
QN_RULE_NAME(k_then, "then")
QN_RULE_NAME(k_to_pd_str, "to_pd_str")
QN_RULE_NAME(k_to_sql_str, "to_sql_str")
QN_RULE_NAME(k_v1, "v1")
QN_RULE_NAME(k_v2, "v2")
QN_RULE_NAME(k_validate_args, "validate_args")
QN_RULE_NAME(k_when, "when")

#undef QN_RULE_NAME

/// Owns the new text (or dictionary...) a C API call returned, or raises its error.
template <class T> T steal_as(PyObject *r) {
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<T>(r);
}

/// A new reference to a cached import or a borrowed object.
inline py::object borrowed(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// ------------------------------------------------------------------ assertions

/// Whether the interpreter checks assertions (it does unless started with -O); read once.
inline bool assertions_on() {
    static int on = -1; // constant-initialised: no guard around the Python call below
    if (on < 0) {
        on = truthy(imports().std.debug()) ? 1 : 0;
    }
    return on == 1;
}

/// Raises AssertionError, with the message when one is given.
[[noreturn]] inline void fail_assertion(const char *message = nullptr) {
    if (message != nullptr) {
        PyErr_SetString(PyExc_AssertionError, message);
    } else {
        PyErr_SetNone(PyExc_AssertionError);
    }
    throw py::error_already_set();
}

/// `assert ok` (with an optional message): checked only while assertions are on.
inline void assert_that(bool ok, const char *message = nullptr) {
    if (!ok && assertions_on()) {
        fail_assertion(message);
    }
}

// ------------------------------------------------------------------ text building

/// Builds a Python text from pieces without leaving Python's string type, so any text a name
/// holds (lone surrogates included) survives.
class Text {
  public:
    Text &operator<<(const char *ascii) {
        parts_.append(py::str(ascii));
        return *this;
    }
    Text &operator<<(const std::string &utf8) {
        parts_.append(py::str(utf8));
        return *this;
    }
    /// A Python text, appended as it is.
    Text &operator<<(py::handle text) {
        parts_.append(text);
        return *this;
    }
    py::str str() const {
        return steal_as<py::str>(PyUnicode_Join(py::str("").ptr(), parts_.ptr()));
    }

  private:
    py::list parts_;
};

/// s joined by sep.
inline py::str join(const char *sep, py::handle items) {
    return steal_as<py::str>(PyUnicode_Join(py::str(sep).ptr(), items.ptr()));
}

/// A rendering as text: a text is used as it is, anything else by its string form.
inline py::object as_text(py::object rendered) {
    if (PyUnicode_Check(rendered.ptr())) {
        return rendered;
    }
    return steal(PyObject_Str(rendered.ptr()));
}

/// The operand's pandas form over the frame variable df_name (passed by keyword), as text.
inline py::object pd_of(py::handle rule, py::handle df_name) {
    py::dict kwargs;
    kwargs[k_df_name()] = df_name;
    return as_text(getattr(rule, k_to_pd_str())(**kwargs));
}

/// The operand's SQL form, as text.
inline py::object sql_of(py::handle rule) { return as_text(getattr(rule, k_to_sql_str())()); }

/// The frame-variable argument of every pandas rendering: exactly a text.
inline void check_df_name(py::handle df_name) { require_exact(df_name, &PyUnicode_Type, "df_name"); }

// ------------------------------------------------------------------ quoting

namespace detail {
inline void append_hex(std::vector<Py_UCS4> &out, const char *prefix, Py_UCS4 cp, int digits) {
    static const char hex[] = "0123456789abcdef";
    for (const char *p = prefix; *p != '\0'; ++p) {
        out.push_back(static_cast<Py_UCS4>(*p));
    }
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(static_cast<Py_UCS4>(hex[(cp >> shift) & 0xF]));
    }
}

inline bool needs_escape(Py_UCS4 cp) {
    return cp == '\\' || cp == '\'' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 ||
           cp == 0x2029 || (cp >= 0xD800 && cp <= 0xDFFF);
}
} // namespace detail

/// The body of a single-quoted Python text literal that denotes exactly `s`: backslashes and
/// quotes get a backslash, line breaks, tabs, other control characters and lone surrogates are
/// written as escapes. A text without such characters comes back unchanged.
inline py::str pd_escape(py::handle s) {
    if (!PyUnicode_Check(s.ptr())) {
        throw py::type_error("a text is needed here");
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    const int kind = PyUnicode_KIND(s.ptr());
    const void *data = PyUnicode_DATA(s.ptr());
    bool any = false;
    for (Py_ssize_t i = 0; i < n && !any; ++i) {
        any = detail::needs_escape(PyUnicode_READ(kind, data, i));
    }
    if (!any) {
        return steal_as<py::str>(PyUnicode_FromObject(s.ptr()));
    }
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<size_t>(n) + 8);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 cp = PyUnicode_READ(kind, data, i);
        if (!detail::needs_escape(cp)) {
            out.push_back(cp);
            continue;
        }
        out.push_back('\\');
        switch (cp) {
        case '\\': out.push_back('\\'); break;
        case '\'': out.push_back('\''); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
            out.pop_back();
            if (cp <= 0xFF) {
                detail::append_hex(out, "\\x", cp, 2);
            } else {
                detail::append_hex(out, "\\u", cp, 4);
            }
        }
    }
    return steal_as<py::str>(PyUnicode_FromKindAndData(
        PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

/// "'" + escaped s + "'".
inline py::str pd_quoted(py::handle s) { return (Text() << "'" << pd_escape(s) << "'").str(); }

/// A text literal in SQL: between single quotes, each quote inside doubled.
inline py::str sql_literal(py::handle s) {
    py::object doubled = steal(PyUnicode_Replace(s.ptr(), py::str("'").ptr(), py::str("''").ptr(), -1));
    return (Text() << "'" << doubled << "'").str();
}

/// A name in brackets, each closing bracket inside doubled.
inline py::str sql_bracketed(py::handle name) {
    py::object doubled = steal(PyUnicode_Replace(name.ptr(), py::str("]").ptr(), py::str("]]").ptr(), -1));
    return (Text() << "[" << doubled << "]").str();
}

/// A column or table name in SQL: bare when it is a plain identifier (ASCII letters, digits and
/// underscores, not starting with a digit), bracketed otherwise.
inline py::object sql_identifier(py::handle name) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    const int kind = PyUnicode_KIND(name.ptr());
    const void *data = PyUnicode_DATA(name.ptr());
    bool plain = n > 0;
    for (Py_ssize_t i = 0; i < n && plain; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        plain = letter || (digit && i > 0);
    }
    if (plain) {
        return py::reinterpret_borrow<py::object>(name);
    }
    return sql_bracketed(name);
}

// ------------------------------------------------------------------ parsed texts

/// The class name of a node of Python's syntax tree (Name, Call, ...).
inline std::string ast_type(py::handle node) {
    const char *name = Py_TYPE(node.ptr())->tp_name;
    const char *dot = std::strrchr(name, '.');
    return dot != nullptr ? dot + 1 : name;
}

/// The position of a syntax-tree node's type among `names` (an operator: Add, Lt, ...), or -1.
template <size_t N> int ast_index(py::handle node, const char *const (&names)[N]) {
    const std::string type = ast_type(node);
    for (size_t i = 0; i < N; ++i) {
        if (type == names[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

/// A list field of a syntax-tree node.
inline py::list ast_list(py::handle node, const Name &field) {
    py::object v = getattr(node, field);
    if (!PyList_Check(v.ptr())) {
        throw py::type_error("unexpected syntax tree");
    }
    return py::reinterpret_steal<py::list>(v.release());
}

/// How deep the readers of rule texts and formulas let operations nest. Long chains (a + b + c,
/// a & b & c, a < b < c) are read flat and do not count; what nests without end is a chain of
/// unary operators or powers, which the readers and the computations follow on the C++ stack.
inline constexpr int k_max_nesting = 1000;

/// Counts one level of a reader's recursion for as long as it lives.
class NestingGuard {
  public:
    /// `refusal` opens the message ("Expression formula refused", ...).
    NestingGuard(int &depth, const char *refusal) : depth_(depth) {
        if (++depth_ > k_max_nesting) {
            --depth_;
            raise(PyExc_ValueError, std::string(refusal) + ": its operations nest more than " +
                                        std::to_string(k_max_nesting) + " levels deep.");
        }
    }
    ~NestingGuard() { --depth_; }
    NestingGuard(const NestingGuard &) = delete;
    NestingGuard &operator=(const NestingGuard &) = delete;

  private:
    int &depth_;
};

/// Reads a chain of binary operations such as a + b - c, which Python's parser nests to the
/// left, into `plan`: its leftmost operand, then each right operand with its operator's position
/// among `names` in plan.ops, in the order of evaluation. Walking the left side in a loop keeps
/// long chains off the C++ stack. `read(node)` reads an operand; `refuse(node)` an operator
/// that is not among `names`.
template <class Plan, size_t N, class Read, class Refuse>
void read_left_chain(py::handle node, const char *const (&names)[N], Plan &plan, Read read,
                     Refuse refuse) {
    static const Name left("left");
    static const Name op("op");
    static const Name right("right");
    std::vector<py::object> steps; // the operator nodes, outermost first
    py::object cur = py::reinterpret_borrow<py::object>(node);
    while (ast_type(cur) == "BinOp") {
        steps.push_back(cur);
        cur = getattr(cur, left);
    }
    plan.operands.push_back(read(cur));
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        const int index = ast_index(getattr(*step, op), names);
        if (index < 0) {
            refuse(*step);
        }
        plan.ops.push_back(index);
        plan.operands.push_back(read(getattr(*step, right)));
    }
}

// ------------------------------------------------------------------ results handed on

/// A delegate's result declared as a list (or None): anything else is refused.
inline py::object expect_list(py::object r) {
    if (!r.is_none() && !PyList_CheckExact(r.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(r.ptr())->tp_name);
        throw py::error_already_set();
    }
    return r;
}

/// A delegate's result declared as a dictionary (or None): anything else is refused.
inline py::object expect_dict(py::object r) {
    if (!r.is_none() && !PyDict_CheckExact(r.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "dict", Py_TYPE(r.ptr())->tp_name);
        throw py::error_already_set();
    }
    return r;
}

/// `a, b = item`, with the unpacking messages of the kit.
inline std::pair<py::object, py::object> unpack_pair(py::handle item) {
    std::vector<py::object> got;
    if (PyTuple_CheckExact(item.ptr()) || PyList_CheckExact(item.ptr())) {
        py::sequence seq = py::reinterpret_borrow<py::sequence>(item);
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        for (Py_ssize_t i = 0; i < n && i < 3; ++i) {
            got.push_back(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
        }
    } else {
        py::object it = steal(PyObject_GetIter(item.ptr()));
        while (got.size() < 3) {
            PyObject *next = PyIter_Next(it.ptr());
            if (next == nullptr) {
                if (PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                break;
            }
            got.push_back(py::reinterpret_steal<py::object>(next));
        }
    }
    if (got.size() > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t(2));
        throw py::error_already_set();
    }
    if (got.size() < 2) {
        const Py_ssize_t n = static_cast<Py_ssize_t>(got.size());
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
        throw py::error_already_set();
    }
    return {got[0], got[1]};
}

/// rule.get_augment_func(inverse=inverse, **extra).
inline py::object augment_of(py::handle rule, py::handle inverse, py::handle extra = py::handle()) {
    py::dict kwargs;
    if (extra) {
        kwargs = steal_as<py::dict>(PyDict_Copy(extra.ptr()));
    }
    kwargs[k_inverse()] = inverse;
    return getattr(rule, k_get_augment_func())(**kwargs);
}

/// A generator of an augment mapping: a callable of one positional argument.
template <class F> py::object generator(F &&body, const char *argname = "_") {
    return py::cpp_function(std::forward<F>(body), py::arg(argname));
}

// ------------------------------------------------------------------ formula arithmetic

/// The longest text that a rule or formula may build from its own literals.
inline constexpr Py_ssize_t k_max_formula_text = Py_ssize_t(1) << 24;

enum class Arith { Add, Sub, Mul, TrueDiv, FloorDiv, Mod, Pow };

inline bool as_int64(PyObject *o, long long &out) {
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (out == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return overflow == 0;
}

/// A float for an integer of any size: beyond the float range it is an infinity.
inline py::object int_as_float(py::handle o) {
    const double v = PyLong_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        return py::float_(_PyLong_Sign(o.ptr()) < 0 ? -HUGE_VAL : HUGE_VAL);
    }
    return py::float_(v);
}

/// base ** exp in 64 bits, false when it overflows them.
inline bool pow_int64(long long base, long long exp, long long &out) {
    long long result = 1;
    while (exp > 0) {
        if ((exp & 1) != 0 && __builtin_mul_overflow(result, base, &result)) {
            return false;
        }
        exp >>= 1;
        if (exp > 0 && __builtin_mul_overflow(base, base, &base)) {
            return false;
        }
    }
    out = result;
    return true;
}

inline py::object number_op(Arith op, py::handle a, py::handle b) {
    switch (op) {
    case Arith::Add: return binary(PyNumber_Add, a, b);
    case Arith::Sub: return binary(PyNumber_Subtract, a, b);
    case Arith::Mul: return binary(PyNumber_Multiply, a, b);
    case Arith::TrueDiv: return binary(PyNumber_TrueDivide, a, b);
    case Arith::FloorDiv: return binary(PyNumber_FloorDivide, a, b);
    case Arith::Mod: return binary(PyNumber_Remainder, a, b);
    case Arith::Pow: return steal(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
    }
    throw std::logic_error("quillane: unknown arithmetic operator");
}

/// The longest text that a repeat may build in one column, all its cells together.
inline constexpr double k_max_formula_column_text = double(Py_ssize_t(1) << 28);

/// The texts of a repeat's text operand: the longest and all of them together (a single text
/// counts once). `longest` is -1 for an operand that holds no texts.
struct TextSizes {
    double longest = -1;
    double total = 0;
    bool column = false;
};

inline TextSizes text_sizes(py::handle o) {
    TextSizes t;
    if (PyUnicode_Check(o.ptr())) {
        t.longest = t.total = static_cast<double>(PyUnicode_GET_LENGTH(o.ptr()));
        return t;
    }
    if (!is_instance(o, imports().pandas.Series())) {
        return t;
    }
    py::object dtype = getattr(o, names::k_dtype());
    if (text(getattr(dtype, names::k_kind())) != "O") {
        return t;
    }
    t.column = true;
    try {
        py::object lengths = o.attr("str").attr("len")();
        const double longest = PyFloat_AsDouble(py::float_(lengths.attr("max")()).ptr());
        if (std::isfinite(longest)) {
            t.longest = longest;
            t.total = PyFloat_AsDouble(py::float_(lengths.attr("sum")()).ptr());
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) {
            throw;
        }
        // no text values: the operation is not a repeat
    }
    return t;
}

/// The repeat counts of a repeat's count operand: the largest and, for a column, the sum of
/// the positive ones. `largest` is -inf for an operand that is no count.
struct Counts {
    double largest = -HUGE_VAL;
    double positive_sum = 0;
    bool column = false;
};

/// A whole number as a repeat count (bools and NumPy integers included), or -inf.
inline double count_of(PyObject *o) {
    if (!PyLong_Check(o)) {
        if (PyFloat_Check(o) || !PyIndex_Check(o)) {
            return -HUGE_VAL;
        }
        py::object index = steal(PyNumber_Index(o));
        return count_of(index.ptr());
    }
    const double v = PyLong_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        return _PyLong_Sign(o) < 0 ? -HUGE_VAL : HUGE_VAL;
    }
    return v;
}

inline Counts counts_of(py::handle o) {
    Counts c;
    const bool series = is_instance(o, imports().pandas.Series());
    if (!series && !py::isinstance<py::array>(o)) {
        c.largest = count_of(o.ptr());
        c.positive_sum = std::max(c.largest, 0.0);
        return c;
    }
    c.column = true;
    py::array values = py::array::ensure(series ? getattr(o, names::k_to_numpy())()
                                                : py::reinterpret_borrow<py::object>(o));
    if (!values) {
        throw py::error_already_set();
    }
    const char kind = values.dtype().kind();
    const auto take = [&c](double v) {
        c.largest = std::max(c.largest, v);
        if (v > 0) {
            c.positive_sum += v;
        }
    };
    if (kind == 'i' || kind == 'u' || kind == 'b') {
        using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
        Doubles as_double = Doubles::ensure(values);
        if (!as_double) {
            throw py::error_already_set();
        }
        const double *v = as_double.data();
        for (py::ssize_t i = 0, n = as_double.size(); i < n; ++i) {
            take(v[i]);
        }
    } else if (kind == 'O') {
        py::list items = steal_as<py::list>(PySequence_List(values.attr("ravel")().ptr()));
        for (py::handle item : items) {
            take(count_of(item.ptr()));
        }
    }
    return c;
}

/// Refuses `text * count` (either order) when it would build a text longer than
/// k_max_formula_text in one cell, or more than k_max_formula_column_text in one column.
inline void check_repeat(py::handle a, py::handle b, const char *refusal) {
    TextSizes t = text_sizes(a);
    Counts c;
    if (t.longest >= 0) {
        c = counts_of(b);
    } else {
        t = text_sizes(b);
        if (t.longest < 0) {
            return;
        }
        c = counts_of(a);
    }
    if (c.largest <= 1) {
        return; // no count, or one that does not make a text longer
    }
    const auto refuse = [&](const std::string &where, double bound) {
        raise(PyExc_ValueError, std::string(refusal) + ": the text it builds would be longer " +
                                    "than " + std::to_string(static_cast<long long>(bound)) +
                                    " characters" + where + ".");
    };
    if (t.longest * c.largest > static_cast<double>(k_max_formula_text)) {
        refuse("", static_cast<double>(k_max_formula_text));
    }
    // a text repeated down a column of counts, a column of texts repeated by one count, or
    // both: the smaller of the two bounds on the cells' total
    double total = 0;
    if (!t.column) {
        total = t.longest * c.positive_sum;
    } else if (!c.column) {
        total = t.total * c.largest;
    } else {
        total = std::min(t.total * c.largest, t.longest * c.positive_sum);
    }
    if (total > k_max_formula_column_text) {
        refuse(" in one column", k_max_formula_column_text);
    }
}

/// Whether `%` would format the operand as a text rather than compute a remainder.
inline bool formats_text(py::handle o) {
    if (PyUnicode_Check(o.ptr()) || PyBytes_Check(o.ptr())) {
        return true;
    }
    if (is_instance(o, imports().pandas.Series()) || py::isinstance<py::array>(o)) {
        py::object dtype = getattr(o, names::k_dtype());
        const std::string kind = text(getattr(dtype, names::k_kind()));
        return kind == "O" || kind == "U" || kind == "S";
    }
    return false;
}

/// a <op> b over rule or formula operands. Integer literals are computed as the columns'
/// arithmetic computes, in 64 bits, and a result beyond them becomes a float (an infinity when
/// it overflows that too), never an unbounded integer, so 9 ** 9 ** 9 finishes at once. Text
/// built by repeating or joining literals, or by repeating a column's texts or repeating by a
/// column's numbers, is bounded; `%` on a text (which would format it) is refused.
/// `refusal` opens the message of a refused text ("Rule text is not evaluated", ...).
inline py::object formula_arith(Arith op, py::handle a, py::handle b, const char *refusal) {
    PyObject *x = a.ptr();
    PyObject *y = b.ptr();
    const auto too_long = [&]() {
        raise(PyExc_ValueError, std::string(refusal) + ": the text it builds would be longer "
                                "than " + std::to_string(k_max_formula_text) + " characters.");
    };
    if (op == Arith::Mul) {
        check_repeat(a, b, refusal);
    }
    if (op == Arith::Mod && formats_text(a)) {
        raise(PyExc_ValueError, std::string(refusal) +
                                    ": '%' on a text formats it instead of computing a "
                                    "remainder, and formulas do not format texts.");
    }
    if (op == Arith::Add && PyUnicode_Check(x) && PyUnicode_Check(y)) {
        if (PyUnicode_GET_LENGTH(x) + PyUnicode_GET_LENGTH(y) > k_max_formula_text) {
            too_long();
        }
        return number_op(op, a, b);
    }
    const bool numbers =
        (PyLong_Check(x) || PyFloat_Check(x)) && (PyLong_Check(y) || PyFloat_Check(y));
    if (numbers && (PyFloat_Check(x) || PyFloat_Check(y))) {
        // doubles: an integer beyond them is an infinity, and a power past them overflows to
        // one, as in the columns, where Python would raise
        long long unused = 0;
        const auto as_double = [&](py::handle o) {
            return PyLong_Check(o.ptr()) && !as_int64(o.ptr(), unused)
                       ? int_as_float(o)
                       : py::reinterpret_borrow<py::object>(o);
        };
        py::object fx = as_double(a);
        py::object fy = as_double(b);
        if (op != Arith::Pow) {
            return number_op(op, fx, fy);
        }
        try {
            return number_op(op, fx, fy);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OverflowError)) {
                throw;
            }
            return py::float_(std::pow(PyFloat_AsDouble(fx.ptr()), PyFloat_AsDouble(fy.ptr())));
        }
    }
    if (!numbers) {
        return number_op(op, a, b);
    }
    long long i = 0;
    long long j = 0;
    if (!as_int64(x, i) || !as_int64(y, j)) {
        return number_op(op, int_as_float(a), int_as_float(b));
    }
    if (op == Arith::Pow && j >= 0) {
        long long r = 0;
        if (pow_int64(i, j, r)) {
            return py::int_(r);
        }
        return py::float_(std::pow(static_cast<double>(i), static_cast<double>(j)));
    }
    // the other operations of two 64-bit integers stay within 128 bits
    py::object r = number_op(op, a, b);
    long long k = 0;
    if (PyLong_Check(r.ptr()) && !PyBool_Check(r.ptr()) && !as_int64(r.ptr(), k)) {
        return int_as_float(r);
    }
    return r;
}

} // namespace qn::rules

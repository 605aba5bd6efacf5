// quillane/numeric_text.hpp: reading user text as numbers without handing pandas' number parser
// a text that takes the interpreter down.
//
// pandas' text-to-number parser counts the digits of an exponent in a C int without an overflow
// check: a text such as "1e6523810856", or a hex digest that starts "0e6523810856", wraps that
// count and the parser then reads far outside its table of powers of ten (SIGSEGV, pandas
// 2.3). Every conversion of user text the kit makes goes through to_numeric_coerce below, which
// finds such texts with its own scanner and gives pandas an equivalent it reads safely: the same
// value written with a short exponent, "0.0" for a value too small for a double, and "" (read as
// missing, as pandas reads a number too large) for an overflow or a text that is no number.
#pragma once

#include "quillane.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qn {
namespace numeric_text {

// ---------------------------------------------------------------- pure C++, no Python object

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

/// Whether the text holds an exponent run [eE][+-]?0*[1-9][0-9]{4,} anywhere: an exponent of at
/// least 10000 in size, which is where pandas' parser stops being safe. Shorter exponents
/// (1e9999 included) it reads correctly, as overflow or underflow.
inline bool has_long_exponent(const char *s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] != 'e' && s[i] != 'E') {
            continue;
        }
        std::size_t j = i + 1;
        if (j < n && (s[j] == '+' || s[j] == '-')) {
            ++j;
        }
        while (j < n && s[j] == '0') {
            ++j;
        }
        std::size_t k = j;
        while (k < n && is_digit(s[k])) {
            ++k;
        }
        if (k - j >= 5) {
            return true;
        }
    }
    return false;
}

/// The text pandas is given in place of a text with a long exponent. pandas' own grammar is
/// followed: blanks around, a sign, digits with at most one point, an exponent. A text that is
/// no number under it gives "", which pandas reads as missing, as it reads a text that is no
/// number.
inline std::string safe_equivalent(const char *s, std::size_t n) {
    std::size_t i = 0;
    while (i < n && is_space(s[i])) {
        ++i;
    }
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    std::string digits; // the mantissa's digits, point removed
    std::int64_t int_len = 0;
    while (i < n && is_digit(s[i])) {
        digits.push_back(s[i++]);
        ++int_len;
    }
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && is_digit(s[i])) {
            digits.push_back(s[i++]);
        }
    }
    if (digits.empty() || i >= n || (s[i] != 'e' && s[i] != 'E')) {
        return std::string(); // a long exponent that does not belong to a number
    }
    ++i;
    bool exp_negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        exp_negative = s[i] == '-';
        ++i;
    }
    if (i >= n || !is_digit(s[i])) {
        return std::string();
    }
    // Saturated far past any exponent that matters, so the sums below cannot overflow.
    constexpr std::int64_t k_cap = std::int64_t(1) << 50;
    std::int64_t exponent = 0;
    while (i < n && is_digit(s[i])) {
        exponent = std::min<std::int64_t>(k_cap, exponent * 10 + (s[i++] - '0'));
    }
    while (i < n && is_space(s[i])) {
        ++i;
    }
    if (i != n) {
        return std::string();
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) {
        return negative ? "-0.0" : "0.0";
    }
    // The power of ten of the first significant digit.
    const std::int64_t power = (int_len - 1 - static_cast<std::int64_t>(first)) +
                               (exp_negative ? -exponent : exponent);
    if (power > 308) {
        return std::string(); // beyond the largest double: missing, as pandas makes 1e400
    }
    if (power < -400) {
        return negative ? "-0.0" : "0.0"; // below the smallest double, as pandas makes 1e-400
    }
    // Enough digits to round exactly as the original text would; more change nothing.
    const std::size_t last = digits.find_last_not_of('0');
    std::string out = negative ? "-" : "";
    out.push_back(digits[first]);
    out.push_back('.');
    if (last > first) {
        out.append(digits, first + 1, std::min<std::size_t>(last - first, 800));
    } else {
        out.push_back('0');
    }
    out.push_back('e');
    out += std::to_string(power);
    return out;
}

// ---------------------------------------------------------------- with the interpreter

namespace detail {
inline py::object call_to_numeric(py::handle values) {
    return imports().pandas.to_numeric()(values, py::arg("errors") = "coerce");
}

inline bool direct_dtype(py::handle dtype) {
    // Numbers, booleans and times hold no text for the parser to read.
    if (truthy(imports().pandas.is_numeric_dtype()(dtype)) ||
        truthy(imports().pandas.is_datetime64_any_dtype()(dtype))) {
        return true;
    }
    if (is_instance(dtype, imports().numpy.dtype())) {
        const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
        return kind != 'O' && kind != 'U' && kind != 'S';
    }
    return false;
}

/// The UTF-8 bytes of a str or bytes cell; false for any other cell, or a str without a UTF-8
/// form (a lone surrogate), which pandas refuses before it parses.
inline bool cell_bytes(PyObject *o, const char *&p, Py_ssize_t &n) {
    if (PyUnicode_Check(o)) {
        p = PyUnicode_AsUTF8AndSize(o, &n);
        if (p == nullptr) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    if (PyBytes_Check(o)) {
        char *b = nullptr;
        if (PyBytes_AsStringAndSize(o, &b, &n) < 0) {
            PyErr_Clear();
            return false;
        }
        p = b;
        return true;
    }
    return false;
}

/// The positions of the cells pandas must not parse and what it is given instead.
inline std::vector<std::pair<py::ssize_t, std::string>> rewrites(const py::array &cells);
} // namespace detail

/// The UTF-8 text of each cell of a one-dimensional object array, nullptr for a cell that is
/// no text. The array keeps the str objects, which own the bytes, alive: a kernel may read them
/// without the GIL while the array lives.
struct TextCells {
    std::vector<const char *> text;
    std::vector<std::size_t> length;
};

inline TextCells text_cells(const py::array &cells) {
    const py::ssize_t n = cells.size();
    TextCells out;
    out.text.assign(static_cast<std::size_t>(n), nullptr);
    out.length.assign(static_cast<std::size_t>(n), 0);
    // An object array holds PyObject*: the pointers are taken with the GIL held.
    auto *objects = static_cast<PyObject *const *>(cells.data());
    for (py::ssize_t i = 0; i < n; ++i) {
        const char *p = nullptr;
        Py_ssize_t len = 0;
        if (detail::cell_bytes(objects[i], p, len)) {
            out.text[static_cast<std::size_t>(i)] = p;
            out.length[static_cast<std::size_t>(i)] = static_cast<std::size_t>(len);
        }
    }
    return out;
}

/// Whether the text is a whole number written with a leading zero ("007", "-01", " 0042"): the
/// form of a code or an identifier, which a number would lose. "0" and "0.5" are not.
inline bool zero_padded(const char *s, std::size_t n) {
    std::size_t i = 0;
    while (i < n && is_space(s[i])) {
        ++i;
    }
    if (i < n && (s[i] == '+' || s[i] == '-')) {
        ++i;
    }
    if (i + 1 >= n || s[i] != '0' || !is_digit(s[i + 1])) {
        return false;
    }
    while (i < n && is_digit(s[i])) {
        ++i;
    }
    while (i < n && is_space(s[i])) {
        ++i;
    }
    return i == n;
}

/// Whether some text cell of a Series or Index passes `test`: cells that are no text never do.
inline bool any_text(py::handle values, bool (*test)(const char *, std::size_t)) {
    py::array cells = py::array::ensure(values.attr("to_numpy")(py::arg("dtype") = "object"),
                                        py::array::c_style);
    if (!cells) {
        throw py::error_already_set();
    }
    const TextCells texts = text_cells(cells);
    bool found = false;
    {
        py::gil_scoped_release nogil; // texts only
        for (std::size_t i = 0; i < texts.text.size() && !found; ++i) {
            found = texts.text[i] != nullptr && test(texts.text[i], texts.length[i]);
        }
    }
    return found;
}

namespace detail {
inline std::vector<std::pair<py::ssize_t, std::string>> rewrites(const py::array &cells) {
    const TextCells texts = text_cells(cells);
    const std::size_t n = texts.text.size();
    std::vector<std::pair<py::ssize_t, std::string>> out;
    {
        py::gil_scoped_release nogil; // texts and out only
        for (std::size_t i = 0; i < n; ++i) {
            const char *p = texts.text[i];
            if (p != nullptr && has_long_exponent(p, texts.length[i])) {
                out.emplace_back(static_cast<py::ssize_t>(i), safe_equivalent(p, texts.length[i]));
            }
        }
    }
    return out;
}

/// A contiguous one-dimensional object array of the cells, or nothing when they are not that.
inline py::object object_cells(py::handle values) {
    py::object arr = imports().numpy.module().attr("asarray")(values, py::arg("dtype") = "object");
    py::array cells = py::array::ensure(arr, py::array::c_style);
    if (!cells || cells.ndim() != 1) {
        PyErr_Clear();
        return py::none();
    }
    return std::move(cells);
}
} // namespace detail

/// pandas.to_numeric(values, errors="coerce") for a Series, Index, array, list or scalar, with
/// every text pandas' parser cannot take replaced first by the text of the same value it can
/// (see the top of this file). The result is pandas' own, dtype included; the caller's values
/// are never changed.
inline py::object to_numeric_coerce(py::handle values) {
    auto &pd = imports().pandas;
    const bool series = is_instance(values, pd.Series());
    const bool index = !series && is_instance(values, pd.Index());
    py::object cells;
    if (series || index) {
        py::object dtype = values.attr("dtype");
        if (detail::direct_dtype(dtype)) {
            return detail::call_to_numeric(values);
        }
        cells = detail::object_cells(values.attr("to_numpy")(py::arg("dtype") = "object"));
    } else if (PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr())) {
        const char *p = nullptr;
        Py_ssize_t len = 0;
        if (detail::cell_bytes(values.ptr(), p, len) &&
            has_long_exponent(p, static_cast<std::size_t>(len))) {
            return detail::call_to_numeric(
                py::str(safe_equivalent(p, static_cast<std::size_t>(len))));
        }
        return detail::call_to_numeric(values);
    } else if (is_instance(values, imports().numpy.ndarray())) {
        if (detail::direct_dtype(values.attr("dtype"))) {
            return detail::call_to_numeric(values);
        }
        cells = detail::object_cells(values);
    } else if (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) {
        cells = detail::object_cells(values);
    } else {
        return detail::call_to_numeric(values);
    }
    if (cells.is_none()) {
        return detail::call_to_numeric(values); // pandas refuses such a shape before parsing
    }
    py::array array = py::reinterpret_borrow<py::array>(cells);
    const auto changes = detail::rewrites(array);
    if (changes.empty()) {
        return detail::call_to_numeric(values);
    }
    // A copy: the cells may be a view of the caller's column.
    py::object fixed = array.attr("copy")();
    for (const auto &change : changes) {
        fixed[py::int_(change.first)] = py::str(change.second);
    }
    if (series) {
        py::object dtype = values.attr("dtype");
        // A text dtype keeps its kind, so pandas gives its nullable result as for the original.
        py::object keep = is_instance(dtype, pd.StringDtype()) ? dtype : py::str("object");
        return detail::call_to_numeric(pd.Series()(fixed, py::arg("index") = values.attr("index"),
                                                   py::arg("name") = values.attr("name"),
                                                   py::arg("dtype") = keep));
    }
    if (index) {
        return detail::call_to_numeric(pd.Index()(fixed, py::arg("dtype") = "object",
                                                  py::arg("name") = values.attr("name")));
    }
    return detail::call_to_numeric(fixed);
}

} // namespace numeric_text

using numeric_text::to_numeric_coerce;
} // namespace qn

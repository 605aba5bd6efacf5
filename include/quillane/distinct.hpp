// quillane/distinct.hpp: pandas' unique and factorize for columns that may hold text with lone
// surrogates.
//
// pandas hashes an array that holds only str by each value's UTF-8, which a str with a lone
// surrogate has none of: all such values fall on one entry, and unique and factorize merge them
// into one. With a None after them the array is no longer all text, pandas takes its hash table
// of objects, which compares the values themselves, and the None is dropped from the result.
// Every other array goes to pandas as it is.
#pragma once

#include "quillane.hpp"

#include <pybind11/numpy.h>

namespace qn::distinct {

namespace detail {

/// Only str, one of them without UTF-8: the arrays pandas merges.
inline bool merged_by_pandas(py::array &cells) {
    const py::ssize_t n = cells.size();
    PyObject *const *c = static_cast<PyObject *const *>(cells.data());
    bool lone = false;
    // Object cells are PyObject*: the GIL stays held.
    for (py::ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_Check(c[i])) {
            return false;
        }
        if (!lone && !PyUnicode_IS_ASCII(c[i]) && PyUnicode_AsUTF8AndSize(c[i], nullptr) == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            lone = true;
        }
    }
    return lone;
}

/// The values with a None after them when pandas would merge them, else nothing.
inline py::object padded(py::handle values) {
    using namespace names;
    py::object dtype = getattr(values, k_dtype());
    const bool text = is_instance(dtype, imports().numpy.dtype()) ||
                      is_instance(dtype, imports().pandas.StringDtype());
    if (!text || !compare(getattr(dtype, names::k_kind()), py::str("O"), Py_EQ)) {
        return py::object();
    }
    py::handle np = imports().numpy.module();
    py::array cells =
        np.attr("ascontiguousarray")(np.attr("asarray")(values, py::arg("dtype") = "object"));
    if (cells.ndim() != 1 || !merged_by_pandas(cells)) {
        return py::object();
    }
    py::list tail;
    tail.append(py::none());
    return np.attr("concatenate")(
        py::make_tuple(cells, np.attr("array")(tail, py::arg("dtype") = "object")));
}

inline py::object all_but_last(py::handle a) {
    return get_item(a, py::slice(py::none(), py::int_(-1), py::none()));
}
} // namespace detail

/// values.unique() (a Series or an Index), or pandas' unique of an array.
inline py::object unique(py::handle values) {
    using namespace names;
    py::object padded = detail::padded(values);
    if (!padded) {
        return getattr(values, k_unique())();
    }
    return detail::all_but_last(imports().pandas.unique()(padded));
}

/// pandas' factorize(values, **kwargs): (codes, uniques).
inline py::tuple factorize(py::handle values, const py::dict &kwargs = py::dict()) {
    py::handle pandas_factorize = imports().pandas.factorize();
    py::object padded = detail::padded(values);
    if (!padded) {
        return pandas_factorize(values, **kwargs);
    }
    // The None is missing to factorize: it takes the code -1 and no place among the uniques.
    py::tuple out = pandas_factorize(padded, **kwargs);
    py::object uniques = out[1];
    if (is_instance(values, imports().pandas.Series()) || is_instance(values, imports().pandas.Index())) {
        // As pandas gives them for a Series or an Index.
        uniques = imports().pandas.Index()(uniques, py::arg("dtype") = getattr(values, names::k_dtype()));
    }
    return py::make_tuple(detail::all_but_last(out[0]), uniques);
}

} // namespace qn::distinct

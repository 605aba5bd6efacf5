// quillane/finite.hpp: the refusal of infinite numbers, which the engine's scaling of a number
// column cannot hold.
#pragma once

#include "quillane.hpp"
#include "numeric_text.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <string>

namespace qn {

/// Raises ValueError for the first column of `df` that `df_meta` describes as numbers and that
/// holds inf or -inf, naming it and how many of its cells hold one.
inline void require_finite_numbers(py::handle df, py::handle df_meta) {
    py::object columns = getattr(df, names::k_columns());
    for (py::handle name : py::iter(df_meta)) {
        if (!contains(columns, name)) {
            continue; // an annotation, which joins columns
        }
        py::object dtype = py::getattr(get_item(df_meta, name), names::k_dtype(), py::none());
        if (!PyUnicode_Check(dtype.ptr()) ||
            (text(dtype) != "float64" && text(dtype) != "int64")) {
            continue;
        }
        py::object column = get_item(df, name);
        if (!is_instance(column, imports().pandas.Series())) {
            continue; // a name the frame holds twice
        }
        const std::string kind = text(getattr(getattr(column, names::k_dtype()), "kind"));
        if (kind != "f" && kind != "O") {
            continue; // integers and flags hold no infinity
        }
        py::object numbers = kind == "O" ? to_numeric_coerce(column) : column;
        py::array_t<double, py::array::c_style | py::array::forcecast> x =
            getattr(numbers, names::k_to_numpy())("dtype"_a = "float64");
        const double *v = x.data();
        const py::ssize_t n = x.size();
        long long infinite = 0;
        {
            py::gil_scoped_release nogil; // v, n only
            for (py::ssize_t i = 0; i < n; ++i) {
                infinite += std::isinf(v[i]) ? 1 : 0;
            }
        }
        if (infinite > 0) {
            raise(PyExc_ValueError,
                  "Column " + text(py::repr(name)) + " holds inf or -inf in " +
                      std::to_string(infinite) + " of its " + std::to_string(n) +
                      " cells; expected finite numbers, with missing ones empty or NaN.");
        }
    }
}

} // namespace qn

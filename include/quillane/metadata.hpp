// quillane/metadata.hpp: what every meta module shares.
#pragma once

#include "quillane.hpp"
#include "numeric_text.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <optional>

namespace qn {

/// Whether an annotation joins the raw column `child_name` into its one column. A child it
/// leaves out (a company's country without locales) keeps a column of its own in the frame, so
/// it stays a top-level child of the frame's description and is modelled and generated as one.
inline bool joins_column(py::handle annotation, py::handle child_name) {
    py::object joined = py::getattr(annotation, "column_keys", py::none());
    return joined.is_none() || contains(joined, child_name);
}

/// The checks every column meta constructor makes, in this order, before it stores anything.
inline void check_column_meta_arguments(py::handle name, py::handle nan_freq, py::handle num_rows) {
    require_exact(name, &PyUnicode_Type, "name");
    require_exact(nan_freq, &PyFloat_Type, "nan_freq", true);
    require_exact(num_rows, &PyLong_Type, "num_rows", true);
}

/// The constructor body of a column meta that adds nothing of its own: the checks, then the
/// next constructor in the method resolution order with every value by keyword (unit_meta only
/// for the affine chain).
inline void forward_column_meta_init(Defining cls, py::handle self, py::handle name,
                                     py::handle children, py::handle categories,
                                     py::handle nan_freq, py::handle num_rows,
                                     py::handle unit_meta = py::handle()) {
    static const Name init("__init__");
    check_column_meta_arguments(name, nan_freq, num_rows);
    py::dict kwargs;
    kwargs["name"] = name;
    kwargs["children"] = children;
    kwargs["categories"] = categories;
    kwargs["nan_freq"] = nan_freq;
    kwargs["num_rows"] = num_rows;
    if (unit_meta) {
        kwargs["unit_meta"] = unit_meta;
    }
    getattr(super(cls, self), init)(**kwargs);
}

/// df[meta.name]; a frame without the column raises the frame's KeyError.
inline py::object column_of(py::handle meta, py::handle df) {
    static const Name name("name");
    return get_item(df, getattr(meta, name));
}

/// d.get(key): None for a key a stored dictionary lacks.
inline py::object get_or_none(py::handle d, const char *key) {
    static const Name get("get");
    return getattr(d, get)(py::str(key));
}

/// The meta's column read as numbers, as a new one-column frame: text that is no number becomes
/// NaN instead of failing the extraction, and the caller's frame is left as it was.
inline py::object numeric_frame(py::handle meta, py::handle df) {
    static const Name to_frame("to_frame");
    py::object numbers = to_numeric_coerce(column_of(meta, df));
    return getattr(numbers, to_frame)();
}

/// The column's values as a contiguous object array when each is exactly a str or one of the
/// missing markers None and float NaN, the content of most text columns; nullopt for any other
/// content, which callers read the general way. Only exact str is taken: equal values of
/// another type (a subclass, 1 beside 1.0) may print or parse differently. Missing cells are the
/// ones that are not str.
inline std::optional<py::array> plain_texts(py::handle column) {
    py::object dtype = getattr(column, names::k_dtype());
    if (!is_instance(dtype, imports().numpy.dtype()) ||
        text(getattr(dtype, names::k_kind())) != "O") {
        return std::nullopt;
    }
    py::array objects =
        py::array::ensure(getattr(column, names::k_to_numpy())(), py::array::c_style);
    if (!objects || objects.ndim() != 1 || objects.dtype().kind() != 'O') {
        return std::nullopt;
    }
    // An object array holds PyObject*: read with the GIL held.
    auto *cells = static_cast<PyObject *const *>(objects.data());
    for (py::ssize_t i = 0, n = objects.shape(0); i < n; ++i) {
        PyObject *o = cells[i];
        if (!PyUnicode_CheckExact(o) && o != Py_None &&
            !(PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)))) {
            return std::nullopt;
        }
    }
    return objects;
}

/// The instance attributes that take part in the equality of metas: all but the dunder names
/// and those that refer to the object itself.
inline py::dict comparable_attributes(py::handle obj) {
    static const Name dict_name("__dict__");
    py::dict out;
    py::object attrs = getattr(obj, dict_name);
    for (auto kv : py::reinterpret_borrow<py::dict>(attrs)) {
        if (PyUnicode_Check(kv.first.ptr()) &&
            PyUnicode_Tailmatch(kv.first.ptr(), py::str("__").ptr(), 0, 2, -1) == 1) {
            continue;
        }
        if (kv.second.ptr() == obj.ptr()) {
            continue;
        }
        out[kv.first] = kv.second;
    }
    return out;
}

} // namespace qn

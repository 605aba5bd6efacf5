// quillane/joined_text.hpp: "|"-joined text columns split into their part columns and joined
// back, in place and over whole columns.
//
// Text conversion is pandas' own (`astype(str)`, `isna()`), one call per column; the cutting and
// joining then runs in C++ over the object buffers, holding the GIL because the cells are
// PyObject*. Every new column is computed, and every insertion is checked, before the frame is
// touched, so a failing hook leaves the caller's frame as it was.
#pragma once

#include "quillane.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qn::joined {

/// How missing values cross the split and the join.
enum class Missing {
    /// Grouped text: every value, missing or not, is read as its text form ("nan", "<NA>");
    /// a part a row lacks is None.
    AsText,
    /// Annotations: a missing value is missing in every part, a "<NA>" part is missing, a part a
    /// row lacks is missing, and a row whose parts are all missing joins to a missing value. The
    /// missing marker is pandas' NA, which text conversion writes back as "<NA>".
    AsMarker,
    /// Company names: every value is read as its text form; a part that reads "<NA>" or "nan",
    /// or that a row lacks, is pandas' NA; the join writes text forms and is never missing.
    TextParts,
};

namespace impl {
inline py::handle numpy() {
    static PyObject *s = nullptr;
    return qn::detail::cached_import(&s, "numpy", nullptr);
}
inline py::handle pandas_na() {
    static PyObject *s = nullptr;
    return qn::detail::cached_import(&s, "pandas", "NA");
}
inline py::handle str_type() { return reinterpret_cast<PyObject *>(&PyUnicode_Type); }

QN_NAME(k_astype, "astype")
QN_NAME(k_isna, "isna")
QN_NAME(k_to_numpy, "to_numpy")
QN_NAME(k_columns, "columns")
QN_NAME(k_get_loc, "get_loc")
QN_NAME(k_insert, "insert")
QN_NAME(k_drop, "drop")

inline bool contains(py::handle container, py::handle item) {
    const int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

inline bool equal(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

inline py::object column_of(py::handle df, py::handle name) {
    PyObject *c = PyObject_GetItem(df.ptr(), name.ptr());
    if (c == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(c);
}

inline Py_ssize_t position_of(py::handle columns, py::handle name) {
    py::object loc = qn::getattr(columns, k_get_loc())(name);
    const Py_ssize_t at = PyNumber_AsSsize_t(loc.ptr(), PyExc_OverflowError);
    if (at == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return at;
}

/// pandas refuses to insert a column under a name the frame already has; say so before any
/// column has been removed.
inline void refuse_existing(py::handle columns, py::handle name) {
    if (contains(columns, name)) {
        qn::raise(PyExc_ValueError,
                  qn::text(py::str("cannot insert {}, already exists").format(name)));
    }
}

/// A new object array of n cells, each None.
inline py::array object_array(py::ssize_t n) {
    return numpy().attr("empty")(n, py::arg("dtype") = "object");
}

inline PyObject **cells(py::array &a) { return static_cast<PyObject **>(a.mutable_data()); }

/// The column's values in pandas' text form, as a contiguous one-dimensional object array;
/// with `none_as_marker` a None, which pandas counts as missing, reads "<NA>" like pandas' NA.
inline py::array texts_of(py::handle column, bool none_as_marker = false) {
    py::object texts = qn::getattr(qn::getattr(column, k_astype())(str_type()), k_to_numpy())(
        py::arg("dtype") = "object");
    py::array out = numpy().attr("ascontiguousarray")(texts, py::arg("dtype") = "object");
    if (out.ndim() != 1) {
        qn::raise(PyExc_ValueError, "Expected one column of text values.");
    }
    // astype(str) gives str cells; anything else would break the unicode calls below.
    PyObject **c = cells(out);
    if (none_as_marker) {
        py::array raw = numpy().attr("ascontiguousarray")(
            qn::getattr(column, k_to_numpy())(py::arg("dtype") = "object"),
            py::arg("dtype") = "object");
        PyObject **r = cells(raw);
        if (raw.ndim() == 1 && raw.shape(0) == out.shape(0)) {
            static PyObject *marker = PyUnicode_InternFromString("<NA>");
            for (py::ssize_t i = 0; i < out.shape(0); ++i) {
                if (r[i] == Py_None) {
                    Py_INCREF(marker);
                    Py_SETREF(c[i], marker);
                }
            }
        }
    }
    for (py::ssize_t i = 0; i < out.shape(0); ++i) {
        if (!PyUnicode_Check(c[i])) {
            PyObject *s = PyObject_Str(c[i]);
            if (s == nullptr) {
                throw py::error_already_set();
            }
            Py_SETREF(c[i], s);
        }
    }
    return out;
}

inline py::array_t<bool> missing_of(py::handle column) {
    py::object mask =
        qn::getattr(qn::getattr(column, k_isna())(), k_to_numpy())(py::arg("dtype") = "bool");
    return py::array_t<bool, py::array::c_style | py::array::forcecast>(mask);
}

/// Stores a new reference in a cell, releasing what was there.
inline void put(PyObject **cell, PyObject *value) {
    PyObject *old = *cell;
    *cell = value;
    Py_XDECREF(old);
}

inline PyObject *new_ref(PyObject *o) {
    Py_INCREF(o);
    return o;
}

inline PyObject *substring(PyObject *s, Py_ssize_t start, Py_ssize_t end) {
    if (start == 0 && end == PyUnicode_GET_LENGTH(s)) {
        return new_ref(s);
    }
    PyObject *part = PyUnicode_Substring(s, start, end);
    if (part == nullptr) {
        throw py::error_already_set();
    }
    return part;
}
} // namespace impl

/// Cuts every text at its first k - 1 "|" into k part arrays (a single part keeps the whole
/// text); a row with fewer parts is padded. `missing` (AsMarker only) marks the rows that are
/// missing as a whole.
inline std::vector<py::array> split_texts(py::array &texts, const bool *missing, size_t k,
                                          Missing mode) {
    const py::ssize_t n = texts.shape(0);
    PyObject *const *src = impl::cells(texts);
    PyObject *fill = mode == Missing::AsText ? Py_None : impl::pandas_na().ptr();
    const bool marks = mode != Missing::AsText;
    std::vector<py::array> out;
    std::vector<PyObject **> dst;
    out.reserve(k);
    for (size_t j = 0; j < k; ++j) {
        out.push_back(impl::object_array(n));
        dst.push_back(impl::cells(out.back()));
    }
    for (py::ssize_t i = 0; i < n; ++i) {
        if (missing != nullptr && missing[i]) {
            for (size_t j = 0; j < k; ++j) {
                impl::put(dst[j] + i, impl::new_ref(fill));
            }
            continue;
        }
        PyObject *s = src[i];
        const Py_ssize_t len = PyUnicode_GET_LENGTH(s);
        Py_ssize_t start = 0;
        bool done = false;
        for (size_t j = 0; j < k; ++j) {
            PyObject *part = nullptr;
            if (done) {
                part = impl::new_ref(fill);
            } else if (j + 1 == k) {
                part = impl::substring(s, start, len);
                done = true;
            } else {
                const Py_ssize_t bar = PyUnicode_FindChar(s, '|', start, len, 1);
                if (bar == -2) {
                    throw py::error_already_set();
                }
                if (bar == -1) {
                    part = impl::substring(s, start, len);
                    done = true;
                } else {
                    part = impl::substring(s, start, bar);
                    start = bar + 1;
                }
            }
            if (marks && part != fill &&
                (PyUnicode_CompareWithASCIIString(part, "<NA>") == 0 ||
                 (mode == Missing::TextParts &&
                  PyUnicode_CompareWithASCIIString(part, "nan") == 0))) {
                Py_DECREF(part);
                part = impl::new_ref(fill);
            }
            impl::put(dst[j] + i, part);
        }
    }
    return out;
}

/// Joins the part arrays row by row with "|". `missing` (AsMarker only) holds one mask per
/// part: a missing part is written "<NA>", and a row without any present part is missing.
inline py::array join_texts(std::vector<py::array> &parts,
                            const std::vector<const bool *> &missing, Missing mode) {
    const size_t k = parts.size();
    const py::ssize_t n = k == 0 ? 0 : parts[0].shape(0);
    std::vector<PyObject *const *> src;
    for (py::array &p : parts) {
        src.push_back(impl::cells(p));
    }
    py::array out = impl::object_array(n);
    PyObject **dst = impl::cells(out);
    py::str sep("|");
    py::str marker("<NA>");
    // One row list reused for every row: PyUnicode_Join keeps no reference to it.
    py::list row(k);
    for (py::ssize_t i = 0; i < n; ++i) {
        bool any_present = mode != Missing::AsMarker;
        for (size_t j = 0; j < k; ++j) {
            PyObject *p = src[j][i];
            if (mode == Missing::AsMarker) {
                if (missing[j][i]) {
                    p = marker.ptr();
                } else {
                    any_present = true;
                }
            }
            PyList_SetItem(row.ptr(), static_cast<Py_ssize_t>(j), impl::new_ref(p));
        }
        if (!any_present) {
            impl::put(dst + i, impl::new_ref(impl::pandas_na().ptr()));
            continue;
        }
        PyObject *joined = k == 1 ? impl::new_ref(PyList_GET_ITEM(row.ptr(), 0))
                                  : PyUnicode_Join(sep.ptr(), row.ptr());
        if (joined == nullptr) {
            throw py::error_already_set();
        }
        impl::put(dst + i, joined);
    }
    return out;
}

/// Replaces the joined column `name` of df, in place, by one column per entry of `parts`,
/// standing in order where the joined column stood. KeyError without a message when df has no
/// column `name`. Without parts the frame is left as it is.
inline void split_column(py::handle df, py::handle name, const std::vector<py::object> &parts,
                         Missing mode) {
    py::object columns = qn::getattr(df, impl::k_columns());
    if (!impl::contains(columns, name)) {
        PyErr_SetNone(PyExc_KeyError);
        throw py::error_already_set();
    }
    if (parts.empty()) {
        return;
    }
    for (const py::object &p : parts) {
        if (!impl::equal(p, name)) {
            impl::refuse_existing(columns, p);
        }
    }
    const Py_ssize_t at = impl::position_of(columns, name);
    py::object column = impl::column_of(df, name);
    py::array texts = impl::texts_of(column, mode == Missing::TextParts);
    py::array_t<bool> missing;
    if (mode == Missing::AsMarker) {
        missing = impl::missing_of(column);
    }
    const bool *whole = mode == Missing::AsMarker ? missing.data() : nullptr;
    std::vector<py::array> out = split_texts(texts, whole, parts.size(), mode);

    if (PyObject_DelItem(df.ptr(), name.ptr()) < 0) {
        throw py::error_already_set();
    }
    py::object insert = qn::getattr(df, impl::k_insert());
    for (size_t j = 0; j < parts.size(); ++j) {
        insert(at + static_cast<Py_ssize_t>(j), parts[j], out[j]);
    }
}

/// Replaces the part columns `parts` of df, in place, by the joined column `name`, standing
/// where the leftmost part column stood. A missing part column raises pandas' KeyError. Without
/// parts the frame is left as it is.
inline void join_columns(py::handle df, py::handle name, const std::vector<py::object> &parts,
                         Missing mode) {
    if (parts.empty()) {
        return;
    }
    py::object columns = qn::getattr(df, impl::k_columns());
    Py_ssize_t at = -1;
    bool name_is_part = false;
    for (const py::object &p : parts) {
        const Py_ssize_t pos = impl::position_of(columns, p);
        at = at < 0 ? pos : std::min(at, pos);
        name_is_part = name_is_part || impl::equal(p, name);
    }
    if (!name_is_part) {
        impl::refuse_existing(columns, name);
    }
    std::vector<py::array> texts;
    std::vector<py::array_t<bool>> masks;
    std::vector<const bool *> missing;
    for (const py::object &p : parts) {
        py::object column = impl::column_of(df, p);
        texts.push_back(impl::texts_of(column, mode == Missing::TextParts));
        if (mode == Missing::AsMarker) {
            masks.push_back(impl::missing_of(column));
            missing.push_back(masks.back().data());
        }
    }
    py::array joined = join_texts(texts, missing, mode);

    py::list drop;
    for (const py::object &p : parts) {
        drop.append(p);
    }
    qn::getattr(df, impl::k_drop())(py::arg("columns") = drop, py::arg("inplace") = true);
    qn::getattr(df, impl::k_insert())(at, name, joined);
}

} // namespace qn::joined

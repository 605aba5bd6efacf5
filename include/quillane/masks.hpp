// quillane/masks.hpp: what the column masks of quillane.privacy.masking share: their text and
// dictionary forms, the bare refusal of an inverse, whole-column writes, the replacement record
// of the hashing and format-preserving masks, and the passes that put typing errors into a
// share of a text column's rows.
#pragma once

#include "quillane.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qn::masks {
using namespace qn::names;
using namespace pybind11::literals;

inline py::handle type_of(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())); }

/// `Cls(name="col")`: the class name of the object and its column, nothing else.
inline py::str text_form(py::handle self) {
    return py::str("{}(name=\"{}\")")
        .format(getattr(type_of(self), k_dunder_name()), getattr(self, k_name()));
}

/// A field of a dictionary form: its key and the attribute that holds its value.
struct Field {
    const char *key;
    const char *attribute;
};

/// A mask's dictionary form: "__class__" (the class name, unless `with_class` is false),
/// "name", then the fields in order, each holding the attribute's current value.
inline py::dict dict_form(py::handle self, std::initializer_list<Field> fields,
                          bool with_class = true) {
    py::dict d;
    if (with_class) {
        d["__class__"] = getattr(type_of(self), k_dunder_name());
    }
    d["name"] = getattr(self, k_name());
    for (const Field &f : fields) {
        d[f.key] = self.attr(f.attribute);
    }
    return d;
}

/// {"__class__": class name, "name": column}.
inline py::dict name_form(py::handle self) { return dict_form(self, {}); }

/// cls(meta.name): a mask of the calling class, with its defaults, for the meta's column.
inline py::object from_meta(py::handle cls, py::handle meta) {
    return cls(getattr(meta, k_name()));
}

/// A mask that keeps no record of the true values raises the error bare, with no message.
[[noreturn]] inline void refuse_inverse() {
    PyErr_SetNone(imports().kit.NonInvertibleTransformError().ptr());
    throw py::error_already_set();
}

/// The members every mask defines the same way, as method bodies.
inline py::object base_fit(Defining cls, py::handle self, py::handle df) {
    return getattr(super(cls, self), k_fit())(df);
}
inline py::object fit_returning_self(Defining cls, py::handle self, py::handle df) {
    base_fit(cls, self, df);
    return py::reinterpret_borrow<py::object>(self);
}
[[noreturn]] inline py::object no_inverse(py::handle, py::handle, py::kwargs) { refuse_inverse(); }

/// d.get(key, fallback).
inline py::object get(py::handle d, const char *key, py::handle fallback = py::none()) {
    return getattr(d, k_get())(py::str(key), fallback);
}

/// df[name] = values: the whole column is replaced, in place and at its position, so pandas
/// never casts the new values into the old column's dtype.
inline void set_column(py::handle df, py::handle name, py::handle values) {
    if (PyObject_SetItem(df.ptr(), name.ptr(), values.ptr()) < 0) {
        throw py::error_already_set();
    }
}

/// float(o) for a parameter declared as a real number: anything that converts is taken.
inline double real_number(py::handle o) {
    const double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

/// A new one-dimensional object array of n cells.
inline py::array new_objects(py::ssize_t n) {
    return imports().numpy.module().attr("empty")(n, "dtype"_a = "object");
}

/// Stores a new reference in cell i of an object array made by new_objects.
inline void put(py::array &a, py::ssize_t i, PyObject *value) {
    PyObject **cell = static_cast<PyObject **>(a.mutable_data()) + i;
    PyObject *old = *cell;
    *cell = value;
    Py_XDECREF(old);
}

/// The cells of one column as objects, with pandas' missing mask beside them. For an object
/// column `values` is the frame's own buffer: it is only read, in any stride.
struct Cells {
    py::array values;
    std::vector<char> missing;
    py::ssize_t n = 0;

    PyObject *at(py::ssize_t i) const {
        const char *base = static_cast<const char *>(values.data());
        return *reinterpret_cast<PyObject *const *>(base + i * values.strides(0));
    }
    bool is_missing(py::ssize_t i) const { return missing[static_cast<size_t>(i)] != 0; }
};

/// Whether a cell is missing, for the cell types whose answer is plain (text, numbers, None,
/// pandas' NA and NaT): 0 present, 1 missing, -1 ask pandas.
inline int plain_missing(PyObject *v) {
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) {
        return 0;
    }
    if (PyFloat_CheckExact(v)) {
        return std::isnan(PyFloat_AS_DOUBLE(v)) ? 1 : 0;
    }
    if (v == Py_None || v == imports().pandas.NA().ptr() || v == imports().pandas.NaT().ptr()) {
        return 1;
    }
    return -1;
}

inline Cells cells_of(py::handle column) {
    Cells c;
    c.values = getattr(column, k_to_numpy())("dtype"_a = "object");
    // A label that names several columns gives a frame: refuse it before any cell is read.
    if (c.values.ndim() != 1) {
        raise(PyExc_ValueError, "The mask's column must be one column of the frame; got " +
                                    std::to_string(c.values.ndim()) + " dimensions.");
    }
    c.n = c.values.shape(0);
    c.missing.assign(static_cast<size_t>(c.n), 0);
    // Object cells are tested here, sparing pandas' slower pass over every object; a column of
    // another dtype, or a cell of a rarer type, is left to pandas.
    bool plain = compare(getattr(column, k_dtype()), imports().numpy.dtype()("O"), Py_EQ);
    for (py::ssize_t i = 0; plain && i < c.n; ++i) {
        const int m = plain_missing(c.at(i));
        plain = m >= 0;
        c.missing[static_cast<size_t>(i)] = static_cast<char>(m == 1);
    }
    if (!plain) {
        py::array_t<bool, py::array::c_style | py::array::forcecast> mask =
            py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
                getattr(getattr(column, k_isna())(), k_to_numpy())());
        if (!mask || mask.ndim() != 1 || mask.shape(0) != c.n) {
            raise(PyExc_ValueError, "The missing mask of the column does not match its cells.");
        }
        std::copy(mask.data(), mask.data() + c.n, c.missing.begin());
    }
    return c;
}

/// Writes an object array made from the cells of `like` as column `name` of df: a series of
/// object dtype on the index of `like`, so pandas neither infers a type nor copies the cells.
inline void set_objects(py::handle df, py::handle name, py::handle like, py::array &cells) {
    py::object series = imports().pandas.Series()(cells, "index"_a = getattr(like, k_index()),
                                                  "name"_a = name, "dtype"_a = "object",
                                                  "copy"_a = false);
    set_column(df, name, series);
}

/// Replaces column `name` of df by f(cell) of every cell of `column` (the column itself or a
/// conversion of it), computed in full before the frame is written.
template <class F>
py::object write_mapped(py::handle df, py::handle name, py::handle column, F &&f) {
    const Cells cells = cells_of(column);
    py::array out = new_objects(cells.n);
    for (py::ssize_t i = 0; i < cells.n; ++i) {
        put(out, i, f(py::handle(cells.at(i))).release().ptr());
    }
    set_objects(df, name, column, out);
    return py::reinterpret_borrow<py::object>(df);
}

// ------------------------------------------------------------------ replacement record

/// The stored replacement of `value` in `mapping` (borrowed), or nullptr when none is recorded.
/// A stored value must be text or None.
inline PyObject *recorded(py::handle mapping, PyObject *value) {
    PyObject *stored = PyDict_GetItemWithError(mapping.ptr(), value);
    if (stored == nullptr) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return nullptr;
    }
    if (stored != Py_None && !PyUnicode_Check(stored)) {
        raise(PyExc_TypeError, "Expected unicode, got " + type_name(stored));
    }
    return stored;
}

/// The record of a hashing or format-preserving mask: `mask.mapping`, which must be a dict.
inline py::dict record_of(py::handle self) {
    static const Name mapping("mapping");
    py::object m = getattr(self, mapping);
    require_exact(m, &PyDict_Type, "mapping");
    return py::reinterpret_borrow<py::dict>(m);
}

/// The replacement of one value: the recorded one, else make(value) (a new reference), which
/// is recorded under the value before it is returned.
template <class Make>
PyObject *replacement(py::handle mapping, PyObject *value, Make &&make) {
    if (PyObject *stored = recorded(mapping, value)) {
        Py_INCREF(stored);
        return stored;
    }
    PyObject *made = make(value);
    if (PyDict_SetItem(mapping.ptr(), value, made) < 0) {
        Py_DECREF(made);
        throw py::error_already_set();
    }
    return made;
}

/// The column's present cells replaced through the record, in one pass; missing cells keep
/// their value. `check(value)` sees every present cell first; only values met for the first
/// time reach `make`. The result is a new object array, so a failure part-way leaves the frame
/// as it was (while the values recorded before it stay recorded).
template <class Make, class Check>
py::array replaced_cells(py::handle column, py::handle mapping, Make &&make, Check &&check) {
    const Cells c = cells_of(column);
    py::array out = new_objects(c.n);
    for (py::ssize_t i = 0; i < c.n; ++i) {
        PyObject *v = c.at(i);
        if (c.is_missing(i)) {
            Py_INCREF(v);
            put(out, i, v);
        } else {
            check(v);
            put(out, i, replacement(mapping, v, make));
        }
    }
    return out;
}

/// The distinct values of the column in pandas' string dtype, in order of first appearance
/// (pandas' NA among them), and the converted column itself.
inline std::pair<py::object, py::list> distinct_texts(py::handle column) {
    py::object texts = getattr(column, k_astype())(imports().pandas.StringDtype()());
    return {texts, new_list(getattr(texts, k_unique())())};
}

/// The inverse through the record: reversed (for a replacement recorded twice, the value
/// recorded last wins), every present cell looked up, a cell that no entry produced missing.
/// pandas then infers the column's dtype as its own map does.
inline py::object restored_column(py::handle column, py::handle mapping) {
    py::dict reverse;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
        if (PyDict_SetItem(reverse.ptr(), value, key) < 0) {
            throw py::error_already_set();
        }
    }
    const Cells c = cells_of(column);
    py::array out = new_objects(c.n);
    py::handle nan = imports().numpy.nan();
    for (py::ssize_t i = 0; i < c.n; ++i) {
        PyObject *v = c.at(i);
        PyObject *r = v;
        if (!c.is_missing(i)) {
            r = PyDict_GetItemWithError(reverse.ptr(), v);
            if (r == nullptr) {
                if (PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                r = nan.ptr();
            }
        }
        Py_INCREF(r);
        put(out, i, r);
    }
    py::object series = imports().pandas.Series()(out, "index"_a = getattr(column, k_index()),
                                                  "name"_a = getattr(column, k_name()));
    static const Name infer_objects("infer_objects");
    return getattr(series, infer_objects)();
}

/// transform of a record mask: the column replaced through the record and written once.
template <class Make, class Check>
py::object replace_column(py::handle self, py::handle df, Make &&make, Check &&check) {
    py::object name = getattr(self, k_name());
    py::object column = get_item(df, name);
    py::array out = replaced_cells(column, record_of(self), make, check);
    set_objects(df, name, column, out);
    return py::reinterpret_borrow<py::object>(df);
}

/// inverse_transform of a record mask.
inline py::object restore_column(py::handle self, py::handle df, py::kwargs) {
    py::object name = getattr(self, k_name());
    set_column(df, name, restored_column(get_item(df, name), record_of(self)));
    return py::reinterpret_borrow<py::object>(df);
}

/// fit of a record mask: a replacement recorded for every distinct value of the column in
/// pandas' string dtype (its missing marker only when `with_missing`), then the base's fit with
/// the converted column.
template <class Make>
py::object record_distinct(Defining cls, py::handle self, py::handle df, Make &&make,
                           bool with_missing) {
    auto [texts, distinct] = distinct_texts(get_item(df, getattr(self, k_name())));
    py::dict mapping = record_of(self);
    py::handle missing = imports().pandas.NA();
    for (py::handle v : distinct) {
        if (with_missing || !v.is(missing)) {
            Py_DECREF(replacement(mapping, v.ptr(), make));
        }
    }
    return getattr(super(cls, self), k_fit())(texts);
}

// ------------------------------------------------------------------ typing errors

/// A value that no operation changes (the empty text, a lone space) is given up after this
/// many attempts and kept as it was.
constexpr int k_max_attempts = 100;

/// The state of the two typing-error masks: the share of rows (a real number, converted), the
/// seed (exactly an int or None) and a NumPy generator seeded with it. The base gets the name
/// first, positionally.
inline void init_error_mask(Defining cls, py::handle self, py::handle name, py::handle rate,
                            const std::optional<Exact<py::int_>> &seed, const Name &rate_attr) {
    static const Name seed_attr("_seed");
    static const Name rng_attr("_random_number_generator");
    const double share = real_number(rate);
    py::object s = seed ? py::object(*seed) : py::object(py::none());
    getattr(super(cls, self), k_dunder_init())(name);
    setattr(self, rate_attr, py::float_(share));
    setattr(self, seed_attr, s);
    setattr(self, rng_attr, imports().numpy.default_rng()(s));
}

/// One error object of the typo package for `value` (with the mask's seed), asked for the
/// operation `op(current, choice)` names (`choice` draws with the mask's generator) until the
/// text changes or the attempts run out; then `unchanged` is set and the value comes back as it
/// was. The package reseeds the process-wide `random` in every error object: its state is put
/// back after each value, so other users of that generator never see the reseeding.
template <class Op>
py::object with_errer(py::handle self, py::handle value, Op &&op, bool &unchanged) {
    static const Name seed_attr("_seed");
    static const Name rng_attr("_random_number_generator");
    static const Name choice_name("choice");
    static const Name result("result");
    py::object choice = getattr(getattr(self, rng_attr), choice_name);
    py::object state = imports().std.random_getstate()();
    py::object current = py::reinterpret_borrow<py::object>(value);
    try {
        py::object errer = imports().lib.StrErrer()(value, getattr(self, seed_attr));
        unchanged = true;
        for (int attempt = 0; attempt < k_max_attempts; ++attempt) {
            current = getattr(py::getattr(errer, op(current, choice))(), result);
            if (!compare(current, value, Py_EQ)) {
                unchanged = false;
                break;
            }
        }
    } catch (py::error_already_set &) {
        imports().std.random_setstate()(state);
        throw;
    }
    imports().std.random_setstate()(state);
    return current;
}

/// The warning of a pass that had to keep some drawn values as they were.
inline void warn_unchanged(const char *logger, py::handle name, py::ssize_t unchanged) {
    static const Name warning("warning");
    getattr(imports().std.getLogger()(logger), warning)(
        std::to_string(unchanged) + " value(s) drawn in column '" + text(name) +
        "' stayed unchanged: no operation changes them (empty or blank text).");
}

/// A typing-error mask's method for one text: the changed text, with the warning when it had
/// to be kept.
template <class Op>
py::object one_value(py::handle self, const Exact<py::str> &value, const char *logger, Op &&op) {
    bool unchanged = false;
    py::object out = with_errer(self, value, op, unchanged);
    if (unchanged) {
        warn_unchanged(logger, getattr(self, k_name()), 1);
    }
    return out;
}

/// Puts one error into int(rows * rate) rows of the mask's text column (the rate read from
/// `rate_attr`), drawn without replacement by the mask's generator, each drawn value through
/// with_errer with `op`. Every value must be exactly text, checked before anything is drawn; the
/// drawn rows are written back by label once all are done, and one warning counts the values
/// that had to be kept.
template <class Op>
py::object change_share(py::handle self, py::handle df, const Name &rate_attr, const char *logger,
                        Op &&op) {
    static const Name rng_attr("_random_number_generator");
    static const Name choice("choice");
    const double rate = real_number(getattr(self, rate_attr));
    py::object name = getattr(self, k_name());
    py::object column = get_item(df, name);
    const Cells c = cells_of(column);
    for (py::ssize_t i = 0; i < c.n; ++i) {
        if (!Py_IS_TYPE(c.at(i), &PyUnicode_Type)) {
            raise(PyExc_ValueError,
                  text(name) + " must be a string column, it contains non-string values.");
        }
    }
    // int() of the float product: truncated toward zero, as the draw needs a count.
    py::object count = steal(PyNumber_Long(py::float_(double(length(df)) * rate).ptr()));
    py::object labels = getattr(getattr(self, rng_attr), choice)(
        getattr(column, k_index()), "size"_a = count, "replace"_a = false);
    if (length(labels) == 0) {
        return py::reinterpret_borrow<py::object>(df);
    }
    py::object at = py::make_tuple(labels, name);
    py::object loc = getattr(df, k_loc());
    const Cells drawn = cells_of(get_item(loc, at));
    py::list out;
    py::ssize_t unchanged = 0;
    for (py::ssize_t i = 0; i < drawn.n; ++i) {
        bool kept = false;
        out.append(with_errer(self, py::handle(drawn.at(i)), op, kept));
        unchanged += kept ? 1 : 0;
    }
    if (PyObject_SetItem(loc.ptr(), at.ptr(), out.ptr()) < 0) {
        throw py::error_already_set();
    }
    if (unchanged > 0) {
        warn_unchanged(logger, name, unchanged);
    }
    return py::reinterpret_borrow<py::object>(df);
}

} // namespace qn::masks

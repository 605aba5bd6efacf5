// quillane.metadata.value.ordinal: OrderedString, the meta of text columns whose order the data
// declares (ordered pandas categoricals).
#include <quillane/metadata.hpp>

#include <string>

namespace {
// update_meta finds the merge on the instance through this name, so a subclass override takes part
// in folding batches. The string has to match the name registered for the method below.
QN_NAME(k_merge, "merge_ordered_categories")

py::object slice(py::handle seq, Py_ssize_t start, Py_ssize_t stop) {
    // Returns a new reference, or null with a Python error set. The steal below takes over that
    // reference; borrowing it instead would leak the slice.
    PyObject *s = PySequence_GetSlice(seq.ptr(), start, stop);
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(s);
}

void extend(py::list &out, py::handle items) {
    for (py::handle x : items) {
        out.append(x);
    }
}

Py_ssize_t as_ssize(py::handle o) {
    // Passing OverflowError makes an integer too large for Py_ssize_t raise; with null there it
    // would be clipped silently.
    const Py_ssize_t v = PyNumber_AsSsize_t(o.ptr(), PyExc_OverflowError);
    // -1 is both a legal value and the error marker, so only the pending Python error tells them
    // apart.
    if (v == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

// The declared categories of the column when its dtype is an ordered categorical (`strict`: the
// flag is True itself, not merely true); nullopt otherwise.
std::optional<py::list> declared_order(py::handle self, py::handle df, bool strict) {
    py::object column = qn::column_of(self, df);
    py::object dtype = qn::getattr(column, k_dtype());
    // The answer has three states: 1 for yes, 0 for no, and -1 when the check itself raised, which
    // must not be read as yes.
    const int is_categorical =
        PyObject_IsInstance(dtype.ptr(), qn::imports().pandas.CategoricalDtype().ptr());
    if (is_categorical < 0) {
        throw py::error_already_set();
    }
    if (is_categorical == 0) {
        return std::nullopt;
    }
    py::object ordered = qn::getattr(dtype, k_ordered());
    // Strict mode compares identity with the True singleton, so a merely truthy flag such as 1
    // counts as ordered only in the loose mode. extract uses the loose mode, update_meta the
    // strict one.
    if (strict ? ordered.ptr() != Py_True : !qn::truthy(ordered)) {
        return std::nullopt;
    }
    return qn::new_list(qn::getattr(dtype, k_categories()));
}
} // namespace

PYBIND11_MODULE(ordinal, m) {
    m.attr("pd") = py::module_::import("pandas");
    py::object Ordinal = py::module_::import("quillane.metadata.base").attr("Ordinal");
    m.attr("Ordinal") = Ordinal;
    m.attr("ExtractionError") = qn::imports().kit.ExtractionError();
    qn::imports().pandas.CategoricalDtype();
    // A handle owns no reference, which is enough here because the built-in str type lives as long
    // as the interpreter.
    py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));

    py::dict annotations;
    annotations["dtype"] = str_type;
    qn::ClassBuilder(m, "OrderedString", py::make_tuple(Ordinal[str_type]))
        .doc("Describe a text column whose categories have an order that the data declares, as\n"
             "an ordered pandas categorical does: the position of a category is its rank.")
        .attr("__annotations__", annotations)
        .attr("dtype", py::str("object"))
        .def("__init__",
             {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
              "categories: Optional[Sequence[str]]"_p = py::none(),
              "nan_freq: Optional[float]"_p = py::none(),
              "num_rows: Optional[int]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object name, py::object children,
                py::object categories, py::object nan_freq, py::object num_rows) {
                 // These checks run before the base initializer, so a wrong type raises before any
                 // base state is set up. children and categories are passed on without a check
                 // here.
                 qn::require_exact(name, &PyUnicode_Type, "name");
                 qn::require_exact(nan_freq, &PyFloat_Type, "nan_freq", true);
                 qn::require_exact(num_rows, &PyLong_Type, "num_rows", true);
                 qn::getattr(qn::super(cls, self), k_dunder_init())(
                     "name"_a = name, "children"_a = children, "categories"_a = categories,
                     "nan_freq"_a = nan_freq, "num_rows"_a = num_rows);
             })
        .def(
            "extract", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) {
                // Categories that are already known win: the dtype of df is then not consulted
                // here, and a plain text column is accepted.
                if (qn::getattr(self, k_categories_attr()).is_none()) {
                    std::optional<py::list> order = declared_order(self, df, false);
                    if (!order) {
                        // The exception is set as a bare class with no message. It has to be set
                        // before the throw, since error_already_set picks up the pending Python
                        // error.
                        PyErr_SetNone(qn::imports().kit.ExtractionError().ptr());
                        throw py::error_already_set();
                    }
                    qn::setattr(self, k_categories(), *order);
                }
                // The base extraction runs once the categories are in place. If it raises, nothing
                // here takes the new categories back.
                qn::getattr(qn::super(cls, self), k_extract())("df"_a = df);
                return qn::self_ref(self);
            },
            qn::doc("Describe the column; without known categories it must be an ordered\n"
                    "categorical, whose declared categories become the order."))
        .def(
            "merge_ordered_categories", {"self", "ordered_cats1", "ordered_cats2", "-> list"},
            [](py::handle, py::object cats1, py::object cats2) -> py::object {
                // With one side empty, the other argument itself is returned, not a copy, so
                // changing the result would change that input.
                if (qn::length(cats1) == 0) {
                    return cats2;
                }
                if (qn::length(cats2) == 0) {
                    return cats1;
                }
                // start marks the first item of cats2 not yet consumed. For cats1 [a, c, d] and
                // cats2 [b, c, e], a is appended; c is found at 1, so b is copied, start becomes 2
                // and c is appended; d follows, and the tail adds e, giving [a, b, c, d, e].
                py::list merged;
                Py_ssize_t start = 0;
                py::object index = cats2.attr(k_index());
                for (py::handle cat : cats1) {
                    const int found = PySequence_Contains(cats2.ptr(), cat.ptr());
                    if (found < 0) {
                        throw py::error_already_set();
                    }
                    if (found == 1) {
                        const Py_ssize_t end = as_ssize(index(cat));
                        if (end > start) {
                            extend(merged, slice(cats2, start, end));
                        }
                        // Stepping past the anchor keeps the next slice from copying it again; the
                        // append below adds it from cats1.
                        start = end + 1;
                    }
                    merged.append(cat);
                }
                // Sequence slicing clips the huge stop to the length, and a start at the end gives
                // an empty slice, so no bounds check is needed.
                extend(merged, slice(cats2, start, PY_SSIZE_T_MAX));
                return std::move(merged);
            },
            qn::doc("Merge two category orders: the categories they share are anchors, and\n"
                    "before each anchor the first order's items come before the second's."))
        .def(
            "update_meta", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) {
                std::optional<py::list> order = declared_order(self, df, true);
                // A batch without a strictly ordered categorical contributes an empty list, for
                // which the merge above hands back the current categories unchanged.
                py::object batch = order ? py::object(*order) : py::object(py::list());
                py::object current = qn::getattr(self, k_categories());
                // The batch goes first, so between shared anchors its new categories rank ahead of
                // those already known. With batch [a, c] and current [b, c], the result is [a, b,
                // c].
                qn::setattr(self, k_categories(), qn::getattr(self, k_merge())(batch, current));
                qn::getattr(qn::super(cls, self), k_update_meta())("df"_a = df);
                return qn::self_ref(self);
            },
            qn::doc("Fold a batch in: the declared order of an ordered categorical batch is\n"
                    "merged into the known order."))
        .def("to_dict", {"self", "-> dict"},
             [](qn::Defining cls, py::handle self) {
                 return qn::getattr(qn::super(cls, self), k_to_dict())();
             })
        .def(
            "less_than", {"self", "x: str", "y: str", "-> bool"},
            [](py::handle self, qn::Exact<py::str> x, qn::Exact<py::str> y) {
                py::object categories = qn::getattr(self, k_categories());
                py::object index = categories.attr(k_index());
                // Rank is the position in the categories: with [low, mid, high], low against high
                // compares 0 < 2 and gives true, while equal strings give false. On a list, index
                // raises ValueError for a string that is not a category, so an unknown value has
                // no rank.
                return as_ssize(index(x)) < as_ssize(index(y));
            },
            qn::doc("Whether x ranks before y in the categories."))
        .finish();
}

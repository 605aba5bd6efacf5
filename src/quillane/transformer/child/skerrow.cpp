// quillane.transformer.child.skerrow: DropColumnTransformer, which drops a column for good, and
// DropConstantColumnTransformer, which drops a constant column and writes it back afterwards.
#include <quillane/quillane.hpp>

#include <string>

namespace {
// Defines two Python classes over one shared transform, which removes the column and keeps nothing
// of it. The droppable-for-good class refuses the way back; the other rebuilds the column from
// `_constant_value` alone. That attribute comes from the constructor, from the categories of a
// meta, or from the first fit that finds it None. None therefore means "not known yet", while NaN
// is a real setting for a column without values. Transform does not check for a fit, and the
// inverse asks for one only while the constant is still None.
QN_NAME(k_constant_value, "_constant_value")
QN_NAME(k_value_counts, "value_counts")
QN_NAME(k_is_fitted, "is_fitted")

PyObject *g_drop_constant = nullptr; // the class itself, for from_meta

// Py_TYPE gives a borrowed reference, so the handle owns nothing and is good only while the type
// lives, which the object itself ensures.
py::handle type_of(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())); }

// PyObject_Repr returns a new reference, which steal takes over so that it is released here. For
// the constant transformer this runs the `__repr__` defined below, so error texts show its name
// and constant.
std::string repr_text(py::handle o) {
    return qn::text(qn::steal(PyObject_Repr(o.ptr())));
}

// Without `inplace`, pandas builds a new frame, which is why the caller's frame keeps its column.
py::object drop_column(py::handle self, py::handle df) {
    return qn::getattr(df, k_drop())(qn::getattr(self, k_name()), "axis"_a = 1,
                                     "errors"_a = "ignore");
}

py::object fit_constant(qn::Defining cls, py::handle self, py::handle df) {
    // A constant already set is kept and the column is not looked at, so a second fit on other
    // data does not replace what the first one learnt.
    if (qn::getattr(self, k_constant_value()).is_none()) {
        py::object column = qn::get_item(df, qn::getattr(self, k_name()));
        // The Series method counts as the deprecated module-level pandas.value_counts does.
        py::object counts = qn::getattr(column, k_value_counts())();
        // Missing values are not counted by default: [5, 5, NaN] gives one entry and passes, [5,
        // 6] gives two and fails, and an entirely missing column gives none and fails as well.
        if (qn::length(counts) != 1) {
            // Raises the exception class without a message; error_already_set then picks up the
            // Python error just set, so the two statements must stay in this order.
            PyErr_SetNone(qn::imports().kit.FittingError().ptr());
            throw py::error_already_set();
        }
        // In the result of value_counts the distinct values are the index and the counts are the
        // data, so the constant is index[0].
        qn::setattr(self, k_constant_value(), qn::getattr(counts, k_index())[py::int_(0)]);
    }
    return qn::getattr(qn::super(cls, self), k_fit())(df);
}

py::object restore_constant(py::handle self, py::handle df) {
    py::object constant = qn::getattr(self, k_constant_value());
    // A constant given up front can be written back without any fit. NaN is not None, so it passes
    // here too.
    if (constant.is_none() && !qn::truthy(qn::getattr(self, k_is_fitted())())) {
        qn::raise(qn::imports().kit.TransformerNotFitError(),
                  repr_text(self) + " has not been fit.");
    }
    // Assigning a scalar fills every row. If the column was dropped, pandas appends it as the last
    // one, so its former position is not restored.
    if (PyObject_SetItem(df.ptr(), qn::getattr(self, k_name()).ptr(), constant.ptr()) < 0) {
        throw py::error_already_set();
    }
    return qn::self_ref(df);
}

py::object from_meta(py::object meta) {
    py::object categories = qn::getattr(meta, k_categories());
    const py::ssize_t n = qn::length(categories);
    py::object constant = py::none(); // several values: left for fit to learn
    if (n == 1) {
        constant = categories[py::int_(0)];
    } else if (n == 0) {
        // NaN rather than None, because None would send fit to count the values, and an empty
        // count raises FittingError.
        constant = qn::imports().numpy.module().attr("nan"); // an entirely missing column
    }
    // Builds the class held in the global, not the `cls` of the call, so a subclass calling
    // from_meta gets a plain DropConstantColumnTransformer. The pointer is null until the module's
    // last statement has run.
    return py::handle(g_drop_constant)("name"_a = qn::getattr(meta, k_name()),
                                       "constant_value"_a = constant);
}
} // namespace

// The lookups at the top run during import, so an exception from one of them makes the import
// itself fail.
PYBIND11_MODULE(skerrow, m) {
    qn::imports().numpy.module();
    qn::imports().kit.TransformerNotFitError();
    qn::imports().kit.NonInvertibleTransformError();
    qn::imports().kit.FittingError();
    py::object Transformer = py::module_::import("quillane.transformer.base").attr("Transformer");

    qn::ClassBuilder(m, "DropColumnTransformer", py::make_tuple(Transformer))
        .doc("Drop one column before learning, for good: there is no way back.\n\n"
             "Parameters\n----------\nname : str\n    The column to drop.\n")
        .def("__init__", {"self", "name: str"},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
             })
        .def(
            "fit", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) {
                return qn::getattr(qn::super(cls, self), k_fit())(df);
            },
            qn::doc("Nothing to learn; marks the transformer fitted and returns it.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs) { return drop_column(self, df); },
            qn::doc("A new frame without the column (a frame without it is returned as an "
                    "equal copy); `df` is not changed. Keyword arguments are ignored.\n"))
        .def(
            "inverse_transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"),
                                  "-> pd.DataFrame"},
            [](py::handle self, py::object, py::kwargs) -> py::object {
                // The body has no return statement, so the lambda spells out py::object; the type
                // deduced would otherwise be void.
                qn::raise(qn::imports().kit.NonInvertibleTransformError(),
                          repr_text(self) + " is not invertible.");
            },
            qn::doc("Always raises NonInvertibleTransformError: a dropped column cannot be "
                    "restored.\n"))
        .def_property(
            "out_columns", [](py::handle) { return py::list(); }, nullptr,
            "No output columns: a new empty list.")
        .finish();

    py::object DropConstant =
        qn::ClassBuilder(m, "DropConstantColumnTransformer", py::make_tuple(Transformer))
            .doc("Drop a constant column before learning and write the constant back after.\n\n"
                 "The constant is given (directly or through `from_meta`) or learnt by `fit`; "
                 "NaN stands for a column without any value.\n\n"
                 "Parameters\n----------\nname : str\n    The column.\n"
                 "constant_value : object, optional\n"
                 "    The value to restore; None leaves it for `fit` to learn.\n")
            .def("__init__", {"self", "name: str", "constant_value: Any"_p = py::none()},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                    py::object constant_value) {
                     qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                     // Stored unchecked. As None marks an unknown constant, None itself cannot be
                     // asked for as the value to restore.
                     qn::setattr(self, k_constant_value(), constant_value);
                 })
            .def(
                "fit", {"self", "df: pd.DataFrame"},
                [](qn::Defining cls, py::handle self, py::object df) {
                    return fit_constant(cls, self, df);
                },
                qn::doc("Learn the constant when none is settled: the column must hold exactly "
                        "one distinct non-missing value, else FittingError.\n\n"
                        "Returns\n-------\nDropConstantColumnTransformer\n"
                        "    The transformer itself.\n"))
            .def(
                "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
                [](py::handle self, py::object df, py::kwargs) { return drop_column(self, df); },
                qn::doc("A new frame without the column; `df` is not changed. Keyword "
                        "arguments are ignored.\n"))
            .def(
                "inverse_transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"),
                                      "-> pd.DataFrame"},
                [](py::handle self, py::object df, py::kwargs) {
                    return restore_constant(self, df);
                },
                qn::doc("Write the constant into every row of the column of `df` and return "
                        "the same frame. Keyword arguments are ignored.\n"))
            .def_classmethod(
                "from_meta", {"cls", "meta: Nominal", "-> DropConstantColumnTransformer"},
                [](py::handle, py::object meta) { return from_meta(std::move(meta)); },
                qn::doc("A DropConstantColumnTransformer for the (Nominal) meta's column: its "
                        "single category as the constant, NaN for no category, and none (left "
                        "for `fit`) for several.\n"))
            .def_property(
                "out_columns", [](py::handle) { return py::list(); }, nullptr,
                "No output columns: a new empty list.")
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) {
                     // The type name is read from the object, so a subclass shows its own. The
                     // column name stands without quotes, as in (name=a, constant_value=5).
                     return py::str(qn::text(qn::getattr(type_of(self), k_dunder_name())) +
                                    "(name=" + qn::text(qn::getattr(self, k_name())) +
                                    ", constant_value=" +
                                    qn::text(qn::getattr(self, k_constant_value())) + ")");
                 })
            .finish();
    // release gives up ownership without lowering the reference count, so the global keeps a
    // reference for the life of the process and from_meta can use the class at any later time.
    g_drop_constant = DropConstant.release().ptr();
}

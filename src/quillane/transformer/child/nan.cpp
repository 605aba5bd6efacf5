// quillane.transformer.child.nan: NanTransformer, which carries the missing values of one column
// through learning as an indicator column named after it with "_nan" appended (1 present,
// 2 missing).
#include <quillane/quillane.hpp>

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {
QN_NAME(k_replace, "replace")
QN_NAME(k_indicator_attr, "_indicator")

PyObject *g_float32 = nullptr;
PyObject *g_float64 = nullptr;

py::handle type_of(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())); }

void set_item(py::handle o, py::handle key, py::handle value) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// The transformer factory names the indicator otherwise when the table has a column
// "<name>_nan" of its own.
py::str indicator_name(py::handle self) {
    py::object chosen = py::getattr(self, k_indicator_attr(), py::none());
    if (!chosen.is_none()) {
        qn::require_exact(chosen, &PyUnicode_Type, "_indicator");
        return py::reinterpret_borrow<py::str>(chosen);
    }
    return py::str(qn::binary(PyNumber_Add, qn::getattr(self, k_name()), py::str("_nan")));
}

// Pure C++: infinities become NaN in place, and the indicator is 1 for a present value, 2 for a
// missing one.
template <class T> void mark_missing(T *x, std::int64_t *indicator, py::ssize_t n) {
    for (py::ssize_t i = 0; i < n; ++i) {
        if (std::isinf(x[i])) {
            x[i] = std::numeric_limits<T>::quiet_NaN();
        }
        indicator[i] = std::isnan(x[i]) ? 2 : 1;
    }
}

template <class T> void transform_floats(py::handle df, py::handle column, py::handle name,
                                         py::handle indicator_column) {
    // A private copy: the frame's own buffer may be shared with other frames.
    py::array_t<T> values = py::array_t<T>::ensure(
        qn::getattr(column, k_to_numpy())("dtype"_a = py::dtype::of<T>(), "copy"_a = true));
    if (!values) {
        throw py::error_already_set();
    }
    const py::ssize_t n = values.size();
    py::array_t<std::int64_t> indicator(n);
    T *x = values.mutable_data();
    std::int64_t *ind = indicator.mutable_data();
    {
        py::gil_scoped_release nogil;
        mark_missing(x, ind, n);
    }
    set_item(df, name, values);
    set_item(df, indicator_column, indicator);
}

py::object transform(py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    py::object column = qn::get_item(df, name);
    py::str indicator_column = indicator_name(self);
    py::object dtype = qn::getattr(column, k_dtype());
    // Plain NumPy float columns take one C++ pass; everything else (objects, nullable and
    // extension dtypes) goes through pandas.
    if (py::isinstance<py::dtype>(dtype) && qn::compare(dtype, py::handle(g_float64), Py_EQ)) {
        transform_floats<double>(df, column, name, indicator_column);
        return qn::self_ref(df);
    }
    if (py::isinstance<py::dtype>(dtype) && qn::compare(dtype, py::handle(g_float32), Py_EQ)) {
        transform_floats<float>(df, column, name, indicator_column);
        return qn::self_ref(df);
    }
    py::object missing = qn::compare(dtype, py::str("float32"), Py_EQ)
                             ? qn::imports().numpy.module().attr("float32")(py::none())
                             : py::object(qn::imports().numpy.module().attr("nan"));
    py::list infinities;
    infinities.append(qn::imports().numpy.module().attr("inf"));
    infinities.append(
        qn::steal(PyNumber_Negative(qn::imports().numpy.module().attr("inf").ptr())));
    py::object cleaned = qn::getattr(column, k_replace())(infinities, missing);
    set_item(df, name, cleaned);
    py::object indicator = qn::binary(
        PyNumber_Add, qn::getattr(qn::getattr(cleaned, k_isna())(), k_astype())("int64"),
        py::int_(1));
    set_item(df, indicator_column, indicator);
    return qn::self_ref(df);
}

py::object inverse_transform(py::handle self, py::handle df, py::handle produce_nans) {
    py::str indicator_column = indicator_name(self);
    py::object indicator = qn::get_item(df, indicator_column);
    // Anything but exactly 1 (0, 3, 1.5, a missing indicator) marks the value for blanking.
    py::handle bool_type(reinterpret_cast<PyObject *>(&PyBool_Type));
    py::object blank =
        qn::getattr(qn::binary(PyNumber_Subtract, indicator, py::int_(1)), k_astype())(bool_type);
    if (qn::truthy(produce_nans)) {
        py::object name = qn::getattr(self, k_name());
        py::object keep = qn::steal(PyNumber_Invert(blank.ptr()));
        set_item(df, name,
                 qn::getattr(qn::get_item(df, name),
                             k_where())(keep, qn::imports().numpy.module().attr("nan")));
    }
    py::list dropped;
    dropped.append(indicator_column);
    qn::getattr(df, k_drop())("columns"_a = dropped, "inplace"_a = true);
    return qn::self_ref(df);
}

constexpr const char k_doc[] =
    "Carry the missing values of one column as an indicator column.\n\n"
    "`transform` turns infinite values into missing ones and writes the int64 column\n"
    "`name + \"_nan\"`: 1 where the value is present, 2 where it is missing. `inverse_transform`\n"
    "blanks the values whose indicator is not 1 and removes the indicator. The transformer\n"
    "factory appends underscores to the indicator's name when the table has a column of that\n"
    "name.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column.\n";
} // namespace

PYBIND11_MODULE(nan, m) {
    qn::imports().numpy.module();
    g_float32 = qn::imports().numpy.module().attr("dtype")("float32").release().ptr();
    g_float64 = qn::imports().numpy.module().attr("dtype")("float64").release().ptr();
    py::object Transformer = py::module_::import("quillane.transformer.base").attr("Transformer");

    qn::ClassBuilder(m, "NanTransformer", py::make_tuple(Transformer))
        .doc(k_doc)
        .def("__init__", {"self", "name: str"},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())(name);
             })
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 return py::str("{}(name=\"{}\")")
                     .format(qn::getattr(type_of(self), k_dunder_name()),
                             qn::getattr(self, k_name()));
             })
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs) { return transform(self, df); },
            qn::doc("Turn infinities into missing values and write the indicator column.\n\n"
                    "Changes `df` in place and returns it; keyword arguments are ignored.\n"))
        .def(
            "inverse_transform", {"self", "df: pd.DataFrame", "produce_nans: bool"_p = true,
                                  qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::object produce_nans, py::kwargs) {
                return inverse_transform(self, df, produce_nans);
            },
            qn::doc("Blank the values the indicator marks as missing (when `produce_nans`) and "
                    "remove the indicator.\n\n"
                    "Changes `df` in place and returns it; other keyword arguments are "
                    "ignored.\n"))
        .def_property(
            "out_columns",
            [](py::handle self) {
                py::list out;
                out.append(qn::getattr(self, k_name()));
                out.append(indicator_name(self));
                return out;
            },
            nullptr, "The column and its indicator, in a new list.")
        .def_classmethod(
            "from_meta", {"cls", "meta: Nominal"},
            [](py::handle cls, py::object meta) { return cls(qn::getattr(meta, k_name())); },
            qn::doc("A transformer for the column that the (Nominal) value meta describes.\n"))
        .finish();
}

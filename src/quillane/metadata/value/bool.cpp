// quillane.metadata.value.bool: Bool and IntegerBool, the metas of two-valued columns.
#include <quillane/metadata.hpp>

// Both classes below get their behaviour from the base module's generics, Ordinal and Ring.
// Importing that module first is required, since the generics are subscripted while the classes
// are being built.
PYBIND11_MODULE(bool, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ numpy = py::module_::import("numpy");
    py::module_ pandas = py::module_::import("pandas");
    py::module_ brisvel = py::module_::import("quillane.metadata.base.brisvel");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("Sequence") = typing.attr("Sequence");
    m.attr("np") = numpy;
    m.attr("pd") = pandas;
    py::object Ordinal = brisvel.attr("Ordinal");
    py::object Ring = brisvel.attr("Ring");
    m.attr("Ordinal") = Ordinal;
    m.attr("Ring") = Ring;
    m.attr("ValueMeta") = brisvel.attr("ValueMeta");

    // Bool sets just the value type, the dtype and the constructor. It takes extract and
    // update_meta from its base, so its column is not passed through qn::numeric_frame here as
    // IntegerBool's is.
    qn::ClassBuilder(m, "Bool", py::make_tuple(Ordinal[numpy.attr("bool_")]))
        .attr("dtype", py::str("bool"))
        .def("__init__",
             {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
              "categories: Optional[Sequence[np.bool_]]"_p = py::none(),
              "nan_freq: Optional[float]"_p = py::none(),
              "num_rows: Optional[int]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object name, py::object children,
                py::object categories, py::object nan_freq, py::object num_rows) {
                 qn::forward_column_meta_init(cls, self, name, children, categories, nan_freq, num_rows);
             })
        .finish();

    // Built on Ring with int64 values, so the two values of the column are handled as numbers and
    // not as numpy booleans.
    qn::ClassBuilder(m, "IntegerBool", py::make_tuple(Ring[numpy.attr("int64")]))
        .attr("dtype", py::str("int64"))
        .attr("_precision", numpy.attr("int64")(1))
        .def("__init__",
             {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
              "categories: Optional[Sequence[np.int64]]"_p = py::none(),
              "nan_freq: Optional[float]"_p = py::none(), "num_rows: Optional[int]"_p = py::none(),
              "unit_meta: Optional[IntegerBool]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object name, py::object children,
                py::object categories, py::object nan_freq, py::object num_rows,
                py::object unit_meta) {
                 // unit_meta is the one argument Bool's constructor lacks; it is passed on last,
                 // after the arguments the two classes share.
                 qn::forward_column_meta_init(cls, self, name, children, categories, nan_freq, num_rows, unit_meta);
             })
        .def(
            "extract", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) {
                // The base sees the converted frame and not df itself. In a column holding 1, 0
                // and "x", the "x" reaches it as a missing value, so it does not become a
                // category.
                qn::getattr(qn::super(cls, self), k_extract())(qn::numeric_frame(self, df));
                // Returns self with a reference of its own, so that calls can be chained.
                return py::reinterpret_borrow<py::object>(self);
            },
            qn::doc("Describe the column, reading its values as numbers.\n\n"
                    "Values that cannot be read as a number count as missing."))
        // Batches are read as numbers too: an unreadable value would otherwise fail the
        // int64 conversion of the categories instead of counting as missing.
        .def(
            "update_meta", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) {
                // The conversion has to match the one in extract; otherwise the same cell could
                // count as missing in the first batch and as a value, or an error, in a later one.
                qn::getattr(qn::super(cls, self), k_update_meta())(qn::numeric_frame(self, df));
                return py::reinterpret_borrow<py::object>(self);
            },
            qn::doc("Fold a further batch of the column into the description, reading its values "
                    "as numbers.\n\n"
                    "Values that cannot be read as a number count as missing."))
        .finish();
}

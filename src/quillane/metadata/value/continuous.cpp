// quillane.metadata.value.continuous: Integer and Float, the metas of numeric columns.
#include <quillane/metadata.hpp>

namespace {

void init(qn::Defining cls, py::handle self, py::object name, py::object children,
          py::object categories, py::object nan_freq, py::object num_rows, py::object unit_meta) {
    qn::forward_column_meta_init(cls, self, name, children, categories, nan_freq, num_rows, unit_meta);
}

py::object extract(qn::Defining cls, py::handle self, py::object df) {
    qn::getattr(qn::super(cls, self), k_extract())(qn::numeric_frame(self, df));
    return py::reinterpret_borrow<py::object>(self);
}

py::object update_meta(qn::Defining cls, py::handle self, py::object df) {
    qn::getattr(qn::super(cls, self), k_update_meta())(qn::numeric_frame(self, df));
    return py::reinterpret_borrow<py::object>(self);
}

const char *const k_extract_doc =
    "Describe the column, reading its values as numbers.\n\n"
    "Values that cannot be read as a number count as missing.";
const char *const k_update_doc =
    "Fold a further batch of the column into the description, reading its values as numbers.\n\n"
    "Values that cannot be read as a number count as missing.";
} // namespace

PYBIND11_MODULE(continuous, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ numpy = py::module_::import("numpy");
    py::module_ pandas = py::module_::import("pandas");
    py::module_ brisvel = py::module_::import("quillane.metadata.base.brisvel");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("Sequence") = typing.attr("Sequence");
    m.attr("np") = numpy;
    m.attr("pd") = pandas;
    py::object Ring = brisvel.attr("Ring");
    py::object Scale = brisvel.attr("Scale");
    m.attr("Ring") = Ring;
    m.attr("Scale") = Scale;
    m.attr("ValueMeta") = brisvel.attr("ValueMeta");

    qn::ClassBuilder(m, "Integer", py::make_tuple(Scale[numpy.attr("int64")]))
        .doc("Describe a column of whole numbers.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The column's name.\n"
             "children : sequence of ValueMeta, optional\n"
             "categories : sequence of numpy.int64, optional\n"
             "nan_freq : float, optional\n"
             "num_rows : int, optional\n"
             "unit_meta : Integer, optional\n    The meta of the gaps between values.\n")
        .attr("dtype", py::str("int64"))
        .attr("pd_dtype", pandas.attr("Int64Dtype")())
        .attr("_precision", numpy.attr("int64")(1))
        .def("__init__",
             {"self", "name", "children"_p = py::none(), "categories"_p = py::none(),
              "nan_freq"_p = py::none(), "num_rows"_p = py::none(), "unit_meta"_p = py::none()},
             init)
        .def("extract", {"self", "df"}, extract, qn::doc(k_extract_doc))
        .def("update_meta", {"self", "df"}, update_meta, qn::doc(k_update_doc))
        .finish();

    qn::ClassBuilder(m, "Float", py::make_tuple(Ring[numpy.attr("float64")]))
        .doc("Describe a column of real numbers.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The column's name.\n"
             "children : sequence of ValueMeta, optional\n"
             "categories : sequence of numpy.float64, optional\n"
             "nan_freq : float, optional\n"
             "num_rows : int, optional\n"
             "unit_meta : Float, optional\n    The meta of the gaps between values.\n")
        .attr("dtype", py::str("float64"))
        .attr("pd_dtype", pandas.attr("Float64Dtype")())
        .attr("_precision", numpy.attr("float64")(0.0))
        .def("__init__",
             {"self", "name", "children"_p = py::none(), "categories"_p = py::none(),
              "nan_freq"_p = py::none(), "num_rows"_p = py::none(), "unit_meta"_p = py::none()},
             init)
        .def("extract", {"self", "df"}, extract, qn::doc(k_extract_doc))
        .def("update_meta", {"self", "df"}, update_meta, qn::doc(k_update_doc))
        .finish();
}

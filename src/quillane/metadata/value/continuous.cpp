// quillane.metadata.value.continuous: Integer and Float, the metas of numeric columns.
#include <quillane/metadata.hpp>

#include <cstdint>

namespace {
QN_NAME(k_create_unit_meta, "_create_unit_meta")

void init(qn::Defining cls, py::handle self, py::object name, py::object children,
          py::object categories, py::object nan_freq, py::object num_rows, py::object unit_meta) {
    // One constructor body serves both classes; cls tells the base lookup which of the two it was
    // defined on.
    qn::forward_column_meta_init(cls, self, name, children, categories, nan_freq, num_rows, unit_meta);
}

// The meta and the unit metas below it hold uint64.
void widen_chain(py::object meta) {
    // Walks from the meta down its unit metas until one is None or lacks the attribute. Setting
    // dtype on each instance hides the class attribute "int64" for that object and leaves other
    // Integer metas as they are.
    while (!meta.is_none()) {
        qn::setattr(meta, k_dtype(), py::str("uint64"));
        meta = py::getattr(meta, k_unit_meta_attr(), py::none());
    }
}

// An unsigned column with values past the int64 range keeps them: the meta, and so its unit
// meta of the gaps, then hold uint64, where int64 would wrap them to negative numbers.
py::object widened(py::handle self, py::object numbers) {
    // Returns the numbers unchanged on every path; the one effect is on the dtype of the meta.
    // Signed and floating columns leave at the first test.
    py::object column = qn::get_item(numbers, qn::getattr(self, k_name()));
    if (!qn::truthy(qn::imports().pandas.is_unsigned_integer_dtype()(column))) {
        return numbers;
    }
    // The maximum of an empty or wholly missing column is itself missing, so isna must be asked
    // first: comparing pandas.NA gives NA, which has no truth value.
    py::object top = qn::getattr(column, k_max())();
    if (!qn::truthy(qn::imports().pandas.isna()(top)) &&
        qn::compare(top, py::int_(INT64_MAX), Py_GT)) {
        // The test above is strict: a maximum of exactly 9223372036854775807 still fits int64 and
        // changes nothing. Nothing here narrows a meta again, so a later batch of small values
        // leaves it at uint64.
        widen_chain(qn::self_ref(self));
    }
    return numbers;
}

py::object extract(qn::Defining cls, py::handle self, py::object df) {
    // widened runs while the argument is built, so the dtype is settled before the base class
    // describes the numbers. The base result is dropped and the meta itself returned.
    qn::getattr(qn::super(cls, self), k_extract())(widened(self, qn::numeric_frame(self, df)));
    return py::reinterpret_borrow<py::object>(self);
}

py::object update_meta(qn::Defining cls, py::handle self, py::object df) {
    // The same order holds for a further batch: the first batch with a value past the int64 range
    // widens the meta before its values are folded in.
    qn::getattr(qn::super(cls, self), k_update_meta())(widened(self, qn::numeric_frame(self, df)));
    return py::reinterpret_borrow<py::object>(self);
}

// A stored meta keeps its uint64 categories but not its dtype: a category past the int64 range
// sets it again, on the meta and on its unit meta.
py::object from_dict(qn::Defining defining, py::handle cls, py::object d) {
    py::object meta = qn::getattr(qn::super(defining, cls), k_from_dict())(d);
    py::object categories = py::getattr(meta, k_categories_attr(), py::none());
    // A meta stored without categories has nothing to judge the width by, so it keeps the class
    // dtype.
    if (categories.is_none()) {
        return meta;
    }
    for (py::handle c : categories) {
        // One category past the limit is enough, since widen_chain sets the whole chain at once;
        // the loop then ends.
        if (qn::compare(c, py::int_(INT64_MAX), Py_GT)) {
            widen_chain(meta);
            break;
        }
    }
    return meta;
}

// A unit meta made after its parent was widened would start from the class dtype int64, so it
// takes over the parent's width here. The gap between 0 and 10000000000000000000 is as large as
// the value itself and needs uint64 just as much.
py::object create_unit_meta(qn::Defining cls, py::handle self) {
    py::object unit = qn::getattr(qn::super(cls, self), k_create_unit_meta())();
    if (!qn::compare(qn::getattr(self, k_dtype()), py::str("int64"), Py_EQ)) {
        widen_chain(unit);
    }
    return unit;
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
    // The names that the signature texts below use, such as Optional, Sequence, np and pd, become
    // attributes of this module.
    m.attr("Optional") = typing.attr("Optional");
    m.attr("Sequence") = typing.attr("Sequence");
    m.attr("np") = numpy;
    m.attr("pd") = pandas;
    py::object Ring = brisvel.attr("Ring");
    py::object Scale = brisvel.attr("Scale");
    m.attr("Ring") = Ring;
    m.attr("Scale") = Scale;
    m.attr("ValueMeta") = brisvel.attr("ValueMeta");

    // Integer builds on Scale and Float on Ring. The dtype here is a class-wide default that
    // widen_chain can override on single instances, and the precision of 1 is the step between
    // whole numbers.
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
             {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
              "categories: Optional[Sequence[np.int64]]"_p = py::none(),
              "nan_freq: Optional[float]"_p = py::none(), "num_rows: Optional[int]"_p = py::none(),
              "unit_meta: Optional[Integer]"_p = py::none()},
             init)
        .def("extract", {"self", "df: pd.DataFrame"}, extract, qn::doc(k_extract_doc))
        .def("update_meta", {"self", "df: pd.DataFrame"}, update_meta, qn::doc(k_update_doc))
        .def("_create_unit_meta", {"self", "-> ScaleType"}, create_unit_meta)
        .def_classmethod("from_dict", {"cls", "d: dict"}, from_dict)
        .finish();

    // Shares the constructor, extract and update_meta with Integer but defines no from_dict or
    // _create_unit_meta of its own, so those come from the base class. Its precision is 0.0, as
    // real numbers have no fixed step.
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
             {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
              "categories: Optional[Sequence[np.float64]]"_p = py::none(),
              "nan_freq: Optional[float]"_p = py::none(), "num_rows: Optional[int]"_p = py::none(),
              "unit_meta: Optional[Float]"_p = py::none()},
             init)
        .def("extract", {"self", "df: pd.DataFrame"}, extract, qn::doc(k_extract_doc))
        .def("update_meta", {"self", "df: pd.DataFrame"}, update_meta, qn::doc(k_update_doc))
        .finish();
}

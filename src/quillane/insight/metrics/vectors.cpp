// quillane.insight.metrics.vectors: DiffVector and FractionalDiffVector, the period differences of a
// series and those differences relative to the series.
#include <quillane/quillane.hpp>

namespace {
// Two callable column vectors share one difference step. The constructor stores periods on the
// instance, a call hands it to the series' own diff, and the fractional vector then divides the
// outcome by the series. The df_model argument has no influence on the result.
QN_NAME(k_periods, "periods")

py::object difference(py::handle self, py::handle sr) {
    // periods is read at each call, so a changed attribute takes effect at the next one. With
    // periods 1, [1, 3, 6] gives [NaN, 2, 3]; a negative number compares with later places
    // instead.
    return qn::getattr(sr, k_diff())("periods"_a = qn::getattr(self, k_periods()));
}

void store_periods(py::handle self, qn::Exact<py::int_> periods) {
    qn::setattr(self, k_periods(), periods);
}
} // namespace

PYBIND11_MODULE(vectors, m) {
    m.attr("Optional") = py::module_::import("typing").attr("Optional");
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    m.attr("DataFrameModel") = py::module_::import("quillane.model").attr("DataFrameModel");
    py::object ColumnVector = py::module_::import("quillane.insight.metrics.base").attr("ColumnVector");
    m.attr("ColumnVector") = ColumnVector;

    qn::ClassBuilder(m, "DiffVector", py::make_tuple(ColumnVector))
        .doc("The differences between the values of a series and those `periods` places earlier.\n\n"
             "Parameters\n----------\n"
             "periods : int, default 1")
        .attr("name", py::str("diff_vector"))
        .def("__init__", {"self", "periods: int"_p = 1}, store_periods)
        .def("__call__",
             {"self", "sr: pd.Series", "df_model: Optional[DataFrameModel]"_p = py::none(),
              "-> Optional[pd.Series]"},
             [](py::handle self, py::handle sr, py::handle) { return difference(self, sr); },
             qn::doc("The differences of the series; the first `periods` are missing."))
        .finish();

    qn::ClassBuilder(m, "FractionalDiffVector", py::make_tuple(ColumnVector))
        .doc("The differences of DiffVector divided by the current values of the series.\n\n"
             "Parameters\n----------\n"
             "periods : int, default 1")
        .attr("name", py::str("fractional_diff_vector"))
        .def("__init__", {"self", "periods: int"_p = 1}, store_periods)
        .def("__call__",
             {"self", "sr: pd.Series", "df_model: Optional[DataFrameModel]"_p = py::none(),
              "-> Optional[pd.Series]"},
             [](py::handle self, py::handle sr, py::handle) {
                 // The divisor is the current value, not the earlier one that pct_change uses:
                 // with periods 1, [1, 3, 6] gives [NaN, 2/3, 0.5]. Both operands carry the same
                 // index, so the division pairs each difference with its own row.
                 return qn::binary(PyNumber_TrueDivide, difference(self, sr), sr);
             },
             qn::doc("Each difference divided by the value it ends at."))
        .finish();
}

// quillane.insight.metrics.base: the kit's metric bases. ColumnVector turns a column into another
// of the same length; TwoColumnMetric is the framework's metric of two columns that can also
// answer its kind checks from a data-frame model; BoundTwoColumnMetric binds a metric to one
// model, and SwappedTwoColumnMetric exchanges the two columns a metric compares.
#include <quillane/quillane.hpp>

namespace {
// These classes split a metric call into two steps, a check that the columns have suitable kinds
// and then the computation, with None as the answer when the check fails. The wrappers keep an
// inner metric and forward both steps to it, one supplying a stored check and the other exchanging
// the arguments. Since they override only those steps, they inherit the call itself from
// TwoColumnMetric and can be nested.
QN_NAME(k_check, "check")
QN_NAME(k_metric, "metric")
QN_NAME(k_df_model, "df_model")
QN_NAME(k_symmetric, "symmetric")
QN_NAME(k_check_column_types, "check_column_types")
QN_NAME(k_compute_metric, "_compute_metric")

py::object inner(py::handle self) { return qn::getattr(self, k_metric()); }

// The wrapper shows the metric's name and symmetry as its own.
void take_on(py::handle self, py::handle metric) {
    // Set on the instance, so that these values hide the class attributes of the wrapper. A metric
    // without a name gives None, and one without a symmetry flag counts as not symmetric.
    qn::setattr(self, k_metric(), metric);
    qn::setattr(self, k_name(), py::getattr(metric, k_name(), py::none()));
    qn::setattr(self, k_symmetric(), py::getattr(metric, k_symmetric(), py::bool_(false)));
}

py::str wrapped_repr(py::handle self) {
    // The text nests with the wrappers: the wrapper's type name, then the inner metric's own repr
    // in parentheses.
    return py::str(qn::type_name(self) + "(" + qn::text(py::repr(inner(self))) + ")");
}
} // namespace

PYBIND11_MODULE(base, m) {
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    // Importing the framework here makes it a requirement of loading this module, since the class
    // is needed as a base below.
    py::object FrameworkMetric = py::module_::import("insight.metrics").attr("TwoColumnMetric");

    qn::ClassBuilder(m, "ColumnVector")
        .doc("A vector of one column: called with a series (and optionally the data-frame\n"
             "model), it returns a series of the same length. A subclass sets the class\n"
             "attribute `name` and computes in `__call__`.")
        .attr("name", py::none())
        .def("__init__", {"self"}, [](py::handle) {})
        .def_abstract("__call__",
                      {"self", "sr: pd.Series", "df_model: Optional[DataFrameModel]"_p = py::none(),
                       "-> Optional[pd.Series]"},
                      qn::doc("The vector of the series."))
        .finish();

    py::object TwoColumnMetric =
        qn::ClassBuilder(m, "TwoColumnMetric", py::make_tuple(FrameworkMetric))
            .doc("A metric of two columns whose kind checks can be answered from a data-frame\n"
                 "model: called with a `df_model`, it tells the kinds of the columns by their column\n"
                 "models.")
            .def("__call__",
                 {"self", "sr_a: pd.Series", "sr_b: pd.Series",
                  "df_model: Optional[DataFrameModel]"_p = py::none()},
                 [](py::handle self, py::handle sr_a, py::handle sr_b,
                    py::handle df_model) -> py::object {
                     // The check is built anew for each call that brings a model and is not stored
                     // on the metric. Without a model, None is passed on, and check_column_types
                     // has to choose its own fallback.
                     py::object check = df_model.is_none()
                                            ? py::object(py::none())
                                            : qn::imports().kit.SDKCheck()("df_model"_a = df_model);
                     // Runs before the computation, which does not test kinds again; calling
                     // _compute_metric directly skips this guard.
                     if (!qn::truthy(qn::getattr(self, k_check_column_types())(sr_a, sr_b, check))) {
                         return py::none();
                     }
                     return qn::getattr(self, k_compute_metric())(sr_a, sr_b);
                 },
                 qn::doc("The metric of the two columns, or None when it does not apply."))
            .finish();

    // Binding moves the model from the call to the constructor. A call without df_model passes
    // None as the check, and check_column_types then uses the stored one; a call that does bring a
    // df_model overrides the bound model for that call.
    qn::ClassBuilder(m, "BoundTwoColumnMetric", py::make_tuple(TwoColumnMetric))
        .doc("A metric whose kind checks are answered from one data-frame model.\n\n"
             "Parameters\n----------\n"
             "metric : TwoColumnMetric\n"
             "df_model : DataFrameModel")
        .def("__init__", {"self", "metric: TwoColumnMetric", "df_model: DataFrameModel"},
             [](qn::Defining cls, py::handle self, py::object metric, py::object df_model) {
                 // The base constructor runs before take_on, so the name and symmetry copied from
                 // the inner metric are the last ones written.
                 qn::getattr(qn::super(cls, self), k_dunder_init())(
                     "check"_a = qn::imports().kit.SDKCheck()("df_model"_a = df_model));
                 qn::setattr(self, k_df_model(), df_model);
                 take_on(self, metric);
             })
        .def("check_column_types",
             {"self", "sr_a: pd.Series", "sr_b: pd.Series", "check"_p = py::none(), "-> bool"},
             [](py::handle self, py::handle sr_a, py::handle sr_b, py::object check) {
                 if (check.is_none()) {
                     check = qn::getattr(self, k_check());
                 }
                 // The check given to the inner metric is never None here, so the inner metric's
                 // own check is not consulted.
                 return qn::getattr(inner(self), k_check_column_types())(sr_a, sr_b, check);
             })
        .def("_compute_metric", {"self", "sr_a: pd.Series", "sr_b: pd.Series"},
             [](py::handle self, py::handle sr_a, py::handle sr_b) {
                 return qn::getattr(inner(self), k_compute_metric())(sr_a, sr_b);
             })
        .def("__repr__", {"self", "-> str"}, wrapped_repr)
        .finish();

    qn::ClassBuilder(m, "SwappedTwoColumnMetric", py::make_tuple(TwoColumnMetric))
        .doc("A metric with the two columns it compares exchanged.\n\n"
             "Parameters\n----------\n"
             "metric : TwoColumnMetric")
        .def("__init__", {"self", "metric: TwoColumnMetric"},
             [](qn::Defining cls, py::handle self, py::object metric) {
                 // Takes over the inner metric's check, or None when it has no such attribute.
                 qn::getattr(qn::super(cls, self), k_dunder_init())(
                     "check"_a = py::getattr(metric, k_check(), py::none()));
                 take_on(self, metric);
             })
        .def("check_column_types",
             {"self", "sr_a: pd.Series", "sr_b: pd.Series", "check"_p = py::none(), "-> bool"},
             [](py::handle self, py::handle sr_a, py::handle sr_b, py::handle check) {
                 // Both overrides must exchange the columns. If only one did, the kinds would be
                 // checked in one order and the value computed in the other. Swapping
                 // CategoricalLogisticR2, which wants a continuous column first, gives a metric
                 // that wants the categorical one first. A check of None goes through unchanged,
                 // leaving the choice to the inner metric.
                 return qn::getattr(inner(self), k_check_column_types())(sr_b, sr_a, check);
             })
        .def("_compute_metric", {"self", "sr_a: pd.Series", "sr_b: pd.Series"},
             [](py::handle self, py::handle sr_a, py::handle sr_b) {
                 return qn::getattr(inner(self), k_compute_metric())(sr_b, sr_a);
             })
        .def("__repr__", {"self", "-> str"}, wrapped_repr)
        .finish();
}

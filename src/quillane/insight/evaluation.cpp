// quillane.insight.evaluation: calculate_evaluation_metrics, which compares a real and a synthetic
// frame by two per-column distances and three differences of pairwise association.
#include <quillane/quillane.hpp>

#include <optional>

namespace {
// Scores a synthetic frame against a real one in two groups of metrics. Both frames are first cut
// down to the same columns in the same order; two column maps then give one value per column, and
// three correlation matrices give one value per pair. The metric classes are looked up in this
// module at each call, so the names set at import are what the calculation runs on.
QN_NAME(k_abs, "abs")

qn::ModuleRef global; // this module: the function finds the metric classes there at call time

// columns is a list, so even a single name gives a frame and not a series. The copy keeps the
// metrics from working on the caller's data.
py::object select(py::handle df, py::handle columns) {
    return qn::getattr(qn::get_item(df, columns), k_copy())();
}

py::dict calculate_evaluation_metrics(py::handle df_orig, py::handle df_synth, py::handle df_model,
                                      std::optional<py::list> column_names) {
    py::object orig_columns = qn::getattr(df_orig, k_columns());
    py::list columns;
    // None selects every column of the real frame. Given names keep their order, and those unknown
    // to the real frame are dropped without an error.
    if (!column_names) {
        columns = qn::new_list(orig_columns);
    } else {
        for (py::handle name : *column_names) {
            if (qn::contains(orig_columns, name)) {
                columns.append(name);
            }
        }
    }
    py::object orig = select(df_orig, columns);
    // The names were checked against the real frame only, so a column that the synthetic frame
    // lacks raises KeyError here.
    py::object synth = select(df_synth, columns);

    // Built once from the column models and shared by the earth mover's distance and Cramér's V;
    // the other three metrics get df_model through the bound wrapper instead.
    py::object check = global("SDKCheck")("df_model"_a = df_model);
    py::object Bound = global("BoundTwoColumnMetric");
    py::object TwoColumnMap = global("TwoColumnMap");
    py::object DiffCorrMatrix = global("DiffCorrMatrix");
    py::object ks_map = TwoColumnMap(Bound(global("KolmogorovSmirnovDistance")(), df_model));
    py::object emd_map = TwoColumnMap(global("EarthMoversDistance")("check"_a = check));

    // The maps return several fields for each column; only the metric value is kept.
    py::object ks = qn::get_item(ks_map(orig, synth), py::str("metric_val"));
    py::object emd = qn::get_item(emd_map(orig, synth), py::str("metric_val"));

    // MAX_PVAL is read from the module at this point, so a changed value applies from the next
    // call on.
    py::object kendall = DiffCorrMatrix(Bound(
        global("KendallTauCorrelation")("max_p_value"_a = global("MAX_PVAL")), df_model));
    py::object cramers = DiffCorrMatrix(global("CramersV")("check"_a = check));
    py::object logistic = DiffCorrMatrix(
        Bound(global("SwappedTwoColumnMetric")(global("CategoricalLogisticR2")()), df_model));

    // The matrices hold signed differences between the two frames. Taking the absolute value makes
    // -0.2 and 0.2 the same distance, leaves NaN as NaN and keeps the frame with its labels.
    py::object abs = qn::getattr(global("np"), k_abs());
    py::object corr_dist = abs(kendall("df_old"_a = orig, "df_new"_a = synth));
    py::object logistic_dist = abs(logistic("df_old"_a = orig, "df_new"_a = synth));
    py::object cramers_dist = abs(cramers("df_old"_a = orig, "df_new"_a = synth));

    // Callers find the results by these keys, and two of them differ from the variable names: the
    // earth mover's distance is "emd_categ" and the logistic one "logistic_corr_dist".
    py::dict out;
    out["ks_distance"] = ks;
    out["emd_categ"] = emd;
    out["corr_dist"] = corr_dist;
    out["cramers_v"] = cramers_dist;
    out["logistic_corr_dist"] = logistic_dist;
    return out;
}
} // namespace

PYBIND11_MODULE(evaluation, m) {
    // Has to be bound before the function is called, since every metric class is found through it.
    global.bind(m);
    m.attr("np") = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    m.attr("Dict") = py::module_::import("typing").attr("Dict");
    m.attr("List") = py::module_::import("typing").attr("List");
    m.attr("Optional") = py::module_::import("typing").attr("Optional");
    m.attr("Union") = py::module_::import("typing").attr("Union");
    m.attr("DataFrameModel") = py::module_::import("quillane.model").attr("DataFrameModel");
    m.attr("SDKCheck") = py::module_::import("quillane.common.check").attr("SDKCheck");
    // The metrics come from two packages with similar names: these from quillane.insight.metrics,
    // the next group from the separate top-level insight.metrics. Each name must be imported from
    // the right one.
    py::module_ local = py::module_::import("quillane.insight.metrics");
    for (const char *name : {"BoundTwoColumnMetric", "CategoricalLogisticR2",
                             "KendallTauCorrelation", "KolmogorovSmirnovDistance",
                             "SwappedTwoColumnMetric"}) {
        m.attr(name) = local.attr(name);
    }
    py::module_ framework = py::module_::import("insight.metrics");
    for (const char *name : {"CramersV", "DiffCorrMatrix", "EarthMoversDistance", "TwoColumnMap"}) {
        m.attr(name) = framework.attr(name);
    }
    m.attr("filter") = py::module_::import("builtins").attr("filter");
    // The default limit for the p-value in Kendall's tau, kept as a module attribute so that it
    // can be set from Python.
    m.attr("MAX_PVAL") = py::float_(0.05);

    qn::def_function(
        m, "calculate_evaluation_metrics",
        {"df_orig: pd.DataFrame", "df_synth: pd.DataFrame", "df_model: DataFrameModel",
         "column_names: Optional[List[str]]"_p = py::none(),
         "-> Dict[str, Union[pd.Series, pd.DataFrame]]"},
        [](py::handle df_orig, py::handle df_synth, py::handle df_model,
           std::optional<qn::Exact<py::list>> column_names) {
            std::optional<py::list> names;
            // An omitted list stays an empty optional, which means all columns. An empty list is
            // different: it is passed on and selects none.
            if (column_names) {
                names = *column_names;
            }
            return calculate_evaluation_metrics(df_orig, df_synth, df_model, names);
        },
        qn::doc("Compare a real and a synthetic frame by five metrics.\n\n"
                "Parameters\n----------\n"
                "df_orig : pd.DataFrame\n    The real data.\n"
                "df_synth : pd.DataFrame\n    The synthetic data.\n"
                "df_model : DataFrameModel\n    The column models; they tell the kinds of columns.\n"
                "column_names : list of str, optional\n"
                "    The columns to compare, those of `df_orig` that exist; all of them when None.\n\n"
                "Returns\n-------\n"
                "dict\n"
                "    \"ks_distance\" and \"emd_categ\": the Kolmogorov-Smirnov distance of every\n"
                "    continuous and the earth mover's distance of every categorical column (a\n"
                "    series, NaN elsewhere); \"corr_dist\", \"cramers_v\" and \"logistic_corr_dist\":\n"
                "    the absolute differences of Kendall's tau, Cramér's V and the categorical\n"
                "    logistic R² of every column pair (square frames, NaN where they do not apply)."));
}

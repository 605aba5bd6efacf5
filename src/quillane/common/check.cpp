// quillane.common.check: SDKCheck, which tells the metrics what kind of column a series is.
#include <quillane/columns.hpp>
#include <quillane/stats.hpp>

#include <string>

namespace {
// Sorts a pandas series into continuous, categorical or neither, and decides whether a categorical
// one is ordered. The three tests run through kind_of, which asks the column's model first and
// falls back to the dtype and the number of distinct values when there is no model. The ordinal
// test then calls ordered, which makes the same choice between model and dtype, so both answers
// rest on the same source. The instance holds only df_model and keeps no result between calls.
QN_NAME(k_df_model, "df_model")

// A numeric column with at most this many distinct values is categorical, as the model factory
// decides for its column models.
constexpr std::int64_t k_max_discrete_values = 20;

// Other is the answer for a model that is neither continuous nor discrete; continuous, categorical
// and ordinal then all return false.
enum class Kind { Continuous, Categorical, Other };

// Owns one reference, taken by release() at import; ordered needs it set before its first call.
PyObject *g_ordinal = nullptr;

// The model of the series' column in the data-frame model, or None.
py::object model_of(py::handle self, py::handle sr) {
    py::object df_model = qn::getattr(self, k_df_model());
    if (df_model.is_none()) {
        return py::none();
    }
    py::object name = qn::getattr(sr, k_name());
    // An unnamed series has the name None, which is looked up like any other name.
    if (!qn::contains(df_model, name)) {
        return py::none();
    }
    return qn::get_item(df_model, name);
}

// Both callers only ask whether the count exceeds cap, so it need not be exact beyond that.
std::int64_t distinct_values(py::handle sr, std::int64_t cap) {
    qn::f64_array values = qn::float_values(sr);
    const double *x = values.data();
    const std::int64_t n = values.size();
    std::int64_t count = 0;
    {
        py::gil_scoped_release nogil; // x and n only; `values` outlives the block
        count = qn::stats::distinct_up_to(x, n, cap);
    }
    return count;
}

bool categorical_dtype(py::handle dtype) {
    return qn::is_instance(dtype, qn::imports().pandas.CategoricalDtype());
}

Kind kind_by_dtype(py::handle sr) {
    py::object dtype = qn::getattr(sr, k_dtype());
    if (categorical_dtype(dtype)) {
        return Kind::Categorical;
    }
    // With 21 distinct numbers the column is continuous, with 20 it is still categorical. Booleans
    // have the kind b and reach the last return, whatever their values.
    const std::string kind = qn::text(qn::getattr(dtype, k_kind()));
    if (kind == "i" || kind == "u" || kind == "f") {
        return distinct_values(sr, k_max_discrete_values) > k_max_discrete_values
                   ? Kind::Continuous
                   : Kind::Categorical;
    }
    if (kind == "M" || kind == "m") {
        // A kernel needs two distinct values to have a spread.
        return distinct_values(sr, 1) > 1 ? Kind::Continuous : Kind::Categorical;
    }
    return Kind::Categorical;
}

Kind kind_of(py::handle self, py::handle sr) {
    py::object model = model_of(self, sr);
    if (model.is_none()) {
        return kind_by_dtype(sr);
    }
    // The order matters for a model that is an instance of both classes: it counts as continuous.
    if (qn::is_instance(model, qn::imports().kit.ContinuousModel())) {
        return Kind::Continuous;
    }
    if (qn::is_instance(model, qn::imports().kit.DiscreteModel())) {
        return Kind::Categorical;
    }
    return Kind::Other;
}

bool ordered(py::handle self, py::handle sr) {
    py::object model = model_of(self, sr);
    // A model settles the question alone: the dtype is not read, even if it is an ordered
    // categorical.
    if (!model.is_none()) {
        return qn::is_instance(qn::getattr(model, k_meta()), g_ordinal);
    }
    py::object dtype = qn::getattr(sr, k_dtype());
    if (categorical_dtype(dtype)) {
        return qn::truthy(qn::getattr(dtype, k_ordered()));
    }
    // Strings and plain objects have other kinds and stay unordered.
    const std::string kind = qn::text(qn::getattr(dtype, k_kind()));
    return kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "M" || kind == "m";
}
} // namespace

PYBIND11_MODULE(check, m) {
    g_ordinal =
        py::object(py::module_::import("quillane.metadata.base.brisvel").attr("Ordinal"))
            .release()
            .ptr();
    qn::ClassBuilder(m, "SDKCheck")
        .doc("Tells continuous, categorical and ordinal columns apart.\n\n"
             "A column that the data-frame model holds is judged by its column model: a\n"
             "continuous model makes it continuous, a discrete one categorical, and a discrete\n"
             "model over an ordered value meta ordinal as well. Any other column is judged by its\n"
             "dtype: numbers with more than 20 distinct values and date-times or durations with\n"
             "at least two are continuous, everything else is categorical; numbers, booleans,\n"
             "date-times and ordered categoricals are ordinal.\n\n"
             "Parameters\n----------\n"
             "df_model : DataFrameModel, optional\n    The column models, looked up by series name.")
        .def("__init__", {"self", "df_model: Optional[DataFrameModel]"_p = py::none()},
             [](py::handle self, py::object df_model) {
                 qn::setattr(self, k_df_model(), df_model);
             })
        .def("continuous", {"self", "sr: pd.Series", "-> bool"},
             [](py::handle self, py::handle sr) { return kind_of(self, sr) == Kind::Continuous; },
             qn::doc("Whether the series is a continuous column."))
        .def("categorical", {"self", "sr: pd.Series", "-> bool"},
             [](py::handle self, py::handle sr) { return kind_of(self, sr) == Kind::Categorical; },
             qn::doc("Whether the series is a categorical column."))
        .def("ordinal", {"self", "sr: pd.Series", "-> bool"},
             [](py::handle self, py::handle sr) {
                 // The kind is tested first, so a float column with 21 distinct values and no
                 // model is not ordinal, although ordered would accept its dtype.
                 return kind_of(self, sr) == Kind::Categorical && ordered(self, sr);
             },
             qn::doc("Whether the series is a categorical column whose categories are ordered."))
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 py::object df_model = qn::getattr(self, k_df_model());
                 return py::str(df_model.is_none() ? "SDKCheck()" : "SDKCheck(df_model=...)");
             })
        .finish();
}

// quillane.common.values.factory: ValueExtractor, which builds the DataFrameValue of the column
// models an engine learns.
#include <quillane/quillane.hpp>

#include <quillane/nan_indicator.hpp>
#include <quillane/values.hpp>

namespace {
// Turns the column models of a frame model into one DataFrameValue. The extractor walks the models
// in order and passes each to a helper, which chooses the value class from the model's type, its
// metadata and the configuration and inserts the result into a shared dictionary. Insertion order
// in that dictionary becomes the column order of the frame value, and with it the layout of the
// engine input and output.
QN_NAME(k_categorical_config, "categorical_config")
QN_NAME(k_continuous_config, "continuous_config")
QN_NAME(k_continuous_only_dates, "continuous_only_dates")

// The values of one column model, in feed order: the column's own, then its indicator.
void add_values(py::dict &values, py::handle model, py::handle config, py::handle columns) {
    auto &kit = qn::imports().kit;
    py::object name = qn::getattr(model, k_name());
    py::object cat_config = qn::getattr(config, k_categorical_config());
    py::object cont_config = qn::getattr(config, k_continuous_config());
    // A model that matches neither this test nor the next adds no entry, so its column is absent
    // from the frame value.
    if (qn::is_instance(model, kit.DiscreteModel())) {
        values[name] = kit.CategoricalValue()(
            "name"_a = name, "num_categories"_a = py::int_(qn::length(qn::getattr(model, k_categories()))),
            "config"_a = cat_config);
    } else if (qn::is_instance(model, kit.ContinuousModel())) {
        py::object meta = qn::getattr(model, k_meta());
        // Both conditions must hold for a DateValue. With continuous_only_dates set, a date falls
        // to the plain ContinuousValue branch and loses its calendar parts.
        if (qn::is_instance(meta, kit.DateTime()) &&
            !qn::truthy(qn::getattr(config, k_continuous_only_dates()))) {
            values[name] = kit.DateValue()("name"_a = name, "categorical_config"_a = cat_config,
                                           "continuous_config"_a = cont_config);
        } else {
            values[name] = kit.ContinuousValue()("name"_a = name, "config"_a = cont_config);
        }
        // The indicator is added after its column, so it follows it directly in feed order.
        // Discrete models never reach this check.
        if (qn::may_be_missing(meta)) {
            // The name is checked against the model's columns: with "age" and "age_nan" both
            // present, the indicator of "age" becomes "age_nan_".
            py::object indicator = qn::indicator_name(name, columns);
            values[indicator] = kit.CategoricalValue()(
                "name"_a = indicator, "num_categories"_a = 2, "config"_a = cat_config);
        }
    }
}
} // namespace

PYBIND11_MODULE(factory, m) {
    py::object Config = py::reinterpret_borrow<py::object>(qn::imports().kit.ValueFactoryConfig());
    m.attr("ValueFactoryConfig") = Config;
    m.attr("DataFrameValue") =
        qn::imports().kit.DataFrameValue();
    // Loaded here so that the classes are found by name when a stored frame value is rebuilt.
    py::module_::import("quillane.common.values.categorical");
    py::module_::import("quillane.common.values.continuous");
    py::module_::import("quillane.common.values.date");

    qn::ClassBuilder(m, "ValueExtractor")
        .doc("Builds the DataFrameValue of a DataFrameModel's engine columns.\n\n"
             "In model order: a discrete model gets a CategoricalValue over its categories; a "
             "continuous\nmodel a DateValue for a date column (a ContinuousValue with "
             "`continuous_only_dates`), else a\nContinuousValue, followed by the 2-category "
             "CategoricalValue \"<name>_nan\" (underscores appended while a "
             "column\nhas that name) whenever the transformer adds that indicator column. Other "
             "models get no\nvalue. So the frame value's keys are the transformer's output "
             "columns.\n")
        .def_staticmethod(
            "extract", {"df_model", "config"_p = py::none()},
            [](py::object df_model, py::object config) {
                if (config.is_none()) {
                    config = qn::imports().kit.ValueFactoryConfig()();
                }
                py::dict values;
                // The full list of names is taken before the loop, so an indicator's name is also
                // checked against columns that come later.
                py::list columns = qn::new_list(qn::getattr(df_model, k_keys())());
                for (py::handle model : py::iter(qn::getattr(df_model, k_values())())) {
                    add_values(values, model, config, columns);
                }
                // Only an exact Python str is accepted as the frame's name; None, a number or a
                // subclass of str gives "df".
                py::object meta_name = qn::getattr(qn::getattr(df_model, k_meta()), k_name());
                py::object name = PyUnicode_CheckExact(meta_name.ptr())
                                      ? meta_name
                                      : py::object(py::str("df"));
                return qn::imports().kit.DataFrameValue()("name"_a = name, "values"_a = values);
            },
            qn::doc("The DataFrameValue of df_model's column models.\n\n"
                    "Parameters\n----------\n"
                    "df_model : DataFrameModel\n"
                    "config : ValueFactoryConfig, optional\n    A default record when None.\n"))
        .finish();
}

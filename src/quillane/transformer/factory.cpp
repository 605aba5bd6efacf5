// quillane.transformer.factory: TransformerFactory, which builds the DataFrameTransformer of a
// DataFrameModel: one chain of column transformers per column model.
#include <quillane/quillane.hpp>

#include <quillane/nan_indicator.hpp>

#include <string>

namespace {
QN_NAME(k_from_meta, "from_meta")
QN_NAME(k_create_transformer, "create_transformer")
QN_NAME(k_transformers, "transformers")
QN_NAME(k_indicator_attr, "_indicator")

PyObject *g_config_record = nullptr;
PyObject *g_data_frame_transformer = nullptr;
PyObject *g_sequential = nullptr;
PyObject *g_continuous_model = nullptr;
PyObject *g_discrete_model = nullptr;
PyObject *g_date_time = nullptr;

// Column transformers, loaded on first use: a frame without dates never loads the date chain,
// and scikit-learn is imported only when a scaler is built.
// Gender keys need the person model and its transformer; either may be absent from an
// installation, in which case a gender column is encoded like any other category. Py_None marks
// "looked for and not there".
PyObject *g_gender_model = nullptr;
PyObject *g_gender_transformer = nullptr;

// The attribute of an optional module, or None when that very module does not exist; an error
// raised inside an existing module passes through.
py::handle optional_attr(PyObject **slot, const char *module, const char *attr) {
    if (*slot == nullptr) {
        PyObject *mod = PyImport_ImportModule(module);
        if (mod == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
                throw py::error_already_set();
            }
            py::error_already_set e;
            py::object missing = e.value().attr("name");
            const std::string wanted(module);
            const std::string got = missing.is_none() ? std::string() : qn::text(missing);
            // Missing: the module itself or one of its packages.
            if (got.empty() || wanted.rfind(got, 0) != 0) {
                throw e;
            }
            *slot = py::none().release().ptr();
        } else {
            *slot = py::object(qn::steal(mod).attr(attr)).release().ptr();
        }
    }
    return *slot;
}

py::handle gender_transformer_for(py::handle model) {
    py::handle model_class = optional_attr(&g_gender_model, "quillane.model.models.person",
                                           "GenderModel");
    if (model_class.is_none() || !qn::is_instance(model, model_class)) {
        return py::none();
    }
    return optional_attr(&g_gender_transformer, "quillane.transformer.child.gender",
                         "GenderTransformer");
}

py::object scaler_for(py::handle meta, py::handle config) {
    if (qn::truthy(qn::getattr(config, k_quantile()))) {
        return qn::getattr(qn::imports().kit.QuantileTransformer(), k_from_meta())(
            meta, "config"_a = qn::getattr(config, k_quantile_config()));
    }
    return qn::getattr(qn::imports().kit.StandardScalerChild(),
                       k_from_meta())(meta, "config"_a = qn::getattr(config, k_scaler_config()));
}

// The chain of one column model, or None for a model that the engine cannot learn.
py::object transformer_for(py::handle model, py::handle config) {
    py::object meta = qn::getattr(model, k_meta());
    py::object name = qn::getattr(model, k_name());
    py::list steps;
    if (qn::is_instance(model, g_discrete_model)) {
        py::handle gender = gender_transformer_for(model);
        if (!gender.is_none()) {
            steps.append(qn::getattr(gender, k_from_meta())(model));
        } else if (qn::text(qn::getattr(meta, k_dtype())) != "object") {
            // Text stays as the user gave it; booleans and numbers are cast first, so that
            // their categories and the restored dtype match the column's kind.
            steps.append(qn::getattr(qn::imports().kit.DTypeTransformer(), k_from_meta())(meta));
        }
        steps.append(qn::imports().kit.CategoricalTransformer()(name));
    } else if (qn::is_instance(model, g_continuous_model)) {
        steps.append(qn::getattr(qn::imports().kit.DTypeTransformer(), k_from_meta())(meta));
        const bool dates = qn::is_instance(meta, g_date_time);
        if (dates) {
            steps.append(qn::getattr(qn::imports().kit.DateTransformer(),
                                     k_from_meta())(meta, "config"_a = config));
        }
        // Before a scaler, so that infinities are missing values by the time it is fitted.
        if (qn::may_be_missing(meta)) {
            steps.append(qn::getattr(qn::imports().kit.NanTransformer(), k_from_meta())(meta));
        }
        if (!dates) {
            steps.append(scaler_for(meta, config));
        }
    } else {
        return py::none();
    }
    return py::handle(g_sequential)(name, "transformers"_a = steps);
}
// An indicator named like a column of the table would overwrite that column when encoding
// and remove it when decoding.
void name_indicators(py::handle chain, py::handle columns) {
    py::object steps = py::getattr(chain, k_transformers(), py::none());
    if (!PyList_Check(steps.ptr())) {
        return;
    }
    for (py::handle step : steps) {
        if (!qn::is_instance(step, qn::imports().kit.NanTransformer())) {
            continue;
        }
        py::object name = qn::getattr(step, k_name());
        py::str indicator = qn::indicator_name(name, columns);
        if (!qn::compare(indicator, py::str(name) + py::str("_nan"), Py_EQ)) {
            qn::setattr(step, k_indicator_attr(), indicator);
        }
    }
}
} // namespace

PYBIND11_MODULE(factory, m) {
    m.attr("Optional") = py::module_::import("typing").attr("Optional");
    py::object MetaTransformerConfig =
        py::module_::import("quillane.config").attr("MetaTransformerConfig");
    g_config_record = MetaTransformerConfig.inc_ref().ptr();
    m.attr("MetaTransformerConfig") = MetaTransformerConfig;
    py::module_ metadata = py::module_::import("quillane.metadata");
    py::object DateTime = metadata.attr("DateTime");
    g_date_time = DateTime.inc_ref().ptr();
    m.attr("DateTime") = DateTime;
    py::module_ model_base = py::module_::import("quillane.model.base");
    py::object ContinuousModel = model_base.attr("ContinuousModel");
    py::object DiscreteModel = model_base.attr("DiscreteModel");
    g_continuous_model = ContinuousModel.inc_ref().ptr();
    g_discrete_model = DiscreteModel.inc_ref().ptr();
    m.attr("ContinuousModel") = ContinuousModel;
    m.attr("DiscreteModel") = DiscreteModel;
    m.attr("DataFrameModel") = py::module_::import("quillane.model.ferrazine").attr("DataFrameModel");
    py::object SequentialTransformer =
        py::module_::import("quillane.transformer.base").attr("SequentialTransformer");
    g_sequential = SequentialTransformer.inc_ref().ptr();
    m.attr("SequentialTransformer") = SequentialTransformer;
    py::object DataFrameTransformer =
        py::module_::import("quillane.transformer.trivanel").attr("DataFrameTransformer");
    g_data_frame_transformer = DataFrameTransformer.inc_ref().ptr();
    m.attr("DataFrameTransformer") = DataFrameTransformer;

    qn::ClassBuilder(m, "TransformerFactory")
        .doc("Build the DataFrameTransformer of a DataFrameModel.\n\n"
             "Every column model gets one SequentialTransformer named after its column:\n\n"
             "- a discrete model (Histogram, DeepCategorical, ...): DTypeTransformer (left out for "
             "text\n  columns), then CategoricalTransformer: codes 1 to n, 0 for a missing value. "
             "A GenderModel\n  starts with GenderTransformer instead, when that module is "
             "installed;\n"
             "- a continuous model of a date column: DTypeTransformer, DateTransformer (with the "
             "config as\n  its DateTransformerConfig), then NanTransformer;\n"
             "- any other continuous model: DTypeTransformer, NanTransformer, then the scaler:\n"
             "  QuantileTransformer with `quantile_transformer_config` when `config.quantile` is "
             "true,\n  else StandardScaler with `pellandra_transformer_config`.\n\n"
             "NanTransformer, which adds the indicator column `<name>_nan`, is left out when the "
             "column's\nmeta says it has no missing value (nan_freq of 0). `create_transformers` "
             "appends\nunderscores to the indicator's name while a column of the model has it. "
             "Other models are not\nencoded.\n\n"
             "Parameters\n----------\n"
             "config : MetaTransformerConfig, optional\n    A default record when None.\n")
        .def("__init__", {"self", "config"_p = py::none()},
             [](py::handle self, py::object config) {
                 if (config.is_none()) {
                     config = py::handle(g_config_record)();
                 }
                 qn::setattr(self, k_config(), config);
             })
        .def(
            "create_transformers", {"self", "df_model"},
            [](py::handle self, py::object df_model) {
                py::object meta = qn::getattr(df_model, k_meta());
                py::list transformers;
                py::list columns = qn::new_list(qn::getattr(df_model, k_keys())());
                for (py::handle model : py::iter(qn::getattr(df_model, k_values())())) {
                    py::object t = qn::getattr(self, k_create_transformer())(model);
                    if (!t.is_none()) {
                        name_indicators(t, columns);
                        transformers.append(t);
                    }
                }
                py::object meta_name = qn::getattr(meta, k_name());
                py::object name = PyUnicode_CheckExact(meta_name.ptr()) ? meta_name
                                                                        : py::object(py::str("df"));
                return py::handle(g_data_frame_transformer)(meta, "name"_a = name,
                                                            "transformers"_a = transformers);
            },
            qn::doc("The unfitted DataFrameTransformer of df_model, named after its meta.\n\n"
                    "Parameters\n----------\n"
                    "df_model : DataFrameModel\n"))
        .def(
            "create_transformer", {"self", "model"},
            [](py::handle self, py::object model) {
                return transformer_for(model, qn::getattr(self, k_config()));
            },
            qn::doc("The chain of column transformers for one column model, or None when the "
                    "model is not encoded."))
        .finish();
}

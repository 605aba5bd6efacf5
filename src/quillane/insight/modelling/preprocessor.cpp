// quillane.insight.modelling.preprocessor: ModellingPreprocessor, which turns a frame into an
// all-numeric frame for training and testing classifiers, with its encoders fitted once.
#include <quillane/quillane.hpp>
#include <quillane/numeric_text.hpp>

#include <optional>
#include <string>

namespace {
// Learns one encoder per modelled column in fit and replays them in transform to build a single
// numeric matrix. Both walk the categorical models first and the continuous ones second, skip
// models whose column is not in the frame, and ask label_encoded which encoding applies, so the
// two loops must stay in step. The encoders and the output names live in two dicts on the
// instance, keyed by column name. Frame columns without a model do not reach the output.
QN_NAME(k_target, "target")
QN_NAME(k_df_model, "df_model")
QN_NAME(k_column_encoders, "column_encoders")
QN_NAME(k_columns_mapping, "columns_mapping")
QN_NAME(k_is_fitted, "is_fitted")
QN_NAME(k_categorical_attr, "_categorical")
QN_NAME(k_continuous_attr, "_continuous")
QN_NAME(k_categories_list, "categories_")
QN_NAME(k_fit_transform, "fit_transform")
QN_NAME(k_info, "info")
QN_NAME(k_debug, "debug")

qn::ModuleRef global; // this module: the functions find its names at call time

py::object logger() { return global("logger"); }

// The column's values as text, missing values as "nan", in an n × 1 matrix.
py::object text_values(py::handle data, py::handle name) {
    // The cast to object comes first because a pandas categorical column refuses a fill value
    // outside its categories. Filling before the cast to str gives None, NaN and NaT the same
    // text, so missing values form one category of their own, "nan".
    py::object sr = qn::getattr(qn::get_item(data, name), k_astype())("object");
    py::object values = qn::getattr(qn::getattr(sr, k_fillna())("nan"), k_astype())(
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    return qn::getattr(qn::getattr(values, k_to_numpy())(), k_reshape())(-1, 1);
}

// The column's values as numbers, unparsable ones missing, in an n × 1 matrix.
py::object number_values(py::handle data, py::handle name) {
    // Text that is no number turns into NaN here instead of raising, so a stray entry does not
    // stop the fit. The reshape gives the two-dimensional input that scikit-learn's scalers and
    // imputers require.
    py::object values =
        qn::to_numeric_coerce(qn::get_item(data, name));
    return qn::getattr(qn::getattr(values, k_to_numpy())(), k_reshape())(-1, 1);
}

py::object ravel(py::handle matrix) { return qn::getattr(matrix, k_ravel())(); }

// Chooses between integer codes (true) and one-hot columns (false). fit and transform both call
// it, so its answer for a model must not change between them: it depends on the target, the
// category count and the row count of the model's meta, not on the frame at hand.
bool label_encoded(py::handle self, py::handle model) {
    py::object target = qn::getattr(self, k_target());
    // None is tested before the length, since None has no length; an empty target matches no
    // column.
    if (!target.is_none() && qn::length(target) > 0 &&
        qn::compare(qn::getattr(model, k_name()), target, Py_EQ)) {
        return true;
    }
    py::object meta = qn::getattr(model, k_meta());
    py::object count = py::int_(qn::length(qn::getattr(meta, k_categories())));
    py::object rows = qn::getattr(meta, k_num_rows());
    // The bound is the square root of the row count and the comparison is strict: with 100 rows it
    // is 10.0, so 11 categories get integer codes and 10 still get one-hot columns.
    py::object bound = qn::steal(PyNumber_Power(rows.ptr(), py::float_(0.5).ptr(), Py_None));
    return qn::compare(count, bound, Py_GT);
}

// "{}_{}" of the column name and every learnt category but the first.
py::list one_hot_names(py::handle name, py::handle encoder) {
    // The encoder is fitted on one column, so entry 0 holds all its categories. Starting at 1
    // mirrors the encoder's drop="first": for column "x" with categories "a", "b", "c" the names
    // are "x_b" and "x_c". A single category gives no name, matching a block without columns.
    py::object categories = qn::get_item(qn::getattr(encoder, k_categories_list()), py::int_(0));
    py::list names;
    const py::ssize_t n = qn::length(categories);
    py::str fmt("{}_{}");
    for (py::ssize_t i = 1; i < n; ++i) {
        names.append(fmt.attr("format")(name, qn::get_item(categories, py::int_(i))));
    }
    return names;
}

py::object one_hot_encoder() {
    py::object Version = global("Version");
    // The keyword for dense output depends on the installed scikit-learn, and the wrong one would
    // be rejected as an unexpected argument. Version compares release numbers by their parts,
    // where plain text would put "1.10" before "1.2". Dense output is needed because transform
    // stacks the blocks with NumPy's hstack.
    const bool current = qn::compare(Version(global("sklearn_version")), Version("1.2"), Py_GE);
    py::object np = global("np");
    if (current) {
        return global("OneHotEncoder")("drop"_a = "first", "sparse_output"_a = false,
                                       "dtype"_a = np.attr("int8"));
    }
    return global("OneHotEncoder")("drop"_a = "first", "sparse"_a = false,
                                   "dtype"_a = np.attr("int8"));
}

// The models of the data-frame model that are instances of `kind`, in its order.
py::list models_of(py::handle self, py::handle kind) {
    // Without a data-frame model the list is empty rather than an error, which is what the two
    // properties return before fit has built one.
    py::list out;
    py::object df_model = qn::getattr(self, k_df_model());
    if (df_model.is_none()) {
        return out;
    }
    for (py::handle model : qn::getattr(df_model, k_values())()) {
        if (qn::is_instance(model, kind)) {
            out.append(model);
        }
    }
    return out;
}

void debug_processing(py::handle name) {
    qn::getattr(logger(), k_debug())(py::str("Preprocessing value '{}'...").attr("format")(name));
}

void fit(py::handle self, py::handle data) {
    // A second fit keeps the first encoders and only logs. This lets fit_transform run on a test
    // frame without learning from it.
    if (qn::truthy(qn::getattr(self, k_is_fitted()))) {
        qn::getattr(logger(), k_info())("Preprocessor has already been fitted.");
        return;
    }
    if (qn::getattr(self, k_df_model()).is_none()) {
        // The extracted meta and the models made from it are stored on the instance, so later
        // calls to transform judge the columns by the frame seen here.
        py::object meta = qn::getattr(global("MetaExtractor"), k_extract())(data);
        qn::setattr(self, k_df_model(), global("ModelFactory")()(meta));
    }
    // Both names refer to the instance's own dicts, so the assignments in the loops below are what
    // stores the encoders and the names.
    py::object encoders = qn::getattr(self, k_column_encoders());
    py::object mapping = qn::getattr(self, k_columns_mapping());
    py::object columns = qn::getattr(data, k_columns());
    for (py::handle model : py::list(qn::getattr(self, k_categorical_attr()))) {
        py::object name = qn::getattr(model, k_name());
        if (!qn::contains(columns, name)) {
            continue;
        }
        debug_processing(name);
        py::object values = text_values(data, name);
        py::object encoder;
        py::list names;
        if (label_encoded(self, model)) {
            encoder = global("LabelEncoder")();
            qn::getattr(encoder, k_fit())(ravel(values)); // one-dimensional, as it expects
            names.append(name);
        } else {
            encoder = one_hot_encoder();
            qn::getattr(encoder, k_fit())(values);
            // Names can be taken only after the encoder is fitted, because they come from the
            // categories it has learnt.
            names = one_hot_names(name, encoder);
        }
        encoders[name] = encoder;
        mapping[name] = names;
    }
    for (py::handle model : py::list(qn::getattr(self, k_continuous_attr()))) {
        py::object name = qn::getattr(model, k_name());
        if (!qn::contains(columns, name)) {
            continue;
        }
        debug_processing(name);
        py::object values = number_values(data, name);
        py::object nan_freq = qn::getattr(model, k_nan_freq());
        py::object encoder;
        // Imputation is added only when the model reports missing values. Without it,
        // StandardScaler disregards NaN while fitting and passes it through, so a NaN in such a
        // column stays in the output.
        if (!nan_freq.is_none() && qn::compare(nan_freq, py::int_(0), Py_GT)) {
            py::list steps;
            // The imputer stands before the scaler, so the gaps are filled with the mean,
            // SimpleImputer's default, before mean and deviation are taken. A column [1, NaN, 3]
            // is scaled as [1, 2, 3].
            steps.append(py::make_tuple("imputer", global("SimpleImputer")()));
            steps.append(py::make_tuple("scaler", global("StandardScaler")()));
            encoder = global("Pipeline")(steps);
        } else {
            encoder = global("StandardScaler")();
        }
        encoders[name] = encoder;
        qn::getattr(encoder, k_fit())(values);
        py::list names;
        names.append(name);
        mapping[name] = names;
    }
    // Set last, so a fit that raises part way leaves the preprocessor unfitted and transform keeps
    // refusing to run.
    qn::setattr(self, k_is_fitted(), py::bool_(true));
}

py::object transform(py::handle self, py::handle given) {
    if (!qn::truthy(qn::getattr(self, k_is_fitted()))) {
        qn::raise(PyExc_ValueError,
                  "Preprocessor has not been fit yet. Call 'fit()' before calling 'transform()'");
    }
    py::object data = qn::getattr(given, k_copy())();
    py::object encoders = qn::getattr(self, k_column_encoders());
    py::object columns = qn::getattr(data, k_columns());
    py::list blocks;
    py::list names;
    for (py::handle model : py::list(qn::getattr(self, k_categorical_attr()))) {
        py::object name = qn::getattr(model, k_name());
        if (!qn::contains(columns, name)) {
            continue;
        }
        py::object values = text_values(data, name);
        // A column present here must also have been present at fit, or there is no encoder to look
        // up. Both encoders raise on a category they did not see while fitting, which includes
        // "nan" if no value was missing then.
        py::object encoder = qn::get_item(encoders, name);
        if (label_encoded(self, model)) {
            py::object codes = qn::getattr(encoder, k_transform())(ravel(values));
            // LabelEncoder returns a flat array; as an n × 1 matrix it can stand beside the other
            // blocks.
            blocks.append(qn::getattr(codes, k_reshape())(-1, 1));
            names.append(name);
        } else {
            blocks.append(qn::getattr(encoder, k_transform())(values));
            for (py::handle n : one_hot_names(name, encoder)) {
                names.append(n);
            }
        }
    }
    for (py::handle model : py::list(qn::getattr(self, k_continuous_attr()))) {
        py::object name = qn::getattr(model, k_name());
        if (!qn::contains(columns, name)) {
            continue;
        }
        py::object values = number_values(data, name);
        blocks.append(qn::getattr(qn::get_item(encoders, name), k_transform())(values));
        names.append(name);
    }
    // Both lists are tested because a one-hot column with a single category adds a block of width
    // zero and no name. The frame returned then has neither rows nor columns.
    if (blocks.empty() || names.empty()) {
        return qn::imports().pandas.DataFrame()();
    }
    // The blocks become one array with one dtype, so the int8 one-hot columns turn into floats as
    // soon as a scaled column stands beside them. The names must have been appended in the same
    // order as the blocks.
    py::object matrix = global("np").attr("hstack")(blocks);
    return qn::imports().pandas.DataFrame()(matrix, "columns"_a = names);
}
} // namespace

PYBIND11_MODULE(preprocessor, m) {
    // The helpers above find the classes, NumPy and the logger through this binding by attribute
    // name, so the names set below must match the strings they ask for.
    global.bind(m);
    m.attr("logging") = py::module_::import("logging");
    m.attr("Optional") = py::module_::import("typing").attr("Optional");
    m.attr("np") = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    m.attr("Version") = py::module_::import("packaging.version").attr("Version");
    m.attr("sklearn_version") = py::module_::import("sklearn").attr("__version__");
    m.attr("SimpleImputer") = py::module_::import("sklearn.impute").attr("SimpleImputer");
    m.attr("Pipeline") = py::module_::import("sklearn.pipeline").attr("Pipeline");
    py::module_ preprocessing = py::module_::import("sklearn.preprocessing");
    for (const char *name : {"LabelEncoder", "OneHotEncoder", "StandardScaler"}) {
        m.attr(name) = preprocessing.attr(name);
    }
    m.attr("MetaExtractor") = py::module_::import("quillane.metadata.factory").attr("MetaExtractor");
    py::module_ model = py::module_::import("quillane.model");
    for (const char *name : {"ContinuousModel", "DataFrameModel", "DiscreteModel"}) {
        m.attr(name) = model.attr(name);
    }
    m.attr("ModelFactory") = py::module_::import("quillane.model.factory").attr("ModelFactory");
    m.attr("logger") =
        qn::imports().std.getLogger()("quillane.insight.modelling.preprocessor");

    qn::ClassBuilder(m, "ModellingPreprocessor")
        .doc("Turns a frame into an all-numeric frame for classifiers.\n\n"
             "The column models decide the encodings: a categorical column gets integer codes\n"
             "when it is the target or has more categories than the square root of the rows its\n"
             "meta saw, else one-hot columns without the first category; a continuous column is\n"
             "standardised, after mean imputation when its model reports missing values.\n\n"
             "Parameters\n----------\n"
             "target : str or None\n    The target column; None or \"\" for none.\n"
             "df_model : DataFrameModel, optional\n"
             "    The column models; built from the data by `fit` when None.")
        .def("__init__",
             {"self", "target: Optional[str]", "df_model: Optional[DataFrameModel]"_p = py::none()},
             [](py::handle self, std::optional<qn::Exact<py::str>> target, py::object df_model) {
                 // An absent target is stored as None, the value label_encoded tests for.
                 qn::setattr(self, k_target(), target ? py::object(*target) : py::none());
                 qn::setattr(self, k_df_model(), df_model);
                 qn::setattr(self, k_column_encoders(), py::dict());
                 qn::setattr(self, k_columns_mapping(), py::dict());
                 qn::setattr(self, k_is_fitted(), py::bool_(false));
             })
        .def_property(
            "_categorical",
            [](py::handle self) { return models_of(self, global("DiscreteModel")); }, nullptr,
            "The discrete column models, in the data-frame model's order.")
        .def_property(
            "_continuous",
            [](py::handle self) { return models_of(self, global("ContinuousModel")); }, nullptr,
            "The continuous column models, in the data-frame model's order.")
        .def_property(
            "processed_columns",
            [](py::handle self) {
                if (!qn::truthy(qn::getattr(self, k_is_fitted()))) {
                    qn::raise(PyExc_ValueError, "Preprocessor has not been fit yet. Call 'fit()' "
                                                "before accessing 'processed_columns'");
                }
                // A dict keeps insertion order, so the names come out as fit stored them:
                // categorical columns first, then continuous ones. A one-hot column contributes
                // several names or, with a single category, none.
                py::list flat;
                for (py::handle names : qn::getattr(qn::getattr(self, k_columns_mapping()),
                                                    k_values())()) {
                    for (py::handle n : names) {
                        flat.append(n);
                    }
                }
                return global("np").attr("array")(flat);
            },
            nullptr, "The output column names, in the order `fit` recorded them.")
        .def("fit", {"self", "data: pd.DataFrame", "-> None"},
             [](py::handle self, py::handle data) { fit(self, data); },
             qn::doc("Fit the encoders on the frame; a fitted preprocessor ignores further data."))
        .def("transform", {"self", "data: pd.DataFrame", "-> pd.DataFrame"},
             [](py::handle self, py::handle data) { return transform(self, data); },
             qn::doc("The numeric frame of the data: categorical blocks first, then continuous\n"
                     "columns, each in the data-frame model's order, indexed 0 to n - 1."))
        .def("fit_transform", {"self", "data: pd.DataFrame", "-> pd.DataFrame"},
             [](py::handle self, py::handle data) {
                 // Both steps are looked up on the instance, so an overriding fit or transform in
                 // a subclass takes part.
                 qn::getattr(self, k_fit())(data);
                 return qn::getattr(self, k_transform())(data);
             },
             qn::doc("Fit on the frame, then transform it."))
        .def_classmethod(
            "preprocess",
            {"cls", "data: pd.DataFrame", "target: Optional[str]",
             "df_model: Optional[DataFrameModel]"_p = py::none(), "-> pd.DataFrame"},
            [](py::handle cls, py::handle data, py::handle target, py::handle df_model) {
                // The instance is dropped after the call and its encoders with it. Two frames that
                // must share one encoding, such as training and test data, need one preprocessor
                // kept by the caller.
                py::object preprocessor = cls("target"_a = target, "df_model"_a = df_model);
                return qn::getattr(preprocessor, k_fit_transform())(data);
            },
            qn::doc("Fit a new preprocessor on the frame and return the frame transformed."))
        .finish();
}

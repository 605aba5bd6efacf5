// quillane.model.factory: ModelBuilder, which chooses the column model of a meta, and
// ModelFactory, which turns a DataFrameMeta into a DataFrameModel of such column models.
#include <quillane/quillane.hpp>

#include <string>

namespace {

// Picks a column model class for each column description and assembles the results into one
// data-frame model; the models are built here, not fitted. ModelFactory walks the columns in the
// order of the frame's meta and takes for each an override, the annotation route or a plain call
// of ModelBuilder. The builder looks for an annotation type first and otherwise lets model_for
// decide, by the type of the meta and then by its number of distinct values. The class pointers
// and the annotation table are shared by these steps and must be filled by the module initialiser
// before the first call.
QN_NAME(k_max_discrete_values, "max_discrete_values")

PyObject *g_data_frame_model = nullptr;
// Like its neighbours, a raw pointer owning one reference that the initialiser takes and nothing
// releases, so the class outlives every call; null until then.
PyObject *g_histogram = nullptr;
PyObject *g_kde = nullptr;
PyObject *g_enumeration = nullptr;
PyObject *g_formatted_string_model = nullptr;
// An exception class that category_count and identifier_column take as the answer "not known yet"
// and not as a failure.
PyObject *g_meta_not_extracted = nullptr;
PyObject *g_nominal = nullptr;
PyObject *g_affine = nullptr;
PyObject *g_integer_bool = nullptr;
PyObject *g_formatted_string = nullptr;

// The annotation models live in modules of their own, loaded when first needed so that a frame
// without annotations never depends on them.
struct AnnotationModel {
    // Used both as the attribute name looked up in quillane.metadata and as the wording of the
    // error message.
    const char *meta_class;
    // Has to be the full dotted path, since annotation_model compares it with the name a failed
    // import reports.
    const char *module;
    const char *model_class;
    // Null in the table below; the initialiser stores the class here, and annotation_kind must not
    // run before that.
    PyObject *meta_slot;
};
AnnotationModel g_annotation_models[] = {
    {"Person", "quillane.model.models.person", "PersonModel", nullptr},
    {"Address", "quillane.model.models.address", "AddressModel", nullptr},
    {"Bank", "quillane.model.models.bank", "BankModel", nullptr},
};

// PyObject_IsInstance reports an error as -1 with an exception set; throwing keeps that from being
// read as a plain "no".
bool is_instance(py::handle o, PyObject *cls) {
    const int r = PyObject_IsInstance(o.ptr(), cls);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// The first matching entry wins. The result points into the static table, so it stays valid and is
// not to be freed; null is the normal answer for a column without one of these annotations.
const AnnotationModel *annotation_kind(py::handle meta) {
    for (const AnnotationModel &a : g_annotation_models) {
        if (is_instance(meta, a.meta_slot)) {
            return &a;
        }
    }
    return nullptr;
}

py::object annotation_model(const AnnotationModel &a, py::handle meta) {
    PyObject *module = PyImport_ImportModule(a.module);
    if (module == nullptr) {
        // Only the absence of that very module means "not available"; an error inside it is the
        // module's own and passes through.
        if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
            // Constructing this takes the pending exception out of the interpreter, so the
            // attribute reads below run with no error set; `throw e` passes it on unchanged
            // otherwise.
            py::error_already_set e;
            py::object missing = e.value().attr("name");
            // If the person module exists but imports a package that is absent, the name reported
            // is that package's, the comparison fails and the original error goes on to the
            // caller.
            if (!missing.is_none() && qn::text(missing) == a.module) {
                qn::raise(PyExc_NotImplementedError,
                          std::string("There is no column model for the ") + a.meta_class +
                              " annotation " + qn::text(py::repr(qn::getattr(meta, k_name()))) +
                              " yet: the module " + a.module + " is not available.");
            }
            throw e;
        }
        throw py::error_already_set();
    }
    py::object model_class = py::reinterpret_steal<py::object>(module).attr(a.model_class);
    return model_class(meta);
}

// The number of distinct values of an extracted meta, or -1 when it has not been extracted.
py::ssize_t category_count(py::handle meta) {
    try {
        return qn::length(qn::getattr(meta, k_categories()));
    } catch (py::error_already_set &e) {
        if (!e.matches(g_meta_not_extracted)) {
            throw;
        }
        // Kept apart from 0, which would mean an extracted column without values. In model_for, -1
        // fails each test on the count, so an affine meta not yet extracted ends up with the
        // kernel density model.
        return -1;
    }
}

// Passing the name through numpy.dtype reduces the widths to one letter: int8 and int64 both give
// "i".
std::string dtype_kind(py::handle meta) {
    py::object dtype = qn::imports().numpy.module().attr("dtype")(qn::getattr(meta, k_dtype()));
    return qn::text(qn::getattr(dtype, k_kind()));
}

bool numeric_dtype(py::handle meta) {
    const std::string kind = dtype_kind(meta);
    // Booleans ("b"), datetimes ("M") and timedeltas ("m") do not count as numeric, so a datetime
    // column with few distinct values is not sent to the histogram by the limit.
    return kind == "i" || kind == "u" || kind == "f";
}

// An identifier column: whole numbers, none missing, every row its own value, evenly stepped
// (1, 2, 3, ...). Sampled as a sequence it stays unique and needs no engine, so tables that
// refer to it by key can rely on it.
bool identifier_column(py::handle meta, py::ssize_t count) {
    // Also covers the -1 of an unextracted meta, and guarantees that the first and last values
    // read below exist.
    if (count < 2) {
        return false;
    }
    const std::string kind = dtype_kind(meta);
    if (kind != "i" && kind != "u") {
        return false;
    }
    py::object num_rows = qn::getattr(meta, k_num_rows());
    py::object nan_freq = qn::getattr(meta, k_nan_freq());
    // A row count equal to the number of distinct values means no value repeats: 5 rows with 4
    // categories fail here.
    if (num_rows.is_none() || nan_freq.is_none() || qn::truthy(nan_freq) ||
        !qn::compare(num_rows, py::int_(count), Py_EQ)) {
        return false;
    }
    py::object step;
    try {
        py::list steps = qn::new_list(qn::getattr(qn::getattr(meta, k_unit_meta()), k_categories()));
        if (steps.empty()) {
            return false;
        }
        step = py::int_(steps[0]);
    } catch (py::error_already_set &e) {
        if (!e.matches(g_meta_not_extracted)) {
            throw;
        }
        // The unit meta can be without data of its own; the column is then simply not treated as
        // an identifier.
        return false;
    }
    py::list values = qn::new_list(qn::getattr(meta, k_categories()));
    py::object span = py::int_(values[values.size() - 1]) - py::int_(values[0]);
    // With values in ascending order and the step as the smallest gap, the span equals (count - 1)
    // steps just when all gaps are equal. 10, 20, 30, 40 gives 30 = 3 * 10 and passes; 10, 20, 40
    // gives 30 against 2 * 10 and fails. The sums use Python integers, so wide values cannot
    // overflow, and a step of zero is refused.
    return qn::truthy(step) && qn::compare(span, py::int_(count - 1) * step, Py_EQ);
}

// The record's limit of distinct values up to which a numeric column is modelled by its
// frequencies; the default record's without one.
py::ssize_t max_discrete_values(py::handle builder) {
    // Read at each call, so a record replaced on the builder counts from the next column on.
    py::object config = qn::getattr(builder, k_config());
    if (config.is_none()) {
        config = qn::imports().kit.ModelBuilderConfig()();
    }
    return qn::getattr(config, k_max_discrete_values()).cast<py::ssize_t>();
}

// The column model of a plain column meta.
py::object model_for(py::handle meta, py::ssize_t max_discrete) {
    // Tested ahead of the affine and nominal branches so that neither can claim a formatted
    // string.
    if (is_instance(meta, g_formatted_string)) {
        return py::handle(g_formatted_string_model)(meta);
    }
    // An IntegerBool is kept out although it may be affine, and falls through to the nominal test
    // below.
    if (is_instance(meta, g_affine) && !is_instance(meta, g_integer_bool)) {
        const py::ssize_t count = category_count(meta);
        // Must come before the limit on distinct values: a key column of 5 rows has 5 of them,
        // well within the default limit of 20, and would otherwise get a histogram, which does not
        // keep the values unique.
        if (identifier_column(meta, count)) {
            return py::handle(g_enumeration)(meta);
        }
        // A kernel needs two distinct values to have a spread.
        const bool too_few = count >= 0 && count < 2;
        // The limit is inclusive: with 20, a numeric column of 20 distinct values gets the
        // histogram and one of 21 the kernel density. The dtype is looked up last, once the count
        // has passed.
        const bool few_levels =
            count >= 0 && count <= max_discrete && numeric_dtype(meta);
        if (too_few || few_levels) {
            return py::handle(g_histogram)(meta);
        }
        // Reached by columns above the limit, by non-numeric ones such as datetimes with two or
        // more values, and by metas not yet extracted.
        return py::handle(g_kde)(meta);
    }
    if (is_instance(meta, g_nominal)) {
        return py::handle(g_histogram)(meta);
    }
    qn::raise(PyExc_NotImplementedError,
              "There is no column model for the meta " + qn::text(py::repr(meta)) + ".");
}
} // namespace

PYBIND11_MODULE(factory, m) {
    m.attr("Optional") = py::module_::import("typing").attr("Optional");
    py::module_ metadata = py::module_::import("quillane.metadata");
    for (const char *name : {"Affine", "DataFrameMeta", "FormattedString", "IntegerBool", "Meta",
                             "Nominal", "ValueMeta"}) {
        m.attr(name) = metadata.attr(name);
    }
    // release() hands the reference over to the raw pointer, which is why the globals stay valid
    // after the temporary object is gone.
    auto keep = [&](const char *name) { return py::object(metadata.attr(name)).release().ptr(); };
    g_nominal = keep("Nominal");
    g_affine = keep("Affine");
    g_integer_bool = keep("IntegerBool");
    g_formatted_string = keep("FormattedString");
    g_meta_not_extracted = keep("MetaNotExtractedError");
    // Iterates by reference, as the slot has to be written into the table itself and not into a
    // copy.
    for (AnnotationModel &a : g_annotation_models) {
        py::object meta_class = metadata.attr(a.meta_class);
        m.attr(a.meta_class) = meta_class;
        a.meta_slot = meta_class.inc_ref().ptr();
    }
    // This and the model classes below are imported at once, unlike the annotation models, so a
    // failure in one of them stops this module from loading.
    py::object DataFrameModel =
        py::module_::import("quillane.model.ferrazine").attr("DataFrameModel");
    g_data_frame_model = DataFrameModel.inc_ref().ptr();
    m.attr("DataFrameModel") = DataFrameModel;
    py::object Histogram =
        py::module_::import("quillane.model.models.histogram").attr("Histogram");
    g_histogram = Histogram.inc_ref().ptr();
    m.attr("Histogram") = Histogram;
    py::object KernelDensityEstimate =
        py::module_::import("quillane.model.models.kde").attr("KernelDensityEstimate");
    g_kde = KernelDensityEstimate.inc_ref().ptr();
    m.attr("KernelDensityEstimate") = KernelDensityEstimate;
    py::object Enumeration =
        py::module_::import("quillane.model.models.enumeration").attr("Enumeration");
    g_enumeration = Enumeration.inc_ref().ptr();
    m.attr("Enumeration") = Enumeration;
    py::object FormattedStringModel =
        py::module_::import("quillane.model.models.string").attr("FormattedStringModel");
    g_formatted_string_model = FormattedStringModel.inc_ref().ptr();
    m.attr("FormattedStringModel") = FormattedStringModel;

    qn::ClassBuilder(m, "ModelBuilder")
        .doc("Choose the column model of a meta.\n\n"
             "- FormattedString: FormattedStringModel, which generates strings of its pattern.\n"
             "- Integer columns of distinct, evenly stepped values with none missing (an\n"
             "  identifier such as 1, 2, 3, ...): Enumeration, which keeps them distinct.\n"
             "- Integer, Float and other numeric metas: Histogram when the column has at most\n"
             "  `max_discrete_values` (20 by default) distinct values, otherwise\n"
             "  KernelDensityEstimate.\n"
             "- DateTime, TimeDelta and other affine metas: KernelDensityEstimate.\n"
             "- Any affine meta with fewer than two distinct values: Histogram, as a kernel\n"
             "  density needs a spread.\n"
             "- IntegerBool, Bool, String and the other nominal metas: Histogram.\n"
             "- Person, Address and Bank annotations: their annotation models.\n\n"
             "Every model is named after its meta.\n\n"
             "Parameters\n----------\n"
             "config : ModelBuilderConfig, optional\n    A default record when None.\n")
        .def("__init__", {"self", "config"_p = py::none()},
             [](py::handle self, py::object config) { qn::setattr(self, k_config(), config); })
        .def(
            "__call__", {"self", "meta"},
            [](py::handle self, py::object meta) {
                if (annotation_kind(meta) != nullptr) {
                    // Called through the instance, so a subclass that overrides `_from_annotation`
                    // is respected.
                    return qn::getattr(self, k_from_annotation_attr())(meta);
                }
                return model_for(meta, max_discrete_values(self));
            },
            qn::doc("The column model for meta."))
        .def(
            "_from_annotation", {"self", "meta"},
            [](py::handle self, py::object meta) {
                // Looked up again because ModelFactory calls this method directly, without passing
                // through `__call__`.
                const AnnotationModel *kind = annotation_kind(meta);
                if (kind != nullptr) {
                    return annotation_model(*kind, meta);
                }
                // Annotations without a model of their own (a company, say) hold one joined
                // value per row and are modelled like a plain column.
                return py::reinterpret_borrow<py::object>(self)(meta);
            },
            qn::doc("The column model for an annotation meta, which stands for several raw "
                    "columns."))
        .finish();

    qn::ClassBuilder(m, "ModelFactory")
        .doc("Turn a DataFrameMeta into a DataFrameModel with one column model per column.\n\n"
             "Parameters\n----------\n"
             "config : optional\n    The model-builder configuration record, handed to the "
             "ModelBuilder.\n")
        .def("__init__", {"self", "config"_p = py::none()},
             [](py::handle self, py::object config) { qn::setattr(self, k_config(), config); })
        .def(
            "__call__", {"self", "df_meta", "type_overrides"_p = py::none()},
            [](py::handle self, py::object df_meta,
               std::optional<qn::Exact<py::list>> type_overrides) {
                py::dict overrides;
                // Collected into a list once, to serve both the membership test and the error
                // message.
                py::list names = qn::new_list(qn::getattr(df_meta, k_keys())());
                if (type_overrides) {
                    for (py::handle model : *type_overrides) {
                        py::object name = qn::getattr(model, k_name());
                        // Checked for all overrides before any column model is built, so a
                        // misspelt name fails early.
                        if (!qn::contains(names, name)) {
                            qn::raise(PyExc_ValueError,
                                      "The type override " + qn::text(py::repr(model)) +
                                          " names no column of the meta; the columns are " +
                                          qn::text(py::repr(names)) + ".");
                        }
                        // Two overrides for the same column do not raise; the later one in the
                        // list replaces the earlier.
                        overrides[name] = model;
                    }
                }
                // ModelBuilder is looked up in the module at call time, so a class put in its
                // place there is the one used. One builder serves all columns of the call.
                py::object builder =
                    py::module_::import("quillane.model.factory")
                        .attr("ModelBuilder")("config"_a = qn::getattr(self, k_config()));
                py::object annotations = qn::getattr(df_meta, k_annotations());
                py::list models;
                for (py::handle pair : py::iter(qn::getattr(df_meta, k_items())())) {
                    py::object name = qn::get_item(pair, py::int_(0));
                    py::object child = qn::get_item(pair, py::int_(1));
                    // Tested first, so the builder is not run for an overridden column. An
                    // override thus also helps with a column for which the builder would raise
                    // NotImplementedError.
                    if (qn::contains(overrides, name)) {
                        models.append(overrides[name]);
                    } else if (qn::contains(annotations, name)) {
                        // Goes straight to the annotation route, which returns to the plain choice
                        // for annotations outside the table.
                        models.append(qn::getattr(builder, k_from_annotation_attr())(child));
                    } else {
                        models.append(builder(child));
                    }
                }
                py::object df_model =
                    py::handle(g_data_frame_model)("meta"_a = df_meta, "models"_a = models);
                // Through item assignment, so the model's meta holds each override's own meta.
                for (auto kv : overrides) {
                    df_model[kv.first] = kv.second;
                }
                return df_model;
            },
            qn::doc("The DataFrameModel of df_meta.\n\n"
                    "Parameters\n----------\n"
                    "df_meta : DataFrameMeta\n    The extracted description of the frame.\n"
                    "type_overrides : list of Model, optional\n    Column models that replace "
                    "the ones the builder would choose for their\n    columns.\n"))
        .finish();
}

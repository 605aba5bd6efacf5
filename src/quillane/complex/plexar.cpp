// quillane.complex.plexar: PlexarSynthesizer, the synthesizer of one table of independent rows:
// it splits the column models between its variational-autoencoder engine and independent
// sampling, learns, generates in batches, encodes into the latent space, and exports and imports.
#include <quillane/quillane.hpp>
#include <quillane/brief.hpp>
#include <quillane/finite.hpp>
#include <quillane/model.hpp>

#include <quillane/keras.hpp>
#include <quillane/layers.hpp>
#include <quillane/stored.hpp>
#include <quillane/values.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {
QN_NAME(k_df_meta, "df_meta")
QN_NAME(k_df_meta_attr, "_df_meta")
QN_NAME(k_type_overrides, "type_overrides")
QN_NAME(k_differential_privacy_attr, "_differential_privacy")
QN_NAME(k_differential_privacy, "differential_privacy")
QN_NAME(k_privacy_config_attr, "_privacy_config")
QN_NAME(k_df_model_attr, "_df_model")
QN_NAME(k_df_model_shallow, "_df_model_shallow")
QN_NAME(k_df_model_deep, "_df_model_deep")
QN_NAME(k_df_transformer, "_df_transformer")
QN_NAME(k_engine, "_engine")
QN_NAME(k_optimizer, "optimizer")
QN_NAME(k_losses_attr, "_losses")
QN_NAME(k_steps_per_epoch_attr, "_steps_per_epoch")
QN_NAME(k_global_step, "_global_step")
QN_NAME(k_init_engine, "_init_engine")
QN_NAME(k_split_df_model, "_split_df_model")
QN_NAME(k_model_builder_config, "model_builder_config")
QN_NAME(k_value_factory_config, "value_factory_config")
QN_NAME(k_meta_transformer_config, "meta_transformer_config")
QN_NAME(k_network, "network")
QN_NAME(k_capacity, "capacity")
QN_NAME(k_num_layers, "num_layers")
QN_NAME(k_residual_depths, "residual_depths")
QN_NAME(k_latent_size, "latent_size")
QN_NAME(k_learning_rate, "learning_rate")
QN_NAME(k_clip_gradients, "clip_gradients")
QN_NAME(k_noise_multiplier, "noise_multiplier")
QN_NAME(k_num_microbatches, "num_microbatches")
QN_NAME(k_l2_norm_clip, "l2_norm_clip")
QN_NAME(k_batch_size, "batch_size")
QN_NAME(k_buffer_size, "buffer_size")
QN_NAME(k_jit_compile, "jit_compile")
QN_NAME(k_synthesis_batch_size, "synthesis_batch_size")
QN_NAME(k_optimizer_privacy, "optimizer_privacy")
QN_NAME(k_epsilon, "epsilon")
QN_NAME(k_df_value, "df_value")
QN_NAME(k_learned_input_size, "learned_input_size")
QN_NAME(k_set_custom_loss, "set_custom_loss")
QN_NAME(k_preprocess_df, "preprocess_df")
QN_NAME(k_shallow_fit, "_shallow_fit")
QN_NAME(k_fit_transform_df, "_fit_transform_df")
QN_NAME(k_build_engine, "_build_engine")
QN_NAME(k_create_tf_dataset, "create_tf_dataset")
QN_NAME(k_calculate_epochs, "_calculate_epochs_from_iterations")
QN_NAME(k_fit_engine, "fit_engine")
QN_NAME(k_create_callbacks, "create_callbacks")
QN_NAME(k_out_columns, "out_columns")
QN_NAME(k_compile, "compile")
QN_NAME(k_frequencies, "frequencies")
QN_NAME(k_num_slots, "num_categories_with_nan")
QN_NAME(k_num_categories, "num_categories")
QN_NAME(k_categories_, "categories_")
QN_NAME(k_is_fitted, "is_fitted")
QN_NAME(k_value_counts, "value_counts")
QN_NAME(k_reindex, "reindex")
QN_NAME(k_assign, "assign")
QN_NAME(k_child_values, "child_values")
QN_NAME(k_ml_full, "ml_full")
QN_NAME(k_compute_loss, "compute_loss")
QN_NAME(k_iterations, "iterations")
QN_NAME(k_numpy, "numpy")
QN_NAME(k_fit_keras, "fit")
QN_NAME(k_iloc, "iloc")
QN_NAME(k_nan_associations, "nan_associations")
QN_NAME(k_decode, "decode")
QN_NAME(k_trainable_variables, "trainable_variables")
QN_NAME(k_set_noise, "set_noise")
QN_NAME(k_cov, "cov")
QN_NAME(k_learned_output_size, "learned_output_size")
QN_NAME(k_output_scale, "output_scale")
QN_NAME(k_output_shift, "output_shift")
QN_NAME(k_output_min, "output_min")
QN_NAME(k_output_max, "output_max")
QN_NAME(k_output_map, "output_map")
QN_NAME(k_is_unique, "is_unique")
QN_NAME(k_hasnans, "hasnans")
QN_NAME(k_synthesis_graphs, "_synthesis_graphs")
QN_NAME(k_clear, "clear")
QN_NAME(k_range, "range")
QN_NAME(k_shuffle, "shuffle")
QN_NAME(k_repeat, "repeat")
QN_NAME(k_batch, "batch")
QN_NAME(k_prefetch, "prefetch")
QN_NAME(k_synthesize, "synthesize")
QN_NAME(k_validate_rules, "_validate_association_rules")
QN_NAME(k_split_associations, "_split_engine_non_engine_associations")
QN_NAME(k_shallow_synthesize, "_shallow_synthesize")
QN_NAME(k_shallow_dtypes, "_shallow_dtypes")
QN_NAME(k_from_dict_df, "from_dict")
QN_NAME(k_sample, "sample")
QN_NAME(k_encode, "encode")
QN_NAME(k_get_data_feed_dict, "_get_data_feed_dict")
QN_NAME(k_reset_index, "reset_index")
QN_NAME(k_from_records, "from_records")
QN_NAME(k_concatenate, "concatenate")
QN_NAME(k_set_variables, "_set_variables")
QN_NAME(k_get_variables, "_get_variables")
QN_NAME(k_export_model, "export_model")
QN_NAME(k_transformers, "transformers")
QN_NAME(k_from_file_or_path, "from_file_or_path")
QN_NAME(k_get_model_dict, "get_model_dict")
QN_NAME(k_check_compat, "check_model_dict_compatibility")
QN_NAME(k_from_dict_static, "_from_dict")
QN_NAME(k_postcode_model, "postcode_model")
QN_NAME(k_postcode_level, "postcode_level")
QN_NAME(k_hidden_model_gender, "hidden_model_gender")
QN_NAME(k_hidden_model_country, "hidden_model_country")
QN_NAME(k_update, "update")
QN_NAME(k_name_scope, "name_scope")
QN_NAME(k_dunder_new, "__new__")
QN_NAME(k_from_meta, "from_meta")
QN_NAME(k_warmup_steps, "warmup_steps")
QN_NAME(k_is_compiled, "_is_compiled")
QN_NAME(k_encoding, "encoding")
QN_NAME(k_beta, "beta")
QN_NAME(k_encoding_step, "global_step")
QN_NAME(k_mro, "__mro__")
QN_NAME(k_dunder_module, "__module__")

constexpr long k_steps_per_epoch = 50;
// Training steps run per call of the traced step: the fit loop's own work between calls is
// as long as a step of a small table. It divides an epoch.
constexpr long k_steps_per_execution = 10;
constexpr long k_max_epochs = 400;
// The default run stops on rows it does not train on: this share of the rows, at least
// k_min_held_out of them and at most k_max_held_out, is held out and its loss watched.
constexpr double k_held_out_share = 0.2;
constexpr long k_min_held_out = 20;
constexpr long k_max_held_out = 5000;
constexpr long k_held_out_seed = 29;
// A table too small to hold rows out trains at most this many epochs without a step count:
// past the warm-up and the patience, a model of a few dozen rows only learns them by heart.
constexpr long k_small_table_epochs = 20;
// The divergence weight of a model first trained on at least k_smooth_rows rows. The loss is a
// sum over the columns, so on a table of many columns a weight of 1 leaves the posteriors
// nearly points and the prior's draws fall between them: on tables of 20 to 74 columns and
// 600 to 3,500 rows a weight of 3 kept more of the pairs and the marginals (a weight of 5 lost
// classifier scores). On diamonds' 10 columns it cost a tenth of the classifier score, so the
// weight grows with the columns, one per k_columns_per_beta of them, from 1 to k_smooth_beta.
// On fewer rows it made the held-out loss go on falling, the run longer and the rows nearer
// the learnt ones, so there it stays 1.
constexpr long k_smooth_rows = 500;
constexpr double k_smooth_beta = 3.0;
constexpr double k_columns_per_beta = 7.0;
// The default latent size: half the engine's columns, from k_min_latent to k_max_latent. 8
// keeps the pairs and rare values of wide tables, which 3 squeezes out; on a few columns a
// narrower code keeps the relations a classifier reads (diamonds' cut: 0.56 at 8, 0.60 at 5).
constexpr long k_min_latent = 3;
constexpr long k_max_latent = 8;

double smoothing_beta(long columns) {
    return std::clamp(static_cast<double>(columns) / k_columns_per_beta, 1.0, k_smooth_beta);
}

PyObject *g_plexar = nullptr;       // PlexarSynthesizer: import and rebuild always make this class
PyObject *g_incompatible = nullptr; // IncompatibleSynthesizerVersion
PyObject *g_min_version = nullptr;  // the parsed "2.8"
PyObject *g_own_version = nullptr;  // the kit's own version, parsed
PyObject *g_gather_rows = nullptr;   // the data set's map function
PyObject *g_plateau = nullptr;       // PlateauManager

// ------------------------------------------------------------------ annotation models
// The annotation models live in modules of their own that may not be installed: a module that
// is missing means no column model of that kind exists, so nothing is one.
struct AnnotationClass {
    const char *module;
    const char *name;
    PyObject *slot; // the class, Py_None when its module is not there, nullptr before the lookup
};
AnnotationClass g_person{"quillane.model.models.person", "PersonModel", nullptr};
AnnotationClass g_gender{"quillane.model.models.person", "GenderModel", nullptr};
AnnotationClass g_country{"quillane.model.models.person", "CountryModel", nullptr};
AnnotationClass g_address{"quillane.model.models.address", "AddressModel", nullptr};
AnnotationClass g_bank{"quillane.model.models.bank", "BankModel", nullptr};

py::handle annotation_class(AnnotationClass &a) {
    if (a.slot == nullptr) {
        PyObject *module = PyImport_ImportModule(a.module);
        if (module == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
                throw py::error_already_set();
            }
            py::error_already_set e;
            py::object missing = e.value().attr("name");
            // Only the absence of that very module; a module that fails inside is its own error.
            if (missing.is_none() || qn::text(missing) != a.module) {
                throw e;
            }
            a.slot = Py_NewRef(Py_None);
        } else {
            py::object cls = py::reinterpret_steal<py::object>(module).attr(a.name);
            a.slot = cls.release().ptr();
        }
    }
    return a.slot;
}

bool is_annotation_model(py::handle o, AnnotationClass &a) {
    py::handle cls = annotation_class(a);
    return !cls.is_none() && qn::is_instance(o, cls);
}

// ------------------------------------------------------------------ small helpers
py::object config_of(py::handle self) { return qn::getattr(self, k_config()); }
py::object engine_of(py::handle self) { return qn::getattr(self, k_engine()); }
py::object df_value_of(py::handle self) { return qn::getattr(engine_of(self), k_df_value()); }

long learned_input_size(py::handle self) {
    return qn::getattr(df_value_of(self), k_learned_input_size())().cast<long>();
}

// No learned input and no engine models: every column is sampled on its own.
bool engine_has_nothing(py::handle self) {
    return learned_input_size(self) == 0 && qn::length(qn::getattr(self, k_df_model_deep())) == 0;
}

void assert_true(bool ok) {
    if (!ok && qn::truthy(qn::imports().std.debug())) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

[[noreturn]] void type_error(py::handle o, const char *expected, const char *argname) {
    qn::arg_type_error(o.ptr(), expected, argname);
    throw py::error_already_set();
}

py::object empty_frame(py::handle rows) {
    return qn::imports().pandas.DataFrame()("index"_a = qn::imports().pandas.RangeIndex()(rows));
}

// with tf.name_scope(name): body()
template <class F> void in_name_scope(const char *name, F &&body) {
    qn::with_context(qn::tf().attr("name_scope")(name), [&](py::handle) { body(); });
}

// cls(**d) as a call statement expands a mapping: anything else is the interpreter's TypeError.
py::object call_with_mapping(py::handle cls, py::handle d) {
    if (!PyDict_Check(d.ptr())) {
        PyErr_Format(PyExc_TypeError, "argument after ** must be a mapping, not %.200s",
                     Py_TYPE(d.ptr())->tp_name);
        throw py::error_already_set();
    }
    return qn::steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), d.ptr()));
}

// ------------------------------------------------------------------ assembly
py::object build_optimizer(py::handle self) {
    py::object config = config_of(self);
    py::handle optimizers = qn::imports().kit.Optimizers();
    py::object name = qn::getattr(config, k_optimizer());
    if (qn::truthy(qn::getattr(self, k_differential_privacy_attr()))) {
        py::object cls = qn::getattr(optimizers, k_optimizer_privacy())(name);
        return cls("name"_a = "optimizer",
                   "learning_rate"_a = qn::getattr(config, k_learning_rate()),
                   "noise_multiplier"_a = qn::getattr(config, k_noise_multiplier()),
                   "num_microbatches"_a = qn::getattr(config, k_num_microbatches()),
                   "l2_norm_clip"_a = qn::getattr(config, k_l2_norm_clip()));
    }
    py::object cls = qn::getattr(optimizers, k_optimizer())(name);
    return cls("name"_a = "optimizer", "learning_rate"_a = qn::getattr(config, k_learning_rate()),
               "clipnorm"_a = qn::getattr(config, k_clip_gradients()));
}

// The network keywords in their fixed order, with every None left out.
py::dict network_kwargs(py::handle config) {
    py::object capacity = qn::getattr(config, k_capacity());
    py::object num_layers = qn::getattr(config, k_num_layers());
    const bool layered = qn::truthy(num_layers);
    py::object layer_sizes = py::none();
    if (layered) {
        py::list sizes;
        const long n = num_layers.cast<long>();
        for (long i = 0; i < n; ++i) {
            sizes.append(capacity);
        }
        layer_sizes = sizes;
    }
    std::pair<const char *, py::object> entries[] = {
        {"name", py::str("encoder")},
        {"input_size", capacity},
        {"depths", qn::getattr(config, k_residual_depths())},
        {"layer_sizes", layer_sizes},
        {"output_size", layered ? py::object(py::none()) : capacity},
        {"activation", qn::getattr(config, k_activation())},
        {"gullistor", qn::getattr(config, k_gullistor())},
    };
    py::dict kwargs;
    for (auto &[key, value] : entries) {
        if (!value.is_none()) {
            kwargs[key] = value;
        }
    }
    return kwargs;
}

// The split of the models reads the number of rows the meta was extracted from, and asserts
// there were some: said here in words.
void require_extracted(py::handle df_meta) {
    if (!qn::is_instance(df_meta, qn::imports().kit.DataFrameMeta())) {
        return;
    }
    py::object rows = qn::getattr(df_meta, k_num_rows());
    if (rows.is_none()) {
        qn::raise(PyExc_ValueError, "The meta has not been extracted from a table: build the "
                                    "synthesizer from MetaExtractor.extract(df).");
    }
    if (!qn::truthy(rows)) {
        qn::raise(PyExc_ValueError, "The meta was extracted from a table without rows; a "
                                    "synthesizer needs at least one row to learn from.");
    }
}

void init_engine(py::handle self, py::object df_meta, py::object type_overrides) {
    auto &kit = qn::imports().kit;
    py::object config = config_of(self);
    py::object factory = kit.ModelFactory()("config"_a = qn::getattr(config, k_model_builder_config()));
    qn::setattr(self, k_df_meta(), df_meta);
    py::object df_model = factory(df_meta, "type_overrides"_a = type_overrides);
    qn::setattr(self, k_df_model_attr(), df_model);
    py::object pair = qn::getattr(self, k_split_df_model())(df_model);
    py::object shallow = qn::get_item(pair, py::int_(0));
    py::object deep = qn::get_item(pair, py::int_(1));
    qn::setattr(self, k_df_model_shallow(), shallow);
    qn::setattr(self, k_df_model_deep(), deep);
    py::object df_value = qn::getattr(kit.ValueExtractor(), k_extract())(
        "df_model"_a = deep, "config"_a = qn::getattr(config, k_value_factory_config()));
    // A missing-value association binds a column's missing-value indicator, which only number
    // columns have: a column modelled by its categories keeps a missing value as a category.
    py::object rules = py::getattr(df_meta, k_associations(), py::none());
    for (py::handle rule : rules.is_none() ? py::list() : py::list(rules)) {
        py::object nan_columns = py::getattr(rule, k_nan_associations(), py::none());
        for (py::handle column : nan_columns.is_none() ? py::list() : py::list(nan_columns)) {
            if (!qn::contains(df_value, column)) {
                continue;
            }
            // Association draws read the indicator by its usual name.
            if (qn::contains(deep, py::str(column) + py::str("_nan"))) {
                qn::raise(PyExc_ValueError,
                          "The association names " + qn::text(py::repr(column)) +
                              " among its nan_associations, but the table's column " +
                              qn::text(py::repr(py::str(column) + py::str("_nan"))) +
                              " has the name of its missing-value indicator; rename that "
                              "column to associate the missing values.");
            }
            if (!qn::contains(df_value, py::str(column) + py::str("_nan"))) {
                qn::raise(PyExc_ValueError,
                          "The association names " + qn::text(py::repr(column)) +
                              " among its nan_associations, but the column is modelled by its "
                              "categories, which keep a missing value as a category of their "
                              "own; list it among the associations instead.");
            }
        }
    }
    qn::setattr(self, k_df_transformer(),
                qn::getattr(kit.DataFrameTransformer(), k_from_meta())(
                    deep, "config"_a = qn::getattr(config, k_meta_transformer_config())));
    py::dict kwargs = network_kwargs(config);
    py::object network = qn::get_item(kit.module_registry(), qn::getattr(config, k_network()));
    py::object encoder = network(**kwargs);
    kwargs["name"] = "decoder";
    py::object latent = qn::getattr(config, k_latent_size());
    if (latent.is_none()) {
        const long columns = static_cast<long>(qn::length(df_value));
        latent = py::int_(std::clamp(columns / 2, k_min_latent, k_max_latent));
    }
    kwargs["input_size"] = latent;
    py::object decoder = network(**kwargs);
    qn::setattr(self, k_optimizer(), build_optimizer(self));
    qn::setattr(self, k_engine(),
                kit.PlexarEngine()("name"_a = "vae", "df_value"_a = df_value,
                                   "encoder"_a = encoder, "decoder"_a = decoder));
}

// ------------------------------------------------------------------ split
py::tuple split_df_model(py::handle df_model) {
    auto &kit = qn::imports().kit;
    py::object shallow = kit.DataFrameModel()(kit.DataFrameMeta()("name"_a = "shallow_models"));
    py::object deep = kit.DataFrameModel()(kit.DataFrameMeta()("name"_a = "deep_models"));
    py::list shallow_list, deep_list;
    py::object rows = qn::getattr(df_model, k_num_rows());
    assert_true(!rows.is_none() && qn::truthy(rows));
    const double bound = std::sqrt(rows.cast<double>());
    py::handle meta_not_extracted = kit.MetaNotExtractedError();
    for (py::handle model : py::iter(qn::getattr(df_model, k_values())())) {
        if (qn::is_instance(model, kit.Enumeration())) {
            shallow_list.append(model);
        } else if (qn::is_instance(model, kit.ContinuousModel())) {
            deep_list.append(model);
        } else if (is_annotation_model(model, g_bank) ||
                   qn::is_instance(model, kit.FormattedStringModel())) {
            shallow_list.append(model);
        } else if (is_annotation_model(model, g_person)) {
            py::object gender = qn::getattr(model, k_hidden_model_gender());
            if (is_annotation_model(gender, g_gender)) {
                deep_list.append(gender);
            }
            py::object country = qn::getattr(model, k_hidden_model_country());
            if (is_annotation_model(country, g_country)) {
                deep_list.append(country);
            }
            shallow_list.append(model);
        } else if (is_annotation_model(model, g_address)) {
            shallow_list.append(model);
            py::object postcode = qn::getattr(model, k_postcode_model());
            if (!postcode.is_none()) {
                try {
                    if (qn::length(qn::getattr(postcode, k_categories())) > 0) {
                        deep_list.append(postcode);
                    }
                } catch (py::error_already_set &e) {
                    if (!e.matches(meta_not_extracted)) {
                        throw;
                    }
                }
            }
        } else if (qn::is_instance(model, kit.PostcodeModel()) &&
                   qn::getattr(model, k_postcode_level()).cast<long>() < 2) {
            // Its own sampling makes the postcodes new; the engine would give back real ones.
            shallow_list.append(model);
        } else if (qn::is_instance(model, kit.DeepCategorical())) {
            deep_list.append(model);
        } else if (qn::is_instance(model, kit.DiscreteModel())) {
            const auto k = static_cast<double>(qn::length(qn::getattr(model, k_categories())));
            (k > bound ? shallow_list : deep_list).append(model);
        }
        // Any other kind of model is in neither collection.
    }
    py::object annotations = qn::getattr(qn::getattr(df_model, k_meta()), k_annotations());
    auto fill = [&](py::handle result, py::list &models) {
        py::dict by_name;
        py::list names;
        for (py::handle model : models) {
            py::object name = qn::getattr(model, k_name());
            if (qn::contains(annotations, name)) {
                names.append(name);
            }
            by_name[name] = model;
        }
        qn::getattr(result, k_update())(by_name);
        qn::setattr(qn::getattr(result, k_meta()), k_annotations(), names);
    };
    fill(shallow, shallow_list);
    fill(deep, deep_list);
    return py::make_tuple(shallow, deep);
}

// ------------------------------------------------------------------ learning
py::dict data_feed_dict(py::handle self, py::handle df) {
    py::handle tf = qn::tf();
    py::dict feed;
    auto add = [&](py::handle value) {
        py::object name = qn::getattr(value, k_name());
        py::object column = qn::getattr(qn::get_item(df, name), k_to_numpy())();
        py::object t = tf.attr("constant")(column, "dtype"_a = qn::getattr(value, k_dtype()));
        feed[name] = tf.attr("expand_dims")(t, "axis"_a = -1);
    };
    for (py::handle value : py::iter(qn::getattr(df_value_of(self), k_values())())) {
        add(value);
        if (py::hasattr(value, k_child_values())) {
            for (py::handle child : py::iter(qn::getattr(value, k_child_values()))) {
                add(child);
            }
        }
    }
    return feed;
}

void build_engine(py::handle self, py::handle df_train_pre) {
    if (engine_has_nothing(self)) {
        return;
    }
    py::object engine = engine_of(self);
    py::object optimizer = qn::getattr(self, k_optimizer());
    py::object jit = qn::getattr(config_of(self), k_jit_compile());
    // Compiling again with the same optimizer and setting changes nothing but drops the traced
    // training step, which a later learn would then trace anew (seconds on a wide table).
    const bool compiled = qn::truthy(py::getattr(engine, k_is_compiled(), py::bool_(false))) &&
                          qn::getattr(engine, k_optimizer()).is(optimizer) &&
                          qn::truthy(jit) == qn::truthy(qn::getattr(engine, k_jit_compile()));
    if (!compiled) {
        qn::getattr(engine, k_compile())("optimizer"_a = optimizer, "jit_compile"_a = jit,
                                         "steps_per_execution"_a = k_steps_per_execution);
    }
    // Slots made before the fit loop: a first traced step that creates them is traced twice,
    // and on a wide table one trace takes seconds.
    if (py::hasattr(optimizer, "build") && !qn::truthy(py::getattr(optimizer, "_built",
                                                                     py::bool_(false)))) {
        optimizer.attr("build")(qn::getattr(engine, k_trainable_variables()));
    }
    py::handle categorical = qn::imports().kit.CategoricalValue();
    py::list values;
    for (py::handle value : py::iter(qn::getattr(df_value_of(self), k_values())())) {
        if (qn::is_instance(value, categorical)) {
            values.append(value);
        }
    }
    in_name_scope("categorical_frequencies", [&] {
        for (py::handle value : values) {
            py::object column = qn::get_item(df_train_pre, qn::getattr(value, k_name()));
            py::object shares = qn::getattr(column, k_value_counts())("normalize"_a = true);
            py::object codes = qn::imports().pandas.RangeIndex()(qn::getattr(value, k_num_slots()));
            shares = qn::getattr(qn::getattr(shares, k_reindex())(codes), k_fillna())(0.0);
            qn::getattr(qn::getattr(value, k_frequencies()), k_assign())(
                qn::getattr(shares, k_tolist())());
        }
    });
}

// A data set of row indices, arranged by `arrange` (shuffled, repeated, batched), whose
// batches are gathered from one float32 table of the frame in a single op and split into the
// columns: the same stream as one of the rows' dictionaries, without a per-row, per-column
// stage in the pipeline.
template <class Arrange>
py::object gathered_rows(py::handle df, Arrange arrange) {
    py::list names = qn::new_list(qn::getattr(df, k_columns()));
    py::object matrix = qn::getattr(df, k_to_numpy())(
        "dtype"_a = "float32", "na_value"_a = std::numeric_limits<double>::quiet_NaN());
    py::object table = qn::tf().attr("constant")(matrix);
    py::handle Dataset = qn::tf().attr("data").attr("Dataset");
    py::object ds = arrange(qn::getattr(Dataset, k_range())(py::int_(qn::length(df))));
    return qn::getattr(ds, k_map())(
        qn::imports().std.partial()(py::handle(g_gather_rows), table, names));
}

py::object tf_dataset(py::handle self, py::handle df, std::optional<qn::Exact<py::int_>> shuffle,
                      long prefetch) {
    if (engine_has_nothing(self)) {
        return py::none();
    }
    py::object config = config_of(self);
    const long rows = static_cast<long>(qn::length(df));
    py::object configured = qn::getattr(config, k_buffer_size());
    long buffer = configured.is_none() ? rows : std::min(configured.cast<long>(), rows);
    if (shuffle) {
        buffer = shuffle->cast<long>();
    }
    py::object ds;
    in_name_scope("dataset", [&] {
        ds = gathered_rows(df, [&](py::object d) {
            d = qn::getattr(d, k_shuffle())(buffer);
            d = qn::getattr(d, k_repeat())();
            return qn::getattr(d, k_batch())(qn::getattr(config, k_batch_size()));
        });
        ds = qn::getattr(ds, k_prefetch())(prefetch);
    });
    return ds;
}

// The rows of a preprocessed frame split into those trained on and those held out, by a fixed
// seed so that the same frame always holds out the same rows; (frame, None) when the table is
// too small to spare any.
std::pair<py::object, py::object> hold_out(py::handle df) {
    const long rows = static_cast<long>(qn::length(df));
    const long wanted = std::min(k_max_held_out, static_cast<long>(rows * k_held_out_share));
    if (wanted < k_min_held_out) {
        return {py::reinterpret_borrow<py::object>(df), py::none()};
    }
    py::object random = qn::imports().numpy.module().attr("random");
    py::object order = random.attr("default_rng")(k_held_out_seed).attr("permutation")(rows);
    py::object iloc = qn::getattr(df, k_iloc());
    py::object kept = qn::get_item(iloc, qn::get_item(order, py::slice(wanted, rows, 1)));
    py::object held = qn::get_item(iloc, qn::get_item(order, py::slice(0, wanted, 1)));
    return {kept, held};
}

// The held-out rows as one pass of large batches, in a fixed order.
py::object held_out_dataset(py::handle df) {
    return gathered_rows(df, [](py::object d) { return qn::getattr(d, k_batch())(4096); });
}

// Beyond this many learnt rows the decoder's noise shrinks, below k_smooth_rows it grows (see
// calibrate_noise).
constexpr double k_full_noise_rows = 1000.0;
constexpr double k_small_table_noise = 1.6;
// Rounds of draws over which the categories' shares are brought to the learnt ones, until every
// share is within about the error of the draws themselves.
constexpr long k_share_rounds = 10;
constexpr double k_share_tolerance = 0.005;
constexpr long k_share_draws = 20000;

// Rows enough to measure a column's reconstruction error within a few thousandths.
constexpr long k_calibration_rows = 5000;

// Mean, standard deviation and the second smallest and largest of the finite entries of a 1-D
// float buffer, in one pass. The spread is 0 below two entries, the inner extremes NaN below
// three.
struct Summary {
    double mean = 0.0, std = 0.0;
    double inner_min = std::numeric_limits<double>::quiet_NaN();
    double inner_max = std::numeric_limits<double>::quiet_NaN();
};

Summary summarise(py::handle values) {
    using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
    Doubles a = Doubles::ensure(values);
    if (!a) {
        throw py::error_already_set();
    }
    const double *x = a.data();
    const py::ssize_t n = a.size();
    const double inf = std::numeric_limits<double>::infinity();
    double sum = 0.0, squares = 0.0, lo1 = inf, lo2 = inf, hi1 = -inf, hi2 = -inf;
    long count = 0;
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < n; ++i) {
            const double v = x[i];
            if (!std::isfinite(v)) {
                continue;
            }
            ++count;
            sum += v;
            squares += v * v;
            if (v < lo1) {
                lo2 = lo1;
                lo1 = v;
            } else if (v < lo2) {
                lo2 = v;
            }
            if (v > hi1) {
                hi2 = hi1;
                hi1 = v;
            } else if (v > hi2) {
                hi2 = v;
            }
        }
    }
    Summary out;
    if (count >= 2) {
        out.mean = sum / count;
        out.std = std::sqrt(std::max(0.0, squares / count - out.mean * out.mean));
    }
    if (count >= 3) {
        out.inner_min = lo2;
        out.inner_max = hi2;
    }
    return out;
}

// Drawn numbers are mapped onto the distribution of the numbers given to learn, through knots
// at their quantiles, not only brought to their mean and spread, which leaves the draws'
// shape: where one value holds more than k_sparse_share of the rows, its rows are one block of
// codes and the draws spilled over its edge, so ames' porch areas came back with up to eight
// times their share of other values, shrunk towards 0, and the few codes past the edge gave
// values of one or two rows again and again. There the knots are the block's two ends and the
// ranks of the other values. Measured on six tables, the map also took the numbers' 1 - KS up
// by 0.01 to 0.035 on three and kept it on the others, pairs and classifier scores within
// their spread.
constexpr double k_sparse_share = 0.5;
using qn::k_map_knots;

// Pure C++: the knots (drawn code, learnt code) of a column's map, or none below three learnt
// codes or two draws. `x` are the given rows' numbers and `z` their codes, row by row; where
// they disagree on which rows are present, no block is looked for. The codes rise with the
// numbers, so the rows of the commonest value are one block of ranks of the sorted codes.
std::pair<std::vector<double>, std::vector<double>> map_knots(const double *x, const double *z,
                                                              py::ssize_t n,
                                                              std::vector<double> drawn) {
    std::vector<double> xs, zs;
    bool aligned = true;
    for (py::ssize_t i = 0; i < n; ++i) {
        aligned = aligned && std::isfinite(z[i]) == std::isfinite(x[i]);
        if (std::isfinite(z[i])) {
            xs.push_back(x[i]);
            zs.push_back(z[i]);
        }
    }
    drawn.erase(std::remove_if(drawn.begin(), drawn.end(),
                               [](double v) { return !std::isfinite(v); }),
                drawn.end());
    const long m = static_cast<long>(zs.size());
    if (m < 3 || drawn.size() < 2) {
        return {};
    }
    long below = 0, count = 0;
    if (aligned) {
        std::sort(xs.begin(), xs.end());
        for (long i = 0, j = 0; i < m; i = j) {
            for (j = i; j < m && xs[j] == xs[i]; ++j) {
            }
            if (j - i > count) {
                below = i;
                count = j - i;
            }
        }
    }
    if (static_cast<double>(count) <= k_sparse_share * static_cast<double>(m)) {
        below = count = 0;
    }
    std::sort(zs.begin(), zs.end());
    std::sort(drawn.begin(), drawn.end());
    // Ranks spread evenly over each run of other values, in proportion to its length.
    const long others = m - count;
    const long budget = std::min(k_map_knots, others);
    std::vector<long> ranks;
    if (count > 0) {
        ranks = {below, below + count - 1};
    }
    for (auto [lo, len] : {std::pair<long, long>{0, below}, {below + count, m - below - count}}) {
        if (len <= 0) {
            continue;
        }
        const long knots = std::clamp((budget * len + others - 1) / others, std::min(2L, len), len);
        for (long i = 0; i < knots; ++i) {
            ranks.push_back(lo + (knots == 1 ? 0 : (i * (len - 1) + (knots - 1) / 2) / (knots - 1)));
        }
    }
    std::sort(ranks.begin(), ranks.end());
    ranks.erase(std::unique(ranks.begin(), ranks.end()), ranks.end());
    std::vector<double> from, to;
    const double last = static_cast<double>(drawn.size() - 1);
    for (long r : ranks) {
        const double at = (static_cast<double>(r) + 0.5) / static_cast<double>(m) * last;
        const auto lo = static_cast<size_t>(std::floor(at));
        const size_t hi = std::min(lo + 1, drawn.size() - 1);
        const double d = drawn[lo] + (at - static_cast<double>(lo)) * (drawn[hi] - drawn[lo]);
        // Draws that tie leave out a knot: the map's codes must rise strictly in the float32
        // the engine draws in.
        const double knot = static_cast<float>(d);
        if (from.empty() || knot > from.back()) {
            from.push_back(knot);
            to.push_back(to.empty() ? zs[r] : std::max(zs[r], to.back()));
        }
    }
    if (from.size() < 2) {
        return {};
    }
    return {from, to};
}

std::vector<double> doubles_of(py::handle values) {
    using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
    Doubles a = Doubles::ensure(values);
    if (!a) {
        throw py::error_already_set();
    }
    return std::vector<double>(a.data(), a.data() + a.size());
}

// The knots of a column's map as the value stores them, or None (see map_knots); `raw` is the
// given rows' column as the user gave it, read as numbers.
py::object drawn_map(py::handle raw, py::handle learnt, py::handle drawn) {
    const std::vector<double> z = doubles_of(learnt);
    std::vector<double> x;
    try {
        x = doubles_of(qn::getattr(qn::imports().pandas.to_numeric()(raw, "errors"_a = "coerce"),
                                   k_to_numpy())(
            "dtype"_a = "float64", "na_value"_a = std::numeric_limits<double>::quiet_NaN()));
    } catch (py::error_already_set &e) {
        // A column that does not read as numbers (categories of a pandas dtype, say): no block.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) {
            throw;
        }
    }
    std::vector<double> d = doubles_of(drawn);
    if (x.size() != z.size()) {
        x.assign(z.size(), std::numeric_limits<double>::quiet_NaN());
    }
    std::pair<std::vector<double>, std::vector<double>> knots;
    {
        py::gil_scoped_release nogil;
        knots = map_knots(x.data(), z.data(), static_cast<py::ssize_t>(x.size()), std::move(d));
    }
    if (knots.first.empty()) {
        return py::none();
    }
    py::list from, to;
    for (size_t i = 0; i < knots.first.size(); ++i) {
        from.append(py::float_(knots.first[i]));
        to.append(py::float_(knots.second[i]));
    }
    return py::make_tuple(from, to);
}

// The map from k standard normal draws to the output slots of the k number columns whose
// errors it reproduces: the square root of the pairwise-complete covariance of the errors of
// reconstructions through a posterior draw, as the training loss sees them, on `frame`.
py::object error_map(py::handle self, py::handle frame, py::list calibrated, py::list offsets,
                     long width, double scale) {
    py::handle np = qn::imports().numpy.module();
    py::object engine = engine_of(self);
    py::object rebuilt = engine(qn::getattr(self, k_get_data_feed_dict())(frame),
                                "deterministic"_a = false);
    py::dict errors;
    for (py::handle value : calibrated) {
        py::object name = qn::getattr(value, k_name());
        py::object real =
            qn::getattr(qn::get_item(frame, name), k_to_numpy())("dtype"_a = "float64");
        py::object got =
            qn::getattr(qn::get_item(rebuilt, name), k_numpy())().attr("astype")("float64");
        errors[name] = qn::binary(PyNumber_Subtract, real, got);
    }
    // Pairwise-complete covariance, made positive semi-definite, and its square root.
    py::object cov =
        qn::getattr(qn::imports().pandas.DataFrame()(errors), k_cov())().attr("to_numpy")();
    cov = np.attr("nan_to_num")(cov, "nan"_a = 0.0);
    cov = qn::binary(PyNumber_TrueDivide, qn::binary(PyNumber_Add, cov, cov.attr("T")),
                     py::float_(2.0));
    py::object eig = np.attr("linalg").attr("eigh")(cov);
    py::object root = qn::binary(
        PyNumber_Multiply, qn::get_item(eig, py::int_(1)),
        np.attr("sqrt")(np.attr("clip")(qn::get_item(eig, py::int_(0)), 0.0, py::none())));
    root = qn::binary(PyNumber_Multiply, root, py::float_(scale));
    const long k = static_cast<long>(calibrated.size());
    py::object noise_map =
        np.attr("zeros")(py::make_tuple(k, width), "dtype"_a = "float32");
    for (long j = 0; j < k; ++j) {
        // Column j's noise is the j-th row of the root times the k draws.
        py::object where =
            py::make_tuple(py::slice(py::none(), py::none(), py::none()), offsets[j]);
        if (PyObject_SetItem(noise_map.ptr(), where.ptr(),
                             qn::get_item(root, py::int_(j)).ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return noise_map;
}

// Every row given to learn, as the user gave it and encoded, held-out ones included: a sparse
// column's few other values are too few to leave any out of the distribution the draws keep.
struct Given {
    py::handle coded, raw;
};

// The decoder's noise and the calibration of drawn numbers. The decoder gives the mean of the
// number columns given the latent code; drawing without the error it leaves shrinks the
// spread, and a decoder that has the full spread without noise has learnt the rows themselves.
// So a draw adds noise with the covariance of the reconstruction errors on `held` (rows it did
// not train on, when there are any), which keeps the errors' own relations between columns.
// The draws, noise included, are then mapped onto the distribution of the given numbers (see
// k_map_knots), or brought to the mean and spread of the learnt ones where there is no map.
void calibrate_noise(py::handle self, py::handle held, py::handle learnt, const Given &given) {
    const long rows = static_cast<long>(qn::length(held));
    py::object engine = engine_of(self);
    py::handle continuous = qn::imports().kit.ContinuousValue();
    py::handle categorical = qn::imports().kit.CategoricalValue();
    py::list calibrated;
    py::list offsets;
    py::list categories, category_offsets;
    long offset = 0;
    for (py::handle item : py::iter(qn::getattr(df_value_of(self), k_items())())) {
        py::object value = item[py::int_(1)];
        if (qn::is_instance(value, categorical)) {
            categories.append(value);
            category_offsets.append(py::int_(offset));
        }
        if (qn::is_instance(value, continuous)) {
            qn::setattr(value, k_output_scale(), py::float_(1.0));
            qn::setattr(value, k_output_shift(), py::float_(0.0));
            qn::setattr(value, k_output_min(), py::none());
            qn::setattr(value, k_output_max(), py::none());
            qn::setattr(value, k_output_map(), py::none());
            calibrated.append(value);
            offsets.append(py::int_(offset));
        }
        offset += qn::getattr(value, k_learned_output_size())().cast<long>();
    }
    qn::getattr(engine, k_set_noise())(py::none());
    if ((calibrated.empty() && categories.empty()) || rows < 2) {
        return;
    }
    py::object frame = py::reinterpret_borrow<py::object>(held);
    if (rows > k_calibration_rows) {
        frame = qn::getattr(frame, k_sample())("n"_a = k_calibration_rows,
                                               "random_state"_a = k_held_out_seed);
    }
    py::handle np = qn::imports().numpy.module();
    const long k = static_cast<long>(calibrated.size());
    py::object noise_map = py::none();
    if (k > 0) {
        // On many rows the decoder's means carry the relations and its errors blur them: the
        // categories are drawn apart from the numbers' noise, so a full error blurs the
        // numbers of each category into the others' (diamonds' cut by its depth and table
        // lost a tenth of its classifier score). Measured on six tables, a noise shrinking
        // beyond k_full_noise_rows with the root of the rows kept that score. On a few
        // hundred rows the model that stops on the held-out rows still sits near the learnt
        // ones: more noise there took pbc's share of drawn rows nearer a learnt row than a
        // held-out one from 0.64 to 0.55, for 0.007 of its pairs.
        const double learnt_rows = static_cast<double>(qn::length(learnt));
        const double scale =
            learnt_rows > k_full_noise_rows ? std::sqrt(k_full_noise_rows / learnt_rows)
            : learnt_rows < static_cast<double>(k_smooth_rows) ? k_small_table_noise
                                                               : 1.0;
        noise_map = error_map(self, frame, calibrated, offsets, offset, scale);
    }
    qn::getattr(engine, k_set_noise())(noise_map);

    py::handle tf = qn::tf();
    // As many draws on a small table too: the shares are fitted to them, and fewer draws would
    // leave their own error in every share.
    const long draws = k_share_draws;
    // Drawn eagerly: tracing a generation graph for one call costs more than running it.
    py::object z = qn::getattr(qn::getattr(engine, k_encoding()), k_sample())(
        tf.attr("constant")(draws, "dtype"_a = tf.attr("int64")));
    py::object latent = tf.attr("expand_dims")(z, "axis"_a = 1);
    // The categories' logits are shifted by the log ratio of the learnt to the drawn shares,
    // within a factor of twenty either way: a category of a few rows that the draws never
    // give comes back, and one the rows never hold is not drawn. A decoder sure of its
    // categories moves its shares only a little for a shift, so the shift is refined over a
    // few rounds of draws from the same codes; the numbers are calibrated on the last.
    py::object bias = np.attr("zeros")(offset, "dtype"_a = "float32");
    py::object drawn = qn::getattr(engine, k_decode())(latent);
    const long rounds = categories.empty() ? 0 : k_share_rounds;
    for (long round = 0; round < rounds; ++round) {
        double worst = 0.0;
        bool short_drawn = false;
        std::vector<std::pair<py::object, py::object>> shifts;
        for (size_t j = 0; j < categories.size(); ++j) {
            py::object value = categories[j];
            py::object learnt_shares =
                qn::getattr(qn::getattr(value, k_frequencies()), k_numpy())();
            const long slots = static_cast<long>(qn::length(learnt_shares));
            py::object codes = qn::getattr(qn::get_item(drawn, qn::getattr(value, k_name())),
                                           k_numpy())().attr("astype")("int64");
            py::object counts = np.attr("bincount")(np.attr("clip")(codes, 0, slots - 1),
                                                    "minlength"_a = slots);
            py::object raw_shares =
                qn::binary(PyNumber_TrueDivide, counts, py::float_(static_cast<double>(draws)));
            worst = std::max(worst, np.attr("max")(np.attr("abs")(qn::binary(
                                        PyNumber_Subtract, learnt_shares, raw_shares)))
                                        .cast<double>());
            // A rare category is off by little in share and by much in count: drawn at less
            // than half its share, it keeps the rounds going.
            short_drawn = short_drawn ||
                          qn::truthy(np.attr("any")(np.attr("less")(
                              qn::binary(PyNumber_Multiply, raw_shares, py::float_(2.0)),
                              learnt_shares)));
            py::object drawn_shares = qn::binary(
                PyNumber_TrueDivide, qn::binary(PyNumber_Add, counts, py::float_(0.5)),
                py::float_(static_cast<double>(draws) + 0.5 * static_cast<double>(slots)));
            py::object ratio = qn::binary(
                PyNumber_TrueDivide, qn::binary(PyNumber_Add, learnt_shares, py::float_(1e-6)),
                drawn_shares);
            const long start = category_offsets[j].cast<long>();
            py::object where = py::slice(start, start + slots, 1);
            shifts.emplace_back(where, np.attr("clip")(qn::binary(PyNumber_Add,
                                                                  qn::get_item(bias, where),
                                                                  np.attr("log")(ratio)),
                                                       -3.0, 3.0));
        }
        if (worst < k_share_tolerance && !short_drawn) {
            break;
        }
        for (const auto &[where, shift] : shifts) {
            if (PyObject_SetItem(bias.ptr(), where.ptr(), shift.ptr()) < 0) {
                throw py::error_already_set();
            }
        }
        qn::getattr(engine, k_set_noise())(noise_map, bias);
        drawn = qn::getattr(engine, k_decode())(latent);
    }
    for (py::handle value : calibrated) {
        py::object name = qn::getattr(value, k_name());
        py::object real =
            qn::getattr(qn::get_item(learnt, name), k_to_numpy())("dtype"_a = "float64");
        const Summary learnt_numbers = summarise(real);
        py::object drawn_codes = qn::getattr(qn::get_item(drawn, name), k_numpy())();
        const Summary drawn_numbers = summarise(drawn_codes);
        // Rows that cannot be told apart from the user's leave the map without a block.
        py::object raw_column =
            qn::length(given.raw) == qn::length(given.coded) && qn::contains(given.raw, name)
                ? qn::get_item(given.raw, name)
                : py::object(qn::imports().pandas.Series()(py::list(), "dtype"_a = "float64"));
        py::object map = drawn_map(
            raw_column,
            qn::getattr(qn::get_item(given.coded, name), k_to_numpy())("dtype"_a = "float64"),
            drawn_codes);
        if (!map.is_none()) {
            qn::setattr(value, k_output_map(), map);
        } else if (drawn_numbers.std > qn::k_calibrated_spread &&
                   learnt_numbers.std > qn::k_calibrated_spread) {
            const double scale = learnt_numbers.std / drawn_numbers.std;
            const double shift = learnt_numbers.mean - scale * drawn_numbers.mean;
            // Codes or draws beyond what a file may hold (a decoder run away) stay uncalibrated,
            // so that the model always reads back.
            if (!qn::uncalibrated(scale, shift, std::nullopt, std::nullopt)) {
                qn::setattr(value, k_output_scale(), py::float_(scale));
                qn::setattr(value, k_output_shift(), py::float_(shift));
            }
        }
        // Draws stay within the learnt numbers short of the outermost two, which single rows
        // may hold: beyond the outermost quantiles the encoding's inverse gives the one extreme.
        if (std::isfinite(learnt_numbers.inner_min) && std::isfinite(learnt_numbers.inner_max) &&
            !qn::uncalibrated(1.0, 0.0, learnt_numbers.inner_min, learnt_numbers.inner_max)) {
            qn::setattr(value, k_output_min(), py::float_(learnt_numbers.inner_min));
            qn::setattr(value, k_output_max(), py::float_(learnt_numbers.inner_max));
        }
    }
    // The traced generation graphs hold the former settings as constants.
    qn::getattr(qn::getattr(engine, k_synthesis_graphs()), k_clear())();
}

// Epochs of the coming run that still lie in the divergence warm-up. Their total loss is low
// because the divergence barely counts yet, so neither the best weights nor patience may be
// taken from them; a later learn, past the warm-up, has none.
long warmup_epochs(py::handle self) {
    py::object engine = engine_of(self);
    py::object warmup = py::getattr(engine, k_warmup_steps(), py::none());
    if (warmup.is_none()) {
        return 0;
    }
    py::object step = qn::getattr(qn::getattr(engine, k_encoding()), k_encoding_step());
    if (step.is_none()) {
        return 0;
    }
    const long done = qn::getattr(step, k_numpy())().cast<long>();
    const long left = std::max(0L, warmup.cast<long>() - done);
    return (left + k_steps_per_epoch - 1) / k_steps_per_epoch;
}

py::list make_callbacks(py::handle self, py::object num_iterations, long verbose,
                        py::handle monitor) {
    auto &kit = qn::imports().kit;
    py::list out;
    if (num_iterations.is_none()) {
        const long start = warmup_epochs(self);
        const bool held_out = qn::text(monitor) == "val_total_loss";
        // The held-out loss is a sum over the columns that goes on falling by hundredths for
        // dozens of epochs on a large table, each time the learning rate halves: a gain under
        // two thousandths a column is no gain (measured: an eighth fewer epochs for a loss
        // higher by 0.2 %; three thousandths lost pairs and classifier scores).
        const double min_delta =
            held_out ? std::max(0.0001, 0.002 * static_cast<double>(qn::length(df_value_of(self))))
                     : 0.0001;
        // Five epochs without a gain end the run, and three halve the learning rate first: ten
        // and five spent half as many steps again on five tables of 600 to 5,000 rows for the
        // same pairs and classifier scores, within their spread.
        const long patience = held_out ? 5 : 10;
        out.append(kit.LearningManager()("monitor"_a = monitor, "min_delta"_a = min_delta,
                                         "patience"_a = patience, "verbose"_a = verbose,
                                         "start_from_epoch"_a = start));
        out.append(qn::import_attr(&g_plateau, "quillane.common.tovarin", "PlateauManager")(
            "start_from_epoch"_a = start, "monitor"_a = monitor, "factor"_a = 0.5,
            "patience"_a = held_out ? 3 : 5));
    } else {
        out.append(kit.SimpleManager()("monitor"_a = "total_loss", "steps"_a = num_iterations,
                                       "verbose"_a = verbose));
    }
    return out;
}

long optimizer_iterations(py::handle self) {
    py::object optimizer = qn::getattr(engine_of(self), k_optimizer());
    return qn::getattr(qn::getattr(optimizer, k_iterations()), k_numpy())().cast<long>();
}

void fit_engine(py::handle self, py::handle data, std::optional<long> epochs, long steps,
                py::object callbacks, long verbose, py::handle validation,
                std::optional<long> max_epochs) {
    if (engine_has_nothing(self)) {
        return;
    }
    if (epochs && *epochs < 0) {
        qn::raise(PyExc_ValueError, "The 'epochs' parameter of fit_engine must be at least 0. Got " +
                                        std::to_string(*epochs) + " instead.");
    }
    if (epochs && *epochs == 0) {
        return; // a budget of no step trains nothing; the fit loop would fail on it
    }
    long tf_verbosity = 0;
    long callback_verbosity = verbose;
    if (verbose < 0) {
        tf_verbosity = -verbose;
        callback_verbosity = 0;
    }
    py::object total = epochs ? py::object(py::int_(*epochs * steps)) : py::object(py::none());
    // A new list: the caller's stays as it was, so a list used for another run never carries
    // this run's spent step counter.
    py::list all = callbacks.is_none() ? py::list() : qn::new_list(callbacks);
    // Held-out rows, when given, are what the convergence regime watches.
    const char *monitor = validation.is_none() ? "total_loss" : "val_total_loss";
    qn::extend(all, qn::getattr(self, k_create_callbacks())("num_iterations"_a = total,
                                                            "verbose"_a = callback_verbosity,
                                                            "monitor"_a = monitor));
    const long run_epochs = epochs ? *epochs : (max_epochs ? *max_epochs : k_max_epochs);
    qn::getattr(engine_of(self), k_fit_keras())(data, "steps_per_epoch"_a = steps,
                                                "epochs"_a = run_epochs, "callbacks"_a = all,
                                                "verbose"_a = tf_verbosity,
                                                "validation_data"_a = validation);
    // A bound the synthesizer chose for a small table is reached by design: no warning.
    if (!epochs && !max_epochs && optimizer_iterations(self) == steps * run_epochs) {
        qn::warn(PyExc_UserWarning,
                 py::str("Model possibly hasn't finished learning. Consider calling "
                         "synth.learn(df) again to improve modelling performance."));
    }
}

// ------------------------------------------------------------------ generation
py::tuple split_associations(py::handle self, py::handle rules) {
    qn::require_exact(rules, &PyList_Type, "association_rules");
    py::object df_value = df_value_of(self);
    py::list engine_rules, other_rules;
    for (py::handle rule : rules) {
        bool all_engine = true;
        for (py::handle name : py::iter(qn::getattr(rule, k_associations()))) {
            if (!qn::contains(df_value, name)) {
                all_engine = false;
                break;
            }
        }
        (all_engine ? engine_rules : other_rules).append(rule);
    }
    return py::make_tuple(engine_rules, other_rules);
}

// The column model behind a column of a rule: an engine model, an independent one, or the
// model of the last annotation whose meta holds the column; None when there is none.
py::object rule_column_model(py::handle self, py::handle column) {
    py::object deep = qn::getattr(self, k_df_model_deep());
    if (qn::contains(deep, column)) {
        return qn::get_item(deep, column);
    }
    py::object shallow = qn::getattr(self, k_df_model_shallow());
    if (qn::contains(shallow, column)) {
        return qn::get_item(shallow, column);
    }
    py::object meta = qn::getattr(self, k_df_meta());
    py::object found = py::none();
    for (py::handle annotation : py::iter(qn::getattr(meta, k_annotations()))) {
        if (qn::contains(qn::get_item(meta, annotation), column)) {
            found = qn::get_item(qn::getattr(self, k_df_model_attr()), annotation);
        }
    }
    return found;
}

void check_rules(py::handle self, py::handle rules) {
    auto &kit = qn::imports().kit;
    qn::getattr(kit.Association(), k_validate_rules())(rules);
    for (py::handle rule : py::iter(rules)) {
        for (py::handle column : py::iter(qn::getattr(rule, k_associations()))) {
            // A column found in no model has no discrete model either.
            py::object model = rule_column_model(self, column);
            if (model.is_none() || !qn::is_instance(model, kit.DiscreteModel())) {
                const std::string col = qn::text(column);
                qn::raise(PyExc_ValueError,
                          "Association rule '" + qn::text(rule) + "' contains a column '" + col +
                              "' that is modeled as a continuous column. If you want to use this "
                              "column in an association rule, please override the model type to "
                              "be a DiscreteModel, such as Histogram.\n\n>>> PlexarSynthesizer(\n"
                              "...     df_meta=df_meta,\n...     type_overrides=[Histogram("
                              "df_meta['" + col + "'])]\n... )");
            }
        }
    }
}

void report(py::handle callback, long percent) {
    if (!callback.is_none()) {
        callback(percent);
    }
}

// The configured batch size, read anew at each generation since the record stays writable
// after learning: None, or a positive plain int (the batches divide by it).
py::object checked_batch_size(py::handle self) {
    py::object size = qn::getattr(config_of(self), k_synthesis_batch_size());
    if (size.is_none()) {
        return size;
    }
    qn::require_exact(size, &PyLong_Type, "synthesis_batch_size");
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && value <= 0)) {
        qn::raise(PyExc_ValueError, "Given 'synthesis_batch_size' must be greater than zero, "
                                    "given '" + qn::text(py::repr(size)) + "'.");
    }
    return size;
}

// The engine's rows in one call or in batches, joined per column into one tensor each.
py::dict engine_rows(py::handle self, long num_rows, py::handle rules, bool produce_nans,
                     py::handle size, py::handle callback) {
    py::handle tf = qn::tf();
    py::object engine = engine_of(self);
    auto call = [&](long n) {
        py::object count = tf.attr("constant")(n, "dtype"_a = tf.attr("int64"));
        // Only a refusal of missing values is passed on, so the engine's call stays as it was
        // for the default.
        if (!produce_nans) {
            return qn::getattr(engine, k_synthesize())(count, "association_rules"_a = rules,
                                                       "produce_nans"_a = false);
        }
        return qn::getattr(engine, k_synthesize())(count, "association_rules"_a = rules);
    };
    // A size beyond any row count (or beyond a long) is a single call.
    int overflow = 0;
    const long long wanted =
        size.is_none() ? 0 : PyLong_AsLongLongAndOverflow(size.ptr(), &overflow);
    if (size.is_none() || overflow != 0 || wanted <= 0 || wanted > num_rows) {
        py::dict result = qn::plain_dict(call(num_rows));
        report(callback, 98);
        return result;
    }
    const long s = static_cast<long>(wanted);
    const long remainder = num_rows % s;
    const long batches = num_rows / s;
    py::dict lists;
    bool started = false;
    auto start = [&](py::handle part) {
        assert_true(!part.is_none());
        for (py::handle key : py::iter(part)) {
            py::list l;
            l.append(qn::get_item(part, key));
            lists[key] = l;
        }
        started = true;
    };
    if (remainder > 0) {
        start(call(remainder));
    }
    for (long k = 0; k < batches; ++k) {
        py::object part = call(s);
        if (!started) {
            start(part);
        } else {
            for (py::handle key : py::iter(part)) {
                qn::getattr(qn::get_item(lists, key), k_append())(qn::get_item(part, key));
            }
        }
        report(callback, static_cast<long>(std::nearbyint(
                             static_cast<double>(k + 1) * 98.0 / static_cast<double>(batches))));
    }
    py::dict result;
    for (auto kv : lists) {
        result[kv.first] = tf.attr("concat")(kv.second, "axis"_a = 0);
    }
    return result;
}

// A frame of tensors' values, one column per key in key order.
py::object frame_of(py::handle tensors) {
    py::dict columns;
    for (py::handle key : py::iter(tensors)) {
        py::object t = qn::get_item(tensors, key);
        columns[key] = py::hasattr(t, k_numpy()) ? qn::getattr(t, k_numpy())() : t;
    }
    return qn::getattr(qn::imports().pandas.DataFrame(), k_from_dict_df())(columns);
}

std::string lacking(py::handle items, py::handle other);

// A synthesizer whose transformer was never fitted has learnt nothing to draw or encode with;
// the first fitted part asked would fail with its own not-fitted error, naming a column.
void require_learnt(py::handle self, const char *what) {
    py::object transformer = qn::getattr(self, k_df_transformer());
    if (!qn::truthy(qn::getattr(transformer, k_is_fitted())())) {
        qn::raise(qn::imports().kit.ModelNotFittedError(),
                  "The synthesizer has not learnt a table yet: call learn before " +
                      std::string(what) + ".");
    }
}

// Every raw column of the synthesizer's table is in the frame: one that is not would end deep
// inside a fit or an encoding as a bare KeyError.
void require_columns(py::handle self, py::handle df) {
    py::object wanted = qn::getattr(qn::getattr(self, k_df_meta()), k_columns());
    if (wanted.is_none()) {
        return;
    }
    py::object have = qn::getattr(df, k_columns());
    const std::string lacks = lacking(wanted, have);
    if (lacks != "[]") {
        qn::raise(PyExc_ValueError, "The frame lacks the columns " + lacks +
                                        " of the synthesizer's table; it has " +
                                        lacking(have, py::list()) + ".");
    }
}

py::object synthesize(py::handle self, long num_rows, py::handle produce_nans,
                      py::handle callback) {
    report(callback, 0);
    if (num_rows <= 0) {
        qn::raise(PyExc_ValueError, "Given 'num_rows' must be greater than zero, given '" +
                                        std::to_string(num_rows) + "'.");
    }
    py::object batch_size = checked_batch_size(self);
    py::object meta = qn::getattr(self, k_df_meta());
    py::object rules = qn::getattr(meta, k_associations());
    if (qn::length(rules) > 0) {
        check_rules(self, rules);
    }
    require_learnt(self, "synthesize");
    py::object columns = qn::getattr(meta, k_columns());
    assert_true(!columns.is_none());
    if (columns.is_none() || qn::length(columns) == 0) {
        return empty_frame(py::int_(num_rows));
    }
    py::object engine_rules =
        qn::get_item(qn::getattr(self, k_split_associations())(rules), py::int_(0));
    py::object frame;
    if (qn::getattr(df_value_of(self), k_learned_output_size())().cast<long>() > 0) {
        py::dict result = engine_rows(self, num_rows, engine_rules, qn::truthy(produce_nans),
                                      batch_size, callback);
        frame = qn::getattr(qn::getattr(self, k_df_transformer()), k_inverse_transform())(
            frame_of(result), "produce_nans"_a = produce_nans, "inplace"_a = true);
    } else {
        frame = empty_frame(py::int_(num_rows));
    }
    py::object out = qn::getattr(self, k_shallow_synthesize())("df_quillane"_a = frame,
                                                               "produce_nans"_a = produce_nans);
    report(callback, 100);
    return out;
}

// ------------------------------------------------------------------ independent text numbers
// The independent models' draws, text numbers given back as text. Synthesizers learnt or stored
// before the casts were kept have none.
py::object shallow_sample(py::handle self, py::handle n, py::handle produce_nans,
                          py::handle conditions, py::handle associations) {
    py::object sampled = qn::getattr(qn::getattr(self, k_df_model_shallow()), k_sample())(
        "n"_a = n, "produce_nans"_a = produce_nans, "conditions"_a = conditions,
        "associations"_a = associations);
    py::object casts = py::getattr(self, k_shallow_dtypes(), py::none());
    if (casts.is_none()) {
        return sampled;
    }
    return qn::getattr(casts, k_inverse_transform())(sampled, "inplace"_a = true);
}

py::object shallow_synthesize(py::handle self, py::handle df, py::handle produce_nans) {
    py::object meta = qn::getattr(self, k_df_meta());
    py::object others = qn::get_item(
        qn::getattr(self, k_split_associations())(qn::getattr(meta, k_associations())),
        py::int_(1));
    py::object sampled =
        shallow_sample(self, py::int_(qn::length(df)), produce_nans, df, others);
    py::object sampled_columns = qn::getattr(sampled, k_columns());
    py::list shared;
    for (py::handle c : py::iter(qn::getattr(df, k_columns()))) {
        if (qn::contains(sampled_columns, c)) {
            shared.append(c);
        }
    }
    py::object engine_part = qn::getattr(df, k_drop())("columns"_a = shared);
    py::object joined =
        qn::imports().pandas.concat()(py::make_tuple(engine_part, sampled), "axis"_a = 1);
    return qn::get_item(joined, qn::new_list(qn::getattr(meta, k_columns())));
}

// ------------------------------------------------------------------ encoding
py::object encode(py::handle self, py::handle df) {
    py::object copy = qn::getattr(df, k_copy())();
    // Without the scalers' tie-breaking jitter: the same frame encodes the same every time.
    py::object transformed = qn::getattr(qn::getattr(self, k_df_transformer()), k_transform())(
        "df"_a = copy, "inplace"_a = true, "noise"_a = false);
    py::object feed = qn::getattr(self, k_get_data_feed_dict())(transformed);
    py::list pair = qn::new_list(qn::getattr(engine_of(self), k_encode())("xs"_a = feed));
    if (pair.size() != 2) {
        qn::raise(PyExc_ValueError, "The engine's encode must return 2 items (means and "
                                    "standard deviations), not " +
                                        std::to_string(pair.size()) + ".");
    }
    py::handle np = qn::imports().numpy.module();
    py::object means = np.attr("asarray")(pair[0]);
    py::object stds = np.attr("asarray")(pair[1]);
    py::tuple shape = means.attr("shape");
    const long rows = shape[0].cast<long>();
    const long latent = shape[shape.size() - 1].cast<long>();
    py::object joined = qn::getattr(np, k_concatenate())(py::make_tuple(means, stds), "axis"_a = -1);
    joined = qn::getattr(joined, k_reshape())(py::make_tuple(rows, 2 * latent));
    py::list names;
    for (const char *letter : {"m", "s"}) {
        for (long i = 0; i < latent; ++i) {
            names.append(std::string(letter) + "_" + std::to_string(i));
        }
    }
    return qn::getattr(qn::imports().pandas.DataFrame(), k_from_records())(joined,
                                                                           "columns"_a = names);
}

py::object encode_deterministic(py::handle self, py::handle df, bool produce_nans) {
    require_learnt(self, "reconstructing rows");
    require_columns(self, df);
    py::object positional = qn::getattr(qn::getattr(df, k_copy())(), k_reset_index())("drop"_a = true);
    py::object transformer = qn::getattr(self, k_df_transformer());
    py::object transformed =
        qn::getattr(transformer, k_transform())("df"_a = positional, "noise"_a = false);
    py::object feed = qn::getattr(self, k_get_data_feed_dict())(transformed);
    py::object rebuilt = produce_nans
                             ? engine_of(self)(feed, "deterministic"_a = true)
                             : engine_of(self)(feed, "deterministic"_a = true,
                                               "produce_nans"_a = false);
    py::object decoded = qn::getattr(transformer, k_inverse_transform())(
        frame_of(rebuilt), "produce_nans"_a = produce_nans, "inplace"_a = true);
    py::object plain = qn::getattr(df, k_reset_index())("drop"_a = true);
    py::object decoded_columns = qn::getattr(decoded, k_columns());
    py::list independent_columns;
    for (py::handle c : py::iter(qn::getattr(df, k_columns()))) {
        if (!qn::contains(decoded_columns, c)) {
            independent_columns.append(c);
        }
    }
    py::object independent = qn::get_item(plain, independent_columns);
    if (!produce_nans) {
        py::object sample = shallow_sample(self, py::int_(qn::length(decoded)),
                                           py::bool_(false), decoded, py::none());
        sample = qn::get_item(sample, independent_columns);
        independent = qn::getattr(independent, k_where())(qn::getattr(independent, k_notna())(),
                                                           "other"_a = sample);
    }
    py::object joined =
        qn::imports().pandas.concat()(py::make_tuple(decoded, independent), "axis"_a = 1);
    py::object out = qn::get_item(
        joined, qn::new_list(qn::getattr(qn::getattr(self, k_df_meta()), k_columns())));
    qn::setattr(out, k_index(), qn::getattr(qn::getattr(df, k_index()), k_copy())());
    return out;
}

py::dict diagnostics(py::handle self) {
    py::dict out;
    for (auto [attr, deep] : {std::pair<const qn::Name *, bool>{&k_df_model_shallow(), false},
                              {&k_df_model_deep(), true}}) {
        py::object result = qn::getattr(qn::getattr(self, *attr), k_diagnostics())();
        for (py::handle key : py::iter(result)) {
            py::object entry = qn::get_item(result, key);
            entry[py::str("is_deep")] = py::bool_(deep);
            out[key] = entry;
        }
    }
    return out;
}

// ------------------------------------------------------------------ export and import
py::dict variables_of(qn::Defining cls, py::handle self) {
    py::dict v = qn::getattr(qn::super(cls, self), k_get_variables())();
    auto &kit = qn::imports().kit;
    (void)kit;
    v["config"] = qn::imports().std.asdict()(config_of(self));
    v["type_overrides"] = qn::getattr(self, k_type_overrides());
    v["differential_privacy"] = qn::getattr(self, k_differential_privacy_attr());
    v["privacy_config"] = qn::getattr(self, k_privacy_config_attr());
    v["epsilon"] = qn::getattr(self, k_epsilon());
    v["df_meta"] = qn::getattr(qn::getattr(self, k_df_meta()), k_to_dict())();
    v["df_model"] = qn::getattr(qn::getattr(self, k_df_model_attr()), k_to_dict())();
    v["df_model_shallow"] = qn::getattr(qn::getattr(self, k_df_model_shallow()), k_to_dict())();
    v["df_model_deep"] = qn::getattr(qn::getattr(self, k_df_model_deep()), k_to_dict())();
    v["df_transformer"] = qn::getattr(qn::getattr(self, k_df_transformer()), k_to_dict())();
    // Only where there are any, so every other file keeps its form.
    py::object casts = py::getattr(self, k_shallow_dtypes(), py::none());
    if (!casts.is_none()) {
        v["shallow_dtypes"] = qn::getattr(casts, k_to_dict())();
    }
    v["engine"] = qn::getattr(engine_of(self), k_to_dict())();
    return v;
}

py::object value_or(py::handle d, const char *key, py::object fallback) {
    py::str k(key);
    return qn::contains(d, k) ? qn::get_item(d, k) : fallback;
}

// ------------------------------------------------------------------ stored parts agree
PyObject *g_deserialize_error = nullptr; // quillane.common.gostrand.BinaryDeserializeException
PyObject *g_transformer_base = nullptr;  // quillane.transformer.base.Transformer

// BinaryDeserializeException(error), as the export file reports a damaged body.
[[noreturn]] void raise_damaged(py::handle error) {
    py::handle cls = qn::import_attr(&g_deserialize_error, "quillane.common.gostrand",
                                     "BinaryDeserializeException");
    py::object exc = cls(error);
    exc.attr("__cause__") = error;
    qn::raise_instance(exc);
}

// The parts of the file do not fit together.
[[noreturn]] void refuse_parts(const std::string &message) {
    raise_damaged(py::handle(PyExc_ValueError)(py::str(message)));
}

std::string shortened(py::handle o) {
    return qn::brief(qn::text(py::repr(o)), 117);
}

py::list keys_of(py::handle mapping) { return qn::new_list(qn::getattr(mapping, k_keys())()); }

py::object as_set(py::handle items) { return qn::steal(PySet_New(items.ptr())); }

bool same_set(py::handle a, py::handle b) { return qn::compare(as_set(a), as_set(b), Py_EQ); }

// At most five of the items of `items` that `other` lacks, then "+ N more".
std::string lacking(py::handle items, py::handle other) {
    py::object in_other = as_set(other);
    py::list shown;
    py::ssize_t more = 0;
    for (py::handle item : items) {
        if (!qn::contains(in_other, item)) {
            if (qn::length(shown) < 5) {
                shown.append(item);
            } else {
                ++more;
            }
        }
    }
    std::string out = shortened(shown);
    return more == 0 ? out : out + " + " + std::to_string(more) + " more";
}

// "the transformer's meta describes other columns than the engine models: it lacks [...] and
// adds [...]", for two lists that should hold the same names.
std::string differing(const std::string &what, py::handle got, py::handle expected) {
    std::string out = what + ": ";
    const std::string lacks = lacking(expected, got), adds = lacking(got, expected);
    if (lacks != "[]") {
        out += "it lacks " + lacks + (adds != "[]" ? " and adds " + adds : "");
    } else if (adds != "[]") {
        out += "it adds " + adds;
    } else {
        out += "it repeats or reorders them";
    }
    return out + ".";
}

// The names of the hidden models that the split of a whole model may add to the engine.
py::list hidden_model_names(py::handle df_model) {
    py::list names;
    auto add = [&](py::handle hidden) {
        if (!hidden.is_none()) {
            names.append(qn::getattr(hidden, k_name()));
        }
    };
    for (py::handle model : py::iter(qn::getattr(df_model, k_values())())) {
        if (is_annotation_model(model, g_person)) {
            py::object gender = qn::getattr(model, k_hidden_model_gender());
            if (is_annotation_model(gender, g_gender)) {
                add(gender);
            }
            py::object country = qn::getattr(model, k_hidden_model_country());
            if (is_annotation_model(country, g_country)) {
                add(country);
            }
        } else if (is_annotation_model(model, g_address)) {
            add(qn::getattr(model, k_postcode_model()));
        }
    }
    return names;
}

// The models split between the engine and independent sampling cover the meta, and the
// transformer encodes exactly the engine's models: a file whose parts disagree would fail or
// mislabel columns at generation time.
void check_stored_parts(py::handle self) {
    py::list meta = keys_of(qn::getattr(self, k_df_meta()));
    py::list all = keys_of(qn::getattr(self, k_df_model_attr()));
    py::list shallow = keys_of(qn::getattr(self, k_df_model_shallow()));
    py::list deep = keys_of(qn::getattr(self, k_df_model_deep()));
    if (!same_set(meta, all)) {
        refuse_parts(differing("The stored models cover other columns than the stored meta",
                               all, meta));
    }
    py::list split = qn::new_list(shallow);
    qn::extend(split, deep);
    // The hidden gender, country and postcode models of persons and addresses are split under
    // their own names, which are no entries of the whole model.
    py::list expected = qn::new_list(all);
    py::object in_split = as_set(split);
    for (py::handle name : hidden_model_names(qn::getattr(self, k_df_model_attr()))) {
        if (qn::contains(in_split, name) && !qn::contains(expected, name)) {
            expected.append(name);
        }
    }
    if (qn::length(split) != qn::length(expected) || !same_set(split, expected)) {
        refuse_parts(differing("The stored engine and independent models split other columns "
                               "than the stored models",
                               split, expected));
    }
    py::object transformer = qn::getattr(self, k_df_transformer());
    py::list encoded = keys_of(qn::getattr(transformer, k_meta()));
    if (!qn::compare(encoded, deep, Py_EQ)) {
        refuse_parts(differing("The stored transformer's meta describes other columns than "
                               "the engine models",
                               encoded, deep));
    }
    py::object children = qn::getattr(transformer, k_transformers());
    py::list names;
    bool ok = PyList_Check(children.ptr());
    py::handle base =
        qn::import_attr(&g_transformer_base, "quillane.transformer.base", "Transformer");
    for (py::handle child : ok ? py::reinterpret_borrow<py::list>(children) : py::list()) {
        ok = ok && qn::is_instance(child, base);
        if (ok) {
            names.append(qn::getattr(child, k_name()));
        }
    }
    if (!ok || qn::length(names) != qn::length(deep) || !same_set(names, deep)) {
        refuse_parts(ok ? differing("The stored transformer holds transformers for other "
                                    "columns than the engine models",
                                    names, deep)
                        : "The stored transformer's transformers are not a list of "
                          "transformers.");
    }
    // The casts of independent text numbers: one dtype cast per independent column at most.
    py::object casts = py::getattr(self, k_shallow_dtypes(), py::none());
    if (casts.is_none()) {
        return;
    }
    py::object cast_list = qn::getattr(casts, k_transformers());
    ok = PyList_Check(cast_list.ptr());
    py::list cast_names;
    py::handle dtype_cast = qn::imports().kit.DTypeTransformer();
    for (py::handle child : ok ? py::reinterpret_borrow<py::list>(cast_list) : py::list()) {
        ok = ok && qn::is_instance(child, dtype_cast);
        if (ok) {
            cast_names.append(qn::getattr(child, k_name()));
        }
    }
    if (!ok || qn::length(as_set(cast_names)) != qn::length(cast_names) ||
        !qn::truthy(as_set(cast_names).attr("issubset")(as_set(shallow)))) {
        refuse_parts(ok ? "The stored casts of independent text numbers name other columns than "
                          "the independent models: " +
                              shortened(cast_names) + "."
                        : "The stored casts of independent text numbers are not a list of "
                          "DTypeTransformer.");
    }
}

// The codes the engine draws for a discrete column name its categories by position: the model's
// categories give the value's slots, and the transformer decodes every slot the engine learnt a
// share for. A category list shortened in the file would turn every draw of the lost slots into
// another category's or a missing value.
void check_stored_categories(py::handle self, py::handle engine) {
    auto &kit = qn::imports().kit;
    py::object df_value = qn::getattr(engine, k_df_value());
    py::object transformer = qn::getattr(self, k_df_transformer());
    const bool learnt = qn::truthy(qn::getattr(transformer, k_is_fitted())());
    py::dict chains;
    for (py::handle chain : py::iter(qn::getattr(transformer, k_transformers()))) {
        chains[qn::getattr(chain, k_name())] = chain;
    }
    for (py::handle item : py::iter(qn::getattr(qn::getattr(self, k_df_model_deep()),
                                                k_items())())) {
        py::object name = item[py::int_(0)];
        py::object model = item[py::int_(1)];
        if (!qn::is_instance(model, kit.DiscreteModel()) || !qn::contains(df_value, name) ||
            !qn::contains(chains, name)) {
            continue;
        }
        py::object value = qn::get_item(df_value, name);
        if (!qn::is_instance(value, kit.CategoricalValue())) {
            continue;
        }
        const std::string column = shortened(name);
        const long slots = qn::getattr(value, k_num_categories()).cast<long>();
        py::object categories = py::none();
        try {
            categories = qn::getattr(model, k_categories());
        } catch (py::error_already_set &e) {
            if (!e.matches(kit.MetaNotExtractedError())) {
                throw;
            }
        }
        if (categories.is_none() || static_cast<long>(qn::length(categories)) != slots) {
            refuse_parts("The stored model of " + column + " lists the categories " +
                         shortened(categories) + ", but the stored engine draws " +
                         std::to_string(slots) + " of them.");
        }
        if (!learnt) {
            continue; // nothing to decode yet: generation asks for learn first
        }
        py::object decoded = py::none();
        py::object steps = qn::getattr(qn::get_item(chains, name), k_transformers());
        for (py::handle step : py::iter(steps)) {
            if (qn::is_instance(step, kit.CategoricalTransformer())) {
                decoded = qn::getattr(step, k_categories_());
            }
        }
        if (decoded.is_none()) {
            refuse_parts("The stored transformer of " + column +
                         " holds no learnt categories to decode the engine's codes.");
        }
        // A code names its category by position: a repeated category would decode two codes
        // alike, a missing one a drawn category as missing.
        if (!qn::is_instance(decoded, qn::imports().pandas.Index()) ||
            !qn::truthy(qn::getattr(decoded, k_is_unique())) ||
            qn::truthy(qn::getattr(decoded, k_hasnans()))) {
            const bool index = qn::is_instance(decoded, qn::imports().pandas.Index());
            refuse_parts("The stored transformer of " + column + " decodes the categories " +
                         shortened(index ? qn::getattr(decoded, k_tolist())() : decoded) +
                         ", not an index of distinct categories without a missing one.");
        }
        const long known = static_cast<long>(qn::length(decoded));
        using Shares = py::array_t<double, py::array::c_style | py::array::forcecast>;
        Shares shares = Shares::ensure(
            qn::getattr(qn::getattr(value, k_frequencies()), k_numpy())());
        if (!shares) {
            throw py::error_already_set();
        }
        // Slot 0 is the missing value; slot c the category of code c.
        const double *share = shares.data();
        for (py::ssize_t slot = known + 1; slot < shares.size(); ++slot) {
            if (share[slot] != 0.0) {
                refuse_parts("The stored transformer of " + column + " decodes the categories " +
                             shortened(qn::getattr(decoded, k_tolist())()) +
                             ", but the stored engine learnt a share of the code " +
                             std::to_string(slot) + ".");
            }
        }
    }
}

using qn::stored::is_real_number;

// The engine reads and writes exactly the transformer's encoded columns.
void check_stored_engine(py::handle self, py::handle engine) {
    py::list produced;
    for (py::handle item : py::iter(qn::getattr(qn::getattr(engine, k_df_value()), k_items())())) {
        py::object value = item[py::int_(1)];
        produced.append(item[py::int_(0)]);
        if (py::hasattr(value, k_child_values())) {
            for (py::handle child : py::iter(qn::getattr(value, k_child_values()))) {
                produced.append(qn::getattr(child, k_name()));
            }
        }
    }
    py::list encoded =
        qn::new_list(qn::getattr(qn::getattr(self, k_df_transformer()), k_out_columns()));
    if (!same_set(produced, encoded)) {
        refuse_parts(differing("The stored engine produces other columns than the "
                               "transformer encodes",
                               produced, encoded));
    }
    check_stored_categories(self, engine);
}

// A step counter as export writes it: an int64 from 0 up, as a NumPy integer or an int.
bool is_step(py::handle v) {
    py::handle np = qn::imports().numpy.module();
    if (PyBool_Check(v.ptr()) ||
        !(PyLong_CheckExact(v.ptr()) || qn::is_instance(v, np.attr("integer")))) {
        return false;
    }
    int overflow = 0;
    py::object whole = qn::steal(PyNumber_Index(v.ptr()));
    const long long n = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    return overflow == 0 && n >= 0;
}

// The stored settings that no component's dictionary form checks.
void check_stored_settings(py::handle variables) {
    // Checked here, so that a step TensorFlow cannot assign is refused as the file it is.
    if (qn::contains(variables, py::str("global_step")) &&
        !is_step(qn::get_item(variables, py::str("global_step")))) {
        refuse_parts("The stored global_step is " +
                     shortened(qn::get_item(variables, py::str("global_step"))) +
                     ", not a whole number from 0 to 2**63 - 1.");
    }
    py::object epsilon = value_or(variables, "epsilon", py::none());
    if (!epsilon.is_none() &&
        (!is_real_number(epsilon) || std::isnan(py::cast<double>(epsilon)) ||
         py::cast<double>(epsilon) < 0)) {
        refuse_parts("The stored epsilon is " + shortened(epsilon) +
                     ", not None or a number of at least 0.");
    }
    py::object overrides = value_or(variables, "type_overrides", py::none());
    const bool listed = PyList_CheckExact(overrides.ptr());
    bool models = overrides.is_none() || listed;
    auto &kit = qn::imports().kit;
    for (py::handle o : listed ? py::reinterpret_borrow<py::list>(overrides) : py::list()) {
        models = models && (qn::is_instance(o, kit.ContinuousModel()) ||
                            qn::is_instance(o, kit.DiscreteModel()));
    }
    if (!models) {
        refuse_parts("The stored type_overrides are " + shortened(overrides) +
                     ", not None or a list of column models.");
    }
    py::object private_ = value_or(variables, "differential_privacy", py::bool_(false));
    if (!PyBool_Check(private_.ptr())) {
        refuse_parts("The stored differential_privacy is " + shortened(private_) +
                     ", not True or False.");
    }
}

// Every meta of the tree under `root` has a missing-value share from 0 to 1, or none yet.
void check_nan_shares(py::handle root) {
    py::handle not_extracted = qn::imports().kit.MetaNotExtractedError();
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(root)};
    while (!pending.empty()) {
        py::object meta = std::move(pending.back());
        pending.pop_back();
        py::object share = py::none();
        if (py::hasattr(meta, k_nan_freq())) {
            try {
                share = qn::getattr(meta, k_nan_freq());
            } catch (py::error_already_set &e) {
                if (!e.matches(not_extracted)) {
                    throw;
                }
            }
        }
        if (!share.is_none()) {
            const double v = is_real_number(share) ? py::cast<double>(share) : -1.0;
            if (!(v >= 0.0 && v <= 1.0)) {
                refuse_parts("The stored meta of " + shortened(qn::getattr(meta, k_name())) +
                             " has the missing-value share " + shortened(share) +
                             ", not a number from 0 to 1.");
            }
        }
        py::object children = py::getattr(meta, k_children(), py::none());
        if (PyList_CheckExact(children.ptr())) {
            for (py::handle child : py::reinterpret_borrow<py::list>(children)) {
                pending.push_back(py::reinterpret_borrow<py::object>(child));
            }
        }
    }
}

// The meta's column list names each raw column of the models once: generation selects the
// generated frame's columns by it.
void check_stored_columns(py::handle meta, py::handle df_model) {
    py::object columns = qn::getattr(meta, k_columns());
    const bool listed = PyList_CheckExact(columns.ptr()) ||
                        qn::is_instance(columns, qn::imports().pandas.Index());
    py::list names;
    bool texts = listed;
    for (py::handle c : listed ? py::iter(columns) : py::iter(py::list())) {
        texts = texts && PyUnicode_CheckExact(c.ptr());
        names.append(c);
    }
    if (!texts) {
        refuse_parts("The stored meta's columns are " + shortened(columns) +
                     ", not a list of column names.");
    }
    py::object annotations = qn::getattr(meta, k_annotations());
    py::list raw;
    for (py::handle item : py::iter(qn::getattr(df_model, k_items())())) {
        py::object name = item[py::int_(0)];
        if (qn::contains(annotations, name)) {
            py::object keys = qn::getattr(qn::getattr(item[py::int_(1)], k_meta()), k_keys())();
            for (py::handle key : py::iter(keys)) {
                if (!qn::contains(raw, key)) {
                    raw.append(key);
                }
            }
        } else if (!qn::contains(raw, name)) {
            raw.append(name);
        }
    }
    if (qn::length(as_set(names)) != qn::length(names) || !same_set(names, raw)) {
        refuse_parts(differing("The stored meta's columns are other than the raw columns of the "
                               "stored models",
                               names, raw));
    }
}

// Rebuilds on `self` every stored part but the engine, and checks that they fit together.
void restore_parts(py::handle self, py::handle variables) {
    auto &kit = qn::imports().kit;
    check_stored_settings(variables);
    qn::setattr(self, k_df_meta(),
                qn::getattr(kit.DataFrameMeta(), k_from_dict())(variables["df_meta"]));
    qn::setattr(self, k_type_overrides(), value_or(variables, "type_overrides", py::none()));
    qn::setattr(self, k_differential_privacy_attr(),
                value_or(variables, "differential_privacy", py::bool_(false)));
    qn::setattr(self, k_privacy_config_attr(), value_or(variables, "privacy_config", py::none()));
    py::handle DataFrameModel = kit.DataFrameModel();
    qn::setattr(self, k_df_model_attr(),
                qn::getattr(DataFrameModel, k_from_dict())(variables["df_model"]));
    qn::setattr(self, k_df_model_shallow(),
                qn::getattr(DataFrameModel, k_from_dict())(variables["df_model_shallow"]));
    qn::setattr(self, k_df_model_deep(),
                qn::getattr(DataFrameModel, k_from_dict())(variables["df_model_deep"]));
    auto stored_transformer = [&](py::handle d) {
        try {
            return qn::getattr(kit.DataFrameTransformer(), k_from_dict())(d);
        } catch (py::error_already_set &e) {
            // The transformer is a pickle of its own inside the body: refused by the loader, it
            // is a damaged file as the body's own refusals are.
            if (!e.matches(qn::imports().std.UnpicklingError())) {
                throw;
            }
            raise_damaged(e.value());
        }
    };
    qn::setattr(self, k_df_transformer(), stored_transformer(variables["df_transformer"]));
    py::object casts = value_or(variables, "shallow_dtypes", py::none());
    qn::setattr(self, k_shallow_dtypes(),
                casts.is_none() ? casts : stored_transformer(casts));
    check_stored_parts(self);
    check_stored_columns(qn::getattr(self, k_df_meta()), qn::getattr(self, k_df_model_attr()));
    check_nan_shares(qn::getattr(self, k_df_meta()));
    for (const qn::Name *part : {&k_df_model_attr(), &k_df_model_shallow(), &k_df_model_deep()}) {
        for (py::handle model : py::iter(qn::getattr(qn::getattr(self, *part), k_values())())) {
            check_nan_shares(qn::getattr(model, k_meta()));
        }
    }
}

PyObject *g_serialize_error = nullptr; // quillane.common.gostrand.BinarySerializeException

// An export is written only when it reads back: the file's body through the kit's loader, and
// every part but the engine (which is rebuilt from exactly the weights and configuration the
// live one has) rebuilt and checked as import does.
void check_reads_back(py::handle self, py::handle data) {
    try {
        py::object binary = qn::getattr(qn::imports().kit.ModelBinary(), k_from_file_or_path())(
            qn::imports().std.BytesIO()(data));
        py::object variables = qn::getattr(binary, k_get_model_dict())();
        py::object scratch = py::module_::import("types").attr("SimpleNamespace")();
        restore_parts(scratch, variables);
        check_stored_engine(scratch, engine_of(self));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) {
            throw;
        }
        py::object cause = e.value();
        py::object shown = cause;
        py::handle damaged = qn::import_attr(&g_deserialize_error, "quillane.common.gostrand",
                                             "BinaryDeserializeException");
        if (qn::is_instance(cause, damaged) && qn::length(cause.attr("args")) == 1) {
            shown = cause.attr("args")[py::int_(0)];
        }
        py::handle cls = qn::import_attr(&g_serialize_error, "quillane.common.gostrand",
                                         "BinarySerializeException");
        py::object error = py::handle(PyExc_ValueError)(
            py::str("The synthesizer's export would not read back, so it was not written: " +
                    qn::text(py::str(shown))));
        py::object exc = cls(error);
        exc.attr("__cause__") = cause;
        qn::raise_instance(exc);
    }
}

py::object from_variables(py::handle variables) {
    auto &kit = qn::imports().kit;
    py::handle cls = g_plexar;
    py::object self = qn::getattr(cls, k_dunder_new())(cls);
    qn::getattr(kit.Synthesizer(), k_dunder_init())(self, "synthesizer");
    py::object config = qn::contains(variables, py::str("config"))
                            ? call_with_mapping(kit.PlexarConfig(), variables["config"])
                            : kit.PlexarConfig()();
    qn::setattr(self, k_config(), config);
    restore_parts(self, variables);
    // Built after the base constructor registered this synthesizer's step, so the engine's
    // divergence warm-up reads the counter restored below.
    py::object engine = qn::getattr(kit.PlexarEngine(), k_from_dict())(variables["engine"]);
    check_stored_engine(self, engine);
    qn::setattr(engine, k_epsilon(), value_or(variables, "epsilon", py::none()));
    qn::setattr(self, k_engine(), engine);
    qn::setattr(self, k_losses_attr(), py::dict());
    qn::setattr(self, k_steps_per_epoch_attr(), py::none());
    qn::getattr(self, k_set_variables())(variables);
    qn::setattr(self, k_optimizer(), build_optimizer(self));
    return self;
}

// The rows `index` of the float32 table, as column name to a (rows, 1) tensor.
py::dict gather_rows(py::handle table, py::handle names, py::handle index) {
    py::handle tf = qn::tf();
    py::dict out;
    const py::ssize_t n = static_cast<py::ssize_t>(qn::length(names));
    if (n == 0) {
        return out;
    }
    py::object rows = tf.attr("gather")(table, index);
    py::object parts = tf.attr("split")(rows, py::int_(n), "axis"_a = 1);
    for (py::ssize_t i = 0; i < n; ++i) {
        out[qn::get_item(names, py::int_(i))] = qn::get_item(parts, py::int_(i));
    }
    return out;
}

void check_list_or_none(py::handle o, const char *argname) {
    qn::require_exact(o, &PyList_Type, argname, true);
}

// The engine runs the Keras 2 fit loop of tf_keras; a Keras 3 callback (what tf.keras gives with
// current TensorFlow) would fail deep inside it, so it is refused up front.
void check_callbacks(py::handle callbacks) {
    check_list_or_none(callbacks, "callbacks");
    if (callbacks.is_none()) {
        return;
    }
    py::handle base = qn::imports().tensorflow.Callback();
    for (py::handle cb : callbacks) {
        if (qn::is_instance(cb, base)) {
            continue;
        }
        py::handle tp(reinterpret_cast<PyObject *>(Py_TYPE(cb.ptr())));
        for (py::handle cls : qn::getattr(tp, k_mro())) {
            py::object module = py::getattr(cls, k_dunder_module(), py::none());
            const std::string name = module.is_none() ? std::string() : qn::text(module);
            if (name == "keras" || name.rfind("keras.", 0) == 0) {
                const std::string shown = shortened(cb);
                qn::raise(PyExc_TypeError,
                          "The 'callbacks' of learn must be tf_keras callbacks "
                          "(tf_keras.callbacks.Callback), the Keras 2 API the engine trains "
                          "with; got the Keras 3 (tf.keras) callback " + shown + " instead.");
            }
        }
    }
}
} // namespace

PYBIND11_MODULE(plexar, m) {
    m.doc() = "The single-table synthesizer.";
    auto &kit = qn::imports().kit;
    py::object Synthesizer = py::reinterpret_borrow<py::object>(kit.Synthesizer());
    m.attr("Synthesizer") = Synthesizer;
    m.attr("tf") = qn::tf();
    m.attr("pd") = qn::imports().pandas.module();
    m.attr("np") = qn::imports().numpy.module();
    for (const char *name : {"DataFrameMeta", "MetaExtractor"}) {
        m.attr(name) = py::module_::import("quillane.metadata").attr(name);
    }
    m.attr("Association") = kit.Association();
    m.attr("DataFrameModel") = kit.DataFrameModel();
    m.attr("ModelFactory") = kit.ModelFactory();
    m.attr("Histogram") = kit.Histogram();
    m.attr("DataFrameTransformer") = kit.DataFrameTransformer();
    m.attr("PlexarEngine") = kit.PlexarEngine();
    m.attr("PlexarConfig") = kit.PlexarConfig();
    m.attr("ModelBinary") = kit.ModelBinary();
    m.attr("Optimizers") = kit.Optimizers();
    m.attr("module_registry") = kit.module_registry();
    m.attr("LearningManager") = kit.LearningManager();
    m.attr("SimpleManager") = kit.SimpleManager();
    m.attr("ValueExtractor") = kit.ValueExtractor();
    // Imported here so that the registered networks exist before a configuration names one.
    py::module_::import("quillane.common");

    py::object Incompatible =
        qn::ClassBuilder(m, "IncompatibleSynthesizerVersion",
                         py::make_tuple(py::handle(PyExc_ValueError)))
            .doc("Raised when a stored PlexarSynthesizer was written by a version older than the "
                 "oldest one\nthat can be read.")
            .finish();
    g_incompatible = Incompatible.inc_ref().ptr();
    py::object min_version = qn::imports().lib.Version()("2.8");
    g_min_version = min_version.inc_ref().ptr();
    g_own_version = qn::imports().lib.Version()(
                        py::module_::import("quillane.version").attr("__version__"))
                        .release()
                        .ptr();

    py::object gather = qn::def_function(
        m, "_gather_rows", {"table", "names", "index"},
        [](py::handle table, py::handle names, py::handle index) {
            return gather_rows(table, names, index);
        },
        qn::doc("The rows `index` of a float32 table as column name to a (rows, 1) tensor."));
    g_gather_rows = gather.inc_ref().ptr();
    qn::skip_autograph(m, "_gather_rows");

    py::object Plexar =
        qn::ClassBuilder(m, "PlexarSynthesizer", py::make_tuple(Synthesizer))
            .doc("Synthesizer of one table of independent rows.\n\n"
                 "Every column (or annotation) gets a column model; the models are split "
                 "between a variational\nautoencoder, which learns the columns jointly, and "
                 "independent sampling conditioned on what\nwas generated before. `learn` fits "
                 "the independent models and the encoding of the engine\ncolumns and trains "
                 "the engine; `synthesize` generates new rows in the meta's column order.\n\n"
                 "Parameters\n----------\n"
                 "df_meta : DataFrameMeta\n    The extracted description of the table.\n"
                 "config : PlexarConfig, optional\n    The settings; a default record when "
                 "None.\n"
                 "type_overrides : list of Model, optional\n    Column models that replace the "
                 "ones the model factory would choose.\n\n"
                 "Examples\n--------\n"
                 ">>> df_meta = MetaExtractor.extract(df)\n"
                 ">>> synthesizer = PlexarSynthesizer(df_meta=df_meta)\n"
                 ">>> synthesizer.learn(df, num_iterations=1000)\n"
                 ">>> df_synth = synthesizer.synthesize(num_rows=1000)\n")
            .attr("_MIN_COMPATIBLE_VERSION", min_version)
            .def("__init__",
                 {"self", "df_meta: DataFrameMeta",
                  "config: Optional[PlexarConfig]"_p = py::none(),
                  "type_overrides: Optional[List[Model]]"_p = py::none()},
                 [](qn::Defining cls, py::handle self, py::object df_meta, py::object config,
                    py::object type_overrides) {
                     check_list_or_none(type_overrides, "type_overrides");
                     qn::getattr(qn::super(cls, self), k_dunder_init())("synthesizer");
                     if (config.is_none()) {
                         config = qn::imports().kit.PlexarConfig()();
                     }
                     qn::setattr(self, k_config(), config);
                     qn::setattr(self, k_type_overrides(), type_overrides);
                     qn::setattr(self, k_differential_privacy_attr(),
                                 py::bool_(qn::truthy(qn::getattr(config, k_differential_privacy()))));
                     qn::setattr(self, k_privacy_config_attr(), py::none());
                     require_extracted(df_meta);
                     qn::getattr(self, k_init_engine())(df_meta, type_overrides);
                     qn::setattr(self, k_losses_attr(), py::dict());
                     qn::setattr(self, k_steps_per_epoch_attr(), py::none());
                 })
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) {
                     return py::str("PlexarSynthesizer(df_meta=") +
                            py::repr(qn::getattr(self, k_df_meta_attr())) +
                            py::str(", type_overrides=") +
                            py::repr(qn::getattr(self, k_type_overrides())) + py::str(")");
                 })
            .def_property(
                "epsilon",
                [](py::handle self) -> py::object {
                    if (!qn::truthy(qn::getattr(self, k_differential_privacy_attr()))) {
                        return py::none();
                    }
                    PyObject *value = PyObject_GetAttr(engine_of(self).ptr(), k_epsilon().s);
                    if (value == nullptr) {
                        PyErr_Clear();
                        return py::none();
                    }
                    py::object eps = py::reinterpret_steal<py::object>(value);
                    if (!eps.is_none() && !PyFloat_Check(eps.ptr())) {
                        qn::raise(PyExc_TypeError, "Expected float, got " + qn::type_name(eps));
                    }
                    return eps;
                },
                nullptr, "The privacy budget spent, when training with differential privacy.")
            .def(
                "_init_engine", {"self", "df_meta: DataFrameMeta",
                                 "type_overrides: Optional[List[Model]]"_p = py::none()},
                [](py::handle self, py::object df_meta, py::object type_overrides) {
                    check_list_or_none(type_overrides, "type_overrides");
                    init_engine(self, std::move(df_meta), std::move(type_overrides));
                },
                qn::doc("Build the models, their split, the values, the transformer, the "
                        "networks, the optimizer and\nthe engine for df_meta."))
            .def_staticmethod(
                "_split_df_model", {"df_model: DataFrameModel",
                                    "-> Tuple[DataFrameModel, DataFrameModel]"},
                [](py::handle df_model) { return split_df_model(df_model); },
                qn::doc("The independent models (\"shallow_models\") and the engine models "
                        "(\"deep_models\") of df_model."))
            .def(
                "_get_data_feed_dict", {"self", "df: pd.DataFrame",
                                        "-> Dict[str, Sequence[tf.Tensor]]"},
                [](py::handle self, py::handle df) { return data_feed_dict(self, df); },
                qn::doc("The engine's feed of a preprocessed frame: every value's column and "
                        "its child columns, each\na (rows, 1) tensor of the value's dtype."))
            .def(
                "_get_losses", {"self", "data: Optional[Dict[str, tf.Tensor]]"_p = py::none(),
                                "-> Dict[str, tf.Tensor]"},
                [](py::handle self, std::optional<qn::Exact<py::dict>> data) {
                    py::object result =
                        data ? qn::getattr(qn::getattr(engine_of(self), k_ml_full()),
                                           k_compute_loss())(*data)
                             : qn::getattr(self, k_losses_attr());
                    if (!result.is_none() && !PyDict_Check(result.ptr())) {
                        qn::raise(PyExc_TypeError, "Expected dict, got " + qn::type_name(result));
                    }
                    return result;
                },
                qn::doc("The engine's losses on a feed dictionary, or the stored ones."))
            .def(
                "learn",
                {"self", "df_train: pd.DataFrame", "num_iterations: Optional[int]"_p = py::none(),
                 "callbacks: Optional[List[tf.keras.callbacks.Callback]]"_p = py::none(),
                 "verbose: int"_p = 1, "custom_loss_fn: Optional[Callable]"_p = py::none(),
                 "custom_loss_weight: float"_p = 1.0, "-> None"},
                [](py::handle self, py::object df_train,
                   std::optional<qn::Exact<py::int_>> num_iterations, py::object callbacks,
                   qn::Exact<py::int_> verbose, py::object custom_loss_fn,
                   py::object custom_loss_weight) {
                    check_callbacks(callbacks);
                    if (num_iterations && num_iterations->cast<long>() < 0) {
                        qn::raise(PyExc_ValueError,
                                  "The 'num_iterations' parameter of learn must be None or at "
                                  "least 0. Got " + qn::text(py::repr(*num_iterations)) +
                                      " instead.");
                    }
                    const double weight = PyFloat_AsDouble(custom_loss_weight.ptr());
                    if (weight == -1.0 && PyErr_Occurred()) {
                        PyErr_Clear();
                        type_error(custom_loss_weight, "float", "custom_loss_weight");
                    }
                    // Before anything changes: a refused frame leaves the synthesizer as it was.
                    if (qn::length(df_train) == 0) {
                        qn::raise(PyExc_ValueError, "The frame given to learn has no rows; there "
                                                    "is nothing to learn from.");
                    }
                    require_columns(self, df_train);
                    // the quantile scaling of a number column would fail on them, deep inside
                    qn::require_finite_numbers(df_train, qn::getattr(self, k_df_meta()));
                    qn::getattr(engine_of(self), k_set_custom_loss())(custom_loss_fn, weight);
                    py::object pre = qn::getattr(self, k_preprocess_df())(df_train);
                    // Without a step budget the run stops on rows it has not trained on, so
                    // that it ends before it starts to memorise the rows it learns.
                    py::object held = py::none();
                    py::object whole = pre;
                    if (!num_iterations && !engine_has_nothing(self)) {
                        std::tie(pre, held) = hold_out(pre);
                    }
                    py::object data = qn::getattr(self, k_create_tf_dataset())(pre);
                    if (data.is_none()) {
                        return;
                    }
                    // Set once, before the first step is traced; a model learnt again keeps it.
                    if (optimizer_iterations(self) == 0 &&
                        static_cast<long>(qn::length(pre)) >= k_smooth_rows) {
                        qn::setattr(qn::getattr(engine_of(self), k_encoding()), k_beta(),
                                    py::float_(smoothing_beta(static_cast<long>(
                                        qn::length(df_value_of(self))))));
                    }
                    py::object validation =
                        held.is_none() ? py::object(py::none()) : held_out_dataset(held);
                    py::object max_epochs = !num_iterations && held.is_none()
                                                ? py::object(py::int_(k_small_table_epochs))
                                                : py::object(py::none());
                    qn::setattr(self, k_steps_per_epoch_attr(), py::int_(k_steps_per_epoch));
                    py::object epochs = py::none();
                    if (num_iterations) {
                        epochs = qn::getattr(self, k_calculate_epochs())(
                            "num_iterations"_a = *num_iterations,
                            "steps_per_epoch"_a = k_steps_per_epoch);
                    }
                    qn::getattr(self, k_fit_engine())(data, "epochs"_a = epochs,
                                                      "steps_per_epoch"_a = k_steps_per_epoch,
                                                      "callbacks"_a = callbacks,
                                                      "verbose"_a = verbose,
                                                      "validation_data"_a = validation,
                                                      "max_epochs"_a = max_epochs);
                    calibrate_noise(self, held.is_none() ? pre : held, pre,
                                    Given{whole, df_train});
                },
                qn::doc("Learn the table.\n\n"
                        "Parameters\n----------\n"
                        "df_train : pandas.DataFrame\n    The rows to learn from.\n"
                        "num_iterations : int, optional\n    Training steps (batches), 0 or "
                        "more; 0 trains nothing. None holds out a fifth of the\n    rows (none "
                        "of a table under 100 rows), trains on the rest until their loss stops\n"
                        "    improving after the divergence warm-up and keeps the best "
                        "weights.\n"
                        "callbacks : list, optional\n    Further tf_keras callbacks, run before "
                        "the synthesizer's own.\n"
                        "verbose : int, default 1\n    0 prints nothing, 1 a progress line, -1 "
                        "the framework's progress bar.\n"
                        "custom_loss_fn : callable, optional\n    fn(input_dict, output_dict, "
                        "df_value), a loss per row.\n"
                        "custom_loss_weight : float, default 1.0\n"))
            .def(
                "preprocess_df", {"self", "df_train: pd.DataFrame", "-> pd.DataFrame"},
                [](py::handle self, py::object df_train) {
                    qn::getattr(self, k_shallow_fit())(df_train);
                    py::object pre = qn::getattr(self, k_fit_transform_df())(df_train);
                    qn::getattr(self, k_build_engine())(pre);
                    return pre;
                },
                qn::doc("Fit the independent models and the transformer, compile the engine; "
                        "the encoded frame."))
            .def(
                "_shallow_fit", {"self", "df_train: pd.DataFrame", "-> None"},
                [](py::handle self, py::object df_train) {
                    py::object meta = qn::getattr(self, k_df_meta());
                    if (qn::getattr(meta, k_num_rows()).is_none()) {
                        qn::getattr(meta, k_extract())(df_train);
                    }
                    py::object casts = qn::text_number_casts(
                        qn::getattr(qn::getattr(self, k_df_model_shallow()), k_values())(),
                        df_train, "shallow_dtypes");
                    qn::setattr(self, k_shallow_dtypes(), casts);
                    py::object frame = casts.is_none()
                                           ? df_train
                                           : qn::getattr(casts, k_transform())(df_train);
                    qn::getattr(qn::getattr(self, k_df_model_shallow()), k_fit())("df"_a = frame);
                },
                qn::doc("Fit the independent models on the raw frame, text numbers read as "
                        "numbers."))
            .def(
                "_fit_transform_df", {"self", "df_train: pd.DataFrame", "-> pd.DataFrame"},
                [](py::handle self, py::object df_train) {
                    py::object transformer = qn::getattr(self, k_df_transformer());
                    qn::getattr(transformer, k_fit())(df_train);
                    py::object out = qn::getattr(transformer, k_transform())(df_train);
                    py::object columns = qn::new_list(qn::getattr(transformer, k_out_columns()));
                    py::object all = py::reinterpret_steal<py::object>(
                        PySlice_New(nullptr, nullptr, nullptr));
                    return qn::get_item(qn::getattr(out, k_loc()), py::make_tuple(all, columns));
                },
                qn::doc("Fit the transformer and encode the frame: exactly its output columns, "
                        "in order."))
            .def(
                "_build_engine", {"self", "df_train_pre: pd.DataFrame", "-> None"},
                [](py::handle self, py::object df_train_pre) { build_engine(self, df_train_pre); },
                qn::doc("Compile the engine and give each categorical value the observed shares "
                        "of its codes."))
            .def(
                "create_tf_dataset",
                {"self", "df_train_pre: pd.DataFrame",
                 "shuffle_buffer: Optional[int]"_p = py::none(),
                 "prefetch_buffer_size: int"_p = 2, "-> Optional[tf.data.Dataset]"},
                [](py::handle self, py::object df, std::optional<qn::Exact<py::int_>> shuffle,
                   qn::Exact<py::int_> prefetch) {
                    return tf_dataset(self, df, shuffle, prefetch.cast<long>());
                },
                qn::doc("An endless, shuffled stream of batches: column name to a (batch_size, "
                        "1) tensor; None when\nthe engine has nothing to learn."))
            .def(
                "fit_engine",
                {"self", "data: tf.data.Dataset", "epochs: Optional[int]"_p = py::none(),
                 "steps_per_epoch: int"_p = 50,
                 "callbacks: Optional[List[tf.keras.callbacks.Callback]]"_p = py::none(),
                 "verbose: int"_p = 1,
                 "validation_data: Optional[tf.data.Dataset]"_p = py::none(),
                 "max_epochs: Optional[int]"_p = py::none(), "-> None"},
                [](py::handle self, py::object data, std::optional<qn::Exact<py::int_>> epochs,
                   qn::Exact<py::int_> steps, py::object callbacks, qn::Exact<py::int_> verbose,
                   py::object validation, std::optional<qn::Exact<py::int_>> max_epochs) {
                    check_callbacks(callbacks);
                    std::optional<long> e, limit;
                    if (epochs) {
                        e = epochs->cast<long>();
                    }
                    if (max_epochs) {
                        limit = max_epochs->cast<long>();
                        if (*limit < 1) {
                            qn::raise(PyExc_ValueError,
                                      "The 'max_epochs' parameter of fit_engine must be None or "
                                      "at least 1. Got " + std::to_string(*limit) + " instead.");
                        }
                    }
                    fit_engine(self, data, e, steps.cast<long>(), callbacks, verbose.cast<long>(),
                               validation, limit);
                },
                qn::doc("Train the engine with the caller's callbacks followed by the "
                        "synthesizer's own.\n\n`validation_data`, a finite data set of "
                        "held-out rows, makes the convergence regime\nwatch their loss, "
                        "\"val_total_loss\", in place of the training loss; `max_epochs` bounds that regime "
                        "(400 when None)."))
            .def(
                "create_callbacks", {"self", "num_iterations: Optional[int]",
                                     "verbose: int"_p = 1, "monitor: str"_p = "total_loss",
                                     "-> List[tf.keras.callbacks.Callback]"},
                [](py::handle self, std::optional<qn::Exact<py::int_>> num_iterations,
                   qn::Exact<py::int_> verbose, qn::Exact<py::str> monitor) {
                    py::object n = num_iterations ? py::object(*num_iterations)
                                                  : py::object(py::none());
                    return make_callbacks(self, n, verbose.cast<long>(), monitor);
                },
                qn::doc("A SimpleManager for a step budget; else a LearningManager and a "
                        "ReduceLROnPlateau."))
            .def_staticmethod(
                "_calculate_epochs_from_iterations", {"num_iterations: int",
                                                      "steps_per_epoch: int"_p = 50, "-> int"},
                [](qn::Exact<py::int_> n, qn::Exact<py::int_> steps) {
                    py::object sum = qn::binary(
                        PyNumber_Subtract, qn::binary(PyNumber_Add, n, steps), py::int_(1));
                    return qn::binary(PyNumber_FloorDivide, sum, steps);
                },
                qn::doc("The smallest number of whole epochs that covers num_iterations steps."))
            .def_property(
                "n_training_epochs",
                [](py::handle self) -> py::object {
                    py::object steps = qn::getattr(self, k_steps_per_epoch_attr());
                    if (steps.is_none()) {
                        return py::none();
                    }
                    const double epochs = static_cast<double>(optimizer_iterations(self)) /
                                          steps.cast<double>();
                    return py::int_(static_cast<long>(epochs));
                },
                nullptr, "The number of whole epochs the optimizer has gone through.")
            .def(
                "synthesize",
                {"self", "num_rows: int", "produce_nans: bool"_p = true,
                 "progress_callback: Optional[Callable[[int], None]]"_p = py::none(),
                 "-> pd.DataFrame"},
                [](py::handle self, qn::Exact<py::int_> num_rows, py::object produce_nans,
                   py::object callback) {
                    return synthesize(self, num_rows.cast<long>(), produce_nans, callback);
                },
                qn::doc("num_rows new rows in the meta's column order.\n\n"
                        "Parameters\n----------\n"
                        "num_rows : int\n"
                        "produce_nans : bool, default True\n    False asks for no missing "
                        "values.\n"
                        "progress_callback : callable, optional\n    Called with the percentage "
                        "done, from 0 to 100.\n"))
            .def(
                "_shallow_synthesize", {"self", "df_quillane: pd.DataFrame",
                                        "produce_nans: bool"_p = true, "-> pd.DataFrame"},
                [](py::handle self, py::object df, py::object produce_nans) {
                    return shallow_synthesize(self, df, produce_nans);
                },
                qn::doc("The independent columns sampled on the engine's, joined in the meta's "
                        "column order."))
            .def(
                "_split_engine_non_engine_associations",
                {"self", "association_rules: List[Association]",
                 "-> Tuple[List[Association], List[Association]]"},
                [](py::handle self, py::handle rules) { return split_associations(self, rules); },
                qn::doc("The rules whose columns are all engine columns, and the others."))
            .def(
                "_encode", {"self", "df_encode: pd.DataFrame", "-> pd.DataFrame"},
                [](py::handle self, py::object df) { return encode(self, df); },
                qn::doc("The latent means m_i and standard deviations s_i of every row."))
            .def(
                "_encode_deterministic", {"self", "df_encode: pd.DataFrame",
                                          "produce_nans: bool"_p = false, "-> pd.DataFrame"},
                [](py::handle self, py::object df, bool produce_nans) {
                    return encode_deterministic(self, df, produce_nans);
                },
                qn::doc("The frame rebuilt through the engine without draws; the independent "
                        "columns as given,\ntheir missing cells sampled unless produce_nans."))
            .def(
                "diagnostics", {"self",
                                "-> dict"}, [](py::handle self) { return diagnostics(self); },
                qn::doc("Each column model's diagnostics with \"is_deep\" added."))
            .def(
                "_get_variables", {"self", "-> dict"},
                [](qn::Defining cls, py::handle self) { return variables_of(cls, self); },
                qn::doc("The variables dictionary of the synthesizer."))
            .def(
                "_set_variables", {"self", "variables: dict", "-> None"},
                [](qn::Defining cls, py::handle self, qn::Exact<py::dict> variables) {
                    qn::getattr(qn::super(cls, self), k_set_variables())(variables);
                },
                qn::doc("Restore the step counter from a variables dictionary."))
            .def(
                "export_model",
                {"self", "fp: BinaryIO", "title: str"_p = "PlexarSynthesizer",
                 "description: Optional[str]"_p = py::none(),
                 "author: Optional[str]"_p = py::none(), "-> None"},
                [](qn::Defining cls, py::handle self, py::object fp, qn::Exact<py::str> title,
                   std::optional<qn::Exact<py::str>> description,
                   std::optional<qn::Exact<py::str>> author) {
                    py::object d = description ? py::object(*description) : py::object(py::none());
                    py::object a = author ? py::object(*author) : py::object(py::none());
                    py::object buffer = qn::imports().std.BytesIO()();
                    qn::getattr(qn::super(cls, self), k_export_model())(
                        buffer, "title"_a = title, "description"_a = d, "author"_a = a);
                    py::object data = buffer.attr("getvalue")();
                    check_reads_back(self, data);
                    fp.attr("write")(data);
                },
                qn::doc("Write the trained synthesizer into a model export file."))
            .def_classmethod(
                "import_model", {"cls", "fp: BinaryIO", "-> PlexarSynthesizer"},
                [](py::handle, py::object fp) {
                    py::object binary =
                        qn::getattr(qn::imports().kit.ModelBinary(), k_from_file_or_path())(fp);
                    py::object d = qn::getattr(binary, k_get_model_dict())();
                    py::handle plexar = g_plexar;
                    qn::getattr(plexar, k_check_compat())(d);
                    return qn::getattr(plexar, k_from_dict_static())(d);
                },
                qn::doc("A PlexarSynthesizer read from a model export file (a path or a binary "
                        "file object).\nLoad only files you trust to be exports of the kit."))
            .def_classmethod(
                "check_model_dict_compatibility", {"cls", "d: dict", "-> None"},
                [](py::handle, qn::Exact<py::dict> d) {
                    py::object version = value_or(d, "version", py::none());
                    py::handle minimum = g_min_version;
                    const std::string stated =
                        "Attemped to load model with version: " + qn::text(version);
                    const std::string required = ". Required: >= " + qn::text(minimum);
                    if (version.is_none()) {
                        qn::raise(py::handle(g_incompatible), stated + required);
                    }
                    py::object parsed = py::none();
                    if (PyUnicode_Check(version.ptr())) {
                        try {
                            parsed = qn::imports().lib.Version()(version);
                        } catch (py::error_already_set &e) {
                            if (!e.matches(PyExc_ValueError)) { // packaging's InvalidVersion
                                throw;
                            }
                        }
                    }
                    if (parsed.is_none()) {
                        qn::raise(py::handle(g_incompatible),
                                  "Attemped to load model with version: " + shortened(version) +
                                      ", which is not a version number" + required);
                    }
                    if (qn::compare(parsed, minimum, Py_LT)) {
                        qn::raise(py::handle(g_incompatible), stated + required);
                    }
                    // A newer kit may store what this one cannot read back.
                    py::handle own = g_own_version;
                    if (qn::compare(parsed, own, Py_GT)) {
                        qn::raise(py::handle(g_incompatible),
                                  stated + ", newer than this kit" + required + " and <= " +
                                      qn::text(own));
                    }
                },
                qn::doc("Refuse a variables dictionary written by a version older than 2.8, "
                        "newer than the kit's\nown, or whose version is missing or no version "
                        "number."))
            .def_staticmethod(
                "_from_dict", {"variables: dict", "-> PlexarSynthesizer"},
                [](qn::Exact<py::dict> variables) { return from_variables(variables); },
                qn::doc("A PlexarSynthesizer rebuilt from its variables dictionary, without "
                        "construction or training."))
            .def_classmethod(
                "from_df",
                {"cls", "df: pd.DataFrame", "config: Optional[PlexarConfig]"_p = py::none(),
                 "annotations: Optional[List[ValueMeta]]"_p = py::none(),
                 "model_overrides: Optional[List[Model]]"_p = py::none(), "-> PlexarSynthesizer"},
                [](py::handle cls, py::object df, py::object config, py::object annotations,
                   py::object model_overrides) {
                    check_list_or_none(annotations, "annotations");
                    check_list_or_none(model_overrides, "model_overrides");
                    py::object meta = qn::getattr(qn::imports().kit.MetaExtractor(), k_extract())(
                        df, "annotations"_a = annotations);
                    return cls("df_meta"_a = meta, "config"_a = config,
                               "type_overrides"_a = model_overrides);
                },
                qn::doc("A new, untrained synthesizer of this class for a frame's extracted "
                        "meta."))
            .finish();
    // The aliases are the very same functions.
    py::object ns = qn::getattr(Plexar, k_dunder_dict());
    Plexar.attr("fit") = qn::get_item(ns, py::str("learn"));
    Plexar.attr("sample") = qn::get_item(ns, py::str("synthesize"));
    g_plexar = Plexar.inc_ref().ptr();
}

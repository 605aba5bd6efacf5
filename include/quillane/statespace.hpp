// quillane/statespace.hpp: what the regular series and the event synthesizer share: the group
// split, the id latent of one entity, the decoding of the engine's outputs, the output columns,
// and the rebuild from a variables dictionary.
#pragma once

#include "quillane.hpp"
#include "sequences.hpp"
#include "stored.hpp"

#include <string>

namespace qn::ss {

/// A synthesize docstring: its summary, then what comes back of the n steps asked for.
inline std::string synthesize_doc(
    const char *summary,
    const char *padding = "the first generated step whose event columns are all missing is "
                          "padding, and\nit and every later step are cut.") {
    return std::string(summary) +
           "\n\nFewer than n rows come back when the entity ends early: where training padded "
           "shorter\nentities, " + padding + " produce_nans=False gives no missing "
           "constant and no\nmissing series value in the steps kept.";
}

/// The key under which the engine's result holds the series drawn without missing categories,
/// beside the draw that marks padding; a tuple, so that no column name can take it.
inline py::object without_missing_key() {
    return py::make_tuple(py::str("series"), py::str("without missing"));
}

inline py::object max_workers_of(py::handle self) {
    return truthy(py::handle(self).attr("config").attr("low_memory")) ? py::object(py::int_(1))
                                                                      : py::object(py::none());
}

/// A group model over a new description that carries only `name`.
inline py::object group_model(const char *name) {
    py::object meta = imports().kit.DataFrameMeta()("name"_a = name);
    return imports().kit.DataFrameModel()(meta);
}

/// Every look-up of a step done before its group changes.
inline void add_columns(py::handle group, py::handle df_model, py::handle names) {
    py::dict entries;
    for (py::handle n : names) {
        entries[n] = get_item(df_model, n);
    }
    group.attr("update")(entries);
}

inline py::tuple split(py::handle self, py::handle df_model, bool event) {
    py::object id = group_model("id"), cst = group_model("const"), ts = group_model("tessiline"),
               ex = group_model("exogenous");
    py::object id_idx = self.attr("id_idx");
    std::string time = text(self.attr("time_idx"));
    py::object m = get_item(df_model, id_idx);
    id.attr("__setitem__")(id_idx, m);
    add_columns(ex, df_model, self.attr("exog_cols"));
    if (!event) {
        add_columns(ex, df_model, py::make_tuple(self.attr("time_idx")));
    }
    add_columns(cst, df_model, self.attr("const_cols"));
    add_columns(ts, df_model, self.attr("event_cols"));
    if (event) {
        add_columns(cst, df_model, py::make_tuple(py::str(time + "_0")));
        add_columns(ts, df_model, py::make_tuple(py::str(time + "_diff")));
    }
    return py::make_tuple(id, cst, ts, ex);
}

/// The constant column names of the missing-constants message, as the caller names them: the
/// event synthesizer's start time is given under the time column's name. An import has no group
/// models, so it splits its frame model for them.
inline py::list const_names(py::handle self, bool event) {
    py::object model;
    if (PyObject_HasAttrString(self.ptr(), "df_model_const")) {
        model = self.attr("df_model_const");
    } else {
        model = split(self, self.attr("df_model"), event)[1];
    }
    py::str t0(text(self.attr("time_idx")) + "_0");
    py::list names;
    for (py::handle child : getattr(model, k_children())) {
        py::object name = getattr(child, k_name());
        names.append(event && compare(name, t0, Py_EQ) ? py::object(self.attr("time_idx")) : name);
    }
    return names;
}

inline py::object frame_dict(py::handle frame) {
    return py::dict(py::handle(frame).attr("items")());
}

/// The id latent z_id of shape (1, 1, latent size): sampled, or encoded from the given id (or
/// its cluster number) and constants.
inline py::object id_latent(py::handle self, py::handle id, py::handle id_value, py::handle df_const,
                            bool event) {
    py::object engine = self.attr("_engine");
    py::handle tf = imports().tensorflow.tf();
    if (id.is_none()) {
        return engine.attr("sample_id")("bs"_a = 1);
    }
    py::dict column;
    column[self.attr("id_idx")] = py::list(py::make_tuple(id_value));
    py::object id_dict = self.attr("df_transformer_id").attr("transform")(
        imports().pandas.DataFrame()(column));
    py::object x_id = engine.attr("df_value_id").attr("unify_inputs")(frame_dict(id_dict));
    py::object const_value = engine.attr("df_value_const");
    if (const_value.attr("learned_input_size")().cast<long>() != 0) {
        if (df_const.is_none()) {
            raise(PyExc_ValueError,
                  "df_const is None but df_value_const.learned_input_size != 0. Ensure that "
                  "df_const is supplied with the column names " +
                      text(py::repr(const_names(self, event))));
        }
        py::object given = py::reinterpret_borrow<py::object>(df_const);
        if (event) { // the start time may come under the time column's name
            py::object time_idx = self.attr("time_idx");
            py::str t0(text(time_idx) + "_0");
            py::object cols = getattr(given, k_columns());
            if (cols.contains(time_idx) && !cols.contains(t0)) {
                py::dict rename;
                rename[time_idx] = t0;
                given = given.attr("rename")("columns"_a = rename);
            }
        }
        py::object x_const = const_value.attr("unify_inputs")(frame_dict(
            self.attr("df_transformer_const")
                .attr("transform")(given, "max_workers"_a = max_workers_of(self))));
        x_id = tf.attr("concat")(py::make_tuple(x_id, x_const), "axis"_a = -1);
    }
    py::tuple encoded = py::tuple(engine.attr("id_encoder")(tf.attr("expand_dims")(x_id, 1)));
    if (py::len(encoded) != 2) {
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    py::object mu = encoded[0], sigma = encoded[1];
    py::object noise = tf.attr("random").attr("normal")(tf.attr("shape")(mu),
                                                        "dtype"_a = tf.attr("float32"));
    return binary(PyNumber_Add, mu, binary(PyNumber_Multiply, sigma, noise));
}

inline py::object column_array(py::handle data, py::handle name) {
    py::object t = get_item(data, name);
    if (PyTuple_Check(t.ptr())) { // a value's outputs: the column's own comes first
        t = get_item(t, py::int_(0));
    }
    return t.attr("numpy")().attr("reshape")(-1);
}

/// The series columns decoded, rows 0 to n - 1. Without missing values they come from the
/// engine's draw without missing categories where it made one (unless `redrawn` is false): a
/// category drawn missing cannot be decoded otherwise.
inline py::object series_frame(py::handle self, py::handle data, py::handle produce_nans,
                               bool redrawn = true) {
    py::object t = self.attr("df_transformer_tessiline");
    py::object source = py::reinterpret_borrow<py::object>(data);
    py::object key = without_missing_key();
    if (redrawn && !truthy(produce_nans) && PyDict_Check(data.ptr()) &&
        py::reinterpret_borrow<py::dict>(data).contains(key)) {
        source = get_item(data, key);
    }
    py::dict cols;
    for (py::handle name : t.attr("out_columns")) {
        cols[name] = column_array(source, name);
    }
    return t.attr("inverse_transform")(imports().pandas.DataFrame()(cols),
                                       "produce_nans"_a = produce_nans,
                                       "max_workers"_a = max_workers_of(self));
}

/// The constants decoded from the engine's outputs, one row; `produce_nans` None keeps the
/// transformers' own default.
inline py::object decode_constants(py::handle self, py::handle data, py::handle produce_nans) {
    py::dict cols;
    for (py::handle key : py::handle(self).attr("_engine").attr("df_value_const").attr("_values")) {
        cols[key] = column_array(data, key);
    }
    py::object t = self.attr("df_transformer_const");
    py::object frame = imports().pandas.DataFrame()(cols);
    if (produce_nans.is_none()) {
        return t.attr("inverse_transform")(frame, "max_workers"_a = max_workers_of(self));
    }
    return t.attr("inverse_transform")(frame, "produce_nans"_a = produce_nans,
                                       "max_workers"_a = max_workers_of(self));
}

/// The decoded constants assigned on row 0 of df_synth; with produce_nans false none is missing,
/// else the transformers' own default decides.
inline void assign_constants(py::handle self, py::handle data, py::handle df_synth,
                             py::handle produce_nans) {
    py::object consts = decode_constants(
        self, data, truthy(produce_nans) ? py::object(py::none()) : py::object(py::bool_(false)));
    for (py::handle c : getattr(consts, k_columns())) {
        df_synth.attr("__setitem__")(c, get_item(consts, c));
    }
}

/// The number of generated rows that are the entity's own. Training pads short entities with
/// rows whose series values are all missing, so the engine learns to end an entity that way:
/// the first such row after row 0 (`series` decoded with missing values) starts the padding,
/// and what follows is no data.
inline py::ssize_t entity_length(py::handle series, py::handle columns) {
    const py::ssize_t n = static_cast<py::ssize_t>(py::len(series));
    if (py::len(columns) == 0 || n == 0) {
        return n;
    }
    py::object empty = imports().pandas.isna()(get_item(series, columns)).attr("all")("axis"_a = 1);
    py::array_t<bool, py::array::c_style | py::array::forcecast> all =
        py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(
            getattr(empty, k_to_numpy())());
    if (!all || all.size() != n) {
        raise(PyExc_ValueError, "The generated series could not be checked for padding rows.");
    }
    const bool *a = all.data();
    for (py::ssize_t k = 1; k < n; ++k) {
        if (a[k]) {
            return k;
        }
    }
    return n;
}

/// The series columns decoded, cut before the padding that `signal` columns mark.
inline py::object entity_series(py::handle self, py::handle data, py::handle produce_nans,
                                py::handle signal) {
    if (!truthy(py::getattr(self, "padded", py::bool_(false)))) {
        return series_frame(self, data, produce_nans);
    }
    py::object probe = series_frame(self, data, py::bool_(true));
    const py::ssize_t keep = entity_length(probe, signal);
    py::object out = truthy(produce_nans) ? probe : series_frame(self, data, produce_nans);
    return get_item(out.attr("iloc"), py::slice(py::int_(0), py::int_(keep), py::none()));
}

/// Every missing value of a constant column becomes the column's first value.
inline void spread_constants(py::handle self, py::handle df_synth, py::handle first_from) {
    for (py::handle c : py::handle(self).attr("const_cols")) {
        py::object col = get_item(df_synth, c);
        py::object first = get_item(get_item(first_from, c).attr("iloc"), py::int_(0));
        // The filled object column is narrowed explicitly: pandas no longer does it silently.
        py::object filled;
        with_context(imports().pandas.module().attr("option_context")(
                         "future.no_silent_downcasting", true),
                     [&](py::handle) { filled = col.attr("fillna")(first).attr("infer_objects")(); });
        df_synth.attr("__setitem__")(c, filled);
    }
}

/// The generated columns in the dtypes of the training frame: padding made its integers, truth
/// values and text pandas' nullable types, which the output does not keep. A column with missing
/// values where the training column's dtype holds none keeps the nullable type.
inline py::object as_trained(py::handle self, py::object out) {
    py::object dtypes = py::getattr(self, "dtypes", py::none());
    if (dtypes.is_none() || !PyDict_Check(dtypes.ptr())) {
        return out;
    }
    auto &pd = imports().pandas;
    py::object np = py::reinterpret_borrow<py::object>(imports().numpy.module());
    for (py::handle c : getattr(out, k_columns())) {
        py::object want = py::reinterpret_borrow<py::dict>(dtypes).attr("get")(c);
        if (want.is_none() || !PyUnicode_Check(want.ptr())) {
            continue;
        }
        const std::string name = text(want);
        py::object col = get_item(out, c);
        const bool missing = truthy(pd.isna()(col).attr("any")());
        py::object cast = py::none();
        if (name.rfind("int", 0) == 0 || name.rfind("uint", 0) == 0) {
            cast = py::str(missing ? "Int64" : name);
        } else if (name == "bool") {
            cast = py::str(missing ? "boolean" : name);
        } else if (name.rfind("float", 0) == 0) {
            cast = want;
        } else if (name == "object") {
            // missing text is NaN in a plain frame, not pandas' NA
            py::object values = col.attr("astype")("object");
            out.attr("__setitem__")(c, values.attr("where")(
                                           pd.isna()(values).attr("__invert__")(),
                                           np.attr("nan")));
            continue;
        }
        if (!cast.is_none() && !compare(py::str(getattr(col, k_dtype())), cast, Py_EQ)) {
            out.attr("__setitem__")(c, col.attr("astype")(cast));
        }
    }
    return out;
}

/// df_synth cut to the constructor frame's columns (without the id when none is given), then
/// the expression rules in order.
inline py::object output(py::handle self, py::object df_synth, py::handle id, py::handle rules) {
    if (self.attr("df_meta").attr("columns").is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object id_idx = self.attr("id_idx");
    py::list keep;
    for (py::handle c : self.attr("columns")) {
        if (!id.is_none() || !compare(c, id_idx, Py_EQ)) {
            keep.append(c);
        }
    }
    if (!id.is_none()) {
        df_synth.attr("__setitem__")(id_idx, id);
    }
    py::object out = as_trained(self, get_item(df_synth, keep));
    if (!rules.is_none()) {
        for (py::handle rule : rules) {
            out = rule.attr("apply")(out);
        }
    }
    return out;
}

inline py::object list_or_empty(py::handle o) {
    return truthy(o) ? py::reinterpret_borrow<py::object>(o) : py::object(py::list());
}

/// The columns a group's value layers produce: each value's own and its children's.
inline py::list produced_columns(py::handle group) {
    py::list out;
    for (py::handle item : py::iter(py::handle(group).attr("items")())) {
        py::object value = item[py::int_(0)];
        out.append(value);
        py::object children = py::getattr(item[py::int_(1)], "child_values", py::none());
        if (!children.is_none()) {
            for (py::handle child : py::iter(children)) {
                out.append(getattr(child, k_name()));
            }
        }
    }
    return out;
}

/// Each group's transformer encodes exactly the columns its value in the engine produces: parts
/// of a file that disagree would fail on a missing column at generation time.
inline void check_groups(py::handle self) {
    const char *groups[][3] = {{"df_transformer_id", "df_value_id", "id"},
                               {"df_transformer_const", "df_value_const", "constant"},
                               {"df_transformer_tessiline", "df_value_tessiline", "series"},
                               {"df_transformer_exog", "df_value_exog", "exogenous"}};
    py::object engine = self.attr("_engine");
    for (auto &g : groups) {
        py::object encoded = py::list(py::iter(self.attr(g[0]).attr("out_columns")));
        py::list produced = produced_columns(engine.attr(g[1]));
        py::object a = steal(PySet_New(encoded.ptr())), b = steal(PySet_New(produced.ptr()));
        if (!compare(a, b, Py_EQ)) {
            stored::refuse(std::string("The stored ") + g[2] +
                           " transformer encodes other columns than the engine's " + g[2] +
                           " values: " + stored::shown(encoded) + " against " +
                           stored::shown(produced) + ".");
        }
    }
}

/// A synthesizer of class cls rebuilt from its variables dictionary, its constructor not run.
inline py::object from_dict(py::handle cls, py::dict variables) {
    auto &kit = imports().kit;
    py::object self = py::handle(cls).attr("__new__")(cls);
    getattr(kit.Synthesizer(), k_dunder_init())(self, "statespace_synthesizer");
    // A new record of its own: the constructor turns the sub-records' dictionaries back into
    // records. A dictionary without one gets the default record.
    if (variables.contains("config") && !is_instance(variables["config"], kit.DeepStateConfig())) {
        stored::refuse("The stored configuration record is " + type_name(variables["config"]) +
                       ", not a DeepStateConfig.");
    }
    self.attr("config") =
        variables.contains("config")
            ? kit.DeepStateConfig()(**imports().std.asdict()(variables["config"]))
            : kit.DeepStateConfig()();
    for (const char *k : {"id_idx", "time_idx"}) {
        self.attr(k) = get_item(variables, py::str(k));
    }
    // What preprocessing a frame for a further learn reads, as the constructor sets it.
    py::object config = self.attr("config");
    self.attr("bs") = config.attr("batch_size");
    self.attr("max_time_steps") = config.attr("max_time_steps");
    self.attr("constant_fill") = config.attr("constant_fill");
    for (const char *k : {"event_cols", "const_cols", "exog_cols", "sample_cols"}) {
        self.attr(k) = list_or_empty(get_item(variables, py::str(k)));
    }
    self.attr("columns") = get_item(variables, py::str("columns"));
    self.attr("df_meta") = kit.DataFrameMeta().attr("from_dict")(variables["df_meta"]);
    py::object df_model = kit.DataFrameModel().attr("from_dict")(variables["df_model"]);
    self.attr("df_model") = df_model;
    // The group models follow from the frame model, split as the file's writer split it (an
    // event file holds the time difference), so the assessor and the messages can read them.
    const bool event = df_model.attr("__contains__")(py::str(text(self.attr("time_idx")) + "_diff"))
                           .cast<bool>();
    py::tuple groups = split(self, df_model, event);
    const char *group_names[] = {"df_model_id", "df_model_const", "df_model_tessiline",
                                 "df_model_exog"};
    for (size_t i = 0; i < 4; ++i) {
        self.attr(group_names[i]) = groups[i];
    }
    py::object from = kit.DataFrameTransformer().attr("from_dict");
    for (const char *k : {"df_transformer_id", "df_transformer_const", "df_transformer_tessiline",
                          "df_transformer_exog"}) {
        self.attr(k) = from(get_item(variables, py::str(k)));
    }
    self.attr("_engine") = py::module_::import("quillane.common.generative.vantorel")
                               .attr("DeepStateSpaceModel")
                               .attr("from_dict")(variables["engine"]);
    check_groups(self);
    self.attr("dtypes") = variables.contains("dtypes") && PyDict_Check(variables["dtypes"].ptr())
                              ? py::object(variables["dtypes"])
                              : py::object(py::dict());
    self.attr("padded") = py::bool_(variables.contains("padded") &&
                                    truthy(py::object(variables["padded"])));
    self.attr("_set_variables")(variables);
    return self;
}

inline py::object import_model(py::handle cls, py::handle fp) {
    py::object binary = imports().kit.ModelBinary().attr("from_file_or_path")(fp);
    return py::handle(cls).attr("_from_dict")(binary.attr("get_model_dict")());
}

inline void export_model(Defining cls, py::handle self, py::handle fp, py::handle title,
                         py::handle description, py::handle author) {
    require_exact(title, &PyUnicode_Type, "title");
    require_exact(description, &PyUnicode_Type, "description", true);
    require_exact(author, &PyUnicode_Type, "author", true);
    qn::super(cls, self).attr("export_model")(fp, "title"_a = title,
                                               "description"_a = description, "author"_a = author);
}

/// What a class keeps beyond the shared parts, set on a rebuilt synthesizer from its dictionary.
using Rebuilt = void (*)(py::handle self, py::dict variables);

/// `_from_dict`, `export_model` and `import_model` of a sequence synthesizer class named `name`
/// (also the default export title). `*cls` is the finished class: a rebuild always makes that
/// class, also when called on a subclass.
inline ClassBuilder &def_storage(ClassBuilder &b, PyObject *const *cls, const char *name,
                                 Rebuilt rebuilt = nullptr) {
    const std::string n = name;
    const std::string from_doc = "A " + n + " rebuilt from its variables dictionary, without "
                                            "construction.";
    const std::string import_doc =
        "A " + n + " read from a model export file. Load only files you trust.";
    return b
        .def_staticmethod("_from_dict", {"variables: dict"},
                          [cls, rebuilt](Exact<py::dict> variables) {
                              py::object self = from_dict(*cls, variables);
                              if (rebuilt != nullptr) {
                                  rebuilt(self, variables);
                              }
                              return self;
                          },
                          doc(from_doc.c_str()))
        .def("export_model",
             {"self", "fp: BinaryIO", "title: str"_p = name,
              "description: Optional[str]"_p = py::none(), "author: Optional[str]"_p = py::none()},
             [](Defining d, py::handle self, py::handle fp, py::handle title,
                py::handle description, py::handle author) {
                 export_model(d, self, fp, title, description, author);
             },
             doc("Write the synthesizer into a model export file."))
        .def_classmethod("import_model", {"cls", "fp: BinaryIO"},
                         [cls](py::handle, py::handle fp) { return import_model(*cls, fp); },
                         doc(import_doc.c_str()));
}

/// The names a sequence synthesizer module binds: its libraries, the kit's export file, engine,
/// record, description, model, transformer and rule classes, and the base class, returned.
inline py::object bind_module_names(py::module_ m) {
    auto &kit = imports().kit;
    m.attr("np") = imports().numpy.module();
    m.attr("pd") = imports().pandas.module();
    m.attr("tf") = imports().tensorflow.tf();
    m.attr("asdict") = imports().std.asdict();
    m.attr("ModelBinary") = kit.ModelBinary();
    m.attr("DeepStateSpaceModel") =
        py::module_::import("quillane.common.generative").attr("DeepStateSpaceModel");
    m.attr("DeepStateConfig") = kit.DeepStateConfig();
    m.attr("DataFrameTransformer") = kit.DataFrameTransformer();
    m.attr("DataFrameMeta") = kit.DataFrameMeta();
    m.attr("DataFrameModel") = kit.DataFrameModel();
    m.attr("Association") = py::module_::import("quillane.metadata.rules").attr("Association");
    m.attr("Expression") =
        py::module_::import("quillane.metadata.rules.expression").attr("Expression");
    py::object base =
        py::module_::import("quillane.complex.marrowdel").attr("StateSpaceSynthesizer");
    m.attr("StateSpaceSynthesizer") = base;
    return base;
}

} // namespace qn::ss

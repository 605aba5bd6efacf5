// quillane.complex.marrowdel: StateSpaceSynthesizer, the base of the sequence synthesizers: column
// groups, the per-group models, values and transformers over the processed frame, the deep
// state-space engine, training and the variables dictionary.
#include <quillane/quillane.hpp>

#include <quillane/statespace.hpp>

#include <pybind11/numpy.h>

#include <string>

using namespace qn::names;

namespace {
// Builds and trains a per-entity sequence synthesizer whose state lives in Python attributes on
// the instance, so the C++ functions pass data to each other through those attributes. The
// constructor stores the column lists and config, has a subclass hook pad the frame, checks the
// groups, then calls init_engine to derive models, values, transformers and the engine. learn
// encodes the stored frame, reshapes it to one row per entity and fits the engine on batches of
// it. variables_of gathers the same attributes for export, building the engine first if it has no
// weights. Two hooks, preprocess_df and _split_df_model, raise NotImplementedError here, so
// construction works only through a subclass.
QN_NAME(k_df_meta, "df_meta")
QN_NAME(k_id_idx, "id_idx")
QN_NAME(k_time_idx, "time_idx")
QN_NAME(k_event_cols, "event_cols")
QN_NAME(k_const_cols, "const_cols")
QN_NAME(k_exog_cols, "exog_cols")
QN_NAME(k_sample_cols, "sample_cols")
QN_NAME(k_bs, "bs")
QN_NAME(k_max_time_steps, "max_time_steps")
QN_NAME(k_constant_fill, "constant_fill")
QN_NAME(k_clusters, "clusters")
QN_NAME(k_df_processed, "df_processed")
QN_NAME(k_continuous_only_time_idx, "continuous_only_time_idx")
QN_NAME(k_df_model, "df_model")
QN_NAME(k_df_model_id, "df_model_id")
QN_NAME(k_df_model_const, "df_model_const")
QN_NAME(k_df_model_tessiline, "df_model_tessiline")
QN_NAME(k_df_model_exog, "df_model_exog")
QN_NAME(k_df_transformer, "df_transformer")
QN_NAME(k_df_transformer_id, "df_transformer_id")
QN_NAME(k_df_transformer_const, "df_transformer_const")
QN_NAME(k_df_transformer_tessiline, "df_transformer_tessiline")
QN_NAME(k_df_transformer_exog, "df_transformer_exog")
QN_NAME(k_df_value_tessiline, "df_value_tessiline")
QN_NAME(k_df_value_const, "df_value_const")
QN_NAME(k_engine, "_engine")
QN_NAME(k_preprocess_df, "preprocess_df")
QN_NAME(k_split_df_model, "_split_df_model")
QN_NAME(k_init_engine, "_init_engine")
QN_NAME(k_set_variables, "_set_variables")
QN_NAME(k_get_variables, "_get_variables")
QN_NAME(k_out_columns, "out_columns")
QN_NAME(k_fit_transform, "fit_transform")
QN_NAME(k_optimizer, "optimizer")
QN_NAME(k_dtypes, "dtypes")
QN_NAME(k_padded, "padded")

void check_list(py::handle o, const char *name) { qn::require_exact(o, &PyList_Type, name, true); }

// A non-empty list is kept as given; None or an empty list becomes a new list.
py::object own_list(py::handle o) {
    // The caller's own list object is stored, not a copy, so later changes to it show up on the
    // synthesizer too.
    if (!o.is_none() && qn::truthy(o)) {
        return py::reinterpret_borrow<py::object>(o);
    }
    return py::list();
}

// Unpacking the split hook's result into four, with the interpreter's older wording.
py::tuple four(py::handle result) {
    // Draining the iterator into a list first lets a tuple, a list or a generator serve as the
    // result, and gives a length to check. Three items raise "need more than 3 values to unpack",
    // one item "need more than 1 value to unpack".
    py::list items = py::list(py::iter(result));
    const auto n = py::len(items);
    if (n > 4) {
        qn::raise(PyExc_ValueError, "too many values to unpack (expected 4)");
    }
    if (n < 4) {
        qn::raise(PyExc_ValueError, "need more than " + std::to_string(n) + " value" +
                                        (n == 1 ? "" : "s") + " to unpack");
    }
    return py::tuple(items);
}

// Each step feeds the next: metadata, model, four group models, values, transformers, engine. The
// processed frame, the associations, the id and time names and continuous_only_time_idx must
// already be set on self.
void init_engine(py::handle self) {
    auto &kit = qn::imports().kit;
    py::object config = qn::getattr(self, k_config());
    py::object df = qn::getattr(self, k_df_processed());
    py::object meta = qn::getattr(kit.MetaExtractor()(), k_extract())(
        df, "associations"_a = qn::getattr(self, k_associations()));
    qn::setattr(self, k_df_meta(), meta);
    // When the time column is not continuous only, its metadata gets the number of rows per entity
    // in place of the frame's length. With 1200 processed rows and 40 id categories, num_rows
    // becomes 30. This has to happen before the model factory reads the metadata.
    if (!qn::truthy(qn::getattr(self, k_continuous_only_time_idx()))) {
        const auto r = py::len(df);
        const auto c = py::len(qn::getattr(qn::get_item(meta, qn::getattr(self, k_id_idx())),
                                           k_categories()));
        // Integer division by zero is undefined in C++, so a frame without id categories raises
        // Python's own error instead.
        if (c == 0) {
            qn::raise(PyExc_ZeroDivisionError, "integer division or modulo by zero");
        }
        qn::setattr(qn::get_item(meta, qn::getattr(self, k_time_idx())), k_num_rows(),
                    py::int_(r / c));
    }
    py::object model_factory =
        kit.ModelFactory()("config"_a = config.attr("model_builder_config"));
    py::object df_model = model_factory(meta);
    qn::setattr(self, k_df_model(), df_model);
    // The order of the four is fixed from here on: id, constant, series, exogenous. The name
    // tables, the values array and the i == 2 switches below all index by it.
    py::tuple groups = four(qn::getattr(self, k_split_df_model())(df_model));
    const qn::Name *model_names[] = {&k_df_model_id(), &k_df_model_const(),
                                     &k_df_model_tessiline(), &k_df_model_exog()};
    for (int i = 0; i < 4; ++i) {
        qn::setattr(self, *model_names[i], groups[i]);
    }
    py::object extract = qn::getattr(kit.ValueExtractor(), k_extract());
    py::object values[4];
    for (int i = 0; i < 4; ++i) {
        // The id and constant groups have been extracted by the time the flag changes, so
        // reordering the groups or moving this line would change how their dates are handled. The
        // flag stays set for index 3.
        if (i == 2) { // the series and exogenous dates are continuous only, on the shared record
            config.attr("value_factory_config").attr("dates_as_continuous") = true;
        }
        values[i] = extract("df_model"_a = groups[i],
                            "config"_a = config.attr("value_factory_config"));
    }
    const qn::Name *transformer_names[] = {&k_df_transformer_id(), &k_df_transformer_const(),
                                           &k_df_transformer_tessiline(),
                                           &k_df_transformer_exog()};
    py::object from_meta = kit.DataFrameTransformer().attr("from_meta");
    py::object sum;
    for (int i = 0; i < 4; ++i) {
        // Same switch as for the values: from_meta has already run for the id and constant groups,
        // and the flag then holds for the last two.
        if (i == 2) {
            config.attr("meta_transformer_config").attr("continuous_only_dates") = true;
        }
        py::object t = from_meta(groups[i], "config"_a = config.attr("meta_transformer_config"));
        qn::setattr(self, *transformer_names[i], t);
        // The first transformer starts the sum, so no neutral element is needed. The result is
        // ((id + const) + tessiline) + exog, and learn rebuilds it in that same order when it is
        // absent.
        sum = i == 0 ? t : qn::binary(PyNumber_Add, sum, t);
    }
    qn::setattr(self, k_df_transformer(), sum);
    py::object DeepStateSpaceModel =
        py::module_::import("quillane.common.generative.vantorel").attr("DeepStateSpaceModel");
    // The engine receives the same config object that self holds, with both date flags already
    // switched on if they were not before.
    qn::setattr(self, k_engine(),
                DeepStateSpaceModel("df_value_id"_a = values[0], "df_value_const"_a = values[1],
                                    "df_value_tessiline"_a = values[2],
                                    "df_value_exog"_a = values[3], "engine_config"_a = config));
}

// Rows per entity window of the processed frame: what preprocessing cut and padded to.
long window_of(py::handle df) {
    // Steps count from zero, so the highest label plus one is the window: a maximum of 23 gives
    // 24. The frame needs an index level named "_step". An empty frame gives 0, because max()
    // would have no number to convert.
    py::object steps = qn::getattr(df, k_index()).attr("get_level_values")("_step");
    return py::len(steps) == 0 ? 0 : steps.attr("max")().cast<long>() + 1;
}

// Each categorical value of a group draws only the codes its training data holds, at their
// shares: a constant never seen missing is never drawn missing, however little was trained.
void assign_frequencies(py::handle group, py::handle elements) {
    py::handle CategoricalValue = qn::imports().kit.CategoricalValue();
    auto &pd = qn::imports().pandas;
    // Values that are not categorical have no code shares and are passed over.
    for (py::handle value : qn::getattr(group, k_values())()) {
        if (!qn::is_instance(value, CategoricalValue)) {
            continue;
        }
        // The entity-by-step array is flattened, so each step counts once for a series column. A
        // constant column arrives with a single step and so counts once per entity.
        py::object codes = pd.Series()(
            qn::get_item(elements, qn::getattr(value, k_name())).attr("reshape")(-1));
        const long slots = value.attr("num_categories_with_nan").cast<long>();
        // Missing entries are dropped before the shares are taken, so the shares of the remaining
        // codes add up to one.
        py::object shares = codes.attr("value_counts")("normalize"_a = true, "dropna"_a = true);
        py::list freq;
        // The list needs an entry for each slot, in code order, and codes that never occur get
        // 0.0. Codes 1, 1, 2, 1 with four slots give 0.0, 0.75, 0.25, 0.0.
        for (long k = 0; k < slots; ++k) {
            freq.append(shares.attr("get")(k, 0.0).attr("__float__")());
        }
        value.attr("frequencies").attr("assign")(freq);
    }
}

// Same group order as in init_engine. learn walks this table to test the fitted flags, to rebuild
// the combined transformer and to set the flags afterwards.
const qn::Name *const k_group_transformers[] = {
    &k_df_transformer_id(), &k_df_transformer_const(), &k_df_transformer_tessiline(),
    &k_df_transformer_exog()};

void require_groups(py::handle self, py::handle df);
bool pads_entities(py::handle self, py::handle df);

// A new frame to train on replaces the processed one, checked as the constructor checks its
// frame. An imported synthesizer holds none until it is given one.
void take_frame(py::handle self, py::handle df) {
    if (!qn::is_instance(df, qn::imports().pandas.DataFrame())) {
        qn::raise(PyExc_TypeError, "Argument 'df' has incorrect type (expected "
                                   "pandas.DataFrame, got " + qn::type_name(df) + ")");
    }
    // Only absent columns are collected here, and all of them are reported at once. Extra columns
    // are left to require_groups, which refuses those outside the column groups.
    py::list missing;
    py::object given = qn::getattr(df, k_columns());
    for (py::handle c : qn::getattr(self, k_columns())) {
        if (!qn::truthy(given.attr("__contains__")(c))) {
            missing.append(c);
        }
    }
    if (py::len(missing) != 0) {
        qn::raise(PyExc_ValueError, "The frame to learn from lacks the columns " +
                                        qn::text(py::repr(missing)) +
                                        " of the frame this synthesizer was built from.");
    }
    // The result stays in a local variable until require_groups has accepted the frame, since
    // either call may raise.
    py::object processed = qn::getattr(self, k_preprocess_df())(df, "pad"_a = true);
    require_groups(self, df);
    // Refused frames leave the one trained on in place.
    qn::setattr(self, k_df_processed(), processed);
    // Once true, the flag stays true: a later frame whose entities all fill the window does not
    // clear it. pads_entities reads the processed frame from self, so this must follow the
    // assignment above. The default covers an instance without the attribute.
    const bool padded = qn::truthy(py::getattr(self, "padded", py::bool_(false)));
    qn::setattr(self, k_padded(), py::bool_(padded || pads_entities(self, df)));
}

// Runs in a fixed order: settle the frame, encode it, cut it into one array per column with a row
// per entity, set the category shares, make sure the engine is built, then compile and fit.
// Returns what the engine's fit returns.
py::object learn(py::handle self, long epochs, long steps_per_epoch, py::handle frame) {
    auto &kit = qn::imports().kit;
    py::module_ np = py::reinterpret_borrow<py::module_>(qn::imports().numpy.module());
    if (!frame.is_none()) {
        take_frame(self, frame);
    } else if (!py::hasattr(self, k_df_processed())) {
        qn::raise(PyExc_ValueError,
                  "This synthesizer was read from a model file, which holds no training frame; "
                  "give the frame to learn from as learn(epochs, steps_per_epoch, df=frame).");
    }
    py::object config = qn::getattr(self, k_config());
    py::object df = qn::getattr(self, k_df_processed());
    // Low memory holds the transform to one worker; otherwise None leaves the number to the
    // transformer.
    py::object max_workers = qn::truthy(config.attr("low_memory")) ? py::object(py::int_(1))
                                                                   : py::object(py::none());
    bool fitted = true;
    // One unfitted group, or one without the flag, makes the whole set count as unfitted, and then
    // everything is fitted anew below.
    for (const qn::Name *n : k_group_transformers) {
        fitted = fitted && qn::truthy(py::getattr(qn::getattr(self, *n), k_fitted(), py::none()));
    }
    if (!py::hasattr(self, k_df_transformer())) { // an import keeps only the four groups
        py::object sum;
        for (const qn::Name *n : k_group_transformers) {
            py::object t = qn::getattr(self, *n);
            sum = sum ? qn::binary(PyNumber_Add, sum, t) : t;
        }
        // The fresh sum gets its flag from the groups it was made of.
        qn::setattr(sum, k_fitted(), py::bool_(fitted));
        qn::setattr(self, k_df_transformer(), sum);
    }
    // A copy goes to the in-place transform, so the stored frame stays raw for a later learn.
    // The engine learned the encoding of the first fit, so a trained synthesizer keeps it.
    py::object transformer = qn::getattr(self, k_df_transformer());
    py::object df_transformed;
    if (fitted) {
        df_transformed = qn::getattr(transformer, k_transform())(
            qn::getattr(df, k_copy())(), "max_workers"_a = max_workers, "inplace"_a = true);
    } else {
        // The model is fitted on the raw frame, before the transformer encodes its copy.
        qn::getattr(qn::getattr(self, k_df_model()), k_fit())(df);
        df_transformed = qn::getattr(transformer, k_fit_transform())(
            qn::getattr(df, k_copy())(), "max_workers"_a = max_workers, "inplace"_a = true);
        // The fit ran on the combined transformer, while the check at the top of learn reads the
        // flags of the groups. Without these marks the next learn would fit again and change the
        // encoding under weights already trained.
        for (const qn::Name *n : k_group_transformers) {
            qn::setattr(qn::getattr(self, *n), k_fitted(), py::bool_(true));
        }
    }
    py::object engine = qn::getattr(self, k_engine());
    // The synthesizer's own bs wins over the config, so changing batch_size on the config after
    // construction does not alter the batches.
    const long bs = py::getattr(self, k_bs(), config.attr("batch_size")).cast<long>();
    // The shuffle buffer is the number of distinct ids, which is also the number of dataset
    // elements when each entity fills one window. With 500 entities and batches of 64 it is 500, a
    // full shuffle. With 50 entities and batches of 64, or with shuffle off, it is 1, which keeps
    // the order.
    long buffer = py::len(qn::get_item(df_transformed, qn::getattr(self, k_id_idx())).attr("dropna")().attr("unique")());
    if (bs >= buffer || !qn::truthy(config.attr("shuffle"))) {
        buffer = 1;
    }
    const long w = window_of(df);
    // Output columns of the series and exogenous transformers keep their step axis; the other
    // columns are reduced to one value per entity below.
    py::set sequence_cols;
    for (const qn::Name *n : {&k_df_transformer_tessiline(), &k_df_transformer_exog()}) {
        for (py::handle c : qn::getattr(qn::getattr(self, *n), k_out_columns())) {
            sequence_cols.add(c);
        }
    }
    py::dict elements;
    for (py::handle col : qn::getattr(df_transformed, k_columns())) {
        // Relies on each entity holding exactly w consecutive rows, as preprocessing leaves them.
        // 960 rows with a window of 24 become an array of 40 by 24. Other lengths would fail here
        // or mix entities within a row.
        py::object arr = qn::getattr(qn::get_item(df_transformed, col), k_to_numpy())().attr(
            "reshape")(-1, w);
        if (!sequence_cols.contains(col)) {
            // fmin ignores NaN where the other operand has a number, so a constant is found even
            // if some steps lack it: NaN, 3, 3 gives 3. Only a row that is NaN throughout stays
            // NaN. keepdims leaves the shape at entities by 1.
            arr = np.attr("fmin").attr("reduce")(arr, "axis"_a = -1, "keepdims"_a = true);
        }
        elements[col] = arr;
    }
    // The shares come from the encoded arrays, so they are set again on each learn and follow a
    // newly given frame.
    assign_frequencies(qn::getattr(engine, k_df_value_tessiline()), elements);
    assign_frequencies(qn::getattr(engine, k_df_value_const()), elements);
    py::handle tf = qn::imports().tensorflow.tf();
    // Slicing runs along the first axis, so one element is one entity: a dictionary from column to
    // its steps, or to a single value for a constant. All arrays must therefore agree in their
    // first dimension.
    py::object data = tf.attr("data").attr("Dataset").attr("from_tensor_slices")(elements);
    // Repeating comes before batching, so the stream never ends and each batch is full, as the
    // fixed batch size given to build expects. Even 50 entities fill a batch of 64, with some
    // drawn twice. Since the data has no end, steps_per_epoch is what closes an epoch.
    data = data.attr("repeat")().attr("shuffle")(buffer).attr("batch")(bs).attr("prefetch")(2);
    if (qn::truthy(engine.attr("built"))) {
        qn::setattr(engine, k_bs(), py::int_(bs)); // a second build would add weights
    } else {
        qn::getattr(engine, k_build())(py::list(py::make_tuple(bs, w, py::none())));
    }
    engine.attr("compile")(qn::getattr(engine, k_optimizer()));
    py::list callbacks;
    // The manager counts over the whole run, not per epoch: the defaults give 1000 x 10 = 10000
    // steps. Keras's own progress output is off in the fit call below.
    callbacks.append(kit.SimpleManager()("total_loss", "steps"_a = steps_per_epoch * epochs,
                                         "verbose"_a = 1));
    return engine.attr("fit")(data, "epochs"_a = epochs, "steps_per_epoch"_a = steps_per_epoch,
                              "verbose"_a = 0, "callbacks"_a = callbacks);
}

// Columns of the frame that no group names reach the engine's inputs unmodelled and fail deep in
// training or generation; they are refused here under the caller's names.
void require_groups(py::handle self, py::handle df) {
    // Takes the caller's frame rather than the processed one, so the message shows names the
    // caller knows. The id, the time column and a column called "_step" need no group.
    py::object id_idx = qn::getattr(self, k_id_idx()), time_idx = qn::getattr(self, k_time_idx());
    py::list lists[3] = {qn::getattr(self, k_event_cols()), qn::getattr(self, k_const_cols()),
                         qn::getattr(self, k_exog_cols())};
    py::list loose;
    for (py::handle c : qn::getattr(df, k_columns())) {
        if (qn::compare(c, id_idx, Py_EQ) || qn::compare(c, time_idx, Py_EQ) ||
            (PyUnicode_Check(c.ptr()) && qn::text(c) == "_step")) {
            continue;
        }
        bool named = false;
        // Membership is tested by Python equality against the event, constant and exogenous lists.
        // Being listed in sample_cols alone does not count.
        for (auto &l : lists) named = named || l.contains(c);
        if (!named) loose.append(c);
    }
    if (py::len(loose) == 0) {
        return;
    }
    // The message stays short for wide frames: eight loose columns show the first five and "+ 3
    // more".
    const auto n = py::len(loose);
    std::string shown = qn::text(py::repr(n > 5 ? py::list(loose[py::slice(0, 5, 1)]) : loose));
    if (n > 5) shown += " + " + std::to_string(n - 5) + " more";
    qn::raise(PyExc_ValueError,
              "The columns " + shown + " of the frame are in no column group; name each in "
              "event_cols, const_cols or exog_cols, or leave it out of the frame.");
}

// Whether training pads entities with rows that the data itself never has: the event columns all
// missing. Only then does such a generated row mark the end of the entity.
bool pads_entities(py::handle self, py::handle df) {
    // The processed frame is read from self and must belong to df, so callers store it first.
    // Without event columns or rows there is nothing that could mark an end.
    py::object events = qn::getattr(self, k_event_cols());
    py::object processed = qn::getattr(self, k_df_processed());
    if (py::len(events) == 0 || py::len(processed) == 0) {
        return false;
    }
    // Entity sizes come from the raw frame and the window from the processed one, so a size below
    // the window means rows were added. Sizes 5 and 8 with a window of 8 go on to the next test;
    // sizes 8 and 8 return false.
    py::object sizes = py::handle(df).attr("groupby")(qn::getattr(self, k_id_idx())).attr("size")();
    const long w = window_of(processed);
    if (py::len(sizes) == 0 || !qn::compare(sizes.attr("min")(), py::int_(w), Py_LT)) {
        return false;
    }
    // A single raw row with all event columns missing is enough to return false, because such a
    // row could then be real data as well as padding.
    py::object empty =
        qn::imports().pandas.isna()(qn::get_item(df, events)).attr("all")("axis"_a = 1);
    return !qn::truthy(empty.attr("any")());
}

// pandas keeps computed properties of an array in its `_cache`; they are recomputed on demand,
// so the stored transformers go without them and the restricted loader reads them back.
void drop_caches(py::handle o, int depth) {
    // The depth limit ends the walk on objects that refer back to themselves and bounds it on deep
    // nesting. The walk changes the live objects in place, not copies.
    if (depth > 16 || o.is_none()) {
        return;
    }
    auto &pd = qn::imports().pandas;
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
        for (py::handle item : o) drop_caches(item, depth + 1);
        return;
    }
    if (PyDict_Check(o.ptr())) {
        // Only the values are visited; keys are left alone.
        for (auto item : py::reinterpret_borrow<py::dict>(o)) drop_caches(item.second, depth + 1);
        return;
    }
    if (qn::is_instance(o, pd.Index())) {
        drop_caches(py::getattr(o, "_data", py::none()), depth + 1);
        return;
    }
    if (qn::is_instance(o, pd.Series())) {
        drop_caches(qn::getattr(o, k_array()), depth + 1);
        return;
    }
    if (qn::is_instance(o, pd.module().attr("api").attr("extensions").attr("ExtensionArray"))) {
        // Array types implemented without an instance dictionary have nothing to remove, so its
        // presence is tested first.
        if (PyObject_HasAttrString(o.ptr(), "__dict__") &&
            o.attr("__dict__").contains("_cache")) {
            o.attr("__dict__").attr("pop")("_cache");
        }
        return;
    }
    // Only instances of classes defined under the quillane package are opened. Classes themselves
    // and objects of other libraries are left untouched, apart from the pandas and container cases
    // handled above.
    py::object module = py::getattr(py::type::of(o), "__module__", py::none());
    if (PyType_Check(o.ptr()) || module.is_none() || qn::text(module).rfind("quillane.", 0) != 0 ||
        !PyObject_HasAttrString(o.ptr(), "__dict__")) {
        return;
    }
    // Entries are removed only from the dictionaries of arrays, which return before reaching this
    // loop, so the dictionary being iterated keeps its size.
    for (auto item : py::reinterpret_borrow<py::dict>(o.attr("__dict__"))) {
        drop_caches(item.second, depth + 1);
    }
}

// The training frame's dtypes by column, as text, so generated columns come back in them.
py::dict dtypes_of(py::handle df) {
    py::dict out;
    py::object dtypes = qn::getattr(df, k_dtypes());
    for (py::handle c : qn::getattr(df, k_columns())) {
        // Text such as "int64" or "datetime64[ns]" stands in for the dtype object, so the stored
        // dictionary holds plain strings.
        out[c] = py::str(qn::get_item(dtypes, c));
    }
    return out;
}

// The counterpart of own_list: an empty group is exported as None, which the constructor accepts
// and turns back into an empty list.
py::object none_if_empty(py::handle o) {
    return qn::truthy(o) ? py::reinterpret_borrow<py::object>(o) : py::object(py::none());
}

// Starts from the base class's dictionary and merges the local entries last, so a key present in
// both takes the value set here. Exporting may build the engine and clears array caches, so it is
// not a pure read.
py::dict variables_of(qn::Defining cls, py::handle self) {
    py::dict out = qn::getattr(qn::super(cls, self), k_get_variables())();
    py::dict more;
    more["id_idx"] = qn::getattr(self, k_id_idx());
    more["time_idx"] = qn::getattr(self, k_time_idx());
    more["event_cols"] = none_if_empty(qn::getattr(self, k_event_cols()));
    more["const_cols"] = none_if_empty(qn::getattr(self, k_const_cols()));
    more["exog_cols"] = none_if_empty(qn::getattr(self, k_exog_cols()));
    more["sample_cols"] = none_if_empty(qn::getattr(self, k_sample_cols()));
    more["columns"] = qn::getattr(self, k_columns());
    more["config"] = qn::getattr(self, k_config());
    more["df_meta"] = qn::getattr(qn::getattr(self, k_df_meta()), k_to_dict())();
    more["df_model"] = qn::getattr(qn::getattr(self, k_df_model()), k_to_dict())();
    for (const char *n : {"df_transformer_id", "df_transformer_tessiline", "df_transformer_const",
                          "df_transformer_exog"}) {
        // Has to come before to_dict, which would otherwise meet the cached entries.
        drop_caches(self.attr(n), 0);
        more[n] = self.attr(n).attr("to_dict")();
    }
    py::object engine = qn::getattr(self, k_engine());
    if (!qn::truthy(engine.attr("built"))) {
        // Before the first learn the engine has no weights yet: it gets its initial ones, in
        // the shape that training builds, so an untrained synthesizer exports and reads back.
        qn::getattr(engine, k_build())(py::list(py::make_tuple(
            qn::getattr(self, k_bs()), window_of(qn::getattr(self, k_df_processed())), py::none())));
    }
    // Taken after the build above, so the export has weights to describe.
    more["engine"] = qn::getattr(engine, k_to_dict())();
    // Defaults stand in on an instance that lacks these attributes, so it can still be exported.
    more["dtypes"] = py::getattr(self, "dtypes", py::dict());
    more["padded"] = py::getattr(self, "padded", py::bool_(false));
    out.attr("update")(more);
    return out;
}
} // namespace

PYBIND11_MODULE(marrowdel, m) {
    m.doc() = "The base of the deep state-space synthesizers.";
    auto &kit = qn::imports().kit;
    // The assignments up to the class republish the libraries and collaborating classes as
    // attributes of this module, so Python code can import them from here. init_engine and learn
    // take their own references elsewhere, so replacing an attribute here does not change what
    // they use.
    m.attr("np") = qn::imports().numpy.module();
    m.attr("pd") = qn::imports().pandas.module();
    m.attr("tf") = qn::imports().tensorflow.tf();
    py::object Synthesizer = py::reinterpret_borrow<py::object>(kit.Synthesizer());
    m.attr("Synthesizer") = Synthesizer;
    py::module_ generative = py::module_::import("quillane.common.generative");
    m.attr("Cluster") = generative.attr("Cluster");
    m.attr("DeepStateSpaceModel") = generative.attr("DeepStateSpaceModel");
    m.attr("SimpleManager") = kit.SimpleManager();
    m.attr("DataFrameValue") = kit.DataFrameValue();
    m.attr("CategoricalValue") = kit.CategoricalValue();
    m.attr("ValueExtractor") = kit.ValueExtractor();
    m.attr("DeepStateConfig") = kit.DeepStateConfig();
    py::module_ metadata = py::module_::import("quillane.metadata");
    m.attr("DataFrameMeta") = metadata.attr("DataFrameMeta");
    m.attr("MetaExtractor") = metadata.attr("MetaExtractor");
    py::module_ rules = py::module_::import("quillane.metadata.rules");
    m.attr("Association") = rules.attr("Association");
    m.attr("Expression") = py::module_::import("quillane.metadata.rules.expression").attr("Expression");
    m.attr("DataFrameModel") = kit.DataFrameModel();
    m.attr("ModelFactory") = kit.ModelFactory();
    m.attr("DataFrameTransformer") = kit.DataFrameTransformer();

    qn::ClassBuilder(m, "StateSpaceSynthesizer", py::make_tuple(Synthesizer))
        .doc("The base of the synthesizers that learn sequences per entity with the "
             "DeepStateSpaceModel.\n\n"
             "It splits the columns into the id, constant, series (event) and exogenous groups, "
             "lets the\nsubclass bring every entity to a common number of steps "
             "(`preprocess_df`) and builds a\nmodel, a value and a transformer per group and "
             "the engine over the four values.")
        .def("__init__",
             {"self", "df: pd.DataFrame", "id_idx: str", "time_idx: str",
              "event_cols: Optional[List[str]]"_p = py::none(),
              "const_cols: Optional[List[str]]"_p = py::none(),
              "exog_cols: Optional[List[str]]"_p = py::none(),
              "sample_cols: Optional[List[str]]"_p = py::none(),
              "config: Optional[DeepStateConfig]"_p = py::none(),
              "continuous_only_time_idx: bool"_p = true,
              "associations: Optional[List[Association]]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object df, qn::Exact<py::str> id_idx,
                qn::Exact<py::str> time_idx, py::object event_cols, py::object const_cols,
                py::object exog_cols, py::object sample_cols, py::object config,
                py::object continuous_only_time_idx, py::object associations) {
                 // All list arguments are checked before the base constructor runs, so a wrong
                 // type leaves no half-filled instance.
                 check_list(event_cols, "event_cols");
                 check_list(const_cols, "const_cols");
                 check_list(exog_cols, "exog_cols");
                 check_list(sample_cols, "sample_cols");
                 check_list(associations, "associations");
                 qn::getattr(qn::super(cls, self), k_dunder_init())("statespace_synthesizer");
                 if (!qn::truthy(config)) {
                     config = qn::imports().kit.DeepStateConfig()();
                 }
                 qn::setattr(self, k_columns(), qn::getattr(df, k_columns()));
                 // Read from the caller's frame before preprocessing, which may change the types.
                 qn::setattr(self, k_dtypes(), dtypes_of(df));
                 qn::setattr(self, k_id_idx(), id_idx);
                 qn::setattr(self, k_time_idx(), time_idx);
                 qn::setattr(self, k_const_cols(), own_list(const_cols));
                 qn::setattr(self, k_event_cols(), own_list(event_cols));
                 qn::setattr(self, k_exog_cols(), own_list(exog_cols));
                 qn::setattr(self, k_sample_cols(), own_list(sample_cols));
                 qn::setattr(self, k_associations(), own_list(associations));
                 qn::setattr(self, k_config(), config);
                 // These three are copied out of the config before preprocess_df is called, so the
                 // subclass hook can read them from self along with the column lists.
                 qn::setattr(self, k_bs(), config.attr("batch_size"));
                 qn::setattr(self, k_max_time_steps(), config.attr("max_time_steps"));
                 qn::setattr(self, k_constant_fill(), config.attr("constant_fill"));
                 qn::setattr(self, k_clusters(), py::dict());
                 qn::setattr(self, k_df_processed(),
                             qn::getattr(self, k_preprocess_df())(df, "pad"_a = true));
                 // Unlike in take_frame, the processed frame is stored before this check, but a
                 // refusal here ends the construction anyway.
                 require_groups(self, df);
                 qn::setattr(self, k_padded(), py::bool_(pads_entities(self, df)));
                 // Must be set before _init_engine, which decides by it whether to rewrite the
                 // time column's row count.
                 qn::setattr(self, k_continuous_only_time_idx(), continuous_only_time_idx);
                 // Called as a Python attribute, so an override in a subclass takes effect. It
                 // comes last because it reads nearly everything set above.
                 qn::getattr(self, k_init_engine())();
             })
        .def("_init_engine", {"self", "-> None"}, [](py::handle self) { init_engine(self); },
             qn::doc("Build the description of the processed frame, its model split into the "
                     "four groups, their\nvalues and transformers, the combined transformer "
                     "and the engine."))
        .def("preprocess_df", {"self", "df: pd.DataFrame", "pad: bool"_p = true,
                               "-> pd.DataFrame"},
             [](py::handle, py::handle, py::handle) -> py::object {
                 // The constructor and take_frame both call this hook with pad set to true. An
                 // override must return a frame with a "_step" index level and, for learn, equally
                 // long entities.
                 PyErr_SetNone(PyExc_NotImplementedError);
                 throw py::error_already_set();
             },
             qn::doc("The frame of every entity's steps, brought to a common length."))
        .def("_split_df_model",
             {"self", "df_model: DataFrameModel",
              "-> Tuple[DataFrameModel, DataFrameModel, DataFrameModel, DataFrameModel]"},
             [](py::handle, py::handle) -> py::object {
                 // An override must return exactly four models in the order id, constant, series,
                 // exogenous; four() raises on any other count.
                 PyErr_SetNone(PyExc_NotImplementedError);
                 throw py::error_already_set();
             },
             qn::doc("The id, constant, series and exogenous models of df_model."))
        .def("learn", {"self", "epochs: int"_p = 10, "steps_per_epoch: int"_p = 1000,
                       "df: Optional[pd.DataFrame]"_p = py::none(),
                       "-> tf.keras.callbacks.History"},
             [](py::handle self, qn::Exact<py::int_> epochs, qn::Exact<py::int_> steps,
                py::handle df) {
                 return learn(self, epochs.cast<long>(), steps.cast<long>(), df);
             },
             qn::doc("Train on the processed frame for epochs x steps_per_epoch batches; the "
                     "fit history.\n\n"
                     "Parameters\n----------\n"
                     "epochs : int, default 10\n"
                     "steps_per_epoch : int, default 1000\n"
                     "df : pandas.DataFrame, optional\n    A frame with the columns of the "
                     "one the synthesizer was built from, to train on\n    in place of it. A "
                     "synthesizer read from a model file holds no training frame and\n    needs "
                     "one. A trained synthesizer keeps its encoding and continues from its\n    "
                     "weights.\n"))
        .def("synthesize",
             {"self", "n: int", "produce_nans: bool"_p = true, "id: Optional[Any]"_p = py::none(),
              "df_const: Optional[pd.DataFrame]"_p = py::none(),
              "df_tessiline: Optional[pd.DataFrame]"_p = py::none(),
              "df_exogenous: Optional[pd.DataFrame]"_p = py::none(),
              "expression_rules: Optional[List[Expression]]"_p = py::none(),
              "df_overwrite: Optional[pd.DataFrame]"_p = py::none(), "-> pd.DataFrame"},
             [](py::handle, qn::Exact<py::int_>, py::handle, py::handle, py::handle, py::handle,
                py::handle, py::handle rules, py::handle) -> py::object {
                 // A wrongly typed rules argument raises its own error before NotImplementedError
                 // does.
                 check_list(rules, "expression_rules");
                 PyErr_SetNone(PyExc_NotImplementedError);
                 throw py::error_already_set();
             },
             qn::doc(qn::ss::synthesize_doc("At most n steps of one entity.").c_str()))
        .def("_set_variables", {"self", "variables: dict", "-> None"},
             [](qn::Defining cls, py::handle self, qn::Exact<py::dict> variables) {
                 // Only the base class's handler runs here; the keys that variables_of adds are
                 // not restored by this method.
                 qn::getattr(qn::super(cls, self), k_set_variables())(variables);
             },
             qn::doc("Check the stored name and restore the step counter."))
        .def("_get_variables", {"self", "-> dict"},
             [](qn::Defining cls, py::handle self) { return variables_of(cls, self); },
             qn::doc("The variables dictionary of the synthesizer."))
        .finish();
}

// quillane.complex.durrasel: ChronelSynthesizer, the state-space synthesizer of regular series:
// windows of equal length per entity, the time column as an exogenous input, one entity's new
// series per call, export and import.
#include <quillane/quillane.hpp>

#include <quillane/missing_steps.hpp>
#include <quillane/sequences.hpp>
#include <quillane/statespace.hpp>

using namespace qn::names;

namespace {
// Null until the last statement of the module body. def_storage receives the address, not the
// value, because the class object exists only once finish() has run.
PyObject *g_chronel = nullptr; // import always rebuilds this class

// The optional list arguments default to None and pass through here as well, so None has to be
// accepted alongside a real list.
void check_list(py::handle o, const char *name) { qn::require_exact(o, &PyList_Type, name, true); }

// Turns the frame into windows in two stages: the layout first fixes which source row feeds each
// output row, then every column is built from those positions. Columns and index stay in step
// because they all come from the same layout. With pad false, the selected rows are taken as they
// are.
py::object preprocess(py::handle self, py::handle df, bool pad) {
    namespace seq = qn::seq;
    seq::Options opt;
    opt.id_idx = self.attr("id_idx");
    opt.max_time_steps = self.attr("max_time_steps");
    opt.pad = pad;
    opt.random_windows = self.attr("random_windows").cast<long>();
    // Columns listed here take their row positions from fill_sources rather than from the layout.
    // The id column is in the set in every case, the constant columns only when constant_fill is
    // truthy.
    py::set fill;
    fill.add(opt.id_idx);
    if (qn::truthy(self.attr("constant_fill"))) {
        for (py::handle c : self.attr("const_cols")) {
            // The result is dropped on purpose. The column loop below walks only the frame's own
            // columns, so without this lookup an absent constant column would pass unnoticed.
            qn::get_item(df, c); // a missing constant column is pandas' key error
            fill.add(c);
        }
    }
    seq::Entities ent = seq::group_entities(df, opt.id_idx);
    // One length is computed over all entities before any window is placed, which gives every
    // entity windows of the same size.
    const seq::Index w = seq::window_length(ent, opt.max_time_steps);
    seq::Layout lay = seq::layout(ent, w, opt);
    py::dict cols;
    for (py::handle c : qn::getattr(df, k_columns())) {
        // Column labels need not be strings, so the type is checked before the text is read.
        // Without padding, a column of this name is kept like any other.
        if (pad && PyUnicode_Check(c.ptr()) && qn::text(c) == "_step") {
            continue; // becomes the inner index level
        }
        py::object series = qn::get_item(df, c);
        std::vector<seq::Index> positions =
            fill.contains(c) ? seq::fill_sources(ent, lay, series) : lay.source;
        cols[c] = pad ? seq::build_column(series, positions, lay, opt, py::none())
                      : qn::imports().pandas.Series()(seq::take(series, positions));
    }
    py::object out = qn::imports().pandas.DataFrame()(cols, "columns"_a = py::list(cols.attr("keys")()));
    // Assigned after construction because pandas aligns a dict of Series by label when an index is
    // passed to the constructor, which could turn values into NaN. Setting the attribute relabels
    // the rows by position.
    out.attr("index") = seq::row_index(ent, lay, opt.id_idx);
    return out;
}

// The file keeps no windowing setting: a further learn takes one fixed window per entity.
void restore_windows(py::handle self, py::dict variables) {
    // preprocess reads this attribute, so an imported object must have it before it can learn
    // again.
    self.attr("random_windows") = py::int_(0);
    qn::ss::restore_missing(self, variables);
}

// Encodes the id and constants, the optional history and the exogenous rows, lets the engine
// generate, then decodes the result and adds constants and exogenous columns to it. The history
// only conditions the engine; its exogenous rows are cut off again before the columns are copied
// to the output.
py::object synthesize(py::handle self, py::handle n, py::handle produce_nans, py::handle id,
                      py::handle df_const, py::handle df_tessiline, py::handle df_exogenous,
                      py::handle rules) {
    namespace ss = qn::ss;
    py::object engine = self.attr("_engine");
    py::object max_workers = ss::max_workers_of(self);
    py::object z_id = ss::id_latent(self, id, id, df_const, false);
    // Must come before the concat and the row count below, which both need a real frame.
    if (df_exogenous.is_none()) {
        qn::raise(PyExc_ValueError,
                  "Regular ChronelSynthesis requires the column specified by `time_idx` to be "
                  "passed in as an exogneous variable. Please provide this column and the "
                  "exogenous variables used to train the model in `df_exogenous`.");
    }
    py::object exog = py::reinterpret_borrow<py::object>(df_exogenous);
    py::object x_tessiline = py::none();
    // Number of history rows given by the caller. It stays 0 without history, and the slice
    // further down then keeps every exogenous row.
    long warmup = 0;
    if (!df_tessiline.is_none()) {
        warmup = static_cast<long>(py::len(df_tessiline));
        // The history has to carry the time column, every exogenous column and, for the encoding
        // below, every event column; pandas raises a key error for an absent one.
        py::list wcols;
        wcols.append(self.attr("time_idx"));
        for (py::handle c : self.attr("exog_cols")) wcols.append(c);
        // History goes first, so the engine sees one continuous exogenous sequence. With 5 history
        // rows and 10 new ones, exog has rows 0 to 14 and the new steps start at row 5.
        // ignore_index prevents repeated labels.
        exog = qn::imports().pandas.concat()(
            py::make_tuple(qn::get_item(df_tessiline, wcols), df_exogenous), "ignore_index"_a = true);
        x_tessiline = engine.attr("df_value_tessiline").attr("unify_inputs")(ss::frame_dict(
            self.attr("df_transformer_tessiline")
                .attr("transform")(qn::get_item(df_tessiline, self.attr("event_cols")),
                                   "max_workers"_a = max_workers)));
    }
    // The engine reads one exogenous row per step and fails deep inside without one.
    const long steps = n.cast<long>();
    // Counts only the caller's new rows, not the history. With n = 12, 10 exogenous rows and 5
    // history rows this raises, although exog holds 15 rows. Surplus rows are accepted.
    if (static_cast<long>(py::len(df_exogenous)) < steps) {
        qn::raise(PyExc_ValueError,
                  "df_exogenous has " + std::to_string(py::len(df_exogenous)) +
                      " rows, fewer than the " + std::to_string(steps) +
                      " steps to generate; give the time column and the exogenous columns "
                      "for every step.");
    }
    // Encodes the joined frame, so x_exog covers the history steps as well as the new ones.
    py::object x_exog = engine.attr("df_value_exog").attr("unify_inputs")(ss::frame_dict(
        self.attr("df_transformer_exog").attr("transform")(exog, "max_workers"_a = max_workers)));
    // n is passed without the history length added; x_exog is longer than n by at least the
    // warm-up rows.
    py::object data = engine.attr("synthesize")(
        "n"_a = n, "z_id"_a = z_id, "x_exog"_a = x_exog, "x_tessiline"_a = x_tessiline,
        "x_overwrite"_a = py::none(), "mask"_a = py::none(), "impute"_a = false,
        "association_rules"_a = self.attr("df_meta").attr("associations"),
        "produce_nans"_a = produce_nans);
    // Series that keep their missing cells are decoded by own_steps, which also needs the warm-up
    // length; the others go through entity_series, limited to the event columns. The steps below
    // extend either frame in place.
    py::object df_synth =
        ss::keeps_missing(self)
            ? ss::own_steps(self, data, produce_nans, py::none(), warmup)
            : ss::entity_series(self, data, produce_nans, self.attr("event_cols"));
    ss::assign_constants(self, data, df_synth, produce_nans);
    // Drops the history rows and renumbers from 0. pandas assigns a Series by label, so with a
    // warm-up of 5 the first new row would otherwise carry label 5 and land on the sixth output
    // row of a frame counted from 0. PySlice_New returns a new reference, hence the steal.
    py::object rest = qn::get_item(exog.attr("iloc"),
                                   py::reinterpret_steal<py::object>(PySlice_New(
                                       py::int_(warmup).ptr(), nullptr, nullptr)))
                          .attr("reset_index")("drop"_a = true);
    // The time and exogenous values are returned as the caller supplied them, not as decoded from
    // the engine. A column of the same name already in the result is replaced.
    for (py::handle c : qn::getattr(rest, k_columns())) {
        df_synth.attr("__setitem__")(c, qn::get_item(rest, c));
    }
    ss::spread_constants(self, df_synth, df_synth);
    return ss::output(self, df_synth, id, rules);
}
} // namespace

PYBIND11_MODULE(durrasel, m) {
    m.doc() = "The state-space synthesizer of regular series.";
    // The base class has to be available before the builder below can derive from it.
    py::object Base = qn::ss::bind_module_names(m);

    qn::ClassBuilder builder(m, "ChronelSynthesizer", py::make_tuple(Base));
    builder
            .doc("A Synthesizer for regular time-series data, utilising the DeepStateSpaceModel\n\n"
                 "Parameters\n----------\n"
                 "df : pandas.DataFrame\n    The observations, one row per entity and time step.\n"
                 "id_idx : str\n    The column that tells entities apart (at least nominal).\n"
                 "time_idx : str\n    The column of the time steps (at least affine).\n"
                 "event_cols : list of str, optional\n    The time-series columns.\n"
                 "const_cols : list of str, optional\n    The columns constant per entity.\n"
                 "exog_cols : list of str, optional\n    Exogenous columns, supplied for "
                 "training and for generation.\n"
                 "config : DeepStateConfig, optional\n"
                 "random_windows : int, default 0\n    Random windows per entity; 0 takes one "
                 "fixed window.\n"
                 "associations : list of Association, optional\n")
            .def("__init__",
                 {"self", "df: pd.DataFrame", "id_idx: str", "time_idx: str",
                  "event_cols: Optional[List[str]]"_p = py::none(),
                  "const_cols: Optional[List[str]]"_p = py::none(),
                  "exog_cols: Optional[List[str]]"_p = py::none(),
                  "config: Optional[DeepStateConfig]"_p = py::none(),
                  "random_windows: int"_p = 0,
                  "associations: Optional[List[Association]]"_p = py::none()},
                 [](qn::Defining d, py::handle self, py::object df, qn::Exact<py::str> id_idx,
                    qn::Exact<py::str> time_idx, py::object event_cols, py::object const_cols,
                    py::object exog_cols, py::object config, qn::Exact<py::int_> random_windows,
                    py::object associations) {
                     // All four checks run before any attribute is set, so a wrong argument type
                     // leaves the object untouched.
                     check_list(event_cols, "event_cols");
                     check_list(const_cols, "const_cols");
                     check_list(exog_cols, "exog_cols");
                     check_list(associations, "associations");
                     // Set ahead of the base constructor, so that anything it calls on self can
                     // already read the window setting and the original column order.
                     self.attr("random_windows") = random_windows;
                     self.attr("columns") = qn::getattr(df, k_columns());
                     // The base takes two settings that this class does not offer to its callers;
                     // they are fixed here to None and false.
                     qn::getattr(qn::super(d, self), k_dunder_init())(
                         "df"_a = df, "id_idx"_a = id_idx, "time_idx"_a = time_idx,
                         "event_cols"_a = event_cols, "const_cols"_a = const_cols,
                         "exog_cols"_a = exog_cols, "sample_cols"_a = py::none(),
                         "config"_a = config, "associations"_a = associations,
                         "continuous_only_time_idx"_a = false);
                 })
            .def("preprocess_df", {"self", "df: pd.DataFrame", "pad: bool"_p = true},
                 [](py::handle self, py::handle df, py::handle pad) {
                     return preprocess(self, df, qn::truthy(pad));
                 },
                 qn::doc("Every entity as windows of one length, indexed by id and \"_step\"."))
            .def("_split_df_model",
                 {"self", "df_model: DataFrameModel",
                  "-> Tuple[DataFrameModel, DataFrameModel, DataFrameModel, DataFrameModel]"},
                 [](py::handle self, py::handle df_model) {
                     return qn::ss::split(self, df_model, false);
                 },
                 qn::doc("The id, constant, series and exogenous models; the time column is "
                         "exogenous."))
            .def("synthesize",
                 {"self", "n: int", "produce_nans: bool"_p = true, "id: Optional[Any]"_p = py::none(),
                  "df_const: Optional[pd.DataFrame]"_p = py::none(),
                  "df_tessiline: Optional[pd.DataFrame]"_p = py::none(),
                  "df_exogenous: Optional[pd.DataFrame]"_p = py::none(),
                  "expression_rules: Optional[List[Expression]]"_p = py::none(),
                  "df_overwrite: Optional[pd.DataFrame]"_p = py::none(), "-> pd.DataFrame"},
                 [](py::handle self, qn::Exact<py::int_> n, py::handle produce_nans,
                    py::handle id, py::handle df_const, py::handle df_tessiline,
                    py::handle df_exogenous, py::handle rules, py::handle) {
                     // Checked first, so a wrong rules argument fails before the engine does any
                     // work.
                     check_list(rules, "expression_rules");
                     return synthesize(self, n, produce_nans, id, df_const, df_tessiline,
                                       df_exogenous, rules);
                 },
                 qn::doc(qn::ss::synthesize_doc(
                             "At most n new steps of one entity; the caller gives the time steps "
                             "and exogenous values\nin df_exogenous.",
                             qn::ss::k_own_steps_doc)
                             .c_str()))
            .def("_get_variables", {"self"},
                 [](qn::Defining d, py::handle self) {
                     // The base builds the dictionary first; the missing-cell entries are then
                     // added to that same object.
                     py::object out = qn::super(d, self).attr("_get_variables")();
                     // only a padded series keeps them: other files stay as they were
                     if (qn::ss::keeps_missing(self)) {
                         // Counterpart of restore_missing, which restore_windows calls on import.
                         // The condition is the same one that selects own_steps during generation,
                         // so what is exported matches what synthesize relies on.
                         qn::ss::add_missing(out, self);
                     }
                     return out;
                 },
                 qn::doc("The variables dictionary; after the engine, where training padded "
                         "entities, the series'\nshares and patterns of missing cells."));
    qn::ss::def_learn(builder);
    // finish() comes last because it completes the class from everything defined on the builder.
    // inc_ref gives the raw global pointer a reference of its own, so the class outlives the
    // temporary returned here and stays valid even if the module attribute is removed.
    g_chronel = qn::ss::def_storage(builder, &g_chronel, "ChronelSynthesizer", restore_windows)
                    .finish()
                    .inc_ref()
                    .ptr();
}

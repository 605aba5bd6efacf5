// quillane.complex.okkaran: EventSynthesizer, the state-space synthesizer of irregular events: a
// start time per entity and a time difference per event, sample columns as cluster numbers,
// series columns fixed step by step at generation, export and import.
#include <quillane/quillane.hpp>

#include <quillane/missing_steps.hpp>
#include <quillane/sequences.hpp>
#include <quillane/statespace.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace qn::names;

namespace {
// Null until module initialisation ends; it then holds a strong reference that nothing here
// releases. def_storage receives the address of this variable, not its value, because the class
// does not exist yet at that call.
PyObject *g_event = nullptr; // import always rebuilds this class

// None has to pass as well as a list, since each list argument defaults to None and goes through
// here unfiltered.
void check_list(py::handle o, const char *name) { qn::require_exact(o, &PyList_Type, name, true); }

using qn::seq::Index;

// The entity's start time on each of its rows and each row's difference to the entity's
// previous row (missing on its first row); `time` holds date-times.
std::pair<py::object, py::object> time_columns(py::handle time, const qn::seq::Entities &ent) {
    py::module_ np = py::reinterpret_borrow<py::module_>(qn::imports().numpy.module());
    py::object tz = py::getattr(qn::getattr(time, k_dtype()), "tz", py::none());
    // a zoned column is read as UTC instants and given its zone back at the end
    py::object values = tz.is_none()
                            ? qn::getattr(time, k_to_numpy())()
                            : qn::getattr(time.attr("dt").attr("tz_convert")(py::none()), k_to_numpy())();
    py::object dtype = qn::getattr(values, k_dtype());
    const Index n = static_cast<Index>(py::len(time));
    // ensure returns a null array instead of throwing when the conversion fails, so the null test
    // must come before size(). The length test matters too: the loop below indexes the raw pointer
    // with row numbers of the frame and has no bounds check.
    py::array_t<std::int64_t> t = py::array_t<std::int64_t>::ensure(values.attr("view")("i8"));
    if (!t || t.size() != n) {
        qn::raise(PyExc_ValueError, "The time column could not be read as date-times.");
    }
    py::array_t<std::int64_t> start(n), diff(n);
    // NumPy stores a missing date-time or duration as the smallest int64. The same number
    // therefore serves as the test on input and as the missing marker on output, and needs no
    // translation when the arrays are viewed as dates again.
    const std::int64_t nat = std::numeric_limits<std::int64_t>::min();
    const std::int64_t *src = t.data();
    std::int64_t *s = start.mutable_data(), *d = diff.mutable_data();
    {
        // Only raw pointers and the C++ vectors of ent are touched in this block, so other Python
        // threads may run. The pointers are taken before it, because asking an array for its data
        // can raise a Python error.
        py::gil_scoped_release nogil;
        std::fill(s, s + n, nat);
        for (Index e = 0; e < ent.size(); ++e) {
            const Index *rows = ent.rows.data() + ent.offsets[e];
            std::int64_t lo = nat;
            for (Index k = 0; k < ent.count(e); ++k) {
                const std::int64_t v = src[rows[k]];
                // The test for lo == nat is needed because nat is the smallest possible integer:
                // no time is less than it, so a plain minimum would stay missing forever.
                if (v != nat && (lo == nat || v < lo)) lo = v;
                // The previous row counts even when its time is missing, and the gap is not
                // bridged: times 5, missing, 9 give three missing differences, not a 4 on the last
                // row.
                const std::int64_t prev = k == 0 ? nat : src[rows[k - 1]];
                d[rows[k]] = (k == 0 || v == nat || prev == nat) ? nat : v - prev;
            }
            // A second pass, since the earliest time is known only after all rows of the entity
            // have been seen. An entity without a single readable time gets a missing start on all
            // its rows.
            for (Index k = 0; k < ent.count(e); ++k) s[rows[k]] = lo;
        }
    }
    // The integers count in the column's own unit, so the differences must be viewed as durations
    // of that same unit. A column in microseconds viewed as nanoseconds would come out a thousand
    // times too short.
    py::object unit = np.attr("datetime_data")(dtype)[py::int_(0)];
    py::object delta = np.attr("dtype")(py::str("m8[") + py::str(unit) + py::str("]"));
    py::object starts = start.attr("view")(dtype), diffs = diff.attr("view")(delta);
    // Localizing to UTC only labels the zoneless instants, and the conversion then changes how
    // they are shown, not the instants. The differences need no such step: they were taken between
    // UTC instants, so a change to summer time within an entity does not distort them.
    if (!tz.is_none()) { // back to the column's own zone
        starts = qn::imports().pandas.module().attr("DatetimeIndex")(starts)
                     .attr("tz_localize")("UTC").attr("tz_convert")(tz).attr("array");
    }
    return {starts, diffs};
}

// Start times and differences are date-times and durations: numbers or text would silently
// become instants after 1970, so anything else is refused here.
void require_datetimes(py::handle time, py::handle time_idx) {
    // The kind is "M" for zoned and zoneless date-time columns alike. A dtype without a kind falls
    // back to the empty string and is refused, and so is an object column, even one filled with
    // Timestamps.
    py::object dtype = qn::getattr(time, k_dtype());
    if (qn::text(py::getattr(dtype, "kind", py::str(""))) != "M") {
        qn::raise(PyExc_TypeError,
                  "The time column " + qn::text(py::repr(time_idx)) +
                      " of an EventSynthesizer must hold date-times (datetime64), got " +
                      qn::text(py::str(dtype)) + "; convert it with pandas.to_datetime first.");
    }
}

// Turns the raw frame into the one the model sees. The time column gives way to two others, so
// "when" becomes "when_0" and "when_diff"; rows are regrouped by entity and cut to a window,
// padded if asked, and sample columns become cluster numbers at the very end. The cluster objects
// are added to and fitted on self, so the call changes the synthesizer as well as returning a
// frame.
py::object preprocess(py::handle self, py::handle df, bool pad) {
    namespace seq = qn::seq;
    auto &pd = qn::imports().pandas;
    py::module_ np = py::reinterpret_borrow<py::module_>(qn::imports().numpy.module());
    py::object time_idx = self.attr("time_idx");
    const std::string time = qn::text(time_idx);
    py::str t0(time + "_0"), tdiff(time + "_diff");
    // Checked before any cluster is created or fitted, so a frame with an unusable time column
    // leaves the synthesizer's clusters as they were.
    require_datetimes(qn::get_item(df, time_idx), time_idx);
    // clusters, fitted on the raw frame
    py::list features;
    py::object float64 = np.attr("dtype")("float64");
    for (py::handle c : qn::getattr(df, k_columns())) {
        py::object col = qn::get_item(df, c);
        // Only columns that are exactly float64 and have no missing cell serve as cluster
        // features. Integer and float32 columns are left out, and one empty cell is enough to
        // exclude a column.
        if (qn::compare(qn::getattr(col, k_dtype()), float64, Py_EQ) &&
            !qn::truthy(qn::getattr(col, k_isna())().attr("any")())) {
            features.append(c);
        }
    }
    py::object clusters = self.attr("clusters");
    py::object Cluster = py::module_::import("quillane.common.generative").attr("Cluster");
    for (py::handle col : self.attr("sample_cols")) {
        // A trained synthesizer keeps its clusters: the engine learned their numbers.
        if (!qn::truthy(clusters.attr("__contains__")(col))) {
            clusters.attr("__setitem__")(
                col, Cluster(col, "features"_a = features,
                             "codes"_a = self.attr("config").attr("codes")));
        }
    }
    for (py::handle cl : clusters.attr("values")()) {
        cl.attr("fit")(df);
    }
    seq::Options opt;
    opt.id_idx = self.attr("id_idx");
    opt.max_time_steps = self.attr("max_time_steps");
    opt.pad = pad;
    opt.convert_integer = true;
    // Columns in this set take their row positions from fill_sources instead of straight from the
    // layout. The id is in it regardless of constant_fill; the constant columns and the start time
    // join only when that option is on.
    py::set fill;
    fill.add(opt.id_idx);
    if (qn::truthy(self.attr("constant_fill"))) {
        for (py::handle c : self.attr("const_cols")) {
            // The value is dropped on purpose: the lookup is there to raise for a constant column
            // that the frame lacks, before any regrouping starts.
            qn::get_item(df, c);
            fill.add(c);
        }
        fill.add(t0);
    }
    seq::Entities ent = seq::group_entities(df, opt.id_idx);
    const Index w = seq::window_length(ent, opt.max_time_steps);
    seq::Layout lay = seq::layout(ent, w, opt);
    // Computed over all rows of each entity, before the window is applied. An entity longer than
    // the window thus keeps the earliest time of its full history as its start.
    auto [start, diff] = time_columns(qn::get_item(df, time_idx), ent);
    py::list names;
    for (py::handle c : qn::getattr(df, k_columns())) {
        if (!qn::compare(c, time_idx, Py_EQ)) names.append(c);
    }
    for (py::handle c : {py::handle(t0), py::handle(tdiff)}) {
        // A frame that already has a column with one of these names keeps its place in the order,
        // without a duplicate, but the loop below fills it with the computed values and not the
        // frame's own.
        if (!names.contains(c)) names.append(c);
    }
    // Handed to build_column for the difference column only. With errors set to coerce, a cell
    // that cannot be read as a duration becomes missing instead of raising.
    py::object to_duration = qn::imports().std.partial()(pd.to_timedelta(), "errors"_a = "coerce");
    py::dict cols;
    for (py::handle c : names) {
        const bool is_t0 = qn::compare(c, t0, Py_EQ), is_diff = qn::compare(c, tdiff, Py_EQ);
        py::object series = is_t0 ? pd.Series()(start) : is_diff ? pd.Series()(diff) : qn::get_item(df, c);
        std::vector<Index> positions =
            fill.contains(c) ? seq::fill_sources(ent, lay, series) : lay.source;
        cols[c] = pad ? seq::build_column(series, positions, lay, opt,
                                          is_diff ? to_duration : py::object(py::none()))
                      : pd.Series()(seq::take(series, positions));
    }
    py::object out = pd.DataFrame()(cols, "columns"_a = names);
    // The index is set before the clusters transform the frame. Each transform receives the result
    // of the one before it, so out has to be reassigned on every turn.
    out.attr("index") = seq::row_index(ent, lay, opt.id_idx);
    for (py::handle cl : clusters.attr("values")()) {
        out = cl.attr("transform")(out);
    }
    return out;
}

// The fitted clusters turn generated cluster numbers back into values; a file without them
// rebuilds with none.
void restore_clusters(py::handle self, py::dict variables) {
    py::dict clusters;
    if (variables.contains("clusters") && !variables["clusters"].is_none()) {
        py::object stored = variables["clusters"];
        bool ok = PyDict_CheckExact(stored.ptr());
        py::object Cluster = py::module_::import("quillane.common.generative").attr("Cluster");
        // The cast to dict does no checking of its own, so it is made only once the exact type is
        // confirmed; anything else loops over an empty dict and reaches the refusal with ok still
        // false.
        for (auto item : ok ? py::reinterpret_borrow<py::dict>(stored) : py::dict()) {
            ok = ok && qn::is_instance(item.second, Cluster);
        }
        if (!ok) {
            qn::stored::refuse("The stored clusters are " + qn::type_name(stored) +
                               ", not a dict of Cluster by sample column.");
        }
        clusters = py::dict(stored);
    }
    // Set even when nothing was stored, because preprocess and synthesize read the attribute
    // without testing that it exists.
    self.attr("clusters") = clusters;
    qn::ss::restore_missing(self, variables);
}

// Conditions are encoded first, the engine draws one entity, and its output is decoded to a frame
// in which time is still a start plus differences and sample columns are still cluster numbers.
// The last part rebuilds the dates, then replaces the cluster numbers by raw values. The order
// matters: each later step reads columns the earlier ones have put into df_synth.
py::object synthesize(py::handle self, py::handle n, py::handle produce_nans, py::handle id,
                      py::handle df_const, py::handle df_exogenous, py::handle rules,
                      py::handle df_overwrite, py::handle impute) {
    namespace ss = qn::ss;
    auto &pd = qn::imports().pandas;
    py::handle tf = qn::imports().tensorflow.tf();
    py::object engine = self.attr("_engine");
    py::object max_workers = ss::max_workers_of(self);
    py::object id_idx = self.attr("id_idx");
    py::object clusters = self.attr("clusters");
    py::object id_value = py::reinterpret_borrow<py::object>(id);
    if (!id.is_none() && self.attr("sample_cols").contains(id_idx)) {
        // When the id column is itself a sample column, the engine learned cluster numbers in
        // place of ids, so the given id is mapped to its number. The raw id is kept beside it for
        // the seed and for the output.
        id_value = qn::get_item(qn::get_item(clusters, id_idx).attr("custmap"), id);
    }
    py::object z_id = ss::id_latent(self, id, id_value, df_const, true);
    py::object x_exog = py::none();
    if (!df_exogenous.is_none()) {
        x_exog = engine.attr("df_value_exog").attr("unify_inputs")(ss::frame_dict(
            self.attr("df_transformer_exog").attr("transform")(df_exogenous,
                                                               "max_workers"_a = max_workers)));
    } else if (qn::truthy(self.attr("exog_cols"))) {
        qn::raise(PyExc_ValueError,
                  "Exogenous variables used to train the model must also be provided during "
                  "synthesis.");
    }
    py::object x_overwrite = py::none(), mask = py::none();
    py::object series_t = self.attr("df_transformer_tessiline");
    if (!df_overwrite.is_none()) {
        py::list ow_cols = qn::new_list(qn::getattr(df_overwrite, k_columns()));
        // a copy: the caller's frame stays as given
        py::object overwrite = qn::getattr(df_overwrite, k_copy())();
        for (py::handle c : series_t.attr("in_columns")) {
            // The transformer needs every input column it was fitted on, so those the caller left
            // out are added as all missing. They are not taken as fixed: the mask below marks them
            // as generated.
            if (!ow_cols.contains(c)) overwrite.attr("__setitem__")(c, qn::imports().numpy.nan());
        }
        x_overwrite = engine.attr("df_value_tessiline").attr("pass_inputs_to_y")(ss::frame_dict(
            series_t.attr("transform")(overwrite, "max_workers"_a = max_workers)));
        py::set generated;
        for (py::handle child : series_t) {
            bool given = true;
            // One transformer may read several columns. If the caller gives only some of them, all
            // its outputs count as generated, since they cannot be computed from a part of the
            // inputs.
            for (py::handle c : child.attr("in_columns")) given = given && ow_cols.contains(c);
            if (!given) {
                for (py::handle c : child.attr("out_columns")) generated.add(c);
            }
        }
        py::list bc, coded;
        py::handle CategoricalValue = qn::imports().kit.CategoricalValue();
        for (py::handle item : engine.attr("df_value_tessiline").attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            const long width = pair[1].attr("learned_output_size")().cast<long>();
            const bool fixed = !generated.contains(pair[0]);
            const bool code = qn::is_instance(pair[1], CategoricalValue);
            // The engine works on output units, not columns, so both flags are repeated over each
            // value's width. A given number of width 1 followed by a generated category of width 3
            // yields bc = true, false, false, false and coded = false, true, true, true. The order
            // must stay that of items().
            for (long k = 0; k < width; ++k) {
                bc.append(py::bool_(fixed));
                coded.append(py::bool_(code));
            }
        }
        mask = tf.attr("constant")(bc, "dtype"_a = tf.attr("bool"));
        // A code comes as one-hot units, but the engine's outputs there are logits that it
        // draws from, and softmax([1, 0, 0]) draws another code, the missing one included, a
        // third of the time. Made certain, a fixed value is never blanked; missing stays missing.
        py::object certain = qn::binary(
            PyNumber_Multiply, qn::binary(PyNumber_Subtract, x_overwrite, py::float_(1.0)),
            py::float_(1e9));
        x_overwrite = tf.attr("where")(tf.attr("constant")(coded, "dtype"_a = tf.attr("bool")),
                                       certain, x_overwrite);
    }
    py::object data = engine.attr("synthesize")(
        "n"_a = n, "z_id"_a = z_id, "x_exog"_a = x_exog, "x_tessiline"_a = py::none(),
        "x_overwrite"_a = x_overwrite, "association_rules"_a = self.attr("df_meta").attr("associations"),
        "mask"_a = mask, "impute"_a = impute, "produce_nans"_a = produce_nans);
    const std::string time = qn::text(self.attr("time_idx"));
    py::str t0(time + "_0"), tdiff(time + "_diff");
    py::object df_synth;
    if (df_overwrite.is_none() && ss::keeps_missing(self)) {
        // the first step's difference stays as drawn: it is missing in the data
        df_synth = ss::own_steps(self, data, produce_nans, tdiff);
    } else {
        // Steps the caller fixes are the caller's own, so they are never taken for padding.
        py::list signal;
        if (df_overwrite.is_none()) {
            signal = qn::new_list(self.attr("event_cols"));
        }
        df_synth = ss::entity_series(self, data, produce_nans, signal);
    }
    if (!df_overwrite.is_none() && !qn::truthy(produce_nans) && !qn::truthy(impute)) {
        // A missing value the caller fixes stays what the engine was given: the draw without
        // missing categories would put a category there.
        py::object fixed = ss::series_frame(self, data, produce_nans, false);
        py::object given = df_overwrite.attr("reset_index")("drop"_a = true);
        py::object positions = pd.RangeIndex()(qn::length(df_synth));
        py::object head = py::slice(py::int_(0), py::int_(qn::length(df_synth)), py::none());
        py::object columns = qn::getattr(df_synth, k_columns());
        py::object decoded = qn::getattr(fixed, k_columns());
        for (py::handle c : qn::getattr(given, k_columns())) {
            if (!qn::contains(columns, c) || !qn::contains(decoded, c)) {
                continue;
            }
            // rows past the caller's are generated, never fixed
            py::object keep = pd.isna()(qn::get_item(given, c)).attr("reindex")(
                                  positions, "fill_value"_a = false)
                                  .attr("__invert__")();
            py::object forced =
                qn::get_item(qn::get_item(fixed, c).attr("iloc"), head).attr("to_numpy")();
            // Condition and replacement are both plain arrays, so cells are matched by position
            // and the row labels play no part. head cuts the decoded column to the length of
            // df_synth, as where needs equal lengths.
            df_synth.attr("__setitem__")(
                c, qn::get_item(df_synth, c)
                       .attr("where")(qn::getattr(keep, k_to_numpy())("dtype"_a = "bool"),
                                      forced));
        }
    }
    // Must run before the start time is read below, because the start time is modelled together
    // with the constants and not with the series.
    ss::assign_constants(self, data, df_synth, produce_nans);
    // An entity always has a start time: a missing draw is decoded again without missing values.
    py::object start = qn::get_item(qn::get_item(df_synth, t0).attr("loc"), py::int_(0));
    if (qn::truthy(pd.isna()(start))) {
        // Only the start time is taken from this second decoding. The other constants keep their
        // missing values, as the caller's produce_nans allows them.
        start = qn::get_item(
            qn::get_item(ss::decode_constants(self, data, py::bool_(false)), t0).attr("iloc"),
            py::int_(0));
    }
    if (qn::truthy(pd.isna()(start))) {
        // A start time coded as a category can still decode missing: when the data had none
        // missing, one of its start times is drawn instead.
        py::object meta = qn::get_item(self.attr("df_meta"), t0);
        py::object seen = py::getattr(meta, "categories", py::none());
        // Metadata without a nan_freq counts as having missing values, so no start is made up for
        // it. In that case, or when no categories are known, the start stays missing.
        const bool none_missing = !qn::truthy(py::getattr(meta, "nan_freq", py::float_(1.0)));
        if (none_missing && !seen.is_none() && py::len(seen) > 0) {
            // The upper bound of randint is exclusive, so the pick is a valid position in the
            // list; the length test above rules out an empty range.
            py::object pick = qn::imports().numpy.randint()(0, py::len(seen));
            start = pd.Timestamp()(qn::get_item(py::list(seen), pick));
        }
    }
    if (!df_exogenous.is_none()) {
        // by position, as the engine read them
        py::object exog = df_exogenous.attr("reset_index")("drop"_a = true);
        // Assigning a column aligns on row labels, which is why the caller's index was dropped
        // first. With it, labels that do not match would turn into missing cells.
        for (py::handle c : qn::getattr(exog, k_columns())) {
            df_synth.attr("__setitem__")(c, qn::get_item(exog, c));
        }
    }
    // A snapshot taken while the start and difference columns are still present; spread_constants
    // gets it along with the finished frame.
    py::object first = qn::getattr(df_synth, k_copy())();
    py::object index = qn::getattr(df_synth, k_index());
    // date-times on every row, also where the start is missing
    py::object starts = pd.to_datetime()(pd.Series()(
        qn::binary(PyNumber_Multiply, py::list(py::make_tuple(start)), py::int_(py::len(index))),
        "index"_a = index,
        "dtype"_a = "object"));
    // The inverse of time_columns: a start of 10:00 with differences missing, 4 min, 3 min sums to
    // 0, 4, 7 min and gives 10:00, 10:04, 10:07. A missing or unreadable difference counts as
    // zero, so that row repeats the time of the row before it; the first row, whose difference is
    // missing in the data, falls on the start itself.
    py::object times = pd.to_timedelta()(qn::get_item(df_synth, tdiff), "errors"_a = "coerce")
                           .attr("fillna")(pd.Timedelta()(0)).attr("cumsum")();
    df_synth.attr("__setitem__")(self.attr("time_idx"), qn::binary(PyNumber_Add, starts, times));
    df_synth = df_synth.attr("drop")("columns"_a = py::list(py::make_tuple(t0, tdiff)));
    ss::spread_constants(self, df_synth, first);
    if (self.attr("df_meta").attr("columns").is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    py::object const_cols = self.attr("const_cols");
    for (py::handle col : self.attr("sample_cols")) {
        // The id is not drawn from its cluster here; the raw id is passed to output at the end.
        if (qn::compare(col, id_idx, Py_EQ)) continue;
        py::object cluster = qn::get_item(clusters, col);
        py::object values = qn::get_item(df_synth, col);
        py::list drawn;
        if (const_cols.contains(col)) {
            // one raw value for the whole entity: the id seeds it when one is given
            py::object c = qn::get_item(values.attr("iloc"), py::int_(0));
            py::object v = cluster.attr("sample")(c, "seed"_a = id);
            for (py::ssize_t k = 0; k < py::len(values); ++k) drawn.append(v);
        } else {
            // One call per row, without a seed, so two rows with the same cluster number may get
            // different raw values.
            for (py::handle c : values.attr("tolist")()) drawn.append(cluster.attr("sample")(c));
        }
        // The new series carries the frame's own index, so the assignment puts each value on its
        // row. The object dtype keeps the drawn values as they are instead of letting pandas
        // convert them.
        df_synth.attr("__setitem__")(col, pd.Series()(drawn, "index"_a = qn::getattr(df_synth, k_index()),
                                                      "dtype"_a = "object"));
    }
    // The rules are passed on only now, when the dates are rebuilt and the sample columns hold raw
    // values again.
    return ss::output(self, df_synth, id, rules);
}
} // namespace

PYBIND11_MODULE(okkaran, m) {
    m.doc() = "The state-space synthesizer of irregular events.";
    py::object Base = qn::ss::bind_module_names(m);
    m.attr("Cluster") = py::module_::import("quillane.common.generative").attr("Cluster");

    qn::ClassBuilder builder(m, "EventSynthesizer", py::make_tuple(Base));
    builder
            .doc("A Synthesizer for irregular time-series/event based data, utilising the "
                 "DeepStateSpaceModel\n\n"
                 "Parameters\n----------\n"
                 "df : pandas.DataFrame\n    The frame of time-series data, one row per event.\n"
                 "id_idx : str\n    The column that tells entities apart (at least nominal).\n"
                 "time_idx : str\n    The column of the time steps (at least affine).\n"
                 "event_cols : list of str, optional\n    The columns of event data.\n"
                 "const_cols : list of str, optional\n    Properties constant within each "
                 "entity.\n"
                 "exog_cols : list of str, optional\n    Exogenous columns, supplied in "
                 "training and in generation.\n"
                 "config : DeepStateConfig, optional\n")
            .def("__init__",
                 {"self", "df: pd.DataFrame", "id_idx: str", "time_idx: str",
                  "event_cols: Optional[List[str]]"_p = py::none(),
                  "const_cols: Optional[List[str]]"_p = py::none(),
                  "exog_cols: Optional[List[str]]"_p = py::none(),
                  "sample_cols: Optional[List[str]]"_p = py::none(),
                  "config: Optional[DeepStateConfig]"_p = py::none(),
                  "associations: Optional[List[Association]]"_p = py::none()},
                 [](qn::Defining d, py::handle self, py::object df, qn::Exact<py::str> id_idx,
                    qn::Exact<py::str> time_idx, py::object event_cols, py::object const_cols,
                    py::object exog_cols, py::object sample_cols, py::object config,
                    py::object associations) {
                     // All five lists are checked before the base constructor runs, so a wrong
                     // type raises before any part of the synthesizer is set up.
                     check_list(event_cols, "event_cols");
                     check_list(const_cols, "const_cols");
                     check_list(exog_cols, "exog_cols");
                     check_list(sample_cols, "sample_cols");
                     check_list(associations, "associations");
                     // super is taken from the defining class d and not from the type of self;
                     // with the latter, a Python subclass would find this same method again and
                     // recurse without end.
                     qn::getattr(qn::super(d, self), k_dunder_init())(
                         "df"_a = df, "id_idx"_a = id_idx, "time_idx"_a = time_idx,
                         "event_cols"_a = event_cols, "const_cols"_a = const_cols,
                         "exog_cols"_a = exog_cols, "sample_cols"_a = sample_cols,
                         "config"_a = config, "associations"_a = associations);
                 })
            .def("preprocess_df", {"self", "df: pd.DataFrame", "pad: bool"_p = true},
                 [](py::handle self, py::handle df, py::handle pad) {
                     return preprocess(self, df, qn::truthy(pad));
                 },
                 qn::doc("Start time and time differences per entity, cut or padded to one "
                         "length, sample columns\nas cluster numbers."))
            .def("_split_df_model",
                 {"self", "df_model: DataFrameModel",
                  "-> Tuple[DataFrameModel, DataFrameModel, DataFrameModel, DataFrameModel]"},
                 [](py::handle self, py::handle df_model) {
                     return qn::ss::split(self, df_model, true);
                 },
                 qn::doc("The id, constant (with the start time), series (with the time "
                         "difference) and exogenous\nmodels."))
            .def("synthesize",
                 {"self", "n: int", "produce_nans: bool"_p = true, "id: Optional[Any]"_p = py::none(),
                  "df_const: Optional[pd.DataFrame]"_p = py::none(),
                  "df_tessiline: Optional[pd.DataFrame]"_p = py::none(),
                  "df_exogenous: Optional[pd.DataFrame]"_p = py::none(),
                  "expression_rules: Optional[List[Expression]]"_p = py::none(),
                  "df_overwrite: Optional[pd.DataFrame]"_p = py::none(), "impute: bool"_p = false,
                  "-> pd.DataFrame"},
                 [](py::handle self, qn::Exact<py::int_> n, py::handle produce_nans,
                    py::handle id, py::handle df_const, py::handle, py::handle df_exogenous,
                    py::handle rules, py::handle df_overwrite, py::handle impute) {
                     check_list(rules, "expression_rules");
                     return synthesize(self, n, produce_nans, id, df_const, df_exogenous, rules,
                                       df_overwrite, impute);
                 },
                 qn::doc(qn::ss::synthesize_doc(
                             "At most n new events of one entity; the steps fixed by "
                             "df_overwrite are never cut.",
                             qn::ss::k_own_steps_doc)
                             .c_str()))
            .def("_get_variables", {"self"},
                 [](qn::Defining d, py::handle self) {
                     py::object out = qn::super(d, self).attr("_get_variables")();
                     // the fitted clusters turn generated cluster numbers back into values
                     out.attr("__setitem__")("clusters", self.attr("clusters"));
                     qn::ss::add_missing(out, self);
                     return out;
                 },
                 qn::doc("The variables dictionary, with the fitted clusters and the series' "
                         "shares and patterns of\nmissing cells after the engine."));
    qn::ss::def_learn(builder);
    // restore_clusters is handed over as the import step that puts the clusters back on a rebuilt
    // object. inc_ref keeps the class alive after the temporary handle returned by finish is gone.
    g_event = qn::ss::def_storage(builder, &g_event, "EventSynthesizer", restore_clusters)
                  .finish()
                  .inc_ref()
                  .ptr();
}

// quillane.complex.lirrabel: ChronelDifferenceSynthesizer, which learns the single-row entities
// and the difference rows of the multi-row entities of a frame with two single-table
// synthesizers and generates both kinds of entity into one frame; and get_valid_kwargs, the
// keyword routing by signature that feeds its inner calls.
#include <quillane/quillane.hpp>

#include <cmath>
#include <string>

namespace {
// Models a frame of entities in two parts, entities with one row and the row-to-row differences of
// the others, and joins the generated parts again. A transformer supplies both training frames and
// later turns generated differences back into entities. extract builds the metas and inner
// synthesizers, learn trains them, and synthesize needs both steps done; from_df runs the first
// two. Their state lives on self, where a None single-row synthesizer means that part is left out.
// One set of keywords serves all inner calls, with get_valid_kwargs choosing those each callee
// accepts.
QN_NAME(k_time_diff_transformer, "time_diff_transformer")
QN_NAME(k_df_single_row, "df_single_row")
QN_NAME(k_df_multi_row_diff, "df_multi_row_diff")
QN_NAME(k_df_meta_single_row, "df_meta_single_row")
QN_NAME(k_df_meta_multi_row, "df_meta_multi_row")
QN_NAME(k_synth_single_row, "synth_single_row")
QN_NAME(k_synth_multi_row, "synth_multi_row")
QN_NAME(k_df_1_entry_per_group, "df_1_entry_per_group")
QN_NAME(k_df_multi_entry_per_group_diff, "df_multi_entry_per_group_diff")
QN_NAME(k_primary_id_column, "primary_id_column")
QN_NAME(k_category_column, "category_column")
QN_NAME(k_category_counts, "category_counts")
QN_NAME(k_df, "df")
QN_NAME(k_learn, "learn")
QN_NAME(k_synthesize, "synthesize")
QN_NAME(k_postprocess, "postprocess_chronel_difference_method")
QN_NAME(k_parameters, "parameters")
QN_NAME(k_kind, "kind")
QN_NAME(k_var_keyword, "VAR_KEYWORD")
QN_NAME(k_value_counts, "value_counts")

PyObject *g_class = nullptr; // ChronelDifferenceSynthesizer: from_df always builds this class

py::object attr(py::handle o, const qn::Name &n) { return qn::getattr(o, n); }

// Gates the order-of-call and data checks below, so they can be switched off together the way
// Python's assert statements can.
bool assertions_on() { return qn::truthy(qn::imports().std.debug()); }

void print_line(const char *line) { qn::imports().std.print()(line); }

// Reads the callee's signature to decide which keywords it can take. Keywords it does not name are
// dropped without an error, which is what allows one kwargs to feed several calls with different
// parameters.
py::object get_valid_kwargs(py::dict kwargs, py::handle function, py::handle force_remove) {
    auto &std_ = qn::imports().std;
    py::object signature = std_.signature()(function);
    py::object var_keyword = attr(std_.Parameter(), k_var_keyword());
    py::object params = attr(attr(signature, k_parameters()), k_values())();
    py::list names;
    bool collects_all = false;
    for (py::handle p : py::iter(params)) {
        // One parameter of the ** kind is enough to accept every keyword, so the search can stop
        // there.
        if (qn::compare(attr(p, k_kind()), var_keyword, Py_EQ)) {
            collects_all = true;
            break;
        }
    }
    py::dict result;
    if (collects_all) {
        result = kwargs;
    } else {
        for (py::handle p : py::iter(attr(attr(signature, k_parameters()), k_values())())) {
            names.append(attr(p, k_name()));
        }
        // For a function with parameters a and c, the keywords a=1 and b=2 reduce to a=1. Nothing
        // is added for c, which keeps its default or fails in the call itself.
        for (auto kv : kwargs) {
            if (qn::contains(names, kv.first)) {
                result[kv.first] = kv.second;
            }
        }
    }
    if (!force_remove.is_none()) {
        for (py::handle name : force_remove) {
            // Tests for presence first because PyDict_DelItem sets a KeyError for an absent key;
            // names that were not passed are simply ignored.
            if (PyDict_Contains(result.ptr(), name.ptr()) == 1) {
                PyDict_DelItem(result.ptr(), name.ptr());
            }
        }
    }
    return std::move(result);
}

// The dict type is assumed, not checked, by reinterpret_borrow, so callers must pass a real dict,
// as the keyword arguments of the bound methods are.
py::object routed(py::handle kwargs, py::handle function, py::handle force_remove = py::none()) {
    return get_valid_kwargs(py::reinterpret_borrow<py::dict>(kwargs), function, force_remove);
}

// Calls fn with a ready-made tuple and dict. PyObject_Call returns a new reference, which steal
// takes over without counting it again.
py::object call_with(py::handle fn, py::tuple args, py::handle kwargs) {
    return qn::steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// Builds a meta and an untrained synthesizer for each of the two frames. The single-row part is
// optional, the multi-row part is required, because the method rests on differences between rows
// of one entity.
void extract(py::handle self, py::handle kwargs) {
    auto &kit = qn::imports().kit;
    py::handle extractor = kit.MetaExtractor();
    py::object extract_fn = attr(extractor, k_extract());
    py::handle plexar = kit.PlexarSynthesizer();
    py::object single = attr(self, k_df_single_row());
    // With no single-row entities, synth_single_row keeps the None set by the constructor, and
    // learn and synthesize both skip that part when they see it.
    if (qn::length(single) == 0) {
        print_line("Note: No records with just 1 row exist in original data so no records with 1 "
                   "row will be produced");
    } else {
        py::list removed;
        removed.append("config");
        py::object meta =
            call_with(extract_fn, py::make_tuple(single), routed(kwargs, extract_fn, removed));
        qn::setattr(self, k_df_meta_single_row(), meta);
        qn::setattr(self, k_synth_single_row(),
                    call_with(plexar, py::make_tuple(meta), routed(kwargs, plexar)));
    }
    py::object multi = attr(self, k_df_multi_row_diff());
    // An empty difference frame means no entity has a second row. The message names the id column,
    // since choosing the wrong one is a way to get here.
    if (assertions_on() && qn::length(multi) == 0) {
        py::object id = attr(attr(self, k_time_diff_transformer()), k_primary_id_column());
        qn::raise(PyExc_AssertionError,
                  "No id in the '" + qn::text(id) +
                      "' column has more than 1 record associated with it, so this data is not "
                      "real chronel data and this synthesizer should not be used on it.");
    }
    py::object meta = call_with(extract_fn, py::make_tuple(multi), routed(kwargs, extract_fn));
    qn::setattr(self, k_df_meta_multi_row(), meta);
    qn::setattr(self, k_synth_multi_row(),
                call_with(plexar, py::make_tuple(meta), routed(kwargs, plexar)));
}

// Trains each inner synthesizer on the frame it was extracted from. The keywords are matched
// against the bound learn method of each, so self is not among the names.
void learn(py::handle self, py::handle kwargs) {
    py::object multi = attr(self, k_synth_multi_row());
    // extract is what sets this attribute, so None shows that it has not run. With the debug flag
    // off, the lookup of learn on None further down raises an AttributeError instead.
    if (assertions_on() && multi.is_none()) {
        qn::raise(PyExc_AssertionError,
                  "Synthesizer has not been extracted. Call .extract() before .learn().");
    }
    py::object single = attr(self, k_synth_single_row());
    // None is a valid state here, not a missing step: the data had no entities with a single row.
    if (!single.is_none()) {
        print_line("Training single-row synthesizer");
        py::object fn = attr(single, k_learn());
        call_with(fn, py::make_tuple(attr(self, k_df_single_row())), routed(kwargs, fn));
    }
    print_line("Training multi-row synthesizer");
    py::object fn = attr(multi, k_learn());
    call_with(fn, py::make_tuple(attr(self, k_df_multi_row_diff())), routed(kwargs, fn));
}

// The generated difference rows: 5 rows per source row, then, while a wanted group has fewer
// rows than its entities take, a few further batches sized by the shortfall of the group and
// its share of what was generated (or of the training rows, for a group not generated yet).
py::object difference_rows(py::handle self, py::handle fn, py::handle kwargs, py::handle wanted) {
    auto &pd = qn::imports().pandas;
    // Reads group sizes and the source frame from the transformer; fn is the bound synthesize of
    // the multi-row synthesizer, and kwargs are already reduced to what it accepts.
    py::object transformer = attr(self, k_time_diff_transformer());
    py::object category = attr(transformer, k_category_column());
    const long long source_rows = static_cast<long long>(qn::length(attr(transformer, k_df())));
    py::object rows = call_with(fn, py::make_tuple(py::int_(5 * source_rows)), kwargs);
    // Rows per group in the training differences, used as a fallback share for groups that the
    // first batch did not produce.
    py::object training =
        attr(qn::get_item(attr(self, k_df_multi_row_diff()), category), k_value_counts())();
    const double training_total = static_cast<double>(qn::length(attr(self, k_df_multi_row_diff())));
    constexpr int k_rounds = 4;
    // One batch never exceeds this many rows, so that a group the engine all but never
    // generates cannot ask for an unbounded batch; the supply check then reports it.
    const long long cap = std::max<long long>(50 * source_rows, 1000);
    // At most four extra batches are drawn, so the loop ends even if a group stays short. Counts
    // are taken afresh in each round because the previous batch has enlarged every group's supply.
    for (int round = 0; round < k_rounds; ++round) {
        py::object counts = attr(qn::get_item(rows, category), k_value_counts())();
        const double total = static_cast<double>(qn::length(rows));
        long long batch = 0;
        // wanted maps a group to a number of entities and is borrowed as a dict without a check,
        // so it has to be one.
        for (auto kv : py::reinterpret_borrow<py::dict>(wanted)) {
            // An entity of group g takes g + 1 rows: 10 entities of group 2 need 30.
            const double required = py::float_(qn::binary(
                PyNumber_Multiply, kv.second, qn::binary(PyNumber_Add, kv.first, py::int_(1))));
            // value_counts lists only groups that occur, so an absent one is read as 0.
            py::object got = attr(counts, k_get())(kv.first, 0);
            const double available = py::float_(got);
            if (available >= required) {
                continue;
            }
            // The group's share of all rows generated so far estimates how many of the next rows
            // will fall into it.
            double share = total > 0 ? available / total : 0.0;
            if (share <= 0.0 && training_total > 0) {
                // A share of zero would make the division below meaningless, so the training share
                // stands in for it.
                share = py::float_(attr(training, k_get())(kv.first, 0)).cast<double>() /
                        training_total;
            }
            if (share <= 0.0) {
                continue; // never generated nor learnt: no batch can supply it
            }
            // Rows needed for the shortfall at this share, with a quarter added as reserve. If 30
            // are required and 10 of 80 rows fit, the share is 0.125 and 1.25 * 20 / 0.125 gives
            // 200.
            const double needed = std::ceil(1.25 * (required - available) / share);
            // The largest demand wins instead of the sum, since one batch feeds all groups at
            // once.
            batch = std::max<long long>(batch, static_cast<long long>(needed));
        }
        // Zero means each group either has enough rows or cannot be supplied, so another batch
        // would bring nothing.
        if (batch == 0) {
            break;
        }
        // For 16 source rows the cap is 1000, as 50 * 16 is only 800; for 100 source rows it is
        // 5000.
        py::object more = call_with(fn, py::make_tuple(py::int_(std::min(batch, cap))), kwargs);
        py::list parts;
        parts.append(rows);
        parts.append(more);
        // New batches are appended to the earlier rows, not swapped for them; ignore_index numbers
        // the result afresh so that labels do not repeat across batches.
        rows = pd.concat()(parts, "ignore_index"_a = true);
    }
    return rows;
}

// Generates the single-row part, then enough difference rows for the wanted groups, which the
// transformer turns into entities. The same category_counts sizes the supply and drives the
// postprocessing, so the two cannot disagree about what is wanted.
py::object synthesize(py::handle self, py::object num_rows, py::object category_counts,
                      py::handle kwargs) {
    py::object multi = attr(self, k_synth_multi_row());
    if (assertions_on() && multi.is_none()) {
        qn::raise(PyExc_AssertionError,
                  "Synthesizer has not been trained. Call .learn() before .synthesize().");
    }
    py::object transformer = attr(self, k_time_diff_transformer());
    // Tests truth, not None, so 0 also selects the default, the number of single-row entities in
    // the data. An empty dict of counts is treated likewise below.
    if (!qn::truthy(num_rows)) {
        num_rows = py::int_(qn::length(attr(self, k_df_single_row())));
    }
    if (!qn::truthy(category_counts)) {
        category_counts = attr(transformer, k_category_counts());
    }
    // Stays None when the data had no single-row entities; num_rows then has no effect.
    py::object single_part = py::none();
    py::object single = attr(self, k_synth_single_row());
    if (!single.is_none()) {
        py::object fn = attr(single, k_synthesize());
        single_part = call_with(fn, py::make_tuple(num_rows), routed(kwargs, fn));
    }
    py::object fn = attr(multi, k_synthesize());
    // The keywords are filtered once, and every batch inside difference_rows is generated with the
    // same ones.
    py::object rows = difference_rows(self, fn, routed(kwargs, fn), category_counts);
    py::object multi_part = attr(transformer, k_postprocess())(rows, category_counts);
    py::list parts;
    parts.append(multi_part);
    // pandas.concat drops None entries silently, so an absent single-row part needs no branch
    // here. The multi-row part comes first, and each part keeps its own index labels.
    parts.append(single_part);
    return qn::imports().pandas.concat()(parts);
}

// Shared body of the export and import methods: they are defined on this class only to raise
// NotImplementedError. noreturn tells the compiler that no path continues past the call.
[[noreturn]] void unsupported() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}
} // namespace

PYBIND11_MODULE(lirrabel, m) {
    auto &kit = qn::imports().kit;
    py::object Synthesizer = py::reinterpret_borrow<py::object>(kit.Synthesizer());
    m.attr("Synthesizer") = Synthesizer;
    m.attr("PlexarSynthesizer") = kit.PlexarSynthesizer();
    m.attr("MetaExtractor") = kit.MetaExtractor();
    m.attr("ChronelDifferenceTransformer") = kit.ChronelDifferenceTransformer();

    qn::def_function(
        m, "get_valid_kwargs",
        {"kwargs: dict", "function: Callable", "force_remove: Optional[list]"_p = py::none(),
         "-> dict"},
        [](qn::Exact<py::dict> kwargs, py::handle function,
           std::optional<qn::Exact<py::list>> force_remove) {
            // An omitted list is passed on as None, which get_valid_kwargs takes as nothing to
            // remove.
            return get_valid_kwargs(kwargs, function,
                                    force_remove ? py::handle(*force_remove) : py::handle(Py_None));
        },
        qn::doc("The keywords of kwargs that function's signature names (kwargs itself when it "
                "takes any\nkeyword), without those of force_remove."));

    py::object cls =
        qn::ClassBuilder(m, "ChronelDifferenceSynthesizer", py::make_tuple(Synthesizer))
            .doc("Synthesizer that can learn to generate data from a single chronel tabular "
                 "dataset.")
            .attr("_MIN_COMPATIBLE_VERSION", qn::imports().lib.Version()("2.2"))
            .def_classmethod(
                "from_df",
                {"cls", "df: pd.DataFrame", "primary_id_column: str",
                 "primary_chronel_column: str", "columns_to_diff: List[str]",
                 "columns_to_cast_to_chronel_datatypes: Optional[List[str]]"_p = py::none(),
                 qn::varkw("kwargs"), "-> ChronelDifferenceSynthesizer"},
                [](py::handle, py::object df, qn::Exact<py::str> id, qn::Exact<py::str> time,
                   qn::Exact<py::list> columns, std::optional<qn::Exact<py::list>> cast,
                   py::kwargs kwargs) {
                    // The optional cast list is passed as None when omitted. The transformer is
                    // built first because the constructor takes its two frames from it.
                    py::object transformer = qn::imports().kit.ChronelDifferenceTransformer()(
                        df, id, time, columns, cast ? py::object(*cast) : py::none());
                    // g_class is read at call time, after module initialisation has set it. The
                    // class that from_df was called on is not consulted, so a subclass also gets a
                    // ChronelDifferenceSynthesizer.
                    py::object synth = py::handle(g_class)(transformer);
                    // Both calls receive the complete keywords; extract and learn do the filtering
                    // for each inner call themselves, so a keyword that suits only one of them is
                    // no error here.
                    call_with(attr(synth, k_extract()), py::tuple(), kwargs);
                    call_with(attr(synth, k_learn()), py::tuple(), kwargs);
                    return synth;
                },
                qn::doc("A synthesizer extracted and trained on df; kwargs reach the meta "
                        "extractions and the inner\nsynthesizers' construction and training, "
                        "each by the names it takes."))
            .def("__init__",
                 {"self", "time_diff_transformer: ChronelDifferenceTransformer"},
                 [](qn::Defining cls, py::handle self, py::object transformer) {
                     qn::getattr(qn::super(cls, self),
                                 k_dunder_init())("name"_a = "chronel_difference_synthesizer");
                     qn::setattr(self, k_time_diff_transformer(), transformer);
                     // Both frames are taken from the transformer when the object is built;
                     // replacing the transformer attribute later does not refresh them.
                     qn::setattr(self, k_df_single_row(), attr(transformer, k_df_1_entry_per_group()));
                     qn::setattr(self, k_df_multi_row_diff(),
                                 attr(transformer, k_df_multi_entry_per_group_diff()));
                     // These four start as None so that the later methods can tell what has been
                     // built: learn and synthesize test synth_multi_row for order, and
                     // synth_single_row for whether that part exists.
                     qn::setattr(self, k_df_meta_single_row(), py::none());
                     qn::setattr(self, k_df_meta_multi_row(), py::none());
                     qn::setattr(self, k_synth_single_row(), py::none());
                     qn::setattr(self, k_synth_multi_row(), py::none());
                 })
            .def(
                "extract", {"self", qn::varkw("kwargs"), "-> None"},
                [](py::handle self, py::kwargs kwargs) { extract(self, kwargs); },
                qn::doc("Describes both frames and builds their single-table synthesizers."))
            .def(
                "learn", {"self", qn::varkw("kwargs"), "-> None"},
                [](py::handle self, py::kwargs kwargs) { learn(self, kwargs); },
                qn::doc("Trains the single-row synthesizer, then the multi-row one."))
            .def(
                "synthesize",
                {"self", "num_rows: Optional[int]"_p = py::none(),
                 "multi_row_category_counts: Optional[Dict[int, int]]"_p = py::none(),
                 qn::varkw("kwargs"), "-> pd.DataFrame"},
                [](py::handle self, std::optional<qn::Exact<py::int_>> num_rows,
                   std::optional<qn::Exact<py::dict>> counts, py::kwargs kwargs) {
                    // An omitted argument becomes None, which synthesize then replaces with the
                    // number taken from the data.
                    return synthesize(self, num_rows ? py::object(*num_rows) : py::none(),
                                      counts ? py::object(*counts) : py::none(), kwargs);
                },
                qn::doc("The multi-row entities (per group as many as multi_row_category_counts "
                        "asks, by default as\nmany as the data had), numbered from 1, then "
                        "num_rows single-row entities (by default as\nmany as the data had)."))
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) {
                     // Reads the attributes as they are, so before extract the repr shows None for
                     // the metas and synthesizers.
                     auto part = [&](const qn::Name &n) { return qn::text(attr(self, n)); };
                     return py::str(qn::decode_text(
                         "ChronelDifferenceSynthesizer(time_diff_transformer=" +
                         part(k_time_diff_transformer()) +
                         ", df_meta_single_row=" + part(k_df_meta_single_row()) +
                         ", df_meta_multi_row=" + part(k_df_meta_multi_row()) +
                         ", synth_single_row=" + part(k_synth_single_row()) +
                         ", synth_multi_row=" + part(k_synth_multi_row()) + ", )"));
                 })
            .def("export_model", {"self"}, [](py::handle) { unsupported(); })
            .def_classmethod("import_model", {"cls"}, [](py::handle) { unsupported(); })
            .def_classmethod("check_model_dict_compatibility", {"cls"},
                             [](py::handle) { unsupported(); })
            .def_staticmethod("_from_dict", {"variables: dict"},
                              [](qn::Exact<py::dict>) { unsupported(); })
            .finish();
    // The aliases are the very same functions.
    py::object ns = qn::getattr(cls, k_dunder_dict());
    // Bound to this class's functions, so a subclass that overrides learn or synthesize has to
    // rebind fit or sample as well if they are to follow.
    cls.attr("fit") = qn::get_item(ns, py::str("learn"));
    cls.attr("sample") = qn::get_item(ns, py::str("synthesize"));
    // Takes a reference of its own that is not released, so from_df can use the raw pointer after
    // cls goes out of scope.
    g_class = cls.inc_ref().ptr();
}

// quillane.complex.conditional: ConditionalSampler, which generates rows that follow wanted
// marginals and satisfy rules by rejection sampling over a trained single-table synthesizer's
// output, and reshapes a real frame to such marginals reusing its rows.
#include <quillane/brief.hpp>
#include <quillane/quillane.hpp>

#include <quillane/wrapper.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {
// Generates rows to a quota per rule: the wanted marginals become (rule, count) pairs, and trials
// of generating and filtering lower the counts until none is left or a stop condition holds.
// synthesize_from_joint_counts runs the loop and synthesize_and_filter is one trial; both are
// reached through attributes of the sampler, so a subclass can replace them. alter_distributions
// first fills the quotas from a real frame and sends only the shortfall through the same loop. The
// counter list is the shared state: take_for_rule lowers it in place, and its sum says how many
// rows are missing. Accepted rows collect in parts and are joined and shuffled at the end.
QN_NAME(k_synthesize, "synthesize")
QN_NAME(k_synthesize_from_joint_counts, "_synthesize_from_joint_counts")
QN_NAME(k_synthesize_and_filter, "_synthesize_and_filter")
QN_NAME(k_min_sampled_ratio_attr, "_min_sampled_ratio")
QN_NAME(k_synthesis_batch_size_attr, "_synthesis_batch_size")
QN_NAME(k_df_meta, "df_meta")
QN_NAME(k_df_model_attr, "_df_model")
QN_NAME(k_get_joined_probs, "get_joined_probs")
QN_NAME(k_apply, "apply")
QN_NAME(k_filter, "filter")
QN_NAME(k_iloc, "iloc")
QN_NAME(k_sample, "sample")
QN_NAME(k_reset_index, "reset_index")
QN_NAME(k_reindex, "reindex")
QN_NAME(k_impute_nans, "impute_nans")
QN_NAME(k_dunder_round, "__round__")
QN_NAME(k_warning, "warning")
QN_NAME(k_debug, "debug")

PyObject *g_logger = nullptr; // the module's logger, kept for the life of the process

using qn::wrapper::report;

using qn::k_rows_per_trial;
// The ratio assumed before a trial has measured one. It makes the first request slightly smaller
// than the total: 1000 wanted rows give 1000 / 1.01, rounded to 990, and later trials fetch the
// rest.
constexpr double k_start_ratio = 1.01;
constexpr long long k_trials_without_progress = 3;
// Without a trial limit, this many trials in a row without progress end the run.
constexpr long long k_stalled_trials = 20;

void warn(const std::string &message) {
    qn::getattr(py::handle(g_logger), k_warning())(message);
}

// Reads a count through the index protocol, so Python and numpy integers pass while a float such
// as 3.0 is rejected instead of truncated.
long long as_count(py::handle v) {
    py::object index = qn::steal(PyNumber_Index(v.ptr()));
    const long long n = PyLong_AsLongLong(index.ptr());
    // -1 is both a possible value and the error signal of PyLong_AsLongLong, so the pending
    // exception decides. A number too large for long long ends here as an OverflowError.
    if (n == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return n;
}

long long total_of(py::handle counter) {
    long long total = 0;
    for (py::handle c : py::iter(counter)) {
        total += as_count(c);
    }
    return total;
}

// Guards what a replaced trial method hands back to the loop. None passes, and a list must be
// exactly a list, not a subclass.
void require_list_result(py::handle v) {
    if (!v.is_none() && !PyList_CheckExact(v.ptr())) {
        qn::raise(PyExc_TypeError, "Expected list, got " + qn::type_name(v));
    }
}

// ------------------------------------------------------------------ joint counts

/// (joint rule, count) per combination of the wanted marginals, each count the combination's
/// probability times num_rows rounded half to even.
py::list joint_counts_of(py::handle self, py::handle explicit_marginals, py::handle num_rows) {
    // None and an empty dictionary are treated alike: Marginals still receives a dictionary, so
    // there is one path for runs with and without wanted marginals.
    py::object marginals = explicit_marginals.is_none() || !qn::truthy(explicit_marginals)
                               ? py::object(py::dict())
                               : qn::self_ref(explicit_marginals);
    py::handle mapping = qn::imports().std.Mapping();
    for (py::handle col : py::iter(marginals)) {
        // Turns away the former nested-dictionary form by name, before Marginals would read such a
        // value as a list of pairs.
        if (qn::is_instance(qn::get_item(marginals, col), mapping)) {
            qn::raise(PyExc_TypeError,
                      "Type of explicit_marginal argument has changed in v1.5 from Dict[str, "
                      "Dict[str, float]] to Dict[str, List[Tuple[Union[str, int, float], "
                      "float]]], see docs for more info.");
        }
    }
    py::object joined = qn::getattr(
        qn::imports().kit.Marginals()(marginals,
                                      qn::getattr(qn::wrapper::synthesizer_of(self),
                                                  k_df_model_attr())),
        k_get_joined_probs())();
    py::list out;
    for (py::handle pair : py::iter(joined)) {
        // Converted to a Python float first, whose __round__ without arguments returns an integer,
        // as as_count needs later. Halves go to the even neighbour and each combination is rounded
        // alone, so the sum can miss num_rows: two combinations at 0.5 of 5 rows are 2.5 each,
        // round to 2 and 2, and ask for 4 rows in all.
        py::object product = qn::steal(PyNumber_Float(
            qn::binary(PyNumber_Multiply, qn::get_item(pair, py::int_(1)), num_rows).ptr()));
        out.append(py::make_tuple(qn::get_item(pair, py::int_(0)),
                                  qn::getattr(product, k_dunder_round())()));
    }
    return out;
}

// ------------------------------------------------------------------ rows taken per joint rule

/// Takes up to counter[i] rows of frame that satisfy rule (after `prepare` has reordered or
/// filled the matching rows), appends them to parts and lowers counter[i]; the rows taken.
template <class Prepare>
long long take_for_rule(py::handle rule, py::handle frame, py::handle counter, py::ssize_t i,
                        py::list &parts, Prepare &&prepare) {
    py::int_ position(i);
    // A filled quota returns before the rule is evaluated, so finished rules cost no filtering in
    // later trials.
    const long long wanted = as_count(qn::get_item(counter, position));
    if (wanted <= 0) {
        return 0;
    }
    py::object matching = prepare(qn::getattr(rule, k_filter())(frame));
    // With 30 rows wanted and 12 matching, 12 are taken and the counter drops to 18; with 50
    // matching, the first 30 are taken and it drops to 0. The rows come from the top, so a random
    // choice depends on prepare or on frame already being in random order. Taken rows stay in
    // frame, so a row is used once only as long as it satisfies no more than one of the rules.
    const long long output_len = std::min<long long>(wanted, qn::length(matching));
    if (output_len > 0) {
        py::object rows = py::reinterpret_steal<py::object>(
            PySlice_New(py::int_(0).ptr(), py::int_(output_len).ptr(), nullptr));
        parts.append(qn::get_item(qn::getattr(matching, k_iloc()), rows));
    }
    // Written back into the caller's list, which is how the trial and the loop learn of the
    // progress.
    if (PyObject_SetItem(counter.ptr(), position.ptr(), py::int_(wanted - output_len).ptr()) < 0) {
        throw py::error_already_set();
    }
    return output_len;
}

/// The parts one below the other, once; `empty` (a frame without rows) when there are none.
/// Its columns come first, then any column that only some parts have.
py::object join_parts(const py::list &parts, py::handle empty) {
    if (parts.empty()) {
        return qn::self_ref(empty);
    }
    // A single part is used as it is, which spares the copy that concat would make.
    py::object out = parts.size() == 1 ? qn::self_ref(parts[0])
                                       : qn::imports().pandas.concat()(parts);
    // With empty holding columns a, b and the parts holding b, c, the order becomes a, b, c, and
    // reindex adds a filled with missing values. The result's layout therefore does not depend on
    // which parts were accepted first.
    py::list order = qn::new_list(qn::getattr(empty, k_columns()));
    py::object got = qn::getattr(out, k_columns());
    for (py::handle c : py::iter(got)) {
        if (!qn::contains(order, c)) {
            order.append(c);
        }
    }
    if (!qn::compare(qn::new_list(got), order, Py_EQ)) {
        out = qn::getattr(out, k_reindex())("columns"_a = order);
    }
    return out;
}

// Parts are stacked trial by trial and rule by rule, so without this step rows of one combination
// would stand together. The old index is dropped because the parts repeat the same labels; the
// result counts from 0.
py::object shuffled(py::handle df) {
    py::object out = qn::getattr(df, k_sample())("frac"_a = 1);
    return qn::getattr(out, k_reset_index())("drop"_a = true);
}

py::object empty_frame(py::handle columns) {
    return qn::imports().pandas.DataFrame()("columns"_a = columns);
}

// ------------------------------------------------------------------ one trial

py::tuple synthesize_and_filter(py::handle self, py::handle counter, py::handle rules,
                                double sampled_ratio, long long max_n_prefetch,
                                py::handle produce_nans, py::handle expression_rules,
                                py::handle generic_rules) {
    // Asks for as many rows as should yield the missing ones at the last measured ratio: 50
    // missing at a ratio of 0.1 request 500. The loop calls this with at least one row missing, so
    // the first request cannot round down to 0 (1 / 1.01 gives 1), which matters because
    // n_prefetch is a divisor below.
    long long n_prefetch =
        static_cast<long long>(std::nearbyint(static_cast<double>(total_of(counter)) /
                                              sampled_ratio));
    py::object batch = qn::getattr(self, k_synthesis_batch_size_attr());
    if (!batch.is_none()) {
        const long long limit = as_count(batch);
        // The batch size and max_n_prefetch both cap the request, and the smaller one wins. A
        // capped trial just leaves more rows to the following ones.
        if (limit != 0) {
            n_prefetch = std::min(n_prefetch, limit);
        }
    }
    n_prefetch = std::min(n_prefetch, max_n_prefetch);
    // Looked up on every trial: a block may have swapped the synthesizer's class method.
    py::object df = qn::getattr(qn::wrapper::synthesizer_of(self), k_synthesize())(
        "num_rows"_a = n_prefetch, "produce_nans"_a = produce_nans);
    // Expressions run before any filter, so that the generic rules and the joint rules see the
    // columns they derive. Reversing the two steps would filter on values that are about to be
    // replaced.
    if (!expression_rules.is_none()) {
        for (py::handle rule : py::iter(expression_rules)) {
            df = qn::getattr(rule, k_apply())(df);
        }
    }
    // Each filter narrows the frame left by the one before, so the rules combine as a logical and.
    // What they remove is no longer available to the joint rules and lowers the measured ratio.
    if (!generic_rules.is_none()) {
        for (py::handle rule : py::iter(generic_rules)) {
            df = qn::getattr(rule, k_filter())(df);
        }
    }
    py::list parts;
    long long n_added = 0;
    const py::ssize_t n_rules = qn::length(rules);
    // All rules draw on the same generated frame, so one trial can serve several quotas at once.
    // The generated rows need no reordering, hence the prepare step that returns them unchanged.
    for (py::ssize_t i = 0; i < n_rules; ++i) {
        n_added += take_for_rule(qn::get_item(rules, py::int_(i)), df, counter, i, parts,
                                 [](py::object m) { return m; });
    }
    py::object df_filtered = join_parts(parts, empty_frame(qn::getattr(df, k_columns())));
    // Counts rows kept, not rows that matched, so once the common combinations are full the ratio
    // falls and the next request grows. A trial that kept nothing is rated as if it had kept one
    // row, which keeps the next division finite: 2000 rows without a hit give 0.0005, below the
    // default min_sampled_ratio of 0.001, and end the loop.
    const double ratio = n_added == 0 ? 1.0 / static_cast<double>(n_prefetch)
                                      : static_cast<double>(n_added) /
                                            static_cast<double>(n_prefetch);
    // counter and rules are the objects passed in; returning them lets a replacement of this
    // method hand back different lists.
    return py::make_tuple(df_filtered, counter, rules, ratio);
}

// ------------------------------------------------------------------ the loop

py::object synthesize_from_joint_counts(py::handle self, qn::Exact<py::list> joint_counts,
                                        py::handle produce_nans, py::handle expression_rules,
                                        py::handle generic_rules, py::handle callback,
                                        py::handle max_trials) {
    // Taken from the synthesizer's metadata so that a run without accepted rows still returns a
    // frame with the expected columns, and so that these columns come first when derived ones are
    // added.
    py::object columns =
        qn::getattr(qn::getattr(qn::wrapper::synthesizer_of(self), k_df_meta()), k_columns());
    // New lists, so that lowering the counts does not touch the joint_counts of the caller.
    py::object rules = py::list();
    py::object counter = py::list();
    for (py::handle pair : joint_counts) {
        rules.attr("append")(qn::get_item(pair, py::int_(0)));
        counter.attr("append")(qn::get_item(pair, py::int_(1)));
    }
    // A copy of the counts, needed because the trials lower counter in place; the check for unmet
    // rules after the loop compares against it.
    std::vector<long long> initial;
    for (py::handle c : py::iter(counter)) {
        initial.push_back(as_count(c));
    }
    // The sum of the rounded counts, which can differ from the number of rows the user asked for.
    // The progress and the final warning are measured against this sum.
    const long long num_rows = total_of(counter);
    const bool limited = !max_trials.is_none();
    const long long trial_limit = limited ? as_count(max_trials) : 0;
    // Only warns. The cap itself comes from the trial limit together with the k_rows_per_trial
    // passed to each trial.
    if (limited && num_rows > k_rows_per_trial * trial_limit) {
        warn("Given total number of rows to generate is limited to " +
             std::to_string(k_rows_per_trial * trial_limit) +
             ", will generate less samples than asked for.");
    }
    const double min_ratio = qn::getattr(self, k_min_sampled_ratio_attr()).cast<double>();
    // Fetched once before the loop, from the sampler, so a method replaced on the instance or in a
    // subclass is used for the whole run.
    py::object trial = qn::getattr(self, k_synthesize_and_filter());
    long long n_trials = 0;
    long long n_trials_non_added = 0;
    long long n_missing = total_of(counter);
    long long n_out = 0;
    double sampled_ratio = k_start_ratio;
    py::list parts;
    // Ends when the quotas are filled or when the last trial kept too small a share. A
    // min_sampled_ratio above 1.01 therefore prevents even the first trial, and a total of 0
    // returns an empty frame without generating.
    while (n_missing > 0 && sampled_ratio >= min_ratio) {
        py::object result = trial(counter, rules, sampled_ratio, k_rows_per_trial, produce_nans,
                                  expression_rules, generic_rules);
        py::object accepted = qn::get_item(result, py::int_(0));
        // Both lists are taken from the result and checked, because the trial may be a replacement
        // that returns others than those it was given.
        counter = qn::get_item(result, py::int_(1));
        rules = qn::get_item(result, py::int_(2));
        require_list_result(counter);
        require_list_result(rules);
        sampled_ratio = qn::get_item(result, py::int_(3)).cast<double>();
        const py::ssize_t n_accepted = qn::length(accepted);
        if (n_accepted > 0) {
            parts.append(accepted);
            n_out += n_accepted;
        }
        const long long prev_n_missing = n_missing;
        n_missing = total_of(counter);
        // Progress is judged by the fall of the counter, not by the number of accepted rows, so a
        // trial that returns rows without lowering the counter counts as fruitless.
        const long long n_added = prev_n_missing - n_missing;
        ++n_trials;
        if (limited && n_trials >= trial_limit) {
            warn("Synthesis stopped after " + std::to_string(n_trials) +
                 " trials being able to generate " + std::to_string(n_added) + " samples.");
            break;
        }
        // One successful trial sets the count back to 0, so only an unbroken run of fruitless
        // trials leads to the warning and, without a trial limit, to the stop below.
        n_trials_non_added = n_missing != prev_n_missing ? 0 : n_trials_non_added + 1;
        if (n_trials_non_added > k_trials_without_progress) {
            warn("Synthesis after 3 trials wasn't able to generate any samples.");
        }
        qn::getattr(py::handle(g_logger), k_debug())("Loop finished, n_added=" +
                                                     std::to_string(n_added) + ", n_missing=" +
                                                     std::to_string(n_missing));
        // num_rows cannot be 0 here, since the loop is entered only with a positive total. With
        // 250 of 1000 rows accepted the callback receives 25.
        report(callback, static_cast<long long>(std::nearbyint(static_cast<double>(n_out) *
                                                               100.0 /
                                                               static_cast<double>(num_rows))));
        if (!limited && n_trials_non_added >= k_stalled_trials) {
            break;
        }
    }
    // A rule that asked for rows and got none after trials were run cannot be met by this
    // synthesizer: a result silently without them would look like a success.
    if (n_trials > 0) {
        // The user's filter rules, for the message: a combination without marginals is the
        // kit's own TrueRule, which says nothing to whoever wrote the rules.
        std::string filters;
        if (!generic_rules.is_none()) {
            for (py::handle rule : py::iter(generic_rules)) {
                filters += (filters.empty() ? "" : " and ") + qn::text(rule);
            }
        }
        std::string unmet;
        py::ssize_t i = 0;
        for (py::handle c : py::iter(counter)) {
            // A rule is unmet only if its count has not moved at all. Starting from 500 and 3, an
            // end state of 0 and 3 raises an error for the second rule, whereas 0 and 1 passes
            // with the warning about missing rows. The size check covers a trial that returned a
            // longer counter.
            if (i < static_cast<py::ssize_t>(initial.size()) && initial[i] > 0 &&
                as_count(c) == initial[i]) {
                py::object rule = qn::get_item(rules, py::int_(i));
                std::string what = qn::text(rule);
                if (!filters.empty()) {
                    // For a run without marginals the filters alone name the cause; otherwise the
                    // combination and the filters are named together, since either can be what
                    // excludes the rows.
                    what = qn::is_instance(rule, qn::imports().kit.TrueRule())
                               ? filters
                               : what + " together with " + filters;
                }
                unmet += (unmet.empty() ? "" : "; ") + what + " (" +
                         std::to_string(initial[i]) + " rows)";
            }
            ++i;
        }
        if (!unmet.empty()) {
            // Raising gives up the rows already accepted for the other rules as well; no partial
            // frame is returned in this case.
            qn::raise(qn::imports().kit.GenerationError(),
                      "After " + std::to_string(n_trials) +
                          " trials no generated row satisfies " + unmet);
        }
    }
    if (n_missing > 0) {
        warn("Synthesis ended with " + std::to_string(n_missing) + " of " +
             std::to_string(num_rows) + " rows missing.");
    }
    report(callback, 100);
    return shuffled(join_parts(parts, empty_frame(columns)));
}

// ------------------------------------------------------------------ real rows reused

py::object alter_distributions(py::handle self, py::handle df, qn::Exact<py::int_> num_rows,
                               py::handle produce_nans,
                               std::optional<qn::Exact<py::dict>> explicit_marginals,
                               std::optional<qn::Exact<py::list>> expression_rules,
                               std::optional<qn::Exact<py::list>> generic_rules,
                               py::handle callback, std::optional<qn::Exact<py::int_>> max_trials) {
    report(callback, 0);
    // Counts come from the same function as in synthesize, so both methods round and split
    // num_rows in the same way.
    py::list joint_counts = joint_counts_of(self, qn::wrapper::or_none(explicit_marginals),
                                            num_rows);
    py::list rules;
    py::list counter;
    for (py::handle pair : joint_counts) {
        rules.append(qn::get_item(pair, py::int_(0)));
        counter.append(qn::get_item(pair, py::int_(1)));
    }
    const bool impute = !qn::truthy(produce_nans);
    py::handle synthesizer_self = self;
    // Reorders the matching rows so that the slice from the top in take_for_rule is a random draw
    // without replacement. Filling in missing values comes after the filter, so imputed values
    // play no part in deciding which rule a real row satisfies.
    auto prepare = [&](py::object matching) {
        py::object reordered = qn::getattr(matching, k_sample())("frac"_a = 1);
        if (impute) {
            py::object missing = qn::getattr(qn::getattr(reordered, k_isna())(), k_to_numpy())();
            // The imputer is created only for rows that have something missing, which spares its
            // cost for complete data.
            if (qn::truthy(qn::getattr(missing, k_any())())) {
                py::object imputer = qn::imports().kit.DataImputer()(
                    qn::wrapper::synthesizer_of(synthesizer_self));
                // Safe for the caller's data because sample has already returned a new frame;
                // filling in place changes that one and not df.
                qn::getattr(imputer, k_impute_nans())(reordered, "inplace"_a = true);
            }
        }
        return reordered;
    };
    py::list parts;
    for (py::ssize_t i = 0; i < qn::length(rules); ++i) {
        // Suppose 60 and 40 rows are wanted and df has 80 and 25 matching rows: 60 and 25 are
        // reused, and the counter is left at 0 and 15.
        take_for_rule(py::object(rules[i]), df, counter, i, parts, prepare);
    }
    if (total_of(counter) > 0) {
        py::list shortfall;
        // Filled rules are passed along with a count of 0. That is harmless: take_for_rule skips
        // them, and the check for unmet rules looks only at counts that started above 0.
        for (py::ssize_t i = 0; i < qn::length(rules); ++i) {
            shortfall.append(py::make_tuple(py::object(rules[i]), py::object(counter[i])));
        }
        // The loop sees the shortfall as its whole task. A combination that was partly filled from
        // df still raises GenerationError if no generated row satisfies it, and the progress
        // reported is that of the generated part.
        py::object generated = qn::getattr(self, k_synthesize_from_joint_counts())(
            shortfall, "produce_nans"_a = produce_nans,
            "expression_rules"_a = qn::wrapper::or_none(expression_rules),
            "generic_rules"_a = qn::wrapper::or_none(generic_rules),
            "progress_callback"_a = callback, "max_trials"_a = qn::wrapper::or_none(max_trials));
        if (qn::length(generated) > 0) {
            parts.append(generated);
        }
    }
    // An empty slice of df keeps its column names and types, so the result follows the layout of
    // df even if no row was taken or generated.
    py::object no_rows = py::reinterpret_steal<py::object>(
        PySlice_New(py::int_(0).ptr(), py::int_(0).ptr(), nullptr));
    return shuffled(join_parts(parts, qn::get_item(qn::getattr(df, k_iloc()), no_rows)));
}
} // namespace

PYBIND11_MODULE(conditional, m) {
    m.doc() = "Generation under wanted marginals and rules by rejection sampling over a trained "
              "single-table\nsynthesizer.";
    py::object logger = qn::imports().std.getLogger()("quillane.complex.conditional");
    // The raw pointer owns a reference of its own, so replacing the module's logger attribute
    // neither frees this logger nor changes where the warnings go.
    g_logger = logger.inc_ref().ptr();
    m.attr("logger") = logger;
    // Imported here so that a missing neighbour fails the import, not the first call.
    m.attr("Marginals") = qn::imports().kit.Marginals();
    m.attr("DataImputer") = qn::imports().kit.DataImputer();
    m.attr("GenerationError") = qn::imports().kit.GenerationError();

    py::object Sampler =
        qn::ClassBuilder(m, "ConditionalSampler", py::make_tuple(qn::imports().kit.Synthesizer()))
            .doc("Generates rows whose columns follow wanted marginals and that satisfy rules, "
                 "by rejection\nsampling over a trained single-table synthesizer's output.\n\n"
                 "Parameters\n----------\n"
                 "synthesizer : PlexarSynthesizer\n    The synthesizer that generates the rows, "
                 "trained already or through learn;\n    held by reference.\n"
                 "min_sampled_ratio : float, default 0.001\n    A further trial runs only while "
                 "at least this share of a trial's rows\n    could be kept.\n"
                 "synthesis_batch_size : int, optional, default 65536\n    The most rows one "
                 "trial asks for; None or 0 sets no such limit.\n\n"
                 "Examples\n--------\n"
                 ">>> sampler = ConditionalSampler(synthesizer)\n"
                 ">>> df = sampler.synthesize(1000, explicit_marginals={\"y\": [(0, 0.5), (1, "
                 "0.5)]})\n")
            .def("__init__",
                 {"self", "synthesizer: PlexarSynthesizer", "min_sampled_ratio: float"_p = 0.001,
                  "synthesis_batch_size: Optional[int]"_p = 65536},
                 [](qn::Defining cls, py::handle self, py::handle synthesizer,
                    py::handle min_sampled_ratio,
                    std::optional<qn::Exact<py::int_>> synthesis_batch_size) {
                     // Converted before the base constructor runs, so an unusable value fails
                     // before the object has any state.
                     const double ratio = qn::wrapper::real(min_sampled_ratio, "min_sampled_ratio");
                     qn::getattr(qn::super(cls, self), k_dunder_init())("conditional");
                     // Has to precede any other use of the sampler: generation, training and the
                     // loss and value accessors all reach the synthesizer through self.
                     qn::wrapper::adopt(self, synthesizer);
                     qn::setattr(self, k_min_sampled_ratio_attr(), py::float_(ratio));
                     qn::setattr(self, k_synthesis_batch_size_attr(),
                                 qn::wrapper::or_none(synthesis_batch_size));
                 })
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) {
                     return qn::wrapper::text_form("ConditionalSampler", self);
                 })
            .def("learn",
                 {"self", "df_train: pd.DataFrame", "num_iterations: Optional[int]",
                  "callbacks: Optional[List[tf.keras.callbacks.Callback]]"_p = py::none(),
                  "verbose: int"_p = 1, "-> None"},
                 [](py::handle self, py::handle df_train,
                    std::optional<qn::Exact<py::int_>> num_iterations,
                    std::optional<qn::Exact<py::list>> callbacks, py::handle verbose) {
                     qn::wrapper::learn(self, df_train, qn::wrapper::or_none(num_iterations),
                                        qn::wrapper::or_none(callbacks), verbose);
                 },
                 qn::doc("Train the wrapped synthesizer (num_iterations None: until its "
                         "stopping rule ends it)."))
            .def("synthesize",
                 {"self", "num_rows: int", "produce_nans: bool"_p = true,
                  "progress_callback: Optional[Callable[[int], None]]"_p = py::none(),
                  "explicit_marginals: Optional[Dict[str, List[Tuple[RuleInputType, float]]]]"_p =
                      py::none(),
                  "expression_rules: Optional[List[Expression]]"_p = py::none(),
                  "generic_rules: Optional[List[GenericRule]]"_p = py::none(),
                  "max_trials: Optional[int]"_p = 20, "-> pd.DataFrame"},
                 [](py::handle self, qn::Exact<py::int_> num_rows, py::handle produce_nans,
                    py::handle callback, std::optional<qn::Exact<py::dict>> explicit_marginals,
                    std::optional<qn::Exact<py::list>> expression_rules,
                    std::optional<qn::Exact<py::list>> generic_rules,
                    std::optional<qn::Exact<py::int_>> max_trials) {
                     // Reported before the marginals are worked out, so the callback hears 0 even
                     // if that step fails.
                     report(callback, 0);
                     py::list joint_counts = joint_counts_of(
                         self, qn::wrapper::or_none(explicit_marginals), num_rows);
                     // Called as an attribute of self so that an overriding
                     // _synthesize_from_joint_counts takes effect here as well as in
                     // alter_distributions.
                     return qn::getattr(self, k_synthesize_from_joint_counts())(
                         joint_counts, "produce_nans"_a = produce_nans,
                         "expression_rules"_a = qn::wrapper::or_none(expression_rules),
                         "generic_rules"_a = qn::wrapper::or_none(generic_rules),
                         "progress_callback"_a = callback,
                         "max_trials"_a = qn::wrapper::or_none(max_trials));
                 },
                 qn::doc("num_rows rows (as the marginals' rounded counts) that follow "
                         "explicit_marginals and satisfy\nevery generic rule, after the "
                         "expression rules have derived their columns.\n\n"
                         "Parameters\n----------\n"
                         "num_rows : int\n"
                         "produce_nans : bool, default True\n"
                         "progress_callback : callable, optional\n    Called with the "
                         "percentage done, from 0 to 100.\n"
                         "explicit_marginals : dict, optional\n    Column name to a list of "
                         "(category or interval text, probability).\n"
                         "expression_rules : list of Expression, optional\n"
                         "generic_rules : list of GenericRule, optional\n"
                         "max_trials : int, optional, default 20\n    None sets no trial "
                         "limit.\n\n"
                         "Raises\n------\n"
                         "GenerationError\n    No generated row satisfies a combination that "
                         "asks for rows.\n"))
            .def("_synthesize_from_joint_counts",
                 {"self", "joint_counts: List[Tuple[GenericRule, int]]", "produce_nans: bool",
                  "expression_rules: Optional[List[Expression]]"_p = py::none(),
                  "generic_rules: Optional[List[GenericRule]]"_p = py::none(),
                  "progress_callback: Optional[Callable[[int], None]]"_p = py::none(),
                  "max_trials: Optional[int]"_p = 20, "-> pd.DataFrame"},
                 [](py::handle self, qn::Exact<py::list> joint_counts, py::handle produce_nans,
                    std::optional<qn::Exact<py::list>> expression_rules,
                    std::optional<qn::Exact<py::list>> generic_rules, py::handle callback,
                    std::optional<qn::Exact<py::int_>> max_trials) {
                     return synthesize_from_joint_counts(
                         self, joint_counts, produce_nans, qn::wrapper::or_none(expression_rules),
                         qn::wrapper::or_none(generic_rules), callback,
                         qn::wrapper::or_none(max_trials));
                 },
                 qn::doc("The rows of the joint counts, (rule, count) pairs, by trials of "
                         "generation and filtering,\nshuffled."))
            .def("_synthesize_and_filter",
                 {"self", "joint_counter", "joint_rules", "sampled_ratio", "max_n_prefetch",
                  "produce_nans", "expression_rules"_p = py::none(),
                  "generic_rules"_p = py::none()},
                 [](py::handle self, py::handle counter, py::handle rules,
                    py::handle sampled_ratio, py::handle max_n_prefetch, py::handle produce_nans,
                    py::handle expression_rules, py::handle generic_rules) {
                     return synthesize_and_filter(
                         self, counter, rules, qn::wrapper::real(sampled_ratio, "sampled_ratio"),
                         as_count(max_n_prefetch), produce_nans, expression_rules, generic_rules);
                 },
                 qn::doc("One trial: (accepted rows, joint_counter lowered in place, "
                         "joint_rules, new sampled ratio)."))
            .def("alter_distributions",
                 {"self", "df: pd.DataFrame", "num_rows: int", "produce_nans: bool"_p = true,
                  "explicit_marginals: Optional[Dict[str, List[Tuple[RuleInputType, float]]]]"_p =
                      py::none(),
                  "expression_rules: Optional[List[Expression]]"_p = py::none(),
                  "generic_rules: Optional[List[GenericRule]]"_p = py::none(),
                  "progress_callback: Optional[Callable[[int], None]]"_p = py::none(),
                  "max_trials: Optional[int]"_p = 20, "-> pd.DataFrame"},
                 &alter_distributions,
                 qn::doc("num_rows rows that follow explicit_marginals: real rows of df drawn "
                         "per combination, the\nshortfall generated. The result holds real "
                         "records; df is not changed.\n\n"
                         "With produce_nans false the reused rows' missing values are imputed."))
            .def("_get_values", {"self", "-> List[Value]"},
                 [](py::handle self) { return qn::wrapper::values(self); },
                 qn::doc("The synthesizer's Value layers."))
            .def("_get_losses", {"self", "data: Optional[Dict[str, tf.Tensor]]"_p = py::none(),
                              "-> Dict[str, tf.Tensor]"},
                 [](py::handle self, std::optional<qn::Exact<py::dict>> data) {
                     return qn::wrapper::losses(self, qn::wrapper::or_none(data));
                 },
                 qn::doc("The synthesizer's losses, computed on data when it is given."))
            .finish();
    // The second names are the very same functions.
    py::object ns = qn::getattr(Sampler, k_dunder_dict());
    // Bound once, when the class is created. A subclass that overrides learn or synthesize keeps
    // the base behaviour under fit and sample unless it assigns those names again.
    Sampler.attr("fit") = qn::get_item(ns, py::str("learn"));
    Sampler.attr("sample") = qn::get_item(ns, py::str("synthesize"));
}

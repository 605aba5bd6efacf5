// quillane.complex.sennabar: TwoTableSynthesizer, a parent table that learns how many children
// each parent has and a child table generated that many rows per generated parent.
#include <quillane/quillane.hpp>

#include <quillane/related.hpp>

#include <cmath>

namespace {
// Ties two tables together through one count column: learning adds each parent's number of
// children to the parent frame and takes the foreign key off the child frame, and synthesis does
// the reverse. The constructor checks the column names and makes one inner synthesizer per frame
// meta; index 0 is the parent and index 1 the child in the metas, keys, synthesizers and frames
// alike. Learning must come before synthesis, which looks for the count column in the parent
// synthesizer's meta. Synthesis runs the parent synthesizer once, then the child synthesizer once
// for each parent with a positive count, and draws the child keys last, over the whole child
// table.
QN_NAME(k_df_metas, "df_metas")
QN_NAME(k_sample, "sample")
QN_NAME(k_relation, "relation")
QN_NAME(k_synthesizers_attr, "_synthesizers")
QN_NAME(k_build_relation, "_build_relation")
QN_NAME(k_init_engine, "_init_engine")
QN_NAME(k_type_overrides, "type_overrides")
QN_NAME(k_df_meta, "df_meta")
QN_NAME(k_df_model_shallow, "_df_model_shallow")
QN_NAME(k_shallow_dtypes, "_shallow_dtypes")
QN_NAME(k_transformers, "transformers")
QN_NAME(k_df_model, "_df_model")
QN_NAME(k_value_counts, "value_counts")
QN_NAME(k_rename, "rename")
QN_NAME(k_iloc, "iloc")
QN_NAME(k_reset_index, "reset_index")

const char *const k_count_column = "fk_count";

// Child rows per distinct non-missing foreign-key value, indexed by that value.
py::object foreign_key_count(py::handle df, py::handle key) {
    // value_counts leaves missing keys out by default, so an orphan child counts for no parent:
    // keys [7, 7, 9, NaN] give 7 -> 2 and 9 -> 1. A plain string given to rename sets the name of
    // the series and leaves its index, which the join looks keys up in, as it is.
    return qn::getattr(qn::getattr(qn::get_item(df, key), k_value_counts())(), k_rename())(
        k_count_column);
}

// The parent frame, key column first, with every parent's child count looked up by its key.
py::object join_foreign_key_count(py::handle df, py::handle key, py::handle fk_count) {
    py::object keys = qn::get_item(df, key);
    // A parent without children is not in fk_count, so map yields NaN for it and turns the column
    // into floats. The NaN has to become 0 before the cast, since NaN has no int64 form: keys [7,
    // 8, 9] against 7 -> 2, 9 -> 1 go through [2.0, NaN, 1.0] to [2, 0, 1].
    py::object counts = qn::getattr(
        qn::getattr(qn::getattr(keys, k_map())(fk_count), k_fillna())(0), k_astype())("int64");
    py::list columns;
    columns.append(key);
    // The key is already in the list, so it is skipped here to keep it from being selected twice;
    // the other columns keep their order.
    for (py::handle c : py::iter(qn::getattr(df, k_columns()))) {
        if (!qn::compare(c, key, Py_EQ)) {
            columns.append(c);
        }
    }
    // The rows are renumbered from 0 while counts still bears the index of the input frame. The
    // counts are therefore written as a bare array, by row position; a pandas series would be
    // aligned by label and could land on other rows.
    py::object out = qn::getattr(qn::get_item(df, columns), k_reset_index())("drop"_a = true);
    qn::set_column(out, py::str(k_count_column), qn::getattr(counts, k_to_numpy())());
    return out;
}

// Makes the two frames that training uses out of the user's pair: the parent with its counts, the
// child without its foreign key. two_learn reaches it through the _build_relation attribute, so an
// override in a subclass takes effect.
py::tuple build_relation(py::handle self, py::handle df) {
    auto [parent, child] = qn::related::unpack_pair(df);
    py::object keys = qn::getattr(self, k_keys());
    py::object parent_key = qn::get_item(keys, py::int_(0));
    // The foreign key is looked up under the parent key, so the single entry of the relation has
    // to be filed under keys[0].
    py::object fk = qn::get_item(qn::getattr(self, k_relation()), parent_key);
    qn::require_exact(fk, &PyUnicode_Type, "key");
    qn::require_exact(parent_key, &PyUnicode_Type, "key");
    py::object counts = foreign_key_count(child, fk);
    py::object augmented = join_foreign_key_count(parent, parent_key, counts);
    // drop returns a new frame, so the caller's child frame keeps its foreign key. The child
    // engine never learns that column; two_synthesize fills it from the generated parents instead.
    py::object reduced = qn::getattr(child, k_drop())("columns"_a = fk);
    return py::make_tuple(augmented, reduced);
}

// Stores the settings, checks every name against the meta of its own table and only then makes the
// inner synthesizers, so a wrong column name is refused at construction and not at learning.
void two_init(py::handle self, py::tuple df_metas, py::tuple keys, py::object relation) {
    qn::setattr(self, k_df_metas(), df_metas);
    qn::setattr(self, k_keys(), keys);
    // Without a relation the foreign key is taken to bear the parent key's name: keys ("id", None)
    // give {"id": "id"}, and the checks below then look for "id" in both metas.
    if (relation.is_none()) {
        py::dict own;
        own[qn::get_item(keys, py::int_(0))] = qn::get_item(keys, py::int_(0));
        relation = own;
    }
    qn::setattr(self, k_relation(), relation);
    py::list items = qn::new_list(qn::getattr(relation, k_items())());
    // One link between the two tables is all that the class handles, so the relation must have
    // exactly one entry. The messages are those of Python's own unpacking.
    if (items.size() != 1) {
        qn::raise(PyExc_ValueError,
                  items.empty() ? "not enough values to unpack (expected 1, got 0)"
                                : "too many values to unpack (expected 1)");
    }
    // The entry is a (parent key, foreign key) pair, which puts each name at the index of the
    // table that must hold it.
    py::tuple names = py::reinterpret_borrow<py::tuple>(items[0]);
    // Walks the three tuples side by side and stops at the shortest, as zip does. With keys ("id",
    // "order") and relation {"id": "owner"}, step 0 looks for "id" in the parent meta, and step 1
    // looks for "owner" and "order" in the child meta.
    const py::ssize_t steps =
        std::min({qn::length(names), qn::length(keys), qn::length(df_metas)});
    for (py::ssize_t i = 0; i < steps; ++i) {
        py::object meta = qn::get_item(df_metas, py::int_(i));
        py::object name = qn::get_item(names, py::int_(i));
        py::object key = qn::get_item(keys, py::int_(i));
        if (!qn::contains(meta, name)) {
            qn::raise(PyExc_ValueError, qn::text(name) + " is not a valid column name.");
        }
        // None is let through because a child table may have no key column of its own.
        if (!key.is_none() && !qn::contains(meta, key)) {
            qn::raise(PyExc_ValueError, qn::text(key) + " is not a valid column name.");
        }
    }
    py::list synthesizers;
    // Appended in the order of the metas, which later code relies on when it takes index 0 for the
    // parent and index 1 for the child.
    for (py::handle meta : df_metas) {
        synthesizers.append(qn::related::inner_synthesizer(meta));
    }
    qn::setattr(self, k_synthesizers_attr(), synthesizers);
}

// The child keys are drawn apart from the engine, one per generated child; a key column that the
// engine learns would only fail at the first generation, after all the training.
void require_drawn_child_key(py::handle self, py::handle child_synth) {
    py::object child_key = qn::get_item(qn::getattr(self, k_keys()), py::int_(1));
    // The shallow model is where two_synthesize later looks the key up to sample it, so being in
    // there is the whole condition. A child key of None needs no drawing and passes at once.
    if (child_key.is_none() ||
        qn::contains(qn::getattr(child_synth, k_df_model_shallow()), child_key)) {
        return;
    }
    // Reached only when the key is missing from the shallow model; the full model is read just to
    // name the kind of model in the message.
    py::object model = qn::get_item(qn::getattr(child_synth, k_df_model()), child_key);
    qn::raise(PyExc_ValueError,
              "The child key column " + qn::text(py::repr(child_key)) + " would be learnt by "
              "the engine (" + qn::type_name(model) + "), so no keys can be drawn for it; "
              "expected distinct, evenly stepped integers with none missing, or text with "
              "mostly distinct values.");
}

// Builds the frames once and uses the same two for the engines and for the training, so the models
// and the data they are trained on have the same columns.
void two_learn(py::handle self, py::handle df_train, py::object num_iterations,
               py::object callbacks, py::object verbose) {
    py::object frames = qn::getattr(self, k_build_relation())(df_train);
    py::object synthesizers = qn::getattr(self, k_synthesizers_attr());
    py::handle extract = qn::imports().kit.MetaExtractor().attr("extract");
    // Both tables' models are rebuilt before either is trained, so a table that cannot be
    // generated is refused before any training.
    for (int i = 0; i < 2; ++i) {
        py::object synthesizer = qn::get_item(synthesizers, py::int_(i));
        // The meta is extracted anew from the built frame and not taken from df_metas, because the
        // parent has gained fk_count and the child has lost its foreign key since those were made.
        // The synthesizer's own type_overrides are handed back so that the rebuild keeps them.
        qn::getattr(synthesizer, k_init_engine())(
            extract(qn::get_item(frames, py::int_(i))),
            "type_overrides"_a = qn::getattr(synthesizer, k_type_overrides()));
    }
    // Has to stand between the two loops: it reads the models that the first loop builds, and it
    // must refuse before the second one spends time on training.
    require_drawn_child_key(self, qn::get_item(synthesizers, py::int_(1)));
    for (int i = 0; i < 2; ++i) {
        qn::related::learn_inner(qn::get_item(synthesizers, py::int_(i)),
                                 qn::get_item(frames, py::int_(i)), num_iterations, callbacks,
                                 verbose);
    }
}

// A generated count as the int the child synthesizer takes; a missing count is no child.
long long count_of(py::handle count) {
    // NaN and the infinities have no integer form, and PyNumber_Long would raise on them.
    if (PyFloat_Check(count.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(count.ptr()))) {
        return 0;
    }
    // Conversion truncates toward zero, so 2.7 gives 2 and -0.4 gives 0. A negative result is
    // passed on as it is; the caller skips it.
    return qn::steal(PyNumber_Long(count.ptr())).cast<long long>();
}

// Generates the parents first, because their keys and counts decide how often the child
// synthesizer runs and what its rows refer to. The parents come back without the count column, the
// children with the foreign key added.
py::tuple two_synthesize(py::handle self, py::handle num_rows, py::handle produce_nans) {
    py::object synthesizers = qn::getattr(self, k_synthesizers_attr());
    py::object parent_synth = qn::get_item(synthesizers, py::int_(0));
    py::object child_synth = qn::get_item(synthesizers, py::int_(1));
    // The count column enters the parent's meta through the frame that learning builds. Without it
    // no generated parent would have a number of children, so the call stops here before anything
    // is sampled.
    if (!qn::contains(qn::getattr(parent_synth, k_df_meta()), py::str(k_count_column))) {
        qn::raise(PyExc_ValueError,
                  "The synthesizer has not learnt yet: learn() must run before synthesize().");
    }
    py::object keys = qn::getattr(self, k_keys());
    py::object parent_key = qn::get_item(keys, py::int_(0));
    py::object fk = qn::get_item(qn::getattr(self, k_relation()), parent_key);
    py::object parents = qn::related::synthesize_inner(parent_synth, num_rows, produce_nans);
    // Distinct new text keys: no synthetic parent carries a real identifier, and the children
    // of two parents never share a key.
    qn::related::renew_text_keys(parents, parent_key,
                                 qn::get_item(qn::getattr(parent_synth, k_df_meta()), parent_key));
    // Read after the text keys were renewed; reading them earlier would give the children keys
    // that no returned parent has.
    py::list key_values = qn::getattr(qn::get_item(parents, parent_key), k_tolist())();
    // pop takes the column out of the parent frame as it reads it, so the returned parents do not
    // show it. Keys and counts are both in row order, which lets the loop pair them by index.
    py::list counts = qn::getattr(
        qn::getattr(parents, k_pop())(py::str(k_count_column)), k_tolist())();
    py::list parts;
    for (size_t i = 0; i < key_values.size() && i < counts.size(); ++i) {
        const long long count = count_of(counts[i]);
        // A parent without children stays in the parent frame but adds no part. Keys [A, B, C]
        // with counts [2, 0, 1] give three child rows with the foreign keys A, A, C.
        if (count <= 0) {
            continue;
        }
        // One run of the child synthesizer per parent, so the time grows with the number of
        // parents that have children. Only the row count is passed in: the values of the parent
        // have no influence on those of its children.
        py::object children =
            qn::related::synthesize_inner(child_synth, py::int_(count), produce_nans);
        // One key for the whole part, so every row in it refers to the same parent.
        qn::set_column(children, fk, key_values[i]);
        parts.append(children);
    }
    py::object child_key = qn::get_item(keys, py::int_(1));
    py::object table;
    // pandas refuses to concatenate an empty list. An empty frame is built instead with the
    // foreign key as its last column, where the loop also adds it, so callers find their columns
    // even when there are no children.
    if (parts.empty()) {
        py::list columns = qn::new_list(qn::getattr(qn::getattr(child_synth, k_df_meta()),
                                                    k_columns()));
        columns.append(fk);
        table = qn::imports().pandas.DataFrame()("columns"_a = columns);
        return py::make_tuple(parents, table);
    }
    // Each part numbers its rows on its own; ignore_index gives the joined table one running index
    // in place of repeated labels.
    table = qn::imports().pandas.module().attr("concat")(parts, "ignore_index"_a = true);
    // The child key is drawn once for the joined table and not per parent, so that a single sample
    // covers all rows and replaces whatever the separate runs left in that column.
    if (!child_key.is_none()) {
        // This lookup relies on require_drawn_child_key, which let learning go on only with the
        // key in this shallow model.
        py::object model = qn::get_item(qn::getattr(child_synth, k_df_model_shallow()), child_key);
        py::object sample = qn::getattr(model, k_sample())(qn::length(table));
        // Keys held as text of numbers come back as text of that form, as the child
        // synthesizer gives its other independent columns.
        py::object casts = py::getattr(child_synth, k_shallow_dtypes(), py::none());
        // A child synthesizer without _shallow_dtypes, or with None there, yields an empty list
        // and the sample stays as drawn. Otherwise only the cast that bears the key's name is
        // undone.
        for (py::handle cast : casts.is_none() ? py::list()
                                               : py::list(qn::getattr(casts, k_transformers()))) {
            if (qn::compare(qn::getattr(cast, k_name()), child_key, Py_EQ)) {
                sample = qn::getattr(cast, k_inverse_transform())(sample);
            }
        }
        py::object all = qn::steal(PySlice_New(nullptr, nullptr, nullptr));
        // The equivalent of sample.iloc[:, 0]: the first column is taken by position, whatever its
        // name, and is written as a bare array so that no index alignment takes place.
        py::object values = qn::get_item(qn::getattr(sample, k_iloc()), py::make_tuple(all, 0));
        qn::set_column(table, child_key, qn::getattr(values, k_to_numpy())());
        // A text key drawn from its model would repeat real identifiers.
        qn::related::renew_text_keys(
            table, child_key, qn::get_item(qn::getattr(child_synth, k_df_meta()), child_key));
    }
    return py::make_tuple(parents, table);
}
} // namespace

// Sets up the class and two helper functions. The class derives from the kit's Synthesizer, so
// isinstance checks against that base hold for it.
PYBIND11_MODULE(sennabar, m) {
    m.doc() = "The two-table synthesizer that learns the number of children of every parent.";
    py::handle Synthesizer = qn::imports().kit.Synthesizer();
    m.attr("Synthesizer") = Synthesizer;
    m.attr("DataFrameMeta") = qn::imports().kit.DataFrameMeta();
    m.attr("MetaExtractor") = qn::imports().kit.MetaExtractor();
    m.attr("PlexarSynthesizer") = qn::imports().kit.PlexarSynthesizer();

    qn::ClassBuilder two(m, "TwoTableSynthesizer", py::make_tuple(Synthesizer));
    two.doc("Synthesizer of a parent table and a child table linked by one key.\n\n"
             "The parent table is learnt with the number of children of every parent "
             "(\"fk_count\"), the\nchild table without its foreign key. Generation makes "
             "the parents, then as many children\nfor each parent as its generated count, "
             "each carrying the parent's key.\n\n"
             "Parameters\n----------\n"
             "df_metas : tuple\n    (parent meta, child meta), both extracted.\n"
             "keys : tuple\n    (parent key column, child key column or None).\n"
             "relation : dict, optional\n    {parent key column: foreign-key column}; by "
             "default the foreign key\n    bears the parent key's name.\n")
        .def("__init__", {"self", "df_metas: Tuple[DataFrameMeta, DataFrameMeta]",
                          "keys: Tuple[str, Optional[str]]",
                          "relation: Optional[Dict[str, str]]"_p = py::none()},
             [](py::handle self, qn::Exact<py::tuple> df_metas, qn::Exact<py::tuple> keys,
                std::optional<qn::Exact<py::dict>> relation) {
                 // An omitted relation and an explicit None both arrive as an empty optional and
                 // are passed on as None, for which two_init builds the default.
                 two_init(self, df_metas, keys,
                          relation ? py::object(*relation) : py::object(py::none()));
             })
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 // Shows the stored attributes, so a relation that was left out appears here as
                 // the default dictionary and not as None.
                 return py::str("TwoTableSynthesizer(df_metas=") +
                        py::repr(qn::getattr(self, k_df_metas())) + py::str(", keys=") +
                        py::repr(qn::getattr(self, k_keys())) + py::str(", relation=") +
                        py::repr(qn::getattr(self, k_relation())) + py::str(")");
             });
    qn::related::def_pair_learn(
        two, two_learn,
        "Learn the parent table with its child counts and the child table without its foreign "
        "key.\n\n"
        "Parameters\n----------\n"
        "df_train : tuple\n    (parent frame, child frame).\n"
        "num_iterations : int, optional\n"
        "callbacks : list, optional\n"
        "verbose : int, default 1\n\n"
        "Raises\n------\n"
        "ValueError\n    Before any training, when the child key column would be learnt by "
        "the engine, so that\n    no child keys could be drawn.\n")
        .def("synthesize",
             {"self", "num_rows: int", "produce_nans: bool"_p = true,
              "progress_callback: Optional[Callable[[int], None]]"_p = py::none(),
              "-> Tuple[pd.DataFrame, pd.DataFrame]"},
             [](py::handle self, qn::Exact<py::int_> num_rows, py::object produce_nans,
                py::object) { return two_synthesize(self, num_rows, produce_nans); },
             qn::doc("Generate (parent frame, child frame) for num_rows parents.\n\n"
                     "Text keys are new distinct values in the real keys' form (length, "
                     "character\nclasses, common prefix), never a real key; a form "
                     "too small for the rows\ngrows by characters until it holds "
                     "them.\n\n"
                     "Parameters\n----------\n"
                     "num_rows : int\n    The number of parent rows.\n"
                     "produce_nans : bool, default True\n"
                     "progress_callback : callable, optional\n    Accepted; not called.\n"))
        .def("_build_relation", {"self", "df: Tuple[pd.DataFrame, pd.DataFrame]",
                                 "-> Tuple[pd.DataFrame, pd.DataFrame]"},
             [](py::handle self, qn::Exact<py::tuple> df) { return build_relation(self, df); },
             qn::doc("(parent frame with \"fk_count\", child frame without its foreign "
                     "key)."));
    py::object Two = qn::related::def_no_export(two).finish();
    // The entries are read from the class's own dictionary, so fit and sample are the very same
    // function objects as learn and synthesize. A subclass that overrides only learn therefore
    // still gets this learn under the name fit.
    py::object ns = qn::getattr(Two, k_dunder_dict());
    Two.attr("fit") = qn::get_item(ns, py::str("learn"));
    Two.attr("sample") = qn::get_item(ns, py::str("synthesize"));

    // Exposes the counting step on its own. build_relation calls the C++ function directly, so
    // replacing this module attribute does not change learning.
    qn::def_function(m, "_get_foreign_key_count", {"df: pd.DataFrame", "key: str", "-> pd.Series"},
                     [](py::handle df, qn::Exact<py::str> key) {
                         return foreign_key_count(df, key);
                     },
                     qn::doc("The number of child rows per foreign-key value, named "
                             "\"fk_count\"."));
    qn::def_function(m, "_join_foreign_key_count", {"df: pd.DataFrame", "key: str",
                                                    "fk_count: pd.Series", "-> pd.DataFrame"},
                     [](py::handle df, qn::Exact<py::str> key, py::handle fk_count) {
                         return join_foreign_key_count(df, key, fk_count);
                     },
                     qn::doc("The parent frame, key column first, with its \"fk_count\" "
                             "column."));
}

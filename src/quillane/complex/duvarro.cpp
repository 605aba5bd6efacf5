// quillane.complex.duvarro: TwoTableDeepSynthesizer, a parent and a child table linked through
// the cluster codes of the parent's latent space.
#include <quillane/quillane.hpp>

#include <quillane/related.hpp>

#include <vector>

namespace {
// Links a child table to its parent by cluster instead of by raw key: a child's foreign key is
// learnt as the code of the parent row it points to, and two inner synthesizers model the two
// tables. deep_learn trains the parent, clusters its latent means, keeps the scales and codebook
// on self, then trains the child on codes. deep_synthesize codes generated parents with that same
// pair, and child_batch turns generated codes back into keys of parents in the same cluster.
// Construction, learning and synthesis must run in that order, since each reads attributes stored
// by the one before.
QN_NAME(k_codes_attr, "_codes")
QN_NAME(k_primary_key_attr, "_primary_key")
QN_NAME(k_foreign_keys_attr, "_foreign_keys")
QN_NAME(k_synthesizer_a, "_synthesizer_a")
QN_NAME(k_synthesizer_b, "_synthesizer_b")
QN_NAME(k_book_attr, "_book")
QN_NAME(k_whiten_scales_attr, "_whiten_scales")
QN_NAME(k_df_meta, "df_meta")
QN_NAME(k_df_metas, "df_metas")
QN_NAME(k_iloc, "iloc")
QN_NAME(k_reset_index, "reset_index")
QN_NAME(k_warning, "warning")

constexpr py::ssize_t k_num_codes = 50;

using qn::related::Floats;

// Checks the keys against the metas, then builds one inner synthesizer per table, the child's from
// a meta whose foreign keys have become code columns. foreign_keys is walked twice here and again
// in deep_learn and child_batch, so it must be a collection that can be iterated repeatedly; a
// one-shot iterator would be empty on the second pass.
void deep_init(py::handle self, py::handle df_metas, py::str primary_key, py::object foreign_keys,
               py::object type_overrides, py::object config) {
    // Recorded on the instance for information: the code metas and the codebook size below are
    // taken from the constant, so changing the attribute does not change either.
    qn::setattr(self, k_codes_attr(), py::int_(k_num_codes));
    if (config.is_none()) {
        config = qn::imports().kit.PlexarConfig()();
    }
    // None and an empty value both become a fresh list, and the same object is then given to both
    // inner synthesizers.
    if (!qn::truthy(type_overrides)) {
        type_overrides = py::list();
    }
    auto [meta_a, meta_b] = qn::related::unpack_pair(df_metas);
    py::object columns = qn::getattr(meta_a, k_columns());
    // Behaves like a Python assert: it runs only while the debug flag is true, and raises without
    // a message.
    if (qn::truthy(qn::imports().std.debug()) && columns.is_none()) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    if (!qn::contains(columns, primary_key)) {
        qn::raise(PyExc_ValueError, qn::text(primary_key) + " is not a valid primary_key");
    }
    qn::setattr(self, k_primary_key_attr(), primary_key);
    // Every foreign key is checked before a synthesizer is built or meta_b is changed, so an
    // unknown name fails early.
    for (py::handle fk : py::iter(foreign_keys)) {
        if (!qn::contains(meta_b, fk)) {
            qn::raise(PyExc_ValueError, qn::text(fk) + " is not a valid foreign_key");
        }
    }
    qn::setattr(self, k_foreign_keys_attr(), foreign_keys);
    qn::setattr(self, k_synthesizer_a(),
                qn::related::inner_synthesizer(meta_a, type_overrides, config));
    // Has to precede the construction of the child's synthesizer, which would otherwise model the
    // raw key columns. Each code column is declared with the full 50 codes, even though deep_learn
    // may find fewer centres in a small parent table.
    for (py::handle fk : py::iter(foreign_keys)) {
        meta_b[fk] = qn::related::code_meta(fk, k_num_codes);
    }
    qn::setattr(self, k_synthesizer_b(),
                qn::related::inner_synthesizer(meta_b, type_overrides, config));
}

// The parent has to be trained first: the child's training frame needs cluster codes, and those
// come from the latent means of the trained parent synthesizer.
void deep_learn(py::handle self, py::handle df_train, py::object num_iterations,
                py::object callbacks, py::object verbose) {
    auto [df_a, df_b] = qn::related::unpack_pair(df_train);
    py::object a = qn::getattr(self, k_synthesizer_a());
    py::object b = qn::getattr(self, k_synthesizer_b());
    qn::related::learn_inner(a, df_a, num_iterations, callbacks, verbose);
    Floats features = qn::related::latent_means(a, df_a);
    // The scales of the training parents stay with the codebook: generated parents are coded
    // in the same units.
    Floats scales = qn::related::whiten_scales(features);
    Floats w = qn::related::whitened(features, scales);
    // k-means cannot find more centres than there are parents.
    const py::ssize_t k = std::min<py::ssize_t>(k_num_codes, w.shape(0));
    // The codebook is fitted on the whitened features, so later lookups must whiten with the same
    // scales. With 30 parents k is 30; with 2000 it is the full 50.
    py::object book = qn::related::codebook(w, k);
    py::object codes = qn::related::nearest_codes(w, book);
    // Pairs the parents' key column with their codes, giving a lookup from key to code. Both sides
    // come from df_a, which is what keeps a key beside the code of its own row.
    py::dict map = qn::related::key_codes(
        qn::get_item(df_a, qn::getattr(self, k_primary_key_attr())), codes);
    // The codes are written into a copy, so the caller's child frame keeps its real keys.
    py::object child = qn::getattr(df_b, k_copy())();
    for (py::handle fk : py::iter(qn::getattr(self, k_foreign_keys_attr()))) {
        // With parents p1 and p2 coded 4 and 17, a child column p2, p1, p2 becomes 17, 4, 17. A
        // key that is not in the map becomes NaN, as pandas does when mapping through a dict.
        qn::set_column(child, fk, qn::getattr(qn::get_item(child, fk), k_map())(map));
    }
    qn::setattr(self, k_whiten_scales_attr(), scales);
    // deep_synthesize takes the presence of this attribute as the sign that learning took place,
    // so it is set only after clustering and key mapping have succeeded.
    qn::setattr(self, k_book_attr(), book);
    qn::related::learn_inner(b, child, num_iterations, callbacks, verbose);
}

// One child batch with every foreign key mapped to a synthetic parent's key; rows with a code
// that no synthetic parent has are dropped.
py::object child_batch(py::handle self, py::handle num_rows, py::handle produce_nans,
                       py::handle catmap, py::handle key_dtype) {
    // The foreign-key columns of this frame hold codes, not keys. Rows are only ever removed from
    // it below, so the result can be shorter than the generated frame, or empty.
    py::object df = qn::related::synthesize_inner(qn::getattr(self, k_synthesizer_b()), num_rows,
                                                  produce_nans);
    const size_t n = static_cast<size_t>(qn::length(df));
    // One flag per generated row, shared by all foreign keys: a row survives only if each of its
    // codes found a parent.
    std::vector<char> keep(n, 1);
    // Keys are picked for every column first and written later, because a later foreign key can
    // still drop a row that an earlier one accepted.
    std::vector<std::pair<py::object, py::list>> picked;
    for (py::handle fk : py::iter(qn::getattr(self, k_foreign_keys_attr()))) {
        py::list keys = qn::related::pick_keys(
            qn::getattr(qn::get_item(df, fk), k_tolist())(), catmap, false);
        // The loops below index keys by row number up to n, so a list of another length would pair
        // keys with the wrong rows or run past its end.
        if (keys.size() != n) {
            qn::raise(PyExc_ValueError, "A generated key column does not match its frame.");
        }
        for (size_t i = 0; i < n; ++i) {
            if (keys[i].is_none()) {
                keep[i] = 0;
            }
        }
        picked.emplace_back(py::reinterpret_borrow<py::object>(fk), keys);
    }
    // Sized to the exact number of surviving flags, so the fill loop below writes each slot once.
    // Flags 1, 0, 1, 1 give the positions 0, 2, 3.
    py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(
        std::count(keep.begin(), keep.end(), 1)));
    std::int64_t *at = rows.mutable_data();
    for (size_t i = 0; i < n; ++i) {
        if (keep[i]) {
            *at++ = static_cast<std::int64_t>(i);
        }
    }
    // Selects by position and renumbers from 0; the old labels are dropped instead of becoming a
    // column.
    py::object out = qn::getattr(qn::get_item(qn::getattr(df, k_iloc()), rows), k_reset_index())(
        "drop"_a = true);
    for (auto &[fk, keys] : picked) {
        py::list kept;
        // Walks the same flags in the same order as the position array did, so the n-th kept key
        // belongs to the n-th row of out.
        for (size_t i = 0; i < n; ++i) {
            if (keep[i]) {
                kept.append(keys[i]);
            }
        }
        // The Series carries out's own index because pandas aligns by label on assignment; other
        // labels would leave missing keys.
        qn::set_column(out, fk,
                       qn::imports().pandas.Series()(kept, "index"_a = qn::getattr(out, k_index()),
                                                     "dtype"_a = key_dtype));
    }
    return out;
}

// Generates the parents once, then draws child batches against that fixed set of parents until
// enough rows have one. Parents are returned in full even when the child frame ends up short.
py::tuple deep_synthesize(py::handle self, py::handle num_rows, py::handle produce_nans,
                          long long max_retries) {
    if (!py::hasattr(self, k_book_attr().s)) {
        qn::raise(PyExc_ValueError,
                  "The synthesizer has not learnt yet: learn() must run before synthesize().");
    }
    auto [rows_a, rows_b] = qn::related::unpack_pair(num_rows);
    py::object a = qn::getattr(self, k_synthesizer_a());
    py::object parents = qn::related::synthesize_inner(a, rows_a, produce_nans);
    // Uses the scales kept from training. Scales computed from the generated parents would put
    // them in other units than the codebook's centres, and the nearest centre could change.
    Floats w = qn::related::whitened(qn::related::latent_means(a, parents),
                                     qn::getattr(self, k_whiten_scales_attr()));
    py::object codes = qn::related::nearest_codes(w, qn::getattr(self, k_book_attr()));
    py::object key = qn::getattr(self, k_primary_key_attr());
    // After the encoding, which sees the parents as generated: distinct new text keys, so that
    // no synthetic parent carries a real identifier and every child has one parent.
    qn::related::renew_text_keys(parents, key, qn::get_item(qn::getattr(a, k_df_meta()), key));
    // Read only after the text keys were renewed, so that the map, and through it the children,
    // refer to the keys the returned parents really have.
    py::object keys = qn::get_item(parents, key);
    // Inverse of the training map: from a code to the generated parents that carry it. All batches
    // share it.
    py::dict catmap = qn::related::catmap_of(codes, keys);
    // Kept rows take the parents' key dtype, also in a batch that keeps no row.
    py::object key_dtype = qn::getattr(keys, k_dtype());

    py::handle concat = qn::imports().pandas.module().attr("concat");
    py::object children = child_batch(self, rows_b, produce_nans, catmap, key_dtype);
    long long attempts = 0;
    while (true) {
        py::object more = child_batch(self, rows_b, produce_nans, catmap, key_dtype);
        children = concat(py::make_tuple(children, more), "ignore_index"_a = true);
        if (qn::compare(py::int_(qn::length(children)), rows_b, Py_GE)) {
            // Batches rarely add up to the exact number, so the surplus is cut off. With 100 rows
            // wanted and 90 collected, a batch that keeps 45 gives 135, and the slice returns the
            // first 100.
            py::object head = qn::steal(PySlice_New(nullptr, rows_b.ptr(), nullptr));
            children = qn::get_item(qn::getattr(children, k_iloc()), head);
            break;
        }
        if (++attempts > max_retries) {
            break;
        }
    }
    children = qn::getattr(children, k_reset_index())("drop"_a = true);
    const py::ssize_t made = qn::length(children);
    // A shortfall is not an error: the caller gets the shorter frame, and the counts go to both
    // the log and Python's warnings, where a caller can filter them or turn them into an
    // exception.
    if (qn::compare(py::int_(made), rows_b, Py_LT)) {
        const std::string message =
            "Generated " + std::to_string(made) + " of the " + qn::text(rows_b) +
            " child rows asked for: too few generated codes have a synthetic parent.";
        qn::getattr(qn::imports().std.getLogger()("quillane.complex.duvarro"), k_warning())(
            message);
        qn::imports().std.warn()(message, py::handle(PyExc_RuntimeWarning), "stacklevel"_a = 2);
    }
    return py::make_tuple(parents, children);
}
} // namespace

PYBIND11_MODULE(duvarro, m) {
    m.doc() = "The two-table synthesizer that links tables through the parent's latent clusters.";
    py::handle Synthesizer = qn::imports().kit.Synthesizer();
    m.attr("Synthesizer") = Synthesizer;
    m.attr("PlexarSynthesizer") = qn::imports().kit.PlexarSynthesizer();
    m.attr("logger") = qn::imports().std.getLogger()("quillane.complex.duvarro");

    qn::ClassBuilder deep(m, "TwoTableDeepSynthesizer", py::make_tuple(Synthesizer));
    deep.doc("Synthesizer of a parent table and a child table that refers to it.\n\n"
             "The parent rows are clustered in the latent space of the parent's synthesizer; "
             "the child's\nforeign keys are learnt as the codes of their parents' clusters. "
             "Generated codes become\nkeys of generated parents of the same cluster; child rows "
             "whose code no generated parent has\nare dropped and made up by further batches.\n\n"
             "Parameters\n----------\n"
             "df_metas : tuple\n    (parent meta, child meta); the child meta's foreign-key "
             "columns are replaced by code metas.\n"
             "primary_key : str\n    The parent's key column.\n"
             "foreign_keys : sequence of str\n    The child's columns that hold parent keys.\n"
             "type_overrides : list of Model, optional\n"
             "config : PlexarConfig, optional\n    The settings shared by both tables.\n")
        .def("__init__",
             {"self", "df_metas: Tuple[DataFrameMeta, DataFrameMeta]", "primary_key: str",
              "foreign_keys: Sequence[str]",
              "type_overrides: Optional[Sequence[Model]]"_p = py::none(),
              "config: Optional[PlexarConfig]"_p = py::none()},
             [](py::handle self, qn::Exact<py::tuple> df_metas, qn::Exact<py::str> primary_key,
                py::object foreign_keys, py::object type_overrides, py::object config) {
                 deep_init(self, df_metas, primary_key, foreign_keys, type_overrides, config);
             })
        .def_property(
            "df_metas",
            [](py::handle self) {
                // Built on each access from the inner synthesizers, so there is no second copy to
                // keep in step. It has no setter, and the repr below reads it too.
                return py::make_tuple(
                    qn::getattr(qn::getattr(self, k_synthesizer_a()), k_df_meta()),
                    qn::getattr(qn::getattr(self, k_synthesizer_b()), k_df_meta()));
            },
            nullptr, "The metas of the two inner synthesizers: (parent meta, child meta).");
    qn::related::def_pair_learn(
        deep, deep_learn,
        "Learn the parent table, cluster it, then learn the child table on its parents' "
        "codes.\n\n"
        "Parameters\n----------\n"
        "df_train : tuple\n    (parent frame, child frame).\n"
        "num_iterations : int, optional\n"
        "callbacks : list, optional\n    Passed to both inner synthesizers.\n"
        "verbose : int, default 1\n    Passed to both inner synthesizers.\n")
        .def("synthesize",
             {"self", "num_rows: Tuple[int, int]", "produce_nans: bool"_p = true,
              "max_retries: int"_p = 10, "-> Tuple[pd.DataFrame, pd.DataFrame]"},
             [](py::handle self, qn::Exact<py::tuple> num_rows, py::object produce_nans,
                qn::Exact<py::int_> max_retries) {
                 // The cast is evaluated before the call, so an int too large for long long fails
                 // before any row is generated.
                 return deep_synthesize(self, num_rows, produce_nans,
                                        max_retries.cast<long long>());
             },
             qn::doc("Generate (parent frame, child frame).\n\n"
                     "Text keys are new distinct values in the real keys' form (length, "
                     "character\nclasses, common prefix), never a real key; a form "
                     "too small for the rows\ngrows by characters until it holds "
                     "them.\n\n"
                     "Parameters\n----------\n"
                     "num_rows : tuple\n    (parent rows, child rows).\n"
                     "produce_nans : bool, default True\n"
                     "max_retries : int, default 10\n    Further child batches to make up for "
                     "dropped rows; a shorter\n    child frame is returned with a "
                     "RuntimeWarning.\n"))
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 return py::str("TwoTableDeepSynthesizer(df_metas=") +
                        py::repr(qn::getattr(self, k_df_metas())) + py::str(", primary_key=") +
                        py::repr(qn::getattr(self, k_primary_key_attr())) +
                        py::str(", foreign_keys=") +
                        py::repr(qn::getattr(self, k_foreign_keys_attr())) + py::str(")");
             });
    qn::related::def_no_export(deep).finish();
}

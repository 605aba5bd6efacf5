// quillane.privacy.sanitizer: Sanitizer, which generates synthetic rows none of which reproduces an
// original row after binning, and its matching rule find_unique.
#include <quillane/privacy.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {
// Generates synthetic rows and drops those that match an original row. The constructor computes
// the bin widths once; synthesize generates rows, filters them through unique_rows and
// find_unique, and tops up until it holds enough. find_unique bins both frames, turns each
// compared column into integer codes shared by the two, and has mark_new compare row keys built
// from those codes for one column combination at a time. In the code and key vectors the synthetic
// rows come first, from 0 to n_s - 1, and the original rows follow.
QN_NAME(k_synthesizer, "synthesizer")
QN_NAME(k_df_orig, "df_orig")
QN_NAME(k_distance_step, "distance_step")
QN_NAME(k_float_decimal, "float_decimal")
QN_NAME(k_oversynthesis_ratio, "oversynthesis_ratio")
QN_NAME(k_max_synthesis_attempts, "max_synthesis_attempts")
QN_NAME(k_distances, "distances")
QN_NAME(k_df_meta, "df_meta")
QN_NAME(k_df_model_attr, "_df_model")
QN_NAME(k_synthesize, "synthesize")
QN_NAME(k_find_unique, "find_unique")
QN_NAME(k_warning, "warning")
QN_NAME(k_debug, "debug")
QN_NAME(k_sample, "sample")
QN_NAME(k_reset_index, "reset_index")

using i64_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

PyObject *g_logger = nullptr; // the module's logger, made at import and kept

// Codes of one binned column over the synthetic rows followed by the original ones; equal
// values share a code and a missing value has none (-1).
struct Codes {
    std::vector<std::int64_t> codes;
    // Exclusive upper bound of the codes, which row_keys is given along with them.
    std::int64_t card = 0;
};

// Only numpy's own int64 passes. A binned column with missing cells has object dtype and fails
// here, so the fast path never has to deal with a missing value.
bool plain_int64(py::handle sr) {
    py::object dtype = qn::getattr(sr, k_dtype());
    return qn::compare(dtype, qn::imports().numpy.dtype()("int64"), Py_EQ);
}

// Bins held as int64 on both sides, factorised here: offsets from the smallest bin, renumbered.
// False, leaving out unset, when the values span all of int64 (no offset is free to mark a row
// without key).
bool factorize_bins(const std::int64_t *a, std::size_t na, const std::int64_t *b, std::size_t nb,
                    Codes &out) {
    // Two empty frames need no codes: out keeps its empty vector and a card of 0, and value(0)
    // below is never read.
    const std::size_t n = na + nb;
    if (n == 0) {
        return true;
    }
    auto value = [&](std::size_t i) { return i < na ? a[i] : b[i - na]; };
    std::int64_t lo = value(0);
    for (std::size_t i = 1; i < n; ++i) {
        lo = std::min(lo, value(i));
    }
    std::vector<std::uint64_t> ids(n);
    std::uint64_t span = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The subtraction is done unsigned because the signed difference of two int64 values can
        // overflow. With a smallest bin of -5, the bin 3 gets the offset 8.
        ids[i] = static_cast<std::uint64_t>(value(i)) - static_cast<std::uint64_t>(lo);
        span = std::max(span, ids[i]);
    }
    // Past this test span + 1 stays below k_no_key, so neither an offset nor the bound handed to
    // densify can be taken for the marker.
    if (span >= qn::privacy::k_no_key - 1) {
        return false;
    }
    out.card = static_cast<std::int64_t>(qn::privacy::densify(ids, span + 1));
    out.codes.assign(ids.begin(), ids.end());
    return true;
}

// Codes one column over both frames at once, since codes made separately could not be compared.
// The numbering may differ between the two paths below; that does no harm, as only equality within
// one column counts.
Codes joint_codes(py::handle synth, py::handle orig, std::size_t n_s, std::size_t n_o) {
    Codes out;
    if (plain_int64(synth) && plain_int64(orig)) {
        i64_array a = qn::getattr(synth, k_to_numpy())();
        i64_array b = qn::getattr(orig, k_to_numpy())();
        // The sizes are checked before the raw pointers are used, because factorize_bins reads
        // exactly n_s and n_o values from them.
        if (static_cast<std::size_t>(a.size()) != n_s || static_cast<std::size_t>(b.size()) != n_o) {
            qn::raise(PyExc_ValueError, "A binned column does not have one value per row.");
        }
        const std::int64_t *pa = a.data();
        const std::int64_t *pb = b.data();
        bool done = false;
        {
            // The arrays a and b outlive this block and keep the memory behind pa and pb alive
            // while other Python threads may run.
            py::gil_scoped_release nogil; // pa, pb and out only
            done = factorize_bins(pa, n_s, pb, n_o, out);
        }
        if (done) {
            return out;
        }
    }
    py::list parts;
    parts.append(synth);
    parts.append(orig);
    // The synthetic part goes first, which gives the row order the rest of the code relies on.
    // Columns reach this point when either side is not plain int64 or when factorize_bins has
    // refused their range.
    py::object both = qn::imports().pandas.concat()(parts, "ignore_index"_a = true);
    py::tuple f = qn::imports().pandas.factorize()(both);
    i64_array codes = py::reinterpret_borrow<py::object>(f[0]);
    if (static_cast<std::size_t>(codes.size()) != n_s + n_o) {
        qn::raise(PyExc_ValueError, "A binned column does not have one value per row.");
    }
    out.card = qn::length(f[1]);
    out.codes.assign(codes.data(), codes.data() + codes.size());
    // The codes index tables below: none may reach the number of distinct values.
    if (std::any_of(out.codes.begin(), out.codes.end(),
                    [&out](std::int64_t c) { return c >= out.card; })) {
        qn::raise(PyExc_ValueError, "The codes of a binned column are out of range.");
    }
    return out;
}

// The keys of the original rows (those from n_s on) in an open-addressing set, probed in batches
// with the slots fetched ahead: the set is far larger than the caches.
class OriginalKeys {
  public:
    // With `renumber` each original row's key becomes its slot.
    OriginalKeys(std::vector<std::uint64_t> &keys, std::size_t n_s, bool renumber) {
        // The capacity is a power of two, so that a mask can replace the modulo, and at least
        // twice the number of original rows. The table is thus at most half full, and each probe
        // is sure to meet an empty slot and end. For 3000 original rows it is 8192.
        std::size_t cap = 1024;
        while (cap < 2 * (keys.size() - n_s)) {
            cap <<= 1;
        }
        mask_ = cap - 1;
        slots_.assign(cap, k_empty);
        // Repeated keys land in the slot they already hold, so duplicates among the original rows
        // cost no space. Changing keys inside the callback is allowed because probe has read the
        // row's key by then and does not come back to that row.
        probe(keys, n_s, keys.size(), [&](std::size_t row, std::size_t at, std::uint64_t key) {
            slots_[at] = key;
            if (renumber) {
                keys[row] = at;
            }
        });
    }

    // Every slot number is below this value, which makes it the bound of keys that were replaced
    // by slots.
    std::uint64_t capacity() const { return slots_.size(); }
    bool holds(std::size_t slot) const { return slots_[slot] != k_empty; }

    // f(row, slot, key) for the rows [from, to) that have a key: slot is the key's own slot, or
    // the empty one that ends its probe.
    template <class F>
    void probe(const std::vector<std::uint64_t> &keys, std::size_t from, std::size_t to, F &&f) {
        // Each batch takes two passes: the first computes the home slots and requests their cache
        // lines, the second walks the table. The memory loads of up to 16 rows can then overlap
        // instead of being waited for one by one.
        constexpr std::size_t batch = 16;
        std::size_t home[batch];
        for (std::size_t i = from; i < to; i += batch) {
            const std::size_t m = std::min(batch, to - i);
            for (std::size_t j = 0; j < m; ++j) {
                home[j] = mix(keys[i + j]) & mask_;
                __builtin_prefetch(&slots_[home[j]]);
            }
            for (std::size_t j = 0; j < m; ++j) {
                const std::uint64_t key = keys[i + j];
                // This marker is also the value of an empty slot, so such a key would seem to be
                // found at the first free slot. Rows without a key are therefore skipped, and the
                // callback does not see them.
                if (key == qn::privacy::k_no_key) {
                    continue;
                }
                std::size_t at = home[j];
                // Linear probing with wrap-around: in a table of 1024 slots, slot 1023 is followed
                // by slot 0. The walk reads the table as it is now, so keys inserted earlier in
                // the same batch are found.
                while (slots_[at] != k_empty && slots_[at] != key) {
                    at = (at + 1) & mask_;
                }
                f(i + j, at, key);
            }
        }
    }

  private:
    static constexpr std::uint64_t k_empty = qn::privacy::k_no_key;
    // Spreads all bits of the key into the low ones that mask_ keeps; without it, keys that differ
    // only in their high bits would share a home slot. Each step is reversible, so different keys
    // collide only through the masking.
    static std::size_t mix(std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return static_cast<std::size_t>(x);
    }
    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
};

// Marks each synthetic row (one of the first n_s) whose key no original row has: it is new on
// this combination whatever its further columns, and leaves the comparison. With `renumber` the
// other keys become their slots in the set of original keys. Returns the bound of the new keys.
std::uint64_t to_original_slots(std::vector<std::uint64_t> &keys, std::size_t n_s,
                                std::vector<char> &mask, bool renumber) {
    // The set has to be complete before any synthetic row is looked up. It stores the keys as they
    // were before renumbering, which is the form the synthetic rows still have.
    OriginalKeys set(keys, n_s, renumber);
    set.probe(keys, 0, n_s, [&](std::size_t row, std::size_t at, std::uint64_t) {
        if (set.holds(at)) {
            // A synthetic row gets the slot of the equal original key, so rows that were equal
            // across the frames stay equal after renumbering.
            keys[row] = at;
        } else {
            mask[row] = 1;
            // No later column can make this row match again, and without a key the later steps
            // pass over it.
            keys[row] = qn::privacy::k_no_key;
        }
    });
    return set.capacity();
}

// Marks every synthetic row whose key over one combination no original row has.
void mark_new(const std::vector<qn::privacy::CodeColumn> &columns, std::size_t n_s,
              std::size_t n, std::vector<char> &mask) {
    // Handed to row_keys so that it can exchange the keys built so far for slot numbers with a
    // smaller bound. Both frames are renumbered, since the remaining columns are still to be
    // combined with these keys. Rows found new here are marked at once.
    auto renumber = [&](std::vector<std::uint64_t> &keys, std::uint64_t) {
        return to_original_slots(keys, n_s, mask, true);
    };
    std::vector<std::uint64_t> keys;
    const std::uint64_t card = qn::privacy::row_keys(columns, n, true, keys, renumber);
    // A bitmap with one bit per possible key is used up to 2^27 keys, which takes 16 MiB. Above
    // that the hash set is used, whose size depends on the number of original rows and not on the
    // key range.
    if (card > (std::uint64_t(1) << 27)) {
        // This is the last use of the keys, so the original ones need not be renumbered.
        to_original_slots(keys, n_s, mask, false);
        return;
    }
    // The extra word covers a last group of fewer than 64 keys: a bound of 130 needs 3 words. Key
    // 130 >> 6 picks the word and key & 63 the bit, so key 129 is bit 1 of word 2.
    std::vector<std::uint64_t> seen(static_cast<std::size_t>(card / 64 + 1), 0);
    for (std::size_t i = n_s; i < n; ++i) {
        if (keys[i] != qn::privacy::k_no_key) {
            seen[keys[i] >> 6] |= std::uint64_t(1) << (keys[i] & 63);
        }
    }
    for (std::size_t i = 0; i < n_s; ++i) {
        const std::uint64_t k = keys[i];
        // A row without a key is left alone here; if to_original_slots took its key away, it
        // already carries its mark.
        if (k != qn::privacy::k_no_key && !(seen[k >> 6] & (std::uint64_t(1) << (k & 63)))) {
            mask[i] = 1;
        }
    }
}

// A row is kept as soon as one combination is new, so fewer columns per combination make the test
// stricter. With original rows (1, 2) and (3, 4), the synthetic row (1, 4) is new as a pair and
// kept for n_cols = 2, but dropped for n_cols = 1, since 1 and 4 each occur in their column.
py::list find_unique(py::handle df_synth, py::handle df_orig, py::handle distances,
                     py::handle n_col_intersect, py::handle skip_categorical, py::handle df_meta) {
    qn::require_exact(distances, &PyDict_Type, "distances");
    qn::require_exact(n_col_intersect, &PyLong_Type, "n_col_intersect", true);
    const bool skip = qn::truthy(skip_categorical);
    py::dict dist = py::reinterpret_borrow<py::dict>(distances);
    const py::ssize_t n_columns = qn::length(dist);
    py::object n_cols = n_col_intersect.is_none() ? py::object(py::int_(n_columns))
                                                  : py::reinterpret_borrow<py::object>(n_col_intersect);
    // Compared as Python integers, so a value beyond the C++ integer range is rejected here rather
    // than failing in a conversion.
    if (qn::compare(n_cols, py::int_(n_columns), Py_GT)) {
        qn::raise(PyExc_ValueError,
                  qn::text(py::str("Given n_cols can't be larger than the number of learned "
                                   "columns ({}), given {}")
                               .format(n_columns, n_cols)));
    }
    // names, categorical and, further down, codes follow the order of the dict, and the column
    // numbers in the combinations index all three.
    py::list names;
    std::vector<char> categorical;
    py::ssize_t n_categorical = 0;
    for (auto item : dist) {
        names.append(item.first);
        // Categorical here means having no bin width. That includes numeric columns for which
        // compute_bin_width found no usable spread.
        categorical.push_back(item.second.is_none());
        n_categorical += item.second.is_none() ? 1 : 0;
    }
    py::handle logger(g_logger);
    // From this point on a combination can consist of categorical columns alone. With 3 such
    // columns out of 5, n_cols = 3 still allows one such combination, while n_cols = 4 always
    // brings in a column with a width.
    if (qn::compare(n_cols, py::int_(n_categorical), Py_LE)) {
        qn::getattr(logger, k_warning())(
            py::str("{}/{} columns are categorical or have few unique values. For given "
                    "'n_cols={}' there may be strong overlap between original and synthetic "
                    "data-sets")
                .format(n_categorical, n_columns, n_cols));
    }
    // The original rows need only the compared columns; the hash sets below make a
    // deduplication of them unnecessary.
    py::object orig = qn::get_item(df_orig, names);
    py::handle bin_df = qn::imports().kit.bin_width_df();
    py::object synth_binned = bin_df(df_synth, dist, df_meta);
    py::object orig_binned = bin_df(orig, dist, df_meta);
    const std::size_t n_s = static_cast<std::size_t>(qn::length(synth_binned));
    const std::size_t n_o = static_cast<std::size_t>(qn::length(orig_binned));

    // Each column is coded once and reused by every combination: 5 columns taken 2 at a time give
    // 10 combinations over 5 code vectors.
    std::vector<Codes> codes;
    for (py::handle name : names) {
        codes.push_back(joint_codes(qn::get_item(synth_binned, name),
                                    qn::get_item(orig_binned, name), n_s, n_o));
    }
    // The mask is shared by all combinations and only ever goes from 0 to 1, so a row found new on
    // one of them stays kept whatever the others say.
    std::vector<char> mask(n_s, 0);
    py::object combos = qn::imports().std.combinations()(
        qn::imports().std.range()(n_columns), n_cols);
    for (py::handle combo : combos) {
        std::vector<qn::privacy::CodeColumn> columns;
        bool only_categorical = true;
        py::list combo_names;
        for (py::handle j : combo) {
            const std::size_t c = j.cast<std::size_t>();
            // Only a pointer is stored, so codes must not grow or change while combinations are
            // being compared.
            columns.push_back({codes[c].codes.data(), codes[c].card});
            only_categorical = only_categorical && categorical[c];
            combo_names.append(names[c]);
        }
        // If this skips every combination, the mask stays 0 and no synthetic row is kept.
        if (skip && only_categorical) {
            qn::getattr(logger, k_debug())(
                py::str("Skipping combination {} as it only contains categorical values")
                    .format(py::tuple(combo_names)));
            continue;
        }
        // Declared last in the loop body so that it is destroyed first: the GIL is held again
        // before combo_names is released and the iterator moves on. Python objects must not be
        // touched between here and the closing brace.
        py::gil_scoped_release nogil; // code vectors and mask only
        mark_new(columns, n_s, n_s + n_o, mask);
    }
    // The list starts with unset slots, and PyList_SET_ITEM takes over the reference that
    // release() gives up. Each slot must be filled before the list reaches other Python code.
    py::list out(n_s);
    for (std::size_t i = 0; i < n_s; ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<py::ssize_t>(i),
                        py::bool_(mask[i] != 0).release().ptr());
    }
    return out;
}

// The rows of df that find_unique keeps, with their labels.
py::object unique_rows(py::handle self, py::handle df, py::handle n_col_intersect,
                       py::handle skip_categorical) {
    // Looked up on self, so an override in a subclass takes effect; it has to accept these keyword
    // names.
    py::object mask = qn::getattr(self, k_find_unique())(
        df, qn::getattr(self, k_df_orig()), "distances"_a = qn::getattr(self, k_distances()),
        "n_col_intersect"_a = n_col_intersect, "skip_categorical"_a = skip_categorical);
    // The boolean array makes pandas select rows. For a frame without rows the mask is an empty
    // list, which pandas would read as a selection of no columns.
    py::object keep = qn::imports().numpy.module().attr("asarray")(mask, "dtype"_a = "bool");
    return qn::get_item(df, keep);
}

py::object synthesize(py::handle self, qn::Exact<py::int_> num_rows_obj, py::handle produce_nans,
                      py::handle progress_callback, py::handle n_col_intersect,
                      py::handle skip_categorical) {
    // Checked up front so that a wrong type fails before the costly first generation.
    qn::require_exact(n_col_intersect, &PyLong_Type, "n_col_intersect", true);
    const long long num_rows = num_rows_obj.cast<long long>();
    const bool report = !progress_callback.is_none();
    py::object synthesizer = qn::getattr(self, k_synthesizer());
    py::object generate = qn::getattr(synthesizer, k_synthesize());
    if (report) {
        progress_callback(0);
    }
    py::object first = generate("num_rows"_a = num_rows_obj, "produce_nans"_a = produce_nans,
                                "progress_callback"_a = progress_callback);
    if (report) {
        progress_callback(99);
    }
    py::object held = unique_rows(self, first, n_col_intersect, skip_categorical);
    long long n_held = qn::length(held);
    // The check comes after the first generation, so the synthesizer and the callback have already
    // run when this error is raised.
    if (num_rows == 0) {
        qn::raise(PyExc_ZeroDivisionError, "division by zero");
    }
    // The share of rows that survived the first generation; it is not updated later and serves as
    // the estimate for each top-up. Zero is refused below because the estimate divides by it.
    const double fill_ratio = static_cast<double>(n_held) / static_cast<double>(num_rows);
    if (fill_ratio == 0.0) {
        qn::raise(PyExc_ValueError, "All quillane samples are in the original dataset.");
    }
    const double ratio =
        qn::privacy::real_arg(qn::getattr(self, k_oversynthesis_ratio()), "oversynthesis_ratio");
    py::object max_attempts = qn::getattr(self, k_max_synthesis_attempts());
    long long attempt = 0;
    while (n_held < num_rows) {
        ++attempt;
        // The shortfall is scaled up by the expected loss and a margin. With 50 of 100 rows held
        // and a ratio of 1.1, 50 / 0.5 * 1.1 asks for 110 rows; with only 5 held the formula gives
        // 2090, and the cap makes it 1000.
        const double wanted =
            std::nearbyint(static_cast<double>(num_rows - n_held) / fill_ratio * ratio);
        // Bounded: a first generation that kept almost nothing must not ask for a huge frame.
        const double cap = 10.0 * static_cast<double>(num_rows);
        const long long n_additional = static_cast<long long>(std::min(wanted, cap));
        // No callback is passed, so the reported progress does not fall back after the 99 above.
        py::object more = generate("num_rows"_a = py::int_(n_additional),
                                   "produce_nans"_a = produce_nans);
        py::list parts;
        parts.append(held);
        parts.append(unique_rows(self, more, n_col_intersect, skip_categorical));
        held = qn::imports().pandas.concat()(parts, "ignore_index"_a = true);
        n_held = qn::length(held);
        // Tested after the new rows have been added, so the last permitted attempt still counts.
        // Whether it was enough is decided by the row count below, not by the attempt number.
        if (qn::compare(py::int_(attempt), max_attempts, Py_GE)) {
            break;
        }
    }
    if (report) {
        progress_callback(100);
    }
    if (n_held > num_rows) {
        // The surplus is removed by a random draw without replacement, so the result does not
        // favour the earlier generations.
        held = qn::getattr(held, k_sample())("n"_a = num_rows_obj);
    } else if (n_held < num_rows) {
        qn::raise(PyExc_ValueError,
                  "After " + std::to_string(attempt) +
                      " attempts, the number of quillane rows < 'num_rows' as there is an "
                      "overlap between synthetic and original data.");
    }
    // Filtering leaves gaps in the labels and sampling shuffles them, so the rows are numbered
    // afresh.
    return qn::getattr(held, k_reset_index())("drop"_a = true);
}

constexpr const char k_doc[] =
    "Generates synthetic rows none of which reproduces an original row.\n\n"
    "Wraps a trained synthesizer and the frame it learnt from. Rows are compared after\n"
    "binning: a numeric or date-time column with a continuous model by the bin of width\n"
    "`distance_step` times its spread that its value falls into, any other column by its exact\n"
    "value. Matching rows are dropped and further rows generated until enough are held.\n\n"
    "Parameters\n----------\n"
    "synthesizer : PlexarSynthesizer\n    A trained synthesizer, held by reference.\n"
    "df_orig : pd.DataFrame\n    The original frame; a copy is kept.\n"
    "distance_step : float\n    The bin width as a fraction of a column's spread, strictly "
    "between 0 and 1.\n"
    "max_synthesis_attempts : int\n    The number of further generations allowed.\n";
} // namespace

PYBIND11_MODULE(sanitizer, m) {
    m.doc() = "The sanitizer of synthetic data: no synthetic row reproduces an original one.";
    py::object logger = qn::imports().std.getLogger()("quillane.privacy.sanitizer");
    // The pointer owns a reference of its own. Rebinding the module's logger attribute therefore
    // neither frees this logger nor changes where find_unique logs.
    g_logger = logger.inc_ref().ptr();
    m.attr("logger") = logger;
    py::handle Synthesizer = qn::imports().kit.Synthesizer();

    // The wrapped synthesizer's class is the base, so a Sanitizer passes isinstance checks for it.
    qn::ClassBuilder(m, "Sanitizer", py::make_tuple(Synthesizer))
        .doc(k_doc)
        .def("__init__",
             {"self", "synthesizer: PlexarSynthesizer", "df_orig: pd.DataFrame",
              "distance_step: float"_p = 0.001,
              "max_synthesis_attempts: int"_p = 3},
             [](py::handle self, py::object synthesizer, py::handle df_orig,
                py::handle distance_step, py::handle max_synthesis_attempts) {
                 // The base constructor is not run: the sanitizer has no name or step counter of
                 // its own and reaches the meta through the wrapped synthesizer.
                 const double step = qn::privacy::real_arg(distance_step, "distance_step");
                 qn::require_exact(max_synthesis_attempts, &PyLong_Type, "max_synthesis_attempts");
                 qn::setattr(self, k_synthesizer(), synthesizer);
                 qn::setattr(self, k_df_orig(), qn::getattr(df_orig, k_copy())());
                 // Acts like a Python assert and applies only when the debug flag is true. Writing
                 // the range as a negated conjunction also rejects NaN, for which both comparisons
                 // are false.
                 if (qn::truthy(qn::imports().std.debug()) && !(step > 0.0 && step < 1.0)) {
                     PyErr_SetNone(PyExc_AssertionError);
                     throw py::error_already_set();
                 }
                 qn::setattr(self, k_distance_step(), py::float_(step));
                 qn::setattr(self, k_float_decimal(), py::int_(5));
                 // synthesize reads this attribute on each call, so a changed value takes effect
                 // from the next call on.
                 qn::setattr(self, k_oversynthesis_ratio(), py::float_(1.1));
                 qn::setattr(self, k_max_synthesis_attempts(), max_synthesis_attempts);
                 // Computed once from the original frame, so the first generation and all top-ups
                 // are judged by the same bins. The metadata and model are those the synthesizer
                 // holds at this moment; replacing them later does not change the widths.
                 qn::setattr(self, k_distances(),
                             qn::imports().kit.compute_bin_width()(
                                 df_orig, qn::getattr(synthesizer, k_df_meta()),
                                 qn::getattr(synthesizer, k_df_model_attr()), py::float_(step)));
             })
        .def("synthesize",
             {"self", "num_rows: int", "produce_nans: bool"_p = true,
              "progress_callback: Optional[Callable[[int], None]]"_p = py::none(),
              "n_col_intersect: Optional[int]"_p = py::none(),
              "skip_categorical: bool"_p = false, "-> pd.DataFrame"},
             synthesize,
             qn::doc("Generate exactly `num_rows` rows, labelled 0 to num_rows - 1, none of "
                     "which matches\nan original row.\n\n"
                     "Progress goes to `progress_callback`: 0, the wrapped synthesizer's own "
                     "values during\nthe first generation, 99, then 100. Fails with ValueError "
                     "when every row of the first\ngeneration matches, or when the attempts are "
                     "used up with too few rows.\n"))
        .def_staticmethod(
            "find_unique",
            {"df_synth: pd.DataFrame", "df_orig: pd.DataFrame",
             "distances: Dict[str, Optional[float]]", "n_col_intersect: Optional[int]"_p = py::none(),
             "skip_categorical: bool"_p = false, "df_meta: Optional[DataFrameMeta]"_p = py::none(),
             "-> List[bool]"},
            find_unique,
            qn::doc("For every synthetic row, whether it does not reproduce the original data.\n\n"
                    "Both frames are binned with `distances`. A row is kept (True) when at least "
                    "one\ncombination of `n_col_intersect` compared columns (all of them by "
                    "default) holds a\nvalue combination that no original row has; missing "
                    "values compare equal.\nWith `skip_categorical` combinations of categorical "
                    "columns only are not compared.\n"))
        .finish();
}

// quillane.transformer.chronel: ChronelDifferenceTransformer, which turns the rows of multi-row
// entities into first-order differences and category transitions for single-table learning, and
// rebuilds whole entities from generated difference rows.
#include <quillane/quillane.hpp>

#include <quillane/distinct.hpp>
#include <quillane/layers.hpp>

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {
// Turns a table of entities with several rows into first-order differences and previous-to-current
// category texts, and turns generated difference rows back into whole entities. The constructor
// runs the forward pass and stores its results as attributes; the rebuilding pass reads the sorted
// frame, the transition tables and the entity counts from there. Loops over entity codes and
// previous-row positions work on raw arrays, while sorting, joining and grouping go through
// pandas. The steps reach each other by attribute name on the Python object. A separate group of
// class methods chains transitions end to end to find a long consistent path.
QN_NAME(k_df, "df")
QN_NAME(k_primary_id_column, "primary_id_column")
QN_NAME(k_primary_chronel_column, "primary_chronel_column")
QN_NAME(k_columns_to_diff, "columns_to_diff")
QN_NAME(k_chronel_columns, "chronel_columns")
QN_NAME(k_category_column, "category_column")
QN_NAME(k_unique_id_column, "unique_id_column")
QN_NAME(k_continuous_columns_to_diff, "continuous_columns_to_diff")
QN_NAME(k_categorical_columns_to_diff, "categorical_columns_to_diff")
QN_NAME(k_continuous_map, "continuous_columns_to_diff_map")
QN_NAME(k_categorical_map, "categorical_columns_to_diff_map")
QN_NAME(k_diff_col_names, "diff_col_names")
QN_NAME(k_df_augmented, "df_augmented")
QN_NAME(k_df_1_entry_per_group, "df_1_entry_per_group")
QN_NAME(k_df_multi_entry_per_group_diff, "df_multi_entry_per_group_diff")
QN_NAME(k_categorical_column_mappings, "categorical_column_mappings")
QN_NAME(k_category_counts, "category_counts")
QN_NAME(k_verify_columns, "verify_columns_exist_in_df")
QN_NAME(k_get_safe_column_name, "get_safe_column_name")
QN_NAME(k_convert_columns, "convert_columns_to_time_dtype")
QN_NAME(k_get_safe_col_diff_names, "_get_safe_col_diff_names")
QN_NAME(k_split_columns, "_split_columns_to_diff_into_continuous_and_categorical")
QN_NAME(k_add_groupings, "_add_groupings_defined_by_number_of_entries")
QN_NAME(k_split_df, "_split_df_into_single_and_multi_entry_dfs")
QN_NAME(k_get_diff, "_get_diff")
QN_NAME(k_get_counts, "_get_counts_of_categories")
QN_NAME(k_verify_supply, "_verify_there_is_enough_synthetic_data_to_recombine_desired_structures")
QN_NAME(k_verify_counts, "_verify_desired_category_counts_categories_exist_and_numbers_are_valid")
QN_NAME(k_get_indexes_to_keep, "_get_indexes_to_keep")
QN_NAME(k_first_rows, "_get_indexes_of_first_row_of_each_unique_id")
QN_NAME(k_construct, "_construct_vectors_of_identical_shape_to_allow_vectorized_operations_for_"
                     "performance_enhancements")
QN_NAME(k_undiff_categorical, "_undiff_categorical_columns")
QN_NAME(k_undiff_continuous, "_undiff_continuous_columns")
QN_NAME(k_expand, "expand_category_edges_in_df")
QN_NAME(k_create_start, "create_starting_df_for_path_discovery")
QN_NAME(k_join_df, "join_df")
QN_NAME(k_combined, "iteratively_discover_paths_combined")
QN_NAME(k_retrieve, "retrieve_longest_path")
QN_NAME(k_dtypes, "dtypes")
QN_NAME(k_sort_values, "sort_values")
QN_NAME(k_reset_index, "reset_index")
QN_NAME(k_groupby, "groupby")
QN_NAME(k_nunique, "nunique")
QN_NAME(k_rename, "rename")
QN_NAME(k_merge, "merge")
QN_NAME(k_join, "join")
QN_NAME(k_iloc, "iloc")
QN_NAME(k_drop_duplicates, "drop_duplicates")
QN_NAME(k_value_counts, "value_counts")
QN_NAME(k_sort_index, "sort_index")
QN_NAME(k_repeat, "repeat")
QN_NAME(k_mean, "mean")
QN_NAME(k_view, "view")
QN_NAME(k_str, "str")
QN_NAME(k_issubset, "issubset")
QN_NAME(k_from_dict_frame, "from_dict")
QN_NAME(k_idxmax, "idxmax")
QN_NAME(k_remove, "remove")
QN_NAME(k_head, "head")

using i64 = std::int64_t;
// NumPy stores NaT as the lowest int64, so a computed value that happens to equal it would be read
// as missing; the time loops below treat such a result as out of range.
constexpr i64 k_nat = std::numeric_limits<i64>::min();
// Both markers are negative on purpose: a loop that needs a previous row tests p < 0 once, and a
// loop that must tell the two cases apart compares with the constants.
constexpr i64 k_missing_id = -2; // a row without entity
constexpr i64 k_first_row = -1;  // the first row of its entity

// Follows the interpreter's debug flag, so the checks guarded by it raise AssertionError under the
// same condition as a Python assert statement would.
bool assertions_on() { return qn::truthy(qn::imports().std.debug()); }

[[noreturn]] void assertion_error(const std::string &message) {
    qn::raise(PyExc_AssertionError, message);
}

py::object attr(py::handle o, const qn::Name &n) { return qn::getattr(o, n); }

void set_item(py::handle o, py::handle key, py::handle value) {
    // pandas takes a frame held by no one but the setter for a temporary of a chained
    // assignment and warns; the frames set here are held by this module, so one more
    // reference marks them as named.
    py::object held = py::reinterpret_borrow<py::object>(o);
    // PyObject_SetItem reports failure by its return value, with the Python error already set;
    // turning it into the C++ exception here keeps a failed column assignment from being followed
    // by more work on the frame.
    if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// The name may also be a list of names, which makes pandas return a frame of those columns instead
// of one series; column_diff and get_counts use it that way.
py::object col(py::handle df, py::handle name) { return qn::get_item(df, name); }

// The initializer list holds borrowed handles. Temporaries in it live until the end of the calling
// expression, and append takes its own reference, so the returned list stays valid afterwards.
py::list list_of(std::initializer_list<py::handle> items) {
    py::list out;
    for (py::handle i : items) {
        out.append(i);
    }
    return out;
}

py::object frame_columns(py::handle df) { return attr(df, k_columns()); }

bool has_column(py::handle df, py::handle name) { return qn::contains(frame_columns(df), name); }

std::string text_of(py::handle o) { return qn::text(o); }

// An integer (a NumPy one too) as a C++ number.
long long to_ll(py::handle o) {
    // PyNumber_Index accepts Python and NumPy integers and raises TypeError for floats, so a count
    // of 2.0 is refused instead of being cut to an integer.
    py::object index = qn::steal(PyNumber_Index(o.ptr()));
    const long long v = PyLong_AsLongLong(index.ptr());
    // A result of -1 can be a real value or the error signal, for example for an integer beyond 64
    // bits; the pending Python error tells them apart.
    if (v == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

// ---------------------------------------------------------------- entity index

// The entity of every row, from factorised ids, and the position of the row before it in the
// same entity: k_first_row for an entity's first row, k_missing_id for a row without id (pandas'
// grouping leaves those out).
struct Entities {
    // One code per row: 0 to num_entities - 1, or negative for a row without id.
    py::array_t<i64> codes;
    // One entry per row, parallel to codes: a row position of the same entity, always smaller than
    // the row's own, or one of the two negative markers.
    std::vector<i64> previous;
    i64 num_entities = 0;
    py::ssize_t size() const { return static_cast<py::ssize_t>(previous.size()); }
};

// Keeps the last position seen for each entity and hands it to the entity's next row. Codes 0, 1,
// 0, -1 with two entities give previous -1, -1, 0, -2. Rows of an entity need not be adjacent for
// this. It touches raw memory only, since it runs without the interpreter lock.
void previous_rows(const i64 *codes, py::ssize_t n, i64 num_entities, i64 *previous) {
    std::vector<i64> last(static_cast<size_t>(num_entities), k_first_row);
    for (py::ssize_t i = 0; i < n; ++i) {
        const i64 c = codes[i];
        // Besides marking rows without id, this range check keeps the index into last inside its
        // num_entities slots.
        if (c < 0 || c >= num_entities) {
            previous[i] = k_missing_id;
            continue;
        }
        // The old position has to be read before the slot is overwritten with the current row; the
        // other order would make a row its own predecessor.
        previous[i] = last[static_cast<size_t>(c)];
        last[static_cast<size_t>(c)] = i;
    }
}

// Without sort the entities are numbered in order of first appearance; with it, codes ascend with
// the ids themselves. first_rows relies on the second numbering, the difference steps work with
// either.
Entities entities_of(py::handle ids, bool sort = false) {
    py::dict kwargs;
    if (sort) {
        kwargs["sort"] = true;
    }
    py::tuple factorized = qn::distinct::factorize(ids, kwargs);
    Entities e;
    e.codes = py::array_t<i64, py::array::c_style | py::array::forcecast>::ensure(factorized[0]);
    if (!e.codes) {
        throw py::error_already_set();
    }
    e.num_entities = static_cast<i64>(qn::length(factorized[1]));
    const py::ssize_t n = e.codes.size();
    e.previous.assign(static_cast<size_t>(n), k_missing_id);
    // The raw pointers are taken while the interpreter lock is still held, because reaching into
    // the array object needs it; the loop behind the release works on the bare memory alone.
    const i64 *codes = e.codes.data();
    i64 *prev = e.previous.data();
    const i64 m = e.num_entities;
    {
        py::gil_scoped_release nogil;
        previous_rows(codes, n, m, prev);
    }
    return e;
}

// ---------------------------------------------------------------- differences

template <class In, class Out>
void diff_numbers(const In *v, const i64 *prev, py::ssize_t n, Out *out) {
    // A row without a predecessor gets NaN. Values 10, 13, 7 with previous positions -1, 0, -1
    // give NaN, 3, NaN.
    for (py::ssize_t i = 0; i < n; ++i) {
        const i64 p = prev[i];
        // Both sides are converted to the floating type before the subtraction. Subtracting 5 from
        // 3 in an unsigned type would otherwise wrap round to a huge number instead of giving -2.
        out[i] = p < 0 ? std::numeric_limits<Out>::quiet_NaN()
                       : static_cast<Out>(v[i]) - static_cast<Out>(v[p]);
    }
}

// Differences of date-times or durations as int64 counts, NaT where either side is NaT; false
// when a difference does not fit.
bool diff_times(const i64 *v, const i64 *prev, py::ssize_t n, i64 *out) {
    // The loop runs on after an overflow so that out is filled completely; the caller raises once
    // from the flag, after it has taken the interpreter lock back.
    bool fits = true;
    for (py::ssize_t i = 0; i < n; ++i) {
        const i64 p = prev[i];
        // A negative p must be tested first, since v[p] would read before the start of the array.
        if (p < 0 || v[i] == k_nat || v[p] == k_nat) {
            out[i] = k_nat;
            continue;
        }
        i64 d;
        // The builtin reports signed overflow, which plain subtraction would leave undefined. A
        // difference equal to the lowest int64 counts as not fitting too, because it could not be
        // told from NaT.
        if (__builtin_sub_overflow(v[i], v[p], &d) || d == k_nat) {
            fits = false;
            out[i] = k_nat;
            continue;
        }
        out[i] = d;
    }
    return fits;
}

// Converts the column to a contiguous array of In, then subtracts in Out. The output type is
// chosen by column_diff to match the dtype pandas would return for the same column.
template <class In, class Out>
py::object numeric_diff(py::handle values, const Entities &e) {
    auto in = py::array_t<In, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!in) {
        throw py::error_already_set();
    }
    const py::ssize_t n = e.size();
    // prev holds positions up to n - 1 that index straight into the column, so a shorter column
    // would be read out of bounds.
    if (in.size() != n) {
        qn::raise(PyExc_ValueError, "The column and its ids differ in length.");
    }
    py::array_t<Out> out(n);
    const In *src = in.data();
    Out *dst = out.mutable_data();
    const i64 *prev = e.previous.data();
    {
        py::gil_scoped_release nogil;
        diff_numbers(src, prev, n, dst);
    }
    return out;
}

// The column's differences within each entity as pandas' grouped diff gives them; NumPy numbers,
// date-times and durations take one C++ pass, other dtypes the grouped diff itself.
py::object column_diff(py::handle frame, py::handle id_column, py::handle column,
                       const Entities &e) {
    py::object sr = col(frame, column);
    py::object dtype = attr(sr, k_dtype());
    // Extension dtypes of pandas, such as nullable integers or time zone aware date-times, are no
    // NumPy dtypes and go to the grouped diff at the end, which keeps their own missing-value
    // handling.
    if (py::isinstance<py::dtype>(dtype)) {
        py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype);
        const char kind = dt.kind();
        const py::ssize_t size = dt.itemsize();
        py::object values = attr(sr, k_to_numpy())();
        if (kind == 'f' && size == 8) {
            return numeric_diff<double, double>(values, e);
        }
        if (kind == 'f' && size == 4) {
            return numeric_diff<float, float>(values, e);
        }
        // As pandas subtracts the shifted column: 8- and 16-bit integers in float32, others in
        // float64.
        if ((kind == 'i' || kind == 'u') && size <= 2) {
            // Signed 8- and 16-bit integers give float32 differences, the unsigned ones float64.
            // Both hold the differences of such small numbers exactly.
            return kind == 'i' ? (size == 1 ? numeric_diff<std::int8_t, float>(values, e)
                                            : numeric_diff<std::int16_t, float>(values, e))
                               : (size == 1 ? numeric_diff<std::uint8_t, double>(values, e)
                                            : numeric_diff<std::uint16_t, double>(values, e));
        }
        // Sizes 1 and 2 have been handled above, so the choice left is between 4 and 8 bytes.
        // Differences of 64-bit values are computed in double, which is exact for integers up to 2
        // to the power 53.
        if (kind == 'i') {
            return size == 4 ? numeric_diff<std::int32_t, double>(values, e)
                             : numeric_diff<std::int64_t, double>(values, e);
        }
        if (kind == 'u') {
            return size == 4 ? numeric_diff<std::uint32_t, double>(values, e)
                             : numeric_diff<std::uint64_t, double>(values, e);
        }
        if (kind == 'M' || kind == 'm') {
            py::handle np = qn::imports().numpy.module();
            // Date-times and durations are both 64-bit counts of their unit, so the view
            // reinterprets them as int64 without changing a bit, and one loop serves both kinds.
            auto in = py::array_t<i64, py::array::c_style | py::array::forcecast>::ensure(
                qn::getattr(np.attr("ascontiguousarray")(values), k_view())("int64"));
            if (!in || in.size() != e.size()) {
                qn::raise(PyExc_ValueError, "The column and its ids differ in length.");
            }
            // The result keeps the resolution of the source: for a dtype string of "<M8[ns]" the
            // part from the bracket is "[ns]", and the output dtype becomes "m8[ns]", a duration
            // even when the input was a point in time.
            std::string unit = text_of(attr(dt, k_str()));
            unit = unit.substr(unit.find('['));
            py::array out = np.attr("empty")(e.size(), "dtype"_a = "m8" + unit);
            i64 *dst = static_cast<i64 *>(out.mutable_data());
            const i64 *src = in.data();
            const i64 *prev = e.previous.data();
            const py::ssize_t n = e.size();
            bool fits;
            {
                py::gil_scoped_release nogil;
                fits = diff_times(src, prev, n, dst);
            }
            // Raising has to wait until the lock is held again, so diff_times only reports the
            // overflow and the error is built here, outside the released block.
            if (!fits) {
                qn::raise(PyExc_OverflowError,
                          "A difference of the column '" + text_of(column) +
                              "' lies outside the range of a time difference.");
            }
            return std::move(out);
        }
    }
    // Only the id and the value column are grouped, so pandas does not try to difference unrelated
    // columns that may not support subtraction.
    py::object grouped = qn::getattr(col(frame, list_of({id_column, column})), k_groupby())(id_column);
    return col(attr(grouped, k_diff())(), column);
}

// The text of the 2-tuple (a, b), as str gives it.
py::object pair_text(PyObject *a, PyObject *b) {
    // Uses repr of both parts, as a Python tuple does when printed, so text keeps its quotes: None
    // followed by the text a gives (None, 'a'). The result serves as a lookup key later, so
    // undiff_categorical depends on this exact spelling.
    py::object ra = qn::steal(PyObject_Repr(a));
    py::object rb = qn::steal(PyObject_Repr(b));
    return qn::steal(PyUnicode_FromFormat("(%U, %U)", ra.ptr(), rb.ptr()));
}

// Gives the series as contiguous object cells that callers read as an array of PyObject pointers.
// Those pointers are borrowed from the array, so the array must stay alive as long as they are
// used.
py::array object_array(py::handle sr) {
    py::handle np = qn::imports().numpy.module();
    py::array a = np.attr("ascontiguousarray")(
        qn::getattr(sr, k_to_numpy())("dtype"_a = "object"), "dtype"_a = "object");
    return a;
}

// ---------------------------------------------------------------- running sums

bool cumulate_times(const i64 *d, const i64 *start, const i64 *codes, const i64 *prev,
                    py::ssize_t n, i64 num_entities, bool points, i64 *out) {
    // Three slots per entity: the running sum, whether a sum has begun, and whether the entity can
    // have no result at all. Keeping them per entity lets the rows of several entities be
    // interleaved.
    std::vector<i64> acc(static_cast<size_t>(num_entities), 0);
    std::vector<unsigned char> has(static_cast<size_t>(num_entities), 0);
    std::vector<unsigned char> dead(static_cast<size_t>(num_entities), 0);
    bool fits = true;
    for (py::ssize_t i = 0; i < n; ++i) {
        // This check comes before codes[i] is used as an index, because a row without id has a
        // negative code.
        if (prev[i] == k_missing_id) {
            out[i] = k_nat;
            continue;
        }
        const size_t c = static_cast<size_t>(codes[i]);
        const bool first = prev[i] == k_first_row;
        // The first row's own difference is ignored and the start value takes its place. With
        // start 100 and later differences 5 and 3, the entity's rows become 100, 105 and 108.
        const i64 v = first ? start[i] : d[i];
        if (first && points && v == k_nat) {
            dead[c] = 1; // a sum of durations is no point in time
        }
        // A missing difference yields NaT on its own row but leaves the sum alone, so the next row
        // goes on from the last known value. With start 100, then NaT, then 3, the rows are 100,
        // NaT, 103.
        if (v == k_nat || dead[c]) {
            out[i] = k_nat;
            continue;
        }
        if (has[c]) {
            i64 s;
            // A sum equal to the lowest int64 is refused along with a real overflow, since it
            // would be stored as NaT and look like a missing value.
            if (__builtin_add_overflow(acc[c], v, &s) || s == k_nat) {
                fits = false;
                s = k_nat;
            }
            acc[c] = s;
        } else {
            // The first present value is stored rather than added. When durations have a missing
            // start, the sum therefore begins with the first duration that is present.
            acc[c] = v;
            has[c] = 1;
        }
        out[i] = acc[c];
    }
    return fits;
}

// Running sums per entity for plain numbers. Unlike cumulate_times it writes to its input: each
// entity's first difference is replaced by the start value, so d must be a buffer that the caller
// owns.
void cumulate_numbers(double *d, const double *start, const i64 *codes, const i64 *prev,
                      py::ssize_t n, i64 num_entities, double *out) {
    std::vector<double> acc(static_cast<size_t>(num_entities), 0.0);
    std::vector<unsigned char> has(static_cast<size_t>(num_entities), 0);
    for (py::ssize_t i = 0; i < n; ++i) {
        if (prev[i] == k_missing_id) {
            out[i] = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        const size_t c = static_cast<size_t>(codes[i]);
        if (prev[i] == k_first_row) {
            d[i] = start[i]; // the first row carries the start value
        }
        const double v = d[i];
        // NaN marks its own row and is left out of the sum, as in pandas' cumsum: start 10, then
        // NaN, then 2 gives 10, NaN, 12. Adding it would turn the rest of the entity into NaN.
        if (std::isnan(v)) {
            out[i] = v;
            continue;
        }
        acc[c] = has[c] ? acc[c] + v : v;
        has[c] = 1;
        out[i] = acc[c];
    }
}

// ---------------------------------------------------------------- path discovery

py::object as_position(py::handle v) {
    // Joins introduce missing positions, which turns a column of positions into floats.
    if (PyFloat_Check(v.ptr())) {
        const double x = PyFloat_AS_DOUBLE(v.ptr());
        // A position that pandas turned into 3.0 becomes 3 again, which positional row lookup
        // needs. The finite test comes first because converting NaN or infinity to an integer is
        // undefined in C++.
        if (std::isfinite(x) && x == std::floor(x)) {
            return py::int_(static_cast<long long>(x));
        }
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Covers the two forms a missing cell takes after an outer merge on an object column, None and a
// float NaN. Other missing markers are not looked for.
bool is_missing_scalar(py::handle v) {
    if (v.is_none()) {
        return true;
    }
    if (PyFloat_Check(v.ptr())) {
        return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    }
    return false;
}

py::list element_list(py::handle v) {
    // Hands back the cell's own list, not a copy, so a caller that extends the result directly
    // would change the path stored in the table.
    if (PyList_CheckExact(v.ptr())) {
        return py::reinterpret_borrow<py::list>(v);
    }
    py::list out;
    // A missing side becomes -1, which marks an open end of a path and cannot clash with a row
    // position, as those start at 0. A single position such as 4.0 becomes the list [4].
    out.append(is_missing_scalar(v) ? py::object(py::int_(-1)) : as_position(v));
    return out;
}

// The greatest list length of a column, or NaN for no rows.
py::object max_length(py::handle table, py::handle index) {
    py::array cells = object_array(col(table, index));
    PyObject *const *c = static_cast<PyObject *const *>(cells.data());
    const py::ssize_t n = cells.size();
    if (n == 0) {
        // NaN mirrors the maximum of an empty pandas column. Comparisons with it are false, so
        // callers that must notice an empty table test the row count as well.
        return py::float_(std::numeric_limits<double>::quiet_NaN());
    }
    py::ssize_t best = 0;
    for (py::ssize_t i = 0; i < n; ++i) {
        // Cells must have a length here, which holds once join_paths has built them as lists. The
        // -1 marker counts as an element, so a path of two rows with an open end has length 3.
        best = std::max<py::ssize_t>(best, qn::length(c[i]));
    }
    return py::int_(best);
}

// The column "path_length": the length of every path's list.
void set_path_lengths(py::handle table, py::handle index) {
    py::array cells = object_array(col(table, index));
    PyObject *const *c = static_cast<PyObject *const *>(cells.data());
    py::list out;
    for (py::ssize_t i = 0, n = cells.size(); i < n; ++i) {
        out.append(py::int_(qn::length(c[i])));
    }
    // The series carries the table's own index because pandas aligns by label on assignment; after
    // filtering, the labels have gaps and a fresh 0-based index would put lengths on the wrong
    // rows or leave NaN. The column is added to the passed table itself.
    set_item(table, "path_length"_s,
             qn::imports().pandas.Series()(out, "index"_a = attr(table, k_index()),
                                           "dtype"_a = "int64"));
}

void print_line(const std::string &line) { qn::imports().std.print()(qn::decode_text(line)); }

std::string number_text(py::handle v) { return text_of(v); }

// These compare Python objects because a longest length is an integer for a filled table and a
// float NaN for an empty one; with NaN all three answer false.
bool less(py::handle a, py::handle b) { return qn::compare(a, b, Py_LT); }
bool less_equal(py::handle a, py::handle b) { return qn::compare(a, b, Py_LE); }
bool equal(py::handle a, py::handle b) { return qn::compare(a, b, Py_EQ); }

// ---------------------------------------------------------------- construction steps

void verify_columns(py::handle df, py::handle columns) {
    if (!assertions_on()) {
        return;
    }
    // Building a set drops repeated names, so a column that is both the time column and one to
    // difference is checked once.
    py::object wanted = qn::steal(PySet_New(columns.ptr()));
    if (!qn::truthy(qn::getattr(wanted, k_issubset())(frame_columns(df)))) {
        assertion_error("One of the columns '" + text_of(wanted) +
                        "' does not exist in the dataframe '" + text_of(frame_columns(df)) +
                        "'.");
    }
}

py::str safe_column_name(py::handle df, py::handle desired) {
    py::object candidate = py::reinterpret_borrow<py::object>(desired);
    long counter = 0;
    // The suffix is put on the desired name, not on the last candidate. If the frame has X and
    // X_1, the result is X_2, not X_1_1. A free name comes back unchanged.
    while (has_column(df, candidate)) {
        ++counter;
        candidate = py::str(desired) + py::str("_" + std::to_string(counter));
    }
    return py::str(candidate);
}

py::tuple add_groupings(py::handle self) {
    py::object df = attr(self, k_df());
    py::object id = attr(self, k_primary_id_column());
    py::object time = attr(self, k_primary_chronel_column());
    py::object category = attr(self, k_category_column());
    // Ordering by id and then time puts the rows of an entity next to each other in time order.
    // The difference step takes the row before as the previous state, so both sort keys matter.
    // The result is a new frame and leaves the stored df in its order.
    py::object sorted = qn::getattr(df, k_sort_values())("by"_a = list_of({id, time}));
    Entities e = entities_of(col(sorted, id));
    const py::ssize_t n = e.size();
    const i64 m = e.num_entities;
    // Counts rows per entity by code. Sorted ids a, a, b get codes 0, 0, 1 and counts 2 and 1; a
    // row without id is counted nowhere.
    std::vector<i64> counts(static_cast<size_t>(m), 0);
    const i64 *codes = e.codes.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        if (codes[i] >= 0 && codes[i] < m) {
            ++counts[static_cast<size_t>(codes[i])];
        }
    }
    // Ids in first-appearance order of the sorted frame are the ascending ids of a grouping.
    py::array_t<i64> per_entity(m);
    std::copy(counts.begin(), counts.end(), per_entity.mutable_data());
    py::tuple factorized = qn::distinct::factorize(col(sorted, id));
    // This table has one row per id with its number of rows, for example a with 2 and b with 1.
    // split_single_and_multi uses it to find the ids that occur once.
    py::dict group_columns;
    group_columns[id] = factorized[1];
    group_columns[category] = per_entity;
    py::object group_counts = qn::imports().pandas.DataFrame()(group_columns);
    // The group of every row, as a left merge with the counts gives it: missing for a row without
    // id, which turns the column into floats.
    bool any_missing = false;
    for (py::ssize_t i = 0; i < n; ++i) {
        any_missing = any_missing || codes[i] < 0;
    }
    py::object group_of_rows;
    if (any_missing) {
        py::array_t<double> g(n);
        double *dst = g.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) {
            // The division into two branches keeps integer group numbers where possible; NaN
            // exists only in floats, so one row without id makes the whole column float64.
            // get_counts turns such keys back into integers.
            dst[i] = codes[i] < 0 ? std::numeric_limits<double>::quiet_NaN()
                                  : static_cast<double>(counts[static_cast<size_t>(codes[i])]);
        }
        group_of_rows = std::move(g);
    } else {
        py::array_t<i64> g(n);
        i64 *dst = g.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) {
            // No range check is needed here, as this branch is reached only when no code is
            // negative.
            dst[i] = counts[static_cast<size_t>(codes[i])];
        }
        group_of_rows = std::move(g);
    }
    // The rows get labels 0 to n - 1 in sorted order, so labels and positions agree in this frame.
    // The parts taken from it later keep these labels.
    py::object augmented = qn::getattr(sorted, k_reset_index())("drop"_a = true);
    set_item(augmented, category, group_of_rows);
    return py::make_tuple(augmented, group_counts);
}

py::tuple split_single_and_multi(py::handle self, py::handle group_counts) {
    py::object id = attr(self, k_primary_id_column());
    py::object category = attr(self, k_category_column());
    py::object augmented = attr(self, k_df_augmented());
    // Selects the id values whose row count equals 1, as a bare array, so that the membership test
    // below compares values and not row labels.
    py::object ones =
        attr(qn::get_item(attr(group_counts, k_loc()),
                          py::make_tuple(qn::steal(PyObject_RichCompare(
                                             col(group_counts, category).ptr(),
                                             py::int_(1).ptr(), Py_EQ)),
                                         id)),
             k_values());
    py::object in_single = qn::getattr(col(augmented, id), k_isin())(ones);
    // Rows by position (take), not by mask: the parts are frames of their own that later steps
    // add columns to, not views of the augmented frame.
    py::handle np = qn::imports().numpy.module();
    // The group column is dropped here because it would be 1 throughout. The other part keeps it,
    // since the generated rows are later sorted and selected by group.
    py::object single = qn::getattr(
        qn::getattr(augmented, k_take())(np.attr("flatnonzero")(in_single)), k_drop())(
        category, "axis"_a = 1);
    // Takes the complement of the same mask, so each row of the augmented frame lands in exactly
    // one part. A row without id is in no single-row entity and therefore goes here.
    py::object multi = qn::getattr(augmented, k_take())(
        np.attr("flatnonzero")(qn::steal(PyNumber_Invert(in_single.ptr()))));
    return py::make_tuple(single, multi);
}

// A new object array of n cells (None each).
py::array object_cells(py::ssize_t n) {
    return qn::imports().numpy.module().attr("empty")(n, "dtype"_a = "object");
}

// Takes the new reference before giving up the old one, so storing the object a cell already holds
// cannot free it. Py_XDECREF accepts an empty pointer, which a fresh cell may hold. The index is
// not checked.
void put(py::array &cells, py::ssize_t i, PyObject *v) {
    PyObject **data = static_cast<PyObject **>(cells.mutable_data());
    Py_INCREF(v);
    Py_XDECREF(data[i]);
    data[i] = v;
}

bool is_nan_float(PyObject *v) { return PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v)); }

// Text categories with None or NaN for missing ones, at least one of them text: pandas keeps
// such a list as it is when it types it, so its previous categories need no pandas pass.
bool plain_text_categories(PyObject *const *c, py::ssize_t n) {
    bool text = false;
    // The loop stops one short of the end: the last row is nobody's previous row, so its value has
    // no effect on how the shifted list would be typed.
    for (py::ssize_t i = 0; i + 1 < n; ++i) {
        if (PyUnicode_CheckExact(c[i])) {
            text = true;
        } else if (c[i] != Py_None && !is_nan_float(c[i])) {
            return false;
        }
    }
    // Columns made up solely of missing values answer false and take the pandas route, where the
    // list's type is decided by pandas.
    return text;
}

// The previous category of every row and its transition texts; the mapping table from them.
py::object categorical_transitions(py::handle frame, py::handle column, const Entities &e,
                                   py::handle first_positions, py::object &texts_out) {
    auto &pd = qn::imports().pandas;
    const py::ssize_t n = e.size();
    py::str name(column);
    py::object index = attr(frame, k_index());
    py::object current = col(frame, column);
    py::array cur = object_array(current);
    if (cur.size() != n) {
        qn::raise(PyExc_ValueError, "The categories and their ids differ in length.");
    }
    PyObject *const *c = static_cast<PyObject *const *>(cur.data());
    const bool fast = plain_text_categories(c, n);
    py::object previous;
    py::array prev;
    if (fast) {
        // Cells that are not written stay missing, which is what an entity's first row needs: it
        // has no previous category.
        prev = object_cells(n);
        for (py::ssize_t i = 1; i < n; ++i) {
            // The previous category is read from the row directly above, not from the stored
            // position. This is right only because the frame comes sorted by id, so that a row
            // which is not the first of its entity follows its predecessor immediately.
            if (e.previous[static_cast<size_t>(i)] != k_first_row) {
                put(prev, i, c[i - 1]);
            }
        }
        previous = pd.Series()(prev, "index"_a = index, "copy"_a = false);
    } else {
        // The previous category over the whole frame, a list that pandas types as it types any
        // list put into a frame; then None on the entities' first rows.
        py::list shifted(n);
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *v = i == 0 ? Py_None : c[i - 1];
            // PyList_SET_ITEM takes over the reference it is given, while c holds borrowed ones;
            // without the increment the list would later release objects it does not own.
            Py_INCREF(v);
            PyList_SET_ITEM(shifted.ptr(), i, v);
        }
        // Typing can change the values that end up in the texts. An object column holding 1 and
        // then 2 in one entity gives the list None, 1, 2, hence floats, and the second text reads
        // (1.0, 2).
        previous = pd.Series()(shifted, "index"_a = index);
        // The shift ran across entity borders, so each first row now holds the last category of
        // the entity above it. Clearing these rows stops a transition between two unrelated
        // entities from entering the mapping.
        if (qn::length(first_positions) > 0) {
            set_item(attr(previous, k_iloc()), first_positions, py::none());
        }
        prev = object_array(previous);
    }
    PyObject *const *p = static_cast<PyObject *const *>(prev.data());
    py::array texts = object_cells(n);
    PyObject **t = static_cast<PyObject **>(texts.mutable_data());
    for (py::ssize_t i = 0; i < n; ++i) {
        // release gives up ownership without lowering the reference count, so the cell becomes the
        // owner of the new text after the old content has been dropped.
        PyObject *text = pair_text(p[i], c[i]).release().ptr();
        Py_XDECREF(t[i]);
        t[i] = text;
    }
    py::str diff_name(name + py::str("_diff"));
    texts_out = pd.Series()(texts, "index"_a = index, "copy"_a = false);
    if (fast) {
        // Present text pairs, the first row of each transition: text pairs and their texts
        // determine each other, so these are the rows dropna and drop_duplicates keep.
        py::dict seen;
        std::vector<i64> rows;
        for (py::ssize_t i = 0; i < n; ++i) {
            // Skipping pairs with a missing side leaves out the entities' first rows, whose
            // previous category is None; they are no transitions that could be restored later.
            if (!PyUnicode_CheckExact(p[i]) || !PyUnicode_CheckExact(c[i])) {
                continue;
            }
            // PyDict_SetDefault does not say whether it inserted, so the size before and after
            // decides. For a, b, a, b in one entity the texts from the second row on are a to b, b
            // to a, a to b, and rows 1 and 2 are kept.
            const py::ssize_t before = PyDict_GET_SIZE(seen.ptr());
            if (PyDict_SetDefault(seen.ptr(), t[i], Py_None) == nullptr) {
                throw py::error_already_set();
            }
            if (PyDict_GET_SIZE(seen.ptr()) > before) {
                rows.push_back(i);
            }
        }
        py::array_t<i64> take(static_cast<py::ssize_t>(rows.size()));
        std::copy(rows.begin(), rows.end(), take.mutable_data());
        // The table keeps the frame's row labels for the chosen rows, as the dropna and
        // drop_duplicates route below does, so both routes return tables of the same shape.
        py::object labels = qn::getattr(index, k_take())(take);
        py::dict table;
        table[name + py::str("_1")] =
            pd.Series()(qn::getattr(prev, k_take())(take), "index"_a = labels, "dtype"_a = "object");
        table[name + py::str("_2")] =
            pd.Series()(qn::getattr(cur, k_take())(take), "index"_a = labels, "dtype"_a = "object");
        table[diff_name] = pd.Series()(qn::getattr(texts, k_take())(take), "index"_a = labels,
                                       "dtype"_a = "object");
        return pd.DataFrame()(table);
    }
    py::dict table;
    // The three columns are the previous category, the current one and the transition text. Later
    // steps find them by the suffixes _1, _2 and _diff, so the names are part of the contract with
    // undiff_categorical and expand_category_edges_in_df.
    table[name + py::str("_1")] = previous;
    table[name + py::str("_2")] = current;
    table[diff_name] = texts_out;
    return attr(attr(pd.DataFrame()(table), k_dropna())(), k_drop_duplicates())();
}

py::tuple get_diff(py::handle self, py::handle frame) {
    auto &pd = qn::imports().pandas;
    py::handle np = qn::imports().numpy.module();
    py::object id = attr(self, k_primary_id_column());
    // Entities are numbered afresh for the frame passed in, so these codes must not be mixed with
    // those that add_groupings computed for the full sorted frame.
    Entities e = entities_of(col(frame, id));
    const py::ssize_t n = e.size();
    // Rows missing a difference are dropped at the end; transitions are never missing.
    py::object missing = np.attr("zeros")(n, "dtype"_a = "bool");
    for (auto kv : py::reinterpret_borrow<py::dict>(attr(self, k_continuous_map()))) {
        py::object diff = column_diff(frame, id, kv.first, e);
        // New columns go into the passed frame itself. That leaves df_augmented as it was, because
        // the constructor passes a part made by take.
        set_item(frame, kv.second, diff);
        missing = qn::binary(PyNumber_Or, missing, np.attr("asarray")(pd.isna()(diff)));
    }
    std::vector<i64> firsts;
    // Collects the positions of the entities' first rows. Rows without id carry the other marker
    // and are not among them.
    for (py::ssize_t i = 0; i < n; ++i) {
        if (e.previous[static_cast<size_t>(i)] == k_first_row) {
            firsts.push_back(i);
        }
    }
    py::array_t<i64> first_positions(static_cast<py::ssize_t>(firsts.size()));
    std::copy(firsts.begin(), firsts.end(), first_positions.mutable_data());
    py::dict mappings;
    for (auto kv : py::reinterpret_borrow<py::dict>(attr(self, k_categorical_map()))) {
        py::object texts;
        // The mapping is built from the rows before any are dropped, so a transition stays known
        // even if the rows that show it lack a continuous difference.
        py::object mapping = categorical_transitions(frame, kv.first, e, first_positions, texts);
        set_item(frame, py::str(kv.first) + py::str("_diff"), texts);
        mappings[kv.first] = mapping;
    }
    // The mask is applied after both loops because previous rows must still be present while
    // differences and transitions are computed. Without continuous columns the mask stays false
    // and no row is dropped.
    py::object kept = np.attr("flatnonzero")(qn::steal(PyNumber_Invert(missing.ptr())));
    py::object diffed = qn::getattr(frame, k_take())(kept);
    // The source columns go last, since the loops above read them; what remains are the
    // differences, the group and the columns that are not differenced, such as the id.
    diffed = qn::getattr(diffed, k_drop())(attr(self, k_columns_to_diff()), "axis"_a = 1);
    return py::make_tuple(diffed, mappings);
}

py::dict get_counts(py::handle self) {
    py::object id = attr(self, k_primary_id_column());
    py::object category = attr(self, k_category_column());
    py::object augmented = attr(self, k_df_augmented());
    py::object grouped = qn::getattr(col(augmented, list_of({id, category})), k_groupby())(category);
    // Counts distinct ids per group, not rows. Three entities with 2, 2 and 3 rows give group 2
    // the value 2 and group 3 the value 1, although group 2 covers four rows.
    py::object counts = attr(grouped, k_nunique())();
    py::dict out;
    py::list keys = attr(attr(counts, k_index()), k_tolist())();
    py::list values = attr(col(counts, id), k_tolist())();
    for (size_t i = 0; i < keys.size(); ++i) {
        py::object key = keys[i];
        if (PyFloat_Check(key.ptr())) {
            key = py::int_(key); // groups of a frame with missing ids are floats
        }
        out[key] = py::int_(to_ll(values[i]));
    }
    // Single-row entities have no differences and are stored apart, so they must not appear in the
    // default order for generated entities.
    if (out.contains(py::int_(1))) {
        PyDict_DelItem(out.ptr(), py::int_(1).ptr());
    }
    return out;
}

py::object first_rows(py::handle self, py::handle df, py::handle id_column) {
    // The sorted numbering makes the positions below ascend with the entity id, which settles the
    // order inside a group after the stable sort.
    Entities e = entities_of(col(df, id_column), true);
    const py::ssize_t n = e.size();
    const i64 *codes = e.codes.data();
    std::vector<i64> first(static_cast<size_t>(e.num_entities), -1);
    for (py::ssize_t i = 0; i < n; ++i) {
        const i64 c = codes[i];
        // The negative start value marks a slot as open, so the first row met for an entity wins
        // and later ones leave it alone.
        if (c >= 0 && c < e.num_entities && first[static_cast<size_t>(c)] < 0) {
            first[static_cast<size_t>(c)] = i;
        }
    }
    py::array_t<i64> positions(static_cast<py::ssize_t>(first.size()));
    std::copy(first.begin(), first.end(), positions.mutable_data());
    py::handle np = qn::imports().numpy.module();
    // Reads the group of each entity at its first row. This assumes that the rows of an entity
    // share one group, which construct_selection checks when assertions are on.
    py::object groups = qn::getattr(
        qn::getattr(col(df, attr(self, k_category_column())), k_to_numpy())(), k_take())(positions);
    py::object order = np.attr("argsort")(groups, "kind"_a = "stable");
    // Translates positions into row labels, because the caller removes these rows with drop, which
    // works on labels. The stable sort keeps entities of one group in id order.
    return qn::getattr(attr(df, k_index()), k_take())(qn::getattr(positions, k_take())(order));
}

// ---------------------------------------------------------------- selection

py::object value_counts(py::handle sr) {
    // Ascending order of the values replaces pandas' default order by frequency, so the result
    // does not depend on how often a value occurs.
    return attr(attr(sr, k_value_counts())(), k_sort_index())();
}

std::string list_text(py::handle items) { return text_of(qn::new_list(items)); }

void verify_counts(py::handle self, py::handle df_synth, py::handle desired) {
    if (!assertions_on()) {
        return;
    }
    py::object category = attr(self, k_category_column());
    py::object present = attr(qn::imports().pandas.unique()(col(df_synth, category)), k_tolist())();
    // The set holds the wanted group sizes, so this asks whether each of them occurs among the
    // generated rows. Groups that were generated but not asked for are no obstacle.
    py::object wanted = qn::steal(PySet_New(qn::getattr(desired, k_keys())().ptr()));
    if (!qn::truthy(qn::getattr(wanted, k_issubset())(present))) {
        assertion_error("One of the inputted desired categories '" +
                        list_text(qn::getattr(desired, k_keys())()) +
                        "' does not exist in thesynthetic dataset's categories '" +
                        text_of(present) + "'.");
    }
    for (py::handle v : qn::getattr(desired, k_values())()) {
        // The comparison demands more than zero, so a count of 0 fails as well: a group that is
        // not wanted has to be left out of the dictionary.
        if (!qn::compare(v, py::int_(0), Py_GT)) {
            assertion_error(
                "Cannot have a negative category count value but one category count value was "
                "< 0: '" +
                list_text(qn::getattr(desired, k_values())()) + "'");
        }
    }
}

void verify_supply(py::handle self, py::handle df_synth, py::handle desired) {
    py::object counts = value_counts(col(df_synth, attr(self, k_category_column())));
    const bool check = assertions_on();
    for (auto kv : py::reinterpret_borrow<py::dict>(desired)) {
        // This lookup also runs when assertions are off. It needs the group to exist among the
        // generated rows, which is why postprocess calls verify_counts first.
        py::object available = qn::get_item(counts, kv.first);
        // An entity of group 3 uses four generated rows: one that will carry the start value and
        // is removed at the end, and three that remain. Ten such entities need 40 rows.
        py::object required = qn::binary(PyNumber_Multiply, kv.second,
                                         qn::binary(PyNumber_Add, kv.first, py::int_(1)));
        if (check && qn::compare(available, required, Py_LT)) {
            assertion_error("Require " + text_of(py::int_(to_ll(required))) +
                            " synthetic rows to be generated but only " +
                            text_of(py::int_(to_ll(available))) +
                            " synthetic records are available. Please synthesize more.");
        }
    }
}

py::list indexes_to_keep(py::handle desired, py::handle syn_counts, py::handle id_counts) {
    // Each group's block in the group-sorted rows starts after every row of the smaller groups.
    py::dict block_start;
    // With 9 generated rows in group 2 and 8 in group 3, the blocks start at 0 and 9. Groups that
    // are not wanted still advance the total, as their rows lie in between. The items must come in
    // the same ascending order as the sorted rows.
    long long running = 0;
    for (py::handle item : qn::getattr(syn_counts, k_items())()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        block_start[kv[0]] = py::int_(running);
        running += to_ll(kv[1]);
    }
    const bool check = assertions_on();
    py::list keep;
    for (py::handle group : py::iter(desired)) {
        py::object num_synth = qn::get_item(syn_counts, group);
        py::object num_required = qn::get_item(id_counts, group);
        // Taking more rows than the block holds would run on into the next larger group and give
        // the entity rows of the wrong size.
        if (check && qn::compare(num_synth, num_required, Py_LT)) {
            assertion_error("More rows required for num_rows = " + text_of(group) +
                            " category. Have " + text_of(py::int_(to_ll(num_synth))) +
                            " rows but require " + text_of(py::int_(to_ll(num_required))) + " rows.");
        }
        const long long start = qn::get_item(block_start, group).cast<long long>();
        const long long count = to_ll(num_required);
        // Takes the head of the block. If groups 2 and 3 start at 0 and 9 and need 6 and 4 rows,
        // the result is 0 to 5 followed by 9 to 12. The order follows desired, which has to match
        // the order of the numbered entities.
        for (long long k = 0; k < count; ++k) {
            keep.append(py::int_(start + k));
        }
    }
    return keep;
}

// Stable counting sort of rows by group code, rows without group last.
void order_by_code(const i64 *codes, py::ssize_t n, i64 groups, i64 *order, i64 *counts) {
    // Two extra slots: one for rows without group, which are treated as group number groups, and
    // one because counts are stored a place higher so that the sums turn into start positions.
    std::vector<i64> start(static_cast<size_t>(groups) + 2, 0);
    for (py::ssize_t i = 0; i < n; ++i) {
        const i64 c = codes[i] < 0 || codes[i] >= groups ? groups : codes[i];
        ++start[static_cast<size_t>(c) + 1];
    }
    // The sizes must be copied out before the next loop replaces them with running totals. The
    // rows without group are not reported.
    for (i64 g = 0; g < groups; ++g) {
        counts[g] = start[static_cast<size_t>(g) + 1];
    }
    for (size_t g = 1; g < start.size(); ++g) {
        start[g] += start[g - 1];
    }
    // Codes 1, 0, 1, -1 with two groups give starts 0, 1, 3 and the order 1, 0, 2, 3. Walking the
    // rows from first to last and advancing the start after each keeps equal codes in their
    // original order.
    for (py::ssize_t i = 0; i < n; ++i) {
        const i64 c = codes[i] < 0 || codes[i] >= groups ? groups : codes[i];
        order[start[static_cast<size_t>(c)]++] = i;
    }
}

py::object construct_selection(py::handle self, py::handle df_synth, py::handle df_unique_ids,
                               py::handle desired) {
    auto &pd = qn::imports().pandas;
    py::handle np = qn::imports().numpy.module();
    py::object category = attr(self, k_category_column());
    py::str reps_name("num_repetitions");
    // One row per wanted group, in the order of the dictionary. For 2 entities of group 2 and 1 of
    // group 3 the index is 2, 3 and the counts are 2, 1.
    py::object wanted = qn::getattr(pd.DataFrame(), k_from_dict_frame())(
        desired, "orient"_a = "index", "columns"_a = list_of({py::str("counts")}));
    qn::getattr(wanted, k_reset_index())("inplace"_a = true);
    py::str index_name("index");
    // Adds one row per entity for the start value, so groups 2 and 3 ask for 3 and 4 generated
    // rows.
    set_item(wanted, index_name,
             qn::getattr(qn::binary(PyNumber_Add, col(wanted, index_name), py::int_(1)),
                         k_astype())("int64"));
    // Repeats each group's row once per wanted entity: labels 0, 1 with counts 2, 1 become 0, 0,
    // 1, and the column then reads 3, 3, 4.
    wanted = qn::get_item(attr(wanted, k_loc()),
                          qn::getattr(attr(wanted, k_index()), k_repeat())(col(wanted, "counts"_s)));
    // The repeated labels are replaced by 0, 1, 2 because the join below matches on them: entity
    // number 1 gets the first value, number 2 the second, and so on.
    py::object repetition =
        qn::getattr(qn::getattr(col(wanted, index_name), k_reset_index())("drop"_a = true),
                    k_to_frame())(reps_name);
    // Entities that find no number of repetitions would have NaN and are removed, so that the
    // repeat below receives whole numbers.
    py::object ids = attr(qn::getattr(df_unique_ids, k_join())(repetition), k_dropna())();
    // Each entity's row repeated once per generated row it takes, by position.
    py::object each = np.attr("repeat")(np.attr("arange")(qn::length(ids)),
                                        qn::getattr(col(ids, reps_name), k_to_numpy())("int64"));
    // Row counts 3, 3, 4 expand three entities into ten rows, with the positions 0, 0, 0, 1, 1, 1,
    // 2, 2, 2, 2.
    ids = qn::getattr(ids, k_take())(each);
    // Takes back the extra row after it has served as the repeat count; from here on the column
    // holds the group itself and can be compared with the generated rows' group column.
    set_item(ids, reps_name, qn::binary(PyNumber_Subtract, col(ids, reps_name), py::int_(1)));
    ids = qn::getattr(ids, k_reset_index())("drop"_a = true);

    // The generated rows in ascending group order (stable; rows without group last), and the
    // number of rows of each group.
    py::dict sort_kwargs;
    // Sorted codes make the blocks of order_by_code ascend by group, which is the order that the
    // block starts in indexes_to_keep are computed from.
    sort_kwargs["sort"] = true;
    py::tuple factorized = qn::distinct::factorize(col(df_synth, category), sort_kwargs);
    auto codes = py::array_t<i64, py::array::c_style | py::array::forcecast>::ensure(factorized[0]);
    if (!codes) {
        throw py::error_already_set();
    }
    const py::ssize_t n = codes.size();
    const i64 groups = static_cast<i64>(qn::length(factorized[1]));
    py::array_t<i64> order(n);
    py::array_t<i64> counts(groups);
    {
        const i64 *c = codes.data();
        i64 *o = order.mutable_data();
        i64 *k = counts.mutable_data();
        py::gil_scoped_release nogil;
        order_by_code(c, n, groups, o, k);
    }
    py::object syn_counts = pd.Series()(counts, "index"_a = pd.Index()(factorized[1]));
    py::object id_counts = value_counts(col(ids, reps_name));
    // Called through the object with three views of the same data: what is wanted, what was
    // generated per group, and how many rows the numbered entities take per group.
    py::object keep = qn::getattr(self, k_get_indexes_to_keep())(desired, syn_counts, id_counts);
    auto positions = py::array_t<i64, py::array::c_style | py::array::forcecast>::ensure(
        np.attr("asarray")(keep, "dtype"_a = "int64"));
    if (!positions) {
        throw py::error_already_set();
    }
    const py::ssize_t r = positions.size();
    py::array_t<i64> rows(r);
    {
        const i64 *pos = positions.data();
        const i64 *o = order.data();
        i64 *dst = rows.mutable_data();
        for (py::ssize_t i = 0; i < r; ++i) {
            // The list of positions comes from a method that a subclass may replace, so the bounds
            // are checked here before it is used to index raw memory.
            if (pos[i] < 0 || pos[i] >= n) {
                qn::raise(PyExc_IndexError, "positional indexers are out-of-bounds");
            }
            // Two lookups in one: pos is a place in the group-sorted order, and o translates it to
            // a row of df_synth as it was passed in. The frame itself is not sorted.
            dst[i] = o[pos[i]];
        }
    }
    // The kept rows are relabelled from 0 so that the join pairs the first kept row with the first
    // entity row, and so on down the table.
    py::object kept =
        qn::getattr(qn::getattr(df_synth, k_take())(rows), k_reset_index())("drop"_a = true);
    py::object joined = qn::getattr(ids, k_join())(kept);
    // The group that came with a generated row must equal the group the entity was planned with. A
    // difference means that the order of desired, the blocks and the entity numbers no longer
    // agree.
    if (assertions_on()) {
        py::object same = qn::steal(PyObject_RichCompare(col(joined, category).ptr(),
                                                         col(joined, reps_name).ptr(), Py_EQ));
        if (!qn::truthy(attr(same, k_all())())) {
            assertion_error(text_of(category) +
                            " and num_repetitions should match in all cases from a correct join "
                            "but they do not match");
        }
    }
    return joined;
}

// ---------------------------------------------------------------- recombination

py::object undiff_categorical(py::handle self, py::handle df_synth) {
    py::object frame = py::reinterpret_borrow<py::object>(df_synth);
    py::dict mappings = attr(self, k_categorical_column_mappings());
    // The frame is copied at most once, and only if there is a column to restore. The shallow copy
    // shares the data, but a column assigned to it does not appear in the passed frame.
    bool copied = false;
    for (auto kv : py::reinterpret_borrow<py::dict>(attr(self, k_categorical_map()))) {
        py::handle column = kv.first;
        py::handle transition = kv.second;
        py::object table = qn::get_item(mappings, column);
        // Restores the previous side of the transition: a generated text from a to b puts a into
        // the row.
        py::object before = col(table, py::str(column) + py::str("_1"));
        // One hash lookup per row: transition text to its first row in the mapping table.
        py::array keys = object_array(col(table, transition));
        PyObject *const *k = static_cast<PyObject *const *>(keys.data());
        py::dict position;
        for (py::ssize_t i = 0, m = keys.size(); i < m; ++i) {
            // The first row wins if a text occurs more than once in the table. The dictionary
            // takes its own reference to the number, so the temporary may go away.
            if (PyDict_SetDefault(position.ptr(), k[i], py::int_(i).ptr()) == nullptr) {
                throw py::error_already_set();
            }
        }
        py::array cells = object_array(col(frame, transition));
        PyObject *const *c = static_cast<PyObject *const *>(cells.data());
        const py::ssize_t n = cells.size();
        py::array_t<i64> where(n);
        i64 *w = where.mutable_data();
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *hit = nullptr;
            if (PyObject_Hash(c[i]) == -1) {
                PyErr_Clear(); // an unhashable generated value matches no transition
            } else {
                // Returns a borrowed pointer, and an empty one both for a missing key and for an
                // error, so the pending error is checked separately. A generated text that was not
                // in the source ends as -1.
                hit = PyDict_GetItemWithError(position.ptr(), c[i]);
                if (hit == nullptr && PyErr_Occurred()) {
                    throw py::error_already_set();
                }
            }
            w[i] = hit == nullptr ? -1 : PyLong_AsLongLong(hit);
        }
        // With allow_fill, pandas reads -1 as a missing value instead of the last row, so an
        // unknown transition gives a missing category and not a wrong one.
        py::object restored =
            qn::imports().pandas.take()(attr(before, k_values()), where, "allow_fill"_a = true);
        if (!copied) {
            frame = qn::getattr(frame, k_copy())("deep"_a = false);
            copied = true;
        }
        set_item(frame, column, restored);
    }
    return frame;
}

py::object undiff_continuous(py::handle self, py::handle frame, py::handle first_idx) {
    auto &pd = qn::imports().pandas;
    py::handle np = qn::imports().numpy.module();
    py::object category = attr(self, k_category_column());
    py::object augmented = attr(self, k_df_augmented());
    // Grouped by the generated entity number and not by the source id column, since that number
    // says which rows belong together after the selection.
    Entities e = entities_of(col(frame, attr(self, k_unique_id_column())));
    const py::ssize_t n = e.size();
    // The entities' first rows as the caller found them, whatever rows the entity index sees as
    // first: both name the same rows.
    (void)first_idx;
    for (auto kv : py::reinterpret_borrow<py::dict>(attr(self, k_continuous_map()))) {
        py::handle column = kv.first;
        py::handle diff_name = kv.second;
        // The start value is the mean of the original column over the source rows of the same
        // group. It has to come from df_augmented, which still holds the undifferenced values.
        py::object means = attr(qn::get_item(qn::getattr(augmented, k_groupby())(category), column),
                                k_mean())();
        // Gives each row the mean of its own group, although the sums use it on the entities'
        // first rows only. A group unknown to the source gets a missing start.
        py::object starts = qn::getattr(col(frame, category), k_map())(means);
        py::object start_dtype = attr(starts, k_dtype());
        py::object diff_sr = col(frame, diff_name);
        py::object diff_dtype = attr(diff_sr, k_dtype());
        // Dtypes that are not NumPy's answer with a question mark, which matches none of the time
        // kinds below.
        auto kind_of = [](py::handle dtype) {
            return py::isinstance<py::dtype>(dtype)
                       ? py::reinterpret_borrow<py::dtype>(dtype).kind()
                       : '?';
        };
        const char start_kind = kind_of(start_dtype);
        const char diff_kind = kind_of(diff_dtype);
        if (start_kind == 'M' || start_kind == 'm' || diff_kind == 'm') {
            // Differences and starts are both brought to nanoseconds before they are viewed as
            // integers; adding counts of different units would give wrong times.
            py::object d = qn::getattr(
                np.attr("ascontiguousarray")(
                    qn::getattr(pd.to_timedelta()(diff_sr), k_to_numpy())("dtype"_a = "m8[ns]")),
                k_view())("int64");
            // Decides what the result is: a date-time start plus durations gives points in time, a
            // duration start gives durations. A missing start leaves an entity without values only
            // in the first case.
            const bool points = start_kind == 'M';
            py::object s = qn::getattr(
                np.attr("ascontiguousarray")(qn::getattr(
                    points ? pd.to_datetime()(starts) : pd.to_timedelta()(starts),
                    k_to_numpy())("dtype"_a = points ? "M8[ns]" : "m8[ns]")),
                k_view())("int64");
            auto dv = py::array_t<i64, py::array::c_style | py::array::forcecast>::ensure(d);
            auto sv = py::array_t<i64, py::array::c_style | py::array::forcecast>::ensure(s);
            // The loop indexes both arrays up to n - 1 without further checks, so the lengths have
            // to agree here.
            if (!dv || !sv || dv.size() != n || sv.size() != n) {
                qn::raise(PyExc_ValueError, "The differences and their entities differ in length.");
            }
            py::array out = np.attr("empty")(n, "dtype"_a = points ? "M8[ns]" : "m8[ns]");
            i64 *dst = static_cast<i64 *>(out.mutable_data());
            const i64 *dp = dv.data();
            const i64 *sp = sv.data();
            const i64 *codes = e.codes.data();
            const i64 *prev = e.previous.data();
            const i64 m = e.num_entities;
            bool fits;
            {
                py::gil_scoped_release nogil;
                fits = cumulate_times(dp, sp, codes, prev, n, m, points, dst);
            }
            if (!fits) {
                qn::raise(PyExc_OverflowError, "A running sum of the column '" + text_of(column) +
                                                   "' lies outside the range of a date-time.");
            }
            // A bare array is assigned by position. This matches because the entity index was
            // computed from the same frame in the same row order.
            set_item(frame, column, out);
            continue;
        }
        // The copy matters because cumulate_numbers writes the start values into this buffer, and
        // writing into shared memory would change the frame behind pandas' back. Missing values of
        // nullable dtypes become NaN.
        py::array_t<double> d = py::array_t<double>::ensure(qn::getattr(diff_sr, k_to_numpy())(
            "dtype"_a = "float64", "na_value"_a = std::numeric_limits<double>::quiet_NaN(),
            "copy"_a = true));
        auto sv = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
            qn::getattr(starts, k_to_numpy())(
                "dtype"_a = "float64", "na_value"_a = std::numeric_limits<double>::quiet_NaN()));
        if (!d || !sv || d.size() != n || sv.size() != n) {
            qn::raise(PyExc_ValueError, "The differences and their entities differ in length.");
        }
        py::array_t<double> out(n);
        double *dp = d.mutable_data();
        const double *sp = sv.data();
        double *dst = out.mutable_data();
        const i64 *codes = e.codes.data();
        const i64 *prev = e.previous.data();
        const i64 m = e.num_entities;
        {
            py::gil_scoped_release nogil;
            // With a group mean of 50 and differences 3 and -1 after the first row, the entity
            // reads 50, 53, 52. Its first row is removed later, so 53 and 52 remain.
            cumulate_numbers(dp, sp, codes, prev, n, m, dst);
        }
        set_item(frame, diff_name, d); // the first rows now hold their start values
        set_item(frame, column, out);
    }
    return qn::self_ref(frame);
}

py::object postprocess(py::handle self, py::handle df_synth, py::object desired) {
    auto &pd = qn::imports().pandas;
    // An empty dictionary is treated like none given and falls back to the entity counts of the
    // source.
    if (desired.is_none() || !qn::truthy(desired)) {
        desired = attr(self, k_category_counts());
    }
    qn::require_exact(desired, &PyDict_Type, "desired_category_counts");
    // Entities are numbered, selected and given start values in ascending group order.
    py::dict ascending;
    // Sorting fixes the order that the later steps share: entity numbers are handed out group by
    // group, and the generated rows are taken from blocks in the same order.
    for (py::handle item : qn::imports().std.sorted()(qn::getattr(desired, k_items())())) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        ascending[kv[0]] = kv[1];
    }
    py::object id = attr(self, k_primary_id_column());
    py::list check_columns;
    // The caller's frame must bring the id column and the difference columns. These checks come
    // before any row is selected, with the groups checked before their supply, which looks the
    // groups up.
    check_columns.append(id);
    qn::extend(check_columns, attr(self, k_diff_col_names()));
    qn::getattr(self, k_verify_columns())(df_synth, check_columns);
    qn::getattr(self, k_verify_counts())(df_synth, ascending);
    qn::getattr(self, k_verify_supply())(df_synth, ascending);
    // Every later step makes new frames, so the caller's frame stays as it is without a copy.
    py::object frame = py::reinterpret_borrow<py::object>(df_synth);
    long long total = 0;
    long long expected = 0;
    // For two entities of group 2 and one of group 3, total is 3 and expected is 2 times 2 plus 3,
    // hence 7. The selection holds 10 rows, and one per entity is dropped.
    for (auto kv : ascending) {
        total += to_ll(kv.second);
        expected += to_ll(kv.first) * to_ll(kv.second);
    }
    py::dict uid;
    // The upper bound of arange is excluded, so the numbers run from 1 to total, one for each
    // wanted entity.
    uid[attr(self, k_unique_id_column())] =
        qn::imports().numpy.module().attr("arange")(1, total + 1, "dtype"_a = "int64");
    py::object df_unique_ids = pd.DataFrame()(uid);
    py::object selected = qn::getattr(self, k_construct())(frame, df_unique_ids, ascending);
    // The labels are taken before the values are rebuilt and stay usable because neither
    // rebuilding step relabels or reorders rows.
    py::object first =
        qn::getattr(self, k_first_rows())(selected, attr(self, k_unique_id_column()));
    selected = qn::getattr(self, k_undiff_categorical())(selected);
    // Must run before the first rows are dropped: they hold the start values that the running sums
    // begin with.
    selected = qn::getattr(self, k_undiff_continuous())(selected, ascending, first);
    selected = qn::getattr(selected, k_drop())("index"_a = first);
    // Removes the working columns. The entity number stays, as it is the sole link between the
    // rows of a rebuilt entity.
    py::list drop_columns = qn::new_list(attr(self, k_diff_col_names()));
    drop_columns.append(attr(self, k_category_column()));
    drop_columns.append("num_repetitions"_s);
    selected = qn::getattr(selected, k_drop())("columns"_a = drop_columns);
    selected = qn::getattr(selected, k_reset_index())("drop"_a = true);
    const long long rows = static_cast<long long>(qn::length(selected));
    // Compares the result with the number computed from the request alone, so a lost or doubled
    // row in one of the joins shows up here when assertions are on.
    if (assertions_on() && rows != expected) {
        assertion_error("Expected to have " + std::to_string(expected) + " rows but actually have " +
                        std::to_string(rows));
    }
    return selected;
}

// ---------------------------------------------------------------- path discovery

py::object join_paths(py::handle df_l, py::handle df_r, py::handle left, py::handle right,
                      py::handle index) {
    // The end of a left path and the start of a right path get the same name and become the merge
    // key, while the outer ends keep their names. A path from A to B and one from B to C become
    // one from A to C.
    py::dict rename_l;
    rename_l[right] = "inner"_s;
    rename_l[index] = "index_left"_s;
    py::dict rename_r;
    rename_r[left] = "inner"_s;
    rename_r[index] = "index_right"_s;
    py::object l = qn::getattr(df_l, k_rename())("columns"_a = rename_l);
    py::object r = qn::getattr(df_r, k_rename())("columns"_a = rename_r);
    // An outer merge also keeps paths without a partner, which have a missing index on the other
    // side. Row 1 with no successor becomes [1, -1], and row 0 with no predecessor becomes [-1,
    // 0].
    py::object merged = qn::getattr(l, k_merge())(r, "on"_a = "inner", "how"_a = "outer");
    merged = qn::getattr(merged, k_drop())("columns"_a = "inner");
    py::array a = object_array(col(merged, "index_left"_s));
    py::array b = object_array(col(merged, "index_right"_s));
    PyObject *const *pa = static_cast<PyObject *const *>(a.data());
    PyObject *const *pb = static_cast<PyObject *const *>(b.data());
    const py::ssize_t n = a.size();
    py::list joined(n);
    py::list keep(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::list both = qn::new_list(element_list(pa[i]));
        // The left rows come first, so the list reads in the direction of the path. The joined
        // list is meant to be separate from both cells, as one path may take part in several
        // pairs.
        qn::extend(both, element_list(pb[i]));
        py::object seen = qn::steal(PySet_New(both.ptr()));
        // A set smaller than the list means that a row would be used twice, which also rules out
        // cycles without end. The marker counts too, so a kept path holds -1 at most once.
        keep[static_cast<size_t>(i)] = py::bool_(qn::length(seen) == qn::length(both));
        // The list slot takes over the reference that release gives up, so no count has to be
        // changed. The set was built before this point because both is empty afterwards.
        PyList_SET_ITEM(joined.ptr(), i, both.release().ptr());
    }
    py::object out = qn::getattr(merged, k_drop())("columns"_a = list_of({"index_left"_s, "index_right"_s}));
    set_item(out, "index"_s,
             qn::imports().pandas.Series()(joined, "index"_a = attr(out, k_index()), "dtype"_a = "object"));
    // As a bare boolean array the mask selects by position, which matches keep, filled in the row
    // order of merged.
    py::object mask = qn::imports().numpy.module().attr("array")(keep, "dtype"_a = "bool");
    return qn::get_item(out, mask);
}

} // namespace

// The steps are registered under the same texts that the QN_NAME entries at the top hold, and the
// code looks them up by those texts at run time. Renaming a method here alone compiles but fails
// when the lookup happens; a subclass can replace a step for the same reason.
PYBIND11_MODULE(chronel, m) {
    py::object cls =
        qn::ClassBuilder(m, "ChronelDifferenceTransformer")
            .doc("Differences multi-row entities for single-table learning and rebuilds whole "
                 "entities from\ngenerated difference rows.\n\n"
                 "Rows are grouped by the id column and ordered by the time column; every row is "
                 "tagged with\nits entity's row count (its group, in `category_column`). "
                 "Single-row entities are kept as\nthey are; the rows of the others become "
                 "differences from the previous row of the same entity\n(continuous columns) "
                 "and transitions \"(previous, current)\" (categorical, object columns).\n\n"
                 "Parameters\n----------\n"
                 "df : pd.DataFrame\n    The entity frame; listed columns are converted to "
                 "date-times in place.\n"
                 "primary_id_column : str\n    The entity id column.\n"
                 "primary_chronel_column : str\n    The time column.\n"
                 "columns_to_diff : list\n    The columns to difference.\n"
                 "columns_to_cast_to_chronel_datatypes : list, optional\n    Columns to "
                 "convert to date-times first.\n")
            .def("__init__",
                 {"self", "df: pd.DataFrame", "primary_id_column: str",
                  "primary_chronel_column: str", "columns_to_diff: List[str]",
                  "columns_to_cast_to_chronel_datatypes: Optional[List[str]]"_p = py::none()},
                 [](py::handle self, py::object df, qn::Exact<py::str> id, qn::Exact<py::str> time,
                    qn::Exact<py::list> columns_to_diff,
                    std::optional<qn::Exact<py::list>> cast) {
                     py::object chronel = cast ? py::object(*cast) : py::none();
                     // The plain parameters are stored first because the steps called below read
                     // them from the object and not from arguments.
                     qn::setattr(self, k_df(), df);
                     qn::setattr(self, k_primary_id_column(), id);
                     qn::setattr(self, k_primary_chronel_column(), time);
                     qn::setattr(self, k_columns_to_diff(), columns_to_diff);
                     qn::setattr(self, k_chronel_columns(), chronel);
                     py::list required;
                     required.append(id);
                     required.append(time);
                     qn::extend(required, columns_to_diff);
                     // Runs before the first access to a listed column, so a misspelt name is
                     // reported by a readable message when assertions are on.
                     qn::getattr(self, k_verify_columns())(df, required);
                     if (!chronel.is_none() && qn::length(chronel) > 0) {
                         qn::getattr(self, k_verify_columns())(df, chronel);
                         // Conversion must come before the columns are split by dtype: dates held
                         // as text have object dtype and would count as categories, while
                         // converted ones are differenced as times.
                         qn::setattr(self, k_df(),
                                     qn::getattr(self, k_convert_columns())(df, chronel));
                     }
                     py::object frame = attr(self, k_df());
                     // Both working names are picked against the frame's columns, so a source
                     // column called NUM_GROUP_ENTRIES leads to NUM_GROUP_ENTRIES_1 here and is
                     // not overwritten.
                     qn::setattr(self, k_category_column(),
                                 qn::getattr(self, k_get_safe_column_name())(
                                     frame, "NUM_GROUP_ENTRIES"_s));
                     qn::setattr(self, k_unique_id_column(),
                                 qn::getattr(self, k_get_safe_column_name())(frame,
                                                                             "UNIQUE_ID"_s));
                     py::tuple split = qn::getattr(self, k_split_columns())();
                     qn::setattr(self, k_continuous_columns_to_diff(), split[0]);
                     qn::setattr(self, k_categorical_columns_to_diff(), split[1]);
                     // A transition needs three working columns named after its column; one the
                     // frame already has would be overwritten or dropped.
                     for (py::handle c : py::iter(split[1])) {
                         // For a column named state, a frame that already has state_diff is
                         // refused. The check also ensures that the name search below returns that
                         // very name, which the mapping tables use with a fixed suffix.
                         for (const char *suffix : {"_1", "_2", "_diff"}) {
                             py::object taken = py::str(c) + py::str(suffix);
                             if (has_column(frame, taken)) {
                                 qn::raise(PyExc_ValueError,
                                           "The categorical column " + text_of(py::repr(c)) +
                                               " cannot be differenced: the frame already has "
                                               "the column " +
                                               text_of(py::repr(taken)) +
                                               ", which its transitions need.");
                             }
                         }
                     }
                     py::object continuous_map =
                         qn::getattr(self, k_get_safe_col_diff_names())(split[0]);
                     py::object categorical_map =
                         qn::getattr(self, k_get_safe_col_diff_names())(split[1]);
                     qn::setattr(self, k_continuous_map(), continuous_map);
                     qn::setattr(self, k_categorical_map(), categorical_map);
                     // Continuous names come first, then categorical ones. The list tells
                     // postprocess which columns to require in generated rows and which to drop at
                     // the end.
                     py::list names;
                     qn::extend(names, qn::getattr(continuous_map, k_values())());
                     qn::extend(names, qn::getattr(categorical_map, k_values())());
                     qn::setattr(self, k_diff_col_names(), names);
                     // From here on the order is fixed by data: the groupings need the working
                     // column names, the split needs the groupings, and the differences need the
                     // multi-row part and both name maps.
                     py::tuple grouped = qn::getattr(self, k_add_groupings())();
                     qn::setattr(self, k_df_augmented(), grouped[0]);
                     py::tuple parts = qn::getattr(self, k_split_df())(grouped[1]);
                     qn::setattr(self, k_df_1_entry_per_group(), parts[0]);
                     // get_diff adds its columns to the frame it receives, here the multi-row
                     // part. The augmented frame stays undifferenced and is read again for counts
                     // and start values.
                     py::tuple diffed = qn::getattr(self, k_get_diff())(parts[1]);
                     qn::setattr(self, k_df_multi_entry_per_group_diff(), diffed[0]);
                     qn::setattr(self, k_categorical_column_mappings(), diffed[1]);
                     qn::setattr(self, k_category_counts(), qn::getattr(self, k_get_counts())());
                 })
            .def_classmethod(
                "verify_columns_exist_in_df",
                {"cls", "df: pd.DataFrame", "columns: List[str]", "-> None"},
                [](py::handle, py::handle df, qn::Exact<py::list> columns) {
                    verify_columns(df, columns);
                },
                qn::doc("Asserts that every listed column is a column of df."))
            .def_classmethod(
                "get_safe_column_name",
                {"cls", "df: pd.DataFrame", "desired_column_name: str", "-> str"},
                [](py::handle, py::handle df, qn::Exact<py::str> desired) {
                    return safe_column_name(df, desired);
                },
                qn::doc("desired_column_name, or the first of it + \"_1\", + \"_2\", ... that "
                        "df has no column of."))
            .def_classmethod(
                "convert_columns_to_time_dtype",
                {"cls", "df: pd.DataFrame", "chronel_columns: List[str]", "-> pd.DataFrame"},
                [](py::handle, py::handle df, qn::Exact<py::list> columns) {
                    for (py::handle c : columns) {
                        // Each column is replaced in the frame that was passed in, so the caller
                        // sees the conversion too. A column listed twice is simply converted
                        // again.
                        set_item(df, c, qn::imports().pandas.to_datetime()(col(df, c)));
                    }
                    return qn::self_ref(df);
                },
                qn::doc("Converts the listed columns to date-times in place; returns df."))
            .def(
                "_get_safe_col_diff_names",
                {"self", "columns_to_diff: List[str]", "-> Dict[str, str]"},
                [](py::handle self, qn::Exact<py::list> columns) {
                    py::dict out;
                    py::object df = attr(self, k_df());
                    for (py::handle c : columns) {
                        // The suffix is added first and the search for a free name runs on the
                        // result, so column x becomes x_diff, or x_diff_1 if the frame already has
                        // x_diff.
                        out[c] = qn::getattr(self, k_get_safe_column_name())(
                            df, py::str(c) + py::str("_diff"));
                    }
                    return out;
                },
                qn::doc("The difference column name of each column."))
            .def(
                "_split_columns_to_diff_into_continuous_and_categorical",
                {"self", "-> Tuple[List[str], List[str]]"},
                [](py::handle self) {
                    py::object dtypes = attr(attr(self, k_df()), k_dtypes());
                    py::list continuous, categorical;
                    for (py::handle c : attr(self, k_columns_to_diff())) {
                        if (qn::compare(qn::get_item(dtypes, c), py::str("O"), Py_EQ)) {
                            categorical.append(c);
                        } else {
                            continuous.append(c);
                        }
                    }
                    return py::make_tuple(continuous, categorical);
                },
                qn::doc("(continuous columns, categorical columns): object dtype is "
                        "categorical."))
            .def(
                "_add_groupings_defined_by_number_of_entries",
                {"self", "-> Tuple[pd.DataFrame, pd.DataFrame]"},
                [](py::handle self) { return add_groupings(self); },
                qn::doc("(the frame sorted by id and time with each row's entity row count, the "
                        "row count of every id)."))
            .def(
                "_split_df_into_single_and_multi_entry_dfs",
                {"self", "group_counts: pd.DataFrame", "-> Tuple[pd.DataFrame, pd.DataFrame]"},
                [](py::handle self, py::handle group_counts) {
                    return split_single_and_multi(self, group_counts);
                },
                qn::doc("(rows of single-row entities without the group column, rows of the "
                        "others)."))
            .def(
                "_get_diff",
                {"self", "df_multi_entry_per_group", "-> Tuple[pd.DataFrame, Dict[str, pd.DataFrame]]"},
                [](py::handle self, py::handle frame) { return get_diff(self, frame); },
                qn::doc("(difference frame, mapping table of each categorical column)."))
            .def(
                "_get_counts_of_categories", {"self", "-> Dict[int, int]"},
                [](py::handle self) { return get_counts(self); },
                qn::doc("Entity row count (2 or more) to the number of entities with that many "
                        "rows."))
            .def(
                "_verify_there_is_enough_synthetic_data_to_recombine_desired_structures",
                {"self", "df_synth: pd.DataFrame", "desired_category_counts: Dict[int, int]"},
                [](py::handle self, py::handle df_synth, qn::Exact<py::dict> desired) {
                    verify_supply(self, df_synth, desired);
                },
                qn::doc("Asserts count × (group + 1) generated rows for every wanted group."))
            .def(
                "_verify_desired_category_counts_categories_exist_and_numbers_are_valid",
                {"self", "df_synth: pd.DataFrame", "desired_category_counts: Dict[int, int]"},
                [](py::handle self, py::handle df_synth, qn::Exact<py::dict> desired) {
                    verify_counts(self, df_synth, desired);
                },
                qn::doc("Asserts that the wanted groups were generated and their counts are "
                        "positive."))
            .def_classmethod(
                "_get_indexes_to_keep",
                {"cls", "desired_category_counts: Dict[int, int]", "syn_category_counts",
                 "unique_id_category_counts", "-> List[int]"},
                [](py::handle, qn::Exact<py::dict> desired, py::handle syn, py::handle ids) {
                    return indexes_to_keep(desired, syn, ids);
                },
                qn::doc("Positions in the group-sorted generated rows: the first rows of each "
                        "wanted group's\nblock, as many as its entities take."))
            .def(
                "_get_indexes_of_first_row_of_each_unique_id",
                {"self", "df: pd.DataFrame", "id_column_name: str"},
                [](py::handle self, py::handle df, qn::Exact<py::str> id_column) {
                    return first_rows(self, df, id_column);
                },
                qn::doc("The row label of each entity's first row, ordered by ascending "
                        "group."))
            .def(
                "_construct_vectors_of_identical_shape_to_allow_vectorized_operations_for_"
                "performance_enhancements",
                {"self", "df_synth: pd.DataFrame", "df_unique_ids: pd.DataFrame",
                 "desired_category_counts: Dict[int, int]", "-> pd.DataFrame"},
                [](py::handle self, py::handle df_synth, py::handle df_unique_ids,
                   qn::Exact<py::dict> desired) {
                    return construct_selection(self, df_synth, df_unique_ids, desired);
                },
                qn::doc("The generated rows cut into numbered entities: group + 1 rows per "
                        "wanted entity, with\nits number and its group (\"num_repetitions\")."))
            .def(
                "_undiff_categorical_columns", {"self", "df_synth: pd.DataFrame", "-> pd.DataFrame"},
                [](py::handle self, py::handle df_synth) {
                    return undiff_categorical(self, df_synth);
                },
                qn::doc("A frame with each transition's previous category restored under its "
                        "column's name."))
            .def(
                "_undiff_continuous_columns",
                {"self", "df_synth: pd.DataFrame", "desired_category_counts: Dict[int, int]",
                 "first_rows_of_each_person_idx", "-> pd.DataFrame"},
                [](py::handle self, py::handle df_synth, qn::Exact<py::dict>,
                   py::handle first_idx) { return undiff_continuous(self, df_synth, first_idx); },
                qn::doc("Adds each continuous column as its group's start value plus the running "
                        "sums of the\ndifferences within the entity, in place."))
            .def(
                "postprocess_chronel_difference_method",
                {"self", "df_synth: pd.DataFrame",
                 "desired_category_counts: Optional[Dict[int, int]]"_p = py::none(),
                 "-> pd.DataFrame"},
                [](py::handle self, py::handle df_synth,
                   std::optional<qn::Exact<py::dict>> desired) {
                    return postprocess(self, df_synth,
                                       desired ? py::object(*desired) : py::none());
                },
                qn::doc("Whole entities from generated difference rows: for every wanted group "
                        "(default: as many as\nthe source had) that many entities, numbered "
                        "from 1 in `unique_id_column`, their values\nrebuilt."))
            .def_classmethod(
                "expand_category_edges_in_df",
                {"cls", "df: pd.DataFrame",
                 "categorical_column_mappings: Dict[str, pd.DataFrame]", "-> pd.DataFrame"},
                [](py::handle, py::handle df, qn::Exact<py::dict> mappings) {
                    // Works on a copy, so the merged columns do not reach the frame that was
                    // passed in.
                    py::object expanded = qn::getattr(df, k_copy())();
                    for (auto kv : mappings) {
                        // The left merge keeps rows whose transition is in no table, with missing
                        // categories on both sides. An entity's first transition from None is such
                        // a row.
                        expanded = qn::getattr(expanded, k_merge())(
                            kv.second, "on"_a = py::str(kv.first) + py::str("_diff"),
                            "how"_a = "left");
                    }
                    return expanded;
                },
                qn::doc("df with each mapping table's previous and current categories merged "
                        "in."))
            .def_classmethod(
                "create_starting_df_for_path_discovery",
                {"cls", "df_expanded: pd.DataFrame", "categorical_column_mappings",
                 "-> pd.DataFrame"},
                [](py::handle, py::handle expanded, py::handle mappings) {
                    if (assertions_on() && qn::length(mappings) != 1) {
                        assertion_error(
                            "Currently consistent paths created via only 1 category are "
                            "supported, but multiple categories with potential paths are "
                            "present in the current dataset: '" +
                            text_of(qn::getattr(mappings, k_keys())()) + "'.");
                    }
                    py::object first = qn::get_item(qn::new_list(mappings), py::int_(0));
                    py::str c1(py::str(first) + py::str("_1"));
                    py::str c2(py::str(first) + py::str("_2"));
                    // Turning the index into a column records the row number of each transition.
                    // After the merge in expand_category_edges_in_df the index runs from 0, so
                    // these numbers are positions that retrieve_longest_path can use.
                    py::object start =
                        attr(col(expanded, list_of({c1, c2})), k_reset_index())();
                    // The new first column is called index or carries the name of the old index,
                    // so it is addressed by its place in the list instead of by name.
                    py::list names = attr(attr(start, k_columns()), k_tolist())();
                    py::dict rename;
                    rename[names[0]] = "index"_s;
                    rename[c1] = "left"_s;
                    rename[c2] = "right"_s;
                    return qn::getattr(start, k_rename())("columns"_a = rename);
                },
                qn::doc("The start table: one one-step path (\"index\", \"left\", \"right\") "
                        "per row."))
            .def_classmethod(
                "make_element_a_list", {"cls", "item", "-> list"},
                [](py::handle, py::handle item) -> py::object {
                    if (PyList_Check(item.ptr())) {
                        return py::reinterpret_borrow<py::object>(item);
                    }
                    py::list out;
                    out.append(item);
                    return std::move(out);
                },
                qn::doc("item when it is a list, else [item]."))
            .def_classmethod(
                "join_df",
                {"cls", "df_l: pd.DataFrame", "df_r: pd.DataFrame", "left: str"_p = "left",
                 "right: str"_p = "right", "index: str"_p = "index", "-> pd.DataFrame"},
                [](py::handle, py::handle l, py::handle r, qn::Exact<py::str> left,
                   qn::Exact<py::str> right, qn::Exact<py::str> index) {
                    return join_paths(l, r, left, right, index);
                },
                qn::doc("Every path of df_l extended by every path of df_r that starts where it "
                        "ends; paths that\nwould use a row twice are left out."))
            .def_classmethod(
                "iteratively_discover_paths_linear",
                {"cls", "df: pd.DataFrame", "df_start: Optional[pd.DataFrame]"_p = py::none(),
                 "max_path_length: int"_p = 10, "index: str"_p = "index", "-> pd.DataFrame"},
                [](py::handle cls, py::object df, py::object df_start, py::handle limit,
                   py::handle index) {
                    if (df_start.is_none()) {
                        df_start = df;
                    }
                    py::object current = py::int_(0);
                    for (long i = 0, n = to_ll(limit); i < n; ++i) {
                        // The right side is the start table in each round, so a path grows by one
                        // element at a time while the table on the left is replaced.
                        df = qn::getattr(cls, k_join_df())(df, df_start);
                        py::object longest = max_length(df, index);
                        // Two transitions A to B and B to C give greatest lengths 2, 3 and 3, the
                        // markers for open ends included. The third round brings nothing longer,
                        // so the loop ends there.
                        if (equal(current, longest)) {
                            print_line("The previous max path length was " +
                                       number_text(current) +
                                       " and this did not change in the last iteration which "
                                       "means we have reached the longest length possible so "
                                       "the loop will stop early.");
                            return df;
                        }
                        current = longest;
                    }
                    return df;
                },
                qn::doc("Lengthens the paths one step per iteration until they stop growing."))
            .def_classmethod(
                "iteratively_discover_paths_exponential",
                {"cls", "df_start: pd.DataFrame", "max_path_order: int"_p = 10,
                 "index: str"_p = "index", "-> pd.DataFrame"},
                [](py::handle cls, py::object df_start, py::handle limit, py::handle index) {
                    py::object df = df_start;
                    py::object current = py::int_(0);
                    for (long i = 0, n = to_ll(limit); i < n; ++i) {
                        // Both sides are the current table, so paths of length 4 can join into
                        // paths of length 8 in a single round.
                        py::object fresh = qn::getattr(cls, k_join_df())(df, df);
                        const py::ssize_t rows = qn::length(fresh);
                        py::object longest = max_length(fresh, index);
                        // The row count has to be tested on its own, as the length of an empty
                        // table is NaN and compares as not less. An equal length does not stop the
                        // loop here, unlike in the combined search.
                        if (rows == 0 || less(longest, current)) {
                            print_line("The previous max path length was " +
                                       number_text(current) +
                                       " and the last iteration resulted in " +
                                       std::to_string(rows) + " rows produced and max path length " +
                                       number_text(longest) +
                                       " so returning the previous iteration instead.");
                            return df;
                        }
                        df = fresh;
                        current = longest;
                    }
                    return df;
                },
                qn::doc("Joins the paths with themselves, so that their lengths roughly double, "
                        "while that adds\nrows."))
            .def_classmethod(
                "iteratively_discover_paths_combined",
                {"cls", "df_start: pd.DataFrame", "max_path_iterations: int"_p = 100,
                 "index: str"_p = "index", "-> pd.DataFrame"},
                [](py::handle cls, py::object df_start, py::handle limit, py::handle index) {
                    py::object df_left = df_start, df_right = df_start;
                    py::object current = py::int_(0);
                    bool linear = false;
                    for (long i = 0, n = to_ll(limit); i < n; ++i) {
                        // Looked up on the class, so a subclass with its own join_df is used.
                        // While doubling, both sides hold the same table; afterwards the right
                        // side is the start table.
                        py::object fresh = qn::getattr(cls, k_join_df())(df_left, df_right);
                        const py::ssize_t rows = qn::length(fresh);
                        py::object longest = max_length(fresh, index);
                        // The comparison with NaN is false for an empty table, so the row count
                        // must be checked first. Equal length already counts as no progress.
                        if (rows == 0 || less_equal(longest, current)) {
                            // A second round without progress, now in steps of one, ends the
                            // search with the table that the previous round left. The first such
                            // round only switches the mode.
                            if (linear) {
                                print_line("End of linear run too");
                                return df_left;
                            }
                            print_line("The previous max path length was " +
                                       number_text(current) +
                                       " and the last iteration resulted in " +
                                       std::to_string(rows) + " rows produced and max path length " +
                                       number_text(longest) +
                                       " so switching to linear expansion instead.");
                            linear = true;
                            df_right = df_start;
                        }
                        set_path_lengths(fresh, index);
                        // Marks the rows whose length equals the greatest one. Shorter paths are
                        // given up here, so the search does not return to them in a later round.
                        py::object top = qn::steal(PyObject_RichCompare(
                            col(fresh, "path_length"_s).ptr(),
                            attr(col(fresh, "path_length"_s), k_max())().ptr(), Py_EQ));
                        fresh = qn::get_item(fresh, top);
                        // The helper column is removed before the table is joined again, otherwise
                        // both sides would bring one and the merge would rename them.
                        fresh = qn::getattr(fresh, k_drop())("columns"_a = "path_length");
                        // Ten rows bound the next join: when doubling, both sides have at most
                        // ten, so even if each pair matched there would be at most 100 matched
                        // rows.
                        fresh = qn::getattr(fresh, k_head())(10);
                        df_left = fresh;
                        // In steps of one the right side must stay the start table; overwriting it
                        // with the longest paths would bring back the doubling that has just
                        // stopped working.
                        if (!linear) {
                            df_right = fresh;
                        }
                        current = longest;
                    }
                    return df_left;
                },
                qn::doc("Doubling iterations while they lengthen the paths, then one step per "
                        "iteration, keeping\nthe 10 first longest paths each time."))
            .def_classmethod(
                "retrieve_longest_path",
                {"cls", "df_original: pd.DataFrame", "df_paths: pd.DataFrame",
                 "index"_p = "index", "-> pd.DataFrame"},
                [](py::handle, py::handle original, py::handle paths, py::handle index) {
                    // Adds the length column to the passed table itself. The path is looked up by
                    // label afterwards, so the labels of the table have to be unique.
                    set_path_lengths(paths, index);
                    py::object best = attr(col(paths, "path_length"_s), k_idxmax())();
                    py::object path = qn::get_item(attr(paths, k_loc()), py::make_tuple(best, index));
                    py::object marker = py::int_(-1);
                    // The marker has to go before the positional lookup, where -1 would select the
                    // last row of the frame. One removal is enough because join_paths keeps no
                    // path with two markers.
                    if (qn::contains(path, marker)) {
                        qn::getattr(path, k_remove())(marker);
                    }
                    // Selecting by a list of positions returns the rows in the order of that list,
                    // which is the order of the path and not that of the frame.
                    return qn::get_item(attr(original, k_iloc()), path);
                },
                qn::doc("The rows of df_original on the longest path (the earliest of equal "
                        "ones), in path order."))
            .def_classmethod(
                "get_valid_path",
                {"cls", "df: pd.DataFrame", "categorical_column_mappings", "-> pd.DataFrame"},
                [](py::handle cls, py::handle df, py::handle mappings) {
                    py::object expanded = qn::getattr(cls, k_expand())(df, mappings);
                    py::object start = qn::getattr(cls, k_create_start())(expanded, mappings);
                    py::object paths = qn::getattr(cls, k_combined())(start);
                    // The rows are taken from df and not from the expanded frame, so the result
                    // has df's own columns. The positions fit because the left merge keeps the row
                    // order of df.
                    return qn::getattr(cls, k_retrieve())(df, paths);
                },
                qn::doc("The rows of df on the longest consistent path of transitions of its "
                        "one categorical\ncolumn."))
            .finish();
    (void)cls;
}

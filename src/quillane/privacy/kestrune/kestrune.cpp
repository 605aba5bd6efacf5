// quillane.privacy.kestrune.kestrune: LinkageAttack, the linkage-attack measure of how far a
// released frame exposes the real records: key columns binned at quantiles of the released frame,
// groups of equal keys whose sensitive values stand out from the whole frame (t-closeness with a
// binned earth mover's distance), and the groups of both frames that share keys and values.
//
// The results hold real sensitive values: nothing here logs any of them.
#include <quillane/masks.hpp>
#include <quillane/privacy.hpp>

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {
// Measures linkage risk through one Python class whose widest path is get_attacks: it takes cut
// points from the attack frame, bins copies of both frames with them, finds the vulnerable groups
// of each, and compares the groups whose keys match. Both frames must be cut at the same points,
// because keys are matched by equality of the bins' mid-points. Binning has to come before the
// search for groups, which takes key values as they stand. State lives in attributes of the Python
// object: two private column lists written by checking setters and read through properties that
// hand out copies. The C++ helpers reach those properties and the binning and search steps through
// the object, so attribute lookup decides which implementation runs.
QN_NAME(k_df_orig_attr, "_df_orig")
QN_NAME(k_t_closeness, "t_closeness")
QN_NAME(k_k_distance, "k_distance")
QN_NAME(k_max_n_vulnerable, "max_n_vulnerable")
QN_NAME(k_key_columns_attr, "_key_columns")
QN_NAME(k_sensitive_columns_attr, "_sensitive_columns")
QN_NAME(k_key_columns, "key_columns")
QN_NAME(k_sensitive_columns, "sensitive_columns")
QN_NAME(k_df_orig, "df_orig")
QN_NAME(k_get_quantiles, "get_quantiles")
QN_NAME(k_bin_df, "bin_df")
QN_NAME(k_get_vulnerable, "get_vulnerable")
QN_NAME(k_nunique, "nunique")
QN_NAME(k_drop_duplicates, "drop_duplicates")
QN_NAME(k_rename_categories, "rename_categories")
QN_NAME(k_from_arrays, "from_arrays")
QN_NAME(k_iloc, "iloc")
QN_NAME(k_pivot, "pivot")
QN_NAME(k_swaplevel, "swaplevel")
QN_NAME(k_sort_index, "sort_index")

using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using i64_array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
// Stands for "no value" in extremes, in the t table and in its lookups. Comparisons with it are
// false, which several threshold tests below depend on.
constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------------ column lists

struct ListRole {
    // The accessor functions are stored rather than the names they return, so no name is fetched
    // until set_columns calls them.
    const qn::Name &(*own)();
    const qn::Name &(*other)();
    const char *missing;
    const char *overlap;
};
// The two roles mirror each other: what is `own` in one is `other` in the other, so a single
// setter can enforce that the lists stay disjoint from both sides.
const ListRole k_key_role{k_key_columns_attr, k_sensitive_columns_attr,
                          "Key columns must be in DataFrame.",
                          "Key columns can't also be sensitive columns."};
const ListRole k_sensitive_role{k_sensitive_columns_attr, k_key_columns_attr,
                                "Sensitive columns must be in DataFrame.",
                                "Sensitive columns can't also be key columns."};

// Validates against the stored frame and the other role's list before writing, so a rejected
// assignment leaves the earlier list in place.
void set_columns(py::handle self, py::handle cols, const ListRole &role) {
    if (cols.is_none() || qn::length(cols) == 0) {
        // None and an empty list both clear the role with a fresh list. No check is needed, since
        // an empty list cannot name an absent or overlapping column.
        qn::setattr(self, role.own(), py::list());
        return;
    }
    // Wrapping the names in an Index gives vectorised membership tests: all of them must be in the
    // frame, and none may be in the other list.
    py::object names = qn::imports().pandas.Index()(cols);
    py::object frame_columns = qn::getattr(qn::getattr(self, k_df_orig_attr()), k_columns());
    if (!qn::truthy(qn::getattr(qn::getattr(names, k_isin())(frame_columns), k_all())())) {
        qn::raise(PyExc_ValueError, role.missing);
    }
    // Reads the other role's private attribute, which must therefore exist already; the
    // constructor sets both to empty lists before it assigns either property.
    py::object other = qn::getattr(self, role.other());
    if (qn::truthy(qn::getattr(qn::getattr(names, k_isin())(other), k_any())())) {
        qn::raise(PyExc_ValueError, role.overlap);
    }
    // The list given by the caller is what gets stored; the copying happens on the way out, in
    // get_columns.
    qn::setattr(self, role.own(), cols);
}

// Backs the two list properties. The exact type check turns an attribute that was overwritten with
// something else, such as a tuple, into a TypeError at the point of reading.
py::list get_columns(py::handle self, const qn::Name &own) {
    py::object stored = qn::getattr(self, own);
    if (!PyList_CheckExact(stored.ptr())) {
        qn::raise(PyExc_TypeError, "Expected list, got " + qn::type_name(stored));
    }
    return qn::new_list(stored);
}

// Goes through the public property rather than the private attribute, so a subclass that overrides
// the property is respected. The type is checked again because such an override may return
// anything.
py::list list_of(py::handle self, const qn::Name &property) {
    py::object l = qn::getattr(self, property);
    if (!PyList_CheckExact(l.ptr())) {
        qn::raise(PyExc_TypeError, "Expected list, got " + qn::type_name(l));
    }
    return py::reinterpret_borrow<py::list>(l);
}

py::list all_columns(py::handle self) {
    // Copied into a list of its own before appending, so the sensitive names are not added to
    // whatever list the property returned.
    py::list out = qn::new_list(list_of(self, k_key_columns()));
    for (py::handle c : list_of(self, k_sensitive_columns())) {
        out.append(c);
    }
    return out;
}

// ------------------------------------------------------------------ binning of key columns

py::dict get_quantiles(py::handle self, py::handle df_attack, py::handle n_bins_obj) {
    qn::require_exact(n_bins_obj, &PyLong_Type, "n_bins");
    const long long n_bins = PyLong_AsLongLong(n_bins_obj.ptr());
    // -1 is both a possible value and the C API's error mark, so the error indicator must be
    // consulted too; a Python int too large for long long ends here as an OverflowError.
    if (n_bins == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // Zero is handled before the sign check and raises the same exception type as a Python
    // division, ahead of the C++ division below, which would give NaN instead of failing.
    if (n_bins == 0) {
        qn::raise(PyExc_ZeroDivisionError, "division by zero");
    }
    if (n_bins < 0) {
        qn::raise(PyExc_ValueError, "The 'n_bins' parameter of get_quantiles must be a positive "
                                    "integer. Got " + std::to_string(n_bins) + " instead.");
    }
    py::handle round = qn::imports().std.round();
    py::list levels;
    // The bound is inclusive because n bins need n + 1 cut points: n_bins = 4 gives 0, 0.25, 0.5,
    // 0.75 and 1, while n_bins = 3 gives 0, 0.333, 0.667 and 1 after rounding.
    for (long long k = 0; k <= n_bins; ++k) {
        levels.append(round(py::float_(static_cast<double>(k) / static_cast<double>(n_bins)), 3));
    }
    py::dict out;
    for (py::handle col : list_of(self, k_key_columns())) {
        py::object sr = qn::get_item(df_attack, col);
        const std::string kind = qn::text(qn::getattr(qn::getattr(sr, k_dtype()), k_kind()));
        // Kinds "i" and "f" are signed integers and floats. Unsigned, boolean, text and
        // categorical keys are skipped and later grouped by their own values.
        if (kind != "i" && kind != "f") {
            continue;
        }
        // The comparison is strict, and pandas leaves missing values out of nunique: with n_bins =
        // 25, a column of 25 distinct values stays as it is and one of 26 is binned.
        if (!qn::compare(qn::getattr(sr, k_nunique())(), n_bins_obj, Py_GT)) {
            continue;
        }
        // Heavily repeated values make neighbouring quantiles equal, and pandas.cut refuses
        // repeated edges. Quantiles 0, 0, 0, 5, 9 become 0, 5, 9, so a column can end up with
        // fewer than n_bins bins.
        py::object q = qn::getattr(qn::getattr(sr, k_quantile())(levels), k_drop_duplicates())();
        out[col] = qn::getattr(q, k_to_numpy())("dtype"_a = "float64");
    }
    return out;
}

// Writes the binned columns into the frame it is given, so a caller that needs the original values
// must pass a copy, as get_attacks does. Columns without an entry in `quantiles` are left alone.
py::object bin_key_columns(py::handle df, py::handle quantiles) {
    qn::require_exact(quantiles, &PyDict_Type, "quantiles");
    for (auto item : py::reinterpret_borrow<py::dict>(quantiles)) {
        py::object sr = qn::get_item(df, item.first);
        f64_array cuts = py::reinterpret_borrow<py::object>(item.second);
        const py::ssize_t m = cuts.size();
        // include_lowest matters because the intervals are open on the left: without it the
        // smallest value, which equals the first cut point, would fall in no interval and become
        // missing.
        py::object cut = qn::imports().pandas.cut()(sr, "bins"_a = item.second, "right"_a = true,
                                                    "include_lowest"_a = true);
        // Mid-points from the exact cut points, not from the rounded interval labels.
        py::array_t<double> mids(m > 0 ? m - 1 : 0);
        const double *c = cuts.data();
        double *out = mids.mutable_data();
        for (py::ssize_t k = 0; k + 1 < m; ++k) {
            // Cut points 0, 10, 20 give labels 5 and 15; the value 10 belongs to the first
            // interval, closed on the right, and so becomes 5.
            out[k] = (c[k + 1] + c[k]) / 2;
        }
        py::object binned = qn::getattr(qn::getattr(cut, k_cat()), k_rename_categories())(mids);
        qn::masks::set_column(df, item.first, binned);
    }
    return py::reinterpret_borrow<py::object>(df);
}

// ------------------------------------------------------------------ vulnerable groups

// A sensitive column as float64 with NaN for missing values; a column that does not hold numbers
// fails in the conversion.
f64_array numbers(py::handle sr) {
    f64_array v = qn::getattr(sr, k_to_numpy())("dtype"_a = "float64",
                                                "na_value"_a = qn::imports().numpy.nan());
    // A column name that occurs twice in the frame selects a two-dimensional frame instead of a
    // series, and is stopped here before its buffer is read as one value per row.
    if (v.ndim() != 1) {
        qn::raise(PyExc_ValueError, "A sensitive column must be one column of the frame.");
    }
    return v;
}

// Returns {lo, hi}, in that order, ignoring NaN. Both start as NaN so that the first present value
// replaces them, and both stay NaN when no value is present.
std::pair<double, double> extremes(const f64_array &v) {
    double hi = k_nan;
    double lo = k_nan;
    const double *x = v.data();
    const py::ssize_t n = v.size();
    for (py::ssize_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) {
            continue;
        }
        if (std::isnan(hi) || x[i] > hi) {
            hi = x[i];
        }
        if (std::isnan(lo) || x[i] < lo) {
            lo = x[i];
        }
    }
    return {lo, hi};
}

// The edges of numpy's "auto" bins of `values` over [lo, hi], by the library itself.
f64_array auto_edges(py::handle values, double lo, double hi) {
    // The explicit range lets numpy discard NaN entries, which would otherwise spoil the range it
    // works out itself. A range that is not finite, as extremes yields for a column with no
    // present value, makes numpy raise. When lo equals hi, numpy widens the range by 0.5 on either
    // side, so there is still a bin.
    f64_array edges = qn::imports().numpy.histogram_bin_edges()(
        values, "bins"_a = "auto", "range"_a = py::make_tuple(lo, hi));
    if (edges.ndim() != 1 || edges.size() < 2) {
        qn::raise(PyExc_ValueError, "The histogram edges of a sensitive column are malformed.");
    }
    return edges;
}

// Both histograms must have been counted over exactly these edges, hence one entry fewer than
// `edges`. The result is in the units of the column; callers divide it by half a range to compare
// it with a threshold.
double metric_value(py::handle edges, py::handle first, py::handle second) {
    py::object metric = qn::imports().kit.EarthMoversDistanceBinned()(
        "check"_a = qn::imports().kit.SDKCheck()(), "bin_edges"_a = edges);
    py::object d = metric(first, second);
    return qn::privacy::real_arg(d, "distance");
}

// The rows of each group, in row order: rows[offset[g] .. offset[g + 1]).
struct Groups {
    // `offset` has count + 1 entries, so the size of group g is offset[g + 1] - offset[g] and the
    // last group needs no special case.
    std::int64_t count = 0;
    std::vector<std::int64_t> offset;
    std::vector<std::int64_t> rows;
};

// A counting sort in two passes, linear in the rows. Ids must be below g or equal to k_no_key;
// rows with that mark belong to no group. Ids 1, 0, 1 with g = 2 give offsets 0, 1, 3 and rows 1,
// 0, 2.
Groups group_rows(const std::vector<std::uint64_t> &ids, std::uint64_t g) {
    Groups out;
    out.count = static_cast<std::int64_t>(g);
    out.offset.assign(g + 1, 0);
    for (std::uint64_t id : ids) {
        if (id != qn::privacy::k_no_key) {
            // Counts are stored one place to the right so that the running sum below turns them
            // into start positions in the same array.
            ++out.offset[id + 1];
        }
    }
    for (std::uint64_t i = 0; i < g; ++i) {
        out.offset[i + 1] += out.offset[i];
    }
    out.rows.resize(static_cast<std::size_t>(out.offset[g]));
    // The write cursors are a separate copy because `offset` must keep the group starts; the final
    // entry is dropped since it is an end and not the start of a group.
    std::vector<std::int64_t> fill(out.offset.begin(), out.offset.end() - 1);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] != qn::privacy::k_no_key) {
            // Rows are visited in ascending order and appended at their group's cursor, which
            // keeps the row order within a group. The value lists returned to Python inherit it.
            out.rows[static_cast<std::size_t>(fill[ids[i]]++)] = static_cast<std::int64_t>(i);
        }
    }
    return out;
}

// One key column as pandas.factorize returns it: codes[row] is a position in `uniques`, and a
// missing value has the code -1.
struct KeyColumn {
    i64_array codes;
    py::object uniques;
};

// One sensitive column with what is computed once for the whole frame and reused for the groups.
// `edges`, `bin` and `frame_hist` are filled only when at least one group passes the size test, so
// they must not be read before that is known.
struct Sensitive {
    f64_array values;
    double lo = k_nan;
    double hi = k_nan;
    f64_array edges;
    std::vector<std::int64_t> bin; // per row; -1 when not counted
    py::object frame_hist;
};

// One crossing of the threshold: `column` is a position in the list of sensitive names, and `t` is
// the distance after division by half the column's range.
struct Record {
    std::int64_t group;
    std::size_t column;
    double t;
};

// Builds the index of the result from one row per kept group, since the rows of a group share
// their key codes. Kept groups must not be empty, because the first row of each is read without a
// check.
py::object group_index(const std::vector<KeyColumn> &keys, py::handle key_names,
                       const Groups &groups, const std::vector<std::int64_t> &kept) {
    py::list levels;
    for (const KeyColumn &k : keys) {
        py::array_t<std::int64_t> sel(static_cast<py::ssize_t>(kept.size()));
        std::int64_t *s = sel.mutable_data();
        for (std::size_t i = 0; i < kept.size(); ++i) {
            const std::int64_t row = groups.rows[static_cast<std::size_t>(groups.offset[kept[i]])];
            s[i] = k.codes.data()[row];
        }
        levels.append(qn::getattr(k.uniques, k_take())(sel));
    }
    auto &pd = qn::imports().pandas;
    // One key gives a plain Index whose entries are scalars, several give a MultiIndex whose
    // entries are tuples. get_attacks unpacks keys according to the same distinction.
    if (keys.size() == 1) {
        return pd.Index()(levels[0], "name"_a = qn::get_item(key_names, py::int_(0)));
    }
    return qn::getattr(pd.MultiIndex(), k_from_arrays())(levels, "names"_a = key_names);
}

// Works in stages: factorise the keys, group the rows, bin each sensitive column once over the
// whole frame, then compare each group's histogram with the frame's. The frame is only read, so
// the caller's data is not changed here.
py::tuple get_vulnerable(py::handle self, py::handle df, py::handle limit_n) {
    const bool limited = qn::truthy(limit_n);
    py::list key_names = list_of(self, k_key_columns());
    py::list sensitive_names = list_of(self, k_sensitive_columns());
    const double t_closeness = qn::privacy::real_arg(qn::getattr(self, k_t_closeness()), "t_closeness");
    const double max_n =
        qn::privacy::real_arg(qn::getattr(self, k_max_n_vulnerable()), "max_n_vulnerable");
    const py::ssize_t n = qn::length(df);

    std::vector<Sensitive> sensitive(static_cast<std::size_t>(qn::length(sensitive_names)));
    for (std::size_t c = 0; c < sensitive.size(); ++c) {
        Sensitive &s = sensitive[c];
        s.values = numbers(qn::get_item(df, sensitive_names[c]));
        if (s.values.size() != n) {
            qn::raise(PyExc_ValueError, "A sensitive column does not have one value per row.");
        }
        // The range is taken from the whole frame, not from a group, so that distances of
        // different groups are normalised by the same amount.
        std::tie(s.lo, s.hi) = extremes(s.values);
    }
    if (qn::length(key_names) == 0) {
        qn::raise(PyExc_ValueError, "No group keys passed!");
    }

    // Each key factorised once, ascending, so that packed codes sort as the keys do.
    std::vector<KeyColumn> keys;
    std::vector<qn::privacy::CodeColumn> code_columns;
    for (py::handle name : key_names) {
        py::tuple f = qn::imports().pandas.factorize()(qn::get_item(df, name), "sort"_a = true);
        KeyColumn k{i64_array(py::reinterpret_borrow<py::object>(f[0])), f[1]};
        const std::int64_t card = qn::length(k.uniques);
        if (k.codes.size() != n) {
            qn::raise(PyExc_ValueError, "A key column does not have one value per row.");
        }
        const std::int64_t *codes = k.codes.data();
        for (py::ssize_t i = 0; i < n; ++i) {
            // Codes later index `uniques`, so one past the end is rejected here. Negative codes
            // pass on purpose: that is how factorize marks a missing key.
            if (codes[i] >= card) {
                qn::raise(PyExc_ValueError, "The codes of a key column are out of range.");
            }
        }
        // Stores a raw pointer into the numpy buffer. It stays valid when `keys` takes over the
        // array and when that vector grows, because moving the array object does not move its
        // data; `keys` must outlive `code_columns`' use.
        code_columns.push_back({codes, card});
        keys.push_back(std::move(k));
    }
    std::vector<std::uint64_t> ids;
    Groups groups;
    {
        py::gil_scoped_release nogil; // code buffers and C++ vectors only
        const std::uint64_t card =
            qn::privacy::row_keys(code_columns, static_cast<std::size_t>(n), false, ids);
        // Replaces the packed keys by group ids, which group_rows uses directly as array
        // positions; the returned count sizes its offsets.
        const std::uint64_t g = qn::privacy::densify(ids, card);
        groups = group_rows(ids, g);
    }

    std::vector<char> sized(static_cast<std::size_t>(groups.count), 0);
    bool any_sized = false;
    for (std::int64_t g = 0; g < groups.count; ++g) {
        const std::int64_t size = groups.offset[g + 1] - groups.offset[g];
        // The upper limit applies only when limit_n is true, and it is inclusive: with max_n = 10
        // a group of 10 rows is still considered and one of 11 is not.
        const bool incorrect = size == 0 || (limited && static_cast<double>(size) > max_n);
        sized[static_cast<std::size_t>(g)] = !incorrect;
        any_sized = any_sized || !incorrect;
    }

    // The whole frame's edges and counts, once per column, and each row's bin.
    if (any_sized) {
        for (Sensitive &s : sensitive) {
            s.edges = auto_edges(s.values, s.lo, s.hi);
            const qn::privacy::Bins bins{s.edges.data(), s.edges.size() - 1};
            py::array_t<std::int64_t> hist(bins.count);
            std::int64_t *h = hist.mutable_data();
            const double *x = s.values.data();
            s.bin.resize(static_cast<std::size_t>(n));
            {
                // The histogram array is created before the GIL is released, as creating a Python
                // object needs it; inside the block only raw pointers and the C++ vector are
                // touched.
                py::gil_scoped_release nogil; // x, h and s.bin only
                std::fill(h, h + bins.count, 0);
                for (py::ssize_t i = 0; i < n; ++i) {
                    const std::int64_t b = qn::privacy::bin_of(x[i], bins);
                    // Remembering each row's bin means that a group's histogram later needs a
                    // lookup per row instead of a new search through the edges.
                    s.bin[static_cast<std::size_t>(i)] = b;
                    if (b >= 0) {
                        ++h[b];
                    }
                }
            }
            s.frame_hist = std::move(hist);
        }
    }

    std::vector<Record> records;
    std::vector<std::int64_t> vulnerable;
    for (std::int64_t g = 0; g < groups.count; ++g) {
        if (!sized[static_cast<std::size_t>(g)]) {
            continue;
        }
        // The column loop does not stop at the first crossing, since each column that crosses
        // needs its own record for t_df; the flag merely adds the group once.
        bool different = false;
        for (std::size_t c = 0; c < sensitive.size(); ++c) {
            Sensitive &s = sensitive[c];
            const std::int64_t nb = s.edges.size() - 1;
            py::array_t<std::int64_t> hist(nb);
            std::int64_t *h = hist.mutable_data();
            std::fill(h, h + nb, 0);
            for (std::int64_t r = groups.offset[g]; r < groups.offset[g + 1]; ++r) {
                const std::int64_t b = s.bin[static_cast<std::size_t>(groups.rows[r])];
                if (b >= 0) {
                    ++h[b];
                }
            }
            const double dist = metric_value(s.edges, hist, s.frame_hist);
            const double norm = (s.hi - s.lo) / 2;
            // Half the range is the yardstick: for values from 0 to 100 a distance of 20 becomes
            // 20 / 50 = 0.4, which crosses a t_closeness of 0.3. A constant column has a norm of 0
            // and is skipped before the division, and a NaN distance fails the comparison, so
            // neither makes a group vulnerable.
            if (norm > 0 && dist / norm > t_closeness) {
                records.push_back({g, c, dist / norm});
                different = true;
            }
        }
        if (different) {
            vulnerable.push_back(g);
        }
    }

    // vuln: the lists of every non-key column over the rows of each vulnerable group.
    auto &pd = qn::imports().pandas;
    py::object columns = qn::getattr(df, k_columns());
    py::array_t<bool> is_key = qn::getattr(columns, k_isin())(key_names);
    // Columns are remembered by position, not by name, so that iloc picks exactly one column even
    // where names repeat.
    std::vector<py::ssize_t> value_columns;
    for (py::ssize_t j = 0; j < is_key.size(); ++j) {
        if (!is_key.data()[j]) {
            value_columns.push_back(j);
        }
    }
    // Running sum of group sizes: vulnerable groups of 2 and 3 rows give 0, 2, 5, so their values
    // are the slices [0, 2) and [2, 5) of the flattened list.
    std::vector<std::int64_t> start(vulnerable.size() + 1, 0);
    for (std::size_t i = 0; i < vulnerable.size(); ++i) {
        const std::int64_t g = vulnerable[i];
        start[i + 1] = start[i] + groups.offset[g + 1] - groups.offset[g];
    }
    // The rows of the vulnerable groups laid end to end, so that one `take` per column fetches
    // what would otherwise need a pandas call per group.
    py::array_t<std::int64_t> positions(static_cast<py::ssize_t>(start.back()));
    std::int64_t *pos = positions.mutable_data();
    for (std::size_t i = 0; i < vulnerable.size(); ++i) {
        const std::int64_t g = vulnerable[i];
        std::copy(groups.rows.begin() + groups.offset[g], groups.rows.begin() + groups.offset[g + 1],
                  pos + start[i]);
    }
    const py::ssize_t n_groups = static_cast<py::ssize_t>(vulnerable.size());
    const py::ssize_t n_values = static_cast<py::ssize_t>(value_columns.size());
    // An object array is filled by hand because each cell must hold a whole list; given nested
    // lists, numpy could try to spread them into further dimensions.
    py::array cells = qn::imports().numpy.module().attr("empty")(
        py::make_tuple(n_groups, n_values), "dtype"_a = "object");
    PyObject **cell = static_cast<PyObject **>(cells.mutable_data());
    py::object iloc = qn::getattr(df, k_iloc());
    for (py::ssize_t j = 0; j < n_values; ++j) {
        py::object sr = qn::get_item(
            iloc, py::make_tuple(py::slice(py::none(), py::none(), py::none()), value_columns[j]));
        py::list flat = qn::getattr(qn::getattr(sr, k_take())(positions), k_tolist())();
        // The slices below rely on this length, and PyList_GetSlice would silently shorten a range
        // that runs past the end.
        if (qn::length(flat) != start.back()) {
            qn::raise(PyExc_ValueError, "A column of the frame does not have one value per row.");
        }
        for (py::ssize_t i = 0; i < n_groups; ++i) {
            PyObject *l = PyList_GetSlice(flat.ptr(), start[i], start[i + 1]);
            if (l == nullptr) {
                throw py::error_already_set();
            }
            // PyList_GetSlice returns a new reference, which the cell takes over, so `l` must not
            // be released here. The macro also drops the reference the cell held before. Cells lie
            // row by row, hence i * n_values + j.
            Py_XSETREF(cell[i * n_values + j], l);
        }
    }
    py::object index = group_index(keys, key_names, groups, vulnerable);
    py::array_t<std::int64_t> value_positions(n_values);
    std::copy(value_columns.begin(), value_columns.end(), value_positions.mutable_data());
    py::object vuln = pd.DataFrame()(cells, "index"_a = index,
                                     "columns"_a = qn::getattr(columns, k_take())(value_positions));
    // `vuln` keeps its columns even without rows, so get_attacks can still select sensitive
    // columns from it; the second frame is completely empty, which TTable accepts.
    if (n_groups == 0) {
        return py::make_tuple(vuln, pd.DataFrame()());
    }

    // t_df: the records pivoted, one column per sensitive column that has one, by name.
    py::dict first_of;
    // The dict first serves as a set of the columns that have a record and afterwards maps each
    // name to its place in sorted order: records for "b" and "a" end as a = 0, b = 1.
    for (const Record &r : records) {
        py::handle name = sensitive_names[r.column];
        if (!first_of.contains(name)) {
            first_of[name] = py::none();
        }
    }
    py::list t_names = qn::imports().std.sorted()(first_of);
    for (py::ssize_t j = 0; j < qn::length(t_names); ++j) {
        first_of[t_names[static_cast<size_t>(j)]] = py::int_(j);
    }
    const py::ssize_t n_t = qn::length(t_names);
    py::array_t<double> t({n_groups, n_t});
    double *tv = t.mutable_data();
    // Cells without a record stay NaN, which tells a column that did not cross the threshold from
    // one with a measured distance.
    std::fill(tv, tv + n_groups * n_t, k_nan);
    // Translates group ids to result rows. The -1 entries are not reached by the loop below,
    // because a group with a record was also added to `vulnerable`.
    std::vector<std::int64_t> row_of(static_cast<std::size_t>(groups.count), -1);
    for (std::size_t i = 0; i < vulnerable.size(); ++i) {
        row_of[static_cast<std::size_t>(vulnerable[i])] = static_cast<std::int64_t>(i);
    }
    for (const Record &r : records) {
        const std::int64_t j = first_of[sensitive_names[r.column]].cast<std::int64_t>();
        tv[row_of[static_cast<std::size_t>(r.group)] * n_t + j] = r.t;
    }
    py::object t_columns = pd.Index()(t_names, "name"_a = "sensitive_col");
    py::object t_df = pd.DataFrame()(t, "index"_a = index, "columns"_a = t_columns);
    return py::make_tuple(vuln, t_df);
}

// ------------------------------------------------------------------ attacks

bool is_missing(PyObject *v) {
    const int m = qn::masks::plain_missing(v);
    // A negative answer means that the quick test could not decide; only then is the slower call
    // into pandas made.
    if (m >= 0) {
        return m == 1;
    }
    return qn::truthy(qn::imports().pandas.isna()(py::handle(v)));
}

// The non-missing values of a group's list; empty when all are missing.
std::vector<double> present_values(py::handle values) {
    std::vector<double> out;
    py::list l = qn::new_list(values);
    for (py::handle v : l) {
        if (!is_missing(v.ptr())) {
            // Converts to double after the missing test, so a missing mark such as None or
            // pandas.NA never reaches the conversion.
            out.push_back(qn::privacy::real_arg(v, "values"));
        }
    }
    return out;
}

// A t table read for lookups by (key, column); a table without the key or the column gives NaN.
struct TTable {
    py::dict row;
    py::dict column;
    f64_array values;

    explicit TTable(py::handle t) {
        py::list keys = qn::getattr(qn::getattr(t, k_index()), k_tolist())();
        py::list cols = qn::getattr(qn::getattr(t, k_columns()), k_tolist())();
        for (py::ssize_t i = 0; i < qn::length(keys); ++i) {
            // Maps an index entry to its row number, so lookups cost a hash instead of a pandas
            // selection. If an entry were repeated, the last one would win.
            row[keys[static_cast<size_t>(i)]] = py::int_(i);
        }
        for (py::ssize_t j = 0; j < qn::length(cols); ++j) {
            column[cols[static_cast<size_t>(j)]] = py::int_(j);
        }
        values = qn::getattr(t, k_to_numpy())("dtype"_a = "float64");
        // `at` computes flat positions without a bounds check, so the buffer must hold exactly
        // rows times columns.
        if (values.size() != qn::length(keys) * qn::length(cols)) {
            qn::raise(PyExc_ValueError, "A t table is not a table of numbers.");
        }
    }

    double at(py::handle key, py::handle col) const {
        // This call returns a borrowed reference and uses null both for an absent key and for a
        // failure such as an unhashable key, hence the look at the error indicator.
        PyObject *i = PyDict_GetItemWithError(row.ptr(), key.ptr());
        if (i == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        PyObject *j = PyDict_GetItemWithError(column.ptr(), col.ptr());
        if (j == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        // An absent column is normal: the t frame lists just the columns that crossed the
        // threshold somewhere in that frame.
        if (i == nullptr || j == nullptr) {
            return k_nan;
        }
        // The values are stored row by row, so with a width of 3 the cell in row 2, column 1 is at
        // position 2 * 3 + 1 = 7.
        const py::ssize_t width = qn::length(column);
        return values.data()[PyLong_AsSsize_t(i) * width + PyLong_AsSsize_t(j)];
    }
};

// Counts one group's values over edges shared with the other group, so the two arrays have equal
// length; values for which bin_of gives a negative result are left out.
py::array_t<std::int64_t> counts(const std::vector<double> &x, const qn::privacy::Bins &bins) {
    py::array_t<std::int64_t> hist(bins.count);
    std::int64_t *h = hist.mutable_data();
    std::fill(h, h + bins.count, 0);
    for (double v : x) {
        const std::int64_t b = qn::privacy::bin_of(v, bins);
        if (b >= 0) {
            ++h[b];
        }
    }
    return hist;
}

py::object get_attacks(py::handle self, py::handle df_attack, py::handle n_bins) {
    qn::require_exact(n_bins, &PyLong_Type, "n_bins");
    py::list columns = all_columns(self);
    // Limits the attack frame to key and sensitive columns in the same order as the df_orig
    // property, so unrelated columns do not end up as value lists in the result.
    py::object restricted = qn::get_item(df_attack, columns);
    // Cut points come from the attack frame alone and are applied to both. Separate quantiles
    // would give different mid-points, and the key lookup below would find few or no matches.
    py::object quantiles = qn::getattr(self, k_get_quantiles())(restricted, n_bins);
    py::object bin = qn::getattr(self, k_bin_df());
    py::object get_vuln = qn::getattr(self, k_get_vulnerable());
    // The df_orig property returns a deep copy, so binning in place does not touch the frame
    // stored on the object.
    py::object binned_orig = bin("df"_a = qn::getattr(self, k_df_orig()), "quantiles"_a = quantiles);
    py::tuple orig = get_vuln("df"_a = binned_orig, "limit_n"_a = true);
    // Copied because the binning step overwrites its input, while `restricted` should keep the
    // released values.
    py::object binned_attack =
        bin("df"_a = qn::getattr(restricted, k_copy())(), "quantiles"_a = quantiles);
    // The size limit is lifted here, so a small group of the original frame can still be matched
    // with a large group of the attack frame.
    py::tuple attack = get_vuln("df"_a = binned_attack, "limit_n"_a = false);
    if (orig.size() != 2 || attack.size() != 2) {
        qn::raise(PyExc_ValueError, "get_vulnerable must return two frames.");
    }
    py::object vuln_orig = orig[0];
    py::object vuln_attack = attack[0];
    const TTable t_orig(orig[1]);
    const TTable t_attack(attack[1]);

    py::list key_names = list_of(self, k_key_columns());
    py::list sensitive_names = list_of(self, k_sensitive_columns());
    const double k_distance = qn::privacy::real_arg(qn::getattr(self, k_k_distance()), "k_distance");

    std::vector<double> maxes, mins;
    for (py::handle col : sensitive_names) {
        auto [lo_o, hi_o] = extremes(numbers(qn::get_item(binned_orig, col)));
        auto [lo_a, hi_a] = extremes(numbers(qn::get_item(binned_attack, col)));
        maxes.push_back(hi_o > hi_a ? hi_o : hi_a);
        mins.push_back(std::isnan(lo_o) ? lo_a : std::isnan(lo_a) ? lo_o : std::min(lo_o, lo_a));
    }

    // Index of the original frame's vulnerable keys by position, so that each attack key is
    // matched with one lookup.
    py::dict orig_row;
    py::list orig_keys = qn::getattr(qn::getattr(vuln_orig, k_index()), k_tolist())();
    for (py::ssize_t i = 0; i < qn::length(orig_keys); ++i) {
        orig_row[orig_keys[static_cast<size_t>(i)]] = py::int_(i);
    }
    py::list attack_keys = qn::getattr(qn::getattr(vuln_attack, k_index()), k_tolist())();
    // The columns are turned into Python lists once, up front, to keep pandas selections out of
    // the nested loops.
    std::vector<py::list> lists_orig, lists_attack;
    for (py::handle col : sensitive_names) {
        lists_orig.push_back(qn::getattr(qn::get_item(vuln_orig, col), k_tolist())());
        lists_attack.push_back(qn::getattr(qn::get_item(vuln_attack, col), k_tolist())());
    }

    auto &pd = qn::imports().pandas;
    const std::size_t n_keys = static_cast<std::size_t>(qn::length(key_names));
    py::list records;
    for (py::ssize_t i = 0; i < qn::length(attack_keys); ++i) {
        py::object key = attack_keys[static_cast<size_t>(i)];
        PyObject *j_obj = PyDict_GetItemWithError(orig_row.ptr(), key.ptr());
        if (j_obj == nullptr) {
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            // A key that is vulnerable in the attack frame only is no attack, so it is passed
            // over.
            continue;
        }
        const py::ssize_t j = PyLong_AsSsize_t(j_obj);
        // Once a key is shared, each sensitive column is compared, including those that did not
        // cross t_closeness; for these t_orig or t_attack is NaN in the record.
        for (std::size_t c = 0; c < lists_orig.size(); ++c) {
            py::object values_attack = lists_attack[c][static_cast<size_t>(i)];
            py::object values_orig = lists_orig[c][static_cast<size_t>(j)];
            const std::vector<double> r_a = present_values(values_attack);
            const std::vector<double> r_o = present_values(values_orig);
            // A group whose values are all missing in this column has no distribution to compare,
            // so the column yields no record for this key.
            if (r_a.empty() || r_o.empty()) {
                continue;
            }
            // Both groups are joined so that the automatic choice of bins sees all their values;
            // separate edges would make the two histograms incomparable.
            py::array_t<double> both(static_cast<py::ssize_t>(r_a.size() + r_o.size()));
            std::copy(r_a.begin(), r_a.end(), both.mutable_data());
            std::copy(r_o.begin(), r_o.end(), both.mutable_data() + r_a.size());
            f64_array edges = auto_edges(both, mins[c], maxes[c]);
            const qn::privacy::Bins bins{edges.data(), edges.size() - 1};
            const double dist = metric_value(edges, pd.Series()(counts(r_o, bins)),
                                             pd.Series()(counts(r_a, bins)));
            // Floating-point rules: a zero range gives infinity or NaN, never an error.
            const double k_dist = dist / ((maxes[c] - mins[c]) / 2);
            // The limit is inclusive. The test is written as a rejection, so a NaN distance, as 0
            // / 0 gives, does not compare greater and its record is kept.
            if (k_dist > k_distance) {
                continue;
            }
            py::handle col = sensitive_names[c];
            py::dict record;
            record["sensitive_column"] = col;
            record["original_values"] = values_orig;
            record["attack_values"] = values_attack;
            record["k_dist"] = py::float_(k_dist);
            record["t_orig"] = py::float_(t_orig.at(key, col));
            record["t_attack"] = py::float_(t_attack.at(key, col));
            // With one key the index entry is the value itself; with several it is a tuple in the
            // order of the key names. Indexing a scalar key would fail or, for text, pick a single
            // character.
            if (n_keys == 1) {
                record[key_names[0]] = key;
            } else {
                for (std::size_t k = 0; k < n_keys; ++k) {
                    record[key_names[k]] = qn::get_item(key, py::int_(k));
                }
            }
            records.append(record);
        }
    }
    // Having no attack is reported as None rather than as an empty frame, so callers must test for
    // it before using the result.
    if (records.empty()) {
        return py::none();
    }
    py::object frame = pd.DataFrame()(records);
    py::object index = n_keys == 1 ? py::object(key_names[0]) : py::object(key_names);
    // The pivot needs each pair of key and sensitive column at most once, otherwise pandas raises;
    // the loops above visit a row of the vulnerable frame once per column.
    py::object pivoted =
        qn::getattr(frame, k_pivot())("index"_a = index, "columns"_a = "sensitive_column");
    // The pivot puts the value name on the upper column level and the sensitive column below it.
    // Swapping the levels and then sorting brings the entries of one sensitive column together.
    py::object swapped = qn::getattr(pivoted, k_swaplevel())(0, 1, "axis"_a = 1);
    return qn::getattr(swapped, k_sort_index())("axis"_a = 1);
}

constexpr const char k_doc[] =
    "Linkage attack of a released frame against an original one.\n\n"
    "Rows are grouped by their values in the key columns (numeric keys binned at quantiles of\n"
    "the released frame); a group is vulnerable when the distribution of a sensitive column\n"
    "within it lies farther than `t_closeness` from that of its whole frame. An attack is a\n"
    "key combination vulnerable in both frames whose two groups lie within `k_distance` of\n"
    "each other.\n\n"
    "Parameters\n----------\n"
    "df_orig : pd.DataFrame\n    The original frame, held by reference and never changed.\n"
    "t_closeness : float\n    Distance threshold of the vulnerable groups.\n"
    "k_distance : float\n    Distance threshold of the attacks.\n"
    "max_n_vulnerable : float\n    Largest size of an original group that may be vulnerable.\n"
    "key_columns : list, optional\n    The columns by which the frames are linked.\n"
    "sensitive_columns : list, optional\n    The columns whose values are exposed.\n";
} // namespace

PYBIND11_MODULE(kestrune, m) {
    m.doc() = "The linkage-attack measure of the privacy of a released frame.";
    m.attr("logger") = qn::imports().std.getLogger()("quillane.privacy.kestrune.kestrune");

    qn::ClassBuilder(m, "LinkageAttack")
        .doc(k_doc)
        .def("__init__",
             {"self", "df_orig: pd.DataFrame", "t_closeness: float", "k_distance: float",
              "max_n_vulnerable: float", "key_columns: Optional[List[str]]"_p = py::none(),
              "sensitive_columns: Optional[List[str]]"_p = py::none()},
             [](py::handle self, py::object df_orig, py::handle t_closeness,
                py::handle k_distance, py::handle max_n_vulnerable, py::object key_columns,
                py::object sensitive_columns) {
                 // The arguments are checked and converted before the first attribute is set, so a
                 // bad one does not leave a partly filled object.
                 const double t = qn::privacy::real_arg(t_closeness, "t_closeness");
                 const double k = qn::privacy::real_arg(k_distance, "k_distance");
                 const double max_n = qn::privacy::real_arg(max_n_vulnerable, "max_n_vulnerable");
                 qn::require_exact(key_columns, &PyList_Type, "key_columns", true);
                 qn::require_exact(sensitive_columns, &PyList_Type, "sensitive_columns", true);
                 qn::setattr(self, k_df_orig_attr(), df_orig);
                 qn::setattr(self, k_t_closeness(), py::float_(t));
                 qn::setattr(self, k_k_distance(), py::float_(k));
                 qn::setattr(self, k_max_n_vulnerable(), py::float_(max_n));
                 // Both private lists must exist before either property is assigned, because the
                 // setter for one role reads the list of the other.
                 qn::setattr(self, k_sensitive_columns_attr(), py::list());
                 qn::setattr(self, k_key_columns_attr(), py::list());
                 // Assigned through the property to run the checks. Keys go first and meet an
                 // empty sensitive list, so a name present in both arguments is reported by the
                 // second assignment, as "Sensitive columns can't also be key columns."
                 qn::setattr(self, k_key_columns(),
                             key_columns.is_none() ? py::list() : key_columns);
                 qn::setattr(self, k_sensitive_columns(),
                             sensitive_columns.is_none() ? py::list() : sensitive_columns);
             })
        .def_property(
            "df_orig",
            [](py::handle self) {
                // Selecting first keeps the deep copy down to the columns in use. It is made on
                // each access, so code that needs the frame repeatedly should hold on to the
                // result.
                py::object selected = qn::get_item(qn::getattr(self, k_df_orig_attr()),
                                                   all_columns(self));
                return qn::getattr(selected, k_copy())("deep"_a = true);
            },
            nullptr, "A deep copy of the original frame restricted to `columns`.")
        .def_property(
            "sensitive_columns",
            [](py::handle self) { return get_columns(self, k_sensitive_columns_attr()); },
            [](py::handle self, py::handle cols) { set_columns(self, cols, k_sensitive_role); },
            "The sensitive columns (a copy); assigning checks them against the frame and the key "
            "columns.")
        .def_property(
            "key_columns", [](py::handle self) { return get_columns(self, k_key_columns_attr()); },
            [](py::handle self, py::handle cols) { set_columns(self, cols, k_key_role); },
            "The key columns (a copy); assigning checks them against the frame and the sensitive "
            "columns.")
        .def_property(
            "columns", [](py::handle self) { return all_columns(self); }, nullptr,
            "A new list: the key columns, then the sensitive columns.")
        .def("get_quantiles",
             {"self", "df_attack: pd.DataFrame", "n_bins: int", "-> Dict[str, np.ndarray]"},
             get_quantiles,
             qn::doc("The cut points of every key column that is binned.\n\n"
                     "A signed-integer or floating-point key column with more than `n_bins` "
                     "distinct\nvalues in `df_attack` gets its quantiles at the levels k / n_bins "
                     "(rounded to\nthree places), repeated ones dropped; other key columns get "
                     "no entry.\n"))
        .def_staticmethod(
            "bin_df", {"df: pd.DataFrame", "quantiles: Dict[str, np.ndarray]", "-> pd.DataFrame"},
            bin_key_columns,
            qn::doc("Bins the columns named in `quantiles` in place and returns `df` itself.\n\n"
                    "Each column is cut at its cut points (right-closed intervals, the lowest "
                    "value\nincluded) and becomes an ordered categorical column of the intervals' "
                    "mid-points;\nvalues outside the cut points become missing.\n"))
        .def("get_vulnerable",
             {"self", "df: pd.DataFrame", "limit_n: bool"_p = py::bool_(true),
              "-> Tuple[pd.DataFrame, pd.DataFrame]"},
             get_vulnerable,
             qn::doc("The vulnerable groups of `df` and the distances that made them so.\n\n"
                     "Returns `vuln`, one row per vulnerable group (indexed by its key values) "
                     "holding the\nlist of each other column's values, and `t_df`, the "
                     "normalised distance of each\nsensitive column that crossed `t_closeness`. "
                     "With `limit_n` groups larger than\n`max_n_vulnerable` are never "
                     "vulnerable.\n"))
        .def("get_attacks",
             {"self", "df_attack: pd.DataFrame", "n_bins: int"_p = py::int_(25),
              "-> Optional[pd.DataFrame]"},
             get_attacks,
             qn::doc("The attacks of `df_attack` on the original frame, or None.\n\n"
                     "One row per key combination vulnerable in both frames with a sensitive "
                     "column\nwhose two groups lie within `k_distance`; for each such column "
                     "\"attack_values\",\n\"k_dist\", \"original_values\", \"t_attack\" and "
                     "\"t_orig\".\n"))
        .finish();
}

// quillane.model.models.histogram: Histogram, the discrete column model (a table from category
// to probability), with its association-restricted sampling and its binned form over numeric
// and date columns; DeepCategorical, the histogram that marks a column for the learned engine.
#include <quillane/model.hpp>
#include <quillane/distinct.hpp>
#include <quillane/numeric_text.hpp>
#include <quillane/quillane.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {
QN_NAME(k_closed, "closed")
QN_NAME(k_closed_right, "closed_right")
QN_NAME(k_probabilities, "probabilities")
QN_NAME(k_probabilities_attr, "_probabilities")
QN_NAME(k_bin_width, "bin_width")
QN_NAME(k_sample_plain, "_sample")
QN_NAME(k_sample_associated, "_sample_associated")
QN_NAME(k_sample_nans, "_sample_nans")
QN_NAME(k_relevant_association, "_get_relevant_association")
QN_NAME(k_associated_column, "_get_associated_column")
QN_NAME(k_integrate, "integrate")
QN_NAME(k_left, "left")
QN_NAME(k_codes, "codes")
QN_NAME(k_set_theme, "set_theme")
QN_NAME(k_barplot, "barplot")
QN_NAME(k_nunique, "nunique")
QN_NAME(k_value_counts, "value_counts")

constexpr const char k_no_bounds_message[] = "Meta doesn't have both max and min defined.";
// NumPy and pandas store a missing duration as this integer, so it must be told apart from real
// values once durations have been turned into numbers.
constexpr std::int64_t k_int64_min = std::numeric_limits<std::int64_t>::min();

// These four class pointers are filled in while the module is initialised, each with a reference
// of its own that is never released. Being raw pointers, they have no destructor that could run
// after the interpreter has shut down. The functions below only read them.
PyObject *g_nominal = nullptr;
PyObject *g_affine = nullptr;
PyObject *g_grouped_string = nullptr;
PyObject *g_histogram = nullptr;

py::object binary(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
    return qn::steal(op(a.ptr(), b.ptr()));
}

// PyFloat_AsDouble reports failure as -1.0, which is also a legal value, so the pending error
// decides between the two. Without that check a failed conversion would go on as a weight of -1.0.
double as_double(py::handle o) {
    const double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

// Python's `assert cond, message`: checked only while assertions are enabled; the message
// names the model's column and says what did not hold.
template <class Why> void check_assertion(bool cond, py::handle self, Why &&why) {
    // The message comes from a callable and is put together only once the condition has failed, so
    // a passing check costs no string work and no read of the name.
    if (!cond && qn::truthy(qn::imports().std.debug())) {
        qn::raise(PyExc_AssertionError,
                  "Histogram of column " + qn::text(py::repr(qn::getattr(self, k_name()))) +
                      ": " + why() + ".");
    }
}

// The "Expected %s, got %.200s" check of a value declared to be exactly of one built-in type.
void require_returned(py::handle o, PyTypeObject *expected, const char *expected_name,
                      bool none_ok) {
    // The type is compared by identity, so an instance of a subclass is refused as well. None
    // passes only when the caller allows it.
    if (Py_TYPE(o.ptr()) == expected || (none_ok && o.is_none())) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected_name,
                 Py_TYPE(o.ptr())->tp_name);
    throw py::error_already_set();
}

py::object meta_of(py::handle self) { return qn::getattr(self, k_meta_attr()); }

// ------------------------------------------------------------------ fitting

// The column as the meta's dtype reads it: dates parsed, short numeric codes made numbers.
py::object coerced_column(py::handle self, py::handle df) {
    py::object meta = meta_of(self);
    py::object column = qn::get_item(df, qn::getattr(self, k_name()));
    py::object meta_dtype = qn::getattr(meta, k_dtype());
    // The raw comparison is used because a null result has to be inspected here: a TypeError means
    // "not equal" and is cleared, while any other error is thrown on.
    PyObject *same = PyObject_RichCompare(qn::getattr(column, k_dtype()).ptr(), meta_dtype.ptr(),
                                          Py_EQ);
    if (same == nullptr) {
        // A dtype text that names no NumPy dtype cannot be the column's dtype.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    } else if (qn::truthy(qn::steal(same))) {
        // Equal types need no conversion, so the column goes back exactly as it stands in the
        // frame.
        return column;
    }
    auto is_one_of = [&](std::initializer_list<const char *> names) {
        for (const char *n : names) {
            if (qn::compare(meta_dtype, py::str(n), Py_EQ)) {
                return true;
            }
        }
        return false;
    };
    // A value that can't be read as a date becomes NaT under "coerce". frequencies counts present
    // values on this converted column, so such a value leaves both the counts and the total.
    if (is_one_of({"M8[ns]", "datetime64[ns]"})) {
        return qn::imports().pandas.module().attr("to_datetime")(column, "errors"_a = "coerce");
    }
    if (is_one_of({"i", "u", "f", "i8", "u8", "f8", "m8[ns]"})) {
        column = qn::to_numeric_coerce(column);
        // Missing durations come back as the smallest int64.
        py::int_ sentinel(k_int64_min);
        py::object hits = qn::steal(PyObject_RichCompare(column.ptr(), sentinel.ptr(), Py_EQ));
        // The mask is applied only when the sentinel occurs. Masking puts a missing value in its
        // place, so a missing duration is not counted as a present value in the total.
        if (qn::truthy(qn::getattr(hits, k_any())())) {
            column = qn::getattr(column, k_mask())(hits);
        }
    }
    return column;
}

// One Interval among the categories is enough for the whole list to be handled as bins.
// interval_positions then reads left and right from every entry, so a list must not mix intervals
// with plain values.
bool has_interval(const py::list &categories) {
    py::handle interval = qn::imports().pandas.module().attr("Interval");
    for (py::handle c : categories) {
        if (qn::is_instance(c, interval)) {
            return true;
        }
    }
    return false;
}

// The position of the interval each value falls in, -1 for none. A binned meta closes its last
// interval on both sides, which no IntervalIndex holds beside left-closed ones: the values are
// cut by the intervals closed as the first one is, and the last one then takes its own bound.
py::object interval_positions(const py::list &categories, py::handle column) {
    // For the bins [0, 5) and [5, 10] the index is built as [0, 5) and [5, 10). The value 5 gets
    // position 1, the value 10 gets -1 from the cut, and the correction below moves that 10 to
    // position 1. The caller makes sure that the list isn't empty, as the first and last entries
    // are read without a check.
    py::list lefts, rights;
    for (py::handle c : categories) {
        lefts.append(qn::getattr(c, k_left()));
        rights.append(qn::getattr(c, k_right()));
    }
    py::handle first = categories[0];
    py::handle last = categories[categories.size() - 1];
    py::object bins = qn::imports().pandas.module().attr("IntervalIndex").attr("from_arrays")(
        lefts, rights, "closed"_a = qn::getattr(first, k_closed()));
    // Given an IntervalIndex, cut uses exactly these bins and keeps their order, so the category
    // codes are positions in the categories list. Missing values and values outside the bins get
    // -1.
    py::object cut = qn::imports().pandas.module().attr("cut")(column, "bins"_a = bins);
    py::object positions = qn::getattr(qn::getattr(cut, k_cat()), k_codes());
    // The correction applies only when the last bin closes on the right and the first doesn't. If
    // the list holds a single bin, first and last are the same interval and the cut has already
    // honoured both of its ends.
    if (qn::truthy(qn::getattr(last, k_closed_right())) &&
        !qn::truthy(qn::getattr(first, k_closed_right()))) {
        py::object at_max =
            qn::steal(PyObject_RichCompare(column.ptr(), qn::getattr(last, k_right()).ptr(), Py_EQ));
        positions = qn::getattr(positions, k_mask())(at_max, py::int_(categories.size() - 1));
    }
    return positions;
}

// Pure C++: how many rows fall on each position; rows at -1 fall nowhere.
void count_positions(const std::int64_t *at, size_t n, std::vector<std::int64_t> &counts,
                     std::int64_t &counted) {
    // The size of counts sets the valid range, so it must equal the number of categories on entry.
    // counts is added to, not cleared, while counted starts again from zero.
    const auto k = static_cast<std::int64_t>(counts.size());
    counted = 0;
    for (size_t r = 0; r < n; ++r) {
        if (at[r] >= 0 && at[r] < k) {
            ++counts[static_cast<size_t>(at[r])];
            ++counted;
        }
    }
}

// The share of each category among the counted values of the column (0.0 when it is absent).
// For interval categories the values are binned first and only binned values count; otherwise
// every present value counts, also one that is no category.
std::vector<double> frequencies(const py::list &categories, py::handle column) {
    // For the categories a and b and a column a, a, b, c, None, four values are present and the
    // shares are 0.5 and 0.25. They sum to 0.75, because c takes part in the total but has no
    // entry; sample_plain copes with this by normalising again.
    const bool binned = has_interval(categories);
    py::object positions;
    if (binned) {
        positions = interval_positions(categories, column);
    } else {
        // get_indexer gives each value its position in the index, or -1 when it isn't there.
        // pandas refuses this lookup on an index with repeated entries, so the categories have to
        // be distinct.
        positions = qn::getattr(qn::imports().pandas.module().attr("Index")(categories),
                                k_get_indexer())(column);
    }
    // The cast guarantees one contiguous int64 buffer whatever integer width the codes had, which
    // lets the counting loop walk a bare pointer.
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> at =
        qn::imports().numpy.module().attr("asarray")(positions, "dtype"_a = "int64");
    std::vector<std::int64_t> counts(categories.size(), 0);
    std::int64_t counted = 0;
    const std::int64_t *src = at.data();
    const auto n = static_cast<size_t>(at.size());
    {
        py::gil_scoped_release nogil; // src, n and counts only; `at` outlives the block
        count_positions(src, n, counts, counted);
    }
    double total = static_cast<double>(counted);
    // count_positions has counted only rows that fell on a category. Plain categories need the
    // larger total of all present values instead, so it is fetched from pandas here, with the GIL
    // held again.
    if (!binned) {
        total = as_double(qn::getattr(qn::getattr(column, k_notna())(), k_sum())());
    }
    std::vector<double> out(counts.size(), 0.0);
    for (size_t j = 0; j < counts.size(); ++j) {
        // A category without rows keeps its 0.0. Skipping it also avoids dividing 0 by 0 when the
        // column holds no present value at all.
        if (counts[j] > 0) {
            out[j] = static_cast<double>(counts[j]) / total;
        }
    }
    return out;
}

// Fewer present values than this are too few to call a column an identifier.
constexpr long k_few_values = 20;
// A free text is longer than this many characters, holds a space and stands in at most two
// rows: a narrative or a note, which names whom it is about. Category labels are shorter or
// repeat; fewer free texts than k_few_texts are a short list of labels, however long.
constexpr Py_ssize_t k_free_text_length = 40;
// Two rows rather than one, so that a text which happens to be entered twice still counts as free
// text.
constexpr long k_free_text_rows = 2;
// Used twice in warn_when_distinct: with fewer distinct values than this the texts are not
// scanned, and with fewer free texts than this no warning is given.
constexpr long k_few_texts = 10;

// How many of the column's distinct values are free texts.
long free_texts(py::handle column) {
    // value_counts yields one entry per distinct value with its number of rows and leaves missing
    // values out. The index supplies the texts and the values supply the row counts, in the same
    // order, which is why both arrays can be walked with one i.
    py::object counts = qn::getattr(column, k_value_counts())();
    py::array values = py::array::ensure(
        qn::getattr(qn::getattr(counts, k_index()), k_to_numpy())("dtype"_a = "object"),
        py::array::c_style);
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> rows =
        qn::getattr(counts, k_to_numpy())("dtype"_a = "int64");
    if (!values || !rows || values.ndim() != 1 || values.size() != rows.size()) {
        throw py::error_already_set();
    }
    // The pointers are borrowed from the array, which stays alive until the function returns, so
    // no reference counts are touched in the loop.
    auto *texts = static_cast<PyObject *const *>(values.data());
    const std::int64_t *n = rows.data();
    long free = 0;
    // Object buffers hold PyObject*: the GIL stays held.
    for (py::ssize_t i = 0; i < values.size(); ++i) {
        PyObject *v = texts[i];
        // The cheap tests come first: the row count, then the type, then the length. Only a text
        // that passes them all is searched for a space, and values that are not text are skipped.
        if (n[i] <= k_free_text_rows && PyUnicode_Check(v) &&
            PyUnicode_GET_LENGTH(v) > k_free_text_length) {
            // The search returns the index of the space, -1 when there is none and -2 on an error.
            // A space at index 0 counts too, hence the test for >= 0 below.
            const Py_ssize_t space = PyUnicode_FindChar(v, ' ', 0, PyUnicode_GET_LENGTH(v), 1);
            if (space == -2) {
                throw py::error_already_set();
            }
            free += space >= 0;
        }
    }
    return free;
}

// A text column whose values are nearly all distinct (identifiers, e-mails), or mostly free
// texts (narratives among a few markers), is still modelled as categories, as chosen; but then
// every generated value is a real one, so the user is told once, at the fit, with what to do
// instead.
void warn_when_distinct(py::handle self, py::handle df) {
    // The test looks at the meta's dtype, not the column's, so a column that the meta reads as
    // numbers or dates is never reported, even when its raw values are text.
    if (!qn::compare(qn::getattr(meta_of(self), k_dtype()), py::str("object"), Py_EQ)) {
        return;
    }
    py::object name = qn::getattr(self, k_name());
    py::object column = qn::get_item(df, name);
    const long present = qn::getattr(qn::getattr(column, k_notna())(), k_sum())().cast<long>();
    if (present < k_few_values) {
        return;
    }
    const long distinct = qn::getattr(column, k_nunique())().cast<long>();
    std::string holds;
    // Integer arithmetic for "at least 90 percent distinct", without rounding. With 100 present
    // values, 90 distinct ones give 900 >= 900 and warn, while 89 give 890 and go on to the
    // free-text test.
    if (10 * distinct >= 9 * present) {
        holds = std::to_string(distinct) + " distinct texts in " + std::to_string(present) +
                " values";
    } else if (distinct >= k_few_texts) {
        // This scan visits every distinct value, so it is left until the cheaper ratio test has
        // failed and there are enough distinct values for it to matter.
        const long free = free_texts(column);
        // Free texts must be numerous and also more than half of the distinct values. With 20
        // distinct values, 10 free texts give 20 <= 20 and stay silent; 11 give 22 and lead to the
        // warning.
        if (free < k_few_texts || 2 * free <= distinct) {
            return;
        }
        holds = std::to_string(free) + " free texts (over " +
                std::to_string(k_free_text_length) + " characters, with spaces, each in at most " +
                std::to_string(k_free_text_rows) + " rows) among its " +
                std::to_string(distinct) + " distinct values";
    } else {
        return;
    }
    const std::string col = qn::text(py::repr(name));
    qn::warn(
        PyExc_UserWarning,
        py::str("Column " + col + " holds " + holds +
                " and is modelled as categories, so every synthetic value of it is a "
                "real one; to keep them private, mask the column (a HashingMask or a "
                "FormatPreservingMask, say) or give it another model with type_overrides."));
}

py::object fit(qn::Defining cls, py::handle self, py::handle df) {
    // The base fit must come first, since the categories, the dtype and the name used below are
    // all read from the model afterwards.
    qn::getattr(qn::super(cls, self), k_fit())("df"_a = df);
    warn_when_distinct(self, df);
    // The model's categories, which a subclass may replace (the gender model's keys).
    py::list categories = qn::new_list(qn::getattr(self, k_categories()));
    py::dict table;
    // Without categories the table stays empty and the column isn't converted. sample later treats
    // an empty table as a model that is not fitted.
    if (!categories.empty()) {
        std::vector<double> f = frequencies(categories, coerced_column(self, df));
        for (size_t j = 0; j < categories.size(); ++j) {
            // The table is filled in the order of the categories, and a dict keeps that order.
            // read_table relies on it, so the order also decides which category a given random
            // number picks.
            table[categories[j]] = py::float_(f[j]);
        }
    }
    // Assigning through the property replaces the whole table and checks that it is a plain dict;
    // nothing of an earlier fit is kept.
    qn::setattr(self, k_probabilities(), table);
    return qn::self_ref(self);
}

py::object update_model(qn::Defining cls, py::handle self, py::handle df) {
    // The base update runs before anything else is read, because num_rows must already include
    // this batch: the number of older rows is found below by subtracting the batch from it.
    qn::getattr(qn::super(cls, self), k_update_model())(df);
    py::object old = qn::getattr(self, k_probabilities_attr());
    // With no earlier table there is nothing to weigh the batch against, so the model is simply
    // fitted. fit is looked up on self, which lets a subclass's version take over.
    if (!qn::truthy(old)) {
        return qn::getattr(self, k_fit())(df);
    }
    py::list categories = qn::new_list(qn::getattr(self, k_categories()));
    std::vector<double> f;
    if (!categories.empty()) {
        f = frequencies(categories, coerced_column(self, df));
    }
    py::int_ n(qn::length(df));
    py::object total = qn::getattr(self, k_num_rows());
    check_assertion(!total.is_none(), self, [] {
        return std::string("its meta has no row count (num_rows) to weigh the update by");
    });
    // The rows seen before this batch. With num_rows at 100 after a batch of 20, the old table
    // speaks for 80 rows.
    py::object rest = binary(PyNumber_Subtract, total, n);
    py::object get = qn::getattr(old, k_get());
    py::float_ zero(0.0);
    py::dict table;
    for (size_t j = 0; j < categories.size(); ++j) {
        py::handle c = categories[j];
        py::object batch = binary(PyNumber_Multiply, py::float_(f[j]), n);
        // A category that the old table doesn't know starts from 0.0. Since only the current
        // categories are walked, an old entry that is no longer among them drops out of the new
        // table.
        py::object kept = binary(PyNumber_Multiply, get(c, zero), rest);
        // The result is the average weighted by rows. With a batch share of 0.5 over 20 rows and
        // an old share of 0.25 over 80 rows it is (10 + 20) / 100 = 0.3.
        table[c] = binary(PyNumber_TrueDivide, binary(PyNumber_Add, batch, kept), total);
    }
    qn::setattr(self, k_probabilities(), table);
    return qn::self_ref(self);
}

py::dict normalize(const py::dict &probabilities) {
    // Sums and divides through Python's own operators, so any number type that supports them will
    // do. Values of 1 and 3 become 0.25 and 0.75. An empty table comes back empty, as no division
    // takes place, and the input itself is left unchanged.
    py::object total = py::int_(0);
    for (auto kv : probabilities) {
        total = binary(PyNumber_Add, total, kv.second);
    }
    py::dict out;
    for (auto kv : probabilities) {
        out[kv.first] = binary(PyNumber_TrueDivide, kv.second, total);
    }
    return out;
}

py::object bin_width(py::handle self) {
    py::object meta = meta_of(self);
    py::list categories = qn::getattr(meta, k_categories());
    // A gap needs at least two categories, and a unit precision exists only for an affine meta; in
    // all other cases there is no bin width. The length is tested first, which also keeps the
    // minimum below from being taken over an empty array.
    if (categories.size() <= 1 || !qn::is_instance(meta, py::handle(g_affine))) {
        return py::none();
    }
    if (qn::getattr(meta, k_min()).is_none() || qn::getattr(meta, k_max()).is_none()) {
        return py::none();
    }
    py::object w = qn::getattr(qn::getattr(meta, k_unit_meta()), k_precision());
    // The differences are taken between neighbours in the order listed, so the smallest one is the
    // smallest gap only if the categories are sorted.
    py::object d = qn::imports()
                       .numpy.module()
                       .attr("diff")(qn::imports().numpy.module().attr("array")(categories))
                       .attr("min")();
    // With categories 1, 1.5 and 2 the smallest gap is 0.5; a precision of 1 exceeds it and is
    // returned, while a precision of 0.5 gives None. The conversion through float64 lets the sign
    // of a duration be tested like that of a number.
    if (qn::compare(w, d, Py_GT) &&
        as_double(qn::imports().numpy.module().attr("float64")(w)) > 0.0) {
        return w;
    }
    return py::none();
}

// ------------------------------------------------------------------ sampling

// A cumulative table over some categories of the histogram, built the way NumPy's choice builds
// it from normalised weights, so that a uniform u picks the same category as choice would.
struct Cdf {
    // category and cum run in parallel: entry i of cum is the cumulative share up to and including
    // category[i]. guide has the same length, but its index is a slot of the unit interval rather
    // than a category.
    std::vector<std::int64_t> category; // positions in the histogram's table
    std::vector<double> cum;
    // guide[i]: where the search for a u in [i/k, (i+1)/k) starts, so that a draw scans a step
    // or two instead of bisecting; it finds the same position as the bisection.
    std::vector<std::uint32_t> guide;

    // For cum 0.2, 0.5, 1.0 the slots start at 0, 1/3 and 2/3. The search moves to j = 0, 1 and 2,
    // so guide becomes 0, 1, 2. j never moves back, because both cum and the slot starts rise, so
    // the whole guide is built in one pass.
    void make_guide() {
        const size_t k = cum.size();
        guide.assign(k, 0);
        size_t j = 0;
        for (size_t i = 0; i < k; ++i) {
            const double low = static_cast<double>(i) / static_cast<double>(k);
            while (j + 1 < k && cum[j] <= low) {
                ++j;
            }
            guide[i] = static_cast<std::uint32_t>(j);
        }
    }

    // numpy's searchsorted(cum, u, side="right"), clipped to the last entry.
    size_t find(double u) const {
        // Finds the first entry greater than u. With cum 0.2, 0.5, 1.0, a u of 0.4 falls in slot 1
        // and stays at position 1, while a u of exactly 0.2 starts at 0 and moves on to 1. The
        // table must not be empty and its guide must have been built.
        const size_t k = cum.size();
        auto i = static_cast<size_t>(u * static_cast<double>(k));
        size_t j = guide[i < k ? i : k - 1];
        if (j > 0 && cum[j - 1] > u) { // u * k rounded up past u's own slot
            j = static_cast<size_t>(std::upper_bound(cum.begin(), cum.end(), u) - cum.begin());
        }
        // The scan only goes forward, which is why a start beyond the right entry had to be
        // replaced above. Using <= also steps over categories of weight zero: their cum equals
        // that of the entry before them, so no u below 1 can land on them.
        while (j + 1 < k && cum[j] <= u) {
            ++j;
        }
        return j < k ? j : k - 1;
    }
};

// A status is returned instead of an exception so that make_cdf needs no Python, and so that the
// caller can add which column and which conditioning value the weights belong to.
enum class CdfStatus { Ok, Empty, Zero, NaN, Negative };

CdfStatus make_cdf(const std::vector<double> &weights, const std::vector<std::int64_t> &kept,
                   Cdf &out) {
    // The categories are copied even when the weights turn out to be unusable. find may be called
    // only after Ok, since every other status leaves the guide unbuilt.
    out.category = kept;
    out.cum.assign(kept.size(), 0.0);
    if (kept.empty()) {
        return CdfStatus::Empty;
    }
    double total = 0.0;
    for (std::int64_t j : kept) {
        total += weights[static_cast<size_t>(j)];
    }
    // NaN is looked for before negative weights because a NaN compares false with everything: the
    // test for < 0 would let it through.
    if (std::isnan(total)) {
        return CdfStatus::NaN;
    }
    for (std::int64_t j : kept) {
        if (weights[static_cast<size_t>(j)] < 0.0) {
            return CdfStatus::Negative;
        }
    }
    // An infinite total is reported as NaN too, since dividing by it would turn finite weights
    // into zeros and infinite ones into NaN.
    if (total == 0.0 || !std::isfinite(total)) {
        return total == 0.0 ? CdfStatus::Zero : CdfStatus::NaN;
    }
    double running = 0.0;
    for (size_t i = 0; i < kept.size(); ++i) {
        // The weights are divided by their total before they are added up. Adding first and
        // dividing once would give slightly different rounding, and a u close to a boundary could
        // then pick another category than NumPy's choice does.
        running += weights[static_cast<size_t>(kept[i])] / total;
        out.cum[i] = running;
    }
    // The running sum may end a little off 1, such as 0.9999999999999999. Dividing by the last
    // entry makes it exactly 1.0, so every u below 1 finds an entry greater than itself.
    const double last = out.cum.back();
    for (double &c : out.cum) {
        c /= last;
    }
    out.make_guide();
    return CdfStatus::Ok;
}

// Pure C++: row r draws from tables[group[r]] with the uniform u[r] (searchsorted "right").
void draw_rows(const std::vector<Cdf> &tables, const std::int32_t *group, const double *u,
               size_t n, std::int64_t *out) {
    // Each group number must index a table that make_cdf has accepted. Only plain buffers are
    // touched and u is read by row, so the callers can run this without the GIL.
    for (size_t r = 0; r < n; ++r) {
        const Cdf &t = tables[static_cast<size_t>(group[r])];
        out[r] = t.category[t.find(u[r])];
    }
}

py::array_t<double> uniforms(size_t n) {
    // The numbers come from NumPy's module-level generator, so seeding that generator makes
    // sampling repeatable. They lie in [0, 1), the range that Cdf::find expects.
    return qn::imports().numpy.module().attr("random").attr(k_random_sample())(py::int_(n));
}

// The categories and weights of the table, in table order.
struct Table {
    py::list categories;
    std::vector<double> weights;
};

Table read_table(py::handle self) {
    // Keys and values are read one after the other from the same dict, which lists both in the
    // same order, so weights[j] belongs to categories[j]. A weight that is no number raises here,
    // before any draw.
    py::object probabilities = qn::getattr(self, k_probabilities());
    Table t;
    t.categories = qn::new_list(qn::getattr(probabilities, k_keys())());
    for (py::handle w : py::iter(qn::getattr(probabilities, k_values())())) {
        t.weights.push_back(as_double(w));
    }
    return t;
}

void raise_unusable(CdfStatus status, py::handle self, const std::string &context) {
    const std::string column = qn::text(py::repr(qn::getattr(self, k_name())));
    // qn::raise throws, so the raising cases need no break. Ok is the one status that returns,
    // which lets callers wrap make_cdf in this call directly.
    switch (status) {
    case CdfStatus::NaN:
        qn::raise(PyExc_ValueError, "probabilities contain NaN");
    case CdfStatus::Negative:
        qn::raise(PyExc_ValueError, "probabilities are not non-negative");
    case CdfStatus::Zero:
    case CdfStatus::Empty:
        qn::raise(PyExc_ValueError, "The probabilities of column " + column + context +
                                        " sum to 0, so no value can be drawn.");
    case CdfStatus::Ok:
        break;
    }
}

std::vector<std::int64_t> all_positions(size_t k) {
    // Lists 0 to k - 1, which makes make_cdf use the whole table in its own order.
    std::vector<std::int64_t> out(k);
    for (size_t j = 0; j < k; ++j) {
        out[j] = static_cast<std::int64_t>(j);
    }
    return out;
}

// The frame of the drawn categories, typed as the frame constructor types a list of them: the
// type is inferred once over the distinct drawn categories, then the rows are taken from them.
py::object frame_of_draws(py::handle self, const py::list &categories,
                          const std::vector<std::int64_t> &drawn) {
    py::dict data;
    py::object name = qn::getattr(self, k_name());
    // With nothing drawn there are no categories to infer a type from, so pandas is left to type
    // the empty column, and the frame still has the model's column.
    if (drawn.empty()) {
        data[name] = py::list();
        return qn::imports().pandas.module().attr("DataFrame")(data);
    }
    const size_t k = categories.size();
    std::vector<std::int64_t> slot(k, -1);
    py::array_t<std::int64_t> rows(static_cast<py::ssize_t>(drawn.size()));
    std::int64_t *dst = rows.mutable_data();
    std::vector<std::int64_t> used;
    {
        py::gil_scoped_release nogil; // drawn, slot, used and dst only
        for (std::int64_t j : drawn) {
            // The first pass only marks which positions were drawn, and the second numbers them in
            // table order. For the draws 4, 1, 4, used becomes 1, 4, the slots are 0 for position
            // 1 and 1 for position 4, and the rows are 1, 0, 1. The value 0 serves as the mark and
            // is replaced by the real number when the loop reaches it.
            slot[static_cast<size_t>(j)] = 0;
        }
        for (size_t j = 0; j < k; ++j) {
            if (slot[j] == 0) {
                slot[j] = static_cast<std::int64_t>(used.size());
                used.push_back(static_cast<std::int64_t>(j));
            }
        }
        for (size_t r = 0; r < drawn.size(); ++r) {
            dst[r] = slot[static_cast<size_t>(drawn[r])];
        }
    }
    // The list is created at its final length and the loop sets every entry. That covers only the
    // categories that occur, so one that was never drawn can't influence the inferred type.
    py::list distinct(used.size());
    for (size_t i = 0; i < used.size(); ++i) {
        distinct[i] = categories[static_cast<size_t>(used[i])];
    }
    py::object typed = qn::imports().pandas.module().attr("Series")(distinct);
    // A NumPy dtype takes the rows as a plain array: pandas wraps an extension array of one
    // far more slowly. Interval, categorical and zoned values keep their extension array.
    py::object values =
        qn::is_instance(qn::getattr(typed, k_dtype()), qn::imports().numpy.module().attr("dtype"))
            ? qn::getattr(typed, k_to_numpy())()
            : qn::getattr(typed, k_array());
    // Repeats the few typed values by position, which avoids making one Python object per row and
    // keeps the type found above.
    data[name] = qn::getattr(values, k_take())(rows);
    // The taken array is new and owned by nobody else.
    return qn::imports().pandas.module().attr("DataFrame")(data, "copy"_a = false);
}

py::object sample_plain(py::handle self, py::handle n_obj) {
    qn::require_exact(n_obj, &PyLong_Type, "n");
    const auto n = n_obj.cast<py::ssize_t>();
    // The size is checked here by hand because it is converted to an unsigned size below, where a
    // negative number would become an enormous one.
    if (n < 0) {
        qn::raise(PyExc_ValueError, "negative dimensions are not allowed");
    }
    Table t = read_table(self);
    const size_t k = t.categories.size();
    // An empty table is allowed only for zero rows. It is handled before make_cdf, which would
    // report it as Empty and raise even when nothing was asked for.
    if (k == 0) {
        if (n > 0) {
            qn::raise(PyExc_ValueError, "'a' cannot be empty unless no samples are taken");
        }
        return frame_of_draws(self, t.categories, {});
    }
    // Renormalised before the draw: a table set by hand, or fitted over a meta that misses some
    // values, need not sum to 1.
    std::vector<Cdf> tables(1);
    // The table is checked before any random number is drawn, so a call that fails here leaves the
    // generator where it was.
    raise_unusable(make_cdf(t.weights, all_positions(k), tables[0]), self, "");
    py::array_t<double> u = uniforms(static_cast<size_t>(n));
    // Every row belongs to the single table 0, so the same drawing loop serves both this function
    // and the sampling by association.
    std::vector<std::int32_t> group(static_cast<size_t>(n), 0);
    std::vector<std::int64_t> drawn(static_cast<size_t>(n));
    const double *ud = u.data();
    {
        py::gil_scoped_release nogil; // tables, group, ud and drawn only
        draw_rows(tables, group.data(), ud, static_cast<size_t>(n), drawn.data());
    }
    return frame_of_draws(self, t.categories, drawn);
}

// a == b, where pandas' NA, whose comparisons give NA again, equals nothing, as NaN and NaT
// equal nothing: every missing marker stays out of the allowed values alike.
bool equal_or_missing(py::handle a, py::handle b) {
    py::object r = qn::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    // The two bool objects are recognised by identity, which settles the usual case. Other
    // results, such as a NumPy bool, go on to the general truth test; NA must be caught before
    // that, since asking for its truth value raises an error.
    if (r.ptr() == Py_True || r.ptr() == Py_False) {
        return r.ptr() == Py_True;
    }
    if (r.ptr() == qn::imports().pandas.NA().ptr()) {
        return false;
    }
    return qn::truthy(r);
}

// The positions of the table's categories equal to some allowed value; a hash lookup first,
// then a scan by equality for values whose hash differs from an equal category's.
std::vector<std::int64_t> allowed_positions(const py::list &categories, const py::dict &index,
                                            py::handle allowed) {
    // Flags are set per category and collected at the end, so the result is in table order and
    // free of repeats whatever the allowed values look like. For the categories a, b, c and the
    // allowed values c, a, c it is 0, 2.
    std::vector<char> keep(categories.size(), 0);
    for (py::handle a : py::iter(allowed)) {
        // The lookup returns a borrowed reference and sets no error for an absent key, so a null
        // result alone doesn't tell "absent" from "failed"; the pending error has to be examined.
        PyObject *hit = PyDict_GetItemWithError(index.ptr(), a.ptr());
        if (hit != nullptr) {
            keep[static_cast<size_t>(PyLong_AsSsize_t(hit))] = 1;
            continue;
        }
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear(); // unhashable: only the scan can compare it
        }
        // The scan doesn't stop at the first match, so every category equal to the value is kept.
        // Categories that are already flagged are skipped, which saves the comparison.
        for (size_t j = 0; j < categories.size(); ++j) {
            if (!keep[j] && equal_or_missing(a, categories[j])) {
                keep[j] = 1;
            }
        }
    }
    std::vector<std::int64_t> out;
    for (size_t j = 0; j < keep.size(); ++j) {
        if (keep[j]) {
            out.push_back(static_cast<std::int64_t>(j));
        }
    }
    return out;
}

py::object sample_associated(py::handle self, py::handle n_obj, py::handle association,
                             py::handle associated_column, py::handle conditions) {
    qn::require_exact(n_obj, &PyLong_Type, "n");
    qn::require_exact(associated_column, &PyUnicode_Type, "associated_column");
    const py::ssize_t condition_rows = qn::length(conditions);
    // One value is drawn per row of conditions, so n can only confirm that number. When assertions
    // are disabled, the rows of conditions decide how many values come back.
    check_assertion(qn::compare(py::int_(condition_rows), n_obj, Py_EQ), self, [&] {
        return "the conditions hold " + std::to_string(condition_rows) + " rows, not n = " +
               qn::text(n_obj);
    });
    py::object name = qn::getattr(self, k_name());
    Table t = read_table(self);
    const size_t k = t.categories.size();

    // The binding is looked up first by this model's column and then by the conditioning column.
    // What is left maps a conditioning value to the values of this column that were seen with it.
    py::object binding = qn::get_item(
        qn::get_item(qn::getattr(association, k_binding_dict()), name), associated_column);
    // Splits the conditioning column into its distinct values and one code per row. The allowed
    // categories are then worked out once per distinct value instead of once per row; a negative
    // code marks a missing value.
    py::tuple factorized = qn::distinct::factorize(qn::get_item(conditions, associated_column));
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes =
        qn::imports().numpy.module().attr("asarray")(factorized[0], "dtype"_a = "int64");
    py::list distinct = qn::new_list(factorized[1]);
    const auto rows = static_cast<size_t>(codes.size());

    py::dict index;
    for (size_t j = 0; j < k; ++j) {
        // Maps each category to its position, so that allowed_positions can find most values by
        // hash without scanning the table.
        index[t.categories[j]] = py::int_(j);
    }
    // Group 0 is the whole table: missing conditioning values, and values the rule never saw
    // with this column, draw from the column's unconditioned distribution.
    std::vector<Cdf> tables(1);
    bool need_whole = false;
    std::vector<std::int32_t> group_of_code(distinct.size(), 0);
    for (size_t g = 0; g < distinct.size(); ++g) {
        // Only a KeyError means that the rule doesn't know the value; any other failure of the
        // lookup is thrown. The value keeps group 0, and the whole table is marked as needed.
        PyObject *allowed = PyObject_GetItem(binding.ptr(), distinct[g].ptr());
        if (allowed == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            need_whole = true;
            continue;
        }
        py::object allowed_values = qn::steal(allowed);
        Cdf cdf;
        const CdfStatus status =
            make_cdf(t.weights, allowed_positions(t.categories, index, allowed_values), cdf);
        // A value that the rule does know, but whose allowed categories are absent or weigh
        // nothing, is an error. It does not fall back to the whole table, which could produce a
        // pair that the association excludes.
        raise_unusable(status, self,
                       " among the values seen with " + qn::text(py::repr(distinct[g])) +
                           " in column " + qn::text(py::repr(associated_column)));
        // The number is taken before the push, so it is the index that the new table is about to
        // get. With three distinct values of which the second is unknown, group_of_code ends as 1,
        // 0, 2.
        group_of_code[g] = static_cast<std::int32_t>(tables.size());
        tables.push_back(std::move(cdf));
    }
    const std::int64_t *code = codes.data();
    std::vector<std::int32_t> group(rows, 0);
    // Turns the code of each row into its group. A missing value has no code to look up, so the
    // row stays in group 0, and the flag is set in case no unknown value has set it yet.
    for (size_t r = 0; r < rows; ++r) {
        if (code[r] < 0) {
            need_whole = true;
        } else {
            group[r] = group_of_code[static_cast<size_t>(code[r])];
        }
    }
    // The whole table is built only when some row draws from it, so its cost, and any error about
    // its weights, arises only then. This has to happen before the draw, since draw_rows doesn't
    // check its tables.
    if (need_whole) {
        raise_unusable(make_cdf(t.weights, all_positions(k), tables[0]), self, "");
    }
    // One number is drawn per row whatever its group, so row r uses u[r] and the groups don't
    // shift each other's random numbers.
    py::array_t<double> u = uniforms(rows);
    std::vector<std::int64_t> drawn(rows);
    const double *ud = u.data();
    {
        py::gil_scoped_release nogil; // tables, group, ud and drawn only
        draw_rows(tables, group.data(), ud, rows, drawn.data());
    }
    return frame_of_draws(self, t.categories, drawn);
}

py::object sample_nans(py::handle self, py::handle sampled_df) {
    py::object name = qn::getattr(self, k_name());
    py::object column = qn::get_item(sampled_df, name);
    py::object nan_freq = qn::getattr(self, k_nan_freq());
    // The column with gaps is a separate result, so it has to be written back into the frame under
    // the same name.
    py::object with_nans = qn::getattr(self, k_add_nans())(column, nan_freq);
    if (PyObject_SetItem(sampled_df.ptr(), name.ptr(), with_nans.ptr()) < 0) {
        throw py::error_already_set();
    }
    py::object meta = qn::getattr(self, k_meta());
    // A grouped string joins several labels into one text, so a missing value must have the same
    // number of parts. With three labels the filler is <NA>|<NA>|<NA>, and it replaces every
    // missing entry of the column.
    if (qn::is_instance(meta, py::handle(g_grouped_string))) {
        const py::ssize_t parts = qn::length(qn::getattr(meta, k_labels()));
        std::string fill;
        for (py::ssize_t i = 0; i < parts; ++i) {
            fill += i == 0 ? "<NA>" : "|<NA>";
        }
        // The column is fetched from the frame again, since the one read at the top has no gaps in
        // it.
        py::object filled =
            qn::getattr(qn::get_item(sampled_df, name), k_fillna())(py::str(fill));
        if (PyObject_SetItem(sampled_df.ptr(), name.ptr(), filled.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return qn::self_ref(sampled_df);
}

py::object sample(py::handle self, py::handle n, py::handle produce_nans, py::handle conditions,
                  py::handle associations) {
    // The last argument lets None through, as n may be left out when conditions are given.
    qn::require_exact(n, &PyLong_Type, "n", true);
    // Reads the raw attribute, so both an empty dict and None, which from_dict can store, count as
    // not fitted.
    if (!qn::truthy(qn::getattr(self, k_probabilities_attr()))) {
        qn::raise_not_fitted(self, "its probability table is empty; call fit first");
    }
    py::object rows = qn::self_ref(n);
    // n wins when it is given. Conditions only supply the number of rows when it is absent, and
    // with neither of them there is no size to draw.
    if (rows.is_none()) {
        if (conditions.is_none()) {
            qn::raise(PyExc_ValueError, "n or conditions must be provided");
        }
        rows = py::int_(qn::length(conditions));
    }
    // This and the following steps are looked up on self as Python methods, so a subclass can
    // replace one of them and keep the rest of the procedure.
    py::object association = qn::getattr(self, k_relevant_association())(associations);
    py::object column = qn::getattr(self, k_associated_column())(association, conditions);
    py::object frame;
    // Both are needed: a rule that names this column and a conditioning column present in
    // conditions. If either is missing the draw uses the whole table, even though conditions were
    // passed.
    if (!association.is_none() && !column.is_none()) {
        frame = qn::getattr(self, k_sample_associated())(
            "n"_a = rows, "association"_a = association, "associated_column"_a = column,
            "conditions"_a = conditions);
    } else {
        frame = qn::getattr(self, k_sample_plain())(rows);
    }
    // Gaps are added after the draw, in the finished frame, so they don't change the shares among
    // the values that remain.
    if (qn::truthy(produce_nans)) {
        frame = qn::getattr(self, k_sample_nans())(frame);
    }
    return frame;
}

py::object relevant_association(py::handle self, py::handle associations) {
    if (associations.is_none()) {
        return py::none();
    }
    py::object name = qn::getattr(self, k_name());
    // The rules are tried in the order given and the first match wins, so a later rule for the
    // same column has no effect.
    for (py::handle rule : py::iter(associations)) {
        if (qn::contains(qn::getattr(rule, k_associations()), name)) {
            return py::reinterpret_borrow<py::object>(rule);
        }
    }
    return py::none();
}

py::object associated_column(py::handle self, py::handle association, py::handle conditions) {
    if (association.is_none() || conditions.is_none()) {
        return py::none();
    }
    py::object name = qn::getattr(self, k_name());
    py::object labels = qn::getattr(conditions, k_columns());
    // The order of the association decides, not that of the frame. The model's own column is
    // skipped, because conditions may hold it too and a column can't condition itself.
    for (py::handle c : py::iter(qn::getattr(association, k_associations()))) {
        if (qn::compare(c, name, Py_EQ) || !qn::contains(labels, c)) {
            continue;
        }
        require_returned(c, &PyUnicode_Type, "unicode", false);
        return py::reinterpret_borrow<py::object>(c);
    }
    return py::none();
}

// ------------------------------------------------------------------ binning

py::object interval_dtype_text(py::handle source_dtype) {
    // Produces the text pandas reads as an interval type, such as interval[int64] for int64.
    if (qn::compare(source_dtype, py::str("M8[ns]"), Py_EQ)) {
        return py::str("interval[M8[ns]]");
    }
    return py::str("interval[" + qn::text(source_dtype) + "]");
}

bool integer_kind(py::handle source_dtype) {
    try {
        // NumPy interprets the text, so every spelling of an integer type is recognised. A text
        // that it doesn't know raises a TypeError, which is answered here with false, leaving the
        // bounds unrounded.
        const std::string kind =
            qn::text(qn::imports().numpy.module().attr("dtype")(source_dtype).attr("kind"));
        return kind == "i" || kind == "u";
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) {
            throw;
        }
        return false;
    }
}

// The bins as a list, the last one closed on both sides: every bin excludes its upper bound
// but the last, whose upper bound is the maximum (or the last break before it), so the
// maximum falls in a bin without a further bin or a wider last one.
py::list closed_last(py::handle bins) {
    py::list out = qn::new_list(bins);
    // An empty list passes through unchanged. Otherwise only the last entry is replaced by a new
    // interval with the same bounds; this is why the result is a list, as an IntervalIndex has a
    // single closed side for all its entries.
    const size_t n = out.size();
    if (n > 0) {
        py::handle last = out[n - 1];
        out[n - 1] = qn::imports().pandas.module().attr("Interval")(qn::getattr(last, k_left()), qn::getattr(last, k_right()),
                                           "closed"_a = "both");
    }
    return out;
}

// max_bins bins of equal width from min to max. Fractional bounds of an integer source are
// rounded up, which keeps every integer in the bin it fell in.
py::list equal_width_bins(py::handle mn, py::handle mx, py::handle source_dtype,
                          py::handle max_bins, py::handle dtype_text) {
    // For 0 to 10 in 4 bins the left bounds are 0, 2.5, 5 and 7.5. Adding 10 and rounding up gives
    // the breaks 0, 3, 5, 8, 10 for an integer source, so the bins are [0, 3), [3, 5), [5, 8) and
    // [8, 10]. The integers 3 and 4 share a bin before and after the rounding.
    py::object ranged = qn::imports().pandas.module().attr("interval_range")("start"_a = mn, "end"_a = mx,
                                                    "periods"_a = max_bins, "closed"_a = "left");
    py::object lefts = qn::getattr(qn::getattr(ranged, k_left()), k_to_numpy())();
    // The maximum is given the type of the left bounds, so that joining the two arrays doesn't
    // change the type of the breaks.
    py::object last = qn::imports().numpy.module().attr("array")(py::make_tuple(mx), "dtype"_a = qn::getattr(lefts, k_dtype()));
    py::object breaks = qn::imports().numpy.module().attr("concatenate")(py::make_tuple(lefts, last));
    if (integer_kind(source_dtype)) {
        breaks = qn::getattr(qn::imports().numpy.module().attr("ceil")(breaks),
                             k_astype())(source_dtype);
    }
    // All bins are made left-closed and converted to the wanted type while they are still one
    // index; the last one is closed on both sides only afterwards, when they have become a list.
    py::object bins = qn::imports().pandas.module().attr("IntervalIndex").attr("from_breaks")(breaks, "closed"_a = "left");
    return closed_last(qn::getattr(bins, k_astype())(dtype_text));
}

// Bins one precision step wide from min, up to the last break that does not pass max.
py::list precision_bins(py::handle mn, py::handle mx, py::handle step, py::handle rng) {
    py::handle floor = qn::imports().std.floor();
    // From 1 to 4 with a step of 1 the count is 3. The offsets 0 to 3 give the breaks 1, 2, 3, 4
    // and so the bins [1, 2), [2, 3) and [3, 4]. One more break than bins is needed, hence the
    // count + 1.
    py::object count = floor(binary(PyNumber_TrueDivide, rng, step));
    py::object offsets =
        binary(PyNumber_Multiply, qn::imports().numpy.module().attr("arange")(binary(PyNumber_Add, count, py::int_(1))),
               step);
    py::object breaks = binary(PyNumber_Add, mn, offsets);
    // Rounding in rng / step can reach one step too far or stop one short of it.
    if (qn::length(breaks) > 1 && qn::compare(qn::get_item(breaks, py::int_(-1)), mx, Py_GT)) {
        breaks = qn::get_item(breaks, py::slice(py::none(), py::int_(-1), py::none()));
    }
    py::object next = binary(PyNumber_Add, qn::get_item(breaks, py::int_(-1)), step);
    // Adds the one step that the floor may have lost. The test is "not greater", so a break that
    // falls exactly on the maximum is included.
    if (!qn::compare(next, mx, Py_GT)) {
        py::object extra = qn::imports().numpy.module().attr("array")(py::make_tuple(next));
        breaks = qn::imports().numpy.module().attr("concatenate")(py::make_tuple(breaks, extra));
    }
    return closed_last(
        qn::imports().pandas.module().attr("IntervalIndex").attr("from_breaks")(breaks, "closed"_a = "left"));
}

py::object bin_affine_meta(py::handle meta, py::handle max_bins) {
    qn::require_exact(max_bins, &PyLong_Type, "max_bins");
    py::object mx = qn::getattr(meta, k_max());
    py::object mn = qn::getattr(meta, k_min());
    // Both bounds are needed to lay out bins, and the check precedes the subtraction, which would
    // otherwise fail on None with a less helpful error.
    if (mx.is_none() || mn.is_none()) {
        qn::raise(qn::imports().kit.ExtractionError(), k_no_bounds_message);
    }
    py::object rng = binary(PyNumber_Subtract, mx, mn);
    py::object source_dtype = qn::getattr(meta, k_dtype());
    py::object dtype_text = interval_dtype_text(source_dtype);
    // Tested explicitly because NumPy numbers don't raise on a division by zero: the width would
    // become infinite and the fault would surface far from its cause.
    if (qn::compare(max_bins, py::int_(0), Py_EQ)) {
        qn::raise(PyExc_ZeroDivisionError, "division by zero");
    }
    py::object width = binary(PyNumber_TrueDivide, rng, max_bins);
    py::object precision = qn::getattr(qn::getattr(meta, k_unit_meta()), k_precision());
    // With a range of 100, a limit of 20 and a precision of 1 the width is 5, which gives 20 equal
    // bins. With a range of 10 it would be 0.5, finer than the data, so ten bins of width 1 are
    // made instead. A width equal to the precision takes the second way too.
    py::list categories = qn::compare(width, precision, Py_GT)
                              ? equal_width_bins(mn, mx, source_dtype, max_bins, dtype_text)
                              : precision_bins(mn, mx, precision, rng);

    py::dict table;
    // The class is checked before the kernel is read, since other metas need not have that
    // attribute. A density model without a kernel leaves the table empty, like any other meta.
    if (qn::is_instance(meta, qn::imports().kit.KernelDensityEstimate()) &&
        !qn::getattr(meta, k_kernel_attr()).is_none()) {
        py::object integrate = qn::getattr(meta, k_integrate());
        std::vector<double> masses;
        double total = 0.0;
        for (py::handle bin : categories) {
            // The bounds are passed as arrays of the source type, because the bins may hold them
            // as pandas objects, such as timestamps, or in another number type.
            py::object low = qn::imports().numpy.module().attr("array")(qn::getattr(bin, k_left()),
                                                                        "dtype"_a = source_dtype);
            py::object high = qn::imports().numpy.module().attr("array")(
                qn::getattr(bin, k_right()), "dtype"_a = source_dtype);
            // The masses are kept in bin order, and the loop below pairs masses[j] with
            // categories[j]. Their sum is complete only after this loop, which is why the division
            // needs a second one.
            masses.push_back(as_double(integrate(low, high)));
            total += masses.back();
        }
        // Normalised by the mass of the bins themselves, so the table sums to 1.
        for (size_t j = 0; j < categories.size(); ++j) {
            // C++ would turn 0 / 0 into NaN silently, so the error is raised by hand. It sits
            // inside the loop, so an empty list of bins doesn't raise.
            if (total == 0.0) {
                qn::raise(PyExc_ZeroDivisionError, "float division by zero");
            }
            table[categories[j]] = py::float_(masses[j] / total);
        }
    }
    // The binned meta takes over the name, the missing share and the row count, so gaps can still
    // be sampled and later batches weighed against the rows already seen.
    py::object binned = py::handle(g_nominal)(qn::getattr(meta, k_name()),
                                              "categories"_a = categories,
                                              "nan_freq"_a = qn::getattr(meta, k_nan_freq()),
                                              "num_rows"_a = qn::getattr(meta, k_num_rows()));
    // The interval type is set after construction, as the constructor call doesn't pass it. The
    // dtype property of the histogram reads it from here.
    qn::setattr(binned, k_dtype(), dtype_text);
    py::object histogram = py::handle(g_histogram)("meta"_a = binned);
    // Replaces the empty table that the constructor has set. If no density was available this one
    // is empty as well, and sample refuses to draw until the model is fitted.
    qn::setattr(histogram, k_probabilities(), table);
    return histogram;
}

py::object plot(py::handle self, py::handle ax, const py::kwargs &kwargs) {
    py::handle plt = qn::imports().lib.pyplot();
    py::handle sns = qn::imports().lib.seaborn();
    py::object axes = qn::self_ref(ax);
    py::object figure;
    // A figure is created only when no axes are given. Otherwise the one that owns the given axes
    // is returned, so the caller gets a figure either way.
    if (axes.is_none()) {
        py::tuple made = qn::getattr(plt, k_subplots())("figsize"_a = py::make_tuple(7, 4));
        figure = made[0];
        axes = made[1];
    } else {
        figure = qn::getattr(axes, k_get_figure())();
    }
    // set_theme changes seaborn's settings for the whole process, so later plots are affected as
    // well.
    qn::getattr(sns, k_set_theme())(**kwargs);
    py::object name = qn::getattr(self, k_name());
    py::list categories = qn::getattr(self, k_categories());
    py::list probabilities;
    py::object probability = qn::getattr(self, k_probability());
    for (py::handle c : categories) {
        // The height comes from the probability method, which gives 0.0 for a category that isn't
        // in the table. The two lists therefore keep equal length even before a fit.
        probabilities.append(probability(c));
    }
    py::dict columns;
    columns[name] = categories;
    columns[py::str("probability")] = probabilities;
    py::object data = qn::imports().pandas.module().attr("DataFrame")(columns);
    qn::getattr(sns, k_barplot())("data"_a = data, "x"_a = name, "y"_a = "probability",
                                  "ax"_a = axes);
    // The labels exist only once the bars are drawn, so they are turned last. Standing upright,
    // long category names don't run into each other.
    for (py::handle tick : qn::getattr(axes, k_get_xticklabels())()) {
        qn::getattr(tick, k_set_rotation())(90);
    }
    return figure;
}
} // namespace

PYBIND11_MODULE(histogram, m) {
    py::module_ typing = py::module_::import("typing");
    m.attr("np") = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    qn::imports().std.debug();
    py::module_ brisvel = py::module_::import("quillane.metadata.base.brisvel");
    py::object Nominal = brisvel.attr("Nominal");
    py::object ValueMeta = brisvel.attr("ValueMeta");
    // An additional reference is taken because the local object gives up its own at the end of
    // this function. The pointers set with release hand over the only reference they hold, to the
    // same effect.
    g_nominal = Nominal.inc_ref().ptr();
    g_affine = py::object(brisvel.attr("Affine")).release().ptr();
    py::module_ categorical = py::module_::import("quillane.metadata.value.categorical");
    g_grouped_string = py::object(categorical.attr("GroupedString")).release().ptr();
    py::module_::import("quillane.metadata.rules.association");
    py::object DiscreteModel = py::module_::import("quillane.model.base").attr("DiscreteModel");
    m.attr("Nominal") = Nominal;
    m.attr("ModelNotFittedError") = qn::imports().kit.ModelNotFittedError();
    m.attr("ExtractionError") = qn::imports().kit.ExtractionError();

    py::object TypeVar = typing.attr("TypeVar");
    py::object Generic = typing.attr("Generic");
    // The type variable is covariant, so a histogram over a narrower value type can stand where
    // one over a wider type is expected.
    py::object NType2 =
        TypeVar("NType2", "bound"_a = brisvel.attr("NTypes"), "covariant"_a = true);
    m.attr("NType2") = NType2;
    m.attr("HistogramType") = TypeVar("HistogramType", "bound"_a = "Histogram");

    py::object value_meta = ValueMeta[py::make_tuple(brisvel.attr("DTypes"), typing.attr("Any"))];
    py::object nominal = Nominal[py::make_tuple(NType2, value_meta)];
    py::object Histogram =
        qn::ClassBuilder(m, "Histogram",
                         py::make_tuple(DiscreteModel[py::make_tuple(nominal, NType2)],
                                        Generic[NType2]))
            .doc("A Histogram used to model a discrete variable.\n\n"
                 "Attributes:\n"
                 "    name: The name of the data column to model.\n"
                 "    categories: A list of the categories/bins.\n"
                 "    probabilities: A mapping of each of the categories to a probability.\n")
            .def("__init__", {"self", "meta"},
                 [](qn::Defining cls, py::handle self, py::handle meta) {
                     // The base sets up the meta first. The table then starts empty, which is the
                     // state that sample reports as not fitted and update_model answers with a
                     // full fit.
                     qn::getattr(qn::super(cls, self), k_dunder_init())("meta"_a = meta);
                     qn::setattr(self, k_probabilities_attr(), py::dict());
                 })
            .def_property(
                "probabilities",
                [](py::handle self) {
                    py::object table = qn::getattr(self, k_probabilities_attr());
                    // None is accepted on reading, unlike on writing: from_dict stores directly
                    // into the attribute and leaves None there when the dictionary has no table.
                    require_returned(table, &PyDict_Type, "dict", true);
                    return table;
                },
                [](py::handle self, py::object probs) {
                    qn::require_exact(probs, &PyDict_Type, "probs");
                    // The dict is stored as it is, without a check of its keys or its sum. This is
                    // why the sampling functions normalise the weights and test them for each
                    // draw.
                    qn::setattr(self, k_probabilities_attr(), probs);
                },
                "The table from category to probability (the stored object, not a copy).")
            .def_property(
                "dtype",
                [](py::handle self) -> py::object {
                    py::object meta_dtype = qn::getattr(meta_of(self), k_dtype());
                    // A bin width means that the categories stand for bins, so the type is
                    // reported as an interval of the meta's type: int64 becomes interval[int64].
                    // Otherwise the meta's own text is returned and must be a plain str.
                    if (!qn::getattr(self, k_bin_width()).is_none()) {
                        return py::str("interval[" + qn::text(meta_dtype) + "]");
                    }
                    require_returned(meta_dtype, &PyUnicode_Type, "unicode", false);
                    return meta_dtype;
                },
                nullptr, "The type of the modelled values, as text.")
            .def_property(
                "bin_width", [](py::handle self) { return bin_width(self); }, nullptr,
                "The unit precision of an affine meta when it exceeds the smallest gap between\n"
                "its categories; otherwise None.")
            .def_property(
                "categories",
                [](py::handle self) { return qn::getattr(meta_of(self), k_categories()); },
                nullptr, "The meta's categories.")
            .def(
                "fit", {"self", "df: pd.DataFrame"},
                [](qn::Defining cls, py::handle self, py::handle df) {
                    return fit(cls, self, df);
                },
                qn::doc("Fit the table to the shares of the meta's categories in column `name`\n"
                        "of df; returns the histogram."))
            .def(
                "update_model", {"self", "df: pd.DataFrame"},
                [](qn::Defining cls, py::handle self, py::handle df) {
                    return update_model(cls, self, df);
                },
                qn::doc("Fold a further batch of rows into the table, weighted by its share of\n"
                        "all rows seen; returns the histogram."))
            .def(
                "sample",
                {"self", "n: Optional[int]"_p = py::none(), "produce_nans: bool"_p = true,
                 "conditions: Optional[pd.DataFrame]"_p = py::none(),
                 "associations: Optional[Sequence[Association]]"_p = py::none(),
                 "-> pd.DataFrame"},
                [](py::handle self, py::handle n, py::handle produce_nans, py::handle conditions,
                   py::handle associations) {
                    return sample(self, n, produce_nans, conditions, associations);
                },
                qn::doc("Draw n values (the number of rows of conditions when n is None) into a\n"
                        "frame with the one column `name`. A column tied by an association to a\n"
                        "column of conditions draws each row among the values seen with that\n"
                        "row's value."))
            .def(
                "_sample", {"self", "n: int", "-> pd.DataFrame"},
                [](py::handle self, py::handle n) { return sample_plain(self, n); },
                qn::doc("Draw n values from the whole table."))
            .def(
                "_sample_associated",
                {"self", "n: int", "association: Association", "associated_column: str",
                 "conditions: pd.DataFrame", "-> pd.DataFrame"},
                [](py::handle self, py::handle n, py::handle association,
                   py::handle associated_column, py::handle conditions) {
                    return sample_associated(self, n, association, associated_column,
                                             conditions);
                },
                qn::doc("Draw one value per row of conditions among the categories that the\n"
                        "association saw with the row's value of associated_column; a missing\n"
                        "or unseen value draws from the whole table."))
            .def(
                "_sample_nans", {"self", "sampled_df: pd.DataFrame", "-> pd.DataFrame"},
                [](py::handle self, py::handle sampled_df) {
                    return sample_nans(self, sampled_df);
                },
                qn::doc("Insert missing values into column `name` of sampled_df at the model's\n"
                        "nan_freq, in place; returns sampled_df."))
            .def_staticmethod(
                "normalize_probabilities", {"probabilities: dict", "-> dict"},
                [](qn::Exact<py::dict> probabilities) { return normalize(probabilities); },
                qn::doc("A new table with each value divided by the sum of all values."))
            .def(
                "probability", {"self", "x", "-> float"},
                [](py::handle self, py::handle x) -> py::object {
                    if (x.is_none()) {
                        py::object nan_freq = qn::getattr(self, k_nan_freq());
                        // When the missing share isn't known, None is looked up in the table like
                        // any other value and gives 0.0 if it has no entry.
                        if (!nan_freq.is_none()) {
                            return nan_freq;
                        }
                    }
                    py::object table = qn::getattr(self, k_probabilities_attr());
                    if (qn::contains(table, x)) {
                        // The conversion makes the result a Python float even when the table,
                        // which may be set by hand, holds integers or NumPy numbers.
                        return qn::steal(PyNumber_Float(qn::get_item(table, x).ptr()));
                    }
                    return py::float_(0.0);
                },
                qn::doc("The probability of x in the table (0.0 for an unknown value); for None,\n"
                        "the fraction of missing values."))
            .def(
                "get_weights", {"self", "-> dict"},
                [](py::handle self) {
                    py::dict d;
                    // The stored dict is handed out, not a copy, so a change made to it by the
                    // caller also changes the model.
                    d["probabilities"] = qn::getattr(self, k_probabilities_attr());
                    return d;
                },
                qn::doc("{\"probabilities\": the table}."))
            .def(
                "_get_associated_column", {"self", "association: Optional[Association]",
                                           "conditions: Optional[pd.DataFrame]",
                                           "-> Optional[str]"},
                [](py::handle self, py::handle association, py::handle conditions) {
                    return associated_column(self, association, conditions);
                },
                qn::doc("The first other column of the association that conditions holds, or\n"
                        "None."))
            .def(
                "_get_relevant_association", {"self",
                                              "associations: Optional[Sequence[Association]]",
                                              "-> Optional[Association]"},
                [](py::handle self, py::handle associations) {
                    return relevant_association(self, associations);
                },
                qn::doc("The first association that names this column, or None."))
            .def(
                "check_associations", {"self", "associations: List[Association]", "-> None"},
                [](py::handle, qn::Exact<py::list>) {},
                qn::doc("A histogram accepts every association."))
            .def_classmethod(
                "from_dict", {"cls", "d: dict"},
                [](py::handle cls, qn::Exact<py::dict> d) {
                    // The meta entry is required, but the table is optional. The model is built
                    // through cls, so a subclass gets an instance of itself.
                    py::object meta =
                        py::handle(g_nominal).attr("from_dict")(qn::get_item(d, py::str("meta")));
                    py::object model = cls("meta"_a = meta);
                    // The attribute is set directly because the property would refuse None, which
                    // get returns when the dictionary holds no table. Such a model loads and
                    // counts as not fitted.
                    qn::setattr(model, k_probabilities_attr(),
                                qn::getattr(d, k_get())(py::str("probabilities")));
                    return model;
                },
                qn::doc("Rebuild a histogram over a plain Nominal meta from its dictionary form."))
            .def_classmethod(
                "bin_affine_meta", {"cls", "meta", "max_bins: int"_p = 20, "-> Histogram"},
                [](py::handle, py::handle meta, py::handle max_bins) {
                    // cls isn't passed on, so the result is a plain Histogram even when the method
                    // is called on a subclass.
                    return bin_affine_meta(meta, max_bins);
                },
                qn::doc("A Histogram over left-closed interval bins of an affine meta or of a\n"
                        "kernel density model: max_bins equal bins, or bins one precision step\n"
                        "wide when those would be narrower. A fitted density model gives each\n"
                        "bin its share of the density mass; otherwise the table is empty."))
            .def(
                "plot", {"self", "ax: Optional[plt.Axes]"_p = py::none(), qn::varkw("kwargs"),
                         "-> plt.Figure"},
                [](py::handle self, py::handle ax, py::kwargs kwargs) {
                    return plot(self, ax, kwargs);
                },
                qn::doc("Draw the probabilities as a bar chart into ax (a new 7 x 4 figure when\n"
                        "None); the other keyword arguments go to seaborn's set_theme. Returns\n"
                        "the figure."))
            .finish();
    // Set as soon as the class is finished, because bin_affine_meta creates its result through
    // this pointer.
    g_histogram = Histogram.inc_ref().ptr();

    // The subclass adds no method or field: it samples, fits and updates exactly like Histogram,
    // and only its type tells the two apart.
    qn::ClassBuilder(m, "DeepCategorical", py::make_tuple(Histogram))
        .doc("A Histogram used to model a discrete variable with deep learning.")
        .finish();
}

// quillane.metadata.factory: MetaExtractor and MetaFactory, which describe a data frame, and
// _MetaBuilder, which picks the value meta of one column from its dtype and values.
#include <quillane/distinct.hpp>
#include <quillane/numeric_text.hpp>
#include <quillane/metadata.hpp>
#include <quillane/texts_notice.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {
// Chooses a meta for each column of a data frame and, on request, extracts it. Extraction rejects
// duplicate column names, lets pandas refine object columns, and calls the factory, which goes
// through the columns: an override wins, a column joined by an annotation is skipped, and the rest
// go to a builder picked by dtype kind. Object columns are tried as dates, then categories,
// zero-padded codes and numbers, with text as the fallback. Identifiers that numbers would blur
// stay texts too. Module initialisation must store the module pointer first, since the methods
// look up classes through it when called.
QN_NAME(k_builder, "_builder")
QN_NAME(k_dtype_builders, "_dtype_builders")
QN_NAME(k_threshold, "parsing_nan_fraction_threshold")
QN_NAME(k_meta_factory_config, "meta_factory_config")
QN_NAME(k_default_config, "default_config")
QN_NAME(k_create_meta, "create_meta")
QN_NAME(k_from_df, "_from_df")
QN_NAME(k_from_series, "_from_series")
QN_NAME(k_duplicated, "duplicated")
QN_NAME(k_infer_objects, "infer_objects")
QN_NAME(k_int_builder, "int_builder")
QN_NAME(k_float_builder, "float_builder")
QN_NAME(k_datetime_builder, "datetime_builder")
QN_NAME(k_timedelta_builder, "timedelta_builder")
QN_NAME(k_bool_builder, "bool_builder")
QN_NAME(k_categorical_builder, "categorical_builder")
QN_NAME(k_object_builder, "object_builder")
QN_NAME(k_contains_genuine_floats, "_contains_genuine_floats")
QN_NAME(k_is_integer_float, "_is_integer_float")
// Names this module binds at import and reads back at call time, so that they resolve as
// module globals do.
QN_NAME(g_OrderedString, "OrderedString")
QN_NAME(g_IntegerBool, "IntegerBool")
QN_NAME(g_Float, "Float")
QN_NAME(g_Bool, "Bool")
QN_NAME(g_DateTime, "DateTime")
QN_NAME(g_DataFrameMeta, "DataFrameMeta")
QN_NAME(g_MetaFactoryConfig, "MetaFactoryConfig")
QN_NAME(g_MetaFactory, "MetaFactory")
QN_NAME(g_MetaExtractor, "MetaExtractor")
QN_NAME(g_MetaBuilder, "_MetaBuilder")

PyObject *g_module = nullptr;
bool g_assertions = true; // the interpreter's assertions, fixed at start-up

// The lookup happens at each call, so an attribute replaced on the module after import takes
// effect in the next call.
py::object global(const qn::Name &name) { return qn::getattr(py::handle(g_module), name); }

py::object item(py::handle o, py::handle key) {
    PyObject *r = PyObject_GetItem(o.ptr(), key.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// A categorical dtype reports the kind "O" just as plain objects do, so the kind alone cannot tell
// the two apart and the dtype's class is tested instead.
bool is_categorical(py::handle sr) {
    py::handle cls = qn::imports().pandas.CategoricalDtype();
    return qn::is_instance(qn::getattr(sr, k_dtype()), cls);
}

// A value meta of the named class for the series' column.
py::object column_meta(const qn::Name &cls, py::handle sr) {
    return global(cls)(qn::getattr(sr, k_name()));
}

// Going through the attribute lets a subclass override one step of the choice, which a direct C++
// call would bypass.
py::object self_call(py::handle self, const qn::Name &method, py::handle sr) {
    return qn::getattr(self, method)(sr);
}

// Whether some value is not a whole number, as float(x).is_integer() tells for every value.
bool any_fraction(const double *x, py::ssize_t n) {
    for (py::ssize_t i = 0; i < n; ++i) {
        // The finite test comes first because floor leaves an infinity unchanged and would make it
        // look whole. So 3.0 passes, while 3.5, NaN and infinity make the answer true.
        if (!(std::isfinite(x[i]) && std::floor(x[i]) == x[i])) {
            return true;
        }
    }
    return false;
}

// test(x, n) over the values of a float column read as float64, run without the GIL.
template <class Test> bool any_double(py::handle values, Test test) {
    // x owns or shares the buffer that data points into and has to live until the test is done.
    // The conversion needs the GIL and so stands before its release.
    py::array_t<double, py::array::c_style | py::array::forcecast> x =
        qn::getattr(values, k_to_numpy())("dtype"_a = "float64");
    const double *data = x.data();
    const py::ssize_t n = x.size();
    // Declared after x, this guard is destroyed first, so the GIL is held again when x drops its
    // Python reference. The test passed in must not touch Python objects.
    py::gil_scoped_release nogil; // data, n only
    return test(data, n);
}

// float(o) for one value: 1 whole, 0 not whole or not convertible; throws on other errors
// (an integer too large for a double raises OverflowError, which is not absorbed).
int whole_number(PyObject *o) {
    // float() also parses text, so "3" counts as whole, "2.5" and "abc" do not, and None ends in
    // the TypeError that is absorbed below.
    PyObject *f = PyNumber_Float(o);
    if (f == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return 0;
        }
        throw py::error_already_set();
    }
    // The number is copied out before the reference is dropped, since the float object may be gone
    // afterwards.
    const double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return std::isfinite(v) && std::floor(v) == v ? 1 : 0;
}

bool contains_genuine_floats(py::handle sr) {
    // Missing values are dropped first, as NaN would count as not whole. A column 1.0, NaN, 3.0
    // therefore holds no genuine floats.
    py::object values = qn::getattr(sr, k_dropna())();
    py::object dtype = qn::getattr(values, k_dtype());
    // Extension dtypes such as pandas' Int64 are not numpy dtypes; they skip the shortcuts by kind
    // and take the object path below.
    if (qn::is_instance(dtype, qn::imports().numpy.dtype())) {
        const std::string kind = qn::text(qn::getattr(dtype, k_kind()));
        if (kind == "b" || kind == "i" || kind == "u") {
            return false; // every such value converts to a whole float
        }
        if (kind == "f") {
            return any_double(values, any_fraction);
        }
    }
    // Every value is converted before the answer is given, so a conversion error that is not
    // absorbed surfaces wherever the value stands.
    py::array objects = py::array::ensure(qn::getattr(values, k_to_numpy())("dtype"_a = "object"),
                                          py::array::c_style);
    if (!objects) {
        throw py::error_already_set();
    }
    // An object array holds its elements as PyObject*; they are read with the GIL held.
    auto *data = static_cast<PyObject *const *>(objects.data());
    bool found = false;
    for (py::ssize_t i = 0, n = objects.size(); i < n; ++i) {
        // The loop has no early exit on purpose. With 2.5 in the first row and an integer of 400
        // digits in the last, the OverflowError is raised and not hidden by an early true.
        if (whole_number(data[i]) == 0) {
            found = true;
        }
    }
    return found;
}

// The rows that pd.to_numeric(sr, errors="coerce") leaves missing, counted from the distinct
// values when the column holds plain texts: then each value's outcome depends only on the set of
// values (the parser's type flags are gathered over all of them), so parsing each distinct text
// once, beside one None when the column has missing values, gives the same count. Any other
// content returns -1 and takes the full pass.
std::int64_t missing_after_parsing_texts(py::handle sr) {
    // An empty result means the column is not made of plain texts, and the caller then has to
    // parse the whole column.
    std::optional<py::array> texts = qn::plain_texts(sr);
    if (!texts) {
        return -1;
    }
    py::array objects = *texts;
    auto *cells = static_cast<PyObject *const *>(objects.data());
    const py::ssize_t n = objects.shape(0);
    bool any_missing = false;
    for (py::ssize_t i = 0; i < n && !any_missing; ++i) {
        // A cell that is not exactly a str is taken as missing. The test reads Python type
        // objects, so this loop runs with the GIL held.
        any_missing = !PyUnicode_CheckExact(cells[i]);
    }
    py::tuple factorized = qn::distinct::factorize(objects);
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> codes(factorized[0]);
    py::list distinct(factorized[1]);
    // The count is taken before None is appended, so it covers the real texts alone and bounds the
    // codes in the loop below.
    const py::ssize_t n_distinct = static_cast<py::ssize_t>(distinct.size());
    if (codes.size() != n) {
        throw py::value_error("The codes of the column's distinct values do not cover its rows.");
    }
    // One None is enough to stand for the missing rows. Its own slot is not read in the count,
    // because such rows carry the code -1.
    if (any_missing) {
        distinct.append(py::none());
    }
    // The object dtype keeps the texts and the None as Python objects; left to itself, numpy could
    // choose another dtype for the list.
    py::object numbers = qn::to_numeric_coerce(
        qn::imports().numpy.module().attr("array")(distinct, "dtype"_a = "object"));
    py::array_t<bool, py::array::c_style | py::array::forcecast> lost(
        qn::imports().pandas.isna()(numbers));
    // The loop below indexes lost by code, so its length must match the list that was parsed,
    // including the None.
    if (lost.size() != static_cast<py::ssize_t>(distinct.size())) {
        throw py::value_error("The parsed distinct values do not match the column's.");
    }
    const std::int64_t *code = codes.data();
    const bool *lost_at = lost.data();
    std::int64_t missing = 0;
    {
        py::gil_scoped_release nogil; // code, lost_at, n, n_distinct only
        for (py::ssize_t i = 0; i < n; ++i) {
            const std::int64_t c = code[i];
            // Code -1 marks a missing row, which the parser leaves missing.
            if (c < 0 || c >= n_distinct || lost_at[c]) {
                ++missing;
            }
        }
    }
    return missing;
}

// A one-dimensional C-ordered array of `values` (a Series) as `dtype`.
py::array column_array(py::handle values, const char *dtype) {
    // The C-ordered layout lets callers walk the data pointer by row number, which a strided view
    // of a frame's column would not allow.
    py::array a = py::array::ensure(qn::getattr(values, k_to_numpy())("dtype"_a = dtype),
                                    py::array::c_style);
    if (!a) {
        throw py::error_already_set();
    }
    return a;
}

// How often one value stands among the dropped ones, and where first.
struct Dropped {
    long long count = 0;
    // A row number, not the value itself: the cells array has to be at hand to show the text.
    py::ssize_t first = 0;
};

// The values of a column read as numbers that the parser leaves missing, though they are not
// missing in the column (None, NaN, an empty text, pandas' markers such as "NA"), by how often
// each stands, commonest first, ties in the order they first stand in.
// `cells`: the column's values as an object array.
std::vector<Dropped> dropped_values(py::handle sr, const py::array &cells, py::handle numbers) {
    // Two masks are needed: lost marks rows without a number after parsing, missing marks rows
    // that had no value before. A row is of interest when the first is set and the second is not.
    py::array lost = column_array(qn::getattr(numbers, k_isna())(), "bool");
    py::array missing = column_array(qn::getattr(sr, k_isna())(), "bool");
    const py::ssize_t n = cells.size();
    // The loop reads both masks and the cells by one row number, so a difference in length would
    // lead to reads past the end.
    if (cells.ndim() != 1 || lost.size() != n || missing.size() != n) {
        throw py::value_error("The parsed values of a column do not match its cells.");
    }
    std::vector<std::string> markers;
    // The markers are copied into C++ strings here because the loop below runs without the GIL and
    // cannot read Python strings.
    for (py::handle m : qn::texts_notice::missing_markers()) {
        markers.push_back(qn::text(m));
    }
    const qn::numeric_text::TextCells texts = qn::numeric_text::text_cells(cells);
    const bool *lost_at = static_cast<const bool *>(lost.data());
    const bool *missing_at = static_cast<const bool *>(missing.data());
    // The keys are views into the bytes that texts points to and copy nothing, so cells and texts
    // must outlive this map.
    std::unordered_map<std::string_view, Dropped> by_text;
    std::vector<py::ssize_t> others; // cells that are no text
    {
        py::gil_scoped_release nogil; // texts, markers and the two masks only
        for (py::ssize_t i = 0; i < n; ++i) {
            if (!lost_at[i] || missing_at[i]) {
                continue;
            }
            const char *p = texts.text[static_cast<std::size_t>(i)];
            // A null pointer stands for a cell that is no text. Just its row number is noted,
            // since making a repr needs the GIL.
            if (p == nullptr) {
                others.push_back(i);
                continue;
            }
            const std::size_t len = texts.length[static_cast<std::size_t>(i)];
            // Empty texts and markers such as "NA" mean a missing value anyway, so turning them
            // into one loses nothing worth a warning.
            const bool marker = len == 0 || qn::texts_notice::marker_of(p, len, markers) >= 0;
            if (!marker) {
                // try_emplace keeps an entry that is already there, so first stays at the row
                // where the text was first met while count goes on rising. With "x" in rows 2 and
                // 5 the entry ends as count 2, first 2.
                Dropped &d = by_text.try_emplace(std::string_view(p, len), Dropped{0, i})
                                 .first->second;
                ++d.count;
            }
        }
    }
    std::vector<Dropped> out;
    out.reserve(by_text.size());
    for (const auto &kv : by_text) {
        out.push_back(kv.second);
    }
    // Values of other types (a list, a date) are told apart by their repr: they are rare.
    auto *objects = static_cast<PyObject *const *>(cells.data());
    std::unordered_map<std::string, std::size_t> at;
    for (py::ssize_t i : others) {
        const std::string shown = qn::text(py::repr(objects[i]));
        // The size of out is the index that a new entry will get, so it must be read before
        // push_back. A repr seen before leads back to its earlier index and only its count rises.
        auto found = at.try_emplace(shown, out.size());
        if (found.second) {
            out.push_back({0, i});
        }
        ++out[found.first->second].count;
    }
    // The map above gives no useful order. Two entries cannot share a first row, so the tie-break
    // settles the order completely and a plain sort gives the same list in each run.
    std::sort(out.begin(), out.end(), [](const Dropped &a, const Dropped &b) {
        return a.count != b.count ? a.count > b.count : a.first < b.first;
    });
    return out;
}

// Warns of the texts that a column read as numbers loses: the reading is silent, and its
// missing cells would come back empty with no word of why. The words are those in which the
// command's reader tells of the same column.
void warn_dropped_values(py::handle sr, py::handle numbers, py::ssize_t rows) {
    py::array cells = column_array(sr, "object");
    const std::vector<Dropped> dropped = dropped_values(sr, cells, numbers);
    // Lost cells may all have been missing or markers from the start; then there is nothing to
    // report.
    if (dropped.empty()) {
        return;
    }
    auto *objects = static_cast<PyObject *const *>(cells.data());
    long long total = 0;
    py::list shown;
    for (const Dropped &d : dropped) {
        total += d.count;
        // The list is sorted, so these are the three commonest values, while total goes on
        // counting the rest. With counts 4, 2, 1 and 1 the notice gets a total of 8, three
        // examples and 4 distinct values.
        if (qn::length(shown) < 3) {
            shown.append(py::handle(objects[d.first]));
        }
    }
    const long long distinct = static_cast<long long>(dropped.size());
    qn::warn(PyExc_UserWarning,
             py::str(qn::texts_notice::cells_notice(
                 qn::getattr(sr, k_name()), "number", total, rows,
                 qn::texts_notice::listed_texts(shown, distinct), false)));
}

// Whether some text of the column is a whole number written with a leading zero: a code or an
// identifier ("02134"), whose zeros a number would drop.
bool holds_zero_padded_texts(py::handle sr) {
    return qn::numeric_text::any_text(sr, qn::numeric_text::zero_padded);
}

// Whether the column holds unsigned values from 2^63 on, past the int64 the kit carries whole
// numbers in: identifiers such as card or SIM numbers.
bool unsigned_past_int64(py::handle numbers) {
    py::object dtype = qn::getattr(numbers, k_dtype());
    // The order of the two tests matters: an extension dtype has no numpy kind to read, so it must
    // be ruled out before the cast to py::dtype.
    if (!qn::is_instance(dtype, qn::imports().numpy.dtype()) ||
        py::reinterpret_borrow<py::dtype>(dtype).kind() != 'u') {
        return false;
    }
    // One look at the maximum settles the question for the column. If no value is present the
    // maximum is missing, and comparing it would be meaningless, hence the test before the
    // comparison.
    py::object top = qn::getattr(numbers, k_max())();
    return !qn::truthy(qn::imports().pandas.isna()(top)) &&
           qn::compare(top, py::int_(INT64_MAX), Py_GT);
}

// Whether whole numbers read from text leave the range the kit carries exactly: past int64, or,
// read as doubles, past 2^53, where neighbouring identifiers would merge.
bool beyond_exact_integers(py::handle numbers) {
    if (unsigned_past_int64(numbers)) {
        return true;
    }
    py::object dtype = qn::getattr(numbers, k_dtype());
    // What remains to be checked are doubles, which parsing yields when some cells were lost,
    // since NaN has no place in a numpy integer column. Integers within int64 are exact and need
    // no test.
    if (!qn::is_instance(dtype, qn::imports().numpy.dtype()) ||
        py::reinterpret_borrow<py::dtype>(dtype).kind() != 'f') {
        return false;
    }
    return any_double(numbers, [](const double *x, py::ssize_t n) {
        for (py::ssize_t i = 0; i < n; ++i) {
            // From 2^53 on doubles lie at least 2 apart: the text "9007199254740995" is read as
            // 9007199254740996. The finite test skips the NaN left by lost cells.
            if (std::isfinite(x[i]) && std::fabs(x[i]) > 9007199254740992.0) {
                return true;
            }
        }
        return false;
    });
}

// Whether float32, in which the engine carries numbers, holds the column's more than two
// distinct whole numbers as at most two: identifiers close together far from zero, which the
// engine's scaling cannot tell apart (and fails on); as texts they are modelled as wider
// spread identifiers are.
bool merged_in_float32(py::handle sr) {
    py::object present = qn::getattr(sr, k_dropna())();
    // More than two distinct values need at least three present ones, so shorter columns are
    // answered without any further work.
    if (qn::length(present) < 3) {
        return false;
    }
    // float32 holds every whole number up to 2^24 exactly
    const double exact = 16777216.0;
    py::object top = qn::getattr(present, k_max())();
    py::object bottom = qn::getattr(present, k_min())();
    // When both ends lie within 2^24 either way, so does the rest of the column, float32 keeps it
    // exact and nothing can merge. This spares most columns with small numbers the distinct counts
    // below.
    if (!qn::compare(top, py::float_(exact), Py_GT) &&
        !qn::compare(bottom, py::float_(-exact), Py_LT)) {
        return false;
    }
    // Two distinct values or fewer are no sign of merging: the column had no more to begin with.
    if (present.attr("nunique")().cast<long long>() <= 2) {
        return false;
    }
    py::object as_float = qn::getattr(present, k_astype())("float32");
    // An example: 16777217, 16777219 and 16777221 become 16777216, 16777220 and 16777220 in
    // float32, so three values shrink to two and the answer is true.
    return as_float.attr("nunique")().cast<long long>() <= 2;
}

void check_list_or_none(py::handle o, const char *name) {
    qn::require_exact(o, &PyList_Type, name, true);
}
void check_str_or_none(py::handle o, const char *name) {
    qn::require_exact(o, &PyUnicode_Type, name, true);
}

// A new list of the items of an optional list argument: None and [] give [].
py::list items_or_empty(py::handle o) {
    if (o.is_none()) {
        return py::list();
    }
    // The caller's own list is borrowed here, not copied, so the result may be read but must not
    // be appended to.
    return py::reinterpret_borrow<py::list>(o);
}
} // namespace

PYBIND11_MODULE(factory, m) {
    // This has to come before anything that calls global(). The extra reference is not given back,
    // so the pointer stays valid for the methods.
    g_module = m.inc_ref().ptr();
    py::object sys_flags = py::module_::import("sys").attr("flags");
    // Running Python with -O raises this flag above 0, and the checks that depend on it are then
    // skipped just as assert statements are.
    g_assertions = py::int_(sys_flags.attr("optimize")).cast<long>() == 0;
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Dict", "List", "Optional", "Union"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("asdict") = qn::imports().std.asdict();
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = qn::imports().pandas.module();
    m.attr("ValueMeta") = py::module_::import("quillane.metadata.base.brisvel").attr("ValueMeta");
    py::module_ datetime = py::module_::import("quillane.metadata.value.datetime");
    m.attr("DateTime") = datetime.attr("DateTime");
    m.attr("TimeDelta") = datetime.attr("TimeDelta");
    m.attr("get_date_format") = datetime.attr("get_date_format");
    m.attr("DataFrameMeta") =
        py::module_::import("quillane.metadata.tramolet").attr("DataFrameMeta");
    m.attr("Association") =
        py::module_::import("quillane.metadata.rules.association").attr("Association");
    m.attr("String") = py::module_::import("quillane.metadata.value.categorical").attr("String");
    py::module_ continuous = py::module_::import("quillane.metadata.value.continuous");
    m.attr("Float") = continuous.attr("Float");
    m.attr("Integer") = continuous.attr("Integer");
    m.attr("OrderedString") =
        py::module_::import("quillane.metadata.value.ordinal").attr("OrderedString");
    py::module_ boolean = py::module_::import("quillane.metadata.value.bool");
    m.attr("Bool") = boolean.attr("Bool");
    m.attr("IntegerBool") = boolean.attr("IntegerBool");
    m.attr("UnsupportedDtypeError") = qn::imports().kit.UnsupportedDtypeError();
    m.attr("UnknownDateFormatError") = qn::imports().kit.UnknownDateFormatError();
    m.attr("MetaFactoryConfig") = py::module_::import("quillane.config").attr("MetaFactoryConfig");

    // _MetaBuilder ----------------------------------------------------------------------------
    qn::ClassBuilder(m, "_MetaBuilder")
        .doc("Chooses the value meta of one column from its dtype kind and, for floats, integers\n"
             "and objects, from its values. Returns the meta unextracted.")
        .def("__init__", {"self", "parsing_nan_fraction_threshold"},
             [](py::handle self, py::handle threshold) {
                 // PyFloat_AsDouble returns -1.0 on failure, which is also a legal number, so the
                 // error state has to be asked as well. A threshold that is no number fails here
                 // and not at the first column.
                 const double value = PyFloat_AsDouble(threshold.ptr());
                 if (value == -1.0 && PyErr_Occurred()) {
                     throw py::error_already_set();
                 }
                 // The keys are numpy's dtype kinds, and both integer kinds share one builder.
                 // Complex numbers ("c"), for example, have no entry, and _from_series turns such
                 // a gap into UnsupportedDtypeError.
                 py::dict builders;
                 // Reading the builders from self picks up overrides in a subclass. They are bound
                 // at construction, so replacing a builder on the instance later does not change
                 // this table.
                 builders["i"] = qn::getattr(self, k_int_builder());
                 builders["u"] = qn::getattr(self, k_int_builder());
                 builders["M"] = qn::getattr(self, k_datetime_builder());
                 builders["m"] = qn::getattr(self, k_timedelta_builder());
                 builders["b"] = qn::getattr(self, k_bool_builder());
                 builders["f"] = qn::getattr(self, k_float_builder());
                 builders["O"] = qn::getattr(self, k_object_builder());
                 qn::setattr(self, k_dtype_builders(), builders);
                 qn::setattr(self, k_threshold(), py::float_(value));
             })
        .def("__call__", {"self", "sr: pd.Series", "-> ValueMeta"},
             [](py::handle self, py::object sr) {
                 if (g_assertions && !PyUnicode_Check(qn::getattr(sr, k_name()).ptr())) {
                     qn::raise(PyExc_AssertionError, "DataFrame column names should be strings");
                 }
                 py::object kind = qn::getattr(qn::getattr(sr, k_dtype()), k_kind());
                 // Called directly, an unknown kind raises a plain KeyError here; the clearer
                 // error comes from _from_series, which checks the table beforehand.
                 return item(qn::getattr(self, k_dtype_builders()), kind)(sr);
             })
        .def("datetime_builder", {"self", "sr: pd.Series", "-> DateTime"},
             [](py::handle, py::object sr) { return column_meta(g_DateTime(), sr); })
        .def("timedelta_builder", {"self", "sr: pd.Series", "-> TimeDelta"},
             [](py::handle, py::object sr) { return column_meta(k_TimeDelta(), sr); })
        .def("bool_builder", {"self", "sr: pd.Series", "-> Bool"},
             [](py::handle, py::object sr) { return column_meta(g_Bool(), sr); })
        .def("int_builder", {"self", "sr: pd.Series", "-> Union[IntegerBool, Integer]"},
             [](py::handle, py::object sr) {
                 // This test has to come before the one for flags and integers, since the numeric
                 // metas would otherwise take a column whose values merge or exceed int64.
                 if (unsigned_past_int64(sr) || merged_in_float32(sr)) {
                     return column_meta(k_String(), sr); // identifiers the engine cannot hold
                 }
                 py::list zero_one;
                 zero_one.append(0);
                 zero_one.append(1);
                 py::object present = qn::getattr(sr, k_dropna())();
                 const bool flags =
                     qn::truthy(qn::getattr(qn::getattr(present, k_isin())(zero_one), k_all())());
                 return column_meta(flags ? g_IntegerBool() : k_Integer(), sr);
             })
        .def("float_builder", {"self", "sr: pd.Series", "-> Union[Float, IntegerBool, Integer]"},
             [](py::handle self, py::object sr) {
                 // Missing values force integers into a float column in numpy. So 1.0, NaN, 3.0
                 // goes on to the integer builder, as does 0.0, NaN, 1.0, which ends there as
                 // IntegerBool.
                 if (qn::truthy(self_call(self, k_contains_genuine_floats(), sr))) {
                     return column_meta(g_Float(), sr);
                 }
                 return self_call(self, k_int_builder(), sr);
             })
        .def("categorical_builder", {"self", "sr: pd.Series", "-> Union[OrderedString, String]"},
             [](py::handle, py::object sr) {
                 // The cat accessor exists for categorical columns alone, so the dtype is tested
                 // first and the short circuit protects the second test.
                 if (is_categorical(sr) &&
                     qn::truthy(qn::getattr(qn::getattr(sr, k_cat()), k_ordered()))) {
                     return column_meta(g_OrderedString(), sr);
                 }
                 return column_meta(k_String(), sr);
             })
        .def("object_builder",
             {"self", "sr: pd.Series",
              "-> Union[DateTime, OrderedString, String, Float, IntegerBool, Integer]"},
             [](py::handle self, py::object sr) {
                 try {
                     // The call is made for its outcome, not its value: returning without an error
                     // means that one date format fits, and raising means that it does not.
                     global(k_get_date_format())(sr);
                     return self_call(self, k_datetime_builder(), sr);
                 } catch (py::error_already_set &e) {
                     // These four errors mean "not a date" and let the choice go on below.
                     // Anything else is a real failure and is passed on unchanged.
                     if (!e.matches(qn::imports().kit.UnknownDateFormatError()) &&
                         !e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) &&
                         !e.matches(PyExc_OverflowError)) {
                         throw;
                     }
                 }
                 // Categories are settled before any parsing, so a categorical column whose labels
                 // look like numbers is not turned into a numeric one.
                 if (is_categorical(sr)) {
                     return self_call(self, k_categorical_builder(), sr);
                 }
                 // This must stand before the parsing: "02134" would parse without loss as 2134,
                 // and the fraction of lost cells could not reveal the damage.
                 if (holds_zero_padded_texts(sr)) {
                     return column_meta(k_String(), sr);
                 }
                 const py::ssize_t n_rows = qn::length(sr);
                 py::object numeric;
                 // The count over distinct texts leaves numeric unset, so a column that stays text
                 // is spared the full parse. A negative count means the shortcut does not apply;
                 // the column is then parsed here and the result kept for later.
                 std::int64_t lost = missing_after_parsing_texts(sr);
                 if (lost < 0) {
                     numeric = qn::to_numeric_coerce(sr);
                     lost = py::int_(qn::getattr(qn::getattr(numeric, k_isna())(), k_sum())())
                                .cast<std::int64_t>();
                 }
                 const double missing = static_cast<double>(lost);
                 const double threshold = PyFloat_AsDouble(qn::getattr(self, k_threshold()).ptr());
                 if (threshold == -1.0 && PyErr_Occurred()) {
                     throw py::error_already_set();
                 }
                 // A column without rows gives NaN here, which is below no threshold.
                 const double fraction =
                     n_rows > 0 ? missing / static_cast<double>(n_rows) : std::nan("");
                 // The comparison is strict. With a threshold of 0.1, 5 lost rows in 100 make a
                 // numeric column and 10 do not; with a threshold of 0 even a column that loses
                 // nothing stays text. Cells that were missing from the start count as lost too.
                 if (fraction < threshold) {
                     if (!numeric) {
                         numeric = qn::to_numeric_coerce(sr);
                     }
                     py::object meta;
                     if (qn::truthy(self_call(self, k_contains_genuine_floats(), numeric))) {
                         // float_builder repeats the test for genuine floats, so an override of
                         // either method keeps its say. The meta takes its name from numeric,
                         // which pandas gives the name of the column.
                         meta = self_call(self, k_float_builder(), numeric);
                     } else if (beyond_exact_integers(numeric)) {
                         // Returning at once skips the warning below: the column keeps its texts,
                         // so no cell is lost.
                         return column_meta(k_String(), sr);
                     } else {
                         // The nullable Int64 holds whole numbers next to missing cells, where
                         // numpy's int64 would refuse the NaN. The range was checked just above,
                         // so the values fit.
                         py::object integers = qn::getattr(numeric, k_astype())(
                             qn::imports().pandas.module().attr("Int64Dtype")());
                         meta = self_call(self, k_int_builder(), integers);
                     }
                     // identifiers the engine cannot hold as numbers stay texts, and lose none
                     if (lost > 0 && !qn::is_instance(meta, global(k_String()))) {
                         warn_dropped_values(sr, numeric, n_rows);
                     }
                     return meta;
                 }
                 return column_meta(k_String(), sr);
             })
        .def_staticmethod("_contains_genuine_floats", {"sr: pd.Series", "-> bool"},
                          [](py::object sr) { return contains_genuine_floats(sr); })
        .def_staticmethod("_is_integer_float", {"x: Any", "-> bool"},
                          [](py::handle x) { return whole_number(x.ptr()) == 1; })
        .finish();

    // MetaFactory ---------------------------------------------------------------------------
    qn::ClassBuilder(m, "MetaFactory")
        .doc("Creates unextracted metas from a data frame or a series.\n\n"
             "Parameters\n----------\n"
             "config : MetaFactoryConfig, optional\n    The configuration of the column "
             "inference.\n")
        .def("__init__", {"self", "config: Optional[MetaFactoryConfig]"_p = py::none()},
             [](py::handle self, py::object config) {
                 if (config.is_none()) {
                     // Read through the module's MetaFactory and not through self, so a
                     // default_config defined in a subclass is not used here.
                     config = qn::getattr(global(g_MetaFactory()), k_default_config())();
                 }
                 qn::setattr(self, k_config(), config);
                 // The config's fields become keyword arguments of the builder, so they must match
                 // its parameters by name. A new field in the config needs a new parameter in
                 // _MetaBuilder's constructor.
                 py::dict fields = qn::imports().std.asdict()(config);
                 qn::setattr(self, k_builder(), global(g_MetaBuilder())(**fields));
             })
        .def_staticmethod("default_config", {"-> MetaFactoryConfig"},
                          []() { return global(g_MetaFactoryConfig())(); })
        .def("__call__",
             {"self", "x: Union[pd.DataFrame, pd.Series]",
              "annotations: Optional[list]"_p = py::none(),
              "type_overrides: Optional[list]"_p = py::none(),
              "id_index: Optional[str]"_p = py::none(), "time_index: Optional[str]"_p = py::none(),
              "name: str"_p = "df", "-> Union[DataFrameMeta, ValueMeta]"},
             [](py::handle self, py::object x, std::optional<qn::Exact<py::list>> annotations,
                std::optional<qn::Exact<py::list>> type_overrides,
                std::optional<qn::Exact<py::str>> id_index,
                std::optional<qn::Exact<py::str>> time_index, qn::Exact<py::str> name) {
                 // An argument left out must arrive as Python None, since create_meta takes plain
                 // objects and checks their types itself.
                 auto or_none = [](const auto &v) {
                     return v ? py::object(*v) : py::object(py::none());
                 };
                 return qn::getattr(self, k_create_meta())(
                     x, "name"_a = name, "annotations"_a = or_none(annotations),
                     "type_overrides"_a = or_none(type_overrides),
                     "id_index"_a = or_none(id_index), "time_index"_a = or_none(time_index));
             })
        .def(
            "create_meta",
            {"self", "x: Union[pd.DataFrame, pd.Series]", "name: Optional[str]"_p = "df",
             "annotations: Optional[list]"_p = py::none(),
             "type_overrides: Optional[list]"_p = py::none(),
             "id_index: Optional[str]"_p = py::none(), "time_index: Optional[str]"_p = py::none(),
             "-> Union[DataFrameMeta, ValueMeta]"},
            [](py::handle self, py::object x, py::object name, py::object annotations,
               py::object type_overrides, py::object id_index,
               py::object time_index) -> py::object {
                check_str_or_none(name, "name");
                check_list_or_none(annotations, "annotations");
                check_list_or_none(type_overrides, "type_overrides");
                check_str_or_none(id_index, "id_index");
                check_str_or_none(time_index, "time_index");
                // For a series only x is passed on: name, annotations, overrides and the two index
                // columns are type-checked above but play no part in the result.
                if (qn::is_instance(x, qn::imports().pandas.module().attr("DataFrame"))) {
                    return qn::getattr(self, k_from_df())(x, name, "annotations"_a = annotations,
                                                          "type_overrides"_a = type_overrides,
                                                          "id_index"_a = id_index,
                                                          "time_index"_a = time_index);
                }
                if (qn::is_instance(x, qn::imports().pandas.module().attr("Series"))) {
                    return qn::getattr(self, k_from_series())(x);
                }
                PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(x.ptr()));
                throw py::type_error("Cannot create meta from " + qn::text(type));
            },
            qn::doc("An unextracted DataFrameMeta for a frame, or an unextracted value meta for a "
                    "series."))
        .def("_from_series", {"self", "sr: pd.Series", "-> ValueMeta"},
             [](py::handle self, py::object sr) {
                 py::object dtype = qn::getattr(sr, k_dtype());
                 py::object builders =
                     qn::getattr(qn::getattr(self, k_builder()), k_dtype_builders());
                 // The kind is checked before the values, so an unsupported dtype is reported even
                 // if the column is entirely missing.
                 if (!qn::contains(builders, qn::getattr(dtype, k_kind()))) {
                     qn::raise(qn::imports().kit.UnsupportedDtypeError(),
                               "'" + qn::text(dtype) + "' is unsupported");
                 }
                 // Without a present value there is nothing to infer from, so the column is
                 // described as text whatever its dtype. all() is also true for a column with no
                 // rows, which therefore becomes text as well.
                 if (qn::truthy(qn::getattr(qn::getattr(sr, k_isna())(), k_all())())) {
                     return column_meta(k_String(), sr);
                 }
                 return qn::getattr(self, k_builder())(sr);
             })
        .def("_from_df",
             {"self", "df: pd.DataFrame", "name: Optional[str]"_p = "df",
              "annotations: Optional[list]"_p = py::none(),
              "type_overrides: Optional[list]"_p = py::none(),
              "id_index: Optional[str]"_p = py::none(), "time_index: Optional[str]"_p = py::none(),
              "-> DataFrameMeta"},
             [](py::handle self, py::object df, py::object name, py::object annotations,
                py::object type_overrides, py::object id_index, py::object time_index) {
                 check_str_or_none(name, "name");
                 check_list_or_none(annotations, "annotations");
                 check_list_or_none(type_overrides, "type_overrides");
                 check_str_or_none(id_index, "id_index");
                 check_str_or_none(time_index, "time_index");
                 if (name.is_none()) {
                     throw py::value_error("name must be a string, not None");
                 }
                 py::list annotation_metas = items_or_empty(annotations);
                 py::list overrides = items_or_empty(type_overrides);
                 py::list covered;
                 for (py::handle annotation : annotation_metas) {
                     for (py::handle child : qn::getattr(annotation, k_children())) {
                         py::object child_name = qn::getattr(child, k_name());
                         // An annotation may have children that are not joined into it. Those
                         // columns are not marked as covered and still get a meta of their own
                         // below.
                         if (qn::joins_column(annotation, child_name)) {
                             covered.append(child_name);
                         }
                     }
                 }
                 py::dict override_of;
                 for (py::handle meta : overrides) {
                     // Of two overrides with one name the later one wins. An override whose name
                     // matches no column is not reached by the loop below and has no effect.
                     override_of[qn::getattr(meta, k_name())] = meta;
                 }
                 py::list children;
                 py::object from_series = qn::getattr(self, k_from_series());
                 for (py::handle col : qn::getattr(df, k_columns())) {
                     // Overrides are looked at before covered columns, so a column that is both
                     // overridden and joined by an annotation keeps its override next to the
                     // annotation.
                     if (qn::contains(override_of, col)) {
                         children.append(override_of[col]);
                         continue;
                     }
                     if (qn::contains(covered, col)) {
                         continue;
                     }
                     try {
                         children.append(from_series(item(df, col)));
                     } catch (py::error_already_set &e) {
                         // A TypeError costs just this one column: it is reported on the output
                         // and left out of the result. Other errors end the description of the
                         // whole frame.
                         if (!e.matches(PyExc_TypeError)) {
                             throw;
                         }
                         py::print("Warning. Encountered error when interpreting ValueMeta for '" +
                                   qn::text(col) + "' " + qn::text(e.value()));
                     }
                 }
                 py::list names;
                 // Annotations come after the column metas and enter twice: as children, so that
                 // they are extracted with the rest, and by name in the list of annotations.
                 for (py::handle annotation : annotation_metas) {
                     children.append(annotation);
                     names.append(qn::getattr(annotation, k_name()));
                 }
                 return global(g_DataFrameMeta())(name, "children"_a = children,
                                                  "annotations"_a = names, "id_index"_a = id_index,
                                                  "time_index"_a = time_index);
             })
        .finish();

    // MetaExtractor -------------------------------------------------------------------------
    qn::ClassBuilder(m, "MetaExtractor", py::make_tuple(m.attr("MetaFactory")))
        .doc(
            "Extracts the meta of a data frame: the description of every column, the annotations\n"
            "and the association rules.")
        .def("__init__", {"self", "config"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object config) {
                 // The argument is a wider configuration that holds the factory's own part as an
                 // attribute. Without one, None is passed on and MetaFactory falls back to its
                 // default.
                 py::object own = config.is_none() ? py::object(py::none())
                                                   : qn::getattr(config, k_meta_factory_config());
                 qn::getattr(qn::super(cls, self), k_dunder_init())("config"_a = own);
             })
        .def_staticmethod(
            "extract",
            {"df: pd.DataFrame", "config"_p = py::none(),
             "annotations: Optional[list]"_p = py::none(),
             "type_overrides: Optional[list]"_p = py::none(),
             "associations: Optional[list]"_p = py::none(),
             "id_index: Optional[str]"_p = py::none(), "time_index: Optional[str]"_p = py::none(),
             "name: str"_p = "df", "-> DataFrameMeta"},
            [](py::object df, py::object config, std::optional<qn::Exact<py::list>> annotations,
               std::optional<qn::Exact<py::list>> type_overrides,
               std::optional<qn::Exact<py::list>> associations,
               std::optional<qn::Exact<py::str>> id_index,
               std::optional<qn::Exact<py::str>> time_index, qn::Exact<py::str> name) {
                auto or_none = [](const auto &v) {
                    return v ? py::object(*v) : py::object(py::none());
                };
                // duplicated() marks the repeats of a name: the columns a, b, a give false, false,
                // true. The check comes first because df["a"] would then be a frame, not the
                // series that the builders expect.
                py::object duplicated =
                    qn::getattr(qn::getattr(df, k_columns()), k_duplicated())();
                if (qn::truthy(qn::getattr(duplicated, k_any())())) {
                    throw py::value_error("Input DataFrame contains duplicate columns. Ensure "
                                          "each column has a unique name.");
                }
                py::object factory = global(g_MetaExtractor())(config);
                // An object column that holds only Python integers becomes int64 here and so takes
                // the short way by dtype kind. The refined frame is also the one extracted below,
                // so the metas meet the dtypes they were chosen for.
                df = qn::getattr(df, k_infer_objects())();
                py::object meta = factory(df, "annotations"_a = or_none(annotations),
                                          "type_overrides"_a = or_none(type_overrides),
                                          "id_index"_a = or_none(id_index),
                                          "time_index"_a = or_none(time_index), "name"_a = name);
                // The associations are attached before extract runs, so they are in place while
                // the frame is read. None is replaced by an empty list.
                qn::setattr(meta, k_associations(),
                            associations ? py::object(*associations) : py::list());
                // Up to this point the metas carry names and types but no statistics; this call
                // fills them from the data and changes meta in place.
                qn::getattr(meta, k_extract())(df);
                if (g_assertions && !qn::is_instance(meta, global(g_DataFrameMeta()))) {
                    PyErr_SetNone(PyExc_AssertionError);
                    throw py::error_already_set();
                }
                return meta;
            },
            qn::doc("Extract the DataFrameMeta of a data frame.\n\n"
                    "Parameters\n----------\n"
                    "df : pandas.DataFrame\n    The frame to describe; its column names must be "
                    "unique.\n"
                    "config : MetaFactoryConfig, optional\n"
                    "annotations : list of ValueMeta, optional\n    Metas that each join several "
                    "columns.\n"
                    "type_overrides : list of ValueMeta, optional\n    Metas that replace the "
                    "inferred ones.\n"
                    "associations : list of Association, optional\n"
                    "id_index, time_index : str, optional\n"
                    "name : str, default \"df\"\n\n"
                    "Raises\n------\n"
                    "UnsupportedDtypeError\n    A column has a dtype that no meta describes.\n"))
        .finish();
}

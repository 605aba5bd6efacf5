// quillane.util.unpickling: the one loader of stored pickles (model export files, the stored
// data-frame transformer, kernel bytes). The files stay ordinary pickles; what loading one may do
// is narrowed to what the kit's own stored forms need:
//
// - Globals resolve only to the entries of `k_admitted` below, the kit's own classes, and the
//   (module, name) pairs a caller passes as `allowed`. Anything else is refused by name before
//   any of it is called.
// - Each entry says how a pickle may use it: passed around as a value, called through REDUCE (a
//   guard then checks the arguments before the real reconstructor runs), or rebuilt by NEWOBJ
//   with no arguments. A class is never called, so no constructor runs on input values; a kit
//   enumeration is called only to look a member up by its value.
// - BUILD sets a state only on an object that an admitted entry made, once, and only a state of
//   the form its stored form has; states of arrays, dtypes and pandas arrays are checked before
//   NumPy or pandas sees them, so nothing is allocated from a shape the data do not hold and no
//   object is left inconsistent. An array or dtype is not referred to again before its state is
//   set, so what was checked is what the rest of the pickle uses.
// - Items are added only to the lists, dicts and sets the pickle itself made; a stored state
//   never replaces a method of a kit class.
// - The opcodes no stored form uses (INST, OBJ, extensions, persistent ids, out-of-band
//   buffers) are refused, and lengths are read in bounded chunks, so a small input cannot
//   allocate more than it holds; the memo is a dict, so no index preallocates anything.
// - Once loaded, the objects are walked once: shared references that would make a walk
//   following every reference visit far more items than the pickle holds, or nesting deeper
//   than such a walk can follow, are refused, so no later walk of a loaded value runs away.
// - Some entries are admitted only where the caller's `allowed` names them (the fitted
//   estimators of a stored transformer), and then with their checks.
//
// The machine is the standard library's pure-Python unpickler, whose opcode table lets the kit
// check each step; the C one offers no such hook.
//
// Admitting a new stored form: write the real form with the kit, list its globals and opcodes
// (`python3 tools/stored_form_globals.py`, or pickletools over the bytes), and add each global
// that is missing with the least use it needs. A reconstructor that is called gets a guard that
// takes exactly the arguments the real pickles pass; a class whose instances get a state gets a
// `Check` that validates the state before it is set. Then add a crafted input per new way in to
// the loader's tests (tests/util/test_unpickling.py).
#include <quillane/quillane.hpp>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {
QN_NAME(k_stack, "stack")
QN_NAME(k_metastack, "metastack")
QN_NAME(k_proto, "proto")
QN_NAME(k_fix_imports, "fix_imports")
QN_NAME(k_file_read, "_file_read")
QN_NAME(k_read, "read")
QN_NAME(k_allowed_attr, "_allowed")
QN_NAME(k_state_attr, "_qn_load_state")
QN_NAME(k_dunder_new, "__new__")
QN_NAME(k_dunder_mro, "__mro__")
QN_NAME(k_fields, "fields")
QN_NAME(k_subdtype, "subdtype")
QN_NAME(k_names_attr, "names")
QN_NAME(k_metadata, "metadata")
QN_NAME(k_str, "str")
QN_NAME(k_itemsize, "itemsize")
QN_NAME(k_alignment, "alignment")
QN_NAME(k_flags, "flags")
QN_NAME(k_hasobject, "hasobject")
QN_NAME(k_ndim, "ndim")
QN_NAME(k_shape, "shape")
QN_NAME(k_is_unique, "is_unique")
QN_NAME(k_hasnans, "hasnans")
QN_NAME(k_storage, "storage")
QN_NAME(k_na_value, "na_value")

// ---------------------------------------------------------------- refusals

PyObject *unpickling_error() { return qn::imports().std.UnpicklingError().ptr(); }

// A global outside the list.
[[noreturn]] void refuse_global(const std::string &what) {
    qn::raise(unpickling_error(),
              "Refused to load " + what +
                  " from pickled data: only quillane classes and an allow-list of NumPy, pandas, "
                  "SciPy and standard-library reconstructors can be loaded.");
}

// Anything else that no stored form of the kit holds.
[[noreturn]] void refuse(const std::string &why) {
    qn::raise(unpickling_error(), "Refused to load pickled data: " + why + ".");
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

bool is_kit_module(const std::string &m) { return m == "quillane" || starts_with(m, "quillane."); }

std::string utf8(PyObject *s) {
    Py_ssize_t n = 0;
    const char *c = PyUnicode_AsUTF8AndSize(s, &n);
    if (c == nullptr) {
        PyErr_Clear();
        refuse_global("a global whose name is not valid text");
    }
    return std::string(c, static_cast<size_t>(n));
}

std::string type_of(py::handle o) {
    const std::string name = qn::type_name(o);
    const bool vowel = !name.empty() && std::strchr("aeiouAEIOU", name[0]) != nullptr;
    return (vowel ? "an " : "a ") + name;
}

// ---------------------------------------------------------------- the allow-list

// How a pickle may use an admitted global.
enum Use : unsigned char {
    kValue, // only passed around, as an argument or a stored value
    kCall,  // the callable of REDUCE, through its guard
    kNew,   // the class of NEWOBJ, with no arguments
};

// The state BUILD may set on what an entry made.
enum class State : unsigned char { none, dict, tuple };

// The checks of states and arguments, one per kind of object that carries a state.
enum class Check : unsigned char {
    none,
    categorical,
    cached_dtype,
    categorical_dtype,
    datetime_array,
    integer_array,
    kde,
    bit_generator,
    seed_sequence,
    string_array,
    quantile_map,
    scaler
};

struct LoadState;
struct Admitted;
using Guard = py::object (*)(const Admitted &, const py::tuple &, LoadState *);

struct Admitted {
    const char *module;
    const char *name;
    Use use;
    State state = State::none;  // what BUILD may set on the objects it makes
    bool strict = false;        // those objects get their state before any other reference
    Guard guard = nullptr;      // kCall: checks the arguments, then calls the real object
    Check check = Check::none;  // a class: how a state of its instances is checked
    bool on_request = false;    // admitted only where the caller's `allowed` names it
    PyObject *object = nullptr; // resolved on first use, never freed
    PyObject *handed = nullptr; // what find_class hands out: the guard for kCall, else object
};

// Every object that REDUCE and NEWOBJ made in one unpickler, by identity. `made` owns them, so
// an identity is never reused while the unpickler lives.
struct LoadState {
    std::unordered_map<PyObject *, const Admitted *> origin;
    std::unordered_set<PyObject *> pending; // strict objects whose state is not set yet
    std::unordered_set<PyObject *> built;
    std::unordered_set<PyObject *> extras;  // the caller's `allowed` classes seen so far
    std::vector<PyObject *> made;
    std::vector<PyObject *> containers; // the lists, dicts, sets and tuples the opcodes made
    // Dtypes whose state is set and checked, each with its item size (-1: objects): a file of
    // many NumPy scalars checks their one dtype once, not once a scalar.
    std::unordered_map<PyObject *, py::ssize_t> scalar_dtypes;
    ~LoadState() {
        for (PyObject *o : made) {
            Py_DECREF(o);
        }
        for (PyObject *o : containers) {
            Py_DECREF(o);
        }
        for (PyObject *o : extras) {
            Py_DECREF(o);
        }
    }
};

LoadState *g_current = nullptr; // the state of the load whose REDUCE or BUILD is running

// Makes `st` the current state for the guards and checks it runs, as long as it lives.
struct Current {
    LoadState *outer;
    explicit Current(LoadState &st) : outer(g_current) { g_current = &st; }
    ~Current() { g_current = outer; }
    Current(const Current &) = delete;
    Current &operator=(const Current &) = delete;
};

const Admitted &entry_of(const char *module, const char *name);
py::handle object_of(const char *module, const char *name);

// The origins of kit classes and of the caller's classes: rebuilt from their dictionary.
const Admitted k_kit_class{"quillane", "<class>", kNew, State::dict};
const Admitted k_caller_class{"<allowed>", "<class>", kNew, State::dict};
// The origin of a kit enumeration's member, looked up by its value.
const Admitted k_kit_enum{"quillane", "<enum>", kCall};

bool built(const LoadState *st, py::handle o) {
    return st != nullptr && st->built.count(o.ptr()) != 0;
}

bool same(py::handle a, py::handle b) { return a.ptr() == b.ptr(); }

bool exact(py::handle o, py::handle cls) {
    return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())) == cls.ptr();
}

bool is_exact_int(py::handle o) { return PyLong_CheckExact(o.ptr()) != 0; }

long long int_value(py::handle o) {
    const long long v = PyLong_AsLongLong(o.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -2; // out of range: every caller rejects negative values other than -1
    }
    return v;
}

std::string name_of(const Admitted &e) { return "'" + std::string(e.module) + "." + e.name + "'"; }

[[noreturn]] void refuse_arguments(const Admitted &e, const std::string &why) {
    refuse(name_of(e) + " is called " + why);
}

// ---------------------------------------------------------------- checks of NumPy objects

py::handle np_dtype() { return qn::imports().numpy.dtype(); }
py::handle np_ndarray() { return qn::imports().numpy.ndarray(); }

bool is_dtype(py::handle o) { return qn::is_instance(o, np_dtype()); }

// Kinds of the dtypes the stored forms hold: no structured, void, byte-text or complex dtypes.
// Text ("U") comes from NumPy str_ cells of a user's frame.
constexpr const char *k_dtype_kinds = "biufMmOU";

// The most characters of one stored text item: far more than a cell holds, far less than
// NumPy's item size allows.
constexpr long long k_max_text_chars = 1LL << 20;

// "U<n>", 1 <= n <= k_max_text_chars: the dtype of NumPy's str_ of n characters.
bool is_text_typestr(const std::string &t) {
    if (t.size() < 2 || t.size() > 8 || t[0] != 'U') {
        return false;
    }
    long long n = 0;
    for (size_t i = 1; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return false;
        }
        n = n * 10 + (t[i] - '0');
    }
    return t[1] != '0' && n <= k_max_text_chars;
}

// A dtype as NumPy itself builds it from its type string: no fields, no subarray, and the size,
// alignment and flags of that type (wrong flags make NumPy read numbers as object pointers).
void check_dtype(py::handle d) {
    if (!is_dtype(d)) {
        refuse(type_of(d) + " stands where an array's dtype belongs");
    }
    for (const qn::Name *attr : {&k_fields(), &k_subdtype(), &k_names_attr(), &k_metadata()}) {
        if (!qn::getattr(d, *attr).is_none()) {
            refuse("a numpy dtype with " + qn::text(*attr));
        }
    }
    const std::string kind = qn::text(qn::getattr(d, k_kind()));
    if (kind.size() != 1 || std::strchr(k_dtype_kinds, kind[0]) == nullptr) {
        refuse("a numpy dtype of kind '" + kind + "'");
    }
    py::object typestr = qn::getattr(d, k_str());
    if (kind == "U" && !is_text_typestr(qn::text(typestr).substr(1))) {
        refuse("a numpy text dtype " + qn::text(py::repr(typestr)) + " longer than " +
               std::to_string(k_max_text_chars) + " characters");
    }
    py::object canonical = np_dtype()(typestr);
    for (const qn::Name *attr : {&k_itemsize(), &k_alignment(), &k_flags(), &k_str()}) {
        if (!qn::compare(qn::getattr(d, *attr), qn::getattr(canonical, *attr), Py_EQ)) {
            refuse("a numpy dtype whose " + qn::text(*attr) + " differs from that of " +
                   qn::text(typestr));
        }
    }
}

// A NumPy dtype state: (3, byteorder, None, None, None, -1, -1, flags), and for dates and
// durations (4, ..., flags, (None, (unit, 1, 1, 1))).
void check_dtype_state(py::handle d, const py::tuple &state) {
    const std::string kind = qn::text(qn::getattr(d, k_kind()));
    const bool dated = kind == "M" || kind == "m";
    const py::ssize_t n = state.size();
    const bool v3 = n == 8 && is_exact_int(state[0]) && int_value(state[0]) == 3 && !dated;
    const bool v4 = n == 9 && is_exact_int(state[0]) && int_value(state[0]) == 4 && dated;
    if (!v3 && !v4) {
        refuse("a numpy dtype state of a form no stored form holds");
    }
    py::handle order = state[1];
    const bool order_ok =
        PyUnicode_CheckExact(order.ptr()) && PyUnicode_GetLength(order.ptr()) == 1 &&
        std::strchr("<>|=", static_cast<int>(PyUnicode_READ_CHAR(order.ptr(), 0))) != nullptr;
    if (!order_ok) {
        refuse("a numpy dtype state with the byte order " + qn::text(py::repr(order)));
    }
    if (!state[2].is_none() || !state[3].is_none() || !state[4].is_none()) {
        refuse("a numpy dtype state with fields or a subarray");
    }
    // A text dtype's state carries its own item size and alignment, which must be its type's.
    const bool text = kind == "U";
    const long long sizes[] = {text ? py::cast<long long>(qn::getattr(d, k_itemsize())) : -1,
                               text ? py::cast<long long>(qn::getattr(d, k_alignment())) : -1};
    for (py::ssize_t i : {5, 6}) {
        if (!is_exact_int(state[i]) || int_value(state[i]) != sizes[i - 5]) {
            refuse("a numpy dtype state that sets the item size or alignment");
        }
    }
    if (!is_exact_int(state[7]) || !qn::compare(state[7], qn::getattr(d, k_flags()), Py_EQ)) {
        refuse("a numpy dtype state whose flags differ from those of its type");
    }
    if (v4) {
        static const std::unordered_set<std::string> units = {
            "Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic"};
        py::handle meta = state[8];
        bool ok = PyTuple_CheckExact(meta.ptr()) && PyTuple_GET_SIZE(meta.ptr()) == 2 &&
                  PyTuple_GET_ITEM(meta.ptr(), 0) == Py_None;
        if (ok) {
            py::handle unit(PyTuple_GET_ITEM(meta.ptr(), 1));
            ok = PyTuple_CheckExact(unit.ptr()) && PyTuple_GET_SIZE(unit.ptr()) == 4 &&
                 PyBytes_CheckExact(PyTuple_GET_ITEM(unit.ptr(), 0)) &&
                 units.count(PyBytes_AS_STRING(PyTuple_GET_ITEM(unit.ptr(), 0))) != 0;
            for (py::ssize_t i = 1; ok && i < 4; ++i) {
                py::handle v(PyTuple_GET_ITEM(unit.ptr(), i));
                ok = is_exact_int(v) && int_value(v) == 1;
            }
        }
        if (!ok) {
            refuse("a numpy dtype state with a date unit no stored form holds");
        }
    }
}

// The bytes of items of a text dtype hold code points only (UCS-4 units below 0x110000): NumPy
// fails on anything else whenever an item is read.
void check_text_items(py::handle dtype, py::handle bytes) {
    if (qn::text(qn::getattr(dtype, k_kind())) != "U") {
        return;
    }
    const bool big = qn::text(qn::getattr(dtype, k_str()))[0] == '>';
    const bool array = PyByteArray_CheckExact(bytes.ptr());
    const auto *p = reinterpret_cast<const unsigned char *>(
        array ? PyByteArray_AS_STRING(bytes.ptr()) : PyBytes_AS_STRING(bytes.ptr()));
    const py::ssize_t n =
        (array ? PyByteArray_GET_SIZE(bytes.ptr()) : PyBytes_GET_SIZE(bytes.ptr())) / 4;
    for (py::ssize_t i = 0; i < n; ++i, p += 4) {
        const std::uint32_t unit = big ? (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 |
                                          std::uint32_t(p[2]) << 8 | p[3])
                                       : (std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 |
                                          std::uint32_t(p[1]) << 8 | p[0]);
        if (unit > 0x10FFFF) {
            refuse("numpy text whose bytes hold no character");
        }
    }
}

// The element count of a shape tuple, or -1 when it is no shape.
py::ssize_t shape_size(py::handle shape) {
    if (!PyTuple_CheckExact(shape.ptr()) || PyTuple_GET_SIZE(shape.ptr()) > 32) {
        return -1;
    }
    py::ssize_t total = 1;
    for (py::handle dim : py::reinterpret_borrow<py::tuple>(shape)) {
        if (!is_exact_int(dim)) {
            return -1;
        }
        const long long v = int_value(dim);
        if (v < 0 || (v != 0 && total > PY_SSIZE_T_MAX / v)) {
            return -1;
        }
        total *= static_cast<py::ssize_t>(v);
    }
    return total;
}

// An array state (1, shape, dtype, is_fortran, data): the data hold exactly the elements of the
// shape, so NumPy never allocates for elements the pickle does not contain.
void check_array_state(const py::tuple &state) {
    if (state.size() != 5 || !is_exact_int(state[0]) || int_value(state[0]) != 1) {
        refuse("an array state of a form no stored form holds");
    }
    const py::ssize_t count = shape_size(state[1]);
    if (count < 0) {
        refuse("an array state whose shape " + qn::text(py::repr(state[1])) + " is no shape");
    }
    check_dtype(state[2]);
    if (!PyBool_Check(state[3].ptr())) {
        refuse("an array state whose order flag is not a bool");
    }
    py::handle data = state[4];
    if (qn::truthy(qn::getattr(state[2], k_hasobject()))) {
        if (!PyList_CheckExact(data.ptr()) || PyList_GET_SIZE(data.ptr()) != count) {
            refuse("an array state whose items do not fill its shape " +
                   qn::text(py::repr(state[1])));
        }
        return;
    }
    const py::ssize_t itemsize = py::cast<py::ssize_t>(qn::getattr(state[2], k_itemsize()));
    const bool fits = itemsize > 0 && count <= PY_SSIZE_T_MAX / itemsize;
    if (!fits || !PyBytes_CheckExact(data.ptr()) ||
        PyBytes_GET_SIZE(data.ptr()) != count * itemsize) {
        refuse("an array state whose bytes do not fill its shape " + qn::text(py::repr(state[1])));
    }
    check_text_items(state[2], data);
}

// An array that a check reads: exactly an ndarray of that many dimensions with a dtype as
// NumPy builds it.
void check_array(py::handle a, long ndim, const char *what) {
    if (!exact(a, np_ndarray()) || py::cast<long>(qn::getattr(a, k_ndim())) != ndim) {
        refuse(std::string(what) + " is " + type_of(a) + ", not a " + std::to_string(ndim) +
               "-dimensional numpy array");
    }
    check_dtype(qn::getattr(a, k_dtype()));
}

std::string kind_of(py::handle a) {
    return qn::text(qn::getattr(qn::getattr(a, k_dtype()), k_kind()));
}

py::ssize_t length_of(py::handle a) { return qn::length(a); }

// ---------------------------------------------------------------- checks of pandas objects

py::handle pandas_NA() { return object_of("pandas._libs.missing", "NA"); }

void check_no_extra(py::handle extra, const char *what, const char *allowed_key = nullptr) {
    if (!PyDict_CheckExact(extra.ptr())) {
        refuse(std::string("the state of a ") + what + " holds " + type_of(extra) +
               " where its attributes belong");
    }
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        const bool ok = allowed_key != nullptr && PyUnicode_Check(item.first.ptr()) &&
                        qn::text(item.first) == allowed_key && item.second.is_none();
        if (!ok) {
            refuse(std::string("the state of a ") + what + " sets the attribute " +
                   qn::text(py::repr(item.first)));
        }
    }
}

// Categories of a CategoricalDtype: an Index without repeats or missing values, as pandas
// requires of categories (its lookups assume both).
void check_categories(py::handle categories, py::handle ordered) {
    if (!categories.is_none()) {
        const bool index_like =
            exact(categories, object_of("pandas.core.indexes.base", "Index")) ||
            exact(categories, object_of("pandas.core.indexes.datetimes", "DatetimeIndex"));
        if (!index_like) {
            refuse("the categories of a CategoricalDtype are " + type_of(categories));
        }
        if (!qn::truthy(qn::getattr(categories, k_is_unique())) ||
            qn::truthy(qn::getattr(categories, k_hasnans()))) {
            refuse("the categories of a CategoricalDtype repeat a value or hold a missing one");
        }
    }
    if (!ordered.is_none() && !PyBool_Check(ordered.ptr())) {
        refuse("the ordered flag of a CategoricalDtype is " + type_of(ordered));
    }
}

void check_categorical_dtype_state(py::handle state) {
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    for (auto item : d) {
        const std::string key = PyUnicode_Check(item.first.ptr()) ? qn::text(item.first) : "";
        if (key != "categories" && key != "ordered") {
            refuse("the state of a CategoricalDtype sets " + qn::text(py::repr(item.first)));
        }
    }
    py::object none = py::none();
    check_categories(d.contains("categories") ? py::object(d["categories"]) : none,
                     d.contains("ordered") ? py::object(d["ordered"]) : none);
}

py::object attr_or_none(py::handle o, const qn::Name &name) {
    PyObject *v = PyObject_GetAttr(o.ptr(), name.s);
    if (v == nullptr) {
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}

// (dtype, codes, attributes) of a Categorical: every code names one of the categories or is -1.
void check_categorical(py::handle dtype, py::handle codes, py::handle extra) {
    py::handle cat_dtype = object_of("pandas.core.dtypes.dtypes", "CategoricalDtype");
    if (!exact(dtype, cat_dtype) || !built(g_current, dtype)) {
        refuse("the dtype of a Categorical is " + type_of(dtype) +
               ", not a complete CategoricalDtype");
    }
    py::object categories = attr_or_none(dtype, k_categories_attr());
    if (categories.is_none()) {
        refuse("a Categorical without categories");
    }
    check_array(codes, 1, "the codes of a Categorical");
    if (kind_of(codes) != "i") {
        refuse("the codes of a Categorical are not integers");
    }
    if (length_of(codes) > 0) {
        py::object lo = codes.attr("min")();
        py::object hi = codes.attr("max")();
        if (py::cast<long long>(lo) < -1 || py::cast<long long>(hi) >= length_of(categories)) {
            refuse("the codes of a Categorical fall outside its " +
                   std::to_string(length_of(categories)) + " categories");
        }
    }
    check_no_extra(extra, "Categorical");
}

// (dtype, values, attributes) of a StringArray: text or pd.NA in an object array.
void check_string_array(py::handle dtype, py::handle values, py::handle extra) {
    if (!exact(dtype, object_of("pandas.core.arrays.string_", "StringDtype")) ||
        qn::text(qn::getattr(dtype, k_storage())) != "python" ||
        !same(qn::getattr(dtype, k_na_value()), pandas_NA())) {
        refuse("the dtype of a StringArray is not the python StringDtype");
    }
    check_array(values, 1, "the values of a StringArray");
    if (kind_of(values) != "O") {
        refuse("the values of a StringArray are not an object array");
    }
    py::list items = values.attr("tolist")();
    PyObject *na = pandas_NA().ptr();
    for (py::handle v : items) {
        if (!PyUnicode_Check(v.ptr()) && v.ptr() != na) {
            refuse("a StringArray holds " + type_of(v));
        }
    }
    check_no_extra(extra, "StringArray");
}

// (dtype, values, attributes) of a time-zone-free DatetimeArray.
void check_datetime_array(py::handle dtype, py::handle values, py::handle extra) {
    if (!is_dtype(dtype) || qn::text(qn::getattr(dtype, k_kind())) != "M") {
        refuse("the dtype of a DatetimeArray is " + qn::text(py::repr(dtype)));
    }
    check_dtype(dtype);
    check_array(values, 1, "the values of a DatetimeArray");
    if (!qn::compare(qn::getattr(values, k_dtype()), dtype, Py_EQ)) {
        refuse("the values of a DatetimeArray do not have its dtype");
    }
    check_no_extra(extra, "DatetimeArray", "_freq");
}

// pandas' `_cache` of computed properties: each entry as `fresh`, a new instance built from the
// checked state, computes it (a stale entry would misreport the object).
void check_cache(py::handle inst, py::handle cache, py::handle fresh) {
    if (!PyDict_CheckExact(cache.ptr())) {
        refuse("the cache of " + type_of(inst) + " is " + type_of(cache));
    }
    for (auto item : py::reinterpret_borrow<py::dict>(cache)) {
        PyObject *expected = PyUnicode_Check(item.first.ptr())
                                 ? PyObject_GetAttr(fresh.ptr(), item.first.ptr())
                                 : nullptr;
        if (expected == nullptr) {
            PyErr_Clear();
            refuse("the cache of " + type_of(inst) + " holds " + qn::text(py::repr(item.first)));
        }
        py::object e = py::reinterpret_steal<py::object>(expected);
        if (Py_TYPE(e.ptr()) != Py_TYPE(item.second.ptr()) ||
            !qn::compare(e, item.second, Py_EQ)) {
            refuse("the cache of " + type_of(inst) + " misstates its " + qn::text(item.first));
        }
    }
}

py::handle class_of(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())); }

// The dictionary state of a pandas dtype without parameters: at most its cache.
void check_cached_dtype(py::handle inst, py::handle state) {
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    if (d.size() == 0) {
        return;
    }
    if (d.size() != 1 || !d.contains("_cache")) {
        refuse("the state of " + type_of(inst) + " holds more than its cache");
    }
    check_cache(inst, py::object(d["_cache"]), class_of(inst)());
}

// The dictionary state of a masked array (IntegerArray, FloatingArray, BooleanArray): values of
// its kind and a mask of the same length, and perhaps the cache of its dtype.
void check_masked_array(py::handle inst, py::handle state) {
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    const std::string name = type_of(inst);
    const bool boolean = same(class_of(inst), object_of("pandas.core.arrays.boolean", "BooleanArray"));
    // A BooleanArray also keeps its dtype, which must be the boolean dtype itself.
    const size_t own_dtype = boolean && d.contains("_dtype") ? 1 : 0;
    if (own_dtype != 0 &&
        !same(class_of(d["_dtype"]), object_of("pandas.core.arrays.boolean", "BooleanDtype"))) {
        refuse("the dtype of " + name + " is not the boolean dtype");
    }
    const size_t extra = (d.contains("_cache") ? 1 : 0) + own_dtype;
    if (d.size() != 2 + extra || !d.contains("_data") || !d.contains("_mask")) {
        refuse("the state of " + name + " is not its values and its mask");
    }
    py::object data = d["_data"];
    py::object mask = d["_mask"];
    check_array(data, 1, ("the values of " + name).c_str());
    check_array(mask, 1, ("the mask of " + name).c_str());
    const std::string kind = kind_of(data);
    const bool kind_ok =
        same(class_of(inst), object_of("pandas.core.arrays.integer", "IntegerArray"))
            ? (kind == "i" || kind == "u")
        : same(class_of(inst), object_of("pandas.core.arrays.floating", "FloatingArray"))
            ? kind == "f"
            : kind == "b";
    if (!kind_ok || kind_of(mask) != "b" || length_of(data) != length_of(mask)) {
        refuse("the values and the mask of " + name + " do not match");
    }
    if (d.contains("_cache")) {
        check_cache(inst, py::object(d["_cache"]), class_of(inst)(data, mask));
    }
}

// The dictionary state of a gaussian_kde: its points (d, n), weights (n,), covariances (d, d)
// and factors, as SciPy's compiled evaluation reads them without bounds checks. A kernel made
// with the default bandwidth has no bandwidth method of its own.
void check_kde(py::handle kde, py::handle state) {
    static const char *const required[] = {"dataset", "d", "n", "_weights", "factor",
                                           "_data_covariance", "_data_cho_cov", "covariance",
                                           "cho_cov", "log_det"};
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    size_t known = 0;
    for (const char *k : required) {
        known += d.contains(k) ? 1 : 0;
    }
    const bool complete = known == sizeof(required) / sizeof(required[0]);
    known += d.contains("covariance_factor") ? 1 : 0;
    known += d.contains("_neff") ? 1 : 0;
    if (!complete || known != d.size()) {
        refuse("the state of a gaussian_kde has other attributes than a fitted kernel");
    }
    py::object dims = d["d"];
    py::object count = d["n"];
    const long long nd = is_exact_int(dims) ? int_value(dims) : -2;
    const long long np_ = is_exact_int(count) ? int_value(count) : -2;
    if (nd < 1 || np_ < 1) {
        refuse("a gaussian_kde without points");
    }
    py::object dataset = d["dataset"];
    check_array(dataset, 2, "the dataset of a gaussian_kde");
    const std::string kind = kind_of(dataset);
    if (kind != "i" && kind != "u" && kind != "f") {
        refuse("the dataset of a gaussian_kde is not numeric");
    }
    py::object shape = qn::getattr(dataset, k_shape());
    if (!qn::compare(shape, py::make_tuple(nd, np_), Py_EQ)) {
        refuse("the dataset of a gaussian_kde has the shape " + qn::text(py::repr(shape)) +
               " for d=" + std::to_string(nd) + " and n=" + std::to_string(np_));
    }
    auto floats = [&](const char *key, py::tuple expect) {
        py::object a = d[key];
        check_array(a, static_cast<long>(expect.size()), key);
        if (kind_of(a) != "f" || !qn::compare(qn::getattr(a, k_shape()), expect, Py_EQ)) {
            refuse(std::string("the ") + key + " of a gaussian_kde do not match its dataset (" +
                   qn::text(py::repr(qn::getattr(a, k_shape()))) + " for " +
                   qn::text(py::repr(expect)) + ")");
        }
    };
    floats("_weights", py::make_tuple(np_));
    for (const char *key : {"covariance", "cho_cov", "_data_covariance", "_data_cho_cov"}) {
        floats(key, py::make_tuple(nd, nd));
    }
    for (const char *key : {"_neff", "factor", "log_det"}) {
        if (d.contains(key) && !PyFloat_Check(py::object(d[key]).ptr())) {
            refuse(std::string("the ") + key + " of a gaussian_kde is not a number");
        }
    }
    if (!d.contains("covariance_factor")) {
        return;
    }
    py::object factor = d["covariance_factor"];
    py::handle cls = object_of("scipy.stats._kde", "gaussian_kde");
    py::object silverman = cls.attr("silverman_factor");
    py::object scott = cls.attr("scotts_factor");
    const bool method_ok =
        PyMethod_Check(factor.ptr()) && PyMethod_GET_SELF(factor.ptr()) == kde.ptr() &&
        (PyMethod_GET_FUNCTION(factor.ptr()) == silverman.ptr() ||
         PyMethod_GET_FUNCTION(factor.ptr()) == scott.ptr());
    if (!method_ok) {
        refuse("the bandwidth of a gaussian_kde is not its Silverman or Scott factor");
    }
}

// The state (state, seed_sequence) of a NumPy bit generator; its state setter checks the dict.
void check_bit_generator(py::handle state) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(state);
    py::handle seeds = object_of("numpy.random.bit_generator", "SeedSequence");
    if (t.size() != 2 || !PyDict_CheckExact(t[0].ptr()) || !exact(t[1], seeds) ||
        !built(g_current, t[1])) {
        refuse("the state of a bit generator is not its state and a complete SeedSequence");
    }
}

// The state (entropy, n_children_spawned, pool, pool_size, spawn_key) of a SeedSequence: its
// pool holds exactly pool_size words, as its compiled code assumes.
void check_seed_sequence(py::handle state) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(state);
    if (t.size() != 5) {
        refuse("the state of a SeedSequence is not of its form");
    }
    auto count = [](py::handle v) { return is_exact_int(v) ? int_value(v) : -2; };
    // Entropy drawn from the system is a 128-bit number; a seed given as a sequence is kept as
    // one: any size of whole number is admitted there (the pickle's own bytes bound it).
    auto whole = [](py::handle v) {
        return is_exact_int(v) && qn::compare(v, py::int_(0), Py_GE);
    };
    auto entropy_ok = [&](py::handle v) {
        if (v.is_none() || whole(v)) {
            return true;
        }
        if (!PyTuple_CheckExact(v.ptr()) && !PyList_CheckExact(v.ptr())) {
            return false;
        }
        for (py::handle item : v) {
            if (!whole(item)) {
                return false;
            }
        }
        return true;
    };
    bool ok = entropy_ok(t[0]) && count(t[1]) >= 0 && PyTuple_CheckExact(t[4].ptr());
    for (py::handle key : t.size() == 5 && PyTuple_CheckExact(t[4].ptr())
                              ? py::reinterpret_borrow<py::tuple>(t[4])
                              : py::tuple()) {
        ok = ok && count(key) >= 0;
    }
    if (!ok) {
        refuse("the entropy, children or spawn key of a SeedSequence are not whole numbers");
    }
    check_array(t[2], 1, "the pool of a SeedSequence");
    py::object pool_dtype = qn::getattr(t[2], k_dtype());
    if (qn::text(qn::getattr(pool_dtype, k_str())) != qn::text(np_dtype()("u4").attr("str")) ||
        count(t[3]) != length_of(t[2])) {
        refuse("the pool of a SeedSequence does not hold its pool_size words");
    }
}

// ---------------------------------------------------------------- checks of fitted estimators

py::object state_entry(const py::dict &d, const char *key) {
    return d.contains(key) ? py::object(d[key]) : py::object(py::none());
}

// A fitted array of floats of `ndim` dimensions, every value finite: estimators compute with it
// unchecked, and a missing value turns every result it touches into one.
void check_finite(py::handle a, long ndim, const std::string &what) {
    check_array(a, ndim, what.c_str());
    if (kind_of(a) != "f" ||
        !qn::truthy(qn::imports().numpy.module().attr("isfinite")(a).attr("all")())) {
        refuse(what + " are not all finite numbers");
    }
}

bool non_decreasing(py::handle a) {
    py::handle np = qn::imports().numpy.module();
    py::object steps = np.attr("diff")(a, "axis"_a = 0);
    return qn::truthy(qn::steal(PyObject_RichCompare(steps.ptr(), py::int_(0).ptr(), Py_GE))
                          .attr("all")());
}

py::ssize_t dim(py::handle a, int i) {
    return py::cast<py::ssize_t>(qn::get_item(qn::getattr(a, k_shape()), py::int_(i)));
}

// A fitted scikit-learn QuantileTransformer: quantiles (m, features) rising in each column and
// references (m,) rising within [0, 1]; an unfitted one has neither.
void check_quantile_map(py::handle state) {
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    py::object quantiles = state_entry(d, "quantiles_");
    py::object references = state_entry(d, "references_");
    if (quantiles.is_none() && references.is_none()) {
        return;
    }
    check_finite(quantiles, 2, "the quantiles of a QuantileTransformer");
    check_finite(references, 1, "the references of a QuantileTransformer");
    py::object features = state_entry(d, "n_features_in_");
    const py::ssize_t m = dim(quantiles, 0);
    const bool shaped = m > 0 && dim(references, 0) == m && is_exact_int(features) &&
                        int_value(features) == dim(quantiles, 1);
    if (!shaped) {
        refuse("the quantiles and references of a QuantileTransformer do not match");
    }
    py::object low = references.attr("min")(), high = references.attr("max")();
    if (!non_decreasing(quantiles) || !non_decreasing(references) ||
        py::cast<double>(low) < 0.0 || py::cast<double>(high) > 1.0) {
        refuse("the quantiles or references of a QuantileTransformer do not rise within their "
               "range");
    }
}

// A fitted scikit-learn StandardScaler: means, variances and scales of one value per feature,
// finite, the scales positive; each may be absent (None) as the scaler's options leave it.
void check_scaler(py::handle state) {
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    py::object features = state_entry(d, "n_features_in_");
    for (const char *key : {"mean_", "var_", "scale_"}) {
        py::object a = state_entry(d, key);
        if (a.is_none()) {
            continue;
        }
        const std::string what = std::string("the ") + key + " of a StandardScaler";
        check_finite(a, 1, what);
        if (!is_exact_int(features) || int_value(features) != dim(a, 0)) {
            refuse(what + " do not hold one value per feature");
        }
    }
    py::object scale = state_entry(d, "scale_");
    if (!scale.is_none() &&
        !qn::truthy(qn::steal(PyObject_RichCompare(scale.ptr(), py::int_(0).ptr(), Py_GT))
                        .attr("all")())) {
        refuse("the scale_ of a StandardScaler are not all positive");
    }
}

void check_no_method(py::handle inst, py::handle state);

// The state BUILD is about to set on `inst`, made by `entry`.
void check_state(py::handle inst, const Admitted &entry, py::handle state) {
    switch (entry.check) {
    case Check::none:
        break;
    case Check::cached_dtype:
        return check_cached_dtype(inst, state);
    case Check::categorical_dtype:
        return check_categorical_dtype_state(state);
    case Check::integer_array:
        return check_masked_array(inst, state);
    case Check::kde:
        return check_kde(inst, state);
    case Check::bit_generator:
        return check_bit_generator(state);
    case Check::seed_sequence:
        return check_seed_sequence(state);
    case Check::quantile_map:
        check_no_method(inst, state);
        return check_quantile_map(state);
    case Check::scaler:
        check_no_method(inst, state);
        return check_scaler(state);
    case Check::categorical:
    case Check::string_array:
    case Check::datetime_array: {
        // NDArrayBacked's state (dtype, values, attributes).
        py::tuple t = py::reinterpret_borrow<py::tuple>(state);
        if (t.size() != 3) {
            refuse("the state of " + type_of(inst) + " is not (dtype, values, attributes)");
        }
        if (entry.check == Check::categorical) {
            return check_categorical(t[0], t[1], t[2]);
        }
        if (entry.check == Check::string_array) {
            return check_string_array(t[0], t[1], t[2]);
        }
        return check_datetime_array(t[0], t[1], t[2]);
    }
    }
}

// A dictionary state of a kit class (or a caller's class) sets attributes, never methods: an
// instance entry would stand in for the method the kit calls.
void check_no_method(py::handle inst, py::handle state) {
    py::handle cls(reinterpret_cast<PyObject *>(Py_TYPE(inst.ptr())));
    py::tuple mro = qn::getattr(cls, k_dunder_mro());
    for (auto item : py::reinterpret_borrow<py::dict>(state)) {
        for (py::handle base : mro) {
            PyObject *dict = reinterpret_cast<PyTypeObject *>(base.ptr())->tp_dict;
            PyObject *found =
                dict == nullptr ? nullptr : PyDict_GetItemWithError(dict, item.first.ptr());
            if (found == nullptr) {
                if (PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                continue;
            }
            PyTypeObject *t = Py_TYPE(found);
            if (t->tp_descr_get != nullptr && t->tp_descr_set == nullptr) {
                refuse("the state of " + type_of(inst) + " replaces its method " +
                       qn::text(py::repr(item.first)));
            }
            break;
        }
    }
}

// ---------------------------------------------------------------- guards

py::object call_real(const Admitted &e, const py::tuple &args) {
    return qn::steal(PyObject_Call(e.object, args.ptr(), nullptr));
}

// numpy._core.multiarray._reconstruct(ndarray, (0,), b'b'): an empty array, filled by BUILD.
py::object guard_reconstruct(const Admitted &e, const py::tuple &a, LoadState *) {
    const bool ok = a.size() == 3 && same(a[0], np_ndarray()) &&
                    PyTuple_CheckExact(a[1].ptr()) &&
                    qn::compare(a[1], py::make_tuple(0), Py_EQ) &&
                    PyBytes_CheckExact(a[2].ptr()) && qn::compare(a[2], py::bytes("b"), Py_EQ);
    if (!ok) {
        refuse_arguments(e, "with other arguments than (ndarray, (0,), b'b')");
    }
    return call_real(e, a);
}

// numpy.dtype(typestr, align, True): a copy of a built-in dtype, so BUILD never changes the
// process-wide one.
py::object guard_dtype(const Admitted &e, const py::tuple &a, LoadState *) {
    static const std::unordered_set<std::string> types = {
        "b1", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "M8", "m8", "O8"};
    const bool ok = a.size() == 3 && PyUnicode_CheckExact(a[0].ptr()) &&
                    (types.count(qn::text(a[0])) != 0 || is_text_typestr(qn::text(a[0]))) &&
                    PyBool_Check(a[1].ptr()) && a[2].ptr() == Py_True;
    if (!ok) {
        refuse_arguments(e, "for a dtype no stored form holds: " + qn::text(py::repr(a)));
    }
    return call_real(e, a);
}

// numpy._core.multiarray.scalar(dtype, data): exactly one item's bytes, or the object itself.
py::object guard_scalar(const Admitted &e, const py::tuple &a, LoadState *st) {
    if (a.size() != 2) {
        refuse_arguments(e, "with " + std::to_string(a.size()) + " arguments");
    }
    // A dtype's state is set once (BUILD refuses a second), so one check holds for the load.
    if (st != nullptr) {
        auto known = st->scalar_dtypes.find(a[0].ptr());
        if (known != st->scalar_dtypes.end()) {
            if (known->second >= 0 && (!PyBytes_CheckExact(a[1].ptr()) ||
                                       PyBytes_GET_SIZE(a[1].ptr()) != known->second)) {
                refuse_arguments(e, "with data that are not one item of its dtype");
            }
            return call_real(e, a);
        }
    }
    check_dtype(a[0]);
    py::ssize_t itemsize = -1;
    if (!qn::truthy(qn::getattr(a[0], k_hasobject()))) {
        itemsize = py::cast<py::ssize_t>(qn::getattr(a[0], k_itemsize()));
        if (!PyBytes_CheckExact(a[1].ptr()) || PyBytes_GET_SIZE(a[1].ptr()) != itemsize) {
            refuse_arguments(e, "with data that are not one item of its dtype");
        }
        check_text_items(a[0], a[1]);
    }
    // Text items are checked one by one, so only other dtypes are kept.
    if (st != nullptr && built(st, a[0]) && qn::text(qn::getattr(a[0], k_kind())) != "U") {
        st->scalar_dtypes.emplace(a[0].ptr(), itemsize);
    }
    return call_real(e, a);
}

// numpy._core.numeric._frombuffer(buffer, dtype, shape, order), as protocol 5 stores arrays.
py::object guard_frombuffer(const Admitted &e, const py::tuple &a, LoadState *) {
    if (a.size() != 4 || !(PyBytes_CheckExact(a[0].ptr()) || PyByteArray_CheckExact(a[0].ptr()))) {
        refuse_arguments(e, "without the bytes of an array");
    }
    check_dtype(a[1]);
    const py::ssize_t count = shape_size(a[2]);
    const py::ssize_t itemsize = py::cast<py::ssize_t>(qn::getattr(a[1], k_itemsize()));
    const py::ssize_t nbytes = qn::length(a[0]);
    const bool fits = count >= 0 && !qn::truthy(qn::getattr(a[1], k_hasobject())) &&
                      count <= PY_SSIZE_T_MAX / itemsize && count * itemsize == nbytes;
    const bool order = PyUnicode_CheckExact(a[3].ptr()) &&
                       (qn::text(a[3]) == "C" || qn::text(a[3]) == "F");
    if (!fits || !order) {
        refuse_arguments(e, "with a shape or order its bytes do not fill");
    }
    check_text_items(a[1], a[0]);
    return call_real(e, a);
}

// The (cls, {"data": ..., "name": ...}) of pandas' index reconstructors; `data` is a complete,
// checked array of a kind that index holds.
using IndexKinds = std::initializer_list<std::pair<py::handle, std::vector<py::handle>>>;

void check_index_arguments(const Admitted &e, const py::tuple &a, LoadState *st,
                           IndexKinds kinds) {
    if (a.size() != 2 || !PyDict_CheckExact(a[1].ptr())) {
        refuse_arguments(e, "with other arguments than (cls, dict)");
    }
    const std::vector<py::handle> *data_kinds = nullptr;
    for (const auto &kind : kinds) {
        if (same(a[0], kind.first)) {
            data_kinds = &kind.second;
        }
    }
    if (data_kinds == nullptr) {
        refuse_arguments(e, "for " + type_of(a[0]) + " " + qn::text(py::repr(a[0])));
    }
    py::dict d = py::reinterpret_borrow<py::dict>(a[1]);
    for (auto item : d) {
        const std::string key = PyUnicode_Check(item.first.ptr()) ? qn::text(item.first) : "";
        if (key != "data" && key != "name") {
            refuse_arguments(e, "with the keyword " + qn::text(py::repr(item.first)));
        }
    }
    if (!d.contains("data")) {
        refuse_arguments(e, "without data");
    }
    if (d.contains("name")) {
        py::handle name = py::object(d["name"]);
        const bool plain = name.is_none() || PyUnicode_CheckExact(name.ptr()) ||
                           PyLong_CheckExact(name.ptr()) || PyFloat_CheckExact(name.ptr()) ||
                           PyBool_Check(name.ptr());
        if (!plain) {
            refuse_arguments(e, "with a name that is " + type_of(name));
        }
    }
    py::object data = d["data"];
    for (py::handle kind : *data_kinds) {
        if (!exact(data, kind)) {
            continue;
        }
        if (same(kind, np_ndarray())) {
            check_array(data, 1, "the data of an index");
        } else if (!built(st, data)) {
            refuse_arguments(e, "with " + type_of(data) + " that is not complete");
        }
        return;
    }
    refuse_arguments(e, "with data that are " + type_of(data));
}

py::object guard_new_index(const Admitted &e, const py::tuple &a, LoadState *st) {
    py::handle ndarray = np_ndarray();
    py::handle integer = object_of("pandas.core.arrays.integer", "IntegerArray");
    py::handle floating = object_of("pandas.core.arrays.floating", "FloatingArray");
    py::handle boolean = object_of("pandas.core.arrays.boolean", "BooleanArray");
    py::handle strings = object_of("pandas.core.arrays.string_", "StringArray");
    py::handle categorical = object_of("pandas.core.arrays.categorical", "Categorical");
    check_index_arguments(
        e, a, st,
        {{object_of("pandas.core.indexes.base", "Index"),
          {ndarray, integer, floating, boolean, strings}},
         {object_of("pandas.core.indexes.category", "CategoricalIndex"), {categorical}}});
    return call_real(e, a);
}

py::object guard_new_datetime_index(const Admitted &e, const py::tuple &a, LoadState *st) {
    check_index_arguments(e, a, st,
                          {{object_of("pandas.core.indexes.datetimes", "DatetimeIndex"),
                            {object_of("pandas.core.arrays.datetimes", "DatetimeArray")}}});
    return call_real(e, a);
}

// pandas._libs.arrays.__pyx_unpickle_NDArrayBacked(cls, checksum, None): an empty pandas array
// of an admitted class, filled by BUILD.
py::object guard_ndarray_backed(const Admitted &e, const py::tuple &a, LoadState *) {
    bool ok = a.size() == 3 && is_exact_int(a[1]) && a[2].is_none();
    if (ok) {
        ok = same(a[0], object_of("pandas.core.arrays.categorical", "Categorical")) ||
             same(a[0], object_of("pandas.core.arrays.string_", "StringArray")) ||
             same(a[0], object_of("pandas.core.arrays.datetimes", "DatetimeArray"));
    }
    if (!ok) {
        refuse_arguments(e, "for other arguments than (class, checksum, None)");
    }
    return call_real(e, a);
}

// pandas' _unpickle_timestamp(value, None, None, unit): a stamp without a time zone or
// frequency, as the stored forms hold them. (Time zones are not admitted at all: pandas looks a
// zone name up, and looks "dateutil/<path>" up in the file it names.)
py::object guard_timestamp(const Admitted &e, const py::tuple &a, LoadState *) {
    const bool ok = a.size() == 4 && is_exact_int(a[0]) && a[1].is_none() && a[2].is_none() &&
                    is_exact_int(a[3]) && int_value(a[3]) >= 7 && int_value(a[3]) <= 10;
    if (!ok) {
        refuse_arguments(e, "with a time zone, a frequency or a unit no stored form holds");
    }
    return call_real(e, a);
}

// StringDtype("python", pd.NA).
py::object guard_string_dtype(const Admitted &e, const py::tuple &a, LoadState *) {
    const bool ok = a.size() == 2 && PyUnicode_CheckExact(a[0].ptr()) &&
                    qn::text(a[0]) == "python" && same(a[1], pandas_NA());
    if (!ok) {
        refuse_arguments(e, "for a storage no stored form holds");
    }
    return call_real(e, a);
}

// builtins.getattr, which pickles use for bound methods: only the bandwidth methods that a
// gaussian_kde stores that way are handed out.
py::object guard_getattr(const Admitted &e, const py::tuple &a, LoadState *) {
    if (a.size() == 2 && PyUnicode_CheckExact(a[1].ptr()) &&
        exact(a[0], object_of("scipy.stats._kde", "gaussian_kde"))) {
        const std::string n = qn::text(a[1]);
        if (n == "silverman_factor" || n == "scotts_factor") {
            return call_real(e, a);
        }
    }
    const std::string obj = a.size() > 0 ? qn::type_name(a[0]) : std::string("nothing");
    const std::string attr = a.size() > 1 ? qn::text(py::repr(a[1])) : std::string("?");
    refuse_global("getattr(" + obj + ", " + attr + ")");
}

// set(items) and frozenset(items), as protocols 2 and 3 store sets: from items the pickle holds.
py::object guard_set(const Admitted &e, const py::tuple &a, LoadState *) {
    const bool items =
        a.size() == 1 && (PyList_CheckExact(a[0].ptr()) || PyTuple_CheckExact(a[0].ptr()));
    const bool ok = a.size() == 0 || items;
    if (!ok) {
        refuse_arguments(e, "with other items than a list");
    }
    return call_real(e, a);
}

// _codecs.encode(text, "latin1"), as protocols 2 and 3 store bytes.
py::object guard_encode(const Admitted &e, const py::tuple &a, LoadState *) {
    const bool ok = a.size() == 2 && PyUnicode_CheckExact(a[0].ptr()) &&
                    PyUnicode_CheckExact(a[1].ptr()) && qn::text(a[1]) == "latin1";
    if (!ok) {
        refuse_arguments(e, "with other arguments than (text, 'latin1')");
    }
    return call_real(e, a);
}

// NumPy's generator reconstructors: __bit_generator_ctor(PCG64) makes a bit generator that
// BUILD then sets; __generator_ctor(bit_generator) wraps a complete one.
py::object guard_bit_generator(const Admitted &e, const py::tuple &a, LoadState *) {
    if (a.size() != 1 || !same(a[0], object_of("numpy.random._pcg64", "PCG64"))) {
        refuse_arguments(e, "for another bit generator than PCG64");
    }
    return call_real(e, a);
}

py::object guard_generator(const Admitted &e, const py::tuple &a, LoadState *st) {
    if (a.size() != 1 || !exact(a[0], object_of("numpy.random._pcg64", "PCG64")) ||
        !built(st, a[0])) {
        refuse_arguments(e, "without a complete PCG64 bit generator");
    }
    return call_real(e, a);
}

// numpy.random.bit_generator.__pyx_unpickle_SeedSequence(SeedSequence, checksum, None): an empty
// seed sequence, filled by BUILD.
py::object guard_seed_sequence(const Admitted &e, const py::tuple &a, LoadState *) {
    const bool ok = a.size() == 3 &&
                    same(a[0], object_of("numpy.random.bit_generator", "SeedSequence")) &&
                    is_exact_int(a[1]) && a[2].is_none();
    if (!ok) {
        refuse_arguments(e, "for other arguments than (SeedSequence, checksum, None)");
    }
    return call_real(e, a);
}

// datetime.datetime(state[, tz]): the ten bytes of a date and time, then a fixed offset. The
// bytes are read unchecked, so the fields must be those of a real time stamp.
py::object guard_datetime(const Admitted &e, const py::tuple &a, LoadState *) {
    const bool state = a.size() >= 1 && PyBytes_CheckExact(a[0].ptr()) &&
                       PyBytes_GET_SIZE(a[0].ptr()) == 10;
    const bool zone =
        a.size() == 1 ||
        (a.size() == 2 && exact(a[1], object_of("datetime", "timezone")));
    if (!state || !zone) {
        refuse_arguments(e, "with other arguments than a time stamp and a fixed offset");
    }
    py::object stamp = call_real(e, a);
    try {
        py::handle(e.object)(stamp.attr("year"), stamp.attr("month"), stamp.attr("day"),
                             stamp.attr("hour"), stamp.attr("minute"), stamp.attr("second"),
                             stamp.attr("microsecond"));
    } catch (py::error_already_set &err) {
        if (!err.matches(PyExc_ValueError)) {
            throw;
        }
        refuse_arguments(e, "for a time stamp with fields out of range");
    }
    return stamp;
}

// datetime.timedelta(days, seconds, microseconds) and datetime.timezone(offset[, name]): the
// constructors check the ranges.
py::object guard_timedelta(const Admitted &e, const py::tuple &a, LoadState *) {
    bool ok = a.size() <= 3;
    for (py::handle v : a) {
        ok = ok && is_exact_int(v);
    }
    if (!ok) {
        refuse_arguments(e, "with other arguments than whole days, seconds and microseconds");
    }
    return call_real(e, a);
}

py::object guard_timezone(const Admitted &e, const py::tuple &a, LoadState *) {
    const bool ok = (a.size() == 1 || (a.size() == 2 && PyUnicode_CheckExact(a[1].ptr()))) &&
                    exact(a[0], object_of("datetime", "timedelta"));
    if (!ok) {
        refuse_arguments(e, "with other arguments than an offset and a name");
    }
    return call_real(e, a);
}

// What the kit's stored forms hold (measured with tools/stored_form_globals.py), and the
// reconstructors of the same objects under pickle protocols 2, 3 and 5. Names only: resolved on
// first use.
Admitted k_admitted[] = {
    // standard library
    {"builtins", "getattr", kCall, State::none, false, guard_getattr},
    {"builtins", "set", kCall, State::none, false, guard_set},
    {"builtins", "frozenset", kCall, State::none, false, guard_set},
    {"_codecs", "encode", kCall, State::none, false, guard_encode},
    // the creation date of an export file
    {"datetime", "datetime", kCall, State::none, false, guard_datetime},
    {"datetime", "timedelta", kCall, State::none, false, guard_timedelta},
    {"datetime", "timezone", kCall, State::none, false, guard_timezone},
    // NumPy arrays, dtypes and scalars
    {"numpy", "ndarray", kValue},
    {"numpy", "dtype", kCall, State::tuple, true, guard_dtype},
    {"numpy._core.multiarray", "_reconstruct", kCall, State::tuple, true, guard_reconstruct},
    {"numpy._core.multiarray", "scalar", kCall, State::none, false, guard_scalar},
    {"numpy._core.numeric", "_frombuffer", kCall, State::none, false, guard_frombuffer},
    // the seeded generator of a mask
    {"numpy.random._pcg64", "PCG64", kValue, State::none, false, nullptr, Check::bit_generator},
    {"numpy.random._pickle", "__bit_generator_ctor", kCall, State::tuple, true,
     guard_bit_generator},
    {"numpy.random._pickle", "__generator_ctor", kCall, State::none, false, guard_generator},
    {"numpy.random.bit_generator", "SeedSequence", kValue, State::none, false, nullptr,
     Check::seed_sequence},
    {"numpy.random.bit_generator", "__pyx_unpickle_SeedSequence", kCall, State::tuple, true,
     guard_seed_sequence},
    // pandas: indexes, the arrays behind them, their dtypes, time stamps and NA
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked", kCall, State::tuple, true,
     guard_ndarray_backed},
    {"pandas._libs.missing", "NA", kValue},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp", kCall, State::none, false,
     guard_timestamp},
    {"pandas.core.arrays.boolean", "BooleanArray", kNew, State::dict, true, nullptr,
     Check::integer_array},
    {"pandas.core.arrays.boolean", "BooleanDtype", kNew, State::dict, true, nullptr,
     Check::cached_dtype},
    {"pandas.core.arrays.categorical", "Categorical", kValue, State::none, false, nullptr,
     Check::categorical},
    {"pandas.core.arrays.datetimes", "DatetimeArray", kValue, State::none, false, nullptr,
     Check::datetime_array},
    {"pandas.core.arrays.floating", "FloatingArray", kNew, State::dict, true, nullptr,
     Check::integer_array},
    {"pandas.core.arrays.floating", "Float64Dtype", kNew, State::dict, true, nullptr,
     Check::cached_dtype},
    {"pandas.core.arrays.integer", "Int64Dtype", kNew, State::dict, true, nullptr,
     Check::cached_dtype},
    {"pandas.core.arrays.integer", "IntegerArray", kNew, State::dict, true, nullptr,
     Check::integer_array},
    {"pandas.core.arrays.string_", "StringArray", kValue, State::none, false, nullptr,
     Check::string_array},
    {"pandas.core.arrays.string_", "StringDtype", kCall, State::none, false, guard_string_dtype},
    {"pandas.core.dtypes.dtypes", "CategoricalDtype", kNew, State::dict, true, nullptr,
     Check::categorical_dtype},
    {"pandas.core.indexes.base", "Index", kValue},
    {"pandas.core.indexes.base", "_new_Index", kCall, State::none, false, guard_new_index},
    {"pandas.core.indexes.category", "CategoricalIndex", kValue},
    {"pandas.core.indexes.datetimes", "DatetimeIndex", kValue},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex", kCall, State::none, false,
     guard_new_datetime_index},
    // SciPy's kernel density estimate: its state refers to itself (the bandwidth method), so it
    // is not strict; its state is checked whole.
    {"scipy.stats._kde", "gaussian_kde", kNew, State::dict, false, nullptr, Check::kde},
    // Estimators that some stored forms hold, admitted where the caller's `allowed` names them;
    // their fitted arrays are checked.
    {"sklearn.preprocessing._data", "QuantileTransformer", kNew, State::dict, false, nullptr,
     Check::quantile_map, true},
    {"sklearn.preprocessing._data", "StandardScaler", kNew, State::dict, false, nullptr,
     Check::scaler, true},
};

std::unordered_map<std::string, Admitted *> *g_by_name = nullptr; // built in module init
std::unordered_map<PyObject *, const Admitted *> *g_guards = nullptr;   // guard -> entry
std::unordered_map<PyObject *, const Admitted *> *g_classes = nullptr;  // kNew class -> entry
std::unordered_map<PyObject *, const Admitted *> *g_resolved = nullptr; // object -> entry

std::string key_of(const std::string &module, const std::string &name) {
    return module + '\n' + name;
}

// The object at a dotted path of a module.
py::object resolve_path(const std::string &module, const std::string &name) {
    py::object o = py::module_::import(module.c_str());
    size_t start = 0;
    while (true) {
        const size_t dot = name.find('.', start);
        o = o.attr(py::str(name.substr(start, dot == std::string::npos ? dot : dot - start)));
        if (dot == std::string::npos) {
            return o;
        }
        start = dot + 1;
    }
}

Admitted &resolve(Admitted &e) {
    if (e.object != nullptr) {
        return e;
    }
    py::object o = resolve_path(e.module, e.name);
    if (e.use == kCall) {
        const Admitted *entry = &e;
        py::cpp_function guard(
            [entry](py::args args) { return entry->guard(*entry, args, g_current); },
            py::name(e.name));
        e.handed = guard.release().ptr();
        (*g_guards)[e.handed] = entry;
    }
    e.object = o.release().ptr();
    if (e.handed == nullptr) {
        e.handed = e.object;
    }
    if (e.use == kNew) {
        (*g_classes)[e.object] = &e;
    }
    (*g_resolved)[e.object] = &e;
    return e;
}

const Admitted &entry_of(const char *module, const char *name) {
    auto it = g_by_name->find(key_of(module, name));
    if (it == g_by_name->end()) {
        throw std::logic_error(std::string("quillane: no allow-list entry ") + module + "." +
                               name);
    }
    return resolve(*it->second);
}

py::handle object_of(const char *module, const char *name) {
    return entry_of(module, name).object;
}

// A readable name for what stands where a callable, class or target belongs.
std::string describe(py::handle o) {
    auto it = g_resolved->find(o.ptr());
    if (it != g_resolved->end()) {
        return name_of(*it->second);
    }
    auto guard = g_guards->find(o.ptr());
    if (guard != g_guards->end()) {
        return name_of(*guard->second);
    }
    if (PyType_Check(o.ptr())) {
        return "'" + qn::text(qn::getattr(o, k_dunder_module())) + "." +
               qn::text(qn::getattr(o, k_dunder_qualname())) + "'";
    }
    return type_of(o);
}

// ---------------------------------------------------------------- the unpickler

PyObject *g_base_ops[256] = {}; // pickle._Unpickler's opcode table
PyObject *g_object_new = nullptr;

LoadState &state_of(py::handle self) {
    PyObject *capsule = PyObject_GetAttr(self.ptr(), k_state_attr().s);
    if (capsule == nullptr || !PyCapsule_CheckExact(capsule)) {
        Py_XDECREF(capsule);
        PyErr_Clear();
        refuse("the unpickler was not set up by RestrictedUnpickler.__init__");
    }
    void *p = PyCapsule_GetPointer(capsule, nullptr);
    Py_DECREF(capsule);
    return *static_cast<LoadState *>(p);
}

py::list list_attr(py::handle self, const qn::Name &name) {
    py::object o = qn::getattr(self, name);
    if (!PyList_CheckExact(o.ptr())) {
        refuse("the unpickler's stack was replaced");
    }
    return py::reinterpret_steal<py::list>(o.release());
}

// stack[-k], or nullptr when the stack is shorter (the standard operation then reports it).
PyObject *peek(const py::list &stack, py::ssize_t k) {
    const py::ssize_t n = PyList_GET_SIZE(stack.ptr());
    return n >= k ? PyList_GET_ITEM(stack.ptr(), n - k) : nullptr;
}

// The object below the innermost mark: what APPENDS, SETITEMS and ADDITEMS add to.
PyObject *below_mark(py::handle self) {
    py::list meta = list_attr(self, k_metastack());
    PyObject *outer = peek(meta, 1);
    if (outer == nullptr || !PyList_CheckExact(outer)) {
        return nullptr;
    }
    return peek(py::reinterpret_borrow<py::list>(outer), 1);
}

void base_op(py::handle self, unsigned char op) {
    qn::steal(PyObject_CallOneArg(g_base_ops[op], self.ptr()));
}

void record(LoadState &st, PyObject *obj, const Admitted *entry) {
    if (st.origin.count(obj) != 0) {
        return; // a reconstructor handed back an object the pickle already had
    }
    Py_INCREF(obj);
    st.made.push_back(obj);
    st.origin[obj] = entry;
    if (entry->strict) {
        st.pending.insert(obj);
    }
}

bool is_kit_enum(PyObject *o) {
    if (!PyType_Check(o) || !is_kit_module(qn::text(qn::getattr(o, k_dunder_module())))) {
        return false;
    }
    const int r = PyObject_IsSubclass(o, qn::imports().std.Enum().ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

void op_reduce(py::handle self) {
    LoadState &st = state_of(self);
    py::list stack = list_attr(self, k_stack());
    PyObject *func = peek(stack, 2);
    PyObject *args = peek(stack, 1);
    const Admitted *entry = nullptr;
    if (func != nullptr) {
        auto it = g_guards->find(func);
        if (it != g_guards->end()) {
            entry = it->second;
        } else if (is_kit_enum(func)) {
            // A member is looked up by its value: one plain value, nothing else runs.
            const bool plain = PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 &&
                               (PyUnicode_CheckExact(PyTuple_GET_ITEM(args, 0)) ||
                                PyLong_CheckExact(PyTuple_GET_ITEM(args, 0)));
            if (!plain) {
                refuse(describe(func) + " is called with other arguments than a member's value");
            }
            entry = &k_kit_enum;
        } else {
            refuse(describe(func) + " is called, which no stored form does");
        }
        if (!PyTuple_CheckExact(args)) {
            refuse("the arguments of " + name_of(*entry) + " are not a tuple");
        }
    }
    {
        Current current(st);
        base_op(self, 'R');
    }
    if (entry != nullptr) {
        record(st, peek(stack, 1), entry);
    }
}

const Admitted *new_entry(LoadState &st, PyObject *cls) {
    auto it = g_classes->find(cls);
    if (it != g_classes->end()) {
        return it->second;
    }
    if (st.extras.count(cls) != 0) {
        return &k_caller_class;
    }
    if (PyType_Check(cls) && is_kit_module(qn::text(qn::getattr(cls, k_dunder_module())))) {
        // Only plain objects rebuilt from their dictionary: __new__ runs no kit code.
        if (!same(qn::getattr(cls, k_dunder_new()), g_object_new)) {
            refuse(describe(cls) + " is rebuilt, but its __new__ is its own");
        }
        return &k_kit_class;
    }
    refuse(describe(cls) + " is rebuilt as an object, which no stored form does");
}

void op_newobj(py::handle self) {
    LoadState &st = state_of(self);
    py::list stack = list_attr(self, k_stack());
    PyObject *cls = peek(stack, 2);
    PyObject *args = peek(stack, 1);
    const Admitted *entry = nullptr;
    if (cls != nullptr) {
        entry = new_entry(st, cls);
        if (!PyTuple_CheckExact(args) || PyTuple_GET_SIZE(args) != 0) {
            refuse(describe(cls) +
                   " is rebuilt with arguments for __new__, which no stored form holds");
        }
    }
    base_op(self, 0x81);
    if (entry != nullptr) {
        record(st, peek(stack, 1), entry);
    }
}

void op_build(py::handle self) {
    LoadState &st = state_of(self);
    py::list stack = list_attr(self, k_stack());
    PyObject *state = peek(stack, 1);
    PyObject *inst = peek(stack, 2);
    if (inst == nullptr) {
        return base_op(self, 'b');
    }
    auto it = st.origin.find(inst);
    if (it == st.origin.end()) {
        refuse("a state is set on " + describe(inst) + ", which no admitted reconstructor made");
    }
    const Admitted &entry = *it->second;
    if (st.built.count(inst) != 0) {
        refuse("the state of " + describe(inst) + " is set twice");
    }
    if (entry.state == State::none) {
        refuse("a state is set on " + describe(inst) + ", which its stored form never has");
    }
    const bool dict = entry.state == State::dict;
    if (dict ? !PyDict_CheckExact(state) : !PyTuple_CheckExact(state)) {
        refuse("the state of " + describe(inst) + " is " + type_of(state) + ", not a " +
               (dict ? "dict" : "tuple"));
    }
    py::handle s(state);
    if (&entry == &k_kit_class || &entry == &k_caller_class) {
        check_no_method(inst, s);
    } else if (exact(inst, np_ndarray())) {
        check_array_state(py::reinterpret_borrow<py::tuple>(s));
    } else if (is_dtype(inst)) {
        check_dtype_state(inst, py::reinterpret_borrow<py::tuple>(s));
    } else {
        // The entry that made `inst` may be a reconstructor of several classes: check by class.
        auto cls = g_resolved->find(reinterpret_cast<PyObject *>(Py_TYPE(inst)));
        const Admitted &by_class = cls != g_resolved->end() ? *cls->second : entry;
        Current current(st);
        check_state(inst, by_class, s);
    }
    base_op(self, 'b');
    st.built.insert(inst);
    st.pending.erase(inst);
}

// ---------------------------------------------------------------- shared references

// Nesting a walk of the loaded objects may have to descend, and how many times more items than
// the pickle holds a walk that follows every reference (as nested-structure utilities, text
// forms and comparisons do) may visit: a few shared lists make 2**n items of 2n.
constexpr size_t k_max_depth = 1000;
constexpr std::uint64_t k_max_spread = 8;
constexpr std::uint64_t k_spread_floor = std::uint64_t(1) << 14;

bool is_container(PyObject *o) {
    return PyList_CheckExact(o) || PyTuple_CheckExact(o) || PyDict_CheckExact(o) ||
           PyAnySet_CheckExact(o);
}

// The objects a walk descends into from `o`, kept alive by `hold`; false for a leaf. Plain
// containers, instances rebuilt from their dictionary and object arrays are walked.
bool children_of(const LoadState &st, PyObject *o, std::vector<PyObject *> &out,
                 py::object &hold) {
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject **items = PySequence_Fast_ITEMS(o);
        out.assign(items, items + n);
        return true;
    }
    if (PyDict_CheckExact(o)) {
        Py_ssize_t pos = 0;
        PyObject *k = nullptr, *v = nullptr;
        while (PyDict_Next(o, &pos, &k, &v)) {
            out.push_back(k);
            out.push_back(v);
        }
        return true;
    }
    if (PyAnySet_CheckExact(o)) {
        hold = qn::steal(PySequence_List(o));
        return children_of(st, hold.ptr(), out, hold);
    }
    auto it = st.origin.find(o);
    if (it == st.origin.end()) {
        return false;
    }
    if (it->second == &k_kit_class || it->second == &k_caller_class) {
        PyObject **dict = _PyObject_GetDictPtr(o);
        if (dict == nullptr || *dict == nullptr) {
            return false;
        }
        hold = py::reinterpret_borrow<py::object>(*dict);
        return children_of(st, hold.ptr(), out, hold);
    }
    if (exact(o, np_ndarray()) &&
        qn::truthy(qn::getattr(qn::getattr(o, k_dtype()), k_hasobject()))) {
        hold = qn::getattr(py::handle(o), k_ravel())().attr("tolist")();
        return children_of(st, hold.ptr(), out, hold);
    }
    return false;
}

// Every object the pickle made, and what it returns, is walked once; each gets the number of
// items a walk from it that follows every reference visits. A reference back into the path
// counts as one item: such a walk stops there or fails, it does not multiply.
void check_sharing(const LoadState &st, const std::vector<PyObject *> &roots) {
    struct Frame {
        PyObject *o;
        std::vector<PyObject *> kids;
        py::object hold;
        size_t next = 0;
        std::uint64_t count = 1;
    };
    std::unordered_map<PyObject *, std::uint64_t> done;
    std::unordered_set<PyObject *> open;
    std::uint64_t edges = 0, widest = 0;
    constexpr std::uint64_t cap = std::uint64_t(1) << 62;
    std::vector<Frame> path;
    auto enter = [&](PyObject *o) {
        Frame f;
        f.o = o;
        if (!children_of(st, o, f.kids, f.hold)) {
            done[o] = 1;
            return;
        }
        if (path.size() >= k_max_depth) {
            refuse("its objects are nested more than " + std::to_string(k_max_depth) +
                   " levels deep");
        }
        edges += f.kids.size();
        open.insert(o);
        path.push_back(std::move(f));
    };
    for (PyObject *root : roots) {
        if (done.count(root) != 0) {
            continue;
        }
        enter(root);
        while (!path.empty()) {
            Frame &top = path.back();
            if (top.next == top.kids.size()) {
                const std::uint64_t count = top.count;
                widest = std::max(widest, count);
                done[top.o] = count;
                open.erase(top.o);
                path.pop_back();
                if (!path.empty()) {
                    Frame &parent = path.back();
                    parent.count = std::min(cap, parent.count + count);
                }
                continue;
            }
            PyObject *kid = top.kids[top.next++];
            if (PyUnicode_CheckExact(kid) || PyLong_CheckExact(kid) || PyFloat_CheckExact(kid) ||
                PyBytes_CheckExact(kid) || kid == Py_None || PyBool_Check(kid)) {
                top.count = std::min(cap, top.count + 1);
                continue;
            }
            auto found = done.find(kid);
            if (found != done.end()) {
                top.count = std::min(cap, top.count + found->second);
            } else if (open.count(kid) != 0) {
                top.count = std::min(cap, top.count + 1);
            } else {
                enter(kid);
                if (done.count(kid) != 0) {
                    path.back().count = std::min(cap, path.back().count + 1);
                }
            }
        }
    }
    const std::uint64_t limit = std::max(k_spread_floor, k_max_spread * edges);
    if (widest > limit) {
        refuse("it shares references so that a walk of its objects visits more than " +
               std::to_string(limit) + " items, where it holds " + std::to_string(edges));
    }
}

// EMPTY_LIST, LIST, EMPTY_DICT, DICT, EMPTY_SET, FROZENSET and the TUPLE opcodes: what they make
// is kept for the walk at the end of the load.
void op_make(py::handle self, unsigned char op) {
    LoadState &st = state_of(self);
    base_op(self, op);
    PyObject *top = peek(list_attr(self, k_stack()), 1);
    const bool empty_tuple =
        top != nullptr && PyTuple_CheckExact(top) && PyTuple_GET_SIZE(top) == 0;
    if (top != nullptr && is_container(top) && !empty_tuple) { // () is a shared singleton
        Py_INCREF(top);
        st.containers.push_back(top);
    }
}

// GET, BINGET, LONG_BINGET and DUP: a second reference to an array or dtype is taken only once
// its state is set.
void op_reference(py::handle self, unsigned char op) {
    LoadState &st = state_of(self);
    base_op(self, op);
    if (st.pending.empty()) {
        return;
    }
    PyObject *top = peek(list_attr(self, k_stack()), 1);
    if (top != nullptr && st.pending.count(top) != 0) {
        refuse(describe(top) + " is referred to again before its state is set");
    }
}

// APPEND, APPENDS, SETITEM, SETITEMS and ADDITEMS add only to a list, dict or set the pickle
// made itself: on any other object they would call its append, extend, add or __setitem__.
struct Adding {
    unsigned char op;
    py::ssize_t depth; // the target's place on the stack; 0: just below the innermost mark
    PyTypeObject *type;
    const char *what;
};

void op_add(py::handle self, const Adding &a) {
    PyObject *target = a.depth == 0 ? below_mark(self) : peek(list_attr(self, k_stack()), a.depth);
    if (target != nullptr && Py_TYPE(target) != a.type) {
        refuse(std::string(a.what) + " " + describe(target) +
               ", which the pickle did not make as a " + a.type->tp_name);
    }
    base_op(self, a.op);
}

// BYTEARRAY8 reads its bytes before it allocates them, so its length field allocates nothing.
void op_bytearray8(py::handle self) {
    py::object read = qn::getattr(self, k_read());
    py::bytes size = read(8);
    if (PyBytes_GET_SIZE(size.ptr()) != 8) {
        refuse("the data end inside a BYTEARRAY8 length");
    }
    const auto *b = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(size.ptr()));
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) {
        n = (n << 8) | b[i];
    }
    if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
        refuse("a BYTEARRAY8 longer than any data");
    }
    py::object data = read(static_cast<py::ssize_t>(n));
    if (qn::length(data) != static_cast<py::ssize_t>(n)) {
        refuse("the data end inside a BYTEARRAY8");
    }
    list_attr(self, k_stack()).append(qn::steal(PyByteArray_FromObject(data.ptr())));
}

// file.read(n) in chunks of at most 1 MiB, so a length field never sizes a buffer beyond the
// data; a short read is the truncation it is (the loop's own read(1) may still find the end).
py::object bounded_read(py::handle read, py::ssize_t n) {
    constexpr py::ssize_t chunk = 1 << 20;
    if (n < 0) {
        refuse("a negative length");
    }
    auto read_part = [&](py::ssize_t want) {
        py::object part = read(want);
        if (!PyBytes_Check(part.ptr())) {
            refuse("the file's read() gave " + type_of(part) + ", not bytes");
        }
        return part;
    };
    py::object first = read_part(std::min(n, chunk));
    py::ssize_t got = PyBytes_GET_SIZE(first.ptr());
    if (got == n || (got == 0 && n == 1)) {
        return first;
    }
    py::list parts;
    parts.append(first);
    py::ssize_t last = got;
    while (got < n && last > 0) {
        py::object part = read_part(std::min(n - got, chunk));
        last = PyBytes_GET_SIZE(part.ptr());
        got += last;
        parts.append(part);
    }
    if (got != n) {
        qn::raise(unpickling_error(), "pickle data was truncated");
    }
    return py::bytes("").attr("join")(parts);
}

py::object allowed_set(py::object allowed) {
    if (allowed.is_none()) {
        return py::frozenset(py::set());
    }
    py::set out;
    for (py::handle pair : allowed) {
        const bool pair_like = PyTuple_Check(pair.ptr()) || PyList_Check(pair.ptr());
        py::tuple t =
            pair_like ? py::tuple(py::reinterpret_borrow<py::object>(pair)) : py::tuple();
        if (t.size() != 2 || !PyUnicode_Check(t[0].ptr()) || !PyUnicode_Check(t[1].ptr())) {
            throw py::value_error("Each entry of 'allowed' must be a (module, name) pair of "
                                  "strings. Got " +
                                  qn::text(py::repr(pair)) + " instead.");
        }
        out.add(t);
    }
    return py::frozenset(out);
}

// The Python 3 names of a Python 2 global, as the standard unpickler maps them.
std::pair<py::object, py::object> py3_names(py::object module, py::object name) {
    py::handle names = qn::imports().std.NAME_MAPPING();
    py::handle modules = qn::imports().std.IMPORT_MAPPING();
    py::tuple pair = py::make_tuple(module, name);
    PyObject *mapped = PyDict_GetItemWithError(names.ptr(), pair.ptr());
    if (mapped != nullptr) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(mapped);
        return {t[0], t[1]};
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    PyObject *mod = PyDict_GetItemWithError(modules.ptr(), module.ptr());
    if (mod != nullptr) {
        return {py::reinterpret_borrow<py::object>(mod), name};
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return {module, name};
}

py::object find_class(py::handle self, py::object module, py::object name) {
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr())) {
        refuse_global("a global with a name that is not text");
    }
    if (PySys_Audit("pickle.find_class", "OO", module.ptr(), name.ptr()) < 0) {
        throw py::error_already_set();
    }
    if (py::cast<long>(qn::getattr(self, k_proto())) < 3 &&
        qn::truthy(qn::getattr(self, k_fix_imports()))) {
        std::tie(module, name) = py3_names(module, name);
    }
    const std::string m = utf8(module.ptr());
    const std::string n = utf8(name.ptr());
    const std::string what = "'" + m + "." + n + "'";
    auto it = g_by_name->find(key_of(m, n));
    const bool asked =
        qn::contains(qn::getattr(self, k_allowed_attr()), py::make_tuple(module, name));
    if (it != g_by_name->end() && (!it->second->on_request || asked)) {
        return py::reinterpret_borrow<py::object>(resolve(*it->second).handed);
    }
    if (it != g_by_name->end()) {
        refuse_global(what);
    }
    if (asked) {
        py::object found = resolve_path(m, n);
        LoadState &st = state_of(self);
        if (st.extras.insert(found.ptr()).second) {
            found.inc_ref();
        }
        return found;
    }
    if (is_kit_module(m)) {
        // No dunder step in a dotted name, and the class must be defined in the kit: this keeps
        // paths such as Meta.__class__.__class__ from reaching `type` or other outside objects.
        if (n.find("__") != std::string::npos) {
            refuse_global(what);
        }
        py::object found = resolve_path(m, n);
        if (PyType_Check(found.ptr()) && is_kit_module(qn::text(found.attr("__module__")))) {
            return found;
        }
        refuse_global(what + " (not a quillane class)");
    }
    refuse_global(what);
}

// The opcodes that no stored form uses, by name.
constexpr std::pair<unsigned char, const char *> k_refused_ops[] = {
    {'i', "INST"},         {'o', "OBJ"},          {'P', "PERSID"},         {'Q', "BINPERSID"},
    {0x82, "EXT1"},        {0x83, "EXT2"},        {0x84, "EXT4"},          {0x92, "NEWOBJ_EX"},
    {0x97, "NEXT_BUFFER"}, {0x98, "READONLY_BUFFER"}};

py::dict make_dispatch(py::handle base_dispatch) {
    py::dict table;
    for (int op = 0; op < 256; ++op) {
        PyObject *fn = PyDict_GetItemWithError(base_dispatch.ptr(), py::int_(op).ptr());
        if (fn == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        g_base_ops[op] = fn;
        Py_XINCREF(fn);
        if (fn == nullptr) {
            table[py::int_(op)] = py::cpp_function([op](py::handle) {
                refuse("the byte " + std::to_string(op) + " is no pickle opcode");
            });
        } else {
            table[py::int_(op)] = py::reinterpret_borrow<py::object>(fn);
        }
    }
    auto set = [&](unsigned char op, void (*fn)(py::handle)) {
        table[py::int_(op)] = py::cpp_function(fn);
    };
    set('R', op_reduce);
    set(0x81, op_newobj);
    set('b', op_build);
    for (const Adding &a : {Adding{'a', 2, &PyList_Type, "an item is appended to"},
                            Adding{'e', 0, &PyList_Type, "items are appended to"},
                            Adding{'s', 3, &PyDict_Type, "an item is set on"},
                            Adding{'u', 0, &PyDict_Type, "items are set on"},
                            Adding{0x90, 0, &PySet_Type, "items are added to"}}) {
        table[py::int_(a.op)] = py::cpp_function([a](py::handle self) { op_add(self, a); });
    }
    set(0x96, op_bytearray8);
    for (unsigned char op : {0x5d, 0x6c, 0x7d, 0x64, 0x8f, 0x91, 0x74, 0x85, 0x86, 0x87}) {
        table[py::int_(op)] = py::cpp_function([op](py::handle self) { op_make(self, op); });
    }
    for (unsigned char op : {'g', 'h', 'j', '2'}) {
        table[py::int_(op)] = py::cpp_function([op](py::handle self) { op_reference(self, op); });
    }
    for (const auto &refused : k_refused_ops) {
        const char *name = refused.second;
        table[py::int_(refused.first)] = py::cpp_function([name](py::handle) {
            refuse("the opcode " + std::string(name) + " is not used by the kit's stored forms");
        });
    }
    return table;
}
} // namespace

PYBIND11_MODULE(unpickling, m) {
    m.doc() = "The kit's restricted loader of pickled data.\n\n"
              "restricted_loads(data, *, allowed=None)\n"
              "    Load an object from pickled bytes.\n"
              "RestrictedUnpickler(file, *, allowed=None, **kwargs)\n"
              "    The unpickler behind it, for reading from a file object.\n\n"
              "Only the globals of the kit's stored forms are resolved: quillane classes and an "
              "allow-list of\nNumPy, pandas, SciPy and standard-library reconstructors, each "
              "limited to the arguments and\nstates its stored form holds. Anything else raises "
              "pickle.UnpicklingError before it is\ncalled, and every array, dtype and pandas "
              "array is checked before NumPy or pandas uses it.\n`allowed` adds (module, name) "
              "pairs of classes that a caller knowingly stores, rebuilt from\ntheir instance "
              "dictionary. The bytes are ordinary pickles: write them with pickle.dumps.";
    g_by_name = new std::unordered_map<std::string, Admitted *>();
    g_guards = new std::unordered_map<PyObject *, const Admitted *>();
    g_classes = new std::unordered_map<PyObject *, const Admitted *>();
    g_resolved = new std::unordered_map<PyObject *, const Admitted *>();
    for (Admitted &e : k_admitted) {
        (*g_by_name)[key_of(e.module, e.name)] = &e;
    }
    g_object_new = py::object(py::module_::import("builtins").attr("object").attr("__new__"))
                       .release()
                       .ptr();

    py::object Unpickler = py::reinterpret_borrow<py::object>(qn::imports().std.PyUnpickler());
    py::dict dispatch = make_dispatch(Unpickler.attr("dispatch"));
    py::object base_init = Unpickler.attr("__init__");
    py::object base_load = Unpickler.attr("load");

    py::object unpickler =
        qn::ClassBuilder(m, "RestrictedUnpickler", py::make_tuple(Unpickler))
            .doc("A pickle unpickler that loads only the kit's stored forms.\n\n"
                 "Parameters\n----------\n"
                 "file : binary file object\n    Where the pickle is read from.\n"
                 "allowed : iterable of (str, str), optional\n"
                 "    Further (module, name) pairs of classes to admit, rebuilt from their "
                 "instance dictionary.\n"
                 "**kwargs\n    Passed to the unpickler (encoding, errors, fix_imports).\n")
            .attr("dispatch", dispatch)
            .def("__init__",
                 {"self", "file", qn::kw_only(), "allowed"_p = py::none(), qn::varkw("kwargs")},
                 [base_init](py::handle self, py::object file, py::object allowed,
                             py::kwargs kwargs) {
                     py::object extra = allowed_set(std::move(allowed));
                     base_init(self, file, **kwargs);
                     qn::setattr(self, k_allowed_attr(), extra);
                     py::object read = qn::getattr(self, k_file_read());
                     qn::setattr(self, k_file_read(), py::cpp_function([read](py::ssize_t n) {
                                     return bounded_read(read, n);
                                 }));
                     qn::setattr(self, k_state_attr(),
                                 py::capsule(new LoadState(), [](void *p) {
                                     delete static_cast<LoadState *>(p);
                                 }));
                 })
            .def("find_class", {"self", "module", "name"},
                 [](py::handle self, py::object module, py::object name) {
                     return find_class(self, std::move(module), std::move(name));
                 },
                 qn::doc("Resolve a global of the pickle, or raise pickle.UnpicklingError when "
                         "it is not admitted."))
            .def("load", {"self"},
                 [base_load](py::handle self) {
                     LoadState &st = state_of(self);
                     const size_t first = st.made.size();
                     const size_t first_container = st.containers.size();
                     py::object result;
                     try {
                         result = base_load(self);
                     } catch (py::error_already_set &e) {
                         // The machine reads past the end, or pops an empty stack, on data that
                         // are no whole pickle (a text file, an empty one, a cut one).
                         if (e.matches(PyExc_EOFError)) {
                             refuse("the data end before the pickle does");
                         }
                         if (e.matches(PyExc_IndexError)) {
                             refuse("an opcode finds fewer items or bytes than it takes, so the "
                                    "data are no whole pickle");
                         }
                         throw;
                     }
                     std::vector<PyObject *> roots{result.ptr()};
                     roots.insert(roots.end(), st.made.begin() + first, st.made.end());
                     roots.insert(roots.end(), st.containers.begin() + first_container,
                                  st.containers.end());
                     check_sharing(st, roots);
                     // A pandas array or kernel that never got its state is incomplete; a
                     // dtype without parameters is whole without one (a fresh BooleanDtype).
                     for (size_t i = first; i < st.made.size(); ++i) {
                         PyObject *o = st.made[i];
                         auto cls = g_resolved->find(reinterpret_cast<PyObject *>(Py_TYPE(o)));
                         if (cls != g_resolved->end() && cls->second->check != Check::none &&
                             cls->second->check != Check::cached_dtype &&
                             st.built.count(o) == 0) {
                             refuse(type_of(o) + " is left without its state");
                         }
                     }
                     return result;
                 },
                 qn::doc("Read one pickle from the file and return the object it holds."))
            .finish();

    qn::def_function(
        m, "restricted_loads", {"data", qn::kw_only(), "allowed"_p = py::none()},
        [unpickler](py::object data, py::object allowed) {
            py::object stream = qn::imports().std.BytesIO()(data);
            return unpickler(stream, "allowed"_a = allowed).attr("load")();
        },
        qn::doc("Load an object from pickled bytes, admitting only the kit's stored forms.\n\n"
                "Parameters\n----------\n"
                "data : bytes-like\n    An ordinary pickle.\n"
                "allowed : iterable of (str, str), optional\n"
                "    Further (module, name) pairs of classes to admit.\n\n"
                "Returns\n-------\nobject\n\n"
                "Raises\n------\npickle.UnpicklingError\n"
                "    When the pickle names a global outside the allow-list, or uses one in a way "
                "the kit's\n    stored forms never do; nothing it names has been called.\n"));
}

// quillane.util.unpickling: the one loader of stored pickles (model export files, the stored
// data-frame transformer, kernel bytes). It resolves only the kit's own classes and an
// allow-list of NumPy, pandas, SciPy and standard-library reconstructors, so loading a crafted
// file cannot reach os.system, eval or any other callable.
#include <quillane/quillane.hpp>

#include <string>
#include <unordered_set>

namespace {
QN_NAME(k_find_class, "find_class")
QN_NAME(k_load, "load")
QN_NAME(k_allowed_attr, "_allowed")

// (module, name) pairs, as a pickle names them after the Python 2 names are mapped. Only
// reconstructors and value classes: nothing that reads or writes files, imports, evaluates or
// loads a further pickle.
constexpr const char *k_allowed[][2] = {
    // standard library
    {"builtins", "set"},
    {"builtins", "frozenset"},
    {"builtins", "slice"},
    {"builtins", "complex"},
    {"builtins", "range"},
    {"builtins", "bytearray"},
    {"builtins", "object"},
    {"copyreg", "_reconstructor"},
    {"_codecs", "encode"},
    {"collections", "OrderedDict"},
    {"collections", "defaultdict"},
    {"collections", "deque"},
    {"collections", "Counter"},
    {"datetime", "date"},
    {"datetime", "datetime"},
    {"datetime", "time"},
    {"datetime", "timedelta"},
    {"datetime", "timezone"},
    {"decimal", "Decimal"},
    {"fractions", "Fraction"},
    {"zoneinfo", "ZoneInfo"},
    // NumPy arrays, dtypes, scalars, masked arrays and random generators
    {"numpy", "ndarray"},
    {"numpy", "dtype"},
    {"numpy._core.multiarray", "_reconstruct"},
    {"numpy._core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"},
    {"numpy.core.multiarray", "_reconstruct"},
    {"numpy.core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},
    {"numpy.ma", "MaskedArray"},
    {"numpy.ma.core", "MaskedArray"},
    {"numpy.ma.core", "_mareconstruct"},
    {"numpy.random._pickle", "__generator_ctor"},
    {"numpy.random._pickle", "__bit_generator_ctor"},
    {"numpy.random._pickle", "__randomstate_ctor"},
    {"numpy.random._mt19937", "MT19937"},
    {"numpy.random._pcg64", "PCG64"},
    {"numpy.random._pcg64", "PCG64DXSM"},
    {"numpy.random._philox", "Philox"},
    {"numpy.random._sfc64", "SFC64"},
    {"numpy.random.bit_generator", "SeedSequence"},
    {"numpy.random.bit_generator", "__pyx_unpickle_SeedSequence"},
    // pandas reconstructors (its classes pass by the class rule below)
    {"pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"},
    {"pandas._libs.internals", "_unpickle_block"},
    {"pandas._libs.interval", "__pyx_unpickle_IntervalMixin"},
    {"pandas._libs.missing", "NA"},
    {"pandas._libs.tslibs.nattype", "__nat_unpickle"},
    {"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"},
    {"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"},
    {"pandas.core.indexes.base", "_new_Index"},
    {"pandas.core.indexes.datetimes", "_new_DatetimeIndex"},
    {"pandas.core.indexes.interval", "_new_IntervalIndex"},
    {"pandas.core.indexes.period", "_new_PeriodIndex"},
    {"pandas.core.internals.blocks", "new_block"},
    {"pytz", "_p"},
    {"pytz", "_UTC"},
    // SciPy's kernel density estimate
    {"scipy.stats._kde", "gaussian_kde"},
    {"scipy.stats.kde", "gaussian_kde"},
    {"scipy.stats", "gaussian_kde"},
};

// Bases of the pandas classes that may be rebuilt: frames, indexes, arrays, dtypes, their
// internals and scalars. None of them reads or writes a file when it is constructed.
constexpr const char *k_pandas_bases[][2] = {
    {"pandas.core.generic", "NDFrame"},
    {"pandas.core.indexes.base", "Index"},
    {"pandas.core.arrays.base", "ExtensionArray"},
    {"pandas.core.dtypes.base", "ExtensionDtype"},
    {"pandas.core.internals.base", "DataManager"},
    {"pandas.core.internals.blocks", "Block"},
    {"pandas._libs.internals", "BlockPlacement"},
    {"pandas._libs.sparse", "SparseIndex"},
    {"pandas._libs.tslibs.offsets", "BaseOffset"},
    {"pandas._libs.tslibs.timestamps", "Timestamp"},
    {"pandas._libs.tslibs.timedeltas", "Timedelta"},
    {"pandas._libs.tslibs.period", "Period"},
    {"pandas._libs.interval", "Interval"},
    {"pandas.core.flags", "Flags"},
};

std::unordered_set<std::string> *g_allowed = nullptr; // built in module init, never freed
PyObject *g_guarded_getattr = nullptr;
PyObject *g_pandas_bases = nullptr; // tuple of classes, filled on the first pandas class
PyObject *g_unpickler_class = nullptr;

std::string key_of(const std::string &module, const std::string &name) {
    return module + '\n' + name;
}

[[noreturn]] void refuse(const std::string &what) {
    qn::raise(qn::imports().std.UnpicklingError(),
              "Refused to load " + what +
                  " from pickled data: only quillane classes and an allow-list of NumPy, pandas, "
                  "SciPy and standard-library reconstructors can be loaded.");
}

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

bool is_kit_module(const std::string &m) { return m == "quillane" || starts_with(m, "quillane."); }

// The Python 3 names of a Python 2 global, as the unpickler itself maps them.
std::pair<py::object, py::object> py3_names(py::object module, py::object name) {
    py::object pair = py::make_tuple(module, name);
    PyObject *mapped = PyDict_GetItemWithError(qn::imports().std.NAME_MAPPING().ptr(), pair.ptr());
    if (mapped != nullptr) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(mapped);
        return {t[0], t[1]};
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    PyObject *mod =
        PyDict_GetItemWithError(qn::imports().std.IMPORT_MAPPING().ptr(), module.ptr());
    if (mod != nullptr) {
        return {py::reinterpret_borrow<py::object>(mod), name};
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return {module, name};
}

py::handle pandas_bases() {
    if (g_pandas_bases == nullptr) {
        py::list bases;
        for (const auto &entry : k_pandas_bases) {
            bases.append(py::module_::import(entry[0]).attr(entry[1]));
        }
        g_pandas_bases = py::tuple(bases).release().ptr();
    }
    return g_pandas_bases;
}

bool is_class(py::handle o) { return PyType_Check(o.ptr()) != 0; }

bool is_subclass(py::handle cls, py::handle bases) {
    const int r = PyObject_IsSubclass(cls.ptr(), bases.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

py::object find_class(qn::Defining cls, py::handle self, py::object module, py::object name) {
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(name.ptr())) {
        refuse("a global with a name that is not text");
    }
    auto [mod3, name3] = py3_names(module, name);
    const std::string m = qn::text(mod3);
    const std::string n = qn::text(name3);
    const std::string what = "'" + m + "." + n + "'";
    if (m == "builtins" && n == "getattr") {
        return py::reinterpret_borrow<py::object>(g_guarded_getattr);
    }
    py::object base_find = qn::getattr(qn::super(cls, self), k_find_class());
    bool allowed = g_allowed->count(key_of(m, n)) != 0;
    if (!allowed) {
        py::object extra = qn::getattr(self, k_allowed_attr());
        const int r = PySequence_Contains(extra.ptr(), py::make_tuple(mod3, name3).ptr());
        if (r < 0) {
            throw py::error_already_set();
        }
        allowed = r == 1;
    }
    if (allowed) {
        return base_find(mod3, name3);
    }
    if (is_kit_module(m)) {
        // No dunder step in a dotted name, and the class must be defined in the kit: this keeps
        // paths such as Meta.__class__.__class__ from reaching `type` or other outside objects.
        if (n.find("__") != std::string::npos) {
            refuse(what);
        }
        py::object found = base_find(mod3, name3);
        if (is_class(found) && is_kit_module(qn::text(found.attr("__module__")))) {
            return found;
        }
        refuse(what + " (not a quillane class)");
    }
    if (m == "pandas" || starts_with(m, "pandas.core.") || starts_with(m, "pandas._libs.")) {
        py::object found = base_find(mod3, name3);
        if (is_class(found) && is_subclass(found, pandas_bases())) {
            return found;
        }
    }
    refuse(what);
}

// Stands in for builtins.getattr, which pickles use for bound methods: only the attributes
// that the allowed objects store that way are handed out.
py::object guarded_getattr(py::handle obj, py::handle name) {
    if (PyUnicode_Check(name.ptr())) {
        const std::string n = qn::text(name);
        py::handle kde = qn::imports().lib.gaussian_kde();
        const int is_kde = PyObject_IsInstance(obj.ptr(), kde.ptr());
        if (is_kde < 0) {
            throw py::error_already_set();
        }
        if (is_kde == 1 && (n == "silverman_factor" || n == "scotts_factor")) {
            return py::reinterpret_borrow<py::object>(obj).attr(name);
        }
        if (n == "_unpickle" && obj.ptr() == qn::imports().std.ZoneInfo().ptr()) {
            return py::reinterpret_borrow<py::object>(obj).attr(name);
        }
    }
    refuse("getattr(" + qn::type_name(obj) + ", " + qn::text(py::repr(name)) + ")");
}

py::object allowed_set(py::object allowed) {
    if (allowed.is_none()) {
        return py::frozenset(py::set());
    }
    py::set out;
    for (py::handle pair : allowed) {
        const bool pair_like = PyTuple_Check(pair.ptr()) || PyList_Check(pair.ptr());
        py::tuple t = pair_like ? py::tuple(py::reinterpret_borrow<py::object>(pair)) : py::tuple();
        if (t.size() != 2 || !PyUnicode_Check(t[0].ptr()) || !PyUnicode_Check(t[1].ptr())) {
            throw py::value_error("Each entry of 'allowed' must be a (module, name) pair of "
                                  "strings. Got " +
                                  qn::text(py::repr(pair)) + " instead.");
        }
        out.add(t);
    }
    return py::frozenset(out);
}
} // namespace

PYBIND11_MODULE(unpickling, m) {
    m.doc() = "The kit's restricted loader of pickled data.\n\n"
              "restricted_loads(data, *, allowed=None)\n"
              "    Load an object from pickled bytes.\n"
              "RestrictedUnpickler(file, *, allowed=None, **kwargs)\n"
              "    The pickle.Unpickler behind it, for reading from a file object.\n\n"
              "Only globals of quillane modules that are classes, and an allow-list of NumPy, "
              "pandas, SciPy and\nstandard-library reconstructors are resolved; any other global "
              "raises pickle.UnpicklingError\nbefore anything is called. `allowed` adds further "
              "(module, name) pairs for a caller that\nknowingly stores them. The bytes are "
              "ordinary pickles: write them with pickle.dumps.";
    py::module_ pickle = py::module_::import("pickle");
    qn::imports().std.UnpicklingError();
    qn::imports().std.NAME_MAPPING();
    qn::imports().std.IMPORT_MAPPING();
    qn::imports().std.BytesIO();
    g_allowed = new std::unordered_set<std::string>();
    for (const auto &entry : k_allowed) {
        g_allowed->insert(key_of(entry[0], entry[1]));
    }

    py::object guarded = qn::def_function(
        m, "_guarded_getattr", {"obj", "name"},
        [](py::handle obj, py::handle name) { return guarded_getattr(obj, name); },
        qn::doc("getattr for pickled bound methods, limited to the attributes that allowed "
                "objects store that way."));
    g_guarded_getattr = guarded.inc_ref().ptr();

    py::object unpickler =
        qn::ClassBuilder(m, "RestrictedUnpickler", py::make_tuple(pickle.attr("Unpickler")))
            .doc("A pickle.Unpickler that resolves only allowed globals.\n\n"
                 "Parameters\n----------\n"
                 "file : binary file object\n    Where the pickle is read from.\n"
                 "allowed : iterable of (str, str), optional\n"
                 "    Further (module, name) pairs to admit.\n"
                 "**kwargs\n    Passed to pickle.Unpickler (encoding, errors, ...).\n")
            .def("__init__",
                 {"self", "file", qn::kw_only(), "allowed"_p = py::none(), qn::varkw("kwargs")},
                 [](qn::Defining cls, py::handle self, py::object file, py::object allowed,
                    py::kwargs kwargs) {
                     py::object extra = allowed_set(std::move(allowed));
                     qn::getattr(qn::super(cls, self), k_dunder_init())(file, **kwargs);
                     qn::setattr(self, k_allowed_attr(), extra);
                 })
            .def("find_class", {"self", "module", "name"},
                 [](qn::Defining cls, py::handle self, py::object module, py::object name) {
                     return find_class(cls, self, std::move(module), std::move(name));
                 },
                 qn::doc("Resolve a global of the pickle, or raise pickle.UnpicklingError when "
                         "it is not allowed."))
            .finish();
    g_unpickler_class = unpickler.inc_ref().ptr();

    qn::def_function(
        m, "restricted_loads", {"data", qn::kw_only(), "allowed"_p = py::none()},
        [](py::object data, py::object allowed) {
            py::object stream = qn::imports().std.BytesIO()(data);
            py::object loader = py::handle(g_unpickler_class)(stream, "allowed"_a = allowed);
            return qn::getattr(loader, k_load())();
        },
        qn::doc("Load an object from pickled bytes, admitting only allowed globals.\n\n"
                "Parameters\n----------\n"
                "data : bytes-like\n    An ordinary pickle.\n"
                "allowed : iterable of (str, str), optional\n"
                "    Further (module, name) pairs to admit.\n\n"
                "Returns\n-------\nobject\n\n"
                "Raises\n------\npickle.UnpicklingError\n"
                "    When the pickle names a global outside the allow-list; nothing of it has "
                "been called.\n"));
}

// quillane/class.hpp: ordinary Python classes whose method bodies are C++.
//
// A class is made by types.new_class with its whole namespace filled first, so
// the bases' metaclasses (ABCMeta, typing.Generic), __init_subclass__, pickle
// by name, __subclasses__ and user subclasses behave as for a `class` statement.
// Each method is a real Python function: a two-line trampoline
//     def NAME(self, a, b=1):  return __qn_impl(self, a, b)
// (one compiled code object per parameter shape, names swapped in with
// code.replace) that forwards to a METH_FASTCALL builtin owning the C++ body.
// CPython binds the arguments, with its own messages, and inspect.signature,
// getfullargspec and functools.wraps see a plain function.
//
//     using namespace qn::literals;
//     qn::ClassBuilder(m, "Meta", py::make_tuple(base))
//         .doc("...")
//         .def("__init__", {"self", "name", "num_rows"_p = py::none()},
//              [](py::handle self, qn::Exact<py::str> name, std::optional<qn::Exact<py::int_>> n) {...})
//         .def("to_dict", {"self"}, [](qn::Defining d, py::handle self) {
//              return qn::super(d, self).attr("to_dict")(); })   // super() via the defining class
//         .def_classmethod("from_dict", {"cls", "d: dict", "-> MetaType"}, // annotations, as text
//                          [](py::handle cls, qn::Exact<py::dict> d) {...})
//         .def_property("nan_freq", getter, setter, "doc")
//         .finish();
//
// Body parameters: py::handle / py::object (anything), qn::Exact<py::str|int_|float_|dict|...>
// (exactly that type, else "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"),
// std::optional<...> (also None), std::string, int64_t, double, bool (exact types too),
// py::args / py::kwargs, and a leading qn::Defining for the class that defines the method.
// Raise kit exceptions with qn::raise(cls, message); Python errors from called code pass
// through unchanged with their tracebacks.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#define QN_NOINLINE __attribute__((noinline)) inline

namespace qn {
namespace py = pybind11;

// ============================================================== errors

/// Internal: a Python error is already set; cheaper than py::error_already_set.
/// Only thrown where holder_fastcall catches it (argument conversion); never
/// let it reach PYBIND11_MODULE's init (it is not a std::exception).
struct python_error_set {};

namespace detail {
/// Set exc_type(message) as the current error. The message is UTF-8 that may carry lone
/// surrogates (qn::text keeps them), so the error always builds, with the text as given.
QN_NOINLINE void set_error_text(PyObject *exc_type, const char *message, size_t size) noexcept {
    PyObject *text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(size), "surrogatepass");
    if (text == nullptr) {
        PyErr_Clear();
        text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(size), "replace");
    }
    if (text == nullptr) {
        return; // the decoder's own error (memory) stays set
    }
    PyErr_SetObject(exc_type, text);
    Py_DECREF(text);
}
inline void set_error_text(PyObject *exc_type, const std::string &message) noexcept {
    set_error_text(exc_type, message.data(), message.size());
}
} // namespace detail

/// Raise exc_type(message).  exc_type may be any exception class, including
/// one defined in a plain .py module (imported at module init).
[[noreturn]] QN_NOINLINE void raise(py::handle exc_type, const std::string &message) {
    detail::set_error_text(exc_type.ptr(), message);
    throw py::error_already_set();
}

/// Raise an already constructed exception instance (for exceptions that take
/// several constructor arguments or carry attributes).
[[noreturn]] QN_NOINLINE void raise_instance(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

/// The UTF-8 bytes of a str, lone surrogates kept as their three-byte forms
/// ("surrogatepass"), so that any str converts and decode_text gives it back unchanged.
/// `keep` holds the bytes when the str's own UTF-8 cache cannot be used.
inline std::string_view utf8_of(PyObject *s, py::object &keep) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        PyObject *b = PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass");
        if (b == nullptr) {
            throw py::error_already_set();
        }
        keep = py::reinterpret_steal<py::object>(b);
        p = PyBytes_AS_STRING(keep.ptr());
        n = PyBytes_GET_SIZE(keep.ptr());
    }
    return std::string_view(p, static_cast<size_t>(n));
}

/// The exact-type check used for parameters declared with a built-in type.
/// Returns false with TypeError set.
QN_NOINLINE bool arg_type_error(PyObject *o, const char *expected, const char *argname) noexcept {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 argname, expected, Py_TYPE(o)->tp_name);
    return false;
}
inline bool check_exact(PyObject *o, PyTypeObject *expected, const char *argname,
                        bool none_ok) noexcept {
    if (Py_TYPE(o) == expected || (none_ok && o == Py_None)) {
        return true;
    }
    return arg_type_error(o, expected->tp_name, argname);
}

/// Same for "declared with a class" parameters: isinstance semantics.
QN_NOINLINE bool check_instance(PyObject *o, PyObject *cls, const char *argname, bool none_ok) {
    if (none_ok && o == Py_None) {
        return true;
    }
    int r = PyObject_IsInstance(o, cls);
    if (r < 0) {
        return false;
    }
    if (r == 0) {
        return arg_type_error(o, reinterpret_cast<PyTypeObject *>(cls)->tp_name, argname);
    }
    return true;
}

namespace detail {
/// "float" out of pybind11's "Unable to cast Python instance of type <class 'float'> to C++
/// type ..."; empty when the text names no type.
inline std::string cast_source_type(const char *what) {
    const std::string text(what);
    const std::string open = "<class '";
    const size_t at = text.find(open);
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t from = at + open.size();
    const size_t to = text.find('\'', from);
    return to == std::string::npos ? std::string() : text.substr(from, to - from);
}

/// Turn the C++ exception being handled into a Python error.  Kit exceptions
/// are Python classes raised through error_already_set; the std:: types map as
/// pybind11 maps them, except that the library's own texts, which say nothing to a user
/// ("basic_string::_M_replace_aux", "to C++ type '?'"), become a sentence naming `where`,
/// the method that failed.  Call only from a catch block.
QN_NOINLINE void translate_current_exception(const char *where = "the call") noexcept {
    const std::string place = std::string(where) + "()";
    try {
        throw;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::cast_error &e) {
        const std::string type = cast_source_type(e.what());
        set_error_text(PyExc_TypeError,
                       place + (type.empty() ? std::string(" got a value of a type it cannot use.")
                                             : " got a value of type '" + type +
                                                   "' that it cannot use."));
    } catch (const py::builtin_exception &e) {
        e.set_error();
        // PyErr_SetString drops a message that is not valid UTF-8; set it again as text.
        PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
        PyErr_Fetch(&type, &value, &trace);
        if (value == nullptr && type != nullptr) {
            set_error_text(type, e.what(), std::strlen(e.what()));
            Py_DECREF(type);
            Py_XDECREF(trace);
        } else {
            PyErr_Restore(type, value, trace);
        }
    } catch (const std::bad_alloc &) {
        set_error_text(PyExc_MemoryError, place + " ran out of memory.");
    } catch (const std::length_error &) {
        set_error_text(PyExc_MemoryError,
                       place + " was asked for a result larger than memory can hold.");
    } catch (const std::domain_error &e) {
        set_error_text(PyExc_ValueError, e.what(), std::strlen(e.what()));
    } catch (const std::invalid_argument &e) {
        set_error_text(PyExc_ValueError, e.what(), std::strlen(e.what()));
    } catch (const std::out_of_range &e) {
        set_error_text(PyExc_IndexError, e.what(), std::strlen(e.what()));
    } catch (const std::range_error &e) {
        set_error_text(PyExc_ValueError, e.what(), std::strlen(e.what()));
    } catch (const std::overflow_error &e) {
        set_error_text(PyExc_OverflowError, e.what(), std::strlen(e.what()));
    } catch (const std::exception &e) {
        set_error_text(PyExc_RuntimeError, e.what(), std::strlen(e.what()));
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

/// Cached, intentionally leaked module / attribute lookups (no static py::object:
/// those would be destroyed after Py_Finalize; no C++ static-init guard around
/// a Python call: that can deadlock when the import releases the GIL).
QN_NOINLINE PyObject *cached_import(PyObject **slot, const char *module, const char *attr) {
    if (*slot == nullptr) {
        py::object o = py::module_::import(module);
        if (attr != nullptr) {
            o = o.attr(attr);
        }
        if (*slot == nullptr) {
            *slot = o.release().ptr();
        }
    }
    return *slot;
}
inline py::handle types_new_class() {
    static PyObject *s = nullptr;
    return cached_import(&s, "types", "new_class");
}
inline py::handle builtins_compile() {
    static PyObject *s = nullptr;
    return cached_import(&s, "builtins", "compile");
}
} // namespace detail

/// An interned attribute name, created once and kept (leaked) -- for hot paths:
/// obj.attr("x") with a C string builds a new str and hashes it on every call.
///     static const qn::Name k_data("_data");   self.attr(k_data)
struct Name {
    PyObject *s;
    explicit Name(const char *text) : s(PyUnicode_InternFromString(text)) {
        if (s == nullptr) {
            throw py::error_already_set();
        }
    }
    operator py::handle() const { return s; } // NOLINT
};

/// getattr with an interned name (new reference as py::object).
inline py::object getattr(py::handle o, const Name &n) {
    PyObject *r = PyObject_GetAttr(o.ptr(), n.s);
    if (r == nullptr) {
        throw py::error_already_set(); // not python_error_set: may be called outside a method body
    }
    return py::reinterpret_steal<py::object>(r);
}
inline void setattr(py::handle o, const Name &n, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), n.s, v.ptr()) < 0) {
        throw py::error_already_set();
    }
}

/// The class that *defines* the method being called (what Python's zero-argument
/// super() uses).  Declare it as the first C++ parameter to receive it; it is
/// not a Python parameter.
struct Defining {
    py::handle cls;
};

/// super(defining, self) -- never super(type(self), self), which recurses
/// forever as soon as a subclass calls up into this method.
QN_NOINLINE py::object super(Defining d, py::handle self) {
    PyObject *r = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject *>(&PySuper_Type),
                                               d.cls.ptr(), self.ptr(), nullptr);
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// ============================================================== parameter types

template <class T> struct builtin_type;
#define QN_BUILTIN(T, TP)                                                                   \
    template <> struct builtin_type<T> {                                                         \
        static PyTypeObject *get() { return &TP; }                                               \
    };
QN_BUILTIN(py::str, PyUnicode_Type)
QN_BUILTIN(py::int_, PyLong_Type)
QN_BUILTIN(py::float_, PyFloat_Type)
QN_BUILTIN(py::bool_, PyBool_Type)
QN_BUILTIN(py::bytes, PyBytes_Type)
QN_BUILTIN(py::bytearray, PyByteArray_Type)
QN_BUILTIN(py::list, PyList_Type)
QN_BUILTIN(py::dict, PyDict_Type)
QN_BUILTIN(py::tuple, PyTuple_Type)
QN_BUILTIN(py::set, PySet_Type)
QN_BUILTIN(py::frozenset, PyFrozenSet_Type)
#undef QN_BUILTIN

/// A parameter declared with built-in type T: accepts exactly T (no subclass).
/// Use std::optional<Exact<T>> for "T or None".
template <class T> struct Exact : T {
    Exact() = default;
    explicit Exact(T v) : T(std::move(v)) {}
};

namespace detail {
// ---- argument converters: from(PyObject*, argname) -> C++ value
template <class T, class = void> struct Conv {
    // Fallback: a pybind11 caster without implicit conversions.
    static T from(PyObject *o, const char *name) {
        py::detail::make_caster<T> c;
        if (!c.load(o, false)) {
            arg_type_error(o, py::type_id<T>().c_str(), name);
            throw python_error_set{};
        }
        return py::detail::cast_op<T>(std::move(c));
    }
};
template <> struct Conv<py::handle> {
    static py::handle from(PyObject *o, const char *) { return o; }
};
template <class T>
struct Conv<T, std::enable_if_t<std::is_same<T, py::object>::value || std::is_same<T, py::args>::value ||
                                std::is_same<T, py::kwargs>::value>> {
    // *args / **kw are always a tuple / dict here (the trampoline builds them).
    static T from(PyObject *o, const char *) { return py::reinterpret_borrow<T>(o); }
};
template <> struct Conv<Defining> {
    static Defining from(PyObject *o, const char *) { return Defining{o}; }
};
template <class T> struct Conv<Exact<T>> {
    static Exact<T> from(PyObject *o, const char *name) {
        if (!check_exact(o, builtin_type<T>::get(), name, false)) {
            throw python_error_set{};
        }
        return Exact<T>(py::reinterpret_borrow<T>(o));
    }
};
template <class T> struct Conv<std::optional<T>> {
    static std::optional<T> from(PyObject *o, const char *name) {
        if (o == Py_None) {
            return std::nullopt;
        }
        return Conv<T>::from(o, name);
    }
};
inline py::object type_obj(PyTypeObject *t) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(t));
}
template <> struct Conv<std::string> {
    static std::string from(PyObject *o, const char *name) {
        if (!check_exact(o, &PyUnicode_Type, name, false)) {
            throw python_error_set{};
        }
        py::object keep;
        return std::string(utf8_of(o, keep));
    }
};
template <> struct Conv<bool> {
    static bool from(PyObject *o, const char *name) {
        if (!check_exact(o, &PyBool_Type, name, false)) {
            throw python_error_set{};
        }
        return o == Py_True;
    }
};
template <class T>
struct Conv<T, std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value>> {
    static T from(PyObject *o, const char *name) {
        if (!check_exact(o, &PyLong_Type, name, false)) {
            throw python_error_set{};
        }
        long long v = PyLong_AsLongLong(o);
        if (v == -1 && PyErr_Occurred()) {
            throw python_error_set{};
        }
        if (static_cast<long long>(static_cast<T>(v)) != v) {
            PyErr_Format(PyExc_OverflowError, "Argument '%.200s' out of range", name);
            throw python_error_set{};
        }
        return static_cast<T>(v);
    }
};
template <class T> struct Conv<T, std::enable_if_t<std::is_floating_point<T>::value>> {
    // Policy knob: exact float only (the rule for built-in types).  Relax here
    // if the SDK decides that a `float` parameter also takes an int.
    static T from(PyObject *o, const char *name) {
        if (!check_exact(o, &PyFloat_Type, name, false)) {
            throw python_error_set{};
        }
        return static_cast<T>(PyFloat_AS_DOUBLE(o));
    }
};

// ---- return conversion: new reference or nullptr
template <class R> PyObject *to_python(R &&r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_base_of<py::object, D>::value) {
        PyObject *p = r.release().ptr();
        if (p == nullptr && !PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "C++ method returned a null object");
        }
        return p;
    } else if constexpr (std::is_same<D, py::handle>::value) {
        return r.inc_ref().ptr(); // a returned handle is borrowed
    } else if constexpr (std::is_convertible<D, py::object>::value) { // accessors (obj.attr("x"), d["k"])
        py::object o = std::forward<R>(r);
        return o.release().ptr();
    } else {
        return py::cast(std::forward<R>(r)).release().ptr();
    }
}

// ---- callable traits (lambdas, function pointers)
template <class T> struct fn_traits : fn_traits<decltype(&std::decay_t<T>::operator())> {};
template <class R, class... A> struct fn_traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
};
template <class R, class... A> struct fn_traits<R (*)(A...) noexcept> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A> struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A> struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const noexcept> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A> struct fn_traits<R (C::*)(A...) noexcept> : fn_traits<R (*)(A...)> {};

// ---- the C++ side of one method (type-erased: only Thunk<> is per-lambda)
struct Impl;
using thunk_fn = PyObject *(*)(Impl &, PyObject *const *, Py_ssize_t); // may throw
struct Impl {
    void *f = nullptr;
    thunk_fn thunk = nullptr;
    void (*destroy)(void *) = nullptr;
    std::string name;                  // storage for PyMethodDef::ml_name
    std::string qual;                  // for messages
    std::vector<std::string> argnames; // for conversion error messages
    PyMethodDef def{};
    Impl() = default;
    Impl(const Impl &) = delete;
    Impl &operator=(const Impl &) = delete;
    ~Impl() {
        if (destroy != nullptr) {
            destroy(f);
        }
    }
};

QN_NOINLINE PyObject *arity_error(Impl &im, Py_ssize_t n, size_t expected) {
    PyErr_Format(PyExc_TypeError, "%s() internal call with %zd arguments, expected %zu", im.name.c_str(), n,
                 expected);
    return nullptr;
}

template <class... A> struct first_is_defining : std::false_type {};
template <class A0, class... A>
struct first_is_defining<A0, A...> : std::is_same<std::decay_t<A0>, Defining> {};

/// The only per-lambda code: convert the arguments, call, convert the result.
template <class F, class R, class... A> struct Thunk {
    static constexpr size_t arity = sizeof...(A);
    static constexpr bool wants_defining = first_is_defining<A...>::value;

    static PyObject *call(Impl &im, PyObject *const *args, Py_ssize_t n) {
        if (n != static_cast<Py_ssize_t>(sizeof...(A))) { // only reachable if called directly
            return arity_error(im, n, sizeof...(A));
        }
        return invoke(*static_cast<F *>(im.f), args, im.argnames.data(), std::index_sequence_for<A...>{});
    }
    template <size_t... I>
    static PyObject *invoke(F &f, PyObject *const *args, const std::string *names, std::index_sequence<I...>) {
        (void)args;
        (void)names;
        // braced init: converted (and checked) strictly left to right
        std::tuple<std::decay_t<A>...> conv{Conv<std::decay_t<A>>::from(args[I], names[I].c_str())...};
        if constexpr (std::is_void<R>::value) {
            std::apply(f, std::move(conv));
            Py_RETURN_NONE;
        } else {
            return to_python(std::apply(f, std::move(conv)));
        }
    }
    static void destroy(void *p) { delete static_cast<F *>(p); }
};
template <class F, class R, class Tuple> struct thunk_for;
template <class F, class R, class... A> struct thunk_for<F, R, std::tuple<A...>> {
    using type = Thunk<F, R, A...>;
};

/// A C++ callable with its thunk, before it is owned by an Impl.
struct Erased {
    void *f;
    thunk_fn thunk;
    void (*destroy)(void *);
    size_t arity;
    bool wants_defining;
};
template <class F> Erased erase(F &&f) {
    using FD = std::decay_t<F>;
    using tr = fn_traits<FD>;
    using T = typename thunk_for<FD, typename tr::ret, typename tr::args>::type;
    return Erased{new FD(std::forward<F>(f)), &T::call, &T::destroy, T::arity, T::wants_defining};
}
QN_NOINLINE std::unique_ptr<Impl> own(const Erased &e) {
    auto im = std::make_unique<Impl>();
    im->f = e.f;
    im->thunk = e.thunk;
    im->destroy = e.destroy;
    return im;
}

// ---- holder type: the `self` of the __qn_impl builtin, owns the Impl
struct HolderObject {
    PyObject_HEAD Impl *impl;
};
QN_NOINLINE void holder_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    delete reinterpret_cast<HolderObject *>(self)->impl;
    PyObject_Free(self);
    Py_DECREF(tp);
}
/// The one C++/Python boundary: no C++ exception gets past this function.
QN_NOINLINE PyObject *holder_fastcall(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    Impl &im = *reinterpret_cast<HolderObject *>(self)->impl;
    try {
        return im.thunk(im, args, nargs);
    } catch (python_error_set &) {
        return nullptr;
    } catch (...) {
        translate_current_exception(im.qual.c_str());
        return nullptr;
    }
}
QN_NOINLINE PyTypeObject *holder_type() {
    // One heap type per extension module (hidden visibility keeps the static local).
    static PyTypeObject *tp = nullptr;
    if (tp == nullptr) {
        static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void *>(holder_dealloc)}, {0, nullptr}};
        static PyType_Spec spec = {"quillane.CppImpl", sizeof(HolderObject), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        tp = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&spec));
        if (tp == nullptr) {
            throw py::error_already_set();
        }
    }
    return tp;
}

/// Wrap an Impl into a METH_FASTCALL builtin named impl->name.
QN_NOINLINE py::object make_builtin(std::unique_ptr<Impl> impl, py::handle module_name) {
    auto *h = PyObject_New(HolderObject, holder_type());
    if (h == nullptr) {
        throw py::error_already_set();
    }
    h->impl = impl.release();
    h->impl->def.ml_name = h->impl->name.c_str();
    h->impl->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(holder_fastcall));
    h->impl->def.ml_flags = METH_FASTCALL;
    h->impl->def.ml_doc = nullptr;
    PyObject *f = PyCFunction_NewEx(&h->impl->def, reinterpret_cast<PyObject *>(h), module_name.ptr());
    Py_DECREF(h);
    if (f == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(f);
}
} // namespace detail

// ============================================================== signatures

enum class Kind : unsigned char { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword,
                                  SlashMarker, StarMarker };

/// One entry of a signature list.  Trivially destructible on purpose: a
/// def() call site then costs the compiler almost nothing.  Annotations are
/// written as Python writes them, "df: pd.DataFrame" and a last entry
/// "-> pd.DataFrame" for the result, and kept as that text, so nothing they
/// name is imported.  default_value and
/// annotation are *new references consumed by the def() call* that receives
/// the list (so a Signature is single-use).
struct Param {
    const char *name;
    Kind kind = Kind::PositionalOrKeyword;
    PyObject *default_value = nullptr;
    PyObject *annotation = nullptr;
    constexpr Param(const char *n) : name(n) {} // NOLINT: implicit on purpose ({"self", "key"})
    constexpr Param(const char *n, Kind k) : name(n), kind(k) {}
};
struct ParamName {
    const char *n;
    template <class T> Param operator=(T &&v) const { // "b"_p = 1
        Param p(n);
        if constexpr (std::is_base_of<py::handle, std::decay_t<T>>::value) {
            p.default_value = py::handle(v).inc_ref().ptr();
        } else {
            p.default_value = py::cast(std::forward<T>(v)).release().ptr();
        }
        return p;
    }
    constexpr operator Param() const { return Param(n); } // NOLINT
};
namespace literals {
constexpr ParamName operator""_p(const char *s, size_t) { return ParamName{s}; }
} // namespace literals

constexpr Param pos_only() { return Param("/", Kind::SlashMarker); } // like `/`
constexpr Param kw_only() { return Param("*", Kind::StarMarker); }   // like a bare `*`
constexpr Param varargs(const char *n) { return Param(n, Kind::VarPositional); }
constexpr Param varkw(const char *n) { return Param(n, Kind::VarKeyword); }
inline Param annotated(Param p, py::object ann) {
    p.annotation = ann.release().ptr();
    return p;
}
using Signature = std::initializer_list<Param>;

// ---- extras accepted by def()/def_function()
struct doc {
    const char *text;
    explicit constexpr doc(const char *t) : text(t) {}
};
struct decorate { // applied like a decorator line; several: the first listed is outermost
    py::handle decorator; // borrowed: keep it alive during the def() call
    explicit decorate(py::handle d) : decorator(d) {}
};
struct abstract {}; // sets __isabstractmethod__ (only matters under ABCMeta)
struct source {};   // register trampoline source in linecache (inspect.getsource)

namespace detail {
/// A parameter after resolution (owns its strings and references).
struct PInfo {
    std::string name;
    Kind kind;
    py::object default_value;
    py::object annotation;
};

/// "name: annotation" -> the name, and the annotation as a string unless one is given already.
QN_NOINLINE void split_annotation(PInfo &q) {
    const size_t colon = q.name.find(':');
    if (colon == std::string::npos) {
        return;
    }
    auto trim = [](const std::string &t) {
        const size_t b = t.find_first_not_of(' ');
        const size_t e = t.find_last_not_of(' ');
        return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    };
    const std::string text = trim(q.name.substr(colon + 1));
    q.name = trim(q.name.substr(0, colon));
    if (text.empty()) {
        throw std::invalid_argument("empty annotation for parameter '" + q.name + "'");
    }
    if (!q.annotation) {
        q.annotation = py::str(text);
    }
}

/// The parameters of a signature list; a last entry "-> annotation" goes to *result.
QN_NOINLINE std::vector<PInfo> resolve(Signature sig, py::object *result) {
    std::vector<PInfo> out;
    out.reserve(sig.size());
    bool star = false;
    for (const Param &p : sig) { // take ownership of every reference first: no leak on error
        PInfo q{p.name, p.kind, py::reinterpret_steal<py::object>(p.default_value),
                py::reinterpret_steal<py::object>(p.annotation)};
        if (q.name.compare(0, 2, "->") == 0) {
            const size_t b = q.name.find_first_not_of(' ', 2);
            if (&p != sig.end() - 1 || b == std::string::npos || q.default_value) {
                throw std::invalid_argument("'" + q.name + "': a result annotation comes last");
            }
            *result = py::str(q.name.substr(b));
            continue;
        }
        split_annotation(q);
        if (q.kind == Kind::SlashMarker) {
            for (PInfo &r : out) {
                if (r.kind == Kind::PositionalOrKeyword) {
                    r.kind = Kind::PositionalOnly;
                }
            }
            continue;
        }
        if (q.kind == Kind::StarMarker) {
            star = true;
            continue;
        }
        if (q.kind == Kind::VarPositional) {
            star = true;
        } else if (q.kind == Kind::PositionalOrKeyword && star) {
            q.kind = Kind::KeywordOnly;
        }
        out.push_back(std::move(q));
    }
    static const char *const keywords[] = {"False", "None", "True", "and", "as", "assert", "async", "await",
                                           "break", "class", "continue", "def", "del", "elif", "else", "except",
                                           "finally", "for", "from", "global", "if", "import", "in", "is",
                                           "lambda", "nonlocal", "not", "or", "pass", "raise", "return", "try",
                                           "while", "with", "yield"};
    bool seen_default = false;
    for (size_t i = 0; i < out.size(); ++i) {
        const PInfo &p = out[i];
        if (p.name.empty() || p.name == "__class__" || p.name == "__qn_impl" ||
            std::isdigit(static_cast<unsigned char>(p.name[0]))) {
            throw std::invalid_argument("invalid parameter name '" + p.name + "'");
        }
        for (const char *k : keywords) {
            if (p.name == k) {
                throw std::invalid_argument("parameter name '" + p.name + "' is a Python keyword");
            }
        }
        for (size_t j = 0; j < i; ++j) {
            if (out[j].name == p.name) {
                throw std::invalid_argument("duplicate parameter name '" + p.name + "'");
            }
        }
        for (char c : p.name) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
                throw std::invalid_argument("invalid parameter name '" + p.name + "'");
            }
        }
        if (p.kind == Kind::PositionalOnly || p.kind == Kind::PositionalOrKeyword) {
            if (p.default_value) {
                seen_default = true;
            } else if (seen_default) {
                throw std::invalid_argument("parameter '" + p.name + "' without a default follows one with a default");
            }
        } else if ((p.kind == Kind::VarPositional || p.kind == Kind::VarKeyword) && p.default_value) {
            throw std::invalid_argument("*args/**kwargs cannot have a default");
        }
    }
    return out;
}

/// Python source of the parameter list and of the forwarding call; with
/// `generic` the parameters are named p0, p1, ... (the cached code shape).
QN_NOINLINE std::pair<std::string, std::string> render(const std::vector<PInfo> &ps, bool pass_cls, bool generic) {
    std::string sig, call = pass_cls ? "__class__" : "";
    bool had_posonly = false, star_written = false;
    auto add = [](std::string &s, const std::string &x) {
        if (!s.empty()) {
            s += ", ";
        }
        s += x;
    };
    for (size_t i = 0; i < ps.size(); ++i) {
        const PInfo &p = ps[i];
        const std::string n = generic ? "p" + std::to_string(i) : p.name;
        if (had_posonly && p.kind != Kind::PositionalOnly) {
            add(sig, "/");
            had_posonly = false;
        }
        switch (p.kind) {
        case Kind::PositionalOnly: add(sig, n); had_posonly = true; break;
        case Kind::PositionalOrKeyword: add(sig, n); break;
        case Kind::VarPositional: add(sig, "*" + n); star_written = true; break;
        case Kind::KeywordOnly:
            if (!star_written) {
                add(sig, "*");
                star_written = true;
            }
            add(sig, n);
            break;
        case Kind::VarKeyword: add(sig, "**" + n); break;
        default: break;
        }
        add(call, n);
    }
    if (had_posonly) {
        add(sig, "/");
    }
    return {sig, call};
}

/// co_varnames order: positional, keyword-only, *args, **kwargs.
QN_NOINLINE py::tuple varnames(const std::vector<PInfo> &ps) {
    py::list out;
    for (int pass = 0; pass < 4; ++pass) {
        for (const PInfo &p : ps) {
            const bool take = (pass == 0 && (p.kind == Kind::PositionalOnly || p.kind == Kind::PositionalOrKeyword)) ||
                              (pass == 1 && p.kind == Kind::KeywordOnly) ||
                              (pass == 2 && p.kind == Kind::VarPositional) || (pass == 3 && p.kind == Kind::VarKeyword);
            if (take) {
                out.append(py::str(p.name));
            }
        }
    }
    return py::tuple(out);
}

/// Compiled trampoline code, one per shape (parameter kinds + pass_cls), cached
/// per extension module.  Parameter *names* are not part of the shape: they are
/// swapped in with code.replace(co_varnames=...), the bytecode only uses slots.
QN_NOINLINE py::object trampoline_code(const std::vector<PInfo> &ps, bool pass_cls) {
    static std::unordered_map<std::string, PyObject *> cache; // leaked on purpose; GIL-protected
    std::string key = pass_cls ? "c" : "n";
    for (const PInfo &p : ps) {
        key += static_cast<char>('0' + static_cast<int>(p.kind));
    }
    auto it = cache.find(key);
    if (it != cache.end()) {
        return py::reinterpret_borrow<py::object>(it->second);
    }
    auto [sig, call] = render(ps, pass_cls, true);
    std::string src = "def __qn_mk():\n    ";
    src += pass_cls ? "__class__ = __qn_impl = None\n" : "__qn_impl = None\n";
    src += "    def __qn_fn(" + sig + "):\n        return __qn_impl(" + call + ")\n    return __qn_fn\n";
    py::dict g;
    py::object code = detail::builtins_compile()(src, "<quillane>", "exec");
    PyObject *r = PyEval_EvalCode(code.ptr(), g.ptr(), g.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    Py_DECREF(r);
    py::object inner = g["__qn_mk"]().attr("__code__");
    cache.emplace(key, inner.inc_ref().ptr());
    return inner;
}

struct FnSpec {
    py::handle module; // globals: the module's dict (gives __module__)
    std::string name, qualname;
    std::vector<PInfo> params;
    std::unique_ptr<Impl> impl;
    py::handle class_cell; // required when the impl wants Defining
    bool pass_cls = false;
    std::vector<py::object> annotations; // per params (already mapped)
    py::object return_annotation;
};

QN_NOINLINE void register_source(py::object &code, const std::string &qualname, const std::string &modname,
                                      const std::vector<PInfo> &ps, bool pass_cls, const std::string &name) {
    auto [sig, call] = render(ps, pass_cls, false);
    static PyObject *lc = nullptr;
    py::handle cache = detail::cached_import(&lc, "linecache", "cache");
    std::string fname = "<quillane " + modname + "." + qualname + ">";
    py::list lines;
    lines.append(py::str("def " + name + "(" + sig + "):\n"));
    lines.append(py::str("    return __qn_impl(" + call + ")\n"));
    size_t size = 0;
    for (auto l : lines) {
        size += py::len(l);
    }
    cache[py::str(fname)] = py::make_tuple(size, py::none(), lines, fname);
    code = code.attr("replace")(py::arg("co_filename") = fname, py::arg("co_firstlineno") = 1);
}

QN_NOINLINE py::object make_function(FnSpec s, bool with_source) {
    py::object code = trampoline_code(s.params, s.pass_cls);
    code = code.attr("replace")(py::arg("co_name") = s.name, py::arg("co_qualname") = s.qualname,
                                py::arg("co_varnames") = varnames(s.params));
    if (with_source) {
        register_source(code, s.qualname, py::str(s.module.attr("__name__")), s.params, s.pass_cls, s.name);
    }
    py::object impl_fn = make_builtin(std::move(s.impl), s.module.attr("__name__"));

    // closure cells in co_freevars order
    py::tuple freevars = code.attr("co_freevars");
    py::tuple closure(freevars.size());
    for (size_t i = 0; i < freevars.size(); ++i) {
        std::string fv = py::str(freevars[i]);
        PyObject *cell = nullptr;
        if (fv == "__qn_impl") {
            cell = PyCell_New(impl_fn.ptr());
        } else if (fv == "__class__") {
            cell = s.class_cell.inc_ref().ptr();
        }
        if (cell == nullptr) {
            throw std::logic_error("quillane: unexpected free variable " + fv);
        }
        PyTuple_SET_ITEM(closure.ptr(), static_cast<Py_ssize_t>(i), cell);
    }
    PyObject *globals = PyModule_GetDict(s.module.ptr());
    // An extension module's dict has no __builtins__; C-API calls made while the
    // trampoline frame is current (PyImport_Import, used by py::module_::import)
    // look it up in the frame's globals and fail with KeyError('__builtins__').
    if (PyDict_SetDefault(globals, py::str("__builtins__").ptr(), PyEval_GetBuiltins()) == nullptr) {
        throw py::error_already_set();
    }
    PyObject *f = PyFunction_NewWithQualName(code.ptr(), globals, py::str(s.qualname).ptr());
    if (f == nullptr) {
        throw py::error_already_set();
    }
    py::object fn = py::reinterpret_steal<py::object>(f);
    if (PyFunction_SetClosure(f, closure.ptr()) < 0) {
        throw py::error_already_set();
    }
    py::list defaults;
    py::dict kwdefaults, annotations;
    for (size_t i = 0; i < s.params.size(); ++i) {
        const PInfo &p = s.params[i];
        if (p.default_value) {
            if (p.kind == Kind::KeywordOnly) {
                kwdefaults[py::str(p.name)] = p.default_value;
            } else {
                defaults.append(p.default_value);
            }
        }
        py::object ann = p.annotation ? p.annotation : s.annotations[i];
        if (ann) {
            annotations[py::str(p.name)] = ann;
        }
    }
    if (!defaults.empty() && PyFunction_SetDefaults(f, py::tuple(defaults).ptr()) < 0) {
        throw py::error_already_set();
    }
    if (!kwdefaults.empty() && PyFunction_SetKwDefaults(f, kwdefaults.ptr()) < 0) {
        throw py::error_already_set();
    }
    if (s.return_annotation) {
        annotations["return"] = s.return_annotation;
    }
    if (!annotations.empty() && PyFunction_SetAnnotations(f, annotations.ptr()) < 0) {
        throw py::error_already_set();
    }
    return fn;
}

struct Extras { // trivially destructible (see Param)
    const char *doc_text = nullptr;
    PyObject *decorators[4] = {nullptr, nullptr, nullptr, nullptr}; // borrowed
    int n_decorators = 0;
    bool is_abstract = false;
    bool with_source = false;
    constexpr void add(const char *d) { doc_text = d; }
    constexpr void add(const qn::doc &d) { doc_text = d.text; }
    void add(const qn::decorate &d) {
        if (n_decorators == 4) {
            throw std::invalid_argument("quillane: at most 4 decorators");
        }
        decorators[n_decorators++] = d.decorator.ptr();
    }
    constexpr void add(const qn::abstract &) { is_abstract = true; }
    constexpr void add(const qn::source &) { with_source = true; }
};
template <class... Extra> Extras make_extras(const Extra &...extra) {
    Extras ex;
    (ex.add(extra), ...);
    return ex;
}

enum class Wrap { None, ClassMethod, StaticMethod };

QN_NOINLINE PyObject *abstract_thunk(Impl &im, PyObject *const *args, Py_ssize_t n) {
    const char *owner = n > 0 ? Py_TYPE(args[0])->tp_name : "?";
    PyErr_Format(PyExc_NotImplementedError, "%s() is abstract (called on %s)", im.qual.c_str(), owner);
    return nullptr;
}

/// Everything that does not depend on the lambda's type: build the Python
/// function for an erased C++ callable (or for an abstract stub when e.f is null).
QN_NOINLINE py::object build_function_erased(py::handle module, const char *name, const std::string &qual_prefix,
                                                  Signature sig, const Erased &e, py::handle class_cell,
                                                  const Extras &ex, Wrap wrap) {
    std::unique_ptr<Impl> impl = own(e); // owns the callable from here on
    FnSpec s;
    s.module = module;
    s.name = name;
    s.qualname = qual_prefix.empty() ? s.name : qual_prefix + "." + s.name;
    s.params = resolve(sig, &s.return_annotation);
    if (e.thunk == &abstract_thunk) {
        s.annotations.resize(s.params.size());
    } else {
        const size_t lead = e.wants_defining ? 1 : 0;
        if (e.arity - lead != s.params.size()) {
            throw std::invalid_argument("quillane: " + s.qualname + ": C++ callable takes " +
                                        std::to_string(e.arity - lead) + " parameters, signature declares " +
                                        std::to_string(s.params.size()));
        }
        if (e.wants_defining && !class_cell) {
            throw std::invalid_argument("quillane: " + s.qualname + ": Defining is only available on class members");
        }
        s.pass_cls = e.wants_defining;
        if (s.pass_cls) {
            impl->argnames.emplace_back("__class__");
        }
        // Annotations are only those a signature declares ("df: pd.DataFrame", "-> T"):
        // the C++ types say less than the documented Python ones.
        s.annotations.resize(s.params.size());
    }
    s.class_cell = class_cell;
    impl->name = s.name;
    impl->qual = s.qualname;
    for (const PInfo &p : s.params) {
        impl->argnames.push_back(p.name);
    }
    s.impl = std::move(impl);
    py::object fn = make_function(std::move(s), ex.with_source);
    if (ex.doc_text != nullptr) {
        fn.attr("__doc__") = py::str(ex.doc_text);
    }
    if (ex.is_abstract) {
        fn.attr("__isabstractmethod__") = py::bool_(true);
    }
    for (int i = ex.n_decorators - 1; i >= 0; --i) {
        fn = py::handle(ex.decorators[i])(fn);
    }
    if (wrap != Wrap::None) {
        static PyObject *cm = nullptr, *sm = nullptr;
        py::handle w = wrap == Wrap::ClassMethod ? detail::cached_import(&cm, "builtins", "classmethod")
                                                 : detail::cached_import(&sm, "builtins", "staticmethod");
        fn = w(fn);
    }
    return fn;
}

/// A builtin (no trampoline) for property accessors: property calls it positionally.
QN_NOINLINE py::object build_accessor_erased(py::handle module, const char *name,
                                                  std::vector<std::string> argnames, const Erased &e) {
    std::unique_ptr<Impl> impl = own(e);
    if (e.wants_defining) {
        throw std::invalid_argument("quillane: accessor " + std::string(name) + " cannot take Defining");
    }
    if (e.arity != argnames.size()) {
        throw std::invalid_argument("quillane: accessor " + std::string(name) + " has the wrong number of parameters");
    }
    impl->name = name;
    impl->qual = name;
    impl->argnames = std::move(argnames);
    return make_builtin(std::move(impl), module.attr("__name__"));
}
} // namespace detail

// ============================================================== module functions

/// Define a module-level function with a real Python signature.
template <class F, class... Extra>
py::object def_function(py::module_ &m, const char *name, Signature sig, F &&f, const Extra &...extra) {
    py::object fn = detail::build_function_erased(m, name, std::string(), sig, detail::erase(std::forward<F>(f)),
                                                  py::handle(), detail::make_extras(extra...), detail::Wrap::None);
    m.attr(name) = fn;
    return fn;
}

/// Import once and keep (leaked) -- for classes/exceptions used from method bodies.
inline py::handle import_attr(PyObject **slot, const char *module, const char *attr) {
    return detail::cached_import(slot, module, attr);
}

// ============================================================== classes

class ClassBuilder {
  public:
    /// `qualname` defaults to `name`; pass "Outer.Inner" for a nested class and
    /// attach it with outer.attr(...) yourself (set add_to_module=false).
    QN_NOINLINE ClassBuilder(py::module_ module, std::string name, py::tuple bases = py::tuple(),
                                  py::dict kwds = py::dict(), std::string qualname = "", bool add_to_module = true)
        : module_(std::move(module)), name_(std::move(name)), qualname_(qualname.empty() ? name_ : qualname),
          bases_(std::move(bases)), kwds_(std::move(kwds)), add_to_module_(add_to_module) {
        PyObject *c = PyCell_New(nullptr);
        if (c == nullptr) {
            throw py::error_already_set();
        }
        cell_ = py::reinterpret_steal<py::object>(c);
    }

    ClassBuilder &doc(const char *d) { return attr("__doc__", py::str(d)); }

    /// Instance method (first parameter is self) -- also __init__, __getitem__, ...
    template <class F, class... Extra>
    ClassBuilder &def(const char *name, Signature sig, F &&f, const Extra &...extra) {
        return add(name, sig, detail::erase(std::forward<F>(f)), detail::make_extras(extra...), detail::Wrap::None);
    }
    /// @classmethod (first parameter is cls).  __init_subclass__/__class_getitem__ go here too.
    template <class F, class... Extra>
    ClassBuilder &def_classmethod(const char *name, Signature sig, F &&f, const Extra &...extra) {
        return add(name, sig, detail::erase(std::forward<F>(f)), detail::make_extras(extra...),
                   detail::Wrap::ClassMethod);
    }
    /// @staticmethod
    template <class F, class... Extra>
    ClassBuilder &def_staticmethod(const char *name, Signature sig, F &&f, const Extra &...extra) {
        return add(name, sig, detail::erase(std::forward<F>(f)), detail::make_extras(extra...),
                   detail::Wrap::StaticMethod);
    }
    /// A method whose body raises NotImplementedError.  With qn::abstract{}
    /// it is also an abc abstract method (class not instantiable under ABCMeta).
    template <class... Extra>
    ClassBuilder &def_abstract(const char *name, Signature sig, const Extra &...extra) {
        detail::Erased e{nullptr, &detail::abstract_thunk, nullptr, 0, false};
        return add(name, sig, e, detail::make_extras(extra...), detail::Wrap::None);
    }
    /// property(fget, fset): getter (self) -> R, setter (self, T value) -> void.
    template <class G, class S = std::nullptr_t>
    ClassBuilder &def_property(const char *name, G &&getter, S &&setter = nullptr, const char *doc = nullptr) {
        py::object fget = detail::build_accessor_erased(module_, name, {"self"}, detail::erase(std::forward<G>(getter)));
        py::object fset;
        if constexpr (!std::is_same<std::decay_t<S>, std::nullptr_t>::value) {
            fset = detail::build_accessor_erased(module_, name, {"self", "value"},
                                                 detail::erase(std::forward<S>(setter)));
        }
        return add_property(name, std::move(fget), std::move(fset), doc);
    }
    /// Any other class attribute (constants, nested classes, descriptors...).
    QN_NOINLINE ClassBuilder &attr(const char *name, py::object value) {
        ns_[name] = std::move(value);
        return *this;
    }

    /// Create the class (types.new_class), bind it into the module, return it.
    QN_NOINLINE py::object finish() {
        ns_["__module__"] = module_.attr("__name__");
        ns_["__qualname__"] = py::str(qualname_);
        ns_["__classcell__"] = cell_;
        py::dict ns = ns_;
        py::cpp_function body([ns](py::handle target) {
            for (auto kv : ns) {
                if (PyObject_SetItem(target.ptr(), kv.first.ptr(), kv.second.ptr()) < 0) {
                    throw py::error_already_set();
                }
            }
        });
        py::object cls = detail::types_new_class()(py::str(name_), bases_, kwds_, body);
        // A metaclass that rebuilds the namespace may drop __classcell__: fill it anyway.
        if (PyCell_GET(cell_.ptr()) == nullptr) {
            PyCell_Set(cell_.ptr(), cls.ptr());
        }
        if (add_to_module_) {
            module_.attr(name_.c_str()) = cls;
        }
        ns_ = py::dict();
        return cls;
    }

  private:
    QN_NOINLINE ClassBuilder &add(const char *name, Signature sig, const detail::Erased &e,
                                       const detail::Extras &ex, detail::Wrap wrap) {
        ns_[name] = detail::build_function_erased(module_, name, qualname_, sig, e, cell_, ex, wrap);
        return *this;
    }
    QN_NOINLINE ClassBuilder &add_property(const char *name, py::object fget, py::object fset,
                                                const char *doc) {
        static PyObject *prop = nullptr;
        ns_[name] = py::handle(detail::cached_import(&prop, "builtins", "property"))(
            fget, fset ? fset : py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
        return *this;
    }

    py::module_ module_;
    std::string name_, qualname_;
    py::tuple bases_;
    py::dict kwds_;
    py::dict ns_;
    py::object cell_;
    bool add_to_module_;
};

} // namespace qn

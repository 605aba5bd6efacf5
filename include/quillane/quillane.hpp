// quillane/quillane.hpp: the umbrella header every kit module includes first.
#pragma once

#include <pybind11/pybind11.h>

#include "class.hpp"
#include "imports.hpp"
#include "names.hpp"

#include <string>
#include <string_view>

namespace qn {

/// Defines `const qn::Name &FN()`: an interned attribute name made on first use and kept.
#define QN_NAME(FN, TEXT)                                                                          \
    [[maybe_unused]] const ::qn::Name &FN() {                                                      \
        static const ::qn::Name n(TEXT);                                                           \
        return n;                                                                                  \
    }

/// The exact-type rule for a value a body checks itself (for instance a value read from a
/// dictionary): raises the kit's TypeError when `o` is not exactly `expected`.
inline void require_exact(py::handle o, PyTypeObject *expected, const char *argname,
                          bool none_ok = false) {
    if (!check_exact(o.ptr(), expected, argname, none_ok)) {
        throw py::error_already_set();
    }
}

/// warnings.warn attributed to the first frame outside the kit: every kit method runs in a
/// trampoline frame named "<quillane>", and a warning shown at one of those tells the user nothing.
inline void warn(PyObject *category, py::handle message) {
    int level = 1;
    PyFrameObject *frame = PyEval_GetFrame(); // borrowed
    py::object keep;
    while (frame != nullptr) {
        py::object code = py::reinterpret_steal<py::object>(
            reinterpret_cast<PyObject *>(PyFrame_GetCode(frame)));
        if (py::str(code.attr("co_filename")).cast<std::string>() != "<quillane>") {
            break;
        }
        ++level;
        keep = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetBack(frame)));
        frame = reinterpret_cast<PyFrameObject *>(keep.ptr());
    }
    imports().std.warn()(message, py::handle(category), py::arg("stacklevel") = level);
}

/// str(o) as UTF-8 (lone surrogates kept, see utf8_of): for messages and names built in C++.
inline std::string text(py::handle o) {
    py::object s = py::str(o);
    py::object keep;
    return std::string(utf8_of(s.ptr(), keep));
}

/// The str of UTF-8 bytes made by text or utf8_of.
inline py::str decode_text(std::string_view t) {
    PyObject *s = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "surrogatepass");
    if (s == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(s);
}

/// The __name__ of o's class.
inline std::string type_name(py::handle o) {
    return text(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr()))).attr("__name__"));
}

/// One entry of a text table compiled into a module: UTF-8 key and value.
struct TextPair {
    const char *key;
    const char *value;
};

/// A dict of the table's entries, in table order.
template <size_t N> py::dict text_dict(const TextPair (&entries)[N]) {
    py::dict out;
    for (const TextPair &e : entries) {
        out[py::str(e.key)] = py::str(e.value);
    }
    return out;
}

/// bool(o), with a failing __bool__ raised.
inline bool truthy(py::handle o) {
    const int r = PyObject_IsTrue(o.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r != 0;
}

/// Runs body(value) as `with cm as value:` does: __exit__ sees a Python exception raised by the
/// body (and may swallow it), or three Nones when the body ends normally.
template <class F> void with_context(py::handle cm, F &&body) {
    py::handle tp(reinterpret_cast<PyObject *>(Py_TYPE(cm.ptr())));
    py::object exit = tp.attr("__exit__"); // looked up before __enter__, as the statement does
    py::object value = tp.attr("__enter__")(cm);
    try {
        body(value);
    } catch (py::error_already_set &e) {
        // An error raised from C++ has no traceback yet: __exit__ gets None, as from Python.
        py::handle trace = e.trace() ? py::handle(e.trace()) : py::handle(Py_None);
        py::object swallowed = exit(cm, e.type(), e.value(), trace);
        if (truthy(swallowed)) {
            return;
        }
        throw;
    }
    exit(cm, py::none(), py::none(), py::none());
}

/// Owns the new reference a C API call returned, or raises its error.
inline py::object steal(PyObject *r) {
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

/// A binary number-protocol operation, e.g. binary(PyNumber_Add, a, b).
inline py::object binary(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
    return steal(op(a.ptr(), b.ptr()));
}

/// a <op> b as a bool, op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
inline bool compare(py::handle a, py::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

/// isinstance(o, cls).
inline bool is_instance(py::handle o, py::handle cls) {
    const int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

/// value in container.
inline bool contains(py::handle container, py::handle value) {
    const int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

/// A module's own namespace, kept by its init function (borrowed: the module outlives its
/// functions), so that functions find the module's names at call time as module code does.
class ModuleRef {
  public:
    void bind(py::handle module) { module_ = module.ptr(); }
    py::object operator()(const char *name) const { return py::handle(module_).attr(name); }

  private:
    PyObject *module_ = nullptr;
};

/// A new reference to o (for bodies that return `self`).
inline py::object self_ref(py::handle o) { return py::reinterpret_borrow<py::object>(o); }

/// A new list of the items; py::list(x) would hand back x itself when it is a list.
inline py::list new_list(py::handle items) {
    PyObject *l = PySequence_List(items.ptr());
    if (l == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(l);
}

/// o[key], with the lookup error raised.
inline py::object get_item(py::handle o, py::handle key) {
    PyObject *r = PyObject_GetItem(o.ptr(), key.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

/// len(o).
inline py::ssize_t length(py::handle o) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) {
        throw py::error_already_set();
    }
    return n;
}

/// frame[name] = values, as Python code makes it. pandas tells a chained assignment by the
/// references to the frame, and Python code holds one more (on its evaluation stack) than a
/// call from C does; the extra reference keeps an ordinary assignment from looking chained.
inline void set_column(py::handle frame, py::handle name, py::handle values) {
    py::object held = py::reinterpret_borrow<py::object>(frame);
    if (PyObject_SetItem(held.ptr(), name.ptr(), values.ptr()) < 0) {
        throw py::error_already_set();
    }
}

} // namespace qn

// Every module uses these; a module's file then starts with its own code.
namespace py = pybind11;
using namespace qn::literals;       // "num_rows"_p = default
using namespace pybind11::literals; // "format"_a = fmt
using namespace qn::names;          // k_fit(), k_dunder_init(), ...

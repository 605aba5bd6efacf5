// quillane/wrapper.hpp: what a class that wraps a single-table synthesizer forwards to it
// (training, values, losses, its text form) and the progress report both such classes make.
#pragma once

#include "quillane.hpp"

#include <optional>
#include <string>

namespace qn::wrapper {

inline const Name &k_synthesizer() {
    static const Name n("synthesizer");
    return n;
}
inline const Name &k_global_step() {
    static const Name n("_global_step");
    return n;
}

/// Stores the synthesizer and shares its step counter: wrapper and synthesizer report one step.
inline void adopt(py::handle self, py::handle synthesizer) {
    setattr(self, k_synthesizer(), synthesizer);
    setattr(self, k_global_step(), getattr(synthesizer, k_global_step()));
}

/// The value of an optional parameter, None when it was not given.
template <class T> py::object or_none(const std::optional<T> &v) {
    return v ? py::object(*v) : py::object(py::none());
}

/// A parameter converted to a real number on entry; the kit's TypeError when it does not convert.
inline double real(py::handle v, const char *argname) {
    const double out = PyFloat_AsDouble(v.ptr());
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_TypeError, std::string("Argument '") + argname +
                                   "' has incorrect type (expected float, got " + type_name(v) +
                                   ")");
    }
    return out;
}

inline py::object synthesizer_of(py::handle self) { return getattr(self, k_synthesizer()); }

/// "<cls>(synthesizer=" + str(synthesizer) + ")".
inline py::str text_form(const char *cls, py::handle self) {
    return py::str(std::string(cls) + "(synthesizer=" + text(synthesizer_of(self)) + ")");
}

/// The synthesizer's learn, every argument by keyword (their types are checked by the caller's
/// signature, except verbose, which the synthesizer checks).
inline void learn(py::handle self, py::handle df_train, py::handle num_iterations,
                  py::handle callbacks, py::handle verbose) {
    synthesizer_of(self).attr("learn")("df_train"_a = df_train,
                                       "num_iterations"_a = num_iterations,
                                       "callbacks"_a = callbacks, "verbose"_a = verbose);
}

/// The synthesizer's _get_values(), which must be a list or None.
inline py::object values(py::handle self) {
    py::object out = synthesizer_of(self).attr("_get_values")();
    if (!out.is_none() && !PyList_CheckExact(out.ptr())) {
        raise(PyExc_TypeError, "Expected list, got " + type_name(out));
    }
    return out;
}

inline py::object losses(py::handle self, py::handle data) {
    return synthesizer_of(self).attr("_get_losses")(data);
}

/// Calls the progress callback, when there is one, with an integer percentage.
inline void report(py::handle callback, long long percent) {
    if (!callback.is_none()) {
        callback(py::int_(percent));
    }
}

} // namespace qn::wrapper

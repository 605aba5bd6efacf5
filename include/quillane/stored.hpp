// quillane/stored.hpp: what the engines' rebuild from a model file shares: the loader's own
// refusal, and a construction bounded by what the stored weights hold, whose weights must then
// match the stored ones in number and shape.
#pragma once

#include "quillane.hpp"

#include "brief.hpp"
#include "keras.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace qn::stored {

inline PyObject *g_deserialize_error = nullptr; // quillane.common.gostrand.BinaryDeserializeException

/// BinaryDeserializeException(ValueError(message)), as the export file reports a damaged body.
[[noreturn]] inline void refuse(const std::string &message) {
    py::handle cls = import_attr(&g_deserialize_error, "quillane.common.gostrand",
                                 "BinaryDeserializeException");
    py::object error = py::handle(PyExc_ValueError)(py::str(message));
    py::object exc = cls(error);
    exc.attr("__cause__") = error;
    raise_instance(exc);
}

/// A stored value as a message quotes it.
inline std::string shown(py::handle o) { return brief(text(py::repr(o)), 77); }

/// An exact int above zero that fits in 64 bits.
inline bool is_size(py::handle v) {
    if (!PyLong_CheckExact(v.ptr())) {
        return false;
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return overflow == 0 && n > 0;
}

/// What the stored weights allow the construction to allocate: their arrays fix every size.
struct Budget {
    py::ssize_t arrays = 0; // weights of rank 1 or more
    long long elements = 0; // elements of all weights, with room for the scalar metrics
    std::string exceeded;   // why construction was stopped: the layers may rewrap the error
};

/// Elements a few hundred scalars and counters need beyond the stored arrays.
constexpr long long k_scalar_room = 1 << 16;

inline std::string too_many_arrays(py::ssize_t stored_arrays) {
    return "The stored engine's configuration builds more weights than the " +
           std::to_string(stored_arrays) + " arrays the file stores.";
}

inline std::string too_many_elements(long long stored_elements) {
    return "The stored engine's configuration builds weights of more elements than the " +
           std::to_string(stored_elements) + " the file stores.";
}

/// The budget of a stored weight list: a list of numeric arrays (or the NumPy scalar a step
/// counter is stored as), refused otherwise.
inline Budget budget_of(py::handle weights) {
    if (!PyList_CheckExact(weights.ptr())) {
        refuse("The stored engine's weights are " + type_name(weights) +
               ", not a list of arrays.");
    }
    py::handle ndarray = imports().numpy.ndarray();
    py::object scalar = imports().numpy.module().attr("generic");
    Budget b;
    b.elements = k_scalar_room;
    for (py::handle w : py::reinterpret_borrow<py::list>(weights)) {
        const bool array = reinterpret_cast<PyObject *>(Py_TYPE(w.ptr())) == ndarray.ptr() ||
                           is_instance(w, scalar);
        const std::string kind = array ? text(w.attr("dtype").attr("kind")) : "";
        if (kind.size() != 1 || std::string("biuf").find(kind) == std::string::npos) {
            refuse("The stored engine's weights hold " + type_name(w) +
                   " where a numeric array belongs.");
        }
        b.arrays += py::cast<py::ssize_t>(w.attr("ndim")) > 0 ? 1 : 0;
        b.elements += py::cast<long long>(w.attr("size"));
    }
    return b;
}

/// A number as the stored form holds one: an int or a float, not a bool.
inline bool is_real_number(py::handle v) {
    return (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) && !PyBool_Check(v.ptr());
}

/// A number the engine's float32 arithmetic holds: finite and within float32's range.
inline bool within_float32(double x) {
    return std::fabs(x) <= static_cast<double>(std::numeric_limits<float>::max());
}

/// A stored numeric array that the engine computes with in float32: a missing or infinite
/// value, or one beyond float32's range (which becomes infinite there), would turn every
/// generated value into a missing one. `what` names the array in the message.
inline void check_float32_values(py::handle a, const std::string &what) {
    if (text(a.attr("dtype").attr("kind")) != "f") {
        return;
    }
    py::handle np = imports().numpy.module();
    if (!truthy(np.attr("isfinite")(a).attr("all")())) {
        refuse(what + " holds values that are not finite numbers.");
    }
    py::object largest = py::float_(static_cast<double>(std::numeric_limits<float>::max()));
    if (!truthy(np.attr("less_equal")(np.attr("abs")(a), largest).attr("all")())) {
        refuse(what + " holds values beyond float32's range, which the engine computes in.");
    }
}

/// Every stored weight within what the engine's float32 variables hold. The weights are first
/// checked to be a list of numeric arrays.
inline void check_finite(py::handle weights) {
    budget_of(weights);
    py::ssize_t i = 0;
    for (py::handle w : weights) {
        check_float32_values(w, "The stored engine's weight " + std::to_string(i));
        ++i;
    }
}

/// A variable creator that refuses a variable beyond the budget before its value is made.
inline py::object budget_creator(Budget &budget, py::ssize_t stored_arrays,
                                 long long stored_elements) {
    return py::cpp_function([&budget, stored_arrays, stored_elements](py::object next,
                                                                       py::kwargs kwargs) {
        py::object shape = kwargs.contains("shape") ? py::object(kwargs["shape"]) : py::none();
        long long elements = 1;
        py::ssize_t rank = 0;
        if (!shape.is_none()) {
            py::object dims = tf().attr("TensorShape")(shape).attr("as_list")();
            for (py::handle d : dims) {
                const long long n = d.is_none() ? 0 : py::cast<long long>(d);
                elements = n == 0 || elements <= (1LL << 62) / n ? elements * n : (1LL << 62);
                ++rank;
            }
        }
        if (rank > 0 && --budget.arrays < 0) {
            budget.exceeded = too_many_arrays(stored_arrays);
        }
        budget.elements -= elements;
        if (budget.exceeded.empty() && budget.elements < 0) {
            budget.exceeded = too_many_elements(stored_elements);
        }
        if (!budget.exceeded.empty()) {
            refuse(budget.exceeded);
        }
        return steal(PyObject_Call(next.ptr(), py::tuple().ptr(), kwargs.ptr()));
    });
}

/// The engine `make` constructs, each of its variables created within what `weights` hold;
/// its weights then match the stored ones in number and shape, so `set_weights` cannot fail
/// nor take a value of another meaning.
template <class Make> py::object built_within(py::handle weights, Make make) {
    Budget budget = budget_of(weights);
    const py::ssize_t stored_arrays = budget.arrays;
    const long long stored_elements = budget.elements - k_scalar_room;
    py::object engine;
    py::object scope =
        tf().attr("variable_creator_scope")(budget_creator(budget, stored_arrays, stored_elements));
    try {
        with_context(scope, [&](py::handle) { engine = make(); });
    } catch (py::error_already_set &) {
        if (budget.exceeded.empty()) {
            throw;
        }
        refuse(budget.exceeded);
    }
    py::list built(engine.attr("weights"));
    py::list stored = py::reinterpret_borrow<py::list>(weights);
    if (built.size() != stored.size()) {
        refuse("The stored engine holds " + std::to_string(stored.size()) +
               " weights, but its configuration builds " + std::to_string(built.size()) + ".");
    }
    for (size_t i = 0; i < built.size(); ++i) {
        py::object want = py::tuple(built[i].attr("shape").attr("as_list")());
        py::object got = stored[i].attr("shape");
        if (!compare(want, got, Py_EQ)) {
            refuse("The stored engine's weight " + std::to_string(i) + " has the shape " +
                   shown(got) + ", but its configuration builds " + shown(want) + ".");
        }
    }
    return engine;
}

} // namespace qn::stored

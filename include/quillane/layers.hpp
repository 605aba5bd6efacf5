// quillane/layers.hpp: what the network layer modules share: calling sub-layers, editing
// configurations and gathering regularisation lists.
#pragma once

#include "keras.hpp"

#include <optional>

namespace qn {

/// Keeps a module-level lookup for the life of the process (a leaked slot, never a static
/// py::object, which would be destroyed after the interpreter).
inline PyObject *leak(py::object o) { return o.release().ptr(); }

/// layer(x): a sub-layer called with its one positional argument (through the framework's
/// __call__, which handles scopes, training flags and masks).
inline py::object call_layer(py::handle layer, py::handle x) {
    PyObject *r = PyObject_CallOneArg(layer.ptr(), x.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

/// layer(x, **kwargs) with a copy of kwargs, which the callee may keep or change.
inline py::object call_layer(py::handle layer, py::handle x, py::handle kwargs) {
    py::object args = py::make_tuple(x);
    PyObject *kw = PyDict_Copy(kwargs.ptr());
    if (kw == nullptr) {
        throw py::error_already_set();
    }
    PyObject *r = PyObject_Call(layer.ptr(), args.ptr(), kw);
    Py_DECREF(kw);
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

/// Marks cls.<method> (and every function it wraps) as one AutoGraph runs as it is. The body is
/// C++ that calls TensorFlow ops and never branches on a tensor's value, so there is nothing to
/// convert; unmarked, AutoGraph looks for Python source inside every traced call and warns.
inline void skip_autograph(py::handle cls, const char *method) {
    static const Name marker("autograph_info__"), wrapped("__wrapped__");
    py::object fn = getattr(cls, Name(method));
    py::object mark = py::reinterpret_steal<py::object>(PyFrozenSet_New(nullptr));
    if (!mark) {
        throw py::error_already_set();
    }
    while (true) {
        setattr(fn, marker, mark);
        if (!py::hasattr(fn, wrapped)) {
            return;
        }
        fn = getattr(fn, wrapped);
    }
}

/// Stores a plain value (a list of sizes) as given, past the framework's __setattr__, which would
/// wrap a list in a tracking proxy: a configuration then hands back the caller's own object.
inline void store_untracked(py::handle self, const Name &name, py::handle value) {
    if (PyObject_GenericSetAttr(self.ptr(), name.s, value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

/// `del d[key]`: a missing key raises KeyError.
inline void del_key(py::handle d, const char *key) {
    py::str k(key);
    if (PyObject_DelItem(d.ptr(), k.ptr()) < 0) {
        throw py::error_already_set();
    }
}

/// Appends every element of `items` to `out`, in order.
inline void extend(py::list &out, py::handle items) {
    for (py::handle item : py::iter(items)) {
        out.append(item);
    }
}

/// The weight-regularisation lists of the given sublayers, concatenated in order: the
/// containers gather them on each read instead of keeping their own.
inline py::list sublayer_regularization_losses(py::handle layers) {
    static const Name losses("regularization_losses");
    py::list out;
    for (py::handle layer : layers) {
        extend(out, getattr(layer, losses));
    }
    return out;
}

/// The static rank of a tensor (`x.shape.rank`, or the length of a NumPy shape); nullopt when
/// the shape leaves it open.
inline std::optional<long> static_rank(py::handle x) {
    static const Name shape("shape"), rank("rank");
    py::object s = getattr(x, shape);
    if (PyTuple_Check(s.ptr())) {
        return static_cast<long>(PyTuple_GET_SIZE(s.ptr()));
    }
    py::object r = getattr(s, rank);
    if (r.is_none()) {
        return std::nullopt;
    }
    return r.cast<long>();
}

/// a == b by Python equality, for names compared with the tables of the layers.
inline bool equals(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

/// Raises NotImplementedError without a message, as the name tables of the layers do.
[[noreturn]] inline void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// ------------------------------------------------------------------ dictionary form
// The value layers and the network layers store themselves the same way: {"class_name",
// "config", "weights"}, rebuilt through a registry of subclasses keyed by simple class name.

/// The simple name of obj's class (no module path).
inline py::object class_name_of(py::handle obj) {
    py::handle tp(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
    return getattr(tp, names::k_dunder_name());
}

/// {"class_name", "config", "weights"} of a layer, inserted in that order.
inline py::dict layer_dict(py::handle self) {
    py::dict d;
    d["class_name"] = class_name_of(self);
    d["config"] = getattr(self, names::k_get_config())();
    d["weights"] = getattr(self, names::k_get_weights())();
    return d;
}

/// Sets d["weights"] on a rebuilt layer only when there are any: an empty list keeps the
/// constructor's initial values and never reaches set_weights.
inline void set_stored_weights(py::handle layer, py::handle d) {
    static const Name set_weights("set_weights");
    py::object weights = get_item(d, py::str("weights"));
    if (length(weights) > 0) {
        getattr(layer, set_weights)(weights);
    }
}

/// Every subclass of root loaded now, by simple class name (root itself not among them).
inline py::dict subclass_registry(py::handle root) {
    py::set classes = imports().kit.get_all_subclasses()(root);
    py::dict registry;
    for (py::handle c : classes) {
        registry[getattr(c, names::k_dunder_name())] = c;
    }
    return registry;
}

} // namespace qn

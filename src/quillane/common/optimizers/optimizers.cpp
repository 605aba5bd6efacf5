// quillane.common.optimizers.optimizers: the optimizer classes by configuration name, ordinary and
// differentially private.
#include <quillane/keras.hpp>

#include <string>

namespace {
// Resolves an optimizer name from a configuration to its class, using one table for plain Keras
// optimizers and one for TensorFlow Privacy's. Loading the module fills both tables, attaches them
// to the Optimizers class and keeps a pointer to that class. The two static methods go through
// lookup, which reads its table from the class at each call, so a replaced table is seen at once.
QN_NAME(k_tfpr, "tfpr")
QN_NAME(k_optimizers_std, "optimizers_std")
QN_NAME(k_optimizers_privacy, "optimizers_privacy")

PyObject *g_module = nullptr;     // this module: tfpr is read as its global at every lookup
// Null until the last statement of the module's initialisation; the reference taken there is not
// released here, so the class stays alive for lookup.
PyObject *g_optimizers = nullptr; // Optimizers

// The optimizer class under name, or the ValueError that lists the table's names in order.
py::object lookup(const char *table_name, const qn::Name &table_attr, py::handle name) {
    py::object table = qn::getattr(py::handle(g_optimizers), table_attr);
    // The result is a borrowed reference, and null means either a missing key or an error, which
    // the PyErr_Occurred check tells apart.
    PyObject *found = PyDict_GetItemWithError(table.ptr(), name.ptr());
    if (found != nullptr) {
        return py::reinterpret_borrow<py::object>(found);
    }
    if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    std::string names;
    // Dicts iterate in insertion order, so asking for "sgd" yields: 'optimizer' must be one of:
    // adam, adadelta. Not 'sgd'.
    for (auto kv : py::reinterpret_borrow<py::dict>(table)) {
        if (!names.empty()) {
            names += ", ";
        }
        names += qn::text(kv.first);
    }
    qn::raise(PyExc_ValueError, "'" + std::string(table_name) + "' must be one of: " + names +
                                    ". Not '" + qn::text(name) + "'");
}

} // namespace

PYBIND11_MODULE(optimizers, m) {
    g_module = m.inc_ref().ptr();
    py::object keras_optimizers = qn::keras().attr("optimizers");
    m.attr("tf") = qn::tf();

    // TensorFlow Privacy is optional: only its absence is tolerated, any other failure of its
    // import stops loading this module.
    py::object tfpr = py::none();
    try {
        tfpr = py::module_::import("tensorflow_privacy");
    } catch (py::error_already_set &e) {
        // Subclasses match too, so a ModuleNotFoundError leaves tfpr as None.
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
    }
    m.attr("tfpr") = tfpr;

    py::dict optimizers_std;
    optimizers_std["adam"] = keras_optimizers.attr("Adam");
    optimizers_std["adadelta"] = keras_optimizers.attr("Adadelta");
    py::dict optimizers_privacy;
    // Without the package this table stays empty but is still attached to the class.
    if (!tfpr.is_none()) {
        optimizers_privacy["adam"] = tfpr.attr("DPKerasAdamOptimizer");
        optimizers_privacy["adagrad"] = tfpr.attr("DPKerasAdagradOptimizer");
        optimizers_privacy["sgd"] = tfpr.attr("DPKerasSGDOptimizer");
    }

    py::object optimizers =
        qn::ClassBuilder(m, "Optimizers")
            .doc("The optimizer classes of the configurations' optimizer names.")
            .attr("optimizers_std", optimizers_std)
            .attr("optimizers_privacy", optimizers_privacy)
            .def_staticmethod(
                "optimizer", {"name: str"},
                [](qn::Exact<py::str> name) {
                    return lookup("optimizer", k_optimizers_std(), name);
                },
                qn::doc("The optimizer class named name (adam, adadelta)."))
            .def_staticmethod(
                "optimizer_privacy", {"name: str"},
                [](qn::Exact<py::str> name) {
                    // Checked before the lookup, so the user gets the install hint and not an
                    // error with an empty list of names.
                    if (qn::getattr(py::handle(g_module), k_tfpr()).is_none()) {
                        qn::raise(PyExc_ValueError,
                                  "tensorflow_privacy is not installed. Please install quillane "
                                  "with 'pip install quillane[dp]' to get access to differential "
                                  "privacy features.");
                    }
                    return lookup("optimizer_privacy", k_optimizers_privacy(), name);
                },
                qn::doc("The differentially private optimizer class named name (adam, adagrad, "
                        "sgd); needs TensorFlow Privacy."))
            .finish();
    g_optimizers = optimizers.inc_ref().ptr();
}

// quillane.common.transformations.transformation: Transformation, the Keras layer base of every
// network layer, its dictionary form and the registry of layer classes.
#include <quillane/layers.hpp>

#include <string>

namespace {
// Defines the Keras layer class from which the network layers derive, and the ways to turn such a
// layer into a dictionary and back. The configuration from `get_config` must match the
// constructor's parameters, because rebuilding passes it to `from_config`. There are two routes
// back: `from_dict` is called on the exact class that the dictionary names, while
// `build_from_registry` looks the class up among the loaded subclasses. Both create the layer
// first and set its stored weights afterwards; `from_config_and_class` stops before the weights.
// The static methods reach the class through a global pointer that module init fills last.
QN_NAME(k_reg_losses, "_regularization_losses")
QN_NAME(k_from_config, "from_config")
QN_NAME(k_from_config_and_class, "from_config_and_class")

PyObject *g_transformation = nullptr;    // Transformation, the root of the registry
} // namespace

PYBIND11_MODULE(transformation, m) {
    py::handle tf = qn::tf();
    py::handle layer_base = qn::keras_layer();
    py::object float32 = tf.attr("float32"); // the default dtype, taken once
    m.attr("tf") = tf;
    m.attr("get_all_subclasses") = qn::imports().kit.get_all_subclasses();

    // The bound is given as a string because the class does not exist yet at this point.
    py::object TransformationType = py::module_::import("typing").attr("TypeVar")(
        "TransformationType", "bound"_a = "Transformation");
    m.attr("TransformationType") = TransformationType;

    py::object transformation =
        qn::ClassBuilder(m, "Transformation", py::make_tuple(layer_base))
            .doc("Base class of the kit's network layers: a Keras layer with input and output\n"
                 "sizes, a list of variables for weight regularisation and a dictionary form.\n\n"
                 "Parameters\n----------\n"
                 "name : str\n    The layer name.\n"
                 "input_size : int\n    Width of the last axis of the input.\n"
                 "output_size : int\n    Width of the last axis of the output.\n"
                 "dtype : tf.DType, default tf.float32\n    The layer's data type.\n")
            .def("__init__", {"self", "name", "input_size", "output_size", "dtype"_p = float32},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                    py::object input_size, py::object output_size, py::object dtype) {
                     // Keras is given only the name and dtype; the sizes are this class's own
                     // attributes. The call comes first because the assignments below go through
                     // Keras's attribute tracking, which needs an initialised layer.
                     qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name,
                                                                        "dtype"_a = dtype);
                     qn::setattr(self, k_input_size(), input_size);
                     qn::setattr(self, k_output_size(), output_size);
                     // Each instance gets its own empty list, which `add_regularization_weights`
                     // fills; subclasses made of sublayers override the property that returns it.
                     qn::setattr(self, k_reg_losses(), py::list());
                 })
            .def(
                "compute_output_shape", {"self", "input_shape"},
                [](py::handle self, py::handle) {
                    py::list shape;
                    shape.append(py::none());
                    shape.append(qn::getattr(self, k_output_size()));
                    return shape;
                },
                qn::doc("The static output shape: [None, output_size], whatever the input."))
            .def_property(
                "regularization_losses",
                [](py::handle self) { return qn::getattr(self, k_reg_losses()); }, nullptr,
                "The variables registered for weight regularisation (the layer's own list).")
            .def(
                "add_regularization_weights", {"self", "variable"},
                [](py::handle self, py::object variable) {
                    // Append through the attribute, not PyList_Append: Keras keeps the list in a
                    // tracking wrapper whose items live outside the list base.
                    py::object append = qn::getattr(qn::getattr(self, k_reg_losses()), k_append());
                    // Only a list or a subclass of list is taken apart. A tuple would be appended
                    // as a single item.
                    if (PyList_Check(variable.ptr())) {
                        for (py::handle v : qn::new_list(variable)) {
                            append(v);
                        }
                    } else {
                        append(variable);
                    }
                    // Returning the argument lets a caller register a variable in the same
                    // expression that creates it.
                    return variable;
                },
                qn::doc("Register a variable, or each variable of a list, for weight "
                        "regularisation; return the argument unchanged."))
            .def(
                "get_config", {"self"},
                [](qn::Defining cls, py::handle self) {
                    py::object base = qn::getattr(qn::super(cls, self), k_get_config())();
                    // The keys below are added to and removed from a copy, so the dictionary that
                    // the parent returned stays as it was. `PyDict_Copy` gives a new reference,
                    // adopted here, or null with an error set, hence the test that follows.
                    py::dict config = py::reinterpret_steal<py::dict>(PyDict_Copy(base.ptr()));
                    if (!config) {
                        throw py::error_already_set();
                    }
                    // The keys equal the constructor's parameter names, as `from_config` hands
                    // them back as keyword arguments. A subclass extends this dictionary and
                    // removes what its own constructor does not take.
                    config["input_size"] = qn::getattr(self, k_input_size());
                    config["output_size"] = qn::getattr(self, k_output_size());
                    // The constructor takes no `trainable` argument. The key must be present in
                    // the parent's configuration, since deleting a missing one raises KeyError.
                    if (PyObject_DelItem(config.ptr(), py::str("trainable").ptr()) < 0) {
                        throw py::error_already_set();
                    }
                    return config;
                },
                qn::doc("The Keras layer configuration with the sizes added and without "
                        "\"trainable\"."))
            .def(
                "to_dict", {"self"},
                qn::layer_dict,
                qn::doc("The layer dictionary: class name, configuration and weight arrays."))
            .def_classmethod(
                "from_dict", {"cls", "d"},
                [](py::handle cls, qn::Exact<py::dict> d) {
                    // The dictionary's class name must equal the `__name__` of the class the
                    // method was called on. A dictionary for a subclass is refused as well: one
                    // for "DenseTransformation" given to `Transformation.from_dict` raises the
                    // ValueError below, while `build_from_registry` picks the class from the
                    // dictionary.
                    py::object class_name = qn::get_item(d, py::str("class_name"));
                    py::object own_name = qn::getattr(cls, k_dunder_name());
                    const int same =
                        PyObject_RichCompareBool(own_name.ptr(), class_name.ptr(), Py_EQ);
                    // A negative result means that the comparison itself raised; it has to be told
                    // apart from 0, which means that the names differ.
                    if (same < 0) {
                        throw py::error_already_set();
                    }
                    if (same == 0) {
                        qn::raise(PyExc_ValueError,
                                  "Dictionary for class " + qn::text(class_name) +
                                      " was given when trying to create " + qn::text(own_name) +
                                      ".");
                    }
                    // The order matters: the configuration creates the layer, and only then is
                    // there an object to receive the stored weights.
                    py::object layer =
                        qn::getattr(cls, k_from_config())(qn::get_item(d, py::str("config")));
                    qn::set_stored_weights(layer, d);
                    return layer;
                },
                qn::doc("Rebuild a layer of this class from its layer dictionary."))
            .def_staticmethod(
                "get_registry", {},
                []() { return qn::subclass_registry(py::handle(g_transformation)); },
                qn::doc("Every loaded subclass of Transformation by its simple class name."))
            .def_staticmethod(
                "from_config_and_class", {"d"},
                [](qn::Exact<py::dict> d) {
                    // The registry is asked for again at each call and not kept here, so that
                    // classes loaded since the last call can be found. The lookup goes through the
                    // Python attribute on the root class.
                    py::object registry =
                        qn::getattr(py::handle(g_transformation), k_get_registry())();
                    py::object class_name = qn::get_item(d, py::str("class_name"));
                    // The name must belong to a loaded class: the module that defines a layer has
                    // to be imported before its dictionary can be used.
                    py::object cls = qn::get_item(registry, class_name);
                    // `from_config` is looked up on the class that was found, so a subclass with
                    // its own version of it is respected.
                    return qn::getattr(cls, k_from_config())(qn::get_item(d, py::str("config")));
                },
                qn::doc("A new layer of the registered class named by \"class_name\", built from "
                        "\"config\" with fresh weights."))
            .def_staticmethod(
                "build_from_registry", {"d"},
                [](qn::Exact<py::dict> d) {
                    // Shares the class lookup and construction with `from_config_and_class` and
                    // adds the weights from the same dictionary.
                    py::object layer =
                        qn::getattr(py::handle(g_transformation), k_from_config_and_class())(d);
                    qn::set_stored_weights(layer, d);
                    return layer;
                },
                qn::doc("A new layer of the registered class named by \"class_name\", with the "
                        "stored weights set."))
            .finish();
    // The class object exists only after `finish`. The static methods above read this pointer when
    // they are called, not when they are defined, so setting it here is early enough. The added
    // reference keeps the class alive for the global.
    g_transformation = transformation.inc_ref().ptr();
}

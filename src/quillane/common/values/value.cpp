// quillane.common.values.value: Value, the network layer of one column between a frame's tensors
// and an engine, with its dictionary form rebuilt by class name.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>
#include <quillane/values.hpp>

#include <string>

namespace {
// Defines the base layer for one column, with neutral answers (no width, no outputs, zero loss)
// that a subclass overrides, and the ways to save and rebuild such layers. Calling a layer leads
// to unify_inputs, which has no base version, so a usable subclass must supply it. Saving goes
// through get_config and to_dict. Rebuilding runs the other way: a class is chosen, from_config
// constructs it, and stored weights are set last. The lookup by class name starts from g_value,
// which is filled at the end of the module's initialisation.
QN_NAME(k_name_attr, "_name")
QN_NAME(k_built, "built")
QN_NAME(k_dtype_attr, "_dtype")
QN_NAME(k_reg_losses, "_regularization_losses")
QN_NAME(k_unify_inputs, "unify_inputs")
QN_NAME(k_from_config, "from_config")
QN_NAME(k_from_config_and_class, "from_config_and_class")
QN_NAME(k_replace, "replace")

PyObject *g_value = nullptr; // Value: the root every lookup by class name starts from
} // namespace

PYBIND11_MODULE(value, m) {
    py::handle tf = qn::tf();
    py::handle scoped = qn::imports().kit.tensorflow_name_scoped();
    m.attr("tf") = tf;
    m.attr("tensorflow_name_scoped") = scoped;
    m.attr("get_all_subclasses") = qn::imports().kit.get_all_subclasses();

    py::object Value =
        qn::ClassBuilder(m, "Value", py::make_tuple(qn::imports().tensorflow.Layer()))
            .doc("The network layer of one column of a data frame.\n\n"
                 "It says how wide a slice of the engine's input it adds (learned_input_size) "
                 "and of the\nengine's output it reads (learned_output_size), turns its input "
                 "tensors into its input\nslice (unify_inputs, also what calling the layer "
                 "does) and its output slice into the\ncolumn's output tensors and loss. The "
                 "base adds and reads nothing.\n\n"
                 "Parameters\n----------\n"
                 "name : str\n    The column name.\n")
            .def("__init__", {"self", "name: str"},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::str> name) {
                     // The layer's own name must be a valid scope in every position, so the
                     // dots that scopes allow are replaced as well.
                     py::object safe = qn::imports().kit.make_tf_compatible()(name);
                     safe = qn::getattr(safe, k_replace())(".", "_");
                     // The class name in front keeps layers of different classes on the same
                     // column apart. If make_tf_compatible leaves the name "a.b" as it is, a plain
                     // Value ends up with the layer name "Value_a_b".
                     py::object prefix =
                         qn::binary(PyNumber_Add, qn::class_name_of(self), py::str("_"));
                     py::object layer_name = qn::binary(PyNumber_Add, prefix, safe);
                     qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = layer_name);
                     // Set after the base constructor, which stores the scope-safe name in the
                     // same attribute. From here on _name is the column name as given, and name,
                     // columns, input_tensors and get_config all rely on that.
                     qn::setattr(self, k_name_attr(), name);
                     qn::setattr(self, k_built(), py::bool_(false));
                     // input_tensors reads this type for its placeholder, so a subclass with other
                     // input data can change it here without overriding that method.
                     qn::setattr(self, k_dtype_attr(), qn::tf().attr("float32"));
                     qn::setattr(self, k_reg_losses(), py::list());
                 })
            .def("__str__", {"self", "-> str"},
                 [](py::handle self) {
                     std::string n = qn::text(qn::class_name_of(self));
                     // Cuts the last five characters, the length of "Value", without checking what
                     // they are: "CategoricalValue" gives "categorical_value". A class name of
                     // five characters or fewer leaves nothing, so the base class prints as
                     // "_value".
                     n = n.size() > 5 ? n.substr(0, n.size() - 5) : std::string();
                     return py::str(qn::getattr(py::str(n), k_lower())()) + py::str("_value");
                 })
            .def_property(
                "name", [](py::handle self) { return qn::getattr(self, k_name_attr()); }, nullptr,
                "The column name, as given to the constructor.")
            .def(
                "columns", {"self", "-> List[str]"},
                [](py::handle self) {
                    py::list out;
                    out.append(qn::getattr(self, k_name_attr()));
                    return out;
                },
                qn::doc("The external columns this value covers: [name]."))
            .def(
                "learned_input_size", {"self", "-> int"}, [](py::handle) { return py::int_(0); },
                qn::doc("Width added to the engine's input; 0 here."))
            .def(
                "learned_output_size", {"self", "-> int"}, [](py::handle) { return py::int_(0); },
                qn::doc("Width read from the engine's output; 0 here."))
            .def(
                "call", {"self", "inputs"},
                [](py::handle self, py::object inputs) {
                    // Looked up on the instance, so the subclass's unify_inputs runs. On the base
                    // class itself this ends in NotImplementedError.
                    return qn::getattr(self, k_unify_inputs())(inputs);
                },
                qn::doc("The value's slice of the engine input: unify_inputs(inputs)."))
            .def(
                "unify_inputs", {"self", "xs", "-> tf.Tensor"},
                [](py::handle, py::handle) -> py::object { qn::raise_not_implemented(); },
                qn::decorate(scoped),
                qn::doc("The value's input tensors as one tensor of learned_input_size() on the "
                        "last axis."))
            .def(
                "input_tensors", {"self", "-> Dict[str, tf.Tensor]"},
                [](py::handle self) {
                    py::object name = qn::getattr(self, k_name_attr());
                    py::dict out;
                    // The empty shape leaves out the batch axis, which Input adds itself, so the
                    // tensor holds one number per row. The key is the raw column name, while the
                    // placeholder's own name carries the prefix "Input_".
                    out[name] = qn::imports().tensorflow.Input()(
                        "shape"_a = py::tuple(), "dtype"_a = qn::getattr(self, k_dtype_attr()),
                        "name"_a = py::str("Input_") + py::str(name));
                    return out;
                },
                qn::doc("The input placeholder by column name: one scalar per row."))
            .def(
                "output_tensors", {"self", "y: tf.Tensor", qn::varkw("kwargs")},
                [](py::handle, py::handle, py::kwargs) { return py::tuple(); },
                qn::decorate(scoped),
                qn::doc("The column's output tensors from its slice y of the engine output; none "
                        "here."))
            .def(
                "loss", {"self", "y: tf.Tensor", "xs", qn::kw_only(), "per_entry"_p = false,
                         "-> tf.Tensor"},
                [](py::handle, py::handle, py::handle, py::handle) {
                    // A constant tensor and not a Python number, so that a caller can add it to
                    // the float32 losses of other columns without a special case. It stays a
                    // scalar even with per_entry.
                    return qn::tf_attr("constant")("value"_a = 0.0,
                                                   "dtype"_a = qn::tf().attr("float32"));
                },
                qn::doc("The column's reconstruction loss, a scalar (with per_entry, one value per input "
                        "entry); 0 here."))
            .def_property(
                "regularization_losses",
                [](py::handle self) { return qn::new_list(qn::getattr(self, k_reg_losses())); },
                nullptr, "A new list of the variables registered for regularisation.")
            .def(
                "add_regularization_weight", {"self", "variable"},
                [](py::handle self, py::object variable) {
                    // Appends to the stored list itself. The regularization_losses property hands
                    // out a copy, so appending to that copy would register nothing.
                    qn::getattr(qn::getattr(self, k_reg_losses()), k_append())(variable);
                    // Returned so that a variable can be created, registered and assigned in one
                    // expression.
                    return variable;
                },
                qn::doc("Register a variable for regularisation and return it."))
            .def(
                "get_config", {"self", "-> dict"},
                [](py::handle self) {
                    py::dict config;
                    // Uses the raw column name, from which the constructor derives the same layer
                    // name again. A subclass with further constructor arguments has to add them
                    // here, or from_config cannot restore them.
                    config["name"] = qn::getattr(self, k_name_attr());
                    return config;
                },
                qn::doc("The constructor arguments: {\"name\": the column name}."))
            .def_classmethod(
                "from_dict", {"cls", "d: dict", "-> Value"},
                [](py::handle cls, qn::Exact<py::dict> d) {
                    // Builds from the class it is called on and does not look at the class name in
                    // d; from_dict_and_class is the entry that does.
                    py::object value =
                        qn::getattr(cls, k_from_config())(qn::get_item(d, py::str("config")));
                    // Weights come second because they need an existing layer to go into.
                    qn::set_stored_weights(value, d);
                    return value;
                },
                qn::doc("A value of this class from its dictionary form, weights included."))
            .def_classmethod(
                "from_config_and_class", {"cls", "d: dict", "-> Value"},
                [](py::handle, qn::Exact<py::dict> d) {
                    // The search starts at Value whichever class the method is called on, so
                    // calling it on a subclass does not narrow the choice. The registry is
                    // requested anew on each call and not kept here.
                    py::dict registry = qn::subclass_registry(py::handle(g_value));
                    py::object class_name = qn::get_item(d, py::str("class_name"));
                    // Acts like a Python assert: with debug off the check is skipped and the
                    // lookup below runs directly.
                    if (qn::truthy(qn::imports().std.debug()) &&
                        !qn::contains(registry, class_name)) {
                        PyErr_SetNone(PyExc_AssertionError);
                        throw py::error_already_set();
                    }
                    py::object found = qn::get_item(registry, class_name);
                    return qn::getattr(found, k_from_config())(qn::get_item(d, py::str("config")));
                },
                qn::doc("A value of the subclass of Value named by d[\"class_name\"], built from "
                        "d[\"config\"] with fresh weights."))
            .def_classmethod(
                "from_dict_and_class", {"cls", "d: dict", "-> Value"},
                [](py::handle cls, qn::Exact<py::dict> d) {
                    // Goes through cls, so a subclass that replaces from_config_and_class also
                    // changes how this method constructs the value; the weights are still set
                    // here.
                    py::object value = qn::getattr(cls, k_from_config_and_class())(d);
                    qn::set_stored_weights(value, d);
                    return value;
                },
                qn::doc("A value of the subclass named by d[\"class_name\"], weights included."))
            .def(
                "to_dict", {"self", "-> dict"},
                qn::layer_dict,
                qn::doc("The dictionary form: class name, configuration and weights."))
            .finish();
    // The extra reference keeps the class alive for as long as the raw pointer is in use. Until
    // this line runs the pointer is null, so a lookup by class name must wait until the module has
    // been imported.
    g_value = Value.inc_ref().ptr();
}

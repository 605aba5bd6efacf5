// quillane.common.transformations.linear: LinearTransformation, the plain linear projection of the
// last axis that the residual block uses as its shortcut.
#include <quillane/keras.hpp>

namespace {
QN_NAME(k_tensordot, "tensordot")

} // namespace

PYBIND11_MODULE(linear, m) {
    py::handle tf = qn::tf();
    py::object transformation =
        py::module_::import("quillane.common.transformations.transformation")
            .attr("Transformation");
    // A py::handle owns no reference. The constructor lambda below captures a copy of it, so it
    // relies on the kit's imports keeping the function alive for as long as layers can be created.
    py::handle get_initializer = qn::imports().kit.get_initializer();
    m.attr("tf") = tf;
    m.attr("Transformation") = transformation;

    qn::ClassBuilder(m, "LinearTransformation", py::make_tuple(transformation))
        .doc("A linear map, without bias, of the last axis from input_size to output_size "
             "features.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The layer name.\n"
             "input_size : int\n    Width of the last axis of the input.\n"
             "output_size : int\n    Width of the last axis of the output.\n")
        .def("__init__", {"self", "name", "input_size", "output_size"},
             [get_initializer](qn::Defining cls, py::handle self, py::object name,
                               py::object input_size, py::object output_size) {
                 // This has to come first: the weight's shape below is read back from input_size
                 // and output_size on self, which this constructor does not set itself.
                 qn::getattr(qn::super(cls, self), k_dunder_init())(
                     "name"_a = name, "input_size"_a = input_size, "output_size"_a = output_size);
                 // Created here, not in build(): a layer rebuilt from its dictionary gets its
                 // stored weights right after the constructor returns.
                 py::object weight = qn::getattr(self, k_add_weight())(
                     "name"_a = "weight",
                     "shape"_a = py::make_tuple(qn::getattr(self, k_input_size()),
                                                qn::getattr(self, k_output_size())),
                     "dtype"_a = qn::tf().attr("float32"),
                     "initializer"_a = get_initializer("glorot-normal"), "trainable"_a = true);
                 // The weight has one row per input feature and one column per output feature, and
                 // call depends on that order, since it contracts the last axis of the inputs with
                 // the first axis of the weight. With sizes 64 and 16, inputs of shape (8, 20, 64)
                 // give (8, 20, 16).
                 qn::setattr(self, k_weight(), weight);
                 // The weight is handed over explicitly for regularisation, in addition to being
                 // stored on self, so a further weight added here would need the same call.
                 qn::getattr(self, k_add_regularization_weights())(weight);
             })
        .def(
            "call", {"self", "inputs", qn::varkw("kwargs")},
            [](py::handle self, py::object inputs, py::kwargs) {
                // Contracting the last axis serves inputs of any rank.
                return qn::tf().attr(k_tensordot())(inputs, qn::getattr(self, k_weight()),
                                                     "axes"_a = 1);
            },
            qn::source{}, qn::doc("Project the last axis of inputs to output_size features."))
        .def(
            "get_config", {"self"},
            [](qn::Defining cls, py::handle self) {
                // A result that is already a dict is kept as the same object; another mapping
                // would be converted to a new dict.
                py::dict config = qn::getattr(qn::super(cls, self), k_get_config())();
                // Deleting a key that is absent sets a KeyError and returns -1, so the base
                // configuration must contain "dtype". Both sizes stay in, because this constructor
                // takes input_size and output_size.
                if (PyDict_DelItemString(config.ptr(), "dtype") < 0) {
                    // Passes on the Python error that is already set, so the caller sees the
                    // original KeyError.
                    throw py::error_already_set();
                }
                return config;
            },
            qn::doc("The base configuration without \"dtype\", which the constructor does not "
                    "take."))
        .finish();
}

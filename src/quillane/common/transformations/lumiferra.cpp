// quillane.common.transformations.lumiferra: GaussianTransformation and GaussianEncoder, layers
// that give the mean and standard deviation of a diagonal Gaussian.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>

#include <string>

namespace {
QN_NAME(k_mean, "mean")
QN_NAME(k_stddev, "stddev")
QN_NAME(k_network, "network")
QN_NAME(k_gaussian, "gaussian")

PyObject *g_dense = nullptr;    // DenseTransformation
// Like its neighbours, set by the module's init and read later by a constructor lambda, which
// cannot use the init function's local variables once that has returned.
PyObject *g_mlp = nullptr;      // MlpTransformation
PyObject *g_gaussian = nullptr; // GaussianTransformation, the encoder's output pair

// Collects the regularisation variables of two sub-layers, named by attribute, into a new list,
// those of the first before those of the second. Both attributes must already be set, so this
// works once the constructor has finished.
py::list joined_losses(py::handle self, const qn::Name &first, const qn::Name &second) {
    py::list out;
    qn::extend(out, qn::getattr(qn::getattr(self, first), k_regularization_losses()));
    qn::extend(out, qn::getattr(qn::getattr(self, second), k_regularization_losses()));
    return out;
}
} // namespace

PYBIND11_MODULE(lumiferra, m) {
    // Imports a module by name and returns one class from it. The import runs the other module's
    // init if it has not been loaded yet, so the base class and the building blocks exist before
    // the classes below are defined.
    auto sibling = [](const char *module, const char *cls) {
        return py::module_::import(module).attr(cls);
    };
    py::object Transformation =
        sibling("quillane.common.transformations.transformation", "Transformation");
    py::object DenseTransformation =
        sibling("quillane.common.transformations.dense", "DenseTransformation");
    py::object MlpTransformation =
        sibling("quillane.common.transformations.mlp", "MlpTransformation");
    m.attr("tf") = qn::tf();
    m.attr("Transformation") = Transformation;
    m.attr("DenseTransformation") = DenseTransformation;
    m.attr("MlpTransformation") = MlpTransformation;
    // inc_ref gives the global a reference of its own. Without it the pointer would depend on the
    // module attributes still holding the class after the local object is gone.
    g_dense = DenseTransformation.inc_ref().ptr();
    g_mlp = MlpTransformation.inc_ref().ptr();

    py::object GaussianTransformation =
        qn::ClassBuilder(m, "GaussianTransformation", py::make_tuple(Transformation))
            .doc("Mean and standard deviation of a diagonal Gaussian from two dense heads.\n\n"
                 "The mean head is affine; the standard-deviation head applies the base-2 "
                 "softplus, "
                 "so its values are positive.\n\n"
                 "Parameters\n----------\n"
                 "input_size : int\n    Width of the input's last axis.\n"
                 "output_size : int\n    Number of Gaussian features.\n"
                 "name : str, default \"gaussian-transformation\"\n    The layer's name.\n")
            .def("__init__",
                 {"self", "input_size", "output_size", "name"_p = "gaussian-transformation"},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::int_> input_size,
                    qn::Exact<py::int_> output_size, qn::Exact<py::str> name) {
                     // The base constructor gets the sizes and the name before the heads are
                     // assigned to self.
                     qn::getattr(qn::super(cls, self),
                                 k_dunder_init())("name"_a = name, "input_size"_a = input_size,
                                                  "output_size"_a = output_size);
                     // Builds one head. Both map input_size to output_size without batch
                     // normalisation and differ in name and activation alone, so mean and standard
                     // deviation have the same shape.
                     auto head = [&](const char *head_name, const char *activation) {
                         return py::handle(g_dense)(
                             "name"_a = head_name, "input_size"_a = input_size,
                             "output_size"_a = output_size, "gullistor"_a = false,
                             "activation"_a = activation);
                     };
                     // Without an activation the mean can take either sign.
                     qn::setattr(self, k_mean(), head("mean", "none"));
                     // An affine head could give, say, -3, which is no standard deviation;
                     // softplus maps such a value to a small positive one.
                     qn::setattr(self, k_stddev(), head("stddev", "softplus"));
                 })
            .def("call", {"self", "inputs", qn::varkw("kwargs")},
                 [](py::handle self, py::object inputs, py::kwargs kwargs) {
                     // Both heads read the same inputs and keyword arguments, and neither sees the
                     // other's result. Inputs of shape (32, 10) with output_size 4 give two
                     // tensors of shape (32, 4).
                     py::object mean = qn::call_layer(qn::getattr(self, k_mean()), inputs, kwargs);
                     py::object stddev =
                         qn::call_layer(qn::getattr(self, k_stddev()), inputs, kwargs);
                     // The order, mean before standard deviation, is relied on by the encoder,
                     // which passes the two values on by position.
                     return py::make_tuple(mean, stddev);
                 })
            .def_property(
                "regularization_losses",
                [](py::handle self) { return joined_losses(self, k_mean(), k_stddev()); }, nullptr,
                "The mean head's variables for weight regularisation, then the "
                "standard-deviation head's.")
            .def("get_config", {"self"},
                 [](qn::Defining cls, py::handle self) {
                     py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                     // The constructor takes both sizes and the name, so dtype is the one entry to
                     // drop.
                     qn::del_key(config, "dtype");
                     return config;
                 })
            .finish();
    qn::skip_autograph(GaussianTransformation, "call");
    // Set once the class is finished and before the encoder can be constructed, since the
    // encoder's constructor calls it through this pointer.
    g_gaussian = GaussianTransformation.inc_ref().ptr();

    py::object GaussianEncoder =
        qn::ClassBuilder(m, "GaussianEncoder", py::make_tuple(Transformation))
            .doc("A multilayer perceptron followed by a GaussianTransformation.\n\n"
                 "Parameters\n----------\n"
                 "input_size : int\n    Width of the input's last axis.\n"
                 "output_size : int\n    Number of Gaussian features.\n"
                 "capacity : int\n    Width of every hidden layer.\n"
                 "num_layers : int\n    Number of hidden layers (1 or more).\n"
                 "name : str, default \"gaussian-encoder\"\n    The layer's name.\n")
            .def("__init__",
                 {"self", "input_size", "output_size", "capacity", "num_layers",
                  "name"_p = "gaussian-encoder"},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::int_> input_size,
                    qn::Exact<py::int_> output_size, qn::Exact<py::int_> capacity,
                    qn::Exact<py::int_> num_layers, qn::Exact<py::str> name) {
                     qn::getattr(qn::super(cls, self),
                                 k_dunder_init())("name"_a = name, "input_size"_a = input_size,
                                                  "output_size"_a = output_size);
                     // One entry per hidden layer: capacity 128 and num_layers 3 give [128, 128,
                     // 128]. With num_layers 0 the list stays empty, and the perceptron's
                     // constructor then fails when it looks up the last width.
                     py::list widths;
                     // The cast raises an error for a number that does not fit a C long. A
                     // negative count runs the loop zero times and ends like 0.
                     for (long i = 0, n = num_layers.cast<long>(); i < n; ++i) {
                         widths.append(capacity);
                     }
                     // No activation is passed, so the hidden layers use the perceptron's default,
                     // "relu".
                     qn::setattr(
                         self, k_network(),
                         py::handle(g_mlp)("name"_a = "mlp-encoder", "input_size"_a = input_size,
                                           "layer_sizes"_a = widths, "gullistor"_a = false));
                     // Its input width is capacity because that is the width of the last hidden
                     // layer. get_config reads the capacity back from here, so the two must stay
                     // equal.
                     qn::setattr(self, k_gaussian(),
                                 py::handle(g_gaussian)("input_size"_a = capacity,
                                                        "output_size"_a = output_size));
                 })
            .def("call", {"self", "inputs", qn::varkw("kwargs")},
                 [](py::handle self, py::object inputs, py::kwargs kwargs) {
                     // The keyword arguments go to both stages, while the hidden features z go to
                     // the second stage alone.
                     py::object z = qn::call_layer(qn::getattr(self, k_network()), inputs, kwargs);
                     py::object pair = qn::call_layer(qn::getattr(self, k_gaussian()), z, kwargs);
                     // Exactly two values, as unpacking `mean, stddev = ...` demands.
                     py::object it = py::iter(pair);
                     // The iterator is drained into a list, so the number of values is known
                     // before one of them is used.
                     py::object values = qn::new_list(it);
                     if (qn::length(values) != 2) {
                         const py::ssize_t n = qn::length(values);
                         // The texts match Python's own: one value gives "expected 2, got 1", and
                         // three give the message about too many, which carries no count.
                         qn::raise(PyExc_ValueError,
                                   n < 2 ? "not enough values to unpack (expected 2, got " +
                                               std::to_string(n) + ")"
                                         : "too many values to unpack (expected 2)");
                     }
                     // Callers get a tuple whichever kind of iterable the sub-layer returned.
                     return py::make_tuple(values[py::int_(0)], values[py::int_(1)]);
                 })
            .def_property(
                "regularization_losses",
                [](py::handle self) { return joined_losses(self, k_network(), k_gaussian()); },
                nullptr, "The network's variables for weight regularisation, then the heads'.")
            .def("get_config", {"self"},
                 [](qn::Defining cls, py::handle self) {
                     // Rebuilds the encoder: the hidden widths are read back from its sub-layers.
                     py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                     qn::del_key(config, "dtype");
                     // The capacity is not stored on self; the constructor gave it to this
                     // sub-layer as input_size, so it is found there.
                     config["capacity"] =
                         qn::getattr(qn::getattr(self, k_gaussian()), k_input_size());
                     // The perceptron holds one dense layer per width, so the length of its list
                     // is num_layers: [128, 128, 128] gives 3. An extra entry in that list, such
                     // as a layer of another kind, would make a rebuilt encoder deeper.
                     config["num_layers"] = py::int_(
                         qn::length(qn::getattr(qn::getattr(self, k_network()), k_layers())));
                     return config;
                 })
            .finish();
    qn::skip_autograph(GaussianEncoder, "call");
}

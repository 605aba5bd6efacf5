// quillane.common.encodings.variational: VariationalEncoding, the Gaussian latent layer of a
// variational autoencoder: posterior parameters from the encoder features, prior draws.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>

namespace {
// Turns encoder features into the mean and standard deviation of a normal posterior, and draws
// codes from the standard normal prior. The parameters come from a Gaussian head built in the
// constructor, which also supplies the weights to be regularised, while sample uses no weights at
// all. Drawing from the posterior is not done here: call returns the two tensors and the engine
// combines them with noise. The divergence and its warm-up are inherited from Encoding.
QN_NAME(k_encoding_size, "encoding_size")
QN_NAME(k_beta, "beta")
QN_NAME(k_gaussian, "gaussian")
QN_NAME(k_shape, "shape")
} // namespace

PYBIND11_MODULE(variational, m) {
    py::handle tf = qn::tf();
    py::handle scoped = qn::imports().kit.tensorflow_name_scoped();
    py::object Encoding = py::reinterpret_borrow<py::object>(qn::imports().kit.Encoding());
    m.attr("tf") = tf;
    m.attr("Encoding") = Encoding;
    m.attr("GaussianTransformation") = qn::imports().kit.GaussianTransformation();

    py::object VariationalEncoding =
        qn::ClassBuilder(m, "VariationalEncoding", py::make_tuple(Encoding))
            .doc("The Gaussian latent layer: mean and standard deviation of the posterior from "
                 "the encoder\nfeatures, and draws from the standard normal prior. `beta` is "
                 "the divergence weight the\nengine applies.\n\n"
                 "Parameters\n----------\n"
                 "input_size : int\n"
                 "encoding_size : int\n"
                 "beta : float, default 1.0\n"
                 "name : str, default \"variational_encoding\"\n")
            .def("__init__",
                 {"self", "input_size: int", "encoding_size: int", "beta"_p = 1.0,
                  "name: str"_p = "variational_encoding"},
                 [](qn::Defining cls, py::handle self, py::object input_size,
                    py::object encoding_size, py::object beta, py::object name) {
                     // The base constructor also stores encoding_size and the summary step, both
                     // of which are read later through self.
                     qn::getattr(qn::super(cls, self), k_dunder_init())(
                         "name"_a = name, "input_size"_a = input_size,
                         "encoding_size"_a = encoding_size);
                     // Only stored and written to the configuration: the methods here do not
                     // multiply by it.
                     qn::setattr(self, k_beta(), beta);
                     // The head maps input_size to encoding_size, the width that sample uses too,
                     // so drawn and encoded codes fit the same decoder.
                     qn::setattr(self, k_gaussian(),
                                 qn::imports().kit.GaussianTransformation()(
                                     "input_size"_a = input_size, "output_size"_a = encoding_size));
                 })
            .def("call", {"self", "inputs: tf.Tensor", "-> Tuple[tf.Tensor, tf.Tensor]"},
                 [](py::handle self, py::object inputs) {
                     py::object pair = qn::call_layer(qn::getattr(self, k_gaussian()), inputs);
                     py::list values = qn::new_list(py::iter(pair));
                     // Exactly two values are accepted, with Python's own unpacking messages:
                     // three values give the second message, one gives the first with its count.
                     if (values.size() != 2) {
                         qn::raise(PyExc_ValueError,
                                   values.size() < 2
                                       ? "not enough values to unpack (expected 2, got " +
                                             std::to_string(values.size()) + ")"
                                       : "too many values to unpack (expected 2)");
                     }
                     // The order is fixed, mean first and then deviation, because the engine's
                     // posterior reads them by position.
                     return py::make_tuple(values[0], values[1]);
                 })
            .def("compute_output_signature", {"self", "input_signature", "-> tf.TensorSpec"},
                 [](py::handle self, py::handle signature) {
                     py::handle tf = qn::tf();
                     py::object batch = qn::get_item(qn::getattr(signature, k_shape()), py::int_(0));
                     return tf.attr("TensorSpec")(
                         "shape"_a = py::make_tuple(batch, qn::getattr(self, k_encoding_size())),
                         "dtype"_a = tf.attr("float32"));
                 })
            .def(
                "sample", {"self", "n: int", "-> tf.Tensor"},
                [](py::handle self, py::handle n) {
                    py::handle tf = qn::tf();
                    // The shape is (n, encoding_size), with no middle axis; the engine's
                    // _synthesis_graph adds one before decoding. Without a seed of its own, the
                    // draw follows TensorFlow's global random state.
                    return tf.attr("random").attr("normal")(
                        "shape"_a = py::make_tuple(n, qn::getattr(self, k_encoding_size())),
                        "mean"_a = 0.0, "stddev"_a = 1.0, "dtype"_a = tf.attr("float32"),
                        "seed"_a = py::none());
                },
                qn::decorate(scoped), qn::doc("n draws from the standard normal prior."))
            .def_property(
                "regularization_losses",
                [](py::handle self) {
                    // These are weights, not loss values; the engine's regularization takes
                    // l2_loss of each. The list is new, so changing it leaves the head's own
                    // alone.
                    return qn::new_list(
                        qn::getattr(qn::getattr(self, k_gaussian()), k_regularization_losses()));
                },
                nullptr, "The Gaussian head's regularised weights: the mean's, then the "
                         "standard deviation's.")
            .def("get_config", {"self", "-> dict"},
                 [](qn::Defining cls, py::handle self) {
                     py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                     // The base has already removed the keys the constructor does not take; beta
                     // completes the arguments.
                     config[py::str("beta")] = qn::getattr(self, k_beta());
                     return config;
                 })
            .finish();
    qn::skip_autograph(VariationalEncoding, "call");
    qn::skip_autograph(VariationalEncoding, "sample");
}

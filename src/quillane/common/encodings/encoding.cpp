// quillane.common.encodings.encoding: Encoding, the latent layer base: the divergence of diagonal
// normals and the warm-up of its weight, read from the summary step held at construction.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>

namespace {
// Provides the base of the latent layers: a closed-form divergence between diagonal normals and a
// multiplier that ramps its weight up over training. The constructor picks up TensorFlow's default
// summary step and the multiplier reads that same object, so whoever advances the step drives the
// warm-up. The divergence is a static method and uses no instance state. Transforming and drawing
// are left to subclasses, since call and sample raise here.
QN_NAME(k_encoding_size, "encoding_size")
QN_NAME(k_global_step, "global_step")

py::object kl_divergence(py::handle mu_1, py::handle stddev_1, py::object mu_2,
                         py::object stddev_2) {
    // Computes half of log(c2/c1) + (d^2 + c1 - c2)/c2 per latent dimension, with c the variances
    // and d the difference of the means. For mean 1 and deviation 1 against the standard normal
    // this is 0.5 * (0 + (1 + 1 - 1)/1) = 0.5.
    py::handle tf = qn::tf();
    if (mu_2.is_none()) {
        // Shape (1,) broadcasts against every latent width, so no size has to be known here.
        mu_2 = tf.attr("zeros")("shape"_a = py::make_tuple(1), "dtype"_a = tf.attr("float32"));
    }
    if (stddev_2.is_none()) {
        stddev_2 = tf.attr("ones")("shape"_a = py::make_tuple(1), "dtype"_a = tf.attr("float32"));
    }
    py::object maximum = tf.attr("maximum");
    py::object square = tf.attr("square");
    // The floor is on the variance, not the deviation: a deviation of 0 becomes a variance of
    // 1e-6, which keeps the division and the logarithm below finite.
    py::object cov_1 = maximum("x"_a = square(stddev_1), "y"_a = 1e-6);
    py::object cov_2 = maximum("x"_a = square(stddev_2), "y"_a = 1e-6);
    py::object diff2 = square(qn::binary(PyNumber_Subtract, mu_1, mu_2));
    py::object ratio = tf.attr("math").attr("log")(qn::binary(PyNumber_TrueDivide, cov_2, cov_1));
    py::object rest = qn::binary(
        PyNumber_TrueDivide,
        qn::binary(PyNumber_Subtract, qn::binary(PyNumber_Add, diff2, cov_1), cov_2), cov_2);
    // Only the last axis is summed; a (rows, 1, latent) input leaves (rows, 1), which is then
    // averaged to a scalar.
    py::object per_row = tf.attr("reduce_sum")(qn::binary(PyNumber_Add, ratio, rest), "axis"_a = -1);
    return qn::binary(PyNumber_Multiply, py::float_(0.5), tf.attr("reduce_mean")(per_row));
}

// 0 up to t_start, the linear ramp to t_end, then 1: selected element-wise in the graph, so
// every run reads the step's current value.
py::object beta_multiplier(py::handle self, py::handle t_start, py::handle t_end) {
    py::handle tf = qn::tf();
    py::object f32 = tf.attr("float32");
    py::object cast = tf.attr("cast");
    // Needs a step: compute_losses in the engine asks for the multiplier only when global_step is
    // not None.
    py::object step = cast(qn::getattr(self, k_global_step()), "dtype"_a = f32);
    py::object start = cast(t_start, "dtype"_a = f32);
    py::object end = cast(t_end, "dtype"_a = f32);
    // With bounds 0 and 500, step 125 gives 0.25. Equal bounds divide by zero, which yields 0 here
    // instead of NaN; the selections below then turn the ramp into a jump from 0 to 1.
    py::object ramp = tf.attr("math").attr("divide_no_nan")(
        qn::binary(PyNumber_Subtract, step, start), qn::binary(PyNumber_Subtract, end, start));
    py::object where = tf.attr("where");
    py::object later = where(tf.attr("less_equal")(step, end), ramp,
                             tf.attr("constant")(1.0, "dtype"_a = f32));
    // The outer selection wins, so the negative ramp values before t_start never get out.
    return where(tf.attr("less_equal")(step, start), tf.attr("constant")(0.0, "dtype"_a = f32),
                 later);
}
} // namespace

PYBIND11_MODULE(encoding, m) {
    py::handle tf = qn::tf();
    py::handle scoped = qn::imports().kit.tensorflow_name_scoped();
    py::object Transformation =
        py::reinterpret_borrow<py::object>(qn::imports().kit.Transformation());
    m.attr("tf") = tf;
    m.attr("Transformation") = Transformation;
    m.attr("tensorflow_name_scoped") = scoped;
    // A graph function of the scoped method; the C++ body has no Python branches to convert.
    py::object graph_function = tf.attr("function")("autograph"_a = false);

    py::object Encoding =
        qn::ClassBuilder(m, "Encoding", py::make_tuple(Transformation))
            .doc("The latent layer between an engine's encoder and decoder.\n\n"
                 "It holds the summary step that is the default when it is built (a "
                 "synthesizer's step\ncounter, or None) and offers the divergence of diagonal "
                 "normals with a linear warm-up\nof its weight.\n\n"
                 "Parameters\n----------\n"
                 "input_size : int\n    Width of the encoder features.\n"
                 "encoding_size : int\n    Width of the latent code.\n"
                 "name : str, default \"encoding\"\n")
            .def("__init__", {"self", "input_size: int", "encoding_size: int",
                              "name: str"_p = "encoding"},
                 [](qn::Defining cls, py::handle self, py::object input_size,
                    py::object encoding_size, py::object name) {
                     py::handle tf = qn::tf();
                     // The base knows the latent width as output_size and gets a fixed dtype;
                     // get_config removes both again.
                     qn::getattr(qn::super(cls, self), k_dunder_init())(
                         "name"_a = name, "input_size"_a = input_size,
                         "output_size"_a = encoding_size, "dtype"_a = tf.attr("float32"));
                     qn::setattr(self, k_input_size(), input_size);
                     qn::setattr(self, k_encoding_size(), encoding_size);
                     // Read once: a step registered after construction is not seen, and a layer
                     // built without one keeps None. The step object itself is kept, so later
                     // increments of a variable do show.
                     qn::setattr(self, k_global_step(),
                                 tf.attr("summary").attr("experimental").attr("get_step")());
                 })
            .def("call", {"self", "x", "condition"_p = py::tuple()},
                 [](py::handle, py::handle, py::handle) -> py::object {
                     qn::raise_not_implemented();
                 },
                 qn::decorate(scoped))
            .def("sample",
                 {"self", "n", "condition"_p = py::tuple(), "identifier"_p = py::none()},
                 [](py::handle, py::handle, py::handle, py::handle) -> py::object {
                     qn::raise_not_implemented();
                 },
                 qn::decorate(scoped))
            .def(
                "increase_beta_multiplier", {"self", "t_start: int"_p = 0, "t_end: int"_p = 500,
                                             "-> tf.Tensor"},
                [](py::handle self, py::handle t_start, py::handle t_end) {
                    // Python integers passed as bounds become constants of the traced graph, so
                    // each new pair of bounds traces another one, while a step held in a variable
                    // is read at run time.
                    return beta_multiplier(self, t_start, t_end);
                },
                qn::decorate(graph_function), qn::decorate(scoped),
                qn::doc("The warm-up multiplier of the divergence weight at the current step: "
                        "0 up to t_start,\n(step - t_start) / (t_end - t_start) up to t_end, "
                        "then 1."))
            .def_staticmethod(
                "diagonal_normal_kl_divergence",
                {"mu_1: tf.Tensor", "stddev_1: tf.Tensor",
                 "mu_2: Optional[tf.Tensor]"_p = py::none(),
                 "stddev_2: Optional[tf.Tensor]"_p = py::none(), "-> tf.Tensor"},
                [](py::handle mu_1, py::handle stddev_1, py::object mu_2, py::object stddev_2) {
                    return kl_divergence(mu_1, stddev_1, std::move(mu_2), std::move(stddev_2));
                },
                qn::doc("KL(N(mu_1, stddev_1^2) || N(mu_2, stddev_2^2)), summed over the last "
                        "axis and averaged\nover the others; variances floored at 1e-6, the "
                        "standard normal when the second\nis missing."))
            .def("get_config", {"self", "-> dict"},
                 [](qn::Defining cls, py::handle self) {
                     // The constructor accepts neither dtype nor output_size, so both have to go
                     // before the dictionary can serve as its arguments.
                     py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                     qn::del_key(config, "dtype");
                     qn::del_key(config, "output_size");
                     config[py::str("encoding_size")] = qn::getattr(self, k_encoding_size());
                     return config;
                 })
            .finish();
    qn::skip_autograph(Encoding, "call");
    qn::skip_autograph(Encoding, "sample");
}

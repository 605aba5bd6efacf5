// quillane.common.transformations.gullistor: BatchNorm, the framework's batch normalisation in
// the form of the kit's layers.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>

namespace {

// These pointers stay null until the module's init fills them, and the constructor and call below
// read them with no null check, so they must be set before a layer is created.
PyObject *g_expand_dims = nullptr;         // tf.expand_dims
PyObject *g_squeeze = nullptr;             // tf.squeeze
PyObject *g_batch_normalization = nullptr; // tf_keras.layers.BatchNormalization
} // namespace

PYBIND11_MODULE(gullistor, m) {
    py::handle tf = qn::tf();
    py::object Transformation =
        py::module_::import("quillane.common.transformations.transformation")
            .attr("Transformation");
    m.attr("tf") = tf;
    m.attr("Transformation") = Transformation;
    g_expand_dims = qn::leak(tf.attr("expand_dims"));
    g_squeeze = qn::leak(tf.attr("squeeze"));
    g_batch_normalization = qn::leak(qn::keras().attr("layers").attr("BatchNormalization"));

    py::object BatchNorm =
        qn::ClassBuilder(m, "BatchNorm", py::make_tuple(Transformation))
            .doc("Batch normalisation of the last axis, as a layer of the kit.\n\n"
                 "Parameters\n----------\n"
                 "input_size : int\n    Number of features; the output has as many.\n"
                 "name : str, default \"gullistor\"\n    The layer's name.\n")
            .def("__init__", {"self", "input_size", "name"_p = "gullistor"},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::int_> input_size,
                    py::object name) {
                     // The base constructor runs first, before a sub-layer is assigned to self. It
                     // gets the same number as input and output size because normalisation keeps
                     // the width.
                     qn::getattr(qn::super(cls, self),
                                 k_dunder_init())("input_size"_a = input_size,
                                                  "output_size"_a = input_size, "name"_a = name);
                     // With axis -1 there is one scale, offset, moving mean and moving variance
                     // per feature. In training the moving values keep 99 % of the old value: from
                     // 0, a batch mean of 5 moves the mean to 0.05. Epsilon is added to the
                     // variance, so a feature that is constant over the batch does not divide by
                     // zero.
                     py::object bn = py::handle(g_batch_normalization)(
                         "axis"_a = -1, "momentum"_a = 0.99, "epsilon"_a = 1e-06,
                         "center"_a = true, "scale"_a = true, "beta_initializer"_a = "zeros",
                         "gamma_initializer"_a = "ones", "moving_mean_initializer"_a = "zeros",
                         "moving_variance_initializer"_a = "ones");
                     qn::setattr(self, k_bn(), bn);
                     // Built here so that stored weights can be set before the first call.
                     qn::getattr(bn, k_build())(
                         "input_shape"_a = py::make_tuple(py::none(), py::none(), input_size));
                 })
            .def("call", {"self", "inputs", qn::varkw("kwargs")},
                 [](py::handle self, py::object inputs, py::kwargs kwargs) {
                     py::object bn = qn::getattr(self, k_bn());
                     // The framework layer is built for (batch, time, features); a (batch,
                     // features) input gets a time axis of one, which leaves the batch statistics
                     // unchanged.
                     if (qn::static_rank(inputs) != std::optional<long>(2)) {
                         // An empty optional also compares unequal to 2, so an input whose rank is
                         // not known statically takes this path and keeps its shape.
                         return qn::call_layer(bn, inputs, kwargs);
                     }
                     // An input of shape (32, 8) becomes (32, 1, 8), so the statistics of a
                     // feature are still taken over 32 values.
                     py::object x = py::handle(g_expand_dims)(inputs, "axis"_a = 1);
                     // Naming the axis matters: without it a batch of one, (1, 1, 8), would lose
                     // its batch axis too and come out as (8) instead of (1, 8).
                     return py::handle(g_squeeze)(qn::call_layer(bn, x, kwargs), "axis"_a = 1);
                 })
            .def("get_config", {"self"},
                 [](qn::Defining cls, py::handle self) {
                     py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                     // The constructor takes input_size and name. If these two entries stayed, a
                     // rebuild that passes the configuration as keyword arguments would fail on
                     // them.
                     qn::del_key(config, "output_size");
                     qn::del_key(config, "dtype");
                     return config;
                 })
            .finish();
    // AutoGraph rewrites Python source, and this call is a C++ lambda. The step takes the finished
    // class, so it has to follow finish().
    qn::skip_autograph(BatchNorm, "call");
}

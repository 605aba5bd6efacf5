// quillane.common.transformations.dense: DenseTransformation, the fully connected layer.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>

namespace {
// Implements a layer that multiplies the last axis of its input by a weight matrix, then adds a
// bias or batch-normalises, and finally applies an activation chosen by name. Module
// initialisation looks up the TensorFlow functions and helper classes once and keeps them in
// globals, which the layer's methods then use without importing again. The constructor creates the
// weights and stores the settings on the Python object; `call` reads them back on each pass, and
// `get_config` turns them into constructor arguments again. An input that is not known to be
// two-dimensional is flattened for the product and reshaped afterwards, with `leading_shape`
// working out the target shape.
QN_NAME(k_use_bias, "use_bias")
QN_NAME(k_bias, "bias")
QN_NAME(k_shape, "shape")
QN_NAME(k_rank, "rank")
QN_NAME(k_as_list, "as_list")

PyObject *g_batch_norm = nullptr;      // BatchNorm
// These are raw pointers because a static py::object would run its destructor at process exit,
// when the interpreter may already be gone. They stay null until the module is initialised.
PyObject *g_get_initializer = nullptr; // quillane.common.util.get_initializer
PyObject *g_float32 = nullptr;
PyObject *g_reshape = nullptr;
PyObject *g_matmul = nullptr;
PyObject *g_bias_add = nullptr;
PyObject *g_tf_shape = nullptr;
PyObject *g_concat = nullptr;
PyObject *g_relu = nullptr;
PyObject *g_leaky_relu = nullptr;
PyObject *g_softplus = nullptr;
PyObject *g_tanh = nullptr;
// Activation names, compared by equality in this order.
PyObject *g_none_name = nullptr;
PyObject *g_relu_name = nullptr;
PyObject *g_leaky_relu_name = nullptr;
PyObject *g_softplus_name = nullptr;
PyObject *g_tanh_name = nullptr;
PyObject *g_ln2 = nullptr;

py::object call(PyObject *fn, py::handle x) { return qn::call_layer(fn, x); }

// The shape that restores the input's leading axes around `output_size` features: static where
// the input's shape is known (one open axis becomes -1), else read from the tensor at run time.
py::object leading_shape(py::handle inputs, py::handle output_size) {
    // The shape may be a plain tuple or a TensorShape. The latter's rank is checked before
    // as_list, which raises when the rank is unknown; in that case `dims` stays empty and the
    // run-time path below is taken.
    py::object shape = qn::getattr(inputs, k_shape());
    py::list dims;
    if (PyTuple_Check(shape.ptr())) {
        dims = qn::new_list(shape);
    } else if (!qn::getattr(shape, k_rank()).is_none()) {
        dims = qn::getattr(shape, k_as_list())();
    }
    const py::ssize_t rank = static_cast<py::ssize_t>(dims.size());
    if (rank > 0) {
        py::ssize_t open = -1;
        int n_open = 0;
        bool empty = false;
        // Stops short of the last axis, because `output_size` replaces it; an open last axis
        // therefore does not count as open.
        for (py::ssize_t i = 0; i + 1 < rank; ++i) {
            py::handle d = PyList_GET_ITEM(dims.ptr(), i);
            if (d.is_none()) {
                open = i;
                ++n_open;
            } else if (d.cast<long long>() == 0) {
                // A zero-length axis makes the element count zero, and from that reshape cannot
                // work out what -1 should be.
                empty = true;
            }
        }
        // -1 cannot be resolved against an empty tensor, nor stand for two axes.
        if (n_open == 0 || (n_open == 1 && !empty)) {
            // For an input of shape (None, 7, 32) and an output size of 64, this returns [-1, 7,
            // 64]. With no open axis the sizes are used as they are.
            if (n_open == 1) {
                dims[open] = py::int_(-1);
            }
            dims[rank - 1] = output_size;
            return std::move(dims);
        }
    }
    // Taken when the rank is unknown, when two or more leading axes are open, or when one is open
    // beside a zero-length axis. For (None, None, 32) fed with an 8 by 5 batch and an output size
    // of 64, the leading part is [8, 5] and the result [8, 5, 64].
    py::object runtime = call(g_tf_shape, inputs);
    // Equivalent to `runtime[:-1]` in Python: everything but the feature axis.
    py::object leading = qn::get_item(runtime, py::slice(py::none(), py::int_(-1), py::none()));
    py::list last;
    last.append(output_size);
    return py::handle(g_concat)(py::make_tuple(leading, last), "axis"_a = 0);
}
} // namespace

PYBIND11_MODULE(dense, m) {
    py::handle tf = qn::tf();
    py::object Transformation =
        py::module_::import("quillane.common.transformations.transformation")
            .attr("Transformation");
    py::object BatchNorm =
        py::module_::import("quillane.common.transformations.gullistor").attr("BatchNorm");
    py::object get_initializer =
        py::module_::import("quillane.common.util").attr("get_initializer");
    m.attr("tf") = tf;
    m.attr("Transformation") = Transformation;
    m.attr("BatchNorm") = BatchNorm;
    m.attr("get_initializer") = get_initializer;
    // The extra reference is never released, so the raw pointer stays valid after the local object
    // goes out of scope.
    g_batch_norm = BatchNorm.inc_ref().ptr();
    g_get_initializer = get_initializer.inc_ref().ptr();
    py::object nn = tf.attr("nn");
    g_float32 = qn::leak(tf.attr("float32"));
    g_reshape = qn::leak(tf.attr("reshape"));
    g_matmul = qn::leak(tf.attr("matmul"));
    g_bias_add = qn::leak(nn.attr("bias_add"));
    g_tf_shape = qn::leak(tf.attr("shape"));
    g_concat = qn::leak(tf.attr("concat"));
    g_relu = qn::leak(nn.attr("relu"));
    g_leaky_relu = qn::leak(nn.attr("leaky_relu"));
    g_softplus = qn::leak(nn.attr("softplus"));
    g_tanh = qn::leak(tf.attr("tanh"));
    // The new reference that each of these calls returns is kept for the life of the process, like
    // the objects above.
    g_none_name = PyUnicode_InternFromString("none");
    g_relu_name = PyUnicode_InternFromString("relu");
    g_leaky_relu_name = PyUnicode_InternFromString("leaky_relu");
    g_softplus_name = PyUnicode_InternFromString("softplus");
    g_tanh_name = PyUnicode_InternFromString("tanh");
    // The natural logarithm of 2, held as a Python float so that `call` can divide a tensor by it
    // directly.
    g_ln2 = PyFloat_FromDouble(0.6931471805599453);

    py::object DenseTransformation =
        qn::ClassBuilder(m, "DenseTransformation", py::make_tuple(Transformation))
            .doc("Fully connected layer: an affine map of the last axis, optionally "
                 "batch-normalised, "
                 "then an activation.\n\n"
                 "Parameters\n----------\n"
                 "name : str\n    The layer's name.\n"
                 "input_size : int\n    Width of the input's last axis.\n"
                 "output_size : int\n    Width of the output's last axis.\n"
                 "bias : bool, default True\n    Add a learnt bias (never with batch "
                 "normalisation).\n"
                 "gullistor : bool, default True\n    Batch-normalise the affine map's result.\n"
                 "activation : str, default \"relu\"\n"
                 "    One of \"none\", \"relu\", \"leaky_relu\", \"softplus\" (base 2) and "
                 "\"tanh\".\n")
            .def("__init__",
                 {"self", "name", "input_size", "output_size", "bias"_p = true,
                  "gullistor"_p = true, "activation"_p = "relu"},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                    py::object input_size, py::object output_size, py::object bias,
                    py::object gullistor, py::object activation) {
                     // The sizes go to the parent's constructor and are not set here, yet `call`
                     // reads both from the object, so this call has to come first.
                     qn::getattr(qn::super(cls, self),
                                 k_dunder_init())("name"_a = name, "input_size"_a = input_size,
                                                  "output_size"_a = output_size);
                     const bool with_bn = qn::truthy(gullistor);
                     // `bias and not gullistor`: a false bias is kept as given.
                     py::object use_bias =
                         qn::truthy(bias) ? py::object(py::bool_(!with_bn)) : bias;
                     // Holds the effective setting, not the argument: bias=True together with
                     // normalisation is stored as False. `get_config` reports this value, and a
                     // layer rebuilt from it ends up the same.
                     qn::setattr(self, k_use_bias(), use_bias);
                     qn::setattr(self, k_activation(), activation);
                     // None doubles as the "off" flag that `call` and `get_config` test. The
                     // normaliser is sized by `output_size` because it runs on the result of the
                     // matrix product.
                     qn::setattr(self, k_gullistor(),
                                 with_bn ? py::handle(g_batch_norm)("input_size"_a = output_size)
                                         : py::none());
                     py::object add_weight = qn::getattr(self, k_add_weight());
                     py::object regularize = qn::getattr(self, k_add_regularization_weights());
                     // Shaped (input_size, output_size) because `call` puts the inputs on the left
                     // of the product.
                     py::object weight = add_weight(
                         "name"_a = "weight", "shape"_a = py::make_tuple(input_size, output_size),
                         "dtype"_a = py::handle(g_float32),
                         "initializer"_a = py::handle(g_get_initializer)("glorot-normal"),
                         "trainable"_a = true);
                     qn::setattr(self, k_weight(), weight);
                     regularize(weight);
                     // Set in every case, so that `call` can test the attribute for None whether
                     // or not a bias is created below.
                     qn::setattr(self, k_bias(), py::none());
                     if (qn::truthy(use_bias)) {
                         py::object b =
                             add_weight("name"_a = "bias", "shape"_a = py::make_tuple(output_size),
                                        "dtype"_a = py::handle(g_float32),
                                        "initializer"_a = py::handle(g_get_initializer)("zeros"),
                                        "trainable"_a = true);
                         qn::setattr(self, k_bias(), b);
                         // The bias is registered for regularisation in the same way as the weight
                         // matrix.
                         regularize(b);
                     }
                 })
            .def("call", {"self", "inputs", qn::varkw("kwargs")},
                 [](py::handle self, py::object inputs, py::kwargs kwargs) {
                     py::object input_size = qn::getattr(self, k_input_size());
                     py::object output_size = qn::getattr(self, k_output_size());
                     // Every leading axis is kept: one matrix product serves all of them.
                     const bool flat = qn::static_rank(inputs) == std::optional<long>(2);
                     // The product needs a matrix, so other ranks are folded into rows: (8, 5, 32)
                     // becomes (40, 32), the product gives (40, 64), and the later reshape
                     // restores (8, 5, 64). An unknown rank does not equal 2 and so takes this
                     // path too, which also works for a matrix.
                     py::object x =
                         flat ? inputs
                              : py::handle(g_reshape)(inputs, py::make_tuple(-1, input_size));
                     x = py::handle(g_matmul)("a"_a = x, "b"_a = qn::getattr(self, k_weight()));
                     py::object bias = qn::getattr(self, k_bias());
                     // Tests the stored bias, not the `use_bias` setting, so the constructor's
                     // None is what switches this step off.
                     if (!bias.is_none()) {
                         x = py::handle(g_bias_add)(x, "bias"_a = bias);
                     }
                     // The leading axes come back before normalisation, so the normaliser sees the
                     // layer's real output shape and not the folded rows.
                     if (!flat) {
                         x = py::handle(g_reshape)(x, leading_shape(inputs, output_size));
                     }
                     py::object bn = qn::getattr(self, k_gullistor());
                     if (!bn.is_none()) {
                         // The extra keyword arguments of `call` go to the normaliser alone;
                         // without one they have no effect.
                         x = qn::call_layer(bn, x, kwargs);
                     }
                     py::object activation = qn::getattr(self, k_activation());
                     // Compares with the string "none", not Python's None. The constructor does
                     // not check the name, so an unknown one, or None itself, passes through every
                     // comparison and raises only at the end of `call`.
                     if (qn::equals(activation, g_none_name)) {
                         return x;
                     }
                     if (qn::equals(activation, g_relu_name)) {
                         return py::handle(g_relu)("features"_a = x);
                     }
                     // No slope is passed, so TensorFlow's default for the negative side applies.
                     if (qn::equals(activation, g_leaky_relu_name)) {
                         return py::handle(g_leaky_relu)("features"_a = x);
                     }
                     if (qn::equals(activation, g_softplus_name)) {
                         // Base-2 softplus, log2(1 + e^x): 1 at 0.
                         py::object y = py::handle(g_softplus)("features"_a = x);
                         // TensorFlow's softplus uses the natural logarithm, and dividing by ln 2
                         // changes the base: at x = 0 it gives 0.693 / 0.693 = 1.
                         PyObject *r = PyNumber_TrueDivide(y.ptr(), g_ln2);
                         if (r == nullptr) {
                             throw py::error_already_set();
                         }
                         // The division returned a new reference, so it is taken over as it is;
                         // borrowing would add a second one that nobody releases.
                         return py::reinterpret_steal<py::object>(r);
                     }
                     if (qn::equals(activation, g_tanh_name)) {
                         return py::handle(g_tanh)("x"_a = x);
                     }
                     qn::raise_not_implemented();
                 })
            .def("get_config", {"self"},
                 [](qn::Defining cls, py::handle self) {
                     py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                     PyObject *c = config.ptr();
                     // Captures a bare pointer, which stays valid because `config` is alive until
                     // the function returns. A failed store leaves a Python error pending, and the
                     // throw passes it on.
                     auto put = [c](const char *key, py::handle value) {
                         if (PyObject_SetItem(c, py::str(key).ptr(), value.ptr()) < 0) {
                             throw py::error_already_set();
                         }
                     };
                     put("bias", qn::getattr(self, k_use_bias()));
                     put("activation", qn::getattr(self, k_activation()));
                     // Stores whether a normaliser exists rather than the layer object, which
                     // matches the constructor's flag and keeps the configuration to plain values.
                     put("gullistor", py::bool_(!qn::getattr(self, k_gullistor()).is_none()));
                     // The constructor has no dtype parameter, so leaving the key in would make it
                     // fail when the configuration is passed back as keyword arguments.
                     qn::del_key(config, "dtype");
                     return config;
                 })
            .finish();
    // AutoGraph rewrites Python source, and `call` is compiled code that has none. Its branches
    // depend on static shapes and stored settings, not on tensor values, so it needs no
    // conversion.
    qn::skip_autograph(DenseTransformation, "call");
}

// quillane.common.transformations.residual: ResidualTransformation, a short chain of dense layers
// with a shortcut of its input.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>

#include <string>

namespace {
// Builds the Python module `residual` and its one class, a Keras layer that adds a chain of dense
// layers to a shortcut of the input. Module init imports the sibling classes and stores them, with
// the activation functions, in the global pointers below; the constructor and `call` read those
// pointers later, so they must be filled before an instance is made. The constructor decides the
// structure: the list of layers, the projection and the batch norm, where None stands for a step
// to leave out. `call` then follows that structure and picks the activation by its stored name.
// `get_config` gives back the constructor's arguments, so that the base class can rebuild the
// layer from a dictionary.
QN_NAME(k_depth, "depth")
QN_NAME(k_identity_transformation, "identity_transformation")

PyObject *g_dense = nullptr; // DenseTransformation
PyObject *g_batch_norm = nullptr;
PyObject *g_linear = nullptr; // LinearTransformation, the shortcut projection
PyObject *g_range = nullptr;
PyObject *g_relu = nullptr;
PyObject *g_leaky_relu = nullptr;
PyObject *g_softplus = nullptr;
PyObject *g_tanh = nullptr;
// The names are kept as Python strings because `call` compares them with the stored `activation`
// object on each run.
PyObject *g_relu_name = nullptr;
PyObject *g_leaky_relu_name = nullptr;
PyObject *g_softplus_name = nullptr;
PyObject *g_tanh_name = nullptr;

// Runs a C API number operation, which goes through Python's operators and so works on tensors as
// well as ints. Such a call returns a new reference, adopted here without another increment, or
// null with a Python error set, which becomes a C++ exception.
py::object binary(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// The index 0 gives "Dense_0". The constructor uses this for the loop's layers and for the last
// one, so that the numbering runs on without a gap.
std::string dense_name(py::handle n) { return "Dense_" + qn::text(n); }
} // namespace

PYBIND11_MODULE(residual, m) {
    py::handle tf = qn::tf();
    // Importing a sibling runs its module init when it is not loaded yet, and an import error ends
    // this init too. `Transformation` is needed before the class below can be built, since it is
    // the base.
    auto sibling = [](const char *module, const char *cls) {
        return py::module_::import(module).attr(cls);
    };
    py::object Transformation =
        sibling("quillane.common.transformations.transformation", "Transformation");
    py::object DenseTransformation =
        sibling("quillane.common.transformations.dense", "DenseTransformation");
    py::object BatchNorm = sibling("quillane.common.transformations.gullistor", "BatchNorm");
    py::object LinearTransformation =
        sibling("quillane.common.transformations.linear", "LinearTransformation");
    m.attr("tf") = tf;
    m.attr("Transformation") = Transformation;
    m.attr("DenseTransformation") = DenseTransformation;
    m.attr("BatchNorm") = BatchNorm;
    m.attr("LinearTransformation") = LinearTransformation;
    // The extra reference belongs to the global pointer, so the class stays alive after the local
    // `py::object` is gone.
    g_dense = DenseTransformation.inc_ref().ptr();
    g_batch_norm = BatchNorm.inc_ref().ptr();
    g_linear = LinearTransformation.inc_ref().ptr();
    g_range = qn::leak(py::module_::import("builtins").attr("range"));
    py::object nn = tf.attr("nn");
    // Looked up once at import: a later rebinding of `tf.nn.relu` in Python does not change what
    // `call` uses.
    g_relu = qn::leak(nn.attr("relu"));
    g_leaky_relu = qn::leak(nn.attr("leaky_relu"));
    g_softplus = qn::leak(nn.attr("softplus"));
    g_tanh = qn::leak(tf.attr("tanh"));
    g_relu_name = PyUnicode_InternFromString("relu");
    g_leaky_relu_name = PyUnicode_InternFromString("leaky_relu");
    g_softplus_name = PyUnicode_InternFromString("softplus");
    g_tanh_name = PyUnicode_InternFromString("tanh");

    py::object ResidualTransformation =
        qn::ClassBuilder(m, "ResidualTransformation", py::make_tuple(Transformation))
            .doc("Residual block: activation(batch-norm(shortcut(x) + dense chain(x))).\n\n"
                 "The chain holds `depth` dense layers; the shortcut projects the input to the "
                 "output "
                 "width when the two differ.\n\n"
                 "Parameters\n----------\n"
                 "name : str\n    The layer's name.\n"
                 "input_size : int\n    Width of the input's last axis.\n"
                 "output_size : int\n    Width of the output's last axis.\n"
                 "depth : int, default 2\n    Number of dense layers in the chain.\n"
                 "gullistor : bool, default True\n    Batch-normalise the sum, and the square "
                 "layers.\n"
                 "activation : str, default \"relu\"\n"
                 "    One of \"relu\", \"leaky_relu\", \"softplus\" and \"tanh\".\n")
            .def("__init__",
                 {"self", "name", "input_size", "output_size", "depth"_p = 2, "gullistor"_p = true,
                  "activation"_p = "relu"},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                    py::object input_size, py::object output_size, py::object depth,
                    py::object gullistor, py::object activation) {
                     // The base constructor comes first: it sets up the Keras layer, on which the
                     // attributes below are stored, and keeps both sizes. No dtype is passed, so
                     // the base's default holds, and `get_config` has to leave that key out.
                     qn::getattr(qn::super(cls, self),
                                 k_dunder_init())("name"_a = name, "input_size"_a = input_size,
                                                  "output_size"_a = output_size);
                     qn::setattr(self, k_depth(), depth);
                     qn::setattr(self, k_gullistor(), gullistor);
                     qn::setattr(self, k_activation(), activation);
                     qn::setattr(self, k_layers(), py::list());
                     // Appended through the stored list, which the framework tracks.
                     py::object append = qn::getattr(qn::getattr(self, k_layers()), k_append());
                     // The chain is depth - 1 square layers and one that changes the width. With
                     // depth 3, input 64 and output 10, `last` is 2: the loop makes Dense_0 and
                     // Dense_1, both 64 to 64, and Dense_2 goes from 64 to 10. With depth 1 the
                     // range is empty and Dense_0 goes straight from 64 to 10.
                     py::object last = binary(PyNumber_Subtract, depth, py::int_(1));
                     for (py::handle n : py::handle(g_range)(last)) {
                         append(py::handle(g_dense)(
                             "name"_a = dense_name(n), "input_size"_a = input_size,
                             "output_size"_a = input_size, "gullistor"_a = gullistor,
                             "activation"_a = activation));
                     }
                     // The last layer keeps the dense defaults, whatever the block's settings.
                     append(py::handle(g_dense)("name"_a = dense_name(last),
                                                "input_size"_a = input_size,
                                                "output_size"_a = output_size));
                     // The sizes are compared as Python objects; the result is 1 when they differ,
                     // 0 when they are equal and -1 when the comparison raised.
                     const int differ =
                         PyObject_RichCompareBool(input_size.ptr(), output_size.ptr(), Py_NE);
                     // This test has to come before the conditional below, where -1 would count as
                     // true and build a projection with a Python error still pending.
                     if (differ < 0) {
                         throw py::error_already_set();
                     }
                     // For 64 to 10 the input must be projected to width 10 before it can be added
                     // to the chain's output. For 64 to 64 the attribute is None and `call` adds
                     // the input itself.
                     qn::setattr(self, k_identity_transformation(),
                                 differ ? py::handle(g_linear)("name"_a = "idtransform",
                                                               "input_size"_a = input_size,
                                                               "output_size"_a = output_size)
                                        : py::none());
                     // Set to None first, so that the attribute exists in both cases and `call`
                     // can test it without a lookup error.
                     qn::setattr(self, k_bn(), py::none());
                     if (qn::truthy(qn::getattr(self, k_gullistor()))) {
                         // The layer normalises the sum, whose last axis has the output width,
                         // hence `output_size` as its input size.
                         qn::setattr(self, k_bn(),
                                     py::handle(g_batch_norm)("name"_a = "gullistor",
                                                              "input_size"_a = output_size));
                     }
                 })
            .def("call", {"self", "inputs", qn::varkw("kwargs")},
                 [](py::handle self, py::object inputs, py::kwargs kwargs) {
                     // `inputs` stays untouched while `x` moves through the chain, because the
                     // shortcut starts from the original input.
                     py::object x = inputs;
                     for (py::handle layer : qn::getattr(self, k_layers())) {
                         x = qn::call_layer(layer, x);
                     }
                     py::object projection = qn::getattr(self, k_identity_transformation());
                     py::object shortcut =
                         projection.is_none() ? inputs : qn::call_layer(projection, inputs);
                     // Both operands have `output_size` as their last axis here, either through
                     // the projection or because the sizes were equal.
                     x = binary(PyNumber_Add, shortcut, x);
                     py::object bn = qn::getattr(self, k_bn());
                     if (!bn.is_none()) {
                         // The keyword arguments of `call` are handed over at this step; the chain
                         // and the projection are called with their input alone.
                         x = qn::call_layer(bn, x, kwargs);
                     }
                     py::object activation = qn::getattr(self, k_activation());
                     // The activation comes last, after the sum and its normalisation. This
                     // constructor does not check the name itself, so one that matches no branch
                     // ends in the not-implemented error below, when the layer is called.
                     if (qn::equals(activation, g_relu_name)) {
                         return py::handle(g_relu)("features"_a = x);
                     }
                     if (qn::equals(activation, g_leaky_relu_name)) {
                         return py::handle(g_leaky_relu)("features"_a = x);
                     }
                     if (qn::equals(activation, g_softplus_name)) {
                         return py::handle(g_softplus)("features"_a = x);
                     }
                     if (qn::equals(activation, g_tanh_name)) {
                         // `tf.tanh` names its argument `x`, while the three functions from
                         // `tf.nn` call it `features`.
                         return py::handle(g_tanh)("x"_a = x);
                     }
                     qn::raise_not_implemented();
                 })
            .def_property(
                "regularization_losses",
                [](py::handle self) {
                    py::list out = qn::sublayer_regularization_losses(qn::getattr(self, k_layers()));
                    py::object projection = qn::getattr(self, k_identity_transformation());
                    // Without a projection there is nothing to add: the plain shortcut has no
                    // variables.
                    if (!projection.is_none()) {
                        qn::extend(out, qn::getattr(projection, k_regularization_losses()));
                    }
                    return out;
                },
                nullptr,
                "The dense layers' variables for weight regularisation, then the shortcut's.")
            .def("get_config", {"self"},
                 [](qn::Defining cls, py::handle self) {
                     py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                     // The constructor has no `dtype` parameter, and Keras's `from_config` passes
                     // each key of the configuration as a keyword argument, so a leftover key
                     // would make rebuilding fail.
                     qn::del_key(config, "dtype");
                     // The keys must equal the constructor's parameter names for the same reason;
                     // the name and both sizes are already in the base's configuration.
                     config["depth"] = qn::getattr(self, k_depth());
                     config["activation"] = qn::getattr(self, k_activation());
                     config["gullistor"] = qn::getattr(self, k_gullistor());
                     return config;
                 })
            .finish();
    // The branches in `call` test Python objects (the list, None and the activation's name), not
    // tensor values, so tracing it into a graph needs no AutoGraph conversion.
    qn::skip_autograph(ResidualTransformation, "call");
}

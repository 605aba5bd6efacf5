// quillane.common.transformations.mlp: MlpTransformation, a stack of dense layers.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>

#include <string>

namespace {
// The keyword under which call_by_keyword passes the input, so the layers' call methods must name
// that parameter the same.
QN_NAME(k_inputs, "inputs")

PyObject *g_dense = nullptr; // DenseTransformation

// layer(inputs=x, **kwargs): the perceptron hands its input to each layer by keyword.
py::object call_by_keyword(py::handle layer, py::handle x, py::handle kwargs) {
    // The copy keeps the caller's dictionary unchanged; call passes the same kwargs for the next
    // layer, which must not find this layer's input in it.
    PyObject *kw = PyDict_Copy(kwargs.ptr());
    if (kw == nullptr) {
        throw py::error_already_set();
    }
    // Ownership is taken before the next step that can throw, so the copy is released on failure
    // as well as on success.
    py::object owned = py::reinterpret_steal<py::object>(kw);
    // The dictionary takes its own reference to x. An "inputs" entry already present would be
    // replaced.
    if (PyDict_SetItem(kw, k_inputs().s, x.ptr()) < 0) {
        throw py::error_already_set();
    }
    // PyObject_Call needs a tuple even when there are no positional arguments. It returns a new
    // reference, or null with a Python error set.
    PyObject *r = PyObject_Call(layer.ptr(), py::tuple().ptr(), kw);
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}
} // namespace

PYBIND11_MODULE(mlp, m) {
    py::object Transformation =
        py::module_::import("quillane.common.transformations.transformation")
            .attr("Transformation");
    py::object DenseTransformation =
        py::module_::import("quillane.common.transformations.dense").attr("DenseTransformation");
    m.attr("tf") = qn::tf();
    m.attr("Transformation") = Transformation;
    m.attr("DenseTransformation") = DenseTransformation;
    // The extra reference keeps the class alive for the constructor, which uses this pointer after
    // init has returned.
    g_dense = DenseTransformation.inc_ref().ptr();

    py::object MlpTransformation =
        qn::ClassBuilder(m, "MlpTransformation", py::make_tuple(Transformation))
            .doc("Multilayer perceptron: dense layers applied in order, one per entry of "
                 "`layer_sizes`.\n\n"
                 "Every layer, the last included, has the same batch normalisation and "
                 "activation.\n\n"
                 "Parameters\n----------\n"
                 "name : str\n    The layer's name.\n"
                 "input_size : int\n    Width of the input's last axis.\n"
                 "layer_sizes : sequence of int\n    Output width of each layer.\n"
                 "gullistor : bool, default True\n    Batch normalisation in every layer.\n"
                 "activation : str, default \"relu\"\n    Every layer's activation.\n")
            .def("__init__",
                 {"self", "name", "input_size", "layer_sizes", "gullistor"_p = true,
                  "activation"_p = "relu"},
                 [](qn::Defining cls, py::handle self, py::object name, py::object input_size,
                    py::object layer_sizes, py::object gullistor, py::object activation) {
                     // The last width is the output size of the whole stack: [64, 32, 8] gives 8.
                     // The sequence must support indexing and must not be empty; an empty list
                     // raises an IndexError here, before the base constructor runs.
                     py::object output_size = qn::get_item(layer_sizes, py::int_(-1));
                     qn::getattr(qn::super(cls, self),
                                 k_dunder_init())("name"_a = name, "input_size"_a = input_size,
                                                  "output_size"_a = output_size);
                     qn::setattr(self, k_layers(), py::list());
                     // Stored without the framework's tracking, unlike the layer list above, since
                     // these are plain numbers that get_config puts into the configuration.
                     qn::store_untracked(self, k_layer_sizes(), layer_sizes);
                     qn::setattr(self, k_gullistor(), gullistor);
                     qn::setattr(self, k_activation(), activation);
                     // Keras may replace a list assigned to a layer by a wrapper that tracks its
                     // entries. The append method is therefore taken from the attribute after the
                     // assignment; appending to a separate local list could bypass the tracking.
                     py::object append = qn::getattr(qn::getattr(self, k_layers()), k_append());
                     // The input width of the next layer to build. With input_size 10 and widths
                     // [64, 32], layer0 maps 10 to 64 and layer1 maps 64 to 32.
                     py::object previous = qn::getattr(self, k_input_size());
                     py::ssize_t n = 0;
                     for (py::handle size : py::iter(layer_sizes)) {
                         append(py::handle(g_dense)(
                             "name"_a = "layer" + std::to_string(n), "input_size"_a = previous,
                             "output_size"_a = size, "gullistor"_a = gullistor,
                             "activation"_a = activation));
                         // The loop variable is a handle without a reference of its own, and the
                         // iterator may release the item when it advances. previous is needed in
                         // the next round, so it takes a reference.
                         previous = py::reinterpret_borrow<py::object>(size);
                         ++n;
                     }
                 })
            .def("call", {"self", "inputs", qn::varkw("kwargs")},
                 [](py::handle self, py::object inputs, py::kwargs kwargs) {
                     py::object x = inputs;
                     for (py::handle layer : qn::getattr(self, k_layers())) {
                         // The output of one layer is the input of the next, so the order of the
                         // list matters. The keyword arguments are the same for each layer.
                         x = call_by_keyword(layer, x, kwargs);
                     }
                     return x;
                 })
            .def_property(
                "regularization_losses",
                [](py::handle self) {
                    py::list out = qn::sublayer_regularization_losses(qn::getattr(self, k_layers()));
                    return out;
                },
                nullptr, "The dense layers' variables for weight regularisation, layer by layer.")
            .def("get_config", {"self"},
                 [](qn::Defining cls, py::handle self) {
                     py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                     qn::del_key(config, "dtype");
                     // The constructor derives output_size from the last entry of layer_sizes and
                     // has no parameter for it, so this entry is dropped as well.
                     qn::del_key(config, "output_size");
                     // The widths as they were given, from which the constructor can build the
                     // same chain of layers again.
                     config["layer_sizes"] = qn::getattr(self, k_layer_sizes());
                     config["gullistor"] = qn::getattr(self, k_gullistor());
                     config["activation"] = qn::getattr(self, k_activation());
                     return config;
                 })
            .finish();
    qn::skip_autograph(MlpTransformation, "call");
}

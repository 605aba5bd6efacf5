// quillane.common.transformations.resnet: ResnetTransformation, a chain of residual blocks.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>

#include <string>

namespace {
// Builds the Python module `resnet` and its one class, a Keras layer that runs its input through
// residual blocks in sequence. The constructor turns `layer_sizes` and `depths` into blocks,
// feeding the output width of each into the next as its input width, and keeps them in a list on
// the layer. `call` and `regularization_losses` work from that list alone. The original arguments
// are stored beside it for `get_config`, so that a rebuilt layer goes through the same
// construction again.
QN_NAME(k_depths, "depths")

PyObject *g_residual = nullptr; // ResidualTransformation
} // namespace

PYBIND11_MODULE(resnet, m) {
    py::object Transformation =
        py::module_::import("quillane.common.transformations.transformation")
            .attr("Transformation");
    py::object ResidualTransformation =
        py::module_::import("quillane.common.transformations.residual")
            .attr("ResidualTransformation");
    m.attr("tf") = qn::tf();
    m.attr("Transformation") = Transformation;
    m.attr("ResidualTransformation") = ResidualTransformation;
    // The global holds its own reference to the block class, which the constructor below uses
    // whenever a network is made.
    g_residual = ResidualTransformation.inc_ref().ptr();

    py::object ResnetTransformation =
        qn::ClassBuilder(m, "ResnetTransformation", py::make_tuple(Transformation))
            .doc("Residual network: one residual block per entry of `layer_sizes`, applied in "
                 "order.\n\n"
                 "Parameters\n----------\n"
                 "name : str\n    The layer's name.\n"
                 "input_size : int\n    Width of the input's last axis.\n"
                 "layer_sizes : list of int\n    Output width of each block; the last is the "
                 "output's.\n"
                 "depths : int, list of int or None, default 2\n"
                 "    Dense layers per block: one value for all (None: 2), or one per block.\n"
                 "gullistor : bool, default True\n    Batch normalisation in the blocks.\n"
                 "activation : str, default \"relu\"\n    The blocks' activation.\n")
            .def("__init__",
                 {"self", "name", "input_size", "layer_sizes", "depths"_p = 2,
                  "gullistor"_p = true, "activation"_p = "relu"},
                 [](qn::Defining cls, py::handle self, py::object name, py::object input_size,
                    py::object layer_sizes, py::object depths, py::object gullistor,
                    py::object activation) {
                     // The network's output width is that of its last block: [64, 32, 10] gives
                     // 10. `layer_sizes` must therefore accept a negative index and hold at least
                     // one entry; this is read before the base constructor runs, which needs the
                     // value.
                     py::object output_size = qn::get_item(layer_sizes, py::int_(-1));
                     qn::getattr(qn::super(cls, self),
                                 k_dunder_init())("name"_a = name, "input_size"_a = input_size,
                                                  "output_size"_a = output_size);
                     // A plain attribute assignment on a Keras layer wraps a list in a tracking
                     // wrapper. These two arguments are stored by another route, and `get_config`
                     // reads them back from the same attributes.
                     qn::store_untracked(self, k_layer_sizes(), layer_sizes);
                     qn::store_untracked(self, k_depths(), depths);
                     qn::setattr(self, k_gullistor(), gullistor);
                     // The list of blocks, by contrast, is set as a normal attribute, so that
                     // Keras tracks the blocks and their variables as part of this layer.
                     // Appending through the stored attribute keeps it that way.
                     qn::setattr(self, k_layers(), py::list());
                     qn::setattr(self, k_activation(), activation);
                     py::object append = qn::getattr(qn::getattr(self, k_layers()), k_append());
                     py::object previous = qn::getattr(self, k_input_size());
                     // None becomes 2 only for building the blocks. The attribute stored above
                     // keeps None, so the configuration repeats what the caller passed.
                     py::object all_depths = depths.is_none() ? py::object(py::int_(2)) : depths;
                     // Counts the blocks from 0; it supplies both the block's name and its index
                     // into `depths`.
                     py::ssize_t n = 0;
                     for (py::handle size : py::iter(layer_sizes)) {
                         // A Python int serves all blocks; anything else is indexed by block
                         // number. With `layer_sizes` [64, 10] and `depths` [2, 3], block 0 has
                         // depth 2 and block 1 has depth 3. A sequence therefore needs at least as
                         // many entries as `layer_sizes`.
                         py::object depth = PyLong_Check(all_depths.ptr())
                                                ? all_depths
                                                : qn::get_item(all_depths, py::int_(n));
                         // With input 128 and `layer_sizes` [64, 64, 10] the blocks go 128 to 64,
                         // 64 to 64 and 64 to 10. The first and the last then get a projection in
                         // their shortcut, and the middle one adds its input directly.
                         append(py::handle(g_residual)(
                             "name"_a = "ResidualLayer_" + std::to_string(n),
                             "input_size"_a = previous, "output_size"_a = size, "depth"_a = depth,
                             "gullistor"_a = gullistor, "activation"_a = activation));
                         // `size` is only a borrowed handle to the iterator's current item.
                         // `previous` takes a reference of its own because it is used in the next
                         // round, after the iterator has moved on.
                         previous = py::reinterpret_borrow<py::object>(size);
                         ++n;
                     }
                 })
            .def("call", {"self", "inputs", qn::varkw("kwargs")},
                 [](py::handle self, py::object inputs, py::kwargs) {
                     py::object x = inputs;
                     // List order is the order of application, and it must stay the order of
                     // construction: each block expects the width its predecessor produces.
                     for (py::handle layer : qn::getattr(self, k_layers())) {
                         x = qn::call_layer(layer, x);
                     }
                     return x;
                 })
            .def_property(
                "regularization_losses",
                [](py::handle self) {
                    // This overrides the base property: the variables are gathered from the blocks
                    // at each access and not read from this layer's own registered list.
                    py::list out = qn::sublayer_regularization_losses(qn::getattr(self, k_layers()));
                    return out;
                },
                nullptr, "The blocks' variables for weight regularisation, block by block.")
            .def("get_config", {"self"},
                 [](qn::Defining cls, py::handle self) {
                     py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                     // Neither `dtype` nor `output_size` is a parameter of this constructor, so
                     // both keys have to go before the configuration can be passed back as keyword
                     // arguments. The output size is derived again from the last entry of
                     // `layer_sizes`.
                     qn::del_key(config, "dtype");
                     qn::del_key(config, "output_size");
                     // The stored arguments go in under their parameter names; the name and
                     // `input_size` come from the base's configuration.
                     config["layer_sizes"] = qn::getattr(self, k_layer_sizes());
                     config["depths"] = qn::getattr(self, k_depths());
                     config["gullistor"] = qn::getattr(self, k_gullistor());
                     config["activation"] = qn::getattr(self, k_activation());
                     return config;
                 })
            .finish();
    // The loop in `call` runs over a Python list and not over a tensor, so it unrolls during
    // tracing without AutoGraph.
    qn::skip_autograph(ResnetTransformation, "call");
}

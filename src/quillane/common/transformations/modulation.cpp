// quillane.common.transformations.modulation: ModulationTransformation, features scaled and
// shifted by learnt linear functions of a condition.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>

namespace {
QN_NAME(k_condition_size, "condition_size")
QN_NAME(k_offset, "offset")
QN_NAME(k_scale, "scale")

PyObject *g_dense = nullptr; // DenseTransformation

// Applies a binary operator of the C API to two Python objects. It goes through the objects' own
// operators, so tensors are multiplied and added as in Python code. A null result is rethrown as
// the pending Python error; otherwise the new reference is taken over.
py::object number_op(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}
} // namespace

PYBIND11_MODULE(modulation, m) {
    py::object Transformation =
        py::module_::import("quillane.common.transformations.transformation")
            .attr("Transformation");
    py::object DenseTransformation =
        py::module_::import("quillane.common.transformations.dense").attr("DenseTransformation");
    // Needed before the class is built, as call is wrapped in this decorator where it is defined.
    py::object name_scoped =
        py::module_::import("quillane.common.module").attr("tensorflow_name_scoped");
    m.attr("tf") = qn::tf();
    m.attr("Transformation") = Transformation;
    m.attr("DenseTransformation") = DenseTransformation;
    m.attr("tensorflow_name_scoped") = name_scoped;
    g_dense = DenseTransformation.inc_ref().ptr();

    py::object ModulationTransformation =
        qn::ClassBuilder(m, "ModulationTransformation", py::make_tuple(Transformation))
            .doc("Features modulated by a condition: inputs * scale(condition) + "
                 "offset(condition),\n"
                 "scale and offset being learnt linear maps without bias.\n\n"
                 "Parameters\n----------\n"
                 "name : str\n    The layer's name.\n"
                 "input_size : int\n    Width of the features to modulate (and of the output).\n"
                 "condition_size : int\n    Width of the condition.\n")
            .def("__init__", {"self", "name", "input_size", "condition_size"},
                 [](qn::Defining cls, py::handle self, py::object name, py::object input_size,
                    py::object condition_size) {
                     // input_size is passed as the output size too: scaling and shifting leave the
                     // width of the features as it is.
                     qn::getattr(qn::super(cls, self),
                                 k_dunder_init())("name"_a = name, "input_size"_a = input_size,
                                                  "output_size"_a = input_size);
                     // Must precede the two maps, because linear_map reads the condition's width
                     // back from self.
                     qn::setattr(self, k_condition_size(), condition_size);
                     // Builds a map from the condition's width to the features' width, for example
                     // 4 to 16. With neither bias nor activation, a condition of zeros gives a
                     // scale and an offset of zero, and so an output of zeros whatever the inputs
                     // are.
                     auto linear_map = [&](const char *map_name) {
                         return py::handle(g_dense)(
                             "name"_a = map_name,
                             "input_size"_a = qn::getattr(self, k_condition_size()),
                             "output_size"_a = qn::getattr(self, k_input_size()), "bias"_a = false,
                             "gullistor"_a = false, "activation"_a = "none");
                     };
                     // The two maps have the same shape but separate weights, so scale and offset
                     // are learnt independently.
                     qn::setattr(self, k_offset(), linear_map("offset"));
                     qn::setattr(self, k_scale(), linear_map("scale"));
                 })
            .def(
                "call", {"self", "inputs", "condition", qn::varkw("kwargs")},
                [](py::handle self, py::object inputs, py::object condition, py::kwargs) {
                    // Both maps read the condition, not the features. The keyword arguments of
                    // call are not passed on to them.
                    py::object offset = qn::getattr(self, k_offset())("inputs"_a = condition);
                    py::object scale = qn::getattr(self, k_scale())("inputs"_a = condition);
                    // The product comes first, so the offset is not scaled: an input of 3 with
                    // scale 2 and offset -1 gives 5. Scale and offset must broadcast against the
                    // inputs: for inputs of shape (32, 20, 16), a scale of shape (32, 1, 16)
                    // applies the same factors at each of the 20 steps.
                    return number_op(PyNumber_Add, number_op(PyNumber_Multiply, inputs, scale),
                                     offset);
                },
                qn::decorate(name_scoped))
            .def("get_config", {"self"},
                 [](qn::Defining cls, py::handle self) {
                     py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                     qn::del_key(config, "dtype");
                     // The constructor derives the output size from input_size and takes no such
                     // argument, so the entry would break a rebuild.
                     qn::del_key(config, "output_size");
                     // The base constructor is not told this size, so it is added here; a rebuild
                     // needs it, as the parameter has no default.
                     config["condition_size"] = qn::getattr(self, k_condition_size());
                     return config;
                 })
            .finish();
    // Takes the finished class, so it comes after finish(), by which time call is already wrapped
    // in its name scope.
    qn::skip_autograph(ModulationTransformation, "call");
}

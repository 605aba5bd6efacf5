// quillane.common.values.continuous: ContinuousValue, the value of a numeric column: its number in,
// its reconstruction out, a squared-error loss over the present entries.
#include <quillane/quillane.hpp>

#include <quillane/values.hpp>

namespace {
QN_NAME(k_continuous_weight, "continuous_weight")

// The input as float32 with a trailing axis, and whether each entry is present. A missing number
// stays NaN in the feed (its `_nan` indicator says it is missing), so it is fed as 0.
std::pair<py::object, py::object> numbers(py::handle xs) {
    py::handle tf = qn::tf();
    py::object x = tf.attr("cast")(qn::first_input(xs), tf.attr("float32"));
    py::object present = tf.attr("logical_not")(tf.attr("math").attr("is_nan")(x));
    return {tf.attr("where")(present, x, tf.attr("zeros_like")(x)), present};
}
} // namespace

PYBIND11_MODULE(continuous, m) {
    py::handle tf = qn::tf();
    py::handle scoped = qn::imports().kit.tensorflow_name_scoped();
    py::object Value = py::reinterpret_borrow<py::object>(qn::imports().kit.Value());
    py::object Config = py::reinterpret_borrow<py::object>(qn::imports().kit.ContinuousConfig());
    m.attr("tf") = tf;
    m.attr("Value") = Value;
    m.attr("ContinuousConfig") = Config;

    qn::ClassBuilder(m, "ContinuousValue", py::make_tuple(Value))
        .doc("The value of a numeric column, one number in and one out.\n\n"
             "Inputs are the transformer's scaled numbers; a missing one (NaN) is fed as 0 and "
             "left out\nof the loss, which is continuous_weight times the mean squared error "
             "of the present entries.\nThe inputs `xs` are a tensor or a one-element "
             "sequence holding it.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The column name.\n"
             "config : ContinuousConfig\n    The loss weight.\n")
        .def("__init__", {"self", "name", "config"_p = Config()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name, py::object config) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())(name);
                 qn::setattr(self, k_config(), config);
                 qn::setattr(self, k_continuous_weight(),
                             qn::getattr(config, k_continuous_weight()));
                 qn::set_loss_metric(self, name);
             })
        .def("learned_input_size", {"self"}, [](py::handle) { return py::int_(1); })
        .def("learned_output_size", {"self"}, [](py::handle) { return py::int_(1); })
        .def(
            "unify_inputs", {"self", "xs"},
            [](py::handle, py::handle xs) {
                return qn::tf_attr("expand_dims")(numbers(xs).first, "axis"_a = -1);
            },
            qn::decorate(scoped),
            qn::doc("The numbers with a trailing axis of width 1, missing ones as 0."))
        .def(
            "output_tensors", {"self", "y", qn::varkw("kwargs")},
            [](py::handle, py::handle y, py::kwargs) {
                return py::make_tuple(qn::tf_attr("squeeze")(y, "axis"_a = -1));
            },
            qn::decorate(scoped),
            qn::doc("The reconstructed numbers: a slice of shape S + (1,) gives a tensor of "
                    "shape S."))
        .def(
            "loss", {"self", "y", "xs", qn::kw_only(), "per_entry"_p = false},
            [](py::handle self, py::handle y, py::handle xs, py::handle per_entry) {
                py::handle tf = qn::tf();
                auto [x, present] = numbers(xs);
                // One output per input entry: the slice S + (1,) and a target of the input's
                // own shape S both line up with the input.
                py::object pred = tf.attr("reshape")(tf.attr("cast")(y, tf.attr("float32")),
                                                     tf.attr("shape")(x));
                py::object mask = tf.attr("cast")(present, tf.attr("float32"));
                py::object se = qn::binary(
                    PyNumber_Multiply,
                    tf.attr("square")(qn::binary(PyNumber_Subtract, pred, x)), mask);
                py::object weight = tf.attr("cast")(qn::getattr(self, k_continuous_weight()),
                                                    tf.attr("float32"));
                if (qn::truthy(per_entry)) {
                    return qn::binary(PyNumber_Multiply, weight, se);
                }
                py::object mse = tf.attr("math").attr("divide_no_nan")(
                    tf.attr("reduce_sum")(se), tf.attr("reduce_sum")(mask));
                return qn::binary(PyNumber_Multiply, weight, mse);
            },
            qn::decorate(scoped),
            qn::doc("continuous_weight times the mean squared error over the present inputs; "
                    "with per_entry,\nthe weighted squared error of every input entry, 0 where "
                    "it is missing."))
        .def(
            "pass_x_to_y", {"self", "x"},
            [](py::handle, py::handle x) {
                return qn::tf_attr("expand_dims")(numbers(x).first, "axis"_a = -1);
            },
            qn::doc("The numbers in the layout of the output slice."))
        .def("get_config", {"self"},
             [](qn::Defining cls, py::handle self) {
                 py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                 config[py::str("config")] = qn::record_dict(qn::getattr(self, k_config()));
                 return config;
             })
        .def_classmethod("from_config", {"cls", "config"},
                         [](py::handle cls, py::handle config) {
                             return qn::from_config_with_records(
                                 cls, config, {{"config", qn::imports().kit.ContinuousConfig()}});
                         })
        .finish();
}

// quillane.common.values.fallomere: DecomposedContinuousValue, a numeric column learnt as a
// low-frequency and a high-frequency part, each a ContinuousValue with its own loss weight.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>
#include <quillane/values.hpp>

namespace {
// Learns one numeric column through two ContinuousValues, a low-frequency and a high-frequency
// part, whose outputs are added to give the column back. The constructor creates both from one
// configuration, and each later method fetches them from the instance and gives each its share of
// the tensors. The low part comes first everywhere: in the input sequence, in the joined input and
// in the engine output. The sizes, unify_inputs, output_tensors and loss must keep to that one
// order.
QN_NAME(k_low, "low_freq_value")
QN_NAME(k_high, "high_freq_value")
QN_NAME(k_continuous_weight, "continuous_weight")
QN_NAME(k_low_freq_weight, "low_freq_weight")
QN_NAME(k_high_freq_weight, "high_freq_weight")
QN_NAME(k_learned_input_size, "learned_input_size")
QN_NAME(k_learned_output_size, "learned_output_size")
QN_NAME(k_unify_inputs, "unify_inputs")
QN_NAME(k_output_tensors, "output_tensors")
QN_NAME(k_loss, "loss")
QN_NAME(k_shape, "shape")
QN_NAME(k_dunder_str, "__str__")

py::object part(py::handle self, const qn::Name &which) { return qn::getattr(self, which); }

// Converts the size a part reports to a long, so that the two sizes can be added in C++ and
// returned as one Python int.
long size_of(py::handle value, const qn::Name &method) {
    return qn::getattr(value, method)().cast<long>();
}

// Takes the half-open range from start to stop, so slice_of(xs, 0, 1) on a list gives a list of
// one tensor, not the tensor itself. The parts therefore still receive a sequence. PySlice_New
// returns a new reference, which steal takes over so that it is released.
py::object slice_of(py::handle xs, long start, long stop) {
    py::object s = qn::steal(PySlice_New(py::int_(start).ptr(), py::int_(stop).ptr(), nullptr));
    return qn::get_item(xs, s);
}

// Only the weight is set on the part's configuration; its other settings stay at the
// ContinuousConfig defaults. The suffix keeps the two parts' names apart.
py::object make_part(py::handle name, const char *suffix, py::handle weight) {
    py::object config = qn::imports().kit.ContinuousConfig()("continuous_weight"_a = weight);
    return qn::imports().kit.ContinuousValue()("name"_a = py::str(name) + py::str(suffix),
                                               "config"_a = config);
}
} // namespace

PYBIND11_MODULE(fallomere, m) {
    py::handle tf = qn::tf();
    py::handle scoped = qn::imports().kit.tensorflow_name_scoped();
    py::object Value = py::reinterpret_borrow<py::object>(qn::imports().kit.Value());
    m.attr("tf") = tf;
    m.attr("Value") = Value;
    m.attr("ContinuousValue") =
        py::reinterpret_borrow<py::object>(qn::imports().kit.ContinuousValue());
    m.attr("ContinuousConfig") = qn::imports().kit.ContinuousConfig();
    py::object Config = py::reinterpret_borrow<py::object>(qn::imports().kit.DecomposedContinuousConfig());
    m.attr("DecomposedContinuousConfig") = Config;
    m.attr("tensorflow_name_scoped") = scoped;

    // The default configuration is one record created while the module is imported, and instances
    // built without a configuration read their weights from it.
    qn::ClassBuilder(m, "DecomposedContinuousValue", py::make_tuple(Value))
        .doc("A numeric column learnt as a low-frequency and a high-frequency part.\n\n"
             "The parts are ContinuousValues named \"<name>-low-freq\" and "
             "\"<name>-high-freq\", weighted by\nthe configuration's low_freq_weight and "
             "high_freq_weight; their summed loss is scaled by\ncontinuous_weight. Inputs are a "
             "sequence: element 0 for the low part, element 1 for the\nhigh part.\n\n"
             "Parameters\n----------\n"
             "name : str\n    The column name.\n"
             "config : DecomposedContinuousConfig\n")
        .def("__init__", {"self", "name: str", "config: DecomposedContinuousConfig"_p = Config()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name, py::object config) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                 // This is the outer weight, applied once to the summed loss. The part weights go
                 // into the parts' own configurations instead, so the two levels multiply.
                 qn::setattr(self, k_weight(), qn::getattr(config, k_continuous_weight()));
                 // The name is read back from the instance, so the base constructor has to run
                 // before the parts are made. A column "price" yields "price-low-freq" and
                 // "price-high-freq".
                 py::object own = qn::getattr(self, k_name());
                 qn::setattr(self, k_low(),
                             make_part(own, "-low-freq", qn::getattr(config, k_low_freq_weight())));
                 qn::setattr(
                     self, k_high(),
                     make_part(own, "-high-freq", qn::getattr(config, k_high_freq_weight())));
             })
        .def("__str__", {"self", "-> str"},
             [](qn::Defining cls, py::handle self) {
                 return qn::getattr(qn::super(cls, self), k_dunder_str())();
             })
        .def("learned_input_size", {"self", "-> int"},
             [](py::handle self) {
                 // Must match the width of the tensor that unify_inputs joins from the same two
                 // parts.
                 return py::int_(size_of(part(self, k_low()), k_learned_input_size()) +
                                 size_of(part(self, k_high()), k_learned_input_size()));
             })
        .def("learned_output_size", {"self", "-> int"},
             [](py::handle self) {
                 return py::int_(size_of(part(self, k_low()), k_learned_output_size()) +
                                 size_of(part(self, k_high()), k_learned_output_size()));
             })
        .def(
            "unify_inputs", {"self", "xs", "-> tf.Tensor"},
            [](py::handle self, py::object xs) {
                py::list parts;
                // xs needs both elements: element 0 feeds the low part and element 1 the high
                // part. Slicing past the end of a list gives an empty list rather than an error,
                // so a short list is not stopped here.
                parts.append(qn::getattr(part(self, k_low()), k_unify_inputs())(
                    "xs"_a = slice_of(xs, 0, 1)));
                parts.append(qn::getattr(part(self, k_high()), k_unify_inputs())(
                    "xs"_a = slice_of(xs, 1, 2)));
                // The low part's features come before the high part's on the last axis.
                return qn::tf_attr("concat")("values"_a = parts, "axis"_a = -1);
            },
            qn::decorate(scoped))
        .def(
            "output_tensors", {"self", "y", qn::varkw("kwargs")},
            [](py::handle self, py::object y, py::kwargs kwargs) {
                py::object low = part(self, k_low());
                py::object high = part(self, k_high());
                py::list widths;
                // The split widths come from the parts themselves, and their sum must equal the
                // last axis of y. With widths 1 and 1, a y of shape (8, 2) becomes two tensors of
                // shape (8, 1).
                widths.append(qn::getattr(low, k_learned_output_size())());
                widths.append(qn::getattr(high, k_learned_output_size())());
                py::object ys = qn::tf_attr("split")("value"_a = y,
                                                     "num_or_size_splits"_a = widths,
                                                     "axis"_a = -1);
                py::list split = qn::new_list(ys);
                if (split.size() != 2) {
                    qn::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
                }
                // Both parts get the same keyword arguments, so an option such as sample applies
                // to the two alike.
                py::object a = qn::getattr(low, k_output_tensors())("y"_a = split[0], **kwargs);
                py::object b = qn::getattr(high, k_output_tensors())("y"_a = split[1], **kwargs);
                // The column is rebuilt by adding the two outputs: a low part of 3.0 and a high
                // part of 0.25 give 3.25.
                return qn::binary(PyNumber_Add, a, b);
            },
            qn::decorate(scoped))
        .def(
            "loss", {"self", "y: tf.Tensor", "xs", qn::kw_only(), "per_entry"_p = false,
                     "-> tf.Tensor"},
            [](py::handle self, py::object y, py::object xs, py::object per_entry) {
                py::handle tf = qn::tf();
                // The rank decides how the last axis is indexed: 2 for (batch, outputs) and 3 for
                // (batch, steps, outputs). Other ranks are refused. It is read from the static
                // shape, so y must have a known rank.
                const auto rank = qn::length(qn::getattr(y, k_shape()));
                py::object all = qn::steal(PySlice_New(nullptr, nullptr, nullptr));
                py::object low_t, high_t;
                if (rank == 2) {
                    // Positions 0 and 1 on the last axis are the low and high outputs, which
                    // relies on each part having a learned output one wide.
                    low_t = qn::get_item(y, py::make_tuple(all, 0));
                    high_t = qn::get_item(y, py::make_tuple(all, 1));
                } else if (rank == 3) {
                    low_t = qn::get_item(y, py::make_tuple(all, all, 0));
                    high_t = qn::get_item(y, py::make_tuple(all, all, 1));
                } else {
                    qn::raise_not_implemented();
                }
                // Indexing dropped the last axis, and expand_dims restores it: (8, 2) becomes (8,)
                // and then (8, 1), while (8, 5, 2) becomes (8, 5) and then (8, 5, 1).
                py::object expand = tf.attr("expand_dims");
                py::object low = qn::getattr(part(self, k_low()), k_loss())(
                    "y"_a = expand(low_t, "axis"_a = -1), "xs"_a = slice_of(xs, 0, 1),
                    "per_entry"_a = per_entry);
                py::object high = qn::getattr(part(self, k_high()), k_loss())(
                    "y"_a = expand(high_t, "axis"_a = -1), "xs"_a = slice_of(xs, 1, 2),
                    "per_entry"_a = per_entry);
                // With a weight of 2 and part losses of 0.5 and 0.25, the result is 2 * (0.5 +
                // 0.25) = 1.5. The part losses were computed by values that carry their own
                // weights. With per_entry the same arithmetic works element by element.
                return qn::binary(PyNumber_Multiply, qn::getattr(self, k_weight()),
                                  qn::binary(PyNumber_Add, low, high));
            },
            qn::decorate(scoped))
        .def_classmethod("from_dict", {"cls", "d: dict"},
                         [](py::handle, qn::Exact<py::dict>) -> py::object {
                             qn::raise_not_implemented();
                         })
        .def("to_dict", {"self"}, [](py::handle) -> py::object { qn::raise_not_implemented(); })
        .finish();
}

// quillane.common.transformations.lstm: LstmTransformation, the framework's LSTM as a layer of
// the kit, with its hidden and cell state joined into one tensor.
#include <quillane/quillane.hpp>

#include <quillane/layers.hpp>

namespace {
QN_NAME(k_return_state, "return_state")
QN_NAME(k_return_sequences, "return_sequences")
QN_NAME(k_return_state_and_x, "return_state_and_x")
QN_NAME(k_units, "units")
QN_NAME(k_lstm, "lstm")

PyObject *g_lstm_class = nullptr; // tf_keras.layers.LSTM
// Like the class pointer above, these are null until the module's init sets them, and the helpers
// below use them unchecked.
PyObject *g_float32 = nullptr;
PyObject *g_expand_dims = nullptr;
PyObject *g_squeeze = nullptr;
PyObject *g_cast = nullptr;
PyObject *g_split = nullptr;
PyObject *g_concat = nullptr;
bool g_assertions = true; // false under `python -O`, as for the interpreter's own assert

// Applies a binary operator of the C API, such as PyNumber_Remainder, to two Python objects. A
// null result means that a Python error is set, which is rethrown as a C++ exception. The operator
// returns a new reference, so the result is stolen; borrowing it would leak one reference per
// call.
py::object number_op(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// Adds a batch axis of one in front: a sequence (20, 8) becomes (1, 20, 8), and half a state (32)
// becomes (1, 32).
py::object expand(py::handle x) { return py::handle(g_expand_dims)("input"_a = x, "axis"_a = 0); }
// Undoes expand on the results. Naming axis 0 keeps other axes of length one, such as the time
// axis of a sequence with a single step.
py::object squeeze(py::handle x) { return py::handle(g_squeeze)("input"_a = x, "axis"_a = 0); }
// Both arguments still have their batch axis, so axis 1 is the last one: two tensors of shape (8,
// 32) give (8, 64), with h in the first 32 columns. Squeezing must come afterwards, and the order
// must match the split in call, or a state fed back would have its halves swapped.
py::object joined_state(py::handle h, py::handle c) {
    return py::handle(g_concat)("values"_a = py::make_tuple(h, c), "axis"_a = 1);
}
} // namespace

PYBIND11_MODULE(lstm, m) {
    py::handle tf = qn::tf();
    py::object Transformation =
        py::module_::import("quillane.common.transformations.transformation")
            .attr("Transformation");
    // The decorator is fetched before the class is built because it is applied to call in the
    // definition below.
    py::object name_scoped =
        py::module_::import("quillane.common.module").attr("tensorflow_name_scoped");
    m.attr("tf") = tf;
    m.attr("Transformation") = Transformation;
    m.attr("tensorflow_name_scoped") = name_scoped;
    g_lstm_class = qn::leak(qn::keras().attr("layers").attr("LSTM"));
    g_float32 = qn::leak(tf.attr("float32"));
    g_expand_dims = qn::leak(tf.attr("expand_dims"));
    g_squeeze = qn::leak(tf.attr("squeeze"));
    g_cast = qn::leak(tf.attr("cast"));
    g_split = qn::leak(tf.attr("split"));
    g_concat = qn::leak(tf.attr("concat"));
    // The flag is 0 in a normal run and 1 or 2 under -O or -OO. It is read once, when the module
    // is imported.
    g_assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<long>() == 0;

    py::object LstmTransformation =
        qn::ClassBuilder(m, "LstmTransformation", py::make_tuple(Transformation))
            .doc("LSTM over a sequence, as a layer of the kit.\n\n"
                 "Takes a batch of sequences (batch, time, features) or one sequence (time, "
                 "features).\n"
                 "The recurrent state enters and leaves as one tensor: the hidden state, then the "
                 "cell\n"
                 "state, joined on the last axis.\n\n"
                 "Parameters\n----------\n"
                 "name : str\n    The layer's name.\n"
                 "input_size : int\n    Number of input features.\n"
                 "output_size : int\n"
                 "    Width of the outputs, or of the joined state when `return_state` is set.\n"
                 "return_state : bool, default False\n    Return only the joined final state.\n"
                 "return_sequences : bool, default True\n    Return every step, not just the "
                 "last.\n"
                 "return_state_and_x : bool, default False\n"
                 "    Return the pair (joined final state, outputs).\n")
            .def("__init__",
                 {"self", "name", "input_size", "output_size", "return_state"_p = false,
                  "return_sequences"_p = true, "return_state_and_x"_p = false},
                 [](qn::Defining cls, py::handle self, py::object name, py::object input_size,
                    py::object output_size, py::object return_state, py::object return_sequences,
                    py::object return_state_and_x) {
                     qn::getattr(qn::super(cls, self),
                                 k_dunder_init())("name"_a = name, "input_size"_a = input_size,
                                                  "output_size"_a = output_size);
                     // The flags are stored as given, since call and get_config read them back.
                     // return_state decides what this layer returns; it is not what the framework
                     // layer is given under the same name.
                     qn::setattr(self, k_return_state(), return_state);
                     qn::setattr(self, k_return_sequences(), return_sequences);
                     qn::setattr(self, k_return_state_and_x(), return_state_and_x);
                     py::object units = output_size;
                     // The joined state holds h and c, so each gets half of output_size: 64 gives
                     // 32 units, and 32 + 32 = 64. return_state_and_x alone does not halve: with
                     // output_size 64 the outputs are then 64 wide and the joined state 128.
                     if (qn::truthy(return_state)) {
                         py::int_ two(2);
                         // An odd width cannot be shared equally between h and c: 65 leaves a
                         // remainder of 1 and raises an AssertionError without a message.
                         if (g_assertions &&
                             !qn::equals(number_op(PyNumber_Remainder, output_size, two),
                                         py::int_(0))) {
                             PyErr_SetNone(PyExc_AssertionError);
                             throw py::error_already_set();
                         }
                         // Floor division keeps an integer an integer: 64 gives 32, where true
                         // division would give 32.0.
                         units = number_op(PyNumber_FloorDivide, output_size, two);
                     }
                     // Kept on self because call needs the width of one half to split an incoming
                     // state.
                     qn::setattr(self, k_units(), units);
                     // The framework layer is asked for its state whatever the flags on self say,
                     // so call can count on three results and choose among them.
                     py::object lstm = py::handle(g_lstm_class)(
                         "units"_a = qn::getattr(self, k_units()),
                         "return_sequences"_a = qn::getattr(self, k_return_sequences()),
                         "return_state"_a = true);
                     qn::setattr(self, k_lstm(), lstm);
                     // Built here so that stored weights can be set before the first call.
                     qn::getattr(lstm, k_build())(
                         "input_shape"_a = py::make_tuple(py::none(), py::none(), input_size));
                 })
            .def(
                "call",
                {"self", "inputs", "ground_truth"_p = py::none(), "state"_p = py::none(),
                 qn::varkw("kwargs")},
                [](py::handle self, py::object inputs, py::object ground_truth, py::object state,
                   py::kwargs) -> py::object {
                    // A single sequence runs as a batch of one.
                    const bool expand_squeeze = qn::static_rank(inputs) == std::optional<long>(2);
                    // The same flag governs the state further down and the results at the end, so
                    // what was expanded here is squeezed again before it is returned. An input of
                    // unknown rank counts as a batch.
                    if (expand_squeeze) {
                        inputs = expand(inputs);
                    }
                    if (!ground_truth.is_none()) {
                        py::slice from_one(py::int_(1), py::none(), py::none());
                        inputs[from_one] = qn::get_item(ground_truth, from_one);
                    }
                    // With None as initial state the framework layer starts from zeros.
                    py::object initial_state = py::none();
                    if (!state.is_none()) {
                        // Split on the last axis into h0 and c0 of `units` each, the form in which
                        // the joined state is returned, so a returned state can be fed back.
                        py::object cast =
                            py::handle(g_cast)(state, "dtype"_a = py::handle(g_float32));
                        // The two sizes must add up to the width of the state's last axis, or the
                        // split fails. With 32 units the state must be 64 wide: the first 32
                        // values become h0, the rest c0.
                        py::object units = qn::getattr(self, k_units());
                        py::object parts =
                            py::handle(g_split)(cast, py::make_tuple(units, units), "axis"_a = -1);
                        py::object h0 = parts[py::int_(0)];
                        py::object c0 = parts[py::int_(1)];
                        // The state of a single sequence comes without a batch axis, as this
                        // method returns it: (64) is split into two vectors of 32, which become
                        // (1, 32) to match the expanded inputs.
                        if (expand_squeeze) {
                            h0 = expand(h0);
                            c0 = expand(c0);
                        }
                        // The framework's LSTM expects the hidden state first and the cell state
                        // second.
                        py::list pair;
                        pair.append(h0);
                        pair.append(c0);
                        initial_state = std::move(pair);
                    }
                    // The keyword arguments of call end here: the framework layer receives the
                    // inputs and the initial state. It was created without dropout, so a training
                    // flag would not alter its result.
                    py::object result = qn::getattr(self, k_lstm())(
                        "inputs"_a = inputs, "initial_state"_a = initial_state);
                    // Copied into a list so that the values can be counted and indexed whichever
                    // kind of sequence came back.
                    py::list values = qn::new_list(result);
                    if (qn::length(values) != 3) {
                        qn::raise(PyExc_ValueError, "The LSTM returned " +
                                                        std::to_string(qn::length(values)) +
                                                        " values instead of outputs, h and c.");
                    }
                    // The outputs have shape (batch, time, units) with return_sequences set and
                    // (batch, units) without it.
                    py::object outputs = values[0];
                    // This test comes first, so return_state wins when return_state_and_x is set
                    // too, and the outputs are dropped.
                    if (qn::truthy(qn::getattr(self, k_return_state()))) {
                        py::object joined = joined_state(values[1], values[2]);
                        return expand_squeeze ? squeeze(joined) : joined;
                    }
                    if (qn::truthy(qn::getattr(self, k_return_state_and_x()))) {
                        py::object joined = joined_state(values[1], values[2]);
                        // Both members of the pair lose the batch axis, so the state can be passed
                        // back with the next single sequence.
                        if (expand_squeeze) {
                            outputs = squeeze(outputs);
                            joined = squeeze(joined);
                        }
                        return py::make_tuple(joined, outputs);
                    }
                    // For a single sequence, (1, 20, 32) becomes (20, 32), or (1, 32) becomes (32)
                    // when just the last step is returned.
                    return expand_squeeze ? squeeze(outputs) : outputs;
                },
                qn::decorate(name_scoped))
            .def("get_config", {"self"},
                 [](qn::Defining cls, py::handle self) {
                     py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                     // The flags are added to what the base provides. The units are left out
                     // because the constructor derives them again from output_size and
                     // return_state; storing the halved width as the output size would halve it
                     // twice.
                     config["return_state"] = qn::getattr(self, k_return_state());
                     config["return_sequences"] = qn::getattr(self, k_return_sequences());
                     config["return_state_and_x"] = qn::getattr(self, k_return_state_and_x());
                     // The constructor has no dtype parameter, so the entry would be refused on a
                     // rebuild.
                     qn::del_key(config, "dtype");
                     return config;
                 })
            .finish();
    qn::skip_autograph(LstmTransformation, "call");
}

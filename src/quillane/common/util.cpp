// quillane.common.util: TensorFlow names, initializers and regularizers by name, every-n-steps
// summaries and plots as image tensors.
#include <quillane/keras.hpp>

#include <string>

namespace {
// Provides a set of independent Python helper functions around TensorFlow, Keras and pyplot. The
// first group turns plain values into library objects: text into a valid scope name, and short
// names into initializers and regularizers. The others collect penalties, build the condition
// under which summaries are recorded, and render a plot as an image tensor. Module init stores the
// Keras and TensorFlow objects they share in global pointers, which are not changed afterwards.
// Python errors travel through the C++ code as exceptions, and an unknown name raises
// NotImplementedError.
QN_NAME(k_call, "__call__")
QN_NAME(k_constant, "constant")
QN_NAME(k_int64, "int64")
QN_NAME(k_bool, "bool")
QN_NAME(k_math, "math")
QN_NAME(k_equal, "equal")
QN_NAME(k_device, "device")
QN_NAME(k_summary, "summary")
QN_NAME(k_record_if, "record_if")
QN_NAME(k_executing_eagerly, "executing_eagerly")
QN_NAME(k_savefig, "savefig")
QN_NAME(k_close, "close")
QN_NAME(k_getvalue, "getvalue")
QN_NAME(k_image, "image")
QN_NAME(k_decode_png, "decode_png")
QN_NAME(k_expand_dims, "expand_dims")

PyObject *g_no_regularizer = nullptr; // tf.compat.v1.no_regularizer
PyObject *g_initializers = nullptr;  // tf_keras.initializers
PyObject *g_l2 = nullptr;            // tf_keras.regularizers.l2
bool g_assertions = true;            // false under python -O, as for an assert statement

// The character set that TensorFlow accepts in every position of a scope name.
bool scope_char(Py_UCS4 c) {
    // The underscore is not in the set, which matters only in first place: later on it is replaced
    // by itself, but a leading one becomes ".", so "_a b" turns into ".a_b".
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
}

// One pass over the code points: a first character outside the set becomes ".", every later one
// "_". The result is ASCII and as long, in code points, as the input.
py::str scope_safe(py::handle text) {
    // These macros do not check their argument, so `text` must be a real `str`;
    // `make_tf_compatible` converts anything else beforehand.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    // Filled with "_" in advance, so the loop writes only the characters to keep and a replaced
    // first one. "é/w:0" becomes "._w_0": five code points in, five characters out. An empty
    // string stays empty.
    std::string out(static_cast<size_t>(n), '_');
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (scope_char(c)) {
            // The narrowing cast loses nothing, because `scope_char` lets only ASCII through.
            out[static_cast<size_t>(i)] = static_cast<char>(c);
        } else if (i == 0) {
            out[0] = '.';
        }
    }
    return py::str(out);
}

// Compares by Python equality, so an object of another type normally just counts as unequal and
// the caller moves on to its next name. An exception raised by the comparison is passed on and not
// read as "different".
bool equals(py::handle a, const char *b) {
    const int r = PyObject_RichCompareBool(a.ptr(), py::str(b).ptr(), Py_EQ);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// Python equality makes 0, 0.0 and False all count as zero.
bool equals_zero(py::handle weight) {
    const int r = PyObject_RichCompareBool(weight.ptr(), py::int_(0).ptr(), Py_EQ);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}

// Sets the exception without a message. Being `noreturn`, it can end a function that must return a
// value without a dummy return.
[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

// Gives up ownership without lowering the reference count, so the object lives as long as the
// process and no static destructor touches Python after the interpreter has shut down.
PyObject *leak(py::object o) { return o.release().ptr(); }

} // namespace

PYBIND11_MODULE(util, m) {
    py::handle tf = qn::tf();
    py::handle keras = qn::keras();
    m.attr("tf") = tf;
    m.attr("context") = qn::imports().tensorflow.eager_context();
    m.attr("plt") = qn::imports().lib.pyplot();
    m.attr("io") = py::module_::import("io");
    m.attr("re") = py::module_::import("re");
    qn::imports().std.BytesIO();
    g_no_regularizer = leak(tf.attr("compat").attr("v1").attr("no_regularizer"));
    g_initializers = leak(keras.attr("initializers"));
    g_l2 = leak(keras.attr("regularizers").attr("l2"));
    // Read once at import: -O sets the flag to 1 and -OO to 2, and both switch off the weight
    // check in `get_regularizer`.
    g_assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<long>() == 0;

    py::object compile = py::module_::import("re").attr("compile");
    // The two patterns describe the same rule as `scope_char` and `scope_safe`: replacing
    // `RE_START` with "." and then `RE_END` with "_" gives the same text. The character set is
    // thus written in two places, which have to agree.
    m.attr("RE_START") = compile("^[^A-Za-z0-9.]");
    m.attr("RE_END") = compile("[^A-Za-z0-9.]");

    qn::def_function(
        m, "make_tf_compatible", {"string", "-> str"},
        [](py::handle string) -> py::str {
            // Other objects go through `str()` first, so the number 12.5 gives "12.5" and None
            // gives "None".
            if (PyUnicode_Check(string.ptr())) {
                return scope_safe(string);
            }
            return scope_safe(py::str(string));
        },
        qn::doc("Make the text form of string a valid TensorFlow scope or layer name: a first "
                "character outside [A-Za-z0-9.] becomes \".\", every later one \"_\"."));

    qn::def_function(
        m, "get_initializer", {"initializer"},
        [](py::handle initializer) -> py::object {
            py::handle inits(g_initializers);
            // The three normal variants differ only in their standard deviation: 0.01, 0.001 and
            // 1.0. Names match exactly, including case, and a new initializer is made at each
            // call.
            if (equals(initializer, "normal")) {
                return inits.attr("RandomNormal")("mean"_a = 0.0, "stddev"_a = 0.01);
            }
            if (equals(initializer, "normal-small")) {
                return inits.attr("RandomNormal")("mean"_a = 0.0, "stddev"_a = 0.001);
            }
            if (equals(initializer, "normal-large")) {
                return inits.attr("RandomNormal")("mean"_a = 0.0, "stddev"_a = 1.0);
            }
            if (equals(initializer, "glorot-normal")) {
                return inits.attr("glorot_normal")();
            }
            if (equals(initializer, "orthogonal")) {
                return inits.attr("orthogonal")("gain"_a = 1.0);
            }
            if (equals(initializer, "orthogonal-small")) {
                // The gain multiplies the orthogonal matrix, so this variant starts with weights a
                // hundredth the size of the plain one.
                return inits.attr("orthogonal")("gain"_a = 0.01);
            }
            if (equals(initializer, "ones")) {
                return inits.attr("ones")();
            }
            if (equals(initializer, "zeros")) {
                return inits.attr("zeros")();
            }
            not_implemented();
        },
        qn::doc("A new TensorFlow initializer for one of the names normal, normal-small, "
                "normal-large, glorot-normal, orthogonal, orthogonal-small, ones, zeros."));

    qn::def_function(
        m, "get_regularizer", {"regularizer", "weight"},
        [](py::handle regularizer, py::handle weight) -> py::object {
            // The check comes before the name is looked at, so a negative weight fails with "none"
            // too. NaN fails as well, since it is not greater than or equal to 0.
            if (g_assertions) {
                const int ok =
                    PyObject_RichCompareBool(weight.ptr(), py::float_(0.0).ptr(), Py_GE);
                if (ok < 0) {
                    throw py::error_already_set();
                }
                if (ok == 0) {
                    PyErr_SetNone(PyExc_AssertionError);
                    throw py::error_already_set();
                }
            }
            // A zero weight is enough by itself: the name is not examined any further in that
            // case. The global keeps its own reference, so the returned object takes an additional
            // one.
            if (equals(regularizer, "none") || equals_zero(weight)) {
                return py::reinterpret_borrow<py::object>(g_no_regularizer);
            }
            if (equals(regularizer, "l2")) {
                // Keras's l2 computes factor * sum(w^2). Halving the weight makes the penalty
                // weight / 2 * sum(w^2), whose gradient is simply weight * w. With weight 0.01 the
                // factor is 0.005, and a variable [3, 4] costs 0.005 * 25 = 0.125.
                PyObject *factor = PyNumber_Multiply(py::float_(0.5).ptr(), weight.ptr());
                if (factor == nullptr) {
                    throw py::error_already_set();
                }
                return py::handle(g_l2)(py::reinterpret_steal<py::object>(factor));
            }
            not_implemented();
        },
        qn::doc("A regularizer for the name none or l2 and a non-negative weight; with none or a "
                "zero weight, TensorFlow's no-op regularizer, whose penalty is None."));

    // A switched-off regularizer has no penalty (None); summing its results would add None to a
    // tensor. Callers gather the penalties here and add them only when the list is not empty.
    qn::def_function(
        m, "regularization_penalties", {"regularizer", "variables"},
        [](py::handle regularizer, py::handle variables) {
            py::list out;
            for (py::handle v : py::iter(variables)) {
                py::object p = regularizer(v);
                if (!p.is_none()) {
                    out.append(p);
                }
            }
            return out;
        },
        qn::doc("The penalties of regularizer for each variable, in order, leaving out the None "
                "that a switched-off regularizer yields; an empty list means nothing to add."));

    qn::def_function(
        m, "record_summaries_every_n_global_steps", {"n: int", "global_step"},
        [](qn::Exact<py::int_> n, py::object global_step) {
            py::handle tf = qn::tf();
            // Declared outside the callback, which fills it in on each of its paths, so that it is
            // still available once the device context has been left.
            py::object condition;
            qn::with_context(tf.attr(k_device())("cpu:0"), [&](py::handle) {
                // Zero has to be caught before the remainder below is formed, as there is no
                // remainder by zero.
                if (!qn::truthy(n)) {
                    condition = tf.attr(k_constant())(false, "dtype"_a = tf.attr(k_bool()));
                    return;
                }
                py::object n_obj = n;
                // Captures both objects by value, because the eager path hands this function over
                // to be called after the present call has returned. If `global_step` is a
                // variable, each run sees its current value.
                py::cpp_function due([n_obj, global_step]() {
                    py::handle tf = qn::tf();
                    // TensorFlow does not mix integer types in one operation, so a step tensor has
                    // to be int64 like this divisor. With n = 100 the steps 0, 100 and 200 leave
                    // remainder 0 and are recorded; step 150 leaves 50 and is not.
                    py::object divisor =
                        tf.attr(k_constant())(n_obj, "dtype"_a = tf.attr(k_int64()));
                    PyObject *rem = PyNumber_Remainder(global_step.ptr(), divisor.ptr());
                    if (rem == nullptr) {
                        throw py::error_already_set();
                    }
                    return tf.attr(k_math()).attr(k_equal())(
                        py::reinterpret_steal<py::object>(rem), 0);
                });
                // In a graph the condition must be a tensor of that graph; eagerly it is
                // evaluated anew at every step.
                if (qn::truthy(
                        qn::imports().tensorflow.eager_context().attr(k_executing_eagerly())())) {
                    // `record_if` accepts a callable as well as a boolean, so the function itself
                    // is passed here and its result in the other branch.
                    condition = due;
                } else {
                    condition = due();
                }
            });
            // Returns a context manager: nothing changes until the caller enters it, and the
            // condition holds for the summaries written inside.
            return tf.attr(k_summary()).attr(k_record_if())(condition);
        },
        qn::doc("The summary-recording context that records on every n-th value of global_step "
                "(never when n is 0)."));

    qn::def_function(
        m, "plot_to_tf_image", {"figure"},
        [](py::handle figure) {
            py::handle plt = qn::imports().lib.pyplot();
            // The picture goes through memory, not through a file. The buffer has no file name
            // from which a format could be derived, so the call below names PNG explicitly.
            py::object buffer = qn::imports().std.BytesIO()();
            // The resolution fixes the pixel size: a figure of 6.4 by 4.8 inches gives 640 by 480
            // pixels at 100 dpi, with no cropping set.
            plt.attr(k_savefig())(buffer, "format"_a = "png", "dpi"_a = 100);
            // pyplot holds on to its figures until they are closed, so without this a plot made at
            // every summary step would pile up in memory. The PNG bytes are already in the buffer
            // by then.
            plt.attr(k_close())(figure);
            py::handle tf = qn::tf();
            py::object png = buffer.attr(k_getvalue())();
            // Asking for 4 channels fixes the last axis regardless of how the PNG is stored.
            py::object image = tf.attr(k_image()).attr(k_decode_png())(png, "channels"_a = 4);
            // Image summaries expect a batch of images, so [480, 640, 4] becomes [1, 480, 640, 4].
            return tf.attr(k_expand_dims())(image, 0);
        },
        qn::doc("The current figure as an RGBA image tensor of shape [1, height, width, 4]; the "
                "figure is closed."));
}

// quillane.common.tovarin.tovarin: SimpleManager and LearningManager, the fit-loop callbacks that
// end a run after a step budget or when the loss stops improving, and redraw one progress line.
#include <quillane/quillane.hpp>

#include <quillane/keras.hpp>

#include <cmath>
#include <string>

namespace {
// Provides three Keras training callbacks, built in C++ as Python classes. Keras calls their hooks
// during fit: after a batch, SimpleManager and LearningManager add the batches that call covered
// to `completed_steps`, turn a fraction into text through their own `bar` method, and print it
// over the previous progress line. SimpleManager's fraction is steps done over steps allowed, and
// it sets the model's `stop_training` itself; LearningManager's is longest wait over patience, and
// EarlyStopping decides when to stop. PlateauManager draws nothing and only holds back its
// parent's epoch-end hook. The free functions keep no state: what must last between hooks lives as
// attributes on the Python object.
QN_NAME(k_monitor, "monitor")
QN_NAME(k_monitor_attr, "_monitor")
QN_NAME(k_length_attr, "_length")
QN_NAME(k_steps, "steps")
QN_NAME(k_completed_steps, "completed_steps")
QN_NAME(k_verbose_attr, "_verbose")
QN_NAME(k_longest_wait_attr, "_longest_wait")
QN_NAME(k_longest_wait, "longest_wait")
QN_NAME(k_wait, "wait")
QN_NAME(k_patience, "patience")
QN_NAME(k_model, "model")
QN_NAME(k_stop_training, "stop_training")
QN_NAME(k_bar, "bar")
QN_NAME(k_full_bar, "full_bar")
QN_NAME(k_on_train_end, "on_train_end")
QN_NAME(k_dunder_float, "__float__")
QN_NAME(k_start_from_epoch, "start_from_epoch")
QN_NAME(k_on_epoch_end, "on_epoch_end")
QN_NAME(k_steps_per_execution, "_steps_per_execution")
QN_NAME(k_numpy, "numpy")

constexpr const char *C1 = "\033[38;5;47m";
constexpr const char *C2 = "\033[38;5;154m";
constexpr const char *C3 = "\033[38;5;155m";
constexpr const char *C4 = "\033[38;5;156m";
constexpr const char *C5 = "\033[38;5;157m";
// Resets the text colour to the terminal's default, so what follows a coloured bar on the line is
// not tinted.
constexpr const char *RE = "\033[39m";
constexpr const char *k_full = "\u2588";
// Indexed by the eighths of a cell that are filled: 0 is a blank, 4 the half block, 7 the
// seven-eighths block. Eight eighths never needs an entry, as it counts as a full cell.
constexpr const char *k_ramp[] = {" ",      "\u258f", "\u258e", "\u258d",
                                  "\u258c", "\u258b", "\u258a", "\u2589"};
// Each Braille glyph lacks one dot, and stepping through the array in order moves that gap
// clockwise round the cell, so the order matters.
constexpr const char *k_spinner[] = {"\u28f7", "\u28ef", "\u28df", "\u287f",
                                     "\u28bf", "\u28fb", "\u28fd", "\u28fe"};

// x taken as a real number in double precision, as float(x) would.
double real(py::handle x) {
    // PyFloat_AsDouble signals failure by returning -1.0, which is also a legal value, so the
    // pending Python error has to be checked as well before throwing.
    const double v = PyFloat_AsDouble(x.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

long full_cells(double x, long length) {
    return static_cast<long>(std::trunc(x * static_cast<double>(length)));
}

// A count of zero or less yields an empty string; `frame` relies on this when no padding is left.
std::string repeat(const char *s, long n) {
    std::string out;
    for (long i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// "╠", n full cells, the middle glyph, the spaces that pad to `length` cells, "╣".
std::string frame(long n, const std::string &middle, long length) {
    // The padding count assumes that `middle` is one cell wide. With n equal to `length` and an
    // empty `middle` the count is -1, which adds nothing, so the bar still has `length` cells.
    return "\u2560" + repeat(k_full, n) + middle + repeat(" ", length - n - 1) + "\u2563";
}

// Draws whole cells, then one partly filled cell with the remainder in eighths. For x = 0.33 and
// length 20, the product is 6.6: n is 6, the remaining 0.6 gives 4.8 and so m = 4, a half block,
// and 13 spaces bring the width to 20.
std::string simple_bar(double x, long length) {
    const long n = full_cells(x, length);
    const long m = static_cast<long>(std::trunc((x * static_cast<double>(length) - n) * 8.0));
    // A full bar has no room for a partial cell. The double modulo keeps the index within 0 to 7
    // even for a negative m, because % in C++ keeps the sign: -3 becomes 5.
    const std::string partial = n == length ? std::string() : k_ramp[((m % 8) + 8) % 8];
    return frame(n, partial, length);
}

// Puts a spinner glyph right after the full cells, with `num` choosing the frame. For x = 0.5,
// length 20 and num = 9 this gives 10 full cells, frame 1 and 9 spaces.
std::string spinner_bar(double x, long length, long num) {
    return frame(full_cells(x, length), k_spinner[((num % 8) + 8) % 8], length);
}

// The caller picks `end`: an empty string leaves the cursor on the progress line so that the next
// "\r" can redraw it, while a newline closes the line.
void write(const std::string &text, const char *end) {
    qn::imports().std.print()(py::str(text), "sep"_a = "", "end"_a = end);
}

// Formats through Python's own str.format, so the value may be any object that accepts the ".2f"
// format; 0.1278 becomes "0.13".
std::string fixed2(py::handle v) { return qn::text(py::str("{:.2f}").format(v)); }

// The batches one call of the batch hook stands for: a model that runs several training steps
// per call (its steps per execution) reports once for all of them.
py::object batches_per_call(py::handle self) {
    // A missing model, a missing attribute or a value that is not a tf.Variable all lead to 1, so
    // the caller can add the result without further checks.
    py::object model = py::getattr(self, k_model(), py::none());
    py::object per_call = model.is_none() ? py::object(py::none())
                                          : py::getattr(model, k_steps_per_execution(), py::none());
    if (per_call.is_none() || !qn::is_instance(per_call, qn::tf().attr("Variable"))) {
        return py::int_(1);
    }
    // The count is read from the variable at every call, so a change during the run is picked up.
    // Values below 1 are raised to 1, which keeps the step counter moving forward.
    py::object n = py::int_(qn::getattr(per_call, k_numpy())());
    return qn::compare(n, py::int_(1), Py_GE) ? n : py::object(py::int_(1));
}

// Zero is accepted and means that no epoch is skipped. `owner` only names the class in the error
// text. Both constructors call this before their parent's, so a negative value fails before any
// state is set up.
void check_start(py::handle start_from_epoch, const char *owner) {
    if (start_from_epoch.cast<long>() < 0) {
        qn::raise(PyExc_ValueError, std::string("The 'start_from_epoch' parameter of ") + owner +
                                        " must be at least 0. Got " +
                                        qn::text(py::repr(start_from_epoch)) + " instead.");
    }
}

// " <monitor>-<value>" for the progress line. Verbosity 2 insists on the value; verbosity 1 shows
// it when the logs hold it, so a line without logs still draws.
std::string monitored(py::handle self, py::handle logs, long verbose) {
    py::object name = qn::getattr(self, k_monitor_attr());
    // A held-out loss is only in the epoch's logs; a batch shows the training loss it watches.
    const std::string text = qn::text(name);
    // Swaps the name only when the logs are a mapping that lacks it: "val_loss" becomes "loss"
    // during batches, but stays "val_loss" where the logs hold that key. The check on the mapping
    // comes first so that logs of None are not searched.
    if (text.rfind("val_", 0) == 0 && PyMapping_Check(logs.ptr()) && !qn::contains(logs, name)) {
        name = py::str(text.substr(4));
    }
    if (verbose > 1) {
        return " " + qn::text(name) + "-" + fixed2(qn::get_item(logs, name));
    }
    // Reached at verbosity 1, since the callers ask for this text only when verbosity is above 0.
    // Absent logs or an absent metric give an empty string, which drops out of the line.
    if (logs.is_none() || !PyMapping_Check(logs.ptr()) || !qn::contains(logs, name)) {
        return std::string();
    }
    return " " + qn::text(name) + "-" + fixed2(qn::get_item(logs, name));
}
} // namespace

PYBIND11_MODULE(tovarin, m) {
    m.attr("C1") = C1;
    m.attr("C2") = C2;
    m.attr("C3") = C3;
    m.attr("C4") = C4;
    m.attr("C5") = C5;
    m.attr("RE") = RE;

    // The step counter both draws the bar and ends the run, so the batch hook must do its counting
    // even when nothing is printed.
    qn::ClassBuilder(m, "SimpleManager", py::make_tuple(qn::imports().tensorflow.Callback()))
        .doc("Stops a fit run after `steps` batches and redraws a step counter with a progress "
             "bar.\n\n"
             "Parameters\n----------\n"
             "monitor : str or sequence of str\n    The metrics printed at verbosity 2 or "
             "more.\n"
             "steps : int\n    The step budget.\n"
             "length : int, default 20\n    The bar's width in cells.\n"
             "verbose : int, default 1\n    0 prints nothing, 1 the counter and bar, 2 also the "
             "metrics.\n")
        .def("__init__", {"self", "monitor", "steps: int", "length: int"_p = 20,
                          "verbose: int"_p = 1},
             [](qn::Defining cls, py::handle self, py::object monitor, qn::Exact<py::int_> steps,
                py::object length, qn::Exact<py::int_> verbose) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())();
                 // The batch hook iterates over `monitor`, and iterating a bare string would yield
                 // its characters, so "loss" is wrapped as ["loss"].
                 if (PyUnicode_Check(monitor.ptr())) {
                     py::list one;
                     one.append(monitor);
                     monitor = one;
                 }
                 qn::setattr(self, k_monitor(), monitor);
                 qn::setattr(self, k_length_attr(), length);
                 qn::setattr(self, k_steps(), steps);
                 // The hooks only ever add to this counter and do not reset it when a run begins,
                 // so the budget covers the life of the object.
                 qn::setattr(self, k_completed_steps(), py::int_(0));
                 qn::setattr(self, k_verbose_attr(), verbose);
             })
        .def("on_train_end", {"self", "logs"_p = py::none()},
             [](py::handle self, py::handle) {
                 py::object model = qn::getattr(self, k_model());
                 // Prints only if `stop_training` is set, so a run that simply used up its epochs
                 // ends without this message. The leading newline moves off the progress line,
                 // which was left open.
                 if (qn::truthy(qn::getattr(model, k_stop_training())) &&
                     qn::getattr(self, k_verbose_attr()).cast<long>() > 0) {
                     write("\nDone.", "\n");
                 }
             })
        .def("on_train_batch_end", {"self", "batch", "logs"_p = py::none()},
             [](py::handle self, py::handle, py::handle logs) {
                 // One call may stand for several batches: with 10 steps per execution the counter
                 // goes 10, 20, 30.
                 py::object done = qn::binary(PyNumber_Add, qn::getattr(self, k_completed_steps()),
                                              batches_per_call(self));
                 qn::setattr(self, k_completed_steps(), done);
                 py::object steps = qn::getattr(self, k_steps());
                 // `steps` is the divisor here and so must not be zero.
                 py::object fraction = qn::binary(PyNumber_TrueDivide, done, steps);
                 // `bar` is looked up on the object, so a subclass that overrides it changes the
                 // drawing. It is built at every verbosity, including 0.
                 std::string bar =
                     std::string(C4) +
                     qn::text(qn::getattr(self, k_bar())(fraction, qn::getattr(self, k_length_attr()))) +
                     RE;
                 // Uses "at least" because the counter can jump over the budget: with 25 steps and
                 // 10 per call it goes from 20 to 30 and never equals 25. The test stands before
                 // the verbosity check so that silent runs stop too.
                 if (qn::compare(done, steps, Py_GE)) {
                     qn::setattr(qn::getattr(self, k_model()), k_stop_training(), py::bool_(true));
                 }
                 const long verbose = qn::getattr(self, k_verbose_attr()).cast<long>();
                 if (verbose > 0) {
                     std::string losses;
                     // The logs are read only here, so at verbosity 0 or 1 they may be None.
                     if (verbose > 1) {
                         for (py::handle name : py::iter(qn::getattr(self, k_monitor()))) {
                             losses += " " + qn::text(name) + "-" + fixed2(qn::get_item(logs, name));
                         }
                     }
                     // "\r" returns to the start of the line and the empty ending keeps the cursor
                     // there, so successive batches overwrite one another.
                     write("\rTraining Step " + qn::text(done) + " of " + qn::text(steps) + " " +
                               bar + losses + " ",
                           "");
                 }
             })
        .def("bar", {"self", "x: float", "length: int", "-> str"},
             [](py::handle, py::handle x, qn::Exact<py::int_> length) {
                 return py::str(simple_bar(real(x), length.cast<long>()));
             },
             qn::doc("The progress bar of fraction x over `length` cells."))
        .finish();

    // Stopping and weight restoring belong to the EarlyStopping parent; the code here adds a step
    // counter and a view of how much patience has been used.
    qn::ClassBuilder(m, "LearningManager",
                     py::make_tuple(qn::imports().tensorflow.EarlyStopping()))
        .doc("Early stopping on one monitored loss, with the best weights restored, and a "
             "patience bar\nwith a spinner redrawn per batch.\n\n"
             "Parameters\n----------\n"
             "monitor : str\n    The monitored metric.\n"
             "min_delta, patience\n    As for EarlyStopping.\n"
             "length : int, default 20\n    The bar's width in cells.\n"
             "verbose : int, default 1\n    0 prints nothing, 1 the step, the bar and the monitored "
             "value when the logs\n    hold it, 2 insists on the value.\n"
             "start_from_epoch : int, default 0\n    Epochs left unmonitored at the start of a "
             "run: neither their loss nor their\n    weights count as the best, and patience "
             "starts after them.\n")
        .def("__init__",
             {"self", "monitor: str", "min_delta", "patience", "length: int"_p = 20,
              "verbose: int"_p = 1, "start_from_epoch: int"_p = 0},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> monitor,
                py::object min_delta, py::object patience, qn::Exact<py::int_> length,
                qn::Exact<py::int_> verbose, qn::Exact<py::int_> start_from_epoch) {
                 check_start(start_from_epoch, "LearningManager");
                 // The parent is kept silent so that its messages do not break into the progress
                 // line; the caller's verbosity goes into `_verbose` below. Mode "min" means that
                 // a lower value counts as better, so a metric that should grow does not fit this
                 // class.
                 qn::getattr(qn::super(cls, self), k_dunder_init())(
                     "monitor"_a = monitor, "min_delta"_a = min_delta, "patience"_a = patience,
                     "verbose"_a = 0, "mode"_a = "min", "restore_best_weights"_a = true,
                     "start_from_epoch"_a = start_from_epoch);
                 qn::setattr(self, k_length_attr(), length);
                 qn::setattr(self, k_longest_wait_attr(), py::int_(0));
                 qn::setattr(self, k_verbose_attr(), verbose);
                 qn::setattr(self, k_monitor_attr(), monitor);
                 qn::setattr(self, k_completed_steps(), py::int_(0));
             })
        .def_property(
            "longest_wait",
            [](py::handle self) {
                // Reading the property updates it. EarlyStopping sets `wait` back to 0 on an
                // improvement, so reads that find waits of 0, 1, 2, 0, 1 return 0, 1, 2, 2, 2.
                // Only values present at a read count, and the batch hook does that reading.
                py::object wait = qn::getattr(self, k_wait());
                if (qn::compare(wait, qn::getattr(self, k_longest_wait_attr()), Py_GT)) {
                    qn::setattr(self, k_longest_wait_attr(), wait);
                }
                return qn::getattr(self, k_longest_wait_attr());
            },
            nullptr, "The largest wait without improvement seen so far; it never decreases.")
        .def("on_train_end", {"self", "logs"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::handle logs) {
                 // The parent's end-of-run work runs first and at every verbosity, so "Done."
                 // appears only after it has finished.
                 qn::getattr(qn::super(cls, self), k_on_train_end())("logs"_a = logs);
                 // The fraction is fixed at 1.0, so the closing bar is full however much patience
                 // was used, and it has no spinner because nothing is running any more.
                 std::string bar =
                     std::string(C1) +
                     qn::text(qn::getattr(self, k_full_bar())(1.0, qn::getattr(self, k_length_attr()))) +
                     RE;
                 const long verbose = qn::getattr(self, k_verbose_attr()).cast<long>();
                 if (verbose > 0) {
                     // Overwrites the last batch's line and then closes it with a newline, so
                     // later output starts on a fresh line.
                     write("\rTraining Step " + qn::text(qn::getattr(self, k_completed_steps())) +
                               " " + bar + monitored(self, logs, verbose) + " Done.",
                           "\n");
                 }
             })
        .def("on_train_batch_end", {"self", "batch", "logs"_p = py::none()},
             [](py::handle self, py::handle batch, py::handle logs) {
                 // Here the count is only shown; unlike in SimpleManager, it has no bearing on
                 // when the run stops.
                 py::object done = qn::binary(PyNumber_Add, qn::getattr(self, k_completed_steps()),
                                              batches_per_call(self));
                 qn::setattr(self, k_completed_steps(), done);
                 // Reading `longest_wait` also records the current wait. With a longest wait of 2
                 // and patience 5 the fraction is 0.4, which fills 8 of 20 cells. Patience is the
                 // divisor and so must not be zero.
                 py::object fraction = qn::binary(PyNumber_TrueDivide,
                                                  qn::getattr(self, k_longest_wait()),
                                                  qn::getattr(self, k_patience()));
                 // The batch index serves as the frame number, so the spinner turns as batches
                 // pass even while the fraction stands still.
                 std::string bar = std::string(C1) +
                                   qn::text(qn::getattr(self, k_bar())(
                                       fraction, qn::getattr(self, k_length_attr()), batch)) +
                                   RE;
                 const long verbose = qn::getattr(self, k_verbose_attr()).cast<long>();
                 if (verbose > 0) {
                     write("\rTraining Step " + qn::text(done) + " " + bar +
                               monitored(self, logs, verbose) + " ",
                           "");
                 }
             })
        .def("bar", {"self", "x: float", "length: int", "num: int", "-> str"},
             [](py::handle, py::handle x, qn::Exact<py::int_> length, qn::Exact<py::int_> num) {
                 return py::str(spinner_bar(real(x), length.cast<long>(), num.cast<long>()));
             },
             qn::doc("The patience bar of fraction x with spinner frame num mod 8."))
        .def("full_bar", {"self", "x: float", "length: int", "-> str"},
             [](py::handle, py::handle x, qn::Exact<py::int_> length) {
                 // With an empty middle, `frame` gives the full width only for a fraction of 1,
                 // which is what `on_train_end` passes.
                 return py::str(frame(full_cells(real(x), length.cast<long>()), std::string(),
                                      length.cast<long>()));
             },
             qn::doc("The bar of fraction x without a spinner."))
        .finish();

    // Works by withholding calls: during the skipped epochs the parent's epoch-end hook does not
    // run at all, so its best value and its wait stay as they were.
    qn::ClassBuilder(m, "PlateauManager",
                     py::make_tuple(qn::imports().tensorflow.ReduceLROnPlateau()))
        .doc("ReduceLROnPlateau that leaves the first `start_from_epoch` epochs of a run "
             "unmonitored, so a\nloss that rises by design (a warming-up term) neither sets the "
             "best value nor counts\ntowards patience.\n\n"
             "Parameters\n----------\n"
             "start_from_epoch : int, default 0\n"
             "**kwargs\n    As for ReduceLROnPlateau.\n")
        .def("__init__", {"self", "start_from_epoch"_p = 0, qn::varkw("kwargs")},
             [](qn::Defining cls, py::handle self, qn::Exact<py::int_> start_from_epoch,
                py::kwargs kwargs) {
                 check_start(start_from_epoch, "PlateauManager");
                 // `start_from_epoch` is kept out of the keyword arguments passed to the parent
                 // and stored on the object instead, where the epoch hook reads it.
                 qn::getattr(qn::super(cls, self), k_dunder_init())(**kwargs);
                 qn::setattr(self, k_start_from_epoch(), start_from_epoch);
             })
        .def("on_epoch_end", {"self", "epoch", "logs"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::handle epoch, py::handle logs) {
                 // Keras counts epochs from 0, so a value of 3 skips epochs 0, 1 and 2 and the
                 // parent first sees epoch 3. The default of 0 skips none.
                 if (qn::compare(epoch, qn::getattr(self, k_start_from_epoch()), Py_LT)) {
                     return;
                 }
                 qn::getattr(qn::super(cls, self), k_on_epoch_end())(epoch, logs);
             })
        .finish();
    (void)k_dunder_float;
}

// quillane.common.values.continuous: ContinuousValue, the value of a numeric column: its number in,
// its reconstruction out, a squared-error loss over the present entries.
#include <quillane/quillane.hpp>

#include <quillane/stored.hpp>
#include <quillane/values.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {
// Feeds one number per entry into a network and turns one output per entry back into a number.
// output_tensors has two paths: a plain call returns the raw output, while a sampled one is scaled
// and shifted, sent through the map's knots, then folded between the bounds. The input, loss and
// target paths start from numbers, which splits the input into values and a presence mask. The
// output settings are checked by the constructor and, for stored configs, first by
// check_stored_outputs, which is stricter about the map; get_config writes the entries that check
// reads.
QN_NAME(k_continuous_weight, "continuous_weight")
QN_NAME(k_output_scale, "output_scale")
QN_NAME(k_output_shift, "output_shift")
QN_NAME(k_output_min, "output_min")
QN_NAME(k_output_max, "output_max")
QN_NAME(k_output_map, "output_map")

double finite_number(py::handle v, const char *name) {
    const double x = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble returns -1.0 on failure, which is also a valid input, so only a pending
    // Python error tells the two apart. That error goes on to the caller as it is; the ValueError
    // below is for NaN and infinities.
    if (x == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (!std::isfinite(x)) {
        qn::raise(PyExc_ValueError, std::string("The '") + name +
                                        "' parameter of ContinuousValue must be a finite "
                                        "number. Got " +
                                        qn::text(py::repr(v)) + " instead.");
    }
    return x;
}

// A map given as two sequences of the same length, at least 2: the decoder's numbers, strictly
// increasing, and the numbers they become, never decreasing; both finite. None stays None.
py::object checked_map(py::handle map) {
    if (map.is_none()) {
        return py::none();
    }
    const std::string bad = "The 'output_map' parameter of ContinuousValue must be two sequences "
                            "of finite numbers of one length, at least 2, the first strictly "
                            "increasing and the second never decreasing. Got ";
    py::list parts;
    try {
        // Any iterable of two iterables is accepted, and its numbers are copied into new lists of
        // floats, so later changes to the caller's sequences do not reach the stored map.
        for (py::handle part : py::iter(map)) {
            py::list numbers;
            for (py::handle v : py::iter(part)) {
                const double x = PyFloat_AsDouble(v.ptr());
                if (x == -1.0 && PyErr_Occurred()) {
                    throw py::error_already_set();
                }
                numbers.append(py::float_(x));
            }
            parts.append(numbers);
        }
    } catch (py::error_already_set &e) {
        // A part that cannot be iterated or an entry that is no number gets the parameter's own
        // message. Other errors, such as the OverflowError of an int too large for a double, pass
        // through unchanged.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) {
            throw;
        }
        qn::raise(PyExc_ValueError, bad + qn::text(py::repr(map)) + " instead.");
    }
    // The count of parts is tested first, and the short circuit keeps parts[0] and parts[1] from
    // being read when they do not exist. Two knots are the least that make one piece to
    // interpolate on.
    bool ok = parts.size() == 2 && qn::length(parts[0]) == qn::length(parts[1]) &&
              qn::length(parts[0]) >= 2;
    for (size_t j = 0; ok && j < 2; ++j) {
        py::list numbers = parts[j];
        for (size_t i = 0; ok && i < numbers.size(); ++i) {
            const double x = numbers[i].cast<double>();
            // The first sequence must rise strictly because through_knots divides by its gaps; the
            // second may stay level, which makes a flat piece. So ([0, 1, 2], [5, 5, 9]) passes
            // and ([0, 0, 2], [5, 6, 9]) does not.
            ok = std::isfinite(x) &&
                 (i == 0 || (j == 0 ? x > numbers[i - 1].cast<double>()
                                    : x >= numbers[i - 1].cast<double>()));
        }
    }
    if (!ok) {
        qn::raise(PyExc_ValueError, bad + qn::text(py::repr(map)) + " instead.");
    }
    return py::make_tuple(parts[0], parts[1]);
}

py::object stored_entry(py::handle config, const char *key) {
    py::str k(key);
    // A config that is not a dict, a key that is absent and a stored None all come out as None.
    // Error messages can therefore ask for the name even when the config itself is malformed.
    return PyDict_Check(config.ptr()) && qn::contains(config, k) ? qn::get_item(config, k)
                                                                 : py::object(py::none());
}

std::string stored_value_of(py::handle config) {
    return "The stored value of " + qn::stored::shown(stored_entry(config, "name"));
}

// A stored value's output settings are its calibration: draws go through them in float32, so a
// number beyond float32's range turns every drawn value of the column into a missing one, and
// a setting beyond what calibration makes, or a map of another form, into one value. Refused
// as a damaged file, naming the field; sizes are checked before any walk of the map.
void check_stored_outputs(py::handle config) {
    using qn::stored::refuse;
    using qn::stored::shown;
    const std::string where = stored_value_of(config) + " has ";
    auto number = [&](py::handle v, const std::string &field) {
        // A value of the wrong type becomes NaN and an int too large for a double becomes
        // infinity, so within_float32 is the one test that decides for them all, and the message
        // still shows the original value.
        double x = qn::stored::is_real_number(v) ? PyFloat_AsDouble(v.ptr()) : NAN;
        if (PyErr_Occurred()) {
            // The error must not stay pending: a later Python call that succeeds could otherwise
            // appear to have failed.
            PyErr_Clear(); // an int too large for a double
            x = INFINITY;
        }
        if (!qn::stored::within_float32(x)) {
            refuse(where + field + " " + shown(v) +
                   "; expected a finite number within float32's range.");
        }
        return x;
    };
    // An absent setting stays apart from a stored number, so that a missing bound means no bound
    // rather than 0.
    auto setting = [&](const char *key) -> std::optional<double> {
        py::object v = stored_entry(config, key);
        if (v.is_none()) {
            return std::nullopt;
        }
        return number(v, "the " + std::string(key));
    };
    const std::optional<double> scale = setting("output_scale"), shift = setting("output_shift");
    const std::optional<double> lo = setting("output_min"), hi = setting("output_max");
    // The fallbacks 1.0 and 0.0 are the constructor's defaults, and uncalibrated is the same test
    // the constructor applies, so both places hold the four settings to one rule.
    if (auto bad = qn::uncalibrated(scale.value_or(1.0), shift.value_or(0.0), lo, hi)) {
        refuse(where + "the " + bad->field + " " + shown(stored_entry(config, bad->field)) +
               "; expected " + bad->expected + ", as calibration makes.");
    }
    py::object map = stored_entry(config, "output_map");
    if (map.is_none()) {
        return;
    }
    const std::string expected = "; expected two lists of one length, 2 to " +
                                 std::to_string(qn::k_map_knots_most) + " numbers each.";
    // Only exact lists and tuples pass, so a subclass with its own length or indexing cannot run
    // code here, and a two-character string is not taken for a pair.
    auto listed = [](py::handle o) {
        return PyList_CheckExact(o.ptr()) || PyTuple_CheckExact(o.ptr());
    };
    // The order matters: the type is known before the length is asked, and the length is known to
    // be 2 before items 0 and 1 are fetched.
    if (!listed(map) || qn::length(map) != 2 || !listed(qn::get_item(map, py::int_(0))) ||
        !listed(qn::get_item(map, py::int_(1)))) {
        refuse(where + "the output_map " + shown(map) + expected);
    }
    py::object from = qn::get_item(map, py::int_(0)), to = qn::get_item(map, py::int_(1));
    const size_t n = qn::length(from), m = qn::length(to);
    // The sizes are settled before the vectors are allocated and the knots read. Equal lengths
    // also let the loop below use one index for both lists.
    if (n != m || n < 2 || n > static_cast<size_t>(qn::k_map_knots_most)) {
        refuse(where + "an output_map of " + std::to_string(n) +
               (n == m ? "" : " and " + std::to_string(m)) + " knots" + expected);
    }
    // The calibration's knots rise strictly in the float32 the engine draws in, and the codes
    // they become never fall; a span beyond float32's range gives infinite slopes.
    std::vector<double> xs(n), ys(n);
    for (size_t i = 0; i < n; ++i) {
        xs[i] = number(qn::get_item(from, py::int_(i)), "the output_map knot");
        ys[i] = number(qn::get_item(to, py::int_(i)), "the output_map knot");
        // The first list is compared after rounding to float32: 1.0 and 1.00000001 differ as
        // doubles but are both 1.0 there, so they are refused, though checked_map would take them.
        // number has already tested each knot against float32's range, which the casts need. The
        // second list is compared as doubles, and equal neighbours pass.
        if (i > 0 && (!(static_cast<float>(xs[i]) > static_cast<float>(xs[i - 1])) ||
                      !(ys[i] >= ys[i - 1]))) {
            refuse(where + "the output_map knots " + shown(from) + " and " + shown(to) +
                   "; expected the first rising strictly in float32 and the second never "
                   "falling.");
        }
    }
    // Two ends can each fit while their difference does not: -3e38 and 3e38 span 6e38, above
    // float32's largest value of about 3.4e38. As the knots are in order, last minus first bounds
    // each gap between neighbours, so one test per list is enough.
    if (!qn::stored::within_float32(xs.back() - xs.front()) ||
        !qn::stored::within_float32(ys.back() - ys.front())) {
        refuse(where + "the output_map knots " + shown(from) + " and " + shown(to) +
               ", spanning more than float32's range.");
    }
}

// Piecewise-linear through the knots, and on along the end pieces beyond them; any shape.
py::object through_knots(py::handle out, py::handle map) {
    py::handle tf = qn::tf();
    // The knots become float32 constants, so out must be float32 too for searchsorted to compare
    // them.
    py::object from = tf.attr("constant")(map[py::int_(0)], "dtype"_a = tf.attr("float32"));
    py::object to = tf.attr("constant")(map[py::int_(1)], "dtype"_a = tf.attr("float32"));
    // At least 2 knots are required, which checked_map ensures; with fewer, the clip range 1 to k
    // - 1 below would be empty.
    const long k = static_cast<long>(qn::length(map[py::int_(0)]));
    // searchsorted matches leading axes between its arguments, so the numbers are laid out in one
    // row against the single row of knots and given their shape back at the end.
    py::object flat = tf.attr("reshape")(out, py::make_tuple(-1));
    // With side right, the result counts the knots at or below a number, which is the index of the
    // knot above it. The clip sends numbers outside the knots to the first or last piece. For
    // knots [0, 1, 3], the number 2 gives 2, 5 gives 3 and is clipped to 2, and -1 gives 0 and is
    // raised to 1.
    py::object upper = tf.attr("clip_by_value")(
        tf.attr("searchsorted")(from, flat, "side"_a = "right"), 1, k - 1);
    py::object lower = qn::binary(PyNumber_Subtract, upper, py::int_(1));
    py::object x0 = tf.attr("gather")(from, lower), x1 = tf.attr("gather")(from, upper);
    py::object y0 = tf.attr("gather")(to, lower), y1 = tf.attr("gather")(to, upper);
    // Knots given in float64 may meet in float32: such a piece is flat, never NaN.
    py::object slope = tf.attr("math").attr("divide_no_nan")(
        qn::binary(PyNumber_Subtract, y1, y0), qn::binary(PyNumber_Subtract, x1, x0));
    // For knots [0, 1, 3] to [0, 10, 20], the number 2 lies on the piece from 1 to 3 with slope 5
    // and becomes 10 + 5 * 1 = 15. Beyond the last knot, 5 uses the same piece and becomes 10 + 5
    // * 4 = 30; before the first, -1 uses slope 10 and becomes -10.
    py::object mapped = qn::binary(
        PyNumber_Add, y0,
        qn::binary(PyNumber_Multiply, slope, qn::binary(PyNumber_Subtract, flat, x0)));
    return tf.attr("reshape")(mapped, tf.attr("shape")(out));
}

// The input as float32 with a trailing axis, and whether each entry is present. A missing number
// stays NaN in the feed (its `_nan` indicator says it is missing), so it is fed as 0.
std::pair<py::object, py::object> numbers(py::handle xs) {
    py::handle tf = qn::tf();
    py::object x = tf.attr("cast")(qn::first_input(xs), tf.attr("float32"));
    // Only NaN counts as missing. An input of [2.5, NaN] gives the numbers [2.5, 0] and the mask
    // [true, false], and the mask is what tells a filled 0 from a real one.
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
             "config : ContinuousConfig\n    The loss weight.\n"
             "output_scale, output_shift : float, default 1.0 and 0.0\n    A drawn "
             "number is output_shift + output_scale times the decoder's, so that\n    drawn "
             "numbers have the mean and spread of the learnt ones: a scale above 0 and\n    "
             "at most 2**20 / 1e-6, a shift within 2**20 * (1 + scale) of 0.\n"
             "output_min, output_max : float, optional\n    A drawn number beyond them is "
             "folded back inside, as a mirror folds it: the\n    outermost learnt numbers are "
             "single rows' own. Within 2**20 of 0, as learnt codes are.\n"
             "output_map : pair of sequences of float, optional\n    Knots (from, to) of a "
             "monotone piecewise-linear map that a drawn number goes\n    through after the "
             "scale and shift, before the fold: it gives the drawn numbers the\n    learnt "
             "ones' distribution where their mean and spread alone do not.\n")
        .def("__init__", {"self", "name", "config"_p = Config(), "output_scale"_p = 1.0,
                          "output_shift"_p = 0.0, "output_min"_p = py::none(),
                          "output_max"_p = py::none(), "output_map"_p = py::none()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name, py::object config,
                py::object output_scale, py::object output_shift, py::object output_min,
                py::object output_max, py::object output_map) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())(name);
                 qn::setattr(self, k_config(), config);
                 qn::setattr(self, k_continuous_weight(),
                             qn::getattr(config, k_continuous_weight()));
                 const double scale = finite_number(output_scale, "output_scale");
                 const double shift = finite_number(output_shift, "output_shift");
                 qn::setattr(self, k_output_scale(), py::float_(scale));
                 qn::setattr(self, k_output_shift(), py::float_(shift));
                 // None means no bound and skips the number check; a given bound must be finite.
                 auto bound = [](py::handle v, const char *what) {
                     return v.is_none() ? std::optional<double>()
                                        : std::optional<double>(finite_number(v, what));
                 };
                 const std::optional<double> lo_at = bound(output_min, "output_min");
                 const std::optional<double> hi_at = bound(output_max, "output_max");
                 if (auto bad = qn::uncalibrated(scale, shift, lo_at, hi_at)) {
                     const std::string field = bad->field;
                     // The message quotes the argument as the caller passed it, not the converted
                     // double. The last branch takes whatever is not one of the first three names,
                     // so a new field reported by uncalibrated would need a branch of its own.
                     py::handle given = field == "output_scale"   ? output_scale
                                        : field == "output_shift" ? output_shift
                                        : field == "output_min"   ? output_min
                                                                  : output_max;
                     qn::raise(PyExc_ValueError, "The '" + field +
                                                     "' parameter of ContinuousValue must be " +
                                                     bad->expected + ". Got " +
                                                     qn::text(py::repr(given)) + " instead.");
                 }
                 auto number = [](std::optional<double> v) {
                     return v ? py::object(py::float_(*v)) : py::object(py::none());
                 };
                 py::object lo = number(lo_at), hi = number(hi_at);
                 // Equal bounds are allowed and make output_tensors return that one number for
                 // sampled entries. A lower bound above the upper one would give the fold a
                 // negative width.
                 if (!lo.is_none() && !hi.is_none() && lo.cast<double>() > hi.cast<double>()) {
                     qn::raise(PyExc_ValueError,
                               "The 'output_min' parameter of ContinuousValue must not exceed "
                               "'output_max'. Got " + qn::text(py::repr(lo)) + " and " +
                                   qn::text(py::repr(hi)) + " instead.");
                 }
                 qn::setattr(self, k_output_min(), lo);
                 qn::setattr(self, k_output_max(), hi);
                 // Kept as None or as a pair of float lists, the form that through_knots and
                 // get_config index into.
                 qn::setattr(self, k_output_map(), checked_map(output_map));
                 qn::set_loss_metric(self, name);
             })
        .def("learned_input_size", {"self"}, [](py::handle) { return py::int_(1); })
        .def("learned_output_size", {"self"}, [](py::handle) { return py::int_(1); })
        .def(
            "unify_inputs", {"self", "xs"},
            [](py::handle, py::handle xs) {
                // The added axis matches learned_input_size, which is 1.
                return qn::tf_attr("expand_dims")(numbers(xs).first, "axis"_a = -1);
            },
            qn::decorate(scoped),
            qn::doc("The numbers with a trailing axis of width 1, missing ones as 0."))
        .def(
            "output_tensors", {"self", "y", qn::varkw("kwargs")},
            [](py::handle self, py::handle y, py::kwargs kwargs) {
                py::handle tf = qn::tf();
                // squeeze fails unless the last axis has width 1, the width that
                // learned_output_size reports.
                py::object out = tf.attr("squeeze")(y, "axis"_a = -1);
                // Leaving sample out means false here, unlike in CategoricalValue, where it
                // defaults to true. Without it the raw output is returned, and none of the output
                // settings apply.
                if (!kwargs.contains("sample") || !qn::truthy(kwargs["sample"])) {
                    return py::make_tuple(out);
                }
                const double scale = qn::getattr(self, k_output_scale()).cast<double>();
                const double shift = qn::getattr(self, k_output_shift()).cast<double>();
                if (scale != 1.0 || shift != 0.0) {
                    // Scale first, then shift: with 2.0 and 1.0, an output of 3 becomes 7. The
                    // map's knots are given in these shifted units, so this step has to come
                    // before it.
                    out = qn::binary(PyNumber_Add,
                                     qn::binary(PyNumber_Multiply, py::float_(scale), out),
                                     py::float_(shift));
                }
                py::object map = qn::getattr(self, k_output_map());
                if (!map.is_none()) {
                    // The map runs before the fold because its end pieces carry on past the outer
                    // knots and can lead outside the bounds.
                    out = through_knots(out, map);
                }
                py::object lo = qn::getattr(self, k_output_min());
                py::object hi = qn::getattr(self, k_output_max());
                // A fold needs two mirrors, so with just one bound set the numbers are left as
                // they are.
                if (!lo.is_none() && !hi.is_none()) {
                    // A triangle wave: inside [lo, hi] nothing moves, beyond it the overshoot
                    // turns back, so no draw lands on a bound more often than its neighbours.
                    const double a = lo.cast<double>();
                    const double w = hi.cast<double>() - a;
                    if (w > 0.0) {
                        // floormod takes the sign of the divisor, so t lies in [0, 2w) for numbers
                        // below the lower bound as well. With bounds 0 and 10, 12 gives t = 12,
                        // back = 2 and a result of 8; -3 gives t = 17, back = 7 and 3; 4 gives
                        // back = 6 and stays 4.
                        py::object t = tf.attr("math").attr("floormod")(
                            qn::binary(PyNumber_Subtract, out, py::float_(a)),
                            py::float_(2.0 * w));
                        py::object back = tf.attr("abs")(qn::binary(PyNumber_Subtract, t,
                                                                    py::float_(w)));
                        out = qn::binary(PyNumber_Subtract, py::float_(a + w), back);
                    } else {
                        // With equal bounds the period 2w would be 0 and floormod would have no
                        // usable divisor, so each entry is set to the bound directly, in the shape
                        // of out.
                        out = qn::binary(PyNumber_Add, tf.attr("zeros_like")(out), py::float_(a));
                    }
                }
                return py::make_tuple(out);
            },
            qn::decorate(scoped),
            qn::doc("The reconstructed numbers: a slice of shape S + (1,) gives a tensor of "
                    "shape S. With `sample`\ntrue they are calibrated, mapped and folded into "
                    "the output range."))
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
                // The mask alone would not be enough, since NaN times 0 is still NaN; it works
                // because numbers has already put 0 in the missing places.
                py::object se = qn::binary(
                    PyNumber_Multiply,
                    tf.attr("square")(qn::binary(PyNumber_Subtract, pred, x)), mask);
                py::object weight = tf.attr("cast")(qn::getattr(self, k_continuous_weight()),
                                                    tf.attr("float32"));
                if (qn::truthy(per_entry)) {
                    // Missing entries stay in the result as 0, so its plain mean is below the
                    // scalar loss whenever some are missing and the present ones have an error.
                    return qn::binary(PyNumber_Multiply, weight, se);
                }
                // The sum is divided by the count of present entries, not of all. Inputs [1, NaN,
                // 3] against outputs [2, 7, 5] give squares [1, 0, 4] and a mean of 5 / 2 = 2.5.
                // If all are missing, 0 / 0 gives 0 rather than NaN, so such a batch adds nothing
                // to the loss.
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
                // The same numbers as unify_inputs gives, with missing ones as 0; the presence
                // mask is dropped, so the target alone does not show which entries were missing.
                return qn::tf_attr("expand_dims")(numbers(x).first, "axis"_a = -1);
            },
            qn::doc("The numbers in the layout of the output slice."))
        .def("get_config", {"self"},
             [](qn::Defining cls, py::handle self) {
                 py::object config = qn::getattr(qn::super(cls, self), k_get_config())();
                 config[py::str("config")] = qn::record_dict(qn::getattr(self, k_config()));
                 // Left out at the defaults, so values stored before them keep their form.
                 if (qn::getattr(self, k_output_scale()).cast<double>() != 1.0 ||
                     qn::getattr(self, k_output_shift()).cast<double>() != 0.0 ||
                     !qn::getattr(self, k_output_min()).is_none() ||
                     !qn::getattr(self, k_output_max()).is_none()) {
                     // One setting away from its default brings in all four, so an unset bound is
                     // then written as None, which stored_entry reads the same way as an absent
                     // key.
                     config[py::str("output_scale")] = qn::getattr(self, k_output_scale());
                     config[py::str("output_shift")] = qn::getattr(self, k_output_shift());
                     config[py::str("output_min")] = qn::getattr(self, k_output_min());
                     config[py::str("output_max")] = qn::getattr(self, k_output_max());
                 }
                 py::object map = qn::getattr(self, k_output_map());
                 // The map is stored independently of the four settings above, so a value with the
                 // default scale and shift and no bounds still keeps it.
                 if (!map.is_none()) {
                     config[py::str("output_map")] =
                         py::make_tuple(qn::new_list(map[py::int_(0)]),
                                        qn::new_list(map[py::int_(1)]));
                 }
                 return config;
             })
        .def_classmethod("from_config", {"cls", "config"},
                         [](py::handle cls, py::handle config) {
                             // The rebuild of a stored value: what the constructor refuses is
                             // a damaged file here.
                             if (PyDict_Check(config.ptr())) {
                                 // This runs before the constructor because checked_map accepts
                                 // more than a stored map may hold: any number of knots, and
                                 // neighbours that meet in float32. It also stands outside the
                                 // try, so a refusal that names the field is not wrapped in a
                                 // second message.
                                 check_stored_outputs(config);
                             }
                             try {
                                 return qn::from_config_with_records(
                                     cls, config,
                                     {{"config", qn::imports().kit.ContinuousConfig()}});
                             } catch (py::error_already_set &e) {
                                 // The constructor's own checks, such as output_min above
                                 // output_max, raise one of these two types. Anything else says
                                 // nothing about the stored settings and is passed on unchanged.
                                 if (!e.matches(PyExc_ValueError) &&
                                     !e.matches(PyExc_TypeError)) {
                                     throw;
                                 }
                                 qn::stored::refuse(stored_value_of(config) +
                                                    " does not build: " +
                                                    qn::text(py::str(e.value())));
                             }
                         })
        .finish();
}

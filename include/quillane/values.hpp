// quillane/values.hpp: what the value-layer modules share: TensorFlow calls, the sequence-or-tensor
// input rule, rebuilding records stored as dictionaries, and the exact-dict argument check.
#pragma once

#include "keras.hpp"

#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace qn {
using namespace pybind11::literals;

/// The knots a number column's output map spreads over the learnt codes.
constexpr long k_map_knots = 256;
/// The most knots a learnt map holds: the two ends of a block of one value, and the runs on
/// either side of it at most two beyond their shares of k_map_knots (a share rounded up, and a
/// run whose share rounds to one keeping both its ends).
constexpr long k_map_knots_most = k_map_knots + 4;

/// The largest magnitude of a code a number column is learnt in: the quantile map's codes lie
/// within 5.2 of 0 (or from 0 to 1), a standardised column's within the root of its row count,
/// so this holds a table of up to 2**40 rows.
constexpr double k_largest_code = 0x1p20;
/// Calibration brings draws to the learnt spread only where both spreads pass this.
constexpr double k_calibrated_spread = 1e-6;
/// The largest output scale calibration makes: a learnt spread over a drawn one.
constexpr double k_largest_output_scale = k_largest_code / k_calibrated_spread;

/// An output setting beyond what calibration makes, and what it makes instead.
struct Uncalibrated {
    const char *field;
    std::string expected;
};

/// The first output setting beyond what calibration makes from codes within k_largest_code,
/// if any: a scale above 0 up to a learnt spread over the least drawn one, a shift that brings
/// a draw within that range of codes back to a learnt code, and bounds that are learnt codes.
/// Anything more turns every draw into one value or an infinite one in float32.
inline std::optional<Uncalibrated> uncalibrated(double scale, double shift,
                                                std::optional<double> lo,
                                                std::optional<double> hi) {
    auto number = [](double x) { return text(py::repr(py::float_(x))); };
    if (!(scale > 0.0 && scale <= k_largest_output_scale)) {
        return Uncalibrated{"output_scale",
                            "a number above 0 and at most " + number(k_largest_output_scale)};
    }
    const double most_shift = k_largest_code * (1.0 + scale);
    if (!(std::fabs(shift) <= most_shift)) {
        return Uncalibrated{"output_shift", "a number from " + number(-most_shift) + " to " +
                                                number(most_shift) + " for the output_scale " +
                                                number(scale)};
    }
    const std::string code =
        "a number from " + number(-k_largest_code) + " to " + number(k_largest_code);
    if (lo && !(std::fabs(*lo) <= k_largest_code)) {
        return Uncalibrated{"output_min", code};
    }
    if (hi && !(std::fabs(*hi) <= k_largest_code)) {
        return Uncalibrated{"output_max", code};
    }
    return std::nullopt;
}

/// tf.<name>, looked up on the module each call (tracing, not a per-row path).
inline py::object tf_attr(const char *name) { return tf().attr(name); }

/// xs itself when it is a tensor-like, else its first element: the continuous parts take
/// either a tensor or a one-element sequence.
inline py::object first_input(py::handle xs) {
    if (PyList_Check(xs.ptr()) || PyTuple_Check(xs.ptr())) {
        if (PySequence_Size(xs.ptr()) < 1) {
            raise(PyExc_ValueError, "The value received an empty input sequence.");
        }
        return get_item(xs, py::int_(0));
    }
    return py::reinterpret_borrow<py::object>(xs);
}

/// A configuration record from what a stored configuration holds: the record itself, a
/// dictionary of its fields, or None (the record's defaults).
inline py::object record_from(py::handle record_class, py::handle stored) {
    if (stored.is_none()) {
        return record_class();
    }
    if (PyDict_Check(stored.ptr())) {
        return record_class(**py::reinterpret_borrow<py::dict>(stored));
    }
    return py::reinterpret_borrow<py::object>(stored);
}

/// The fields of a configuration record as a dictionary (dataclasses.asdict).
inline py::object record_dict(py::handle record) {
    return imports().std.asdict()(record);
}

/// A new dict with the items of `d` (which Keras may hand back wrapped for tracking).
inline py::dict plain_dict(py::handle d) {
    py::dict out;
    for (py::handle k : py::iter(d)) {
        out[k] = get_item(d, k);
    }
    return out;
}

/// cls(**config) with the records that get_config stored as dictionaries made records again:
/// `records` pairs a configuration key with its record class.
inline py::object from_config_with_records(
    py::handle cls, py::handle config,
    std::initializer_list<std::pair<const char *, py::handle>> records) {
    py::dict kwargs = plain_dict(config);
    for (const auto &[key, record_class] : records) {
        py::str k(key);
        if (kwargs.contains(k)) {
            kwargs[k] = record_from(record_class, kwargs[k]);
        }
    }
    return cls(**kwargs);
}

/// The value's running mean of its loss, named "<column>-loss". Metrics are not among a layer's
/// weights, so the stored form leaves it out.
inline void set_loss_metric(py::handle self, py::handle column) {
    static const Name loss_metric("loss_metric");
    setattr(self, loss_metric,
            imports().tensorflow.Mean()("name"_a = py::str(column) + py::str("-loss")));
}

/// Codes as int64 from a feed tensor of any numeric dtype: missing (NaN), negative and
/// too-large codes become 0, the slot of a missing, unseen or out-of-range category.
inline py::object clean_codes(py::handle x, py::handle num_slots) {
    py::handle tf = qn::tf();
    py::object f = tf.attr("cast")(x, "dtype"_a = tf.attr("float64"));
    py::object zeros = tf.attr("zeros_like")(f);
    f = tf.attr("where")(tf.attr("math").attr("is_nan")(f), zeros, f);
    py::object out_of_range = tf.attr("logical_or")(
        tf.attr("less")(f, 0.0),
        tf.attr("greater_equal")(f, tf.attr("cast")(num_slots, "dtype"_a = tf.attr("float64"))));
    f = tf.attr("where")(out_of_range, zeros, f);
    return tf.attr("cast")(f, "dtype"_a = tf.attr("int64"));
}

} // namespace qn

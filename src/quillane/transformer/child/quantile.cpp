// quillane.transformer.child.quantile: QuantileTransformer, which maps one continuous column
// through an empirical quantile map fitted on a damped sample, with an optional noise mode
// that widens the map beyond the observed range.
#include <quillane/quillane.hpp>
#include <quillane/stored.hpp>
#include <quillane/weighted_sample.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace {
QN_NAME(k_min_value, "min_value_")
QN_NAME(k_max_value, "max_value_")
QN_NAME(k_n_quantiles, "n_quantiles")
QN_NAME(k_distribution, "distribution")
QN_NAME(k_output_distribution, "output_distribution")
QN_NAME(k_quantiles, "quantiles_")
QN_NAME(k_references, "references_")
QN_NAME(k_feature_names_in, "feature_names_in_")
QN_NAME(k_set_params, "set_params")
QN_NAME(k_scale, "_scale")

// scikit-learn is heavy to import, so it is loaded by the first transformer built.

py::handle type_of(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())); }

py::object one_column(py::handle df, py::handle name) {
    py::list cols;
    cols.append(name);
    return qn::get_item(df, cols);
}

void set_item(py::handle o, py::handle key, py::handle value) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

py::array_t<double> normal_draws(py::handle noise, py::ssize_t size) {
    py::object draws = qn::getattr(qn::imports().numpy.module().attr("random"),
                                   k_normal())("loc"_a = 0, "scale"_a = noise, "size"_a = size);
    return py::array_t<double>::ensure(draws);
}

// Pure C++: draws at or below the lower bound point up, at or above the upper bound point down,
// so values outside the widened map move inward. NaN values compare false and keep their draw.
template <class T>
void fold_inward(const T *x, double *draws, py::ssize_t n, double low, double high) {
    for (py::ssize_t i = 0; i < n; ++i) {
        if (x[i] <= low) {
            draws[i] = std::fabs(draws[i]);
        }
        if (x[i] >= high) {
            draws[i] = -std::fabs(draws[i]);
        }
    }
}

// Pure C++: adds the draws to the sample, each sum kept within [low, high]. A draw beyond 4
// jitters would carry the sample's lowest or highest value past the widened map's own ends,
// and a map whose inner knots pass its ends neither rises nor reads back.
void jitter_within(float *x, const double *draws, py::ssize_t n, double low, double high) {
    float lo = static_cast<float>(low), hi = static_cast<float>(high);
    if (static_cast<double>(lo) < low) {
        lo = std::nextafter(lo, INFINITY);
    }
    if (static_cast<double>(hi) > high) {
        hi = std::nextafter(hi, -INFINITY);
    }
    for (py::ssize_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(static_cast<double>(x[i]) + draws[i]);
        x[i] = v < lo ? lo : (v > hi ? hi : v);
    }
}

double as_double(py::handle o) {
    const double v = PyFloat_AsDouble(o.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

// A column whose smallest non-zero magnitude lies below this is mapped in units that bring it
// up to it. The estimator and the jitter work in fixed units: scikit-learn maps every value
// within 1e-7 of the lowest quantile onto it, and a jitter of 1e-7 swamps a column of 1e-9 and
// floors it to 0. From this magnitude up a column is mapped as it is, as it always was.
constexpr double k_ordinary_magnitude = 1e-4;
// No scaled magnitude beyond this, far within float32.
constexpr double k_largest_scaled = 0x1p100;

// Pure C++: the power of two that brings the smallest finite non-zero magnitude of x up to
// k_ordinary_magnitude (as float32 holds it), halved while the largest magnitude would pass
// k_largest_scaled; 1 for a column of ordinary scale. A power of two scales float32 exactly.
double column_scale(const float *x, py::ssize_t n) {
    double lo = INFINITY, hi = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) {
        const double v = std::fabs(static_cast<double>(x[i]));
        if (v > 0.0 && v < lo) {
            lo = v;
        }
        if (std::isfinite(v) && v > hi) {
            hi = v;
        }
    }
    const double ordinary = static_cast<float>(k_ordinary_magnitude);
    if (!(lo < ordinary)) {
        return 1.0;
    }
    int exponent = 0;
    const double mantissa = std::frexp(ordinary / lo, &exponent);
    double scale = std::ldexp(1.0, mantissa == 0.5 ? exponent - 1 : exponent);
    while (scale > 1.0 && hi * scale > k_largest_scaled) {
        scale /= 2.0;
    }
    return scale;
}

// The largest power of two fit scales a column by: a float32 column's smallest magnitude
// (2**-149) brought up to 1e-4 takes 2**136.
constexpr int k_largest_scale_exponent = 136;

[[noreturn]] void refuse_field(const py::dict &d, const std::string &what) {
    py::str field("name");
    py::object name = d.contains(field) ? py::object(d[field]) : py::object(py::none());
    qn::stored::refuse("The stored transformer of " + qn::stored::shown(name) + " " + what + ".");
}

py::object entry_of(const py::dict &d, const char *key) {
    py::str k(key);
    return d.contains(k) ? py::object(d[k]) : py::object(py::none());
}

// A stored number as a double, NaN when it is none: a bool, a text or an int beyond a double.
double stored_number(py::handle v) {
    const bool number = qn::stored::is_real_number(v) ||
                        qn::is_instance(v, qn::imports().numpy.module().attr("floating"));
    double x = number ? PyFloat_AsDouble(v.ptr()) : NAN;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        x = NAN;
    }
    return x;
}

// Two steps of float32 at the magnitude of x: how far fit's float32 arithmetic may round the
// widened bounds.
double float32_steps(double x) {
    int exponent = 0;
    std::frexp(x, &exponent);
    return std::max(std::ldexp(1.0, exponent - 23),
                    static_cast<double>(std::numeric_limits<float>::denorm_min()));
}

// A stored state holds only what fit makes: `_scale` a power of two it chooses, any other
// number mapping every value the engine draws to another, or to inf and NaN; a jitter `noise`
// of none or a finite number of at least 0 that the widened bounds were widened by (a larger one
// would jitter every value across the map, and its floor would set them to 0); and the sign
// flag a bool.
void check_state(py::handle state) {
    if (!PyDict_Check(state.ptr())) {
        qn::stored::refuse("The stored quantile transformer's state is " +
                           qn::stored::shown(state) + ", not a dict.");
    }
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    if (d.contains(py::str("_scale"))) {
        py::object scale = d["_scale"];
        int exponent = 0;
        const double mantissa = std::frexp(stored_number(scale), &exponent);
        if (!(mantissa == 0.5 && exponent >= 2 && exponent <= k_largest_scale_exponent + 1)) {
            refuse_field(d, "maps in units of " + qn::stored::shown(scale) +
                                ", not a power of two from 2 to 2**" +
                                std::to_string(k_largest_scale_exponent));
        }
    }
    py::str sign("_nonnegative");
    if (d.contains(sign) && !PyBool_Check(py::object(d[sign]).ptr())) {
        refuse_field(d, "has the _nonnegative " + qn::stored::shown(d[sign]) +
                            ", not True or False");
    }
    py::object noise = entry_of(d, "noise");
    if (noise.is_none()) {
        return;
    }
    const double jitter = PyBool_Check(noise.ptr()) ? (noise.ptr() == Py_True ? 1.0 : 0.0)
                                                    : stored_number(noise);
    if (!(std::isfinite(jitter) && jitter >= 0.0)) {
        refuse_field(d, "has the noise " + qn::stored::shown(noise) +
                            ", not None or a finite number of at least 0");
    }
    py::object min_value = entry_of(d, "min_value_"), max_value = entry_of(d, "max_value_");
    if (min_value.is_none() && max_value.is_none()) {
        return; // not fitted in noise mode
    }
    const double low = stored_number(min_value), high = stored_number(max_value);
    if (!(std::isfinite(low) && std::isfinite(high) && low <= high)) {
        refuse_field(d, "has the bounds " + qn::stored::shown(min_value) + " and " +
                            qn::stored::shown(max_value) +
                            " of its widened map, not two finite numbers in order");
    }
    // Fit widens the map by 4 jitters at each end, so its span holds 8 of them.
    if (8.0 * jitter * (1.0 - 1e-6) > (high - low) + float32_steps(std::max(-low, high))) {
        refuse_field(d, "has the noise " + qn::stored::shown(noise) +
                            ", more than an eighth of the span of its widened map from " +
                            qn::stored::shown(min_value) + " to " + qn::stored::shown(max_value));
    }
}

// The units the column was fitted in: `_scale`, which fit stores only for a column of small
// numbers, so that a transformer stored before it maps as it did.
double scale_of(py::handle self) {
    py::object scale = py::getattr(self, k_scale(), py::none());
    return scale.is_none() ? 1.0 : as_double(scale);
}

// The floor of a column without negative values, in the column's own units: 4 jitters (in the
// units it is mapped in), or 0.0 without noise; None for a column with negative values.
py::object floor_of(py::handle self, double scale) {
    if (!qn::truthy(qn::getattr(self, k_nonnegative_attr()))) {
        return py::none();
    }
    py::object noise = qn::getattr(self, k_noise());
    py::object threshold = qn::truthy(noise) ? qn::binary(PyNumber_Multiply, py::int_(4), noise)
                                             : py::object(py::float_(0.0));
    if (scale != 1.0) {
        threshold = qn::binary(PyNumber_TrueDivide, threshold, py::float_(scale));
    }
    return threshold;
}

struct Lost {
    py::ssize_t lost = 0, present = 0;
    double largest = 0.0;
};

// Pure C++: the non-missing values that are not 0 and yet come back as 0, being below the
// floor; those that float32 holds as 0 too, so that the share told is the share drawn.
Lost count_lost(const double *x, py::ssize_t n, double floor) {
    Lost out;
    for (py::ssize_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (std::isnan(v)) {
            continue;
        }
        ++out.present;
        if (std::isfinite(v) && std::fabs(v) > out.largest) {
            out.largest = std::fabs(v);
        }
        if (v > 0.0 && v < floor) {
            ++out.lost;
        }
    }
    return out;
}

// A column without negative values that spans more decades than the map holds beside its
// largest values (or whose jitter is large for its small ones) gets some of them back as 0, by
// the floor: the caller is told which column and how many, since nothing else shows it.
void warn_of_lost_values(py::handle self, py::handle column, double scale) {
    py::object floor = floor_of(self, scale);
    if (floor.is_none()) {
        return;
    }
    const double below = as_double(floor);
    py::array_t<double, py::array::c_style | py::array::forcecast> x =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(qn::getattr(
            column, k_to_numpy())("dtype"_a = "float64", "na_value"_a = NAN));
    if (!x) {
        throw py::error_already_set();
    }
    const double *v = x.data();
    const py::ssize_t n = x.size();
    Lost lost;
    {
        py::gil_scoped_release nogil; // v, n only
        lost = count_lost(v, n, below);
    }
    if (lost.lost == 0) {
        return;
    }
    py::str message =
        py::str("Column {!r} holds {} of its {} values ({:.1f}%) other than 0 below {:.3g}, "
                "the smallest magnitude its quantile map keeps apart from 0 beside its largest "
                "of {:.3g}; they come back as 0.")
            .format(qn::getattr(self, k_name()), lost.lost, lost.present,
                    100.0 * static_cast<double>(lost.lost) / static_cast<double>(lost.present),
                    below, lost.largest);
    qn::warn(PyExc_UserWarning, message);
}

// Noise mode of fit: bounds, a jittered sample, and the map widened so that the bounds reach
// the ends of the uniform scale.
void fit_with_noise(py::handle self, py::object estimator, py::array_t<float> sample,
                    py::handle noise) {
    py::object spread = qn::binary(PyNumber_Multiply, py::int_(4), noise);
    py::object min_value = qn::binary(PyNumber_Subtract, qn::getattr(sample, k_min())(), spread);
    py::object max_value = qn::binary(PyNumber_Add, qn::getattr(sample, k_max())(), spread);
    qn::setattr(self, k_min_value(), min_value);
    qn::setattr(self, k_max_value(), max_value);

    const py::ssize_t n = sample.size();
    py::array_t<double> draws = normal_draws(noise, n);
    const double low = as_double(min_value);
    const double high = as_double(max_value);
    float *values = sample.mutable_data();
    double *d = draws.mutable_data();
    {
        py::gil_scoped_release nogil;
        fold_inward(values, d, n, low, high);
        jitter_within(values, d, n, low, high);
    }
    qn::getattr(estimator, k_fit())(qn::getattr(sample, k_reshape())(-1, 1));

    py::array_t<double, py::array::c_style | py::array::forcecast> q =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
            qn::getattr(estimator, k_quantiles()));
    py::array_t<double, py::array::c_style | py::array::forcecast> r =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
            qn::getattr(estimator, k_references()));
    if (!q || !r) {
        throw py::error_already_set();
    }
    const py::ssize_t m = r.size();
    py::array_t<double> quantiles({m + 2, py::ssize_t(1)});
    py::array_t<double> references(m + 2);
    double *qo = quantiles.mutable_data();
    double *ro = references.mutable_data();
    const double *qi = q.data();
    const double *ri = r.data();
    qo[0] = low;
    qo[m + 1] = high;
    for (py::ssize_t i = 0; i < m; ++i) {
        qo[i + 1] = qi[i];
    }
    ro[0] = 0.0;
    ro[m + 1] = 1.0;
    if (m == 1) {
        // A single quantile has no neighbour to share a step with: it takes the middle.
        ro[1] = 0.5;
    } else {
        ro[1] = (ri[0] + ri[1]) / 2.0;
        for (py::ssize_t i = 1; i + 1 < m; ++i) {
            ro[i + 1] = ri[i];
        }
        ro[m] = (ri[m - 2] + ri[m - 1]) / 2.0;
    }
    qn::setattr(estimator, k_quantiles(), quantiles);
    qn::setattr(estimator, k_references(), references);
}

py::object fit(qn::Defining cls, py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    py::object column = qn::get_item(df, name);
    py::object present = qn::get_item(column, qn::getattr(column, k_notna())());
    py::object nonnegative = qn::getattr(
        qn::steal(PyObject_RichCompare(present.ptr(), py::float_(0.0).ptr(), Py_GE)), k_all())();
    qn::setattr(self, k_nonnegative_attr(), py::bool_(qn::truthy(nonnegative)));

    py::object cast = qn::getattr(column, k_astype())("float32");
    py::array_t<float> sample = qn::weighted_sample(qn::getattr(cast, k_to_numpy())());
    const py::ssize_t size = sample.size();
    if (py::hasattr(self, k_scale()) && PyObject_DelAttr(self.ptr(), k_scale().s) < 0) {
        throw py::error_already_set();
    }
    {
        float *values = sample.mutable_data();
        double scale = 1.0;
        {
            py::gil_scoped_release nogil;
            scale = column_scale(values, size);
            for (py::ssize_t i = 0; scale != 1.0 && i < size; ++i) {
                values[i] = static_cast<float>(static_cast<double>(values[i]) * scale);
            }
        }
        if (scale != 1.0) {
            qn::setattr(self, k_scale(), py::float_(scale));
        }
    }
    py::object estimator = qn::getattr(self, k_transformer_attr());
    if (size == 0) {
        // Nothing to learn from: raise the estimator's own error from a copy, before the
        // quantile count is lowered, so that a later fit on real data still works.
        qn::getattr(qn::imports().lib.clone()(estimator),
                    k_fit())(qn::getattr(sample, k_reshape())(-1, 1));
    }
    if (qn::compare(py::int_(size), qn::getattr(estimator, k_n_quantiles()), Py_LT)) {
        estimator = qn::getattr(estimator, k_set_params())("n_quantiles"_a = size);
        qn::setattr(self, k_transformer_attr(), estimator);
    }
    py::object noise = qn::getattr(self, k_noise());
    if (qn::truthy(noise)) {
        fit_with_noise(self, estimator, sample, noise);
    } else {
        qn::getattr(estimator, k_fit())(qn::getattr(sample, k_reshape())(-1, 1));
    }
    py::list feature_names;
    feature_names.append(name);
    qn::setattr(estimator, k_feature_names_in(), feature_names);
    warn_of_lost_values(self, column, scale_of(self));
    return qn::getattr(qn::super(cls, self), k_fit())(df);
}

// The caller's `noise=False` turns the jitter off for one call: encoding a frame must give the
// same numbers every time, while learning still breaks the ties.
bool jitter_asked(const py::kwargs &kwargs) {
    return !kwargs.contains("noise") || qn::truthy(kwargs["noise"]);
}

py::object transform(py::handle self, py::handle df, const py::kwargs &kwargs) {
    py::object name = qn::getattr(self, k_name());
    py::object noise = qn::getattr(self, k_noise());
    const bool jitter = qn::truthy(noise) && jitter_asked(kwargs);
    if (jitter && (qn::getattr(self, k_min_value()).is_none() ||
                   qn::getattr(self, k_max_value()).is_none())) {
        qn::raise(qn::imports().kit.TransformerNotFitError(),
                  "The transformer has not been fitted yet.");
    }
    const double scale = scale_of(self);
    if (scale != 1.0) {
        // in float64: a scale beyond 2**127 is inf in float32
        set_item(df, name,
                 qn::binary(PyNumber_Multiply,
                            qn::getattr(qn::get_item(df, name), k_astype())("float64"),
                            py::float_(scale)));
    }
    if (jitter) {
        py::object min_value = qn::getattr(self, k_min_value());
        py::object max_value = qn::getattr(self, k_max_value());
        py::object column = qn::get_item(df, name);
        // The masks are taken on the values before the noise; missing values compare false.
        py::array_t<double, py::array::c_style | py::array::forcecast> x =
            py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(
                qn::getattr(column, k_to_numpy())("dtype"_a = "float64", "na_value"_a = NAN));
        if (!x) {
            throw py::error_already_set();
        }
        const py::ssize_t n = x.size();
        py::array_t<double> draws = normal_draws(noise, n);
        const double low = as_double(min_value);
        const double high = as_double(max_value);
        const double *src = x.data();
        double *d = draws.mutable_data();
        {
            py::gil_scoped_release nogil;
            fold_inward(src, d, n, low, high);
        }
        set_item(df, name, qn::binary(PyNumber_Add, column, draws));
    }
    py::object mapped =
        qn::getattr(self, k_transformer_attr())
            .attr(k_transform())(qn::getattr(one_column(df, name), k_astype())("float32"));
    set_item(df, name, qn::getattr(mapped, k_ravel())());
    return qn::self_ref(df);
}

py::object inverse_transform(py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    py::object restored = qn::getattr(
        qn::getattr(self, k_transformer_attr())
            .attr(k_inverse_transform())(qn::getattr(one_column(df, name), k_astype())("float32")),
        k_ravel())();
    const double scale = scale_of(self);
    if (scale != 1.0) {
        // The map gives float32, in which a scale beyond 2**127 is inf (every value then came
        // back as 0) and numbers below 2**-126 lose their digits: divided in float64.
        restored = qn::binary(PyNumber_TrueDivide, qn::getattr(restored, k_astype())("float64"),
                              py::float_(scale));
    }
    py::object loc = qn::getattr(df, k_loc());
    if (scale != 1.0) {
        set_item(df, name, restored); // float64 numbers that a float32 column would not hold
    } else {
        set_item(loc, py::make_tuple(py::slice(py::none(), py::none(), py::none()), name),
                 restored);
    }
    py::object threshold = floor_of(self, scale);
    if (!threshold.is_none()) {
        py::object below = qn::steal(
            PyObject_RichCompare(qn::get_item(df, name).ptr(), threshold.ptr(), Py_LT));
        set_item(loc, py::make_tuple(below, name), py::int_(0));
    }
    return qn::self_ref(df);
}

py::str text_form(py::handle self) {
    py::object estimator = qn::getattr(self, k_transformer_attr());
    return py::str("{}(name=\"{}\", n_quantiles={}, output_distribution=\"{}\", noise={})")
        .format(qn::getattr(type_of(self), k_dunder_name()), qn::getattr(self, k_name()),
                qn::getattr(estimator, k_n_quantiles()),
                qn::getattr(estimator, k_output_distribution()), qn::getattr(self, k_noise()));
}

constexpr const char k_doc[] =
    "Map one continuous column through an empirical quantile map, and back.\n\n"
    "The wrapped scikit-learn QuantileTransformer is fitted on the column's distinct values,\n"
    "each repeated min(k, n - k) times (k its count, n the number of rows), and its quantile\n"
    "count is capped at the size of that sample. A column whose smallest non-zero magnitude is\n"
    "below 1e-4 is mapped in units that bring it up to 1e-4 (a power of two, kept as `_scale`),\n"
    "so that the map's fixed bounds and the jitter keep its small numbers. In noise mode the\n"
    "sample is jittered (never past the widened map), the map is widened by 4 * noise at both\n"
    "ends (in those units), and out-of-range values are jittered inward. A column without\n"
    "negative values at fit time is floored on the way back; fit warns, naming the column and\n"
    "their share, of values other than 0 that the floor sets to 0.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column to map.\n"
    "config : QuantileTransformerConfig, optional\n"
    "    `n_quantiles`, `distribution` and `noise`; a default record when None.\n";
} // namespace

PYBIND11_MODULE(quantile, m) {
    qn::imports().numpy.module();
    qn::imports().kit.QuantileTransformerConfig();
    qn::imports().kit.TransformerNotFitError();
    py::object Transformer = py::module_::import("quillane.transformer.base").attr("Transformer");

    qn::ClassBuilder(m, "QuantileTransformer", py::make_tuple(Transformer))
        .doc(k_doc)
        .def("__init__", {"self", "name: str",
                          "config: Optional[QuantileTransformerConfig]"_p = py::none()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name, py::object config) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                 if (config.is_none()) {
                     config = qn::imports().kit.QuantileTransformerConfig()();
                 }
                 qn::setattr(self, k_transformer_attr(),
                             qn::imports().lib.QuantileTransformer()(
                                 "n_quantiles"_a = qn::getattr(config, k_n_quantiles()),
                                 "output_distribution"_a = qn::getattr(config, k_distribution())));
                 qn::setattr(self, k_noise(), qn::getattr(config, k_noise()));
                 qn::setattr(self, k_min_value(), py::none());
                 qn::setattr(self, k_max_value(), py::none());
             })
        .def("__repr__", {"self", "-> str"}, [](py::handle self) { return text_form(self); })
        .def(
            "__setstate__", {"self", "state: dict", "-> None"},
            [](py::handle self, py::object state) {
                check_state(state);
                qn::getattr(self, k_dunder_dict()).attr("update")(state);
            },
            qn::doc("Set a stored state, refused with BinaryDeserializeException when it holds "
                    "what fit never makes:\na `_scale` that is no power of two fit chooses, a "
                    "`noise` that is no finite number of at\nleast 0 or exceeds an eighth of the "
                    "widened map, or a `_nonnegative` that is no bool.\n"))
        .def(
            "fit", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) { return fit(cls, self, df); },
            qn::doc("Learn the quantile map of the column from its damped sample.\n\n"
                    "Returns\n-------\nQuantileTransformer\n    The transformer itself.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs kwargs) {
                return transform(self, df, kwargs);
            },
            qn::doc("Map the column in place (as float32) and return the same frame.\n\n"
                    "In noise mode the values are jittered first, those beyond the widened "
                    "bounds inward,\nunless the keyword `noise` is false (the same numbers for "
                    "the same input). Other\nkeyword arguments are ignored.\n"))
        .def(
            "inverse_transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"),
                                  "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs) { return inverse_transform(self, df); },
            qn::doc("Map the column back in place and return the same frame.\n\n"
                    "For a column that had no negative value, values below 4 * noise in the "
                    "units it was fitted\nin (0.0 without noise) become 0. Keyword arguments are "
                    "ignored.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: Affine",
                          "config: Optional[QuantileTransformerConfig]"_p = py::none()},
            [](py::handle cls, py::object meta, py::object config) {
                return cls(qn::getattr(meta, k_name()), "config"_a = config);
            },
            qn::doc("A transformer for the column that the (Affine) value meta describes.\n"))
        .finish();
}

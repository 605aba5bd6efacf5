// quillane.model.models.kde: KernelDensityEstimate, the continuous column model, a Gaussian
// kernel density over the offsets of a column's values from its minimum.
#include <quillane/model.hpp>
#include <quillane/quillane.hpp>
#include <quillane/time_grid.hpp>

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>

namespace {
QN_NAME(k_kde_dtype, "kde_dtype")
QN_NAME(k_dataset, "dataset")
QN_NAME(k_weights, "weights")
QN_NAME(k_covariance, "covariance")
QN_NAME(k_d, "d")
QN_NAME(k_resample, "resample")
QN_NAME(k_integrate_box_1d, "integrate_box_1d")
QN_NAME(k_ndim, "ndim")
QN_NAME(k_parse_date_values, "parse_date_values")
QN_NAME(k_to_timedelta64, "to_timedelta64")
QN_NAME(k_log_shift_attr, "_log_shift")
QN_NAME(k_zero_share_attr, "_zero_share")

[[noreturn]] void raise_bare(py::handle exc_type) {
    PyErr_SetNone(exc_type.ptr());
    throw py::error_already_set();
}

bool equals(py::handle a, const char *text) {
    const int r = PyObject_RichCompareBool(a.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) {
        throw py::error_already_set();
    }
    return r == 1;
}
py::object sub(py::handle a, py::handle b) { return qn::binary(PyNumber_Subtract, a, b); }
py::object add(py::handle a, py::handle b) { return qn::binary(PyNumber_Add, a, b); }

py::object meta_of(py::handle self) { return qn::getattr(self, k_meta_attr()); }
py::object astype(py::handle o, py::handle dtype) { return qn::getattr(o, k_astype())(dtype); }
py::object unit_dtype(py::handle self) {
    return qn::getattr(qn::getattr(self, k_unit_meta()), k_dtype());
}
py::object kernel_or_raise(py::handle self) {
    py::object kernel = qn::getattr(self, k_kernel_attr());
    if (kernel.is_none()) {
        qn::raise_not_fitted(self, "it has no kernel; call fit first");
    }
    return kernel;
}

// Read anew on every use: an update of the meta can move the minimum.
py::object origin(py::handle self) {
    py::object m = qn::getattr(self, k_min());
    if (!m.is_none()) {
        return m;
    }
    return qn::imports().numpy.module().attr("array")(
        0, "dtype"_a = qn::getattr(meta_of(self), k_dtype()));
}

// The model's column; dates held as text are read with the meta's own date format, as the meta
// read them (a plain cast would guess another format, or fail).
py::object column_of(py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    py::object column = qn::get_item(df, name);
    py::object meta = meta_of(self);
    if (qn::truthy(qn::imports().pandas.is_datetime64_any_dtype()(column)) ||
        !PyObject_HasAttr(meta.ptr(), k_parse_date_values().s)) {
        return column;
    }
    return qn::get_item(qn::getattr(meta, k_parse_date_values())(df), name);
}

// The non-missing values of the model's column as offsets from `from`, in the kernel dtype.
py::object offsets_of(py::handle self, py::handle df, py::handle from) {
    py::object column = column_of(self, df);
    py::object values = qn::getattr(qn::getattr(column, k_dropna())(), k_to_numpy())();
    values = astype(values, qn::getattr(meta_of(self), k_dtype()));
    return astype(sub(values, from), qn::getattr(self, k_kde_dtype()));
}

bool unsigned_dtype(py::handle dtype) {
    return qn::compare(qn::getattr(qn::imports().numpy.dtype()(dtype), k_kind()), py::str("u"), Py_EQ);
}

// Drawn offsets below the origin cannot be cast to an unsigned offset, which would wrap them:
// the values are made as floats and kept within the unsigned range.
py::object unsigned_values(py::handle offsets, py::handle from) {
    py::object values =
        add(astype(offsets, py::str("float64")), qn::steal(PyNumber_Float(from.ptr())));
    // The largest float64 below 2^64, which the cast back still holds.
    const double top = std::nextafter(18446744073709551616.0, 0.0);
    return astype(qn::imports().numpy.module().attr("clip")(values, 0.0, top), qn::getattr(from, k_dtype()));
}

// pandas' own scalars (a Timestamp minus the origin is a Timedelta) as NumPy's, which NumPy
// casts to the kernel dtype like any other.
py::object numpy_form(py::object v) {
    if (qn::is_instance(v, qn::imports().pandas.Timedelta())) {
        return qn::getattr(v, k_to_timedelta64())();
    }
    return v;
}

py::object silverman_kernel(py::handle points) {
    return qn::imports().lib.gaussian_kde()(points, "bw_method"_a = "silverman");
}

// Φ as SciPy's ndtr computes it, so the masses agree with integrate_box_1d to rounding.
double ndtr(double a) {
    const double x = a * M_SQRT1_2;
    const double z = std::fabs(x);
    if (z < M_SQRT1_2) {
        return 0.5 + 0.5 * std::erf(x);
    }
    const double y = 0.5 * std::erfc(z);
    return x > 0 ? 1.0 - y : y;
}

// The kernel mass over [low, high]; touches raw buffers only.
double box_mass(const double *points, const double *weights, py::ssize_t n, double stdev,
                double low, double high) {
    double total = 0.0;
    for (py::ssize_t i = 0; i < n; ++i) {
        total += weights[i] * (ndtr((high - points[i]) / stdev) - ndtr((low - points[i]) / stdev));
    }
    return total;
}

// For each y: the kernel mass over [y - h, y + h].
void window_masses(const double *points, const double *weights, py::ssize_t n, double stdev,
                   const double *ys, py::ssize_t m, double h, double *out) {
    for (py::ssize_t j = 0; j < m; ++j) {
        out[j] = box_mass(points, weights, n, stdev, ys[j] - h, ys[j] + h);
    }
}

using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// --- The column's range. A Gaussian kernel over offsets has the whole line as its support, so on
// its own it draws negative values for a column that has none, and where its bandwidth is wider
// than the column's typical value (p-values, ratios with a long tail) it draws on the scale of the
// bandwidth rather than of the values. Such a column's kernel is fitted over log(value + shift);
// as its tails there are multiplicative, its draws are reflected into the fitted span. Elsewhere
// draws below the value 0 of a column without negatives are reflected back above it, and dates
// and durations are put back on the step their fitted values sit on.

// The shift of the log space the kernel lives in, or None for offsets in the column's units
// (models stored before the log space existed have none).
py::object log_shift(py::handle self) {
    return py::getattr(self, k_log_shift_attr(), py::none());
}

double as_double(py::handle o) { return qn::steal(PyNumber_Float(o.ptr())).cast<double>(); }

// The share of the column's values that are exactly 0, drawn as 0 beside the kernel, or None
// (models stored before it existed have none).
py::object zero_share(py::handle self) {
    return py::getattr(self, k_zero_share_attr(), py::none());
}

// The NumPy kind of the column's values, read from a value (the origin): a meta read back from
// its dictionary holds its dtype as "object".
std::string value_kind(py::handle from) {
    py::object value = numpy_form(py::reinterpret_borrow<py::object>(from));
    return qn::text(qn::getattr(
        qn::getattr(qn::imports().numpy.module().attr("asarray")(value), k_dtype()), k_kind()));
}

// The value 0 as an offset from `from`, in the kernel's units, for a column of numbers or
// durations none of whose values lies below 0; NaN when the column may take any value (dates,
// a column holding negatives, a meta without a minimum).
double zero_offset(py::handle self, py::handle from) {
    if (qn::getattr(self, k_min()).is_none()) {
        return NAN;
    }
    const std::string kind = value_kind(from);
    double low = NAN;
    if (kind == "i" || kind == "u" || kind == "f") {
        low = as_double(from);
    } else if (kind == "m") {
        low = as_double(astype(qn::imports().numpy.module().attr("asarray")(numpy_form(
                                   py::reinterpret_borrow<py::object>(from))),
                               py::str("int64")));
    }
    return low >= 0.0 ? -low : NAN;
}

// Offsets outside [lo, hi] mirrored into it (lo may be -inf, hi +inf); touches raw buffers only.
void fold_into(const double *src, double *dst, py::ssize_t n, double lo, double hi) {
    for (py::ssize_t i = 0; i < n; ++i) {
        double v = src[i];
        // A draw many spans away folds back and forth; the count bounds the work.
        for (int k = 0; k < 64 && (v < lo || v > hi); ++k) {
            v = v < lo ? 2.0 * lo - v : 2.0 * hi - v;
        }
        dst[i] = std::min(std::max(v, lo), hi);
    }
}

py::array_t<double> folded(py::handle offsets, double lo, double hi) {
    f64_array src = qn::imports().numpy.module().attr("ravel")(offsets);
    const py::ssize_t n = src.size();
    py::array_t<double> out(n);
    const double *s = src.data();
    double *d = out.mutable_data();
    {
        py::gil_scoped_release nogil; // s, d only; their arrays outlive the block
        fold_into(s, d, n, std::isnan(lo) ? -INFINITY : lo, std::isnan(hi) ? INFINITY : hi);
    }
    return out;
}

// The log space of a kernel: offsets are log(value + shift) - log(min + shift), and the fitted
// span runs from the value 0 (a shifted space, which holds 0) or without end below, to the
// column's maximum.
struct LogSpace {
    double shift;
    double base; // log(min + shift)
    double lo;
    double hi;
    LogSpace(double min, double max, double shift_)
        : shift(shift_), base(std::log(min + shift_)), lo(shift_ > 0.0 ? 0.0 : -INFINITY),
          hi(std::log(max + shift_) - base) {}
    double offset(double value) const {
        const double v = std::max(value, 0.0) + shift;
        return v > 0.0 ? std::log(v) - base : -INFINITY;
    }
    double value(double offset) const { return std::max(std::exp(offset + base) - shift, 0.0); }
    // An offset within the span, where the draws fold every offset.
    double clamped(double offset) const { return std::min(std::max(offset, lo), hi); }
};

// How the kernel's draws near 0 come back: whole numbers truncate offsets below 1 to 0,
// durations on a step round those below half of it to 0 (a grid); real numbers and durations off
// any step give 0 only for an offset of 0.
struct NearZero {
    // The least offset from 0 drawn as another value than 0. Beside a point mass at 0 the
    // kernel's draws fold there, so that every 0 drawn is the point mass's.
    double least;
    bool on_grid;
};

NearZero near_zero(py::handle self);

LogSpace log_space(py::handle self, py::handle shift) {
    LogSpace space(as_double(origin(self)), as_double(qn::getattr(self, k_max())),
                   as_double(shift));
    if (!zero_share(self).is_none()) {
        space.lo = space.offset(near_zero(self).least);
    }
    return space;
}

void from_log(const double *y, double *x, py::ssize_t n, const LogSpace &space) {
    for (py::ssize_t i = 0; i < n; ++i) {
        x[i] = space.value(y[i]);
    }
}

py::array_t<double> log_values(py::handle offsets, const LogSpace &space) {
    f64_array y = qn::imports().numpy.module().attr("ravel")(offsets);
    const py::ssize_t n = y.size();
    py::array_t<double> out(n);
    const double *s = y.data();
    double *d = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        from_log(s, d, n, space);
    }
    return out;
}

// For each value: its log-space offset and the factor that turns a density over those offsets
// into one over values (0 where the value lies outside the fitted span).
void to_log(const double *x, double *y, double *jacobian, py::ssize_t n, const LogSpace &space) {
    for (py::ssize_t i = 0; i < n; ++i) {
        const double v = x[i] + space.shift;
        const double o = v > 0.0 ? std::log(v) - space.base : -INFINITY;
        const bool inside = x[i] >= 0.0 && v > 0.0 && o <= space.hi;
        y[i] = inside ? o : 0.0;
        jacobian[i] = inside ? 1.0 / v : 0.0;
    }
}

// For each value x: the mass of a kernel over log-space offsets over the values [x - h, x + h],
// with the kernel's mass beyond the ends of the span folded in as the draws fold it.
void log_window_masses(const double *points, const double *weights, py::ssize_t n, double stdev,
                       const double *xs, py::ssize_t m, double h, const LogSpace &space,
                       double *out) {
    for (py::ssize_t j = 0; j < m; ++j) {
        const double a = space.clamped(space.offset(xs[j] - h));
        const double b = space.clamped(space.offset(xs[j] + h));
        double total = box_mass(points, weights, n, stdev, a, b) +
                       box_mass(points, weights, n, stdev, 2.0 * space.hi - b, 2.0 * space.hi - a);
        if (std::isfinite(space.lo)) {
            total += box_mass(points, weights, n, stdev, 2.0 * space.lo - b, 2.0 * space.lo - a);
        }
        out[j] = total;
    }
}

// A column of numbers none below 0 whose kernel is wider than its median value: the kernel,
// fitted over offsets in the column's units, cannot tell its typical value from 0.
bool needs_log_space(py::handle kernel, py::handle values, py::handle from) {
    if (!(as_double(from) >= 0.0)) {
        return false;
    }
    const double bandwidth = std::sqrt(
        as_double(qn::getattr(qn::getattr(kernel, k_covariance()), k_item())(0)));
    const double median = as_double(qn::imports().numpy.module().attr("median")(values));
    return bandwidth > median;
}

// --- Exact zeros. An amount or a count that is often exactly 0 (no purchase, no basement, no
// wait) holds a share there that a kernel cannot draw: its mass about 0 spreads over small
// positive values, all the more in log space. Where 0 is the smallest value of a column of
// numbers or durations and a notable share of its values, that share is kept as a point mass and
// the kernel is fitted on the other values.

// The least share of zeros kept apart in a column of real numbers: one that happens to hold a 0
// or two is modelled as before. Whole numbers and durations on a step need no share: the kernel's
// draws near 0 come back as 0 there, as many as its mass about 0 gives, so any repeated 0 of
// theirs is drawn more faithfully as a point mass.
constexpr double k_least_zero_share = 0.02;

// The coarsest step every fitted date or duration sits on, as time_grid names it, or None.
py::object fitted_step(py::handle self) {
    if (!equals(unit_dtype(self), "timedelta64[ns]")) {
        return py::none();
    }
    return qn::time_grid::resolution(
        qn::imports().pandas.module().attr("Series")(qn::getattr(meta_of(self), k_categories())));
}

// The steps of time_grid::k_steps in nanoseconds, in its order.
constexpr double k_step_nanoseconds[] = {86400e9, 3600e9, 1800e9, 900e9, 300e9, 60e9,
                                         1e9,     1e6,    1e3};
static_assert(std::size(k_step_nanoseconds) == std::size(qn::time_grid::k_steps));

NearZero near_zero(py::handle self) {
    const std::string kind =
        qn::text(qn::getattr(qn::imports().numpy.dtype()(unit_dtype(self)), k_kind()));
    if (kind == "i" || kind == "u") {
        return {1.0, true};
    }
    if (kind != "m") {
        return {0.0, false};
    }
    py::object step = fitted_step(self);
    for (std::size_t i = 0; !step.is_none() && i < std::size(qn::time_grid::k_steps); ++i) {
        if (equals(step, qn::time_grid::k_steps[i])) {
            return {k_step_nanoseconds[i] / 2.0, true};
        }
    }
    return {1.0, false};
}

struct ZeroCount {
    py::ssize_t zeros = 0;
    py::ssize_t others = 0;
    bool spread = false; // the others hold two values at least
};

// Touches raw buffers only.
ZeroCount count_zeros(const double *x, py::ssize_t n) {
    ZeroCount count;
    double low = INFINITY;
    double high = -INFINITY;
    for (py::ssize_t i = 0; i < n; ++i) {
        if (x[i] == 0.0) {
            ++count.zeros;
        } else {
            ++count.others;
            low = std::min(low, x[i]);
            high = std::max(high, x[i]);
        }
    }
    count.spread = count.others >= 2 && high > low;
    return count;
}

// The share of offsets that are 0, where 0 is the column's smallest value and the zeros are a
// point mass beside a kernel the other offsets can be fitted to; else None.
py::object share_of_zeros(py::handle self, py::handle offsets, py::handle from) {
    if (!(zero_offset(self, from) == 0.0)) {
        return py::none();
    }
    f64_array x = qn::imports().numpy.module().attr("ravel")(offsets);
    const double *p = x.data();
    const py::ssize_t n = x.size();
    ZeroCount count;
    {
        py::gil_scoped_release nogil; // p only; x outlives the block
        count = count_zeros(p, n);
    }
    const double share = n > 0 ? static_cast<double>(count.zeros) / static_cast<double>(n) : 0.0;
    if (count.zeros < 2 || !count.spread ||
        (!near_zero(self).on_grid && share < k_least_zero_share)) {
        return py::none();
    }
    return py::float_(share);
}

// The draws of a kernel beside a point mass at 0: 0 where `at_zero` holds, the kernel's draws
// (`values`, one per other row, in order) elsewhere.
py::object with_zeros(py::handle values, py::handle at_zero) {
    py::object numpy = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    py::object drawn = numpy.attr("asarray")(values);
    py::object out =
        numpy.attr("zeros")(qn::length(at_zero), "dtype"_a = qn::getattr(drawn, k_dtype()));
    if (PyObject_SetItem(out.ptr(), numpy.attr("logical_not")(at_zero).ptr(), drawn.ptr()) < 0) {
        throw py::error_already_set();
    }
    return out;
}

// For each x: the kernel's mass or density r beside the point mass: the kernel holds the other
// values' share, and a window [x - h, x + h) that holds 0 holds the point mass too. With h < 0
// (densities) the point mass, which has no density, adds nothing. Touches raw buffers only.
void mix_zero(double *r, const double *x, py::ssize_t n, double share, double h) {
    for (py::ssize_t i = 0; i < n; ++i) {
        const bool holds = h >= 0.0 && x[i] - h <= 0.0 && 0.0 < x[i] + h;
        r[i] = (1.0 - share) * r[i] + (holds ? share : 0.0);
    }
}

// `result` (a float, or an array of one entry per offset in `at`) with the point mass mixed in;
// in the form it came.
py::object beside_zero(py::handle result, py::handle at, double share, double h) {
    py::object numpy = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    f64_array r = numpy.attr("array")(result, "dtype"_a = "float64");
    f64_array x = numpy.attr("ravel")(numpy.attr("asarray")(at, "dtype"_a = "float64"));
    if (r.size() != x.size()) {
        qn::raise(PyExc_ValueError,
                  "The masses of a KernelDensityEstimate must be one per value. Got " +
                      std::to_string(r.size()) + " for " + std::to_string(x.size()) +
                      " values instead.");
    }
    double *dst = r.mutable_data();
    const double *src = x.data();
    const py::ssize_t n = r.size();
    {
        py::gil_scoped_release nogil; // dst, src only; their arrays outlive the block
        mix_zero(dst, src, n, share, h);
    }
    if (PyFloat_Check(result.ptr())) {
        return py::float_(*dst);
    }
    return std::move(r);
}

// The mass between two offsets beside the point mass: 0 counts in [low, high), and the bounds
// keep their order as the kernel's do.
double integral_beside_zero(double mass, double low, double high, double share) {
    const double atom = low <= 0.0 && 0.0 < high ? 1.0 : high <= 0.0 && 0.0 < low ? -1.0 : 0.0;
    return (1.0 - share) * mass + share * atom;
}

// The kernel over `offsets` (from `from`, in the kernel dtype), in log space where the column
// needs it, beside a point mass at 0 where the column holds one; sets the kernel, its shift and
// the share of zeros.
void set_kernel(py::handle self, py::object offsets, py::handle from) {
    py::object share = share_of_zeros(self, offsets, from);
    if (!share.is_none()) {
        offsets = qn::get_item(offsets, qn::steal(PyObject_RichCompare(
                                            offsets.ptr(), py::int_(0).ptr(), Py_NE)));
    }
    py::object kernel = silverman_kernel(offsets);
    py::object shift = py::none();
    py::object numpy = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    const std::string kind = value_kind(from);
    if (qn::length(offsets) > 0 && (kind == "f" || kind == "i" || kind == "u")) {
        py::object values = add(astype(offsets, py::str("float64")), from);
        if (needs_log_space(kernel, values, from)) {
            const double low = as_double(from);
            // A column holding 0 is shifted by its smallest positive value, so that 0 and that
            // value stay apart by a factor of 2.
            double c = 0.0;
            if (!(low > 0.0)) {
                py::object positive =
                    qn::get_item(values, qn::steal(PyObject_RichCompare(
                                             values.ptr(), py::float_(0.0).ptr(), Py_GT)));
                c = as_double(qn::getattr(positive, k_min())());
            }
            py::object logs = numpy.attr("log")(add(values, py::float_(c)));
            kernel = silverman_kernel(sub(logs, py::float_(std::log(low + c))));
            shift = py::float_(c);
        }
    }
    qn::setattr(self, k_kernel_attr(), kernel);
    qn::setattr(self, k_log_shift_attr(), shift);
    qn::setattr(self, k_zero_share_attr(), share);
}

// A stored shift is what set_kernel makes: a finite float of at least 0, beside a meta whose
// values are numbers from a minimum of at least 0 (above 0 for a shift of 0).
void check_stored_shift(py::handle model, py::handle shift) {
    const bool number = PyFloat_CheckExact(shift.ptr()) != 0;
    const double c = number ? PyFloat_AsDouble(shift.ptr()) : NAN;
    if (!std::isfinite(c) || c < 0.0) {
        qn::raise(PyExc_ValueError,
                  "The stored log_shift of a KernelDensityEstimate must be a finite float of at "
                  "least 0. Got " +
                      qn::text(py::repr(shift)) + " instead.");
    }
    py::object low = qn::getattr(model, k_min());
    py::object high = qn::getattr(model, k_max());
    auto numeric = [](py::handle v) {
        if (v.is_none()) {
            return false;
        }
        const std::string kind = value_kind(v);
        return kind == "f" || kind == "i" || kind == "u";
    };
    if (!numeric(low) || !numeric(high) || !(as_double(low) + c > 0.0) || !(as_double(low) >= 0.0) ||
        !(as_double(high) >= as_double(low))) {
        qn::raise(PyExc_ValueError,
                  "The stored log_shift of a KernelDensityEstimate needs a meta of numbers from a "
                  "minimum above -log_shift and at least 0. Got a minimum of " +
                      qn::text(py::repr(low)) + " and a maximum of " + qn::text(py::repr(high)) +
                      " instead.");
    }
}

// A stored share of zeros is what set_kernel makes: a float from 0 up to 1, beside a meta of
// numbers or durations whose smallest value is 0.
void check_stored_zero_share(py::handle model, py::handle share) {
    const bool number = PyFloat_CheckExact(share.ptr()) != 0;
    const double s = number ? PyFloat_AsDouble(share.ptr()) : NAN;
    if (!(s >= 0.0 && s < 1.0)) {
        qn::raise(PyExc_ValueError,
                  "The stored zero_share of a KernelDensityEstimate must be a float of at least 0 "
                  "and below 1. Got " +
                      qn::text(py::repr(share)) + " instead.");
    }
    if (!(zero_offset(model, origin(model)) == 0.0)) {
        qn::raise(PyExc_ValueError,
                  "The stored zero_share of a KernelDensityEstimate needs a meta of numbers or "
                  "durations whose minimum is 0. Got a minimum of " +
                      qn::text(py::repr(qn::getattr(model, k_min()))) + " instead.");
    }
}

// Dates and durations whose fitted values all sit on a whole step (days, minutes...) are drawn
// onto the nearest step; the step is read from the meta's values, which every stored form keeps.
py::object on_fitted_step(py::handle self, py::object values) {
    py::object step = fitted_step(self);
    if (step.is_none()) {
        return values;
    }
    try {
        py::object Series = qn::imports().pandas.module().attr("Series");
        return qn::getattr(qn::getattr(Series(values), k_dt()), k_round())(step);
    } catch (py::error_already_set &e) {
        // A local time that a change of clocks makes ambiguous is drawn as it is.
        if (!e.matches(PyExc_ValueError)) {
            throw;
        }
        return values;
    }
}

// A stored kernel is a fitted gaussian_kde over one dimension (the loader has checked that its
// arrays agree with each other).
void check_stored_kernel(py::handle kernel) {
    if (!qn::is_instance(kernel, qn::imports().lib.gaussian_kde())) {
        qn::raise(PyExc_TypeError,
                  "The stored kernel of a KernelDensityEstimate must be a "
                  "scipy.stats.gaussian_kde. Got " +
                      qn::type_name(kernel) + " instead.");
    }
    py::object d = qn::getattr(kernel, k_d());
    if (!qn::compare(d, py::int_(1), Py_EQ)) {
        qn::raise(PyExc_ValueError,
                  "The stored kernel of a KernelDensityEstimate must be one-dimensional. Got " +
                      qn::text(py::repr(d)) + " dimensions instead.");
    }
}

// The masses of windows of half-width h about offsets, or about values for a kernel over the
// log-space offsets of `space`.
py::array_t<double> masses_of(py::handle kernel, py::handle offsets, double h,
                              const LogSpace *space = nullptr) {
    f64_array points = qn::getattr(kernel, k_dataset());
    f64_array weights = qn::getattr(kernel, k_weights());
    f64_array covariance = qn::getattr(kernel, k_covariance());
    f64_array ys = qn::imports().numpy.module().attr("ravel")(offsets);
    const py::ssize_t n = points.size();
    // A kernel set by hand may be of another shape: the loop below reads n weights.
    if (weights.size() != n || covariance.size() != 1) {
        qn::raise(PyExc_ValueError,
                  "The kernel of a KernelDensityEstimate must be one-dimensional with one weight "
                  "per point. Got " +
                      std::to_string(weights.size()) + " weights for " + std::to_string(n) +
                      " points and a covariance of " + std::to_string(covariance.size()) +
                      " values instead.");
    }
    const double stdev = std::sqrt(*covariance.data());
    const py::ssize_t m = ys.size();
    py::array_t<double> out(m);
    const double *p = points.data();
    const double *w = weights.data();
    const double *y = ys.data();
    double *dst = out.mutable_data();
    {
        py::gil_scoped_release nogil; // p, w, y, dst only; their arrays outlive the block
        if (space != nullptr) {
            log_window_masses(p, w, n, stdev, y, m, h, *space, dst);
        } else {
            window_masses(p, w, n, stdev, y, m, h, dst);
        }
    }
    return out;
}

// The density over values of a kernel over log-space offsets, at each value of x (an array, as
// the kernel gives it for offsets), with the kernel's mass beyond the ends of the span folded in
// as the draws fold it.
py::object log_density(py::handle kernel, py::handle x, const LogSpace &space) {
    f64_array xs = qn::imports().numpy.module().attr("ravel")(
        qn::imports().numpy.module().attr("asarray")(x, "dtype"_a = "float64"));
    const py::ssize_t n = xs.size();
    py::array_t<double> ys(n);
    py::array_t<double> jacobian(n);
    const double *src = xs.data();
    double *y = ys.mutable_data();
    double *j = jacobian.mutable_data();
    {
        py::gil_scoped_release nogil;
        to_log(src, y, j, n, space);
    }
    auto mirrored = [&](double bound) {
        return kernel(qn::binary(PyNumber_Subtract, py::float_(2.0 * bound), ys));
    };
    py::object density = add(kernel(ys), mirrored(space.hi));
    if (std::isfinite(space.lo)) {
        density = add(density, mirrored(space.lo));
    }
    return qn::binary(PyNumber_Multiply, density, jacobian);
}

// The kernel's mass between the values low and high, in log space, with the mass beyond the
// ends of the span folded in; the bounds keep their order.
double log_mass(py::handle kernel, double low, double high, const LogSpace &space) {
    auto box = [&](double a, double b) {
        return as_double(qn::getattr(kernel, k_integrate_box_1d())("low"_a = a, "high"_a = b));
    };
    const double a = space.clamped(space.offset(low));
    const double b = space.clamped(space.offset(high));
    double mass = box(a, b) + box(2.0 * space.hi - b, 2.0 * space.hi - a);
    if (std::isfinite(space.lo)) {
        mass += box(2.0 * space.lo - b, 2.0 * space.lo - a);
    }
    return mass;
}

// The stored offsets of a kernel beside a point mass at 0 with the zeros it was fitted beside
// put back, as many as its share of all the values gives (no more than the rows the meta has
// counted, whatever a stored share says).
py::object with_stored_zeros(py::handle self, py::handle stored, py::handle share) {
    const double s = as_double(share);
    double zeros = std::rint(s * static_cast<double>(qn::length(stored)) / (1.0 - s));
    py::object rows = qn::getattr(self, k_num_rows());
    if (PyLong_Check(rows.ptr())) {
        zeros = std::min(zeros, as_double(rows));
    }
    py::object numpy = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    py::object none = numpy.attr("zeros")(static_cast<py::ssize_t>(std::max(zeros, 0.0)),
                                          "dtype"_a = qn::getattr(stored, k_dtype()));
    return numpy.attr("concatenate")(py::make_tuple(stored, none), "axis"_a = 0);
}
} // namespace

PYBIND11_MODULE(kde, m) {
    py::module_ typing = py::module_::import("typing");
    // The value-type variable lives with the scale chain; the package need not re-export it.
    py::module_ brisvel = py::module_::import("quillane.metadata.base.brisvel");
    py::object numpy = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    m.attr("np") = numpy;
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("gaussian_kde") = qn::imports().lib.gaussian_kde();
    m.attr("Association") =
        py::module_::import("quillane.metadata.rules.association").attr("Association");
    py::object AffineCls = py::reinterpret_borrow<py::object>(qn::imports().kit.Affine());
    py::object AType = brisvel.attr("AType");
    m.attr("Affine") = AffineCls;
    m.attr("AType") = AType;
    m.attr("Scale") = brisvel.attr("Scale");
    py::object ContinuousModel =
        py::module_::import("quillane.model.base").attr("ContinuousModel");
    m.attr("ContinuousModel") = ContinuousModel;
    m.attr("ModelNotFittedError") = qn::imports().kit.ModelNotFittedError();
    m.attr("restricted_loads") = qn::imports().kit.restricted_loads();

    py::object base = ContinuousModel[py::make_tuple(AffineCls[AType], AType)];
    py::object generic = typing.attr("Generic")[AType];

    qn::ClassBuilder(m, "KernelDensityEstimate", py::make_tuple(base, generic))
        .def("__init__", {"self", "meta: Affine"},
             [](qn::Defining cls, py::handle self, py::object meta) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())("meta"_a = meta);
                 qn::setattr(self, k_kernel_attr(), py::none());
                 qn::setattr(self, k_log_shift_attr(), py::none());
                 qn::setattr(self, k_zero_share_attr(), py::none());
             })
        .def_property(
            "min", [](py::handle self) { return qn::getattr(meta_of(self), k_min()); }, nullptr,
            "The column's smallest value, or None when it has none.")
        .def_property(
            "max", [](py::handle self) { return qn::getattr(meta_of(self), k_max()); }, nullptr,
            "The column's largest value, or None when it has none.")
        .def(
            "fit", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) {
                qn::getattr(qn::super(cls, self), k_fit())(df);
                py::object from = origin(self);
                set_kernel(self, offsets_of(self, df, from), from);
                return qn::self_ref(self);
            },
            qn::doc("Fit the kernel on the column's non-missing values; return the model."))
        .def(
            "update_model", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) -> py::object {
                // The base update may move the minimum, so the stored offsets are re-based.
                py::object old_origin = origin(self);
                py::object old_shift = log_shift(self);
                py::object old_share = zero_share(self);
                // Read before the meta takes the batch in, as the origin is.
                std::optional<LogSpace> old_space;
                if (!old_shift.is_none()) {
                    old_space = log_space(self, old_shift);
                }
                qn::getattr(qn::super(cls, self), k_update_model())(df);
                py::object kernel = qn::getattr(self, k_kernel_attr());
                if (kernel.is_none()) {
                    return qn::getattr(self, k_fit())(df);
                }
                py::object new_origin = origin(self);
                py::object stored = qn::getattr(qn::getattr(kernel, k_dataset()), k_reshape())(-1);
                if (!old_shift.is_none()) {
                    // Back to offsets in the column's units from the old origin.
                    stored = log_values(stored, *old_space);
                    if (value_kind(old_origin) != "f") {
                        // Whole numbers come back from their logarithm a rounding away.
                        stored = qn::imports().numpy.module().attr("rint")(stored);
                    }
                    stored = sub(stored, old_origin);
                }
                if (!old_share.is_none()) {
                    stored = with_stored_zeros(self, stored, old_share);
                }
                stored = sub(add(astype(stored, unit_dtype(self)), old_origin), new_origin);
                stored = astype(stored, qn::getattr(self, k_kde_dtype()));
                py::object batch = offsets_of(self, df, new_origin);
                py::object points = qn::imports().numpy.module().attr("concatenate")(
                    py::make_tuple(stored, batch), "axis"_a = 0);
                set_kernel(self, points, new_origin);
                return qn::self_ref(self);
            },
            qn::doc("Add a further batch of rows to the kernel; return the model."))
        .def_property(
            "kde_dtype",
            [](py::handle self) -> py::object {
                py::object d = unit_dtype(self);
                if (d.is_none()) {
                    raise_bare(PyExc_ValueError);
                }
                if (equals(d, "timedelta64[ns]")) {
                    return py::str("int64");
                }
                return d;
            },
            nullptr, "The dtype of the kernel's points.")
        .def(
            "sample",
            {"self", "n: int", "produce_nans: bool"_p = true,
             "conditions: Optional[pd.DataFrame]"_p = py::none(),
             "associations: Optional[list]"_p = py::none(), "-> pd.DataFrame"},
            [](py::handle self, qn::Exact<py::int_> n, py::object produce_nans, py::object,
               std::optional<qn::Exact<py::list>>) {
                py::object kernel = kernel_or_raise(self);
                py::object from = origin(self);
                py::object share = zero_share(self);
                py::object size = n;
                py::object at_zero;
                if (!share.is_none()) {
                    // The rows of the point mass are chosen first, then the kernel draws the
                    // others.
                    py::object u = qn::imports().numpy.module().attr("random").attr("random")(n);
                    at_zero = qn::steal(PyObject_RichCompare(u.ptr(), share.ptr(), Py_LT));
                    size = sub(n, qn::getattr(at_zero, k_sum())());
                }
                py::object draw = qn::getattr(kernel, k_resample())("size"_a = size);
                py::object offsets = qn::getattr(draw, k_reshape())(-1);
                py::object shift = log_shift(self);
                py::object values;
                if (!shift.is_none()) {
                    const LogSpace space = log_space(self, shift);
                    values = astype(log_values(folded(offsets, space.lo, space.hi), space),
                                    unit_dtype(self));
                } else {
                    double low = zero_offset(self, from);
                    if (!share.is_none()) {
                        low += near_zero(self).least;
                    }
                    offsets = folded(offsets, low, INFINITY);
                    values = unsigned_dtype(unit_dtype(self))
                                 ? unsigned_values(offsets, from)
                                 : add(astype(offsets, unit_dtype(self)), from);
                    values = on_fitted_step(self, values);
                }
                if (!share.is_none()) {
                    values = with_zeros(values, at_zero);
                }
                py::object name = qn::getattr(self, k_name());
                py::dict columns;
                columns[name] = values;
                py::object frame = qn::imports().pandas.module().attr("DataFrame")(columns);
                if (qn::truthy(produce_nans)) {
                    py::object column = qn::get_item(frame, name);
                    // A new frame rather than frame[name] = ...: pandas takes an assignment made
                    // from C, where the frame has few references, for chained assignment.
                    columns[name] =
                        qn::getattr(self, k_add_nans())(column, qn::getattr(self, k_nan_freq()));
                    frame = qn::imports().pandas.module().attr("DataFrame")(columns);
                }
                return frame;
            },
            qn::doc("Draw n values from the kernel, as a frame with the model's one column."))
        .def(
            "probability", {"self", "x"},
            [](py::handle self, py::object x) -> py::object {
                py::object kernel = kernel_or_raise(self);
                if (x.is_none()) {
                    return qn::getattr(self, k_nan_freq());
                }
                py::object shift = log_shift(self);
                py::object kde_dtype = qn::getattr(self, k_kde_dtype());
                py::object share = zero_share(self);
                // The kernel's part beside a point mass at 0, whose offsets are the values.
                auto mixed = [&](py::object result, py::handle at, double h) {
                    return share.is_none() ? result
                                           : beside_zero(result, at, as_double(share), h);
                };
                if (!shift.is_none()) {
                    const LogSpace space = log_space(self, shift);
                    if (!equals(kde_dtype, "int64")) {
                        return mixed(log_density(kernel, x, space), x, -1.0);
                    }
                    py::object precision =
                        qn::getattr(qn::getattr(self, k_unit_meta()), k_precision());
                    py::object values = qn::imports().numpy.module().attr("asarray")(x);
                    const double h = as_double(precision) / 2.0;
                    py::array_t<double> masses = masses_of(kernel, values, h, &space);
                    if (py::cast<py::ssize_t>(qn::getattr(values, k_ndim())) == 0) {
                        return mixed(py::float_(*masses.data()), values, h);
                    }
                    return mixed(std::move(masses), values, h);
                }
                // Through asarray, so that a difference the meta holds as a plain number converts
                // too.
                py::object offsets = astype(qn::imports().numpy.module().attr("asarray")(
                                                numpy_form(sub(x, origin(self)))),
                                            kde_dtype);
                const bool scalar = py::cast<py::ssize_t>(qn::getattr(offsets, k_ndim())) == 0;
                if (scalar) {
                    offsets = offsets[py::tuple()];
                }
                if (!equals(kde_dtype, "int64")) {
                    return mixed(kernel(offsets), offsets, -1.0);
                }
                py::object precision =
                    qn::getattr(qn::getattr(self, k_unit_meta()), k_precision());
                py::object h = qn::binary(
                    PyNumber_TrueDivide,
                    astype(qn::imports().numpy.module().attr("asarray")(precision), kde_dtype),
                    py::int_(2));
                if (scalar) {
                    return mixed(qn::getattr(kernel, k_integrate_box_1d())(
                                     "low"_a = sub(offsets, h), "high"_a = add(offsets, h)),
                                 offsets, as_double(h));
                }
                return mixed(masses_of(kernel, offsets, py::cast<double>(h)), offsets,
                             as_double(h));
            },
            qn::doc(
                "The missing-value fraction for None; otherwise the mass within half a step of\n"
                "each value (integer and date columns) or the density at each value."))
        .def(
            "integrate", {"self", "low", "high", "-> float"},
            [](py::handle self, py::object low, py::object high) -> py::object {
                py::object kernel = kernel_or_raise(self);
                py::object from = origin(self);
                py::object dtype = qn::getattr(meta_of(self), k_dtype());
                py::object kde_dtype = qn::getattr(self, k_kde_dtype());
                auto offset = [&](py::handle bound) {
                    py::object value =
                        qn::imports().numpy.module().attr("array")(bound, "dtype"_a = dtype);
                    py::object shifted = qn::imports().numpy.module().attr("array")(
                        sub(value, from), "dtype"_a = kde_dtype);
                    return qn::getattr(shifted, k_item())();
                };
                py::object lo = offset(low);
                py::object hi = offset(high);
                py::object shift = log_shift(self);
                py::object mass;
                if (!shift.is_none()) {
                    mass = py::float_(log_mass(kernel, as_double(lo) + as_double(from),
                                               as_double(hi) + as_double(from),
                                               log_space(self, shift)));
                } else {
                    mass = qn::getattr(kernel, k_integrate_box_1d())("low"_a = lo, "high"_a = hi);
                }
                py::object share = zero_share(self);
                if (share.is_none()) {
                    return mass;
                }
                return py::object(py::float_(integral_beside_zero(
                    as_double(mass), as_double(lo), as_double(hi), as_double(share))));
            },
            qn::doc("The kernel's mass between low and high, in column units."))
        .def(
            "get_weights", {"self", "-> Dict[str, object]"},
            [](py::handle self) {
                py::object kernel = qn::getattr(self, k_kernel_attr());
                py::dict out;
                out["kernel"] =
                    kernel.is_none() ? py::object(py::none()) : qn::imports().std.dumps()(kernel);
                py::object shift = log_shift(self);
                if (!shift.is_none()) {
                    out["log_shift"] = shift;
                }
                py::object share = zero_share(self);
                if (!share.is_none()) {
                    out["zero_share"] = share;
                }
                return out;
            },
            qn::doc("The learnt state stored beside the meta: the pickled kernel, or None, the\n"
                    "shift of the log space it was fitted in, for a kernel fitted there, and the\n"
                    "share of values drawn as 0 beside it, for a column that holds one."))
        .def_classmethod("from_dict", {"cls", "d: dict", "-> KernelDensityEstimate"},
                         [](py::handle cls, qn::Exact<py::dict> d) {
                             py::object meta =
                                 qn::getattr(qn::imports().kit.Affine(),
                                             k_from_dict())(qn::get_item(d, py::str("meta")));
                             py::object model = cls("meta"_a = meta);
                             py::object kernel = qn::getattr(d, k_get())(py::str("kernel"));
                             if (!kernel.is_none()) {
                                 // Stored models come from files: only the kit's allow-list is
                                 // unpickled.
                                 kernel = qn::imports().kit.restricted_loads()(kernel);
                                 check_stored_kernel(kernel);
                             }
                             py::object shift = qn::getattr(d, k_get())(py::str("log_shift"));
                             if (!shift.is_none()) {
                                 check_stored_shift(model, shift);
                             }
                             py::object share = qn::getattr(d, k_get())(py::str("zero_share"));
                             if (!share.is_none()) {
                                 check_stored_zero_share(model, share);
                             }
                             qn::setattr(model, k_kernel_attr(), kernel);
                             qn::setattr(model, k_log_shift_attr(), shift);
                             qn::setattr(model, k_zero_share_attr(), share);
                             return model;
                         })
        .def_property(
            "unit_meta", [](py::handle self) { return qn::getattr(meta_of(self), k_unit_meta()); },
            nullptr, "The meta of the differences between the column's values.")
        .def(
            "plot", {"self", "ax: Optional[plt.Axes]"_p = py::none(), "kde_grid_num"_p = 100,
                     qn::varkw("kwargs"), "-> plt.Figure"},
            [](py::handle self, py::object ax, py::object kde_grid_num, py::kwargs kwargs) {
                py::object hi = qn::getattr(self, k_max());
                if (hi.is_none()) {
                    raise_bare(PyExc_ValueError);
                }
                py::object lo = qn::getattr(self, k_min());
                if (lo.is_none()) {
                    raise_bare(PyExc_ValueError);
                }
                py::object fig;
                if (ax.is_none()) {
                    py::tuple made = qn::imports().lib.pyplot().attr("subplots")(
                        "figsize"_a = py::make_tuple(7, 4));
                    fig = made[0];
                    ax = made[1];
                } else {
                    fig = qn::getattr(ax, k_get_figure())();
                }
                qn::imports().lib.seaborn().attr("set_theme")(**kwargs);
                py::object kde_dtype = qn::getattr(self, k_kde_dtype());
                py::object grid = qn::imports().numpy.module().attr("linspace")(
                    "start"_a =
                        qn::imports().numpy.module().attr("array")(0, "dtype"_a = kde_dtype),
                    "stop"_a = qn::imports().numpy.module().attr("array")(sub(hi, lo),
                                                                          "dtype"_a = kde_dtype),
                    "num"_a = kde_grid_num);
                grid = add(astype(grid, unit_dtype(self)), lo);
                py::object name = qn::getattr(self, k_name());
                py::object meta_dtype = qn::getattr(qn::getattr(self, k_meta()), k_dtype());
                py::dict columns;
                columns[name] =
                    qn::imports().pandas.module().attr("Series")(grid, "dtype"_a = meta_dtype);
                columns["pdf"] = qn::imports().pandas.module().attr("Series")(
                    qn::getattr(self, k_probability())(grid), "dtype"_a = "float32");
                py::object data = qn::imports().pandas.module().attr("DataFrame")(columns);
                qn::imports().lib.seaborn().attr("lineplot")("data"_a = data, "x"_a = name,
                                                             "y"_a = "pdf", "ax"_a = ax);
                for (py::handle label : qn::getattr(ax, k_get_xticklabels())()) {
                    qn::getattr(label, k_set_rotation())(90);
                }
                return fig;
            },
            qn::doc(
                "Draw the density over kde_grid_num points from min to max; return the figure."))
        .finish();
}

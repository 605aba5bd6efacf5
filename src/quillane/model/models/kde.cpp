// quillane.model.models.kde: KernelDensityEstimate, the continuous column model, a Gaussian
// kernel density over the offsets of a column's values from its minimum.
#include <quillane/model.hpp>
#include <quillane/quillane.hpp>

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>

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

// For each y: the kernel mass over [y - h, y + h]; touches raw buffers only.
void window_masses(const double *points, const double *weights, py::ssize_t n, double stdev,
                   const double *ys, py::ssize_t m, double h, double *out) {
    for (py::ssize_t j = 0; j < m; ++j) {
        const double low = ys[j] - h;
        const double high = ys[j] + h;
        double total = 0.0;
        for (py::ssize_t i = 0; i < n; ++i) {
            total +=
                weights[i] * (ndtr((high - points[i]) / stdev) - ndtr((low - points[i]) / stdev));
        }
        out[j] = total;
    }
}

using f64_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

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

py::array_t<double> masses_of(py::handle kernel, py::handle offsets, double h) {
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
        window_masses(p, w, n, stdev, y, m, h, dst);
    }
    return out;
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
                py::object kernel = silverman_kernel(offsets_of(self, df, from));
                qn::setattr(self, k_kernel_attr(), kernel);
                return qn::self_ref(self);
            },
            qn::doc("Fit the kernel on the column's non-missing values; return the model."))
        .def(
            "update_model", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) -> py::object {
                // The base update may move the minimum, so the stored offsets are re-based.
                py::object old_origin = origin(self);
                qn::getattr(qn::super(cls, self), k_update_model())(df);
                py::object kernel = qn::getattr(self, k_kernel_attr());
                if (kernel.is_none()) {
                    return qn::getattr(self, k_fit())(df);
                }
                py::object new_origin = origin(self);
                py::object stored = qn::getattr(qn::getattr(kernel, k_dataset()), k_reshape())(-1);
                stored = sub(add(astype(stored, unit_dtype(self)), old_origin), new_origin);
                stored = astype(stored, qn::getattr(self, k_kde_dtype()));
                py::object batch = offsets_of(self, df, new_origin);
                py::object points = qn::imports().numpy.module().attr("concatenate")(
                    py::make_tuple(stored, batch), "axis"_a = 0);
                qn::setattr(self, k_kernel_attr(), silverman_kernel(points));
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
                py::object draw = qn::getattr(kernel, k_resample())("size"_a = n);
                py::object offsets = qn::getattr(draw, k_reshape())(-1);
                py::object values = unsigned_dtype(unit_dtype(self))
                                        ? unsigned_values(offsets, from)
                                        : add(astype(offsets, unit_dtype(self)), from);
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
                py::object kde_dtype = qn::getattr(self, k_kde_dtype());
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
                    return kernel(offsets);
                }
                py::object precision =
                    qn::getattr(qn::getattr(self, k_unit_meta()), k_precision());
                py::object h = qn::binary(
                    PyNumber_TrueDivide,
                    astype(qn::imports().numpy.module().attr("asarray")(precision), kde_dtype),
                    py::int_(2));
                if (scalar) {
                    return qn::getattr(kernel, k_integrate_box_1d())("low"_a = sub(offsets, h),
                                                                     "high"_a = add(offsets, h));
                }
                return masses_of(kernel, offsets, py::cast<double>(h));
            },
            qn::doc(
                "The missing-value fraction for None; otherwise the mass within half a step of\n"
                "each value (integer and date columns) or the density at each value."))
        .def(
            "integrate", {"self", "low", "high", "-> float"},
            [](py::handle self, py::object low, py::object high) {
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
                return qn::getattr(kernel, k_integrate_box_1d())("low"_a = lo, "high"_a = hi);
            },
            qn::doc("The kernel's mass between low and high, in column units."))
        .def(
            "get_weights", {"self", "-> Dict[str, object]"},
            [](py::handle self) {
                py::object kernel = qn::getattr(self, k_kernel_attr());
                py::dict out;
                out["kernel"] =
                    kernel.is_none() ? py::object(py::none()) : qn::imports().std.dumps()(kernel);
                return out;
            },
            qn::doc("The learnt state stored beside the meta: the pickled kernel, or None."))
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
                             qn::setattr(model, k_kernel_attr(), kernel);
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

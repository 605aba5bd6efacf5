// quillane.transformer.child.pellandra: StandardScaler, which brings one continuous column to
// zero mean and unit variance on a damped sample of its values, optionally blurred by noise.
#include <quillane/quillane.hpp>
#include <quillane/weighted_sample.hpp>

#include <pybind11/numpy.h>

#include <string>

namespace {
QN_NAME(k_with_mean, "with_mean")
QN_NAME(k_with_std, "with_std")

// scikit-learn is heavy to import, so it is loaded by the first scaler built, not by the package.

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

py::object normal_draws(py::handle noise, py::ssize_t size) {
    return qn::getattr(qn::imports().numpy.module().attr("random"),
                       k_normal())("loc"_a = 0, "scale"_a = noise, "size"_a = size);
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
    py::object noise = qn::getattr(self, k_noise());
    if (qn::truthy(noise)) {
        // In place, so the sample stays single precision.
        py::object draws = normal_draws(noise, sample.size());
        qn::steal(PyNumber_InPlaceAdd(sample.ptr(), draws.ptr()));
    }
    py::object column_sample = qn::getattr(sample, k_reshape())(-1, 1);
    py::object scaler = qn::getattr(self, k_transformer_attr());
    if (sample.size() == 0) {
        // scikit-learn's fit resets the scaler before it refuses an empty input; raise its error
        // from a copy so that the scaler keeps what it learnt before.
        qn::getattr(qn::imports().lib.clone()(scaler), k_fit())(column_sample);
    }
    qn::getattr(scaler, k_fit())(column_sample);
    return qn::getattr(qn::super(cls, self), k_fit())(df);
}

// The caller's `noise=False` turns the blur off for one call (encoding must repeat itself).
bool jitter_asked(const py::kwargs &kwargs) {
    return !kwargs.contains("noise") || qn::truthy(kwargs["noise"]);
}

py::object transform(py::handle self, py::handle df, const py::kwargs &kwargs) {
    py::object name = qn::getattr(self, k_name());
    py::object noise = qn::getattr(self, k_noise());
    if (qn::truthy(noise) && jitter_asked(kwargs)) {
        py::object column = qn::get_item(df, name);
        py::object draws = normal_draws(noise, qn::length(df));
        set_item(df, name, qn::binary(PyNumber_Add, column, draws));
    }
    // A plain array: the scaler was fitted without feature names and would warn on a frame.
    py::object values =
        qn::getattr(qn::getattr(one_column(df, name), k_astype())("float32"), k_to_numpy())();
    py::object scaled = qn::getattr(self, k_transformer_attr()).attr(k_transform())(values);
    set_item(df, name, qn::getattr(scaled, k_ravel())());
    return qn::self_ref(df);
}

py::object inverse_transform(py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    py::object values = qn::getattr(one_column(df, name), k_to_numpy())();
    py::object restored =
        qn::getattr(qn::getattr(self, k_transformer_attr()).attr(k_inverse_transform())(values),
                    k_astype())("float32");
    py::object loc = qn::getattr(df, k_loc());
    set_item(loc, py::make_tuple(py::slice(py::none(), py::none(), py::none()), name),
             qn::getattr(restored, k_ravel())());
    if (qn::truthy(qn::getattr(self, k_nonnegative_attr()))) {
        py::object noise = qn::getattr(self, k_noise());
        py::object threshold = qn::truthy(noise)
                                   ? qn::binary(PyNumber_Multiply, py::int_(4), noise)
                                   : py::object(py::float_(0.0));
        py::object below = qn::steal(
            PyObject_RichCompare(qn::get_item(df, name).ptr(), threshold.ptr(), Py_LT));
        set_item(loc, py::make_tuple(below, name), py::int_(0));
    }
    return qn::self_ref(df);
}

py::str text_form(py::handle self) {
    py::object scaler = qn::getattr(self, k_transformer_attr());
    return py::str("{}(name=\"{}\", with_mean={}, with_std=\"{}\", noise={})")
        .format(qn::getattr(type_of(self), k_dunder_name()), qn::getattr(self, k_name()),
                qn::getattr(scaler, k_with_mean()), qn::getattr(scaler, k_with_std()),
                qn::getattr(self, k_noise()));
}

constexpr const char k_doc[] =
    "Scale one continuous column to zero mean and unit variance, and back.\n\n"
    "The wrapped scikit-learn scaler is fitted on the column's distinct values, each repeated\n"
    "min(k, n - k) times (k its count, n the number of rows), so a value that fills most of the\n"
    "column weighs no more than the other rows. Optional Gaussian noise blurs the fitting sample\n"
    "and every transform. A column without negative values at fit time is floored on the way\n"
    "back: values below 4 * noise (0.0 without noise) become 0.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column to scale.\n"
    "config : StandardScalerTransformerConfig, optional\n"
    "    `with_mean`, `with_std` and `noise`; a default record when None.\n";
} // namespace

PYBIND11_MODULE(pellandra, m) {
    qn::imports().numpy.module();
    qn::imports().kit.StandardScalerTransformerConfig();
    py::object Transformer = py::module_::import("quillane.transformer.base").attr("Transformer");

    qn::ClassBuilder(m, "StandardScaler", py::make_tuple(Transformer))
        .doc(k_doc)
        .def("__init__", {"self", "name: str",
                          "config: Optional[StandardScalerTransformerConfig]"_p = py::none()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name, py::object config) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                 if (config.is_none()) {
                     config = qn::imports().kit.StandardScalerTransformerConfig()();
                 }
                 qn::setattr(self, k_transformer_attr(),
                             qn::imports().lib.StandardScaler()(
                                 "with_mean"_a = qn::getattr(config, k_with_mean()),
                                 "with_std"_a = qn::getattr(config, k_with_std())));
                 qn::setattr(self, k_noise(), qn::getattr(config, k_noise()));
             })
        .def("__repr__", {"self", "-> str"}, [](py::handle self) { return text_form(self); })
        .def(
            "fit", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) { return fit(cls, self, df); },
            qn::doc("Learn the mean and scale of the column from its damped sample.\n\n"
                    "Returns\n-------\nStandardScaler\n    The transformer itself.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs kwargs) {
                return transform(self, df, kwargs);
            },
            qn::doc("Scale the column in place (as float32) and return the same frame.\n\n"
                    "With noise on, one normal draw is first added to every row, unless the "
                    "keyword `noise`\nis false. Other keyword arguments are ignored.\n"))
        .def(
            "inverse_transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"),
                                  "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs) { return inverse_transform(self, df); },
            qn::doc("Undo the scaling in place and return the same frame.\n\n"
                    "For a column that had no negative value, values below 4 * noise (0.0 "
                    "without noise) become 0. Keyword arguments are ignored.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: Affine",
                          "config: Optional[StandardScalerTransformerConfig]"_p = py::none()},
            [](py::handle cls, py::object meta, py::object config) {
                return cls(qn::getattr(meta, k_name()), "config"_a = config);
            },
            qn::doc("A scaler for the column that the (Affine) value meta describes.\n"))
        .finish();
}

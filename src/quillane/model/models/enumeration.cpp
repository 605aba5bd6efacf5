// quillane.model.models.enumeration: Enumeration, the column model of an evenly stepped
// sequence that starts at the column's minimum (or a given value) with a fixed step.
#include <quillane/quillane.hpp>

#include <string>

namespace {
QN_NAME(k_start, "start")
QN_NAME(k_step, "step")

PyObject *g_enumeration = nullptr;

// The meta is read from self on each call, not kept, so min, max and unit_meta follow whatever
// meta the model holds at that moment, and an error raised by the attribute read passes straight
// to the caller.
py::object meta_of(py::handle self) { return qn::getattr(self, k_meta_attr()); }

// The given value unless it is None (0 counts as given), else what the meta says.
template <class F> py::object given_or(py::handle self, const qn::Name &field, F &&from_meta) {
    // The fallback is a callable so that the meta is touched only when the field is None. A model
    // given both start and step therefore answers min and diff without reading its meta at all.
    py::object v = qn::getattr(self, field);
    if (!v.is_none()) {
        return v;
    }
    return from_meta();
}
} // namespace

PYBIND11_MODULE(enumeration, m) {
    py::module_ typing = py::module_::import("typing");
    // The value-type variable lives with the scale chain; the package need not re-export it.
    py::module_ brisvel = py::module_::import("quillane.metadata.base.brisvel");
    m.attr("np") = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    py::object AffineCls = py::reinterpret_borrow<py::object>(qn::imports().kit.Affine());
    py::object AType = brisvel.attr("AType");
    m.attr("Affine") = AffineCls;
    m.attr("AType") = AType;
    m.attr("Scale") = brisvel.attr("Scale");
    py::object ContinuousModel =
        py::module_::import("quillane.model.base").attr("ContinuousModel");
    m.attr("ContinuousModel") = ContinuousModel;
    m.attr("ModelNotFittedError") = qn::imports().kit.ModelNotFittedError();
    m.attr("MetaNotExtractedError") = qn::imports().kit.MetaNotExtractedError();

    // Subscripting the Python classes builds ContinuousModel[Affine[AType], AType]. Generic[AType]
    // is listed as a second base so that Enumeration itself stays subscriptable by the same type
    // variable.
    py::object base = ContinuousModel[py::make_tuple(AffineCls[AType], AType)];
    py::object generic = typing.attr("Generic")[AType];

    py::object Enumeration =
        qn::ClassBuilder(m, "Enumeration", py::make_tuple(base, generic))
            .def("__init__", {"self", "meta", "start"_p = py::none(), "step"_p = py::none()},
                 [](qn::Defining cls, py::handle self, py::object meta, py::object start,
                    py::object step) {
                     // The base initialiser runs first with the meta alone; start and step are
                     // this class's own fields. They are stored as given, None included, because
                     // given_or reads None as "ask the meta".
                     qn::getattr(qn::super(cls, self), k_dunder_init())("meta"_a = meta);
                     qn::setattr(self, k_start(), start);
                     qn::setattr(self, k_step(), step);
                 })
            .def_property(
                "min",
                [](py::handle self) {
                    return given_or(self, k_start(),
                                    [&] { return qn::getattr(meta_of(self), k_min()); });
                },
                nullptr,
                "The first value of the sequence: start, else the column's smallest value.")
            .def_property(
                "max", [](py::handle self) { return qn::getattr(meta_of(self), k_max()); },
                nullptr, "The column's largest value.")
            .def_property(
                "diff",
                [](py::handle self) {
                    // With a step of 0 the stored 0 is returned, since only None leads to the
                    // meta. Otherwise the first category of the unit meta is taken, which relies
                    // on those categories being sorted upwards.
                    return given_or(self, k_step(), [&] {
                        py::object categories =
                            qn::getattr(qn::getattr(self, k_unit_meta()), k_categories());
                        return qn::get_item(categories, py::int_(0));
                    });
                },
                nullptr, "The step of the sequence: step, else the column's smallest gap.")
            .def_property(
                "unit_meta",
                [](py::handle self) { return qn::getattr(meta_of(self), k_unit_meta()); }, nullptr,
                "The meta of the differences between the column's values.")
            .def("fit", {"self", "df: pd.DataFrame"},
                 [](qn::Defining cls, py::handle self, py::object df) {
                     // Nothing is computed here beyond the base fit: min and diff are worked out
                     // when they are read. Returning self allows a call to be chained onto fit.
                     qn::getattr(qn::super(cls, self), k_fit())(df);
                     return qn::self_ref(self);
                 })
            .def(
                "sample",
                {"self", "n: int", "produce_nans: bool"_p = true,
                 "conditions: Optional[pd.DataFrame]"_p = py::none(),
                 "associations: Optional[Sequence[Association]]"_p = py::none(),
                 "-> pd.DataFrame"},
                [](py::handle self, qn::Exact<py::int_> n, py::handle, py::handle, py::handle) {
                    py::object first;
                    py::object step;
                    try {
                        first = qn::getattr(self, k_min());
                        step = qn::getattr(self, k_diff());
                    } catch (py::error_already_set &e) {
                        // Only the missing-meta error is turned into "not fitted"; every other
                        // Python error is passed on unchanged, so a real failure inside min or
                        // diff is not hidden behind that message.
                        if (!e.matches(qn::imports().kit.MetaNotExtractedError())) {
                            throw;
                        }
                        std::string name = qn::text(qn::getattr(self, k_name()));
                        qn::raise(qn::imports().kit.ModelNotFittedError(),
                                  "Model (" + name + ") not fitted");
                    }
                    // The bound is exclusive, as arange expects. With first 1, step 2 and n 3 it
                    // is 1 + 3 * 2 = 7, and arange yields 1, 3, 5.
                    py::object end =
                        qn::binary(PyNumber_Add, first, qn::binary(PyNumber_Multiply, n, step));
                    py::object values = qn::imports().numpy.module().attr("arange")(
                        "start"_a = first, "stop"_a = end, "step"_a = step);
                    // With a fractional step the floating-point bound can admit one value too
                    // many.
                    if (qn::compare(py::int_(qn::length(values)), n, Py_GT)) {
                        // A negative n gives an empty range, whose length 0 is still greater than
                        // n, so this branch is reached. The slice then ends at 0, because a
                        // negative end would count from the back instead.
                        const bool negative = qn::compare(n, py::int_(0), Py_LT);
                        values = values[py::slice(0, negative ? 0 : py::cast<py::ssize_t>(n), 1)];
                    }
                    // Only signed integers are widened, so that the column is int64 even where
                    // NumPy's default integer is narrower. Floats, unsigned integers and dates
                    // keep the type arange gave them.
                    py::object kind = qn::getattr(qn::getattr(values, k_dtype()), k_kind());
                    if (qn::text(kind) == "i") {
                        values = qn::getattr(values, k_astype())("int64");
                    }
                    py::dict columns;
                    columns[qn::getattr(self, k_name())] = values;
                    return qn::imports().pandas.module().attr("DataFrame")(columns);
                },
                qn::doc(
                    "The first n values of the sequence, as a frame with the model's one column."))
            .def_classmethod("from_dict", {"cls", "d: dict", "-> Enumeration"},
                             [](py::handle, qn::Exact<py::dict> d) {
                                 // The meta is rebuilt as an Affine and must be present in d,
                                 // while start and step are read with get, so a dictionary without
                                 // them yields None and the model falls back to its meta.
                                 py::object meta =
                                     qn::getattr(qn::imports().kit.Affine(),
                                                 k_from_dict())(qn::get_item(d, py::str("meta")));
                                 py::object get = qn::getattr(d, k_get());
                                 py::object start = get(py::str("start"));
                                 py::object step = get(py::str("step"));
                                 // The class is reached through the module's global, not through
                                 // cls, so a call on a subclass also returns a plain Enumeration.
                                 return py::handle(g_enumeration)(
                                     "meta"_a = meta, "start"_a = start, "step"_a = step);
                             })
            .finish();
    // The extra reference is never given back, which keeps the raw pointer valid for as long as
    // from_dict can be called.
    g_enumeration = Enumeration.inc_ref().ptr();
}

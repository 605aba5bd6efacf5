// quillane.privacy.masking.yoskabel: TimeExtractionMask, which replaces the dates of one column by
// one of their components (the year unless told otherwise).
#include <quillane/masks.hpp>

#include <optional>

namespace py = pybind11;
using namespace qn::literals;
using namespace qn::names;
using namespace pybind11::literals;

namespace {
// Replaces a date column by one component of its dates, such as the year. The `date_format`
// attribute links the steps: the constructor stores a given format or None, `fit` fills in an
// inferred one when it is None, and `transform` parses with whatever is there. `transform` does
// not insist on a prior `fit`; without one, and without a given format, the inference is left to
// pandas. The `portion` attribute then names the component to read from the parsed dates.
QN_NAME(k_portion, "portion")

py::object fit(qn::Defining cls, py::handle self, py::handle df) {
    // Only a missing format is inferred: a given one, the empty text included, is kept.
    if (qn::getattr(self, k_date_format()).is_none()) {
        // A slice of three None values is Python's ":", so the lookup below is `df.loc[:, name]`,
        // all rows of one column.
        py::object all_rows = py::slice(py::none(), py::none(), py::none());
        py::object column = qn::get_item(qn::getattr(df, k_loc()),
                                         py::make_tuple(all_rows, qn::getattr(self, k_name())));
        // The inferred format is stored on the mask itself, so a later `fit` on another frame
        // finds it set and does not infer again.
        qn::setattr(self, k_date_format(), qn::imports().kit.get_date_format()(column));
    }
    // Runs whether or not a format was inferred, so the base class's own fitting step is never
    // skipped.
    return qn::getattr(qn::super(cls, self), k_fit())(df);
}

// Parses, picks the component and writes the column last, so an error in parsing or in the lookup
// leaves the frame as it was. The same frame is returned, not a copy.
py::object transform(py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    py::object column = qn::get_item(df, name);
    // With a format, values that do not match it raise, as that is the pandas default. A format of
    // None asks pandas to infer one, which is how an unfitted mask still works.
    py::object dates = qn::imports().pandas.to_datetime()(
        column, "format"_a = qn::getattr(self, k_date_format()));
    // `portion` is used as an attribute name at run time, so it must be a property such as
    // "month"; an unknown name raises AttributeError here and not in the constructor. For 5 March
    // 2021, "month" gives 3. When dates are missing, pandas returns such numeric components as
    // floats, so the year 2021 appears as 2021.0.
    py::object part = py::getattr(qn::getattr(dates, k_dt()), qn::getattr(self, k_portion()));
    qn::masks::set_column(df, name, part);
    return py::reinterpret_borrow<py::object>(df);
}

constexpr const char k_doc[] =
    "Keep one component of the dates of a column, such as the year.\n\n"
    "`fit` infers the column's date format when none is given; `transform` parses the column\n"
    "with it (pandas infers a format when there is none) and replaces it by the component that\n"
    "`portion` names, an attribute of pandas' `Series.dt` accessor. Missing dates give missing\n"
    "components. There is no inverse.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The date column.\n"
    "portion : str, optional\n    The component to keep; \"year\" when none or empty.\n"
    "date_format : str, optional\n    The strptime-style format of the column's values.\n";
} // namespace

PYBIND11_MODULE(yoskabel, m) {
    qn::ClassBuilder(m, "TimeExtractionMask", py::make_tuple(qn::imports().kit.Transformer()))
        .doc(k_doc)
        .def("__init__",
             {"self", "name: str", "portion: Optional[str]"_p = py::none(),
              "date_format: Optional[str]"_p = py::none()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                std::optional<qn::Exact<py::str>> portion,
                std::optional<qn::Exact<py::str>> date_format) {
                 // None and the empty text are treated alike and both lead to "year". Any other
                 // text is accepted without checking that pandas knows it.
                 const bool keep = portion && qn::length(*portion) > 0;
                 // This and the format are set ahead of the base constructor's call, so both are
                 // already on the object when it runs.
                 qn::setattr(self, k_portion(), keep ? py::object(*portion) : py::str("year"));
                 // None has to be stored as None, since it is what tells `fit` to infer a format.
                 // An empty text is kept as given, unlike an empty `portion`.
                 qn::setattr(self, k_date_format(),
                             date_format ? py::object(*date_format) : py::object(py::none()));
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
             })
        .def("__repr__", {"self", "-> str"}, qn::masks::text_form)
        .def("fit", {"self", "df: pd.DataFrame", "-> TimeExtractionMask"}, fit,
             qn::doc("Infer the column's date format when none is set; a set one is kept.\n\n"
                     "Returns\n-------\nTimeExtractionMask\n    The mask itself.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::handle df, py::kwargs) { return transform(self, df); },
            qn::doc("Replace the column by the component of its dates, in `df` itself, and "
                    "return `df`; keyword arguments are ignored.\n"))
        .def(
            "inverse_transform",
            {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            qn::masks::no_inverse,
            qn::doc("Always raises NonInvertibleTransformError: the rest of the date is gone.\n"))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"},
            [](py::handle self) {
                // After `fit` the dictionary holds the inferred format, so a mask rebuilt from it
                // parses the same way without fitting again. Before, it holds None and the rebuilt
                // mask infers its own.
                return qn::masks::dict_form(
                    self, {{"date_format", "date_format"}, {"portion", "portion"}});
            },
            qn::doc("The dictionary form: \"__class__\", \"name\", \"date_format\", "
                    "\"portion\".\n"))
        .def_classmethod(
            "from_dict", {"cls", "d: Dict[str, object]", "-> TimeExtractionMask"},
            [](py::handle, py::handle d) {
                // The name is a required key, while the other two may be absent: a missing portion
                // ends up as "year" in the constructor, and a missing format is left for `fit`.
                // The result is the kit's TimeExtractionMask even when a subclass makes the call.
                return qn::imports().kit.TimeExtractionMask()(
                    qn::get_item(d, py::str("name")), "portion"_a = qn::masks::get(d, "portion"),
                    "date_format"_a = qn::masks::get(d, "date_format"));
            },
            qn::doc("A TimeExtractionMask from d[\"name\"] and the optional \"portion\" and "
                    "\"date_format\"; other keys are ignored.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: DateTime", "-> TimeExtractionMask"},
            qn::masks::from_meta,
            qn::doc("A year mask of the calling class for the date column the meta describes; "
                    "its format is inferred again in `fit`.\n"))
        .finish();
}

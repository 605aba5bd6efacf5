// quillane.transformer.child.gender: GenderTransformer, which replaces the raw gender or title
// values of one column by the gender keys of the person model.
#include <quillane/quillane.hpp>

namespace {
QN_NAME(k_collections, "collections")

py::handle type_of(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())); }

py::object transform(py::handle self, py::handle df) {
    py::dict value_map;
    py::object collections = qn::getattr(self, k_collections());
    for (py::handle pair : py::iter(qn::getattr(collections, k_items())())) {
        py::object key = qn::get_item(pair, py::int_(0));
        for (py::handle value : py::iter(qn::get_item(pair, py::int_(1)))) {
            value_map[value] = key;
        }
    }
    py::object name = qn::getattr(self, k_name());
    py::object texts = qn::getattr(qn::get_item(df, name), k_astype())(
        "dtype"_a = py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)));
    py::object keys = qn::getattr(texts, k_map())(value_map);
    // Held once more, as Python code holds the frame while it assigns: pandas counts references
    // to tell a chained assignment.
    py::object frame = py::reinterpret_borrow<py::object>(df);
    if (PyObject_SetItem(frame.ptr(), name.ptr(), keys.ptr()) < 0) {
        throw py::error_already_set();
    }
    return frame;
}

constexpr const char k_doc[] =
    "Replace the raw gender or title values of one column by gender keys.\n\n"
    "Each cell's text is looked up among the raw values of `collections`, gender key to the\n"
    "values filed under it; a listed value becomes its key (the later key when it is listed\n"
    "twice), any other cell a missing value. The transformer learns nothing and is fitted from\n"
    "the start; its inverse leaves the keys in place.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column.\n"
    "collections : dict\n    Gender key to the list of raw values that map to it.\n";
} // namespace

PYBIND11_MODULE(gender, m) {
    py::object Transformer = py::module_::import("quillane.transformer.base").attr("Transformer");
    m.attr("GenderModel") = qn::imports().kit.GenderModel();

    qn::ClassBuilder(m, "GenderTransformer", py::make_tuple(Transformer))
        .doc(k_doc)
        .def("__init__", {"self", "name", "collections"},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                qn::Exact<py::dict> collections) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                 qn::setattr(self, k_collections(), collections);
                 qn::setattr(self, k_fitted(), py::bool_(true));
             })
        .def("__repr__", {"self"},
             [](py::handle self) {
                 return py::str("{}(name=\"{}\", collections=\"{}\")")
                     .format(qn::getattr(type_of(self), k_dunder_name()),
                             qn::getattr(self, k_name()),
                             py::str(qn::getattr(self, k_collections())));
             })
        .def(
            "transform", {"self", "df", qn::varkw("kwargs")},
            [](py::handle self, py::handle df, py::kwargs) { return transform(self, df); },
            qn::doc(
                "Replace column `name` of df by its gender keys, in place; returns df. Keyword\n"
                "arguments are ignored."))
        .def(
            "inverse_transform", {"self", "df", qn::varkw("kwargs")},
            [](py::handle, py::handle df, py::kwargs) { return qn::self_ref(df); },
            qn::doc("Return df unchanged: keys are not turned back into raw values."))
        .def_classmethod(
            "from_meta", {"cls", "meta"},
            [](py::handle cls, py::handle meta) {
                return py::reinterpret_borrow<py::object>(cls)(
                    qn::getattr(meta, k_name()),
                    "collections"_a = qn::getattr(meta, k_collections()));
            },
            qn::doc("The transformer of a GenderModel: its name and its collections."))
        .def_property(
            "in_columns",
            [](py::handle self) {
                py::list out;
                out.append(qn::getattr(self, k_name()));
                return out;
            },
            nullptr, "A new list holding the column's name.")
        .finish();
}

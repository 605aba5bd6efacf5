// quillane.privacy.masking.null: NanMask, which blanks one column: every value becomes the empty
// text. It keeps nothing of the values, so it has no inverse.
#include <quillane/masks.hpp>

namespace py = pybind11;
using namespace qn::names;
using namespace pybind11::literals;

namespace {
// Binds a mask that overwrites its column with one constant text, whatever the cells held, so
// missing cells are filled as well and hold text afterwards, not pandas' missing marker. transform
// goes through blank, which changes the given frame in place and returns that same frame. Nothing
// is learnt or recorded, so blank needs only the column name that __init__ passed to the base
// class, and inverse_transform can do no more than raise.
py::object blank(py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    py::str empty("");
    // Both conditions are needed. A frame without rows that has the column takes the ordinary path
    // below, and so does a frame with rows that lacks it, which gains the column there.
    if (qn::length(df) == 0 && !qn::contains(qn::getattr(df, k_columns()), name)) {
        // A frame with neither rows nor the column has no index to broadcast the text over:
        // pandas' label assignment refuses it and leaves the frame as it was.
        py::object at = py::make_tuple(py::slice(py::none(), py::none(), py::none()), name);
        // The item set is df.loc[:, name]. A negative result means a Python exception is already
        // set, and the throw passes it on to the caller unchanged.
        if (PyObject_SetItem(qn::getattr(df, k_loc()).ptr(), at.ptr(), empty.ptr()) < 0) {
            throw py::error_already_set();
        }
        // The result is the caller's own frame, so a new reference is taken for it; stealing one
        // would leave the frame's count too low.
        return py::reinterpret_borrow<py::object>(df);
    }
    // One text serves for all rows: a column of three cells ends up with three equal texts.
    qn::masks::set_column(df, name, empty);
    return py::reinterpret_borrow<py::object>(df);
}

constexpr const char k_doc[] =
    "Blank one column: every value becomes the empty text.\n\n"
    "The column stays in the frame (a frame with rows that lacks it gains it at the end) but\n"
    "carries no information; there is no inverse.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column.\n";
} // namespace

PYBIND11_MODULE(null, m) {
    qn::ClassBuilder(m, "NanMask", py::make_tuple(qn::imports().kit.Transformer()))
        .doc(k_doc)
        .def("__init__", {"self", "name: str"},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name) {
                 // The base class keeps the name, and blank reads it back from the mask at each
                 // call.
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
             })
        .def("__repr__", {"self", "-> str"}, qn::masks::text_form)
        .def(
            "fit", {"self", "df: pd.DataFrame", "-> NanMask"},
            qn::masks::base_fit,
            qn::doc("Mark the mask fitted; it learns nothing.\n\n"
                    "Returns\n-------\nNanMask\n    The mask itself.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::handle df, py::kwargs) { return blank(self, df); },
            qn::doc("Write the empty text into every row of the column, in `df` itself, and "
                    "return `df`; keyword arguments are ignored.\n"))
        .def(
            "inverse_transform",
            {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            qn::masks::no_inverse,
            qn::doc("Always raises NonInvertibleTransformError: the values are gone.\n"))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"}, qn::masks::name_form,
            qn::doc("The dictionary form: {\"__class__\": class name, \"name\": column}.\n"))
        .def_classmethod(
            "from_dict", {"cls", "d: Dict[str, object]", "-> NanMask"},
            [](py::handle, py::handle d) {
                // Only "name" is read and it is required. The class argument is unused, so a
                // subclass gets a plain NanMask from here.
                return qn::imports().kit.NanMask()(qn::get_item(d, py::str("name")));
            },
            qn::doc("A NanMask for d[\"name\"]; other keys are ignored.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: ValueMeta", "-> NanMask"},
            qn::masks::from_meta,
            qn::doc("A mask of the calling class for the column the value meta describes.\n"))
        .finish();
}

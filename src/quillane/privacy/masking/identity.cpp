// quillane.privacy.masking.identity: IdentityMask, the pass-through mask that the masking factory
// gives every column its configuration does not name.
#include <quillane/masks.hpp>

namespace py = pybind11;
using namespace qn::names;

namespace {
// Binds a mask that hands back the very frame it is given, so transform and inverse_transform undo
// each other trivially and work without a prior fit. The column name is the only thing __init__
// passes on, and it is all that the dictionary form carries besides the class name.
constexpr const char k_doc[] =
    "Pass one column through unchanged, in both directions.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column.\n";
} // namespace

PYBIND11_MODULE(identity, m) {
    // The base class is fetched when the module is initialised, so the kit's Transformer must be
    // importable by then.
    qn::ClassBuilder(m, "IdentityMask", py::make_tuple(qn::imports().kit.Transformer()))
        .doc(k_doc)
        .def("__init__", {"self", "name: str"},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name) {
                 // The parameter has to keep the name `name`, because MaskingFactory passes the
                 // column label by that keyword.
                 qn::getattr(qn::super(cls, self), k_dunder_init())(name);
             })
        .def("__repr__", {"self", "-> str"}, qn::masks::text_form)
        .def(
            "fit", {"self", "df: pd.DataFrame", "-> IdentityMask"},
            qn::masks::base_fit,
            qn::doc("Mark the mask fitted; it learns nothing.\n\n"
                    "Returns\n-------\nIdentityMask\n    The mask itself.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle, py::handle df, py::kwargs) { return df; },
            qn::doc("Return `df` itself, untouched; keyword arguments are ignored.\n"))
        .def(
            "inverse_transform",
            {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle, py::handle df, py::kwargs) { return df; },
            qn::doc("Return `df` itself, untouched; keyword arguments are ignored.\n"))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"}, qn::masks::name_form,
            qn::doc("The dictionary form: {\"__class__\": class name, \"name\": column}.\n"))
        .def_classmethod(
            "from_dict", {"cls", "d: Dict[str, object]", "-> IdentityMask"},
            [](py::handle, py::handle d) {
                // Builds an IdentityMask whichever class it is called on, as the class argument is
                // unused; from_meta is the one that follows the calling class. A dictionary
                // without "name" is an error here, not a default.
                return qn::imports().kit.IdentityMask()(qn::get_item(d, py::str("name")));
            },
            qn::doc("An IdentityMask for d[\"name\"]; other keys are ignored.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: ValueMeta", "-> IdentityMask"},
            qn::masks::from_meta,
            qn::doc("A mask of the calling class for the column the value meta describes.\n"))
        .finish();
}

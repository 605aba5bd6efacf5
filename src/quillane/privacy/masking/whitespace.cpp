// quillane.privacy.masking.whitespace: WhitespaceMask, which drops a space from, or inserts one
// into, each of a share of a text column's values, drawn at random; the operations come from the
// typo package.
#include <quillane/masks.hpp>

#include <optional>

namespace py = pybind11;
using namespace qn::literals;
using namespace qn::names;
using namespace pybind11::literals;

namespace {
// Adds or removes a space in a share of a text column's values through the shared helpers in
// `qn::masks`. `draw_operation` is the callback that picks the operation for one attempt from the
// text at hand; `transform` passes it to `change_share` for a column, and `_modify_whitespace` to
// `one_value` for a single text. `from_dict` and `to_dict` depend on each other: the keys written
// must be exactly constructor arguments, since they are passed back as keywords.
QN_NAME(k_whitespace_rate, "whitespace_rate")
QN_NAME(k_seed_attr, "_seed")

constexpr const char *k_logger = "quillane.privacy.masking.whitespace";

// The operation of one attempt: a text with a space draws whether to drop or insert one. The
// package names the dropping operation `skipped_space`, so the drawn "skip_space" calls that.
py::object draw_operation(py::handle current, py::handle choice) {
    // There is nothing to drop in a text such as "ab", so insertion is returned without a draw.
    // The generator therefore moves on only for texts with a space, and the stream of a seeded
    // mask depends on the column's contents.
    if (!qn::contains(current, py::str(" "))) {
        return py::str("random_space");
    }
    // The order decides which name a given draw lands on, so swapping the two changes the results
    // of a seeded mask.
    py::list operations;
    operations.append("skip_space");
    operations.append("random_space");
    py::object drawn = choice(operations);
    // Compared by value, because the drawn object need not be the list's own element.
    // "random_space" is already the package's name and passes through as drawn.
    return qn::compare(drawn, operations[0], Py_EQ) ? py::str("skipped_space") : drawn;
}

// cls(**d), with the interpreter's refusal of something that is no mapping.
py::object from_dict(py::handle cls, py::handle d) {
    // Having `keys` is also what Python's own ** unpacking looks for, so mappings other than dict
    // are accepted; testing for dict first spares them the lookup.
    if (!PyDict_Check(d.ptr()) && !py::hasattr(d, "keys")) {
        qn::raise(PyExc_TypeError,
                  qn::text(qn::getattr(cls, k_dunder_name())) +
                      "() argument after ** must be a mapping, not " + qn::type_name(d));
    }
    py::dict kwargs;
    // Copies the mapping into a fresh dict, leaving the caller's untouched, and reads a mapping
    // that is no dict through its keys and items. A negative result means that a Python exception
    // is already set, and the throw carries it on.
    if (PyDict_Merge(kwargs.ptr(), d.ptr(), 1) < 0) {
        throw py::error_already_set();
    }
    // No positional arguments are passed, so the constructor does the checking: an unknown key or
    // a missing name raises there. Calling through `cls` lets a subclass build its own kind.
    return qn::steal(PyObject_Call(cls.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

constexpr const char k_doc[] =
    "Drop a space from, or insert one into, each of a share of a text column's values.\n\n"
    "`transform` draws int(rows * whitespace_rate) rows without replacement; a drawn value with\n"
    "a space loses one or gains one (drawn each time), one without gains one, until the text\n"
    "changes. A text no operation changes (such as the empty text) is kept after 100\n"
    "attempts, with a warning. Every value of the column must be text. The draws come from a\n"
    "NumPy generator seeded with `seed`, whose stream goes on from call to call.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The text column.\n"
    "whitespace_rate : float, default 0.1\n    The share of rows to change.\n"
    "seed : int, optional\n    Seeds the generator and is handed to the typo package.\n";
} // namespace

PYBIND11_MODULE(whitespace, m) {
    qn::ClassBuilder(m, "WhitespaceMask", py::make_tuple(qn::imports().kit.Transformer()))
        .doc(k_doc)
        .def("__init__", {"self", "name: str", "whitespace_rate: float"_p = 0.1,
              "seed: Optional[int]"_p = py::none()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                py::object whitespace_rate, std::optional<qn::Exact<py::int_>> seed) {
                 // The attribute name passed last is the one `transform` names when it asks for
                 // the rate, so the two must stay the same.
                 qn::masks::init_error_mask(cls, self, name, whitespace_rate, seed,
                                            k_whitespace_rate());
             })
        .def("__repr__", {"self", "-> str"}, qn::masks::text_form)
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::handle df, py::kwargs) {
                // By the truncating int(), 30 rows at the default rate give 3 changed values, and
                // fewer than 10 rows give none.
                return qn::masks::change_share(self, df, k_whitespace_rate(), k_logger,
                                               draw_operation);
            },
            qn::doc("Put the whitespace errors into the column, in `df` itself, and return "
                    "`df`; keyword arguments are ignored.\n"))
        .def("_modify_whitespace", {"self", "string: str", "-> str"},
             [](py::handle self, qn::Exact<py::str> string) {
                 // Ignores the rate, as the caller has already chosen the text, but draws
                 // operations just as `transform` does.
                 return qn::masks::one_value(self, string, k_logger, draw_operation);
             },
             qn::doc("The text with one space dropped or inserted (kept as it was when no "
                     "operation changes it within 100 attempts).\n"))
        .def(
            "fit", {"self", "df: pd.DataFrame", "-> WhitespaceMask"},
            qn::masks::fit_returning_self,
            qn::doc("Mark the mask fitted; it learns nothing.\n\n"
                    "Returns\n-------\nWhitespaceMask\n    The mask itself.\n"))
        .def_classmethod("from_dict", {"cls", "d: Mapping[str, object]", "-> WhitespaceMask"},
                         from_dict,
                         qn::doc("cls(**d): every key of the mapping is a constructor "
                                 "argument.\n"))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"},
            [](py::handle self) {
                // The final false leaves out the class name. `from_dict` would hand a "__class__"
                // key to the constructor as an unknown keyword, so including it would break the
                // round trip. The seed is stored under its constructor name, not as `_seed`.
                return qn::masks::dict_form(
                    self, {{"whitespace_rate", "whitespace_rate"}, {"seed", "_seed"}}, false);
            },
            qn::doc("The dictionary form: \"name\", \"whitespace_rate\", \"seed\" (no class "
                    "name).\n"))
        .finish();
}

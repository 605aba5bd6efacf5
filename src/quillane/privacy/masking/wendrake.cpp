// quillane.privacy.masking.wendrake: TypoMask, which puts one typing error into each of a share of
// a text column's values, drawn at random; the errors come from the typo package.
#include <quillane/masks.hpp>

#include <optional>

namespace py = pybind11;
using namespace qn::literals;
using namespace qn::names;
using namespace pybind11::literals;

namespace {
// Puts typing errors into a share of a text column, with the shared helpers in `qn::masks` doing
// the work. What this mask adds is `draw_operation`, a callback that names the operation for one
// attempt; `change_share` receives it for a column and `one_value` for a single text. The
// constructor passes the rate and seed to `init_error_mask` together with the attribute name
// `typo_rate`, the same name `transform` gives to `change_share`.
QN_NAME(k_typo_rate, "typo_rate")
QN_NAME(k_seed_attr, "_seed")

constexpr const char *k_logger = "quillane.privacy.masking.wendrake";
// The order is part of the seeded behaviour: the draw picks among these by position, so
// reordering, adding or removing a name changes the errors that a given seed produces.
constexpr const char *k_operations[] = {"missing_char", "char_swap",     "nearby_char",
                                        "extra_char",   "similar_char",  "repeated_char",
                                        "unichar",      "random_space"};

// The operation of one attempt, drawn by the mask's generator.
py::object draw_operation(py::handle, py::handle choice) {
    // The text being changed is an unnamed parameter because it has no influence on the draw here;
    // the callback's shape still has to provide for it.
    py::list operations;
    for (const char *op : k_operations) {
        operations.append(op);
    }
    // Each attempt uses up one draw of the generator, so a text that needs several attempts shifts
    // the draws for those after it.
    return choice(operations);
}

constexpr const char k_doc[] =
    "Put one typing error into each of a share of a text column's values.\n\n"
    "`transform` draws int(rows * typo_rate) rows without replacement and changes each drawn\n"
    "value by an operation of the typo package (missing, swapped, nearby, extra, similar or\n"
    "repeated character, unichar, random space), drawn again until the text changes. A text no\n"
    "operation changes (such as the empty text) is kept after 100 attempts, with a warning.\n"
    "Every value of the column must be text. The draws come from a NumPy generator seeded with\n"
    "`seed`, whose stream goes on from call to call.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The text column.\n"
    "typo_rate : float, default 0.1\n    The share of rows to change.\n"
    "seed : int, optional\n    Seeds the generator and is handed to the typo package.\n";
} // namespace

PYBIND11_MODULE(wendrake, m) {
    qn::ClassBuilder(m, "TypoMask", py::make_tuple(qn::imports().kit.Transformer()))
        .doc(k_doc)
        .def("__init__", {"self", "name: str", "typo_rate: float"_p = 0.1,
              "seed: Optional[int]"_p = py::none()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name, py::object typo_rate,
                std::optional<qn::Exact<py::int_>> seed) {
                 // The rate is taken as any Python object, while the name and seed are restricted
                 // to their exact types by the signature. The last argument must stay the
                 // attribute name that `transform` uses.
                 qn::masks::init_error_mask(cls, self, name, typo_rate, seed, k_typo_rate());
             })
        .def("__repr__", {"self", "-> str"}, qn::masks::text_form)
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::handle df, py::kwargs) {
                // The count of rows is cut to a whole number: 25 rows at 0.1 give 2, and 9 rows
                // give none. The rate is read through its attribute name, so changing the
                // attribute affects the next call.
                return qn::masks::change_share(self, df, k_typo_rate(), k_logger, draw_operation);
            },
            qn::doc("Put the typing errors into the column, in `df` itself, and return `df`; "
                    "keyword arguments are ignored.\n"))
        .def(
            "fit", {"self", "df: pd.DataFrame", "-> TypoMask"},
            qn::masks::fit_returning_self,
            qn::doc("Mark the mask fitted; it learns nothing.\n\n"
                    "Returns\n-------\nTypoMask\n    The mask itself.\n"))
        .def("_generate_typo", {"self", "string: str", "-> str"},
             [](py::handle self, qn::Exact<py::str> string) {
                 // Uses the same callback as `transform`, so a single text meets the same
                 // operations as a column. The rate plays no part: this text is tried in any case.
                 return qn::masks::one_value(self, string, k_logger, draw_operation);
             },
             qn::doc("The text with one typing error (kept as it was when no operation changes "
                     "it within 100 attempts).\n"))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"},
            [](py::handle self) {
                // The pairs are dictionary key and attribute, so `_seed` is written out as "seed".
                // The generator's position is not saved, so a mask rebuilt with a seed starts its
                // stream from the beginning.
                return qn::masks::dict_form(self, {{"typo_rate", "typo_rate"}, {"seed", "_seed"}});
            },
            qn::doc("The dictionary form: \"__class__\", \"name\", \"typo_rate\", \"seed\".\n"))
        .def_classmethod(
            "from_dict", {"cls", "d: Dict[str, object]", "-> TypoMask"},
            [](py::handle cls, py::handle d) {
                py::object rate = qn::masks::get(d, "typo_rate");
                // Read leniently, not as a required key, so that a missing name reaches the fuller
                // error below. An explicit None ends there too.
                py::object name = qn::masks::get(d, "name");
                if (name.is_none()) {
                    qn::raise(PyExc_ValueError, "Config for TypoMask doesn't have the property "
                                                "`name`. Provided config: `" +
                                                    qn::text(d) + "`.");
                }
                // Both calls below go through `cls`, so a subclass yields its own kind. The rate
                // is left out and not passed as None, because the constructor's 0.1 applies solely
                // when the argument is absent.
                py::object seed = qn::masks::get(d, "seed");
                // A rate of 0 or none falls back to the constructor's default.
                return qn::truthy(rate)
                           ? cls("name"_a = name, "typo_rate"_a = rate, "seed"_a = seed)
                           : cls("name"_a = name, "seed"_a = seed);
            },
            qn::doc("A mask of the calling class from d[\"name\"] and the optional "
                    "\"typo_rate\" (0 or none: the default) and \"seed\".\n"))
        .finish();
}

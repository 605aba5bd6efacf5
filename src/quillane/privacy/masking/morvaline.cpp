// quillane.privacy.masking.morvaline: FormatPreservingMask, which replaces every distinct text of
// one column by a random text that matches a regular expression, drawn reproducibly from the
// mask's seed and the value, and keeps the record of replacements that turns them back.
#include <quillane/masks.hpp>
#include <quillane/sha256.hpp>

#include <optional>

namespace py = pybind11;
using namespace qn::literals;
using namespace qn::names;
using namespace pybind11::literals;

namespace {
// Binds a mask that draws replacement texts through a Drawer and leaves lookup, recording and
// column writing to the shared qn::masks helpers. fit, transform and _generate_random_string each
// build a Drawer from the mask's current _seed and pattern, and the helper calls it for texts the
// mapping record does not hold. Because a draw depends on nothing but seed, text and pattern, the
// order of rows or calls does not change a replacement. The way back cannot be computed, so
// inverse_transform relies on the record, which __init__ must have set up along with seed and
// pattern.
QN_NAME(k_seed_attr, "_seed")
QN_NAME(k_mapping, "mapping")
QN_NAME(k_xeger, "xeger")

void require_text(PyObject *val) { qn::require_exact(val, &PyUnicode_Type, "val"); }

// The replacement of a text: a Mersenne Twister seeded with the SHA-256 of its UTF-8 bytes (read
// as a big-endian number) plus the seed draws a match of the pattern through rstr. The generator
// is private to the draw: the same strings as reseeding the shared `random` would give, while
// that one is left alone.
class Drawer {
  public:
    // Takes its own references to both attributes, so one Drawer keeps the same seed and pattern
    // for a whole column even if the mask's attributes are reassigned meanwhile.
    explicit Drawer(py::handle self)
        : seed_(qn::getattr(self, k_seed_attr())), pattern_(qn::getattr(self, k_pattern())) {}

    // Hands the caller a new reference. Nothing here keeps two texts from drawing the same
    // replacement; with a pattern such as [0-9] there are only ten results to share out.
    PyObject *operator()(PyObject *value) const {
        Py_ssize_t n = 0;
        const char *bytes = PyUnicode_AsUTF8AndSize(value, &n);
        if (bytes == nullptr) {
            throw py::error_already_set();
        }
        // The digest stands in for Python's own hash(), which for str differs between processes by
        // default and would make draws impossible to repeat.
        const qn::Digest d = qn::Sha256::of(bytes, static_cast<size_t>(n));
        // The two zeros mean big-endian and unsigned: the bytes 01 00 would read as 256, and a
        // first byte of 80 or more never makes the number negative. Changing either flag would
        // change the replacements that a given seed yields.
        py::object number = qn::steal(_PyLong_FromByteArray(d.data(), d.size(), 0, 0));
        // Python integers do not overflow, so the 256-bit number plus the seed is exact: a digest
        // number of 1000 and a seed of 5 seed the generator with 1005. A new generator for each
        // text is what keeps a draw independent of the draws before it.
        py::object generator = qn::imports().std.Random()(qn::binary(PyNumber_Add, number, seed_));
        py::object drawn =
            qn::getattr(qn::imports().lib.Rstr()(generator), k_xeger())(pattern_);
        // Gives up ownership without dropping the reference, so the text outlives this scope and
        // now belongs to the caller.
        return drawn.release().ptr();
    }

  private:
    py::object seed_;
    py::object pattern_;
};

// The type check comes before the record is consulted, so a value that is not text is refused
// without a lookup or a draw. The Drawer is built even when the record already holds the text,
// since the helper needs it as the fallback.
py::object generate_random_string(py::handle self, py::handle val) {
    require_text(val.ptr());
    const Drawer draw(self);
    return qn::steal(qn::masks::replacement(qn::masks::record_of(self), val.ptr(), draw));
}

// The text form of a configuration for a message: the seed and the record are never shown.
std::string shown_config(py::handle d) {
    // The copy matters because py::dict() applied to an object that is already a dict returns the
    // same dict, and the masking below would then overwrite the caller's seed and record. Another
    // kind of mapping is converted, which makes a new dict anyway.
    py::dict shown = PyDict_Check(d.ptr()) ? py::reinterpret_steal<py::dict>(PyDict_Copy(d.ptr()))
                                           : py::dict(py::reinterpret_borrow<py::object>(d));
    // Only keys that are present are overwritten, so the message still tells which of them were
    // given: {"name": "a", "seed": 5} is shown with "name" intact and "seed" as <hidden>.
    for (const char *secret : {"seed", "mapping"}) {
        if (shown.contains(secret)) {
            shown[secret] = "<hidden>";
        }
    }
    return qn::text(shown);
}

constexpr const char k_doc[] =
    "Replace every distinct text of one column by a random text of a given format.\n\n"
    "The replacement of a value matches the regular expression `pattern` and depends only on\n"
    "the seed, the value and the pattern, so equal values get equal replacements and a mask\n"
    "rebuilt from the dictionary form goes on as the first would. Replacements are recorded in\n"
    "`mapping`, which `inverse_transform` reads backwards; they are not checked for collisions.\n"
    "Missing cells stay missing; every other cell must be text. The dictionary form carries the\n"
    "seed and the record.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The text column.\n"
    "pattern : str\n    The regular expression every replacement matches.\n"
    "seed : int, optional\n    Drawn from the secure random source (64 bits) when none.\n"
    "mapping : dict, optional\n    A non-empty record to adopt (the object itself) and extend.\n";
} // namespace

PYBIND11_MODULE(morvaline, m) {
    qn::ClassBuilder(m, "FormatPreservingMask", py::make_tuple(qn::imports().kit.Transformer()))
        .doc(k_doc)
        .def("__init__",
             {"self", "name: str", "pattern: str", "seed: Optional[int]"_p = py::none(),
              "mapping: Optional[Dict[str, str]]"_p = py::none()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                qn::Exact<py::str> pattern, std::optional<qn::Exact<py::int_>> seed,
                std::optional<qn::Exact<py::dict>> mapping) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                 qn::setattr(self, k_pattern(), pattern);
                 // The seed stays an integer, as Drawer adds it to the digest number. The test is
                 // for presence, not for truth, so a given seed of 0 is kept.
                 qn::setattr(self, k_seed_attr(),
                             seed ? py::object(*seed) : qn::imports().std.randbits()(64));
                 // An empty dictionary is not adopted: the mask starts its own, and the caller's
                 // stays empty. HashingMask differs here and adopts an empty one too.
                 const bool adopt = mapping && qn::length(*mapping) > 0;
                 qn::setattr(self, k_mapping(), adopt ? py::object(*mapping) : py::dict());
             })
        .def("__repr__", {"self", "-> str"}, qn::masks::text_form)
        .def(
            "fit", {"self", "df: pd.DataFrame", "-> FormatPreservingMask"},
            [](qn::Defining cls, py::handle self, py::handle df) {
                // The final false leaves missing cells out of the record; their marker is not a
                // text, and Drawer could not take its UTF-8 bytes.
                return qn::masks::record_distinct(cls, self, df, Drawer(self), false);
            },
            qn::doc("Record a replacement for every distinct present value of the column, read "
                    "in pandas' string dtype; the frame is not changed.\n\n"
                    "Returns\n-------\nFormatPreservingMask\n    The mask itself.\n"))
        .def("_generate_random_string", {"self", "val: str", "-> Optional[str]"},
             generate_random_string,
             qn::doc("The replacement of one text: the recorded one, else drawn and recorded.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::handle df, py::kwargs) {
                // require_text is run on present values as the per-value check, giving transform
                // the same rule as _generate_random_string. A single Drawer serves the whole
                // column.
                return qn::masks::replace_column(self, df, Drawer(self), require_text);
            },
            qn::doc("Replace every present text of the column, in `df` itself, and return `df`; "
                    "texts new to the record get a replacement drawn and recorded. The column is "
                    "written once every cell is done. Keyword arguments are ignored.\n"))
        .def(
            "inverse_transform",
            {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            qn::masks::restore_column,
            qn::doc("Put the recorded values back, in `df` itself, and return `df`; a text that "
                    "no entry produced becomes missing.\n"))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"},
            [](py::handle self) {
                // All three entries are needed for a rebuilt mask to go on alike: without the seed
                // or the pattern new texts would be replaced differently, and without the record
                // earlier replacements could not be turned back.
                return qn::masks::dict_form(
                    self, {{"pattern", "pattern"}, {"seed", "_seed"}, {"mapping", "mapping"}});
            },
            qn::doc("The dictionary form: \"__class__\", \"name\", \"pattern\", \"seed\" and "
                    "\"mapping\" (the record itself, not a copy).\n"))
        .def_classmethod(
            "from_dict", {"cls", "d: Dict[str, object]", "-> FormatPreservingMask"},
            [](py::handle, py::handle d) {
                py::object pattern = qn::masks::get(d, "pattern");
                py::object seed = qn::masks::get(d, "seed");
                py::object mapping = qn::masks::get(d, "mapping");
                // An absent pattern and an explicit None both end here. The test precedes the
                // lookup of "name", so a configuration lacking both is reported for its pattern.
                // The text goes through shown_config because the dictionary may carry the seed and
                // the original values.
                if (pattern.is_none()) {
                    qn::raise(PyExc_ValueError, "Config for FormatPreservingMask doesn't have the "
                                                "property `pattern`. Provided config: `" +
                                                    shown_config(d) + "`.");
                }
                // A seed or mapping of None is passed on as it is, and __init__ then draws a seed
                // or starts a record. The class argument is unused, so the result is a
                // FormatPreservingMask even when called on a subclass.
                return qn::imports().kit.FormatPreservingMask()(
                    qn::get_item(d, py::str("name")), "pattern"_a = pattern, "seed"_a = seed,
                    "mapping"_a = mapping);
            },
            qn::doc("A FormatPreservingMask from d[\"name\"], d[\"pattern\"] and the optional "
                    "\"seed\" and \"mapping\"; other keys are ignored.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: FormattedString", "-> FormatPreservingMask"},
            [](py::handle cls, py::handle meta) {
                // The meta's pattern may be None, and it is refused here so that the message
                // speaks of the meta, not of a constructor argument.
                py::object pattern = qn::getattr(meta, k_pattern());
                if (pattern.is_none()) {
                    qn::raise(PyExc_ValueError,
                              "Meta doesn't have the property `pattern` defined.");
                }
                // Calls the class it was invoked on, so a subclass must accept the name by
                // position and `pattern` by keyword. Seed and mapping are left out, which makes
                // __init__ supply new ones.
                return cls(qn::getattr(meta, k_name()), "pattern"_a = pattern);
            },
            qn::doc("A mask of the calling class for the column a FormattedString meta describes, "
                    "with the meta's pattern, a new seed and an empty record.\n"))
        .finish();
}

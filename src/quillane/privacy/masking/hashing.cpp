// quillane.privacy.masking.hashing: HashingMask, which replaces every value of one column by the
// HMAC-SHA256 of its text under the mask's key, and keeps the record of digests that turns them
// back.
#include <quillane/masks.hpp>
#include <quillane/sha256.hpp>

#include <optional>

namespace py = pybind11;
using namespace qn::literals;
using namespace qn::names;
using namespace pybind11::literals;

namespace {
// Binds a Python mask class whose column work is done by shared qn::masks helpers, while a small
// functor supplies the digest. fit, transform and _generate_hash each build a Hasher from the
// mask's current _seed and pass it to a helper that consults and extends the mapping record.
// inverse_transform works from that record, since a digest cannot be computed backwards. __init__
// must have set both _seed and mapping before these methods run, and to_dict and from_dict carry
// the two from one mask to another.
QN_NAME(k_seed_attr, "_seed")
QN_NAME(k_mapping, "mapping")

// The digest of values under one mask's key: the HMAC of the UTF-8 text of the value (str() of
// anything that is not text) as 64 lower-case hexadecimal digits, bytes as the hmac module gives.
class Hasher {
  public:
    // The key is read once here, so a later change of _seed reaches only a Hasher built after it.
    explicit Hasher(py::handle self) : mac_(key_bytes(self)) {}

    // Hands the caller a new reference. Only the text counts, not the type: the integer 7 and the
    // text "7" get the same digest under one key.
    PyObject *operator()(PyObject *value) const {
        py::object text = PyUnicode_Check(value) ? py::reinterpret_borrow<py::object>(value)
                                                 : qn::steal(PyObject_Str(value));
        Py_ssize_t n = 0;
        // The UTF-8 buffer belongs to the text object, so `text` has to stay alive until the
        // digest is taken. A text holding a lone surrogate has no UTF-8 form and raises here.
        const char *bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (bytes == nullptr) {
            throw py::error_already_set();
        }
        // The explicit length keeps a text with an embedded zero character whole instead of ending
        // it there.
        const qn::Digest d = mac_.digest(bytes, static_cast<size_t>(n));
        // A largest code point of 127 gives a compact ASCII string with one byte per character,
        // which is why the digits can be written straight into its data as char. The 32 digest
        // bytes make two digits each, hence 64. Writing into a str is allowed only while it is new
        // and nobody else holds it.
        PyObject *out = PyUnicode_New(64, 127);
        if (out == nullptr) {
            throw py::error_already_set();
        }
        qn::hex_digits(d, static_cast<char *>(PyUnicode_DATA(out)));
        return out;
    }

  private:
    // Static because it runs while mac_ is being initialised, when the Hasher is not yet complete.
    static qn::HmacSha256 key_bytes(py::handle self) {
        py::object key = qn::getattr(self, k_seed_attr());
        // Checked whenever a Hasher is built, not only in __init__, because _seed is a plain
        // attribute that Python code can reassign.
        qn::require_exact(key, &PyUnicode_Type, "seed");
        Py_ssize_t n = 0;
        const char *bytes = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
        if (bytes == nullptr) {
            throw py::error_already_set();
        }
        return qn::HmacSha256(bytes, static_cast<size_t>(n));
    }

    qn::HmacSha256 mac_;
};

// Builds its Hasher for a single value, so the key is prepared again on each call; fit and
// transform prepare it once for a whole column.
py::object generate_hash(py::handle self, py::handle val) {
    const Hasher hash(self);
    return qn::steal(qn::masks::replacement(qn::masks::record_of(self), val.ptr(), hash));
}

constexpr const char k_doc[] =
    "Replace every value of one column by a keyed digest of its text.\n\n"
    "The digest is the HMAC-SHA256 of the value's UTF-8 text under the key `seed`, as 64\n"
    "lower-case hexadecimal digits, so equal texts get equal digests. Every value met is\n"
    "recorded with its digest in `mapping`, which `inverse_transform` reads backwards. Missing\n"
    "cells stay missing. The dictionary form carries the key and the record.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column.\n"
    "seed : str, optional\n    The key; drawn from the secure random source when none.\n"
    "mapping : dict, optional\n    A record to adopt (the object itself) and extend.\n";
} // namespace

PYBIND11_MODULE(hashing, m) {
    qn::ClassBuilder(m, "HashingMask", py::make_tuple(qn::imports().kit.Transformer()))
        .doc(k_doc)
        .def("__init__", {"self", "name: str", "seed: Optional[str]"_p = py::none(),
              "mapping: Optional[Dict[object, str]]"_p = py::none()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                std::optional<qn::Exact<py::str>> seed,
                std::optional<qn::Exact<py::dict>> mapping) {
                 // The base initialiser runs before the mask's own attributes are set.
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                 // A drawn key is the hexadecimal form of a 64-bit number without padding, so it
                 // has at most 16 digits: 255 would give "ff". It must be text, as key_bytes
                 // accepts nothing else.
                 py::object key = seed ? py::object(*seed)
                                       : qn::steal(PyObject_Format(
                                             qn::imports().std.randbits()(64).ptr(),
                                             py::str("x").ptr()));
                 qn::setattr(self, k_seed_attr(), key);
                 // A given dictionary is adopted even when it is empty, so the caller sees the
                 // entries that are added later.
                 qn::setattr(self, k_mapping(), mapping ? py::object(*mapping) : py::dict());
             })
        .def("__repr__", {"self", "-> str"}, qn::masks::text_form)
        .def(
            "fit", {"self", "df: pd.DataFrame", "-> HashingMask"},
            [](qn::Defining cls, py::handle self, py::handle df) {
                // The final true goes with recording the missing marker as well, which Hasher can
                // digest through str(). FormatPreservingMask passes false, because its Drawer
                // takes text only.
                return qn::masks::record_distinct(cls, self, df, Hasher(self), true);
            },
            qn::doc("Record the digest of every distinct value of the column, read in pandas' "
                    "string dtype (its missing marker included); the frame is not changed.\n\n"
                    "Returns\n-------\nHashingMask\n    The mask itself.\n"))
        .def("_generate_hash", {"self", "val: object", "-> Optional[str]"}, generate_hash,
             qn::doc("The digest of one value: the recorded one, else computed and recorded.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::handle df, py::kwargs) {
                // The empty callback is the per-value check: nothing is refused, since Hasher
                // turns whatever is not text into text.
                return qn::masks::replace_column(self, df, Hasher(self), [](PyObject *) {});
            },
            qn::doc("Replace every present value of the column by its digest, in `df` itself, "
                    "and return `df`; values new to the record are hashed and recorded. Keyword "
                    "arguments are ignored.\n"))
        .def(
            "inverse_transform",
            {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            qn::masks::restore_column,
            qn::doc("Replace every present digest by the value recorded for it, in `df` itself, "
                    "and return `df`; a digest the record does not hold becomes missing.\n"))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"},
            [](py::handle self) {
                // Each pair gives the dictionary key and the attribute it is read from. The keys
                // have to match those from_dict reads, or a rebuilt mask would get a new key and
                // an empty record.
                return qn::masks::dict_form(self, {{"seed", "_seed"}, {"mapping", "mapping"}});
            },
            qn::doc("The dictionary form: \"__class__\", \"name\", \"seed\" (the key) and "
                    "\"mapping\" (the record itself, not a copy).\n"))
        .def_classmethod(
            "from_dict", {"cls", "d: Dict[str, object]", "-> HashingMask"},
            [](py::handle, py::handle d) {
                // Only the name is required; an absent seed or mapping arrives as None and
                // __init__ fills it in. The class argument is unused, so a call through a subclass
                // still builds a HashingMask. A mapping taken from to_dict is the same object, so
                // both masks then extend one record.
                return qn::imports().kit.HashingMask()(qn::get_item(d, py::str("name")),
                                                       qn::masks::get(d, "seed"),
                                                       qn::masks::get(d, "mapping"));
            },
            qn::doc("A HashingMask from d[\"name\"] and the optional \"seed\" and \"mapping\"; "
                    "other keys are ignored.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: String", "-> HashingMask"},
            qn::masks::from_meta,
            qn::doc("A mask of the calling class, with a new key and an empty record, for the "
                    "meta's column.\n"))
        .finish();
}

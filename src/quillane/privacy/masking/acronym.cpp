// quillane.privacy.masking.acronym: AcronymMask, which replaces every text of one column by the
// upper-cased initials of its words, joined by a delimiter.
#include <quillane/masks.hpp>

#include <vector>

namespace py = pybind11;
using namespace qn::literals;
using namespace qn::names;
using namespace pybind11::literals;

namespace {
// The constructor keyword, the stored attribute, the dictionary key and the lookup in from_dict
// all share this exact spelling, so it can change only in all of them together.
QN_NAME(k_delimeters, "delimeters")
QN_NAME(k_split, "split")
QN_NAME(k_upper, "upper")

// The acronyms of one mask: with two delimiters or more, each value draws its own from the
// process-wide `random` (never seeded here), before its words are looked at.
class Acronyms {
  public:
    // Reads the attribute once, so one object serves a whole column without looking it up again
    // per value; it holds the same list object as the mask, not a copy.
    explicit Acronyms(py::handle self) : delimiters_(qn::getattr(self, k_delimeters())) {
        // With a single delimiter no draw is made, so the state of `random` does not advance. An
        // empty list also counts as not several, and the lookup of item 0 then fails at the first
        // value that is not None.
        several_ = qn::length(delimiters_) >= 2;
    }

    // None returns before the draw, so missing values use up no random choice.
    py::object operator()(py::handle value) const {
        if (value.is_none()) {
            return py::none();
        }
        // The draw comes before the value is inspected, so an empty or one-word text makes one
        // too. The number of draws depends on how many values are not None, not on what they
        // contain.
        py::object delimiter = several_ ? qn::imports().std.random_choice()(delimiters_)
                                        : qn::get_item(delimiters_, py::int_(0));
        // The direct path reads both strings' storage, so both must be text; if either is not,
        // of_any handles the pair.
        if (PyUnicode_Check(value.ptr()) && PyUnicode_Check(delimiter.ptr())) {
            return of_text(value.ptr(), delimiter.ptr());
        }
        return of_any(value, delimiter);
    }

  private:
    // Words are the runs between whitespace, as str.split() finds them; each gives the full
    // upper-case mapping of its first code point (which may be several).
    static py::object of_text(PyObject *value, PyObject *delimiter) {
        // The kind is the storage width of a code point (1, 2 or 4 bytes) and has to go with its
        // own data pointer. Both pointers borrow from strings the caller keeps alive during the
        // call.
        const int kind = PyUnicode_KIND(value);
        const void *data = PyUnicode_DATA(value);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
        const int dkind = PyUnicode_KIND(delimiter);
        const void *ddata = PyUnicode_DATA(delimiter);
        const Py_ssize_t dn = PyUnicode_GET_LENGTH(delimiter);
        // Four-byte units hold a code point from either string, whose storage widths may differ.
        std::vector<Py_UCS4> out;
        // True from a word's first character until the next whitespace. With delimiter "-", "ab
        // cd" gives A, skips b, clears the flag on both spaces, then gives "-C": "A-C".
        bool in_word = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            if (Py_UNICODE_ISSPACE(ch)) {
                in_word = false;
                continue;
            }
            if (in_word) {
                continue;
            }
            in_word = true;
            // The delimiter goes in front of an initial once something has been written, so
            // leading, trailing or repeated whitespace adds none.
            if (!out.empty()) {
                for (Py_ssize_t j = 0; j < dn; ++j) {
                    out.push_back(PyUnicode_READ(dkind, ddata, j));
                }
            }
            // Three code points are the most a full upper-case mapping yields; a word starting
            // with "ß" gives two, "SS".
            Py_UCS4 upper[3];
            const int k = _PyUnicode_ToUpperFull(ch, upper);
            out.insert(out.end(), upper, upper + k);
        }
        // Copies the buffer into a new string of the narrowest storage that fits. Text with no
        // words leaves the buffer empty and gives an empty string.
        return qn::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                                   static_cast<Py_ssize_t>(out.size())));
    }

    // Anything else goes the interpreter's way, with its errors: a number has no split, and a
    // delimiter that is no text cannot be added to one.
    static py::object of_any(py::handle value, py::handle delimiter) {
        py::list words = qn::new_list(qn::getattr(value, k_split())());
        py::object out = py::str("");
        const py::ssize_t n = qn::length(words);
        for (py::ssize_t i = 0; i < n; ++i) {
            // Takes item 0 of the word and calls its own upper(), so the steps match what Python
            // code would do.
            py::object initial = qn::get_item(words[static_cast<size_t>(i)], py::int_(0));
            out = qn::binary(PyNumber_Add, out, qn::getattr(initial, k_upper())());
            // The delimiter is added only between words. One that is not text therefore goes
            // unnoticed for "ab", which gives "A", and raises for "ab cd".
            if (i + 1 < n) {
                out = qn::binary(PyNumber_Add, out, delimiter);
            }
        }
        return out;
    }

    py::object delimiters_;
    bool several_ = false;
};

// Acronyms is built anew on each call, so delimiters assigned to the mask between two calls apply
// from the next one.
py::object transform(py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    const Acronyms acronym(self);
    return qn::masks::write_mapped(df, name, qn::get_item(df, name), acronym);
}

constexpr const char k_doc[] =
    "Replace every text of one column by the acronym of its words.\n\n"
    "Each word (split at whitespace) gives its first character upper-cased; the initials are\n"
    "joined by a delimiter, drawn for each value from the process-wide `random` when there are\n"
    "several. None stays None; other values that are not text fail. There is no inverse.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The text column.\n"
    "delimeters : str or list, default \"\"\n    The delimiter, or the list to draw from.\n";
} // namespace

PYBIND11_MODULE(acronym, m) {
    qn::ClassBuilder(m, "AcronymMask", py::make_tuple(qn::imports().kit.Transformer()))
        .doc(k_doc)
        .def("__init__", {"self", "name: str", "delimeters: Union[str, List[str]]"_p = ""},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                py::object delimeters) {
                 // The name is handed to the base constructor and not stored here, yet fit and
                 // transform read it back from the mask, so this call must stay.
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                 py::object stored = delimeters;
                 // A list is kept as the same object, so later edits by the caller show in the
                 // mask. Other values become a one-item list, "-" giving ["-"], so that Acronyms
                 // can always index and count.
                 if (!PyList_Check(delimeters.ptr())) {
                     py::list one;
                     one.append(delimeters);
                     stored = one;
                 }
                 qn::setattr(self, k_delimeters(), stored);
             })
        .def("__repr__", {"self", "-> str"}, qn::masks::text_form)
        .def("_generate_acronym", {"self", "value: Optional[str]", "-> Optional[str]"},
             [](py::handle self, py::handle value) { return Acronyms(self)(value); },
             qn::doc("The acronym of one value (None for None).\n"))
        .def(
            "fit", {"self", "df: pd.DataFrame", "-> AcronymMask"},
            [](qn::Defining cls, py::handle self, py::handle df) {
                // A missing column raises here. The conversion to a string dtype makes a new
                // series for the base fit and leaves `df` unchanged.
                py::object column = qn::get_item(df, qn::getattr(self, k_name()));
                return qn::getattr(qn::super(cls, self), k_fit())(
                    qn::getattr(column, k_astype())(qn::imports().pandas.StringDtype()()));
            },
            qn::doc("Mark the mask fitted; it learns nothing.\n\n"
                    "Returns\n-------\nAcronymMask\n    The mask itself.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::handle df, py::kwargs) { return transform(self, df); },
            qn::doc("Replace the column by the acronyms of its values, in `df` itself, and "
                    "return `df`; the column is written once every value is done. Keyword "
                    "arguments are ignored.\n"))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"},
            [](py::handle self) {
                return qn::masks::dict_form(self, {{"delimeters", "delimeters"}}, false);
            },
            qn::doc("The dictionary form: \"name\" and \"delimeters\" (no class name).\n"))
        .def_classmethod(
            "from_dict", {"cls", "d: Dict[str, object]", "-> AcronymMask"},
            [](py::handle cls, py::handle d) {
                // Both keys are required, as neither lookup has a fallback. Calling `cls` lets a
                // subclass build its own kind.
                return cls("name"_a = qn::get_item(d, py::str("name")),
                           "delimeters"_a = qn::get_item(d, py::str("delimeters")));
            },
            qn::doc("cls(name=d[\"name\"], delimeters=d[\"delimeters\"]).\n"))
        .finish();
}

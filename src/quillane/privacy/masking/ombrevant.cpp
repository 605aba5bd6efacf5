// quillane.privacy.masking.ombrevant: MaskingFactory, which turns a mask configuration into one
// DataFrameTransformer holding a mask for every column of a frame, in the frame's column order.
#include <quillane/masks.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace qn::literals;
using namespace qn::names;
using namespace pybind11::literals;

namespace {
// Turns a mapping from technique keys to column dictionaries into an ordered list of masks.
// create_masks resolves each key through mask_class, has the chosen class build its mask with
// from_dict, and fills the columns left over with identity masks. It then drops masks whose column
// the frame lacks, sorts the rest by position, and wraps them with a meta of the frame's columns.
// The factory object itself holds no state, and the frame is read only for its column labels.
QN_NAME(k_get_loc, "get_loc")

// The techniques in the order they are tried: the first whose word begins the key wins.
struct Technique {
    const char *word;
    // A pointer to a member of KitImports, not the class itself, so the table can be constant data
    // and a mask class is fetched only when its technique is chosen.
    qn::ImportItem qn::KitImports::*mask;
};
// At present no word is the beginning of another, so at most one row can match a key. A new word
// that begins with an existing one must stand above it, or the shorter word would take its keys.
const Technique k_techniques[] = {
    {"dovashe", &qn::KitImports::DateShiftMask},
    {"morvaline", &qn::KitImports::FormatPreservingMask},
    {"hashing", &qn::KitImports::HashingMask},
    {"nan", &qn::KitImports::NanMask},
    {"redaction", &qn::KitImports::RedactionMask},
    {"rounding", &qn::KitImports::RoundingMask},
    {"yoskabel", &qn::KitImports::TimeExtractionMask},
    {"typo", &qn::KitImports::TypoMask},
};

// Gives an empty handle when the key is not text or no word fits; the caller turns that into an
// error naming the column.
py::handle mask_class(py::handle technique) {
    if (PyUnicode_Check(technique.ptr())) {
        for (const Technique &t : k_techniques) {
            // The last argument, -1, asks for a match at the start of the text, and case counts:
            // "hashing_2" selects HashingMask, while "Hashing" selects nothing. Free endings let
            // one configuration hold several entries for the same technique, although dictionary
            // keys are unique.
            const Py_ssize_t r =
                PyUnicode_Tailmatch(technique.ptr(), py::str(t.word).ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (r < 0) {
                throw py::error_already_set();
            }
            if (r == 1) {
                return (qn::imports().kit.*t.mask)();
            }
        }
    }
    return py::handle();
}

// The position of a mask's column in the frame; a label the frame holds more than once has
// none, and the masks' order would be undefined.
Py_ssize_t position(py::handle columns, py::handle name) {
    // get_loc raises for a label that is not there, so the caller checks membership first. It
    // gives an integer for a unique label, but a slice or a boolean array for a repeated one,
    // which the next test catches.
    py::object loc = qn::getattr(columns, k_get_loc())(name);
    if (!PyLong_Check(loc.ptr())) {
        qn::raise(PyExc_ValueError, "Column '" + qn::text(name) +
                                        "' appears more than once in the frame; the masks need "
                                        "unique column labels.");
    }
    return PyLong_AsSsize_t(loc.ptr());
}

// Each frame label ends up with at least one mask, and each mask kept passes through position, so
// a repeated label is refused whether or not the configuration names it.
py::object create_masks(py::handle df, py::handle config) {
    py::list masks;
    py::list masked;
    py::object entries = qn::getattr(config, k_items())();
    for (py::handle entry : entries) {
        py::object technique = qn::get_item(entry, py::int_(0));
        py::object columns = qn::get_item(entry, py::int_(1));
        for (py::handle column : columns) {
            py::object name = qn::get_item(column, py::str("name"));
            // Resolved anew for each column so that the message can name the column; a key with an
            // empty list therefore adds no mask and raises nothing.
            py::handle mask = mask_class(technique);
            if (!mask) {
                qn::raise(PyExc_ValueError, "Given masking technique '" + qn::text(technique) +
                                                "' for column '" + qn::text(name) +
                                                "' not supported.");
            }
            // The mask class receives the whole column dictionary and picks its own parameters
            // from it, so this loop needs to know only "name".
            masks.append(qn::getattr(mask, k_from_dict())(column));
            masked.append(name);
        }
    }
    py::object frame_columns = qn::getattr(df, k_columns());
    for (py::handle label : frame_columns) {
        // Compares with the names met in the configuration, so a column that is configured several
        // times still gets no identity mask.
        if (!qn::contains(masked, label)) {
            masks.append(qn::imports().kit.IdentityMask()("name"_a = label));
        }
    }
    std::vector<std::pair<Py_ssize_t, py::object>> kept;
    for (py::handle mask : masks) {
        py::object name = qn::getattr(mask, k_name());
        // Masks of absent columns are dropped only now, after from_dict has run, so a faulty entry
        // raises even if the frame lacks its column. The test also keeps position from being asked
        // for an unknown label.
        if (qn::contains(frame_columns, name)) {
            kept.emplace_back(position(frame_columns, name),
                              py::reinterpret_borrow<py::object>(mask));
        }
    }
    // Stable: masks of one column keep the order of the configuration.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    // For a frame with columns a, b, c and a configuration naming c and then a, the masks arrive
    // as c, a, b with positions 2, 0, 1 and leave as a, b, c.
    py::list ordered;
    for (const auto &k : kept) {
        ordered.append(k.second);
    }
    // The meta takes its columns from the frame, not from the configuration, so it agrees with the
    // masks kept above.
    py::object meta = qn::imports().kit.DataFrameMeta()("name"_a = "masked_columns_meta",
                                                        "columns"_a = frame_columns);
    return qn::imports().kit.DataFrameTransformer()("meta"_a = meta, "transformers"_a = ordered);
}

constexpr const char k_doc[] =
    "Build the masks of a whole frame from one mask configuration.\n\n"
    "The configuration maps a technique key to a list of column dictionaries; each holds the\n"
    "column under \"name\" and the mask's parameters under the keys of its dictionary form, so\n"
    "a mask's `to_dict` output serves as well. A key selects its mask by the word it begins\n"
    "with: \"dovashe\" (DateShiftMask), \"morvaline\" (FormatPreservingMask), \"hashing\",\n"
    "\"nan\" (NanMask), \"redaction\", \"rounding\", \"yoskabel\" (TimeExtractionMask) and\n"
    "\"typo\", tried in that order.\n";
} // namespace

PYBIND11_MODULE(ombrevant, m) {
    // Unlike the masks, this class has no Transformer base: create_masks is static and can be
    // called without an instance.
    qn::ClassBuilder(m, "MaskingFactory")
        .doc(k_doc)
        .def("__init__", {"self"}, [](py::handle) {})
        .def_staticmethod(
            "create_masks",
            {"df: pd.DataFrame", "config: Dict[str, List[Dict[str, str]]]",
             "-> DataFrameTransformer"}, create_masks,
            qn::doc("A DataFrameTransformer of masks for every column of `df`.\n\n"
                    "Every configured column gets the mask its technique key selects, built by "
                    "that mask's `from_dict` from the column dictionary itself; every other "
                    "column an IdentityMask. Masks of columns the frame lacks are dropped, and "
                    "the rest follow the frame's column order (a column's several masks in "
                    "configuration order). Nothing is fitted or applied.\n\n"
                    "Parameters\n----------\n"
                    "df : pandas.DataFrame\n    The frame to mask.\n"
                    "config : dict\n    Technique key to list of column dictionaries.\n\n"
                    "Returns\n-------\nDataFrameTransformer\n"))
        .finish();
}

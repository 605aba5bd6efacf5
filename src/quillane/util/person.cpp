// quillane.util.person: collections_from_mapping, which files raw gender or title values under
// the gender keys whose regular expressions detect them.
#include <quillane/fake.hpp>

#include <vector>

namespace {
// Sorts raw values into lists by which key's regular expression finds a match in the value's text.
// The expressions are compiled and the lists created empty first; one pass then appends each value
// to the list of its single matching key, to the ambiguous list, or to none. A dict of values
// already decided spares repeated matching.
QN_NAME(k_search, "search")

py::dict collections_from_mapping(py::handle seq, py::handle mapping, py::handle ambiguous_key) {
    std::vector<py::object> keys;
    std::vector<py::object> patterns;
    py::dict out;
    py::handle flags = qn::imports().std.re_IGNORECASE();
    for (py::handle pair : py::iter(qn::getattr(mapping, k_items())())) {
        py::object key = qn::get_item(pair, py::int_(0));
        py::object regex = qn::get_item(pair, py::int_(1));
        keys.push_back(key);
        // Only the bound search method is kept, at the same index as its key. re.compile rejects
        // flags for an already compiled pattern, so mapping must hold pattern text.
        patterns.push_back(qn::getattr(qn::imports().std.re_compile()(regex, flags), k_search()));
        out[key] = py::list();
    }
    if (!out.contains(ambiguous_key)) {
        out[ambiguous_key] = py::list();
    }
    // Each distinct text is tested once: a column of conditions repeats a handful of values.
    py::dict seen;
    for (py::handle value : py::iter(seq)) {
        if (qn::fake::is_missing(value.ptr())) {
            continue;
        }
        // A value that matched nothing is stored as None, so null here means not yet decided.
        PyObject *known = PyDict_GetItemWithError(seen.ptr(), value.ptr());
        if (known == nullptr && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear(); // an unhashable value is tested every time
        }
        py::object target;
        if (known != nullptr) {
            target = py::reinterpret_borrow<py::object>(known);
        } else {
            // Matching needs text, but the original value is what gets appended: 1 is tested as
            // "1" and filed as 1.
            py::object text = PyUnicode_Check(value.ptr())
                                  ? py::reinterpret_borrow<py::object>(value)
                                  : py::object(py::str(value));
            std::vector<size_t> hits;
            for (size_t j = 0; j < patterns.size(); ++j) {
                if (!patterns[j](text).is_none()) {
                    hits.push_back(j);
                }
            }
            // With expressions male and female, "Female" is hit by both, since search looks
            // anywhere in the text, and goes to ambiguous_key; "M" hits neither and is dropped.
            target = hits.empty()       ? py::object(py::none())
                     : hits.size() == 1 ? keys[hits[0]]
                                        : py::reinterpret_borrow<py::object>(ambiguous_key);
            if (PyObject_Hash(value.ptr()) != -1) {
                seen[value] = target;
            } else {
                PyErr_Clear();
            }
        }
        if (!target.is_none()) {
            // py::list shares an object that is already a list, so the append changes the list
            // stored in out and not a copy.
            py::list(out[target]).append(value);
        }
    }
    return out;
}
} // namespace

PYBIND11_MODULE(person, m) {
    qn::def_function(
        m, "collections_from_mapping", {"seq", "mapping", "ambiguous_key"},
        [](py::handle seq, qn::Exact<py::dict> mapping, py::handle ambiguous_key) {
            return collections_from_mapping(seq, mapping, ambiguous_key);
        },
        qn::doc(
            "File the values of seq under the gender keys of mapping.\n\n"
            "mapping maps each key to a regular expression, in the order the result keeps. A\n"
            "value goes to the key whose expression finds it in its text (letter case aside),\n"
            "to ambiguous_key when several expressions find it, and nowhere when none does;\n"
            "missing values go nowhere. Every key of mapping and ambiguous_key has a list,\n"
            "possibly empty.\n\n"
            "Parameters\n----------\n"
            "seq : iterable\n    The raw values.\n"
            "mapping : dict\n    Gender key to regular expression.\n"
            "ambiguous_key : str\n    The key of values that several expressions detect.\n"));
}

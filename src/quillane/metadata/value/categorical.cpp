// quillane.metadata.value.categorical: String, FormattedString and GroupedString, the metas of
// text columns and of "|"-joined text columns.
#include <quillane/metadata.hpp>
#include <quillane/joined_text.hpp>

#include <pybind11/numpy.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Null until module initialisation has built String; the code that uses it runs from methods of
// classes created after that point. The pointer owns one reference that is not given back, so the
// class outlives any change to the module's attributes.
PyObject *g_string = nullptr; // String: default children and rebuilt children go through it

// For keys a meta dictionary must have: a missing one raises KeyError, while optional keys are
// read with qn::get_or_none.
py::object item(py::handle d, const char *key) {
    PyObject *v = PyObject_GetItem(d.ptr(), py::str(key).ptr());
    if (v == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

// A view that owns nothing: the bytes belong to a Python str, or to a bytes object held by the
// caller, and must outlive it. The length is carried along, so a text may contain NUL characters.
struct Utf8 {
    const char *data;
    Py_ssize_t size;
};

// Pure C++: the rows whose "|"-separated parts are all "<NA>", among the rows that have as many
// parts as the row with the most (a shorter row has empty cells, which never equal "<NA>").
std::int64_t count_all_na(const std::vector<Utf8> &texts) {
    static constexpr char marker[] = "<NA>";
    static constexpr Py_ssize_t marker_len = 4;
    // Starts below the smallest possible width, as even an empty text has one part. The first text
    // therefore sets the width.
    std::int64_t widest = 0;
    std::int64_t count = 0;
    for (const Utf8 &t : texts) {
        std::int64_t parts = 1;
        bool all_na = true;
        Py_ssize_t start = 0;
        // The loop runs one step past the last byte so that the end of the text closes the final
        // part. The end test comes first in the condition, so data[i] is not read at i == size. An
        // empty text yields one empty part, which is not the marker.
        for (Py_ssize_t i = 0; i <= t.size; ++i) {
            if (i == t.size || t.data[i] == '|') {
                // The length is compared first, so memcmp reads four bytes only where the part has
                // four.
                const bool is_marker = i - start == marker_len &&
                                       std::memcmp(t.data + start, marker, marker_len) == 0;
                all_na = all_na && is_marker;
                if (i < t.size) {
                    ++parts;
                }
                start = i + 1;
            }
        }
        // A wider row makes the count so far worthless, as it was made among narrower rows. For
        // "<NA>", "a|b", "<NA>|<NA>": the first gives width 1 and count 1, the second width 2 and
        // count 0, the third count 1, which is the result.
        if (parts > widest) {
            widest = parts;
            count = 0;
        }
        // Tested after the reset, so the row that sets a new width can itself be counted. In a
        // column without any "|", a plain "<NA>" counts.
        if (parts == widest && all_na) {
            ++count;
        }
    }
    return count;
}

// The present values of the column that stand for a missing value under the joined-value
// convention.
std::int64_t joined_missing_count(py::handle self, py::handle df) {
    // Looks the column up under the meta's own name, so df must still hold the joined column and
    // not the split ones.
    py::object column = qn::joined::impl::column_of(df, qn::getattr(self, k_name()));
    // Plain texts are their own text form, so they are read in place, skipping the missing
    // cells; other content is dropped of its missing values and put in text form first.
    std::optional<py::array> plain = qn::plain_texts(column);
    py::array texts =
        plain ? *plain : qn::joined::impl::texts_of(qn::getattr(column, k_dropna())());
    // These are borrowed pointers into the array's buffer; `texts` has to stay in scope for as
    // long as they or the views are used.
    auto *cells = static_cast<PyObject *const *>(texts.data());
    const py::ssize_t n = texts.shape(0);
    std::vector<Utf8> views;
    views.reserve(static_cast<size_t>(n));
    // One slot per cell, indexed like the cells and not like the views, which can be fewer because
    // missing cells are skipped.
    std::vector<py::object> kept(static_cast<size_t>(n)); // bytes of texts with lone surrogates
    for (py::ssize_t i = 0; i < n; ++i) {
        // Applies to the in-place case only, where missing cells are still in the array. In the
        // other case dropna has already removed them.
        if (plain && !PyUnicode_CheckExact(cells[i])) {
            continue;
        }
        const std::string_view data = qn::utf8_of(cells[i], kept[static_cast<size_t>(i)]);
        views.push_back(Utf8{data.data(), static_cast<Py_ssize_t>(data.size())});
    }
    std::int64_t count = 0;
    {
        // The count touches no Python object, so other threads may run meanwhile. The inner scope
        // ends before the return, so the lock is held again when `texts` and `kept` release their
        // references.
        py::gil_scoped_release nogil; // the views point into `texts` and `kept`, both alive
        count = count_all_na(views);
    }
    return count;
}

// The names of the meta's children, in the order of its keys().
std::vector<py::object> child_names(py::handle self) {
    std::vector<py::object> out;
    // keys() decides which part of a text belongs to which child, so splitting and joining must
    // both use this order.
    py::object keys = qn::getattr(self, k_keys())();
    for (py::handle k : keys) {
        out.push_back(py::reinterpret_borrow<py::object>(k));
    }
    return out;
}

// Children of a meta dictionary, each rebuilt through the registry of String.
py::object string_children_from_dict(py::handle d) {
    py::object children = qn::get_or_none(d, "children");
    // None, and not an empty list, tells GroupedString's constructor to create the default
    // children.
    if (children.is_none()) {
        return py::none();
    }
    // Always String's own registry, whatever class is being rebuilt, unlike String and
    // FormattedString, which call children_from_dict on cls.
    py::object rebuild = qn::getattr(py::handle(g_string), k_from_name_and_dict());
    py::list out;
    py::object values = qn::getattr(children, k_values())();
    for (py::handle child : values) {
        // "class_name" picks the class of the child, so a FormattedString child comes back as one.
        // A child without that key raises KeyError.
        out.append(rebuild(item(child, "class_name"), child));
    }
    return std::move(out);
}
} // namespace

PYBIND11_MODULE(categorical, m) {
    m.attr("np") = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    py::module_ pandas = py::module_::import("pandas");
    m.attr("pd") = pandas;
    py::object Nominal = py::module_::import("quillane.metadata.base").attr("Nominal");
    m.attr("Nominal") = Nominal;
    py::handle str_type(reinterpret_cast<PyObject *>(&PyUnicode_Type));

    // String --------------------------------------------------------------------------------
    py::object string_base = Nominal[py::make_tuple(str_type, py::str("String"))];
    // The finished class is kept in a local because FormattedString and GroupedString below take
    // it as their base.
    py::object String =
        qn::ClassBuilder(m, "String", py::make_tuple(string_base))
            .attr("__doc__", py::none())
            .attr("dtype", py::str("object"))
            .attr("pd_dtype", pandas.attr("StringDtype")())
            .def("__init__",
                 {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
                  "categories: Optional[Sequence[str]]"_p = py::none(),
                  "nan_freq: Optional[float]"_p = py::none(),
                  "num_rows: Optional[int]"_p = py::none()},
                 [](qn::Defining cls, py::handle self, py::object name, py::object children,
                    py::object categories, py::object nan_freq, py::object num_rows) {
                     qn::forward_column_meta_init(cls, self, name, children, categories, nan_freq, num_rows);
                 })
            .def(
                "extract", {"self", "df: pd.DataFrame"},
                [](qn::Defining cls, py::handle self, py::object df) {
                    // Read raw: a meta that was never extracted must not fail here.
                    const bool preset = !qn::getattr(self, k_nan_freq_attr()).is_none();
                    // The flag above has to be read before this call, since afterwards the
                    // attribute holds a share whether or not one was there before. cls must be the
                    // class that defines this method: with the type of self, a subclass that
                    // inherits extract would find this same method again and recurse without end.
                    qn::getattr(qn::super(cls, self), k_extract())(df);
                    const py::ssize_t n = qn::length(df);
                    // A share that was there beforehand, from the constructor or an earlier
                    // extract, gets nothing added, so joined missing values are not counted twice.
                    // The test for no rows also keeps the division below from dividing by zero.
                    if (preset || n == 0) {
                        return qn::self_ref(self);
                    }
                    const std::int64_t count = joined_missing_count(self, df);
                    // The divisor is the number of all rows, missing ones included, while `count`
                    // covers present values only, so the two shares do not overlap and can be
                    // added. With 10 rows, 2 of them missing and 3 holding "<NA>|<NA>", a stored
                    // 0.2 becomes 0.5.
                    py::float_ share(static_cast<double>(count) / static_cast<double>(n));
                    py::object stored = qn::getattr(self, k_nan_freq_attr());
                    // The addition goes through Python, so the stored share may be a numpy number
                    // as well as a float.
                    PyObject *sum = PyNumber_Add(stored.ptr(), share.ptr());
                    if (sum == nullptr) {
                        throw py::error_already_set();
                    }
                    qn::setattr(self, k_nan_freq_attr(), py::reinterpret_steal<py::object>(sum));
                    return qn::self_ref(self);
                },
                qn::doc("Describe the column: its categories and the share of missing values,\n"
                        "where a value whose \"|\"-separated parts are all \"<NA>\" counts as\n"
                        "missing."))
            .def_classmethod(
                "from_dict", {"cls", "d: dict"},
                [](py::handle cls, qn::Exact<py::dict> d) {
                    py::object name = item(d, "name");
                    py::object num_rows = qn::get_or_none(d, "num_rows");
                    py::object nan_freq = qn::get_or_none(d, "nan_freq");
                    py::object categories = qn::get_or_none(d, "categories");
                    // Looked up on cls, so a subclass can supply its own way of rebuilding
                    // children.
                    py::object children = qn::getattr(cls, k_children_from_dict())(d);
                    // A subclass that inherits this method must accept these five keywords and
                    // need no others. FormattedString and GroupedString have further state to
                    // restore and so define their own from_dict.
                    return cls("name"_a = name, "children"_a = children, "num_rows"_a = num_rows,
                               "nan_freq"_a = nan_freq, "categories"_a = categories);
                },
                qn::doc("Rebuild a meta of this class from its meta dictionary."))
            .finish();
    // Takes an extra reference for the global, as the local String gives up its own when
    // initialisation ends.
    g_string = String.inc_ref().ptr();

    // FormattedString -----------------------------------------------------------------------
    qn::ClassBuilder(m, "FormattedString", py::make_tuple(String))
        .doc("Describe values in a dataset containing formatted strings.")
        .def("__init__",
             {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
              "categories: Optional[Sequence[str]]"_p = py::none(),
              "nan_freq: Optional[float]"_p = py::none(), "num_rows: Optional[int]"_p = py::none(),
              "pattern: Optional[str]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object name, py::object children,
                py::object categories, py::object nan_freq, py::object num_rows,
                py::object pattern) {
                 // The shared arguments are checked first, then the pattern, and only then does
                 // the base constructor run, so a wrong pattern raises before self is filled in.
                 qn::check_column_meta_arguments(name, nan_freq, num_rows);
                 qn::require_exact(pattern, &PyUnicode_Type, "pattern", true);
                 qn::getattr(qn::super(cls, self), k_dunder_init())(
                     "name"_a = name, "children"_a = children, "categories"_a = categories,
                     "nan_freq"_a = nan_freq, "num_rows"_a = num_rows);
                 // The pattern is stored as given; it is not compiled or tested here, so a
                 // malformed one does not raise at this point.
                 qn::setattr(self, k_pattern(), pattern);
             })
        .def("to_dict", {"self", "-> dict"},
             [](qn::Defining cls, py::handle self) {
                 py::dict d = qn::getattr(qn::super(cls, self), k_to_dict())();
                 d["pattern"] = qn::getattr(self, k_pattern());
                 return d;
             })
        .def_classmethod(
            "from_dict", {"cls", "d: dict"},
            [](py::handle cls, qn::Exact<py::dict> d) {
                py::object name = item(d, "name");
                py::object num_rows = qn::get_or_none(d, "num_rows");
                py::object nan_freq = qn::get_or_none(d, "nan_freq");
                // to_dict writes the key even when the pattern is None, so a stored None is
                // accepted by the constructor and only an absent key raises.
                py::object pattern = item(d, "pattern");
                py::object categories = qn::get_or_none(d, "categories");
                py::object children = qn::getattr(cls, k_children_from_dict())(d);
                return cls("name"_a = name, "children"_a = children, "num_rows"_a = num_rows,
                           "nan_freq"_a = nan_freq, "categories"_a = categories,
                           "pattern"_a = pattern);
            },
            qn::doc("Rebuild a meta of this class from its meta dictionary; \"pattern\" is\n"
                    "required."))
        .finish();

    // GroupedString -------------------------------------------------------------------------
    qn::ClassBuilder(m, "GroupedString", py::make_tuple(String))
        .doc("Describe values in a dataset containing personal information.")
        .def("__init__",
             {"self", "name: str", "labels: Dict[str, Optional[str]]",
              "children: Optional[Sequence[String]]"_p = py::none(),
              "categories: Optional[Sequence[str]]"_p = py::none(),
              "nan_freq: Optional[float]"_p = py::none(),
              "num_rows: Optional[int]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object name, py::object labels,
                py::object children, py::object categories, py::object nan_freq,
                py::object num_rows) {
                 qn::require_exact(name, &PyUnicode_Type, "name");
                 qn::require_exact(labels, &PyDict_Type, "labels");
                 qn::require_exact(nan_freq, &PyFloat_Type, "nan_freq", true);
                 qn::require_exact(num_rows, &PyLong_Type, "num_rows", true);

                 // Copies the values into a list, which keeps the order of the labels and still
                 // includes the None entries.
                 py::list values = qn::getattr(labels, k_values())();
                 // The split puts the label columns in place of the grouped column in the same
                 // frame, so a label with the grouped column's name would clash with it.
                 if (qn::joined::impl::contains(values, name)) {
                     qn::raise(PyExc_ValueError,
                               "Value of 'name' can't be equal to any other label.");
                 }
                 // A field the data lacks (None) is no column, so it cannot duplicate one.
                 py::list present;
                 for (py::handle v : values) {
                     if (!v.is_none()) {
                         present.append(v);
                     }
                 }
                 // numpy's unique drops repeats, so a shorter result means two fields name the
                 // same column. {"a": "x", "b": "x", "c": None} has two present labels but one
                 // unique name and is rejected; with no present labels both lengths are 0 and the
                 // test passes.
                 if (qn::length(qn::imports().numpy.module().attr("unique")(present)) <
                     qn::length(present)) {
                     qn::raise(PyExc_ValueError, "There can't be any duplicated labels.");
                 }
                 // The dictionary itself is stored and not a copy, so a later change made by the
                 // caller shows in the meta.
                 qn::setattr(self, k_labels_attr(), labels);
                 if (children.is_none()) {
                     py::list defaults;
                     // Default children follow the order of the labels, leaving out the absent
                     // ones: {"a": "x", "b": None, "c": "y"} gives String metas for "x" and "y".
                     for (py::handle v : values) {
                         if (v.is_none()) {
                             continue;
                         }
                         if (!PyUnicode_CheckExact(v.ptr())) {
                             PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "unicode",
                                          Py_TYPE(v.ptr())->tp_name);
                             throw py::error_already_set();
                         }
                         // Each child starts with the row count and missing share of the whole
                         // column. If nan_freq is not None, the child counts as preset, and its
                         // extract will not add the share of "<NA>" texts.
                         defaults.append(py::handle(g_string)(v, "num_rows"_a = num_rows,
                                                              "nan_freq"_a = nan_freq));
                     }
                     children = std::move(defaults);
                 }
                 qn::getattr(qn::super(cls, self), k_dunder_init())(
                     "name"_a = name, "children"_a = children, "categories"_a = categories,
                     "nan_freq"_a = nan_freq, "num_rows"_a = num_rows);
             })
        .def_property(
            "labels", [](py::handle self) { return qn::getattr(self, k_labels_attr()); }, nullptr,
            "Label field to the column that holds it (None for a field the data lacks).")
        .def(
            "convert_df_for_children", {"self", "df: pd.DataFrame", "-> None"},
            [](py::handle self, py::object df) {
                // AsText leaves "<NA>" parts as ordinary text; the annotation classes override
                // this method to read them as missing. With three children, "a|b|c|d" becomes "a",
                // "b" and "c|d".
                qn::joined::split_column(df, qn::getattr(self, k_name()), child_names(self),
                                         qn::joined::Missing::AsText);
            },
            qn::doc("Replace the grouped column of df, in place, by the child columns: each\n"
                    "text is cut at its first k - 1 \"|\" for k children, so the last part keeps\n"
                    "the rest."))
        .def(
            "revert_df_from_children", {"self", "df: pd.DataFrame", "-> None"},
            [](py::handle self, py::object df) {
                // Uses the same name order as the split, so "a", "b" and "c|d" join back into
                // "a|b|c|d".
                qn::joined::join_columns(df, qn::getattr(self, k_name()), child_names(self),
                                         qn::joined::Missing::AsText);
            },
            qn::doc("Replace the child columns of df, in place, by the grouped column: their\n"
                    "text forms joined with \"|\", placed where the leftmost child column stood."))
        .def("to_dict", {"self", "-> dict"},
             [](qn::Defining cls, py::handle self) {
                 py::dict d = qn::getattr(qn::super(cls, self), k_to_dict())();
                 // Puts in the meta's own dictionary and not a copy, so changing the result's
                 // labels changes the meta. The annotation classes replace this entry with a new
                 // dictionary.
                 d["labels"] = qn::getattr(self, k_labels_attr());
                 return d;
             })
        .def_classmethod(
            "from_dict", {"cls", "d: dict"},
            [](py::handle cls, qn::Exact<py::dict> d) {
                py::object name = item(d, "name");
                py::object labels = item(d, "labels");
                py::object num_rows = qn::get_or_none(d, "num_rows");
                py::object nan_freq = qn::get_or_none(d, "nan_freq");
                py::object categories = qn::get_or_none(d, "categories");
                py::object children = string_children_from_dict(d);
                // If the dictionary had no children, the constructor receives None and creates
                // them from the labels. Its checks for clashing and repeated labels apply to
                // stored data too.
                return cls("name"_a = name, "children"_a = children, "categories"_a = categories,
                           "labels"_a = labels, "nan_freq"_a = nan_freq, "num_rows"_a = num_rows);
            },
            qn::doc("Rebuild a meta of this class from its meta dictionary; the children must be\n"
                    "String metas or of its subclasses."))
        .finish();
}

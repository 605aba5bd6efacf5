// quillane.metadata.value.company: Company, the meta of a company held in several label columns
// (full name, or name and suffix, and a country) joined with "|" into one column.
#include <quillane/joined_text.hpp>
#include <quillane/metadata.hpp>

#include <string>
#include <vector>

namespace {
QN_NAME(k_params_attr, "_params")
QN_NAME(k_locales, "locales")
QN_NAME(k_column_keys, "column_keys")
QN_NAME(k_country, "country")
QN_NAME(k_validate_params, "_validate_params")

PyObject *g_default_labels = nullptr; // the shared CompanyLabels()

// None stays None, and other input becomes a new list, so a later change to the caller's sequence
// does not reach the meta. The constructor uses this for locales coming in and to_dict for locales
// going out.
py::object list_copy_or_none(py::handle items) {
    return items.is_none() ? py::object(py::none()) : py::object(qn::new_list(items));
}

// Looks at keys and not at values: a label set is given when each of its fields is a key of
// params. {'name': 'n', 'suffix': 's'} passes through the second set, while {'name': 'n',
// 'country': 'c'} completes neither and raises ValueError. The constructor drops fields that are
// None beforehand, so a key there means a label that is set.
void validate_params(py::handle params) {
    qn::require_exact(params, &PyDict_Type, "params");
    const std::vector<std::vector<const char *>> sets = {{"full_name"}, {"name", "suffix"}};
    for (const auto &required : sets) {
        bool all = true;
        for (const char *field : required) {
            all = all && qn::contains(params, py::str(field));
        }
        // One complete set is enough, and further labels do no harm: full_name together with name
        // but no suffix is accepted.
        if (all) {
            return;
        }
    }
    qn::raise(PyExc_ValueError, "Missing some required labels. At least one of the following "
                                "label sets must be given: {'full_name'}, or {'name', 'suffix'}");
}

// Reads the label with dict.get, so a meta without a country gives None here instead of a
// KeyError; keys_of takes None as nothing to leave out.
py::object country_column(py::handle self) {
    py::object params = qn::getattr(self, k_params_attr());
    return qn::getattr(params, k_get())(py::str("country"));
}

// Collects the names from self.keys() in their order, as owned references that outlive the
// iterator. With children full and land and the country label land, the result is [full] when
// with_country is false and [full, land] when it is true.
std::vector<py::object> keys_of(py::handle self, bool with_country) {
    py::object country = country_column(self);
    std::vector<py::object> out;
    for (py::handle key : py::iter(qn::getattr(self, k_keys())())) {
        // The None test stands before the comparison, so without a country label no key is
        // compared and all are kept.
        if (!with_country && !country.is_none() && qn::compare(key, country, Py_EQ)) {
            continue;
        }
        out.push_back(py::reinterpret_borrow<py::object>(key));
    }
    return out;
}

// The column keys: the country column takes part in the joined text only with locales.
std::vector<py::object> column_keys(py::handle self) {
    // locales is read at each call and tested against None, so an empty list still counts as
    // given. Splitting and joining a frame must run with the same setting, or they would work on
    // different columns.
    return keys_of(self, !qn::getattr(self, k_locales()).is_none());
}

py::list as_list(const std::vector<py::object> &items) {
    py::list out;
    for (const py::object &o : items) {
        out.append(o);
    }
    return out;
}

// Turns the label record into _params, checks it, sets the attributes and then runs the base
// constructor. The params and locales are thus already on the instance when the base constructor
// starts.
void company_init(qn::Defining cls, py::handle self, py::handle name, py::handle children,
                  py::handle categories, py::handle nan_freq, py::handle num_rows,
                  py::handle labels, py::handle locales) {
    qn::check_column_meta_arguments(name, nan_freq, num_rows);
    py::dict fields = qn::imports().std.asdict()(labels);
    py::list label_columns;
    py::dict params;
    for (auto kv : fields) {
        // Unset fields go into neither container. A record with just name='n' and suffix='s' gives
        // label_columns ['n', 's'] and params {'name': 'n', 'suffix': 's'}, both in the record's
        // field order, which is also the order of the default children.
        if (!kv.second.is_none()) {
            label_columns.append(kv.second);
            params[kv.first] = kv.second;
        }
    }
    // Catches a record whose fields are all None. A record with some labels but no complete set
    // gets past this point and is refused by _validate_params below.
    if (label_columns.empty()) {
        qn::raise(PyExc_ValueError, "At least one of labels must be given");
    }
    // The split replaces the company column by the label columns in the same frame, so the two may
    // not share a name.
    if (qn::contains(label_columns, name)) {
        qn::raise(PyExc_ValueError, "Value of 'name' can't be equal to any other label.");
    }
    // Compares each pair once with Python equality: for three labels the pairs are (1,0), (2,0)
    // and (2,1). Two fields with the same column would make that column stand for two parts of the
    // joined text.
    for (size_t i = 0; i < label_columns.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (qn::compare(label_columns[i], label_columns[j], Py_EQ)) {
                qn::raise(PyExc_ValueError, "There can't be any duplicated labels.");
            }
        }
    }
    qn::setattr(self, k_params_attr(), params);
    // Looked up on the instance and not called as the C++ function, so a subclass that defines its
    // own _validate_params decides which labels it requires.
    qn::getattr(self, k_validate_params())(params);
    qn::setattr(self, k_locales(), list_copy_or_none(locales));
    py::object kids = py::reinterpret_borrow<py::object>(children);
    // Children given by the caller are passed on as they are. None gets one String per label
    // column, and each takes over the num_rows and nan_freq presets of the company itself.
    if (kids.is_none()) {
        py::list made;
        for (py::handle column : label_columns) {
            made.append(qn::imports().kit.String()(column, "num_rows"_a = num_rows,
                                                   "nan_freq"_a = nan_freq));
        }
        kids = made;
    }
    qn::getattr(qn::super(cls, self),
                k_dunder_init())("name"_a = name, "children"_a = kids, "categories"_a = categories,
                                 "nan_freq"_a = nan_freq, "num_rows"_a = num_rows);
}

// Undoes to_dict by way of the constructor, so a stored meta goes through the same label checks as
// a new one. Calling cls and not Company by name lets a subclass rebuild its own type.
py::object company_from_dict(py::handle cls, py::handle d) {
    py::object name = qn::get_item(d, py::str("name"));
    py::object stored = qn::get_item(d, py::str("labels"));
    // Dict subclasses pass too; other types get a TypeError worded like the one Python gives for a
    // bad ** argument.
    if (!PyDict_Check(stored.ptr())) {
        qn::raise(PyExc_TypeError,
                  "argument after ** must be a mapping, not " + qn::type_name(stored));
    }
    py::object labels = qn::imports().kit.CompanyLabels()(**py::dict(stored));
    py::object children = py::none();
    py::object stored_children = qn::get_or_none(d, "children");
    if (!stored_children.is_none()) {
        py::list rebuilt;
        py::object rebuild = qn::getattr(qn::imports().kit.String(), k_from_name_and_dict());
        // The keys of the stored children are not used: the order of the values becomes the order
        // of the children, and each child's class_name selects the class that rebuilds it.
        for (py::handle child : py::iter(qn::getattr(stored_children, k_values())())) {
            rebuilt.append(rebuild(qn::get_item(child, py::str("class_name")), child));
        }
        children = rebuilt;
    }
    return py::reinterpret_borrow<py::object>(cls)(
        "name"_a = name, "children"_a = children,
        "categories"_a = qn::get_or_none(d, "categories"), "labels"_a = labels,
        "num_rows"_a = qn::get_or_none(d, "num_rows"),
        "nan_freq"_a = qn::get_or_none(d, "nan_freq"),
        "locales"_a = qn::get_or_none(d, "locales"));
}

constexpr const char k_doc[] =
    "Describe a company held in several label columns, joined with \"|\" into one column.\n\n"
    "The label columns are the company's full name, or its name and suffix, and optionally its\n"
    "country. Without locales the country column keeps its own column and is not joined.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The company column.\n"
    "children : sequence of String, optional\n    The metas of the label columns; by default one\n"
    "    String per label column, in the label record's field order.\n"
    "categories, nan_freq, num_rows : optional\n    Presets, as for String.\n"
    "labels : CompanyLabels\n    The label column of each company field.\n"
    "locales : sequence of str, optional\n    The locales of the companies.\n";
} // namespace

PYBIND11_MODULE(company, m) {
    py::object String = py::reinterpret_borrow<py::object>(qn::imports().kit.String());
    py::object labels_class =
        py::reinterpret_borrow<py::object>(qn::imports().kit.CompanyLabels());
    m.attr("String") = String;
    m.attr("CompanyLabels") = labels_class;
    // Created once, with its reference handed to the global for the life of the process, because
    // the constructor's default argument below refers to it at every call without labels.
    g_default_labels = labels_class().release().ptr();

    qn::ClassBuilder(m, "Company", py::make_tuple(String))
        .doc(k_doc)
        .def("__init__",
             {"self", "name: str", "children: Optional[Sequence[String]]"_p = py::none(),
              "categories: Optional[Sequence[str]]"_p = py::none(),
              "nan_freq: Optional[float]"_p = py::none(), "num_rows: Optional[int]"_p = py::none(),
              "labels: CompanyLabels"_p = py::handle(g_default_labels),
              "locales: Optional[Sequence[str]]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::handle name, py::handle children,
                py::handle categories, py::handle nan_freq, py::handle num_rows, py::handle labels,
                py::handle locales) {
                 company_init(cls, self, name, children, categories, nan_freq, num_rows, labels,
                              locales);
             })
        .def_property(
            "params", [](py::handle self) { return qn::getattr(self, k_params_attr()); }, nullptr,
            "Label field to label column, for the fields that are set (the same dict).")
        .def_property(
            "labels",
            [](py::handle self) {
                // Fields that were left unset are absent from _params, so the new record fills
                // them with its own defaults.
                return qn::imports().kit.CompanyLabels()(
                    **py::dict(qn::getattr(self, k_params_attr())));
            },
            nullptr, "A new CompanyLabels of the params.")
        .def_property(
            "column_keys", [](py::handle self) { return as_list(column_keys(self)); }, nullptr,
            "The children that take part in the joined text: all with locales, else all but\n"
            "the country column.")
        .def_property(
            "column_keys_excluding_country",
            [](py::handle self) { return as_list(keys_of(self, false)); }, nullptr,
            "Every child but the country column.")
        .def(
            "extract", {"self", "df: pd.DataFrame", "-> Company"},
            [](qn::Defining cls, py::handle self, py::object df) {
                qn::getattr(qn::super(cls, self), k_extract())(df);
                return qn::self_ref(self);
            },
            qn::doc("Describe the company column and its label columns; returns the meta."))
        .def("to_dict", {"self", "-> Dict[str, object]"},
             [](qn::Defining cls, py::handle self) {
                 py::dict d = qn::getattr(qn::super(cls, self), k_to_dict())();
                 // py::dict around an object that is already a dict just takes another reference;
                 // copy() is what keeps edits of the returned dictionary away from _params.
                 d["labels"] = py::dict(qn::getattr(self, k_params_attr())).attr("copy")();
                 d["locales"] = list_copy_or_none(qn::getattr(self, k_locales()));
                 return d;
             })
        .def(
            "convert_df_for_children", {"self", "df: pd.DataFrame", "-> None"},
            [](py::handle self, py::object df) {
                // With two column keys, "a|b|c" is cut once and gives "a" and "b|c", so a bar
                // inside the last part survives the round trip. The order of column_keys decides
                // which part goes where.
                qn::joined::split_column(df, qn::getattr(self, k_name()), column_keys(self),
                                         qn::joined::Missing::TextParts);
            },
            qn::doc(
                "Split the company column of df, in place, into the column keys' columns at\n"
                "its place: each text is cut at its first k - 1 \"|\", a part reading \"<NA>\"\n"
                "or \"nan\" (or one a row lacks) is missing."))
        .def(
            "revert_df_from_children", {"self", "df: pd.DataFrame", "-> None"},
            [](py::handle self, py::object df) {
                // Uses the same column_keys and the same missing-value mode as the split, which is
                // what lets the parts return to their own columns later.
                qn::joined::join_columns(df, qn::getattr(self, k_name()), column_keys(self),
                                         qn::joined::Missing::TextParts);
            },
            qn::doc(
                "Join the column keys' columns of df, in place, into the company column where\n"
                "the leftmost of them stood: their text forms (\"<NA>\" for a missing value,\n"
                "\"nan\" for a floating NaN) joined with \"|\"."))
        .def_classmethod(
            "from_dict", {"cls", "d: dict", "-> Company"},
            [](py::handle cls, qn::Exact<py::dict> d) { return company_from_dict(cls, d); },
            qn::doc("Rebuild a company meta from its dictionary form."))
        .def_staticmethod(
            "_validate_params", {"params: Dict[str, str]",
                                 "-> None"}, [](py::handle params) { validate_params(params); },
            qn::doc("Refuse params without a required label set: {'full_name'} or {'name',\n"
                    "'suffix'}."))
        .finish();
}

// quillane.metadata.value.annotations: Person, Address and Bank, the annotation metas that join
// the label columns of one person, address or bank account into one "|"-joined column.
#include <quillane/metadata.hpp>
#include <quillane/joined_text.hpp>

#include <string>
#include <vector>

namespace {
// The constructor sets this attribute from a copy of its argument, to_dict writes it out, and
// from_dict hands the stored value back to the constructor.
QN_NAME(k_locales, "locales")

// A new list of the items (py::list(x) would hand back x itself when it is a list).
py::object list_copy_or_none(py::handle items) {
    // None is passed on as it is, so locales that were not given stay distinct from an empty list.
    if (items.is_none()) {
        return py::none();
    }
    // PySequence_List takes any iterable: a tuple becomes a list, and a plain string would become
    // a list of its characters. It returns a new reference, which is why the result is stolen
    // below and not borrowed.
    PyObject *l = PySequence_List(items.ptr());
    if (l == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(l);
}

// Subscript lookup for required keys: a key absent from a dictionary raises KeyError. Keys that
// may be absent are read with qn::get_or_none instead.
py::object item(py::handle d, const char *key) {
    PyObject *v = PyObject_GetItem(d.ptr(), py::str(key).ptr());
    if (v == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(v);
}

// The names come in the order of the meta's keys(). Splitting and joining both take their column
// order from here, so that a part cut out for one label is written back at the same position.
std::vector<py::object> child_names(py::handle self) {
    std::vector<py::object> out;
    py::object keys = qn::getattr(self, k_keys())();
    for (py::handle k : keys) {
        out.push_back(py::reinterpret_borrow<py::object>(k));
    }
    return out;
}

// Label field -> column for the fields the data has, in the record's field order.
py::dict params_of(py::handle record) {
    // asdict builds a new dictionary, so the filtering leaves the record untouched. A record with
    // gender "sex" and title None gives {"gender": "sex"}, with no "title" key at all.
    py::dict all = qn::imports().std.asdict()(record);
    py::dict out;
    for (auto kv : all) {
        if (!kv.second.is_none()) {
            out[kv.first] = kv.second;
        }
    }
    return out;
}

// Rebuilds each stored child through String's from_name_and_dict under the child's own
// "class_name", so a child need not be a plain String. The keys of the stored children are not
// used, just their values in order. Returning None lets GroupedString's constructor create default
// children from the labels.
py::object children_from_dict(py::handle d) {
    py::object children = qn::get_or_none(d, "children");
    if (children.is_none()) {
        return py::none();
    }
    py::object rebuild = qn::getattr(qn::imports().kit.String(), k_from_name_and_dict());
    py::list out;
    py::object values = qn::getattr(children, k_values())();
    for (py::handle child : values) {
        out.append(rebuild(item(child, "class_name"), child));
    }
    return std::move(out);
}

// Real values are kept only where a model draws them or rules bind them (the `kept` label
// fields); every other category list, the joined values' own included, is emptied once it has
// been read, so no dictionary form or export file carries names, contacts or account numbers.
void forget_generated_values(py::handle self, const std::vector<const char *> &kept) {
    // The labels map field to column, while the children are keyed by column, so the kept fields
    // are translated first. With labels {"gender": "sex"} and gender, title and country kept, the
    // set becomes {"sex"}; the two absent fields add nothing.
    py::set kept_columns;
    py::dict params = qn::getattr(self, k_labels_attr());
    for (const char *field : kept) {
        PyObject *column = PyDict_GetItemString(params.ptr(), field);
        if (column != nullptr) {
            kept_columns.add(column);
        }
    }
    auto forget = [](py::handle meta) {
        // The instance dictionary is read directly, so a class attribute or property of the same
        // name is not mistaken for the meta's own categories. The call returns a new reference,
        // released through d.
        PyObject *dict = PyObject_GenericGetDict(meta.ptr(), nullptr);
        if (dict == nullptr) {
            throw py::error_already_set();
        }
        py::object d = py::reinterpret_steal<py::object>(dict);
        PyObject *categories = PyDict_GetItemWithError(d.ptr(), k_categories_attr().s);
        if (categories == nullptr) {
            // A null result means either an absent key or a failed lookup; the error indicator
            // tells the two apart.
            if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
            return; // not a meta with categories
        }
        // None is left alone, so a meta whose categories were not set does not start to look like
        // one whose list was emptied.
        if (categories != Py_None) {
            qn::setattr(meta, k_categories_attr(), py::list());
        }
    };
    // The joined column's own list is emptied whatever `kept` says, since its texts contain the
    // parts of the labels that are not kept.
    forget(self);
    py::dict children = qn::getattr(self, k_children_attr());
    for (auto kv : children) {
        if (!kept_columns.contains(kv.first)) {
            forget(kv.second);
        }
    }
}

// One annotation class over GroupedString. `record` is the label record class (borrowed: the
// configuration module keeps it alive for the life of the process).
void define_annotation(py::module_ &m, const char *name, const char *doc, py::handle grouped,
                       PyObject *record, std::vector<const char *> kept) {
    // The closures below hold `record` as a raw pointer and `kept` by copy. The entries of `kept`
    // are string literals at the call sites, so the pointers stay valid after module
    // initialisation has ended.
    qn::ClassBuilder(m, name, py::make_tuple(grouped))
        .doc(doc)
        .def("__init__",
             {"self", "name", "labels", "children"_p = py::none(), "categories"_p = py::none(),
              "nan_freq"_p = py::none(), "num_rows"_p = py::none(), "locales"_p = py::none()},
             [record, kept](qn::Defining cls, py::handle self, py::object name, py::object labels,
                      py::object children, py::object categories, py::object nan_freq,
                      py::object num_rows, py::object locales) {
                 // These checks run before the base constructor, so a wrong argument raises before
                 // labels or locales are set on self. The trailing true admits None, the default
                 // of nan_freq and num_rows.
                 qn::require_exact(name, &PyUnicode_Type, "name");
                 if (!qn::check_instance(labels.ptr(), record, "labels", false)) {
                     throw py::error_already_set();
                 }
                 qn::require_exact(nan_freq, &PyFloat_Type, "nan_freq", true);
                 qn::require_exact(num_rows, &PyLong_Type, "num_rows", true);
                 py::dict params = params_of(labels);
                 // A record whose fields are all None gives an empty dictionary, which would leave
                 // a joined column with no label columns to split into.
                 if (params.empty()) {
                     qn::raise(PyExc_ValueError, "At least one of labels must be given");
                 }
                 // GroupedString requires a dict, so it gets the filtered dictionary and not the
                 // record. It stores that dictionary, rejects a label equal to `name` or used
                 // twice, and creates one String per label when children is None.
                 qn::getattr(qn::super(cls, self), k_dunder_init())(
                     "name"_a = name, "labels"_a = params, "children"_a = children,
                     "categories"_a = categories, "nan_freq"_a = nan_freq,
                     "num_rows"_a = num_rows);
                 qn::setattr(self, k_locales(), list_copy_or_none(locales));
                 // Has to follow the base constructor, which sets the labels read here. It also
                 // empties categories that the caller or from_dict passed in.
                 forget_generated_values(self, kept);
             })
        .def(
            "extract", {"self", "df"},
            [kept](qn::Defining cls, py::handle self, py::object df) {
                // The base must read the real values before they are dropped. String's extract
                // counts joined missing values from df and not from the categories, so emptying
                // the lists does not change that share.
                qn::getattr(qn::super(cls, self), k_extract())(df);
                forget_generated_values(self, kept);
                return qn::self_ref(self);
            },
            qn::doc("Describe the annotation column and its label columns. Only the labels whose\n"
                    "real values the model reuses keep their categories; the others, and the\n"
                    "joined values, report an empty category list."))
        .def(
            "update_meta", {"self", "df"},
            [kept](qn::Defining cls, py::handle self, py::object df) {
                // The base may put values of this batch into lists that were emptied earlier, so
                // the emptying is repeated after each batch.
                qn::getattr(qn::super(cls, self), k_update_meta())(df);
                forget_generated_values(self, kept);
                return qn::self_ref(self);
            },
            qn::doc("Fold a further batch of rows in, keeping categories as extract does."))
        .def_property(
            "labels",
            [record](py::handle self) {
                py::object params = qn::getattr(self, k_labels_attr());
                // The stored dictionary is unpacked as keyword arguments, so its keys must be
                // field names of the record. Each read builds a new record; changing it does not
                // change the meta.
                PyObject *r = PyObject_Call(record, py::tuple().ptr(), params.ptr());
                if (r == nullptr) {
                    throw py::error_already_set();
                }
                return py::reinterpret_steal<py::object>(r);
            },
            nullptr, "The label record: the column of each field, None for a field the data\n"
                     "lacks.")
        .def_property(
            "params", [](py::handle self) { return qn::getattr(self, k_labels_attr()); }, nullptr,
            "Label field to column, for the fields the data has; the same dictionary on every\n"
            "call.")
        .def(
            "convert_df_for_children", {"self", "df"},
            [](py::handle self, py::object df) {
                // This replaces GroupedString's version, which passes AsText and so does not give
                // a "<NA>" part a meaning of its own.
                qn::joined::split_column(df, qn::getattr(self, k_name()), child_names(self),
                                         qn::joined::Missing::AsMarker);
            },
            qn::doc("Split the annotation column of df, in place, into the label columns. A\n"
                    "missing value is missing in every label column, and so is a \"<NA>\" part."))
        .def(
            "revert_df_from_children", {"self", "df"},
            [](py::handle self, py::object df) {
                // Must use the same Missing mode and name order as the split above, or a table
                // split and joined again would come back changed.
                qn::joined::join_columns(df, qn::getattr(self, k_name()), child_names(self),
                                         qn::joined::Missing::AsMarker);
            },
            qn::doc("Join the label columns of df, in place, into the annotation column, a\n"
                    "missing label written \"<NA>\"; a row whose labels are all missing is\n"
                    "missing."))
        .def("to_dict", {"self"},
             [](qn::Defining cls, py::handle self) {
                 py::dict d = qn::getattr(qn::super(cls, self), k_to_dict())();
                 // GroupedString's to_dict has put the filtered dictionary here. Going through the
                 // record replaces it with one that lists the absent fields too, each as None.
                 d["labels"] = qn::imports().std.asdict()(qn::getattr(self, k_labels()));
                 d["locales"] = list_copy_or_none(qn::getattr(self, k_locales()));
                 return d;
             })
        .def_classmethod(
            "from_dict", {"cls", "d"},
            [record](py::handle cls, qn::Exact<py::dict> d) {
                py::object name = item(d, "name");
                py::object stored = item(d, "labels");
                qn::require_exact(stored, &PyDict_Type, "labels");
                // Accepts the form that to_dict writes, None fields included, because the
                // constructor filters them out again. A key that is not a field of the record
                // raises here.
                PyObject *r = PyObject_Call(record, py::tuple().ptr(), stored.ptr());
                if (r == nullptr) {
                    throw py::error_already_set();
                }
                py::object labels = py::reinterpret_steal<py::object>(r);
                py::object num_rows = qn::get_or_none(d, "num_rows");
                py::object nan_freq = qn::get_or_none(d, "nan_freq");
                py::object categories = qn::get_or_none(d, "categories");
                py::object locales = qn::get_or_none(d, "locales");
                py::object children = children_from_dict(d);
                // Calling cls runs the full constructor, so the label checks apply to stored data
                // as well, and categories found in the dictionary are emptied unless their field
                // is kept.
                return cls("name"_a = name, "labels"_a = labels, "children"_a = children,
                           "categories"_a = categories, "nan_freq"_a = nan_freq,
                           "num_rows"_a = num_rows, "locales"_a = locales);
            },
            qn::doc("Rebuild a meta of this class from its meta dictionary."))
        .finish();
}
} // namespace

PYBIND11_MODULE(annotations, m) {
    m.attr("pd") = py::module_::import("pandas");
    py::module_ categorical = py::module_::import("quillane.metadata.value.categorical");
    py::module_ config = py::module_::import("quillane.config");
    py::object GroupedString = categorical.attr("GroupedString");
    m.attr("GroupedString") = GroupedString;
    m.attr("String") = qn::imports().kit.String();
    qn::imports().std.asdict();
    // The order here must match the indexes used in the define_annotation calls below, where each
    // class is tied to its record.
    py::object records[3] = {config.attr("PersonLabels"), config.attr("AddressLabels"),
                             config.attr("BankLabels")};
    m.attr("PersonLabels") = records[0];
    m.attr("AddressLabels") = records[1];
    m.attr("BankLabels") = records[2];

    define_annotation(m, "Person",
                      "Describe a person held in several label columns (names, title, gender,\n"
                      "country, contact details), joined with \"|\" into one column.",
                      GroupedString, records[0].ptr(), {"gender", "title", "country"});
    define_annotation(m, "Address",
                      "Describe an address held in several label columns (postcode, city,\n"
                      "street, house number, flat, state, full address, country), joined with\n"
                      "\"|\" into one column.",
                      GroupedString, records[1].ptr(), {"country", "postcode"});
    // With nothing kept, the set of kept columns stays empty and the categories of each child
    // column are emptied.
    define_annotation(m, "Bank",
                      "Describe a bank account held in several label columns (bank code, sort\n"
                      "code, account number), joined with \"|\" into one column.",
                      GroupedString, records[2].ptr(), {});
}

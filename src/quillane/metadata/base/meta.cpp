// quillane.metadata.base.meta: Meta, the node of every description tree, its dictionary form
// and the class registry.
#include <quillane/metadata.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace {
// Describes a data frame as a tree of named nodes and turns that tree into dictionaries and back.
// A node holds its children in a dict keyed by name and offers them through the mapping protocol.
// Extraction and updating enter the node's unfold block, pass the reshaped frame to the children,
// then set or raise the row count. to_dict recurses and records the name of the node's class; on
// the way back that name selects a class in the registry, whose from_dict rebuilds the node and,
// through it, its children. Two class pointers filled at module initialisation serve the methods
// at call time.
QN_NAME(k_class_name, "class_name")
QN_NAME(k_df, "_df")
QN_NAME(k_forward, "_forward")

PyObject *g_meta_class = nullptr;         // Meta, rebuilt children always resolve through it
PyObject *g_reshape_class = nullptr;      // _Reshape

// Hands out a borrowed handle. It is null until module initialisation has stored the class on its
// last line, so it may be used inside methods but not while the class is still being built.
py::handle meta_class() { return g_meta_class; }

// Py_TYPE gives a borrowed pointer, hence the borrow here: stealing it would drop a reference that
// the class still needs.
py::object type_of(py::handle o) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())));
}

py::object name_of_class(py::handle cls) { return qn::getattr(cls, k_dunder_name()); }

py::object children_list(py::handle self) {
    // Through the mapping protocol, so a subclass's iteration or lookup decides.
    py::list out;
    // Iterating the node yields child names, not children, so each name needs a second lookup
    // below. The list keeps the order in which the names come.
    py::iterator it = py::iter(self);
    for (py::handle key : it) {
        // PyObject_GetItem returns a new reference, which the list entry below takes over by
        // stealing. A failed lookup ends the whole listing with its Python error instead of
        // skipping the child.
        PyObject *child = PyObject_GetItem(self.ptr(), key.ptr());
        if (child == nullptr) {
            throw py::error_already_set();
        }
        out.append(py::reinterpret_steal<py::object>(child));
    }
    return std::move(out);
}

// Walks the children over df inside the node's own unfold block; `op` names the child operation.
void walk_children(py::handle self, py::handle df, const qn::Name &op) {
    // unfold is looked up on the node itself, so an override in a subclass decides what block the
    // children are walked in.
    py::object block = qn::getattr(self, k_unfold())(df);
    qn::with_context(block, [&](py::handle frame) {
        // The children are read after the block has been entered, and they get the frame that the
        // block yields. If a child's operation raises, the remaining children are not visited and
        // the error goes through the block.
        py::object children = qn::getattr(self, k_children());
        for (py::handle child : children) {
            qn::getattr(child, op)(frame);
        }
    });
}

// "([a-zA-Z])([A-Z])" -> "\1_\2", leftmost and non-overlapping, then lower-cased.
py::object snake_alias(const std::string &name) {
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto upper = [](unsigned char c) { return c >= 'A' && c <= 'Z'; };
    std::string out;
    out.reserve(name.size() + 4);
    size_t i = 0;
    while (i < name.size()) {
        const auto c = static_cast<unsigned char>(name[i]);
        // A match consumes both letters, so the second one cannot start another match.
        // "DataFrameMeta" splits at "aF" and "eM" and gives "data_frame_meta", while "ABCd"
        // matches "AB", goes on from "C" and gives "a_bcd".
        if (i + 1 < name.size() && letter(c) && upper(static_cast<unsigned char>(name[i + 1]))) {
            out += name[i];
            out += '_';
            out += name[i + 1];
            i += 2;
        } else {
            out += name[i];
            ++i;
        }
    }
    return py::str(out).attr(k_lower())();
}

} // namespace

PYBIND11_MODULE(meta, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ collections_abc = py::module_::import("collections.abc");
    m.attr("re") = py::module_::import("re");
    m.attr("contextmanager") = py::module_::import("contextlib").attr("contextmanager");
    m.attr("pd") = py::module_::import("pandas");
    qn::imports().kit.get_all_subclasses();
    m.attr("get_all_subclasses") = qn::imports().kit.get_all_subclasses();

    py::object type_var = typing.attr("TypeVar");
    // The bound is given as a string because the class Meta does not exist yet at this point.
    py::object MetaType = type_var("MetaType", "covariant"_a = true, "bound"_a = "Meta");
    py::object MetaTypeArg = type_var("MetaTypeArg", "bound"_a = "Meta");
    m.attr("MetaType") = MetaType;
    m.attr("MetaTypeArg") = MetaTypeArg;

    // Reshaping block of unfold and fold: the closing step runs only when the block ends
    // normally, so a failed walk leaves the frame in its converted shape.
    py::object reshape =
        qn::ClassBuilder(m, "_Reshape")
            .doc("Context manager of Meta.unfold and Meta.fold.")
            .def("__init__", {"self", "meta", "df", "forward"},
                 [](py::handle self, py::object meta, py::object df, py::object forward) {
                     qn::setattr(self, k_meta_attr(), meta);
                     qn::setattr(self, k_df(), df);
                     qn::setattr(self, k_forward(), forward);
                 })
            .def("__enter__", {"self"},
                 [](py::handle self) {
                     py::object meta = qn::getattr(self, k_meta_attr());
                     py::object df = qn::getattr(self, k_df());
                     const bool forward = qn::truthy(qn::getattr(self, k_forward()));
                     // What the hook returns is discarded and the same df object is handed to the
                     // block, so a hook has to change the frame in place. With forward true this
                     // step converts; with forward false it reverts.
                     qn::getattr(meta, forward ? k_convert() : k_revert())(df);
                     return df;
                 })
            .def("__exit__", {"self", "exc_type", "exc", "tb"},
                 [](py::handle self, py::handle exc_type, py::handle, py::handle) {
                     // The closing step is the opposite of the one in __enter__: a block that
                     // converted now reverts, and one that reverted now converts. It works on the
                     // stored df, so rebinding the name inside the block has no effect on it.
                     if (exc_type.is_none()) {
                         py::object meta = qn::getattr(self, k_meta_attr());
                         const bool forward = qn::truthy(qn::getattr(self, k_forward()));
                         qn::getattr(meta, forward ? k_revert()
                                                   : k_convert())(qn::getattr(self, k_df()));
                     }
                     // A false result tells Python not to swallow the exception, so a failure in
                     // the block reaches the caller.
                     return false;
                 })
            .finish();
    // The extra reference keeps the class alive for unfold and fold, which call it through the
    // bare pointer.
    g_reshape_class = reshape.inc_ref().ptr();

    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object bases = py::make_tuple(collections_abc.attr("Mapping")[py::make_tuple(str_type, MetaType)],
                                      typing.attr("Generic")[MetaType]);
    py::object meta =
        qn::ClassBuilder(m, "Meta", bases)
            .doc(
                "Base class for meta information that describes a data set.\n\n"
                "A Meta is generic in the type of its children. The children are fixed when the\n"
                "Meta is built and are read through the mapping interface: a Meta named customer\n"
                "that holds the children name and age maps \"name\" and \"age\" to those "
                "nodes.\n\n"
                "Parameters\n----------\n"
                "name : str\n    Descriptive name of the node.\n"
                "children : sequence of Meta, optional\n    The child nodes, keyed by their "
                "names.\n"
                "num_rows : int, optional\n    Number of rows described.\n")
            .attr("class_name", py::str("Meta"))
            .def("__init__",
                 {"self", "name: str", "children: Optional[Sequence[MetaType]]"_p = py::none(),
                  "num_rows: Optional[int]"_p = py::none()},
                 [](py::handle self, qn::Exact<py::str> name, py::object children,
                    std::optional<qn::Exact<py::int_>> num_rows) {
                     qn::setattr(self, k_name(), name);
                     qn::setattr(self, k_num_rows(), num_rows ? py::object(*num_rows) : py::none());
                     py::dict by_name;
                     if (!children.is_none()) {
                         for (py::handle child : children) {
                             // The key is the child's name at this moment; renaming a child later
                             // does not move it. When two children share a name, the later one
                             // replaces the earlier one but keeps its place in the order.
                             by_name[qn::getattr(child, k_name())] = child;
                         }
                     }
                     qn::setattr(self, k_children_attr(), by_name);
                 })
            .def_property(
                "children", [](py::handle self) { return children_list(self); }, nullptr,
                "Return the children of this Meta.")
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) {
                     return py::str("{}(name={})")
                         .format(name_of_class(type_of(self)), qn::getattr(self, k_name()));
                 })
            .def(
                "extract", {"self", "df: pd.DataFrame"},
                [](py::handle self, py::object df) {
                    // The walk comes before the count, so when a child fails num_rows keeps its
                    // former value. The length is taken after the unfold block has closed, when
                    // the frame is back in this node's own shape.
                    walk_children(self, df, k_extract());
                    qn::setattr(self, k_num_rows(), py::int_(qn::length(df)));
                    return py::reinterpret_borrow<py::object>(self);
                },
                qn::doc("Extract the children of this Meta."))
            .def(
                "update_meta", {"self", "df: pd.DataFrame"},
                [](py::handle self, py::object df) {
                    walk_children(self, df, k_update_meta());
                    // A node without a count takes the batch length; otherwise the lengths add up.
                    // After an extract of 100 rows, an update with 20 rows gives 120, whereas a
                    // second extract with 20 rows would give 20.
                    py::object rows = qn::getattr(self, k_num_rows());
                    py::int_ batch(qn::length(df));
                    if (rows.is_none()) {
                        qn::setattr(self, k_num_rows(), batch);
                    } else {
                        PyObject *sum = PyNumber_Add(rows.ptr(), batch.ptr());
                        if (sum == nullptr) {
                            throw py::error_already_set();
                        }
                        qn::setattr(self, k_num_rows(), py::reinterpret_steal<py::object>(sum));
                    }
                    return py::reinterpret_borrow<py::object>(self);
                },
                qn::doc("update the children of this Meta."))
            .def(
                "convert_df_for_children", {"self", "df", "-> None"},
                 [](py::handle, py::handle) {},
                qn::doc("Expands the dataframe to contain the columns of the metas children."))
            .def(
                "revert_df_from_children", {"self", "df", "-> None"},
                 [](py::handle, py::handle) {},
                qn::doc(
                    "Collapses the dataframe to no longer contain the meta's children columns."))
            .def(
                "unfold", {"self", "df"},
                [](py::handle self, py::object df) {
                    // This only builds the block. The frame is not touched until the block is
                    // entered.
                    return py::handle(g_reshape_class)(self, df, true);
                },
                qn::doc(
                    "Reshape df for the children while the block runs; revert it when the block "
                    "ends normally."))
            .def(
                "fold", {"self", "df"},
                [](py::handle self, py::object df) {
                    return py::handle(g_reshape_class)(self, df, false);
                },
                qn::doc(
                    "Revert df from the children's shape while the block runs; convert it again "
                    "when the block ends normally."))
            .def(
                "diagnostics", {"self", "-> dict"},
                [](py::handle self) {
                    // The dictionary is edited directly below, so an override of to_dict has to
                    // return a fresh one and not a dictionary it keeps. The nested dictionaries of
                    // the children are left as they are.
                    py::dict d = qn::getattr(self, k_to_dict())();
                    py::str class_key("class_name");
                    // The value is held in an owned object before its key is deleted, since the
                    // deletion drops the dictionary's own reference. A missing key raises here, so
                    // the deletion finds it present.
                    py::object meta_type = d[class_key];
                    PyDict_DelItem(d.ptr(), class_key.ptr());
                    d["meta_type"] = meta_type;
                    // The keys are tested first because to_dict of this class writes just "name"
                    // out of these three; the other two can come from a subclass.
                    for (const char *key : {"name", "categories", "unit_meta"}) {
                        if (d.contains(key)) {
                            PyDict_DelItemString(d.ptr(), key);
                        }
                    }
                    return d;
                },
                qn::doc(
                    "A short summary of this Meta: its dictionary without the name, categories "
                    "and unit meta, with the class name under \"meta_type\"."))
            .def("__getitem__", {"self", "k: str"},
                 [](py::handle self, qn::Exact<py::str> k) {
                     py::object children = qn::getattr(self, k_children_attr());
                     // An unknown name raises KeyError, which the inherited Mapping methods get
                     // and "in" rely on to recognise an absent child. Another exception type would
                     // escape from them.
                     PyObject *child = PyObject_GetItem(children.ptr(), k.ptr());
                     if (child == nullptr) {
                         throw py::error_already_set();
                     }
                     return py::reinterpret_steal<py::object>(child);
                 })
            .def("__iter__", {"self"},
                 [](py::handle self) { return py::iter(qn::getattr(self, k_children_attr())); })
            .def("__len__", {"self", "-> int"},
                 [](py::handle self) { return qn::length(qn::getattr(self, k_children_attr())); })
            .def(
                "to_dict", {"self", "-> Dict[str, object]"},
                [](py::handle self) {
                    py::dict d;
                    d["name"] = qn::getattr(self, k_name());
                    // This is the Python name of the node's actual class, which is also a key of
                    // the registry, so from_name_and_dict can find the class again.
                    d["class_name"] = name_of_class(type_of(self));
                    d["num_rows"] = qn::getattr(self, k_num_rows());
                    py::list children = qn::getattr(self, k_children());
                    // No children are written as None, not as an empty dictionary.
                    // children_from_dict reads None back as None, and the constructor turns that
                    // into an empty set of children.
                    if (children.empty()) {
                        d["children"] = py::none();
                    } else {
                        py::dict by_name;
                        for (py::handle child : children) {
                            by_name[qn::getattr(child, k_name())] = qn::getattr(child, k_to_dict())();
                        }
                        d["children"] = by_name;
                    }
                    return d;
                },
                qn::doc("The meta dictionary of this node."))
            .def_classmethod(
                "from_dict", {"cls", "d: dict", "-> MetaTypeArg"},
                [](py::handle cls, qn::Exact<py::dict> d) {
                    // A dictionary without "name" raises KeyError, while a missing "num_rows" is
                    // read as None. The class name in the dictionary is not looked at here, since
                    // cls has been chosen already.
                    py::object name = d["name"];
                    py::object num_rows = d.attr("get")("num_rows");
                    py::object children = qn::getattr(cls, k_children_from_dict())(d);
                    // The call passes exactly these three keywords, so a subclass whose
                    // constructor takes other arguments needs its own from_dict.
                    return cls("name"_a = name, "num_rows"_a = num_rows, "children"_a = children);
                },
                qn::doc("Rebuild a node of this class from its meta dictionary."))
            .def_classmethod(
                "children_from_dict", {"cls", "d: dict", "-> Optional[list]"},
                [](py::handle, qn::Exact<py::dict> d) -> py::object {
                    // The result is a borrowed reference, kept alive by d. Null means either an
                    // absent key or a failed lookup, and only PyErr_Occurred tells the two apart.
                    PyObject *raw = PyDict_GetItemWithError(d.ptr(), py::str("children").ptr());
                    if (raw == nullptr) {
                        if (PyErr_Occurred()) {
                            throw py::error_already_set();
                        }
                        return py::none();
                    }
                    if (raw == Py_None) {
                        return py::none();
                    }
                    // Children are resolved from Meta and not from cls, because the registry of a
                    // subclass holds just that class and its descendants, while a child may belong
                    // to another branch of the tree.
                    py::object rebuild = qn::getattr(meta_class(), k_from_name_and_dict());
                    py::list out;
                    py::object values = py::handle(raw).attr(k_values())();
                    // Only the values are used: a child takes its name from its own dictionary,
                    // not from the key it stands under. An empty dictionary gives an empty list.
                    for (py::handle child : values) {
                        py::object class_name = child[py::str("class_name")];
                        out.append(rebuild(class_name, child));
                    }
                    return std::move(out);
                },
                qn::doc("Rebuild the children of a meta dictionary through the registry of Meta."))
            .def_classmethod(
                "from_name_and_dict", {"cls", "class_name: str", "d: dict"},
                [](py::handle cls, qn::Exact<py::str> class_name, qn::Exact<py::dict> d) {
                    // The registry is built anew on each call, so classes defined since the last
                    // call are found, at the cost of one walk over the subclasses for each node
                    // rebuilt.
                    py::dict registry = qn::getattr(cls, k_get_registry())();
                    if (!registry.contains(class_name)) {
                        throw py::value_error("Given meta " + qn::text(class_name) +
                                              " not found in Meta subclasses.");
                    }
                    return py::handle(registry[class_name]).attr(k_from_dict())(d);
                },
                qn::doc("Rebuild a node of the class registered under class_name."))
            .def_classmethod(
                "get_registry", {"cls", "-> dict"},
                [](py::handle cls) {
                    py::set classes = qn::imports().kit.get_all_subclasses()(cls);
                    // The subclasses alone would leave out cls, and a node of that very class
                    // could not be rebuilt by name.
                    classes.add(cls);
                    // Sorted by dotted path, so the class kept for a shared name is always the same.
                    std::vector<std::pair<std::string, py::object>> ordered;
                    for (py::handle c : classes) {
                        std::string key = qn::text(qn::getattr(c, k_dunder_module())) + "." +
                                          qn::text(qn::getattr(c, k_dunder_qualname()));
                        ordered.emplace_back(std::move(key), py::reinterpret_borrow<py::object>(c));
                    }
                    std::stable_sort(ordered.begin(), ordered.end(),
                                     [](const auto &a, const auto &b) { return a.first < b.first; });
                    py::dict registry;
                    for (const auto &entry : ordered) {
                        // Later entries overwrite earlier ones, so of two classes with one name
                        // the greater dotted path stays: "pkg.b.Node" wins over "pkg.a.Node".
                        registry[name_of_class(entry.second)] = entry.second;
                    }
                    // The aliases are collected apart because a dictionary must not grow while it
                    // is being iterated.
                    py::dict aliases;
                    for (auto kv : registry) {
                        aliases[snake_alias(qn::text(kv.first))] = kv.second;
                    }
                    for (auto kv : aliases) {
                        // Merging last lets an alias replace a class name spelt the same way. A
                        // one-word class such as "Meta" thus ends up under both "Meta" and "meta".
                        registry[kv.first] = kv.second;
                    }
                    return registry;
                },
                qn::doc("Every class of this tree by class name and snake-case alias."))
            .def("__eq__", {"self", "other", "-> bool"},
                 [](py::handle self, py::handle other) {
                     // The check gives 1, 0 or -1 for an error, so the negative case must be
                     // handled before the result is read as yes or no. An object that is no Meta
                     // is simply unequal.
                     const int is_meta = PyObject_IsInstance(other.ptr(), meta_class().ptr());
                     if (is_meta < 0) {
                         throw py::error_already_set();
                     }
                     if (is_meta == 0) {
                         return false;
                     }
                     py::dict mine = qn::comparable_attributes(self);
                     py::dict theirs = qn::comparable_attributes(other);
                     // Comparing the dictionaries compares their values in turn, so nodes nested
                     // in them come back to this method. The result is again three-valued.
                     const int eq = PyObject_RichCompareBool(mine.ptr(), theirs.ptr(), Py_EQ);
                     if (eq < 0) {
                         throw py::error_already_set();
                     }
                     return eq == 1;
                 })
            .attr("__hash__", py::none())
            .finish();
    // The pointer is set once the class is finished, and its reference is not given back, so the
    // class outlives the module object.
    g_meta_class = meta.inc_ref().ptr();
}

// quillane.metadata.tramolet: DataFrameMeta, the description of a whole data frame.
#include <quillane/metadata.hpp>

#include <string>
#include <vector>

namespace {
// Builds the Python class DataFrameMeta, a mutable mapping from column name to value meta with
// facts about the frame stored beside it. The constructor checks index, alias and annotation names
// against the children, and from_dict and copy go back through it. annotate and unannotate swap
// children for an annotation and keep the annotation list in step with the mapping; the two
// convert methods walk that list to reshape a frame between raw label columns and annotation
// columns. extract fills in the column and row facts after the children have run, then binds the
// rules. Attributes are read through Python, so subclass overrides take part.
QN_NAME(k_id_index, "id_index")
QN_NAME(k_time_index, "time_index")
QN_NAME(k_column_aliases, "column_aliases")
QN_NAME(k_num_columns, "num_columns")
QN_NAME(k_internal_names_set, "_internal_names_set")
QN_NAME(k_id_meta, "id_meta")
QN_NAME(k_time_meta, "time_meta")
QN_NAME(k_indices, "indices")
QN_NAME(k_set_indices, "set_indices")
QN_NAME(k_remove, "remove")
QN_NAME(k_names, "names")
QN_NAME(k_reset_index, "reset_index")
QN_NAME(k_create_index, "create_index")
QN_NAME(k_from_arrays, "from_arrays")
QN_NAME(k_sort_index, "sort_index")
QN_NAME(k_unstack, "unstack")
QN_NAME(k_equals, "equals")
QN_NAME(k_dunder_dir, "__dir__")

PyObject *g_meta = nullptr;        // Meta: its registry serves get_config
// Like g_meta, this holds a strong reference taken during module initialisation. It is null until
// then, so method bodies may use it but static initialisers may not. from_dict uses it to rebuild
// stored rules.
PyObject *g_association = nullptr; // Association, bound through the rules package

// Py_TYPE gives a borrowed pointer to the actual type, not what __class__ reports, so the wrapper
// takes a reference of its own.
py::object type_of(py::handle o) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())));
}

// PyObject_GetItem runs the object's own __getitem__ and returns a new reference, hence the steal.
// A missing key leaves here as the Python exception the mapping raised; it is never turned into
// None.
py::object item(py::handle o, py::handle key) {
    PyObject *r = PyObject_GetItem(o.ptr(), key.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// On a meta this runs the Python-level __setitem__, so a subclass override is honoured. Inside
// __setitem__ itself it must be given the inner child dictionary, or it would call itself without
// end.
void set_item(py::handle o, py::handle key, py::handle value) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// Performs the default attribute lookup without going through __getattr__, so __getattr__ can end
// here without recursing. As the normal lookup has failed by then, this usually fails again and so
// produces the standard AttributeError. A property whose getter raised AttributeError is run a
// second time and shows its own message.
py::object generic_getattr(py::handle self, py::handle name) {
    PyObject *r = PyObject_GenericGetAttr(self.ptr(), name.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// Raises the exception class with no arguments or message. The pending Python error must be set
// before error_already_set is constructed, because that constructor fetches it.
[[noreturn]] void raise_bare(py::handle exc_type) {
    PyErr_SetNone(exc_type.ptr());
    throw py::error_already_set();
}

// The child metas, in mapping order, through the mapping protocol so that a subclass's
// mapping decides.
py::list children_of(py::handle self) { return qn::new_list(qn::getattr(self, k_values())()); }

// The meta named by an index field, or None when the field is unset.
py::object index_meta(py::handle self, const qn::Name &field) {
    // None stands for an unset field and nothing else. If the field names a column that is not in
    // the mapping, item lets the lookup error through, so callers can tell the two cases apart.
    py::object key = qn::getattr(self, field);
    if (key.is_none()) {
        return py::none();
    }
    return item(self, key);
}

// Compares two "columns" entries, either of which may be null when an instance has no such
// attribute. Two nulls are equal through the identity test, one null is unequal, and the tests
// must stay in this order because the calls below need real objects.
bool same_columns(PyObject *a, PyObject *b) {
    if (a == b) {
        return true;
    }
    if (a == nullptr || b == nullptr) {
        return false;
    }
    // A pandas Index answers == element-wise, so the dictionary comparison of the base cannot
    // take a truth value from it.
    py::handle index_class = qn::imports().pandas.Index();
    // Either side may be the Index, so both are tried and the one found is asked about the other.
    // Index.equals gives a single truth value and is false for something that is not an Index, so
    // an Index against None compares unequal instead of raising. a and b are known to differ here,
    // so the choice of the other side is unambiguous.
    for (PyObject *x : {a, b}) {
        const int is_index = PyObject_IsInstance(x, index_class.ptr());
        if (is_index < 0) {
            throw py::error_already_set();
        }
        if (is_index == 1) {
            return qn::truthy(qn::getattr(x, k_equals())(py::handle(x == a ? b : a)));
        }
    }
    // Reached when neither side is an Index, for example None against a list. The result is 1, 0
    // or -1, and -1 means that a Python exception is pending.
    const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) {
        throw py::error_already_set();
    }
    return eq == 1;
}
} // namespace

PYBIND11_MODULE(tramolet, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ collections_abc = py::module_::import("collections.abc");
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    m.attr("chain") = py::module_::import("itertools").attr("chain");
    m.attr("pd") = qn::imports().pandas.module();
    for (const char *name : {"Any", "Dict", "List", "Optional", "Sequence"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("MutableMapping") = collections_abc.attr("MutableMapping");
    py::module_ base = py::module_::import("quillane.metadata.base");
    py::object Meta = base.attr("Meta");
    py::object ValueMeta = base.attr("ValueMeta");
    m.attr("Affine") = base.attr("Affine");
    m.attr("Meta") = Meta;
    m.attr("Nominal") = base.attr("Nominal");
    m.attr("ValueMeta") = ValueMeta;
    // inc_ref adds a reference beyond the one the local Meta releases at the end of this function.
    // Without it the raw pointer could dangle once the module attribute was replaced. The same
    // holds for g_association below.
    g_meta = Meta.inc_ref().ptr();
    m.attr("UnknownIndexMetaError") = qn::imports().kit.UnknownIndexMetaError();
    // Through the package, which loads the association module; that module never loads this one
    // at run time, so there is no import cycle.
    py::object Association = py::module_::import("quillane.metadata.rules").attr("Association");
    m.attr("Association") = Association;
    g_association = Association.inc_ref().ptr();

    py::object str_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    // Meta comes first, so its methods win over the mixins. MutableMapping then supplies those
    // Meta lacks, such as pop and items, built on the item methods; its pop deletes through
    // __delitem__, which annotate and unannotate rely on.
    py::object bases = py::make_tuple(
        Meta[ValueMeta],
        collections_abc.attr("MutableMapping")[py::make_tuple(str_type, ValueMeta)]);

    // Names that __getattr__ must not look up among the columns. "_children" is the vital one:
    // with it unset, a search of the mapping would ask for it again and recurse. A column that
    // shares a name in this set is reached by item access, not as an attribute.
    py::set internal_names;
    for (const char *name : {"_children", "name", "id_index", "time_index", "column_aliases",
                             "annotations", "columns", "num_columns", "num_rows"}) {
        internal_names.add(py::str(name));
    }

    qn::ClassBuilder(m, "DataFrameMeta", bases)
        .doc("Describe the schema and data types of an arbitrary data frame.\n\n"
             "Each column of the frame is described by a value meta, and the meta is a mutable\n"
             "mapping from column name to that value meta.\n\n"
             "Attributes\n----------\n"
             "id_index : str, optional\n    Name of the column that holds the id index.\n"
             "time_index : str, optional\n    Name of the column that holds the time index.\n"
             "column_aliases : dict\n    Maps column names to an alias.\n"
             "annotations : list of str\n    Names of the metas in the frame that have been "
             "annotated.\n"
             "associations : list of Association\n    Association rules, bound to the data by "
             "extract.\n")
        .attr("_internal_names_set", internal_names)
        .def("__init__",
             {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
              "id_index: Optional[str]"_p = py::none(), "time_index: Optional[str]"_p = py::none(),
              "column_aliases: Optional[dict]"_p = py::none(),
              "columns: Optional[pd.Index]"_p = py::none(),
              "num_columns: Optional[int]"_p = py::none(),
              "num_rows: Optional[int]"_p = py::none(),
              "annotations: Optional[List[str]]"_p = py::none(),
              "associations: Optional[List[Association]]"_p = py::none(), "-> None"},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name, py::object children,
                std::optional<qn::Exact<py::str>> id_index,
                std::optional<qn::Exact<py::str>> time_index,
                std::optional<qn::Exact<py::dict>> column_aliases, py::object columns,
                std::optional<qn::Exact<py::int_>> num_columns,
                std::optional<qn::Exact<py::int_>> num_rows,
                std::optional<qn::Exact<py::list>> annotations,
                std::optional<qn::Exact<py::list>> associations) {
                 // The children are walked here for their names and then handed to the base
                 // constructor, so they must be a sequence that can be iterated twice; a generator
                 // would arrive there exhausted. None leaves the name list empty, and then any
                 // index, alias or annotation name is refused.
                 py::list child_names;
                 if (!children.is_none()) {
                     for (py::handle child : children) {
                         child_names.append(qn::getattr(child, k_name()));
                     }
                 }
                 // pybind11 does not copy an object that already has the wanted type, so a list or
                 // dict passed in is shared with the caller, and a later annotate appends to that
                 // same list. New containers are made only when the argument is absent. copy
                 // passes copies for this reason.
                 py::list annotation_list = annotations ? py::list(*annotations) : py::list();
                 py::dict aliases = column_aliases ? py::dict(*column_aliases) : py::dict();
                 // None passes, since an unset index needs no child. With children named "id" and
                 // "x", id_index "id" is accepted and time_index "t" raises ValueError.
                 auto check = [&](py::handle named) {
                     if (!named.is_none() && !qn::contains(child_names, named)) {
                         throw py::value_error(
                             "Children metas (" + qn::text(child_names) +
                             ") don't match the given indices/aliases/annotations (" +
                             qn::text(annotation_list) + ")");
                     }
                 };
                 check(id_index ? py::handle(*id_index) : py::handle(Py_None));
                 check(time_index ? py::handle(*time_index) : py::handle(Py_None));
                 // An annotation counts as a child under its own name, so the children passed in
                 // must already hold the annotation meta, not the columns it joined.
                 for (py::handle a : annotation_list) {
                     check(a);
                 }
                 // Only the keys are tested, because they are column names; the alias values are
                 // free text as far as this check goes.
                 for (auto kv : aliases) {
                     check(kv.first);
                 }
                 // All checks come before this call, so a rejected argument raises before the base
                 // constructor or the assignments below touch the instance.
                 qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name,
                                                                    "children"_a = children);
                 auto or_none = [](const auto &v) {
                     return v ? py::object(*v) : py::object(py::none());
                 };
                 qn::setattr(self, k_id_index(), or_none(id_index));
                 qn::setattr(self, k_time_index(), or_none(time_index));
                 qn::setattr(self, k_column_aliases(), aliases);
                 qn::setattr(self, k_columns(), columns);
                 qn::setattr(self, k_num_columns(), or_none(num_columns));
                 qn::setattr(self, k_num_rows(), or_none(num_rows));
                 qn::setattr(self, k_annotations(), annotation_list);
                 // The attribute ends up as a list in every case: None and an empty list both give
                 // a new empty one, so extract, to_dict and copy need no test for None.
                 const bool keep = associations && !associations->empty();
                 qn::setattr(self, k_associations(), keep ? py::list(*associations) : py::list());
             })
        .def(
            "__repr__", {"self", "-> str"},
            [](py::handle self) {
                return py::str(
                           "DataFrameMeta(name='{}', num_columns={}, num_rows={}, annotations={})")
                    .format(qn::getattr(self, k_name()), qn::getattr(self, k_num_columns()),
                            qn::getattr(self, k_num_rows()), qn::getattr(self, k_annotations()));
            })
        .def(
            "extract", {"self", "df: pd.DataFrame", "-> DataFrameMeta"},
            [](qn::Defining cls, py::handle self, py::object df) {
                // The children reshape a shallow copy: new column set, same column data.
                py::object copy = qn::getattr(df, k_copy())("deep"_a = false);
                // The children go first because the rules at the end receive self as df_meta and
                // may then read finished child descriptions. The base method gets the copy, whose
                // column set may change as annotations are collapsed.
                qn::getattr(qn::super(cls, self), k_extract())(copy);
                // Taken from df and not from the copy, so the raw layout is recorded. If an
                // annotation collapses three label columns of a five-column frame into one, the
                // copy has three columns, but num_columns is still five.
                py::object columns = qn::getattr(df, k_columns());
                qn::setattr(self, k_columns(), columns);
                qn::setattr(self, k_num_columns(), py::int_(qn::length(columns)));
                qn::setattr(self, k_num_rows(), py::int_(qn::length(df)));
                py::object rules = qn::getattr(self, k_associations());
                for (py::handle rule : rules) {
                    // Rules see the caller's frame with its raw columns. They run after columns,
                    // num_columns and num_rows are set, so they can use those through df_meta.
                    qn::getattr(rule, k_extract())(df, "df_meta"_a = self);
                }
                return qn::self_ref(self);
            },
            qn::doc(
                "Describe df: every child extracts itself, then the association rules are bound."))
        .def(
            "update_meta", {"self", "df: pd.DataFrame", "-> DataFrameMeta"},
            [](qn::Defining cls, py::handle self, py::object df) {
                // Reshaping for the children must never reach the caller's frame.
                py::object copy = qn::getattr(df, k_copy())("deep"_a = false);
                // Unlike extract, this method does not itself set columns, num_columns or
                // num_rows, nor does it run the association rules; it passes the batch to the base
                // method and leaves those as they were.
                qn::getattr(qn::super(cls, self), k_update_meta())(copy);
                return qn::self_ref(self);
            },
            qn::doc("Fold a further batch of rows into the children's descriptions."))
        .def(
            "convert_df_for_children", {"self", "df: pd.DataFrame", "-> None"},
            [](py::handle self, py::object df) {
                // The direction words are seen from opposite ends: preparing a frame for the
                // children means asking the annotations to revert, which turns raw label columns
                // into the one column an annotation describes. The frame is changed directly, so
                // callers that must keep theirs pass a copy, as extract and update_meta do.
                py::object names = qn::getattr(self, k_annotations());
                for (py::handle name : names) {
                    qn::getattr(item(self, name), k_revert())(df);
                }
            },
            qn::doc("Collapse the raw label columns of every annotation into its one column, in "
                    "place."))
        .def(
            "revert_df_from_children", {"self", "df: pd.DataFrame", "-> None"},
            [](py::handle self, py::object df) {
                // The mirror of convert_df_for_children, calling convert where that calls revert.
                // Both follow the list from first to last. A name in the list with no child raises
                // the lookup error from item.
                py::object names = qn::getattr(self, k_annotations());
                for (py::handle name : names) {
                    qn::getattr(item(self, name), k_convert())(df);
                }
            },
            qn::doc("Expand the column of every annotation into its raw label columns, in place."))
        .def(
            "annotate", {"self", "annotation: ValueMeta", "-> None"},
            [](py::handle self, py::object annotation) {
                // The name is the identity of an annotation here: a second one with the same name
                // is refused even if it is a different object, before anything is removed from the
                // mapping.
                py::object name = qn::getattr(annotation, k_name());
                if (qn::contains(qn::getattr(self, k_annotations()), name)) {
                    throw py::value_error("Annotation " + qn::text(py::repr(annotation)) +
                                          " already applied.");
                }
                // An annotation may hold children it does not join, and those stay in the frame's
                // mapping. Both loops below must use this same test, or their positions would no
                // longer correspond.
                auto is_joined = [&](py::handle child_name) {
                    return qn::joins_column(annotation, child_name);
                };
                py::object pop = qn::getattr(self, k_pop());
                std::vector<py::object> removed;
                // Takes the joined children out in the annotation's own order and keeps the
                // objects for the identity check. A joined name that the frame lacks makes pop
                // raise. Deletion also drops the name from the annotation list if the child was
                // itself an annotation.
                for (py::handle child_name : py::iter(annotation)) {
                    if (is_joined(child_name)) {
                        removed.push_back(pop(child_name));
                    }
                }
                // Pairs the removed objects with the annotation's joined children by position.
                // With children a, b, c of which b and c are joined, removed holds b and c; a is
                // skipped, b is compared with removed[0] and c with removed[1].
                py::object own = qn::getattr(annotation, k_children());
                size_t i = 0;
                for (py::handle child : own) {
                    // Stops once each removed object has been paired, which also keeps the index
                    // below within the vector. When nothing was joined the loop ends at its first
                    // child.
                    if (i == removed.size()) {
                        break;
                    }
                    if (!is_joined(qn::getattr(child, k_name()))) {
                        continue;
                    }
                    // Compares by identity, not equality: a child with the same name and settings
                    // but another object is refused, because the annotation must share its child
                    // metas with the frame.
                    if (child.ptr() != removed[i++].ptr()) {
                        throw py::value_error("The children of Annotation " +
                                              qn::text(py::repr(annotation)) +
                                              " aren't in this dataframe.");
                    }
                }
                // The mapping entry is written before the name is listed, so a failing assignment
                // does not leave a listed annotation without a child. A name new to the dictionary
                // goes to its end, so annotating can change the column order.
                set_item(self, name, annotation);
                qn::getattr(qn::getattr(self, k_annotations()), k_append())(name);
            },
            qn::doc("Replace the children that the annotation joins by the annotation itself."))
        .def(
            "unannotate", {"self", "annotation: ValueMeta", "-> None"},
            [](py::handle self, py::object annotation) {
                py::object name = qn::getattr(annotation, k_name());
                if (!qn::contains(qn::getattr(self, k_annotations()), name)) {
                    throw py::value_error("Annotation " + qn::text(py::repr(annotation)) +
                                          " cannot be stripped as it isn't in the DF Meta.");
                }
                // Puts back the full contents of the annotation, including children it did not
                // join; for a name that is still in the mapping this simply overwrites the entry.
                py::object pairs = qn::getattr(annotation, k_items())();
                for (py::handle pair : pairs) {
                    py::object key = pair[py::int_(0)];
                    py::object child = pair[py::int_(1)];
                    set_item(self, key, child);
                }
                // No separate step removes the name from the annotation list: pop deletes through
                // __delitem__, which does that. Removing it here as well would fail, as the name
                // would already be gone.
                qn::getattr(self, k_pop())(name);
            },
            qn::doc("Put the annotation's children back as top-level children and remove it."))
        .def_property(
            "children", [](py::handle self) { return children_of(self); },
            [](py::handle self, py::object children) {
                // Replaces the child dictionary as a whole and leaves the annotation list alone.
                // With duplicate names the last meta wins but keeps the first one's position: a,
                // b, a gives the order a, b with the second a.
                py::dict by_name;
                for (py::handle child : children) {
                    by_name[qn::getattr(child, k_name())] = child;
                }
                qn::setattr(self, k_children_attr(), by_name);
            },
            "The child metas, in column order.")
        .def("__setitem__", {"self", "k: str", "v: ValueMeta", "-> None"},
             [](py::handle self, qn::Exact<py::str> k, py::object v) {
                 // Writes to the inner dictionary under k exactly as given; k is not compared with
                 // the name that v carries, so callers must keep the two equal for name-based
                 // lookups to work.
                 set_item(qn::getattr(self, k_children_attr()), k, v);
             })
        .def("__delitem__", {"self", "k: str", "-> None"},
             [](py::handle self, qn::Exact<py::str> k) {
                 // A missing key raises here, before the annotation list is touched.
                 if (PyObject_DelItem(qn::getattr(self, k_children_attr()).ptr(), k.ptr()) < 0) {
                     throw py::error_already_set();
                 }
                 // Keeps the listed annotations a subset of the mapping's keys. The constructor
                 // checks that rule, so a stale name would make copy and a round trip through
                 // from_dict fail, and would break the loops that convert frames.
                 py::object annotations = qn::getattr(self, k_annotations());
                 if (qn::contains(annotations, k)) {
                     qn::getattr(annotations, k_remove())(k);
                 }
             })
        .def(
            "__getattr__", {"self", "name: str"},
            [](qn::Defining cls, py::handle self, qn::Exact<py::str> name) -> py::object {
                // The internal names are tested first: while an instance is being rebuilt by
                // copying or unpickling it has no children to look in.
                py::object internal = qn::getattr(type_of(self), k_internal_names_set());
                // The three tests run in this order for a reason: the last one reads the mapping,
                // which needs _children to exist. The middle one keeps a failing property of this
                // class from being hidden by a column of the same name. A column "price" is thus
                // reachable as meta.price, while a column called "extract" needs meta["extract"].
                // The set is read from the instance's type, so a subclass can extend it.
                if (!qn::contains(internal, name) &&
                    !qn::contains(qn::getattr(cls.cls, k_dunder_dict()), name) &&
                    qn::contains(self, name)) {
                    return item(self, name);
                }
                return generic_getattr(self, name);
            },
            qn::doc("Look the name up after regular attribute access; allows simpler access to "
                    "columns "
                    "for interactive use."))
        .def(
            "__dir__", {"self", "-> List[str]"},
            [](qn::Defining cls, py::handle self) {
                // Collected in a set so that a column sharing its name with a method is listed
                // once; sorted then turns the set into the list that is returned.
                py::set names(qn::getattr(qn::super(cls, self), k_dunder_dir())());
                for (py::handle key : py::iter(self)) {
                    names.add(key);
                }
                return qn::imports().std.sorted()(names);
            },
            qn::doc("Provide method name lookup and completion."))
        .def_property(
            "id_meta", [](py::handle self) { return index_meta(self, k_id_index()); }, nullptr,
            "The meta of the id column, or None.")
        .def_property(
            "time_meta", [](py::handle self) { return index_meta(self, k_time_index()); }, nullptr,
            "The meta of the time column, or None.")
        .def_property(
            "indices",
            [](py::handle self) {
                py::list out;
                // The order is a contract: id becomes level 0 of the row index in set_indices and
                // time level 1, and make_tessiline unstacks level 0 by number. Unset fields are
                // left out, so the list has zero to two entries.
                for (const qn::Name *field : {&k_id_meta(), &k_time_meta()}) {
                    py::object meta = qn::getattr(self, *field);
                    if (!meta.is_none()) {
                        out.append(meta);
                    }
                }
                return out;
            },
            nullptr, "The metas of the id and time columns that are set, id first.")
        .def(
            "set_indices", {"self", "df: pd.DataFrame", "-> pd.DataFrame"},
            [](py::handle self, py::object df) {
                py::list metas = qn::getattr(self, k_indices());
                py::list names;
                for (py::handle meta : metas) {
                    names.append(qn::getattr(meta, k_name()));
                }
                // Tested before any change to df, so a meta with neither index set raises and
                // leaves the frame as it was.
                if (names.empty()) {
                    raise_bare(qn::imports().kit.UnknownIndexMetaError());
                }
                // A frame without a named index gives [None] here. The comparison covers order
                // too: levels time, id do not equal id, time and are rebuilt, while a frame
                // already indexed correctly skips this whole block, so repeated calls are
                // harmless.
                py::list level_names =
                    qn::new_list(qn::getattr(qn::getattr(df, k_index()), k_names()));
                if (!level_names.equal(names)) {
                    // Existing levels that the meta knows as columns go back to being columns
                    // first, since the new index replaces the old one and create_index may need
                    // their data. Unnamed levels, such as a default row number, and names unknown
                    // to the meta are discarded with the old index.
                    py::list restore;
                    for (py::handle level : level_names) {
                        if (!level.is_none() && qn::contains(self, level)) {
                            restore.append(level);
                        }
                    }
                    if (!restore.empty()) {
                        qn::getattr(df, k_reset_index())("level"_a = restore, "inplace"_a = true);
                    }
                    // One array per index meta, in id, time order. No names are passed to
                    // from_arrays, so the level names come from the arrays themselves. The result
                    // is a MultiIndex even when a single index field is set.
                    py::list arrays;
                    for (py::handle meta : metas) {
                        arrays.append(qn::getattr(meta, k_create_index())(df));
                    }
                    py::object multi = qn::getattr(
                        qn::imports().pandas.module().attr("MultiIndex"), k_from_arrays())(arrays);
                    qn::setattr(df, k_index(), multi);
                }
                // Read again here because reset_index may have added columns. Dropping has to wait
                // until the index is built, as create_index takes its data from df. The membership
                // test covers a frame whose index was already in place and no longer has these
                // columns, where drop would raise.
                py::object columns = qn::getattr(df, k_columns());
                py::list drop;
                for (py::handle name : names) {
                    if (qn::contains(columns, name)) {
                        drop.append(name);
                    }
                }
                if (!drop.empty()) {
                    qn::getattr(df, k_drop())("columns"_a = drop, "inplace"_a = true);
                }
                return df;
            },
            qn::doc(
                "Move the id and time columns into the row index of df, in place; returns df."))
        .def(
            "make_tessiline", {"self", "df: pd.DataFrame", "-> pd.DataFrame"},
            [](py::handle self, py::object df) {
                // set_indices is content with one index, but the pivot needs both, so this is
                // checked before df is changed.
                if (qn::getattr(self, k_time_meta()).is_none() ||
                    qn::getattr(self, k_id_meta()).is_none()) {
                    raise_bare(qn::imports().kit.UnknownIndexMetaError());
                }
                df = qn::getattr(self, k_set_indices())(df);
                // Sorts by id and then time, on the caller's frame.
                qn::getattr(df, k_sort_index())("inplace"_a = true);
                // Moves level 0, the id, from the rows to the columns and returns a new frame. Two
                // ids at three times with one value column go from six rows to three rows and two
                // columns. A missing id and time pair becomes a missing value, and a repeated pair
                // makes pandas raise ValueError.
                return qn::getattr(df, k_unstack())(0);
            },
            qn::doc("Lay a long frame out as a wide time series: one row per time, one column per "
                    "value "
                    "column and id. df itself is indexed and sorted in place."))
        .def(
            "diagnostics", {"self", "-> Dict"},
            [](py::handle self) {
                py::dict out;
                for (py::handle child : children_of(self)) {
                    py::object summary = qn::getattr(child, k_diagnostics())();
                    out[qn::getattr(child, k_name())] = summary;
                }
                return out;
            },
            qn::doc("The diagnostics of every child, by child name."))
        .def(
            "get_config", {"self", "-> Dict[str, Any]"},
            [](py::handle self) {
                py::dict registry = qn::getattr(py::handle(g_meta), k_get_registry())();
                // Aliases follow the class names in the registry, so every class ends on its
                // alias.
                py::dict alias_of;
                // Inverts the registry, with later names overwriting earlier ones. If class C is
                // registered as "C" and then as "c", alias_of maps C to "c".
                for (auto kv : registry) {
                    alias_of[kv.second] = kv.first;
                }
                py::dict out;
                for (py::handle child : children_of(self)) {
                    // Looks up the exact type, without regard to base classes, so a child whose
                    // class is not in the registry raises KeyError here.
                    py::object key = item(alias_of, type_of(child));
                    py::dict entry;
                    entry["name"] = qn::getattr(child, k_name());
                    // Returns a borrowed pointer, and null both for a missing key and for a failed
                    // lookup; only PyErr_Occurred tells them apart.
                    PyObject *group = PyDict_GetItemWithError(out.ptr(), key.ptr());
                    if (group == nullptr) {
                        if (PyErr_Occurred()) {
                            throw py::error_already_set();
                        }
                        out[key] = py::list();
                        // Fetched again so that group points to the list owned by out. That
                        // borrowed pointer stays valid for the append because out keeps the list
                        // alive.
                        group = PyDict_GetItemWithError(out.ptr(), key.ptr());
                    }
                    if (PyList_Append(group, entry.ptr()) < 0) {
                        throw py::error_already_set();
                    }
                }
                return out;
            },
            qn::doc("Which kind of meta describes each column: registry name to [{\"name\": "
                    "column}]."))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"},
            [](qn::Defining cls, py::handle self) {
                // The base entries come first and those set below replace any with the same key.
                // Rules are turned into dictionaries, but aliases, columns and annotations go in
                // as the live objects, so changing them in the result changes this meta.
                py::dict d = qn::getattr(qn::super(cls, self), k_to_dict())();
                py::list rules;
                for (py::handle rule : qn::getattr(self, k_associations())) {
                    rules.append(qn::getattr(rule, k_to_dict())());
                }
                d["id_index"] = qn::getattr(self, k_id_index());
                d["time_index"] = qn::getattr(self, k_time_index());
                d["column_aliases"] = qn::getattr(self, k_column_aliases());
                d["columns"] = qn::getattr(self, k_columns());
                d["num_columns"] = qn::getattr(self, k_num_columns());
                d["num_rows"] = qn::getattr(self, k_num_rows());
                d["annotations"] = qn::getattr(self, k_annotations());
                d["associations"] = rules;
                return d;
            },
            qn::doc("The data-frame meta dictionary."))
        .def_classmethod(
            "from_dict", {"cls", "d: Dict[str, object]", "-> DataFrameMeta"},
            [](py::handle cls, qn::Exact<py::dict> d) {
                // The one key read here that must exist; indexing raises KeyError without it. The
                // others are read with get, so an older or partial dictionary yields None, which
                // the constructor treats as not given.
                py::object name = d["name"];
                py::object get = qn::getattr(d, k_get());
                py::object num_rows = get("num_rows");
                py::object num_columns = get("num_columns");
                py::object id_index = get("id_index");
                py::object time_index = get("time_index");
                py::object column_aliases = get("column_aliases");
                py::object columns = get("columns");
                py::object annotations = get("annotations");
                // Called on cls so that a subclass can decide how its children are rebuilt. The
                // constructor later checks the stored index, alias and annotation names against
                // these children.
                py::object children = qn::getattr(cls, k_children_from_dict())(d);
                py::object stored = get("associations");
                py::object rules = py::none();
                // An absent entry stays None, while stored rules are rebuilt one by one in their
                // order through Association.from_dict.
                if (!stored.is_none()) {
                    py::object rebuild = qn::getattr(py::handle(g_association), k_from_dict());
                    py::list out;
                    for (py::handle rule : stored) {
                        out.append(rebuild(rule));
                    }
                    rules = std::move(out);
                }
                // Constructs through cls, so a subclass gets an instance of itself and its
                // constructor must accept these keywords.
                return cls("name"_a = name, "num_rows"_a = num_rows, "num_columns"_a = num_columns,
                           "children"_a = children, "id_index"_a = id_index,
                           "time_index"_a = time_index, "column_aliases"_a = column_aliases,
                           "columns"_a = columns, "annotations"_a = annotations,
                           "associations"_a = rules);
            },
            qn::doc("Rebuild a data-frame meta of this class from its dictionary."))
        .def(
            "copy", {"self", "-> DataFrameMeta"},
            [](qn::Defining cls, py::handle self) {
                // May be None before extract has run, and None has no copy method, hence the test
                // where it is passed on below.
                py::object columns = qn::getattr(self, k_columns());
                // The constructor keeps the containers it is given, so without these copies
                // annotating the new meta would also add to this one's annotation list. The child
                // metas and the rules inside the list are passed as the same objects.
                auto copied = [&](const qn::Name &field) {
                    return qn::getattr(qn::getattr(self, field), k_copy())();
                };
                return cls.cls("name"_a = qn::getattr(self, k_name()),
                               "children"_a = qn::getattr(self, k_children()),
                               "id_index"_a = qn::getattr(self, k_id_index()),
                               "time_index"_a = qn::getattr(self, k_time_index()),
                               "column_aliases"_a = copied(k_column_aliases()),
                               "num_columns"_a = qn::getattr(self, k_num_columns()),
                               "num_rows"_a = qn::getattr(self, k_num_rows()),
                               "annotations"_a = copied(k_annotations()),
                               "associations"_a = copied(k_associations()),
                               "columns"_a = columns.is_none() ? py::object(py::none())
                                                               : qn::getattr(columns, k_copy())());
            },
            qn::doc("Returns a shallow copy of the data frame meta."))
        .def("__eq__", {"self", "other"},
             [](py::handle self, py::handle other) {
                 // The test is against Meta, not DataFrameMeta, so another kind of meta goes on to
                 // the attribute comparison. Anything else is simply unequal.
                 const int is_meta = PyObject_IsInstance(other.ptr(), g_meta);
                 if (is_meta < 0) {
                     throw py::error_already_set();
                 }
                 if (is_meta == 0) {
                     return false;
                 }
                 // Entries are deleted from these dictionaries below, so they must be separate
                 // from the instances' own attribute storage.
                 py::dict mine = qn::comparable_attributes(self);
                 py::dict theirs = qn::comparable_attributes(other);
                 py::str key("columns");
                 // The lookup result is borrowed and may be null, which gives an empty object.
                 // Holding a reference here keeps the value alive after its entry is deleted
                 // below.
                 py::object a = py::reinterpret_borrow<py::object>(
                     PyDict_GetItemWithError(mine.ptr(), key.ptr()));
                 py::object b = py::reinterpret_borrow<py::object>(
                     PyDict_GetItemWithError(theirs.ptr(), key.ptr()));
                 if (PyErr_Occurred()) {
                     throw py::error_already_set();
                 }
                 // The columns have to leave both dictionaries before the comparison: comparing
                 // two distinct Index objects inside it would ask an array for one truth value,
                 // and that raises ValueError.
                 if (a) {
                     PyDict_DelItem(mine.ptr(), key.ptr());
                 }
                 if (b) {
                     PyDict_DelItem(theirs.ptr(), key.ptr());
                 }
                 const int eq = PyObject_RichCompareBool(mine.ptr(), theirs.ptr(), Py_EQ);
                 if (eq < 0) {
                     throw py::error_already_set();
                 }
                 // The columns are compared last and only when all other attributes agree. Null
                 // pointers may arrive here when an entry was absent, which same_columns handles.
                 return eq == 1 && same_columns(a.ptr(), b.ptr());
             })
        .attr("__hash__", py::none())
        .finish();
}

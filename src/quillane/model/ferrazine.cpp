// quillane.model.ferrazine: DataFrameModel, the model of a whole data frame: one column model per
// top-level child of a DataFrameMeta, fitted together and sampled one after another.
#include <quillane/quillane.hpp>
#include <quillane/caller_frame.hpp>
#include <quillane/model.hpp>

#include <string>

namespace {
// Builds the Python class DataFrameModel, a mapping from column name to column model that sits
// beside a meta describing the whole frame. Fitting and updating turn text numbers into numbers,
// open the meta's unfold block and let the children read the resulting frame one after another.
// Sampling asks the children in the same order, feeds what each one drew into the conditions of
// the next, then undoes the casts and lets the meta revert the joined frame. The casts live on the
// instance: fit or from_dict sets them, and update_model, sample and to_dict read them.
QN_NAME(k_sample, "sample")
QN_NAME(k_check_associations, "check_associations")
QN_NAME(k_model_builder, "ModelBuilder")
QN_NAME(k_factory, "factory")
QN_NAME(k_concat, "concat")
QN_NAME(k_data_frame, "DataFrame")
QN_NAME(k_range_index, "RangeIndex")
QN_NAME(k_from_dict_with_class_name, "from_dict_with_class_name")
QN_NAME(k_plot, "plot")
QN_NAME(k_tight_layout, "tight_layout")
QN_NAME(k_text_number_casts, "_text_number_casts")

PyObject *g_data_frame_meta = nullptr;
// A raw pointer that owns nothing by itself. It stays null until the module body stores a class
// with an extra reference, which is not given back, so from_dict can use it at any later time.
PyObject *g_model = nullptr;
// Filled last of the three, since the class exists only once the builder has finished. from_dict
// reads it when called, not when it is registered.
PyObject *g_data_frame_model = nullptr;

// Goes through the object's own item assignment, so the same helper serves plain dicts and metas.
// A negative result means that a Python error is already set, and the throw carries that error to
// the caller unchanged.
void set_item(py::handle o, py::handle key, py::handle value) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// The deleting counterpart of set_item: a key that the container refuses comes out as the
// container's own Python error.
void del_item(py::handle o, py::handle key) {
    if (PyObject_DelItem(o.ptr(), key.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// The builder class, looked up anew for every model: the factory module imports this one, so it
// cannot be imported while this module loads, and a replaced ModelBuilder is honoured.
py::object model_builder_class() {
    py::handle package = qn::imports().kit.model_package();
    PyObject *factory = PyObject_GetAttr(package.ptr(), k_factory().s);
    if (factory == nullptr) {
        // Only a missing attribute leads to the import below. An error of another kind raised by
        // the lookup is passed on, so it is not mistaken for a factory that has not loaded yet.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        // The AttributeError has been dealt with and must be cleared, because Python code must not
        // be run with an error still pending.
        PyErr_Clear();
        // Importing the submodule also sets it as an attribute of its package, so later calls
        // normally succeed at the attribute lookup above.
        return py::module_::import("quillane.model.factory").attr(k_model_builder());
    }
    // PyObject_GetAttr returned a new reference; steal takes it over so that it is released on
    // return, also when the second lookup throws.
    return qn::getattr(qn::steal(factory), k_model_builder());
}

// Column models keyed by their names, in order; a later model of the same name takes the
// earlier one's place.
py::dict models_by_name(py::handle models) {
    py::dict out;
    for (py::handle model : py::iter(models)) {
        // Assigning to an existing dict key keeps its position. Models named a, b, a give the
        // order a, b, with the third model stored under a.
        set_item(out, qn::getattr(model, k_name()), model);
    }
    return out;
}

// The column models through the mapping protocol, so a subclass's iteration or lookup decides.
py::list children_of(py::handle self) { return qn::getattr(self, k_children()); }

// True when the model's meta was never extracted but holds only column metas that were: the
// collections of the single-table synthesizer's split, which share the user's column metas.
bool holds_extracted_metas(py::handle self) {
    py::object meta = qn::getattr(self, k_meta());
    // A row count on the meta itself means that it was extracted, so fit can take its ordinary
    // path.
    if (!qn::getattr(meta, k_num_rows()).is_none()) {
        return false;
    }
    py::list children = qn::new_list(qn::getattr(meta, k_children()));
    // Without this test a meta with no columns would pass the loop below untouched and count as
    // extracted.
    if (children.empty()) {
        return false;
    }
    for (py::handle child : children) {
        // One column without a row count is enough to need a full extraction.
        if (qn::getattr(child, k_num_rows()).is_none()) {
            return false;
        }
    }
    return true;
}

// Calls op(df=frame) on every column model inside the meta's unfold block. Folding back does not
// give the caller's columns back as they were (order, dtypes, missing values), and not at all
// when a model fails: the frame is restored from what it held before.
void run_unfolded(py::handle self, py::handle df, const qn::Name &op) {
    py::object meta = qn::getattr(self, k_meta());
    qn::with_caller_frame(df, [&] {
        // The block is created inside the with_caller_frame callback, so the unfolding itself is
        // covered by the restoring of the frame and not just the calls to the children.
        py::object block = qn::getattr(meta, k_unfold())("df"_a = df);
        qn::with_context(block, [&](py::handle frame) {
            // The children get the frame that the block yields, not df. An exception from one
            // child ends the loop, so those after it are not called, and it travels out through
            // both wrappers.
            for (py::handle child : children_of(self)) {
                qn::getattr(child, op)("df"_a = frame);
            }
        });
    });
}

// The fitted casts of the text columns of numbers, or None (also for a model fitted before
// they were kept).
py::object casts_of(py::handle self) { return py::getattr(self, k_text_number_casts(), py::none()); }

// The frame as the column models read it: text numbers as numbers.
py::object as_fitted(py::handle self, py::object df) {
    py::object casts = casts_of(self);
    // Without casts the very object passed in goes on, with no copy made, so the unfold block then
    // works on the caller's own frame.
    return casts.is_none() ? df : qn::getattr(casts, k_transform())(df);
}

py::object concat_columns(py::handle frames) {
    // With axis=1 pandas lines rows up by index label, not by position. Frames whose indexes
    // differ would give extra rows filled with missing values.
    return qn::getattr(qn::imports().pandas.module(), k_concat())(frames, "axis"_a = 1);
}

// dict(name=name, **config), with the errors that call would raise.
py::dict named_entry(py::handle name, py::handle config) {
    py::dict out;
    // Set first so that the name leads the entry, and so that the duplicate test below also sees
    // it.
    out["name"] = name;
    py::object pairs = qn::getattr(config, k_items())();
    for (py::handle pair : py::iter(pairs)) {
        py::object key = qn::get_item(pair, py::int_(0));
        // Python's ** unpacking takes string keys only, so a key such as 3 is refused here as it
        // would be there.
        if (!PyUnicode_Check(key.ptr())) {
            qn::raise(PyExc_TypeError, "keywords must be strings");
        }
        // A config that brings its own "name" is an error, not an override: for the column "age",
        // a config of {"name": "x"} raises instead of renaming the entry.
        if (qn::contains(out, key)) {
            qn::raise(PyExc_TypeError,
                      "dict() got multiple values for keyword argument '" + qn::text(key) + "'");
        }
        out[key] = qn::get_item(pair, py::int_(1));
    }
    return out;
}
} // namespace

PYBIND11_MODULE(ferrazine, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ collections_abc = py::module_::import("collections.abc");
    // The method signatures below mention these names, so they are made available as attributes of
    // the module.
    for (const char *name : {"Any", "Dict", "List", "Optional", "Sequence"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("MutableMapping") = collections_abc.attr("MutableMapping");
    m.attr("pd") = qn::imports().pandas.module();
    // The package is still loading when it imports this module; holding it is enough for the
    // constructor to find the factory later.
    qn::imports().kit.model_package();
    py::object DataFrameMeta = py::module_::import("quillane.metadata").attr("DataFrameMeta");
    // The additional reference keeps the class alive after the local object goes out of scope; the
    // global pointer would otherwise not hold it.
    g_data_frame_meta = DataFrameMeta.inc_ref().ptr();
    m.attr("DataFrameMeta") = DataFrameMeta;
    m.attr("Association") = py::module_::import("quillane.metadata.rules").attr("Association");
    py::object Model = py::module_::import("quillane.model.base").attr("Model");
    g_model = Model.inc_ref().ptr();
    m.attr("Model") = Model;
    m.attr("axes_grid") = qn::imports().kit.axes_grid();

    py::object str_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    // Both bases are subscripted generics, Model[DataFrameMeta] and MutableMapping[str, Model].
    // MutableMapping builds its mixin methods, such as keys and items, on the five item methods
    // defined below.
    py::object bases =
        py::make_tuple(Model[DataFrameMeta],
                       collections_abc.attr("MutableMapping")[py::make_tuple(str_type, Model)]);

    py::object cls =
        qn::ClassBuilder(m, "DataFrameModel", bases)
            .doc(
                "A model of a whole data frame: one column model per column of its meta.\n\n"
                "The column models are fitted on the same frame and sampled in order, each under\n"
                "the caller's conditions joined with the columns sampled before it.\n\n"
                "Parameters\n----------\n"
                "meta : DataFrameMeta\n    The description of the frame; the model keeps a "
                "copy of it.\n"
                "models : sequence of Model, optional\n    The column models. When None, the "
                "model factory builds one per child of the meta.\n")
            .def("__init__", {"self", "meta: DataFrameMeta",
                              "models: Optional[Sequence[Model]]"_p = py::none()},
                 [](qn::Defining cls, py::handle self, py::object meta, py::object models) {
                     // The row count that update_model writes and the entries that __setitem__ and
                     // __delitem__ change belong to this copy, so the caller's meta object does
                     // not receive them.
                     py::object copy = qn::getattr(meta, k_copy())();
                     qn::getattr(qn::super(cls, self), k_dunder_init())("meta"_a = copy);
                     // Only None calls the factory. An empty sequence is taken as given and makes
                     // a model without children.
                     if (models.is_none()) {
                         py::object builder = model_builder_class()();
                         py::object annotations = qn::getattr(meta, k_annotations());
                         py::list built;
                         // The children are built from the entries of the meta that was passed in,
                         // in its order, which becomes the order of fitting and sampling.
                         for (py::handle pair : py::iter(qn::getattr(meta, k_items())())) {
                             py::object child_name = qn::get_item(pair, py::int_(0));
                             py::object child = qn::get_item(pair, py::int_(1));
                             // Membership in annotations chooses the route: a child listed there
                             // goes through the builder's annotation method, and the rest are
                             // handed to the builder by a plain call.
                             if (qn::contains(annotations, child_name)) {
                                 built.append(
                                     qn::getattr(builder, k_from_annotation_attr())(child));
                             } else {
                                 built.append(builder(child));
                             }
                         }
                         models = std::move(built);
                     }
                     // Stored in the backing attribute under each model's own name, so the order
                     // of the sequence is kept but its positions are not.
                     qn::setattr(self, k_children_attr(), models_by_name(models));
                 })
            .def(
                "fit", {"self", "df: pd.DataFrame"},
                [](qn::Defining cls, py::handle self, py::object df) {
                    if (holds_extracted_metas(self)) {
                        // A collection put together from an extracted meta's columns has no
                        // row count of its own; extracting it would re-extract the column metas
                        // it shares with that meta.
                        qn::setattr(self, k_fitted(), py::bool_(true));
                    } else {
                        // The base class sees df as the caller gave it, before text numbers are
                        // cast and before the frame is unfolded.
                        qn::getattr(qn::super(cls, self), k_fit())("df"_a = df);
                    }
                    // Must be stored before the children run, since as_fitted reads the casts back
                    // from self. Fitting again replaces the casts of the earlier fit.
                    qn::setattr(self, k_text_number_casts(),
                                qn::text_number_casts(children_of(self), df, "text_numbers"));
                    run_unfolded(self, as_fitted(self, df), k_fit());
                    // Returning the model itself allows chained calls such as
                    // model.fit(df).sample(10).
                    return qn::self_ref(self);
                },
                qn::doc("Fit every column model on df, in order.\n\n"
                        "df is reshaped in place into the children's layout while the column "
                        "models run,\nand given back as it was (columns, order, dtypes and "
                        "values) when they have finished."))
            .def(
                "update_model", {"self", "df: pd.DataFrame"},
                [](py::handle self, py::object df) {
                    py::object meta = qn::getattr(self, k_meta());
                    py::object seen = qn::getattr(meta, k_num_rows());
                    py::object rows = py::int_(qn::length(df));
                    // Both None and 0 count as nothing seen yet, which also keeps None out of the
                    // addition. With 100 rows seen, a batch of 20 gives 120; with None it gives
                    // 20.
                    if (qn::truthy(seen)) {
                        rows = qn::steal(PyNumber_Add(seen.ptr(), rows.ptr()));
                    }
                    // Written before the children run, so the meta's count already includes this
                    // batch while they update.
                    qn::setattr(meta, k_num_rows(), rows);
                    // Uses the casts kept from fit and does not work out new ones from the batch,
                    // so the children go on reading the columns in the form they were fitted on.
                    run_unfolded(self, as_fitted(self, df), k_update_model());
                    return qn::self_ref(self);
                },
                qn::doc("Fold a further batch of rows into every column model, in order."))
            .def(
                "sample",
                {"self", "n: Optional[int]"_p = py::none(), "produce_nans: bool"_p = true,
                 "conditions: Optional[pd.DataFrame]"_p = py::none(),
                 "associations: Optional[List[Association]]"_p = py::none(), "-> pd.DataFrame"},
                [](py::handle self, std::optional<qn::Exact<py::int_>> n, py::object produce_nans,
                   py::object conditions, std::optional<qn::Exact<py::list>> associations) {
                    py::object rows;
                    // An explicit n wins over the length of conditions. With neither there is no
                    // way to tell how many rows to make, hence the error.
                    if (n) {
                        rows = *n;
                    } else if (conditions.is_none()) {
                        qn::raise(PyExc_ValueError,
                                  "One of 'n' or 'conditions' must not be None.");
                    } else {
                        rows = py::int_(qn::length(conditions));
                    }
                    py::object rules =
                        associations ? py::object(*associations) : py::object(py::none());
                    // The rules are checked before the first child is sampled, so rules that a
                    // child refuses stop the call before rows are drawn.
                    if (associations) {
                        qn::getattr(self, k_check_associations())(rules);
                    }
                    py::list dfs;
                    for (py::handle child : children_of(self)) {
                        // Each child gets the same row count and the same rules; only the
                        // conditions grow from one child to the next.
                        py::object sampled = qn::getattr(child, k_sample())(
                            "n"_a = rows, "produce_nans"_a = produce_nans,
                            "conditions"_a = conditions, "associations"_a = rules);
                        py::list joined;
                        // May be None on the first pass. pandas.concat drops None entries as long
                        // as one real frame is in the list, and sampled is that frame.
                        joined.append(conditions);
                        joined.append(sampled);
                        // Given conditions with column x and children a and b, a is sampled under
                        // x and b under x and a.
                        conditions = concat_columns(joined);
                        // Collected apart from the conditions, so the result holds only sampled
                        // columns: a and b in the same example, without x.
                        dfs.append(sampled);
                    }
                    // pandas.concat raises on an empty list. A model without children gives a
                    // frame of the requested length with no columns instead.
                    if (dfs.empty()) {
                        return qn::getattr(qn::imports().pandas.module(), k_data_frame())(
                            "index"_a =
                                qn::getattr(qn::imports().pandas.module(), k_range_index())(rows));
                    }
                    py::object out = concat_columns(dfs);
                    py::object casts = casts_of(self);
                    if (!casts.is_none()) {
                        // inplace is asked for, but the returned object is what is kept, so the
                        // code does not depend on the frame staying the same object.
                        out = qn::getattr(casts, k_inverse_transform())(out, "inplace"_a = true);
                    }
                    // The return value is dropped and out is returned, so the meta's revert has to
                    // change the frame in place.
                    qn::getattr(qn::getattr(self, k_meta()), k_revert())(out);
                    return out;
                },
                qn::doc("Generate a frame by sampling the column models in order.\n\n"
                        "Parameters\n----------\n"
                        "n : int, optional\n    Number of rows; taken from conditions when "
                        "None.\n"
                        "produce_nans : bool\n    Whether the column models add missing values.\n"
                        "conditions : pandas.DataFrame, optional\n    Columns that every column "
                        "model is sampled under, together with the\n    columns sampled before "
                        "it.\n"
                        "associations : list of Association, optional\n    Rules passed to every "
                        "column model.\n\n"
                        "Returns\n-------\npandas.DataFrame\n    The columns of the column models "
                        "only, in order."))
            .def(
                "check_associations", {"self", "associations: List[Association]", "-> None"},
                [](py::handle self, qn::Exact<py::list> associations) {
                    // Stops at the first child that raises; the children after it are then not
                    // asked.
                    for (py::handle child : children_of(self)) {
                        qn::getattr(child, k_check_associations())(associations);
                    }
                },
                qn::doc("Let every column model check the association rules."))
            .def_property(
                "children",
                [](py::handle self) {
                    py::list out;
                    // Iterates and looks up through self and not through the backing dict, so a
                    // subclass that overrides either method also changes what fit, sample and the
                    // other loops see.
                    for (py::handle key : py::iter(self)) {
                        out.append(qn::get_item(self, key));
                    }
                    return out;
                },
                [](py::handle self, py::object models) {
                    // Replaces the whole set of models and keys them by name again. The meta is
                    // left as it is, unlike with item assignment.
                    qn::setattr(self, k_children_attr(), models_by_name(models));
                },
                "The column models, in order.")
            .def(
                "plot", {"self", "ax: Optional[plt.Axes]"_p = py::none(), "-> plt.Figure"},
                [](py::handle self, py::object ax) {
                    const py::ssize_t count = qn::length(self);
                    py::object figure;
                    if (ax.is_none()) {
                        // The width grows with the number of models: three give a figure of 18 by
                        // 8 inches.
                        py::object made = qn::getattr(qn::imports().lib.pyplot(), k_subplots())(
                            "figsize"_a = py::make_tuple(6 * count, 8));
                        figure = qn::get_item(made, py::int_(0));
                        ax = qn::get_item(made, py::int_(1));
                    } else {
                        // With axes from the caller no figure is made; the one the axes already
                        // belong to is returned.
                        figure = qn::getattr(ax, k_get_figure())();
                    }
                    // Without models there are no panels to lay out, so the figure goes back
                    // before the grid is built.
                    if (count == 0) {
                        return figure;
                    }
                    py::list row_titles;
                    // A single blank title asks the grid for one row, while the column titles are
                    // the model names.
                    row_titles.append(py::str(""));
                    py::list col_titles = qn::new_list(qn::getattr(self, k_keys())());
                    py::object panels = qn::imports().kit.axes_grid()(
                        ax, "row_titles"_a = row_titles, "col_titles"_a = col_titles,
                        "wspace"_a = 0.5, "sharey"_a = false);
                    py::ssize_t i = 0;
                    for (py::handle child : children_of(self)) {
                        // Panels are taken by position, so the children must come in the same
                        // order as the keys used for the column titles.
                        qn::getattr(child, k_plot())(qn::get_item(panels, py::int_(i++)));
                    }
                    qn::getattr(qn::imports().lib.pyplot(), k_tight_layout())();
                    return figure;
                },
                qn::doc("Draw every column model into one panel of a figure; returns the figure."))
            .def(
                "diagnostics", {"self", "-> dict"},
                [](py::handle self) {
                    py::dict out;
                    for (py::handle child : children_of(self)) {
                        py::object result = qn::getattr(child, k_diagnostics())();
                        // Keyed by the model's own name, not by the key under which it is stored;
                        // of two models with one name, the later result stays.
                        set_item(out, qn::getattr(child, k_name()), result);
                    }
                    return out;
                },
                qn::doc("The diagnostics of every column model, by name."))
            .def("__getitem__", {"self", "k: str", "-> Model"},
                 [](py::handle self, qn::Exact<py::str> k) {
                     return qn::get_item(qn::getattr(self, k_children_attr()), k);
                 })
            .def("__iter__", {"self"},
                 [](py::handle self) {
                     // Yields the column names, as mappings do, and not the models.
                     return qn::steal(PyObject_GetIter(qn::getattr(self, k_children_attr()).ptr()));
                 })
            .def("__len__", {"self", "-> int"},
                 [](py::handle self) {
                     return py::int_(qn::length(qn::getattr(self, k_children_attr())));
                 })
            .def("__setitem__", {"self", "k: str", "v: Model", "-> None"},
                 [](py::handle self, qn::Exact<py::str> k, py::object v) {
                     // The column model first, then its meta; nothing is undone when the meta
                     // refuses.
                     set_item(qn::getattr(self, k_children_attr()), k, v);
                     // Keeps the meta's entries in step with the models, so that the new column is
                     // described as well as modelled.
                     set_item(qn::getattr(self, k_meta()), k, qn::getattr(v, k_meta()));
                 })
            .def("__delitem__", {"self", "k: str", "-> None"},
                 [](py::handle self, qn::Exact<py::str> k) {
                     // An unknown name raises here, before the meta is touched.
                     del_item(qn::getattr(self, k_children_attr()), k);
                     del_item(qn::getattr(self, k_meta()), k);
                 })
            .def(
                "get_config", {"self", "-> dict"},
                [](py::handle self) {
                    py::dict out;
                    for (py::handle child : children_of(self)) {
                        py::object config = qn::getattr(child, k_get_config())();
                        // Popping takes the type out of the configuration, because it becomes the
                        // key of the group and is not repeated in the entries.
                        py::object type = qn::getattr(config, k_pop())("type");
                        py::dict entry = named_entry(qn::getattr(child, k_name()), config);
                        // Returns a borrowed reference, or null both for a missing key and for a
                        // failure such as an unhashable type; the PyErr_Occurred test tells the
                        // two apart.
                        PyObject *group = PyDict_GetItemWithError(out.ptr(), type.ptr());
                        if (group == nullptr) {
                            if (PyErr_Occurred()) {
                                throw py::error_already_set();
                            }
                            out[type] = py::list();
                            // Fetched again so that group points at the list the dict now owns.
                            // The borrowed pointer stays valid because out keeps the list alive.
                            group = PyDict_GetItemWithError(out.ptr(), type.ptr());
                        }
                        // The list takes its own reference to the entry. Two columns a and b of
                        // one type T end up as {"T": [{"name": "a", ...}, {"name": "b", ...}]}.
                        if (PyList_Append(group, entry.ptr()) < 0) {
                            throw py::error_already_set();
                        }
                    }
                    return out;
                },
                qn::doc("The configuration form: model type to the list of its columns' "
                        "configurations,\neach led by the column name."))
            .def(
                "to_dict", {"self", "-> Dict[str, object]"},
                [](py::handle self) {
                    py::dict out;
                    py::handle type(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
                    // The name of the instance's actual class, so a subclass writes its own name
                    // here.
                    out["class_name"] = qn::getattr(type, k_dunder_name());
                    out["meta"] = qn::getattr(qn::getattr(self, k_meta_attr()), k_to_dict())();
                    py::dict children;
                    for (py::handle child : children_of(self)) {
                        py::object name = qn::getattr(child, k_name());
                        set_item(children, name, qn::getattr(child, k_to_dict())());
                    }
                    out["children"] = children;
                    // Only where there are any, so every other model keeps its form.
                    py::object casts = casts_of(self);
                    if (!casts.is_none()) {
                        out["text_number_casts"] = qn::getattr(casts, k_to_dict())();
                    }
                    return out;
                },
                qn::doc("The dictionary form: class name, meta, the column models' "
                        "dictionaries by name and,\nwhere text columns of numbers were fitted as "
                        "numbers, their casts."))
            .def_classmethod(
                "from_dict", {"cls", "d: dict", "-> DataFrameModel"},
                [](py::handle, qn::Exact<py::dict> d) {
                    py::object meta = qn::getattr(py::handle(g_data_frame_meta),
                                                  k_from_dict())(qn::get_item(d, py::str("meta")));
                    py::object stored = qn::get_item(d, py::str("children"));
                    py::object rebuild =
                        qn::getattr(py::handle(g_model), k_from_dict_with_class_name());
                    // Remains a list even when no children were stored, so the constructor does
                    // not take its None path and build fresh models from the meta.
                    py::list models;
                    // Only the stored values are read. The names come from the rebuilt models,
                    // which the constructor keys again in this order.
                    for (py::handle child : py::iter(qn::getattr(stored, k_values())())) {
                        models.append(rebuild(child));
                    }
                    // Always the data-frame model itself: the stored class name is not read.
                    py::object model =
                        py::handle(g_data_frame_model)("meta"_a = meta, "models"_a = models);
                    PyObject *casts = PyDict_GetItemString(d.ptr(), "text_number_casts");
                    // When the key is absent the attribute is left unset, and casts_of then
                    // reports None, so dictionaries without casts load as well.
                    if (casts != nullptr) {
                        qn::setattr(model, k_text_number_casts(),
                                    qn::getattr(qn::imports().kit.DataFrameTransformer(),
                                                k_from_dict())(py::handle(casts)));
                    }
                    return model;
                },
                qn::doc("Rebuild a data-frame model from its dictionary form."))
            .finish();
    // Keeps the finished class for from_dict, with a reference of its own.
    g_data_frame_model = cls.inc_ref().ptr();
}

// quillane.model.base: the column-model bases Model, DiscreteModel, ContinuousModel and the
// marker NonAssociationModel, with fitting of the meta, missing values, the dictionary form and
// the registry by class name.
#include <quillane/quillane.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace {
// Creates the Python base classes that column models derive from and leaves drawing values to
// them, since sample is abstract here. An instance keeps its meta in one attribute, and the
// read-only properties fetch from that meta at each access. Fitting runs through fit_meta, which
// brings the meta up to date and then sets the fitted flag. Storing and rebuilding both rest on
// constructor_parameters: to_dict writes the parameters it finds on the instance, and from_dict
// hands the same names back to the constructor. The module initialiser must have filled
// g_meta_class before a dictionary can be turned into a model.
QN_NAME(k_rng, "_rng")
QN_NAME(k_code, "__code__")
QN_NAME(k_wrapped, "__wrapped__")
QN_NAME(k_mro, "__mro__")
QN_NAME(k_co_varnames, "co_varnames")
QN_NAME(k_co_argcount, "co_argcount")
QN_NAME(k_co_kwonlyargcount, "co_kwonlyargcount")
QN_NAME(k_text, "text")
QN_NAME(k_trans_axes, "transAxes")

PyObject *g_meta_class = nullptr;

// Gives the runtime type, so an instance of a subclass reports its own class name in to_dict,
// get_config and the repr. The handle is borrowed: the object keeps its type alive, and the result
// must not be held beyond it.
py::handle type_of(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())); }

// Reads the attribute afresh at each call, so a meta assigned through the `meta` property is seen
// at once by the properties, fitting and storing.
py::object meta_of(py::handle self) { return qn::getattr(self, k_meta_attr()); }

// A meta attribute read through the model; None when the meta's class has no such attribute at
// all (a DataFrameMeta has neither nan_freq nor dtype), while errors of a present one propagate.
py::object meta_value(py::handle self, const qn::Name &attr) {
    py::object meta = meta_of(self);
    // Looks at the type and the instance dictionary instead of asking the meta itself, because
    // PyObject_HasAttr on the meta would run a property getter and swallow its error, turning a
    // failing attribute into an absent one.
    if (!PyObject_HasAttr(type_of(meta).ptr(), attr.s) &&
        !PyDict_Contains(qn::getattr(meta, k_dunder_dict()).ptr(), attr.s)) {
        return py::none();
    }
    return qn::getattr(meta, attr);
}

// The parameter names of every __init__ along the MRO (most derived first, each name once),
// without `self` and `meta`: the constructor parameters that to_dict and from_dict carry.
std::vector<py::object> constructor_parameters(py::handle cls) {
    // A vector searched linearly keeps the names in MRO order, which a set would lose.
    std::vector<py::object> names;
    py::tuple mro = qn::getattr(cls, k_mro());
    for (py::handle klass : mro) {
        // The class's own namespace is read, not the attribute: getattr would return an inherited
        // __init__ again for a class that defines none.
        py::object ns = qn::getattr(klass, k_dunder_dict());
        PyObject *init = PyMapping_GetItemString(ns.ptr(), "__init__");
        if (init == nullptr) {
            // The failed lookup leaves a KeyError set, which has to be cleared before further
            // Python calls are made.
            PyErr_Clear();
            continue;
        }
        py::object fn = py::reinterpret_steal<py::object>(init);
        // A decorator built on functools.wraps leaves the real function in __wrapped__. Without
        // following the chain, the names collected would be those of the wrapper, often just args
        // and kwargs.
        while (PyObject_HasAttr(fn.ptr(), k_wrapped().s)) {
            fn = qn::getattr(fn, k_wrapped());
        }
        if (!PyObject_HasAttr(fn.ptr(), k_code().s)) {
            continue; // a builtin __init__ (object's) declares nothing
        }
        py::object code = qn::getattr(fn, k_code());
        py::tuple varnames = qn::getattr(code, k_co_varnames());
        // co_varnames starts with the positional parameters, then the keyword-only ones, and only
        // then *args, **kwargs and the locals, so the sum of the two counts cuts off exactly the
        // named parameters. For `__init__(self, meta, a, *, b, **kw)` the counts are 3 and 1, and
        // the loop visits indices 1 to 3: meta, a and b.
        const auto count = qn::getattr(code, k_co_argcount()).cast<py::ssize_t>() +
                           qn::getattr(code, k_co_kwonlyargcount()).cast<py::ssize_t>();
        // Starts at 1 to leave out `self`, going by position and not by name.
        for (py::ssize_t i = 1; i < count && i < static_cast<py::ssize_t>(varnames.size()); ++i) {
            py::object name = varnames[static_cast<size_t>(i)];
            // from_dict passes the meta separately, rebuilt from its own dictionary, so it must
            // not be collected as an ordinary parameter.
            if (qn::compare(name, py::str("meta"), Py_EQ)) {
                continue;
            }
            // A parameter that a subclass repeats from its base is met twice along the MRO; the
            // first sighting, in the more derived class, fixes its place.
            const bool seen = std::any_of(names.begin(), names.end(), [&](const py::object &n) {
                return qn::compare(n, name, Py_EQ);
            });
            if (!seen) {
                names.push_back(name);
            }
        }
    }
    return names;
}

// Class name -> class over cls and every subclass; sorted by dotted path so that the class kept
// for a shared name is always the same one.
py::dict registry_of(py::handle cls) {
    py::set classes = qn::imports().kit.get_all_subclasses()(cls);
    // The class itself is added so that a dictionary naming the very class the lookup starts from
    // is found too.
    classes.add(cls);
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
        // A later entry overwrites an earlier one of the same name, so of a.X and b.X the registry
        // keeps b.X, the last in path order.
        registry[qn::getattr(entry.second, k_dunder_name())] = entry.second;
    }
    return registry;
}

// Shared by fit and update_model, which differ in `update`. With a meta that already has a row
// count, fit does not read `df` here at all and just sets the flag, while update_model folds the
// rows in; with no count, both extract.
py::object fit_meta(py::handle self, py::handle df, bool update) {
    py::object meta = meta_of(self);
    // A meta that never saw rows has no count; one that did (or was given one) is kept and only
    // folds a later batch in.
    if (qn::getattr(meta, k_num_rows()).is_none()) {
        qn::getattr(meta, k_extract())(df);
    } else if (update) {
        qn::getattr(meta, k_update_meta())(df);
    }
    // Set after the meta work, so an extraction that raises leaves the flag as it was.
    qn::setattr(self, k_fitted(), py::bool_(true));
    return qn::self_ref(self);
}

py::object add_nans(py::object values, py::object nan_freq) {
    // None is tested first because ordering None against 0 raises a TypeError in Python.
    if (nan_freq.is_none() || !qn::compare(nan_freq, py::int_(0), Py_GT)) {
        return values; // no draw at all, so the process-wide random stream is left as it was
    }
    const py::ssize_t n = qn::length(values);
    // Draws come from NumPy's process-wide state, so np.random.seed makes sampling reproducible.
    py::object draws =
        qn::getattr(qn::imports().numpy.module().attr("random"), k_random_sample())("size"_a = n);
    // The comparison must stay elementwise and give an array of booleans, hence the direct call in
    // place of qn::compare, which is used for single truth values. Draws lie in [0, 1) and the
    // test is strict: with nan_freq 0.25 a draw of 0.1 marks its entry and 0.25 does not, and with
    // nan_freq 1 every entry is marked.
    py::object missing = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(draws.ptr(), nan_freq.ptr(), Py_LT));
    if (!missing) {
        throw py::error_already_set();
    }
    py::handle series_type = qn::imports().pandas.module().attr("Series");
    const int is_series = PyObject_IsInstance(values.ptr(), series_type.ptr());
    if (is_series < 0) {
        throw py::error_already_set();
    }
    if (is_series == 1) {
        // The condition is a plain array, so it is applied by position and the index of the Series
        // plays no part.
        return qn::getattr(values, k_mask())(missing);
    }
    // Other containers pass through a temporary Series so that the same masking rule serves them
    // all.
    py::object masked = qn::getattr(series_type(values), k_mask())(missing);
    const int is_array =
        PyObject_IsInstance(values.ptr(), qn::imports().numpy.module().attr("ndarray").ptr());
    if (is_array < 0) {
        throw py::error_already_set();
    }
    // Converts back to the caller's kind as far as the two cases go: an array stays an array,
    // while a tuple, for instance, comes back as a list.
    return is_array == 1 ? qn::getattr(masked, k_to_numpy())() : qn::getattr(masked, k_tolist())();
}

// Collects in order of precedence: the class name and the meta, then the weights, then the
// constructor parameters that are still absent.
py::dict to_dict(py::handle self) {
    py::dict d;
    // This key is what from_dict_with_class_name looks up to choose the class.
    d["class_name"] = qn::getattr(type_of(self), k_dunder_name());
    d["meta"] = qn::getattr(meta_of(self), k_to_dict())();
    py::object weights = qn::getattr(self, k_get_weights())();
    // Accepts any mapping, not just a dict, and returns a new list whose reference the loop takes
    // over.
    PyObject *items = PyMapping_Items(weights.ptr());
    if (items == nullptr) {
        throw py::error_already_set();
    }
    for (py::handle kv : py::reinterpret_steal<py::list>(items)) {
        // Weights are written over what is there, so get_weights must not use the keys
        // "class_name" or "meta" for anything else.
        d[kv[py::int_(0)]] = kv[py::int_(1)];
    }
    // Constructor parameters held as plain instance attributes, for the subclasses' from_dict.
    py::dict state = qn::getattr(self, k_dunder_dict());
    for (const py::object &name : constructor_parameters(type_of(self))) {
        // A weight of the same name wins over the attribute. A parameter kept under another
        // attribute name, such as `_size` for `size`, is not stored, and from_dict then leaves it
        // to the constructor's default.
        if (!d.contains(name) && state.contains(name)) {
            d[name] = state[name];
        }
    }
    return d;
}

py::object from_dict(py::handle cls, py::dict d) {
    py::object meta_dict = qn::get_item(d, py::str("meta"));
    // This is the class name inside the meta's dictionary, not the model's own one at the top
    // level.
    py::object class_name = qn::get_item(meta_dict, py::str("class_name"));
    py::object meta =
        qn::getattr(py::handle(g_meta_class), k_from_name_and_dict())(class_name, meta_dict);
    py::dict kwargs;
    kwargs["meta"] = meta;
    for (const py::object &name : constructor_parameters(cls)) {
        // Absent parameters are left out instead of being passed as None, so defaults apply; a
        // parameter without a default makes the constructor raise. Entries that are no constructor
        // parameter, such as weights, are ignored.
        if (d.contains(name)) {
            kwargs[name] = d[name];
        }
    }
    // The instance comes straight from the constructor, so a class using the base __init__ starts
    // with the fitted flag false even if the stored model had been fitted.
    return cls(**kwargs);
}

py::object plot(py::handle self, py::object ax) {
    py::object fig;
    // pyplot is asked for in this branch alone; a caller that brings its own axes gets the figure
    // those axes belong to.
    if (ax.is_none()) {
        py::tuple made = qn::getattr(qn::imports().lib.pyplot(),
                                     k_subplots())("figsize"_a = py::make_tuple(7, 4));
        fig = made[0];
        ax = made[1];
    } else {
        fig = qn::getattr(ax, k_get_figure())();
    }
    // The base has nothing learnt to draw: it labels the panel so a grid keeps its layout.
    py::str label = py::str("{}({})").format(qn::getattr(type_of(self), k_dunder_name()),
                                             qn::getattr(self, k_name()));
    // transAxes measures in fractions of the panel, so (0.5, 0.5) is its centre whatever the data
    // limits are.
    qn::getattr(ax, k_text())(0.5, 0.5, label, "ha"_a = "center", "va"_a = "center",
                              "transform"_a = qn::getattr(ax, k_trans_axes()));
    qn::getattr(ax, k_set_axis_off())();
    return fig;
}

constexpr const char k_model_doc[] =
    "Base class of the column models and of the data-frame model.\n\n"
    "A model is generic in the type of its meta. It holds the meta, fits it on a frame, samples\n"
    "new values and stores itself as a dictionary.\n\n"
    "Parameters\n----------\n"
    "meta : Meta\n    The description of the modelled column (or frame).\n";
} // namespace

PYBIND11_MODULE(base, m) {
    py::module_ typing = py::module_::import("typing");
    py::module_ abc = py::module_::import("abc");
    // The results of these four calls are dropped: they make a failing lookup show up when the
    // module is imported and not in the middle of a fit. pyplot is not among them, as plot alone
    // needs it.
    qn::imports().numpy.module();
    qn::imports().pandas.module();
    qn::imports().numpy.default_rng();
    qn::imports().kit.get_all_subclasses();
    py::object Meta = py::module_::import("quillane.metadata.base.meta").attr("Meta");
    // The extra reference is never given back, so the class stays alive for the raw pointer that
    // from_dict reads.
    g_meta_class = Meta.inc_ref().ptr();
    py::module_ brisvel = py::module_::import("quillane.metadata.base.brisvel");
    py::object Nominal = brisvel.attr("Nominal");
    py::object Affine = brisvel.attr("Affine");
    py::object ModelNotFittedError =
        py::module_::import("quillane.model.exceptions").attr("ModelNotFittedError");
    m.attr("Meta") = Meta;
    m.attr("ModelNotFittedError") = ModelNotFittedError;

    py::object TypeVar = typing.attr("TypeVar");
    py::object Generic = typing.attr("Generic");
    py::object MetaType = TypeVar("MetaType", "bound"_a = Meta);
    py::object NominalType = TypeVar("NominalType", "bound"_a = Nominal);
    py::object AffineType = TypeVar("AffineType", "bound"_a = Affine);
    py::object NType = brisvel.attr("NType");
    py::object AType = brisvel.attr("AType");
    // The bound is a string, a forward reference, because the class Model is not created until
    // further down.
    py::object ModelType = TypeVar("ModelType", "bound"_a = "Model");
    m.attr("MetaType") = MetaType;
    m.attr("NominalType") = NominalType;
    m.attr("AffineType") = AffineType;
    m.attr("NType") = NType;
    m.attr("AType") = AType;
    m.attr("ModelType") = ModelType;

    py::dict abc_kwds;
    // ABCMeta is what enforces the abstract `sample`: creating an instance of a class that does
    // not define it raises a TypeError.
    abc_kwds["metaclass"] = abc.attr("ABCMeta");

    py::object Model =
        qn::ClassBuilder(m, "Model", py::make_tuple(Generic[MetaType]), abc_kwds)
            .doc(k_model_doc)
            .def("__init__", {"self", "meta"},
                 [](py::handle self, py::object meta) {
                     qn::setattr(self, k_meta_attr(), meta);
                     // Starts false even when the meta already holds rows; it takes a call to fit
                     // or update_model to set it.
                     qn::setattr(self, k_fitted(), py::bool_(false));
                     // Each instance gets its own generator with a fresh seed. np.random.seed has
                     // no effect on it, unlike on the draws in add_nans, so the two streams have
                     // to be controlled separately.
                     qn::setattr(self, k_rng(), qn::imports().numpy.default_rng()());
                 })
            .def("__repr__", {"self"},
                 [](py::handle self) {
                     return py::str("{}(meta={!r})")
                         .format(qn::getattr(type_of(self), k_dunder_name()), meta_of(self));
                 })
            .def_property(
                "meta", [](py::handle self) { return meta_of(self); },
                [](py::handle self, py::object value) { qn::setattr(self, k_meta_attr(), value); },
                "The meta of the model (the same object as `_meta`).")
            .def_property(
                "name",
                [](py::handle self) { return qn::getattr(meta_of(self), k_name()); }, nullptr,
                "The name of the modelled column: the meta's name.")
            .def_property(
                "nan_freq", [](py::handle self) { return meta_value(self, k_nan_freq()); }, nullptr,
                "The meta's fraction of missing values.")
            .def_property(
                "num_rows",
                [](py::handle self) { return qn::getattr(meta_of(self), k_num_rows()); },
                nullptr, "The number of rows the meta has seen.")
            .def_property(
                "dtype", [](py::handle self) { return meta_value(self, k_dtype()); }, nullptr,
                "The dtype name of the meta's values.")
            .def(
                "fit", {"self", "df: pd.DataFrame"},
                [](py::handle self, py::object df) {
                    return fit_meta(self, df, false);
                },
                qn::doc("Fit the model on a data frame.\n\n"
                        "The base extracts the meta from `df` when it has never been extracted and "
                        "marks the model fitted; subclasses call it first.\n\n"
                        "Returns\n-------\nModel\n    The model itself.\n"))
            .def(
                "update_model", {"self", "df: pd.DataFrame"},
                [](py::handle self, py::object df) { return fit_meta(self, df, true); },
                qn::doc("Fold a further batch of rows into the model.\n\n"
                        "The base folds the batch into the meta (categories, bounds, row "
                        "count), or "
                        "extracts the meta from it when it has never been extracted.\n\n"
                        "Returns\n-------\nModel\n    The model itself.\n"))
            .def_abstract(
                "sample",
                {"self", "n"_p = py::none(), "produce_nans"_p = true, "conditions"_p = py::none(),
                 "associations"_p = py::none()},
                qn::abstract{},
                qn::doc("Sample a data frame with one column named after the model.\n\n"
                        "Parameters\n----------\n"
                        "n : int, optional\n    Number of rows.\n"
                        "produce_nans : bool, default True\n    Whether to add missing values.\n"
                        "conditions : pandas.DataFrame, optional\n    Columns sampled before.\n"
                        "associations : list of Association, optional\n"))
            .def(
                "add_nans", {"self", "values: pd.Series", "nan_freq"_p = py::none(),
                             "-> pd.Series"},
                [](py::handle, py::object values, py::object nan_freq) {
                    // The model's own nan_freq is not consulted: a caller who omits the argument
                    // gets the values back unchanged and has to pass the frequency to have any
                    // replaced.
                    return add_nans(std::move(values), std::move(nan_freq));
                },
                qn::doc("Replace entries by missing values, each with probability `nan_freq`.\n\n"
                        "The result has the length and order of `values`: a Series (same index and "
                        "name) for a Series, an array for an array, a list otherwise. With "
                        "`nan_freq` None or not above 0 `values` is returned unchanged and no "
                        "random draw is made. The draws come from NumPy's process-wide random "
                        "state.\n"))
            .def(
                "check_associations", {"self", "associations"},
                [](py::handle, qn::Exact<py::list>) {},
                qn::doc("Check the association rules that will be passed to `sample`.\n\n"
                        "The base accepts every list of rules.\n"))
            .def(
                "get_weights", {"self"}, [](py::handle) { return py::dict(); },
                qn::doc("The learnt state that `to_dict` stores beside the meta; empty for the "
                        "base.\n"))
            .def(
                "get_config", {"self", "-> dict"},
                [](py::handle self) {
                    // A new dict for each call, so a caller or an override can add entries without
                    // touching shared state.
                    py::dict d;
                    d["type"] = qn::getattr(type_of(self), k_dunder_name());
                    return d;
                },
                qn::doc("The model's configuration: a new dict holding its type (the class "
                        "name).\n"))
            .def(
                "diagnostics", {"self"},
                [](py::handle self) {
                    py::dict d;
                    d["model_type"] = qn::getattr(type_of(self), k_dunder_name());
                    py::dict meta_diag = qn::getattr(meta_of(self), k_diagnostics())();
                    for (auto kv : meta_diag) {
                        // Copied after the model type, which therefore comes first in the summary;
                        // a diagnostics entry called "model_type" would replace it.
                        d[kv.first] = kv.second;
                    }
                    return d;
                },
                qn::doc("A short summary: the model type followed by the meta's diagnostics.\n"))
            .def(
                "plot", {"self", "ax"_p = py::none(), qn::varkw("kwargs")},
                [](py::handle self, py::object ax, py::kwargs) {
                    // Extra keyword arguments are accepted and dropped by the base, so one call
                    // can pass options meant for overriding models to any model.
                    return plot(self, std::move(ax));
                },
                qn::doc("Draw the model into `ax` (a new 7 by 4 figure when None) and return the "
                        "figure. The base only labels the panel with the model's name.\n"))
            .def(
                "to_dict", {"self", "-> dict"}, [](py::handle self) { return to_dict(self); },
                qn::doc("The model's dictionary form.\n\n"
                        "Holds \"class_name\" (the class name), \"meta\" (the meta's dictionary), "
                        "the entries of `get_weights()` and every constructor parameter (of the "
                        "`__init__` methods along the class hierarchy) that the instance holds as "
                        "an attribute of the same name.\n"))
            .def_classmethod(
                "from_dict", {"cls", "d: dict"},
                [](py::handle cls, qn::Exact<py::dict> d) { return from_dict(cls, d); },
                qn::doc("Rebuild a model of this class from its dictionary form.\n\n"
                        "The meta is rebuilt through the meta registry by its stored class name, "
                        "and the stored constructor parameters are passed on. Models with learnt "
                        "state override it.\n"))
            .def_classmethod(
                "from_dict_with_class_name", {"cls", "d: dict", "-> Model"},
                [](py::handle cls, qn::Exact<py::dict> d) {
                    py::object class_name = qn::get_item(d, py::str("class_name"));
                    // Built anew at each call, so classes defined since the last one are found.
                    // Calling on a subclass narrows the choice to that class and its descendants.
                    py::dict registry = registry_of(cls);
                    if (!registry.contains(class_name)) {
                        throw py::value_error(
                            "Given model " + qn::text(class_name) + " not found in " +
                            qn::text(qn::getattr(cls, k_dunder_name())) + " subclasses.");
                    }
                    // Goes through the attribute of the class found, so an override of from_dict,
                    // such as one that restores learnt state, is the one that runs.
                    return py::handle(registry[class_name]).attr(k_from_dict())(d);
                },
                qn::doc("Rebuild a model by the `from_dict` of the class that d[\"class_name\"] "
                        "names, found among the subclasses of this class (never by import).\n"))
            .finish();

    // The explicit Generic base declares two type parameters and their order. Model[NominalType]
    // alone would leave one, and a subscript with two arguments, meta type and value type, would
    // be refused.
    qn::ClassBuilder(m, "DiscreteModel",
                     py::make_tuple(Model[NominalType],
                                    Generic[py::make_tuple(NominalType, NType)]))
        .doc("Base class of the models of discrete columns.\n\n"
             "Generic in the meta type and the value type, as in `DiscreteModel[String, str]`.\n")
        .def_property(
            "categories",
            [](py::handle self) { return qn::getattr(meta_of(self), k_categories()); },
            nullptr, "The meta's categories.")
        .finish();

    // Two type parameters for the same reason as in DiscreteModel. It adds no members of its own,
    // and `sample` stays abstract.
    qn::ClassBuilder(m, "ContinuousModel",
                     py::make_tuple(Model[AffineType], Generic[py::make_tuple(AffineType, AType)]))
        .doc("Base class of the models of continuous columns.\n\n"
             "Generic in the meta type and the value type, as in "
             "`ContinuousModel[Affine[AType], AType]`.\n")
        .finish();

    // Built without bases, so it is no Model by itself: a column model has to list it beside its
    // model base, and code can then test for it with isinstance.
    qn::ClassBuilder(m, "NonAssociationModel")
        .doc("Marks a column model that takes no part in association rules.")
        .finish();
}

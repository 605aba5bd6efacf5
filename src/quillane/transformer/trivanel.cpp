// quillane.transformer.trivanel: DataFrameTransformer, the bag of column transformers of one
// DataFrameMeta, which collapses annotated column groups before its children run and splits them
// back after the inverse.
#include <quillane/quillane.hpp>
#include <quillane/caller_frame.hpp>

#include <optional>
#include <string>

namespace {
// Encodes a data frame into numeric columns and decodes it again by wrapping the inherited bag
// methods with layout changes made by the stored meta. On the way in, the meta's convert reshapes
// the frame and then the bag runs its children; on the way out, the bag runs first and the meta's
// revert follows. Fitting uses a temporary reshaping that is undone afterwards. Instances come
// from the constructor, from a factory that picks a chain per column model, or from a Base64
// pickle. The module-level state declared here is the lazily built tuple of classes that the
// pickle loader is told to admit.
QN_NAME(k_create_transformers, "create_transformers")
QN_NAME(k_transformer_factory, "TransformerFactory")

PyObject *g_allowed = nullptr;        // the outside classes a stored transformer may hold

// Classes outside the kit that the column transformers hold as fitted state. Everything else a
// stored transformer needs (kit classes, NumPy and pandas reconstructors) the loader admits itself.
constexpr const char *k_stored_classes[][2] = {
    {"sklearn.preprocessing._data", "QuantileTransformer"},
    {"sklearn.preprocessing._data", "StandardScaler"},
};

// Builds the tuple of (module, class name) pairs on the first call and keeps it for the life of
// the process. The caller gets a borrowed handle and must not release it.
py::handle allowed_classes() {
    if (g_allowed == nullptr) {
        py::list pairs;
        for (const auto &entry : k_stored_classes) {
            pairs.append(py::make_tuple(entry[0], entry[1]));
        }
        // release() gives up the owning reference without decreasing the count, so the tuple
        // outlives this function and g_allowed stays valid for later calls.
        g_allowed = py::tuple(pairs).release().ptr();
    }
    return g_allowed;
}

// Looked up on every call: the factory module imports this one, so it cannot be imported while
// this module loads, and a TransformerFactory replaced on the module is honoured.
py::object transformer_factory() {
    py::handle module = qn::imports().kit.transformer_factory();
    return qn::getattr(module, k_transformer_factory());
}

// Decides which frame the later steps may change. A truthy inplace hands back the very same
// object, so the caller sees each change; otherwise the steps work on the result of the frame's
// copy(). The test is Python truthiness, so 1 counts as True.
py::object copy_unless(py::object df, py::handle inplace) {
    if (qn::truthy(inplace)) {
        return df;
    }
    return qn::getattr(df, k_copy())();
}

// The bag's call with max_workers as a keyword, followed by the caller's other keywords.
py::object call_bag(py::handle method, py::handle df, py::handle max_workers,
                    const py::kwargs &kwargs) {
    // df is the only positional argument and everything else travels by keyword. For example,
    // max_workers=2 with a caller keyword foo=1 gives {"max_workers": 2, "foo": 1}. Both callers
    // declare max_workers as a parameter of their own, so it does not turn up in kwargs as well.
    py::dict kw;
    kw["max_workers"] = max_workers;
    for (auto item : kwargs) {
        kw[item.first] = item.second;
    }
    return qn::steal(PyObject_Call(method.ptr(), py::make_tuple(df).ptr(), kw.ptr()));
}
} // namespace

PYBIND11_MODULE(trivanel, m) {
    py::module_ typing = py::module_::import("typing");
    // These names occur in the annotation strings of the signatures below, as do pd, DataFrameMeta
    // and Transformer, which are set on the module in the same way.
    for (const char *name : {"Dict", "List", "Optional"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("pd") = py::module_::import("pandas");
    qn::imports().std.dumps();
    qn::imports().std.b64encode();
    qn::imports().std.b64decode();
    m.attr("restricted_loads") = qn::imports().kit.restricted_loads();
    m.attr("DataFrameMeta") = py::module_::import("quillane.metadata").attr("DataFrameMeta");
    py::module_ base = py::module_::import("quillane.transformer.base");
    m.attr("Transformer") = base.attr("Transformer");
    py::object BagOfTransformers = base.attr("BagOfTransformers");
    m.attr("BagOfTransformers") = BagOfTransformers;

    qn::ClassBuilder(m, "DataFrameTransformer", py::make_tuple(BagOfTransformers))
        .doc("Transform a data frame.\n\n"
             "Attributes\n----------\n"
             "meta : DataFrameMeta\n    The meta of the frame, as returned by "
             "MetaExtractor.extract.\n")
        .def("__init__", {"self", "meta: DataFrameMeta", "name: Optional[str]"_p = "df",
                          "transformers: Optional[List[Transformer]]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object meta,
                std::optional<qn::Exact<py::str>> name,
                std::optional<qn::Exact<py::list>> transformers) {
                 // Leaving the argument out gives "df", so an empty optional here means that None
                 // was passed explicitly.
                 if (!name) {
                     qn::raise(PyExc_ValueError,
                               "The 'name' parameter of DataFrameTransformer must be a str. Got "
                               "None instead.");
                 }
                 // An absent list is passed on as None rather than as an empty list, which leaves
                 // the choice of a default to the base constructor.
                 py::object children =
                     transformers ? py::object(*transformers) : py::object(py::none());
                 // super starts from cls, the class this method is defined on, and not from the
                 // type of self. With the type of self, a subclass instance would find this same
                 // method again and recurse without end.
                 qn::getattr(qn::super(cls, self), k_dunder_init())(
                     *name, "transformers"_a = children);
                 qn::setattr(self, k_meta(), meta);
             })
        .def(
            "fit", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) {
                py::object meta = qn::getattr(self, k_meta());
                py::object bag_fit = qn::getattr(qn::super(cls, self), k_fit());
                py::object result;
                // Folding back alone changes the caller's columns (order, dtypes, missing
                // values), and the block keeps the children's layout on an error.
                qn::with_caller_frame(df, [&] {
                    // The context manager's own value is ignored because unfold reshapes df
                    // itself, and the bag is then fitted on that same object. The result is kept
                    // in an outer variable so that it can be returned once both blocks have
                    // closed.
                    qn::with_context(qn::getattr(meta, k_unfold())(df),
                                     [&](py::handle) { result = bag_fit(df); });
                });
                return result;
            },
            qn::doc("Fit every column transformer on df.\n\n"
                    "df is reshaped in place into the layout of the meta's children while the "
                    "transformers are\nfitted, and given back as it was (columns, order, "
                    "dtypes and values) afterwards,\nalso when a fit fails.\n\n"
                    "Returns\n-------\nDataFrameTransformer\n    The transformer itself.\n"))
        .def(
            "transform",
            {"self", "df: pd.DataFrame", "max_workers: Optional[int]"_p = py::none(),
             "inplace: bool"_p = false, qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df,
               std::optional<qn::Exact<py::int_>> max_workers, py::object inplace,
               py::kwargs kwargs) {
                py::object workers = max_workers ? py::object(*max_workers) : py::object(py::none());
                df = copy_unless(std::move(df), inplace);
                // Convert's return value is dropped, so it has to change df in place; this is why
                // the copy is made first. It must run before the bag, whose children expect the
                // converted layout.
                qn::getattr(qn::getattr(self, k_meta()), k_convert())(df);
                return call_bag(qn::getattr(qn::super(cls, self), k_transform()), df, workers,
                                kwargs);
            },
            qn::doc("Encode df into the numeric columns of the column transformers.\n\n"
                    "Parameters\n----------\n"
                    "df : pandas.DataFrame\n"
                    "max_workers : int, optional\n    Workers of the bag; 1 runs the children "
                    "one after another.\n"
                    "inplace : bool\n    Work on df itself instead of a copy; df is then left in "
                    "the children's layout.\n"
                    "**kwargs\n    Passed to every column transformer.\n"))
        .def(
            "inverse_transform",
            {"self", "df: pd.DataFrame", "max_workers: Optional[int]"_p = py::none(),
             "inplace: bool"_p = false, qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df,
               std::optional<qn::Exact<py::int_>> max_workers, py::object inplace,
               py::kwargs kwargs) {
                py::object workers = max_workers ? py::object(*max_workers) : py::object(py::none());
                df = copy_unless(std::move(df), inplace);
                // The bag may return a different frame from the one it was given, so df is rebound
                // and revert below works on the decoded result. Reverting earlier would split
                // column groups that are still encoded.
                df = call_bag(qn::getattr(qn::super(cls, self), k_inverse_transform()), df,
                              workers, kwargs);
                qn::getattr(qn::getattr(self, k_meta()), k_revert())(df);
                return df;
            },
            qn::doc("Decode df back into the frame's own columns.\n\n"
                    "Takes the arguments of transform; the annotated column groups are split back "
                    "into their\nraw columns after the column transformers have run.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: DataFrameModel",
                          "config: Optional[MetaTransformerConfig]"_p = py::none(),
                          "-> DataFrameTransformer"},
            [](py::handle, py::object meta, py::object config) {
                // A config of None can be passed straight through, since the factory's constructor
                // replaces it with a default MetaTransformerConfig.
                py::object factory = transformer_factory()("config"_a = config);
                // The factory asks for one chain per column model and skips models that yield
                // None. The result takes the name of the model's meta if that is a str, else "df".
                return qn::getattr(factory, k_create_transformers())(meta);
            },
            qn::doc("The transformer that TransformerFactory builds for a data-frame model.\n\n"
                    "Parameters\n----------\n"
                    "meta : DataFrameModel\n"
                    "config : MetaTransformerConfig, optional\n"))
        .def_classmethod(
            "from_dict", {"cls", "d: dict"},
            [](py::handle cls, qn::Exact<py::dict> d) {
                py::object text = qn::get_item(d, py::str("pickle"));
                py::object data = qn::imports().std.b64decode()(text.attr("encode")("utf-8"));
                // The allowed pairs extend what the loader admits by itself. A column transformer
                // that starts to hold another outside class as fitted state needs an entry in
                // k_stored_classes, or its stored form will not load.
                py::object loaded =
                    qn::imports().kit.restricted_loads()(data, "allowed"_a = allowed_classes());
                // The check is against the class the method was called on, so an instance of a
                // subclass passes, while a plain DataFrameTransformer is refused when from_dict is
                // called on a subclass.
                if (!qn::is_instance(loaded, cls)) {
                    const std::string name = qn::text(qn::getattr(cls, k_dunder_name()));
                    qn::raise(PyExc_TypeError, "The \"pickle\" entry given to " + name +
                                                   ".from_dict must hold a " + name + ". Got " +
                                                   qn::type_name(loaded) + " instead.");
                }
                return loaded;
            },
            qn::doc("Restore a transformer from its dictionary form.\n\n"
                    "Only the \"pickle\" entry is read. The pickle is loaded by the kit's "
                    "restricted loader, which\nrefuses any class other than the kit's own, "
                    "NumPy's and pandas' reconstructors and the\nscikit-learn estimators that "
                    "the column transformers hold; what it holds must be an instance of\nthe "
                    "class from_dict is called on, else TypeError.\n"))
        .def(
            "to_dict", {"self", "-> Dict[str, str]"},
            [](py::handle self) {
                py::object data = qn::imports().std.dumps()(self);
                // Base64 turns the pickle bytes into ASCII, and decode makes a str of them, so
                // both entries can be text. Each started group of 3 bytes takes 4 characters: 10
                // bytes become 16.
                py::object text = qn::imports().std.b64encode()(data).attr("decode")("utf-8");
                py::dict out;
                // The name is a copy for readers of the dictionary; from_dict takes it from the
                // pickled object, so editing this entry does not rename the restored transformer.
                out["name"] = qn::getattr(self, k_name());
                out["pickle"] = text;
                return out;
            },
            qn::doc("The dictionary form: {\"name\": name, \"pickle\": Base64 text of the pickled "
                    "transformer}."))
        .finish();
}

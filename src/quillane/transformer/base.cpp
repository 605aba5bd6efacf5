// quillane.transformer.base: the column-transformer base Transformer and its two containers,
// SequentialTransformer (a chain over one frame) and BagOfTransformers (the transformers of a
// whole frame).
#include <quillane/quillane.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {
QN_NAME(k_transformers, "transformers")
QN_NAME(k_in_columns, "in_columns")
QN_NAME(k_out_columns, "out_columns")

PyObject *g_transformer = nullptr; // the classes below, kept once made
// Set at the end of module initialisation. The __add__ of the base class is defined before the bag
// class exists and reaches it through this pointer, which is read when two transformers are added.
PyObject *g_bag = nullptr;

// A borrowed handle: the type lives as long as the object does, so it is not to be kept beyond it.
py::handle type_of(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())); }

// Reads the name from the object's actual type, so a subclass shows its own name in the text forms
// below.
std::string class_name(py::handle self) {
    return qn::text(qn::getattr(type_of(self), k_dunder_name()));
}

// The text form that every message about a transformer starts with; through repr() so that a
// subclass's own text form is used.
std::string text_form(py::handle self) { return qn::text(py::repr(self)); }

// A list attribute is returned as the very object, not a copy, so changes to it reach the
// container. Being a real list also allows the unchecked item access in run_chain and fit.
py::list children(py::handle self) { return qn::getattr(self, k_transformers()); }

// Calls method(frame, **kwargs) of each child in turn, each on the frame the previous returned.
py::object run_chain(py::handle self, py::object df, const qn::Name &method, py::handle kwargs,
                     bool reverse) {
    py::list ts = children(self);
    // The length is read once and PyList_GET_ITEM checks no bounds, so a child must not shorten
    // the container's list while the chain runs.
    const py::ssize_t n = qn::length(ts);
    for (py::ssize_t k = 0; k < n; ++k) {
        // Forward order is 0, 1, 2 for three children and reverse order is 2, 1, 0. Decoding has
        // to start with the last child, because its output is what the frame now holds.
        py::handle child = PyList_GET_ITEM(ts.ptr(), reverse ? n - 1 - k : k);
        py::object fn = qn::getattr(child, method);
        // Each child has to return a frame, since its result replaces df for the next one; the
        // same keyword arguments go to each.
        df = qn::steal(PyObject_Call(fn.ptr(), py::make_tuple(df).ptr(), kwargs.ptr()));
    }
    // A container without children returns the very frame it was given.
    return df;
}

// Returns the position of the first equal column, or -1. Labels are compared with Python's ==, one
// by one, so they need not be hashable or be strings.
py::ssize_t find(const std::vector<py::object> &cols, py::handle c) {
    for (size_t i = 0; i < cols.size(); ++i) {
        if (qn::compare(cols[i], c, Py_EQ)) {
            return static_cast<py::ssize_t>(i);
        }
    }
    return -1;
}

// The columns a container reads from the frame it is given and the columns it leaves, found by
// following the children in order: each child takes its in_columns out of the running list and
// puts its out_columns where the first of them stood.
std::pair<py::list, py::list> column_flow(py::handle self) {
    // ins collects the columns the given frame has to supply, cols the running list of produced
    // ones. Columns that no child touches appear in neither. A child may itself be a container,
    // whose own properties then walk its children in the same way; nothing is cached, so each
    // access follows the current children.
    std::vector<py::object> ins, cols;
    for (py::handle child : children(self)) {
        py::list cin = qn::new_list(qn::getattr(child, k_in_columns()));
        py::list cout = qn::new_list(qn::getattr(child, k_out_columns()));
        py::ssize_t at = -1;
        for (py::handle c : cin) {
            const py::ssize_t i = find(cols, c);
            // Not produced by an earlier child, so it must come from the given frame. It is
            // recorded once, even if several children read it.
            if (i < 0) {
                if (find(ins, c) < 0) {
                    ins.push_back(py::reinterpret_borrow<py::object>(c));
                }
            } else if (at < 0 || i < at) {
                // Keeps the leftmost position among the inputs. With cols [p, q, r] and a child
                // that reads r and then q, at goes from 2 to 1.
                at = i;
            }
        }
        // Erasing is a separate pass because the positions found above refer to the list before
        // any removal. Continuing the example, r and q go and [p] is left with at still 1; an
        // output z is then inserted there, giving [p, z].
        for (py::handle c : cin) {
            const py::ssize_t i = find(cols, c);
            if (i >= 0) {
                cols.erase(cols.begin() + i);
                if (i < at) {
                    --at;
                }
            }
        }
        // None of the inputs was in the running list, as for the first child, so the outputs go to
        // the end.
        if (at < 0) {
            at = static_cast<py::ssize_t>(cols.size());
        }
        for (py::handle c : cout) {
            // An output that is already listed keeps its place and is not added twice. Advancing
            // at after each insertion keeps a child's outputs in their own order.
            if (find(cols, c) < 0) {
                cols.insert(cols.begin() + at, py::reinterpret_borrow<py::object>(c));
                ++at;
            }
        }
    }
    py::list in_list, out_list;
    for (const py::object &c : ins) {
        in_list.append(c);
    }
    for (const py::object &c : cols) {
        out_list.append(c);
    }
    // The first list is what in_columns returns and the second what out_columns returns.
    return {in_list, out_list};
}

void init_container(qn::Defining cls, py::handle self, py::handle name,
                    const std::optional<qn::Exact<py::list>> &transformers) {
    // The base __init__ runs first: it checks the name and marks the container unfitted. cls is
    // the container class itself, not the type of self, so the lookup goes on from there and a
    // subclass does not end up calling this method again.
    qn::super(cls, self).attr("__init__")(name);
    // A list of our own: the caller's list may change later without changing the chain.
    qn::setattr(self, k_transformers(),
                transformers ? qn::new_list(*transformers) : py::list());
}

// The !r on the list formats each child with its own repr, so nested containers show their whole
// tree, as in BagOfTransformers(name=t, transformers=[Transformer(name=a)]).
py::str container_repr(py::handle self) {
    return py::str("{}(name={}, transformers={!r})")
        .format(class_name(self), qn::getattr(self, k_name()), children(self));
}

// Validates and nothing more: the count is not handed to run_chain, and as a named parameter it is
// not among the keyword arguments the children get. None and 1 pass, 0 and -2 raise a ValueError
// that names the calling method.
void check_max_workers(py::handle max_workers, const char *method) {
    qn::require_exact(max_workers, &PyLong_Type, "max_workers", true);
    if (!max_workers.is_none() && !qn::compare(max_workers, py::int_(1), Py_GE)) {
        throw py::value_error(std::string("The 'max_workers' parameter of BagOfTransformers.") +
                              method + " must be None or an int of at least 1. Got " +
                              qn::text(py::repr(max_workers)) + " instead.");
    }
}

constexpr const char k_transformer_doc[] =
    "Base class of the column transformers.\n\n"
    "A transformer encodes the columns of a data frame that it handles into a numeric form and\n"
    "decodes them back. It is fitted once on the real frame; `transform` then runs before\n"
    "learning and `inverse_transform` after generation. Both change the given frame in place\n"
    "and return it (unless a subclass says otherwise); the caller goes on with the returned\n"
    "frame. All state is held in the instance, so a transformer pickles whole.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column the transformer handles.\n";

constexpr const char k_sequential_doc[] =
    "A chain of transformers applied one after another to the same frame.\n\n"
    "`fit` fits each child on the frame as the children before it transformed it (on a copy, so\n"
    "the given frame is not changed); `transform` applies the children in order and\n"
    "`inverse_transform` undoes them from the last to the first.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The name of the chain.\n"
    "transformers : list of Transformer, optional\n    The children, in chain order.\n";

constexpr const char k_bag_doc[] =
    "The transformers of a whole data frame, each handling its own columns.\n\n"
    "`fit` fits every child on the given frame; `transform` applies the children in order and\n"
    "`inverse_transform` undoes them in reverse order, passing their keyword arguments on.\n"
    "Two transformers added with `+` give a bag of the children of both (the very objects).\n\n"
    "Parameters\n----------\n"
    "name : str\n    The name of the bag.\n"
    "transformers : list of Transformer, optional\n    The children.\n";
} // namespace

PYBIND11_MODULE(base, m) {
    // The exceptions module's own class, also reachable from here.
    m.attr("NonInvertibleTransformError") = qn::imports().kit.NonInvertibleTransformError();

    // The base class has to be finished first, because the two containers name it as their parent.
    py::object Transformer =
        qn::ClassBuilder(m, "Transformer")
            .doc(k_transformer_doc)
            .def("__init__", {"self", "name"},
                 [](py::handle self, qn::Exact<py::str> name) {
                     // The name is the one required argument, and from_meta calls the class with
                     // nothing else. A subclass whose __init__ requires more has to override
                     // from_meta as well.
                     qn::setattr(self, k_name(), name);
                     // Set at construction so that is_fitted has an answer before the first fit.
                     qn::setattr(self, k_fitted(), py::bool_(false));
                 })
            .def("__repr__", {"self"},
                 [](py::handle self) {
                     return py::str("{}(name={})").format(class_name(self),
                                                          qn::getattr(self, k_name()));
                 })
            .def(
                "__add__", {"self", "other"},
                [](py::handle self, py::handle other) -> py::object {
                    // Returning NotImplemented lets Python try the other operand's reflected
                    // method and raise its usual TypeError if that fails too.
                    if (!qn::is_instance(other, g_transformer)) {
                        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                    }
                    py::list ts;
                    for (py::handle t : {self, other}) {
                        // Bags are opened one level deep: a bag of a and b plus c gives [a, b, c].
                        // A bag nested inside another stays a single child, and so does a
                        // SequentialTransformer, whose children have to stay together in their
                        // order.
                        if (qn::is_instance(t, g_bag)) {
                            for (py::handle c : children(t)) {
                                ts.append(c);
                            }
                        } else {
                            ts.append(t);
                        }
                    }
                    // The result is a plain BagOfTransformers even if an operand is a subclass of
                    // it. It starts unfitted, whatever the state of its children, so is_fitted is
                    // false until fit is called on the bag itself.
                    return py::handle(g_bag)(qn::getattr(self, k_name()), "transformers"_a = ts);
                },
                qn::doc("A bag holding the children of both operands (a bag's children, or the "
                        "transformer itself), the same objects, named after the left operand.\n"))
            .def(
                "fit", {"self", "df"},
                [](py::handle self, py::handle) {
                    // The frame is not looked at; the containers call this after their children
                    // have been fitted.
                    qn::setattr(self, k_fitted(), py::bool_(true));
                    return qn::self_ref(self);
                },
                qn::doc("Fit the transformer on a data frame.\n\n"
                        "The base marks the transformer fitted; subclasses learn their state "
                        "first and call it last.\n\n"
                        "Returns\n-------\nTransformer\n    The transformer itself.\n"))
            .def(
                "is_fitted", {"self"},
                [](py::handle self) { return qn::truthy(qn::getattr(self, k_fitted())); },
                qn::doc("Whether the transformer has been fitted.\n"))
            .def(
                "transform", {"self", "df", qn::varkw("kwargs")},
                [](py::handle self, py::handle, py::kwargs) -> py::object {
                    // Raises for a subclass that forgot to define transform, rather than handing
                    // back the frame unencoded.
                    qn::raise(PyExc_NotImplementedError,
                              text_form(self) + " defines no transform.");
                },
                qn::doc("Encode the transformer's columns of `df`; keyword arguments a container "
                        "passes on are ignored. Subclasses define it.\n"))
            .def(
                "inverse_transform", {"self", "df", qn::varkw("kwargs")},
                [](py::handle self, py::handle, py::kwargs) -> py::object {
                    qn::raise(qn::imports().kit.NonInvertibleTransformError(),
                              text_form(self) + " is not invertible.");
                },
                qn::doc("Decode the transformer's columns of `df`.\n\n"
                        "The base has no way back and raises NonInvertibleTransformError; "
                        "invertible subclasses override it.\n"))
            .def(
                "fit_transform", {"self", "df", qn::varkw("kwargs")},
                [](py::handle self, py::object df, py::kwargs kwargs) {
                    // Both steps are looked up on the object, so a subclass's versions run.
                    // transform is called on what fit returned, so an overriding fit has to return
                    // the transformer. The keyword arguments reach transform alone.
                    py::object fitted = qn::getattr(self, k_fit())(df);
                    // Works on the df passed in, not on a copy, so a transform that writes in
                    // place changes the caller's frame.
                    return qn::getattr(fitted, k_transform())(df, **kwargs);
                },
                qn::doc("Fit on `df`, then transform it with the keyword arguments.\n"))
            .def_property(
                "in_columns",
                [](py::handle self) {
                    // Built afresh on each access, so a caller that edits the list does not affect
                    // the transformer. Subclasses that read or leave other columns override these
                    // properties, and the containers rely on them to follow the columns.
                    py::list l;
                    l.append(qn::getattr(self, k_name()));
                    return l;
                },
                nullptr, "The columns the transformer reads: a new list of its name.")
            .def_property(
                "out_columns",
                [](py::handle self) {
                    py::list l;
                    l.append(qn::getattr(self, k_name()));
                    return l;
                },
                nullptr, "The columns the transform leaves: a new list of its name.")
            .def_classmethod(
                "from_meta", {"cls", "meta"},
                [](py::handle cls, py::handle meta) { return cls(qn::getattr(meta, k_name())); },
                qn::doc("A new, unfitted transformer of this class for the meta's column.\n"))
            .finish();
    // The extra reference is not given back, so the raw pointer stays valid after the local object
    // is gone.
    g_transformer = Transformer.inc_ref().ptr();

    // Defining __len__ makes a chain without children false in a Python condition, so a check for
    // a missing chain has to compare with None.
    qn::ClassBuilder(m, "SequentialTransformer", py::make_tuple(Transformer))
        .doc(k_sequential_doc)
        .def("__init__", {"self", "name", "transformers"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::handle name,
                std::optional<qn::Exact<py::list>> transformers) {
                 init_container(cls, self, name, transformers);
             })
        .def("__repr__", {"self"}, [](py::handle self) { return container_repr(self); })
        .def("__getitem__", {"self", "i"},
             [](py::handle self, py::handle i) { return qn::get_item(children(self), i); })
        .def("__len__", {"self"}, [](py::handle self) { return qn::length(children(self)); })
        .def(
            "fit", {"self", "df"},
            [](qn::Defining cls, py::handle self, py::object df) {
                py::list ts = children(self);
                const py::ssize_t n = qn::length(ts);
                // Three children run as fit, copy, transform, fit, transform, fit. Each child thus
                // learns from the data it will meet when the whole chain transforms.
                py::object frame = df;
                for (py::ssize_t k = 0; k < n; ++k) {
                    py::handle child = PyList_GET_ITEM(ts.ptr(), k);
                    qn::getattr(child, k_fit())(frame);
                    // The last child's output would have no reader, so it is not transformed. A
                    // chain of one child therefore makes no copy at all.
                    if (k + 1 < n) {
                        // The children transform in place: the first one works on a copy so
                        // that fitting never changes the caller's frame.
                        if (frame.is(df)) {
                            // True until the copy is made, so one copy serves the whole loop as
                            // long as the children do not return the caller's frame.
                            frame = qn::getattr(frame, k_copy())();
                        }
                        frame = qn::getattr(child, k_transform())(frame);
                    }
                }
                // Called last: if a child's fit raises, the chain is not marked fitted. The base
                // returns the chain itself.
                return qn::super(cls, self).attr("fit")(df);
            },
            qn::doc("Fit the children in order, each on the frame as the children before it "
                    "transformed it (a copy of `df`).\n\n"
                    "Returns\n-------\nSequentialTransformer\n    The chain itself.\n"))
        .def(
            "transform", {"self", "df", qn::varkw("kwargs")},
            [](py::handle self, py::object df, py::kwargs kwargs) {
                // No check that the chain is fitted is made here; each child decides what to do
                // when it is not. The keyword arguments go to each child, so its transform has to
                // accept them.
                return run_chain(self, std::move(df), k_transform(), kwargs, false);
            },
            qn::doc("Apply the children in order, passing the keyword arguments on; returns the "
                    "last child's frame.\n"))
        .def(
            "inverse_transform", {"self", "df", qn::varkw("kwargs")},
            [](py::handle self, py::object df, py::kwargs kwargs) {
                // One child that has no inverse stops the whole call with its error; the children
                // after it in the chain have been undone by then.
                return run_chain(self, std::move(df), k_inverse_transform(), kwargs, true);
            },
            qn::doc("Undo the children from the last to the first, passing the keyword "
                    "arguments on; returns the first child's frame.\n"))
        .def_property(
            "in_columns", [](py::handle self) { return column_flow(self).first; }, nullptr,
            "The columns the chain reads: those its children read and no child before them "
            "produced.")
        .def_property(
            "out_columns", [](py::handle self) { return column_flow(self).second; }, nullptr,
            "The columns the chain leaves, following its children in order.")
        .finish();

    // Differs from the chain in fit, where the children do not see each other's output; transform
    // and inverse_transform run through the same run_chain.
    py::object Bag =
        qn::ClassBuilder(m, "BagOfTransformers", py::make_tuple(Transformer))
            .doc(k_bag_doc)
            .def("__init__", {"self", "name", "transformers"_p = py::none()},
                 [](qn::Defining cls, py::handle self, py::handle name,
                    std::optional<qn::Exact<py::list>> transformers) {
                     init_container(cls, self, name, transformers);
                 })
            .def("__repr__", {"self"}, [](py::handle self) { return container_repr(self); })
            .def("__getitem__", {"self", "i"},
                 [](py::handle self, py::handle i) { return qn::get_item(children(self), i); })
            .def("__len__", {"self"},
                 [](py::handle self) { return qn::length(children(self)); })
            .def(
                "fit", {"self", "df"},
                [](qn::Defining cls, py::handle self, py::object df) {
                    // Every child learns from the frame as given, while transform hands it the
                    // frame left by the children before it. The two agree as long as the children
                    // handle separate columns; children that build on each other belong in a
                    // SequentialTransformer.
                    for (py::handle child : children(self)) {
                        qn::getattr(child, k_fit())(df);
                    }
                    // Marks the bag fitted once every child has been, so an error in a child
                    // leaves the mark as it was.
                    return qn::super(cls, self).attr("fit")(df);
                },
                qn::doc("Fit every child on `df`, in order; `df` is not changed.\n\n"
                        "Returns\n-------\nBagOfTransformers\n    The bag itself.\n"))
            .def(
                "transform", {"self", "df", "max_workers"_p = py::none(), qn::varkw("kwargs")},
                [](py::handle self, py::object df, py::handle max_workers, py::kwargs kwargs) {
                    // Checked before any child runs, so a bad value raises while the frame is
                    // still unchanged.
                    check_max_workers(max_workers, "transform");
                    // The children share one frame and write into it, and pandas' column writes
                    // are not safe from several threads: whatever the count, they run in turn.
                    return run_chain(self, std::move(df), k_transform(), kwargs, false);
                },
                qn::doc("Apply every child's transform in order and return the resulting "
                        "frame.\n\n"
                        "Parameters\n----------\n"
                        "df : pandas.DataFrame\n"
                        "max_workers : int, optional\n"
                        "    Upper bound on the workers; the children always run one after "
                        "another, since they change the same frame.\n"
                        "**kwargs\n    Passed on to every child (such as `produce_nans`).\n"))
            .def(
                "inverse_transform",
                {"self", "df", "max_workers"_p = py::none(), qn::varkw("kwargs")},
                [](py::handle self, py::object df, py::handle max_workers, py::kwargs kwargs) {
                    check_max_workers(max_workers, "inverse_transform");
                    // True selects the reverse order: if two children did touch the same column,
                    // the later change is undone first.
                    return run_chain(self, std::move(df), k_inverse_transform(), kwargs, true);
                },
                qn::doc("Apply every child's inverse in reverse order and return the resulting "
                        "frame; `max_workers` and the keyword arguments as for `transform`.\n"))
            .def_property(
                "in_columns", [](py::handle self) { return column_flow(self).first; }, nullptr,
                "The columns the children read from the given frame, in order, each once.")
            .def_property(
                "out_columns", [](py::handle self) { return column_flow(self).second; },
                nullptr, "The columns the transform produces, following the children in order.")
            .finish();
    // As for the base class, the reference is kept for good. From here on __add__ can build bags.
    g_bag = Bag.inc_ref().ptr();
}

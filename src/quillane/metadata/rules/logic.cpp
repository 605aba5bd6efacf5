// quillane.metadata.rules.logic: the logic rules: the one-operand operators Not, IsNull and Negate
// and the n-ary And and Or, which clean, flatten and deduplicate their argument lists and merge
// the value generators of their arguments.
#include <quillane/rules.hpp>

#include <cstdint>
#include <unordered_map>

namespace py = pybind11;
using namespace pybind11::literals;
using namespace qn::names;
using namespace qn::rules;

namespace {
// Builds the logic rule classes as Python types at module load: two bases hold one operand or a
// list of operands, and the classes derived from them supply the operators. Rendering recurses,
// with each node asking its operands for their pandas or SQL text and wrapping or joining the
// results. Constructing an n-ary rule runs a fixed sequence of filtering, flattening and then
// deduplicating, so later methods read an already cleaned argument list. Value generators are
// merged from the arguments into one dictionary keyed by column, with an inverse flag passed down
// that negation flips. The module logger is the only state shared between rules.
QN_NAME(k_clean_args, "clean_args")
QN_NAME(k_clean_and_args, "clean_and_args")
QN_NAME(k_clean_args_attr, "_clean_args")
QN_NAME(k_warning, "warning")
QN_NAME(k_dunder_eq, "__eq__")
QN_NAME(k_dunder_dict, "__dict__")

PyObject *g_logger = nullptr; // the module's own logger, made in module init

// Reads the name from the runtime type, so a repr inherited from a base class still shows the
// derived class, such as Not rather than LogicOperator.
py::object type_name_of(py::handle self) {
    return qn::getattr(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))),
                       k_dunder_name());
}

py::object argument_of(py::handle self) { return qn::getattr(self, k_argument()); }

// Puts fixed text around the operand's own rendering, so nesting works from the inside out. If the
// operand renders as X, IsNull gives "(X.isna())" and a Not around that gives "(~(X.isna()))". The
// frame name is checked before anything is rendered.
py::object unary_pd(py::handle self, py::handle df_name, const char *before, const char *after) {
    check_df_name(df_name);
    return (Text() << before << pd_of(argument_of(self), df_name) << after).str();
}

// Adds no parentheses of its own: Not over an operand rendered as X gives "NOT X". Grouping for an
// And or Or operand comes from the parentheses that joined puts around its list.
py::object unary_sql(py::handle self, const char *before, const char *after) {
    return (Text() << before << sql_of(argument_of(self)) << after).str();
}

/// "-" and the operand; an operand that itself renders with a leading "-" is parenthesised,
/// since SQL reads "--" as the start of a comment.
py::object negate_sql(py::handle self) {
    // The operand is rendered once and the text is used both for the sign test and for the output.
    // For an operand x, one Negate gives "-x", and a second one around it sees the leading "-" and
    // gives "-(-x)".
    py::object operand = sql_of(argument_of(self));
    // The length test has to come first, because an empty text has no character at index 0 to
    // read.
    const bool negative = PyUnicode_GET_LENGTH(operand.ptr()) > 0 &&
                          PyUnicode_READ_CHAR(operand.ptr(), 0) == '-';
    return (Text() << (negative ? "-(" : "-") << operand << (negative ? ")" : "")).str();
}

/// The column of an IsNull, and a generator of missing values (or, inverted, of integers).
py::object is_null_augment(py::handle self, py::handle inverse) {
    // Uses the first child that is a Column and returns at once, so the result has at most one
    // entry. Children before it that are not columns are each logged as a warning and skipped;
    // with no column at all the result is an empty dictionary.
    py::object children = qn::getattr(argument_of(self), k_get_children())();
    for (py::handle child : children) {
        if (!qn::is_instance(child, qn::imports().kit.Column())) {
            py::object message = (Text() << "Unable to generate null for "
                                         << qn::steal(PyObject_Str(child.ptr())))
                                     .str();
            qn::getattr(g_logger, k_warning())(message);
            continue;
        }
        py::object name = qn::getattr(child, k_column_name());
        py::object gen;
        if (!qn::truthy(inverse)) {
            gen = generator([](py::handle) { return py::float_(Py_NAN); });
        } else {
            // The upper bound of randint is exclusive, so the values run from 0 to 99. The
            // generator ignores its argument and draws a new number on each call.
            gen = generator([](py::handle) {
                return qn::imports().numpy.random().attr("randint")(0, 100);
            });
        }
        py::dict out;
        out[name] = gen;
        return std::move(out);
    }
    return py::dict();
}

// The test for Not must come first: the operand is read only once the rule is known to be a Not,
// and other rules, such as And, keep a list instead of a single argument.
bool is_negated_null(py::handle rule) {
    return qn::is_instance(rule, qn::imports().kit.Not()) &&
           qn::is_instance(argument_of(rule), qn::imports().kit.IsNull());
}

/// The generators of all arguments; where two arguments generate one column, a plain rule wins
/// over a negated one, and the negation of any rule over the negation of a missing-value test.
py::object merge_augment(py::handle self, py::handle inverse) {
    // Works in two stages. The first collects every mapping and notes the columns; only if a
    // column turns up twice does the second stage write the entries again in order of precedence.
    // Later writes replace earlier ones, so whatever must win has to be written last.
    py::object arguments = qn::getattr(self, k_arguments());
    py::dict funcs;
    py::list affected;
    for (py::handle arg : arguments) {
        py::object mapping = augment_of(arg, inverse);
        for (py::handle col : mapping) {
            // Columns are gathered in a list rather than a set so that repeats survive for the
            // check below. The funcs dictionary cannot show them, since a second entry for a
            // column silently replaces the first.
            affected.append(col);
        }
        for (auto kv : py::reinterpret_borrow<py::object>(qn::getattr(mapping, k_items())())) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
            funcs[pair[0]] = pair[1];
        }
    }
    py::set seen;
    bool repeated = false;
    for (py::handle col : affected) {
        if (qn::contains(seen, col)) {
            repeated = true;
            break;
        }
        seen.add(col);
    }
    // Without a shared column there is nothing to decide between, and the entries gathered in the
    // first stage are already the answer.
    if (!repeated) {
        return std::move(funcs);
    }
    // Each argument falls into exactly one pass: negated missing-value tests in pass 0, other
    // negations in pass 1, everything else in pass 2. For Not(IsNull(a)) beside a plain rule
    // generating column a, pass 0 writes the first generator and pass 2 replaces it, whatever the
    // argument order. Within one pass the later argument wins.
    for (int pass = 0; pass < 3; ++pass) {
        for (py::handle arg : arguments) {
            const bool is_not = qn::is_instance(arg, qn::imports().kit.Not());
            const bool take = pass == 0   ? is_not && is_negated_null(arg)
                              : pass == 1 ? is_not && !is_negated_null(arg)
                                          : !is_not;
            if (!take) {
                continue;
            }
            // The mapping is requested again instead of being kept from the first stage, so
            // get-augment work runs twice for each argument when a column is shared.
            py::object arg_funcs = augment_of(arg, inverse);
            for (auto kv : py::reinterpret_borrow<py::object>(qn::getattr(arg_funcs, k_items())())) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
                funcs[pair[0]] = pair[1];
            }
        }
    }
    return std::move(funcs);
}

// Duplicates are looked for among the arguments that share a fingerprint, so that building a
// rule over n arguments compares each with the few like it rather than with all before it.
// Rules compare by class and fields (and any value by ==), so the fingerprint is made from what
// equal values share: the class and fields of a rule that keeps the base's equality, the
// elements of lists, tuples and dictionaries, and the hash of texts and numbers, which Python
// keeps equal for equal numbers of any type. Anything else counts the same as any other.

constexpr int k_fingerprint_depth = 8;

// The arithmetic is done unsigned because signed overflow is undefined in C++, while unsigned
// values wrap. The result depends on order: mix(2, 3) is 2000006 ^ 3 = 2000005, but mix(3, 2) is
// 3000009 ^ 2 = 3000011.
Py_hash_t mix(Py_hash_t h, Py_hash_t x) {
    return static_cast<Py_hash_t>(static_cast<Py_uhash_t>(h) * 1000003U ^
                                  static_cast<Py_uhash_t>(x));
}

// Equal fingerprints only nominate candidates, and a real comparison follows, so a collision costs
// time but not correctness. The rule to keep when changing this is the other direction: values
// that compare equal must get equal fingerprints, or a duplicate goes unnoticed.
Py_hash_t fingerprint(PyObject *o, PyObject *base_eq, int depth) {
    constexpr Py_hash_t k_other = 5;
    // Bounds the recursion. A rule, its field dictionary and an argument list each use one level,
    // so with nested And and Or the rules sit at depths 0, 3 and 6, and anything below depth 8
    // counts as k_other. Rules that differ only further down share a fingerprint and are told
    // apart by comparison.
    if (depth > k_fingerprint_depth) {
        return k_other;
    }
    const int is_rule = PyObject_IsInstance(o, qn::imports().kit.GenericRule().ptr());
    if (is_rule < 0) {
        throw py::error_already_set();
    }
    if (is_rule == 1) {
        py::handle type(reinterpret_cast<PyObject *>(Py_TYPE(o)));
        // Looking up the method on the type finds an override anywhere in the class hierarchy.
        // Such an equality may ignore fields or the class, so a fingerprint built from those could
        // separate rules that it calls equal.
        if (qn::getattr(type, k_dunder_eq()).ptr() != base_eq) {
            return k_other; // an equality of its own
        }
        // The class is identified by the address of its type object, so the value is usable only
        // within the running process and must not be stored or compared between runs.
        const Py_hash_t h =
            static_cast<Py_hash_t>(reinterpret_cast<std::uintptr_t>(type.ptr()) >> 4);
        return mix(h, fingerprint(qn::getattr(o, k_dunder_dict()).ptr(), base_eq, depth + 1));
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        py::object items = qn::steal(PySequence_Fast(o, "a sequence"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        // Lists and tuples start from different values because Python never treats a plain list
        // and a plain tuple as equal.
        Py_hash_t h = PyList_Check(o) ? 2 : 3;
        for (Py_ssize_t i = 0; i < n; ++i) {
            h = mix(h, fingerprint(PySequence_Fast_GET_ITEM(items.ptr(), i), base_eq, depth + 1));
        }
        return mix(h, n);
    }
    if (PyDict_Check(o)) {
        // Entries are combined by addition, which gives the same sum in any order, because
        // dictionaries with the same entries are equal however they were filled. The sum is
        // unsigned so that it can wrap.
        Py_uhash_t sum = 4;
        Py_ssize_t pos = 0;
        PyObject *key = nullptr;
        PyObject *value = nullptr;
        while (PyDict_Next(o, &pos, &key, &value)) {
            const Py_hash_t hk = PyObject_Hash(key);
            if (hk == -1) {
                throw py::error_already_set();
            }
            sum += static_cast<Py_uhash_t>(mix(hk, fingerprint(value, base_eq, depth + 1)));
        }
        return static_cast<Py_hash_t>(sum);
    }
    if (o == Py_None || PyUnicode_Check(o) || PyBytes_Check(o) || PyNumber_Check(o)) {
        const Py_hash_t h = PyObject_Hash(o);
        if (h == -1) {
            // A TypeError here means the value cannot be hashed, as with a NumPy array, which
            // passes the number check. The error must be cleared before going on, since a pending
            // Python error would surface in a later call. Any other exception is passed on.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            return k_other;
        }
        return h;
    }
    return k_other;
}

/// "(" + the texts of the arguments that test true, joined by sep + ")".
template <class Render> py::object joined(py::handle self, const char *sep, Render render) {
    // The outer parentheses keep the grouping when the result is embedded in another rule: an Or
    // over y and z inside an And with x gives "(x AND (y OR z))". Rendering is left to the
    // callback, so the pandas and SQL forms share this loop.
    py::list parts;
    for (py::handle arg : qn::getattr(self, k_arguments())) {
        if (qn::truthy(arg)) {
            parts.append(render(arg));
        }
    }
    return (Text() << "(" << join(sep, parts) << ")").str();
}
} // namespace

PYBIND11_MODULE(logic, m) {
    py::module_ typing = py::module_::import("typing");
    m.attr("logging") = py::module_::import("logging");
    m.attr("abstractmethod") = qn::imports().std.abstractmethod();
    for (const char *name : {"Callable", "Dict", "List"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("np") = qn::imports().numpy.module();
    m.attr("Column") = qn::imports().kit.Column();
    py::object GenericRule = borrowed(qn::imports().kit.GenericRule());
    m.attr("GenericRule") = GenericRule;
    m.attr("UnhappyFlowNode") = qn::imports().kit.UnhappyFlowNode();
    py::object logger = qn::imports().std.getLogger()("quillane.metadata.rules");
    m.attr("logger") = logger;
    // Takes an extra reference that is not released, so the raw pointer stays valid for the
    // generators' warnings even if the module's logger attribute is rebound.
    g_logger = logger.inc_ref().ptr();

    // LogicOperator and its kinds -----------------------------------------------------------
    py::object LogicOperator =
        qn::ClassBuilder(m, "LogicOperator", py::make_tuple(GenericRule))
            .def("__init__", {"self", "argument: GenericRule", "-> None"},
                 [](qn::Defining cls, py::handle self, py::object argument) {
                     // The operand is stored before the base initialiser runs, and that
                     // initialiser is called without arguments.
                     qn::setattr(self, k_argument(), argument);
                     qn::getattr(qn::super(cls, self), k_dunder_init())();
                 })
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) {
                     return (Text() << type_name_of(self) << "("
                                    << qn::steal(PyObject_Str(argument_of(self).ptr())) << ")")
                         .str();
                 })
            .def("get_children", {"self", "-> List[GenericRule]"},
                 [](py::handle self) {
                     return expect_list(qn::getattr(argument_of(self), k_get_children())());
                 })
            .finish();

    // Shared by Not, IsNull and Negate. The defining class is handed in with each call, so super
    // starts from the class that owns the method and not from the runtime type, which would
    // recurse in a subclass.
    auto forward_init = [](qn::Defining cls, py::handle self, py::object argument) {
        qn::getattr(qn::super(cls, self), k_dunder_init())(argument);
    };

    qn::ClassBuilder(m, "Not", py::make_tuple(LogicOperator))
        .def("__init__", {"self", "argument: GenericRule", "-> None"}, forward_init)
        .def_staticmethod("init_check_double_neg", {"argument: GenericRule", "-> GenericRule"},
                          [](py::object argument) {
                              // Removes a single level: given Not(a) it returns a itself, not a
                              // copy, and given Not(Not(a)) it returns Not(a). The plain
                              // constructor does no such check, so stacked negations can still be
                              // built.
                              if (qn::is_instance(argument, qn::imports().kit.Not())) {
                                  return argument_of(argument);
                              }
                              return qn::imports().kit.Not()(argument);
                          })
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) { return unary_pd(self, df_name, "(~", ")"); })
        .def("to_sql_str", {"self", "-> str"}, [](py::handle self) { return unary_sql(self, "NOT ", ""); })
        .def("get_augment_func", {"self", "inverse: bool", qn::varkw("kwargs"), "-> Dict[str, Callable]"},
             [](py::handle self, py::handle inverse, py::kwargs kwargs) {
                 // Negation flips the flag and leaves the work to the operand. Not(IsNull(a))
                 // asked with inverse false calls IsNull with inverse true and gets the integer
                 // generator; a second Not would flip it back to missing values.
                 py::bool_ opposite(!qn::truthy(inverse));
                 return expect_dict(augment_of(argument_of(self), opposite, kwargs));
             })
        .finish();

    qn::ClassBuilder(m, "IsNull", py::make_tuple(LogicOperator))
        .def("__init__", {"self", "argument: GenericRule", "-> None"}, forward_init)
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) {
                 return unary_pd(self, df_name, "(", ".isna())");
             })
        .def("to_sql_str", {"self", "-> str"}, [](py::handle self) { return unary_sql(self, "", " IS NULL"); })
        .def("get_augment_func", {"self", "inverse: bool", qn::varkw("kwargs"), "-> Dict[str, Callable]"},
             [](py::handle self, py::handle inverse, py::kwargs) {
                 return is_null_augment(self, inverse);
             })
        .finish();

    // The arithmetic minus, as opposed to the logical Not. It defines no generator method of its
    // own and so uses the inherited one.
    qn::ClassBuilder(m, "Negate", py::make_tuple(LogicOperator))
        .def("__init__", {"self", "argument: GenericRule", "-> None"}, forward_init)
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) { return unary_pd(self, df_name, "(-", ")"); })
        .def("to_sql_str", {"self", "-> str"}, &negate_sql)
        .finish();

    // LogicComparator, And, Or --------------------------------------------------------------
    py::object LogicComparator =
        qn::ClassBuilder(m, "LogicComparator", py::make_tuple(GenericRule))
            .def("__init__", {"self", "arguments: List[GenericRule]", "-> None"},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::list> arguments) {
                     // And and Or filter their lists before they get here, so And([None]) fails
                     // with this error just as And([]) does.
                     if (arguments.empty()) {
                         throw py::value_error("Given empty list of arguments");
                     }
                     // Must precede the call below, which reads the list from self and replaces it
                     // with the deduplicated one.
                     qn::setattr(self, k_arguments(), arguments);
                     qn::getattr(self, k_clean_args_attr())();
                     qn::getattr(qn::super(cls, self), k_dunder_init())();
                 })
            .def("__iter__", {"self"},
                 [](py::handle self) {
                     return qn::steal(PyObject_GetIter(qn::getattr(self, k_arguments()).ptr()));
                 })
            .def("_clean_args", {"self", "-> None"},
                 [](py::handle self) {
                     // Fetched once for the whole list; fingerprint compares each rule's own
                     // equality with it by identity.
                     py::object base_eq =
                         qn::getattr(qn::imports().kit.GenericRule(), k_dunder_eq());
                     // The first of several equal arguments is kept and the order is otherwise
                     // unchanged. The kept list is new, so the list that was passed in is not
                     // modified.
                     py::list kept;
                     // Maps a fingerprint to positions in kept. It has to be a multimap, since
                     // unequal arguments can share a fingerprint and each must remain available
                     // for comparison.
                     std::unordered_multimap<Py_hash_t, py::ssize_t> seen;
                     for (py::handle arg : qn::getattr(self, k_arguments())) {
                         const Py_hash_t h = fingerprint(arg.ptr(), base_eq.ptr(), 0);
                         bool repeated = false;
                         const auto range = seen.equal_range(h);
                         for (auto it = range.first; it != range.second && !repeated; ++it) {
                             // as `arg in kept` compares: the kept element first
                             repeated = qn::compare(kept[it->second], arg, Py_EQ);
                         }
                         if (!repeated) {
                             // Recorded before the append, when the length of kept is exactly the
                             // index the new element is about to take.
                             seen.emplace(h, qn::length(kept));
                             kept.append(arg);
                         }
                     }
                     qn::setattr(self, k_arguments(), kept);
                 })
            .def_staticmethod("clean_args", {"arguments: List[GenericRule]", "-> List[GenericRule]"},
                              [](py::handle arguments) {
                                  py::list kept;
                                  py::object it = qn::steal(PyObject_GetIter(arguments.ptr()));
                                  for (py::handle arg : it) {
                                      // None and UnhappyFlowNode entries are dropped, which lets
                                      // callers pass optional parts without filtering them first.
                                      // The result may be empty; it is the constructor that
                                      // rejects that.
                                      if (!arg.is_none() &&
                                          !qn::is_instance(arg, qn::imports().kit.UnhappyFlowNode())) {
                                          kept.append(arg);
                                      }
                                  }
                                  return kept;
                              })
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) {
                     py::list reprs;
                     for (py::handle arg : qn::getattr(self, k_arguments())) {
                         reprs.append(qn::steal(PyObject_Repr(arg.ptr())));
                     }
                     return (Text() << type_name_of(self) << "([" << join(", ", reprs) << "])").str();
                 })
            .def("to_pd_str", {"self", "df_name: str", "-> str"},
                 [](py::handle, py::handle df_name) {
                     check_df_name(df_name);
                     // The frame name is validated even here, so a bad name is reported ahead of
                     // the missing implementation. Throwing error_already_set carries the Python
                     // error just set out to the caller.
                     PyErr_SetNone(PyExc_NotImplementedError);
                     throw py::error_already_set();
                 },
                 qn::abstract{})
            .def("get_augment_func", {"self", "inverse: bool", qn::varkw("kwargs"), "-> Dict[str, Callable]"},
                 [](py::handle self, py::handle inverse, py::kwargs) {
                     return merge_augment(self, inverse);
                 })
            .def("get_children", {"self", "-> List[GenericRule]"},
                 [](py::handle self) {
                     // Joins the children of all arguments in argument order and keeps repeats, so
                     // a child found under two arguments is listed twice.
                     py::list children;
                     for (py::handle arg : qn::getattr(self, k_arguments())) {
                         py::object own = qn::getattr(arg, k_get_children())();
                         py::object it = qn::steal(PyObject_GetIter(own.ptr()));
                         for (py::handle c : it) {
                             children.append(c);
                         }
                     }
                     return children;
                 })
            .finish();

    struct Kind {
        const char *name, *pd_sep, *sql_sep;
    };
    for (const Kind &k : {Kind{"And", " & ", " AND "}, Kind{"Or", " | ", " OR "}}) {
        // Copied out of the loop variable because the lambdas below outlive the loop. They capture
        // the pointers by value, and those point to string literals, which last as long as the
        // program.
        const char *pd_sep = k.pd_sep;
        const char *sql_sep = k.sql_sep;
        qn::ClassBuilder(m, k.name, py::make_tuple(LogicComparator))
            .def("__init__", {"self", "arguments: List[GenericRule]", "-> None"},
                 [](qn::Defining cls, py::handle self, py::object arguments) {
                     // The order matters: flattening comes before the base initialiser
                     // deduplicates, so that repeats across levels are found. And([a, None,
                     // And([a, b])]) becomes [a, And([a, b])], then [a, a, b], and finally [a, b].
                     py::object cleaned = qn::getattr(self, k_clean_args())(arguments);
                     cleaned = qn::getattr(self, k_clean_and_args())(cleaned);
                     // Passed by keyword, so the parameter name of the base initialiser has to
                     // stay "arguments".
                     qn::getattr(qn::super(cls, self), k_dunder_init())("arguments"_a = cleaned);
                 })
            .def("clean_and_args", {"self", "arguments: List[GenericRule]", "-> List[GenericRule]"},
                 [](qn::Defining cls, py::handle, qn::Exact<py::list> arguments) {
                     bool nested = false;
                     for (py::handle arg : arguments) {
                         // Compares with the class being defined, so And opens only And and Or
                         // opens only Or. An Or inside an And stays whole, as merging the two
                         // would change the meaning.
                         nested = nested || qn::is_instance(arg, cls.cls);
                     }
                     if (!nested) {
                         // With nothing to open, the same list object is returned, so a caller
                         // must not assume it has received a copy.
                         return py::object(arguments);
                     }
                     py::list out;
                     for (py::handle arg : arguments) {
                         if (qn::is_instance(arg, cls.cls)) {
                             // Opens one level only. That is enough for rules built through the
                             // constructor, since a nested rule of the same kind had its own list
                             // flattened when it was made.
                             for (py::handle inner : qn::getattr(arg, k_arguments())) {
                                 out.append(inner);
                             }
                         } else {
                             out.append(arg);
                         }
                     }
                     return py::object(out);
                 })
            .def("to_pd_str", {"self", "df_name: str", "-> str"},
                 [pd_sep](py::handle self, py::handle df_name) {
                     check_df_name(df_name);
                     return joined(self, pd_sep, [&](py::handle arg) { return pd_of(arg, df_name); });
                 })
            .def("to_sql_str", {"self", "-> str"},
                 [sql_sep](py::handle self) {
                     return joined(self, sql_sep, [](py::handle arg) { return sql_of(arg); });
                 })
            .finish();
    }
}

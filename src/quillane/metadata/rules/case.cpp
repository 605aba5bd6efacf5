// quillane.metadata.rules.case: CaseWhen, the rule of an SQL CASE expression: branches of a WHEN
// predicate and a THEN value and an optional ELSE value, normalised when built (nested CASE
// expressions unfolded, branches that can never be taken dropped), with its SQL text and the
// arithmetic that combines CASE expressions with each other and with plain rules.
#include <quillane/rules.hpp>

namespace py = pybind11;
using namespace qn::literals;
using namespace pybind11::literals;
using namespace qn::names;
using namespace qn::rules;

namespace {
// Turns WHEN and THEN lists into one flat CASE rule in a fixed sequence. The constructor checks
// types, lengths and emptiness, then _format_case_item_list unfolds CASE values among the THENs,
// drops the branches whose predicate is not consistent, and merges a CASE given as ELSE into the
// branch lists. The result is kept in attributes of the Python object (the two lists, the ELSE
// value and a cached ELSE predicate), which rendering, iteration, comparison and arithmetic read
// back. Arithmetic edits no operand: it builds new branch lists and passes them to the
// constructor, so its result goes through the same sequence.
QN_NAME(k_is_consistent_rule, "is_consistent_rule")
QN_NAME(k_init_check_double_neg, "init_check_double_neg")
QN_NAME(k_format_case_item_list, "_format_case_item_list")
QN_NAME(k_expand_case_item_list, "_expand_case_item_list")
QN_NAME(k_filter_non_consitent, "_filter_non_consitent")
QN_NAME(k_compute_else_from_when, "_compute_else_from_when")
QN_NAME(k_operation_case_when, "operation_case_when")
QN_NAME(k_to_list, "to_list")
QN_NAME(k_from_iterable, "from_iterable")

PyObject *g_module = nullptr; // this module: is_consistent_rule is read from it at call time

bool is_rule(py::handle o) { return qn::is_instance(o, qn::imports().kit.GenericRule()); }
bool is_case(py::handle o) { return qn::is_instance(o, qn::imports().kit.CaseWhen()); }

// Looks the function up on the module for each call instead of keeping a reference, so rebinding
// is_consistent_rule on this module changes what filtering and the ELSE predicate do from then on.
bool consistent(py::handle rule) {
    return qn::truthy(qn::getattr(g_module, k_is_consistent_rule())(rule));
}

// Goes through init_check_double_neg instead of calling the Not class, so a rule that is already a
// negation is handled there and not simply wrapped again here.
py::object negation(py::handle rule) {
    return qn::getattr(qn::imports().kit.Not(), k_init_check_double_neg())(rule);
}

// And takes one list of rules, so the two predicates are packed into a list first. The order a,
// then b is kept in the result.
py::object conjunction(py::handle a, py::handle b) {
    py::list pair;
    pair.append(a);
    pair.append(b);
    return qn::imports().kit.And()(pair);
}

// The operation is chosen by its name at run time; the operands stay in list order, which matters
// for operations that are not commutative.
py::object operation(py::handle name, py::list operands) {
    return qn::getattr(qn::imports().kit.Operation(), k_from_func_name())(name, operands);
}

// ELSE applies where no WHEN holds, so its predicate is the conjunction of the negated WHENs: for
// [a, b] it is NOT a AND NOT b. It takes any iterable of rules and raises ValueError when none of
// them is consistent.
py::object compute_else_from_when(py::handle when) {
    py::list kept;
    for (py::handle w : when) {
        // A predicate that can never hold rules out no row, so its negation would add nothing to
        // the conjunction and it is left out.
        if (consistent(w)) {
            kept.append(w);
        }
    }
    if (kept.empty()) {
        throw py::value_error("Given when predicate only contains non-consistent rules.");
    }
    // With one predicate left the bare negation is returned, not an And around a single rule: [a]
    // gives NOT a.
    if (kept.size() == 1) {
        return negation(kept[0]);
    }
    py::list negated;
    for (py::handle w : kept) {
        negated.append(negation(w));
    }
    return qn::imports().kit.And()(negated);
}

// Returns a triple of WHENs, THENs and ELSE predicate. The last is None unless a THEN value was
// itself a CASE, and None later means that the predicate has still to be computed.
py::object expand_case_item_list(qn::Exact<py::list> when, qn::Exact<py::list> then) {
    bool nested = false;
    for (py::handle t : then) {
        nested = nested || is_case(t);
    }
    // Without a nested CASE the very lists that came in are returned, not copies, so a caller must
    // not change the result as if it were its own.
    if (!nested) {
        return py::make_tuple(when, then, py::none());
    }
    // Computed from the outer WHENs before they are split, which keeps it short: two outer
    // predicates give two negations, however many branches the nested CASE adds. It raises
    // ValueError when no outer WHEN is consistent.
    py::object else_pred =
        qn::getattr(qn::imports().kit.CaseWhen(), k_compute_else_from_when())(when);
    py::list new_when, new_then;
    const size_t n = std::min(when.size(), then.size());
    for (size_t i = 0; i < n; ++i) {
        py::object w = when[i];
        py::object t = then[i];
        if (!is_case(t)) {
            new_when.append(w);
            new_then.append(t);
            continue;
        }
        // Iterating a CASE yields its ELSE pair too, as (ELSE predicate, ELSE value). So WHEN a
        // THEN (CASE WHEN b THEN 1 ELSE 2) becomes a AND b giving 1, then NOT b joined with a
        // giving 2. One level is enough, because the nested CASE was flattened when it was
        // constructed.
        for (py::handle pair : t) {
            auto [inner_when, inner_then] = unpack_pair(pair);
            // The type text is built only when the check has failed, and the whole check is
            // skipped when assertions are off.
            if (assertions_on() && !is_rule(w)) {
                py::object type(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(w.ptr()))), true);
                fail_assertion(("type(when_i) = " + qn::text(type)).c_str());
            }
            // Guards the conjunction below: a pair without a predicate would put None into And.
            assert_that(!inner_when.is_none());
            new_when.append(conjunction(w, inner_when));
            new_then.append(inner_then);
        }
    }
    return py::make_tuple(new_when, new_then, else_pred);
}

// Drops a THEN together with its WHEN, so the two new lists stay aligned by index, and the order
// of the surviving branches is kept. The input lists are not touched.
py::object filter_non_consistent(qn::Exact<py::list> when, qn::Exact<py::list> then) {
    py::list kept_when, kept_then;
    const size_t n = std::min(when.size(), then.size());
    for (size_t i = 0; i < n; ++i) {
        if (consistent(when[i])) {
            kept_when.append(when[i]);
            kept_then.append(then[i]);
        }
    }
    return py::make_tuple(kept_when, kept_then);
}

// The helpers are looked up on self, so a subclass can replace any one step. This method returns
// nothing; its whole result is the four attributes set at the end.
void format_case_item_list(py::handle self, qn::Exact<py::list> when_in,
                           qn::Exact<py::list> then_in, py::object else_value) {
    py::tuple expanded = qn::getattr(self, k_expand_case_item_list())(when_in, then_in);
    py::object else_pred = expanded[2];
    // Filtering has to follow expansion, because a conjunction made there can be contradictory
    // although both its parts are consistent: x = 1 AND x = 2, for instance.
    py::tuple filtered = qn::getattr(self, k_filter_non_consitent())(expanded[0], expanded[1]);
    py::list when = qn::new_list(filtered[0]);
    py::list then = qn::new_list(filtered[1]);
    // A CASE in ELSE is tried only after all the branches above it, so its branches can simply be
    // appended. WHEN a THEN 1 ELSE (CASE WHEN b THEN 2 ELSE 3) becomes the WHENs [a, b], the THENs
    // [1, 2] and the ELSE value 3.
    if (is_case(else_value)) {
        for (py::handle w : qn::getattr(else_value, k_when())) {
            when.append(w);
        }
        for (py::handle t : qn::getattr(else_value, k_then())) {
            then.append(t);
        }
        // The predicate from the expansion step knows nothing of the appended WHENs, so it is
        // computed again over the joined list: NOT a AND NOT b in the example above.
        else_pred = qn::getattr(self, k_compute_else_from_when())(when);
        // Must come last in this block, since the lines above still read the inner CASE through
        // else_value. An inner CASE without ELSE leaves None here.
        else_value = qn::getattr(else_value, k_else_value());
    }
    qn::setattr(self, k_else_value(), else_value);
    qn::setattr(self, k_when(), when);
    qn::setattr(self, k_then(), then);
    // May store None, which the else_pred property takes as "not computed yet".
    qn::setattr(self, k_else_pred_attr(), else_pred);
}

/// The WHEN predicates and THEN values, each followed by the ELSE pair when there is one.
std::pair<py::list, py::list> extended_branches(py::handle case_) {
    py::list when = qn::new_list(qn::getattr(case_, k_when()));
    py::list then = qn::new_list(qn::getattr(case_, k_then()));
    py::object else_value = qn::getattr(case_, k_else_value());
    // The ELSE is counted by the same truth test in __len__. The two must agree, because
    // operation_case_when indexes these lists up to that length.
    if (qn::truthy(else_value)) {
        when.append(qn::getattr(case_, k_else_pred()));
        then.append(else_value);
    }
    return {when, then};
}

// Forms the cross product of the branches. A CASE with two WHENs and an ELSE (length 3) and one
// with a single WHEN and an ELSE (length 2) give 3 * 2 = 6 branches.
py::object operation_case_when(py::handle self, py::handle other, qn::Exact<py::str> op) {
    auto [self_when, self_then] = extended_branches(self);
    auto [other_when, other_then] = extended_branches(other);
    const py::ssize_t n_self = qn::length(self);
    const py::ssize_t n_other = qn::length(other);
    py::list new_when, new_then;
    for (py::ssize_t i = 0; i < n_self; ++i) {
        // The other operand's branches run in the inner loop. The first conjunction that holds
        // therefore pairs the first matching branch of self with the first matching branch of
        // other, which is what evaluating the two CASEs separately would pick.
        for (py::ssize_t j = 0; j < n_other; ++j) {
            new_when.append(conjunction(qn::get_item(self_when, py::int_(i)),
                                        qn::get_item(other_when, py::int_(j))));
            py::list operands;
            operands.append(qn::get_item(self_then, py::int_(i)));
            operands.append(qn::get_item(other_then, py::int_(j)));
            new_then.append(operation(op, operands));
        }
    }
    // No ELSE value is passed: the ELSE of each operand already takes part as an ordinary branch
    // with its own predicate. The constructor then drops the pairs whose predicates contradict
    // each other.
    return qn::imports().kit.CaseWhen()("when"_a = new_when, "then"_a = new_then);
}

// Leaves the predicates alone and rewrites only the values, so the number of branches handed to
// the constructor does not grow. Two CASEs are combined by operation_case_when instead, which the
// assertion below enforces.
py::object operation_other_rule(py::handle self, qn::Exact<py::list> others, qn::Exact<py::str> name,
                                bool transposed) {
    if (assertions_on()) {
        for (py::handle o : others) {
            assert_that(!is_case(o));
        }
    }
    // Places the branch value before or after the other operands. With others [x, y] and value v
    // the operands are v, x, y, or x, y, v when transposed; for a subtraction the two differ.
    auto with = [&](py::handle value) {
        py::list operands;
        if (transposed) {
            for (py::handle o : others) {
                operands.append(o);
            }
            operands.append(value);
        } else {
            operands.append(value);
            for (py::handle o : others) {
                operands.append(o);
            }
        }
        return operation(name, operands);
    };
    py::list new_then;
    for (py::handle t : qn::getattr(self, k_then())) {
        new_then.append(with(t));
    }
    py::object else_value = qn::getattr(self, k_else_value());
    // A missing ELSE stays missing; applying the operation to None would invent a value for rows
    // that match no branch.
    py::object new_else = qn::truthy(else_value) ? with(else_value) : py::none();
    return qn::imports().kit.CaseWhen()("when"_a = qn::getattr(self, k_when()),
                                        "then"_a = new_then, "else_value"_a = new_else);
}

py::object children_of(py::handle rule) { return qn::getattr(rule, k_get_children())(); }
} // namespace

PYBIND11_MODULE(case, m) {
    g_module = m.ptr(); // borrowed: the module outlives its functions
    py::module_ typing = py::module_::import("typing");
    m.attr("product") = qn::imports().std.product();
    for (const char *name : {"Iterator", "List", "Optional", "Tuple"}) {
        m.attr(name) = typing.attr(name);
    }
    py::object GenericRule = borrowed(qn::imports().kit.GenericRule());
    m.attr("GenericRule") = GenericRule;
    m.attr("Operation") = qn::imports().kit.Operation();
    // This is the attribute that consistent() reads, so it must be set before the first CASE is
    // built.
    m.attr("is_consistent_rule") =
        py::module_::import("quillane.metadata.rules.helpers").attr("is_consistent_rule");
    m.attr("And") = qn::imports().kit.And();
    m.attr("Not") = qn::imports().kit.Not();

    qn::ClassBuilder(m, "CaseWhen", py::make_tuple(GenericRule))
        .def("__init__", {"self", "when: List[GenericRule]", "then: List[GenericRule]", "else_value: Optional[GenericRule]"_p = py::none(), "-> None"},
             [](qn::Defining cls, py::handle self, qn::Exact<py::list> when,
                qn::Exact<py::list> then, py::object else_value) {
                 // The element types are checked one by one, since the exact list type of the
                 // argument says nothing about its contents. Errors in the WHENs are reported
                 // before errors in the THENs.
                 for (py::handle w : when) {
                     if (!is_rule(w)) {
                         throw py::value_error("Argument when must be a list of GenericRules");
                     }
                 }
                 for (py::handle t : then) {
                     if (!is_rule(t)) {
                         throw py::value_error("Argument then must be a list of GenericRules");
                     }
                 }
                 if (!else_value.is_none() && !is_rule(else_value)) {
                     py::object type(
                         py::handle(reinterpret_cast<PyObject *>(Py_TYPE(else_value.ptr()))), true);
                     throw py::value_error(
                         "Argument else_value must be None or GenericRules, given " + qn::text(type));
                 }
                 // The loops that walk both lists stop at the shorter one, so without this check
                 // the surplus entries would be dropped silently.
                 if (when.size() != then.size()) {
                     throw py::value_error("Lengths of when and then must be equal");
                 }
                 // Testing one list is enough, because the lengths are known to be equal here.
                 if (when.empty()) {
                     throw py::value_error("Can't create an empty CASE statement");
                 }
                 // Sets the branch attributes before the base initialiser runs, and after all the
                 // checks, so an invalid argument leaves none of them set.
                 qn::getattr(self, k_format_case_item_list())(when, then, else_value);
                 qn::getattr(qn::super(cls, self), k_dunder_init())();
             })
        .def_classmethod("from_tuple", {"cls", "case_item_list: List[Tuple[GenericRule, GenericRule]]", "else_value: Optional[GenericRule]"_p = py::none(), "-> CaseWhen"},
                         [](py::handle cls, qn::Exact<py::list> items, py::object else_value) {
                             py::list when, then;
                             for (py::handle item : items) {
                                 when.append(unpack_pair(item).first);
                             }
                             for (py::handle item : items) {
                                 then.append(unpack_pair(item).second);
                             }
                             // Calls cls and not CaseWhen itself, so a subclass gets an instance
                             // of its own type, and the checks of its constructor apply to the
                             // pairs as well.
                             return borrowed(cls)(when, then, "else_value"_a = else_value);
                         },
                         qn::doc("A CASE expression from (WHEN, THEN) pairs."))
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 auto reprs = [](py::handle items) {
                     py::list out;
                     for (py::handle i : items) {
                         out.append(qn::steal(PyObject_Repr(i.ptr())));
                     }
                     return join(", ", out);
                 };
                 return (Text() << "CaseWhen(when=[" << reprs(qn::getattr(self, k_when()))
                                << "], then=[" << reprs(qn::getattr(self, k_then()))
                                << "], else_value="
                                << qn::steal(PyObject_Str(qn::getattr(self, k_else_value()).ptr()))
                                << ")")
                     .str();
             })
        .def("operation_case_when", {"self", "other: CaseWhen", "operator: str", "-> CaseWhen"}, &operation_case_when,
             qn::doc("A CASE over every pair of branches of the two, ELSE included, whose values\n"
                     "are the operation named `operator` of the two values."))
        .def("operation_other_rule", {"self", "others: List[GenericRule]", "operation_name: str", "-> CaseWhen"},
             [](py::handle self, qn::Exact<py::list> others, qn::Exact<py::str> name) {
                 return operation_other_rule(self, others, name, false);
             },
             qn::doc("The same branches, each value v becoming operation(v, *others)."))
        .def("operation_other_rule_transposed", {"self", "others: List[GenericRule]", "operation_name: str", "-> CaseWhen"},
             [](py::handle self, qn::Exact<py::list> others, qn::Exact<py::str> name) {
                 return operation_other_rule(self, others, name, true);
             },
             qn::doc("The same branches, each value v becoming operation(*others, v)."))
        .def("__add__", {"self", "other: CaseWhen", "-> CaseWhen"},
             [](py::handle self, py::handle other) {
                 // Delegates through self, so an overridden operation_case_when is used for + too.
                 // The other operand must be a CASE as well; a plain rule belongs in
                 // operation_other_rule.
                 return qn::getattr(self, k_operation_case_when())(other, "operator"_a = "SUM");
             })
        .def("__len__", {"self", "-> int"},
             [](py::handle self) {
                 // Counts the ELSE as one more branch, matching what iteration yields: two WHENs
                 // and an ELSE give 3.
                 const py::ssize_t n = qn::length(qn::getattr(self, k_when()));
                 return n + (qn::truthy(qn::getattr(self, k_else_value())) ? 1 : 0);
             })
        .def("__eq__", {"self", "other: object", "-> bool"},
             [](py::handle self, py::handle other) {
                 if (!is_case(other)) {
                     return false;
                 }
                 // Lists compare element by element, so the same branches in another order make a
                 // different CASE. The cached ELSE predicate is not compared: it is derived, and
                 // may be filled in on one side only.
                 for (const qn::Name *field : {&k_when(), &k_then(), &k_else_value()}) {
                     if (!qn::compare(qn::getattr(self, *field), qn::getattr(other, *field), Py_EQ)) {
                         return false;
                     }
                 }
                 return true;
             })
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle, py::handle df_name) {
                 // The argument is checked before the refusal, so a bad df_name is reported as
                 // such.
                 check_df_name(df_name);
                 PyErr_SetNone(PyExc_NotImplementedError);
                 throw py::error_already_set();
             },
             qn::doc("A CASE expression has no pandas form."))
        .def("to_sql_str", {"self", "-> str"},
             [](py::handle self) {
                 Text t;
                 t << "CASE\n";
                 py::object when = qn::getattr(self, k_when());
                 py::object then = qn::getattr(self, k_then());
                 const py::ssize_t n = std::min(qn::length(when), qn::length(then));
                 // One tab-indented line for each branch, in list order, because SQL takes the
                 // first WHEN that holds. A single branch gives CASE, WHEN a THEN 1 and END on
                 // three lines.
                 for (py::ssize_t i = 0; i < n; ++i) {
                     t << "\tWHEN " << sql_of(qn::get_item(when, py::int_(i))) << " THEN "
                       << sql_of(qn::get_item(then, py::int_(i))) << "\n";
                 }
                 py::object else_value = qn::getattr(self, k_else_value());
                 // Without an ELSE line, SQL yields NULL for a row that matches no WHEN.
                 if (qn::truthy(else_value)) {
                     t << "\tELSE " << sql_of(else_value) << "\n";
                 }
                 return (t << "END").str();
             })
        .def("get_children", {"self", "-> List[GenericRule]"},
             [](py::handle self) {
                 py::list out;
                 // Collects the children of all the predicates first and then those of all the
                 // values, so the list does not follow the branches pair by pair.
                 for (const qn::Name *field : {&k_when(), &k_then()}) {
                     for (py::handle rule : qn::getattr(self, *field)) {
                         for (py::handle c : children_of(rule)) {
                             out.append(c);
                         }
                     }
                 }
                 py::object else_value = qn::getattr(self, k_else_value());
                 if (qn::truthy(else_value)) {
                     out.append(else_value);
                 }
                 return out;
             })
        .def("to_list", {"self", "include_else: bool"_p = false, "-> Iterator[Tuple[GenericRule, GenericRule]]"},
             [](py::handle self_h, py::object include_else) {
                 // chain over a lazy map: the branch lists are read at the first pair, the ELSE
                 // predicate only when its pair is reached
                 py::object self = borrowed(self_h);
                 // The iterator outlives this call, so the lambda holds its own references to self
                 // and include_else. Part 0 is a zip of the branch lists; part 1 is a list of no
                 // pairs or one.
                 py::object part = py::cpp_function([self, include_else](int which) -> py::object {
                     if (which == 0) {
                         return qn::steal(PyObject_CallFunctionObjArgs(
                             reinterpret_cast<PyObject *>(&PyZip_Type),
                             qn::getattr(self, k_when()).ptr(), qn::getattr(self, k_then()).ptr(),
                             nullptr));
                     }
                     py::list out;
                     // Checking the ELSE value first avoids reading else_pred for nothing; that
                     // read may compute a conjunction or raise ValueError.
                     if (qn::truthy(include_else) && !qn::getattr(self, k_else_value()).is_none()) {
                         out.append(py::make_tuple(qn::getattr(self, k_else_pred()),
                                                   qn::getattr(self, k_else_value())));
                     }
                     return std::move(out);
                 });
                 py::object parts = qn::steal(PyObject_CallFunctionObjArgs(
                     reinterpret_cast<PyObject *>(&PyMap_Type), part.ptr(),
                     py::make_tuple(0, 1).ptr(), nullptr));
                 // from_iterable asks the map for part 1 only once part 0 is used up; passing both
                 // parts to chain directly would evaluate them at once.
                 return qn::getattr(qn::imports().std.chain(), k_from_iterable())(parts);
             },
             qn::doc("The (WHEN, THEN) pairs, lazily, and the (ELSE predicate, ELSE value) pair\n"
                     "last when `include_else` is true and there is an ELSE value."))
        .def("__iter__", {"self"},
             [](py::handle self) { return qn::getattr(self, k_to_list())("include_else"_a = true); })
        .def("_format_case_item_list", {"self", "when: List[GenericRule]", "then: List[GenericRule]", "else_value: Optional[GenericRule]", "-> None"},
             &format_case_item_list)
        .def_staticmethod("_expand_case_item_list", {"when: List[GenericRule]", "then: List[GenericRule]", "-> Tuple[List[GenericRule], List[GenericRule], Optional[GenericRule]]"}, &expand_case_item_list)
        .def_staticmethod("_filter_non_consitent", {"when: List[GenericRule]", "then: List[GenericRule]", "-> Tuple[List[GenericRule], List[GenericRule]]"}, &filter_non_consistent)
        .def_staticmethod("_compute_else_from_when", {"when: List[GenericRule]", "-> GenericRule"},
                          [](py::handle when) { return compute_else_from_when(when); })
        .def_property(
            "else_pred",
            [](py::handle self) {
                // Computed on the first read and then kept, so repeated reads return the same rule
                // object. The stored None is the only mark of "not computed".
                py::object cached = qn::getattr(self, k_else_pred_attr());
                if (cached.is_none()) {
                    cached = qn::getattr(self, k_compute_else_from_when())(qn::getattr(self, k_when()));
                    qn::setattr(self, k_else_pred_attr(), cached);
                }
                return cached;
            },
            nullptr, "The predicate that holds where no WHEN predicate holds.")
        .finish();
}

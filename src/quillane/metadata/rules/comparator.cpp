// quillane.metadata.rules.comparator: the comparison rules Equals, GreaterThan, LowerThan,
// ValueRange and IsIn over their bases, and the random value functions of their generators.
#include <quillane/rules.hpp>

namespace py = pybind11;
using namespace qn::literals;
using namespace pybind11::literals;
using namespace qn::names;
using namespace qn::rules;

namespace {
// Models comparisons as rules that can be written as pandas or SQL text and can also produce data
// that satisfies or, inversely, breaks them. Two base classes validate and store the operands, one
// against one or one against a list, and the concrete rules add flags, text and generators. Asking
// a rule for its generators returns a dict from column name to a function that makes a value, and
// an empty dict means that the operands are of a kind it cannot generate for. Numeric generators
// share two random helpers, which are called through the Python module and not directly.
QN_NAME(k_add_random, "add_random")
QN_NAME(k_random_between, "random_between")
QN_NAME(k_extend, "extend")
QN_NAME(k_rand, "rand")
QN_NAME(k_randint, "randint")
QN_NAME(k_uniform, "uniform")
QN_NAME(k_choice, "choice")

bool is_column(py::handle o) { return qn::is_instance(o, qn::imports().kit.Column()); }
bool is_value(py::handle o) { return qn::is_instance(o, qn::imports().kit.ValueNode()); }
bool is_function(py::handle o) { return qn::is_instance(o, qn::imports().kit.Function()); }
bool is_rule(py::handle o) { return qn::is_instance(o, qn::imports().kit.GenericRule()); }
// Accepts Python int and float and their subclasses, so bool passes, and so does NumPy's float64,
// which derives from float. NumPy integers do not derive from int and are not accepted.
bool is_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// A comparison's flag is a bool (NumPy's included): any operand-like object is truthy and
// would silently make the rule inclusive.
void require_flag(py::handle flag, const char *argname) {
    // Two kinds pass: Python's own bool, tested first because it is cheap, and NumPy's bool_,
    // which is a separate type and not a subclass of it.
    if (!PyBool_Check(flag.ptr()) &&
        !qn::is_instance(flag, qn::imports().numpy.module().attr("bool_"))) {
        // Only a value that has already failed both tests gets here, so this call serves to raise
        // the error that names the argument.
        qn::require_exact(flag, &PyBool_Type, argname);
    }
}

py::object v1_of(py::handle self) { return qn::getattr(self, k_v1()); }
py::object v2_of(py::handle self) { return qn::getattr(self, k_v2()); }
py::object value_of(py::handle node) { return qn::getattr(node, k_value()); }
py::object name_of(py::handle node) { return qn::getattr(node, k_column_name()); }

py::object type_name_of(py::handle o) {
    return qn::getattr(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr()))), k_dunder_name());
}

/// The module's random value functions, looked up when a generator runs.
py::object module_fn(const qn::Name &name) {
    // Calling through the module attribute means that a replaced add_random or random_between also
    // affects generators that were created earlier.
    return qn::getattr(qn::imports().kit.comparator_module(), name);
}

py::object np_random(const qn::Name &name) { return qn::getattr(qn::imports().numpy.random(), name); }

// Raises ValueError and does not return, so callers need no code after it. The message gives the
// operand's name, its text and its type.
[[noreturn]] void not_a_rule(const char *which, py::handle v) {
    qn::raise(PyExc_ValueError, std::string("Given values must be GenericRules, given ") + which +
                                    "=" + qn::text(v) + " has type " + qn::text(type_name_of(v)) +
                                    ".");
}

// The key is the name of the column to fill, and the generator is moved into the dict, which owns
// it from then on.
py::dict one_entry(py::handle key, py::object generator) {
    py::dict out;
    out[key] = std::move(generator);
    return out;
}

/// v1.get_augment_func(inverse=..., value=v2.value) of a function compared with a literal.
py::object function_augment(py::handle function, py::handle inverse, py::handle literal) {
    // The literal is read here, once, while the column generators below read their operands again
    // on each call. Both arguments go by keyword.
    py::dict kwargs;
    kwargs[k_inverse()] = inverse;
    kwargs[k_value()] = value_of(literal);
    return expect_dict(qn::getattr(function, k_get_augment_func())(**kwargs));
}

/// The first operand's leaf list, extended in place with `more`.
py::object extended(py::object children, py::handle more) {
    // The list is changed in place, so the first operand's get_children has to return a list that
    // nothing else keeps; a stored list would grow with each call.
    expect_list(children);
    qn::getattr(children, k_extend())(more);
    return children;
}

// Tests the remainder of division by 1, so the value counts and not the type: 3 and 3.0 are
// integral, 2.5 leaves 0.5 and is not. NaN and infinity are not integral either, as their
// remainder is NaN.
bool integral(py::handle x) {
    py::object rest = qn::binary(PyNumber_Remainder, x, py::int_(1));
    return qn::compare(rest, py::int_(0), Py_EQ);
}

// Scales |x| by a random factor from 0 up to but excluding 1. For x = 10 and a factor of 0.37 the
// product 3.7 is cut to 3; for x = 2.5 and 0.4 the result is 1.0. The sign of x has no effect, and
// x = 0 yields 0.
py::object add_random(py::handle x) {
    // Decided from x itself, because the product is hardly ever a whole number, even for integral
    // x.
    const bool whole = integral(x);
    py::object magnitude = qn::steal(PyNumber_Absolute(x.ptr()));
    py::object u = np_random(k_rand())();
    py::object product = qn::binary(PyNumber_Multiply, magnitude, u);
    if (whole) {
        // Conversion to int cuts off the fraction, and since the product is not negative this
        // rounds down.
        return qn::steal(PyNumber_Long(product.ptr()));
    }
    return product;
}

py::object random_between(py::handle start, py::handle end) {
    if (integral(start) && integral(end)) {
        return np_random(k_randint())(start, end);
    }
    return np_random(k_uniform())(start, end);
}

/// Class(v1, v2), the operands by their string forms.
py::object operands_repr(py::handle self) {
    // Serves both operand layouts: for a rule with a list as v2, the string form of the list shows
    // its items by their repr.
    return (Text() << type_name_of(self) << "(" << qn::steal(PyObject_Str(v1_of(self).ptr())) << ", "
                   << qn::steal(PyObject_Str(v2_of(self).ptr())) << ")")
        .str();
}

/// "(" + v1 + sep + v2 + ")" over the operands' pandas forms.
py::object pd_pair(py::handle self, py::handle df_name, const char *sep) {
    // Checked before either operand is rendered, so a bad name is caught here and not deep inside
    // a nested rule.
    check_df_name(df_name);
    py::object a = pd_of(v1_of(self), df_name);
    py::object b = pd_of(v2_of(self), df_name);
    return (Text() << "(" << a << sep << b << ")").str();
}

// ------------------------------------------------------------------ generators

py::object equals_augment(py::handle self_h, py::handle inverse_h) {
    // Owning references are taken because the generators run long after this call has returned,
    // when the caller's handles may be gone.
    py::object self = borrowed(self_h);
    py::object inverse = borrowed(inverse_h);
    py::object v1 = v1_of(self), v2 = v2_of(self);
    // Column against literal: the generator yields the literal itself, and the string "NA" for the
    // inverse. It captures the rule and not the value, so the literal is read each time it runs.
    if (is_column(v1) && is_value(v2)) {
        return one_entry(name_of(v1), generator([self, inverse](py::handle) -> py::object {
                             if (qn::truthy(inverse)) {
                                 return py::str("NA");
                             }
                             return value_of(v2_of(self));
                         }));
    }
    // The mirrored case: equality is symmetric, so only the places of column and literal change.
    if (is_value(v1) && is_column(v2)) {
        return one_entry(name_of(v2), generator([self, inverse](py::handle) -> py::object {
                             if (qn::truthy(inverse)) {
                                 return py::str("NA");
                             }
                             return value_of(v1_of(self));
                         }));
    }
    // Between two columns only the one in v1 is generated. It is copied from the row, so the value
    // for the column in v2 must be there before this generator runs.
    if (is_column(v1) && is_column(v2)) {
        return one_entry(name_of(v1), generator(
                                          [self, inverse](py::handle row) -> py::object {
                                              py::object other =
                                                  qn::get_item(row, name_of(v2_of(self)));
                                              if (qn::truthy(inverse)) {
                                                  // The inverse returns the random number itself, not
                                                  // the other value plus an offset: for 8 it is one of
                                                  // 0 to 7, and so never 8. The other value has to be
                                                  // a number for this.
                                                  return module_fn(k_add_random())(other);
                                              }
                                              return other;
                                          },
                                          "row"));
    }
    // A function call has no column name of its own to fill, so the function is asked to supply
    // the dict. This is tried only with the function on the left and the literal on the right.
    if (is_function(v1) && is_value(v2)) {
        return function_augment(v1, inverse, v2);
    }
    // No generator for the remaining combinations, such as literal against literal.
    return py::dict();
}

/// bound ± add_random(bound); `up` when the generated value lies above the bound.
py::object offset(py::handle bound, bool up) {
    // The offset's size follows the bound: around 10 a draw of 3 gives 13 or 7, and around -4 a
    // draw of 1 gives -3 or -5. An integral bound moves by a whole number.
    py::object r = module_fn(k_add_random())(bound);
    return qn::binary(up ? PyNumber_Add : PyNumber_Subtract, bound, r);
}

py::object greater_augment(py::handle self_h, py::handle inverse_h) {
    py::object self = borrowed(self_h);
    py::object inverse = borrowed(inverse_h);
    py::object v1 = v1_of(self), v2 = v2_of(self);
    // Column > literal: the value goes above the literal, or below it for the inverse. Literals
    // that are not numbers, such as strings, are turned away, since the offset needs arithmetic;
    // they end in the empty dict.
    if (is_column(v1) && is_value(v2) && is_number(value_of(v2))) {
        return one_entry(name_of(v1), generator([self, inverse](py::handle) {
                             return offset(value_of(v2_of(self)), !qn::truthy(inverse));
                         }));
    }
    // Literal > column turns the direction round: for 10 > c the column has to lie below 10, so
    // the flag is passed without the negation used above.
    if (is_value(v1) && is_column(v2) && is_number(value_of(v1))) {
        return one_entry(name_of(v2), generator([self, inverse](py::handle) {
                             return offset(value_of(v1_of(self)), qn::truthy(inverse));
                         }));
    }
    // The bound is the other column's value in the same row. Its type is not known until the
    // generator runs, so a value that does not support arithmetic raises there and not here.
    if (is_column(v1) && is_column(v2)) {
        return one_entry(name_of(v1), generator(
                                          [self, inverse](py::handle row) {
                                              py::object e = qn::get_item(row, name_of(v2_of(self)));
                                              return offset(e, !qn::truthy(inverse));
                                          },
                                          "row"));
    }
    if (is_function(v1) && is_value(v2)) {
        return function_augment(v1, inverse, v2);
    }
    return py::dict();
}

py::object range_augment(py::handle self_h, py::handle inverse_h) {
    py::object self = borrowed(self_h);
    py::object inverse = borrowed(inverse_h);
    py::object v1 = v1_of(self), v2 = v2_of(self);
    // An edge must be a literal before its value is read, because a column or a function need not
    // have one; the order of the two tests matters.
    auto numeric_edge = [](py::handle edge) {
        return is_value(edge) && is_number(value_of(edge));
    };
    // Both edges are examined before any generator is built, since drawing between them needs two
    // numbers. Indexes 0 and 1 exist because the constructor insists on exactly two items.
    if (!is_column(v1) || !numeric_edge(qn::get_item(v2, py::int_(0))) ||
        !numeric_edge(qn::get_item(v2, py::int_(1)))) {
        return py::dict();
    }
    return one_entry(name_of(v1), generator([self, inverse](py::handle) {
                         py::object edges = v2_of(self);
                         py::object lower = value_of(qn::get_item(edges, py::int_(0)));
                         // Breaking the range is done at the lower edge only: for 10 to 20 and a
                         // draw of 3 the value is 7. The upper edge is not read in this case.
                         if (qn::truthy(inverse)) {
                             return offset(lower, false);
                         }
                         py::object upper = value_of(qn::get_item(edges, py::int_(1)));
                         // For edges 1 and 5 the values are 1 to 4, since the upper end is
                         // excluded from the draw, whatever the inclusive flags say.
                         return module_fn(k_random_between())(lower, upper);
                     }));
}

// Only the literals in the list take part; other rules among the items are passed over. At least
// one literal is required, as NumPy's choice raises on an empty array.
py::object is_in_augment(py::handle self, py::handle inverse) {
    py::object v1 = v1_of(self);
    py::object items = v2_of(self);
    bool any_value = false;
    for (py::handle item : items) {
        any_value = any_value || is_value(item);
    }
    if (!is_column(v1) || !any_value) {
        return py::dict();
    }
    if (qn::truthy(inverse)) {
        return one_entry(name_of(v1), generator([](py::handle) { return py::str("NA"); }));
    }
    py::list values;
    for (py::handle item : items) {
        if (is_value(item)) {
            values.append(value_of(item));
        }
    }
    // Built once, outside the generator, so later changes to the rule's list are not seen by it.
    // The array gives all values one type: [1, 2.5] is drawn from as floats. A literal listed
    // twice is drawn twice as often.
    py::object choices = qn::getattr(qn::imports().numpy.module(), k_array())(values);
    return one_entry(name_of(v1),
                     generator([choices](py::handle) { return np_random(k_choice())(choices); }));
}

// Renders the items in list order with commas between them. df_name is used for the pandas form
// only, which is why the SQL caller can pass None.
py::object join_rendered(py::handle items, bool sql, py::handle df_name) {
    py::list parts;
    for (py::handle item : items) {
        parts.append(sql ? getattr(item, k_to_sql_str())() : [&] {
            py::dict kwargs;
            kwargs[k_df_name()] = df_name;
            return getattr(item, k_to_pd_str())(**kwargs);
        }());
    }
    return join(", ", parts);
}
} // namespace

PYBIND11_MODULE(comparator, m) {
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Callable", "Dict", "List", "cast"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("np") = qn::imports().numpy.module();
    py::object GenericRule = borrowed(qn::imports().kit.GenericRule());
    m.attr("GenericRule") = GenericRule;
    m.attr("Function") = qn::imports().kit.Function();
    m.attr("And") = qn::imports().kit.And();
    m.attr("Column") = qn::imports().kit.Column();
    m.attr("Value") = qn::imports().kit.ValueNode();

    // Adds nothing to GenericRule; it gives the two operand layouts below a common type to test
    // against.
    py::object Comparator = qn::ClassBuilder(m, "Comparator", py::make_tuple(GenericRule)).finish();

    py::object OneToOne =
        qn::ClassBuilder(m, "ComparatorOneToOne", py::make_tuple(Comparator))
            .def("__init__", {"self", "v1: GenericRule", "v2: GenericRule", "-> None"},
                 [](qn::Defining cls, py::handle self, py::object v1, py::object v2) {
                     // Both operands are checked before either is stored, v1 first, so the error
                     // names the first bad one.
                     if (!is_rule(v1)) {
                         not_a_rule("v1", v1);
                     }
                     if (!is_rule(v2)) {
                         not_a_rule("v2", v2);
                     }
                     qn::setattr(self, k_v1(), v1);
                     qn::setattr(self, k_v2(), v2);
                     qn::getattr(qn::super(cls, self), k_dunder_init())();
                 })
            .def("__repr__", {"self", "-> str"}, &operands_repr)
            .def("get_children", {"self", "-> List[GenericRule]"},
                 [](py::handle self) {
                     // The leaves of v1 come before those of v2. The list returned for v1 is the
                     // one that grows and becomes the result.
                     py::object first = qn::getattr(v1_of(self), k_get_children())();
                     return extended(first, qn::getattr(v2_of(self), k_get_children())());
                 })
            .finish();

    py::object OneToMany =
        qn::ClassBuilder(m, "ComparatorOneToMany", py::make_tuple(Comparator))
            .def("__init__", {"self", "v1: GenericRule", "v2: List[GenericRule]", "-> None"},
                 [](qn::Defining cls, py::handle self, py::object v1, qn::Exact<py::list> v2) {
                     if (!is_rule(v1)) {
                         not_a_rule("v1", v1);
                     }
                     // The exact list type covers only the container, so each item is tested. An
                     // empty list passes here; a subclass that needs a certain length has to check
                     // it itself.
                     for (py::handle item : v2) {
                         if (!is_rule(item)) {
                             qn::raise(PyExc_ValueError,
                                       "Given values of v2 must be List[GenericRule], given v2=" +
                                           qn::text(v2));
                         }
                     }
                     qn::setattr(self, k_v1(), v1);
                     qn::setattr(self, k_v2(), v2);
                     qn::getattr(qn::super(cls, self), k_dunder_init())();
                 })
            .def("__repr__", {"self", "-> str"}, &operands_repr)
            .def("get_children", {"self", "-> List[GenericRule]"},
                 [](py::handle self) {
                     py::object first = qn::getattr(v1_of(self), k_get_children())();
                     // The items' children are gathered in a separate list first. They may come as
                     // any iterable, whereas v1 must return a real list, because that one is
                     // extended.
                     py::list rest;
                     for (py::handle item : v2_of(self)) {
                         py::object own = qn::getattr(item, k_get_children())();
                         for (py::handle c : qn::steal(PyObject_GetIter(own.ptr()))) {
                             rest.append(c);
                         }
                     }
                     return extended(first, rest);
                 })
            .finish();

    auto one_to_one_init = [](qn::Defining cls, py::handle self, py::object v1, py::object v2) {
        // super needs the class that defines this __init__, not the type of self: with the latter,
        // an instance of a subclass would call this same function without end.
        qn::getattr(qn::super(cls, self), k_dunder_init())(v1, v2);
    };

    qn::ClassBuilder(m, "Equals", py::make_tuple(OneToOne))
        .doc("Asserts that two columns or values must be equal in generation.\n\n"
             "Both operands are rules that may represent a value or a column.")
        .def("__init__", {"self", "v1: GenericRule", "v2: GenericRule", "-> None"}, one_to_one_init)
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) { return pd_pair(self, df_name, " == "); })
        .def("to_sql_str", {"self", "-> str"},
             [](py::handle self) {
                 return (Text() << "(" << sql_of(v1_of(self)) << " = " << sql_of(v2_of(self)) << ")")
                     .str();
             })
        .def("get_augment_func", {"self", "inverse: bool", qn::varkw("kwargs"), "-> Dict[str, Callable]"},
             [](py::handle self, py::handle inverse, py::kwargs) {
                 return equals_augment(self, inverse);
             })
        .finish();

    // Shared by GreaterThan and LowerThan. The flag is tested before the base initialiser runs, so
    // a wrong flag raises before any operand is stored.
    auto ordered_init = [](qn::Defining cls, py::handle self, py::object v1, py::object v2,
                           py::object inclusive) {
        require_flag(inclusive, "inclusive");
        qn::getattr(qn::super(cls, self), k_dunder_init())(v1, v2);
        qn::setattr(self, k_inclusive(), inclusive);
    };
    // Holds what differs between the two ordered comparisons, so that one loop can define both
    // classes.
    struct Ordered {
        const char *name, *doc, *op, *op_inclusive;
    };
    const Ordered ordered[] = {
        {"GreaterThan", "Asserts that one column or value is greater than another", " > ", " >= "},
        {"LowerThan", "Asserts that one column or value is less than another", " < ", " <= "},
    };
    for (const Ordered &o : ordered) {
        // Copied out of the table, since the lambdas outlive it. The pointers stay valid because
        // they refer to string literals.
        const char *op = o.op;
        const char *op_inclusive = o.op_inclusive;
        const bool greater = std::string(o.name) == "GreaterThan";
        // Reads the flag at the time of rendering, so a changed inclusive attribute shows up in
        // the next text.
        auto pick = [op, op_inclusive](py::handle self) {
            return qn::truthy(qn::getattr(self, k_inclusive())) ? op_inclusive : op;
        };
        qn::ClassBuilder(m, o.name, py::make_tuple(OneToOne))
            .doc(o.doc)
            .def("__init__", {"self", "v1: GenericRule", "v2: GenericRule", "inclusive: bool"_p = false, "-> None"}, ordered_init)
            .def("to_pd_str", {"self", "df_name: str", "-> str"},
                 [pick](py::handle self, py::handle df_name) {
                     // pd_pair makes the same check, but pick(self) is evaluated before pd_pair is
                     // entered; checking here keeps the argument error first.
                     check_df_name(df_name);
                     return pd_pair(self, df_name, pick(self));
                 })
            .def("to_sql_str", {"self", "-> str"},
                 [pick](py::handle self) {
                     return (Text() << sql_of(v1_of(self)) << pick(self) << sql_of(v2_of(self))).str();
                 })
            .def("get_augment_func", {"self", "inverse: bool", qn::varkw("kwargs"), "-> Dict[str, Callable]"},
                 [greater](py::handle self, py::handle inverse, py::kwargs kwargs) {
                     if (greater) {
                         return greater_augment(self, inverse);
                     }
                     // a < b is the same as b > a, so the operands are swapped and GreaterThan
                     // does the work: c < 18 becomes 18 > c, which generates below 18. For two
                     // columns this fills the one in v2 from the row's value of v1. The flag can
                     // be left out because the generators do not read it.
                     py::object swapped =
                         qn::imports().kit.GreaterThan()(v2_of(self), v1_of(self));
                     return expect_dict(augment_of(swapped, inverse, kwargs));
                 })
            .finish();
    }

    qn::ClassBuilder(m, "ValueRange", py::make_tuple(OneToMany))
        .doc("Asserts that one column lies within some range of values.\n\n"
             "`v2` holds two rules, the lower and the upper edge of the range.")
        .def("__init__",
             {"self", "v1: GenericRule", "v2: List[GenericRule]", "low_inclusive: bool"_p = true, "high_inclusive: bool"_p = true, "-> None"},
             [](qn::Defining cls, py::handle self, py::object v1, qn::Exact<py::list> v2,
                py::object low_inclusive, py::object high_inclusive) {
                 // Both flags are tested before the operands are stored and before any inner rule
                 // is built from them.
                 require_flag(low_inclusive, "low_inclusive");
                 require_flag(high_inclusive, "high_inclusive");
                 qn::getattr(qn::super(cls, self), k_dunder_init())(v1, v2);
                 // The edges are taken by index below, so a list of any other length must stop
                 // here.
                 if (v2.size() != 2) {
                     throw py::value_error(
                         "ValueRange must be initialized with two values for v2, given " +
                         std::to_string(v2.size()));
                 }
                 qn::setattr(self, k_low_inclusive(), low_inclusive);
                 qn::setattr(self, k_high_inclusive(), high_inclusive);
                 py::handle LowerThan = qn::imports().kit.LowerThan();
                 py::list pair;
                 // The range is kept as two LowerThan rules under one And: for v1 = c and edges 18
                 // and 65 they are 18 <= c and c <= 65, and a false low_inclusive turns the first
                 // into 18 < c. They are built once, so assigning new operands or flags later does
                 // not change them.
                 pair.append(LowerThan(v2[0], v1, "inclusive"_a = low_inclusive));
                 pair.append(LowerThan(v1, v2[1], "inclusive"_a = high_inclusive));
                 qn::setattr(self, k_rule_attr(), qn::imports().kit.And()(pair));
             })
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) {
                 check_df_name(df_name);
                 py::dict kwargs;
                 kwargs[k_df_name()] = df_name;
                 // The conjunction built in the constructor already carries the right operators
                 // for both flags, so it does the rendering.
                 return qn::getattr(qn::getattr(self, k_rule_attr()), k_to_pd_str())(**kwargs);
             })
        .def("to_sql_str", {"self", "-> str"},
             [](py::handle self) {
                 // SQL's BETWEEN includes both ends, so it fits only when both flags are true;
                 // otherwise the stored conjunction supplies the text.
                 if (qn::truthy(qn::getattr(self, k_low_inclusive())) &&
                     qn::truthy(qn::getattr(self, k_high_inclusive()))) {
                     py::object edges = v2_of(self);
                     // Wrapped in py::object so that both return statements have the same type,
                     // which a lambda without a declared return type requires.
                     return py::object((Text() << sql_of(v1_of(self)) << " BETWEEN "
                                               << sql_of(qn::get_item(edges, py::int_(0))) << " AND "
                                               << sql_of(qn::get_item(edges, py::int_(1))))
                                           .str());
                 }
                 return qn::getattr(qn::getattr(self, k_rule_attr()), k_to_sql_str())();
             })
        .def("get_augment_func", {"self", "inverse: bool", qn::varkw("kwargs"), "-> Dict[str, Callable]"},
             [](py::handle self, py::handle inverse, py::kwargs) {
                 return range_augment(self, inverse);
             })
        .finish();

    qn::ClassBuilder(m, "IsIn", py::make_tuple(OneToMany))
        .doc("Asserts that one column must be equal to some selection of values.\n\n"
             "`v2` is the list of rules whose values the column may take.")
        .def("__init__", {"self", "v1: GenericRule", "v2: List[GenericRule]", "-> None"},
             [](qn::Defining cls, py::handle self, py::object v1, qn::Exact<py::list> v2) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())(v1, v2);
             })
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) {
                 check_df_name(df_name);
                 py::object items = join_rendered(v2_of(self), false, df_name);
                 py::object column = pd_of(v1_of(self), df_name);
                 // Tests membership element by element in generated Python: with column text C and
                 // items 1 and 2 the result is (C.apply(lambda x: x in [1, 2])).
                 return (Text() << "(" << column << ".apply(lambda x: x in [" << items << "]))").str();
             })
        .def("to_sql_str", {"self", "-> str"},
             [](py::handle self) {
                 // The list is rendered in full before the column, and df_name has no meaning in
                 // SQL, hence None.
                 py::object items = join_rendered(v2_of(self), true, py::none());
                 return (Text() << "(" << sql_of(v1_of(self)) << " IN (" << items << "))").str();
             })
        .def("get_augment_func", {"self", "inverse: bool", qn::varkw("kwargs"), "-> Dict[str, Callable]"},
             [](py::handle self, py::handle inverse, py::kwargs) {
                 return is_in_augment(self, inverse);
             })
        .finish();

    // These registered names must match the ones that module_fn looks up, because the generators
    // reach both functions only through the module.
    qn::def_function(m, "add_random", {"x"}, [](py::handle x) { return add_random(x); },
                     qn::doc("A random non-negative offset below |x|; an integer for integral x."));
    qn::def_function(m, "random_between", {"start", "end"},
                     [](py::handle start, py::handle end) { return random_between(start, end); },
                     qn::doc("A random number from start up to end (end excluded)."));
}

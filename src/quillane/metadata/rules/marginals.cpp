// quillane.metadata.rules.marginals: Marginals, the wanted marginal distributions of columns
// turned into rules with probabilities (an equality per category of a discrete column, a range
// per interval of a continuous one) and joined over the columns as independent; and TrueRule,
// the rule that holds for every row.
//
// The model bases and the DateTime meta are reached at call time: this module loads with the
// rules package, before the data-frame meta and the models.
#include <quillane/rules.hpp>

namespace py = pybind11;
using namespace qn::literals;
using namespace pybind11::literals;
using namespace qn::names;
using namespace qn::rules;

namespace {
// Turns a dict of wanted marginals into parsed rules and crosses them into joint rules with joint
// probabilities. Constructing Marginals checks the types of the whole dict first, then takes one
// column at a time: its probabilities and presence in the model are checked, and each entry is
// parsed into a rule according to the column's model. The parsed lists are stored on the instance
// in the order of the input dict, and the mapping methods and get_joined_probs read them from
// there. The three helpers are called through the module's attributes, so g_module has to be set
// before an instance is built.
QN_NAME(k_marginals, "marginals")
QN_NAME(k_validate_values, "_validate_marginal_values")
QN_NAME(k_validate_types, "_validate_marginal_types")
QN_NAME(k_parse_rule, "_parse_rule_from_explicit_marginal")
QN_NAME(k_meta_field, "meta")

PyObject *g_module = nullptr; // this module: the three functions are read from it at call time

// Looks the function up by name on each call, so rebinding the attribute on the module from Python
// changes what Marginals.__init__ runs. The names must match those registered at the end of the
// module init.
py::object module_fn(const qn::Name &name) { return qn::getattr(g_module, name); }

// Gives the printed form of the value's type, such as <class 'int'>, not of the value itself.
py::object type_text(py::handle v) {
    return qn::steal(PyObject_Str(reinterpret_cast<PyObject *>(Py_TYPE(v.ptr()))));
}

// The messages passed in end with an opening quote and this function adds the closing one, so a
// key 3 ends in: got type '<class 'int'>'.
[[noreturn]] void type_failure(const char *message, py::handle v) {
    qn::raise(PyExc_TypeError, std::string(message) + qn::text(type_text(v)) + "'");
}

// Checks shape and types without needing the model, and stops at the first failure. Sums and
// column names are left to validate_marginal_values, which relies on the lists and numbers
// established here.
void validate_marginal_types(qn::Exact<py::dict> explicit_marginals) {
    for (auto kv : explicit_marginals) {
        if (!PyUnicode_Check(kv.first.ptr())) {
            type_failure("column name in explicit marginals must be type str, got type '", kv.first);
        }
        // Subclasses of list pass; a tuple of pairs does not.
        if (!PyList_Check(kv.second.ptr())) {
            type_failure("marginals for each column must be contained in a list, got type '",
                         kv.second);
        }
        for (py::handle item : kv.second) {
            auto [rule, probability] = unpack_pair(item);
            // The category may be text, int or float, since a discrete column can hold any of
            // them. True and False pass too, because bool is a subclass of int, while None is
            // refused.
            if (!PyUnicode_Check(rule.ptr()) && !PyLong_Check(rule.ptr()) &&
                !PyFloat_Check(rule.ptr())) {
                type_failure("rule in marginal must be type str, got type '", rule);
            }
            // An int is accepted so that a single certain category can be written with probability
            // 1 instead of 1.0.
            if (!PyFloat_Check(probability.ptr()) && !PyLong_Check(probability.ptr())) {
                type_failure("marginal probabilities must be numeric, got type '", probability);
            }
        }
    }
}

// Checks one column: first that its probabilities add up to 1, then that the model knows the
// column. If both are wrong, the sum is the one reported.
void validate_marginal_values(qn::Exact<py::str> col, qn::Exact<py::list> cond, py::handle df_model) {
    py::object total = py::int_(0);
    for (py::handle item : cond) {
        // Adds as Python objects, starting from int 0, so an empty list leaves a total of 0 and is
        // refused by the check below.
        total = qn::binary(PyNumber_Add, total, unpack_pair(item).second);
    }
    // Compares with a tolerance because decimal fractions rarely add up exactly: ten entries of
    // 0.1 sum to 0.9999999999999999 and pass, while a total of 0.999 fails.
    if (!qn::truthy(qn::imports().numpy.isclose()(total, 1.0))) {
        // The Python error must be set before error_already_set is thrown, as that exception picks
        // up the pending error. The same pair of steps is used for the other InvalidMarginal
        // errors.
        PyErr_SetObject(qn::imports().kit.InvalidMarginal().ptr(),
                        (Text() << "Marginal probabilities do not add up to 1 for '" << col << "'")
                            .str()
                            .ptr());
        throw py::error_already_set();
    }
    // Runs before parse_rule looks the column up, so an unknown name is reported as
    // InvalidMarginal and not as a failed lookup.
    if (!qn::contains(df_model, col)) {
        PyErr_SetObject(qn::imports().kit.InvalidMarginal().ptr(),
                        (Text() << "Column '" << col
                                << "' not found in learned values for the given synthesizer.")
                            .str()
                            .ptr());
        throw py::error_already_set();
    }
}

// Chooses the kind of rule from the column's model, not from the category's type: the text '5'
// becomes an equality on a discrete column but is parsed as an interval on a continuous one.
py::object parse_rule(qn::Exact<py::str> col, py::object category, py::handle df_model) {
    py::object model = qn::get_item(df_model, col);
    // Starts as a null handle, which marks that no model kind has matched yet.
    py::object rule;
    if (qn::is_instance(model, qn::imports().kit.DiscreteModel())) {
        rule = qn::imports().kit.Equals()(qn::imports().kit.Column()(col),
                                          qn::imports().kit.ValueNode()(category));
    }
    // A separate test and not an else branch, so for a model that is an instance of both classes
    // the interval rule replaces the equality.
    if (qn::is_instance(model, qn::imports().kit.ContinuousModel())) {
        py::object meta = qn::getattr(model, k_meta_field());
        // The type check on the whole dict also lets numbers through, so the demand for interval
        // text has to be made here, once the column is known to be continuous.
        if (!PyUnicode_Check(category.ptr())) {
            qn::raise(PyExc_TypeError, "Rule string for column " + qn::text(col) +
                                           " should be an interval string, as column is "
                                           "continuous, got type " +
                                           qn::text(type_text(category)));
        }
        // The bounds of a date interval are text in the column's own format, so the format is
        // required and handed to the parser; without one the rule cannot be built.
        if (qn::is_instance(meta, qn::imports().kit.DateTime())) {
            py::object fmt = qn::getattr(meta, k_date_format());
            if (fmt.is_none()) {
                qn::raise(PyExc_ValueError, "column " + qn::text(col) +
                                                " has not been extracted and doesn't contain a "
                                                "date format");
            }
            rule = qn::imports().kit.parse_date_interval()(col, category, fmt);
        } else {
            rule = qn::imports().kit.parse_float_interval()(col, category);
        }
    }
    // Tests for the null handle, not the truth value of a Python rule object.
    if (!rule) {
        PyErr_SetObject(qn::imports().kit.InvalidMarginal().ptr(),
                        (Text() << "Column '" << col
                                << "' has a model that is neither discrete nor continuous, so "
                                   "it takes no marginals.")
                            .str()
                            .ptr());
        throw py::error_already_set();
    }
    // The Column built above starts without a meta, and its to_pd_str raises ValueError in that
    // state, so the frame's meta is given to the rule before it is returned.
    qn::getattr(rule, k_set_meta())(qn::getattr(df_model, k_meta_field()));
    return rule;
}
} // namespace

PYBIND11_MODULE(marginals, m) {
    g_module = m.ptr(); // borrowed: the module outlives its functions
    py::module_ typing = py::module_::import("typing");
    for (const char *name : {"Dict", "List", "Tuple", "Union"}) {
        m.attr(name) = typing.attr(name);
    }
    // Exposed for Python callers. get_joined_probs takes product and numpy through qn::imports(),
    // so rebinding these two attributes does not redirect it, unlike the three helper functions.
    m.attr("product") = qn::imports().std.product();
    m.attr("np") = qn::imports().numpy.module();
    py::object GenericRule = borrowed(qn::imports().kit.GenericRule());
    m.attr("GenericRule") = GenericRule;
    m.attr("Equals") = qn::imports().kit.Equals();
    m.attr("Value") = qn::imports().kit.ValueNode();
    m.attr("Column") = qn::imports().kit.Column();
    m.attr("And") = qn::imports().kit.And();
    m.attr("parse_date_interval") = qn::imports().kit.parse_date_interval();
    m.attr("parse_float_interval") = qn::imports().kit.parse_float_interval();

    py::object str_type = borrowed(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object int_type = borrowed(reinterpret_cast<PyObject *>(&PyLong_Type));
    py::object float_type = borrowed(reinterpret_cast<PyObject *>(&PyFloat_Type));
    m.attr("RuleInputType") = typing.attr("Union")[py::make_tuple(str_type, int_type, float_type)];
    py::object pairs = typing.attr("List")[typing.attr("Tuple")[py::make_tuple(GenericRule, float_type)]];
    // As a Mapping subclass, Marginals gets keys, items, get and the in operator from the base,
    // built on the __getitem__, __iter__ and __len__ defined below.
    py::object base = qn::imports().std.Mapping()[py::make_tuple(str_type, pairs)];

    qn::ClassBuilder(m, "Marginals", py::make_tuple(base))
        .doc("Data structure that maps column names to lists of rules, each rule with an\n"
             "associated probability.\n\n"
             "It is built from the wanted marginals, a dict from column name to a list of\n"
             "(category or interval string, probability) pairs, which it parses into rules: an\n"
             "equality for a discrete column, a range for a continuous or date column.")
        .def("__init__", {"self", "explicit_marginals: Dict[str, List[Tuple[RuleInputType, float]]]", "df_model: DataFrameModel", "-> None"},
             [](py::handle self, qn::Exact<py::dict> explicit_marginals, py::object df_model) {
                 // Runs over the whole dict before anything is stored, so a type error leaves the
                 // instance without a marginals attribute.
                 module_fn(k_validate_types())(explicit_marginals);
                 py::dict marginals;
                 // The dict is attached while empty and filled in the loop. If a later column
                 // fails, the exception leaves the earlier columns in it.
                 qn::setattr(self, k_marginals(), marginals);
                 for (auto kv : explicit_marginals) {
                     module_fn(k_validate_values())(kv.first, kv.second, df_model);
                     py::list rules;
                     marginals[kv.first] = rules;
                     for (py::handle item : kv.second) {
                         auto [category, probability] = unpack_pair(item);
                         py::object rule = module_fn(k_parse_rule())(kv.first, category, df_model);
                         // The probability is kept as the object given, so an int 1 stays an int.
                         rules.append(py::make_tuple(rule, probability));
                     }
                 }
             })
        .def("__getitem__", {"self", "k: str", "-> List[Tuple[GenericRule, float]]"},
             [](py::handle self, qn::Exact<py::str> k) {
                 return qn::get_item(qn::getattr(self, k_marginals()), k);
             })
        .def("__iter__", {"self"},
             [](py::handle self) {
                 // A dict iterates in insertion order, so the columns come in the order of the
                 // explicit marginals, which also fixes the order of the joint rules.
                 return qn::steal(PyObject_GetIter(qn::getattr(self, k_marginals()).ptr()));
             })
        .def("__len__", {"self", "-> int"},
             [](py::handle self) { return qn::length(qn::getattr(self, k_marginals())); })
        .def("get_joined_probs", {"self", "-> List[Tuple[GenericRule, float]]"},
             [](py::handle self) {
                 py::list out;
                 // Handled apart because product() without arguments yields one empty tuple, which
                 // would give an And of no rules instead of TrueRule.
                 if (qn::length(qn::getattr(self, k_marginals())) == 0) {
                     out.append(py::make_tuple(qn::imports().kit.TrueRule()(), 1.0));
                     return out;
                 }
                 py::list columns;
                 // Goes through the instance's own __iter__ and __getitem__, so a subclass that
                 // overrides them changes what is joined.
                 for (py::handle col : self) {
                     py::list pairs;
                     for (py::handle item : qn::get_item(self, col)) {
                         auto [rule, probability] = unpack_pair(item);
                         pairs.append(py::make_tuple(rule, probability));
                     }
                     columns.append(pairs);
                 }
                 // Each column's list is one argument. With probabilities 0.3, 0.7 for the first
                 // column and 0.4, 0.6 for the second, the joints come out as 0.12, 0.18, 0.28,
                 // 0.42. The result length is the product of the list lengths, so three columns of
                 // ten entries give 1000 rules.
                 py::object combos = qn::imports().std.product()(*columns);
                 for (py::handle combo : combos) {
                     py::list rules;
                     py::list probabilities;
                     for (py::handle pair : combo) {
                         auto [rule, probability] = unpack_pair(pair);
                         rules.append(rule);
                         probabilities.append(probability);
                     }
                     // Multiplying is right only under independence of the columns. The result is
                     // a NumPy scalar, whereas the case without marginals gives a plain float.
                     py::object joint = qn::imports().numpy.prod()(py::tuple(probabilities));
                     // A single column is wrapped as well, as an And over a list of one rule.
                     out.append(py::make_tuple(qn::imports().kit.And()(rules), joint));
                 }
                 return out;
             },
             qn::doc("Every combination of one entry per column, as (And of the entries' rules,\n"
                     "product of their probabilities); the first column varies slowest. Without\n"
                     "marginals: [(TrueRule(), 1.0)]."))
        .finish();

    qn::ClassBuilder(m, "TrueRule", py::make_tuple(GenericRule))
        .doc("Generic Rule that always returns true")
        .def("get_children", {"self", "-> List[GenericRule]"}, [](py::handle) { return py::list(); })
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle, qn::Exact<py::str> df_name) {
                 // Builds a boolean series on the frame's own index, so it aligns row by row with
                 // masks from other rules. For df the text is pd.Series(True, index=df.index).
                 return (Text() << "pd.Series(True, index=" << df_name << ".index)").str();
             })
        .def("to_sql_str", {"self", "-> str"},
             [](py::handle) {
                 PyErr_SetNone(PyExc_NotImplementedError);
                 throw py::error_already_set();
             })
        .finish();

    // Registered after the classes, which is early enough because __init__ looks these names up
    // when it is called.
    qn::def_function(m, "_parse_rule_from_explicit_marginal", {"col: str", "category: RuleInputType", "df_model: DataFrameModel", "-> GenericRule"},
                     &parse_rule);
    qn::def_function(m, "_validate_marginal_values", {"col: str", "cond: List[Tuple[RuleInputType, float]]", "df_model: DataFrameModel", "-> None"},
                     &validate_marginal_values);
    qn::def_function(m, "_validate_marginal_types", {"explicit_marginals: Dict[str, List[Tuple[RuleInputType, float]]]", "-> None"},
                     &validate_marginal_types);
}

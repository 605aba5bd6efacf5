// quillane.metadata.rules.helpers: is_consistent_rule, the test that a rule can hold at all.
//
// A conjunction that holds a rule beside its negation (IsNull(a) with Not(IsNull(a)), say) can
// never hold, nor can a conjunction with such a part, nor a disjunction of such parts. Every
// other rule counts as consistent: the test is conservative, never reporting a rule that can
// hold as one that cannot.
#include <quillane/rules.hpp>

#include <vector>

namespace py = pybind11;
using namespace qn::names;
using namespace qn::rules;

namespace {
bool is_not(py::handle r) { return qn::is_instance(r, qn::imports().kit.Not()); }
bool is_and(py::handle r) { return qn::is_instance(r, qn::imports().kit.And()); }
bool is_or(py::handle r) { return qn::is_instance(r, qn::imports().kit.Or()); }

/// The rule without pairs of stacked negations.
py::object strip_double_negation(py::object r) {
    while (is_not(r) && is_not(qn::getattr(r, k_argument()))) {
        r = qn::getattr(qn::getattr(r, k_argument()), k_argument());
    }
    return r;
}

/// The conjuncts of a rule, nested conjunctions opened, each a plain or a negated rule.
void conjuncts(py::object rule, std::vector<py::object> &positive, std::vector<py::object> &negated) {
    rule = strip_double_negation(rule);
    if (is_and(rule)) {
        for (py::handle arg : qn::getattr(rule, k_arguments())) {
            conjuncts(py::reinterpret_borrow<py::object>(arg), positive, negated);
        }
    } else if (is_not(rule)) {
        negated.push_back(strip_double_negation(qn::getattr(rule, k_argument())));
    } else {
        positive.push_back(rule);
    }
}

bool consistent(py::object rule) {
    rule = strip_double_negation(rule);
    if (is_or(rule)) {
        for (py::handle arg : qn::getattr(rule, k_arguments())) {
            if (consistent(py::reinterpret_borrow<py::object>(arg))) {
                return true;
            }
        }
        return false;
    }
    if (!is_and(rule)) {
        return true;
    }
    for (py::handle arg : qn::getattr(rule, k_arguments())) {
        if (!consistent(py::reinterpret_borrow<py::object>(arg))) {
            return false;
        }
    }
    std::vector<py::object> positive, negated;
    conjuncts(rule, positive, negated);
    for (const py::object &p : positive) {
        for (const py::object &q : negated) {
            if (qn::compare(p, q, Py_EQ)) {
                return false;
            }
        }
    }
    return true;
}
} // namespace

PYBIND11_MODULE(helpers, m) {
    qn::def_function(m, "is_consistent_rule", {"rule: GenericRule", "-> bool"},
                     [](py::object rule) { return consistent(rule); },
                     qn::doc("False for a rule that can never hold, such as a conjunction of a\n"
                             "rule and its negation; true otherwise."));
}

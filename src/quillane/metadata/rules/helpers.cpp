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

// Both walks below keep their own stacks: rule trees may be nested far deeper than the C++
// stack would follow.

/// The conjuncts of a rule, nested conjunctions opened, each a plain or a negated rule, in the
/// order of the arguments.
void conjuncts(py::object rule, std::vector<py::object> &positive, std::vector<py::object> &negated) {
    std::vector<py::object> todo{std::move(rule)};
    while (!todo.empty()) {
        py::object r = strip_double_negation(std::move(todo.back()));
        todo.pop_back();
        if (is_and(r)) {
            py::list args = qn::new_list(qn::getattr(r, k_arguments()));
            for (size_t i = args.size(); i-- > 0;) {
                todo.push_back(py::reinterpret_borrow<py::object>(args[i]));
            }
        } else if (is_not(r)) {
            negated.push_back(strip_double_negation(qn::getattr(r, k_argument())));
        } else {
            positive.push_back(std::move(r));
        }
    }
}

/// Whether no conjunct of the conjunction is also negated among them.
bool no_contradiction(py::object rule) {
    std::vector<py::object> positive, negated;
    conjuncts(std::move(rule), positive, negated);
    for (const py::object &p : positive) {
        for (const py::object &q : negated) {
            if (qn::compare(p, q, Py_EQ)) {
                return false;
            }
        }
    }
    return true;
}

/// A disjunction is consistent when one of its arguments is, a conjunction when all of its
/// arguments are and none contradicts another; any other rule is. Arguments are tested in
/// order and the test stops at the first that decides, as a recursive reading would.
bool consistent(py::object rule) {
    struct Frame {
        py::object rule;
        bool is_or;
        py::list args;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    bool value = true;
    // Starts a rule: true when it is a frame to work through, false when `value` holds it.
    const auto start = [&](py::object r) {
        r = strip_double_negation(std::move(r));
        const bool disjunction = is_or(r);
        if (!disjunction && !is_and(r)) {
            value = true;
            return false;
        }
        py::list args = qn::new_list(qn::getattr(r, k_arguments()));
        stack.push_back(Frame{std::move(r), disjunction, std::move(args)});
        return true;
    };
    if (!start(std::move(rule))) {
        return value;
    }
    while (!stack.empty()) {
        Frame &f = stack.back();
        if (f.next < f.args.size()) {
            py::object arg = py::reinterpret_borrow<py::object>(f.args[f.next++]);
            if (start(std::move(arg))) {
                continue;
            }
        } else {
            value = stack.back().is_or ? false : no_contradiction(stack.back().rule);
            stack.pop_back();
        }
        // hand `value` to the frames above, closing each that it decides
        while (!stack.empty() && stack.back().is_or == value) {
            stack.pop_back();
        }
    }
    return value;
}
} // namespace

PYBIND11_MODULE(helpers, m) {
    qn::def_function(m, "is_consistent_rule", {"rule: GenericRule", "-> bool"},
                     [](py::object rule) { return consistent(rule); },
                     qn::doc("False for a rule that can never hold, such as a conjunction of a\n"
                             "rule and its negation; true otherwise."));
}

// quillane.metadata.rules.base: GenericRule, the base of every rule: meta propagation, row
// filtering, the empty augment mapping and equality by class and fields.
//
// filter reads the rule's pandas text itself. The text is parsed (Python's ast, which runs
// nothing) and admitted only when it has one of the shapes the rules render; the admitted tree
// is then computed with pandas and NumPy operations over whole columns. Nothing reaches eval,
// exec, DataFrame.eval or DataFrame.query, so a quote or code held by a name or a literal stays
// text, and a rule whose text is anything else is refused before any of it runs.
#include <quillane/rules.hpp>
#include <quillane/brief.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;
using namespace qn::names;
using namespace qn::rules;

namespace {
// ast fields
QN_NAME(k_arg, "arg")
QN_NAME(k_args, "args")
QN_NAME(k_attr, "attr")
QN_NAME(k_body, "body")
QN_NAME(k_comparators, "comparators")
QN_NAME(k_defaults, "defaults")
QN_NAME(k_elt, "elt")
QN_NAME(k_elts, "elts")
QN_NAME(k_func, "func")
QN_NAME(k_generators, "generators")
QN_NAME(k_id, "id")
QN_NAME(k_ifs, "ifs")
QN_NAME(k_is_async, "is_async")
QN_NAME(k_iter, "iter")
QN_NAME(k_keywords, "keywords")
QN_NAME(k_kwonlyargs, "kwonlyargs")
QN_NAME(k_kwarg, "kwarg")
QN_NAME(k_left, "left")
QN_NAME(k_op, "op")
QN_NAME(k_operand, "operand")
QN_NAME(k_ops, "ops")
QN_NAME(k_posonlyargs, "posonlyargs")
QN_NAME(k_slice, "slice")
QN_NAME(k_target, "target")
QN_NAME(k_vararg, "vararg")
QN_NAME(k_dunder_dict_name, "__dict__")
QN_NAME(k_lineno, "lineno")
QN_NAME(k_col_offset, "col_offset")
// pandas
QN_NAME(k_str, "str")
QN_NAME(k_len, "len")
QN_NAME(k_upper, "upper")
QN_NAME(k_slice_method, "slice")
QN_NAME(k_filter, "filter")

constexpr const char k_frame_variable[] = "df";
// Also handed to every NestingGuard here and to formula_arith, so that limits met while reading
// and while computing carry the same wording as a refusal.
constexpr const char k_not_evaluated[] = "Rule text is not evaluated";
// Counted in characters. shown applies it to rule text before taking the repr, and filter hands it
// to qn::brief for the repr of the rule.
constexpr Py_ssize_t k_max_shown = 120;

// ------------------------------------------------------------------ the admitted tree

enum class Kind {
    Frame,           // D
    Constant,        // a literal
    Index,           // D.index
    Column,          // D['N']
    ColumnEndsWith,  // D[[c for c in D.columns if c.endswith('S')][0]]
    ColumnsStartWith, // D[[c for c in D.columns if c.startswith('T')]]
    Method,          // x.<method>(...)
    ToDatetime,      // pd.to_datetime(x, ...)
    Series,          // pd.Series(x, index=D.index)
    Compare,         // x <op> y
    Binary,          // x <op> y
    Unary,           // ~x, -x
};

// Held as an int in Plan::op and cast back in compute. IsIn has no method of that name in the
// text: it stands for the apply(lambda x: x in [...]) form, which compute turns into a column
// operation.
enum class Method { AsType, StrLen, StrUpper, StrLower, StrSlice, IsNa, NotNa, Where, ToNumpy, IsIn };

// One step of the computation, owning the steps it depends on. Which fields mean something depends
// on kind, so Reader and compute have to agree on the layout: a new kind or operator needs a
// change in both.
struct Plan {
    Kind kind;
    // Compare stores the Py_LT family of codes, which go straight to PyObject_RichCompare. Unary
    // stores 0 for ~ and 1 for minus, and Method stores the enum value. Binary leaves this at 0
    // and uses ops instead.
    int op = 0;                       // comparison, binary or unary operator; method
    py::object value;                 // constant, column name, suffix, prefix, dtype
    py::dict keywords;                // to_datetime options, slice bounds
    // The order is fixed by kind. A Method has its receiver first, followed by the condition for
    // Where or the allowed values for IsIn. A Series has its data first and its index second.
    std::vector<std::unique_ptr<Plan>> operands;
    std::vector<int> ops;             // Binary: operand i + 1 joins the result so far by ops[i]
};
using PlanPtr = std::unique_ptr<Plan>;

// Sets the kind and operator only. The caller must still add the operands, because compute indexes
// into them without checking how many there are.
PlanPtr make(Kind kind, int op = 0) {
    auto p = std::make_unique<Plan>();
    p->kind = kind;
    p->op = op;
    return p;
}

// ------------------------------------------------------------------ reading the text

bool is_node(py::handle node, const char *type) { return ast_type(node) == type; }

bool is_name(py::handle node, const char *id) {
    // The node type is tested first because the id field belongs to Name nodes; the short circuit
    // keeps other nodes from being asked for it.
    return is_node(node, "Name") && qn::text(qn::getattr(node, k_id())) == id;
}

/// The repr of a text, cut after its first k_max_shown characters.
std::string shown(py::handle text) {
    // Takes the handle as a str without a check, so callers must pass one.
    py::str s = py::reinterpret_borrow<py::str>(text);
    // The cut is made before the repr, so quotes and escapes in the result stay whole. A text of
    // 200 characters gives the quoted first 120 with the dots after the closing quote.
    if (PyUnicode_GET_LENGTH(s.ptr()) > k_max_shown) {
        py::object head = qn::steal(PyUnicode_Substring(s.ptr(), 0, k_max_shown));
        return qn::text(qn::steal(PyObject_Repr(head.ptr()))) + "...";
    }
    return qn::text(qn::steal(PyObject_Repr(s.ptr())));
}

/// Reads the parsed text into the admitted tree, refusing every other shape.
class Reader {
  public:
    explicit Reader(py::str text) : text_(std::move(text)) {}

    // The whole text is read before the caller gets a plan, so a form refused near the end of the
    // text still stops the rule before that text touches a column.
    PlanPtr read_text() { return read_tree(parse()); }

    /// The syntax tree of the text, or a ValueError when it does not parse.
    py::object parse() const {
        try {
            // The "eval" mode accepts a single expression, so an assignment or an import statement
            // is already a syntax error here. The result is an Expression node, whose body is what
            // read_tree goes on to read.
            return qn::imports().std.ast_parse()(text_, "<rule>", "eval");
        } catch (py::error_already_set &e) {
            // Python's parser reports text nested past its limits with one of these two errors,
            // depending on where it gives up. Both become a ValueError, so a caller handles one
            // type for text that cannot be read.
            if (e.matches(PyExc_RecursionError) || e.matches(PyExc_MemoryError)) {
                qn::raise(PyExc_ValueError, std::string(k_not_evaluated) + ": " + shown(text_) +
                                                " is nested too deeply for Python's parser to "
                                                "read.");
            }
            // ValueError is accepted next to SyntaxError because some Python versions raise it for
            // a null byte in the source. Other errors, such as a keyboard interrupt, pass through
            // unchanged.
            if (!e.matches(PyExc_SyntaxError) && !e.matches(PyExc_ValueError)) {
                throw;
            }
            qn::raise(PyExc_ValueError, "Rule text is not evaluated: " + shown(text_) +
                                            " does not parse (" + qn::text(e.value()) + ").");
        }
    }

    // Kept apart from parse so that argument_value can inspect the root of the tree, and turn the
    // text down as an operand, before it is read.
    PlanPtr read_tree(py::handle tree) { return read(qn::getattr(tree, k_body())); }

  private:
    py::str text_;
    // One counter for read, slice_bound and read_literal, so nesting that passes from one of them
    // into another adds up instead of starting afresh.
    int depth_ = 0;

    // Quotes the piece of text that belongs to the node, or the whole text when Python cannot
    // locate the piece. Reading os, for example, reports: the name 'os' is not one of the forms
    // that rules render. Being noreturn, it lets the branches that call it end without a return.
    [[noreturn]] void refuse(py::handle node, const std::string &what) const {
        py::object segment = qn::imports().std.get_source_segment()(text_, node);
        std::string where = segment.is_none() ? shown(text_) : shown(segment);
        qn::raise(PyExc_ValueError, "Rule text is not evaluated: " + what + " " + where +
                                        " is not one of the forms that rules render.");
    }

    // Works as an allow list. Each branch accepts one node type and checks its parts, and whatever
    // reaches the end is refused. Nothing is computed here; the branches only build Plan nodes,
    // calling back into read for nested operands.
    PlanPtr read(py::handle node) {
        NestingGuard nesting(depth_, k_not_evaluated);
        const std::string type = ast_type(node);
        if (type == "Name") {
            return read_name(node);
        }
        if (type == "Constant") {
            return read_constant(node);
        }
        if (type == "UnaryOp") {
            // The codes 0 and 1 are the ones compute tests for. Python's not and unary plus have
            // no code and are refused.
            const std::string op = ast_type(qn::getattr(node, k_op()));
            PlanPtr p;
            if (op == "Invert") {
                p = make(Kind::Unary, 0);
            } else if (op == "USub") {
                p = make(Kind::Unary, 1);
            } else {
                refuse(node, "the operator");
            }
            p->operands.push_back(read(qn::getattr(node, k_operand())));
            return p;
        }
        if (type == "BinOp") {
            // The position in this list is the operator code kept in Plan::ops, and compute relies
            // on the order: 0 and 1 are & and |, and 2 to 5 index its own table after subtracting
            // 2. Reordering one list without the other would silently change results.
            static const char *const ops[] = {"BitAnd", "BitOr", "Add", "Sub", "Mult", "Div"};
            PlanPtr p = make(Kind::Binary);
            // Python parses a + b + c as (a + b) + c, a tree that deepens on the left with every
            // term. The chain is laid out flat in one plan, so that compute can run through it in
            // a loop.
            read_left_chain(
                node, ops, *p, [this](py::handle operand) { return read(operand); },
                [this](py::handle step) { refuse(step, "the operator in"); });
            return p;
        }
        if (type == "Compare") {
            py::list ops = ast_list(node, k_ops());
            py::list right = ast_list(node, k_comparators());
            // Python keeps a < b < c in one Compare node with two operators. Its meaning joins the
            // halves with "and", which needs a single truth value where a column has one per row,
            // so exactly one operator is admitted.
            if (ops.size() != 1 || right.size() != 1) {
                refuse(node, "the chained comparison");
            }
            // Runs parallel to codes below: the index found here picks the code there, so LtE at 1
            // gives Py_LE. Operators missing from the list, such as != and in, are refused.
            static const char *const names[] = {"Lt", "LtE", "Eq", "Gt", "GtE"};
            static const int codes[] = {Py_LT, Py_LE, Py_EQ, Py_GT, Py_GE};
            const int op = ast_index(ops[0], names);
            if (op < 0) {
                refuse(node, "the comparison");
            }
            PlanPtr p = make(Kind::Compare, codes[op]);
            p->operands.push_back(read(qn::getattr(node, k_left())));
            p->operands.push_back(read(right[0]));
            return p;
        }
        if (type == "Subscript") {
            return read_subscript(node);
        }
        if (type == "Attribute") {
            // The index is the one frame attribute that can stand as a value. The columns
            // attribute is recognised inside column_selection alone, and x.str inside read_call,
            // so both are refused here.
            if (is_frame(qn::getattr(node, k_value())) &&
                qn::text(qn::getattr(node, k_attr())) == "index") {
                return make(Kind::Index);
            }
            refuse(node, "the attribute");
        }
        if (type == "Call") {
            return read_call(node);
        }
        refuse(node, "the expression");
    }

    static bool is_frame(py::handle node) { return is_name(node, k_frame_variable); }

    PlanPtr read_name(py::handle node) {
        const std::string id = qn::text(qn::getattr(node, k_id()));
        if (id == k_frame_variable) {
            return make(Kind::Frame);
        }
        // The repr of a non-finite float is a bare word, which parses as a name and not as a
        // literal. Negative infinity arrives as a minus around inf and is handled by the unary
        // branch.
        if (id == "nan" || id == "inf") {
            PlanPtr p = make(Kind::Constant);
            p->value = py::float_(id == "nan" ? std::numeric_limits<double>::quiet_NaN()
                                              : std::numeric_limits<double>::infinity());
            return p;
        }
        refuse(node, "the name");
    }

    PlanPtr read_constant(py::handle node) {
        py::object v = qn::getattr(node, k_value());
        // A Python literal can also be bytes, a complex number or an ellipsis, and these are
        // refused. Booleans need their own test because bool is a subclass of int, which the exact
        // int check rejects.
        if (!(v.is_none() || PyUnicode_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr()) ||
              PyBool_Check(v.ptr()) || PyFloat_CheckExact(v.ptr()))) {
            refuse(node, "the literal");
        }
        PlanPtr p = make(Kind::Constant);
        p->value = v;
        return p;
    }

    /// A text literal, or a refusal.
    py::object text_constant(py::handle node) {
        // The value is looked at only once the node is known to be a literal, as other nodes need
        // not have a value field.
        if (!is_node(node, "Constant") || !PyUnicode_CheckExact(qn::getattr(node, k_value()).ptr())) {
            refuse(node, "the operand");
        }
        return qn::getattr(node, k_value());
    }

    /// [c for c in D.columns if c.<method>('X')] -> X, or a refusal.
    py::object column_selection(py::handle node, const char *method) {
        // The comprehension is taken apart and matched, not run. For [c for c in df.columns if
        // c.endswith('_id')] the result is '_id', and compute repeats the selection itself.
        if (!is_node(node, "ListComp")) {
            refuse(node, "the selection");
        }
        py::list gens = ast_list(node, k_generators());
        py::object elt = qn::getattr(node, k_elt());
        if (gens.size() != 1 || !is_node(elt, "Name")) {
            refuse(node, "the selection");
        }
        py::handle gen = gens[0];
        py::object target = qn::getattr(gen, k_target());
        py::object iter = qn::getattr(gen, k_iter());
        py::list ifs = ast_list(gen, k_ifs());
        const std::string var = qn::text(qn::getattr(elt, k_id()));
        // The loop variable may have any name, but the element, the target and the object of the
        // method call must all use the same one. Otherwise the list would not be a plain selection
        // of column labels.
        if (!is_name(target, var.c_str()) || qn::truthy(qn::getattr(gen, k_is_async())) ||
            !is_node(iter, "Attribute") || !is_frame(qn::getattr(iter, k_value())) ||
            qn::text(qn::getattr(iter, k_attr())) != "columns" || ifs.size() != 1) {
            refuse(node, "the selection");
        }
        py::handle test = ifs[0];
        // Keywords are refused and, below, exactly one argument is required, so the optional start
        // and end positions of startswith and endswith are not admitted.
        if (!is_node(test, "Call") || !ast_list(test, k_keywords()).empty()) {
            refuse(node, "the selection");
        }
        py::object func = qn::getattr(test, k_func());
        py::list args = ast_list(test, k_args());
        if (!is_node(func, "Attribute") || !is_name(qn::getattr(func, k_value()), var.c_str()) ||
            qn::text(qn::getattr(func, k_attr())) != method || args.size() != 1) {
            refuse(node, "the selection");
        }
        return text_constant(args[0]);
    }

    PlanPtr read_subscript(py::handle node) {
        // Only the frame itself can be subscripted. The inner [0] of the endswith form is not
        // reached through read but is matched below as part of the index.
        if (!is_frame(qn::getattr(node, k_value()))) {
            refuse(node, "the subscript");
        }
        py::object index = qn::getattr(node, k_slice());
        if (is_node(index, "Constant")) {
            PlanPtr p = make(Kind::Column);
            p->value = text_constant(index);
            return p;
        }
        // The form df[[...][0]]: the index is itself a subscript whose position must be the
        // literal 0. The exact int check turns away False, which equals 0, and -1 is refused
        // because it parses as an operator around a literal.
        if (is_node(index, "Subscript")) {
            py::object position = qn::getattr(index, k_slice());
            if (!is_node(position, "Constant") ||
                !PyLong_CheckExact(qn::getattr(position, k_value()).ptr()) ||
                py::int_(qn::getattr(position, k_value())).cast<long long>() != 0) {
                refuse(node, "the subscript");
            }
            PlanPtr p = make(Kind::ColumnEndsWith);
            p->value = column_selection(qn::getattr(index, k_value()), "endswith");
            return p;
        }
        // What remains is tried as the startswith list; column_selection refuses an index that is
        // not a list comprehension.
        PlanPtr p = make(Kind::ColumnsStartWith);
        p->value = column_selection(index, "startswith");
        return p;
    }

    /// An int literal, possibly negated (more than once for a count below 1), or None: the
    /// bounds of str.slice.
    py::object slice_bound(py::handle node) {
        NestingGuard nesting(depth_, k_not_evaluated);
        // Python has no negative literals: -2 parses as a minus around 2. Each minus negates the
        // bound found inside it, so -2 gives -2 and --2 gives 2.
        if (is_node(node, "UnaryOp") && is_node(qn::getattr(node, k_op()), "USub")) {
            py::object inner = slice_bound(qn::getattr(node, k_operand()));
            // None means an open end and has no negative, so -None is refused here instead of
            // failing inside the negation.
            if (inner.is_none()) {
                refuse(node, "the bound");
            }
            return qn::steal(PyNumber_Negative(inner.ptr()));
        }
        if (is_node(node, "Constant")) {
            py::object v = qn::getattr(node, k_value());
            // The exact check keeps True and False out, although Python would accept them as
            // integers.
            if (v.is_none() || PyLong_CheckExact(v.ptr())) {
                return v;
            }
        }
        refuse(node, "the bound");
    }

    /// A literal among the allowed values of a membership test.
    PlanPtr read_literal(py::handle node) {
        NestingGuard nesting(depth_, k_not_evaluated);
        const std::string type = ast_type(node);
        // Sharing read gives nan and inf their float values here too. The kind has to be checked
        // afterwards, because the name df also reads successfully, as a Frame, and then falls
        // through to the refusal.
        if (type == "Constant" || type == "Name") {
            PlanPtr p = read(node);
            if (p->kind == Kind::Constant) {
                return p;
            }
        } else if (type == "UnaryOp" && is_node(qn::getattr(node, k_op()), "USub")) {
            // The minus is kept as a plan step over the literal and carried out by compute, so -5
            // in the list becomes the value -5 when the membership values are gathered.
            PlanPtr inner = read_literal(qn::getattr(node, k_operand()));
            PlanPtr p = make(Kind::Unary, 1);
            p->operands.push_back(std::move(inner));
            return p;
        } else if (type == "Call") {
            py::object func = qn::getattr(node, k_func());
            py::list args = ast_list(node, k_args());
            // Within a list, to_datetime is admitted with one text literal and no options,
            // narrower than the same call in read_call. It therefore yields a single value and
            // cannot depend on the frame.
            if (is_node(func, "Attribute") && is_name(qn::getattr(func, k_value()), "pd") &&
                qn::text(qn::getattr(func, k_attr())) == "to_datetime" && args.size() == 1 &&
                ast_list(node, k_keywords()).empty()) {
                PlanPtr p = make(Kind::ToDatetime);
                PlanPtr text = make(Kind::Constant);
                text->value = text_constant(args[0]);
                p->operands.push_back(std::move(text));
                return p;
            }
        }
        refuse(node, "the allowed value");
    }

    /// x.apply(lambda x: x in [literals]) -> the literals.
    PlanPtr read_membership(py::handle call, py::list args, PlanPtr receiver) {
        // The receiver has already been read by the caller, so what is checked here is the single
        // lambda argument and its body.
        if (args.size() != 1 || !ast_list(call, k_keywords()).empty() ||
            !is_node(args[0], "Lambda")) {
            refuse(call, "the call");
        }
        py::handle lambda = args[0];
        py::object params = qn::getattr(lambda, k_args());
        py::list names = ast_list(params, k_args());
        // One plain parameter with no default: further parameters of any sort could carry
        // expressions or change what the body's name refers to.
        if (names.size() != 1 || !ast_list(params, k_posonlyargs()).empty() ||
            !ast_list(params, k_kwonlyargs()).empty() || !ast_list(params, k_defaults()).empty() ||
            !qn::getattr(params, k_vararg()).is_none() || !qn::getattr(params, k_kwarg()).is_none()) {
            refuse(lambda, "the function");
        }
        const std::string var = qn::text(qn::getattr(names[0], k_arg()));
        py::object body = qn::getattr(lambda, k_body());
        if (!is_node(body, "Compare") || !is_name(qn::getattr(body, k_left()), var.c_str())) {
            refuse(lambda, "the function");
        }
        py::list ops = ast_list(body, k_ops());
        py::list right = ast_list(body, k_comparators());
        if (ops.size() != 1 || !is_node(ops[0], "In") || right.size() != 1 ||
            !is_node(right[0], "List")) {
            refuse(lambda, "the function");
        }
        // Operand 0 is the column and the rest are the allowed values, so [1, -2] gives three
        // operands. An empty list leaves the receiver alone, and the test then holds for no row.
        PlanPtr p = make(Kind::Method, static_cast<int>(Method::IsIn));
        p->operands.push_back(std::move(receiver));
        for (py::handle elt : ast_list(right[0], k_elts())) {
            p->operands.push_back(read_literal(elt));
        }
        return p;
    }

    PlanPtr read_call(py::handle node) {
        py::object func = qn::getattr(node, k_func());
        // Calls must go through an attribute, so a bare call such as len(x) or open(x) ends here.
        if (!is_node(func, "Attribute")) {
            refuse(node, "the call");
        }
        py::list args = ast_list(node, k_args());
        py::list keywords = ast_list(node, k_keywords());
        const std::string attr = qn::text(qn::getattr(func, k_attr()));
        py::object owner = qn::getattr(func, k_value());
        // A ** argument appears as a keyword whose name is None. It is refused first, since the
        // code below takes the name of each keyword as text.
        for (py::handle kw : keywords) {
            if (qn::getattr(kw, k_arg()).is_none()) {
                refuse(node, "the call");
            }
        }
        auto keyword_names = [&]() {
            std::vector<std::string> out;
            for (py::handle kw : keywords) {
                out.push_back(qn::text(qn::getattr(kw, k_arg())));
            }
            return out;
        };

        // The name pd is recognised solely as the owner of a call. Used as a value it would reach
        // read_name, which refuses it.
        if (is_name(owner, "pd")) {
            if (attr == "to_datetime" && args.size() == 1) {
                PlanPtr p = make(Kind::ToDatetime);
                p->operands.push_back(read(args[0]));
                for (py::handle kw : keywords) {
                    const std::string name = qn::text(qn::getattr(kw, k_arg()));
                    py::object value = qn::getattr(kw, k_value());
                    // Any text is accepted as the format, but errors must be 'coerce', with which
                    // pandas turns values it cannot parse into NaT instead of raising.
                    if (name == "format") {
                        p->keywords["format"] = text_constant(value);
                    } else if (name == "errors" && qn::text(text_constant(value)) == "coerce") {
                        p->keywords["errors"] = text_constant(value);
                    } else {
                        refuse(node, "the call");
                    }
                }
                return p;
            }
            if (attr == "Series" && args.size() == 1 && keywords.size() == 1 &&
                keyword_names()[0] == "index") {
                // The index must be the frame's own, so the new column carries the same row labels
                // as the frame it is later combined with.
                PlanPtr index = read(qn::getattr(keywords[0], k_value()));
                if (index->kind != Kind::Index) {
                    refuse(node, "the call");
                }
                PlanPtr p = make(Kind::Series);
                p->operands.push_back(read(args[0]));
                p->operands.push_back(std::move(index));
                return p;
            }
            refuse(node, "the call");
        }

        // x.str.<method>(...)
        if (is_node(owner, "Attribute") && qn::text(qn::getattr(owner, k_attr())) == "str" &&
            (attr == "len" || attr == "upper" || attr == "lower" || attr == "slice")) {
            PlanPtr receiver = read(qn::getattr(owner, k_value()));
            if (!args.empty()) {
                refuse(node, "the call");
            }
            PlanPtr p;
            if (attr == "slice") {
                p = make(Kind::Method, static_cast<int>(Method::StrSlice));
                // Bounds come by name only, as positional arguments were refused above. A bound
                // that is not given stays out of the keywords, leaving pandas to use its default.
                // A second start or stop is refused instead of replacing the first, and so is
                // step.
                for (py::handle kw : keywords) {
                    const std::string name = qn::text(qn::getattr(kw, k_arg()));
                    if ((name != "start" && name != "stop") || p->keywords.contains(name)) {
                        refuse(node, "the call");
                    }
                    p->keywords[py::str(name)] = slice_bound(qn::getattr(kw, k_value()));
                }
            } else {
                if (!keywords.empty()) {
                    refuse(node, "the call");
                }
                const Method m = attr == "len"     ? Method::StrLen
                                 : attr == "upper" ? Method::StrUpper
                                                   : Method::StrLower;
                p = make(Kind::Method, static_cast<int>(m));
            }
            p->operands.push_back(std::move(receiver));
            return p;
        }

        // Comes before the general keyword check because read_membership does its own, and only
        // the lambda form of apply is admitted.
        if (attr == "apply") {
            return read_membership(node, args, read(owner));
        }
        if (!keywords.empty()) {
            refuse(node, "the call");
        }
        if (attr == "astype" && args.size() == 1) {
            PlanPtr p = make(Kind::Method, static_cast<int>(Method::AsType));
            p->operands.push_back(read(owner));
            // Here str is the bare type name, not text: astype(str) is admitted, while
            // astype('str') goes on to the list below and is refused.
            if (is_name(args[0], "str")) {
                p->value = py::reinterpret_borrow<py::object>(
                    reinterpret_cast<PyObject *>(&PyUnicode_Type));
                return p;
            }
            const std::string dtype = qn::text(text_constant(args[0]));
            // Compared letter for letter, and case matters: timedelta64[M] counts months and
            // timedelta64[m] minutes. Another dtype that NumPy would know, such as int64, is still
            // refused.
            static const char *const allowed[] = {
                "float64",          "timedelta64[Y]", "timedelta64[M]", "timedelta64[W]",
                "timedelta64[D]",   "timedelta64[h]", "timedelta64[m]", "timedelta64[s]",
                "timedelta64[ms]"};
            for (const char *a : allowed) {
                if (dtype == a) {
                    p->value = py::str(dtype);
                    return p;
                }
            }
            refuse(node, "the conversion");
        }
        if ((attr == "isna" || attr == "notna" || attr == "to_numpy") && args.empty()) {
            const Method m = attr == "isna" ? Method::IsNa : attr == "notna" ? Method::NotNa
                                                                             : Method::ToNumpy;
            PlanPtr p = make(Kind::Method, static_cast<int>(m));
            p->operands.push_back(read(owner));
            return p;
        }
        // The condition is operand 1. With no replacement argument, pandas puts a missing value
        // where the condition is false, so rows keep their places.
        if (attr == "where" && args.size() == 1) {
            PlanPtr p = make(Kind::Method, static_cast<int>(Method::Where));
            p->operands.push_back(read(owner));
            p->operands.push_back(read(args[0]));
            return p;
        }
        refuse(node, "the call");
    }
};

// ------------------------------------------------------------------ computing the tree

bool datetime_like(py::handle series) {
    // NumPy's kind codes: M for points in time and m for durations.
    py::object dtype = qn::getattr(series, k_dtype());
    const std::string kind = qn::text(qn::getattr(dtype, k_kind()));
    return kind == "M" || kind == "m";
}

/// x in [values] for every element of a series, as a vectorised membership test: NaN never
/// matches (it equals nothing, and the rendered list holds its own NaN objects), None matches
/// only None, and a date-time column matches only date-time values.
py::object membership(py::handle series, py::list values) {
    // The receiver can be any admitted expression, including a literal, so a value without rows is
    // turned away before isin is asked for.
    if (!qn::is_instance(series, qn::imports().pandas.Series())) {
        qn::raise(PyExc_TypeError, "a membership test needs a column, got " + qn::type_name(series));
    }
    py::list kept;
    bool only_datetimes = true;
    for (py::handle v : values) {
        // The pandas isin would match a NaN in the list with every NaN in the column. Dropping it
        // from the list keeps the meaning of Python's in, where two separate NaN objects are not
        // equal.
        if (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr()))) {
            continue;
        }
        // One value that is neither a Timestamp nor a Timedelta is enough to clear the flag. For
        // an empty list, or one of NaN alone, it stays true and the column is tested without
        // conversion.
        if (!qn::is_instance(v, qn::imports().pandas.Timestamp()) &&
            !qn::is_instance(v, qn::imports().pandas.Timedelta())) {
            only_datetimes = false;
        }
        kept.append(v);
    }
    py::object target = py::reinterpret_borrow<py::object>(series);
    if (datetime_like(series) && !only_datetimes) {
        // pandas would parse text values as dates here; an element test compares as they stand
        target = qn::getattr(series, k_astype())(py::reinterpret_borrow<py::object>(
            reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    }
    return qn::getattr(target, k_isin())(kept);
}

py::object call0(py::handle o, const qn::Name &name) { return qn::getattr(o, name)(); }

// Evaluates operands first and then applies one pandas, NumPy or Python operation to the results,
// so the work is done on whole columns. It recurses along the plan but loops over a Binary chain.
// Errors raised by pandas, such as a missing column, pass through to the caller.
py::object compute(const Plan &p, py::handle df) {
    switch (p.kind) {
    case Kind::Frame: return py::reinterpret_borrow<py::object>(df);
    case Kind::Constant: return p.value;
    case Kind::Index: return qn::getattr(df, k_index());
    case Kind::Column: return qn::get_item(df, p.value);
    case Kind::ColumnEndsWith:
    case Kind::ColumnsStartWith: {
        const bool ends = p.kind == Kind::ColumnEndsWith;
        py::list picked;
        for (py::handle c : qn::getattr(df, k_columns())) {
            // Column labels need not be text. For the label 3 this raises the error Python gives
            // when endswith is called on an int, instead of skipping the column.
            if (!PyUnicode_Check(c.ptr())) {
                PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'",
                             Py_TYPE(c.ptr())->tp_name, ends ? "endswith" : "startswith");
                throw py::error_already_set();
            }
            const Py_ssize_t len = PyUnicode_GET_LENGTH(c.ptr());
            // The last argument sets the direction: 1 compares at the end of the label, -1 at its
            // start. The result is 1 for a match, 0 for none and -1 for an error, so it cannot be
            // used as a plain truth value.
            const Py_ssize_t r =
                PyUnicode_Tailmatch(c.ptr(), p.value.ptr(), 0, len, ends ? 1 : -1);
            if (r < 0) {
                throw py::error_already_set();
            }
            if (r == 1) {
                picked.append(c);
                // The suffix form takes element 0 of its list, so the first match in column order
                // is enough.
                if (ends) {
                    break;
                }
            }
        }
        if (!ends) {
            // Indexing with a list gives a frame even for one match or none, while the suffix form
            // below indexes with a single label.
            return qn::get_item(df, picked);
        }
        // With no match, the text would take [0] of an empty list; this raises the same IndexError
        // that Python would.
        if (picked.empty()) {
            throw py::index_error("list index out of range");
        }
        return qn::get_item(df, picked[0]);
    }
    case Kind::Method: {
        py::object x = compute(*p.operands[0], df);
        switch (static_cast<Method>(p.op)) {
        case Method::AsType: return qn::getattr(x, k_astype())(p.value);
        case Method::StrLen: return call0(qn::getattr(x, k_str()), k_len());
        case Method::StrUpper: return call0(qn::getattr(x, k_str()), k_upper());
        case Method::StrLower: return call0(qn::getattr(x, k_str()), k_lower());
        // Passes on just the bounds that were written, so a slice with stop alone leaves start to
        // pandas.
        case Method::StrSlice: return qn::getattr(qn::getattr(x, k_str()), k_slice_method())(**p.keywords);
        case Method::IsNa: return call0(x, k_isna());
        case Method::NotNa: return call0(x, k_notna());
        case Method::ToNumpy: return call0(x, k_to_numpy());
        case Method::Where: return qn::getattr(x, k_where())(compute(*p.operands[1], df));
        case Method::IsIn: {
            py::list values;
            // Starts at 1 because operand 0 is the column. Computing the values here applies
            // pending steps, such as a minus or to_datetime, before the test.
            for (size_t i = 1; i < p.operands.size(); ++i) {
                values.append(compute(*p.operands[i], df));
            }
            return membership(x, values);
        }
        }
        break;
    }
    case Kind::ToDatetime:
        return qn::imports().pandas.to_datetime()(compute(*p.operands[0], df), **p.keywords);
    case Kind::Series:
        // An array, for example from to_numpy(), has lost its row labels. Giving it the index of
        // df lets later operations with columns of the same frame line up row by row.
        return qn::imports().pandas.Series()(compute(*p.operands[0], df),
                                             "index"_a = compute(*p.operands[1], df));
    case Kind::Compare: {
        py::object a = compute(*p.operands[0], df);
        py::object b = compute(*p.operands[1], df);
        // The rich comparison returns the object that pandas builds, one result per row, where a
        // truth test would ask the column for a single yes or no.
        return qn::steal(PyObject_RichCompare(a.ptr(), b.ptr(), p.op));
    }
    case Kind::Binary: {
        // Follows the reader's operator list from its third entry on. For a - b + c the codes are
        // 3 and 2: the accumulator starts as a, 3 - 2 = 1 picks Sub, and 2 - 2 = 0 picks Add.
        static const Arith ops[] = {Arith::Add, Arith::Sub, Arith::Mul, Arith::TrueDiv};
        py::object acc = compute(*p.operands[0], df);
        for (size_t i = 0; i < p.ops.size(); ++i) {
            py::object b = compute(*p.operands[i + 1], df);
            const int op = p.ops[i];
            // The codes 0 and 1 go to Python's & and |, which pandas applies row by row to masks;
            // the rest is arithmetic.
            acc = op < 2 ? qn::binary(op == 0 ? PyNumber_And : PyNumber_Or, acc, b)
                         : formula_arith(ops[op - 2], acc, b, k_not_evaluated);
        }
        return acc;
    }
    case Kind::Unary: {
        py::object a = compute(*p.operands[0], df);
        return qn::steal(p.op == 0 ? PyNumber_Invert(a.ptr()) : PyNumber_Negative(a.ptr()));
    }
    }
    throw std::logic_error("quillane: unknown rule plan");
}

/// The computed value as one boolean per row of df.
template <class TextOf> py::array_t<bool> row_mask(py::object value, py::handle df, TextOf text_of) {
    const py::ssize_t n = qn::length(df);
    // A rule whose text reduces to one truth value, such as a comparison of two literals, holds
    // for all rows or for none, so the value is repeated n times.
    if (PyBool_Check(value.ptr()) || qn::is_instance(value, qn::imports().numpy.module().attr("bool_"))) {
        py::array_t<bool> out(n);
        std::fill(out.mutable_data(), out.mutable_data() + n, qn::truthy(value));
        return out;
    }
    py::object values = value;
    if (qn::is_instance(value, qn::imports().pandas.Series())) {
        py::object dtype = qn::getattr(value, k_dtype());
        const std::string name = qn::text(dtype);
        // The nullable dtype can hold a missing value that is neither true nor false. It counts as
        // false here, so [True, NA, False] keeps the first row alone. Without na_value the
        // conversion to plain bool would raise.
        if (name == "boolean") {
            values = qn::getattr(value, k_to_numpy())("dtype"_a = "bool", "na_value"_a = false);
        } else {
            values = qn::getattr(value, k_to_numpy())();
        }
    }
    py::array arr = py::array::ensure(values);
    // A failed conversion gives an empty handle, tested first. The other tests turn away a frame,
    // which has two dimensions, and an array whose length differs from the row count.
    if (!arr || arr.ndim() != 1 || arr.shape(0) != n) {
        // The text is asked for through a callable, so it is rendered only on the failing paths
        // and not for each successful filter.
        qn::raise(PyExc_ValueError, "The rule text " + qn::text(text_of()) +
                                        " does not give one truth value per row.");
    }
    if (arr.dtype().kind() == 'b') {
        return py::array_t<bool>::ensure(arr);
    }
    // An object column may mix types, so each element must be a real Python bool. None, NaN or the
    // number 1 fails the whole rule and is not read as a truth value.
    if (arr.dtype().kind() == 'O') {
        py::array_t<bool> out(n);
        bool *dst = out.mutable_data();
        auto *src = static_cast<PyObject *const *>(arr.data());
        // The array can be a view whose elements are not adjacent. The byte stride is turned into
        // a step in pointers: with 8-byte pointers, a stride of 24 gives a step of 3.
        const py::ssize_t stride = arr.strides(0) / static_cast<py::ssize_t>(sizeof(PyObject *));
        for (py::ssize_t i = 0; i < n; ++i) {
            PyObject *o = src[i * stride];
            if (!PyBool_Check(o)) {
                qn::raise(PyExc_ValueError, "The rule text " + qn::text(text_of()) +
                                                " does not give one truth value per row.");
            }
            // True and False are single objects in Python, so comparing the pointer is enough once
            // the type is known.
            dst[i] = o == Py_True;
        }
        return out;
    }
    // Numeric results end here, even when they hold nothing but 0 and 1.
    qn::raise(PyExc_ValueError, "The rule text " + qn::text(text_of()) +
                                    " does not give one truth value per row (got values of "
                                    "dtype " + qn::text(arr.dtype()) + ").");
}


// ------------------------------------------------------------------ logic rules, by structure

// And, Or and Not render as (T1 & T2 & ...), (T1 | T2 | ...) and (~T). A wide And would give
// Python's parser a chain that it nests once per argument, past its own depth limit, so these
// three kit rules are computed from their arguments' values instead, folded in a loop. That is
// the value of their text only where each argument's text binds more tightly than the
// operator joining it (or is in parentheses, as every rule's own text is); for any other
// argument the rule is read as one text after all.

enum class Shape { Text, And, Or, Not };

/// How tightly a syntax-tree node binds, on the scale of Python's operator precedence: the
/// binary operators from | (1) to * (6), unary operators 7, powers 8, names and calls 9;
/// comparisons, boolean operators and the rest 0.
int binding(py::handle node) {
    const std::string type = ast_type(node);
    if (type == "Name" || type == "Constant" || type == "Subscript" || type == "Attribute" ||
        type == "Call") {
        return 9;
    }
    if (type == "UnaryOp") {
        // Python's not binds more loosely than a comparison, unlike ~ and the signs, so it gets
        // the lowest level.
        return ast_type(qn::getattr(node, k_op())) == "Not" ? 0 : 7;
    }
    if (type == "BinOp") {
        static const char *const ops[] = {"BitOr",  "BitXor", "BitAnd", "LShift", "RShift",
                                          "Add",    "Sub",    "Mult",   "Div",    "FloorDiv",
                                          "Mod",    "MatMult", "Pow"};
        // Runs parallel to ops above, one level per operator: BitAnd at index 2 has level 3, Add
        // at index 5 has level 5.
        static const int levels[] = {1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 6, 8};
        const int op = ast_index(qn::getattr(node, k_op()), ops);
        return op < 0 ? 0 : levels[op];
    }
    return 0;
}

/// Whether the text, with body the root of its tree, is an operand of an operator of level
/// `joined` as it stands: it binds more tightly, or the text opens a parenthesis before it.
bool stands_alone(py::handle text, py::handle body, int joined) {
    const int level = binding(body);
    // The comparison is strict, so a bare a & b inside an And (3 against 3) does not pass. Level 7
    // is the exception because unary operators nest without parentheses: ~~x needs none. A bare a
    // > 1 has level 0 and fails under every joining operator.
    if (level > joined || (joined == 7 && level == 7)) {
        return true;
    }
    // The column tells whether the leading parenthesis encloses the whole expression. In (a < b)
    // the root starts at column 1, after the parenthesis. In (a) < b the parenthesis belongs to
    // the left operand and the root starts at column 0, so it does not count.
    return PyUnicode_GET_LENGTH(text.ptr()) > 0 && PyUnicode_READ_CHAR(text.ptr(), 0) == '(' &&
           qn::getattr(body, k_lineno()).cast<long>() == 1 &&
           qn::getattr(body, k_col_offset()).cast<long>() > 0;
}

// Compares the exact class, not isinstance: a subclass of And, Or or Not may render differently,
// so it is treated as Text and goes through its own rendering.
Shape shape_of(py::handle rule) {
    PyTypeObject *type = Py_TYPE(rule.ptr());
    auto &kit = qn::imports().kit;
    if (type == reinterpret_cast<PyTypeObject *>(kit.And().ptr())) {
        return Shape::And;
    }
    if (type == reinterpret_cast<PyTypeObject *>(kit.Or().ptr())) {
        return Shape::Or;
    }
    if (type == reinterpret_cast<PyTypeObject *>(kit.Not().ptr())) {
        return Shape::Not;
    }
    return Shape::Text;
}

// Renders with the same variable name that is_frame looks for. If the two differed, the reader
// would refuse each reference to the frame.
py::object text_of(py::handle rule) { return pd_of(rule, py::str(k_frame_variable)); }

/// The value of the rule's text over df, as one text.
py::object text_value(py::handle rule, py::handle df) {
    py::object text = text_of(rule);
    PlanPtr plan = Reader(py::reinterpret_borrow<py::str>(text)).read_text();
    return compute(*plan, df);
}

/// The value of the rule's text over df, with And, Or and Not computed from their arguments.
py::object rule_value(py::handle root, py::handle df) {
    // One And, Or or Not in progress. These frames live in a vector instead of on the call stack,
    // so the depth of such a tree is not bound by recursion.
    struct Frame {
        py::object rule;
        Shape shape;
        std::vector<py::object> args; // the arguments that are rendered
        size_t next = 0;              // the next argument to compute
        // Empty until the first argument has been folded in; fold uses that to tell the start from
        // a later step.
        py::object acc;               // the value of the arguments so far
    };
    std::vector<Frame> stack;
    py::object value; // the value of the node finished last

    // Starts the node: true when it is a frame to work through, false when `value` holds it.
    const auto start = [&](py::handle rule) {
        const Shape shape = shape_of(rule);
        if (shape == Shape::Text) {
            value = text_value(rule, df);
            return false;
        }
        Frame f{py::reinterpret_borrow<py::object>(rule), shape, {}, 0, py::object()};
        if (shape == Shape::Not) {
            // Taken without the truth test that And and Or apply to their arguments, so a Not has
            // exactly one argument to compute.
            f.args.push_back(qn::getattr(rule, k_argument()));
        } else {
            for (py::handle arg : qn::getattr(rule, k_arguments())) {
                if (qn::truthy(arg)) {
                    f.args.push_back(py::reinterpret_borrow<py::object>(arg));
                }
            }
            if (f.args.empty()) { // "()", which the text reading refuses with its message
                value = text_value(rule, df);
                return false;
            }
        }
        // May move the frames already on the stack, so a reference to one must not be used after
        // start has returned true. The main loop goes round again and fetches the top afresh.
        stack.push_back(std::move(f));
        return true;
    };
    // The value of a rendered argument that is read as text, or none when its text does not
    // stand alone as an operand (its rule is then read as one text).
    const auto argument_value = [&](py::handle arg, Shape joined) -> py::object {
        py::object text = text_of(arg);
        Reader reader(py::reinterpret_borrow<py::str>(text));
        py::object tree;
        try {
            // An argument that does not parse alone is not yet an error. The empty result makes
            // the caller read the whole rule as one text, which either works or raises with that
            // text in its message.
            tree = reader.parse();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_ValueError)) {
                throw;
            }
            return py::object();
        }
        // The levels of &, | and ~ on the scale of binding. They decide whether joining values
        // gives the same result as joining texts.
        const int level = joined == Shape::And ? 3 : joined == Shape::Or ? 1 : 7;
        if (!stands_alone(text, qn::getattr(tree, k_body()), level)) {
            return py::object();
        }
        // Uses the tree that was just checked, without parsing again. A form refused at this point
        // ends the rule; it does not lead back to reading the rule as one text.
        return compute(*reader.read_tree(tree), df);
    };
    const auto fold = [](Frame &f, py::object v) {
        // The first value is taken over as it is, so an And with one argument has exactly that
        // argument's value. A Not reaches this branch alone, as it has a single argument.
        if (!f.acc) {
            f.acc = std::move(v);
        } else {
            f.acc = qn::binary(f.shape == Shape::And ? PyNumber_And : PyNumber_Or, f.acc, v);
        }
        ++f.next;
    };

    if (!start(root)) {
        return value;
    }
    // Each pass handles one argument or finishes one frame. For And(a, Not(b)): a is folded into
    // And, Not is pushed, b is folded into Not, Not finishes as ~b and is popped, and ~b is folded
    // into And to give a & ~b.
    while (true) {
        Frame &f = stack.back();
        if (f.next < f.args.size()) {
            // Held by its own reference, since start may move the frame that f refers to.
            py::object arg = f.args[f.next];
            // A nested And, Or or Not is computed by structure and needs no binding check, because
            // its own text is in parentheses.
            if (shape_of(arg) != Shape::Text) {
                if (start(arg)) {
                    continue;
                }
                fold(stack.back(), value);
                continue;
            }
            py::object v = argument_value(arg, f.shape);
            if (!v) {
                // Drops what was accumulated so far and computes this one rule from its complete
                // text. The rule then counts as finished, and its value goes to the parent below
                // like any other.
                value = text_value(f.rule, df);
                stack.pop_back();
            } else {
                fold(f, std::move(v));
                continue;
            }
        } else {
            // Inversion waits until the argument has been folded, which is why ~ is not applied in
            // fold.
            value = f.shape == Shape::Not ? qn::steal(PyNumber_Invert(f.acc.ptr())) : f.acc;
            stack.pop_back();
        }
        if (stack.empty()) {
            return value;
        }
        fold(stack.back(), value);
    }
}

/// What the rule's get_children gives, in its order, with the kit's And, Or and Not walked in a
/// loop: their own get_children would recurse once per level of the tree.
std::vector<py::object> children_of(py::handle rule) {
    std::vector<py::object> out;
    // (node, whether its parent is a Not, whose get_children admits only a list)
    std::vector<std::pair<py::object, bool>> todo;
    todo.emplace_back(py::reinterpret_borrow<py::object>(rule), false);
    while (!todo.empty()) {
        // The entry is moved out before it is popped, because popping destroys the element in the
        // vector.
        auto [node, under_not] = std::move(todo.back());
        todo.pop_back();
        const Shape shape = shape_of(node);
        if (shape == Shape::Not) {
            // The flag matters when the argument is a leaf. If it is another And, Or or Not, that
            // node goes its own way and sets the flag afresh for its arguments.
            todo.emplace_back(qn::getattr(node, k_argument()), true);
        } else if (shape != Shape::Text) {
            py::list args = qn::new_list(qn::getattr(node, k_arguments()));
            // Pushed from last to first, because the stack gives back the latest entry first:
            // And(x, y) pushes y, then x, and x comes out first. The loop condition tests before
            // it decrements, so an empty list does no pass.
            for (size_t i = args.size(); i-- > 0;) {
                todo.emplace_back(py::reinterpret_borrow<py::object>(args[i]), false);
            }
        } else {
            py::object children = qn::getattr(node, k_get_children())();
            if (under_not) {
                expect_list(children);
            }
            for (py::handle child : children) {
                out.push_back(py::reinterpret_borrow<py::object>(child));
            }
        }
    }
    return out;
}

// ------------------------------------------------------------------ GenericRule

py::object filter(py::handle self, py::handle df) {
    py::object value;
    try {
        value = rule_value(self, df);
    } catch (py::error_already_set &e) {
        // For errors other than ValueError the message stays empty, so the prefix test below fails
        // and the error is passed on unchanged.
        const std::string message = e.matches(PyExc_ValueError) ? qn::text(e.value()) : "";
        // Searching backwards from position 0 can match nowhere but at the start, which makes this
        // a test for a prefix.
        if (message.rfind("Meta is not set", 0) != 0) {
            throw;
        }
        // a column below the rule has no meta: name the rule the user holds and the cure
        PyObject *shown_rule = PyObject_Repr(self.ptr());
        // Showing the rule can itself fail. A RecursionError is replaced by the class name and
        // dots, so the advice on set_meta still reaches the user; another error is passed on in
        // its place.
        if (shown_rule == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_RecursionError)) {
                throw py::error_already_set();
            }
            PyErr_Clear(); // a tree too deep to show: its class names it
            shown_rule = PyUnicode_FromFormat("%s(...)", Py_TYPE(self.ptr())->tp_name);
        }
        const std::string rule = qn::text(qn::steal(shown_rule));
        const std::string cut = qn::brief(rule, size_t(k_max_shown));
        qn::raise(PyExc_ValueError, "Meta is not set for the rule " + cut +
                                        ": give it the frame's meta first with "
                                        "rule.set_meta(df_meta).");
    }
    // The mask is a plain array without row labels, so the frame is filtered by position and
    // repeated index labels cause no alignment.
    py::array_t<bool> mask = row_mask(value, df, [&] { return text_of(self); });
    return qn::get_item(df, mask);
}

py::object rule_equals(py::handle self, py::handle other) {
    // Identity comes first, which settles the common case without walking the fields.
    if (self.ptr() == other.ptr()) {
        return py::bool_(true);
    }
    if (!qn::is_instance(other, qn::imports().kit.GenericRule())) {
        // Lets Python try the other operand's comparison and then fall back to identity, so
        // comparing a rule with a string gives False and no error.
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    }
    // The exact class must match, so a rule and an instance of its subclass differ even with equal
    // fields.
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) {
        return py::bool_(false);
    }
    py::object a = qn::getattr(self, k_dunder_dict_name());
    py::object b = qn::getattr(other, k_dunder_dict_name());
    // Dictionary equality compares the fields value by value, so rules held in fields are compared
    // through this same method unless their class has its own.
    return py::bool_(qn::compare(a, b, Py_EQ));
}
} // namespace

PYBIND11_MODULE(base, m) {
    m.attr("logger") = qn::imports().std.getLogger()("quillane.metadata.rules.base");

    // A concrete rule has to override the two rendering methods, which raise NotImplementedError
    // here. The other defaults describe a rule with nothing below it: no children and no
    // generators. set_meta and filter are written to serve subclasses as they are, working through
    // children_of and the rendered text.
    qn::ClassBuilder(m, "GenericRule")
        .doc("The base of every rule: a node of a rule tree that renders itself as a pandas\n"
             "expression over a named frame and as SQL text, hands the frame's meta to its\n"
             "column nodes, filters rows and gives value generators.\n\n"
             "Two rules are equal when they are of the same class and all their fields are\n"
             "equal; rules are not hashable.")
        .attr("__hash__", py::none())
        .def("__init__", {"self"}, [](py::handle) {})
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 // Uses the class of the instance, so a subclass without a __repr__ of its own
                 // shows its own name.
                 return (Text() << qn::getattr(py::handle(reinterpret_cast<PyObject *>(
                                                   Py_TYPE(self.ptr()))),
                                               k_dunder_name())
                                << "()")
                     .str();
             })
        .def("__eq__", {"self", "other", "-> bool"}, &rule_equals)
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle, py::handle df_name) {
                 // The name is checked before the error is raised, so an unsuitable name is
                 // reported ahead of the missing implementation.
                 check_df_name(df_name);
                 PyErr_SetNone(PyExc_NotImplementedError);
                 throw py::error_already_set();
             },
             qn::doc("The rule as a pandas expression over the frame variable `df_name`."))
        .def("to_sql_str", {"self", "-> str"},
             [](py::handle) {
                 PyErr_SetNone(PyExc_NotImplementedError);
                 throw py::error_already_set();
             },
             qn::doc("The rule as SQL text."))
        .def("get_children", {"self", "-> List[GenericRule]"}, [](py::handle) { return py::list(); },
             qn::doc("The leaf nodes below the rule, in operand order."))
        .def("get_augment_func", {"self", "inverse: bool", qn::varkw("kwargs"), "-> Dict[str, Callable]"},
             [](py::handle, py::handle, py::kwargs) { return py::dict(); },
             qn::doc("Value generators by column name that make the rule hold (or fail when\n"
                     "`inverse` is true); a rule that cannot generate gives an empty dict."))
        .def("set_meta", {"self", "df_meta: DataFrameMeta", "-> None"},
             [](py::handle self, py::handle df_meta) {
                 for (const py::object &child : children_of(self)) {
                     // A rule may list itself among its children. Calling set_meta on it again
                     // from here would recurse without end.
                     if (child.ptr() != self.ptr()) {
                         qn::getattr(child, k_set_meta())(df_meta);
                     }
                 }
             },
             qn::doc("Give the frame's DataFrameMeta to every column node below the rule.\n\n"
                     "Trees of And, Or and Not are walked in a loop, to any width and depth.\n"))
        .def("filter", {"self", "df: pd.DataFrame", "-> pd.DataFrame"}, &filter,
             qn::doc("The rows of `df` for which the rule holds.\n\n"
                     "The rule's pandas text is read by the kit, which admits only the forms\n"
                     "that rules render and computes them over the frame's columns. And, Or and\n"
                     "Not are computed from their arguments' values in a loop, so trees of them\n"
                     "may be of any width and depth.\n\n"
                     "Raises\n------\n"
                     "ValueError\n    The text is not one of those forms, nests its operations\n"
                     "    more than 1000 levels deep or deeper than Python's parser reads, or\n"
                     "    does not give one truth value per row."))
        .finish();
}

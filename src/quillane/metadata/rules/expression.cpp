// quillane.metadata.rules.expression: Expression, a column of a frame defined by a formula over
// other columns, for example A = 2 * B + C.
//
// The formula is written in the expression language of DataFrame.eval, but it is never handed to
// an evaluator: the kit parses it (Python's ast, which runs nothing) and admits column names,
// back-quoted names, number and text constants, arithmetic, comparison and boolean operators and
// the element-wise math functions of that language. It computes the admitted tree over the
// frame's columns with pandas and NumPy; anything else is refused before any of it runs.
#include <quillane/rules.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace qn::literals;
using namespace qn::names;
using namespace qn::rules;

namespace {
QN_NAME(k_column, "column")
QN_NAME(k_expr, "expr")
QN_NAME(k_body, "body")
QN_NAME(k_id, "id")
QN_NAME(k_op, "op")
QN_NAME(k_left, "left")
QN_NAME(k_operand, "operand")
QN_NAME(k_ops, "ops")
QN_NAME(k_comparators, "comparators")
QN_NAME(k_func, "func")
QN_NAME(k_args, "args")
QN_NAME(k_keywords, "keywords")
QN_NAME(k_values_field, "values")
QN_NAME(k_setitem, "__setitem__")

// The element-wise math functions of pandas' expression language, by their NumPy names.
constexpr const char *k_math_functions[] = {
    "sin",     "cos",     "exp",    "log",     "expm1", "log1p", "sqrt",
    "sinh",    "cosh",    "tanh",   "arcsin",  "arccos", "arctan", "arccosh",
    "arcsinh", "arctanh", "abs",    "log10",   "floor", "ceil",  "arctan2"};

// The prefix plus a number is a valid Python identifier, so the parser reads a quoted name as an
// ordinary Name node. The number is the index into Reader::quoted_.
constexpr const char k_placeholder[] = "_qn_quoted_";
constexpr const char k_refused[] = "Expression formula refused";

// ------------------------------------------------------------------ the admitted tree

enum class Kind { Column, Constant, Binary, Unary, Compare, Math };

// One node of the formula, owning its operands. Binary and Compare nodes hold one operand more
// than ops: A - B + C has the operands A, B, C and the ops Sub, Add, and is computed as (A - B) +
// C. Keeping a chain in one node spares compute a level of recursion for each operator.
struct Plan {
    Kind kind;
    // Used by Unary nodes only: 0 negates, 1 is unary plus and 2 inverts. Chains keep their
    // operators in ops.
    int op = 0;
    py::object value; // column name, constant, function name
    std::vector<std::unique_ptr<Plan>> operands;
    // a chain folded from the left: operand i + 1 joins the result so far by ops[i] (Binary),
    // or a < b <= c ... compares each operand with the next (Compare)
    std::vector<int> ops;
};
using PlanPtr = std::unique_ptr<Plan>;

PlanPtr make(Kind kind, int op = 0) {
    auto p = std::make_unique<Plan>();
    p->kind = kind;
    p->op = op;
    return p;
}

// The order is shared with two tables: the node names in Reader::read and the Arith values in
// compute. And and Or must stay last, since the Arith table ends at Pow.
enum BinaryOp { Add, Sub, Mul, Div, FloorDiv, Mod, Pow, And, Or };

/// Reads the formula into the admitted tree.
class Reader {
  public:
    explicit Reader(py::str formula) : source_(std::move(formula)) {}

    // Quoted names are replaced before parsing, because a back quote is not Python syntax. The
    // steps then run in the order trim, parse, read, and the first thing not admitted ends them
    // with an exception.
    PlanPtr read_formula() {
        std::string text = substitute_quoted(qn::text(source_));
        // the evaluator reads a formula without its surrounding blanks
        const size_t first = text.find_first_not_of(" \t\r\n");
        // Python's parser would take blanks before the expression for an unexpected indent. A
        // formula of blanks alone becomes the empty text, which the parser rejects as a syntax
        // error.
        const size_t last = text.find_last_not_of(" \t\r\n");
        text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        // Kept for refuse: the positions in the syntax tree refer to this substituted and trimmed
        // text, not to source_.
        text_ = py::str(text);
        py::object tree;
        try {
            // The "eval" mode accepts a single expression, so a statement such as an assignment
            // already fails here with a syntax error.
            tree = qn::imports().std.ast_parse()(text_, "<expression>", "eval");
        } catch (py::error_already_set &e) {
            // the parser's own limits; a formula that does not parse passes through as it is
            if (!e.matches(PyExc_RecursionError) && !e.matches(PyExc_MemoryError)) {
                throw;
            }
            qn::raise(PyExc_ValueError, std::string(k_refused) +
                                            ": it is nested too deeply for Python's parser to "
                                            "read.");
        }
        return read(qn::getattr(tree, k_body()));
    }

  private:
    py::str source_;
    py::str text_;
    std::vector<std::string> quoted_; // back-quoted names, by placeholder number
    // Shared by the nested read calls through NestingGuard, which uses it to limit how deep they
    // go.
    int depth_ = 0;

    // Needs only a description, so substitute_quoted can use it before there is any parsed text or
    // node to quote from.
    [[noreturn]] static void refuse_text(const std::string &what) {
        qn::raise(PyExc_ValueError, "Expression formula refused: " + what +
                                        " is not allowed; a formula holds column names, "
                                        "constants, operators and element-wise math functions.");
    }

    // Adds the piece of the formula that belongs to the node. Python returns None when the node
    // carries no position, and the message then names only the kind of construct.
    [[noreturn]] void refuse(py::handle node, const std::string &what) const {
        py::object segment = qn::imports().std.get_source_segment()(text_, node);
        std::string shown = segment.is_none() ? std::string() : " " + restore(qn::text(segment));
        refuse_text(what + shown);
    }

    /// The text as the user wrote it, placeholders turned back into back-quoted names.
    std::string restore(std::string s) const {
        // Goes from the highest number down, because _qn_quoted_1 is also the start of
        // _qn_quoted_12. Replacing number 1 first would leave a stray 2 behind the wrong name.
        for (size_t i = quoted_.size(); i-- > 0;) {
            const std::string key = k_placeholder + std::to_string(i);
            for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at)) {
                const std::string original = "`" + quoted_[i] + "`";
                s.replace(at, key.size(), original);
                // The search resumes behind the inserted name, so a quoted name that itself
                // contains the placeholder text is not replaced again and the loop ends.
                at += original.size();
            }
        }
        return s;
    }

    /// Back-quoted names become placeholder identifiers, & and | become `and` and `or`; '@' (the
    /// evaluator's reference to a local variable, or matrix product) is refused. Text literals
    /// and comments are skipped.
    std::string substitute_quoted(const std::string &in) {
        // The scan copies the formula from left to right and rewrites only what lies outside
        // literals and comments. For example, "`unit price` > 2 & C" becomes "_qn_quoted_0 > 2
        // and  C".
        std::string out;
        out.reserve(in.size());
        size_t i = 0;
        while (i < in.size()) {
            const char c = in[i];
            if (c == '\'' || c == '"') {
                // Three equal quotes in a row open a triple-quoted literal, which only three of
                // them close. An empty literal '' is not taken for one: its second quote closes it
                // at once.
                const bool triple = in.compare(i, 3, std::string(3, c)) == 0;
                const size_t open = triple ? 3 : 1;
                size_t j = i + open;
                while (j < in.size()) {
                    // A backslash and the character after it are skipped together, so an escaped
                    // quote does not end the literal.
                    if (in[j] == '\\') {
                        j += 2;
                        continue;
                    }
                    if (triple ? in.compare(j, 3, std::string(3, c)) == 0 : in[j] == c) {
                        j += open;
                        break;
                    }
                    ++j;
                }
                // A backslash as the last character moves j past the end, so it is clamped. An
                // unclosed literal is copied up to the end and left for the parser to reject.
                j = std::min(j, in.size());
                out.append(in, i, j - i);
                i = j;
            } else if (c == '#') {
                // The newline stays outside the copied comment, so the scan goes on with the next
                // line of the formula.
                const size_t end = in.find('\n', i);
                const size_t j = end == std::string::npos ? in.size() : end;
                out.append(in, i, j - i);
                i = j;
            } else if (c == '`') {
                const size_t end = in.find('`', i + 1);
                if (end == std::string::npos) {
                    refuse_text("an unclosed back-quoted name");
                }
                // The name is stored without its back quotes and may hold any other character,
                // blanks and operators included. Each occurrence gets its own entry, even when the
                // same name is quoted twice.
                quoted_.push_back(in.substr(i + 1, end - i - 1));
                out += std::string(k_placeholder) + std::to_string(quoted_.size() - 1);
                i = end + 1;
            } else if (c == '&' || c == '|') {
                // the frame evaluator reads & and | as `and` and `or`: they bind more loosely
                // than comparisons, so B > 1 & C > 1 is (B > 1) & (C > 1)
                out += c == '&' ? " and " : " or ";
                ++i;
            } else if (c == '@') {
                // The identifier is collected only for the message: @rate is reported as a local
                // variable, while in A @ B a blank follows the sign, so the operator is named
                // instead.
                size_t j = i + 1;
                while (j < in.size() && (std::isalnum(static_cast<unsigned char>(in[j])) ||
                                         in[j] == '_')) {
                    ++j;
                }
                refuse_text(j > i + 1 ? "the local variable '" + in.substr(i, j - i) + "'"
                                      : std::string("the operator '@'"));
            } else {
                // Copying byte by byte keeps UTF-8 intact, because the characters tested above are
                // ASCII and never occur inside a multi-byte sequence.
                out += c;
                ++i;
            }
        }
        return out;
    }

    // Undoes the substitution for one identifier. With a single quoted name, _qn_quoted_0 gives
    // that name, while _qn_quoted_7 or _qn_quoted_x is taken as a column name just as written.
    py::object column_name(const std::string &id) const {
        const std::string prefix = k_placeholder;
        if (id.compare(0, prefix.size(), prefix) == 0) {
            const std::string digits = id.substr(prefix.size());
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
                const size_t n = std::stoul(digits);
                if (n < quoted_.size()) {
                    return py::str(quoted_[n]);
                }
            }
        }
        return py::str(id);
    }

    // Turns one syntax node into a Plan and calls itself for the operands. It works as an allow
    // list: a node type without a branch here ends in refuse, so a new construct needs both a
    // branch and a case in compute.
    PlanPtr read(py::handle node) {
        NestingGuard nesting(depth_, k_refused);
        const std::string type = ast_type(node);
        if (type == "Name") {
            PlanPtr p = make(Kind::Column);
            p->value = column_name(qn::text(qn::getattr(node, k_id())));
            return p;
        }
        if (type == "Constant") {
            py::object v = qn::getattr(node, k_value());
            // The exact checks leave out bytes, complex numbers and the ellipsis. Booleans need
            // their own test, because bool is a subclass of int and fails the exact int check.
            if (!(v.is_none() || PyUnicode_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr()) ||
                  PyBool_Check(v.ptr()) || PyFloat_CheckExact(v.ptr()))) {
                refuse(node, "the constant");
            }
            PlanPtr p = make(Kind::Constant);
            p->value = v;
            return p;
        }
        if (type == "BinOp") {
            // These node type names follow the order of BinaryOp, since a name's position serves
            // as its operator code.
            static const char *const names[] = {"Add", "Sub",  "Mult",   "Div",  "FloorDiv",
                                                "Mod", "Pow",  "BitAnd", "BitOr"};
            PlanPtr p = make(Kind::Binary);
            read_left_chain(
                node, names, *p, [this](py::handle operand) { return read(operand); },
                [this](py::handle step) { refuse(step, "the operator in"); });
            return p;
        }
        if (type == "BoolOp") {
            const int op = ast_type(qn::getattr(node, k_op())) == "And" ? And : Or;
            py::list values = ast_list(node, k_values_field());
            PlanPtr p = make(Kind::Binary);
            // Python puts a run of the same boolean operator into one node. B and C and D arrives
            // as three values and becomes three operands with the ops And, And.
            for (py::handle value : values) {
                if (!p->operands.empty()) {
                    p->ops.push_back(op);
                }
                p->operands.push_back(read(value));
            }
            return p;
        }
        if (type == "UnaryOp") {
            const std::string op = ast_type(qn::getattr(node, k_op()));
            int code = -1;
            if (op == "USub") {
                code = 0;
            } else if (op == "UAdd") {
                // Both ~ and not become the element-wise inversion, since Python's own not would
                // ask a whole column for a single truth value, which pandas refuses.
                code = 1;
            } else if (op == "Invert" || op == "Not") {
                code = 2;
            } else {
                refuse(node, "the operator in");
            }
            PlanPtr p = make(Kind::Unary, code);
            p->operands.push_back(read(qn::getattr(node, k_operand())));
            return p;
        }
        if (type == "Compare") {
            static const char *const names[] = {"Lt", "LtE", "Eq", "NotEq", "Gt", "GtE"};
            // Runs parallel to names: the position found there selects the rich comparison code
            // here. The operators in, not in, is and is not have no entry and are refused below.
            static const int codes[] = {Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE};
            py::list ops = ast_list(node, k_ops());
            py::list right = ast_list(node, k_comparators());
            PlanPtr p = make(Kind::Compare);
            p->operands.push_back(read(qn::getattr(node, k_left())));
            for (size_t i = 0; i < ops.size(); ++i) {
                const int op = ast_index(ops[i], names);
                if (op < 0) {
                    refuse(node, "the comparison");
                }
                p->ops.push_back(codes[op]);
                p->operands.push_back(read(right[i]));
            }
            return p;
        }
        if (type == "Call") {
            py::object func = qn::getattr(node, k_func());
            // Only a bare name can be called. In np.sin(B) the function is an attribute access, so
            // the call is refused before its name is looked at.
            if (ast_type(func) != "Name") {
                refuse(node, "the call");
            }
            const std::string name = qn::text(qn::getattr(func, k_id()));
            py::list args = ast_list(node, k_args());
            bool known = false;
            for (const char *f : k_math_functions) {
                known = known || name == f;
            }
            const size_t arity = name == "arctan2" ? 2 : 1;
            if (!known) {
                refuse(node, "the call");
            }
            if (!ast_list(node, k_keywords()).empty() || args.size() != arity) {
                refuse(node, "the call with these arguments");
            }
            PlanPtr p = make(Kind::Math);
            // compute looks the function up in NumPy under this text, and it is stored only after
            // the name was found in k_math_functions.
            p->value = py::str(name == "abs" ? "absolute" : name);
            for (py::handle a : args) {
                // sin(*B) has one argument in the syntax tree and so passes the count above. It is
                // refused here because the real number of arguments is unknown until the value is
                // unpacked.
                if (ast_type(a) == "Starred") {
                    refuse(node, "the call with these arguments");
                }
                p->operands.push_back(read(a));
            }
            return p;
        }
        // This branch and the two after it only give a more precise message. The last line would
        // refuse these nodes as well.
        if (type == "Attribute") {
            refuse(node, "the attribute access");
        }
        if (type == "Subscript") {
            refuse(node, "the subscript");
        }
        if (type == "Lambda") {
            refuse(node, "the lambda");
        }
        refuse(node, "the expression");
    }
};

// Computes a plan over the frame's columns and returns a column or, when only constants are
// involved, a plain value. It reads from df and does not assign to it.
py::object compute(const Plan &p, py::handle df) {
    switch (p.kind) {
    case Kind::Column: {
        py::object columns = qn::getattr(df, k_columns());
        // The frame's own columns come first, so a column named inf hides the constant. A name
        // that is neither raises pandas' error for undefined variables.
        if (qn::contains(columns, p.value)) {
            return qn::get_item(df, p.value);
        }
        const std::string name = qn::text(p.value);
        if (name == "inf" || name == "Inf") {
            return py::float_(HUGE_VAL);
        }
        py::object error = qn::imports().pandas.UndefinedVariableError()(p.value);
        qn::raise_instance(error);
    }
    case Kind::Constant: return p.value;
    case Kind::Binary: {
        static const Arith ops[] = {Arith::Add,      Arith::Sub, Arith::Mul, Arith::TrueDiv,
                                    Arith::FloorDiv, Arith::Mod, Arith::Pow};
        py::object acc = compute(*p.operands[0], df);
        for (size_t i = 0; i < p.ops.size(); ++i) {
            // Both sides are computed whatever the left one holds. And and Or combine whole
            // columns element by element, so there is no short circuit.
            py::object b = compute(*p.operands[i + 1], df);
            switch (p.ops[i]) {
            case And: acc = qn::binary(PyNumber_And, acc, b); break;
            case Or: acc = qn::binary(PyNumber_Or, acc, b); break;
            // The table is indexed safely only because And and Or, numbers 7 and 8, were handled
            // above: it has seven entries, for Add to Pow.
            default: acc = formula_arith(ops[p.ops[i]], acc, b, k_refused);
            }
        }
        return acc;
    }
    case Kind::Unary: {
        py::object a = compute(*p.operands[0], df);
        switch (p.op) {
        case 0: return qn::steal(PyNumber_Negative(a.ptr()));
        case 1: return qn::steal(PyNumber_Positive(a.ptr()));
        default: return qn::steal(PyNumber_Invert(a.ptr()));
        }
    }
    // Each operand is computed once, although a middle one takes part in two comparisons. For 0 <
    // B < 5 with B holding -1, 3, 9, the steps give F T T and T T F, which combine to F T F.
    case Kind::Compare: {
        // a < b < c is (a < b) & (b < c), as in the evaluator
        py::object left = compute(*p.operands[0], df);
        py::object acc;
        for (size_t i = 0; i < p.ops.size(); ++i) {
            py::object right = compute(*p.operands[i + 1], df);
            py::object cmp = qn::steal(PyObject_RichCompare(left.ptr(), right.ptr(), p.ops[i]));
            // acc is empty in the first round and takes the first comparison as it is. A Compare
            // node has at least one operator, so the result is set when the loop ends.
            acc = acc ? qn::binary(PyNumber_And, acc, cmp) : cmp;
            left = std::move(right);
        }
        return acc;
    }
    case Kind::Math: {
        py::object fn = qn::imports().numpy.module().attr(p.value);
        if (p.operands.size() == 1) {
            return fn(compute(*p.operands[0], df));
        }
        return fn(compute(*p.operands[0], df), compute(*p.operands[1], df));
    }
    }
    throw std::logic_error("quillane: unknown expression plan");
}

// Builds the text for to_pd_str: column name A and formula 2 * B + C give "A = 2 * B + C". The
// formula is used as written, with its back quotes, and is not parsed here.
py::object assignment_text(py::handle self) {
    py::object name = qn::getattr(qn::getattr(self, k_column()), k_column_name());
    py::object lhs = qn::steal(PyUnicode_Concat(name.ptr(), py::str(" = ").ptr()));
    return qn::steal(PyUnicode_Concat(lhs.ptr(), qn::getattr(self, k_expr()).ptr()));
}
} // namespace

PYBIND11_MODULE(expression, m) {
    qn::ClassBuilder(m, "Expression")
        .doc("Define a column through a mathematical expression, e.g A = 2 * B + C.")
        .def("__init__", {"self", "column: Column", "expr: str", "-> None"},
             [](py::handle self, py::object column, qn::Exact<py::str> expr) {
                 qn::setattr(self, k_column(), column);
                 qn::setattr(self, k_expr(), expr);
             })
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 return (Text() << "Expression(column="
                                << qn::steal(PyObject_Str(qn::getattr(self, k_column()).ptr()))
                                << ", expr=" << as_text(qn::getattr(self, k_expr())) << ")")
                     .str();
             })
        .def("get_children", {"self", "-> List[GenericRule]"},
             [](py::handle self) {
                 py::list out;
                 // Only the target column is listed. Columns mentioned inside the formula are text
                 // at this point and do not appear as children.
                 out.append(qn::getattr(self, k_column()));
                 return out;
             },
             qn::doc("A list holding the target column node."))
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) {
                 check_df_name(df_name);
                 // For df_name df this gives df.eval('A = 2 * B + C'). The text is only returned,
                 // and apply computes its result without it.
                 return (Text() << df_name << ".eval('" << pd_escape(assignment_text(self)) << "')")
                     .str();
             },
             qn::doc("df_name.eval('<column> = <formula>')."))
        .def("to_sql_str", {"self", "-> str"},
             [](py::handle) {
                 PyErr_SetNone(PyExc_NotImplementedError);
                 throw py::error_already_set();
             },
             qn::doc("A derived column has no SQL form."))
        .def("apply", {"self", "df: pd.DataFrame", "-> pd.DataFrame"},
             [](py::handle self, py::handle df) {
                 py::object name = qn::getattr(qn::getattr(self, k_column()), k_column_name());
                 py::object formula = qn::getattr(self, k_expr());
                 // The constructor accepts only an exact str, but the attribute can be assigned
                 // later, so the type is tested again before the cast below, which does no check
                 // of its own.
                 if (!PyUnicode_Check(formula.ptr())) {
                     qn::require_exact(formula, &PyUnicode_Type, "expr");
                 }
                 // The whole formula is read before anything is computed, so a refused construct
                 // at its end stops the call before any column is used.
                 PlanPtr plan = Reader(py::reinterpret_borrow<py::str>(formula)).read_formula();
                 // The value is computed from the frame passed in, before the copy is changed, so
                 // a formula that mentions its own target, such as A = A + 1, reads the old values
                 // of A.
                 py::object value = compute(*plan, df);
                 py::object out = qn::getattr(df, k_copy())();
                 // A formula made of constants alone yields a single value, which pandas spreads
                 // over all rows.
                 qn::getattr(out, k_setitem())(name, value);
                 return out;
             },
             qn::doc("A new frame with the target column computed from the formula, added or\n"
                     "replaced; the frame passed in is left unchanged.\n\n"
                     "The formula may hold column names (back-quoted ones too), number and text\n"
                     "constants, arithmetic, comparison and boolean operators, parentheses and\n"
                     "the element-wise math functions sin, cos, exp, log, expm1, log1p, sqrt,\n"
                     "sinh, cosh, tanh, arcsin, arccos, arctan, arccosh, arcsinh, arctanh, abs,\n"
                     "log10, floor, ceil and arctan2. As in DataFrame.eval, & and | bind more\n"
                     "loosely than comparisons: B > 1 & C > 1 is (B > 1) & (C > 1). Integer\n"
                     "constants are computed in 64 bits, and a result beyond them is a float\n"
                     "(inf past the float range). Chains of operators (B + C + ..., B > 0 &\n"
                     "C > 0 & ..., 0 < B < C < ...) may be as long as Python's parser reads.\n\n"
                     "Raises\n------\n"
                     "ValueError\n    The formula uses anything else (attributes, subscripts,\n"
                     "    other calls, '@' names, lambdas, '%' on a text); its operations nest\n"
                     "    more than 1000 levels deep (- - - B ..., B ** B ** ...) or deeper\n"
                     "    than Python's parser reads; or it repeats texts into one longer than\n"
                     "    16777216 characters, or into more than 268435456 characters in one\n"
                     "    column (the longest text times the largest count bounds a cell).\n"))
        .finish();
}

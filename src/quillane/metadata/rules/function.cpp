// quillane.metadata.rules.function: the SQL-style scalar functions of rule trees, found by their
// SQL names: text length and case, slicing, date difference and date test, concatenation, and
// the arithmetic operations, with the value generators of the text and slicing functions.
#include <quillane/rules.hpp>

#include <pybind11/numpy.h>

#include <cstdint>
#include <string>

namespace py = pybind11;
using namespace qn::literals;
using namespace pybind11::literals;
using namespace qn::names;
using namespace qn::rules;

namespace {
QN_NAME(k_upper, "upper")
QN_NAME(k_randint, "randint")
QN_NAME(k_sql_interval_to_pd, "_sql_interval_to_pd")

constexpr char k_alphabet[] = "0123456789abcdefABCDEF"; // 22 characters, a-f twice by case

// ------------------------------------------------------------------ shared pieces

py::object arguments_of(py::handle self) { return qn::getattr(self, k_arguments()); }

// Raises for an index past the end of the list. Callers rely on validate_args having fixed the
// operand count at construction, so a new function class that indexes operands needs a matching
// arity check.
py::object argument(py::handle self, Py_ssize_t i) {
    return qn::get_item(arguments_of(self), py::int_(i));
}

Py_ssize_t argument_count(py::handle self) { return qn::length(arguments_of(self)); }

// Read through the instance, so a concrete class answers with its own class attribute, while the
// bare Function property raises NotImplementedError.
py::object func_name(py::handle self) { return qn::getattr(self, k_func_name()); }

// `high` is excluded, as NumPy's randint does it: np_randint(1, 5) yields 1, 2, 3 or 4. The draw
// comes from the global NumPy state, so seeding that state makes the generators repeatable.
py::object np_randint(py::handle low, py::handle high) {
    return qn::getattr(qn::imports().numpy.random(), k_randint())(low, high);
}

/// D of the slicing generators: a pad length from 1 to 4.
long long pad_length() { return np_randint(py::int_(1), py::int_(5)).cast<long long>(); }

/// `length` random characters over the 22 hexadecimal digit characters, one uniform draw per
/// character from NumPy's global generator (the draws of `choice` over the alphabet).
py::str random_str(long long length) {
    // A zero or negative length gives the empty text without touching the random state.
    // substring_augment depends on this for a start of 0, where no characters go in front of the
    // target.
    if (length <= 0) {
        return py::str("");
    }
    // The upper bound 22 is exclusive and has to match the number of characters in k_alphabet, so
    // the indices drawn are 0 to 21.
    py::object drawn =
        qn::getattr(qn::imports().numpy.random(), k_randint())(0, 22, "size"_a = length);
    // NumPy's default integer is narrower than 64 bits on some platforms. The cast gives one
    // contiguous int64 layout, which the raw pointer loop below requires.
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> idx(drawn);
    const std::int64_t *src = idx.data();
    const py::ssize_t n = idx.size();
    std::string out(static_cast<size_t>(n), '0');
    {
        // The loop reads the array buffer and writes a std::string, with no Python object
        // involved, so the interpreter lock can be released. The pointer and the size are taken
        // beforehand, and `idx` keeps the buffer alive. Any Python call added inside this block
        // would need the lock back.
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < n; ++i) {
            const std::int64_t k = src[i];
            // The range test keeps the table lookup within the 22 characters; an index outside it
            // falls back to '0'.
            out[static_cast<size_t>(i)] = k >= 0 && k < 22 ? k_alphabet[k] : '0';
        }
    }
    return py::str(out);
}

/// int(v): a float is truncated toward zero, a text of digits parsed.
long long to_int(py::handle v) {
    // Follows Python's int(): 5.7 becomes 5, -5.7 becomes -5 and the text "12" becomes 12. A text
    // such as "5.7" is refused, which is why rendered_int goes through a float first.
    py::object i = qn::steal(PyNumber_Long(v.ptr()));
    const long long n = PyLong_AsLongLong(i.ptr());
    // -1 is both a legal result and the error marker of PyLong_AsLongLong, so the pending
    // exception decides which one it is. A number too large for long long arrives here as
    // OverflowError.
    if (n == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return n;
}

/// The integer a count or position renders to: its pandas form read as a decimal number and
/// truncated toward zero.
py::object rendered_int(py::handle operand, py::handle df_name) {
    // Goes from text to float to int and back to text, so that "3", "3.0" and "3.9" all come out
    // as "3" and the generated slice bounds are whole numbers. An operand that renders to an
    // expression instead of a number is refused by the float parse.
    py::object text = pd_of(operand, df_name);
    py::object number = qn::steal(PyFloat_FromString(text.ptr()));
    return qn::steal(PyObject_Str(qn::steal(PyNumber_Long(number.ptr())).ptr()));
}

bool is_column(py::handle o) { return qn::is_instance(o, qn::imports().kit.Column()); }
bool is_value(py::handle o) { return qn::is_instance(o, qn::imports().kit.ValueNode()); }

/// `v` as text: a text unchanged, anything else by its string form.
py::object text_of(py::handle v) {
    // Text is passed through without calling str(), so the result can be used for its length and
    // for concatenation, whether the request held 'abc' or the number 123.
    if (PyUnicode_Check(v.ptr())) {
        return borrowed(v);
    }
    return qn::steal(PyObject_Str(v.ptr()));
}

[[noreturn]] void generation_error(py::handle message) {
    // error_already_set takes over the exception pending in the interpreter, so the error has to
    // be set before the throw.
    PyErr_SetObject(qn::imports().kit.GenerationError().ptr(), message.ptr());
    throw py::error_already_set();
}

/// The message of a value assertion: "<FUNC> needs a value to generate data".
std::string needs_value(py::handle self) {
    return qn::text(func_name(self)) + " needs a value to generate data";
}

/// The keyword `value` of a generator request, None when it is absent.
py::object value_of(const py::dict &kwargs) {
    // An explicit None and a missing keyword look the same to callers, and both then fail the
    // value assertion of the augment functions.
    return kwargs.contains("value") ? py::object(kwargs["value"]) : py::object(py::none());
}

// Builds the result shape of the augment functions: the column name mapped to a callable that
// produces one value for that column. The generator is moved into the dictionary.
py::dict one_entry(py::handle key, py::object generator) {
    py::dict out;
    out[key] = std::move(generator);
    return out;
}

/// The list check of every function, then the arity assertion of the class.
void validate(qn::Defining cls, py::handle self, py::handle arguments, Py_ssize_t arity) {
    // The inherited check comes first, so an argument that is not a list is reported as a
    // ValueError before its length is compared with the arity.
    qn::getattr(qn::super(cls, self), k_validate_args())(arguments);
    assert_that(qn::length(arguments) == arity);
}

/// The constructor of every concrete function: exactly a list, then the Function constructor.
void init_with_list(qn::Defining cls, py::handle self, py::handle arguments) {
    // The list type is tested here, before the call goes up to Function's constructor. That one
    // calls validate_args back on the instance, so the arity check of the concrete class still
    // runs although the constructor lives in the base.
    qn::require_exact(arguments, &PyList_Type, "arguments");
    // The lookup starts after the defining class, not after the type of `self`. Starting from
    // type(self) would make a further subclass find this same constructor again and recurse
    // without end.
    qn::getattr(qn::super(cls, self), k_dunder_init())(arguments);
}

// ------------------------------------------------------------------ text functions

py::object text_suffix(py::handle self, py::handle df_name, const char *suffix) {
    check_df_name(df_name);
    // The suffix is appended to the operand's pandas form as source text; nothing is evaluated
    // here.
    return (Text() << pd_of(argument(self, 0), df_name) << suffix).str();
}

// Generates column text for LEN(column) = value. With value 5 the plain case gives a fresh 5
// character text on each call; the inverse case gives one text of 6 to 9 characters.
py::object length_augment(py::handle self, py::handle inverse, py::dict kwargs) {
    py::object value = value_of(kwargs);
    // A truth test, so None, 0 and the empty text are all refused: a length of zero cannot be
    // requested.
    assert_that(qn::truthy(value), needs_value(self).c_str());
    py::object column = argument(self, 0);
    assert_that(is_column(column));
    const long long length = to_int(value);
    py::object name = qn::getattr(column, k_column_name());
    if (!qn::truthy(inverse)) {
        return one_entry(name, generator([length](py::handle) { return random_str(length); }));
    }
    // Drawn here and not inside the generator, so each call of the returned generator repeats the
    // same text. The extra is at least 1, which makes the text longer than the requested length.
    const long long extra = np_randint(py::int_(1), py::int_(length)).cast<long long>();
    py::str fixed = random_str(length + extra);
    return one_entry(name, generator([fixed](py::handle) { return fixed; }));
}

// Serves UPPER and LOWER. `suffix` ends the error message and brings its own closing quote, so
// UPPER(name) with value 'Ab' reads: UPPER(name) will never be 'Ab' as it's not uppercase.
py::object case_augment(py::handle self, py::handle inverse, py::dict kwargs, bool upper,
                        const char *suffix) {
    py::object value = value_of(kwargs);
    const std::string message = needs_value(self);
    // Tested against None and then for empty text, not by truth value, so that the number 0 is
    // accepted as the text "0".
    assert_that(!value.is_none(), message.c_str());
    py::object text = text_of(value);
    assert_that(qn::length(text) > 0, message.c_str());
    py::object column = argument(self, 0);
    assert_that(is_column(column));
    py::object name = qn::getattr(column, k_column_name());
    if (!qn::truthy(inverse)) {
        // A value that changes under the function's own case conversion can't be an output of that
        // function, so the request is refused here instead of yielding data that fails the rule.
        // 'AB1' passes for UPPER, 'Ab' does not.
        py::object cased = qn::getattr(text, upper ? k_upper() : k_lower())();
        if (!qn::compare(cased, text, Py_EQ)) {
            generation_error((Text() << func_name(self) << "(" << text_of(name)
                                     << ") will never be '" << text << suffix)
                                 .str());
        }
        // The value is already in the right case, so the function maps it to itself and it can
        // serve as the column text.
        return one_entry(name, generator([text](py::handle) { return text; }));
    }
    // One character more than the value. The random characters are plain ASCII and keep their
    // count under a case change, so the result differs from the value in length whatever is drawn.
    const long long length = qn::length(text) + 1;
    return one_entry(name, generator([length](py::handle) { return random_str(length); }));
}

// ------------------------------------------------------------------ slicing functions

/// "<FUNC>(<column>, <n...>) will never be '<target>' as lengths don't match."
[[noreturn]] void length_mismatch(py::handle self, py::handle column_name,
                                  std::initializer_list<long long> numbers, py::handle target) {
    // With LEFT, a column named code, a count of 3 and target 'ab', the text is: LEFT(code, 3)
    // will never be 'ab' as lengths don't match. SUBSTRING passes two numbers, start and stop.
    Text t;
    t << func_name(self) << "(" << text_of(column_name);
    for (long long n : numbers) {
        t << ", " << std::to_string(n);
    }
    t << ") will never be '" << text_of(target) << "' as lengths don't match.";
    generation_error(t.str());
}

/// {column: a generator of R(D + length)}: random text one to four characters longer than
/// `length`, so that the piece a slice selects is random.
py::dict padded_random(py::handle name, long long length) {
    // The pad is drawn inside the generator, so lengths vary from call to call: for a length of 3
    // the texts have 4 to 7 characters. `length` is captured by value because the generator
    // outlives this call.
    return one_entry(name, generator([length](py::handle) {
                         const long long pad = pad_length();
                         return random_str(pad + length);
                     }));
}

/// The integer of a count or position operand: a Value whose value is set.
long long operand_int(py::handle operand) {
    // The type test comes first, so the value attribute is read only from a Value node. A column
    // or a nested function as count has no number at generation time and fails the assertion.
    const bool ok = is_value(operand) && !qn::getattr(operand, k_value()).is_none();
    assert_that(ok);
    return to_int(qn::getattr(operand, k_value()));
}

// Generates column text for RIGHT(x, n) = value. It handles a plain column directly, reduces a
// literal plus one other operand to that operand, and returns an empty dictionary for other shapes
// of x.
py::object right_augment(py::handle self, py::handle inverse, py::dict kwargs) {
    py::object value = value_of(kwargs);
    const std::string message = needs_value(self);
    assert_that(!value.is_none(), message.c_str());
    // The value is turned into text before it is measured, so 123 counts as three characters.
    py::object target = text_of(value);
    assert_that(qn::length(target) > 0, message.c_str());
    py::object x = argument(self, 0);
    py::object n = argument(self, 1);
    if (is_column(x)) {
        py::object name = qn::getattr(x, k_column_name());
        const long long count = operand_int(n);
        // The inverse case leaves before the length comparison, since it needs the count but not a
        // target that fits it.
        if (qn::truthy(inverse)) {
            return padded_random(name, count);
        }
        // The generated text is longer than the count, so the slice has exactly `count` characters
        // and a target of another length could not match.
        if (qn::length(target) != count) {
            length_mismatch(self, name, {count}, target);
        }
        // The pad goes in front because the slice counts from the end. For count 3 and target
        // 'abc' a draw may give '7Fabc', whose last three characters are 'abc'.
        return one_entry(name, generator([target](py::handle) {
                             const long long pad = pad_length();
                             return (Text() << random_str(pad) << target).str();
                         }));
    }
    // Covers left padding such as RIGHT('000' + code, 5). The inner rule RIGHT(code, 5) makes
    // texts longer than 5 characters, so the last five come from the column and the literal in
    // front has no effect. For '00042' the column may get 'a700042', and '000a700042' still ends
    // in '00042'.
    if (qn::is_instance(x, qn::imports().kit.Sum())) {
        py::object operands = qn::getattr(x, k_arguments());
        if (qn::length(operands) == 2 && is_value(qn::get_item(operands, py::int_(0)))) {
            py::list inner;
            inner.append(qn::get_item(operands, py::int_(1)));
            inner.append(n);
            py::object unwrapped = qn::imports().kit.Right()(inner);
            // The request is copied before `inverse` is added, so the caller's keywords stay
            // unchanged. `inverse` arrives as a separate parameter and has to be put back for the
            // call by keyword.
            py::dict forwarded = steal_as<py::dict>(PyDict_Copy(kwargs.ptr()));
            forwarded[k_inverse()] = inverse;
            return qn::getattr(unwrapped, k_get_augment_func())(**forwarded);
        }
    }
    return py::dict();
}

// Generates column text for LEFT(x, n) = value. The class checks only the operand count at
// construction, so the kinds of x and n are examined here.
py::object left_augment(py::handle self, py::handle inverse, py::dict kwargs) {
    py::object target = value_of(kwargs);
    assert_that(qn::truthy(target), needs_value(self).c_str());
    py::object x = argument(self, 0);
    py::object n = argument(self, 1);
    // An x that is not a column, with a literal count, yields no generators rather than an error.
    // If the count is not a literal either, the column assertion below fails.
    if (!is_column(x) && is_value(n)) {
        return py::dict();
    }
    assert_that(is_column(x));
    py::object name = qn::getattr(x, k_column_name());
    const long long count = operand_int(n);
    if (qn::truthy(inverse)) {
        return padded_random(name, count);
    }
    if (qn::length(target) != count) {
        length_mismatch(self, name, {count}, target);
    }
    // The pad follows the target because the slice starts at 0: 'abc' with pad '7F' gives 'abc7F',
    // and its first three characters are 'abc'.
    return one_entry(name, generator([target](py::handle) {
                         const long long pad = pad_length();
                         return qn::binary(PyNumber_Add, target, random_str(pad));
                     }));
}

// Generates column text for SUBSTRING(x, start, stop) = value, where start counts from zero and
// stop is excluded, as in a Python slice.
py::object substring_augment(py::handle self, py::handle inverse, py::dict kwargs) {
    py::object target = value_of(kwargs);
    assert_that(qn::truthy(target), needs_value(self).c_str());
    py::object x = argument(self, 0);
    assert_that(is_column(x));
    const long long start = operand_int(argument(self, 1));
    const long long stop = operand_int(argument(self, 2));
    py::object name = qn::getattr(x, k_column_name());
    if (qn::truthy(inverse)) {
        // start + stop is at least stop for a start of zero or more, so the text reaches past the
        // slice. Start 2 and stop 5 give 8 to 11 characters, and the slice takes three of them.
        return padded_random(name, start + stop);
    }
    // With start 2 and stop 5 the slice holds characters 2, 3 and 4, so the target must have
    // three.
    if (qn::length(target) != stop - start) {
        length_mismatch(self, name, {start, stop}, target);
    }
    // A head of exactly `start` characters puts the target at the slice position. With start 2,
    // stop 5 and target 'xyz', a draw may give '4bxyz9', and characters 2 to 4 are 'xyz'. The head
    // is drawn before the pad, which fixes the sequence of draws under a seed.
    return one_entry(name, generator([target, start](py::handle) {
                         py::object head = random_str(start);
                         py::object with_target = qn::binary(PyNumber_Add, head, target);
                         const long long pad = pad_length();
                         return qn::binary(PyNumber_Add, with_target, random_str(pad));
                     }));
}

// ------------------------------------------------------------------ date functions

struct Unit {
    // Lower case date-part name, compared with the lowered input; an entry with a capital letter
    // would not match.
    const char *spelling;
    // NumPy timedelta unit, case sensitive: "M" is month and "m" is minute.
    const char *code;
};
// Several short spellings are easy to mix up: "m" and "mm" are months while "mi" and "n" are
// minutes, and "y" is a day while "yy" and "yyyy" are years.
constexpr Unit k_units[] = {
    {"year", "Y"},   {"yyyy", "Y"},   {"yy", "Y"},      {"month", "M"}, {"mm", "M"},
    {"m", "M"},      {"day", "D"},    {"dy", "D"},      {"y", "D"},     {"week", "W"},
    {"ww", "W"},     {"wk", "W"},     {"hour", "h"},    {"hh", "h"},    {"minute", "m"},
    {"mi", "m"},     {"n", "m"},      {"second", "s"},  {"ss", "s"},    {"s", "s"},
    {"millisecond", "ms"}, {"ms", "ms"}};

py::str sql_interval_to_pd(qn::Exact<py::str> sql_interval) {
    // Makes the lookup independent of case, so "Year" and "YEAR" both give "Y". The error for an
    // unlisted name shows this lowered form.
    py::object lowered = qn::getattr(sql_interval, k_lower())();
    for (const Unit &u : k_units) {
        if (qn::compare(lowered, py::str(u.spelling), Py_EQ)) {
            return py::str(u.code);
        }
    }
    throw py::value_error("Given sql_interval=" + qn::text(lowered) + " not recognized");
}

// ------------------------------------------------------------------ arithmetic

py::object operation_mapping(py::handle cls, bool by_name) {
    // Reads both attributes from the class, without an instance, so each subclass found must carry
    // them as class attributes. If two subclasses share a key, the later one replaces the earlier.
    py::dict out;
    for (py::handle sub : qn::imports().kit.get_all_subclasses()(cls)) {
        py::object name = qn::getattr(sub, k_func_name());
        py::object op = qn::getattr(sub, k_operator());
        if (by_name) {
            out[name] = op;
        } else {
            out[op] = name;
        }
    }
    return std::move(out);
}

/// "(" + the operands' pandas forms joined by sep + ")".
py::object infix_pd(py::handle self, py::handle df_name, const char *sep, bool text_mode_columns) {
    check_df_name(df_name);
    py::object operands = arguments_of(self);
    // One text literal among the operands makes + mean concatenation. The whole list is scanned
    // before rendering starts, because a column that precedes the literal needs the cast too.
    bool text_mode = false;
    if (text_mode_columns) {
        for (py::handle a : operands) {
            if (is_value(a) && PyUnicode_Check(qn::getattr(a, k_value()).ptr())) {
                text_mode = true;
                break;
            }
        }
    }
    py::list parts;
    for (py::handle a : operands) {
        py::object rendered = pd_of(a, df_name);
        // Only direct column operands are cast. For Sum of a column and the literal 'x' the result
        // is the column's form with .astype(str), then + and the literal; with a number in place
        // of 'x' the column stays uncast.
        if (text_mode && is_column(a)) {
            rendered = (Text() << rendered << ".astype(str)").str();
        }
        parts.append(rendered);
    }
    // The outer parentheses keep the grouping when the result is nested: a Prod over a Sum gives
    // ((a + b) * c), not a + b * c.
    return (Text() << "(" << join(sep, parts) << ")").str();
}

// Renders exactly the first two operands, which matches the arity of 2 set for the classes that
// use it. The parentheses matter for nesting: a - (b - c) differs from a - b - c.
py::object binary_pd(py::handle self, py::handle df_name, const char *sep) {
    check_df_name(df_name);
    py::object first = pd_of(argument(self, 0), df_name);
    py::object second = pd_of(argument(self, 1), df_name);
    return (Text() << "(" << first << sep << second << ")").str();
}

// Shared by the func_name and operator properties of the base classes, which concrete classes
// replace with class attributes. It raises without a message.
[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}
/// A concrete function class: its SQL name and the constructor that takes exactly a list.
qn::ClassBuilder function_class(py::module_ &m, py::handle base, const char *name,
                                const char *func, const char *doc) {
    qn::ClassBuilder cls(m, name, py::make_tuple(base));
    // The SQL name is set on the class itself, so that from_func_name can compare it without
    // building an instance. The caller adds its methods to the returned builder and has to call
    // finish().
    cls.doc(doc).attr("func_name", py::str(func)).def("__init__", {"self", "arguments: List[GenericRule]", "-> None"}, &init_with_list);
    return cls;
}

/// validate_args of a class with a fixed number of operands.
auto arity(Py_ssize_t n) {
    // The count is captured by value, since the returned callable outlives this call.
    return [n](qn::Defining cls, py::handle self, py::handle arguments) {
        validate(cls, self, arguments, n);
    };
}

enum class Slice { Right, Left, Substring };

/// x.astype(str).str.slice(...): the count of RIGHT and LEFT is rendered before x, the positions
/// of SUBSTRING after it.
py::object slice_pd(py::handle self, py::handle df_name, Slice kind) {
    // Counts and positions go through rendered_int, so they must render to numbers; a column as a
    // count is refused here. When several operands fail to render, the order of the calls decides
    // which error the caller sees.
    check_df_name(df_name);
    if (kind == Slice::Substring) {
        py::object x = pd_of(argument(self, 0), df_name);
        py::object start = rendered_int(argument(self, 1), df_name);
        py::object stop = rendered_int(argument(self, 2), df_name);
        return (Text() << x << ".astype(str).str.slice(start=" << start << ", stop=" << stop << ")")
            .str();
    }
    py::object count = rendered_int(argument(self, 1), df_name);
    py::object x = pd_of(argument(self, 0), df_name);
    if (kind == Slice::Right) {
        // `count` is text, so the minus sign is simply written in front of it: 3 becomes
        // slice(start=-3, stop=None), the last three characters.
        return (Text() << x << ".astype(str).str.slice(start=-" << count << ", stop=None)").str();
    }
    return (Text() << x << ".astype(str).str.slice(start=0, stop=" << count << ")").str();
}

py::object date_difference_pd(py::handle self, py::handle df_name) {
    check_df_name(df_name);
    // Takes the raw text of the date part, not its pandas form, because it is a lookup key for the
    // unit table and not part of the generated expression.
    py::object part = qn::getattr(argument(self, 0), k_value());
    // Looked up on the instance, so a subclass can supply its own unit mapping.
    py::object unit = qn::getattr(self, k_sql_interval_to_pd())(part);
    py::object start = pd_of(argument(self, 1), df_name);
    py::object end = pd_of(argument(self, 2), df_name);
    // End minus start, so a later end date gives a positive number. The expression is written into
    // the result twice, once to compute the number and once as the mask for missing dates.
    py::str delta = (Text() << "(pd.to_datetime(" << end << ") - pd.to_datetime(" << start << "))").str();
    // Converting to the unit drops the part below one whole unit: 36 hours in days gives 1.0.
    // to_numpy() loses the row labels, so the Series is rebuilt on the frame's index, and where()
    // leaves NaN in rows where either date is missing.
    return (Text() << "pd.Series(" << delta << ".to_numpy().astype('timedelta64[" << as_text(unit)
                   << "]').astype('float64'), index=" << df_name << ".index).where(" << delta
                   << ".notna())")
        .str();
}

py::object concatenate_pd(py::handle self, py::handle df_name) {
    check_df_name(df_name);
    py::list parts;
    for (py::handle a : arguments_of(self)) {
        py::object rendered = pd_of(a, df_name);
        // a text literal is already text: it joins as it renders, as in a sum of texts
        const bool text_literal = is_value(a) && PyUnicode_Check(qn::getattr(a, k_value()).ptr());
        parts.append(text_literal ? rendered : py::object((Text() << rendered << ".astype(str)").str()));
    }
    return (Text() << "(" << join(" + ", parts) << ")").str();
}
} // namespace

// The order of registration matters: Function has to exist before the classes built on it, and
// Operation before the arithmetic classes.
PYBIND11_MODULE(function, m) {
    py::object GenericRule = borrowed(qn::imports().kit.GenericRule());
    m.attr("GenericRule") = GenericRule;
    m.attr("Column") = qn::imports().kit.Column();
    // The kit's ValueNode is published here under the name Value.
    m.attr("Value") = qn::imports().kit.ValueNode();
    m.attr("GenerationError") = qn::imports().kit.GenerationError();
    m.attr("get_all_subclasses") = qn::imports().kit.get_all_subclasses();
    m.attr("logger") = qn::imports().std.getLogger()("quillane.metadata.rules.function");

    // Function ------------------------------------------------------------------------------
    py::object Function =
        qn::ClassBuilder(m, "Function", py::make_tuple(GenericRule))
            .doc("A rule that is an SQL-style scalar function over a list of argument rules.\n\n"
                 "Function classes are found by their SQL name, `func_name`.")
            .def_property("func_name", [](py::handle) -> py::object { not_implemented(); },
                          nullptr, "The function's SQL name.")
            .def("__init__", {"self", "arguments: List[GenericRule]", "-> None"},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::list> arguments) {
                     // Called on the instance, so the check of the concrete class runs. It
                     // precedes the assignment, so a rejected list is not stored, and the base
                     // constructor runs last with the arguments already in place.
                     qn::getattr(self, k_validate_args())(arguments);
                     qn::setattr(self, k_arguments(), arguments);
                     qn::getattr(qn::super(cls, self), k_dunder_init())();
                 })
            .def_classmethod("from_name", {"cls", "func_name: str", "arguments: list", "-> Function"},
                             [](py::handle cls, qn::Exact<py::str> name,
                                qn::Exact<py::list> arguments) {
                                 // Delegates through `cls`, so a subclass that overrides
                                 // from_func_name also changes from_name.
                                 return qn::getattr(cls, k_from_func_name())(name, arguments);
                             },
                             qn::doc("The function named `func_name` over `arguments`."))
            .def_classmethod(
                "from_func_name", {"cls", "func_name: str", "arguments: list", "-> Function"},
                [](py::handle cls, qn::Exact<py::str> name, qn::Exact<py::list> arguments) {
                    py::object target = qn::getattr(name, k_upper())();
                    // The search covers subclasses of the class it is called on: Function finds
                    // "len" as LEN, while Operation finds the arithmetic functions and raises for
                    // "len". The first class with a matching name is used.
                    for (py::handle sub : qn::imports().kit.get_all_subclasses()(cls)) {
                        py::object own = qn::getattr(sub, k_func_name());
                        if (qn::compare(own, target, Py_EQ)) {
                            return borrowed(sub)(arguments);
                        }
                    }
                    qn::raise(PyExc_NotImplementedError,
                              "Given function '" + qn::text(name) + "' not implemented");
                },
                qn::doc("An instance of the subclass whose func_name is `func_name` in upper "
                        "case, over `arguments`."))
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) {
                     py::list reprs;
                     for (py::handle a : arguments_of(self)) {
                         reprs.append(qn::steal(PyObject_Repr(a.ptr())));
                     }
                     // Uses the type of the instance, so each concrete class prints its own name
                     // in the form Right([..., ...]).
                     py::handle type(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
                     return (Text() << qn::getattr(type, k_dunder_name()) << "([" << join(", ", reprs)
                                    << "])")
                         .str();
                 })
            .def("validate_args", {"self", "arguments: list", "-> None"},
                 [](py::handle, py::handle arguments) {
                     // Accepts subclasses of list, unlike the constructors, which demand exactly a
                     // list. The overrides in the concrete classes reach this check through super.
                     if (!PyList_Check(arguments.ptr())) {
                         throw py::value_error("Given arguments must be a list, given " +
                                               qn::text(arguments));
                     }
                 })
            .def("get_children", {"self", "-> List[GenericRule]"},
                 [](py::handle self) {
                     py::list out;
                     // Each argument contributes its own children, so nested functions are
                     // flattened. Repeats are kept: a leaf that occurs under two arguments is
                     // listed twice.
                     for (py::handle a : arguments_of(self)) {
                         for (py::handle c : qn::getattr(a, k_get_children())()) {
                             out.append(c);
                         }
                     }
                     return out;
                 },
                 qn::doc("The leaf nodes below the function, in argument order."))
            .def("to_sql_str", {"self", "-> str"},
                 [](py::handle self) {
                     py::object name = func_name(self);
                     py::list parts;
                     for (py::handle a : arguments_of(self)) {
                         parts.append(sql_of(a));
                     }
                     // Call form, such as RIGHT(x, 3), with the arguments rendered recursively;
                     // Operation replaces it with an infix form.
                     return (Text() << as_text(name) << "(" << join(", ", parts) << ")").str();
                 })
            .finish();

    // Text functions ------------------------------------------------------------------------
    struct TextFunction {
        const char *name, *func, *suffix, *doc;
        int kind; // 0 LEN, 1 UPPER, 2 LOWER
    };
    const TextFunction text_functions[] = {
        {"Length", "LEN", ".astype(str).str.len()", "The number of characters of the text form.",
         0},
        {"Upper", "UPPER", ".astype(str).str.upper()", "The text form in upper case.", 1},
        {"Lower", "LOWER", ".astype(str).str.lower()", "The text form in lower case.", 2},
    };
    for (const TextFunction &f : text_functions) {
        // The lambdas below outlive the local table, so they capture copies of these fields
        // instead of a reference to the row. The pointer itself stays valid because it refers to a
        // string literal.
        const char *suffix = f.suffix;
        const int kind = f.kind;
        function_class(m, Function, f.name, f.func, f.doc)
            .def("to_pd_str", {"self", "df_name: str", "-> str"},
                 [suffix](py::handle self, py::handle df_name) {
                     return text_suffix(self, df_name, suffix);
                 })
            .def("validate_args", {"self", "arguments: list", "-> None"}, arity(1))
            .def("get_augment_func", {"self", "inverse: bool", qn::varkw("kwargs"), "-> Dict[str, Callable]"},
                 [kind](py::handle self, py::handle inverse, py::kwargs kwargs) {
                     // LEN takes its value as a number of characters, while UPPER and LOWER take
                     // theirs as the wanted text, hence two separate generators.
                     if (kind == 0) {
                         return length_augment(self, inverse, kwargs);
                     }
                     return case_augment(self, inverse, kwargs, kind == 1,
                                         kind == 1 ? "' as it's not uppercase"
                                                   : "' as it's not lowercase");
                 })
            .finish();
    }

    // Slicing functions ---------------------------------------------------------------------
    function_class(m, Function, "Right", "RIGHT", "The last n characters of the text form: RIGHT(x, n).")
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) { return slice_pd(self, df_name, Slice::Right); })
        .def("validate_args", {"self", "arguments: list", "-> None"},
             [](qn::Defining cls, py::handle self, py::handle arguments) {
                 qn::getattr(qn::super(cls, self), k_validate_args())(arguments);
                 // The length test comes first, so the second argument is fetched only when there
                 // are two. Unlike LEFT, RIGHT demands a literal count already at construction.
                 assert_that(qn::length(arguments) == 2 &&
                             is_value(qn::get_item(arguments, py::int_(1))));
             })
        .def("get_augment_func", {"self", "inverse: bool", qn::varkw("kwargs"), "-> Dict[str, Callable]"}, &right_augment)
        .finish();

    function_class(m, Function, "Left", "LEFT", "The first n characters of the text form: LEFT(x, n).")
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) { return slice_pd(self, df_name, Slice::Left); })
        .def("validate_args", {"self", "arguments: list", "-> None"}, arity(2))
        .def("get_augment_func", {"self", "inverse: bool", qn::varkw("kwargs"), "-> Dict[str, Callable]"}, &left_augment)
        .finish();

    function_class(m, Function, "Substring", "SUBSTRING",
                   "The characters from position start up to stop, stop excluded: "
                   "SUBSTRING(x, start, stop).")
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) {
                 return slice_pd(self, df_name, Slice::Substring);
             })
        .def("validate_args", {"self", "arguments: list", "-> None"}, arity(3))
        .def("get_augment_func", {"self", "inverse: bool", qn::varkw("kwargs"), "-> Dict[str, Callable]"}, &substring_augment)
        .finish();

    // Date functions ------------------------------------------------------------------------
    function_class(m, Function, "DateDifference", "DATEDIFF",
                   "The number of whole date-part units from a start date to an end date: "
                   "DATEDIFF(part, start, end).")
        .def("to_pd_str", {"self", "df_name: str", "-> str"}, &date_difference_pd)
        .def("validate_args", {"self", "arguments: list", "-> None"},
             [](qn::Defining cls, py::handle self, py::handle arguments) {
                 qn::getattr(qn::super(cls, self), k_validate_args())(arguments);
                 assert_that(qn::length(arguments) == 3);
                 // Keeps the lookup of the first argument from running when assertions are off,
                 // since its result serves the assertion alone. The date part has to be a text
                 // literal because date_difference_pd reads its value directly.
                 if (assertions_on()) {
                     py::object part = qn::get_item(arguments, py::int_(0));
                     assert_that(is_value(part) &&
                                 PyUnicode_Check(qn::getattr(part, k_value()).ptr()));
                 }
             })
        .def_staticmethod("_sql_interval_to_pd", {"sql_interval: str", "-> str"}, &sql_interval_to_pd)
        .finish();

    function_class(m, Function, "IsDate", "IS_DATE", "True where a value reads as a date: IS_DATE(x).")
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) {
                 check_df_name(df_name);
                 // With errors='coerce' a value that does not parse becomes NaT, so the negated
                 // isna() is False for unreadable text and also for missing values.
                 return (Text() << "(~pd.to_datetime(" << pd_of(argument(self, 0), df_name)
                                << ", errors='coerce').isna())")
                     .str();
             })
        .def("validate_args", {"self", "arguments: list", "-> None"}, arity(1))
        .finish();

    // Concatenation -------------------------------------------------------------------------
    function_class(m, Function, "Concatenate", "CONCAT",
                   "The text forms of the operands joined row by row: CONCAT(x, ...).")
        .def("to_pd_str", {"self", "df_name: str", "-> str"}, &concatenate_pd)
        .def("validate_args", {"self", "arguments: list", "-> None"},
             [](qn::Defining cls, py::handle self, py::handle arguments) {
                 // Checks just that a list was given; the number of operands is left open.
                 qn::getattr(qn::super(cls, self), k_validate_args())(arguments);
             })
        .finish();

    // Arithmetic ----------------------------------------------------------------------------
    py::object Operation =
        qn::ClassBuilder(m, "Operation", py::make_tuple(Function))
            .doc("An arithmetic function, rendered with an infix operator.")
            .def_property("operator", [](py::handle) -> py::object { not_implemented(); }, nullptr,
                          "The infix operator symbol.")
            .def_classmethod("name_to_operator", {"cls", "-> Dict[str, str]"},
                             [](py::handle cls) { return operation_mapping(cls, true); },
                             qn::doc("Function name to operator symbol, over the subclasses."))
            .def_classmethod("operator_to_name", {"cls", "-> Dict[str, str]"},
                             [](py::handle cls) { return operation_mapping(cls, false); },
                             qn::doc("Operator symbol to function name, over the subclasses."))
            .def("to_sql_str", {"self", "-> str"},
                 [](py::handle self) {
                     // The operator is read through the instance, so this one method serves all
                     // arithmetic classes: Sum over a and b gives (a + b) in SQL, where Function's
                     // version would give SUM(a, b).
                     py::str sep = (Text() << " " << as_text(qn::getattr(self, k_operator())) << " ")
                                       .str();
                     py::list parts;
                     for (py::handle a : arguments_of(self)) {
                         parts.append(sql_of(a));
                     }
                     py::object joined = qn::steal(PyUnicode_Join(sep.ptr(), parts.ptr()));
                     return (Text() << "(" << joined << ")").str();
                 })
            .finish();

    struct Arithmetic {
        // `op` is the bare symbol published as the operator attribute and used for SQL; `sep` is
        // the same symbol with spaces, used for pandas. The two have to agree in each row.
        const char *name, *func, *op, *sep, *doc;
        // `binary` selects both the two-operand rendering and the arity check; `text_mode` is read
        // only when `binary` is false.
        bool binary, text_mode;
    };
    const Arithmetic operations[] = {
        {"Sum", "SUM", "+", " + ",
         "The sum of the operands; with a text literal among them, the concatenation of their "
         "texts.",
         false, true},
        {"Prod", "PROD", "*", " * ", "The product of the operands.", false, false},
        {"Minus", "MINUS", "-", " - ", "The first operand minus the second.", true, false},
        {"Div", "DIV", "/", " / ", "The first operand divided by the second.", true, false},
    };
    for (const Arithmetic &a : operations) {
        const char *sep = a.sep;
        const bool binary = a.binary;
        const bool text_mode = a.text_mode;
        qn::ClassBuilder cls = function_class(m, Operation, a.name, a.func, a.doc);
        cls.attr("operator", py::str(a.op))
            .def("to_pd_str", {"self", "df_name: str", "-> str"},
                 [sep, binary, text_mode](py::handle self, py::handle df_name) {
                     return binary ? binary_pd(self, df_name, sep)
                                   : infix_pd(self, df_name, sep, text_mode);
                 });
        // Sum and Prod keep the inherited list check and take a list of any length, while Minus
        // and Div need exactly two operands because binary_pd renders just two.
        if (binary) {
            cls.def("validate_args", {"self", "arguments: list", "-> None"}, arity(2));
        }
        cls.finish();
    }

    qn::def_function(m, "_generate_random_str", {"length: int", "-> str"},
                     [](qn::Exact<py::int_> length) {
                         const long long n = PyLong_AsLongLong(length.ptr());
                         // A genuine -1 passes this test and yields the empty text, like other
                         // lengths below 1; an integer that does not fit long long raises
                         // OverflowError.
                         if (n == -1 && PyErr_Occurred()) {
                             throw py::error_already_set();
                         }
                         return random_str(n);
                     },
                     qn::doc("Random text of `length` characters over the hexadecimal digits."));
}

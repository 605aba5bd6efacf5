// quillane.metadata.rules.node: the leaves of rule trees: RuleNode, the column leaves Column,
// TableColumn and AllColumns, and the literal leaves Value and UnhappyFlowNode.
//
// Names and texts placed between quotes in a pandas rendering are escaped, and SQL names that
// are not plain identifiers are bracketed, so a leaf always denotes exactly its name or text.
// The DateTime meta class is reached when a column is rendered, not at import: this module
// loads before the value metas.
#include <quillane/rules.hpp>

namespace py = pybind11;
using namespace qn::literals;
using namespace qn::names;
using namespace qn::rules;

namespace {
// Renders the leaves of a rule tree as pandas expressions or SQL text. A leaf keeps its name or
// literal in attributes, and its to_pd_str and to_sql_str read them afresh on each call and pass
// them through the escaping helpers before pasting them into the output. A Column needs a value
// meta, from its constructor or set_meta, before it can be rendered for pandas, because the meta
// decides whether the column is converted to dates. Value narrows and checks its literal on
// construction, and its renderings go through the shared text form.
QN_NAME(k_to_str, "_to_str")
QN_NAME(k_dunder_str, "__str__")

/// A table name counts as present when it is a non-empty text.
bool has_table(py::handle table_name) {
    // The type test has to come before the length, since PyUnicode_GET_LENGTH is valid only on a
    // str. A value that is not text counts as no table.
    return !table_name.is_none() && PyUnicode_Check(table_name.ptr()) &&
           PyUnicode_GET_LENGTH(table_name.ptr()) > 0;
}

// Joins the raw names, so table users and column age give users.age. Nothing is escaped here; a
// caller that puts the result between quotes must escape it.
py::object qualified_name(py::handle self) {
    py::object table = qn::getattr(self, k_table_name());
    py::object column = qn::getattr(self, k_column_name_attr());
    if (has_table(table)) {
        return (Text() << table << "." << column).str();
    }
    return column;
}

bool is_timestamp(py::handle v) { return qn::is_instance(v, qn::imports().pandas.Timestamp()); }

/// The default printed form of a literal, read through the base types, so a subclass of a
/// number, text or timestamp cannot change what a rule renders.
py::object text_form(py::handle v) {
    if (v.is_none()) {
        return py::str("None");
    }
    // Must come before the int test: bool is a subclass of int, and the int repr of True would
    // print 1.
    if (PyBool_Check(v.ptr())) {
        return py::str(v.ptr() == Py_True ? "True" : "False");
    }
    if (PyUnicode_Check(v.ptr())) {
        // Turns an instance of a str subclass into an exact str with the same characters, without
        // calling the subclass's __str__.
        return qn::steal(PyUnicode_FromObject(v.ptr()));
    }
    if (PyLong_Check(v.ptr())) {
        // Calls the repr slot of int itself, so a member of an IntEnum with value 3 prints as 3
        // and not as its enum form.
        return qn::steal(PyLong_Type.tp_repr(v.ptr()));
    }
    if (PyFloat_Check(v.ptr())) {
        // np.float64 is a subclass of float, so 1.5 held in one prints as 1.5, without the type
        // name that NumPy's own repr may add.
        return qn::steal(PyFloat_Type.tp_repr(v.ptr()));
    }
    if (is_timestamp(v)) {
        // Takes __str__ from the Timestamp class and passes the value in, which skips an override
        // in a subclass.
        return qn::getattr(qn::imports().pandas.Timestamp(), k_dunder_str())(v);
    }
    return qn::steal(PyObject_Str(v.ptr()));
}

/// A NumPy float narrower than a double (a bound read from float32 data) as the float of the
/// shortest decimal that names it, 1.7 and not 1.7000000476837158: the rule then shows the
/// number its column holds, and compares with that column's values at the same precision.
py::object narrow_float(py::object v) {
    // np.float64 leaves here as a float subclass, as do plain floats; values that are not NumPy
    // floats pass through untouched.
    if (PyFloat_Check(v.ptr()) ||
        !qn::is_instance(v, qn::imports().numpy.module().attr("floating"))) {
        return v;
    }
    // Goes through the printed decimal because widening the number directly would carry its binary
    // rounding along. np.float32(1.7) prints as 1.7, which is then parsed as a double.
    py::object text = qn::steal(PyObject_Str(v.ptr()));
    return qn::steal(PyFloat_FromString(text.ptr()));
}

// The Python source form of the literal: text is quoted and escaped, anything else is bare, so 5
// gives 5 and None gives None. Timestamps need the wrapping that Value.to_pd_str adds before it
// comes to this.
py::object to_str(py::handle self) {
    py::object v = qn::getattr(self, k_value());
    if (PyUnicode_Check(v.ptr())) {
        return pd_quoted(v);
    }
    return text_form(v);
}
} // namespace

PYBIND11_MODULE(node, m) {
    py::object GenericRule = borrowed(qn::imports().kit.GenericRule());
    m.attr("GenericRule") = GenericRule;

    // RuleNode ------------------------------------------------------------------------------
    py::object RuleNode =
        qn::ClassBuilder(m, "RuleNode", py::make_tuple(GenericRule))
            .doc("A leaf of a rule tree: a column or a literal.")
            .def("__init__", {"self"},
                 [](qn::Defining cls, py::handle self) {
                     // The super call starts from the class that defines this method, not from the
                     // type of self; otherwise a subclass instance would find this same __init__
                     // again and recurse without end.
                     qn::getattr(qn::super(cls, self), k_dunder_init())();
                 })
            .def("get_children", {"self", "-> List[GenericRule]"},
                 [](py::handle self) {
                     py::list out;
                     // Since a leaf lists itself as its child, code that walks a tree through
                     // get_children must recognise leaves and stop there, or it will not
                     // terminate.
                     out.append(self);
                     return out;
                 },
                 qn::doc("A list holding the node itself."))
            .def("set_meta", {"self", "df_meta: DataFrameMeta", "-> None"}, [](py::handle, py::handle) {},
                 qn::doc("Leaves that need no column meta ignore it."))
            .finish();

    // Column --------------------------------------------------------------------------------
    py::object Column =
        qn::ClassBuilder(m, "Column", py::make_tuple(RuleNode))
            .doc("A column of a frame, by name, with the column's value meta.\n\n"
                 "Parameters\n----------\n"
                 "column_name : str\n    The name of the column.\n"
                 "meta : ValueMeta, optional\n    The column's value meta; set_meta finds it in "
                 "the frame's DataFrameMeta.\n")
            .def("__init__", {"self", "column_name: str", "meta: Optional[ValueMeta]"_p = py::none(), "-> None"},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::str> column_name,
                    py::object meta) {
                     // The attributes are set before the base __init__ runs. TableColumn cannot
                     // share this code, as its column_name is a property without a setter.
                     qn::setattr(self, k_column_name(), column_name);
                     qn::setattr(self, k_meta(), meta);
                     qn::getattr(qn::super(cls, self), k_dunder_init())();
                 })
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) {
                     return (Text() << "Column(column_name='" << qn::getattr(self, k_column_name())
                                    << "')")
                         .str();
                 })
            .def("to_pd_str", {"self", "df_name: str", "-> str"},
                 [](py::handle self, py::handle df_name) {
                     // df_name is pasted into the expression as code and not as a quoted string,
                     // so it is checked before any text is built.
                     check_df_name(df_name);
                     py::object meta = qn::getattr(self, k_meta());
                     // A missing meta is an error and not a plain column reference, because
                     // without it there is no telling whether the column needs converting to
                     // dates. The name is shown by its repr, which makes odd characters visible.
                     if (meta.is_none()) {
                         qn::raise(PyExc_ValueError,
                                   qn::text((Text() << "Meta is not set for column "
                                           << qn::steal(PyObject_Repr(
                                                  qn::getattr(self, k_column_name()).ptr()))
                                           << ": give the rule that holds it the frame's meta "
                                              "with rule.set_meta(df_meta).")
                                       .str()));
                     }
                     // The name lands between single quotes in the output, so a quote inside it
                     // would otherwise end the string early.
                     py::str name = pd_escape(qn::getattr(self, k_column_name()));
                     // Dates may be stored as text, so they are converted in order to compare as
                     // dates and not as strings. Column joined with format %Y-%m-%d in df gives
                     // pd.to_datetime(df['joined'], format='%Y-%m-%d').
                     if (qn::is_instance(meta, qn::imports().kit.DateTime())) {
                         py::object fmt = qn::getattr(meta, k_date_format());
                         Text t;
                         t << "pd.to_datetime(" << df_name << "['" << name << "']";
                         // With no format the argument is left out and pandas infers one.
                         if (!fmt.is_none()) {
                             t << ", format='" << pd_escape(fmt) << "'";
                         }
                         return (t << ")").str();
                     }
                     return (Text() << df_name << "['" << name << "']").str();
                 },
                 qn::doc("df_name['N'], or pd.to_datetime(df_name['N'], format='F') for a date-time "
                         "column of format F."))
            .def("to_sql_str", {"self", "-> str"},
                 [](py::handle self) { return sql_identifier(qn::getattr(self, k_column_name())); })
            .def("set_meta", {"self", "df_meta: DataFrameMeta", "-> None"},
                 [](py::handle self, py::handle df_meta) {
                     // The lookup comes before the assignment, so if it raises, the previous meta
                     // stays in place. On a TableColumn the name looked up is the qualified one,
                     // such as users.age.
                     py::object meta = qn::get_item(df_meta, qn::getattr(self, k_column_name()));
                     qn::setattr(self, k_meta(), meta);
                 },
                 qn::doc("Take the column's value meta from the frame's DataFrameMeta."))
            .finish();

    // TableColumn ---------------------------------------------------------------------------
    qn::ClassBuilder(m, "TableColumn", py::make_tuple(Column))
        .doc("Special type of column used only for databases: a column of a named table.")
        .def("__init__", {"self", "column_name: str", "table_name: Optional[str]"_p = py::none(), "-> None"},
             [](py::handle self, qn::Exact<py::str> column_name,
                std::optional<qn::Exact<py::str>> table_name) {
                 // Sets its own attributes without calling Column's __init__, which would assign
                 // the read-only column_name. No meta is set either, and the renderings below do
                 // not read one.
                 qn::setattr(self, k_column_name_attr(), column_name);
                 qn::setattr(self, k_table_name(), table_name ? py::object(*table_name) : py::none());
             })
        .def_property(
            "column_name", [](py::handle self) { return qualified_name(self); }, nullptr,
            "The table name, '.' and the column's own name; the own name without a table.")
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 py::object table = qn::getattr(self, k_table_name());
                 Text t;
                 t << "TableColumn(";
                 // Tests for None and not has_table, so an empty table name still appears in the
                 // repr as table_name=''.
                 if (!table.is_none()) {
                     t << "table_name='" << qn::steal(PyObject_Str(table.ptr())) << "', ";
                 }
                 return (t << "column_name='" << qn::getattr(self, k_column_name_attr()) << "')").str();
             })
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) {
                 check_df_name(df_name);
                 // With a table the frame is expected to label its columns table.column, so users
                 // and age give df['users.age']. The qualified name is escaped as a whole, after
                 // joining.
                 if (has_table(qn::getattr(self, k_table_name()))) {
                     return (Text() << df_name << "['" << pd_escape(qualified_name(self)) << "']")
                         .str();
                 }
                 // Without a table the column is searched for when the expression is evaluated:
                 // the first label ending in the name wins. With labels users.age and pets.age, in
                 // that order, age selects users.age; if no label matches, the index [0] raises
                 // IndexError.
                 return (Text() << df_name << "[[c for c in " << df_name
                                << ".columns if c.endswith('"
                                << pd_escape(qn::getattr(self, k_column_name_attr())) << "')][0]]")
                     .str();
             })
        .def("to_sql_str", {"self", "-> str"},
             [](py::handle self) {
                 py::object table = qn::getattr(self, k_table_name());
                 // Table and column go through sql_identifier separately and are joined
                 // afterwards, so the dot stays a separator and does not become part of one
                 // bracketed name.
                 py::object column = sql_identifier(qn::getattr(self, k_column_name_attr()));
                 if (has_table(table)) {
                     // Wrapped as py::object because both returns of the lambda must have the same
                     // type.
                     return py::object((Text() << sql_identifier(table) << "." << column).str());
                 }
                 return column;
             })
        .finish();

    // Value ---------------------------------------------------------------------------------
    py::object Value =
        qn::ClassBuilder(m, "Value", py::make_tuple(RuleNode))
            .doc("A literal: a number, a text, a pandas timestamp or None. A NumPy float32 is\n"
                 "kept as the float of its shortest decimal (1.7, not 1.7000000476837158).")
            .def("__init__", {"self", "value: Union[float, int, str, pd.Timestamp, None]", "-> None"},
                 [](qn::Defining cls, py::handle self, py::object value) {
                     // Has to happen before the type test: np.float32 is not a subclass of float
                     // and would be refused there.
                     value = narrow_float(value);
                     // bool passes as an int. NumPy integers are not subclasses of int and are
                     // refused, so a caller holding one must convert it first.
                     const bool ok = value.is_none() || PyFloat_Check(value.ptr()) ||
                                     PyLong_Check(value.ptr()) || PyUnicode_Check(value.ptr()) ||
                                     is_timestamp(value);
                     if (!ok) {
                         // Py_TYPE gives a borrowed reference, and the true argument makes the
                         // object take a reference of its own.
                         py::object type(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))),
                                         true);
                         throw py::type_error("Wrong value type, given " + qn::text(value) +
                                              " type " + qn::text(type));
                     }
                     qn::setattr(self, k_value(), value);
                     qn::getattr(qn::super(cls, self), k_dunder_init())();
                 })
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) {
                     py::object v = qn::getattr(self, k_value());
                     // Quotes tell the text 5 from the number 5: Value(value='5') against
                     // Value(value=5).
                     if (PyUnicode_Check(v.ptr())) {
                         return (Text() << "Value(value='" << text_form(v) << "')").str();
                     }
                     return (Text() << "Value(value=" << text_form(v) << ")").str();
                 })
            .def("to_pd_str", {"self", "df_name: str", "-> str"},
                 [](py::handle self, py::handle df_name) {
                     check_df_name(df_name);
                     py::object v = qn::getattr(self, k_value());
                     // A timestamp has no literal in Python source, so its text is quoted and
                     // parsed back: midnight on 1 January 2020 gives pd.to_datetime('2020-01-01
                     // 00:00:00').
                     if (is_timestamp(v)) {
                         return py::object(
                             (Text() << "pd.to_datetime(" << pd_quoted(text_form(v)) << ")").str());
                     }
                     // Called as a method on self and not as the C++ function, so a subclass can
                     // override _to_str and have both renderings follow.
                     return qn::getattr(self, k_to_str())();
                 })
            .def("to_sql_str", {"self", "-> str"},
                 [](py::handle self) {
                     py::object v = qn::getattr(self, k_value());
                     // Needs its own case, since _to_str would give the Python word None.
                     if (v.is_none()) {
                         return py::object(py::str("NULL"));
                     }
                     // Raises before the fallback below, where a timestamp would come out as bare,
                     // unquoted date text.
                     if (is_timestamp(v)) {
                         qn::raise(PyExc_NotImplementedError,
                                   "Timestamp rule values not yet implemented for SQL");
                     }
                     // Text avoids _to_str because that escapes for Python source, while SQL has
                     // quoting rules of its own. text_form first reduces a str subclass to an
                     // exact str.
                     if (PyUnicode_Check(v.ptr())) {
                         return py::object(sql_literal(text_form(v)));
                     }
                     return qn::getattr(self, k_to_str())();
                 })
            .def("_to_str", {"self", "-> str"}, &to_str)
            .finish();

    // UnhappyFlowNode -----------------------------------------------------------------------
    qn::ClassBuilder(m, "UnhappyFlowNode", py::make_tuple(Value))
        .doc("A placeholder literal that always stands for the text 'N/A'.")
        .def("__init__", {"self"},
             [](qn::Defining cls, py::handle self) {
                 // Storing the text through Value's __init__ lets the inherited to_sql_str render
                 // it like an ordinary text literal.
                 qn::getattr(qn::super(cls, self), k_dunder_init())(py::str("N/A"));
             })
        .def("__repr__", {"self", "-> str"}, [](py::handle) { return py::str("UnhappyFlowNode()"); })
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle, py::handle df_name) {
                 check_df_name(df_name);
                 // A fixed result that does not read the stored value, so changing that attribute
                 // would affect the SQL form but not this one.
                 return py::str("'N/A'");
             })
        .finish();

    // AllColumns ----------------------------------------------------------------------------
    qn::ClassBuilder(m, "AllColumns", py::make_tuple(RuleNode))
        .doc("Every column of the frame, or every column whose name begins with a table name.")
        .def("__init__", {"self", "table_name: Optional[str]"_p = py::none(), "-> None"},
             [](qn::Defining cls, py::handle self, std::optional<qn::Exact<py::str>> table_name) {
                 // Both an omitted table name and an explicit None are stored as None.
                 qn::setattr(self, k_table_name(), table_name ? py::object(*table_name) : py::none());
                 qn::getattr(qn::super(cls, self), k_dunder_init())();
             })
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) {
                 py::object table = qn::getattr(self, k_table_name());
                 if (has_table(table)) {
                     return (Text() << "AllColumns(table_name='" << table << "')").str();
                 }
                 return py::str("AllColumns()");
             })
        .def("to_pd_str", {"self", "df_name: str", "-> str"},
             [](py::handle self, py::handle df_name) {
                 check_df_name(df_name);
                 py::object table = qn::getattr(self, k_table_name());
                 // An empty prefix covers the case without a table, because startswith('') is true
                 // for any string. One expression therefore serves both cases.
                 py::object prefix = has_table(table) ? pd_escape(table) : py::str("");
                 // The outer brackets index with a list of labels, so the result is a frame even
                 // when one column matches. Table users gives df[[c for c in df.columns if
                 // c.startswith('users')]].
                 return (Text() << df_name << "[[c for c in " << df_name
                                << ".columns if c.startswith('" << prefix << "')]]")
                     .str();
             })
        .def("to_sql_str", {"self", "-> str"},
             [](py::handle self) {
                 py::object table = qn::getattr(self, k_table_name());
                 if (has_table(table)) {
                     // The star is appended outside the bracketed name, since inside the brackets
                     // it would be read as part of the name and not as the wildcard.
                     return (Text() << sql_bracketed(table) << ".*").str();
                 }
                 return py::str("*");
             })
        .finish();
}

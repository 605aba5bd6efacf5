// quillane.metadata.base.brisvel: ValueMeta, the description of one column, and the
// measurement-scale chain Nominal, Ordinal, Affine, Scale, Ring.
#include <quillane/distinct.hpp>
#include <quillane/metadata.hpp>

#include <string>

namespace {
// Learns what a column holds: how often it is missing, its distinct values, their order and the
// gaps between them. Each class of the chain adds its part and hands extract and update_meta on to
// its base through super. extract keeps a missing fraction, categories or unit meta that is
// already set; update_meta merges a further batch into them. Properties raise
// MetaNotExtractedError while their value is unset, so code that has to test for None reads the
// attribute behind the property.
QN_NAME(k_precision_attr, "_precision")
QN_NAME(k_sort, "sort")
QN_NAME(k_less_than, "less_than")
QN_NAME(k_predicate, "_predicate")
QN_NAME(k_create_unit_meta, "_create_unit_meta")
QN_NAME(k_as_dtype, "_as_dtype")
QN_NAME(k_sort_values, "sort_values")

PyObject *g_value_meta = nullptr; // children are always rebuilt through ValueMeta
// Both globals hold a reference that is not given back. As raw pointers they have no destructor
// that could touch Python objects after the interpreter has shut down.
PyObject *g_module = nullptr;     // Scale is looked up here when a unit meta is made

// Raises the exception class itself, without arguments.
[[noreturn]] void raise_bare(py::handle exc_type) {
    // The Python error must be set first, because error_already_set picks up the pending error
    // when it is constructed.
    PyErr_SetNone(exc_type.ptr());
    throw py::error_already_set();
}

// Takes the name from the instance's type, so a subclass that inherits __repr__ still shows its
// own name.
py::object class_name_of(py::handle self) {
    return qn::getattr(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))), k_dunder_name());
}

// "<Prefix[dtype]: Class(name=name)>", each value formatted as str.format formats it.
py::object text_form(const char *prefix, py::handle self) {
    // The prefix brings the opening angle bracket and the format closes it: "<Ordinal" with dtype
    // "object" and name "size" on an Ordinal gives "<Ordinal[object]: Ordinal(name=size)>".
    return py::str(std::string(prefix) + "[{}]: {}(name={})>")
        .format(qn::getattr(self, k_dtype()), class_name_of(self), qn::getattr(self, k_name()));
}

py::object missing_count(py::handle self, py::handle df) {
    py::object col = qn::column_of(self, df);
    // item() turns NumPy's integer into a Python int, so the fractions worked out from it are
    // plain floats.
    return qn::getattr(qn::getattr(qn::getattr(col, k_isna())(), k_sum())(), k_item())();
}

py::object true_divide(py::handle a, py::handle b) {
    // The call returns a new reference, or null with an error set, so null is thrown before
    // ownership is taken. A zero divisor would raise ZeroDivisionError; both users of this
    // function rule it out beforehand.
    PyObject *r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// The values of an array that are not missing, in their order.
py::object present(py::handle values) {
    // The mask is boolean, so inverting it selects the remaining values. None and NaT count as
    // missing along with NaN.
    py::object missing = qn::imports().pandas.isna()(values);
    return qn::get_item(values, qn::steal(PyNumber_Invert(missing.ptr())));
}

// The distinct non-missing values of the column, in order of first appearance, converted to
// the meta's dtype; the elements stay NumPy scalars of that dtype. The missing values are dropped
// from the distinct values, not from the column: the same values, one pass over the rows fewer.
py::list distinct_values(py::handle self, py::handle df) {
    // Missing values must be gone before the cast, since an integer dtype has no way to hold NaN.
    py::object values = present(qn::distinct::unique(qn::column_of(self, df)));
    py::object array = qn::imports().numpy.module().attr("array")(
        values, "dtype"_a = qn::getattr(self, k_dtype()));
    return py::list(array);
}

// Ascending by the values' own `<` where they compare; otherwise left as they are.
void sort_categories_if_comparable(py::handle self) {
    // Values such as 1 and "a" have no common order and make sorted raise TypeError; that error is
    // absorbed and the list stays as it was, while other errors pass through. The result is
    // assigned only after the sort has succeeded.
    py::object current = qn::getattr(self, k_categories());
    try {
        py::object sorted = qn::imports().std.sorted()(current);
        qn::setattr(self, k_categories(), sorted);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) {
            throw;
        }
    }
}

// The distinct gaps between neighbouring sorted values of the column, ascending. They depend
// only on the distinct values and on which of them repeat (a repeat adds the value's gap to
// itself), so the sort runs over each distinct value once and each repeated one twice.
py::list gaps_of(py::handle self, py::handle unit, py::handle df) {
    // Worked through for [3, 1, 7, 3, 3]: the distinct values are 3, 1, 7, only 3 repeats, and the
    // shortened list [3, 1, 7, 3] sorts to [1, 3, 3, 7]. Its differences 2, 0, 4 come back as [0,
    // 2, 4].
    py::object values = qn::getattr(qn::column_of(self, df), k_dropna())();
    // The cast comes before the counting, so values that become equal in the meta's dtype count as
    // repeats and give a gap of zero.
    values = qn::getattr(self, k_as_dtype())(values);
    py::object counts = values.attr("value_counts")("sort"_a = false);
    py::object once = qn::getattr(counts, k_index());
    py::object how_often = qn::getattr(counts, k_to_numpy())();
    // The index of the counts holds the distinct values in the same order as the counts, so this
    // mask picks the repeated ones straight from it.
    py::object repeats =
        qn::steal(PyObject_RichCompare(how_often.ptr(), py::int_(1).ptr(), Py_GT));
    py::object twice = qn::get_item(once, repeats);
    // The shortened list replaces the column only when it saves rows, which takes a value that
    // occurs at least three times. For [1, 3, 3] it would have 2 + 1 = 3 entries, as many as the
    // column, so the column itself is sorted.
    if (qn::length(once) + qn::length(twice) < qn::length(values)) {
        values = qn::imports().pandas.Series()(once.attr("append")(twice));
    }
    // Neighbours in this order are neighbours in value, so no difference is negative.
    values = qn::getattr(values, k_sort_values())();
    // NumPy's diff keeps the values' own dtype; pandas' goes through float64, which rounds the
    // gaps of integers past 2^53.
    py::handle np = qn::imports().numpy.module();
    // inf - inf is NaN, which is no gap, and no reason to warn.
    py::object diffs;
    qn::with_context(np.attr("errstate")("invalid"_a = "ignore"), [&](py::handle) {
        diffs = present(np.attr("diff")(qn::getattr(values, k_to_numpy())()));
    });
    // unique also sorts, which gives the ascending order that Scale's precision relies on. With
    // fewer than two values there is no difference and the list is empty.
    py::object distinct = np.attr("unique")(diffs);
    // The gaps take the dtype of the unit meta, not of the column: the difference of two dates is
    // a duration, which the column's dtype could not describe.
    return py::list(np.attr("array")(distinct, "dtype"_a = qn::getattr(unit, k_dtype())));
}

py::object rebuild_children(py::handle d) {
    return qn::getattr(py::handle(g_value_meta), k_children_from_dict())(d);
}
} // namespace

PYBIND11_MODULE(brisvel, m) {
    // Set before the classes are built. Affine's methods need Scale, which is defined after
    // Affine, so they look it up in the module when they run.
    g_module = m.inc_ref().ptr();
    py::module_ typing = py::module_::import("typing");
    py::object numpy = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    m.attr("np") = numpy;
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    py::object Meta = py::module_::import("quillane.metadata.base.meta").attr("Meta");
    m.attr("Meta") = Meta;
    m.attr("MetaNotExtractedError") = qn::imports().kit.MetaNotExtractedError();
    m.attr("cmp_to_key") = qn::imports().std.cmp_to_key();

    // Type names of the chain.
    py::object Union = typing.attr("Union");
    py::object Any = typing.attr("Any");
    py::object Generic = typing.attr("Generic");
    py::object TypeVar = typing.attr("TypeVar");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    // Each union contains the previous one and typing flattens the nesting, so OTypes ends up
    // listing str, bool_, datetime64, timedelta64, int64 and float64 side by side.
    py::object RTypes = Union[py::make_tuple(numpy.attr("int64"), numpy.attr("float64"))];
    py::object STypes = Union[py::make_tuple(numpy.attr("timedelta64"), RTypes)];
    py::object ATypes = Union[py::make_tuple(numpy.attr("datetime64"), STypes)];
    py::object OTypes = Union[py::make_tuple(str_type, numpy.attr("bool_"), ATypes)];
    m.attr("RTypes") = RTypes;
    m.attr("STypes") = STypes;
    m.attr("ATypes") = ATypes;
    m.attr("OTypes") = OTypes;
    m.attr("NTypes") = OTypes;
    m.attr("DTypes") = OTypes;
    py::object RType = TypeVar("RType", "bound"_a = RTypes);
    py::object SType = TypeVar("SType", "bound"_a = STypes);
    py::object AType = TypeVar("AType", "bound"_a = ATypes);
    py::object OType = TypeVar("OType", "bound"_a = OTypes);
    py::object NType = TypeVar("NType", "bound"_a = OTypes);
    py::object DType = TypeVar("DType", "bound"_a = OTypes, "covariant"_a = true);
    // The bound is given as text because the class ValueMeta does not exist yet at this point.
    py::object ValueMetaType = TypeVar("ValueMetaType", "bound"_a = "ValueMeta[DTypes, Any]", "covariant"_a = true);
    m.attr("RType") = RType;
    m.attr("SType") = SType;
    m.attr("AType") = AType;
    m.attr("OType") = OType;
    m.attr("NType") = NType;
    m.attr("DType") = DType;
    m.attr("ValueMetaType") = ValueMetaType;
    // These bounds are class names in text for the same reason: the five classes are built further
    // down.
    for (const char *cls : {"Nominal", "Ordinal", "Affine", "Scale", "Ring"}) {
        std::string var = std::string(cls) + "Type";
        m.attr(var.c_str()) = TypeVar(var, "bound"_a = cls, "covariant"_a = true);
    }
    m.attr("Any") = Any;

    // The declared return type makes pybind11 carry out the subscript here. A deduced one would
    // return an accessor that performs the lookup later.
    auto subscript = [](py::handle cls, py::object args) -> py::object { return cls[args]; };

    // ValueMeta ---------------------------------------------------------------------------
    py::dict value_meta_annotations;
    value_meta_annotations["dtype"] = str_type;
    value_meta_annotations["pd_dtype"] = str_type;
    // The root of the chain. It owns the missing fraction and the rule for weighting old rows
    // against new ones; the row count, the children and the rest of extract and update_meta are
    // left to Meta.
    py::object ValueMeta =
        qn::ClassBuilder(m, "ValueMeta",
                         py::make_tuple(subscript(Meta, ValueMetaType),
                                        subscript(Generic, py::make_tuple(DType, ValueMetaType))))
            .doc(
                "Describes one column of a data frame: the type of its values and the fraction "
                "of\n"
                "rows in which it is missing.\n\n"
                "Parameters\n----------\n"
                "name : str\n    The column's name.\n"
                "children : sequence of ValueMeta, optional\n"
                "nan_freq : float, optional\n    Fraction of missing values, learned by extract.\n"
                "num_rows : int, optional\n")
            .attr("__annotations__", value_meta_annotations)
            .attr("dtype", py::str("object"))
            .attr("pd_dtype", py::str("object"))
            .def("__init__",
                 {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
                  "nan_freq: Optional[float]"_p = py::none(),
                  "num_rows: Optional[int]"_p = py::none()},
                 [](qn::Defining cls, py::handle self, py::object name, py::object children,
                    py::object nan_freq, py::object num_rows) {
                     qn::check_column_meta_arguments(name, nan_freq, num_rows);
                     qn::getattr(qn::super(cls, self), k_dunder_init())(
                         "name"_a = name, "children"_a = children, "num_rows"_a = num_rows);
                     // None marks a fraction that is not learnt yet: extract then computes it, and
                     // the nan_freq property raises until it has.
                     qn::setattr(self, k_nan_freq_attr(), nan_freq);
                 })
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) { return text_form("<Generic", self); })
            .def("to_dict", {"self", "-> Dict[str, object]"},
                 [](qn::Defining cls, py::handle self) {
                     // The attribute is read instead of the property, so a meta that has learnt
                     // nothing can still be written out, with None as its fraction.
                     py::dict d = qn::getattr(qn::super(cls, self), k_to_dict())();
                     d["nan_freq"] = qn::getattr(self, k_nan_freq_attr());
                     return d;
                 })
            .def_classmethod("from_dict", {"cls", "d: dict"},
                             [](py::handle cls, qn::Exact<py::dict> d) {
                                 // The name is required and raises KeyError when absent. The
                                 // instance is built through cls with keywords, so a subclass that
                                 // inherits this method has to accept the same ones.
                                 py::object name = d["name"];
                                 return cls("name"_a = name, "children"_a = rebuild_children(d),
                                            "num_rows"_a = qn::get_or_none(d, "num_rows"),
                                            "nan_freq"_a = qn::get_or_none(d, "nan_freq"));
                             })
            .def("extract", {"self", "df: pd.DataFrame"},
                 [](qn::Defining cls, py::handle self, py::object df) {
                     // A fraction given to the constructor or learnt earlier is kept, so calling
                     // extract again does not measure the new frame. update_meta is the way to add
                     // rows.
                     if (qn::getattr(self, k_nan_freq_attr()).is_none()) {
                         const py::ssize_t n = qn::length(df);
                         // A frame without rows has nothing missing and must not reach the
                         // division. With 8 rows of which 2 are missing the fraction is 2 / 8 =
                         // 0.25.
                         py::object freq = n >= 1 ? true_divide(missing_count(self, df), py::int_(n))
                                                  : py::object(py::float_(0.0));
                         qn::setattr(self, k_nan_freq(), freq);
                     }
                     return qn::getattr(qn::super(cls, self), k_extract())(df);
                 })
            .def("update_meta", {"self", "df: pd.DataFrame"},
                 [](qn::Defining cls, py::handle self, py::object df) -> py::object {
                     try {
                         // Both old values are read before the base class updates, since the total
                         // is taken from num_rows afterwards. If no fraction has been learnt, the
                         // property raises MetaNotExtractedError and the handler below turns the
                         // update into a first extract.
                         py::object prev_rows = qn::getattr(self, k_num_rows());
                         py::object prev_freq = qn::getattr(self, k_nan_freq());
                         py::int_ zero(0);
                         // Only a fraction above zero needs the old row count. A fraction of zero
                         // carries no missing rows over, so it works even when that count is None.
                         const bool weighted = qn::compare(prev_freq, zero, Py_GT);
                         // A preset fraction without a row count has no weight to carry over.
                         if (weighted && prev_rows.is_none()) {
                             // Called on self, so the extract of the most derived class runs. The
                             // preset fraction survives it, because extract replaces only None.
                             return qn::getattr(self, k_extract())(df);
                         }
                         qn::getattr(qn::super(cls, self), k_update_meta())(df);
                         py::object missing = missing_count(self, df);
                         py::object total = qn::getattr(self, k_num_rows());
                         py::object freq;
                         // The total can be zero when old and new data are both empty, and
                         // dividing by it would raise.
                         if (qn::compare(total, zero, Py_EQ)) {
                             freq = py::float_(0.0);
                         } else if (weighted) {
                             // The old fraction times the old row count restores the number of
                             // missing rows. With 0.1 of 10 rows before, 3 missing in the batch
                             // and a new total of 20, this gives (3 + 1) / 20 = 0.2.
                             py::object carried = qn::binary(PyNumber_Multiply, prev_freq, prev_rows);
                             freq = true_divide(qn::binary(PyNumber_Add, missing, carried), total);
                         } else {
                             freq = true_divide(missing, total);
                         }
                         qn::setattr(self, k_nan_freq(), freq);
                     } catch (py::error_already_set &e) {
                         // Only the error for a meta that has not been extracted leads to the
                         // fallback; any other goes on to the caller. extract is looked up on
                         // self, so categories and unit metas of derived classes are learnt as
                         // well.
                         if (!e.matches(qn::imports().kit.MetaNotExtractedError())) {
                             throw;
                         }
                         return qn::getattr(self, k_extract())(df);
                     }
                     return qn::self_ref(self);
                 })
            .def_property(
                "nan_freq",
                [](py::handle self) {
                    py::object freq = qn::getattr(self, k_nan_freq_attr());
                    if (freq.is_none()) {
                        std::string name = qn::text(qn::getattr(self, k_name()));
                        qn::raise(qn::imports().kit.MetaNotExtractedError(),
                                  "Meta for " + name +
                                      " has not been extracted. Please call meta.extract().");
                    }
                    return freq;
                },
                [](py::handle self, py::object value) {
                    // np.float64 is unwrapped to a plain Python float and other values are stored
                    // unchanged. The instance test answers -1 when it fails with a Python error,
                    // which must be thrown and not be taken for true.
                    const int is_f64 = PyObject_IsInstance(
                        value.ptr(), qn::imports().numpy.module().attr("float64").ptr());
                    if (is_f64 < 0) {
                        throw py::error_already_set();
                    }
                    qn::setattr(self, k_nan_freq_attr(), is_f64 ? qn::getattr(value, k_item())() : value);
                },
                "Fraction of rows in which the column is missing.")
            .finish();
    // rebuild_children reads this pointer, so it has to be set before a from_dict runs.
    g_value_meta = ValueMeta.inc_ref().ptr();

    // Nominal -----------------------------------------------------------------------------
    py::object Nominal =
        qn::ClassBuilder(m, "Nominal", py::make_tuple(subscript(ValueMeta, py::make_tuple(NType, ValueMetaType))))
            .doc("Nominal (categorical) data: values that can only be named, such as blood groups.\n\n"
                 "Keeps the distinct non-missing values of the column as its categories.")
            .def("__init__",
                 {"self", "name: str",
                  "children: Optional[Sequence[ValueMetaType]]"_p = py::none(),
                  "categories: Optional[Sequence[NType]]"_p = py::none(),
                  "nan_freq: Optional[float]"_p = py::none(),
                  "num_rows: Optional[int]"_p = py::none()},
                 [](qn::Defining cls, py::handle self, py::object name, py::object children,
                    py::object categories, py::object nan_freq, py::object num_rows) {
                     qn::check_column_meta_arguments(name, nan_freq, num_rows);
                     qn::getattr(qn::super(cls, self), k_dunder_init())(
                         "name"_a = name, "children"_a = children, "num_rows"_a = num_rows,
                         "nan_freq"_a = nan_freq);
                     // Categories are stored as given, without sorting. None means they are still
                     // to be learnt.
                     qn::setattr(self, k_categories_attr(), categories);
                 })
            .def_property(
                "categories",
                [](py::handle self) {
                    py::object categories = qn::getattr(self, k_categories_attr());
                    if (categories.is_none()) {
                        std::string name = qn::text(qn::getattr(self, k_name()));
                        qn::raise(qn::imports().kit.MetaNotExtractedError(),
                                  "Meta '" + name + "' hasn't been extracted yet.");
                    }
                    return qn::new_list(categories);
                },
                [](py::handle self, py::object value) { qn::setattr(self, k_categories_attr(), value); },
                "The distinct non-missing values of the column.")
            .def("extract", {"self", "df: pd.DataFrame", "-> NominalType"},
                 [](qn::Defining cls, py::handle self, py::object df) {
                     // Categories passed to the constructor are kept, even if the column holds
                     // further values. Learnt ones are stored first and sorted second, because the
                     // sorting helper reads and writes them through the property.
                     if (qn::getattr(self, k_categories_attr()).is_none()) {
                         qn::setattr(self, k_categories(), distinct_values(self, df));
                         sort_categories_if_comparable(self);
                     }
                     qn::getattr(qn::super(cls, self), k_extract())(df);
                     return qn::self_ref(self);
                 })
            .def("update_meta", {"self", "df: pd.DataFrame", "-> NominalType"},
                 [](qn::Defining cls, py::handle self, py::object df) {
                     // The base class goes first: on a meta that has learnt nothing it falls back
                     // to extract on self, which fills in the categories that are read below.
                     qn::getattr(qn::super(cls, self), k_update_meta())(df);
                     py::list batch = distinct_values(self, df);
                     py::set current(qn::getattr(self, k_categories()));
                     py::set batch_set(batch);
                     // If the batch brings nothing new, the categories and their order stay
                     // untouched. Otherwise {"b", "c"} joined with {"a", "b"} gives "a", "b" and
                     // "c". A set has no order, hence the sort afterwards.
                     if (!qn::compare(batch_set, current, Py_LE)) {
                         py::object merged = qn::binary(PyNumber_Or, batch_set, current);
                         qn::setattr(self, k_categories(), py::list(merged));
                         sort_categories_if_comparable(self);
                     }
                     return qn::self_ref(self);
                 })
            .def("create_index", {"self", "df: pd.DataFrame", "-> pd.CategoricalIndex"},
                 [](py::handle self, py::object df) {
                     // The property raises if the meta has not been extracted. pandas turns column
                     // values outside these categories into missing entries of the index.
                     py::object categories = qn::getattr(self, k_categories());
                     return qn::imports().pandas.module().attr("CategoricalIndex")(
                         qn::column_of(self, df), "categories"_a = categories);
                 })
            .def("to_dict", {"self", "-> Dict[str, object]"},
                 [](qn::Defining cls, py::handle self) {
                     py::dict d = qn::getattr(qn::super(cls, self), k_to_dict())();
                     py::object categories = qn::getattr(self, k_categories_attr());
                     // None is kept apart from an empty list: None says the categories were not
                     // learnt, an empty list that the column had no values.
                     d["categories"] = categories.is_none() ? py::object(py::none()) : py::object(qn::new_list(categories));
                     return d;
                 })
            .def_classmethod("from_dict", {"cls", "d: Dict[str, object]", "-> NominalType"},
                             [](py::handle cls, qn::Exact<py::dict> d) {
                                 py::object name = d["name"];
                                 return cls("name"_a = name, "children"_a = rebuild_children(d),
                                            "num_rows"_a = qn::get_or_none(d, "num_rows"),
                                            "nan_freq"_a = qn::get_or_none(d, "nan_freq"),
                                            "categories"_a = qn::get_or_none(d, "categories"));
                             })
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) { return text_form("<Nominal", self); })
            .finish();

    // Ordinal -----------------------------------------------------------------------------
    auto resort = [](py::handle self) {
        // Calls sort on self, so a subclass decides the order by overriding either sort or
        // less_than, and stores the result through the property.
        py::object sorted = qn::getattr(self, k_sort())(qn::getattr(self, k_categories()));
        qn::setattr(self, k_categories(), sorted);
    };
    auto first_or_last = [](py::handle self, bool first) -> py::object {
        // Relies on the categories being in ascending order, so the ends of the list are the
        // extremes and no search is needed.
        py::list categories = qn::getattr(self, k_categories());
        if (categories.empty()) {
            return py::none();
        }
        return categories[first ? 0 : categories.size() - 1];
    };
    // Adds an order to Nominal. less_than is its single source: _predicate turns it into a
    // three-way comparison, sort uses that, and resort applies sort whenever categories may have
    // changed. min and max are read from the sorted list.
    py::object Ordinal =
        qn::ClassBuilder(m, "Ordinal",
                         py::make_tuple(subscript(Nominal, py::make_tuple(OType, ValueMeta))))
            .doc("Ordinal data: categories with an order but no measurable distance, such as a\n"
                 "spiciness scale from mild to hot.\n\n"
                 "The categories are kept in ascending order of less_than.")
            .def("__init__",
                 {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
                  "categories: Optional[Sequence[OType]]"_p = py::none(),
                  "nan_freq: Optional[float]"_p = py::none(),
                  "min: Optional[OType]"_p = py::none(), "max: Optional[OType]"_p = py::none(),
                  "num_rows: Optional[int]"_p = py::none()},
                 [](qn::Defining cls, py::handle self, py::object name, py::object children,
                    py::object categories, py::object nan_freq, py::handle, py::handle,
                    py::object num_rows) {
                     qn::forward_column_meta_init(cls, self, name, children, categories, nan_freq, num_rows);
                 })
            .def("extract", {"self", "df: pd.DataFrame", "-> OrdinalType"},
                 [resort](qn::Defining cls, py::handle self, py::object df) {
                     // The base class has to run first, as it supplies the categories. It orders
                     // learnt ones by the values' own `<`, so this second sort is what applies
                     // less_than; it also orders categories given to the constructor.
                     qn::getattr(qn::super(cls, self), k_extract())(df);
                     resort(self);
                     return qn::self_ref(self);
                 })
            .def("update_meta", {"self", "df: pd.DataFrame", "-> OrdinalType"},
                 [resort](qn::Defining cls, py::handle self, py::object df) {
                     // Merging in the base class rebuilds the list from a set, so the order by
                     // less_than must be restored here.
                     qn::getattr(qn::super(cls, self), k_update_meta())(df);
                     resort(self);
                     return qn::self_ref(self);
                 })
            .def_property(
                "min", [first_or_last](py::handle self) { return first_or_last(self, true); },
                nullptr, "The least category, or None when there is none.")
            .def_property(
                "max", [first_or_last](py::handle self) { return first_or_last(self, false); },
                nullptr, "The greatest category, or None when there is none.")
            .def(
                "less_than", {"self", "x: OType", "y: OType", "-> bool"},
                [](py::handle, py::handle x, py::handle y) {
                    // The result of `<` is returned as it is, possibly a NumPy bool. _predicate
                    // takes its truth value.
                    return qn::binary(
                        [](PyObject *a, PyObject *b) { return PyObject_RichCompare(a, b, Py_LT); },
                        x, y);
                },
                qn::doc("The order of the categories: x < y."))
            .def("_predicate", {"self", "x: Any", "y: Any", "-> int"},
                 [](py::handle self, py::handle x, py::handle y) {
                     // The sign is the reverse of the usual comparison function: 1 when x is less
                     // than y, -1 when it is greater. This matches the reverse=True in sort, and
                     // changing one of them alone would make the order descending.
                     if (qn::truthy(qn::getattr(self, k_less_than())(x, y))) {
                         return 1;
                     }
                     return qn::compare(x, y, Py_EQ) ? 0 : -1;
                 })
            .def(
                "sort", {"self", "sr: Sequence[OType]", "-> Sequence[OType]"},
                [](py::handle self, py::object sr) -> py::object {
                    // An empty sequence is handed back as the same object; other input comes back
                    // as a new list.
                    if (qn::length(sr) == 0) {
                        return sr;
                    }
                    py::object key =
                        qn::imports().std.cmp_to_key()(qn::getattr(self, k_predicate()));
                    // For ["b", "a"] the comparison ranks "a" above "b", and reverse=True puts the
                    // higher rank first, giving ["a", "b"]. Python's sort stays stable under
                    // reverse, so values that compare equal keep their order.
                    return qn::imports().std.sorted()(sr, "key"_a = key, "reverse"_a = true);
                },
                qn::doc("The values in ascending order of less_than."))
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) { return text_form("<Ordinal", self); })
            .finish();

    // Affine ------------------------------------------------------------------------------
    py::object Affine =
        qn::ClassBuilder(m, "Affine",
                         py::make_tuple(subscript(Ordinal, AType), subscript(Generic, AType)))
            .doc("Data in an affine space, such as dates: only the subtraction of two points is\n"
                 "permitted, and the relative differences can be added to points.\n\n"
                 "The unit meta describes the distinct gaps between neighbouring values.")
            .def("__init__",
                 {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
                  "categories: Optional[Sequence[AType]]"_p = py::none(),
                  "nan_freq: Optional[float]"_p = py::none(),
                  "num_rows: Optional[int]"_p = py::none(),
                  "unit_meta: Optional[Scale]"_p = py::none()},
                 [](qn::Defining cls, py::handle self, py::object name, py::object children,
                    py::object categories, py::object nan_freq, py::object num_rows,
                    py::object unit_meta) {
                     qn::forward_column_meta_init(cls, self, name, children, categories, nan_freq, num_rows);
                     // None means the gaps are not learnt yet, which is what extract and
                     // update_meta test for.
                     qn::setattr(self, k_unit_meta_attr(), unit_meta);
                 })
            .def("extract", {"self", "df: pd.DataFrame"},
                 [](qn::Defining cls, py::handle self, py::object df) {
                     // An existing unit meta is kept and its gaps are not measured again. A new
                     // one is stored first and then gets the gaps as its categories; it does not
                     // go through an extract of its own.
                     if (qn::getattr(self, k_unit_meta_attr()).is_none()) {
                         py::object unit = qn::getattr(self, k_create_unit_meta())();
                         qn::setattr(self, k_unit_meta_attr(), unit);
                         qn::setattr(unit, k_categories(), gaps_of(self, unit, df));
                     }
                     qn::getattr(qn::super(cls, self), k_extract())(df);
                     return qn::self_ref(self);
                 })
            .def("update_meta", {"self", "df: pd.DataFrame"},
                 [](qn::Defining cls, py::handle self, py::object df) {
                     // The unit is settled before the base class is called. If the base class
                     // falls back to extract on self, that extract finds a unit meta in place and
                     // does not measure the gaps a second time.
                     py::object unit = qn::getattr(self, k_unit_meta_attr());
                     if (unit.is_none()) {
                         unit = qn::getattr(self, k_create_unit_meta())();
                         qn::setattr(self, k_unit_meta_attr(), unit);
                     }
                     py::list batch = gaps_of(self, unit, df);
                     py::list current;
                     try {
                         // A unit meta created just above has no categories, so its property
                         // raises. That error is expected here and leaves the list of known gaps
                         // empty.
                         current = qn::getattr(unit, k_categories());
                     } catch (py::error_already_set &e) {
                         if (!e.matches(qn::imports().kit.MetaNotExtractedError())) {
                             throw;
                         }
                     }
                     bool all_known = true;
                     // One unknown gap is enough to require a merge, so the search stops there.
                     // Containment answers -1 on a failed comparison, which has to be told apart
                     // from 0 for not found.
                     for (py::handle gap : batch) {
                         const int known = PySequence_Contains(current.ptr(), gap.ptr());
                         if (known < 0) {
                             throw py::error_already_set();
                         }
                         if (known == 0) {
                             all_known = false;
                             break;
                         }
                     }
                     if (!all_known) {
                         // With known gaps [1, 3] and a batch of [1, 2] the union is sorted to [1,
                         // 2, 3]. The sort is needed because a set has no order and Scale's
                         // precision takes the first category above zero.
                         py::object merged = qn::binary(PyNumber_Or, py::set(current), py::set(batch));
                         qn::setattr(unit, k_categories(), qn::imports().std.sorted()(merged));
                     }
                     qn::getattr(qn::super(cls, self), k_update_meta())(df);
                     return qn::self_ref(self);
                 })
            .def(
                "_as_dtype", {"self", "sr: pd.Series", "-> pd.Series"},
                [](py::handle self, py::object sr) -> py::object {
                    py::object dtype = qn::getattr(self, k_dtype());
                    // pandas gets the first try. Only TypeError and ValueError, its answers to a
                    // dtype it cannot take, lead to the NumPy route; other errors pass through.
                    try {
                        return qn::getattr(sr, k_astype())(dtype);
                    } catch (py::error_already_set &e) {
                        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) {
                            throw;
                        }
                    }
                    // The NumPy array has lost its labels, so the index and the name of the series
                    // are put back on the result.
                    py::object values =
                        qn::getattr(qn::getattr(sr, k_to_numpy())(), k_astype())(dtype);
                    return qn::imports().pandas.module().attr("Series")(
                        values, "index"_a = qn::getattr(sr, k_index()),
                        "name"_a = qn::getattr(sr, k_name()));
                },
                qn::doc("Cast to this meta's dtype, via numpy for units pandas can't hold, e.g. "
                        "timedelta64[D]."))
            .def("_create_unit_meta", {"self"},
                 [](py::handle self) {
                     std::string name = qn::text(qn::getattr(self, k_name()));
                     py::object scale = py::handle(g_module).attr("Scale");
                     // For a column "t" the unit is a Scale named "t'", and its own unit is a
                     // Scale named "t''". The innermost one is created without a unit meta, so the
                     // nesting ends there.
                     return scale(qn::decode_text(name + "'"), "unit_meta"_a = scale(qn::decode_text(name + "''")));
                 })
            .def_property(
                "unit_meta",
                [](py::handle self) {
                    py::object unit = qn::getattr(self, k_unit_meta_attr());
                    // The attribute is None until extract or update_meta has run, or a unit was
                    // given to the constructor.
                    if (unit.is_none()) {
                        raise_bare(qn::imports().kit.MetaNotExtractedError());
                    }
                    return unit;
                },
                nullptr, "The meta of the gaps between neighbouring values.")
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) { return text_form("<Affine", self); })
            .def("sort", {"self", "sr: Sequence[AType]", "-> Sequence[AType]"},
                 [](py::handle, py::object sr) -> py::object {
                     // Overrides the sort of Ordinal, so resort uses NumPy's own order here and
                     // less_than is not consulted. The result is a list of NumPy scalars.
                     if (qn::length(sr) == 0) {
                         return sr;
                     }
                     return py::list(qn::imports().numpy.module().attr("sort")(sr));
                 })
            .def("create_index", {"self", "df: pd.DataFrame", "-> pd.Index"},
                 [](py::handle self, py::object df) {
                     // Replaces the categorical index of Nominal with a plain one, so values that
                     // are not among the learnt categories stay in the index.
                     return qn::imports().pandas.module().attr("Index")(qn::column_of(self, df));
                 })
            .def("to_dict", {"self", "-> Dict[str, object]"},
                 [](qn::Defining cls, py::handle self) {
                     py::dict d = qn::getattr(qn::super(cls, self), k_to_dict())();
                     py::object unit = qn::getattr(self, k_unit_meta_attr());
                     // The unit meta writes itself through its own to_dict, so nested units become
                     // nested dicts until one has no unit meta.
                     d["unit_meta"] = unit.is_none() ? py::object(py::none()) : qn::getattr(unit, k_to_dict())();
                     return d;
                 })
            .def_classmethod(
                "from_dict", {"cls", "d: dict"},
                [](py::handle cls, qn::Exact<py::dict> d) {
                    py::object name = d["name"];
                    py::object unit = qn::get_or_none(d, "unit_meta");
                    if (!unit.is_none()) {
                        // The class is chosen by the name stored with the unit, which restores a
                        // Ring unit as a Ring even though the lookup starts at Scale. A unit dict
                        // without that entry raises KeyError.
                        py::object class_name = unit[py::str("class_name")];
                        py::object scale = py::handle(g_module).attr("Scale");
                        unit = qn::getattr(scale, k_from_name_and_dict())(class_name, unit);
                    }
                    return cls("name"_a = name, "children"_a = rebuild_children(d),
                               "num_rows"_a = qn::get_or_none(d, "num_rows"), "nan_freq"_a = qn::get_or_none(d, "nan_freq"),
                               "categories"_a = qn::get_or_none(d, "categories"), "unit_meta"_a = unit);
                })
            .finish();

    // Scale and Ring ----------------------------------------------------------------------
    auto forward_init = [](qn::Defining cls, py::handle self, py::object name, py::object children,
                           py::object categories, py::object nan_freq, py::object num_rows, py::object unit_meta) {
        // Shared by Scale and Ring. The defining class comes in as an argument, so super starts at
        // the right place for each of them; taking the type of self instead would make a Ring call
        // itself without end.
        qn::forward_column_meta_init(cls, self, name, children, categories, nan_freq, num_rows, unit_meta);
    };
    // Adds no step of its own: the work is done in Affine, reached through super, and the same
    // instance is returned for chaining.
    auto forward_extract = [](qn::Defining cls, py::handle self, py::object df) {
        qn::getattr(qn::super(cls, self), k_extract())(df);
        return qn::self_ref(self);
    };
    auto forward_update = [](qn::Defining cls, py::handle self, py::object df) {
        qn::getattr(qn::super(cls, self), k_update_meta())(df);
        return qn::self_ref(self);
    };
    py::dict scale_annotations;
    scale_annotations["_precision"] = typing.attr("Optional")[SType];
    // Narrows Affine to values that have a zero and can be multiplied. It differs in two ways:
    // units are made from the instance's own class, and precision reads the step of the scale from
    // the categories. For the gaps of a column, that is the smallest positive gap.
    py::object Scale =
        qn::ClassBuilder(m, "Scale", py::make_tuple(subscript(Affine, SType), subscript(Generic, SType)))
            .doc("Data in a vector space: points reachable by linear combinations of other points,\n"
                 "which can be multiplied by scalars. Most continuous types.\n\n"
                 "The unit meta is of the meta's own class; precision is the step of the scale.")
            .attr("__annotations__", scale_annotations)
            .def("__init__",
                 {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
                  "categories: Optional[Sequence[SType]]"_p = py::none(),
                  "nan_freq: Optional[float]"_p = py::none(),
                  "num_rows: Optional[int]"_p = py::none(),
                  "unit_meta: Optional['Scale']"_p = py::none()},
                 forward_init)
            .def("extract", {"self", "df: pd.DataFrame", "-> ScaleType"}, forward_extract)
            .def("update_meta", {"self", "df: pd.DataFrame", "-> ScaleType"}, forward_update)
            .def("_create_unit_meta", {"self", "-> ScaleType"},
                 [](py::handle self) {
                     std::string name = qn::text(qn::getattr(self, k_name()));
                     // Uses the type of the instance where Affine uses Scale, so the unit of a
                     // Ring is again a Ring, and a subclass with its own dtype passes that dtype
                     // on to its units. The constructor must therefore accept a name alone.
                     py::handle own(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())));
                     py::object inner = own(qn::decode_text(name + "''"));
                     return own(qn::decode_text(name + "'"), "unit_meta"_a = inner);
                 })
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) { return text_form("<Scale", self); })
            .def_property(
                "precision",
                [](py::handle self) -> py::object {
                    // Categories take precedence over a precision set by hand, which counts only
                    // while they are None. The attribute is read because the property would raise
                    // in that case.
                    py::object categories = qn::getattr(self, k_categories_attr());
                    if (categories.is_none()) {
                        py::object precision = qn::getattr(self, k_precision_attr());
                        if (precision.is_none()) {
                            raise_bare(PyExc_ValueError);
                        }
                        return precision;
                    }
                    py::object dtype = qn::getattr(self, k_dtype());
                    py::object first;
                    // Every category is compared, so a category that cannot be compared fails
                    // even after a positive one.
                    for (py::handle c : categories) {
                        // The zero is built in the meta's own dtype, so durations are compared
                        // with a zero duration and not with a bare integer.
                        py::object zero =
                            qn::imports().numpy.module().attr("array")(0, "dtype"_a = dtype);
                        // The comparison stands before the test of first, since the other order
                        // would skip it once a match is found. For categories [0, 2, 5] the result
                        // is 2; as they are ascending, the first match is also the smallest.
                        if (qn::compare(c, zero, Py_GT) && !first) {
                            first = py::reinterpret_borrow<py::object>(c);
                        }
                    }
                    // Reached with an empty list or when no category is above zero, for example
                    // when the only gap is 0 because all values of the column are equal.
                    if (!first) {
                        raise_bare(PyExc_ValueError);
                    }
                    return first;
                },
                [](py::handle self, py::object x) { qn::setattr(self, k_precision_attr(), x); },
                "The step of the scale: the first category above zero.")
            .finish();

    // The last link of the chain. It narrows the value types to int64 and float64 and changes only
    // the text form; units, precision and serialisation come from Scale and its bases, and the
    // inherited unit factory makes Rings because it goes by the instance's type.
    qn::ClassBuilder(m, "Ring", py::make_tuple(subscript(Scale, RType), subscript(Generic, RType)))
        .def("__init__",
             {"self", "name: str", "children: Optional[Sequence[ValueMeta]]"_p = py::none(),
              "categories: Optional[Sequence[RType]]"_p = py::none(),
              "nan_freq: Optional[float]"_p = py::none(), "num_rows: Optional[int]"_p = py::none(),
              "unit_meta: Optional['Ring']"_p = py::none()},
             forward_init)
        .def("extract", {"self", "df: pd.DataFrame", "-> RingType"}, forward_extract)
        .def("update_meta", {"self", "df: pd.DataFrame", "-> RingType"}, forward_update)
        .def("__repr__", {"self", "-> str"},
             [](py::handle self) { return text_form("<Ring", self); })
        .finish();
}

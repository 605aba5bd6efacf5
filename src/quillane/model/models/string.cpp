// quillane.model.models.string: FormattedStringModel, strings drawn to match a column's
// pattern, and SequentialFormattedString, zero-padded sequential identifiers.
#include <quillane/quillane.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace {
// Registers a Python extension module with two column models, each of which samples text into a
// one-column pandas frame. The first asks the rstr library for a string per row that matches the
// pattern of the column's meta. The second writes the row numbers, padded and with their affixes,
// into one byte buffer while the GIL is released, then cuts that buffer into Python strings by
// recorded end offsets. Both treat a negative row count as zero when they build their list, wrap
// it in a Series named after the model, and blank out missing values as the last step before the
// frame is made.
QN_NAME(k_available, "available")
QN_NAME(k_length, "length")
QN_NAME(k_prefix, "prefix")
QN_NAME(k_suffix, "suffix")
QN_NAME(k_random, "random")
QN_NAME(k_binomial, "binomial")
QN_NAME(k_xeger, "xeger")

py::object meta_of(py::handle self) { return qn::getattr(self, k_meta_attr()); }
// The handle is borrowed and holds no reference, which is enough because the built-in str type
// lives as long as the interpreter.
py::handle str_type_handle() { return reinterpret_cast<PyObject *>(&PyUnicode_Type); }

// Converts a Python int to a C size; one too large for Py_ssize_t ends in a thrown OverflowError.
// Negative values pass through unchanged, so callers that need a count clamp the result
// themselves.
py::ssize_t as_ssize(py::handle n) {
    const Py_ssize_t v = PyLong_AsSsize_t(n.ptr());
    // -1 is both a legitimate value and the error signal of the C API, so only a pending exception
    // tells them apart.
    if (v == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return v;
}

// Takes over a new reference from a C API call, or throws the pending Python exception when the
// call returned null. Do not pass a borrowed reference: it would be released once too often.
py::object checked(PyObject *r) {
    if (r == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

// Missing values at the model's rate, one Bernoulli draw per row; the generator is left
// untouched when no value can be missing.
void add_missing(py::handle self, py::object &samples, py::handle produce_nans, py::handle n) {
    if (!qn::truthy(produce_nans)) {
        return;
    }
    py::object nan_freq = qn::getattr(self, k_nan_freq());
    // A rate of None counts as no missing values, and the comparison with 0 below would raise a
    // TypeError on it.
    if (nan_freq.is_none()) {
        return;
    }
    // The result has three states: 1 for true, 0 for false, -1 for an exception raised by the
    // comparison. A NaN rate compares as false and so leaves the samples as they are.
    const int positive = PyObject_RichCompareBool(nan_freq.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) {
        throw py::error_already_set();
    }
    if (positive == 0) {
        return;
    }
    // With one trial per draw each result is 0 or 1. The module-level function uses NumPy's global
    // generator, so np.random.seed governs which rows go missing.
    py::object draws = qn::getattr(qn::getattr(qn::imports().numpy.module(), k_random()),
                                   k_binomial())(1, "p"_a = nan_freq, "size"_a = n);
    // Draws of 0, 1, 0 give the mask False, True, False, so just the second row becomes NaN. The
    // result replaces the caller's `samples`, which is passed by reference.
    py::object mask = checked(PyObject_RichCompare(draws.ptr(), py::int_(1).ptr(), Py_EQ));
    // mask() rather than samples[mask] = nan: an item assignment made from C looks like a
    // chained assignment to pandas under copy-on-write.
    samples = qn::getattr(samples, k_mask())(mask, qn::imports().numpy.module().attr("nan"));
}

// UTF-8 bytes of a str, lone surrogates kept, so that decoding gives the same text back.
std::string utf8_of(py::handle s) {
    py::object b = checked(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    // The explicit size keeps NUL characters inside the text; the bytes are copied, so `b` may be
    // released on return.
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// The identifiers are packed into one buffer first: refuse a width whose text cannot fit in
// the memory there is, before any of it is written.
void require_memory(py::handle self, py::ssize_t rows, py::ssize_t width, size_t affixes) {
    // Estimates the packed bytes and end offsets of a row. The floor of 20 leaves room for any
    // 64-bit row number even when the width is small or negative. With width 5, affixes of 3 bytes
    // and an 8-byte size_t, a row counts 20 + 3 + 8 = 31 bytes. The sum is done in double, since a
    // huge width times the rows could overflow an integer.
    const double per_row = static_cast<double>(std::max<py::ssize_t>(width, 20)) +
                           static_cast<double>(affixes) + static_cast<double>(sizeof(size_t));
    const double needed = per_row * static_cast<double>(rows);
    py::object available =
        qn::getattr(qn::imports().lib.virtual_memory()(), k_available());
    // Zero rows need 0 bytes and so pass whatever the width.
    if (needed > py::cast<double>(py::float_(available))) {
        // The estimate is turned into a Python int for the message, so that it prints as whole
        // digits.
        qn::raise(PyExc_MemoryError,
                  qn::type_name(self) + " of column " +
                      qn::text(py::repr(qn::getattr(self, k_name()))) + " cannot make " +
                      std::to_string(rows) + " identifiers of at least " + std::to_string(width) +
                      " digits: they need about " +
                      qn::text(qn::steal(PyLong_FromDouble(needed))) +
                      " bytes, more than the " + qn::text(available) +
                      " bytes of memory available.");
    }
}

// prefix + i zero-padded to `width` + suffix for i in [0, n), packed into one buffer.
void format_identifiers(py::ssize_t n, py::ssize_t width, const std::string &prefix,
                        const std::string &suffix, std::string &text, std::vector<size_t> &ends) {
    // ends[i] is the offset just past identifier i, and identifier i begins where the one before
    // it ended. The text holds no separators, so these offsets are the sole record of the
    // boundaries.
    ends.resize(static_cast<size_t>(n));
    // The longest 64-bit integer takes 20 characters with its sign, so the conversion below cannot
    // run out of room and its error code needs no check.
    char digits[24];
    for (py::ssize_t i = 0; i < n; ++i) {
        const auto res =
            std::to_chars(digits, digits + sizeof digits, static_cast<std::int64_t>(i));
        const py::ssize_t len = res.ptr - digits;
        // With prefix "A-", width 4 and suffix "x", number 12 is appended as "A-", "00", "12",
        // "x", giving "A-0012x". The width counts digits only, not the affixes.
        text += prefix;
        // The comparison is made on signed values before the subtraction: for width 2 and number
        // 123 the difference is -1, which would become an enormous count once cast to size_t.
        if (width > len) {
            text.append(static_cast<size_t>(width - len), '0');
        }
        text.append(digits, static_cast<size_t>(len));
        text += suffix;
        ends[static_cast<size_t>(i)] = text.size();
    }
}
} // namespace

// Runs when the module is imported. The base classes are fetched first because both class
// definitions below subscript or inherit from them.
PYBIND11_MODULE(string, m) {
    py::object str_type =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    m.attr("np") = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());
    m.attr("rstr") = py::reinterpret_borrow<py::object>(qn::imports().lib.rstr());
    py::object StringCls = py::reinterpret_borrow<py::object>(qn::imports().kit.String());
    py::object FormattedStringCls =
        py::reinterpret_borrow<py::object>(qn::imports().kit.FormattedString());
    m.attr("String") = StringCls;
    m.attr("FormattedString") = FormattedStringCls;
    py::module_ model_base = py::module_::import("quillane.model.base");
    py::object DiscreteModel = model_base.attr("DiscreteModel");
    py::object NonAssociationModel = model_base.attr("NonAssociationModel");
    m.attr("DiscreteModel") = DiscreteModel;
    m.attr("NonAssociationModel") = NonAssociationModel;
    m.attr("ModelNotFittedError") = qn::imports().kit.ModelNotFittedError();

    // Shared by both classes. It reads through to the meta on each access, so no copy is kept that
    // could go stale.
    auto categories = [](py::handle self) { return qn::getattr(meta_of(self), k_categories()); };

    // FormattedStringModel ----------------------------------------------------------------
    qn::ClassBuilder(m, "FormattedStringModel",
                     py::make_tuple(DiscreteModel[py::make_tuple(FormattedStringCls, str_type)],
                                    NonAssociationModel))
        .doc(
            "Generates strings that match the regular expression of the column's FormattedString\n"
            "meta, each drawn independently.\n\n"
            "Parameters\n----------\n"
            "meta : FormattedString\n    The column's meta; its pattern drives the generation.\n")
        .def("__init__", {"self", "meta"},
             [](qn::Defining cls, py::handle self, py::object meta) {
                 // `cls` is not in the Python signature above; the binding layer supplies it for
                 // the super call.
                 qn::getattr(qn::super(cls, self), k_dunder_init())("meta"_a = meta);
             })
        .def_property("categories", categories, nullptr, "The categories of the column's meta.")
        .def_property(
            "pattern",
            [](py::handle self) {
                py::object pattern = qn::getattr(meta_of(self), k_pattern());
                // The missing pattern is reported when the property is read, not at construction,
                // so a model can be built from a meta that has no pattern yet.
                if (pattern.is_none()) {
                    qn::raise(qn::imports().kit.ModelNotFittedError(),
                              "FormattedStringModel doesn't have a pattern specified.");
                }
                if (!PyUnicode_Check(pattern.ptr())) {
                    qn::raise(PyExc_TypeError, "Expected str, got " + qn::type_name(pattern));
                }
                return pattern;
            },
            nullptr, "The regular expression that the generated strings match.")
        .def(
            "sample",
            {"self", "n: int", "produce_nans: bool"_p = true,
             "conditions: Optional[pd.DataFrame]"_p = py::none(),
             "associations: Optional[list]"_p = py::none(), "-> pd.DataFrame"},
            [](py::handle self, qn::Exact<py::int_> n, py::object produce_nans, py::object,
               std::optional<qn::Exact<py::list>>) {
                const py::ssize_t rows = std::max<py::ssize_t>(as_ssize(n), 0);
                // The list starts with empty slots, which must all be filled before Python code
                // sees it.
                py::list values(rows);
                // With no rows the pattern is never read, so sampling zero rows raises no error on
                // a model without one.
                if (rows > 0) {
                    py::object xeger = qn::getattr(qn::imports().lib.rstr(), k_xeger());
                    // One library call per string: the pattern is read anew for every row.
                    for (py::ssize_t i = 0; i < rows; ++i) {
                        // Going through the property on `self` repeats its None and type checks
                        // and respects a subclass that overrides it.
                        py::object pattern = qn::getattr(self, k_pattern());
                        py::object s = xeger(pattern);
                        // The macro steals the reference, hence release(); it also does not free
                        // an old item, which is right only because the slot is still empty.
                        PyList_SET_ITEM(values.ptr(), i, s.release().ptr());
                    }
                }
                // No dtype is given here, so pandas infers it from the values.
                py::object samples = qn::imports().pandas.module().attr("Series")(
                    values, "name"_a = qn::getattr(self, k_name()));
                add_missing(self, samples, produce_nans, n);
                return qn::getattr(samples, k_to_frame())();
            },
            qn::doc("n strings matching the pattern, as a frame with the model's one column."))
        .def_classmethod("from_dict", {"cls", "d: dict"},
                         [](py::handle cls, qn::Exact<py::dict> d) {
                             py::object meta =
                                 qn::getattr(qn::imports().kit.FormattedString(),
                                             k_from_dict())(qn::get_item(d, py::str("meta")));
                             // Calling `cls` rather than a fixed class makes a subclass's
                             // from_dict return that subclass.
                             return cls("meta"_a = meta);
                         })
        .finish();

    // SequentialFormattedString -----------------------------------------------------------
    qn::ClassBuilder(
        m, "SequentialFormattedString",
        py::make_tuple(DiscreteModel[py::make_tuple(StringCls, str_type)], NonAssociationModel))
        .doc("Generates the sequential identifiers 0, 1, 2, ... as text, padded with leading "
             "zeros\n"
             "to at least `length` digits, between an optional prefix and suffix.\n\n"
             "Parameters\n----------\n"
             "meta : String\n    The column's meta.\n"
             "length : int, optional\n    The minimum number of digits; None pads nothing.\n"
             "prefix : str, optional\n    Text put in front of every identifier.\n"
             "suffix : str, optional\n    Text put after every identifier.\n")
        .def("__init__",
             {"self", "meta", "length: Optional[int]"_p = py::none(),
              "prefix: Optional[str]"_p = py::none(), "suffix: Optional[str]"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object meta,
                std::optional<qn::Exact<py::int_>> length,
                std::optional<qn::Exact<py::str>> prefix,
                std::optional<qn::Exact<py::str>> suffix) {
                 // Must come first: it is the step that hands the meta to the object, and meta_of
                 // below reads it back from `self`.
                 qn::getattr(qn::super(cls, self), k_dunder_init())("meta"_a = meta);
                 // Turns an argument that was not given into None, so that the three attributes
                 // exist on the object either way.
                 auto stored = [](const auto &v) {
                     return v ? py::object(*v) : py::object(py::none());
                 };
                 qn::setattr(self, k_length(), stored(length));
                 qn::setattr(self, k_prefix(), stored(prefix));
                 qn::setattr(self, k_suffix(), stored(suffix));
                 // A meta without a known missing-value fraction cannot back a fitted model.
                 qn::getattr(meta_of(self), k_nan_freq());
                 // Set last, so an object whose nan_freq lookup raised is never marked as fitted.
                 // Nothing has to be learnt from data, so construction alone completes the model.
                 qn::setattr(self, k_fitted(), py::bool_(true));
             })
        .def_property("categories", categories, nullptr, "The categories of the column's meta.")
        .def(
            "sample",
            {"self", "n: int", "produce_nans: bool"_p = true,
             "conditions: Optional[pd.DataFrame]"_p = py::none(),
             "associations: Optional[list]"_p = py::none(), "-> pd.DataFrame"},
            [](py::handle self, qn::Exact<py::int_> n, py::object produce_nans, py::object,
               std::optional<qn::Exact<py::list>>) {
                const py::ssize_t rows = std::max<py::ssize_t>(as_ssize(n), 0);
                // The three settings are read from the object at each call, so a value assigned
                // after construction takes effect and may be of another type than the constructor
                // accepts.
                py::object length = qn::getattr(self, k_length());
                py::object prefix = qn::getattr(self, k_prefix());
                py::object suffix = qn::getattr(self, k_suffix());
                // None pads nothing; a width at or below a number's own length leaves it whole.
                const py::ssize_t width = length.is_none() ? 0 : as_ssize(length);
                // Text affixes go into the one pass; anything else is added as the Series adds it.
                const bool text_prefix = prefix.is_none() || PyUnicode_Check(prefix.ptr());
                const bool text_suffix = suffix.is_none() || PyUnicode_Check(suffix.ptr());
                // An affix that is None or not text leaves this empty; the one that is not text is
                // added after the Series exists.
                const std::string head =
                    !prefix.is_none() && text_prefix ? utf8_of(prefix) : std::string();
                const std::string tail =
                    !suffix.is_none() && text_suffix ? utf8_of(suffix) : std::string();
                // Must precede the formatting, which allocates the buffer this call checks.
                require_memory(self, rows, width, head.size() + tail.size());
                std::string text;
                std::vector<size_t> ends;
                {
                    // No Python object may be touched in this scope. The GIL is taken back when
                    // the scope ends, also when an allocation throws, and the list below needs it.
                    py::gil_scoped_release nogil; // text, ends and the two copies only
                    format_identifiers(rows, width, head, tail, text, ends);
                }
                py::list values(rows);
                size_t start = 0;
                for (py::ssize_t i = 0; i < rows; ++i) {
                    const size_t end = ends[static_cast<size_t>(i)];
                    // Decodes the bytes from `start` up to `end`: ends of 3 and 6 give bytes 0 to
                    // 2, then 3 to 5. The error handler must match the one used in utf8_of, or an
                    // affix with a lone surrogate would fail here.
                    PyObject *s = PyUnicode_DecodeUTF8(text.data() + start,
                                                       static_cast<Py_ssize_t>(end - start),
                                                       "surrogatepass");
                    if (s == nullptr) {
                        throw py::error_already_set();
                    }
                    // The list takes over the reference to `s`, so it must not be released here.
                    PyList_SET_ITEM(values.ptr(), i, s);
                    start = end;
                }
                // The dtype is stated so that an empty list, too, gives a Series of the type asked
                // for instead of an inferred one.
                py::object samples = qn::imports().pandas.module().attr("Series")(
                    values, "name"_a = qn::getattr(self, k_name()), "dtype"_a = str_type_handle());
                if (!text_prefix) {
                    // Operand order matters, since joining text is not commutative: the prefix
                    // stands on the left here and the suffix on the right below.
                    samples = checked(PyNumber_Add(prefix.ptr(), samples.ptr()));
                }
                if (!text_suffix) {
                    samples = checked(PyNumber_Add(samples.ptr(), suffix.ptr()));
                }
                // Done after the affixes, so a missing row is missing as a whole. Its number is
                // not reused: with the second of three rows missing, the column reads 0, NaN, 2
                // when nothing is padded or added.
                add_missing(self, samples, produce_nans, n);
                return qn::getattr(samples, k_to_frame())();
            },
            qn::doc(
                "The identifiers 0 to n - 1, formatted, as a frame with the model's one column."))
        .def_classmethod("from_dict", {"cls", "d: dict"},
                         [](py::handle cls, qn::Exact<py::dict> d) {
                             py::object meta =
                                 qn::getattr(qn::imports().kit.String(),
                                             k_from_dict())(qn::get_item(d, py::str("meta")));
                             // These three keys may be absent: get then returns None, which is
                             // also the constructor's default. "meta" is looked up directly and
                             // has no such fallback.
                             py::object get = qn::getattr(d, k_get());
                             py::object prefix = get(py::str("prefix"));
                             py::object suffix = get(py::str("suffix"));
                             py::object length = get(py::str("length"));
                             return cls("meta"_a = meta, "prefix"_a = prefix, "suffix"_a = suffix,
                                        "length"_a = length);
                         })
        .finish();
}

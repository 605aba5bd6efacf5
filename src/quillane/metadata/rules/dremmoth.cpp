// quillane.metadata.rules.dremmoth: NanAsValidCategory, a block inside which the missing values
// of chosen columns are described and generated as one more category of those columns.
//
// While the block is active, MetaExtractor.extract and PlexarSynthesizer.synthesize are replaced
// on their classes for the whole process; both classes are looked up by name when the block is
// entered (never cached), so the replacements land on the classes every caller reads at call
// time. The block is not reentrant: entering an active block, or leaving one that was not
// entered, is refused, and both entry points are restored on every way out.
#include <quillane/rules.hpp>

#include <optional>

namespace py = pybind11;
using namespace qn::literals;
using namespace pybind11::literals;
using namespace qn::names;
using namespace qn::rules;

namespace {
QN_NAME(k_original_extract, "original_extract")
QN_NAME(k_original_synthesize, "original_synthesize")
QN_NAME(k_placeholder, "placeholder")
QN_NAME(k_columns_to_process, "columns_to_process")
QN_NAME(k_nan_associations, "nan_associations")
QN_NAME(k_active, "_active")
QN_NAME(k_hex, "hex")
QN_NAME(k_synthesize, "synthesize")
QN_NAME(k_replace, "replace")
QN_NAME(k_setitem, "__setitem__")
QN_NAME(k_add_categories, "add_categories")
QN_NAME(k_hasnans, "hasnans")
QN_NAME(k_simplefilter, "simplefilter")
QN_NAME(k_catch_warnings, "catch_warnings")

py::object meta_extractor() {
    return py::module_::import("quillane.metadata.factory").attr("MetaExtractor");
}
py::object plexar_synthesizer() {
    return py::module_::import("quillane.complex.plexar").attr("PlexarSynthesizer");
}

// Reading a static method through its class yields the bare function, so whatever is stored as the
// extract entry point needs this wrapper again. A plain Python function put back without it would
// bind when read through an instance and receive that instance as its first argument.
py::object staticmethod(py::handle fn) {
    return borrowed(reinterpret_cast<PyObject *>(&PyStaticMethod_Type))(fn);
}

/// A replacement to install as an ordinary method: bound to the instance it is read through.
py::object instance_method(py::handle fn) { return qn::steal(PyInstanceMethod_New(fn.ptr())); }

bool is_categorical(py::handle column) {
    return qn::is_instance(qn::getattr(column, k_dtype()), qn::imports().pandas.CategoricalDtype());
}

/// column.fillna(placeholder); a categorical column with missing values first gets the
/// placeholder as a category, which pandas would otherwise refuse to fill in.
py::object filled(py::object column, py::handle placeholder) {
    if (is_categorical(column) && qn::truthy(qn::getattr(column, k_hasnans()))) {
        py::object categories = qn::getattr(qn::getattr(column, k_cat()), k_categories());
        // pandas raises when add_categories is given a category that already exists, so membership
        // is checked first. The call returns a new column, and the caller has to store the result
        // of this function in the frame.
        if (!qn::contains(categories, placeholder)) {
            py::list added;
            added.append(placeholder);
            column = qn::getattr(qn::getattr(column, k_cat()), k_add_categories())(added);
        }
    }
    return qn::getattr(column, k_fillna())(placeholder);
}

/// obj.replace(placeholder, nan), without pandas' notice about its downcasting.
py::object unfilled(py::handle obj, py::handle placeholder) {
    py::object result;
    py::object catcher = qn::getattr(qn::imports().std.warnings(), k_catch_warnings())();
    // The filter is changed inside the context, so leaving it brings back the warning filters of
    // the surrounding program, also when replace throws.
    qn::with_context(catcher, [&](py::handle) {
        qn::getattr(qn::imports().std.warnings(), k_simplefilter())(
            "ignore", "category"_a = borrowed(PyExc_FutureWarning));
        // The placeholder is matched against whole cell values, so a longer text that merely
        // contains it stays as it is.
        result = qn::getattr(obj, k_replace())(placeholder, py::float_(Py_NAN));
    });
    return result;
}

// Stands in for the extract entry point: it fills the missing values in a copy of the frame and
// then calls the saved original on that copy. The placeholder is the one wrapped_synthesize later
// turns back into NaN, so both must come from the same block.
py::object wrapped_extract(py::object placeholder, py::object original, py::object columns,
                           py::object df, py::args args, py::kwargs kwargs) {
    // The caller's frame must keep its missing values, so the filling below works on a deep copy.
    py::object processed = qn::imports().std.deepcopy()(df);
    if (columns.is_none()) {
        py::object names = qn::getattr(processed, k_columns());
        for (py::handle name : names) {
            py::object column = qn::get_item(processed, name);
            // Categorical columns are filled one at a time, because the placeholder must be among
            // their categories before the frame-wide fillna below reaches them.
            if (is_categorical(column)) {
                qn::getattr(processed, k_setitem())(name, filled(column, placeholder));
            }
        }
        processed = qn::getattr(processed, k_fillna())(placeholder);
    } else {
        // A name may occur more than once when several associations share a column. The second
        // pass finds the column already filled.
        for (py::handle name : columns) {
            py::object column;
            try {
                column = qn::get_item(processed, name);
            } catch (py::error_already_set &e) {
                // Only a failed lookup is reworded. Any other Python error leaves unchanged.
                if (!e.matches(PyExc_KeyError)) {
                    throw;
                }
                std::string lookup = qn::text(e.value());
                PyErr_SetObject(PyExc_KeyError,
                                py::str("A column in the association is not present in the "
                                        "dataframe: " + lookup)
                                    .ptr());
                // This constructor takes over the Python error set just above, so that call has to
                // come first.
                throw py::error_already_set();
            }
            qn::getattr(processed, k_setitem())(name, filled(column, placeholder));
        }
    }
    // The filled copy takes the first positional place, whether the caller passed df by position
    // or by keyword. The remaining arguments follow in their order: extract(df, x, k=1) becomes
    // original(processed, x, k=1).
    py::tuple call_args(args.size() + 1);
    call_args[0] = processed;
    for (size_t i = 0; i < args.size(); ++i) {
        call_args[i + 1] = args[i];
    }
    return qn::steal(PyObject_Call(original.ptr(), call_args.ptr(), kwargs.ptr()));
}

// Stands in for the synthesize method: it runs the saved original with the instance as first
// argument, then turns placeholders in the returned frame back into NaN. The conversion can only
// follow the call, since the original is what generates the cells.
py::object wrapped_synthesize(py::object placeholder, py::object original, py::object columns,
                              py::object synth_self, py::args args, py::kwargs kwargs) {
    py::tuple call_args(args.size() + 1);
    call_args[0] = synth_self;
    for (size_t i = 0; i < args.size(); ++i) {
        call_args[i + 1] = args[i];
    }
    py::object df = qn::steal(PyObject_Call(original.ptr(), call_args.ptr(), kwargs.ptr()));
    if (columns.is_none()) {
        return unfilled(df, placeholder);
    }
    for (py::handle name : columns) {
        py::object column;
        try {
            column = qn::get_item(df, name);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_KeyError)) {
                throw;
            }
            // A chosen column that the generated frame lacks is skipped, whereas wrapped_extract
            // reports the same miss as an error.
            continue;
        }
        // The column is written back into the frame the original returned, and no copy of that
        // frame is made here.
        qn::getattr(df, k_setitem())(name, unfilled(column, placeholder));
    }
    return df;
}

/// The saved synthesis as a class attribute: a function binds as a method by itself; the
/// replacement of an enclosing block is wrapped to bind the same way.
py::object as_method(py::handle fn) {
    // With nested blocks, the inner one saves the outer one's replacement, a built-in callable
    // that does not bind when stored on a class. Put back bare, it would be called without its
    // instance, so it goes through instance_method, while a Python function is stored as it is.
    if (PyFunction_Check(fn.ptr()) || fn.is_none()) {
        return borrowed(fn);
    }
    return instance_method(fn);
}

/// Puts both saved entry points back, the second even when the first fails.
void restore(py::handle extract, py::handle synthesize) {
    // Catching the failure takes it out of Python's error indicator, so the second assignment runs
    // without a pending error. The first error is thrown again only once both assignments have
    // been tried.
    std::optional<py::error_already_set> first_error;
    try {
        qn::setattr(meta_extractor(), k_extract(), staticmethod(extract));
    } catch (py::error_already_set &e) {
        first_error.emplace(std::move(e));
    }
    qn::setattr(plexar_synthesizer(), k_synthesize(), as_method(synthesize));
    if (first_error) {
        throw *first_error;
    }
}
} // namespace

PYBIND11_MODULE(dremmoth, m) {
    m.attr("np") = qn::imports().numpy.module();
    m.attr("uuid") = py::module_::import("uuid");
    m.attr("copy") = py::module_::import("copy");

    qn::ClassBuilder(m, "NanAsValidCategory")
        .doc("A block inside which the missing values of the associated columns (of every\n"
             "column, without associations) are described and generated as a category of\n"
             "their own.\n\n"
             "    with NanAsValidCategory(associations):\n"
             "        df_meta = MetaExtractor.extract(df, associations=associations)\n"
             "        ...\n"
             "        synthesizer.synthesize(1000)\n\n"
             "While active, it replaces MetaExtractor.extract and PlexarSynthesizer.synthesize\n"
             "for the whole process. It is not reentrant.")
        .def("__init__", {"self", "associations: Optional[List[Association]]"_p = py::none(), "-> None"},
             [](py::handle self, std::optional<qn::Exact<py::list>> associations) {
                 // Both saved entry points start as None and are filled by __enter__.
                 qn::setattr(self, k_original_extract(), py::none());
                 qn::setattr(self, k_original_synthesize(), py::none());
                 // The random part keeps the placeholder from coinciding with a real cell value in
                 // practice. It is drawn once per instance, so the text filled in by extract is
                 // the text searched for after synthesize.
                 py::object hex = qn::getattr(qn::imports().std.uuid4()(), k_hex());
                 qn::setattr(self, k_placeholder(), (Text() << "__DREMMOTH_" << hex << "__").str());
                 // None and an empty list differ: None stands for every column, while an empty
                 // list gives an empty selection and leaves all columns as they are.
                 if (!associations) {
                     qn::setattr(self, k_columns_to_process(), py::none());
                 } else {
                     py::list columns;
                     for (py::handle a : *associations) {
                         for (py::handle c : qn::getattr(a, k_associations())) {
                             columns.append(c);
                         }
                         for (py::handle c : qn::getattr(a, k_nan_associations())) {
                             columns.append(c);
                         }
                     }
                     qn::setattr(self, k_columns_to_process(), columns);
                 }
                 qn::setattr(self, k_active(), py::bool_(false));
             })
        .def("__enter__", {"self", "-> NanAsValidCategory"},
             [](py::handle self) {
                 // This has to come before the entry points are read. A second entry would
                 // otherwise save the block's own replacements as the originals, and leaving would
                 // put those back.
                 if (qn::truthy(qn::getattr(self, k_active()))) {
                     throw std::runtime_error("This NanAsValidCategory block is already active; "
                                              "it cannot be entered again before it is left.");
                 }
                 py::object extractor = meta_extractor();
                 py::object synthesizer = plexar_synthesizer();
                 py::object extract = qn::getattr(extractor, k_extract());
                 py::object synthesize = qn::getattr(synthesizer, k_synthesize());
                 // The originals are kept twice: on the instance, for __exit__ to restore, and
                 // inside the closures below, for the replacements to call.
                 qn::setattr(self, k_original_extract(), extract);
                 qn::setattr(self, k_original_synthesize(), synthesize);
                 py::object placeholder = qn::getattr(self, k_placeholder());
                 py::object columns = qn::getattr(self, k_columns_to_process());

                 // The closure holds its own references to the placeholder, the original and the
                 // selection, so assigning new values to the instance's attributes does not affect
                 // a block already entered.
                 py::object new_extract = py::cpp_function(
                     [placeholder, extract, columns](py::object df, py::args args, py::kwargs kw) {
                         return wrapped_extract(placeholder, extract, columns, df, args, kw);
                     },
                     py::name("wrapped_extract"), py::arg("df"));
                 py::object new_synthesize = py::cpp_function(
                     [placeholder, synthesize, columns](py::object synth_self, py::args args,
                                                        py::kwargs kw) {
                         return wrapped_synthesize(placeholder, synthesize, columns, synth_self,
                                                   args, kw);
                     },
                     py::name("wrapped_synthesize"), py::arg("synth_self"));

                 qn::setattr(extractor, k_extract(), staticmethod(new_extract));
                 // When __enter__ raises, a with statement does not call __exit__, so a failure of
                 // the second installation has to undo the first one here.
                 try {
                     qn::setattr(synthesizer, k_synthesize(), instance_method(new_synthesize));
                 } catch (...) {
                     qn::setattr(extractor, k_extract(), staticmethod(extract));
                     throw;
                 }
                 // The flag is set only after both replacements are in place, so an active block
                 // is one that has something to restore.
                 qn::setattr(self, k_active(), py::bool_(true));
                 return qn::self_ref(self);
             })
        .def("__exit__", {"self", "exc_type", "exc_val", "exc_tb", "-> None"},
             [](py::handle self, py::handle, py::handle, py::handle) {
                 if (!qn::truthy(qn::getattr(self, k_active()))) {
                     throw std::runtime_error("This NanAsValidCategory block was not entered, so "
                                              "there is nothing to restore.");
                 }
                 // The flag is cleared before restoring, so the block counts as left even if
                 // restore throws. The method returns None, which lets an exception from the body
                 // carry on to the caller.
                 qn::setattr(self, k_active(), py::bool_(false));
                 restore(qn::getattr(self, k_original_extract()),
                         qn::getattr(self, k_original_synthesize()));
             })
        .finish();
}

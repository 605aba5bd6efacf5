// quillane.common.synthesizer: Synthesizer, the base of every synthesizer: its name, the meta it
// models, the step counter it makes TensorFlow's summary step, and model export.
#include <quillane/quillane.hpp>

#include <quillane/keras.hpp>
#include <quillane/layers.hpp>

namespace {
// Provides the state and services that concrete synthesizers share: a name, the frame's meta, a
// step counter and export to a file. Construction creates the counter and makes it the summary
// step; _set_variables later writes a saved value into that same counter. export_model gathers
// state through _get_variables, adds the package version and lets ModelBinary do the writing.
// Training, sampling, losses and import are left to subclasses, whose overrides are reached
// because the shared methods call through self.
QN_NAME(k_name_attr, "_name")
QN_NAME(k_df_meta_attr, "_df_meta")
QN_NAME(k_global_step, "_global_step")
QN_NAME(k_get_values, "_get_values")
QN_NAME(k_get_variables, "_get_variables")
QN_NAME(k_numpy, "numpy")
QN_NAME(k_assign, "assign")
QN_NAME(k_from_model_dict, "from_model_dict")
QN_NAME(k_serialize, "serialize")
QN_NAME(k_format, "format")

PyObject *g_version = nullptr; // the package's version text, read once at import

// TensorFlow keeps a single default step per thread, so the synthesizer constructed or restored
// last on a thread supplies it. Passing the variable itself, not its number, lets later summaries
// follow the counter as it advances.
void set_summary_step(py::handle step) {
    qn::tf().attr("summary").attr("experimental").attr("set_step")(step);
}

// Being noreturn, it lets the lambdas that promise a py::object end without a return statement.
[[noreturn]] void not_implemented() { qn::raise_not_implemented(); }
} // namespace

PYBIND11_MODULE(synthesizer, m) {
    m.doc() = "This module implements the Synthesizer base class.";
    // The quillane package must have bound __version__ before this module loads, or the import
    // fails here.
    py::object version = py::module_::import("quillane").attr("__version__");
    // The global holds its own reference, so rebinding the module's __version__ later does not
    // change what exports record.
    g_version = version.inc_ref().ptr();
    m.attr("__version__") = version;
    m.attr("tf") = qn::tf();
    m.attr("ModelBinary") = qn::imports().kit.ModelBinary();
    m.attr("Value") = qn::imports().kit.Value();
    m.attr("DataFrameMeta") = py::module_::import("quillane.metadata").attr("DataFrameMeta");

    // _get_values, _get_data_feed_dict, _get_losses, learn, synthesize and import_model only raise
    // here, so a subclass must override those it uses. It must also run this __init__, since the
    // other methods read the attributes set there.
    qn::ClassBuilder(m, "Synthesizer")
        .doc("Base class of the kit's synthesizers.\n\n"
             "It keeps the synthesizer's name, the meta of the frame it models (`df_meta`) and "
             "a 64-bit\nstep counter, made TensorFlow's default summary step on construction "
             "and on restore, and\nwrites the synthesizer into a model export file "
             "(export_model).\n\n"
             "Parameters\n----------\n"
             "name : str\n    The synthesizer's fixed name.\n")
        .def("__init__", {"self", "name: str"},
             [](py::handle self, qn::Exact<py::str> name) {
                 py::handle tf = qn::tf();
                 qn::setattr(self, k_name_attr(), name);
                 qn::setattr(self, k_df_meta_attr(), py::none());
                 // Not trainable, so the counter stays out of the trainable variables that
                 // gradients are applied to.
                 py::object step = tf.attr("Variable")("initial_value"_a = 0,
                                                       "trainable"_a = false,
                                                       "dtype"_a = tf.attr("int64"));
                 qn::setattr(self, k_global_step(), step);
                 set_summary_step(step);
             })
        .def_property(
            "df_meta",
            [](py::handle self) {
                py::object meta = qn::getattr(self, k_df_meta_attr());
                // None stands for unset, so assigning None to df_meta unsets it again. As the
                // error is an AttributeError, hasattr(self, "df_meta") is false until a meta is
                // set.
                if (meta.is_none()) {
                    qn::raise(PyExc_AttributeError, "df_meta is not set");
                }
                return meta;
            },
            [](py::handle self, py::handle meta) { qn::setattr(self, k_df_meta_attr(), meta); },
            "The meta of the modelled frame; reading it while unset raises AttributeError.")
        .def("_get_values", {"self", "-> List[Value]"},
             [](py::handle) -> py::object { not_implemented(); },
             qn::doc("The synthesizer's Value layers."))
        .def(
            "_get_all_values", {"self", "-> List[Value]"},
            [](py::handle self) {
                py::object values = qn::getattr(self, k_get_values())();
                // The check is for the exact type: a tuple or a subclass of list is refused, while
                // None passes through.
                if (!values.is_none() && !PyList_CheckExact(values.ptr())) {
                    qn::raise(PyExc_TypeError, "Expected list, got " + qn::type_name(values));
                }
                return values;
            },
            qn::doc("_get_values(), checked to be a list or None."))
        .def("_get_data_feed_dict", {"self", "df: pd.DataFrame",
                                     "-> Dict[str, Sequence[tf.Tensor]]"},
             [](py::handle, py::handle) -> py::object { not_implemented(); },
             qn::doc("The engine's inputs of a frame, by value name."))
        .def("_get_losses", {"self", "data: Optional[Dict[str, tf.Tensor]]"_p = py::none(),
                             "-> tf.Tensor"},
             [](py::handle, std::optional<qn::Exact<py::dict>>) -> py::object {
                 not_implemented();
             },
             qn::doc("The current training losses, computed on data when it is given."))
        .def_staticmethod(
            "_logging", {"synthesizer", "iteration", "fetched", "-> bool"},
            [](py::handle, py::handle iteration, py::handle fetched) {
                py::handle print = qn::imports().std.print();
                print(py::str("\niteration: {}").format(iteration));
                py::list entries;
                for (py::handle key : py::iter(fetched)) {
                    // Each value must accept a float format: 0.01234 under key a prints as
                    // a=1.23e-02. Iterating over fetched yields its keys, so entries appear in the
                    // mapping's own order.
                    entries.append(py::str("{}={:1.2e}").format(key, qn::get_item(fetched, key)));
                }
                print(py::str(", ").attr("join")(entries));
                return false;
            },
            qn::doc("Print the iteration and the fetched values; return False."))
        .def("learn", {"self", "df_train: pd.DataFrame", "num_iterations: Optional[int]",
                       "-> None"},
             [](py::handle, py::handle, std::optional<qn::Exact<py::int_>>) {
                 not_implemented();
             },
             qn::doc("Train the generative model for num_iterations training iterations."))
        .def("synthesize",
             {"self", "num_rows: int", "produce_nans: bool"_p = true,
              "progress_callback: Optional[Callable[[int], None]]"_p = py::none(),
              "-> pd.DataFrame"},
             [](py::handle, qn::Exact<py::int_>, py::handle, py::handle) -> py::object {
                 not_implemented();
             },
             qn::doc("Generate num_rows rows as a data frame."))
        .def(
            "_get_variables", {"self", "-> dict"},
            [](py::handle self) {
                // A new dict is built at each call, so a caller such as export_model can add keys
                // without touching the synthesizer.
                py::dict out;
                out["name"] = qn::getattr(self, k_name_attr());
                // numpy() copies the counter out as a plain value, which needs eager execution;
                // later steps do not alter the dictionary.
                out["global_step"] = qn::getattr(qn::getattr(self, k_global_step()), k_numpy())();
                return out;
            },
            qn::doc("The variables dictionary: \"name\" and \"global_step\"."))
        .def(
            "_set_variables", {"self", "variables: dict", "-> None"},
            [](py::handle self, qn::Exact<py::dict> variables) {
                // The names are compared only while the debug flag is truthy; otherwise variables
                // saved under another name are accepted. The comparison comes before the
                // assignment, so a mismatch leaves the counter as it was.
                if (qn::truthy(qn::imports().std.debug()) &&
                    !qn::compare(qn::getattr(self, k_name_attr()),
                                 qn::get_item(variables, py::str("name")), Py_EQ)) {
                    PyErr_SetNone(PyExc_AssertionError);
                    throw py::error_already_set();
                }
                py::object step = qn::getattr(self, k_global_step());
                // The value is assigned into the existing variable, not a new one, so whatever
                // already holds the counter sees the restored step.
                qn::getattr(step, k_assign())(qn::get_item(variables, py::str("global_step")));
                // Set again because another synthesizer may have become the default step since
                // this one was constructed.
                set_summary_step(step);
            },
            qn::doc("Restore the step counter from a variables dictionary of this synthesizer."))
        .def(
            "export_model",
            {"self", "fp: BinaryIO", "title: str", "description: Optional[str]"_p = py::none(),
             "author: Optional[str]"_p = py::none(), "-> None"},
            [](py::handle self, py::handle fp, qn::Exact<py::str> title,
               std::optional<qn::Exact<py::str>> description,
               std::optional<qn::Exact<py::str>> author) {
                // Only an author of None gets the default, which for version 1.2 would be
                // SDK-v1.2; an empty string is kept as given.
                py::object by = author ? py::object(*author)
                                       : py::object(py::str("SDK-v{}").format(
                                             py::handle(g_version)));
                // Looked up on self, so entries that a subclass adds in its override are exported
                // as well.
                py::object variables = qn::getattr(self, k_get_variables())();
                // Written into the very dictionary that _get_variables returned, replacing any
                // "version" entry. An override should therefore return a fresh dictionary, not one
                // it keeps using.
                variables[py::str("version")] = py::handle(g_version);
                py::object binary = qn::getattr(qn::imports().kit.ModelBinary(),
                                                k_from_model_dict())(
                    variables, "title"_a = title, "author"_a = by,
                    "description"_a = description ? py::object(*description) : py::none());
                // The stream is not closed here, so that remains with the caller. Nothing is
                // handed to fp before this call, so a failure while gathering the variables leaves
                // it untouched.
                qn::getattr(binary, k_serialize())(fp);
            },
            qn::doc("Write the synthesizer into a model export file on the binary stream fp."))
        .def_classmethod("import_model", {"cls", "fp: BinaryIO", "-> Synthesizer"},
                         [](py::handle, py::handle) -> py::object { not_implemented(); },
                         qn::doc("A synthesizer of this class read from a model export file."))
        .finish();
}

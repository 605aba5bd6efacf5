// quillane.common.generative.generative: Generative, the Keras model base of the neural engines,
// with its engine dictionary {"config", "weights"}.
#include <quillane/quillane.hpp>

#include <quillane/keras.hpp>
#include <quillane/layers.hpp>

namespace {
// Supplies what the neural engines share: a Keras model that carries a data-frame value, keeps a
// list of its trainable variables, and writes itself out as configuration plus weights. learn and
// synthesize only raise, so they work only where a subclass replaces them. Writing goes from
// to_dict through get_config into the data-frame value's own configuration, and from_dict walks
// back along the same keys but restores no weights.
QN_NAME(k_df_value, "df_value")
QN_NAME(k_trainable_variables_attr, "_trainable_variables")
QN_NAME(k_trainable_variables, "trainable_variables")
QN_NAME(k_from_dict_value, "from_dict")
QN_NAME(k_from_config, "from_config")

PyObject *g_generative = nullptr;

// The data-frame value of a stored "df_value" entry: the value dictionary form (with weights)
// or the configuration form that get_config writes.
py::object rebuild_value(py::handle stored) {
    py::handle frame_value = qn::imports().kit.DataFrameValue();
    // Both keys must be there for the dictionary form; with one of them absent, or with something
    // other than a dict, the entry goes to from_config as it is.
    if (PyDict_Check(stored.ptr()) && qn::contains(stored, py::str("weights")) &&
        qn::contains(stored, py::str("config"))) {
        return qn::getattr(frame_value, k_from_dict_value())(stored);
    }
    return qn::getattr(frame_value, k_from_config())(stored);
}
} // namespace

PYBIND11_MODULE(generative, m) {
    py::handle scoped = qn::imports().kit.tensorflow_name_scoped();
    m.attr("tf") = qn::tf();
    m.attr("tensorflow_name_scoped") = scoped;
    m.attr("DataFrameValue") = qn::imports().kit.DataFrameValue();

    py::object Generative =
        qn::ClassBuilder(m, "Generative", py::make_tuple(qn::imports().tensorflow.Model()))
            .doc("Base class for generative models.")
            .def("__init__", {"self", "name: str", "df_value: DataFrameValue"},
                 [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                    py::object df_value) {
                     // Keras requires the model constructor to run before attributes are set on
                     // the instance.
                     qn::getattr(qn::super(cls, self), k_dunder_init())("name"_a = name);
                     qn::setattr(self, k_df_value(), df_value);
                     // None marks the list as not yet read; get_trainable_variables fills it.
                     qn::setattr(self, k_trainable_variables_attr(), py::none());
                 })
            .def("learn", {"self", "xs: Dict[str, tf.Tensor]",
                           "-> Tuple[Dict[str, tf.Tensor], tf.Operation]"},
                 [](py::handle, qn::Exact<py::dict>) -> py::object {
                     qn::raise_not_implemented();
                 },
                 qn::decorate(scoped),
                 qn::doc("One training step on the batch xs: the loss dictionary and the "
                         "optimisation operation."))
            .def("synthesize", {"self", "n: tf.Tensor", "cs: Dict[str, tf.Tensor]",
                                "-> Dict[str, tf.Tensor]"},
                 [](py::handle, py::handle, qn::Exact<py::dict>) -> py::object {
                     qn::raise_not_implemented();
                 },
                 qn::decorate(scoped),
                 qn::doc("n generated rows given the condition tensors cs, by column."))
            .def(
                "get_trainable_variables", {"self", "-> List[tf.Variable]"},
                [](py::handle self) {
                    py::object cached = qn::getattr(self, k_trainable_variables_attr());
                    if (cached.is_none()) {
                        // The list is taken at the first call, so variables created later do not
                        // appear in it. Call this after all layers have built theirs.
                        cached = qn::getattr(self, k_trainable_variables());
                        // Stored past the framework's tracking, so that the kept list does not
                        // become a part of the model's own state.
                        qn::store_untracked(self, k_trainable_variables_attr(), cached);
                    }
                    return cached;
                },
                qn::doc("The trainable variables, read once and kept."))
            .def(
                "get_config", {"self", "-> dict"},
                [](py::handle self) {
                    py::dict config;
                    config["name"] = qn::getattr(self, k_name());
                    // This is the configuration form, without weights, that rebuild_value hands to
                    // from_config.
                    config["df_value"] = qn::getattr(qn::getattr(self, k_df_value()), k_get_config())();
                    return config;
                },
                qn::doc("{\"name\": the model name, \"df_value\": the frame value's "
                        "configuration}."))
            .def(
                "to_dict", {"self", "-> dict"},
                [](py::handle self) {
                    py::dict d;
                    // Looked up on the instance, so a subclass's own get_config is the one
                    // written.
                    d["config"] = qn::getattr(self, k_get_config())();
                    d["weights"] = qn::getattr(self, k_get_weights())();
                    return d;
                },
                qn::doc("The engine dictionary: configuration and weights."))
            .def_staticmethod(
                "from_dict", {"d: Dict[str, Any]", "-> Generative"},
                [](qn::Exact<py::dict> d) {
                    // The configuration written by get_config, or the whole engine dictionary,
                    // whose configuration is read; no weights are loaded.
                    py::object config = d;
                    // A name at the top level decides: a dictionary that has one is the
                    // configuration itself, even if it also has a config entry. With only "config"
                    // and "weights" at the top, the inner dictionary is read.
                    if (!d.contains("name") && d.contains("config")) {
                        config = d["config"];
                    }
                    py::object name = qn::get_item(config, py::str("name"));
                    py::object value = rebuild_value(qn::get_item(config, py::str("df_value")));
                    // Builds the base class whatever class the call came through, as a static
                    // method gets no class; other configuration entries are ignored.
                    return py::handle(g_generative)("name"_a = name, "df_value"_a = value);
                },
                qn::doc("A bare Generative engine from the configuration that get_config "
                        "writes."))
            .finish();
    // The extra reference keeps the class alive for from_dict after the local object is gone.
    g_generative = Generative.inc_ref().ptr();
}

// quillane.common.module: the registry of network classes by network name, and the decorator that
// runs a method inside a TensorFlow name scope named after its object.
#include <quillane/keras.hpp>

namespace {
QN_NAME(k_module_registry, "module_registry")
QN_NAME(k_object_name, "_name")
QN_NAME(k_name_scope, "name_scope")
QN_NAME(k_internal, "__internal__")
QN_NAME(k_autograph, "autograph")
QN_NAME(k_tf_convert, "tf_convert")
QN_NAME(k_control_status_ctx, "control_status_ctx")

PyObject *g_module = nullptr;             // this module: the registry is read as its global
bool g_assertions = true;                 // false under python -O, as for an assert statement

// The scoped stand-in for one decorated method: a real Python function (self, *args, **kwargs),
// so Keras and functools see an ordinary function.
py::object scoped_method(py::handle module, py::object method) {
    auto body = [method](py::handle self, py::args args, py::kwargs kwargs) {
        // Both parts are read at every call: a layer may be renamed after decoration.
        py::object scope = py::str("{}.{}").format(qn::getattr(self, k_object_name()),
                                                   qn::getattr(method, k_dunder_name()));
        scope = qn::imports().kit.make_tf_compatible()(scope);
        py::object cm = qn::tf().attr(k_name_scope())("name"_a = scope);
        py::object result;
        qn::with_context(cm, [&](py::handle) {
            py::tuple call_args(args.size() + 1);
            call_args[0] = self;
            for (size_t i = 0; i < args.size(); ++i) {
                call_args[i + 1] = args[i];
            }
            // Where autograph converts the caller, the method is converted too, as a Python
            // wrapper's call of it would be; elsewhere (eagerly, in a plain graph) it runs as is.
            py::object ag = qn::tf().attr(k_internal()).attr(k_autograph());
            py::object target = ag.attr(k_tf_convert())(
                method, ag.attr(k_control_status_ctx())(), "convert_by_default"_a = false);
            PyObject *r = PyObject_Call(target.ptr(), call_args.ptr(), kwargs.ptr());
            if (r == nullptr) {
                throw py::error_already_set();
            }
            result = py::reinterpret_steal<py::object>(r);
        });
        return result ? result : py::none();
    };
    return qn::detail::build_function_erased(
        module, "wrapper", std::string(), {"self", qn::varargs("args"), qn::varkw("kwargs")},
        qn::detail::erase(std::move(body)), py::handle(), qn::detail::make_extras(qn::source{}),
        qn::detail::Wrap::None);
}

} // namespace

PYBIND11_MODULE(module, m) {
    g_module = m.inc_ref().ptr();
    m.attr("tf") = qn::tf();
    m.attr("wraps") = qn::imports().std.wraps();
    m.attr("make_tf_compatible") = qn::imports().kit.make_tf_compatible();
    g_assertions = py::module_::import("sys").attr("flags").attr("optimize").cast<long>() == 0;
    m.attr("module_registry") = py::dict();

    qn::def_function(
        m, "register", {"name", "module"},
        [](py::handle name, py::handle module) {
            // Looked up as a global at every call, as the module's own code would.
            py::object registry = qn::getattr(py::handle(g_module), k_module_registry());
            if (g_assertions) {
                const int present = PySequence_Contains(registry.ptr(), name.ptr());
                if (present < 0) {
                    throw py::error_already_set();
                }
                if (present == 1) {
                    PyErr_SetNone(PyExc_AssertionError);
                    throw py::error_already_set();
                }
            }
            if (PyObject_SetItem(registry.ptr(), name.ptr(), module.ptr()) < 0) {
                throw py::error_already_set();
            }
        },
        qn::doc("Register the network class module under name in module_registry; a name may "
                "be registered once."));

    qn::def_function(
        m, "tensorflow_name_scoped", {"tf_function"},
        [](py::object tf_function) {
            py::object wrapper = scoped_method(py::handle(g_module), tf_function);
            return qn::imports().std.wraps()(tf_function)(wrapper);
        },
        qn::doc("Decorate a method so that it runs inside the TensorFlow name scope "
                "\"<object name>.<method name>\", made valid by make_tf_compatible."));
}

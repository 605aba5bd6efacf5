// quillane.util.subclasses: discovery of every direct and indirect subclass of a class.
#include <quillane/quillane.hpp>

namespace {
QN_NAME(k_subclasses, "__subclasses__")
QN_NAME(k_get_all_subclasses, "get_all_subclasses")

PyObject *g_module = nullptr; // this module, for the recursive lookup by global name

// The recursion goes through the module attribute, looked up anew at every level, so a
// replaced function is honoured; every path is walked and the unions drop duplicates.
py::object get_all_subclasses(py::handle cls) {
    py::object direct = qn::getattr(cls, k_subclasses())();
    py::set frontier(direct);
    py::object result = frontier;
    py::object self_fn = qn::getattr(g_module, k_get_all_subclasses());
    for (py::handle sc : frontier) {
        py::object sub = self_fn(sc);
        PyObject *u = PyNumber_Or(result.ptr(), sub.ptr());
        if (u == nullptr) {
            throw py::error_already_set();
        }
        result = py::reinterpret_steal<py::object>(u);
    }
    return result;
}
} // namespace

PYBIND11_MODULE(subclasses, m) {
    g_module = m.inc_ref().ptr();
    py::object typing = py::module_::import("typing");
    for (const char *name : {"Set", "Type", "TypeVar"}) {
        m.attr(name) = typing.attr(name);
    }
    py::object C = typing.attr("TypeVar")("C");
    m.attr("C") = C;
    qn::def_function(m, "get_all_subclasses", {"cls: Type[C]", "-> Set[Type[C]]"},
                     [](py::handle cls) { return get_all_subclasses(cls); },
                     qn::doc("Recursively get all subclasses"));
}

// quillane.util.logging: warn_once, a logger warning issued the first time its message is given.
#include <quillane/quillane.hpp>

namespace {
QN_NAME(k_warning, "warning")

PyObject *g_seen = nullptr; // the messages already issued, for the life of the process
} // namespace

PYBIND11_MODULE(logging, m) {
    g_seen = PySet_New(nullptr);
    if (g_seen == nullptr) {
        throw py::error_already_set();
    }
    qn::def_function(
        m, "warn_once", {"logger", "message"},
        [](py::handle logger, py::handle message) {
            const int seen = PySet_Contains(g_seen, message.ptr());
            if (seen < 0) {
                throw py::error_already_set();
            }
            if (seen == 1) {
                return;
            }
            qn::getattr(logger, k_warning())(message);
            if (PySet_Add(g_seen, message.ptr()) < 0) {
                throw py::error_already_set();
            }
        },
        qn::doc("Log message as a warning of logger, the first time this message is given in\n"
                "the process; a repeated message is dropped, whichever logger it is for.\n"));
}

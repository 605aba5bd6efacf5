// quillane.version: the kit's release number.
#include <quillane/quillane.hpp>

PYBIND11_MODULE(version, m) { m.attr("__version__") = "2.31"; }

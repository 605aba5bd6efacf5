// quillane.testing.assessor: the base of the visual assessors, which keeps the frame description.
#include <quillane/quillane.hpp>

using namespace qn::names;

namespace {
QN_NAME(k_df_meta, "df_meta")
} // namespace

PYBIND11_MODULE(assessor, m) {
    qn::ClassBuilder(m, "Assessor", py::make_tuple())
        .doc("Base of the assessors that compare real with synthetic data visually.\n\n"
             "Parameters\n----------\ndf_meta : DataFrameMeta\n    The description of the "
             "data, kept as `df_meta`.")
        .def("__init__", {"self", "df_meta"},
             [](py::handle self, py::handle df_meta) { qn::setattr(self, k_df_meta(), df_meta); })
        .finish();
}

// quillane.common.generative.mock: MockSynthesizer, a synthesizer for tests that resamples its
// training frame.
#include <quillane/quillane.hpp>

namespace {
// Stands in for a synthesizer by drawing rows with replacement from a kept frame. The constructor
// puts a one-row placeholder in _df, learn replaces it with the training frame, and synthesize
// samples whichever is there. preprocess and postprocess pass frames through unchanged and are
// looked up on the instance, so a subclass can replace either one.
QN_NAME(k_df_attr, "_df")
QN_NAME(k_df_meta, "df_meta")
QN_NAME(k_preprocess, "preprocess")
QN_NAME(k_postprocess, "postprocess")
QN_NAME(k_sample, "sample")
QN_NAME(k_ffill, "ffill")
QN_NAME(k_bfill, "bfill")
QN_NAME(k_ones, "ones")
} // namespace

PYBIND11_MODULE(mock, m) {
    m.doc() = "Mock Synthesizer";
    py::object Synthesizer = py::reinterpret_borrow<py::object>(qn::imports().kit.Synthesizer());
    m.attr("Synthesizer") = Synthesizer;

    qn::ClassBuilder(m, "MockSynthesizer", py::make_tuple(Synthesizer))
        .doc("Mock synthesizer for testing purposes. This does not learn but synthesizes data by "
             "resampling from the given DataFrame.")
        .def("__init__", {"self", "df_meta: DataFrameMeta", qn::varkw("kwargs")},
             [](qn::Defining cls, py::handle self, py::object df_meta, py::kwargs kwargs) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())("mock_synthesizer",
                                                                    **kwargs);
                 qn::setattr(self, k_df_meta(), df_meta);
                 py::dict columns;
                 py::handle ones = qn::getattr(qn::imports().numpy.module(), k_ones());
                 // One row of 1.0 per column lets synthesize run before learn: for columns a and
                 // b, a request for three rows gives 1.0 three times in both.
                 for (py::handle c : py::iter(qn::getattr(df_meta, k_columns()))) {
                     columns[c] = ones(1);
                 }
                 qn::setattr(self, k_df_attr(), qn::imports().pandas.DataFrame()(columns));
             })
        .def("learn",
             {"self", "df_train: pd.DataFrame", "num_iterations: Optional[int]",
              "callback: Optional[Callable[[Synthesizer, int, dict], bool]]"_p = py::none(),
              "callback_freq: int"_p = 0, "-> None"},
             [](py::handle self, py::object df_train, std::optional<qn::Exact<py::int_>>,
                py::handle, qn::Exact<py::int_>) {
                 // No copy is made here or in preprocess, so later changes in place to the
                 // caller's frame show in the samples. The iteration count and the callback are
                 // not used.
                 qn::setattr(self, k_df_attr(), qn::getattr(self, k_preprocess())(df_train));
             },
             qn::doc("Keep the preprocessed training frame; nothing is learnt."))
        .def("synthesize",
             {"self", "num_rows: int", "produce_nans: bool"_p = true,
              "progress_callback: Optional[Callable[[int], None]]"_p = py::none(),
              "-> pd.DataFrame"},
             [](py::handle self, qn::Exact<py::int_> num_rows, py::handle produce_nans,
                py::handle) {
                 if (qn::compare(num_rows, py::int_(0), Py_LE)) {
                     qn::raise(PyExc_ValueError, "num_rows must be greater than zero, not " +
                                                     qn::text(num_rows) + ".");
                 }
                 // Drawing with replacement allows more rows than the frame has, such as 5 from 2.
                 // The drawn rows keep their index labels, which can therefore repeat.
                 py::object drawn = qn::getattr(qn::getattr(self, k_df_attr()), k_sample())(
                     num_rows, "replace"_a = true);
                 py::object df = qn::getattr(self, k_postprocess())(drawn);
                 if (!qn::truthy(produce_nans)) {
                     // Filling forward leaves gaps at the top, which filling backward closes:
                     // [NaN, 2, NaN] becomes [NaN, 2, 2] and then [2, 2, 2]. A column with no
                     // value in the draw stays empty.
                     df = qn::getattr(qn::getattr(df, k_ffill())(), k_bfill())();
                 }
                 return df;
             },
             qn::doc("num_rows rows drawn with replacement from the kept frame."))
        .def("preprocess", {"self", "df"}, [](py::handle, py::object df) { return df; },
             qn::doc("The frame kept by learn: the training frame itself."))
        .def("postprocess", {"self", "df"}, [](py::handle, py::object df) { return df; },
             qn::doc("The frame synthesize returns: the drawn rows themselves."))
        .finish();
}

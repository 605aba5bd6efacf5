// quillane.privacy.report: utility functions for generating a text report on privacy.
#include <quillane/privacy.hpp>

namespace {
// Prints a text report on how many synthetic rows reproduce original ones. sanitizer_report
// derives bin widths from the original frame, has Sanitizer.find_unique mark the synthetic rows,
// counts the marks and fills the packaged template with the figures. Metadata and model are made
// when the caller gives none, metadata first because the model is built from it.
QN_NAME(k_find_unique, "find_unique")
QN_NAME(k_joinpath, "joinpath")
QN_NAME(k_read_text, "read_text")
QN_NAME(k_format, "format")

// The template is package data and only package data: no caller text or path is ever filled.
py::str report_template() {
    // Nothing is cached: the template is read again for each report.
    py::object root = qn::imports().std.resource_files()("quillane");
    py::object file = qn::getattr(qn::getattr(root, k_joinpath())("privacy"), k_joinpath())(
        "report_template.txt");
    return qn::getattr(file, k_read_text())();
}

void sanitizer_report(py::handle df_orig, py::handle df_synth, py::handle n_cols,
                      py::object df_meta, py::object df_model, py::handle distance_step,
                      py::handle skip_categorical) {
    qn::require_exact(n_cols, &PyLong_Type, "n_cols", true);
    const double step = qn::privacy::real_arg(distance_step, "distance_step");
    auto &kit = qn::imports().kit;
    if (df_meta.is_none() || !qn::truthy(df_meta)) {
        df_meta = qn::getattr(kit.MetaExtractor(), k_extract())(df_orig);
    }
    if (df_model.is_none() || !qn::truthy(df_model)) {
        df_model = kit.ModelFactory()()(df_meta);
    }
    // The widths come from the original frame alone, and find_unique bins both frames with them,
    // so equal bins mean the same interval on either side.
    py::object distances =
        kit.compute_bin_width()(df_orig, df_meta, df_model, "distance_step"_a = step);
    // The arguments go by position, so their order must stay that of find_unique's signature,
    // synthetic frame first: the mask has one entry per row of that first frame.
    py::object mask = qn::getattr(kit.Sanitizer(), k_find_unique())(df_synth, df_orig, distances,
                                                                   n_cols, skip_categorical);
    // A true entry is a row that matches nothing, so the matches are the remainder: 100 synthetic
    // rows with 97 true entries give 3.
    py::ssize_t unique = 0;
    for (py::handle keep : mask) {
        unique += qn::truthy(keep) ? 1 : 0;
    }
    const py::ssize_t synth_rows = qn::length(df_synth);
    // str.format on the template alone: the values go in as they are, braces included.
    py::object text = qn::getattr(report_template(), k_format())(
        "columns"_a = qn::new_list(qn::getattr(df_synth, k_columns())),
        "synth_n_rows"_a = synth_rows, "orig_n_rows"_a = qn::length(df_orig),
        "n_matches"_a = synth_rows - unique);
    qn::imports().std.print()(text);
}
} // namespace

PYBIND11_MODULE(report, m) {
    m.doc() = "Utility functions for generating a text report on privacy.";
    qn::def_function(
        m, "sanitizer_report",
        {"df_orig: pd.DataFrame", "df_synth: pd.DataFrame", "n_cols: Optional[int]"_p = py::none(),
         "df_meta: Optional[DataFrameMeta]"_p = py::none(),
         "df_model: Optional[DataFrameModel]"_p = py::none(), "distance_step: float"_p = 0.001,
         "skip_categorical: bool"_p = false, "-> None"},
        sanitizer_report,
        qn::doc("Print how many rows of `df_synth` reproduce rows of `df_orig`.\n\n"
                "Rows are matched as Sanitizer.find_unique matches them, over the bin widths of "
                "the\ncolumns that `df_meta` and `df_model` give (both made from `df_orig` when "
                "missing or\nempty). The report lists the synthetic frame's columns, both row "
                "counts and the\nnumber of matching synthetic rows.\n"));
}

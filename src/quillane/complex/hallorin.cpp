// quillane.complex.hallorin: DataImputer, which fills chosen cells of a real frame (masked,
// missing or outlying) with a trained single-table synthesizer's deterministic reconstruction of
// their rows.
#include <quillane/quillane.hpp>

#include <quillane/wrapper.hpp>

#include <string>

namespace {
// Replaces chosen cells of a frame with values that a trained synthesizer reconstructs from the
// whole row. impute_nans and impute_outliers each prepare a working frame and a boolean mask, then
// hand both to impute_mask, which encodes the marked rows and writes back the marked cells through
// write_cells. Row labels are the link between frame, mask and reconstruction, so they must be
// unique. The synthesizer must be trained before an impute call, either beforehand or through
// learn.
QN_NAME(k_encode_deterministic, "_encode_deterministic")
QN_NAME(k_impute_mask, "impute_mask")
QN_NAME(k_is_unique, "is_unique")
QN_NAME(k_size, "size")
QN_NAME(k_infer_objects, "infer_objects")
QN_NAME(k_clip, "clip")
QN_NAME(k_get_loc, "get_loc")
QN_NAME(k_isetitem, "isetitem")
QN_NAME(k_percentile, "percentile")
QN_NAME(k_warning, "warning")

PyObject *g_logger = nullptr; // the module's logger, kept for the life of the process

using qn::wrapper::report;

// Cells are matched by row label, so a label held by two rows would write one row's values into
// both.
void require_unique_labels(py::handle df) {
    // Runs before the working copy is made and before the synthesizer is used, so a frame that is
    // refused here has not been changed.
    if (!qn::truthy(qn::getattr(qn::getattr(df, k_index()), k_is_unique()))) {
        qn::raise(PyExc_ValueError, "Given df has repeated row labels; the imputer matches rows "
                                    "by label, so every row needs a label of its own.");
    }
}

// With inplace the result is the caller's own object, so later writes reach it; otherwise they go
// to a copy. Callers return this frame in both cases.
py::object working_frame(py::handle df, bool inplace) {
    return inplace ? qn::self_ref(df) : qn::getattr(df, k_copy())();
}

// Swaps the column as a whole instead of writing into it, which lets its dtype change. get_loc
// yields a single integer only for a name that occurs once, so column names need to be unique.
void replace_column(py::handle frame, py::handle col, py::handle column) {
    py::object position = qn::getattr(qn::getattr(frame, k_columns()), k_get_loc())(col);
    qn::getattr(frame, k_isetitem())(position, column);
}

// Writes values (labelled by row) into those cells of frame[col]. A reconstruction of another
// type (floats for an integer column) replaces the whole column with one that holds both, so no
// cell is cast and pandas warns of no incompatible item.
void write_cells(py::handle frame, py::handle col, py::handle index, py::handle values) {
    py::object old = qn::get_item(frame, col);
    py::object old_dtype = qn::getattr(old, k_dtype());
    py::object object_dtype = qn::imports().numpy.dtype()("O");
    // Direct assignment is possible in two cases: the dtypes agree, or the column holds objects
    // and can take any value. An int64 column given float values goes the longer way below.
    if (qn::compare(old_dtype, qn::getattr(values, k_dtype()), Py_EQ) ||
        qn::compare(old_dtype, object_dtype, Py_EQ)) {
        py::object loc = qn::getattr(frame, k_loc());
        if (PyObject_SetItem(loc.ptr(), py::make_tuple(index, col).ptr(), values.ptr()) < 0) {
            throw py::error_already_set();
        }
        return;
    }
    // Written by position into a fresh array, and the column replaced through isetitem: pandas'
    // chained-assignment checks count references as Python code holds them, and would take the
    // objects held here for temporaries.
    py::object cells = qn::getattr(qn::getattr(old, k_astype())(object_dtype), k_to_numpy())();
    // Turns labels into row positions. An absent label would give -1, which numpy reads as the
    // last row; impute_mask has by then looked up the same labels in the reconstruction, where an
    // absent one raises.
    py::object positions = qn::getattr(qn::getattr(frame, k_index()), k_get_indexer())(index);
    py::object written = qn::getattr(qn::getattr(values, k_astype())(object_dtype), k_to_numpy())();
    if (PyObject_SetItem(cells.ptr(), positions.ptr(), written.ptr()) < 0) {
        throw py::error_already_set();
    }
    // Built on the frame's own index and name, so the new column lines up with the rows it
    // replaces.
    py::object column = qn::imports().pandas.Series()(cells, "index"_a = qn::getattr(frame, k_index()),
                                                      "name"_a = col);
    // Narrows the object column again where its values allow. Integers 1, 2, 3 whose second cell
    // was rebuilt as 2.5 end up as a float column 1.0, 2.5, 3.0.
    replace_column(frame, col, qn::getattr(column, k_infer_objects())());
}

// Encodes only the rows with a marked cell, but passes them with all their columns, so the
// unmarked cells inform the reconstruction. Unmarked cells are not written back.
py::object impute_mask(py::handle self, py::handle df, py::handle mask, py::handle produce_nans,
                       py::handle inplace, py::handle callback) {
    py::object df_size = qn::getattr(df, k_size());
    py::object mask_size = qn::getattr(mask, k_size());
    // Compares numbers of cells, not shapes: 3 by 4 and 2 by 6 both count 12. Matching labels and
    // columns remain the caller's duty, as the steps below look both up by name.
    if (!qn::compare(df_size, mask_size, Py_EQ)) {
        qn::raise(PyExc_ValueError,
                  "Given dataframe and mask must have same size, given df.size=" +
                      qn::text(df_size) + " and mask.size=" + qn::text(mask_size));
    }
    require_unique_labels(df);
    py::object frame = working_frame(df, qn::truthy(inplace));
    // Summing booleans across a row counts its marked cells, so the comparison with 0 gives one
    // flag per row: true, false, true sums to 2 and selects the row.
    py::object rows = qn::getattr(mask, k_sum())("axis"_a = 1);
    rows = qn::steal(PyObject_RichCompare(rows.ptr(), py::int_(0).ptr(), Py_GT));
    // With nothing marked the synthesizer is not called at all; progress jumps straight to 100.
    if (!qn::truthy(qn::getattr(rows, k_any())())) {
        report(callback, 100);
        return frame;
    }
    // The flags are a Series labelled like the mask, and pandas matches them to the frame's rows
    // by label.
    py::object chosen = qn::get_item(qn::getattr(frame, k_loc()), rows);
    py::object encoded = qn::getattr(qn::wrapper::synthesizer_of(self), k_encode_deterministic())(
        chosen, "produce_nans"_a = produce_nans);
    report(callback, 60);
    py::object columns = qn::getattr(frame, k_columns());
    const py::ssize_t n_columns = qn::length(columns);
    py::object mask_index = qn::getattr(mask, k_index());
    py::object encoded_loc = qn::getattr(encoded, k_loc());
    py::ssize_t i = 0;
    for (py::handle col : py::iter(columns)) {
        // Filters the mask's labels by this column's flags. A row marked here was also selected by
        // the row count above, so its label is among the encoded rows, provided the encoder keeps
        // the labels it was given.
        py::object index = qn::get_item(mask_index, qn::get_item(mask, col));
        // An untouched column is skipped entirely, so its dtype cannot change.
        if (qn::length(index) > 0) {
            write_cells(frame, col, index, qn::get_item(encoded_loc, py::make_tuple(index, col)));
        }
        // Counting before reporting makes the last column land on 100. Three columns report 73, 86
        // and 100, as the integer division rounds down. A frame without columns never reaches the
        // division.
        ++i;
        report(callback, 60 + ((i * 40) / n_columns));
    }
    return frame;
}

// The mask is simply isna of the working frame, so whatever pandas counts as missing is filled,
// None in object columns included.
py::object impute_nans(py::handle self, py::handle df, py::handle inplace, py::handle callback) {
    require_unique_labels(df);
    report(callback, 0);
    py::object frame = working_frame(df, qn::truthy(inplace));
    py::object nans = qn::getattr(frame, k_isna())();
    // The first sum counts per column and the second adds those counts up to one number.
    py::object total = qn::getattr(qn::getattr(nans, k_sum())(), k_sum())();
    // The frame returned here is still a copy unless inplace was asked for, so callers can modify
    // the result in the same way in either case.
    if (qn::compare(total, py::int_(0), Py_EQ)) {
        qn::getattr(py::handle(g_logger), k_warning())(
            "Given df doesn't contain NaNs. Returning it as it is.");
        return frame;
    }
    // The frame is already the working one, so inplace avoids a second copy and the return value
    // can be ignored. produce_nans is false because a missing reconstruction would leave the gap
    // unfilled. The call goes through the Python attribute, so a subclass's impute_mask is used.
    qn::getattr(self, k_impute_mask())(frame, nans, "inplace"_a = true, "produce_nans"_a = false,
                                       "progress_callback"_a = callback);
    return frame;
}

// Finds outliers per column, clips them to the bounds, and then has the same cells imputed.
// Clipping comes first so that the synthesizer encodes the rows without their extreme values.
py::object impute_outliers(py::handle self, py::handle df, py::handle outliers_percentile,
                           py::handle inplace, py::handle callback) {
    const double p = qn::wrapper::real(outliers_percentile, "outliers_percentile");
    require_unique_labels(df);
    report(callback, 0);
    py::object frame = working_frame(df, qn::truthy(inplace));
    py::object columns = qn::getattr(frame, k_columns());
    // Starts all false with the frame's labels and columns; columns skipped in the loop stay false
    // and are therefore not imputed.
    py::object outliers = qn::imports().pandas.DataFrame()(
        false, "index"_a = qn::getattr(frame, k_index()), "columns"_a = columns);
    py::list percentiles;
    // The share p is split evenly between both tails, and numpy expects percentages: 0.05 gives
    // 2.5 and 97.5. A share of 0 gives the minimum and maximum, which marks nothing.
    percentiles.append(100.0 * p / 2.0);
    percentiles.append(100.0 - 100.0 * p / 2.0);
    for (py::handle col : py::iter(columns)) {
        py::object column = qn::get_item(frame, col);
        const std::string kind = qn::text(qn::getattr(qn::getattr(column, k_dtype()), k_kind()));
        // Only floating-point and signed integer columns are examined; text, booleans, dates and
        // unsigned integers pass through untouched.
        if (kind != "f" && kind != "i") {
            continue;
        }
        // Over every value, missing ones included: a column with a missing value gets missing
        // bounds, so none of its cells is an outlier.
        py::object bounds = qn::getattr(qn::imports().numpy.module(), k_percentile())(
            qn::getattr(column, k_to_numpy())(), percentiles);
        py::object start = qn::get_item(bounds, py::int_(0));
        py::object end = qn::get_item(bounds, py::int_(1));
        // Both comparisons are strict, so a value on a bound stays. For the integers 0 to 100 and
        // a share of 0.05, the bounds are 2.5 and 97.5, and 0, 1, 2, 98, 99 and 100 are marked. A
        // constant column has no outliers.
        py::object above = qn::steal(PyObject_RichCompare(column.ptr(), end.ptr(), Py_GT));
        py::object below = qn::steal(PyObject_RichCompare(column.ptr(), start.ptr(), Py_LT));
        py::object marked = qn::binary(PyNumber_Or, above, below);
        if (PyObject_SetItem(outliers.ptr(), col.ptr(), marked.ptr()) < 0) {
            throw py::error_already_set();
        }
        if (qn::truthy(qn::getattr(marked, k_any())())) {
            // Bounds may be fractional, so clipping an integer column can yield floats; replacing
            // the whole column allows that change of dtype.
            replace_column(frame, col,
                           qn::getattr(column, k_clip())("lower"_a = start, "upper"_a = end));
        }
    }
    qn::getattr(self, k_impute_mask())(frame, outliers, "produce_nans"_a = false,
                                       "inplace"_a = true, "progress_callback"_a = callback);
    return frame;
}
} // namespace

PYBIND11_MODULE(hallorin, m) {
    m.doc() = "Imputation of chosen cells of a real frame by a trained single-table synthesizer.";
    py::object logger = qn::imports().std.getLogger()("quillane.complex.hallorin");
    // The extra reference belongs to g_logger and is not given back, so the raw pointer stays
    // valid after the local object is gone.
    g_logger = logger.inc_ref().ptr();
    m.attr("logger") = logger;

    py::object DataImputer =
        qn::ClassBuilder(m, "DataImputer")
            .doc("Fills chosen cells of a real frame with a trained synthesizer's deterministic "
                 "reconstruction\nof the rows that hold them.\n\n"
                 "Rows are matched by label, so every row of a frame needs a label of its own.\n\n"
                 "Parameters\n----------\n"
                 "synthesizer : PlexarSynthesizer\n    The synthesizer that reconstructs rows, "
                 "trained already or through learn;\n    held by reference.\n\n"
                 "Examples\n--------\n"
                 ">>> imputer = DataImputer(synthesizer)\n"
                 ">>> df_full = imputer.impute_nans(df)\n")
            .def("__init__", {"self", "synthesizer: PlexarSynthesizer"},
                 [](py::handle self, py::handle synthesizer) {
                     qn::wrapper::adopt(self, synthesizer);
                 })
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) { return qn::wrapper::text_form("DataImputer", self); })
            .def("learn",
                 {"self", "df_train: pd.DataFrame", "num_iterations: Optional[int]",
                  "callbacks: Optional[List[tf.keras.callbacks.Callback]]"_p = py::none(),
                  "verbose: int"_p = 1, "-> None"},
                 [](py::handle self, py::handle df_train,
                    std::optional<qn::Exact<py::int_>> num_iterations,
                    std::optional<qn::Exact<py::list>> callbacks, qn::Exact<py::int_> verbose) {
                     qn::wrapper::learn(self, df_train, qn::wrapper::or_none(num_iterations),
                                        qn::wrapper::or_none(callbacks), verbose);
                 },
                 qn::doc("Train the wrapped synthesizer (num_iterations None: until its "
                         "stopping rule ends it)."))
            .def("impute_mask",
                 {"self", "df: pd.DataFrame", "mask: pd.DataFrame", "produce_nans: bool"_p = true,
                  "inplace: bool"_p = false,
                  "progress_callback: Optional[Callable[[int], None]]"_p = py::none(),
                  "-> pd.DataFrame"},
                 &impute_mask,
                 qn::doc("The frame with the cells that mask marks replaced by their rows' "
                         "reconstruction.\n\n"
                         "Parameters\n----------\n"
                         "df : pandas.DataFrame\n"
                         "mask : pandas.DataFrame\n    Booleans with the labels and columns of "
                         "df; true marks a cell to replace.\n"
                         "produce_nans : bool, default True\n    Whether a reconstruction may be "
                         "missing.\n"
                         "inplace : bool, default False\n    Work on df itself instead of a "
                         "copy.\n"
                         "progress_callback : callable, optional\n    Called with 60 after the "
                         "reconstruction, then once per column up to 100.\n"))
            .def("impute_nans",
                 {"self", "df: pd.DataFrame", "inplace: bool"_p = false,
                  "progress_callback: Optional[Callable[[int], None]]"_p = py::none(),
                  "-> pd.DataFrame"},
                 &impute_nans, qn::doc("The frame with every missing cell imputed."))
            .def("impute_outliers",
                 {"self", "df: pd.DataFrame", "outliers_percentile: float"_p = 0.05,
                  "inplace: bool"_p = false,
                  "progress_callback: Optional[Callable[[int], None]]"_p = py::none(),
                  "-> pd.DataFrame"},
                 &impute_outliers,
                 qn::doc("The frame with the values of numeric columns outside the "
                         "outliers_percentile / 2 and\n1 - outliers_percentile / 2 percentiles "
                         "clipped to them and then imputed."))
            .def("_get_values", {"self", "-> List[Value]"},
                 [](py::handle self) { return qn::wrapper::values(self); },
                 qn::doc("The synthesizer's Value layers."))
            .def("_get_losses", {"self", "data: Optional[Dict[str, tf.Tensor]]"_p = py::none(),
                              "-> Dict[str, tf.Tensor]"},
                 [](py::handle self, std::optional<qn::Exact<py::dict>> data) {
                     return qn::wrapper::losses(self, qn::wrapper::or_none(data));
                 },
                 qn::doc("The synthesizer's losses, computed on data when it is given."))
            .finish();
    // Taken from the class dictionary, so fit is the same function object as learn. A subclass
    // that overrides learn alone still inherits this fit.
    DataImputer.attr("fit") = qn::get_item(qn::getattr(DataImputer, k_dunder_dict()), py::str("learn"));
}

// insight.metrics.base: the metric framework: TwoColumnMetric, the base of every metric of two
// columns, and the wrappers that map a metric over the columns of two frames (TwoColumnMap) or
// over the column pairs of one frame (CorrMatrix) and of two (DiffCorrMatrix).
#include <quillane/quillane.hpp>

#include <pybind11/numpy.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {
// Calls Python metric objects on pairs of pandas columns and gathers their results in float64
// frames. A metric call first asks check_column_types and goes on to _compute_metric when the
// answer is true; otherwise it returns None, which the wrappers turn into NaN. The wrappers keep
// the metric and its name as Python attributes set in __init__, so construction must come before a
// call. Columns are mostly taken by position, and the matrix wrappers share one routine, which the
// difference wrapper runs on both frames before subtracting.
QN_NAME(k_check, "check")
QN_NAME(k_metric, "metric")
QN_NAME(k_symmetric, "symmetric")
QN_NAME(k_check_column_types, "check_column_types")
QN_NAME(k_compute_metric, "_compute_metric")
QN_NAME(k_iloc, "iloc")
QN_NAME(k_equals, "equals")

constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();

// A metric's result as a float: None (the metric does not apply) becomes NaN.
double as_value(py::handle v) {
    // None must be handled before the conversion below, which would fail on it with a TypeError.
    if (v.is_none()) {
        return k_nan;
    }
    const double d = PyFloat_AsDouble(v.ptr());
    // -1.0 is both a possible metric value and the error return of PyFloat_AsDouble, so only a
    // pending Python exception tells them apart. That exception is passed on unchanged.
    if (d == -1.0 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    return d;
}

// A metric without the attribute gives None rather than an AttributeError, so a plain callable can
// be wrapped too.
py::object metric_name(py::handle metric) { return py::getattr(metric, k_name(), py::none()); }

// A metric that does not declare itself symmetric counts as asymmetric: this costs more calls but
// cannot copy a wrong value across the diagonal.
bool symmetric(py::handle metric) {
    return qn::truthy(py::getattr(metric, k_symmetric(), py::bool_(false)));
}

// The i-th column of a frame as a series, by position, so that repeated labels stay apart.
py::object column_at(py::handle df, py::ssize_t i) {
    // The same as df.iloc[:, i]. Selecting by label would return a frame, not a series, when the
    // label occurs twice.
    return qn::get_item(qn::getattr(df, k_iloc()),
                        py::make_tuple(py::slice(py::none(), py::none(), py::none()), i));
}

// The metric of every column pair of one frame, NaN where it does not apply.
py::object corr_matrix(py::handle metric, py::handle df) {
    // The labels serve again below as both index and columns of the result, so row i and column i
    // belong to series i.
    py::object columns = qn::getattr(df, k_columns());
    const py::ssize_t n = qn::length(columns);
    // The series are taken out once, n selections in all, and reused by the up to n * n metric
    // calls.
    std::vector<py::object> series;
    series.reserve(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        series.push_back(column_at(df, i));
    }
    // The array starts uninitialised, so the loops must write all n * n cells. It is stored row by
    // row, which is why cell (i, j) lies at i * n + j.
    py::array_t<double> out({n, n});
    double *cells = out.mutable_data();
    const bool sym = symmetric(metric);
    for (py::ssize_t i = 0; i < n; ++i) {
        // With a symmetric metric j starts at the diagonal, and the cells below it are filled by
        // mirroring. For n = 3 that makes 6 calls instead of 9; the diagonal itself is computed,
        // not assumed.
        for (py::ssize_t j = sym ? i : 0; j < n; ++j) {
            // The row's column is the first argument and the other the second, which matters for
            // an asymmetric metric. An exception from the metric ends the whole matrix.
            const double v = as_value(metric(series[static_cast<size_t>(i)],
                                             series[static_cast<size_t>(j)]));
            cells[i * n + j] = v;
            if (sym) {
                cells[j * n + i] = v;
            }
        }
    }
    return qn::imports().pandas.DataFrame()(out, "index"_a = columns, "columns"_a = columns);
}
} // namespace

PYBIND11_MODULE(base, m) {
    m.attr("np") = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    m.attr("pd") = py::reinterpret_borrow<py::object>(qn::imports().pandas.module());

    // The object is built with no base class given and is itself the base for concrete metrics.
    // Its settings are ordinary Python attributes, so a subclass changes behaviour by overriding
    // them.
    py::object TwoColumnMetric =
        qn::ClassBuilder(m, "TwoColumnMetric")
            .doc("A metric of two columns.\n\n"
                 "Called with two series, it returns a number, or None when the kinds of the\n"
                 "columns do not fit the metric. A subclass sets the class attribute `name` and,\n"
                 "when exchanging the columns never changes the value, `symmetric`; it says which\n"
                 "columns it takes in `check_column_types` and computes in `_compute_metric`.\n\n"
                 "Parameters\n----------\n"
                 "check : SDKCheck, optional\n"
                 "    Tells the kinds of columns apart; a new SDKCheck when None.")
            .attr("name", py::none())
            .attr("symmetric", py::bool_(false))
            .def("__init__", {"self", "check"_p = py::none()},
                 [](py::handle self, py::object check) {
                     // The default checker is made during construction, not as a default value in
                     // the signature, so importing the module does not create one.
                     if (check.is_none()) {
                         check = qn::imports().kit.SDKCheck()();
                     }
                     qn::setattr(self, k_check(), check);
                 })
            .def("check_column_types",
                 {"self", "sr_a: pd.Series", "sr_b: pd.Series", "check"_p = py::none(), "-> bool"},
                 [](py::handle, py::handle, py::handle, py::handle) { return true; },
                 qn::doc("Whether the metric applies to the two columns, as `check` (by default the\n"
                         "metric's own) tells their kinds."))
            .def_abstract("_compute_metric", {"self", "sr_a: pd.Series", "sr_b: pd.Series"},
                          qn::doc("The metric of two columns whose kinds fit."))
            .def("__call__", {"self", "sr_a: pd.Series", "sr_b: pd.Series"},
                 [](py::handle self, py::handle sr_a, py::handle sr_b) -> py::object {
                     // Looked up on self so that a subclass's override is the one called. No check
                     // is passed, so an override receives None and has to fall back on the
                     // metric's own. The base version accepts any pair.
                     if (!qn::truthy(qn::getattr(self, k_check_column_types())(sr_a, sr_b))) {
                         return py::none();
                     }
                     return qn::getattr(self, k_compute_metric())(sr_a, sr_b);
                 },
                 qn::doc("The metric of the two columns, or None when it does not apply."))
            .def("__repr__", {"self", "-> str"},
                 [](py::handle self) { return py::str(qn::type_name(self) + "()"); })
            .finish();
    (void)TwoColumnMetric;

    qn::ClassBuilder(m, "TwoColumnMap")
        .doc("A metric of two columns applied to each column of two frames.\n\n"
             "Called with two frames, it returns a frame with one row per column of the first\n"
             "frame that the second also has, labelled by column name, whose column \"metric_val\"\n"
             "holds the metric of the two columns of that name (NaN where it does not apply).")
        .def("__init__", {"self", "metric"},
             [](py::handle self, py::object metric) {
                 qn::setattr(self, k_metric(), metric);
                 // The name is copied here; renaming the metric later does not change the
                 // wrapper's name.
                 qn::setattr(self, k_name(), metric_name(metric));
             })
        .def("__call__", {"self", "df_old: pd.DataFrame", "df_new: pd.DataFrame", "-> pd.DataFrame"},
             [](py::handle self, py::handle df_old, py::handle df_new) {
                 py::object metric = qn::getattr(self, k_metric());
                 py::object old_columns = qn::getattr(df_old, k_columns());
                 py::object new_columns = qn::getattr(df_new, k_columns());
                 // True when both frames have equal labels in the same order. Pairing by position
                 // is then right even for repeated labels: with columns a, a in both, the first a
                 // meets the first and the second the second.
                 const bool same = qn::truthy(qn::getattr(old_columns, k_equals())(new_columns));
                 py::list names;
                 std::vector<double> values;
                 const py::ssize_t n = qn::length(old_columns);
                 for (py::ssize_t i = 0; i < n; ++i) {
                     py::object name = qn::get_item(old_columns, py::int_(i));
                     py::object other;
                     if (same) {
                         other = column_at(df_new, i);
                     } else if (qn::contains(new_columns, name)) {
                         // The labels differ somewhere, so the partner is found by name and may
                         // stand at another position.
                         other = qn::get_item(df_new, name);
                     } else {
                         // A column missing from the second frame gets no row, and one found only
                         // there is not visited. With a, b, c against c, a the result has the rows
                         // a and c, in the first frame's order.
                         continue;
                     }
                     // Name and value are appended in the same pass, after the skip above, so the
                     // i-th label belongs to the i-th value.
                     names.append(name);
                     values.push_back(as_value(metric(column_at(df_old, i), other)));
                 }
                 // Sized by the values gathered, not by n, since columns may have been skipped.
                 // With no shared column the result is a frame of no rows that still has its
                 // metric_val column.
                 py::array_t<double> column(static_cast<py::ssize_t>(values.size()));
                 std::copy(values.begin(), values.end(), column.mutable_data());
                 py::dict data;
                 data["metric_val"] = column;
                 // The object dtype keeps the index of one kind whatever the labels are, even when
                 // there are none.
                 return qn::imports().pandas.DataFrame()(
                     data, "index"_a = qn::imports().pandas.Index()(names, "dtype"_a = "object"));
             })
        .finish();

    qn::ClassBuilder(m, "CorrMatrix")
        .doc("A metric of two columns applied to every column pair of one frame.\n\n"
             "Called with a frame, it returns a square frame whose rows and columns are labelled by\n"
             "the frame's columns; the cell (a, b) holds the metric of the columns a and b, NaN\n"
             "where it does not apply.")
        .def("__init__", {"self", "metric"},
             [](py::handle self, py::object metric) {
                 qn::setattr(self, k_metric(), metric);
                 qn::setattr(self, k_name(), metric_name(metric));
             })
        .def("__call__", {"self", "df: pd.DataFrame", "-> Optional[pd.DataFrame]"},
             [](py::handle self, py::handle df) {
                 // The metric is read from the attribute at call time, so replacing it on the
                 // wrapper takes effect at the next call.
                 return corr_matrix(qn::getattr(self, k_metric()), df);
             })
        .finish();

    qn::ClassBuilder(m, "DiffCorrMatrix")
        .doc("The difference of a metric's column-pair matrices between two frames.\n\n"
             "Called with two frames (by position or as `df_old`, `df_new`), it returns the\n"
             "matrix of `df_old` minus that of `df_new`, labelled like a CorrMatrix result, NaN\n"
             "where either has no value.")
        .def("__init__", {"self", "metric"},
             [](py::handle self, py::object metric) {
                 qn::setattr(self, k_metric(), metric);
                 qn::setattr(self, k_name(), metric_name(metric));
             })
        .def("__call__",
             {"self", "df_old: pd.DataFrame", "df_new: pd.DataFrame", "-> Optional[pd.DataFrame]"},
             [](py::handle self, py::handle df_old, py::handle df_new) {
                 py::object metric = qn::getattr(self, k_metric());
                 // pandas subtracts by label, not by position, so a different column order in the
                 // second frame still pairs the right cells: 0.8 in the first and 0.5 in the
                 // second give 0.3. A column found in one frame only becomes a row and a column of
                 // NaN. C++ does not fix which of the two matrices is computed first.
                 return qn::binary(PyNumber_Subtract, corr_matrix(metric, df_old),
                                   corr_matrix(metric, df_new));
             })
        .finish();
}

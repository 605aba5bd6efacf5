// quillane.privacy.utils: the binning by which the sanitizer and its report compare synthetic
// rows with real ones: a bin width per column (compute_bin_width) and the frame of bins
// (bin_df), in which two values of one bin, or two missing values, are equal.
#include <quillane/columns.hpp>
#include <quillane/masks.hpp>
#include <quillane/privacy.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {
QN_NAME(k_iloc, "iloc")

bool numeric_or_datetime(py::handle sr) {
    const std::string kind = qn::text(qn::getattr(qn::getattr(sr, k_dtype()), k_kind()));
    return kind == "i" || kind == "u" || kind == "f" || kind == "M";
}

// distance_step times the spread between the 1st and 99th percentiles; NaN when the column has
// no number.
double spread_width(py::handle sr, double step) {
    qn::f64_array values = qn::float_values(sr);
    const double *v = values.data();
    const py::ssize_t n = values.size();
    bool any = false;
    for (py::ssize_t i = 0; i < n && !any; ++i) {
        any = !std::isnan(v[i]);
    }
    if (!any) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    qn::f64_array p = qn::imports().numpy.nanpercentile()(values, py::make_tuple(1.0, 99.0));
    if (p.size() != 2) {
        qn::raise(PyExc_ValueError, "The percentiles of column '" + qn::text(sr.attr("name")) +
                                        "' could not be computed.");
    }
    return step * (p.data()[1] - p.data()[0]);
}

py::dict compute_bin_width(py::handle df, py::handle df_meta, py::handle df_model,
                           py::handle distance_step) {
    const double step = qn::privacy::real_arg(distance_step, "distance_step");
    py::handle ContinuousModel = qn::imports().kit.ContinuousModel();
    py::object columns = qn::getattr(df, k_columns());
    py::dict out;
    for (py::handle name : df_meta) {
        if (!qn::contains(columns, name)) {
            continue;
        }
        py::object width = py::none();
        py::object sr = qn::get_item(df, name);
        if (numeric_or_datetime(sr) && qn::contains(df_model, name) &&
            qn::is_instance(qn::get_item(df_model, name), ContinuousModel)) {
            const double w = spread_width(sr, step);
            if (std::isfinite(w) && w != 0.0) {
                width = py::float_(w);
            }
        }
        out[name] = width;
    }
    return out;
}

// floor(x / width) as an integer, the extremes standing for bins beyond the int64 range.
std::int64_t bin_number(double x, double width) {
    const double q = std::floor(x / width);
    constexpr double top = 9223372036854775808.0; // 2^63
    if (q >= top) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (q < -top) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(q);
}

// The binned column as a series on the index of `sr`: bins as int64, or, when a value is
// missing, as objects with None in the missing cells.
py::object width_bins(py::handle sr, double width) {
    qn::f64_array values = qn::float_values(sr);
    const py::ssize_t n = values.size();
    const double *v = values.data();
    py::array_t<std::int64_t> bins(n);
    std::int64_t *b = bins.mutable_data();
    bool any_missing = false;
    {
        py::gil_scoped_release nogil; // v, b and n only
        for (py::ssize_t i = 0; i < n; ++i) {
            const bool missing = std::isnan(v[i]);
            any_missing = any_missing || missing;
            b[i] = missing ? 0 : bin_number(v[i], width);
        }
    }
    if (!any_missing) {
        return qn::imports().pandas.Series()(bins, "index"_a = qn::getattr(sr, k_index()),
                                             "copy"_a = false);
    }
    py::array cells = qn::masks::new_objects(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        PyObject *cell = std::isnan(v[i]) ? py::none().release().ptr() : PyLong_FromLongLong(b[i]);
        if (cell == nullptr) {
            throw py::error_already_set();
        }
        qn::masks::put(cells, i, cell);
    }
    return qn::imports().pandas.Series()(cells, "index"_a = qn::getattr(sr, k_index()),
                                         "dtype"_a = "object", "copy"_a = false);
}

// The column itself when nothing is missing, else its cells as objects with None for missing.
py::object exact_values(py::handle sr) {
    qn::masks::Cells c = qn::masks::cells_of(sr);
    if (std::find(c.missing.begin(), c.missing.end(), 1) == c.missing.end()) {
        return py::reinterpret_borrow<py::object>(sr);
    }
    py::array cells = qn::masks::new_objects(c.n);
    for (py::ssize_t i = 0; i < c.n; ++i) {
        PyObject *cell = c.is_missing(i) ? Py_None : c.at(i);
        Py_INCREF(cell);
        qn::masks::put(cells, i, cell);
    }
    return qn::imports().pandas.Series()(cells, "index"_a = qn::getattr(sr, k_index()),
                                         "dtype"_a = "object", "copy"_a = false);
}

py::object bin_df(py::handle df, py::handle distances, py::handle) {
    qn::require_exact(distances, &PyDict_Type, "distances");
    py::dict binned;
    for (auto item : py::reinterpret_borrow<py::dict>(distances)) {
        py::object sr = qn::get_item(df, item.first);
        binned[item.first] = item.second.is_none()
                                 ? exact_values(sr)
                                 : width_bins(sr, qn::privacy::real_arg(item.second, "distances"));
    }
    // A new frame from whole columns; setting columns of a shallow copy would look to pandas
    // like a chained assignment.
    py::object columns = qn::getattr(df, k_columns());
    py::object iloc = qn::getattr(df, k_iloc());
    py::dict data;
    for (py::ssize_t j = 0; j < qn::length(columns); ++j) {
        py::object name = qn::get_item(columns, py::int_(j));
        PyObject *b = PyDict_GetItemWithError(binned.ptr(), name.ptr());
        if (b == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        data[py::int_(j)] =
            b != nullptr ? py::reinterpret_borrow<py::object>(b)
                         : qn::get_item(iloc, py::make_tuple(py::slice(py::none(), py::none(),
                                                                       py::none()),
                                                             j));
    }
    // The series share the frame's index, so pandas aligns nothing (repeated labels included).
    py::object out = data.empty()
                         ? qn::imports().pandas.DataFrame()("index"_a = qn::getattr(df, k_index()))
                         : qn::imports().pandas.DataFrame()(data);
    qn::setattr(out, k_columns(), columns);
    return out;
}
} // namespace

PYBIND11_MODULE(utils, m) {
    m.doc() = "Binning of frames for comparing synthetic rows with original ones.";
    qn::def_function(
        m, "compute_bin_width",
        {"df: pd.DataFrame", "df_meta: DataFrameMeta", "df_model: DataFrameModel",
         "distance_step: float", "-> Dict[str, Optional[float]]"},
        compute_bin_width,
        qn::doc("The bin width of every column of `df_meta` that `df` holds, in meta order.\n\n"
                "A numeric or date-time column whose model in `df_model` is continuous gets\n"
                "`distance_step` times the spread between its 1st and 99th percentiles (date-times\n"
                "in nanoseconds); any other column, and one whose width would be zero or not\n"
                "finite, gets None and is compared by its exact values.\n"));
    qn::def_function(
        m, "bin_df",
        {"df: pd.DataFrame", "distances: Dict[str, Optional[float]]",
         "df_meta: Optional[DataFrameMeta]", "-> pd.DataFrame"},
        bin_df,
        qn::doc("A new frame of the rows of `df`, in their order and with their labels, binned.\n\n"
                "Each column with a width holds the integer floor(value / width), counted from 0 so\n"
                "that two frames bin alike; each column with None keeps its values. In both, every\n"
                "missing value becomes None, so missing values compare equal. Other columns are\n"
                "left as they are; `df` is not changed.\n"));
}

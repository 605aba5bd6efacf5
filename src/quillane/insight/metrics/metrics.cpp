// quillane.insight.metrics.metrics: the kit's metrics of two columns: the Kolmogorov-Smirnov
// distance, Kendall's tau and the categorical logistic R².
#include <quillane/columns.hpp>
#include <quillane/stats.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {
// Each metric class here pairs a kind check with a computation, and the framework-style call in
// the base class runs the first before the second. The computations copy the columns into plain
// buffers, drop missing values, and hand the numeric work to the statistics helpers or to
// scikit-learn. The distance drops missing values per column, while the other two pair rows by
// position and drop a row when either value is missing. The interpreter lock is released only
// around loops over buffers and taken back before any Python object is touched.
QN_NAME(k_check, "check")
QN_NAME(k_max_p_value, "max_p_value")
QN_NAME(k_continuous, "continuous")
QN_NAME(k_categorical, "categorical")
QN_NAME(k_ordinal, "ordinal")
QN_NAME(k_predict_proba, "predict_proba")

using qn::f64_array;
using qn::i64_array;

// A check passed with the call wins over the one stored on the metric. This is how the base
// class's per-call data-frame model takes effect.
py::object check_of(py::handle self, py::handle check) {
    return check.is_none() ? qn::getattr(self, k_check()) : py::reinterpret_borrow<py::object>(check);
}

// Calls the check's method for the kind on the series and reduces the answer to a truth value.
bool is(py::handle check, const qn::Name &kind, py::handle sr) {
    return qn::truthy(qn::getattr(check, kind)(sr));
}

// The non-NaN values of a buffer, ascending.
std::vector<double> sorted_values(const f64_array &values) {
    const double *x = values.data();
    const py::ssize_t n = values.size();
    std::vector<double> out;
    {
        py::gil_scoped_release nogil; // x, n and out only
        // Reserves for the case without missing values, so the loop does not reallocate.
        out.reserve(static_cast<size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) {
            if (!std::isnan(x[i])) {
                out.push_back(x[i]);
            }
        }
        // NaN has to be gone by now: it compares false with everything, which breaks the ordering
        // std::sort requires.
        std::sort(out.begin(), out.end());
    }
    return out;
}

// Each column is filtered on its own, so the two samples may differ in length and rows need not
// correspond. For the values 1, 2 against 2, 3 the distribution functions differ by at most 0.5.
double ks_distance(py::handle sr_a, py::handle sr_b) {
    const std::vector<double> a = sorted_values(qn::float_values(sr_a));
    const std::vector<double> b = sorted_values(qn::float_values(sr_b));
    double d = 0.0;
    {
        py::gil_scoped_release nogil; // a and b only
        d = qn::stats::ks_statistic(a.data(), static_cast<std::int64_t>(a.size()), b.data(),
                                    static_cast<std::int64_t>(b.size()));
    }
    return d;
}

// Guards the loops that read both buffers with one index, where a shorter second column would be
// read past its end. `what` opens the message.
void require_same_length(py::ssize_t n, py::ssize_t m, const char *what) {
    if (n != m) {
        qn::raise(PyExc_ValueError, std::string(what) + " needs two columns of the same length, got " +
                                        std::to_string(n) + " and " + std::to_string(m) +
                                        " values.");
    }
}

// Rows are matched by position, not by index label. The filtered pairs go into two buffers that
// stay aligned because both are appended to in the same step.
py::object kendall_tau(py::handle self, py::handle sr_a, py::handle sr_b) {
    f64_array a = qn::float_values(sr_a);
    f64_array b = qn::float_values(sr_b);
    require_same_length(a.size(), b.size(), "Kendall's tau");
    const double *pa = a.data();
    const double *pb = b.data();
    const py::ssize_t n = a.size();
    qn::stats::Kendall k{};
    {
        py::gil_scoped_release nogil; // pa, pb and the pair buffers only
        std::vector<double> x;
        std::vector<double> y;
        x.reserve(static_cast<size_t>(n));
        y.reserve(static_cast<size_t>(n));
        for (py::ssize_t i = 0; i < n; ++i) {
            if (!std::isnan(pa[i]) && !std::isnan(pb[i])) {
                x.push_back(pa[i]);
                y.push_back(pb[i]);
            }
        }
        k = qn::stats::kendall_tau_b(x.data(), y.data(), static_cast<std::int64_t>(x.size()));
    }
    // Read on each call, so changing max_p_value on the metric takes effect at the next one. It is
    // a Python attribute and has to wait for the lock.
    const double max_p = py::cast<double>(qn::getattr(self, k_max_p_value()));
    // Strict, so the default limit of 1.0 rejects no p-value. A NaN p-value compares false as
    // well, and tau is returned.
    if (k.pvalue > max_p) {
        return py::none();
    }
    return py::float_(k.tau);
}

// A regression over more classes would fit and hold rows × classes probabilities.
constexpr std::int64_t k_max_logistic_classes = 100;

// McFadden's R² of a logistic regression of the categories of `y` on the values of `x`; None
// for more than k_max_logistic_classes categories.
py::object logistic_r2(py::handle sr_x, py::handle sr_y) {
    f64_array xv = qn::float_values(sr_x);
    // Only codes from 0 to k - 1 name a category; the loop below treats others as missing.
    auto [codes, k] = qn::category_codes(sr_y);
    require_same_length(xv.size(), codes.size(), "The logistic R²");
    const double *px = xv.data();
    const std::int64_t *pc = codes.data();
    const py::ssize_t n = xv.size();
    std::vector<double> x;
    std::vector<std::int64_t> y;
    std::vector<std::int64_t> counts;
    {
        py::gil_scoped_release nogil; // px, pc and the local buffers only
        // Rows with both values, and the categories renumbered 0.. over those rows only, so
        // that the classifier's classes are the column numbers of its probabilities.
        std::vector<std::int64_t> remap(static_cast<size_t>(k), -1);
        // Codes 2, 0, 2, -1 with all x present become 0, 1, 0, with the last row dropped, and
        // counts is 2, 1. Categories seen only in dropped rows get no number, so each count is at
        // least 1.
        for (py::ssize_t i = 0; i < n; ++i) {
            const std::int64_t c = pc[i];
            if (std::isnan(px[i]) || c < 0 || c >= k) {
                continue;
            }
            // A reference, so that the number assigned on first sight is stored in remap and found
            // again by later rows of the same category.
            std::int64_t &r = remap[static_cast<size_t>(c)];
            if (r < 0) {
                r = static_cast<std::int64_t>(counts.size());
                counts.push_back(0);
            }
            ++counts[static_cast<size_t>(r)];
            x.push_back(px[i]);
            y.push_back(r);
        }
        // Standardised, so that the default regularisation weighs every column alike.
        if (!x.empty()) {
            double mean = 0.0;
            for (double v : x) {
                mean += v;
            }
            mean /= static_cast<double>(x.size());
            double var = 0.0;
            for (double v : x) {
                var += (v - mean) * (v - mean);
            }
            // The divisor is the full count of rows: values 1 and 3 have mean 2 and deviation 1,
            // and become -1 and 1.
            const double sd = std::sqrt(var / static_cast<double>(x.size()));
            for (double &v : x) {
                // A constant column has deviation 0 and is set to zeros, which avoids dividing by
                // 0 and leaves the model only its intercept.
                v = sd > 0.0 ? (v - mean) / sd : 0.0;
            }
        }
    }
    const std::int64_t classes = static_cast<std::int64_t>(counts.size());
    // Tests the categories left in complete rows, not the k of the whole column, and comes before
    // anything is handed to scikit-learn.
    if (classes > k_max_logistic_classes) {
        return py::none();
    }
    // With one category, or no complete row, there is nothing to separate: scikit-learn refuses to
    // fit a single class, and the null log-likelihood below would be 0. The answer is NaN,
    // distinct from the None for too many categories.
    if (classes < 2) {
        return py::float_(qn::stats::k_nan);
    }
    const py::ssize_t rows = static_cast<py::ssize_t>(x.size());
    // scikit-learn expects a two-dimensional feature matrix, hence a single column rather than a
    // flat array.
    py::array_t<double> features({rows, py::ssize_t{1}});
    std::copy(x.begin(), x.end(), features.mutable_data());
    py::array_t<std::int64_t> target(rows);
    std::copy(y.begin(), y.end(), target.mutable_data());
    py::object model = qn::imports().lib.LogisticRegression()();
    qn::getattr(model, k_fit())(features, target);
    f64_array proba = qn::getattr(model, k_predict_proba())(features);
    // The loop below reads the probabilities by raw offset, so this shape is what keeps i *
    // classes + y inside the buffer.
    if (proba.ndim() != 2 || proba.shape(0) != rows || proba.shape(1) != classes) {
        qn::raise(PyExc_ValueError, "The logistic regression gave probabilities of an unexpected shape.");
    }
    const double *pp = proba.data();
    double r2 = 0.0;
    {
        py::gil_scoped_release nogil; // pp, y and counts only
        // The smallest normal double keeps the logarithm finite, at about -708, when the model
        // gives the true category a probability of 0.
        const double tiny = std::numeric_limits<double>::min();
        double ll = 0.0;
        for (py::ssize_t i = 0; i < rows; ++i) {
            ll += std::log(std::max(pp[i * classes + y[static_cast<size_t>(i)]], tiny));
        }
        double ll_null = 0.0;
        const double total = static_cast<double>(rows);
        for (std::int64_t c : counts) {
            // The frequency model gives each row its category's share. For counts of 2 and 2 this
            // is 4 · ln 0.5 = -2.773; if the fit gives each true category 0.9, ll is 4 · ln 0.9 =
            // -0.421 and R² is 1 - 0.152 = 0.848. At least two non-empty categories make ll_null
            // negative, so the division is defined.
            ll_null += static_cast<double>(c) * std::log(static_cast<double>(c) / total);
        }
        r2 = 1.0 - ll / ll_null;
    }
    return py::float_(r2);
}
} // namespace

PYBIND11_MODULE(metrics, m) {
    // The base is fetched from the kit's imports and shared by all three classes, so that they
    // inherit its call with the optional data-frame model.
    py::object TwoColumnMetric = py::reinterpret_borrow<py::object>(qn::imports().kit.TwoColumnMetric());
    m.attr("TwoColumnMetric") = TwoColumnMetric;
    const py::tuple bases = py::make_tuple(TwoColumnMetric);

    qn::ClassBuilder(m, "KolmogorovSmirnovDistance", bases)
        .doc("The two-sample Kolmogorov-Smirnov statistic of two continuous columns: the largest\n"
             "gap between their empirical distribution functions (date-times by their time\n"
             "values). Missing values are left out.")
        .attr("name", py::str("kolmogorov_smirnov_distance"))
        .attr("symmetric", py::bool_(true))
        .def("check_column_types",
             {"self", "sr_a: pd.Series", "sr_b: pd.Series", "check"_p = py::none(), "-> bool"},
             [](py::handle self, py::handle sr_a, py::handle sr_b, py::handle check) {
                 py::object c = check_of(self, check);
                 return is(c, k_continuous(), sr_a) && is(c, k_continuous(), sr_b);
             })
        .def("_compute_metric", {"self", "sr_a: pd.Series", "sr_b: pd.Series", "-> float"},
             [](py::handle, py::handle sr_a, py::handle sr_b) { return ks_distance(sr_a, sr_b); })
        .finish();

    qn::ClassBuilder(m, "KendallTauCorrelation", bases)
        .doc("Kendall's tau-b of two continuous or ordinal columns, over the rows where both have\n"
             "a value; None when its two-sided asymptotic p-value exceeds `max_p_value`.\n\n"
             "Parameters\n----------\n"
             "max_p_value : float, default 1.0\n"
             "check : SDKCheck, optional")
        .attr("name", py::str("kendall_tau_correlation"))
        .attr("symmetric", py::bool_(true))
        .def("__init__", {"self", "max_p_value: float"_p = 1.0, "check"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::handle max_p_value, py::object check) {
                 // PyFloat_AsDouble returns -1.0 on failure, but -1.0 can also be a real argument,
                 // so only the pending Python error tells them apart. The conversion comes first,
                 // leaving the metric untouched when it fails.
                 const double p = PyFloat_AsDouble(max_p_value.ptr());
                 if (p == -1.0 && PyErr_Occurred()) {
                     throw py::error_already_set();
                 }
                 qn::getattr(qn::super(cls, self), k_dunder_init())("check"_a = check);
                 qn::setattr(self, k_max_p_value(), py::float_(p));
             })
        .def("check_column_types",
             {"self", "sr_a: pd.Series", "sr_b: pd.Series", "check"_p = py::none(), "-> bool"},
             [](py::handle self, py::handle sr_a, py::handle sr_b, py::handle check) {
                 py::object c = check_of(self, check);
                 // Either kind will do for each column separately, so a continuous column may be
                 // paired with an ordinal one.
                 const auto ordered = [&](py::handle sr) {
                     return is(c, k_continuous(), sr) || is(c, k_ordinal(), sr);
                 };
                 return ordered(sr_a) && ordered(sr_b);
             })
        .def("_compute_metric",
             {"self", "sr_a: pd.Series", "sr_b: pd.Series", "-> Optional[float]"},
             [](py::handle self, py::handle sr_a, py::handle sr_b) {
                 return kendall_tau(self, sr_a, sr_b);
             })
        .finish();

    qn::ClassBuilder(m, "CategoricalLogisticR2", bases)
        .doc("McFadden's R² of a logistic regression (scikit-learn's, on the standardised values)\n"
             "of the categorical second column on the continuous first one, over the rows where\n"
             "both have a value: 1 − the model's log-likelihood over that of the category\n"
             "frequencies alone. None for a column of more than 100 categories.")
        .attr("name", py::str("categorical_logistic_r2"))
        .attr("symmetric", py::bool_(false))
        .def("check_column_types",
             {"self", "sr_a: pd.Series", "sr_b: pd.Series", "check"_p = py::none(), "-> bool"},
             [](py::handle self, py::handle sr_a, py::handle sr_b, py::handle check) {
                 py::object c = check_of(self, check);
                 // The roles are fixed by position: the first column is the predictor and the
                 // second the target. A categorical first column fails here and the call gives
                 // None, which is the case SwappedTwoColumnMetric can turn round.
                 return is(c, k_continuous(), sr_a) && is(c, k_categorical(), sr_b);
             })
        .def("_compute_metric",
             {"self", "sr_a: pd.Series", "sr_b: pd.Series", "-> Optional[float]"},
             [](py::handle, py::handle sr_a, py::handle sr_b) { return logistic_r2(sr_a, sr_b); })
        .finish();
}

// insight.metrics.metrics: the framework's metrics of two columns: the earth mover's distance of
// category frequencies and of two histograms, and Cramér's V.
#include <quillane/columns.hpp>
#include <quillane/stats.hpp>

#include <string>
#include <vector>

namespace {
// Supplies concrete metrics as subclasses of TwoColumnMetric, whose __call__ leads to the methods
// here. The two categorical metrics turn values into integer codes, while the histogram metric
// turns its inputs into flat arrays of doubles. In each case sizes are checked first, then raw
// pointers go to a qn::stats function with the GIL released, and the double it returns is the
// metric's value.
QN_NAME(k_check, "check")
QN_NAME(k_bin_edges, "bin_edges")
QN_NAME(k_categorical, "categorical")

using qn::f64_array;
using qn::i64_array;

// An explicit check wins over the one stored by __init__. The metric's __call__ passes none, so
// the stored one is used there.
py::object check_of(py::handle self, py::handle check) {
    return check.is_none() ? qn::getattr(self, k_check()) : py::reinterpret_borrow<py::object>(check);
}

bool both_categorical(py::handle self, py::handle sr_a, py::handle sr_b, py::handle check) {
    py::object c = check_of(self, check);
    py::object categorical = qn::getattr(c, k_categorical());
    // The second column is not examined when the first is already found not to be categorical.
    return qn::truthy(categorical(sr_a)) && qn::truthy(categorical(sr_b));
}

// Adds to the counters without clearing them, so the caller must pass k zeroed ones. Codes outside
// 0 to k - 1 are skipped, which also keeps the writes within bounds: the codes 0, 2, -1, 0 with k
// = 3 give 2, 0, 1.
void count_codes(const std::int64_t *codes, std::int64_t n, std::int64_t k, std::int64_t *counts) {
    for (std::int64_t i = 0; i < n; ++i) {
        if (codes[i] >= 0 && codes[i] < k) {
            ++counts[codes[i]];
        }
    }
}

double category_emd(py::handle sr_a, py::handle sr_b) {
    // The columns may differ in length. The first one's length marks where its rows end in the
    // joined series.
    const std::int64_t na = qn::length(sr_a);
    py::list parts;
    parts.append(sr_a);
    parts.append(sr_b);
    // One factorisation of both columns, so that equal values get equal codes.
    py::object both = qn::imports().pandas.concat()(parts, "ignore_index"_a = true);
    auto [codes, k] = qn::category_codes(both);
    const std::int64_t n = codes.size();
    // The split below reads na codes and then n - na more; with na above n the first part would
    // run past the end and the second would have a negative length.
    if (na > n) {
        qn::raise(PyExc_ValueError, "The columns could not be joined.");
    }
    // One block holds both tables: the first k counters for sr_a, the next k for sr_b. If x is
    // coded 0 and y 1, then x, x, y against y gives 2, 1, 0, 1.
    std::vector<std::int64_t> counts(static_cast<size_t>(2 * k), 0);
    const std::int64_t *c = codes.data();
    // Declared outside the block so that the result outlives it; the GIL is held again before the
    // return.
    double d = 0.0;
    {
        py::gil_scoped_release nogil; // c, counts and the sizes only
        count_codes(c, na, k, counts.data());
        // The order of the two appends above makes the codes from c + na onwards those of sr_b.
        count_codes(c + na, n - na, k, counts.data() + k);
        d = qn::stats::category_emd(counts.data(), k);
    }
    return d;
}

double cramers_v(py::handle sr_a, py::handle sr_b) {
    const std::int64_t n = qn::length(sr_a);
    // Rows are paired by position, the i-th value of one with the i-th of the other, so both
    // columns must have as many; index labels play no part.
    if (qn::length(sr_b) != n) {
        qn::raise(PyExc_ValueError, "Cramér's V needs two columns of the same length, got " +
                                        std::to_string(n) + " and " +
                                        std::to_string(qn::length(sr_b)) + " values.");
    }
    // Each column is coded on its own, unlike in category_emd: the codes index the two sides of a
    // joint table and are not compared with each other.
    auto [a, ka] = qn::category_codes(sr_a);
    auto [b, kb] = qn::category_codes(sr_b);
    // The computation below is told to expect n codes behind each pointer, so both arrays must
    // really hold that many.
    if (a.size() != n || b.size() != n) {
        qn::raise(PyExc_ValueError, "The columns could not be encoded.");
    }
    const std::int64_t *pa = a.data();
    const std::int64_t *pb = b.data();
    double v = 0.0;
    {
        py::gil_scoped_release nogil; // pa, pb and the sizes only
        v = qn::stats::cramers_v(pa, pb, n, ka, kb);
    }
    return v;
}

double binned_emd(py::handle self, py::handle hist_a, py::handle hist_b) {
    // ravel takes any array-like and flattens it, so a 2 by 3 array counts as 6 bins. The local
    // arrays also keep alive the data that the raw pointers below refer to.
    f64_array a = qn::imports().numpy.module().attr("ravel")(hist_a);
    f64_array b = qn::imports().numpy.module().attr("ravel")(hist_b);
    const std::int64_t bins = a.size();
    // One bin count is passed for both histograms, so it has to hold for both.
    if (b.size() != bins) {
        qn::raise(PyExc_ValueError, "The histograms have " + std::to_string(bins) + " and " +
                                        std::to_string(b.size()) + " bins; they must have as many.");
    }
    std::vector<double> centres(static_cast<size_t>(bins));
    py::object edges_obj = qn::getattr(self, k_bin_edges());
    // Without edges the centres are 0, 1, 2 and so on, which makes neighbouring bins one unit
    // apart.
    if (edges_obj.is_none()) {
        for (std::int64_t j = 0; j < bins; ++j) {
            centres[static_cast<size_t>(j)] = static_cast<double>(j);
        }
    } else {
        f64_array edges = qn::imports().numpy.module().attr("ravel")(edges_obj);
        // Bin j lies between edges j and j + 1, so the loop below reads up to e[bins] and needs
        // bins + 1 edges.
        if (edges.size() != bins + 1) {
            qn::raise(PyExc_ValueError, "The histograms have " + std::to_string(bins) +
                                            " bins, so 'bin_edges' must hold " +
                                            std::to_string(bins + 1) + " edges, not " +
                                            std::to_string(edges.size()) + ".");
        }
        const double *e = edges.data();
        for (std::int64_t j = 0; j < bins; ++j) {
            // Edges 0, 1, 3 give the centres 0.5 and 2.0, so moving all the mass from the first
            // bin to the second costs 1.5.
            centres[static_cast<size_t>(j)] = 0.5 * (e[j] + e[j + 1]);
        }
    }
    const double *pa = a.data();
    const double *pb = b.data();
    double d = 0.0;
    {
        py::gil_scoped_release nogil; // pa, pb and centres only
        d = qn::stats::binned_emd(pa, pb, bins, centres.data());
    }
    return d;
}
} // namespace

PYBIND11_MODULE(metrics, m) {
    // Importing the base module creates the class, so this must come before the builders below
    // that name it as their base.
    py::object TwoColumnMetric = py::module_::import("insight.metrics.base").attr("TwoColumnMetric");
    m.attr("TwoColumnMetric") = TwoColumnMetric;
    // Shared by the two categorical metrics, so both accept the same pairs of columns.
    const auto categorical_pair = [](py::handle self, py::handle sr_a, py::handle sr_b,
                                     py::handle check) {
        return both_categorical(self, sr_a, sr_b, check);
    };

    // Being marked symmetric lets CorrMatrix compute one half of its matrix and mirror it. That
    // holds here because exchanging the columns leaves the absolute differences of the shares as
    // they are.
    qn::ClassBuilder(m, "EarthMoversDistance", py::make_tuple(TwoColumnMetric))
        .doc("The earth mover's distance between the category frequencies of two categorical\n"
             "columns, every two categories one unit apart: half the summed absolute difference\n"
             "of the shares of each category. Missing values are not counted.")
        .attr("name", py::str("earth_movers_distance"))
        .attr("symmetric", py::bool_(true))
        .def("check_column_types",
             {"self", "sr_a: pd.Series", "sr_b: pd.Series", "check"_p = py::none(), "-> bool"},
             categorical_pair)
        .def("_compute_metric", {"self", "sr_a: pd.Series", "sr_b: pd.Series", "-> float"},
             [](py::handle, py::handle sr_a, py::handle sr_b) { return category_emd(sr_a, sr_b); })
        .finish();

    // Has no check_column_types of its own, so the inherited one lets any two inputs through. They
    // are histograms already counted, not columns of raw values.
    qn::ClassBuilder(m, "EarthMoversDistanceBinned", py::make_tuple(TwoColumnMetric))
        .doc("The earth mover's distance between two histograms over the same bins.\n\n"
             "Both are normalised to unit mass; the distance is the sum of the absolute\n"
             "differences of their cumulative shares, each times the distance to the next bin\n"
             "centre, in the units of `bin_edges` (bins one unit apart without edges). NaN when a\n"
             "histogram is empty.\n\n"
             "Parameters\n----------\n"
             "check : SDKCheck, optional\n"
             "bin_edges : array-like, optional\n    Ascending edges, one more than there are bins.")
        .attr("name", py::str("earth_movers_distance_binned"))
        .attr("symmetric", py::bool_(true))
        .def("__init__", {"self", "check"_p = py::none(), "bin_edges"_p = py::none()},
             [](qn::Defining cls, py::handle self, py::object check, py::object bin_edges) {
                 // super needs the class that defines this method, not the type of self; with the
                 // latter, a subclass calling this __init__ would end up here again without end.
                 // The base call stores the check or makes the default one.
                 qn::getattr(qn::super(cls, self), k_dunder_init())("check"_a = check);
                 // Stored as given. The number of bins is not known yet, so binned_emd compares
                 // the edges with the histograms on each call.
                 qn::setattr(self, k_bin_edges(), bin_edges);
             })
        .def("_compute_metric", {"self", "sr_a", "sr_b", "-> float"},
             [](py::handle self, py::handle hist_a, py::handle hist_b) {
                 return binned_emd(self, hist_a, hist_b);
             })
        .finish();

    // Exchanging the columns transposes the joint table and leaves the statistic unchanged, hence
    // the symmetric mark. Unlike EarthMoversDistance, it depends on which values share a row, not
    // just on how often each occurs.
    qn::ClassBuilder(m, "CramersV", py::make_tuple(TwoColumnMetric))
        .doc("Cramér's V of two categorical columns, from their table of joint counts (rows\n"
             "with a missing value left out), without bias correction; NaN when either column\n"
             "has fewer than two categories.")
        .attr("name", py::str("cramers_v"))
        .attr("symmetric", py::bool_(true))
        .def("check_column_types",
             {"self", "sr_a: pd.Series", "sr_b: pd.Series", "check"_p = py::none(), "-> bool"},
             categorical_pair)
        .def("_compute_metric", {"self", "sr_a: pd.Series", "sr_b: pd.Series", "-> float"},
             [](py::handle, py::handle sr_a, py::handle sr_b) { return cramers_v(sr_a, sr_b); })
        .finish();
}

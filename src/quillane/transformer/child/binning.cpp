// quillane.transformer.child.binning: BinningTransformer, which replaces the values of one
// number or date-time column by the bins they fall into, with edges learnt from the trimmed
// column and outer edges at the column's extremes.
#include <quillane/quillane.hpp>

#include <optional>
#include <string>

namespace {
// Bin edges are learnt once and reused: fit computes them from the column and stores them on the
// Python object under _bins, and transform hands that value back to pandas' cut. The stored value
// has two shapes, a plain list of edges for numbers and a left-closed IntervalIndex for
// date-times, and transform chooses how to treat the column's extreme values by that shape. The
// keyword arguments given to the constructor reach pandas in both steps, so they must suit both
// calls. Fit has to come before transform, which overwrites the column in the caller's frame.
QN_NAME(k_bins, "bins")
QN_NAME(k_bins_attr, "_bins")
QN_NAME(k_remove_outliers, "remove_outliers")
QN_NAME(k_quantile_based, "quantile_based")
QN_NAME(k_kwargs, "kwargs")
QN_NAME(k_percentile, "percentile")
QN_NAME(k_cut, "cut")
QN_NAME(k_qcut, "qcut")
QN_NAME(k_left, "left")
QN_NAME(k_codes, "codes")

py::handle type_of(py::handle o) { return reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())); }

// Gives the comparison's own result object, here a boolean Series with one entry per row, where
// qn::compare gives a single C++ bool.
py::object rich(py::handle a, py::handle b, int op) {
    return qn::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// The C API reports failure by a negative return with a Python error pending; throwing here keeps
// that error from being carried silently into later calls.
void set_item(py::handle o, py::handle key, py::handle value) {
    if (PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

// Two views of the column are used side by side: clean, without missing and trimmed values, shapes
// the inner edges, while the untrimmed column supplies the outer two.
py::object fit(qn::Defining cls, py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    py::object column = qn::getattr(qn::get_item(df, name), k_copy())();
    py::object clean = qn::getattr(column, k_dropna())();
    py::object share = qn::getattr(self, k_remove_outliers());
    // None and 0.0 are both falsy, so either one turns trimming off.
    if (qn::truthy(share)) {
        // The share is split over both tails and put in percent: 0.1 gives 0.1 * 100 / 2 = 5, so
        // the bounds are the 5th and 95th percentiles.
        py::object tail = qn::binary(PyNumber_TrueDivide,
                                     qn::binary(PyNumber_Multiply, share, py::float_(100.0)),
                                     py::int_(2));
        py::list percentiles;
        percentiles.append(tail);
        percentiles.append(qn::binary(PyNumber_Subtract, py::int_(100), tail));
        py::object bounds =
            qn::getattr(qn::imports().numpy.module(), k_percentile())(clean, percentiles);
        py::object start = bounds[py::int_(0)];
        py::object end = bounds[py::int_(1)];
        // With a share of 0.1 and 98 equal values among 100, both percentiles land on that one
        // value. Taking the extremes of clean instead makes the mask below keep every value.
        if (qn::compare(start, end, Py_EQ)) {
            // A column dominated by one value: trimming would leave nothing to cut.
            start = qn::getattr(clean, k_min())();
            end = qn::getattr(clean, k_max())();
        }
        // Both comparisons include the bound, so a value lying exactly on a percentile is kept.
        py::object keep = qn::binary(PyNumber_And, rich(clean, start, Py_GE),
                                     rich(clean, end, Py_LE));
        clean = qn::get_item(clean, keep);
    }
    // cut and qcut can be swapped here because both take the values and a bin count and, with
    // retbins, return the edges as the second item.
    py::object cut_fn =
        qn::getattr(qn::imports().pandas.module(),
                    qn::truthy(qn::getattr(self, k_quantile_based())) ? k_qcut() : k_cut());
    py::dict kwargs = qn::getattr(self, k_kwargs());
    py::object cut = cut_fn(clean, qn::getattr(self, k_bins()), "retbins"_a = true, **kwargs);
    // A list is needed because the edges of date-times come back as a pandas index, which does not
    // allow assignment to its items.
    py::list edges = qn::new_list(cut[py::int_(1)]);
    // Both extremes are read before either edge changes; they include the trimmed values.
    py::object low = qn::getattr(column, k_min())();
    py::object high = qn::getattr(column, k_max())();
    const py::ssize_t n = static_cast<py::ssize_t>(edges.size());
    // Only the outer edges move. For the values 0 to 100, a share of 0.1 and 4 equal-width bins,
    // cut gives about 4.91, 27.5, 50, 72.5 and 95, which become 0, 27.5, 50, 72.5 and 100.
    edges[0] = low;
    edges[static_cast<size_t>(n - 1)] = high;
    py::object learnt = edges;
    // Edge 0 is the column's minimum by now, so its type tells whether the column holds
    // date-times.
    if (qn::is_instance(edges[0], qn::imports().pandas.module().attr("Timestamp"))) {
        py::handle Interval = qn::imports().pandas.module().attr("Interval");
        py::list intervals;
        // Neighbouring edges pair up, so n edges give n - 1 intervals; each inner edge closes
        // nothing on the left interval and opens the right one.
        for (py::ssize_t i = 0; i + 1 < n; ++i) {
            intervals.append(Interval(edges[static_cast<size_t>(i)],
                                      edges[static_cast<size_t>(i + 1)], "closed"_a = "left"));
        }
        learnt =
            qn::imports().pandas.module().attr("IntervalIndex")(intervals, "closed"_a = "left");
    }
    // The edges go under their own attribute, apart from bins, which keeps the requested count for
    // the text form and for another fit.
    qn::setattr(self, k_bins_attr(), learnt);
    return qn::getattr(qn::super(cls, self), k_fit())(df);
}

// The last edge of date bins is the column maximum itself, which the last left-closed bin
// leaves out: the maximum gets the last bin, labelled closed on both sides so that the label
// holds it. No interval index mixes closures, so the labels become plain categories.
py::object with_maximum(py::handle column, py::handle bins, py::handle binned) {
    // For the bins Monday to Wednesday and Wednesday to Friday, a value equal to the Friday edge
    // comes out of cut with code -1. It gets code 1 here, and the second label becomes closed on
    // both sides.
    py::handle Interval = qn::imports().pandas.module().attr("Interval");
    py::list labels = qn::new_list(bins);
    const size_t n = labels.size();
    py::object last = labels[n - 1];
    labels[n - 1] = Interval(qn::getattr(last, k_left()), qn::getattr(last, k_right()),
                             "closed"_a = "both");
    py::object at_max = rich(column, qn::getattr(last, k_right()), Py_EQ);
    py::object cat = qn::getattr(binned, k_cat());
    // Rows not at the maximum keep their code, including the -1 that from_codes reads as missing.
    py::object codes = qn::getattr(qn::getattr(cat, k_codes()), k_mask())(at_max, py::int_(n - 1));
    py::object categorical = qn::imports().pandas.module().attr("Categorical").attr("from_codes")(
        codes, "categories"_a = qn::imports().pandas.Index()(labels, "dtype"_a = "object"),
        "ordered"_a = qn::getattr(cat, k_ordered()));
    // A Categorical carries neither index nor name; taking both from the column makes the later
    // assignment line up row by row.
    return qn::imports().pandas.Series()(categorical, "index"_a = qn::getattr(column, k_index()),
                                         "name"_a = qn::getattr(column, k_name()));
}

// The frame passed in is changed and returned; the column is read before it is overwritten.
py::object transform(py::handle self, py::handle df) {
    py::object name = qn::getattr(self, k_name());
    py::object column = qn::get_item(df, name);
    py::object bins = qn::getattr(self, k_bins_attr());
    py::dict kwargs = qn::getattr(self, k_kwargs());
    const bool intervals =
        qn::is_instance(bins, qn::imports().pandas.module().attr("IntervalIndex"));
    py::dict call = py::dict(kwargs); // a copy: the stored arguments stay as given
    // A value the caller gave for include_lowest wins over the default set here. With edges 0,
    // 27.5 and 50 the first bin is (0, 27.5], which would turn a 0 into a missing value.
    if (qn::is_instance(bins, py::handle(reinterpret_cast<PyObject *>(&PyList_Type))) &&
        !call.contains("include_lowest")) {
        // The lowest edge is the column minimum itself: closed, so the minimum stays in the
        // first bin rather than falling outside every right-closed bin.
        call["include_lowest"] = true;
    }
    py::object binned =
        qn::getattr(qn::imports().pandas.module(), k_cut())(column, "bins"_a = bins, **call);
    // The emptiness check guards with_maximum, which reads the last label at n - 1.
    if (intervals && qn::length(bins) > 0) {
        binned = with_maximum(column, bins, binned);
    }
    set_item(df, name, binned);
    return qn::self_ref(df);
}

// The name comes from the object's own type, so a subclass prints under its own name.
py::str text_form(py::handle self) {
    std::string out = qn::text(qn::getattr(type_of(self), k_dunder_name())) +
                      "(name=" + qn::text(qn::getattr(self, k_name())) +
                      ", bins=" + qn::text(qn::getattr(self, k_bins())) +
                      ", remove_outliers=" + qn::text(qn::getattr(self, k_remove_outliers())) +
                      ", quantile_based=" + qn::text(qn::getattr(self, k_quantile_based())) + ", ";
    py::dict kwargs = qn::getattr(self, k_kwargs());
    bool first = true;
    for (auto kv : kwargs) {
        if (!first) {
            out += ", ";
        }
        first = false;
        out += qn::text(kv.first) + "=" + qn::text(kv.second);
    }
    out += ")";
    return py::str(out);
}

constexpr const char k_doc[] =
    "Replace the values of one number or date-time column by their bins.\n\n"
    "`fit` leaves out missing values and, with `remove_outliers`, that share of the values\n"
    "split over both tails, then takes the edges of pandas' `cut` (equal width) or, when\n"
    "`quantile_based`, `qcut` (equal frequency); the outer edges become the column's minimum\n"
    "and maximum. Date-time edges are kept as left-closed intervals. Extra keyword arguments go\n"
    "to pandas in both steps.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The column to bin.\n"
    "bins : int\n    The number of bins.\n"
    "remove_outliers : float, optional\n    Share of values left out when learning the edges.\n"
    "quantile_based : bool, default False\n    Equal-frequency rather than equal-width bins.\n";
} // namespace

PYBIND11_MODULE(binning, m) {
    qn::imports().numpy.module();
    qn::imports().pandas.module();
    // The base class has to be imported before the builder runs, since it is passed as the base of
    // the new type.
    py::object Transformer = py::module_::import("quillane.transformer.base").attr("Transformer");

    qn::ClassBuilder(m, "BinningTransformer", py::make_tuple(Transformer))
        .doc(k_doc)
        .def("__init__",
             {"self", "name: str", "bins: int", "remove_outliers: Optional[float]"_p = 0.1,
              "quantile_based"_p = false, qn::varkw("kwargs")},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name,
                qn::Exact<py::int_> bins, std::optional<qn::Exact<py::float_>> remove_outliers,
                py::object quantile_based, py::kwargs kwargs) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())(name);
                 qn::setattr(self, k_bins(), bins);
                 qn::setattr(self, k_remove_outliers(),
                             remove_outliers ? py::object(*remove_outliers)
                                             : py::object(py::none()));
                 qn::setattr(self, k_quantile_based(), quantile_based);
                 // Kept whole, because fit, transform and the text form each unpack it again.
                 qn::setattr(self, k_kwargs(), kwargs);
                 // Stays None until fit stores the learnt edges.
                 qn::setattr(self, k_bins_attr(), py::none());
             })
        .def("__repr__", {"self", "-> str"}, [](py::handle self) { return text_form(self); })
        .def(
            "fit", {"self", "df: pd.DataFrame"},
            [](qn::Defining cls, py::handle self, py::object df) { return fit(cls, self, df); },
            qn::doc("Learn the bin edges from the column; the frame is not changed.\n\n"
                    "Returns\n-------\nBinningTransformer\n    The transformer itself.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::object df, py::kwargs) { return transform(self, df); },
            qn::doc("Replace the column by its bins in place and return the same frame.\n\n"
                    "The column's fitted minimum and maximum fall in the first and last bins; "
                    "values outside them and missing values become missing. Keyword arguments "
                    "are ignored.\n"))
        .finish();
}

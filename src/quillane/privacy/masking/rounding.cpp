// quillane.privacy.masking.rounding: RoundingMask, which replaces the numbers of one column by the
// text labels of the bins that hold them, with given edges or quantile edges learnt by `fit`.
#include <quillane/masks.hpp>
#include <quillane/numeric_text.hpp>

#include <cstdio>
#include <cstdlib>

namespace py = pybind11;
using namespace qn::literals;
using namespace qn::names;
using namespace pybind11::literals;

namespace {
// Replaces numbers by interval labels in two stages that share the `bins` attribute. The
// constructor puts a list of edges straight into `bins`; otherwise it stores a count in `n_bins`
// and leaves `bins` as None. `fit` turns that count into quantile edges, and `transform` refuses
// to run until edges exist. It then cuts the column and looks up each row's label by its bin code.
QN_NAME(k_bins, "bins")
QN_NAME(k_n_bins, "n_bins")
QN_NAME(k_left, "left")
QN_NAME(k_codes, "codes")
QN_NAME(k_take, "take")

constexpr int k_default_bins = 20;

// Used by both `fit` and `transform`, so the edges are learnt from values converted the same way
// as those binned later. What cannot be read as a number becomes missing and does not raise.
py::object numbers(py::handle self, py::handle df) {
    return qn::to_numeric_coerce(qn::get_item(df, qn::getattr(self, k_name())));
}

// Learns edges when there are none and then runs the base class's `fit`, whose result it returns.
// Since the edges are kept, fitting again on other data does not move the bins.
py::object fit(qn::Defining cls, py::handle self, py::handle df) {
    if (qn::getattr(self, k_bins()).is_none()) {
        py::object values = numbers(self, df);
        // In pandas `all()` is true for an empty series, so a column without rows is refused here
        // as well.
        if (qn::truthy(qn::getattr(qn::getattr(values, k_isna())(), k_all())())) {
            qn::raise(PyExc_ValueError, "The rounding transformer cannot be applied to column '" +
                                            qn::text(qn::getattr(self, k_name())) +
                                            "': the column doesn't contain numerical values.");
        }
        // `retbins` makes qcut return a pair, the binned values and the edges. Dropping duplicates
        // matters for repetitive data: 1, 1, 1, 1, 5 with four bins has the quantiles 1, 1, 1, 1,
        // 5, which leaves the edges 1 and 5 and a single bin.
        py::tuple cut = qn::imports().pandas.qcut()(values, "q"_a = qn::getattr(self, k_n_bins()),
                                                    "retbins"_a = true, "duplicates"_a = "drop");
        py::list edges;
        // Turns the array of edges into a list of plain Python floats, the same form a caller
        // passes in, so later code need not tell learnt edges from given ones.
        for (py::handle e : cut[1]) {
            edges.append(py::float_(qn::masks::real_number(e)));
        }
        // Set last, so a failure above leaves the mask unfitted and not half learnt.
        qn::setattr(self, k_bins(), edges);
    }
    return qn::getattr(qn::super(cls, self), k_fit())(df);
}

// An edge as its label shows it: the interval's edge, which pandas rounded to its label
// precision, without the binary noise of that rounding ("-3.773", not "-3.7729999999999997").
py::object edge_text(py::handle edge) {
    const double v = py::float_(py::reinterpret_borrow<py::object>(edge)).cast<double>();
    char buf[40];
    // Twelve significant digits drop the noise, strtod finds the double nearest to that text and
    // `repr` gives its shortest form: -3.7729999999999997 becomes "-3.773". The trip through
    // `repr` also gives whole edges a decimal part, so 3 shows as "3.0". The buffer is ample, as
    // this format needs fewer than 25 characters.
    std::snprintf(buf, sizeof buf, "%.12g", v);
    return py::repr(py::float_(std::strtod(buf, nullptr)));
}

// Cuts the column by the edges, builds one label per interval and picks labels by code, so texts
// are formatted per bin and not per row.
py::object transform(py::handle self, py::handle df) {
    py::object bins = qn::getattr(self, k_bins());
    // None means that no edges were given and `fit` has not learnt them. A mask built with a list
    // passes without being fitted.
    if (bins.is_none()) {
        qn::raise(qn::imports().kit.TransformerNotFitError(),
                  "Transformer " + qn::text(py::repr(self)) + " has not been fit yet.");
    }
    // Without `include_lowest` the first interval would be open on the left, and the minimum of
    // the fitted column, which is itself the lowest edge, would get no bin. pandas does this by
    // moving that edge down slightly, hence a label such as "(0.999, 2.333]" for an edge of 1.
    py::object cut = qn::imports().pandas.cut()(numbers(self, df), "bins"_a = bins,
                                                "include_lowest"_a = true,
                                                "duplicates"_a = "drop");
    py::object accessor = qn::getattr(cut, k_cat());
    py::list texts;
    // The texts must keep the order of the categories, because a row's code is its position in
    // that list.
    for (py::handle interval : qn::getattr(accessor, k_categories())) {
        texts.append(py::str("(") + edge_text(qn::getattr(interval, k_left())) + py::str(", ") +
                     edge_text(qn::getattr(interval, k_right())) + py::str("]"));
    }
    // Missing values, text and numbers outside the edges have no interval: their code is -1,
    // which takes the last text, "nan".
    texts.append(py::str("nan"));
    py::handle np = qn::imports().numpy.module();
    // The object type keeps the labels as Python strings instead of a fixed-width NumPy text type.
    py::object table = np.attr("array")(texts, "dtype"_a = "object");
    // With three bins the table has four entries: code 1 takes the second label, and -1 counts
    // from the end and takes entry 3. This works because NumPy's `take` accepts negative positions
    // by default, and it is why "nan" has to be appended last.
    py::object labels = qn::getattr(table, k_take())(
        qn::getattr(qn::getattr(accessor, k_codes()), k_to_numpy())("dtype"_a = "int64"));
    // The new series carries the index of the cut one, so labels stay with their rows even when
    // the frame's index is not 0, 1, 2 and so on.
    qn::masks::set_column(df, qn::getattr(self, k_name()),
                          qn::imports().pandas.module().attr("Series")(
                              labels, "index"_a = qn::getattr(cut, k_index()),
                              "name"_a = qn::getattr(cut, k_name())));
    return py::reinterpret_borrow<py::object>(df);
}

constexpr const char k_doc[] =
    "Replace the numbers of one column by the labels of the bins that hold them.\n\n"
    "With a list of edges the mask is ready at once; otherwise `fit` learns quantile edges of\n"
    "the column (equal edges dropped, so there may be fewer bins) and keeps them for good.\n"
    "`transform` writes right-closed interval labels such as \"(0.999, 2.333]\" (the lowest edge\n"
    "included), and \"nan\" for a missing value, a text or a number outside the edges. There is\n"
    "no inverse.\n\n"
    "Parameters\n----------\n"
    "name : str\n    The numeric column.\n"
    "bins : list or int, optional\n    The edges, or the number of bins to learn (20).\n";
} // namespace

PYBIND11_MODULE(rounding, m) {
    qn::ClassBuilder(m, "RoundingMask", py::make_tuple(qn::imports().kit.Transformer()))
        .doc(k_doc)
        .def("__init__",
             {"self", "name: str", "bins: Union[List[float], int, None]"_p = py::none()},
             [](qn::Defining cls, py::handle self, qn::Exact<py::str> name, py::object bins) {
                 qn::getattr(qn::super(cls, self), k_dunder_init())(name);
                 // A list means edges and anything else a count, so edges held in another kind of
                 // sequence do not take this path.
                 if (PyList_Check(bins.ptr())) {
                     qn::setattr(self, k_bins(), bins);
                     // Edges enclose one bin fewer than their number: [0, 10, 20] gives 2.
                     qn::setattr(self, k_n_bins(), py::int_(qn::length(bins) - 1));
                     return;
                 }
                 // A count by int(): a float is cut, a numeric text parsed; a tuple fails there.
                 py::object n = bins.is_none() ? py::object(py::int_(k_default_bins))
                                               : qn::steal(PyNumber_Long(bins.ptr()));
                 // None is the mark of an unfitted mask that `fit`, `transform` and `to_dict` test
                 // for.
                 qn::setattr(self, k_bins(), py::none());
                 qn::setattr(self, k_n_bins(), n);
             })
        .def("__repr__", {"self", "-> str"}, qn::masks::text_form)
        .def(
            "fit", {"self", "df: pd.DataFrame", "-> RoundingMask"},
            [](qn::Defining cls, py::handle self, py::handle df) { return fit(cls, self, df); },
            qn::doc("Learn quantile edges when the mask has none; later fits keep them.\n\n"
                    "Returns\n-------\nRoundingMask\n    The mask itself.\n"))
        .def(
            "transform", {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            [](py::handle self, py::handle df, py::kwargs) { return transform(self, df); },
            qn::doc("Replace the column by its bin labels, in `df` itself, and return `df`; "
                    "keyword arguments are ignored.\n"))
        .def(
            "inverse_transform",
            {"self", "df: pd.DataFrame", qn::varkw("kwargs"), "-> pd.DataFrame"},
            qn::masks::no_inverse,
            qn::doc("Always raises NonInvertibleTransformError: only the bins are kept.\n"))
        .def(
            "to_dict", {"self", "-> Dict[str, object]"},
            [](py::handle self) {
                py::dict d = qn::masks::name_form(self);
                py::object bins = qn::getattr(self, k_bins());
                // One key carries either meaning. After `fit` it holds the learnt edges, so a mask
                // rebuilt from the dictionary is ready at once; before, it holds the count and the
                // rebuilt mask still has to learn.
                d["bins"] = bins.is_none() ? qn::getattr(self, k_n_bins()) : bins;
                return d;
            },
            qn::doc("The dictionary form: \"__class__\", \"name\" and \"bins\", the edges when "
                    "there are some, else the count.\n"))
        .def_classmethod(
            "from_dict", {"cls", "d: Dict[str, object]", "-> RoundingMask"},
            [](py::handle, py::handle d) {
                // The constructor tells a list of edges from a count, so the value is passed on
                // untouched; a missing one leads to 20 bins. The result is the kit's RoundingMask,
                // whatever class the call was made on.
                return qn::imports().kit.RoundingMask()(
                    "name"_a = qn::get_item(d, py::str("name")),
                    "bins"_a = qn::masks::get(d, "bins"));
            },
            qn::doc("A RoundingMask from d[\"name\"] and the optional \"bins\" (edges or a "
                    "count); other keys are ignored.\n"))
        .def_classmethod(
            "from_meta", {"cls", "meta: ValueMeta", "-> RoundingMask"},
            qn::masks::from_meta,
            qn::doc("A mask of the calling class with 20 bins for the meta's column.\n"))
        .finish();
}

// quillane.testing.plotting.modelling: ROC, precision-recall and confusion-matrix panels of a
// classifier, and figures that set a run on real data beside one on synthetic data.
// Binds pyplot and seaborn when it loads.
#include <quillane/quillane.hpp>

#include <cstdio>
#include <optional>
#include <string>

using namespace qn::names;

namespace {

PyObject *g_module = nullptr; // leaked: names are looked up in the module at every call

// Wraps the borrowed module pointer without taking a reference, so it works only once the module
// body has set g_module. Because the attribute is fetched afresh on each call, replacing plt or
// classifier_scores on the module takes effect at the next plot.
py::object glob(const char *name) { return py::handle(g_module).attr(name); }

// Goes through Python's own format builtin, so the value's type decides how it prints and NumPy
// scalars work as well as floats. For example 0.98765 with ".3f" gives "0.988".
std::string fixed(py::handle v, const char *fmt) {
    return py::str(py::module_::import("builtins").attr("format")(v, fmt)).cast<std::string>();
}

// Normalises the two loose arguments into a list of metric names and a dict from name to axes,
// pairing them by position. Either argument may be None, a single value or a sequence, and names
// are validated before a figure is created, so a bad name leaves no empty figure behind.
py::tuple check_metrics_axes(py::object metrics, py::object axes) {
    // A Python string is itself iterable, so without this wrapping "roc_curve" would be checked
    // letter by letter.
    if (PyUnicode_Check(metrics.ptr())) {
        py::list one;
        one.append(metrics);
        metrics = one;
    }
    py::object known = glob("CLASSIFICATION_PLOT_METRICS");
    if (metrics.is_none()) {
        // None selects each known metric, in the key order of the dict; that order then decides
        // which axes each metric gets.
        metrics = py::list(known.attr("keys")());
    } else {
        std::string unknown;
        for (py::handle m : metrics) {
            if (!qn::truthy(known.attr("__contains__")(m))) {
                // Gathers the unknown names before raising, so one error reports them together.
                // The separator carries the inner quotes and the message adds the outer ones: a
                // and b come out as 'a', 'b'.
                unknown += (unknown.empty() ? "" : "', '") + py::str(m).cast<std::string>();
            }
        }
        if (!unknown.empty()) {
            qn::raise(PyExc_ValueError, "Can't compute following metrics: '" + unknown + "'");
        }
    }
    // Needs a sized collection: a generator would already be used up by the check above and has no
    // length.
    const auto n = static_cast<py::ssize_t>(py::len(metrics));
    py::handle axes_type = py::module_::import("matplotlib.axes").attr("Axes");
    if (PyObject_IsInstance(axes.ptr(), axes_type.ptr()) == 1) {
        py::list one;
        one.append(axes);
        axes = one;
    } else if (axes.is_none()) {
        // One row with a 5 by 5 inch panel per metric, so three metrics give a figure 15 wide and
        // 5 high. Item 1 of the result holds the axes, item 0 the figure.
        py::object made = glob("plt").attr("subplots")(1, n, "figsize"_a = py::make_tuple(5 * n, 5));
        axes = qn::get_item(made, py::int_(1));
        // With a single panel, subplots returns a bare Axes instead of an array, so it is wrapped
        // to allow len and indexing below.
        if (n == 1) {
            py::list one;
            one.append(axes);
            axes = one;
        }
    }
    // Also applies when metrics was None: the comparison plots pass None with three axes, so they
    // depend on CLASSIFICATION_PLOT_METRICS having exactly three keys.
    if (static_cast<py::ssize_t>(py::len(axes)) != n) {
        qn::raise(PyExc_ValueError, "Metrics and Axes lengths must be equal");
    }
    py::dict mapping;
    py::ssize_t i = 0;
    for (py::handle m : metrics) {
        // A repeated name uses up one axes per occurrence and the last one wins, so the two
        // lengths must match even with duplicates.
        mapping[m] = qn::get_item(axes, py::int_(i++));
    }
    return py::make_tuple(py::list(metrics), mapping);
}

// Builds the text for each heatmap cell, the raw count above its percentage. For [[3, 1], [0, 4]]
// the total is 8, so the first cell reads 3 over (37.50%). A given cm_norm must hold fractions,
// since the factor of 100 is applied here.
py::list cm_annot(py::object cm, py::object cm_norm) {
    if (cm_norm.is_none()) {
        // Divides by the sum of the whole matrix, not by row, so the percentages of all cells
        // together make 100.
        cm_norm = cm.attr("__truediv__")(glob("np").attr("sum")(cm));
    }
    py::list rows;
    const auto n = static_cast<py::ssize_t>(py::len(cm));
    for (py::ssize_t i = 0; i < n; ++i) {
        py::list row;
        const auto m = static_cast<py::ssize_t>(py::len(qn::get_item(cm, py::int_(i))));
        for (py::ssize_t j = 0; j < m; ++j) {
            // Indexing with an (i, j) tuple needs a NumPy array; a nested list would reject it.
            py::object v = qn::get_item(cm, py::make_tuple(i, j));
            py::object f = qn::get_item(cm_norm, py::make_tuple(i, j));
            row.append(py::str(v).cast<std::string>() + "\n(" +
                       fixed(f.attr("__mul__")(100), ".2f") + "%)");
        }
        rows.append(row);
    }
    return rows;
}

// Turns an iterable into a tuple and insists on three items, as a Python three-way unpacking
// would. Callers read just the first two, but a result of another length still raises.
py::tuple three(py::handle entry) {
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(entry));
    if (t.size() != 3) {
        qn::raise(PyExc_ValueError, "expected 3 values to unpack, got " + std::to_string(t.size()));
    }
    return t;
}

void curve_panel(py::handle ax, py::handle x, py::handle y, const std::string &label,
                 const char *title, const char *xlabel, const char *ylabel) {
    ax.attr("plot")(x, y, "label"_a = label);
    // The legend collects the labelled lines present when it is called, so it must follow plot.
    // When a second run draws on the same axes, this call rebuilds the legend with both runs in
    // it.
    ax.attr("legend")("loc"_a = "lower right");
    ax.attr("set_title")(title);
    ax.attr("set_xlabel")(xlabel);
    ax.attr("set_ylabel")(ylabel);
}

void plot_metrics(py::object x_train, py::object y_train, py::object x_test, py::object y_test,
                  py::object clf, py::object metrics, py::object axes,
                  std::optional<std::string> name) {
    py::tuple checked = check_metrics_axes(std::move(metrics), std::move(axes));
    py::list names = py::list(checked[0]);
    py::dict mapping = checked[1];
    // py::list shares an object that is already a list, so names can be the very list the caller
    // passed in. Copying keeps the extra names appended below out of it.
    py::list request = py::list(names.attr("copy")());
    const bool roc = names.contains("roc_curve");
    const bool pr = names.contains("pr_curve");
    const bool cm = names.contains("confusion_matrix");
    if (roc) {
        // The area is needed only for the legend label. It is added after the axes were matched,
        // so it takes no panel of its own.
        request.append("roc_auc");
    }
    if (pr) {
        request.append("f1_score");
    }
    // One call fetches the scores for every requested panel, and the results are then looked up by
    // metric name.
    py::object scores = glob("classifier_scores")(x_train, y_train, x_test, y_test, clf, request);
    // A run called Real with an area of 0.91234 is labelled "Real - AUC=0.912"; with no name the
    // label is just "AUC=0.912".
    const std::string prefix = name ? *name + " - " : "";
    if (roc) {
        py::tuple curve = three(scores["roc_curve"]);
        curve_panel(mapping["roc_curve"], curve[0], curve[1],
                    prefix + "AUC=" + fixed(scores["roc_auc"], ".3f"), "ROC Curve", "FPR", "TPR");
    }
    if (pr) {
        py::tuple curve = three(scores["pr_curve"]);
        // The order is swapped compared with the ROC panel: the second array, recall, goes on the
        // x axis and the first, precision, on the y axis.
        curve_panel(mapping["pr_curve"], curve[1], curve[0],
                    prefix + "F1=" + fixed(scores["f1_score"], ".3f"), "PR Curve", "Recall",
                    "Precision");
    }
    if (cm) {
        py::object matrix = scores["confusion_matrix"];
        // Shares of the whole matrix drive the cell colours and are handed to cm_annot too, so
        // colour and printed percentage come from the same numbers.
        py::object fractions = matrix.attr("__truediv__")(glob("np").attr("sum")(matrix));
        py::object ax = mapping["confusion_matrix"];
        py::dict annot_kws;
        annot_kws["size"] = 14;
        // The annotations are ready-made strings, so fmt must be empty; seaborn's default numeric
        // format would fail on them. Fixing the range at 0 to 1 makes a colour mean the same share
        // in two heatmaps side by side.
        glob("sns").attr("heatmap")(fractions, "annot"_a = cm_annot(matrix, fractions),
                                    "fmt"_a = "", "vmin"_a = 0, "vmax"_a = 1,
                                    "annot_kws"_a = annot_kws, "cbar"_a = false, "ax"_a = ax);
        std::string title = "Confusion Matrix";
        // An empty name counts as no name here, which avoids a title ending in a bare dash.
        if (name && !name->empty()) {
            title += " - " + *name;
        }
        ax.attr("set_title")(title);
        ax.attr("set_xlabel")("Predicted");
        ax.attr("set_ylabel")("Real");
    }
}

// Stacks the frames in the given order. Renumbering the index matters because separate frames
// often carry the same row labels.
py::object joined(std::initializer_list<py::handle> frames) {
    py::list parts;
    for (py::handle f : frames) {
        parts.append(f);
    }
    return qn::imports().pandas.concat()(parts, "ignore_index"_a = true);
}

// Prepares the frames and hands plain arrays to plot_metrics. A preprocessor passed in is only
// asked to transform, so it must already be fitted.
void plot_metrics_from_df(py::object df_train, py::object df_test, const std::string &target,
                          py::object clf, py::object preprocessor, py::object metrics,
                          py::object axes, std::optional<std::string> name) {
    if (preprocessor.is_none()) {
        py::object df = joined({df_train, df_test});
        // Caps only the rows used for fitting: 25000 joined rows are sampled down to 20000, while
        // exactly 20000 are used whole. No random_state is given, so the sample can differ between
        // calls. The transforms below still cover the full frames.
        if (py::len(df) > 20000) {
            df = df.attr("sample")(20000);
        }
        preprocessor = glob("ModellingPreprocessor")("target"_a = target);
        preprocessor.attr("fit")(df);
    }
    py::object train = preprocessor.attr("transform")(df_train);
    py::object test = preprocessor.attr("transform")(df_test);
    py::str t(target);
    // The feature list comes from the transformed training frame and is used for both frames, so
    // training and test matrices have the same columns in the same order.
    py::list features;
    for (py::handle c : train.attr("columns")) {
        if (!py::reinterpret_borrow<py::object>(c).equal(t)) {
            features.append(c);
        }
    }
    auto arrays = [&](py::handle frame) {
        // Indexing with a list gives a two-dimensional feature matrix, while the single target
        // name gives a one-dimensional array.
        return py::make_tuple(qn::get_item(frame, features).attr("to_numpy")(),
                              qn::get_item(frame, t).attr("to_numpy")());
    };
    py::tuple a = arrays(train);
    py::tuple b = arrays(test);
    plot_metrics(a[0], a[1], b[0], b[1], std::move(clf), std::move(metrics), std::move(axes),
                 std::move(name));
}

// Falls back to labels such as "Train Set 1" and "Train Set 2" when names is absent or an empty
// tuple. Items beyond the second are ignored.
std::pair<py::object, py::object> display_names(std::optional<py::tuple> names, const char *kind) {
    auto pick = [&](py::ssize_t i) -> py::object {
        if (names && names->size() > 0) {
            return qn::get_item(*names, py::int_(i));
        }
        return py::str(std::string(kind) + " Set " + std::to_string(i + 1));
    };
    py::object first = pick(0);
    return {first, pick(1)};
}

// Accepts only an exact str, so None and str subclasses raise a TypeError; a name of 1 reports
// "expected str, got int".
std::optional<std::string> run_name(py::handle v) {
    if (!PyUnicode_CheckExact(v.ptr())) {
        qn::raise(PyExc_TypeError, std::string("Argument 'name' has incorrect type (expected str, "
                                               "got ") +
                                       Py_TYPE(v.ptr())->tp_name + ")");
    }
    return v.cast<std::string>();
}

// Makes a 2 by 2 grid and two lists of three axes. Both runs share the top two panels, so their
// curves overlay, while the third entry differs, giving each run its own bottom panel. Axes are
// matched to metrics by position, so the heatmap stays unshared only while confusion_matrix is the
// third key of CLASSIFICATION_PLOT_METRICS.
py::tuple comparison_figure() {
    py::object made = glob("plt").attr("subplots")(2, 2, "figsize"_a = py::make_tuple(12, 12));
    py::object axes = qn::get_item(made, py::int_(1));
    auto at = [&](int r, int c) { return qn::get_item(axes, py::make_tuple(r, c)); };
    py::list first;
    first.append(at(0, 0));
    first.append(at(0, 1));
    first.append(at(1, 0));
    py::list second;
    second.append(at(0, 0));
    second.append(at(0, 1));
    second.append(at(1, 1));
    return py::make_tuple(first, second);
}

void plot_classification_metrics(const std::string &target, py::object df_train1,
                                 py::object df_train2, py::object df_test, py::object clf,
                                 std::optional<py::tuple> names) {
    auto [name1, name2] = display_names(names, "Train");
    py::object preprocessor = glob("ModellingPreprocessor")("target"_a = target);
    // One preprocessor is fitted on all three frames and shared by both runs, so they see the same
    // transformation. The 20000-row cap of plot_metrics_from_df does not apply on this path.
    preprocessor.attr("fit")(joined({df_train1, df_train2, df_test}));
    py::tuple panels = comparison_figure();
    py::object clone = glob("clone");
    // Each run gets its own unfitted clone, because the training data differs and no fitted state
    // should carry over from one run to the next or into the caller's clf.
    plot_metrics_from_df(df_train1, df_test, target, clone(clf), preprocessor, py::none(),
                         panels[0], run_name(name1));
    plot_metrics_from_df(df_train2, df_test, target, clone(clf), preprocessor, py::none(),
                         panels[1], run_name(name2));
}

void plot_classification_metrics_test(const std::string &target, py::object df_train,
                                      py::object df_test1, py::object df_test2, py::object clf,
                                      std::optional<py::tuple> names) {
    auto [name1, name2] = display_names(names, "Test");
    py::object preprocessor = glob("ModellingPreprocessor")("target"_a = target);
    preprocessor.attr("fit")(joined({df_train, df_test1, df_test2}));
    // Here the training frame is the same for both runs and only the test data changes, so a
    // single clone is passed to both. The caller's clf is still left out of it.
    py::object copy = glob("clone")(clf);
    py::tuple panels = comparison_figure();
    plot_metrics_from_df(df_train, df_test1, target, copy, preprocessor, py::none(), panels[0],
                         run_name(name1));
    plot_metrics_from_df(df_train, df_test2, target, copy, preprocessor, py::none(), panels[1],
                         run_name(name2));
}

} // namespace

PYBIND11_MODULE(modelling, m) {
    // Must be set before any exported function runs, since glob reads through it.
    g_module = m.ptr();
    // The attributes set from here on are what glob looks up by string. Renaming or dropping one
    // that is used, such as plt, sns or clone, still compiles and fails only when a plot is
    // requested.
    m.attr("plt") = qn::imports().lib.pyplot();
    m.attr("np") = qn::imports().numpy.module();
    m.attr("pd") = qn::imports().pandas.module();
    m.attr("sns") = qn::imports().lib.seaborn();
    py::module_ base = py::module_::import("sklearn.base");
    m.attr("ClassifierMixin") = base.attr("ClassifierMixin");
    m.attr("clone") = base.attr("clone");
    py::module_ scores = py::module_::import("quillane.insight.metrics.modelling_metrics");
    m.attr("CLASSIFICATION_PLOT_METRICS") = scores.attr("CLASSIFICATION_PLOT_METRICS");
    m.attr("classifier_scores") = scores.attr("classifier_scores");
    m.attr("ModellingPreprocessor") =
        py::module_::import("quillane.insight.modelling").attr("ModellingPreprocessor");
    m.attr("SDKCheck") = qn::imports().kit.SDKCheck();
    m.attr("logger") = qn::imports().std.getLogger()("quillane.testing.plotting.modelling");

    qn::def_function(m, "plot_classification_metrics",
                     {"target: str", "df_train1: pd.DataFrame", "df_train2: pd.DataFrame",
                      "df_test: pd.DataFrame", "clf: ClassifierMixin",
                      "names: Optional[Tuple[str, str]]"_p = py::none(), "-> None"},
                     [](std::string target, py::object a, py::object b, py::object test,
                        py::object clf, std::optional<qn::Exact<py::tuple>> names) {
                         // None stays an empty optional, which display_names turns into the
                         // default labels.
                         std::optional<py::tuple> n;
                         if (names) {
                             n = py::tuple(*names);
                         }
                         plot_classification_metrics(target, a, b, test, clf, n);
                     });
    qn::def_function(m, "plot_classification_metrics_test",
                     {"target: str", "df_train: pd.DataFrame", "df_test1: pd.DataFrame",
                      "df_test2: pd.DataFrame", "clf: ClassifierMixin",
                      "names: Optional[Tuple[str, str]]"_p = py::none(), "-> None"},
                     [](std::string target, py::object train, py::object a, py::object b,
                        py::object clf, std::optional<qn::Exact<py::tuple>> names) {
                         std::optional<py::tuple> n;
                         if (names) {
                             n = py::tuple(*names);
                         }
                         plot_classification_metrics_test(target, train, a, b, clf, n);
                     });
    // The target comes third here, after the two frames, whereas the comparison functions take it
    // first.
    qn::def_function(m, "plot_metrics_from_df",
                     {"df_train: pd.DataFrame", "df_test: pd.DataFrame", "target: str",
                      "clf: ClassifierMixin",
                      "preprocessor: Optional[ModellingPreprocessor]"_p = py::none(),
                      "metrics: Optional[Union[str, List[str]]]"_p = py::none(),
                      "axes: Optional[Union[plt.Axes, List[plt.Axes]]]"_p = py::none(),
                      "name: Optional[str]"_p = py::none(), "-> None"},
                     [](py::object train, py::object test, std::string target, py::object clf,
                        py::object preprocessor, py::object metrics, py::object axes,
                        std::optional<std::string> name) {
                         plot_metrics_from_df(train, test, target, clf, preprocessor, metrics,
                                              axes, name);
                     });
    qn::def_function(m, "plot_metrics",
                     {"x_train: np.ndarray", "y_train: np.ndarray", "x_test: np.ndarray",
                      "y_test: np.ndarray", "clf: ClassifierMixin",
                      "metrics: Optional[Union[str, List[str]]]"_p = py::none(),
                      "axes: Optional[Union[plt.Axes, List[plt.Axes]]]"_p = py::none(),
                      "name: Optional[str]"_p = py::none(), "-> None"},
                     [](py::object xa, py::object ya, py::object xb, py::object yb, py::object clf,
                        py::object metrics, py::object axes, std::optional<std::string> name) {
                         plot_metrics(xa, ya, xb, yb, clf, metrics, axes, name);
                     });
    qn::def_function(m, "_check_metrics_axes",
                     {"metrics: Optional[Union[str, List[str]]]"_p = py::none(),
                      "axes: Optional[Union[plt.Axes, List[plt.Axes]]]"_p = py::none(),
                      "-> Tuple[List[str], Dict[str, plt.Axes]]"},
                     [](py::object metrics, py::object axes) {
                         return check_metrics_axes(metrics, axes);
                     });
    // Without cm_norm, the fractions are worked out from cm itself.
    qn::def_function(m, "_get_cm_annot", {"cm: np.ndarray",
                                          "cm_norm: Optional[np.ndarray]"_p = py::none(),
                                          "-> List[List[str]]"},
                     [](py::object cm, py::object cm_norm) { return cm_annot(cm, cm_norm); });
}

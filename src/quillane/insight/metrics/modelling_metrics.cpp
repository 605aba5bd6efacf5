// quillane.insight.metrics.modelling_metrics: the scores of a classifier that the classifier plots
// draw, computed by scikit-learn's metrics.
#include <quillane/quillane.hpp>

#include <string>

namespace {
// Fits a classifier, predicts on the test arrays and returns the requested scores in a dict keyed
// by score name. classifier_scores checks the names, fits, and reduces labels and probabilities to
// two flat arrays, truth and score, which feed the curves and the area; F1 and the confusion
// matrix work on the predicted labels instead. NumPy and scikit-learn are reached through
// attributes that the module sets on itself at import, so these must be in place before the first
// call.
QN_NAME(k_classes, "classes_")
QN_NAME(k_predict, "predict")
QN_NAME(k_predict_proba, "predict_proba")

qn::ModuleRef global; // this module: scikit-learn's metrics are found there at call time

// The dispatch in classifier_scores ends in a plain else that computes the confusion matrix, so a
// name added here needs a branch of its own there.
const char *const k_scores[] = {"roc_curve", "pr_curve", "confusion_matrix", "roc_auc", "f1_score"};

py::object metric(const char *name) { return global("metrics").attr(name); }

py::object column(py::handle matrix, py::ssize_t j) {
    return qn::get_item(matrix, py::make_tuple(py::slice(py::none(), py::none(), py::none()), j));
}

py::dict classifier_scores(py::handle x_train, py::handle y_train, py::handle x_test,
                           py::handle y_test, py::handle clf, py::list names) {
    // The names are checked before the fit, so a wrong one costs no training. The type test stands
    // first in the condition, so only str objects are compared as text.
    for (py::handle name : names) {
        bool known = false;
        for (const char *s : k_scores) {
            known = known || (PyUnicode_Check(name.ptr()) && qn::text(name) == s);
        }
        if (!known) {
            qn::raise(PyExc_ValueError, "Unknown classifier score " + qn::text(py::repr(name)) +
                                            "; the scores are 'roc_curve', 'pr_curve', "
                                            "'confusion_matrix', 'roc_auc' and 'f1_score'.");
        }
    }
    // This trains the caller's own object. classes_ is read afterwards because a scikit-learn
    // classifier learns it during the fit.
    qn::getattr(clf, k_fit())(x_train, y_train);
    py::object classes = qn::getattr(clf, k_classes());
    py::object proba = qn::getattr(clf, k_predict_proba())(x_test);
    py::object predicted = qn::getattr(clf, k_predict())(x_test);
    py::object y = global("np").attr("asarray")(y_test);
    const bool binary = qn::length(classes) == 2;
    // The curves and the area score one column of positives: the second class against the first,
    // or, for more classes, every class against the rest flattened into one (micro-averaged).
    py::object positive = binary ? qn::get_item(classes, py::int_(1)) : py::object(py::none());
    py::object truth;
    py::object score;
    if (binary) {
        // With classes ["no", "yes"], the labels ["yes", "no"] become [1, 0]. Column 1 of the
        // probabilities belongs to "yes", as the columns follow the order of classes_.
        truth = qn::steal(PyObject_RichCompare(y.ptr(), positive.ptr(), Py_EQ)).attr("astype")("int64");
        score = column(proba, 1);
    } else {
        // Both matrices have a row per sample and a column per class, so flattening row by row
        // keeps the pairs aligned: with classes [0, 1, 2], the labels [2, 0] give [0, 0, 1, 1, 0,
        // 0].
        truth = global("label_binarize")(y, "classes"_a = classes).attr("ravel")();
        score = global("np").attr("ravel")(proba);
    }
    py::dict out;
    for (py::handle name : names) {
        const std::string n = qn::text(name);
        if (n == "roc_curve") {
            out[name] = py::tuple(metric("roc_curve")(truth, score));
        } else if (n == "roc_auc") {
            out[name] = py::float_(metric("roc_auc_score")(truth, score));
        } else if (n == "pr_curve") {
            out[name] = py::tuple(metric("precision_recall_curve")(truth, score));
        } else if (n == "f1_score") {
            // F1 gets the original labels, so the positive class has to be named: the default
            // pos_label of 1 need not be among them.
            out[name] = py::float_(binary ? metric("f1_score")(y, predicted, "pos_label"_a = positive)
                                          : metric("f1_score")(y, predicted, "average"_a = "macro"));
        } else {
            out[name] = metric("confusion_matrix")(y, predicted);
        }
    }
    return out;
}
} // namespace

PYBIND11_MODULE(modelling_metrics, m) {
    global.bind(m);
    m.attr("List") = py::module_::import("typing").attr("List");
    m.attr("np") = py::reinterpret_borrow<py::object>(qn::imports().numpy.module());
    py::module_ metrics = py::module_::import("sklearn.metrics");
    m.attr("metrics") = metrics;
    m.attr("label_binarize") = py::module_::import("sklearn.preprocessing").attr("label_binarize");
    // Keyed by the score names used above, not by scikit-learn's: "pr_curve" stands for
    // precision_recall_curve. The two single-number scores have no entry.
    py::dict plots;
    plots["roc_curve"] = metrics.attr("roc_curve");
    plots["pr_curve"] = metrics.attr("precision_recall_curve");
    plots["confusion_matrix"] = metrics.attr("confusion_matrix");
    m.attr("CLASSIFICATION_PLOT_METRICS") = plots;

    qn::def_function(
        m, "classifier_scores",
        {"x_train: np.ndarray", "y_train: np.ndarray", "x_test: np.ndarray", "y_test: np.ndarray",
         "clf: ClassifierMixin", "metrics: List[str]", "-> dict"},
        [](py::handle x_train, py::handle y_train, py::handle x_test, py::handle y_test,
           py::handle clf, qn::Exact<py::list> names) {
            return classifier_scores(x_train, y_train, x_test, y_test, clf, names);
        },
        qn::doc("Train the classifier on the training arrays and score it on the test arrays.\n\n"
                "Returns the requested entries: \"roc_curve\" (false-positive rates, true-positive\n"
                "rates, thresholds), \"roc_auc\", \"pr_curve\" (precisions, recalls, thresholds),\n"
                "\"f1_score\" and \"confusion_matrix\" (one row per real, one column per predicted\n"
                "class). Two classes score the second against the first; more classes give\n"
                "micro-averaged one-vs-rest curves and area and the macro-averaged F1."));
}

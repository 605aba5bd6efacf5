import importlib
import sys
import types

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from sklearn import metrics as skm
from sklearn.linear_model import LogisticRegression


def _scores(x_train, y_train, x_test, y_test, clf, metrics):
    clf.fit(x_train, y_train)
    proba = clf.predict_proba(x_test)[:, 1]
    pred = clf.predict(x_test)
    table = {
        "roc_curve": lambda: skm.roc_curve(y_test, proba),
        "roc_auc": lambda: skm.roc_auc_score(y_test, proba),
        "pr_curve": lambda: skm.precision_recall_curve(y_test, proba),
        "f1_score": lambda: skm.f1_score(y_test, pred),
        "confusion_matrix": lambda: skm.confusion_matrix(y_test, pred),
    }
    return {m: table[m]() for m in metrics}


@pytest.fixture(scope="module")
def mo():
    name = "quillane.insight.metrics.modelling_metrics"
    try:
        importlib.import_module(name)
    except ModuleNotFoundError:
        # the scores module is built elsewhere; these tests only need its two names
        stub = types.ModuleType(name)
        stub.CLASSIFICATION_PLOT_METRICS = {"roc_curve": None, "pr_curve": None, "confusion_matrix": None}
        stub.classifier_scores = _scores
        sys.modules[name] = stub
    return importlib.import_module("quillane.testing.plotting.modelling")


@pytest.fixture
def recorded(mo, monkeypatch):
    requests = []

    def scores(*args):
        requests.append(list(args[5]))
        return _scores(*args)

    monkeypatch.setattr(mo, "classifier_scores", scores)
    return requests


def arrays(seed=0, n=80):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 2))
    y = (x[:, 0] + rng.normal(0, 0.5, n) > 0).astype(int)
    return x, y


def frame(seed, n=80):
    x, y = arrays(seed, n)
    rng = np.random.default_rng(seed + 10)
    return pd.DataFrame({"a": x[:, 0], "b": rng.choice(["p", "q"], n), "t": np.where(y == 1, "yes", "no")})


@pytest.mark.parametrize(
    "metrics, request_, size",
    [
        (None, ["roc_curve", "pr_curve", "confusion_matrix", "roc_auc", "f1_score"], (15, 5)),
        ("pr_curve", ["pr_curve", "f1_score"], (5, 5)),
    ],
)
def test_plot_metrics_new_figure(mo, recorded, metrics, request_, size, assert_drawn):
    x, y = arrays()
    mo.plot_metrics(x, y, x, y, LogisticRegression(), metrics=metrics, name="A")
    assert recorded == [request_]
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == size
    labels = [t.get_text() for ax in fig.axes if ax.get_legend() for t in ax.get_legend().texts]
    assert all(label.startswith("A - ") for label in labels) and labels
    assert_drawn(fig)


def test_plot_metrics_axes_order_and_titles(mo, recorded):
    x, y = arrays()
    _, (ax1, ax2) = plt.subplots(1, 2)
    mo.plot_metrics(x, y, x, y, LogisticRegression(), metrics=["confusion_matrix", "roc_curve"], axes=[ax1, ax2])
    assert recorded == [["confusion_matrix", "roc_curve", "roc_auc"]]
    assert (ax1.get_title(), ax2.get_title()) == ("Confusion Matrix", "ROC Curve")
    assert ax2.get_legend().texts[0].get_text().startswith("AUC=")
    assert (ax2.get_xlabel(), ax2.get_ylabel()) == ("FPR", "TPR")


@pytest.mark.parametrize(
    "metrics, axes, message",
    [
        (["foo", "roc_curve", "bar"], None, "Can't compute following metrics: 'foo', 'bar'"),
        (None, "one", "Metrics and Axes lengths must be equal"),
    ],
)
def test_check_metrics_axes_errors(mo, metrics, axes, message):
    if axes == "one":
        _, axes = plt.subplots()
    with pytest.raises(ValueError, match=f"^{message}$"):
        mo._check_metrics_axes(metrics, axes)


def test_cm_annot(mo):
    cm = np.array([[5, 5], [0, 10]])
    expected = [["5\n(25.00%)", "5\n(25.00%)"], ["0\n(0.00%)", "10\n(50.00%)"]]
    assert mo._get_cm_annot(cm) == expected == mo._get_cm_annot(cm, cm / cm.sum())


def test_plot_classification_metrics(mo, recorded, assert_drawn):
    clf = LogisticRegression()
    mo.plot_classification_metrics("t", frame(0), frame(1), frame(2), clf, names=("A", "B"))
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (12, 12)
    roc, pr, cm1, cm2 = fig.axes
    for ax, key in ((roc, "AUC="), (pr, "F1=")):
        labels = [t.get_text() for t in ax.get_legend().texts]
        assert len(ax.lines) == 2 and [label[:4 + len(key)] for label in labels] == [f"A - {key}", f"B - {key}"]
    assert (cm1.get_title(), cm2.get_title()) == ("Confusion Matrix - A", "Confusion Matrix - B")
    assert not hasattr(clf, "coef_")
    assert_drawn(fig)


def test_plot_classification_metrics_test_defaults(mo, recorded):
    clf = LogisticRegression()
    mo.plot_classification_metrics_test("t", frame(0), frame(1), frame(2), clf)
    roc = plt.gcf().axes[0]
    assert [t.get_text()[:12] for t in roc.get_legend().texts] == ["Test Set 1 -", "Test Set 2 -"]
    assert not hasattr(clf, "coef_")
    with pytest.raises(TypeError, match="names"):
        mo.plot_classification_metrics("t", frame(0), frame(1), frame(2), clf, names=["A", "B"])

import numpy as np
import pytest
from sklearn import metrics
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import label_binarize

from quillane.insight.metrics.modelling_metrics import CLASSIFICATION_PLOT_METRICS, classifier_scores

NAMES = ["roc_curve", "pr_curve", "confusion_matrix", "roc_auc", "f1_score"]


def arrays(classes, n=300, seed=0):
    rng = np.random.default_rng(seed)
    y = rng.choice(classes, n)
    codes = np.searchsorted(np.unique(classes), y)
    x = np.c_[codes + rng.normal(0, 0.8, n), rng.normal(size=n)]
    return x[:200], y[:200], x[200:], y[200:]


def test_plot_metric_keys():
    assert list(CLASSIFICATION_PLOT_METRICS) == ["roc_curve", "pr_curve", "confusion_matrix"]


def test_binary_scores():
    x_tr, y_tr, x_te, y_te = arrays(np.array(["no", "yes"]))
    clf = LogisticRegression()
    scores = classifier_scores(x_tr, y_tr, x_te, y_te, clf, NAMES)
    assert list(scores) == NAMES
    reference = LogisticRegression().fit(x_tr, y_tr)
    positive = (y_te == "yes").astype(int)
    p = reference.predict_proba(x_te)[:, 1]
    for got, want in zip(scores["roc_curve"], metrics.roc_curve(positive, p)):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(scores["pr_curve"], metrics.precision_recall_curve(positive, p)):
        np.testing.assert_array_equal(got, want)
    assert scores["roc_auc"] == metrics.roc_auc_score(positive, p) > 0.8
    predicted = reference.predict(x_te)
    assert scores["f1_score"] == metrics.f1_score(y_te, predicted, pos_label="yes")
    np.testing.assert_array_equal(scores["confusion_matrix"], metrics.confusion_matrix(y_te, predicted))


def test_multiclass_scores_are_micro_averaged():
    classes = np.array([0, 1, 2])
    x_tr, y_tr, x_te, y_te = arrays(classes)
    scores = classifier_scores(x_tr, y_tr, x_te, y_te, LogisticRegression(), ["roc_auc", "f1_score"])
    reference = LogisticRegression().fit(x_tr, y_tr)
    proba = reference.predict_proba(x_te)
    truth = label_binarize(y_te, classes=classes)
    assert scores["roc_auc"] == pytest.approx(metrics.roc_auc_score(truth, proba, average="micro"))
    assert scores["f1_score"] == metrics.f1_score(y_te, reference.predict(x_te), average="macro")
    assert list(scores) == ["roc_auc", "f1_score"]


def test_unknown_score():
    x_tr, y_tr, x_te, y_te = arrays(np.array([0, 1]))
    with pytest.raises(ValueError, match="Unknown classifier score 'accuracy'"):
        classifier_scores(x_tr, y_tr, x_te, y_te, LogisticRegression(), ["accuracy"])

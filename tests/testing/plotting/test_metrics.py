import logging

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from quillane.testing.plotting import metrics as mp


class Named:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "Named()"


@pytest.fixture
def frames():
    rng = np.random.default_rng(0)
    n = 80

    def make(shift):
        return pd.DataFrame(
            {
                "age": rng.normal(40 + shift, 5, n),
                "income": rng.normal(50 + shift, 10, n),
                "city": rng.choice(["a", "b", "c"], n),
                "kind": rng.choice(["x", "y"], n),
            }
        )

    return make(0), make(3)


@pytest.mark.parametrize(
    "fn",
    [
        mp.show_first_order_metric_distances,
        mp.show_second_order_metric_matrices,
        mp.show_second_order_metric_distances,
    ],
)
def test_metric_without_name_is_refused(fn, frames):
    with pytest.raises(ValueError, match=r"^Given metric Named\(\) has no name\.$"):
        fn(*frames, Named(None))


def test_first_order_distances(frames, caplog, assert_drawn):
    metric = mp.kolmogorov_smirnov_distance
    with caplog.at_level(logging.DEBUG, logger="quillane.testing.plotting.metrics"):
        dist_max, dist_avg = mp.show_first_order_metric_distances(*frames, metric)
    assert type(dist_max) is float and type(dist_avg) is float
    assert 0 < dist_avg <= dist_max <= 1
    assert f"Showing distances for first-order metric ({metric.name})." in caplog.text
    fig = plt.gcf()
    assert fig.axes[0].get_title() == f"{metric.name}s"
    assert fig.axes[0].get_xlim() == (0.0, 1.0)
    assert_drawn(fig)


@pytest.mark.parametrize("values, size", [([0.2, np.nan, 0.6], (8, 3)), ([0.1] * 10, (8, 7)), ([0.5], (8, 2))])
def test_first_order_figure_height(values, size):
    result = pd.DataFrame({"metric_val": values}, index=[f"c{i}" for i in range(len(values))])
    mp.plot_first_order_metric_distances(result, "d")
    assert tuple(plt.gcf().get_size_inches()) == size
    with pytest.raises(TypeError, match="metric_name"):
        mp.plot_first_order_metric_distances(result, None)


def test_second_order_distances_and_matrices(frames, assert_drawn):
    from insight.metrics import CramersV

    metric = CramersV()
    dist_max, dist_avg = mp.show_second_order_metric_distances(*frames, metric)
    assert type(dist_max) is float and dist_avg <= dist_max
    assert [t.get_text() for t in plt.gca().get_yticklabels()] == ["city / kind"]
    assert_drawn(plt.gcf())
    plt.close("all")
    mp.show_second_order_metric_matrices(*frames, metric)
    fig = plt.gcf()
    titles = [a.get_title() for a in fig.axes if a.get_title()]
    assert titles == ["Original", "Synthetic"]
    assert fig._suptitle.get_text() == f"{metric.name} Matrices"
    assert_drawn(fig)


@pytest.mark.parametrize("symmetric, drawn", [(True, 3), (False, 9)])
def test_second_order_matrix_mask(symmetric, drawn):
    matrix = pd.DataFrame(np.full((3, 3), 0.25), index=list("abc"), columns=list("abc"))
    _, ax = plt.subplots()
    mp.plot_second_order_metric_matrix(matrix, "t", ax=ax, symmetric=symmetric)
    assert len(ax.texts) == drawn and ax.texts[0].get_text() == "0.25"
    assert ax.get_ylim() == (3.5, -0.5) and ax.get_title() == "t"


def test_second_order_matrices_geometry():
    matrix = pd.DataFrame(np.eye(4), index=list("abcd"), columns=list("abcd"))
    mp.plot_second_order_metric_matrices(matrix, matrix, "m")
    fig = plt.gcf()
    assert np.allclose(fig.get_size_inches(), (8.1, 4.9))
    assert fig._suptitle.get_text() == "m Matrices"
    assert mp.plot_second_order_metric_matrices(pd.DataFrame(), matrix) is None


def test_filtered_metric_matrix_two_kinds(monkeypatch):
    nan = np.nan
    matrix = pd.DataFrame(
        [[nan, nan, 0.1, 0.2], [nan, nan, 0.3, 0.4], [nan] * 4, [nan] * 4],
        index=list("pqxy"),
        columns=list("pqxy"),
    )
    monkeypatch.setattr(mp, "CorrMatrix", lambda metric: (lambda df: matrix.copy()))
    out = mp._filtered_metric_matrix(pd.DataFrame(), Named("m"))
    assert list(out.index) == ["p", "q"] and list(out.columns) == ["x", "y"]


def test_filtered_metric_matrix_none(monkeypatch):
    class Failing:
        name = "corr"

        def __init__(self, metric):
            pass

        def __call__(self, df):
            return None

    monkeypatch.setattr(mp, "CorrMatrix", Failing)
    with pytest.raises(ValueError, match="^Unable to compute corr$"):
        mp._filtered_metric_matrix(pd.DataFrame(), Named("m"))


@pytest.mark.parametrize("rows, size", [(12, (10, 4)), (5, (10, 2))])
def test_second_order_distances_figure(rows, size):
    df = pd.DataFrame({"column": [f"a / {i}" for i in range(rows)], "distance": np.linspace(0, 2, rows)})
    mp.plot_second_order_metric_distances(df, "m")
    assert tuple(plt.gcf().get_size_inches()) == size and plt.gca().get_xlim() == (0.0, 1.0)
    with pytest.raises(TypeError):
        mp.plot_second_order_metric_distances(df, None)


def test_plot_standard_metrics(frames, assert_drawn):
    result = mp.plot_standard_metrics(*frames, sample_size=60)
    names = ["ks_distance", "emd_categ", "corr_dist", "cramers_v", "logistic_corr_dist"]
    assert list(result) == [f"{n}_{s}" for n in names for s in ("avg", "max")]
    assert all(type(v) is float for v in result.values())
    assert_drawn(plt.gcf())
    with pytest.raises(TypeError, match="sample_size"):
        mp.plot_standard_metrics(*frames, sample_size=1.0)


def test_bar_plot_results():
    _, ax = plt.subplots()
    mp.bar_plot_results({"a": 0.12345, "b": 1}, ax)
    assert [t.get_text() for t in ax.texts] == ["0.123", "1"]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["a", "b"]
    assert all(t.get_rotation() == 10 for t in ax.get_xticklabels())


@pytest.mark.parametrize("distinct, bars", [(31, False), (30, True)])
def test_plt_dist_orig_snyth_branches(distinct, bars, monkeypatch):
    # value i occurs i times, so the counts take `distinct` values
    values = np.repeat(np.arange(1, distinct + 1), np.arange(1, distinct + 1))
    df = pd.DataFrame({"k": values})
    calls = []
    monkeypatch.setattr(mp, "kolmogorov_smirnov_distance", lambda a, b: calls.append("ks") or 0.25)
    monkeypatch.setattr(mp, "earth_movers_distance", lambda a, b: calls.append("emd") or None)
    distance = mp.plt_dist_orig_snyth(df, df, "k")
    assert calls == (["emd"] if bars else ["ks"])
    assert distance == (0.0 if bars else 0.25)
    ax = plt.gca()
    assert [t.get_text() for t in ax.get_legend().texts] == ["orig", "synth"]
    with pytest.raises(TypeError):
        mp.plt_dist_orig_snyth(df, df, "k", unique_threshold=30.0)

import logging

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib.backends.backend_pdf import PdfPages

from quillane.testing.plotting import distributions as d


def frame(seed, shift=0.0, n=120):
    rng = np.random.default_rng(seed)
    return pd.DataFrame(
        {
            "x": rng.normal(shift, 1, n),
            "n": rng.integers(0, 50, n),
            "d": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 300, n), unit="D"),
            "c": rng.choice(["a", "b", "c" * 40], n),
            "k": rng.choice(["x", "y"], n),
        }
    )


@pytest.mark.parametrize("mask_cols, titles", [(False, list("xndck")), (True, [f"col_{i}" for i in range(5)])])
def test_show_distributions_grid(tmp_path, assert_drawn, mask_cols, titles):
    orig, synth = frame(0), frame(1, 0.5)
    before = orig.copy()
    with PdfPages(tmp_path / "out.pdf") as pdf:
        d.show_distributions(orig, synth, mask_cols=mask_cols, pdf_stream=pdf)
        assert pdf.get_pagecount() == 1
    fig = plt.gcf()
    assert tuple(fig.get_size_inches()) == (14, 17)
    assert [a.get_title() for a in fig.axes] == titles
    assert all(a.get_legend() is None and a.get_xlabel() == "" for a in fig.axes)
    assert [t.get_text() for t in fig.legends[0].texts] == ["orig", "synth"]
    cells = [a.get_subplotspec().get_geometry()[2] for a in fig.axes]
    assert cells == [0, 1, 2, 3, 4]
    pd.testing.assert_frame_equal(orig, before)
    assert_drawn(fig)


def test_show_distributions_given_size_and_no_drawn_column():
    orig = frame(0)
    d.show_distributions(orig[["x"]], orig[["x"]], figsize=(10, 4))
    assert tuple(plt.gcf().get_size_inches()) == (10, 4)
    with pytest.raises(ValueError, match="No column could be drawn"):
        d.show_distributions(orig[["x"]], orig[["x"]], df_model={"x": object()})


@pytest.mark.parametrize(
    "kwargs", [{"cols": True}, {"sample_size": 1.5}, {"figsize": [3, 4]}, {"remove_outliers": "a"}]
)
def test_show_distributions_refuses_argument_types(kwargs):
    orig = frame(0)
    with pytest.raises(TypeError):
        d.show_distributions(orig, orig, **kwargs)


def test_df_numpy_dtypes():
    df = pd.DataFrame(
        {
            "i": pd.array([1, 2], dtype="Int64"),
            "m": pd.array([1, None], dtype="Int64"),
            "s": pd.array(["a", "b"], dtype="string"),
            "p": np.array([1, 2]),
            "t": pd.to_datetime(["2020-01-01", "2020-01-02"]),
        }
    )
    assert d.df_numpy_dtypes(df) == {
        "i": "int64", "m": "float64", "s": "object", "p": "int64", "t": "datetime64[ns]"
    }
    tz = pd.DataFrame({"z": pd.to_datetime(["2020-01-01"]).tz_localize("UTC")})
    with pytest.raises(ValueError, match=r"Cannot handle column z with dtype: datetime64\[ns, UTC\]"):
        d.df_numpy_dtypes(tz)


def test_continuous_plot_bounds_by_original():
    orig = pd.Series(np.linspace(0, 10, 50), name="v")
    synth = pd.Series(np.linspace(-5, 15, 50), name="v")
    ax = plt.gca()
    d.continuous_distribution_plot(orig, synth, ax=ax)
    for poly in ax.collections:
        xs = poly.get_paths()[0].vertices[:, 0]
        assert xs.min() >= 0 and xs.max() <= 10
    assert [t.get_text() for t in ax.get_legend().texts] == ["orig", "synth"]


def test_continuous_plot_empty_after_coercion_draws_nothing():
    ax = plt.gca()
    d.continuous_distribution_plot(pd.Series(["a", "b"], name="v"), pd.Series([1.0, 2.0], name="v"))
    assert not ax.collections and ax.get_legend() is None


def test_continuous_plot_logs_failing_density(caplog, monkeypatch):
    def boom(*args, **kwargs):
        raise RuntimeError("no density")

    monkeypatch.setattr("seaborn.kdeplot", boom)
    with caplog.at_level(logging.ERROR, logger="quillane.testing.plotting.distributions"):
        d.continuous_distribution_plot(pd.Series([1.0, 2.0, 3.0], name="v"), pd.Series([1.0, 2.5], name="v"))
    assert "Column v cant be shown :: no density" in caplog.text


def test_categorical_plot_labels_and_legend(assert_drawn):
    orig = pd.Series(["a" * 30, "b", "b", None], name="c")
    synth = pd.Series(["b", "a" * 30, "b"], name="c")
    d.categorical_distribution_plot(orig, synth)
    ax = plt.gca()
    assert {t.get_text() for t in ax.get_xticklabels()} == {"a" * 25, "b"}
    assert [t.get_text() for t in ax.get_legend().texts] == ["orig", "synth"]
    assert_drawn(plt.gcf())


def test_plot_text_only():
    ax = plt.gca()
    d.plot_text_only("NaN", ax=ax)
    (text,) = ax.texts
    assert text.get_text() == "NaN" and text.get_position() == (0.5, 0.5)
    with pytest.raises(TypeError):
        d.plot_text_only(None)


def test_plot_cross_tables_share_categories(assert_drawn):
    orig = pd.DataFrame({"a": ["p", "q", None, "p"], "b": ["u", "v", "u", "u"]})
    synth = pd.DataFrame({"a": ["p", "r", "q", "p"], "b": ["u", "v", "w", "u"]})
    d.plot_cross_tables(orig, synth, "a", "b", figsize=[8, 5])
    fig = plt.gcf()
    ax1, ax2 = fig.axes
    assert (ax1.get_title(), ax2.get_title()) == ("Original", "Synthetic")
    # the cells are counts, and the title says so with the rows each side counts
    assert fig._suptitle.get_text() == (
        "a:b Cross Table, counts of rows (Original: 3 rows, Synthetic: 4 rows)"
    )
    assert tuple(fig.get_size_inches()) == (8, 5)
    assert [t.get_text() for t in ax1.get_yticklabels()] == ["p", "q", "r"]
    for ax in (ax1, ax2):
        assert [t.get_text() for t in ax.get_xticklabels()] == ["u", "v", "w"]
        assert (ax.get_xlabel(), ax.get_ylabel()) == ("b", "a")
    # the missing value's row is left out: p/u counts 2, q/v 1, nothing else in the original
    assert [t.get_text() for t in ax1.texts] == ["2", "0", "0", "0", "1", "0", "0", "0", "0"]
    assert_drawn(fig)


def test_plot_cross_table_margins():
    counts = pd.DataFrame([[1, 2], [3, 4]])
    _, ax = plt.subplots()
    d.plot_cross_table(counts, "", ax=ax)
    assert ax.get_ylim() == (2.5, -0.5) and ax.get_title() == ""

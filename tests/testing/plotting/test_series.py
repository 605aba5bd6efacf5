import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

from quillane.testing import Assessor
from quillane.testing.plotting.series import plot_multi_index_dataframes
from quillane.testing.plotting.style import COLOR_ORIG, COLOR_SYNTH


class Meta:
    id_index = "id"
    time_index = "t"


def long_frame(seed, ids=("a", "b"), n=12):
    rng = np.random.default_rng(seed)
    rows = [
        {"id": e, "t": pd.Timestamp("2021-01-01") + pd.Timedelta(days=k), "v": rng.normal(), "w": rng.normal()}
        for e in ids
        for k in rng.permutation(n)
    ]
    df = pd.DataFrame(rows)
    df.loc[3, "v"] = np.nan
    return df


def test_assessor_keeps_meta():
    meta = Meta()
    assert Assessor(df_meta=meta).df_meta is meta


@pytest.mark.parametrize("columns, entities, shape", [(None, None, (2, 2)), (["w"], ["b"], (1, 1)), (["v", "w"], ["a"], (1, 2))])
def test_plot_multi_index_dataframes(columns, entities, shape, assert_drawn):
    orig, synth = long_frame(0), long_frame(1)
    before = orig.copy()
    plot_multi_index_dataframes((orig, synth), Meta(), columns_to_plot=columns, categories_to_group_plots=entities)
    fig = plt.gcf()
    panels = [a for a in fig.axes if a.lines]
    assert len(panels) == shape[0] * shape[1]
    for panel in panels:
        orig_line, synth_line = panel.lines
        assert (orig_line.get_label(), synth_line.get_label()) == ("orig", "synth")
        assert (orig_line.get_color(), synth_line.get_color()) == (COLOR_ORIG, COLOR_SYNTH)
        assert not np.isnan(orig_line.get_ydata()).any()
        xs = orig_line.get_xdata()
        assert (np.diff(xs.astype("int64")) > 0).all()
    pd.testing.assert_frame_equal(orig, before)
    assert_drawn(fig)


def test_plot_multi_index_dataframes_on_given_axes():
    fig, ax = plt.subplots(figsize=(8, 4))
    plot_multi_index_dataframes((long_frame(0), long_frame(1)), Meta(), ["v"], ["a", "b"], ax=ax)
    assert plt.gcf() is fig and not ax.axison
    assert [a.get_ylabel() for a in fig.axes if a.lines] == ["a", "b"]

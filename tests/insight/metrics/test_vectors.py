import numpy as np
import pandas as pd
import pytest

from quillane.insight.metrics.base import ColumnVector
from quillane.insight.metrics.vectors import DiffVector, FractionalDiffVector
from quillane.metadata import MetaExtractor
from quillane.model.factory import ModelFactory


@pytest.mark.parametrize(
    ("vector", "values", "expected"),
    [
        (DiffVector(), [1, 3, 6, 10], [np.nan, 2, 3, 4]),
        (DiffVector(periods=2), [1, 3, 6, 10], [np.nan, np.nan, 5, 7]),
        (DiffVector(periods=0), [1.0, np.nan, 4.0], [0, np.nan, 0]),
        (DiffVector(periods=-1), [1, 3, 6], [-2, -3, np.nan]),
        (FractionalDiffVector(), [1, 2, 4], [np.nan, 0.5, 0.5]),
        (FractionalDiffVector(), [2, 0], [np.nan, -np.inf]),
    ],
    ids=["diff", "periods-2", "periods-0", "negative", "fractional", "by-zero"],
)
def test_vectors(vector, values, expected):
    sr = pd.Series(values, index=list("pqrs")[: len(values)])
    result = vector(sr)
    assert result.index.equals(sr.index)
    np.testing.assert_array_equal(result.to_numpy(dtype=float), expected)
    df_model = ModelFactory()(MetaExtractor.extract(sr.to_frame("v")))
    pd.testing.assert_series_equal(vector(sr, df_model=df_model), result)


def test_names_and_base():
    assert (DiffVector.name, FractionalDiffVector.name) == ("diff_vector", "fractional_diff_vector")
    assert isinstance(DiffVector(), ColumnVector) and DiffVector(periods=3).periods == 3


@pytest.mark.parametrize("periods", [True, 1.0, None])
def test_periods_must_be_int(periods, incorrect_type):
    for cls in (DiffVector, FractionalDiffVector):
        with pytest.raises(TypeError, match=incorrect_type("periods", "int", type(periods).__name__)):
            cls(periods=periods)

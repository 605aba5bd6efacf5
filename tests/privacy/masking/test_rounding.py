import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import Float
from quillane.privacy.masking import RoundingMask
from quillane.transformer import TransformerNotFitError

pytestmark = pytest.mark.filterwarnings("error::FutureWarning")


@pytest.mark.parametrize(
    ("bins", "n_bins", "stored"),
    [(None, 20, 20), ([0, 1, 2], 2, [0, 1, 2]), (5.9, 5, 5), (0, 0, 0), ("7", 7, 7)],
    ids=["default", "edges", "float", "zero", "text"],
)
def test_bins(bins, n_bins, stored):
    mask = RoundingMask("x", bins=bins)
    assert mask.n_bins == n_bins and mask.to_dict() == {
        "__class__": "RoundingMask", "name": "x", "bins": stored,
    }


def test_a_tuple_of_edges_is_refused():
    with pytest.raises(TypeError):
        RoundingMask("x", bins=(0, 1))


def test_learned_edges_and_labels():
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, np.nan, 10.0]})
    mask = RoundingMask("x", bins=3)
    assert mask.fit(df) is mask
    assert len(mask.bins) == 4 and all(type(e) is float for e in mask.bins)
    assert mask.bins[0] == 1.0 and mask.bins[-1] == 10.0
    assert mask.transform(df) is df
    labels = df["x"].tolist()
    assert labels[0] == labels[1] and labels[0].startswith("(0.999, ") and labels[4] == "nan"
    assert mask.fit(pd.DataFrame({"x": [100.0, 200.0]})).bins[-1] == 10.0


def test_given_edges_need_no_fit():
    df = pd.DataFrame({"x": ["0", 5, 10, 11, -1, "word", None]})
    RoundingMask("x", bins=[0, 5, 10]).transform(df)
    assert df["x"].tolist() == [
        "(-0.001, 5.0]", "(-0.001, 5.0]", "(5.0, 10.0]", "nan", "nan", "nan", "nan",
    ]


def test_labels_carry_no_float_noise():
    # float32 values: pandas' rounding of the edge -3.7722752 shows as -3.7729999999999997
    df = pd.DataFrame({"x": np.array([-3.7722752, -0.96, 3.066], dtype="float32")})
    RoundingMask("x", bins=2).fit(df).transform(df)
    assert df["x"].tolist() == ["(-3.773, -0.96]", "(-3.773, -0.96]", "(-0.96, 3.066]"]


def test_few_distinct_values_learn_fewer_bins():
    mask = RoundingMask("x").fit(pd.DataFrame({"x": [1, 1, 1, 2, 2, 3]}))
    assert mask.n_bins == 20 and len(mask.bins) < 21


def test_integer_column_becomes_text():
    df = pd.DataFrame({"x": [1, 2, 3, 4]})
    RoundingMask("x", bins=2).fit(df).transform(df)
    assert df["x"].dtype == object


def test_failures():
    with pytest.raises(ValueError, match=re.escape(
            "The rounding transformer cannot be applied to column 'x': the column doesn't "
            "contain numerical values.")):
        RoundingMask("x").fit(pd.DataFrame({"x": ["a", "b"]}))
    with pytest.raises(TransformerNotFitError, match=re.escape(
            'Transformer RoundingMask(name="x") has not been fit yet.')):
        RoundingMask.from_meta(Float("x")).transform(pd.DataFrame({"x": [1.0]}))

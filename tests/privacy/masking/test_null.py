import re

import numpy as np
import pandas as pd
import pytest

from quillane.privacy.masking import NanMask

pytestmark = pytest.mark.filterwarnings("error::FutureWarning")


@pytest.mark.parametrize(
    "column",
    [["a", None, "c"], [1.5, np.nan, 2.0], pd.to_datetime(["2020-01-01", None, "2020-01-02"])],
    ids=["text", "numbers", "dates"],
)
def test_blanks_every_value(column):
    df = pd.DataFrame({"x": column, "y": [1, 2, 3]})
    assert NanMask("x").transform(df) is df
    assert df["x"].tolist() == ["", "", ""] and df["y"].tolist() == [1, 2, 3]


def test_frames_without_the_column_or_rows():
    df = pd.DataFrame({"y": [1, 2]})
    NanMask("x").transform(df)
    assert df.columns.tolist() == ["y", "x"] and df["x"].tolist() == ["", ""]
    empty = pd.DataFrame({"x": pd.Series([], dtype=object)})
    NanMask("x").transform(empty)
    assert empty.columns.tolist() == ["x"] and len(empty) == 0
    bare = pd.DataFrame({"y": pd.Series([], dtype=float)})
    with pytest.raises(ValueError, match=re.escape(
            "cannot set a frame with no defined index and a scalar")):
        NanMask("x").transform(bare)
    assert bare.columns.tolist() == ["y"]


def test_dictionary_form():
    mask = NanMask("x")
    assert list(mask.to_dict().items()) == [("__class__", "NanMask"), ("name", "x")]
    assert NanMask.from_dict(mask.to_dict()).to_dict() == mask.to_dict()
    with pytest.raises(KeyError):
        NanMask.from_dict({})

import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata.exceptions import UnknownDateFormatError
from quillane.privacy.masking import TimeExtractionMask

pytestmark = pytest.mark.filterwarnings("error::FutureWarning")


@pytest.mark.parametrize(
    ("portion", "column", "expected"),
    [
        (None, ["2017-04-09", "2018-01-02"], [2017, 2018]),
        ("", ["2017-04-09"], [2017]),
        ("month", ["2017-04-09"], [4]),
        ("year", ["2017-04-09", None], [2017, np.nan]),
        ("day", ["2017-04-09", "NaT", "nan"], [9, np.nan, np.nan]),
    ],
    ids=["default", "empty-portion", "month", "missing", "markers"],
)
def test_components(portion, column, expected):
    df = pd.DataFrame({"d": column})
    mask = TimeExtractionMask("d", portion=portion)
    assert mask.fit(df) is mask and mask.date_format == "%Y-%m-%d"
    assert mask.transform(df) is df
    np.testing.assert_array_equal(df["d"].to_numpy(dtype=float), expected)


def test_formats():
    dated = pd.DataFrame({"d": pd.to_datetime(["2020-05-06 07:08:09"])})
    mask = TimeExtractionMask("d", portion="hour").fit(dated)
    assert mask.date_format == "%Y-%m-%d %H:%M:%S" and mask.transform(dated)["d"][0] == 7
    mask.fit(pd.DataFrame({"d": ["06.05.2020"]}))
    assert mask.date_format == "%Y-%m-%d %H:%M:%S"
    unfitted = TimeExtractionMask("d")
    assert unfitted.transform(pd.DataFrame({"d": ["2020-05-06"]}))["d"][0] == 2020
    assert unfitted.date_format is None
    given = TimeExtractionMask("d", date_format="%d.%m.%Y").fit(pd.DataFrame({"x": [1]}))
    with pytest.raises(ValueError):
        given.transform(pd.DataFrame({"d": ["2020-05-06"]}))


def test_failures():
    with pytest.raises(UnknownDateFormatError, match=re.escape(
            "Unable to infer date format for column d.")):
        TimeExtractionMask("d").fit(pd.DataFrame({"d": ["2020-01-01", ""]}))
    df = pd.DataFrame({"d": ["2020-01-01"]})
    with pytest.raises(AttributeError):
        TimeExtractionMask("d", portion="fortnight").transform(df)
    assert df["d"].tolist() == ["2020-01-01"]


def test_dictionary_form():
    mask = TimeExtractionMask.from_dict({"name": "d"})
    assert list(mask.to_dict().items()) == [
        ("__class__", "TimeExtractionMask"), ("name", "d"), ("date_format", None),
        ("portion", "year"),
    ]
    mask.fit(pd.DataFrame({"d": ["2020-01-01"]}))
    assert TimeExtractionMask.from_dict(mask.to_dict()).date_format == "%Y-%m-%d"

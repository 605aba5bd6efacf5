import hashlib
import hmac
import re

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import String
from quillane.privacy.masking import HashingMask

pytestmark = pytest.mark.filterwarnings("error::FutureWarning")


def digest(key, value):
    return hmac.new(key.encode(), str(value).encode(), hashlib.sha256).hexdigest()


@pytest.mark.parametrize(
    "key", ["key", "", "k" * 100, "clé"], ids=["short", "empty", "long", "utf8"]
)
@pytest.mark.parametrize(
    "values",
    [
        ["a", "b", "a", None],
        [1, 2, 1],
        [0.5, np.nan, 5.0],
        ["ü€", "漢字", ""],
        list(pd.to_datetime(["2020-01-01", None])),
        ["x" * 200],
    ],
    ids=["text", "int", "float", "unicode", "dates", "long-value"],
)
def test_digests_are_the_hmac_of_the_text(key, values):
    df = pd.DataFrame({"c": pd.Series(values, dtype=object)})
    missing = df["c"].isna().tolist()
    mask = HashingMask("c", seed=key)
    assert mask.transform(df) is df
    expected = [None if m else digest(key, v) for v, m in zip(values, missing)]
    assert [None if m else d for d, m in zip(df["c"], missing)] == expected
    assert df["c"].isna().tolist() == missing
    assert mask.inverse_transform(df) is df
    assert df["c"].isna().tolist() == missing
    assert [v for v, m in zip(df["c"], missing) if not m] == [
        v for v, m in zip(values, missing) if not m
    ]


def test_drawn_keys():
    keys = [HashingMask("c")._seed for _ in range(50)]
    assert all(re.fullmatch("0|[1-9a-f][0-9a-f]{0,15}", k) for k in keys)
    assert len(set(keys)) == 50
    a, b = HashingMask("c"), HashingMask("c")
    assert a._generate_hash("v") != b._generate_hash("v")
    assert digest("k", 5) == HashingMask("c", seed="k")._generate_hash("5")
    assert digest("k", 5.0) == HashingMask("c", seed="k")._generate_hash(5.0) != digest("k", 5)


def test_fit_records_texts_and_transform_the_cells():
    df = pd.DataFrame({"n": [3, 1, 3]})
    mask = HashingMask("n", seed="k")
    assert mask.fit(df) is mask and df["n"].tolist() == [3, 1, 3]
    assert list(mask.mapping) == ["3", "1"]
    mask.transform(df)
    assert list(mask.mapping) == ["3", "1", 3, 1]
    assert mask.mapping[3] == mask.mapping["3"] == digest("k", 3)
    mask.inverse_transform(df)
    assert df["n"].tolist() == [3, 1, 3] and df["n"].dtype == "int64"


def test_missing_marker_is_recorded_by_fit():
    mask = HashingMask("c", mapping={}).fit(pd.DataFrame({"c": ["a", None, "b"]}))
    assert list(mask.mapping) == ["a", pd.NA, "b"]


def test_records_are_shared_and_keep_restoring():
    record = {}
    first = HashingMask("c", mapping=record)
    assert first.mapping is record and first.to_dict()["mapping"] is record
    df = pd.DataFrame({"c": ["a", "b"]})
    first.transform(df)
    masked = df["c"].tolist()
    rebuilt = HashingMask.from_dict({"name": "c", "mapping": record})
    assert rebuilt._seed != first._seed
    assert rebuilt.inverse_transform(df.copy())["c"].tolist() == ["a", "b"]
    assert rebuilt.transform(pd.DataFrame({"c": ["a", "z"]}))["c"].tolist()[0] == masked[0]
    assert "z" in record
    fresh = HashingMask.from_meta(String("c"))
    assert fresh.inverse_transform(df.copy())["c"].isna().all()


def test_stored_value_that_is_no_text():
    mask = HashingMask("c", seed="k", mapping={"b": 5})
    df = pd.DataFrame({"c": ["a", "b", "c"]})
    with pytest.raises(TypeError, match=re.escape("Expected unicode, got int")):
        mask.transform(df)
    assert df["c"].tolist() == ["a", "b", "c"]
    assert list(mask.mapping) == ["b", "a"]
    assert HashingMask("c", mapping={"b": None})._generate_hash("b") is None


@pytest.mark.parametrize(
    "df",
    [pd.DataFrame({"c": pd.Series([], dtype=object)}), pd.DataFrame({"c": [None, np.nan]})],
    ids=["empty", "all-missing"],
)
def test_nothing_to_hash(df):
    mask = HashingMask("c")
    mask.transform(df)
    assert mask.mapping == {} and df["c"].isna().all()


def test_unencodable_text_fails_before_the_column_is_written():
    df = pd.DataFrame({"c": ["a", "\ud800"]})
    with pytest.raises(UnicodeEncodeError):
        HashingMask("c").transform(df)
    assert df["c"].tolist() == ["a", "\ud800"]


def test_missing_column():
    with pytest.raises(KeyError):
        HashingMask("c").transform(pd.DataFrame({"d": [1]}))

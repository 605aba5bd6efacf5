import hashlib
import random
import re

import numpy as np
import pandas as pd
import pytest
import rstr

from quillane.metadata import FormattedString
from quillane.privacy.masking import FormatPreservingMask

pytestmark = pytest.mark.filterwarnings("error::FutureWarning")

PATTERN = r"[A-Z]{2}-\d{3}"


def reference(value, seed, pattern):
    """The replacement as reseeding the shared generator and drawing from it gives it."""
    state = random.getstate()
    random.seed(int.from_bytes(hashlib.sha256(value.encode()).digest(), "big") + seed)
    drawn = rstr.xeger(pattern)
    random.setstate(state)
    return drawn


@pytest.mark.parametrize("seed", [0, 7, 2**64 - 1])
def test_replacements_are_keyed_draws_that_match_the_pattern(seed):
    df = pd.DataFrame({"c": ["ab", "cd", None, "ab", "ü"]})
    random.seed(1)
    state = random.getstate()
    mask = FormatPreservingMask("c", PATTERN, seed=seed)
    assert mask.fit(df) is mask
    assert random.getstate() == state
    assert mask.mapping == {v: reference(v, seed, PATTERN) for v in ["ab", "cd", "ü"]}
    out = mask.transform(df)
    assert out is df and out["c"][2] is None
    assert all(re.fullmatch(PATTERN, v) for v in out["c"].dropna())
    mask.inverse_transform(df)
    assert df["c"].tolist() == ["ab", "cd", None, "ab", "ü"]


def test_same_seed_same_replacements_in_any_order():
    a = FormatPreservingMask("c", PATTERN, seed=5)
    b = FormatPreservingMask("c", PATTERN, seed=5)
    a.transform(pd.DataFrame({"c": ["x", "y"]}))
    b.transform(pd.DataFrame({"c": ["y", "x"]}))
    assert a.mapping == b.mapping


def test_unfitted_transform_records_as_it_goes():
    mask = FormatPreservingMask("c", PATTERN)
    df = pd.DataFrame({"c": ["new", "new", "old"]})
    mask.transform(df)
    assert df["c"][0] == df["c"][1] and list(mask.mapping) == ["new", "old"]
    assert mask.inverse_transform(df)["c"].tolist() == ["new", "new", "old"]


def test_records():
    empty = {}
    assert FormatPreservingMask("c", PATTERN, mapping=empty).mapping is not empty
    given = {"a": "ZZ-000"}
    mask = FormatPreservingMask("c", PATTERN, mapping=given)
    assert mask.mapping is given
    rebuilt = FormatPreservingMask.from_dict(mask.to_dict())
    assert rebuilt._seed == mask._seed and rebuilt.mapping is given
    rebuilt.transform(pd.DataFrame({"c": ["b"]}))
    assert "b" in mask.mapping
    assert FormatPreservingMask("c", PATTERN, seed=None)._seed >= 0


def test_shared_replacement_restores_the_value_recorded_last():
    mask = FormatPreservingMask("c", "X", seed=1)
    df = pd.DataFrame({"c": ["a", "b", "zz"]})
    mask.transform(df)
    assert df["c"].tolist() == ["X", "X", "X"]
    df.loc[3] = "Y"
    assert mask.inverse_transform(df)["c"].tolist() == ["zz", "zz", "zz", np.nan]


def test_cells_must_be_text():
    mask = FormatPreservingMask("c", PATTERN)
    df = pd.DataFrame({"c": [1, 2]})
    mask.fit(df)
    assert list(mask.mapping) == ["1", "2"]
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'val' has incorrect type (expected str, got int)")):
        mask.transform(df)
    assert df["c"].tolist() == [1, 2]
    with pytest.raises(TypeError, match=re.escape("Expected unicode, got int")):
        FormatPreservingMask("c", PATTERN, mapping={"a": 3})._generate_random_string("a")


def test_from_dict_without_pattern_hides_the_secrets():
    config = {"name": "c", "seed": 12345, "mapping": {"secret": "AB-123"}}
    message = ("Config for FormatPreservingMask doesn't have the property `pattern`. Provided "
               "config: `{'name': 'c', 'seed': '<hidden>', 'mapping': '<hidden>'}`.")
    with pytest.raises(ValueError, match=re.escape(message)):
        FormatPreservingMask.from_dict(config)
    assert config["seed"] == 12345
    with pytest.raises(ValueError, match=re.escape("Provided config: `{'name': 'c'}`.")):
        FormatPreservingMask.from_dict({"name": "c"})


def test_from_meta_takes_the_pattern():
    mask = FormatPreservingMask.from_meta(FormattedString("c", pattern=PATTERN))
    assert (mask.name, mask.pattern, mask.mapping) == ("c", PATTERN, {})


@pytest.mark.parametrize(
    "df",
    [pd.DataFrame({"c": pd.Series([], dtype=object)}), pd.DataFrame({"c": [None, np.nan]})],
    ids=["empty", "all-missing"],
)
def test_nothing_to_replace(df):
    mask = FormatPreservingMask("c", PATTERN)
    mask.fit(df).transform(df)
    assert mask.mapping == {} and df["c"].isna().all()

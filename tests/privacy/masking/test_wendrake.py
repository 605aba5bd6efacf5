import logging
import random
import re

import numpy as np
import pandas as pd
import pytest

from quillane.privacy.masking import TypoMask

pytestmark = pytest.mark.filterwarnings("error::FutureWarning")

WORDS = ["apple", "banana split", "cherry", "dates and figs", "elderberry"]


def words(n):
    return pd.DataFrame({"w": [WORDS[i % 5] + str(i) for i in range(n)]})


@pytest.mark.parametrize(("rows", "rate", "changed"), [(9, 0.1, 0), (10, 0.1, 1), (25, 0.1, 2),
                                                       (12, 1.0, 12)])
def test_share_of_rows(rows, rate, changed):
    df = words(rows)
    before = df["w"].tolist()
    assert TypoMask("w", typo_rate=rate, seed=1).transform(df) is df
    assert sum(a != b for a, b in zip(before, df["w"])) == changed


def test_seeded_draws_repeat_and_go_on():
    a, b = words(40), words(40)
    first, second = TypoMask("w", typo_rate=0.25, seed=8), TypoMask("w", typo_rate=0.25, seed=8)
    first.transform(a)
    second.transform(b)
    assert a.equals(b)
    c = words(40)
    first.transform(c)
    assert not c.equals(a)


def test_process_wide_generator_is_left_alone():
    random.seed(5)
    state = random.getstate()
    TypoMask("w", typo_rate=1.0).transform(words(10))
    assert random.getstate() == state


def test_unchangeable_values_are_kept_with_one_warning(caplog):
    df = pd.DataFrame({"w": ["", " ", "abc"], "n": [1, 2, 3]}, index=[5, 6, 7])
    with caplog.at_level(logging.WARNING, logger="quillane.privacy.masking.wendrake"):
        TypoMask("w", typo_rate=1.0, seed=0).transform(df)
    assert df["w"].tolist()[:2] == ["", " "] and df["w"][7] != "abc"
    assert [r.getMessage() for r in caplog.records] == [
        "2 value(s) drawn in column 'w' stayed unchanged: no operation changes them (empty or "
        "blank text)."
    ]


@pytest.mark.parametrize(
    "column", [["a", None], ["a", 1], [np.nan]], ids=["missing", "number", "nan"]
)
def test_only_text_columns(column):
    df = pd.DataFrame({"w": column})
    with pytest.raises(ValueError, match=re.escape(
            "w must be a string column, it contains non-string values.")):
        TypoMask("w", typo_rate=0.0).transform(df)


def test_empty_frame_and_too_high_rate():
    df = pd.DataFrame({"w": pd.Series([], dtype=object)})
    assert TypoMask("w").transform(df) is df
    with pytest.raises(ValueError):
        TypoMask("w", typo_rate=2.0).transform(words(3))


def test_dictionary_form():
    assert TypoMask("w", typo_rate=0.5, seed=3).to_dict() == {
        "__class__": "TypoMask", "name": "w", "typo_rate": 0.5, "seed": 3,
    }
    assert TypoMask.from_dict({"name": "w", "typo_rate": 0}).typo_rate == 0.1
    assert TypoMask.from_dict({"name": "w", "typo_rate": None}).typo_rate == 0.1
    assert TypoMask("w", typo_rate=1).typo_rate == 1.0
    with pytest.raises(ValueError, match=re.escape(
            "Config for TypoMask doesn't have the property `name`. Provided config: "
            "`{'typo_rate': 0.2}`.")):
        TypoMask.from_dict({"typo_rate": 0.2})
    with pytest.raises(TypeError):
        TypoMask("w", typo_rate="high")

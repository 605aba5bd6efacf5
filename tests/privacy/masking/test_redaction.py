import re

import numpy as np
import pandas as pd
import pytest

from quillane.privacy.masking import RedactionMask
from quillane.privacy.masking.redaction import patterns

pytestmark = pytest.mark.filterwarnings("error::FutureWarning")


@pytest.mark.parametrize(
    ("kwargs", "value", "expected"),
    [
        ({}, "abcd", "***d"),
        ({"mask_start": False}, "abcd", "a***"),
        ({}, "abcde", "****e"),
        ({}, "a", "*"),
        ({}, "", ""),
        ({"portion": 0.28}, "x" * 25, "*" * 8 + "x" * 17),
        ({"portion": 1.0}, "abc", "***"),
        ({"portion": 1.5}, "abc", "***"),
        ({"portion": 1.5, "mask_start": False}, "abc", "***"),
        ({"portion": 0.0}, "abcd", "***d"),
        ({}, "a\nbcd", "****d"),
        ({"mask_start": False}, "ab\ncd\n", "a*****"),
        ({"pattern": "", "repl": "#"}, "abcd", "#d"),
        ({"pattern": "b", "repl": ""}, "abcbd", "a****c****d"),
        (patterns["email"], "john.doe@mail.example.com", "***@mail.example.com"),
        (patterns["credit_card"], "1234567812345678", "************5678"),
        ({"pattern": r"(\d)", "repl": r"<\1>"}, "a1b2", "a<1>b<2>"),
    ],
    ids=[
        "default", "end", "ceiling", "one", "empty", "double-product", "whole", "above-one",
        "above-one-end", "zero-portion", "line-break", "line-break-end", "empty-pattern",
        "empty-repl", "email", "credit-card", "back-reference",
    ],
)
def test_mask_val(kwargs, value, expected):
    assert RedactionMask("c", **kwargs)._mask_val(value) == expected


def test_transform_redacts_the_text_form():
    df = pd.DataFrame({"c": [np.nan, 1234.0, 7.0], "d": [1, 2, 3]})
    mask = RedactionMask("c")
    assert mask.fit(df) is mask and mask.transform(df, inplace=True) is df
    assert df["c"].tolist() == ["***", "*****0", "***"] and df["d"].tolist() == [1, 2, 3]


def test_settings_and_dictionary_form():
    mask = RedactionMask.from_dict({"name": "c", "portion": None, "mask_start": False})
    assert mask.to_dict() == {
        "__class__": "RedactionMask", "name": "c", "pattern": None, "repl": None,
        "portion": 0.75, "mask_start": False,
    }
    assert RedactionMask.from_dict({"name": "c"}).mask_start is True


@pytest.mark.parametrize(("pattern", "repl"), [("x", None), (None, "y")])
def test_pattern_and_repl_come_together(pattern, repl):
    with pytest.raises(ValueError, match=re.escape(
            "Both of pattern and repl must be supplied where a regex is used for redaction. "
            f"Got pattern={pattern} and repl={repl}")):
        RedactionMask("c", pattern=pattern, repl=repl)


def test_invalid_expression_leaves_the_column():
    df = pd.DataFrame({"c": ["ab", "cd"]})
    with pytest.raises(re.error):
        RedactionMask("c", pattern="(", repl="x").transform(df)
    assert df["c"].tolist() == ["ab", "cd"]
    with pytest.raises(KeyError):
        RedactionMask("z").transform(df)

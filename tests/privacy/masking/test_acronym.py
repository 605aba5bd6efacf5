import random

import numpy as np
import pandas as pd
import pytest

from quillane.privacy.masking import AcronymMask

pytestmark = pytest.mark.filterwarnings("error::FutureWarning")


@pytest.mark.parametrize(
    ("delimeters", "value", "expected"),
    [
        ("", "hello world", "HW"),
        (".", "hello world", "H.W"),
        (["."], "  padded   three words ", "P.T.W"),
        ("", "tab\tand\nline", "TAL"),
        ("", "one", "O"),
        ("", "", ""),
        ("", "   ", ""),
        ("", "9 lives", "9L"),
        ("", "ßtraße weg", "SSW"),
        ("-", "élan ûber", "É-Û"),
        ("·", "x y", "X·Y"),
        ("", None, None),
    ],
)
def test_acronyms(delimeters, value, expected):
    assert AcronymMask("c", delimeters=delimeters)._generate_acronym(value) == expected


def test_each_value_draws_one_delimiter():
    random.seed(2)
    df = pd.DataFrame({"c": ["a b c"] * 60})
    mask = AcronymMask("c", delimeters=["-", "_"])
    assert mask.fit(df) is mask and mask.transform(df) is df
    assert set(df["c"]) == {"A-B-C", "A_B_C"}


def test_failures_leave_the_column():
    df = pd.DataFrame({"c": ["a b", np.nan]})
    with pytest.raises(AttributeError):
        AcronymMask("c").transform(df)
    assert df["c"].tolist()[0] == "a b"
    with pytest.raises(IndexError):
        AcronymMask("c", delimeters=[]).transform(df)
    assert AcronymMask("c", delimeters=[]).transform(pd.DataFrame({"c": [None]}))["c"][0] is None
    with pytest.raises(TypeError):
        AcronymMask("c", delimeters=("-", "_")).transform(pd.DataFrame({"c": ["a b"]}))


def test_delimiters_and_dictionary_form():
    given = ["-"]
    assert AcronymMask("c", delimeters=given).delimeters is given
    assert AcronymMask("c").to_dict() == {"name": "c", "delimeters": [""]}
    mask = AcronymMask.from_dict({"__class__": "X", "name": "c", "delimeters": ["-", "+"]})
    assert mask.delimeters == ["-", "+"]
    with pytest.raises(KeyError):
        AcronymMask.from_dict({"name": "c"})

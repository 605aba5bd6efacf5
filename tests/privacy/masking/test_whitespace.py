import logging
import re

import pandas as pd
import pytest

from quillane.privacy.masking import WhitespaceMask

pytestmark = pytest.mark.filterwarnings("error::FutureWarning")


def test_half_of_four_names_change():
    df = pd.DataFrame({"n": ["Ada Lovelace", "Alan Turing", "Grace Hopper", "Edsger Dijkstra"]})
    before = df["n"].tolist()
    mask = WhitespaceMask("n", whitespace_rate=0.5, seed=1)
    assert mask.fit(df) is mask and mask.transform(df) is df
    changed = [(a, b) for a, b in zip(before, df["n"]) if a != b]
    assert len(changed) == 2
    assert all(abs(len(a) - len(b)) == 1 and a.replace(" ", "") == b.replace(" ", "")
               for a, b in changed)


def test_spaces_are_dropped_and_inserted():
    df = pd.DataFrame({"n": ["a b c d"] * 200 + ["solid"] * 50})
    WhitespaceMask("n", whitespace_rate=1.0, seed=4).transform(df)
    lengths = df["n"].str.len()
    assert (lengths[:200] == 6).any() and (lengths[:200] == 8).any()
    assert (lengths[200:] == 6).all() and df["n"][200:].str.contains(" ").all()


def test_unchangeable_values_are_kept_with_one_warning(caplog):
    df = pd.DataFrame({"n": ["", "\t", "x"]})
    with caplog.at_level(logging.WARNING, logger="quillane.privacy.masking.whitespace"):
        WhitespaceMask("n", whitespace_rate=1.0).transform(df)
    assert df["n"].tolist()[:2] == ["", "\t"] and " " in df["n"][2]
    assert len(caplog.records) == 1 and caplog.records[0].getMessage().startswith("2 value(s)")


def test_only_text_columns():
    with pytest.raises(ValueError, match=re.escape(
            "n must be a string column, it contains non-string values.")):
        WhitespaceMask("n", whitespace_rate=0.0).transform(pd.DataFrame({"n": ["a", None]}))


def test_dictionary_form():
    assert WhitespaceMask("n").to_dict() == {"name": "n", "whitespace_rate": 0.1, "seed": None}
    mask = WhitespaceMask.from_dict({"name": "n", "whitespace_rate": 1, "seed": 3})
    assert (mask.whitespace_rate, mask._seed) == (1.0, 3)
    with pytest.raises(TypeError, match="unexpected keyword argument '__class__'"):
        WhitespaceMask.from_dict({"__class__": "WhitespaceMask", "name": "n"})
    with pytest.raises(TypeError, match=re.escape(
            "argument after ** must be a mapping, not NoneType")):
        WhitespaceMask.from_dict(None)
    with pytest.raises(TypeError):
        WhitespaceMask("n", whitespace_rate="x")

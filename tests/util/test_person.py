import pytest

from quillane.util.person import collections_from_mapping

TITLES = {"F": r"^(mrs|ms|dr)\.?$", "M": r"^(mr|dr)\.?$", "NB": r"^(mx|ind)\.?$"}


def test_values_are_filed_under_the_detecting_key():
    seq = ["Mrs", "MR.", "mx", "Dr", "Sir", None, float("nan"), "Ms", "Mrs"]
    out = collections_from_mapping(seq, TITLES, "A")
    assert out == {"F": ["Mrs", "Ms", "Mrs"], "M": ["MR."], "NB": ["mx"], "A": ["Dr"]}
    assert list(out) == ["F", "M", "NB", "A"]


def test_every_key_has_a_list_and_non_text_is_read_as_text():
    out = collections_from_mapping([1, 2], {"F": "^1$", "M": "^x$"}, "A")
    assert out == {"F": [1], "M": [], "A": []}


def test_mapping_must_be_a_dict(incorrect_type):
    with pytest.raises(TypeError, match=incorrect_type("mapping", "dict", "list")):
        collections_from_mapping([], [("F", "f")], "A")

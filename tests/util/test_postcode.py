import re

import pandas as pd
import pytest
from faker import Faker

from quillane.util.locale.hemmerlin import Provider, valid_locales
from quillane.util.postcode import (
    get_postcode_key_from_df,
    get_postcode_regex_from_locale,
    postcodes_dict,
)


def locales_of(code):
    return [loc for loc in valid_locales(Provider.ADDRESS) if loc.split("_")[1:2] == [code]]


@pytest.mark.parametrize("code", sorted(postcodes_dict))
def test_patterns_match_every_faker_postcode_from_its_start(code):
    locales = locales_of(code)
    assert locales, code
    for locale in locales:
        pattern = re.compile(get_postcode_regex_from_locale(locale))
        fake = Faker(locale)
        for _ in range(300):
            postcode = fake.postcode()
            m = pattern.match(postcode)
            assert m is not None and m.group(0) == postcode, (locale, postcode)
            assert len([g for g in m.groups() if g is not None]) >= 3


def test_gb_groups_run_from_area_to_unit():
    m = re.match(get_postcode_regex_from_locale("en_GB"), "AB12 3CD")
    assert m.groups() == ("AB", "12", " 3CD")


@pytest.mark.parametrize("locale", ["en_XX", "de", "fr_QQ"])
def test_locale_without_pattern(locale):
    with pytest.raises(ValueError, match=re.escape(f"No postcode pattern for locale '{locale}'.")):
        get_postcode_regex_from_locale(locale)


@pytest.mark.parametrize(
    ("level", "kept"),
    [(0, ["AB", "nan", "EC", "nan", "nan"]), (1, ["AB12", "nan", "EC1A", "nan", "nan"]),
     (2, ["AB12 3CD", "nan", "EC1A 1BB", "nan", "nan"])],
)
def test_key_keeps_the_groups_of_the_level(level, kept):
    df = pd.DataFrame({"pc": ["AB12 3CD", None, " ec1a 1bb", "no postcode", "<NA>"]},
                      index=[7, 3, 9, 1, 2])
    key = get_postcode_key_from_df(df=df, postcode_label="pc", locale="en_GB",
                                   postcode_level=level)
    assert key["pc"].tolist() == kept and key.index.tolist() == [0, 1, 2, 3, 4]
    assert list(key) == ["pc"]


def test_key_per_country():
    df = pd.DataFrame({
        "pc": ["AB12 3CD", "90210", "AB1 2CD", "12345", "SW1A 1AA"],
        "c": ["GB", "United States", None, "<NA>", "en_GB"],
    })
    key = get_postcode_key_from_df(df=df, postcode_label="pc", country_label="c",
                                   postcode_level=0)
    assert key["pc"].tolist() == ["AB", "902", "nan", "nan", "SW"]
    assert key["c"].tolist() == ["GB", "United States", None, None, "en_GB"]


def test_key_reads_a_full_address_without_postcode_column():
    df = pd.DataFrame({"full": ["Flat 2, 10 High St, London, N1 9GU", None]})
    key = get_postcode_key_from_df(df=df, postcode_label="pc", locale="en_GB",
                                   full_address_label="full", postcode_level=1)
    assert key["pc"].tolist() == ["N1", "nan"]


def test_key_of_a_country_without_pattern():
    df = pd.DataFrame({"pc": ["1000"], "c": ["JP"]})
    with pytest.raises(ValueError, match=re.escape("No postcode pattern for country 'JP'.")):
        get_postcode_key_from_df(df=df, postcode_label="pc", country_label="c")

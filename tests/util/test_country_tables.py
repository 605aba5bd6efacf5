import json
import unicodedata
from collections import Counter
from pathlib import Path

import pytest

import quillane.util.locale.astorvik as astorvik_module
import quillane.util.locale.barnwelle as barnwelle_module
import quillane.util.locale.corrivane as corrivane_module
from quillane.util.locale.astorvik import name_to_alpha2
from quillane.util.locale.barnwelle import barnwelle
from quillane.util.locale.corrivane import corrivane

TABLES = {"name_to_alpha2": name_to_alpha2, "barnwelle": barnwelle, "corrivane": corrivane}
ALIASES = [
    ("iran", "IR", "iran, islamic republic of"),
    ("south korea", "KR", "korea, republic of"),
    ("moldova", "MD", "moldova, republic of"),
    ("russia", "RU", "russian federation"),
    ("turkey", "TR", "türkiye"),
    ("taiwan", "TW", "taiwan, province of china"),
    ("uk", "GB", "united states"),
    ("venezuela", "VE", "venezuela, bolivarian republic of"),
    ("vietnam", "VN", "viet nam"),
]
ISO_JSON = Path("/usr/share/iso-codes/json/iso_3166-1.json")


@pytest.mark.parametrize(
    ("module", "attr", "size"),
    [
        (astorvik_module, "name_to_alpha2", 258),
        (barnwelle_module, "barnwelle", 249),
        (corrivane_module, "corrivane", 249),
    ],
    ids=["astorvik", "barnwelle", "corrivane"],
)
def test_module_exports_one_plain_dict(module, attr, size):
    public = [name for name in vars(module) if not name.startswith("_")]
    table = getattr(module, attr)
    assert public == [attr]
    assert type(table) is dict
    assert len(table) == size


@pytest.mark.parametrize("table", TABLES.values(), ids=TABLES.keys())
def test_keys_are_normalised_and_values_are_codes(table):
    for key, code in table.items():
        assert key == unicodedata.normalize("NFC", key.strip().lower()), key
        assert len(code) == 2 and code.isascii() and code.isalpha() and code.isupper(), code


def test_tables_reach_the_same_249_codes_in_alpha3_order():
    codes = list(barnwelle.values())
    assert len(set(codes)) == 249
    assert list(corrivane.values()) == codes
    aliases = {alias for alias, _, _ in ALIASES}
    assert [c for k, c in name_to_alpha2.items() if k not in aliases] == codes
    counts = Counter(name_to_alpha2.values())
    assert sorted(c for c, n in counts.items() if n == 2) == sorted(c for _, c, _ in ALIASES)
    assert set(counts.values()) == {1, 2}


def test_alpha3_table_is_ascending_from_aruba_to_zimbabwe():
    keys = list(barnwelle)
    assert keys == sorted(keys)
    assert list(barnwelle.items())[:: len(keys) - 1] == [("abw", "AW"), ("zwe", "ZW")]
    assert all(len(k) == 3 and k.isascii() and k.isalpha() for k in keys)


@pytest.mark.skipif(not ISO_JSON.exists(), reason="iso-codes is not installed")
def test_alpha3_table_is_the_whole_iso_correspondence():
    countries = json.loads(ISO_JSON.read_text(encoding="utf-8"))["3166-1"]
    expected = sorted((c["alpha_3"].lower(), c["alpha_2"]) for c in countries)
    assert list(barnwelle.items()) == expected


@pytest.mark.parametrize(("alias", "code", "after"), ALIASES, ids=[a for a, _, _ in ALIASES])
def test_alias_comes_directly_after_its_short_name(alias, code, after):
    keys = list(name_to_alpha2)
    assert keys[keys.index(alias) - 1] == after
    assert name_to_alpha2[alias] == code
    assert alias not in corrivane and alias not in barnwelle


@pytest.mark.parametrize(
    ("table", "key", "code"),
    [
        ("name_to_alpha2", "united kingdom", "GB"),
        ("name_to_alpha2", "uk", "GB"),
        ("corrivane", "united kingdom of great britain and northern ireland", "GB"),
        ("barnwelle", "gbr", "GB"),
        ("name_to_alpha2", "united states", "US"),
        ("corrivane", "united states of america", "US"),
        ("barnwelle", "usa", "US"),
        ("name_to_alpha2", "syria", "SY"),
        ("corrivane", "syrian arab republic", "SY"),
        ("name_to_alpha2", "türkiye", "TR"),
        ("name_to_alpha2", "turkey", "TR"),
        ("corrivane", "republic of türkiye", "TR"),
        ("name_to_alpha2", "czechia", "CZ"),
        ("corrivane", "czech republic", "CZ"),
        ("name_to_alpha2", "hong kong", "HK"),
        ("corrivane", "hong kong special administrative region of china", "HK"),
        ("name_to_alpha2", "macao", "MO"),
        ("corrivane", "macao special administrative region of china", "MO"),
        ("name_to_alpha2", "åland islands", "AX"),
        ("corrivane", "åland islands", "AX"),
        ("name_to_alpha2", "côte d'ivoire", "CI"),
        ("name_to_alpha2", "virgin islands, u.s.", "VI"),
        ("name_to_alpha2", "lao people's democratic republic", "LA"),
        ("name_to_alpha2", "guinea-bissau", "GW"),
        ("corrivane", "the state of eritrea", "ER"),
        ("corrivane", "the state of palestine", "PS"),
        ("name_to_alpha2", "korea, democratic people's republic of", "KP"),
        ("name_to_alpha2", "congo, the democratic republic of the", "CD"),
    ],
)
def test_lookup(table, key, code):
    assert TABLES[table][key] == code


@pytest.mark.parametrize(
    "text",
    [
        "great britain",
        "england",
        "america",
        "us",
        "bolivia",
        "north korea",
        "laos",
        "tanzania",
        "micronesia",
        "brunei",
        "palestine",
        "vatican",
        "korea",
        "the netherlands",
        "swaziland",
        "macedonia",
        "cape verde",
        "burma",
        "ivory coast",
        "kosovo",
        "turkiye",
        "macau",
        unicodedata.normalize("NFD", "åland islands"),
        "Åland Islands",
        "United States",
        " aruba",
        "aruba ",
        "GB",
        "gb",
        "xk",
    ],
)
def test_absent_everywhere(text):
    assert all(text not in table for table in TABLES.values())


def test_syria_short_and_official_names_are_one_table_each():
    assert "syria" not in corrivane
    assert "syrian arab republic" not in name_to_alpha2


def test_no_text_is_a_key_of_two_tables_with_different_codes():
    shared = name_to_alpha2.keys() & corrivane.keys()
    assert len(shared) == 83
    assert all(name_to_alpha2[k] == corrivane[k] for k in shared)
    assert not (name_to_alpha2.keys() | corrivane.keys()) & barnwelle.keys()


def test_no_name_reads_as_an_alpha2_code():
    names = name_to_alpha2.keys() | corrivane.keys()
    codes = set(barnwelle.values())
    assert not {k.upper() for k in names} & codes
    assert [k for k in names if len(k) < 4] == ["uk"]

import inspect
import re
import warnings

import faker
import pytest
from babel.languages import get_official_languages

import quillane.util.locale.locale as L
from quillane.util.locale import astorvik, barnwelle, corrivane, hemmerlin
from quillane.util.locale.locale import (
    Provider,
    _validate_locales,
    get_country_to_provder_map,
    get_locales_from_code,
    get_locales_from_country,
    get_provider,
    get_provider_from_country,
    lookup_country_code,
    parse_undefined_code,
    valid_locales,
)

PERSON = Provider.PERSON
DEFAULT_LOCALES = faker.Faker().locales


class StrSub(str):
    pass


@pytest.fixture
def no_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


@pytest.fixture
def faker_calls(monkeypatch):
    """Records the arguments of every generator the module builds."""
    calls = []

    def spy(*args):
        calls.append(args)
        return faker.Faker(*args)

    monkeypatch.setattr(L, "Faker", spy)
    return calls


def offered(locales, kind=PERSON):
    return [loc for loc in locales if loc in valid_locales(kind)]


def test_module_attributes():
    assert L.Provider is hemmerlin.Provider
    assert L.valid_locales is hemmerlin.valid_locales
    assert L.Faker is faker.Faker
    assert L.name_to_alpha2 is astorvik.name_to_alpha2
    assert L.barnwelle is barnwelle.barnwelle
    assert L.corrivane is corrivane.corrivane


SIGNATURES = {
    "lookup_country_code": ["country"],
    "get_locales_from_code": ["code"],
    "parse_undefined_code": ["code"],
    "get_locales_from_country": ["country"],
    "get_provider_from_country": ["country", "provider_type"],
    "get_provider": ["locales", "provider_type", "raise_on_failure"],
    "_validate_locales": ["locales", "provider_type"],
    "get_country_to_provder_map": ["countries", "provider_type"],
    "get_supported_country_names": ["provider_type"],
    "get_supported_country_codes": ["provider_type"],
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_signatures(name):
    sig = inspect.signature(getattr(L, name))
    assert list(sig.parameters) == SIGNATURES[name]
    defaults = {n: p.default for n, p in sig.parameters.items() if p.default is not p.empty}
    assert defaults == ({"raise_on_failure": False} if name == "get_provider" else {})


@pytest.mark.parametrize(
    ("call", "argname"),
    [
        (lookup_country_code, "country"),
        (get_locales_from_code, "code"),
        (parse_undefined_code, "code"),
        (get_locales_from_country, "country"),
        (lambda c: get_provider_from_country(c, PERSON), "country"),
    ],
    ids=["lookup", "from-code", "parse", "from-country", "provider-from-country"],
)
@pytest.mark.parametrize("bad", [None, 3, b"FR", StrSub("FR")], ids=repr)
def test_str_parameters_take_exactly_str(call, argname, bad):
    msg = f"Argument '{argname}' has incorrect type (expected str, got {type(bad).__name__})"
    with pytest.raises(TypeError, match=re.escape(msg)):
        call(bad)


class TestLookupCountryCode:
    @pytest.mark.parametrize(
        ("country", "code"),
        [
            ("france", "FR"),
            ("  France \t", "FR"),
            ("FRANCE", "FR"),
            ("French Republic", "FR"),
            ("fra", "FR"),
            (" FRA ", "FR"),
            ("FR", "FR"),
            ("co\u0302te d'ivoire", "CI"),
            ("C\u00d4TE D'IVOIRE", "CI"),
            ("NZ", "NZ"),
        ],
    )
    def test_resolves(self, country, code):
        assert lookup_country_code(country) == code

    def test_every_table_key_resolves_to_its_code(self):
        for table in (astorvik.name_to_alpha2, corrivane.corrivane, barnwelle.barnwelle):
            for key, code in table.items():
                assert lookup_country_code(key) == code
                assert lookup_country_code(code) == code

    @pytest.mark.parametrize("country", ["fr", " FR", "FR ", "Atlantis ", "", "XK"])
    def test_unknown_quotes_argument_as_passed(self, country):
        msg = f"Country name '{country}' not recognized."
        with pytest.raises(LookupError, match=re.escape(msg)):
            lookup_country_code(country)


class TestLocalesFromCode:
    @pytest.mark.parametrize("code", ["NZ", "AU"])
    def test_nz_and_au_end_with_english(self, code):
        expected = [f"{lang}_{code}" for lang in get_official_languages(code)] + [f"en_{code}"]
        assert get_locales_from_code(code) == expected

    def test_lower_case_code_kept_and_no_extra_english(self):
        languages = get_official_languages("nz")
        assert languages  # the installed Babel knows the lower-case code
        assert get_locales_from_code("nz") == [f"{lang}_nz" for lang in languages]

    def test_official_languages_in_babel_order(self):
        expected = [f"{lang}_CH" for lang in get_official_languages("CH")]
        assert len(expected) > 1
        assert get_locales_from_code("CH") == expected

    def test_no_official_language_falls_back_to_parser(self):
        assert not get_official_languages("US")
        assert get_locales_from_code("US") == [parse_undefined_code("US")] == ["en_US"]

    @pytest.mark.parametrize("code", ["XX", ""])
    def test_no_locale_at_all(self, code):
        msg = f"Could not find a valid locale for country code '{code}'."
        with pytest.raises(LookupError, match=re.escape(msg)):
            get_locales_from_code(code)

    @pytest.mark.parametrize(
        ("code", "expected"),
        [("UM", "en_UM"), ("Latn", "en"), ("XX", None), ("", None), ("1", None)],
        ids=["territory", "language-only", "unknown-locale", "empty", "not-an-identifier"],
    )
    def test_parse_undefined_code(self, code, expected):
        assert parse_undefined_code(code) == expected


class TestLocalesFromCountry:
    def test_chains_lookup_and_code(self):
        assert get_locales_from_country(" New Zealand ") == get_locales_from_code("NZ")
        assert get_locales_from_country("aus") == get_locales_from_code("AU")

    def test_unknown_country_raises(self):
        with pytest.raises(LookupError, match=re.escape("Country name 'atlantis' not recognized.")):
            get_locales_from_country("atlantis")


class TestGetProvider:
    def test_empty_gives_default_without_warning(self, no_warnings, faker_calls):
        assert get_provider([], PERSON).locales == DEFAULT_LOCALES
        assert get_provider((), PERSON, raise_on_failure=True).locales == DEFAULT_LOCALES
        assert faker_calls == [(), ()]

    def test_offered_duplicates_are_kept(self, no_warnings, faker_calls):
        get_provider(["en_GB", "en_US", "en_GB"], PERSON)
        assert faker_calls == [(["en_GB", "en_US", "en_GB"],)]

    def test_unknown_dropped_with_warning(self, faker_calls):
        msg = "Some locales are not available for person provider: {'xx_XX'}"
        with pytest.warns(UserWarning, match=re.escape(msg)):
            gen = get_provider(["xx_XX", "en_GB", "xx_XX", "en_US"], PERSON)
        assert faker_calls == [(["en_GB", "en_US"],)]
        assert gen.locales == ["en_GB", "en_US"]

    def test_only_unknown_gives_default_with_warning(self, faker_calls):
        msg = "Some locales are not available for address provider: {'mi_NZ'}"
        assert "mi_NZ" not in valid_locales(Provider.ADDRESS)
        with pytest.warns(UserWarning, match=re.escape(msg)):
            assert get_provider(["mi_NZ"], Provider.ADDRESS).locales == DEFAULT_LOCALES
        assert faker_calls == [()]

    @pytest.mark.parametrize("flag", [True, 1, "yes", [0]])
    def test_raise_on_failure_by_truth(self, flag, faker_calls):
        with pytest.raises(ValueError, match=re.escape("Locales not recognised: {'xx_XX'}")):
            get_provider(["en_US", "xx_XX"], PERSON, flag)
        assert faker_calls == []

    @pytest.mark.parametrize("flag", [False, 0, "", None])
    def test_false_flags_warn(self, flag):
        with pytest.warns(UserWarning, match="Some locales are not available"):
            get_provider(["en_US", "xx_XX"], PERSON, raise_on_failure=flag)

    def test_dropped_set_lists_each_once(self):
        with pytest.raises(ValueError) as info:
            get_provider(["xx_XX", "yy_YY", "xx_XX"], PERSON, raise_on_failure=True)
        prefix = "Locales not recognised: "
        assert str(info.value) in {prefix + "{'xx_XX', 'yy_YY'}", prefix + "{'yy_YY', 'xx_XX'}"}

    def test_each_call_builds_a_new_generator(self, no_warnings):
        assert get_provider(["en_US"], PERSON) is not get_provider(["en_US"], PERSON)


class TestGetProviderFromCountry:
    def test_first_offered_locale(self, no_warnings):
        assert get_provider_from_country("France", PERSON).locales == ["fr_FR"]

    def test_first_locale_decides_even_if_later_one_offered(self):
        first, *rest = get_locales_from_country("new zealand")
        assert first not in valid_locales(PERSON) and offered(rest)
        with pytest.warns(UserWarning, match=re.escape(f"person provider: {{'{first}'}}")):
            gen = get_provider_from_country("new zealand", PERSON)
        assert gen.locales == DEFAULT_LOCALES

    def test_failed_attempt_moves_to_next_locale(self, no_warnings):
        # With warnings as errors the first locale's attempt raises and is discarded.
        assert get_provider_from_country("new zealand", PERSON).locales == ["en_NZ"]

    def test_every_attempt_failed(self, no_warnings):
        assert not offered(get_locales_from_country("france"), Provider.PASSPORT)
        msg = "Could not find a valid provider for country ' France '."
        with pytest.raises(ValueError, match=re.escape(msg)):
            get_provider_from_country(" France ", Provider.PASSPORT)

    @pytest.mark.parametrize(
        ("country", "msg"),
        [("atlantis", "Country name 'atlantis' not recognized."),
         ("antarctica", "Could not find a valid locale for country code 'AQ'.")],
    )
    def test_lookup_errors_propagate(self, country, msg):
        with pytest.raises(LookupError, match=re.escape(msg)):
            get_provider_from_country(country, PERSON)


class TestValidateLocales:
    def test_all_offered(self):
        assert _validate_locales(["en_GB", "fr_FR", "en_GB"], PERSON) is None
        assert _validate_locales([], PERSON) is None

    def test_lists_invalid_in_input_order_with_repeats(self):
        msg = "Locales not recognised or available: ['xx_XX', 'mi_NZ', 'xx_XX']"
        with pytest.raises(ValueError, match=re.escape(msg)):
            _validate_locales(["xx_XX", "en_US", "mi_NZ", "xx_XX"], PERSON)


class TestCountryToProviderMap:
    def test_locales_codes_and_names(self):
        entries = ["en_GB", "France", "FR", "new zealand"]
        with pytest.warns(UserWarning, match=re.escape("person provider: {'mi_NZ'}")):
            result = get_country_to_provder_map(entries, PERSON)
        assert list(result) == entries
        assert [result[e].locales for e in entries] == [
            ["en_GB"], ["fr_FR"], ["fr_FR"], offered(get_locales_from_country("new zealand"))]

    def test_country_without_offered_locale_gives_default(self):
        with pytest.warns(UserWarning, match="Some locales are not available for passport"):
            result = get_country_to_provder_map(["france"], Provider.PASSPORT)
        assert result["france"].locales == DEFAULT_LOCALES

    def test_repeat_is_resolved_again(self, no_warnings, faker_calls):
        result = get_country_to_provder_map(("germany", "en_GB", "germany"), PERSON)
        assert list(result) == ["germany", "en_GB"]
        assert len(faker_calls) == 3
        assert result["germany"].locales == ["de_DE"]

    def test_unknown_entry_raises(self, no_warnings):
        with pytest.raises(LookupError, match=re.escape("Country name 'xx_XX' not recognized.")):
            get_country_to_provder_map(["en_GB", "xx_XX"], PERSON)

    def test_empty(self):
        assert get_country_to_provder_map([], PERSON) == {}


@pytest.fixture(scope="module")
def supported_names():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return L.get_supported_country_names(PERSON)


@pytest.fixture(scope="module")
def supported_codes():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return L.get_supported_country_codes(provider_type=PERSON)


def _expected_supported(candidates, resolve):
    expected = {}
    for candidate in candidates:
        try:
            locales = offered(resolve(candidate))
        except LookupError:
            continue
        if locales:
            expected.setdefault(candidate, locales)
    return expected


class TestSupportedCountries:
    def test_names(self, supported_names):
        candidates = [*astorvik.name_to_alpha2, *corrivane.corrivane]
        expected = _expected_supported(candidates, get_locales_from_country)
        assert list(supported_names.items()) == list(expected.items())
        assert {"france", "french republic", "new zealand", "germany"} <= set(supported_names)
        assert supported_names["new zealand"] == ["en_NZ"]

    def test_codes(self, supported_codes):
        candidates = [*astorvik.name_to_alpha2.values(), *corrivane.corrivane.values()]
        expected = _expected_supported(candidates, get_locales_from_code)
        assert list(supported_codes.items()) == list(expected.items())
        assert {"FR", "NZ", "GB", "DE"} <= set(supported_codes)
        assert "AQ" not in supported_codes

    @pytest.mark.parametrize("which", ["supported_names", "supported_codes"])
    def test_lists_never_empty_and_all_offered(self, which, request):
        result = request.getfixturevalue(which)
        assert result
        for locales in result.values():
            assert type(locales) is list and locales
            assert all(loc in valid_locales(PERSON) for loc in locales)

import enum
import inspect
import os
import pickle
import pkgutil
import re

import faker.providers
import pytest

from quillane.util.locale.hemmerlin import Provider, valid_locales

NAMES = [
    "ADDRESS", "AUTOMOTIVE", "BARCODE", "COLOR", "COMPANY", "CREDIT_CARD", "CURRENCY",
    "DATE_TIME", "EMOJI", "FILE", "GEO", "INTERNET", "ISBN", "JOB", "LOREM", "MISC",
    "PASSPORT", "PERSON", "PHONE_NUMBER", "PROFILE", "PYTHON", "SBN", "SSN", "USER_AGENT",
]


class TestProvider:
    def test_members_in_order(self):
        assert [m.name for m in Provider] == NAMES
        assert [m.value for m in Provider] == [n.lower() for n in NAMES]

    def test_is_a_plain_enum(self):
        assert Provider.__bases__ == (enum.Enum,)
        assert type(Provider) is type(enum.Enum)
        assert Provider.__doc__ == "Enum for the different types of providers available in Faker."
        assert (Provider.__module__, Provider.__qualname__) == (
            "quillane.util.locale.hemmerlin", "Provider")
        assert Provider("person") is Provider.PERSON
        assert {Provider.SSN: 1}[Provider.SSN] == 1

    def test_members_pickle_to_themselves(self):
        assert [pickle.loads(pickle.dumps(m)) for m in Provider] == list(Provider)
        assert all(pickle.loads(pickle.dumps(m)) is m for m in Provider)


class TestValidLocales:
    @pytest.mark.parametrize("kind", list(Provider), ids=lambda k: k.value)
    def test_lists_the_kind_directory(self, kind):
        directory = os.path.join(faker.providers.__path__[-1], kind.value)
        expected = [info.name for info in pkgutil.iter_modules([directory])]
        result = valid_locales(kind)
        assert type(result) is list
        assert result == expected

    def test_person_and_address_have_locales(self):
        for kind in (Provider.PERSON, Provider.ADDRESS):
            assert "en_US" in valid_locales(kind)
            assert all(type(x) is str for x in valid_locales(kind))

    def test_cache_keys_on_call_form(self):
        positional = valid_locales(Provider.PERSON)
        assert valid_locales(Provider.PERSON) is positional
        keyword = valid_locales(provider_type=Provider.PERSON)
        assert keyword == positional and keyword is not positional
        assert valid_locales(provider_type=Provider.PERSON) is keyword
        assert valid_locales.cache_info().maxsize == 128

    def test_missing_directory_gives_cached_empty_list(self):
        class Kind:
            value = "no_such_kind_of_provider"

        kind = Kind()
        result = valid_locales(kind)
        assert result == []
        assert valid_locales(kind) is result

    def test_signature(self):
        params = inspect.signature(valid_locales).parameters
        assert list(params) == ["provider_type"]

    @pytest.mark.parametrize(
        ("args", "kwargs", "exc", "msg"),
        [
            ((), {}, TypeError,
             "valid_locales() missing 1 required positional argument: 'provider_type'"),
            ((Provider.SSN, Provider.SSN), {}, TypeError,
             "valid_locales() takes 1 positional argument but 2 were given"),
            ((), {"kind": Provider.SSN}, TypeError,
             "valid_locales() got an unexpected keyword argument 'kind'"),
            (("address",), {}, AttributeError, "'str' object has no attribute 'value'"),
            (([],), {}, TypeError, "unhashable type: 'list'"),
        ],
        ids=["no-argument", "two-arguments", "bad-keyword", "plain-string", "unhashable"],
    )
    def test_bad_calls(self, args, kwargs, exc, msg):
        with pytest.raises(exc, match=re.escape(msg)):
            valid_locales(*args, **kwargs)

    def test_failure_is_not_cached(self):
        class Kind:
            def __init__(self):
                self.fail = True

            @property
            def value(self):
                if self.fail:
                    raise RuntimeError("not yet")
                return "person"

        kind = Kind()
        with pytest.raises(RuntimeError, match="not yet"):
            valid_locales(kind)
        kind.fail = False
        assert valid_locales(kind) == valid_locales(Provider.PERSON)

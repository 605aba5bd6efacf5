import re
import string

import numpy as np
import pandas as pd
import pytest

from quillane import PlexarSynthesizer
from quillane.config import PersonLabels, PersonModelConfig, PlexarConfig
from quillane.metadata import MetaExtractor
from quillane.metadata.rules import Association
from quillane.metadata.value import Person, String
from quillane.model import ModelNotFittedError
from quillane.model.models.histogram import Histogram
from quillane.model.models.person import (
    CountryModel,
    GenderModel,
    PersonModel,
    all_supported_country_codes,
    all_supported_locales,
)
from quillane.util.locale.hemmerlin import Provider, valid_locales

NA = pd.NA


class Stub:
    """A provider whose draws name themselves, so that the dispatch shows."""

    def __init__(self, tag):
        self.tag = tag

    def first_name(self):
        return f"{self.tag}-any"

    def first_name_male(self):
        return f"{self.tag}-male"

    def first_name_female(self):
        return f"{self.tag}-female"

    def last_name(self):
        return f"{self.tag}-last"

    def domain_name(self):
        return f"{self.tag}.example"


def title_meta(values):
    meta = String("t")
    meta.extract(pd.DataFrame({"t": values}))
    return meta


@pytest.fixture(scope="module")
def raw():
    n = 40
    rng = np.random.default_rng(1)
    gender = rng.choice(["F", "M"], n)
    return pd.DataFrame({
        "sex": gender,
        "title": np.where(gender == "F", "Mrs", "Mr"),
        "country": rng.choice(["GB", "US", None], n),
        "first": [f"Name{i}" for i in range(n)],
        "last": [f"Family{i}" for i in range(n)],
        "mail": [f"name{i}@real.example" for i in range(n)],
        "phone": [f"0700000{i:04d}" for i in range(n)],
        "other": rng.normal(size=n),
    })


LABELS = PersonLabels(gender="sex", title="title", country="country", firstname="first",
                      lastname="last", fullname="full", email="mail", username="user",
                      password="pwd", mobile_number="phone")


@pytest.fixture(scope="module")
def fitted(raw):
    df = raw.assign(full="a b", user="u", pwd="p")
    meta = MetaExtractor.extract(df, annotations=[Person("person", LABELS)])
    joined = df.copy()
    meta.convert_df_for_children(joined)
    model = PersonModel(meta["person"])
    return model.fit(joined), meta, joined


def person_frame(model, frame):
    model.meta.convert_df_for_children(frame)
    return frame


class TestGenderModel:
    def test_keys_collections_and_fit(self):
        values = ["Mrs", "Ms", "Mr", "mx", "Dr", "Ms"]
        model = GenderModel(title_meta(values))
        # The default expressions both detect "mrs": it is ambiguous.
        assert model.collections == {"F": ["Ms"], "M": ["Mr"], "NB": ["mx"], "A": ["Mrs"]}
        assert model.categories == ["F", "M", "NB", "A"]
        df = pd.DataFrame({"t": values + [None]})
        before = df.copy()
        assert model.fit(df) is model
        pd.testing.assert_frame_equal(df, before)
        assert model.probabilities == {"F": 0.4, "M": 0.2, "NB": 0.2, "A": 0.2}
        keys = model.sample(200, produce_nans=False)["t"]
        assert set(keys) <= {"F", "M", "NB", "A"}
        assert (GenderModel.key_female, GenderModel.key_male, GenderModel.key_non_binary,
                GenderModel.key_ambiguous) == ("F", "M", "NB", "A")

    def test_unextracted_meta_is_extracted_and_unknown_values_do_not_count(self):
        model = GenderModel(String("t"), regex_female="^f$", regex_male="^(m|f)$",
                            regex_non_binary="^x$")
        model.fit(pd.DataFrame({"t": ["f", "m", "m", "q", 3]}))
        assert model.collections == {"M": ["m"], "A": ["f"]}
        assert model.probabilities == {"M": 2 / 3, "A": 1 / 3}

    def test_no_key_owns_a_value(self):
        model = GenderModel(title_meta(["Dr", "Prof"])).fit(pd.DataFrame({"t": ["Dr", "Prof"]}))
        assert model.categories == [] and model.probabilities == {}
        with pytest.raises(ModelNotFittedError):
            model.sample(3)

    def test_dictionary_form(self):
        model = GenderModel(title_meta(["Ms", "Mr"])).fit(pd.DataFrame({"t": ["Ms", "Mr"]}))
        d = model.to_dict()
        assert (d["regex_female"], d["regex_male"], d["regex_non_binary"]) == (
            "^(mrs|ms).?$", "^(mr).?$", "^(ind|mx|per).?$")
        back = GenderModel.from_dict(d)
        assert back.probabilities == model.probabilities and back.collections == model.collections
        bare = GenderModel.from_dict({"meta": d["meta"]})
        assert (bare.regex_female, bare.regex_male, bare._probabilities) == (None, None, None)
        with pytest.raises(ModelNotFittedError):
            bare.sample(1)

    def test_types(self, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("regex_male", "str", "NoneType")):
            GenderModel(String("t"), regex_male=None)
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "list")):
            GenderModel.from_dict([])


class TestCountryModel:
    def test_fit_maps_each_spelling_and_leaves_missing_out(self):
        values = ["uk", "united kingdom", "en_GB", None, "uk"]
        meta = String("c")
        df = pd.DataFrame({"c": values})
        meta.extract(df)
        model = CountryModel(meta)
        assert model.fit(df) is model
        assert model.countries[:3] == ["uk", "united kingdom", "en_GB"]
        assert pd.isna(model.countries[3]) and len(model.countries) == 4
        assert list(model.country_to_provider_map) == ["uk", "united kingdom", "en_GB"]
        assert model.country_to_provider_map["en_GB"].locales == ["en_GB"]
        assert model.probabilities == {"en_GB": 0.25, "uk": 0.5, "united kingdom": 0.25}
        model.fit(pd.DataFrame({"c": ["US"]}))
        assert list(model.country_to_provider_map) == ["US"]
        back = CountryModel.from_dict(model.to_dict())
        assert not hasattr(back, "countries") and not hasattr(back, "country_to_provider_map")

    def test_unknown_country(self):
        meta = String("c")
        meta.extract(pd.DataFrame({"c": ["Atlantis"]}))
        with pytest.raises(LookupError, match="Country name 'Atlantis' not recognized."):
            CountryModel(meta).fit(pd.DataFrame({"c": ["Atlantis"]}))

    def test_listings(self):
        locales = all_supported_locales()
        assert locales == valid_locales(Provider.PERSON)
        codes = all_supported_country_codes()
        assert all(set(v) <= set(locales) for v in codes.values()) and "en_GB" in codes["GB"]


class TestPersonModel:
    @pytest.mark.parametrize(
        ("labels", "column", "regex"),
        [(PersonLabels(gender="g", title="t", firstname="f"), "g", "gender_female_regex"),
         (PersonLabels(title="t", firstname="f"), "t", "title_female_regex")],
    )
    def test_hidden_gender_model_of_the_labels(self, labels, column, regex):
        model = PersonModel(Person("p", labels))
        hidden = model.hidden_model_gender
        assert type(hidden) is GenderModel and hidden.meta is model.meta[column]
        assert hidden.regex_female == getattr(PersonModelConfig(), regex)
        assert model.hidden_model_country is None and "hidden_model_country" not in model.to_dict()

    def test_uniform_genders_without_gender_or_title(self):
        config = PersonModelConfig(genders=("F", "M", "NB", "A"))
        meta = Person("p", PersonLabels(firstname="f"), nan_freq=0.25)
        model = PersonModel(meta, config=config)
        hidden = model.hidden_model_gender
        assert type(hidden) is Histogram and hidden.meta.name == "p_gender"
        assert hidden.probabilities == {"F": 0.25, "M": 0.25, "NB": 0.25, "A": 0.25}
        assert hidden.meta.nan_freq == 0.25
        model.fit(pd.DataFrame({"p": ["x", "y"]}))
        assert hidden.probabilities["NB"] == 0.25
        back = PersonModel.from_dict(model.to_dict())
        assert type(back.hidden_model_gender) is Histogram
        assert back.hidden_model_gender.probabilities == hidden.probabilities

    def test_properties(self):
        model = PersonModel(Person("p", PersonLabels(firstname="f")))
        assert model.config is PersonModel(Person("q", PersonLabels(lastname="l"))).config
        assert (model.default_locale, model.locales) == ("en_GB", ["en_GB"])
        assert PersonModel(Person("p", PersonLabels(firstname="f"), locales=[])).locales == []
        with pytest.raises(ModelNotFittedError):
            model.categories
        with pytest.raises(ModelNotFittedError, match="Country model not fitted."):
            model.country_to_provider_map
        with pytest.raises(TypeError):
            model.country_to_provider_map = [("GB", None)]

    def test_fit_and_dictionary_form(self, fitted, raw):
        model, meta, joined = fitted
        assert model.hidden_model_gender.probabilities.keys() == {"F", "M"}
        assert set(model.country_to_provider_map) == {"GB", "US"}
        assert model.country_to_provider_map is model.hidden_model_country.country_to_provider_map
        d = model.to_dict()
        assert list(d)[-3:] == ["config", "hidden_model_gender", "hidden_model_country"]
        assert d["config"] == PersonModelConfig().__dict__
        back = PersonModel.from_dict(d)
        assert back.labels == model.labels and back.config == model.config
        assert back.hidden_model_gender.probabilities == model.hidden_model_gender.probabilities
        # The restored countries give the provider map back: no refit is needed.
        assert set(back.country_to_provider_map) == {"GB", "US"}
        assert PersonModel.from_dict({"meta": d["meta"]}).config == PersonModelConfig()
        with pytest.raises(TypeError):
            PersonModel.from_dict({"meta": d["meta"], "config": None})

    def test_fit_failure_leaves_the_frame(self):
        meta = Person("p", PersonLabels(gender="g", country="c"))
        df = pd.DataFrame({"p": ["F|GB", "M|Atlantis"]})
        meta.extract(df.copy())
        before = df.copy()
        with pytest.raises(LookupError):
            PersonModel(meta).fit(df)
        pd.testing.assert_frame_equal(df, before)

    def test_check_associations(self):
        model = PersonModel(Person("p", PersonLabels(gender="g", title="t", country="c")))
        assert model.check_associations([Association(associations=["g", "outside", "c"])]) is None
        sep = "\n" + " " * 28
        msg = sep.join(["Association attributed to column: t which is generated as new",
                        "by model: PersonModel.",
                        "PersonModel does not support associations with this label",
                        "as it generates completely new data. Consider removing the association",
                        "or changing the model."])
        with pytest.raises(ValueError, match=re.escape(msg)):
            model.check_associations([Association(associations=["g", "t"])])
        with pytest.raises(TypeError):
            model.check_associations(None)


@pytest.fixture
def stubbed():
    model = PersonModel(Person("p", PersonLabels(firstname="f", lastname="l")))
    model.country_to_provider_map = {"GB": Stub("gb"), "US": Stub("us")}
    return model


class TestGenerators:
    def test_first_names_follow_gender_and_country(self, stubbed):
        genders = pd.Series(["F", "M", "NB", "A", None, np.nan, NA, "F"], index=range(10, 18))
        countries = pd.Series(["GB", "US", "GB", "US", "GB", "US", "GB"])
        out = stubbed.generate_first_names(gender_conditions=genders, country_conditions=countries)
        assert out.tolist() == ["gb-female", "us-male", "gb-any", "us-any", "gb-any", "us-any",
                                "gb-any"]
        assert out.index.tolist() == list(range(7))
        assert stubbed.generate_random_first_name("M", "US") == "us-male"

    @pytest.mark.parametrize(
        ("gender", "country", "error", "msg"),
        [("X", "GB", ValueError, "Unrecognised gender: X"),
         ("X", "FR", KeyError, "FR"),
         ("F", np.nan, TypeError, "Argument 'country' has incorrect type (expected str, got "
                                  "float)"),
         ("F", 7, TypeError, "Argument 'country' has incorrect type (expected str, got int)")],
    )
    def test_first_name_errors(self, stubbed, gender, country, error, msg):
        with pytest.raises(error, match=re.escape(msg)):
            stubbed.generate_random_first_name(gender, country)
        with pytest.raises(error, match=re.escape(msg)):
            stubbed.generate_first_names(pd.Series(["F", gender]), pd.Series(["GB", country]))

    def test_numpy_text_cells_are_countries_but_not_a_country_argument(self, stubbed,
                                                                       incorrect_type):
        countries = pd.Series(list(np.array(["GB", "US"])))
        assert type(countries[0]) is np.str_
        out = stubbed.generate_first_names(pd.Series(["F", "M"]), countries)
        assert out.tolist() == ["gb-female", "us-male"]
        with pytest.raises(TypeError, match=incorrect_type("country", "str", "numpy.str_")):
            stubbed.generate_random_first_name("F", np.str_("GB"))

    def test_empty_map(self):
        model = PersonModel(Person("p", PersonLabels(firstname="f")))
        assert model.generate_first_names(pd.Series([], dtype=object),
                                          pd.Series([], dtype=object)).tolist() == []
        with pytest.raises(ModelNotFittedError, match="Country model not fitted."):
            model.generate_last_names(pd.Series(["a"]), pd.Series(["GB"]))

    def test_last_names_and_emails(self, stubbed):
        first = pd.Series(["Ann", None, "Bo"])
        last = stubbed.generate_last_names(firstnames=first,
                                           country_conditions=pd.Series(["GB", "US", "US"]))
        assert last.tolist()[0] == "gb-last" and last.iloc[1] is NA
        mails = stubbed.generate_emails(firstnames=first, lastnames=last,
                                        country_condtions=pd.Series(["GB", "US", "US"]))
        assert pd.isna(mails.iloc[1])
        assert re.fullmatch(r"ann[._-]?gb-last\d*@gb\.example", mails.iloc[0])
        assert mails.iloc[2].endswith("@us.example")

    def test_usernames(self):
        n = 300
        first = pd.Series(["Mary Ann"] * n + [None, "Bo"], index=range(5, n + 7))
        last = pd.Series(["De la Cruz"] * n + [None, None], index=range(5, n + 7))
        out = PersonModel.generate_usernames(first, last)
        assert out.index.equals(first.index) and str(out.dtype) == "string"
        present = out.iloc[:n]
        assert present.is_unique
        assert all(re.fullmatch(r"maryann[._-]?delacruz\d*", u) for u in present)
        # A missing last name beside a present first name is missing and ends the parting.
        assert out.iloc[n] is NA and out.iloc[n + 1] is NA

    def test_passwords_and_phone_numbers(self):
        model = PersonModel(Person("p", PersonLabels(firstname="f")),
                            config=PersonModelConfig(pwd_length=(5, 7)))
        pwds = model.generate_passwords(pd.Series(["a", None] * 100, index=range(3, 203)))
        assert str(pwds.dtype) == "string" and pwds.index.tolist() == list(range(200))
        assert {len(p) for p in pwds} == {5, 6, 7}
        assert set("".join(pwds)) <= set(string.ascii_letters + string.digits)
        assert len(PersonModel.generate_password(8, 8)) == 8
        with pytest.raises(ValueError):
            PersonModel.generate_password(5, 3)
        phones = PersonModel.generate_phone_numbers(pd.Series([False, True, False]), "07x-Xx")
        assert phones.iloc[1] is NA
        assert all(re.fullmatch(r"07\d-X\d", p) for p in phones.iloc[[0, 2]])
        assert PersonModel.generate_phone_numbers(pd.Series([False]), "0800").tolist() == ["0800"]
        with pytest.raises(TypeError):
            PersonModel.generate_phone_numbers(pd.Series([False]), number_format=None)

    @pytest.mark.parametrize(
        ("s", "locales", "valid"),
        [("a.b+c@example.co.uk and more", ["en_GB"], True),
         ("user@localhost", ["en_GB"], False),
         ("user@[192.168.0.256]", ["en_GB"], False),
         ("user@[192.168.0.1]", [], True),
         ('"a!b"@example.com', ["en"], True),
         ('"a b"@example.com', ["en"], False),
         ("not an address", ["de_DE"], True),
         ("not an address", ["en_GB", "fr_FR"], True),
         ("not an address", ["EN_GB"], True),
         ("not an address", [], False)],
    )
    def test_check_email(self, s, locales, valid):
        assert PersonModel.check_email(s, locales) is valid

    def test_check_email_types(self, incorrect_type):
        assert PersonModel.check_email("x@y.z") is True
        with pytest.raises(TypeError, match=incorrect_type("locales", "list", "tuple")):
            PersonModel.check_email("x@y.z", ("en",))

    def test_values_from_collections(self, stubbed):
        collections = {"F": ["Mrs", "Ms"], "M": ["Mr"], "NB": []}
        keys = pd.Series(["F", "M", "NB", None, "A"], index=[4, 3, 2, 1, 0])
        out = stubbed.generate_values_from_collections(keys, collections)
        assert out.index.tolist() == [4, 3, 2, 1, 0]
        assert out.iloc[0] in {"Mrs", "Ms"} and out.iloc[1] == "Mr"
        assert all(v is NA for v in out.iloc[2:])
        assert PersonModel.generate_from_collections("M", collections) == "Mr"
        assert PersonModel.generate_from_collections("Q", collections) is NA

    def test_map_to_gender_keys(self, stubbed):
        mapping = {"M": "^m$", "F": "^f$", "NB": "^nb$"}
        out = stubbed.map_to_gender_keys(pd.Series(["M", "f", "NB", "nan", "A"], index=[9] * 5),
                                         mapping)
        assert out.tolist() == ["M", "F", "NB", None, None]
        assert out.index.tolist() == [0, 1, 2, 3, 4]


@pytest.fixture(scope="module")
def numpy_countries():
    """Countries as NumPy texts: the cells a column made of a NumPy array of texts holds."""
    rng = np.random.default_rng(5)
    return pd.DataFrame({"first": rng.choice(["Qirra", "Vondel", "Ysolt"], 200).astype(object),
                         "country": list(rng.choice(["GB", "FR"], 200)),
                         "x": rng.normal(size=200)})


class TestPersonSampling:
    @pytest.mark.parametrize("override", [False, True], ids=["default", "override"])
    def test_numpy_text_countries_synthesize(self, numpy_countries, override):
        df = numpy_countries
        meta = MetaExtractor.extract(df, annotations=[
            Person("person", PersonLabels(firstname="first", country="country"))])
        overrides = [PersonModel(meta["person"])] if override else None
        synth = PlexarSynthesizer(meta, PlexarConfig(capacity=8, num_layers=1, latent_size=2,
                                                     batch_size=16), type_overrides=overrides)
        synth.learn(df, num_iterations=2)
        out = synth.synthesize(50)
        assert set(out["country"]) <= {"GB", "FR"} and out["first"].notna().all()
        assert not set(out["first"]) & set(df["first"])

    def test_whole_persons(self, fitted, raw):
        model, meta, _ = fitted
        out = model.sample(300)
        assert list(out) == ["person"] and len(out) == 300
        frame = person_frame(model, out)
        present = frame.dropna(subset=["sex"])
        assert set(present["sex"]) <= {"F", "M"}
        assert (present["title"] == present["sex"].map({"F": "Mrs", "M": "Mr"})).all()
        assert not set(frame["first"].dropna()) & set(raw["first"])
        assert not set(frame["mail"].dropna()) & set(raw["mail"])
        full = present["first"] + " " + present["last"]
        assert (present["full"] == full).all()
        # A row without a country still gets names, and keeps its country missing.
        no_country = present[present["country"].isna()]
        assert len(no_country) and no_country["first"].notna().all()

    @pytest.mark.parametrize(
        ("no_gender", "no_person"),
        [(0.28, 0.0), (0.3, 0.1), (0.0, 0.2)],
        ids=["gender-only", "some-whole-persons", "whole-persons-only"],
    )
    def test_a_missing_gender_is_no_missing_person(self, no_gender, no_person):
        n = 100
        rng = np.random.default_rng(5)
        df = pd.DataFrame({"sex": rng.choice(np.array(["F", "M"], dtype=object), n),
                           "first": [f"Name{i}" for i in range(n)],
                           "last": [f"Family{i}" for i in range(n)]})
        gone, blank = int(n * no_gender), int(n * no_person)
        df.loc[: gone - 1, "sex"] = None
        df.loc[: blank - 1] = None
        labels = PersonLabels(gender="sex", firstname="first", lastname="last")
        meta = MetaExtractor.extract(df, annotations=[Person("person", labels)])
        joined = df.copy()
        meta.convert_df_for_children(joined)
        model = PersonModel(meta["person"]).fit(joined)
        # Genders drawn by the model, or given as conditions (as the engine gives its columns).
        given = pd.DataFrame({"sex": rng.choice(df["sex"].to_numpy(), 3000)})
        for frame in (person_frame(model, model.sample(3000)),
                      person_frame(model, model.sample(conditions=given))):
            # The names are missing at the learnt share of missing persons, both together.
            assert (frame["first"].isna() == frame["last"].isna()).all()
            assert frame["first"].isna().mean() == pytest.approx(no_person, abs=0.03)
            assert frame["sex"].isna().mean() == pytest.approx(max(no_gender, no_person),
                                                               abs=0.03)
        assert model.sample(300, produce_nans=False).notna().all(axis=None)

    def test_conditions_fix_gender_and_country_by_position(self, fitted):
        model, _, _ = fitted
        conditions = pd.DataFrame({"sex": ["m", "F", "unknown", "F", None],
                                   "country": ["US", "GB", "GB", None, "US"]},
                                  index=[10, 11, 12, 13, 14])
        frame = person_frame(model, model.sample(n=3, conditions=conditions))
        assert len(frame) == 5
        assert frame["sex"].tolist()[:2] == ["M", "F"] and frame["sex"].iloc[3] == "F"
        assert frame.iloc[[2, 4]].isna().all(axis=None)
        assert frame["country"].tolist()[:2] == ["US", "GB"] and pd.isna(frame["country"].iloc[3])
        assert frame["first"].iloc[3] is not NA

    def test_without_country_label_locales_are_drawn(self):
        meta = Person("p", PersonLabels(gender="g", firstname="f"), locales=["en_GB", "de_DE"])
        df = pd.DataFrame({"p": ["F|Ann", "M|Bo", "<NA>|Cy"]})
        meta.extract(df)
        model = PersonModel(meta).fit(df)
        out = person_frame(model, model.sample(50, produce_nans=False))
        assert list(model.country_to_provider_map) == ["en_GB", "de_DE"]
        assert out["g"].notna().all() and out["f"].notna().all()

    def test_title_a_and_missing_collections(self):
        meta = Person("p", PersonLabels(gender="g", title="t", firstname="f"))
        df = pd.DataFrame({"p": ["F|A|Ann", "M|X|Bo"]})
        meta.extract(df)
        config = PersonModelConfig(title_female_regex="^a$", title_male_regex="^a$")
        model = PersonModel(meta, config=config).fit(df)
        # "A" reads back as the ambiguous key; its title is "A", which becomes a key letter.
        frame = person_frame(model, model.sample(conditions=pd.DataFrame({"g": ["A"] * 40})))
        assert set(frame["t"]) <= {"F", "M", "NB"} and frame["g"].isna().all()
        assert frame["f"].notna().all()
        frame = person_frame(model, model.sample(conditions=pd.DataFrame({"g": ["M"] * 3})))
        assert frame["t"].isna().all() and frame["g"].tolist() == ["M"] * 3

    def test_country_label_without_countries(self):
        meta = Person("p", PersonLabels(gender="g", country="c"))
        meta.extract(pd.DataFrame({"p": ["F|GB"]}))
        model = PersonModel(meta)
        model.hidden_model_gender = None
        model.hidden_model_country = None
        with pytest.raises(ValueError, match="Got country label but no country conditions or "
                                             "country model."):
            model.sample(2)

    def test_without_hidden_gender_model(self):
        meta = Person("p", PersonLabels(gender="g", firstname="f"))
        df = pd.DataFrame({"p": ["F|Ann", "M|Bo"]})
        meta.extract(df)
        model = PersonModel(meta).fit(df)
        model.hidden_model_gender = None
        frame = person_frame(model, model.sample(400))
        assert set(frame["g"]) == {"F", "M"} and 120 < (frame["g"] == "F").sum() < 280

    @pytest.mark.parametrize(
        ("kwargs", "error", "msg"),
        [({}, ValueError, "One of 'n' or 'conditions' must be given."),
         ({"n": np.int64(2)}, TypeError, "Argument 'n' has incorrect type"),
         ({"n": True}, TypeError, "Argument 'n' has incorrect type"),
         ({"n": 2, "associations": ()}, TypeError, "Argument 'associations' has incorrect type")],
    )
    def test_argument_errors(self, fitted, kwargs, error, msg):
        with pytest.raises(error, match=re.escape(msg)):
            fitted[0].sample(**kwargs)

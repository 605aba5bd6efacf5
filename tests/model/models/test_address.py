import logging
import pickle
import re

import numpy as np
import pandas as pd
import pytest

from quillane.config import AddressLabels, AddressModelConfig, AddressRecord, PostcodeModelConfig
from quillane.metadata.rules import Association
from quillane.metadata.value import Address, GroupedString, String
from quillane.model.models import address as address_module
from quillane.model.models.address import (
    AddressModel,
    all_supported_country_codes,
    all_supported_locales,
    all_supported_postcode_country_names,
    all_supported_postcode_locales,
    validate_locale,
)
from quillane.model.models.person import CountryModel
from quillane.model.models.postcode import POSTCODE_USAGE_EXPLAINER, PostcodeModel
from quillane.util.locale.hemmerlin import Provider, valid_locales
from quillane.util.postcode import postcodes_dict
from quillane.util.unpickling import restricted_loads

NA = pd.NA
LEARN = AddressModelConfig(learn_postcodes=True)


class Stub:
    def __init__(self, tag, county=False):
        self.tag = tag
        self._locales = [tag]
        if county:
            self.county = lambda: f"{tag}-county"
        else:
            self.state = lambda: f"{tag}-state"

    def postcode(self):
        return "AB1 2CD"

    def city(self):
        return f"{self.tag}-city"

    def street_name(self):
        return f"{self.tag}-street"

    def building_number(self):
        return "7"

    def secondary_address(self):
        return "Flat 1"


def extracted(labels, rows, locales=None, nan_freq=None):
    meta = Address("address", labels, locales=locales, nan_freq=nan_freq)
    df = pd.DataFrame({"address": rows})
    meta.extract(df)
    return meta, df


@pytest.fixture
def caplog_address(caplog):
    caplog.set_level(logging.WARNING, logger="quillane.model.models.address")
    return caplog


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "quillane.model.models.address"]


class TestConstruction:
    def test_module_logger_and_shared_config(self):
        assert address_module.logger.name == "quillane.model.models.address"
        a = AddressModel(Address("a", AddressLabels(city="c")))
        b = AddressModel(Address("b", AddressLabels(city="c")))
        assert a.config is b.config and a.config == AddressModelConfig()

    @pytest.mark.parametrize(
        ("labels", "config", "flags", "logged"),
        [(AddressLabels(postcode="p", city="c", country="k"),
          AddressModelConfig(learn_postcodes=True, sample_addresses=True), (True, False),
          ["sample_addresses and learn_postcodes are both set to True. Setting sample_addresses"
           " to False and learning postcodes."]),
         (AddressLabels(city="c"), AddressModelConfig(learn_postcodes=True, sample_addresses=True),
          (False, False),
          ["sample_addresses and learn_postcodes are both set to True. Setting sample_addresses"
           " to False and learning postcodes.",
           "No postcodes label provided. `learn_postcodes` set to False."]),
         (AddressLabels(city="c"), AddressModelConfig(), (False, False),
          ["No postcodes label provided. `learn_postcodes` set to False."]),
         (AddressLabels(postcode="p", country="k"), AddressModelConfig(sample_addresses=True),
          (False, True), [])],
    )
    def test_flag_precedence(self, caplog_address, labels, config, flags, logged):
        model = AddressModel(Address("a", labels), config)
        assert (model.learn_postcodes, model.sample_addresses) == flags
        assert messages(caplog_address) == logged
        assert (model.postcode_model is not None) == flags[0]
        assert (model.hidden_model_country is not None) == bool(labels.country)

    def test_locales(self, caplog_address):
        two = ["en_GB", "de_DE"]
        labels = AddressLabels(postcode="p", country="k")
        with pytest.raises(ValueError, match=re.escape(
                "Cannot learn postcodes with multiple locales. " + POSTCODE_USAGE_EXPLAINER)):
            AddressModel(Address("a", labels, locales=two), LEARN)
        assert messages(caplog_address) == ["Ignoring locales as country_label is set"]
        tupled = Address("a", AddressLabels(postcode="p"), locales=tuple(two))
        assert AddressModel(tupled).locales == two
        assert AddressModel(Address("a", AddressLabels(postcode="p"), locales=[])).locales is None
        no_postcode = Address("a", AddressLabels(city="c"), locales=two)
        assert not AddressModel(no_postcode, LEARN).learn_postcodes

    @pytest.mark.parametrize(
        ("labels", "level", "name", "grouped"),
        [(AddressLabels(postcode="pc", state="st", city="ci", street="sr", country="co"), 0,
          "pc_st_co", {"postcode": "pc", "state": "st", "country": "co"}),
         (AddressLabels(postcode="pc", state="st", city="ci", street="sr"), 1, "pc_st_ci",
          {"postcode": "pc", "state": "st", "city": "ci"}),
         (AddressLabels(postcode="pc", city="ci", street="sr"), 2, "pc_ci_sr",
          {"postcode": "pc", "city": "ci", "street": "sr"})],
    )
    def test_hidden_postcode_model(self, labels, level, name, grouped):
        config = AddressModelConfig(learn_postcodes=True, postcode_level=level)
        model = AddressModel(Address("a", labels, locales=["en_GB"]), config)
        meta = model.postcode_model.meta
        assert type(meta) is GroupedString and meta.name == name and meta.labels == grouped
        assert model.postcode_model.postcode_level == level
        alone = AddressModel(Address("a", AddressLabels(postcode="pc"), locales=["en_GB"]), LEARN)
        assert type(alone.postcode_model.meta) is String and alone.postcode_model.locale == "en_GB"

    @pytest.mark.parametrize(
        ("labels", "locales", "error", "msg"),
        [(AddressLabels(postcode="pc"), None, AttributeError, "Cannot learn postcodes without"),
         (AddressLabels(postcode="pc"), ["ja_JP"], AssertionError,
          "Locale ja_JP not supported for postcode generation"),
         (AddressLabels(postcode="pc", state="x", city="x"), ["en_GB"], ValueError,
          "There can't be any duplicated labels.")],
    )
    def test_postcode_setup_errors(self, labels, locales, error, msg):
        config = AddressModelConfig(learn_postcodes=True, postcode_level=1)
        with pytest.raises(error, match=re.escape(msg)):
            AddressModel(Address("a", labels, locales=locales), config)

    def test_default_provider_cache(self):
        a = AddressModel(Address("a", AddressLabels(city="c")))
        b = AddressModel(Address("b", AddressLabels(city="c")))
        first = a.get_default_provider()
        assert a.get_default_provider() is first and first.locales == ["en_GB"]
        assert b.get_default_provider() is not first
        assert a.get_default_provider() is not first

    def test_config_round_trip(self):
        config = AddressModelConfig(learn_postcodes=True, postcode_level=1)
        assert config.postcode_model_config == PostcodeModelConfig(postcode_level=1)
        back = AddressModelConfig(**pickle.loads(pickle.dumps(config.__dict__ | {
            "postcode_model_config": {"postcode_level": 2}})))
        assert back.postcode_model_config == PostcodeModelConfig(postcode_level=2)


class TestFitting:
    def test_country_map_and_postcodes(self):
        labels = AddressLabels(postcode="pc", city="ci", country="co")
        rows = ["AB12 3CD|Leeds|GB", "EC1A 1BB|York|GB", "10001|Albany|US", NA]
        meta, df = extracted(labels, rows)
        model = AddressModel(meta, LEARN)
        before = df.copy()
        assert model.fit(df) is model
        pd.testing.assert_frame_equal(df, before)
        assert model._country_to_provider_map is model.hidden_model_country.country_to_provider_map
        assert set(model._country_to_provider_map) == {"GB", "US"}
        assert model.postcode_model.meta.name == "pc_co"
        # A missing address is learnt as a missing postcode and country.
        assert model.postcode_model.probabilities == {
            "10001|US": 0.25, "<NA>|<NA>": 0.25, "AB12 3CD|GB": 0.25, "EC1A 1BB|GB": 0.25}

    def test_missing_share_from_the_first_address_column(self):
        meta, df = extracted(AddressLabels(city="ci", flat="fl"), ["a|1"] * 9 + ["<NA>|2"] * 3)
        meta._nan_freq = None
        model = AddressModel(meta).fit(df)
        assert meta.nan_freq == 0.25 and model._country_to_provider_map is None

    def test_check_associations(self):
        model = AddressModel(Address("a", AddressLabels(postcode="pc", city="ci", country="co")))
        model.check_associations([Association(associations=["co", "outside"]),
                                  Association(associations=["pc", "co"])])
        model.check_associations([])
        msg = ("Association being applied to column: ci which is modelled with the model: "
               "AddressModel. AddressModel only supports associations for the country and "
               "postcode columns.")
        with pytest.raises(ValueError, match=re.escape(msg)):
            model.check_associations([Association(associations=["ci"])])
        with pytest.raises(TypeError):
            model.check_associations(None)

    def test_add_nans(self):
        np.random.seed(4)
        meta = Address("a", AddressLabels(city="ci", flat="fl"), nan_freq=0.2)
        meta["ci"].nan_freq, meta["fl"].nan_freq = 0.5, 0.1
        model = AddressModel(meta)
        n = 4000
        df = pd.DataFrame({"ci": ["c"] * n, "fl": [np.nan] + ["f"] * (n - 1)})
        out = model._add_nans(df.copy())
        shares = out.isna().mean()
        assert shares["ci"] == pytest.approx(0.5, abs=0.04)
        assert shares["fl"] == pytest.approx(0.2, abs=0.04)
        assert all(v is NA for v in out.to_numpy().ravel() if pd.isna(v))
        fixed = model._add_nans(df.copy(), conditions=df)
        assert fixed["fl"].isna().sum() == 1 and fixed["fl"].iloc[0] is NA
        assert fixed["ci"].isna().mean() == pytest.approx(0.5, abs=0.04)


class TestRecords:
    def test_provider_choice(self):
        model = AddressModel(Address("a", AddressLabels(city="ci", country="co")))
        model._country_to_provider_map = {"GB": Stub("gb"), "US": Stub("us")}
        assert model._get_provider_from_conditions({"country": "US"}).tag == "us"
        drawn = {model._get_provider_from_conditions({"country": c}).tag
                 for c in [None, np.nan, "<NA>"] * 20}
        assert drawn == {"gb", "us"}
        with pytest.raises(KeyError):
            model._get_provider_from_conditions({"country": "FR"})
        with pytest.raises(AssertionError, match=re.escape(
                "Country label not in conditions, should be provided or generated by country\n"
                "            model")):
            model._get_provider_from_conditions({})
        model._country_to_provider_map = None
        with pytest.raises(AssertionError, match="Country to provider map not set"):
            model._get_provider_from_conditions({"country": "GB"})

    def test_locale_providers_are_made_once(self):
        model = AddressModel(Address("a", AddressLabels(city="ci"), locales=["en_GB", "de_DE"]))
        drawn = {id(model.get_random_locale_provider()) for _ in range(30)}
        assert len(drawn) == 2 and len(model._provider_list) == 2
        bare = AddressModel(Address("a", AddressLabels(city="ci")))
        assert bare.get_random_locale_provider() is bare.get_default_provider()
        assert not hasattr(bare, "_provider_list")

    def test_records_lay_conditions_over_generated_fields(self, caplog_address):
        labels = AddressLabels(city="ci", state="st", country="co", flat="fl")
        model = AddressModel(Address("a", labels))
        model._country_to_provider_map = {"GB": Stub("gb", county=True), "US": Stub("us")}
        conditions = pd.DataFrame({"co": ["GB", "US"], "ci": [None, "Given"], "junk": 1})
        records = model.generate_address_records(n=0, df_conditions=conditions)
        assert records[0] == AddressRecord(city=None, state="gb-county", flat="Flat 1",
                                           country="GB")
        assert records[1] == AddressRecord(city="Given", state="us-state", flat="Flat 1",
                                           country="US")
        assert model.generate_address_records(n=0) == []
        assert model.generate_address_records(n=2, df_conditions=conditions.iloc[:0]) == []

    def test_full_address_is_composed(self):
        model = AddressModel(Address("a", AddressLabels(full_address="fa", postcode="pc")))
        model.get_default_provider = lambda: Stub("gb")
        record, = model.generate_address_records(1)
        assert record.full_address == "7 gb-street, gb-city, AB1 2CD"
        assert record.postcode == "AB1 2CD"
        assert record.city is None and record.street is None

    def test_should_and_generate_field(self, caplog_address):
        model = AddressModel(Address("a", AddressLabels(city="ci", full_address="fa")))
        assert model._should_generate("ci", "city", {}) is True
        assert model._should_generate("ci", "city", {"ci": "x"}) is True
        assert model._should_generate(None, "secondary_address", {}) is False
        assert model._should_generate(None, "building_number", {}) is True
        stub = Stub("zz")
        assert model._generate_field("city", stub) == "zz-city"
        assert model._generate_field("no_such_field", stub) is None
        assert "Field no_such_field not supported in locale ['zz']" in messages(caplog_address)

    def test_insert_postcode(self):
        patterns = [re.compile(r"\d{5}"), re.compile(r"[A-Z]{2}\d \d[A-Z]{2}")]
        assert AddressModel._insert_postcode_into_address(
            "ZZ9 9ZZ", "1 Road, AB1 2CD, AB3 4EF", patterns) == "1 Road, ZZ9 9ZZ, ZZ9 9ZZ"
        with pytest.raises(ValueError, match="Could not find postcode in address: 1 Road"):
            AddressModel._insert_postcode_into_address("x", "1 Road", patterns)


class TestSampling:
    def test_generated_addresses_per_country(self):
        labels = AddressLabels(postcode="pc", city="ci", street="sr", country="co")
        rows = ["AB12 3CD|Leeds|High St|GB", "EC1A 1BB|York|Low Rd|GB", "10001|Albany|Elm|US"]
        meta, df = extracted(labels, rows * 4)
        model = AddressModel(meta, LEARN).fit(df)
        out = model.sample(60)
        assert list(out) == ["address"]
        meta.convert_df_for_children(out)
        assert out["co"].isin(["GB", "US"]).all()
        gb = out[out["co"] == "GB"]["pc"]
        assert gb.str.match(r"(AB|EC)\d").all()
        assert not set(out["ci"]) & {"Leeds", "York", "Albany"}

    def test_restored_model_samples_without_refit(self):
        labels = AddressLabels(postcode="pc", city="ci", country="co")
        meta, df = extracted(labels, ["AB12 3CD|Leeds|GB", "10001|Albany|US"])
        model = AddressModel(meta, LEARN).fit(df)
        d = restricted_loads(pickle.dumps(model.to_dict()))
        assert "hidden_model_country" in d
        assert d["postcode_model"]["country_to_provider_map"] is None
        back = AddressModel.from_dict(d)
        assert set(back._country_to_provider_map) == {"GB", "US"}
        out = back.sample(10, produce_nans=False)
        back.meta.convert_df_for_children(out)
        assert out["pc"].notna().all() and out["co"].isin(["GB", "US"]).all()

    def test_resampling_keeps_only_what_it_outputs(self, caplog_address):
        rows = ["1 A St|Leeds", "2 B St|York", "2 B St|York", NA]
        meta, df = extracted(AddressLabels(street="sr", city="ci"), rows)
        model = AddressModel(meta, AddressModelConfig(sample_addresses=True)).fit(df)
        d = model.to_dict()
        assert d["addresses"] == ["1 A St|Leeds", "2 B St|York"] and d["meta"]["categories"] == []
        out = model.sample(n=50, conditions=pd.DataFrame({"ci": ["x"] * 50}), produce_nans=False)
        assert set(out["address"]) == {"1 A St|Leeds", "2 B St|York"}
        logged = messages(caplog_address)
        assert "sample_addresses set to True. conditions will not be used." in logged
        assert set(AddressModel.from_dict(d).sample(5)["address"].dropna()) <= set(d["addresses"])

    def test_conditions(self):
        meta = Address("a", AddressLabels(city="ci", street="sr"), locales=["en_GB"])
        meta.extract(pd.DataFrame({"a": ["x|y"]}))
        model = AddressModel(meta)
        conditions = pd.DataFrame({"ci": ["Given", None, "Here"]}, index=[7, 5, 6])
        out = model.sample(conditions=conditions, produce_nans=False)
        meta.convert_df_for_children(out)
        assert out["ci"].tolist()[::2] == ["Given", "Here"] and out["ci"].iloc[1] is NA
        assert out["sr"].notna().all()
        assert len(model.sample(conditions=pd.DataFrame(index=range(4)))) == 4

    @pytest.mark.parametrize(
        ("kwargs", "error", "msg"),
        [({}, ValueError, "One of n or conditions must be supplied."),
         ({"n": 3, "conditions": pd.DataFrame({"ci": [1, 2, 3, 4]})}, ValueError,
          "Size of conditions DataFrame does not equal n."),
         ({"n": np.int64(3)}, TypeError, "Argument 'n' has incorrect type"),
         ({"n": 3, "associations": ()}, TypeError, "Argument 'associations' has incorrect type")],
    )
    def test_sample_errors(self, kwargs, error, msg):
        model = AddressModel(Address("a", AddressLabels(city="ci")))
        with pytest.raises(error, match=re.escape(msg)):
            model.sample(**kwargs)

    def test_missing_hidden_models(self):
        model = AddressModel(Address("a", AddressLabels(postcode="pc", country="co")), LEARN)
        model.postcode_model = None
        with pytest.raises(AssertionError, match="Postcode model not available"):
            model.sample(2)
        with pytest.raises(AssertionError, match="Postcode model not available"):
            model._preprocess_conditions(pd.DataFrame({"pc": ["x"]}))
        model.learn_postcodes = False
        model.hidden_model_country = None
        with pytest.raises(AssertionError, match="Country model not available"):
            model.sample(2)


class TestListings:
    def test_postcode_listings(self):
        locales = all_supported_locales()
        assert locales == valid_locales(Provider.ADDRESS) and all_supported_locales() is locales
        postcode_locales = all_supported_postcode_locales()
        assert postcode_locales == [loc for loc in locales
                                    if "_" in loc and loc.split("_")[1] in postcodes_dict]
        assert "en_GB" in postcode_locales and all_supported_locales() == locales
        names = all_supported_postcode_country_names()
        assert "united kingdom" in names and "japan" not in names
        assert "GB" in all_supported_country_codes()

    @pytest.mark.parametrize(
        ("locale", "error", "msg"),
        [("ja_JP", AssertionError, "Locale ja_JP not supported for postcode generation"),
         ("GB", AssertionError, "Locale GB not supported for postcode generation"),
         (None, TypeError, "Argument 'locale' has incorrect type (expected str, got NoneType)")],
    )
    def test_validate_locale(self, locale, error, msg):
        assert validate_locale("en_GB") is None
        with pytest.raises(error, match=re.escape(msg)):
            validate_locale(locale)

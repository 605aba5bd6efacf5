import pickle
import re

import numpy as np
import pandas as pd
import pytest
from faker import Faker

from quillane import MetaExtractor, PlexarSynthesizer
from quillane.config import PlexarConfig, PostcodeModelConfig
from quillane.metadata.value import GroupedString, String
from quillane.model import DataFrameModel, ModelNotFittedError
from quillane.model.models import Histogram
from quillane.model.models.postcode import POSTCODE_USAGE_EXPLAINER, PostcodeModel
from quillane.util.unpickling import restricted_loads

REAL = ["AB12 3CD", "AB12 3CD", "EC1A 1BB", "W1 2AB"]


def fitted(level, **kwargs):
    meta = String("pc")
    df = pd.DataFrame({"pc": REAL})
    meta.extract(df)
    model = PostcodeModel(meta, "pc", locale="en_GB",
                          config=PostcodeModelConfig(postcode_level=level), **kwargs)
    return model.fit(df)


class TestPostcodeModel:
    def test_explainer(self):
        assert POSTCODE_USAGE_EXPLAINER == (
            "learn_postcodes is set to True. If learning postcodes, the following options are "
            "available:\n            * If the dataset contains multiple countries, set the "
            "country label to indicate the column containing the country.\n            * If the "
            "dataset contains a single country, set the locale to indicate the country.")

    def test_level_2_returns_real_postcodes(self):
        model = fitted(2)
        assert set(model.sample(50)["pc"]) <= set(REAL)
        given = pd.DataFrame({"pc": ["ZZ9 9ZZ", None], "other": 1}, index=[4, 2])
        out = model.sample(n=7, conditions=given)
        assert out["pc"].tolist() == ["ZZ9 9ZZ", None] and list(out) == ["pc"]

    @pytest.mark.parametrize(("level", "pattern"), [(0, r"(AB|EC|W)\d[0-9A-Z]? \d[A-Z]{2}"),
                                                     (1, r"(AB12|EC1A|W1) \d[A-Z]{2}")])
    def test_lower_levels_keep_the_leading_groups(self, level, pattern):
        model = fitted(level)
        out = model.sample(200)["pc"]
        assert all(re.fullmatch(pattern, p) for p in out)
        assert out.nunique() > 20  # the rest is new for every row

    def test_conditions_keep_position_and_missing_values(self):
        model = fitted(0)
        given = pd.DataFrame({"pc": ["AB12 3CD", None, "<NA>", "SW1A 1AA"]}, index=[9, 8, 7, 6])
        out = model.sample(conditions=given)
        assert out.index.tolist() == [9, 8, 7, 6]
        assert out["pc"].iloc[0].startswith("AB") and out["pc"].iloc[3].startswith("SW")
        assert out["pc"].iloc[1] is pd.NA and out["pc"].iloc[2] is pd.NA
        assert given["pc"].tolist() == ["AB12 3CD", None, "<NA>", "SW1A 1AA"]

    def test_per_country_fill(self):
        meta = GroupedString("pc_c", labels={"postcode": "pc", "country": "c"})
        df = pd.DataFrame({"pc": ["AB12 3CD", "90210", None], "c": ["GB", "US", "US"]})
        meta.revert_df_from_children(df)
        meta.extract(df)
        model = PostcodeModel(meta, "pc", country_label="c").fit(df)
        model.country_to_provider_map = {"GB": Faker("en_GB"), "US": Faker("en_US")}
        out = model.sample(100)
        assert list(out) == ["pc", "c"]
        for pc, c in zip(out["pc"], out["c"]):
            if c == "GB":
                assert pc.startswith("AB")
            elif c == "US" and pc is not pd.NA:
                assert re.fullmatch(r"902\d\d", pc)
        given = pd.DataFrame({"pc": ["AB12 3CD", "90210"], "c": ["GB", None], "x": 0})
        out = model.sample(conditions=given)
        assert list(out) == ["pc", "c"] and out["pc"].iloc[0].startswith("AB")
        assert out["pc"].iloc[1] is pd.NA
        assert model.sample(conditions=given[["pc"]])["pc"].isna().all()

    def test_conditions_without_postcodes_get_drawn_ones(self):
        model = fitted(0)
        earlier = pd.DataFrame({"x": range(5)}, index=[9, 8, 7, 6, 5])
        out = model.sample(n=3, conditions=earlier)
        assert list(out) == ["pc"] and out.index.tolist() == [9, 8, 7, 6, 5]
        assert all(re.fullmatch(r"(AB|EC|W)\d[0-9A-Z]? \d[A-Z]{2}", p) for p in out["pc"])
        assert len(model.sample(conditions=earlier)) == 5
        # In a frame model every column after the first is sampled under the ones before it.
        df = pd.DataFrame({"t": ["a", "b"] * 2, "pc": REAL})
        meta = MetaExtractor.extract(df)
        frame = DataFrameModel(meta, models=[Histogram(meta["t"]),
                                             PostcodeModel(meta["pc"], "pc", locale="en_GB")])
        out = frame.fit(df).sample(4)
        assert list(out) == ["t", "pc"] and out["pc"].notna().all()

    def test_countries_of_conditions_without_postcodes_guide_the_fill(self):
        meta = GroupedString("pc_c", labels={"postcode": "pc", "country": "c"})
        df = pd.DataFrame({"pc": ["AB12 3CD", "90210"], "c": ["GB", "US"]})
        meta.revert_df_from_children(df)
        meta.extract(df)
        model = PostcodeModel(meta, "pc", country_label="c").fit(df)
        model.country_to_provider_map = {"GB": Faker("en_GB"), "US": Faker("en_US")}
        out = model.sample(conditions=pd.DataFrame({"c": ["GB"] * 40}))
        # The drawn rows' own countries give way to the given ones.
        assert list(out) == ["pc", "c"] and out["c"].tolist() == ["GB"] * 40
        assert out["pc"].notna().any() and all(p.startswith("AB") for p in out["pc"].dropna())

    def test_combine(self):
        model = fitted(0)
        regex = re.compile(r"([A-Z]{1,2})([0-9][0-9A-Z]?)( ?[0-9][A-Z]{2})")
        assert model._combine_postcode("AB", "XY7 4PQ", regex) == "AB7 4PQ"
        model.postcode_level = 1
        assert model._combine_postcode("AB12", "XY7 4PQ", regex) == "AB12 4PQ"
        with pytest.raises(AssertionError, match=re.escape("Generated postcode 123 does not "
                                                           "match regex re.compile(")):
            model._combine_postcode("AB", "123", regex)

    @pytest.mark.parametrize(
        ("kwargs", "error", "msg"),
        [({}, AttributeError, "Cannot learn postcodes without a locale or country_label, either "
                              "set locale or country_label or set learn_postcodes to False.\n"
                              + POSTCODE_USAGE_EXPLAINER),
         ({"locale": "en_GB", "config": PostcodeModelConfig(postcode_level=3)},
          NotImplementedError, "postcode_level should be in range 0-2 inclusive. Got 3"),
         ({"locale": 1}, TypeError, "Argument 'locale' has incorrect type"),
         ({"locale": "en_GB", "country_to_provider_map": []}, TypeError,
          "Argument 'country_to_provider_map' has incorrect type")],
    )
    def test_construction_errors(self, kwargs, error, msg):
        with pytest.raises(error, match=re.escape(msg)):
            PostcodeModel(String("pc"), "pc", **kwargs)

    def test_sample_errors(self):
        model = PostcodeModel(String("pc"), "pc", locale="en_GB")
        with pytest.raises(ValueError, match="Supply one of `n` or `conditions`"):
            model.sample()
        with pytest.raises(ModelNotFittedError):
            model.sample(3)
        with pytest.raises(TypeError, match="Argument 'n' has incorrect type"):
            model.sample(3.0)
        assert model.sample(conditions=pd.DataFrame({"pc": ["W1 2AB"]}))["pc"].iloc[0][0] == "W"

    def test_dictionary_form_holds_no_generators(self):
        model = fitted(1, country_to_provider_map={"GB": Faker("en_GB")})
        d = model.to_dict()
        assert list(d)[-6:] == ["postcode_label", "full_address_label", "country_label", "locale",
                                "country_to_provider_map", "config"]
        assert d["country_to_provider_map"] is None and d["config"] == {"postcode_level": 1}
        back = PostcodeModel.from_dict(restricted_loads(pickle.dumps(d)))
        assert back.probabilities == model.probabilities and back.postcode_level == 1
        assert back.locale == "en_GB" and back.country_to_provider_map is None
        bare = PostcodeModel.from_dict({k: v for k, v in d.items()
                                        if k not in ("config", "probabilities")})
        assert bare.postcode_level == 0 and bare._probabilities is None
        with pytest.raises(AssertionError, match="Got meta of type"):
            PostcodeModel.from_dict({**d, "meta": {"name": "x", "class_name": "Integer"}})


@pytest.fixture(scope="module", params=[3, 20], ids=["3-postcodes", "20-postcodes"])
def postcode_table(request):
    faker = Faker("en_GB")
    faker.seed_instance(4)
    codes = []
    while len(codes) < request.param:
        code = faker.postcode()
        if code not in codes:
            codes.append(code)
    rng = np.random.default_rng(4)
    return pd.DataFrame({"postcode": rng.choice(codes, 200).astype(object),
                         "x": rng.normal(size=200)})


def test_override_synthesizes_new_postcodes(postcode_table):
    df = postcode_table
    meta = MetaExtractor.extract(df)
    model = PostcodeModel(meta["postcode"], "postcode", locale="en_GB")
    synth = PlexarSynthesizer(meta, PlexarConfig(capacity=8, num_layers=1, latent_size=2,
                                                 batch_size=16), type_overrides=[model])
    synth.learn(df, num_iterations=2)
    out = synth.synthesize(60)
    assert list(out) == ["postcode", "x"] and out["postcode"].notna().all()
    # Each keeps the area of a real postcode; none comes back whole.
    areas = {re.match(r"[A-Z]+", p).group() for p in df["postcode"]}
    assert {re.match(r"[A-Z]+", p).group() for p in out["postcode"]} <= areas
    assert not set(out["postcode"]) & set(df["postcode"])

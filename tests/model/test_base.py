import pickle
import re
import typing
from collections.abc import MutableMapping

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

from quillane.metadata import Affine, Integer, Nominal, String  # noqa: E402
from quillane.model.base import (  # noqa: E402
    ContinuousModel,
    DiscreteModel,
    Model,
    NonAssociationModel,
)
from quillane.model.exceptions import ModelNotFittedError  # noqa: E402


class Coded(DiscreteModel[String, str], NonAssociationModel):
    """A column model with constructor parameters and no learnt weights."""

    def __init__(self, meta, prefix=None, width=3):
        super().__init__(meta=meta)
        self.prefix = prefix
        self.width = width

    def sample(self, n, produce_nans=True, conditions=None, associations=None):
        values = pd.Series([f"{self.prefix}{i:0{self.width}}" for i in range(n)], name=self.name)
        if produce_nans:
            values = self.add_nans(values, nan_freq=self.nan_freq)
        return values.to_frame()


class Weighted(ContinuousModel[Affine, float]):
    def __init__(self, meta):
        super().__init__(meta=meta)
        self.table = {}

    def fit(self, df):
        super().fit(df)
        self.table = df[self.name].value_counts(normalize=True).to_dict()
        return self

    def sample(self, n, produce_nans=True, conditions=None, associations=None):
        return pd.DataFrame({self.name: [0.0] * n})

    def get_weights(self):
        return {"table": self.table}


class Frame(Model[Nominal], MutableMapping):
    def sample(self, n=None, produce_nans=True, conditions=None, associations=None):
        return pd.DataFrame()

    def __getitem__(self, k):
        raise KeyError(k)

    def __setitem__(self, k, v):
        pass

    def __delitem__(self, k):
        pass

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0


@pytest.fixture
def df():
    return pd.DataFrame({"x": ["b", "a", None, "a"]})


class TestModel:
    def test_generic_bases(self):
        assert DiscreteModel[String, str].__origin__ is DiscreteModel
        assert ContinuousModel[Affine, float].__args__ == (Affine, float)
        assert typing.get_args(Coded.__orig_bases__[0]) == (String, str)
        assert issubclass(Coded, Model) and issubclass(Coded, NonAssociationModel)
        assert issubclass(Frame, MutableMapping)

    def test_sample_is_abstract(self):
        with pytest.raises(TypeError, match="abstract method sample"):
            Model(meta=String("x"))

    def test_meta_and_read_through(self, df):
        meta = String("x")
        model = Coded(meta)
        assert model.meta is model._meta is meta and model.name == "x"
        assert model.fit(df) is model
        assert (model.nan_freq, model.num_rows, model.dtype) == (0.25, 4, "object")
        assert model.categories == ["a", "b"]
        other = String("y")
        model._meta = other
        assert model.meta is other and model.name == "y"

    def test_nan_freq_of_unextracted_meta_raises(self):
        with pytest.raises(Exception, match=re.escape("Meta for x has not been extracted.")):
            Coded(String("x")).nan_freq

    def test_fit_extracts_only_a_never_extracted_meta(self, df):
        meta = String("x", categories=["z"], nan_freq=0.0, num_rows=1)
        Coded(meta).fit(df)
        assert (meta.categories, meta.num_rows) == (["z"], 1)

    def test_update_model_folds_the_batch_in(self, df):
        model = Coded(String("x")).fit(df)
        assert model.update_model(pd.DataFrame({"x": ["c", None]})) is model
        assert (model.categories, model.num_rows, model.nan_freq) == (["a", "b", "c"], 6, 2 / 6)

    def test_update_model_extracts_a_fresh_meta(self, df):
        model = Coded(String("x")).update_model(df)
        assert (model.categories, model.num_rows) == (["a", "b"], 4)

    def test_truthy_and_hashable(self):
        models = [Coded(String("x")), Weighted(Integer("y"))]
        assert all(models) and len({m: i for i, m in enumerate(models)}) == 2
        # a mapping model keeps the mapping's truth test: empty is false
        assert not Frame(meta=Nominal("f"))

    def test_rng_is_a_generator(self):
        rng = Coded(String("x"))._rng
        assert isinstance(rng, np.random.Generator) and len(rng.choice(["a", "b"], size=5)) == 5

    def test_pickle_round_trip(self, df):
        model = pickle.loads(pickle.dumps(Coded(String("x"), prefix="id").fit(df)))
        assert (model.prefix, model.categories, model.num_rows) == ("id", ["a", "b"], 4)

    def test_config_and_diagnostics(self, df):
        model = Coded(String("x")).fit(df)
        config = model.get_config()
        assert config == {"type": "Coded"} and config is not model.get_config()
        assert model.diagnostics() == {
            "model_type": "Coded", "num_rows": 4, "children": None, "nan_freq": 0.25,
            "meta_type": "String",
        }

    def test_check_associations(self, incorrect_type):
        assert Coded(String("x")).check_associations([]) is None
        with pytest.raises(TypeError, match=incorrect_type("associations", "list", "tuple")):
            Coded(String("x")).check_associations(())

    def test_plot_draws_into_given_axes(self):
        fig, ax = plt.subplots()
        assert Coded(String("x")).plot(ax) is fig
        assert Coded(String("x")).plot().get_size_inches().tolist() == [7.0, 4.0]
        plt.close("all")


class TestAddNans:
    def test_series_keeps_index_and_name(self):
        values = pd.Series(range(200), index=range(100, 300), name="v")
        np.random.seed(3)
        out = Coded(String("x")).add_nans(values, nan_freq=0.5)
        assert (out.index.equals(values.index), out.name) == (True, "v")
        assert 60 < out.isna().sum() < 140
        assert out.dropna().tolist() == values[out.notna()].tolist()

    def test_draws_follow_the_global_seed(self):
        model = Coded(String("x"))
        np.random.seed(7)
        first = model.add_nans(pd.Series(range(50)), nan_freq=0.3)
        np.random.seed(7)
        assert model.add_nans(pd.Series(range(50)), nan_freq=0.3).equals(first)

    @pytest.mark.parametrize("freq", [None, 0, 0.0])
    def test_no_share_changes_nothing_and_draws_nothing(self, freq):
        values = pd.Series([1, 2, 3])
        np.random.seed(1)
        assert Coded(String("x")).add_nans(values, nan_freq=freq) is values
        assert np.random.random() == np.random.RandomState(1).random_sample()

    @pytest.mark.parametrize(
        ("values", "kind"),
        [([1, 2, 3], list), (np.arange(3), np.ndarray), (pd.Series(["a", "b", "c"]), pd.Series)],
        ids=["list", "array", "object-series"],
    )
    def test_full_share_and_container_kind(self, values, kind):
        out = Coded(String("x")).add_nans(values, nan_freq=1.0)
        assert isinstance(out, kind) and pd.isna(pd.Series(out)).all() and len(out) == 3


class TestDictForm:
    def test_to_dict_holds_meta_weights_and_constructor_parameters(self, df):
        model = Coded(String("x"), prefix="id").fit(df)
        d = model.to_dict()
        assert list(d) == ["class_name", "meta", "prefix", "width"]
        assert d["meta"] == model.meta.to_dict() and (d["prefix"], d["width"]) == ("id", 3)
        weighted = Weighted(Integer("y")).fit(pd.DataFrame({"y": [1, 1, 2, 2]}))
        assert weighted.to_dict() == {
            "class_name": "Weighted", "meta": weighted.meta.to_dict(), "table": {1: 0.5, 2: 0.5},
        }

    def test_parameters_of_every_init_along_the_hierarchy(self):
        class Wider(Coded):
            def __init__(self, meta, suffix="!", **kwargs):
                super().__init__(meta, **kwargs)
                self.suffix = suffix

        d = Wider(String("x"), prefix="p").to_dict()
        assert (d["suffix"], d["prefix"], d["width"]) == ("!", "p", 3)

    def test_round_trip_through_the_class_name(self, df):
        model = Coded(String("x"), prefix="id", width=5).fit(df)
        back = Model.from_dict_with_class_name(model.to_dict())
        assert type(back) is Coded and (back.prefix, back.width) == ("id", 5)
        assert back.meta == model.meta and type(back.meta) is String
        assert back.sample(2, produce_nans=False)["x"].tolist() == ["id00000", "id00001"]

    def test_unknown_class_name(self):
        msg = "Given model Nope not found in Model subclasses."
        with pytest.raises(ValueError, match=re.escape(msg)):
            Model.from_dict_with_class_name({"class_name": "Nope", "meta": {}})

    def test_registry_is_limited_to_the_subclasses_of_the_receiver(self, df):
        d = Coded(String("x")).fit(df).to_dict()
        with pytest.raises(ValueError, match="not found in ContinuousModel subclasses"):
            ContinuousModel.from_dict_with_class_name(d)

    @pytest.mark.parametrize("method", ["from_dict", "from_dict_with_class_name"])
    def test_dict_argument_must_be_a_plain_dict(self, method, incorrect_type):
        class Record(dict):
            pass

        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "Record")):
            getattr(Coded, method)(Record(class_name="Coded"))


def test_not_fitted_error_is_a_plain_exception():
    assert ModelNotFittedError.__mro__[1] is Exception
    assert str(ModelNotFittedError()) == "" and str(ModelNotFittedError("m")) == "m"

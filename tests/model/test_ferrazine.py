import pickle
import random
import re
from collections import OrderedDict

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from scipy import stats  # noqa: E402

import quillane.model.factory  # noqa: E402
from quillane.config import PersonLabels  # noqa: E402
from quillane.metadata import (  # noqa: E402
    DataFrameMeta,
    FormattedString,
    Integer,
    MetaExtractor,
    Person,
    String,
)
from quillane.metadata.exceptions import MetaNotExtractedError  # noqa: E402
from quillane.metadata.rules import Association  # noqa: E402
from quillane.model.base import Model  # noqa: E402
from quillane.model.ferrazine import DataFrameModel  # noqa: E402
from quillane.transformer import DataFrameTransformer  # noqa: E402


class Recorder(Model):
    """A column model that samples a constant and logs every call into a shared list."""

    def __init__(self, meta, value=0, log=None):
        super().__init__(meta=meta)
        self.value = value
        self.log = [] if log is None else log

    def fit(self, df):
        self.log.append(("fit", self.name, list(df.columns)))
        return self

    def update_model(self, df):
        self.log.append(("update_model", self.name, len(df)))
        return self

    def sample(self, n=None, produce_nans=True, conditions=None, associations=None):
        seen = None if conditions is None else list(conditions.columns)
        self.log.append(("sample", self.name, n, seen, associations))
        return pd.DataFrame({self.name: [self.value] * n})

    def check_associations(self, associations):
        self.log.append(("check", self.name, associations))


@pytest.fixture
def log():
    return []


@pytest.fixture
def abc_model(log):
    """Three recorder column models a, b, c over unextracted string metas."""
    models = [Recorder(String(name), value=i, log=log) for i, name in enumerate("abc")]
    meta = DataFrameMeta("df", children=[m.meta for m in models])
    return DataFrameModel(meta, models=models)


def sample_calls(log):
    return [entry[1:] for entry in log if entry[0] == "sample"]


class TestContainer:
    def test_empty_model(self):
        model = DataFrameModel(DataFrameMeta("df"))
        frame = pd.DataFrame({"x": [1, 2]})
        assert len(model) == 0
        assert model.fit(frame) is model and model.update_model(frame) is model
        out = model.sample(5)
        assert out.shape == (5, 0) and out.index.equals(pd.RangeIndex(5))
        conditions = pd.DataFrame({"c": [1, 2, 3]}, index=[7, 8, 9])
        assert model.sample(conditions=conditions).index.equals(pd.RangeIndex(3))
        assert (model.get_config(), model.diagnostics()) == ({}, {})
        assert model.to_dict()["children"] == {}
        figure = model.plot()
        assert figure.get_figwidth() == 0 and figure.axes[0].has_data() is False
        plt.close(figure)

    def test_item_assignment_and_deletion_keep_the_meta_in_step(self, log):
        caller_meta = DataFrameMeta("df")
        model = DataFrameModel(caller_meta)
        a, b = Recorder(String("a"), log=log), Recorder(String("b"), log=log)
        model["a"] = a
        model.update({"b": b})
        assert list(model) == ["a", "b"] and model.children == [a, b]
        assert model.meta["a"] is a.meta and model.meta["b"] is b.meta
        del model["a"]
        assert list(model) == ["b"] and list(model.meta) == ["b"]
        assert len(caller_meta) == 0

    def test_meta_is_a_copy_with_shared_children(self):
        meta = DataFrameMeta("df", children=[String("x")])
        model = DataFrameModel(meta, models=[])
        assert model.meta is not meta and model.meta["x"] is meta["x"]
        del model.meta["x"]
        assert list(meta) == ["x"]

    @pytest.mark.parametrize(
        "call",
        [
            lambda m: m[1],
            lambda m: 1 in m,
            lambda m: m.get(1),
            lambda m: m.__setitem__(1, None),
            lambda m: m.__delitem__(1),
        ],
        ids=["getitem", "contains", "get", "setitem", "delitem"],
    )
    def test_keys_must_be_str(self, abc_model, call, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("k", "str", "int")):
            call(abc_model)

    def test_missing_key(self, abc_model):
        with pytest.raises(KeyError, match="'z'"):
            abc_model["z"]
        assert "z" not in abc_model and abc_model.get("z", 5) == 5

    def test_same_name_keeps_the_first_place_and_the_last_model(self, log):
        first, other, last = (Recorder(String(n), log=log) for n in ("a", "b", "a"))
        model = DataFrameModel(DataFrameMeta("df"), models=[first, other, last])
        assert list(model) == ["a", "b"] and model["a"] is last
        model.children = [other, first]
        assert model.children == [other, first]
        # The setter leaves the meta alone.
        assert len(model.meta) == 0

    def test_builder_chooses_each_child_model(self, monkeypatch):
        calls = []

        class FakeBuilder:
            def __call__(self, meta):
                calls.append(("call", meta.name))
                return Recorder(meta)

            def _from_annotation(self, meta):
                calls.append(("annotation", meta.name))
                return Recorder(meta)

        monkeypatch.setattr(quillane.model.factory, "ModelBuilder", FakeBuilder)
        meta = DataFrameMeta("df", children=[String("a"), String("b")], annotations=["b"])
        model = DataFrameModel(meta)
        assert calls == [("call", "a"), ("annotation", "b")]
        assert [m.meta for m in model.children] == meta.children


class TestFitAndUpdate:
    def test_fit_runs_every_model_in_order(self, abc_model, log):
        frame = pd.DataFrame({"a": ["x"], "b": ["y"], "c": ["z"]})
        assert abc_model.fit(frame) is abc_model
        assert [e[:2] for e in log] == [("fit", "a"), ("fit", "b"), ("fit", "c")]

    def test_fit_reshapes_annotations_for_the_models_only(self, monkeypatch, log):
        class Builder:
            def __call__(self, meta):
                return Recorder(meta, log=log)

            _from_annotation = __call__

        monkeypatch.setattr(quillane.model.factory, "ModelBuilder", Builder)
        frame = pd.DataFrame({"age": ["1", "2"], "first": ["Ann", "Bo"], "last": ["Li", "Ng"]})
        person = Person("person", labels=PersonLabels(firstname="first", lastname="last"))
        meta = MetaExtractor.extract(frame, annotations=[person])
        model = DataFrameModel(meta)
        model.fit(frame)
        assert [e[2] for e in log] == [["age", "person"], ["age", "person"]]
        assert list(frame.columns) == ["age", "first", "last"]

    def test_update_counts_the_rows(self, abc_model, log):
        assert abc_model.meta.num_rows is None
        assert abc_model.update_model(pd.DataFrame({"a": [1, 2, 3]})) is abc_model
        abc_model.update_model(pd.DataFrame({"a": [4, 5]}))
        assert abc_model.meta.num_rows == 5
        assert [e[:2] for e in log][:3] == [("update_model", n) for n in "abc"]


class TestSample:
    def test_each_model_sees_the_conditions_and_the_earlier_columns(self, abc_model, log):
        out = abc_model.sample(2)
        assert sample_calls(log) == [
            ("a", 2, None, None),
            ("b", 2, ["a"], None),
            ("c", 2, ["a", "b"], None),
        ]
        assert out.to_dict("list") == {"a": [0, 0], "b": [1, 1], "c": [2, 2]}

    def test_caller_conditions_reach_every_model_but_not_the_result(self, abc_model, log):
        out = abc_model.sample(conditions=pd.DataFrame({"z": [9, 9, 9]}))
        assert [call[1:3] for call in sample_calls(log)] == [
            (3, ["z"]),
            (3, ["z", "a"]),
            (3, ["z", "a", "b"]),
        ]
        assert list(out.columns) == ["a", "b", "c"] and len(out) == 3

    def test_given_n_is_used_unchanged(self, abc_model, log):
        abc_model.sample(10, conditions=pd.DataFrame({"z": range(4)}))
        assert sample_calls(log)[0][:3] == ("a", 10, ["z"])

    def test_associations_are_checked_then_passed_on(self, abc_model, log):
        rules = []
        abc_model.sample(1, associations=rules)
        assert [e[:2] for e in log if e[0] == "check"] == [("check", n) for n in "abc"]
        assert all(e[-1] is rules for e in log)

    def test_n_or_conditions_required(self, abc_model, log):
        msg = "One of 'n' or 'conditions' must not be None."
        with pytest.raises(ValueError, match=re.escape(msg)):
            abc_model.sample()
        assert log == []

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [
            ({"n": True}, "n", "int", "bool"),
            ({"n": np.int64(3)}, "n", "int", "numpy.int64"),
            ({"n": 3, "associations": ()}, "associations", "list", "tuple"),
        ],
        ids=["bool", "numpy-int", "tuple"],
    )
    def test_argument_types(self, abc_model, log, kwargs, arg, expected, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            abc_model.sample(**kwargs)
        assert log == []

    def test_check_associations_requires_a_list(self, abc_model, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("associations", "list", "NoneType")):
            abc_model.check_associations(None)


class TestViews:
    def test_config_groups_columns_by_type(self):
        class Kde(Recorder):
            def get_config(self):
                return {"type": "kde", "bw": 1}

        class Hist(Recorder):
            def get_config(self):
                return {"max_bins": 3, "type": "hist"}

        models = [Kde(String("age")), Hist(String("city")), Kde(String("income"))]
        config = DataFrameModel(DataFrameMeta("df"), models=models).get_config()
        assert config == {
            "kde": [{"name": "age", "bw": 1}, {"name": "income", "bw": 1}],
            "hist": [{"name": "city", "max_bins": 3}],
        }
        assert list(config) == ["kde", "hist"] and type(config) is dict

    @pytest.mark.parametrize(
        ("config", "error", "message"),
        [
            ({"bw": 1}, KeyError, "'type'"),
            ({"type": "t", "name": "x"}, TypeError, "multiple values for keyword argument 'name'"),
            ({"type": "t", 1: "x"}, TypeError, "keywords must be strings"),
        ],
        ids=["no-type", "name", "key-type"],
    )
    def test_config_errors(self, config, error, message):
        class Odd(Recorder):
            def get_config(self):
                return dict(config)

        with pytest.raises(error, match=re.escape(message)):
            DataFrameModel(DataFrameMeta("df"), models=[Odd(String("a"))]).get_config()

    def test_plot_draws_one_titled_panel_per_model(self, abc_model):
        figure = abc_model.plot()
        assert (figure.get_figwidth(), figure.get_figheight()) == (18, 8)
        assert [ax.get_title() for ax in figure.axes if ax.get_title()] == ["a", "b", "c"]
        plt.close(figure)
        figure, ax = plt.subplots()
        assert abc_model.plot(ax) is figure
        assert not ax.axison
        plt.close(figure)

    def test_diagnostics_by_name(self, abc_model):
        diagnostics = abc_model.diagnostics()
        assert list(diagnostics) == ["a", "b", "c"]
        assert diagnostics["a"]["model_type"] == "Recorder"

    def test_dictionary_follows_the_stored_children_order(self, abc_model):
        d = abc_model.to_dict()
        assert list(d) == ["class_name", "meta", "children"] and d["class_name"] == "DataFrameModel"
        d["children"] = {"x": d["children"]["c"], "y": d["children"]["a"]}
        rebuilt = DataFrameModel.from_dict(d)
        assert list(rebuilt) == ["c", "a"] and list(rebuilt.meta) == ["a", "b", "c"]

    def test_from_dict_always_builds_the_data_frame_model(self, abc_model):
        class Sub(DataFrameModel):
            pass

        assert type(Sub.from_dict(abc_model.to_dict())) is DataFrameModel

    @pytest.mark.parametrize(
        ("bad", "got"),
        [(OrderedDict(), "collections.OrderedDict"), (None, "NoneType")],
        ids=["ordered", "none"],
    )
    def test_from_dict_requires_a_dict(self, bad, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", got)):
            DataFrameModel.from_dict(bad)


@pytest.fixture(scope="module")
def real_frame():
    rng = np.random.default_rng(7)
    n = 10_000
    income = rng.lognormal(10, 0.5, n)
    income[rng.random(n) < 0.03] = np.nan
    letters, digits = rng.choice(["AB", "CD"], n), rng.integers(0, 10_000, n)
    codes = [f"{a}-{b:04d}" for a, b in zip(letters, digits)]
    return pd.DataFrame(
        {
            "salary": rng.normal(50_000, 8_000, n).round().astype("int64"),
            "income": income,
            "children": rng.choice([0, 1, 2, 3, 4], n, p=[0.3, 0.3, 0.2, 0.15, 0.05]),
            "city": rng.choice(["Berlin", "Paris", "Rome", "Oslo"], n, p=[0.4, 0.3, 0.2, 0.1]),
            "code": codes,
            "joined": pd.Timestamp("2015-01-01")
            + pd.to_timedelta(rng.integers(0, 3 * 365 * 86_400, n), unit="s"),
        }
    )


@pytest.fixture(scope="module")
def fitted(real_frame):
    pattern = FormattedString("code", pattern=r"[A-Z]{2}-\d{4}")
    meta = MetaExtractor.extract(real_frame, type_overrides=[pattern])
    return quillane.model.factory.ModelFactory()(meta).fit(real_frame)


def sample_seeded(model, n):
    np.random.seed(3)
    random.seed(3)
    return model.sample(n)


def assert_follows(real, synth):
    """Each column of synth follows the marginal of the same column of real."""
    for name in ("salary", "income", "joined"):
        a, b = real[name].dropna(), synth[name].dropna()
        if name == "joined":
            a, b = a.astype("int64"), b.astype("int64")
        assert stats.ks_2samp(a, b).pvalue > 0.01, name
    for name in ("children", "city"):
        counts = pd.concat([real[name].value_counts(), synth[name].value_counts()], axis=1)
        assert stats.chi2_contingency(counts.fillna(0).to_numpy()).pvalue > 0.01, name
    assert synth["code"].str.fullmatch(r"[A-Z]{2}-\d{4}").all()
    assert abs(synth["income"].isna().mean() - real["income"].isna().mean()) < 0.01


@pytest.fixture(scope="module")
def digit_frame():
    """Numbers written as text: labels, codes with leading zeros, the string dtype with missing
    cells, identifiers and a wide spread, each read as numbers by its meta."""
    rng = np.random.default_rng(6)
    n = 400
    held = pd.Series(rng.choice(["20", "21", "22", "23"], n), dtype="string")
    held[::9] = pd.NA
    df = pd.DataFrame({
        "label": rng.choice(["1", "2", "3", "4"], n, p=[0.4, 0.3, 0.2, 0.1]).astype(object),
        "zip": rng.choice(["00100", "00200", "00300", "00400"], n).astype(object),
        "held": held,
        "id": [str(i) for i in range(1, n + 1)],
        "wide": [str(v) for v in rng.integers(0, 1000, n)],
        "x": rng.normal(size=n),
    })
    # Codes with leading zeros are text unless the caller calls them numbers.
    meta = MetaExtractor.extract(df, type_overrides=[Integer("zip")])
    return df, quillane.model.factory.ModelFactory()(meta).fit(df)


class TestTextNumbers:
    @pytest.mark.parametrize(
        "rebuild",
        [lambda m: m, lambda m: DataFrameModel.from_dict(m.to_dict()),
         lambda m: pickle.loads(pickle.dumps(m))],
        ids=["fitted", "dict", "pickle"],
    )
    def test_come_back_as_texts_of_their_form(self, digit_frame, rebuild):
        df, model = digit_frame
        out = sample_seeded(rebuild(model), 2_000)
        assert (out.dtypes == df.dtypes).all()
        for name in ("label", "zip", "held", "id", "wide"):
            drawn = out[name].dropna()
            assert all(type(v) is str for v in drawn), name
        for name in ("label", "zip", "held"):
            assert set(out[name].dropna()) == set(df[name].dropna()), name
            counts = pd.concat([df[name].value_counts(), out[name].value_counts()], axis=1)
            assert stats.chi2_contingency(counts.to_numpy(dtype=float)).pvalue > 0.01, name
        assert out["held"].isna().any()
        assert out["id"][:400].tolist() == df["id"].tolist()
        assert out["wide"].str.fullmatch(r"-?\d+").all()
        assert df["label"].dtype == object and type(df["label"][0]) is str

    def test_update_reads_them_as_numbers_too(self, digit_frame):
        df, _ = digit_frame
        meta = MetaExtractor.extract(df, type_overrides=[Integer("zip")])
        model = quillane.model.factory.ModelFactory()(meta).fit(df[:200])
        model.update_model(df[200:])
        assert set(model.sample(300)["label"]) == {"1", "2", "3", "4"}

    def test_other_models_keep_their_dictionary_form(self, fitted):
        assert list(fitted.to_dict()) == ["class_name", "meta", "children"]


@pytest.mark.filterwarnings("ignore::FutureWarning")
class TestEndToEnd:
    def test_samples_follow_the_real_marginals(self, real_frame, fitted):
        synth = sample_seeded(fitted, 10_000)
        assert list(synth.columns) == list(real_frame.columns)
        assert synth.index.equals(pd.RangeIndex(10_000))
        assert_follows(real_frame, synth)

    @pytest.mark.parametrize(
        "rebuild",
        [lambda m: DataFrameModel.from_dict(m.to_dict()), lambda m: pickle.loads(pickle.dumps(m))],
        ids=["dict", "pickle"],
    )
    def test_round_trip(self, real_frame, fitted, rebuild):
        rebuilt = rebuild(fitted)
        assert list(rebuilt) == list(fitted)
        assert [type(m) for m in rebuilt.values()] == [type(m) for m in fitted.values()]
        assert_follows(real_frame, sample_seeded(rebuilt, 10_000))

    def test_association_ties_independently_sampled_columns(self):
        rng = np.random.default_rng(1)
        country = rng.choice(["DE", "FR"], 500)
        city = np.where(country == "DE", rng.choice(["Berlin", "Bonn"], 500), "Paris")
        frame = pd.DataFrame({"country": country, "city": city})
        rule = Association(associations=["country", "city"])
        meta = MetaExtractor.extract(frame, associations=[rule])
        model = quillane.model.factory.ModelFactory()(meta).fit(frame)
        np.random.seed(0)
        out = model.sample(2_000, produce_nans=False, associations=[rule])
        allowed = {("DE", "Berlin"), ("DE", "Bonn"), ("FR", "Paris")}
        assert set(zip(out["country"], out["city"])) == allowed

    def test_lone_surrogates_in_names_and_values_are_text_like_any_other(self):
        # str that no UTF-8 codec encodes: read from files with errors="surrogateescape"
        lone = "\udcff"
        rng = np.random.default_rng(3)
        days = pd.Series(pd.date_range("2020-01-01", periods=40))
        frame = pd.DataFrame(
            {
                "n" + lone: rng.integers(0, 1000, 40),
                "d" + lone: days.dt.strftime("%d/%m/%Y").astype(object),
                "w" + lone: pd.to_timedelta(rng.integers(0, 1000, 40), unit="s"),
                "t" + lone: rng.choice(["a" + lone, "b", "c" + lone], 40).astype(object),
            }
        )
        meta = MetaExtractor.extract(frame)
        assert [c.name for c in meta.children] == list(frame.columns)
        assert meta["n" + lone].unit_meta.name == "n" + lone + "'"
        assert set(meta["t" + lone].categories) == {"a" + lone, "b", "c" + lone}
        model = DataFrameModel(meta).fit(frame)
        synth = model.sample(50)
        assert list(synth.columns) == list(frame.columns)
        assert set(synth["t" + lone].dropna()) <= set(frame["t" + lone])
        transformer = DataFrameTransformer.from_meta(model)
        back = transformer.inverse_transform(transformer.fit_transform(frame.copy()))
        assert back["t" + lone].tolist() == frame["t" + lone].tolist()
        assert "t" + lone in repr(transformer)
        # and a kit message built on such a name keeps it
        with pytest.raises(MetaNotExtractedError, match=re.escape(f"Meta 't{lone}' hasn't")):
            String("t" + lone).categories

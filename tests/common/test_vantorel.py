import pickle
import re
from collections import OrderedDict
from dataclasses import asdict

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quillane.common.generative import Cluster, DeepStateSpaceModel
from quillane.common.gostrand import BinaryDeserializeException
from quillane.common.optimizers import Optimizers
from quillane.common.values import CategoricalValue, ContinuousValue, DataFrameValue
from quillane.config import (
    CategoricalConfig,
    DeepStateConfig,
    MetaTransformerConfig,
    ModelBuilderConfig,
    ValueFactoryConfig,
)
from quillane.util.unpickling import restricted_loads

B, T = 4, 3


def groups(const=True, exog=True):
    # The id embedding is as wide as the latent (4): get_initial_state needs that.
    id_value = DataFrameValue(
        "id", {"id": CategoricalValue("id", 5, CategoricalConfig(embedding_size=4))})
    const_value = DataFrameValue("const", {"c": CategoricalValue("c", 3)} if const else {})
    series = DataFrameValue("series", {"x": ContinuousValue("x"), "s": CategoricalValue("s", 4)})
    exog_value = DataFrameValue("exog", {"e": ContinuousValue("e")} if exog else {})
    return id_value, const_value, series, exog_value


def small_config(**kw):
    base = dict(capacity=8, latent_size=4, id_capacity=8, batch_size=B, max_time_steps=T)
    base.update(kw)
    return DeepStateConfig(**base)


def batch(n=B, steps=T, seed=0):
    rng = np.random.default_rng(seed)
    return {
        "id": tf.constant(rng.integers(1, 6, (n, 1)), tf.float32),
        "c": tf.constant(rng.integers(1, 4, (n, 1)), tf.float32),
        "x": tf.constant(rng.normal(size=(n, steps)), tf.float32),
        "s": tf.constant(rng.integers(1, 5, (n, steps)), tf.float32),
        "e": tf.constant(rng.normal(size=(n, steps)), tf.float32),
    }


@pytest.fixture
def engine():
    e = DeepStateSpaceModel(*groups(), small_config())
    e.build([B, T, None])
    return e


class TestConstruction:
    def test_fields_names_and_combined_value(self):
        id_value, const_value, series, exog_value = groups()
        config = small_config(learning_rate=0.01, clipnorm=2.0)
        e = DeepStateSpaceModel(
            df_value_id=id_value,
            df_value_const=const_value,
            df_value_tessiline=series,
            df_value_exog=exog_value,
            engine_config=config,
        )
        assert e.name == "vantorel_model" and e.config is config and e.built is False
        assert (e.capacity, e.latent_size, e.dropout_rate) == (8, 4, 0.1)
        assert e._trainable_variables is None and not hasattr(e, "bs")
        names = [e.initial_network, e.initial_network2, e.id_encoder, e.id_emission, e.id_linear,
                 e.emission_network, e.transition_network, e.inference_network]
        assert [n.name for n in names] == [
            "id_init", "id_init2", "id_encoder", "id_emission", "id_linear", "emission",
            "transition", "inference"]
        assert e.df_value.name == "ostravine" and list(e.df_value) == ["id", "c", "x", "s", "e"]
        assert e.df_value["s"] is series["s"] and e.df_value_tessiline is series
        assert e.inference_rnn.forward_layer.units == 4 and e.transition_rnn.units == 8
        assert type(e.optimizer) is Optimizers.optimizer("adam")
        assert float(e.optimizer.learning_rate) == pytest.approx(0.01)
        assert e.optimizer.clipnorm == 2.0
        # a later change of the record shows in the configuration, not in the sizes
        config.capacity = 32
        assert e.get_config()["engine_config"].capacity == 32 and e.capacity == 8

    def test_no_constant_columns(self):
        e = DeepStateSpaceModel(*groups(const=False), small_config())
        assert e.id_linear.output_size == 0 and e.id_encoder.input_size == 4
        assert list(e.df_value) == ["id", "x", "s", "e"]

    def test_shared_column_takes_the_later_layer(self):
        id_value, const_value, series, exog_value = groups()
        later = ContinuousValue("c")
        exog_value = DataFrameValue("exog", {"e": ContinuousValue("e"), "c": later})
        e = DeepStateSpaceModel(id_value, const_value, series, exog_value, small_config())
        assert list(e.df_value) == ["id", "c", "x", "s", "e"] and e.df_value["c"] is later

    def test_odd_capacity_is_refused(self):
        msg = ("The 'capacity' field of the engine configuration must be even, so that the two "
               "directions of the posterior fill it. Got 7 instead.")
        with pytest.raises(ValueError, match=re.escape(msg)):
            DeepStateSpaceModel(*groups(), small_config(capacity=7))

    def test_missing_argument(self):
        with pytest.raises(TypeError):
            DeepStateSpaceModel(*groups())


class TestBuildAndStartStates:
    def test_build_widths_and_rebuild(self, engine):
        assert engine.bs == B and engine.built
        # prior: series in (1 + 4) + latent 4 + exog 1; posterior adds the capacity 8
        assert engine.transition_rnn.cell.kernel.shape == (10, 32)
        assert engine.inference_rnn.forward_layer.cell.kernel.shape == (18, 16)
        assert "transition" in engine.transition_rnn.cell.kernel.name
        shapes = [w.shape for w in engine.weights]
        engine.build([7, T, None])
        assert engine.bs == 7 and [w.shape for w in engine.weights] == shapes

    def test_no_exogenous_columns_shrink_the_widths(self):
        e = DeepStateSpaceModel(*groups(exog=False), small_config())
        e.build([B, T, None])
        assert e.transition_rnn.cell.kernel.shape[0] == 9

    def test_sample_id(self, incorrect_type):
        e = DeepStateSpaceModel(*groups(), small_config())  # unbuilt
        assert e.sample_id().shape == (1, 1, 4) and e.sample_id(bs=5).dtype == tf.float32
        assert e.sample_id(0).shape == (0, 1, 4)
        for bad, name in [(True, "bool"), (2.0, "float"), (np.int64(2), "numpy.int64")]:
            with pytest.raises(TypeError, match=incorrect_type("bs", "int", name)):
                e.sample_id(bad)

    def test_initial_state(self, engine, incorrect_type):
        h, c = engine.get_initial_state(batch())
        assert h.shape == c.shape == (B, 1, 8)
        with pytest.raises(TypeError, match=incorrect_type("input_dict", "dict", "collections.OrderedDict")):
            engine.get_initial_state(OrderedDict(batch()))


class TestTraining:
    def test_loss_terms_and_shapes(self, engine, incorrect_type):
        losses = engine.loss_func(batch())
        assert list(losses) == [
            "kl_loss", "id_kl_loss", "regularization_loss", "x-loss", "s-loss", "c-loss"]
        assert all(v.shape == (B, T) for v in losses.values())
        for key in ["id_kl_loss", "c-loss"]:
            per_entity = losses[key].numpy()
            assert np.allclose(per_entity, per_entity[:, :1])
        assert np.allclose(losses["regularization_loss"], losses["regularization_loss"][0, 0])
        with pytest.raises(TypeError, match=incorrect_type("input_dict", "dict", "collections.OrderedDict")):
            engine.loss_func(OrderedDict(batch()))

    @pytest.mark.parametrize(("const", "exog"), [(False, True), (True, False)])
    def test_loss_without_groups(self, const, exog):
        e = DeepStateSpaceModel(*groups(const=const, exog=exog), small_config())
        e.build([B, 1, None])
        losses = e.loss_func(batch(steps=1))
        assert ("c-loss" in losses) is const and all(v.shape == (B, 1) for v in losses.values())

    def test_unbuilt_engine_has_no_batch_size(self):
        with pytest.raises(AttributeError):
            DeepStateSpaceModel(*groups(), small_config()).loss_func(batch())

    def test_train_step_adds_the_total_last(self, engine):
        before = [w.numpy().copy() for w in engine.trainable_variables]
        logs = engine.train_step(batch())
        assert list(logs)[-1] == "total_loss"
        others = [v for k, v in logs.items() if k != "total_loss"]
        assert np.allclose(logs["total_loss"], tf.add_n(others))
        after = engine.trainable_variables
        assert any(not np.array_equal(a, b.numpy()) for a, b in zip(before, after))

    def test_fit_reports_every_loss(self, engine):
        data = {k: np.concatenate([v.numpy()] * 3) for k, v in batch().items()}
        ds = tf.data.Dataset.from_tensor_slices(data).batch(B, drop_remainder=True).repeat()
        engine.compile(optimizer=engine.optimizer)
        history = engine.fit(ds, epochs=2, steps_per_epoch=2, verbose=0).history
        assert list(history) == [
            "kl_loss", "id_kl_loss", "regularization_loss", "x-loss", "s-loss", "c-loss",
            "total_loss"]
        assert all(np.isfinite(v[-1]).all() for v in history.values())

    @pytest.mark.parametrize(
        ("mu_1", "s_1", "mu_2", "s_2", "expected"),
        [(0.0, 1.0, 0.0, 1.0, 0.0), (1.0, 1.0, 0.0, 1.0, 0.5), (0.0, 1.0, 0.0, 2.0, 0.318147)],
    )
    def test_divergence(self, mu_1, s_1, mu_2, s_2, expected):
        kl = DeepStateSpaceModel.diagonal_normal_kl_divergence(
            tf.constant([mu_1]), tf.constant([s_1]), mu_2=tf.constant([mu_2]),
            stddev_2=tf.constant([s_2]))
        assert float(kl) == pytest.approx(expected, abs=1e-6)

    def test_divergence_sums_the_last_axis(self):
        ones = tf.ones((2, 3, 5))
        kl = DeepStateSpaceModel.diagonal_normal_kl_divergence(ones, ones, 0.0, 2.0)
        assert kl.shape == (2, 3) and float(kl[0, 0]) == pytest.approx(5 * (np.log(4) / 2 - 0.25))

    def test_regularization_list_and_trainable_variables(self):
        e = DeepStateSpaceModel(*groups(), small_config())
        listed = e.regularization_losses
        heads = (e.transition_network.regularization_losses
                 + e.emission_network.regularization_losses)
        refs = [w.ref() for w in listed]
        assert refs[: len(heads)] == [w.ref() for w in heads]
        assert listed is not e.regularization_losses
        assert not {v.ref() for v in e.id_encoder.trainable_variables} & set(refs)
        early = e.get_trainable_variables()
        e.build([B, T, None])
        late = e.get_trainable_variables()
        assert len(late) > len(early) and e._trainable_variables is late


class TestGeneration:
    def test_loop_shapes_and_forcing(self, engine):
        z_id = engine.sample_id()
        x_exog = tf.random.normal((6, 1))
        z, y = engine.transition_loop(1, z_id, x_exog)
        assert z.shape == (1, 1, 4) and y.shape == (1, 1, 6)
        forced = tf.constant(np.arange(18, dtype="float32").reshape(3, 6))
        mask = tf.ones((1, 1, 6), tf.bool)
        _, y = engine.transition_loop(3, z_id, x_exog, x_overwrite=forced, mask=mask)
        assert np.array_equal(y.numpy()[0], forced.numpy())

    def test_impute_keeps_samples_where_nothing_is_known(self, engine):
        forced = np.full((2, 6), 7.0, dtype="float32")
        forced[:, 0] = np.nan
        mask = tf.ones((1, 1, 6), tf.bool)
        _, y = engine.transition_loop(2, engine.sample_id(), tf.zeros((4, 1)),
                                      x_overwrite=tf.constant(forced), mask=mask, impute=True)
        y = y.numpy()[0]
        assert np.all(y[:, 1:] == 7.0) and np.all(np.isfinite(y[:, 0])) and np.all(y[:, 0] != 7.0)

    def test_warm_up(self, engine):
        warm = tf.random.normal((3, 5))
        _, y = engine.transition_loop(2, engine.sample_id(), tf.zeros((5, 1)), warm)
        assert y.shape == (1, 2, 6)
        with pytest.raises(UnboundLocalError, match="local variable 'h_t' referenced before"):
            engine.transition_loop(2, engine.sample_id(), tf.zeros((5, 1)), tf.zeros((0, 5)))

    @pytest.mark.parametrize(
        ("kwargs", "arg", "expected", "got"),
        [({"n": True}, "n", "int", "bool"), ({"n": np.int64(2)}, "n", "int", "numpy.int64"),
         ({"association_rules": ()}, "association_rules", "list", "tuple")],
    )
    def test_loop_argument_types(self, engine, incorrect_type, kwargs, arg, expected, got):
        call = {"n": 2, "z_id": engine.sample_id(), "x_exog": tf.zeros((3, 1)), **kwargs}
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            engine.transition_loop(**call)

    def test_synthesize_one_entity(self, engine):
        data = engine.synthesize(5, engine.sample_id(), tf.zeros((6, 1)), None, None, None,
                                 False, None)
        # the series a second time, drawn without missing categories, under a key no column has
        redrawn = ("series", "without missing")
        assert list(data) == ["x", "s", redrawn, "c"]
        assert data["x"][0].shape == data["s"][0].shape == (1, 5) and data["c"][0].shape == (1, 1)
        assert list(data[redrawn]) == ["x", "s"] and np.all(data[redrawn]["s"][0].numpy() != 0)
        with pytest.raises(TypeError, match="synthesize"):
            engine.synthesize(5, engine.sample_id(), None, None, None, None, False)


class TestDictionaryForm:
    def test_round_trip_through_the_restricted_reader(self, engine):
        engine.train_step(batch())
        d = restricted_loads(pickle.dumps(engine.to_dict()))
        rebuilt = DeepStateSpaceModel.from_dict(d)
        assert rebuilt.built and rebuilt.bs == B
        assert all(np.array_equal(a, b) for a, b in zip(rebuilt.get_weights(), engine.get_weights()))
        config, original = rebuilt.get_config(), engine.get_config()
        assert list(config) == ["df_value_id", "df_value_const", "df_value_tessiline",
                                "df_value_exog", "engine_config"]
        assert config["engine_config"] == original["engine_config"]
        assert {k: config[k] for k in list(config)[:4]} == {k: original[k] for k in list(original)[:4]}
        same = DeepStateSpaceModel.from_dict(engine.to_dict())
        assert same.get_config()["engine_config"] is engine.config

    def test_from_config_defaults_and_class(self, engine):
        config = engine.get_config()
        del config["engine_config"]
        config["extra"] = 1

        class Sub(DeepStateSpaceModel):
            pass

        rebuilt = Sub.from_config(config)
        assert type(rebuilt) is DeepStateSpaceModel and not rebuilt.built
        assert rebuilt.config == DeepStateConfig()

    @pytest.mark.parametrize(("drop", "missing"), [("config", "config"), ("weights", "weights")])
    def test_missing_keys(self, engine, drop, missing):
        d = engine.to_dict()
        del d[drop]
        with pytest.raises(KeyError, match=missing):
            DeepStateSpaceModel.from_dict(d)
        with pytest.raises(KeyError, match="df_value_id"):
            DeepStateSpaceModel.from_config({})

    @pytest.mark.parametrize(("change", "message"), [
        (lambda d: d["weights"][0].__setitem__((0, 0), np.nan),
         "The stored engine's weight 0 holds values that are not finite numbers."),
        (lambda d: d["config"].__setitem__("engine_config", small_config(capacity=7)),
         "The stored engine's capacity is 7; expected an even int of at least 2."),
        (lambda d: d["config"].__setitem__("engine_config", small_config(capacity=10_000)),
         "The stored engine's configuration builds weights of more elements than the"),
        (lambda d: d["weights"].__setitem__(0, d["weights"][0][:-1]),
         "The stored engine's weight 0 has the shape"),
    ], ids=["nan-weight", "odd-capacity", "capacity-beyond-the-weights", "shape"])
    def test_a_stored_engine_that_does_not_fit_is_refused(self, engine, change, message):
        d = engine.to_dict()
        d["weights"] = [w.copy() for w in d["weights"]]
        change(d)
        with pytest.raises(BinaryDeserializeException) as info:
            DeepStateSpaceModel.from_dict(d)
        assert message in str(info.value.args[0])

    def test_dictionary_type(self, engine, incorrect_type):
        for method in (DeepStateSpaceModel.from_dict, DeepStateSpaceModel.from_config):
            with pytest.raises(TypeError, match=incorrect_type("d", "dict", "collections.OrderedDict")):
                method(OrderedDict(engine.to_dict()))


def test_config_record_round_trip():
    record = DeepStateConfig(capacity=16, codes=7)
    record.value_factory_config.dates_as_continuous = True
    again = DeepStateConfig(**asdict(record))
    assert again == record and again.value_factory_config.continuous_only_dates
    assert isinstance(again.model_builder_config, ModelBuilderConfig)
    assert isinstance(again.value_factory_config, ValueFactoryConfig)
    assert isinstance(again.meta_transformer_config, MetaTransformerConfig)
    assert DeepStateConfig().capacity % 2 == 0


class TestCluster:
    @pytest.fixture
    def df(self):
        return pd.DataFrame({
            "k": ["a", "a", "b", "b", "c", "c", None],
            "f": [1.0, 1.2, 5.0, 5.2, 9.0, 9.4, 3.0],
            "g": [0.0, 0.0, 1.0, np.nan, 2.0, 2.0, 0.0],
        })

    def test_fit_three_values_at_default_codes(self, df):
        cluster = Cluster("k", ["f", "k", "g"])
        assert cluster.features == ["f", "g"] and cluster.codes == 50
        assert cluster.fit(df) is cluster
        assert set(cluster.custmap) == {"a", "b", "c"}
        assert sorted(v for vs in cluster.catmap.values() for v in vs) == ["a", "b", "c"]
        book = cluster.book
        assert cluster.fit(df.iloc[:2]) is cluster and cluster.book is book

    def test_transform_maps_unseen_and_missing_to_missing(self, df):
        cluster = Cluster("k", ["f"]).fit(df)
        frame = pd.DataFrame({"k": ["a", "z", None]})
        assert cluster.transform(frame) is frame
        assert frame["k"].iloc[0] == cluster.custmap["a"] and frame["k"].iloc[1:].isna().all()

    def test_gaps_take_the_mean_of_the_complete_groups(self):
        df = pd.DataFrame({"k": [1, 2, 3], "f": [0.0, 10.0, 20.0], "g": [1.0, np.nan, 3.0]})
        cluster = Cluster("k", ["f", "g"], codes=3).fit(df)
        assert len(cluster.custmap) == 3 and len(set(cluster.custmap.values())) == 3

    @pytest.mark.parametrize("seed", ["entity-7", -5, 2**40, 3])
    def test_seeded_draws_repeat(self, df, seed):
        cluster = Cluster("k", ["f"], codes=1).fit(df)
        (only,) = cluster.catmap
        draws = {cluster.sample(only, seed=seed) for _ in range(2)}
        assert len(draws) == 1

    def test_integer_seed_seeds_as_itself(self, df):
        cluster = Cluster("k", ["f"], codes=1).fit(df)
        (only,) = cluster.catmap
        drawn = cluster.sample(only, seed=11)
        np.random.seed(11)
        assert drawn == np.random.choice(cluster.catmap[only])

    def test_missing_value_leaves_the_generator_alone(self, df):
        cluster = Cluster("k", ["f"]).fit(df)
        state = np.random.get_state()[1].copy()
        assert np.isnan(cluster.sample(np.nan, seed=3))
        assert np.array_equal(np.random.get_state()[1], state)

import contextlib
import copy
import dataclasses
import io
import os
import pickle
import re
import warnings
from unittest import mock

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
import tf_keras

import quillane
from quillane import MetaExtractor, PlexarSynthesizer
from quillane.common.gostrand import CompressionType, ModelBinary
from quillane.common.tovarin import LearningManager, SimpleManager
from quillane.common.values import CategoricalValue
from quillane.complex import DataImputer, IncompatibleSynthesizerVersion
from quillane.config import PlexarConfig
from quillane.metadata import DataFrameMeta, Integer
from quillane.metadata.rules import Association
from quillane.model import DataFrameModel, ModelNotFittedError
from quillane.model.models import DeepCategorical, Enumeration, Histogram, KernelDensityEstimate

SMALL = dict(capacity=16, num_layers=1, latent_size=4, batch_size=16)


def small_config(**kw):
    return PlexarConfig(**{**SMALL, **kw})


def table(n=60, seed=3):
    rng = np.random.default_rng(seed)
    x = rng.normal(5.0, 2.0, n)
    x[::7] = np.nan
    return pd.DataFrame(
        {
            "c": rng.choice(["a", "b", "c"], n).astype(object),
            "x": x,
            # Distinct: the scaler breaks ties by a random jitter, which would move a tied row.
            "n": rng.permutation(10_000)[:n],
            # One value per row: more categories than the square root of the row count.
            "id": [f"r{i}" for i in range(n)],
        }
    )


def interior(df):
    """The rows strictly inside the range of every number: the quantile scaler's tie-breaking
    jitter can move a row at either end across the clipping bound, from call to call."""
    keep = pd.Series(True, index=df.index)
    for col in ["x", "n"]:
        keep &= df[col].isna() | ((df[col] > df[col].min()) & (df[col] < df[col].max()))
    return df[keep]


@pytest.fixture(scope="module")
def trained():
    tf.random.set_seed(1)
    np.random.seed(1)
    df = table()
    synth = PlexarSynthesizer(MetaExtractor.extract(df), config=small_config())
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        synth.learn(df, num_iterations=50)
    return synth, df, out.getvalue()


class TestConfig:
    def test_dictionary_form_round_trip(self):
        config = small_config(residual_depths=3)
        d = dataclasses.asdict(config)
        assert isinstance(d["value_factory_config"]["categorical_config"], dict)
        assert PlexarConfig(**d) == config

    @pytest.mark.parametrize(
        ("kw", "names"),
        [({"batch_size": 0}, ["batch_size"]), ({"latent_size": 0}, ["latent_size"]),
         ({"synthesis_batch_size": 0}, ["synthesis_batch_size"]),
         ({"network": "mlp", "residual_depths": 2}, ["residual_depths", "network"])],
        ids=["batch", "latent", "synthesis-batch", "mlp-depths"],
    )
    def test_refused(self, kw, names):
        with pytest.raises(ValueError) as err:
            PlexarConfig(**kw)
        assert all(name in str(err.value) for name in names)

    @pytest.mark.parametrize("network", ["resnet", "mlp"])
    def test_both_networks_build_from_the_default_record(self, network):
        synth = PlexarSynthesizer(MetaExtractor.extract(table(20)), PlexarConfig(network=network))
        assert synth._engine.encoder.layer_sizes == [128, 128]
        # The engine learns one column of this table: the smallest default size.
        assert synth._engine.decoder.input_size == 3


class TestConstruction:
    def test_defaults(self):
        meta = MetaExtractor.extract(table(20))
        synth = PlexarSynthesizer(df_meta=meta)
        assert synth.df_meta is meta and synth.config == PlexarConfig()
        assert (synth.type_overrides, synth._differential_privacy, synth.epsilon) == (None, False, None)
        assert synth._losses == {} and synth._get_losses() == {} and synth.n_training_epochs is None
        assert repr(synth) == f"PlexarSynthesizer(df_meta={meta!r}, type_overrides=None)"
        assert synth._engine.name == "vae" and synth.optimizer.name == "optimizer"
        assert isinstance(synth.optimizer, tf_keras.optimizers.Adam)
        assert PlexarSynthesizer.fit is PlexarSynthesizer.learn
        assert PlexarSynthesizer.sample is PlexarSynthesizer.synthesize

    def test_type_overrides_must_be_a_list(self, incorrect_type):
        meta = MetaExtractor.extract(table(20))
        with pytest.raises(TypeError, match=incorrect_type("type_overrides", "list", "tuple")):
            PlexarSynthesizer(meta, type_overrides=(Histogram(meta["n"]),))
        synth = PlexarSynthesizer(meta, small_config(), type_overrides=[Histogram(meta["n"])])
        assert isinstance(synth._df_model["n"], Histogram)

    def test_network_keywords(self):
        meta = MetaExtractor.extract(table(20))
        synth = PlexarSynthesizer(meta, small_config(num_layers=3, residual_depths=1))
        encoder, decoder = synth._engine.encoder, synth._engine.decoder
        assert (encoder.name, encoder.input_size, encoder.layer_sizes, encoder.depths) == (
            "encoder", 16, [16, 16, 16], 1)
        assert (decoder.name, decoder.input_size) == ("decoder", 4)
        with pytest.raises(TypeError):
            PlexarSynthesizer(meta, small_config(num_layers=0))

    def test_differential_privacy_needs_its_optimizers(self):
        try:
            import tensorflow_privacy  # noqa: F401
        except ImportError:
            with pytest.raises(ValueError, match="tensorflow_privacy is not installed"):
                PlexarSynthesizer(MetaExtractor.extract(table(20)),
                                  small_config(differential_privacy=True))
        else:
            pytest.skip("TensorFlow Privacy is installed")

    def test_epsilon_must_be_a_float(self):
        synth = PlexarSynthesizer(MetaExtractor.extract(table(20)), small_config())
        synth._engine.epsilon = 3
        assert synth.epsilon is None
        synth._differential_privacy = True
        with pytest.raises(TypeError, match="Expected float, got int"):
            synth.epsilon
        synth._engine.epsilon = 0.5
        assert synth.epsilon == 0.5

    def test_init_engine_again_keeps_the_settings(self):
        synth = PlexarSynthesizer(MetaExtractor.extract(table(20)), small_config())
        config, losses = synth.config, synth._losses
        other = MetaExtractor.extract(table(30)[["c", "x"]])
        synth._init_engine(other)
        assert synth.df_meta is other and list(synth._df_model) == ["c", "x"]
        assert synth.config is config and synth._losses is losses and synth.type_overrides is None


class TestSplit:
    @staticmethod
    def frame(n=100):
        rng = np.random.default_rng(0)
        return pd.DataFrame({
            "ten": rng.permutation(np.arange(n) % 10).astype(str).astype(object),
            "eleven": rng.permutation(np.arange(n) % 11).astype(str).astype(object),
            "kde": rng.normal(size=n),
            "step": np.arange(n),
        })

    def test_threshold_and_kinds(self):
        df = self.frame()
        meta = MetaExtractor.extract(df)
        models = [Histogram(meta["ten"]), Histogram(meta["eleven"]),
                  KernelDensityEstimate(meta["kde"]), Enumeration(meta["step"])]
        df_model = DataFrameModel(meta, models=models)
        shallow, deep = PlexarSynthesizer._split_df_model(df_model)
        assert (shallow.meta.name, deep.meta.name) == ("shallow_models", "deep_models")
        assert list(shallow) == ["eleven", "step"] and list(deep) == ["ten", "kde"]
        assert shallow["eleven"] is models[1] and shallow.meta.num_rows is None
        deep_cat = DeepCategorical(meta["eleven"])
        _, deep = PlexarSynthesizer._split_df_model(
            DataFrameModel(meta, models=[deep_cat, models[0]]))
        assert list(deep) == ["eleven", "ten"]

    def test_other_kinds_are_left_out_and_rows_are_required(self):
        meta = MetaExtractor.extract(self.frame())
        odd = mock.Mock()
        odd.name, odd.meta = "kde", meta["kde"]
        shallow, deep = PlexarSynthesizer._split_df_model(
            DataFrameModel(meta, models=[odd, Histogram(meta["ten"])]))
        assert list(shallow) == [] and list(deep) == ["ten"]
        with pytest.raises(AssertionError):
            PlexarSynthesizer._split_df_model(DataFrameModel(DataFrameMeta("empty")))

    def test_person_models(self):
        person = pytest.importorskip("quillane.model.models.person")
        meta = MetaExtractor.extract(self.frame())

        def fake(cls, name):
            m = mock.Mock(spec=cls)
            m.name, m.meta = name, meta[name]
            return m

        gender, country = fake(person.GenderModel, "ten"), fake(person.CountryModel, "eleven")
        who = fake(person.PersonModel, "step")
        who.hidden_model_gender, who.hidden_model_country = gender, country
        meta.annotations = ["step"]
        shallow, deep = PlexarSynthesizer._split_df_model(
            DataFrameModel(meta, models=[who, KernelDensityEstimate(meta["kde"])]))
        assert list(shallow) == ["step"] and shallow.meta.annotations == ["step"]
        assert list(deep) == ["ten", "eleven", "kde"] and deep.meta.annotations == []


    @pytest.mark.parametrize(
        ("postcode", "in_deep"),
        [("categories", True), ("none", False), ("empty", False), ("unextracted", False)],
    )
    def test_address_models(self, postcode, in_deep):
        address = pytest.importorskip("quillane.model.models.address")
        from quillane.metadata.exceptions import MetaNotExtractedError

        meta = MetaExtractor.extract(self.frame())
        where = mock.Mock(spec=address.AddressModel)
        where.name, where.meta = "step", meta["step"]
        code = mock.Mock()
        code.name, code.meta = "ten", meta["ten"]
        if postcode == "unextracted":
            type(code).categories = mock.PropertyMock(side_effect=MetaNotExtractedError("x"))
        else:
            code.categories = ["a"] if postcode == "categories" else []
        where.postcode_model = None if postcode == "none" else code
        shallow, deep = PlexarSynthesizer._split_df_model(DataFrameModel(meta, models=[where]))
        assert list(shallow) == ["step"] and list(deep) == (["ten"] if in_deep else [])


class TestLearn:
    def test_trains_the_budget_with_progress_lines(self, trained):
        synth, _, printed = trained
        # Ten steps run per call of the traced step, so the line is redrawn every ten.
        assert "Training Step 10 of 50" in printed and "Training Step 50 of 50" in printed
        assert synth._steps_per_epoch == 50 and synth.n_training_epochs == 1
        # The step the divergence warm-up reads advances with every training step.
        assert int(synth._global_step.numpy()) == int(synth.optimizer.iterations.numpy()) == 50
        assert synth._engine.optimizer is synth.optimizer

    def test_preprocessed_frame_and_frequencies(self, trained):
        synth, df, _ = trained
        pre = synth._fit_transform_df(df[["id", "x", "n", "c"]])
        assert list(pre.columns) == list(synth._df_transformer.out_columns)
        assert "id" not in pre.columns and "x_nan" in pre.columns
        value = synth._engine.df_value["c"]
        assert isinstance(value, CategoricalValue)
        shares = pre["c"].value_counts(normalize=True)
        expected = [shares.get(code, 0.0) for code in range(value.num_categories_with_nan)]
        np.testing.assert_allclose(value.frequencies.numpy(), expected, rtol=1e-6)

    def test_feed_dictionary(self, trained):
        synth, df, _ = trained
        feed = synth._get_data_feed_dict(synth._fit_transform_df(df.head(7)))
        assert list(feed) == list(synth._df_transformer.out_columns)
        assert {tuple(t.shape) for t in feed.values()} == {(7, 1)}
        losses = synth._get_losses(feed)
        assert {"c-loss", "x-loss", "x_nan-loss", "kl_loss", "total_loss"} <= set(losses)

    def test_later_learn_continues_and_keeps_the_meta(self, trained):
        synth, df, _ = trained
        meta_before = copy.deepcopy(synth.df_meta)
        steps = int(synth.optimizer.iterations.numpy())
        callbacks = []
        changed = df.assign(c=np.where(df["c"] == "a", "z", df["c"]).astype(object)).head(40)
        synth.learn(changed, num_iterations=1, callbacks=callbacks, verbose=0,
                    custom_loss_fn=lambda x, y, v: tf.reduce_sum(y["x"], axis=-1),
                    custom_loss_weight=0.5)
        assert synth._engine._custom_loss_weight == 0.5
        # The caller's list is left as it was, so using it again trains the whole budget.
        assert callbacks == []
        synth.learn(df, num_iterations=50, callbacks=callbacks, verbose=0)
        assert int(synth.optimizer.iterations.numpy()) == steps + 100
        assert synth._engine._custom_loss_fn is None and synth._engine._custom_loss_weight == 1.0
        assert synth.df_meta == meta_before and "z" not in synth.df_meta["c"].categories

    @pytest.mark.parametrize(
        ("kw", "arg", "expected", "got"),
        [({"callbacks": ()}, "callbacks", "list", "tuple"), ({"verbose": None}, "verbose", "int", "NoneType"),
         ({"num_iterations": 100.0}, "num_iterations", "int", "float"),
         ({"custom_loss_weight": "x"}, "custom_loss_weight", "float", "str")],
    )
    def test_argument_types(self, trained, incorrect_type, kw, arg, expected, got):
        synth, df, _ = trained
        steps = int(synth.optimizer.iterations.numpy())
        with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
            synth.learn(df, **kw)
        assert int(synth.optimizer.iterations.numpy()) == steps

    def test_a_table_without_engine_columns(self):
        df = table(20)[["id"]]
        synth = PlexarSynthesizer(MetaExtractor.extract(df), small_config())
        synth.learn(df, num_iterations=10)
        assert synth._steps_per_epoch is None and synth.create_tf_dataset(df[[]]) is None
        calls = []
        out = synth.synthesize(5, progress_callback=calls.append)
        assert calls == [0, 100] and list(out.columns) == ["id"] and len(out) == 5

    def test_data_set_elements(self, trained):
        synth, df, _ = trained
        pre = synth._fit_transform_df(df)
        element = next(iter(synth.create_tf_dataset(pre)))
        assert list(element) == list(pre.columns)
        assert {tuple(t.shape) for t in element.values()} == {(16, 1)}

    @pytest.mark.parametrize(("n", "epochs"), [(1, 1), (50, 1), (51, 2), (99, 2), (100, 2), (101, 3), (0, 0)])
    def test_epochs_from_iterations(self, n, epochs):
        assert PlexarSynthesizer._calculate_epochs_from_iterations(n, 50) == epochs

    def test_callbacks(self, trained):
        synth = trained[0]
        manager, plateau = synth.create_callbacks(None, verbose=0)
        assert isinstance(manager, LearningManager) and manager.patience == 10
        held_out, halving = synth.create_callbacks(None, verbose=0, monitor="val_total_loss")
        assert (held_out.patience, halving.patience) == (5, 3)
        assert isinstance(plateau, tf_keras.callbacks.ReduceLROnPlateau) and plateau.factor == 0.5
        assert manager.start_from_epoch == plateau.start_from_epoch
        (simple,) = synth.create_callbacks(150)
        assert isinstance(simple, SimpleManager) and simple.steps == 150

    def test_default_learn_keeps_weights_from_after_the_warm_up(self):
        tf.random.set_seed(4)
        df = table(40)
        synth = PlexarSynthesizer(MetaExtractor.extract(df), config=small_config())
        made = []
        create = synth.create_callbacks
        synth.create_callbacks = lambda **kw: made.extend(create(**kw)) or made
        # 500 warm-up steps are 10 epochs of 50.
        assert create(num_iterations=None, verbose=0)[1].start_from_epoch == 10
        synth.learn(df, verbose=0)
        manager = made[0]
        steps = int(synth.optimizer.iterations.numpy())
        assert manager.start_from_epoch == 10 and manager.best_epoch >= 10
        # Forty rows are too few to hold any out: the run stops at 20 epochs at the latest.
        assert steps == 50 * 20 and manager.monitor == "total_loss"
        # A further learn starts past the warm-up: every epoch counts.
        assert create(num_iterations=None, verbose=0)[0].start_from_epoch == 0

    def test_no_step_and_negative_counts(self):
        df = table(20)
        synth = PlexarSynthesizer(MetaExtractor.extract(df), config=small_config())
        synth.learn(df, num_iterations=0, verbose=0)
        assert int(synth.optimizer.iterations.numpy()) == 0 and synth.n_training_epochs == 0
        msg = "The 'num_iterations' parameter of learn must be None or at least 0. Got -3 instead."
        with pytest.raises(ValueError, match=re.escape(msg)):
            synth.learn(df, num_iterations=-3)
        assert int(synth.optimizer.iterations.numpy()) == 0

    def test_pairwise_loss_as_custom_loss(self):
        from quillane.common.losses import ZentiloqLoss

        df = table(30).assign(d=lambda f: np.where(f["c"] == "a", "u", "v").astype(object))
        synth = PlexarSynthesizer(MetaExtractor.extract(df), config=small_config())
        synth.learn(df, num_iterations=1, verbose=0, custom_loss_fn=ZentiloqLoss())
        losses = synth._get_losses(synth._get_data_feed_dict(synth._fit_transform_df(df)))
        assert int(synth.optimizer.iterations.numpy()) == 50 and float(losses["custom_loss"]) > 0

    def test_keras_3_callbacks_are_refused(self, trained):
        import keras

        synth, df, _ = trained
        steps = int(synth.optimizer.iterations.numpy())
        with pytest.raises(TypeError, match=r"must be tf_keras callbacks .*Keras 3 \(tf\.keras\)"):
            synth.learn(df, num_iterations=1, callbacks=[keras.callbacks.History()])
        assert int(synth.optimizer.iterations.numpy()) == steps


def untrained(df):
    return PlexarSynthesizer(MetaExtractor.extract(df), small_config())


LACKS = "The frame lacks the columns {} of the synthesizer's table; it has {}."
INFINITE = ("Column 'x' holds inf or -inf in {} of its 60 cells; expected finite numbers, with "
            "missing ones empty or NaN.")

# (id, the call on the trained synthesizer and its frame, the error and its whole message)
CARELESS_CALLS = [
    ("meta-of-an-empty-frame",
     lambda synth, df: PlexarSynthesizer(MetaExtractor.extract(df.iloc[:0]), small_config()),
     (ValueError, "The meta was extracted from a table without rows; a synthesizer needs at "
                  "least one row to learn from.")),
    ("meta-never-extracted", lambda synth, df: PlexarSynthesizer(DataFrameMeta("df")),
     (ValueError, "The meta has not been extracted from a table: build the synthesizer from "
                  "MetaExtractor.extract(df).")),
    ("learn-an-empty-frame", lambda synth, df: synth.learn(df.iloc[:0], num_iterations=1),
     (ValueError, "The frame given to learn has no rows; there is nothing to learn from.")),
    ("learn-other-columns",
     lambda synth, df: synth.learn(pd.DataFrame({"q": [1.0, 2.0], "r": ["a", "b"]})),
     (ValueError, LACKS.format("['c', 'x', 'n', 'id']", "['q', 'r']"))),
    ("learn-integer-column-names",
     lambda synth, df: synth.learn(df.set_axis(range(4), axis=1), num_iterations=1),
     (ValueError, LACKS.format("['c', 'x', 'n', 'id']", "[0, 1, 2, 3]"))),
    ("learn-without-a-column",
     lambda synth, df: synth.learn(df.drop(columns="x"), num_iterations=1),
     (ValueError, LACKS.format("['x']", "['c', 'n', 'id']"))),
    ("learn-beside-many-columns",
     lambda synth, df: synth.learn(
         df.drop(columns="n").assign(**{f"e{i}": 0 for i in range(5)}), num_iterations=1),
     (ValueError, LACKS.format("['n']", "['c', 'x', 'id', 'e0', 'e1'] + 3 more"))),
    ("learn-infinite-numbers",
     lambda synth, df: synth.learn(
         df.assign(x=np.where(np.arange(len(df)) % 9 == 0, np.inf, df["x"])), num_iterations=1),
     (ValueError, INFINITE.format(7))),
    ("learn-infinite-number-texts",
     lambda synth, df: synth.learn(
         df.assign(x=df["x"].astype(object).where(df.index > 1, "-inf")), num_iterations=1),
     (ValueError, INFINITE.format(2))),
    ("learn-numbers-beyond-float32",
     lambda synth, df: synth.learn(
         df.assign(x=np.where(np.arange(len(df)) % 5 == 0, [1.7e308, -1.7e308] * 30, df["x"])),
         num_iterations=1),
     (ValueError, "Column 'x' holds numbers beyond float32's range of 3.4e+38 in 12 of its 60 "
                  "cells, which the model computes in; expected numbers within it (scale the "
                  "column down).")),
    ("learn-numbers-below-float32", lambda synth, df: synth.learn(
        df.assign(x=df["x"] * 1e-50), num_iterations=1),
     (ValueError, "Column 'x' holds only numbers below float32's smallest of 1.4e-45 in 51 of "
                  "its 60 cells, which the model computes in and holds them as 0; expected "
                  "numbers within its range (scale the column up).")),
    # numbers apart that float32 holds as one denormal: one number, on which no map is fitted
    *[(f"learn-numbers-float32-holds-as-{shown}", lambda synth, df, low=low, high=high:
       synth.learn(df.assign(x=np.linspace(low, high, len(df))), num_iterations=1),
       (ValueError, "Column 'x' holds only numbers below float32's smallest normal of 1.2e-38 "
                    "in 60 of its 60 cells, which the model computes in and holds them as the "
                    f"one number {shown}; expected numbers within its range (scale the column "
                    "up)."))
      for low, high, shown in [(7.1e-46, 1.3e-45, "1.4e-45"), (-3.4e-45, -2.2e-45, "-2.8e-45")]],
    # numbers below float32's smallest that it holds as 0 or as that smallest, mixed
    ("learn-numbers-below-float32-some-held-as-its-smallest", lambda synth, df: synth.learn(
        df.assign(x=np.linspace(1e-46, 9e-46, len(df))), num_iterations=1),
     (ValueError, "Column 'x' holds only numbers other than 0 below float32's smallest of "
                  "1.4e-45 in 60 of its 60 cells, which the model computes in and holds them as "
                  "0 or as 1.4e-45; expected numbers within its range (scale the column up).")),
    # amounts of cents near 1e8 and ratios of ten decimals near 1: float32 merges them
    *[(f"learn-numbers-float32-merges-{case}", lambda synth, df, values=values:
       synth.learn(df.assign(x=values), num_iterations=1),
       (ValueError, f"Column 'x' holds {distinct} distinct numbers in {cells} of its 60 cells, "
                    f"which float32, in which the model computes, holds as {held}; expected "
                    "numbers that it tells apart (subtract a number close to them from the "
                    "column)."))
      for case, values, distinct, cells, held in [
          ("into-one", 1e8 + np.arange(60) / 100, 60, 60, "the one number 1e+08"),
          ("into-one-beside-missing", np.where(np.arange(60) % 3 == 0, np.nan,
                                               1 + np.arange(60) * 1e-10), 40, 40,
           "the one number 1"),
          ("into-two", np.where(np.arange(60) % 2 == 0, 0.0, 1e8 + np.arange(60) / 100), 31, 60,
           "the two numbers 0 and 1e+08")]],
    ("synthesize-before-learn", lambda synth, df: untrained(df).synthesize(5),
     (ModelNotFittedError,
      "The synthesizer has not learnt a table yet: call learn before synthesize.")),
    ("impute-without-a-column",
     lambda synth, df: DataImputer(synth).impute_nans(df.drop(columns="c")),
     (ValueError, LACKS.format("['c']", "['x', 'n', 'id']"))),
    ("impute-before-learn", lambda synth, df: DataImputer(untrained(df)).impute_nans(df),
     (ModelNotFittedError,
      "The synthesizer has not learnt a table yet: call learn before reconstructing rows.")),
]


@pytest.mark.parametrize(("case", "call", "expected"), CARELESS_CALLS,
                         ids=[c[0] for c in CARELESS_CALLS])
def test_careless_calls_are_refused_in_words(trained, case, call, expected):
    synth, df, _ = trained
    weights = [w.copy() for w in synth._engine.get_weights()]
    with pytest.raises(expected[0], match=f"^{re.escape(expected[1])}$"):
        call(synth, df)
    # Refused before anything ran: the trained synthesizer is as it was.
    for before, after in zip(weights, synth._engine.get_weights()):
        np.testing.assert_array_equal(before, after)


def test_numbers_below_float32_beside_others_are_learnt_with_their_share_named():
    df = table()
    df["x"] = df["x"].where(df.index % 6 != 1, df["x"] * 1e-50)
    msg = ("Column 'x' holds 8 of its 51 numbers other than 0 (15.7%) below float32's smallest "
           "of 1.4e-45, which the model computes in and holds them as 0.")
    synth = untrained(df)
    with pytest.warns(UserWarning, match=re.escape(msg)):
        synth.learn(df, num_iterations=1, verbose=0)
    assert synth.synthesize(20)["x"].notna().any()


MERGES = ("Column 'x' holds {} distinct numbers, which float32, in which the model computes, "
          "holds as {}; subtract a number close to them from the column to keep them apart.")


@pytest.mark.parametrize(("values", "merges"), [
    (1e8 + np.round(np.arange(60) * 0.85, 2), MERGES.format(60, 7)),
    (np.where(np.arange(60) % 4 == 0, np.nan, 1e7 + np.round(np.arange(60) * 0.34, 2)),
     MERGES.format(45, 21)),
    # epoch seconds are whole numbers to the meta, and float32 holds them on steps of 128 s
    (1_600_000_000 + np.arange(60) * 60, MERGES.format(60, 29)),
    # doubles that float32 rounds but keeps apart, and merges that leave most of them apart
    (table()["x"] / 3, None),
    (1e8 + np.r_[np.arange(50) * 8, np.arange(10) * 8 + 1], None),
    # those it holds as 0 are warned of as such
    (np.where(np.arange(60) % 2 == 0, 1e-50 * np.arange(60), np.arange(60) / 7), None),
], ids=["cents-near-1e8", "cents-near-1e7-beside-missing", "epoch-seconds-a-minute-apart",
        "doubles-it-rounds", "a-sixth-merged", "beside-numbers-it-holds-as-0"])
def test_numbers_float32_merges_are_learnt_with_how_many_it_keeps(values, merges):
    df = table().assign(x=values)
    synth = untrained(df)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        synth.learn(df, num_iterations=1, verbose=0)
    said = [str(w.message) for w in seen if "float32, in which" in str(w.message)]
    assert said == ([] if merges is None else [merges])
    assert synth.synthesize(20)["x"].notna().any()


@pytest.mark.parametrize("values", [1e8 + np.arange(60) * 0.27, 10**8 + np.arange(60) * 8],
                         ids=["three-in-float32", "whole-numbers-it-holds"])
def test_numbers_float32_tells_apart_are_learnt_however_close(values):
    df = table().assign(x=values)
    synth = untrained(df)
    synth.learn(df, num_iterations=1, verbose=0)
    assert synth.synthesize(20)["x"].between(1e8, 1e8 + 480).all()


def test_p_values_below_the_floor_come_back_as_0_not_as_the_smallest_real_one():
    """Values the quantile map's floor takes come back as 0, in the share its warning names:
    none of them is pinned onto the column's real minimum."""
    tf.random.set_seed(2)
    np.random.seed(2)
    rng = np.random.default_rng(5)
    df = pd.DataFrame({"p": 10.0 ** -rng.uniform(0, 60, 300), "x": rng.normal(size=300)})
    synth = untrained(df)
    with pytest.warns(UserWarning) as record:
        synth.learn(df, num_iterations=100, verbose=0)
    told = [re.search(r"^Column 'p' holds \d+ of its 300 values \((.*)%\) other than 0 below "
                      r"(\S+), the smallest magnitude .* they come back as 0\.$", str(w.message))
            for w in record]
    share, floor = next((float(m[1]) / 100, float(m[2].rstrip(","))) for m in told if m)
    drawn = synth.synthesize(1000)["p"]
    assert not drawn.isin(df["p"][df["p"] < floor]).any()
    assert not ((drawn > 0) & (drawn < floor)).any()
    assert (drawn == 0).mean() == pytest.approx(share, abs=0.1)


def gappy_table(n=160, seed=8):
    """Categories missing in 40 % of rows (two of them tied by a rule), integers with missing
    values, numbers of one and two decimals with many ties, and whole days."""
    rng = np.random.default_rng(seed)
    k = rng.choice(["u", "v", "w"], n).astype(object)
    k[rng.random(n) < 0.4] = None
    m = rng.choice(["s", "t"], n).astype(object)
    m[rng.random(n) < 0.4] = None
    i = rng.integers(100, 400, n).astype(float)
    i[::5] = np.nan
    return pd.DataFrame({
        "k": k,
        "q": pd.Series(k).map({"u": "x", "v": "x", "w": "y"}).astype(object),
        "m": m,
        "i": i,
        "f": np.round(rng.normal(5.0, 2.0, n), 1),
        "g": np.round(rng.gamma(2.0, 3.0, n), 2),
        "day": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 400, n), "D"),
    })


@pytest.fixture(scope="module")
def gappy():
    tf.random.set_seed(3)
    np.random.seed(3)
    df = gappy_table()
    meta = MetaExtractor.extract(df, associations=[Association(associations=["k", "q"])])
    synth = PlexarSynthesizer(meta, config=small_config())
    synth.learn(df, num_iterations=100, verbose=0)
    return synth, df


def decimals(values):
    return max(len(repr(float(v)).split(".")[1].rstrip("0")) for v in values.dropna())


def stray_table(n=2000, seed=4):
    """Numbers of five decimals, one of them in a tenth of the rows and one row holding a float
    artefact of sixteen; and logarithms written with ten decimals, a few of them in many rows."""
    rng = np.random.default_rng(seed)
    values = np.round(rng.normal(0.0, 1.0, 300), 5)
    values[0] = -1.29617
    share = np.r_[30.0, np.ones(299)]
    five = rng.choice(values, n, p=share / share.sum())
    five[7] = -0.0454699999999999
    whole = rng.choice(np.r_[[5] * 100, np.arange(2, 400)], n)
    return pd.DataFrame({"five": five, "ten": np.round(np.log(whole), 10)})


def float_neighbours(generated, real):
    """The generated values within a millionth of a real value (8 float32 steps) but not it."""
    real = np.unique(np.r_[real, np.inf])
    at = np.clip(np.searchsorted(real, generated), 1, len(real) - 1)
    nearest = np.where(np.abs(generated - real[at - 1]) < np.abs(generated - real[at]),
                       real[at - 1], real[at])
    off = np.abs(generated - nearest)
    return generated[(off > 0) & (off <= 1e-6 * np.abs(nearest))]


class TestSynthesize:
    def test_numbers_carry_the_decimals_of_all_but_strays_and_no_float_noise(self):
        tf.random.set_seed(4)
        np.random.seed(4)
        df = stray_table()
        synth = PlexarSynthesizer(MetaExtractor.extract(df), config=small_config())
        synth.learn(df, num_iterations=40, verbose=0)
        out = synth.synthesize(2000)
        places = out["five"].map(lambda v: len(np.format_float_positional(v).split(".")[1]))
        assert (places <= 5).mean() >= 0.99
        assert float_neighbours(out["five"].to_numpy(), df["five"].to_numpy()).size == 0
        # ten decimals are finer than float32: the common value comes back as itself alone (a
        # new value of this dense column may fall near another real one by chance)
        assert float_neighbours(out["ten"].to_numpy(), [1.6094379124]).size == 0
        assert (out["five"] == -1.29617).sum() > 20 and (out["ten"] == 1.6094379124).sum() > 20

    @pytest.mark.parametrize("scale", [1e-3, 1e-7, 1e-9, 1e-12, 1e-15, "p-values"])
    def test_small_numbers_keep_their_values(self, scale):
        tf.random.set_seed(5)
        np.random.seed(5)
        rng = np.random.default_rng(5)
        values = (10.0 ** rng.uniform(-14, 0, 200) if scale == "p-values"
                  else rng.uniform(1, 9, 200) * scale)
        df = pd.DataFrame({"v": values, "label": rng.choice(["a", "b"], 200).astype(object)})
        synth = PlexarSynthesizer(MetaExtractor.extract(df), config=small_config())
        synth.learn(df, num_iterations=20, verbose=0)
        out = synth.synthesize(1000)["v"]
        assert out.notna().all() and (out > 0).all()
        if scale == "p-values":
            assert 0.67 <= (out < 1e-6).mean() / (df["v"] < 1e-6).mean() <= 1.5
        else:
            assert 0.5 <= out.median() / df["v"].median() <= 2

    def test_numbers_as_they_came_in(self, gappy):
        synth, df = gappy
        out = synth.synthesize(300)
        assert (decimals(out["f"]), decimals(out["g"]), decimals(out["i"])) == (1, 2, 0)
        assert out["i"].isna().any() and out["i"].dtype == df["i"].dtype == "float64"
        assert out["day"].dtype == df["day"].dtype
        assert out["day"].equals(out["day"].dt.normalize())

    def test_refused_missing_values_are_never_drawn(self, gappy):
        synth, df = gappy
        with_nans = synth.synthesize(400)
        assert with_nans["m"].isna().mean() > 0.1
        out = synth.synthesize(400, produce_nans=False)
        assert out.notna().all().all()
        # The draw is renormalised over the seen categories, the rule's pairs kept.
        assert set(out["m"]) == {"s", "t"} and set(zip(out["k"], out["q"])) <= {
            ("u", "x"), ("v", "x"), ("w", "y")}

    @pytest.mark.parametrize(
        ("size", "error", "msg"),
        [
            (0, ValueError, "Given 'synthesis_batch_size' must be greater than zero, given '0'."),
            (-3, ValueError, "Given 'synthesis_batch_size' must be greater than zero, given '-3'."),
            (-(2**70), ValueError, "must be greater than zero, given '-1180591620717411303424'."),
            (2.0, TypeError,
             "Argument 'synthesis_batch_size' has incorrect type (expected int, got float)"),
            (True, TypeError,
             "Argument 'synthesis_batch_size' has incorrect type (expected int, got bool)"),
        ],
    )
    def test_batch_size_is_checked_at_each_generation(self, trained, size, error, msg):
        synth = trained[0]
        kept = synth.config.synthesis_batch_size
        synth.config.synthesis_batch_size = size
        try:
            with pytest.raises(error, match=re.escape(msg)):
                synth.synthesize(10)
        finally:
            synth.config.synthesis_batch_size = kept
        synth.config.synthesis_batch_size = 2**70
        try:
            assert len(synth.synthesize(10)) == 10
        finally:
            synth.config.synthesis_batch_size = kept

    def test_rows_in_meta_order(self, trained):
        synth, df, _ = trained
        out = synth.synthesize(25)
        assert list(out.columns) == list(df.columns) and len(out) == 25
        assert set(out["c"].dropna()) <= set(df["c"]) and out["x"].isna().any()
        assert not synth.synthesize(25, produce_nans=False)["x"].isna().any()

    @pytest.mark.parametrize(
        ("size", "rows", "calls"),
        [(None, 1000, [0, 98, 100]), (4, 10, [0, 49, 98, 100]), (4, 16, [0, 24, 49, 74, 98, 100]),
         (10, 10, [0, 98, 100]), (5000, 10, [0, 98, 100])],
    )
    def test_batches_and_progress(self, trained, size, rows, calls):
        synth = trained[0]
        seen, sizes = [], []
        engine_synthesize = synth._engine.synthesize

        def spy(n, association_rules):
            sizes.append(int(n))
            return engine_synthesize(n, association_rules=association_rules)

        kept = synth.config.synthesis_batch_size
        synth.config.synthesis_batch_size = size
        try:
            with mock.patch.object(synth._engine, "synthesize", spy):
                out = synth.synthesize(rows, progress_callback=seen.append)
        finally:
            synth.config.synthesis_batch_size = kept
        assert seen == calls and len(out) == rows and sum(sizes) == rows
        if size == 4:
            assert sizes[0] == rows % 4 or rows % 4 == 0

    def test_engine_keys_are_the_transformer_columns(self):
        rng = np.random.default_rng(5)
        df = pd.DataFrame({
            "d": (pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 300, 40), "D"))
            .strftime("%Y-%m-%d").astype(object),
            "c": rng.choice(["u", "v"], 40).astype(object),
        })
        synth = PlexarSynthesizer(MetaExtractor.extract(df), small_config())
        synth.learn(df, num_iterations=1, verbose=0)
        result = synth._engine.synthesize(tf.constant(6, tf.int64), association_rules=[])
        assert list(result) == list(synth._df_transformer.out_columns)
        assert {tuple(t.shape) for t in result.values()} == {(6,)}
        out = synth.synthesize(6)
        assert pd.to_datetime(out["d"]).notna().all() and set(out["c"]) <= {"u", "v"}

    @pytest.mark.parametrize("rows", [0, -5])
    def test_rows_must_be_positive(self, trained, rows):
        seen = []
        msg = f"Given 'num_rows' must be greater than zero, given '{rows}'."
        with pytest.raises(ValueError, match=re.escape(msg)):
            trained[0].synthesize(rows, progress_callback=seen.append)
        assert seen == [0]

    @pytest.mark.parametrize(("rows", "got"), [(True, "bool"), (10.0, "float"), (np.int64(3), "numpy.int64")])
    def test_rows_must_be_an_int(self, trained, incorrect_type, rows, got):
        seen = []
        with pytest.raises(TypeError, match=incorrect_type("num_rows", "int", got)):
            trained[0].synthesize(rows, progress_callback=seen.append)
        assert seen == []

    def test_rules(self):
        rng = np.random.default_rng(4)
        p = rng.choice(["a", "b", "c"], 80).astype(object)
        df = pd.DataFrame({"p": p, "q": np.where(p == "b", "y", "x").astype(object),
                           "x": rng.normal(size=80), "id": [f"r{i}" for i in range(80)]})
        both = Association(associations=["p", "q"])
        mixed = Association(associations=["p", "id"])
        meta = MetaExtractor.extract(df, associations=[both])
        synth = PlexarSynthesizer(meta, small_config())
        engine_rules, others = synth._split_engine_non_engine_associations([both, mixed, Association()])
        assert engine_rules[0] is both and len(engine_rules) == 2 and others == [mixed]
        synth.learn(df, num_iterations=1, verbose=0)
        out = synth.synthesize(200)
        assert set(zip(out["p"], out["q"])) <= set(zip(df["p"], df["q"]))

        meta = MetaExtractor.extract(df, associations=[Association(associations=["p", "x"])])
        msg = ("' contains a column 'x' that is modeled as a continuous column. If you want to use "
               "this column in an association rule, please override the model type to be a "
               "DiscreteModel, such as Histogram.\n\n>>> PlexarSynthesizer(\n...     df_meta=df_meta,"
               "\n...     type_overrides=[Histogram(df_meta['x'])]\n... )")
        with pytest.raises(ValueError, match=re.escape(msg)):
            PlexarSynthesizer(meta, small_config()).synthesize(3)


def digit_texts(n=100, seed=6):
    """Numbers written as text, each modelled beside the engine: evenly stepped identifiers,
    labels and codes of more levels than the square root of the rows, a column of them in the
    string dtype with missing cells, and one whose default model the engine would learn."""
    rng = np.random.default_rng(seed)
    label = rng.choice([str(i) for i in range(1, 16)], n).astype(object)
    held = pd.Series(rng.choice([str(i) for i in range(20, 35)], n), dtype="string")
    held[::9] = pd.NA
    return pd.DataFrame({
        "id": [str(i) for i in range(1, n + 1)],
        "label": label,
        "zip": rng.choice([f"{i:05d}" for i in range(100, 1600, 100)], n).astype(object),
        "held": held,
        "wide": [str(v) for v in rng.integers(0, 1000, n)],
        "x": rng.normal(size=n),
    })


@pytest.fixture(scope="module")
def digits():
    tf.random.set_seed(4)
    np.random.seed(4)
    df = digit_texts()
    # Codes with leading zeros are text unless the caller calls them numbers.
    meta = MetaExtractor.extract(df, type_overrides=[Integer("zip")])
    synth = PlexarSynthesizer(meta, config=small_config(),
                              type_overrides=[Histogram(meta["wide"])])
    synth.learn(df, num_iterations=3, verbose=0)
    return synth, df


class TestTextNumbers:
    @pytest.mark.parametrize(("column", "model"), [
        ("id", Enumeration),
        ("label", Histogram),
        ("zip", Histogram),
        ("held", Histogram),
        ("wide", Histogram),
    ], ids=["enumerated-ids", "histogram-labels", "leading-zero-codes", "string-dtype-missing",
            "histogram-override"])
    def test_independent_columns_come_back_as_their_texts(self, digits, column, model):
        synth, df = digits
        assert synth.df_meta[column].dtype == "int64"
        assert type(synth._df_model_shallow[column]) is model
        out = synth.synthesize(60)
        assert out[column].dtype == df[column].dtype
        drawn = out[column].dropna()
        assert all(type(v) is str for v in drawn) and set(drawn) <= set(df[column].dropna())
        if column == "id":
            assert drawn.tolist() == df["id"][:60].tolist()
        if column == "held":
            assert out[column].isna().any()

    def test_reconstruction_fills_missing_cells_with_texts(self, digits):
        synth, df = digits
        out = synth._encode_deterministic(df, produce_nans=False)
        assert out["held"].dtype == "string" and out["held"].notna().all()
        assert set(out["held"]) <= set(df["held"].dropna())

    def test_export_import_round_trip(self, digits):
        synth, df = digits
        buf = io.BytesIO()
        synth.export_model(buf)
        loaded = PlexarSynthesizer.import_model(io.BytesIO(buf.getvalue()))
        draws = []
        for s in (synth, loaded):
            np.random.seed(5)
            tf.random.set_seed(5)
            draws.append(s.synthesize(30))
        # The engine's draws depend on what the live synthesizer traced before; the
        # independent columns only on NumPy's seed.
        independent = list(synth._df_model_shallow)
        pd.testing.assert_frame_equal(draws[1][independent], draws[0][independent])
        assert draws[1]["zip"].str.len().eq(5).all()
        pd.testing.assert_frame_equal(loaded._encode_deterministic(df, produce_nans=True),
                                      synth._encode_deterministic(df, produce_nans=True))

    def test_a_file_stored_without_the_casts_reads_back_with_numbers(self, digits):
        synth, _ = digits
        v = synth._get_variables()
        del v["shallow_dtypes"]
        loaded = PlexarSynthesizer._from_dict(v)
        assert loaded.synthesize(5)["id"].tolist() == [1, 2, 3, 4, 5]


class TestEncode:
    def test_latent_frame(self, trained):
        synth, df, _ = trained
        part = interior(df).iloc[:3].copy()
        part.index = [10, 20, 30]
        before = part.copy()
        latent = synth._encode(part)
        assert list(latent.columns) == ["m_0", "m_1", "m_2", "m_3", "s_0", "s_1", "s_2", "s_3"]
        assert list(latent.index) == [0, 1, 2] and (latent.filter(like="s_") >= 0).all().all()
        pd.testing.assert_frame_equal(latent, synth._encode(part), rtol=1e-4)
        pd.testing.assert_frame_equal(part, before)

    def test_deterministic_reconstruction(self, trained):
        synth, df, _ = trained
        part = interior(df).iloc[:6][["id", "x", "c", "n"]].copy()
        part.index = list(range(60, 66))
        part.loc[61, "id"] = None
        first = synth._encode_deterministic(part)
        assert list(first.columns) == list(df.columns) and list(first.index) == list(part.index)
        again = synth._encode_deterministic(part)
        pd.testing.assert_frame_equal(first[["c", "x", "n"]], again[["c", "x", "n"]], rtol=1e-4)
        assert first.loc[61, "id"] is not None and first.loc[60, "id"] == part.loc[60, "id"]
        assert synth._encode_deterministic(part, produce_nans=True)["id"].isna().sum() == 1

    def test_encoding_repeats_itself_on_tied_values(self, gappy):
        synth, df = gappy
        pd.testing.assert_frame_equal(synth._encode(df), synth._encode(df), rtol=0, atol=0)
        first = synth._encode_deterministic(df)
        pd.testing.assert_frame_equal(first, synth._encode_deterministic(df), rtol=0, atol=0)
        assert first.notna().all().all()

    def test_diagnostics(self, trained):
        d = trained[0].diagnostics()
        assert list(d) == ["id", "c", "x", "n"]
        assert [d[k]["is_deep"] for k in d] == [False, True, True, True]


class TestExport:
    def test_round_trip(self, trained, tmp_path):
        synth, df, _ = trained
        path = tmp_path / "model.bin"
        with open(path, "wb") as f:
            synth.export_model(f)
        with open(path, "rb") as f:
            assert pickle.load(f)["meta_data"]["title"] == "PlexarSynthesizer"
        loaded = PlexarSynthesizer.import_model(str(path))
        assert isinstance(loaded, PlexarSynthesizer) and loaded.config == synth.config
        assert loaded.df_meta == synth.df_meta and loaded.df_meta is not synth.df_meta
        assert int(loaded._global_step.numpy()) == int(synth._global_step.numpy())
        for a, b in zip(loaded._engine.get_weights(), synth._engine.get_weights()):
            np.testing.assert_array_equal(a, b)
        # The same numbers, ties and extremes included: encoding draws no jitter.
        pd.testing.assert_frame_equal(loaded._encode(df), synth._encode(df), rtol=0, atol=0)
        cols = ["c", "x", "n"]
        pd.testing.assert_frame_equal(loaded._encode_deterministic(df)[cols],
                                      synth._encode_deterministic(df)[cols], rtol=0, atol=0)
        assert loaded.n_training_epochs is None and loaded.optimizer is not synth.optimizer
        assert list(loaded.synthesize(10).columns) == list(df.columns)
        steps = int(loaded._global_step.numpy())
        loaded.learn(df, num_iterations=1, verbose=0)
        assert int(loaded._global_step.numpy()) == steps + 50 and loaded.n_training_epochs == 1

    def test_variables_and_defaults(self, trained):
        synth, df, _ = trained
        v = synth._get_variables()
        assert list(v) == ["name", "global_step", "config", "type_overrides", "differential_privacy",
                           "privacy_config", "epsilon", "df_meta", "df_model", "df_model_shallow",
                           "df_model_deep", "df_transformer", "engine"]
        for key in ["config", "type_overrides", "differential_privacy", "privacy_config", "epsilon"]:
            del v[key]
        loaded = PlexarSynthesizer._from_dict(v)
        assert loaded.config == PlexarConfig() and loaded.type_overrides is None
        assert loaded._differential_privacy is False and loaded.epsilon is None

    def test_type_overrides_travel_and_subclasses(self, tmp_path):
        df = table(30)
        meta = MetaExtractor.extract(df)

        class Mine(PlexarSynthesizer):
            pass

        synth = Mine.from_df(df, config=small_config(), model_overrides=[Histogram(meta["n"])])
        assert type(synth) is Mine and isinstance(synth.type_overrides[0], Histogram)
        buf = io.BytesIO()
        synth.export_model(buf, "T", description="d")
        loaded = Mine.import_model(io.BytesIO(buf.getvalue()))
        assert type(loaded) is PlexarSynthesizer
        assert isinstance(loaded.type_overrides[0], Histogram) and loaded.type_overrides[0].name == "n"

    @pytest.mark.parametrize(("version", "ok"), [("2.8", True), ("2.31", True), ("2.10", True),
                                                 ("2.7.9", False), (None, False)])
    def test_version(self, version, ok):
        d = {} if version is None else {"version": version}
        if ok:
            assert PlexarSynthesizer.check_model_dict_compatibility(d) is None
        else:
            msg = f"Attemped to load model with version: {version}. Required: >= 2.8"
            with pytest.raises(IncompatibleSynthesizerVersion, match=re.escape(msg)):
                PlexarSynthesizer.check_model_dict_compatibility(d)
        assert issubclass(IncompatibleSynthesizerVersion, ValueError)

    def test_old_file_is_refused(self, trained):
        v = trained[0]._get_variables()
        v["version"] = "2.7"
        buf = io.BytesIO()
        ModelBinary.from_model_dict(v).serialize(buf)
        with pytest.raises(IncompatibleSynthesizerVersion, match=re.escape("version: 2.7. Required")):
            PlexarSynthesizer.import_model(io.BytesIO(buf.getvalue()))

    @pytest.mark.parametrize("where", ["container", "body"])
    def test_crafted_file_runs_nothing(self, trained, tmp_path, where):
        marker = tmp_path / "ran"

        class Payload:
            def __reduce__(self):
                return os.system, (f"touch {marker}",)

        v = trained[0]._get_variables()
        v["version"] = quillane.__version__
        v["type_overrides"] = [Payload()]
        body = pickle.dumps(v, protocol=4)
        container = {"meta_data": {"title": "t"}, "body_type": Payload() if where == "container"
                     else ModelBinary.binary_type, "body_compression": CompressionType.NONE,
                     "body": body}
        data = pickle.dumps(container, protocol=4)
        with pytest.raises(Exception, match="os.system|posix.system"):
            PlexarSynthesizer.import_model(io.BytesIO(data))
        assert not marker.exists()


def nearer_train_share(train, holdout, synthetic, columns):
    """Share of synthetic rows nearer a train row than any holdout row (0.5 for fresh rows)."""
    from sklearn.neighbors import NearestNeighbors

    mean, std = train[columns].mean(), train[columns].std()
    t, h, s = ((d[columns] - mean) / std for d in (train, holdout, synthetic))
    to_train = NearestNeighbors(n_neighbors=1).fit(t).kneighbors(s)[0][:, 0]
    to_holdout = NearestNeighbors(n_neighbors=1).fit(h).kneighbors(s)[0][:, 0]
    return float(np.mean(to_train < to_holdout))


def test_a_missing_value_association_on_a_column_of_categories_is_refused():
    rng = np.random.default_rng(4)
    trt = rng.choice([1.0, 2.0], 60)
    trt[::6] = np.nan  # few levels: modelled by its categories, without a missing indicator
    x = rng.normal(size=60)
    x[::5] = np.nan
    df = pd.DataFrame({"trt": trt, "x": x, "k": rng.choice(["a", "b"], 60).astype(object)})
    rule = Association(associations=["k"], nan_associations=["x", "trt"])
    meta = MetaExtractor.extract(df, associations=[rule])
    msg = "The association names 'trt' among its nan_associations, but the column is modelled"
    with pytest.raises(ValueError, match=re.escape(msg)):
        PlexarSynthesizer(meta, config=small_config())


def test_a_missing_value_association_whose_indicator_name_a_column_has_is_refused():
    rng = np.random.default_rng(4)
    x = rng.normal(size=60)
    x[::5] = np.nan
    df = pd.DataFrame({"x": x, "x_nan": rng.choice(["p", "q"], 60).astype(object),
                       "k": rng.choice(["a", "b"], 60).astype(object)})
    rule = Association(associations=["k"], nan_associations=["x"])
    meta = MetaExtractor.extract(df, associations=[rule])
    msg = ("The association names 'x' among its nan_associations, but the table's column 'x_nan' "
           "has the name of its missing-value indicator; rename that column to associate the "
           "missing values.")
    with pytest.raises(ValueError, match=re.escape(msg)):
        PlexarSynthesizer(meta, config=small_config())


class TestGeneralisation:
    """The default model on tables it could learn by heart: fresh rows, no piled-up extremes."""

    @staticmethod
    def rows(n, seed):
        rng = np.random.default_rng(seed)
        base = rng.normal(size=(n, 2))
        return pd.DataFrame({
            "a": base[:, 0] * 3 + 10,
            "b": base @ [1.0, 0.5] + rng.normal(scale=0.3, size=n),
            "c": np.exp(base[:, 1] / 2),
            "d": rng.normal(size=n),
            "k": np.where(base[:, 0] > 0, "hi", "lo").astype(object),
        })

    def test_default_learn_stops_on_held_out_rows_and_makes_fresh_rows(self):
        np.random.seed(2)
        tf.random.set_seed(2)
        df = self.rows(300, seed=5)
        train, holdout = df.iloc[:150].reset_index(drop=True), df.iloc[150:].reset_index(drop=True)
        synth = PlexarSynthesizer(MetaExtractor.extract(train))
        seen = []
        record = tf_keras.callbacks.LambdaCallback(on_epoch_end=lambda e, logs: seen.append(logs))
        synth.learn(train, verbose=0, callbacks=[record])
        assert "val_total_loss" in seen[-1]
        out = synth.synthesize(len(train))
        columns = ["a", "b", "c", "d"]
        # The defaults before learnt these rows by heart: 0.9 of their rows lay nearer a train row.
        assert nearer_train_share(train, holdout, out, columns) <= 0.7
        spreads = out[columns].std() / train[columns].std()
        assert spreads.between(0.75, 1.3).all(), spreads.to_dict()
        # The correlation of 0.85 is kept: on 150 rows the model misses it by 0.04 to 0.22 from
        # seed to seed, at every latent size from 3 to 8; independent columns would miss it all.
        assert abs(out[["a", "b"]].corr().iloc[0, 1] - train[["a", "b"]].corr().iloc[0, 1]) < 0.3

    def test_a_single_extreme_does_not_pile_up(self):
        np.random.seed(3)
        tf.random.set_seed(3)
        rng = np.random.default_rng(3)
        df = pd.DataFrame({"x": rng.normal(size=400).round(3), "y": rng.normal(size=400).round(3)})
        df.loc[7, "x"], df.loc[9, "x"] = 40.0, -25.0  # one row each, far from the rest
        synth = PlexarSynthesizer(MetaExtractor.extract(df), config=small_config())
        synth.learn(df, num_iterations=300, verbose=0)
        out = synth.synthesize(400)
        assert (out["x"] == 40.0).sum() <= 3 and (out["x"] == -25.0).sum() <= 3
        assert out["x"].between(-25.0, 40.0).all()

    # The calibration moves a share by a factor of twenty at most, which a briefly trained
    # engine's share of one row in 1,500 needs.
    @pytest.mark.parametrize(("n", "rare", "most"), [(600, 4, 5), (1500, 1, 20)])
    def test_a_rare_category_is_drawn(self, n, rare, most):
        np.random.seed(6)
        tf.random.set_seed(6)
        rng = np.random.default_rng(6)
        base = rng.normal(size=n)
        kind = np.where(base > 0, "up", "down").astype(object)
        kind[:rare] = "rare"
        df = pd.DataFrame({"kind": kind, "x": base + rng.normal(scale=0.3, size=n)})
        synth = PlexarSynthesizer(MetaExtractor.extract(df), config=small_config())
        synth.learn(df, num_iterations=100, verbose=0)
        draws = 20000
        counts = synth.synthesize(draws)["kind"].value_counts()
        # Before the shares were calibrated, the briefly trained engine drew four rows in six
        # hundred 75 times in 600; one row in 1,500 was never drawn once the other shares fitted.
        expected = draws * rare / n
        assert expected / 3 <= counts.get("rare", 0) <= expected * most, counts.to_dict()
        assert abs(counts.get("up", 0) / draws - (kind == "up").mean()) < 0.05

    def test_category_shares_follow_the_learnt_ones(self):
        np.random.seed(1)
        tf.random.set_seed(1)
        rng = np.random.default_rng(1)
        n = 600
        x = rng.normal(size=n)
        df = pd.DataFrame({
            "x": x + rng.normal(scale=0.1, size=n),
            "level": np.select([x < -0.3, x < 1.2], ["a", "b"], "c").astype(object),
            "k": rng.choice(["u", "v"], n, p=[0.8, 0.2]).astype(object),
        })
        synth = PlexarSynthesizer(MetaExtractor.extract(df), config=small_config())
        synth.learn(df, num_iterations=300, verbose=0)
        out = synth.synthesize(50000)
        for column in ("level", "k"):
            real = df[column].value_counts(normalize=True)
            drawn = out[column].value_counts(normalize=True).reindex(real.index, fill_value=0)
            # One shift of the logits left this decoder's shares two to three hundredths off.
            assert (real - drawn).abs().max() < 0.015, (column, real.to_dict(), drawn.to_dict())

    @staticmethod
    def sparse(n, share, seed, two_sided=False):
        """A column that is 0 but in `share` of the rows, where it is log-normal (of either sign
        with `two_sided`), beside a number."""
        rng = np.random.default_rng(seed)
        base = rng.normal(size=n)
        amount = np.zeros(n)
        hit = rng.random(n) < share
        amount[hit] = np.exp(5.0 + 0.8 * rng.normal(size=hit.sum())).round()
        if two_sided:
            amount[hit] *= rng.choice([-1, 1], hit.sum())
        return pd.DataFrame({"amount": amount, "x": base + hit * 2.0})

    # Before, the drawn amounts spilled past the block of zeros: four to eight times the share
    # of other values, shrunk towards 0, and values of one or two rows came back dozens of times.
    @pytest.mark.parametrize(("n", "share", "two_sided"),
                             [(1000, 0.03, False), (3000, 0.01, False), (2000, 0.04, True)],
                             ids=["3%", "1%", "two-sided"])
    def test_a_sparse_column_keeps_its_share_and_spread(self, n, share, two_sided):
        np.random.seed(4)
        tf.random.set_seed(4)
        df = self.sparse(n, share, seed=4, two_sided=two_sided)
        synth = PlexarSynthesizer(MetaExtractor.extract(df), config=small_config())
        synth.learn(df, num_iterations=300, verbose=0)
        # Twenty times the rows, so that the drawn side of the share and the median is no
        # sample of some thirty values; repeats are counted in as many rows as were learnt.
        out = synth.synthesize(20 * n)
        real, drawn = df["amount"][df["amount"] != 0], out["amount"][out["amount"] != 0]
        assert 0.67 <= len(drawn) / (20 * len(real)) <= 1.5, (len(real), len(drawn) / 20)
        assert 0.75 <= drawn.abs().median() / real.abs().median() <= 1.33
        counts = df["amount"].value_counts()
        first = out["amount"].iloc[:n]
        rare = first[first.isin(counts[counts <= 2].index)]
        assert rare.value_counts().max() <= 8, rare.value_counts().head().to_dict()

    def test_a_sparse_column_map_is_stored(self, tmp_path):
        np.random.seed(5)
        tf.random.set_seed(5)
        df = self.sparse(600, 0.05, seed=5)
        synth = PlexarSynthesizer(MetaExtractor.extract(df), config=small_config())
        synth.learn(df, num_iterations=50, verbose=0)
        value = synth._engine.df_value["amount"]
        assert value.output_map is not None
        assert (value.output_scale, value.output_shift) == (1.0, 0.0)
        assert type(value).from_config(value.get_config()).output_map == value.output_map
        path = tmp_path / "model.bin"
        with open(path, "wb") as f:
            synth.export_model(f)
        restored = PlexarSynthesizer.import_model(str(path))
        assert restored._engine.df_value["amount"].output_map == value.output_map
        np.random.seed(5)
        tf.random.set_seed(5)
        share = (restored.synthesize(3000)["amount"] != 0).mean()
        assert 0.03 <= share <= 0.08

    @staticmethod
    def wide(n, seed, extra):
        """rows() with `extra` more number columns."""
        df = TestGeneralisation.rows(n, seed)
        noise = np.random.default_rng(seed + 100).normal(size=(n, extra))
        return df.assign(**{f"e{i}": noise[:, i] for i in range(extra)})

    # 21 columns weigh the divergence 3, 10 columns 10/7; under 500 rows it stays 1.
    @pytest.mark.parametrize(("n", "extra", "beta"),
                             [(400, 16, 1.0), (600, 16, 3.0), (600, 5, 10 / 7)])
    def test_divergence_weight_follows_the_first_learn(self, n, extra, beta):
        df = self.wide(n, 1, extra)
        synth = PlexarSynthesizer(MetaExtractor.extract(df), config=small_config())
        synth.learn(df, num_iterations=20, verbose=0)
        assert synth._engine.encoding.beta == pytest.approx(beta)
        synth.learn(self.wide(1000 - n, 2, extra), num_iterations=20, verbose=0)
        # Learnt again: the weight it trained with.
        assert synth._engine.encoding.beta == pytest.approx(beta)
        buffer = io.BytesIO()
        synth.export_model(buffer)
        buffer.seek(0)
        assert PlexarSynthesizer.import_model(buffer)._engine.encoding.beta == pytest.approx(beta)

    # Half the engine's columns, from 3 to 8; a size given is kept.
    @pytest.mark.parametrize(("extra", "given", "latent"),
                             [(0, None, 3), (5, None, 5), (16, None, 8), (0, 6, 6)])
    def test_latent_size_follows_the_columns(self, extra, given, latent):
        df = self.wide(100, 1, extra)
        synth = PlexarSynthesizer(MetaExtractor.extract(df), PlexarConfig(latent_size=given))
        assert synth._engine.latent_size == latent
        assert synth._engine.encoding.encoding_size == latent
        buffer = io.BytesIO()
        synth.export_model(buffer)
        buffer.seek(0)
        assert PlexarSynthesizer.import_model(buffer)._engine.latent_size == latent

    def test_decoder_noise_and_calibration_are_stored(self, trained):
        synth = trained[0]
        value = synth._engine.df_value["x"]
        assert value.output_min < value.output_max
        restored = type(value).from_config(value.get_config())
        assert (restored.output_scale, restored.output_shift, restored.output_min) == (
            value.output_scale, value.output_shift, value.output_min)
        d = synth._engine.to_dict()
        width = synth._engine.df_value.learned_output_size()
        assert d["noise_map"].shape == (2, width) and d["output_bias"].shape == (width,)  # x, n
        # Reconstructions stay deterministic: only drawn rows get the noise.
        feed = synth._get_data_feed_dict(synth._fit_transform_df(trained[1]))
        first = synth._engine(feed, deterministic=True)["x"].numpy()
        np.testing.assert_array_equal(first, synth._engine(feed, deterministic=True)["x"].numpy())

    @pytest.mark.parametrize(("kwargs", "name"), [
        ({"output_scale": -1.0}, "output_scale"), ({"output_shift": float("nan")}, "output_shift"),
        ({"output_min": float("inf")}, "output_min"), ({"output_scale": 0.0}, "output_scale"),
        ({"output_scale": 3.4e38}, "output_scale"), ({"output_shift": 3e38}, "output_shift"),
        ({"output_scale": 2.0, "output_shift": 3.2e6}, "output_shift"),
        ({"output_min": -1.7e38}, "output_min"), ({"output_max": 1.7e38}, "output_max"),
    ])
    def test_calibration_values_are_checked(self, kwargs, name):
        from quillane.common.values import ContinuousValue

        with pytest.raises(ValueError, match=re.escape(f"The '{name}' parameter of ContinuousValue")):
            ContinuousValue("x", **kwargs)

    @pytest.mark.parametrize("output_map", [
        ([0.0, 1.0], [0.0]), ([0.0], [0.0]), ([1.0, 0.0], [0.0, 1.0]), ([0.0, 1.0], [1.0, 0.0]),
        ([0.0, float("nan")], [0.0, 1.0]), ([0.0, 1.0],), "ab", 3, ([0.0, "a"], [0.0, 1.0]),
    ], ids=["lengths", "one-knot", "from-falls", "to-falls", "nan", "one-part", "text", "int",
            "text-knot"])
    def test_output_map_is_checked(self, output_map):
        from quillane.common.values import ContinuousValue

        msg = "The 'output_map' parameter of ContinuousValue must be two sequences"
        with pytest.raises(ValueError, match=re.escape(msg)):
            ContinuousValue("x", output_map=output_map)

    def test_output_map_maps_drawn_numbers_only(self):
        from quillane.common.values import ContinuousValue

        value = ContinuousValue("x", output_map=([0.0, 1.0, 2.0], [0.0, 0.0, 10.0]))
        y = tf.constant([[[-1.0], [0.5], [1.5], [3.0]]])
        np.testing.assert_allclose(value.output_tensors(y, sample=True)[0].numpy(),
                                   [[0.0, 0.0, 5.0, 20.0]])
        np.testing.assert_allclose(value.output_tensors(y)[0].numpy(), [[-1.0, 0.5, 1.5, 3.0]])
        # Knots apart in float64 that meet in float32 give no NaN.
        close = ContinuousValue("x", output_map=([0.0, 1.0, 1.0 + 1e-12, 2.0], [0.0, 1.0, 2.0, 3.0]))
        assert np.isfinite(close.output_tensors(y, sample=True)[0].numpy()).all()


@pytest.mark.slow
def test_quality_on_the_example_data():
    from scipy.stats import ks_2samp

    from quillane.util.nuvessa import get_nuvessa

    np.random.seed(0)
    tf.random.set_seed(0)
    df = get_nuvessa()
    synth = PlexarSynthesizer(df_meta=MetaExtractor.extract(df))
    synth.learn(df, num_iterations=1000, verbose=0)
    out = synth.synthesize(1000)
    assert list(out.columns) == list(df.columns) and len(out) == 1000
    scores = []
    for col in df.columns:
        real, fake = df[col].dropna(), out[col].dropna()
        if real.nunique() > 10:
            scores.append(1 - ks_2samp(real, fake).statistic)
        else:
            p, q = real.value_counts(normalize=True), fake.value_counts(normalize=True)
            idx = p.index.union(q.index)
            scores.append(1 - 0.5 * (p.reindex(idx, fill_value=0) - q.reindex(idx, fill_value=0)).abs().sum())
    assert np.mean(scores) >= 0.8, dict(zip(df.columns, scores))


# ---- what every real value has, generated values have too


@pytest.fixture(scope="module")
def on_steps():
    """Decimal numbers written as text without trailing zeros, durations of whole days and
    times on quarter hours."""
    rng = np.random.default_rng(7)
    n = 200
    numbers = rng.integers(0, 5000, n) / rng.choice([1, 10, 100], n)
    df = pd.DataFrame({
        "dec": [("%.2f" % v).rstrip("0").rstrip(".") for v in numbers],
        "days": pd.to_timedelta(rng.integers(1, 3000, n), unit="D"),
        "at": pd.Timestamp("2020-01-01")
        + pd.to_timedelta(rng.integers(0, 4 * 24 * 365, n) * 15, unit="min"),
    })
    tf.random.set_seed(0)
    np.random.seed(0)
    meta = MetaExtractor.extract(df)
    synth = PlexarSynthesizer(meta, config=small_config())
    synth.learn(df, num_iterations=5, verbose=0)
    from quillane.model.factory import ModelFactory

    factory = ModelFactory()(meta).fit(df)
    return df, {"plexar": synth.synthesize(300), "factory": factory.sample(300)}


@pytest.mark.parametrize("source", ["plexar", "factory"])
def test_decimal_texts_come_back_in_the_input_form(on_steps, source):
    df, out = on_steps
    assert df["dec"].str.contains(r"\.\d$").any() and (~df["dec"].str.contains(".", regex=False)).any()
    drawn = out[source]["dec"].dropna()
    assert len(drawn) > 0 and all(type(v) is str for v in drawn)
    # at most two decimals, and no trailing zero the input never wrote
    assert drawn.str.fullmatch(r"-?\d+(\.\d?[1-9])?").all(), drawn[:10].tolist()


@pytest.mark.parametrize(("column", "step"), [("days", "D"), ("at", "15min")])
def test_generated_times_lie_on_the_step_every_real_one_lies_on(on_steps, column, step):
    _, out = on_steps
    drawn = out["plexar"][column].dropna()
    assert len(drawn) > 0 and (drawn.dt.floor(step) == drawn).all(), drawn[:5].tolist()

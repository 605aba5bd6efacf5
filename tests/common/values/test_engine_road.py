"""A frame through the value layers without the single-table engine: extractor, transformer, a
small variational model trained on the unified input, joint sampling and the inverse transform."""
import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
import tf_keras

from quillane.common.encodings import VariationalEncoding
from quillane.common.synthesizer import Synthesizer
from quillane.common.transformations.dense import DenseTransformation
from quillane.common.transformations.mlp import MlpTransformation
from quillane.common.values import CategoricalValue, DateValue, ValueExtractor
from quillane.metadata import MetaExtractor
from quillane.metadata.rules import Association
from quillane.model import DataFrameModel
from quillane.transformer.trivanel import DataFrameTransformer


@pytest.fixture(scope="module")
def road():
    rng = np.random.default_rng(7)
    n = 120
    f = pd.Series(rng.normal(10.0, 2.0, n))
    f.iloc[::6] = np.nan
    p = rng.choice(["a", "b", "c"], n)
    # q follows p: only the pairs (a, x), (b, y), (c, x) occur.
    q = np.where(p == "b", "y", "x")
    df = pd.DataFrame(
        {
            "c": rng.choice(["red", "green"], n).astype(object),
            "i": rng.integers(0, 1000, n),
            "f": f,
            "d": (pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 400, n), "D"))
            .strftime("%Y-%m-%d")
            .astype(object),
            "p": p.astype(object),
            "q": q.astype(object),
        }
    )
    rule = Association(associations=["p", "q"])
    meta = MetaExtractor.extract(df, associations=[rule])
    model = DataFrameModel(meta)
    transformer = DataFrameTransformer.from_meta(model).fit(df)
    df_value = ValueExtractor.extract(df_model=model)
    return df, meta, rule, transformer, df_value


def feed_of(frame, df_value):
    feed = {}
    for value in df_value.values():
        for v in [value, *getattr(value, "child_values", [])]:
            feed[v.name] = tf.constant(frame[v.name].to_numpy()[:, None], dtype=v.dtype)
    return feed


def test_feed_keys_are_the_transformer_columns(road):
    df, _, _, transformer, df_value = road
    frame = transformer.transform(df)
    assert list(feed_of(frame, df_value)) == list(transformer.out_columns)
    assert isinstance(df_value["d"], DateValue) and "f_nan" in df_value and "i_nan" not in df_value
    assert df_value["f_nan"].num_categories_with_nan == 3


def test_small_model_trains_samples_the_rule_and_inverts(road):
    df, meta, rule, transformer, df_value = road
    tf.random.set_seed(11)
    Synthesizer("road")  # registers the step the encoding reads
    frame = transformer.transform(df)
    feed = feed_of(frame, df_value)
    # The shares of the codes seen, as the synthesizer assigns them: unseen slots are never drawn.
    for value in df_value.values():
        if isinstance(value, CategoricalValue):
            shares = frame[value.name].value_counts(normalize=True)
            value.frequencies.assign(
                shares.reindex(range(value.num_categories_with_nan)).fillna(0.0).to_numpy())
    width, out = df_value.learned_input_size(), df_value.learned_output_size()
    encoder = MlpTransformation("encoder", input_size=width, layer_sizes=[32], gullistor=False)
    latent = VariationalEncoding(input_size=32, encoding_size=4)
    decoder = MlpTransformation("decoder", input_size=4, layer_sizes=[32], gullistor=False)
    head = DenseTransformation("head", 32, out, gullistor=False, activation="none")
    layers = [df_value, encoder, latent, decoder, head]
    optimizer = tf_keras.optimizers.Adam(0.02)

    @tf.function
    def step():
        with tf.GradientTape() as tape:
            mean, stddev = latent(encoder(df_value.unify_inputs(feed)))
            z = mean + stddev * tf.random.normal(tf.shape(mean))
            y = head(decoder(z))
            total = tf.add_n(list(df_value.loss(y, feed).values()))
            total += 0.1 * latent.diagonal_normal_kl_divergence(mean, stddev)
        variables = [v for layer in layers for v in layer.trainable_variables]
        optimizer.apply_gradients(zip(tape.gradient(total, variables), variables))
        return total

    losses = [float(step()) for _ in range(80)]
    assert np.mean(losses[-10:]) < 0.5 * np.mean(losses[:10])

    y = head(decoder(latent.sample(300)[:, None, :]))
    outputs = df_value.output_tensors(y, association_rules=[rule])
    allowed = {tuple(idx) for idx in np.argwhere(rule.binding_mask == 1) + 1}
    drawn = set(zip(outputs["p"].numpy().ravel(), outputs["q"].numpy().ravel()))
    assert drawn <= allowed and len(drawn) > 1

    frame = pd.DataFrame({k: np.ravel(v[0] if isinstance(v, tuple) else v) for k, v in outputs.items()})
    restored = transformer.inverse_transform(frame)
    assert set(meta.columns) <= set(restored.columns)
    assert set(restored["c"]) <= set(df["c"]) and set(restored["p"]) <= set(df["p"])
    assert set(zip(restored["p"], restored["q"])) <= set(zip(df["p"], df["q"]))
    assert pd.to_datetime(restored["d"]).notna().all()
    assert restored["f"].isna().any() and restored["f"].notna().any()


def test_frequencies_shut_out_unseen_slots():
    value = CategoricalValue("k", 3)
    value.frequencies.assign([0.0, 0.5, 0.0, 0.5])
    (codes,) = value.output_tensors(tf.zeros((500, 1, 4)))
    assert set(codes.numpy().ravel()) == {1, 3} and codes.shape == (500, 1)

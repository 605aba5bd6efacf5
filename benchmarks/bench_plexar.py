"""The single-table synthesizer on mixed frames, and its engine beside the same network written
directly with tf_keras layers.

Run by hand: python benchmarks/bench_plexar.py [rows ...]   (default: 10000 100000)
          or python benchmarks/bench_plexar.py defaults [threads]
The second form runs `learn` with the default record and no step count (training until the loss
stops improving) on the shared tables pbc and diamonds, and reports the time, the steps taken, the
milliseconds per step, and one traced training step against the plain network on that table.
For each frame size the first form reports
- learn: extraction, construction and learn(num_iterations=1000), in seconds;
- synthesize: seconds per 1,000 generated rows and rows per second (10,000 rows asked);
- step ratio: one traced training step of the engine over one step of the plain network, on the
  same encoded batch;
- batch ratio: one generated batch of the engine over one of the plain network.
The plain network has the engine's layout: the same embeddings and widths, a linear input
projection, residual blocks of two dense layers with batch normalisation, a Gaussian head, the
same blocks in the decoder and a linear output projection; the same losses and optimizer.
Graph building is excluded from the ratios by a warm-up. One thread.
"""
import sys
import time

import numpy as np
import pandas as pd
import tensorflow as tf
import tf_keras

tf.config.threading.set_inter_op_parallelism_threads(1)
tf.config.threading.set_intra_op_parallelism_threads(1)

from quillane import MetaExtractor, PlexarSynthesizer  # noqa: E402
from quillane.common.values import CategoricalValue, ContinuousValue, DateValue  # noqa: E402
from quillane.config import PlexarConfig  # noqa: E402


def mixed_frame(n, seed=0):
    rng = np.random.default_rng(seed)
    income = rng.lognormal(10.0, 1.0, n)
    income[rng.random(n) < 0.05] = np.nan
    return pd.DataFrame({
        "segment": rng.choice(["a", "b", "c", "d", "e"], n, p=[0.4, 0.3, 0.15, 0.1, 0.05]).astype(object),
        "income": income,
        "age": rng.integers(18, 90, n),
        "children": rng.poisson(1.2, n),
        "active": rng.random(n) < 0.3,
        "joined": (pd.Timestamp("2015-01-01") + pd.to_timedelta(rng.integers(0, 3000, n), "D"))
        .strftime("%Y-%m-%d").astype(object),
    })


def timed(fn, repeats):
    fn()  # trace
    start = time.perf_counter()
    for _ in range(repeats):
        fn()
    return (time.perf_counter() - start) / repeats


class PlainNetwork:
    """The engine's network in plain tf_keras layers, read off the engine's own values."""

    def __init__(self, engine, config):
        # The engine's own latent size: the default record leaves it to the table.
        c, latent = config.capacity, engine.latent_size
        self.parts = []  # (kind, column, slots, embedding width)
        for value in engine.df_value.values():
            if isinstance(value, CategoricalValue):
                self.parts.append(("cat", value.name, value.num_categories_with_nan, value.embedding_size))
            elif isinstance(value, DateValue):
                self.parts.append(("num", value.name, 1, 1))
                for child in value.child_values:
                    self.parts.append(("emb", child.name, child.num_categories_with_nan, child.embedding_size))
            elif isinstance(value, ContinuousValue):
                self.parts.append(("num", value.name, 1, 1))
        self.embeddings = {name: tf.Variable(tf.random.normal((slots, width)))
                           for kind, name, slots, width in self.parts if kind in ("cat", "emb")}
        self.outputs = [(kind, name, slots) for kind, name, slots, _ in self.parts if kind != "emb"]
        self.input_projection = tf_keras.layers.Dense(c, use_bias=False)
        self.encoder = self.blocks(c, c, config.num_layers)
        self.decoder = self.blocks(latent, c, config.num_layers)
        self.mean, self.stddev = tf_keras.layers.Dense(latent), tf_keras.layers.Dense(latent, "softplus")
        self.output_projection = tf_keras.layers.Dense(sum(s for _, _, s in self.outputs), use_bias=False)
        self.optimizer = tf_keras.optimizers.Adam(config.learning_rate, clipnorm=config.clip_gradients)
        self.latent = latent

    @staticmethod
    def blocks(first, width, count):
        # A block whose input is narrower or wider than its output gets a linear shortcut.
        return [[tf_keras.layers.Dense(width), tf_keras.layers.BatchNormalization(),
                 tf_keras.layers.Dense(width), tf_keras.layers.BatchNormalization(),
                 tf_keras.layers.Dense(width, use_bias=False) if (first if i == 0 else width) != width
                 else None]
                for i in range(count)]

    @staticmethod
    def run(blocks, x, training):
        for d1, b1, d2, b2, shortcut in blocks:
            h = tf.nn.relu(b1(d1(x), training=training))
            x = (x if shortcut is None else shortcut(x)) + tf.nn.relu(b2(d2(h), training=training))
        return x

    def codes(self, feed, name, slots):
        c = tf.cast(tf.where(tf.math.is_nan(feed[name]), 0.0, feed[name]), tf.int64)
        return tf.where((c < 0) | (c >= slots), tf.zeros_like(c), c)

    def decode(self, z, training):
        y = self.output_projection(self.run(self.decoder, z, training))
        return tf.split(y, [s for _, _, s in self.outputs], axis=-1)

    def losses(self, feed):
        parts = []
        for kind, name, slots, _ in self.parts:
            if kind == "num":
                parts.append(tf.expand_dims(tf.where(tf.math.is_nan(feed[name]), 0.0, feed[name]), -1))
            else:
                parts.append(tf.gather(self.embeddings[name], self.codes(feed, name, slots)))
        h = self.run(self.encoder, self.input_projection(tf.concat(parts, -1)), True)
        mean, stddev = self.mean(h), self.stddev(h)
        z = mean + stddev * tf.random.normal(tf.shape(mean))
        total = 0.0
        for (kind, name, slots), y in zip(self.outputs, self.decode(z, True)):
            if kind == "cat":
                ce = tf.nn.sparse_softmax_cross_entropy_with_logits(self.codes(feed, name, slots), y)
                total += 3.5 * tf.reduce_mean(ce)
            else:
                x = feed[name]
                present = tf.cast(~tf.math.is_nan(x), tf.float32)
                err = tf.square(tf.reshape(y, tf.shape(x)) - tf.where(present > 0, x, 0.0)) * present
                total += 5.0 * tf.math.divide_no_nan(tf.reduce_sum(err), tf.reduce_sum(present))
        var = tf.maximum(tf.square(stddev), 1e-6)
        kl = 0.5 * tf.reduce_mean(tf.reduce_sum(-tf.math.log(var) + tf.square(mean) + var - 1.0, -1))
        return total + kl

    def step_fn(self, feed):
        @tf.function
        def step():
            with tf.GradientTape() as tape:
                loss = self.losses(feed)
            variables = self.trainable_variables()
            self.optimizer.apply_gradients(zip(tape.gradient(loss, variables), variables))
            return loss

        return step

    def trainable_variables(self):
        layers = [self.input_projection, self.mean, self.stddev, self.output_projection]
        layers += [l for blocks in (self.encoder, self.decoder) for block in blocks for l in block
                   if l is not None]
        return list(self.embeddings.values()) + [v for l in layers for v in l.trainable_variables]

    def generate_fn(self, n):
        @tf.function
        def generate():
            z = tf.random.normal((n, self.latent))
            out = {}
            for (kind, name, _), y in zip(self.outputs, self.decode(z, False)):
                if kind == "cat":
                    out[name] = tf.reshape(tf.random.categorical(tf.reshape(y, (n, -1)), 1), [-1])
                else:
                    out[name] = tf.reshape(y, [-1])
            return out

        return generate


DATA = "/work/shared/data"


def step_ratio(synth, df, config):
    """Milliseconds of one traced engine step and of one step of the plain network."""
    engine = synth._engine
    pre = synth._fit_transform_df(df.sample(config.batch_size, random_state=0, replace=True))
    feed = {k: tf.reshape(tf.convert_to_tensor(v), (-1, 1))
            for k, v in synth._get_data_feed_dict(pre).items()}
    engine_step = tf.function(lambda: engine.train_step(feed))
    plain = PlainNetwork(engine, config)
    plain_feed = {k: tf.reshape(v, (-1,)) for k, v in feed.items()}
    return timed(engine_step, 200) * 1e3, timed(plain.step_fn(plain_feed), 200) * 1e3


def bench_defaults(threads):
    tf.config.threading.set_intra_op_parallelism_threads(threads)
    for name in ("pbc", "diamonds"):
        tf.random.set_seed(0)
        np.random.seed(0)
        df = pd.read_csv(f"{DATA}/{name}.csv")
        config = PlexarConfig()
        synth = PlexarSynthesizer(MetaExtractor.extract(df), config=config)
        start = time.perf_counter()
        synth.learn(df, verbose=0)
        t_learn = time.perf_counter() - start
        steps = int(synth.optimizer.iterations.numpy())
        t_step, t_plain = step_ratio(synth, df, config)
        print(f"{name:>9}: default learn {t_learn:6.1f} s, {steps} steps, "
              f"{t_learn / steps * 1e3:.2f} ms per step in the fit loop; traced step "
              f"{t_step:.2f} ms vs plain tf_keras {t_plain:.2f} ms (ratio {t_step / t_plain:.2f})")


def bench(rows):
    tf.random.set_seed(0)
    np.random.seed(0)
    df = mixed_frame(rows)
    config = PlexarConfig()
    start = time.perf_counter()
    synth = PlexarSynthesizer(MetaExtractor.extract(df), config=config)
    synth.learn(df, num_iterations=1000, verbose=0)
    t_learn = time.perf_counter() - start

    start = time.perf_counter()
    synth.synthesize(10_000)
    t_synth = (time.perf_counter() - start) / 10

    engine = synth._engine
    t_step, t_plain_step = (t / 1e3 for t in step_ratio(synth, df, config))
    plain = PlainNetwork(engine, config)

    n = tf.constant(config.batch_size, tf.int64)
    t_batch = timed(lambda: engine.synthesize(n), 200)
    t_plain_batch = timed(plain.generate_fn(config.batch_size), 200)
    print(f"{rows:>7} rows: learn {t_learn:7.1f} s, synthesize {t_synth:.3f} s per 1,000 rows "
          f"({1000 / t_synth:,.0f} rows/s); training step {t_step * 1e3:.2f} ms vs plain "
          f"{t_plain_step * 1e3:.2f} ms (ratio {t_step / t_plain_step:.2f}); generated batch of "
          f"{config.batch_size} {t_batch * 1e3:.2f} ms vs plain {t_plain_batch * 1e3:.2f} ms "
          f"(ratio {t_batch / t_plain_batch:.2f})")


def main():
    if sys.argv[1:2] == ["defaults"]:
        bench_defaults(int(sys.argv[2]) if len(sys.argv) > 2 else 3)
        return
    sizes = [int(a) for a in sys.argv[1:]] or [10_000, 100_000]
    for rows in sizes:
        bench(rows)


if __name__ == "__main__":
    main()

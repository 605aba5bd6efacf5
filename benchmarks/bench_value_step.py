"""A traced training step through DataFrameValue beside the same step written in plain TensorFlow.

Run by hand: python benchmarks/bench_value_step.py [batch]
Both steps embed four categorical columns, take four numeric ones (with missing values), run one
dense layer to the output slices and minimise the summed per-column losses with Adam. The ratio
is the value layers' time over the plain step's; graph building is excluded by a warm-up.
"""
import sys
import time

import numpy as np
import tensorflow as tf
import tf_keras

from quillane.common.values import CategoricalValue, ContinuousValue, DataFrameValue

tf.config.threading.set_inter_op_parallelism_threads(1)
tf.config.threading.set_intra_op_parallelism_threads(1)
CATS, NUMS, K, EMB = 4, 4, 10, 8


def feed_of(batch, seed=0):
    rng = np.random.default_rng(seed)
    feed = {f"c{i}": tf.constant(rng.integers(0, K + 1, (batch, 1)), tf.float32) for i in range(CATS)}
    for i in range(NUMS):
        x = rng.normal(size=(batch, 1)).astype(np.float32)
        x[::7] = np.nan
        feed[f"x{i}"] = tf.constant(x)
    return feed


def value_step(feed):
    values = {f"c{i}": CategoricalValue(f"c{i}", K) for i in range(CATS)}
    values.update({f"x{i}": ContinuousValue(f"x{i}") for i in range(NUMS)})
    df_value = DataFrameValue("df", values)
    dense = tf_keras.layers.Dense(df_value.learned_output_size())
    optimizer = tf_keras.optimizers.Adam(1e-3)

    @tf.function
    def step():
        with tf.GradientTape() as tape:
            y = dense(df_value.unify_inputs(feed))
            loss = tf.add_n(list(df_value.loss(y, feed).values()))
        variables = df_value.trainable_variables + dense.trainable_variables
        optimizer.apply_gradients(zip(tape.gradient(loss, variables), variables))
        return loss

    return step


def plain_step(feed):
    embeddings = [tf.Variable(tf.random.normal((K + 1, EMB))) for _ in range(CATS)]
    dense = tf_keras.layers.Dense(CATS * (K + 1) + NUMS)
    optimizer = tf_keras.optimizers.Adam(1e-3)

    @tf.function
    def step():
        with tf.GradientTape() as tape:
            parts, codes = [], []
            for i in range(CATS):
                c = tf.cast(feed[f"c{i}"], tf.int64)
                c = tf.where((c < 0) | (c > K), tf.zeros_like(c), c)
                codes.append(c)
                parts.append(tf.gather(embeddings[i], c))
            nums = [feed[f"x{i}"] for i in range(NUMS)]
            for x in nums:
                parts.append(tf.expand_dims(tf.where(tf.math.is_nan(x), 0.0, x), -1))
            y = dense(tf.concat(parts, -1))
            ys = tf.split(y, [K + 1] * CATS + [1] * NUMS, axis=-1)
            loss = 0.0
            for i in range(CATS):
                ce = tf.nn.sparse_softmax_cross_entropy_with_logits(codes[i], ys[i])
                loss += 3.5 * tf.reduce_mean(ce)
            for i, x in enumerate(nums):
                present = tf.cast(~tf.math.is_nan(x), tf.float32)
                err = tf.square(tf.reshape(ys[CATS + i], tf.shape(x)) - tf.where(present > 0, x, 0.0))
                loss += 5.0 * tf.math.divide_no_nan(tf.reduce_sum(err * present), tf.reduce_sum(present))
        variables = embeddings + dense.trainable_variables
        optimizer.apply_gradients(zip(tape.gradient(loss, variables), variables))
        return loss

    return step


def timed(step, repeats):
    step()  # trace
    start = time.perf_counter()
    for _ in range(repeats):
        step()
    return (time.perf_counter() - start) / repeats


def main():
    batch = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    feed = feed_of(batch)
    t_value = timed(value_step(feed), 300)
    t_plain = timed(plain_step(feed), 300)
    print(f"batch {batch}: DataFrameValue step {t_value * 1e3:.3f} ms, plain TensorFlow "
          f"{t_plain * 1e3:.3f} ms, ratio {t_value / t_plain:.2f}")


if __name__ == "__main__":
    main()

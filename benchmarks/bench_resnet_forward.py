"""Forward pass of the kit's ResNet stack beside the same stack written with tf_keras layers.

Both stacks: blocks of two dense layers (no bias, batch normalisation, relu), a linear shortcut
where the width changes, batch normalisation of the sum and relu. Timed eagerly and inside a
tf.function, in inference and in training mode.

Run by hand: python3 benchmarks/bench_resnet_forward.py [--batch N] [--rounds N] [--number N]
"""

import argparse
import os
import timeit

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
import tensorflow as tf  # noqa: E402
import tf_keras  # noqa: E402

from quillane.common.transformations.resnet import ResnetTransformation  # noqa: E402

layers = tf_keras.layers


def batch_norm():
    return layers.BatchNormalization(epsilon=1e-06)


class Block(layers.Layer):
    def __init__(self, n_in, n_out, **kwargs):
        super().__init__(**kwargs)
        self.dense_0 = layers.Dense(n_in, use_bias=False, kernel_initializer="glorot_normal")
        self.bn_0 = batch_norm()
        self.dense_1 = layers.Dense(n_out, use_bias=False, kernel_initializer="glorot_normal")
        self.bn_1 = batch_norm()
        self.shortcut = layers.Dense(n_out, use_bias=False) if n_in != n_out else None
        self.bn = batch_norm()

    def call(self, x, training=None):
        h = tf.nn.relu(self.bn_0(self.dense_0(x), training=training))
        h = tf.nn.relu(self.bn_1(self.dense_1(h), training=training))
        s = self.shortcut(x) if self.shortcut is not None else x
        return tf.nn.relu(self.bn(s + h, training=training))


class Stack(layers.Layer):
    def __init__(self, n_in, sizes, **kwargs):
        super().__init__(**kwargs)
        self.blocks = []
        for size in sizes:
            self.blocks.append(Block(n_in, size))
            n_in = size

    def call(self, x, training=None):
        for block in self.blocks:
            x = block(x, training=training)
        return x


def best_us(run_kit, run_direct, number, rounds):
    """Best time per call of each, in microseconds; rounds alternate so load drifts hit both."""
    timers = [timeit.Timer(run_kit), timeit.Timer(run_direct)]
    best = [float("inf"), float("inf")]
    for timer in timers:
        timer.timeit(number)  # warm-up, tracing
    for _ in range(rounds):
        for i, timer in enumerate(timers):
            best[i] = min(best[i], timer.timeit(number) / number * 1e6)
    return best


def cases(kit, direct, x, training):
    kit_graph = tf.function(lambda v: kit(v, training=training))
    direct_graph = tf.function(lambda v: direct(v, training=training))
    return [
        ("eager", lambda: kit(x, training=training), lambda: direct(x, training=training)),
        ("tf.function", lambda: kit_graph(x), lambda: direct_graph(x)),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--time", type=int, default=8)
    parser.add_argument("--width", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--number", type=int, default=50)
    parser.add_argument("--threads", type=int, default=1, help="TensorFlow op threads")
    args = parser.parse_args()
    tf.config.threading.set_intra_op_parallelism_threads(args.threads)
    tf.config.threading.set_inter_op_parallelism_threads(args.threads)
    tf_keras.utils.set_random_seed(0)
    sizes = [args.width * 2, args.width * 2, args.width]
    kit = ResnetTransformation("encoder", args.width, sizes)
    direct = Stack(args.width, sizes)
    x = tf.constant(
        np.random.default_rng(0).normal(size=(args.batch, args.time, args.width)), tf.float32
    )
    direct(x)
    assert len(kit.trainable_weights) == len(direct.trainable_weights)
    print(f"input {tuple(x.shape)}, blocks {sizes}, best of {args.rounds} x {args.number} calls")
    print(f"{'mode':<24}{'kit us':>10}{'tf_keras us':>14}{'kit/direct':>12}")
    for training in (False, True):
        for label, run_kit, run_direct in cases(kit, direct, x, training):
            a, b = best_us(run_kit, run_direct, args.number, args.rounds)
            mode = f"{label}, {'training' if training else 'inference'}"
            print(f"{mode:<24}{a:>10.0f}{b:>14.0f}{a / b:>12.3f}")


if __name__ == "__main__":
    main()

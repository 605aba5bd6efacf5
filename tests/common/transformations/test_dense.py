import numpy as np
import pytest
import tensorflow as tf

from quillane.common.transformations.dense import DenseTransformation
from quillane.common.transformations.gullistor import BatchNorm


def ids(variables):
    return [id(v) for v in variables]


class TestDenseTransformation:
    def test_defaults_hold_batch_norm_and_no_bias(self):
        layer = DenseTransformation("d", 4, 3)
        assert isinstance(layer.gullistor, BatchNorm)
        assert (layer.gullistor.name, layer.gullistor.input_size) == ("gullistor", 3)
        assert layer.bias is None and layer.use_bias is False
        assert ids(layer.regularization_losses) == ids([layer.weight])
        assert layer.weight.shape == (4, 3) and layer.weight.trainable
        assert layer.get_config() == {
            "name": "d",
            "input_size": 4,
            "output_size": 3,
            "bias": False,
            "activation": "relu",
            "gullistor": True,
        }

    def test_bias_without_batch_norm(self):
        layer = DenseTransformation("d", 4, 3, gullistor=False)
        assert layer.gullistor is None
        np.testing.assert_array_equal(layer.bias.numpy(), np.zeros(3, np.float32))
        assert ids(layer.regularization_losses) == ids([layer.weight, layer.bias])
        config = layer.get_config()
        assert (config["bias"], config["gullistor"]) == (True, False)

    def test_neither_bias_nor_batch_norm(self):
        layer = DenseTransformation("d", 4, 3, bias=False, gullistor=False)
        assert layer.bias is None and layer.gullistor is None
        assert layer.use_bias is False
        assert ids(layer.regularization_losses) == ids([layer.weight])

    @pytest.mark.parametrize(
        ("shape", "expected"),
        [((2, 5, 4), (2, 5, 3)), ((2, 4), (2, 3)), ((0, 5, 4), (0, 5, 3))],
        ids=["rank3", "rank2", "empty-batch"],
    )
    @pytest.mark.parametrize("gullistor", [True, False])
    def test_keeps_leading_axes(self, shape, expected, gullistor):
        layer = DenseTransformation("d", 4, 3, gullistor=gullistor, activation="none")
        x = np.random.default_rng(0).normal(size=shape).astype(np.float32)
        y = layer(x, training=False)
        assert tuple(y.shape) == expected
        if not gullistor:
            flat = x.reshape(-1, 4) @ layer.weight.numpy() + layer.bias.numpy()
            np.testing.assert_allclose(y.numpy(), flat.reshape(expected), rtol=1e-5, atol=1e-6)

    def test_rank4_without_batch_norm(self):
        layer = DenseTransformation("d", 4, 3, gullistor=False)
        assert layer(tf.ones((2, 3, 5, 4))).shape == (2, 3, 5, 3)

    @pytest.mark.parametrize(
        ("signature", "static"),
        [((None, None, 4), [None, None, 3]), ((None, 5, 4), [None, 5, 3]), ((None, 4), [None, 3])],
    )
    def test_traced_with_open_axes(self, signature, static):
        layer = DenseTransformation("d", 4, 3)
        fn = tf.function(lambda x: layer(x, training=True), input_signature=[tf.TensorSpec(signature)])
        assert fn.get_concrete_function().structured_outputs.shape.as_list() == static
        concrete = [2 if d is None else d for d in signature]
        assert fn(tf.ones(concrete)).shape.as_list() == concrete[:-1] + [3]

    @pytest.mark.parametrize(
        ("activation", "value"),
        [("none", 0.0), ("relu", 0.0), ("leaky_relu", 0.0), ("softplus", 1.0), ("tanh", 0.0)],
    )
    def test_activations_at_zero(self, activation, value):
        layer = DenseTransformation("d", 4, 3, bias=False, gullistor=False, activation=activation)
        layer.weight.assign(tf.zeros((4, 3)))
        np.testing.assert_allclose(
            layer(tf.ones((2, 5, 4))).numpy(), np.full((2, 5, 3), value), atol=1e-6
        )

    def test_activations_on_values(self):
        x = np.array([[[-1.0, 2.0]]], np.float32)
        results = {}
        for activation in ["leaky_relu", "softplus"]:
            layer = DenseTransformation("d", 2, 2, gullistor=False, activation=activation)
            layer.weight.assign(tf.eye(2))
            results[activation] = layer(x).numpy()
        np.testing.assert_allclose(results["leaky_relu"], [[[-0.2, 2.0]]], rtol=1e-6)
        np.testing.assert_allclose(results["softplus"], np.log2(1 + np.exp(x)), rtol=1e-6)

    @pytest.mark.parametrize("activation", ["sigmoid", "Relu", None])
    def test_unknown_activation_fails_at_first_call(self, activation):
        layer = DenseTransformation("d", 4, 3, activation=activation)
        assert layer.get_config()["activation"] == activation
        with pytest.raises(NotImplementedError):
            layer(tf.ones((1, 2, 4)))
        # The framework's layer call adds the call's arguments to the message; the layer's own
        # error has none.
        with pytest.raises(NotImplementedError) as info:
            layer.call(tf.ones((1, 2, 4)))
        assert str(info.value) == ""

    @pytest.mark.parametrize("bad", [None, 3, b"d"])
    def test_name_must_be_str(self, bad, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("name", "str", type(bad).__name__)):
            DenseTransformation(bad, 4, 3)

    @pytest.mark.parametrize(
        ("bad", "got"), [(True, "bool"), (3.0, "float"), (np.int64(3), "numpy.int64")]
    )
    def test_output_size_must_be_int_with_batch_norm(self, bad, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("input_size", "int", got)):
            DenseTransformation("d", 4, bad)

    def test_keywords_reach_batch_norm_only(self):
        x = np.random.default_rng(1).normal(3.0, 2.0, size=(64, 1, 4)).astype(np.float32)
        with_bn = DenseTransformation("d", 4, 3, activation="none")
        inference = with_bn(x, training=False).numpy()
        expected = (x.reshape(-1, 4) @ with_bn.weight.numpy()).reshape(64, 1, 3)
        np.testing.assert_allclose(inference, expected / np.sqrt(1 + 1e-6), rtol=1e-4, atol=1e-5)
        trained = with_bn(x, training=True).numpy()
        # Batch statistics in training mode: each feature comes out centred.
        np.testing.assert_allclose(trained.mean(axis=(0, 1)), np.zeros(3), atol=1e-4)
        plain = DenseTransformation("d", 4, 3, gullistor=False, activation="none")
        np.testing.assert_array_equal(
            plain(x, training=True).numpy(), plain(x, training=False).numpy()
        )

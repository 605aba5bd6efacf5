import numpy as np
import pytest
import tensorflow as tf

from quillane.common.transformations.gullistor import BatchNorm


class TestBatchNorm:
    def test_built_in_constructor(self):
        layer = BatchNorm(8)
        assert (layer.input_size, layer.output_size, layer.name) == (8, 8, "gullistor")
        assert list(layer.regularization_losses) == []
        values = {w.name.split(":")[0].split("/")[-1]: w.numpy() for w in layer.bn.weights}
        expected = {"gamma": 1.0, "beta": 0.0, "moving_mean": 0.0, "moving_variance": 1.0}
        assert sorted(values) == sorted(expected)
        for key, value in expected.items():
            np.testing.assert_array_equal(values[key], np.full(8, value, np.float32))
        assert (layer.bn.momentum, layer.bn.epsilon) == (0.99, 1e-06)

    def test_config(self):
        assert BatchNorm(8, name="bn").get_config() == {"name": "bn", "input_size": 8}

    @pytest.mark.parametrize(
        ("bad", "got"),
        [(True, "bool"), (8.0, "float"), (np.int64(8), "numpy.int64"), (None, "NoneType")],
    )
    def test_input_size_must_be_int(self, bad, got, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("input_size", "int", got)):
            BatchNorm(bad)

    @pytest.mark.parametrize("shape", [(3, 5, 8), (3, 8)], ids=["rank3", "rank2"])
    def test_inference_with_fresh_statistics(self, shape):
        x = np.random.default_rng(0).normal(size=shape).astype(np.float32)
        y = BatchNorm(8)(x, training=False)
        np.testing.assert_allclose(y.numpy(), x / np.sqrt(1 + 1e-6), rtol=1e-6)

    @pytest.mark.parametrize("shape", [(32, 5, 4), (32, 4)], ids=["rank3", "rank2"])
    def test_training_flag_reaches_framework_layer(self, shape):
        layer = BatchNorm(4)
        x = np.random.default_rng(0).normal(5.0, 1.0, size=shape).astype(np.float32)
        layer(x, training=False)
        np.testing.assert_array_equal(layer.bn.moving_mean.numpy(), np.zeros(4, np.float32))
        y = layer(x, training=True)
        assert y.shape == shape
        np.testing.assert_allclose(y.numpy().reshape(-1, 4).mean(axis=0), np.zeros(4), atol=1e-4)
        np.testing.assert_allclose(
            layer.bn.moving_mean.numpy(), 0.01 * x.reshape(-1, 4).mean(axis=0), rtol=1e-4
        )

    def test_rank2_in_traced_function(self):
        layer = BatchNorm(4)
        fn = tf.function(
            lambda x: layer(x, training=True), input_signature=[tf.TensorSpec((None, 4))]
        )
        assert fn(tf.ones((3, 4))).shape == (3, 4)

import numpy as np
import pytest
import tensorflow as tf

from quillane.common.transformations.gullistor import BatchNorm
from quillane.common.transformations.linear import LinearTransformation
from quillane.common.transformations.residual import ResidualTransformation


def ids(variables):
    return [id(v) for v in variables]


def dense_summary(layer):
    return (
        layer.name,
        layer.input_size,
        layer.output_size,
        layer.gullistor is not None,
        layer.activation,
    )


@pytest.fixture
def x():
    return np.random.default_rng(0).normal(size=(3, 2, 8)).astype(np.float32)


class TestResidualTransformation:
    def test_default_block(self):
        block = ResidualTransformation("r", 8, 4)
        assert [dense_summary(d) for d in block.layers] == [
            ("Dense_0", 8, 8, True, "relu"),
            ("Dense_1", 8, 4, True, "relu"),
        ]
        projection = block.identity_transformation
        assert isinstance(projection, LinearTransformation)
        assert (projection.name, projection.input_size, projection.output_size) == (
            "idtransform",
            8,
            4,
        )
        assert isinstance(block.bn, BatchNorm) and (block.bn.name, block.bn.input_size) == (
            "gullistor",
            4,
        )
        expected = [v for d in block.layers for v in d.regularization_losses]
        expected += list(projection.regularization_losses)
        assert ids(block.regularization_losses) == ids(expected)

    def test_equal_sizes_have_no_projection(self, x):
        block = ResidualTransformation("r", 8, 8, gullistor=False)
        assert block.identity_transformation is None
        assert ids(block.regularization_losses) == ids(
            [v for d in block.layers for v in d.regularization_losses]
        )
        chain = block.layers[1](block.layers[0](x, training=False), training=False)
        np.testing.assert_allclose(
            block(x, training=False).numpy(), tf.nn.relu(x + chain).numpy(), rtol=1e-5, atol=1e-6
        )

    @pytest.mark.parametrize(
        ("activation", "fn"),
        [
            ("relu", tf.nn.relu),
            ("leaky_relu", tf.nn.leaky_relu),
            ("softplus", tf.nn.softplus),
            ("tanh", tf.tanh),
        ],
    )
    def test_sum_of_shortcut_and_chain(self, x, activation, fn):
        block = ResidualTransformation("r", 8, 4, gullistor=False, activation=activation)
        chain = block.layers[1](block.layers[0](x, training=False), training=False)
        expected = fn(block.identity_transformation(x) + chain)
        np.testing.assert_allclose(
            block(x, training=False).numpy(), expected.numpy(), rtol=1e-5, atol=1e-6
        )

    @pytest.mark.parametrize(
        ("depth", "names"), [(1, ["Dense_0"]), (0, ["Dense_-1"]), (-3, ["Dense_-4"])]
    )
    def test_shallow_block_has_one_default_layer(self, depth, names):
        block = ResidualTransformation("r", 8, 4, depth=depth, gullistor=False, activation="tanh")
        assert [dense_summary(d) for d in block.layers] == [(names[0], 8, 4, True, "relu")]

    def test_square_layers_carry_block_settings(self):
        block = ResidualTransformation("r", 6, 3, depth=3, gullistor=False, activation="tanh")
        assert [dense_summary(d) for d in block.layers] == [
            ("Dense_0", 6, 6, False, "tanh"),
            ("Dense_1", 6, 6, False, "tanh"),
            ("Dense_2", 6, 3, True, "relu"),
        ]
        assert block.bn is None

    def test_keywords_reach_only_block_batch_norm(self, x):
        block = ResidualTransformation("r", 8, 4, depth=1)
        # Called directly, outside the framework's call context, which would hand the flag down.
        block.call(x, training=True)
        assert np.any(block.bn.bn.moving_mean.numpy() != 0)
        np.testing.assert_array_equal(
            block.layers[0].gullistor.bn.moving_mean.numpy(), np.zeros(4, np.float32)
        )

    @pytest.mark.parametrize("activation", ["none", "sigmoid"])
    def test_unknown_activation_fails_at_call(self, activation, x):
        block = ResidualTransformation("r", 8, 4, depth=1, activation=activation)
        with pytest.raises(NotImplementedError):
            block(x)
        with pytest.raises(NotImplementedError) as info:
            block.call(x)
        assert str(info.value) == ""

    def test_config_rebuilds(self):
        block = ResidualTransformation("r", 8, 4, depth=3, gullistor=False, activation="tanh")
        config = block.get_config()
        assert config == {
            "name": "r",
            "input_size": 8,
            "output_size": 4,
            "depth": 3,
            "gullistor": False,
            "activation": "tanh",
        }
        rebuilt = ResidualTransformation(**config)
        assert [dense_summary(d) for d in rebuilt.layers] == [
            dense_summary(d) for d in block.layers
        ]

    @pytest.mark.parametrize(
        ("bad", "got"), [(4.0, "float"), (True, "bool"), (np.int64(4), "numpy.int64")]
    )
    @pytest.mark.parametrize("gullistor", [True, False])
    def test_output_size_must_be_int(self, bad, got, gullistor, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("input_size", "int", got)):
            ResidualTransformation("r", 8, bad, gullistor=gullistor)

    def test_name_must_be_str(self, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("name", "str", "NoneType")):
            ResidualTransformation(None, 8, 4)

    def test_depth_must_be_a_number(self):
        with pytest.raises(TypeError):
            ResidualTransformation("r", 8, 4, depth="2")

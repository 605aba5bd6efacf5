import numpy as np
import pytest
import tensorflow as tf

from quillane.common.transformations.lumiferra import GaussianEncoder, GaussianTransformation


def heads(gaussian):
    return [
        (d.name, d.input_size, d.output_size, d.bias is not None, d.gullistor is None, d.activation)
        for d in (gaussian.mean, gaussian.stddev)
    ]


class TestGaussianTransformation:
    def test_heads_and_pair(self):
        gaussian = GaussianTransformation(4, 2)
        assert gaussian.name == "gaussian-transformation"
        assert heads(gaussian) == [
            ("mean", 4, 2, True, True, "none"),
            ("stddev", 4, 2, True, True, "softplus"),
        ]
        x = np.random.default_rng(0).normal(size=(3, 5, 4)).astype(np.float32)
        result = gaussian(x)
        assert isinstance(result, tuple) and len(result) == 2
        mean, stddev = result
        assert mean.shape == stddev.shape == (3, 5, 2)
        np.testing.assert_allclose(mean.numpy(), gaussian.mean(x).numpy())
        assert np.all(stddev.numpy() > 0)

    def test_rank2_inputs(self):
        mean, stddev = GaussianTransformation(4, 2)(tf.ones((3, 4)))
        assert mean.shape == stddev.shape == (3, 2)

    def test_config(self):
        gaussian = GaussianTransformation(input_size=4, output_size=2, name="g")
        assert gaussian.get_config() == {"name": "g", "input_size": 4, "output_size": 2}
        assert heads(GaussianTransformation(**gaussian.get_config())) == heads(gaussian)

    def test_regularization_losses_mean_first(self):
        gaussian = GaussianTransformation(4, 2)
        expected = [
            gaussian.mean.weight,
            gaussian.mean.bias,
            gaussian.stddev.weight,
            gaussian.stddev.bias,
        ]
        assert [id(v) for v in gaussian.regularization_losses] == [id(v) for v in expected]


class TestGaussianEncoder:
    def test_structure(self):
        encoder = GaussianEncoder(10, 3, 32, 2)
        assert encoder.name == "gaussian-encoder"
        assert encoder.network.name == "mlp-encoder"
        assert [
            (d.name, d.input_size, d.output_size, d.gullistor, d.activation, d.bias is not None)
            for d in encoder.network.layers
        ] == [
            ("layer0", 10, 32, None, "relu", True),
            ("layer1", 32, 32, None, "relu", True),
        ]
        assert encoder.gaussian.name == "gaussian-transformation"
        assert (encoder.gaussian.input_size, encoder.gaussian.output_size) == (32, 3)

    def test_one_layer_and_none(self):
        assert [d.name for d in GaussianEncoder(10, 3, 32, 1).network.layers] == ["layer0"]
        with pytest.raises(IndexError):
            GaussianEncoder(10, 3, 32, 0)

    def test_pair_from_network_output(self):
        encoder = GaussianEncoder(4, 2, 6, 2)
        x = np.random.default_rng(0).normal(size=(3, 5, 4)).astype(np.float32)
        result = encoder(x)
        expected = encoder.gaussian(encoder.network(x))
        assert isinstance(result, tuple) and len(result) == 2
        for got, want in zip(result, expected, strict=True):
            np.testing.assert_allclose(got.numpy(), want.numpy(), rtol=1e-6)

    def test_regularization_losses_network_then_heads(self):
        encoder = GaussianEncoder(4, 2, 6, 2)
        expected = list(encoder.network.regularization_losses) + list(
            encoder.gaussian.regularization_losses
        )
        assert [id(v) for v in encoder.regularization_losses] == [id(v) for v in expected]
        assert id(encoder.regularization_losses[0]) == id(encoder.network.layers[0].weight)

    def test_config_rebuilds(self):
        encoder = GaussianEncoder(4, 2, 6, 3, name="enc")
        config = encoder.get_config()
        assert config == {
            "name": "enc",
            "input_size": 4,
            "output_size": 2,
            "capacity": 6,
            "num_layers": 3,
        }
        assert len(GaussianEncoder(**config).network.layers) == 3


@pytest.mark.parametrize(
    ("build", "arg", "expected", "got"),
    [
        (lambda: GaussianTransformation(True, 2), "input_size", "int", "bool"),
        (lambda: GaussianTransformation(4, np.int64(2)), "output_size", "int", "numpy.int64"),
        (lambda: GaussianTransformation(4, 2, name=None), "name", "str", "NoneType"),
        (lambda: GaussianTransformation(4.0, None, name=1), "input_size", "int", "float"),
        (lambda: GaussianEncoder(10, 3, 32.0, 2), "capacity", "int", "float"),
        (lambda: GaussianEncoder(10, 3, 32, False), "num_layers", "int", "bool"),
        (lambda: GaussianEncoder(10, 3, 32, 2, name=b"e"), "name", "str", "bytes"),
    ],
)
def test_argument_types(build, arg, expected, got, incorrect_type):
    with pytest.raises(TypeError, match=incorrect_type(arg, expected, got)):
        build()

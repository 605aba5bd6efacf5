import numpy as np
import pytest

from quillane.common.transformations.mlp import MlpTransformation


def summary(mlp):
    return [
        (d.name, d.input_size, d.output_size, d.gullistor is not None, d.activation)
        for d in mlp.layers
    ]


class TestMlpTransformation:
    def test_two_layers(self):
        mlp = MlpTransformation("net", 10, [32, 16])
        assert mlp.output_size == 16
        assert summary(mlp) == [("layer0", 10, 32, True, "relu"), ("layer1", 32, 16, True, "relu")]
        assert mlp.get_config() == {
            "name": "net",
            "input_size": 10,
            "layer_sizes": [32, 16],
            "gullistor": True,
            "activation": "relu",
        }

    def test_names_are_decimal(self):
        mlp = MlpTransformation("net", 3, [4] * 11)
        assert [d.name for d in mlp.layers] == [f"layer{n}" for n in range(11)]

    def test_repeated_widths(self):
        assert [
            (d.input_size, d.output_size) for d in MlpTransformation("n", 5, [64, 64, 64]).layers
        ] == [
            (5, 64),
            (64, 64),
            (64, 64),
        ]

    def test_tuple_sizes_kept_as_given(self):
        sizes = (6, 2)
        mlp = MlpTransformation("net", 3, sizes, gullistor=False, activation="none")
        assert mlp.get_config()["layer_sizes"] is sizes
        rebuilt = MlpTransformation(**mlp.get_config())
        assert summary(rebuilt) == summary(mlp)
        rebuilt.set_weights(mlp.get_weights())
        x = np.random.default_rng(0).normal(size=(2, 4, 3)).astype(np.float32)
        np.testing.assert_allclose(rebuilt(x).numpy(), mlp(x).numpy(), rtol=1e-6)

    def test_affine_chain(self):
        mlp = MlpTransformation("net", 3, [4, 2], gullistor=False, activation="none")
        x = np.random.default_rng(0).normal(size=(2, 4, 3)).astype(np.float32)
        w0, b0, w1, b1 = (v.numpy() for v in mlp.regularization_losses)
        np.testing.assert_allclose(mlp(x).numpy(), (x @ w0 + b0) @ w1 + b1, rtol=1e-5, atol=1e-6)

    def test_keywords_reach_every_layer(self):
        mlp = MlpTransformation("net", 3, [4, 2])
        x = np.random.default_rng(0).normal(2.0, 1.0, size=(16, 1, 3)).astype(np.float32)
        mlp.call(x, training=True)
        for layer in mlp.layers:
            assert np.any(layer.gullistor.bn.moving_mean.numpy() != 0), layer.name

    def test_regularization_losses_layer_by_layer(self):
        mlp = MlpTransformation("net", 3, [4, 2])
        assert [id(v) for v in mlp.regularization_losses] == [id(d.weight) for d in mlp.layers]

    @pytest.mark.parametrize(
        ("kwargs", "error"),
        [
            ({"layer_sizes": []}, IndexError),
            ({"layer_sizes": [4], "depths": 2}, TypeError),
            ({"layer_sizes": [4], "output_size": 4}, TypeError),
            ({"layer_sizes": [4], "dtype": "float32"}, TypeError),
        ],
    )
    def test_construction_errors(self, kwargs, error):
        with pytest.raises(error):
            MlpTransformation("net", 3, **kwargs)

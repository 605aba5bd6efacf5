import numpy as np
import pytest

from quillane.common.transformations.resnet import ResnetTransformation


def blocks(stack):
    return [
        (b.name, b.input_size, b.output_size, len(b.layers), b.gullistor, b.activation)
        for b in stack.layers
    ]


class TestResnetTransformation:
    def test_defaults(self):
        stack = ResnetTransformation("net", 16, [64, 32])
        assert stack.output_size == 32
        assert blocks(stack) == [
            ("ResidualLayer_0", 16, 64, 2, True, "relu"),
            ("ResidualLayer_1", 64, 32, 2, True, "relu"),
        ]

    @pytest.mark.parametrize(
        ("depths", "counts"),
        [([1, 3], [1, 3]), ([1, 3, 5], [1, 3]), (None, [2, 2]), (1, [1, 1]), (True, [1, 1])],
    )
    def test_depths(self, depths, counts):
        stack = ResnetTransformation("net", 4, [6, 5], depths=depths)
        assert [len(b.layers) for b in stack.layers] == counts
        assert stack.get_config()["depths"] is depths

    @pytest.mark.parametrize(
        ("kwargs", "error"),
        [
            ({"layer_sizes": [6, 5], "depths": [2]}, IndexError),
            ({"layer_sizes": []}, IndexError),
            ({"layer_sizes": [6], "depths": 2.0}, TypeError),
            ({"layer_sizes": [6], "output_size": 6}, TypeError),
        ],
        ids=["short-depths", "no-sizes", "float-depths", "output-size"],
    )
    def test_construction_errors(self, kwargs, error):
        with pytest.raises(error):
            ResnetTransformation("net", 4, **kwargs)

    def test_name_checked_by_base(self, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("name", "str", "int")):
            ResnetTransformation(7, 4, [6])

    def test_single_block_without_projection(self):
        stack = ResnetTransformation("net", 4, [4])
        assert blocks(stack) == [("ResidualLayer_0", 4, 4, 2, True, "relu")]
        assert stack.layers[0].identity_transformation is None

    def test_config_rebuilds(self):
        sizes = [6, 5]
        stack = ResnetTransformation(
            "net", 4, sizes, depths=[1, 3], gullistor=False, activation="tanh"
        )
        config = stack.get_config()
        assert config == {
            "name": "net",
            "input_size": 4,
            "layer_sizes": [6, 5],
            "depths": [1, 3],
            "gullistor": False,
            "activation": "tanh",
        }
        assert config["layer_sizes"] is sizes
        assert blocks(ResnetTransformation(**config)) == blocks(stack)

    def test_forward_chains_blocks_and_ignores_keywords(self):
        stack = ResnetTransformation("net", 4, [6, 3], gullistor=False)
        x = np.random.default_rng(0).normal(size=(2, 5, 4)).astype(np.float32)
        expected = stack.layers[1](stack.layers[0](x))
        np.testing.assert_allclose(stack(x, training=False).numpy(), expected.numpy(), rtol=1e-6)
        np.testing.assert_array_equal(stack.call(x, training=True).numpy(), stack.call(x).numpy())

    def test_regularization_losses_block_by_block(self):
        stack = ResnetTransformation("net", 4, [6, 3])
        expected = [id(v) for b in stack.layers for v in b.regularization_losses]
        assert [id(v) for v in stack.regularization_losses] == expected
        assert stack.regularization_losses is not stack.regularization_losses

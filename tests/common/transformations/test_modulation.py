import numpy as np
import pytest

from quillane.common.transformations.modulation import ModulationTransformation


def linear_maps(layer):
    return [
        (d.name, d.input_size, d.output_size, d.bias, d.gullistor, d.activation)
        for d in (layer.offset, layer.scale)
    ]


class TestModulationTransformation:
    def test_structure(self):
        layer = ModulationTransformation("m", 4, 2)
        assert (layer.input_size, layer.output_size, layer.condition_size) == (4, 4, 2)
        assert linear_maps(layer) == [
            ("offset", 2, 4, None, None, "none"),
            ("scale", 2, 4, None, None, "none"),
        ]
        assert [id(w) for w in layer.weights] == [id(layer.offset.weight), id(layer.scale.weight)]

    @pytest.mark.parametrize(
        ("scale", "offset", "inputs", "expected"),
        [
            ([[2, 3]], [[1, -1]], [[[1, 1]]], [[[3, 2]]]),
            ([[0, 0]], [[0, 0]], [[[5, -7]]], [[[0, 0]]]),
            ([[0, 0]], [[1.5, -2]], [[[5, -7]]], [[[1.5, -2]]]),
        ],
        ids=["example", "zeros", "offset-only"],
    )
    def test_formula(self, scale, offset, inputs, expected):
        layer = ModulationTransformation("m", 2, 1)
        layer.scale.weight.assign(np.array(scale, np.float32))
        layer.offset.weight.assign(np.array(offset, np.float32))
        result = layer(np.array(inputs, np.float32), np.array([[[1.0]]], np.float32), training=True)
        np.testing.assert_allclose(result.numpy(), expected)

    def test_condition_broadcasts_over_time(self):
        layer = ModulationTransformation("m", 4, 2)
        rng = np.random.default_rng(0)
        x = rng.normal(size=(3, 5, 4)).astype(np.float32)
        condition = rng.normal(size=(3, 1, 2)).astype(np.float32)
        result = layer(x, condition).numpy()
        assert result.shape == (3, 5, 4)
        expected = (
            x * (condition @ layer.scale.weight.numpy()) + condition @ layer.offset.weight.numpy()
        )
        np.testing.assert_allclose(result, expected, rtol=1e-5, atol=1e-6)

    def test_config_rebuilds(self):
        config = ModulationTransformation("m", 4, 2).get_config()
        assert config == {"name": "m", "input_size": 4, "condition_size": 2}
        assert ModulationTransformation(**config).output_size == 4

    def test_regularization_lists(self):
        layer = ModulationTransformation("m", 4, 2)
        assert list(layer.regularization_losses) == []
        assert [id(v) for v in layer.scale.regularization_losses] == [id(layer.scale.weight)]
        assert [id(v) for v in layer.offset.regularization_losses] == [id(layer.offset.weight)]

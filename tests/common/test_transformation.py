import inspect
import re

import numpy as np
import pytest
import tensorflow as tf
import tf_keras

from quillane.common.transformations.linear import LinearTransformation
from quillane.common.transformations.transformation import Transformation


class Doubler(Transformation):
    """A Python layer on the base: no weights of its own, a call with Python control flow."""

    def __init__(self, name, input_size):
        super().__init__(name, input_size, input_size)

    def call(self, inputs):
        if tf.reduce_sum(inputs) > 0:
            return inputs * 2.0
        return inputs

    def get_config(self):
        config = super().get_config()
        del config["dtype"], config["output_size"]
        return config


class Config(dict):
    pass


@pytest.fixture
def linear():
    return LinearTransformation("proj", 3, 2)


class TestTransformation:
    def test_constructor(self):
        layer = Transformation("t", 3, 5)
        assert (layer.name, layer.input_size, layer.output_size) == ("t", 3, 5)
        assert layer.dtype == "float32"
        assert list(layer.regularization_losses) == []
        assert layer.compute_output_shape((2, 7, 3)) == [None, 5]
        # Keras reads the constructor through getfullargspec.
        assert str(inspect.signature(Transformation.__init__)) == (
            "(self, name, input_size, output_size, dtype=tf.float32)"
        )
        assert Transformation("t64", 1, 1, dtype=tf.float64).dtype == "float64"

    @pytest.mark.parametrize("bad", [None, 3, b"t", type("S", (str,), {})("t")])
    def test_name_must_be_str(self, bad, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("name", "str", type(bad).__name__)):
            Transformation(bad, 1, 1)

    def test_get_config(self):
        layer = Transformation("t", 3, 5)
        layer.trainable = False
        config = layer.get_config()
        assert config == {"name": "t", "dtype": "float32", "input_size": 3, "output_size": 5}
        assert list(config)[-2:] == ["input_size", "output_size"]
        config["extra"] = 1
        assert "extra" not in layer.get_config()
        # The flag is not stored: the rebuilt layer is trainable again.
        assert Transformation.from_dict(layer.to_dict()).trainable

    def test_add_regularization_weights(self):
        layer = Transformation("t", 1, 1)
        a, b, c = (tf.Variable(float(i)) for i in range(3))
        pair = [a, b]
        assert layer.add_regularization_weights(pair) is pair
        assert layer.add_regularization_weights((c, a)) == (c, a)
        assert layer.add_regularization_weights(c) is c
        own = layer.regularization_losses
        assert len(own) == 4 and own[0] is a and own[1] is b and own[3] is c
        assert own[2] == (c, a)
        # The property hands out the layer's own list, not a copy.
        own.append(b)
        assert len(layer.regularization_losses) == 5

    @pytest.mark.parametrize(
        "rebuild",
        [LinearTransformation.from_dict, Transformation.build_from_registry],
        ids=["from_dict", "build_from_registry"],
    )
    def test_round_trip(self, linear, rebuild):
        d = linear.to_dict()
        assert list(d) == ["class_name", "config", "weights"]
        assert d["class_name"] == "LinearTransformation"
        rebuilt = rebuild(d)
        assert type(rebuilt) is LinearTransformation
        assert rebuilt.get_config() == linear.get_config()
        np.testing.assert_array_equal(rebuilt.get_weights()[0], linear.get_weights()[0])

    def test_empty_weights_keep_fresh_ones(self, linear):
        d = linear.to_dict()
        d["weights"] = []
        assert [w.shape for w in Transformation.build_from_registry(d).get_weights()] == [(3, 2)]
        assert Transformation("t", 1, 1).to_dict()["weights"] == []

    @pytest.mark.parametrize(
        ("cls", "layer", "message"),
        [
            (Transformation, LinearTransformation("p", 1, 1),
             "Dictionary for class LinearTransformation was given when trying to create "
             "Transformation."),
            (LinearTransformation, Transformation("t", 1, 1),
             "Dictionary for class Transformation was given when trying to create "
             "LinearTransformation."),
        ],
        ids=["base-with-subclass-dict", "subclass-with-base-dict"],
    )
    def test_from_dict_requires_own_class(self, cls, layer, message):
        with pytest.raises(ValueError, match=re.escape(message)):
            cls.from_dict(layer.to_dict())

    @pytest.mark.parametrize(
        "method",
        [Transformation.from_dict, Transformation.from_config_and_class,
         Transformation.build_from_registry],
        ids=["from_dict", "from_config_and_class", "build_from_registry"],
    )
    def test_dictionary_must_be_dict(self, linear, method, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("d", "dict", "Config")):
            method(Config(linear.to_dict()))

    @pytest.mark.parametrize("key", ["class_name", "config", "weights"])
    @pytest.mark.parametrize(
        "method",
        [LinearTransformation.from_dict, Transformation.build_from_registry],
        ids=["from_dict", "build_from_registry"],
    )
    def test_missing_key(self, linear, method, key):
        d = linear.to_dict()
        del d[key]
        with pytest.raises(KeyError, match=re.escape(repr(key))):
            method(d)

    def test_config_the_constructor_refuses(self, linear):
        d = linear.to_dict()
        d["config"]["depth"] = 2
        with pytest.raises(TypeError):
            Transformation.build_from_registry(d)

    def test_stored_weights_of_wrong_shape(self, linear):
        d = linear.to_dict()
        d["weights"] = [np.zeros((2, 2), dtype=np.float32)]
        with pytest.raises(ValueError):
            Transformation.build_from_registry(d)

    @pytest.mark.parametrize("class_name", ["Transformation", "NoSuchTransformation"])
    def test_registry_lacks_class(self, class_name):
        d = {"class_name": class_name, "config": {}, "weights": []}
        for method in (Transformation.from_config_and_class, Transformation.build_from_registry):
            with pytest.raises(KeyError, match=re.escape(repr(class_name))):
                method(d)

    def test_registry(self):
        registry = Transformation.get_registry()
        assert registry["LinearTransformation"] is LinearTransformation
        assert registry["Doubler"] is Doubler
        assert "Transformation" not in registry
        assert Transformation.get_registry() is not registry

        class LateLayer(Doubler):
            pass

        assert Transformation.get_registry()["LateLayer"] is LateLayer
        assert "LateLayer" not in registry

    def test_python_subclass_round_trip_and_tracing(self):
        layer = Doubler("double", 2)
        rebuilt = Transformation.build_from_registry(layer.to_dict())
        assert rebuilt.get_config() == {"name": "double", "input_size": 2}
        traced = tf.function(lambda x: rebuilt(x))
        np.testing.assert_array_equal(traced(tf.ones((1, 2))).numpy(), [[2.0, 2.0]])
        np.testing.assert_array_equal(traced(-tf.ones((1, 2))).numpy(), [[-1.0, -1.0]])


class TestLinearTransformation:
    def test_weights_exist_after_construction(self, linear):
        (weight,) = linear.weights
        assert weight.shape == (3, 2) and weight.trainable
        assert list(linear.regularization_losses) == [weight]
        assert linear.get_config() == {"name": "proj", "input_size": 3, "output_size": 2}
        assert str(inspect.signature(LinearTransformation.__init__)) == (
            "(self, name, input_size, output_size)"
        )

    @pytest.mark.parametrize("shape", [(4, 3), (2, 5, 3)], ids=["rank-2", "rank-3"])
    def test_call_projects_last_axis(self, linear, shape):
        linear.set_weights([np.arange(6, dtype=np.float32).reshape(3, 2)])
        out = linear(tf.ones(shape), training=True)
        assert out.shape == shape[:-1] + (2,)
        np.testing.assert_allclose(out.numpy().reshape(-1, 2)[0], [6.0, 9.0])

    def test_traced_and_fitted(self):
        inputs = tf_keras.Input((3,))
        layer = LinearTransformation("proj", 3, 1)
        model = tf_keras.Model(inputs, layer(inputs))
        model.compile(optimizer=tf_keras.optimizers.SGD(0.1), loss="mse")
        before = layer.get_weights()[0].copy()
        model.fit(np.ones((8, 3), np.float32), np.ones((8, 1), np.float32), epochs=2, verbose=0)
        assert not np.allclose(layer.get_weights()[0], before)
        traced = tf.function(lambda x: layer(x))
        np.testing.assert_allclose(traced(tf.ones((1, 3))), layer(tf.ones((1, 3))))

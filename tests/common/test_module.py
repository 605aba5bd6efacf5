import inspect

import numpy as np
import pytest
import tensorflow as tf

import quillane.common
from quillane.common import module
from quillane.common.module import module_registry, register, tensorflow_name_scoped
from quillane.common.transformations.transformation import Transformation


class Named:
    """A plain object with the stored name the decorator reads."""

    def __init__(self, name):
        self._name = name
        self.calls = 0

    @tensorflow_name_scoped
    def make(self, a, b=2, *, c=3):
        """Report the arguments."""
        self.calls += 1
        return a, b, c

    @tensorflow_name_scoped
    def op_name(self):
        return tf.constant(0.0, name="c").name

    @tensorflow_name_scoped
    def fail(self):
        tf.constant(0.0, name="inside")
        raise RuntimeError("boom")


class Scaled(Transformation):
    def __init__(self, name):
        super().__init__(name, 1, 1)

    @tensorflow_name_scoped
    def call(self, inputs, **kwargs):
        if tf.reduce_sum(inputs) > 0:
            return tf.identity(inputs * 3.0, name="out")
        return tf.identity(inputs, name="out")


@pytest.fixture
def registry():
    before = dict(module_registry)
    yield module_registry
    module_registry.clear()
    module_registry.update(before)


class TestRegister:
    def test_register_stores_once(self, registry):
        assert register("test-net", int) is None
        assert registry["test-net"] is int
        with pytest.raises(AssertionError, match="^$"):
            register(name="test-net", module=float)
        assert registry["test-net"] is int

    def test_package_registers_networks(self):
        from quillane.common.transformations.mlp import MlpTransformation
        from quillane.common.transformations.resnet import ResnetTransformation

        assert module.module_registry is quillane.common.module_registry
        assert module_registry["resnet"] is ResnetTransformation
        assert module_registry["mlp"] is MlpTransformation


class TestTensorflowNameScoped:
    def test_passes_arguments_and_result(self):
        obj = Named("obj")
        assert obj.make(1) == (1, 2, 3)
        assert obj.make(1, 5, c=7) == (1, 5, 7)
        assert obj.make(a=4, b=6) == (4, 6, 3)
        assert obj.calls == 3

    def test_keeps_identity_of_method(self):
        assert Named.make.__name__ == "make"
        assert Named.make.__qualname__ == "Named.make"
        assert Named.make.__doc__ == "Report the arguments."
        spec = inspect.getfullargspec(Named.make)
        assert (spec.args, spec.varargs, spec.varkw) == (["self"], "args", "kwargs")
        assert Named.make.__wrapped__.__name__ == "make"

    @pytest.mark.parametrize(
        ("name", "scope"),
        [("encoder", "encoder.op_name"), (" my obj(1)", ".my_obj_1_.op_name"),
         ("a.b", "a.b.op_name")],
    )
    def test_scope_name(self, name, scope):
        with tf.Graph().as_default():
            op_name = Named(name).op_name()
        assert op_name == f"{scope}/c:0"

    def test_name_is_read_at_each_call(self):
        obj = Named("first")
        with tf.Graph().as_default():
            obj.op_name()
            obj._name = "second"
            assert obj.op_name() == "second.op_name/c:0"

    def test_scope_is_left_on_error(self):
        with tf.Graph().as_default():
            with pytest.raises(RuntimeError, match="^boom$"):
                Named("obj").fail()
            assert tf.constant(0.0, name="after").name == "after:0"

    def test_missing_name_fails_before_the_call(self):
        obj = Named("obj")
        del obj._name
        with pytest.raises(AttributeError, match="_name"):
            obj.make(0)
        assert obj.calls == 0

    def test_layer_call_is_scoped_and_traced(self):
        layer = Scaled("scaled")
        traced = tf.function(lambda x: layer(x))
        np.testing.assert_array_equal(traced(tf.ones((1, 1))).numpy(), [[3.0]])
        np.testing.assert_array_equal(traced(-tf.ones((1, 1))).numpy(), [[-1.0]])
        graph = traced.get_concrete_function(tf.TensorSpec((1, 1))).graph
        assert any("scaled.call/" in op.name for op in graph.get_operations())
        np.testing.assert_array_equal(layer(tf.ones((1, 1))).numpy(), [[3.0]])

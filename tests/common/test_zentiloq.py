import numpy as np
import pytest
import tensorflow as tf

from quillane.common.losses import ZentiloqLoss, zentiloq_loss
from quillane.common.values import CategoricalValue, ContinuousValue, DataFrameValue


def frame_value(*sizes):
    values = {f"c{i}": CategoricalValue(f"c{i}", n - 1) for i, n in enumerate(sizes)}
    values["x"] = ContinuousValue("x")
    return DataFrameValue("df", values)


def inputs(codes):
    return {k: tf.constant(np.asarray(v)[:, None]) for k, v in codes.items()}


@pytest.mark.parametrize(("sizes", "want"), [((2, 2), np.log(4)), ((2, 3), np.log(6))])
def test_equal_logits(sizes, want):
    df_value = frame_value(*sizes)
    outputs = {f"c{i}": tf.zeros((3, 1, n)) for i, n in enumerate(sizes)}
    got = ZentiloqLoss()(inputs({"c0": [1, 0, 1], "c1": [1, 1, 0]}), outputs, df_value)
    np.testing.assert_allclose(got, [want] * 3, rtol=1e-5)


def test_pairs_and_zero_results():
    df_value = frame_value(2, 3, 4)
    codes = inputs({"c0": [0, 1], "c1": [2, 3], "c2": [1, 2]})
    outputs = {k: tf.random.normal((2, 1, n)) for k, n in zip(["c0", "c1", "c2"], [2, 3, 4])}
    every = zentiloq_loss(codes, outputs, df_value)
    listed = zentiloq_loss(codes, outputs, df_value, [("c0", "c1"), ("c0", "c2"), ("c1", "c2")])
    np.testing.assert_allclose(every, listed, rtol=1e-6)
    # code 3 is outside c1's 3 codes: that pair adds 0 for the second row
    only = zentiloq_loss(codes, outputs, df_value, [("c1", "c2"), ("x", "c0")])
    assert float(only[1]) == 0.0
    zeros = zentiloq_loss(codes, outputs, df_value, [])
    assert zeros.dtype == tf.float32 and zeros.numpy().tolist() == [0.0, 0.0]
    with pytest.raises(TypeError):
        zentiloq_loss(codes, outputs, df_value, (("c0", "c1"),))


def test_float_codes_as_the_engine_feeds_them():
    # The engine feeds every column as float32; a missing code counts 0, like one out of range.
    df_value = frame_value(2, 3)
    outputs = {"c0": tf.random.normal((3, 1, 2)), "c1": tf.random.normal((3, 1, 3))}
    ints = zentiloq_loss(inputs({"c0": [1, 0, 1], "c1": [2, 1, 5]}), outputs, df_value)
    floats = zentiloq_loss(inputs({"c0": np.float32([1, 0, 1]), "c1": np.float32([2, 1, np.nan])}),
                           outputs, df_value)
    np.testing.assert_allclose(floats, ints, rtol=1e-6)
    assert float(floats[2]) == 0.0

import re

import numpy as np
import pytest
import tensorflow as tf

from quillane.common.values import (
    CategoricalValue,
    ContinuousValue,
    DataFrameValue,
    DateValue,
    DecomposedContinuousValue,
    Value,
)
from quillane.common.values.quellisant import (
    output_association_tensors,
    tf_joint_prob_tensor,
    tf_masked_probs,
    unflatten_joint_sample,
)
from quillane.config import CategoricalConfig, ContinuousConfig, DecomposedContinuousConfig


def col(values, dtype=tf.float32):
    return tf.constant(np.asarray(values, dtype=float)[:, None], dtype=dtype)


def date_feed(name, n=4):
    feed = {name: col(np.linspace(-1, 1, n))}
    for part in ("hour", "dow", "day", "month"):
        feed[f"{name}_{part}"] = col(np.arange(n) + 1)
    return feed


@pytest.fixture
def frame_value():
    return DataFrameValue(
        "df",
        {
            "c": CategoricalValue("c", 3, config=CategoricalConfig(embedding_size=5)),
            "x": ContinuousValue("x", config=ContinuousConfig(continuous_weight=2.0)),
            "d": DateValue("d"),
        },
    )


@pytest.fixture
def feed():
    return {"c": col([1, 2, 3, 0]), "x": col([0.5, np.nan, 1.0, -1.0]), **date_feed("d")}


class TestValue:
    @pytest.mark.parametrize(
        ("column", "scope"),
        [("age", "age"), ("a.b", "a.b"), ("my col", "my_col"), ("-x", ".x")],
    )
    def test_names(self, column, scope):
        value = ContinuousValue(column)
        with tf.Graph().as_default():
            x = value.unify_inputs(tf.compat.v1.placeholder(tf.float32, (None, 1)))
        assert (value.name, value.columns(), list(value.input_tensors())) == (
            column, [column], [column])
        assert x.name.startswith(scope + ".unify_inputs/")
        assert str(value) == "continuous_value"

    def test_base_protocol(self):
        value = Value("v")
        assert (str(value), value.learned_input_size(), value.learned_output_size()) == (
            "_value", 0, 0)
        assert value.output_tensors(tf.zeros((2, 0))) == () and float(value.loss(None, None)) == 0
        with pytest.raises(NotImplementedError) as err:
            value.unify_inputs(None)
        assert err.value.args == ()
        assert value.regularization_losses is not value.regularization_losses
        assert value.to_dict() == {"class_name": "Value", "config": {"name": "v"}, "weights": []}

    @pytest.mark.parametrize("bad", [None, 3, type("S", (str,), {})("x")])
    def test_name_must_be_str(self, bad, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("name", "str", type(bad).__name__)):
            ContinuousValue(bad)

    def test_lookup_by_class_name(self):
        d = {"class_name": "Nothing", "config": {"name": "n"}, "weights": []}
        with pytest.raises(AssertionError):
            Value.from_config_and_class(d)
        d = ContinuousValue("n").to_dict()
        assert type(CategoricalValue.from_config_and_class(d)) is ContinuousValue
        with pytest.raises(TypeError):
            Value.from_dict_and_class(None)


class TestColumnValues:
    def test_widths_and_shapes(self, frame_value, feed):
        c, x, d = frame_value["c"], frame_value["x"], frame_value["d"]
        assert (c.num_categories_with_nan, c.learned_input_size(), c.learned_output_size()) == (
            4, 5, 4)
        assert (x.learned_input_size(), x.learned_output_size()) == (1, 1)
        assert [v.name for v in d.child_values] == ["d_hour", "d_dow", "d_day", "d_month"]
        assert [v.num_categories for v in d.child_values] == [24, 7, 31, 12]
        assert d.learned_output_size() == 1 and x.dtype == "float32"
        assert c.unify_inputs(feed["c"]).shape == (4, 1, 5)
        assert frame_value.unify_inputs(feed).shape == (4, 1, frame_value.learned_input_size())
        assert c.loss_metric.name == "c-loss" and [w.name for w in c.weights] == [
            "embeddings:0", "frequencies:0"]

    def test_missing_numbers_are_zero_inputs_and_left_out_of_the_loss(self):
        value = ContinuousValue("x", config=ContinuousConfig(continuous_weight=2.0))
        xs = col([1.0, np.nan, 3.0])
        np.testing.assert_array_equal(value.unify_inputs([xs]).numpy().ravel(), [1, 0, 3])
        y = tf.constant([[[0.0]], [[100.0]], [[1.0]]])
        assert float(value.loss(y, xs)) == pytest.approx(2.0 * (1 + 4) / 2)

    @pytest.mark.parametrize("dtype", [tf.float32, tf.int64, tf.float64])
    def test_codes_of_any_dtype_and_out_of_range(self, dtype):
        value = CategoricalValue("c", 2)
        emb = value.embeddings.numpy()
        got = value.unify_inputs(tf.cast(tf.constant([[1], [2], [7], [-1]]), dtype)).numpy()
        np.testing.assert_allclose(got[:, 0], emb[[1, 2, 0, 0]])

    def test_argmax_without_sampling(self):
        value = CategoricalValue("c", 3)
        (codes,) = value.output_tensors(tf.constant([[[0.0, 0.0, 9.0, 0.0]]]), sample=False)
        assert codes.dtype == tf.int64 and codes.numpy().tolist() == [[2]]


    @pytest.mark.parametrize("sample", [True, False], ids=["drawn", "argmax"])
    def test_refused_missing_slot_is_never_given(self, sample):
        value = CategoricalValue("c", 2)
        value.frequencies.assign([0.6, 0.3, 0.1])
        # The missing slot 0 holds nearly all the mass.
        y = tf.tile(tf.constant([[[9.0, 0.0, -1.0]]]), [500, 1, 1])
        (codes,) = value.output_tensors(y, sample=sample, produce_nans=False)
        assert set(codes.numpy().ravel()) <= {1, 2} and 1 in codes.numpy()
        (codes,) = value.output_tensors(y, sample=sample)
        assert 0 in codes.numpy()

    def test_a_value_of_missing_values_only_still_draws(self):
        value = CategoricalValue("c", 1)
        value.frequencies.assign([1.0, 0.0])
        (codes,) = value.output_tensors(tf.zeros((4, 1, 2)), produce_nans=False)
        assert codes.numpy().ravel().tolist() == [0, 0, 0, 0]


class TestDataFrameValue:
    def test_refusal_of_missing_values_reaches_every_column(self, frame_value):
        frame_value["c"].frequencies.assign([0.7, 0.1, 0.1, 0.1])
        width = frame_value.learned_output_size()
        y = tf.concat([tf.fill((300, 1, 1), 9.0), tf.zeros((300, 1, width - 1))], axis=-1)
        out = frame_value.output_tensors(y, produce_nans=False)
        assert 0 not in out["c"][0].numpy()
    def test_round_trip_by_class_name(self, frame_value, feed):
        for v in frame_value["c"].trainable_weights:
            v.assign(tf.random.normal(v.shape))
        frame_value["c"].frequencies.assign([0.1, 0.2, 0.3, 0.4])
        d = frame_value.to_dict()
        copy = Value.from_dict_and_class(d)
        assert type(copy) is DataFrameValue and copy is not frame_value
        assert copy.get_config() == frame_value.get_config()
        assert d["config"]["values"]["c"]["config"]["config"] == {
            "categorical_weight": 3.5, "embedding_size": 5}
        for a, b in zip(copy.get_weights(), frame_value.get_weights()):
            np.testing.assert_array_equal(a, b)
        np.testing.assert_allclose(copy.unify_inputs(feed), frame_value.unify_inputs(feed))
        y = tf.random.normal((4, 1, frame_value.learned_output_size()))
        got, want = copy.output_tensors(y, sample=False), frame_value.output_tensors(y, sample=False)
        assert list(got) == ["c", "x", "d"]
        for k in got:
            np.testing.assert_allclose(got[k][0], want[k][0])
        assert copy["x"].continuous_weight == 2.0

    def test_losses_per_column(self, frame_value, feed):
        y = tf.zeros((4, 1, frame_value.learned_output_size()))
        losses = frame_value.loss(y, feed)
        assert list(losses) == ["c-loss", "x-loss", "d-loss"]
        assert float(losses["c-loss"]) == pytest.approx(3.5 * np.log(4), rel=1e-5)

    def test_losses_per_entry(self, frame_value, feed):
        # Sequences of 4 entities by 2 steps: one loss per entity and step, 0 where x is missing.
        seq = {k: tf.tile(v, (1, 2)) for k, v in feed.items()}
        y = tf.random.normal((4, 2, frame_value.learned_output_size()))
        per_entry = frame_value.loss(y, seq, per_entry=True)
        means = frame_value.loss(y, seq)
        assert all(v.shape == (4, 2) for v in per_entry.values())
        assert np.all(per_entry["x-loss"].numpy()[1] == 0.0)
        for key in ["c-loss", "d-loss"]:
            assert float(tf.reduce_mean(per_entry[key])) == pytest.approx(float(means[key]),
                                                                          rel=1e-5)
        present = per_entry["x-loss"].numpy()[[0, 2, 3]]
        assert present.mean() == pytest.approx(float(means["x-loss"]), rel=1e-5)

    def test_empty(self):
        empty = DataFrameValue("e", {})
        assert (empty.learned_input_size(), empty.columns(), empty.metrics) == (0, [], [])
        assert empty.unify_inputs({}).shape == (1, 0)
        assert empty.output_tensors(None) == {} and empty.loss(None, {}) == {}

    def test_mapping_and_sum(self, frame_value):
        other = DataFrameValue("o", {"x": ContinuousValue("x"), "z": ContinuousValue("z")})
        total = frame_value + other
        assert (repr(total), list(total)) == ("DataFrameValue(name=df)", ["c", "x", "d", "z"])
        assert total["x"] is other["x"] and (other + frame_value).name == "o"
        assert "c" in frame_value and frame_value == frame_value
        with pytest.raises(TypeError, match=re.escape("(expected str, got int)")):
            frame_value.get(1)
        with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping"):
            DataFrameValue.from_config(None)

    def test_identifier_and_rules_come_first(self, frame_value):
        frame_value.identifier_label = "x"
        y = tf.zeros((2, 1, frame_value.learned_output_size()))
        out = frame_value.output_tensors(y, identifier=tf.constant([1, 2]))
        assert list(out) == ["x", "c", "d"] and isinstance(out["x"], tuple)

    def test_output_signature(self, frame_value):
        spec = frame_value.compute_output_signature({"c": tf.TensorSpec((None, 1))})
        assert spec == tf.TensorSpec((None, frame_value.learned_input_size()), tf.float32)


class Rule:
    def __init__(self, associations, nan_associations=(), binding_mask=None):
        self.associations = list(associations)
        self.nan_associations = list(nan_associations)
        self.binding_mask = binding_mask


class TestJointSampling:
    def test_only_allowed_pairs(self):
        rule = Rule(["a", "b"], binding_mask=np.eye(2, dtype=np.int32))
        y = {"a": tf.random.normal((200, 3)), "b": tf.random.normal((200, 3))}
        out = output_association_tensors(rule, y)
        np.testing.assert_array_equal(out["a"], out["b"])
        assert set(out["a"].numpy()) <= {1, 2} and out["a"].dtype == tf.int64

    def test_indicator_and_rank_3(self):
        mask = np.array([[1, 0], [0, 1], [1, 0]], dtype=np.int32)
        rule = Rule(["a"], ["b"], binding_mask=mask)
        out = output_association_tensors(
            rule, {"a": tf.random.normal((50, 2, 4)), "b_nan": tf.random.normal((50, 2, 3))})
        assert list(out) == ["a", "b_nan"] and out["a"].shape == (100,)
        pairs = set(zip(out["a"].numpy(), out["b_nan"].numpy()))
        assert pairs <= {(1, 1), (2, 2), (3, 1)}

    def test_underflowed_row_draws_uniformly_among_allowed_cells(self):
        mask = np.array([[0, 1], [1, 0]], dtype=np.int32)
        joint = tf.constant([[[1.0, 0.0], [0.0, 0.0]]] * 400)
        probs = tf_masked_probs(joint, mask)
        np.testing.assert_allclose(probs[0], [[0, 0.5], [0.5, 0]])
        rule = Rule(["a", "b"], binding_mask=mask)
        big = tf.constant([[0.0, 200.0, -200.0]] * 400)
        out = output_association_tensors(rule, {"a": big, "b": big})
        assert set(zip(out["a"].numpy(), out["b"].numpy())) == {(1, 2), (2, 1)}

    def test_tensor_routines(self):
        p1, p2 = tf.constant([[0.2, 0.8]]), tf.constant([[0.1, 0.3, 0.6]])
        joint = tf_joint_prob_tensor(p1, p2)
        np.testing.assert_allclose(joint[0], np.outer(p1[0], p2[0]))
        assert tf_joint_prob_tensor(p1, p2, tf.ones((1, 4))).shape == (1, 2, 3, 4)
        axes = unflatten_joint_sample(tf.range(6, dtype=tf.int64), (2, 3))
        assert [a.numpy().tolist() for a in axes] == [[0, 0, 0, 1, 1, 1], [0, 1, 2, 0, 1, 2]]
        with pytest.raises(TypeError):
            unflatten_joint_sample(tf.range(6, dtype=tf.int64), [2, 3])

    @pytest.mark.parametrize(
        ("rule", "y", "error", "message"),
        [(Rule(["a"]), {"a": tf.zeros((1, 3))}, ValueError,
          "Cannot apply an Association rule without a binding mask, please ensure the "
          "Association object has called .extract(df)"),
         (Rule(["a"], binding_mask=np.ones(2)), {}, KeyError, "Column name: a in Association"),
         (Rule(["a"], binding_mask=np.ones(3)), {"a": tf.zeros((1, 3))}, ValueError,
          "Mask shape doesn't match joint probability's shape (ignoring batch dimension).")],
        ids=["no-mask", "missing-column", "shape"],
    )
    def test_errors(self, rule, y, error, message):
        with pytest.raises(error, match=re.escape(message)):
            output_association_tensors(rule, y)


class TestDecomposedContinuousValue:
    def test_parts_and_loss(self):
        config = DecomposedContinuousConfig(continuous_weight=2.0, low_freq_weight=1.0,
                                            high_freq_weight=3.0)
        value = DecomposedContinuousValue("price", config=config)
        assert (value.low_freq_value.name, value.high_freq_value.name) == (
            "price-low-freq", "price-high-freq")
        assert str(value) == "decomposedcontinuous_value" and value.learned_output_size() == 2
        xs = [col([1.0, 2.0]), col([0.0, 0.0])]
        assert value.unify_inputs(xs).shape == (2, 1, 2)
        y = tf.constant([[1.0, 1.0], [2.0, 1.0]])
        # low part exact, high part off by 1 in both rows: 2 * (0 + 3 * 1)
        assert float(value.loss(y, xs)) == pytest.approx(6.0)
        with pytest.raises(NotImplementedError):
            value.loss(tf.zeros((2,)), xs)
        with pytest.raises(NotImplementedError):
            value.to_dict()
        with pytest.raises(NotImplementedError):
            DecomposedContinuousValue.from_dict({})

import numpy as np
import pytest
import tensorflow as tf

from quillane.common.transformations.lstm import LstmTransformation


def shapes(result):
    if isinstance(result, tuple):
        return tuple(tuple(r.shape) for r in result)
    return tuple(result.shape)


@pytest.fixture
def batch():
    return np.random.default_rng(0).normal(size=(2, 5, 3)).astype(np.float32)


class TestLstmTransformation:
    @pytest.mark.parametrize(
        ("output_size", "flags", "units", "rank3", "rank2"),
        [
            (8, {}, 8, (2, 5, 8), (5, 8)),
            (8, {"return_sequences": False}, 8, (2, 8), (8,)),
            (8, {"return_state": True}, 4, (2, 8), (8,)),
            (8, {"return_state": True, "return_sequences": False}, 4, (2, 8), (8,)),
            (8, {"return_state_and_x": True}, 8, ((2, 16), (2, 5, 8)), ((16,), (5, 8))),
            (
                8,
                {"return_state_and_x": True, "return_sequences": False},
                8,
                ((2, 16), (2, 8)),
                ((16,), (8,)),
            ),
            (8, {"return_state": True, "return_state_and_x": True}, 4, (2, 8), (8,)),
        ],
    )
    def test_result_shapes(self, batch, output_size, flags, units, rank3, rank2):
        layer = LstmTransformation("l", 3, output_size, **flags)
        assert layer.units == units
        assert shapes(layer(batch)) == rank3
        assert shapes(layer(batch[0])) == rank2

    def test_odd_joined_state_is_refused(self):
        with pytest.raises(AssertionError):
            LstmTransformation("l", 3, 7, return_state=True)

    @pytest.mark.parametrize("single", [True, False], ids=["rank2", "rank3"])
    def test_returned_state_feeds_back(self, batch, single):
        # units (4) differ from input_size (3): the state splits into halves of `units`.
        layer = LstmTransformation("l", 3, 8, return_state=True)
        x = batch[0] if single else batch
        state = layer(x)
        assert shapes(layer(x, state=state)) == shapes(state)

    def test_state_halves_are_h0_and_c0(self, batch):
        layer = LstmTransformation("l", 3, 8, return_sequences=False, return_state=True)
        state = np.random.default_rng(1).normal(size=(2, 8))
        _, h, c = layer.lstm(
            batch,
            initial_state=[
                tf.constant(state[:, :4], tf.float32),
                tf.constant(state[:, 4:], tf.float32),
            ],
        )
        np.testing.assert_allclose(
            layer(batch, state=state).numpy(), tf.concat([h, c], 1).numpy(), rtol=1e-5
        )
        single = layer(batch[0], state=state[0]).numpy()
        _, h, c = layer.lstm(
            batch[:1],
            initial_state=[
                tf.constant(state[:1, :4], tf.float32),
                tf.constant(state[:1, 4:], tf.float32),
            ],
        )
        np.testing.assert_allclose(single, tf.concat([h, c], 1).numpy()[0], rtol=1e-5)

    def test_zero_state_is_no_state(self, batch):
        layer = LstmTransformation("l", 3, 3)
        np.testing.assert_allclose(
            layer(batch[0], state=np.zeros(6)).numpy(), layer(batch[0]).numpy(), rtol=1e-6
        )

    def test_keywords_are_ignored(self, batch):
        layer = LstmTransformation("l", 3, 4)
        np.testing.assert_array_equal(
            layer(batch, training=True).numpy(), layer(batch, training=False).numpy()
        )

    def test_ground_truth_needs_assignable_inputs(self, batch):
        layer = LstmTransformation("l", 3, 4)
        with pytest.raises(TypeError):
            layer(batch, ground_truth=batch)

    def test_config_rebuilds(self):
        layer = LstmTransformation("l", 3, 8, return_state=True)
        config = layer.get_config()
        assert config == {
            "name": "l",
            "input_size": 3,
            "output_size": 8,
            "return_state": True,
            "return_sequences": True,
            "return_state_and_x": False,
        }
        assert LstmTransformation(**config).units == 4

    def test_no_regularization(self):
        assert list(LstmTransformation("l", 3, 4).regularization_losses) == []

    def test_traced(self, batch):
        layer = LstmTransformation("l", 3, 8, return_state_and_x=True)
        fn = tf.function(
            lambda x, s: layer(x, state=s),
            input_signature=[tf.TensorSpec((None, None, 3)), tf.TensorSpec((None, 16))],
        )
        state, outputs = fn(batch, np.zeros((2, 16), np.float32))
        assert (state.shape, outputs.shape) == ((2, 16), (2, 5, 8))

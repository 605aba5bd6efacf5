import matplotlib.pyplot as plt
import numpy as np
import pytest
import tensorflow as tf
import tf_keras
from tensorflow.python.ops import summary_ops_v2

from quillane.common.util import (
    RE_END,
    RE_START,
    get_initializer,
    get_regularizer,
    make_tf_compatible,
    plot_to_tf_image,
    record_summaries_every_n_global_steps,
    regularization_penalties,
)


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("", ""),
        ("age", "age"),
        ("a.b", "a.b"),
        ("1st col", "1st_col"),
        ("_id", ".id"),
        (" x", ".x"),
        ("__", "._"),
        ("my-col/x", "my_col_x"),
        ("x y z", "x_y_z"),
        ("é", "."),
        ("na\u00efve", "na_ve"),
        ("nai\u0308ve", "nai_ve"),
        ("\U0001f600ab", ".ab"),
        (12, "12"),
        (None, "None"),
    ],
)
def test_make_tf_compatible(value, expected):
    assert make_tf_compatible(value) == expected
    # The same substitutions as the module's two patterns.
    assert RE_END.sub("_", RE_START.sub(".", str(value))) == expected


class TestGetInitializer:
    @pytest.mark.parametrize(
        ("name", "cls", "config"),
        [
            ("normal", "RandomNormal", {"mean": 0.0, "stddev": 0.01}),
            ("normal-small", "RandomNormal", {"mean": 0.0, "stddev": 0.001}),
            ("normal-large", "RandomNormal", {"mean": 0.0, "stddev": 1.0}),
            ("glorot-normal", "GlorotNormal", {}),
            ("orthogonal", "Orthogonal", {"gain": 1.0}),
            ("orthogonal-small", "Orthogonal", {"gain": 0.01}),
            ("ones", "Ones", {}),
            ("zeros", "Zeros", {}),
        ],
    )
    def test_table(self, name, cls, config):
        initializer = get_initializer(initializer=name)
        assert type(initializer) is getattr(tf_keras.initializers, cls)
        assert config.items() <= initializer.get_config().items()
        assert initializer.get_config().get("seed") is None

    def test_new_object_per_call(self):
        assert get_initializer("normal") is not get_initializer("normal")
        np.testing.assert_array_equal(get_initializer("zeros")((2,)).numpy(), [0.0, 0.0])

    @pytest.mark.parametrize("name", ["Zeros", "normal ", "uniform", None, 0])
    def test_unknown_name(self, name):
        with pytest.raises(NotImplementedError, match="^$"):
            get_initializer(name)


class TestGetRegularizer:
    @pytest.mark.parametrize(
        ("name", "weight"),
        [("l2", 0.0), ("l1", 0), ("none", 5.0), ("l2", -0.0)],
    )
    def test_switched_off(self, name, weight):
        assert get_regularizer(name, weight) is tf.compat.v1.no_regularizer

    def test_l2_halves_the_weight(self):
        regularizer = get_regularizer(regularizer="l2", weight=2.0)
        assert type(regularizer) is tf_keras.regularizers.L2
        assert regularizer.l2 == pytest.approx(1.0)
        assert float(regularizer(tf.constant([1.0, 2.0]))) == pytest.approx(5.0)

    def test_unknown_name(self):
        with pytest.raises(NotImplementedError, match="^$"):
            get_regularizer("l1", 1.0)

    @pytest.mark.parametrize("weight", [-1.0, float("nan")])
    def test_weight_must_be_non_negative(self, weight):
        with pytest.raises(AssertionError, match="^$"):
            get_regularizer("none", weight)

    def test_penalties_skip_switched_off_regularizer(self):
        weights = [tf.Variable([1.0, 2.0]), tf.Variable([[3.0]])]
        assert regularization_penalties(get_regularizer("none", 1.0), weights) == []
        penalties = regularization_penalties(get_regularizer("l2", 2.0), weights)
        assert [float(p) for p in penalties] == pytest.approx([5.0, 9.0])


class TestRecordSummaries:
    @staticmethod
    def due_steps(n, step, steps, traced=False):
        def due():
            with record_summaries_every_n_global_steps(n, step):
                return summary_ops_v2.should_record_summaries()

        check = tf.function(due) if traced else due
        out = []
        for i in steps:
            step.assign(i)
            if bool(check()):
                out.append(i)
        return out

    @pytest.fixture
    def step(self, tmp_path):
        writer = tf.summary.create_file_writer(str(tmp_path))
        with writer.as_default():
            yield tf.Variable(0, dtype=tf.int64)

    @pytest.mark.parametrize(
        ("n", "expected"),
        [(0, []), (1, list(range(11))), (5, [0, 5, 10]), (-3, [0, 3, 6, 9])],
    )
    @pytest.mark.parametrize("traced", [False, True], ids=["eager", "graph"])
    def test_due_steps(self, step, n, expected, traced):
        assert self.due_steps(n, step, range(11), traced) == expected

    @pytest.mark.parametrize("bad", [True, 1.0, None, "5"])
    def test_n_must_be_int(self, bad, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("n", "int", type(bad).__name__)):
            record_summaries_every_n_global_steps(bad, tf.Variable(0, dtype=tf.int64))


class TestPlotToTfImage:
    def test_image_of_current_figure(self):
        figure = plt.figure(figsize=(2, 1))
        plt.plot([0, 1], [0, 1])
        image = plot_to_tf_image(figure)
        assert image.shape == (1, 100, 200, 4) and image.dtype == tf.uint8
        assert not plt.fignum_exists(figure.number)

    def test_saves_the_current_figure_and_closes_the_given_one(self):
        given = plt.figure(figsize=(2, 1))
        current = plt.figure(figsize=(1, 3))
        try:
            assert plot_to_tf_image(given).shape == (1, 300, 100, 4)
            assert not plt.fignum_exists(given.number)
            assert plt.fignum_exists(current.number)
        finally:
            plt.close(current)

import numpy as np
import pytest
import tensorflow as tf
import tf_keras

from quillane.common.tovarin import LearningManager, SimpleManager
from quillane.common.tovarin.tovarin import C1, C4, RE

FULL, EDGE = "\u2588", ("\u2560", "\u2563")


@pytest.mark.parametrize(
    ("x", "length", "inside"),
    [(0.0, 20, " " * 20), (0.03, 20, "\u258c" + " " * 19), (0.5, 20, FULL * 10 + " " * 10),
     (0.99, 20, FULL * 19 + "\u258a"), (1.0, 20, FULL * 20), (1 / 3, 10, FULL * 3 + "\u258e" + " " * 6),
     (0.0, 0, "")],
)
def test_bars(x, length, inside):
    assert SimpleManager("m", 10).bar(x, length) == EDGE[0] + inside + EDGE[1]


def test_spinner_bars():
    manager = LearningManager("m", 0.0, 3)
    assert manager.bar(0.0, 20, 9) == EDGE[0] + "\u28ef" + " " * 19 + EDGE[1]
    assert manager.bar(1.0, 20, 8) == EDGE[0] + FULL * 20 + "\u28f7" + EDGE[1]
    assert manager.full_bar(1.0, 20) == SimpleManager("m", 1).bar(1.0, 20)


def model(learning_rate=0.01):
    inputs = tf_keras.Input((2,))
    m = tf_keras.Model(inputs, tf_keras.layers.Dense(1)(inputs))
    m.compile(optimizer=tf_keras.optimizers.SGD(learning_rate), loss="mse")
    return m


def test_simple_manager_stops_after_its_steps(capsys):
    data = tf.data.Dataset.from_tensors((tf.ones((4, 2)), tf.ones((4, 1)))).repeat()
    manager = SimpleManager("loss", 30)
    history = model().fit(data, steps_per_epoch=10, epochs=50, callbacks=[manager], verbose=0)
    out = capsys.readouterr().out
    assert manager.completed_steps == 30 and len(history.history["loss"]) == 3
    assert out.endswith(f"\rTraining Step 30 of 30 {C4}{EDGE[0]}{FULL * 20}{EDGE[1]}{RE} \nDone.\n")


def test_learning_manager_stops_when_the_loss_never_improves(capsys):
    # Nothing is learnt at a learning rate of 0, so the loss never improves.
    data = tf.data.Dataset.from_tensors((tf.ones((4, 2)), tf.ones((4, 1)))).repeat()
    manager = LearningManager("loss", min_delta=0.0001, patience=3, verbose=2)
    history = model(0.0).fit(data, steps_per_epoch=5, epochs=100, callbacks=[manager], verbose=0)
    assert len(history.history["loss"]) == 4 and manager.longest_wait == 3
    out = capsys.readouterr().out
    assert out.startswith("\rTraining " + C1) and out.endswith(" Done.\n")
    with pytest.raises(TypeError):
        LearningManager("m", 0.0, 3, length=2.0)

import re

import numpy as np
import pytest
import tensorflow as tf
import tf_keras

from quillane.common.tovarin import LearningManager, PlateauManager, SimpleManager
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


def model(learning_rate=0.01, steps_per_execution=1):
    inputs = tf_keras.Input((2,))
    m = tf_keras.Model(inputs, tf_keras.layers.Dense(1)(inputs))
    m.compile(optimizer=tf_keras.optimizers.SGD(learning_rate), loss="mse",
              steps_per_execution=steps_per_execution)
    return m


# A model that runs several steps per call reports once for all of them: the count is of steps.
@pytest.mark.parametrize("per_call", [1, 5])
def test_simple_manager_stops_after_its_steps(capsys, per_call):
    data = tf.data.Dataset.from_tensors((tf.ones((4, 2)), tf.ones((4, 1)))).repeat()
    manager = SimpleManager("loss", 30)
    m = model(steps_per_execution=per_call)
    history = m.fit(data, steps_per_epoch=10, epochs=50, callbacks=[manager], verbose=0)
    out = capsys.readouterr().out
    assert manager.completed_steps == 30 and len(history.history["loss"]) == 3
    assert int(m.optimizer.iterations.numpy()) == 30
    assert out.endswith(f"\rTraining Step 30 of 30 {C4}{EDGE[0]}{FULL * 20}{EDGE[1]}{RE} \nDone.\n")


def test_learning_manager_stops_when_the_loss_never_improves(capsys):
    # Nothing is learnt at a learning rate of 0, so the loss never improves.
    data = tf.data.Dataset.from_tensors((tf.ones((4, 2)), tf.ones((4, 1)))).repeat()
    manager = LearningManager("loss", min_delta=0.0001, patience=3, verbose=2)
    history = model(0.0).fit(data, steps_per_epoch=5, epochs=100, callbacks=[manager], verbose=0)
    assert len(history.history["loss"]) == 4 and manager.longest_wait == 3
    out = capsys.readouterr().out
    assert out.startswith("\rTraining Step 1 " + C1) and out.endswith(" Done.\n")
    assert f"\rTraining Step 20 {C1}" in out and manager.completed_steps == 20
    with pytest.raises(TypeError):
        LearningManager("m", 0.0, 3, length=2.0)


def test_learning_manager_shows_step_and_loss_at_verbosity_one(capsys):
    manager = LearningManager("loss", 0.0, 3)
    manager.on_train_batch_end(0, {"loss": 1.234})
    manager.on_train_batch_end(1, None)
    out = capsys.readouterr().out
    assert out.startswith(f"\rTraining Step 1 {C1}{EDGE[0]}\u28f7") and " loss-1.23 \r" in out
    assert out.endswith(f"\rTraining Step 2 {C1}{EDGE[0]}\u28ef{' ' * 19}{EDGE[1]}{RE} ")


class Weights:
    """A model stand-in whose weights are the epoch they were taken at."""

    def __init__(self):
        self.epoch, self.stop_training = 0, False
        self.optimizer = tf_keras.optimizers.SGD(1.0)

    def get_weights(self):
        return [self.epoch]

    def set_weights(self, weights):
        self.epoch = weights[0]


def run_epochs(callback, losses):
    model = Weights()
    callback.set_model(model)
    callback.on_train_begin()
    for epoch, loss in enumerate(losses):
        model.epoch = epoch
        callback.on_epoch_end(epoch, {"total_loss": loss})
        if model.stop_training:
            break
    callback.on_train_end({"total_loss": loss})
    return model


# The loss is lowest early (while a warming-up term barely counts), then higher but improving.
WARMING = [5.0, 1.0, 2.0, 3.0, 4.0, 3.9, 3.8, 3.8, 3.8, 3.8, 3.8, 3.8, 3.8]


@pytest.mark.parametrize(("start", "best", "stopped"), [(0, 1, 4), (4, 6, 9)])
def test_start_from_epoch_keeps_the_warm_up_out(start, best, stopped):
    manager = LearningManager("total_loss", 0.0001, 3, verbose=0, start_from_epoch=start)
    model = run_epochs(manager, WARMING)
    assert (manager.best_epoch, model.epoch, manager.stopped_epoch) == (best, best, stopped)


def test_plateau_manager_waits_for_its_start():
    plateau = PlateauManager(start_from_epoch=4, monitor="total_loss", factor=0.5, patience=2)
    model = run_epochs(plateau, WARMING)
    # Best 3.8 from epoch 6, then every two epochs without improvement halve the rate: three
    # times by epoch 12. Counting the warm-up low of epoch 1 halves it five times.
    assert plateau.best == 3.8 and float(model.optimizer.learning_rate.numpy()) == 0.125
    plain = tf_keras.callbacks.ReduceLROnPlateau(monitor="total_loss", factor=0.5, patience=2)
    assert float(run_epochs(plain, WARMING).optimizer.learning_rate.numpy()) == 0.03125
    with pytest.raises(ValueError, match=re.escape("least 0. Got -1 instead.")):
        PlateauManager(start_from_epoch=-1)

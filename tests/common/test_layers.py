"""The protocol every network layer keeps, and the layers at work in a Keras training loop."""

import numpy as np
import pytest
import tensorflow as tf
import tf_keras

from quillane.common.optimizers.optimizers import Optimizers
from quillane.common.transformations.dense import DenseTransformation
from quillane.common.transformations.gullistor import BatchNorm
from quillane.common.transformations.lstm import LstmTransformation
from quillane.common.transformations.lumiferra import GaussianEncoder, GaussianTransformation
from quillane.common.transformations.mlp import MlpTransformation
from quillane.common.transformations.modulation import ModulationTransformation
from quillane.common.transformations.residual import ResidualTransformation
from quillane.common.transformations.resnet import ResnetTransformation
from quillane.common.transformations.transformation import Transformation

RNG = np.random.default_rng(0)
X = RNG.normal(size=(6, 5, 4)).astype(np.float32)
CONDITION = RNG.normal(size=(6, 1, 2)).astype(np.float32)

LAYERS = {
    "dense": (lambda: DenseTransformation("d", 4, 3), (X,)),
    "dense-bias": (
        lambda: DenseTransformation("d", 4, 3, gullistor=False, activation="tanh"),
        (X,),
    ),
    "batch-norm": (lambda: BatchNorm(4, name="bn"), (X,)),
    "residual": (lambda: ResidualTransformation("r", 4, 3, depth=3), (X,)),
    "resnet": (lambda: ResnetTransformation("net", 4, [6, 3], depths=[1, 2]), (X,)),
    "resnet-no-bn": (
        lambda: ResnetTransformation("net", 4, [4], depths=None, gullistor=False),
        (X,),
    ),
    "mlp": (lambda: MlpTransformation("mlp", 4, [5, 3]), (X,)),
    "gaussian": (lambda: GaussianTransformation(4, 3), (X,)),
    "gaussian-encoder": (lambda: GaussianEncoder(4, 3, 5, 2), (X,)),
    "lstm": (lambda: LstmTransformation("l", 4, 6, return_state_and_x=True), (X,)),
    "modulation": (lambda: ModulationTransformation("m", 4, 2), (X, CONDITION)),
}


def as_list(result):
    return [r.numpy() for r in (result if isinstance(result, tuple) else (result,))]


@pytest.fixture(params=sorted(LAYERS))
def trained_layer(request):
    """A layer whose weights and statistics moved away from their initial values."""
    build, inputs = LAYERS[request.param]
    layer = build()
    layer(*inputs, training=True)
    layer.set_weights(
        [w + RNG.normal(scale=0.1, size=w.shape).astype(w.dtype) for w in layer.get_weights()]
    )
    return layer, inputs


@pytest.mark.parametrize("rebuild", ["build_from_registry", "from_dict"])
def test_dictionary_round_trip(trained_layer, rebuild):
    layer, inputs = trained_layer
    d = layer.to_dict()
    assert list(d) == ["class_name", "config", "weights"]
    assert d["class_name"] == type(layer).__name__
    rebuilt = (
        Transformation.build_from_registry(d)
        if rebuild == "build_from_registry"
        else type(layer).from_dict(d)
    )
    assert type(rebuilt) is type(layer)
    assert rebuilt.get_config() == d["config"]
    assert "dtype" not in d["config"] and "trainable" not in d["config"]
    weights = rebuilt.get_weights()
    assert len(weights) == len(d["weights"]) > 0
    for got, want in zip(weights, d["weights"], strict=True):
        np.testing.assert_array_equal(got, want)
    for got, want in zip(
        as_list(rebuilt(*inputs, training=False)),
        as_list(layer(*inputs, training=False)),
        strict=True,
    ):
        np.testing.assert_allclose(got, want, rtol=1e-6)


def test_every_layer_class_is_registered():
    registry = Transformation.get_registry()
    for build, _ in LAYERS.values():
        layer = build()
        assert registry[type(layer).__name__] is type(layer)


class Autoencoder(tf_keras.Model):
    def __init__(self):
        super().__init__()
        self.encoder = ResnetTransformation("encoder", 4, [16, 16], depths=1)
        self.gaussian = GaussianTransformation(16, 2)
        self.decoder = MlpTransformation("decoder", 2, [16, 4], gullistor=False, activation="none")

    def call(self, x, training=None):
        mean, stddev = self.gaussian(self.encoder(x, training=training))
        return self.decoder(mean), stddev


@pytest.mark.parametrize("shape", [(256, 1, 4), (256, 4)], ids=["rank3", "rank2"])
def test_model_fit_lowers_the_loss(shape):
    # Not tf_keras.utils.set_random_seed: it leaves a seed generator of its own behind, from
    # which every later test's initial weights would then be drawn.
    np.random.seed(0)
    tf.random.set_seed(0)
    rng = np.random.default_rng(1)
    latent = rng.normal(size=(shape[0], 2))
    x = (latent @ rng.normal(size=(2, 4))).reshape(shape).astype(np.float32)
    model = Autoencoder()
    adam = Optimizers.optimizer("adam")
    model.compile(optimizer=adam(learning_rate=0.01), loss=["mse", None])
    history = model.fit(x, x, batch_size=32, epochs=25, verbose=0)
    losses = history.history["loss"]
    assert losses[-1] < 0.25 * losses[0]
    reconstruction, stddev = model.predict(x, verbose=0)
    assert reconstruction.shape == shape and np.all(stddev > 0)


SCOPED = {
    "lstm": (lambda name: LstmTransformation(name, 4, 6), "lstm", (X,)),
    "modulation": (lambda name: ModulationTransformation(name, 4, 2), "offset", (X, CONDITION)),
}


@pytest.mark.parametrize("kind", sorted(SCOPED))
@pytest.mark.parametrize(
    ("route", "scope"),
    [
        ("method", "my_col__x_.call"),
        ("traced-method", "my_col__x_.call"),
        # The framework's layer call opens the layer's own scope around the method's.
        ("layer-call", "my col (x)/my_col__x_.call"),
    ],
)
def test_call_runs_in_the_layer_scope(kind, route, scope):
    build, sublayer, inputs = SCOPED[kind]
    layer = build("my col (x)")
    original = getattr(layer, sublayer)
    seen = []

    def spy(*args, **kwargs):
        seen.append(tf.get_current_name_scope())
        return original(*args, **kwargs)

    setattr(layer, sublayer, spy)
    if route == "layer-call":
        layer(*inputs)
    elif route == "method":
        layer.call(*inputs)
    else:
        # A name with spaces is no valid graph scope for the framework's own layer call, so the
        # traced run enters the method directly.
        tf.function(lambda *a: layer.call(*a))(*inputs)
    assert seen == [scope]

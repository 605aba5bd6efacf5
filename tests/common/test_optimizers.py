import os
import re
import subprocess
import sys
import textwrap

import pytest
import tf_keras

from quillane.common.optimizers import optimizers as optimizers_module
from quillane.common.optimizers.optimizers import Optimizers

NOT_INSTALLED = (
    "tensorflow_privacy is not installed. Please install quillane with 'pip install "
    "quillane[dp]' to get access to differential privacy features."
)


def run_with_stub(tmp_path, stub, script):
    """Run script in a fresh interpreter that finds `stub` as tensorflow_privacy."""
    (tmp_path / "tensorflow_privacy.py").write_text(textwrap.dedent(stub))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), *sys.path]))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)],
        env=env, capture_output=True, text=True, timeout=300,
    )


class TestOptimizers:
    def test_standard_table(self):
        assert list(Optimizers.optimizers_std) == ["adam", "adadelta"]
        assert Optimizers.optimizer("adam") is tf_keras.optimizers.Adam
        assert Optimizers.optimizer(name="adadelta") is tf_keras.optimizers.Adadelta
        optimizer = Optimizers.optimizer("adam")(name="optimizer", learning_rate=0.01, clipnorm=1.0)
        assert optimizer.clipnorm == 1.0

    @pytest.mark.parametrize("name", ["Adam", "", "sgd", "adagrad"])
    def test_unknown_name(self, name):
        msg = f"'optimizer' must be one of: adam, adadelta. Not '{name}'"
        with pytest.raises(ValueError, match=re.escape(msg)):
            Optimizers.optimizer(name)

    @pytest.mark.parametrize("method", [Optimizers.optimizer, Optimizers.optimizer_privacy])
    @pytest.mark.parametrize("bad", [None, 1, type("Name", (str,), {})("adam")])
    def test_name_must_be_str(self, method, bad, incorrect_type):
        with pytest.raises(TypeError, match=incorrect_type("name", "str", type(bad).__name__)):
            method(bad)

    @pytest.mark.parametrize("name", ["adam", "adadelta"])
    def test_privacy_without_tensorflow_privacy(self, name):
        assert optimizers_module.tfpr is None
        assert Optimizers.optimizers_privacy == {}
        with pytest.raises(ValueError, match=re.escape(NOT_INSTALLED)):
            Optimizers.optimizer_privacy(name)

    def test_privacy_with_tensorflow_privacy(self, tmp_path):
        stub = """
            class DPKerasAdamOptimizer: pass
            class DPKerasAdagradOptimizer: pass
            class DPKerasSGDOptimizer: pass
        """
        script = """
            import tensorflow_privacy as tfp
            from quillane.common.optimizers.optimizers import Optimizers
            print(list(Optimizers.optimizers_privacy))
            print(Optimizers.optimizer_privacy("sgd") is tfp.DPKerasSGDOptimizer)
            try:
                Optimizers.optimizer_privacy("adadelta")
            except ValueError as e:
                print(e)
        """
        result = run_with_stub(tmp_path, stub, script)
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == [
            "['adam', 'adagrad', 'sgd']",
            "True",
            "'optimizer_privacy' must be one of: adam, adagrad, sgd. Not 'adadelta'",
        ]

    def test_broken_tensorflow_privacy_stops_loading(self, tmp_path):
        result = run_with_stub(
            tmp_path,
            'raise RuntimeError("broken install")\n',
            "import quillane.common.optimizers.optimizers\n",
        )
        assert result.returncode != 0
        assert "RuntimeError: broken install" in result.stderr

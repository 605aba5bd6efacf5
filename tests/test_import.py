"""The package loads its heavy parts (SciPy's models, TensorFlow's synthesizers) on first use,
and the programs keep TensorFlow's start-up lines out of their output."""
import os
import re
import subprocess
import sys

import pytest

# a line of TensorFlow's C++ log: "2026-01-01 10:00:00.123456: I tensorflow/..."
TF_LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+: [IWEF] ", re.MULTILINE)


def python(script, env=None, timeout=120):
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=timeout, env=env)
    assert run.returncode == 0, run.stderr[-3000:]
    return run


@pytest.mark.parametrize(
    "module",
    ["quillane", "quillane.metadata", "quillane.model", "quillane.util",
     "quillane.privacy.masking"],
)
def test_packages_load_without_tensorflow(module):
    run = python(
        f"import sys, {module}\n"
        "print(sorted(m for m in sys.modules if m.startswith(('tensorflow', 'keras', 'tf_keras'))))"
    )
    assert run.stdout.strip() == "[]"


def test_names_load_on_first_use():
    python(
        "import sys, quillane\n"
        "assert 'scipy' not in sys.modules and 'tensorflow' not in sys.modules\n"
        "assert set(quillane.__all__) | {'model', 'complex', 'privacy'} <= set(dir(quillane))\n"
        "from quillane import DataFrameModel\n"
        "assert 'tensorflow' not in sys.modules\n"
        "synth = quillane.PlexarSynthesizer\n"
        "assert 'tensorflow' in sys.modules\n"
        "from quillane.complex import PlexarSynthesizer\n"
        "from quillane.model import DataFrameModel as model_class\n"
        "assert synth is PlexarSynthesizer and DataFrameModel is model_class\n"
        "assert all(getattr(quillane, name) is not None for name in quillane.__all__)\n"
        "assert quillane.complex is sys.modules['quillane.complex']\n"
        "assert not hasattr(quillane, 'nosuch')\n"
    )


@pytest.fixture
def csv_file(tmp_path):
    path = tmp_path / "data.csv"
    path.write_text("a,b\n" + "".join(f"{i % 7},{'xy'[i % 2]}\n" for i in range(40)))
    return path


def program_env(**extra):
    env = {k: v for k, v in os.environ.items() if k != "TF_CPP_MIN_LOG_LEVEL"}
    env.update(extra)
    return env


@pytest.mark.slow
@pytest.mark.parametrize(
    ("program", "level", "shown"),
    [("synthesize", None, False), ("vessomark", None, False), ("synthesize", "0", True)],
    ids=["command", "check", "user-level-kept"],
)
def test_programs_hide_tensorflow_start_lines(csv_file, tmp_path, program, level, shown):
    if program == "synthesize":
        argv = ["synthesize", str(csv_file), "-o", str(tmp_path / "out.csv"), "-s", "2", "-n", "5"]
        script = f"import sys\nsys.argv = {argv!r}\nfrom quillane.orvisk import synthesize\n" \
            "synthesize()"
    else:
        script = "from vessomark.vessomark import main\nmain()"
    env = program_env(**({"TF_CPP_MIN_LOG_LEVEL": level} if level else {}))
    run = python(script, env=env)
    assert bool(TF_LOG_LINE.search(run.stdout + run.stderr)) is shown

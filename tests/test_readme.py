import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"


def python_blocks():
    return re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.M | re.S)


def test_readme_has_the_examples():
    blocks = python_blocks()
    assert len(blocks) >= 4
    # Every name the rule block gives a column is a column of the example data.
    from quillane.util.nuvessa import get_nuvessa

    columns = set(get_nuvessa().columns)
    rules = next(b for b in blocks if "quillane.metadata.rules" in b)
    assert set(re.findall(r'Column\("([^"]+)"\)', rules)) - {"UnsecuredDebt"} <= columns


@pytest.mark.slow
def test_readme_examples_run_as_pasted(tmp_path):
    """The README's Python blocks, in order, in one new interpreter, as a reader pastes them.
    The README itself keeps its step counts small, so nothing is substituted; only NumPy's and
    TensorFlow's generators are seeded first, so that a briefly trained synthesizer that happens
    to draw too few rows of the rebalanced minority class cannot make the run flaky."""
    seeds = "import numpy, tensorflow\nnumpy.random.seed(0)\ntensorflow.random.set_seed(0)\n"
    script = seeds + "\n".join(python_blocks())
    run = subprocess.run(
        [sys.executable, "-c", script],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=900,
    )
    assert run.returncode == 0, run.stderr[-3000:]

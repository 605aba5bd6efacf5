import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from quillane.metadata import MetaExtractor


@pytest.fixture(scope="module")
def frame():
    """A small frame of numbers, texts (one holding a quote, one missing) and dates."""
    return pd.DataFrame(
        {
            "a": [1.0, 5.0, 10.0, 20.0, np.nan],
            "b": ["x", "y", "it's", "zz", None],
            "c": [1, 2, 3, 4, 5],
            "d1": ["2020-01-01", "2020-01-02", "2020-01-03", "2020-01-04", None],
            "d2": ["2020-01-02", "2020-01-01", "2020-01-05", None, "2020-01-01"],
        }
    )


@pytest.fixture(scope="module")
def frame_meta(frame):
    return MetaExtractor.extract(frame)


@pytest.fixture
def with_meta(frame_meta):
    """Gives the frame's meta to a rule and hands the rule back."""

    def attach(rule):
        rule.set_meta(frame_meta)
        return rule

    return attach


@pytest.fixture
def finishes():
    """Runs a script in a fresh interpreter, which must print done within a minute."""

    def run(script):
        done = subprocess.run([sys.executable, "-c", script + "\nprint('done')"],
                              capture_output=True, text=True, timeout=60)
        assert done.stdout.strip() == "done", done.stderr[-2000:]

    return run


@pytest.fixture
def capped():
    """Runs a script in a fresh interpreter with its address space capped at what the imports
    hold plus 500 MB; it must end normally (not killed by a signal) within the timeout and
    print done. Gives back what it printed before."""

    def run(script, imports="import pandas as pd\nimport quillane.metadata.rules\n", timeout=120):
        child = (
            imports + "import resource\n"
            "with open('/proc/self/status') as f:\n"
            "    vm = next(int(l.split()[1]) for l in f if l.startswith('VmSize')) * 1024\n"
            "resource.setrlimit(resource.RLIMIT_AS, (vm + (500 << 20),) * 2)\n"
            + script + "\nprint('done')"
        )
        done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                              timeout=timeout)
        lines = done.stdout.strip().splitlines()
        assert (done.returncode, lines[-1:]) == (0, ["done"]), done.stderr[-2000:]
        return lines[:-1]

    return run

import os
import random
import re

import pytest


def _share_cores():
    # Each worker of a parallel run gets its share of the cores for TensorFlow's and the numeric
    # libraries' thread pools, and so do the command's processes it starts, which inherit the
    # environment; else every worker starts threads for every core. It runs before any of those
    # libraries is imported, since they read these variables once, when they start.
    workers = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
    if workers <= 1:
        return
    cores = int(os.environ.get("QN_TEST_CORES") or len(os.sched_getaffinity(0)))
    share = str(max(1, cores // workers))
    for name in ("TF_NUM_INTRAOP_THREADS", "TF_NUM_INTEROP_THREADS", "OMP_NUM_THREADS",
                 "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(name, share)


_share_cores()


def pytest_configure(config):
    random.seed(0)


@pytest.fixture(autouse=True)
def _python_random_seeded():
    # tf_keras draws the seeds of unseeded weight initialisers from Python's own generator, so a
    # test that seeds NumPy and TensorFlow repeats only if this generator is seeded as well.
    random.seed(0)


@pytest.fixture
def incorrect_type():
    """The pattern of the kit's exact-type TypeError for one argument."""

    def pattern(arg, expected, got):
        return re.escape(f"Argument '{arg}' has incorrect type (expected {expected}, got {got})")

    return pattern

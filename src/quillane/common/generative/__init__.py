"""Engine bases: the generative engine interface and the mock synthesizer for tests."""
from quillane.common.generative.generative import Generative

__all__ = ["Generative"]

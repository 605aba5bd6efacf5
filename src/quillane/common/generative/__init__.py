"""Engine bases: the generative engine interface, the single-table engine and the mock
synthesizer for tests."""
from quillane.common.generative.generative import Generative
from quillane.common.generative.plexar_engine import PlexarEngine

__all__ = ["Generative", "PlexarEngine"]

"""Engines and their base: the generative engine interface, the single-table engine, the deep
state-space engine with its entity clustering, and the mock synthesizer for tests."""
from quillane.common.generative.generative import Generative
from quillane.common.generative.plexar_engine import PlexarEngine
from quillane.common.generative.vantorel import Cluster, DeepStateSpaceModel

__all__ = ["Cluster", "DeepStateSpaceModel", "Generative", "PlexarEngine"]

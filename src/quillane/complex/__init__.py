"""Synthesizers built from the kit's models and engines."""
from quillane.complex.durrasel import ChronelSynthesizer
from quillane.complex.marrowdel import StateSpaceSynthesizer
from quillane.complex.okkaran import EventSynthesizer
from quillane.complex.plexar import IncompatibleSynthesizerVersion, PlexarSynthesizer

__all__ = [
    "ChronelSynthesizer",
    "EventSynthesizer",
    "IncompatibleSynthesizerVersion",
    "PlexarSynthesizer",
    "StateSpaceSynthesizer",
]

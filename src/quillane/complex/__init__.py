"""Synthesizers built from the kit's models and engines."""
from quillane.complex.durrasel import ChronelSynthesizer
from quillane.complex.lirrabel import ChronelDifferenceSynthesizer, get_valid_kwargs
from quillane.complex.marrowdel import StateSpaceSynthesizer
from quillane.complex.okkaran import EventSynthesizer
from quillane.complex.plexar import IncompatibleSynthesizerVersion, PlexarSynthesizer

__all__ = [
    "ChronelDifferenceSynthesizer",
    "ChronelSynthesizer",
    "EventSynthesizer",
    "IncompatibleSynthesizerVersion",
    "PlexarSynthesizer",
    "StateSpaceSynthesizer",
    "get_valid_kwargs",
]
